// Stand-ins for the services mounting and the vnode utilities call
// (vfs/vfs_mount_standin.h, sys/namei.h, sys/filedesc.h).  Weak, so each
// owner's code replaces them.

#include "vfs/vfs_mount_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_standin.h"

extern "C" {

// stand-in: special devices (no device record).
__attribute__((weak)) void spec_node_init(struct vnode*, dev_t) {}

}  // extern "C"
