// The putter device over a fake back end, through the channel files a
// test process gets from opening it: indexes, binding, frames in both
// directions, poll, kqueue, close and the registration slots.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "fs/putter/tests/putter_test_env.h"
#include "host_threads.h"

namespace {

using putter_test::Channels;
using putter_test::fake_backend;
using putter_test::frame;

TEST_F(Channels, IndexesAreTheLowestFreeNumbers) {
    struct file* a = open_channel();
    struct file* b = open_channel();
    struct file* c = open_channel();
    EXPECT_EQ(index_of(a), 0);
    EXPECT_EQ(index_of(b), 1);
    EXPECT_EQ(index_of(c), 2);
    ASSERT_EQ(close_file(b), 0);  // never bound: its number is free at once
    struct file* d = open_channel();
    EXPECT_EQ(index_of(d), 1);
    struct file* e = open_channel();
    EXPECT_EQ(index_of(e), 3);
}

TEST_F(Channels, StatIsACharacterDeviceWithTheIndexAsMinor) {
    (void)open_channel();
    struct file* fp = open_channel();
    struct putter_stat_fields st;
    ASSERT_EQ(putter_stat_probe(fp, &st), 0);
    EXPECT_EQ(st.mode, 0x2000u);
    EXPECT_EQ(devsw_major(st.rdev), 178u);
    EXPECT_EQ(devsw_minor(st.rdev), 1u);
    EXPECT_EQ(st.uid, kauth_cred_geteuid(fp->f_cred));
    EXPECT_EQ(st.gid, kauth_cred_getegid(fp->f_cred));
    EXPECT_TRUE(st.times_from_channel);
}

TEST_F(Channels, AnUnboundChannelRefusesReadWriteAndPollsAnError) {
    (void)open_channel();
    struct file* fp = open_channel();
    host::console_take();
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rd(fp, 64, &got), ENOENT);
        EXPECT_EQ(wr(fp, frame(16)), ENOENT);
        EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLIN | POLLOUT), POLLERR);
    }
    // Noted once per kind, not once per call.
    EXPECT_EQ(host::console_take(),
              "putter_fop_read: private 1 not inited\n"
              "putter_fop_write: putter 1 not inited\n"
              "putter_fop_poll: private 1 not inited\n");
}

TEST_F(Channels, BindingTakesTheLowestUnboundChannelOfTheProcess) {
    struct file* a = open_channel();
    struct file* b = open_channel();
    fake_backend& be = backend();
    EXPECT_EQ(putter_attach(tp.p_pid + 1, 3, &be, &fake_backend::ops), nullptr);
    struct putter_channel* pi = putter_attach(tp.p_pid, 99, &be, &fake_backend::ops);
    ASSERT_NE(pi, nullptr);
    be.pi = pi;
    EXPECT_EQ(pi, chan(a));
    EXPECT_EQ(pi->pi_fd, 99);
    fake_backend& be2 = backend();
    be2.pi = putter_attach(tp.p_pid, 3, &be2, &fake_backend::ops);
    EXPECT_EQ(be2.pi, chan(b));
    EXPECT_EQ(putter_attach(tp.p_pid, 3, &be2, &fake_backend::ops), nullptr);
}

// One frame per write; a length the data does not back, or beyond the
// largest frame, is refused before the back end sees anything.
TEST_F(Channels, WrittenFramesAreCheckedAndDispatchedWhole) {
    struct row {
        uint64_t framelen;
        size_t supplied;
        int error;
        size_t dispatched;  // bytes the back end got
        size_t left;        // bytes of the write not taken
    };
    const row rows[] = {
        {4, 8, EINVAL, 0, 0},
        {100, 50, EINVAL, 0, 42},
        {7, 8, EINVAL, 0, 0},
        {8, 8, 0, 8, 0},
        {48, 48, 0, 48, 0},
        {30, 50, 0, 30, 20},
        {(1ull << 32) | 16, 16, 0, 16, 0},  // the high word is not the device's
        {131072, 131072, 0, 131072, 0},
        {131073, 131073, EINVAL, 0, 131065},
    };
    struct file* fp = open_channel();
    fake_backend& be = backend();
    bind(&be);
    for (const row& r : rows) {
        be.dispatched.clear();
        std::vector<uint8_t> f = frame(r.supplied);
        memcpy(f.data(), &r.framelen, sizeof r.framelen);
        size_t left = 0;
        EXPECT_EQ(wr(fp, f, &left), r.error) << r.framelen;
        EXPECT_EQ(left, r.left) << r.framelen;
        if (r.dispatched == 0) {
            EXPECT_TRUE(be.dispatched.empty()) << r.framelen;
            continue;
        }
        ASSERT_EQ(be.dispatched.size(), 1u) << r.framelen;
        const std::vector<uint8_t>& got = be.dispatched[0];
        ASSERT_EQ(got.size(), r.dispatched);
        uint64_t hdr;
        memcpy(&hdr, got.data(), sizeof hdr);
        EXPECT_EQ(hdr, r.dispatched);
        EXPECT_EQ(0, memcmp(got.data() + 8, f.data() + 8, r.dispatched - 8));
    }
}

