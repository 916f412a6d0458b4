// procfs on the board, through the mount call, under the production
// security models: the root listing, path lookups through the links and
// into a process directory, attributes and link texts, the memory file
// refused to an ordinary user and open to root, and the descriptor
// directory closed to another user.

#include "fs/procfs/procfs.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

#include "arch/arm/tests/user_window.h"
#include "kern/kern_module_standin.h"

namespace {

struct alignas(4096) user_page {
    char type[8];
    char path[16];
};
user_page upage;

int mount_procfs(const char* path, int flags, struct mount** mpp) {
    *mpp = nullptr;
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.type, "procfs", sizeof upage.type);
        strlcpy(upage.path, path, sizeof upage.path);
        struct procfs_args args = {PROCFS_ARGSVERSION, flags};
        register_t retval = 0;
        const int error =
            do_sys_mount(curlwp, nullptr, upage.type, upage.path, 0, &args, UIO_SYSSPACE, sizeof args, &retval);
        if (error != 0) return error;
    }
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, path) == 0) *mpp = m;
    mutex_exit(&mountlist_lock);
    return *mpp != nullptr ? 0 : ENOENT;
}

struct vnode* lookup_path(const char* path, namei_simple_flags_t how = NSM_NOFOLLOW_NOEMULROOT) {
    struct vnode* vp = nullptr;
    if (namei_simple_kernel(path, how, &vp) != 0) return nullptr;
    return vp;
}

int lookup_error(const char* path) {
    struct vnode* vp = nullptr;
    const int error = namei_simple_kernel(path, NSM_FOLLOW_NOEMULROOT, &vp);
    if (vp != nullptr) vrele(vp);
    return error;
}

int readlink_of(const char* path, char* out, size_t len) {
    struct vnode* vp = lookup_path(path);
    if (vp == nullptr) return ENOENT;
    struct iovec iov = {out, len - 1};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len - 1;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    const int error = VOP_READLINK(vp, &uio, kauth_cred_get());
    (void)VOP_UNLOCK(vp);
    out[len - 1 - uio.uio_resid] = '\0';
    vrele(vp);
    return error;
}

// Whether the root listing (read 32 bytes at a time) names `name`, and
// how many entries it has.
bool listed(struct vnode* dir, const char* name, int* count) {
    bool found = false;
    *count = 0;
    off_t off = 0;
    for (int guard = 0; guard < 512; guard++) {
        struct dirent d = {};
        struct iovec iov = {&d, 32};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = 32;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int eof = 0;
        (void)vn_lock(dir, LK_SHARED | LK_RETRY);
        const int error = VOP_READDIR(dir, &uio, kauth_cred_get(), &eof, nullptr, nullptr);
        (void)VOP_UNLOCK(dir);
        if (error != 0 || uio.uio_resid == 32) break;
        ++*count;
        if (d.d_namlen == strlen(name) && memcmp(d.d_name, name, d.d_namlen) == 0) found = true;
        off = uio.uio_offset;
    }
    return found;
}

// The open call's path with a truncation (as "echo kill > ctl" opens):
// 0 or its error; the file is closed again.
int open_truncating(const char* path) {
    struct pathbuf* pb = pathbuf_create(path);
    if (pb == nullptr) return ENOMEM;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = kauth_cred_get();
    int error = vn_open(&nd, FWRITE | O_TRUNC, 0);
    pathbuf_destroy(pb);
    if (error == 0) {
        (void)VOP_UNLOCK(nd.result_vp);
        error = vn_close(nd.result_vp, FWRITE, kauth_cred_get());
    }
    return error;
}

// The names of a listing read in calls of `bytes` each, joined by spaces,
// resumed at each call's returned offset.
int listing_text(struct vnode* dir, size_t bytes, char* out, size_t outlen) {
    char buf[4096];
    if (bytes > sizeof buf) return EINVAL;
    size_t used = 0;
    out[0] = '\0';
    off_t off = 0;
    for (int guard = 0; guard < 512; guard++) {
        struct iovec iov = {buf, bytes};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = bytes;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int eof = 0;
        (void)vn_lock(dir, LK_SHARED | LK_RETRY);
        const int error = VOP_READDIR(dir, &uio, kauth_cred_get(), &eof, nullptr, nullptr);
        (void)VOP_UNLOCK(dir);
        if (error != 0) return error;
        const size_t got = bytes - uio.uio_resid;
        if (got == 0) return 0;
        for (size_t at = 0; at < got; at += 32) {
            const auto* d = reinterpret_cast<const struct dirent*>(buf + at);
            if (used + d->d_namlen + 2 > outlen) return ENOSPC;
            memcpy(out + used, d->d_name, d->d_namlen);
            used += d->d_namlen;
            out[used++] = ' ';
            out[used] = '\0';
        }
        off = uio.uio_offset;
    }
    return ELOOP;
}

int open_as(struct vnode* vp, int mode) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_OPEN(vp, mode, kauth_cred_get());
    if (error == 0) (void)VOP_CLOSE(vp, mode, kauth_cred_get());
    (void)VOP_UNLOCK(vp);
    return error;
}

}  // namespace

