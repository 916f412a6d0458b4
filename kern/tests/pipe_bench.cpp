// Instruction cost of 64 KiB through a pipe in 4 KiB steps, each a write
// and the read of it, through the descriptor calls' handlers with kernel
// buffers; beside it the same bytes copied in and out with kcopy and as
// many calls of a null handler.  tools/bench-kernel.sh profiles both.

#include "kern/tests/ktest_thread.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/pipe.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/syscallargs_descrip.h"
#include "sys/syscallargs_prot.h"
#include "sys/systm.h"

namespace {
constexpr size_t kTotal = 65536;
constexpr size_t kStep = 4096;
constexpr int kRounds = 20;
alignas(64) unsigned char src[kTotal];
alignas(64) unsigned char dst[kTotal];
alignas(64) unsigned char mid[kStep];
}  // namespace

extern "C" __attribute__((noinline)) int bench_pipe_64k(struct lwp* l, int rfd, int wfd) {
    register_t rv[2];
    int error = 0;
    for (size_t off = 0; off < kTotal && error == 0; off += kStep) {
        struct sys_write_args wa;
        SCARG(&wa, fd) = wfd;
        SCARG(&wa, buf) = src + off;
        SCARG(&wa, nbyte) = kStep;
        error = sys_write(l, &wa, rv);
        struct sys_read_args ra;
        SCARG(&ra, fd) = rfd;
        SCARG(&ra, buf) = dst + off;
        SCARG(&ra, nbyte) = kStep;
        if (error == 0) error = sys_read(l, &ra, rv);
    }
    return error;
}

// What the pipe cannot avoid: each byte copied in and out, and a call per
// write and per read.
extern "C" __attribute__((noinline)) int bench_kcopy_null_64k(struct lwp* l) {
    register_t rv[2];
    int error = 0;
    for (size_t off = 0; off < kTotal && error == 0; off += kStep) {
        error |= sys_getpid(l, nullptr, rv);
        error |= kcopy(src + off, mid, kStep);
        error |= sys_getpid(l, nullptr, rv);
        error |= kcopy(mid, dst + off, kStep);
    }
    return error;
}

KTEST(bench, pipe_64k) {
    static bool caches;
    if (!caches) {
        caches = true;
        pipe_init();
    }
    ktest_fresh_thread t;
    struct plimit lim = {};
    for (struct rlimit& r : lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    struct proc p = {};
    p.p_limit = &lim;
    p.p_nlwps = 1;
    p.p_pid = 77;
    p.p_fd = fd_init(nullptr);
    p.p_vmspace = proc0.p_vmspace;  // the buffers are kernel addresses
    t.lwp()->l_proc = &p;
    t.lwp()->l_fd = p.p_fd;
    int fds[2];
    KT_ASSERT_EQ(pipe1(t.lwp(), fds, 0), 0);
    for (size_t i = 0; i < kTotal; i++) src[i] = static_cast<unsigned char>(i * 29 + 3);
    int errors = 0;
    for (int i = 0; i < kRounds; i++) {
        errors |= bench_pipe_64k(t.lwp(), fds[0], fds[1]);
        errors |= bench_kcopy_null_64k(t.lwp());
    }
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_MEMEQ(dst, src, kTotal);
    fd_free();
}
