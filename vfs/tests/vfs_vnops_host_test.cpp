// The vnode file operations on the host over the test file system
// (vfs/tests/genfs_testfs.h): vn_open's checks and what it leaves held,
// reads and writes through a file object (append offsets, the file-size
// limit), vn_rdwr's short transfers, the stat record's layout, the file
// ioctls, the mapping rules, directory reading and the text marks.

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mman.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/genfs_testfs.h"
#include "vfs/tests/vnops_stat_probe.h"
#include "vfs/vfs_internal.h"
#include "vfs/tests/namecache_test_support.h"

namespace {

// An ordinary user, so that permission checks apply; with the superuser the unreadable file below
// would open.
constexpr uid_t kUser = 100;
// File flags and file types of the stat record (sys/stat.h cannot share a
// file with the host's headers: the stat record lives in
// vfs/tests/vnops_stat_probe.cpp).
constexpr uint32_t kNodump = 0x1, kUserImmutable = 0x2, kArchived = 0x10000, kSysAppend = 0x40000;
// The mask for the file-type bits of a mode, and the bits of a regular file.
constexpr uint32_t kIfmt = 0170000, kIfreg = 0100000;

// Each test gets a new mount of the test file system and a reference to its root directory, and
// acts as kUser throughout.
class VnopsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The vnode layer is set up once for the whole process; the tests are kept apart by their
        // mounts and not by a new layer.
        static bool up;
        if (!up) {
            up = true;
            vntblinit();
            vfs_opv_init(vfs_special_vnodeopv_descs);
            vfs_test::lookup_up();
            host::run_ready();
        }
        // Another test in the same process may have made the lock already.
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        mp = gtfs::mount();
        ASSERT_EQ(gtfs::get(mp, gtfs::kRoot, &root), 0);
    }
    void TearDown() override {
        // The fixture's own reference goes first, before the mount's vnodes are released.
        vrele(root);
        gtfs::release_all(mp);
    }

    uint32_t add(const char* name, enum vtype type, mode_t mode, uid_t uid = kUser) {
        // The one id serves as both owner and group.
        return gtfs::add(gtfs::kRoot, name, type, mode, uid, uid);
    }
    // Adds a reference that the caller must drop with vrele or vput.
    struct vnode* vnode_of(uint32_t id) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(gtfs::get(mp, id, &vp), 0);
        return vp;
    }
    // Writes straight into the node, past the vnode and its operations, so the tests call it
    // before they first get the vnode. The terminating NUL is not copied: "contents" gives a size
    // of 8.
    void fill(uint32_t id, const char* data) {
        gtfs::node& n = gtfs::st.nodes[id];
        const size_t len = strlen(data);
        memcpy(n.data, data, len);
        n.va.va_size = len;
    }
    // vn_open of name in the root directory.
    int open(const char* name, int fmode, int cmode, struct vnode** vpp) {
        struct pathbuf* pb = pathbuf_create(name);
        struct namei_request nd = {};
        // Names are looked up from the test's root, not from a process directory.
        nd.start_dir = root;
        nd.comp.cred = kauth_cred_get();
        nd.pathbuf = pb;
        const int error = vn_open(&nd, fmode, cmode);
        *vpp = nd.result_vp;
        // The path is needed just for the lookup; the vnode handed out through vpp outlives it.
        pathbuf_destroy(pb);
        return error;
    }
    // The vnode's references but the ones the test holds: none when a
    // failed open released what it took.
    unsigned refs_beyond(uint32_t id, unsigned held) {
        struct vnode* vp = vnode_of(id);
        // The 1 is the reference vnode_of has just taken. For the root, which the fixture holds
        // once, a clean state is 2 - 1 - 1 = 0. The result is unsigned, so a reference dropped too
        // often wraps to a large number and fails the comparison too.
        const unsigned n = vp->v_usecount - 1 - held;
        vrele(vp);
        return n;
    }
    // Builds a file object by hand, with the vnode operations as its methods. It takes no
    // reference of its own: the caller keeps vp referenced while the file is in use and releases
    // it afterwards.
    struct file make_file(struct vnode* vp, int flags, off_t offset = 0) {
        struct file f = {};
        f.f_vnode = vp;
        f.f_flag = static_cast<uint32_t>(flags);
        f.f_offset = offset;
        f.f_ops = &vnops;
        f.f_cred = kauth_cred_get();
        f.f_type = FTYPE_VNODE;
        mutex_init(&f.f_mutex, MUTEX_DEFAULT, SPL_NONE);
        return f;
    }

    // Built with the fixture, before SetUp runs, so the credentials read there and in the helpers
    // are this user's.
    kauth_test::acting_as user{kUser};
    struct mount* mp = nullptr;
    struct vnode* root = nullptr;
};

