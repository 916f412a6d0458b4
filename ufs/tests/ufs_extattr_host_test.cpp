// Extended attributes in backing files on a mounted UFS1 image
// (ufs/tests/ffs_host_env.h): the backing file made on the fly and its
// bytes, the slot size limits, stale slots of a reused inode number,
// listing and deleting, starting and stopping, the privilege of the
// system namespace, damaged backing-file headers, and UFS2 answering that
// it has none.  Tests that write unmount and run the independent checker.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_threads.h"
#include "ufs/ffs/fs.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ufs/extattr.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

namespace {

constexpr int kUser = EXTATTR_NAMESPACE_USER;
constexpr int kSystem = EXTATTR_NAMESPACE_SYSTEM;

// Returns the vnode referenced and exclusively locked, so a caller ends with vput, or with vrele
// if something else has dropped the lock. A failed lookup of whatever kind becomes nullptr, which
// most helpers below report as ENOENT. A symbolic link at the end of the path is not followed.
struct vnode* locked(const char* path) {
    struct vnode* vp = nullptr;
    if (namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) return nullptr;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    return vp;
}

// One buffer in kernel space described as a uio. The uio points at the iov member of the same
// object, so a sys_uio must not be copied or moved, and the buffer has to outlive it. A transfer
// lowers uio_resid, so the callers work out the bytes moved as the buffer length minus uio_resid.
struct sys_uio {
    struct iovec iov;
    struct uio uio{};
    sys_uio(void* buf, size_t len, enum uio_rw rw, off_t off = 0) : iov{buf, len} {
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = len;
        uio.uio_rw = rw;
        uio_setup_sysspace(&uio);
    }
};

// Sets one attribute through the vnode operation, with the target locked for the whole call.
// Without a cred the current thread's credentials are used. ENOENT can also mean that the path
// itself was not found, before any attribute code ran.
int set(const char* path, int ns, const char* name, const std::string& value, kauth_cred_t cred = nullptr,
        off_t off = 0) {
    struct vnode* vp = locked(path);
    if (vp == nullptr) return ENOENT;
    // An iovec wants a writable pointer even for a write, so the constant value is copied first.
    std::string copy = value;
    sys_uio u(copy.data(), copy.size(), UIO_WRITE, off);
    const int error = VOP_SETEXTATTR(vp, ns, name, &u.uio, cred != nullptr ? cred : kauth_cred_get());
    vput(vp);
    return error;
}

// With bufsize 0 only the size is asked for.
int get(const char* path, int ns, const char* name, std::string* out, size_t bufsize = 4096, size_t* size = nullptr,
        off_t off = 0, kauth_cred_t cred = nullptr, size_t* resid = nullptr) {
    // A truncated read still counts as success: size gets what the file system reports as the full
    // length, while out holds only what fitted. resid is handed back after an error too, but out
    // is then made empty.
    struct vnode* vp = locked(path);
    if (vp == nullptr) return ENOENT;
    std::string buf(bufsize, '\0');
    sys_uio u(buf.data(), bufsize, UIO_READ, off);
    const int error =
        VOP_GETEXTATTR(vp, ns, name, bufsize != 0 ? &u.uio : nullptr, size, cred != nullptr ? cred : kauth_cred_get());
    if (resid != nullptr) *resid = u.uio.uio_resid;
    // The bytes delivered are the buffer less what was left over. A 20-byte value read into 50
    // bytes leaves uio_resid at 30 and gives 20 characters; read into 10 bytes it leaves 0 and
    // gives the first 10.
    if (out != nullptr) *out = error == 0 ? buf.substr(0, bufsize - u.uio.uio_resid) : "";
    if (error == 0) {
        EXPECT_EQ(u.uio.uio_offset, 0) << "the offset goes back to 0";
    }
    vput(vp);
    return error;
}

// A null out asks for the size alone. Unlike get(), out is filled from uio_resid even when the
// call fails, so a refused call that moved nothing gives an empty string. Lists longer than 1024
// bytes do not fit the buffer.
int list(const char* path, int ns, int flag, std::string* out, size_t* size, kauth_cred_t cred = nullptr) {
    struct vnode* vp = locked(path);
    if (vp == nullptr) return ENOENT;
    std::string buf(1024, '\0');
    sys_uio u(buf.data(), buf.size(), UIO_READ);
    const int error = VOP_LISTEXTATTR(vp, ns, out != nullptr ? &u.uio : nullptr, size, flag,
                                      cred != nullptr ? cred : kauth_cred_get());
    if (out != nullptr) *out = buf.substr(0, buf.size() - u.uio.uio_resid);
    vput(vp);
    return error;
}

int del(const char* path, int ns, const char* name, kauth_cred_t cred = nullptr) {
    struct vnode* vp = locked(path);
    if (vp == nullptr) return ENOENT;
    const int error = VOP_DELETEEXTATTR(vp, ns, name, cred != nullptr ? cred : kauth_cred_get());
    vput(vp);
    return error;
}

// The control operation as extattrctl calls it: the file (if any) locked
// on the way in, unlocked by the file system, released here.
int ctl(struct mount* mp, int cmd, const char* file, int ns, const char* name) {
    struct vnode* vp = nullptr;
    if (file != nullptr) {
        vp = locked(file);
        if (vp == nullptr) return ENOENT;
    }
    const int error = VFS_EXTATTRCTL(mp, cmd, vp, ns, name);
    // The lock is already gone when the command returns, whether it succeeded or not, so only the
    // reference is dropped. A vput here would unlock a vnode this thread no longer holds.
    if (vp != nullptr) vrele(vp);
    return error;
}

// Creates the file or cuts an existing one to nothing, then writes data from offset 0. Open, write
// and close all use the same credentials, so a file made with another user's cred belongs to that
// user, which the permission tests rely on.
int write_file(const char* path, const std::string& data, kauth_cred_t cred = nullptr, int mode = 0644) {
    struct pathbuf* pb = pathbuf_create(path);
    struct namei_request nd = {};
    nd.comp.cred = cred != nullptr ? cred : kauth_cred_get();
    nd.pathbuf = pb;
    int error = vn_open(&nd, O_CREAT | FWRITE | O_TRUNC, mode);
    pathbuf_destroy(pb);
    // After a failed open there is no vnode to unlock or close; the path buffer has been released
    // already.
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    // vn_open hands back a locked vnode, hence IO_NODELOCKED for the write and the unlock before
    // vn_close. Empty data skips the write and leaves an empty file.
    if (!data.empty())
        error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(data.data()), static_cast<int>(data.size()), 0, UIO_SYSSPACE,
                        IO_NODELOCKED, nd.comp.cred, nullptr, curlwp);
    (void)VOP_UNLOCK(vp);
    const int cerror = vn_close(vp, FWRITE, nd.comp.cred);
    // The write error wins over the close error, as it came first and explains more.
    return error != 0 ? error : cerror;
}

