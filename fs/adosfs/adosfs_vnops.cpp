// The operations of the read-only Amiga file system: lookup along the hash
// chains, listing with the per-slot chain counts, reads of both variants,
// soft links, attributes, access and the map through the chain of
// data-pointer blocks.  Callers hold the vnode locks the vnode interface
// prescribes; the chain counts and the pointer-block cache are hints
// changed under them.

#include "fs/adosfs/adosfs.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

extern "C" {
// Filled in when adosfs_vnodeop_opv_desc is registered with the vnode layer, so it has to stay
// writable. It must not be used for dispatch before that.
int (**adosfs_vnodeop_p)(void*);
}

namespace {

// pathconf selectors that sys/fcntl.h does not name.
constexpr int kPcNameMax = 4;
constexpr int kPcPathMax = 5;
constexpr int kPcFileSizeBits = 11;

// Listing offsets count entries in steps of this size, although the records copied out are
// shorter. An offset of 1584 therefore means entry number 3, whatever the lengths of the names
// before it.
constexpr size_t kDirentSize = sizeof(struct dirent);
static_assert(kDirentSize == 528, "listing offsets step by one entry record");

// Both arguments must have the same type, so callers cast first and no signed value is silently
// compared with an unsigned one.
template <typename T>
constexpr T least(T a, T b) {
    return a < b ? a : b;
}

// Converts an on-disk date to seconds; ticks short of a full second are dropped. Days 1, minutes 2
// and a few ticks give 86400 + 120 + ADOS_EPOCH. Widening before the multiplication matters
// because 49711 days already exceed 32 bits of seconds.
int64_t ados_seconds(uint32_t days, uint32_t mins, uint32_t ticks) {
    return static_cast<int64_t>(days) * 86400 + static_cast<int64_t>(mins) * 60 + ticks / ADOS_TICKS + ADOS_EPOCH;
}

// The permission bits after the mount's mask. Both adosfs_getattr and adosfs_access use this, so
// the mode shown is the mode enforced.
int ados_mode(const struct adosfs_node* ap) { return adunixprot(ap->adprot) & static_cast<int>(ap->amp->mask); }

// Selects the international case rules. Hashing and name comparison must be given the same answer,
// or a name would be sought in a different slot from the one its chain hangs on.
int ados_inter(const struct adosfs_node* ap) { return ADOS_IS_INTL(ap->amp->dostype) ? 1 : 0; }

// The slot's chain count after one more entry at position c (-1, -2, ...);
// at the chain's end the count is known whole.
void count_chain(struct adosfs_node* dp, uint32_t slot, int32_t c, bool last) {
    // A negative count means that at least that many entries were seen, a positive one that the
    // whole chain was counted. A fresh three-entry chain goes -1, -2, -3 and is then flipped to 3
    // at its last entry.
    if (c < dp->tabi[slot]) dp->tabi[slot] = c;
    if (last) dp->tabi[slot] = -dp->tabi[slot];
}

// A chain entry's vnode, locked.  The directory itself (a damaged table,
// or a hard link to its own parent) is locked by the caller already, so it
// only gains a reference: locking it again would wait forever.
int chain_vget(struct adosfs_node* dp, uint32_t bn, struct vnode** vpp) {
    if (bn != dp->block) return adosfs_vget(dp->vp->v_mount, bn, vpp);
    vref(dp->vp);
    *vpp = dp->vp;
    return 0;
}

// Counterpart of chain_vget. For the directory itself only the extra reference goes, since its
// lock belongs to the caller and must survive the walk; other entries lose lock and reference
// together.
void chain_put(struct adosfs_node* dp, struct vnode* vp) {
    if (vp == dp->vp)
        vrele(vp);
    else
        vput(vp);
}

// Walks slot's chain for the name; *vpp is the locked entry or null.
int search_chain(struct adosfs_node* dp, const struct componentname* cnp, struct vnode** vpp) {
    // The table size and the case rules both feed the hash, so the slot is right only for this
    // directory on this volume.
    const uint32_t slot = static_cast<uint32_t>(
        adoshash(reinterpret_cast<const uint8_t*>(cnp->name), static_cast<int>(cnp->namelen),
                 static_cast<int>(dp->ntabent), ados_inter(dp)));
    uint32_t bn = dp->tab[slot];
    *vpp = nullptr;
    // A chain can be no longer than the partition has blocks.
    for (int32_t c = -1; bn != 0 && -c <= static_cast<int64_t>(dp->amp->nblocks); c--) {
        // One entry is held at a time: each is released before the next is fetched, and only a
        // match leaves this function still locked and referenced.
        struct vnode* vp = nullptr;
        const int error = chain_vget(dp, bn, &vp);
        if (error != 0) return error;
        struct adosfs_node* ap = VTOA(vp);
        count_chain(dp, slot, c, ap->hashf == 0);
        // The length is compared first, so adoscaseequ looks at namelen characters only when both
        // names have that many. A longer name with the same beginning is no match.
        if (strlen(ap->name) == cnp->namelen &&
            adoscaseequ(reinterpret_cast<const uint8_t*>(cnp->name), reinterpret_cast<const uint8_t*>(ap->name),
                        static_cast<int>(cnp->namelen), ados_inter(dp))) {
            *vpp = vp;
            return 0;
        }
        // The link is copied out before the vnode is released. adosfs_inactive asks for recycling,
        // so the node may be gone once the reference is dropped.
        bn = ap->hashf;
        chain_put(dp, vp);
    }
    // Reaching the end of the chain is not an error. The caller recognises a missing name by the
    // null *vpp.
    return 0;
}

// Returns the parent locked and referenced, with vdp locked again on success and on failure alike.
int lookup_dotdot(struct vnode* vdp, struct vnode** vpp) {
    struct adosfs_node* dp = VTOA(vdp);
    if (dp->type == AROOT) panic("adosfs .. attempted through root");
    // A directory recorded as its own parent is refused. The unlock that follows, before the
    // parent is fetched, keeps the parent-before-child lock order; holding the child while waiting
    // could deadlock with a lookup coming down from the parent.
    if (dp->pblock == dp->block) return EINVAL;
    (void)VOP_UNLOCK(vdp);
    const int error = adosfs_vget(vdp->v_mount, dp->pblock, vpp);
    (void)vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) *vpp = nullptr;
    return error;
}

