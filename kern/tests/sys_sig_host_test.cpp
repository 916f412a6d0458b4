// The bodies of the signal calls on kernel copies: actions and what they
// do to the process's flags and sets, masks, alternate stacks, the sender
// checks of kill1 and sigtimedwait1's polls and bad times.

#include <string.h>

#include <gtest/gtest.h>

#include "kern/tests/proc_test_support.h"
#include "kern/tests/sys_sig_test_support.h"

namespace {

using namespace sys_sig_test;

TEST_F(SigCalls, ActionNumbersAndUncatchables) {
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    for (int sig : {0, -1, 64, 65})
        EXPECT_EQ(sigaction1(&l_, sig, &sa, nullptr, nullptr, 2), EINVAL) << sig;
    EXPECT_EQ(sigaction1(&l_, SIGKILL, &sa, nullptr, nullptr, 2), EINVAL);
    EXPECT_EQ(install(SIGSTOP, kHandler), EINVAL);
    // Asking after an uncatchable's action is fine; setting its default
    // is not.
    struct sigaction old;
    EXPECT_EQ(sigaction1(&l_, SIGKILL, nullptr, &old, nullptr, 0), 0);
    EXPECT_EQ(install(SIGKILL, SIG_DFL), EINVAL);
    EXPECT_EQ(install(SIGUSR1, kHandler, 0x100), EINVAL);
    EXPECT_EQ(install(SIGUSR1, kHandler, SA_ALLBITS), 0);
    EXPECT_EQ(install(SIGUSR1, kHandler, 0x80000000), EINVAL);
}

// The trampoline's version and presence, for handlers only.  Without the
// compatibility module a native process gets neither old version; the
// load is tried once per process.
TEST_F(SigCalls, TrampolineVersions) {
    const void* tramp = reinterpret_cast<const void*>(0x8000);
    struct {
        uint32_t handler;
        const void* tramp;
        int vers;
        int error;
    } cases[] = {
        {kHandler, tramp, 2, 0},       {kHandler, tramp, 3, 0},       {kHandler, nullptr, 2, EINVAL},
        {kHandler, nullptr, 3, EINVAL}, {kHandler, nullptr, 0, EINVAL}, {kHandler, tramp, 1, EINVAL},
        {kHandler, tramp, 0, EINVAL},   {kHandler, tramp, 4, EINVAL},   {kHandler, tramp, -1, EINVAL},
        {SIG_IGN, nullptr, 2, 0},      {SIG_DFL, nullptr, 99, 0},     {SIG_IGN, tramp, -7, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(install(SIGUSR1, c.handler, 0, set_of({}), c.vers, c.tramp), c.error)
            << c.handler << " " << c.tramp << " " << c.vers;
    }
    EXPECT_NE(p_.p_lflag & PL_SIGCOMPAT, 0);
    EXPECT_EQ(sendsig_sigcontext_vec, nullptr);
    // A process of the 32-bit ABI has its own old frames.
    p_.p_flag |= PK_32;
    EXPECT_EQ(install(SIGUSR1, kHandler, 0, set_of({}), 0, nullptr), 0);
    EXPECT_EQ(install(SIGUSR1, kHandler, 0, set_of({}), 1, tramp), 0);
    EXPECT_EQ(install(SIGUSR1, kHandler, 0, set_of({}), 0, tramp), EINVAL);
    // That does not make them usable for a native one.
    p_.p_flag &= ~PK_32;
    EXPECT_EQ(install(SIGUSR1, kHandler, 0, set_of({}), 1, tramp), EINVAL);
}

// What is stored: the trampoline and version, the mask without the
// uncatchables, the signal itself unless SA_NODEFER, no reset for the
// no-reset signals; the old action comes back.
TEST_F(SigCalls, StoredAction) {
    const sigset_t mask = set_of({SIGKILL, SIGSTOP, SIGUSR2, SIGINT});
    ASSERT_EQ(install(SIGILL, kHandler, SA_RESETHAND | SA_RESTART, mask, 3), 0);
    EXPECT_EQ(members(action(SIGILL).sa_mask), (std::vector<int>{SIGINT, SIGILL, SIGUSR2}));
    EXPECT_EQ(action(SIGILL).sa_flags, SA_RESTART);
    EXPECT_EQ(p_.p_sigacts->sa_sigdesc[SIGILL].sd_tramp, 0x8000u);
    EXPECT_EQ(p_.p_sigacts->sa_sigdesc[SIGILL].sd_vers, 3);

    ASSERT_EQ(install(SIGUSR1, kHandler, SA_NODEFER | SA_RESETHAND, set_of({SIGUSR1, SIGHUP})), 0);
    EXPECT_EQ(members(action(SIGUSR1).sa_mask), std::vector<int>{SIGHUP});
    EXPECT_EQ(action(SIGUSR1).sa_flags, SA_NODEFER | SA_RESETHAND);

    struct sigaction old = {};
    struct sigaction dfl = {};
    ASSERT_EQ(sigaction1(&l_, SIGUSR1, &dfl, &old, nullptr, 0), 0);
    EXPECT_EQ(old.sa_handler, kHandler);
    EXPECT_EQ(old.sa_flags, SA_NODEFER | SA_RESETHAND);
    EXPECT_EQ(members(old.sa_mask), std::vector<int>{SIGHUP});
}

// Caught, ignored and default: the process's two sets follow.
TEST_F(SigCalls, CatchAndIgnoreSets) {
    struct {
        int sig;
        uint32_t handler;
        bool caught, ignored;
    } cases[] = {
        {SIGUSR1, kHandler, true, false}, {SIGUSR1, SIG_IGN, false, true}, {SIGUSR1, SIG_DFL, false, false},
        {SIGURG, kHandler, true, false},  {SIGURG, SIG_DFL, false, true},  {SIGCONT, SIG_IGN, false, false},
        {SIGCONT, kHandler, true, false}, {SIGCHLD, SIG_DFL, false, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(install(c.sig, c.handler), 0) << c.sig << " " << c.handler;
        EXPECT_EQ(sigismember_k(&ctx()->ps_sigcatch, c.sig), c.caught) << c.sig << " " << c.handler;
        EXPECT_EQ(sigismember_k(&ctx()->ps_sigignore, c.sig), c.ignored) << c.sig << " " << c.handler;
    }
}

// SIGCHLD's flags on the process, and process 1, which always reaps.
TEST_F(SigCalls, ChildFlags) {
    struct {
        int pid;
        uint32_t handler;
        int flags;
        int p_flag, p_sflag;
    } cases[] = {
        {500, kHandler, SA_NOCLDSTOP, 0, PS_NOCLDSTOP},
        {500, kHandler, SA_NOCLDWAIT, PK_NOCLDWAIT, 0},
        {500, SIG_IGN, 0, PK_CLDSIGIGN, 0},
        {500, SIG_IGN, SA_NOCLDWAIT | SA_NOCLDSTOP, PK_CLDSIGIGN | PK_NOCLDWAIT, PS_NOCLDSTOP},
        {500, SIG_DFL, 0, 0, 0},
        {1, SIG_IGN, SA_NOCLDWAIT | SA_NOCLDSTOP, 0, PS_NOCLDSTOP},
        {1, kHandler, SA_NOCLDWAIT, 0, 0},
    };
    for (const auto& c : cases) {
        p_.p_pid = c.pid;
        // Whatever was set before is replaced.
        p_.p_flag = PK_NOCLDWAIT | PK_CLDSIGIGN | PK_EXEC;
        p_.p_sflag = PS_NOCLDSTOP;
        ASSERT_EQ(install(SIGCHLD, c.handler, c.flags), 0);
        EXPECT_EQ(p_.p_flag, c.p_flag | PK_EXEC) << c.pid << " " << c.handler << " " << c.flags;
        EXPECT_EQ(p_.p_sflag, c.p_sflag) << c.pid << " " << c.handler << " " << c.flags;
    }
    // Other signals leave the flags alone.
    p_.p_pid = 500;
    p_.p_flag = PK_NOCLDWAIT;
    ASSERT_EQ(install(SIGUSR1, SIG_IGN, SA_NOCLDSTOP), 0);
    EXPECT_EQ(p_.p_flag, PK_NOCLDWAIT);
}

TEST_F(SigCalls, ProcessMask) {
    struct {
        sigset_t before;
        int how;
        sigset_t arg;
        int error;
        sigset_t after;
    } cases[] = {
        {set_of({SIGHUP}), SIG_BLOCK, set_of({SIGUSR1, SIGKILL, SIGSTOP}), 0, set_of({SIGHUP, SIGUSR1})},
        {set_of({SIGHUP, SIGUSR1}), SIG_UNBLOCK, set_of({SIGUSR1, SIGINT}), 0, set_of({SIGHUP})},
        {set_of({SIGHUP}), SIG_SETMASK, set_of({SIGSTOP, 63, 33}), 0, set_of({33, 63})},
        {set_of({SIGHUP}), 0, set_of({SIGUSR1}), EINVAL, set_of({SIGHUP})},
        {set_of({SIGHUP}), 4, set_of({SIGUSR1}), EINVAL, set_of({SIGHUP})},
    };
    for (const auto& c : cases) {
        *l_sigmask_of(&l_) = c.before;
        sigset_t old = set_of({SIGPWR});
        mutex_enter(p_.p_lock);
        const int error = sigprocmask1(&l_, c.how, &c.arg, &old);
        mutex_exit(p_.p_lock);
        EXPECT_EQ(error, c.error) << c.how;
        EXPECT_EQ(members(*l_sigmask_of(&l_)), members(c.after)) << c.how;
        if (error == 0) {
            EXPECT_EQ(members(old), members(c.before)) << c.how;
        }
    }
    // Without a new set, only the old one is read; the operation is not
    // looked at.
    *l_sigmask_of(&l_) = set_of({SIGINT});
    sigset_t old;
    mutex_enter(p_.p_lock);
    EXPECT_EQ(sigprocmask1(&l_, 99, nullptr, &old), 0);
    mutex_exit(p_.p_lock);
    EXPECT_EQ(members(old), std::vector<int>{SIGINT});
}

TEST_F(SigCalls, AlternateStack) {
    struct {
        int oflags;  // the LWP's before
        uint32_t size;
        int flags;
        int error;
    } cases[] = {
        {SS_DISABLE, 8192, 0, 0},
        {SS_DISABLE, 8191, 0, ENOMEM},
        {SS_DISABLE, 0, SS_DISABLE, 0},   // disabling needs no size
        {0, 100, SS_DISABLE, 0},
        {SS_ONSTACK, 0, SS_DISABLE, EINVAL},
        {SS_ONSTACK, 16384, 0, 0},        // a new stack while on the old one
        {0, 16384, 0x2, EINVAL},
        {0, 16384, 0x8 | SS_DISABLE, EINVAL},
        {0, 16384, SS_ONSTACK, 0},        // stored as given
    };
    for (const auto& c : cases) {
        l_.l_sigstk.ss_sp = reinterpret_cast<decltype(l_.l_sigstk.ss_sp)>(0x7000);
        l_.l_sigstk.ss_size = 4096;
        l_.l_sigstk.ss_flags = c.oflags;
        stack_t nss = {0x20000, c.size, c.flags}, oss = {1, 2, 3};
        EXPECT_EQ(sigaltstack1(&l_, &nss, &oss), c.error) << c.oflags << " " << c.size << " " << c.flags;
        EXPECT_EQ(oss.ss_sp, 0x7000u);
        EXPECT_EQ(oss.ss_size, 4096u);
        EXPECT_EQ(oss.ss_flags, c.oflags);
        const bool stored = c.error == 0;
        EXPECT_EQ(l_.l_sigstk.ss_size, stored ? c.size : 4096u) << c.oflags << " " << c.size << " " << c.flags;
        EXPECT_EQ(l_.l_sigstk.ss_flags, stored ? c.flags : c.oflags);
    }
}

// The sender of a record to another process must be the caller, and that
// is checked before the target is looked for.
TEST_F(SigCalls, KillSenderChecks) {
    const int euid = static_cast<int>(kauth_cred_geteuid(cred_));
    struct {
        int pid;
        int signo, code, sender;
        int uid;
        int error;
    } cases[] = {
        {500, 64, SI_USER, 500, euid, EINVAL},
        {500, -1, SI_USER, 500, euid, EINVAL},
        {0x3fffffff, 0, SI_USER, 501, euid, EPERM},
        {0x3fffffff, 0, SI_USER, 500, euid + 1, EPERM},
        {0x3fffffff, 0, 5, 500, euid, EPERM},
        {0x3fffffff, 0, SI_QUEUE, 500, euid, ESRCH},
        {0x3fffffff, 0, SI_USER, 500, euid, ESRCH},
        {0x3fffffff, 64, 5, 501, euid, EINVAL},
    };
    for (const auto& c : cases) {
        ksiginfo_t ksi;
        memset(&ksi, 0, sizeof ksi);
        ksi.ksi_signo = c.signo;
        ksi.ksi_code = c.code;
        ksi.ksi_pid = c.sender;
        ksi.ksi_uid = static_cast<uint32_t>(c.uid);
        EXPECT_EQ(kill1(&l_, c.pid, &ksi), c.error) << c.pid << " " << c.signo << " " << c.code << " " << c.sender;
    }
}

// A zombie is found, and signalling it does nothing and succeeds.
TEST_F(SigCalls, KillOfZombie) {
    struct proc z = {};
    kmutex_t zlock;
    mutex_init(&zlock, MUTEX_DEFAULT, SPL_NONE);
    z.p_lock = &zlock;
    z.p_pid = 777;
    z.p_stat = SZOMB;
    proc_test::pid_slot slot(&z);
    for (int sig : {0, SIGKILL}) {
        ksiginfo_t ksi;
        memset(&ksi, 0, sizeof ksi);
        ksi.ksi_signo = sig;
        ksi.ksi_pid = p_.p_pid;
        ksi.ksi_uid = kauth_cred_geteuid(cred_);
        EXPECT_EQ(kill1(&l_, 777, &ksi), 0) << sig;
    }
}

TEST_F(SigTimedWait, PollsAndBadTimes) {
    const sigset_t want = set_of({SIGUSR1});
    struct {
        int64_t sec;
        long nsec;
        int error;
    } cases[] = {
        {0, 0, EAGAIN},
        {0, -1, EINVAL},
        {0, 1000000000L, EINVAL},
        {-1, 0, EINVAL},
    };
    for (const auto& c : cases) {
        struct timespec ts = {};
        ts.tv_sec = c.sec;
        ts.tv_nsec = c.nsec;
        EXPECT_EQ(wait(&want, nullptr, &ts), c.error) << c.sec << " " << c.nsec;
    }
    // Faults: the timeout is fetched first, then the set.
    struct timespec zero = {};
    fault_at = &zero;
    EXPECT_EQ(wait(&want, nullptr, &zero), EFAULT);
    fault_at = &want;
    EXPECT_EQ(wait(&want, nullptr, &zero), EFAULT);
}

}  // namespace
