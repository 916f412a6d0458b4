// Declarations of the file-system services the kern nodes use
// (kern/vfs_subr_standin.cpp) until the file-system layer exists.
#pragma once

#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"

extern "C" {
// The handler of kern.vnode.
int sysctl_kern_vnode(SYSCTLFN_ARGS);
}
