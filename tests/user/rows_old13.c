// Rows of the old numbers of releases 1.3 and 1.4: the one-word signal
// masks, the 1.4 System V IPC records, and the 1.2 statistics (called
// through the 2.0 numbers).
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each area keeps its functions and its rows in sections of its own.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a null context: the copy faults before anything is loaded.
static long r_sigreturn13_null(void) { return compat_13_sigreturn(NULL); }

// ---- fs

// ---- time

// ---- sig

// Signal numbers past the old word's reach, and the old word's bit.
#define SIG13_RT 33
#define SIG13_RT8 40
#define SIG13_BIT(sig) (1u << ((sig) - 1))

// The old signal context, as the old frame and 103 / 295 have it.
struct sig13_context {
    int32_t sc_onstack;
    uint32_t sc_mask13;
    uint32_t sc_spsr;
    uint32_t sc_r[13];
    uint32_t sc_usr_sp, sc_usr_lr, sc_svc_lr, sc_pc;
    uint32_t sc_mask[4];
};
_Static_assert(sizeof(struct sig13_context) == 96, "the old signal context is 96 bytes");
struct sig13_action {
    uint32_t handler;
    uint32_t mask;
    int32_t flags;
};
_Static_assert(sizeof(struct sig13_action) == 12, "the old action is 12 bytes");
struct sig13_stack {
    uint32_t sp;
    uint32_t size;
    int32_t flags;
};
_Static_assert(sizeof(struct sig13_stack) == 12, "the old alternate stack is 12 bytes");

static volatile int sig13_handled[64];
static void sig13_count(int sig) {
    if (sig > 0 && sig < 64) sig13_handled[sig]++;
}
static void sig13_catch(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig13_count;
    sigaction(sig, &sa, NULL);
    sig13_handled[sig] = 0;
}
static void sig13_default(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, NULL);
}
static sigset_t sig13_mask(void) {
    sigset_t m;
    sigprocmask(SIG_BLOCK, NULL, &m);
    return m;
}
static sigset_t sig13_set(int a, int b, int c) {
    sigset_t s;
    sigemptyset(&s);
    if (a) sigaddset(&s, a);
    if (b) sigaddset(&s, b);
    if (c) sigaddset(&s, c);
    return s;
}
static int sig13_words_same(const uint32_t* a, const uint32_t* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}
static int sig13_same(const sigset_t* a, const sigset_t* b) { return sig13_words_same(a->__bits, b->__bits); }

// 48 with bit 31 blocks signal 32: held pending (52 shows it in bit 31),
// taken once 48 unblocks it; the result is the previous mask's old word.
static long r_sig13_mask_bit31(void) {
    const sigset_t before = sig13_mask();
    sig13_catch(SIGPWR);
    const uint32_t prev = (uint32_t)compat_13_sigprocmask(SIG_SETMASK, (int)SIG13_BIT(SIGPWR));
    const sigset_t now = sig13_mask();
    kill(getpid(), SIGPWR);
    const uint32_t pend13 = (uint32_t)compat_13_sigpending();
    sigset_t pend;
    sigpending(&pend);
    const int held = sig13_handled[SIGPWR];
    compat_13_sigprocmask(SIG_SETMASK, 0);
    const int taken = sig13_handled[SIGPWR];
    sigprocmask(SIG_SETMASK, &before, NULL);
    sig13_default(SIGPWR);
    const sigset_t want = sig13_set(SIGPWR, 0, 0);
    if (!sig13_same(&now, &want)) return 1;
    if (held != 0 || taken != 1) return 2;
    uint32_t o = old_digest(old_digest(OLD_DIGEST_INIT, prev), pend13);
    uint32_t c = old_digest(old_digest(OLD_DIGEST_INIT, before.__bits[0]), pend.__bits[0]);
    return old_rows_agree(o, c);
}

// Signals above 32 blocked by the current call do not show in 48's result;
// an old set-mask (words 1-3 zero) unblocks them.
static long r_sig13_mask_above32(void) {
    const sigset_t before = sig13_mask();
    const sigset_t wide = sig13_set(SIGINT, SIG13_RT, SIG13_RT8);
    sigprocmask(SIG_SETMASK, &wide, NULL);
    const uint32_t prev = (uint32_t)compat_13_sigprocmask(SIG_BLOCK, 0);
    const uint32_t again = (uint32_t)compat_13_sigprocmask(SIG_SETMASK, (int)SIG13_BIT(SIGINT));
    const sigset_t now = sig13_mask();
    sigprocmask(SIG_SETMASK, &before, NULL);
    const sigset_t want = sig13_set(SIGINT, 0, 0);
    if (!sig13_same(&now, &want)) return 1;
    const uint32_t o = old_digest(old_digest(OLD_DIGEST_INIT, prev), again);
    const uint32_t c = old_digest(old_digest(OLD_DIGEST_INIT, wide.__bits[0]), wide.__bits[0]);
    return old_rows_agree(o, c);
}

