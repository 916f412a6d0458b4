// The client's vnode operations that need no call of their own or only a
// simple one (open, close, attributes, access, directory reading, flushing,
// the block and path-configuration queries, special files and FIFOs), and
// the three operation vectors of NFS vnodes.
//
// Every operation runs with the vnode locked as the VFS layer requires; the
// node's flags, credentials, access cache and local times change only under
// that lock.

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_callsubs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/xdr_subs.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lockf.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

// Answers VOP calls by casting the untyped argument to its record and working on the node that
// VTONFS finds. Calls about a file are built by fh_call, sent by nfsm_request and parsed from the
// same nfsm_call, whose reply chain is then freed. Devices and FIFOs stamp their times in the node
// and forward through bypass_to; push_local_times offers those times to the server at close. The
// n_flag bits tie the operations together: a write error or postponed truncation recorded there is
// settled by a later flush, close, getattr or unlock. The tables at the end choose which function
// serves each vnode kind.
int (**nfsv2_vnodeop_p)(void*);
int (**spec_nfsv2nodeop_p)(void*);
int (**fifo_nfsv2nodeop_p)(void*);

namespace {

// pathconf names answered here.
constexpr int kPcLinkMax = 1;
constexpr int kPcNameMax = 4;
constexpr int kPcPipeBuf = 6;
constexpr int kPcChownRestricted = 7;
constexpr int kPcNoTrunc = 8;
constexpr int kPcSyncIo = 10;
constexpr int kPcFileSizeBits = 11;

inline struct nfs_mount_state* NMP(struct vnode* vp) { return VFSTONFS(vp->v_mount); }
inline bool is_v3(struct vnode* vp) { return (NMP(vp)->nm_flag & NFSMNT_NFSV3) != 0; }
inline bool rdonly(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }
// Types whose contents live on the server. Devices and FIFOs are left out, so the EROFS checks let
// them be written even on a read-only mount.
inline bool data_type(enum vtype t) { return t == VREG || t == VDIR || t == VLNK; }

// The operation in its slot of another vector (the special-device or FIFO
// layer's).
int bypass_to(int (**vec)(void*), void* v) {
    // Each VOP argument record starts with a pointer to its operation's descriptor, so the
    // descriptor can be read before the record's type is known. Its offset is the operation's
    // index in every vector, which lets one helper forward any operation.
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc* const*>(v);
    return vec[desc->vdesc_offset](v);
}

// Replaces a node's saved credential; the new one is held before the old
// goes, so that passing the same credential is harmless.
void replace_cred(kauth_cred_t* slot, kauth_cred_t cred) {
    kauth_cred_hold(cred);
    // The slot is null until a first credential has been saved. After that the node owns one
    // reference, dropped here when another takes its place.
    if (*slot != nullptr) kauth_cred_free(*slot);
    *slot = cred;
}

// A call whose arguments begin with vp's handle; extra is the size of
// what follows it.
struct mbuf* fh_call(struct vnode* vp, int procnum, int extra, struct nfsm_build* bc) {
    const int v3 = is_v3(vp);
    // The extra count only enlarges the size given for the request. The caller must still append
    // those bytes itself through bc, after the handle, as access_rpc does with its mask.
    struct mbuf* mreq = nfsm_reqhead(VTONFS(vp), procnum, NFSX_FH(v3) + extra, bc);
    nfsm_fhtom(bc, vp, v3);
    return mreq;
}

// A version 3 reply's optional attributes; a parse error replaces the
// call's result.
void postop(struct vnode* vp, struct nfsm_parse* pc, int* error) {
    int attrflag = 0;
    // The helper gets the address of this function's own copy of vp, so a change it makes to the
    // pointer does not reach the caller. Whether attributes were present is not passed on either;
    // only a parse failure matters.
    const int perror = nfsm_postop_attr(&vp, pc, &attrflag, 0);
    if (perror != 0) *error = perror;
}

// Fetches attributes from the server and loads them into the node's cache and into vap in one
// step. vap is meaningful only when 0 is returned.
int getattr_rpc(struct vnode* vp, struct vattr* vap, kauth_cred_t cred) {
    struct nfsm_build bc;
    struct mbuf* mreq = fh_call(vp, NFSPROC_GETATTR, 0, &bc);
    // Zero-initialised so that mrep stays null if no reply arrives; m_freem accepts null, which
    // lets success and failure share one exit.
    struct nfsm_call c{};
    int error = nfsm_request(VTONFS(vp), mreq, NFSPROC_GETATTR, curlwp, cred, &c);
    if (error == 0) error = nfsm_loadattrcache(&vp, &c.pc.md, &c.pc.dpos, vap, 0);
    m_freem(c.mrep);
    // nfs_readdir refuses requests under one 512-byte piece, so a reader that sizes its buffer
    // from va_blocksize must not be given less for a directory.
    if (error == 0 && vap->va_type == VDIR && vap->va_blocksize < 512) vap->va_blocksize = 512;
    return error;
}

// The ACCESS bits that cover the VREAD/VWRITE/VEXEC request for vp's type.
uint32_t access_mask(struct vnode* vp, int mode) {
    uint32_t mask = 0;
    if (mode & VREAD) mask |= NFSV3ACCESS_READ;
    if (vp->v_type == VDIR) {
        // Writing to a directory means adding, changing and removing entries, so all three rights
        // are asked for. DELETE has a meaning only for directories, hence its absence from the
        // other branch.
        if (mode & VWRITE) mask |= NFSV3ACCESS_MODIFY | NFSV3ACCESS_EXTEND | NFSV3ACCESS_DELETE;
        // Execute permission on a directory is the right to search it, which the protocol
        // expresses as LOOKUP rather than EXECUTE.
        if (mode & VEXEC) mask |= NFSV3ACCESS_LOOKUP;
    } else {
        if (mode & VWRITE) mask |= NFSV3ACCESS_MODIFY | NFSV3ACCESS_EXTEND;
        if (mode & VEXEC) mask |= NFSV3ACCESS_EXECUTE;
    }
    return mask;
}

// Asks the server whether cred may do everything in mode. Returns 0 if all the bits are granted,
// EACCES if some are missing, or the error of the call or of parsing.
int access_rpc(struct vnode* vp, int mode, kauth_cred_t cred) {
    const uint32_t mask = access_mask(vp, mode);
    struct nfsm_build bc;
    struct mbuf* mreq = fh_call(vp, NFSPROC_ACCESS, NFSX_UNSIGNED, &bc);
    *nfsm_build(&bc, NFSX_UNSIGNED) = txdr_unsigned(mask);
    struct nfsm_call c{};
    int error = nfsm_request(VTONFS(vp), mreq, NFSPROC_ACCESS, curlwp, cred, &c);
    // Version 3 sends the attributes ahead of the granted bits, and also with a failed status, so
    // they are consumed whenever a reply exists. Skipping them would make the dissect below read
    // the wrong word.
    if (c.mrep != nullptr) postop(vp, &c.pc, &error);
    if (error == 0) {
        uint32_t* tl = nullptr;
        error = nfsm_dissect(&c.pc, NFSX_UNSIGNED, &tl);
        // A partial grant is a refusal. For VREAD and VWRITE on a directory the mask holds READ,
        // MODIFY, EXTEND and DELETE; a reply lacking only DELETE gives EACCES.
        if (error == 0 && (fxdr_unsigned(*tl) & mask) != mask) error = EACCES;
    }
    m_freem(c.mrep);
    return error;
}

// Folds a checked result into the access cache (only 0 and EACCES are
// kept).  A cache that was valid before the call and kept its stamp
// through the attribute load is widened rather than replaced.
void access_cache_fill(struct nfs_node* np, bool was_valid, uid_t uid, int mode, int error) {
    // Other errors, such as a failed call, say nothing about permission and must not be remembered
    // as an answer.
    if (error != 0 && error != EACCES) return;
    // Widening is allowed only if the old entry is still valid and has the same outcome. The stamp
    // is tested again because loading the reply's attributes may have set it to -1 since was_valid
    // was computed.
    if (was_valid && np->n_accstamp != -1 && error == np->n_accerror) {
        // Grants add up: a cached VREAD followed by a granted VWRITE then answers both. A refusal
        // instead shrinks to the smaller request, since refusing VWRITE alone says more than
        // refusing VREAD and VWRITE together. A refused mode that is not a subset leaves the entry
        // as it was.
        if (error == 0) np->n_accmode |= mode;
        else if ((np->n_accmode & mode) == mode) np->n_accmode = mode;
        return;
    }
    // The entry is replaced as a whole, so that stamp, user, mode and outcome describe the same
    // check. The widening path above keeps the old stamp, so it does not extend the entry's life.
    np->n_accstamp = time_uptime;
    np->n_accuid = uid;
    np->n_accmode = mode;
    np->n_accerror = error;
}

// Fetches the version 3 PATHCONF reply and picks one field from it. The caller must pass one of
// the four names in the switch; for another name *retval would be left unset.
int pathconf_rpc(struct vnode* vp, int name, register_t* retval) {
    struct nfsm_build bc;
    struct mbuf* mreq = fh_call(vp, NFSPROC_PATHCONF, 0, &bc);
    struct nfsm_call c{};
    int error = nfsm_request(VTONFS(vp), mreq, NFSPROC_PATHCONF, curlwp, kauth_cred_get(), &c);
    if (c.mrep != nullptr) postop(vp, &c.pc, &error);
    uint32_t* tl = nullptr;
    if (error == 0) error = nfsm_dissect(&c.pc, NFSX_V3PATHCONF, &tl);
    if (error == 0) {
        // The words are in reply order: link maximum, name maximum, no-truncation,
        // chown-restricted. The two booleans are compared undecoded because nfs_true is already in
        // network byte order.
        switch (name) {
        case kPcLinkMax: *retval = static_cast<register_t>(fxdr_unsigned(tl[0])); break;
        case kPcNameMax: *retval = static_cast<register_t>(fxdr_unsigned(tl[1])); break;
        case kPcNoTrunc: *retval = tl[2] == nfs_true ? 1 : 0; break;
        case kPcChownRestricted: *retval = tl[3] == nfs_true ? 1 : 0; break;
        default: break;
        }
    }
    m_freem(c.mrep);
    return error;
}

// Significant bits of v.
int bit_count(uint64_t v) {
    // The result is the position of the highest set bit, not the number of set bits: 8 (binary
    // 1000) gives 4, and 0 gives 0.
    int n = 0;
    for (; v != 0; v >>= 1) n++;
    return n;
}

// The cookies of the records nfs_readdir just copied into the single
// kernel segment of uio, which began at base: each record ends with its
// 64-bit cookie, the 32-bit translated one in the four bytes before it.
// The uio is wound back to the end of the last record taken.
int collect_cookies(struct vnode* vp, struct uio* uio, char* base, int64_t* cookies, int max) {
    const bool xlate = (NMP(vp)->nm_flag & NFSMNT_XLATECOOKIE) != 0;
    // Copying into the uio moved iov_base forward, so it now marks the end of the new data, while
    // base marks the start.
    char* const end = static_cast<char*>(uio->uio_iov->iov_base);
    char* p = base;
    int n = 0;
    while (p < end && n < max) {
        const auto* dp = reinterpret_cast<const struct dirent*>(p);
        // A zero record length would leave p where it is and repeat the same record, so the walk
        // ends there.
        if (dp->d_reclen == 0) break;
        const char* tail = p + dp->d_reclen;
        // With a record length of 40, the 64-bit cookie fills bytes 32 to 39 and the 32-bit one
        // bytes 28 to 31. memcpy is used so that neither position has to be aligned.
        uint64_t c64;
        memcpy(&c64, tail - sizeof c64, sizeof c64);
        uint32_t c32;
        memcpy(&c32, tail - sizeof c64 - sizeof c32, sizeof c32);
        cookies[n++] = xlate ? static_cast<int64_t>(c32) : static_cast<int64_t>(c64);
        p += dp->d_reclen;
    }
    // Bytes past the last record taken are returned to the caller's space. If 512 bytes were
    // copied and the records taken end at 480, back is 32, and residual, length and base all move
    // by that amount to stay consistent.
    const size_t back = static_cast<size_t>(end - p);
    uio->uio_resid += back;
    uio->uio_iov->iov_len += back;
    uio->uio_iov->iov_base = p;
    return n;
}

// The local times of a special file or FIFO go to the server with its
// last close; what the server says is of no consequence.
void push_local_times(struct vnode* vp, kauth_cred_t cred) {
    struct nfs_node* np = VTONFS(vp);
    // Without a local read or write there is nothing to send, and the server's own times stand.
    if ((np->n_flag & (NN_ACCESSED | NN_UPDATED)) == 0) return;
    np->n_flag |= NN_CHANGED;
    // Only the holder of the last reference sends the times; earlier closes leave the flags set
    // for it. A read-only mount sends nothing.
    if (vp->v_usecount != 1 || rdonly(vp)) return;
    struct vattr va;
    // vattr_null marks every field as not to be set, so the request changes just the times filled
    // in below and leaves mode, owner and size alone.
    vattr_null(&va);
    if (np->n_flag & NN_ACCESSED) {
        va.va_atime.tv_sec = np->n_atim.tv_sec;
        va.va_atime.tv_nsec = static_cast<int32_t>(np->n_atim.tv_nsec);
    }
    if (np->n_flag & NN_UPDATED) {
        va.va_mtime.tv_sec = np->n_mtim.tv_sec;
        va.va_mtime.tv_nsec = static_cast<int32_t>(np->n_mtim.tv_nsec);
    }
    (void)VOP_SETATTR(vp, &va, cred);
}

}  // namespace

