// The input event queue: read sizes in both record layouts, whole records
// only, the ring's wrap, a full queue, time stamps, versions, poll, the
// read filter, SIGIO and a sleeping reader.

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include <machine/cpu.h>

#include "dev/wscons/wseventvar.h"
#include "host_kernel.h"
#include "host_kthread.h"
#include "host_threads.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

// The fixture has the same name as the event record and hides it, which is why the record is
// written ::wsevent here. Its members are public because the reader thread calls read from outside
// the class.
class wsevent : public ::testing::Test {
public:
    void SetUp() override {
        host::reset_machine_state();
        host::softints_reset();
        // With soft interrupts off, a signal is posted during the inject itself, so most tests
        // need not run them. This is set before wsevent_init; the test that wants them delayed
        // sets the queue up again after enabling them.
        host::softints_enable(false);
        host::signals_posted.clear();
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);  // SIGIO is sent under it
        // wsevent_init leaves a queue that is already set up untouched, so the record must be
        // cleared first.
        ev = {};
        wsevent_init(&ev, &owner);
    }
    void TearDown() override {
        // A test may already have called this itself; a second call on an empty record does
        // nothing.
        wsevent_fini(&ev);
        host::softints_reset();
    }

    // Queues values v0, v0+1, ... one inject each.
    void queue(int n, int v0 = 0) {
        for (int i = 0; i < n; i++) {
            struct ::wsevent e = {WSCONS_EVENT_KEY_DOWN, v0 + i, {}};
            // A failed ASSERT leaves only this helper, and the calling test goes on.
            ASSERT_EQ(wsevent_inject(&ev, &e, 1), 0);
        }
    }

    // One read into a buffer of len bytes split over the given segment
    // sizes (default: one segment); a segment of size 0 stands for a
    // faulting address of 64 bytes.
    struct result {
        int error;
        size_t moved;
        std::vector<unsigned char> bytes;
    };
    // The good segments lie end to end in one buffer, so together they must not exceed len. The
    // returned bytes cover just those segments, filled with 0xee beforehand so that any byte the
    // read did not write can be recognised.
    result read(size_t len, int flags = IO_NDELAY, std::vector<size_t> segs = {}) {
        if (segs.empty()) segs.push_back(len);
        std::vector<unsigned char> buf(len + 1, 0xee);
        std::vector<struct iovec> iov;
        size_t off = 0, total = 0;
        for (size_t s : segs) {
            if (s == 0) {
                iov.push_back({reinterpret_cast<void*>(uintptr_t{16}), 64});
                total += 64;
            } else {
                iov.push_back({buf.data() + off, s});
                off += s;
                total += s;
            }
        }
        struct uio uio{};
        uio.uio_iov = iov.data();
        uio.uio_iovcnt = static_cast<int>(iov.size());
        uio.uio_resid = total;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        const int error = wsevent_read(&ev, &uio, flags);
        buf.resize(off);
        // The count comes from what is left in uio_resid, so it is right even when the transfer
        // failed halfway.
        return {error, total - uio.uio_resid, buf};
    }

    static int32_t word(const std::vector<unsigned char>& b, size_t at) {
        int32_t v;
        memcpy(&v, &b[at], 4);
        return v;
    }

    struct proc owner{};
    struct wseventvar ev;
};

