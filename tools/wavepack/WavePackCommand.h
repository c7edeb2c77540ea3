/*
 * WavePackCommand.h - the command line of quillo-wavepack.
 *
 *   quillo-wavepack import  [OPTIONS] SRC... --to DIR
 *   quillo-wavepack builtin NAME [OPTIONS] SRC --to DIR
 *   quillo-wavepack speech --number N [OPTIONS] SRC... --to DIR
 *   quillo-wavepack speech --state trauma=W,consciousness=W,rate=W,treatment=W,medic=W,location=W
 *                   [OPTIONS] SRC... --to DIR
 *
 * Every source is converted on its own: one that cannot be read is reported
 * and the others go on. At the end the directory is checked as the daemon
 * would load it and the check's report is printed.
 */
#ifndef TOOLS_WAVEPACK_WAVEPACKCOMMAND_H
#define TOOLS_WAVEPACK_WAVEPACKCOMMAND_H

#include <stdio.h>

#include <string>

/* Exit statuses. */
#define QUILLO_PACK_OK 0          /* every source written, the directory checks out */
#define QUILLO_PACK_REFUSED 1     /* at least one source refused; the others written */
#define QUILLO_PACK_USAGE 2       /* bad command line, or nothing could be done */
#define QUILLO_PACK_CHECK 3       /* every source written, the check finds something to fix */

/* Runs the command line (argv[0] is the program); reports go to out,
 * refusals and usage errors to err. Result: one of the exit statuses. */
int runQuilloWavePack(int argc, char** argv, FILE* out, FILE* err);

/*
 * The check of quillo-wavecheck on dir, with the daemon's own console
 * output silenced and its repository released afterwards, so it can run
 * more than once in a process. The report goes to out. Result: the check's
 * result (0 everything listed loads, 1 something to fix, 2 unusable).
 */
int checkQuilloPackDirectory(const std::string& dir, FILE* out);

#endif
