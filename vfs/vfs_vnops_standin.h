// Declarations of the services the generic vnode operations and the vnode
// file operations call before their owners exist
// (vfs/vfs_vnops_standin.cpp); each owner's header takes its part over
// when it lands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"

struct file;
struct mount;
struct statvfs;
struct vnode;
struct uvm_ractx;

extern "C" {
// Vnode utilities: the mount's identity fields into sbp (nothing when sbp
// is the mount's own record).
void copy_statvfs_info(struct statvfs* sbp, const struct mount* mp);
// Descriptors: the restart slot's do-nothing routine.
void fnullop_restart(struct file* fp);
// VM system (vnode pager read-ahead).
struct uvm_ractx* uvm_ra_allocctx(void);
}

typedef uint64_t dev_t;
extern "C" {
// Devices: the zero device's number (mapped as anonymous memory).
extern dev_t zerodev;
}
