// Name-space operations: lookup, create, remove, link, rename, mkdir, rmdir, symlink, readlink.
//
// Venus decides every change; the kernel keeps its name cache and the
// cnodes' cached attributes in line with what it asked, and refuses every
// change made through the control name.  Vnodes handed back are
// referenced and unlocked.

#include "coda/coda_venus.h"
#include "coda/coda_vnops.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

#include <machine/cpu.h>

// Zero makes cache_vattr return at once, so create and mkdir store none of the attributes venus
// sends. clear_vattr and lost_link do not look at this switch.
int coda_attr_cache = 1;
// Zero sends every readlink of an ordinary link to venus and frees the text once it is copied out.
// Text cached earlier stays in the cnode but is not used while this is zero.
int coda_symlink_cache = 1;

namespace {

constexpr size_t kMaxName = 255;     // names of this length or more are refused
constexpr size_t kMaxLinkText = 1024;  // so are link contents
constexpr char kCtlName[] = ".CONTROL";

// The control file's name: exactly ".CONTROL", in the mount's root.
bool is_ctl_name(struct vnode* dvp, const char* name, size_t len) {
    // The length is compared first, so memcmp never runs past a shorter name, and the name needs
    // no NUL. In a subdirectory ".CONTROL" is an ordinary name.
    return len == 8 && memcmp(name, kCtlName, 8) == 0 && coda_is_root(dvp);
}
bool is_ctl_name(struct vnode* dvp, const struct componentname* cnp) {
    return is_ctl_name(dvp, cnp->name, cnp->namelen);
}

int namelen_of(const struct componentname* cnp) { return static_cast<int>(cnp->namelen); }

// Only these types are Coda objects a name can lead to; anything else from
// venus would make a vnode the rest of the kernel cannot handle here.
bool lookup_type_ok(int type) { return type == VREG || type == VDIR || type == VLNK; }

// Only the C_VATTR mark goes; the old values stay in c_vattr but no longer count as valid.
void clear_vattr(struct vnode* vp) { coda_setflags(VTOC(vp), 0, C_VATTR); }

void cache_vattr(struct cnode* cp, const struct vattr* va) {
    if (!coda_attr_cache) return;
    // The copy and the flag change under one hold of coda_lock, so nobody holding that lock can
    // see C_VATTR beside half-copied attributes.
    mutex_guard g(&coda_lock);
    cp->c_vattr = *va;
    cp->c_flags |= C_VATTR;
}

// The vnode of a fid venus has just made: EIO when the kernel already
// knows that fid (venus broke its own rule, and the caller's fresh node
// would be an old one), ENODEV when no vnode can be had (an unmount).
int new_node(const struct CodaFid* fid, struct vnode* dvp, enum vtype type, struct cnode** cpp) {
    *cpp = nullptr;
    // This must come before make_coda_node: once the node is made, its fid would be found every
    // time.
    if (coda_find(fid) != nullptr) {
        char buf[CODA_F2S_SIZE];
        coda_printf("coda: venus made fid %s twice\n", coda_f2s(fid, buf));
        return EIO;
    }
    *cpp = make_coda_node(fid, dvp->v_mount, type);
    return *cpp != nullptr ? 0 : ENODEV;
}

// Asks venus for a name the cache did not have and turns the answer into a vnode. On every error
// *vpp is left as it was, so the null stored by coda_lookup stands.
int lookup_upcall(struct vnode* dvp, struct componentname* cnp, struct vnode** vpp) {
    struct cnode* dcp = VTOC(dvp);
    const struct CodaFid dfid = coda_fid_of(dcp);
    struct CodaFid fid = {};
    int vtype = 0;
    int error = venus_lookup(coda_vtomi(dvp), &dfid, cnp->name, namelen_of(cnp), cnp->cred, curlwp, &fid, &vtype);
    if (error != 0) {
        if (coda_trace(CODA_LOOKUP)) coda_printf("%s: lookup error on %.*s %d\n", __func__, namelen_of(cnp), cnp->name, error);
        return error;
    }
    // The low 16 bits are the vnode type; CODA_NOCACHE is tested on the whole word further down. A
    // vtype of 0x80000002, for example, gives type 2.
    const int type = vtype & 0xffff;
    if (!lookup_type_ok(type)) {
        coda_printf("coda_lookup: venus gave %.*s type %d\n", namelen_of(cnp), cnp->name, type);
        return EIO;
    }
    struct cnode* cp = make_coda_node(&fid, dvp->v_mount, static_cast<enum vtype>(type));
    if (cp == nullptr) return ENODEV;
    *vpp = CTOV(cp);
    // With CODA_NOCACHE set the caller still gets its vnode, but the name is not remembered, so
    // the next lookup of it goes to venus again.
    if ((static_cast<uint32_t>(vtype) & CODA_NOCACHE) == 0)
        coda_nc_enter(dcp, cnp->name, namelen_of(cnp), cnp->cred, cp);
    if (coda_trace(CODA_LOOKUP)) coda_printf("%s: %.*s type %o result %d\n", __func__, namelen_of(cnp), cnp->name, type, 0);
    return 0;
}

}  // namespace

