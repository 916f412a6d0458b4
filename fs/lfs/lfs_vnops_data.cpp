// The file data operations of the log-structured file system: read and
// write, fsync, close, attributes, the end of a vnode's life, strategy and
// mmap.
//
// Regular files go through the page cache and reach the log through the
// page writer; directories, symbolic links and the ifile go through the
// buffer cache, whose dirty buffers the segment writer collects.  Read and
// write run with the vnode locked inside a shared file-system transaction.
// lfs_lock guards the paging chain, IN_PAGING, uncommitted_inodes and the
// segment-lock fields strategy reads.

#include <machine/cpu.h>
#include <machine/param.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/ufs_extern.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// clear_uinodes strips this whole set, while kTimes below is the subset that stands for timestamps
// still to be stamped.
constexpr uint32_t kAllMod = IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED | IN_ACCESSED | IN_CLEANING | IN_MODIFY;
constexpr uint32_t kTimes = IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY;
constexpr uint32_t kAppendOnly = 0x40004;
constexpr uint64_t kPageMask = PAGE_SIZE - 1;
constexpr int kPribio1 = 17;
constexpr int kPuser = 50;
constexpr int kFsyncCache = 0x100;
constexpr int kStrategyLoops = 25;

// The masks work because the page size is a power of two: with 4096-byte pages, offset 5000
// truncates to 4096 and rounds to 8192, and a multiple of the page size stays as it is.
constexpr int64_t page_trunc(int64_t off) { return off & ~int64_t(kPageMask); }
constexpr int64_t page_round(int64_t off) { return (off + int64_t(kPageMask)) & ~int64_t(kPageMask); }


// Like frag_round, this needs a power-of-two size: m is then all low bits, so adding it and
// masking it off gives the next multiple, or off itself when it is already one.
int64_t blk_round(const struct lfs_fs* fs, int64_t off) {
    const int64_t m = int64_t(fs->sb.block_size) - 1;
    return (off + m) & ~m;
}
int64_t blk_off(const struct lfs_fs* fs, int64_t off) { return off & (int64_t(fs->sb.block_size) - 1); }
int64_t frag_round(const struct lfs_fs* fs, int64_t off) {
    const int64_t m = int64_t(fs->sb.frag_size) - 1;
    return (off + m) & ~m;
}

// Bytes of block lbn of a file of size bytes: a direct block holding the
// end of the file is a run of fragments.
int block_size_of(const struct lfs_fs* fs, uint64_t size, int64_t lbn) {
    // With 8192-byte blocks, 1024-byte fragments and a size of 10000, block 0 is a full 8192
    // bytes. Block 1 holds 10000 - 8192 = 1808 bytes, which rounds to two fragments, 2048. Blocks
    // past the direct ones are whole whatever the size.
    if (lbn >= ULFS_NDADDR || size >= uint64_t(lbn + 1) << fs->sb.block_shift) return int(fs->sb.block_size);
    return int(frag_round(fs, blk_off(fs, int64_t(size))));
}

