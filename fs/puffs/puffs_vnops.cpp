// puffs vnode operations for names: the operation gate and its answers
// when the server lacks an operation, the regular, message, device and
// FIFO vectors, lookup, the creating operations with their undo at the
// server, remove, rmdir, link, rename, readdir, readlink and abortop.
//
// Every forwarding routine allocates its message sleeping, so none of them
// may be called with a spin lock or the interlock held (getpages, which is,
// goes to the data layer).

#include <machine/param.h>

#include "fs/puffs/puffs_sys.h"
#include "fs/puffs/puffs_vnops_local.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
int (**puffs_vnodeop_p)(void*);
int (**puffs_msgop_p)(void*);
}

namespace {

using namespace puffs_vn;

// ---- the gate

// What the gate answers for an operation the server lacks.
enum class lack : uint8_t {
    unhandled,   // no vector routes it here
    eopnotsupp,  // genfs_eopnotsupp: releases what the operation consumes
    success,
    seek,        // genfs_seek: a negative offset is EINVAL, anything else 0
    access,      // the ordinary permission check (puffs_vnop_access)
    getpages,    // EOPNOTSUPP, giving back the interlock the pager holds
};

struct gate_entry {
    int16_t mask;  // operation-mask entry, -1 with lack::unhandled
    lack answer;
};

struct gate_table {
    gate_entry e[VNODE_OPS_COUNT];
};

consteval gate_table make_gate_table() {
    gate_table t{};
    for (auto& g : t.e) g = {-1, lack::unhandled};
    auto set = [&t](int slot, int mask, lack answer) { t.e[slot] = {static_cast<int16_t>(mask), answer}; };
    set(VOP_CREATE_OFFSET, PUFFS_VN_CREATE, lack::eopnotsupp);
    set(VOP_MKNOD_OFFSET, PUFFS_VN_MKNOD, lack::eopnotsupp);
    set(VOP_CLOSE_OFFSET, PUFFS_VN_CLOSE, lack::success);
    // Never "everything granted": a server without access gets the mode
    // check on its attributes, as on the regular vector.
    set(VOP_ACCESS_OFFSET, PUFFS_VN_ACCESS, lack::access);
    set(VOP_GETATTR_OFFSET, PUFFS_VN_GETATTR, lack::eopnotsupp);
    set(VOP_SETATTR_OFFSET, PUFFS_VN_SETATTR, lack::eopnotsupp);
    set(VOP_READ_OFFSET, PUFFS_VN_READ, lack::eopnotsupp);
    set(VOP_WRITE_OFFSET, PUFFS_VN_WRITE, lack::eopnotsupp);
    set(VOP_IOCTL_OFFSET, PUFFS_VN_IOCTL, lack::eopnotsupp);
    set(VOP_FCNTL_OFFSET, PUFFS_VN_FCNTL, lack::eopnotsupp);
    set(VOP_SEEK_OFFSET, PUFFS_VN_SEEK, lack::seek);
    set(VOP_REMOVE_OFFSET, PUFFS_VN_REMOVE, lack::eopnotsupp);
    set(VOP_LINK_OFFSET, PUFFS_VN_LINK, lack::eopnotsupp);
    set(VOP_RENAME_OFFSET, PUFFS_VN_RENAME, lack::eopnotsupp);
    set(VOP_MKDIR_OFFSET, PUFFS_VN_MKDIR, lack::eopnotsupp);
    set(VOP_RMDIR_OFFSET, PUFFS_VN_RMDIR, lack::eopnotsupp);
    set(VOP_SYMLINK_OFFSET, PUFFS_VN_SYMLINK, lack::eopnotsupp);
    set(VOP_READDIR_OFFSET, PUFFS_VN_READDIR, lack::eopnotsupp);
    set(VOP_READLINK_OFFSET, PUFFS_VN_READLINK, lack::eopnotsupp);
    set(VOP_PRINT_OFFSET, PUFFS_VN_PRINT, lack::eopnotsupp);
    set(VOP_PATHCONF_OFFSET, PUFFS_VN_PATHCONF, lack::eopnotsupp);
    set(VOP_GETPAGES_OFFSET, PUFFS_VN_READ, lack::getpages);
    set(VOP_GETEXTATTR_OFFSET, PUFFS_VN_GETEXTATTR, lack::eopnotsupp);
    set(VOP_LISTEXTATTR_OFFSET, PUFFS_VN_LISTEXTATTR, lack::eopnotsupp);
    set(VOP_DELETEEXTATTR_OFFSET, PUFFS_VN_DELETEEXTATTR, lack::eopnotsupp);
    set(VOP_SETEXTATTR_OFFSET, PUFFS_VN_SETEXTATTR, lack::eopnotsupp);
    return t;
}

constexpr gate_table kGate = make_gate_table();
static_assert(kGate.e[VOP_LOOKUP_OFFSET].answer == lack::unhandled, "lookup never reaches the gate");
static_assert(kGate.e[VOP_GETPAGES_OFFSET].mask == PUFFS_VN_READ, "page-in needs the server's read");
static_assert(kGate.e[VOP_SEEK_OFFSET].answer == lack::seek && kGate.e[VOP_CLOSE_OFFSET].answer == lack::success,
              "close and seek succeed without the server (seek to a file offset)");

// The first vnode of an operation's argument record.
struct vnode* first_vnode(void* v) {
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc* const*>(v);
    return *reinterpret_cast<struct vnode**>(static_cast<char*>(v) + desc->vdesc_vp_offsets[0]);
}

// The pager calls page-in with the interlock held unless PGO_LOCKED; the
// answer must give it back as the real routine would.
int getpages_unsupported(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    if ((ap->a_flags & PGO_LOCKED) == 0) mutex_exit(ap->a_vp->v_interlock);
    return EOPNOTSUPP;
}

}  // namespace

