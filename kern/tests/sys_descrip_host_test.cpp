// The descriptor calls through their handlers on a table of a test
// process: dup2 and dup3, the fcntl commands that change or report flags
// (F_SETFL's undo when the object refuses), close's restart, the table-wide
// commands, and the engines' checks before the object (host-only).

#include <gtest/gtest.h>

#include <vector>

#include <machine/cpu.h>

#include "kern/tests/fd_test_process.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/syscallargs_descrip.h"

namespace {

// What the object's slots saw, and what they answer.
struct obj_log {
    std::vector<int> fcntl_setfl;   // F_SETFL values offered to the fcntl slot
    std::vector<std::pair<unsigned long, int>> ioctls;  // command, int argument
    int refuse_nbio = 0, refuse_async = 0, refuse_setfl = 0;
    int close_result = 0;
    int reads = 0;
};
obj_log obj;

int o_read(struct file*, off_t*, struct uio*, kauth_cred_t, int) {
    obj.reads++;
    return 0;
}
int o_ioctl(struct file*, unsigned long com, void* data) {
    obj.ioctls.emplace_back(com, *static_cast<int*>(data));
    if (com == FIO_SETNBIO) return obj.refuse_nbio;
    if (com == FIO_SETASYNC) return obj.refuse_async;
    return ENOTTY;
}
int o_fcntl(struct file*, unsigned com, void* data) {
    if (com != F_SETFL) return EOPNOTSUPP;
    obj.fcntl_setfl.push_back(*static_cast<int*>(data));
    const int r = obj.refuse_setfl;
    obj.refuse_setfl = 0;  // the undo is accepted
    return r;
}
int o_close(struct file*) { return obj.close_result; }
int o_none() { return EOPNOTSUPP; }

const struct fileops o_ops = {
    o_read,
    o_read,
    o_ioctl,
    o_fcntl,
    [](struct file*, int) { return 0; },
    [](struct file*, struct stat*) { return o_none(); },
    o_close,
    [](struct file*, struct knote*) { return o_none(); },
    [](struct file*) {},
    nullptr,
};

class DescriptorCalls : public ::testing::Test, protected fd_test::test_process {
protected:
    register_t rv[2] = {};

    void SetUp() override {
        obj = obj_log{};
        start(4343);
    }
    void TearDown() override { finish(); }
    int open_with(uint32_t flags, uint32_t type = FTYPE_PIPE) {
        struct file* fp = nullptr;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_fileops = &o_ops;
        fp->f_filetype = type;
        fp->f_openflags = flags;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    struct file* file_at(int fd) { return tp.p_fd->fd_slots->sa_slot[fd]->fdf_file; }
    int fcntl(int fd, int cmd, intptr_t arg) {
        struct sys_fcntl_args a{};
        SCARG(&a, fd) = fd;
        SCARG(&a, cmd) = cmd;
        SCARG(&a, arg) = reinterpret_cast<void*>(arg);
        rv[0] = -77;
        return sys_fcntl(curlwp, &a, rv);
    }
    int dup3(int from, int to, int flags) {
        struct sys_dup3_args a{};
        SCARG(&a, from) = from;
        SCARG(&a, to) = to;
        SCARG(&a, flags) = flags;
        return sys_dup3(curlwp, &a, rv);
    }
};

// F_GETFL gives the open mode back; F_SETFL changes only the settable
// flags, after the object agreed.
TEST_F(DescriptorCalls, GetflAndSetflSpeakOpenModes) {
    const int fd = open_with(FREAD | FWRITE | FAPPEND | FILE_FLOCKED);
    ASSERT_EQ(fcntl(fd, F_GETFL, 0), 0);
    EXPECT_EQ(rv[0], O_RDWR | O_APPEND | FILE_FLOCKED);  // 10 and the flock flag
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK | O_RDONLY | O_CREAT), 0);
    // Append gone, non-blocking set, the open mode and the flock flag kept.
    EXPECT_EQ(file_at(fd)->f_flag, FREAD | FWRITE | FNONBLOCK | FILE_FLOCKED);
    ASSERT_EQ(obj.ioctls.size(), 1u);
    EXPECT_EQ(obj.ioctls[0], std::make_pair(FIO_SETNBIO, 1));
}

