// Semaphores through their call handlers: the name rules, the value
// limit, waits with deadlines, destroy's refusals, unlink while open, the
// named limit and the write-permission listener.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/tests/posix_ipc_test_support.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/ksem.h"
#include "sys/syscallargs_mqueue.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "tests/host/host_threads.h"

// Drives the semaphore system-call handlers directly, packing each argument structure by hand and
// checking both the returned error and the kernel's own counters. The fixture loads the module
// before each test and unloads it after, and in between its helpers turn the handlers into short
// calls on ids. Ids are descriptors of the current process, so tests that switch process or start
// a thread must arrange which descriptor table is in use. Names created along the way are
// remembered and unlinked at the end, because a linked semaphore survives its last close and would
// still be counted.
extern "C" int (*sleepq_signal_hook)(struct lwp* l);

namespace {

using posix_ipc_test::ProcsTest;

// What report_signal hands to the sleep code; a test sets it before each wait it wants
// interrupted.
int signal_result;
int report_signal(struct lwp*) { return signal_result; }

class Ksem : public ProcsTest {
protected:
    register_t rv[2] = {};
    std::vector<std::string> named;  // unlinked at the end

    void SetUp() override {
        ProcsTest::SetUp();
        ASSERT_EQ(ksem_modcmd(MODULE_CMD_INIT, nullptr), 0);
    }
    // The order matters: names go first, then the base fixture's state, and only then must the
    // total be zero, before the module is taken out. Unlink results are ignored because a test may
    // have removed a name itself, or recorded it twice.
    void TearDown() override {
        as(0);
        for (const std::string& n : named) (void)unlink(n.c_str());
        ProcsTest::TearDown();
        EXPECT_EQ(nsems_total, 0u);
        EXPECT_EQ(ksem_modcmd(MODULE_CMD_FINI, nullptr), 0);
    }

