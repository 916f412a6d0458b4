// The generic I/O path below the descriptor lookup: the vector engine's
// bounds, the partial-transfer rule, and ioctl's argument marshalling
// and result mapping, against a file object whose slots record what they
// see (host-only).

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "kern/sys_generic_internal.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/syscallargs_descrip.h"

namespace {

// What the slots saw and what they do.
struct slot_log {
    int calls = 0;
    unsigned long com = 0;
    void* data = nullptr;
    std::vector<unsigned char> seen;  // the argument block as the slot got it
    size_t move = 0;                  // bytes a transfer takes before answering
    int answer = 0;
    unsigned char fill = 0;           // written over a copy-out block
};
slot_log slot;

int fake_rw(struct file*, off_t*, struct uio* uio, kauth_cred_t, int) {
    slot.calls++;
    const size_t n = slot.move < uio->uio_resid ? slot.move : uio->uio_resid;
    uio->uio_resid -= n;
    return slot.answer;
}

int fake_ioctl(struct file*, unsigned long com, void* data) {
    slot.calls++;
    slot.com = com;
    slot.data = data;
    if ((com & 0xffff0000UL) != 0) {
        const size_t len = IOCPARM_LEN(com);
        auto* p = static_cast<unsigned char*>(data);
        slot.seen.assign(p, p + (len > sizeof(void*) ? len : sizeof(void*)));
        if ((com & IOC_OUT) != 0) memset(p, slot.fill, len);
    }
    return slot.answer;
}

int unused_slot() {
    ADD_FAILURE() << "a slot the generic path never uses was called";
    return EOPNOTSUPP;
}

const struct fileops fake_ops = {
    fake_rw,
    fake_rw,
    fake_ioctl,
    [](struct file*, unsigned, void*) { return unused_slot(); },
    [](struct file*, int) { return unused_slot(); },
    [](struct file*, struct stat*) { return unused_slot(); },
    [](struct file*) { return unused_slot(); },
    [](struct file*, struct knote*) { return unused_slot(); },
    [](struct file*) { (void)unused_slot(); },
    nullptr,
};

class Generic : public ::testing::Test {
protected:
    struct file fp{};
    void SetUp() override {
        slot = slot_log{};
        fp.f_ops = &fake_ops;
        fp.f_flag = FREAD | FWRITE;
        fp.f_type = FTYPE_DEVICE;
    }
    int ioctl(unsigned long com, void* data) { return sys_generic::file_ioctl(curlwp, 3, &fp, com, data); }
};

constexpr unsigned long ioc(unsigned long dir, char group, int num, size_t len) {
    return dir | ((len & IOCPARM_MASK) << IOCPARM_SHIFT) | (static_cast<unsigned long>(group) << 8) | num;
}

// The vector count and the lengths, each and summed, are bounded; the
// array goes to the stack up to 8 entries, else to an allocation.
TEST_F(Generic, TheVectorEngineBoundsCountsAndLengths) {
    static char buf[8];
    struct count_case {
        int iovcnt;
        int error;
        bool on_stack;
    } counts[] = {
        {0, EINVAL, false}, {-1, EINVAL, false}, {1, 0, true},     {8, 0, true},
        {9, 0, false},      {1024, 0, false},    {1025, EINVAL, false},
    };
    std::vector<struct iovec> user(1025, {buf, 1});
    for (const auto& c : counts) {
        SCOPED_TRACE(c.iovcnt);
        struct iovec small[UIO_SMALLIOV];
        struct iovec* iovs = reinterpret_cast<struct iovec*>(1);
        size_t total = 0;
        ASSERT_EQ(sys_generic::iov_gather(user.data(), c.iovcnt, 0, small, &iovs, &total), c.error);
        if (c.error != 0) {
            EXPECT_EQ(iovs, nullptr);
            continue;
        }
        EXPECT_EQ(total, static_cast<size_t>(c.iovcnt));
        EXPECT_EQ(iovs == small, c.on_stack);
        EXPECT_NE(iovs, user.data());  // a copy, not the caller's array
        sys_generic::iov_release(iovs, c.iovcnt, 0, small);
    }

    constexpr size_t kMax = 0x7fffffff;
    struct length_case {
        std::vector<size_t> lens;
        int error;
    } lengths[] = {
        {{kMax}, 0},
        {{kMax - 15, 15}, 0},
        {{kMax - 15, 16}, EINVAL},  // 2^31 in all
        {{kMax + 1}, EINVAL},
        {{1, SIZE_MAX}, EINVAL},  // would wrap to 0
        {{5, 0, 7}, 0},
    };
    for (const auto& c : lengths) {
        std::vector<struct iovec> v;
        size_t want = 0;
        for (size_t len : c.lens) {
            v.push_back({buf, len});
            want += len;
        }
        struct iovec small[UIO_SMALLIOV];
        struct iovec* iovs;
        size_t total = 0;
        ASSERT_EQ(sys_generic::iov_gather(v.data(), static_cast<int>(v.size()), 0, small, &iovs, &total), c.error)
            << c.lens.size() << " lengths, the last " << c.lens.back();
        if (c.error == 0) {
            EXPECT_EQ(total, want);
        }
        sys_generic::iov_release(iovs, static_cast<int>(v.size()), 0, small);
    }

    struct iovec small[UIO_SMALLIOV];
    struct iovec* iovs;
    size_t total;
    EXPECT_EQ(sys_generic::iov_gather(reinterpret_cast<const struct iovec*>(16), 2, 0, small, &iovs, &total),
              EFAULT);
    EXPECT_EQ(sys_generic::iov_gather(reinterpret_cast<const struct iovec*>(16), 20, 0, small, &iovs, &total),
              EFAULT);
    // An array already in the kernel is used where it is.
    ASSERT_EQ(sys_generic::iov_gather(user.data(), 20, FILEIO_KERNEL_IOV, small, &iovs, &total), 0);
    EXPECT_EQ(iovs, user.data());
    sys_generic::iov_release(iovs, 20, FILEIO_KERNEL_IOV, small);
}

// A transfer that moved bytes and was then interrupted, restarted or
// would block reports the bytes; one that moved none reports the error.
TEST_F(Generic, APartialTransferIsASuccess) {
    struct partial_case {
        size_t move;
        int answer;
        int error;
    } cases[] = {
        {5, EINTR, 0},         {5, ERESTART, 0}, {5, EWOULDBLOCK, 0}, {0, EINTR, EINTR},
        {0, ERESTART, ERESTART}, {0, EWOULDBLOCK, EWOULDBLOCK}, {5, EIO, EIO},  {100, 0, 0},
    };
    static char buf[100];
    for (enum uio_rw rw : {UIO_READ, UIO_WRITE}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << rw << " " << c.move << " " << c.answer);
            slot.move = c.move;
            slot.answer = c.answer;
            struct iovec iov{buf, sizeof buf};
            off_t off = 0;
            size_t moved = 1234;
            EXPECT_EQ(sys_generic::fileio(3, &fp, rw, &iov, 1, sizeof buf, &off, 0, &moved), c.error);
            EXPECT_EQ(moved, c.move);
        }
    }
}

