// The emulation root and the interpreter lookups over the tmpfs root: an
// emulation with the prefix "/emul/test" finds its root, its interpreter
// under it, and falls back to the real root when the walk under it fails;
// an interpreter variant by suffix is taken only when it exists.

#include "compat/common/compat_util.h"
#include "kern/tests/msgbuf_capture.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

void make_dir(const char* path) {
    const int error = do_sys_mkdir(path, 0755, UIO_SYSSPACE);
    KT_EXPECT_TRUE(error == 0 || error == EEXIST);
}

void make_file(const char* path) { KT_EXPECT_EQ(user_make_file(path, "x", 1, 0755), 0); }

// The file's vnode, referenced, or null.
struct vnode* vnode_of(const char* path) {
    struct vnode* vp = nullptr;
    return namei_simple_kernel(path, NSM_FOLLOW_NOEMULROOT, &vp) == 0 ? vp : nullptr;
}

void release(struct vnode* vp) {
    if (vp != nullptr) vrele(vp);
}

// The tree: /emul/test holds libexec/ld.elf_so; /compat_util/real-only
// exists under the real root only (no /emul/test/compat_util).
void make_tree() {
    make_dir("/emul");
    make_dir("/emul/test");
    make_dir("/emul/test/libexec");
    make_file("/emul/test/libexec/ld.elf_so");
    make_dir("/compat_util");
    make_file("/compat_util/real-only");
    make_dir("/libexec");
}

struct package {
    struct emul em{};
    struct execsw sw{};
    struct exec_package pack{};
    explicit package(const char* prefix) {
        em.e_name = "compat-test";
        em.e_path = prefix;
        sw.emul = &em;
        pack.execsw = &sw;
    }
    ~package() {
        release(pack.interp);
        release(pack.emul_root);
    }
};

}  // namespace

KTEST_AT(compat_util, interp_under_the_emulation_root, KTEST_POINT_ROOT) {
    make_tree();
    struct vnode* root = vnode_of("/emul/test");
    struct vnode* under = vnode_of("/emul/test/libexec/ld.elf_so");
    struct vnode* real_only = vnode_of("/compat_util/real-only");
    KT_ASSERT_TRUE(root != nullptr && under != nullptr && real_only != nullptr);
    {
        package p("/emul/test");
        KT_EXPECT_EQ(emul_find_interp(curlwp, &p.pack, "/libexec/ld.elf_so"), 0);
        KT_EXPECT_TRUE(p.pack.emul_root == root);
        KT_EXPECT_TRUE(p.pack.interp == under);
        // The walk under the root fails at its first component: the real
        // root's file, and the root stays.
        KT_EXPECT_EQ(emul_find_interp(curlwp, &p.pack, "/compat_util/real-only"), 0);
        KT_EXPECT_TRUE(p.pack.interp == real_only);
        KT_EXPECT_TRUE(p.pack.emul_root == root);
        KT_EXPECT_EQ(emul_find_interp(curlwp, &p.pack, "/compat_util/nowhere"), ENOENT);
        KT_EXPECT_TRUE(p.pack.interp == nullptr);
    }
    {
        // A prefix that is not there: no root, the real root's files.
        package p("/emul/absent");
        KT_EXPECT_EQ(emul_find_root(curlwp, &p.pack), 0);
        KT_EXPECT_TRUE(p.pack.emul_root == nullptr);
        KT_EXPECT_EQ(emul_find_interp(curlwp, &p.pack, "/compat_util/real-only"), 0);
        KT_EXPECT_TRUE(p.pack.interp == real_only);
    }
    {
        // Native: the interpreter path as named, from the real root.
        package p(nullptr);
        KT_EXPECT_EQ(emul_find_interp(curlwp, &p.pack, "/emul/test/libexec/ld.elf_so"), 0);
        KT_EXPECT_TRUE(p.pack.interp == under);
        KT_EXPECT_TRUE(p.pack.emul_root == nullptr);
        KT_EXPECT_EQ(emul_find_interp(curlwp, &p.pack, "/libexec/ld.elf_so-none"), ENOENT);
    }
    release(root);
    release(under);
    release(real_only);
}

KTEST_AT(compat_util, interp_variant_only_when_present, KTEST_POINT_ROOT) {
    make_tree();
    {
        package p(nullptr);
        char itp[MAXPATHLEN] = "/libexec/ld.elf_so";
        KT_EXPECT_EQ(compat_elf_check_interp(&p.pack, itp, "oabi"), ENOENT);
        KT_EXPECT_TRUE(p.pack.interp == nullptr);
        KT_EXPECT_EQ(strcmp(itp, "/libexec/ld.elf_so"), 0);
    }
    make_file("/libexec/ld.elf_so-oabi");
    struct vnode* variant = vnode_of("/libexec/ld.elf_so-oabi");
    KT_ASSERT_TRUE(variant != nullptr);
    {
        package p(nullptr);
        char itp[MAXPATHLEN] = "/libexec/ld.elf_so";
        KT_EXPECT_EQ(compat_elf_check_interp(&p.pack, itp, "oabi"), 0);
        KT_EXPECT_TRUE(p.pack.interp == variant);
        KT_EXPECT_EQ(strcmp(itp, "/libexec/ld.elf_so-oabi"), 0);
    }
    {
        // Under an emulation root its own variant comes first.
        make_file("/emul/test/libexec/ld.elf_so-oabi");
        struct vnode* own = vnode_of("/emul/test/libexec/ld.elf_so-oabi");
        package p("/emul/test");
        KT_EXPECT_EQ(emul_find_root(curlwp, &p.pack), 0);
        KT_EXPECT_TRUE(p.pack.emul_root != nullptr);
        char itp[MAXPATHLEN] = "/libexec/ld.elf_so";
        KT_EXPECT_EQ(compat_elf_check_interp(&p.pack, itp, "oabi"), 0);
        KT_EXPECT_TRUE(own != nullptr && p.pack.interp == own);
        release(own);
        KT_EXPECT_EQ(do_sys_unlink("/emul/test/libexec/ld.elf_so-oabi", UIO_SYSSPACE), 0);
    }
    release(variant);
    // Gone again for every later test.
    KT_EXPECT_EQ(do_sys_unlink("/libexec/ld.elf_so-oabi", UIO_SYSSPACE), 0);
}

// The report of an offset past 32 bits names the caller and the directory's
// mount, at error priority; the test thread has no terminal to print on.
KTEST_AT(compat_util, offset_report_names_the_mount, KTEST_POINT_ROOT) {
    make_tree();
    struct vnode* dvp = vnode_of("/compat_util");
    KT_ASSERT_TRUE(dvp != nullptr);
    char want[256];
    snprintf(want, sizeof want, "<3>sorvik30_getdents: dir offset too large on fs %s (mounted from %s)\n",
             dvp->v_mount->mnt_stat.f_mntonname, dvp->v_mount->mnt_stat.f_mntfromname);
    {
        ktest_log::own_msgbuf log;
        compat_offseterr(dvp, "sorvik30_getdents");
        KT_EXPECT_EQ(log.count(want), 1);
        KT_EXPECT_EQ(log.count("for emulated program"), 0);
    }
    KT_EXPECT_EQ(strcmp(dvp->v_mount->mnt_stat.f_mntonname, "/"), 0);
    release(dvp);
}