extern "C" {

// Saves the opener's credentials for later transfers, then drops stale cached data. FREAD and
// FWRITE are handled separately, so opening for both stores the same credential in both slots,
// each with its own reference.
int nfs_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct nfs_node* np = VTONFS(vp);
    if (!data_type(vp->v_type)) return EACCES;
    if (ap->a_mode & FREAD) replace_cred(&np->n_rcred, ap->a_cred);
    if (ap->a_mode & FWRITE) replace_cred(&np->n_wcred, ap->a_cred);
    const int error = nfs_flushstalebuf(vp, ap->a_cred, curlwp, 0);
    if (error != 0) return error;
    // Zeroing the stamp ages the cached attributes, so that the opener sees changes made by other
    // clients instead of relying on an old copy.
    np->n_attrstamp = 0;
    return 0;
}

// Writes back a regular file's changes, so that errors and data reach the server by close time.
// Other types have no data here to write and succeed at once.
int nfs_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct nfs_node* np = VTONFS(vp);
    if (vp->v_type != VREG) return 0;
    int error = 0;
    if (np->n_flag & NN_MODIFIED) {
        // Version 3 only cleans the pages and may keep them cached, whereas version 2 writes them
        // and then invalidates the buffers.
        if (is_v3(vp)) {
            error = nfs_flush(vp, ap->a_cred, MNT_WAIT, curlwp, 0);
            np->n_flag &= ~NN_MODIFIED;
        } else {
            error = nfs_vinvalbuf(vp, V_SAVE, ap->a_cred, curlwp, 1);
        }
        np->n_attrstamp = 0;
    }
    // Reports an error left by an earlier write whose caller could no longer be told. Clearing the
    // flag makes it show up once; nfs_flush does the same, so after a version 3 flush it has
    // normally been consumed already.
    if (np->n_flag & NN_WRITE_ERROR) {
        np->n_flag &= ~NN_WRITE_ERROR;
        error = np->n_error;
    }
    return error;
}

