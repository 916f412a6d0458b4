// tmpfs on the board, on the test images' tmpfs root: the root itself,
// files made, written, read, truncated, listed and removed there, and a
// second, small mount's byte and node limits.

#include "fs/tmpfs/tmpfs.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"

namespace {

struct componentname cn(const char* name, uint32_t op) {
    struct componentname n{};
    n.op = op;
    n.flags = NL_LAST;
    n.cred = kauth_cred_get();
    n.name = name;
    n.namelen = strlen(name);
    return n;
}

// Creates name in dvp (locked); the vnode comes back referenced, unlocked.
int create(struct vnode* dvp, const char* name, struct vnode** vpp) {
    struct componentname n = cn(name, NL_OP_CREATE);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VREG;
    va.va_mode = 0644;
    return VOP_CREATE(dvp, vpp, &n, &va);
}

int rw(struct vnode* vp, enum uio_rw dir, off_t off, void* buf, size_t len, size_t* resid = nullptr) {
    return tmpfs_test::io(vp, dir, off, buf, len, 0, kauth_cred_get(), resid);
}

// The names listed in dvp (locked), "." and ".." included, joined by
// spaces.
void listing(struct vnode* dvp, char* out, size_t outlen) {
    char buf[1024];
    struct iovec iov = {buf, sizeof buf};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = sizeof buf;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int eof = 0;
    out[0] = '\0';
    if (VOP_READDIR(dvp, &uio, kauth_cred_get(), &eof, nullptr, nullptr) != 0) return;
    for (size_t at = 0; at < sizeof buf - uio.uio_resid;) {
        auto* d = reinterpret_cast<struct dirent*>(buf + at);
        if (out[0] != '\0') strlcat(out, " ", outlen);
        strlcat(out, d->d_name, outlen);
        at += d->d_reclen;
    }
}

// Mounts a new tmpfs (no path: not on the name space) with those limits,
// 0 for none, and a 0755 root; *mpp is the mount, unbusied once mounted.
int mount_tmpfs(struct mount** mpp, int64_t size_max, uint64_t nodes_max) {
    struct tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_size_max = size_max;
    args.ta_nodes_max = nodes_max;
    args.ta_root_mode = 0755;
    size_t len = sizeof args;
    struct mount* mp = vfs_mountalloc(&tmpfs_vfsops, nullptr);
    *mpp = mp;
    const int error = mp->mnt_op->vfs_mount(mp, nullptr, &args, &len);
    if (error == 0) vfs_unbusy(mp, false, nullptr);
    return error;
}

}  // namespace

KTEST_AT(tmpfs, root_is_a_mounted_tmpfs_directory, KTEST_POINT_ROOT) {
    KT_ASSERT_NE(rootvnode, nullptr);
    KT_EXPECT_EQ(rootvnode->v_type, VDIR);
    KT_EXPECT_EQ(rootvnode->v_tag, VT_TMPFS);
    KT_EXPECT_NE(rootvnode->v_vflag & VV_ROOT, 0);
    struct mount* mp = rootvnode->v_mount;
    KT_EXPECT_NE(mp->mnt_flag & MNT_ROOTFS, 0);
    KT_EXPECT_STREQ(mp->mnt_stat.f_fstypename, "tmpfs");
    KT_EXPECT_STREQ(mp->mnt_stat.f_mntonname, "/");
    struct statvfs sb{};
    KT_ASSERT_EQ(mp->mnt_op->vfs_statvfs(mp, &sb), 0);
    KT_EXPECT_GT(sb.f_bfree, 0u);
    KT_EXPECT_EQ(sb.f_bsize, 4096u);
}

