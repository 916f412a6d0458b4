// Inode time stamps, the write-back of the dinode copy, and changing a
// file's size.  Shrinking is ordered for crash safety: the inode with its
// cut pointers is on the disk before any block it named is freed, and an
// indirect block is cleared on the disk before its children are released.

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/ufs_dinfmt.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs_node.h"

namespace {

constexpr int kSingle = 0;
constexpr int kDouble = 1;
constexpr int kTriple = 2;

// Releases a freed run: deferred to the journal's commit for metadata on a
// journaled mount, at once otherwise.
void release_run(struct inode* ip, int64_t bn, long size, bool defer) {
    if (defer && journaled(ip)) {
        (void)wapbl_register_deallocation(ip->i_mstate->ms_mount->mnt_wapbl, fsbtodb(ip->i_fs, bn), size);
        return;
    }
    ffs_blkfree(ip->i_fs, ip->i_devvp, bn, size, ip->i_number);
}

template <class D>
void stamp(D* din, const struct inode* ip, const struct timespec* acc, const struct timespec* mod,
           const struct timespec* cre) {
    if (ip->i_flag & IN_ACCESS) {
        din->di_atime = acc->tv_sec;
        din->di_atimensec = static_cast<int32_t>(acc->tv_nsec);
    }
    if ((ip->i_flag & (IN_UPDATE | IN_MODIFY)) && (ip->i_flags & SF_SNAPSHOT) == 0) {
        din->di_mtime = mod->tv_sec;
        din->di_mtimensec = static_cast<int32_t>(mod->tv_nsec);
    }
    if (ip->i_flag & (IN_CHANGE | IN_MODIFY)) {
        din->di_ctime = cre->tv_sec;
        din->di_ctimensec = static_cast<int32_t>(cre->tv_nsec);
    }
}

inline bool addr_ok(const struct inode* ip, int64_t bn) { return bn > 0 && bn < ufs_fs_size(ip); }

// The indirect block lbn at disk address dbn, read unless the cache holds
// it, with the copy-on-write hooks run when it was read (or cow is asked).
// On error nothing is held.
int read_indirect(struct inode* ip, int64_t lbn, int64_t dbn, bool cow, struct buf** bpp) {
    struct vnode* vp = ITOV(ip);
    struct buf* bp;
    int error = ffs_getblk(vp, lbn, FFS_NOBLK, ip->i_fs->fs_bsize, false, &bp);
    if (error != 0) return error;
    if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) {
        if (curlwp != nullptr) curlwp->l_ru.ru_inblock++;
        bp->b_flags |= B_READ;
        bp->b_flags &= ~B_COWDONE;
        if (bp->b_bcount > bp->b_bufsize) panic("ffs_indirtrunc: bad buffer size");
        bp->b_blkno = dbn;
        bp->b_prio = BPRIO_TIMECRITICAL;
        VOP_STRATEGY(vp, bp);
        error = biowait(bp);
        cow = true;
    }
    if (error == 0 && cow) error = fscow_run(bp, true);
    if (error != 0) {
        brelse(bp, 0);
        return error;
    }
    *bpp = bp;
    return 0;
}

// Reads every indirect block that truncating the tree under lbn to lastbn
// will visit, so that a block that cannot be read fails the truncation
// before anything is cut or freed; they stay in the cache for the walk.
template <class P>
int tree_readable(struct inode* ip, int64_t lbn, int64_t dbn, int64_t lastbn, int level) {
    struct fs* fs = ip->i_fs;
    const int64_t nindir = NINDIR(fs);
    int64_t factor = 1;
    for (int i = kSingle; i < level; i++) factor *= nindir;
    const int64_t last = lastbn > 0 ? lastbn / factor : lastbn;
    struct buf* bp;
    int error = read_indirect(ip, lbn, dbn, lastbn >= 0, &bp);
    if (error != 0 || level == kSingle) {
        if (error == 0) brelse(bp, 0);
        return error;
    }
    // The children: whole subtrees past last, the partly kept one at last.
    P* copy = static_cast<P*>(kmem_alloc(fs->fs_bsize, KM_SLEEPOK));
    memcpy(copy, bp->b_data, fs->fs_bsize);
    brelse(bp, 0);
    int64_t nlbn = lbn + 1 - (nindir - 1) * factor;
    for (int64_t i = nindir - 1; i >= last && i >= 0 && error == 0; i--, nlbn += factor) {
        const int64_t nb = copy[i];
        if (nb == 0 || !addr_ok(ip, nb)) continue;
        error = tree_readable<P>(ip, nlbn, fsbtodb(fs, nb), i == last ? lastbn % factor : -1, level - 1);
    }
    kmem_free(copy, fs->fs_bsize);
    return error;
}

