// Signal properties, signal actions and their sharing, and the signal
// state of process 0.

#include "sys/signalvar.h"

#include "lib/libkern/libkern.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/spl.h"

extern "C" {

// The position in the table is the signal number, so entries cannot be moved; slot 0 stands for no
// signal. siginit derives the three masks and the first ignore set from these bits, and
// signal_result tests SIGPROP_STOP here to tell a stop from a signal that ends a sleep.
const uint32_t sigprop[NSIG] = {
    0,
    SIGPROP_KILL,                                    // 1 SIGHUP
    SIGPROP_KILL,                                    // 2 SIGINT
    SIGPROP_KILL | SIGPROP_CORE,                     // 3 SIGQUIT
    SIGPROP_KILL | SIGPROP_CORE | SIGPROP_NORESET | SIGPROP_TOLWP,  // 4 SIGILL
    SIGPROP_KILL | SIGPROP_CORE | SIGPROP_NORESET | SIGPROP_TOLWP,  // 5 SIGTRAP
    SIGPROP_KILL | SIGPROP_CORE,                     // 6 SIGABRT
    SIGPROP_KILL | SIGPROP_CORE | SIGPROP_TOLWP,     // 7 SIGEMT
    SIGPROP_KILL | SIGPROP_CORE | SIGPROP_TOLWP,     // 8 SIGFPE
    SIGPROP_KILL | SIGPROP_CANTMASK | SIGPROP_TOALL,  // 9 SIGKILL
    SIGPROP_KILL | SIGPROP_CORE | SIGPROP_TOLWP,     // 10 SIGBUS
    SIGPROP_KILL | SIGPROP_CORE | SIGPROP_TOLWP,     // 11 SIGSEGV
    SIGPROP_KILL | SIGPROP_CORE | SIGPROP_TOLWP,     // 12 SIGSYS
    SIGPROP_KILL,                                    // 13 SIGPIPE
    SIGPROP_KILL,                                    // 14 SIGALRM
    SIGPROP_KILL,                                    // 15 SIGTERM
    SIGPROP_IGNORE,                                  // 16 SIGURG
    SIGPROP_STOP | SIGPROP_CANTMASK | SIGPROP_TOALL,  // 17 SIGSTOP
    SIGPROP_STOP | SIGPROP_TTYSTOP | SIGPROP_TOALL,  // 18 SIGTSTP
    SIGPROP_IGNORE | SIGPROP_CONT | SIGPROP_TOALL,   // 19 SIGCONT
    SIGPROP_IGNORE,                                  // 20 SIGCHLD
    SIGPROP_STOP | SIGPROP_TTYSTOP | SIGPROP_TOALL,  // 21 SIGTTIN
    SIGPROP_STOP | SIGPROP_TTYSTOP | SIGPROP_TOALL,  // 22 SIGTTOU
    SIGPROP_IGNORE,                                  // 23 SIGIO
    SIGPROP_KILL,                                    // 24 SIGXCPU
    SIGPROP_KILL,                                    // 25 SIGXFSZ
    SIGPROP_KILL,                                    // 26 SIGVTALRM
    SIGPROP_KILL,                                    // 27 SIGPROF
    SIGPROP_IGNORE,                                  // 28 SIGWINCH
    SIGPROP_IGNORE,                                  // 29 SIGINFO
    SIGPROP_KILL,                                    // 30 SIGUSR1
    SIGPROP_KILL,                                    // 31 SIGUSR2
    SIGPROP_IGNORE | SIGPROP_NORESET,                // 32 SIGPWR
    // 33-63, the real-time range: end the process.
    SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL,
    SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL,
    SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL,
    SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL,
    SIGPROP_KILL, SIGPROP_KILL, SIGPROP_KILL,
};
static_assert(sizeof sigprop / sizeof sigprop[0] == NSIG);
static_assert(sizeof(struct sigacts) == 2056 || sizeof(void*) != 4, "sigacts is 2056 bytes on the board");

// Empty until siginit fills them from sigprop. sigprocmask1 takes sigcantmask out of the mask
// after each change, which is what keeps SIGKILL and SIGSTOP unblockable.
sigset_t contsigmask, stopsigmask, sigcantmask;

}  // extern "C"

// The signal records (kern/kern_sig.cpp takes and returns them).
pool_cache_t ksiginfo_cache;

namespace {

// Also the mark that signal_init has run.
pool_cache_t sigacts_cache;
// Process 0's actions, in static memory because siginit does not draw on sigacts_cache.
struct sigacts sigacts0;

// proc_sigctx casts the storage inside struct proc, so a larger sigctx would run over the fields
// behind it.
static_assert(sizeof(struct sigctx) <= sizeof(proc0.p_sigctx), "the process record holds a sigctx");

}  // namespace

