// Message queues through their call handlers, between two test processes:
// priority order, the size and open errors, blocking with unlink and
// deadlines, the notification rules, attributes, poll and the module's
// refusal to go while a queue is named.

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "kern/tests/posix_ipc_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/hook.h"
#include "sys/mqueue.h"
#include "sys/poll.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_mqueue.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_threads.h"

namespace {

// Signals the queues post, as the signal code would receive them.
struct sent_signal {
    struct proc* p;
    int signo;
    int code;
    int32_t value;
};
// Shared by the whole program, so it outlives a test: SetUp empties it, and a test that counts
// signals from a certain point clears it again just before the send it watches.
std::vector<sent_signal> sent;

}  // namespace

// C linkage makes the kernel code's calls to kpsignal land here. The signal is only recorded, not
// delivered, and the process is kept as a bare pointer that tests compare by identity.
extern "C" void kpsignal(struct proc* p, ksiginfo_t* ksi, void*) {
    sent.push_back({p, ksi->ksi_signo, ksi->ksi_code, ksi->ksi_value.sival_int});
}

// A global hook that a test may point at its own function. Whoever sets it must put it back to
// null, as other tests share it.
extern "C" int (*sleepq_signal_hook)(struct lwp* l);

namespace {

using posix_ipc_test::ProcsTest;

// The answer report_signal gives for a pending signal, set before the wait that is to see it:
// EINTR to interrupt, ERESTART for a restartable signal.
int signal_result;
int report_signal(struct lwp*) { return signal_result; }

// Each wrapper fills an argument structure and calls the handler as curlwp, so as(n) before a
// wrapper decides which process makes the call. They share rv, so a result there lasts only until
// the next call. Apart from open, which folds the error into its result, they return the handler's
// error as it is, 0 for success.
class Mqueue : public ProcsTest {
protected:
    register_t rv[2] = {};

    void SetUp() override {
        ProcsTest::SetUp();
        sent.clear();
        ASSERT_EQ(mqueue_modcmd(MODULE_CMD_INIT, nullptr), 0);
    }
    // The unlinks run as whichever process is current, and the second user may be refused with
    // EACCES. A test that calls as(1) therefore has to return to as(0) before it ends if it leaves
    // a queue of the first user's behind.
    void TearDown() override {
        // Names a test left behind would keep the module in.
        for (const char* n : {"/q", "/r"}) (void)unlink(n);
        // Some tests end with descriptors still open, and an open queue keeps the module in even
        // without a name. So the finish comes last, after the base class has taken the processes
        // down, and its 0 also checks that no queue leaked.
        ProcsTest::TearDown();
        EXPECT_EQ(mqueue_modcmd(MODULE_CMD_FINI, nullptr), 0);
    }