// What the truncation could not free: the tree under an indirect block
// that cut pointers no longer name but that could not be read is left
// allocated, and the file system is marked for a check.
void keep_unreadable(struct inode* ip, int64_t bn, int error) {
    struct fs* fs = ip->i_fs;
    kern::printf("%s: inode %llu: indirect block %lld unreadable (error %d) while truncating; its blocks are "
                 "kept, please check the file system\n",
                 fs->fs_fsmnt, static_cast<unsigned long long>(ip->i_number), static_cast<long long>(bn), error);
    ffs_mark_for_check(fs);
}

// Frees the part of the tree under the indirect block lbn (disk address
// dbn) past lastbn; *countp = sectors released.  *unread when the block
// itself could not be read: nothing under it was freed, and the caller
// must keep it too.
template <class P>
int indirtrunc(struct inode* ip, int64_t lbn, int64_t dbn, int64_t lastbn, int level, int64_t* countp,
               bool* unread) {
    struct fs* fs = ip->i_fs;
    const int64_t nindir = NINDIR(fs);
    int64_t factor = 1;
    for (int i = kSingle; i < level; i++) factor *= nindir;
    int64_t last = lastbn;
    if (lastbn > 0) last /= factor;
    const int64_t nblocks = ufs_btodb(fs->fs_bsize);

    *countp = 0;
    *unread = false;
    struct buf* bp;
    int error = read_indirect(ip, lbn, dbn, lastbn >= 0, &bp);
    if (error != 0) {
        *unread = true;
        return error;
    }

    int allerror = 0;
    P* bap = static_cast<P*>(bp->b_data);
    P* copy = nullptr;
    bool cut_written = true;
    if (lastbn >= 0) {
        copy = static_cast<P*>(kmem_alloc(fs->fs_bsize, KM_SLEEPOK));
        memcpy(copy, bap, fs->fs_bsize);
        for (int64_t i = last + 1; i < nindir; i++) bap[i] = 0;
        error = bwrite(bp);
        if (error != 0) {
            // The block on the disk may still name the children: they
            // stay allocated.
            allerror = error;
            cut_written = false;
        }
        bap = copy;
    }

    const bool defer_data = ITOV(ip)->v_type != VREG;
    int64_t released = 0;
    int64_t i = nindir - 1;
    int64_t nlbn = lbn + 1 - i * factor;
    for (; cut_written && i > last; i--, nlbn += factor) {
        const int64_t nb = bap[i];
        if (nb == 0) continue;
        if (!addr_ok(ip, nb)) {
            // A damaged entry names no block of ours: leave it unfreed.
            allerror = EIO;
            continue;
        }
        if (level > kSingle) {
            int64_t blkcount;
            bool child_unread;
            error = indirtrunc<P>(ip, nlbn, fsbtodb(fs, nb), -1, level - 1, &blkcount, &child_unread);
            if (error != 0) allerror = error;
            released += blkcount;
            if (child_unread) {
                keep_unreadable(ip, nb, error);
                continue;
            }
        }
        release_run(ip, nb, fs->fs_bsize, level > kSingle || defer_data);
        released += nblocks;
    }
    if (!cut_written && last < nindir - 1) {
        i = last;
        nlbn = lbn + 1 - i * factor;
    }

    if (level > kSingle && lastbn >= 0) {
        const int64_t nb = bap[i];
        if (nb != 0) {
            if (!addr_ok(ip, nb)) {
                allerror = EIO;
            } else {
                // Unread, it keeps its place in this block and all below it.
                int64_t blkcount;
                bool child_unread;
                error = indirtrunc<P>(ip, nlbn, fsbtodb(fs, nb), lastbn % factor, level - 1, &blkcount,
                                      &child_unread);
                if (error != 0) allerror = error;
                released += blkcount;
            }
        }
    }

    if (copy != nullptr)
        kmem_free(copy, fs->fs_bsize);
    else
        brelse(bp, BC_INVAL);
    *countp = released;
    return allerror;
}