TEST_F(VnopsTest, OpenRefusalsReleaseEverything) {
    const uint32_t plain = add("plain", VREG, 0644);
    const uint32_t link = add("link", VLNK, 0777);
    const uint32_t dir = add("dir", VDIR, 0755);
    // Open to everyone, so the refusal below comes from the type and not from the permissions.
    const uint32_t sock = add("sock", VSOCK, 0777);
    const uint32_t locked = add("locked", VREG, 0000);
    struct row {
        const char* name;
        int fmode;
        int error;
        uint32_t id;  // the vnode whose references must be back; 0 none
    };
    const row rows[] = {
        {"plain", O_CREAT | O_DIRECTORY | FREAD, EINVAL, plain},
        {"plain", O_CREAT | O_EXCL | FWRITE, EEXIST, plain},
        {"link", O_NOFOLLOW | FREAD, EFTYPE, link},
        {"sock", FREAD, EOPNOTSUPP, sock},
        {"plain", O_DIRECTORY | FREAD, ENOTDIR, plain},
        {"dir", FWRITE, EISDIR, dir},
        {"dir", O_TRUNC | FREAD, EISDIR, dir},
        {"locked", FREAD, EACCES, locked},
        {"missing", FREAD, ENOENT, 0},
    };
    for (const row& r : rows) {
        // A pointer that is not null, to prove that a failed open stores null and does not leave
        // the caller's value alone.
        struct vnode* vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(open(r.name, r.fmode, 0644, &vp), r.error) << r.name << " " << std::hex << r.fmode;
        EXPECT_EQ(vp, nullptr) << r.name;
        if (r.id != 0) {
            EXPECT_EQ(refs_beyond(r.id, 0), 0u) << r.name;
        }
        // The directory locked for the lookup is unlocked again on each of these failures.
        EXPECT_EQ(VOP_ISLOCKED(root), 0) << r.name;
    }
    // The refusals came before anything was created and before the file system's open was called,
    // so there is no close to make up for.
    EXPECT_EQ(gtfs::st.creates, 0);
    EXPECT_EQ(gtfs::st.opens, 0);
    // The 1 is the fixture's reference to the root.
    EXPECT_EQ(refs_beyond(gtfs::kRoot, 1), 0u);
}

