// A union of two fast file systems for the host's readers: the lower one
// (wd0) mounted read-only, the upper one (wd1) writable and empty, the
// union mounted on the upper's root (mode below).  Through the union a
// lower file is copied up by a mode change (with its data), another by a
// truncating open (without), one is appended to, one removed (a
// whiteout), a lower directory removed and made again (an opaque
// directory) and a file made deep in a lower-only tree (shadow
// directories).  Both file systems are unmounted before the halt, so that
// tools/ffs and sleuthkit read what the union left on wd1
// (fs/layerfs/tests/union_peers_check.py).  Runs with the boot word
// "union_peers" and the lower image of union_lower.manifest.  Also: the
// forced unmount of a union with files open (union_mounts).

#include "dev/ata/wdvar.h"
#include "fs/layerfs/tests/union_board_support.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

extern const modinfo_t modinfo_union;

namespace {

struct vnode* lookup_path(const char* path) {
    struct vnode* vp = nullptr;
    if (namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) return nullptr;
    return vp;
}

int chmod_path(const char* path, int mode) {
    struct vnode* vp = lookup_path(path);
    if (vp == nullptr) return ENOENT;
    const int error = change_mode(vp, mode, curlwp);
    vrele(vp);
    return error;
}

int append(const char* path, const char* text) {
    struct vnode* vp = lookup_path(path);
    if (vp == nullptr) return ENOENT;
    int error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (error == 0) error = VOP_OPEN(vp, FWRITE, kauth_cred_get());
    if (error == 0) {
        error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(text), static_cast<int>(strlen(text)), 0, UIO_SYSSPACE,
                        IO_NODELOCKED | IO_APPEND, kauth_cred_get(), nullptr, curlwp);
        (void)VOP_CLOSE(vp, FWRITE, kauth_cred_get());
    }
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    return error;
}

// Whether path is on the union mount and what its upper and lower
// objects are ("U", "L" or "UL").
const char* layers_of(const char* path) {
    struct vnode* vp = lookup_path(path);
    if (vp == nullptr) return "-";
    const char* r = "?";
    if (vp->v_tag == VT_UNION) {
        struct union_node* un = VTOUNION(vp);
        r = un->un_uppervp && un->un_lowervp ? "UL" : un->un_uppervp ? "U" : "L";
    }
    vrele(vp);
    return r;
}

}  // namespace

KTEST_AT(union_peers, upper_ffs_over_a_read_only_lower, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("union_peers")) return;
    ktest_clock::running_clock clock;  // the disks' commands time out by it
    ffs_board::setup disks;
    disks.ndrives = 2;
    KT_ASSERT_TRUE(ffs_board::configure(disks));
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    KT_ASSERT_EQ(layer_board::load("union", modinfo_union), 0);
    ffs_board::make_node("wd0d", VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node("wd1d", VBLK, wd_makedev(16, 1, RAW_PART));
    ffs_board::make_node("ulow", VDIR, 0);
    ffs_board::make_node("uup", VDIR, 0);
    struct mount *low = nullptr, *up = nullptr, *un = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_ffs("/wd0d", "/ulow", MNT_RDONLY, &low), 0);
    KT_ASSERT_EQ(ffs_board::mount_ffs("/wd1d", "/uup", 0, &up), 0);
    KT_ASSERT_EQ(layer_board::mount_union("/ulow", "/uup", UNMNT_BELOW, 0, &un), 0);
    const unsigned mask = curlwp->l_proc->p_cwdi->file_mask;
    printf("# union_peers: shadow mode %04o\n", 0777u & ~mask);

    KT_EXPECT_STREQ(layers_of("/uup/docs/readme"), "L");
    KT_EXPECT_EQ(chmod_path("/uup/docs/readme", 0600), 0);
    KT_EXPECT_STREQ(layers_of("/uup/docs/readme"), "UL");
    KT_EXPECT_EQ(user_make_file("/uup/docs/trunc", nullptr, 0, 0666), 0);
    KT_EXPECT_EQ(append("/uup/top", "appended\n"), 0);
    KT_EXPECT_EQ(do_sys_unlink("/uup/docs/gone", UIO_SYSSPACE), 0);
    KT_EXPECT_STREQ(layers_of("/uup/docs/gone"), "-");
    KT_EXPECT_EQ(do_sys_unlink("/uup/docs/old/inner", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, "/uup/docs/old", AT_REMOVEDIR, UIO_SYSSPACE), 0);
    KT_EXPECT_STREQ(layers_of("/uup/docs/old"), "-");
    KT_EXPECT_EQ(do_sys_mkdir("/uup/docs/old", 0700, UIO_SYSSPACE), 0);
    // The lower directory of that name is still found, but the new upper
    // one is opaque: nothing of the lower one shows inside it.
    KT_EXPECT_STREQ(layers_of("/uup/docs/old"), "UL");
    KT_EXPECT_EQ(lookup_path("/uup/docs/old/inner"), nullptr);
    KT_EXPECT_EQ(user_make_file("/uup/tree/a/b/new", "new below a shadow\n", 19, 0644), 0);
    KT_EXPECT_STREQ(layers_of("/uup/tree/a/b/leaf"), "L");

    KT_EXPECT_EQ(layer_board::unmount(un, 0), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(up), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(low), 0);
}

