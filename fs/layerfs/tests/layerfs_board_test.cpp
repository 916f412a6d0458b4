// Null and umap mounts on the board, through the mount call, over a
// directory of the tmpfs root: the layer's root and names reached by path
// lookup, data written through the layer read below, removal through the
// layer gone below at once, and umap's identity and empty maps.

#include "fs/layerfs/layer.h"
#include "fs/umapfs/umap.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "kern/tests/running_clock.h"
#include "ufs/tests/ffs_board_support.h"
#include "dev/ata/wdvar.h"
#include "sys/disklabel.h"
#include "sys/fcntl.h"

#include "arch/arm/tests/user_window.h"
#include "kern/kern_module_standin.h"

namespace {

// The mount call reads its strings and umap's maps from a program: a page
// lent to user mode.
struct alignas(4096) user_page {
    char type[8];
    char path[32];
    char target[32];
    uint32_t umap[2][2];
    uint32_t gmap[2][2];
};
user_page upage;

// Mounts type over target at path; the arguments record's target and
// (for umap) maps point into the user page.  *mpp is the new mount.
int mount_layer(const char* type, const char* target, const char* path, void* args, size_t len, struct mount** mpp,
                const uint32_t (*umap)[2] = nullptr, int users = 0, const uint32_t (*gmap)[2] = nullptr,
                int groups = 0, int flags = 0) {
    *mpp = nullptr;
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.type, type, sizeof upage.type);
        strlcpy(upage.path, path, sizeof upage.path);
        strlcpy(upage.target, target, sizeof upage.target);
        char* t = upage.target;
        memcpy(args, &t, sizeof t);
        if (len == sizeof(struct umap_args)) {
            auto* ua = static_cast<struct umap_args*>(args);
            memcpy(upage.umap, umap, static_cast<size_t>(users) * sizeof upage.umap[0]);
            memcpy(upage.gmap, gmap, static_cast<size_t>(groups) * sizeof upage.gmap[0]);
            ua->umap_nentries = static_cast<uint32_t>(users);
            ua->umap_gnentries = static_cast<uint32_t>(groups);
            ua->umap_mapdata = upage.umap;
            ua->umap_gmapdata = upage.gmap;
        }
        register_t retval = 0;
        const int error = do_sys_mount(curlwp, nullptr, upage.type, upage.path, flags, args, UIO_SYSSPACE, len, &retval);
        if (error != 0) return error;
    }
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, path) == 0) *mpp = m;
    mutex_exit(&mountlist_lock);
    return *mpp != nullptr ? 0 : ENOENT;
}

// The test image attaches no file-system modules by itself.
void load(const char* name, const modinfo_t& mi) {
    if (vfs_getopsbyname(name) == nullptr) KT_ASSERT_EQ(mi.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    else vfs_delref(vfs_getopsbyname(name));
}

struct vnode* lookup_path(const char* path) {
    struct vnode* vp = nullptr;
    if (namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) return nullptr;
    return vp;
}

void make_dir_once(const char* name) {
    const int error = ffs_board::make_node_error(name, VDIR, 0);
    KT_ASSERT_TRUE(error == 0 || error == EEXIST);
}

struct componentname cn(const char* name, uint32_t op) {
    struct componentname n{};
    n.op = op;
    n.flags = NL_LAST;
    n.cred = kauth_cred_get();
    n.name = name;
    n.namelen = strlen(name);
    return n;
}

}  // namespace

