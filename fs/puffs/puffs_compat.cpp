// The old message layout: requests that carry attributes, or whose layout
// changed when times, device numbers and file-system ids grew to 64 bits,
// are rewritten for a server that asked for it, and its responses back.
// Only the fields that travel in each direction are carried.

#include "fs/puffs/puffs_sys.h"

#include "lib/libkern/libkern.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

constexpr size_t HDR = sizeof(struct puffs_msghdr);

void ts_to_50(const struct vattr_timespec& ts, struct puffs_timespec50* ts50) {
    ts50->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec)));
    ts50->tv_nsec = ts.tv_nsec;
}

void ts_from_50(const struct puffs_timespec50& ts50, struct vattr_timespec* ts) {
    ts->tv_sec = ts50.tv_sec;  // sign-extended
    ts->tv_nsec = ts50.tv_nsec;
}

// The old-layout buffer for a native request whose buffer length is in
// its header: the same room beyond the fixed part (file-handle data), and
// the size difference the message layer applies to its lengths.
template <class Old, class New>
Old* old_alloc(const struct puffs_msghdr* preq, int32_t* delta) {
    const size_t native = preq->pmh_buflen;
    if (native < sizeof(New)) panic("puffs_compat_outgoing: request of %zu bytes", native);
    const size_t len = native - sizeof(New) + sizeof(Old);
    *delta = static_cast<int32_t>(len) - static_cast<int32_t>(native);
    return static_cast<Old*>(kmem_zalloc(len, KM_SLEEPOK));
}

// The name record and the caller's credentials, the first arguments of
// every converted vnode request.
template <class Old, class New>
void copy_name(Old* o, const New* n) {
    memcpy(&o->pvnr_hdr, &n->pvnr_hdr, HDR);
    o->pvnr_cn = n->pvnr_cn;
    o->pvnr_cn_cred = n->pvnr_cn_cred;
}

struct puffs_msghdr* out_fhtonode(const struct puffs_msghdr* preq, int32_t* delta) {
    const auto* n = reinterpret_cast<const struct puffs_vfsmsg_fhtonode*>(preq);
    auto* o = old_alloc<struct puffs50_vfsmsg_fhtonode, struct puffs_vfsmsg_fhtonode>(preq, delta);
    const size_t room = preq->pmh_buflen - sizeof *n;
    const uint32_t dsize = n->pvfsr_dsize;
    memcpy(&o->pvfsr_hdr, preq, HDR);
    o->pvfsr_dsize = dsize;
    memcpy(o + 1, n + 1, dsize < room ? dsize : room);
    return &o->pvfsr_hdr;
}

struct puffs_msghdr* out_lookup(const struct puffs_msghdr* preq, int32_t* delta) {
    const auto* n = reinterpret_cast<const struct puffs_vnmsg_lookup*>(preq);
    auto* o = old_alloc<struct puffs50_vnmsg_lookup, struct puffs_vnmsg_lookup>(preq, delta);
    copy_name(o, n);
    return &o->pvnr_hdr;
}

struct puffs_msghdr* out_create(const struct puffs_msghdr* preq, int32_t* delta) {
    const auto* n = reinterpret_cast<const struct puffs_vnmsg_create*>(preq);
    auto* o = old_alloc<struct puffs50_vnmsg_create, struct puffs_vnmsg_create>(preq, delta);
    copy_name(o, n);
    vattr_to_50(&n->pvnr_va, &o->pvnr_va);
    return &o->pvnr_hdr;
}

struct puffs_msghdr* out_symlink(const struct puffs_msghdr* preq, int32_t* delta) {
    const auto* n = reinterpret_cast<const struct puffs_vnmsg_symlink*>(preq);
    auto* o = old_alloc<struct puffs50_vnmsg_symlink, struct puffs_vnmsg_symlink>(preq, delta);
    copy_name(o, n);
    vattr_to_50(&n->pvnr_va, &o->pvnr_va);
    memcpy(o->pvnr_link, n->pvnr_link, sizeof o->pvnr_link);
    return &o->pvnr_hdr;
}

struct puffs_msghdr* out_getattr(const struct puffs_msghdr* preq, int32_t* delta, bool withattr) {
    const auto* n = reinterpret_cast<const struct puffs_vnmsg_getattr*>(preq);
    auto* o = old_alloc<struct puffs50_vnmsg_getattr, struct puffs_vnmsg_getattr>(preq, delta);
    memcpy(&o->pvnr_hdr, preq, HDR);
    o->pvnr_cred = n->pvnr_cred;
    if (withattr) vattr_to_50(&n->pvnr_va, &o->pvnr_va);
    return &o->pvnr_hdr;
}

struct puffs_msghdr* out_vn(const struct puffs_msghdr* preq, int32_t* delta) {
    switch (preq->pmh_type) {
    case PUFFS_VN_LOOKUP: return out_lookup(preq, delta);
    case PUFFS_VN_CREATE:
    case PUFFS_VN_MKNOD:
    case PUFFS_VN_MKDIR: return out_create(preq, delta);
    case PUFFS_VN_SYMLINK: return out_symlink(preq, delta);
    case PUFFS_VN_GETATTR: return out_getattr(preq, delta, false);
    case PUFFS_VN_SETATTR: return out_getattr(preq, delta, true);
    default: return nullptr;
    }
}

void in_fhtonode(const struct puffs_msghdr* oreq, struct puffs_msghdr* nreq) {
    const auto* o = reinterpret_cast<const struct puffs50_vfsmsg_fhtonode*>(oreq);
    auto* n = reinterpret_cast<struct puffs_vfsmsg_fhtonode*>(nreq);
    n->pvfsr_fhcookie = o->pvfsr_fhcookie;
    n->pvfsr_vtype = o->pvfsr_vtype;
    n->pvfsr_size = o->pvfsr_size;
    n->pvfsr_rdev = o->pvfsr_rdev;  // zero-extended
}

