// The pieces of process tracing that need no running process: the
// register transfers' offsets, sizes and stop rule, the floating-point
// record's zeros, the memory transfer's refusals, and the ptrace listener's
// decisions.

#include <gtest/gtest.h>

#include <machine/reg.h>

#include <cstring>

#include "host_kernel.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/uio.h"
#include "uvm/uvm_map.h"

namespace {

struct transfer {
    unsigned char buf[300];
    struct iovec iov;
    struct uio uio;

    transfer(off_t off, size_t len, enum uio_rw rw, int fill) {
        std::memset(buf, fill, sizeof buf);
        iov = {buf, len};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = len;
        uio.uio_rw = rw;
        uio_setup_sysspace(&uio);
    }
};

TEST(ptrace_regs, offsets_sizes_and_the_stop_rule) {
    struct lwp* const l = curlwp;
    const char saved = l->l_stat;
    const struct {
        off_t off;
        size_t len;
        enum uio_rw rw;
        int stat;
        int error;
        size_t moved;
    } cases[] = {
        {0, 68, UIO_READ, LSONPROC, 0, 68},
        {0, 200, UIO_READ, LSONPROC, 0, 68},   // never past the record
        {60, 16, UIO_READ, LSONPROC, 0, 8},    // pc and cpsr only
        {68, 4, UIO_READ, LSONPROC, 0, 0},     // at the end: nothing
        {69, 4, UIO_READ, LSONPROC, EINVAL, 0},
        {-1, 4, UIO_READ, LSONPROC, EINVAL, 0},
        {int64_t{1} << 33, 4, UIO_READ, LSONPROC, EINVAL, 0},
        {0, 68, UIO_WRITE, LSONPROC, EBUSY, 68},  // a running LWP's registers stay
        {0, 68, UIO_WRITE, LSSTOP, 0, 68},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.off << " length " << c.len << " rw " << c.rw);
        l->l_stat = static_cast<char>(c.stat);
        transfer t(c.off, c.len, c.rw, 0x5a);
        EXPECT_EQ(process_doregs(l, l, &t.uio), c.error);
        if (c.error != EINVAL) {
            EXPECT_EQ(c.len - t.uio.uio_resid, c.moved);
            EXPECT_EQ(t.uio.uio_offset, 0);  // ready for the next request
        }
    }
    l->l_stat = saved;
}

// The machine keeps no floating-point registers: whatever the caller's
// buffer held, a read gives zeros, over the whole 280 bytes.
TEST(ptrace_regs, floating_point_reads_are_zeros) {
    transfer t(0, PTRACE_FPREGS_SIZE, UIO_READ, 0xff);
    ASSERT_EQ(process_dofpregs(curlwp, curlwp, &t.uio), 0);
    EXPECT_EQ(t.uio.uio_resid, 0u);
    for (size_t i = 0; i < PTRACE_FPREGS_SIZE; i++) ASSERT_EQ(t.buf[i], 0) << i;
    EXPECT_EQ(t.buf[PTRACE_FPREGS_SIZE], 0xff);
    transfer past(281, 4, UIO_READ, 0);
    EXPECT_EQ(process_dofpregs(curlwp, curlwp, &past.uio), EINVAL);
}

TEST(ptrace_regs, system_lwps_have_none) {
    struct lwp l{};
    EXPECT_EQ(process_validregs(&l), 1);
    EXPECT_EQ(process_validfpregs(&l), 1);
    l.l_flag = LW_SYSTEM;
    EXPECT_EQ(process_validregs(&l), 0);
    EXPECT_EQ(process_validfpregs(&l), 0);
}

// Memory of a target whose space is going: refused before any transfer,
// and no reference is left behind.
TEST(ptrace_mem, an_exiting_target_or_a_dead_space_is_efault) {
    struct vmspace vm{};
    mutex_init(&vm.vm_map.misc_lock, MUTEX_DEFAULT, SPL_NONE);
    struct proc p{};
    p.p_vmspace = &vm;
    struct lwp lt{};
    lt.l_proc = &p;
    const struct {
        int flag;
        int refcnt;
    } cases[] = {{LW_WEXIT, 1}, {0, 0}};
    for (const auto& c : cases) {
        lt.l_flag = c.flag;
        vm.vm_refcnt = c.refcnt;
        transfer t(0x8000, 4, UIO_READ, 0);
        EXPECT_EQ(process_domem(curlwp, &lt, &t.uio), EFAULT);
        EXPECT_EQ(vm.vm_refcnt, c.refcnt);
        EXPECT_EQ(t.uio.uio_resid, 4u);
    }
    // Nothing to move: no look at the target at all.
    lt.l_flag = LW_WEXIT;
    transfer none(0x8000, 0, UIO_READ, 0);
    EXPECT_EQ(process_domem(curlwp, &lt, &none.uio), 0);
    mutex_destroy(&vm.vm_map.misc_lock);
}

// The listener: the same real user and no change of ids for the requests
// that reach into the target; the tracer's own requests always; the rest,
// and other actions, left to the security models.
TEST(ptrace_listener, decisions_by_request_user_and_set_id) {
    kauth_cred_t me = kauth_test::cred_of(1000);
    kauth_cred_t other = kauth_test::cred_of(1001);
    struct proc target{};
    target.p_cred = me;
    auto decide = [&](kauth_cred_t cred, int req, bool sugid) {
        target.p_flag = sugid ? PK_SUGID : 0;
        return ptrace_listener_cb(cred, KAUTH_PROCESS_PTRACE, nullptr, &target,
                                  reinterpret_cast<void*>(static_cast<intptr_t>(req)), nullptr, nullptr);
    };
    const int reaching[] = {0, 1, 2, 4, 5, 9, 11, 16, 17, 18, 33, 34, 37, 38};
    for (int req : reaching) {
        SCOPED_TRACE(req);
        EXPECT_EQ(decide(me, req, false), KAUTH_RESULT_ALLOW);
        EXPECT_EQ(decide(me, req, true), KAUTH_RESULT_DEFER);
        EXPECT_EQ(decide(other, req, false), KAUTH_RESULT_DEFER);
    }
    const int tracers_own[] = {7, 8, 10, 12, 13, 14, 15};
    for (int req : tracers_own) {
        SCOPED_TRACE(req);
        EXPECT_EQ(decide(other, req, true), KAUTH_RESULT_ALLOW);
    }
    const int others[] = {3, 6, 19, 32, 35, 36, 39};
    for (int req : others) {
        SCOPED_TRACE(req);
        EXPECT_EQ(decide(me, req, false), KAUTH_RESULT_DEFER);
    }
    EXPECT_EQ(ptrace_listener_cb(me, KAUTH_PROCESS_SIGNAL, nullptr, &target, nullptr, nullptr, nullptr),
              KAUTH_RESULT_DEFER);
    kauth_cred_free(me);
    kauth_cred_free(other);
}

}  // namespace