// Where a truncation to length cuts: the last block kept (-1 for none)
// and, per level of indirection, the last block kept under that level's
// tree (negative when the whole tree goes) and the tree's logical number.
struct cut_plan {
    int64_t lastblock;
    int64_t lastiblock[UFS_NIADDR];
    int64_t indir_lbn[UFS_NIADDR];
};

cut_plan plan_cut(const struct fs* fs, off_t length) {
    const int64_t nindir = NINDIR(fs);
    cut_plan c;
    c.lastblock = lblkno(fs, length + fs->fs_bsize - 1) - 1;
    c.lastiblock[kSingle] = c.lastblock - UFS_NDADDR;
    c.lastiblock[kDouble] = c.lastiblock[kSingle] - nindir;
    c.lastiblock[kTriple] = c.lastiblock[kDouble] - nindir * nindir;
    c.indir_lbn[kSingle] = -UFS_NDADDR;
    c.indir_lbn[kDouble] = c.indir_lbn[kSingle] - nindir - 1;
    c.indir_lbn[kTriple] = c.indir_lbn[kDouble] - nindir * nindir - 1;
    return c;
}

// Reads, before anything changes, the indirect blocks that shrinking to
// length will walk, in the walk's order.
template <class P>
int trees_readable(struct inode* ip, off_t length) {
    const cut_plan c = plan_cut(ip->i_fs, length);
    const auto* din = ufs_fmt<P>::din(ip);
    for (int level = kTriple; level >= kSingle; level--) {
        const int64_t bn = din->di_ib[level];
        if (bn != 0 && addr_ok(ip, bn)) {
            const int64_t last = c.lastiblock[level] < 0 ? -1 : c.lastiblock[level];
            if (int error = tree_readable<P>(ip, c.indir_lbn[level], fsbtodb(ip->i_fs, bn), last, level); error != 0)
                return error;
        }
        if (c.lastiblock[level] >= 0) break;
    }
    return 0;
}

// The byte range [length, ...) of the block that will hold the new last
// byte is zeroed in the page cache, so a later growth reads zeros there.
int zero_tail(struct vnode* vp, struct inode* ip, off_t length, uint64_t osize, kauth_cred_t cred, int aflag,
              int ioflag) {
    struct fs* fs = ip->i_fs;
    if (blkoff(fs, length) != 0) {
        const int error = ufs_balloc_range(vp, length - 1, 1, cred, aflag);
        if (error != 0) return error;
    }
    const int64_t lbn = lblkno(fs, length);
    const int64_t bsize = blksize(fs, ip->i_size, lbn);
    const int64_t pgoff = length & PAGE_MASK;
    int64_t eoz = lblktosize(fs, lbn) + bsize;
    if (eoz < static_cast<int64_t>(ufs_round_page(pgoff))) eoz = static_cast<int64_t>(ufs_round_page(pgoff));
    if (eoz > static_cast<int64_t>(osize)) eoz = static_cast<int64_t>(osize);
    if (eoz > length) {
        int unmap;
        {
            mutex_guard g(vp->v_interlock);
            unmap = (vp->v_iflag & VI_EXECMAP) ? UBC_UNMAP : 0;
        }
        ubc_zerorange(&vp->v_uobj, length, static_cast<size_t>(eoz - length), unmap);
    }
    if (ufs_round_page(eoz) > ufs_round_page(length)) {
        mutex_enter(vp->v_interlock);
        const int error =
            VOP_PUTPAGES(vp, ufs_round_page(length), ufs_round_page(eoz),
                         PGO_CLEANIT | PGO_DEACTIVATE | PGO_JOURNALLOCKED | ((ioflag & IO_SYNC) ? PGO_SYNCIO : 0));
        if (error != 0) return error;
    }
    return 0;
}

