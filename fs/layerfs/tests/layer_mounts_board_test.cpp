// Layer mounts on the board as a program meets them, by path through the
// mount call: overlay over the very directory it covers (of tmpfs and of
// the fast file system), and the forced unmount of each layer kind while
// files on it are open.

#include "dev/ata/wdvar.h"
#include "fs/layerfs/layer.h"
#include "fs/layerfs/tests/layer_board_support.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

extern const modinfo_t modinfo_null, modinfo_overlay, modinfo_umap;

namespace {

struct vnode* lookup_path(const char* path) {
    struct vnode* vp = nullptr;
    if (namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) return nullptr;
    return vp;
}

void make_dir(const char* path) {
    const int error = do_sys_mkdir(path, 0777, UIO_SYSSPACE);
    KT_ASSERT_TRUE(error == 0 || error == EEXIST);
}

// The first bytes of path, or "" when it cannot be read.
struct text {
    char s[64] = {};
};
text contents(const char* path) {
    text t;
    struct vattr va;
    if (user_read_file(path, t.s, sizeof t.s - 1, &va) != 0) t.s[0] = '\0';
    return t;
}

int write_at(struct vnode* vp, const char* data, off_t off) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(data), static_cast<int>(strlen(data)), off,
                              UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), nullptr, curlwp);
    (void)VOP_UNLOCK(vp);
    return error;
}

}  // namespace

// The covered directory's files show through the overlay's root, files
// made through it stay in that directory after the unmount, and ".." of
// the root leaves the mount for the covered directory's parent.
KTEST_AT(layer_mounts, overlay_over_the_directory_it_covers, KTEST_POINT_ROOT) {
    KT_ASSERT_EQ(layer_board::load("overlay", modinfo_overlay), 0);
    make_dir("/ovl");
    KT_ASSERT_EQ(user_make_file("/ovl/before", "there first\n", 12, 0644), 0);
    struct vnode* const covered = lookup_path("/ovl");
    KT_ASSERT_NE(covered, nullptr);
    struct vnode* const before_below = lookup_path("/ovl/before");
    KT_ASSERT_NE(before_below, nullptr);
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(layer_board::mount_layer("overlay", "/ovl", "/ovl", 0, &mp), 0);
    KT_EXPECT_STREQ(mp->mnt_stat.f_fstypename, "overlay");
    KT_EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "/ovl");

    struct vnode* root = lookup_path("/ovl");
    KT_ASSERT_NE(root, nullptr);
    KT_EXPECT_EQ(root->v_tag, VT_OVERLAY);
    KT_EXPECT_EQ(LAYERVPTOLOWERVP(root), covered);
    vrele(root);
    struct vnode* f = lookup_path("/ovl/before");
    KT_ASSERT_NE(f, nullptr);
    KT_EXPECT_EQ(f->v_mount, mp);
    KT_EXPECT_EQ(LAYERVPTOLOWERVP(f), before_below);
    vrele(f);
    KT_EXPECT_STREQ(contents("/ovl/before").s, "there first\n");
    struct vnode* up = lookup_path("/ovl/..");
    KT_EXPECT_EQ(up, rootvnode);
    if (up != nullptr) vrele(up);

    KT_ASSERT_EQ(user_make_file("/ovl/through", "made above\n", 11, 0600), 0);
    make_dir("/ovl/sub");
    KT_ASSERT_EQ(user_make_file("/ovl/sub/deep", "deeper\n", 7, 0600), 0);
    KT_EXPECT_EQ(do_sys_unlink("/ovl/before", UIO_SYSSPACE), 0);

    KT_EXPECT_EQ(layer_board::unmount(mp, 0), 0);
    root = lookup_path("/ovl");
    KT_ASSERT_NE(root, nullptr);
    KT_EXPECT_EQ(root, covered);
    vrele(root);
    KT_EXPECT_STREQ(contents("/ovl/through").s, "made above\n");
    KT_EXPECT_STREQ(contents("/ovl/sub/deep").s, "deeper\n");
    KT_EXPECT_EQ(lookup_path("/ovl/before"), nullptr);
    vrele(before_below);
    vrele(covered);
}

