// The vector, file-status, file-system and mount calls of old-convention
// programs on host memory below 4 GiB (their addresses are 32-bit).  The
// vector calls run on files of a test process whose read and write slots
// record what they were given; the common routines the other wrappers
// hand over to are wrapped at link time and answer as each test scripts.
// Addresses below 4096 fault.

// The 32-bit records first: the host's headers define names they use.
#include "compat/sorvik32/sorvik32_fs.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"

#include <machine/cpu.h>
#include "fs/msdosfs/msdosfsmount.h"
#include "kern/tests/fd_test_process.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pipe.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_descrip.h"
#include "sys/syscallargs_vfs2.h"
#include "compat/common/vfs_compat.h"
#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/tests/sorvik32_fs_host_doubles.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"
#include "ufs/mfs/mfs_extern.h"
#include "ufs/ufs/ufs_mountargs.h"

// The kernel's headers first: the host's, through the test framework,
// define the same file-mode and signal names.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

// The host's mapping call, declared here: its headers clash with the
// kernel's.
extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, long off) noexcept;

namespace {

// The host's read and write protection bits, given as numbers because its mapping header cannot be
// included beside the kernel's.
constexpr int kProtRw = 0x3;
constexpr int kMapPrivateAnon32 = 0x02 | 0x20 | 0x40;  // private, anonymous, below 2 GiB
// A program address inside the range that faults, yet not null, since a null pointer means the
// current time to some of the calls.
constexpr sorvik32_uptr_t kFault = 16;

// Program memory: one mapping below 4 GiB, handed out from its start.
struct user_memory {
    uint8_t* base = nullptr;
    size_t size = 1 << 20, used = 0;
    void reset() {
        // The mapping is made once and kept; later resets only refill it and start handing out
        // from the beginning.
        if (base == nullptr) {
            void* p = mmap(nullptr, size, kProtRw, kMapPrivateAnon32, -1, 0);
            // The host call reports failure as -1 and not as null.
            if (p == reinterpret_cast<void*>(-1)) throw std::runtime_error("no memory below 4 GiB");
            base = static_cast<uint8_t*>(p);
        }
        memset(base, 0xee, size);  // what the program left there
        used = 0;
    }
    // Hands out the next block, rounded up to 16 bytes, so 12 bytes take 16 and each block starts
    // aligned. Blocks go back only together, by reset, so an address must not be used after it.
    sorvik32_uptr_t alloc(size_t n) {
        // The cast to 32 bits loses nothing because the mapping lies below 2 GiB.
        const sorvik32_uptr_t a = static_cast<sorvik32_uptr_t>(reinterpret_cast<uintptr_t>(base + used));
        used += (n + 15) & ~size_t{15};
        return a;
    }
    template <typename T>
    T* at(sorvik32_uptr_t a) {
        return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
    }
    sorvik32_uptr_t put(const void* src, size_t n) {
        const sorvik32_uptr_t a = alloc(n);
        memcpy(at<void>(a), src, n);
        return a;
    }
    sorvik32_uptr_t str(const char* s) { return put(s, strlen(s) + 1); }
} um;

// True for an empty range, so a length of zero checks nothing.
bool all(const uint8_t* p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}

// ---- The doubles of the common routines.
struct script {
    // The error most of the common-routine doubles return. SetUp assigns a fresh script, and tests
    // with several cases do the same between them, so that calls counts one case.
    int error = 0;
    int calls = 0;
    struct statvfs sv = {};
    // getcwd_common
    int limit = 0;
    const char* cwd = "/";
    // namei and the handle
    struct vnode* vp = nullptr;
    uint16_t fid_len = 16;
    size_t handle_alloc = 0;
    // utimes
    bool had_times = false;
    // Filled by both time doubles; after utimensat the tv_usec fields hold nanoseconds.
    struct timeval tv[2] = {};
    // Starts at -1 so that a flag of 0 passed on can be told from no call at all.
    int flag = -1;
    enum uio_seg seg = UIO_USERSPACE;
    // mknod
    dev_t dev = 0;
    mode_t mode = 0;
    // quotactl
    struct quotactl_user_args qa = {};
    // mount
    std::vector<uint8_t> data;
    // The pointer as it was passed, compared with the program's address when a type's data goes
    // through unconverted.
    const void* data_ptr = nullptr;
    size_t data_len = 0;
    std::vector<uint8_t> answer;  // written back for a get-arguments request
    // getvfsstat
    size_t entry_sz = 0;
} s;

}  // namespace

