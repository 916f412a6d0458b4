// select and poll on the host: real sleeping pollers (host threads) over a
// file object whose poll slot answers from a readiness word and records
// the caller, woken by selnotify from the test thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/msgbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/select.h"
#include "sys/syscallargs_select.h"
#include "sys/systm.h"
#include "kern/tests/fd_test_process.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

// The object: poll answers the asked bits that are ready now, and records
// the poller when none is.
struct fobj {
    struct selinfo si;
    int ready = 0;
    std::vector<int> asked;
    std::vector<struct lwp*> callers;
    int polls_by(const struct lwp* l) const { return static_cast<int>(std::count(callers.begin(), callers.end(), l)); }
    fobj() { selinit(&si); }
};

int f_poll(struct file* fp, int events) {
    auto* o = static_cast<fobj*>(fp->f_object);
    o->asked.push_back(events);
    struct lwp* const me = curlwp;
    o->callers.push_back(me);
    const int r = events & o->ready;
    if (r == 0) selrecord(curlwp, &o->si);
    return r;
}
int f_close(struct file*) { return 0; }

const struct fileops f_ops = {fbadop_read, fbadop_write, fbadop_ioctl,     fnullop_fcntl,   f_poll,
                              fbadop_stat, f_close,      fnullop_kqfilter, fnullop_restart, nullptr};

// The log device's poll as the reader sees it: readable once text is
// buffered, else the poller is recorded on the log's select record.
int log_poll(struct file*, int events) {
    if (msgbuf_readable(msgbufp) > 0) return events & (POLLIN | POLLRDNORM);
    selrecord(curlwp, &log_selp);
    return 0;
}
const struct fileops log_ops = {fbadop_read, fbadop_write, fbadop_ioctl,     fnullop_fcntl,   log_poll,
                                fbadop_stat, f_close,      fnullop_kqfilter, fnullop_restart, nullptr};

using fd_test::as_lwp_of;

constexpr int kAlways = POLLERR | POLLHUP;

// One waiter thread: poll (timeout in ms, -1 none) or select on one
// descriptor in the given sets, its results kept here.
struct waiter {
    struct proc* p = nullptr;
    bool use_select = false;
    int fd = -1;
    short events = 0;
    int sets = 0;  // select: bit i = descriptor in set i
    int timeout_ms = -1;
    struct lwp* l = nullptr;
    bool done = false;
    int error = -1;
    register_t result = -1;
    short revents = 0;
    int out_sets = 0;

    static void body(void* arg) {
        auto* w = static_cast<waiter*>(arg);
        as_lwp_of me(w->p);
        w->l = curlwp;
        if (w->use_select) {
            uint32_t in[3] = {}, out[3];
            for (int i = 0; i < 3; i++)
                if (w->sets & (1 << i)) in[i] = 1u << w->fd;
            for (int i = 0; i < 3; i++) out[i] = in[i];
            struct timeval tv = {w->timeout_ms / 1000, (w->timeout_ms % 1000) * 1000};
            struct sys___select50_args a = {};
            SCARG(&a, nd) = w->fd + 1;
            SCARG(&a, in) = (w->sets & 1) ? &out[0] : nullptr;
            SCARG(&a, ou) = (w->sets & 2) ? &out[1] : nullptr;
            SCARG(&a, ex) = (w->sets & 4) ? &out[2] : nullptr;
            SCARG(&a, tv) = w->timeout_ms < 0 ? nullptr : &tv;
            w->error = sys___select50(curlwp, &a, &w->result);
            w->out_sets = 0;
            for (int i = 0; i < 3; i++)
                if ((w->sets & (1 << i)) && (out[i] & (1u << w->fd))) w->out_sets |= 1 << i;
        } else {
            struct pollfd pfd = {w->fd, w->events, 0x7777};
            struct sys_poll_args a = {};
            SCARG(&a, fds) = &pfd;
            SCARG(&a, nfds) = 1;
            SCARG(&a, timeout) = w->timeout_ms;
            w->error = sys_poll(curlwp, &a, &w->result);
            w->revents = pfd.revents;
        }
        w->done = true;
    }
    void start(const char* name) { (void)host::thread_start(name, body, this, 100); }
};

class Select : public ::testing::Test, protected fd_test::test_process {
protected:
    std::vector<std::unique_ptr<fobj>> objs;
    int saved_direct = direct_select;