extern "C" {

struct sigctx* proc_sigctx(struct proc* p) { return reinterpret_cast<struct sigctx*>(&p->p_sigctx); }

void signal_init(void) {
    // Once: the test kernel's harness may run start-up's step again, and a
    // second cache would be handed records of the first.
    if (sigacts_cache != nullptr) return;
    sigacts_cache = pool_cache_init(sizeof(struct sigacts), 0, 0, 0, "sigacts", nullptr, SPL_NONE, nullptr,
                                    nullptr, nullptr);
    // SPL_VM, unlike the cache above, lets records be taken and returned from interrupt handlers
    // up to that level.
    ksiginfo_cache = pool_cache_init(sizeof(ksiginfo_t), 0, 0, 0, "ksiginfo", nullptr, SPL_VM, nullptr, nullptr,
                                     nullptr);
    signal_init_delivery();
}

// Gives p the static sigacts0 with default actions, clears its signal context and its first
// thread's signal state. The masks are rebuilt from empty, so a second run yields the same sets.
void siginit(struct proc* p) {
    sigemptyset_k(&contsigmask);
    sigemptyset_k(&stopsigmask);
    sigemptyset_k(&sigcantmask);
    // For example, signal 17 (SIGSTOP) enters both stopsigmask and sigcantmask, while 18 (SIGTSTP)
    // enters stopsigmask alone and stays maskable.
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigprop[sig] & SIGPROP_CONT) sigaddset_k(&contsigmask, sig);
        if (sigprop[sig] & SIGPROP_STOP) sigaddset_k(&stopsigmask, sig);
        if (sigprop[sig] & SIGPROP_CANTMASK) sigaddset_k(&sigcantmask, sig);
    }
    struct sigacts* ps = &sigacts0;
    mutex_init(&ps->sa_mutex, MUTEX_SPIN, SPL_SCHED);
    struct sigctx* ctx = proc_sigctx(p);
    *ctx = {};
    for (int sig = 1; sig < NSIG; sig++) {
        // SIGCONT has SIGPROP_IGNORE as well, but is kept out of the ignore set because it also
        // has to continue a stopped process.
        if ((sigprop[sig] & SIGPROP_IGNORE) != 0 && sig != SIGCONT_NUM) sigaddset_k(&ctx->ps_sigignore, sig);
        struct sigaction* sa = &ps->sa_sigdesc[sig].sd_sigact;
        sa->sa_handler = SIG_DFL_K;
        sigemptyset_k(&sa->sa_mask);
        // With this flag signal_result turns an interrupted sleep into ERESTART rather than EINTR.
        sa->sa_flags = SA_RESTART_K;
    }
    p->p_sflag &= ~PS_STOPPING_K;
    libkern::memset(&p->p_sigpend, 0, sizeof p->p_sigpend);
    // Process 0 may not have its thread on the list yet, so lwp0 is taken directly. Another
    // process without threads skips the thread part.
    struct lwp* l = p->p_lwps != nullptr ? p->p_lwps : (p == &proc0 ? &lwp0 : nullptr);
    if (l != nullptr) {
        libkern::memset(&l->l_sigpend, 0, sizeof l->l_sigpend);
        l->l_sigwaited = nullptr;
        l->l_sigstk.ss_sp = nullptr;
        l->l_sigstk.ss_size = 0;
        l->l_sigstk.ss_flags = 0x4;  // disabled
    }
    ps->sa_refcnt = 1;
    p->p_sigacts = ps;
}

// Returns a reference that the caller must store in a process and later give up through
// sigactsfree. With share it is the parent's own record with the count raised; otherwise it is a
// private copy with a count of 1.
struct sigacts* sigactsinit(struct proc* parent, bool share) {
    struct sigacts* pps = parent->p_sigacts;
    if (share) {
        mutex_enter(&pps->sa_mutex);
        pps->sa_refcnt++;
        mutex_exit(&pps->sa_mutex);
        return pps;
    }
    // This may sleep, so it comes before the parent's spin mutex is taken.
    auto* ps = static_cast<struct sigacts*>(pool_cache_get(sigacts_cache, PR_SLEEPOK));
    mutex_init(&ps->sa_mutex, MUTEX_SPIN, SPL_SCHED);
    mutex_enter(&pps->sa_mutex);
    // Only the action table is copied: the mutex and the count belong to each record. The parent's
    // lock keeps a change made under it from being half copied.
    libkern::memcpy(ps->sa_sigdesc, pps->sa_sigdesc, sizeof ps->sa_sigdesc);
    mutex_exit(&pps->sa_mutex);
    ps->sa_refcnt = 1;
    return ps;
}

// Leaves p as the sole holder of its actions. With a count of 3, p gets a copy counted 1 and the
// old record drops to 2. The old reference is given up last, since sigactsinit copies from
// p->p_sigacts.
void sigactsunshare(struct proc* p) {
    struct sigacts* old = p->p_sigacts;
    if (old->sa_refcnt == 1) return;
    p->p_sigacts = sigactsinit(p, false);
    sigactsfree(old);
}

void sigactsfree(struct sigacts* ps) {
    mutex_enter(&ps->sa_mutex);
    // The result is kept in a local because, once the mutex is released, another holder may drop
    // the last reference and free the record.
    const u_int n = --ps->sa_refcnt;
    mutex_exit(&ps->sa_mutex);
    if (n > 0) return;
    mutex_destroy(&ps->sa_mutex);
    pool_cache_put(sigacts_cache, ps);
}

}  // extern "C"