extern "C" int puffs_vnop_checkop(void* v) {
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc* const*>(v);
    const int slot = desc->vdesc_offset;
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(first_vnode(v)->v_mount);
    if (pmp->pmp_args.pa_flags & PUFFS_MNT_ALLOPS) return puffs_msgop_p[slot](v);
    const gate_entry g = (slot >= 0 && slot < VNODE_OPS_COUNT) ? kGate.e[slot] : gate_entry{-1, lack::unhandled};
    if (g.answer == lack::unhandled) panic("puffs_checkop: unhandled vnop %d", slot);
    if (pmp->pmp_args.pa_vnopmask[g.mask] != 0) return puffs_msgop_p[slot](v);
    switch (g.answer) {
    case lack::success:
        return 0;
    case lack::seek:
        return genfs_seek(v);
    case lack::access:
        return puffs_vnop_access(v);
    case lack::getpages:
        return getpages_unsupported(v);
    default:
        return genfs_eopnotsupp(v);
    }
}

namespace {

// ---- shared pieces

inline bool is_last(const struct componentname* cnp) { return (cnp->flags & NL_LAST) != 0; }
inline uint32_t op_of(const struct componentname* cnp) { return cnp->op & NL_OP_MASK; }

void hold_node(struct puffs_pnode* pn) {
    mutex_enter(&pn->pn_mtx);
    puffs_referencenode(pn);
    mutex_exit(&pn->pn_mtx);
}

void fill_name(struct puffs_mountinfo* pmp, struct puffs_namerec* rec, struct puffs_credrec* cred,
               const struct componentname* cnp) {
    puffs_makecn(rec, cred, cnp, PUFFS_USE_FULLPNBUF(pmp) ? 1 : 0);
}

// ---- lookup

struct lookup_state {
    struct puffs_mountinfo* pmp;
    struct vnode* dvp;
    struct componentname* cnp;
    struct vnode* cvp = nullptr;  // expired candidate: locked, size lock held
    bool keep_cvp = false;        // the server named it again
};

// 1 when the cache answered (*errp, *vpp); 0 to ask the server, with an
// expired entry's vnode kept as the candidate when it could be locked.
// The candidate's size lock stays held for puffs_vnop_lookup to release
// (st.cvp says so; the analysis cannot follow it there).
int lookup_cached(lookup_state& st, struct vnode** vpp, int* errp) NO_THREAD_SAFETY_ANALYSIS {
    struct componentname* cnp = st.cnp;
    int iswhiteout = 0;
    if (!cache_lookup(st.dvp, cnp->name, cnp->namelen, cnp->op, cnp->flags, &iswhiteout, vpp)) return 0;
    if (iswhiteout) cnp->flags |= NL_WHITEOUT_FOUND;
    struct vnode* vp = *vpp;
    const bool ttl = PUFFS_USE_FS_TTL(st.pmp) != 0;
    if (vp == nullptr) {
        if (ttl) return 0;
        *errp = ENOENT;
        return 1;
    }
    if (!ttl || !tick_passed(VPTOPP(vp)->pn_cn_timeout)) {
        *errp = 0;
        return 1;
    }
    *vpp = nullptr;
    cache_purge1(vp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    if (vp != st.dvp && vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT) == 0) {
        mutex_enter(&VPTOPP(vp)->pn_sizemtx);
        st.cvp = vp;
    } else {
        vrele(vp);
    }
    return 0;
}

// The node the server named, referenced and locked.
int lookup_found(lookup_state& st, const struct puffs_vnmsg_lookup* msg, struct vnode** vpp) {
    const puffs_cookie_t dck = VPTOPNC(st.dvp);
    const puffs_cookie_t ck = msg->pvnr_newnode;
    if (ck == dck) {
        puffs_senderr(st.pmp, ERRKIND_LOOKUP, EINVAL, "lookup produced parent cookie", ck);
        return EPROTO;
    }
    if (st.cvp != nullptr && VPTOPNC(st.cvp) == ck) {
        st.keep_cvp = true;
        VPTOPP(st.cvp)->pn_cn_grace = ticks_now() + 10 * puffs_sopreq_expire_timeout;
        *vpp = st.cvp;
        return 0;
    }
    const int error = puffs_getvnode(st.dvp->v_mount, ck, msg->pvnr_vtype, static_cast<uint64_t>(msg->pvnr_size),
                                     msg->pvnr_rdev, vpp);
    if (error != 0) {
        puffs_abortbutton(st.pmp, PUFFS_ABORT_LOOKUP, dck, ck, st.cnp);
        *vpp = nullptr;
        return error;
    }
    (void)vn_lock(*vpp, LK_EXCLUSIVE | LK_RETRY);
    return 0;
}

// What a found node takes from the answer; the directory is locked again.
void lookup_merge(lookup_state& st, struct puffs_vnmsg_lookup* msg, struct vnode* vp) {
    struct puffs_mountinfo* pmp = st.pmp;
    struct componentname* cnp = st.cnp;
    if (PUFFS_USE_FS_TTL(pmp)) update_va(vp, nullptr, &msg->pvnr_va, &msg->pvnr_va_ttl, &msg->pvnr_cn_ttl, SETATTR_CHSIZE);
    if (PUFFS_USE_NAMECACHE(pmp)) cache_enter(st.dvp, vp, cnp->name, cnp->namelen, cnp->flags);
    if ((msg->pvnr_cn.pkcn_flags & NL_REQUIRE_DIR) == 0) cnp->flags &= ~NL_REQUIRE_DIR;
    if (msg->pvnr_cn.pkcn_consume != 0) {
        // Never beyond the path that is left after the component.
        const size_t left = strnlen(cnp->name + cnp->namelen, MAXPATHLEN);
        cnp->consumed = msg->pvnr_cn.pkcn_consume < left ? msg->pvnr_cn.pkcn_consume : left;
    }
    struct puffs_pnode* pn = VPTOPP(vp);
    pn->pn_nlookup++;
    // A ".." answer names the directory's parent: making the directory its
    // parent's parent would tie the two nodes to each other for good.
    if (PUFFS_USE_DOTDOTCACHE(pmp) && (cnp->flags & NL_DOTDOT) == 0 && pn->pn_parent != st.dvp)
        update_parent(vp, st.dvp);
}

int lookup_miss(lookup_state& st) {
    struct componentname* cnp = st.cnp;
    const uint32_t op = op_of(cnp);
    if (is_last(cnp) && op == NL_OP_CREATE && rdonly(st.dvp)) return EROFS;
    if (is_last(cnp) && (op == NL_OP_CREATE || op == NL_OP_RENAME)) return EJUSTRETURN;
    if (PUFFS_USE_NAMECACHE(st.pmp) && !PUFFS_USE_FS_TTL(st.pmp))
        cache_enter(st.dvp, nullptr, cnp->name, cnp->namelen, cnp->flags);
    return ENOENT;
}

int lookup_ask(lookup_state& st, struct vnode** vpp) {
    struct vnode* dvp = st.dvp;
    struct puffs_pnode* dpn = VPTOPP(dvp);
    const bool dotdot = (st.cnp->flags & NL_DOTDOT) != 0;
    msgbuf<struct puffs_vnmsg_lookup> m;
    fill_name(st.pmp, &m->pvnr_cn, &m->pvnr_cn_cred, st.cnp);
    puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_LOOKUP, dpn->pn_cookie);
    puffs_msg_enqueue(st.pmp, m.park);
    // The parent may be locked by a thread waiting for this directory: it
    // is locked only after the node found, which is that parent.
    if (dotdot) (void)VOP_UNLOCK(dvp);
    int error = checkerr(st.pmp, puffs_msg_wait2(st.pmp, m.park, dpn, nullptr), "puffs_vnop_lookup", dpn->pn_cookie);
    if (error == 0) error = lookup_found(st, m.m, vpp);
    if (dotdot) (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    if (error == 0) lookup_merge(st, m.m, *vpp);
    else if (error == ENOENT) error = lookup_miss(st);
    return error;
}

}  // namespace

