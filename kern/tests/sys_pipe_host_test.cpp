// Pipes through the descriptor calls of a test process: atomic and partial
// writes, big buffers and their count, a seeded stream against a model,
// blocked callers ended by close and restart, ioctls, stat, poll and the
// event filters.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <string.h>
#include <vector>

#include <machine/cpu.h>

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/pipe.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/select.h"
#include "sys/syscallargs_descrip.h"
#include "sys/sysctl.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/sys_pipe_stat_probe.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_km.h"

namespace host {
vaddr_t uvm_km_va_alloc(vsize_t size, vsize_t align, int flags);
}

namespace {
// Pipe buffers are pageable kernel memory: real host memory here, with a
// way to make the next requests fail.
std::set<vaddr_t> km_live;
int km_fail;
}  // namespace

extern "C" vaddr_t uvm_km_alloc(struct vm_map*, vsize_t size, vsize_t align, int flags) {
    if ((flags & UVM_KMF_TYPEMASK) == 0x4) return host::uvm_km_va_alloc(size, align, flags);
    if (km_fail > 0) {
        km_fail--;
        return 0;
    }
    void* p = aligned_alloc(4096, size);
    if (p == nullptr) return 0;
    memset(p, 0xa5, size);
    km_live.insert(reinterpret_cast<vaddr_t>(p));
    return reinterpret_cast<vaddr_t>(p);
}

extern "C" void uvm_km_free(struct vm_map*, vaddr_t va, vsize_t, int) {
    if (km_live.erase(va) != 0) free(reinterpret_cast<void*>(va));
}

namespace {

using fd_test::as_lwp_of;

class Pipes : public ::testing::Test, protected fd_test::test_process {
protected:
    int fds[2] = {-1, -1};
    int saved_maxbig = maxbigpipes;

    void SetUp() override {
        static bool caches;
        if (!caches) {
            caches = true;
            pipe_init();
            kauth_init();  // fstat asks the file's credential
        }
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);  // SIGPIPE is sent under it
        start(4545);
        tp.p_vmspace = proc0.p_vmspace;  // the calls' buffers are kernel addresses
        host::signals_posted.clear();
        km_fail = 0;
    }
    void TearDown() override {
        finish();
        maxbigpipes = saved_maxbig;
    }

    void make(int flags = 0) { ASSERT_EQ(pipe1(curlwp, fds, flags), 0); }
    struct file* file_at(int fd) { return tp.p_fd->fd_slots->sa_slot[fd]->fdf_file; }
    struct pipe* end_at(int fd) { return static_cast<struct pipe*>(file_at(fd)->f_object); }

    // write(2) and read(2): the error, and the bytes moved in *n.
    static int wr(int fd, const void* buf, size_t len, size_t* n = nullptr) {
        struct sys_write_args a{};
        SCARG(&a, fd) = fd;
        SCARG(&a, buf) = buf;
        SCARG(&a, nbyte) = len;
        register_t rv[2] = {};
        const int error = sys_write(curlwp, &a, rv);
        if (n != nullptr) *n = static_cast<size_t>(rv[0]);
        return error;
    }
    static int rd(int fd, void* buf, size_t len, size_t* n = nullptr) {
        struct sys_read_args a{};
        SCARG(&a, fd) = fd;
        SCARG(&a, buf) = buf;
        SCARG(&a, nbyte) = len;
        register_t rv[2] = {};
        const int error = sys_read(curlwp, &a, rv);
        if (n != nullptr) *n = static_cast<size_t>(rv[0]);
        return error;
    }
    int close_fd(int fd) {
        if (fd_getfile(static_cast<unsigned>(fd)) == nullptr) return EBADF;
        return fd_close(static_cast<unsigned>(fd));
    }
    int ioctl_int(int fd, unsigned long com) {
        int v = -1;
        struct file* fp = file_at(fd);
        EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, com, &v), 0);
        return v;
    }
    // The poll slot as a scan calls it: a pipe that is not ready records
    // the caller on its cluster.
    int poll(int fd, int events) {
        selsysinit(curcpu());
        curlwp->l_selcluster = curcpu()->ci_data.cpu_selcluster;
        struct file* fp = file_at(fd);
        return fp->f_fileops->fo_poll(fp, events);
    }
    // A read(2) of up to 64 bytes on a thread of the test process, which
    // blocks until the pipe has data or end of file.
    struct reader {
        struct proc* p;
        int fd;
        int error = -1;
        size_t n = 99;
        char buf[64] = {};
    };
    static void start_reader(reader& r) {
        host::thread_start(
            "reader",
            [](void* arg) {
                auto* r = static_cast<reader*>(arg);
                as_lwp_of me(r->p);
                r->error = rd(r->fd, r->buf, sizeof r->buf, &r->n);
            },
            &r, 100);
    }
    // Fills the pipe until `free_left` bytes are free.
    void fill_to(size_t free_left) {
        std::vector<char> junk(PIPE_NORMAL_SIZE - free_left, 'j');
        size_t n = 0;
        ASSERT_EQ(wr(fds[1], junk.data(), junk.size(), &n), 0);
        ASSERT_EQ(n, junk.size());
    }
};