// Reads raw bytes, mainly to look at a backing file behind the attribute code. Failures come back
// as marker strings, so a comparison with expected bytes fails and prints what happened.
std::string read_at(const char* path, off_t off, size_t n) {
    struct vnode* vp = locked(path);
    if (vp == nullptr) return "<missing>";
    std::string out(n, '\0');
    size_t resid = 0;
    // With resid given, a read that meets the end of the file is no error, and the result is cut
    // to the bytes really read. Asking for 12 bytes of an 8-byte file gives a string of 8.
    const int error = vn_rdwr(UIO_READ, vp, out.data(), static_cast<int>(n), off, UIO_SYSSPACE, IO_NODELOCKED,
                              kauth_cred_get(), &resid, curlwp);
    vput(vp);
    if (error != 0) return "<error>";
    out.resize(n - resid);
    return out;
}

struct file_facts {
    uint64_t ino = 0;
    int32_t gen = 0;
    uint32_t uid = 0;
    uint32_t mode = 0;
    uint64_t size = 0;
};
// Copies the fields out while the vnode is locked, so the result stays usable after vput and even
// after the file is deleted. A path that cannot be looked up gives all zeros.
file_facts facts(const char* path) {
    file_facts f;
    struct vnode* vp = locked(path);
    if (vp == nullptr) return f;
    struct inode* ip = VTOI(vp);
    f = {ip->i_number, ip->i_gen, ip->i_uid, ip->i_mode, ip->i_size};
    vput(vp);
    return f;
}

// Low byte first, whatever the byte order of the host: 1024 becomes the bytes 00 04 00 00.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
// The twelve bytes at the start of a backing file: magic, version and the slot size, which is the
// longest value one inode can store there.
std::string file_header(uint32_t magic, uint32_t version, uint32_t size) {
    return le32(magic) + le32(version) + le32(size);
}

// The slot of inode ino in a backing file with this slot size.
off_t slot(uint64_t ino, uint32_t size) { return static_cast<off_t>(12 + ino * (12 + uint64_t(size))); }

// Root passes the vnode scope, as the superuser model lets it on the board.
int root_vnode_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    // Deferring leaves the decision for other users to the remaining listeners and the file
    // system's own permission checks. Denying here would also refuse users access to their own
    // files.
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

class UfsExtattr : public ::testing::Test {
protected:
    ffs_test::env e;
    kauth_listener_t root_vnode = nullptr;

    // gtest calls this even when SetUp failed or skipped, so the listener may never have been
    // registered.
    void TearDown() override {
        if (root_vnode != nullptr) kauth_unlisten_scope(root_vnode);
    }
    void SetUp() override {
        root_vnode = kauth_listen_scope(KAUTH_SCOPE_VNODE, root_vnode_cb, nullptr);
        ASSERT_NE(root_vnode, nullptr);
        const int r = e.mount_image("ufs1");
        // ENOENT means the image is not there, which skips the test; other errors fail it. The
        // console is then emptied, so that a test finds only messages from its own steps.
        if (r == ENOENT) GTEST_SKIP() << "image ufs1 not built";
        ASSERT_EQ(r, 0);
        (void)ffs_test::console();
    }
    // .attribute with both namespace directories, then the start command.
    void start() {
        // The directories must exist before the command, which answers ENOENT without .attribute.
        // Each namespace needs its own, since backing files are created inside it. A failing
        // ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(do_sys_mkdir("/mnt/.attribute", 0755, UIO_SYSSPACE), 0);
        ASSERT_EQ(do_sys_mkdir("/mnt/.attribute/user", 0755, UIO_SYSSPACE), 0);
        ASSERT_EQ(do_sys_mkdir("/mnt/.attribute/system", 0755, UIO_SYSSPACE), 0);
        ASSERT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), 0);
    }
    // The image must be unmounted before the checker reads it, so that everything has been written
    // out. A negative status means the checker could not run, and the test is then marked as
    // skipped. Call this last, because the mount is gone afterwards.
    void unmount_and_check() {
        ASSERT_EQ(e.unmount(), 0);
        const int status = e.check();
        if (status < 0) GTEST_SKIP() << "checker not available";
        EXPECT_EQ(status, 0) << e.check_output;
    }
};

