// Union mounts on a tmpfs root through the file-system calls: mount
// arguments and names, the whiteout probe, statistics, lookups across the
// layers, whiteouts, rename, link, rmdir, access below the mount, merged
// link counts, truncation, sizes seen by reads, opens moved at copy-up,
// read-only unions and the unmount that frees the tree level by level.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/union/union.h"
#include "sys/dirent.h"
#include "sys/buf.h"
#include "sys/fcntl.h"
#include "sys/poll.h"
#include "sys/file.h"
#include "sys/syscallargs_vfs1.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/tests/syscalls_test_env.h"
#include "vfs/tests/vnode_testfs.h"

namespace {

using fscalls_test::kIfChr;

// The fixture builds union mounts by hand on directories of a tmpfs root and then drives them
// through ordinary path calls. It keeps the mounts in a stack, newest last, and keeps references
// to the two plain directories, so a test can change the merged view and then look at one layer
// beneath it. A directory reference travels from mount_union to mount_on and is given back either
// when the mount fails or when unmount_last succeeds.
struct union_ops : fscalls_test::tmpfs_root {
    std::vector<struct mount*> unions;
    struct vnode* updir = nullptr;   // /up and /low themselves, whatever covers them
    struct vnode* lowdir = nullptr;

    void SetUp() override {
        tmpfs_root::SetUp();
        // TearDown here does not detach the type, so a later SetUp can find it attached already;
        // the lookup then took a reference on it, which is handed back at once.
        if (vfs_getopsbyname("union") == nullptr) ASSERT_EQ(vfs_attach(&union_vfsops), 0);
        else vfs_delref(&union_vfsops);
        ASSERT_EQ(mkdir("/up", 0777), 0);
        ASSERT_EQ(mkdir("/low", 0777), 0);
        // Both lookups run before any union exists. Afterwards the same paths may lead to the root
        // of a union, while these two vnodes still name the tmpfs directories.
        ASSERT_EQ(namei_simple_kernel("/up", NSM_NOFOLLOW_NOEMULROOT, &updir), 0);
        ASSERT_EQ(namei_simple_kernel("/low", NSM_NOFOLLOW_NOEMULROOT, &lowdir), 0);
    }
    void TearDown() override {
        while (!unions.empty()) EXPECT_EQ(unmount_last(MNT_FORCE), 0);
        // A test that stopped at a failed assertion may have left another user set, so the rest of
        // the cleanup goes back to root first.
        who.set(kauth_test::kRoot);
        vrele(updir);
        vrele(lowdir);
        tmpfs_root::TearDown();
    }

    // A union on the directory on (locked around the mount, as the mount
    // call does) naming target; 0 or the mount's error.
    int mount_union(const char* on, const char* target, uint32_t mode, int flags = 0,
                    size_t len = sizeof(struct union_args)) {
        struct vnode* vp = nullptr;
        int error = namei_simple_kernel(on, NSM_NOFOLLOW_NOEMULROOT, &vp);
        // On success the lookup's reference on vp passes to mount_on, so there is nothing to
        // release here on either path.
        if (error != 0) return error;
        return mount_on(vp, on, target, mode, flags, len);
    }
    // Takes over the caller's reference on vp in every case: a mount that succeeds keeps it for
    // the covered directory, a refused one drops it. A caller that needs vp afterwards must hold a
    // reference of its own.
    int mount_on(struct vnode* vp, const char* on, const char* target, uint32_t mode, int flags = 0,
                 size_t len = sizeof(struct union_args)) {
        struct union_args a{const_cast<char*>(target), mode};
        struct mount* m = vfs_mountalloc(&union_vfsops, vp);
        vfs_unbusy(m, false, nullptr);
        // The flags must be on the mount before vfs_mount runs, because that call reads them:
        // MNT_RDONLY changes what it demands of the upper layer, and MNT_UPDATE makes it refuse.
        m->mnt_flag |= flags;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = m->mnt_op->vfs_mount(m, on, &a, &len);
        (void)VOP_UNLOCK(vp);
        // These two bits are requests to a single call and must not stay on the mount; MNT_RDONLY
        // does stay, as a property of the union.
        m->mnt_flag &= ~(MNT_UPDATE | MNT_GETARGS);
        if (error != 0) {
            vfs_destroy(m);
            vrele(vp);
            return error;
        }
        // From here on path lookups cross from the directory into the union. Setting this only
        // after success leaves the directory plain when the mount is refused.
        vp->v_mountedhere = m;  // the covered directory's reference is the mount's
        unions.push_back(m);
        return 0;
    }
    // Takes off the newest union only, so stacked unions come apart in reverse order. The
    // directory is uncovered before vfs_unmount; if that fails, for instance with EBUSY, the cover
    // is put back and the union stays on the stack, still usable and ready for another try.
    int unmount_last(int flags) {
        struct mount* m = unions.back();
        struct vnode* vp = m->mnt_vnodecovered;
        vp->v_mountedhere = nullptr;
        const int error = m->mnt_op->vfs_unmount(m, flags);
        if (error != 0) {
            vp->v_mountedhere = m;
            return error;
        }
        unions.pop_back();
        // vp was read from the mount earlier because m is gone after this call; the directory's
        // reference is dropped last.
        vfs_destroy(m);
        vrele(vp);
        return 0;
    }
    struct mount* top() { return unions.back(); }

