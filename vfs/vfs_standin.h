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
struct wapbl;
struct uvm_ractx;
struct vfsops;
struct vnodeopv_desc;

typedef uint64_t dev_t;

#define NOCRED ((kauth_cred_t) nullptr)
// vinvalbuf: write delayed buffers out before throwing them away.
#define V_SAVE 0x0001
// File-system transaction kinds.
#define FSTRANS_LAZY 1
#define FSTRANS_SHARED 2

extern "C" {
// Journal.
void wapbl_discard(struct wapbl* wl);
// Syncer.
extern int (**sync_vnodeop_p)(void*);
extern const struct vnodeopv_desc sync_vnodeop_opv_desc;
void vfs_hooks_init(void);
// File-system transactions: 0, or EBUSY when wait is 0 and the mount is
// suspending.
int _fstrans_start(struct mount* mp, int lock_type, int wait);
void fstrans_done(struct mount* mp);
}