// The found vnode comes back referenced and unlocked (the directory itself
// for "." stays locked by the caller).
extern "C" int puffs_vnop_lookup(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    lookup_state st{pmp_of(dvp), dvp, cnp};
    *ap->a_vpp = nullptr;

    // A server without its own access check checks no search right
    // either: the ordinary one on its attributes stands in.
    if (!EXISTSOP(st.pmp, ACCESS) && EXISTSOP(st.pmp, GETATTR)) {
        const int error = VOP_ACCESS(dvp, VEXEC, cnp->cred);
        if (error != 0) return error;
    }
    if (is_last(cnp) && rdonly(dvp) && (op_of(cnp) == NL_OP_DELETE || op_of(cnp) == NL_OP_RENAME)) return EROFS;
    if ((cnp->flags & NL_DOTDOT) && PUFFS_USE_DOTDOTCACHE(st.pmp) && VPTOPP(dvp)->pn_parent != nullptr) {
        vref(VPTOPP(dvp)->pn_parent);
        *ap->a_vpp = VPTOPP(dvp)->pn_parent;
        return 0;
    }
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        if (is_last(cnp) && op_of(cnp) == NL_OP_RENAME) return EISDIR;
        vref(dvp);
        *ap->a_vpp = dvp;
        return 0;
    }
    int error = 0;
    if (PUFFS_USE_NAMECACHE(st.pmp) && lookup_cached(st, ap->a_vpp, &error)) return error;

    struct vnode* vp = nullptr;
    error = lookup_ask(st, &vp);
    if (st.cvp != nullptr) {
        mutex_exit(&VPTOPP(st.cvp)->pn_sizemtx);
        if (!st.keep_cvp) vput(st.cvp);
    }
    if (error != 0) return error;
    (void)VOP_UNLOCK(vp);
    *ap->a_vpp = vp;
    return 0;
}