// The interlock goes to VOP_PUTPAGES, which releases it.  The wait and
// commit flags are not needed: putpages writes and commits synchronously.
int nfs_flush(struct vnode* vp, kauth_cred_t cred, int waitfor, struct lwp* l, int commit)
    NO_THREAD_SAFETY_ANALYSIS {
    struct nfs_node* np = VTONFS(vp);
    mutex_enter(vp->v_interlock);
    int error = VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | PGO_SYNCIO);
    // The recorded write error takes precedence over the result of putpages, since it may stem
    // from a write that finished before this flush began.
    if (np->n_flag & NN_WRITE_ERROR) {
        np->n_flag &= ~NN_WRITE_ERROR;
        error = np->n_error;
    }
    return error;
}

// Also serves the FIFO vector, where the type test makes it a successful no-op.
int nfs_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (vp->v_type != VREG) return 0;
    return nfs_flush(vp, ap->a_cred, ap->a_flags & FSYNC_WAIT, curlwp, 1);
}

// Answers from the attribute cache when it can and asks the server otherwise. The two steps before
// the lookup settle state the cached values depend on.
int nfs_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct nfs_node* np = VTONFS(vp);
    if (np->n_flag & (NN_ACCESSED | NN_UPDATED)) np->n_flag |= NN_CHANGED;
    // A postponed truncation is carried out first, so that the attributes returned are not those
    // from before it.
    if (np->n_flag & NN_TRUNC_DELAYED) nfs_delayedtruncate(vp);
    if (nfs_getattrcache(vp, ap->a_vap) == 0) return 0;
    return getattr_rpc(vp, ap->a_vap, ap->a_cred);
}

