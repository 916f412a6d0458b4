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

// stand-in: VFS hooks.  No hook is registered.
__attribute__((weak)) int vfs_hooks_reexport(struct mount*, const char*, void*) { return EJUSTRETURN; }

}  // extern "C"
