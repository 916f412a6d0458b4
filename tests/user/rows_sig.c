// Rows of the signal calls: sending, actions, masks, alternate stacks and
// waiting for signals.  ROW rows are portable and compared with the native
// run; ROW_BOARD rows are where this system answers on purpose otherwise,
// or calls the native host does not have (the reason is on each).  Every
// row leaves the mask, the actions it changed and the pending sets as it
// found them.

#define SORVIK_SIG_CALLS 1
#include "rows.h"

#ifdef ROWS_NATIVE
#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static int wait_child(int pid, int* status) { return waitpid(pid, status, 0); }
static int wait_child_nohang(int pid, int* status) { return waitpid(pid, status, WNOHANG); }
static void child_exit(int code) { _exit(code); }
static int nap_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    return nanosleep(&ts, NULL);
}
static int64_t uptime_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
#else
int __nanosleep50(const struct timespec* rqtp, struct timespec* rmtp);
int geteuid(void);
static int wait_child(int pid, int* status) { return __wait450(pid, status, 0, NULL); }
static int wait_child_nohang(int pid, int* status) { return __wait450(pid, status, 1 /* WNOHANG */, NULL); }
// Not the runtime's exit: that one reports for the whole program.
static void child_exit(int code) {
    register int r0 __asm("r0") = code;
    __asm volatile("swi 1" : : "r"(r0) : "memory");
    for (;;) {
    }
}
static int nap_ms(long ms) {
    struct timespec ts = {.tv_sec = ms / 1000, .tv_nsec = (int32_t)((ms % 1000) * 1000000L)};
    return __nanosleep50(&ts, NULL);
}
static int64_t uptime_ns(void) {
    struct timespec ts;
    __clock_gettime50(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000 + ts.tv_nsec;
}
#endif

// A pid no process has on either system (beyond both pid limits).
#define NO_SUCH_PID 0x3fffffff

// The older ARM convention's information record names the sender only for
// the alarms (14, 26, 27) and a child's status: for the others the words
// after the error number come back zero.
#if !defined(ROWS_NATIVE) && !defined(__ARM_EABI__)
#define SENDER_OF(pid) 0
#else
#define SENDER_OF(pid) (pid)
#endif

static sigset_t one_set(int sig) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    return s;
}

// Blocks sig for the row; unblock() puts the mask back.
static sigset_t saved_mask;
static void block(int sig) {
    sigset_t s = one_set(sig);
    sigprocmask(SIG_BLOCK, &s, &saved_mask);
}
static void unblock(void) { sigprocmask(SIG_SETMASK, &saved_mask, NULL); }

// Takes a pending sig so that no row leaves one behind.
static void drain(int sig) {
    sigset_t s = one_set(sig);
    struct timespec zero = {0};
    while (sigtimedwait(&s, NULL, &zero) == sig) {
    }
}

// ---- sending ----
static long r_kill_signal_65(void) { return kill(getpid(), 65); }
static long r_kill_no_such_pid(void) { return kill(NO_SUCH_PID, 0); }
static long r_kill_self_zero(void) { return kill(getpid(), 0); }

// A caught SIGCHLD stays pending while blocked, and a SIGCHLD taken means
// the child is a zombie; the answer is kill's.
static void on_signal(int sig) { (void)sig; }
static long zombie_then(int reap) {
    struct sigaction sa = {0}, old;
    sa.sa_handler = on_signal;
    sigaction(SIGCHLD, &sa, &old);
    block(SIGCHLD);
    int pid = fork();
    if (pid == 0) child_exit(0);
    sigset_t s = one_set(SIGCHLD);
    struct timespec ts = {.tv_sec = 10};
    long r = -100;
    if (pid > 0 && sigtimedwait(&s, NULL, &ts) == SIGCHLD) {
        int status;
        if (reap && wait_child(pid, &status) != pid)
            r = -102;
        else
            r = kill(pid, 0);
        if (!reap) {
            const int e = errno;
            wait_child(pid, &status);
            errno = e;
        }
    }
    unblock();
    sigaction(SIGCHLD, &old, NULL);
    return r;
}
static long r_kill_zombie(void) { return zombie_then(0); }
static long r_kill_reaped(void) { return zombie_then(1); }