TEST_F(wsevent, ReadsWholeRecordsOfTheQueuesVersion) {
    // A record takes 16 bytes in version 0 and 24 in version 1. A read of 36 bytes in version 1
    // has room for one whole record, so 24 bytes move and two events stay. Less room than one
    // record gives EMSGSIZE and consumes nothing.
    struct row {
        int version;
        int queued;
        size_t len;
        int error;
        size_t moved;
        int left;
    } rows[] = {
        {0, 3, 48, 0, 48, 0},
        {0, 3, 1000, 0, 48, 0},
        {0, 3, 20, 0, 16, 2},   // residual not a whole record: the rest stays queued
        {1, 3, 36, 0, 24, 2},   // 1.5 records: the first only, none cut
        {1, 3, 71, 0, 48, 1},
        {1, 3, 1000, 0, 72, 0},
        {0, 3, 15, EMSGSIZE, 0, 3},
        {1, 3, 23, EMSGSIZE, 0, 3},
        {1, 0, 24, EWOULDBLOCK, 0, 0},
        {0, 0, 1000, EWOULDBLOCK, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "version " << r.version << " len " << r.len);
        ASSERT_EQ(wsevent_setversion(&ev, r.version), 0);
        // Rows of the same version follow each other, and setting the same version keeps what is
        // queued, so the ring is emptied by hand.
        ev.get = ev.put = 0;
        queue(r.queued, 100);
        const result got = read(r.len);
        EXPECT_EQ(got.error, r.error);
        EXPECT_EQ(got.moved, r.moved);
        EXPECT_EQ(wsevent_count(&ev), r.left);
        // Nothing beyond the records moved is written.
        for (size_t i = got.moved; i < got.bytes.size(); i++) ASSERT_EQ(got.bytes[i], 0xee) << i;
        // What stays queued is what follows, in order.
        if (r.left > 0) { EXPECT_EQ(ev.q[ev.get].value, 100 + r.queued - r.left); }
    }
}

// Version 0 stores the seconds in 32 bits, so 0x123456789 is cut to 0x23456789 and the next record
// starts at byte 16. Version 1 has 64 bits: the low word at 8, the high word 1 at 12, then the
// nanoseconds at 16 and a zero word at 20.
TEST_F(wsevent, RecordLayouts) {
    struct ::wsevent e[2] = {{WSCONS_EVENT_MOUSE_DELTA_X, -5, {}}, {WSCONS_EVENT_SCREEN_SWITCH, 3, {}}};
    ASSERT_EQ(wsevent_inject(&ev, e, 2), 0);
    // Make the stamp's seconds wider than 32 bits to see the cut.
    ev.q[0].time = {0x123456789LL, 777, 0};
    ev.q[1].time = {0x123456789LL, 777, 0};
    result v0 = read(32);
    ASSERT_EQ(v0.error, 0);
    ASSERT_EQ(v0.moved, 32u);
    EXPECT_EQ(word(v0.bytes, 0), WSCONS_EVENT_MOUSE_DELTA_X);
    EXPECT_EQ(word(v0.bytes, 4), -5);
    EXPECT_EQ(word(v0.bytes, 8), 0x23456789);
    EXPECT_EQ(word(v0.bytes, 12), 777);
    EXPECT_EQ(word(v0.bytes, 16), WSCONS_EVENT_SCREEN_SWITCH);

    ASSERT_EQ(wsevent_setversion(&ev, WSEVENT_VERSION), 0);
    ASSERT_EQ(wsevent_inject(&ev, e, 1), 0);
    // The queue was used before, so the oldest event is found through get rather than in slot 0.
    ev.q[ev.get].time = {0x123456789LL, 777, 0};
    result v1 = read(24);
    ASSERT_EQ(v1.error, 0);
    ASSERT_EQ(v1.moved, 24u);
    EXPECT_EQ(word(v1.bytes, 8), 0x23456789);
    EXPECT_EQ(word(v1.bytes, 12), 0x1);
    EXPECT_EQ(word(v1.bytes, 16), 777);
    EXPECT_EQ(word(v1.bytes, 20), 0);
}