// One listing entry for the vnode, handed out unless it does not fit.
int emit_entry(struct vnode* vp, struct uio* uio, bool first) {
    const struct adosfs_node* ap = VTOA(vp);
    // Zeroed memory matters because the padding after the name is copied out as well.
    auto* ent = static_cast<struct dirent*>(kmem_zalloc(kDirentSize, KM_SLEEPOK));
    ent->d_fileno = ap->block;
    ent->d_namlen = static_cast<uint16_t>(strlen(ap->name));
    // The 13 bytes of fixed fields, the name and its terminator, rounded up to a multiple of 8. A
    // five-letter name needs 19 bytes: (5 + 21) & ~7 gives 24.
    ent->d_reclen = static_cast<uint16_t>((ent->d_namlen + 21) & ~7u);
    ent->d_type = vp->v_type == VDIR ? DT_DIR : vp->v_type == VLNK ? DT_LNK : vp->v_type == VREG ? DT_REG : 0;
    memcpy(ent->d_name, ap->name, ent->d_namlen + 1u);
    int error;
    if (ent->d_reclen > uio->uio_resid)
        error = first ? EINVAL : EJUSTRETURN;
    else
        error = uiomove(ent, ent->d_reclen, uio);
    kmem_free(ent, kDirentSize);
    return error;
}

// Progress of one adosfs_readdir call, shared by its list_slot calls. Entry numbers run through
// the whole directory in slot order and then chain order, not per slot.
struct listing {
    uint32_t want;     // entry number of the next one to hand out
    uint32_t handed;   // entries handed out
    bool eof;
};

