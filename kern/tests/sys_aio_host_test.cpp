// Asynchronous I/O on the host: the checks a request passes before it is
// queued (and that a refused one leaves the user's block untouched),
// duplicate identities, both limits, cancellation's matching rules, the
// status calls, the zero waits, the settings' rules and the debugger dump.
// The test process gets its record without a worker, so what is queued
// stays queued.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/sys_aio_internal.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/syscallargs_aio.h"
#include "sys/sysctl.h"
#include "tests/host/host_threads.h"

namespace {

int o_rw(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return 0; }
int o_none() { return EOPNOTSUPP; }
const struct fileops o_ops = {
    o_rw,
    o_rw,
    [](struct file*, unsigned long, void*) { return o_none(); },
    [](struct file*, unsigned, void*) { return o_none(); },
    [](struct file*, int) { return 0; },
    [](struct file*, struct stat*) { return o_none(); },
    [](struct file*) { return 0; },
    [](struct file*, struct knote*) { return o_none(); },
    [](struct file*) {},
    nullptr,
};

// A control block somewhere user space can reach (the host's first page
// stands for a faulting address).
struct aiocb valid_block(int fd, void* buf) {
    struct aiocb cb;
    memset(&cb, 0, sizeof(cb));
    cb.aio_fildes = fd;
    cb.aio_buf = buf;
    cb.aio_nbytes = 16;
    cb.aio_offset = 32;
    return cb;
}

bool same_bytes(const struct aiocb& a, const struct aiocb& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

std::vector<std::string> printed;
void record(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printed.emplace_back(buf);
}

class Aio : public ::testing::Test, protected fd_test::test_process {
protected:
    register_t rv[2] = {};
    char buf[64] = {};
    int saved_max = 0, saved_listio = 0;

    void SetUp() override {
        static bool up;
        if (!up) {
            sysctl_basenode_init();  // kern, for the settings
            ASSERT_EQ(aio_modcmd(MODULE_CMD_INIT, nullptr), 0);
            up = true;
        }
        start(5150);
        tp.p_aio = aioproc_alloc();
        saved_max = aio_max;
        saved_listio = aio_listio_max;
        printed.clear();
    }
    void TearDown() override {
        if (tp.p_aio != nullptr) aio_exit(&tp, tp.p_aio);
        EXPECT_EQ(aio_jobs_count, 0u);
        aio_max = saved_max;
        aio_listio_max = saved_listio;
        finish();
    }
    struct aioproc* aio() { return static_cast<struct aioproc*>(tp.p_aio); }
    itailq<&aio_job::list> queue() { return itailq<&aio_job::list>(aio()->jobs_queue); }
    // What the worker does when it takes the first job, and an undo.
    struct aio_job* take_running() {
        struct aio_job* job = queue().remove_head();
        aio()->curjob = job;
        aio()->jobs_count--;
        aio_jobs_count = aio_jobs_count - 1;
        return job;
    }
    void put_back() {
        queue().insert_tail(aio()->curjob);
        aio()->curjob = nullptr;
        aio()->jobs_count++;
        aio_jobs_count = aio_jobs_count + 1;
    }
    int open_file(uint32_t flags = FREAD | FWRITE) {
        struct file* fp = nullptr;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_fileops = &o_ops;
        fp->f_filetype = FTYPE_VNODE;
        fp->f_openflags = flags;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    int cancel(int fd, struct aiocb* cb) {
        struct sys_aio_cancel_args a{};
        SCARG(&a, fildes) = fd;
        SCARG(&a, aiocbp) = cb;
        rv[0] = -77;
        return sys_aio_cancel(curlwp, &a, rv);
    }
    int error_of(struct aiocb* cb) {
        struct sys_aio_error_args a{};
        SCARG(&a, aiocbp) = cb;
        rv[0] = -77;
        return sys_aio_error(curlwp, &a, rv);
    }
    int return_of(struct aiocb* cb) {
        struct sys_aio_return_args a{};
        SCARG(&a, aiocbp) = cb;
        rv[0] = -77;
        return sys_aio_return(curlwp, &a, rv);
    }
    int listio(int mode, struct aiocb* const* list, int nent, struct sigevent* sig) {
        struct sys_lio_listio_args a{};
        SCARG(&a, mode) = mode;
        SCARG(&a, list) = list;
        SCARG(&a, nent) = nent;
        SCARG(&a, sig) = sig;
        return sys_lio_listio(curlwp, &a, rv);
    }
    int suspend(const struct aiocb* const* list, int nent, const struct timespec* ts) {
        struct sys___aio_suspend50_args a{};
        SCARG(&a, list) = list;
        SCARG(&a, nent) = nent;
        SCARG(&a, timeout) = ts;
        return sys___aio_suspend50(curlwp, &a, rv);
    }
};

// What a request must satisfy before anything is queued or written back.
TEST_F(Aio, EnqueueChecksLeaveRefusedBlocksUntouched) {
    const int fd = open_file();
    struct enqueue_case {
        const char* what;
        int op;
        void (*edit)(struct aiocb*);
        int error;
        bool queued;
    } const cases[] = {
        {"a plain read", AIOOP_READ, [](struct aiocb*) {}, 0, true},
        {"signal 63", AIOOP_WRITE, [](struct aiocb* c) { c->aio_sigevent.sigev_signo = 63; }, 0, true},
        {"signal 64", AIOOP_READ, [](struct aiocb* c) { c->aio_sigevent.sigev_signo = 64; }, EINVAL, false},
        {"negative signal", AIOOP_READ, [](struct aiocb* c) { c->aio_sigevent.sigev_signo = -1; }, EINVAL, false},
        {"notify 3", AIOOP_READ, [](struct aiocb* c) { c->aio_sigevent.sigev_notify = 3; }, 0, true},
        {"notify 4", AIOOP_READ, [](struct aiocb* c) { c->aio_sigevent.sigev_notify = 4; }, EINVAL, false},
        {"null buffer", AIOOP_READ, [](struct aiocb* c) { c->aio_buf = nullptr; }, EINVAL, false},
        {"2^31 - 1 bytes", AIOOP_READ, [](struct aiocb* c) { c->aio_nbytes = 0x7fffffff; }, 0, true},
        {"2^31 bytes", AIOOP_WRITE, [](struct aiocb* c) { c->aio_nbytes = 0x80000000u; }, EINVAL, false},
        {"zero bytes", AIOOP_READ, [](struct aiocb* c) { c->aio_nbytes = 0; }, 0, true},
        {"sync, no buffer", AIOOP_SYNC, [](struct aiocb* c) { c->aio_buf = nullptr; }, 0, true},
        {"data sync, huge count", AIOOP_DSYNC, [](struct aiocb* c) { c->aio_nbytes = 0x80000000u; }, 0, true},
        {"list read", 0, [](struct aiocb* c) { c->aio_lio_opcode = LIO_READ; }, 0, true},
        {"list write", 0, [](struct aiocb* c) { c->aio_lio_opcode = LIO_WRITE; }, 0, true},
        {"list no-op", 0, [](struct aiocb* c) { c->aio_lio_opcode = LIO_NOP; }, 0, false},
        {"list opcode 3", 0, [](struct aiocb* c) { c->aio_lio_opcode = 3; }, EINVAL, false},
        {"list no-op, null buffer", 0, [](struct aiocb* c) { c->aio_lio_opcode = LIO_NOP, c->aio_buf = nullptr; }, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct aiocb cb = valid_block(fd, buf);
        c.edit(&cb);
        const struct aiocb before = cb;
        const unsigned queued = aio()->jobs_count;
        EXPECT_EQ(aio_enqueue_job(c.op, &cb, nullptr), c.error);
        EXPECT_EQ(aio()->jobs_count, queued + (c.queued ? 1 : 0));
        if (c.queued) {
            EXPECT_EQ(cb._state, AIOJOB_INPROGRESS);
            EXPECT_EQ(cb._errno, EINPROGRESS);
            EXPECT_EQ(cb._retval, -1);
            EXPECT_EQ(cancel(fd, &cb), 0);
            EXPECT_EQ(rv[0], AIO_CANCELED);
        } else {
            EXPECT_TRUE(same_bytes(cb, before));
        }
    }
    EXPECT_EQ(aio_jobs_count, 0u);
    // A block user space cannot reach.
    EXPECT_EQ(aio_enqueue_job(AIOOP_READ, reinterpret_cast<void*>(64), nullptr), EFAULT);
}

// One identity is queued once; the block keeps the first request's state.
TEST_F(Aio, DuplicateSubmissionIsRefused) {
    const int fd = open_file();
    struct aiocb cb = valid_block(fd, buf);
    ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &cb, nullptr), 0);
    struct aiocb after_first = cb;
    EXPECT_EQ(aio_enqueue_job(AIOOP_WRITE, &cb, nullptr), EINVAL);
    EXPECT_TRUE(same_bytes(cb, after_first));
    // While it runs, too.
    take_running();
    EXPECT_EQ(aio_enqueue_job(AIOOP_READ, &cb, nullptr), EINVAL);
    put_back();
    EXPECT_EQ(aio()->jobs_count, 1u);
}

// Both limits refuse with EAGAIN before the block is written: the
// system-wide count and the per-process queue.
TEST_F(Aio, FullQueuesLeaveTheBlockUntouched) {
    const int fd = open_file();
    struct limit_case {
        const char* what;
        int max, listio_max;
    } const cases[] = {
        {"system-wide", 2, 2},
        {"per process", 100, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        aio_max = c.max;
        aio_listio_max = c.listio_max;
        struct aiocb q[3] = {valid_block(fd, buf), valid_block(fd, buf), valid_block(fd, buf)};
        ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &q[0], nullptr), 0);
        ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &q[1], nullptr), 0);
        const struct aiocb before = q[2];
        EXPECT_EQ(aio_enqueue_job(AIOOP_READ, &q[2], nullptr), EAGAIN);
        EXPECT_TRUE(same_bytes(q[2], before));
        EXPECT_EQ(aio()->jobs_count, 2u);
        EXPECT_EQ(aio_jobs_count, 2u);
        EXPECT_EQ(cancel(fd, nullptr), 0);
        EXPECT_EQ(rv[0], AIO_CANCELED);
    }
}

