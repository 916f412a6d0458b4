// Path lookup and the current directory's path on the test images' tmpfs
// root: namei over real tmpfs directories, files and links, and the walk
// up from a directory with and without its names in the name cache.  All
// of it under one directory of the root, taken away at the end.

#include "arch/arm/tests/user_window.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mount.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

using tmpfs_test::make;

// Takes name (vp, whose reference the call consumes) out of dvp.
int unmake(struct vnode* dvp, const char* name, struct vnode* vp) {
    struct componentname cn{};
    cn.op = NL_OP_DELETE;
    cn.flags = NL_LAST;
    cn.cred = kauth_cred_get();
    cn.name = name;
    cn.namelen = strlen(name);
    vref(dvp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    return vp->v_type == VDIR ? VOP_RMDIR(dvp, vp, &cn) : VOP_REMOVE(dvp, vp, &cn);
}

// One namei: its error and its result (the reference dropped; only the
// address is compared, and the fixture's own references keep the vnode).
struct outcome {
    int error;
    struct vnode* vp;
};

outcome lookup(const char* path, uint32_t flags) {
    struct pathbuf* pb = pathbuf_create(path);
    struct namei_request req = {};
    req.pathbuf = pb;
    req.comp.op = NL_OP_LOOKUP;
    req.comp.flags = flags;
    req.comp.cred = kauth_cred_get();
    outcome o{namei(&req), req.result_vp};
    if (o.vp != nullptr) vrele(o.vp);
    pathbuf_destroy(pb);
    return o;
}

// The walk up from vp to the root, as a string ("" and the error on one).
int walk_up(struct vnode* vp, char* out, size_t outlen) {
    char buf[MAXPATHLEN];
    char* bp = &buf[sizeof buf - 1];
    *bp = '\0';
    const int error = getcwd_common(vp, nullptr, &bp, buf, sizeof buf / 2, GETCWD_CHECK_ACCESS, curlwp);
    strlcpy(out, error == 0 ? bp : "", outlen);
    return error;
}

char name255[NAME_MAX + 1];
char path255[NAME_MAX + 16];
char path256[NAME_MAX + 17];

// The directory __getcwd writes into: a page of its own that user mode
// may write (the copy out is a user-mode store).
struct alignas(4096) user_page {
    char buf[MAXPATHLEN];
};
user_page upage;

}  // namespace

KTEST_AT(tmpfs_lookup, paths_on_the_tmpfs_root, KTEST_POINT_ROOT) {
    struct vnode* root = rootvnode;
    KT_ASSERT_NE(root, nullptr);
    struct vnode* top = make(root, "lk", VDIR);
    KT_ASSERT_NE(top, nullptr);
    struct vnode* f = make(top, "f", VREG);
    struct vnode* sub = make(top, "sub", VDIR);
    struct vnode* s1 = make(top, "s1", VLNK, "s2");
    struct vnode* s2 = make(top, "s2", VLNK, "/lk/sub/../f");
    memset(name255, 'n', NAME_MAX);
    struct vnode* n255 = make(top, name255, VREG);
    KT_ASSERT_TRUE(f != nullptr && sub != nullptr && s1 != nullptr && s2 != nullptr && n255 != nullptr);
    strlcpy(path255, "/lk/", sizeof path255);
    strlcat(path255, name255, sizeof path255);
    strlcpy(path256, path255, sizeof path256);
    strlcat(path256, "n", sizeof path256);

    struct row {
        const char* path;
        uint32_t flags;
        int error;
        struct vnode* vp;
    };
    const row rows[] = {
        {"///", 0, 0, root},
        {"/lk/f/", 0, ENOTDIR, nullptr},
        {"/lk/f/.", 0, ENOTDIR, nullptr},
        // s1 -> s2 -> /lk/sub/../f; unfollowed, the link itself.
        {"/lk/s1", NL_FOLLOW, 0, f},
        {"/lk/s1", 0, 0, s1},
        {"/..", 0, 0, root},
        {"/../../lk/sub", 0, 0, sub},
        {"/lk/sub/../../..", 0, 0, root},
        {path255, 0, 0, n255},
        {path256, 0, ENAMETOOLONG, nullptr},
    };
    for (const row& r : rows) {
        const outcome o = lookup(r.path, r.flags);
        if (o.error != r.error || o.vp != r.vp) {
            printf("# %.40s (%zu bytes) flags %#x\n", r.path, strlen(r.path), static_cast<u_int>(r.flags));
            KT_EXPECT_EQ(o.error, r.error);
            KT_EXPECT_EQ(o.vp, r.vp);
        }
    }

    // The walk up from directories never looked up (names found by
    // reading the parents) and again once their names are cached.
    struct vnode* g1 = make(top, "g1", VDIR);
    KT_ASSERT_NE(g1, nullptr);
    struct vnode* g2 = make(g1, "g2", VDIR);
    KT_ASSERT_NE(g2, nullptr);
    char got[MAXPATHLEN];
    for (int pass = 0; pass < 2; pass++) {
        KT_EXPECT_EQ(walk_up(g2, got, sizeof got), 0);
        KT_EXPECT_STREQ(got, "/lk/g1/g2");
        KT_EXPECT_EQ(walk_up(root, got, sizeof got), 0);
        KT_EXPECT_STREQ(got, "/");
        KT_EXPECT_EQ(lookup("/lk/g1/g2", 0).vp, g2);
    }

    // __getcwd of the process's current directory: g2, then the root.
    struct cwdinfo cwdi = {};
    rw_init(&cwdi.dirs_lock);
    cwdi.file_mask = 022;
    cwdi.share_count = 1;
    struct cwdinfo* saved = curlwp->l_proc->p_cwdi;
    curlwp->l_proc->p_cwdi = &cwdi;
    {
        ktest_user::user_window w(&upage);
        KT_EXPECT_TRUE(w.ok());
        struct {
            struct vnode* dir;
            const char* path;
        } const cwds[] = {{g2, "/lk/g1/g2"}, {root, "/"}};
        for (const auto& c : cwds) {
            cwdi.cwd_dir = c.dir;
            memset(upage.buf, '#', sizeof upage.buf);
            struct sys___getcwd_args args = {};
            SCARG(&args, bufp) = upage.buf;
            SCARG(&args, length) = sizeof upage.buf;
            register_t rv = -1;
            KT_EXPECT_EQ(sys___getcwd(curlwp, &args, &rv), 0);
            KT_EXPECT_STREQ(upage.buf, c.path);
            KT_EXPECT_EQ(rv, static_cast<register_t>(strlen(c.path) + 1));
        }
    }
    curlwp->l_proc->p_cwdi = saved;

    KT_EXPECT_EQ(unmake(g1, "g2", g2), 0);
    KT_EXPECT_EQ(unmake(top, "g1", g1), 0);
    KT_EXPECT_EQ(unmake(top, name255, n255), 0);
    KT_EXPECT_EQ(unmake(top, "s2", s2), 0);
    KT_EXPECT_EQ(unmake(top, "s1", s1), 0);
    KT_EXPECT_EQ(unmake(top, "sub", sub), 0);
    KT_EXPECT_EQ(unmake(top, "f", f), 0);
    KT_EXPECT_EQ(unmake(root, "lk", top), 0);
}