    // ---- files by path ----
    int write_file(const char* path, const std::string& data, int extra = O_TRUNC) {
        struct vnode* vp = nullptr;
        // With the default O_TRUNC an existing file is emptied first. With extra 0 the old bytes
        // past the new data survive: writing the 7 bytes "changed" over "kept below" leaves
        // "changedlow".
        int error = open_path(path, FWRITE | O_CREAT | extra, &vp);
        if (error != 0) return error;
        // vn_open returned the vnode locked, hence IO_NODELOCKED; without it vn_rdwr would try to
        // take the lock again.
        error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(data.data()), static_cast<int>(data.size()), 0,
                        UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, nullptr, curlwp);
        (void)VOP_UNLOCK(vp);
        // The close runs even after a failed write, so that the open for writing is always given
        // back. The write's error wins over the close's.
        const int cerror = vn_close(vp, FWRITE, curlwp->l_cred);
        return error != 0 ? error : cerror;
    }
    std::string read_file(const char* path) {
        struct vnode* vp = nullptr;
        // Failures come back as marker strings instead of error numbers, so a comparison with the
        // expected contents fails and shows which step went wrong.
        if (open_path(path, FREAD, &vp) != 0) return "<no open>";
        char buf[256] = {};
        size_t resid = 0;
        const int error =
            vn_rdwr(UIO_READ, vp, buf, sizeof buf, 0, UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, &resid, curlwp);
        (void)VOP_UNLOCK(vp);
        (void)vn_close(vp, FREAD, curlwp->l_cred);
        if (error != 0) return "<read error>";
        // resid counts the bytes of buf left unfilled: for "inner" it is 251, and 256 - 251 gives
        // a string of 5. The length comes from there and not from a NUL, and a longer file is cut
        // at 256 bytes.
        return std::string(buf, sizeof buf - resid);
    }
    // vn_open: *vpp locked and open with fmode.
    static int open_path(const char* path, int fmode, struct vnode** vpp) {
        struct pathbuf* pb = pathbuf_create(path);
        struct namei_request nd{};
        nd.pathbuf = pb;
        nd.comp.cred = curlwp->l_cred;
        // The mode 0644 matters only when O_CREAT makes a new file. The pathbuf has to outlive
        // this call and is destroyed on success and failure alike.
        const int error = vn_open(&nd, fmode, 0644);
        pathbuf_destroy(pb);
        *vpp = error == 0 ? nd.result_vp : nullptr;
        return error;
    }
    // A name in a plain directory of the tmpfs (a layer seen from outside).
    static int in_layer(struct vnode* dir, const char* name, bool* whiteout = nullptr) {
        // Asks the directory vnode itself, without a path walk, so a union mounted over the
        // directory plays no part. This is how the tests see whether a name is really in one
        // layer.
        struct componentname cn{};
        cn.op = NL_OP_LOOKUP;
        cn.flags = NL_LAST;
        cn.cred = curlwp->l_cred;
        cn.name = name;
        cn.namelen = strlen(name);
        struct vnode* vp = nullptr;
        (void)vn_lock(dir, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_LOOKUP(dir, &vp, &cn);
        (void)VOP_UNLOCK(dir);
        // The lookup hands back a referenced vnode when it finds the name; only the existence
        // matters here, so the reference goes at once.
        if (vp != nullptr) vrele(vp);
        // The lookup reports a whiteout through the component's flags, beside its ENOENT. That
        // tells a name that was hidden on purpose from one that was never there.
        if (whiteout != nullptr) *whiteout = (cn.flags & NL_WHITEOUT_FOUND) != 0;
        return error;
    }
    // The contents of a name in a plain directory.
    static std::string read_layer(struct vnode* dir, const char* name) {
        // Works like in_layer but keeps the vnode it finds and reads it without opening it. The
        // directory is unlocked before the file is locked, so the two locks are never held
        // together here.
        struct componentname cn{};
        cn.op = NL_OP_LOOKUP;
        cn.flags = NL_LAST;
        cn.cred = curlwp->l_cred;
        cn.name = name;
        cn.namelen = strlen(name);
        struct vnode* vp = nullptr;
        (void)vn_lock(dir, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_LOOKUP(dir, &vp, &cn);
        (void)VOP_UNLOCK(dir);
        if (error != 0) return "<no name>";
        char buf[256] = {};
        size_t resid = 0;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int rerror =
            vn_rdwr(UIO_READ, vp, buf, sizeof buf, 0, UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, &resid, curlwp);
        vput(vp);
        if (rerror != 0) return "<read error>";
        return std::string(buf, sizeof buf - resid);
    }
    // The caller owns the returned reference and must vrele it. A failed lookup is recorded but
    // does not stop the test.
    static struct vnode* vnode_of(const char* path) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0) << path;
        return vp;
    }
};

// One attempt to mount a union over /low, with the error it must give.
struct mount_row {
    const char* what;
    const char* target;
    uint32_t mode;
    int flags;
    size_t len;
    int expect;
};

TEST_F(union_ops, MountArgumentsRefuseBadRecordsAndKeepNoReference) {
    ASSERT_EQ(create("/file"), 0);
    const mount_row rows[] = {
        {"short record", "/up", UNMNT_ABOVE, 0, sizeof(struct union_args) - 1, EINVAL},
        {"mode 0", "/up", 0, 0, sizeof(struct union_args), EINVAL},
        {"update", "/up", UNMNT_ABOVE, MNT_UPDATE, sizeof(struct union_args), EOPNOTSUPP},
        {"no target", "/nothere", UNMNT_ABOVE, 0, sizeof(struct union_args), ENOENT},
        {"target a file", "/file", UNMNT_BELOW, 0, sizeof(struct union_args), EINVAL},
    };
    for (const mount_row& row : rows) {
        // A refused mount may already have looked up its target, so the use counts of both
        // directories are compared around the call: a reference left behind would show as a count
        // one too high.
        const unsigned low_refs = lowdir->v_usecount, up_refs = updir->v_usecount;
        EXPECT_EQ(mount_union("/low", row.target, row.mode, row.flags, row.len), row.expect) << row.what;
        EXPECT_EQ(lowdir->v_usecount, low_refs) << row.what;
        EXPECT_EQ(updir->v_usecount, up_refs) << row.what;
        EXPECT_EQ(lowdir->v_mountedhere, nullptr) << row.what;
    }
}

// A mount mode and the source name that it must record for the target /up.
struct name_row {
    uint32_t mode;
    const char* from;
};

TEST_F(union_ops, MountedFromNameGetargsAndTypeForEachMode) {
    // The prefix tells where the target goes. With UNMNT_ABOVE it becomes the upper layer over the
    // mount point, with UNMNT_BELOW the mount point is the upper one, and with UNMNT_REPLACE the
    // target stands alone with no lower layer.
    const name_row rows[] = {{UNMNT_ABOVE, "<above>:/up"}, {UNMNT_BELOW, "<below>:/up"}, {UNMNT_REPLACE, "/up"}};
    for (const name_row& row : rows) {
        ASSERT_EQ(mount_union("/low", "/up", row.mode), 0);
        EXPECT_STREQ(top()->mnt_stat.f_mntfromname, row.from);
        EXPECT_STREQ(top()->mnt_stat.f_mntonname, "/low");
        EXPECT_STREQ(top()->mnt_stat.f_fstypename, "union");
        EXPECT_EQ(MOUNTTOUNIONMOUNT(top())->um_lowervp,
                  row.mode == UNMNT_REPLACE ? nullptr : row.mode == UNMNT_BELOW ? updir : lowdir);
        EXPECT_EQ(MOUNTTOUNIONMOUNT(top())->um_uppervp, row.mode == UNMNT_BELOW ? lowdir : updir);
        // Both fields start with values that the answer must overwrite: a target pointer that is
        // not null and a mode of 0, which no valid mount has.
        struct union_args back{reinterpret_cast<char*>(1), 0};
        // The buffer is offered 4 bytes larger than the record; the call must accept that and set
        // len back to the true record size.
        size_t len = sizeof back + 4;
        top()->mnt_flag |= MNT_GETARGS;
        EXPECT_EQ(top()->mnt_op->vfs_mount(top(), "/low", &back, &len), 0);
        top()->mnt_flag &= ~MNT_GETARGS;
        EXPECT_EQ(back.target, nullptr);
        EXPECT_EQ(back.mntflags, row.mode);
        EXPECT_EQ(len, sizeof(struct union_args));
        ASSERT_EQ(unmount_last(0), 0);
    }
}

