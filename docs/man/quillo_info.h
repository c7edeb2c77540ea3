/*
 * quillo_info.h - the --help and --version answer every Quillo program
 * gives, from the texts generated out of its manual page source
 * (docs/man/NAME.SECTION.txt -> NAME_help.h). Only the first argument is
 * looked at, so an option value or a path further on is never taken for
 * one of them. Usable from C and C++.
 *
 * The hook, first thing in main():
 *     int info = quilloAnswerInfo(argc, argv, QUILLOCTL_HELP, QUILLOCTL_VERSION);
 *     if (info >= 0) return info;
 */
#ifndef QUILLO_INFO_H
#define QUILLO_INFO_H

#include <stdio.h>
#include <string.h>

/* -1: argv[1] is neither -h, --help nor --version; otherwise the text was
 * printed on standard output and the result is the exit status (0, or 1
 * when standard output could not take it). */
static inline int quilloAnswerInfo(int argc, char** argv, const char* help, const char* version)
{
    if (argc < 2 || argv == NULL || argv[1] == NULL)
        return -1;
    const char* text = NULL;
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)
        text = help;
    else if (strcmp(argv[1], "--version") == 0)
        text = version;
    if (text == NULL)
        return -1;
    return (fputs(text, stdout) < 0 || fflush(stdout) != 0) ? 1 : 0;
}

#endif