    void SetUp() override {
        selsysinit(curcpu());
        start(4343);
    }
    void TearDown() override {
        host::run_all();
        finish();
        direct_select = saved_direct;
    }
    fobj& obj() {
        objs.push_back(std::make_unique<fobj>());
        return *objs.back();
    }
    int open_on(fobj* o) {
        struct file* fp = nullptr;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_fileops = &f_ops;
        fp->f_object = o;
        fp->f_filetype = FTYPE_DEVICE;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    waiter poller(int fd, short events, int timeout_ms) {
        waiter w;
        w.p = &tp;
        w.fd = fd;
        w.events = events;
        w.timeout_ms = timeout_ms;
        return w;
    }
    uint32_t my_bit() const {
        return static_cast<struct selcluster*>(curcpu()->ci_data.cpu_selcluster)->scl_bit;
    }
};

// Two pollers of one object: the first is named, the second leaves its
// cluster's bit; one notification wakes both and both see the object
// ready, with direct delivery off and on.
TEST_F(Select, TwoPollersOfOneObjectBothWakeOnANotify) {
    for (int direct : {0, 1}) {
        SCOPED_TRACE(direct);
        direct_select = direct;
        fobj& o = obj();
        const int fd = open_on(&o);
        waiter a = poller(fd, POLLIN, -1), b = poller(fd, POLLIN, -1);
        a.start("a");
        b.start("b");
        host::run_ready();
        ASSERT_FALSE(a.done);
        ASSERT_FALSE(b.done);
        EXPECT_EQ(o.si.sel_lwp, a.l);
        EXPECT_EQ(o.si.sel_collision, my_bit());

        o.ready = POLLIN;
        selnotify(&o.si, POLLIN, 0);
        host::run_ready();
        for (const waiter* w : {&a, &b}) {
            EXPECT_TRUE(w->done);
            EXPECT_EQ(w->error, 0);
            EXPECT_EQ(w->result, 1);
            EXPECT_EQ(w->revents, POLLIN);
        }
        // Each stopped waiter released its record.
        EXPECT_EQ(o.si.sel_lwp, nullptr);
        EXPECT_EQ(o.si.sel_collision, 0u);
    }
}

// With direct delivery, events the named poller did not ask for leave it
// asleep, while the collision waiters still wake and rescan.
TEST_F(Select, UnaskedEventsLeaveTheNamedWaiterAsleepButWakeCollisions) {
    direct_select = 1;
    fobj& o = obj();
    const int fd = open_on(&o);
    waiter named = poller(fd, POLLOUT, -1), other = poller(fd, POLLIN, -1);
    named.start("named");
    other.start("other");
    host::run_ready();
    ASSERT_EQ(o.si.sel_lwp, named.l);

    o.ready = POLLIN;
    selnotify(&o.si, POLLIN, 0);
    host::run_ready();
    EXPECT_FALSE(named.done);
    EXPECT_EQ(named.l->l_selflag, SELSTATE_BLOCKING);
    EXPECT_TRUE(other.done);
    EXPECT_EQ(other.result, 1);
    EXPECT_EQ(other.revents, POLLIN);

    o.ready = POLLIN | POLLOUT;
    selnotify(&o.si, POLLOUT, 0);
    host::run_ready();
    EXPECT_TRUE(named.done);
    EXPECT_EQ(named.result, 1);
    EXPECT_EQ(named.revents, POLLOUT);
}

// One waiter, one notification: whether it wakes and what it returns is
// the same with direct delivery off (it rescans) and on (the notifier
// writes the result), for poll and for select.
TEST_F(Select, DirectDeliveryGivesTheResultsOfARescan) {
    struct row {
        bool use_select;
        short events;  // poll: asked; select: sets (bit i = set i)
        int notified;  // now ready, and the notification's events
        bool wakes;
        int result;
        int out;  // poll: revents; select: sets it is reported in
    } rows[] = {
        {false, POLLIN, POLLIN, true, 1, POLLIN},
        {false, POLLIN, POLLOUT, false, 0, 0},
        {false, POLLOUT, POLLHUP, true, 1, POLLHUP},  // hang-up is always asked for
        {false, POLLIN | POLLOUT, POLLIN | POLLOUT | POLLPRI, true, 1, POLLIN | POLLOUT},
        {false, POLLRDBAND, POLLERR, true, 1, POLLERR},
        {true, 1, POLLRDNORM, true, 1, 1},
        {true, 1, POLLIN, false, 0, 0},  // POLLIN alone is not a select read event
        {true, 2, POLLRDNORM, false, 0, 0},
        {true, 3, POLLHUP, true, 2, 3},  // counted once per set
        {true, 7, POLLRDBAND | POLLWRNORM, true, 2, 6},
        {true, 4, POLLRDBAND, true, 1, 4},
    };
    for (const row& r : rows) {
        struct outcome {
            bool woke;
            int error;
            register_t result;
            int out;
        } seen[2];
        for (int direct : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "select " << r.use_select << " events " << r.events
                                            << " notified " << r.notified << " direct " << direct);
            direct_select = direct;
            fobj& o = obj();
            const int fd = open_on(&o);
            waiter w = poller(fd, r.events, 2000);
            w.use_select = r.use_select;
            w.sets = r.events;
            w.start("w");
            host::run_ready();
            ASSERT_FALSE(w.done);
            const int polls = o.polls_by(w.l);
            o.ready = r.notified;
            selnotify(&o.si, r.notified, 0);
            host::run_ready();
            const bool woke = w.done;
            // Delivered directly, the waiter never scans again; otherwise
            // it rescans once (and sleeps again when nothing it asked for
            // is ready).
            EXPECT_EQ(o.polls_by(w.l) - polls, direct ? 0 : (r.use_select ? __builtin_popcount(r.events) : 1));
            host::run_all();  // a waiter left asleep times out with nothing
            seen[direct] = {woke, w.error, w.result, r.use_select ? w.out_sets : w.revents};
            EXPECT_EQ(woke, r.wakes);
            EXPECT_EQ(w.error, 0);
            EXPECT_EQ(w.result, r.result);
            EXPECT_EQ(seen[direct].out, r.out);
            (void)fd_getfile(static_cast<unsigned>(fd));
            EXPECT_EQ(fd_close(static_cast<unsigned>(fd)), 0);
        }
        EXPECT_EQ(seen[0].woke, seen[1].woke);
        EXPECT_EQ(seen[0].result, seen[1].result);
        EXPECT_EQ(seen[0].out, seen[1].out);
    }
}