TEST_F(wsevent, ReadAcrossTheEndOfTheRingKeepsOrder) {
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(wsevent_setversion(&ev, version), 0);
        const size_t size = version ? 24 : 16;
        // Starting both indices at 200 makes 100 events run past the last of the 256 slots: 200 +
        // 100 - 256 = 44. The first read has to join two runs of slots, 56 and 4 records, without
        // a gap or a change of order.
        ev.get = ev.put = 200;
        queue(100, 1000);  // slots 200-255, then 0-43
        ASSERT_EQ(ev.put, 44);
        result a = read(60 * size);  // 56 from the first run, 4 from slot 0
        ASSERT_EQ(a.error, 0);
        ASSERT_EQ(a.moved, 60 * size);
        for (int i = 0; i < 60; i++) ASSERT_EQ(word(a.bytes, i * size + 4), 1000 + i) << i;
        EXPECT_EQ(ev.get, 4);
        result b = read(1000 * size);
        ASSERT_EQ(b.moved, 40 * size);
        EXPECT_EQ(word(b.bytes, 4), 1060);
        EXPECT_EQ(ev.get, ev.put);
    }
}

TEST_F(wsevent, FailedTransferConsumesOnlyWhatWasDelivered) {
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(wsevent_setversion(&ev, version), 0);
        const size_t size = version ? 24 : 16;
        queue(3, 10);
        // One good record's room, then a faulting segment.
        result r = read(size, IO_NDELAY, {size, 0});
        EXPECT_EQ(r.error, EFAULT);
        EXPECT_EQ(r.moved, size);
        EXPECT_EQ(word(r.bytes, 4), 10);
        EXPECT_EQ(wsevent_count(&ev), 2);
        EXPECT_EQ(ev.q[ev.get].value, 11);
    }
}

TEST_F(wsevent, FullQueueRefusesAWholeInject) {
    // Equal indices mean an empty queue, so of the 256 slots only 255 can be in use. With 254
    // queued, a batch of two is refused as a whole rather than split, and no old event is
    // overwritten to make room.
    queue(254);
    struct ::wsevent two[2] = {{WSCONS_EVENT_KEY_UP, 1, {}}, {WSCONS_EVENT_KEY_UP, 2, {}}};
    EXPECT_EQ(wsevent_inject(&ev, two, 2), ENOSPC);
    EXPECT_EQ(wsevent_count(&ev), 254);
    EXPECT_EQ(wsevent_inject(&ev, two, 1), 0);  // the 255th fits
    EXPECT_EQ(wsevent_count(&ev), 255);
    EXPECT_EQ(wsevent_inject(&ev, two, 1), ENOSPC);
    EXPECT_EQ(wsevent_count(&ev), 255);
    EXPECT_EQ(ev.q[ev.get].value, 0);
    result r = read(255 * 16);
    EXPECT_EQ(r.moved, 255u * 16);
    EXPECT_EQ(word(r.bytes, 254 * 16 + 4), 1);
}

TEST_F(wsevent, OneInjectOneTimeStamp) {
    // The caller's times differ from each other, yet both stored events must carry the same stamp,
    // set by the inject.
    struct ::wsevent e[2] = {{1, 1, {5, 5, 5}}, {2, 2, {6, 6, 6}}};
    ASSERT_EQ(wsevent_inject(&ev, e, 2), 0);
    EXPECT_EQ(ev.q[0].time.tv_sec, ev.q[1].time.tv_sec);
    EXPECT_EQ(ev.q[0].time.tv_nsec, ev.q[1].time.tv_nsec);
    // Only type and value come from the caller.
    EXPECT_NE(ev.q[0].time.tv_sec, 5);
    EXPECT_EQ(ev.q[0].time.tv_reserved, 0);
    EXPECT_EQ(ev.q[1].time.tv_reserved, 0);
}

TEST_F(wsevent, VersionChecksAndEmptying) {
    EXPECT_EQ(ev.version, WSEVENT_VERSION_0);
    queue(3);
    EXPECT_EQ(wsevent_setversion(&ev, 2), EINVAL);
    EXPECT_EQ(wsevent_setversion(&ev, -1), EINVAL);
    EXPECT_EQ(wsevent_setversion(nullptr, 1), EINVAL);
    EXPECT_EQ(wsevent_setversion(&ev, 0), 0);  // the same: kept
    EXPECT_EQ(wsevent_count(&ev), 3);
    EXPECT_EQ(wsevent_setversion(&ev, 1), 0);
    EXPECT_EQ(wsevent_count(&ev), 0);
    EXPECT_EQ(ev.version, 1);
}

