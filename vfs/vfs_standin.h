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
}