// A refusal at any step leaves the flags as they were and asks the object
// back to its old state.
TEST_F(DescriptorCalls, ARefusedSetflChangesNothing) {
    struct refusal_case {
        const char* what;
        int refuse_setfl, refuse_nbio, refuse_async;
        std::vector<std::pair<unsigned long, int>> ioctls;
        size_t setfl_calls;  // the offer, and the undo if any
    } cases[] = {
        {"the fcntl slot refuses", EINVAL, 0, 0, {}, 1},
        {"non-blocking refused", 0, ENOTTY, 0, {{FIO_SETNBIO, 1}}, 2},
        {"async refused", 0, 0, ENOTTY, {{FIO_SETNBIO, 1}, {FIO_SETASYNC, 1}, {FIO_SETNBIO, 0}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = open_with(FREAD);
        obj = obj_log{};
        obj.refuse_setfl = c.refuse_setfl;
        obj.refuse_nbio = c.refuse_nbio;
        obj.refuse_async = c.refuse_async;
        const int want = c.refuse_setfl ? c.refuse_setfl : c.refuse_nbio ? c.refuse_nbio : c.refuse_async;
        EXPECT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC), want);
        EXPECT_EQ(file_at(fd)->f_flag, FREAD);
        EXPECT_EQ(obj.ioctls, c.ioctls);
        ASSERT_EQ(obj.fcntl_setfl.size(), c.setfl_calls);
        if (c.setfl_calls == 2) {
            EXPECT_EQ(obj.fcntl_setfl[1], static_cast<int>(FREAD));  // the flags as they are
        }
    }
}