template <class P>
int truncate_fmt(struct vnode* ovp, off_t length, int ioflag, kauth_cred_t cred) {
    struct inode* oip = VTOI(ovp);
    struct ufs_mount_state* ms = oip->i_mstate;
    struct fs* fs = oip->i_fs;
    auto* din = ufs_fmt<P>::din(oip);

    if (ovp->v_type == VCHR || ovp->v_type == VBLK || ovp->v_type == VFIFO || ovp->v_type == VSOCK) return 0;
    if (length < 0) return EINVAL;

    if (ovp->v_type == VLNK && (oip->i_size < static_cast<uint64_t>(ms->ms_maxsymlinklen) ||
                                (ms->ms_maxsymlinklen == 0 && din->di_blocks == 0))) {
        // The link text lives in the pointer area; never clear past it.
        const size_t area = sizeof(din->di_db) + sizeof(din->di_ib);
        size_t n = static_cast<size_t>(oip->i_size);
        if (n > area) n = area;
        memset(&din->di_db[0], 0, n);
        oip->i_size = 0;
        din->di_size = 0;
        oip->i_flag |= IN_CHANGE | IN_UPDATE;
        return ffs_update(ovp, nullptr, nullptr, 0);
    }

    if (oip->i_size == static_cast<uint64_t>(length)) {
        uvm_vnp_setsize(ovp, length);
        oip->i_flag |= IN_CHANGE | IN_UPDATE;
        return ffs_update(ovp, nullptr, nullptr, 0);
    }
    if (static_cast<uint64_t>(length) > ms->ms_maxfilesize) return EFBIG;
    if (oip->i_flags & SF_SNAPSHOT) ffs_snapremove(ovp);

    const int aflag = (ioflag & IO_SYNC) ? B_SYNC : 0;
    const uint64_t osize = oip->i_size;
    int error;

    if (osize < static_cast<uint64_t>(length)) {
        if (lblkno(fs, osize) < UFS_NDADDR && lblkno(fs, osize) != lblkno(fs, length) && blkoff(fs, osize) != 0) {
            const int64_t eob = blkroundup(fs, osize);
            uvm_vnp_setwritesize(ovp, eob);
            error = ufs_balloc_range(ovp, osize, eob - static_cast<int64_t>(osize), cred, aflag);
            if (error != 0) {
                (void)ffs_truncate(ovp, osize, ioflag & IO_SYNC, cred);
                return error;
            }
            if (aflag & B_SYNC) {
                mutex_enter(ovp->v_interlock);
                (void)VOP_PUTPAGES(ovp, ufs_trunc_page(osize & fs->fs_bmask), ufs_round_page(eob),
                                   PGO_CLEANIT | PGO_SYNCIO | PGO_JOURNALLOCKED);
            }
        }
        uvm_vnp_setwritesize(ovp, length);
        error = ufs_balloc_range(ovp, length - 1, 1, cred, aflag);
        if (error != 0) {
            (void)ffs_truncate(ovp, osize, ioflag & IO_SYNC, cred);
            return error;
        }
        uvm_vnp_setsize(ovp, length);
        oip->i_flag |= IN_CHANGE | IN_UPDATE;
        return ffs_update(ovp, nullptr, nullptr, 0);
    }

    // An indirect block that cannot be read fails the call with the file
    // as it was: its cut pointers must never reach the disk (or the
    // journal) with the tree below them unfreed.
    error = trees_readable<P>(oip, length);
    if (error != 0) return error;

    if (ovp->v_type == VREG && (blkoff(fs, length) != 0 || (length & PAGE_MASK) != 0)) {
        error = zero_tail(ovp, oip, length, osize, cred, aflag, ioflag);
        if (error != 0) return error;
    }

    genfs_node_wrlock(ovp);
    oip->i_size = static_cast<uint64_t>(length);
    din->di_size = oip->i_size;
    uvm_vnp_setsize(ovp, length);

    cut_plan plan = plan_cut(fs, length);
    const int64_t lastblock = plan.lastblock;
    int64_t* const lastiblock = plan.lastiblock;
    const int64_t* const indir_lbn = plan.indir_lbn;

    P olddb[UFS_NDADDR];
    P oldib[UFS_NIADDR];
    memcpy(olddb, din->di_db, sizeof(olddb));
    memcpy(oldib, din->di_ib, sizeof(oldib));

    bool cut = false;
    for (int level = kTriple; level >= kSingle; level--) {
        if (lastiblock[level] < 0 && din->di_ib[level] != 0) {
            din->di_ib[level] = 0;
            lastiblock[level] = -1;
            cut = true;
        }
    }
    for (int64_t i = UFS_NDADDR - 1; i > lastblock; i--) {
        if (din->di_db[i] != 0) {
            din->di_db[i] = 0;
            cut = true;
        }
    }
    // A last block that only loses its tail fragments is a cut as well:
    // the inode must show the new size before those fragments are free.
    if (lastblock >= 0 && lastblock < UFS_NDADDR && din->di_db[lastblock] != 0 &&
        blksize(fs, length, lastblock) < blksize(fs, osize, lastblock))
        cut = true;
    oip->i_flag |= IN_CHANGE | IN_UPDATE;
    int allerror = 0;
    if (cut) allerror = ffs_update(ovp, nullptr, nullptr, UPDATE_WAIT);

    // Work from the old pointers and size again; what is freed below is
    // exactly what the written inode no longer names.
    memcpy(din->di_db, olddb, sizeof(olddb));
    memcpy(din->di_ib, oldib, sizeof(oldib));
    oip->i_size = osize;
    din->di_size = osize;
    error = vtruncbuf(ovp, lastblock + 1, false, 0);
    if (error != 0 && allerror == 0) allerror = error;

    const bool defer_data = ovp->v_type != VREG;
    int64_t released = 0;
    for (int level = kTriple; level >= kSingle; level--) {
        const int64_t bn = din->di_ib[level];
        if (bn != 0) {
            if (!addr_ok(oip, bn)) {
                if (allerror == 0) allerror = EIO;
                if (lastiblock[level] < 0) din->di_ib[level] = 0;
            } else {
                int64_t count;
                bool unread;
                error = indirtrunc<P>(oip, indir_lbn[level], fsbtodb(fs, bn), lastiblock[level], level, &count,
                                      &unread);
                if (error != 0 && allerror == 0) allerror = error;
                released += count;
                if (lastiblock[level] < 0) {
                    din->di_ib[level] = 0;
                    if (unread) {
                        keep_unreadable(oip, bn, error);
                    } else {
                        release_run(oip, bn, fs->fs_bsize, true);
                        released += ufs_btodb(fs->fs_bsize);
                    }
                }
            }
        }
        if (lastiblock[level] >= 0) goto done;
    }

    for (int64_t i = UFS_NDADDR - 1; i > lastblock; i--) {
        const int64_t bn = din->di_db[i];
        if (bn == 0) continue;
        din->di_db[i] = 0;
        const long bsize = static_cast<long>(blksize(fs, oip->i_size, i));
        if (!addr_ok(oip, bn)) {
            if (allerror == 0) allerror = EIO;
            continue;
        }
        release_run(oip, bn, bsize, defer_data);
        released += ufs_btodb(bsize);
    }

    if (lastblock >= 0 && lastblock < UFS_NDADDR && din->di_db[lastblock] != 0) {
        const int64_t bn = din->di_db[lastblock];
        const long oldspace = static_cast<long>(blksize(fs, oip->i_size, lastblock));
        oip->i_size = static_cast<uint64_t>(length);
        din->di_size = oip->i_size;
        const long newspace = static_cast<long>(blksize(fs, oip->i_size, lastblock));
        if (newspace == 0) panic("itrunc: newspace");
        if (oldspace > newspace) {
            if (addr_ok(oip, bn)) {
                release_run(oip, bn + numfrags(fs, newspace), oldspace - newspace, defer_data);
                released += ufs_btodb(oldspace - newspace);
            } else if (allerror == 0) {
                allerror = EIO;
            }
        }
    }

done:
    oip->i_size = static_cast<uint64_t>(length);
    din->di_size = oip->i_size;
    // A damaged count must not wrap around to a huge one.
    if (static_cast<int64_t>(din->di_blocks) < released)
        din->di_blocks = 0;
    else
        din->di_blocks -= released;
    genfs_node_unlock(ovp);
    oip->i_flag |= IN_CHANGE;
    if (journaled(oip)) (void)ffs_update(ovp, nullptr, nullptr, 0);
    (void)chkdq(oip, -released, nullptr, 0);
    return allerror;
}

