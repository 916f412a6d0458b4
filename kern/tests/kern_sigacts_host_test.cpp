// Signal properties and actions: the derived sets, process 0's state, and
// actions shared and unshared.

#include <gtest/gtest.h>

#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"

namespace {

// Lists the signals of a set in ascending order, 1 to NSIG - 1, so that a set can be compared with
// a plain vector and a mismatch prints signal numbers.
std::vector<int> members(const sigset_t& s) {
    std::vector<int> v;
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember_k(&s, sig)) v.push_back(sig);
    return v;
}

class Sigacts : public ::testing::Test {
protected:
    // Dirties the process and its LWP before siginit, so that the cleared values the tests look
    // for can only come from siginit.
    void SetUp() override {
        static bool once = false;
        // SetUp runs before each test, but the static flag lets signal_init run once per program.
        if (!once) signal_init();
        once = true;
        p_ = {};
        l_ = {};
        // siginit is given the process alone; this link is its way to the LWP's pending set and
        // signal stack.
        p_.p_lwps = &l_;
        p_.p_sflag = PS_STOPPING_K;
        p_.p_sigpend.sp_set[0] = 0xff;
        l_.l_sigpend.sp_set[1] = 0xff;
        l_.l_sigstk.ss_size = 100;
        siginit(&p_);
    }
    struct proc p_;
    struct lwp l_;
};

TEST_F(Sigacts, DerivedSetsAndProcessZero) {
    EXPECT_EQ(members(contsigmask), std::vector<int>{19});
    EXPECT_EQ(members(stopsigmask), (std::vector<int>{17, 18, 21, 22}));
    EXPECT_EQ(members(sigcantmask), (std::vector<int>{9, 17}));
    // Ignored by default, except SIGCONT, which continues.
    EXPECT_EQ(members(proc_sigctx(&p_)->ps_sigignore), (std::vector<int>{16, 20, 23, 28, 29, 32}));
    EXPECT_TRUE(members(proc_sigctx(&p_)->ps_sigcatch).empty());
    for (int sig = 1; sig < NSIG; sig++) {
        // Even a signal nobody has touched carries the restart flag along with the default
        // handler.
        const struct sigaction& sa = p_.p_sigacts->sa_sigdesc[sig].sd_sigact;
        EXPECT_EQ(sa.sa_handler, SIG_DFL_K) << sig;
        EXPECT_EQ(sa.sa_flags, SA_RESTART_K) << sig;
        EXPECT_TRUE(members(sa.sa_mask).empty()) << sig;
    }
    EXPECT_EQ(p_.p_sflag & PS_STOPPING_K, 0);
    EXPECT_EQ(p_.p_sigpend.sp_set[0], 0u);
    EXPECT_EQ(l_.l_sigpend.sp_set[1], 0u);
    EXPECT_EQ(l_.l_sigstk.ss_flags, 0x4);
    EXPECT_EQ(l_.l_sigstk.ss_size, 0u);
    EXPECT_EQ(p_.p_sigacts->sa_refcnt, 1u);
    // Spot checks of the table.
    EXPECT_EQ(sigprop[4], 0x183u);
    EXPECT_EQ(sigprop[9], 0x241u);
    EXPECT_EQ(sigprop[18], 0x20cu);
    EXPECT_EQ(sigprop[32], 0x90u);
    EXPECT_EQ(sigprop[63], 0x1u);
}

// A shared record is one record; unsharing gives a private copy and
// leaves the other sharer's alone.
TEST_F(Sigacts, ShareAndUnshare) {
    struct sigacts* base = p_.p_sigacts;
    // A marker that is neither SIG_DFL_K nor SIG_IGN_K, so a copied action can be told from a
    // fresh one; it is never called.
    base->sa_sigdesc[2].sd_sigact.sa_handler = 0x1234;
    struct proc child = {};
    child.p_sigacts = sigactsinit(&p_, true);
    EXPECT_EQ(child.p_sigacts, base);
    EXPECT_EQ(base->sa_refcnt, 2u);

    // With two references the child gets a copy holding one, and the base drops from 2 to 1.
    sigactsunshare(&child);
    ASSERT_NE(child.p_sigacts, base);
    EXPECT_EQ(base->sa_refcnt, 1u);
    EXPECT_EQ(child.p_sigacts->sa_refcnt, 1u);
    EXPECT_EQ(child.p_sigacts->sa_sigdesc[2].sd_sigact.sa_handler, 0x1234u);
    child.p_sigacts->sa_sigdesc[2].sd_sigact.sa_handler = SIG_IGN_K;
    EXPECT_EQ(base->sa_sigdesc[2].sd_sigact.sa_handler, 0x1234u);
    // Private already: nothing changes.
    struct sigacts* own = child.p_sigacts;
    // With a count of 1 there is no other sharer, so the pointer must stay the same.
    sigactsunshare(&child);
    EXPECT_EQ(child.p_sigacts, own);

    struct sigacts* copy = sigactsinit(&p_, false);
    EXPECT_NE(copy, base);
    EXPECT_EQ(copy->sa_sigdesc[2].sd_sigact.sa_handler, 0x1234u);
    // Each private record holds one reference, so one free apiece releases them; the base stays
    // with p_.
    sigactsfree(copy);
    sigactsfree(own);
    base->sa_sigdesc[2].sd_sigact.sa_handler = SIG_DFL_K;
}

}  // namespace
