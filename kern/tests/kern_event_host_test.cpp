// Event queues over a test process's table: registration and its errors,
// level, clear and one-shot reporting on a fake readable object, markers
// of nested scanners, queue close, the filter registry, timers on the
// virtual clock, the queue descriptor's own operations and the copy
// callbacks of kevent1.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_threads.h"
#include "kern/tests/fd_test_process.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/select.h"
#include "sys/syscallargs_select.h"
#include "sys/syscallargs_descrip.h"
#include "sys/time.h"

extern "C" {
extern struct kfilter sys_kfilters[];
extern volatile uint32_t kq_ncallouts;
}

namespace {

// A readable object: `ready` bytes wait; its event routine counts calls.
struct fake_obj {
    struct klist kl{};
    int ready = 0;
    int events = 0;
};

void fake_detach(struct knote* kn) {
    auto* o = static_cast<fake_obj*>(static_cast<struct file*>(kn->kn_obj)->f_object);
    for (struct knote** at = &o->kl.slh_first; *at != nullptr; at = &(*at)->kn_selnext)
        if (*at == kn) {
            *at = kn->kn_selnext;
            break;
        }
}
int fake_event(struct knote* kn, long) {
    auto* o = static_cast<fake_obj*>(static_cast<struct file*>(kn->kn_obj)->f_object);
    o->events++;
    kn->kn_kevent.data = o->ready;
    return o->ready > 0;
}
const struct filterops fake_filtops = {1, nullptr, fake_detach, fake_event};

// Read filters only: anything else is refused, as objects do.
int fake_kqfilter(struct file* fp, struct knote* kn) {
    if (kn->kn_kevent.filter != EVFILT_READ) return EINVAL;
    auto* o = static_cast<fake_obj*>(fp->f_object);
    kn->kn_fop = &fake_filtops;
    kn->kn_selnext = o->kl.slh_first;
    o->kl.slh_first = kn;
    return 0;
}
int fake_close(struct file*) { return 0; }

const struct fileops fake_ops = {
    fbadop_read, fbadop_write, fbadop_ioctl, fnullop_fcntl, fnullop_poll, fbadop_stat,
    fake_close,  fake_kqfilter, fnullop_restart, nullptr,
};

struct kevent ev(uint32_t ident, uint32_t filter, uint32_t flags, uint32_t fflags = 0, int64_t data = 0,
                 uint32_t udata = 0) {
    struct kevent k{};
    k.ident = ident;
    k.filter = filter;
    k.flags = flags;
    k.fflags = fflags;
    k.data = data;
    k.udata = udata;
    return k;
}

class KqueueTest : public ::testing::Test, protected fd_test::test_process {
protected:
    register_t rv[2] = {};
    std::vector<fake_obj*> objs;