TEST_F(VnopsTest, OpenCreatesTruncatesAndCountsWriters) {
    struct vnode* vp = nullptr;
    ASSERT_EQ(open("new", O_CREAT | O_TRUNC | FREAD | FWRITE, 0640, &vp), 0);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(gtfs::st.creates, 1);
    EXPECT_EQ(gtfs::st.setattrs, 0);  // just made: nothing to truncate
    // A successful open hands the vnode over referenced and exclusively locked; the caller unlocks
    // it when ready.
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    EXPECT_EQ(VOP_ISLOCKED(root), 0);
    EXPECT_EQ(vp->v_writecount, 1);
    EXPECT_EQ(gtfs::of(vp).va.va_mode, 0640u);
    // The truncation request is taken out of the mode before the file system's open sees it, as a
    // new file is empty.
    EXPECT_EQ(gtfs::st.last_open_mode & O_TRUNC, 0);
    (void)VOP_UNLOCK(vp);
    // Called with the vnode unlocked, and it drops the reference the open gave. The flags must be
    // those of the open: FWRITE is what takes the writer count back down.
    EXPECT_EQ(vn_close(vp, FREAD | FWRITE, kauth_cred_get()), 0);
    EXPECT_EQ(gtfs::st.closes, 1);

    const uint32_t old = add("old", VREG, 0644);
    fill(old, "contents");
    ASSERT_EQ(open("old", O_CREAT | O_TRUNC | FWRITE, 0600, &vp), 0);
    EXPECT_EQ(gtfs::st.creates, 1);  // found, not made
    EXPECT_EQ(gtfs::st.aborts, 1);   // the create lookup was aborted
    EXPECT_EQ(gtfs::st.setattrs, 1);
    EXPECT_EQ(gtfs::of(vp).va.va_size, 0u);
    // The 0600 passed to the open applies to a file it creates; an existing one keeps its mode.
    EXPECT_EQ(gtfs::of(vp).va.va_mode, 0644u);
    // The file was there, so the create request is dropped before the file system's open.
    EXPECT_EQ(gtfs::st.last_open_mode & O_CREAT, 0);
    EXPECT_EQ(vp->v_writecount, 1);
    (void)VOP_UNLOCK(vp);
    EXPECT_EQ(vn_close(vp, FWRITE, kauth_cred_get()), 0);
    struct vnode* again = vnode_of(old);
    // The open raised the count to 1 and the close with FWRITE brought it back.
    EXPECT_EQ(again->v_writecount, 0);
    vrele(again);
}

TEST_F(VnopsTest, AnEmptyAppendKeepsTheOffsetAndAFullOneMovesToTheEnd) {
    const uint32_t id = add("log", VREG, 0644);
    fill(id, "0123456789");
    struct vnode* vp = vnode_of(id);
    // The offset of 3 is away from both ends of the ten bytes, so a move to the end would be seen.
    struct file f = make_file(vp, FWRITE | FAPPEND, 3);
    char buf[4] = "abc";
    struct iovec iov = {buf, 0};
    struct uio uio = {&iov, 1, 0, 0, UIO_WRITE, nullptr};
    uio_setup_sysspace(&uio);
    EXPECT_EQ(vnops.fo_write(&f, &f.f_offset, &uio, f.f_cred, FILEIO_ADVANCE_OFFSET), 0);
    // The write asked for appending but moved no bytes, so the offset is not taken to the end.
    EXPECT_EQ(f.f_offset, 3);
    EXPECT_NE(gtfs::st.last_write_ioflag & IO_APPEND, 0);

    iov = {buf, 3};
    // The first transfer has used the old uio, so it is filled in again, now with three bytes to
    // go.
    uio = {&iov, 1, 0, 3, UIO_WRITE, nullptr};
    uio_setup_sysspace(&uio);
    EXPECT_EQ(vnops.fo_write(&f, &f.f_offset, &uio, f.f_cred, FILEIO_ADVANCE_OFFSET), 0);
    // The data went to the end at 10 and not to offset 3, and the file offset follows it: 10 + 3 =
    // 13.
    EXPECT_EQ(f.f_offset, 13);
    EXPECT_EQ(memcmp(gtfs::st.nodes[id].data, "0123456789abc", 13), 0);
    vrele(vp);
}