TEST_F(UfsExtattr, SettingWithoutBackingFileCreatesItAndStoresTheValueInTheInodesSlot) {
    start();
    // The file belongs to this user because setting a user attribute needs write access to the
    // target. The reference is given back with kauth_cred_free below.
    kauth_cred_t other = kauth_test::cred_of(1234);
    ASSERT_EQ(write_file("/mnt/tmp/mine", "data", other), 0);
    (void)ffs_test::console();
    {
        // An ordinary user's first value: the backing file is still the
        // starter's, readable by its owner only.
        kauth_test::acting_as user(1234);
        ASSERT_EQ(set("/mnt/tmp/mine", kUser, "color", "blue", user.cred()), 0);
    }
    EXPECT_NE(ffs_test::console().find("/mnt: EA backing store autocreated for /mnt/.attribute/user/color\n"),
              std::string::npos);

    const char* backing = "/mnt/.attribute/user/color";
    const file_facts b = facts(backing);
    EXPECT_EQ(b.uid, 0u);
    EXPECT_EQ(b.mode & 07777, 0600u);
    // A backing file made on the fly gets version 3 and slots of 1024 bytes, which the slot()
    // calls in these tests depend on.
    EXPECT_EQ(read_at(backing, 0, 12), file_header(UFS_EXTATTR_MAGIC, 3, 1024));

    const file_facts f = facts("/mnt/tmp/mine");
    // A slot is three 32-bit words, flags, length and inode generation, followed by the value: 12
    // + 4 = 16 bytes for "blue". Slots start after the 12-byte file header and lie 12 + 1024 bytes
    // apart, so inode 2, for example, would have its slot at 12 + 2 * 1036 = 2084.
    EXPECT_EQ(read_at(backing, slot(f.ino, 1024), 16),
              le32(UFS_EXTATTR_ATTR_FLAG_INUSE) + le32(4) + le32(static_cast<uint32_t>(f.gen)) + "blue");

    std::string got;
    size_t size = 0;
    EXPECT_EQ(get("/mnt/tmp/mine", kUser, "color", &got, 64, &size, 0, other), 0);
    EXPECT_EQ(got, "blue");
    EXPECT_EQ(size, 4u);
    kauth_cred_free(other);
    // A second value goes into the same file.
    ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", "green"), 0);
    // The earlier console() call took the first message away, so finding none here shows that no
    // second backing file was made.
    EXPECT_EQ(ffs_test::console().find("autocreated"), std::string::npos);
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), 0);
    EXPECT_EQ(got, "green");
    unmount_and_check();
}

TEST_F(UfsExtattr, ValueSizesAndTransferOffsets) {
    start();
    const std::string v20 = "abcdefghijklmnopqrst";
    const struct {
        const char* what;
        std::string value;
        off_t off;
        int want;
    } sets[] = {
        {"a value filling the slot", std::string(1024, 'x'), 0, 0},
        {"one byte more than the slot", std::string(1025, 'y'), 0, ENXIO},
        {"a transfer not at offset 0", "abc", 4, ENXIO},
        {"twenty bytes", v20, 0, 0},
        {"the empty value", "", 0, 0},
    };
    // The rows run in order on one file, each accepted value replacing the one before. The
    // shrinking lengths matter: after 1024 bytes, the 20-byte value must read back as 20 bytes
    // without the tail of the old one. The empty value reads back with result 0, which sets it
    // apart from having no value (ENODATA).
    for (const auto& s : sets) {
        EXPECT_EQ(set("/mnt/etc/motd", kUser, "color", s.value, nullptr, s.off), s.want) << s.what;
        if (s.want != 0) continue;
        std::string got;
        // The 2048-byte buffer is larger than a slot, so the whole stored value comes back and any
        // surplus bytes would show up.
        EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got, 2048), 0) << s.what;
        EXPECT_EQ(got, s.value) << s.what;
    }

    ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", v20), 0);
    std::string got;
    size_t size = 0, resid = 0;
    // A buffer that is too small is not an error: ten bytes arrive, the size still says 20, and a
    // caller can tell from the two that the value was cut.
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got, 10, &size, 0, nullptr, &resid), 0);
    EXPECT_EQ(got, "abcdefghij");
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(resid, 0u);
    // A larger buffer keeps what the value did not use.
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got, 50, &size, 0, nullptr, &resid), 0);
    EXPECT_EQ(resid, 30u);
    // Size only.
    size = 0;
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", nullptr, 0, &size), 0);
    EXPECT_EQ(size, 20u);
    // A read has to start at offset 0 just as a write does, and the empty name is refused before
    // any lookup of an attribute could answer ENODATA.
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got, 10, nullptr, 4), ENXIO);
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "", &got), EINVAL);
    unmount_and_check();
}

