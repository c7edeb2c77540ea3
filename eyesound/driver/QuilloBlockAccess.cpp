/*
 * QuilloBlockAccess.cpp - guarded copies in and out of the control block.
 *
 * Only the main thread touches the block, and only here. While a copy
 * runs, its thread's guard points at the copy's jump buffer; a SIGBUS on
 * that thread then leaves the copy through siglongjmp. The copy holds no
 * lock and allocates nothing, so leaving it half-way loses nothing but
 * the copy itself. The jump restores the signal mask saved on entry, which
 * unblocks SIGBUS again.
 */
#include "eyesound/driver/QuilloBlockAccess.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "foundation/log/CSLog.h"

namespace {

/* The block as 19 words: each is loaded and stored whole. */
typedef uint32_t __attribute__((may_alias)) quillo_block_word;
const int QUILLO_BLOCK_WORDS = QUILLO_XCTRL_BLOCK_SIZE / 4;
static_assert(QUILLO_XCTRL_BLOCK_SIZE % 4 == 0, "the block is whole words");

thread_local sigjmp_buf* tGuard = nullptr;
struct sigaction gPreviousBus;
pthread_once_t gGuardOnce = PTHREAD_ONCE_INIT;
int gGuardResult = -1;

void onBusFault(int sig, siginfo_t* info, void* /*context*/)
{
    sigjmp_buf* guard = tGuard;
    if (guard != nullptr) {
        tGuard = nullptr;
        siglongjmp(*guard, 1);
    }
    /* Not a block copy: the fault is someone else's. With the previous
     * action back in place, a fault repeats as the handler returns and a
     * sent signal is raised again once the handler has ended. */
    sigaction(SIGBUS, &gPreviousBus, nullptr);
    if (info == nullptr || info->si_code <= 0)
        raise(sig);
}

void installOnce(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onBusFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    gGuardResult = sigaction(SIGBUS, &sa, &gPreviousBus) == 0 ? 0 : -1;
    if (gGuardResult != 0)
        LOG_ERROR << "Cannot install the control block's fault guard";
}

/* The guard must be in place before the first access and cleared only
 * after the last: keep the compiler from moving the accesses across. */
inline void armGuard(sigjmp_buf* jump)
{
    tGuard = jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void disarmGuard(void)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tGuard = nullptr;
}

}  // namespace

int installQuilloBlockGuard(void)
{
    pthread_once(&gGuardOnce, installOnce);
    return gGuardResult;
}

int copyQuilloBlock(const quillo_xctrl_block* block, quillo_xctrl_block* view)
{
    if (block == NULL || view == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (installQuilloBlockGuard() != 0)
        return -1;
    quillo_block_word words[QUILLO_BLOCK_WORDS];
    const quillo_block_word* from = (const quillo_block_word*)block;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0)
        return -1;
    armGuard(&jump);
    for (int i = 0; i < QUILLO_BLOCK_WORDS; ++i)
        words[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
    disarmGuard();
    memcpy(view, words, sizeof *view);
    return 0;
}

int storeQuilloSoundReady(quillo_xctrl_block* block, float ready)
{
    if (block == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (installQuilloBlockGuard() != 0)
        return -1;
    quillo_block_word bits;
    memcpy(&bits, &ready, sizeof bits);
    quillo_block_word* to = (quillo_block_word*)&block->sound_ready;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0)
        return -1;
    armGuard(&jump);
    __atomic_store_n(to, bits, __ATOMIC_RELAXED);
    disarmGuard();
    return 0;
}
