// Declarations of the file-system services the vnode layer calls before
// their own code exists (vfs/vfs_standin.cpp); each owner's header takes
// its part over when it lands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/vnode.h"
#include "vfs/miscfs/deadfs/deadfs.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "vfs/miscfs/specfs/specdev.h"

struct mount;
struct uvm_ractx;
struct vfsops;
struct vnodeopv_desc;

typedef uint64_t dev_t;

#define NOCRED ((kauth_cred_t) nullptr)
// vinvalbuf: write delayed buffers out before throwing them away.
#define V_SAVE 0x0001