// Cancellation: by descriptor, by block (which must be that descriptor's),
// what is running, and what is already done.
TEST_F(Aio, CancelMatchesByDescriptorOrBlock) {
    const int a = open_file(), b = open_file();
    struct aiocb a1 = valid_block(a, buf), a2 = valid_block(a, buf), b1 = valid_block(b, buf);
    ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &a1, nullptr), 0);
    ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &a2, nullptr), 0);
    ASSERT_EQ(aio_enqueue_job(AIOOP_WRITE, &b1, nullptr), 0);
    struct cancel_case {
        const char* what;
        int fd;
        struct aiocb* cb;
        int error;
        int result;
        unsigned left;
    } const cases[] = {
        {"a block of another descriptor", b, &a1, EBADF, -77, 3},
        {"a descriptor that is not open", 40, nullptr, EBADF, -77, 3},
        {"one block", a, &a1, 0, AIO_CANCELED, 2},
        {"the same block again", a, &a1, 0, AIO_ALLDONE, 2},
        {"the rest of a descriptor", a, nullptr, 0, AIO_CANCELED, 1},
        {"a descriptor with nothing queued", a, nullptr, 0, AIO_ALLDONE, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cancel(c.fd, c.cb), c.error);
        EXPECT_EQ(rv[0], c.result);
        EXPECT_EQ(aio()->jobs_count, c.left);
        EXPECT_EQ(aio_jobs_count, c.left);
    }
    for (struct aiocb* cb : {&a1, &a2}) {
        EXPECT_EQ(cb->_state, AIOJOB_DONE);
        EXPECT_EQ(cb->_errno, ECANCELED);
    }
    EXPECT_EQ(b1._state, AIOJOB_INPROGRESS);
    // The job in progress is not cancelled, by descriptor or by block;
    // a queued one of the same descriptor still goes.
    ASSERT_EQ(take_running()->aiocb_uptr, &b1);
    struct aiocb b2 = valid_block(b, buf);
    ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &b2, nullptr), 0);
    EXPECT_EQ(cancel(b, &b1), 0);
    EXPECT_EQ(rv[0], AIO_NOTCANCELED);
    EXPECT_EQ(b2._state, AIOJOB_INPROGRESS);
    EXPECT_EQ(cancel(b, nullptr), 0);
    EXPECT_EQ(rv[0], AIO_NOTCANCELED);
    EXPECT_EQ(b2._errno, ECANCELED);
    EXPECT_EQ(b1._state, AIOJOB_INPROGRESS);
    put_back();
    EXPECT_EQ(cancel(b, &b1), 0);
    EXPECT_EQ(rv[0], AIO_CANCELED);
    // Without the facility nothing can be cancelled.
    aio_exit(&tp, tp.p_aio);
    EXPECT_EQ(cancel(a, nullptr), 0);
    EXPECT_EQ(rv[0], AIO_NOTCANCELED);
}

