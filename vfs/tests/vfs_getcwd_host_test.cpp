// Directories back to paths on the host, over the lookup tests' tree:
// __getcwd's answers and limits, the walk through the name cache and by
// scanning parents, across a mount, inside a chroot, for a removed
// directory; vn_isunder and proc_isunder; working-directory records
// shared and copied.

#include <gtest/gtest.h>

#include <string>

#include "sys/filedesc.h"
#include "sys/namei.h"
#include "tests/host/host_kernel.h"
#include "vfs/tests/lookup_test_env.h"

namespace {

using namespace lookup_test;

// __getcwd into a buffer of len bytes: the error, and on success the
// string and the returned length.
struct getcwd_result {
    int error;
    std::string path;
    register_t retval;
};

getcwd_result getcwd_of(size_t len, size_t call_len) {
    std::string buf(len + 8, '#');
    struct sys___getcwd_args args = {};
    SCARG(&args, bufp) = buf.data();
    SCARG(&args, length) = call_len;
    register_t rv = -1;
    getcwd_result r;
    r.error = sys___getcwd(curlwp, &args, &rv);
    r.retval = rv;
    if (r.error == 0) r.path = std::string(buf.data());
    return r;
}

void chdir_to(env& e, int node) {
    struct vnode* vp = lookupfs::vnode_of(node);
    vrele(e.cwdi()->cwd_dir);
    e.cwdi()->cwd_dir = vp;
}

class Getcwd : public ::testing::Test {
protected:
    env e;
    tree& t = e.t;
};

TEST_F(Getcwd, TheRootIsASlashOfLengthTwo) {
    const getcwd_result r = getcwd_of(64, 64);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.retval, 2);
    // Too short for anything, and too short for the answer.
    EXPECT_EQ(getcwd_of(64, 1).error, ERANGE);
    EXPECT_EQ(getcwd_of(64, 0).error, ERANGE);
    EXPECT_EQ(getcwd_of(64, static_cast<size_t>(-1)).error, ERANGE);
    EXPECT_EQ(getcwd_of(2, 2).retval, 2);
}

TEST_F(Getcwd, PathsComeFromTheCacheOrFromScanningTheParents) {
    const unsigned before = refs();
    chdir_to(e, t.sub);
    // Nothing cached: ".." looked up and each parent read.
    getcwd_result r = getcwd_of(64, 64);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.path, "/dir/sub");
    EXPECT_EQ(r.retval, 9);
    EXPECT_GE(lookupfs::st.readdirs, 2);
    // After a lookup the names are cached and no directory is read.
    const outcome o = run("/dir/sub", NL_OP_LOOKUP, 0);
    ASSERT_EQ(o.error, 0);
    const int reads = lookupfs::st.readdirs;
    r = getcwd_of(64, 64);
    EXPECT_EQ(r.path, "/dir/sub");
    EXPECT_EQ(lookupfs::st.readdirs, reads);
    // One byte short of the path and its NUL.
    EXPECT_EQ(getcwd_of(64, 9).error, 0);
    EXPECT_EQ(getcwd_of(64, 8).error, ERANGE);
    chdir_to(e, 1);
    EXPECT_EQ(refs(), before);
}

TEST_F(Getcwd, TheWalkCrossesMountsAndStopsAtTheChrootRoot) {
    chdir_to(e, t.inner);
    EXPECT_EQ(getcwd_of(64, 64).path, "/mnt/inner");
    e.cwdi()->root_dir = lookupfs::vnode_of(t.dir);
    chdir_to(e, t.sub);
    EXPECT_EQ(getcwd_of(64, 64).path, "/sub");
    // A current directory outside the root has no path.
    chdir_to(e, t.bin);
    EXPECT_EQ(getcwd_of(64, 64).error, ENOENT);
    vrele(e.cwdi()->root_dir);
    e.cwdi()->root_dir = nullptr;
    chdir_to(e, 1);
}

TEST_F(Getcwd, ARemovedDirectoryHasNoPath) {
    const unsigned before = refs();
    chdir_to(e, t.sub);
    ASSERT_EQ(run("/dir/sub", NL_OP_LOOKUP, 0).error, 0);  // cached, then purged by the removal
    lookupfs::remove(t.sub);
    EXPECT_EQ(getcwd_of(64, 64).error, ENOENT);
    chdir_to(e, 1);
    EXPECT_EQ(refs(), before);
}

// A directory read that fails with EINVAL is started again, three times
// at most; one that gives nothing without reporting the end ends the
// scan instead of repeating it for ever.
TEST_F(Getcwd, ScansRetryThreeTimesAndNeverSpin) {
    chdir_to(e, t.dir);
    struct Case {
        int einval;
        bool stall;
        int error;
    };
    const Case cases[] = {{0, false, 0}, {3, false, 0}, {4, false, EINVAL}, {0, true, ENOENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.einval);
        lookupfs::st.readdir_einval = c.einval;
        lookupfs::st.readdir_stall = c.stall;
        const int reads = lookupfs::st.readdirs;
        const getcwd_result r = getcwd_of(64, 64);
        EXPECT_EQ(r.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(r.path, "/dir");
        }
        EXPECT_LE(lookupfs::st.readdirs - reads, 5);
    }
    lookupfs::st.readdir_stall = false;
    lookupfs::st.readdir_einval = 0;
    chdir_to(e, 1);
}

