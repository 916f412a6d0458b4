// Declarations of the services mounting and the vnode utilities call
// before their owners exist (vfs/vfs_mount_standin.cpp); each owner's
// header takes its part over when it lands.
#pragma once

#include <stdint.h>

#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/vnode.h"
#include "vfs/miscfs/specfs/specdev.h"

struct mount;

extern "C" {
// VM system: the page cache's idea of the file size.
void uvm_vnp_setsize(struct vnode* vp, int64_t newsize);
}