// ---- actions ----
static long r_sigaction_kill(void) {
    struct sigaction sa = {0};
    sa.sa_handler = SIG_IGN;
    return sigaction(SIGKILL, &sa, NULL);
}
static long r_sigaction_stop_handler(void) {
    struct sigaction sa = {0};
    sa.sa_handler = on_signal;
    return sigaction(SIGSTOP, &sa, NULL);
}
static long r_sigaction_zero(void) {
    struct sigaction sa = {0};
    return sigaction(0, &sa, NULL);
}

// A handler runs with the signal's record and returns through the
// trampoline to just after the send.
static volatile int handled, seen_signo, seen_code, seen_pid, seen_blocked;
static void on_info(int sig, siginfo_t* info, void* uc) {
    (void)uc;
    handled++;
    seen_signo = sig == info->si_signo ? sig : -1;
    seen_code = info->si_code;
    seen_pid = info->si_pid;
    sigset_t now;
    sigprocmask(SIG_BLOCK, NULL, &now);
    seen_blocked = sigismember(&now, sig);
}
static long with_handler(int flags, long (*after)(void)) {
    struct sigaction sa = {0}, old;
    sa.sa_sigaction = on_info;
    sa.sa_flags = SA_SIGINFO | flags;
    if (sigaction(SIGUSR1, &sa, &old) != 0) return -100;
    handled = seen_signo = seen_code = seen_pid = seen_blocked = 0;
    const long sent = kill(getpid(), SIGUSR1);
    const long r = sent == 0 ? after() : -101;
    sigaction(SIGUSR1, &old, NULL);
    return r;
}
static long handler_saw_record(void) {
    return handled == 1 && seen_signo == SIGUSR1 && seen_code == SI_USER && seen_pid == getpid();
}
static long r_handler_round_trip(void) { return with_handler(0, handler_saw_record); }
// The signal is blocked in its own handler unless SA_NODEFER.
static long handler_blocked(void) { return handled == 1 ? seen_blocked : -1; }
static long r_handler_defers(void) { return with_handler(0, handler_blocked); }
static long r_handler_nodefer(void) { return with_handler(SA_NODEFER, handler_blocked); }
// SA_RESETHAND: the handler is the default again after one delivery.
static long handler_reset(void) {
    struct sigaction now;
    sigaction(SIGUSR1, NULL, &now);
    return handled == 1 && now.sa_handler == SIG_DFL;
}
static long r_handler_resethand(void) { return with_handler(SA_RESETHAND, handler_reset); }

// ---- masks ----
// A fault's signal that the thread blocks can never be taken: the process
// ends by it instead of returning to the faulting store for ever.  The
// result is the child's signal; a child still alive after three seconds
// is killed and gives -101.
static long fault_while_blocked(int catch_it) {
    const int pid = fork();
    if (pid == 0) {
        if (catch_it) {
            struct sigaction sa = {0};
            sa.sa_handler = on_signal;
            sigaction(SIGSEGV, &sa, NULL);
        }
        block(SIGSEGV);
        // GCC takes the deliberate fault at a fixed address for an overrun.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
        *(volatile int*)8 = 1;
#pragma GCC diagnostic pop
        child_exit(100);
    }
    if (pid < 0) return -100;
    int status = 0;
    for (int i = 0; i < 300; i++) {
        if (wait_child_nohang(pid, &status) == pid) return status & 0x7f;
        nap_ms(10);
    }
    kill(pid, SIGKILL);
    wait_child(pid, &status);
    return -101;
}
static long r_fault_blocked_default(void) { return fault_while_blocked(0); }
static long r_fault_blocked_caught(void) { return fault_while_blocked(1); }

static long r_sigprocmask_bad_how(void) {
    sigset_t s = one_set(SIGUSR1);
    return sigprocmask(99, &s, NULL);
}
// SIGKILL and SIGSTOP cannot be blocked: the call succeeds, the mask
// leaves them out.
static long r_block_kill_stop(void) {
    sigset_t s, now;
    sigemptyset(&s);
    sigaddset(&s, SIGKILL);
    sigaddset(&s, SIGSTOP);
    sigaddset(&s, SIGUSR2);
    if (sigprocmask(SIG_BLOCK, &s, &saved_mask) != 0) return -100;
    sigprocmask(SIG_BLOCK, NULL, &now);
    unblock();
    return sigismember(&now, SIGKILL) * 4 + sigismember(&now, SIGSTOP) * 2 + sigismember(&now, SIGUSR2);
}
// A blocked signal sent is pending until taken.
static long r_sigpending_blocked(void) {
    block(SIGUSR2);
    kill(getpid(), SIGUSR2);
    sigset_t p;
    sigemptyset(&p);
    sigpending(&p);
    const long r = sigismember(&p, SIGUSR2);
    drain(SIGUSR2);
    sigpending(&p);
    unblock();
    return r * 2 + sigismember(&p, SIGUSR2);
}