template <class D>
void copy_out(struct buf* bp, struct inode* ip, D* din) {
    D* slot = static_cast<D*>(bp->b_data) + ino_to_fsbo(ip->i_fs, ip->i_number);
    *slot = *din;
}

}  // namespace

void ffs_mark_for_check(struct fs* fs) {
    fs->fs_clean &= static_cast<uint8_t>(~(FS_ISCLEAN | FS_WASCLEAN));
    fs->fs_fmod = 1;
}

void ffs_itimes(struct inode* ip, const struct timespec* acc, const struct timespec* mod,
                const struct timespec* cre) {
    if ((ip->i_flag & IN_TIMES_PENDING) == 0) return;
    struct timespec now;
    if (acc == nullptr || mod == nullptr || cre == nullptr) vfs_timestamp(&now);
    if (acc == nullptr) acc = &now;
    if (mod == nullptr) mod = &now;
    if (cre == nullptr) cre = &now;
    if (I_IS_UFS1(ip))
        stamp(ip->i_din.ffs1_din, ip, acc, mod, cre);
    else
        stamp(ip->i_din.ffs2_din, ip, acc, mod, cre);
    if (ip->i_flag & (IN_UPDATE | IN_MODIFY)) ip->i_modrev++;
    if (ip->i_flag & (IN_ACCESS | IN_MODIFY)) ip->i_flag |= IN_ACCESSED;
    if (ip->i_flag & (IN_CHANGE | IN_UPDATE)) ip->i_flag |= IN_MODIFIED;
    ip->i_flag &= ~IN_TIMES_PENDING;
}