// Tries the one-entry access cache, then the server. Version 2 has no ACCESS call, so it is judged
// from the attributes in nfsspec_access and does not fill the cache.
int nfs_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct nfs_node* np = VTONFS(vp);
    const int mode = ap->a_mode;
    const uid_t uid = kauth_cred_geteuid(ap->a_cred);
    // The entry belongs to a single effective user and lives as long as the node's attribute
    // timeout; a stamp of -1 means there is none. Callers with different user ids therefore
    // displace each other's entries.
    const bool valid = np->n_accstamp != -1 && time_uptime - np->n_accstamp < nfs_attrtimeo(NMP(vp), np) &&
                       np->n_accuid == uid;
    if (valid) {
        // A cached grant answers any subset of its mode, while a cached refusal answers any
        // superset. Granted VREAD and VEXEC settles VREAD; refused VWRITE settles VREAD with
        // VWRITE, but says nothing about VREAD alone.
        if (np->n_accerror == 0 && (mode & np->n_accmode) == mode) return 0;
        if (np->n_accerror != 0 && (np->n_accmode & mode) == np->n_accmode) return np->n_accerror;
    }
    if (!is_v3(vp)) return nfsspec_access(v);
    const int error = access_rpc(vp, mode, ap->a_cred);
    // The server does not know that this client mounted read-only, so its grant is overruled here.
    // Returning before the cache is filled keeps EROFS out of it.
    if (error == 0 && (mode & VWRITE) && rdonly(vp) && data_type(vp->v_type)) return EROFS;
    access_cache_fill(np, valid, uid, mode, error);
    return error;
}