extern "C" {
int __wrap_do_sys_pstatvfs(struct lwp*, const char*, int, struct statvfs* sp) {
    s.calls++;
    if (s.error == 0) *sp = s.sv;
    return s.error;
}
int __wrap_do_sys_getvfsstat(struct lwp*, void* sfsp, size_t, int, int (*copyfn)(const void*, void*, size_t),
                             size_t entry_sz, register_t* retval) {
    // Plays a system with two mounts: the wrapper's own copy function is called for each, with the
    // destination advanced by the entry size it asked for. Block sizes 512 and 1024 tell the
    // entries apart.
    s.entry_sz = entry_sz;
    for (int i = 0; i < 2; i++) {
        struct statvfs sv = s.sv;
        sv.f_bsize = 512u << i;
        if (const int e = copyfn(&sv, static_cast<char*>(sfsp) + i * entry_sz, entry_sz); e != 0) return e;
    }
    *retval = 2;
    return 0;
}
// Builds the path backward as the kernel routine does: the pointer comes in past the end and is
// moved down by the length. No terminator is written, so the caller must have placed it.
int __wrap_getcwd_common(struct vnode*, struct vnode*, char** bpp, char*, int limit, int, struct lwp*) {
    s.limit = limit;
    const size_t n = strlen(s.cwd);
    *bpp -= n;
    memcpy(*bpp, s.cwd, n);
    return s.error;
}
// Answers that the operation is allowed, so the file-handle tests get past the privilege check.
int __wrap_kauth_authorize_system(kauth_cred_t, kauth_action_t, int, void*, void*, void*) { return 0; }
int __wrap_namei(struct namei_request* req) {
    // The result is null unless a test sets it, which is why releasing it below can do nothing.
    req->result_vp = s.vp;
    return s.error;
}
void __wrap_vput(struct vnode*) {}
int __wrap_pathbuf_copyin(const char*, struct pathbuf** pbp) {
    *pbp = nullptr;
    return 0;
}
void __wrap_pathbuf_destroy(struct pathbuf*) {}
// The native handlers of the plain rows, as they were called.
struct plain_call {
    // One log for several handlers, so a, b, c and p mean something different in each. The count
    // goes on through the assignments because the old value is read before the record is replaced.
    int calls = 0;
    int64_t fd = 0, a = 0, b = 0, c = 0;
    uintptr_t p = 0;
} plain;
int __wrap_sys_pread(struct lwp*, const struct sys_pread_args* uap, register_t* retval) {
    // For pread, a is the byte count, b the offset and p the buffer.
    plain = {plain.calls + 1, SCARG(uap, fd), static_cast<int64_t>(SCARG(uap, nbyte)), SCARG(uap, offset), 0,
             reinterpret_cast<uintptr_t>(SCARG(uap, buf))};
    retval[0] = 9;
    return 0;
}
int __wrap_sys_lseek(struct lwp*, const struct sys_lseek_args* uap, register_t* retval) {
    plain = {plain.calls + 1, SCARG(uap, fd), SCARG(uap, offset), SCARG(uap, whence), 0, 0};
    // The whole offset is in the first word and the second is cleared, so a 1 in the second word
    // after the call must come from the wrapper splitting it.
    retval[0] = static_cast<register_t>(0x100000002ll);  // a 64-bit register here
    retval[1] = 0;
    return 0;
}
int __wrap_sys_fsync_range(struct lwp*, const struct sys_fsync_range_args* uap, register_t*) {
    // For fsync_range, a is the flags, b the start and c the length. It fails on purpose, to show
    // that the error comes back unchanged.
    plain = {plain.calls + 1, SCARG(uap, fd), SCARG(uap, flags), SCARG(uap, start), SCARG(uap, length), 0};
    return EINVAL;
}
int __wrap_compat_40_sys_mount(struct lwp*, const struct compat_40_sys_mount_args* uap, register_t*) {
    // For the old mount call, fd holds the flags, a the type, b the path and p the data, the
    // pointers kept as plain numbers.
    plain = {plain.calls + 1, SCARG(uap, flags), reinterpret_cast<intptr_t>(SCARG(uap, type)),
             reinterpret_cast<intptr_t>(SCARG(uap, path)), 0, reinterpret_cast<uintptr_t>(SCARG(uap, data))};
    return ENODEV;
}
// The pair a new pipe gets.
int __wrap_pipe1(struct lwp*, int* fildes, int) {
    fildes[0] = 5;
    fildes[1] = 6;
    return 0;
}
// A handle allocated at exactly its identifier's size, shorter than the
// 28 bytes every handle is reported as.
int __wrap_vfs_composefh_alloc(struct vnode*, fhandle_t** fhpp) {
    s.handle_alloc = offsetof(struct fhandle, fh_fid) + s.fid_len;
    // The block is exactly as long as the handle, so copying the reported 28 bytes straight from a
    // 12-byte handle would read past its end.
    auto* p = static_cast<uint8_t*>(malloc(s.handle_alloc));
    // Each byte holds 0x40 plus its index, so a test can tell which handle byte reached which
    // place. The identifier's length is then written over its first bytes.
    for (size_t i = 0; i < s.handle_alloc; i++) p[i] = static_cast<uint8_t>(0x40 + i);
    auto* fh = reinterpret_cast<fhandle_t*>(p);
    fh->fh_fid.fid_len = s.fid_len;
    *fhpp = fh;
    return 0;
}
void __wrap_vfs_composefh_free(fhandle_t* fhp) { free(fhp); }
int __wrap_do_sys_utimes(struct lwp*, struct vnode*, const char*, int flag, const struct timeval* tptr,
                         enum uio_seg seg) {
    s.calls++;
    s.flag = flag;
    s.seg = seg;
    s.had_times = tptr != nullptr;
    // The two times are copied now, since the pointer leads into the caller's own storage.
    if (tptr != nullptr) s.tv[0] = tptr[0], s.tv[1] = tptr[1];
    return s.error;
}
int __wrap_do_sys_utimensat(struct lwp*, int fdat, struct vnode*, const char*, int flag, const struct timespec* tptr,
                            enum uio_seg seg) {
    s.calls++;
    s.flag = flag;
    s.seg = seg;
    // Borrows the limit field for the directory descriptor.
    s.limit = fdat;
    s.had_times = tptr != nullptr;
    if (tptr != nullptr) {
        // Nanoseconds go into the microsecond field; 999999999 still fits in 32 bits.
        s.tv[0] = {tptr[0].tv_sec, static_cast<int32_t>(tptr[0].tv_nsec)};
        s.tv[1] = {tptr[1].tv_sec, static_cast<int32_t>(tptr[1].tv_nsec)};
    }
    return s.error;
}
int __wrap_do_sys_mknod(struct lwp*, const char*, mode_t mode, dev_t dev, register_t*, enum uio_seg) {
    s.calls++;
    s.mode = mode;
    s.dev = dev;
    return s.error;
}
int __wrap_do_sys_quotactl(const char*, const struct quotactl_user_args* args) {
    s.calls++;
    s.qa = *args;
    return s.error;
}
int __wrap_do_sys_mount(struct lwp*, struct vfsops*, const char*, const char*, int flags, void* data,
                        enum uio_seg seg, size_t len, register_t* retval) {
    s.calls++;
    s.seg = seg;
    s.data_ptr = data;
    s.data_len = len;
    // Only data in kernel space is copied. For user space the pointer and the length are all that
    // is kept.
    if (seg == UIO_SYSSPACE) s.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
    // Plays a file system that answers a get-arguments request by writing over the caller's record
    // and returning its size. The copy above was taken first, so s.data still shows what came in.
    if (s.error == 0 && (flags & MNT_GETARGS) != 0 && seg == UIO_SYSSPACE) {
        memcpy(data, s.answer.data(), s.answer.size());
        retval[0] = static_cast<register_t>(s.answer.size());
    }
    return s.error;
}
}