KTEST_AT(layerfs, null_over_a_tmpfs_directory, KTEST_POINT_ROOT) {
    load("null", modinfo_null);
    make_dir_once("nlow");
    make_dir_once("nmnt");
    struct layer_args args{};
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_layer("null", "/nlow", "/nmnt", &args, sizeof args, &mp), 0);
    KT_EXPECT_STREQ(mp->mnt_stat.f_fstypename, "null");
    KT_EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "/nlow");
    KT_EXPECT_NE(mp->mnt_flag & MNT_LOCAL, 0);

    struct vnode* root = lookup_path("/nmnt");
    KT_ASSERT_NE(root, nullptr);
    KT_EXPECT_EQ(root->v_tag, VT_NULL);
    KT_EXPECT_NE(root->v_vflag & VV_ROOT, 0);

    // Written through the layer, read below.
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    struct componentname n = cn("f", NL_OP_CREATE);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VREG;
    va.va_mode = 0644;
    struct vnode* f = nullptr;
    KT_ASSERT_EQ(VOP_CREATE(root, &f, &n, &va), 0);
    (void)VOP_UNLOCK(root);
    KT_EXPECT_EQ(f->v_mount, mp);
    static const char text[] = "through the layer";
    KT_EXPECT_EQ(vn_rdwr(UIO_WRITE, f, const_cast<char*>(text), sizeof text, 0, UIO_SYSSPACE, 0, kauth_cred_get(),
                         nullptr, curlwp),
                 0);
    struct vnode* below = lookup_path("/nlow/f");
    KT_ASSERT_NE(below, nullptr);
    KT_EXPECT_EQ(below, LAYERVPTOLOWERVP(f));
    char back[sizeof text] = {};
    KT_EXPECT_EQ(vn_rdwr(UIO_READ, below, back, sizeof back, 0, UIO_SYSSPACE, 0, kauth_cred_get(), nullptr, curlwp),
                 0);
    KT_EXPECT_MEMEQ(back, text, sizeof text);
    vrele(below);
    struct vnode* again = lookup_path("/nmnt/f");
    KT_EXPECT_EQ(again, f);
    if (again != nullptr) vrele(again);

    // Removed through the layer: gone below once the layer lets it go.
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    n = cn("f", NL_OP_DELETE);
    vref(root);
    (void)vn_lock(f, LK_EXCLUSIVE | LK_RETRY);
    KT_EXPECT_EQ(VOP_REMOVE(root, f, &n), 0);  // unlocks both, releases f and the extra root reference
    KT_EXPECT_EQ(lookup_path("/nlow/f"), nullptr);
    vrele(root);

    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
    root = lookup_path("/nmnt");
    KT_ASSERT_NE(root, nullptr);
    KT_EXPECT_EQ(root->v_tag, VT_TMPFS);
    vrele(root);
}

KTEST_AT(layerfs, umap_identity_and_empty_maps_over_a_tmpfs_directory, KTEST_POINT_ROOT) {
    load("umap", modinfo_umap);
    make_dir_once("ulow");
    make_dir_once("umnt");
    make_dir_once("emnt");
    const uid_t me = kauth_cred_geteuid(kauth_cred_get());
    const gid_t mygroup = kauth_cred_getegid(kauth_cred_get());
    const uint32_t ident[1][2] = {{me, me}};
    const uint32_t gident[1][2] = {{mygroup, mygroup}};
    struct umap_args args{};
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_layer("umap", "/ulow", "/umnt", &args, sizeof args, &mp, ident, 1, gident, 1), 0);
    struct umap_args none{};
    struct mount* ep = nullptr;
    KT_ASSERT_EQ(mount_layer("umap", "/ulow", "/emnt", &none, sizeof none, &ep), 0);

    struct vnode* vp = lookup_path("/umnt");
    KT_ASSERT_NE(vp, nullptr);
    struct vattr va;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    KT_EXPECT_EQ(VOP_GETATTR(vp, &va, kauth_cred_get()), 0);
    (void)VOP_UNLOCK(vp);
    KT_EXPECT_EQ(vp->v_tag, VT_UMAP);
    KT_EXPECT_EQ(va.va_uid, me);
    vrele(vp);

    vp = lookup_path("/emnt");
    KT_ASSERT_NE(vp, nullptr);
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    KT_EXPECT_EQ(VOP_GETATTR(vp, &va, kauth_cred_get()), 0);
    (void)VOP_UNLOCK(vp);
    KT_EXPECT_EQ(va.va_uid, UMAP_NOBODY_UID);
    KT_EXPECT_EQ(va.va_gid, UMAP_NOBODY_GID);
    vrele(vp);

    KT_EXPECT_EQ(ffs_board::unmount_ffs(ep), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
}