// Decides access locally from the attributes. It serves devices and FIFOs, and also version 2
// files through nfs_access.
int nfsspec_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr va;
    int error = VOP_GETATTR(vp, &va, ap->a_cred);
    if (error != 0) return error;
    if ((ap->a_mode & VWRITE) && rdonly(vp) && data_type(vp->v_type)) return EROFS;
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(ap->a_mode));
    // Tells the authorisation layer that execution is meaningful for this object: a directory, or
    // a file with at least one execute bit. Mode 0755 sets the flag and 0644 does not.
    if (va.va_type == VDIR || (va.va_mode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    // The permission-bit verdict of genfs_can_access is passed in as the file system's opinion,
    // and kauth makes the final decision.
    return kauth_authorize_vnode(ap->a_cred, action, vp, nullptr,
                                 genfs_can_access(va.va_type, va.va_mode, va.va_uid, va.va_gid,
                                                  static_cast<mode_t>(ap->a_mode), ap->a_cred));
}

int nfs_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    if (ap->a_vp->v_type != VREG) return EISDIR;
    return nfs_bioread(ap->a_vp, ap->a_uio, ap->a_ioflag, ap->a_cred, 0);
}

int nfs_readlink(void* v) {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (vp->v_type != VLNK) return EPERM;
    // Reading a link needs no open, so nfs_open may never have saved a read credential for this
    // node; it is stored here before the read.
    replace_cred(&VTONFS(vp)->n_rcred, ap->a_cred);
    return nfs_bioread(vp, ap->a_uio, 0, ap->a_cred, 0);
}

// Directories are read in whole 512-byte pieces: the rest of the request
// is held back from the residual count and given back at the end.
int nfs_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    if (vp->v_type != VDIR) return EPERM;
    // The mask works because the piece size is a power of two. A residual of 1000 splits into lost
    // 488 and count 512; a residual of 500 leaves count 0 and is refused, with the uio still
    // untouched.
    const size_t lost = uio->uio_resid & (NFS_DIRFRAGSIZ - 1);
    const size_t count = uio->uio_resid - lost;
    if (count < NFS_DIRFRAGSIZ) return EINVAL;
    uio->uio_resid = count;
    const bool want_cookies = ap->a_ncookies != nullptr;
    if (want_cookies) {
        *ap->a_ncookies = 0;
        *ap->a_cookies = nullptr;
    }
    int error = nfs_bioread(vp, uio, 0, ap->a_cred, want_cookies ? NFSBIO_CACHECOOKIES : 0);
    // A read that succeeds without moving a byte is how the end of the directory shows itself. A
    // read that returns records reports eofflag 0 even if they were the last, so the caller needs
    // one more call to learn of the end.
    if (error == 0 && uio->uio_resid == count) {
        uio->uio_resid += lost;
        nfsstats.direofcache_misses++;
        if (ap->a_eofflag != nullptr) *ap->a_eofflag = 1;
        return 0;
    }
    if (error == 0 && want_cookies) {
        // collect_cookies reads the records straight from the destination memory and rewinds one
        // iovec, so the buffer has to be a single kernel segment.
        if (uio->uio_vmspace != proc0.p_vmspace || uio->uio_iovcnt != 1) panic("nfs_readdir: lost in space");
        // Every record is longer than 16 bytes, its two cookies alone taking 12, so this many
        // slots suffice: 32 for a count of 512. The array passes to the caller through a_cookies.
        const int max = static_cast<int>(count / 16);
        auto* cookies = static_cast<int64_t*>(kern_malloc(static_cast<size_t>(max) * sizeof(int64_t), 0));
        // The current base less the bytes moved is where this read began. lost must still be held
        // back here, because count minus the residual is the number of bytes moved only until it
        // is restored.
        char* base = static_cast<char*>(uio->uio_iov->iov_base) - (count - uio->uio_resid);
        *ap->a_ncookies = collect_cookies(vp, uio, base, cookies, max);
        *ap->a_cookies = cookies;
    }
    uio->uio_resid += lost;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = 0;
    return error;
}