TEST_F(wsevent, InitOnceFiniOnceAndNoQueueRefusesInput) {
    // The ring's address shows that the second init did not allocate again, which would have lost
    // the two queued events.
    struct ::wsevent* const ring = ev.q;
    queue(2);
    wsevent_init(&ev, &owner);  // already set up: untouched
    EXPECT_EQ(ev.q, ring);
    EXPECT_EQ(wsevent_count(&ev), 2);
    wsevent_fini(&ev);
    EXPECT_EQ(ev.q, nullptr);
    wsevent_fini(&ev);
    struct ::wsevent e = {1, 1, {}};
    EXPECT_EQ(wsevent_inject(&ev, &e, 1), ENXIO);
    wsevent_init(&ev, &owner);
    EXPECT_EQ(ev.version, 0);
    EXPECT_EQ(wsevent_count(&ev), 0);
}

TEST_F(wsevent, PollAnswersReadBitsOnly) {
    const int ask = POLLIN | POLLRDNORM | POLLOUT | POLLPRI;
    EXPECT_EQ(wsevent_poll(&ev, ask, curlwp), 0);
    queue(1);
    EXPECT_EQ(wsevent_poll(&ev, ask, curlwp), POLLIN | POLLRDNORM);
    // Only the bits that were asked for come back, and never the write or priority bits.
    EXPECT_EQ(wsevent_poll(&ev, POLLRDNORM, curlwp), POLLRDNORM);
    EXPECT_EQ(wsevent_poll(&ev, POLLOUT, curlwp), 0);
}

TEST_F(wsevent, ReadFilterCountsBytesOfTheVersion) {
    // A queue that takes the activation but is never scanned.
    struct kqueue kq{};
    mutex_init(&kq.kq_mutex, MUTEX_SPIN, SPL_SCHED);
    struct knote kn{};
    kn.kn_kq = &kq;
    kn.kn_status = KNS_DISABLED;
    kn.kn_kevent.filter = 1;  // the write filter
    EXPECT_EQ(wsevent_kqfilter(&ev, &kn), EINVAL);
    kn.kn_kevent.filter = EVFILT_READ;
    ASSERT_EQ(wsevent_kqfilter(&ev, &kn), 0);
    EXPECT_EQ(ev.sel.sel_klist.slh_first, &kn);
    EXPECT_EQ(kn.kn_fop, &wsevent_filtops);
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);
    queue(3);
    EXPECT_TRUE(kn.kn_status & KNS_ACTIVE);  // the inject told the note
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 1);
    // The filter reports bytes, not events: three records of 16. After the change of version the
    // ten events take 24 bytes each.
    EXPECT_EQ(kn.kn_kevent.data, 48);
    ASSERT_EQ(wsevent_setversion(&ev, 1), 0);
    // Ten events from slot 250 leave put at 4, below get, so the count has to allow for the wrap.
    ev.get = ev.put = 250;
    queue(10);  // across the end of the ring
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 1);
    EXPECT_EQ(kn.kn_kevent.data, 240);
    // Takes the note off the queue's list, which would otherwise still point at it after the test
    // returns.
    kn.kn_fop->f_detach(&kn);
    EXPECT_EQ(ev.sel.sel_klist.slh_first, nullptr);
}

TEST_F(wsevent, SigioFromTheSoftInterruptWhenAsked) {
    queue(1);
    EXPECT_TRUE(host::signals_posted.empty());
    ev.async = 1;
    queue(1);
    ASSERT_EQ(host::signals_posted.size(), 1u);
    // The extra parentheses are needed because the comma inside the braces would split the macro's
    // arguments.
    EXPECT_EQ(host::signals_posted[0], (host::posted_signal{&owner, SIGIO}));
}