// A snapshot of VI_TEXT: it may change just after, and the word reads
// whole, so reads and writes are spared the lock.
inline int text_unmap(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS { return (vp->v_iflag & VI_TEXT) ? UBC_UNMAP : 0; }

// VOP_PUTPAGES is entered with the vnode interlock held and releases it itself, so there is no
// unlock here and the caller must not hold the interlock.
int put_range(struct vnode* vp, int64_t lo, int64_t hi, int flags) {
    mutex_enter(vp->v_interlock);
    return VOP_PUTPAGES(vp, uint64_t(lo), uint64_t(hi), flags);
}

// The count goes up only when IN_MODIFIED is first set, so marking an inode twice still costs one
// share. clear_uinodes relies on that pairing.
void set_uino(struct lfs_fs* fs, struct lfs_inode* ip) REQUIRES(lfs_lock) {
    if ((ip->i_state & IN_MODIFIED) == 0) fs->sb.uncommitted_inodes++;
    ip->i_state |= IN_MODIFIED;
}

// Clears the modification flags and takes the inode's share off the
// uncommitted count.
void clear_uinodes(struct lfs_fs* fs, struct lfs_inode* ip) REQUIRES(lfs_lock) {
    // Each of these three flags carries a share of its own: an inode with both IN_ACCESSED and
    // IN_MODIFIED set takes two off the count. Code that sets one of them must have counted it
    // first.
    constexpr uint32_t counted[] = {IN_ACCESSED, IN_CLEANING, IN_MODIFIED};
    for (uint32_t f : counted)
        if (ip->i_state & f) fs->sb.uncommitted_inodes--;
    // The flags go under the same hold of lfs_lock as the decrements, so a second call finds none
    // set and subtracts nothing.
    ip->i_state &= ~kAllMod;
    // A negative count means that some flag was set without being counted, or was counted off
    // twice.
    if (fs->sb.uncommitted_inodes < 0) panic("lfs_uinodes < 0");
}

// Copies block by block until the request is met, the file ends, or a buffer holds less than was
// asked for. A stop at the end of the file is a short read and returns 0.
int read_buffered(struct vnode* vp, struct lfs_inode* ip, struct uio* uio) {
    const struct lfs_fs* fs = ip->i_lfs;
    int error = 0;
    while (uio->uio_resid > 0 && uint64_t(uio->uio_offset) < ip->i_size) {
        const int64_t off = uio->uio_offset;
        const int64_t lbn = off >> fs->sb.block_shift;
        const int size = block_size_of(fs, ip->i_size, lbn);
        const int64_t boff = blk_off(fs, off);
        // The transfer is the smallest of three: what is left of the block, of the request and of
        // the file. With 8192-byte blocks, a size of 10000 and a read of 5000 bytes at 8000, the
        // first pass moves 192 and the second 1808.
        uint64_t xfer = uint64_t(fs->sb.block_size - boff);
        if (xfer > uio->uio_resid) xfer = uio->uio_resid;
        if (xfer > ip->i_size - uint64_t(off)) xfer = ip->i_size - uint64_t(off);
        struct buf* bp = nullptr;
        // The last block is read alone; with a block behind it, that one is read ahead, at the
        // size it has in this file.
        if (uint64_t(lbn + 1) << fs->sb.block_shift >= ip->i_size) {
            error = bread(vp, lbn, size, nullptr, 0, &bp);
        } else {
            int64_t ra = lbn + 1;
            int rasize = block_size_of(fs, ip->i_size, ra);
            error = breadn(vp, lbn, size, &ra, &rasize, 1, nullptr, 0, &bp);
        }
        if (error != 0) break;
        // b_resid is what the device did not deliver, so held is the valid data from boff onwards.
        // Without this clamp a short transfer would hand the caller stale buffer contents.
        const int64_t held = int64_t(size) - bp->b_resid - boff;
        if (held <= 0) {
            brelse(bp, 0);
            break;
        }
        if (xfer > uint64_t(held)) xfer = uint64_t(held);
        error = uiomove(static_cast<char*>(bp->b_data) + boff, xfer, uio);
        brelse(bp, 0);
        if (error != 0) break;
    }
    return error;
}

// Each pass moves what one ubc_uiomove call takes and then looks at the residue again, so a
// partial move (UBC_PARTIALOK) simply leads to another pass.
int read_paged(struct vnode* vp, struct lfs_inode* ip, struct uio* uio, int ioflag) {
    const int ubc = UBC_READ | UBC_PARTIALOK | text_unmap(vp);
    while (uio->uio_resid > 0) {
        if (ioflag & IO_DIRECT) {
            // Direct I/O may leave part of the request undone, and it reports that only through
            // the uio; the rest goes through the page cache below.
            genfs_directio(vp, uio, ioflag);
            if (uio->uio_resid == 0) break;
        }
        if (uint64_t(uio->uio_offset) >= ip->i_size) break;
        uint64_t len = ip->i_size - uint64_t(uio->uio_offset);
        if (len > uio->uio_resid) len = uio->uio_resid;
        if (len == 0) break;
        const int error = ubc_uiomove(&vp->v_uobj, uio, vsize_t(len), IO_ADV_DECODE(ioflag), ubc);
        if (error != 0) return error;
    }
    return 0;
}

}  // namespace

int lfs_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct uio* uio = ap->a_uio;
    struct mount* mp = vp->v_mount;
    // The cast turns a negative offset into a huge value, so this one test refuses it too. The
    // read helpers rely on an offset that fits the file's range.
    if (uint64_t(uio->uio_offset) > ip->i_lfs->um_maxfilesize) return EFBIG;
    if (uio->uio_resid == 0) return 0;
    fstrans_start(mp, FSTRANS_SHARED);
    int error = 0;
    // The ifile is kept in the buffer cache although it is a regular file, so it must take the
    // buffered path to see current data.
    if (vp->v_type == VREG && ip->i_number != LFS_IFILE_INUM)
        error = read_paged(vp, ip, uio, ap->a_ioflag);
    else
        error = read_buffered(vp, ip, uio);
    // The access mark is set even when the copy failed, but an error of the read itself takes
    // precedence over one from the inode update.
    if ((mp->mnt_flag & MNT_NOATIME) == 0) {
        ip->i_state |= IN_ACCESS;
        // IO_SYNC also contains the IO_DSYNC bit, so the whole mask is compared: a data-only sync
        // request does not force the inode out.
        if ((ap->a_ioflag & IO_SYNC) == IO_SYNC) {
            const int uerror = lfs_update(vp, nullptr, nullptr, UPDATE_WAIT);
            if (error == 0) error = uerror;
        }
    }
    fstrans_done(mp);
    return error;
}