// List I/O: the call's own checks, then each entry queued on its own.  A
// bad entry makes the list EIO at once even with LIO_WAIT (nothing runs
// the good ones here, so a wait would never end); the good ones stay
// queued until cancelled.
TEST_F(Aio, ListChecksAndABadEntry) {
    const int fd = open_file();
    struct aiocb good = valid_block(fd, buf), bad = valid_block(fd, buf), nop = valid_block(fd, buf);
    good.aio_lio_opcode = LIO_WRITE;
    bad.aio_lio_opcode = 5;
    nop.aio_lio_opcode = LIO_NOP;
    struct aiocb* const one[1] = {&good};
    struct aiocb* const mixed[4] = {&good, nullptr, &bad, &nop};
    struct sigevent sig64 = {};
    sig64.sigev_notify = SIGEV_SIGNAL;
    sig64.sigev_signo = 64;
    struct list_case {
        const char* what;
        int mode;
        struct aiocb* const* list;
        int nent;
        struct sigevent* sig;
        int error;
    } const cases[] = {
        {"no entries", LIO_WAIT, one, 0, nullptr, EINVAL},
        {"negative count", LIO_NOWAIT, one, -3, nullptr, EINVAL},
        {"more than the list limit", LIO_NOWAIT, one, 513, nullptr, EINVAL},
        {"an unknown mode", 2, one, 1, nullptr, EINVAL},
        {"a list signal 64", LIO_NOWAIT, one, 1, &sig64, EINVAL},
        {"a list signal out of reach", LIO_NOWAIT, one, 1, reinterpret_cast<struct sigevent*>(32), EFAULT},
        {"a list out of reach", LIO_WAIT, reinterpret_cast<struct aiocb* const*>(64), 1, nullptr, EFAULT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listio(c.mode, c.list, c.nent, c.sig), c.error);
        EXPECT_EQ(aio()->jobs_count, 0u);
        EXPECT_EQ(good._state, AIOJOB_NONE);
    }
    aio_max = 2;
    struct aiocb* const three[3] = {&good, &good, &good};
    EXPECT_EQ(listio(LIO_NOWAIT, three, 3, nullptr), EAGAIN);
    aio_max = saved_max;
    EXPECT_EQ(listio(LIO_WAIT, mixed, 4, nullptr), EIO);
    EXPECT_EQ(good._state, AIOJOB_INPROGRESS);
    EXPECT_EQ(bad._state, AIOJOB_NONE);
    EXPECT_EQ(nop._state, AIOJOB_NONE);
    EXPECT_EQ(aio()->jobs_count, 1u);
    EXPECT_EQ(queue().first()->aio_op, AIOOP_WRITE);
    ASSERT_NE(queue().first()->lio, nullptr);
    EXPECT_EQ(queue().first()->lio->refcnt, 1u);  // the job's; the caller's is gone
    // The list goes with its last job.
    EXPECT_EQ(cancel(fd, &good), 0);
    EXPECT_EQ(rv[0], AIO_CANCELED);
    // A second list with the same block twice: the second entry is refused.
    good._state = AIOJOB_NONE;
    struct aiocb* const twice[2] = {&good, &good};
    EXPECT_EQ(listio(LIO_NOWAIT, twice, 2, nullptr), EIO);
    EXPECT_EQ(aio()->jobs_count, 1u);
    // Left queued: the exit hook frees it and its list.
}