TEST_F(Channels, AFrameIsReadAcrossCallsAndReleasedOnce) {
    struct file* fp = open_channel();
    fake_backend& be = backend();
    bind(&be);
    be.out.push_back(frame(300));
    std::vector<uint8_t> all;
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> got;
        ASSERT_EQ(rd(fp, 100, &got), 0);
        ASSERT_EQ(got.size(), 100u);
        all.insert(all.end(), got.begin(), got.end());
        EXPECT_EQ(be.released, i == 2 ? 1 : 0);
    }
    EXPECT_EQ(all, frame(300));
    EXPECT_EQ(be.getouts, 1);
    EXPECT_EQ(be.last_status, 0);
    // A big buffer takes one frame only, the next waits for the next read.
    be.out.push_back(frame(10));
    be.out.push_back(frame(20));
    std::vector<uint8_t> got;
    ASSERT_EQ(rd(fp, 1000, &got), 0);
    EXPECT_EQ(got.size(), 10u);
    ASSERT_EQ(rd(fp, 1000, &got), 0);
    EXPECT_EQ(got.size(), 20u);
}

TEST_F(Channels, NonBlockingReadAndTheIoctls) {
    struct file* fp = open_channel();
    fake_backend& be = backend();
    bind(&be);
    int on = 1;
    EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, FIONBIO, &on), 0);
    EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, FIONREAD, &on), EINVAL);
    fp->f_flag |= FNONBLOCK;
    std::vector<uint8_t> got;
    EXPECT_EQ(rd(fp, 100, &got), EWOULDBLOCK);
    EXPECT_EQ(be.last_nonblock, 1);
}

TEST_F(Channels, PollReportsEveryReadBitForAWaitingFrame) {
    struct file* fp = open_channel();
    fake_backend& be = backend();
    bind(&be);
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLOUT), POLLOUT);
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLIN), 0);
    be.out.push_back(frame(16));
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLIN), POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLIN | POLLWRNORM),
              POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND | POLLWRNORM);
}

TEST_F(Channels, TheReadFilterCountsWaitingFrames) {
    struct file* fp = open_channel();
    struct knote kn = {};
    kn.kn_kevent.filter = EVFILT_READ;
    ASSERT_EQ(fp->f_fileops->fo_kqfilter(fp, &kn), 0);
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);  // unbound
    fake_backend& be = backend();
    bind(&be);
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);
    be.out.push_back(frame(16));
    be.out.push_back(frame(16));
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 1);
    EXPECT_EQ(kn.kn_kevent.data, 2);
    // From a notification (the list's lock held) it is ready without
    // asking the back end.
    be.out.clear();
    {
        mutex_guard g(&pi_mtx);
        EXPECT_EQ(kn.kn_fop->f_event(&kn, NOTE_SUBMIT), 1);
    }
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);  // the scan's own look
    kn.kn_fop->f_detach(&kn);
    EXPECT_EQ(chan(fp)->pi_sel.sel_klist.slh_first, nullptr);
    struct knote wn = {};
    wn.kn_kevent.filter = EVFILT_WRITE;
    ASSERT_EQ(fp->f_fileops->fo_kqfilter(fp, &wn), 0);
    EXPECT_EQ(wn.kn_fop, &seltrue_filtops);
    struct knote other = {};
    other.kn_kevent.filter = EVFILT_VNODE;
    EXPECT_EQ(fp->f_fileops->fo_kqfilter(fp, &other), EINVAL);
}

TEST_F(Channels, CloseReleasesAHalfReadFrameAndRunsAgainOnRestart) {
    struct file* fp = open_channel();
    fake_backend& be = backend();
    bind(&be);
    be.out.push_back(frame(300));
    std::vector<uint8_t> got;
    ASSERT_EQ(rd(fp, 100, &got), 0);
    be.close_results = {PUTTER_CLOSE_RESTART, 0};
    ASSERT_EQ(close_file(fp), 0);
    EXPECT_EQ(be.released, 1);
    EXPECT_EQ(be.last_status, ENXIO);
    EXPECT_EQ(be.closes, 2);
    // Its index is free again.
    EXPECT_EQ(index_of(open_channel()), 0);
}

TEST_F(Channels, ABackEndThatLetsGoEarlyIsNotAskedAtClose) {
    struct file* fp = open_channel();
    fake_backend& be = backend();
    struct putter_channel* pi = bind(&be);
    putter_detach(pi);
    EXPECT_EQ(index_of(open_channel()), 0);  // the gone channel left the list
    std::vector<uint8_t> got;
    EXPECT_EQ(rd(fp, 10, &got), ENOENT);
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLIN), POLLERR);
    ASSERT_EQ(close_file(fp), 0);
    EXPECT_EQ(be.closes, 0);
}

