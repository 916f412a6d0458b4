// Raw I/O on the host's threads: how a request is cut into transfers,
// how many are in flight, and what a failed or short transfer leaves in
// the record.  The driver is a double whose "disk" thread completes the
// transfers it was given whenever the caller waits, in a chosen order.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <machine/cpu.h>
#include <machine/param.h>

#include "kern/kern_physio_internal.h"
#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/uio.h"
#include "sys/workqueue.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

constexpr size_t K = 1024;

struct call {
    int64_t blkno;
    size_t bcount;
    char* data;
    int flags;
    dev_t dev;
    size_t in_flight;  // given to the disk before this one and not yet completed
    struct buf* bp;
};

struct outcome {
    int error;
    size_t resid;
};

// The driver double.
struct disk {
    kmutex_t lock;
    kcondvar_t cv;
    std::vector<call> calls;
    std::vector<struct buf*> pending;
    size_t in_flight = 0;
    std::map<size_t, outcome> outcomes;  // by transfer number
    std::map<struct buf*, size_t> number;
    bool reverse = false;  // complete a batch last to first
    bool stop = false;
    struct lwp* thread = nullptr;
} d;

void strategy(struct buf* bp) {
    mutex_enter(&d.lock);
    d.number[bp] = d.calls.size();
    d.calls.push_back({bp->b_blkno, static_cast<size_t>(bp->b_bcount), static_cast<char*>(bp->b_data),
                       static_cast<int>(bp->b_flags), bp->b_dev, d.in_flight, bp});
    d.in_flight++;
    d.pending.push_back(bp);
    cv_signal(&d.cv);
    mutex_exit(&d.lock);
}

void disk_thread(void*) {
    mutex_enter(&d.lock);
    for (;;) {
        while (d.pending.empty() && !d.stop) cv_wait(&d.cv, &d.lock);
        if (d.stop) break;
        std::vector<struct buf*> batch;
        batch.swap(d.pending);
        if (d.reverse) std::reverse(batch.begin(), batch.end());
        for (struct buf* bp : batch) {
            auto it = d.outcomes.find(d.number[bp]);
            bp->b_error = it != d.outcomes.end() ? it->second.error : 0;
            bp->b_resid = it != d.outcomes.end() ? static_cast<long>(it->second.resid) : 0;
            d.in_flight--;
            mutex_exit(&d.lock);
            biodone(bp);
            mutex_enter(&d.lock);
        }
    }
    mutex_exit(&d.lock);
}

void small_phys(struct buf* bp) {
    if (bp->b_bcount > 4096) bp->b_bcount = 4096;
}

class Physio : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test has threads of its own: a fresh "physiod".
        physio_initialized = {ONCE_VIRGIN, 0};
        physio_workqueue = nullptr;
        mutex_init(&d.lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&d.cv, "disk");
        d.calls.clear();
        d.pending.clear();
        d.in_flight = 0;
        d.outcomes.clear();
        d.number.clear();
        d.reverse = false;
        d.stop = false;
        d.thread = host::thread_start("disk", disk_thread, nullptr, 100);
        mem = static_cast<char*>(host::page_alloc(kPages));
    }
    void TearDown() override {
        mutex_enter(&d.lock);
        d.stop = true;
        cv_signal(&d.cv);
        mutex_exit(&d.lock);
        host::run_ready();
        if (physio_workqueue != nullptr) workqueue_destroy(physio_workqueue);
        host::page_free(mem, kPages);
    }

    // One segment of len bytes at mem + skew, device offset off.
    void read(size_t skew, size_t len, off_t off, void (*min_phys)(struct buf*) = minphys,
              struct buf* obp = nullptr) {
        iov = {mem + skew, len};
        uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = len;
        uio.uio_rw = UIO_READ;
        error = physio(strategy, obp, 0x1234, B_READ | 0x4, min_phys, &uio);
    }

    static constexpr size_t kPages = 52;
    char* mem = nullptr;
    struct iovec iov = {};
    struct uio uio = {};
    int error = -1;
};

TEST_F(Physio, an_aligned_200k_read_is_four_transfers_in_flight_together) {
    read(0, 200 * K, 0);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(d.calls.size(), 4u);
    const size_t sizes[] = {64 * K, 64 * K, 64 * K, 8 * K};
    size_t at = 0;
    for (size_t i = 0; i < 4; i++) {
        const call& c = d.calls[i];
        EXPECT_EQ(c.bcount, sizes[i]) << i;
        EXPECT_EQ(c.blkno, static_cast<int64_t>(at / 512)) << i;
        EXPECT_EQ(c.data, mem + at) << i;
        EXPECT_EQ(c.flags, B_READ | B_PHYS | B_RAW) << i;  // only the read bit of the caller's flags
        EXPECT_EQ(c.dev, 0x1234u) << i;
        EXPECT_EQ(c.in_flight, i) << i;
        at += sizes[i];
    }
    EXPECT_EQ(uio.uio_resid, 0u);
    EXPECT_EQ(uio.uio_offset, static_cast<off_t>(200 * K));
    EXPECT_EQ(iov.iov_len, 0u);
    EXPECT_EQ(iov.iov_base, mem + 200 * K);
}