// ---- alternate stacks ----
static char altstack[16384] __attribute__((aligned(8)));
static long altstack_of(size_t size) {
    stack_t ss = {.ss_sp = altstack, .ss_size = size}, old;
    const long r = sigaltstack(&ss, &old);
    const int e = errno;
    stack_t off = {.ss_flags = SS_DISABLE};
    sigaltstack(&off, NULL);
    errno = e;
    return r;
}
static long r_sigaltstack_1024(void) { return altstack_of(1024); }
static long r_sigaltstack_8192(void) { return altstack_of(8192); }
// 0x8 is a flag neither system has.
static long r_sigaltstack_bad_flags(void) {
    stack_t ss = {.ss_sp = altstack, .ss_size = sizeof altstack, .ss_flags = 0x8};
    return sigaltstack(&ss, NULL);
}
// The old record comes back as it was stored.
static long r_sigaltstack_old(void) {
    stack_t ss = {.ss_sp = altstack, .ss_size = 12288}, old;
    if (sigaltstack(&ss, NULL) != 0) return -100;
    stack_t off = {.ss_flags = SS_DISABLE};
    if (sigaltstack(&off, &old) != 0) return -101;
    return old.ss_sp == (void*)altstack && old.ss_size == 12288 && old.ss_flags == 0;
}

// ---- waiting ----
static long timedwait_usr1(long sec, long nsec) {
    sigset_t s = one_set(SIGUSR1);
    struct timespec ts = {0};
    ts.tv_sec = sec;
    ts.tv_nsec = nsec;
    return sigtimedwait(&s, NULL, &ts);
}
static long r_sigtimedwait_poll_nothing(void) { return timedwait_usr1(0, 0); }
static long r_sigtimedwait_negative(void) { return timedwait_usr1(-1, 0); }
static long r_sigtimedwait_bad_fraction(void) { return timedwait_usr1(0, 1000000000L); }
// A timed sleep that nothing ends runs out its whole time, and no less: a
// nap returns 0, a wait for a signal nobody sends fails with EAGAIN.
#define RUN_OUT_MS 30
static int ran_out(int64_t since) { return uptime_ns() - since >= RUN_OUT_MS * 1000000LL; }
static long r_nap_runs_out(void) {
    const int64_t t0 = uptime_ns();
    return nap_ms(RUN_OUT_MS) == 0 && ran_out(t0);
}
static long r_sigtimedwait_runs_out(void) {
    const int64_t t0 = uptime_ns();
    const long r = timedwait_usr1(0, RUN_OUT_MS * 1000000L);
    const int e = errno;
    if (!ran_out(t0)) return -300;
    errno = e;
    return r;
}
// A wanted signal already pending comes back at once with its record.
static long r_sigtimedwait_pending(void) {
    block(SIGUSR1);
    kill(getpid(), SIGUSR1);
    sigset_t s = one_set(SIGUSR1);
    siginfo_t info;
    memset(&info, 0, sizeof info);
    struct timespec zero = {0};
    const long got = sigtimedwait(&s, &info, &zero);
    unblock();
    return got == SIGUSR1 && info.si_signo == SIGUSR1 && info.si_code == SI_USER && info.si_pid == SENDER_OF(getpid());
}
// A signal sent while the caller waits is handed over to it.
static long r_sigtimedwait_sleeps(void) {
    block(SIGUSR1);
    const int parent = getpid();
    const int pid = fork();
    if (pid == 0) {
        nap_ms(50);
        child_exit(kill(parent, SIGUSR1) == 0 ? 0 : 1);
    }
    sigset_t s = one_set(SIGUSR1);
    siginfo_t info;
    memset(&info, 0, sizeof info);
    struct timespec ts = {.tv_sec = 10};
    const long got = sigtimedwait(&s, &info, &ts);
    int status = -1;
    wait_child(pid, &status);
    unblock();
    return got == SIGUSR1 && info.si_pid == SENDER_OF(pid) && status == 0;
}