namespace {

// What one write call shares with its two paths. They advance uio and set extended, which
// lfs_write reads afterwards to choose the knote event; the other fields stay as lfs_write set
// them.
struct write_state {
    struct vnode* vp;
    struct lfs_inode* ip;
    struct lfs_fs* fs;
    struct uio* uio;
    int ioflag;
    kauth_cred_t cred;
    bool extended;
};

// Directories and links: block by block through the buffer cache, each
// buffer written through the vnode's bwrite.
int write_buffered(struct write_state* w, int64_t origoff, size_t resid) {
    struct vnode* vp = w->vp;
    struct lfs_inode* ip = w->ip;
    struct lfs_fs* fs = w->fs;
    struct uio* uio = w->uio;
    // Pages cached over this range are written and freed first, since the loop below changes the
    // data through buffers and would leave such pages stale.
    int error = put_range(vp, page_trunc(origoff), page_round(origoff + int64_t(resid)),
                          PGO_CLEANIT | PGO_SYNCIO | PGO_FREE | PGO_JOURNALLOCKED);
    // Room for four blocks, counted in fragments: with 8192-byte blocks and 2048-byte fragments, 4
    // * 8192 / 2048 = 16. It is reserved and given back once per pass, so every way out after the
    // reservation has to return it.
    const int rsv = (4 << fs->sb.block_shift) >> fs->sb.frag_shift;
    while (error == 0 && uio->uio_resid > 0) {
        const int64_t off = uio->uio_offset;
        const int64_t lbn = off >> fs->sb.block_shift;
        const int64_t boff = blk_off(fs, off);
        int64_t xfer = int64_t(fs->sb.block_size) - boff;
        if (xfer > int64_t(uio->uio_resid)) xfer = int64_t(uio->uio_resid);
        error = lfs_reserve(fs, vp, nullptr, rsv);
        if (error != 0) break;
        // A pass that does not cover the whole block asks for a cleared buffer, so that the bytes
        // it leaves alone are defined.
        const int flags = ((w->ioflag & IO_SYNC) ? 0x2 : 0) | (int64_t(fs->sb.block_size) > xfer ? LFS_B_CLRBUF : 0);
        struct buf* bp = nullptr;
        error = lfs_balloc(vp, off, int(xfer), w->cred, flags, &bp);
        if (error == 0) {
            // The size grows before the copy because the fragment run computed below depends on
            // it. If the copy then fails, lfs_write truncates back to the old size.
            if (uint64_t(off + xfer) > ip->i_size) {
                ip->i_size = uint64_t(off + xfer);
                ip->i_din->di_size = ip->i_size;
                uvm_vnp_setsize(vp, int64_t(ip->i_size));
                w->extended = true;
            }
            // Usable bytes from boff to the end of the buffer. For a first write of 100 bytes to
            // an empty file with 1024-byte fragments the block is 1024 bytes long, so all 100 fit.
            const int64_t held = int64_t(block_size_of(fs, ip->i_size, lbn)) - bp->b_resid - boff;
            if (xfer > held) xfer = held;
            if (xfer <= 0) {
                // This break skips the release at the foot of the loop, so the buffer and the
                // reservation are both given back here.
                brelse(bp, 0);
                (void)lfs_reserve(fs, vp, nullptr, -rsv);
                break;
            }
            error = uiomove(static_cast<char*>(bp->b_data) + boff, size_t(xfer), uio);
            // A failed copy into a buffer that was not asked to be cleared may leave undefined
            // bytes in it, so the buffer is thrown away. Otherwise it is written even after a
            // failed copy, and the copy's error is the one reported.
            if (error != 0 && (flags & LFS_B_CLRBUF) == 0) {
                brelse(bp, BC_INVAL);
            } else {
                const int werror = VOP_BWRITE(vp, bp);
                if (error == 0) error = werror;
            }
        }
        (void)lfs_reserve(fs, vp, nullptr, -rsv);
    }
    return error;
}

// Whole new blocks need no reading of what was there before.
bool overwrites(struct vnode* vp, const struct lfs_fs* fs, int64_t oldoff, int64_t* bytelen, int64_t preallocoff,
                int64_t endallocoff) {
    // Inside the preallocation window the block is wholly new and wholly covered by this write, so
    // bytelen can stay as it is.
    if (oldoff >= preallocoff && oldoff < endallocoff) return true;
    // Elsewhere the shortcut needs a block-aligned and page-aligned start, and a file that is not
    // mapped, since a mapping could show pages before they are filled.
    if ((vp->v_vflag & VV_MAPPED) != 0 || blk_off(fs, oldoff) != 0 || (oldoff & int64_t(kPageMask)) != 0)
        return false;
    // Only whole blocks count. With 8192-byte blocks and 4096-byte pages, 5424 bytes truncate to
    // 4096; the 4096 that reach into the block come off as well, leaving 0, so the normal path is
    // taken.
    int64_t len = page_trunc(*bytelen);
    len -= blk_off(fs, len);
    if (len <= 0) return false;
    *bytelen = len;
    return true;
}

int write_paged(struct write_state* w, uint64_t osize, int64_t origoff, size_t resid) {
    struct vnode* vp = w->vp;
    struct lfs_fs* fs = w->fs;
    struct uio* uio = w->uio;
    const int aflag = (w->ioflag & IO_SYNC) ? 0x2 : 0;
    // Example with 8192-byte blocks, 4096-byte pages, an old size of 10000 and 20000 bytes written
    // at 10000: start is 10000, preallocoff 16384, nsize 30000 and endallocoff 24576. The one
    // block from 16384 to 24576 lies in the window; the pieces before and after it share their
    // blocks with other data or with the end of the file.
    const uint64_t start = osize > uint64_t(origoff) ? osize : uint64_t(origoff);
    const int64_t preallocoff = page_round(blk_round(fs, int64_t(start)));
    const uint64_t want = uint64_t(origoff) + resid;
    const uint64_t nsize = want > osize ? want : osize;
    const int64_t endallocoff = int64_t(nsize) - blk_off(fs, int64_t(nsize));
    const int64_t olbn = int64_t(osize >> fs->sb.block_shift);
    int error = 0;
    // The old last block is a fragment run the new data pass: make it a
    // whole block before anything lands behind it.
    if (nsize > osize && olbn < ULFS_NDADDR && olbn != int64_t(nsize >> fs->sb.block_shift) &&
        blk_off(fs, int64_t(osize)) != 0) {
        // In the example above the old end sits 1808 bytes into block 1, so the 6384 bytes up to
        // 16384 are allocated. A write that ends in the same block skips this step, as the run can
        // still grow in place.
        const int64_t eob = blk_round(fs, int64_t(osize));
        uvm_vnp_setwritesize(vp, eob);
        error = ulfs_balloc_range(vp, off_t(osize), off_t(eob - int64_t(osize)), w->cred, aflag);
        if (error == 0 && aflag)
            error = put_range(vp, page_trunc(olbn << fs->sb.block_shift), page_round(eob),
                              PGO_CLEANIT | PGO_SYNCIO | PGO_JOURNALLOCKED);
    }
    // Each pass handles at most one block: raise the write size, allocate, copy, then raise the
    // visible size.
    while (error == 0 && uio->uio_resid > 0) {
        if (w->ioflag & IO_DIRECT) {
            genfs_directio(vp, uio, w->ioflag | IO_JOURNALLOCKED);
            if (uio->uio_resid == 0) break;
        }
        const int64_t oldoff = uio->uio_offset;
        int64_t bytelen = int64_t(fs->sb.block_size) - blk_off(fs, oldoff);
        if (bytelen > int64_t(uio->uio_resid)) bytelen = int64_t(uio->uio_resid);
        if (bytelen == 0) break;
        const bool overwrite = overwrites(vp, fs, oldoff, &bytelen, preallocoff, endallocoff);
        const int64_t newoff = oldoff + bytelen;
        // The write size goes up before the allocation so that pages past the current end may
        // exist. v_size follows only after the copy, so readers are not shown data that has not
        // arrived.
        if (vp->v_writesize < newoff) uvm_vnp_setwritesize(vp, newoff);
        int ubc = UBC_WRITE | text_unmap(vp);
        if (overwrite) {
            genfs_node_wrlock(vp);
            error = ulfs_gop_alloc(vp, oldoff, bytelen, aflag, w->cred);
            genfs_node_unlock(vp);
            // UBC_FAULTBUSY lets the copy create the pages without reading their old contents,
            // which holds only because every byte of them is about to be written.
            ubc |= UBC_FAULTBUSY;
        } else {
            error = ulfs_balloc_range(vp, oldoff, bytelen, w->cred, aflag);
        }
        if (error != 0) break;
        error = ubc_uiomove(&vp->v_uobj, uio, vsize_t(bytelen), IO_ADV_DECODE(w->ioflag), ubc);
        // This runs even when the copy failed: lfs_write then cuts the file back from the raised
        // size. The loop ends by its own test of error.
        if (vp->v_size < newoff) {
            uvm_vnp_setsize(vp, newoff);
            w->extended = true;
        }
    }
    // The flush covers whole blocks and whole pages around the range written, from the block of
    // the first byte to the end of the block of the last.
    if (error == 0 && (w->ioflag & IO_SYNC))
        error = put_range(vp, page_trunc(origoff - blk_off(fs, origoff)),
                          page_round(blk_round(fs, uio->uio_offset)), PGO_CLEANIT | PGO_SYNCIO | PGO_JOURNALLOCKED);
    return error;
}

// A writer that may not keep the set-id bits loses them, as a change of
// contents would otherwise run under another's rights.
void drop_setid(struct vnode* vp, struct lfs_inode* ip, kauth_cred_t cred) {
    if ((ip->i_mode & S_ISUID) && kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SUID, vp, nullptr, EPERM) != 0)
        ip->i_mode = uint16_t(ip->i_mode & ~S_ISUID);
    if ((ip->i_mode & S_ISGID) && kauth_authorize_vnode(cred, KAUTH_VNODE_RETAIN_SGID, vp, nullptr, EPERM) != 0)
        ip->i_mode = uint16_t(ip->i_mode & ~S_ISGID);
    // The inode and its dinode each hold a copy of the mode, and the two must agree before the
    // inode is written.
    ip->i_din->di_mode = ip->i_mode;
}