    // Gives the descriptor, or the error negated, so one int carries both: a second exclusive
    // create gives -EEXIST, and a test for success is simply a result of at least 0.
    int open(const char* name, int oflag, mode_t mode = 0600, const struct mq_attr* attr = nullptr) {
        struct sys_mq_open_args a{};
        SCARG(&a, name) = name;
        SCARG(&a, oflag) = oflag;
        SCARG(&a, mode) = mode;
        SCARG(&a, attr) = const_cast<struct mq_attr*>(attr);
        // A handler that reported success without storing a descriptor would leave the -1 here and
        // fail the caller's check.
        rv[0] = -1;
        const int error = sys_mq_open(curlwp, &a, rv);
        return error != 0 ? -error : static_cast<int>(rv[0]);
    }
    // Small limits let a test fill a queue with a message or two. The attributes are in the order
    // flags, maximum count, message size, current count.
    int open_small(const char* name, int maxmsg, int msgsize, int oflag = O_RDWR | O_CREAT) {
        const struct mq_attr attr = {0, maxmsg, msgsize, 0};
        return open(name, oflag, 0600, &attr);
    }
    int close(int mqd) {
        struct sys_mq_close_args a{};
        SCARG(&a, mqdes) = mqd;
        return sys_mq_close(curlwp, &a, rv);
    }
    int unlink(const char* name) {
        struct sys_mq_unlink_args a{};
        SCARG(&a, name) = name;
        return sys_mq_unlink(curlwp, &a, rv);
    }
    // The length excludes the string's terminating NUL, so receive rebuilds exactly the same
    // string from the length it gets back.
    int send(int mqd, const std::string& data, unsigned prio) {
        struct sys_mq_send_args a{};
        SCARG(&a, mqdes) = mqd;
        SCARG(&a, msg_ptr) = data.data();
        SCARG(&a, msg_len) = data.size();
        SCARG(&a, msg_prio) = prio;
        return sys_mq_send(curlwp, &a, rv);
    }
    int timedsend(int mqd, const std::string& data, const struct timespec& ts) {
        struct sys___mq_timedsend50_args a{};
        SCARG(&a, mqdes) = mqd;
        SCARG(&a, msg_ptr) = data.data();
        SCARG(&a, msg_len) = data.size();
        SCARG(&a, msg_prio) = 0;
        SCARG(&a, abs_timeout) = &ts;
        return sys___mq_timedsend50(curlwp, &a, rv);
    }
    // 0 with the message and its priority, or the error.
    int receive(int mqd, std::string* data, unsigned* prio, size_t room = MQ_DEF_MSGSIZE, char* buf = nullptr) {
        // The message normally lands in this buffer. A caller that passes buf, to make the copy
        // fault, must leave data null, because data is filled from own and not from buf.
        std::vector<char> own(room);
        struct sys_mq_receive_args a{};
        SCARG(&a, mqdes) = mqd;
        SCARG(&a, msg_ptr) = buf != nullptr ? buf : own.data();
        SCARG(&a, msg_len) = room;
        SCARG(&a, msg_prio) = prio;
        rv[0] = -1;
        const int error = sys_mq_receive(curlwp, &a, rv);
        // On success rv[0] is the length of the message, which can be less than room.
        if (error == 0 && data != nullptr) data->assign(own.data(), static_cast<size_t>(rv[0]));
        return error;
    }
    int getattr(int mqd, struct mq_attr* attr) {
        struct sys_mq_getattr_args a{};
        SCARG(&a, mqdes) = mqd;
        SCARG(&a, mqstat) = attr;
        return sys_mq_getattr(curlwp, &a, rv);
    }
    int setattr(int mqd, const struct mq_attr* attr, struct mq_attr* old) {
        struct sys_mq_setattr_args a{};
        SCARG(&a, mqdes) = mqd;
        SCARG(&a, mqstat) = attr;
        SCARG(&a, omqstat) = old;
        return sys_mq_setattr(curlwp, &a, rv);
    }
    int notify(int mqd, const struct sigevent* sev) {
        struct sys_mq_notify_args a{};
        SCARG(&a, mqdes) = mqd;
        SCARG(&a, notification) = sev;
        return sys_mq_notify(curlwp, &a, rv);
    }
    struct sigevent signal_event(int signo, int32_t value) {
        struct sigevent sev{};
        sev.sigev_notify = SIGEV_SIGNAL;
        sev.sigev_signo = signo;
        sev.sigev_value.sival_int = value;
        return sev;
    }
};

// FIFO within a priority, higher first; priorities from 32 on share queue
// 0 in descending order ahead of every lower one.
TEST_F(Mqueue, ReceivesByPriorityThenSendOrder) {
    // Each message is a letter followed by its own priority. In the high range both 40s come out
    // first in send order, then 33, 31 and 5: b40, d40, a33, e31, c5.
    struct order_case {
        const char* what;
        std::vector<std::pair<std::string, unsigned>> sends;
        std::vector<std::string> received;
    } cases[] = {
        {"low range", {{"a5", 5}, {"b10", 10}, {"c5", 5}}, {"b10", "a5", "c5"}},
        {"high range", {{"a33", 33}, {"b40", 40}, {"c5", 5}, {"d40", 40}, {"e31", 31}}, {"b40", "d40", "a33", "e31", "c5"}},
        {"zero and top", {{"a0", 0}, {"b31", 31}, {"c0", 0}}, {"b31", "a0", "c0"}},
    };
    // A priority equal to the limit is refused with EINVAL, so with the usual 32 the sends at 33
    // and 40 would fail.
    mq_prio_max = 64;
    for (const order_case& c : cases) {
        const int mqd = open("/q", O_RDWR | O_CREAT);
        ASSERT_GE(mqd, 0) << c.what;
        for (const auto& [data, prio] : c.sends) ASSERT_EQ(send(mqd, data, prio), 0) << c.what << " " << data;
        std::vector<std::string> got;
        for (size_t i = 0; i < c.sends.size(); i++) {
            std::string data;
            // No message has priority 99, so a receive that forgot to store the priority is caught
            // by the comparison below.
            unsigned prio = 99;
            ASSERT_EQ(receive(mqd, &data, &prio), 0) << c.what;
            got.push_back(data);
            // Dropping the letter leaves the priority as text: "b40" gives "40", which must match
            // what the receive reported.
            EXPECT_EQ(std::to_string(prio), data.substr(1)) << c.what;
        }
        EXPECT_EQ(got, c.received) << c.what;
        struct mq_attr attr;
        ASSERT_EQ(getattr(mqd, &attr), 0);
        EXPECT_EQ(attr.mq_curmsgs, 0) << c.what;
        EXPECT_EQ(close(mqd), 0);
        EXPECT_EQ(unlink("/q"), 0);
    }
    mq_prio_max = 32;
}

TEST_F(Mqueue, SizeAndPriorityErrors) {
    // Three of the cases below are accepted, so the queue of four never fills and no send has to
    // wait for room.
    const int mqd = open_small("/q", 4, 64);
    ASSERT_GE(mqd, 0);
    struct size_case {
        const char* what;
        size_t len;
        unsigned prio;
        int error;
    } cases[] = {
        {"zero length", 0, 0, EMSGSIZE},
        {"one byte", 1, 0, 0},
        {"exactly mq_msgsize", 64, 0, 0},
        {"over mq_msgsize", 65, 0, EMSGSIZE},
        {"over mq_max_msgsize less the header", 16384 - 19, 0, EMSGSIZE},
        {"priority mq_prio_max", 1, 32, EINVAL},
        {"priority 31", 1, 31, 0},
    };
    for (const size_case& c : cases) EXPECT_EQ(send(mqd, std::string(c.len, 'x'), c.prio), c.error) << c.what;
    // The buffer must hold mq_msgsize even for a short message.
    EXPECT_EQ(receive(mqd, nullptr, nullptr, 63), EMSGSIZE);
    EXPECT_EQ(receive(mqd, nullptr, nullptr, 64), 0);
    EXPECT_EQ(close(mqd), 0);
}

TEST_F(Mqueue, OpenErrors) {
    ASSERT_GE(open("/q", O_RDWR | O_CREAT), 0);
    const std::string longest(255, 'n'), too_long(256, 'n');
    // Each has one unacceptable field beside an ordinary one, so the EINVAL can be put down to
    // that field.
    const struct mq_attr zero_maxmsg = {0, 0, 8, 0}, big_msgsize = {0, 4, 16385, 0}, many = {0, 513, 8, 0};
    struct open_case {
        const char* what;
        const char* name;
        int oflag;
        const struct mq_attr* attr;
        int result;  // minus the error, or 1 for a descriptor
    } cases[] = {
        {"existing, exclusive", "/q", O_RDWR | O_CREAT | O_EXCL, nullptr, -EEXIST},
        {"existing", "/q", O_RDONLY, nullptr, 1},
        {"missing", "/missing", O_RDWR, nullptr, -ENOENT},
        {"empty name", "", O_RDWR | O_CREAT, nullptr, -EINVAL},
        {"no messages", "/r", O_RDWR | O_CREAT, &zero_maxmsg, -EINVAL},
        {"messages too big", "/r", O_RDWR | O_CREAT, &big_msgsize, -EINVAL},
        {"too many messages", "/r", O_RDWR | O_CREAT, &many, -EINVAL},
        {"name of 256", too_long.c_str(), O_RDWR | O_CREAT, nullptr, -ENAMETOOLONG},
        {"name at a fault", reinterpret_cast<const char*>(16), O_RDWR, nullptr, -EFAULT},
        {"attributes at a fault", "/r", O_RDWR | O_CREAT, reinterpret_cast<const struct mq_attr*>(16), -EFAULT},
    };
    for (const open_case& c : cases) {
        const int r = open(c.name, c.oflag, 0600, c.attr);
        // Which descriptor number comes back does not matter here, so any success counts as 1
        // while errors are compared exactly.
        EXPECT_EQ(r >= 0 ? 1 : r, c.result) << c.what;
        if (r >= 0) {
            EXPECT_EQ(close(r), 0);
        }
    }
    // Nothing failed halfway left a queue behind.
    EXPECT_EQ(unlink("/r"), ENOENT);
    // The longest name works and is found again.
    const int l = open(longest.c_str(), O_RDWR | O_CREAT);
    ASSERT_GE(l, 0);
    EXPECT_EQ(close(l), 0);
    EXPECT_EQ(unlink(longest.c_str()), 0);
}

// The second process (another user) is checked against the mode.
TEST_F(Mqueue, AccessAndUnlinkPermission) {
    // 0604 gives the owner read and write, the group nothing and others read. The second process
    // is judged as other, so only its read-only open succeeds.
    ASSERT_GE(open("/q", O_RDWR | O_CREAT, 0604), 0);
    as(1);
    EXPECT_EQ(open("/q", O_RDWR), -EACCES);
    EXPECT_EQ(open("/q", O_WRONLY), -EACCES);
    const int r = open("/q", O_RDONLY);
    EXPECT_GE(r, 0);
    // Being able to open the queue for reading does not give the right to remove its name.
    EXPECT_EQ(unlink("/q"), EACCES);
    as(0);
    EXPECT_EQ(unlink("/q"), 0);
}

TEST_F(Mqueue, OpenAndCloseLeaveTheCountAsItWas) {
    const int mqd = open("/q", O_RDWR | O_CREAT);
    ASSERT_GE(mqd, 0);
    struct proc* p = curlwp->l_proc;
    const uint32_t before = p->p_mqueue_cnt;
    EXPECT_EQ(before, 1u);
    const int again = open("/q", O_RDWR);
    ASSERT_GE(again, 0);
    // The count goes by open descriptors and not by queues: the same queue opened twice counts as
    // 2.
    EXPECT_EQ(p->p_mqueue_cnt, before + 1);
    EXPECT_EQ(close(again), 0);
    EXPECT_EQ(p->p_mqueue_cnt, before);
    // A refused open changes nothing either.
    EXPECT_EQ(open("/q", O_RDWR | O_CREAT | O_EXCL), -EEXIST);
    EXPECT_EQ(p->p_mqueue_cnt, before);
    EXPECT_EQ(close(mqd), 0);
    EXPECT_EQ(p->p_mqueue_cnt, 0u);
}

// kern.mqueue.mq_open_max bounds what one process creates; another
// process has its own count.
TEST_F(Mqueue, CreatingPastTheProcessLimitIsEmfile) {
    const unsigned saved = mq_open_max;
    // Two opens now use up the limit, so the third create fails and the count stays at 2.
    mq_open_max = 2;
    const int a = open("/q", O_RDWR | O_CREAT);
    const int b = open("/r", O_RDWR | O_CREAT);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(open("/s", O_RDWR | O_CREAT), -EMFILE);
    EXPECT_EQ(curlwp->l_proc->p_mqueue_cnt, 2u);
    as(1);
    const int c = open("/s", O_RDWR | O_CREAT);
    EXPECT_GE(c, 0);
    EXPECT_EQ(close(c), 0);
    // TearDown only removes /q and /r, so a test that makes any other name has to unlink it
    // itself, or the module's finish would answer EBUSY.
    EXPECT_EQ(unlink("/s"), 0);
    as(0);
    EXPECT_EQ(close(b), 0);
    // The close of b brought the count from 2 to 1, which makes room for this create even though
    // the name /r still exists.
    const int d = open("/s", O_RDWR | O_CREAT);
    EXPECT_GE(d, 0);
    EXPECT_EQ(close(d), 0);
    EXPECT_EQ(unlink("/s"), 0);
    EXPECT_EQ(close(a), 0);
    mq_open_max = saved;
}

// Shared between the test and its receiver thread. It lives on the test's stack, so the thread
// must have finished before the test returns; -1 means the receive has not ended yet.
struct blocked {
    struct proc* p;
    int mqd;
    int result = -1;
};

TEST_F(Mqueue, UnlinkWakesABlockedReceiverWithEintr) {
    const int mqd = open("/q", O_RDWR | O_CREAT);
    ASSERT_GE(mqd, 0);
    blocked b{curlwp->l_proc, mqd};
    host::thread_start(
        "receiver",
        [](void* arg) {
            auto* b = static_cast<blocked*>(arg);
            // The new thread has to join the test's process, since the descriptor number means
            // something only in that process's table.
            curlwp->l_proc = b->p;
            curlwp->l_fd = b->p->p_fd;
            // Takes the thread's own reference to the shared descriptor table; fd_free at the end
            // gives it back, leaving the test's table in place.
            fd_hold(curlwp);
            char buf[MQ_DEF_MSGSIZE];
            size_t len = 0;
            b->result = mq_recv1(b->mqd, buf, sizeof buf, nullptr, nullptr, &len);
            fd_free();
        },
        &b, 100);
    host::run_ready();
    EXPECT_EQ(b.result, -1);  // still waiting
    EXPECT_EQ(unlink("/q"), 0);
    host::run_all();
    EXPECT_EQ(b.result, EINTR);
    // Unlinked but open: the holder still uses it; the last close frees it
    // (the module's finish in TearDown finds nothing left).
    EXPECT_EQ(send(mqd, "x", 1), 0);
    EXPECT_EQ(receive(mqd, nullptr, nullptr), 0);
    // The name is already gone, yet the open descriptor alone is enough to keep the module in.
    EXPECT_EQ(mqueue_modcmd(MODULE_CMD_FINI, nullptr), EBUSY);
    EXPECT_EQ(close(mqd), 0);
}

TEST_F(Mqueue, FullOrEmptyQueuesRefuseWithoutWaiting) {
    const int mqd = open_small("/q", 1, 8);
    ASSERT_GE(mqd, 0);
    struct timespec now;
    ASSERT_EQ(clock_gettime1(CLOCK_REALTIME, &now), 0);
    ASSERT_EQ(send(mqd, "full", 0), 0);
    struct timespec past = now;
    // The time-out is an absolute time on the realtime clock, so one second before now has already
    // passed and the send to the full queue returns without sleeping.
    past.tv_sec -= 1;
    EXPECT_EQ(timedsend(mqd, "more", past), ETIMEDOUT);
    struct timespec bad = now;
    // Nanoseconds run from 0 to 999999999. This is one too many, and is refused rather than
    // carried into the seconds.
    bad.tv_nsec = 1000000000;
    EXPECT_EQ(timedsend(mqd, "more", bad), EINVAL);
    const struct mq_attr nb = {O_NONBLOCK, 0, 0, 0};
    struct mq_attr old{};
    // The old attributes describe the queue before the change, so the non-blocking bit is still
    // clear in them although this call sets it.
    ASSERT_EQ(setattr(mqd, &nb, &old), 0);
    EXPECT_EQ(old.mq_flags & O_NONBLOCK, 0);
    EXPECT_EQ(old.mq_maxmsg, 1);
    EXPECT_EQ(old.mq_curmsgs, 1);
    EXPECT_EQ(send(mqd, "more", 0), EAGAIN);
    EXPECT_EQ(receive(mqd, nullptr, nullptr, 8), 0);
    EXPECT_EQ(receive(mqd, nullptr, nullptr, 8), EAGAIN);
    struct mq_attr attr{};
    ASSERT_EQ(getattr(mqd, &attr), 0);
    EXPECT_EQ(attr.mq_flags & O_NONBLOCK, O_NONBLOCK);
    EXPECT_EQ(attr.mq_flags & (MQF_UNLINKED | MQF_RECVWAIT), 0);
    EXPECT_EQ(attr.mq_msgsize, 8);
    // Only the non-blocking bit changes.
    const struct mq_attr other = {0, 77, 77, 77};
    // The zero flags clear the non-blocking bit and the three 77s are ignored. A null last
    // argument means the old attributes are not wanted.
    ASSERT_EQ(setattr(mqd, &other, nullptr), 0);
    ASSERT_EQ(getattr(mqd, &attr), 0);
    EXPECT_EQ(attr.mq_flags & O_NONBLOCK, 0);
    EXPECT_EQ(attr.mq_maxmsg, 1);
    EXPECT_EQ(attr.mq_msgsize, 8);
    EXPECT_EQ(close(mqd), 0);
}

TEST_F(Mqueue, ATimedReceiveEndsAtItsDeadlineOnTheClock) {
    const int mqd = open("/q", O_RDWR | O_CREAT);
    ASSERT_GE(mqd, 0);
    struct timespec ts;
    ASSERT_EQ(clock_gettime1(CLOCK_REALTIME, &ts), 0);
    // The deadline is absolute: two seconds after the time just read, on the same clock.
    ts.tv_sec += 2;
    char buf[MQ_DEF_MSGSIZE];
    size_t len = 0;
    // With nothing else to run, the idle thread moves the clock on.
    EXPECT_EQ(mq_recv1(mqd, buf, sizeof buf, nullptr, &ts, &len), ETIMEDOUT);
    struct mq_attr attr{};
    ASSERT_EQ(getattr(mqd, &attr), 0);
    EXPECT_EQ(attr.mq_flags & MQF_RECVWAIT, 0);
    EXPECT_EQ(close(mqd), 0);
}

// A signal ends a receive with EINTR, never a restart; a send gives the
// wait's own result, so a restartable signal restarts it.
TEST_F(Mqueue, SignalsEndWaitsAsEachCallTells) {
    struct signal_case {
        const char* what;
        bool sending;
        int signal;
        int error;
    } cases[] = {
        {"receive, restartable", false, ERESTART, EINTR},
        {"receive, interrupting", false, EINTR, EINTR},
        {"send, restartable", true, ERESTART, ERESTART},
        {"send, interrupting", true, EINTR, EINTR},
    };
    const int mqd = open_small("/q", 1, 8);
    ASSERT_GE(mqd, 0);
    sleepq_signal_hook = report_signal;
    for (const signal_case& c : cases) {
        signal_result = c.signal;
        // A send waits only when the queue is full, and this one message fills it. A receive case
        // needs the queue empty, as the previous round left it.
        if (c.sending) {
            ASSERT_EQ(send(mqd, "full", 0), 0);
        }
        // The pending flag makes the sleep ask the hook, which ends it with signal_result. Nobody
        // else would wake this wait. The flag is cleared right after the call so that later calls
        // do not see a signal.
        curlwp->l_flag |= LW_PENDSIG;
        const int r = c.sending ? send(mqd, "more", 0) : receive(mqd, nullptr, nullptr, 8);
        curlwp->l_flag &= ~LW_PENDSIG;
        EXPECT_EQ(r, c.error) << c.what;
        struct mq_attr attr{};
        ASSERT_EQ(getattr(mqd, &attr), 0);
        // An interrupted call leaves the queue alone: "full" is still the one message after a
        // send, and nothing has appeared after a receive.
        EXPECT_EQ(attr.mq_curmsgs, c.sending ? 1 : 0) << c.what;
        if (c.sending) {
            // Empties the queue again, or the next round's "full" would itself find no room.
            ASSERT_EQ(receive(mqd, nullptr, nullptr, 8), 0);
        }
    }
    sleepq_signal_hook = nullptr;
    EXPECT_EQ(close(mqd), 0);
}

// Deliberately kept: the message is off the queue before the copy, so a
// receive into a bad buffer loses it.
TEST_F(Mqueue, AFaultingReceiveLosesTheMessage) {
    const int mqd = open_small("/q", 4, 8);
    ASSERT_GE(mqd, 0);
    // Priority 3 puts this message ahead of "kept" at 2, so it is the one the faulting receive
    // takes off.
    ASSERT_EQ(send(mqd, "lost", 3), 0);
    ASSERT_EQ(send(mqd, "kept", 2), 0);
    EXPECT_EQ(receive(mqd, nullptr, nullptr, 8, reinterpret_cast<char*>(32)), EFAULT);
    std::string data;
    ASSERT_EQ(receive(mqd, &data, nullptr, 8), 0);
    EXPECT_EQ(data, "kept");
    EXPECT_EQ(close(mqd), 0);
}

TEST_F(Mqueue, DescriptorsOfOtherKindsAndModesAreEbadf) {
    const int rd = open("/q", O_RDONLY | O_CREAT);
    ASSERT_GE(rd, 0);
    // The access mode belongs to the descriptor, so one queue can be held read-only and write-only
    // at once; each refuses the other's call.
    const int wr = open("/q", O_WRONLY);
    ASSERT_GE(wr, 0);
    EXPECT_EQ(send(rd, "x", 0), EBADF);
    EXPECT_EQ(receive(wr, nullptr, nullptr), EBADF);
    EXPECT_EQ(send(wr, "x", 0), 0);
    EXPECT_EQ(receive(rd, nullptr, nullptr), 0);
    struct mq_attr attr;
    EXPECT_EQ(getattr(77, &attr), EBADF);
    EXPECT_EQ(getattr(-1, &attr), EBADF);
    EXPECT_EQ(close(rd), 0);
    EXPECT_EQ(close(wr), 0);
}

TEST_F(Mqueue, PollReportsMessagesAndRoom) {
    const int mqd = open_small("/q", 1, 8);
    ASSERT_GE(mqd, 0);
    // Holds the descriptor while its poll function is called directly. The fd_putfile below must
    // give that reference back before the close.
    struct file* fp = fd_getfile(static_cast<unsigned>(mqd));
    ASSERT_NE(fp, nullptr);
    const int all = POLLIN | POLLRDNORM | POLLOUT;
    // With a capacity of one the queue is either empty, with room only, or full, with a message
    // only, so the two answers never overlap.
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, all), POLLOUT);
    ASSERT_EQ(send(mqd, "x", 0), 0);
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, all), POLLIN | POLLRDNORM);
    // The answer holds only events that were asked for: the waiting message is not mentioned here.
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLOUT), 0);
    fd_putfile(static_cast<unsigned>(mqd));
    EXPECT_EQ(close(mqd), 0);
}