// Walks one slot's chain; returns nonzero to stop the listing (an error,
// or EJUSTRETURN when the buffer is full).
int list_slot(struct adosfs_node* dp, uint32_t slot, uint32_t* scanned, struct uio* uio, struct listing* ls) {
    // A slot whose full count is known can be passed over without reading its chain. With 4
    // entries scanned and a count of 3, the slot holds numbers 4 to 6: a want of 7 skips it, while
    // a want of 6 walks it.
    if (dp->tabi[slot] > 0 && ls->want >= *scanned + static_cast<uint32_t>(dp->tabi[slot])) {
        *scanned += static_cast<uint32_t>(dp->tabi[slot]);
        return 0;
    }
    uint32_t bn = dp->tab[slot];
    for (int32_t chainc = 1; bn != 0 && chainc <= static_cast<int64_t>(dp->amp->nblocks); chainc++) {
        struct vnode* vp = nullptr;
        int error = chain_vget(dp, bn, &vp);
        if (error != 0) return error;
        // Taken now because the vnode is released before the next round. A zero here also marks
        // this entry as the chain's last, which makes chainc the full count.
        bn = VTOA(vp)->hashf;
        (*scanned)++;
        if (bn == 0)
            dp->tabi[slot] = chainc;
        else if (dp->tabi[slot] <= 0 && -chainc < dp->tabi[slot])
            dp->tabi[slot] = -chainc;
        // scanned already includes this entry, so its number is scanned - 1. With want at 5, the
        // entry that brings scanned to 5 is number 4 and is passed over; the next one is handed
        // out.
        if (*scanned <= ls->want) {
            chain_put(dp, vp);
            continue;
        }
        error = emit_entry(vp, uio, ls->handed == 0);
        chain_put(dp, vp);
        // want and handed move only after a successful copy, so an entry that did not fit is the
        // first one offered by the next call.
        if (error != 0) return error;
        ls->want++;
        ls->handed++;
    }
    return 0;
}

// The pointer block holding entry index of the file's chain, walked from
// the node's cache when that lies on the way.  Readers share the vnode
// lock, so the cached pair is read and written whole under the interlock:
// a position from one reader with a block from another would map the
// file's blocks wrongly.
int pointer_block(struct adosfs_node* ap, uint32_t index, struct buf** bpp) {
    uint32_t bn = ap->type == AFILE ? ap->block : ap->linkto;
    uint32_t count = 0;
    mutex_enter(ap->vp->v_interlock);
    // The chain links forward only, so the cached position helps for the same or a later index.
    // With the cache at 3, index 5 reads blocks 3, 4 and 5, while index 2 starts over from block 0
    // of the chain.
    if (index >= ap->lastlindblk) {
        bn = ap->lastindblk;
        count = ap->lastlindblk;
    }
    mutex_exit(ap->vp->v_interlock);
    struct buf* bp = nullptr;
    for (;;) {
        if (bp != nullptr) brelse(bp, 0);
        bp = nullptr;
        // The chain ended before the wanted index, so the file has no such pointer block.
        if (bn == 0) return EINVAL;
        const int error = adosfs_bread(ap->amp, bn, &bp);
        if (error != 0) return error;
        // The checksum is verified before the block number enters the cache, so a damaged block
        // never becomes a starting point for later walks.
        if (adoscksum(bp->b_data, ap->nwords) != 0) {
            brelse(bp, 0);
            return EINVAL;
        }
        mutex_enter(ap->vp->v_interlock);
        ap->lastlindblk = count;
        ap->lastindblk = bn;
        mutex_exit(ap->vp->v_interlock);
        if (count == index) break;
        count++;
        // The link is read while the buffer is still held; the top of the loop releases it
        // afterwards.
        bn = adoswordn(bp->b_data, ap->nwords - ADOS_HW_EXTENSION);
    }
    *bpp = bp;
    return 0;
}

// In this variant each data block carries its own header, so file bytes are not contiguous on disk
// and every block is checked and copied singly. The bread call on the file's vnode comes back
// through adosfs_strategy and adosfs_bmap to find the disk block.
int read_ofs(struct vnode* vp, struct uio* uio) {
    struct adosfs_node* ap = VTOA(vp);
    const uint32_t d = ap->amp->dbsize;
    int error = 0;
    size_t n = 1;
    while (error == 0 && uio->uio_resid > 0 && n != 0) {
        const int64_t left = static_cast<int64_t>(ap->fsize) - uio->uio_offset;
        if (left <= 0) break;
        // Only payload counts towards file offsets. With 488 payload bytes per block, offset 1000
        // falls in block 2 at byte 24.
        const int64_t lbn = uio->uio_offset / d;
        const uint32_t on = static_cast<uint32_t>(uio->uio_offset % d);
        n = least(least(static_cast<size_t>(d - on), static_cast<size_t>(uio->uio_resid)), static_cast<size_t>(left));
        struct buf* bp = nullptr;
        error = bread(vp, lbn, static_cast<int>(ap->amp->bsize), NOCRED, 0, &bp);
        // A transfer that came up short leaves part of the buffer unfilled, so it is rejected
        // before the header is looked at.
        if (error == 0 && bp->b_resid != 0) error = EIO;
        if (error == 0 && (adoswordn(bp->b_data, 0) != ADOS_T_DATA || adoscksum(bp->b_data, ap->nwords) != 0))
            error = EINVAL;
        if (error == 0) {
            // The header's own byte count limits the copy too. If it says 300 and the read starts
            // at byte 100, at most 200 bytes are taken; if it ends at or before the start, n
            // becomes 0 and the loop stops instead of spinning.
            n = least(n, static_cast<size_t>(adoswordn(bp->b_data, 3) > on ? adoswordn(bp->b_data, 3) - on : 0));
            error = uiomove(static_cast<char*>(bp->b_data) + ADOS_OFS_HDRLEN + on, n, uio);
        }
        if (bp != nullptr) brelse(bp, 0);
    }
    return error;
}

