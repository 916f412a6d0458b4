// Backing store for one logical block of a file: the data block or its
// fragments and every indirect block on the way.  A new indirect block is
// on the disk, zeroed, before any pointer to it is stored, and a failure
// half way gives back everything the call allocated.

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "ufs/ufs/ufs_dinfmt.h"

namespace {

// Selects the placement routine by pointer width: int32_t goes to the UFS1 version, int64_t to
// UFS2. The primary template has no body, so another width fails at link time. The callers here
// all hold ms_lock when they ask for a preference.
template <class P>
int64_t blkpref(struct inode* ip, int64_t lbn, int indx, int flags, P* bap);
template <>
int64_t blkpref<int32_t>(struct inode* ip, int64_t lbn, int indx, int flags, int32_t* bap) {
    return ffs_blkpref_ufs1(ip, lbn, indx, flags, bap);
}
template <>
int64_t blkpref<int64_t>(struct inode* ip, int64_t lbn, int indx, int flags, int64_t* bap) {
    return ffs_blkpref_ufs2(ip, lbn, indx, flags, bap);
}

// A pointer read from the disk is 0 or a fragment inside the file system;
// anything else is damage to report, never an address to build on.
inline bool addr_ok(const struct inode* ip, int64_t daddr) { return daddr >= 0 && daddr < ufs_fs_size(ip); }

// Writes a changed buffer as the caller's B_SYNC asks: at once, or later.
int write_meta(struct buf* bp, int flags) {
    if (flags & B_SYNC) return bwrite(bp);
    bdwrite(bp);
    return 0;
}

// Gives a run allocated by this call back, with its quota and block count.
template <class P>
void give_back(struct inode* ip, int64_t daddr, long size) {
    struct fs* fs = ip->i_fs;
    auto* din = ufs_fmt<P>::din(ip);
    ffs_blkfree(fs, ip->i_devvp, daddr, size, ip->i_number);
    (void)chkdq(ip, -ufs_btodb(size), nullptr, FORCE);
    din->di_blocks -= ufs_btodb(size);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
}

// Indirect blocks newly placed by a contiguous (journal-file) allocation
// follow one another from the recorded start.
void advance_indir(struct inode* ip, int flags) {
    // Addresses count fragments, so one block is fs_frag of them: with fs_frag 8, a start of 800
    // becomes 808 for the next indirect block.
    if (flags & B_CONTIG) ip->i_ext.i_ffs_first_indir_blk += ip->i_fs->fs_frag;
}

// P is the on-disk pointer type. Direct blocks are settled inside the inode and return early; the
// rest walk the indirect chain, filling holes on the way, and leave errors to the unwinding at
// fail. Each allocation is entered with ms_lock held and no path here drops it, so the allocator
// must release it on success and failure alike.
template <class P>
int balloc(struct vnode* vp, off_t off, int size, kauth_cred_t cred, int flags, struct buf** bpp) {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    auto* din = ufs_fmt<P>::din(ip);
    const int64_t lbn = lblkno(fs, off);
    // From here size runs from the start of the block, not from off. With 8192-byte blocks, off
    // 9000 and size 500 give lbn 1 and size 808 + 500 = 1308. A request may not cross a block
    // boundary, hence the panic.
    size = static_cast<int>(blkoff(fs, off)) + size;
    if (size > fs->fs_bsize) panic("ffs_balloc: blk too big");
    if (bpp != nullptr) *bpp = nullptr;
    if (lbn < 0) return EFBIG;

    int error;
    int64_t newb;
    struct buf* bp;

    // A file growing past a fragment-sized last direct block first makes
    // that block whole: only the last block of a file may be partial.
    const int64_t lastlbn = lblkno(fs, ip->i_size);
    // Example with 8192-byte blocks and 1024-byte fragments: at i_size 3000, a write to block 2
    // finds lastlbn 0 and osize 3072, so block 0 grows to 8192 bytes and i_size becomes 8192.
    if (lastlbn < UFS_NDADDR && lastlbn < lbn) {
        const int osize = static_cast<int>(blksize(fs, ip->i_size, lastlbn));
        if (osize < fs->fs_bsize && osize > 0) {
            if (!addr_ok(ip, din->di_db[lastlbn])) return EIO;
            mutex_enter(&ip->i_mstate->ms_lock);
            error = ffs_realloccg(ip, lastlbn,
                                  blkpref<P>(ip, lastlbn, static_cast<int>(lastlbn), flags, &din->di_db[0]), osize,
                                  fs->fs_bsize, cred, bpp, &newb);
            if (error != 0) return error;
            ip->i_size = lblktosize(fs, lastlbn + 1);
            din->di_size = ip->i_size;
            uvm_vnp_setsize(vp, static_cast<int64_t>(ip->i_size));
            din->di_db[lastlbn] = static_cast<P>(newb);
            ip->i_flag |= IN_CHANGE | IN_UPDATE;
            // This buffer belongs to the old last block. It has to be sent off and *bpp cleared,
            // because *bpp must later carry the block the caller asked for.
            if (bpp != nullptr && *bpp != nullptr) {
                if (flags & B_SYNC)
                    (void)bwrite(*bpp);
                else
                    bawrite(*bpp);
                *bpp = nullptr;
            }
        }
    }

    if (lbn < UFS_NDADDR) {
        const int64_t nb = din->di_db[lbn];
        if (!addr_ok(ip, nb)) return EIO;
        // The file already reaches past this block, so it is a whole one and can be read at full
        // size with nothing to allocate.
        if (nb != 0 && ip->i_size >= static_cast<uint64_t>(lblktosize(fs, lbn + 1))) {
            if (bpp == nullptr) return 0;
            error = bread(vp, lbn, fs->fs_bsize, nullptr, B_MODIFY, &bp);
            if (error != 0) return error;
            *bpp = bp;
            return 0;
        }
        if (nb != 0) {
            // The block is the file's tail and may be short. With 1024-byte fragments and i_size
            // 3000, osize is 3072: a size of 3050 still fits and is only read, while 3500 needs
            // nsize 4096 and goes to ffs_realloccg.
            const int osize = static_cast<int>(fragroundup(fs, blkoff(fs, ip->i_size)));
            // A block the size does not reach into has no old size to
            // grow from: the inode is damaged.
            if (osize == 0 || lblkno(fs, ip->i_size) != lbn) return EIO;
            const int nsize = static_cast<int>(fragroundup(fs, size));
            if (nsize <= osize) {
                if (bpp == nullptr) return 0;
                error = bread(vp, lbn, osize, nullptr, B_MODIFY, &bp);
                if (error != 0) return error;
                *bpp = bp;
                return 0;
            }
            mutex_enter(&ip->i_mstate->ms_lock);
            error = ffs_realloccg(ip, lbn, blkpref<P>(ip, lbn, static_cast<int>(lbn), flags, &din->di_db[0]), osize,
                                  nsize, cred, bpp, &newb);
            if (error != 0) return error;
        } else {
            // A tail block gets just the fragments it needs. A hole below the end of the file gets
            // a whole block even for a 100-byte write, since partial blocks are allowed only at
            // the end.
            const int nsize = ip->i_size < static_cast<uint64_t>(lblktosize(fs, lbn + 1))
                                  ? static_cast<int>(fragroundup(fs, size))
                                  : fs->fs_bsize;
            mutex_enter(&ip->i_mstate->ms_lock);
            error = ffs_alloc(ip, lbn, blkpref<P>(ip, lbn, static_cast<int>(lbn), flags, &din->di_db[0]), nsize,
                              flags, cred, &newb);
            if (error != 0) return error;
            if (bpp != nullptr) {
                error = ffs_getblk(vp, lbn, fsbtodb(fs, newb), nsize, (flags & B_CLRBUF) != 0, bpp);
                // di_db does not point at the run yet, so returning the space is enough; there is
                // no pointer to undo.
                if (error != 0) {
                    give_back<P>(ip, newb, nsize);
                    return error;
                }
            }
        }
        // Stored after growth too, as ffs_realloccg reports the run's address in newb and it may
        // differ from the old one.
        din->di_db[lbn] = static_cast<P>(newb);
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        return 0;
    }

    // The path to the block: indirs[0].in_off picks the slot in di_ib, and each later entry names
    // an indirect block by in_lbn and the slot inside it by in_off. After the decrement num is the
    // number of indirect levels. With 12 direct blocks, lbn 15 gives num 1, di_ib slot 0 and slot
    // 3 in indirs[1].
    struct indir indirs[UFS_NIADDR + 2];
    int num;
    error = ufs_getlbns(vp, lbn, indirs, &num);
    if (error != 0) return error;
    num -= 1;
    if (num < 1) panic("ffs_balloc: ufs_getlbns returned indirect block");

    // Room for one new indirect block per level plus the data block. These variables are declared
    // before the first goto because C++ forbids jumping past an initialisation into its scope.
    int64_t newblks[UFS_NIADDR + 1];
    int nnew = 0;
    // Marks the highest pointer this call stored: -1 for none, 0 for the di_ib slot, k for the
    // slot in block indirs[k]. Clearing that one pointer detaches the whole new chain below it.
    int unwindidx = -1;
    P* allocib = nullptr;
    int64_t pref = 0;
    struct buf* held = nullptr;
    int i = 0;

    int64_t nb = din->di_ib[indirs[0].in_off];
    if (nb == 0) {
        mutex_enter(&ip->i_mstate->ms_lock);
        pref = blkpref<P>(ip, lbn, 0, flags | B_METAONLY, nullptr);
        error = ffs_alloc(ip, lbn, pref, fs->fs_bsize, flags | B_METAONLY, cred, &nb);
        if (error != 0) goto fail;
        advance_indir(ip, flags);
        // Recorded before anything else can fail, so the block is freed at fail even when no
        // pointer to it was ever stored.
        newblks[nnew++] = nb;
        error = ffs_getblk(vp, indirs[1].in_lbn, fsbtodb(fs, nb), fs->fs_bsize, true, &bp);
        if (error != 0) goto fail;
        error = bwrite(bp);
        if (error != 0) goto fail;
        unwindidx = 0;
        allocib = &din->di_ib[indirs[0].in_off];
        *allocib = static_cast<P>(nb);
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
    }

    // On each pass held is the indirect block at level i and nb the entry on the path. The loop
    // ends with held at the last level, still owned, and nb the data block's address or 0.
    for (i = 1;;) {
        error = bread(vp, indirs[i].in_lbn, fs->fs_bsize, nullptr, 0, &held);
        if (error != 0) goto fail;
        P* bap = static_cast<P*>(held->b_data);
        nb = bap[indirs[i].in_off];
        if (!addr_ok(ip, nb)) {
            // A damaged entry is no address to build on or to read.
            error = EIO;
            goto fail;
        }
        if (i == num) break;
        // i now names the child, so the parent in held and its slot are reached through i - 1
        // below.
        i += 1;
        if (nb != 0) {
            brelse(held, 0);
            held = nullptr;
            continue;
        }
        // Copy-on-write hooks must see the buffer before its contents change, so this precedes the
        // new pointer. On error held is still ours and is released at fail.
        error = fscow_run(held, true);
        if (error != 0) goto fail;
        mutex_enter(&ip->i_mstate->ms_lock);
        pref = 0;
        // For a snapshot, the last-level indirect block is placed by its slot in the parent. A
        // result of 0 means no preference and falls back to the general choice.
        if (i == num && (ip->i_flags & SF_SNAPSHOT) != 0)
            pref = blkpref<P>(ip, lbn, indirs[i - 1].in_off, flags | B_METAONLY, bap);
        if (pref == 0) pref = blkpref<P>(ip, lbn, 0, flags | B_METAONLY, nullptr);
        error = ffs_alloc(ip, lbn, pref, fs->fs_bsize, flags | B_METAONLY, cred, &nb);
        if (error != 0) goto fail;
        advance_indir(ip, flags);
        newblks[nnew++] = nb;
        error = ffs_getblk(vp, indirs[i].in_lbn, fsbtodb(fs, nb), fs->fs_bsize, true, &bp);
        if (error == 0) error = bwrite(bp);
        if (error != 0) goto fail;
        // Set at the first link only; deeper links hang below it and need no record of their own.
        if (unwindidx < 0) unwindidx = i - 1;
        bap[indirs[i - 1].in_off] = static_cast<P>(nb);
        // Both ways of writing give the buffer up, even on error, so held is cleared before the
        // result is tested; otherwise fail would release it twice.
        error = write_meta(held, flags);
        held = nullptr;
        if (error != 0) goto fail;
    }

    // The caller wants the last indirect block itself and takes ownership of the buffer. bpp must
    // not be null with this flag.
    if (flags & B_METAONLY) {
        *bpp = held;
        return 0;
    }

    {
        P* bap = static_cast<P*>(held->b_data);
        nb = bap[indirs[num].in_off];
        if (nb == 0) {
            error = fscow_run(held, true);
            if (error != 0) goto fail;
            mutex_enter(&ip->i_mstate->ms_lock);
            pref = blkpref<P>(ip, lbn, indirs[num].in_off, flags, bap);
            error = ffs_alloc(ip, lbn, pref, fs->fs_bsize, flags, cred, &nb);
            if (error != 0) goto fail;
            if (bpp != nullptr) {
                error = ffs_getblk(vp, lbn, fsbtodb(fs, nb), fs->fs_bsize, (flags & B_CLRBUF) != 0, bpp);
                if (error != 0) {
                    // Listed only here, since this is the one failure that frees the data block:
                    // its pointer is not stored yet, and after the store the code returns without
                    // unwinding.
                    newblks[nnew++] = nb;
                    goto fail;
                }
            }
            bap[indirs[num].in_off] = static_cast<P>(nb);
            if (allocib == nullptr && unwindidx < 0) unwindidx = i - 1;
            // A synchronous caller must learn that the pointer may not be
            // on the disk; the block then stays allocated, never shared.
            error = write_meta(held, flags);
            if (error != 0 && bpp != nullptr && *bpp != nullptr) {
                brelse(*bpp, BC_INVAL);
                *bpp = nullptr;
            }
            return error;
        }
        brelse(held, 0);
        held = nullptr;
        if (bpp != nullptr) {
            // With B_CLRBUF the caller needs the present contents, so they are read; otherwise the
            // buffer is set up without reading the disk.
            if (flags & B_CLRBUF) {
                error = bread(vp, lbn, fs->fs_bsize, nullptr, B_MODIFY, &bp);
            } else {
                error = ffs_getblk(vp, lbn, fsbtodb(fs, nb), fs->fs_bsize, true, &bp);
            }
            // Nothing was allocated on this path: new indirect blocks are zeroed, so a nonzero nb
            // means the whole chain existed before. The code at fail then has nothing to unlink or
            // free.
            if (error != 0) goto fail;
            *bpp = bp;
        }
        return 0;
    }

fail:
    // The indirect block in hand goes back first: the unwinding below
    // reads the chain again.
    if (held != nullptr) brelse(held, 0);
    if (bpp != nullptr && *bpp != nullptr) {
        brelse(*bpp, BC_INVAL);
        *bpp = nullptr;
    }
    if (unwindidx >= 0) {
        // Whatever of the new chain is still only in memory goes to the
        // disk first, so the unlinking below is not overtaken by it.
        for (int k = num; k >= unwindidx && k > 0; k--) {
            struct buf* ibp;
            if (ffs_getblk(vp, indirs[k].in_lbn, FFS_NOBLK, fs->fs_bsize, false, &ibp) != 0) continue;
            if (ibp->b_oflags & BO_DELWRI) {
                // Worked out before the write, because bwrite gives up ibp. It locates the
                // cylinder group block covering the indirect block, which is written as well if it
                // is dirty.
                const int64_t cgblk = fsbtodb(fs, cgtod(fs, dtog(fs, dbtofsb(fs, ibp->b_blkno))));
                (void)bwrite(ibp);
                struct buf* cgbp = getblk(ip->i_devvp, cgblk, fs->fs_cgsize, 0, 0);
                if (cgbp != nullptr) {
                    if (cgbp->b_oflags & BO_DELWRI)
                        (void)bwrite(cgbp);
                    else
                        brelse(cgbp, BC_INVAL);
                }
            } else {
                brelse(ibp, BC_INVAL);
            }
        }
        if (unwindidx == 0) {
            *allocib = 0;
            ip->i_flag |= IN_CHANGE | IN_UPDATE;
        } else {
            struct buf* ubp;
            const int r = bread(vp, indirs[unwindidx].in_lbn, fs->fs_bsize, nullptr, 0, &ubp);
            // The blocks are freed further down. Going on with the pointer still in place would
            // leave the file referring to space that another file could be given.
            if (r != 0) panic("Could not unwind indirect block, error %d", r);
            static_cast<P*>(ubp->b_data)[indirs[unwindidx].in_off] = 0;
            (void)bwrite(ubp);
        }
        // Cached buffers of the detached levels still carry the addresses of blocks about to be
        // freed, so they are invalidated. A level that is not in the cache is skipped rather than
        // creating a buffer for it.
        for (int k = unwindidx + 1; k <= num; k++) {
            mutex_enter(&bufcache_lock);
            struct buf* cbp = incore(vp, indirs[k].in_lbn);
            mutex_exit(&bufcache_lock);
            if (cbp == nullptr) continue;
            struct buf* ibp;
            if (ffs_getblk(vp, indirs[k].in_lbn, FFS_NOBLK, fs->fs_bsize, false, &ibp) == 0) brelse(ibp, BC_INVAL);
        }
    }
    // Freeing comes after the unlinking. Quota and di_blocks are corrected once for the total: two
    // 8192-byte blocks make 16384 bytes, or 32 units of 512.
    if (nnew > 0) {
        long freed = 0;
        for (int k = 0; k < nnew; k++) {
            ffs_blkfree(fs, ip->i_devvp, newblks[k], fs->fs_bsize, ip->i_number);
            freed += fs->fs_bsize;
        }
        (void)chkdq(ip, -ufs_btodb(freed), nullptr, FORCE);
        din->di_blocks -= ufs_btodb(freed);
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
    }
    return error;
}

}  // namespace

int ffs_balloc(struct vnode* vp, off_t off, int size, kauth_cred_t cred, int flags, struct buf** bpp) {
    struct inode* ip = VTOI(vp);
    const int error = ip->i_mstate->ms_fstype == UFS1 ? balloc<int32_t>(vp, off, size, cred, flags, bpp)
                                                      : balloc<int64_t>(vp, off, size, cred, flags, bpp);
    // The caller is about to modify the returned buffer, so the copy-on-write hooks run on it
    // first. If they fail, the buffer is released and the error returned, but the block stays
    // allocated to the file.
    if (error == 0 && bpp != nullptr && *bpp != nullptr) {
        const int cowerr = fscow_run(*bpp, true);
        if (cowerr != 0) {
            brelse(*bpp, 0);
            *bpp = nullptr;
            return cowerr;
        }
    }
    return error;
}
