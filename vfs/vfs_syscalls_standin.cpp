// Stand-ins for the services the file-system calls use
// (vfs/vfs_syscalls_standin.h).  Weak, so the owners' definitions replace
// them.

#include "vfs/vfs_syscalls_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: descriptors.  No descriptor table exists: nothing is open and
// nothing can be reserved.
__attribute__((weak)) int fd_getvnode(unsigned, struct file**) { return EBADF; }
__attribute__((weak)) int fd_allocfile(struct file**, int*) { return EMFILE; }
__attribute__((weak)) void fd_affix(struct proc*, struct file*, unsigned) {}
__attribute__((weak)) void fd_abort(struct proc*, struct file*, unsigned) {}
__attribute__((weak)) int fd_dupopen(int, int*, int, int) { return EBADF; }
__attribute__((weak)) void fd_set_exclose(struct lwp*, int, bool) {}

// stand-in: descriptor I/O.  Without a table no descriptor reaches these.
__attribute__((weak)) int dofileread(int fd, struct file*, void*, size_t, off_t*, int, register_t*) {
    fd_putfile(static_cast<unsigned>(fd));
    return EBADF;
}
__attribute__((weak)) int dofilewrite(int fd, struct file*, const void*, size_t, off_t*, int, register_t*) {
    fd_putfile(static_cast<unsigned>(fd));
    return EBADF;
}
__attribute__((weak)) int do_filereadv(int, const struct iovec*, int, off_t*, int, register_t*) { return EBADF; }
__attribute__((weak)) int do_filewritev(int, const struct iovec*, int, off_t*, int, register_t*) { return EBADF; }

// stand-in: quota wrappers.  No file system here keeps quotas.
__attribute__((weak)) int vfs_quotactl_stat(struct mount*, struct quotastat*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_idtypestat(struct mount*, int, struct quotaidtypestat*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_objtypestat(struct mount*, int, struct quotaobjtypestat*) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int vfs_quotactl_get(struct mount*, const struct quotakey*, struct quotaval*) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int vfs_quotactl_put(struct mount*, const struct quotakey*, const struct quotaval*) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int vfs_quotactl_del(struct mount*, const struct quotakey*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_cursoropen(struct mount*, struct quotakcursor*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_cursorclose(struct mount*, struct quotakcursor*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_cursorskipidtype(struct mount*, struct quotakcursor*, int) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int vfs_quotactl_cursorget(struct mount*, struct quotakcursor*, struct quotakey*,
                                                 struct quotaval*, unsigned, unsigned*) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int vfs_quotactl_cursoratend(struct mount*, struct quotakcursor*, int*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_cursorrewind(struct mount*, struct quotakcursor*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_quotaon(struct mount*, int, const char*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_quotaoff(struct mount*, int) { return EOPNOTSUPP; }

// stand-in: VFS hooks.  No hook is registered.
__attribute__((weak)) int vfs_hooks_reexport(struct mount*, const char*, void*) { return EJUSTRETURN; }

}  // extern "C"