TEST_F(wsevent, SigioWaitsForTheSoftInterrupt) {
    host::softints_enable(true);
    // The queue is set up again now that soft interrupts are enabled. The fini has to come first,
    // as init would ignore a queue that already exists.
    wsevent_fini(&ev);
    wsevent_init(&ev, &owner);
    ev.async = 1;
    queue(1);
    EXPECT_TRUE(host::signals_posted.empty());
    host::softints_run();
    EXPECT_EQ(host::signals_posted.size(), 1u);
}

// Random injects and reads of random sizes against a model queue: order,
// counts and the bytes of the buffer beyond what was moved.
TEST_F(wsevent, RandomTrafficAgreesWithAModel) {
    ASSERT_EQ(wsevent_setversion(&ev, WSEVENT_VERSION), 0);
    std::deque<int> model;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    int value = 0;
    for (int step = 0; step < 3000; step++) {
        // About half the steps inject up to 39 events, the rest read up to 7199 bytes, enough for
        // 299 records and so more than a full queue.
        if (next(2) == 0) {
            const size_t n = next(40);
            std::vector<struct ::wsevent> batch(n);
            for (auto& e : batch) e = {WSCONS_EVENT_KEY_DOWN, value++, {}};
            const int error = wsevent_inject(&ev, batch.data(), n);
            if (model.size() + n > 255) {
                ASSERT_EQ(error, ENOSPC);
                // A refused batch leaves no trace, so its numbers are taken back and used again
                // for the next one.
                value -= static_cast<int>(n);
            } else {
                ASSERT_EQ(error, 0);
                for (auto& e : batch) model.push_back(e.value);
            }
        } else {
            const size_t len = next(24 * 300);
            const result r = read(len);
            // The size is checked before the queue, so a short buffer gives EMSGSIZE even when
            // there is nothing to read.
            if (len < 24) {
                ASSERT_EQ(r.error, EMSGSIZE);
                continue;
            }
            if (model.empty()) {
                ASSERT_EQ(r.error, EWOULDBLOCK);
                continue;
            }
            ASSERT_EQ(r.error, 0);
            const size_t want = std::min(model.size(), len / 24);
            ASSERT_EQ(r.moved, want * 24) << "step " << step;
            for (size_t i = 0; i < want; i++) {
                ASSERT_EQ(word(r.bytes, i * 24 + 4), model.front()) << "step " << step;
                model.pop_front();
            }
            for (size_t i = r.moved; i < r.bytes.size(); i++) ASSERT_EQ(r.bytes[i], 0xee);
        }
        ASSERT_EQ(wsevent_count(&ev), static_cast<int>(model.size()));
    }
}

struct reader_state {
    wsevent* t;
    // A value no read returns, so the test can tell that the reader has not finished.
    int error = -99;
    size_t moved = 0;
};

TEST_F(wsevent, SleepingReaderWokenByInject) {
    reader_state st{this};
    host::thread_start(
        "reader",
        [](void* arg) {
            auto* s = static_cast<reader_state*>(arg);
            // Without IO_NDELAY an empty queue makes the reader sleep instead of returning
            // EWOULDBLOCK.
            auto r = s->t->read(64, 0);
            s->error = r.error;
            s->moved = r.moved;
        },
        &st, 50);
    host::run_ready();
    EXPECT_EQ(st.error, -99);
    EXPECT_EQ(ev.wanted, 1);
    // The first inject clears wanted and wakes the reader, but it does not run before run_all. By
    // then both events are queued, so its single read returns 2 * 16 = 32 bytes.
    queue(2);
    EXPECT_EQ(ev.wanted, 0);
    // The reader writes to st on this stack, so it has to finish before the test returns.
    host::run_all();
    EXPECT_EQ(st.error, 0);
    EXPECT_EQ(st.moved, 32u);
}

}  // namespace