// Only the registered process removes its registration; it ends with a
// delivered signal, that process's close of the queue, or its exit.
TEST_F(Mqueue, NotificationBelongsToTheRegisteredProcess) {
    // Mode 0666 lets the second process, another user, open the queue for both reading and
    // writing.
    const int a = open("/q", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(a, 0);
    as(1);
    const int b = open("/q", O_RDWR);
    ASSERT_GE(b, 0);
    struct proc* pa = &procs[0]->p;
    struct proc* pb = &procs[1]->p;
    const struct sigevent sa = signal_event(SIGUSR1, 11), sb = signal_event(SIGUSR2, 22);

    as(0);
    ASSERT_EQ(notify(a, &sa), 0);
    as(1);
    EXPECT_EQ(notify(b, &sb), EBUSY);
    EXPECT_EQ(notify(b, nullptr), EBUSY);  // not b's to remove
    // A message on the empty queue signals a, once.
    ASSERT_EQ(send(b, "m1", 0), 0);
    // The first message used the registration up, and the queue is no longer empty, so this one
    // posts nothing and the count stays at 1.
    ASSERT_EQ(send(b, "m2", 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].p, pa);
    EXPECT_EQ(sent[0].signo, SIGUSR1);
    EXPECT_EQ(sent[0].code, SI_MESGQ);
    EXPECT_EQ(sent[0].value, 11);
    ASSERT_EQ(receive(b, nullptr, nullptr), 0);
    ASSERT_EQ(receive(b, nullptr, nullptr), 0);
    // Consumed: b may register now, and a cannot take it away.
    ASSERT_EQ(notify(b, &sb), 0);
    as(0);
    EXPECT_EQ(notify(a, nullptr), EBUSY);
    EXPECT_EQ(notify(a, &sa), EBUSY);
    as(1);
    EXPECT_EQ(notify(b, nullptr), 0);
    EXPECT_EQ(notify(b, nullptr), 0);  // nobody registered: nothing to do

    // b's last close of the queue drops b's registration; closing one of
    // two descriptors keeps it.
    const int b_second = open("/q", O_RDONLY);
    ASSERT_GE(b_second, 0);
    ASSERT_EQ(notify(b, &sb), 0);
    EXPECT_EQ(close(b_second), 0);
    as(0);
    EXPECT_EQ(notify(a, &sa), EBUSY);
    as(1);
    EXPECT_EQ(close(b), 0);
    as(0);
    sent.clear();
    ASSERT_EQ(send(a, "m3", 0), 0);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(receive(a, nullptr, nullptr), 0);

    // So does b's exit, even while b's file lives on elsewhere.
    as(1);
    const int b2 = open("/q", O_RDWR);
    ASSERT_GE(b2, 0);
    ASSERT_EQ(notify(b2, &sb), 0);
    // Runs only the exit hooks and leaves b2 open, so the loss of the registration comes from the
    // hook and not from a close.
    doexithooks(pb);
    as(0);
    ASSERT_EQ(send(a, "m4", 0), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(notify(a, &sa), 0);
    // 64 is past the last signal number. A registration already exists at this point, so EINVAL
    // rather than EBUSY shows that the number is checked first.
    const struct sigevent bad = signal_event(64, 0);
    EXPECT_EQ(notify(a, &bad), EINVAL);
}

// The registration lasts while the process has the queue open through
// any descriptor: closing one of two leaves it, whichever registered.
TEST_F(Mqueue, NotificationLastsUntilTheProcesssLastClose) {
    // The first descriptor makes the registration in every row. One message is then sent: it must
    // signal once while either descriptor is open, and not at all when both are closed.
    const struct {
        const char* what;
        int close_first, close_second;  // 1: close that descriptor
        size_t signals;
    } cases[] = {
        {"the other descriptor closed", 0, 1, 1},
        {"the registering descriptor closed", 1, 0, 1},
        {"both closed", 1, 1, 0},
    };
    const struct sigevent sev = signal_event(SIGUSR1, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        as(0);
        const int first = open("/q", O_RDWR | O_CREAT, 0666);
        const int second = open("/q", O_RDWR);
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        ASSERT_EQ(notify(first, &sev), 0);
        if (c.close_first) { ASSERT_EQ(close(first), 0); }
        if (c.close_second) { ASSERT_EQ(close(second), 0); }
        as(1);
        // The other process sends through a descriptor of its own, since in the last row the
        // registered process has none left. The name keeps the queue alive meanwhile.
        const int sender = open("/q", O_RDWR);
        ASSERT_GE(sender, 0);
        sent.clear();
        ASSERT_EQ(send(sender, "m", 0), 0);
        EXPECT_EQ(sent.size(), c.signals);
        ASSERT_EQ(receive(sender, nullptr, nullptr), 0);
        EXPECT_EQ(close(sender), 0);
        as(0);
        if (!c.close_first) { EXPECT_EQ(close(first), 0); }
        if (!c.close_second) { EXPECT_EQ(close(second), 0); }
        // The next round then creates a new queue, with no registration or message carried over.
        ASSERT_EQ(unlink("/q"), 0);
    }
}

// A read or a write of one int node, as the kernel itself makes them.
int mq_sysctl(std::vector<int> name, int* oldv, const int* newv) {
    size_t len = sizeof(int);
    int nv = newv != nullptr ? *newv : 0;
    // A null oldv makes this a pure write and a null newv a pure read, as the matching pointer and
    // length go out null or zero.
    return old_sysctl(name.data(), static_cast<u_int>(name.size()), oldv, oldv != nullptr ? &len : nullptr,
                      newv != nullptr ? &nv : nullptr, newv != nullptr ? sizeof nv : 0, nullptr);
}

// The version node, and settings that refuse values that would let a send
// ask for an allocation out of bounds.
TEST_F(Mqueue, SettingsTakeOnlySafeValues) {
    std::vector<int> posix_msg = {1, sysctl_test::child_number(std::vector<int>{1}, "posix_msg")};
    int v = 0;
    ASSERT_EQ(mq_sysctl(posix_msg, &v, nullptr), 0);
    EXPECT_EQ(v, 200112);
    const std::vector<int> node = {1, sysctl_test::child_number(std::vector<int>{1}, "mqueue")};
    ASSERT_GT(node[1], 0);
    // An accepted value stays in force for the rows after it. For mq_max_msgsize 21 and 1048576
    // are taken while 20 and 1048577 are refused; the last accepted row leaves 21, which the
    // one-byte queue after the loop relies on.
    struct setting_case {
        const char* name;
        unsigned int* var;
        int value;
        int error;
    } cases[] = {
        {"mq_max_msgsize", &mq_max_msgsize, 0, EINVAL},
        {"mq_max_msgsize", &mq_max_msgsize, 20, EINVAL},
        {"mq_max_msgsize", &mq_max_msgsize, -1, EINVAL},
        {"mq_max_msgsize", &mq_max_msgsize, (1 << 20) + 1, EINVAL},
        {"mq_max_msgsize", &mq_max_msgsize, 1 << 20, 0},
        {"mq_max_msgsize", &mq_max_msgsize, 21, 0},
        {"mq_def_maxmsg", &mq_def_maxmsg, -5, EINVAL},
        {"mq_def_maxmsg", &mq_def_maxmsg, 8, 0},
        {"mq_prio_max", &mq_prio_max, 64, 0},
        {"mq_open_max", &mq_open_max, 0, EINVAL},
        {"mq_max_maxmsg", &mq_max_maxmsg, 100, 0},
    };
    // Holds every setting the cases write, in the order the restore at the end reads them back. A
    // setting added to the table needs a place in both.
    const unsigned saved[] = {mq_open_max, mq_prio_max, mq_max_msgsize, mq_def_maxmsg, mq_max_maxmsg};
    for (const setting_case& c : cases) {
        std::vector<int> path = node;
        path.push_back(sysctl_test::child_number(node, c.name));
        // A refused write must leave the variable at this value, and reading the node afterwards
        // must agree with the variable either way.
        const unsigned before = *c.var;
        EXPECT_EQ(mq_sysctl(path, nullptr, &c.value), c.error) << c.name << " " << c.value;
        EXPECT_EQ(*c.var, c.error == 0 ? static_cast<unsigned>(c.value) : before) << c.name << " " << c.value;
        ASSERT_EQ(mq_sysctl(path, &v, nullptr), 0);
        EXPECT_EQ(static_cast<unsigned>(v), *c.var);
    }
    // With the smallest message size a one-byte message is all there is.
    const int mqd = open_small("/q", 1, 1);
    ASSERT_GE(mqd, 0);
    EXPECT_EQ(send(mqd, "x", 0), 0);
    EXPECT_EQ(close(mqd), 0);
    mq_open_max = saved[0], mq_prio_max = saved[1], mq_max_msgsize = saved[2], mq_def_maxmsg = saved[3],
    mq_max_maxmsg = saved[4];
}

std::string printed;
// A printf-like function to hand to the list printer. Each call is cut at 255 characters, so a
// single piece of output must stay shorter than that to compare equal.
void print_to_string(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printed += buf;
}

TEST_F(Mqueue, TheDebuggerListShowsEachNamedQueue) {
    const int mqd = open_small("/q", 3, 40);
    ASSERT_GE(mqd, 0);
    ASSERT_EQ(send(mqd, "x", 0), 0);
    printed.clear();
    mqueue_print_list(print_to_string);
    char want[256];
    // /q is the only queue, so the head of the list is its address. The mode is printed in
    // hexadecimal, octal 0600 as 180, followed by the open flags, one reference, the limits 3 and
    // 40, and the one message waiting.
    snprintf(want, sizeof want, "%20s %10p %8x %8x %3u %6lu %6lu %6lu\n", "/q", static_cast<void*>(mqueue_head.lh_first),
             0600u, static_cast<unsigned>(O_RDWR | O_CREAT), 1u, 3ul, 40ul, 1ul);
    EXPECT_EQ(printed, std::string("Global list of the message queues:\n") +
                           "                Name        Ptr     Mode    Flags Ref MaxMsg MsgSze CurMsg\n" + want);
    EXPECT_EQ(close(mqd), 0);
}

TEST_F(Mqueue, TheModuleStaysWhileAQueueIsNamed) {
    const int mqd = open("/q", O_RDWR | O_CREAT);
    ASSERT_GE(mqd, 0);
    EXPECT_EQ(close(mqd), 0);
    // No descriptor is open any more, so the name by itself causes this refusal.
    EXPECT_EQ(mqueue_modcmd(MODULE_CMD_FINI, nullptr), EBUSY);
    // Still in service.
    EXPECT_GE(open("/q", O_RDONLY), 0);
    // A module command that is not supported is answered with ENOTTY.
    EXPECT_EQ(mqueue_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
}

}  // namespace