TEST_F(UfsExtattr, ReusedInodeNumberDoesNotSeeTheOldValue) {
    start();
    ASSERT_EQ(write_file("/mnt/a", "a"), 0);
    ASSERT_EQ(set("/mnt/a", kUser, "color", "red"), 0);
    // The inode number has to be noted before the unlink; afterwards no path leads to it, yet its
    // slot is still to be read.
    const file_facts a = facts("/mnt/a");
    const char* backing = "/mnt/.attribute/user/color";

    // Freeing the inode clears its slot in every backing file.
    ASSERT_EQ(do_sys_unlink("/mnt/a", UIO_SYSSPACE), 0);
    // Flags and length must be zero. The generation word behind them is not looked at.
    EXPECT_EQ(read_at(backing, slot(a.ino, 1024), 8), le32(0) + le32(0));

    // A slot left behind by an earlier generation of the same number (as
    // before inactivation cleared it) is not the new inode's value.
    ASSERT_EQ(write_file("/mnt/b", "b"), 0);
    const file_facts b = facts("/mnt/b");
    struct vnode* bvp = locked(backing);
    ASSERT_NE(bvp, nullptr);
    // The slot is forged under the new file's own inode number, so the test does not depend on the
    // number of the deleted file being handed out again. Only the generation is off by one; flags
    // and length are those of a valid three-byte value.
    std::string stale = le32(UFS_EXTATTR_ATTR_FLAG_INUSE) + le32(3) + le32(static_cast<uint32_t>(b.gen + 1)) + "old";
    ASSERT_EQ(vn_rdwr(UIO_WRITE, bvp, stale.data(), static_cast<int>(stale.size()), slot(b.ino, 1024), UIO_SYSSPACE,
                      IO_NODELOCKED, kauth_cred_get(), nullptr, curlwp),
              0);
    vput(bvp);
    (void)ffs_test::console();
    std::string got;
    EXPECT_EQ(get("/mnt/b", kUser, "color", &got), ENODATA);
    // The message names the slot's generation first and the inode's second. The first is printed
    // as unsigned and the second as signed, so the expected text converts them differently.
    EXPECT_NE(ffs_test::console().find("/mnt (ufs_extattr_get_header): inode gen inconsistency (" +
                                       std::to_string(static_cast<uint32_t>(b.gen + 1)) + ", " +
                                       std::to_string(b.gen) + ")\n"),
              std::string::npos);
    // Starting from 99 shows that the call really wrote 0. Listing applies the same generation
    // test as reading, so the stale value adds no name.
    size_t size = 99;
    std::string names;
    EXPECT_EQ(list("/mnt/b", kUser, 0, &names, &size), 0);
    EXPECT_EQ(size, 0u);

    // A slot length beyond the slot size is refused, not read.
    std::string corrupt = le32(UFS_EXTATTR_ATTR_FLAG_INUSE) + le32(5000) + le32(static_cast<uint32_t>(b.gen));
    bvp = locked(backing);
    ASSERT_NE(bvp, nullptr);
    ASSERT_EQ(vn_rdwr(UIO_WRITE, bvp, corrupt.data(), 12, slot(b.ino, 1024), UIO_SYSSPACE, IO_NODELOCKED,
                      kauth_cred_get(), nullptr, curlwp),
              0);
    vput(bvp);
    EXPECT_EQ(get("/mnt/b", kUser, "color", &got), ENXIO);
    unmount_and_check();
}

TEST_F(UfsExtattr, ListAndDelete) {
    start();
    ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), 0);
    ASSERT_EQ(set("/mnt/etc/motd", kUser, "size", "XL"), 0);
    // Enabled, but without a value for this file.
    ASSERT_EQ(set("/mnt/etc/rc", kUser, "shape", "round"), 0);
    ASSERT_EQ(set("/mnt/etc/motd", kSystem, "label", "s0"), 0);

    // The newest attribute comes first.
    const struct {
        int flag;
        // The length-prefixed literal is split because c is a hex digit and would otherwise be
        // taken into the \x05 escape. The other string needs its explicit length of 11, since a
        // plain C string would end at the first null byte.
        std::string want;
    } formats[] = {
        {EXTATTR_LIST_LENPREFIX, std::string("\x04size\x05" "color")},
        {0, std::string("size\0color\0", 11)},
    };
    for (const auto& f : formats) {
        std::string names;
        size_t size = 0;
        EXPECT_EQ(list("/mnt/etc/motd", kUser, f.flag, &names, nullptr), 0) << f.flag;
        EXPECT_EQ(names, f.want) << f.flag;
        EXPECT_EQ(list("/mnt/etc/motd", kUser, f.flag, nullptr, &size), 0) << f.flag;
        // Both formats spend one extra byte per name, a length in front or a null behind: (1 + 4)
        // + (1 + 5) = 11. The size query must agree with the bytes the listing delivers.
        EXPECT_EQ(size, 11u) << f.flag;
    }
    std::string names;
    EXPECT_EQ(list("/mnt/etc/motd", kSystem, 0, &names, nullptr), 0);
    EXPECT_EQ(names, std::string("label\0", 6));

    // The order counts: the first delete of "color" removes the value, the second finds none.
    // "shape" is enabled but has no value for this file, "nothing" is not enabled at all, and both
    // give the same ENODATA.
    const struct {
        const char* name;
        int want;
    } deletes[] = {{"color", 0}, {"color", ENODATA}, {"shape", ENODATA}, {"nothing", ENODATA}, {"", EINVAL}};
    for (const auto& d : deletes) EXPECT_EQ(del("/mnt/etc/motd", kUser, d.name), d.want) << d.name;
    std::string got;
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), ENODATA);
    // The failed delete of "shape" on motd must leave the value of another inode in the same
    // backing file alone.
    EXPECT_EQ(get("/mnt/etc/rc", kUser, "shape", &got), 0);
    EXPECT_EQ(got, "round");
    EXPECT_EQ(list("/mnt/etc/motd", kUser, 0, &names, nullptr), 0);
    EXPECT_EQ(names, std::string("size\0", 5));
    unmount_and_check();
}

