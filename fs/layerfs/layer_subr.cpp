// Layer nodes through the vnode cache, and the descriptor-driven bypass
// (fs/layerfs/layer.h).

#include "fs/layerfs/layer.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "vfs/vfs_internal.h"

namespace {

constexpr int kMaxVnodeArgs = 8;

struct vnode** vnode_slot(void* v, int offset) {
    return reinterpret_cast<struct vnode**>(static_cast<char*>(v) + offset);
}

// The vnode is new and not yet in the cache: nobody else can see v_iflag.
void layer_setiflags(struct vnode* vp, int flags) NO_THREAD_SAFETY_ANALYSIS { vp->v_iflag |= flags; }

}  // namespace

extern "C" {

int layer_node_create(struct mount* mp, struct vnode* lowervp, struct vnode** vpp) {
    struct vnode* vp;
    const int error = vcache_get(mp, &lowervp, sizeof lowervp, &vp);
    if (error != 0) return error;
    // The node holds a reference of its own, taken at load.
    vrele(lowervp);
    *vpp = vp;
    return 0;
}

int layerfs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    struct layer_mount* lmp = MOUNTTOLAYERMOUNT(mp);
    if (key_len != sizeof(struct vnode*)) return EINVAL;
    struct vnode* lowervp;
    memcpy(&lowervp, key, sizeof lowervp);

    auto* xp = static_cast<struct layer_node*>(kmem_zalloc(lmp->layerm_size, KM_SLEEPOK));
    if (xp == nullptr) return ENOMEM;

    // Both vnodes are interlocked together, so page operations can pass
    // the caller's lock down to the lower object.
    mutex_obj_hold(lowervp->v_interlock);
    uvm_obj_setlock(&vp->v_uobj, lowervp->v_interlock);
    layer_setiflags(vp, VI_LAYER | VI_INTERLOCK_SHARED);
    vp->v_tag = lmp->layerm_tag;
    vp->v_type = lowervp->v_type;
    vp->v_op = lmp->layerm_vnodeop_p;
    if (vp->v_type == VBLK || vp->v_type == VCHR) spec_node_init(vp, spec_node_getrdev(lowervp));

    xp->layer_lowervp = lowervp;
    xp->layer_vnode = vp;
    xp->layer_flags = 0;
    vp->v_data = xp;
    uvm_vnp_setsize(vp, 0);
    vref(lowervp);
    *new_key = &xp->layer_lowervp;
    return 0;
}

int layer_bypass(void* v) {
    const struct vnodeop_desc* descp = static_cast<struct vop_generic_args*>(v)->a_desc;
    const int* offsets = descp->vdesc_vp_offsets;
    // One vnode, none released, none returned (read, write, getattr,
    // unlock): the walk over the slots comes to a single swap.
    if (offsets != nullptr && offsets[0] != VDESC_NO_OFFSET && offsets[1] == VDESC_NO_OFFSET &&
        (descp->vdesc_flags & VDESC_VP0_WILLRELE) == 0 && descp->vdesc_vpp_offset == VDESC_NO_OFFSET) {
        struct vnode** slot = vnode_slot(v, offsets[0]);
        struct vnode* vp = *slot;
        struct vnode* lowervp = LAYERVPTOLOWERVP(vp);
        *slot = lowervp;
        const int error = VCALL(lowervp, descp->vdesc_offset, v);
        *slot = vp;
        return error;
    }
    return layer_bypass_with(v, nullptr, nullptr);
}

// Only slot 0 must be a layer vnode; the others are mapped when they carry
// this type's vector (any mount of it), and passed as they are otherwise.
int layer_bypass_with(void* v, void (*around)(void* v, struct mount* mp, bool before, void* state), void* state) {
    auto* ap = static_cast<struct vop_generic_args*>(v);
    const struct vnodeop_desc* descp = ap->a_desc;
    const int* offsets = descp->vdesc_vp_offsets;
    if (offsets == nullptr || offsets[0] == VDESC_NO_OFFSET) panic("layer_bypass: no vnode in %s", descp->vdesc_name);

    struct vnode** vps_p[kMaxVnodeArgs];
    struct vnode* old_vps[kMaxVnodeArgs];
    struct vnode* vp0 = *vnode_slot(v, offsets[0]);
    struct mount* mp = vp0->v_mount;
    int (**our_vnodeop_p)(void*) = vp0->v_op;

    int n = 0;
    for (; n < kMaxVnodeArgs && offsets[n] != VDESC_NO_OFFSET; n++) {
        vps_p[n] = vnode_slot(v, offsets[n]);
        struct vnode* vp = *vps_p[n];
        if (n == 0 || (vp != nullptr && vp->v_op == our_vnodeop_p)) {
            old_vps[n] = vp;
            *vps_p[n] = LAYERVPTOLOWERVP(vp);
            if (descp->vdesc_flags & (1 << n)) vref(*vps_p[n]);
        } else {
            old_vps[n] = nullptr;
        }
    }

    if (around != nullptr) around(v, mp, true, state);
    struct vnode* lower0 = *vps_p[0];
    const int error = VCALL(lower0, descp->vdesc_offset, v);
    if (around != nullptr) around(v, mp, false, state);

    // The lower operation consumed the references taken above; the
    // caller's references on the layer vnodes go here.
    for (int i = 0; i < n; i++) {
        if (old_vps[i] == nullptr) continue;
        *vps_p[i] = old_vps[i];
        if (descp->vdesc_flags & (1 << i)) vrele(old_vps[i]);
    }

    if (descp->vdesc_vpp_offset != VDESC_NO_OFFSET && error == 0) {
        struct vnode** vppp = *reinterpret_cast<struct vnode***>(static_cast<char*>(v) + descp->vdesc_vpp_offset);
        if (*vppp != nullptr) {
            struct vnode* lowervp = *vppp;
            const int werror = layer_node_create(mp, lowervp, vppp);
            if (werror != 0) {
                vrele(lowervp);
                *vppp = nullptr;
                return werror;
            }
        }
    }
    return error;
}

}  // extern "C"