TEST_F(Getcwd, DirectoriesUnderARootAndProcessesUnderAChroot) {
    struct vnode* dir = lookupfs::vnode_of(t.dir);
    struct vnode* sub = lookupfs::vnode_of(t.sub);
    struct vnode* bin = lookupfs::vnode_of(t.bin);
    struct vnode* inner = lookupfs::vnode_of(t.inner);
    struct vnode* root = lookupfs::vnode_of(1);
    EXPECT_EQ(vn_isunder(sub, dir, curlwp), 1);
    EXPECT_EQ(vn_isunder(dir, dir, curlwp), 1);
    EXPECT_EQ(vn_isunder(bin, dir, curlwp), 0);
    EXPECT_EQ(vn_isunder(inner, root, curlwp), 1);
    EXPECT_EQ(vn_isunder(root, dir, curlwp), 0);

    // proc_isunder: the other process's root against ours.
    struct cwdinfo other = {};
    rw_init(&other.dirs_lock);
    struct proc p = {};
    p.p_cwdi = &other;
    EXPECT_EQ(proc_isunder(&p, curlwp), 1);  // neither chrooted
    other.root_dir = sub;
    EXPECT_EQ(proc_isunder(&p, curlwp), 1);  // any process, seen unchrooted
    e.cwdi()->root_dir = dir;
    EXPECT_EQ(proc_isunder(&p, curlwp), 1);
    other.root_dir = bin;
    EXPECT_EQ(proc_isunder(&p, curlwp), 0);
    other.root_dir = nullptr;
    EXPECT_EQ(proc_isunder(&p, curlwp), 0);  // unchrooted, seen from a chroot
    e.cwdi()->root_dir = nullptr;

    // The chrooted process's ".." never leaves its root, even from a
    // directory reached outside it: that is logged and answered with the
    // root.
    e.cwdi()->root_dir = dir;
    vref(dir);
    (void)host::console_take();
    struct pathbuf* pb = pathbuf_create("../..");
    struct namei_request req = {};
    req.pathbuf = pb;
    req.comp.op = NL_OP_LOOKUP;
    req.comp.cred = kauth_cred_get();
    req.start_dir = bin;
    ASSERT_EQ(namei(&req), 0);
    EXPECT_EQ(req.result_vp, dir);
    vrele(req.result_vp);
    pathbuf_destroy(pb);
    EXPECT_NE(host::console_take().find("detected outside of its chroot"), std::string::npos);
    vrele(e.cwdi()->root_dir);
    e.cwdi()->root_dir = nullptr;

    for (struct vnode* vp : {dir, sub, bin, inner, root}) vrele(vp);
}

TEST_F(Getcwd, VnodeToPathNamesAVnodeThroughTheCache) {
    ASSERT_EQ(run("/mnt/inner", NL_OP_LOOKUP, 0).error, 0);
    struct vnode* inner = lookupfs::vnode_of(t.inner);
    char path[64];
    ASSERT_EQ(vnode_to_path(path, sizeof path, inner, curlwp, curlwp->l_proc), 0);
    EXPECT_STREQ(path, "/mnt/inner");
    EXPECT_EQ(vnode_to_path(path, 6, inner, curlwp, curlwp->l_proc), ERANGE);
    cache_purge(inner);
    EXPECT_EQ(vnode_to_path(path, sizeof path, inner, curlwp, curlwp->l_proc), ENOENT);
    vrele(inner);
}

TEST_F(Getcwd, RecordsAreSharedCountedAndCopied) {
    cwd_sys_init();
    struct cwdinfo* cwdi = e.cwdi();
    struct vnode* root = cwdi->cwd_dir;
    const unsigned refs_before = root->v_usecount;
    struct cwdinfo* copy = cwdinit();
    EXPECT_EQ(copy->cwd_dir, root);
    EXPECT_EQ(copy->file_mask, 022);
    EXPECT_EQ(copy->share_count, 1u);
    EXPECT_EQ(root->v_usecount, refs_before + 1);
    struct proc p2 = {};
    cwdshare(&p2);
    EXPECT_EQ(p2.p_cwdi, cwdi);
    EXPECT_EQ(cwdi->share_count, 2u);
    cwdfree(p2.p_cwdi);
    EXPECT_EQ(cwdi->share_count, 1u);
    cwdfree(copy);
    EXPECT_EQ(root->v_usecount, refs_before);

    // Exec: a shared record is replaced by a private copy, whose
    // emulation root is let go; the shared one keeps its own.
    struct vnode* emul = lookupfs::vnode_of(t.emul);
    cwdi->emul_dir = emul;
    cwdi->share_count = 2;
    struct proc* p = curlwp->l_proc;
    cwdexec(p);
    ASSERT_NE(p->p_cwdi, cwdi);
    EXPECT_EQ(p->p_cwdi->emul_dir, nullptr);
    EXPECT_EQ(p->p_cwdi->cwd_dir, root);
    EXPECT_EQ(cwdi->share_count, 1u);
    EXPECT_EQ(cwdi->emul_dir, emul);
    EXPECT_EQ(emul->v_usecount, 1u);
    cwdfree(p->p_cwdi);
    p->p_cwdi = cwdi;  // the fixture's record, as before
    EXPECT_EQ(root->v_usecount, refs_before);

    // A process without a current directory has no path.
    struct vnode* cwd = cwdi->cwd_dir;
    cwdi->cwd_dir = nullptr;
    EXPECT_EQ(getcwd_of(64, 64).error, ENOENT);
    cwdi->cwd_dir = cwd;
}

}  // namespace
