// File data and the UFS vnode operations on mounted images of every
// flavour (ufs/tests/ffs_host_env.h): names made and removed through the
// system-call helpers, reads and writes through the vnode calls, a write
// that fails part way, the 64 KiB write-back, attribute changes and their
// permissions, directory listings with cookies and symbolic links.  Each
// test that writes unmounts and runs the independent checker at its end.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_uvm.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"

namespace {

// Drives UFS vnode operations on a mounted RAM-disk image, once for each flavour listed here. The
// fixture loads and mounts an image before a test; its helpers turn a path into a locked vnode,
// make one vnode call and let go again. A test must therefore not hold a vnode's lock while it
// calls a path helper for the same file. Tests compare results with the in-core inode or with the
// device's I/O log, and those that end in the checker unmount first. Expectations that depend on
// the on-disk format go through old_format().
const char* const kFlavours[] = {"ufs2", "ufs1", "ufs1old"};

// File flags and the character-device type bits (the kernel's stat
// header cannot share a program with the host's).
constexpr uint32_t kUserImmutable = 0x2, kUserAppend = 0x4;
constexpr uint32_t kCharDevice = 0020000;

// Test-only: the host's page-cache copy without windows, but stopping at
// the first failed page and never overwriting a page unread, so the
// failed-write cases see the copy fault where they put it.
extern "C" int ubc_uiomove(struct uvm_object* uobj, struct uio* uio, vsize_t todo, int advice, int flags) {
    const bool write = uio->uio_rw == UIO_WRITE;
    while (todo > 0) {
        // Read again on each turn, because uiomove moves the offset on by what it copied.
        const voff_t off = uio->uio_offset;
        const voff_t pgoff = off & ~static_cast<voff_t>(PAGE_MASK);
        const vsize_t inpage = static_cast<vsize_t>(off - pgoff);
        // The copy stops at the page's end. With 4096-byte pages, offset 5000 gives page offset
        // 4096 and 904 bytes into the page, so at most 3192 bytes go in this turn.
        vsize_t len = PAGE_SIZE - inpage;
        if (len > todo) len = todo;
        struct vm_page* pg = nullptr;
        int npages = 1;
        // The get is entered with the object lock held and comes back without it. That is why the
        // error return below has nothing to unlock and why the lock is taken again after the copy.
        mutex_enter(uobj->vmobjlock);
        // A write may need a page beyond the present end of the file, so it asks with PGO_PASTEOF;
        // a read does not.
        int error = uobj->pgops->pgo_get(uobj, pgoff, &pg, &npages, 0,
                                         write ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ, advice,
                                         PGO_SYNCIO | (write ? PGO_PASTEOF : 0));
        if (error != 0) return error;
        error = uiomove(reinterpret_cast<char*>(host::uvm_phys(pg->pa)) + inpage, len, uio);
        mutex_enter(uobj->vmobjlock);
        // The page becomes dirty only when the copy succeeded, so a faulting copy does not mark it
        // for write-back.
        if (write && error == 0) pg->flags &= ~PG_CLEAN;
        // The page came back busy and is let go on the failure path as well; left busy, it would
        // block the next user of the page, including the caller's own roll-back.
        uvm_page_unbusy(&pg, 1);
        mutex_exit(uobj->vmobjlock);
        if (error != 0) return error;
        todo -= len;
    }
    (void)flags;
    return 0;
}

// The framework makes a new object for each test and parameter, so the mounted image is not shared
// and no test sees files made by another.
class UfsVnops : public ::testing::TestWithParam<const char*> {
protected:
    ffs_test::env e;

    // A skip or a failed assertion here keeps the test body from running, so a body can use the
    // mount without checking for it.
    void SetUp() override {
        const std::string path = ffs_test::image(GetParam());
        if (path.empty()) GTEST_SKIP() << "image " << GetParam() << " not built";
        ASSERT_EQ(e.load(path), 0);
        ASSERT_EQ(e.mount(), 0);
    }
    // The image stays consistent after what the test did.
    void unmount_and_check() {
        // Unmounting first brings the cached changes to the disk, which is what the checker reads.
        // The test must have released its vnodes by now. A skip in this helper returns only from
        // the helper, so the tests call it as their last step.
        ASSERT_EQ(e.unmount(), 0);
        const int status = e.check();
        if (status < 0) GTEST_SKIP() << "checker not available";
        EXPECT_EQ(status, 0) << e.check_output;
    }
    // An inline symlink limit of zero marks the old format. The tests then expect directory
    // entries without types, no whiteouts and a data block for even the shortest symlink target.
    bool old_format() const { return e.ump()->ms_maxsymlinklen == 0; }

    // The vnode comes back referenced but not locked, so it is given back with vrele; one from
    // locked() needs vput, which drops the lock as well.
    static int lookup(const char* path, struct vnode** vpp) {
        return namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, vpp);
    }
    // The vnode of path, locked; vput it.
    static struct vnode* locked(const char* path) {
        struct vnode* vp = nullptr;
        // The errno is lost here; a test that cares why a name is missing calls lookup() instead.
        if (lookup(path, &vp) != 0) return nullptr;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        return vp;
    }
    // Takes the vnode lock itself. For a missing path it returns the unset values of vattr_null,
    // so a comparison with an expected attribute fails rather than dereferencing a null vnode.
    static struct vattr attrs(const char* path) {
        struct vattr va;
        vattr_null(&va);
        struct vnode* vp = locked(path);
        if (vp == nullptr) return va;
        EXPECT_EQ(VOP_GETATTR(vp, &va, kauth_cred_get()), 0);
        vput(vp);
        return va;
    }
    // On success the vnode is open and locked; the caller unlocks it and then closes it with
    // vn_close. On failure the pointer is set to null, whatever it held before. The path buffer
    // belongs to this helper and is destroyed either way.
    static int open(const char* path, int fmode, struct vnode** vpp, int cmode = 0644) {
        struct pathbuf* pb = pathbuf_create(path);
        struct namei_request nd = {};
        nd.comp.cred = kauth_cred_get();
        nd.pathbuf = pb;
        const int error = vn_open(&nd, fmode, cmode);
        *vpp = error == 0 ? nd.result_vp : nullptr;
        pathbuf_destroy(pb);
        return error;
    }
    // The vnode is still locked from the open, hence IO_NODELOCKED, and is unlocked before
    // vn_close, which takes the lock itself. A write error is reported in preference to a close
    // error. An existing file is opened without being truncated, so only its first bytes would
    // change.
    static int create(const char* path, const std::string& data, int mode = 0644) {
        struct vnode* vp = nullptr;
        int error = open(path, O_CREAT | FWRITE, &vp, mode);
        if (error != 0) return error;
        // Empty data makes no write call, so the file starts with no block of its own.
        if (!data.empty())
            error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(data.data()), static_cast<int>(data.size()), 0,
                            UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), nullptr, curlwp);
        (void)VOP_UNLOCK(vp);
        const int cerror = vn_close(vp, FWRITE, kauth_cred_get());
        return error != 0 ? error : cerror;
    }
    // Failures come back as text such as "<error 5>", so a failed comparison shows the cause. A
    // file longer than max is cut off at max without notice.
    static std::string contents(const char* path, size_t max = 1 << 20) {
        struct vnode* vp = locked(path);
        if (vp == nullptr) return "<missing>";
        std::string out(max, '\0');
        size_t resid = 0;
        const int error = vn_rdwr(UIO_READ, vp, out.data(), static_cast<int>(max), 0, UIO_SYSSPACE, IO_NODELOCKED,
                                  kauth_cred_get(), &resid, curlwp);
        vput(vp);
        if (error != 0) return "<error " + std::to_string(error) + ">";
        // The residual is what the read did not fill: 13 bytes of data with the default maximum of
        // 1048576 leave 1048563, and the string shrinks to 13.
        out.resize(max - resid);
        return out;
    }
    static std::string readlink(const char* path) {
        struct vnode* vp = locked(path);
        if (vp == nullptr) return "<missing>";
        char buf[1024];
        struct iovec iov = {buf, sizeof buf};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = sizeof buf;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        const int error = VOP_READLINK(vp, &uio, kauth_cred_get());
        vput(vp);
        if (error != 0) return "<error " + std::to_string(error) + ">";
        // The target is not terminated, so its length comes from the residual: a one-character
        // target leaves 1023 of the 1024 bytes.
        return std::string(buf, sizeof buf - uio.uio_resid);
    }
    // Seed 1 starts "bip" and seed 2 starts "cjq". Two different seeds below 26 give different
    // bytes at every index, so old and new data in one file cannot be mistaken for each other.
    static std::string pattern(size_t n, unsigned seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 4096) % 26);
        return s;
    }
};