TEST_F(UfsExtattr, StartStopAndRestartFindTheBackingFiles) {
    // No .attribute: the start command says so and nothing is started.
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), ENOENT);
    std::string got;
    // EOPNOTSUPP means that attributes are not started on the mount. Once they are started, an
    // unknown attribute gives ENODATA instead, and the checks below use this difference to tell
    // the two states apart.
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), EOPNOTSUPP);

    // .attribute as a regular file: start answers 0 and leaves it stopped.
    ASSERT_EQ(write_file("/mnt/.attribute", "not a directory"), 0);
    (void)ffs_test::console();
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), 0);
    EXPECT_NE(ffs_test::console().find("ufs_extattr_autostart: .attribute != VDIR\n"), std::string::npos);
    EXPECT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), EOPNOTSUPP);
    // The regular file has to go, or the mkdir in start() would fail.
    ASSERT_EQ(do_sys_unlink("/mnt/.attribute", UIO_SYSSPACE), 0);

    start();
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), EBUSY);
    ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), 0);
    ASSERT_EQ(set("/mnt/etc/motd", kSystem, "label", "s0"), 0);

    const struct {
        const char* what;
        int cmd;
        const char* file;
        const char* name;
        int want;
    } bad[] = {
        {"start with a file", UFS_EXTATTR_CMD_START, "/mnt/etc/rc", nullptr, EINVAL},
        {"stop with a name", UFS_EXTATTR_CMD_STOP, nullptr, "color", EINVAL},
        {"enable without a file", UFS_EXTATTR_CMD_ENABLE, nullptr, "color", EINVAL},
        {"enable without a name", UFS_EXTATTR_CMD_ENABLE, "/mnt/etc/rc", nullptr, EINVAL},
        {"disable with a file", UFS_EXTATTR_CMD_DISABLE, "/mnt/etc/rc", "color", EINVAL},
        {"disable an empty name", UFS_EXTATTR_CMD_DISABLE, nullptr, "", EINVAL},
        {"disable what is not enabled", UFS_EXTATTR_CMD_DISABLE, nullptr, "shape", ENODATA},
        {"an unknown command", 9, nullptr, nullptr, EINVAL},
    };
    // These run while the mount is started with "color" and "label" enabled, so each answer comes
    // from the arguments and not from a stopped mount. ctl() drops its vnode reference after a
    // refusal too; a leaked one could keep the later unmount from succeeding.
    for (const auto& b : bad) EXPECT_EQ(ctl(e.mp, b.cmd, b.file, kUser, b.name), b.want) << b.what;

    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_STOP, nullptr, 0, nullptr), 0);
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), EOPNOTSUPP);
    // Stopping twice is harmless and answers 0, whereas starting twice answers EBUSY.
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_STOP, nullptr, 0, nullptr), 0);

    // A new start enables every backing file of both namespaces again.
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), 0);
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), 0);
    EXPECT_EQ(got, "blue");
    EXPECT_EQ(get("/mnt/etc/motd", kSystem, "label", &got), 0);
    EXPECT_EQ(got, "s0");

    // Disabling one leaves its file; enabling it by hand brings it back.
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_DISABLE, nullptr, kUser, "color"), 0);
    // The mount is still started, so a disabled attribute looks like one that never existed.
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), ENODATA);
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_ENABLE, "/mnt/.attribute/user/color", kUser, "color"), 0);
    // The name is already enabled in this namespace, so a second enable is refused and the first
    // one stays in use.
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_ENABLE, "/mnt/.attribute/user/color", kUser, "color"), EEXIST);
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), 0);
    EXPECT_EQ(got, "blue");
    // Unmounting while started stops them first.
    unmount_and_check();
}

// Waits some seconds of ticks for a thread of the test; one that is still
// not done is stuck for good (the locks it holds would hang the unmount).
void wait_for(struct lwp* t) {
    // Each kpause sleeps one tick and so gives the other threads a turn; 10 * hz rounds make about
    // ten seconds.
    for (int i = 0; i < 10 * hz && !host::thread_done(t); i++) (void)kpause("wait", false, 1, nullptr);
    if (!host::thread_done(t)) {
        fprintf(stderr, "deadlock: thread %s never finished\n", host::thread_name(t));
        abort();
    }
}

// A thread holding the lock of a file in a namespace directory asks for
// that file's attributes once the start has begun, while the start has
// still to look that file up: both must finish.
struct holder_state {
    // Shared between the test and its thread and kept on the test's stack, so the test must wait
    // for the thread before returning. The test owns the reference on vp. The initial error of -1
    // marks a call that was never made.
    struct vnode* vp = nullptr;
    struct mount* mp = nullptr;
    kauth_cred_t cred = nullptr;
    int error = -1;
    size_t size = 0;
};
void holder(void* arg) {
    auto* h = static_cast<holder_state*>(arg);
    (void)vn_lock(h->vp, LK_EXCLUSIVE | LK_RETRY);
    while ((VFSTOUFS(h->mp)->ms_extattr.ea_flags & EA_STARTED) == 0) (void)kpause("holder", false, 1, nullptr);
    // Asks only for the size, with the backing file's lock held throughout. That is the opposite
    // order to a call that goes through the backing file.
    h->error = VOP_GETEXTATTR(h->vp, kUser, "color", nullptr, &h->size, h->cred);
    (void)VOP_UNLOCK(h->vp);
}

TEST_F(UfsExtattr, StartDoesNotDeadlockWithACallOnABackingFileItLooksUp) {
    start();
    ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), 0);
    // Gives the backing file a "color" value of its own. Without it, the ENODATA expected below
    // would prove nothing, since it would also come from an enabled attribute with no value for
    // this inode.
    ASSERT_EQ(set("/mnt/.attribute/user/color", kUser, "color", "self"), 0);
    ASSERT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_STOP, nullptr, 0, nullptr), 0);

    holder_state h;
    ASSERT_EQ(namei_simple_kernel("/mnt/.attribute/user/color", NSM_NOFOLLOW_NOEMULROOT, &h.vp), 0);
    h.mp = e.mp;
    h.cred = kauth_cred_get();
    struct lwp* t = host::thread_start("holder", holder, &h, PRI_KERNEL);
    host::run_ready();  // the holder has the file's lock and waits for the start
    // The start has to wait for the file the holder has locked, while the holder waits for
    // EA_STARTED. It can finish only if that flag is set first and the start holds nothing the
    // holder's call needs while it waits for the file.
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), 0);
    wait_for(t);
    // Only after wait_for, since the thread uses the vnode until it ends.
    vrele(h.vp);

    // The holder got in while the start waited for the file: not enabled yet.
    EXPECT_EQ(h.error, ENODATA);
    std::string got;
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), 0);
    EXPECT_EQ(got, "blue");
    unmount_and_check();
}

