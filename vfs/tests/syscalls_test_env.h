// A tmpfs root for the host tests of the file-system calls: the VM and
// vnode layers brought up as the tmpfs tests do, a tmpfs mounted as the
// system root (mode 0777, owned by root) and the test thread's current
// directory, a vnode-scope listener that privileges root as the superuser
// model does, and a second tmpfs that can be mounted on a directory.
// The calls' handlers are called as the system-call layer would, with the
// host's memory standing for user space.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <machine/cpu.h>
#include <string.h>

#include "fs/tmpfs/tmpfs.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/percpu.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace fscalls_test {

// Mode and flag bits (sys/stat.h cannot share a file with the host's
// headers).
constexpr mode_t kIfChr = 0020000;
// The file type is a value in the top four bits, not a set of flags: kIfLnk (0120000) contains the
// bits of both kIfReg and kIfChr. Compare it under a mask of 0170000; do not test single bits.
constexpr mode_t kIfDir = 0040000;
constexpr mode_t kIfReg = 0100000;
constexpr mode_t kIfLnk = 0120000;
constexpr mode_t kIfWht = 0160000;
constexpr unsigned long kUfAppend = 0x00000004;

// Sets one argument of a call's record.
#define ARG(rec, name, value) ((rec).name.datum = (value))

// Allows everything to effective user 0. For others, or with no credential, it defers, which
// leaves the decision to the other listeners and is not a refusal.
inline int root_vnode_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KA_ALLOW : KA_DEFER;
}

// Each test gets a new page layer, vnode layer and root file system. SetUp replaces the global
// root, the process's directories and the vnode limit and keeps the old values in the saved_
// members; TearDown puts them back. The call wrappers return the handler's error number, 0 for
// success, and share rv for the returned values.
struct tmpfs_root : ::testing::Test {
    vaddr_t kvm_start = 0, kvm_end = 0;
    struct mount* mp = nullptr;
    struct mount* covering = nullptr;  // the second tmpfs, while mounted on a directory
    struct vnode* covered = nullptr;
    struct cwdinfo cwdi = {};
    struct cwdinfo* saved_cwdi = nullptr;
    struct vnode* saved_root = nullptr;
    kauth_listener_t vnode_listener = nullptr;
    int saved_desired = 0;
    kauth_test::actor who;
    register_t rv[2] = {};