// The root is on the mount list, as start-up leaves a root mount, so a
// later mount gets a file-system id of its own and the id finds the root.
KTEST_AT(tmpfs, the_root_is_listed_and_a_later_mount_has_its_own_id, KTEST_POINT_ROOT) {
    struct mount* const root = rootvnode->v_mount;
    KT_EXPECT_EQ(vfs_getvfs(root->mnt_stat.f_fsidx), root);
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_tmpfs(&mp, 0, 0), 0);
    KT_EXPECT_NE(mp->mnt_stat.f_fsidx[0], root->mnt_stat.f_fsidx[0]);
    KT_EXPECT_EQ(vfs_getvfs(root->mnt_stat.f_fsidx), root);
    KT_EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, 0), 0);
    vfs_destroy(mp);
}

KTEST_AT(tmpfs, files_on_the_root, KTEST_POINT_ROOT) {
    struct vnode* root = rootvnode;
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    // Suites that ran earlier may have left their scratch directories on
    // the root: the listing is judged against what was there before.
    char before[128], expected[128];
    listing(root, before, sizeof before);
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(create(root, "hello", &vp), 0);
    constexpr size_t DATA = 9000, BACK = 9100;
    auto* data = static_cast<char*>(kmem_alloc(DATA, KM_SLEEPOK));
    auto* back = static_cast<char*>(kmem_zalloc(BACK, KM_SLEEPOK));
    for (size_t i = 0; i < DATA; i++) data[i] = static_cast<char>('a' + i % 26);
    KT_EXPECT_EQ(rw(vp, UIO_WRITE, 0, data, DATA), 0);
    size_t resid = 0;
    KT_EXPECT_EQ(rw(vp, UIO_READ, 0, back, BACK, &resid), 0);
    KT_EXPECT_EQ(resid, 100u);
    KT_EXPECT_MEMEQ(back, data, DATA);

    // Shrunk to 5000 bytes and grown back, the cut part reads as zeroes.
    struct vattr va;
    vattr_null(&va);
    va.va_size = 5000;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    KT_EXPECT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), 0);
    va.va_size = 9000;
    KT_EXPECT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), 0);
    (void)VOP_UNLOCK(vp);
    KT_EXPECT_EQ(rw(vp, UIO_READ, 0, back, DATA), 0);
    KT_EXPECT_MEMEQ(back, data, 5000);
    size_t nonzero = 0;
    for (size_t i = 5000; i < DATA; i++) nonzero += back[i] != 0;
    KT_EXPECT_EQ(nonzero, 0u);

    char names[128];
    listing(root, names, sizeof names);
    (void)kern::snprintf(expected, sizeof expected, "%s hello", before);
    KT_EXPECT_STREQ(names, expected);

    struct componentname n = cn("hello", NL_OP_DELETE);
    vref(root);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    vref(vp);
    KT_EXPECT_EQ(VOP_REMOVE(root, vp, &n), 0);
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    listing(root, names, sizeof names);
    KT_EXPECT_STREQ(names, before);
    // Still open: the data stays until the last release.
    KT_EXPECT_EQ(rw(vp, UIO_READ, 0, back, 10), 0);
    KT_EXPECT_MEMEQ(back, data, 10);
    (void)VOP_UNLOCK(root);
    vrele(vp);
    kmem_free(data, DATA);
    kmem_free(back, BACK);
}