// Over the fast file system of the standard image on wd0 (mounted
// read-only; the disk is a copy-on-write image): files read through null,
// the read-only and no-devices rules of a null mount that asks for them,
// and umap's owners.  Runs only with the boot word "layerfs_ffs".
KTEST_AT(layerfs, null_and_umap_over_an_ffs_image, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("layerfs_ffs")) return;
    ktest_clock::running_clock clock;  // the disk's commands time out by it
    KT_ASSERT_TRUE(ffs_board::configure({}) && ffs_board::wd_unit(0) != nullptr);
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    load("null", modinfo_null);
    load("umap", modinfo_umap);
    ffs_board::make_node("wd0d", VBLK, wd_makedev(16, 0, RAW_PART));
    make_dir_once("lffs");
    make_dir_once("nffs");
    make_dir_once("uffs");
    struct mount* ffs = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_ffs("/wd0d", "/lffs", MNT_RDONLY, &ffs), 0);
    struct layer_args args{};
    struct mount* np = nullptr;
    KT_ASSERT_EQ(mount_layer("null", "/lffs", "/nffs", &args, sizeof args, &np, nullptr, 0, nullptr, 0,
                             MNT_RDONLY | MNT_NODEV),
                 0);

    struct vnode* motd = lookup_path("/nffs/etc/motd");
    KT_ASSERT_NE(motd, nullptr);
    KT_EXPECT_EQ(motd->v_tag, VT_NULL);
    static const char want[] = "Welcome to the fast file system.\n";
    char got[sizeof want] = {};
    size_t resid = 0;
    KT_EXPECT_EQ(vn_rdwr(UIO_READ, motd, got, sizeof got, 0, UIO_SYSSPACE, 0, kauth_cred_get(), &resid, curlwp), 0);
    KT_EXPECT_EQ(resid, 1u);
    KT_EXPECT_MEMEQ(got, want, sizeof want - 1);
    vrele(motd);

    struct vnode* notes = lookup_path("/nffs/home/user/notes");
    KT_ASSERT_NE(notes, nullptr);
    struct vattr va;
    (void)vn_lock(notes, LK_SHARED | LK_RETRY);
    KT_EXPECT_EQ(VOP_GETATTR(notes, &va, kauth_cred_get()), 0);
    KT_EXPECT_EQ(VOP_ACCESS(notes, VWRITE, kauth_cred_get()), EROFS);
    (void)VOP_UNLOCK(notes);
    KT_EXPECT_EQ(va.va_uid, 1000u);
    KT_EXPECT_EQ(va.va_mode & 07777, 0600u);
    KT_EXPECT_EQ(va.va_fsid, static_cast<uint64_t>(static_cast<int32_t>(np->mnt_stat.f_fsidx[0])));
    vrele(notes);

    struct vnode* null_dev = lookup_path("/nffs/dev/null");
    KT_ASSERT_NE(null_dev, nullptr);
    (void)vn_lock(null_dev, LK_EXCLUSIVE | LK_RETRY);
    KT_EXPECT_EQ(VOP_OPEN(null_dev, FREAD, kauth_cred_get()), ENXIO);
    vput(null_dev);

    struct vnode* etc = lookup_path("/nffs/etc");
    KT_ASSERT_NE(etc, nullptr);
    (void)vn_lock(etc, LK_EXCLUSIVE | LK_RETRY);
    struct componentname n = cn("new", NL_OP_CREATE);
    struct vnode* none = nullptr;
    KT_EXPECT_EQ(VOP_LOOKUP(etc, &none, &n), EROFS);
    KT_EXPECT_EQ(none, nullptr);
    vput(etc);

    // /home is 0750 for user 1000: searched as root, mapped to 1000 below;
    // on the way up the first entry for 1000 names the owner.
    const uint32_t users[2][2] = {{0, 1000}, {7, 1000}};
    struct umap_args ua{};
    struct mount* up = nullptr;
    KT_ASSERT_EQ(mount_layer("umap", "/lffs/home", "/uffs", &ua, sizeof ua, &up, users, 2, nullptr, 0), 0);
    notes = lookup_path("/uffs/user/notes");
    KT_ASSERT_NE(notes, nullptr);
    (void)vn_lock(notes, LK_SHARED | LK_RETRY);
    KT_EXPECT_EQ(VOP_GETATTR(notes, &va, kauth_cred_get()), 0);
    (void)VOP_UNLOCK(notes);
    KT_EXPECT_EQ(va.va_uid, 0u);
    KT_EXPECT_EQ(va.va_gid, UMAP_NOBODY_GID);
    vrele(notes);

    KT_EXPECT_EQ(ffs_board::unmount_ffs(up), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(np), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(ffs), 0);
}