// A cancelled job whose block cannot be written back makes the call fail.
TEST_F(Aio, CancelReportsAFaultingBlock) {
    const int fd = open_file();
    struct aiocb cb = valid_block(fd, buf);
    ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &cb, nullptr), 0);
    queue().first()->aiocb_uptr = reinterpret_cast<void*>(128);
    EXPECT_EQ(cancel(fd, nullptr), EFAULT);
    EXPECT_EQ(aio()->jobs_count, 0u);
}

// The status calls read the block: never submitted, in progress, done,
// collected.
TEST_F(Aio, StatusCallsFollowTheBlock) {
    struct aiocb cb;
    memset(&cb, 0, sizeof(cb));
    EXPECT_EQ(error_of(&cb), EINVAL);
    EXPECT_EQ(return_of(&cb), EINVAL);
    cb._state = AIOJOB_INPROGRESS;
    cb._errno = EINPROGRESS;
    EXPECT_EQ(error_of(&cb), 0);
    EXPECT_EQ(rv[0], EINPROGRESS);
    EXPECT_EQ(return_of(&cb), EINVAL);
    cb._state = AIOJOB_DONE;
    cb._errno = 0;
    cb._retval = 12;
    EXPECT_EQ(error_of(&cb), 0);
    EXPECT_EQ(rv[0], 0);
    EXPECT_EQ(return_of(&cb), 0);
    EXPECT_EQ(rv[0], 12);
    EXPECT_EQ(cb._state, AIOJOB_NONE);
    EXPECT_EQ(cb._retval, -1);
    // Collected once only.
    EXPECT_EQ(return_of(&cb), EINVAL);
    EXPECT_EQ(error_of(&cb), EINVAL);
    EXPECT_EQ(error_of(reinterpret_cast<struct aiocb*>(8)), EFAULT);
}