// ---- creating operations

namespace {

struct make_kind {
    int optype;
    int undo;
    const char* name;
};

// Sends a creating request in m and makes the node of the answer; a node
// that cannot be made is undone at the server.  *vpp comes back
// referenced and unlocked.
template <class M>
int make_node(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, const struct vattr* vap,
              msgbuf<M>& m, const make_kind& kind, int type, uint64_t rdev) {
    struct puffs_mountinfo* pmp = pmp_of(dvp);
    struct puffs_pnode* dpn = VPTOPP(dvp);
    *vpp = nullptr;
    fill_name(pmp, &m->pvnr_cn, &m->pvnr_cn_cred, cnp);
    m->pvnr_va = *vap;
    puffs_msg_setinfo(m.park, PUFFSOP_VN, kind.optype, dpn->pn_cookie);
    puffs_msg_enqueue(pmp, m.park);
    int error = checkerr(pmp, puffs_msg_wait2(pmp, m.park, dpn, nullptr), kind.name, dpn->pn_cookie);
    if (error != 0) return error;

    const puffs_cookie_t ck = m->pvnr_newnode;
    error = puffs_newnode(dvp->v_mount, dvp, vpp, ck, cnp, type, rdev);
    if (error != 0) {
        *vpp = nullptr;
        puffs_abortbutton(pmp, kind.undo, dpn->pn_cookie, ck, cnp);
        return error;
    }
    if (PUFFS_USE_FS_TTL(pmp)) update_va(*vpp, nullptr, &m->pvnr_va, &m->pvnr_va_ttl, &m->pvnr_cn_ttl, SETATTR_CHSIZE);
    VPTOPP(*vpp)->pn_nlookup++;
    if (PUFFS_USE_DOTDOTCACHE(pmp)) update_parent(*vpp, dvp);
    return 0;
}

// A remove or rmdir request without a vnode, for an undo.
void callunlink(struct puffs_mountinfo* pmp, int optype, puffs_cookie_t dck, puffs_cookie_t ck,
                struct componentname* cnp, const char* name) {
    msgbuf<struct puffs_vnmsg_remove> m;
    fill_name(pmp, &m->pvnr_cn, &m->pvnr_cn_cred, cnp);
    m->pvnr_cookie_targ = ck;
    puffs_msg_setinfo(m.park, PUFFSOP_VN, optype, dck);
    puffs_msg_enqueue(pmp, m.park);
    (void)checkerr(pmp, puffs_msg_wait(pmp, m.park), name, dck);
}

void callinactive(struct puffs_mountinfo* pmp, puffs_cookie_t ck) {
    msgbuf<struct puffs_vnmsg_inactive> m;
    puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_INACTIVE, ck);
    puffs_msg_enqueue(pmp, m.park);
    (void)puffs_msg_wait(pmp, m.park);
}

}  // namespace