#ifndef ROWS_NATIVE
// 64 is the native host's last real-time signal; here signals end at 63.
static long r_kill_signal_64(void) { return kill(getpid(), 64); }
// The native host drops unknown flag bits; here they are refused.
static long r_sigaction_flags_0x100(void) {
    struct sigaction sa = {0};
    sa.sa_handler = on_signal;
    sa.sa_flags = 0x100;
    return sigaction(SIGUSR2, &sa, NULL);
}
// The trampoline versions: the runtime's call, which the native host has
// not.  A handler needs a trampoline of version 2 or 3; the old frame
// versions 0 (no trampoline) and 1 (one) need the old frame builder, which
// the compatibility module installs.
static long install(void (*handler)(int), const void* tramp, int vers) {
    struct sigaction sa = {0}, old;
    sa.sa_handler = handler;
    const long r = __sigaction_sigtramp(SIGUSR2, &sa, &old, tramp, vers);
    if (r == 0) __sigaction_sigtramp(SIGUSR2, &old, NULL, __sigtramp_siginfo, SIGTRAMP_VERSION);
    return r;
}
static long r_vers2_no_tramp(void) { return install(on_signal, NULL, 2); }
static long r_vers3_tramp(void) { return install(on_signal, __sigtramp_siginfo, 3); }
static long r_vers0(void) { return install(on_signal, NULL, 0); }
static long r_vers1(void) { return install(on_signal, __sigtramp_siginfo, 1); }
static long r_vers0_tramp(void) { return install(on_signal, __sigtramp_siginfo, 0); }
static long r_vers1_no_tramp(void) { return install(on_signal, NULL, 1); }
static long r_vers4(void) { return install(on_signal, __sigtramp_siginfo, 4); }
static long r_ign_no_tramp(void) { return install(SIG_IGN, NULL, 2); }
static long r_dfl_bad_vers(void) { return install(SIG_DFL, NULL, 77); }
// The three ways to install a handler: the 1.3 record (12 bytes, one mask
// word) and the 1.4 record through the kernel's trampoline, and the
// current call with the runtime's own (sigaction above).  Each handler
// runs once and returns to just after the send.  Exec maps the kernel's
// trampoline: the older convention's programs are exec'ed by their
// launcher, the board's own rows program is started without exec, so
// there the row stops after reading the action back.
#if defined(__ARM_EABI__)
#include "compat_user.h"
#define sigaction13_call compat_13_sigaction
#define sigaction14_call compat_16___sigaction14
#define sigaltstack13_call compat_13_sigaltstack
#else
int __sigaction13(int sig, const void* act, void* oact);
int __sigaction14(int sig, const void* act, void* oact);
int compat_13_sigprocmask(int how, int mask);
int compat_13_sigpending(void);
int compat_13_sigaltstack13(const void* nss, void* oss);
#define sigaltstack13_call compat_13_sigaltstack13
#define sigaction13_call __sigaction13
#define sigaction14_call __sigaction14
#endif
struct sigaction13 {  // handler, the first 32 signals' mask, flags
    uint32_t handler;
    uint32_t mask;
    int32_t flags;
};
static volatile int counted;
static void on_count(int sig) { counted += sig == SIGUSR2 ? 1 : 100; }
// The digest: 1 the handler read back through the current call, 2 it ran
// once and returned.
static long form_delivers(int form) {
    struct sigaction13 a13 = {(uint32_t)(uintptr_t)on_count, 0, 0}, o13;
    struct sigaction sa = {0}, old, now;
    sa.sa_handler = on_count;
    const long set = form == 13 ? sigaction13_call(SIGUSR2, &a13, &o13) : sigaction14_call(SIGUSR2, &sa, &old);
    if (set != 0) return -100;
    long r = sigaction14_call(SIGUSR2, NULL, &now) == 0 && now.sa_handler == on_count;
#ifndef __ARM_EABI__
    counted = 0;
    const long sent = kill(getpid(), SIGUSR2);
    r += 2 * (sent == 0 && counted == 1);
#endif
    if (form == 13)
        sigaction13_call(SIGUSR2, &o13, NULL);
    else
        sigaction14_call(SIGUSR2, &old, NULL);
    return r;
}
static long r_form13_delivers(void) { return form_delivers(13); }
static long r_form14_delivers(void) { return form_delivers(14); }
// The 1.3 record holds the first 32 signals only: set through it, the
// mask's other words are zero; read through it, signal 33 is left out and
// nothing past the 12 bytes is written.  The digest: 1 the high words
// cleared, 2 the low word kept, 4 the 1.3 read narrowed, 8 the marker.
static long r_form13_mask(void) {
    // Without SA_NODEFER the signal itself would join the stored mask.
    struct sigaction sa = {0}, old, got;
    sa.sa_handler = on_count;
    sa.sa_flags = SA_NODEFER;
    sigfillset(&sa.sa_mask);
    if (sigaction14_call(SIGUSR2, &sa, &old) != 0) return -100;
    struct sigaction13 a13 = {(uint32_t)(uintptr_t)on_count, 1u << (SIGUSR1 - 1), SA_NODEFER};
    long r = -101;
    if (sigaction13_call(SIGUSR2, &a13, NULL) == 0 && sigaction14_call(SIGUSR2, NULL, &got) == 0) {
        r = (got.sa_mask.__bits[1] == 0 && got.sa_mask.__bits[2] == 0 && got.sa_mask.__bits[3] == 0) +
            2 * (got.sa_mask.__bits[0] == 1u << (SIGUSR1 - 1));
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGUSR1);
        sigaddset(&sa.sa_mask, SIGRTMIN);
        struct {
            struct sigaction13 rec;
            uint32_t marker;
        } out;
        memset(&out, 0x5a, sizeof out);
        if (sigaction14_call(SIGUSR2, &sa, NULL) == 0 && sigaction13_call(SIGUSR2, NULL, &out.rec) == 0)
            r += 4 * (out.rec.mask == 1u << (SIGUSR1 - 1)) + 8 * (out.marker == 0x5a5a5a5a);
    }
    sigaction14_call(SIGUSR2, &old, NULL);
    return r;
}