static long r_sig13_mask_bad_how(void) { return compat_13_sigprocmask(0, (int)SIG13_BIT(SIGINT)); }

// 52: word 0 of the pending set, the same as the current call's.
static long r_sig13_pending(void) {
    const sigset_t before = sig13_mask();
    sig13_catch(SIGUSR1);
    sig13_catch(SIG13_RT);
    const sigset_t hold = sig13_set(SIGUSR1, SIG13_RT, 0);
    sigprocmask(SIG_BLOCK, &hold, NULL);
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIG13_RT);
    const uint32_t pend13 = (uint32_t)compat_13_sigpending();
    sigset_t pend;
    sigpending(&pend);
    sigprocmask(SIG_SETMASK, &before, NULL);
    const int taken = sig13_handled[SIGUSR1] + sig13_handled[SIG13_RT];
    sig13_default(SIGUSR1);
    sig13_default(SIG13_RT);
    if (!sigismember(&pend, SIG13_RT) || taken != 2) return 1;
    return old_rows_agree(old_digest(OLD_DIGEST_INIT, pend13), old_digest(OLD_DIGEST_INIT, pend.__bits[0]));
}

// 111 with the old mask 0: the widened set has no signal above 32 blocked,
// so the pending 33 ends the wait; the mask comes back after it.
static long r_sig13_suspend(void) {
    const sigset_t before = sig13_mask();
    sig13_catch(SIG13_RT);
    const sigset_t hold = sig13_set(SIG13_RT, SIGUSR2, 0);
    sigprocmask(SIG_SETMASK, &hold, NULL);
    kill(getpid(), SIG13_RT);
    errno = 0;
    const int r = compat_13_sigsuspend(0);
    const int err = errno;
    const sigset_t after = sig13_mask();
    sigprocmask(SIG_SETMASK, &before, NULL);
    sig13_default(SIG13_RT);
    if (r != -1 || err != EINTR) return 1;
    if (sig13_handled[SIG13_RT] != 1) return 2;
    if (!sig13_same(&after, &hold)) return 3;
    return 0;
}

// 53 sets the 12-byte record and reads it back, the previous one and the
// new one as the current call has them.
static uint8_t sig13_altstack[16384] __attribute__((aligned(8)));
static uint32_t sig13_digest_stack(uint32_t h, uint32_t sp, uint32_t size, int32_t flags) {
    return old_digest(old_digest(old_digest(h, sp), size), (uint32_t)flags);
}
static long r_sig13_altstack(void) {
    stack_t initial, cur;
    sigaltstack(NULL, &initial);
    const struct sig13_stack set = {(uint32_t)(uintptr_t)sig13_altstack, sizeof sig13_altstack, 0};
    struct sig13_stack prev, old;
    memset(&prev, 0xa5, sizeof prev);
    memset(&old, 0xa5, sizeof old);
    if (compat_13_sigaltstack(&set, &prev) != 0) return 1;
    sigaltstack(NULL, &cur);
    const int r = compat_13_sigaltstack(NULL, &old);
    if (sigaltstack(&initial, NULL) != 0) {
        const stack_t off = {NULL, 0, SS_DISABLE};
        sigaltstack(&off, NULL);
    }
    if (r != 0) return 2;
    if (old.sp != set.sp || old.size != set.size || old.flags != 0) return 3;
    uint32_t o = sig13_digest_stack(OLD_DIGEST_INIT, prev.sp, prev.size, prev.flags);
    o = sig13_digest_stack(o, old.sp, old.size, old.flags);
    uint32_t c = sig13_digest_stack(OLD_DIGEST_INIT, (uint32_t)(uintptr_t)initial.ss_sp, (uint32_t)initial.ss_size,
                                    initial.ss_flags);
    c = sig13_digest_stack(c, (uint32_t)(uintptr_t)cur.ss_sp, (uint32_t)cur.ss_size, cur.ss_flags);
    return old_rows_agree(o, c);
}
static long r_sig13_altstack_small(void) {
    const struct sig13_stack set = {(uint32_t)(uintptr_t)sig13_altstack, MINSIGSTKSZ - 1, 0};
    return compat_13_sigaltstack(&set, NULL);
}
static long r_sig13_altstack_fault(void) { return compat_13_sigaltstack((const void*)8, NULL); }