TEST_F(VnopsTest, AWritePastTheFileSizeLimitSignalsAndWritesNothing) {
    const uint32_t id = add("big", VREG, 0644);
    struct vnode* vp = vnode_of(id);
    struct proc* p = curlwp->l_proc;
    ASSERT_NE(p, nullptr);
    struct plimit lim = {};
    // Every limit but the file size is lifted, so nothing else can refuse the write.
    for (struct rlimit& r : lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    lim.pl_rlimit[RLIMIT_FSIZE].rlim_cur = 8;
    struct plimit* saved = p->p_limit;
    // lim lives on the stack, so the saved limits have to be back in place before the test
    // returns.
    p->p_limit = &lim;
    host::signals_posted.clear();

    // Starting at 4 with five bytes, the write would end at 9, one past the limit of 8.
    struct file f = make_file(vp, FWRITE, 4);
    char buf[8] = "abcdefg";
    struct iovec iov = {buf, 5};
    struct uio uio = {&iov, 1, 0, 5, UIO_WRITE, nullptr};
    uio_setup_sysspace(&uio);
    EXPECT_EQ(vnops.fo_write(&f, &f.f_offset, &uio, f.f_cred, FILEIO_ADVANCE_OFFSET), EFBIG);
    EXPECT_EQ(f.f_offset, 4);
    // The write is refused whole; the four bytes that would have fitted are not written either.
    EXPECT_EQ(gtfs::st.nodes[id].va.va_size, 0u);
    ASSERT_EQ(host::signals_posted.size(), 1u);
    EXPECT_EQ(host::signals_posted[0].p, p);
    EXPECT_EQ(host::signals_posted[0].sig, 25);  // SIGXFSZ

    // Up to the limit is allowed; vn_rdwr applies the same rule.
    EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, buf, 8, 0, UIO_SYSSPACE, 0, f.f_cred, nullptr, curlwp), 0);
    EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, buf, 1, 8, UIO_SYSSPACE, 0, f.f_cred, nullptr, curlwp), EFBIG);
    EXPECT_EQ(gtfs::st.nodes[id].va.va_size, 8u);
    EXPECT_EQ(host::signals_posted.size(), 2u);
    p->p_limit = saved;
    host::signals_posted.clear();
    vrele(vp);
}

TEST_F(VnopsTest, RdwrTurnsAShortTransferIntoEioWithoutAResidual) {
    const uint32_t id = add("short", VREG, 0644);
    fill(id, "hello");
    struct vnode* vp = vnode_of(id);
    char buf[16] = {};
    // Five of the ten bytes can be read. With no place to report the rest, the short transfer has
    // to become an error, or the caller would take the buffer for full.
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, 10, 0, UIO_SYSSPACE, 0, kauth_cred_get(), nullptr, curlwp), EIO);
    size_t resid = 0;
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, 10, 0, UIO_SYSSPACE, 0, kauth_cred_get(), &resid, curlwp), 0);
    // With a residual the same read succeeds and reports 10 - 5 = 5 bytes not transferred.
    EXPECT_EQ(resid, 5u);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    // Already locked by the caller.
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    // IO_NODELOCKED tells vn_rdwr that the caller has the lock, so it neither takes nor drops it;
    // the lock is still held afterwards.
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, 5, 0, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), nullptr, curlwp), 0);
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    // Unlocks and releases in one step, since the test still holds both.
    vput(vp);
}

// Copies the bytes out because a field read from a byte array through a cast pointer would break
// the aliasing rules and might be misaligned.
template <class T>
T at(const unsigned char* rec, size_t off) {
    T v;
    memcpy(&v, rec + off, sizeof v);
    return v;
}