// ---- names ----

TEST_P(UfsVnops, NamesAreMadeReadAndRemoved) {
    struct step {
        const char* what;
        // A plain function pointer, which a lambda converts to only if it captures nothing; the
        // fixture's helpers can be called from such a lambda because they are static.
        int (*run)();
        int want;
    };
    // The order matters, since each step works on what the earlier ones left. The rmdir is refused
    // because names are still in the directory, and the second unlink fails because the first one
    // took the name away.
    const step steps[] = {
        {"mkdir /mnt/d", [] { return do_sys_mkdir("/mnt/d", 0755, UIO_SYSSPACE); }, 0},
        {"mkdir again", [] { return do_sys_mkdir("/mnt/d", 0755, UIO_SYSSPACE); }, EEXIST},
        {"create /mnt/d/f", [] { return create("/mnt/d/f", "hello, world\n"); }, 0},
        {"link f g", [] { return do_sys_linkat(curlwp, AT_FDCWD, "/mnt/d/f", AT_FDCWD, "/mnt/d/g", 0, nullptr); }, 0},
        {"symlink short", [] { return do_sys_symlink("f", "/mnt/d/s", UIO_SYSSPACE); }, 0},
        {"symlink long",
         [] { return do_sys_symlink(std::string(200, 'x').c_str(), "/mnt/d/l", UIO_SYSSPACE); }, 0},
        {"rmdir non-empty", [] { return do_sys_unlinkat(curlwp, AT_FDCWD, "/mnt/d", AT_REMOVEDIR, UIO_SYSSPACE); },
         ENOTEMPTY},
        {"unlink f", [] { return do_sys_unlink("/mnt/d/f", UIO_SYSSPACE); }, 0},
        {"unlink f again", [] { return do_sys_unlink("/mnt/d/f", UIO_SYSSPACE); }, ENOENT},
    };
    for (const step& s : steps) EXPECT_EQ(s.run(), s.want) << s.what;

    EXPECT_EQ(contents("/mnt/d/g"), "hello, world\n");
    // The count went from 1 to 2 with the hard link and back to 1 with the unlink of f; the data
    // must outlive the name they were created under.
    EXPECT_EQ(attrs("/mnt/d/g").va_nlink, 1u);
    EXPECT_EQ(readlink("/mnt/d/s"), "f");
    EXPECT_EQ(readlink("/mnt/d/l"), std::string(200, 'x'));
    // A target shorter than the inode's pointer area lives there; old-format
    // file systems keep every target in a block.
    EXPECT_EQ(attrs("/mnt/d/s").va_bytes == 0, !old_format());
    // A target of 200 characters is above the inline limit of every flavour, so it takes a block
    // in both formats.
    EXPECT_GT(attrs("/mnt/d/l").va_bytes, 0u);

    for (const char* name : {"/mnt/d/g", "/mnt/d/s", "/mnt/d/l"}) EXPECT_EQ(do_sys_unlink(name, UIO_SYSSPACE), 0) << name;
    EXPECT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, "/mnt/d", AT_REMOVEDIR, UIO_SYSSPACE), 0);
    struct vnode* vp = nullptr;
    EXPECT_EQ(lookup("/mnt/d", &vp), ENOENT);
    unmount_and_check();
}

TEST_P(UfsVnops, DirectoryLinkCountsFollowMkdirAndRmdir) {
    // Taken before any change, because the image already holds directories that count as links of
    // the root.
    const uint32_t root_links = attrs("/mnt").va_nlink;
    ASSERT_EQ(do_sys_mkdir("/mnt/a", 0755, UIO_SYSSPACE), 0);
    EXPECT_EQ(attrs("/mnt").va_nlink, root_links + 1);
    // A new directory has two links, its name and its own ".". Each subdirectory adds one through
    // "..", so /mnt/a goes from 2 to 3 with b and back to 2 when b is removed.
    EXPECT_EQ(attrs("/mnt/a").va_nlink, 2u);
    EXPECT_EQ(attrs("/mnt/a").va_size, 512u);
    ASSERT_EQ(do_sys_mkdir("/mnt/a/b", 0700, UIO_SYSSPACE), 0);
    EXPECT_EQ(attrs("/mnt/a").va_nlink, 3u);
    // A directory holding a directory is not empty.
    EXPECT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, "/mnt/a", AT_REMOVEDIR, UIO_SYSSPACE), ENOTEMPTY);
    // A refused rmdir must not have dropped a link on its way to the error.
    EXPECT_EQ(attrs("/mnt/a").va_nlink, 3u);
    EXPECT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, "/mnt/a/b", AT_REMOVEDIR, UIO_SYSSPACE), 0);
    EXPECT_EQ(attrs("/mnt/a").va_nlink, 2u);
    EXPECT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, "/mnt/a", AT_REMOVEDIR, UIO_SYSSPACE), 0);
    EXPECT_EQ(attrs("/mnt").va_nlink, root_links);
    unmount_and_check();
}