void in_vn(const struct puffs_msghdr* oreq, struct puffs_msghdr* nreq) {
    switch (nreq->pmh_type) {
    case PUFFS_VN_LOOKUP: {
        const auto* o = reinterpret_cast<const struct puffs50_vnmsg_lookup*>(oreq);
        auto* n = reinterpret_cast<struct puffs_vnmsg_lookup*>(nreq);
        n->pvnr_newnode = o->pvnr_newnode;
        n->pvnr_vtype = o->pvnr_vtype;
        n->pvnr_size = o->pvnr_size;
        n->pvnr_rdev = o->pvnr_rdev;
        return;
    }
    case PUFFS_VN_CREATE:
    case PUFFS_VN_MKNOD:
    case PUFFS_VN_MKDIR:
        reinterpret_cast<struct puffs_vnmsg_create*>(nreq)->pvnr_newnode =
            reinterpret_cast<const struct puffs50_vnmsg_create*>(oreq)->pvnr_newnode;
        return;
    case PUFFS_VN_SYMLINK:
        reinterpret_cast<struct puffs_vnmsg_symlink*>(nreq)->pvnr_newnode =
            reinterpret_cast<const struct puffs50_vnmsg_symlink*>(oreq)->pvnr_newnode;
        return;
    case PUFFS_VN_GETATTR:
        vattr_from_50(&reinterpret_cast<const struct puffs50_vnmsg_getattr*>(oreq)->pvnr_va,
                      &reinterpret_cast<struct puffs_vnmsg_getattr*>(nreq)->pvnr_va);
        return;
    case PUFFS_VN_SETATTR: return;
    default: panic("puffs compat ops come in pairs");
    }
}

}  // namespace

extern "C" {

// The operation-flags word travels as itself: it is the kernel's own
// request flags (times given or not), which a file's flags would garble.
void vattr_to_50(const struct vattr* va, struct vattr50* va50) {
    va50->va_type = va->va_type;
    va50->va_mode = va->va_mode;
    va50->va_nlink = va->va_nlink;
    va50->va_uid = va->va_uid;
    va50->va_gid = va->va_gid;
    va50->va_fsid = static_cast<uint32_t>(va->va_fsid);
    va50->va_fileid = va->va_fileid;
    va50->va_size = va->va_size;
    va50->va_blocksize = va->va_blocksize;
    ts_to_50(va->va_atime, &va50->va_atime);
    ts_to_50(va->va_mtime, &va50->va_mtime);
    ts_to_50(va->va_ctime, &va50->va_ctime);
    ts_to_50(va->va_birthtime, &va50->va_birthtime);
    va50->va_gen = va->va_gen;
    va50->va_flags = va->va_flags;
    va50->va_rdev = static_cast<uint32_t>(va->va_rdev);
    va50->va_bytes = va->va_bytes;
    va50->va_filerev = va->va_filerev;
    va50->va_vaflags = va->va_vaflags;
    va50->va_pad = 0;
}

void vattr_from_50(const struct vattr50* va50, struct vattr* va) {
    va->va_type = static_cast<enum vtype>(va50->va_type);
    va->va_mode = va50->va_mode;
    va->va_nlink = va50->va_nlink;
    va->va_uid = va50->va_uid;
    va->va_gid = va50->va_gid;
    va->va_fsid = va50->va_fsid;
    va->va_fileid = va50->va_fileid;
    va->va_size = va50->va_size;
    va->va_blocksize = va50->va_blocksize;
    ts_from_50(va50->va_atime, &va->va_atime);
    ts_from_50(va50->va_mtime, &va->va_mtime);
    ts_from_50(va50->va_ctime, &va->va_ctime);
    ts_from_50(va50->va_birthtime, &va->va_birthtime);
    va->va_gen = va50->va_gen;
    va->va_flags = va50->va_flags;
    va->va_rdev = va50->va_rdev;
    va->va_bytes = va50->va_bytes;
    va->va_filerev = va50->va_filerev;
    va->va_vaflags = va50->va_vaflags;
}

int puffs_compat_outgoing(struct puffs_msghdr* preq, struct puffs_msghdr** creq, int32_t* delta) {
    struct puffs_msghdr* made = nullptr;
    switch (preq->pmh_class & PUFFSOP_OPCMASK) {
    case PUFFSOP_VFS:
        if (preq->pmh_type == PUFFS_VFS_FHTOVP) made = out_fhtonode(preq, delta);
        break;
    case PUFFSOP_VN: made = out_vn(preq, delta); break;
    default: break;
    }
    if (made == nullptr) return 0;
    *creq = made;
    return 1;
}

// oreq is the old-layout buffer holding the response (the request's own
// buffer, so every fixed field read here lies inside it); nreq, still the
// native request, says what the pair is, whatever the server wrote in its
// header.
void puffs_compat_incoming(struct puffs_msghdr* oreq, struct puffs_msghdr* nreq) {
    switch (nreq->pmh_class & PUFFSOP_OPCMASK) {
    case PUFFSOP_VFS:
        if (nreq->pmh_type != PUFFS_VFS_FHTOVP) panic("puffs compat ops come in pairs");
        in_fhtonode(oreq, nreq);
        break;
    case PUFFSOP_VN: in_vn(oreq, nreq); break;
    default: panic("puffs compat ops come in pairs");
    }
    memcpy(nreq, oreq, HDR);
}

}  // extern "C"