    void SetUp() override {
        static bool once;
        if (!once) {
            kqueue_init();
            once = true;
        }
        selsysinit(curcpu());  // pollers of a queue are recorded in the CPU's cluster
        start(4545);
    }
    void TearDown() override {
        finish();
        for (fake_obj* o : objs) delete o;
    }
    int kq() {
        EXPECT_EQ(kqueue1(curlwp, 0, rv), 0);
        return static_cast<int>(rv[0]);
    }
    int object(int ready = 0) {
        auto* o = new fake_obj;
        o->ready = ready;
        objs.push_back(o);
        struct file* fp = nullptr;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_fileops = &fake_ops;
        fp->f_filetype = FTYPE_PIPE;
        fp->f_openflags = FREAD;
        fp->f_object = o;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    fake_obj* obj_of(int fd) { return static_cast<fake_obj*>(file_at(fd)->f_object); }
    struct file* file_at(int fd) { return tp.p_fd->fd_slots->sa_slot[fd]->fdf_file; }
    struct kqueue* queue_of(int fd) { return static_cast<struct kqueue*>(file_at(fd)->f_object); }
    uint32_t users(int fd) { return tp.p_fd->fd_slots->sa_slot[fd]->fdf_users & FDF_USERS_MASK; }
    void close(int fd) {
        ASSERT_NE(fd_getfile(static_cast<unsigned>(fd)), nullptr);
        (void)fd_close(static_cast<unsigned>(fd));
    }
    // kevent with a zero timeout: never sleeps.
    int kevent(int q, std::vector<struct kevent> changes, std::vector<struct kevent>* out, size_t nevents) {
        static const struct timespec zero = {0, 0};
        out->assign(nevents, {});
        rv[0] = -1;
        return kevent1(rv, q, changes.data(), changes.size(), out->data(), nevents, &zero, &kevent_native_ops);
    }
    int change(int q, struct kevent k) {
        std::vector<struct kevent> out;
        return kevent(q, {k}, &out, 0);
    }
    // The events one scan reports (up to 16).
    std::vector<struct kevent> scan(int q) {
        std::vector<struct kevent> out;
        EXPECT_EQ(kevent(q, {}, &out, 16), 0);
        out.resize(static_cast<size_t>(rv[0]));
        return out;
    }
    // What poll with no wait says of fd.
    int poll_events(int fd, short events) {
        struct pollfd p = {fd, events, 0};
        struct sys_poll_args a{};
        SCARG(&a, fds) = &p;
        SCARG(&a, nfds) = 1;
        SCARG(&a, timeout) = 0;
        EXPECT_EQ(sys_poll(curlwp, &a, rv), 0);
        return p.revents;
    }
    size_t knotes_on(int fd) {
        size_t n = 0;
        for (struct knote* kn = tp.p_fd->fd_slots->sa_slot[fd]->fdf_knotes.slh_first; kn; kn = kn->kn_link) n++;
        return n;
    }
    std::vector<struct kqueue*> hashed() {
        std::vector<struct kqueue*> v;
        if (tp.p_fd->fd_khash == nullptr) return v;
        for (uint32_t b = 0; b <= tp.p_fd->fd_khashmask; b++)
            for (struct knote* kn = tp.p_fd->fd_khash[b].slh_first; kn; kn = kn->kn_link) v.push_back(kn->kn_kq);
        return v;
    }
};

// A second add of the same (ident, filter) changes the first knote; the
// same pair on another queue is a knote of its own.
TEST_F(KqueueTest, ReAddModifiesAndTwoQueuesMakeTwoKnotes) {
    const int q1 = kq(), q2 = kq(), fd = object(3);
    ASSERT_EQ(change(q1, ev(fd, EVFILT_READ, KEV_ADD, 0, 0, 11)), 0);
    ASSERT_EQ(change(q1, ev(fd, EVFILT_READ, KEV_ADD, 0x5, 0, 22)), 0);
    EXPECT_EQ(knotes_on(fd), 1u);
    EXPECT_EQ(tp.p_fd->fd_slots->sa_slot[fd]->fdf_knotes.slh_first->kn_sfflags, 0x5u);
    ASSERT_EQ(change(q2, ev(fd, EVFILT_READ, KEV_ADD, 0, 0, 33)), 0);
    EXPECT_EQ(knotes_on(fd), 2u);

    const auto a = scan(q1), b = scan(q2);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].udata, 22u);
    EXPECT_EQ(a[0].data, 3);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].udata, 33u);
}

TEST_F(KqueueTest, RegistrationErrors) {
    const int q = kq(), fd = object(1);
    struct Case {
        const char* what;
        struct kevent k;
        int want;
    } cases[] = {
        {"delete of a knote that does not exist", ev(fd, EVFILT_READ, KEV_DELETE), ENOENT},
        {"enable without a knote", ev(fd, EVFILT_READ, KEV_ENABLE), ENOENT},
        {"the unsupported asynchronous-I/O filter", ev(fd, EVFILT_AIO, KEV_ADD), EINVAL},
        {"no such filter", ev(fd, 4000, KEV_ADD), EINVAL},
        {"descriptor not open", ev(40, EVFILT_READ, KEV_ADD), EBADF},
        {"object refuses the filter", ev(fd, EVFILT_WRITE, KEV_ADD), EINVAL},
        {"timer period 0", ev(1, EVFILT_TIMER, KEV_ADD, 0, 0), EINVAL},
        {"negative timer period", ev(1, EVFILT_TIMER, KEV_ADD, 0, -5), EINVAL},
        {"timer period whose low word is 0", ev(1, EVFILT_TIMER, KEV_ADD, 0, int64_t{1} << 32), EINVAL},
        {"kqueue watched for writing", ev(q, EVFILT_WRITE, KEV_ADD), EPERM},
    };
    for (const Case& c : cases) EXPECT_EQ(change(q, c.k), c.want) << c.what;
    // None of them left a knote or a timer behind.
    EXPECT_EQ(knotes_on(fd), 0u);
    EXPECT_TRUE(hashed().empty());
    EXPECT_EQ(kq_ncallouts, 0u);
}

