// Advisory locks on the board, on a file of the tmpfs root: a range from
// the file's end, a hole cut in a lock, the blocking lock reported to
// another owner, and every record given back.

#include "fs/tmpfs/tmpfs.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/lockf.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/uidinfo.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

int lock(struct vnode* vp, void* owner, int op, int type, off_t start, off_t len, short whence = SEEK_SET,
         struct flock* out = nullptr) {
    struct flock fl{start, len, 0, static_cast<int16_t>(type), whence};
    const int error = VOP_ADVLOCK(vp, owner, op, &fl, F_POSIX);
    if (out != nullptr) *out = fl;
    return error;
}

}  // namespace

KTEST_AT(lockf, ranges_on_a_tmpfs_file, KTEST_POINT_ROOT) {
    // The test image runs only the early start-up steps.
    if (uihashtbl == nullptr) uid_init();
    lf_init();
    struct vnode* root = rootvnode;
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    struct componentname n{};
    n.op = NL_OP_CREATE;
    n.flags = NL_LAST;
    n.cred = kauth_cred_get();
    n.name = "locked";
    n.namelen = strlen(n.name);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VREG;
    va.va_mode = 0644;
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(VOP_CREATE(root, &vp, &n, &va), 0);
    char data[100];
    memset(data, 'x', sizeof data);
    KT_ASSERT_EQ(tmpfs_test::io(vp, UIO_WRITE, 0, data, sizeof data, 0, kauth_cred_get(), nullptr), 0);

    struct proc a{}, b{};
    a.p_pid = 71;
    b.p_pid = 72;
    const uint32_t records = uid_find(kauth_cred_geteuid(kauth_cred_get()))->ui_lockcnt;
    // Bytes 40-99 from the end, then a hole at 60-69.
    KT_ASSERT_EQ(lock(vp, &a, F_SETLK, F_WRLCK, -60, 0, SEEK_END), 0);
    KT_ASSERT_EQ(lock(vp, &a, F_UNLCK, F_UNLCK, 60, 10), 0);
    struct tmpfs_node* node = VP_TO_TMPFS_NODE(vp);
    KT_ASSERT_NE(node->tn_lockf, nullptr);
    KT_EXPECT_EQ(node->tn_lockf->lf_start, 40);
    KT_EXPECT_EQ(node->tn_lockf->lf_end, 59);
    KT_ASSERT_NE(node->tn_lockf->lf_next, nullptr);
    KT_EXPECT_EQ(node->tn_lockf->lf_next->lf_start, 70);
    KT_EXPECT_EQ(node->tn_lockf->lf_next->lf_end, -1);
    KT_EXPECT_EQ(uid_find(kauth_cred_geteuid(kauth_cred_get()))->ui_lockcnt, records + 2);

    struct flock got;
    KT_ASSERT_EQ(lock(vp, &b, F_GETLK, F_RDLCK, 65, 1, SEEK_SET, &got), 0);
    KT_EXPECT_EQ(got.l_type, F_UNLCK);  // in the hole
    KT_ASSERT_EQ(lock(vp, &b, F_GETLK, F_RDLCK, 0, 0, SEEK_SET, &got), 0);
    KT_EXPECT_EQ(got.l_type, F_WRLCK);
    KT_EXPECT_EQ(got.l_start, 40);
    KT_EXPECT_EQ(got.l_len, 20);
    KT_EXPECT_EQ(got.l_pid, 71);
    KT_EXPECT_EQ(lock(vp, &b, F_SETLK, F_RDLCK, 80, 1), EAGAIN);

    KT_EXPECT_EQ(lock(vp, &a, F_UNLCK, F_UNLCK, 0, 0), 0);
    KT_EXPECT_EQ(node->tn_lockf, nullptr);
    KT_EXPECT_EQ(uid_find(kauth_cred_geteuid(kauth_cred_get()))->ui_lockcnt, records);

    // The remove takes a reference and the lock of each; root ends unlocked.
    n.op = NL_OP_DELETE;
    vref(root);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    vref(vp);
    KT_EXPECT_EQ(VOP_REMOVE(root, vp, &n), 0);
    vrele(vp);
}