    void SetUp() override {
        rnd_reset_for_test();
        rnd_init();
        // The arena is made once per program, but the CPU's own area is tested separately, since a
        // reset CPU record loses it.
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        host::softints_enable(true);
        cprng_fast_init();
        host::uvm_reset();
        host::uvm_pmap_standin(true);
        uvmexp = {};
        // Forget the physical segments of the previous test, so that the one loaded below is the
        // first and only one.
        memset(vm_physmem, 0, sizeof vm_physmem);
        vm_nphysseg = 0;
        virtual_space_start = virtual_space_end = 0;
        uvm_setpagesize();
        // Page frames 0x100 up to 0x900, all of them available: 0x800 = 2048 pages.
        uvm_page_physload(0x100, 0x900, 0x100, 0x900, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        // Saved before it is changed and set before vntblinit, so the vnode layer starts with the
        // test's limit.
        saved_desired = desiredvnodes;
        desiredvnodes = 778;
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        // The type stays attached from one test to the next, so just the first test attaches it.
        // In later ones the lookup takes a reference, which is returned at once.
        if (vfs_getopsbyname("tmpfs") == nullptr) ASSERT_EQ(vfs_attach(&tmpfs_vfsops), 0);
        else vfs_delref(&tmpfs_vfsops);
        kauth_test::models_up();
        vnode_listener = kauth_listen_scope(KAUTH_SCOPE_VNODE, root_vnode_cb, nullptr);

        mp = new_tmpfs(0777);
        ASSERT_NE(mp, nullptr);
        struct vnode* root = nullptr;
        // vfs_root returns the vnode locked and referenced. The lock is dropped below, and the
        // reference becomes the one rootvnode holds.
        ASSERT_EQ(mp->mnt_op->vfs_root(mp, &root), 0);
        (void)VOP_UNLOCK(root);
        saved_root = rootvnode;
        rootvnode = root;
        rw_init(&cwdi.dirs_lock);
        // A second reference, for the current directory. TearDown releases the two separately, so
        // both must exist.
        vref(root);
        cwdi.cwd_dir = root;
        // The usual mask: a file asked for with 0666 is created with 0644, while the wrappers'
        // defaults of 0755 and 0644 pass unchanged.
        cwdi.file_mask = 022;
        cwdi.share_count = 1;
        saved_cwdi = curlwp->l_proc->p_cwdi;
        // From here on relative paths start at the tmpfs root as well, as absolute ones do through
        // rootvnode.
        curlwp->l_proc->p_cwdi = &cwdi;
        who.set(kauth_test::kRoot);
    }

    void TearDown() override {
        // The second tmpfs goes first, because it holds a vnode of the root file system that is
        // unmounted below.
        uncover();
        // Take the process off cwdi before its directory reference is dropped, so that no lookup
        // can start from a released vnode.
        curlwp->l_proc->p_cwdi = saved_cwdi;
        vrele(cwdi.cwd_dir);
        struct vnode* root = rootvnode;
        rootvnode = saved_root;
        vrele(root);
        // Comes after both references to the root vnode are gone; MNT_FORCE clears away vnodes a
        // test left in use.
        EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, MNT_FORCE), 0);
        kauth_unlisten_scope(vnode_listener);
        desiredvnodes = saved_desired;
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        // Cleared together with the generator below, so that the next SetUp builds both anew and
        // nothing keeps a stale pointer.
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }

    // Calls the file system's mount operation directly, with no path, so the caller must link the
    // mount into the name space itself. It reports failure with null, because ASSERT_ macros can
    // be used just in functions that return void.
    static struct mount* new_tmpfs(uint32_t mode) {
        struct tmpfs_args a{};
        a.ta_version = TMPFS_ARGS_VERSION;
        a.ta_root_uid = 0;
        a.ta_root_gid = 0;
        a.ta_root_mode = mode;
        size_t len = sizeof a;
        struct mount* m = vfs_mountalloc(&tmpfs_vfsops, nullptr);
        // A new mount comes back busy; release it before it is used.
        vfs_unbusy(m, false, nullptr);
        if (m->mnt_op->vfs_mount(m, nullptr, &a, &len) != 0) {
            // The mount operation failed, so there is nothing to unmount and the bare structure is
            // destroyed.
            vfs_destroy(m);
            return nullptr;
        }
        return m;
    }

    // Mounts a second tmpfs on the directory path.
    void cover(const char* path) {
        // There is one pair of members, so one directory can be covered at a time; call uncover
        // before covering another.
        ASSERT_EQ(covered, nullptr);
        // The lookup's reference on the directory is kept in covered for as long as the mount
        // lasts; uncover drops it.
        ASSERT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &covered), 0);
        covering = new_tmpfs(0777);
        ASSERT_NE(covering, nullptr);
        // Both links are needed: v_mountedhere takes a lookup down into the new file system, and
        // mnt_vnodecovered takes ".." back out of it.
        covering->mnt_vnodecovered = covered;
        covered->v_mountedhere = covering;
    }
    void uncover() {
        // Nothing is covered in most tests, and TearDown calls this regardless.
        if (covered == nullptr) return;
        // Cut both links before the unmount, so that no lookup can cross into a file system that
        // is going away.
        covered->v_mountedhere = nullptr;
        covering->mnt_vnodecovered = nullptr;
        EXPECT_EQ(covering->mnt_op->vfs_unmount(covering, MNT_FORCE), 0);
        vrele(covered);
        covered = nullptr;
        covering = nullptr;
    }

    // ---- the calls ----
    int mkdir(const char* p, mode_t m = 0755) {
        // The braces zero the record, so an argument that is not set reaches the handler as 0.
        sys_mkdir_args a{};
        ARG(a, path, p);
        ARG(a, mode, m);
        return sys_mkdir(curlwp, &a, rv);
    }
    // Makes a regular file through mknod, so a test gets an empty file with no descriptor to
    // close. The type is added here: 0644 becomes 0100644.
    int create(const char* p, mode_t m = 0644) {
        sys___mknod50_args a{};
        ARG(a, path, p);
        ARG(a, mode, kIfReg | m);
        ARG(a, dev, 0);
        return sys___mknod50(curlwp, &a, rv);
    }
    int mkfifo(const char* p, mode_t m = 0644) {
        sys_mkfifo_args a{};
        ARG(a, path, p);
        ARG(a, mode, m);
        return sys_mkfifo(curlwp, &a, rv);
    }
    // Here the caller supplies the type bits in m, for example kIfChr | 0600.
    int mknod(const char* p, mode_t m, dev_t d) {
        sys___mknod50_args a{};
        ARG(a, path, p);
        ARG(a, mode, m);
        ARG(a, dev, d);
        return sys___mknod50(curlwp, &a, rv);
    }
    int link(const char* from, const char* to) {
        sys_link_args a{};
        ARG(a, path, from);
        ARG(a, link, to);
        return sys_link(curlwp, &a, rv);
    }
    int linkat(const char* from, const char* to, int flags) {
        sys_linkat_args a{};
        // AT_FDCWD makes relative names start at the current directory, so with flags 0 this
        // resolves names as link does.
        ARG(a, fd1, AT_FDCWD);
        ARG(a, name1, from);
        ARG(a, fd2, AT_FDCWD);
        ARG(a, name2, to);
        ARG(a, flags, flags);
        return sys_linkat(curlwp, &a, rv);
    }
    int symlink(const char* target, const char* p) {
        sys_symlink_args a{};
        // path is the text stored in the link, which need not name anything that exists; link is
        // the new name.
        ARG(a, path, target);
        ARG(a, link, p);
        return sys_symlink(curlwp, &a, rv);
    }
    int unlink(const char* p) {
        sys_unlink_args a{};
        ARG(a, path, p);
        return sys_unlink(curlwp, &a, rv);
    }
    int rmdir(const char* p) {
        sys_rmdir_args a{};
        ARG(a, path, p);
        return sys_rmdir(curlwp, &a, rv);
    }
    int undelete(const char* p) {
        sys_undelete_args a{};
        ARG(a, path, p);
        return sys_undelete(curlwp, &a, rv);
    }
    int rename(const char* from, const char* to) {
        sys_rename_args a{};
        ARG(a, from, from);
        ARG(a, to, to);
        return sys_rename(curlwp, &a, rv);
    }
    // Takes the same arguments as rename but goes to the other handler, so a test can try both on
    // one pair of names.
    int posix_rename(const char* from, const char* to) {
        sys___posix_rename_args a{};
        ARG(a, from, from);
        ARG(a, to, to);
        return sys___posix_rename(curlwp, &a, rv);
    }
    int chflags(const char* p, unsigned long f) {
        sys_chflags_args a{};
        ARG(a, path, p);
        ARG(a, flags, f);
        return sys_chflags(curlwp, &a, rv);
    }
    int chmod(const char* p, mode_t m) {
        sys_chmod_args a{};
        ARG(a, path, p);
        ARG(a, mode, m);
        return sys_chmod(curlwp, &a, rv);
    }
    // By the usual rule an id of -1 leaves that owner or group as it is.
    int chown(const char* p, uid_t u, gid_t g) {
        sys_chown_args a{};
        ARG(a, path, p);
        ARG(a, uid, u);
        ARG(a, gid, g);
        return sys_chown(curlwp, &a, rv);
    }
    int posix_chown(const char* p, uid_t u, gid_t g) {
        sys___posix_chown_args a{};
        ARG(a, path, p);
        ARG(a, uid, u);
        ARG(a, gid, g);
        return sys___posix_chown(curlwp, &a, rv);
    }
    // A null ts means the current time for both stamps; otherwise it points to two entries, access
    // time and then modification time. With flag 0 a final symbolic link is followed.
    int utimensat(const char* p, const struct timespec* ts, int flag = 0) {
        sys_utimensat_args a{};
        ARG(a, fd, AT_FDCWD);
        ARG(a, path, p);
        ARG(a, tptr, ts);
        ARG(a, flag, flag);
        return sys_utimensat(curlwp, &a, rv);
    }
    int truncate(const char* p, off_t len) {
        sys_truncate_args a{};
        ARG(a, path, p);
        ARG(a, length, len);
        return sys_truncate(curlwp, &a, rv);
    }

    // ---- looking ----
    // The attributes of path (a final link not followed); ENOENT etc.
    static int attr(const char* path, struct vattr* va) {
        struct vnode* vp = nullptr;
        int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
        if (error != 0) return error;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        // No early return on an error here: vput must still drop the lock and the reference that
        // the lookup gave.
        error = VOP_GETATTR(vp, va, NOCRED);
        vput(vp);
        return error;
    }
    // Any error counts as absent, not just ENOENT. A dangling symbolic link counts as present,
    // because attr does not follow it.
    static bool exists(const char* path) {
        struct vattr va;
        return attr(path, &va) == 0;
    }
    // Equal numbers on one file system mean the same file, which is how a test can recognise a
    // hard link or a renamed file.
    static uint64_t fileid(const char* path) {
        struct vattr va;
        EXPECT_EQ(attr(path, &va), 0) << path;
        return va.va_fileid;
    }
    static uint32_t mode(const char* path) {
        struct vattr va;
        // EXPECT_ rather than ASSERT_, which cannot be used in a function that returns a value;
        // the path is added to the failure message.
        EXPECT_EQ(attr(path, &va), 0) << path;
        return va.va_mode;
    }
};

}  // namespace fscalls_test
