// Current threads for tests of kernel code that needs one (locks and the
// allocators built on them), host and in-kernel alike.
#pragma once

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/lwp.h"

// A fresh thread on a level-0 CPU holding no spin mutex, as a kernel
// thread taking its first lock would be; the previous thread and level
// come back afterwards.
class ktest_fresh_thread {
  public:
    ktest_fresh_thread() : saved_(curlwp), saved_cpl_(curcpu()->ci_cpl) {
        me_.l_inheritedprio = PRI_NONE;
        curcpu()->ci_curlwp = &me_;
        curcpu()->ci_cpl = SPL_NONE;
    }
    ~ktest_fresh_thread() {
        curcpu()->ci_curlwp = saved_;
        curcpu()->ci_cpl = saved_cpl_;
    }
    ktest_fresh_thread(const ktest_fresh_thread&) = delete;
    ktest_fresh_thread& operator=(const ktest_fresh_thread&) = delete;
    struct lwp* lwp() { return &me_; }

  private:
    struct lwp* saved_;
    int saved_cpl_;
    struct lwp me_{};
};

// The running thread when there is one, else a thread of the test's own.
class ktest_some_thread {
  public:
    ktest_some_thread() : saved_(curlwp) {
        if (saved_ == nullptr) curcpu()->ci_curlwp = &me_;
    }
    ~ktest_some_thread() { curcpu()->ci_curlwp = saved_; }
    ktest_some_thread(const ktest_some_thread&) = delete;
    ktest_some_thread& operator=(const ktest_some_thread&) = delete;

  private:
    struct lwp* saved_;
    struct lwp me_{};
};