// The 1.3 mask calls pass one word by value: unblocking through them
// leaves the signals above 32 alone.  The digest: 1 the old mask came back
// narrowed, 2 the low word's signal unblocked, 4 signal 33 still blocked.
static long r_mask13_keeps_high(void) {
    sigset_t s, now;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    sigaddset(&s, SIGRTMIN);
    if (sigprocmask(SIG_BLOCK, &s, &saved_mask) != 0) return -100;
    const unsigned old13 = (unsigned)compat_13_sigprocmask(SIG_UNBLOCK, (int)(1u << (SIGUSR1 - 1)));
    sigprocmask(SIG_BLOCK, NULL, &now);
    unblock();
    return (old13 == (saved_mask.__bits[0] | 1u << (SIGUSR1 - 1))) + 2 * !sigismember(&now, SIGUSR1) +
           4 * sigismember(&now, SIGRTMIN);
}
// A blocked signal sent shows in the 1.3 pending word until taken.
static long r_pending13(void) {
    block(SIGUSR2);
    kill(getpid(), SIGUSR2);
    const unsigned before = (unsigned)compat_13_sigpending();
    drain(SIGUSR2);
    const unsigned after = (unsigned)compat_13_sigpending();
    unblock();
    const unsigned bit = 1u << (SIGUSR2 - 1);
    return ((before & bit) != 0) * 2 + ((after & bit) != 0);
}

// The 1.3 alternate-stack call takes the same 12-byte record: what it
// sets the current call reads back, and the least size holds for it too.
static long r_altstack13(void) {
    stack_t ss = {.ss_sp = altstack, .ss_size = 12288}, small = {.ss_sp = altstack, .ss_size = 1024}, now;
    if (sigaltstack13_call(&ss, NULL) != 0) return -100;
    long r = sigaltstack(NULL, &now) == 0 && now.ss_sp == (void*)altstack && now.ss_size == 12288 &&
             now.ss_flags == 0;
    r += 2 * (sigaltstack13_call(&small, NULL) == -1 && errno == ENOMEM);
    stack_t off = {.ss_flags = SS_DISABLE};
    sigaltstack13_call(&off, NULL);
    sigaltstack(NULL, &now);
    return r + 4 * (now.ss_flags == SS_DISABLE);
}

