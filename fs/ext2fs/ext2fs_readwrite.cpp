// Reading and writing ext2 file data: regular files through the page
// cache, directories and symbolic links stored in blocks one file-system
// block at a time through the buffer cache.  Both run with the vnode
// locked by the caller (shared is enough for reading, writing needs it
// exclusive); a write that fails leaves the file at its old size and the
// caller's uio as it was.

#include <machine/param.h>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

namespace {

constexpr int64_t kWritebackWindow = 64 * 1024;
constexpr int64_t kPageMask = PAGE_SIZE - 1;

constexpr int64_t page_trunc(int64_t off) { return off & ~kPageMask; }
constexpr int64_t page_round(int64_t off) { return (off + kPageMask) & ~kPageMask; }
constexpr int64_t window_of(int64_t off) { return off / kWritebackWindow; }

// A snapshot of VI_TEXT: the one word reads whole, and a change just
// after is no worse than one just before.  Not analysed: v_iflag is read
// without its lock.
inline int text_unmap(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS { return (vp->v_iflag & VI_TEXT) ? UBC_UNMAP : 0; }

// Page write-back of [lo, hi); VOP_PUTPAGES wants the interlock and gives
// it back.
int put_range(struct vnode* vp, int64_t lo, int64_t hi, int flags) {
    mutex_enter(vp->v_interlock);
    return VOP_PUTPAGES(vp, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), flags);
}

int read_paged(struct vnode* vp, struct inode* ip, struct uio* uio, int ioflag) {
    const int ubc = UBC_READ | UBC_PARTIALOK | text_unmap(vp);
    const uint64_t size = ext2fs_size(ip);
    while (uio->uio_resid > 0) {
        const uint64_t off = static_cast<uint64_t>(uio->uio_offset);
        if (off >= size) break;
        uint64_t len = size - off;
        if (len > uio->uio_resid) len = uio->uio_resid;
        const int error = ubc_uiomove(&vp->v_uobj, uio, static_cast<vsize_t>(len), IO_ADV_DECODE(ioflag), ubc);
        if (error != 0) return error;
    }
    return 0;
}

// One block per round, reading the next one ahead while it is inside the
// file.
int read_buffered(struct vnode* vp, struct inode* ip, struct uio* uio) {
    const struct ext2fs_state* fs = ITOE2FS(ip);
    const uint64_t size = ext2fs_size(ip);
    const int bsize = fs->e2s_bsize;
    while (uio->uio_resid > 0 && static_cast<uint64_t>(uio->uio_offset) < size) {
        const uint64_t off = static_cast<uint64_t>(uio->uio_offset);
        const int64_t lbn = ext2_lblkno(fs, static_cast<int64_t>(off));
        const int64_t blkoffset = ext2_blkoff(fs, static_cast<int64_t>(off));
        uint64_t xfer = static_cast<uint64_t>(bsize - blkoffset);
        if (xfer > uio->uio_resid) xfer = uio->uio_resid;
        if (xfer > size - off) xfer = size - off;

        struct buf* bp = nullptr;
        int error;
        if (static_cast<uint64_t>(ext2_lblktosize(fs, lbn + 1)) >= size) {
            error = bread(vp, lbn, bsize, NOCRED, 0, &bp);
        } else {
            int64_t ra = lbn + 1;
            int rasize = bsize;
            error = breadn(vp, lbn, bsize, &ra, &rasize, 1, NOCRED, 0, &bp);
        }
        if (error != 0) return error;
        // A short buffer holds fewer bytes than the block: never copy past
        // what it holds from our offset on.
        const int64_t held = static_cast<int64_t>(bsize) - bp->b_resid - blkoffset;
        if (held <= 0) {
            brelse(bp, 0);
            return 0;
        }
        if (xfer > static_cast<uint64_t>(held)) xfer = static_cast<uint64_t>(held);
        error = uiomove(static_cast<char*>(bp->b_data) + blkoffset, static_cast<size_t>(xfer), uio);
        brelse(bp, 0);
        if (error != 0) return error;
    }
    return 0;
}

struct write_state {
    struct vnode* vp;
    struct inode* ip;
    struct uio* uio;
    int ioflag;
    kauth_cred_t cred;
    bool extended;
};

int write_paged(struct write_state* w) {
    struct vnode* vp = w->vp;
    struct uio* uio = w->uio;
    const struct ext2fs_state* fs = ITOE2FS(w->ip);
    const bool async = (vp->v_mount->mnt_flag & MNT_ASYNC) != 0;
    const int64_t origoff = uio->uio_offset;
    int error = 0;
    while (uio->uio_resid > 0) {
        const int64_t oldoff = uio->uio_offset;
        int64_t len = fs->e2s_bsize - ext2_blkoff(fs, oldoff);
        if (len > static_cast<int64_t>(uio->uio_resid)) len = static_cast<int64_t>(uio->uio_resid);
        const int64_t newoff = oldoff + len;
        if (vp->v_writesize < newoff) uvm_vnp_setwritesize(vp, newoff);
        error = ufs_balloc_range(vp, oldoff, len, w->cred, 0);
        if (error != 0) break;
        error = ubc_uiomove(&vp->v_uobj, uio, static_cast<vsize_t>(len), IO_ADV_DECODE(w->ioflag),
                            UBC_WRITE | text_unmap(vp));
        // Bytes that did land count, so that a rollback covers them.
        if (vp->v_size < uio->uio_offset) {
            uvm_vnp_setsize(vp, uio->uio_offset);
            w->extended = true;
        }
        if (error != 0) break;
        // Completed 64 KiB windows go to the disk as they fill; only the
        // last round's result counts.
        error = 0;
        if (!async && window_of(oldoff) != window_of(uio->uio_offset))
            error = put_range(vp, window_of(oldoff) * kWritebackWindow, window_of(uio->uio_offset) * kWritebackWindow,
                              PGO_CLEANIT | PGO_LAZY);
    }
    // A synchronous write pushes everything it wrote, from where it began.
    if (error == 0 && (w->ioflag & IO_SYNC))
        error = put_range(vp, page_trunc(origoff), page_round(ext2_blkroundup(fs, uio->uio_offset)),
                          PGO_CLEANIT | PGO_SYNCIO);
    return error;
}

int write_buffered(struct write_state* w) {
    struct vnode* vp = w->vp;
    struct inode* ip = w->ip;
    struct uio* uio = w->uio;
    const struct ext2fs_state* fs = ITOE2FS(ip);
    const bool sync = (w->ioflag & IO_SYNC) != 0;
    int error = 0;
    while (error == 0 && uio->uio_resid > 0) {
        const int64_t off = uio->uio_offset;
        const int64_t lbn = ext2_lblkno(fs, off);
        const int64_t blkoffset = ext2_blkoff(fs, off);
        int64_t xfer = fs->e2s_bsize - blkoffset;
        if (xfer > static_cast<int64_t>(uio->uio_resid)) xfer = static_cast<int64_t>(uio->uio_resid);
        const int flags = (sync ? BALLOC_SYNC : 0) | (xfer < fs->e2s_bsize ? BALLOC_CLRBUF : 0);
        // The size first: one the inode cannot hold must be refused before
        // a block lands beyond it, where the rollback's truncation to the
        // unchanged size would never free it.
        if (ext2fs_size(ip) < static_cast<uint64_t>(off + xfer)) {
            error = ext2fs_setsize(ip, static_cast<uint64_t>(off + xfer));
            if (error != 0) break;
        }
        struct buf* bp = nullptr;
        error = ext2fs_balloc(ip, lbn, static_cast<int>(blkoffset + xfer), w->cred, &bp, flags);
        if (error != 0) break;
        error = uiomove(static_cast<char*>(bp->b_data) + blkoffset, static_cast<size_t>(xfer), uio);
        if (vp->v_size < uio->uio_offset) {
            uvm_vnp_setsize(vp, uio->uio_offset);
            w->extended = true;
        }
        if (sync) {
            const int werror = bwrite(bp);
            if (error == 0) error = werror;
        } else if (blkoffset + xfer == fs->e2s_bsize) {
            bawrite(bp);
        } else {
            bdwrite(bp);
        }
    }
    return error;
}

// After data landed: a writer whom the framework does not let keep the
// set-id bits loses them.
void clear_setids(struct vnode* vp, kauth_cred_t cred) {
    struct ext2fs_dinode* dp = ITOE2DI(VTOI(vp));
    if ((dp->i_mode & EXT2_ISUID) &&
        kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SUID, vp, nullptr, EPERM) != 0)
        dp->i_mode = static_cast<uint16_t>(dp->i_mode & ~EXT2_ISUID);
    if ((dp->i_mode & EXT2_ISGID) &&
        kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SGID, vp, nullptr, EPERM) != 0)
        dp->i_mode = static_cast<uint16_t>(dp->i_mode & ~EXT2_ISGID);
}

}  // namespace