// A union of two tmpfs directories unmounted by force while files on it
// are open: one only below (opened for reading), one copied up by its
// opening for writing, one made above, and a directory referenced.  The
// plain unmount is refused, the forced one passes, the open vnodes are
// dead, and neither layer's files stay held: what was written is above,
// the lower file is as it was.
KTEST_AT(union_mounts, forced_unmount_with_open_files, KTEST_POINT_ROOT) {
    KT_ASSERT_EQ(layer_board::load("union", modinfo_union), 0);
    static const char* const dirs[] = {"/fu-low", "/fu-up", "/fu-low/d"};
    for (const char* dir : dirs) {
        const int error = do_sys_mkdir(dir, 0777, UIO_SYSSPACE);
        KT_ASSERT_TRUE(error == 0 || error == EEXIST);
    }
    KT_ASSERT_EQ(user_make_file("/fu-low/below", "below only\n", 11, 0644), 0);
    KT_ASSERT_EQ(user_make_file("/fu-low/d/up", "to copy up\n", 11, 0644), 0);
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(layer_board::mount_union("/fu-low", "/fu-up", UNMNT_BELOW, 0, &mp), 0);

    struct vnode* below = lookup_path("/fu-up/below");
    KT_ASSERT_NE(below, nullptr);
    (void)vn_lock(below, LK_EXCLUSIVE | LK_RETRY);
    KT_EXPECT_EQ(VOP_OPEN(below, FREAD, kauth_cred_get()), 0);
    (void)VOP_UNLOCK(below);
    struct vnode *copied = nullptr, *made = nullptr;
    KT_ASSERT_EQ(user_make_file("/fu-up/d/up", "rewritten\n", 10, 0644, &copied), 0);
    KT_ASSERT_EQ(user_make_file("/fu-up/d/new", "new\n", 4, 0644, &made), 0);
    struct vnode* dir = lookup_path("/fu-up/d");
    KT_ASSERT_NE(dir, nullptr);
    KT_EXPECT_STREQ(layers_of("/fu-up/d/up"), "UL");

    KT_EXPECT_EQ(layer_board::unmount(mp, 0), EBUSY);
    KT_EXPECT_EQ(layer_board::unmount(mp, MNT_FORCE), 0);
    KT_EXPECT_EQ(layer_board::mount_on("/fu-up"), nullptr);
    struct vnode* const open_ones[] = {below, copied, made, dir};
    for (struct vnode* vp : open_ones) KT_EXPECT_EQ(vp->v_op, dead_vnodeop_p);
    char back[8];
    KT_EXPECT_EQ(vn_rdwr(UIO_READ, below, back, sizeof back, 0, UIO_SYSSPACE, 0, kauth_cred_get(), nullptr, curlwp),
                 EIO);
    (void)vn_lock(below, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(below, FREAD, kauth_cred_get());
    vput(below);
    KT_EXPECT_EQ(vn_close(copied, FREAD | FWRITE, kauth_cred_get()), 0);
    KT_EXPECT_EQ(vn_close(made, FREAD | FWRITE, kauth_cred_get()), 0);
    vrele(dir);

    struct expect {
        const char* path;
        const char* text;
    };
    const expect files[] = {
        {"/fu-low/below", "below only\n"}, {"/fu-low/d/up", "to copy up\n"},
        {"/fu-up/d/up", "rewritten\n"},    {"/fu-up/d/new", "new\n"},
    };
    for (const expect& e : files) {
        char got[16] = {};
        struct vattr va;
        KT_EXPECT_EQ(user_read_file(e.path, got, sizeof got - 1, &va), 0);
        KT_EXPECT_STREQ(got, e.text);
        struct vnode* vp = lookup_path(e.path);
        KT_ASSERT_NE(vp, nullptr);
        KT_EXPECT_EQ(vp->v_usecount, 1u);  // ours alone
        vrele(vp);
    }
    KT_EXPECT_EQ(lookup_path("/fu-up/below"), nullptr);  // never copied up
}