// User contexts: a context taken and set again resumes where it was
// taken (the call returns a second time, its value then the registers'
// as they were saved); one without processor state is refused; one that
// cannot be written is a copy error.
int getcontext(ucontext_t* ucp) __attribute__((returns_twice));
static long r_context_round_trip(void) {
    static ucontext_t uc;
    static volatile int passes;
    passes = 0;
    const int r = getcontext(&uc);
    if (passes++ == 0) {
        if (r != 0) return -100;
        setcontext(&uc);
        return -101;
    }
    return passes;
}
static long r_setcontext_no_cpu(void) {
    static ucontext_t uc;
    if (getcontext(&uc) != 0) return -100;
    uc.uc_flags &= ~_UC_CPU;
    return setcontext(&uc);
}
static long r_getcontext_unwritable(void) { return getcontext((ucontext_t*)16); }
// SIGILL's reset-on-delivery is not honoured: the stored flags lose it.
static long r_sigill_resethand(void) {
    struct sigaction sa = {0}, old, now;
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    if (sigaction(SIGILL, &sa, &old) != 0) return -100;
    sigaction(SIGILL, &old, &now);
    return now.sa_flags;
}
// The least stack is 8192 bytes here (the native host's is smaller).
static long r_sigaltstack_8191(void) { return altstack_of(8191); }

// sigqueueinfo: to another process the record must name the caller (pid,
// effective uid, a user or queued code), checked before the target is
// looked for; to itself anything goes.
static long queue_to(int pid, int fake_pid, int uid_delta, int code) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = 0;
    info.si_code = code;
    info.si_pid = getpid() + fake_pid;
    info.si_uid = (uint32_t)(geteuid() + uid_delta);
    return sigqueueinfo(pid, &info);
}
static long r_queue_forged_pid(void) { return queue_to(NO_SUCH_PID, 1, 0, SI_QUEUE); }
static long r_queue_forged_uid(void) { return queue_to(NO_SUCH_PID, 0, 1, SI_QUEUE); }
static long r_queue_forged_code(void) { return queue_to(NO_SUCH_PID, 0, 0, 5); }
static long r_queue_genuine_other(void) { return queue_to(NO_SUCH_PID, 0, 0, SI_QUEUE); }
static long r_queue_genuine_user(void) { return queue_to(NO_SUCH_PID, 0, 0, SI_USER); }
static int same_bytes(const void* a, const void* b, size_t n) {
    const unsigned char *p = a, *q = b;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return 0;
    return 1;
}
// To itself a record naming anybody is queued as it is and taken back
// whole.
static long r_queue_self_anything(void) {
    block(SIGUSR2);
    siginfo_t info, got;
    memset(&info, 0, sizeof info);
    memset(&got, 0, sizeof got);
    info.si_signo = SIGUSR2;
    info.si_code = 77;
    info.si_pid = 4321;
    info.si_uid = 999;
    info.si_value.sival_int = 0x5eed;
    long r = sigqueueinfo(getpid(), &info);
    sigset_t s = one_set(SIGUSR2);
    struct timespec zero = {0};
    if (r == 0) r = sigtimedwait(&s, &got, &zero) == SIGUSR2 ? 0 : -100;
    unblock();
    if (r != 0) return r;
    return same_bytes(&info, &got, sizeof info);
}

// kill(-1): the caller itself (and process 0, 1 and the system's) is left
// out; with nobody else of its own user it fails.  With a child of its
// own, it reaches the child.
static long r_kill_all_alone(void) { return kill(-1, 0); }
static long r_kill_all_with_child(void) {
    const int pid = fork();
    if (pid == 0) {
        nap_ms(2000);
        child_exit(0);
    }
    const long r = kill(-1, 0);
    const int e = errno;
    int status;
    kill(pid, SIGKILL);
    wait_child(pid, &status);
    errno = e;
    return r;
}

// Disabling the alternate stack while running on it: refused (the native
// host answers EPERM).
static volatile long onstack_answer, onstack_flag;
static void on_altstack(int sig) {
    (void)sig;
    stack_t now;
    sigaltstack(NULL, &now);
    onstack_flag = now.ss_flags;
    stack_t off = {.ss_flags = SS_DISABLE};
    onstack_answer = sigaltstack(&off, NULL) == 0 ? 0 : errno;
}
static long r_disable_while_on_it(void) {
    stack_t ss = {.ss_sp = altstack, .ss_size = sizeof altstack};
    if (sigaltstack(&ss, NULL) != 0) return -100;
    struct sigaction sa = {0}, old;
    sa.sa_handler = on_altstack;
    sa.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR2, &sa, &old);
    onstack_answer = onstack_flag = -1;
    kill(getpid(), SIGUSR2);
    sigaction(SIGUSR2, &old, NULL);
    stack_t off = {.ss_flags = SS_DISABLE};
    sigaltstack(&off, NULL);
    return onstack_flag == SS_ONSTACK && onstack_answer == EINVAL;
}