namespace {

// Base of the fixtures here: fresh program memory, a fresh script and a test process with its own
// descriptors for each test. A derived SetUp has to call this one first.
class Sorvik32Calls : public ::testing::Test, protected fd_test::test_process {
protected:
    register_t rv[2] = {};
    void SetUp() override {
        um.reset();
        s = script{};
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        start(3232);
        tp.p_vmspace = proc0.p_vmspace;
        host::signals_posted.clear();
        // A value no tested call returns, so a result that was never written can be recognised.
        rv[0] = rv[1] = -77;
    }
    void TearDown() override { finish(); }
};

// ---- Vectors, on files whose slots record the transfer.
struct transfer_log {
    std::vector<std::pair<uintptr_t, size_t>> iov;  // as the slot saw them
    size_t resid = 0;
    off_t offset = -1;
    int calls = 0;
    // The largest size means that everything asked for is moved; a test lowers it to act out a
    // short transfer.
    size_t move = ~size_t{0};  // bytes the slot moves (all by default)
    int error = 0;
} xfer;

// Serves as both the read and the write slot. It logs the vector before taking the moved bytes off
// uio_resid, from which the caller works out its count, and it never moves the offset itself.
int x_rw(struct file*, off_t* offset, struct uio* uio, kauth_cred_t, int) {
    xfer.calls++;
    for (int i = 0; i < uio->uio_iovcnt; i++)
        xfer.iov.emplace_back(reinterpret_cast<uintptr_t>(uio->uio_iov[i].iov_base), uio->uio_iov[i].iov_len);
    xfer.resid = uio->uio_resid;
    xfer.offset = *offset;
    const size_t n = xfer.move < uio->uio_resid ? xfer.move : uio->uio_resid;
    uio->uio_resid -= n;
    // The error comes back even when bytes were moved, so it is the caller that has to choose
    // between a short count and the error.
    return xfer.error;
}
int x_none() { return EOPNOTSUPP; }
// Filled by position: the first two entries are the transfer slots, and several of the others
// refuse with EOPNOTSUPP.
const struct fileops x_ops = {
    x_rw,
    x_rw,
    [](struct file*, unsigned long, void*) { return x_none(); },
    [](struct file*, unsigned, void*) { return x_none(); },
    [](struct file*, int) { return 0; },
    [](struct file*, struct stat*) { return x_none(); },
    [](struct file*) { return 0; },
    [](struct file*, struct knote*) { return x_none(); },
    [](struct file*) {},
    nullptr,
};

class vio : public Sorvik32Calls {
protected:
    void SetUp() override {
        Sorvik32Calls::SetUp();
        xfer = transfer_log{};
    }
    int open_with(uint32_t flags, uint32_t type = FTYPE_PIPE) {
        struct file* fp = nullptr;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        // The file is filled in completely before fd_affix makes it visible under its number.
        fp->f_fileops = &x_ops;
        fp->f_filetype = type;
        fp->f_openflags = flags;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    // A vector of n entries of len bytes each at distinct addresses.
    sorvik32_uptr_t vector(int n, uint32_t len, std::vector<struct sorvik32_iovec>* out = nullptr) {
        std::vector<struct sorvik32_iovec> v(static_cast<size_t>(n));
        // Entry i points at 0x10000 + 0x100 * i. The addresses are never followed, because x_rw
        // records them and moves no data.
        for (int i = 0; i < n; i++) v[static_cast<size_t>(i)] = {0x10000u + 0x100u * static_cast<uint32_t>(i), len};
        if (out != nullptr) *out = v;
        return um.put(v.data(), v.size() * sizeof v[0]);
    }
    int readv(int fd, sorvik32_uptr_t iov, int cnt) {
        struct sorvik32_readv_args a{};
        a.fd.datum = fd;
        a.iovp.datum = iov;
        a.iovcnt.datum = cnt;
        return sorvik32_readv(curlwp, &a, rv);
    }
    int writev(int fd, sorvik32_uptr_t iov, int cnt) {
        struct sorvik32_writev_args a{};
        a.fd.datum = fd;
        a.iovp.datum = iov;
        a.iovcnt.datum = cnt;
        return sorvik32_writev(curlwp, &a, rv);
    }
};

TEST_F(vio, CountsOutsideOneTo1024AreRefusedBeforeTheFile) {
    const int fd = open_with(FREAD | FWRITE);
    // One entry more than allowed, so the count of 1025 cannot fail for want of readable memory.
    const sorvik32_uptr_t v = vector(1025, 1);
    for (const int cnt : {0, -1, 1025}) {
        EXPECT_EQ(readv(fd, v, cnt), EINVAL) << cnt;
        EXPECT_EQ(writev(fd, v, cnt), EINVAL) << cnt;
    }
    EXPECT_EQ(xfer.calls, 0);
    EXPECT_EQ(readv(fd, v, 1024), 0);
    EXPECT_EQ(xfer.iov.size(), 1024u);
    // 1024 entries of one byte each: the largest accepted count comes back whole.
    EXPECT_EQ(rv[0], 1024);
}

TEST_F(vio, EntriesBecomeNativeVectorsAndTheOffsetAdvances) {
    const int fd = open_with(FREAD | FWRITE);
    // Nine entries: past the stack array.
    std::vector<struct sorvik32_iovec> v;
    const sorvik32_uptr_t iov = vector(9, 7, &v);
    ASSERT_EQ(writev(fd, iov, 9), 0);
    // Nine entries of seven bytes.
    EXPECT_EQ(rv[0], 63);
    EXPECT_EQ(xfer.resid, 63u);
    ASSERT_EQ(xfer.iov.size(), 9u);
    for (size_t i = 0; i < 9; i++) {
        EXPECT_EQ(xfer.iov[i].first, v[i].iov_base);
        EXPECT_EQ(xfer.iov[i].second, 7u);
    }
    EXPECT_EQ(tp.p_fd->fd_slots->sa_slot[fd]->fdf_file->f_offset, 0);  // the object's slot moves it
    // The descriptor was released: it closes at once.
    struct sys_close_args c{};
    SCARG(&c, fd) = fd;
    EXPECT_EQ(sys_close(curlwp, &c, rv), 0);
}

TEST_F(vio, LengthsPastTheSigned32BitTotalFailBeforeWriting) {
    const int fd = open_with(FWRITE);
    const struct {
        // The total must fit in a signed 32-bit result, at most 0x7fffffff. In the last row a
        // 32-bit sum would wrap from 5 + 0xffffffff to 4 and look harmless, so the limit has to
        // hold at each step.
        std::vector<uint32_t> lens;
        int error;
    } cases[] = {
        {{0x7fffffffu}, 0},
        {{0x7fffffffu, 1}, EINVAL},
        {{0x40000000u, 0x40000000u}, EINVAL},
        {{0x80000000u}, EINVAL},
        {{5, 0xffffffffu}, EINVAL},
    };
    for (const auto& c : cases) {
        xfer = transfer_log{};
        xfer.move = 0;
        std::vector<struct sorvik32_iovec> v;
        for (const uint32_t len : c.lens) v.push_back({0x20000u, len});
        const sorvik32_uptr_t iov = um.put(v.data(), v.size() * sizeof v[0]);
        EXPECT_EQ(writev(fd, iov, static_cast<int>(v.size())), c.error) << c.lens.size();
        // A refused vector must not reach the file at all, since part of the data could already
        // have been written.
        EXPECT_EQ(xfer.calls, c.error == 0 ? 1 : 0);
    }
}

TEST_F(vio, BrokenPipeSignalsUnlessTheFileSaysNot) {
    const int plain = open_with(FWRITE);
    const int quiet = open_with(FWRITE | FILE_NOSIGPIPE);
    const sorvik32_uptr_t iov = vector(2, 4);
    xfer.error = EPIPE;
    xfer.move = 0;
    // The quiet file goes first, so the list of signals is still empty when it is checked.
    EXPECT_EQ(writev(quiet, iov, 2), EPIPE);
    EXPECT_TRUE(host::signals_posted.empty());
    EXPECT_EQ(writev(plain, iov, 2), EPIPE);
    ASSERT_EQ(host::signals_posted.size(), 1u);
    // Signal 13, SIGPIPE, goes to the writing process, and the call still returns EPIPE.
    EXPECT_EQ(host::signals_posted[0], (host::posted_signal{&tp, 13}));
}

TEST_F(vio, InterruptedTransferReportsTheBytesMoved) {
    const int fd = open_with(FREAD);
    const sorvik32_uptr_t iov = vector(3, 10);
    for (const int e : {EINTR, ERESTART, EWOULDBLOCK}) {
        xfer.error = e;
        // 12 of the 30 bytes are moved before the interruption, so the call reports 12 and hides
        // the error. With nothing moved the error itself comes back.
        xfer.move = 12;
        EXPECT_EQ(readv(fd, iov, 3), 0) << e;
        EXPECT_EQ(rv[0], 12);
        xfer.move = 0;
        EXPECT_EQ(readv(fd, iov, 3), e);
    }
}

TEST_F(vio, AccessModeFaultsAndPositionedPipes) {
    const int ro = open_with(FREAD);
    const sorvik32_uptr_t iov = vector(1, 4);
    // A file open in the wrong direction gives the same EBADF as number 63, which is not open at
    // all.
    EXPECT_EQ(writev(ro, iov, 1), EBADF);
    EXPECT_EQ(readv(63, iov, 1), EBADF);
    EXPECT_EQ(readv(ro, kFault, 1), EFAULT);
    struct sorvik32_preadv_args a{};
    a.fd.datum = ro;
    a.iovp.datum = iov;
    a.iovcnt.datum = 1;
    a.pad.datum = 0xdeadbeef;
    // A pipe has no position, so the call is refused before any transfer, as the zero count below
    // confirms.
    EXPECT_EQ(sorvik32_preadv(curlwp, &a, rv), ESPIPE);
    EXPECT_EQ(xfer.calls, 0);
}

// A vnode whose seek accepts offsets from 0 on.
int v_seek(void* v) { return static_cast<struct vop_seek_args*>(v)->a_newoff < 0 ? EINVAL : 0; }
// A vnode operation table just long enough to hold the seek entry; the others stay null.
int (*v_ops[VOP_SEEK_OFFSET + 1])(void*) = {};

TEST_F(vio, PositionedCallsNeedASeekableVnodeAndKeepTheFileOffset) {
    v_ops[VOP_SEEK_OFFSET] = v_seek;
    // Static bytes start as zeros, so only the fields these calls look at, the type and the
    // operations, need to be set.
    alignas(struct vnode) static unsigned char store[2][sizeof(struct vnode)];
    auto* reg = reinterpret_cast<struct vnode*>(store[0]);
    auto* fifo = reinterpret_cast<struct vnode*>(store[1]);
    reg->v_type = VREG;
    reg->v_op = v_ops;
    fifo->v_type = VFIFO;
    fifo->v_op = v_ops;
    const int rf = open_with(FREAD, FTYPE_VNODE);
    const int ff = open_with(FREAD | FWRITE, FTYPE_VNODE);
    struct file* rfp = tp.p_fd->fd_slots->sa_slot[rf]->fdf_file;
    rfp->f_data = reg;
    // A position of the file's own, compared at the end to show that positioned calls do not use
    // or move it.
    rfp->f_offset = 77;
    tp.p_fd->fd_slots->sa_slot[ff]->fdf_file->f_data = fifo;
    const sorvik32_uptr_t iov = vector(2, 8);
    const struct {
        int fd;
        bool write;
        // The words 5 and 1 join to 0x100000005, and two words of all ones make -1, which the seek
        // refuses.
        uint32_t lo, hi;
        int error;
    } cases[] = {
        {rf, false, 0x00000005, 0x00000001, 0},
        {rf, false, 0xffffffff, 0xffffffff, EINVAL},  // refused by the seek
        {rf, true, 0, 0, EBADF},
        {ff, false, 0, 0, ESPIPE},
        {ff, true, 0, 0, ESPIPE},
    };
    for (const auto& c : cases) {
        xfer = transfer_log{};
        struct sorvik32_preadv_args a{};
        a.fd.datum = c.fd;
        a.iovp.datum = iov;
        a.iovcnt.datum = 2;
        a.pad.datum = static_cast<int32_t>(0xdeadbeef);
        a.offset.lo.datum = c.lo;
        a.offset.hi.datum = c.hi;
        struct sorvik32_pwritev_args w{};
        // The read and write argument records have the same layout, so one filled record serves
        // both calls.
        memcpy(&w, &a, sizeof w);
        const int e = c.write ? sorvik32_pwritev(curlwp, &w, rv) : sorvik32_preadv(curlwp, &a, rv);
        EXPECT_EQ(e, c.error) << c.fd << " " << c.lo;
        // Each refused row must stop before the file's slot is called.
        EXPECT_EQ(xfer.calls, c.error == 0 ? 1 : 0);
        if (c.error == 0) {
            EXPECT_EQ(xfer.offset, 0x100000005ll);
            EXPECT_EQ(rv[0], 16);
        }
    }
    EXPECT_EQ(rfp->f_offset, 77);
}

// The descriptor calls of the file-system family: the descriptor's
// errors come back before anything else is done, and the descriptor is
// released on every path.
TEST_F(vio, DescriptorFileSystemCallsCheckTheFileFirst) {
    alignas(struct vnode) static unsigned char store[sizeof(struct vnode)];
    auto* reg = reinterpret_cast<struct vnode*>(store);
    reg->v_type = VREG;
    // A pipe is a valid descriptor without a vnode behind it, hence EINVAL where the unopened
    // number 63 gives EBADF.
    const int pipe_fd = open_with(FREAD | FWRITE);
    const int wronly = open_with(FWRITE, FTYPE_VNODE);
    tp.p_fd->fd_slots->sa_slot[wronly]->fdf_file->f_data = reg;
    struct timeval_pair {
        struct sorvik32_timeval tv[2];
    } times = {{{1, 2}, {3, 4}}};
    const sorvik32_uptr_t t = um.put(&times, sizeof times);
    const struct {
        int fd;
        int error;
    } cases[] = {{pipe_fd, EINVAL}, {63, EBADF}};
    for (const auto& c : cases) {
        s = script{};
        struct sorvik32___futimes50_args f{};
        f.fd.datum = c.fd;
        f.tptr.datum = t;
        EXPECT_EQ(sorvik32___futimes50(curlwp, &f, rv), c.error) << c.fd;
        struct sorvik32_futimens_args n{};
        n.fd.datum = c.fd;
        // A null time pointer means the current time, so no program memory is read and the
        // descriptor's error is what comes back.
        n.tptr.datum = 0;
        EXPECT_EQ(sorvik32_futimens(curlwp, &n, rv), c.error) << c.fd;
        struct sorvik32___getdents30_args d{};
        d.fd.datum = c.fd;
        d.buf.datum = um.alloc(64);
        d.count.datum = 64;
        EXPECT_EQ(sorvik32___getdents30(curlwp, &d, rv), c.error) << c.fd;
        EXPECT_EQ(s.calls, 0);
    }
    // A directory not opened for reading.
    struct sorvik32___getdents30_args d{};
    d.fd.datum = wronly;
    d.buf.datum = um.alloc(64);
    d.count.datum = 64;
    EXPECT_EQ(sorvik32___getdents30(curlwp, &d, rv), EBADF);
    // A faulting time record is read before the descriptor is looked at.
    struct sorvik32___futimes50_args f{};
    f.fd.datum = 63;
    f.tptr.datum = kFault;
    EXPECT_EQ(sorvik32___futimes50(curlwp, &f, rv), EFAULT);
    // Every descriptor was released: each closes at once.
    for (const int fd : {pipe_fd, wronly}) {
        struct sys_close_args c{};
        SCARG(&c, fd) = fd;
        EXPECT_EQ(sys_close(curlwp, &c, rv), 0) << fd;
    }
}

// The plain rows through the table, as the dispatcher calls them.
TEST_F(vio, PadSlotsAreSkippedAnd64BitArgumentsJoined) {
    plain = {};
    struct sorvik32_pread_args p{};
    p.fd.datum = 3;
    p.buf.datum = 0x12340;
    p.nbyte.datum = 100;
    // A nonzero pad in slot 3 that must not find its way into the offset, which starts at slot 4.
    p.pad.datum = static_cast<int32_t>(0xdeadbeef);
    p.offset.lo.datum = 0x00000002;
    p.offset.hi.datum = 0x00000001;
    // Called through the table by number, so this also checks that the right handler sits in the
    // row.
    ASSERT_EQ(sorvik32_sysent[173].sy_call(curlwp, &p, rv), 0);
    EXPECT_EQ(plain.fd, 3);
    EXPECT_EQ(plain.p, 0x12340u);
    EXPECT_EQ(plain.a, 100);
    EXPECT_EQ(plain.b, 0x100000002ll);
    EXPECT_EQ(rv[0], 9);

    // This local record hides the script of the same name for the rest of the test.
    struct sorvik32_lseek_args s{};
    s.fd.datum = 4;
    s.pad.datum = static_cast<int32_t>(0xdeadbeef);
    s.offset.lo.datum = 0xfffffffe;
    s.offset.hi.datum = 0xffffffff;
    s.whence.datum = 1;
    ASSERT_EQ(sorvik32_sysent[199].sy_call(curlwp, &s, rv), 0);
    // The words 0xfffffffe and 0xffffffff join to -2.
    EXPECT_EQ(plain.a, -2);
    EXPECT_EQ(plain.b, 1);
    EXPECT_EQ(rv[0], 2);  // the offset in both result words, low first
    EXPECT_EQ(rv[1], 1);

    // No pad: the 64-bit arguments start at slot 2.
    struct sorvik32_fsync_range_args f{};
    f.fd.datum = 5;
    f.flags.datum = 0x20;
    f.start.lo.datum = 7;
    f.start.hi.datum = 0;
    f.length.lo.datum = 0;
    f.length.hi.datum = 2;
    EXPECT_EQ(sorvik32_sysent[354].sy_call(curlwp, &f, rv), EINVAL);  // the native error unchanged
    EXPECT_EQ(plain.a, 0x20);
    EXPECT_EQ(plain.b, 7);
    // A high word of 2 and a low word of 0 make 2 * 2^32; swapped words would give 2.
    EXPECT_EQ(plain.c, int64_t{2} << 32);
    EXPECT_EQ(plain.calls, 3);
}

TEST_F(vio, GetIovConvertsOrRefuses) {
    std::vector<struct sorvik32_iovec> v;
    const sorvik32_uptr_t iov = vector(20, 3, &v);
    struct iovec small[8];
    const auto* u = um.at<const struct sorvik32_iovec>(iov);
    // Too many entries give null, the same answer as a vector that cannot be read, so the caller
    // cannot tell the two apart.
    EXPECT_EQ(sorvik32_get_iov(u, 1025, small, 8), nullptr);
    EXPECT_EQ(sorvik32_get_iov(reinterpret_cast<const struct sorvik32_iovec*>(kFault), 20, small, 8), nullptr);
    // A count equal to the array's size still fits, so the caller's own array comes back and there
    // is nothing to free.
    EXPECT_EQ(sorvik32_get_iov(u, 8, small, 8), small);
    struct iovec* big = sorvik32_get_iov(u, 20, small, 8);
    ASSERT_NE(big, nullptr);
    // A larger count gets a block of its own, which the caller must release with the size it was
    // made for, here 20 entries.
    ASSERT_NE(big, small);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big[19].iov_base), v[19].iov_base);
    EXPECT_EQ(big[19].iov_len, 3u);
    kmem_free(big, 20 * sizeof(struct iovec));
}

