// What the vnode layer's files share beyond sys/vnode.h: the headers of
// the special, FIFO and dead vnodes, the credential nobody holds (NOCRED)
// and vinvalbuf's flag.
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