// Data blocks here hold nothing but file bytes, so reads go through the page cache, and
// genfs_getpages fills the pages when they are absent.
int read_ffs(struct vnode* vp, struct uio* uio, int ioflag) {
    struct adosfs_node* ap = VTOA(vp);
    const int flags = UBC_READ | UBC_PARTIALOK | ((vp->v_vflag & VV_MAPPED) ? UBC_UNMAP : 0);
    while (uio->uio_resid > 0) {
        const int64_t left = static_cast<int64_t>(ap->fsize) - uio->uio_offset;
        if (left <= 0) break;
        const vsize_t len = static_cast<vsize_t>(least(left, static_cast<int64_t>(uio->uio_resid)));
        const int error = ubc_uiomove(&vp->v_uobj, uio, len, IO_ADV_DECODE(ioflag), flags);
        if (error != 0) return error;
    }
    return 0;
}

}  // namespace

extern "C" {

int adosfs_lookup(void* v) {
    auto* a = static_cast<struct vop_lookup_args*>(v);
    struct vnode* vdp = a->a_dvp;
    struct componentname* cnp = a->a_cnp;
    struct adosfs_node* dp = VTOA(vdp);
    const uint32_t op = cnp->op & NL_OP_MASK;
    const bool last = (cnp->flags & NL_LAST) != 0;
    *a->a_vpp = nullptr;
    // Search permission is checked before the name cache is consulted, so a cached name is no way
    // around it.
    int error = VOP_ACCESS(vdp, VEXEC, cnp->cred);
    if (error != 0) return error;
    if (last && (op == NL_OP_DELETE || op == NL_OP_RENAME)) return EROFS;
    int iswhiteout = 0;
    // A hit with a null vnode is a remembered absence and is answered without walking the chain.
    if (cache_lookup(vdp, cnp->name, cnp->namelen, op, cnp->flags, &iswhiteout, a->a_vpp))
        return *a->a_vpp == nullptr ? ENOENT : 0;
    struct vnode* vp = nullptr;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        vref(vdp);
        vp = vdp;
    } else if ((cnp->flags & NL_DOTDOT) || (cnp->namelen == 2 && cnp->name[0] == '.' && cnp->name[1] == '.')) {
        error = lookup_dotdot(vdp, &vp);
    } else {
        error = search_chain(dp, cnp, &vp);
    }
    if (error != 0) return error;
    if (vp == nullptr) {
        if (last && (op == NL_OP_CREATE || op == NL_OP_RENAME)) return EROFS;
        // A missing name is remembered below for the other operations, but not for a create.
        if (op == NL_OP_CREATE) return ENOENT;
        cache_enter(vdp, nullptr, cnp->name, cnp->namelen, cnp->flags);
        return ENOENT;
    }
    // The result goes back referenced but unlocked. When it is the directory itself, the lock is
    // the caller's and must stay.
    if (vp != vdp) (void)VOP_UNLOCK(vp);
    cache_enter(vdp, vp, cnp->name, cnp->namelen, cnp->flags);
    *a->a_vpp = vp;
    return 0;
}