// The server made a node the kernel cannot take: it is told to forget
// the name and the cookie again, so that it keeps nothing the system
// never saw.  Results are not passed on.
extern "C" void puffs_abortbutton(struct puffs_mountinfo* pmp, int what, puffs_cookie_t dck, puffs_cookie_t ck,
                                  struct componentname* cnp) {
    switch (what) {
    case PUFFS_ABORT_CREATE:
    case PUFFS_ABORT_MKNOD:
    case PUFFS_ABORT_SYMLINK:
        callunlink(pmp, PUFFS_VN_REMOVE, dck, ck, cnp, "callremove");
        break;
    case PUFFS_ABORT_MKDIR:
        callunlink(pmp, PUFFS_VN_RMDIR, dck, ck, cnp, "callrmdir");
        break;
    default:
        break;
    }
    const uint32_t flags = pmp->pmp_args.pa_flags;
    if ((flags & PUFFS_MNT_ALLOPS) ||
        (pmp->pmp_args.pa_vnopmask[PUFFS_VN_INACTIVE] != 0 && (flags & PUFFS_MNT_INACT_ONDEMAND) == 0))
        callinactive(pmp, ck);
    callreclaim(pmp, ck, 1);
}

extern "C" int puffs_vnop_create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    msgbuf<struct puffs_vnmsg_create> m;
    return make_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, m,
                     {PUFFS_VN_CREATE, PUFFS_ABORT_CREATE, "puffs_vnop_create"}, ap->a_vap->va_type, 0);
}

extern "C" int puffs_vnop_mknod(void* v) {
    auto* ap = static_cast<struct vop_mknod_args*>(v);
    msgbuf<struct puffs_vnmsg_mknod> m;
    return make_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, m,
                     {PUFFS_VN_MKNOD, PUFFS_ABORT_MKNOD, "puffs_vnop_mknod"}, ap->a_vap->va_type,
                     ap->a_vap->va_rdev);
}

extern "C" int puffs_vnop_mkdir(void* v) {
    auto* ap = static_cast<struct vop_mkdir_args*>(v);
    msgbuf<struct puffs_vnmsg_mkdir> m;
    return make_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, m,
                     {PUFFS_VN_MKDIR, PUFFS_ABORT_MKDIR, "puffs_vnop_mkdir"}, VDIR, 0);
}

extern "C" int puffs_vnop_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    msgbuf<struct puffs_vnmsg_symlink> m;
    (void)strlcpy(m->pvnr_link, ap->a_target, sizeof(m->pvnr_link));
    return make_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, m,
                     {PUFFS_VN_SYMLINK, PUFFS_ABORT_SYMLINK, "puffs_vnop_symlink"}, VLNK, 0);
}

// ---- removing and linking

namespace {

// remove and rmdir: the locks are dropped for the wait (the server may
// need the nodes), the node references keep both nodes alive.
int unlink_node(void* v, int optype, const char* name) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = pmp_of(dvp);
    struct puffs_pnode* dpn = VPTOPP(dvp);
    struct puffs_pnode* pn = VPTOPP(vp);

    msgbuf<struct puffs_vnmsg_remove> m;
    fill_name(pmp, &m->pvnr_cn, &m->pvnr_cn_cred, ap->a_cnp);
    m->pvnr_cookie_targ = pn->pn_cookie;
    puffs_msg_setinfo(m.park, PUFFSOP_VN, optype, dpn->pn_cookie);
    puffs_msg_enqueue(pmp, m.park);

    hold_node(dpn);
    hold_node(pn);
    if (dvp != vp) (void)VOP_UNLOCK(dvp);
    (void)VOP_UNLOCK(vp);
    const int error = checkerr(pmp, puffs_msg_wait2(pmp, m.park, dpn, pn), name, dpn->pn_cookie);
    if (error == 0) puffs_updatenode(dpn, PUFFS_UPDATECTIME | PUFFS_UPDATEMTIME, 0);
    puffs_releasenode(dpn);
    puffs_releasenode(pn);
    vrele(dvp);
    vrele(vp);
    return error;
}

static_assert(sizeof(struct vop_remove_args) == sizeof(struct vop_rmdir_args) &&
                  offsetof(struct vop_remove_args, a_cnp) == offsetof(struct vop_rmdir_args, a_cnp),
              "remove and rmdir share their argument layout");

}  // namespace

extern "C" int puffs_vnop_remove(void* v) { return unlink_node(v, PUFFS_VN_REMOVE, "puffs_vnop_remove"); }

// Also a server's result outside the errno range becomes EPROTO: passed on,
// a caller would take it for a code of its own.
extern "C" int puffs_vnop_rmdir(void* v) { return unlink_node(v, PUFFS_VN_RMDIR, "puffs_vnop_rmdir"); }