KTEST_AT(procfs, mount_list_and_look_up_as_root_and_as_a_user, KTEST_POINT_ROOT) {
    if (vfs_getopsbyname("procfs") == nullptr) KT_ASSERT_EQ(modinfo_procfs.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    else vfs_delref(vfs_getopsbyname("procfs"));
    const int error = ffs_board::make_node_error("proc", VDIR, 0);
    KT_ASSERT_TRUE(error == 0 || error == EEXIST);
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_procfs("/proc", PROCFSMNT_LINUXCOMPAT, &mp), 0);
    KT_EXPECT_STREQ(mp->mnt_stat.f_fstypename, "procfs");
    KT_EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "procfs");

    const pid_t_k me = curlwp->l_proc->p_pid;
    char mine[16];
    snprintf(mine, sizeof mine, "%ld", static_cast<long>(me));
    char text[64];
    KT_EXPECT_EQ(readlink_of("/proc/curproc", text, sizeof text), 0);
    KT_EXPECT_STREQ(text, mine);
    KT_EXPECT_EQ(readlink_of("/proc/self", text, sizeof text), 0);
    KT_EXPECT_STREQ(text, "curproc");

    // Through both links into the caller's own directory.
    struct vnode* st = lookup_path("/proc/self/status", NSM_FOLLOW_NOEMULROOT);
    KT_ASSERT_NE(st, nullptr);
    KT_EXPECT_EQ(st->v_tag, VT_PROCFS);
    KT_EXPECT_EQ(VTOPFS(st)->pfs_pid, me);
    KT_EXPECT_EQ(VTOPFS(st)->pfs_type, PFSstatus);
    struct vattr va;
    (void)vn_lock(st, LK_SHARED | LK_RETRY);
    KT_EXPECT_EQ(VOP_GETATTR(st, &va, kauth_cred_get()), 0);
    (void)VOP_UNLOCK(st);
    KT_EXPECT_EQ(va.va_fileid, PROCFS_FILENO(me, PFSstatus, -1));
    KT_EXPECT_EQ(va.va_mode, 0444u);
    vrele(st);

    struct vnode* root = lookup_path("/proc");
    KT_ASSERT_NE(root, nullptr);
    KT_EXPECT_NE(root->v_vflag & VV_ROOT, 0);
    int n = 0;
    KT_EXPECT_TRUE(listed(root, mine, &n));
    KT_EXPECT_TRUE(listed(root, "version", &n));
    KT_EXPECT_GE(n, 4 + 1 + 8);
    KT_EXPECT_EQ(lookup_error("/proc/12a"), ENOENT);
    KT_EXPECT_EQ(lookup_error("/proc/99999"), ENOENT);

    char memp[32];
    snprintf(memp, sizeof memp, "/proc/%s/mem", mine);
    struct vnode* mem = lookup_path(memp);
    KT_ASSERT_NE(mem, nullptr);
    char fdp[32];
    snprintf(fdp, sizeof fdp, "/proc/%s/fd/0", mine);
    KT_EXPECT_EQ(open_as(mem, FREAD), 0);  // root, under the production models
    KT_EXPECT_EQ(open_truncating("/proc/curproc/ctl"), 0);

    {
        // An ordinary user: the same names, but not root's memory and not
        // root's descriptors.
        kauth_test::acting_as user(kauth_test::kUser);
        KT_EXPECT_EQ(readlink_of("/proc/self", text, sizeof text), 0);
        KT_EXPECT_STREQ(text, "curproc");
        KT_EXPECT_TRUE(listed(root, mine, &n));
        KT_EXPECT_EQ(open_as(mem, FREAD), EPERM);
        struct vnode* st2 = lookup_path("/proc/curproc/status", NSM_FOLLOW_NOEMULROOT);
        KT_ASSERT_NE(st2, nullptr);
        KT_EXPECT_EQ(open_as(st2, FREAD), 0);
        vrele(st2);
        KT_EXPECT_EQ(lookup_error(fdp), EACCES);
        KT_EXPECT_EQ(open_truncating("/proc/curproc/ctl"), EACCES);  // 0200, root's

        // Behind the curtain every process here is root's and hidden: a
        // listing resumed entry by entry is the listing read at once.
        const int saved = curtain;
        curtain = 1;
        static char whole[2048], steps[2048];
        KT_EXPECT_EQ(listing_text(root, 4096, whole, sizeof whole), 0);
        KT_EXPECT_EQ(listing_text(root, 32, steps, sizeof steps), 0);
        KT_EXPECT_STREQ(steps, whole);
        KT_EXPECT_STREQ(whole, ". .. curproc self meminfo cpuinfo uptime mounts devices stat loadavg version ");
        // Nor found by name: its files would show what the listing hides.
        KT_EXPECT_EQ(lookup_error(memp), ENOENT);
        curtain = saved;
    }
    vrele(mem);
    vrele(root);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
}