int nfs_strategy(void* v) {
    struct buf* bp = static_cast<struct vop_strategy_args*>(v)->a_bp;
    if ((bp->b_flags & (B_PHYS | B_ASYNC)) == (B_PHYS | B_ASYNC)) panic("nfs physio/async");
    // A nonzero result from nfs_asyncio means the buffer was not queued, so the transfer is done
    // in the caller's context instead.
    if ((bp->b_flags & B_ASYNC) && nfs_asyncio(bp) == 0) return 0;
    return nfs_doio(bp);
}

// Maps blocks arithmetically without asking the server: the vnode stands as its own device, so the
// translation is only a change of unit.
int nfs_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (ap->a_vpp != nullptr) *ap->a_vpp = vp;
    if (ap->a_bnp != nullptr) {
        // With 8192-byte file-system blocks (shift 13) and 512-byte device blocks (shift 9) the
        // shift is 4, and block 3 becomes 48. The shift is done unsigned to avoid shifting a
        // signed value.
        const int shift = vp->v_mount->mnt_fs_bshift - vp->v_mount->mnt_dev_bshift;
        *ap->a_bnp = static_cast<int64_t>(static_cast<uint64_t>(ap->a_bn) << shift);
    }
    if (ap->a_runp != nullptr) *ap->a_runp = 1024 * 1024;
    return 0;
}

// Some names have a fixed local answer, some need the server, and those that only version 3 can
// report give EINVAL on version 2.
int nfs_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    struct vnode* vp = ap->a_vp;
    switch (ap->a_name) {
    case kPcPipeBuf: *ap->a_retval = 512; return 0;
    case kPcSyncIo: *ap->a_retval = 1; return 0;
    case kPcLinkMax:
    case kPcNameMax:
    case kPcChownRestricted:
    case kPcNoTrunc:
        if (!is_v3(vp)) return EINVAL;
        return pathconf_rpc(vp, ap->a_name, ap->a_retval);
    case kPcFileSizeBits: {
        if (!is_v3(vp)) {
            *ap->a_retval = 32;
            return 0;
        }
        struct nfs_mount_state* nmp = NMP(vp);
        // nm_maxfilesize is usable only after the file system information has been fetched, so it
        // is fetched on first need.
        if ((nmp->nm_iflag & NFSMNT_GOTFSINFO) == 0) {
            const int error = nfs_fsinfo(nmp, vp, kauth_cred_get(), curlwp);
            if (error != 0) return error;
        }
        *ap->a_retval = bit_count(nmp->nm_maxfilesize) + 1;
        return 0;
    }
    default: return EINVAL;
    }
}

// Locks are kept in a list on this node and no call is made to the server. The size lets ranges
// counted from the end of the file be resolved.
int nfs_advlock(void* v) {
    struct nfs_node* np = VTONFS(static_cast<struct vop_advlock_args*>(v)->a_vp);
    return lf_advlock(v, &np->n_lockf, static_cast<off_t>(np->n_size));
}

int nfs_print(void* v) {
    struct vnode* vp = static_cast<struct vop_print_args*>(v)->a_vp;
    const struct vattr* vap = VTONFS(vp)->n_vattr;
    kern::printf("tag VT_NFS, fileid %lld fsid 0x%llx", static_cast<long long>(vap->va_fileid),
                 static_cast<unsigned long long>(vap->va_fsid));
    // The FIFO layer adds its own details to the same line, so the newline must come after it.
    if (vp->v_type == VFIFO) (void)bypass_to(fifo_vnodeop_p, v);
    kern::printf("\n");
    return 0;
}