// 46 installs the 12-byte action; the current call and 46 read back the
// same handler, mask (the signal itself added) and flags.
static long r_sig13_action_round_trip(void) {
    const struct sig13_action set = {(uint32_t)(uintptr_t)sig13_count, SIG13_BIT(SIGINT) | SIG13_BIT(SIGPWR),
                                     SA_RESTART};
    if (compat_13_sigaction(SIGUSR2, &set, NULL) != 0) return 1;
    struct sigaction cur;
    memset(&cur, 0xa5, sizeof cur);
    sigaction(SIGUSR2, NULL, &cur);
    struct sig13_action old;
    memset(&old, 0xa5, sizeof old);
    const int r = compat_13_sigaction(SIGUSR2, NULL, &old);
    sig13_default(SIGUSR2);
    if (r != 0) return 2;
    if (cur.sa_mask.__bits[1] | cur.sa_mask.__bits[2] | cur.sa_mask.__bits[3]) return 3;
    if (old.mask != (set.mask | SIG13_BIT(SIGUSR2))) return 4;
    uint32_t o = OLD_DIGEST_INIT, c = OLD_DIGEST_INIT;
    o = old_digest(old_digest(old_digest(o, old.handler), old.mask), (uint32_t)old.flags);
    c = old_digest(old_digest(old_digest(c, (uint32_t)(uintptr_t)cur.sa_handler), cur.sa_mask.__bits[0]),
                   (uint32_t)cur.sa_flags);
    return old_rows_agree(o, c);
}

// A handler installed by 46 gets the old frame: (signal, code, context),
// the context at its sp holding the interrupted registers and both masks;
// it returns through 103, which restores the old word's mask only (a
// signal above 32 blocked before is not blocked after).
static volatile int sig13_frame_sig = -1, sig13_frame_code = -1;
static struct sig13_context sig13_frame;
static volatile uint32_t sig13_frame_at;
static void sig13_old_handler(int sig, int code, struct sig13_context* scp) {
    sig13_frame_sig = sig;
    sig13_frame_code = code;
    sig13_frame_at = (uint32_t)(uintptr_t)scp;
    sig13_frame = *scp;
    scp->sc_mask13 |= SIG13_BIT(SIGHUP);
    compat_13_sigreturn(scp);
    printf("rows_old13: 103 came back, errno %d\n", errno);
    exit(90);
}
static long r_sig13_old_frame(void) {
    const sigset_t before = sig13_mask();
    const struct sig13_action set = {(uint32_t)(uintptr_t)sig13_old_handler, 0, 0};
    if (compat_13_sigaction(SIGUSR2, &set, NULL) != 0) return 1;
    const sigset_t hold = sig13_set(SIGINT, SIG13_RT, 0);
    sigprocmask(SIG_SETMASK, &hold, NULL);
    const int r = kill(getpid(), SIGUSR2);
    const sigset_t after = sig13_mask();
    sigprocmask(SIG_SETMASK, &before, NULL);
    sig13_default(SIGUSR2);
    if (r != 0 || sig13_frame_sig != SIGUSR2 || sig13_frame_code != 0) return 2;
    const struct sig13_context* sc = &sig13_frame;
    // The frame sits just below the interrupted sp, 8-byte aligned.
    if (sc->sc_usr_sp - sig13_frame_at < sizeof *sc || sc->sc_usr_sp - sig13_frame_at >= sizeof *sc + 8) return 3;
    if ((sc->sc_spsr & 0x1f) != 0x10 || sc->sc_onstack != 0 || sc->sc_pc == 0) return 4;
    if (!sig13_words_same(sc->sc_mask, hold.__bits)) return 5;
    const sigset_t want = sig13_set(SIGINT, SIGHUP, 0);
    if (!sig13_same(&after, &want)) return 6;
    return old_rows_agree(old_digest(OLD_DIGEST_INIT, sc->sc_mask13), old_digest(OLD_DIGEST_INIT, hold.__bits[0]));
}

// ---- ipc

// ---- net

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("103 on a null context: EFAULT", r_sigreturn13_null, -1, EFAULT),

    // ---- fs

    // ---- time

    // ---- sig
    ROW_BOARD("48 with bit 31 holds signal 32 until 48 unblocks it", r_sig13_mask_bit31, 0, 0),
    ROW_BOARD("48 shows nothing above 32; its set-mask unblocks them", r_sig13_mask_above32, 0, 0),
    ROW_BOARD("48 with a bad operation", r_sig13_mask_bad_how, -1, EINVAL),
    ROW_BOARD("52 is word 0 of the pending set", r_sig13_pending, 0, 0),
    ROW_BOARD("111 with mask 0 takes a pending signal above 32", r_sig13_suspend, 0, 0),
    ROW_BOARD("53 sets and reads the 12-byte record", r_sig13_altstack, 0, 0),
    ROW_BOARD("53 below the least size", r_sig13_altstack_small, -1, ENOMEM),
    ROW_BOARD("53 on an unmapped record", r_sig13_altstack_fault, -1, EFAULT),
    ROW_BOARD("46 reads back the 12-byte action the current call sees", r_sig13_action_round_trip, 0, 0),
    ROW_BOARD("46's handler gets the old frame and returns through 103", r_sig13_old_frame, 0, 0),

    // ---- ipc

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