// dup2/dup3: onto itself nothing happens, bad flags and targets are
// refused, and no path keeps a reference.
TEST_F(DescriptorCalls, Dup3ChecksItsTargetAndFlags) {
    const int fd = open_with(FREAD);
    struct file* fp = file_at(fd);
    const uint32_t refs = fp->f_refs;
    struct dup_case {
        int to, flags, error;
    } cases[] = {
        {fd, O_CLOEXEC, 0},  // itself: success, no change
        {fd + 1, O_APPEND, EINVAL},
        {64, 0, EBADF},  // the soft limit
        {-1, 0, EBADF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dup3(fd, c.to, c.flags), c.error) << c.to << " " << c.flags;
        EXPECT_EQ(fp->f_refs, refs);
    }
    ASSERT_EQ(fcntl(fd, F_GETFD, 0), 0);
    EXPECT_EQ(rv[0], 0);  // dup3 onto itself left close-on-exec alone
    EXPECT_EQ(dup3(99, 5, 0), EBADF);

    // O_NONBLOCK goes onto the shared file object.
    ASSERT_EQ(dup3(fd, 7, O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(rv[0], 7);
    EXPECT_EQ(file_at(7), fp);
    EXPECT_NE(fp->f_flag & FNONBLOCK, 0u);
    ASSERT_EQ(fcntl(7, F_GETFD, 0), 0);
    EXPECT_EQ(rv[0], 1);
}

// F_DUPFD's minimum is unsigned and bounded; the table-wide commands.
TEST_F(DescriptorCalls, DupfdAndTheTableWideCommands) {
    const int fd = open_with(FREAD);
    EXPECT_EQ(fcntl(fd, F_DUPFD, -1), EINVAL);
    EXPECT_EQ(fcntl(fd, F_DUPFD, 64), EINVAL);
    ASSERT_EQ(fcntl(fd, F_DUPFD_CLOEXEC, 10), 0);
    EXPECT_EQ(rv[0], 10);
    ASSERT_EQ(fcntl(10, F_GETFD, 0), 0);
    EXPECT_EQ(rv[0], FD_CLOEXEC);
    ASSERT_EQ(fcntl(fd, F_DUPFD, 20), 0);
    ASSERT_EQ(fcntl(-5, F_HIGHEST_FD, 0), 0);  // no descriptor check
    EXPECT_EQ(rv[0], 20);
    EXPECT_EQ(fcntl(-1, F_CLOSE_ABOVE, 0), EBADF);
    ASSERT_EQ(fcntl(10, F_CLOSE_ABOVE, 0), 0);
    ASSERT_EQ(fcntl(0, F_HIGHEST_FD, 0), 0);
    EXPECT_EQ(rv[0], fd);
    EXPECT_EQ(fcntl(fd, 99, 0), EINVAL);
}

// close never restarts: the close slot's restart becomes EINTR, and the
// descriptor is gone either way.
TEST_F(DescriptorCalls, AnInterruptedCloseIsEintr) {
    const int fd = open_with(FREAD);
    obj.close_result = ERESTART;
    struct sys_close_args a{};
    SCARG(&a, fd) = fd;
    EXPECT_EQ(sys_close(curlwp, &a, rv), EINTR);
    EXPECT_EQ(sys_close(curlwp, &a, rv), EBADF);
}

// The engines check access mode and counts before the object sees them.
TEST_F(DescriptorCalls, TransfersCheckModeAndCountsFirst) {
    const int ro = open_with(FREAD);
    static char buf[8];
    struct iovec iov{buf, 1};
    EXPECT_EQ(do_filereadv(99, &iov, 0, nullptr, FILEIO_ADVANCE_OFFSET, rv), EINVAL);  // before the lookup
    EXPECT_EQ(do_filereadv(99, &iov, 1025, nullptr, FILEIO_ADVANCE_OFFSET, rv), EBADF);
    EXPECT_EQ(do_filereadv(ro, &iov, 1025, nullptr, FILEIO_ADVANCE_OFFSET, rv), EINVAL);
    EXPECT_EQ(do_filewritev(ro, &iov, 1, nullptr, FILEIO_ADVANCE_OFFSET, rv), EBADF);
    off_t at = 0;
    EXPECT_EQ(do_filereadv(ro, &iov, 1, &at, 0, rv), ESPIPE);  // positioned on a pipe
    struct sys_read_args r{};
    SCARG(&r, fd) = ro;
    SCARG(&r, buf) = buf;
    SCARG(&r, nbyte) = static_cast<size_t>(0x80000000u);
    EXPECT_EQ(sys_read(curlwp, &r, rv), EINVAL);
    EXPECT_EQ(obj.reads, 0);
    SCARG(&r, nbyte) = 0;
    EXPECT_EQ(sys_read(curlwp, &r, rv), 0);  // an empty transfer still reaches the object
    EXPECT_EQ(obj.reads, 1);
    EXPECT_EQ(rv[0], 0);
    // The use count went back on every path: the descriptor closes at once.
    struct sys_close_args c{};
    SCARG(&c, fd) = ro;
    EXPECT_EQ(sys_close(curlwp, &c, rv), 0);
}

// fpathconf and posix_fadvise on a pipe; FIOCLEX without the object.
TEST_F(DescriptorCalls, PipesAnswerPathconfAndRefuseAdvice) {
    const int fd = open_with(FREAD);
    struct sys_fpathconf_args pc{};
    SCARG(&pc, fd) = fd;
    SCARG(&pc, name) = _PC_PIPE_BUF;
    ASSERT_EQ(sys_fpathconf(curlwp, &pc, rv), 0);
    EXPECT_EQ(rv[0], 512);
    SCARG(&pc, name) = 1;
    EXPECT_EQ(sys_fpathconf(curlwp, &pc, rv), EINVAL);

    struct sys___posix_fadvise50_args fa{};
    SCARG(&fa, fd) = fd;
    SCARG(&fa, len) = -1;
    EXPECT_EQ(sys___posix_fadvise50(curlwp, &fa, rv), 0);  // the call succeeds ...
    EXPECT_EQ(rv[0], EINVAL);                              // ... with the error as its value
    SCARG(&fa, len) = 0;
    EXPECT_EQ(sys___posix_fadvise50(curlwp, &fa, rv), 0);
    EXPECT_EQ(rv[0], ESPIPE);

    struct sys_ioctl_args io{};
    SCARG(&io, fd) = fd;
    SCARG(&io, com) = FIO_SETCLOEXEC;
    ASSERT_EQ(sys_ioctl(curlwp, &io, rv), 0);
    EXPECT_TRUE(obj.ioctls.empty());
    ASSERT_EQ(fcntl(fd, F_GETFD, 0), 0);
    EXPECT_EQ(rv[0], 1);
}

}  // namespace