// The postponed truncation has to run while the lock is still held, hence before genfs_unlock. The
// node can be null when the vnode is unlocked after its node has been detached.
int nfs_unlock(void* v) {
    struct vnode* vp = static_cast<struct vop_unlock_args*>(v)->a_vp;
    struct nfs_node* np = VTONFS(vp);
    if (np != nullptr && (np->n_flag & NN_TRUNC_DELAYED)) nfs_delayedtruncate(vp);
    return genfs_unlock(v);
}

// Sends the NULL procedure, which carries no handle or arguments, so the result shows only whether
// the server answers.
int nfs_null(struct vnode* vp, kauth_cred_t cred, struct lwp* l) {
    struct nfsm_build bc;
    struct mbuf* mreq = nfsm_reqhead(VTONFS(vp), NFSPROC_NULL, 0, &bc);
    struct nfsm_call c{};
    const int error = nfsm_request(VTONFS(vp), mreq, NFSPROC_NULL, l, cred, &c);
    m_freem(c.mrep);
    return error;
}

// ---- Special files and FIFOs: the server never sees their data, so
// their access and modification times are kept here.

int nfsspec_read(void* v) {
    struct nfs_node* np = VTONFS(static_cast<struct vop_read_args*>(v)->a_vp);
    np->n_flag |= NN_ACCESSED;
    getnanotime(&np->n_atim);
    return bypass_to(spec_vnodeop_p, v);
}

// The time is taken before the device is called, so it is recorded even if the write then fails.
int nfsspec_write(void* v) {
    struct nfs_node* np = VTONFS(static_cast<struct vop_write_args*>(v)->a_vp);
    np->n_flag |= NN_UPDATED;
    getnanotime(&np->n_mtim);
    return bypass_to(spec_vnodeop_p, v);
}

int nfsspec_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    push_local_times(ap->a_vp, ap->a_cred);
    return bypass_to(spec_vnodeop_p, v);
}

int nfsfifo_read(void* v) {
    struct nfs_node* np = VTONFS(static_cast<struct vop_read_args*>(v)->a_vp);
    np->n_flag |= NN_ACCESSED;
    getnanotime(&np->n_atim);
    return bypass_to(fifo_vnodeop_p, v);
}

int nfsfifo_write(void* v) {
    struct nfs_node* np = VTONFS(static_cast<struct vop_write_args*>(v)->a_vp);
    np->n_flag |= NN_UPDATED;
    getnanotime(&np->n_mtim);
    return bypass_to(fifo_vnodeop_p, v);
}

// Stamps the times again at close, both from one reading of the clock, but only for the kinds of
// access that took place. This must precede push_local_times, which copies them from the node.
int nfsfifo_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    struct nfs_node* np = VTONFS(ap->a_vp);
    if (np->n_flag & (NN_ACCESSED | NN_UPDATED)) {
        struct timespec now;
        getnanotime(&now);
        if (np->n_flag & NN_ACCESSED) np->n_atim = now;
        if (np->n_flag & NN_UPDATED) np->n_mtim = now;
    }
    push_local_times(ap->a_vp, ap->a_cred);
    return bypass_to(fifo_vnodeop_p, v);
}

}  // extern "C"

// ---- The vectors.  An operation a list does not name (whiteout, the
// extended attributes; getpages of FIFOs) falls to vn_default_error.