// Background write(2) of `len` bytes on descriptor fd of process p.
struct writer_ctx {
    struct proc* p;
    int fd;
    size_t len;
    int error = -1;
    size_t moved = 0;
    bool done = false;
    std::vector<char> data{};
};
void writer_main(void* arg) {
    auto* c = static_cast<writer_ctx*>(arg);
    as_lwp_of me(c->p);
    struct sys_write_args a{};
    SCARG(&a, fd) = c->fd;
    SCARG(&a, buf) = c->data.data();
    SCARG(&a, nbyte) = c->len;
    register_t rv[2] = {};
    c->error = sys_write(curlwp, &a, rv);
    c->moved = static_cast<size_t>(rv[0]);
    c->done = true;
}

// Writes of at most 512 bytes go in whole or wait; longer ones fill what
// is free and wait for the rest.
TEST_F(Pipes, AtomicWritesWaitAndLongerOnesGoInPart) {
    struct atomic_case {
        size_t len;
        size_t at_once;  // bytes in the pipe before any read
        bool waits;
    } cases[] = {
        {511, 511, false},
        {512, 0, true},
        {513, 511, true},
        {2000, 511, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        make();
        fill_to(511);
        writer_ctx w{&tp, fds[1], c.len};
        w.data.assign(c.len, 'w');
        host::thread_start("writer", writer_main, &w, 100);
        host::run_ready();
        EXPECT_EQ(w.done, !c.waits);
        EXPECT_EQ(ioctl_int(fds[0], FIONREAD), static_cast<int>(PIPE_NORMAL_SIZE - 511 + c.at_once));
        // Draining lets it finish; nothing is lost or torn.
        std::vector<char> out(PIPE_NORMAL_SIZE + c.len);
        size_t got = 0;
        while (!w.done || ioctl_int(fds[0], FIONREAD) > 0) {
            size_t n = 0;
            ASSERT_EQ(rd(fds[0], out.data() + got, 4096, &n), 0);
            got += n;
            host::run_ready();
        }
        host::run_all();
        EXPECT_EQ(w.error, 0);
        EXPECT_EQ(w.moved, c.len);
        ASSERT_EQ(got, PIPE_NORMAL_SIZE - 511 + c.len);
        for (size_t i = PIPE_NORMAL_SIZE - 511; i < got; i++) ASSERT_EQ(out[i], 'w') << i;
        ASSERT_EQ(close_fd(fds[0]), 0);
        ASSERT_EQ(close_fd(fds[1]), 0);
    }
}

// Non-blocking: an atomic write that does not fit moves nothing; a longer
// one reports what fitted.
TEST_F(Pipes, NonBlockingWritesAndReads) {
    struct nb_case {
        size_t len;
        int error;
        size_t moved;
    } cases[] = {{512, EAGAIN, 0}, {513, 0, 511}, {100, 0, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        make(O_NONBLOCK);
        fill_to(511);
        std::vector<char> data(c.len, 'n');
        size_t n = 99;
        EXPECT_EQ(wr(fds[1], data.data(), c.len, &n), c.error);
        EXPECT_EQ(n, c.moved);
        ASSERT_EQ(close_fd(fds[0]), 0);
        ASSERT_EQ(close_fd(fds[1]), 0);
    }
    make(O_NONBLOCK);
    char buf[100];
    size_t n = 99;
    EXPECT_EQ(rd(fds[0], buf, sizeof buf, &n), EAGAIN);
    EXPECT_EQ(n, 0u);
    // Fewer bytes than asked for come back at once.
    ASSERT_EQ(wr(fds[1], "0123456789", 10), 0);
    EXPECT_EQ(rd(fds[0], buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 10u);
}

// 100000 bytes into an empty pipe switch it to 64 KiB while fewer than
// maxbigpipes are big; the count and the memory go back at close.
TEST_F(Pipes, BigBuffersAreLimitedAndGiveTheirCountBack) {
    const int big0 = nbigpipe;
    maxbigpipes = big0 + 2;
    std::vector<char> data(100000, 'b');
    std::vector<std::pair<int, int>> made;
    const size_t want[] = {PIPE_BIG_SIZE, PIPE_BIG_SIZE, PIPE_NORMAL_SIZE};
    for (size_t expect : want) {
        make(O_NONBLOCK);
        made.emplace_back(fds[0], fds[1]);
        size_t n = 0;
        EXPECT_EQ(wr(fds[1], data.data(), data.size(), &n), 0);
        EXPECT_EQ(n, expect);
        EXPECT_EQ(ioctl_int(fds[1], FIO_NWRITE), static_cast<int>(expect));
    }
    EXPECT_EQ(nbigpipe, big0 + 2);
    // A big pipe stays big once drained.
    std::vector<char> sink(PIPE_BIG_SIZE);
    size_t n = 0;
    ASSERT_EQ(rd(made[0].first, sink.data(), sink.size(), &n), 0);
    EXPECT_EQ(n, PIPE_BIG_SIZE);
    EXPECT_EQ(ioctl_int(made[0].second, FIO_NSPACE), PIPE_BIG_SIZE);

    const int kva = amountpipekva;
    for (auto [r, w] : made) {
        ASSERT_EQ(close_fd(w), 0);
        ASSERT_EQ(close_fd(r), 0);
    }
    EXPECT_EQ(nbigpipe, big0);
    EXPECT_EQ(amountpipekva, kva - 2 * PIPE_BIG_SIZE);

    // Without memory for the big buffer the write goes on in the small one.
    make(O_NONBLOCK);
    km_fail = 1;
    EXPECT_EQ(wr(fds[1], data.data(), data.size(), &n), 0);
    EXPECT_EQ(n, PIPE_NORMAL_SIZE);
    EXPECT_EQ(nbigpipe, big0);
}

// A blocking 100000-byte write completes once a reader drains it.
TEST_F(Pipes, ABigBlockingWriteCompletesAsTheReaderDrains) {
    make();
    writer_ctx w{&tp, fds[1], 100000};
    w.data.resize(w.len);
    for (size_t i = 0; i < w.len; i++) w.data[i] = static_cast<char>(i * 7 + i / 251);
    host::thread_start("writer", writer_main, &w, 100);
    std::vector<char> got;
    while (got.size() < w.len) {
        host::run_ready();
        char buf[3000];
        size_t n = 0;
        ASSERT_EQ(rd(fds[0], buf, sizeof buf, &n), 0);
        ASSERT_GT(n, 0u);
        got.insert(got.end(), buf, buf + n);
    }
    host::run_all();
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(w.moved, w.len);
    EXPECT_TRUE(got == w.data);
}

// A seeded stream of odd-sized reads and writes keeps bytes and order, as
// a plain queue does, across wraps of the ring and the switch to 64 KiB.
TEST_F(Pipes, RandomTrafficMatchesAQueue) {
    make(O_NONBLOCK);
    std::mt19937 rng(20261229);
    std::deque<unsigned char> model;
    unsigned char next = 0;
    for (int step = 0; step < 3000; step++) {
        const bool write = rng() % 2 == 0;
        const size_t len = 1 + rng() % (step % 50 == 0 ? 70000 : 3000);
        std::vector<unsigned char> buf(len);
        size_t n = 0;
        if (write) {
            for (auto& b : buf) b = next++;
            const int error = wr(fds[1], buf.data(), len, &n);
            ASSERT_TRUE(error == 0 || (error == EAGAIN && n == 0)) << error;
            model.insert(model.end(), buf.begin(), buf.begin() + static_cast<long>(n));
            next = static_cast<unsigned char>(next - (len - n));
        } else {
            const int error = rd(fds[0], buf.data(), len, &n);
            ASSERT_TRUE(error == 0 || (error == EAGAIN && model.empty())) << error;
            ASSERT_EQ(n, std::min(len, model.size()));
            for (size_t i = 0; i < n; i++) {
                ASSERT_EQ(buf[i], model.front()) << "step " << step << " byte " << i;
                model.pop_front();
            }
        }
        ASSERT_EQ(ioctl_int(fds[0], FIONREAD), static_cast<int>(model.size()));
    }
}

// End of file for readers of a widowed pipe, EPIPE and SIGPIPE for
// writers, the signal left out with the no-SIGPIPE flag; wrong ends EBADF.
TEST_F(Pipes, WidowedEndsAndWrongEnds) {
    struct widow_case {
        int flags;
        bool sigpipe;
    } cases[] = {{0, true}, {O_NOSIGPIPE, false}};
    for (const auto& c : cases) {
        make(c.flags);
        char buf[16];
        size_t n = 99;
        EXPECT_EQ(wr(fds[0], "x", 1), EBADF);
        EXPECT_EQ(rd(fds[1], buf, 1), EBADF);
        ASSERT_EQ(wr(fds[1], "abc", 3), 0);
        ASSERT_EQ(close_fd(fds[1]), 0);
        EXPECT_EQ(rd(fds[0], buf, sizeof buf, &n), 0);  // what was written first
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(rd(fds[0], buf, sizeof buf, &n), 0);
        EXPECT_EQ(n, 0u);
        ASSERT_EQ(close_fd(fds[0]), 0);

        make(c.flags);
        host::signals_posted.clear();
        ASSERT_EQ(close_fd(fds[0]), 0);
        EXPECT_EQ(wr(fds[1], "0123456789", 10, &n), EPIPE);
        EXPECT_EQ(n, 0u);
        ASSERT_EQ(host::signals_posted.size(), c.sigpipe ? 1u : 0u);
        if (c.sigpipe) { EXPECT_EQ(host::signals_posted[0].sig, SIGPIPE); }
        ASSERT_EQ(close_fd(fds[1]), 0);
    }
}

// A writer blocked on a full pipe ends with EPIPE when the reader goes,
// keeping what it wrote; the reader's close waits for it to leave.
TEST_F(Pipes, ReaderCloseEndsABlockedWriter) {
    make();
    writer_ctx w{&tp, fds[1], 70000};
    w.data.assign(w.len, 'q');
    host::thread_start("writer", writer_main, &w, 100);
    host::run_ready();
    ASSERT_FALSE(w.done);
    ASSERT_EQ(close_fd(fds[0]), 0);
    host::run_all();
    // Broken pipe even after a partial write, with the bytes moved.
    EXPECT_EQ(w.error, EPIPE);
    EXPECT_EQ(w.moved, static_cast<size_t>(PIPE_BIG_SIZE));
}

// A reader blocked on an empty pipe sees end of file when the writer goes.
TEST_F(Pipes, WriterCloseEndsABlockedReader) {
    make();
    reader c{&tp, fds[0]};
    start_reader(c);
    host::run_ready();
    ASSERT_EQ(c.error, -1);
    ASSERT_EQ(close_fd(fds[1]), 0);
    host::run_all();
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.n, 0u);
}

// Readers asleep on an empty pipe wake for data: the one that finds none
// goes back to sleep and still wakes for the next write.
TEST_F(Pipes, BlockedReadersWakeForEachWrite) {
    make();
    reader c[2] = {{&tp, fds[0]}, {&tp, fds[0]}};
    for (reader& r : c) start_reader(r);
    host::run_ready();
    ASSERT_EQ(c[0].error, -1);
    ASSERT_EQ(c[1].error, -1);
    for (const char* text : {"first", "second"}) {
        SCOPED_TRACE(text);
        const int before = (c[0].error == 0) + (c[1].error == 0);
        size_t n = 0;
        ASSERT_EQ(wr(fds[1], text, strlen(text), &n), 0);
        host::run_ready();
        EXPECT_EQ((c[0].error == 0) + (c[1].error == 0), before + 1);
        EXPECT_EQ(ioctl_int(fds[0], FIONREAD), 0);
    }
    host::run_all();
    const bool first0 = c[0].n == 5;
    const reader& a = first0 ? c[0] : c[1];
    const reader& b = first0 ? c[1] : c[0];
    EXPECT_EQ(a.n, 5u);
    EXPECT_STREQ(a.buf, "first");
    EXPECT_EQ(b.n, 6u);
    EXPECT_STREQ(b.buf, "second");
}

// Closing a descriptor that another thread is blocked on ends that call
// with the restart result, on either end; the same file through another
// descriptor then works as before.
TEST_F(Pipes, CloseDuringABlockedCallEndsItThroughRestart) {
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read end" : "write end");
        make();
        if (!reading) fill_to(0);
        const int target = reading ? fds[0] : fds[1];
        struct file* fdup = nullptr;
        int dupfd = -1;
        ASSERT_EQ(fd_dup(file_at(target), 0, &dupfd, false), 0);
        fdup = file_at(dupfd);
        struct ctx {
            struct proc* p;
            int fd;
            bool reading;
            int result = -1;
        } c{&tp, target, reading};
        host::thread_start(
            "blocked",
            [](void* arg) {
                auto* c = static_cast<ctx*>(arg);
                as_lwp_of me(c->p);
                struct file* fp = fd_getfile(static_cast<unsigned>(c->fd));
                if (fp == nullptr) return;
                char buf[600] = {};
                struct iovec iov = {buf, sizeof buf};
                struct uio uio = {&iov, 1, 0, sizeof buf, c->reading ? UIO_READ : UIO_WRITE, proc0.p_vmspace};
                c->result = c->reading ? fp->f_fileops->fo_read(fp, &fp->f_offset, &uio, fp->f_cred, 0)
                                       : fp->f_fileops->fo_write(fp, &fp->f_offset, &uio, fp->f_cred, 0);
                fd_putfile(static_cast<unsigned>(c->fd));
            },
            &c, 100);
        host::run_ready();
        ASSERT_EQ(c.result, -1);
        EXPECT_EQ(close_fd(target), 0);
        host::run_all();
        EXPECT_EQ(c.result, ERESTART);
        EXPECT_EQ(end_at(dupfd)->pp_state & PIPE_ST_RESTART, 0u);
        // The surviving descriptor is not restarted again.
        char buf[PIPE_NORMAL_SIZE];
        size_t n = 0;
        if (reading) {
            ASSERT_EQ(wr(fds[1], "hi", 2), 0);
            EXPECT_EQ(rd(dupfd, buf, sizeof buf, &n), 0);
            EXPECT_EQ(n, 2u);
        } else {
            ASSERT_EQ(rd(fds[0], buf, sizeof buf, &n), 0);
            EXPECT_EQ(wr(dupfd, "hi", 2, &n), 0);
            EXPECT_EQ(n, 2u);
        }
        (void)fdup;
        ASSERT_EQ(close_fd(dupfd), 0);
        ASSERT_EQ(close_fd(reading ? fds[1] : fds[0]), 0);
    }
}

// A restart with nobody inside leaves no flag behind for the next caller,
// who blocks as usual.
TEST_F(Pipes, RestartOfAnIdleEndLeavesNothingBehind) {
    make();
    for (const int fd : {fds[0], fds[1]}) {
        struct file* fp = file_at(fd);
        fp->f_fileops->fo_restart(fp);
        EXPECT_EQ(end_at(fd)->pp_state & PIPE_ST_RESTART, 0u);
    }
    reader c{&tp, fds[0]};
    start_reader(c);
    host::run_ready();
    EXPECT_EQ(c.error, -1) << "the reader must wait for data";
    ASSERT_EQ(wr(fds[1], "xy", 2), 0);
    host::run_all();
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.n, 2u);
}