TEST_F(vio, Pipe2WritesThePairAndClearsTheResult) {
    const sorvik32_uptr_t pair = um.alloc(8);
    struct sorvik32_pipe2_args a{};
    a.fildes.datum = pair;
    a.flags.datum = 0;
    ASSERT_EQ(sorvik32_pipe2(curlwp, &a, rv), 0);
    const int32_t* fds = um.at<int32_t>(pair);
    EXPECT_EQ(fds[0], 5);
    EXPECT_EQ(fds[1], 6);
    // The pair went out through memory, so the result register is cleared and does not repeat a
    // descriptor number.
    EXPECT_EQ(rv[0], 0);
    a.fildes.datum = kFault;
    // The pair is copied out after the pipe is made, so a bad address is reported only then.
    EXPECT_EQ(sorvik32_pipe2(curlwp, &a, rv), EFAULT);
}

// ---- File status.
class fs : public Sorvik32Calls {};

// The 124 bytes at their offsets, read as the program does.
template <typename T>
T field(const uint8_t* p, size_t off) {
    T v;
    memcpy(&v, p + off, sizeof v);
    return v;
}

TEST_F(fs, Stat124BytesKeepsTimesPast2038Whole) {
    stat_double_arm(0);
    // 36 bytes more than the record needs, to catch a write past its end.
    const sorvik32_uptr_t out = um.alloc(160);
    struct sorvik32___stat50_args a{};
    a.path.datum = um.str("/f");
    a.ub.datum = out;
    ASSERT_EQ(sorvik32___stat50(curlwp, &a, rv), 0);
    const uint8_t* p = um.at<uint8_t>(out);
    EXPECT_EQ(field<uint64_t>(p, 0), 0x1122334455667788ull);
    EXPECT_EQ(field<uint32_t>(p, 8), 0100644u);
    EXPECT_EQ(field<uint64_t>(p, 12), 0x0102030405060708ull);
    EXPECT_EQ(field<uint32_t>(p, 20), 3u);
    EXPECT_EQ(field<uint32_t>(p, 24), 1001u);
    EXPECT_EQ(field<uint32_t>(p, 28), 1002u);
    EXPECT_EQ(field<uint64_t>(p, 32), 0xa0b0c0d0e0f00010ull);
    EXPECT_EQ(field<int64_t>(p, 40), (int64_t{1} << 32) + 5);
    EXPECT_EQ(field<int32_t>(p, 48), 111);
    EXPECT_EQ(field<int64_t>(p, 52), int64_t{0x80000005});
    EXPECT_EQ(field<int64_t>(p, 64), -3);
    EXPECT_EQ(field<int32_t>(p, 84), 444);
    EXPECT_EQ(field<int64_t>(p, 88), 0x500000001ll);
    EXPECT_EQ(field<int64_t>(p, 96), 0x280000ll);
    EXPECT_EQ(field<uint32_t>(p, 104), 16384u);
    EXPECT_EQ(field<uint32_t>(p, 108), 0x20u);
    EXPECT_EQ(field<uint32_t>(p, 112), 9u);
    EXPECT_TRUE(all(p + 116, 8, 0));      // the spare words
    EXPECT_TRUE(all(p + 124, 36, 0xee));  // nothing past the record
}