extern "C" {

int ext2fs_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    struct uio* uio = ap->a_uio;
    const int ioflag = ap->a_ioflag;

    // Unsigned: a negative offset is past every limit too.
    if (static_cast<uint64_t>(uio->uio_offset) > ip->i_mstate->ms_maxfilesize) return EFBIG;
    if (uio->uio_resid == 0) return 0;

    int error = 0;
    if (static_cast<uint64_t>(uio->uio_offset) < ext2fs_size(ip))
        error = vp->v_type == VREG ? read_paged(vp, ip, uio, ioflag) : read_buffered(vp, ip, uio);

    if ((vp->v_mount->mnt_flag & MNT_NOATIME) == 0) {
        ip->i_flag |= IN_ACCESS;
        // A failed transfer keeps its error over the inode write's.
        if ((ioflag & IO_SYNC) == IO_SYNC) {
            const int uerror = ext2fs_update(vp, nullptr, nullptr, UPDATE_WAIT);
            if (error == 0) error = uerror;
        }
    }
    return error;
}

int ext2fs_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    const int ioflag = ap->a_ioflag;
    kauth_cred_t cred = ap->a_cred;
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;
    const uint64_t maxsize = ip->i_mstate->ms_maxfilesize;

    switch (vp->v_type) {
    case VREG:
        if (ioflag & IO_APPEND) uio->uio_offset = static_cast<off_t>(ext2fs_size(ip));
        if ((ITOE2DI(ip)->i_flags & EXT2_APPEND_FL) && static_cast<uint64_t>(uio->uio_offset) != ext2fs_size(ip))
            return EPERM;
        break;
    case VLNK:
        break;
    case VDIR:
        if ((ioflag & IO_SYNC) == 0) panic("%s: nonsync dir write", "ext2fs_write");
        break;
    default:
        panic("%s: type", "ext2fs_write");
    }

    if (uio->uio_offset < 0 || uio->uio_resid > maxsize ||
        static_cast<uint64_t>(uio->uio_offset) > maxsize - uio->uio_resid)
        return EFBIG;
    if (uio->uio_resid == 0) return 0;

    const size_t resid = uio->uio_resid;
    const uint64_t osize = ext2fs_size(ip);
    struct write_state w = {vp, ip, uio, ioflag, cred, false};
    int error = vp->v_type == VREG ? write_paged(&w) : write_buffered(&w);

    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (mp->mnt_flag & MNT_RELATIME) ip->i_flag |= IN_ACCESS;
    const bool wrote = uio->uio_resid < resid;
    if (wrote) {
        if (cred != NOCRED) clear_setids(vp, cred);
        VN_KNOTE(vp, NOTE_WRITE | (w.extended ? NOTE_EXTEND : 0));
    }
    if (error != 0) {
        // Bytes overwritten inside the old size keep their new contents;
        // the file goes back to its old size and the caller sees nothing
        // written.
        (void)ext2fs_truncate(vp, static_cast<off_t>(osize), ioflag & IO_SYNC, cred);
        uio->uio_offset -= static_cast<off_t>(resid - uio->uio_resid);
        uio->uio_resid = resid;
        return error;
    }
    if (wrote && (ioflag & IO_SYNC) == IO_SYNC) return ext2fs_update(vp, nullptr, nullptr, UPDATE_WAIT);
    return 0;
}

}  // extern "C"