// A wait that a caught signal outside the set interrupts: the time left
// is written back to the caller's record.  Without SA_RESTART the call
// fails with ECANCELED; with it the call goes on for the rest and takes
// the wanted signal sent later.
static long interrupted_wait(int restart, struct timespec* ts) {
    struct sigaction sa = {0}, old;
    sa.sa_handler = on_signal;
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGUSR2, &sa, &old);
    block(SIGUSR1);
    const int parent = getpid();
    const int pid = fork();
    if (pid == 0) {
        nap_ms(100);
        kill(parent, SIGUSR2);
        if (restart) {
            nap_ms(100);
            kill(parent, SIGUSR1);
        }
        child_exit(0);
    }
    sigset_t s = one_set(SIGUSR1);
    const long r = ____sigtimedwait50(&s, NULL, ts);
    const int e = errno;
    int status;
    wait_child(pid, &status);
    unblock();
    sigaction(SIGUSR2, &old, NULL);
    errno = e;
    return r;
}
// Less than the 5 s asked, and not much less: the child's signal came
// after 0.1 s.
static int time_left_ok(const struct timespec* ts) { return ts->tv_sec >= 3 && ts->tv_sec < 5; }
static long r_wait_cancelled(void) {
    struct timespec ts = {.tv_sec = 5};
    const long r = interrupted_wait(0, &ts);
    if (r != -1 || errno != ECANCELED) return r == -1 ? -errno : r;
    return time_left_ok(&ts);
}
static long r_wait_restarted(void) {
    struct timespec ts = {.tv_sec = 5};
    const long r = interrupted_wait(1, &ts);
    if (r != SIGUSR1) return r == -1 ? -errno : -200;
    return time_left_ok(&ts);
}
#endif

