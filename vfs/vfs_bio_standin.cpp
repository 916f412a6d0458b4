// Stand-ins for the services the buffer cache uses, until their owners
// exist; weak.

#include "vfs/vfs_bio_standin.h"

#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" {
// stand-in: syncer.  No wheel yet: a vnode is only marked as on it.
__attribute__((weak)) time_t filedelay = 30;
__attribute__((weak)) time_t dirdelay = 15;
__attribute__((weak)) time_t metadelay = 10;

__attribute__((weak)) void vn_syncer_add_to_worklist(struct vnode* vp, int) { vp->v_iflag |= VI_ONWORKLST; }

__attribute__((weak)) void vn_syncer_remove_from_worklist(struct vnode* vp) { vp->v_iflag &= ~VI_ONWORKLST; }

// stand-in: file-system transactions.  No copy-on-write hooks.
__attribute__((weak)) int fscow_run(struct buf*, bool) { return 0; }
}