TEST_P(UfsVnops, MknodMakesDeviceNodesAndPipes) {
    constexpr uint32_t kBlockDevice = 0060000;
    ASSERT_EQ(do_sys_mknod(curlwp, "/mnt/c", kCharDevice | 0600, 0x0203, nullptr, UIO_SYSSPACE), 0);
    // This device number needs more than 16 bits, so it comes back unchanged only if nothing on
    // the way narrows it to 16.
    ASSERT_EQ(do_sys_mknod(curlwp, "/mnt/b", kBlockDevice | 0640, 0x10405, nullptr, UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_mkfifoat(curlwp, AT_FDCWD, "/mnt/p", 0644), 0);
    const struct {
        const char* path;
        enum vtype type;
        // Points at the variable that holds the operations table. Device nodes and pipes must have
        // been given their own table when the vnode was set up, not the one for regular files.
        int (***vector)(void*);
        uint64_t rdev;
        uint32_t mode;
    } rows[] = {
        {"/mnt/c", VCHR, &ffs_specop_p, 0x0203, 0600},
        {"/mnt/b", VBLK, &ffs_specop_p, 0x10405, 0640},
        {"/mnt/p", VFIFO, &ffs_fifoop_p, static_cast<uint64_t>(VNOVAL), 0644},
    };
    for (const auto& r : rows) {
        struct vnode* vp = locked(r.path);
        ASSERT_NE(vp, nullptr) << r.path;
        EXPECT_EQ(vp->v_type, r.type) << r.path;
        EXPECT_EQ(vp->v_op, *r.vector) << r.path;
        struct vattr va;
        EXPECT_EQ(VOP_GETATTR(vp, &va, kauth_cred_get()), 0) << r.path;
        EXPECT_EQ(va.va_type, r.type) << r.path;
        // A pipe has no device number, so its row expects the "no value" marker instead of a
        // number.
        EXPECT_EQ(va.va_rdev, r.rdev) << r.path;
        EXPECT_EQ(va.va_mode, r.mode) << r.path;
        vput(vp);
    }
    unmount_and_check();
}

// ---- data ----

TEST_P(UfsVnops, WritesAndReadsAcrossBlocksAndFragments) {
    const int64_t bsize = e.fs()->fs_bsize;
    struct layout {
        const char* name;
        int64_t first;   // bytes written at offset 0
        int64_t offset;  // then this many at this offset
        int64_t more;
    };
    // UFS has 12 direct block pointers, numbered 0 to 11, so offset 13 * bsize + 7 lies under the
    // indirect block. The write there starts 7 bytes into block 13 and ends 7 bytes into block 14.
    const layout cases[] = {
        {"/mnt/frag", 10, 5000, 100},                // the 10-byte fragment grows to a block first
        {"/mnt/block", bsize, bsize, 1},             // a whole block, then one byte of the next
        {"/mnt/indir", 100, 13 * bsize + 7, bsize},  // a hole, then data under the first indirect block
        {"/mnt/over", 3 * bsize, bsize / 2, bsize},  // overwrite inside the file
    };
    for (const layout& c : cases) {
        std::string want = pattern(static_cast<size_t>(c.first), 1);
        ASSERT_EQ(create(c.name, want), 0) << c.name;
        const std::string more = pattern(static_cast<size_t>(c.more), 2);
        struct vnode* vp = locked(c.name);
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>(more.data()), static_cast<int>(more.size()), c.offset,
                          UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), nullptr, curlwp),
                  0)
            << c.name;
        vput(vp);
        // The expected contents grow only if the second write ends beyond them. For /mnt/frag, 10
        // bytes become 5100, with zeros from 10 to 4999; for /mnt/over the length stays at three
        // blocks.
        if (static_cast<int64_t>(want.size()) < c.offset + c.more) want.resize(static_cast<size_t>(c.offset + c.more), '\0');
        want.replace(static_cast<size_t>(c.offset), more.size(), more);
        EXPECT_EQ(attrs(c.name).va_size, want.size()) << c.name;
        // Compared as a bool, so a mismatch reports the file's name and not both whole contents.
        EXPECT_TRUE(contents(c.name) == want) << c.name;
    }
    unmount_and_check();
}

TEST_P(UfsVnops, ReadAtTheLargestSizeIsEmptyBeyondItEfbig) {
    ASSERT_EQ(create("/mnt/f", "abc"), 0);
    const int64_t max = static_cast<int64_t>(e.ump()->ms_maxfilesize);
    struct vnode* vp = locked("/mnt/f");
    ASSERT_NE(vp, nullptr);
    char c;
    size_t resid = 0;
    // The limit itself is a valid position with nothing to read, so the call succeeds and leaves
    // the one byte in the residual. One position further is an error.
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, &c, 1, max, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), &resid, curlwp), 0);
    EXPECT_EQ(resid, 1u);
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, &c, 1, max + 1, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), &resid, curlwp),
              EFBIG);
    // One byte written at the limit would make the file one byte longer than the largest size, so
    // a write fails where a read still succeeds.
    EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, &c, 1, max, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), &resid, curlwp),
              EFBIG);
    // A negative offset is no position in any file.
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, &c, 1, -1, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), &resid, curlwp), EINVAL);
    EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, &c, 1, -1, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), &resid, curlwp),
              EFBIG);
    vput(vp);
    unmount_and_check();
}

// A copy that faults in the second block: the file keeps its old size and
// the caller's offset and count are as they were.
TEST_P(UfsVnops, FailedWriteIsRolledBack) {
    const size_t bsize = static_cast<size_t>(e.fs()->fs_bsize);
    struct start {
        const char* name;
        size_t old_size;
    };
    const start cases[] = {{"/mnt/new", 0}, {"/mnt/tail", 100}, {"/mnt/whole", 2 * bsize}};
    for (const start& c : cases) {
        ASSERT_EQ(create(c.name, pattern(c.old_size, 3)), 0) << c.name;
        struct vnode* vp = locked(c.name);
        ASSERT_NE(vp, nullptr);
        std::string first = pattern(bsize, 4);
        // The first piece ends exactly on a block boundary: with 8192-byte blocks and 100 old
        // bytes it is 8092 long. The bad address is therefore met only in the next block, after
        // one block has been copied in full.
        struct iovec iov[2] = {{first.data(), bsize - c.old_size % bsize},
                               {reinterpret_cast<void*>(static_cast<uintptr_t>(0x100)), bsize}};
        struct uio uio = {};
        uio.uio_iov = iov;
        uio.uio_iovcnt = 2;
        const off_t off = static_cast<off_t>(c.old_size);
        uio.uio_offset = off;
        uio.uio_resid = iov[0].iov_len + iov[1].iov_len;
        uio.uio_rw = UIO_WRITE;
        // The copy runs as a user process's: its first page faults (EFAULT)
        // where a kernel copy would crash the host.
        struct proc* real = curlwp->l_proc;
        alignas(struct proc) unsigned char storage[sizeof(struct proc)];
        // A byte copy of the running process, so that only the address-space pointer differs and
        // the real process is never modified.
        memcpy(storage, real, sizeof storage);
        auto* user = reinterpret_cast<struct proc*>(storage);
        static int user_space_tag;
        user->p_vmspace = reinterpret_cast<struct vmspace*>(&user_space_tag);
        uio.uio_vmspace = user->p_vmspace;
        const size_t resid = uio.uio_resid;
        // Swapped in just for this one call. The copy lives on the stack of this loop turn, so the
        // real process has to be back before anything else uses curlwp.
        curlwp->l_proc = user;
        const int error = VOP_WRITE(vp, &uio, 0, kauth_cred_get());
        curlwp->l_proc = real;
        EXPECT_EQ(error, EFAULT) << c.name;
        // The first piece was copied before the fault, so offset and count had already moved on;
        // they must be set back as if nothing had been written.
        EXPECT_EQ(uio.uio_offset, off) << c.name;
        EXPECT_EQ(uio.uio_resid, resid) << c.name;
        EXPECT_EQ(VTOI(vp)->i_size, c.old_size) << c.name;
        // The size is kept twice, in the inode and in the vnode, and both have to return to the
        // old value.
        EXPECT_EQ(vp->v_size, static_cast<int64_t>(c.old_size)) << c.name;
        vput(vp);
        EXPECT_TRUE(contents(c.name) == pattern(c.old_size, 3)) << c.name;
    }
    unmount_and_check();
}