int ffs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int updflags) {
    struct mount* mp = vp->v_mount;
    if (mp->mnt_flag & MNT_RDONLY) return 0;
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    if (ip->i_flag & IN_TIMES_PENDING) ffs_itimes(ip, acc, mod, nullptr);
    const uint32_t flags = ip->i_flag & (IN_MODIFIED | ((updflags & UPDATE_CLOSE) ? IN_ACCESSED : 0));
    if (flags == 0) return 0;
    const bool waitfor =
        (flags & IN_MODIFIED) && (mp->mnt_flag & MNT_ASYNC) == 0 && (updflags & (UPDATE_WAIT | UPDATE_DIROP));

    if (I_IS_UFS1(ip) && fs->fs_old_inodefmt < FS_44INODEFMT) {
        ip->i_din.ffs1_din->di_ouid = static_cast<uint16_t>(ip->i_uid);
        ip->i_din.ffs1_din->di_ogid = static_cast<uint16_t>(ip->i_gid);
    }
    struct buf* bp;
    const int error = bread(ip->i_devvp, fsbtodb(fs, ino_to_fsba(fs, ip->i_number)), fs->fs_bsize, nullptr,
                            B_MODIFY, &bp);
    if (error != 0) return error;
    ip->i_flag &= ~(IN_MODIFIED | IN_ACCESSED);
    if (ip->i_mode != 0 && journaled(ip)) {
        if (ip->i_nlink > 0)
            wapbl_unregister_inode(mp->mnt_wapbl, ip->i_number, ip->i_mode);
        else
            wapbl_register_inode(mp->mnt_wapbl, ip->i_number, ip->i_mode);
    }
    if (I_IS_UFS1(ip))
        copy_out(bp, ip, ip->i_din.ffs1_din);
    else
        copy_out(bp, ip, ip->i_din.ffs2_din);
    if (waitfor) return bwrite(bp);
    bdwrite(bp);
    return 0;
}

int ffs_truncate(struct vnode* ovp, off_t length, int ioflag, kauth_cred_t cred) {
    return I_IS_UFS1(VTOI(ovp)) ? truncate_fmt<int32_t>(ovp, length, ioflag, cred)
                                : truncate_fmt<int64_t>(ovp, length, ioflag, cred);
}

int ffs_indirtrunc(struct inode* ip, ufs_daddr_t lbn, ufs_daddr_t dbn, ufs_daddr_t lastbn, int level, int64_t* countp) {
    // Callers number levels from 1 (single); the walk numbers them from 0.
    bool unread;
    return I_IS_UFS1(ip) ? indirtrunc<int32_t>(ip, lbn, dbn, lastbn, level - 1, countp, &unread)
                         : indirtrunc<int64_t>(ip, lbn, dbn, lastbn, level - 1, countp, &unread);
}