// The name is cut to the 90-byte field: 81 bytes after "<above>:" with
// the NUL, the rest cleared.
TEST_F(union_ops, MountedFromNameIsCutToItsField) {
    // Repeated "./" steps lengthen the path without changing the directory it names: 1 + 49 * 2 +
    // 2 = 101 characters.
    std::string target = "/";
    for (int i = 0; i < 49; i++) target += "./";
    target += "up";
    ASSERT_EQ(target.size(), 101u);
    ASSERT_EQ(mount_union("/low", target.c_str(), UNMNT_ABOVE), 0);
    const char* from = top()->mnt_stat.f_mntfromname;
    EXPECT_EQ(std::string(from), "<above>:" + target.substr(0, 80));
    // The 8 bytes of the prefix and 80 of the target fill bytes 0 to 87, so byte 88 is the
    // terminating NUL and byte 89 the cleared end of the field.
    for (size_t i = 88; i < 90; i++) EXPECT_EQ(from[i], '\0') << i;
}

// A writable union needs whiteouts from its upper file system; a read-only
// one does not ask.  A union over a read-only upper layer is read-only.
TEST_F(union_ops, WhiteoutProbeAndReadOnlyUpper) {
    struct mount* tm = testfs::mount();
    struct vnode* tvp = nullptr;
    ASSERT_EQ(testfs::get(tm, 7, &tvp), 0);
    tvp->v_type = VDIR;
    // Each mount_on below uses up one reference, the refused one included, so one is added before
    // each call. The reference from testfs::get lasts until the vrele after the unmount.
    vref(tvp);
    // UNMNT_BELOW puts the mount point on top, so it is the test file system that gets asked for
    // whiteouts, and not the tmpfs behind /low.
    EXPECT_EQ(mount_on(tvp, "/t", "/low", UNMNT_BELOW), EOPNOTSUPP);
    vref(tvp);
    ASSERT_EQ(mount_on(tvp, "/t", "/low", UNMNT_BELOW, MNT_RDONLY), 0);
    EXPECT_EQ(unmount_last(0), 0);
    vrele(tvp);
    EXPECT_EQ(vflush(tm, nullptr, FORCECLOSE), 0);
    vfs_destroy(tm);

    // The tmpfs is read-only just for the duration of the mount call. The union must take the flag
    // over then and keep it after the tmpfs is writable again.
    mp->mnt_flag |= MNT_RDONLY;
    const int error = mount_union("/low", "/up", UNMNT_ABOVE);
    mp->mnt_flag &= ~MNT_RDONLY;
    ASSERT_EQ(error, 0);
    EXPECT_EQ(top()->mnt_flag & MNT_RDONLY, MNT_RDONLY);
    EXPECT_EQ(top()->mnt_flag & MNT_LOCAL, mp->mnt_flag & MNT_LOCAL);
}