// Tries three sources in turn: the control name, the name cache, then venus. The first two return
// without an upcall, and a name that is too long is refused before the cache is asked.
int coda_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    *ap->a_vpp = nullptr;
    coda_count_entry(CODA_LOOKUP_STATS);
    if (is_ctl_name(dvp, cnp)) {
        // All lookups of the control name share this one vnode, so each caller is given a
        // reference of its own to release.
        vref(coda_ctlvp);
        *ap->a_vpp = coda_ctlvp;
        return coda_count_result(CODA_LOOKUP_STATS, 0);
    }
    // A name of 254 bytes passes and one of 255 gets EINVAL.
    if (cnp->namelen >= kMaxName) {
        if (coda_trace(CODA_LOOKUP)) coda_printf("%s: name too long:, %.*s\n", __func__, namelen_of(cnp), cnp->name);
        return coda_count_result(CODA_LOOKUP_STATS, EINVAL);
    }
    struct cnode* cp = coda_nc_lookup(VTOC(dvp), cnp->name, namelen_of(cnp), cnp->cred);
    if (cp != nullptr) {
        *ap->a_vpp = CTOV(cp);  // the cache's hit carries our reference
        return coda_count_result(CODA_LOOKUP_STATS, 0);
    }
    int error = lookup_upcall(dvp, cnp, ap->a_vpp);
    (void)coda_count_result(CODA_LOOKUP_STATS, error);
    // A missing last component is what a create or rename hopes to find, so ENOENT becomes
    // EJUSTRETURN, which tells the caller to go on and make the name. The statistics were given
    // the untranslated error just before.
    const uint32_t op = cnp->op & NL_OP_MASK;
    if (error == ENOENT && (op == NL_OP_CREATE || op == NL_OP_RENAME) && (cnp->flags & NL_LAST)) {
        *ap->a_vpp = nullptr;
        error = EJUSTRETURN;
    }
    return error;
}

// Has venus make the file, then builds the vnode from the fid and attributes in the reply. Both
// the attributes and the name are cached, so a following lookup can be answered without an upcall.
int coda_create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct vattr* vap = ap->a_vap;
    *ap->a_vpp = nullptr;
    coda_count_entry(CODA_CREATE_STATS);
    if (is_ctl_name(dvp, cnp)) return coda_count_result(CODA_CREATE_STATS, EACCES);
    struct cnode* dcp = VTOC(dvp);
    const struct CodaFid dfid = coda_fid_of(dcp);
    struct CodaFid fid = {};
    // Venus's attributes land here and not in *vap, because *vap is still the input of the upcall
    // and is overwritten only once everything has succeeded.
    struct vattr attr;
    vattr_null(&attr);
    int error = venus_create(coda_vtomi(dvp), &dfid, cnp->name, namelen_of(cnp), 1, static_cast<int>(vap->va_mode),
                             vap, cnp->cred, curlwp, &fid, &attr);
    struct cnode* cp = nullptr;
    if (error == 0) error = new_node(&fid, dvp, attr.va_type, &cp);
    // The directory's attributes are dropped on failure too: when new_node fails, venus has
    // already made the file and the directory has changed.
    clear_vattr(dvp);
    if (error != 0) {
        if (coda_trace(CODA_CREATE)) coda_printf("%s: create error %d\n", __func__, error);
        return error;
    }
    *vap = attr;
    cache_vattr(cp, &attr);
    coda_nc_enter(dcp, cnp->name, namelen_of(cnp), cnp->cred, cp);
    *ap->a_vpp = CTOV(cp);
    if (coda_trace(CODA_CREATE)) coda_printf("%s: %.*s, result %d\n", __func__, namelen_of(cnp), cnp->name, error);
    return 0;
}