// A refused attach leaves no knote, no descriptor use and kf_refs alone.
TEST_F(KqueueTest, FailedAttachKeepsCountsBalanced) {
    const int q = kq(), fd = object(1);
    const uint32_t refs = sys_kfilters[EVFILT_WRITE].kf_refs, timer_refs = sys_kfilters[EVFILT_TIMER].kf_refs;
    const uint32_t used = users(fd);
    EXPECT_EQ(change(q, ev(fd, EVFILT_WRITE, KEV_ADD)), EINVAL);
    EXPECT_EQ(change(q, ev(7, EVFILT_TIMER, KEV_ADD, 0, 0)), EINVAL);
    EXPECT_EQ(sys_kfilters[EVFILT_WRITE].kf_refs, refs);
    EXPECT_EQ(sys_kfilters[EVFILT_TIMER].kf_refs, timer_refs);
    EXPECT_EQ(users(fd), used);

    // A successful one counts once and gives it back at delete.
    const uint32_t rrefs = sys_kfilters[EVFILT_READ].kf_refs;
    ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_ADD)), 0);
    EXPECT_EQ(sys_kfilters[EVFILT_READ].kf_refs, rrefs + 1);
    EXPECT_EQ(users(fd), used + 1);
    ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_DELETE)), 0);
    EXPECT_EQ(sys_kfilters[EVFILT_READ].kf_refs, rrefs);
    EXPECT_EQ(users(fd), used);
}

// KEV_DISABLE alone does not ask the object; a disabled knote is not
// reported, and enabling it queues it again.
TEST_F(KqueueTest, DisableWithoutReEvaluation) {
    const int q = kq(), fd = object(2);
    ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_ADD)), 0);
    fake_obj* o = obj_of(fd);
    const int asked = o->events;
    ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_DISABLE)), 0);
    EXPECT_EQ(o->events, asked);
    EXPECT_TRUE(scan(q).empty());
    ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_ENABLE)), 0);
    EXPECT_EQ(scan(q).size(), 1u);
}

// Error records use up the event slots; the failure that finds none left
// is the call's error.
TEST_F(KqueueTest, ThreeFailingChangesWithTwoSlots) {
    const int q = kq();
    std::vector<struct kevent> out;
    const std::vector<struct kevent> changes = {ev(30, EVFILT_READ, KEV_ADD, 0, 0, 1),
                                                ev(31, EVFILT_READ, KEV_DELETE | KEV_ERROR, 0, 0, 2),
                                                ev(32, EVFILT_AIO, KEV_ADD, 0, 0, 3)};
    EXPECT_EQ(kevent(q, changes, &out, 2), EINVAL);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].ident, 30u);
    EXPECT_EQ(out[0].flags, static_cast<uint32_t>(KEV_ERROR));
    EXPECT_EQ(out[0].data, EBADF);
    EXPECT_EQ(out[0].udata, 1u);
    EXPECT_EQ(out[1].ident, 31u);
    EXPECT_EQ(out[1].flags, static_cast<uint32_t>(KEV_ERROR));
    EXPECT_EQ(out[1].data, EBADF);

    // With slots left, the count of error records is the result, and no
    // scan is made even though an event is waiting.
    const int fd = object(1);
    ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_ADD)), 0);
    EXPECT_EQ(kevent(q, {ev(33, EVFILT_READ, KEV_ADD)}, &out, 4), 0);
    EXPECT_EQ(rv[0], 1);
    // nevents 0 applies changes and returns 0 without collecting.
    EXPECT_EQ(kevent(q, {ev(fd, EVFILT_READ, KEV_DISABLE)}, &out, 0), 0);
    EXPECT_EQ(rv[0], 0);
    EXPECT_TRUE(scan(q).empty());
}