// With files open for writing on it (one in a subdirectory) and a
// directory referenced, a plain unmount is refused and a forced one
// passes: the open files are dead (I/O fails, the close still works), what
// was written before is below, and nothing of the layer holds the lower
// files (they can be removed, the lower directory unmounted on).
KTEST_AT(layer_mounts, forced_unmount_with_open_files, KTEST_POINT_ROOT) {
    struct kind {
        const char* type;
        const modinfo_t& mi;
        const char* low;
        const char* on;  // == low: overlay
    };
    const kind kinds[] = {
        {"null", modinfo_null, "/fl-null", "/fm-null"},
        {"umap", modinfo_umap, "/fl-umap", "/fm-umap"},
        {"overlay", modinfo_overlay, "/fl-ovl", "/fl-ovl"},
    };
    // umap: the test's own ids mapped to themselves.
    const uint32_t me = kauth_cred_geteuid(kauth_cred_get()), mygroup = kauth_cred_getegid(kauth_cred_get());
    const uint32_t ids[1][2] = {{me, me}}, gids[1][2] = {{mygroup, mygroup}};
    for (const kind& k : kinds) {
        printf("# forced unmount of %s\n", k.type);
        KT_ASSERT_EQ(layer_board::load(k.type, k.mi), 0);
        make_dir(k.low);
        make_dir(k.on);
        char sub[40], a[48], b[48], low_a[48], low_b[48];
        snprintf(sub, sizeof sub, "%s/d", k.on);
        snprintf(a, sizeof a, "%s/a", k.on);
        snprintf(b, sizeof b, "%s/d/b", k.on);
        layer_board::id_maps maps;
        if (strcmp(k.type, "umap") == 0) maps = {ids, 1, gids, 1};
        struct mount* mp = nullptr;
        KT_ASSERT_EQ(layer_board::mount_layer(k.type, k.low, k.on, 0, &mp, maps), 0);
        make_dir(sub);
        struct vnode *fa = nullptr, *fb = nullptr;
        KT_ASSERT_EQ(user_make_file(a, "first ", 6, 0644, &fa), 0);
        KT_ASSERT_EQ(user_make_file(b, "second ", 7, 0644, &fb), 0);
        KT_EXPECT_EQ(fa->v_mount, mp);
        struct vnode* dir = lookup_path(sub);
        KT_ASSERT_NE(dir, nullptr);
        KT_EXPECT_EQ(write_at(fa, "more", 6), 0);

        KT_EXPECT_EQ(layer_board::unmount(mp, 0), EBUSY);
        KT_EXPECT_EQ(layer_board::mount_on(k.on), mp);
        KT_EXPECT_EQ(layer_board::unmount(mp, MNT_FORCE), 0);
        KT_EXPECT_EQ(layer_board::mount_on(k.on), nullptr);

        KT_EXPECT_EQ(fa->v_op, dead_vnodeop_p);
        KT_EXPECT_EQ(fb->v_op, dead_vnodeop_p);
        KT_EXPECT_EQ(dir->v_op, dead_vnodeop_p);
        KT_EXPECT_EQ(write_at(fa, "late", 10), EIO);
        char back[8];
        KT_EXPECT_EQ(vn_rdwr(UIO_READ, fb, back, sizeof back, 0, UIO_SYSSPACE, 0, kauth_cred_get(), nullptr, curlwp),
                     EIO);
        KT_EXPECT_EQ(vn_close(fa, FREAD | FWRITE, kauth_cred_get()), 0);
        KT_EXPECT_EQ(vn_close(fb, FREAD | FWRITE, kauth_cred_get()), 0);
        vrele(dir);

        snprintf(low_a, sizeof low_a, "%s/a", k.low);
        snprintf(low_b, sizeof low_b, "%s/d/b", k.low);
        KT_EXPECT_STREQ(contents(low_a).s, "first more");
        KT_EXPECT_STREQ(contents(low_b).s, "second ");
        struct vnode* lb = lookup_path(low_b);
        KT_ASSERT_NE(lb, nullptr);
        KT_EXPECT_EQ(lb->v_tag, VT_TMPFS);
        KT_EXPECT_EQ(lb->v_usecount, 1u);  // ours alone: the layer let it go
        vrele(lb);
        KT_EXPECT_EQ(do_sys_unlink(low_a, UIO_SYSSPACE), 0);
        KT_EXPECT_EQ(do_sys_unlink(low_b, UIO_SYSSPACE), 0);
        // The same mount again over what is left.
        KT_ASSERT_EQ(layer_board::mount_layer(k.type, k.low, k.on, 0, &mp, maps), 0);
        KT_EXPECT_EQ(lookup_path(a), nullptr);
        KT_EXPECT_EQ(layer_board::unmount(mp, 0), 0);
    }
}

// Overlay over a directory of the standard fast file system on wd0
// (mounted writable; the disk is a copy-on-write image): the directory's
// files read through it, a file made through it lands in the fast file
// system, which cannot be unmounted while the overlay sits on it.  Runs
// only with the boot word "layer_mounts_ffs".
KTEST_AT(layer_mounts, overlay_over_an_ffs_directory, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("layer_mounts_ffs")) return;
    ktest_clock::running_clock clock;  // the disk's commands time out by it
    KT_ASSERT_TRUE(ffs_board::configure({}) && ffs_board::wd_unit(0) != nullptr);
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    KT_ASSERT_EQ(layer_board::load("overlay", modinfo_overlay), 0);
    ffs_board::make_node("wd0d", VBLK, wd_makedev(16, 0, RAW_PART));
    make_dir("/offs");
    struct mount *ffs = nullptr, *mp = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_ffs("/wd0d", "/offs", 0, &ffs), 0);
    KT_ASSERT_EQ(layer_board::mount_layer("overlay", "/offs/etc", "/offs/etc", 0, &mp), 0);

    struct vnode* motd = lookup_path("/offs/etc/motd");
    KT_ASSERT_NE(motd, nullptr);
    KT_EXPECT_EQ(motd->v_tag, VT_OVERLAY);
    KT_EXPECT_EQ(LAYERVPTOLOWERVP(motd)->v_tag, VT_UFS);
    vrele(motd);
    KT_EXPECT_STREQ(contents("/offs/etc/motd").s, "Welcome to the fast file system.\n");
    KT_ASSERT_EQ(user_make_file("/offs/etc/through", "over ffs\n", 9, 0644), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(ffs), EBUSY);  // the overlay is mounted on it

    KT_EXPECT_EQ(layer_board::unmount(mp, 0), 0);
    struct vnode* made = lookup_path("/offs/etc/through");
    KT_ASSERT_NE(made, nullptr);
    KT_EXPECT_EQ(made->v_tag, VT_UFS);
    vrele(made);
    KT_EXPECT_STREQ(contents("/offs/etc/through").s, "over ffs\n");
    KT_EXPECT_EQ(ffs_board::unmount_ffs(ffs), 0);
}