// Waits that must not wait: no entries (EAGAIN, as this system answers),
// too many, a zero time-out with nothing done, and a done entry (found
// with a zero time-out too).
TEST_F(Aio, SuspendWithoutWaiting) {
    const int fd = open_file();
    struct aiocb queued = valid_block(fd, buf), done = valid_block(fd, buf);
    ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &queued, nullptr), 0);
    done._state = AIOJOB_DONE;
    const struct timespec zero = {0, 0};
    const struct aiocb* const only_queued[2] = {&queued, nullptr};
    const struct aiocb* const with_done[2] = {&queued, &done};
    EXPECT_EQ(suspend(only_queued, 0, &zero), EAGAIN);
    EXPECT_EQ(suspend(only_queued, -1, nullptr), EAGAIN);
    EXPECT_EQ(suspend(only_queued, aio_listio_max + 1, nullptr), EAGAIN);
    EXPECT_EQ(suspend(only_queued, 2, &zero), EAGAIN);
    EXPECT_EQ(suspend(with_done, 2, nullptr), 0);
    // A zero time-out still finds the done one.
    EXPECT_EQ(suspend(with_done, 2, &zero), 0);
    EXPECT_EQ(suspend(reinterpret_cast<const struct aiocb* const*>(16), 1, nullptr), EFAULT);
}