extern "C" int puffs_vnop_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = pmp_of(dvp);
    struct puffs_pnode* dpn = VPTOPP(dvp);
    struct puffs_pnode* pn = VPTOPP(vp);

    msgbuf<struct puffs_vnmsg_link> m;
    fill_name(pmp, &m->pvnr_cn, &m->pvnr_cn_cred, ap->a_cnp);
    m->pvnr_cookie_targ = pn->pn_cookie;
    puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_LINK, dpn->pn_cookie);
    puffs_msg_enqueue(pmp, m.park);

    hold_node(dpn);
    hold_node(pn);
    (void)VOP_UNLOCK(dvp);
    const int error = checkerr(pmp, puffs_msg_wait2(pmp, m.park, dpn, pn), "puffs_vnop_link", dpn->pn_cookie);
    if (error == 0) {
        puffs_updatenode(pn, PUFFS_UPDATECTIME, 0);
        puffs_updatenode(dpn, PUFFS_UPDATECTIME | PUFFS_UPDATEMTIME, 0);
    }
    puffs_releasenode(dpn);
    puffs_releasenode(pn);
    vrele(dvp);
    return error;
}

namespace {

int rename_send(struct vop_rename_args* ap) {
    struct puffs_mountinfo* pmp = pmp_of(ap->a_fdvp);
    struct puffs_pnode* fdpn = VPTOPP(ap->a_fdvp);
    msgbuf<struct puffs_vnmsg_rename> m;
    fill_name(pmp, &m->pvnr_cn_src, &m->pvnr_cn_src_cred, ap->a_fcnp);
    fill_name(pmp, &m->pvnr_cn_targ, &m->pvnr_cn_targ_cred, ap->a_tcnp);
    m->pvnr_cookie_src = VPTOPNC(ap->a_fvp);
    m->pvnr_cookie_targ = ap->a_tvp != nullptr ? VPTOPNC(ap->a_tvp) : 0;
    m->pvnr_cookie_targdir = VPTOPNC(ap->a_tdvp);
    puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_RENAME, fdpn->pn_cookie);
    puffs_msg_enqueue(pmp, m.park);
    return checkerr(pmp, puffs_msg_wait2(pmp, m.park, fdpn, nullptr), "puffs_vnop_rename", fdpn->pn_cookie);
}

}  // namespace

extern "C" int puffs_vnop_rename(void* v) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    struct vnode* fdvp = ap->a_fdvp;
    struct vnode* fvp = ap->a_fvp;
    struct vnode* tdvp = ap->a_tdvp;
    struct vnode* tvp = ap->a_tvp;
    struct mount* mp = fvp->v_mount;
    int error = 0;

    if (tdvp->v_mount != mp || (tvp != nullptr && tvp->v_mount != mp)) {
        VOP_ABORTOP(tdvp, ap->a_tcnp);
        VOP_ABORTOP(fdvp, ap->a_fcnp);
        error = EXDEV;
    } else {
        error = rename_send(ap);
    }
    if (error == 0) {
        puffs_updatenode(VPTOPP(fvp), PUFFS_UPDATECTIME, 0);
        puffs_updatenode(VPTOPP(fdvp), PUFFS_UPDATECTIME | PUFFS_UPDATEMTIME, 0);
        if (tdvp != fdvp) puffs_updatenode(VPTOPP(tdvp), PUFFS_UPDATECTIME | PUFFS_UPDATEMTIME, 0);
        if (PUFFS_USE_DOTDOTCACHE(MPTOPUFFSMP(mp)) && VPTOPP(fvp)->pn_parent != tdvp) update_parent(fvp, tdvp);
    }
    if (tvp != nullptr) vput(tvp);
    if (tdvp == tvp) vrele(tdvp);
    else vput(tdvp);
    vrele(fdvp);
    vrele(fvp);
    return error;
}

// ---- reading directories and links

namespace {

// Entries from the server must let every directory reader step through
// them: a record shorter than its header (a zero length above all), one
// running past the data, a name that does not fit its record or a
// misaligned record would make readers loop or read beyond the buffer.
bool dirents_sound(const uint8_t* p, size_t len) {
    constexpr size_t kHeader = offsetof(struct dirent, d_name);
    size_t off = 0;
    while (off < len) {
        const size_t left = len - off;
        if (left < kHeader) return false;
        uint16_t reclen = 0;
        uint16_t namlen = 0;
        memcpy(&reclen, p + off + offsetof(struct dirent, d_reclen), sizeof(reclen));
        memcpy(&namlen, p + off + offsetof(struct dirent, d_namlen), sizeof(namlen));
        if (reclen < kHeader || reclen > left || (reclen & 3) != 0) return false;
        if (namlen > MAXNAMLEN || kHeader + namlen + 1 > reclen) return false;
        off += reclen;
    }
    return true;
}

// The answer's counts against what was offered; 0 or EPROTO.
// The cookie area's size is the kernel's own: the server's copy of it in
// the answer is not trusted.
int readdir_answer_sound(struct puffs_mountinfo* pmp, const struct puffs_vnmsg_readdir* msg, size_t entroom,
                         size_t ncookies, puffs_cookie_t ck) {
    if (msg->pvnr_resid > entroom) {
        puffs_senderr(pmp, ERRKIND_READDIR, E2BIG, "resid grew", ck);
        return EPROTO;
    }
    if (msg->pvnr_ncookies > ncookies) {
        puffs_senderr(pmp, ERRKIND_READDIR, E2BIG, "too many cookies", ck);
        return EPROTO;
    }
    const auto* ents = reinterpret_cast<const uint8_t*>(msg) + sizeof(*msg) + ncookies * sizeof(int64_t);
    if (!dirents_sound(ents, entroom - msg->pvnr_resid)) {
        puffs_senderr(pmp, ERRKIND_READDIR, EINVAL, "invalid directory entry", ck);
        return EPROTO;
    }
    return 0;
}

void readdir_give_cookies(const struct puffs_vnmsg_readdir* msg, int64_t** cookies, int* ncookies) {
    const size_t n = msg->pvnr_ncookies;
    *cookies = nullptr;
    *ncookies = 0;
    if (n == 0) return;
    auto* out = static_cast<int64_t*>(kern_malloc(n * sizeof(int64_t), 0));
    memcpy(out, reinterpret_cast<const uint8_t*>(msg) + sizeof(*msg), n * sizeof(int64_t));
    *cookies = out;
    *ncookies = static_cast<int>(n);
}

}  // namespace