static const struct row rows[] = {
    // sending
    ROW("kill with signal 65", r_kill_signal_65, -1, EINVAL),
    ROW("kill of a pid nobody has", r_kill_no_such_pid, -1, ESRCH),
    ROW("kill 0 of itself", r_kill_self_zero, 0, 0),
    ROW("kill 0 of a zombie child", r_kill_zombie, 0, 0),
    ROW("kill 0 of a reaped child", r_kill_reaped, -1, ESRCH),
    // actions
    ROW("sigaction of SIGKILL", r_sigaction_kill, -1, EINVAL),
    ROW("a handler for SIGSTOP", r_sigaction_stop_handler, -1, EINVAL),
    ROW("sigaction of signal 0", r_sigaction_zero, -1, EINVAL),
    ROW("a handler gets the record and returns", r_handler_round_trip, 1, 0),
    ROW("the signal is blocked in its handler", r_handler_defers, 1, 0),
    ROW("with SA_NODEFER it is not", r_handler_nodefer, 0, 0),
    ROW("SA_RESETHAND leaves the default", r_handler_resethand, 1, 0),
    // masks
    ROW("sigprocmask with an unknown operation", r_sigprocmask_bad_how, -1, EINVAL),
    ROW("blocking SIGKILL and SIGSTOP leaves them out", r_block_kill_stop, 1, 0),
    ROW("a blocked signal is pending until taken", r_sigpending_blocked, 2, 0),
    ROW("a fault with SIGSEGV blocked ends the process", r_fault_blocked_default, SIGSEGV, 0),
    ROW("so it does with SIGSEGV blocked and caught", r_fault_blocked_caught, SIGSEGV, 0),
    // alternate stacks
    ROW("sigaltstack of 1024 bytes", r_sigaltstack_1024, -1, ENOMEM),
    ROW("sigaltstack of 8192 bytes", r_sigaltstack_8192, 0, 0),
    ROW("sigaltstack with an unknown flag", r_sigaltstack_bad_flags, -1, EINVAL),
    ROW("sigaltstack gives the old stack back", r_sigaltstack_old, 1, 0),
    // waiting
    ROW("sigtimedwait polling with nothing pending", r_sigtimedwait_poll_nothing, -1, EAGAIN),
    ROW("sigtimedwait with a negative time", r_sigtimedwait_negative, -1, EINVAL),
    ROW("sigtimedwait with a whole second of nanoseconds", r_sigtimedwait_bad_fraction, -1, EINVAL),
    ROW("sigtimedwait takes a pending signal", r_sigtimedwait_pending, 1, 0),
    ROW("a nap runs out its time", r_nap_runs_out, 1, 0),
    ROW("sigtimedwait with nothing sent runs out its time", r_sigtimedwait_runs_out, -1, EAGAIN),
    ROW("sigtimedwait is handed a signal sent later", r_sigtimedwait_sleeps, 1, 0),
    // board only
    ROW_BOARD("kill with signal 64", r_kill_signal_64, -1, EINVAL),
    ROW_BOARD("sa_flags above 0xff", r_sigaction_flags_0x100, -1, EINVAL),
    ROW_BOARD("version 2 without a trampoline", r_vers2_no_tramp, -1, EINVAL),
    ROW_BOARD("version 3 with a trampoline", r_vers3_tramp, 0, 0),
    ROW_BOARD("version 0 without a trampoline: the old frame", r_vers0, 0, 0),
    ROW_BOARD("version 1 with a trampoline: the old frame", r_vers1, 0, 0),
    ROW_BOARD("version 0 with a trampoline", r_vers0_tramp, -1, EINVAL),
    ROW_BOARD("version 1 without a trampoline", r_vers1_no_tramp, -1, EINVAL),
    ROW_BOARD("version 4", r_vers4, -1, EINVAL),
    ROW_BOARD("SIG_IGN needs no trampoline", r_ign_no_tramp, 0, 0),
    ROW_BOARD("SIG_DFL needs no version", r_dfl_bad_vers, 0, 0),
    ROW_BOARD("SIGILL keeps no SA_RESETHAND", r_sigill_resethand, SA_RESTART, 0),
    ROW_BOARD("sigaltstack of 8191 bytes", r_sigaltstack_8191, -1, ENOMEM),
    // The older convention's table has no sigqueueinfo.
    ROW_ABI_BOARD("sigqueueinfo to another naming another pid", r_queue_forged_pid, -1, EPERM, -1, ENOSYS),
    ROW_ABI_BOARD("sigqueueinfo to another naming another uid", r_queue_forged_uid, -1, EPERM, -1, ENOSYS),
    ROW_ABI_BOARD("sigqueueinfo to another with a kernel code", r_queue_forged_code, -1, EPERM, -1, ENOSYS),
    ROW_ABI_BOARD("sigqueueinfo of a queued record to nobody", r_queue_genuine_other, -1, ESRCH, -1, ENOSYS),
    ROW_ABI_BOARD("sigqueueinfo of a user record to nobody", r_queue_genuine_user, -1, ESRCH, -1, ENOSYS),
    ROW_ABI_BOARD("sigqueueinfo to itself takes any record", r_queue_self_anything, 1, 0, -1, ENOSYS),
    // The native host's other processes of this user would answer; the
    // older convention's programs run under a launcher of the same user,
    // which does.
    ROW_ABI_BOARD("kill(-1) with nobody else to signal", r_kill_all_alone, -1, ESRCH, 0, 0),
    ROW_BOARD("kill(-1) reaches a child", r_kill_all_with_child, 0, 0),
    ROW_BOARD("SS_DISABLE while on the alternate stack", r_disable_while_on_it, 1, 0),
    // The native host neither cancels nor writes the time back.
    ROW_BOARD("an interrupted wait writes the time left", r_wait_cancelled, 1, 0),
    ROW_BOARD("a restarted wait goes on for the rest", r_wait_restarted, 1, 0),
    ROW_ABI("a handler of the 1.3 call runs and returns", r_form13_delivers, 1, 3, 0),
    ROW_ABI("a handler of the 1.4 call runs and returns", r_form14_delivers, 1, 3, 0),
    ROW_BOARD("the 1.3 record carries the first 32 signals only", r_form13_mask, 15, 0),
    ROW_BOARD("unblocking by the 1.3 mask leaves the signals above 32", r_mask13_keeps_high, 7, 0),
    ROW_BOARD("the 1.3 pending word shows a blocked signal", r_pending13, 2, 0),
    ROW_BOARD("the 1.3 alternate stack is the current one", r_altstack13, 7, 0),
    ROW_BOARD("a context set again resumes where it was taken", r_context_round_trip, 2, 0),
    ROW_BOARD("setcontext without processor state", r_setcontext_no_cpu, -1, EINVAL),
    ROW_BOARD("getcontext into memory it cannot write", r_getcontext_unwritable, -1, EFAULT),
};

ROWS_MAIN(rows)