// The argument block: copied in, zeroed for copy-out, the word itself for
// by-value commands, and copied back only on success.
TEST_F(Generic, IoctlMarshalsItsArgument) {
    unsigned char user[64];
    for (size_t i = 0; i < sizeof user; i++) user[i] = static_cast<unsigned char>(0x40 + i);
    const std::vector<unsigned char> user_bytes(user, user + sizeof user);

    // Copy-in of 8 bytes: the slot sees a kernel copy.
    slot.fill = 0xee;
    ASSERT_EQ(ioctl(ioc(IOC_IN, 'x', 1, 8), user), 0);
    EXPECT_NE(slot.data, user);
    EXPECT_EQ(std::vector<unsigned char>(slot.seen.begin(), slot.seen.begin() + 8),
              std::vector<unsigned char>(user, user + 8));
    EXPECT_EQ(std::vector<unsigned char>(user, user + sizeof user), user_bytes);  // not copied back

    // Copy-out of 16: zeroed for the slot, 16 bytes back and no more.
    ASSERT_EQ(ioctl(ioc(IOC_OUT, 'x', 2, 16), user), 0);
    EXPECT_EQ(slot.seen, std::vector<unsigned char>(16, 0));
    EXPECT_EQ(std::vector<unsigned char>(user, user + 16), std::vector<unsigned char>(16, 0xee));
    EXPECT_EQ(user[16], 0x50);
    memcpy(user, user_bytes.data(), sizeof user);

    // Copy-out refused by the object: nothing comes back.
    slot.answer = EINVAL;
    EXPECT_EQ(ioctl(ioc(IOC_INOUT, 'x', 3, 16), user), EINVAL);
    EXPECT_EQ(std::vector<unsigned char>(user, user + sizeof user), user_bytes);
    slot.answer = 0;

    // By value, and copy-in of length 0: the argument word in the block.
    void* word = reinterpret_cast<void*>(static_cast<uintptr_t>(0x12345678));
    for (unsigned long com : {ioc(IOC_VOID, 'x', 4, 0), ioc(IOC_IN, 'x', 5, 0)}) {
        ASSERT_EQ(ioctl(com, word), 0);
        void* got;
        memcpy(&got, slot.seen.data(), sizeof got);
        EXPECT_EQ(got, word) << std::hex << com;
    }

    // No length word at all: the argument itself.
    ASSERT_EQ(ioctl(0x1234, word), 0);
    EXPECT_EQ(slot.data, word);

    // A copy-in that faults ends the call before the object.
    slot.calls = 0;
    EXPECT_EQ(ioctl(ioc(IOC_IN, 'x', 6, 8), reinterpret_cast<void*>(16)), EFAULT);
    EXPECT_EQ(slot.calls, 0);
}