int write_check(struct vnode* vp, struct lfs_inode* ip, struct uio* uio, int ioflag) {
    switch (vp->v_type) {
    case VREG:
        // An append moves the offset to the end before the append-only test, so it passes that
        // test; a write to such a file at another offset gets EPERM.
        if (ioflag & IO_APPEND) uio->uio_offset = off_t(ip->i_size);
        if ((ip->i_flags & kAppendOnly) && uint64_t(uio->uio_offset) != ip->i_size) return EPERM;
        break;
    case VLNK:
        break;
    case VDIR:
        if ((ioflag & IO_SYNC) == 0) panic("%s: nonsync dir write", "lfs_write");
        break;
    default:
        panic("%s: type", "lfs_write");
    }
    const uint64_t max = ip->i_lfs->um_maxfilesize;
    // The sum of offset and length is not formed, since it could wrap. The length is checked
    // against max first, so max - uio_resid cannot go below zero.
    if (uio->uio_offset < 0 || uio->uio_resid > max || uint64_t(uio->uio_offset) > max - uio->uio_resid) return EFBIG;
    if (ip->i_number == LFS_IFILE_INUM) return EPERM;
    return 0;
}

}  // namespace

int lfs_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    struct uio* uio = ap->a_uio;
    struct mount* mp = vp->v_mount;
    int error = write_check(vp, ip, uio, ap->a_ioflag);
    // An empty write returns here, before the inode is marked changed or any space is waited for.
    if (error != 0 || uio->uio_resid == 0) return error;
    fstrans_start(mp, FSTRANS_SHARED);
    const uint64_t osize = ip->i_size;
    // Offset and residue are kept because the write paths advance the uio, and a failure has to
    // put both back.
    const int64_t origoff = uio->uio_offset;
    const size_t resid = uio->uio_resid;
    (void)lfs_availwait(fs, int(frag_round(fs, int64_t(resid)) >> fs->sb.frag_shift));
    (void)lfs_check(vp, -1, 0);
    struct write_state w = {vp, ip, fs, uio, ap->a_ioflag, ap->a_cred, false};
    error = vp->v_type == VREG ? write_paged(&w, osize, origoff, resid) : write_buffered(&w, origoff, resid);
    ip->i_state |= IN_CHANGE | IN_UPDATE;
    if (mp->mnt_flag & MNT_RELATIME) ip->i_state |= IN_ACCESS;
    // Set-id bits are dropped and watchers told only if at least one byte moved, and this is
    // decided before a failure resets the residue.
    const bool wrote = resid > uio->uio_resid;
    if (wrote) {
        if (ap->a_cred != nullptr) drop_setid(vp, ip, ap->a_cred);
        VN_KNOTE(vp, NOTE_WRITE | (w.extended ? NOTE_EXTEND : 0));
    }
    // A failed write reports no partial progress: the file goes back to its old size and the uio
    // to its starting values. Bytes already copied below the old size are not restored.
    if (error != 0) {
        (void)lfs_truncate(vp, off_t(osize), ap->a_ioflag & IO_SYNC, ap->a_cred);
        uio->uio_offset = origoff;
        uio->uio_resid = resid;
    } else if (wrote && (ap->a_ioflag & IO_SYNC) == IO_SYNC) {
        error = lfs_update(vp, nullptr, nullptr, UPDATE_WAIT);
    }
    fstrans_done(mp);
    return error;
}