// seldestroy unlinks a named record from its waiter, whichever place it
// has on the waiter's list: the waiter's later clean-up never touches the
// freed record (the sanitizer would see it), and notifying the rest still
// works.
TEST_F(Select, SeldestroyOfANamedRecordDetachesItFromTheWaiter) {
    for (int gone : {0, 1}) {
        SCOPED_TRACE(gone);
        auto first = std::make_unique<fobj>();
        auto second = std::make_unique<fobj>();
        const int fd1 = open_on(first.get());
        const int fd2 = open_on(second.get());
        struct ctx {
            struct proc* p;
            int fd1, fd2;
            register_t result;
            int error;
            bool done;
        } c = {&tp, fd1, fd2, -1, -1, false};
        host::thread_start(
            "two",
            [](void* arg) {
                auto* c = static_cast<ctx*>(arg);
                as_lwp_of me(c->p);
                struct pollfd pfd[2] = {{c->fd1, POLLIN, 0}, {c->fd2, POLLIN, 0}};
                c->error = pollcommon(&c->result, pfd, 2, nullptr, nullptr);
                c->done = true;
            },
            &c, 100);
        host::run_ready();
        ASSERT_NE(first->si.sel_lwp, nullptr);
        ASSERT_NE(second->si.sel_lwp, nullptr);

        std::unique_ptr<fobj>& dying = gone == 0 ? first : second;
        std::unique_ptr<fobj>& staying = gone == 0 ? second : first;
        const int dying_fd = gone == 0 ? fd1 : fd2;
        seldestroy(&dying->si);
        EXPECT_EQ(dying->si.sel_lwp, nullptr);
        // The object goes; its descriptor now answers "not ready" from a
        // fresh record until the notification below.
        fobj replacement;
        struct file* fp = fd_getfile(static_cast<unsigned>(dying_fd));
        ASSERT_NE(fp, nullptr);
        fp->f_object = &replacement;
        fd_putfile(static_cast<unsigned>(dying_fd));
        dying.reset();

        staying->ready = POLLIN;
        selnotify(&staying->si, POLLIN, 0);
        host::run_ready();
        EXPECT_TRUE(c.done);
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.result, 1);
        EXPECT_EQ(replacement.si.sel_lwp, nullptr);
        host::run_all();
        for (int fd : {fd1, fd2}) {
            (void)fd_getfile(static_cast<unsigned>(fd));
            EXPECT_EQ(fd_close(static_cast<unsigned>(fd)), 0);
        }
    }
}