// Completed 64 KiB ranges go to the disk while the write runs.
TEST_P(UfsVnops, LongWritesPushEachCompleted64KiB) {
    struct size_case {
        size_t bytes;
        int64_t windows;  // completed 64 KiB ranges
    };
    // 200 KiB is three full ranges (196608 bytes) and an 8 KiB tail, so the bytes written must lie
    // from 196608 up to, but not including, 262144. 32 KiB completes no range and must stay below
    // 65536.
    const size_case cases[] = {{32 * 1024, 0}, {64 * 1024 + 1, 1}, {200 * 1024, 3}};
    int n = 0;
    for (const size_case& c : cases) {
        const std::string name = "/mnt/w" + std::to_string(n++);
        ASSERT_EQ(create(name.c_str(), ""), 0);
        // Gets the writes of the file's creation out of the way before logging starts, so that the
        // log holds those of the long write.
        ASSERT_EQ(e.sync(), 0);
        e.log_io(true);
        struct vnode* vp = locked(name.c_str());
        ASSERT_NE(vp, nullptr);
        std::string data = pattern(c.bytes, 5);
        EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, data.data(), static_cast<int>(data.size()), 0, UIO_SYSSPACE, IO_NODELOCKED,
                          kauth_cred_get(), nullptr, curlwp),
                  0);
        vput(vp);
        int64_t written = 0;
        for (const ramdisk::io& io : e.dev().log)
            if (io.write) written += io.bcount;
        e.log_io(false);
        EXPECT_GE(written, c.windows * 64 * 1024) << c.bytes;
        // Everything else written meanwhile must add up to less than one further range.
        EXPECT_LT(written, (c.windows + 1) * 64 * 1024) << c.bytes;
    }
    unmount_and_check();
}

// Only a credential the security layer lets keep them writes without
// losing the set-user-id and set-group-id bits.
int retain_for_uid0(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    const bool retain = (action & (KAUTH_VNODE_RETAIN_SUID | KAUTH_VNODE_RETAIN_SGID)) != 0;
    // Deferring leaves the decision to the other listeners and the default, whereas a denial would
    // overrule them.
    return retain && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

TEST_P(UfsVnops, WriteWithoutRetainPermissionClearsSetIds) {
    // Listeners apply to the whole program, not to this mount, so this one is removed again before
    // the test ends; otherwise later tests would run under its rule.
    kauth_listener_t listener = kauth_listen_scope(KAUTH_SCOPE_VNODE, retain_for_uid0, nullptr);
    ASSERT_NE(listener, nullptr);
    kauth_cred_t other = kauth_test::cred_of(1234);
    const struct {
        const char* name;
        uint32_t mode;
        bool as_other;
        uint32_t after;
    } rows[] = {
        {"/mnt/kept", 06777, false, 06777},
        {"/mnt/suid", 04777, true, 0777},
        {"/mnt/sgid", 02777, true, 0777},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(create(r.name, "", static_cast<int>(r.mode)), 0) << r.name;
        struct vnode* vp = locked(r.name);
        ASSERT_NE(vp, nullptr);
        // Makes sure that the bits were there to begin with; without it, a create that dropped
        // them would let the clearing rows pass.
        EXPECT_EQ(VTOI(vp)->i_mode & 07777, r.mode) << r.name;
        char y = 'y';
        EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, &y, 1, 0, UIO_SYSSPACE, IO_NODELOCKED, r.as_other ? other : kauth_cred_get(),
                          nullptr, curlwp),
                  0)
            << r.name;
        vput(vp);
        EXPECT_EQ(attrs(r.name).va_mode, r.after) << r.name;
    }
    kauth_cred_free(other);
    kauth_unlisten_scope(listener);
    unmount_and_check();
}

// ---- attributes ----

TEST_P(UfsVnops, SetattrRulesAndPermissions) {
    ASSERT_EQ(create("/mnt/f", pattern(5000, 6)), 0);
    kauth_cred_t other = kauth_test::cred_of(1234);
    struct change {
        const char* what;
        void (*set)(struct vattr*);
        bool as_other;
        int want;
    };
    // The rows build on each other. The owner's chmod leaves 0600, the truncation cuts 5000 bytes
    // to 100, and the two refused changes rely on the immutable flag set just before them. Only
    // after the flag is cleared can the file be extended to 70000.
    const change changes[] = {
        {"type", [](struct vattr* va) { va->va_type = VREG; }, false, EINVAL},
        {"link count", [](struct vattr* va) { va->va_nlink = 5; }, false, EINVAL},
        {"chmod by its owner", [](struct vattr* va) { va->va_mode = 0600; }, false, 0},
        {"chmod by another user", [](struct vattr* va) { va->va_mode = 0666; }, true, EPERM},
        {"chown by another user", [](struct vattr* va) { va->va_uid = 1234; }, true, EPERM},
        {"truncate", [](struct vattr* va) { va->va_size = 100; }, false, 0},
        {"immutable and a mode at once", [](struct vattr* va) {
             va->va_flags = kUserImmutable;
             va->va_mode = 0644;
         }, false, 0},
        {"chmod of an immutable file", [](struct vattr* va) { va->va_mode = 0644; }, false, EPERM},
        {"truncate of an immutable file", [](struct vattr* va) { va->va_size = 0; }, false, EPERM},
        {"flags back", [](struct vattr* va) { va->va_flags = 0; }, false, 0},
        {"extend", [](struct vattr* va) { va->va_size = 70000; }, false, 0},
    };
    for (const change& c : changes) {
        struct vnode* vp = locked("/mnt/f");
        ASSERT_NE(vp, nullptr);
        struct vattr va;
        // Marks every field as not set, so that the call is asked to change just what the row
        // fills in.
        vattr_null(&va);
        c.set(&va);
        EXPECT_EQ(VOP_SETATTR(vp, &va, c.as_other ? other : kauth_cred_get()), c.want) << c.what;
        vput(vp);
    }
    kauth_cred_free(other);
    const struct vattr va = attrs("/mnt/f");
    EXPECT_EQ(va.va_mode, 0600u);  // the mode given with the flag was not applied
    EXPECT_EQ(va.va_flags, 0u);
    EXPECT_EQ(va.va_size, 70000u);
    const std::string data = contents("/mnt/f");
    EXPECT_TRUE(data.substr(0, 100) == pattern(5000, 6).substr(0, 100));
    // Bytes 100 to 4999 held pattern data before the truncation. After the extension they must
    // read as zeros, as must the part that was never written.
    EXPECT_TRUE(data.substr(100) == std::string(70000 - 100, '\0'));
    unmount_and_check();
}