// Level-triggered knotes report at every scan while true; KEV_CLEAR only
// after the object tells of new data; KEV_ONESHOT once, then it is gone.
TEST_F(KqueueTest, LevelClearAndOneShot) {
    struct Case {
        const char* what;
        uint32_t flags;
        std::vector<size_t> per_scan;  // events seen by scans 1, 2, (notify), 3
        size_t knotes_after;
    } cases[] = {
        {"level", 0, {1, 1, 1}, 1},
        {"clear", KEV_CLEAR, {1, 0, 1}, 1},
        {"one-shot", KEV_ONESHOT, {1, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        const int q = kq(), fd = object(5);
        ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_ADD | c.flags)), 0) << c.what;
        EXPECT_EQ(scan(q).size(), c.per_scan[0]) << c.what;
        EXPECT_EQ(scan(q).size(), c.per_scan[1]) << c.what;
        obj_of(fd)->ready = 6;
        knote(&obj_of(fd)->kl, 0);
        const auto third = scan(q);
        EXPECT_EQ(third.size(), c.per_scan[2]) << c.what;
        if (!third.empty()) {
            EXPECT_EQ(third[0].data, 6) << c.what;
        }
        EXPECT_EQ(knotes_on(fd), c.knotes_after) << c.what;
        // Data gone: even a level-triggered knote stops reporting.
        obj_of(fd)->ready = 0;
        EXPECT_TRUE(scan(q).empty()) << c.what;
        close(q);
        close(fd);
    }
}

// A second scanner that runs while the first copies out its first batch
// skips the first's marker: neither reports a knote twice in its pass.
struct nested_scan {
    int q;
    int calls = 0;
    std::vector<struct kevent> outer, inner;
};

int nested_put(void* priv, struct kevent* events, struct kevent*, size_t, int n) {
    auto* ns = static_cast<nested_scan*>(priv);
    ns->outer.insert(ns->outer.end(), events, events + n);
    if (ns->calls++ == 0) {
        static const struct timespec zero = {0, 0};
        struct kevent buf[16];
        register_t r[2] = {};
        EXPECT_EQ(kevent1(r, ns->q, nullptr, 0, buf, 16, &zero, &kevent_native_ops), 0);
        ns->inner.assign(buf, buf + r[0]);
    }
    return 0;
}

TEST_F(KqueueTest, NestedScannersReportEachKnoteOncePerPass) {
    const int q = kq();
    for (int i = 0; i < 12; i++) {
        const int fd = object(1);
        ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_ADD)), 0);
    }
    nested_scan ns;
    ns.q = q;
    const struct kevent_copyops ops = {&ns, kevent_native_ops.kc_fetch_timeout, kevent_native_ops.kc_fetch_changes, nested_put};
    static const struct timespec zero = {0, 0};
    struct kevent unused[16];
    ASSERT_EQ(kevent1(rv, q, nullptr, 0, unused, 16, &zero, &ops), 0);
    EXPECT_EQ(static_cast<size_t>(rv[0]), ns.outer.size());
    for (const auto* list : {&ns.outer, &ns.inner}) {
        std::set<uint32_t> seen;
        for (const struct kevent& k : *list) EXPECT_TRUE(seen.insert(k.ident).second) << "ident " << k.ident;
    }
    // The inner pass took every knote; the outer one stopped at its
    // marker, behind which the inner pass had put the four it had left.
    EXPECT_EQ(ns.outer.size(), 8u);
    EXPECT_EQ(ns.inner.size(), 12u);
}

// Closing a queue detaches its own knotes from the descriptor lists and
// the hash and leaves the other queue's alone.
TEST_F(KqueueTest, CloseRemovesOnlyItsOwnKnotes) {
    const int q1 = kq(), q2 = kq(), fd = object(1);
    const uint32_t used = users(fd);
    for (int q : {q1, q2}) {
        ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_ADD)), 0);
        ASSERT_EQ(change(q, ev(9, EVFILT_TIMER, KEV_ADD, 0, 1000)), 0);
    }
    struct kqueue* const keep = queue_of(q2);
    EXPECT_EQ(kq_ncallouts, 2u);
    close(q1);
    ASSERT_EQ(knotes_on(fd), 1u);
    EXPECT_EQ(tp.p_fd->fd_slots->sa_slot[fd]->fdf_knotes.slh_first->kn_kq, keep);
    EXPECT_EQ(hashed(), std::vector<struct kqueue*>{keep});
    EXPECT_EQ(users(fd), used + 1);
    EXPECT_EQ(kq_ncallouts, 1u);
    // Closing the descriptor takes the other queue's knote with it.
    close(fd);
    EXPECT_TRUE(scan(q2).empty());
    close(q2);
    EXPECT_EQ(kq_ncallouts, 0u);
}