// The select scan over the caller's table: a closed descriptor inside nd
// is EBADF, bits at or past nd are never looked at, nd past the table is
// lowered to it, a negative nd is refused.
TEST_F(Select, TheScanChecksDescriptorsBelowNdOnly) {
    fobj& o = obj();
    o.ready = POLLRDNORM;
    const int open_fd = open_on(&o);  // 0
    ASSERT_EQ(open_fd, 0);
    const unsigned table = curlwp->l_fd->fd_slots->sa_count;
    ASSERT_LT(table, 500u);
    struct row {
        int nd;
        std::vector<int> bits;  // in the read set
        int error;
        register_t result;
        std::vector<int> out;
    } rows[] = {
        {1, {0}, 0, 1, {0}},
        {6, {0, 5}, EBADF, 0, {}},
        {5, {0, 5}, 0, 1, {0}},  // 5 is at nd
        {501, {0, 500}, 0, 1, {0}},  // 500 is past the table: lowered away
        {-1, {0}, EINVAL, 0, {}},
        {0, {0}, 0, 0, {0}},  // no word is scanned or written back
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.nd);
        uint32_t set[16] = {};
        for (int b : r.bits) set[b / 32] |= 1u << (b % 32);
        struct timespec zero = {0, 0};
        register_t result = -1;
        const int error = selcommon(&result, r.nd, set, nullptr, nullptr, &zero, nullptr);
        EXPECT_EQ(error, r.error);
        if (error != 0) continue;
        EXPECT_EQ(result, r.result);
        std::vector<int> out;
        for (int b = 0; b < 512; b++)
            if (set[b / 32] & (1u << (b % 32))) out.push_back(b);
        // Only the words the lowered nd covers are written back.
        if (r.nd == 501) out.erase(std::remove(out.begin(), out.end(), 500), out.end());
        EXPECT_EQ(out, r.out);
    }
    // Every examined descriptor was asked for the read set's events.
    EXPECT_EQ(o.asked, (std::vector<int>{0x58, 0x58, 0x58, 0x58}));
}

// poll's entries and time-outs: a negative descriptor is left 0 and not
// counted, a closed one is invalid and counted; -2 ms is refused, 0 scans
// once, -1 waits for the notification.
TEST_F(Select, PollEntriesAndTimeouts) {
    fobj& o = obj();
    const int fd = open_on(&o);
    struct row {
        int pfd_fd;
        int timeout_ms;
        int error;
        register_t result;
        short revents;
        size_t scans;
    } rows[] = {
        {-1, 0, 0, 0, 0, 0},
        {-5, 0, 0, 0, 0, 0},
        {17, 0, 0, 1, POLLNVAL, 0},
        {fd, 0, 0, 0, 0, 1},
        {fd, -2, EINVAL, 0, 0x7777, 0},
        {fd, -1500, EINVAL, 0, 0x7777, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.pfd_fd << " " << r.timeout_ms);
        o.asked.clear();
        struct pollfd pfd = {r.pfd_fd, POLLIN, 0x7777};
        struct sys_poll_args a = {};
        SCARG(&a, fds) = &pfd;
        SCARG(&a, nfds) = 1;
        SCARG(&a, timeout) = r.timeout_ms;
        register_t result = -1;
        EXPECT_EQ(sys_poll(curlwp, &a, &result), r.error);
        if (r.error == 0) {
            EXPECT_EQ(result, r.result);
        }
        EXPECT_EQ(pfd.revents, r.revents);
        EXPECT_EQ(o.asked.size(), r.scans);
    }
    EXPECT_EQ(o.si.sel_lwp, nullptr);  // the zero time-out's record is released

    // Too many entries for the table is refused before anything is read.
    struct pollfd none[1];
    register_t result = -1;
    const u_int too_many = curlwp->l_fd->fd_slots->sa_count + 1001;
    EXPECT_EQ(pollcommon(&result, none, too_many, nullptr, nullptr), EINVAL);

    waiter w = poller(fd, POLLIN, -1);
    w.start("forever");
    host::run_ready();
    ASSERT_FALSE(w.done);
    host::clock_advance(1000);
    host::run_ready();
    EXPECT_FALSE(w.done);
    o.ready = POLLIN;
    selnotify(&o.si, POLLIN, 0);
    host::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.result, 1);
}

