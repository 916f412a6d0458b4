// Host tests of the message-queue and semaphore modules: test processes
// with their own descriptor tables and credentials, between which the
// calling thread switches, and the modules loaded around each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sysctl.h"

namespace posix_ipc_test {

// A process the calling thread can act as: its table, its user.
struct test_proc {
    struct plimit lim = {};
    struct proc p = {};
    kauth_cred_t cred = nullptr;
    std::optional<proc_test::pid_slot> slot;

    test_proc(pid_t_k pid, uid_t uid) {
        for (struct rlimit& r : lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
        lim.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 512;
        p.p_limit = &lim;
        p.p_nlwps = 1;
        p.p_pid = pid;
        p.p_stat = SACTIVE;
        p.p_fd = fd_init(nullptr);
        cred = kauth_test::cred_of(uid);
        slot.emplace(&p);
    }
    ~test_proc() {
        enter();
        fd_free();
        curlwp->l_fd = nullptr;
        kauth_cred_free(cred);
    }
    void enter() {
        curlwp->l_proc = &p;
        curlwp->l_fd = p.p_fd;
        curlwp->l_cred = cred;
    }
};

// Two processes of different users; the thread starts as the first.
class ProcsTest : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<test_proc>> procs;
    struct proc* saved_proc = nullptr;
    struct filedesc* saved_fd = nullptr;
    kauth_cred_t saved_cred = nullptr;

    void SetUp() override {
        saved_proc = curlwp->l_proc;
        saved_fd = curlwp->l_fd;
        saved_cred = curlwp->l_cred;
        kauth_test::models_up();
        if (file_cache == nullptr) fd_sys_init();
        if (proc_lock == nullptr) pid_table_setup(nullptr);
        sysctl_basenode_init();
        procs.push_back(std::make_unique<test_proc>(4101, kauth_test::kUser));
        procs.push_back(std::make_unique<test_proc>(4102, kauth_test::kUser + 1));
        procs[0]->enter();
    }
    void TearDown() override {
        procs.clear();
        curlwp->l_proc = saved_proc;
        curlwp->l_fd = saved_fd;
        curlwp->l_cred = saved_cred;
    }
    test_proc& as(size_t i) {
        procs[i]->enter();
        return *procs[i];
    }
};

}  // namespace posix_ipc_test