TEST_P(UfsVnops, ImmutableAndAppendOnlyFiles) {
    ASSERT_EQ(create("/mnt/i", "fixed"), 0);
    ASSERT_EQ(create("/mnt/a", "log\n"), 0);
    for (const auto& [path, flag] : {std::pair{"/mnt/i", kUserImmutable}, std::pair{"/mnt/a", kUserAppend}}) {
        struct vnode* vp = locked(path);
        ASSERT_NE(vp, nullptr);
        struct vattr va;
        vattr_null(&va);
        va.va_flags = flag;
        EXPECT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), 0);
        vput(vp);
    }
    struct vnode* vp = nullptr;
    EXPECT_EQ(open("/mnt/i", FWRITE, &vp), EPERM);
    // An append-only file can be opened for writing only if the open itself asks for appending,
    // which the next line does.
    EXPECT_EQ(open("/mnt/a", FWRITE, &vp), EPERM);
    ASSERT_EQ(open("/mnt/a", FWRITE | O_APPEND, &vp), 0);
    const char more[] = "more\n";
    // With IO_APPEND the given offset 0 is not used: the five bytes go behind the four already
    // there, at offset 4.
    EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>(more), 5, 0, UIO_SYSSPACE, IO_NODELOCKED | IO_APPEND,
                      kauth_cred_get(), nullptr, curlwp),
              0);
    // Append-only takes no write anywhere but at its end.
    EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>(more), 5, 0, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(),
                      nullptr, curlwp),
              EPERM);
    (void)VOP_UNLOCK(vp);
    EXPECT_EQ(vn_close(vp, FWRITE, kauth_cred_get()), 0);
    EXPECT_EQ(contents("/mnt/a"), "log\nmore\n");
    // Both flags protect the name as well as the data, so neither file can be unlinked while its
    // flag is set.
    EXPECT_EQ(do_sys_unlink("/mnt/i", UIO_SYSSPACE), EPERM);
    EXPECT_EQ(do_sys_unlink("/mnt/a", UIO_SYSSPACE), EPERM);
    for (const char* path : {"/mnt/i", "/mnt/a"}) {
        struct vnode* lvp = locked(path);
        ASSERT_NE(lvp, nullptr);
        struct vattr va;
        vattr_null(&va);
        va.va_flags = 0;
        EXPECT_EQ(VOP_SETATTR(lvp, &va, kauth_cred_get()), 0);
        vput(lvp);
    }
    unmount_and_check();
}

TEST_P(UfsVnops, PathLimits) {
    struct vnode* vp = locked("/mnt");
    ASSERT_NE(vp, nullptr);
    const struct {
        int name;
        int err;
        register_t value;
    } rows[] = {{1, 0, 32767}, {2, EINVAL, 0}, {3, EINVAL, 0}, {4, 0, 255}, {5, 0, 1024}, {6, 0, 512},
                {7, 0, 1},     {8, 0, 1},      {9, EINVAL, 0}, {10, 0, 1},  {11, 0, 42},  {12, 0, 1024},
                {13, 0, 1},    {14, EINVAL, 0}};
    for (const auto& r : rows) {
        // Starts at a value that no row expects, so a call that reports success without storing a
        // result is caught.
        register_t v = -7;
        EXPECT_EQ(VOP_PATHCONF(vp, r.name, &v), r.err) << r.name;
        if (r.err == 0) { EXPECT_EQ(v, r.value) << r.name; }
    }
    vput(vp);
}

// ---- directory listings ----

struct listing {
    int error = 0;
    int eof = 0;
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    std::vector<int64_t> cookies;
    std::vector<int64_t> next_offsets;  // directory offset after each record
    // Where the directory offset stood after the call; passing it to the next read_dir continues
    // the listing.
    off_t end = 0;
};

// Expects vp locked by the caller. Entries are unpacked even when the call failed, from whatever
// part of the buffer was filled, so a caller has to look at the error first.
listing read_dir(struct vnode* vp, off_t offset, size_t bytes, bool want_cookies) {
    listing l;
    std::vector<char> buf(bytes);
    struct iovec iov = {buf.data(), bytes};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = offset;
    uio.uio_resid = bytes;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int64_t* cookies = nullptr;
    int ncookies = 0;
    // Null pointers tell the operation that no cookies are wanted.
    l.error = VOP_READDIR(vp, &uio, kauth_cred_get(), &l.eof, want_cookies ? &cookies : nullptr,
                          want_cookies ? &ncookies : nullptr);
    l.end = uio.uio_offset;
    // Only the filled part of the buffer is walked: its size less what the uio still has left.
    for (size_t pos = 0; pos < bytes - uio.uio_resid;) {
        const auto* d = reinterpret_cast<const struct dirent*>(buf.data() + pos);
        // A zero record length would keep the walk on the same entry for ever.
        if (d->d_reclen == 0) break;
        // Built from the stored name length, so the name does not depend on a terminating zero.
        l.names.emplace_back(d->d_name, d->d_namlen);
        l.types.push_back(d->d_type);
        pos += d->d_reclen;
    }
    if (cookies != nullptr) {
        l.cookies.assign(cookies, cookies + ncookies);
        // The array was allocated by VOP_READDIR and now belongs to the caller. kmem_free needs
        // the allocated size, which is the number of cookies times eight bytes.
        kmem_free(cookies, static_cast<size_t>(ncookies) * sizeof(int64_t));
    }
    return l;
}