// Past 256 descriptors the select sets, and past 32 entries the pollfd
// array, are allocated rather than on the stack: the same answers, every
// word copied both ways, and the block given back whole (the allocator
// checks every free).
TEST_F(Select, LargeSetsAndArraysGiveTheSameAnswers) {
    lim.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 512;
    fobj& ready = obj();
    ready.ready = POLLIN | POLLRDNORM;
    fobj& idle = obj();
    std::vector<int> fds;
    for (int i = 0; i < 300; i++) fds.push_back(open_on(i % 2 ? &idle : &ready));
    ASSERT_EQ(fds.back(), 299);
    struct row {
        int nd;  // select; poll uses nd entries
        int expect;
    } rows[] = {{8, 4}, {256, 128}, {257, 129}, {300, 150}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.nd);
        std::vector<uint32_t> in((r.nd + 31) / 32 + 1, 0), ou(in.size(), 0);
        for (int d = 0; d < r.nd; d++) in[d / 32] |= 1u << (d % 32);
        for (int d = 0; d < r.nd; d++) ou[d / 32] |= 1u << (d % 32);
        const uint32_t guard = 0xa5a5a5a5u;
        in.back() = ou.back() = guard;  // past the sets' words
        struct timespec zero = {0, 0};
        register_t result = -1;
        ASSERT_EQ(selcommon(&result, r.nd, in.data(), ou.data(), nullptr, &zero, nullptr), 0);
        // Read set: the even (ready) ones; write set: none of them.
        EXPECT_EQ(result, r.expect);
        for (int d = 0; d < r.nd; d++) {
            EXPECT_EQ((in[d / 32] >> (d % 32)) & 1, d % 2 == 0 ? 1u : 0u) << d;
            EXPECT_EQ((ou[d / 32] >> (d % 32)) & 1, 0u) << d;
        }
        if (r.nd % 32 == 0) {
            EXPECT_EQ(in.back(), guard);
            EXPECT_EQ(ou.back(), guard);
        }

        std::vector<struct pollfd> pfds(r.nd + 1);
        for (int i = 0; i < r.nd; i++) pfds[i] = {fds[i], POLLIN, 0x7777};
        pfds[r.nd] = {0, POLLIN, 0x5555};  // past the array
        ASSERT_EQ(pollcommon(&result, pfds.data(), static_cast<u_int>(r.nd), &zero, nullptr), 0);
        EXPECT_EQ(result, r.expect);
        for (int i = 0; i < r.nd; i++) EXPECT_EQ(pfds[i].revents, i % 2 == 0 ? POLLIN : 0) << i;
        EXPECT_EQ(pfds[r.nd].revents, 0x5555);
    }
}

// A poll slot called outside select and poll (before any scan, and after
// one ended) names nobody: no notification may reach the caller later.
TEST_F(Select, APollOutsideAScanRecordsNobody) {
    fobj& o = obj();
    const int fd = open_on(&o);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->f_ops->fo_poll(fp, POLLIN), 0);
    EXPECT_EQ(o.si.sel_lwp, nullptr);
    struct pollfd pfd = {fd, POLLIN, 0};
    struct timespec zero = {0, 0};
    register_t result = -1;
    EXPECT_EQ(pollcommon(&result, &pfd, 1, &zero, nullptr), 0);
    EXPECT_EQ(fp->f_ops->fo_poll(fp, POLLIN), 0);
    EXPECT_EQ(o.si.sel_lwp, nullptr);
    EXPECT_EQ(o.si.sel_collision, 0u);
    fd_putfile(static_cast<unsigned>(fd));
}

// A logged message wakes a poller of the log device through its select
// record.
TEST_F(Select, ALoggedMessageWakesALogPoller) {
    static bool inited;
    if (!inited) loginit();
    inited = true;
    alignas(8) static char area[256];
    struct msgbuf* const saved_p = msgbufp;
    const int saved_enabled = msgbufenabled, saved_mapped = msgbufmapped;
    memset(area, 0, sizeof area);
    initmsgbuf(area, sizeof area);
    ASSERT_EQ(logopen(0, 0, 0, nullptr), 0);

    struct file* fp = nullptr;
    int fd = -1;
    ASSERT_EQ(fd_allocfile(&fp, &fd), 0);
    fp->f_fileops = &log_ops;
    fp->f_filetype = FTYPE_DEVICE;
    fd_affix(&tp, fp, static_cast<unsigned>(fd));
    waiter w = poller(fd, POLLIN, -1);
    w.start("syslogd");
    host::run_ready();
    ASSERT_FALSE(w.done);
    EXPECT_EQ(log_selp.sel_lwp, w.l);

    log(LOG_INFO, "up %d\n", 1);
    host::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.revents, POLLIN);
    EXPECT_EQ(log_selp.sel_lwp, nullptr);

    EXPECT_EQ(logclose(0, 0, 0, nullptr), 0);
    msgbufp = saved_p;
    msgbufenabled = saved_enabled;
    msgbufmapped = saved_mapped;
}

}  // namespace