// ---- fsync.

namespace {

// True when no dirty buffers, no counted entries in lfs_nbtree and, for a regular file, no place
// on the syncer's worklist are left. Only the worklist flag is read under the interlock.
bool vnode_empty(struct vnode* vp) {
    mutex_enter(vp->v_interlock);
    const bool onwork = vp->v_type == VREG && (vp->v_iflag & VI_ONWORKLST) != 0;
    mutex_exit(vp->v_interlock);
    return vp->v_dirtyblkhd.lh_first == nullptr && LFS_VTOI(vp)->inode_ext->lfs_nbtree == 0 && !onwork;
}

// Queues the file for the writer daemon, once.
void fsync_lazy(struct lfs_fs* fs, struct lfs_inode* ip) {
    if (lfs_ignore_lazy_sync) return;
    mutex_enter(&lfs_lock);
    // IN_PAGING stands for membership of the paging chain. Flag and insertion change under one
    // hold of lfs_lock, as a second insertion would corrupt the queue; lfs_reclaim uses the flag
    // to take the inode off.
    if ((ip->i_state & IN_PAGING) == 0) {
        ip->i_state |= IN_PAGING;
        lfs_paging_queue(fs->paging_chain).insert_tail(ip);
    }
    wakeup(&lfs_writer_daemon);
    mutex_exit(&lfs_lock);
}

// The file may hang under a directory renamed since its last write, and
// the flush of the file alone checkpoints without the directory pass: the
// name the caller reaches it by must be in a checkpoint too.  A directory
// operation under way is not waited for (its thread may want this vnode);
// holding the writer gate keeps a new one from starting meanwhile.
int fsync_dirops(struct vnode* vp, struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    const bool left = fs->dirop_count == 0 && fs->dirop_chain.tqh_first != nullptr;
    // The gate is raised under the same hold of lfs_lock that saw no operation open, so none can
    // slip in between. lfs_writer_leave gives it back whether or not the segment write succeeds.
    if (left) fs->writer_count++;
    mutex_exit(&lfs_lock);
    if (!left) return 0;
    const int error = lfs_segwrite(vp->v_mount, SEGW_CHECKPOINT | SEGW_SYNC);
    lfs_writer_leave(fs);
    return error;
}

}  // namespace