int adosfs_readdir(void* v) {
    auto* a = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = a->a_vp;
    struct uio* uio = a->a_uio;
    if (vp->v_type != VDIR) return ENOTDIR;
    // Only offsets on an entry boundary can be turned back into an entry number.
    if (uio->uio_offset < 0 || uio->uio_offset % static_cast<off_t>(kDirentSize) != 0) return EINVAL;
    struct adosfs_node* dp = VTOA(vp);
    const off_t start = uio->uio_offset;
    struct listing ls = {static_cast<uint32_t>(start / static_cast<off_t>(kDirentSize)), 0, false};
    uint32_t scanned = 0;
    int error = 0;
    uint32_t slot = 0;
    for (; slot < dp->ntabent && error == 0; slot++)
        if (dp->tab[slot] != 0) error = list_slot(dp, slot, &scanned, uio, &ls);
    // A full buffer is a normal end of the call. It is tested first because it can occur in the
    // last slot, where slot has also reached ntabent; the end flag must stay unset then, as
    // entries remain.
    if (error == EJUSTRETURN) error = 0;
    else if (error == 0 && slot == dp->ntabent && a->a_eofflag != nullptr) *a->a_eofflag = 1;
    // uiomove advanced the offset by the shorter record lengths, so it is set again in whole entry
    // steps. Starting at 1584 and handing out 2 entries gives 2640.
    uio->uio_offset = start + static_cast<off_t>(kDirentSize) * ls.handed;
    if (a->a_ncookies != nullptr) {
        *a->a_ncookies = error == 0 ? static_cast<int>(ls.handed) : 0;
        *a->a_cookies = nullptr;
        if (error == 0 && ls.handed != 0) {
            auto* cookies = static_cast<int64_t*>(kmem_alloc(ls.handed * sizeof(int64_t), KM_SLEEPOK));
            // Each cookie is the offset at which a listing resumes after that entry: from a start
            // of 1584 the first is 2112. The array passes to the caller, sized exactly for the
            // count returned in a_ncookies.
            for (uint32_t k = 0; k < ls.handed; k++) cookies[k] = start + static_cast<off_t>(kDirentSize) * (k + 1);
            *a->a_cookies = cookies;
        }
    }
    return error;
}

int adosfs_read(void* v) {
    auto* a = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = a->a_vp;
    struct uio* uio = a->a_uio;
    if (vp->v_type != VREG) return EIO;
    if (uio->uio_resid == 0) return 0;
    if (uio->uio_offset < 0) return EINVAL;
    // Reading at or past the end succeeds with nothing transferred.
    if (uio->uio_offset >= static_cast<off_t>(VTOA(vp)->fsize)) return 0;
    if (ADOS_IS_FFS(VTOA(vp)->amp->dostype)) return read_ffs(vp, uio, a->a_ioflag);
    return read_ofs(vp, uio);
}

int adosfs_write(void*) { return EOPNOTSUPP; }

int adosfs_getattr(void* v) {
    auto* a = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = a->a_vp;
    struct vattr* vap = a->a_vap;
    const struct adosfs_node* ap = VTOA(vp);
    const struct adosfs_mnt* amp = ap->amp;
    vattr_null(vap);
    vap->va_uid = ap->uid;
    vap->va_gid = ap->gid;
    vap->va_fsid = vp->v_mount->mnt_stat.f_fsidx[0];
    const int64_t t = ados_seconds(ap->mdays, ap->mmins, ap->mticks);
    // The node keeps a single time stamp, which serves for all three times.
    vap->va_atime = vap->va_mtime = vap->va_ctime = {t, 0};
    vap->va_gen = 0;
    vap->va_flags = 0;
    vap->va_rdev = NODEV;
    vap->va_fileid = ap->block;
    vap->va_type = vp->v_type;
    vap->va_mode = static_cast<mode_t>(ados_mode(ap));
    if (vp->v_type == VDIR) {
        vap->va_nlink = 1;
        vap->va_size = vap->va_bytes = amp->bsize;
        vap->va_blocksize = static_cast<int32_t>(amp->bsize);
    } else {
        vap->va_nlink = ap->linkto != 0 ? 2 : 1;
        vap->va_size = ap->fsize;
        vap->va_blocksize = static_cast<int32_t>(amp->dbsize);
        const uint64_t data = (ap->fsize + amp->dbsize - 1) / amp->dbsize;
        // Pointer blocks are counted with the data, both rounded up. If a pointer block held 72
        // entries, 100 data blocks would need (100 + 71) / 72 = 2 of them.
        const uint64_t ptrs = (data + (ap->nwords - ADOS_HDR_WORDS) - 1) / (ap->nwords - ADOS_HDR_WORDS);
        vap->va_bytes = amp->dbsize * (data + ptrs);
    }
    return 0;
}