KTEST_AT(tmpfs, a_small_mount_keeps_its_limits, KTEST_POINT_ROOT) {
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_tmpfs(&mp, 64 * 1024, 4), 0);
    struct vnode* root = nullptr;
    KT_ASSERT_EQ(mp->mnt_op->vfs_root(mp, &root), 0);
    struct vnode* a = nullptr;
    struct vnode* b = nullptr;
    struct vnode* c = nullptr;
    KT_EXPECT_EQ(create(root, "a", &a), 0);
    KT_EXPECT_EQ(create(root, "b", &b), 0);
    // Four nodes asked: the root and two files are all there may be.
    KT_EXPECT_EQ(create(root, "c", &c), ENOSPC);
    KT_EXPECT_EQ(c, nullptr);
    (void)VOP_UNLOCK(root);
    constexpr size_t BIG = 64 * 1024;
    auto* big = static_cast<char*>(kmem_zalloc(BIG, KM_SLEEPOK));
    KT_EXPECT_EQ(rw(a, UIO_WRITE, 0, big, BIG), ENOSPC);
    KT_EXPECT_EQ(VP_TO_TMPFS_NODE(a)->tn_size, 0u);
    KT_EXPECT_EQ(rw(a, UIO_WRITE, 0, big, 48 * 1024), 0);
    KT_EXPECT_EQ(rw(b, UIO_WRITE, 0, big, 16 * 1024), ENOSPC);
    kmem_free(big, BIG);
    vrele(a);
    vrele(b);
    vrele(root);
    KT_EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, 0), 0);
    vfs_destroy(mp);
}

// Sizes a 32-bit size_t cannot count, on a 64 KiB mount: each is refused
// without a charge (the object ends below 2 GiB), a size the object holds
// but the mount does not is ENOSPC, and removing the file gives every
// charge back.
KTEST_AT(tmpfs, sizes_past_the_object_are_refused_uncharged, KTEST_POINT_ROOT) {
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_tmpfs(&mp, 64 * 1024, 4), 0);
    struct tmpfs_mount_state* tmp = VFS_TO_TMPFS(mp);
    struct vnode* root = nullptr;
    KT_ASSERT_EQ(mp->mnt_op->vfs_root(mp, &root), 0);
    const uint64_t used0 = tmp->tm_bytes_used;
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(create(root, "big", &vp), 0);
    const uint64_t used1 = tmp->tm_bytes_used;
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);

    struct Case {
        uint64_t size;
        int error;
    };
    static const Case kCases[] = {
        {static_cast<uint64_t>(INT64_MAX), EFBIG},
        {uint64_t{1} << 44, EFBIG},
        {(uint64_t{1} << 32) + 4096, EFBIG},
        {uint64_t{1} << 32, EFBIG},
        {uint64_t{1} << 31, EFBIG},
        {uint64_t{TMPFS_AOBJ_SIZE} + 1, EFBIG},
        {uint64_t{TMPFS_AOBJ_SIZE}, ENOSPC},
        {1024 * 1024, ENOSPC},
    };
    for (const Case& c : kCases) {
        struct vattr va;
        vattr_null(&va);
        va.va_size = c.size;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        KT_EXPECT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), c.error);
        (void)VOP_UNLOCK(vp);
        KT_EXPECT_EQ(node->tn_size, 0u);
        KT_EXPECT_EQ(node->tn_spec.tn_reg.tn_aobj_pages, 0u);
        KT_EXPECT_EQ(tmp->tm_bytes_used, used1);
        // A byte written at the same place.
        if (c.size == 0 || c.size > static_cast<uint64_t>(INT64_MAX) - 1) continue;
        char byte = 'x';
        KT_EXPECT_EQ(rw(vp, UIO_WRITE, static_cast<off_t>(c.size - 1), &byte, 1), c.error);
        KT_EXPECT_EQ(node->tn_size, 0u);
        KT_EXPECT_EQ(tmp->tm_bytes_used, used1);
    }
    // What fits is charged by the page and given back on removal.
    char buf[100] = {};
    KT_EXPECT_EQ(rw(vp, UIO_WRITE, 3 * 4096, buf, sizeof buf), 0);
    KT_EXPECT_EQ(tmp->tm_bytes_used, used1 + 4 * 4096);
    // The removal takes the last reference: the node goes with it.
    struct componentname n = cn("big", NL_OP_DELETE);
    vref(root);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    KT_EXPECT_EQ(VOP_REMOVE(root, vp, &n), 0);
    KT_EXPECT_EQ(tmp->tm_bytes_used, used0);
    vrele(root);
    KT_EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, 0), 0);
    vfs_destroy(mp);
}