extern "C" int puffs_vnop_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    struct puffs_mountinfo* pmp = pmp_of(vp);
    struct puffs_pnode* pn = VPTOPP(vp);
    const bool want_cookies = ap->a_ncookies != nullptr;
    if (want_cookies && pmp->pmp_args.pa_fhsize == 0) return EOPNOTSUPP;

    const size_t limit = pmp->pmp_msg_maxsize - PUFFS_MSGSTRUCT_MAX;
    const size_t room = uio->uio_resid < limit ? uio->uio_resid : limit;
    const size_t ncookies = want_cookies ? room / 32 : 0;
    const size_t cookiemem = ncookies * sizeof(int64_t);
    const size_t entroom = want_cookies ? room / 2 : room;

    msgbuf<struct puffs_vnmsg_readdir> m(sizeof(struct puffs_vnmsg_readdir) + cookiemem + entroom);
    puffs_credcvt(&m->pvnr_cred, ap->a_cred);
    m->pvnr_offset = uio->uio_offset;
    m->pvnr_resid = static_cast<uint32_t>(entroom);
    m->pvnr_ncookies = static_cast<uint32_t>(ncookies);
    m->pvnr_dentoff = static_cast<uint32_t>(cookiemem);
    puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_READDIR, pn->pn_cookie);
    puffs_msg_setdelta(m.park, cookiemem + entroom);
    puffs_msg_enqueue(pmp, m.park);
    int error = checkerr(pmp, puffs_msg_wait2(pmp, m.park, pn, nullptr), "puffs_vnop_readdir", pn->pn_cookie);
    if (error == 0) error = readdir_answer_sound(pmp, m.m, entroom, ncookies, pn->pn_cookie);
    if (error != 0) return error;

    const size_t got = entroom - m->pvnr_resid;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = (m->pvnr_eofflag != 0 || got == 0) ? 1 : 0;
    error = uiomove(reinterpret_cast<uint8_t*>(m.m) + sizeof(*m.m) + cookiemem, got, uio);
    if (error != 0) return error;
    if (want_cookies) readdir_give_cookies(m.m, ap->a_cookies, ap->a_ncookies);
    uio->uio_offset = m->pvnr_offset;
    return 0;
}

extern "C" int puffs_vnop_readlink(void* v) {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = pmp_of(vp);
    struct puffs_pnode* pn = VPTOPP(vp);

    msgbuf<struct puffs_vnmsg_readlink> m;
    puffs_credcvt(&m->pvnr_cred, ap->a_cred);
    m->pvnr_linklen = PUFFS_LINKLEN;
    puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_READLINK, pn->pn_cookie);
    puffs_msg_enqueue(pmp, m.park);
    const int error = checkerr(pmp, puffs_msg_wait2(pmp, m.park, pn, nullptr), "puffs_vnop_readlink", pn->pn_cookie);
    if (error != 0) return error;
    if (m->pvnr_linklen > PUFFS_LINKLEN) {
        puffs_senderr(pmp, ERRKIND_READLINK, E2BIG, "linklen too big", pn->pn_cookie);
        return EPROTO;
    }
    return uiomove(m->pvnr_link, m->pvnr_linklen, ap->a_uio);
}

extern "C" int puffs_vnop_abortop(void* v) {
    auto* ap = static_cast<struct vop_abortop_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct puffs_mountinfo* pmp = pmp_of(dvp);
    if (EXISTSOP(pmp, ABORTOP)) {
        msgbuf<struct puffs_vnmsg_abortop> m;
        fill_name(pmp, &m->pvnr_cn, &m->pvnr_cn_cred, ap->a_cnp);
        puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_ABORTOP, VPTOPNC(dvp));
        puffs_msg_setfaf(m.park);
        puffs_msg_enqueue(pmp, m.park);
    }
    return genfs_abortop(v);
}

