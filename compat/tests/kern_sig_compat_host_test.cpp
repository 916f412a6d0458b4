// The old signal calls on one hand-made process: the set and action
// converters, the old records in and out of "user" memory (the host's own,
// its first page faulting), the result words of the mask calls and what a
// faulting record does to the process's state.

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "compat/common/kern_sig_compat.h"
#include "kern/tests/sys_sig_test_support.h"

namespace {

using namespace sys_sig_test;

// An address on the host's faulting first page.
void* const kBad = reinterpret_cast<void*>(uintptr_t{64});

// What the old-frame builder was asked to deliver.
std::vector<int> old_frames;
void record_old_frame(const ksiginfo_t* ksi, const sigset_t*) { old_frames.push_back(ksi->ksi_signo); }

class SigCompat : public SigCalls {
protected:
    void SetUp() override {
        SigCalls::SetUp();
        // The compatibility rows install the builder before any old action.
        sendsig_sigcontext_vec = record_old_frame;
        old_frames.clear();
    }
    void TearDown() override {
        sendsig_sigcontext_vec = nullptr;
        SigCalls::TearDown();
    }

public:

    int act46(int sig, const void* nsa, void* osa) {
        struct compat_13_sys_sigaction_args uap = {};
        SCARG(&uap, signum) = sig;
        SCARG(&uap, nsa) = static_cast<const struct sigaction13*>(nsa);
        SCARG(&uap, osa) = static_cast<struct sigaction13*>(osa);
        return compat_13_sys_sigaction(&l_, &uap, retval_);
    }
    int act291(int sig, const void* nsa, void* osa) {
        struct compat_16_sys___sigaction14_args uap = {};
        SCARG(&uap, signum) = sig;
        SCARG(&uap, nsa) = static_cast<const struct sigaction*>(nsa);
        SCARG(&uap, osa) = static_cast<struct sigaction*>(osa);
        return compat_16_sys___sigaction14(&l_, &uap, retval_);
    }
    int mask48(int how, uint32_t mask) {
        struct compat_13_sys_sigprocmask_args uap = {};
        SCARG(&uap, how) = how;
        SCARG(&uap, mask) = mask;
        retval_[0] = -1;
        return compat_13_sys_sigprocmask(&l_, &uap, retval_);
    }
    int stack53(const void* nss, void* oss) {
        struct compat_13_sys_sigaltstack_args uap = {};
        SCARG(&uap, nss) = static_cast<const struct sigaltstack13*>(nss);
        SCARG(&uap, oss) = static_cast<struct sigaltstack13*>(oss);
        return compat_13_sys_sigaltstack(&l_, &uap, retval_);
    }
    const struct sigact_sigdesc& desc(int sig) { return p_.p_sigacts->sa_sigdesc[sig]; }
    uint32_t retword() const { return static_cast<uint32_t>(retval_[0]); }