// A value read through a backing file (ea_lock held, waiting for the
// file) while the enable command comes with that file locked.
struct reader_state {
    struct vnode* vp = nullptr;
    kauth_cred_t cred = nullptr;
    int error = -1;
    std::string value;
};
void reader(void* arg) {
    auto* r = static_cast<reader_state*>(arg);
    (void)vn_lock(r->vp, LK_EXCLUSIVE | LK_RETRY);
    char buf[16];
    sys_uio u(buf, sizeof buf, UIO_READ);
    // The target is an ordinary file, but its value lies in the backing file, whose lock the test
    // thread holds at this moment. The call therefore blocks halfway.
    r->error = VOP_GETEXTATTR(r->vp, kUser, "color", &u.uio, nullptr, r->cred);
    r->value.assign(buf, sizeof buf - u.uio.uio_resid);
    (void)VOP_UNLOCK(r->vp);
}

TEST_F(UfsExtattr, EnableCommandDoesNotDeadlockWithAReadThroughTheFile) {
    start();
    ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), 0);

    reader_state r;
    ASSERT_EQ(namei_simple_kernel("/mnt/etc/motd", NSM_NOFOLLOW_NOEMULROOT, &r.vp), 0);
    r.cred = kauth_cred_get();
    // Locked before the thread starts, so that the reader is sure to stop at this file. The test
    // thread still holds the lock when it issues the command.
    struct vnode* bvp = locked("/mnt/.attribute/user/color");
    ASSERT_NE(bvp, nullptr);
    struct lwp* t = host::thread_start("reader", reader, &r, PRI_KERNEL);
    host::run_ready();  // the reader holds ea_lock and waits for the file
    // The same file under a second name.
    EXPECT_EQ(VFS_EXTATTRCTL(e.mp, UFS_EXTATTR_CMD_ENABLE, bvp, kUser, "hue"), 0);
    // The command has unlocked the file, which is also what lets the reader go on.
    vrele(bvp);
    wait_for(t);
    vrele(r.vp);

    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.value, "blue");
    std::string got;
    // Both names lead to one backing file and so to the same slot for motd: the value stored as
    // "color" appears under "hue".
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "hue", &got), 0);
    EXPECT_EQ(got, "blue");
    unmount_and_check();
}

// A call whose target is a backing file holds that file's lock when it
// asks for ea_lock; a call reading or writing through the same file holds
// ea_lock when it asks for the file's lock.  Both must finish.
enum class through_op { get, list, del, set };
struct through_state {
    through_op op;
    struct vnode* vp = nullptr;
    kauth_cred_t cred = nullptr;
    int error = -1;
    std::string out;
};
void through(void* arg) {
    auto* t = static_cast<through_state*>(arg);
    (void)vn_lock(t->vp, LK_EXCLUSIVE | LK_RETRY);
    // Only the set case uses "red", writing its three bytes. For get and list the array is plain
    // buffer space, and the result is taken from the bytes transferred.
    char buf[16] = "red";
    switch (t->op) {
    case through_op::get: {
        sys_uio u(buf, sizeof buf, UIO_READ);
        t->error = VOP_GETEXTATTR(t->vp, kUser, "color", &u.uio, nullptr, t->cred);
        t->out.assign(buf, sizeof buf - u.uio.uio_resid);
        break;
    }
    case through_op::list: {
        sys_uio u(buf, sizeof buf, UIO_READ);
        t->error = VOP_LISTEXTATTR(t->vp, kUser, &u.uio, nullptr, 0, t->cred);
        t->out.assign(buf, sizeof buf - u.uio.uio_resid);
        break;
    }
    case through_op::del:
        t->error = VOP_DELETEEXTATTR(t->vp, kUser, "color", t->cred);
        break;
    case through_op::set: {
        sys_uio u(buf, 3, UIO_WRITE);
        t->error = VOP_SETEXTATTR(t->vp, kUser, "color", &u.uio, t->cred);
        break;
    }
    }
    (void)VOP_UNLOCK(t->vp);
}

TEST_F(UfsExtattr, CallOnABackingFileDoesNotDeadlockWithCallsThroughIt) {
    start();
    const char* backing = "/mnt/.attribute/user/color";
    ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), 0);
    // The backing file needs a value in its own slot, so that the test thread's read further down
    // returns "self" and cannot be confused with the value of motd.
    ASSERT_EQ(set(backing, kUser, "color", "self"), 0);
    const struct {
        through_op op;
        int want;
        std::string out;   // what the call read
        std::string left;  // the value it leaves
    } ops[] = {
        {through_op::get, 0, "blue", "blue"},
        {through_op::list, 0, std::string("color\0", 6), "blue"},
        {through_op::del, 0, "", ""},
        {through_op::set, 0, "", "red"},
    };
    for (const auto& o : ops) {
        const int row = static_cast<int>(o.op);
        // Puts the value back for each row, as an earlier row may have deleted or replaced it.
        // This must come before the backing file is locked below, because set() itself writes
        // through that file and would wait for its own thread.
        ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), 0) << row;
        through_state t;
        t.op = o.op;
        ASSERT_EQ(namei_simple_kernel("/mnt/etc/motd", NSM_NOFOLLOW_NOEMULROOT, &t.vp), 0);
        t.cred = kauth_cred_get();
        struct vnode* bvp = locked(backing);
        ASSERT_NE(bvp, nullptr);
        struct lwp* l = host::thread_start("through", through, &t, PRI_KERNEL);
        host::run_ready();  // it holds ea_lock and waits for the backing file
        char buf[16];
        sys_uio u(buf, sizeof buf, UIO_READ);
        // The two threads now hold one lock each and want the other's. The call must get through
        // although the other thread came first to ea_lock.
        EXPECT_EQ(VOP_GETEXTATTR(bvp, kUser, "color", &u.uio, nullptr, kauth_cred_get()), 0) << row;
        EXPECT_EQ(std::string(buf, sizeof buf - u.uio.uio_resid), "self") << row;
        // Drops the lock the other thread is waiting for. Waiting for that thread first would
        // hang.
        vput(bvp);
        wait_for(l);
        vrele(t.vp);
        EXPECT_EQ(t.error, o.want) << row;
        EXPECT_EQ(t.out, o.out) << row;
        std::string got;
        // An empty left stands for no value. get() clears its output on an error, so the
        // comparison with "" holds for the deleted row as well.
        EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), o.left.empty() ? ENODATA : 0) << row;
        EXPECT_EQ(got, o.left) << row;
    }
    unmount_and_check();
}

