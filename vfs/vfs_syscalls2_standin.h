// Declarations of the descriptor services the name, attribute and
// extended-attribute calls use before their owners exist
// (vfs/vfs_syscalls2_standin.cpp); each owner's header takes its entry over
// when it lands.
#pragma once

#include "sys/namei.h"

struct file;
struct lwp;
struct vnode;

extern "C" {
// Descriptor-relative lookup: namei from the directory descriptor fdat
// (AT_FDCWD: the current directory).
[[nodiscard]] int fd_nameiat(struct lwp* l, int fdat, struct namei_request* req);
[[nodiscard]] int fd_nameiat_simple_user(struct lwp* l, int fdat, const char* path, namei_simple_flags_t sflags,
                                         struct vnode** vp_ret);
// The vnode file open on fd, its use count held (fd_putfile gives it
// back); EBADF, or EINVAL for a file that is not a vnode.
[[nodiscard]] int fd_getvnode(unsigned fd, struct file** fpp);
}