// The 152-byte record, read back by offset and width as a user program
// would, every byte not named zero.
TEST_F(VnopsTest, StatFillsTheRecordAtItsOffsets) {
    // The mode has a bit above 0777, so a conversion that kept just the permission bits would be
    // noticed.
    const uint32_t id = add("st", VREG, 04751);
    struct vattr& va = gtfs::st.nodes[id].va;
    // The bytes of the long values all differ, so a field that is cut, swapped or misplaced gives
    // a different number. The seconds below exceed 32 bits for the same reason.
    va.va_fsid = 0x1122334455667788ULL;
    va.va_fileid = 0x0102030405060708ULL;
    va.va_nlink = 3;
    va.va_uid = 1001;
    va.va_gid = 2002;
    va.va_rdev = 0xa1a2a3a4a5a6a7a8ULL;
    va.va_atime = {0x100000001LL, 11};
    va.va_mtime = {0x200000002LL, 22};
    va.va_ctime = {0x300000003LL, 33};
    va.va_birthtime = {0x400000004LL, 44};
    va.va_size = 0x0000000123456789ULL;
    va.va_bytes = 4096;
    va.va_blocksize = 16384;
    va.va_flags = kNodump | kArchived;
    va.va_gen = 77;  // never shown
    struct vnode* vp = vnode_of(id);

    unsigned char rec[152];
    // Checked before the record is filled, since a larger one would run past the end of rec.
    ASSERT_EQ(vnops_probe::stat_size(), sizeof rec);
    ASSERT_EQ(vnops_probe::stat(vp, rec), 0);
    EXPECT_EQ(at<uint64_t>(rec, 0), 0x1122334455667788ULL);
    // The type bits are joined to the mode: 0100000 | 04751 is 0104751.
    EXPECT_EQ(at<uint32_t>(rec, 8), kIfreg | 04751);
    EXPECT_EQ(at<uint64_t>(rec, 16), 0x0102030405060708ULL);
    EXPECT_EQ(at<uint32_t>(rec, 24), 3u);
    EXPECT_EQ(at<uint32_t>(rec, 28), 1001u);
    EXPECT_EQ(at<uint32_t>(rec, 32), 2002u);
    EXPECT_EQ(at<uint64_t>(rec, 40), 0xa1a2a3a4a5a6a7a8ULL);
    const struct {
        size_t off;
        int64_t sec;
        int32_t nsec;
    } times[] = {{48, 0x100000001LL, 11}, {64, 0x200000002LL, 22}, {80, 0x300000003LL, 33}, {96, 0x400000004LL, 44}};
    for (const auto& t : times) {
        EXPECT_EQ(at<int64_t>(rec, t.off), t.sec) << t.off;
        EXPECT_EQ(at<int32_t>(rec, t.off + 8), t.nsec) << t.off;
        EXPECT_EQ(at<uint32_t>(rec, t.off + 12), 0u) << t.off;
    }
    EXPECT_EQ(at<int64_t>(rec, 112), 0x123456789LL);
    EXPECT_EQ(at<int64_t>(rec, 120), 8);  // 4096 bytes in 512-byte units
    EXPECT_EQ(at<uint32_t>(rec, 128), 16384u);
    EXPECT_EQ(at<uint32_t>(rec, 132), static_cast<uint32_t>(kNodump | kArchived));
    EXPECT_EQ(at<uint32_t>(rec, 136), 0u);
    // The test does not clear rec, so zeros in these unnamed words must have been written with the
    // record.
    for (size_t off : {12, 36, 140, 144, 148}) EXPECT_EQ(at<uint32_t>(rec, off), 0u) << off;

    // The file-type bits of each type; a vnode of no type is refused.
    const struct {
        enum vtype type;
        uint32_t bits;
    } types[] = {{VDIR, 0040000}, {VBLK, 0060000}, {VCHR, 0020000}, {VLNK, 0120000},
                 {VSOCK, 0140000}, {VFIFO, 0010000}};
    for (const auto& t : types) {
        // The type is changed in the vnode alone while the node stays a regular file, so the bits
        // follow v_type and not the attributes.
        vp->v_type = t.type;
        ASSERT_EQ(vnops_probe::stat(vp, rec), 0);
        EXPECT_EQ(at<uint32_t>(rec, 8) & kIfmt, t.bits) << t.type;
    }
    for (enum vtype t : {VNON, VBAD}) {
        vp->v_type = t;
        EXPECT_EQ(vnops_probe::stat(vp, rec), EBADF) << t;
    }
    // Made a regular file again before the release.
    vp->v_type = VREG;
    vrele(vp);
}