// Lengths: 4096 is the largest block; 4097 is refused before the object.
TEST_F(Generic, IoctlRefusesBlocksOver4096) {
    static unsigned char big[8192];
    for (size_t len : {size_t{4096}, size_t{129}}) {
        slot.calls = 0;
        slot.fill = 0x5a;
        ASSERT_EQ(ioctl(ioc(IOC_INOUT, 'x', 7, len), big), 0) << len;
        EXPECT_EQ(slot.calls, 1);
        EXPECT_EQ(big[len - 1], 0x5a);
        EXPECT_EQ(big[len], 0);
        memset(big, 0, sizeof big);
    }
    for (unsigned long dir : {IOC_IN, IOC_OUT, IOC_VOID}) {
        slot.calls = 0;
        EXPECT_EQ(ioctl(ioc(dir, 'x', 8, 4097), big), ENOTTY);
        EXPECT_EQ(ioctl(ioc(dir, 'x', 8, IOCPARM_MASK), big), ENOTTY);
        EXPECT_EQ(slot.calls, 0);
    }
}

// The four 404-byte disk-label commands reach the object as their 408-byte
// forms, with the extra bytes zero; only 404 go back.
TEST_F(Generic, OldDiskLabelCommandsGrowTo408Bytes) {
    static unsigned char user[512];
    struct label_case {
        unsigned long old_com, new_com;
    } cases[] = {
        {0x41946465UL, 0x41986465UL},
        {0x41946472UL, 0x41986472UL},
        {0x81946466UL, 0x81986466UL},
        {0x81946467UL, 0x81986467UL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.old_com);
        memset(user, 0x33, sizeof user);
        slot.fill = 0x77;
        ASSERT_EQ(ioctl(c.old_com, user), 0);
        EXPECT_EQ(slot.com, c.new_com);
        ASSERT_EQ(slot.seen.size(), 408u);
        const unsigned char first = (c.old_com & IOC_IN) != 0 ? 0x33 : 0;
        EXPECT_EQ(slot.seen[0], first);
        EXPECT_EQ(slot.seen[403], first);
        EXPECT_EQ(std::vector<unsigned char>(slot.seen.begin() + 404, slot.seen.end()),
                  std::vector<unsigned char>(4, 0));
        if ((c.old_com & IOC_OUT) != 0) {
            EXPECT_EQ(user[403], 0x77);
            EXPECT_EQ(user[404], 0x33);
        }
    }
    // Another group's 404-byte command, and another 'd' command, stay as
    // they are.
    for (unsigned long com : {0x41946565UL, 0x41946469UL}) {
        ASSERT_EQ(ioctl(com, user), 0);
        EXPECT_EQ(slot.com, com);
    }
}

// The pass-on result and a driver's -1 are ENOTTY; the -1 is reported.
TEST_F(Generic, IoctlMapsPassOnAndDriverErrors) {
    unsigned char user[8] = {};
    const std::string who = std::string(" returned -1: pid=") + std::to_string(curlwp->l_proc->p_pid) +
                            " comm=" + curlwp->l_proc->p_comm + "\n";
    struct map_case {
        int answer;
        unsigned long com;
        int error;
        std::string printed;  // the host build's printf is the C library's
    } cases[] = {
        {EPASSTHROUGH, ioc(IOC_IN, 'x', 9, 8), ENOTTY, ""},
        {-1, ioc(IOC_INOUT, 'q', 11, 8), ENOTTY, "sys_ioctl: _IOWR('q', 11, 8)" + who},
        {-1, ioc(IOC_OUT, 'r', 12, 4), ENOTTY, "sys_ioctl: _IOR('r', 12, 4)" + who},
        {-1, ioc(IOC_VOID, 'z', 1, 0), ENOTTY, "sys_ioctl: _IO('z', 1, 0)" + who},
        {EIO, ioc(IOC_IN, 'x', 9, 8), EIO, ""},
    };
    for (const auto& c : cases) {
        slot.answer = c.answer;
        ::testing::internal::CaptureStdout();
        const int error = ioctl(c.com, user);
        fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(error, c.error) << std::hex << c.com;
    }
}

// FIO_SETNBIO and FIO_SETASYNC change the file's flag before the object
// answers, and the change stays even when the object refuses it.
TEST_F(Generic, NonBlockingAndAsyncFlagsStayChanged) {
    struct flag_case {
        unsigned long com;
        uint32_t flag;
    } cases[] = {{FIO_SETNBIO, FNONBLOCK}, {FIO_SETASYNC, FASYNC}};
    for (const auto& c : cases) {
        for (int answer : {0, EOPNOTSUPP}) {
            SCOPED_TRACE(testing::Message() << std::hex << c.com << " " << answer);
            slot.answer = answer;
            slot.calls = 0;
            int on = 1;
            EXPECT_EQ(ioctl(c.com, &on), answer);
            EXPECT_NE(fp.f_flag & c.flag, 0u);
            EXPECT_EQ(slot.calls, 1);
            on = 0;
            EXPECT_EQ(ioctl(c.com, &on), answer);
            EXPECT_EQ(fp.f_flag & c.flag, 0u);
            EXPECT_EQ(fp.f_flag & (FREAD | FWRITE), FREAD | FWRITE);
        }
    }
}

}  // namespace