int coda_mkdir(void* v) {
    auto* ap = static_cast<struct vop_mkdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    *ap->a_vpp = nullptr;
    coda_count_entry(CODA_MKDIR_STATS);
    // Unlike coda_lookup, which answers EINVAL, an overlong name gets EACCES here, the same as the
    // control name.
    if (is_ctl_name(dvp, cnp) || cnp->namelen >= kMaxName) return coda_count_result(CODA_MKDIR_STATS, EACCES);
    struct cnode* dcp = VTOC(dvp);
    const struct CodaFid dfid = coda_fid_of(dcp);
    struct CodaFid fid = {};
    struct vattr attr;
    vattr_null(&attr);
    int error = venus_mkdir(coda_vtomi(dvp), &dfid, cnp->name, namelen_of(cnp), ap->a_vap, cnp->cred, curlwp, &fid,
                            &attr);
    struct cnode* cp = nullptr;
    if (error == 0) error = new_node(&fid, dvp, VDIR, &cp);
    clear_vattr(dvp);
    if (error != 0) {
        if (coda_trace(CODA_MKDIR)) coda_printf("%s error %d\n", __func__, error);
        return error;
    }
    // Three entries are made: the name in the parent, and "." and ".." in the new directory. The
    // last two hang off the new cnode, so coda_rmdir and forget_dotdot have to take them out again
    // when they go stale.
    coda_nc_enter(dcp, cnp->name, namelen_of(cnp), cnp->cred, cp);
    coda_nc_enter(cp, ".", 1, cnp->cred, cp);
    coda_nc_enter(cp, "..", 2, cnp->cred, dcp);
    cache_vattr(cp, &attr);
    *ap->a_vpp = CTOV(cp);
    if (coda_trace(CODA_MKDIR)) coda_printf("%s: %.*s result %d\n", __func__, namelen_of(cnp), cnp->name, error);
    return 0;
}

namespace {

// Releases the two vnodes a remove or rmdir was called with. If both are the same vnode there are
// two references but one lock, so the first release must not unlock; vput on dvp then does it.
void put_pair(struct vnode* dvp, struct vnode* vp) {
    if (vp == dvp) vrele(vp);
    else vput(vp);
    vput(dvp);
}

// The cached link count of a file that lost a name: lowered only once venus
// has agreed to the removal, so a refused remove leaves it right.
void lost_link(struct cnode* cp) {
    mutex_guard g(&coda_lock);
    // A valid count of 3 becomes 2, while a count of 1 is left alone, so the cached value never
    // reaches 0 here.
    if ((cp->c_flags & C_VATTR) && cp->c_vattr.va_nlink > 1) cp->c_vattr.va_nlink--;
}

}  // namespace

// The cached name and the directory's attributes go before the upcall, so they are dropped even if
// venus refuses. The control name gets ENOENT without an upcall. Both vnodes are released on every
// path.
int coda_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    struct cnode* dcp = VTOC(dvp);
    coda_count_entry(CODA_REMOVE_STATS);
    if (coda_trace(CODA_REMOVE)) coda_printf("%s: %.*s\n", __func__, namelen_of(cnp), cnp->name);
    coda_nc_zapfile(dcp, cnp->name, namelen_of(cnp));
    clear_vattr(dvp);
    int error = ENOENT;
    if (!is_ctl_name(dvp, cnp)) {
        const struct CodaFid dfid = coda_fid_of(dcp);
        error = venus_remove(coda_vtomi(dvp), &dfid, cnp->name, namelen_of(cnp), cnp->cred, curlwp);
        if (error == 0 && !coda_is_ctlvp(vp)) lost_link(VTOC(vp));
    }
    if (coda_trace(CODA_REMOVE)) coda_printf("in remove result %d\n", error);
    put_pair(dvp, vp);
    return error;
}

int coda_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    struct cnode* dcp = VTOC(dvp);
    coda_count_entry(CODA_RMDIR_STATS);
    int error = 0;
    if (is_ctl_name(dvp, cnp)) {
        error = ENOENT;
    } else if (vp == dvp) {
        error = EINVAL;
    } else {
        // This asks only the name cache. A hit gives the fid whose child entries, such as the "."
        // and ".." that coda_mkdir entered, must be dropped; a miss skips that step. The hit's
        // reference is given back at once.
        struct cnode* cp = coda_nc_lookup(dcp, cnp->name, namelen_of(cnp), cnp->cred);
        if (cp != nullptr) {
            const struct CodaFid fid = coda_fid_of(cp);
            coda_nc_zapParentfid(&fid, NOT_DOWNCALL);
            vrele(CTOV(cp));
        }
        coda_nc_zapfile(dcp, cnp->name, namelen_of(cnp));
        clear_vattr(dvp);
        const struct CodaFid dfid = coda_fid_of(dcp);
        error = venus_rmdir(coda_vtomi(dvp), &dfid, cnp->name, namelen_of(cnp), cnp->cred, curlwp);
    }
    if (coda_trace(CODA_RMDIR)) coda_printf("in rmdir result %d\n", error);
    put_pair(dvp, vp);
    return error;
}