TEST_F(VnopsTest, FileIoctlsOfRegularFiles) {
    const uint32_t id = add("io", VREG, 0644);
    fill(id, "0123456789");
    struct vnode* vp = vnode_of(id);
    struct file f = make_file(vp, FREAD, 4);
    int n = -1;
    EXPECT_EQ(vnops.fo_ioctl(&f, FIONREAD, &n), 0);
    // Size less offset: 10 - 4 = 6 bytes left to read.
    EXPECT_EQ(n, 6);
    f.f_offset = 10;
    EXPECT_EQ(vnops.fo_ioctl(&f, FIONREAD, &n), 0);
    EXPECT_EQ(n, 0);
    // Nothing waits to be written to a regular file, and both queries answer 0; n is reset so that
    // the answer must have been stored.
    for (unsigned long com : {FIONWRITE, FIONSPACE}) {
        n = -1;
        EXPECT_EQ(vnops.fo_ioctl(&f, com, &n), 0);
        EXPECT_EQ(n, 0);
    }
    int64_t bn = -1;
    // The variable carries the block number in and the result out. A negative block is refused.
    EXPECT_EQ(vnops.fo_ioctl(&f, FIOGETBMAP, &bn), EINVAL);
    bn = 3;
    EXPECT_EQ(vnops.fo_ioctl(&f, FIOGETBMAP, &bn), 0);
    // The test file system maps block 3 to 3 * 8 + 1000 = 1024.
    EXPECT_EQ(bn, 3 * 8 + 1000);
    // The older request does the same with a 32-bit number, so its argument must be an int32_t.
    int32_t obn = -5;
    EXPECT_EQ(vnops.fo_ioctl(&f, OFIOGETBMAP, &obn), EINVAL);
    obn = 2;
    EXPECT_EQ(vnops.fo_ioctl(&f, OFIOGETBMAP, &obn), 0);
    EXPECT_EQ(obn, 2 * 8 + 1000);
    EXPECT_EQ(vnops.fo_ioctl(&f, FIONBIO, &n), 0);
    // Anything else goes to the file system, which passes it on.
    EXPECT_EQ(vnops.fo_ioctl(&f, 0x2000747f, &n), EPASSTHROUGH);
    // With another type the same request is no longer answered from the size and offset; it goes
    // on to the file system like an unknown one.
    vp->v_type = VLNK;
    EXPECT_EQ(vnops.fo_ioctl(&f, FIONREAD, &n), EPASSTHROUGH);
    vp->v_type = VREG;
    vrele(vp);
}

