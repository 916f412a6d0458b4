// Rows of the old numbers of release 3.0 and before: the 1.3 status
// layout, the old directory entries, the 28-byte file handles, the old
// socket call and the 1.6 signal action.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each area keeps its functions and its rows in sections of its own.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 295 on a null context: the copy faults before anything is loaded.
static long r_sigreturn14_null(void) { return compat_16___sigreturn14(NULL); }

// ---- fs

// ---- time

// ---- sig

#define SIG16_RT 33
#define SIG16_RT8 40

// The old signal context, as the old frame and 295 have it.
struct sig16_context {
    int32_t sc_onstack;
    uint32_t sc_mask13;
    uint32_t sc_spsr;
    uint32_t sc_r[13];
    uint32_t sc_usr_sp, sc_usr_lr, sc_svc_lr, sc_pc;
    uint32_t sc_mask[4];
};
_Static_assert(sizeof(struct sig16_context) == 96, "the old signal context is 96 bytes");

static sigset_t sig16_mask(void) {
    sigset_t m;
    sigprocmask(SIG_BLOCK, NULL, &m);
    return m;
}
static void sig16_default(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, NULL);
}
static uint32_t sig16_digest_action(const struct sigaction* sa) {
    uint32_t h = old_digest(OLD_DIGEST_INIT, (uint32_t)(uintptr_t)sa->sa_handler);
    h = old_digest_bytes(h, &sa->sa_mask, sizeof sa->sa_mask);
    return old_digest(h, (uint32_t)sa->sa_flags);
}

static void sig16_nothing(int sig) { (void)sig; }

// 291 takes and gives the 24-byte action; the current call reads the same.
static long r_sig16_action_round_trip(void) {
    struct sigaction set;
    memset(&set, 0, sizeof set);
    set.sa_handler = sig16_nothing;
    sigemptyset(&set.sa_mask);
    sigaddset(&set.sa_mask, SIGINT);
    sigaddset(&set.sa_mask, SIG16_RT8);
    set.sa_flags = SA_RESTART;
    if (compat_16___sigaction14(SIGUSR2, &set, NULL) != 0) return 1;
    struct sigaction cur, old;
    memset(&cur, 0xa5, sizeof cur);
    memset(&old, 0x5a, sizeof old);
    sigaction(SIGUSR2, NULL, &cur);
    const int r = compat_16___sigaction14(SIGUSR2, NULL, &old);
    sig16_default(SIGUSR2);
    if (r != 0) return 2;
    if (!sigismember(&old.sa_mask, SIG16_RT8) || !sigismember(&old.sa_mask, SIGUSR2)) return 3;
    return old_rows_agree(sig16_digest_action(&old), sig16_digest_action(&cur));
}

static long r_sig16_action_fault(void) { return compat_16___sigaction14(SIGUSR2, (const void*)8, NULL); }

// A handler installed by 291 gets the old frame whatever its flags ask:
// (signal, code, context), the context at its sp with the whole mask; it
// returns through 295, which restores that whole mask (here with a signal
// above 32 the handler added).
static volatile int sig16_frame_sig = -1, sig16_frame_code = -1;
static struct sig16_context sig16_frame;
static volatile uint32_t sig16_frame_at;
static void sig16_old_handler(int sig, int code, struct sig16_context* scp) {
    sig16_frame_sig = sig;
    sig16_frame_code = code;
    sig16_frame_at = (uint32_t)(uintptr_t)scp;
    sig16_frame = *scp;
    scp->sc_mask[(SIG16_RT8 - 1) / 32] |= 1u << ((SIG16_RT8 - 1) % 32);
    compat_16___sigreturn14(scp);
    printf("rows_old30: 295 came back, errno %d\n", errno);
    exit(90);
}
static long r_sig16_old_frame(void) {
    const sigset_t before = sig16_mask();
    struct sigaction set;
    memset(&set, 0, sizeof set);
    set.sa_sigaction = (void (*)(int, siginfo_t*, void*))(void (*)(void))sig16_old_handler;
    set.sa_flags = SA_SIGINFO;
    if (compat_16___sigaction14(SIGUSR2, &set, NULL) != 0) return 1;
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIG16_RT);
    sigprocmask(SIG_SETMASK, &hold, NULL);
    const int r = kill(getpid(), SIGUSR2);
    const sigset_t after = sig16_mask();
    sigprocmask(SIG_SETMASK, &before, NULL);
    sig16_default(SIGUSR2);
    if (r != 0 || sig16_frame_sig != SIGUSR2 || sig16_frame_code != 0) return 2;
    const struct sig16_context* sc = &sig16_frame;
    if (sc->sc_usr_sp - sig16_frame_at < sizeof *sc || sc->sc_usr_sp - sig16_frame_at >= sizeof *sc + 8) return 3;
    if ((sc->sc_spsr & 0x1f) != 0x10 || sc->sc_onstack != 0 || sc->sc_pc == 0) return 4;
    if (sc->sc_mask13 != hold.__bits[0]) return 5;
    sigset_t want = hold;
    sigaddset(&want, SIG16_RT8);
    for (int i = 0; i < 4; i++)
        if (after.__bits[i] != want.__bits[i]) return 6;
    return old_rows_agree(old_digest_bytes(OLD_DIGEST_INIT, sc->sc_mask, sizeof sc->sc_mask),
                          old_digest_bytes(OLD_DIGEST_INIT, &hold, sizeof hold));
}

// Installed by the current call, the same handler gets the current frame:
// the information, then the user context 128 bytes above it.
static volatile int sig16_native_sig = -1, sig16_native_signo = -1;
static volatile uint32_t sig16_native_info, sig16_native_uc;
static void sig16_native_handler(int sig, siginfo_t* info, void* uc) {
    sig16_native_sig = sig;
    sig16_native_info = (uint32_t)(uintptr_t)info;
    sig16_native_uc = (uint32_t)(uintptr_t)uc;
    sig16_native_signo = info->si_signo;
}
static long r_sig16_native_frame(void) {
    struct sigaction set;
    memset(&set, 0, sizeof set);
    set.sa_sigaction = sig16_native_handler;
    set.sa_flags = SA_SIGINFO;
    if (sigaction(SIGUSR2, &set, NULL) != 0) return 1;
    const int r = kill(getpid(), SIGUSR2);
    sig16_default(SIGUSR2);
    if (r != 0 || sig16_native_sig != SIGUSR2 || sig16_native_signo != SIGUSR2) return 2;
    if (sig16_native_info == 0 || sig16_native_uc != sig16_native_info + SIGFRAME_UCONTEXT) return 3;
    return 0;
}

// ---- ipc

// ---- net

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("295 on a null context: EFAULT", r_sigreturn14_null, -1, EFAULT),

    // ---- fs

    // ---- time

    // ---- sig
    ROW_BOARD("291 reads back the 24-byte action the current call sees", r_sig16_action_round_trip, 0, 0),
    ROW_BOARD("291 on an unmapped action", r_sig16_action_fault, -1, EFAULT),
    ROW_BOARD("291's handler gets the old frame and returns through 295", r_sig16_old_frame, 0, 0),
    ROW_BOARD("a handler installed by the current call gets the current frame", r_sig16_native_frame, 0, 0),

    // ---- ipc

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