int lfs_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    const bool wait = (ap->a_flags & FSYNC_WAIT) != 0;
    if (fs->read_only) return 0;
    // On reclaim, a mode of 0 marks an inode that is no longer in use, so there is nothing worth
    // writing.
    if ((ap->a_flags & FSYNC_RECLAIM) && ip->i_mode == 0) return 0;
    // A lazy sync only queues the file and returns 0; nothing has reached the log at that point.
    if (ap->a_flags & FSYNC_LAZY) {
        fsync_lazy(fs, ip);
        return 0;
    }
    // An inode the cleaner has in hand is flushed before its vnode is reused.
    if ((ap->a_flags & FSYNC_RECLAIM) && (ip->i_state & IN_CLEANING)) (void)lfs_vflush(vp);
    int error;
    // EAGAIN means the pages could not be written just now. The sleep ends on a wakeup or after
    // about ten milliseconds (with hz at 100, 2 ticks), its result is ignored, and the same range
    // is tried again.
    for (;;) {
        error = put_range(vp, page_trunc(ap->a_offlo), page_round(ap->a_offhi),
                          PGO_CLEANIT | (wait ? PGO_SYNCIO : 0));
        if (error != EAGAIN) break;
        mutex_enter(&lfs_lock);
        (void)mtsleep(&fs->sb.avail_frags, kPuser | PCATCH, "lfs_fsync", hz / 100 + 1, &lfs_lock);
        mutex_exit(&lfs_lock);
    }
    if (error != 0) return error;
    // Order matters from here on: pages first, then the inode that points to them, then the
    // directory state, and last the device's own cache.
    if ((ap->a_flags & FSYNC_DATAONLY) == 0) error = lfs_update(vp, nullptr, nullptr, wait ? UPDATE_WAIT : 0);
    if (error == 0 && wait && (ap->a_flags & FSYNC_DATAONLY) == 0) error = fsync_dirops(vp, fs);
    if (error == 0 && (ap->a_flags & kFsyncCache)) {
        int arg = 0;
        error = VOP_IOCTL(ip->i_devvp, DIOCCACHESYNC, &arg, FWRITE, curlwp->l_cred);
    }
    // A file that still has something dirty after a waiting sync is marked and counted as
    // modified, so that a later segment write still picks it up. This happens even if a step above
    // failed.
    if (wait && !vnode_empty(vp)) {
        mutex_enter(&lfs_lock);
        set_uino(fs, ip);
        mutex_exit(&lfs_lock);
    }
    return error;
}

// ---- close, attributes.

namespace {

void stamp_times(struct lfs_inode* ip) {
    while (ip->i_state & kTimes) lfs_itimes(ip, nullptr, nullptr, nullptr);
}

// The count includes the caller's own reference, so above 1 means that somebody else still uses
// the vnode. The answer may be out of date once the interlock is dropped.
bool more_users(struct vnode* vp) {
    mutex_enter(vp->v_interlock);
    const bool more = vp->v_usecount > 1;
    mutex_exit(vp->v_interlock);
    return more;
}

// The argument block of every vnode operation begins with a pointer to its descriptor, so the same
// block can be passed on to another vector's function for that operation.
int bypass_to(int (**vec)(void*), void* v) {
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc* const*>(v);
    return vec[desc->vdesc_offset](v);
}

}  // namespace

int lfs_close(void* v) {
    struct vnode* vp = static_cast<struct vop_close_args*>(v)->a_vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    const bool ctl = ip->i_number == LFS_IFILE_INUM || ip->i_number == ULFS_ROOTINO;
    // Only the thread that stopped the log's wrap gives up the control here, and only by closing
    // the ifile or the root directory; other closers leave it alone.
    if (ctl && fs->wrap_stopper == curlwp) {
        // A stopper that exits without resuming would hold the log still.
        mutex_enter(&lfs_lock);
        log(LOG_NOTICE, "lfs_close: releasing log wrap control\n");
        (void)lfs_wrap_resume(fs, false);
        mutex_exit(&lfs_lock);
    }
    // While unmounting, the ifile's close ends here, before a file-system transaction is started.
    if (ip->i_number == LFS_IFILE_INUM && (vp->v_mount->mnt_iflag & IMNT_UNMOUNT)) return 0;
    fstrans_start(vp->v_mount, FSTRANS_SHARED);
    if (ip->i_number != LFS_IFILE_INUM && more_users(vp)) stamp_times(ip);
    fstrans_done(vp->v_mount);
    return 0;
}

int lfsspec_close(void* v) {
    struct vnode* vp = static_cast<struct vop_close_args*>(v)->a_vp;
    if (more_users(vp)) stamp_times(LFS_VTOI(vp));
    return bypass_to(spec_vnodeop_p, v);
}

