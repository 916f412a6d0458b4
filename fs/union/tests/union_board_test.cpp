// Union mounts on the board through the mount call: each mode over tmpfs
// directories, an ordinary user working through a union mounted by root,
// and (boot word "union_ffs") fast file systems on disks as the layers: a
// read-only lower disk that no write reaches, a writable upper one, and an
// upper file system of the old directory format, which has no whiteouts.

#include "dev/ata/wdvar.h"
#include "fs/union/union.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

#include "arch/arm/tests/user_window.h"

namespace {

// The mount call reads its strings from a program: a page lent to user mode.
struct alignas(4096) user_page {
    char type[8];
    char path[32];
    char target[32];
};
user_page upage;

// A union on path naming target; *mpp is the new mount.
int mount_union(const char* target, const char* path, uint32_t mode, struct mount** mpp, int flags = 0) {
    *mpp = nullptr;
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.type, "union", sizeof upage.type);
        strlcpy(upage.path, path, sizeof upage.path);
        strlcpy(upage.target, target, sizeof upage.target);
        struct union_args args{upage.target, mode};
        register_t retval = 0;
        const int error =
            do_sys_mount(curlwp, nullptr, upage.type, upage.path, flags, &args, UIO_SYSSPACE, sizeof args, &retval);
        if (error != 0) return error;
    }
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, path) == 0 && strcmp(m->mnt_stat.f_fstypename, "union") == 0) *mpp = m;
    mutex_exit(&mountlist_lock);
    return *mpp != nullptr ? 0 : ENOENT;
}

void load_union() {
    if (vfs_getopsbyname("union") == nullptr) KT_ASSERT_EQ(modinfo_union.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    else vfs_delref(vfs_getopsbyname("union"));
}

void make_dir(const char* path) {
    const int error = do_sys_mkdir(path, 0777, UIO_SYSSPACE);
    KT_ASSERT_TRUE(error == 0 || error == EEXIST);
}

int open_path(const char* path, int fmode, struct vnode** vpp) {
    struct pathbuf* pb = pathbuf_create(path);
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = kauth_cred_get();
    const int error = vn_open(&nd, fmode, 0644);
    pathbuf_destroy(pb);
    *vpp = error == 0 ? nd.result_vp : nullptr;
    return error;
}

// Writes text at offset (creating the file when asked); 0 or the error.
int write_at(const char* path, const char* text, off_t offset, int extra = 0) {
    struct vnode* vp = nullptr;
    int error = open_path(path, FWRITE | extra, &vp);
    if (error != 0) return error;
    error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(text), static_cast<int>(strlen(text)), offset, UIO_SYSSPACE,
                    IO_NODELOCKED, kauth_cred_get(), nullptr, curlwp);
    (void)VOP_UNLOCK(vp);
    const int cerror = vn_close(vp, FWRITE, kauth_cred_get());
    return error != 0 ? error : cerror;
}

// The first bytes of a file, NUL-terminated; 0 or the error.
int read_head(const char* path, char* buf, size_t len) {
    memset(buf, 0, len);
    struct vnode* vp = nullptr;
    int error = open_path(path, FREAD, &vp);
    if (error != 0) return error;
    size_t resid = 0;
    error = vn_rdwr(UIO_READ, vp, buf, static_cast<int>(len - 1), 0, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(),
                    &resid, curlwp);
    (void)VOP_UNLOCK(vp);
    (void)vn_close(vp, FREAD, kauth_cred_get());
    return error;
}

int attr_of(const char* path, struct vattr* va) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    error = VOP_GETATTR(vp, va, kauth_cred_get());
    vput(vp);
    return error;
}

// Sets owner or mode (-1 for none) as the current user.
int set_attr(const char* path, uint32_t mode, uint32_t uid = static_cast<uint32_t>(VNOVAL)) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct vattr va;
    vattr_null(&va);
    va.va_mode = mode;
    va.va_uid = uid;
    va.va_gid = uid;
    error = VOP_SETATTR(vp, &va, kauth_cred_get());
    vput(vp);
    return error;
}

bool exists(const char* path) {
    struct vattr va;
    return attr_of(path, &va) == 0;
}

}  // namespace