TEST_F(Physio, an_offset_off_the_block_size_is_refused) {
    read(0, 200 * K, 513);
    EXPECT_EQ(error, EINVAL);
    EXPECT_TRUE(d.calls.empty());
    EXPECT_EQ(uio.uio_resid, 200 * K);
    EXPECT_EQ(uio.uio_offset, 513);
}

// The residual counts from the end of the lowest failed or short transfer,
// whatever order the completions come in; the error is that transfer's.
TEST_F(Physio, a_failed_or_short_transfer_sets_the_error_and_residual) {
    const struct {
        const char* what;
        std::map<size_t, outcome> outcomes;
        int error;
        size_t resid;
    } cases[] = {
        {"second fails", {{1, {EIO, 64 * K}}}, EIO, 200 * K - 64 * K},
        {"second and fourth fail", {{1, {EIO, 64 * K}}, {3, {ENXIO, 8 * K}}}, EIO, 200 * K - 64 * K},
        {"third fails, then the second", {{2, {ENXIO, 64 * K}}, {1, {EIO, 60 * K}}}, EIO, 200 * K - 68 * K},
        // End of medium: short without an error.
        {"second short, third fails", {{1, {0, 1 * K}}, {2, {EIO, 64 * K}}}, 0, 200 * K - 127 * K},
        // An error with nothing left over still fails the call.
        {"second errs with no residual", {{1, {EIO, 0}}}, EIO, 200 * K - 128 * K},
    };
    for (const auto& c : cases) {
        for (bool reverse : {false, true}) {
            d.calls.clear();
            d.outcomes = c.outcomes;
            d.reverse = reverse;
            read(0, 200 * K, 0);
            EXPECT_EQ(error, c.error) << c.what << (reverse ? ", reversed" : "");
            EXPECT_EQ(uio.uio_resid, c.resid) << c.what << (reverse ? ", reversed" : "");
            EXPECT_EQ(d.calls.size(), 4u) << c.what;  // the later transfers still ran
        }
    }
}

// A transfer that ends inside a page shares it with the next one, which
// waits until it is done.
TEST_F(Physio, a_transfer_ending_inside_a_page_is_waited_for) {
    read(512, 200 * K, 0);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(d.calls.size(), 4u);
    for (const call& c : d.calls) EXPECT_EQ(c.in_flight, 0u);
    EXPECT_EQ(d.calls[0].data, mem + 512);
}

TEST_F(Physio, at_most_16_transfers_are_in_flight) {
    read(0, 200 * K, 0, small_phys);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(d.calls.size(), 50u);
    size_t most = 0;
    for (const call& c : d.calls) {
        EXPECT_EQ(c.bcount, 4096u);
        most = std::max(most, c.in_flight + 1);
    }
    EXPECT_EQ(most, 16u);
    EXPECT_EQ(uio.uio_resid, 0u);
}

// The driver's own buffer identifies its request: one transfer at a time,
// and the buffer handed back idle.
TEST_F(Physio, the_callers_buffer_carries_one_transfer_at_a_time) {
    struct buf* obp = getiobuf(nullptr, true);
    obp->b_flags = 0x1;
    read(0, 200 * K, 0, minphys, obp);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(d.calls.size(), 4u);
    for (const call& c : d.calls) {
        EXPECT_EQ(c.bp, obp);
        EXPECT_EQ(c.in_flight, 0u);
    }
    EXPECT_EQ(obp->b_cflags & (BC_BUSY | BC_WANTED), 0);
    EXPECT_EQ(obp->b_flags & (B_PHYS | B_RAW), 0);
    EXPECT_EQ(obp->b_iodone, nullptr);
    putiobuf(obp);
}

TEST_F(Physio, a_range_that_cannot_be_wired_fails_before_the_driver) {
    struct physio_pageops saved = physio_pageops;
    physio_pageops.po_wire = [](struct vmspace*, void*, size_t, vm_prot_t prot) {
        // Reading from the device stores into the user's pages.
        EXPECT_EQ(prot, VM_PROT_WRITE);
        return EFAULT;
    };
    read(0, 200 * K, 0);
    physio_pageops = saved;
    EXPECT_EQ(error, EFAULT);
    EXPECT_TRUE(d.calls.empty());
    EXPECT_EQ(uio.uio_resid, 200 * K);
}

}  // namespace