// Ticks of a wait at 100 Hz: milliseconds scaled two ways around 131072,
// a short non-zero wait rounded up to one tick, zero and negatives none.
TEST_F(Aio, TimeoutTicks) {
    struct tick_case {
        int64_t sec;
        long nsec;
        int ticks;
    } const cases[] = {
        {0, 0, 0},          {0, 1, 1},           {0, 9999999, 1},       {0, 20000000, 2},
        {1, 500000000, 150}, {131, 71000000, 13107}, {131, 72000000, 13100}, {200, 0, 20000},
        {-1, 0, -100},      {1LL << 40, 0, INT32_MAX},  {INT64_MAX, 999999999, INT32_MAX}, {INT64_MIN, 0, -1},
    };
    for (const auto& c : cases) {
        struct timespec ts = {static_cast<time_t>(c.sec), c.nsec};
        EXPECT_EQ(aio_timeout_ticks(&ts, 100), c.ticks) << c.sec << "s " << c.nsec << "ns";
    }
}

// The settings written through the tree, one after another: both stay at
// least 1 and the list limit never above the total; a refused write leaves
// the old value.  The version node is read-only.
constexpr int kCtlKern = 1;

TEST_F(Aio, SettingsWritesThroughTheTree) {
    const int kern[1] = {kCtlKern};
    const int max_num = sysctl_test::child_number(kern, 1, "aio_max");
    const int listio_num = sysctl_test::child_number(kern, 1, "aio_listio_max");
    const int version_num = sysctl_test::child_number(kern, 1, "posix_aio");
    ASSERT_GE(max_num, 0);
    ASSERT_GE(listio_num, 0);
    ASSERT_GE(version_num, 0);
    auto write = [](int num, int value) {
        const int name[2] = {kCtlKern, num};
        return old_sysctl(const_cast<int*>(name), 2, nullptr, nullptr, &value, sizeof value, nullptr);
    };
    auto read = [](int num) {
        const int name[2] = {kCtlKern, num};
        int v = -1;
        size_t len = sizeof v;
        EXPECT_EQ(old_sysctl(const_cast<int*>(name), 2, &v, &len, nullptr, 0, nullptr), 0);
        return v;
    };
    EXPECT_EQ(read(version_num), 200112);
    EXPECT_NE(write(version_num, 1), 0);
    aio_max = 8192;
    aio_listio_max = 512;
    struct write_case {
        const char* what;
        bool list_limit;
        int value;
        int error;
        int max_after, listio_after;
    } const cases[] = {
        {"list limit above the total", true, 8193, EINVAL, 8192, 512},
        {"list limit equal to the total", true, 8192, 0, 8192, 8192},
        {"total below the list limit", false, 8191, EINVAL, 8192, 8192},
        {"list limit 0", true, 0, EINVAL, 8192, 8192},
        {"list limit 1", true, 1, 0, 8192, 1},
        {"total 1", false, 1, 0, 1, 1},
        {"total 0", false, 0, EINVAL, 1, 1},
        {"total negative", false, -4, EINVAL, 1, 1},
        {"total back up", false, 8192, 0, 8192, 1},
        {"total far up", false, 4 * AIO_LISTIO_CEILING, 0, 4 * AIO_LISTIO_CEILING, 1},
        {"list limit at its ceiling", true, AIO_LISTIO_CEILING, 0, 4 * AIO_LISTIO_CEILING, AIO_LISTIO_CEILING},
        {"list limit above its ceiling", true, AIO_LISTIO_CEILING + 1, EINVAL, 4 * AIO_LISTIO_CEILING,
         AIO_LISTIO_CEILING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(write(c.list_limit ? listio_num : max_num, c.value), c.error);
        EXPECT_EQ(read(max_num), c.max_after);
        EXPECT_EQ(read(listio_num), c.listio_after);
    }
}

// The debugger dump, through a printer that records.
TEST_F(Aio, DumpListsCurrentAndQueuedJobs) {
    const int fd = open_file();
    struct aiocb r = valid_block(fd, buf), s = valid_block(fd, nullptr);
    ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &r, nullptr), 0);
    ASSERT_EQ(aio_enqueue_job(AIOOP_SYNC, &s, nullptr), 0);
    take_running();
    aio_print_jobs(record);
    put_back();
    char job1[96], job2[96], mem1[96], mem2[96];
    snprintf(job1, sizeof job1, " opcode = 1, errno = %d, state = 1, aiocb_ptr = %p\n", EINPROGRESS,
             static_cast<void*>(&r));
    snprintf(mem1, sizeof mem1, "   fd = %d, offset = 32, buf = %p, nbytes = 16\n", fd, static_cast<void*>(buf));
    snprintf(job2, sizeof job2, " opcode = 4, errno = %d, state = 1, aiocb_ptr = %p\n", EINPROGRESS,
             static_cast<void*>(&s));
    snprintf(mem2, sizeof mem2, "   fd = %d, offset = 32, buf = %p, nbytes = 16\n", fd, static_cast<void*>(nullptr));
    const std::vector<std::string> want = {
        "AIO: PID = 5150\n", "AIO: Global count of the jobs = 1\n", "AIO: Count of the jobs = 1\n",
        "\nAIO current job:\n", job1, mem1, "\nAIO queue:\n", job2, mem2,
    };
    EXPECT_EQ(printed, want);
    EXPECT_EQ(cancel(fd, nullptr), 0);
    printed.clear();
    aio_exit(&tp, tp.p_aio);
    aio_print_jobs(record);
    EXPECT_EQ(printed, std::vector<std::string>{"AIO data is not initialized (PID = 5150).\n"});
}

}  // namespace