TEST_F(VnopsTest, MappingProtectionFollowsTheOpenModeAndTheFileFlags) {
    const uint32_t id = add("map", VREG, 0644);
    struct vnode* vp = vnode_of(id);
    // An open mode, file flags, mount flags and a requested mapping, with the expected outcome.
    // maxprot is compared just for the rows that succeed.
    struct row {
        int fflags;
        uint32_t file_flags;
        int mnt_flag;
        vm_prot_t prot;
        int map;
        int error;
        vm_prot_t maxprot;
    };
    const vm_prot_t R = VM_PROT_READ, W = VM_PROT_WRITE, X = VM_PROT_EXECUTE;
    const row rows[] = {
        {FREAD, 0, 0, R | W, MAP_SHARED, EACCES, 0},           // shared write of a read-only open
        {FREAD, 0, 0, R, MAP_SHARED, 0, R | X},
        {FREAD | FWRITE, 0, 0, R | W, MAP_SHARED, 0, R | W | X},
        {FREAD | FWRITE, kSysAppend, 0, R | W, MAP_SHARED, EPERM, 0},
        {FREAD | FWRITE, kUserImmutable, 0, R, MAP_SHARED, 0, R | X},  // no write to give
        {FREAD, 0, 0, R | W, MAP_PRIVATE, 0, R | W | X},       // a private copy may be written
        {FREAD, 0, 0, R | W, 0, 0, R | W | X},                 // private unless asked
        {FWRITE, 0, 0, R, MAP_PRIVATE, EACCES, 0},             // read needs a read open
        {FREAD, 0, MNT_NOEXEC, R | X, MAP_PRIVATE, EACCES, 0},
        {FREAD, 0, MNT_NOEXEC, R, MAP_PRIVATE, 0, R | W | X},
    };
    for (const row& r : rows) {
        gtfs::st.nodes[id].va.va_flags = r.file_flags;
        mp->mnt_flag = r.mnt_flag;
        struct file f = make_file(vp, r.fflags);
        off_t off = 0;
        int flags = r.map, advice = 0;
        struct uvm_object* uobj = nullptr;
        vm_prot_t maxprot = 0;
        // Taken before the call, to show that a successful mapping adds one reference and a
        // refused one adds none.
        const unsigned refs = vp->v_usecount;
        EXPECT_EQ(vnops.fo_mmap(&f, &off, 4096, r.prot, &flags, &advice, &uobj, &maxprot), r.error)
            << "fflags " << r.fflags << " file flags " << r.file_flags << " prot " << r.prot << " map " << r.map;
        if (r.error == 0) {
            EXPECT_EQ(maxprot, r.maxprot) << "fflags " << r.fflags << " prot " << r.prot;
            EXPECT_EQ(uobj, &vp->v_uobj);
            EXPECT_EQ(vp->v_usecount, refs + 1);
            // The row with no map type set must come back with one filled in.
            EXPECT_NE(flags & (MAP_SHARED | MAP_PRIVATE), 0);
            // The reference taken for the mapping; no real mapping exists to drop it later.
            vrele(vp);
        } else {
            EXPECT_EQ(vp->v_usecount, refs);
        }
    }
    // The last rows left the mount without execution.
    mp->mnt_flag = 0;
    EXPECT_NE(vp->v_vflag & VV_MAPPED, 0);
    EXPECT_NE(vp->v_iflag & VI_WRMAP, 0);  // after the shared writable one

    struct file f = make_file(vp, FREAD);
    // A negative offset is invalid by itself; the next one is valid, but adding the length of 4096
    // passes the largest file offset.
    off_t off = -4096;
    int flags = MAP_PRIVATE, advice = 0;
    struct uvm_object* uobj = nullptr;
    vm_prot_t maxprot = 0;
    EXPECT_EQ(vnops.fo_mmap(&f, &off, 4096, VM_PROT_READ, &flags, &advice, &uobj, &maxprot), EINVAL);
    off = INT64_MAX - 100;
    EXPECT_EQ(vnops.fo_mmap(&f, &off, 4096, VM_PROT_READ, &flags, &advice, &uobj, &maxprot), EOVERFLOW);
    // A directory has no pages to map, so the type is refused even with a good offset.
    vp->v_type = VDIR;
    off = 0;
    EXPECT_EQ(vnops.fo_mmap(&f, &off, 4096, VM_PROT_READ, &flags, &advice, &uobj, &maxprot), ENODEV);
    vp->v_type = VREG;
    vrele(vp);
}