// The byte counts of either end, with and without the peer.
TEST_F(Pipes, CountIoctlsOnBothEnds) {
    make();
    ASSERT_EQ(wr(fds[1], "0123456789", 10), 0);
    struct count_case {
        int end;
        unsigned long com;
        int value;
    } open_cases[] = {
        {0, FIONREAD, 10},  {0, FIO_NWRITE, 0},  {0, FIO_NSPACE, 0},  // the write end holds no buffer
        {1, FIONREAD, 0},   {1, FIO_NWRITE, 10}, {1, FIO_NSPACE, PIPE_NORMAL_SIZE - 10},
    };
    for (const auto& c : open_cases) EXPECT_EQ(ioctl_int(fds[c.end], c.com), c.value) << c.end << " " << c.com;
    struct file* fp = file_at(fds[0]);
    int v = 0;
    EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, 0x2000747aUL, &v), EPASSTHROUGH);
    EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, FIONBIO, &v), 0);
    // Without a peer nothing is pending and nothing fits.
    ASSERT_EQ(close_fd(fds[0]), 0);
    EXPECT_EQ(ioctl_int(fds[1], FIO_NWRITE), 0);
    EXPECT_EQ(ioctl_int(fds[1], FIO_NSPACE), 0);
}

TEST_F(Pipes, StatOfBothEnds) {
    const kauth_cred_t saved = curlwp->l_cred;
    const kauth_cred_t cred = kauth_cred_alloc();
    kauth_cred_seteuid(cred, 1234);
    kauth_cred_setegid(cred, 77);
    curlwp->l_cred = cred;
    make();
    curlwp->l_cred = saved;
    ASSERT_EQ(wr(fds[1], "0123456789", 10), 0);
    struct stat_case {
        int end;
        int64_t size, blocks;
    } cases[] = {{0, 10, 1}, {1, 0, 0}};
    for (const auto& c : cases) {
        struct file* fp = file_at(fds[c.end]);
        pipe_stat_fields st{};
        ASSERT_EQ(pipe_stat_probe(fp, &st), 0);
        EXPECT_EQ(st.mode, 0x1180u);
        EXPECT_EQ(st.size, c.size);
        EXPECT_EQ(st.blocks, c.blocks);
        EXPECT_EQ(st.blksize, static_cast<uint32_t>(PIPE_NORMAL_SIZE));
        EXPECT_EQ(st.uid, 1234u);
        EXPECT_EQ(st.gid, 77u);
        EXPECT_EQ(st.dev, 0u);
        EXPECT_EQ(st.ino, 0u);
        EXPECT_TRUE(st.ctime_is_btime);
        EXPECT_TRUE(st.unused_zero);
    }
    ASSERT_EQ(close_fd(fds[0]), 0);
    ASSERT_EQ(close_fd(fds[1]), 0);
    kauth_cred_free(cred);
}