TEST_P(UfsVnops, ReaddirListsEveryEntryWithCookies) {
    ASSERT_EQ(do_sys_mkdir("/mnt/d", 0755, UIO_SYSSPACE), 0);
    std::vector<std::string> made;
    // Forty such names need about 1600 bytes on disk, so the listing has to cross several 512-byte
    // directory blocks.
    for (int i = 0; i < 40; i++) {
        const std::string name = "entry-with-a-longish-name-" + std::to_string(i);
        ASSERT_EQ(create(("/mnt/d/" + name).c_str(), ""), 0);
        made.push_back(name);
    }
    ASSERT_EQ(do_sys_mkdir("/mnt/d/sub", 0755, UIO_SYSSPACE), 0);
    made.push_back("sub");
    struct vnode* vp = locked("/mnt/d");
    ASSERT_NE(vp, nullptr);

    // One pass with a large buffer sees everything.
    listing all = read_dir(vp, 0, 8192, true);
    ASSERT_EQ(all.error, 0);
    EXPECT_EQ(all.eof, 1);
    ASSERT_GE(all.names.size(), made.size() + 2);
    EXPECT_EQ(all.names[0], ".");
    EXPECT_EQ(all.names[1], "..");
    for (const std::string& m : made) EXPECT_NE(std::find(all.names.begin(), all.names.end(), m), all.names.end()) << m;
    for (size_t i = 0; i < all.names.size(); i++) {
        // Old-format entries have no type byte, so the listing cannot know the type without
        // reading the inode.
        if (all.names[i] == "sub") { EXPECT_EQ(all.types[i], old_format() ? DT_UNKNOWN : DT_DIR); }
        if (all.names[i].rfind("entry", 0) == 0) { EXPECT_EQ(all.types[i], old_format() ? DT_UNKNOWN : DT_REG); }
    }
    ASSERT_EQ(all.cookies.size(), all.names.size());

    // Restarting at each cookie lists exactly the entries after it.
    for (size_t i = 0; i + 1 < all.cookies.size(); i += 7) {
        listing rest = read_dir(vp, all.cookies[i], 8192, false);
        ASSERT_EQ(rest.error, 0) << i;
        ASSERT_FALSE(rest.names.empty()) << i;
        EXPECT_EQ(rest.names[0], all.names[i + 1]) << i;
        EXPECT_EQ(rest.names.size(), all.names.size() - i - 1) << i;
    }

    // Small buffers: walking by the returned offsets sees the same names.
    std::vector<std::string> walked;
    off_t off = 0;
    // The bound makes the test fail on the comparison below, not hang, if the returned offset
    // stops moving.
    for (int guard = 0; guard < 1000; guard++) {
        listing part = read_dir(vp, off, 512, false);
        ASSERT_EQ(part.error, 0);
        walked.insert(walked.end(), part.names.begin(), part.names.end());
        off = part.end;
        if (part.eof) break;
    }
    // Equality of the whole lists also rules out a name repeated, lost or out of order where one
    // small read ends and the next begins.
    EXPECT_EQ(walked, all.names);

    struct bad {
        const char* what;
        off_t offset;
        size_t bytes;
    };
    // Fifteen bytes are too few for an entry, and offset 4 falls inside ".", which covers bytes 0
    // to 11 of the block.
    const bad bads[] = {{"15-byte buffer", 0, 15}, {"offset inside \".\"", 4, 1024}};
    for (const bad& b : bads) EXPECT_EQ(read_dir(vp, b.offset, b.bytes, true).error, EINVAL) << b.what;
    vput(vp);
    unmount_and_check();
}

// Entries come from the disk: a listing never trusts a record length or a
// name length that leaves its block.  The damage is made in the cached
// directory block only, so the disk stays sound for the checker.
TEST_P(UfsVnops, ReaddirBoundsDamagedEntries) {
    ASSERT_EQ(do_sys_mkdir("/mnt/d", 0755, UIO_SYSSPACE), 0);
    ASSERT_EQ(create("/mnt/d/abc", ""), 0);
    const bool oldfmt = old_format();
    struct damage {
        const char* what;
        uint16_t dotdot_reclen;  // at byte 12 + 4
        int namlen;              // of "..", -1: leave it
        int want;
        size_t names;            // listed before the damage
    };
    // The ".." entry starts at byte 12, so a record of 600 bytes would run past the 512-byte
    // directory block, and a 12-byte record cannot hold a 200-byte name. Length 0 is no error: the
    // listing stops after "." and returns that one name.
    const damage cases[] = {
        {"record length 0 ends the listing", 0, -1, 0, 1},
        {"record length not a multiple of 4", 14, -1, EIO, 0},
        {"record past the directory block", 600, -1, EIO, 0},
        {"name longer than its record", 12, 200, EIO, 0},
    };
    for (const damage& c : cases) {
        struct vnode* vp = locked("/mnt/d");
        ASSERT_NE(vp, nullptr);
        struct inode* ip = VTOI(vp);
        // A small directory's last block may be only some fragments long. The buffer must be read
        // with that real size, so that it is the same cached buffer the listing will use.
        const int size = static_cast<int>(blksize(ip->i_fs, ip->i_size, 0));
        struct buf* bp = nullptr;
        ASSERT_EQ(bread(vp, 0, size, nullptr, 0, &bp), 0);
        auto* raw = static_cast<uint8_t*>(bp->b_data);
        std::vector<uint8_t> saved(raw, raw + 512);
        memcpy(raw + 16, &c.dotdot_reclen, 2);
        // The new format has the entry type at byte 6 and the name length at byte 7. The old one
        // has a 16-bit length at byte 6, whose low byte comes first on a little-endian host.
        if (c.namlen >= 0) raw[12 + (oldfmt ? 6 : 7)] = static_cast<uint8_t>(c.namlen);
        // Released without being written or marked dirty. It has to be released before the
        // listing, which needs the same buffer and would wait for it while it is held.
        brelse(bp, 0);

        listing l = read_dir(vp, 0, 4096, true);
        EXPECT_EQ(l.error, c.want) << c.what;
        if (c.want == 0) { EXPECT_EQ(l.names.size(), c.names) << c.what; }

        // The sound bytes go back before the vnode is unlocked, so no other user of the directory
        // meets the damaged entry.
        ASSERT_EQ(bread(vp, 0, size, nullptr, 0, &bp), 0);
        memcpy(bp->b_data, saved.data(), saved.size());
        brelse(bp, 0);
        vput(vp);
    }
    struct vnode* vp = locked("/mnt/d");
    ASSERT_NE(vp, nullptr);
    // The names are ".", ".." and "abc", which shows that the damage is gone from the cache as
    // well.
    EXPECT_EQ(read_dir(vp, 0, 4096, false).names.size(), 3u);
    vput(vp);
    unmount_and_check();
}

// Fsync of the whole file or of a range leaves nothing of the file dirty;
// the cache-flush flag reaches the disk.
TEST_P(UfsVnops, FsyncPushesDataIndirectBlocksAndInode) {
    const int64_t bsize = e.fs()->fs_bsize;
    struct sync_case {
        const char* name;
        int64_t lo, hi;  // 0, 0: the whole file
        int flags;
    };
    // The range row reaches 20 blocks while the file has 14, so its end lies beyond the file and
    // the range covers all of it.
    const sync_case cases[] = {
        {"/mnt/whole", 0, 0, FSYNC_WAIT},
        {"/mnt/range", 0, 20 * bsize, FSYNC_WAIT},
        {"/mnt/cache", 0, 0, FSYNC_WAIT | 0x100},
    };
    for (const sync_case& c : cases) {
        ASSERT_EQ(create(c.name, ""), 0);
        struct vnode* vp = locked(c.name);
        ASSERT_NE(vp, nullptr);
        // Through the indirect block: 14 blocks, with the mount's 64 KiB
        // pushes out of the picture.
        e.mp->mnt_flag |= MNT_ASYNC;
        std::string data = pattern(static_cast<size_t>(14 * bsize), 8);
        EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, data.data(), static_cast<int>(data.size()), 0, UIO_SYSSPACE,
                          IO_NODELOCKED, kauth_cred_get(), nullptr, curlwp),
                  0);
        e.mp->mnt_flag &= ~MNT_ASYNC;
        // The counter runs on over all rows of this mount, so the difference is compared rather
        // than the value.
        const int syncs = e.dev().cache_syncs;
        EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), c.flags, c.lo, c.hi), 0) << c.name;
        // Together these checks cover the dirty buffers, the indirect block among them, the writes
        // still under way and the changes waiting in the inode. A wait-mode fsync may leave none
        // of the three.
        EXPECT_EQ(vp->v_dirtyblkhd.lh_first, nullptr) << c.name;
        EXPECT_EQ(vp->v_numoutput, 0) << c.name;
        EXPECT_EQ((VTOI(vp)->i_flag & (IN_MODIFIED | IN_CHANGE | IN_UPDATE)), 0u) << c.name;
        EXPECT_EQ(e.dev().cache_syncs - syncs, (c.flags & 0x100) ? 1 : 0) << c.name;
        vput(vp);
        EXPECT_TRUE(contents(c.name) == data) << c.name;
    }
    unmount_and_check();
}

