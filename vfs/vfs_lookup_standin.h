// Declarations of the services path lookup and the working directories
// call before their owners exist (vfs/vfs_lookup_standin.cpp).  Each
// owner's header takes its entry over when it lands.
#pragma once

#include <stddef.h>

#include "sys/mount.h"

struct vnode;

#include "sys/ktrace.h"  // KTRFAC_NAMEI, ktr_namei, ktr_namei2
