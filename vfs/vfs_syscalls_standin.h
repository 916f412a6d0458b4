// Declarations of the descriptor-table services the file-system calls use
// (vfs/vfs_syscalls_standin.cpp) until their owners exist; the stand-ins
// of the descriptor I/O engines, the quota wrappers and the VFS hooks are
// declared in their owners' headers, included here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "kern/kern_descrip_standin.h"
#include "sys/quotactl.h"
#include "sys/syscallargs_descrip.h"
#include "sys/vfs_hooks.h"
#include "sys/uio.h"

struct file;
struct iovec;
struct lwp;
struct mount;
struct proc;

extern "C" {
// Descriptors.  fd_getvnode: the vnode file at fd with a use count held
// (fd_putfile releases it), EBADF when not open, EINVAL for another type.
int fd_getvnode(unsigned fd, struct file** fpp);
// Reserves the lowest free descriptor and a fresh file object.
int fd_allocfile(struct file** fpp, int* fdp);
// Installs a reserved descriptor's file; undoes a reservation.
void fd_affix(struct proc* p, struct file* fp, unsigned fd);
void fd_abort(struct proc* p, struct file* fp, unsigned fd);
// The duplication a device open asked for through l_dupfd.
int fd_dupopen(int old, int* newp, int mode, int error);
void fd_set_exclose(struct lwp* l, int fd, bool exclose);

}