TEST_F(UfsExtattr, BackingFileThatCannotBeEnabledLeavesTheValueUnset) {
    start();
    // The setting is global and outlives this test, so it is put back before the ordinary "color"
    // attribute is tried.
    const int saved = ufs_extattr_autocreate;
    // A slot size no file of this file system can hold for every inode.
    const uint64_t ninodes = uint64_t(e.fs()->fs_ipg) * e.fs()->fs_ncg;
    ASSERT_GT(ninodes * (12 + uint64_t(0xffffffffu)), uint64_t(e.ump()->ms_maxfilesize));
    // As an unsigned 32-bit slot size, -1 is 0xffffffff, the value used in the check above.
    ufs_extattr_autocreate = -1;
    (void)ffs_test::console();
    EXPECT_EQ(set("/mnt/etc/motd", kUser, "big", "x"), ENODATA);
    EXPECT_NE(ffs_test::console().find("/mnt: enable /mnt/.attribute/user/big failed, error 22\n"), std::string::npos);
    // The file stays: the next try finds it made but not enabled.
    EXPECT_EQ(set("/mnt/etc/motd", kUser, "big", "x"), ENODATA);
    // The second attempt gives the same ENODATA but prints nothing about this attribute, neither a
    // creation nor a failed enable.
    EXPECT_EQ(ffs_test::console().find("big"), std::string::npos);
    ufs_extattr_autocreate = saved;
    // Nothing was left locked or enabled on the way.
    std::string got;
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "big", &got), ENODATA);
    ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), 0);
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), 0);
    EXPECT_EQ(got, "blue");
    ASSERT_EQ(e.unmount(), 0);
}

TEST_F(UfsExtattr, UnmountOfANeverStartedMountAndReadOnlyMounts) {
    // Enabling on a mount never started: a file that could never be
    // enabled is refused as such, a good one finds nothing started.
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_ENABLE, "/mnt/etc", kUser, "color"), EINVAL);
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_ENABLE, "/mnt/etc/rc", kUser, ""), EINVAL);
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_ENABLE, "/mnt/etc/rc", kUser, "color"), EOPNOTSUPP);
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    // Nothing has created .attribute on this image yet, and a read-only mount does not change the
    // answer.
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), ENOENT);
    ASSERT_EQ(e.unmount(), 0);

    // The directories and the backing file can only be made on a writable mount, so they are
    // prepared here and then used read-only.
    ASSERT_EQ(e.mount(), 0);
    start();
    ASSERT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), 0);
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), 0);
    std::string got;
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), 0);
    EXPECT_EQ(got, "blue");
    // Starting and reading work on a read-only mount; only changes are refused. The value read
    // just before shows that the attribute is enabled, so EROFS comes from the mount and not from
    // a lookup that failed.
    EXPECT_EQ(set("/mnt/etc/motd", kUser, "color", "red"), EROFS);
    EXPECT_EQ(del("/mnt/etc/motd", kUser, "color"), EROFS);
    unmount_and_check();
}

TEST_F(UfsExtattr, SystemNamespaceNeedsPrivilegeWhateverTheName) {
    start();
    kauth_cred_t other = kauth_test::cred_of(1234);
    ASSERT_EQ(write_file("/mnt/tmp/mine", "data", other), 0);
    // Root stores the label first, so the refusals below concern an attribute that exists.
    ASSERT_EQ(set("/mnt/tmp/mine", kSystem, "label", "root's"), 0);
    const struct {
        const char* what;
        const char* path;
        int ns;
        const char* name;
        bool as_user;
        int want;
    } rows[] = {
        {"user namespace on the user's file", "/mnt/tmp/mine", kUser, "color", true, 0},
        {"system namespace on the user's file", "/mnt/tmp/mine", kSystem, "label", true, EPERM},
        {"system namespace, a name without the prefix", "/mnt/tmp/mine", kSystem, "color", true, EPERM},
        {"user namespace, a name that looks like the system's", "/mnt/tmp/mine", kUser, "system.x", true, 0},
        {"user namespace on root's read-only file", "/mnt/etc/motd", kUser, "color", true, EACCES},
        {"root on the system namespace", "/mnt/tmp/mine", kSystem, "label", false, 0},
        {"a namespace that does not exist", "/mnt/tmp/mine", 3, "color", false, EINVAL},
    };
    // The namespace argument decides, not the spelling of the name: "system.x" in the user
    // namespace is open to the file's owner, while "color" in the system namespace is not. In the
    // user namespace the target's own permissions count, hence EACCES on motd. Root's row changes
    // the label to "v", which is read back below.
    for (const auto& r : rows)
        EXPECT_EQ(set(r.path, r.ns, r.name, "v", r.as_user ? other : nullptr), r.want) << r.what;
    std::string got;
    EXPECT_EQ(get("/mnt/tmp/mine", kSystem, "label", &got, 64, nullptr, 0, other), EPERM);
    EXPECT_EQ(del("/mnt/tmp/mine", kSystem, "label", other), EPERM);
    EXPECT_EQ(get("/mnt/tmp/mine", kSystem, "label", &got), 0);
    EXPECT_EQ(got, "v");
    // Listing the system namespace is refused to the user too.
    EXPECT_EQ(list("/mnt/tmp/mine", kSystem, 0, &got, nullptr, other), EPERM);
    kauth_cred_free(other);
    unmount_and_check();
}

