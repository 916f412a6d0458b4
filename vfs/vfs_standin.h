// Declarations of the file-system services the vnode layer calls before
// their own code exists (vfs/vfs_standin.cpp); each owner's header takes
// its part over when it lands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/vnode.h"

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
// Special devices.
extern int (**spec_vnodeop_p)(void*);
extern const struct vnodeopv_desc spec_vnodeop_opv_desc;
struct mount* spec_node_getmountedfs(struct vnode* vp);
void spec_node_revoke(struct vnode* vp);
void spec_node_destroy(struct vnode* vp);
dev_t spec_node_getrdev(struct vnode* vp);
int spec_node_lookup_by_dev(enum vtype type, dev_t dev, struct vnode** vpp);
// FIFO and dead vnodes.
extern int (**fifo_vnodeop_p)(void*);
extern const struct vnodeopv_desc fifo_vnodeop_opv_desc;
extern const struct vnodeopv_desc dead_vnodeop_opv_desc;
extern struct vfsops dead_vfsops;
// Syncer.
extern int (**sync_vnodeop_p)(void*);
extern const struct vnodeopv_desc sync_vnodeop_opv_desc;
void vfs_hooks_init(void);
// File-system transactions: 0, or EBUSY when wait is 0 and the mount is
// suspending.
int _fstrans_start(struct mount* mp, int lock_type, int wait);
void fstrans_done(struct mount* mp);
}