TEST_F(union_ops, StatisticsCountTheLowerUseAndTheWholeUpper) {
    ASSERT_EQ(write_file("/low/some", std::string(9000, 'x')), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    struct statvfs t{}, u{};
    ASSERT_EQ(VFS_STATVFS(mp, &t), 0);
    ASSERT_EQ(VFS_STATVFS(top(), &u), 0);
    // Both layers lie on the same tmpfs, so its numbers enter twice: the used blocks for the lower
    // layer and the full total for the upper. With 100 blocks of which 60 are free, the union
    // shows 40 + 100 = 140. Free space counts once, since new data goes to the upper layer alone.
    EXPECT_EQ(u.f_blocks, (t.f_blocks - t.f_bfree) + t.f_blocks);
    EXPECT_EQ(u.f_files, (t.f_files - t.f_ffree) + t.f_files);
    EXPECT_EQ(u.f_bfree, t.f_bfree);
    EXPECT_EQ(u.f_ffree, t.f_ffree);
    EXPECT_EQ(u.f_bsize, t.f_bsize);
    EXPECT_EQ(u.f_fsidx[0], top()->mnt_stat.f_fsidx[0]);
    EXPECT_STREQ(u.f_fstypename, "union");
    ASSERT_EQ(unmount_last(0), 0);

    ASSERT_EQ(mount_union("/low", "/up", UNMNT_REPLACE), 0);
    ASSERT_EQ(VFS_STATVFS(mp, &t), 0);
    ASSERT_EQ(VFS_STATVFS(top(), &u), 0);
    // A replacing union has no lower layer, so the used part is not added and the totals are the
    // tmpfs's own. They are read again because the counts may have moved since the first half.
    EXPECT_EQ(u.f_blocks, t.f_blocks);
    EXPECT_EQ(u.f_files, t.f_files);
}

TEST_F(union_ops, LookupsMergeTheLayersAndShadowLowerDirectories) {
    ASSERT_EQ(write_file("/low/lf", "lower data"), 0);
    ASSERT_EQ(write_file("/low/both", "lower both"), 0);
    ASSERT_EQ(write_file("/up/both", "upper both"), 0);
    ASSERT_EQ(write_file("/up/uf", "upper only"), 0);
    ASSERT_EQ(mkdir("/low/ld"), 0);
    ASSERT_EQ(write_file("/low/ld/inner", "inner"), 0);
    ASSERT_EQ(symlink("ld/inner", "/low/sl"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);

    EXPECT_EQ(read_file("/low/lf"), "lower data");
    EXPECT_EQ(read_file("/low/sl"), "inner");  // a lower-only link read below
    EXPECT_EQ(read_file("/low/both"), "upper both");
    EXPECT_EQ(read_file("/low/uf"), "upper only");
    struct vnode* a = vnode_of("/low/lf");
    struct vnode* b = vnode_of("/low/lf");
    // Two lookups of one name must meet in one union vnode; with two, the lock, the size and the
    // upper layer recorded in each could drift apart.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->v_tag, VT_UNION);
    // Looking a file up and reading it makes no copy; the upper vnode appears only when something
    // has to change.
    EXPECT_EQ(UPPERVP(a), nullptr);
    vrele(a);
    vrele(b);

    // A create below a lower-only directory: the directory gets an empty
    // shadow above, and the new name goes there alone.
    ASSERT_EQ(create("/low/ld/new"), 0);
    EXPECT_EQ(in_layer(updir, "ld"), 0);
    struct vnode* ld = vnode_of("/low/ld");
    ASSERT_NE(UPPERVP(ld), nullptr);
    ASSERT_NE(LOWERVP(ld), nullptr);
    EXPECT_EQ(in_layer(UPPERVP(ld), "new"), 0);
    EXPECT_EQ(in_layer(LOWERVP(ld), "new"), ENOENT);
    EXPECT_EQ(in_layer(UPPERVP(ld), "inner"), ENOENT);
    vrele(ld);
    EXPECT_EQ(read_file("/low/ld/inner"), "inner");
    EXPECT_EQ(read_file("/low/ld/../lf"), "lower data");
    struct vnode* root = vnode_of("/low");
    struct vnode* dot = vnode_of("/low/.");
    // The mount point's path and "." inside the union must give the same vnode. It carries
    // VV_ROOT, by which a path walk going up knows that it is leaving the mount.
    EXPECT_EQ(root, dot);
    EXPECT_EQ(root->v_vflag & VV_ROOT, VV_ROOT);
    vrele(root);
    vrele(dot);
}

// Writing a file of a read-only lower file system writes its copy: the
// lower mount's read-only flag alone refuses nothing, its permissions do.
TEST_F(union_ops, AReadOnlyLowerFileSystemStillLetsItsFilesBeCopiedUp) {
    // A second file system on /low lets the lower layer be read-only while /up, on the tmpfs root,
    // stays writable.
    cover("/low");
    ASSERT_EQ(write_file("/low/f", "kept below"), 0);
    ASSERT_EQ(write_file("/low/ro", "mine"), 0);
    ASSERT_EQ(chmod("/low/ro", 0444), 0);
    covering->mnt_flag |= MNT_RDONLY;
    // The union covers /up and takes /low as its lower layer, so the path /low keeps showing the
    // untouched lower files for comparison.
    ASSERT_EQ(mount_union("/up", "/low", UNMNT_BELOW), 0);
    ASSERT_EQ(write_file("/up/f", "changed", 0), 0);
    EXPECT_EQ(read_file("/up/f"), "changedlow");  // written over the copied data
    EXPECT_EQ(read_file("/low/f"), "kept below");
    who.set(kauth_test::kUser);
    struct vnode* vp = nullptr;
    // The error is EACCES from the file's mode 0444 and not EROFS from the lower mount. The check
    // runs as an ordinary user because root would pass the mode bits.
    EXPECT_EQ(open_path("/up/ro", FWRITE, &vp), EACCES);
    who.set(kauth_test::kRoot);
    ASSERT_EQ(unmount_last(0), 0);
    covering->mnt_flag &= ~MNT_RDONLY;
}

TEST_F(union_ops, RemovalsLeaveWhiteoutsAndTheLowerFileUntouched) {
    ASSERT_EQ(write_file("/low/lf", "lower data"), 0);
    ASSERT_EQ(write_file("/low/both", "lower both"), 0);
    ASSERT_EQ(write_file("/up/both", "upper both"), 0);
    ASSERT_EQ(write_file("/up/uf", "upper only"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);

    // One name is in the lower layer only and the other in both. Each needs a whiteout, because
    // removing just the upper file would let the lower one show through again.
    for (const char* name : {"lf", "both"}) {
        const std::string path = std::string("/low/") + name;
        ASSERT_EQ(unlink(path.c_str()), 0) << name;
        EXPECT_FALSE(exists(path.c_str())) << name;
        bool whiteout = false;
        EXPECT_EQ(in_layer(updir, name, &whiteout), ENOENT) << name;
        EXPECT_TRUE(whiteout) << name;
        EXPECT_EQ(in_layer(lowdir, name), 0) << name;
    }
    // Only the upper layer had it: nothing to hide.
    ASSERT_EQ(unlink("/low/uf"), 0);
    bool whiteout = true;
    EXPECT_EQ(in_layer(updir, "uf", &whiteout), ENOENT);
    EXPECT_FALSE(whiteout);
    // A new file over a whiteout starts empty: the lower one stays hidden.
    ASSERT_EQ(write_file("/low/lf", ""), 0);
    EXPECT_EQ(read_file("/low/lf"), "");
    // Undeleting takes the whiteout away: the lower file shows again.
    ASSERT_EQ(undelete("/low/both"), 0);
    EXPECT_EQ(read_file("/low/both"), "lower both");
    EXPECT_EQ(in_layer(updir, "both", &whiteout), ENOENT);
    EXPECT_FALSE(whiteout);
}

TEST_F(union_ops, RenameNeedsTheUpperObjectAndWhitesOutTheOldName) {
    ASSERT_EQ(write_file("/low/lonly", "l"), 0);
    ASSERT_EQ(write_file("/low/both", "lower both"), 0);
    ASSERT_EQ(write_file("/up/both", "upper both"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    // The rename cannot move a lower-only file, as it has no upper object. EXDEV is the answer for
    // a move between file systems, on which programs such as mv fall back to copying.
    EXPECT_EQ(rename("/low/lonly", "/low/x"), EXDEV);
    EXPECT_EQ(read_file("/low/lonly"), "l");
    EXPECT_FALSE(exists("/low/x"));
    ASSERT_EQ(rename("/low/both", "/low/moved"), 0);
    EXPECT_FALSE(exists("/low/both"));
    EXPECT_EQ(read_file("/low/moved"), "upper both");
    bool whiteout = false;
    // The upper object moved to its new name, but the lower layer still has the old one, so a
    // whiteout must take its place.
    EXPECT_EQ(in_layer(updir, "both", &whiteout), ENOENT);
    EXPECT_TRUE(whiteout);
    EXPECT_EQ(in_layer(lowdir, "both"), 0);
    // Onto a name only the lower layer has: the upper file takes it over.
    ASSERT_EQ(rename("/low/moved", "/low/lonly"), 0);
    EXPECT_EQ(read_file("/low/lonly"), "upper both");
    // The union now hides this file, so its contents have to be read from the lower directory
    // directly.
    EXPECT_EQ(read_layer(lowdir, "lonly"), "l");
    EXPECT_FALSE(exists("/low/moved"));
}

TEST_F(union_ops, LinkToALowerFileCopiesItUpFirst) {
    ASSERT_EQ(write_file("/low/lf", "lower data"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    ASSERT_EQ(link("/low/lf", "/low/second"), 0);
    EXPECT_EQ(in_layer(updir, "lf"), 0);
    // Equal file numbers show one upper file with two names. A link cannot join a name in one
    // layer to a file in the other, hence the copy first.
    EXPECT_EQ(fileid("/up/lf"), fileid("/up/second"));
    EXPECT_EQ(read_file("/low/second"), "lower data");
    EXPECT_EQ(in_layer(lowdir, "second"), ENOENT);
}

TEST_F(union_ops, RmdirSucceedsOnlyOverWhitedOutLowerNames) {
    ASSERT_EQ(mkdir("/low/wd"), 0);
    ASSERT_EQ(write_file("/low/wd/gone", "g"), 0);
    ASSERT_EQ(mkdir("/low/full"), 0);
    ASSERT_EQ(write_file("/low/full/keep", "k"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    ASSERT_EQ(unlink("/low/wd/gone"), 0);
    // The lower directory still holds "gone", but a whiteout hides it, so the merged directory
    // counts as empty. "/low/full" below still shows "keep" and is refused.
    EXPECT_EQ(rmdir("/low/wd"), 0);
    EXPECT_FALSE(exists("/low/wd"));
    EXPECT_EQ(in_layer(lowdir, "wd"), 0);
    EXPECT_EQ(rmdir("/low/full"), ENOTEMPTY);
    EXPECT_EQ(read_file("/low/full/keep"), "k");
}

// One user makes the mount and another then looks the path up and asks for read access; expect is
// the first error of those two steps, or 0.
struct below_row {
    const char* what;
    uid_t mounter;
    uid_t caller;
    const char* path;
    int expect;
};

// Below the mount a lower object needs the caller's rights and the
// mounter's too, for access checks and for the lower lookup's search.
TEST_F(union_ops, BelowTheMountTheCallerAndTheMounterMustBothHaveTheRight) {
    ASSERT_EQ(write_file("/low/secret", "s"), 0);
    ASSERT_EQ(chown("/low/secret", kauth_test::kUser, kauth_test::kUser), 0);
    ASSERT_EQ(chmod("/low/secret", 0600), 0);
    ASSERT_EQ(mkdir("/low/priv", 0700), 0);
    ASSERT_EQ(write_file("/low/priv/f", "p"), 0);
    // The file itself is readable by everybody, so in the search rows the 0700 directory above it
    // alone decides.
    ASSERT_EQ(chmod("/low/priv/f", 0644), 0);
    ASSERT_EQ(chown("/low/priv", kauth_test::kUser, kauth_test::kUser), 0);
    const below_row rows[] = {
        {"owner reads, root mounted", kauth_test::kRoot, kauth_test::kUser, "/up/secret", 0},
        {"owner reads, mounter may not", 2000, kauth_test::kUser, "/up/secret", EACCES},
        {"mounter may, caller may not", kauth_test::kUser, 3000, "/up/secret", EACCES},
        {"search: owner, root mounted", kauth_test::kRoot, kauth_test::kUser, "/up/priv/f", 0},
        {"search: mounter lacks it", 2000, kauth_test::kUser, "/up/priv/f", ENOENT},
        {"search: caller lacks it", kauth_test::kUser, 3000, "/up/priv/f", ENOENT},
    };
    for (const below_row& row : rows) {
        // The user must be set before the mount, since the union remembers the mounter's
        // credentials; that is why each row mounts afresh. A refusal on the file gives EACCES,
        // while a refused search of a lower directory makes the name look absent, ENOENT.
        who.set(row.mounter);
        ASSERT_EQ(mount_union("/up", "/low", UNMNT_BELOW), 0) << row.what;
        who.set(row.caller);
        struct vnode* vp = nullptr;
        int error = namei_simple_kernel(row.path, NSM_NOFOLLOW_NOEMULROOT, &vp);
        if (error == 0) {
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
            error = VOP_ACCESS(vp, VREAD, curlwp->l_cred);
            vput(vp);
        }
        EXPECT_EQ(error, row.expect) << row.what;
        who.set(kauth_test::kRoot);
        ASSERT_EQ(unmount_last(0), 0) << row.what;
    }
}

TEST_F(union_ops, DirectoriesInBothLayersMergeTheirLinkCounts) {
    for (const char* d : {"/up/d7", "/up/d7/a", "/low/d7", "/low/d7/a", "/low/d7/b", "/up/d2", "/low/d2"})
        ASSERT_EQ(mkdir(d), 0) << d;
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    struct vattr va;
    ASSERT_EQ(attr("/low/d7", &va), 0);
    // A directory has 2 links plus one for each subdirectory: 2 + 1 above and 2 + 2 below. The
    // counts are simply added, so "a", present in both layers, is counted twice.
    EXPECT_EQ(va.va_nlink, 7u);  // 3 above, 4 below
    ASSERT_EQ(attr("/low/d2", &va), 0);
    // This is not the sum 2 + 2 = 4: two empty directories must look like one empty directory.
    EXPECT_EQ(va.va_nlink, 2u);  // both empty
    // The file system number is the union's own, not a layer's. The casts repeat its sign
    // extension from 32 bits: 0x80000001 would become 0xffffffff80000001.
    EXPECT_EQ(va.va_fsid,
              static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(top()->mnt_stat.f_fsidx[0]))));
}

TEST_F(union_ops, TruncatingALowerFileCopiesItUpAsFarAsNeeded) {
    ASSERT_EQ(write_file("/low/t0", "abc"), 0);
    ASSERT_EQ(write_file("/low/t2", "abcdef"), 0);
    ASSERT_EQ(chmod("/low/t0", 0640), 0);
    ASSERT_EQ(mknod("/low/dev", kIfChr | 0600, 0x0203), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    // Cutting to 0 leaves none of the lower data to keep, but the copy must still take over the
    // file's mode, checked below. Cutting to 2 needs the first two bytes copied, "ab" of "abcdef".
    ASSERT_EQ(truncate("/low/t0", 0), 0);
    EXPECT_EQ(read_file("/low/t0"), "");
    EXPECT_EQ(in_layer(updir, "t0"), 0);
    EXPECT_EQ(mode("/up/t0") & 07777, 0640u);
    ASSERT_EQ(truncate("/low/t2", 2), 0);
    EXPECT_EQ(read_file("/low/t2"), "ab");
    EXPECT_EQ(read_file("/up/t2"), "ab");
    // The lower layer never changes.
    EXPECT_EQ(read_layer(lowdir, "t0"), "abc");
    EXPECT_EQ(read_layer(lowdir, "t2"), "abcdef");
    struct vattr va;
    // A lower-only device takes a truncation to 0 and nothing else.
    struct vnode* dev = vnode_of("/low/dev");
    (void)vn_lock(dev, LK_EXCLUSIVE | LK_RETRY);
    // vattr_null marks every attribute as not to be changed, so each of the two calls asks for
    // exactly one change.
    vattr_null(&va);
    va.va_size = 0;
    EXPECT_EQ(VOP_SETATTR(dev, &va, curlwp->l_cred), 0);
    vattr_null(&va);
    va.va_mode = 0644;
    // A mode change would need an upper object to hold it, and the device has none; the earlier
    // truncation succeeded without making one either.
    EXPECT_EQ(VOP_SETATTR(dev, &va, curlwp->l_cred), EROFS);
    vput(dev);
    EXPECT_EQ(in_layer(updir, "dev"), ENOENT);
}

// The union vnode's size follows what a read of the lower file found.
TEST_F(union_ops, AReadPastTheRecordedSizeGrowsTheUnionVnode) {
    ASSERT_EQ(write_file("/low/grow", "1234"), 0);
    // Taken before the mount, so this is the tmpfs vnode itself. The same path gives the union
    // vnode once the union is there.
    struct vnode* plain = vnode_of("/low/grow");
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    struct vnode* vp = vnode_of("/low/grow");
    struct vattr va;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), 0);
    EXPECT_EQ(vp->v_size, 4);
    (void)VOP_UNLOCK(vp);
    char more[] = "5678";
    (void)vn_lock(plain, LK_EXCLUSIVE | LK_RETRY);
    // The file grows from 4 to 8 bytes behind the union's back, so the size that the union vnode
    // recorded is now stale.
    ASSERT_EQ(vn_rdwr(UIO_WRITE, plain, more, 4, 4, UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, nullptr, curlwp),
              0);
    (void)VOP_UNLOCK(plain);
    char buf[16];
    size_t resid = 0;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(vn_rdwr(UIO_READ, vp, buf, sizeof buf, 0, UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, &resid,
                      curlwp),
              0);
    // The read asks for 16 bytes and must not stop at the recorded 4. It gets all 8, and the
    // recorded size follows to 8.
    EXPECT_EQ(sizeof buf - resid, 8u);
    EXPECT_EQ(vp->v_size, 8);
    vput(vp);
    vrele(plain);
}

TEST_F(union_ops, AnOpenForWritingMovesEarlierReadOpensToTheCopy) {
    ASSERT_EQ(write_file("/low/rw", "lower"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    struct vnode* r = nullptr;
    ASSERT_EQ(open_path("/low/rw", FREAD, &r), 0);
    // un_openl counts the opens that the lower file is holding for this union vnode; at this point
    // it is the single read open.
    EXPECT_EQ(VTOUNION(r)->un_openl, 1);
    EXPECT_EQ(UPPERVP(r), nullptr);
    (void)VOP_UNLOCK(r);
    struct vnode* w = nullptr;
    ASSERT_EQ(open_path("/low/rw", FREAD | FWRITE, &w), 0);
    EXPECT_EQ(w, r);
    EXPECT_NE(UPPERVP(w), nullptr);
    // The copy-up closed the read open on the lower file and made it anew on the upper one.
    // Otherwise the later close of r would reach a layer where it had never been opened.
    EXPECT_EQ(VTOUNION(w)->un_openl, 0);
    (void)VOP_UNLOCK(w);
    EXPECT_EQ(vn_close(w, FREAD | FWRITE, curlwp->l_cred), 0);
    EXPECT_EQ(vn_close(r, FREAD, curlwp->l_cred), 0);
    EXPECT_EQ(read_file("/up/rw"), "lower");
}

// A read-only union refuses changes before any layer is asked, and shows
// lower directories without making shadows for them.
TEST_F(union_ops, AReadOnlyUnionChangesNothing) {
    ASSERT_EQ(write_file("/low/lf", "l"), 0);
    ASSERT_EQ(mkdir("/low/ld"), 0);
    ASSERT_EQ(write_file("/low/ld/inner", "i"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE, MNT_RDONLY), 0);
    EXPECT_EQ(unlink("/low/lf"), EROFS);
    EXPECT_EQ(create("/low/new"), EROFS);
    struct vnode* vp = nullptr;
    EXPECT_EQ(open_path("/low/lf", FWRITE, &vp), EROFS);
    EXPECT_EQ(read_file("/low/ld/inner"), "i");
    // The read of "inner" just above passed through "ld", and still no shadow directory may be
    // left in the upper layer.
    EXPECT_EQ(in_layer(updir, "ld"), ENOENT);
    EXPECT_EQ(in_layer(updir, "lf"), ENOENT);
}

// Each union vnode holds its parent: the unmount flushes until the tree is
// gone, and refuses while a file is in use.
TEST_F(union_ops, UnmountFreesTheTreeLevelByLevel) {
    ASSERT_EQ(mkdir("/low/a"), 0);
    ASSERT_EQ(mkdir("/low/a/b"), 0);
    ASSERT_EQ(mkdir("/low/a/b/c"), 0);
    ASSERT_EQ(write_file("/low/a/b/c/f", "deep"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    // The read brings in a union vnode for each directory on the way. A parent becomes free only
    // after its child is gone, so a single pass over the vnodes cannot release them all.
    EXPECT_EQ(read_file("/low/a/b/c/f"), "deep");
    struct vnode* held = vnode_of("/low/a/b/c/f");
    // The refused unmount must leave the union whole: unmount_last puts the cover back, and the
    // second try, also without MNT_FORCE, succeeds once the file is released.
    EXPECT_EQ(unmount_last(0), EBUSY);
    vrele(held);
    EXPECT_EQ(unmount_last(0), 0);
}

}  // namespace

namespace {

// The mount point is locked while the mount looks its target up, and layers
// that contain each other would meet their own locks: such targets are
// refused, and a replacing union may take a target below its mount point.
TEST_F(union_ops, LayersThatContainEachOtherAreRefused) {
    ASSERT_EQ(mkdir("/low/sub"), 0);
    ASSERT_EQ(write_file("/low/sub/f", "sub"), 0);
    const mount_row rows[] = {
        {"target below the mount point", "/low/sub", UNMNT_ABOVE, 0, sizeof(struct union_args), EINVAL},
        {"the same below", "/low/sub", UNMNT_BELOW, 0, sizeof(struct union_args), EINVAL},
        {"the mount point itself", "/low", UNMNT_ABOVE, 0, sizeof(struct union_args), EINVAL},
        {"an ancestor of the mount point", "/", UNMNT_BELOW, 0, sizeof(struct union_args), EINVAL},
        {"an ancestor, replacing", "/", UNMNT_REPLACE, 0, sizeof(struct union_args), EINVAL},
    };
    for (const mount_row& row : rows) {
        const unsigned refs = lowdir->v_usecount;
        EXPECT_EQ(mount_union("/low", row.target, row.mode), row.expect) << row.what;
        EXPECT_EQ(lowdir->v_usecount, refs) << row.what;
    }
    // With UNMNT_REPLACE the mount point is not a layer, so a target below it cannot meet its own
    // locks. The files of "sub" then appear directly under /low.
    ASSERT_EQ(mount_union("/low", "/low/sub", UNMNT_REPLACE), 0);
    EXPECT_EQ(read_file("/low/f"), "sub");
}

// make receives the fixture as an argument because a lambda that captured it could not be
// converted to a plain function pointer.
struct made_row {
    const char* name;
    int (*make)(union_ops* t, const char* path);
};

// Every kind of new name is made in the upper layer alone.
TEST_F(union_ops, NewNamesOfEveryKindGoToTheUpperLayer) {
    ASSERT_EQ(write_file("/low/lf", "lower data"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    const made_row rows[] = {
        {"file", [](union_ops* t, const char* p) { return t->create(p); }},
        {"dir", [](union_ops* t, const char* p) { return t->mkdir(p); }},
        {"fifo", [](union_ops* t, const char* p) { return t->mkfifo(p); }},
        {"symlink", [](union_ops* t, const char* p) { return t->symlink("lf", p); }},
    };
    for (const made_row& row : rows) {
        const std::string path = std::string("/low/") + row.name;
        ASSERT_EQ(row.make(this, path.c_str()), 0) << row.name;
        EXPECT_TRUE(exists(path.c_str())) << row.name;
        EXPECT_EQ(in_layer(updir, row.name), 0) << row.name;
        EXPECT_EQ(in_layer(lowdir, row.name), ENOENT) << row.name;
    }
    EXPECT_EQ(read_file("/low/symlink"), "lower data");  // the upper link, the lower file
}

// Revoking a union file revokes its layers and leaves the union vnode dead.
TEST_F(union_ops, RevokeReachesTheLayersAndKillsTheUnionVnode) {
    ASSERT_EQ(write_file("/low/both", "lower"), 0);
    ASSERT_EQ(write_file("/up/both", "upper"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    struct vnode* vp = vnode_of("/low/both");
    struct vnode* uvp = UPPERVP(vp);
    struct vnode* lvp = LOWERVP(vp);
    ASSERT_NE(uvp, nullptr);
    ASSERT_NE(lvp, nullptr);
    // Revoking makes the union vnode let go of its layers. These extra references keep both layer
    // vnodes valid for the checks that follow.
    vref(uvp);
    vref(lvp);
    EXPECT_EQ(dorevoke(vp, curlwp->l_cred), 0);
    EXPECT_EQ(vp->v_op, dead_vnodeop_p);
    EXPECT_EQ(uvp->v_op, dead_vnodeop_p);
    EXPECT_EQ(lvp->v_op, dead_vnodeop_p);
    vrele(vp);
    vrele(uvp);
    vrele(lvp);
}

// The entries a program reading the directory at path gets, in order, until
// a read returns nothing; whiteouts come back as "-name".
std::vector<std::string> listing(const char* path) {
    std::vector<std::string> names;
    struct vnode* vp = nullptr;
    if (union_ops::open_path(path, FREAD, &vp) != 0) return {"<no open>"};
    (void)VOP_UNLOCK(vp);
    // vn_readdir works on an open file, which carries the offset from one read to the next. It can
    // also put another vnode into f when the listing moves on to the lower directory, so the close
    // at the end takes f.f_vnode and not vp.
    struct file f = {};
    f.f_vnode = vp;
    f.f_flag = FREAD;
    f.f_ops = &vnops;
    f.f_cred = curlwp->l_cred;
    f.f_type = FTYPE_VNODE;
    mutex_init(&f.f_mutex, MUTEX_DEFAULT, SPL_NONE);
    // The limit of 64 reads ends the test even if the directory never reports its end; normally
    // the loop stops at a read that returns 0 bytes.
    for (int reads = 0; reads < 64; reads++) {
        alignas(8) char buf[1024];
        int done = 0;
        if (vn_readdir(&f, buf, UIO_SYSSPACE, sizeof buf, &done, curlwp, nullptr, nullptr) != 0) {
            names.push_back("<error>");
            break;
        }
        if (done == 0) break;
        for (int off = 0; off < done;) {
            const auto* d = reinterpret_cast<const struct dirent*>(buf + off);
            const std::string name(d->d_name, d->d_namlen);
            if (name != "." && name != "..") names.push_back(d->d_type == DT_WHT ? "-" + name : name);
            // Records differ in length, and d_reclen includes the padding, so it alone leads to
            // the next entry.
            off += d->d_reclen;
        }
    }
    (void)vn_close(static_cast<struct vnode*>(f.f_vnode), FREAD, curlwp->l_cred);
    mutex_destroy(&f.f_mutex);
    return names;
}

// A listing gives the upper directory's entries (whiteouts among them),
// then the lower directory's; below an opaque directory nothing more.
TEST_F(union_ops, ListingsGoOnFromTheUpperIntoTheLowerDirectory) {
    ASSERT_EQ(write_file("/up/u1", "u"), 0);
    ASSERT_EQ(write_file("/up/both", "u"), 0);
    ASSERT_EQ(write_file("/low/both", "l"), 0);
    ASSERT_EQ(write_file("/low/l1", "l"), 0);
    ASSERT_EQ(write_file("/low/gone", "g"), 0);
    ASSERT_EQ(mkdir("/low/od"), 0);
    ASSERT_EQ(write_file("/low/od/inside", "i"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    ASSERT_EQ(unlink("/low/gone"), 0);
    ASSERT_EQ(unlink("/low/od/inside"), 0);
    ASSERT_EQ(rmdir("/low/od"), 0);
    ASSERT_EQ(mkdir("/low/od"), 0);  // over a whiteout: opaque
    std::vector<std::string> names = listing("/low");
    const std::vector<std::string> upper_part = {"u1", "both", "-gone", "od"};
    ASSERT_GE(names.size(), upper_part.size());
    // The order of names inside one layer is not fixed, but the upper part must come first. The
    // list is therefore split after the 4 upper entries and each part is sorted by itself.
    std::vector<std::string> first(names.begin(), names.begin() + upper_part.size());
    std::sort(first.begin(), first.end());
    std::vector<std::string> want = upper_part;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(first, want);
    std::vector<std::string> rest(names.begin() + upper_part.size(), names.end());
    std::sort(rest.begin(), rest.end());
    // The listing does not merge: "both" and "od" come a second time, and "gone" appears although
    // "-gone" came before it. Dropping duplicates and whited-out names is left to the reader of
    // the directory.
    EXPECT_EQ(rest, (std::vector<std::string>{"both", "gone", "l1", "od"}));
    // The lower "od" still contains "inside", but the new directory is opaque and the listing must
    // end with the upper one.
    EXPECT_EQ(listing("/low/od"), std::vector<std::string>{});
}

// A file system mounted inside a layer is crossed into on the way down and
// out of on the way up, as the layer's own lookups would.
TEST_F(union_ops, MountsInsideALayerAreCrossedBothWays) {
    ASSERT_EQ(write_file("/low/lf", "lower data"), 0);
    ASSERT_EQ(mkdir("/low/m"), 0);
    cover("/low/m");
    ASSERT_EQ(write_file("/low/m/x", "mounted"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    EXPECT_EQ(read_file("/low/m/x"), "mounted");
    EXPECT_EQ(read_file("/low/m/../lf"), "lower data");
    struct vnode* m = vnode_of("/low/m");
    ASSERT_NE(LOWERVP(m), nullptr);
    // The lower vnode must be the root of the mounted file system and not the empty directory that
    // it covers.
    EXPECT_EQ(LOWERVP(m)->v_mount, covering);
    vrele(m);
}

// Pages of a union file are the serving layer's: the lower file's until a
// copy-up, the copy's after it, each asked under the union vnode's
// interlock (the serving vnode's).
TEST_F(union_ops, PagesComeFromTheServingLayer) {
    ASSERT_EQ(write_file("/low/pg", std::string(5000, 'l')), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    struct vnode* vp = vnode_of("/low/pg");
    // Asks for the first two pages of the file and gives back the last byte of its 5000, or
    // returns the error.
    const auto first_byte = [&](char* out) {
        struct vm_page* pgs[2] = {};
        int count = 2;
        // The caller enters the interlock and VOP_GETPAGES leaves it, as the check after the call
        // confirms. It must be taken again for uvm_page_unbusy, because the pages come back marked
        // busy.
        mutex_enter(vp->v_interlock);
        const int error = VOP_GETPAGES(vp, 0, pgs, &count, 0, VM_PROT_READ, 0, PGO_SYNCIO);
        if (error != 0) return error;
        EXPECT_FALSE(mutex_owned(vp->v_interlock));
        EXPECT_EQ(count, 2);
        *out = static_cast<char>(host::uvm_phys(pgs[1]->pa)[5000 - 4096 - 1]);
        mutex_enter(vp->v_interlock);
        uvm_page_unbusy(pgs, count);
        mutex_exit(vp->v_interlock);
        return 0;
    };
    char c = 0;
    ASSERT_EQ(first_byte(&c), 0);
    EXPECT_EQ(c, 'l');
    // The pages belong to the lower vnode, so the union vnode must share its interlock; otherwise
    // the caller and the layer would guard the same pages with different locks.
    EXPECT_EQ(vp->v_interlock, LOWERVP(vp)->v_interlock);
    struct vm_page* pg = nullptr;
    int one = 1;
    mutex_enter(vp->v_interlock);
    // PGO_LOCKED asks for an answer without letting the interlock go. The union declines with
    // EBUSY, and the interlock stays held for the VOP_PUTPAGES that follows, which releases it.
    EXPECT_EQ(VOP_GETPAGES(vp, 0, &pg, &one, 0, VM_PROT_READ, 0, PGO_LOCKED), EBUSY);
    EXPECT_EQ(VOP_PUTPAGES(vp, 0, 0, PGO_RECLAIM), 0);  // lets the interlock go
    EXPECT_FALSE(mutex_owned(vp->v_interlock));

    ASSERT_EQ(write_file("/low/pg", std::string(5000, 'u'), 0), 0);  // copied up, then written over
    ASSERT_NE(UPPERVP(vp), nullptr);
    // A copy-up changes which interlock the union vnode uses, so a pointer to the old one must not
    // be kept across a write.
    EXPECT_EQ(vp->v_interlock, UPPERVP(vp)->v_interlock);
    ASSERT_EQ(first_byte(&c), 0);
    EXPECT_EQ(c, 'u');
    vrele(vp);
}

// The plain forwarded operations answer what the serving layer answers,
// for a lower-only file (its lower vnode locked around the call where it
// needs the lock) and for a file with an upper object.
TEST_F(union_ops, ForwardedOperationsAnswerAsTheServingLayer) {
    ASSERT_EQ(write_file("/low/lonly", "l"), 0);
    ASSERT_EQ(write_file("/up/uonly", "u"), 0);
    ASSERT_EQ(mount_union("/low", "/up", UNMNT_ABOVE), 0);
    const char* const paths[] = {"/low/lonly", "/low/uonly"};
    for (const char* path : paths) {
        struct vnode* vp = vnode_of(path);
        struct vnode* tvp = OTHERVP(vp);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        register_t mine = 0, theirs = 0;
        EXPECT_EQ(VOP_PATHCONF(vp, 4, &mine), 0) << path;
        // True when the file has no upper object. The lock on the union vnode does not cover the
        // lower vnode then, so the direct calls on tvp need a lock of their own; an upper vnode is
        // already covered by the lock on vp.
        const bool lower = tvp != UPPERVP(vp);
        if (lower) (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_PATHCONF(tvp, 4, &theirs), 0) << path;
        EXPECT_EQ(VOP_POLL(tvp, POLLIN), VOP_POLL(vp, POLLIN)) << path;
        if (lower) (void)VOP_UNLOCK(tvp);
        EXPECT_EQ(mine, theirs) << path;
        // By now the lower vnode is unlocked again, so the union has to lock it for the call. The
        // layer's error for an unknown name must come back unchanged.
        EXPECT_EQ(VOP_PATHCONF(vp, 9999, &mine), EINVAL) << path;
        EXPECT_EQ(VOP_FSYNC(vp, curlwp->l_cred, FSYNC_WAIT, 0, 0), 0) << path;
        EXPECT_EQ(VOP_SEEK(vp, 0, 10, curlwp->l_cred), 0) << path;
        EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE) << path;
        if (lower) {
            // The forwarded calls may lock the lower vnode while they run but must not leave it
            // locked, while the lock on the union vnode stays with the caller.
            EXPECT_EQ(VOP_ISLOCKED(tvp), 0) << path;
        }
        vput(vp);
    }
}

}  // namespace