int adosfs_access(void* v) {
    auto* a = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = a->a_vp;
    const struct adosfs_node* ap = VTOA(vp);
    // Writing is refused before the mode bits are considered, so no credential gets past it.
    if ((a->a_mode & VWRITE) && (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK)) return EROFS;
    const mode_t mode = static_cast<mode_t>(ados_mode(ap));
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(a->a_mode));
    // Tells the authorizer that the object is searchable or has some execute bit, so it can tell
    // apart a file that nobody may execute.
    if (vp->v_type == VDIR || (mode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    return kauth_authorize_vnode(a->a_cred, action, vp, nullptr,
                                 genfs_can_access(vp->v_type, mode, ap->uid, ap->gid,
                                                  static_cast<mode_t>(a->a_mode), a->a_cred));
}

int adosfs_readlink(void* v) {
    auto* a = static_cast<struct vop_readlink_args*>(v);
    const struct adosfs_node* ap = VTOA(a->a_vp);
    // The target is copied without its terminator, and a buffer that is too small receives just
    // the beginning.
    return uiomove(ap->slinkto, strlen(ap->slinkto), a->a_uio);
}

int adosfs_link(void* v) {
    auto* a = static_cast<struct vop_link_args*>(v);
    VOP_ABORTOP(a->a_dvp, a->a_cnp);
    vput(a->a_dvp);
    return EROFS;
}

int adosfs_symlink(void* v) {
    auto* a = static_cast<struct vop_symlink_args*>(v);
    VOP_ABORTOP(a->a_dvp, a->a_cnp);
    return EROFS;
}

// Requests recycling as soon as the vnode falls out of use, so the chain counts and the
// pointer-block position are lost with it and rebuilt by later walks.
int adosfs_inactive(void* v) {
    auto* a = static_cast<struct vop_inactive_args*>(v);
    (void)VOP_UNLOCK(a->a_vp);
    *a->a_recycle = true;
    return 0;
}

int adosfs_reclaim(void* v) {
    auto* a = static_cast<struct vop_reclaim_args*>(v);
    struct vnode* vp = a->a_vp;
    struct adosfs_node* ap = VTOA(vp);
    // The order matters: the cache key lies inside the node and genfs_node_destroy reaches its
    // state through the vnode, so both must run before the node is freed.
    vcache_remove(vp->v_mount, &ap->block, sizeof ap->block);
    genfs_node_destroy(vp);
    adosfs_free_node(ap);
    vp->v_data = nullptr;
    return 0;
}

// Maps a file block to a device block. Dividing by the entries per pointer block gives the
// position in the chain, and the remainder gives the entry: with 72 entries per block, file block
// 100 is entry 28 of pointer block 1.
int adosfs_bmap(void* v) {
    auto* a = static_cast<struct vop_bmap_args*>(v);
    struct adosfs_node* ap = VTOA(a->a_vp);
    if (a->a_runp != nullptr) *a->a_runp = 0;
    if (a->a_vpp != nullptr) *a->a_vpp = ap->amp->devvp;
    // A caller may ask for the device vnode alone; no disk block is read for that.
    if (a->a_bnp == nullptr) return 0;
    if (a->a_bn < 0) return EFBIG;
    if (a->a_vp->v_type != VREG || (ap->type != AFILE && ap->type != ALFILE)) return EINVAL;
    const uint32_t per = ap->nwords - ADOS_HDR_WORDS;
    // No pointer-block chain is longer than the partition has blocks.
    if (a->a_bn / per >= ap->amp->nblocks) return EINVAL;
    struct buf* bp = nullptr;
    const int error = pointer_block(ap, static_cast<uint32_t>(a->a_bn / per), &bp);
    if (error != 0) return error;
    const uint32_t entry = static_cast<uint32_t>(a->a_bn % per);
    const bool valid = entry < adoswordn(bp->b_data, ADOS_HW_NBLOCKS);
    // Data pointers are stored backwards: entry 0 sits in the highest word and each following one
    // a word lower. Entries at or beyond the block's own count are not read.
    const uint32_t blk = valid ? adoswordn(bp->b_data, ap->nwords - ADOS_HW_FIRSTDATA - entry) : 0;
    brelse(bp, 0);
    if (!valid || blk >= ap->amp->nblocks) return EINVAL;
    *a->a_bnp = static_cast<int64_t>(blk) * (ap->amp->bsize / DEV_BSIZE);
    return 0;
}

// Whoever waits for the buffer is woken by biodone, so each path that ends here calls it. Once the
// request is passed to the device, completion is the device's job.
int adosfs_strategy(void* v) {
    auto* a = static_cast<struct vop_strategy_args*>(v);
    struct buf* bp = a->a_bp;
    struct vnode* vp = bp->b_vp;
    if (vp == nullptr) {
        bp->b_error = EIO;
        biodone(bp);
        return EIO;
    }
    // Equal numbers mark a buffer not yet translated. Should a translated block happen to have the
    // same number, mapping it again yields the same result.
    if (bp->b_blkno == bp->b_lblkno) {
        const int error = VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr);
        if (error != 0) {
            bp->b_error = error;
            biodone(bp);
            return error;
        }
    }
    if (bp->b_blkno == -1) {
        biodone(bp);
        return 0;
    }
    struct vnode* devvp = VTOA(vp)->amp->devvp;
    return VOP_STRATEGY(devvp, bp);
}