int user_attach_calls;
int user_attach(struct knote*) {
    user_attach_calls++;
    return 0;
}
int user_event(struct knote*, long) { return 1; }
const struct filterops user_filtops = {0, user_attach, nullptr, user_event};

TEST_F(KqueueTest, FilterRegistry) {
    struct Case {
        const char* what;
        int got, want;
    } cases[] = {
        {"built-in name", kfilter_register("EVFILT_READ", &user_filtops, nullptr), EEXIST},
        {"empty name", kfilter_register("", &user_filtops, nullptr), EINVAL},
        {"no operations", kfilter_register("EVK_NOOPS", nullptr, nullptr), EINVAL},
        {"unregister a built-in", kfilter_unregister("EVFILT_TIMER"), EINVAL},
        {"unregister unknown", kfilter_unregister("EVK_NONE"), ENOENT},
        {"unregister empty", kfilter_unregister(""), EINVAL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    int a = -1, b = -1, c = -1;
    ASSERT_EQ(kfilter_register("EVK_A", &user_filtops, &a), 0);
    ASSERT_EQ(kfilter_register("EVK_B", &user_filtops, &b), 0);
    EXPECT_GE(a, static_cast<int>(EVFILT_SYSCOUNT));
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(kfilter_register("EVK_A", &user_filtops, nullptr), EEXIST);

    // Knotes of a registered filter keep it registered.
    const int q = kq();
    ASSERT_EQ(change(q, ev(77, static_cast<uint32_t>(a), KEV_ADD)), 0);
    EXPECT_EQ(user_attach_calls, 1);
    EXPECT_EQ(scan(q).size(), 1u);
    EXPECT_EQ(kfilter_unregister("EVK_A"), EBUSY);
    ASSERT_EQ(change(q, ev(77, static_cast<uint32_t>(a), KEV_DELETE)), 0);
    EXPECT_EQ(kfilter_unregister("EVK_A"), 0);
    EXPECT_EQ(change(q, ev(77, static_cast<uint32_t>(a), KEV_ADD)), EINVAL);

    // The freed slot comes back with its number.
    ASSERT_EQ(kfilter_register("EVK_C", &user_filtops, &c), 0);
    EXPECT_EQ(c, a);
    // Growing the registry past its first block keeps existing knotes'
    // entries valid.
    ASSERT_EQ(change(q, ev(78, static_cast<uint32_t>(b), KEV_ADD)), 0);
    std::vector<std::string> more;
    for (int i = 0; i < 10; i++) {
        more.push_back("EVK_M" + std::to_string(i));
        ASSERT_EQ(kfilter_register(more.back().c_str(), &user_filtops, nullptr), 0);
    }
    EXPECT_EQ(kfilter_unregister("EVK_B"), EBUSY);
    ASSERT_EQ(change(q, ev(78, static_cast<uint32_t>(b), KEV_DELETE)), 0);
    EXPECT_EQ(kfilter_unregister("EVK_B"), 0);
    EXPECT_EQ(kfilter_unregister("EVK_C"), 0);
    for (const std::string& n : more) EXPECT_EQ(kfilter_unregister(n.c_str()), 0);
}

// The 4096th timer in existence is refused; closing the queue gives every
// callout back.
TEST_F(KqueueTest, TimerLimit) {
    const int q = kq();
    for (uint32_t i = 0; i < KQ_CALLOUT_MAX - 1; i++) ASSERT_EQ(change(q, ev(i, EVFILT_TIMER, KEV_ADD, 0, 1000)), 0);
    EXPECT_EQ(change(q, ev(KQ_CALLOUT_MAX, EVFILT_TIMER, KEV_ADD, 0, 1000)), ENOMEM);
    EXPECT_EQ(kq_ncallouts, KQ_CALLOUT_MAX - 1u);
    close(q);
    EXPECT_EQ(kq_ncallouts, 0u);
}

// A timer counts its expirations since the last retrieval.
TEST_F(KqueueTest, TimerCountsExpirations) {
    const int q = kq();
    ASSERT_EQ(change(q, ev(1, EVFILT_TIMER, KEV_ADD, 0, 10)), 0);  // one tick at 100 Hz
    EXPECT_TRUE(scan(q).empty());
    host::clock_advance(5 * mstohz(10));
    auto got = scan(q);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 5);
    EXPECT_TRUE(scan(q).empty());
    host::clock_advance(2 * mstohz(10));
    got = scan(q);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 2);
    close(q);
}