namespace {

// A thread of the test process that waits for one block: in aio_suspend,
// or in lio_listio(LIO_WAIT) after queueing it.
struct aio_waiter {
    struct proc* p = nullptr;
    bool list = false;
    struct aiocb* cb = nullptr;
    bool done = false;
    int error = -1;

    static void body(void* arg) {
        auto* w = static_cast<aio_waiter*>(arg);
        curlwp->l_proc = w->p;
        curlwp->l_fd = w->p->p_fd;
        fd_hold(curlwp);
        register_t rv[2] = {};
        struct aiocb* const blocks[1] = {w->cb};
        if (w->list) {
            struct sys_lio_listio_args a{};
            SCARG(&a, mode) = LIO_WAIT;
            SCARG(&a, list) = blocks;
            SCARG(&a, nent) = 1;
            w->error = sys_lio_listio(curlwp, &a, rv);
        } else {
            struct sys___aio_suspend50_args a{};
            SCARG(&a, list) = blocks;
            SCARG(&a, nent) = 1;
            w->error = sys___aio_suspend50(curlwp, &a, rv);
        }
        fd_free();
        w->done = true;
    }
};

}  // namespace

// A cancelled block is complete: whoever waits for it (aio_suspend, or
// lio_listio(LIO_WAIT) for its list) wakes with it.
TEST_F(Aio, CancellingWakesTheBlocksWaiters) {
    const struct {
        const char* what;
        bool list;
    } cases[] = {{"aio_suspend", false}, {"lio_listio(LIO_WAIT)", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = open_file();
        struct aiocb cb = valid_block(fd, buf);
        cb.aio_lio_opcode = LIO_READ;
        if (!c.list) { ASSERT_EQ(aio_enqueue_job(AIOOP_READ, &cb, nullptr), 0); }
        aio_waiter w;
        w.p = &tp;
        w.list = c.list;
        w.cb = &cb;
        (void)host::thread_start(c.what, aio_waiter::body, &w, 100);
        host::run_ready();
        ASSERT_FALSE(w.done);
        ASSERT_EQ(cancel(fd, nullptr), 0);
        EXPECT_EQ(rv[0], AIO_CANCELED);
        host::run_ready();
        EXPECT_TRUE(w.done);
        if (!w.done) {
            // Let it go, so that the next case starts clean.
            mutex_enter(&aio()->aio_mtx);
            cv_broadcast(&aio()->done_cv);
            mutex_exit(&aio()->aio_mtx);
            host::run_ready();
        }
        ASSERT_TRUE(w.done);
        EXPECT_EQ(w.error, 0);
        EXPECT_EQ(cb._state, AIOJOB_DONE);
        EXPECT_EQ(cb._errno, ECANCELED);
    }
}