int lfsfifo_close(void* v) {
    struct vnode* vp = static_cast<struct vop_close_args*>(v)->a_vp;
    if (more_users(vp)) stamp_times(LFS_VTOI(vp));
    return bypass_to(fifo_vnodeop_p, v);
}

int lfs_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    const struct lfs_inode* ip = LFS_VTOI(vp);
    const struct lfs_dinode* d = ip->i_din;
    struct vattr* vap = ap->a_vap;
    fstrans_start(vp->v_mount, FSTRANS_SHARED);
    // Every field starts out as "no value", so whatever is not filled in below cannot be taken for
    // a real attribute.
    vattr_null(vap);
    vap->va_fsid = ip->i_dev;
    vap->va_fileid = ip->i_number;
    vap->va_mode = ip->i_mode & 07777u;
    vap->va_nlink = uint32_t(ip->i_nlink);
    vap->va_uid = ip->i_uid;
    vap->va_gid = ip->i_gid;
    // A device number lives in the first block pointer, where lfs_mknod puts it; for other file
    // types this is just that pointer's value.
    vap->va_rdev = uint64_t(int64_t(d->di_db[0]));
    vap->va_size = uint64_t(vp->v_size);
    vap->va_atime = {d->di_atime, d->di_atimensec};
    vap->va_mtime = {d->di_mtime, d->di_mtimensec};
    vap->va_ctime = {d->di_ctime, d->di_ctimensec};
    vap->va_flags = ip->i_flags;
    vap->va_gen = uint32_t(ip->i_gen);
    if (vp->v_type == VBLK)
        vap->va_blocksize = 2048;
    else if (vp->v_type == VCHR)
        vap->va_blocksize = 65536;
    else
        vap->va_blocksize = int32_t(vp->v_mount->mnt_stat.f_iosize);
    // The count is kept in fragments: 5 of them at 1024 bytes give 5 << 10 = 5120 bytes. It comes
    // from the effective block count in the in-core extension, not from the dinode.
    vap->va_bytes = uint64_t(ip->inode_ext->lfs_effnblocks) << ip->i_lfs->sb.frag_shift;
    vap->va_type = vp->v_type;
    vap->va_filerev = ip->i_modrev;
    fstrans_done(vp->v_mount);
    return 0;
}

int lfs_setattr(void* v) {
    struct vnode* vp = static_cast<struct vop_setattr_args*>(v)->a_vp;
    (void)lfs_check(vp, -1, 0);
    return ulfs_setattr(v);
}

// ---- The end of a vnode's life.

int lfs_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    // This takes away just the active mark. VU_DIROP and the place on the dirop chain stay until
    // the inode has been written.
    lfs_unmark_vnode(vp);
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (ip->i_number == LFS_IFILE_INUM) {
        mutex_enter(&lfs_lock);
        // The ifile's inode leaves the uncommitted count here and skips the ordinary inactive
        // path, so its end does not make more work for the log.
        clear_uinodes(ip->i_lfs, ip);
        mutex_exit(&lfs_lock);
        (void)VOP_UNLOCK(vp);
        return 0;
    }
    return ulfs_inactive(vp, ap->a_recycle);
}

int lfs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    // An unlinked inode is freed while its number and in-core state are still intact, before
    // ulfs_reclaim. A read-only mount must not change the inode table, so there the inode is left
    // as it is.
    if (ip->i_nlink <= 0 && (vp->v_mount->mnt_flag & MNT_RDONLY) == 0)
        (void)lfs_vfree(vp, ip->i_number, ip->i_omode);
    mutex_enter(&lfs_lock);
    clear_uinodes(fs, ip);
    mutex_exit(&lfs_lock);
    const int error = ulfs_reclaim(vp);
    // On failure the inode stays attached to the vnode with its pools untouched; the code below
    // may run only once ulfs_reclaim has succeeded.
    if (error != 0) return error;
    mutex_enter(&lfs_lock);
    // The chain links inodes directly, so one still queued has to come off before its memory
    // returns to the pool, or the writer would follow a freed entry.
    if (ip->i_state & IN_PAGING) {
        log(LOG_WARNING, "%s: reclaimed vnode is IN_PAGING\n", fs->sb.mount_path);
        ip->i_state &= ~IN_PAGING;
        lfs_paging_queue(fs->paging_chain).remove(ip);
    }
    // Membership of the dirop chain holds a vnode reference, so a vnode with this mark should not
    // get this far; freeing it would leave the chain pointing at released memory.
    if (vp->v_uflag & VU_DIROP) panic("reclaimed vnode is VU_DIROP");
    mutex_exit(&lfs_lock);
    // The dinode and the extension are reached through ip, and the genfs node through the vnode's
    // private data, so ip is freed after all of them and v_data is cleared last.
    pool_put(&lfs_dinode_pool, ip->i_din);
    lfs_deregister_all(vp);
    pool_put(&lfs_inoext_pool, ip->inode_ext);
    ip->inode_ext = nullptr;
    genfs_node_destroy(vp);
    pool_put(&lfs_inode_pool, ip);
    vp->v_data = nullptr;
    return 0;
}

// ---- strategy, mmap, extended attributes.