// A kevent with a timeout sleeps on the virtual clock for at least the
// time asked and returns 0 with nothing queued.
TEST_F(KqueueTest, TimeoutOnAnEmptyQueue) {
    const int q = kq();
    const struct timespec ts = {0, 300 * 1000 * 1000};
    struct kevent out[1];
    const int before = hardclock_ticks;
    ASSERT_EQ(kevent1(rv, q, nullptr, 0, out, 1, &ts, &kevent_native_ops), 0);
    EXPECT_EQ(rv[0], 0);
    EXPECT_GE(hardclock_ticks - before, mstohz(300));
    EXPECT_LE(hardclock_ticks - before, mstohz(300) + 2);
    const struct timespec bad = {0, 1000 * 1000 * 1000};
    EXPECT_EQ(kevent1(rv, q, nullptr, 0, out, 1, &bad, &kevent_native_ops), EINVAL);
}

// The queue descriptor: stat, poll, the refusing slots and a queue
// watched by another.
TEST_F(KqueueTest, QueueDescriptorOperations) {
    const int q = kq(), watcher = kq(), fd1 = object(1), fd2 = object(1);
    struct file* const fp = file_at(q);
    EXPECT_EQ(poll_events(q, POLLIN | POLLRDNORM), 0);
    ASSERT_EQ(change(watcher, ev(q, EVFILT_READ, KEV_ADD)), 0);
    EXPECT_TRUE(scan(watcher).empty());

    ASSERT_EQ(change(q, ev(fd1, EVFILT_READ, KEV_ADD)), 0);
    ASSERT_EQ(change(q, ev(fd2, EVFILT_READ, KEV_ADD)), 0);
    // The kernel's stat record, read at its own offsets (the host's
    // struct stat is another).
    alignas(8) unsigned char st[152];
    memset(st, 0xa5, sizeof st);
    ASSERT_EQ(fp->f_fileops->fo_stat(fp, reinterpret_cast<struct stat*>(st)), 0);
    uint32_t mode, blksize;
    int64_t size;
    memcpy(&mode, st + 8, 4);
    memcpy(&size, st + 112, 8);
    memcpy(&blksize, st + 128, 4);
    EXPECT_EQ(mode, 0010000u);  // FIFO
    EXPECT_EQ(size, 2);
    EXPECT_EQ(blksize, 32u);
    EXPECT_EQ(st[16], 0);  // the rest zeroed
    EXPECT_EQ(poll_events(q, POLLIN | POLLOUT), POLLIN);
    EXPECT_EQ(poll_events(q, POLLOUT), 0);

    const auto w = scan(watcher);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].ident, static_cast<uint32_t>(q));
    EXPECT_EQ(w[0].data, 2);

    int arg = 0;
    EXPECT_EQ(fp->f_fileops->fo_fcntl(fp, F_SETFL, &arg), ENOTTY);
    EXPECT_EQ(fp->f_fileops->fo_read(fp, nullptr, nullptr, nullptr, 0), ENXIO);
    EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, FIONBIO, &arg), ENOTTY);
}

// Queues that watch themselves or each other: activation tells the
// watchers without holding the queue's own lock, so the chain ends at the
// first knote already queued instead of locking a queue twice.
TEST_F(KqueueTest, QueuesWatchingThemselvesAndEachOther) {
    const int a = kq(), b = kq(), fd = object(1);
    ASSERT_EQ(change(a, ev(a, EVFILT_READ, KEV_ADD, 0, 0, 1)), 0);
    ASSERT_EQ(change(a, ev(b, EVFILT_READ, KEV_ADD, 0, 0, 2)), 0);
    ASSERT_EQ(change(b, ev(a, EVFILT_READ, KEV_ADD, 0, 0, 3)), 0);
    EXPECT_TRUE(scan(a).empty());
    EXPECT_TRUE(scan(b).empty());

    ASSERT_EQ(change(a, ev(fd, EVFILT_READ, KEV_ADD, 0, 0, 4)), 0);
    std::set<uint32_t> in_a, in_b;
    for (const struct kevent& k : scan(a)) in_a.insert(k.udata);
    for (const struct kevent& k : scan(b)) in_b.insert(k.udata);
    // a holds the object's knote, its own and the one on b (which holds
    // a's); each reported once.
    EXPECT_EQ(in_a, (std::set<uint32_t>{1, 2, 4}));
    EXPECT_EQ(in_b, (std::set<uint32_t>{3}));
    close(b);
    close(a);
    EXPECT_EQ(knotes_on(fd), 0u);
}