int adosfs_print(void*) { return 0; }

int adosfs_pathconf(void* v) {
    auto* a = static_cast<struct vop_pathconf_args*>(v);
    switch (a->a_name) {
    case _PC_LINK_MAX: *a->a_retval = 32767; return 0;
    case kPcNameMax: *a->a_retval = a->a_vp->v_mount->mnt_stat.f_namemax; return 0;
    case kPcPathMax: *a->a_retval = 1024; return 0;
    case _PC_PIPE_BUF: *a->a_retval = 512; return 0;
    case _PC_CHOWN_RESTRICTED: *a->a_retval = 1; return 0;
    case _PC_VDISABLE: *a->a_retval = 255; return 0;
    case _PC_SYNC_IO: *a->a_retval = 1; return 0;
    case kPcFileSizeBits: *a->a_retval = 32; return 0;
    default: return EINVAL;
    }
}

}  // extern "C"

namespace {

// The default entry answers for operations not listed, and the null pair ends the table. Paging is
// left to genfs, which depends on adosfs_bmap and adosfs_strategy to reach the disk.
const struct vnodeopv_entry_desc adosfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, adosfs_lookup},
    {&vop_create_desc, genfs_eopnotsupp},
    {&vop_mknod_desc, genfs_eopnotsupp},
    {&vop_open_desc, genfs_nullop},
    {&vop_close_desc, genfs_nullop},
    {&vop_access_desc, adosfs_access},
    {&vop_getattr_desc, adosfs_getattr},
    {&vop_setattr_desc, genfs_eopnotsupp},
    {&vop_read_desc, adosfs_read},
    {&vop_write_desc, adosfs_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_poll_desc, genfs_poll},
    {&vop_kqfilter_desc, genfs_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, genfs_nullop},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, genfs_eopnotsupp},
    {&vop_link_desc, adosfs_link},
    {&vop_rename_desc, genfs_eopnotsupp},
    {&vop_mkdir_desc, genfs_eopnotsupp},
    {&vop_rmdir_desc, genfs_eopnotsupp},
    {&vop_symlink_desc, adosfs_symlink},
    {&vop_readdir_desc, adosfs_readdir},
    {&vop_readlink_desc, adosfs_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, adosfs_inactive},
    {&vop_reclaim_desc, adosfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, adosfs_bmap},
    {&vop_strategy_desc, adosfs_strategy},
    {&vop_print_desc, adosfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, adosfs_pathconf},
    {&vop_advlock_desc, genfs_einval},
    {&vop_bwrite_desc, genfs_eopnotsupp},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {
// The explicit extern is needed because a const object at namespace scope is otherwise private to
// its source file in C++.
extern const struct vnodeopv_desc adosfs_vnodeop_opv_desc = {&adosfs_vnodeop_p, adosfs_vnodeop_entries};
// A null pointer ends the list, so further descriptors must go before it.
extern const struct vnodeopv_desc* const adosfs_vnodeopv_descs[] = {&adosfs_vnodeop_opv_desc, nullptr};
}