// The conversion writes every byte of the record it is given (it does not
// clear it first): from an all-zero native record, nothing of what was
// there before is left.
TEST_F(fs, StatConversionLeavesNoByteOfTheOldRecord) {
    struct stat sb;
    memset(&sb, 0, sizeof sb);
    // The fill differs from zero, so a padding or spare byte the conversion skipped would still
    // read 0xa5.
    alignas(8) uint8_t out[sizeof(struct sorvik32_stat)];
    memset(out, 0xa5, sizeof out);
    sorvik32_from_stat(&sb, reinterpret_cast<struct sorvik32_stat*>(out));
    EXPECT_TRUE(all(out, sizeof out, 0));
}

TEST_F(fs, StatErrorsAndFaults) {
    stat_double_arm(0);
    const sorvik32_uptr_t out = um.alloc(124);
    struct sorvik32___fstat50_args a{};
    a.fd.datum = 4;
    a.sb.datum = out;
    stat_double_arm(EBADF);
    EXPECT_EQ(sorvik32___fstat50(curlwp, &a, rv), EBADF);
    // On an error nothing is copied out, and the program's memory keeps its fill.
    EXPECT_TRUE(all(um.at<uint8_t>(out), 124, 0xee));
    stat_double_arm(0);
    a.sb.datum = kFault;
    EXPECT_EQ(sorvik32___fstat50(curlwp, &a, rv), EFAULT);
    EXPECT_EQ(stat_double_calls(), 1);  // the fault came after the call
}