const struct vnodeopv_entry_desc nfsv2_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_bwrite_desc, genfs_badop},
    {&vop_lookup_desc, nfs_lookup},
    {&vop_create_desc, nfs_create},
    {&vop_mknod_desc, nfs_mknod},
    {&vop_open_desc, nfs_open},
    {&vop_close_desc, nfs_close},
    {&vop_access_desc, nfs_access},
    {&vop_getattr_desc, nfs_getattr},
    {&vop_setattr_desc, nfs_setattr},
    {&vop_read_desc, nfs_read},
    {&vop_write_desc, nfs_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, genfs_poll},
    {&vop_kqfilter_desc, nfs_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, nfs_fsync},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, nfs_remove},
    {&vop_link_desc, nfs_link},
    {&vop_rename_desc, nfs_rename},
    {&vop_mkdir_desc, nfs_mkdir},
    {&vop_rmdir_desc, nfs_rmdir},
    {&vop_symlink_desc, nfs_symlink},
    {&vop_readdir_desc, nfs_readdir},
    {&vop_readlink_desc, nfs_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, nfs_inactive},
    {&vop_reclaim_desc, nfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, nfs_unlock},
    {&vop_bmap_desc, nfs_bmap},
    {&vop_strategy_desc, nfs_strategy},
    {&vop_print_desc, nfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, nfs_pathconf},
    {&vop_advlock_desc, nfs_advlock},
    {&vop_getpages_desc, nfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

// Attributes, locking, inactivation and reclaim stay with NFS because the inode lives on the
// server, while data and control operations go to the device layer. Operations on names go to
// genfs_badop, as a device is never a directory.
const struct vnodeopv_entry_desc spec_nfsv2nodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_lookup_desc, spec_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, spec_open},
    {&vop_close_desc, nfsspec_close},
    {&vop_access_desc, nfsspec_access},
    {&vop_getattr_desc, nfs_getattr},
    {&vop_setattr_desc, nfs_setattr},
    {&vop_read_desc, nfsspec_read},
    {&vop_write_desc, nfsspec_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, spec_fdiscard},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, spec_poll},
    {&vop_kqfilter_desc, spec_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, spec_mmap},
    {&vop_fsync_desc, spec_fsync},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, nfs_inactive},
    {&vop_reclaim_desc, nfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, nfs_unlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_strategy_desc, spec_strategy},
    {&vop_print_desc, nfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, spec_pathconf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

// Operations without an NFS side go to vn_fifo_bypass. Read, write and close pass through the
// nfsfifo wrappers first, so that the times are recorded before the FIFO layer runs.
const struct vnodeopv_entry_desc fifo_nfsv2nodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_bwrite_desc, genfs_badop},
    {&vop_lookup_desc, vn_fifo_bypass},
    {&vop_create_desc, vn_fifo_bypass},
    {&vop_mknod_desc, vn_fifo_bypass},
    {&vop_open_desc, vn_fifo_bypass},
    {&vop_close_desc, nfsfifo_close},
    {&vop_access_desc, nfsspec_access},
    {&vop_getattr_desc, nfs_getattr},
    {&vop_setattr_desc, nfs_setattr},
    {&vop_read_desc, nfsfifo_read},
    {&vop_write_desc, nfsfifo_write},
    {&vop_fallocate_desc, vn_fifo_bypass},
    {&vop_fdiscard_desc, vn_fifo_bypass},
    {&vop_ioctl_desc, vn_fifo_bypass},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, vn_fifo_bypass},
    {&vop_kqfilter_desc, vn_fifo_bypass},
    {&vop_revoke_desc, vn_fifo_bypass},
    {&vop_mmap_desc, vn_fifo_bypass},
    {&vop_fsync_desc, nfs_fsync},
    {&vop_seek_desc, vn_fifo_bypass},
    {&vop_remove_desc, vn_fifo_bypass},
    {&vop_link_desc, vn_fifo_bypass},
    {&vop_rename_desc, vn_fifo_bypass},
    {&vop_mkdir_desc, vn_fifo_bypass},
    {&vop_rmdir_desc, vn_fifo_bypass},
    {&vop_symlink_desc, vn_fifo_bypass},
    {&vop_readdir_desc, vn_fifo_bypass},
    {&vop_readlink_desc, vn_fifo_bypass},
    {&vop_abortop_desc, vn_fifo_bypass},
    {&vop_inactive_desc, nfs_inactive},
    {&vop_reclaim_desc, nfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, nfs_unlock},
    {&vop_bmap_desc, vn_fifo_bypass},
    {&vop_strategy_desc, genfs_badop},
    {&vop_print_desc, nfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, vn_fifo_bypass},
    {&vop_advlock_desc, vn_fifo_bypass},
    {&vop_putpages_desc, vn_fifo_bypass},
    {nullptr, nullptr},
};

// Each descriptor pairs an entry list with the pointer through which its finished vector is
// reached. The VFS layer builds the vector and sets the pointer, so the pointer must not be used
// before that.
const struct vnodeopv_desc nfsv2_vnodeop_opv_desc = {&nfsv2_vnodeop_p, nfsv2_vnodeop_entries};
const struct vnodeopv_desc spec_nfsv2nodeop_opv_desc = {&spec_nfsv2nodeop_p, spec_nfsv2nodeop_entries};
const struct vnodeopv_desc fifo_nfsv2nodeop_opv_desc = {&fifo_nfsv2nodeop_p, fifo_nfsv2nodeop_entries};

// The null at the end stops the walk over the list; a new vector has to be added before it.
const struct vnodeopv_desc* const nfs_vnodeopv_descs[] = {
    &nfsv2_vnodeop_opv_desc,
    &spec_nfsv2nodeop_opv_desc,
    &fifo_nfsv2nodeop_opv_desc,
    nullptr,
};
