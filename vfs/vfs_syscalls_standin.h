// The services the file-system calls use whose owners are not built yet:
// the descriptor I/O engines (sys/syscallargs_descrip.h), the quota
// wrappers (sys/quotactl.h) and the VFS hooks (sys/vfs_hooks.h), with
// stand-ins in vfs/vfs_syscalls_standin.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/filedesc.h"
#include "sys/quotactl.h"
#include "sys/syscallargs_descrip.h"
#include "sys/vfs_hooks.h"
#include "sys/uio.h"