TEST_F(UfsExtattr, NamesThatAreNotFileNamesGetNoBackingFile) {
    start();
    // Joined to the namespace directory, the first name would lead from /mnt/.attribute/user up
    // two levels to /mnt/etc/evil. The lookup after the loop checks that no such file appeared.
    for (const char* name : {"../../etc/evil", "a/b", ".", ".."}) {
        EXPECT_EQ(set("/mnt/etc/motd", kUser, name, "v"), EINVAL) << name;
    }
    struct vnode* vp = nullptr;
    EXPECT_EQ(namei_simple_kernel("/mnt/etc/evil", NSM_NOFOLLOW_NOEMULROOT, &vp), ENOENT);
    // Without the namespace directory there is nowhere to create it.
    ASSERT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, "/mnt/.attribute/system", AT_REMOVEDIR, UIO_SYSSPACE), 0);
    // The directory could be removed because no system attribute had been set and it was empty.
    // The caller sees ENODATA, as for any attribute without a backing file.
    EXPECT_EQ(set("/mnt/etc/motd", kSystem, "label", "v"), ENODATA);
    unmount_and_check();
}

TEST_F(UfsExtattr, DamagedBackingFileHeadersAreRefusedAtEnable) {
    start();
    const struct {
        const char* name;
        std::string header;
        int want;
        const char* message;
    } rows[] = {
        {"short", file_header(UFS_EXTATTR_MAGIC, 3, 64).substr(0, 8), EINVAL,
         "ufs_extattr_enable: malformed attribute header\n"},
        {"magic", file_header(0x12345678, 3, 64), EINVAL, "ufs_extattr_enable: invalid attribute header magic\n"},
        {"swapped", file_header(0xecd5b500, 3, 64), EINVAL, "ufs_extattr_enable: invalid attribute header magic\n"},
        {"version", file_header(UFS_EXTATTR_MAGIC, 2, 64), EINVAL,
         "ufs_extattr_enable: incorrect attribute header version\n"},
        {"huge", file_header(UFS_EXTATTR_MAGIC, 3, 0xffffffffu), EINVAL,
         "ufs_extattr_enable: attribute header size 4294967295 too large\n"},
        {"good", file_header(UFS_EXTATTR_MAGIC, 3, 64), 0, nullptr},
    };
    for (const auto& r : rows) {
        const std::string path = std::string("/mnt/tmp/") + r.name;
        ASSERT_EQ(write_file(path.c_str(), r.header), 0) << r.name;
        (void)ffs_test::console();
        // The files lie in /mnt/tmp because an explicit enable takes a file from anywhere on the
        // mount; only the start command looks in .attribute. The good row shows that the others
        // are refused for their headers and not for their location.
        EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_ENABLE, path.c_str(), kUser, r.name), r.want) << r.name;
        if (r.message != nullptr) {
            EXPECT_NE(ffs_test::console().find(r.message), std::string::npos) << r.name;
        }
        std::string got;
        // This holds for the good row too: its attribute is enabled, but no value has been set for
        // motd.
        EXPECT_EQ(get("/mnt/etc/motd", kUser, r.name, &got), ENODATA) << r.name;
    }
    // A directory is no backing file.
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_ENABLE, "/mnt/etc", kUser, "dir"), EINVAL);

    // At start, a damaged file in a namespace directory is skipped with a
    // message and the others are enabled.
    ASSERT_EQ(write_file("/mnt/.attribute/user/bad", file_header(UFS_EXTATTR_MAGIC, 2, 64)), 0);
    ASSERT_EQ(write_file("/mnt/.attribute/user/fine", file_header(UFS_EXTATTR_MAGIC, 3, 64)), 0);
    // Files put into a namespace directory by hand are picked up at a start, and a start on a
    // running mount answers EBUSY, so it is stopped first.
    ASSERT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_STOP, nullptr, 0, nullptr), 0);
    (void)ffs_test::console();
    ASSERT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), 0);
    EXPECT_NE(ffs_test::console().find("ufs_extattr_iterate_directory: enable bad 22\n"), std::string::npos);
    // The slot size comes from the file's header and not from the 1024 used for files made on the
    // fly: 64 bytes fit, 65 do not.
    EXPECT_EQ(set("/mnt/etc/motd", kUser, "fine", std::string(64, 'f')), 0);
    EXPECT_EQ(set("/mnt/etc/motd", kUser, "fine", std::string(65, 'f')), ENXIO);
    unmount_and_check();
}

TEST(UfsExtattrUfs2, AnswersThatItHasNone) {
    // Without the fixture there is no root listener and no start() helper, so this test mounts and
    // unmounts for itself.
    ffs_test::env e;
    const int r = e.mount_image("ufs2");
    if (r == ENOENT) GTEST_SKIP() << "image ufs2 not built";
    ASSERT_EQ(r, 0);
    // The directories are made so that the refusal of the start command cannot be put down to a
    // lack of .attribute, which would give ENOENT on UFS1.
    ASSERT_EQ(do_sys_mkdir("/mnt/.attribute", 0755, UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_mkdir("/mnt/.attribute/user", 0755, UIO_SYSSPACE), 0);
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_START, nullptr, 0, nullptr), EOPNOTSUPP);
    EXPECT_EQ(ctl(e.mp, UFS_EXTATTR_CMD_ENABLE, "/mnt/etc/motd", kUser, "color"), EOPNOTSUPP);
    std::string got;
    size_t size = 0;
    EXPECT_EQ(set("/mnt/etc/motd", kUser, "color", "blue"), EOPNOTSUPP);
    EXPECT_EQ(get("/mnt/etc/motd", kUser, "color", &got), EOPNOTSUPP);
    EXPECT_EQ(list("/mnt/etc/motd", kUser, 0, &got, &size), EOPNOTSUPP);
    EXPECT_EQ(del("/mnt/etc/motd", kUser, "color"), EOPNOTSUPP);
    ASSERT_EQ(e.unmount(), 0);
}

}  // namespace
