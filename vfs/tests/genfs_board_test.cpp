// The generic vnode operations and the vnode file operations on the board
// over the test file system (vfs/tests/genfs_testfs.h): a file created,
// written, read back and examined through vn_open, vn_rdwr and vn_stat;
// and a reclaimed vnode met by the generic lock and by vn_lock's retry.

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/genfs_testfs.h"
#include "vfs/vfs_internal.h"
#include "vfs/tests/namecache_test_support.h"

namespace {

// Takes one file through exclusive create, write, read, stat and close, then checks how a vnode
// killed by vgone() answers lock requests. Both tests get their mount from layer(), which brings
// the board's layer up before mounting. Each gives back its own vnode references before
// release_all() ends the test.
struct mount* layer() {
    vfs_test::board_layer_up();
    return gtfs::mount();
}

}  // namespace

KTEST(genfs, created_written_read_and_stated) {
    ktest_cpu::fixture f;
    kauth_test::acting_as user(100);
    struct mount* mp = layer();
    struct vnode* root = nullptr;
    KT_ASSERT_EQ(gtfs::get(mp, gtfs::kRoot, &root), 0);
    // Lets uid 100 create a file here whoever owns the directory.
    gtfs::st.nodes[gtfs::kRoot].va.va_mode = 0777;

    struct pathbuf* pb = pathbuf_create("board");
    struct namei_request nd = {};
    nd.start_dir = root;
    nd.comp.cred = kauth_cred_get();
    nd.pathbuf = pb;
    KT_ASSERT_EQ(vn_open(&nd, O_CREAT | O_EXCL | FREAD | FWRITE, 0600), 0);
    struct vnode* vp = nd.result_vp;
    KT_EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    KT_EXPECT_EQ(VOP_ISLOCKED(root), 0);
    KT_EXPECT_EQ(vp->v_writecount, 1);

    char out[] = "written on the board";
    // The vnode is still locked from vn_open, and IO_NODELOCKED keeps vn_rdwr from locking it
    // again. The read below passes 0 because the lock has been dropped by then.
    KT_EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, out, sizeof out, 0, UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), nullptr,
                         curlwp),
                 0);
    (void)VOP_UNLOCK(vp);
    char in[sizeof out] = {};
    // Starts nonzero, so the check for 0 proves that vn_rdwr stored it.
    size_t resid = 1;
    KT_EXPECT_EQ(vn_rdwr(UIO_READ, vp, in, sizeof in, 0, UIO_SYSSPACE, 0, kauth_cred_get(), &resid, curlwp), 0);
    KT_EXPECT_EQ(resid, 0u);
    KT_EXPECT_STREQ(in, out);

    struct stat sb;
    KT_ASSERT_EQ(vn_lock(vp, LK_SHARED), 0);
    KT_EXPECT_EQ(vn_stat(vp, &sb), 0);
    (void)VOP_UNLOCK(vp);
    KT_EXPECT_EQ(sb.st_mode, static_cast<uint32_t>(S_IFREG | 0600));
    // The terminating null was written too: 20 characters plus 1 make 21 bytes.
    KT_EXPECT_EQ(sb.st_size, static_cast<int64_t>(sizeof out));
    KT_EXPECT_EQ(sb.st_uid, 100u);

    // A second exclusive create of the name is refused and holds nothing.
    nd = {};
    nd.start_dir = root;
    nd.comp.cred = kauth_cred_get();
    nd.pathbuf = pb;
    KT_EXPECT_EQ(vn_open(&nd, O_CREAT | O_EXCL | FWRITE, 0600), EEXIST);
    KT_EXPECT_TRUE(nd.result_vp == nullptr);
    // Only the first open's reference remains, so the refused open leaked none.
    KT_EXPECT_EQ(vp->v_usecount, 1u);
    pathbuf_destroy(pb);

    KT_EXPECT_EQ(vn_close(vp, FREAD | FWRITE, kauth_cred_get()), 0);
    KT_EXPECT_EQ(gtfs::st.closes, 1);
    vrele(root);
    gtfs::release_all(mp);
}

KTEST(genfs, reclaimed_vnode_locks_as_enoent_and_with_retry_as_dead) {
    ktest_cpu::fixture f;
    struct mount* mp = layer();
    const uint32_t id = gtfs::add(gtfs::kRoot, "gone", VREG, 0644, 0, 0);
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(gtfs::get(mp, id, &vp), 0);
    // vgone() uses up one reference; this extra one keeps the vnode valid for the checks after it.
    vref(vp);
    vgone(vp);
    KT_ASSERT_NE(vp->v_iflag & VI_CLEAN, 0);
    // Built by hand to reach genfs_lock directly, since the reclaimed vnode's own table now leads
    // to the dead operations.
    struct vop_lock_args a = {&vop_lock_desc, vp, LK_EXCLUSIVE};
    KT_EXPECT_EQ(genfs_lock(&a), ENOENT);
    KT_EXPECT_FALSE(rw_lock_held(&vp->v_lock));
    KT_EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE), ENOENT);
    KT_EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY), 0);
    KT_EXPECT_TRUE(rw_write_held(&vp->v_lock));
    // Drops both the lock won with LK_RETRY and the last reference.
    vput(vp);
    gtfs::release_all(mp);
}