// ---- vectors

extern "C" {

const struct vnodeopv_entry_desc puffs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, puffs_vnop_lookup},
    {&vop_create_desc, puffs_vnop_checkop},
    {&vop_mknod_desc, puffs_vnop_checkop},
    {&vop_open_desc, puffs_vnop_open},
    {&vop_close_desc, puffs_vnop_checkop},
    {&vop_access_desc, puffs_vnop_access},
    {&vop_getattr_desc, puffs_vnop_checkop},
    {&vop_setattr_desc, puffs_vnop_checkop},
    {&vop_read_desc, puffs_vnop_checkop},
    {&vop_write_desc, puffs_vnop_checkop},
    {&vop_fallocate_desc, puffs_vnop_fallocate},
    {&vop_fdiscard_desc, puffs_vnop_fdiscard},
    {&vop_fsync_desc, puffs_vnop_fsync},
    {&vop_seek_desc, puffs_vnop_checkop},
    {&vop_remove_desc, puffs_vnop_checkop},
    {&vop_link_desc, puffs_vnop_checkop},
    {&vop_rename_desc, puffs_vnop_checkop},
    {&vop_mkdir_desc, puffs_vnop_checkop},
    {&vop_rmdir_desc, puffs_vnop_checkop},
    {&vop_symlink_desc, puffs_vnop_checkop},
    {&vop_readdir_desc, puffs_vnop_checkop},
    {&vop_readlink_desc, puffs_vnop_checkop},
    {&vop_getpages_desc, puffs_vnop_checkop},
    {&vop_putpages_desc, genfs_putpages},
    {&vop_pathconf_desc, puffs_vnop_checkop},
    {&vop_advlock_desc, puffs_vnop_advlock},
    {&vop_strategy_desc, puffs_vnop_strategy},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_abortop_desc, puffs_vnop_abortop},
    {&vop_inactive_desc, puffs_vnop_inactive},
    {&vop_reclaim_desc, puffs_vnop_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, puffs_vnop_bmap},
    {&vop_print_desc, puffs_vnop_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_bwrite_desc, genfs_nullop},
    {&vop_mmap_desc, puffs_vnop_mmap},
    {&vop_poll_desc, puffs_vnop_poll},
    {&vop_getextattr_desc, puffs_vnop_getextattr},
    {&vop_setextattr_desc, puffs_vnop_setextattr},
    {&vop_listextattr_desc, puffs_vnop_listextattr},
    {&vop_deleteextattr_desc, puffs_vnop_deleteextattr},
    {&vop_kqfilter_desc, genfs_eopnotsupp},
    {nullptr, nullptr},
};

// The routines the gate forwards to once the server has the operation.
const struct vnodeopv_entry_desc puffs_msgop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_create_desc, puffs_vnop_create},
    {&vop_mknod_desc, puffs_vnop_mknod},
    {&vop_open_desc, puffs_vnop_open},
    {&vop_close_desc, puffs_vnop_close},
    {&vop_access_desc, puffs_vnop_access},
    {&vop_getattr_desc, puffs_vnop_getattr},
    {&vop_setattr_desc, puffs_vnop_setattr},
    {&vop_read_desc, puffs_vnop_read},
    {&vop_write_desc, puffs_vnop_write},
    {&vop_seek_desc, puffs_vnop_seek},
    {&vop_remove_desc, puffs_vnop_remove},
    {&vop_link_desc, puffs_vnop_link},
    {&vop_rename_desc, puffs_vnop_rename},
    {&vop_mkdir_desc, puffs_vnop_mkdir},
    {&vop_rmdir_desc, puffs_vnop_rmdir},
    {&vop_symlink_desc, puffs_vnop_symlink},
    {&vop_readdir_desc, puffs_vnop_readdir},
    {&vop_readlink_desc, puffs_vnop_readlink},
    {&vop_print_desc, puffs_vnop_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, puffs_vnop_pathconf},
    {&vop_getpages_desc, puffs_vnop_getpages},
    {nullptr, nullptr},
};

const struct vnodeopv_desc puffs_vnodeop_opv_desc = {&puffs_vnodeop_p, puffs_vnodeop_entries};
const struct vnodeopv_desc puffs_msgop_opv_desc = {&puffs_msgop_p, puffs_msgop_entries};

const struct vnodeopv_desc* const puffs_vnodeopv_descs[] = {
    &puffs_vnodeop_opv_desc, &puffs_specop_opv_desc, &puffs_fifoop_opv_desc, &puffs_msgop_opv_desc, nullptr,
};

}  // extern "C"
