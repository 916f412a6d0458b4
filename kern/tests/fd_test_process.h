// Host tests' process with a descriptor table of its own: the calling
// thread becomes its LWP, and other threads may join it.
#pragma once

#include <machine/cpu.h>

#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"

namespace fd_test {

// Limits unbounded but for the descriptors, so that a table-full case
// needs no more than `nofile` opens.
struct test_process {
    struct plimit lim = {};
    struct proc tp = {};

    void start(pid_t_k pid, rlim_t nofile = 64) {
        if (file_cache == nullptr) fd_sys_init();
        for (struct rlimit& r : lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
        lim.pl_rlimit[RLIMIT_NOFILE].rlim_cur = nofile;
        tp.p_limit = &lim;
        tp.p_nlwps = 1;
        tp.p_pid = pid;
        tp.p_stat = SACTIVE;
        tp.p_fd = fd_init(nullptr);
        enter();
    }
    // Makes the calling thread an LWP of the test process.
    void enter() {
        curlwp->l_proc = &tp;
        curlwp->l_fd = tp.p_fd;
    }
    // Closes what a test left open; the thread is proc0's again.
    void finish() {
        if (curlwp->l_fd != nullptr) fd_free();
        curlwp->l_proc = &proc0;
    }
};

// A thread made an LWP of p: it holds p's table while it runs, so the
// table is not private to one LWP meanwhile.
struct as_lwp_of {
    explicit as_lwp_of(struct proc* p) {
        curlwp->l_proc = p;
        curlwp->l_fd = p->p_fd;
        fd_hold(curlwp);
    }
    ~as_lwp_of() { fd_free(); }
    as_lwp_of(const as_lwp_of&) = delete;
    as_lwp_of& operator=(const as_lwp_of&) = delete;
};

}  // namespace fd_test