    register_t retval_[2] = {};
};

// Bit n - 1 is signal n; the upper words of a widened set are zero
// whatever the destination held, and narrowing drops signals above 32.
TEST(SigCompatConvert, SetsBothWays) {
    struct {
        uint32_t old;
        std::vector<int> signals;  // of the widened set
    } widen[] = {
        {0, {}},
        {0x1, {1}},
        {0x80000000, {32}},
        {0x80000101, {1, 9, 32}},
        {0xffffffff, {}},  // every one of 1..32, checked below
    };
    for (const auto& c : widen) {
        sigset_t ss;
        memset(&ss, 0xa5, sizeof ss);
        native_sigset13_to_sigset(&c.old, &ss);
        EXPECT_EQ(ss.__bits[0], c.old);
        EXPECT_EQ(ss.__bits[1] | ss.__bits[2] | ss.__bits[3], 0u) << std::hex << c.old;
        if (c.old != 0xffffffff) {
            EXPECT_EQ(members(ss), c.signals) << std::hex << c.old;
        }
    }
    {
        const uint32_t all = 0xffffffff;
        sigset_t ss;
        native_sigset13_to_sigset(&all, &ss);
        for (int sig = 1; sig < NSIG; sig++) EXPECT_EQ(sigismember_k(&ss, sig), sig <= 32) << sig;
    }

    struct {
        std::vector<int> signals;
        uint32_t old;
    } narrow[] = {
        {{}, 0},
        {{1}, 0x1},
        {{32}, 0x80000000},
        {{33, 64, 100, 127}, 0},
        {{2, 31, 32, 33, 96}, 0xc0000002},
    };
    for (const auto& c : narrow) {
        sigset_t ss;
        sigemptyset_k(&ss);
        for (int sig : c.signals) sigaddset_k(&ss, sig);
        sigset13_t old = 0xdeadbeef;
        native_sigset_to_sigset13(&ss, &old);
        EXPECT_EQ(old, c.old) << c.signals.size();
    }
}

TEST(SigCompatConvert, ActionsBothWays) {
    const struct sigaction13 o = {0x12340, 0x80000004, SA_RESTART | SA_ONSTACK};
    struct sigaction sa;
    memset(&sa, 0xa5, sizeof sa);
    native_sigaction13_to_sigaction(&o, &sa);
    EXPECT_EQ(sa.sa_handler, 0x12340u);
    EXPECT_EQ(members(sa.sa_mask), (std::vector<int>{3, 32}));
    EXPECT_EQ(sa.sa_flags, SA_RESTART | SA_ONSTACK);

    sigaddset_k(&sa.sa_mask, 40);
    struct sigaction13 back;
    memset(&back, 0xa5, sizeof back);
    native_sigaction_to_sigaction13(&sa, &back);
    EXPECT_EQ(memcmp(&back, &o, sizeof o), 0);
}

// Installed by 46 with the old record: no trampoline, version 0, the mask
// widened; read back by 46 in exactly 12 bytes and by 291 in the native
// record.
TEST_F(SigCompat, OldActionRoundTrip) {
    const struct sigaction13 nsa = {kHandler, 0x80000002, SA_RESTART};
    ASSERT_EQ(act46(SIGUSR1, &nsa, nullptr), 0);
    EXPECT_EQ(desc(SIGUSR1).sd_vers, 0);
    EXPECT_EQ(desc(SIGUSR1).sd_tramp, 0u);
    EXPECT_EQ(members(action(SIGUSR1).sa_mask), (std::vector<int>{2, SIGUSR1, 32}));

    uint8_t out[16];
    memset(out, 0xee, sizeof out);
    ASSERT_EQ(act46(SIGUSR1, nullptr, out), 0);
    struct sigaction13 got;
    memcpy(&got, out, sizeof got);
    EXPECT_EQ(got.osa_handler, kHandler);
    EXPECT_EQ(got.osa_mask, 0x80000002u | (1u << (SIGUSR1 - 1)));
    EXPECT_EQ(got.osa_flags, SA_RESTART);
    for (size_t i = sizeof got; i < sizeof out; i++) EXPECT_EQ(out[i], 0xee) << i;

    // Signals above 32 in a native action do not show in the old record.
    struct sigaction wide = {};
    wide.sa_handler = SIG_IGN;
    wide.sa_mask = set_of({1, 33, 64});
    ASSERT_EQ(sigaction1(&l_, SIGUSR2, &wide, nullptr, nullptr, 2), 0);
    ASSERT_EQ(act46(SIGUSR2, nullptr, &got), 0);
    EXPECT_EQ(got.osa_handler, SIG_IGN);
    EXPECT_EQ(got.osa_mask, 0x1u | (1u << (SIGUSR2 - 1)));
}

// 291 keeps the native record but installs as the old releases did, so
// delivery takes the old frame's builder.
TEST_F(SigCompat, Action14InstallsForTheOldFrame) {
    struct sigaction nsa = {};
    nsa.sa_handler = kHandler;
    nsa.sa_mask = set_of({SIGHUP, 40});
    nsa.sa_flags = SA_SIGINFO;
    ASSERT_EQ(act291(SIGUSR2, &nsa, nullptr), 0);
    EXPECT_EQ(desc(SIGUSR2).sd_vers, 0);
    EXPECT_EQ(desc(SIGUSR2).sd_tramp, 0u);

    struct sigaction got;
    memset(&got, 0xa5, sizeof got);
    ASSERT_EQ(act291(SIGUSR2, nullptr, &got), 0);
    EXPECT_EQ(got.sa_handler, kHandler);
    EXPECT_EQ(members(got.sa_mask), (std::vector<int>{SIGHUP, SIGUSR2, 40}));
    EXPECT_EQ(got.sa_flags, SA_SIGINFO);

    ksiginfo_t ksi;
    memset(&ksi, 0, sizeof ksi);
    ksi.ksi_signo = SIGUSR2;
    struct lwp* const saved = curcpu()->ci_curlwp;
    curcpu()->ci_curlwp = &l_;
    sendsig(&ksi, l_sigmask_of(&l_));
    curcpu()->ci_curlwp = saved;
    EXPECT_EQ(old_frames, std::vector<int>{SIGUSR2});
}

// A record that cannot be read changes nothing; one that cannot be written
// back after the change is the call's error, and the change stays.
TEST_F(SigCompat, FaultingActionRecords) {
    const struct sigaction13 old13 = {kHandler, 0, 0};
    struct sigaction native = {};
    native.sa_handler = kHandler;
    struct {
        const char* name;
        int (SigCompat::*call)(int, const void*, void*);
        const void* good;
    } calls[] = {
        {"46", &SigCompat::act46, &old13},
        {"291", &SigCompat::act291, &native},
    };
    for (const auto& c : calls) {
        struct sigaction13 o13;
        struct sigaction o14;
        void* out = c.call == &SigCompat::act46 ? static_cast<void*>(&o13) : static_cast<void*>(&o14);
        memset(&o13, 0x5a, sizeof o13);
        memset(&o14, 0x5a, sizeof o14);
        EXPECT_EQ((this->*c.call)(SIGINT, kBad, out), EFAULT) << c.name;
        EXPECT_EQ(action(SIGINT).sa_handler, SIG_DFL) << c.name;
        EXPECT_FALSE(sigismember_k(&ctx()->ps_sigcatch, SIGINT)) << c.name;
        EXPECT_EQ(o13.osa_handler, 0x5a5a5a5au) << c.name;
        EXPECT_EQ(o14.sa_handler, 0x5a5a5a5au) << c.name;

        EXPECT_EQ((this->*c.call)(SIGINT, c.good, kBad), EFAULT) << c.name;
        EXPECT_EQ(action(SIGINT).sa_handler, kHandler) << c.name;
        EXPECT_TRUE(sigismember_k(&ctx()->ps_sigcatch, SIGINT)) << c.name;
        struct sigaction dfl = {};
        ASSERT_EQ(sigaction1(&l_, SIGINT, &dfl, nullptr, nullptr, 0), 0);
    }
    // Native errors pass through.
    EXPECT_EQ(act46(0, &old13, nullptr), EINVAL);
    EXPECT_EQ(act46(SIGKILL, &old13, nullptr), EINVAL);
    EXPECT_EQ(act291(NSIG, &native, nullptr), EINVAL);
}

// The mask goes in by value and the previous one comes back as the result:
// bit 31 is signal 32, blocked signals above 32 are invisible, and an old
// SETMASK (a widened set) unblocks them.
TEST_F(SigCompat, MaskByValue) {
    *l_sigmask_of(&l_) = set_of({SIGHUP, 33, 40});
    ASSERT_EQ(mask48(SIG_BLOCK, 0x80000000), 0);
    EXPECT_EQ(retword(), 1u << (SIGHUP - 1));
    EXPECT_EQ(members(*l_sigmask_of(&l_)), (std::vector<int>{SIGHUP, 32, 33, 40}));

    ASSERT_EQ(mask48(SIG_UNBLOCK, 1u << (SIGHUP - 1)), 0);
    EXPECT_EQ(retword(), 0x80000000u | (1u << (SIGHUP - 1)));
    EXPECT_EQ(members(*l_sigmask_of(&l_)), (std::vector<int>{32, 33, 40}));

    // The uncatchables stay out.
    ASSERT_EQ(mask48(SIG_SETMASK, 0xffffffff), 0);
    EXPECT_EQ(retword(), 0x80000000u);
    sigset_t want;
    sigemptyset_k(&want);
    want.__bits[0] = 0xffffffff;
    sigdelset_k(&want, SIGKILL);
    sigdelset_k(&want, SIGSTOP);
    EXPECT_TRUE(sigsetequal_k(l_sigmask_of(&l_), &want));

    // A bad operation is the body's error; nothing changes.
    const sigset_t before = *l_sigmask_of(&l_);
    EXPECT_EQ(mask48(0, 0x1), EINVAL);
    EXPECT_EQ(mask48(4, 0x1), EINVAL);
    EXPECT_TRUE(sigsetequal_k(l_sigmask_of(&l_), &before));
}

// The pending set of the LWP and the process, word 0 only.
TEST_F(SigCompat, PendingWord) {
    pend(&p_, l_sigpend_of(&l_), SIGINT);
    pend(&p_, p_sigpend_of(&p_), 32);
    pend(&p_, p_sigpend_of(&p_), 40);
    retval_[0] = -1;
    ASSERT_EQ(compat_13_sys_sigpending(&l_, nullptr, retval_), 0);
    EXPECT_EQ(retword(), 0x80000000u | (1u << (SIGINT - 1)));
}

// The 12-byte record in and out field for field; errors of the body pass
// through, a faulting record changes nothing.
TEST_F(SigCompat, AltStackRecords) {
    const struct sigaltstack13 set = {0x30000, 3 * MINSIGSTKSZ, 0};
    struct sigaltstack13 old;
    memset(&old, 0xa5, sizeof old);
    ASSERT_EQ(stack53(&set, &old), 0);
    EXPECT_EQ(old.ss_sp, 0u);
    EXPECT_EQ(old.ss_size, 0u);
    EXPECT_EQ(old.ss_flags, SS_DISABLE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l_.l_sigstk.ss_sp), 0x30000u);
    EXPECT_EQ(l_.l_sigstk.ss_size, 3u * MINSIGSTKSZ);

    const struct sigaltstack13 small = {0x50000, MINSIGSTKSZ - 1, 0};
    const struct sigaltstack13 flags = {0x50000, MINSIGSTKSZ, 0x2};
    EXPECT_EQ(stack53(&small, nullptr), ENOMEM);
    EXPECT_EQ(stack53(&flags, nullptr), EINVAL);
    EXPECT_EQ(stack53(kBad, nullptr), EFAULT);
    ASSERT_EQ(stack53(nullptr, &old), 0);
    EXPECT_EQ(old.ss_sp, 0x30000u);
    EXPECT_EQ(old.ss_size, 3u * MINSIGSTKSZ);
    EXPECT_EQ(old.ss_flags, 0);

    // Disabled, and the old record that cannot be written is the error.
    const struct sigaltstack13 off = {0, 0, SS_DISABLE};
    EXPECT_EQ(stack53(&off, kBad), EFAULT);
    EXPECT_EQ(l_.l_sigstk.ss_flags, SS_DISABLE);
}

}  // namespace