    // The id, or minus the error.
    int open(const char* name, int oflag, mode_t mode = 0600, unsigned value = 0) {
        struct sys__ksem_open_args a{};
        ksem_id_t id = -1;
        SCARG(&a, name) = name;
        SCARG(&a, oflag) = oflag;
        SCARG(&a, mode) = mode;
        SCARG(&a, value) = value;
        SCARG(&a, idp) = &id;
        const int error = sys__ksem_open(curlwp, &a, rv);
        // Any successful open with O_CREAT is recorded, even one that found an existing semaphore.
        if (error == 0 && (oflag & O_CREAT) != 0) named.emplace_back(name);
        // Ids are never negative, so one int carries both outcomes: a missing name gives -ENOENT,
        // a first descriptor gives 0.
        return error != 0 ? -error : id;
    }
    // Makes an unnamed semaphore, with the same return convention as open; there is no name to
    // record, so closing or destroying it is what removes it.
    int init(unsigned value) {
        struct sys__ksem_init_args a{};
        ksem_id_t id = -1;
        SCARG(&a, value) = value;
        SCARG(&a, idp) = &id;
        const int error = sys__ksem_init(curlwp, &a, rv);
        return error != 0 ? -error : id;
    }
    // Shared by the calls whose only argument is an id. The result is the handler's error as it
    // stands, positive, unlike the negated errors of open and init.
    template <class A, class F>
    int on_id(F f, ksem_id_t id) {
        A a{};
        SCARG(&a, id) = id;
        return f(curlwp, &a, rv);
    }
    int post(ksem_id_t id) { return on_id<sys__ksem_post_args>(sys__ksem_post, id); }
    int wait(ksem_id_t id) { return on_id<sys__ksem_wait_args>(sys__ksem_wait, id); }
    int trywait(ksem_id_t id) { return on_id<sys__ksem_trywait_args>(sys__ksem_trywait, id); }
    int close(ksem_id_t id) { return on_id<sys__ksem_close_args>(sys__ksem_close, id); }
    int destroy(ksem_id_t id) { return on_id<sys__ksem_destroy_args>(sys__ksem_destroy, id); }
    int timedwait(ksem_id_t id, const struct timespec& ts) {
        struct sys__ksem_timedwait_args a{};
        SCARG(&a, id) = id;
        SCARG(&a, abstime) = &ts;
        return sys__ksem_timedwait(curlwp, &a, rv);
    }
    int getvalue(ksem_id_t id, unsigned* value) {
        struct sys__ksem_getvalue_args a{};
        SCARG(&a, id) = id;
        SCARG(&a, value) = value;
        return sys__ksem_getvalue(curlwp, &a, rv);
    }
    int unlink(const char* name) {
        struct sys__ksem_unlink_args a{};
        SCARG(&a, name) = name;
        return sys__ksem_unlink(curlwp, &a, rv);
    }
    unsigned value_of(ksem_id_t id) {
        // Starts at an unlikely value, so a call that succeeds without storing anything does not
        // pass for a count of 0.
        unsigned v = 12345;
        EXPECT_EQ(getvalue(id, &v), 0);
        return v;
    }
    // ksem_get returns with the semaphore locked and its file referenced; both are released here.
    // The pointer therefore stays good only while a descriptor or a name keeps the semaphore
    // alive.
    struct ksem* sem_of(ksem_id_t id) {
        struct ksem* ks = nullptr;
        EXPECT_EQ(ksem_get(id, &ks), 0);
        mutex_exit(&ks->ksm_lock);
        fd_putfile(static_cast<unsigned>(id));
        return ks;
    }
};

// The older convention's table reaches the calls past the module's
// entries: with the module out, those that need its lock and names answer
// ENOSYS; back in, they work.
TEST_F(Ksem, CallsReachedWhileTheModuleIsOutAreEnosys) {
    ASSERT_EQ(ksem_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(init(1), -ENOSYS);
    EXPECT_EQ(open("/out", O_CREAT, 0600, 1), -ENOSYS);
    EXPECT_EQ(unlink("/out"), ENOSYS);
    EXPECT_EQ(nsems_total, 0u);
    // Loaded again both to show that the calls recover and because TearDown expects a module it
    // can unload.
    ASSERT_EQ(ksem_modcmd(MODULE_CMD_INIT, nullptr), 0);
    const int id = init(1);
    ASSERT_GE(id, 0);
    EXPECT_EQ(destroy(id), 0);
}

TEST_F(Ksem, NameRules) {
    struct name_case {
        const char* name;
        int error;
    } cases[] = {
        {"/a", 0},
        {"/abcdefghijklm", 0},  // 14 characters
        {"/", EINVAL},
        {"a", EINVAL},
        {"ab", EINVAL},
        {"/a/b", EINVAL},
        {"/abcdefghijklmn", ENAMETOOLONG},  // 15
        {"/abcdefghijklmnopqrstu", ENAMETOOLONG},
    };
    for (const name_case& c : cases) {
        const int r = open(c.name, O_CREAT | O_EXCL, 0600, 1);
        EXPECT_EQ(r >= 0 ? 0 : -r, c.error) << c.name;
        if (r >= 0) {
            EXPECT_EQ(close(r), 0);
        }
    }
    // Address 8 is not readable, so copying the name in fails before any name rule is applied.
    EXPECT_EQ(open(reinterpret_cast<const char*>(8), O_CREAT), -EFAULT);
    // Only the two valid names were created, and closing their descriptors did not remove them.
    EXPECT_EQ(nsems, 2u);
}

TEST_F(Ksem, PostStopsAtTheLargestValue) {
    // Starting one below the limit, the first post reaches it and the second must fail without
    // wrapping or changing the value.
    const int id = init(KSEM_VALUE_MAX - 1);
    ASSERT_GE(id, 0);
    EXPECT_EQ(post(id), 0);
    EXPECT_EQ(value_of(id), KSEM_VALUE_MAX);
    EXPECT_EQ(post(id), EOVERFLOW);
    EXPECT_EQ(value_of(id), KSEM_VALUE_MAX);
    EXPECT_EQ(trywait(id), 0);
    EXPECT_EQ(value_of(id), KSEM_VALUE_MAX - 1);
    EXPECT_EQ(destroy(id), 0);
}

TEST_F(Ksem, TimedWaitChecksTheDeadlineAndRestoresTheWaiterCount) {
    const int id = init(0);
    ASSERT_GE(id, 0);
    struct timespec now;
    ASSERT_EQ(clock_gettime1(CLOCK_REALTIME, &now), 0);
    // The deadlines are absolute, so each row gives seconds relative to now: -now.tv_sec yields
    // second 0. Nanoseconds run from 0 to 999999999, which makes 1000000000 the first value too
    // large.
    struct deadline_case {
        const char* what;
        int64_t dsec;
        long nsec;
        int error;
    } cases[] = {
        {"nanoseconds 10^9", 10, 1000000000, EINVAL},
        {"negative nanoseconds", 10, -1, EINVAL},
        {"a second ago", -1, 0, ETIMEDOUT},
        {"the epoch", -now.tv_sec, 0, ETIMEDOUT},
    };
    for (const deadline_case& c : cases) {
        const struct timespec ts = {now.tv_sec + c.dsec, c.nsec};
        EXPECT_EQ(timedwait(id, ts), c.error) << c.what;
        // Checked after each failure, since a waiter left counted would make the final destroy
        // answer EBUSY.
        EXPECT_EQ(sem_of(id)->ksm_waiters, 0u) << c.what;
    }
    EXPECT_EQ(trywait(id), EAGAIN);
    EXPECT_EQ(sem_of(id)->ksm_waiters, 0u);
    // A deadline ahead runs out on the clock.
    const struct timespec later = {now.tv_sec + 2, 0};
    EXPECT_EQ(timedwait(id, later), ETIMEDOUT);
    // A value there is taken whatever the deadline.
    ASSERT_EQ(post(id), 0);
    const struct timespec past = {now.tv_sec - 1, 0};
    EXPECT_EQ(timedwait(id, past), 0);
    EXPECT_EQ(destroy(id), 0);
}

// An interrupted wait gives the signal's result and leaves no waiter
// counted, so destroy still works.
TEST_F(Ksem, ASignalEndsAWaitWithoutAWaiterLeft) {
    const int id = init(0);
    ASSERT_GE(id, 0);
    sleepq_signal_hook = report_signal;
    for (int sig : {EINTR, ERESTART}) {
        signal_result = sig;
        // The pending flag makes the sleep code consult the hook; it is cleared straight after the
        // wait so that later sleeps are not interrupted too.
        curlwp->l_flag |= LW_PENDSIG;
        EXPECT_EQ(wait(id), sig);
        curlwp->l_flag &= ~LW_PENDSIG;
        EXPECT_EQ(sem_of(id)->ksm_waiters, 0u);
    }
    // The hook is global and would otherwise carry over into later tests.
    sleepq_signal_hook = nullptr;
    EXPECT_EQ(destroy(id), 0);
}

// Passed to the waiting thread by address, so it must outlive that thread. A result of -1 means
// the wait has not returned yet.
struct waiter {
    struct proc* p;
    ksem_id_t id;
    int result = -1;
};

TEST_F(Ksem, DestroyRefusesWaitersAndNamedSemaphores) {
    const int id = init(0);
    ASSERT_GE(id, 0);
    waiter w{curlwp->l_proc, id};
    host::thread_start(
        "waiter",
        [](void* arg) {
            auto* w = static_cast<waiter*>(arg);
            // The id only has meaning in the test's descriptor table, so the thread adopts that
            // process and table. fd_hold takes the reference that fd_free drops when the wait is
            // over.
            curlwp->l_proc = w->p;
            curlwp->l_fd = w->p->p_fd;
            fd_hold(curlwp);
            w->result = do_ksem_wait(curlwp, w->id, false, nullptr);
            fd_free();
        },
        &w, 100);
    // Lets the thread run until it sleeps on the zero value; without this, destroy would find no
    // waiter and succeed.
    host::run_ready();
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(destroy(id), EBUSY);
    EXPECT_EQ(post(id), 0);
    host::run_all();
    EXPECT_EQ(w.result, 0);
    // The waiter consumed the post, so the value is back at 0 and destroy is allowed.
    EXPECT_EQ(value_of(id), 0u);
    EXPECT_EQ(destroy(id), 0);
    EXPECT_EQ(post(id), EINVAL);  // gone with its descriptor

    const int n = open("/named", O_CREAT, 0600, 0);
    ASSERT_GE(n, 0);
    // A named semaphore is refused even with no waiters: EINVAL here, not EBUSY.
    EXPECT_EQ(destroy(n), EINVAL);
    EXPECT_EQ(close(n), 0);
}

TEST_F(Ksem, AnUnlinkedSemaphoreServesItsHoldersUntilTheLastClose) {
    const int a = open("/s", O_CREAT, 0600, 1);
    ASSERT_GE(a, 0);
    const int b = open("/s", 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(sem_of(a), sem_of(b));
    EXPECT_EQ(unlink("/s"), 0);
    EXPECT_EQ(unlink("/s"), ENOENT);
    EXPECT_EQ(open("/s", 0), -ENOENT);
    // The value goes from 1 to 0 through one descriptor and back to 1 through the other, which
    // shows that both still share one semaphore.
    EXPECT_EQ(wait(a), 0);
    EXPECT_EQ(post(b), 0);
    EXPECT_EQ(value_of(a), 1u);
    // The two counters part here: nsems drops at the unlink, while nsems_total holds until the
    // last descriptor is closed.
    EXPECT_EQ(nsems, 0u);
    EXPECT_EQ(nsems_total, 1u);
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(nsems_total, 1u);
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(nsems_total, 0u);
    // The name makes a new one now.
    const int c = open("/s", O_CREAT, 0600, 5);
    ASSERT_GE(c, 0);
    EXPECT_EQ(value_of(c), 5u);
    EXPECT_EQ(close(c), 0);
    // A linked semaphore outlives its last close.
    EXPECT_EQ(nsems_total, 1u);
    const int d = open("/s", 0);
    ASSERT_GE(d, 0);
    EXPECT_EQ(value_of(d), 5u);
    EXPECT_EQ(close(d), 0);
}

TEST_F(Ksem, TheNamedLimitIsKsemMax) {
    std::vector<int> ids;
    for (int i = 0; i < ksem_max; i++) {
        const std::string name = "/l" + std::to_string(i);
        const int id = open(name.c_str(), O_CREAT, 0600, 0);
        ASSERT_GE(id, 0) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(open("/over", O_CREAT, 0600, 0), -ENFILE);
    // Unnamed semaphores are refused at the same point, although the table was filled with named
    // ones.
    EXPECT_EQ(init(0), -ENFILE);
    // Opening an existing one is no new semaphore, with O_CREAT too.
    for (int oflag : {0, O_CREAT}) {
        const int again = open("/l0", oflag);
        EXPECT_GE(again, 0) << oflag;
        EXPECT_EQ(close(again), 0);
    }
    // The malformed name gives EINVAL rather than ENFILE, so names are checked before the limit.
    EXPECT_EQ(open("/l0/x", O_CREAT), -EINVAL);
    EXPECT_EQ(nsems, static_cast<unsigned>(ksem_max));
    for (int id : ids) EXPECT_EQ(close(id), 0);
}

TEST_F(Ksem, BadIdsAndOtherCalls) {
    unsigned v;
    EXPECT_EQ(post(-1), EINVAL);
    EXPECT_EQ(post(300), EINVAL);
    EXPECT_EQ(getvalue(300, &v), EINVAL);
    // Close reports a bad descriptor as EBADF, where the other calls above report a bad id as
    // EINVAL.
    EXPECT_EQ(close(300), EBADF);
    EXPECT_EQ(close(-1), EBADF);
    const int id = init(3);
    ASSERT_GE(id, 0);
    EXPECT_EQ(id, 0);  // the lowest free descriptor, copied out as the id
    EXPECT_EQ(getvalue(id, reinterpret_cast<unsigned*>(8)), EFAULT);
    struct sys__ksem_init_args a{};
    SCARG(&a, value) = 0;
    SCARG(&a, idp) = reinterpret_cast<ksem_id_t*>(8);
    EXPECT_EQ(sys__ksem_init(curlwp, &a, rv), EFAULT);
    // Still only the first semaphore: the one whose id could not be copied out has been released
    // again.
    EXPECT_EQ(nsems_total, 1u);
    EXPECT_EQ(close(id), 0);
    EXPECT_EQ(nsems_total, 0u);
}

TEST_F(Ksem, ReadingGivesTheName) {
    const int id = open("/rd", O_CREAT, 0640, 2);
    ASSERT_GE(id, 0);
    struct file* fp = fd_getfile(static_cast<unsigned>(id));
    ASSERT_NE(fp, nullptr);
    char buf[32] = {};
    struct iovec iov = {buf, sizeof buf};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = sizeof buf;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    EXPECT_EQ(fp->f_fileops->fo_read(fp, &fp->f_offset, &uio, fp->f_cred, 0), 0);
    // The three characters of the name and its terminating zero: 32 bytes offered, 28 left over.
    EXPECT_EQ(sizeof buf - uio.uio_resid, 4u);
    EXPECT_STREQ(buf, "/rd");
    fd_putfile(static_cast<unsigned>(id));
    EXPECT_EQ(close(id), 0);
}

// The listener allows a write bit that applies to the caller; otherwise
// the security model decides (root only).
TEST_F(Ksem, ListenerGrantsByWriteBits) {
    struct perm_case {
        const char* what;
        mode_t mode;
        uid_t opener;
        bool same_group;
        int error;
    } cases[] = {
        {"owner with owner write", 0200, kauth_test::kUser, false, 0},
        {"owner with only read", 0444, kauth_test::kUser, false, EACCES},
        {"group with group write", 0020, kauth_test::kUser + 1, true, 0},
        {"group with only owner write", 0600, kauth_test::kUser + 1, true, EACCES},
        {"other with other write", 0002, kauth_test::kUser + 1, false, 0},
        {"other without", 0660, kauth_test::kUser + 1, false, EACCES},
        {"root", 0000, kauth_test::kRoot, false, 0},
    };
    // Process 0 creates the semaphore with the row's mode, then process 1 tries to open and unlink
    // it under the row's credential. With mode 0600, a group member gets EACCES because the
    // owner's write bit does not apply to it.
    for (const perm_case& c : cases) {
        as(0);
        const int id = open("/p", O_CREAT | O_EXCL, c.mode, 0);
        ASSERT_GE(id, 0) << c.what;
        struct ksem* ks = sem_of(id);
        kauth_cred_t cred = kauth_test::cred_of(c.opener);
        // Taking the semaphore's own group makes the group bits apply, whatever group the creator
        // had.
        if (c.same_group) kauth_cred_setegid(cred, ks->ksm_gid);
        as(1);
        kauth_cred_t own = curlwp->l_cred;
        curlwp->l_cred = cred;
        const int r = open("/p", 0);
        EXPECT_EQ(r >= 0 ? 0 : -r, c.error) << c.what;
        if (r >= 0) {
            EXPECT_EQ(close(r), 0);
        }
        EXPECT_EQ(unlink("/p"), c.error) << c.what;
        // The thread's own credential goes back before the borrowed one is freed, so l_cred does
        // not keep pointing at the borrowed one.
        curlwp->l_cred = own;
        kauth_cred_free(cred);
        as(0);
        if (c.error != 0) {
            kauth_test::acting_as root(kauth_test::kRoot);
            // Where the unlink was refused the name is still there, and the next row's O_EXCL open
            // of it would fail.
            EXPECT_EQ(unlink("/p"), 0) << c.what;
        }
        EXPECT_EQ(close(id), 0);
    }
}

}  // namespace
