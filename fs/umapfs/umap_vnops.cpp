// The umap operations: the bypass with credentials mapped on private
// copies, and the entries that map what the bypass does not see
// (fs/umapfs/umap.h).

#include "fs/umapfs/umap.h"

#include "sys/namei.h"
#include "sys/systm.h"

namespace {

// The credentials of one forwarded operation: the caller's, put back after
// the lower call, and the mapped copies, freed then.
struct cred_swap {
    kauth_cred_t* slot;
    kauth_cred_t saved;
    kauth_cred_t copy;
};

void swap_in(struct cred_swap* cs, kauth_cred_t* slot, struct mount* mp) {
    cs->slot = slot;
    cs->saved = *slot;
    cs->copy = nullptr;
    if (umap_cred_special(cs->saved)) return;
    cs->copy = kauth_cred_dup(cs->saved);
    umap_mapids(mp, cs->copy);
    *slot = cs->copy;
}

void swap_out(struct cred_swap* cs) {
    if (cs->slot == nullptr) return;
    if (cs->copy != nullptr) kauth_cred_free(cs->copy);
    *cs->slot = cs->saved;
    cs->slot = nullptr;
}

struct bypass_creds {
    struct cred_swap cred;
    struct cred_swap cn;
};

void map_around(void* v, struct mount* mp, bool before, void* state) {
    auto* bc = static_cast<struct bypass_creds*>(state);
    if (!before) {
        swap_out(&bc->cred);
        swap_out(&bc->cn);
        return;
    }
    const struct vnodeop_desc* descp = static_cast<struct vop_generic_args*>(v)->a_desc;
    char* base = static_cast<char*>(v);
    bc->cred.slot = nullptr;
    bc->cn.slot = nullptr;
    if (descp->vdesc_cred_offset != VDESC_NO_OFFSET)
        swap_in(&bc->cred, reinterpret_cast<kauth_cred_t*>(base + descp->vdesc_cred_offset), mp);
    if (descp->vdesc_componentname_offset != VDESC_NO_OFFSET) {
        struct componentname* cnp = *reinterpret_cast<struct componentname**>(base + descp->vdesc_componentname_offset);
        if (cnp != nullptr) swap_in(&bc->cn, &cnp->cred, mp);
    }
}

}  // namespace

extern "C" {

int umap_bypass(void* v) {
    struct bypass_creds bc = {};
    return layer_bypass_with(v, map_around, &bc);
}

// As the layer's lookup, which calls the lower lookup directly, with the
// component's credential mapped meanwhile.
int umap_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct cred_swap cs;
    swap_in(&cs, &ap->a_cnp->cred, ap->a_dvp->v_mount);
    const int error = layer_lookup(v);
    swap_out(&cs);
    return error;
}

int umap_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    const int error = layer_getattr(v);  // forwards through umap_bypass
    if (error != 0) return error;
    const struct umap_mount* ump = MOUNTTOUMAPMOUNT(ap->a_vp->v_mount);
    struct vattr* vap = ap->a_vap;
    const uint32_t uid = umap_reverse_findid(vap->va_uid, ump->info_mapdata, ump->info_nentries);
    vap->va_uid = uid == UMAP_NOMAP ? UMAP_NOBODY_UID : uid;
    const uint32_t gid = umap_reverse_findid(vap->va_gid, ump->info_gmapdata, ump->info_gnentries);
    vap->va_gid = gid == UMAP_NOMAP ? UMAP_NOBODY_GID : gid;
    return 0;
}

int umap_print(void* v) {
    struct vnode* vp = static_cast<struct vop_print_args*>(v)->a_vp;
    printf("\ttag VT_UMAPFS, vp=%p, lowervp=%p\n", vp, LAYERVPTOLOWERVP(vp));
    return 0;
}

// The bypass maps the first component's credential only; the target's is
// mapped here with the source directory's mount.
int umap_rename(void* v) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    struct cred_swap cs;
    swap_in(&cs, &ap->a_tcnp->cred, ap->a_fdvp->v_mount);
    const int error = layer_rename(v);  // forwards through umap_bypass
    swap_out(&cs);
    return error;
}

int (**umap_vnodeop_p)(void*);

// The standard layer vector with five entries of umap's own.
const struct vnodeopv_entry_desc umap_vnodeop_entries[LAYER_VNODEOP_ENTRIES] = {
    {&vop_default_desc, umap_bypass},    {&vop_lookup_desc, umap_lookup},      {&vop_setattr_desc, layer_setattr},
    {&vop_getattr_desc, umap_getattr},   {&vop_access_desc, layer_access},     {&vop_fsync_desc, layer_fsync},
    {&vop_inactive_desc, layer_inactive}, {&vop_reclaim_desc, layer_reclaim},  {&vop_lock_desc, layer_lock},
    {&vop_print_desc, umap_print},       {&vop_remove_desc, layer_remove},     {&vop_rename_desc, umap_rename},
    {&vop_revoke_desc, layer_revoke},    {&vop_rmdir_desc, layer_rmdir},       {&vop_open_desc, layer_open},
    {&vop_bmap_desc, layer_bmap},        {&vop_getpages_desc, layer_getpages}, {&vop_putpages_desc, layer_putpages},
    {nullptr, nullptr},
};

}  // extern "C"
