// Stand-ins for the services the file-system calls use
// (vfs/vfs_syscalls_standin.h).  Weak, so the owners' definitions replace
// them.

#include "vfs/vfs_syscalls_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: descriptor I/O.  No transfer engine: the descriptor is given
// back and nothing moves.
__attribute__((weak)) int dofileread(int fd, struct file*, void*, size_t, off_t*, int, register_t*) {
    // The descriptor reference the caller passes in is dropped even though the call fails, because
    // callers of these engines leave that step to them. A caller that also released it after
    // ENOSYS would drop the same reference twice.
    fd_putfile(static_cast<unsigned>(fd));
    return ENOSYS;
}
__attribute__((weak)) int dofilewrite(int fd, struct file*, const void*, size_t, off_t*, int, register_t*) {
    // Same rule as the read side: the reference ends here whatever the result, and neither the
    // buffer, the offset nor the return register is touched.
    fd_putfile(static_cast<unsigned>(fd));
    return ENOSYS;
}
// The vector forms get a descriptor number but no struct file, so there is no reference to put
// back and the error is the whole job. The iovec is not read and the offset stays where it was.
__attribute__((weak)) int do_filereadv(int, const struct iovec*, int, off_t*, int, register_t*) { return ENOSYS; }
__attribute__((weak)) int do_filewritev(int, const struct iovec*, int, off_t*, int, register_t*) { return ENOSYS; }

// stand-in: quota wrappers.  No file system here keeps quotas.
__attribute__((weak)) int vfs_quotactl_stat(struct mount*, struct quotastat*) { return EOPNOTSUPP; }
// The result structure is left unwritten here, as in the other calls that return data, so a caller
// must look at the error before it reads the structure.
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
// Neither the key and value arrays nor the returned count is set, so after the error the count
// still holds what the caller put there.
__attribute__((weak)) int vfs_quotactl_cursorget(struct mount*, struct quotakcursor*, struct quotakey*,
                                                 struct quotaval*, unsigned, unsigned*) {
    return EOPNOTSUPP;
}
// The end flag stays unset as well: a loop that tests it without checking the error first would
// run on an uninitialized value.
__attribute__((weak)) int vfs_quotactl_cursoratend(struct mount*, struct quotakcursor*, int*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_cursorrewind(struct mount*, struct quotakcursor*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_quotaon(struct mount*, int, const char*) { return EOPNOTSUPP; }
__attribute__((weak)) int vfs_quotactl_quotaoff(struct mount*, int) { return EOPNOTSUPP; }

// stand-in: VFS hooks.  No hook is registered.
__attribute__((weak)) int vfs_hooks_reexport(struct mount*, const char*, void*) { return EJUSTRETURN; }

}  // extern "C"
