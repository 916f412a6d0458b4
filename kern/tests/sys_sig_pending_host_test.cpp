// The bodies of the signal calls over pending signals: sigtimedwait1
// taking them, the temporary mask of sigsuspend and an ignore that drops
// them.

#include <string.h>

#include <gtest/gtest.h>

#include "kern/tests/sys_sig_test_support.h"

namespace {

using namespace sys_sig_test;

// Pending wanted signals are taken without sleeping, the process's set
// before the LWP's whatever the numbers; the information goes out whole.
TEST_F(SigTimedWait, TakesThePendingProcessSetFirst) {
    post_to(l_sigpend_of(&l_), SIGUSR1, SI_USER);
    post_to(p_sigpend_of(&p_), SIGUSR2, SI_QUEUE);
    post_to(p_sigpend_of(&p_), SIGHUP, SI_USER);  // not wanted
    const sigset_t want = set_of({SIGUSR1, SIGUSR2, SIGKILL});
    struct timespec zero = {};
    struct _ksiginfo info;
    memset(&info, 0xa5, sizeof info);
    ASSERT_EQ(wait(&want, &info, &zero), 0);
    EXPECT_EQ(retval_[0], SIGUSR2);
    EXPECT_EQ(info._signo, SIGUSR2);
    EXPECT_EQ(info._code, SI_QUEUE);
    EXPECT_EQ(info._reason._rt._pid, 4242);
    ASSERT_EQ(wait(&want, &info, &zero), 0);
    EXPECT_EQ(retval_[0], SIGUSR1);
    EXPECT_EQ(wait(&want, &info, &zero), EAGAIN);
    // The one not wanted is still there; the wait set left out SIGKILL.
    EXPECT_TRUE(sigismember_k(&p_sigpend_of(&p_)->sp_set, SIGHUP));
    EXPECT_EQ(members(*l_sigwaitset_of(&l_)), (std::vector<int>{SIGUSR1, SIGUSR2}));
    // Without a timeout a pending one is taken all the same; a fault on
    // the information is the call's error.
    post_to(p_sigpend_of(&p_), SIGUSR1, SI_USER);
    fault_at = &info;
    EXPECT_EQ(wait(&want, &info, nullptr), EFAULT);
}

// The temporary mask of sigsuspend: back at teardown when nothing can be
// delivered, left for delivery to restore when something can.
TEST_F(SigCalls, SuspendMask) {
    *l_sigmask_of(&l_) = set_of({SIGUSR1, SIGUSR2});
    const sigset_t tmp = set_of({SIGKILL, SIGHUP});
    sigsuspendsetup(&l_, &tmp);
    EXPECT_EQ(l_.l_sigrestore, 1);
    EXPECT_EQ(members(*l_sigmask_of(&l_)), std::vector<int>{SIGHUP});
    sigsuspendteardown(&l_);
    EXPECT_EQ(l_.l_sigrestore, 0);
    EXPECT_EQ(members(*l_sigmask_of(&l_)), (std::vector<int>{SIGUSR1, SIGUSR2}));

    ASSERT_EQ(install(SIGUSR1, kHandler), 0);
    sigsuspendsetup(&l_, &tmp);
    pend(&p_, p_sigpend_of(&p_), SIGUSR1);
    sigsuspendteardown(&l_);
    EXPECT_EQ(l_.l_sigrestore, 1);
    EXPECT_EQ(members(*l_sigmask_of(&l_)), std::vector<int>{SIGHUP});
    EXPECT_NE(l_.l_flag & LW_PENDSIG, 0);
    EXPECT_EQ(members(*l_sigoldmask_of(&l_)), (std::vector<int>{SIGUSR1, SIGUSR2}));
}

// Ignoring a signal removes it from every pending set.
TEST_F(SigCalls, IgnoreDropsPending) {
    pend(&p_, p_sigpend_of(&p_), SIGUSR1);
    pend(&p_, l_sigpend_of(&l_), SIGUSR1);
    pend(&p_, p_sigpend_of(&p_), SIGUSR2);
    ASSERT_EQ(install(SIGUSR1, SIG_IGN), 0);
    sigset_t pend;
    sigpending1(&l_, &pend);
    EXPECT_EQ(members(pend), std::vector<int>{SIGUSR2});
}

}  // namespace