TEST_F(fs, Statvfs2228BytesAndGetvfsstatEntries) {
    // Fills the native record, spare words and unused string bytes included, so that the zeros
    // expected in the spare words must have been written by the conversion.
    memset(&s.sv, 0x5a, sizeof s.sv);
    s.sv.f_flag = 1;
    s.sv.f_blocks = 0x123456789aull;
    s.sv.f_asyncwrites = 77;
    s.sv.f_fsidx[1] = 0xabcd;
    s.sv.f_owner = 55;
    strcpy(s.sv.f_fstypename, "ffs");
    strcpy(s.sv.f_mntfromname, "/dev/wd0a");
    const sorvik32_uptr_t out = um.alloc(2 * 2228 + 16);
    struct sorvik32_statvfs1_args a{};
    a.path.datum = um.str("/");
    a.buf.datum = out;
    a.flags.datum = 1;
    ASSERT_EQ(sorvik32_statvfs1(curlwp, &a, rv), 0);
    const uint8_t* p = um.at<uint8_t>(out);
    EXPECT_EQ(field<uint32_t>(p, 0), 1u);
    EXPECT_EQ(field<uint64_t>(p, 16), 0x123456789aull);
    EXPECT_EQ(field<uint64_t>(p, 104), 77u);
    EXPECT_EQ(field<uint32_t>(p, 116), 0xabcdu);
    EXPECT_EQ(field<uint32_t>(p, 128), 55u);
    EXPECT_TRUE(all(p + 132, 16, 0));  // spare
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 148), "ffs");
    // The three strings follow the 148 bytes of fields: 32 bytes of type name end at 180, 1024
    // bytes of the mount point at 1204, and 1024 bytes of the source at 2228.
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 1204), "/dev/wd0a");
    // The last byte of the record, still the native fill after the short name, and below it the
    // first byte past the record.
    EXPECT_EQ(p[2227], 0x5a);
    EXPECT_EQ(p[2228], 0xee);

    // Refills the memory and starts it over, so the record read above is gone from here on.
    um.reset();
    const sorvik32_uptr_t buf = um.alloc(2 * 2228 + 16);
    struct sorvik32_getvfsstat_args g{};
    g.buf.datum = buf;
    g.bufsize.datum = 2 * 2228;
    g.flags.datum = 0;
    ASSERT_EQ(sorvik32_getvfsstat(curlwp, &g, rv), 0);
    EXPECT_EQ(s.entry_sz, 2228u);
    EXPECT_EQ(field<uint32_t>(um.at<uint8_t>(buf), 4), 512u);
    // The second entry starts right at 2228. Its block size of 1024 shows that entries are packed
    // by the 32-bit size and not by the native one.
    EXPECT_EQ(field<uint32_t>(um.at<uint8_t>(buf), 2228 + 4), 1024u);
    EXPECT_EQ(um.at<uint8_t>(buf)[2 * 2228], 0xee);
}

TEST_F(fs, GetcwdLengths) {
    struct cwdinfo cwdi = {};
    rw_init(&cwdi.dirs_lock);
    // A made-up address that is not meant to be read through; the wrapped path routine ignores its
    // vnode arguments.
    cwdi.cwd_dir = reinterpret_cast<struct vnode*>(0x1000);
    tp.p_cwdi = &cwdi;
    s.cwd = "/usr/src";
    const sorvik32_uptr_t out = um.alloc(64);
    struct sorvik32___getcwd_args a{};
    a.bufp.datum = out;
    const struct {
        uint32_t len;
        // The limit handed on is half the buffer: 20 bytes give 10. Lengths above 4096 are cut to
        // it first, so 100000 gives 2048 as well. Lengths 0 and 1 have no room for a path and its
        // terminator, and never reach the common routine.
        int error, limit;
    } cases[] = {{0, ERANGE, 0}, {1, ERANGE, 0}, {100000, 0, 2048}, {4096, 0, 2048}, {20, 0, 10}};
    for (const auto& c : cases) {
        s.limit = 0;
        a.length.datum = c.len;
        EXPECT_EQ(sorvik32___getcwd(curlwp, &a, rv), c.error) << c.len;
        EXPECT_EQ(s.limit, c.limit) << c.len;
        if (c.error == 0) {
            // Eight characters of path and the terminator.
            EXPECT_EQ(rv[0], 9);
            EXPECT_STREQ(um.at<char>(out), "/usr/src");
        }
    }
    // The directory record is on this function's stack, so it is taken off the process before
    // TearDown ends it.
    tp.p_cwdi = nullptr;
}