int configured;
int configure_ok(int, int, int) {
    configured++;
    return 0;
}
int configure_fails(int, int, int) { return EPERM; }

// Registered minors open through their routine; an unknown minor, or a
// failing routine, undoes the open and frees the index.
TEST_F(Channels, RegisteredMinorsAndTheSixteenSlots) {
    static bool registered;
    if (!registered) {
        registered = true;
        ASSERT_EQ(putter_register(configure_ok, 5), 0);
        ASSERT_EQ(putter_register(configure_fails, 6), 0);
        for (int i = 2; i < PUTTER_CONFSIZE; i++) ASSERT_EQ(putter_register(configure_ok, 100 + i), 0);
        EXPECT_EQ(putter_register(configure_ok, 200), EBUSY);
    }
    configured = 0;
    EXPECT_EQ(puttercdopen(devsw_dev(178, 5), FREAD | FWRITE, 0, curlwp), E_MOVE_OPEN);
    EXPECT_EQ(configured, 1);
    EXPECT_EQ(puttercdopen(devsw_dev(178, 6), FREAD | FWRITE, 0, curlwp), EPERM);
    EXPECT_EQ(puttercdopen(devsw_dev(178, 7), FREAD | FWRITE, 0, curlwp), ENXIO);
    EXPECT_EQ(index_of(open_channel()), 1);  // 0 is the minor-5 channel
    EXPECT_EQ(puttercdopen(devsw_dev(178, 0x7ffff), FREAD | FWRITE, 0, curlwp), E_MOVE_OPEN);
    EXPECT_EQ(configured, 1);
}

// Two readers of one channel: the second waits for the first to finish
// its call instead of fetching a frame of its own beside it.
struct reader {
    Channels* t;
    struct file* fp;
    size_t n;
    int error = -1;
    std::vector<uint8_t> got;
};

void reader_run(void* arg) {
    auto* r = static_cast<reader*>(arg);
    fd_test::as_lwp_of lwp(&r->t->tp);
    r->error = Channels::rd(r->fp, r->n, &r->got);
}

TEST_F(Channels, ConcurrentReadersTakeTurns) {
    struct file* fp = open_channel();
    fake_backend& be = backend();
    bind(&be);
    be.block_getout = true;
    reader a{this, fp, 100, -1, {}};
    reader b{this, fp, 100, -1, {}};
    host::thread_start("reader-a", reader_run, &a, 50);
    host::thread_start("reader-b", reader_run, &b, 50);
    host::run_ready();
    EXPECT_EQ(be.getouts, 1);  // b waits for a's turn, not in getout
    be.out.push_back(frame(150));
    be.unblock();
    host::run_all();
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(b.error, 0);
    EXPECT_EQ(be.getouts, 1);
    std::vector<uint8_t> all = a.got;
    all.insert(all.end(), b.got.begin(), b.got.end());
    EXPECT_EQ(all, frame(150));
    EXPECT_EQ(be.released, 1);
}


// An unmount's detach while a reader is inside the back end returns only
// after the reader has handed its frame back: the back end may free itself
// the moment the detach returns.
struct detacher {
    fake_backend* be;
    bool done = false;
    int released_at_return = -1;
};

void detacher_run(void* arg) {
    auto* d = static_cast<detacher*>(arg);
    putter_detach(d->be->pi);
    d->released_at_return = d->be->released;
    d->done = true;
}

TEST_F(Channels, ADetachWaitsForTheCallsInProgress) {
    struct file* fp = open_channel();
    fake_backend& be = backend();
    bind(&be);
    be.block_getout = true;
    be.out.push_back(frame(150));
    reader a{this, fp, 150, -1, {}};
    host::thread_start("reader", reader_run, &a, 50);
    host::run_ready();
    detacher d{&be};
    host::thread_start("unmount", detacher_run, &d, 50);
    host::run_ready();
    EXPECT_FALSE(d.done);
    be.unblock();
    host::run_all();
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.got, frame(150));
    EXPECT_TRUE(d.done);
    EXPECT_EQ(d.released_at_return, 1);
    ASSERT_EQ(close_file(fp), 0);
    EXPECT_EQ(be.closes, 0);
}

// A frame left half read when the back end lets go goes back to it then:
// no one will ever read the rest.
TEST_F(Channels, ADetachHandsBackAHalfReadFrame) {
    struct file* fp = open_channel();
    fake_backend& be = backend();
    struct putter_channel* pi = bind(&be);
    be.out.push_back(frame(300));
    std::vector<uint8_t> got;
    ASSERT_EQ(rd(fp, 100, &got), 0);
    putter_detach(pi);
    EXPECT_EQ(be.released, 1);
    EXPECT_EQ(be.last_status, ENXIO);
    EXPECT_EQ(rd(fp, 100, &got), ENOENT);
    ASSERT_EQ(close_file(fp), 0);
    EXPECT_EQ(be.released, 1);
    EXPECT_EQ(be.closes, 0);
}

}  // namespace