namespace {

// A directory moving to another parent: its ".." entry is stale.
void forget_dotdot(struct vnode* fdvp, struct componentname* fcnp) {
    // The moving node is found through its cached name in the old parent, so this has to run
    // before rename_upcall zaps that name. When the name is not cached, nothing is dropped.
    struct cnode* cp = coda_nc_lookup(VTOC(fdvp), fcnp->name, namelen_of(fcnp), fcnp->cred);
    if (cp == nullptr) return;
    if (CTOV(cp)->v_type == VDIR) coda_nc_zapfile(cp, "..", 2);
    vrele(CTOV(cp));
}

// Drops everything the rename may make stale, both names and the attributes of both parents and of
// a replaced target, and only then asks venus. A refused rename therefore costs later upcalls but
// leaves no stale entry.
int rename_upcall(struct vop_rename_args* ap) {
    struct componentname* fcnp = ap->a_fcnp;
    struct componentname* tcnp = ap->a_tcnp;
    if (ap->a_fdvp != ap->a_tdvp) forget_dotdot(ap->a_fdvp, fcnp);
    coda_nc_zapfile(VTOC(ap->a_fdvp), fcnp->name, namelen_of(fcnp));
    coda_nc_zapfile(VTOC(ap->a_tdvp), tcnp->name, namelen_of(tcnp));
    clear_vattr(ap->a_fdvp);
    clear_vattr(ap->a_tdvp);
    // The target that loses its name loses a link too.
    if (ap->a_tvp != nullptr && !coda_is_ctlvp(ap->a_tvp)) clear_vattr(ap->a_tvp);
    // Checked after the caches are emptied, so a rename refused for its length has dropped the
    // same entries as one sent to venus.
    if (fcnp->namelen >= kMaxName || tcnp->namelen >= kMaxName) return EINVAL;
    const struct CodaFid ffid = coda_fid_of(VTOC(ap->a_fdvp));
    const struct CodaFid tfid = coda_fid_of(VTOC(ap->a_tdvp));
    return venus_rename(coda_vtomi(ap->a_fdvp), &ffid, &tfid, fcnp->name, namelen_of(fcnp), tcnp->name,
                        namelen_of(tcnp), fcnp->cred, curlwp);
}

}  // namespace

int coda_rename(void* v) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    coda_count_entry(CODA_RENAME_STATS);
    int error = EACCES;
    if (!is_ctl_name(ap->a_fdvp, ap->a_fcnp) && !is_ctl_name(ap->a_tdvp, ap->a_tcnp)) {
        error = rename_upcall(ap);
        // Runs whether or not venus agreed; only renames that touch the control name skip it.
        cache_purge1(ap->a_fvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    }
    if (coda_trace(CODA_RENAME)) coda_printf("in rename result %d\n", error);
    // The source vnodes arrive referenced but unlocked, the target ones locked as well, hence
    // vrele for the first pair and vput for the second. The target may be null, or be its own
    // parent, which holds just one lock.
    vrele(ap->a_fvp);
    vrele(ap->a_fdvp);
    if (ap->a_tvp != nullptr) {
        if (ap->a_tvp == ap->a_tdvp) vrele(ap->a_tvp);
        else vput(ap->a_tvp);
    }
    vput(ap->a_tdvp);
    return error;
}

// The directory arrives locked and is released here on every path. The file arrives unlocked, is
// locked only around the upcall, and its reference stays with the caller.
int coda_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    coda_count_entry(CODA_LINK_STATS);
    int error = 0;
    if (is_ctl_name(dvp, cnp) || coda_is_ctlvp(vp)) {
        error = EACCES;
    } else if (vp == dvp) {
        // This case must be caught before vn_lock, which would otherwise wait for the lock already
        // held on the directory.
        error = EISDIR;
    } else if (vn_lock(vp, LK_EXCLUSIVE) != 0) {
        error = EFAULT;
    } else {
        const struct CodaFid fid = coda_fid_of(VTOC(vp));
        const struct CodaFid dfid = coda_fid_of(VTOC(dvp));
        if (coda_trace(CODA_LINK)) {
            char buf[CODA_F2S_SIZE];
            coda_printf("%s: vp fid: %s\n", __func__, coda_f2s(&fid, buf));
        }
        error = venus_link(coda_vtomi(dvp), &fid, &dfid, cnp->name, namelen_of(cnp), cnp->cred, curlwp);
        (void)VOP_UNLOCK(vp);
        clear_vattr(dvp);
        clear_vattr(vp);
    }
    if (coda_trace(CODA_LINK)) coda_printf("in link result %d\n", error);
    vput(dvp);
    return error;
}