TEST_F(fs, GetfhShortHandlesGoOutZeroPadded) {
    s.fid_len = 4;  // a 12-byte handle
    const sorvik32_uptr_t size = um.alloc(4);
    const sorvik32_uptr_t fh = um.alloc(64);
    struct sorvik32___getfh30_args a{};
    a.fname.datum = um.str("/f");
    a.fhp.datum = fh;
    a.fh_size.datum = size;
    *um.at<uint32_t>(size) = 8;
    // The 8 bytes offered are fewer than the 28 needed, so the call fails, but it tells the
    // program the size to come back with.
    EXPECT_EQ(sorvik32___getfh30(curlwp, &a, rv), E2BIG);
    EXPECT_EQ(*um.at<uint32_t>(size), 28u);  // written all the same
    EXPECT_TRUE(all(um.at<uint8_t>(fh), 64, 0xee));
    // Succeeds without setting the size again, because the failed call above left 28 there.
    ASSERT_EQ(sorvik32___getfh30(curlwp, &a, rv), 0);
    const uint8_t* p = um.at<uint8_t>(fh);
    EXPECT_EQ(p[11], 0x40 + 11);
    // The handle's own 12 bytes are followed by 16 zeros, which makes the reported 28.
    EXPECT_TRUE(all(p + 12, 16, 0));
    EXPECT_EQ(p[28], 0xee);
    // A long handle goes out whole.
    s.fid_len = 40;
    *um.at<uint32_t>(size) = 64;
    ASSERT_EQ(sorvik32___getfh30(curlwp, &a, rv), 0);
    // Eight bytes before the identifier and 40 of identifier.
    EXPECT_EQ(*um.at<uint32_t>(size), 48u);
    EXPECT_EQ(p[47], 0x40 + 47);
    a.fh_size.datum = kFault;
    EXPECT_EQ(sorvik32___getfh30(curlwp, &a, rv), EFAULT);
}

TEST_F(fs, UtimesTimesWholeOrNow) {
    // The first time needs more than 32 bits and the second lies before 1970, so both a cut and a
    // lost sign would show.
    struct sorvik32_timeval tv[2] = {{(int64_t{1} << 33) + 1, 5}, {-2, 999999}};
    struct sorvik32___utimes50_args a{};
    a.path.datum = um.str("/f");
    a.tptr.datum = um.put(tv, sizeof tv);
    ASSERT_EQ(sorvik32___utimes50(curlwp, &a, rv), 0);
    EXPECT_TRUE(s.had_times);
    // The times were converted into kernel memory, so the common routine must not take the pointer
    // for a program address.
    EXPECT_EQ(s.seg, UIO_SYSSPACE);
    EXPECT_EQ(s.flag, 0);
    EXPECT_EQ(s.tv[0].tv_sec, (int64_t{1} << 33) + 1);
    EXPECT_EQ(s.tv[0].tv_usec, 5);
    EXPECT_EQ(s.tv[1].tv_sec, -2);
    EXPECT_EQ(s.tv[1].tv_usec, 999999);
    a.tptr.datum = 0;  // the current time
    ASSERT_EQ(sorvik32___utimes50(curlwp, &a, rv), 0);
    EXPECT_FALSE(s.had_times);
    struct sorvik32___lutimes50_args l{};
    l.path.datum = a.path.datum;
    l.tptr.datum = kFault;
    EXPECT_EQ(sorvik32___lutimes50(curlwp, &l, rv), EFAULT);
    // The two good calls only: the faulting one stopped before the common routine.
    EXPECT_EQ(s.calls, 2);
}

TEST_F(fs, DirectoryRelativeCallsTakeTheNoFollowFlag) {
    stat_double_arm(0);
    struct sorvik32_fstatat_args a{};
    a.fd.datum = 7;
    a.path.datum = um.str("l");
    a.buf.datum = um.alloc(124);
    for (const int flag : {0, 0x200}) {
        a.flag.datum = flag;
        ASSERT_EQ(sorvik32_fstatat(curlwp, &a, rv), 0);
        EXPECT_EQ(stat_double_fdat(), 7);
        // The sense is turned round: the program's 0x200 asks not to follow a link, and the lookup
        // flag asks to follow one.
        EXPECT_EQ(stat_double_flag(), flag == 0 ? NL_FOLLOW : 0u) << flag;
    }
    struct sorvik32___lstat50_args l{};
    l.path.datum = a.path.datum;
    l.ub.datum = a.buf.datum;
    ASSERT_EQ(sorvik32___lstat50(curlwp, &l, rv), 0);
    // -100 is the number that stands for the current directory in calls relative to a directory.
    EXPECT_EQ(stat_double_fdat(), -100);
    EXPECT_EQ(stat_double_flag(), 0u);

    struct sorvik32_timespec ts[2] = {{(int64_t{1} << 32) + 9, 1}, {3, 999999999}};
    struct sorvik32_utimensat_args u{};
    u.fd.datum = 7;
    u.path.datum = a.path.datum;
    u.tptr.datum = um.put(ts, sizeof ts);
    u.flag.datum = 0x200;
    ASSERT_EQ(sorvik32_utimensat(curlwp, &u, rv), 0);
    // The directory descriptor, which the utimensat double keeps in the limit field.
    EXPECT_EQ(s.limit, 7);
    EXPECT_EQ(s.flag, 0x200);
    EXPECT_EQ(s.seg, UIO_SYSSPACE);
    EXPECT_EQ(s.tv[0].tv_sec, (int64_t{1} << 32) + 9);
    EXPECT_EQ(s.tv[1].tv_usec, 999999999);
    u.flag.datum = 0x400;  // not a lookup flag
    u.tptr.datum = 0;
    ASSERT_EQ(sorvik32_utimensat(curlwp, &u, rv), 0);
    // A bit outside the lookup flags is dropped on the way, and the call still succeeds.
    EXPECT_EQ(s.flag, 0);
    EXPECT_FALSE(s.had_times);
}

TEST_F(fs, Mknod64BitDeviceFromSlotsTwoAndThree) {
    struct sorvik32___mknod50_args a{};
    a.path.datum = um.str("/dev/x");
    a.mode.datum = 020600;
    // The device joins to 0x300 * 2^32 + 5, so a 32-bit device number would lose the 0x300.
    a.dev.lo.datum = 0x00000005;
    a.dev.hi.datum = 0x00000300;
    ASSERT_EQ(sorvik32___mknod50(curlwp, &a, rv), 0);
    EXPECT_EQ(s.dev, static_cast<dev_t>(0x0000030000000005ull));
    EXPECT_EQ(s.mode, 020600u);
}

TEST_F(fs, QuotactlWordsByOperation) {
    const struct {
        // words is how many argument words the operation takes. Operation 1 takes two and passes
        // on 11, 22, 0, 0, 0; the numbers 14 and -1, on either side of the valid range, are
        // refused.
        int op, words, error;
    } cases[] = {{1, 2, 0}, {12, 2, 0}, {0, 1, 0}, {13, 1, 0}, {9, 5, 0}, {14, 0, EINVAL}, {-1, 0, EINVAL}};
    for (const auto& c : cases) {
        s = script{};
        struct sorvik32_quotactl_args q = {c.op, {11, 22, 33, 44, 55}};
        struct sorvik32___quotactl_args a{};
        a.path.datum = um.str("/");
        a.args.datum = um.put(&q, sizeof q);
        EXPECT_EQ(sorvik32___quotactl(curlwp, &a, rv), c.error) << c.op;
        EXPECT_EQ(s.calls, c.error == 0 ? 1 : 0) << c.op;
        if (c.error != 0) continue;
        EXPECT_EQ(s.qa.qc_op, c.op);
        // Words the operation does not use must arrive as zeros, not as what the program happened
        // to leave there.
        for (int i = 0; i < 5; i++) EXPECT_EQ(s.qa.qc_arg[i], i < c.words ? 11 * (i + 1) : 0) << c.op << " " << i;
    }
}

