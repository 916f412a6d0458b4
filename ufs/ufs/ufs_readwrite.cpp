// Reading and writing file data: regular files through the page cache,
// directories and symbolic links one file-system block at a time through
// the buffer cache.  Both operations run with the vnode locked by the
// caller and inside a shared file-system transaction, so that a
// suspension for a snapshot waits for them.

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

namespace {

// File flags as the inode keeps them.
constexpr uint32_t kImmutable = UF_IMMUTABLE | SF_IMMUTABLE;
// Tested with a plain AND, so the owner's flag or the system's flag alone is enough to make a file
// append-only.
constexpr uint32_t kAppend = UF_APPEND | SF_APPEND;

// Regular-file writes hand dirty pages over in aligned pieces of this size, so a long write does
// not leave all its pages dirty until the end.
constexpr int64_t kWritebackWindow = 64 * 1024;
constexpr uint64_t kPageMask = PAGE_SIZE - 1;

// With 4096-byte pages, 5000 truncates to 4096 and rounds up to 8192; an offset already on a page
// boundary is unchanged by both.
constexpr int64_t page_trunc(int64_t off) { return off & ~static_cast<int64_t>(kPageMask); }
constexpr int64_t page_round(int64_t off) { return (off + static_cast<int64_t>(kPageMask)) & ~static_cast<int64_t>(kPageMask); }

// A snapshot of VI_TEXT: it may change just after, under the interlock
// or not, and the one word reads whole, so every read and write call is
// spared the lock.  Not analysed: v_iflag is read without its lock.
inline int text_unmap(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS { return (vp->v_iflag & VI_TEXT) ? UBC_UNMAP : 0; }

// Starts page write-back of [lo, hi); VOP_PUTPAGES wants the interlock and
// gives it back.
int put_range(struct vnode* vp, int64_t lo, int64_t hi, int flags) {
    mutex_enter(vp->v_interlock);
    return VOP_PUTPAGES(vp, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), flags);
}

// Copies at most one block per pass until the request is used up or the file ends. Reaching the
// end is not an error: the result is 0 and uio_resid tells the caller how much was not read.
int read_buffered(struct vnode* vp, struct inode* ip, struct uio* uio) {
    struct fs* fs = ip->i_fs;
    int error = 0;
    while (uio->uio_resid > 0 && static_cast<uint64_t>(uio->uio_offset) < ip->i_size) {
        const uint64_t off = static_cast<uint64_t>(uio->uio_offset);
        const int64_t lbn = lblkno(fs, off);
        const int64_t nextlbn = lbn + 1;
        // The last block of a small file may be a run of fragments shorter than fs_bsize, so the
        // buffer size depends on the file size as well as on the block number.
        const int size = static_cast<int>(blksize(fs, ip->i_size, lbn));
        const int64_t blkoffset = blkoff(fs, off);
        // Three limits apply: the end of the block, the request and the end of the file. With
        // 8192-byte blocks, a file of 20000 bytes and a read of 9000 at 16000, the first pass
        // moves 384 bytes to reach 16384 and the second moves 3616 to reach the end.
        uint64_t xfer = static_cast<uint64_t>(fs->fs_bsize - blkoffset);
        if (xfer > uio->uio_resid) xfer = uio->uio_resid;
        if (xfer > ip->i_size - off) xfer = ip->i_size - off;

        struct buf* bp = nullptr;
        // Read-ahead is asked for only when the next block starts inside the file. With 8192-byte
        // blocks and 20000 bytes, block 1 brings block 2 along, but block 2 is read alone because
        // block 3 would start at 24576.
        if (static_cast<uint64_t>(lblktosize(fs, nextlbn)) >= ip->i_size) {
            error = bread(vp, lbn, size, NOCRED, 0, &bp);
        } else {
            int nextsize = static_cast<int>(blksize(fs, ip->i_size, nextlbn));
            int64_t ra = nextlbn;
            error = breadn(vp, lbn, size, &ra, &nextsize, 1, NOCRED, 0, &bp);
        }
        if (error != 0) break;
        // A short buffer holds fewer bytes than the block; never copy past
        // what it really holds.
        const int64_t held = static_cast<int64_t>(size) - bp->b_resid - blkoffset;
        // Nothing valid lies at or past our offset, so the read ends short with error still 0. The
        // buffer must be given back on this path too.
        if (held <= 0) {
            brelse(bp, 0);
            break;
        }
        if (xfer > static_cast<uint64_t>(held)) xfer = static_cast<uint64_t>(held);
        // uiomove advances uio_offset and lowers uio_resid, which is what moves the loop on to the
        // next block.
        error = uiomove(static_cast<char*>(bp->b_data) + blkoffset, xfer, uio);
        brelse(bp, 0);
        if (error != 0) break;
    }
    return error;
}

}  // namespace