// The reply of venus_symlink carries no fid, so the vnode comes from a second step, a lookup of
// the new name. If that lookup fails, its error is returned although the link exists.
int coda_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    *ap->a_vpp = nullptr;
    coda_count_entry(CODA_SYMLINK_STATS);
    if (is_ctl_name(dvp, cnp)) return coda_count_result(CODA_SYMLINK_STATS, EACCES);
    const size_t tlen = strlen(ap->a_target);
    if (tlen >= kMaxLinkText || cnp->namelen >= kMaxName) return coda_count_result(CODA_SYMLINK_STATS, EINVAL);
    const struct CodaFid dfid = coda_fid_of(VTOC(dvp));
    int error = venus_symlink(coda_vtomi(dvp), &dfid, ap->a_target, static_cast<int>(tlen), cnp->name,
                              namelen_of(cnp), ap->a_vap, cnp->cred, curlwp);
    clear_vattr(dvp);
    if (error == 0) {
        // The new link's vnode: looked up as a plain name.
        const uint32_t op = cnp->op;
        const uint32_t flags = cnp->flags;
        // With the caller's create operation left in place, coda_lookup could turn ENOENT into
        // EJUSTRETURN, which makes no sense for a link that was just made. The caller's op and
        // flags are put back afterwards.
        cnp->op = NL_OP_LOOKUP;
        cnp->flags &= 0xFEFFFF00u;
        error = VOP_LOOKUP(dvp, ap->a_vpp, cnp);
        cnp->op = op;
        cnp->flags = flags;
    }
    if (coda_trace(CODA_SYMLINK)) coda_printf("in symlink result %d\n", error);
    return error;
}

namespace {

// Keeps text (len bytes, from venus_readlink) in the cnode, or frees it
// when another reader cached the link meanwhile.
void keep_link_text(struct cnode* cp, char* text, int len) {
    {
        // Whoever finds C_SYMLINK clear hands its text over to the cnode. A later reader leaves
        // the block, which drops the lock, and frees its own copy.
        mutex_guard g(&coda_lock);
        if ((cp->c_flags & C_SYMLINK) == 0) {
            cp->c_symlink = text;
            cp->c_symlen = static_cast<uint16_t>(len);
            cp->c_flags |= C_SYMLINK;
            return;
        }
    }
    kmem_free(text, static_cast<size_t>(len));
}

}  // namespace

// Serves the link from the cnode when it can, otherwise asks venus, copies the text out and offers
// it to the cache.
int coda_readlink(void* v) {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    struct vnode* vp = ap->a_vp;
    coda_count_entry(CODA_READLINK_STATS);
    if (coda_is_ctlvp(vp)) return coda_count_result(CODA_READLINK_STATS, ENOENT);
    struct cnode* cp = VTOC(vp);
    // Cached text stays until the vnode goes inactive, which our
    // reference prevents: it may be copied without coda_lock.
    char* cached = nullptr;
    size_t cachedlen = 0;
    if (coda_symlink_cache) {
        mutex_guard g(&coda_lock);
        if (cp->c_flags & C_SYMLINK) {
            cached = cp->c_symlink;
            cachedlen = cp->c_symlen;
        }
    }
    if (cached != nullptr) return coda_count_result(CODA_READLINK_STATS, uiomove(cached, cachedlen, ap->a_uio));
    char* text = nullptr;
    int len = 0;
    const struct CodaFid fid = coda_fid_of(cp);
    int error = venus_readlink(coda_vtomi(vp), &fid, ap->a_cred, curlwp, &text, &len);
    if (error == 0) {
        // The copy comes first because keep_link_text may free the text. A failed copy does not
        // stop the caching, since the text itself is good.
        error = uiomove(text, static_cast<size_t>(len), ap->a_uio);
        if (coda_symlink_cache) keep_link_text(cp, text, len);
        else kmem_free(text, static_cast<size_t>(len));
    }
    if (coda_trace(CODA_READLINK)) coda_printf("in readlink result %d\n", error);
    return error;
}
