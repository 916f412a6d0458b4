// The vnode tests' file system (vfs/tests/vnode_testfs.h).

#include "vfs/tests/vnode_testfs.h"

#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "vfs/vfs_internal.h"
#include "vfs/miscfs/genfs/genfs.h"

#include <machine/cpu.h>

namespace testfs {

// Backs the vnode tests with nodes held only in memory, one for each key in use. get leads through
// vcache_get to loadvnode, which allocates the node and hangs it on v_data; reclaim takes it out
// of the cache and frees it. The operations reach the vnode layer through vnodeop_p, filled from
// opv_descs. They share st, whose switches steer them and whose counters record the calls. Since
// mount clears st, a test sets its switches after mounting.
state st;
int (**vnodeop_p)(void*);

namespace {

int inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    st.inactive_calls++;
    st.inactive_lwp = curlwp;
    st.inactive_tick = hardclock_ticks;
    *ap->a_recycle = st.recycle;
    // The vnode lock is given up here, after a_recycle is set, so the caller must not count on
    // still holding it.
    rw_exit(&ap->a_vp->v_lock);
    return 0;
}

int reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    auto* n = static_cast<struct node*>(vp->v_data);
    // The sleep comes before vcache_remove, so the key stays in the cache for the whole delay and
    // a lookup can meet a vnode being reclaimed.
    if (st.reclaim_ticks > 0) (void)kpause("tfsrecl", false, st.reclaim_ticks, nullptr);
    // Reads the key inside the node, so it has to come before the node is freed.
    vcache_remove(vp->v_mount, &n->key, sizeof n->key);
    kmem_free(n, sizeof *n);
    vp->v_data = nullptr;
    st.reclaims++;
    return 0;
}

int loadvnode(struct mount*, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    st.loads++;
    if (st.load_ticks > 0) (void)kpause("tfsload", false, st.load_ticks, nullptr);
    // Cleared as it is used: the load after a failed one succeeds.
    if (st.load_error != 0) {
        const int error = st.load_error;
        st.load_error = 0;
        return error;
    }
    if (key_len != sizeof(uint32_t)) return EINVAL;
    auto* n = static_cast<struct node*>(kmem_zalloc(sizeof(struct node), KM_SLEEPOK));
    memcpy(&n->key, key, sizeof n->key);
    n->vp = vp;
    vp->v_tag = VT_NON;
    vp->v_op = vnodeop_p;
    vp->v_type = VREG;
    vp->v_data = n;
    *new_key = &n->key;
    return 0;
}

// No pages and no buffers of its own: nothing to clean or write.  The
// interlock is the caller's, released as every putpages does.
int putpages(void* v) {
    mutex_exit(static_cast<struct vop_putpages_args*>(v)->a_vp->v_interlock);
    return 0;
}

int fsync(void*) { return 0; }

const struct vnodeopv_entry_desc entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_lock_desc, genfs_lock},       {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},        {&vop_inactive_desc, inactive}, {&vop_reclaim_desc, reclaim},
    {&vop_getattr_desc, getattr},          {&vop_putpages_desc, putpages}, {&vop_fsync_desc, fsync},
    {nullptr, nullptr},
};
const struct vnodeopv_desc opv_desc = {&vnodeop_p, entries};
const struct vnodeopv_desc* const opv_descs[] = {&opv_desc, nullptr};

}  // namespace

int getattr(void*) {
    st.getattr_calls++;
    return 0;
}

constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "testfs";
    v.vfs_loadvnode = loadvnode;
    v.vfs_opv_descs = opv_descs;
    return v;
}

struct vfsops vfsops = make_vfsops();

struct mount* mount() {
    if (vfs_getopsbyname("testfs") == nullptr) (void)vfs_attach(&vfsops);
    else vfs_delref(&vfsops);
    st = {};
    struct mount* mp = vfs_mountalloc(&vfsops, nullptr);
    vfs_unbusy(mp, false, nullptr);
    return mp;
}

int get(struct mount* mp, uint32_t key, struct vnode** vpp) {
    // Keys equal modulo 64 share a slot: 1 and 65 both use keys[1], so they must not be loading at
    // the same time.
    static uint32_t keys[64];
    // The key must outlive a load that sleeps: a slot per key value.
    uint32_t* k = &keys[key % 64];
    *k = key;
    return vcache_get(mp, k, sizeof *k, vpp);
}

}  // namespace testfs
