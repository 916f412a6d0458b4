// Stand-ins for the services the generic vnode operations and the vnode
// file operations call before their owners exist
// (vfs/vfs_vnops_standin.h, sys/namei.h, sys/mount.h, sys/file.h).  Weak, so each owner's code
// replaces them.

#include "vfs/vfs_vnops_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"

extern "C" {

// stand-in: devices (the zero device's number).
__attribute__((weak)) dev_t zerodev = 12;


}  // extern "C"