KTEST_AT(union, each_mode_over_tmpfs_directories, KTEST_POINT_ROOT) {
    load_union();
    const char* const dirs[] = {"/ua_up", "/ua_low", "/ub_up", "/ub_low", "/ur_up", "/ur_on"};
    for (const char* d : dirs) make_dir(d);
    KT_ASSERT_EQ(write_at("/ua_low/lf", "lower file\n", 0, O_CREAT), 0);
    KT_ASSERT_EQ(write_at("/ua_low/gone", "g", 0, O_CREAT), 0);
    KT_ASSERT_EQ(write_at("/ub_low/lf", "below\n", 0, O_CREAT), 0);
    KT_ASSERT_EQ(write_at("/ur_on/hidden", "h", 0, O_CREAT), 0);
    KT_ASSERT_EQ(write_at("/ur_up/shown", "s", 0, O_CREAT), 0);
    char buf[64];

    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_union("/ua_up", "/ua_low", UNMNT_ABOVE, &mp), 0);
    KT_EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "<above>:/ua_up");
    KT_EXPECT_EQ(read_head("/ua_low/lf", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "lower file\n");
    KT_EXPECT_EQ(write_at("/ua_low/lf", "upper", 0), 0);  // copied up, then written
    KT_EXPECT_EQ(read_head("/ua_up/lf", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "upper file\n");
    KT_EXPECT_EQ(do_sys_unlink("/ua_low/gone", UIO_SYSSPACE), 0);
    KT_EXPECT_FALSE(exists("/ua_low/gone"));
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    // Below the union nothing changed.
    KT_EXPECT_EQ(read_head("/ua_low/lf", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "lower file\n");
    KT_EXPECT_TRUE(exists("/ua_low/gone"));

    KT_ASSERT_EQ(mount_union("/ub_low", "/ub_up", UNMNT_BELOW, &mp), 0);
    KT_EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "<below>:/ub_low");
    KT_EXPECT_EQ(read_head("/ub_up/lf", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "below\n");
    KT_EXPECT_EQ(write_at("/ub_up/new", "n", 0, O_CREAT), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    KT_EXPECT_TRUE(exists("/ub_up/new"));  // made in the covered directory
    KT_EXPECT_FALSE(exists("/ub_low/new"));

    KT_ASSERT_EQ(mount_union("/ur_up", "/ur_on", UNMNT_REPLACE, &mp), 0);
    KT_EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "/ur_up");
    KT_EXPECT_FALSE(exists("/ur_on/hidden"));
    KT_EXPECT_TRUE(exists("/ur_on/shown"));
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    KT_EXPECT_TRUE(exists("/ur_on/hidden"));
}

// Root mounts; an ordinary user may not mount, and through the union has
// the rights the lower files give it: its own file is copied up as its
// own, root's is refused for writing and stays below.
KTEST_AT(union, an_ordinary_user_through_a_root_union, KTEST_POINT_ROOT) {
    load_union();
    const char* const user_dirs[] = {"/uu_up", "/uu_low", "/uu_try"};
    for (const char* d : user_dirs) make_dir(d);
    KT_ASSERT_EQ(write_at("/uu_low/rootfile", "root's\n", 0, O_CREAT), 0);
    KT_ASSERT_EQ(write_at("/uu_low/mine", "user's\n", 0, O_CREAT), 0);
    KT_ASSERT_EQ(set_attr("/uu_low/mine", static_cast<uint32_t>(VNOVAL), kauth_test::kUser), 0);
    const char* const open_dirs[] = {"/uu_up", "/uu_low"};
    for (const char* d : open_dirs) KT_ASSERT_EQ(set_attr(d, 0777), 0);
    struct vattr va;
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_union("/uu_up", "/uu_low", UNMNT_ABOVE, &mp), 0);

    kauth_test::actor who;
    who.set(kauth_test::kUser);
    struct mount* none = nullptr;
    KT_EXPECT_EQ(mount_union("/uu_up", "/uu_try", UNMNT_ABOVE, &none), EPERM);
    char buf[64];
    KT_EXPECT_EQ(read_head("/uu_low/rootfile", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "root's\n");
    KT_EXPECT_EQ(write_at("/uu_low/rootfile", "x", 0), EACCES);
    KT_EXPECT_EQ(write_at("/uu_low/mine", "U", 0), 0);
    KT_EXPECT_EQ(write_at("/uu_low/made", "m", 0, O_CREAT), 0);
    who.set(kauth_test::kRoot);

    KT_EXPECT_FALSE(exists("/uu_up/rootfile"));
    KT_EXPECT_EQ(read_head("/uu_up/mine", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "User's\n");
    KT_EXPECT_EQ(attr_of("/uu_up/mine", &va), 0);
    KT_EXPECT_EQ(va.va_uid, kauth_test::kUser);
    KT_EXPECT_EQ(attr_of("/uu_up/made", &va), 0);
    KT_EXPECT_EQ(va.va_uid, kauth_test::kUser);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    KT_EXPECT_EQ(read_head("/uu_low/mine", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "user's\n");
}

// wd0: the standard UFS2 tree, a read-only disk, mounted read-only as the
// lower layer; wd1: the UFS1 tree, copy-on-write, the upper layer; wd2:
// the old-format UFS1 tree, which keeps no whiteouts.
KTEST_AT(union, fast_file_systems_as_the_layers, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("union_ffs")) return;
    ktest_clock::running_clock clock;  // the disks' commands time out by it
    ffs_board::setup s;
    s.ndrives = 3;
    KT_ASSERT_TRUE(ffs_board::configure(s));
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    load_union();
    ffs_board::make_node("uwd0", VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node("uwd1", VBLK, wd_makedev(16, 1, RAW_PART));
    ffs_board::make_node("uwd2", VBLK, wd_makedev(16, 2, RAW_PART));
    const char* const points[] = {"/flow", "/fup", "/fold", "/frep"};
    for (const char* d : points) make_dir(d);
    struct mount *low = nullptr, *up = nullptr, *old = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_ffs("/uwd0", "/flow", MNT_RDONLY, &low), 0);
    KT_ASSERT_EQ(ffs_board::mount_ffs("/uwd1", "/fup", 0, &up), 0);
    KT_ASSERT_EQ(ffs_board::mount_ffs("/uwd2", "/fold", 0, &old), 0);
    char buf[64];

    // The two trees are alike: names taken from the upper one are found
    // only below.
    KT_ASSERT_EQ(do_sys_unlink("/fup/etc/rc", UIO_SYSSPACE), 0);
    KT_ASSERT_EQ(do_sys_unlink("/fup/bin/block", UIO_SYSSPACE), 0);

    // Above the read-only tree: its files are copied up to the upper disk.
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_union("/fup", "/flow", UNMNT_ABOVE, &mp), 0);
    KT_EXPECT_EQ(mp->mnt_flag & MNT_RDONLY, 0);
    KT_EXPECT_EQ(write_at("/flow/etc/rc", "#!/bin/xx", 0), 0);  // copied up from the read-only disk
    KT_EXPECT_EQ(read_head("/flow/etc/rc", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "#!/bin/xx\necho rc\n");
    KT_EXPECT_EQ(write_at("/flow/etc/motd", "W3lcome", 0), 0);  // in both: the upper one
    KT_EXPECT_EQ(do_sys_unlink("/flow/bin/block", UIO_SYSSPACE), 0);   // below only: a whiteout
    KT_EXPECT_EQ(do_sys_unlink("/flow/bin/tail3k", UIO_SYSSPACE), 0);  // in both: removed, whited out
    KT_EXPECT_FALSE(exists("/flow/bin/block"));
    KT_EXPECT_FALSE(exists("/flow/bin/tail3k"));
    {
        kauth_test::actor who;
        who.set(kauth_test::kUser);
        KT_EXPECT_EQ(read_head("/flow/home/user/notes", buf, sizeof buf), 0);
        KT_EXPECT_STREQ(buf, "line one\nline two\n");
        who.set(2000);
        KT_EXPECT_EQ(read_head("/flow/home/user/notes", buf, sizeof buf), EACCES);
    }
    struct statvfs ls{}, us{}, ms{};
    KT_EXPECT_EQ(VFS_STATVFS(low, &ls), 0);
    KT_EXPECT_EQ(VFS_STATVFS(up, &us), 0);
    KT_EXPECT_EQ(VFS_STATVFS(mp, &ms), 0);
    const uint64_t lower_used = (ls.f_blocks - ls.f_bfree) * ls.f_bsize / us.f_bsize;
    KT_EXPECT_EQ(ms.f_blocks, lower_used + us.f_blocks);
    KT_EXPECT_EQ(ms.f_bfree, us.f_bfree);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    // The copies and the whiteouts are on the upper disk; the lower is as it was.
    KT_EXPECT_EQ(read_head("/fup/etc/rc", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "#!/bin/xx\necho rc\n");
    KT_EXPECT_EQ(read_head("/fup/etc/motd", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "W3lcome to the fast file system.\n");
    KT_EXPECT_EQ(read_head("/flow/etc/rc", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "#!/bin/sh\necho rc\n");
    KT_EXPECT_EQ(read_head("/flow/etc/motd", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "Welcome to the fast file system.\n");
    KT_EXPECT_TRUE(exists("/flow/bin/block"));
    KT_EXPECT_TRUE(exists("/flow/bin/tail3k"));
    KT_EXPECT_FALSE(exists("/fup/bin/block"));
    KT_EXPECT_FALSE(exists("/fup/bin/tail3k"));

    // Below: the upper disk's root is the mount point.
    KT_ASSERT_EQ(mount_union("/flow", "/fup", UNMNT_BELOW, &mp), 0);
    KT_EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "<below>:/flow");
    KT_EXPECT_EQ(write_at("/fup/var/made", "made\n", 0, O_CREAT), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    KT_EXPECT_TRUE(exists("/fup/var/made"));
    KT_EXPECT_FALSE(exists("/flow/var/made"));

    // Replacing: the upper disk alone.
    KT_ASSERT_EQ(mount_union("/fup", "/frep", UNMNT_REPLACE, &mp), 0);
    KT_EXPECT_TRUE(exists("/frep/var/made"));
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);

    // No whiteouts in the old format: only a read-only union goes over it.
    KT_EXPECT_EQ(mount_union("/fold", "/flow", UNMNT_ABOVE, &mp), EOPNOTSUPP);
    KT_ASSERT_EQ(mount_union("/fold", "/flow", UNMNT_ABOVE, &mp, MNT_RDONLY), 0);
    KT_EXPECT_EQ(read_head("/flow/etc/rc", buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, "#!/bin/sh\necho rc\n");
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);

    KT_EXPECT_EQ(ffs_board::unmount_ffs(old), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(up), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(low), 0);
}