extern "C" {

int ffs_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    struct ufs_mount_state* ump = ip->i_mstate;
    struct mount* mp = vp->v_mount;
    struct uio* uio = ap->a_uio;
    const int ioflag = ap->a_ioflag;

    // The sign is checked first because the next line casts the offset to unsigned. Both range
    // checks precede the zero-length test, so an empty read at a bad offset still fails.
    if (uio->uio_offset < 0) return EINVAL;
    if (static_cast<uint64_t>(uio->uio_offset) > ump->ms_maxfilesize) return EFBIG;
    if (uio->uio_resid == 0) return 0;
    // Only a snapshot not marked invalid is diverted. This return comes before fstrans_start, so
    // there is no transaction to end here.
    if ((ip->i_flags & (SF_SNAPSHOT | SF_SNAPINVAL)) == SF_SNAPSHOT) return ffs_snapshot_read(vp, uio, ioflag);

    // From here on there is no early return: errors are kept in a variable so that every path
    // reaches fstrans_done.
    fstrans_start(mp, FSTRANS_SHARED);
    int error = 0;
    if (vp->v_type == VREG) {
        const int ubc = UBC_READ | UBC_PARTIALOK | text_unmap(vp);
        while (uio->uio_resid > 0) {
            if (ioflag & IO_DIRECT) {
                // Direct I/O reports no result; what it could not move stays in the uio. The
                // remainder goes through the page cache below, and the end of file is checked only
                // afterwards because the offset may have moved.
                genfs_directio(vp, uio, ioflag);
                if (uio->uio_resid == 0) break;
            }
            if (static_cast<uint64_t>(uio->uio_offset) >= ip->i_size) break;
            uint64_t len = ip->i_size - static_cast<uint64_t>(uio->uio_offset);
            if (len > uio->uio_resid) len = uio->uio_resid;
            error = ubc_uiomove(&vp->v_uobj, uio, static_cast<vsize_t>(len), IO_ADV_DECODE(ioflag), ubc);
            if (error != 0) break;
        }
    } else {
        error = read_buffered(vp, ip, uio);
    }

    if ((mp->mnt_flag & MNT_NOATIME) == 0) {
        // The access mark is set even when the copy failed or the offset was already at end of
        // file; only requests that returned early above leave it alone.
        ip->i_flag |= IN_ACCESS;
        // Comparing with the whole mask demands every bit of IO_SYNC, so a request carrying only
        // part of it does not force the inode out.
        if ((ioflag & IO_SYNC) == IO_SYNC) {
            int uerror = UFS_WAPBL_BEGIN(mp);
            if (uerror == 0) {
                // An access-time change alone is written only at close
                // strength; a file-integrity read wants it in the inode.
                uerror = UFS_UPDATE(vp, nullptr, nullptr, UPDATE_WAIT | UPDATE_CLOSE);
                UFS_WAPBL_END(mp);
            }
            // A failure of the read itself takes precedence over a failure to record the access
            // time.
            if (error == 0) error = uerror;
        }
    }
    fstrans_done(mp);
    return error;
}