// A read with both synchronous bits puts the new access time into the
// inode at once; a plain read leaves it pending.
TEST_P(UfsVnops, SynchronousReadUpdatesTheInode) {
    ASSERT_EQ(create("/mnt/f", "some bytes"), 0);
    const struct {
        int ioflag;
        bool pending;
    } rows[] = {{0, true}, {IO_SYNC, false}};
    for (const auto& r : rows) {
        // Clears what the creation or the previous row left pending, so that the flags seen below
        // come from this read.
        ASSERT_EQ(e.sync(), 0);
        struct vnode* vp = locked("/mnt/f");
        ASSERT_NE(vp, nullptr);
        char buf[4];
        size_t resid = 0;
        EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, sizeof buf, 0, UIO_SYSSPACE, IO_NODELOCKED | r.ioflag, kauth_cred_get(),
                          &resid, curlwp),
                  0);
        // IN_ACCESS asks for a new access time and IN_ACCESSED says that one still waits to be
        // written; either of them counts as pending.
        EXPECT_EQ((VTOI(vp)->i_flag & (IN_ACCESS | IN_ACCESSED)) != 0, r.pending) << r.ioflag;
        vput(vp);
    }
    unmount_and_check();
}

// Names made over a whiteout are opaque to the layers below; old-format
// file systems have no whiteouts at all.
TEST_P(UfsVnops, WhiteoutsAndOpaqueNames) {
    constexpr uint32_t kWhiteout = 0160000, kOpaque = 0x8;
    const int want = old_format() ? EOPNOTSUPP : 0;
    for (const char* name : {"/mnt/wf", "/mnt/wd", "/mnt/wstay"})
        EXPECT_EQ(do_sys_mknod(curlwp, name, kWhiteout, 0, nullptr, UIO_SYSSPACE), want) << name;
    // Works in both formats: over the whiteout in the new one, and as an ordinary new name in the
    // old one, where the mknod above was refused.
    ASSERT_EQ(create("/mnt/wf", "over"), 0);
    ASSERT_EQ(do_sys_mkdir("/mnt/wd", 0755, UIO_SYSSPACE), 0);
    const uint32_t opaque = old_format() ? 0 : kOpaque;
    EXPECT_EQ(attrs("/mnt/wf").va_flags & kOpaque, opaque);
    EXPECT_EQ(attrs("/mnt/wd").va_flags & kOpaque, opaque);
    EXPECT_EQ(contents("/mnt/wf"), "over");
    struct vnode* vp = nullptr;
    // The whiteout that was left alone is an entry but not a file, so a lookup finds nothing, just
    // as in the old format where it was never made.
    EXPECT_EQ(lookup("/mnt/wstay", &vp), ENOENT);
    unmount_and_check();
}

// Access checks: a read-only mount refuses writing files, directories and
// links but not device nodes; an immutable file refuses writing only.
TEST_P(UfsVnops, AccessOnReadOnlyMountsAndImmutableFiles) {
    ASSERT_EQ(create("/mnt/plain", "p"), 0);
    ASSERT_EQ(create("/mnt/frozen", "f"), 0);
    {
        struct vnode* vp = locked("/mnt/frozen");
        ASSERT_NE(vp, nullptr);
        struct vattr va;
        vattr_null(&va);
        // Set while the mount is still writable, since the attribute could not be changed after
        // the remount.
        va.va_flags = kUserImmutable;
        EXPECT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), 0);
        vput(vp);
    }
    ASSERT_EQ(e.remount_ro(), 0);
    const struct {
        const char* path;
        int mode;
        int want;
    } rows[] = {
        {"/mnt/plain", VREAD, 0},        {"/mnt/plain", VWRITE, EROFS},  {"/mnt", VWRITE, EROFS},
        {"/mnt/etc/short", VWRITE, EROFS}, {"/mnt/dev/null", VWRITE, 0}, {"/mnt/frozen", VREAD, 0},
    };
    for (const auto& r : rows) {
        struct vnode* vp = locked(r.path);
        ASSERT_NE(vp, nullptr) << r.path;
        EXPECT_EQ(VOP_ACCESS(vp, r.mode, kauth_cred_get()), r.want) << r.path << " " << r.mode;
        vput(vp);
    }
    // On the read-only mount a refused write shows EROFS; only on a writable one can the EPERM of
    // the immutable flag be seen by itself.
    ASSERT_EQ(e.remount_rw(), 0);
    struct vnode* vp = locked("/mnt/frozen");
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(VOP_ACCESS(vp, VWRITE, kauth_cred_get()), EPERM);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, kauth_cred_get()), 0);
    struct vattr va;
    vattr_null(&va);
    va.va_flags = 0;
    EXPECT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), 0);
    vput(vp);
    unmount_and_check();
}

// A target goes into the inode exactly when it is shorter than the
// mount's inline limit.
TEST_P(UfsVnops, SymlinkTargetsAtTheInlineLimit) {
    const int max = e.ump()->ms_maxsymlinklen;
    struct row {
        int len;
        bool inline_target;
    };
    // With a limit of 0 even one character needs a block, so the first row is not inline there.
    // The rows at the limit are added only when there is one: max - 1 characters fit and max
    // characters do not.
    std::vector<row> rows = {{1, max > 1}, {200, false}, {1000, false}};
    if (max > 0) {
        rows.push_back({max - 1, true});
        rows.push_back({max, false});
    }
    int n = 0;
    for (const row& r : rows) {
        const std::string name = "/mnt/l" + std::to_string(n++);
        // The counter has already moved on, so the first target is made of "b" and the next of
        // "c". Reading another link's target would show.
        const std::string target(static_cast<size_t>(r.len), static_cast<char>('a' + n));
        ASSERT_EQ(do_sys_symlink(target.c_str(), name.c_str(), UIO_SYSSPACE), 0) << r.len;
        const struct vattr va = attrs(name.c_str());
        EXPECT_EQ(va.va_size, static_cast<uint64_t>(r.len)) << r.len;
        EXPECT_EQ(va.va_bytes == 0, r.inline_target) << r.len;
        EXPECT_EQ(readlink(name.c_str()), target) << r.len;
    }
    unmount_and_check();
}