// ---- Mount records.
class mount : public Sorvik32Calls {
protected:
    int mount50(const char* type, sorvik32_uptr_t data, uint32_t len, int flags = 0) {
        struct sorvik32___mount50_args a{};
        a.type.datum = um.str(type);
        a.path.datum = um.str("/mnt");
        a.flags.datum = flags;
        a.data.datum = data;
        a.data_len.datum = len;
        return sorvik32___mount50(curlwp, &a, rv);
    }
};

TEST_F(mount, UfsKindsReadFourBytesWhateverTheLength) {
    // For these types the program's record is a single 32-bit pointer to the device name, so the
    // four bytes of this address are the whole record.
    const uint32_t dev = um.str("/dev/vnd0a");
    for (const char* type : {"ffs", "ext2fs", "lfs"}) {
        s = script{};
        const sorvik32_uptr_t data = um.put(&dev, 4);
        // The length is 0 and the four bytes are read all the same.
        ASSERT_EQ(mount50(type, data, 0), 0) << type;
        EXPECT_EQ(s.seg, UIO_SYSSPACE);
        // What reaches the file system is the native record at its native size, not the four bytes
        // of the program.
        ASSERT_EQ(s.data_len, sizeof(struct ufs_args));
        struct ufs_args u;
        memcpy(&u, s.data.data(), sizeof u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(u.fspec), dev);
    }
    // 5 is neither 0 nor the record's four bytes, so the length is refused.
    EXPECT_EQ(mount50("ffs", um.alloc(8), 5), EINVAL);
    EXPECT_EQ(mount50("ffs", kFault, 4), EFAULT);
}

TEST_F(mount, LengthsMustMatchBeforeAnythingIsRead) {
    const struct {
        const char* type;
        uint32_t len;
    } cases[] = {{"mfs", 116}, {"mfs", 124}, {"cd9660", 120}, {"msdos", 136}, {"nfs", 76}};
    // The data address faults, so getting EINVAL and not EFAULT shows that the length was checked
    // first. Each length differs from what its type expects; for mfs, which takes 120, both
    // neighbours are tried.
    for (const auto& c : cases) EXPECT_EQ(mount50(c.type, kFault, c.len), EINVAL) << c.type;
    EXPECT_EQ(s.calls, 0);
}

TEST_F(mount, ExportBlocksFromTheProgramAreDropped) {
    struct sorvik32_mfs_args m;
    // Puts nonzero bytes in the export block, so the zeros found at the end show that it was
    // dropped and not copied.
    memset(&m, 0x77, sizeof m);
    m.fspec = um.str("mfs:1");
    m.base = 0x30000000;
    m.size = 4 << 20;
    ASSERT_EQ(mount50("mfs", um.put(&m, sizeof m), 120), 0);
    ASSERT_EQ(s.data_len, sizeof(struct mfs_args));
    struct mfs_args n;
    memcpy(&n, s.data.data(), sizeof n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n.fspec), m.fspec);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n.base), 0x30000000u);
    EXPECT_EQ(n.size, 4 << 20);
    EXPECT_TRUE(all(n.mfs_export, sizeof n.mfs_export, 0));
}

TEST_F(mount, TheOldCallGoesOnUnchanged) {
    plain = {};
    struct sorvik32_mount_args a{};
    a.type.datum = um.str("ffs");
    a.path.datum = um.str("/mnt");
    a.flags.datum = 0x400000;
    a.data.datum = 0x4444;
    EXPECT_EQ(sorvik32_mount(curlwp, &a, rv), ENODEV);
    EXPECT_EQ(plain.calls, 1);
    EXPECT_EQ(plain.fd, 0x400000);
    EXPECT_EQ(plain.a, a.type.datum);
    EXPECT_EQ(plain.b, a.path.datum);
    EXPECT_EQ(plain.p, 0x4444u);
    // The arguments went to the older native handler as they were, so the converting path was
    // never entered.
    EXPECT_EQ(s.calls, 0);  // nothing converted
}

TEST_F(mount, OtherTypesPassThrough) {
    const sorvik32_uptr_t data = um.alloc(32);
    for (const char* type : {"tmpfs", "null"}) {
        ASSERT_EQ(mount50(type, data, 11), 0);
        // The data stays a program address with the program's length, left for the file system
        // itself to read.
        EXPECT_EQ(s.seg, UIO_USERSPACE);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s.data_ptr), data);
        EXPECT_EQ(s.data_len, 11u);
    }
}

TEST_F(mount, MsdosGetArgumentsComeBackWithAZeroExportBlock) {
    struct msdosfs_args n;
    // Marks the native export block, which must not reach the program.
    memset(&n, 0x66, sizeof n);
    n.fspec = reinterpret_cast<char*>(uintptr_t{0x12345678});
    n.uid = 1;
    n.gid = 2;
    n.mask = 0755;
    n.flags = 4;
    n.version = 3;
    n.dirmask = 0700;
    n.gmtoff = -3600;
    s.answer.assign(reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + sizeof n);
    const sorvik32_uptr_t out = um.alloc(160);
    ASSERT_EQ(mount50("msdos", out, 140, 0x400000), 0);
    // The file system was given a zeroed record: a get-arguments request reads nothing of the
    // buffer it will fill.
    EXPECT_TRUE(all(s.data.data(), s.data.size(), 0));  // nothing read from the program
    const uint8_t* p = um.at<uint8_t>(out);
    EXPECT_EQ(field<uint32_t>(p, 0), 0x12345678u);
    // The export block fills bytes 4 to 111, between the device pointer and the user id at 112.
    EXPECT_TRUE(all(p + 4, 108, 0));
    EXPECT_EQ(field<uint32_t>(p, 112), 1u);
    EXPECT_EQ(field<uint32_t>(p, 116), 2u);
    EXPECT_EQ(field<uint32_t>(p, 120), 0755u);
    EXPECT_EQ(field<uint32_t>(p, 124), 4u);
    EXPECT_EQ(field<uint32_t>(p, 128), 3u);
    EXPECT_EQ(field<uint32_t>(p, 132), 0700u);
    EXPECT_EQ(field<int32_t>(p, 136), -3600);
    EXPECT_EQ(p[140], 0xee);
    // The length of the 32-bit record replaces the native size the file system returned.
    EXPECT_EQ(rv[0], 140);
    // A record of the wrong length from the file system is refused.
    s.answer.resize(sizeof n - 4);
    // The returned size is compared with the native record before it is converted, so a record
    // four bytes short is not read past its end.
    EXPECT_EQ(mount50("msdos", out, 140, 0x400000), EINVAL);
    // The file system's error unchanged.
    s.error = ENOENT;
    // The answer is still the short one, so ENOENT here means that the file system's error is
    // looked at before the length.
    EXPECT_EQ(mount50("msdos", out, 140, 0x400000), ENOENT);
}

}  // namespace