namespace {

// mtsleep (PNORELOCK) lets go lfs_lock; the analysis cannot see it.
int sleep_unlocking(const void* chan, int pri, const char* wmesg, int timo) RELEASE(lfs_lock) NO_THREAD_SAFETY_ANALYSIS {
    // Returns with lfs_lock not held, so a caller that goes on using the guarded fields must take
    // it again.
    return mtsleep(chan, pri | PNORELOCK, wmesg, timo, &lfs_lock);
}

// An interval runs from its start to the end of that segment. If one starts at 1000, address 1040
// in the same segment matches, 990 does not, and an address in the next segment does not either.
bool in_clean_interval(const struct lfs_fs* fs, int64_t daddr) {
    const uint32_t sn = lfs_dtosn(&fs->sb, lfs_daddr_t(daddr));
    for (int i = 0; i < fs->clean_index; i++) {
        const int64_t start = fs->clean_intervals[i];
        if (lfs_dtosn(&fs->sb, lfs_daddr_t(start)) == sn && start <= daddr) return true;
    }
    return false;
}

// Keeps a read away from a segment the cleaner is rewriting until the
// segment lock goes.  The holder of the segment lock itself would wait
// for its own release: it reads at once, unless its writes are in flight
// (io_count beyond the one the lock itself holds).
void wait_for_cleaner(struct lfs_fs* fs, int64_t daddr) {
    int loops = 0;
    mutex_enter(&lfs_lock);
    // The loop owns lfs_lock each time it tests the depth, and the states seen before a sleep or
    // an unlock are tested again, since the lock may have changed hands.
    while (fs->seglock_depth > 0) {
        mutex_exit(&lfs_lock);
        if (!in_clean_interval(fs, daddr)) return;
        mutex_enter(&lfs_lock);
        if (fs->seglock_depth == 0) break;
        if (lfs_seglock_holder_locked(fs)) {
            if (fs->io_count <= 1) break;
            (void)sleep_unlocking(&fs->io_count, kPribio1, "clean2", hz / 10 + 1);
            // Up to 25 timed sleeps lead to another look; the 26th gives up, so the holder cannot
            // hang on its own writes. With hz / 10 + 1 ticks each, that is a little under three
            // seconds. The return needs no unlock because the sleep has already let the lock go.
            if (++loops > kStrategyLoops) {
                printf("lfs_strategy: breaking out of clean2 loop\n");
                return;
            }
        } else {
            (void)sleep_unlocking(&fs->seglock_depth, kPribio1, "clean1", 0);
        }
        mutex_enter(&lfs_lock);
    }
    mutex_exit(&lfs_lock);
}

}  // namespace

int lfs_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct buf* bp = ap->a_bp;
    // Device nodes have a vector of their own whose strategy is spec_strategy, so one that arrives
    // here was set up with the wrong vector.
    if (vp->v_type == VBLK || vp->v_type == VCHR) panic("lfs_strategy: spec");
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    // Equal logical and physical numbers mark a buffer whose disk address has not been looked up
    // yet; one that already has an address skips VOP_BMAP.
    if (bp->b_blkno == bp->b_lblkno) {
        const int error = VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr);
        if (error != 0) {
            // On failure the buffer must still be completed: whoever sleeps on it is woken by
            // biodone and finds the error there.
            bp->b_error = error;
            bp->b_resid = bp->b_bcount;
            biodone(bp);
            return error;
        }
        if (bp->b_blkno == -1) memset(bp->b_data, 0, size_t(bp->b_bcount));
    }
    if (bp->b_blkno < 0) {
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return 0;
    }
    // Turns device blocks into fragments. lfs_fsbtodb of 1 is the number of device blocks in a
    // fragment, a power of two, so its trailing zeros are the shift: 4 blocks give 2, and block
    // 4000 becomes fragment 1000.
    const int64_t daddr = bp->b_blkno >> __builtin_ctzll(uint64_t(lfs_fsbtodb(&fs->sb, 1)));
    // The wait comes just before the device is asked, and it uses the fragment address, the unit
    // in which the clean intervals are kept.
    wait_for_cleaner(fs, daddr);
    return VOP_STRATEGY(ip->i_devvp, bp);
}

int lfs_mmap(void* v) {
    struct vnode* vp = static_cast<struct vop_mmap_args*>(v)->a_vp;
    // The ifile goes through the buffer cache, and mapped pages would be a second copy that does
    // not follow it.
    if (LFS_VTOI(vp)->i_number == LFS_IFILE_INUM) return EOPNOTSUPP;
    return genfs_mmap(v);
}

// All three operation vectors point their extended-attribute entries at these functions, so files,
// devices and pipes give the same answer.
int lfs_openextattr(void*) { return EOPNOTSUPP; }
int lfs_closeextattr(void*) { return EOPNOTSUPP; }
int lfs_getextattr(void*) { return EOPNOTSUPP; }
int lfs_setextattr(void*) { return EOPNOTSUPP; }
int lfs_listextattr(void*) { return EOPNOTSUPP; }
int lfs_deleteextattr(void*) { return EOPNOTSUPP; }