// Directory data are written only synchronously, by the directory code;
// anything else is an internal-consistency failure.
TEST_P(UfsVnops, AsynchronousDirectoryWriteIsFatal) {
    struct vnode* vp = locked("/mnt/etc");
    ASSERT_NE(vp, nullptr);
    char byte = 0;
    // The flags carry no synchronous bit, which is the very condition that the expected message
    // names.
    HOST_EXPECT_PANIC((void)vn_rdwr(UIO_WRITE, vp, &byte, 1, 0, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(),
                                    nullptr, curlwp),
                      "ffs_write: nonsync dir write");
    vput(vp);
}

// A file or directory at the largest link count takes no further link;
// the count is raised in core only and put back before the check.
TEST_P(UfsVnops, LinkCountLimit) {
    ASSERT_EQ(create("/mnt/f", "x"), 0);
    ASSERT_EQ(do_sys_mkdir("/mnt/d", 0755, UIO_SYSSPACE), 0);
    struct row {
        const char* full;
        int (*op)();
    };
    const row rows[] = {
        {"/mnt/f", [] { return do_sys_linkat(curlwp, AT_FDCWD, "/mnt/f", AT_FDCWD, "/mnt/f2", 0, nullptr); }},
        {"/mnt/d", [] { return do_sys_mkdir("/mnt/d/sub", 0755, UIO_SYSSPACE); }},
    };
    for (const row& r : rows) {
        struct vnode* vp = nullptr;
        // Only referenced, not locked, because the operation under test locks the vnode itself.
        // The reference keeps this in-core inode in place, so the operation sees the count that is
        // changed here.
        ASSERT_EQ(lookup(r.full, &vp), 0);
        struct inode* ip = VTOI(vp);
        const int16_t saved = ip->i_nlink;
        // The largest value of a signed 16-bit count, so one more link could not be stored.
        ip->i_nlink = 32767;
        EXPECT_EQ(r.op(), EMLINK) << r.full;
        EXPECT_EQ(ip->i_nlink, 32767) << r.full;
        ip->i_nlink = saved;
        // The same operation with the true count must succeed, which shows that the refusal came
        // from the count alone and left no half-made name behind.
        EXPECT_EQ(r.op(), 0) << r.full;
        // The file gains a link from its second name, the directory from the ".." of its new
        // subdirectory.
        EXPECT_EQ(ip->i_nlink, saved + 1) << r.full;
        vrele(vp);
    }
    unmount_and_check();
}

// The allocator runs dry part way through a write: the file is back at
// its old size and the caller's offset and count are as they were.
TEST_P(UfsVnops, WriteThatRunsOutOfSpaceIsRolledBack) {
    const size_t bsize = static_cast<size_t>(e.fs()->fs_bsize);
    ASSERT_EQ(create("/mnt/fill", ""), 0);
    struct vnode* vp = locked("/mnt/fill");
    ASSERT_NE(vp, nullptr);
    std::string block = pattern(bsize, 9);
    off_t filled = 0;
    int error = 0;
    // The turn limit only stops a loop that never meets the end of the space; ENOSPC is the
    // expected way out.
    for (int i = 0; i < 100000 && error == 0; i++) {
        error = vn_rdwr(UIO_WRITE, vp, block.data(), static_cast<int>(bsize), filled, UIO_SYSSPACE, IO_NODELOCKED,
                        kauth_cred_get(), nullptr, curlwp);
        // Counts only blocks written in full, so the size check below also shows that the write
        // which failed did not lengthen the file.
        if (error == 0) filled += static_cast<off_t>(bsize);
    }
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(VTOI(vp)->i_size, static_cast<uint64_t>(filled));
    // Room for two or three blocks again, then a write of four.
    struct vattr va;
    vattr_null(&va);
    // Cutting two blocks off the end gives back enough for the next write to begin but not to
    // finish.
    va.va_size = static_cast<uint64_t>(filled) - 2 * bsize;
    EXPECT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), 0);
    vput(vp);

    ASSERT_EQ(create("/mnt/new", ""), 0);
    vp = locked("/mnt/new");
    ASSERT_NE(vp, nullptr);
    std::string four = pattern(4 * bsize, 10);
    struct iovec iov = {four.data(), four.size()};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = four.size();
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    EXPECT_EQ(VOP_WRITE(vp, &uio, 0, kauth_cred_get()), ENOSPC);
    EXPECT_EQ(uio.uio_offset, 0);
    EXPECT_EQ(uio.uio_resid, four.size());
    EXPECT_EQ(VTOI(vp)->i_size, 0u);
    // The blocks obtained before the space ran out must be given back too; a size of 0 with blocks
    // still charged would be a leak. DIP reads the field from whichever inode format the mount
    // has.
    EXPECT_EQ(DIP(VTOI(vp), blocks), 0u);
    vput(vp);
    unmount_and_check();
}

// A device node's fsync goes to the device layer, then writes the node's
// own inode.
TEST_P(UfsVnops, DeviceNodeFsyncWritesItsInode) {
    ASSERT_EQ(do_sys_mknod(curlwp, "/mnt/c", kCharDevice | 0600, 0x0203, nullptr, UIO_SYSSPACE), 0);
    // Writes out what the mknod left, so that the mode change below is the only thing pending for
    // the fsync.
    ASSERT_EQ(e.sync(), 0);
    struct vnode* vp = locked("/mnt/c");
    ASSERT_NE(vp, nullptr);
    struct vattr va;
    vattr_null(&va);
    va.va_mode = 0640;
    ASSERT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), 0);
    // The inode must be waiting to be written here, or the check after the fsync would prove
    // nothing.
    ASSERT_NE(VTOI(vp)->i_flag & (IN_CHANGE | IN_MODIFIED), 0u);
    e.log_io(true);
    EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0);
    int writes = 0;
    for (const ramdisk::io& io : e.dev().log) writes += io.write ? 1 : 0;
    e.log_io(false);
    EXPECT_EQ(VTOI(vp)->i_flag & IN_NEEDS_WRITE, 0u);
    // A cleared flag alone could mean that the change was dropped; the log shows that something
    // went to the disk.
    EXPECT_GE(writes, 1);
    vput(vp);
    unmount_and_check();
}

TEST_P(UfsVnops, PrintNamesTheInode) {
    ASSERT_EQ(create("/mnt/f", "abc", 0640), 0);
    struct vnode* vp = locked("/mnt/f");
    ASSERT_NE(vp, nullptr);
    (void)ffs_test::console();
    EXPECT_EQ(VOP_PRINT(vp), 0);
    // The console was read once just before the print, which discards earlier output. The text
    // must therefore begin with the inode's line.
    const std::string out = ffs_test::console();
    const std::string want = "tag VT_UFS, ino " + std::to_string(VTOI(vp)->i_number) + ", on dev ";
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    // The printed mode includes the file type: 0100000 for a regular file together with the
    // permissions 0640.
    EXPECT_NE(out.find("\tmode 0100640, owner 0, group "), std::string::npos) << out;
    EXPECT_NE(out.find(", size 3\n"), std::string::npos) << out;
    vput(vp);
}

// Runs each test above once per entry of kFlavours; the suffixes /0, /1 and /2 in the test names
// follow the order of that array.
INSTANTIATE_TEST_SUITE_P(Flavours, UfsVnops, ::testing::ValuesIn(kFlavours));

}  // namespace