// Checks the request, opens the transaction and journal, copies by file type, then settles mode
// bits, size and inode in one shared tail. After the journal is open, errors must fall through to
// that tail, which does the rollback and releases both.
int ffs_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    const int ioflag = ap->a_ioflag;
    kauth_cred_t cred = ap->a_cred;
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    struct ufs_mount_state* ump = ip->i_mstate;
    struct mount* mp = vp->v_mount;

    switch (vp->v_type) {
    case VREG:
        // The append offset is set before the append-only check, so an IO_APPEND write always
        // passes it; any other write to such a file must start exactly at its end.
        if (ioflag & IO_APPEND) uio->uio_offset = static_cast<off_t>(ip->i_size);
        if ((ip->i_flags & kAppend) && static_cast<uint64_t>(uio->uio_offset) != ip->i_size) return EPERM;
        break;
    case VLNK:
        break;
    case VDIR:
        if ((ioflag & IO_SYNC) == 0) panic("%s: nonsync dir write", "ffs_write");
        break;
    default:
        panic("%s: type", "ffs_write");
    }

    // The length is compared before it is subtracted, since the unsigned difference would
    // otherwise wrap to a huge limit. With a maximum of 1000, 100 bytes at 900 pass and 101 bytes
    // fail.
    if (uio->uio_offset < 0 || uio->uio_resid > ump->ms_maxfilesize ||
        static_cast<uint64_t>(uio->uio_offset) > ump->ms_maxfilesize - uio->uio_resid)
        return EFBIG;
    if (uio->uio_resid == 0) return 0;

    fstrans_start(mp, FSTRANS_SHARED);
    // The old size, starting offset and length are saved now because the loops change all three,
    // and the rollback at the end needs the old size and length.
    const uint64_t osize = ip->i_size;
    const int64_t origoff = uio->uio_offset;
    const size_t resid = uio->uio_resid;
    const int aflag = (ioflag & IO_SYNC) ? B_SYNC : 0;
    // A caller passing IO_JOURNALLOCKED already holds the journal, so this function neither begins
    // nor ends it; the same flag governs both ends.
    const bool own_journal = (ioflag & IO_JOURNALLOCKED) == 0;
    int error = 0;
    if (own_journal) {
        error = UFS_WAPBL_BEGIN(mp);
        if (error != 0) {
            fstrans_done(mp);
            return error;
        }
    }

    bool extended = false;
    if (vp->v_type == VREG) {
        const uint64_t start = osize > static_cast<uint64_t>(origoff) ? osize : static_cast<uint64_t>(origoff);
        // Blocks from preallocoff up to endallocoff are new and wholly covered by this write. With
        // 8192-byte blocks and 4096-byte pages, 30000 bytes at the end of a 10000-byte file give
        // 16384 and 32768; the pieces 10000 to 16384 and 32768 to 40000 fall outside and take the
        // general path.
        const int64_t preallocoff = page_round(blkroundup(fs, start));
        const uint64_t want = static_cast<uint64_t>(origoff) + resid;
        const uint64_t nsize = want > osize ? want : osize;
        const int64_t endallocoff = static_cast<int64_t>(nsize) - blkoff(fs, nsize);

        // The old last block is a fragment run that the new data pass:
        // make it whole before anything lands behind it.
        if (nsize > osize && lblkno(fs, osize) < UFS_NDADDR && lblkno(fs, osize) != lblkno(fs, nsize) &&
            blkoff(fs, osize) != 0) {
            // Only direct blocks can end in fragments, hence the UFS_NDADDR test. For a 10000-byte
            // file with 8192-byte blocks, eob is 16384 and the range from 10000 to there is
            // allocated.
            const int64_t eob = blkroundup(fs, osize);
            uvm_vnp_setwritesize(vp, eob);
            error = ufs_balloc_range(vp, static_cast<off_t>(osize), static_cast<off_t>(eob - osize), cred, aflag);
            if (error == 0 && (aflag & B_SYNC))
                error = put_range(vp, page_trunc(lblktosize(fs, lblkno(fs, osize))), page_round(eob),
                                  PGO_CLEANIT | PGO_SYNCIO | PGO_JOURNALLOCKED);
        }

        const bool async = (mp->mnt_flag & MNT_ASYNC) != 0;
        while (error == 0 && uio->uio_resid > 0) {
            if (ioflag & IO_DIRECT) {
                // The journal is held by now, by this function or its caller, so the flag is
                // always added for the code below.
                genfs_directio(vp, uio, ioflag | IO_JOURNALLOCKED);
                if (uio->uio_resid == 0) break;
            }
            const int64_t oldoff = uio->uio_offset;
            const int64_t blkoffset = blkoff(fs, oldoff);
            int64_t bytelen = fs->fs_bsize - blkoffset;
            if (bytelen > static_cast<int64_t>(uio->uio_resid)) bytelen = static_cast<int64_t>(uio->uio_resid);
            if (bytelen == 0) break;

            // Whole new blocks need no reading of what was there before.
            bool overwrite = false;
            if (oldoff >= preallocoff && oldoff < endallocoff) {
                overwrite = true;
            } else if ((vp->v_vflag & VV_MAPPED) == 0 && blkoffset == 0 && (oldoff & kPageMask) == 0) {
                // Trims the piece to whole pages and then to whole blocks. With 8192-byte blocks
                // and 4096-byte pages, 8192 remains 8192, while 5000 becomes 4096 and then 0,
                // which leaves the piece to the general path. Mapped files are kept out because a
                // mapping could show pages not yet filled.
                int64_t len = page_trunc(bytelen);
                len -= blkoff(fs, len);
                if (len > 0) {
                    overwrite = true;
                    bytelen = len;
                }
            }
            const int64_t newoff = oldoff + bytelen;
            // The write size goes ahead of the real size to cover the pages about to be filled,
            // and it is only ever raised here. v_size follows after the copy.
            if (vp->v_writesize < newoff) uvm_vnp_setwritesize(vp, newoff);

            int ubc = UBC_WRITE | text_unmap(vp);
            if (overwrite) {
                genfs_node_wrlock(vp);
                error = GOP_ALLOC(vp, oldoff, bytelen, aflag, cred);
                genfs_node_unlock(vp);
                // The pages may be handed over without reading their old contents, which is right
                // only because this copy covers them completely.
                ubc |= UBC_FAULTBUSY;
            } else {
                error = ufs_balloc_range(vp, oldoff, bytelen, cred, aflag);
            }
            if (error != 0) break;
            error = ubc_uiomove(&vp->v_uobj, uio, static_cast<vsize_t>(bytelen), IO_ADV_DECODE(ioflag), ubc);
            // The size grows only once data are in the pages, so nobody is shown the new range
            // early. It grows even if the copy failed, and the truncation in the tail then takes
            // it back.
            if (vp->v_size < newoff) {
                uvm_vnp_setsize(vp, newoff);
                extended = true;
            }
            if (error != 0) break;

            // Completed 64 KiB windows go to the disk as they fill.
            if (!async && oldoff / kWritebackWindow != uio->uio_offset / kWritebackWindow) {
                // A step from 57344 to 65536 leaves window 0 for window 1 and starts write-back of
                // bytes 0 to 65536. A step that stays inside its window starts nothing.
                error = put_range(vp, (oldoff / kWritebackWindow) * kWritebackWindow,
                                  (uio->uio_offset / kWritebackWindow) * kWritebackWindow,
                                  PGO_CLEANIT | PGO_JOURNALLOCKED | PGO_LAZY);
            }
        }
        // A failed write is rolled back below; only a good one is pushed.
        if (error == 0 && (ioflag & IO_SYNC))
            error = put_range(vp, page_trunc(lblktosize(fs, lblkno(fs, origoff))),
                              page_round(blkroundup(fs, uio->uio_offset)), PGO_CLEANIT | PGO_SYNCIO | PGO_JOURNALLOCKED);
    } else {
        // Directories and links are written through the buffer cache, so pages over the range are
        // first written out and freed; otherwise stale page copies could outlive the new data.
        error = put_range(vp, page_trunc(origoff), page_round(origoff + static_cast<int64_t>(resid)),
                          PGO_CLEANIT | PGO_SYNCIO | PGO_FREE | PGO_JOURNALLOCKED);
        while (error == 0 && uio->uio_resid > 0) {
            const uint64_t off = static_cast<uint64_t>(uio->uio_offset);
            const int64_t lbn = lblkno(fs, off);
            const int64_t blkoffset = blkoff(fs, off);
            int64_t xfer = fs->fs_bsize - blkoffset;
            if (xfer > static_cast<int64_t>(uio->uio_resid)) xfer = static_cast<int64_t>(uio->uio_resid);
            // A piece smaller than a block needs the rest of the buffer valid, so B_CLRBUF is
            // asked for. Writing 100 bytes of an 8192-byte block sets it; a full block does not.
            const int flags = aflag | (fs->fs_bsize > xfer ? B_CLRBUF : 0);
            struct buf* bp = nullptr;
            error = UFS_BALLOC(vp, static_cast<off_t>(off), static_cast<int>(xfer), cred, flags, &bp);
            if (error != 0) break;
            if (off + static_cast<uint64_t>(xfer) > ip->i_size) {
                // The size must be raised before blksize is called below, since that call derives
                // the buffer length from it. DIP_ASSIGN keeps the disk form of the inode in step.
                ip->i_size = off + static_cast<uint64_t>(xfer);
                DIP_ASSIGN(ip, size, ip->i_size);
                uvm_vnp_setsize(vp, static_cast<int64_t>(ip->i_size));
                extended = true;
            }
            // What the buffer really holds past our offset bounds the copy.
            const int64_t held = static_cast<int64_t>(static_cast<int>(blksize(fs, ip->i_size, lbn))) - bp->b_resid - blkoffset;
            if (xfer > held) xfer = held;
            if (xfer <= 0) {
                brelse(bp, 0);
                break;
            }
            error = uiomove(static_cast<char*>(bp->b_data) + blkoffset, static_cast<size_t>(xfer), uio);
            if (error != 0 && (flags & B_CLRBUF) == 0) {
                // Without B_CLRBUF the uncopied part of the buffer was never made valid, so the
                // buffer is discarded. With it, the buffer is still written below and the loop
                // condition then stops on the error.
                brelse(bp, BC_INVAL);
                break;
            }
            if (ioflag & IO_SYNC) {
                const int werror = bwrite(bp);
                if (error == 0) error = werror;
            } else if (xfer + blkoffset == fs->fs_bsize) {
                // A block filled to its end is started at once without waiting; a partly filled
                // one is delayed, as later writes may add to it.
                bawrite(bp);
            } else {
                bdwrite(bp);
            }
        }
    }

    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (mp->mnt_flag & MNT_RELATIME) ip->i_flag |= IN_ACCESS;
    // Taken before the rollback resets uio_resid, so a write that moved bytes and then failed
    // still clears the set-id bits and sends the event.
    const bool wrote = resid > uio->uio_resid;
    if (wrote) {
        // Writes made without a credential leave the set-id bits alone. For others each bit
        // survives only if the authorization call grants it, and clearing happens before the inode
        // update below so the new mode goes with it.
        if (cred != NOCRED) {
            if ((ip->i_mode & S_ISUID) &&
                kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SUID, vp, nullptr, EPERM) != 0) {
                ip->i_mode = static_cast<uint16_t>(ip->i_mode & ~S_ISUID);
                DIP_ASSIGN(ip, mode, ip->i_mode);
            }
            if ((ip->i_mode & S_ISGID) &&
                kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SGID, vp, nullptr, EPERM) != 0) {
                ip->i_mode = static_cast<uint16_t>(ip->i_mode & ~S_ISGID);
                DIP_ASSIGN(ip, mode, ip->i_mode);
            }
        }
        VN_KNOTE(vp, NOTE_WRITE | (extended ? NOTE_EXTEND : 0));
    }
    if (error != 0) {
        // The file goes back to its old size and the caller sees nothing
        // written; bytes overwritten inside the old size keep their new
        // contents.
        (void)UFS_TRUNCATE(vp, static_cast<off_t>(osize), ioflag & IO_SYNC, cred);
        // The offset must be restored before uio_resid, because the number of bytes moved is
        // computed from it. With 30000 requested and 23616 left, the offset goes back by 6384.
        uio->uio_offset -= static_cast<off_t>(resid - uio->uio_resid);
        uio->uio_resid = resid;
    } else if (wrote && (ioflag & IO_SYNC) == IO_SYNC) {
        error = UFS_UPDATE(vp, nullptr, nullptr, UPDATE_WAIT);
    } else {
        UFS_WAPBL_UPDATE(vp, nullptr, nullptr, 0);
    }
    // Released in the reverse of the order taken: the journal first, then the file-system
    // transaction around it.
    if (own_journal) UFS_WAPBL_END(mp);
    fstrans_done(mp);
    return error;
}

}  // extern "C"
