/*
 * QuilloBlockAccess.h - reading and writing the mapped control block
 * without ever faulting.
 *
 * The control process owns the block's size. If it shrinks the object
 * under our mapping, a page that lies wholly past the new end raises
 * SIGBUS on the next access, and a page only partly past it reads as
 * zeros. The driver therefore checks the object's size on every pass and
 * touches the mapping only through the two functions below: each copies
 * under a guard, so a shrink that lands between the size check and the
 * copy is reported as a failure instead of ending the process.
 *
 * The guard is a SIGBUS handler that returns into the guarded copy when
 * the fault happened inside it, on the thread doing it. Any other SIGBUS
 * is handed on as if the handler were not there.
 */
#ifndef EYESOUND_DRIVER_QUILLOBLOCKACCESS_H
#define EYESOUND_DRIVER_QUILLOBLOCKACCESS_H

#include <quillo/xcontrol.h>

/*
 * Copies the whole block into *view, field by field with single loads, so
 * no field is torn by a concurrent write of the control process. 0, or -1
 * when the mapping faulted (the block was shrunk); *view is then
 * undefined.
 */
int copyQuilloBlock(const quillo_xctrl_block* block, quillo_xctrl_block* view);

/* Stores sound_ready with one write; 0, or -1 when the mapping faulted. */
int storeQuilloSoundReady(quillo_xctrl_block* block, float ready);

/* Installs the guard's handler (done by the two functions on first use);
 * 0, or -1 when sigaction failed. */
int installQuilloBlockGuard(void);

#endif