TEST_F(KqueueTest, FilterQueries) {
    const int q = kq();
    struct file* const fp = file_at(q);
    struct Name {
        uint32_t filter;
        int want;
        const char* name;
    } names[] = {
        {EVFILT_TIMER, 0, "EVFILT_TIMER"},
        {EVFILT_READ, 0, "EVFILT_READ"},
        {EVFILT_AIO, ENOENT, ""},
        {999, ENOENT, ""},
    };
    for (const Name& c : names) {
        char buf[32] = {};
        struct kfilter_query fq = {buf, sizeof buf, c.filter};
        EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, KQ_FILTER_NAME_OF, &fq), c.want) << c.filter;
        EXPECT_STREQ(buf, c.name);
    }
    struct Number {
        const char* name;
        int want;
        uint32_t filter;
    } numbers[] = {
        {"EVFILT_PROC", 0, EVFILT_PROC},
        {"EVFILT_SIGNAL", 0, EVFILT_SIGNAL},
        {"EVFILT_AIO", 0, EVFILT_AIO},
        {"EVFILT_NONE", ENOENT, 12345},
    };
    for (const Number& c : numbers) {
        char buf[32];
        strcpy(buf, c.name);
        struct kfilter_query fq = {buf, sizeof buf, 12345};
        EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, KQ_FILTER_NUMBER_OF, &fq), c.want) << c.name;
        EXPECT_EQ(fq.filter, c.filter) << c.name;
    }
    struct kfilter_query faulty = {reinterpret_cast<char*>(16), 8, 0};
    EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, KQ_FILTER_NUMBER_OF, &faulty), EFAULT);
    EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, KQ_FILTER_NAME_OF, &faulty), EFAULT);
}

// The copy callbacks' faults end the call with their error.
int fail_timeout(const void*, void*, size_t) { return EFAULT; }
int fail_fetch(void*, const struct kevent*, struct kevent*, size_t, int) { return EFAULT; }
int fail_put(void*, struct kevent*, struct kevent*, size_t, int) { return EFAULT; }

TEST_F(KqueueTest, CopyCallbackFaults) {
    const int q = kq(), fd = object(1), plain = object(0);
    ASSERT_EQ(change(q, ev(fd, EVFILT_READ, KEV_ADD)), 0);
    const struct timespec zero = {0, 0};
    struct kevent one = ev(40, EVFILT_READ, KEV_ADD), out[4];
    struct Case {
        const char* what;
        struct kevent_copyops ops;
        const struct kevent* changes;
        size_t nchanges;
    } cases[] = {
        {"timeout", {nullptr, fail_timeout, kevent_native_ops.kc_fetch_changes, kevent_native_ops.kc_put_events},
         nullptr, 0},
        {"changes", {nullptr, kevent_native_ops.kc_fetch_timeout, fail_fetch, kevent_native_ops.kc_put_events}, &one, 1},
        {"error record", {nullptr, kevent_native_ops.kc_fetch_timeout, kevent_native_ops.kc_fetch_changes, fail_put}, &one, 1},
        {"events", {nullptr, kevent_native_ops.kc_fetch_timeout, kevent_native_ops.kc_fetch_changes, fail_put}, nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kevent1(rv, q, c.changes, c.nchanges, out, 4, &zero, &c.ops), EFAULT) << c.what;
    // Native faults on the user lists.
    EXPECT_EQ(kevent1(rv, q, reinterpret_cast<const struct kevent*>(64), 1, out, 4, &zero, &kevent_native_ops),
              EFAULT);
    EXPECT_EQ(kevent1(rv, q, nullptr, 0, reinterpret_cast<struct kevent*>(64), 4, &zero, &kevent_native_ops),
              EFAULT);
    // Not a queue, not open.
    EXPECT_EQ(kevent1(rv, plain, nullptr, 0, out, 4, &zero, &kevent_native_ops), EBADF);
    EXPECT_EQ(kevent1(rv, 50, nullptr, 0, out, 4, &zero, &kevent_native_ops), EBADF);
}

}  // namespace
