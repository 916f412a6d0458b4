// Stand-ins for the file-system services the vnode layer calls before they
// exist (vfs/vfs_standin.h, sys/mount.h).  Weak, so each owner's code
// replaces them.

#include "vfs/vfs_standin.h"

#include <machine/atomic.h>

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {


// stand-in: journal (no mount has one).
__attribute__((weak)) void wapbl_discard(struct wapbl*) {}

// stand-in: special devices (no device vnodes: none is mounted on, none
// is found by its number).
__attribute__((weak)) struct mount* spec_node_getmountedfs(struct vnode*) { return nullptr; }
__attribute__((weak)) void spec_node_revoke(struct vnode*) {}
__attribute__((weak)) void spec_node_destroy(struct vnode*) {}
__attribute__((weak)) dev_t spec_node_getrdev(struct vnode*) { return ~static_cast<dev_t>(0); }
__attribute__((weak)) int spec_node_lookup_by_dev(enum vtype, dev_t, struct vnode**) { return ENOENT; }
__attribute__((weak)) int (**spec_vnodeop_p)(void*);
static const struct vnodeopv_entry_desc spec_standin_entries[] = {
    {&vop_default_desc, vn_default_error},
    {nullptr, nullptr},
};
__attribute__((weak)) extern const struct vnodeopv_desc spec_vnodeop_opv_desc = {&spec_vnodeop_p,
                                                                                 spec_standin_entries};

// stand-in: FIFO vnodes (every operation EOPNOTSUPP).
__attribute__((weak)) int (**fifo_vnodeop_p)(void*);
__attribute__((weak)) extern const struct vnodeopv_desc fifo_vnodeop_opv_desc = {&fifo_vnodeop_p,
                                                                                 spec_standin_entries};

// stand-in: dead vnodes (EBADF, except the lock, unlock, islocked and
// inactive operations, which reclaimed vnodes need).
static int dead_standin_error(void*) { return EBADF; }
static int dead_standin_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    *ap->a_recycle = false;
    rw_exit(&ap->a_vp->v_lock);
    return 0;
}
static const struct vnodeopv_entry_desc dead_standin_entries[] = {
    {&vop_default_desc, dead_standin_error},   {&vop_lock_desc, genfs_deadlock},
    {&vop_unlock_desc, genfs_deadunlock},   {&vop_islocked_desc, genfs_islocked},
    {&vop_inactive_desc, dead_standin_inactive}, {nullptr, nullptr},
};
__attribute__((weak)) int (**dead_vnodeop_p)(void*);
__attribute__((weak)) extern const struct vnodeopv_desc dead_vnodeop_opv_desc = {&dead_vnodeop_p,
                                                                                 dead_standin_entries};
static const struct vnodeopv_desc* const dead_standin_descs[] = {&dead_vnodeop_opv_desc, nullptr};
static constexpr struct vfsops dead_standin_vfsops() {
    struct vfsops v{};
    v.vfs_name = "dead";
    v.vfs_opv_descs = dead_standin_descs;
    return v;
}
__attribute__((weak)) struct vfsops dead_vfsops = dead_standin_vfsops();


}  // extern "C"
