// The signal calls' host tests: one process of one LWP and copy routines
// of the tests' own (kern/tests/sys_sig_host_test.cpp and
// kern/tests/sys_sig_pending_host_test.cpp).
#pragma once

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_sig.h"
#include "sys/ucontext.h"

namespace sys_sig_test {

inline sigset_t set_of(std::initializer_list<int> sigs) {
    sigset_t s;
    sigemptyset_k(&s);
    for (int sig : sigs) sigaddset_k(&s, sig);
    return s;
}

inline std::vector<int> members(const sigset_t& s) {
    std::vector<int> v;
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember_k(&s, sig)) v.push_back(sig);
    return v;
}

// Queues a pool copy of a record for sig on sp, as a poster does.
inline void pend(struct proc* p, struct sigpend* sp, int sig, int code = SI_USER, int sender = 4242) {
    ksiginfo_t ksi;
    memset(&ksi, 0, sizeof ksi);
    ksi.ksi_signo = sig;
    ksi.ksi_code = code;
    ksi.ksi_pid = sender;
    mutex_enter(p->p_lock);
    ksiginfo_t* copy = ksiginfo_alloc(p, &ksi, PR_NONBLOCK);
    ASSERT_NE(copy, nullptr);
    sigput(sp, p, copy);
    mutex_exit(p->p_lock);
}

// One process of one LWP, with the signal state of process 0 and the
// ordinary test user's credential.
class SigCalls : public ::testing::Test {
protected:
    void SetUp() override {
        static bool once = false;
        if (!once) signal_init();
        once = true;
        if (proc_lock == nullptr) pid_table_setup(nullptr);
        mutex_init(&plock_, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&llock_, MUTEX_SPIN, SPL_SCHED);
        p_.p_lock = &plock_;
        p_.p_pid = 500;
        p_.p_stat = SACTIVE;
        p_.p_lwps = &l_;
        l_.l_proc = &p_;
        l_.l_mutex = &llock_;
        l_.l_lid = 1;
        cred_ = kauth_test::cred_of(kauth_test::kUser);
        l_.l_cred = cred_;
        p_.p_cred = cred_;
        siginit(&p_);
    }
    void TearDown() override {
        // What a test left pending goes back to the pool.
        struct ksiginfoq kq;
        ksiginfo_queue_init(&kq);
        mutex_enter(p_.p_lock);
        sigclearall(&p_, nullptr, &kq);
        mutex_exit(p_.p_lock);
        ksiginfo_queue_drain(&kq);
        kauth_cred_free(cred_);
    }

    int install(int sig, uint32_t handler, int flags = 0, sigset_t mask = set_of({}), int vers = 2,
                const void* tramp = reinterpret_cast<const void*>(0x8000)) {
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sa.sa_mask = mask;
        sa.sa_flags = flags;
        return sigaction1(&l_, sig, &sa, nullptr, tramp, vers);
    }
    const struct sigaction& action(int sig) { return p_.p_sigacts->sa_sigdesc[sig].sd_sigact; }
    struct sigctx* ctx() { return p_sigctx_of(&p_); }

    kmutex_t plock_, llock_;
    struct proc p_ = {};
    struct lwp l_ = {};
    kauth_cred_t cred_ = nullptr;
};

inline constexpr uint32_t kHandler = 0x10000;

// Copy routines of the test's own: kernel memory, with a fault on a
// chosen address.
inline const void* fault_at;
inline int fetch(const void* uaddr, void* kaddr, size_t len) {
    if (uaddr == fault_at) return EFAULT;
    memcpy(kaddr, uaddr, len);
    return 0;
}
inline int store(const void* kaddr, void* uaddr, size_t len) {
    if (uaddr == fault_at) return EFAULT;
    memcpy(uaddr, kaddr, len);
    return 0;
}

class SigTimedWait : public SigCalls {
protected:
    int wait(const sigset_t* set, struct _ksiginfo* info, struct timespec* ts) {
        struct sys_____sigtimedwait50_args uap = {};
        SCARG(&uap, set) = set;
        SCARG(&uap, info) = info;
        SCARG(&uap, timeout) = ts;
        retval_[0] = -1;
        return sigtimedwait1(&l_, &uap, retval_, fetch, store, fetch, store);
    }
    void post_to(struct sigpend* sp, int sig, int code) { pend(&p_, sp, sig, code); }
    void TearDown() override {
        fault_at = nullptr;
        SigCalls::TearDown();
    }
    register_t retval_[2];
};

}  // namespace sys_sig_test
