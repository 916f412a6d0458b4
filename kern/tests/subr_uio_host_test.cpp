// Scatter/gather moves and the copies by address space, on the host
// (where user addresses below 4096 fault).
#include <gtest/gtest.h>

#include <string.h>

#include <machine/cpu.h>

#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "tests/host/host_kernel.h"
#include "uvm/uvm_map.h"

namespace {

// A user process for the test's lifetime: its own address space, which
// is then the current one.
class UserSpace {
public:
    UserSpace() : saved_(curlwp->l_proc) {
        proc_.p_vmspace = reinterpret_cast<struct vmspace*>(&space_);
        curlwp->l_proc = &proc_;
    }
    ~UserSpace() { curlwp->l_proc = saved_; }
    struct vmspace* vm() { return proc_.p_vmspace; }

private:
    struct proc* saved_;
    struct proc proc_ = {};
    long space_ = 0;
};

struct record {
    char seg[3][100];
    struct iovec iov[3];
    struct uio uio;
    explicit record(struct vmspace* vm, enum uio_rw rw, size_t l0, size_t l1, size_t l2) {
        memset(seg, '.', sizeof seg);
        const size_t lens[3] = {l0, l1, l2};
        for (int i = 0; i < 3; i++) iov[i] = {seg[i], lens[i]};
        uio = {};
        uio.uio_iov = iov;
        uio.uio_iovcnt = 3;
        uio.uio_offset = 1000;
        uio.uio_resid = l0 + l1 + l2;
        uio.uio_rw = rw;
        uio.uio_vmspace = vm;
    }
};

TEST(uiomove, ten_bytes_over_segments_of_0_4_and_100) {
    UserSpace user;
    struct vmspace* kernel = nullptr;
    {
        struct uio u = {};
        uio_setup_sysspace(&u);
        kernel = u.uio_vmspace;
    }
    for (struct vmspace* vm : {kernel, user.vm()}) {
        // Into the segments.
        record r(vm, UIO_READ, 0, 4, 100);
        char buf[] = "0123456789";
        ASSERT_EQ(uiomove(buf, 10, &r.uio), 0);
        EXPECT_EQ(memcmp(r.seg[1], "0123", 4), 0);
        EXPECT_EQ(memcmp(r.seg[2], "456789.", 7), 0);
        EXPECT_EQ(r.uio.uio_resid, 94u);
        EXPECT_EQ(r.uio.uio_offset, 1010);
        EXPECT_EQ(r.uio.uio_iov, &r.iov[2]);
        EXPECT_EQ(r.uio.uio_iovcnt, 1);
        EXPECT_EQ(r.iov[2].iov_len, 94u);
        EXPECT_EQ(r.iov[2].iov_base, &r.seg[2][6]);

        // Out of them.
        record w(vm, UIO_WRITE, 0, 4, 100);
        memcpy(w.seg[1], "abcd", 4);
        memcpy(w.seg[2], "efghij", 6);
        char got[11] = {};
        ASSERT_EQ(uiomove(got, 10, &w.uio), 0);
        EXPECT_STREQ(got, "abcdefghij");
        EXPECT_EQ(w.uio.uio_resid, 94u);
    }
}

// The record stops where the copy failed: the bytes before it counted,
// the failing segment untouched.
TEST(uiomove, a_fault_keeps_the_record_at_the_failing_segment) {
    UserSpace user;
    record r(user.vm(), UIO_READ, 4, 8, 0);
    r.iov[1].iov_base = reinterpret_cast<void*>(16);  // faults
    char buf[12] = "0123456789a";
    EXPECT_EQ(uiomove(buf, 12, &r.uio), EFAULT);
    EXPECT_EQ(memcmp(r.seg[0], "0123", 4), 0);
    EXPECT_EQ(r.uio.uio_iov, &r.iov[1]);
    EXPECT_EQ(r.iov[1].iov_len, 8u);
    EXPECT_EQ(r.iov[1].iov_base, reinterpret_cast<void*>(16));
    EXPECT_EQ(r.uio.uio_resid, 8u);
    EXPECT_EQ(r.uio.uio_offset, 1004);
}

// A request within the current segment, or exactly filling it, is one
// copy; the record moves by the request and a fault leaves it as it was.
TEST(uiomove, a_request_within_the_current_segment) {
    UserSpace user;
    struct vmspace* kernel = nullptr;
    {
        struct uio u = {};
        uio_setup_sysspace(&u);
        kernel = u.uio_vmspace;
    }
    const struct {
        bool user;
        enum uio_rw rw;
        size_t first;  // the first segment's length
        size_t n;
        bool fault;
    } cases[] = {
        {false, UIO_READ, 100, 10, false}, {false, UIO_WRITE, 100, 10, false}, {true, UIO_READ, 10, 10, false},
        {true, UIO_WRITE, 10, 10, false},  {true, UIO_READ, 100, 7, true},     {true, UIO_WRITE, 7, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "user " << c.user << " rw " << c.rw << " first " << c.first << " n " << c.n
                                        << " fault " << c.fault);
        record r(c.user ? user.vm() : kernel, c.rw, c.first, 4, 0);
        if (c.fault) r.iov[0].iov_base = reinterpret_cast<void*>(16);
        char buf[16] = "0123456789abcde";
        if (c.rw == UIO_WRITE && !c.fault) memcpy(r.seg[0], "ABCDEFGHIJ", 10);
        const int error = uiomove(buf, c.n, &r.uio);
        EXPECT_EQ(error, c.fault ? EFAULT : 0);
        const size_t moved = c.fault ? 0 : c.n;
        EXPECT_EQ(r.uio.uio_iov, &r.iov[0]);
        EXPECT_EQ(r.uio.uio_iovcnt, 3);
        EXPECT_EQ(r.iov[0].iov_len, c.first - moved);
        EXPECT_EQ(r.uio.uio_resid, c.first + 4 - moved);
        EXPECT_EQ(r.uio.uio_offset, static_cast<off_t>(1000 + moved));
        EXPECT_EQ(r.seg[1][0], '.');  // the next segment untouched
        if (c.fault) {
            EXPECT_EQ(r.iov[0].iov_base, reinterpret_cast<void*>(16));
            continue;
        }
        EXPECT_EQ(r.iov[0].iov_base, &r.seg[0][c.n]);
        if (c.rw == UIO_READ) {
            EXPECT_EQ(memcmp(r.seg[0], buf, c.n), 0);
            if (c.n < c.first) { EXPECT_EQ(r.seg[0][c.n], '.'); }
        } else {
            EXPECT_EQ(memcmp(buf, "ABCDEFGHIJ", c.n), 0);
            EXPECT_EQ(buf[c.n], c.n < 15 ? "0123456789abcde"[c.n] : '\0');
        }
    }
}

TEST(uiomove, frombuf_by_offset) {
    char obj[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const struct {
        off_t offset;
        int error;
        size_t moved;
    } cases[] = {
        {3, 0, 5}, {0, 0, 8}, {8, 0, 0}, {9, 0, 0}, {-1, EINVAL, 0},
    };
    for (const auto& c : cases) {
        record r(nullptr, UIO_READ, 20, 0, 0);
        uio_setup_sysspace(&r.uio);
        r.uio.uio_offset = c.offset;
        EXPECT_EQ(uiomove_frombuf(obj, sizeof obj, &r.uio), c.error) << c.offset;
        EXPECT_EQ(r.uio.uio_resid, 20 - c.moved) << c.offset;
        if (c.moved > 0) { EXPECT_EQ(memcmp(r.seg[0], obj + c.offset, c.moved), 0) << c.offset; }
        EXPECT_EQ(r.seg[0][c.moved], '.') << c.offset;
    }
}

TEST(uiomove, zero_length_copies_touch_nothing) {
    UserSpace user;
    void* bad = reinterpret_cast<void*>(16);
    EXPECT_EQ(copyin_vmspace(user.vm(), bad, bad, 0), 0);
    EXPECT_EQ(copyout_vmspace(user.vm(), bad, bad, 0), 0);
    EXPECT_EQ(copyin_vmspace(user.vm(), bad, bad, 1), EFAULT);
}

TEST(ureadc, skips_empty_segments_and_panics_when_exhausted) {
    UserSpace user;
    record r(user.vm(), UIO_READ, 0, 0, 2);
    EXPECT_EQ(ureadc('x', &r.uio), 0);
    EXPECT_EQ(ureadc('y', &r.uio), 0);
    EXPECT_EQ(memcmp(r.seg[2], "xy", 2), 0);
    EXPECT_EQ(r.uio.uio_resid, 0u);
    EXPECT_EQ(r.uio.uio_offset, 1002);
    EXPECT_THROW((void)ureadc('z', &r.uio), host::kernel_panic);

    // Segments exhausted while the count says there is room.
    record e(user.vm(), UIO_READ, 0, 0, 0);
    e.uio.uio_resid = 1;
    EXPECT_THROW((void)ureadc('z', &e.uio), host::kernel_panic);

    record f(user.vm(), UIO_READ, 1, 0, 0);
    f.iov[0].iov_base = reinterpret_cast<void*>(16);
    EXPECT_EQ(ureadc('z', &f.uio), EFAULT);
    EXPECT_EQ(f.uio.uio_resid, 1u);
}

}  // namespace

// A copy through a process's address space holds a reference only for the
// copy: the space's count is back where it was, whatever the copy's result.
TEST(copy_proc, holds_the_address_space_only_for_the_copy) {
    struct vmspace vs;
    memset(&vs, 0, sizeof vs);
    mutex_init(&vs.vm_map.misc_lock, MUTEX_DEFAULT, SPL_NONE);
    vs.vm_refcnt = 1;
    struct proc p = {};
    p.p_vmspace = &vs;
    char buf[4] = {};
    // Another process's space is reached through uvm_io, which the host
    // cannot: EFAULT, after the reference was taken and dropped.
    EXPECT_EQ(copyin_proc(&p, reinterpret_cast<void*>(0x1000), buf, sizeof buf), EFAULT);
    EXPECT_EQ(copyout_proc(&p, buf, reinterpret_cast<void*>(0x1000), sizeof buf), EFAULT);
    EXPECT_EQ(vs.vm_refcnt, 1);
    mutex_destroy(&vs.vm_map.misc_lock);
}