TEST_F(Pipes, CreationFlags) {
    struct flag_case {
        int flags;
        int error;
        uint32_t file_flags;
        bool cloexec;
    } cases[] = {
        {0, 0, 0, false},
        {O_NONBLOCK, 0, FNONBLOCK, false},
        {O_CLOEXEC, 0, 0, true},
        {O_NOSIGPIPE | O_NONBLOCK, 0, FILE_NOSIGPIPE | FNONBLOCK, false},
        {O_APPEND, EINVAL, 0, false},
        {O_CLOEXEC | 0x2, EINVAL, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        int f[2] = {-1, -1};
        ASSERT_EQ(pipe1(curlwp, f, c.flags), c.error);
        if (c.error != 0) continue;
        EXPECT_EQ(file_at(f[0])->f_flag, FREAD | c.file_flags);
        EXPECT_EQ(file_at(f[1])->f_flag, FWRITE | c.file_flags);
        EXPECT_EQ(file_at(f[0])->f_type, static_cast<uint32_t>(FTYPE_PIPE));
        EXPECT_EQ(tp.p_fd->fd_slots->sa_slot[f[0]]->fdf_cloexec, c.cloexec);
        EXPECT_EQ(tp.p_fd->fd_slots->sa_slot[f[1]]->fdf_cloexec, c.cloexec);
        ASSERT_EQ(close_fd(f[0]), 0);
        ASSERT_EQ(close_fd(f[1]), 0);
    }
}

// Readiness on an empty, full and widowed pipe; a caller that finds the
// buffer not ready either way is recorded on the read end, which holds it.
TEST_F(Pipes, PollBits) {
    const int ask = POLLIN | POLLRDNORM | POLLOUT;
    struct poll_case {
        const char* state;
        int reader, writer;  // what each end answers, -1 when closed
        bool recorded;
    } cases[] = {
        {"empty", 0, POLLOUT, true},
        {"some", POLLIN | POLLRDNORM, POLLOUT, false},
        {"full", POLLIN | POLLRDNORM, 0, true},
        // A widowed end is readable and writable (neither would block)
        // and hung up, whichever end it is.
        {"no writer", POLLIN | POLLRDNORM | POLLOUT | POLLHUP, -1, false},
        {"no reader", -1, POLLIN | POLLRDNORM | POLLOUT | POLLHUP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        make();
        struct pipe* const rp = end_at(fds[0]);
        const std::string s = c.state;
        if (s == "some") { ASSERT_EQ(wr(fds[1], "x", 1), 0); }
        if (s == "full") fill_to(PIPE_BUF - 1);
        if (s == "no writer") { ASSERT_EQ(close_fd(fds[1]), 0); }
        if (s == "no reader") { ASSERT_EQ(close_fd(fds[0]), 0); }
        if (c.reader >= 0) { EXPECT_EQ(poll(fds[0], ask), c.reader); }
        if (c.writer >= 0) { EXPECT_EQ(poll(fds[1], ask), c.writer); }
        if (c.reader >= 0) { EXPECT_EQ(rp->pp_selinfo.sel_lwp == curlwp, c.recorded); }
        if (c.reader >= 0) { ASSERT_EQ(close_fd(fds[0]), 0); }
        if (c.writer >= 0) { ASSERT_EQ(close_fd(fds[1]), 0); }
    }
}

// The read and write filters: where they attach, the data they report
// and end of file.  Notes are evaluated detached so that no queue is
// needed.
TEST_F(Pipes, EventFilters) {
    make();
    struct pipe* const rp = end_at(fds[0]);
    struct pipe* const wp = end_at(fds[1]);
    auto attach = [&](int fd, uint32_t filter, struct knote* kn) {
        *kn = {};
        kn->kn_kevent.filter = filter;
        struct file* fp = file_at(fd);
        return fp->f_fileops->fo_kqfilter(fp, kn);
    };
    auto on_list = [](struct pipe* p, struct knote* kn) {
        for (struct knote* k = p->pp_selinfo.sel_klist.slh_first; k != nullptr; k = k->kn_selnext)
            if (k == kn) return true;
        return false;
    };
    struct knote rk, wk, bad;
    ASSERT_EQ(attach(fds[0], EVFILT_READ, &rk), 0);
    EXPECT_TRUE(on_list(rp, &rk));
    // The write filter on the read end watches the same buffer: the end
    // it is linked on is the read end itself, its peer's peer.
    ASSERT_EQ(attach(fds[1], EVFILT_WRITE, &wk), 0);
    EXPECT_TRUE(on_list(rp, &wk));
    EXPECT_FALSE(on_list(wp, &wk));
    EXPECT_EQ(attach(fds[0], EVFILT_SIGNAL, &bad), EINVAL);

    EXPECT_FALSE(rk.kn_fop->f_event(&rk, 0));
    EXPECT_EQ(rk.kn_kevent.data, 0);
    EXPECT_TRUE(wk.kn_fop->f_event(&wk, 0));
    EXPECT_EQ(wk.kn_kevent.data, PIPE_NORMAL_SIZE);
    rk.kn_fop->f_detach(&rk);
    wk.kn_fop->f_detach(&wk);
    EXPECT_FALSE(on_list(rp, &rk));
    EXPECT_FALSE(on_list(rp, &wk));

    fill_to(PIPE_BUF - 1);
    ASSERT_EQ(attach(fds[0], EVFILT_READ, &rk), 0);
    ASSERT_EQ(attach(fds[1], EVFILT_WRITE, &wk), 0);
    EXPECT_TRUE(rk.kn_fop->f_event(&rk, 0));
    EXPECT_EQ(rk.kn_kevent.data, PIPE_NORMAL_SIZE - PIPE_BUF + 1);
    EXPECT_FALSE(wk.kn_fop->f_event(&wk, 0));
    EXPECT_EQ(wk.kn_kevent.data, PIPE_BUF - 1);
    EXPECT_EQ(rk.kn_kevent.flags & KEV_EOF, 0u);
    EXPECT_EQ(wk.kn_kevent.flags & KEV_EOF, 0u);
    rk.kn_fop->f_detach(&rk);
    wk.kn_fop->f_detach(&wk);

    // A write filter on a read-only end attaches to its peer, the write
    // end; once that is closed there is nothing to attach to.
    struct knote wr_on_r;
    ASSERT_EQ(attach(fds[0], EVFILT_WRITE, &wr_on_r), 0);
    EXPECT_TRUE(on_list(wp, &wr_on_r));
    wr_on_r.kn_fop->f_detach(&wr_on_r);
    ASSERT_EQ(close_fd(fds[1]), 0);
    EXPECT_EQ(attach(fds[0], EVFILT_WRITE, &bad), EBADF);
    ASSERT_EQ(attach(fds[0], EVFILT_READ, &rk), 0);
    EXPECT_TRUE(rk.kn_fop->f_event(&rk, 0));
    EXPECT_NE(rk.kn_kevent.flags & KEV_EOF, 0u);
    EXPECT_EQ(rk.kn_kevent.data, PIPE_NORMAL_SIZE - PIPE_BUF + 1);
    rk.kn_fop->f_detach(&rk);

    // The write filter of a pipe whose reader went: end of file, no room.
    make();
    ASSERT_EQ(close_fd(fds[0]), 0);
    EXPECT_EQ(attach(fds[1], EVFILT_WRITE, &bad), EBADF);
    make();
    ASSERT_EQ(attach(fds[1], EVFILT_WRITE, &wk), 0);
    wk.kn_fop->f_detach(&wk);  // detached before the close, which would activate it
    ASSERT_EQ(close_fd(fds[0]), 0);
    wk.kn_hook = end_at(fds[1]);
    EXPECT_TRUE(wk.kn_fop->f_event(&wk, 0));
    EXPECT_NE(wk.kn_kevent.flags & KEV_EOF, 0u);
    EXPECT_EQ(wk.kn_kevent.data, 0);
}

}  // namespace

namespace {

extern "C" void sysctl_kern_pipe_setup(struct sysctllog**);

const struct sysctlnode* child_of(const struct sysctlnode* n, int num) {
    for (uint32_t i = 0; i < n->sysctl_clen; i++)
        if (n->sysctl_child[i].sysctl_num == num) return &n->sysctl_child[i];
    return nullptr;
}

// kern.pipe: the node, each setting's number, name, description, access
// and variable.
TEST(PipeSettings, KernPipeNodes) {
    sysctl_basenode_init();
    sysctl_kern_pipe_setup(nullptr);
    const struct sysctlnode* kern = child_of(&sysctl_root, 1);
    ASSERT_NE(kern, nullptr);
    const struct sysctlnode* pipe = child_of(kern, 56);
    ASSERT_NE(pipe, nullptr);
    EXPECT_STREQ(pipe->sysctl_name, "pipe");
    EXPECT_STREQ(pipe->sysctl_desc, "Pipe settings");
    struct setting_case {
        int num;
        const char* name;
        const char* desc;
        bool writable;
        int* var;
    } cases[] = {
        {1, "maxkvasz", "Maximum amount of kernel memory to be used for pipes", true, &maxpipekva},
        {2, "maxloankvasz", "Limit for direct transfers via page loan", true, &limitpipekva},
        {3, "maxbigpipes", "Maximum number of \"big\" pipes", true, &maxbigpipes},
        {4, "nbigpipes", "Number of \"big\" pipes", false, &nbigpipe},
        {5, "kvasize", "Amount of kernel memory consumed by pipe buffers", false, &amountpipekva},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const struct sysctlnode* n = child_of(pipe, c.num);
        ASSERT_NE(n, nullptr);
        EXPECT_STREQ(n->sysctl_name, c.name);
        EXPECT_STREQ(n->sysctl_desc, c.desc);
        EXPECT_EQ(SYSCTL_TYPE(n->sysctl_flags), static_cast<uint32_t>(SYSCTL_T_INT));
        EXPECT_EQ((n->sysctl_flags & SYSCTL_F_READWRITE) == SYSCTL_F_READWRITE, c.writable);
        EXPECT_EQ(n->sysctl_data, c.var);
    }
    EXPECT_EQ(maxbigpipes, 32);
    EXPECT_EQ(maxpipekva, 8388608);
    EXPECT_EQ(limitpipekva, 16777216);
}

}  // namespace

namespace {

// The filters through a real event queue: what a scan reports after each
// change to the pipe, end of file included.
class PipeEvents : public Pipes {
protected:
    void SetUp() override {
        Pipes::SetUp();
        static bool once;
        if (!once) {
            kqueue_init();
            once = true;
        }
        selsysinit(curcpu());
    }
    int queue() {
        register_t rv[2] = {};
        EXPECT_EQ(kqueue1(curlwp, 0, rv), 0);
        return static_cast<int>(rv[0]);
    }
    int add(int q, int fd, uint32_t filter) {
        struct kevent k = {};
        k.ident = static_cast<uint32_t>(fd);
        k.filter = filter;
        k.flags = KEV_ADD;
        static const struct timespec zero = {0, 0};
        register_t rv[2] = {};
        return kevent1(rv, q, &k, 1, nullptr, 0, &zero, &kevent_native_ops);
    }
    // The events of one scan that never sleeps.
    std::vector<struct kevent> scan(int q) {
        std::vector<struct kevent> out(4);
        static const struct timespec zero = {0, 0};
        register_t rv[2] = {};
        EXPECT_EQ(kevent1(rv, q, nullptr, 0, out.data(), out.size(), &zero, &kevent_native_ops), 0);
        out.resize(static_cast<size_t>(rv[0]));
        return out;
    }
};

TEST_F(PipeEvents, FiltersReportDataRoomAndEndOfFile) {
    struct event_case {
        const char* what;
        int end;  // 0 read end, 1 write end
        uint32_t filter;
        void (*before)(Pipes* t, int* fds);  // before the first scan
        size_t first;                        // events of the first scan
        void (*change)(Pipes* t, int* fds);  // then this
        int64_t data;                        // and the one event reports
        bool eof;
    } cases[] = {
        {"read: data, then the writer goes", 0, EVFILT_READ, nullptr, 0,
         [](Pipes*, int* f) {
             ASSERT_EQ(wr(f[1], "0123456789", 10), 0);
             ASSERT_EQ(fd_getfile(static_cast<unsigned>(f[1])) != nullptr, true);
             (void)fd_close(static_cast<unsigned>(f[1]));
         },
         10, true},
        {"write: full, then a read makes room", 1, EVFILT_WRITE,
         [](Pipes*, int* f) {
             static char junk[PIPE_NORMAL_SIZE - 100];
             ASSERT_EQ(wr(f[1], junk, sizeof junk), 0);
         },
         0,
         [](Pipes*, int* f) {
             static char sink[1000];
             ASSERT_EQ(rd(f[0], sink, sizeof sink), 0);
         },
         1100, false},
        {"write: the reader goes", 1, EVFILT_WRITE,
         [](Pipes*, int* f) {
             static char junk[PIPE_NORMAL_SIZE - 100];
             ASSERT_EQ(wr(f[1], junk, sizeof junk), 0);
         },
         0,
         [](Pipes*, int* f) {
             ASSERT_EQ(fd_getfile(static_cast<unsigned>(f[0])) != nullptr, true);
             (void)fd_close(static_cast<unsigned>(f[0]));
         },
         0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(O_NONBLOCK);
        const int q = queue();
        if (c.before != nullptr) c.before(this, fds);
        ASSERT_EQ(add(q, fds[c.end], c.filter), 0);
        EXPECT_EQ(scan(q).size(), c.first);
        c.change(this, fds);
        const std::vector<struct kevent> ev = scan(q);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].filter, c.filter);
        EXPECT_EQ(ev[0].data, c.data);
        EXPECT_EQ((ev[0].flags & KEV_EOF) != 0, c.eof);
        ASSERT_EQ(close_fd(q), 0);
        for (int fd : fds)
            if (fd_getfile(static_cast<unsigned>(fd)) != nullptr) (void)fd_close(static_cast<unsigned>(fd));
    }
}

}  // namespace