TEST_F(VnopsTest, ReaddirAdvancesTheFileOffsetAndRefusesFiles) {
    const uint32_t a = add("alpha", VREG, 0644);
    (void)add("beta", VREG, 0644);
    struct file f = make_file(root, FREAD);
    // Aligned because the buffer is read through dirent pointers.
    alignas(8) char buf[512];
    int done = -1;
    ASSERT_EQ(vn_readdir(&f, buf, UIO_SYSSPACE, sizeof buf, &done, curlwp, nullptr, nullptr), 0);
    const auto* d = reinterpret_cast<const struct dirent*>(buf);
    ASSERT_GT(done, 0);
    EXPECT_EQ(d->d_fileno, a);
    EXPECT_STREQ(d->d_name, "alpha");
    // Records vary in length, so the next one is found by d_reclen and not by the size of the
    // struct.
    const auto* d2 = reinterpret_cast<const struct dirent*>(buf + d->d_reclen);
    EXPECT_STREQ(d2->d_name, "beta");
    // done counts the bytes of both records, while the file offset below went up by 2: this file
    // system's directory offsets count entries.
    EXPECT_EQ(done, d->d_reclen + d2->d_reclen);
    EXPECT_EQ(f.f_offset, 2);
    // Continues from the offset the first call stored. The end of the directory is a success with
    // no bytes, not an error.
    ASSERT_EQ(vn_readdir(&f, buf, UIO_SYSSPACE, sizeof buf, &done, curlwp, nullptr, nullptr), 0);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(VOP_ISLOCKED(root), 0);

    struct vnode* vp = vnode_of(a);
    struct file ff = make_file(vp, FREAD);
    EXPECT_EQ(vn_readdir(&ff, buf, UIO_SYSSPACE, sizeof buf, &done, curlwp, nullptr, nullptr), EINVAL);
    vrele(vp);
}

TEST_F(VnopsTest, TextAndWritersExcludeEachOther) {
    const uint32_t id = add("prog", VREG, 0755);
    struct vnode* vp = vnode_of(id);
    // Stands for a file open for writing, without going through an open.
    vp->v_writecount = 1;
    EXPECT_EQ(vn_marktext(vp), ETXTBSY);
    // A refused mark leaves no trace on the vnode.
    EXPECT_EQ(vp->v_iflag & VI_TEXT, 0);
    vp->v_writecount = 0;
    // Marking moves the vnode's resident pages from the file count to the executable count; the
    // totals are kept to show that a vnode without pages changes neither.
    const unsigned file_pages = uvmexp.file_pages, exec_pages = uvmexp.exec_pages;
    EXPECT_EQ(vn_marktext(vp), 0);
    EXPECT_EQ(vp->v_iflag & (VI_TEXT | VI_EXECMAP), VI_TEXT | VI_EXECMAP);
    EXPECT_EQ(uvmexp.file_pages, file_pages);  // no resident pages to move
    EXPECT_EQ(uvmexp.exec_pages, exec_pages);
    // The exclusion the other way round: once the text mark is on, new writers are turned away,
    // while an open for reading still passes.
    EXPECT_EQ(vn_writechk(vp), ETXTBSY);
    EXPECT_EQ(vn_openchk(vp, kauth_cred_get(), FWRITE), ETXTBSY);
    EXPECT_EQ(vn_openchk(vp, kauth_cred_get(), FREAD), 0);
    mutex_enter(vp->v_interlock);
    // Nothing in this test ends the text use, so the marks are cleared by hand, under the
    // interlock that guards v_iflag.
    vp->v_iflag &= ~(VI_TEXT | VI_EXECMAP);
    mutex_exit(vp->v_interlock);
    vrele(vp);
}

TEST_F(VnopsTest, ExtattrRemovalFallsBackToAnEmptySet) {
    const uint32_t id = add("xa", VREG, 0644);
    struct vnode* vp = vnode_of(id);
    EXPECT_EQ(vn_extattr_rm(vp, 0, 1, "note", curlwp), 0);
    // The file system could delete the attribute itself, so the fallback was not used.
    EXPECT_EQ(gtfs::st.setextattr_calls, 0);
    // Now deletion is reported as unsupported, and the removal is done by setting the attribute
    // with no data, which still counts as success.
    gtfs::st.deleteextattr_unsupported = true;
    EXPECT_EQ(vn_extattr_rm(vp, 0, 1, "note", curlwp), 0);
    EXPECT_EQ(gtfs::st.setextattr_calls, 1);
    EXPECT_TRUE(gtfs::st.setextattr_without_data);
    // vn_extattr_rm was called without IO_NODELOCKED, so the lock it took for the operations must
    // be gone again on the fallback path too.
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    vrele(vp);
}

}  // namespace
