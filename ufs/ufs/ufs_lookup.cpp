// Directories: looking one name up, with the search for a free slot that
// a following create needs; entering, removing and re-pointing names;
// the emptiness test; block access; and the checks that keep a damaged
// directory block from being trusted.
//
// Every routine runs with the directory vnode locked by the caller.  The
// lookup record in the directory's inode is valid from a lookup to the
// directory change that uses it under the same lock.
//
// Directory blocks come from the disk and are outside input: each entry's
// record length is bounded by its 512-byte block before anything behind
// it is read, whether or not dirchk asks for the full check.  On a
// writable mount a damaged block is reported and the operation fails
// with EIO without writing anything from that block; a read-only mount
// skips the rest of the damaged block.

#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufs_dirblk.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/sched.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"

extern "C" {
// Every entry a lookup visits is checked whatever dirchk says: the checks
// are what keeps a damaged block's record lengths inside it.
int dirchk = 0;
// Directory blocks read ahead by ufs_blkatoff, at most kMaxDirRa.
int ufs_dirrablks = 0;

// The first block of a new directory; the inode numbers are filled in by
// mkdir, and old-format directories get bytes 6-7 of both entries swapped.
const struct dirtemplate mastertemplate = {
    0, 12, DT_DIR, 1, ".", 0, DIRBLKSIZ - 12, DT_DIR, 2, "..",
};
}

namespace {

namespace db = ufsdirblk;

// Read-ahead blocks at most, whatever ufs_dirrablks says.
constexpr int kMaxDirRa = 16;

// Chooses how ufs_lookup treats damage: fail with EIO where the mount can be written, carry on
// past it where it cannot.
bool writable(const struct inode* ip) { return (ITOV(ip)->v_mount->mnt_flag & MNT_RDONLY) == 0; }

int dirblksiz(const struct inode* ip) { return ip->i_mstate->ms_dirblksiz; }

// The mask works only when blk is a power of two. With blk 512, 513 becomes 1024 while 512 stays
// 512.
int64_t dirroundup(int64_t v, int blk) { return (v + blk - 1) & ~int64_t(blk - 1); }

// Keeps the size in the in-memory inode and in its disk-format copy equal. Marking the inode for
// writing is left to the caller.
void set_size(struct inode* ip, uint64_t size) {
    ip->i_size = size;
    DIP_ASSIGN(ip, size, size);
}

// Changes both copies of the link count and marks the inode changed, but does not write it. The
// callers here follow with UFS_UPDATE on a journaled mount.
void drop_link(struct inode* ip) {
    ip->i_nlink--;
    DIP_ASSIGN(ip, nlink, ip->i_nlink);
    ip->i_flag |= IN_CHANGE;
}

// Has to run after drop_link, since it acts only on a snapshot whose count has just reached zero.
void maybe_snapgone(struct inode* ip) {
    if ((ip->i_flags & SF_SNAPSHOT) != 0 && ip->i_nlink == 0) UFS_SNAPGONE(ITOV(ip));
}

// The vnode of inode ino, referenced, unlocked; the directory itself for
// its own number.
int get_vnode(struct vnode* vdp, struct inode* dp, ino_t ino, struct vnode** vpp) {
    // A "." entry leads here. The directory is already in hand, so it only gains a reference;
    // either way the caller owns one reference and must drop it.
    if (dp->i_number == ino) {
        vref(vdp);
        *vpp = vdp;
        return 0;
    }
    return vcache_get(vdp->v_mount, &ino, sizeof(ino), vpp);
}

// How far the search for room has got. In compact, no single entry has enough spare bytes but
// several in one directory block do once packed together. In found, one entry suffices, or no room
// was wanted at all.
enum class slot_state { none, compact, found };

// An inode number no inode of this file system has, or the whiteout
// number on an entry that is not a whiteout: the entry cannot be used.
bool bad_ino(const struct inode* dp, const uint8_t* ep, bool old) {
    // Zero marks an unused entry and passes. Otherwise numbers run from 1 to fs_ipg * fs_ncg - 1:
    // with 1000 inodes per group and 4 groups, 3999 passes and 4000 is refused. The product is
    // taken in 64 bits so that it cannot wrap. An old-format entry carries no type, so the
    // whiteout number is refused there outright.
    const uint32_t ino = db::ino(ep);
    if (ino == 0) return false;
    if (uint64_t(ino) >= uint64_t(dp->i_fs->fs_ipg) * dp->i_fs->fs_ncg) return true;
    return ino == UFS_WINO && (old || db::type(ep, old) != db::kTypeWhiteout);
}

}  // namespace

extern "C" {

// Only reports. The caller still holds its buffer and decides whether to fail or to skip the
// block.
void ufs_dirbad(struct inode* ip, off_t offset, const char* how) {
    struct mount* mp = ITOV(ip)->v_mount;
    kern::printf("%s: bad dir ino %llu at offset %d: %s\n", mp->mnt_stat.f_mntonname,
                 (unsigned long long)ip->i_number, int(offset), how);
}

// Returns 1 for a damaged entry and 0 for a sound one. It takes a position within the whole buffer
// and reduces it to one within the directory block, so with 512-byte directory blocks 1548 is
// checked as 12.
int ufs_dirbadentry(struct vnode* dp, struct direct* ep, int entryoffsetinblock) {
    struct inode* ip = VTOI(dp);
    const bool old = oldfmt(ip);
    const int dbs = dirblksiz(ip);
    const auto* raw = reinterpret_cast<const uint8_t*>(ep);
    const int inblk = entryoffsetinblock & (dbs - 1);
    switch (db::check(raw, inblk, old)) {
    case db::damage::none:
        return 0;
    case db::damage::length:
        kern::printf("First bad, reclen=%#x, DIRSIZ=%lu, namlen=%d, flags=%#x, entryoffsetinblock=%d, "
                     "dirblksiz = %d\n",
                     db::reclen(raw), (unsigned long)db::dirsiz(db::namlen(raw, old)), db::namlen(raw, old),
                     dp->v_mount->mnt_flag, entryoffsetinblock, dbs);
        return 1;
    case db::damage::nul:
        kern::printf("Second bad\n");
        return 1;
    case db::damage::unended:
        return 1;
    }
    return 1;
}

// Reads the file-system block that holds offset and points *res at that byte. On success the
// caller owns the buffer and must release or write it; on failure *bpp stays null.
int ufs_blkatoff(struct vnode* vp, off_t offset, char** res, struct buf** bpp, bool modify) {
    *bpp = nullptr;
    const int bshift = vp->v_mount->mnt_fs_bshift;
    const int64_t bsize = int64_t(1) << bshift;
    const int64_t lbn = offset >> bshift;
    off_t eof = 0;
    // The end comes from the vnode's size, not from i_size. A caller that has just grown the
    // directory must therefore call uvm_vnp_setsize first, as ufs_direnter does, or the new part
    // is refused below.
    GOP_SIZE(vp, vp->v_size, &eof, GOP_SIZE_MEM);
    // The last block may be short. With 8192-byte blocks and an end at 10240, block 0 gives 8192,
    // block 1 gives 2048 and block 2 gives a negative number, which means it lies past the end.
    auto size_of = [&](int64_t bn) -> int64_t {
        const int64_t left = eof - (bn << bshift);
        return left < bsize ? left : bsize;
    };
    const int64_t size = size_of(lbn);
    // An offset outside the directory gets an error rather than a buffer, so callers may pass on
    // positions taken from a lookup record.
    if (offset < 0 || size <= 0) return EIO;

    int64_t rablks[kMaxDirRa];
    int rasizes[kMaxDirRa];
    int nra = 0;
    // Read-ahead covers full blocks only and stops at the first short or absent one. With
    // ufs_dirrablks at zero or below the loop does not run and a plain bread follows.
    if (size == bsize) {
        const int want = ufs_dirrablks < kMaxDirRa ? ufs_dirrablks : kMaxDirRa;
        for (; nra < want; nra++) {
            const int64_t s = size_of(lbn + 1 + nra);
            if (s != bsize) break;
            rablks[nra] = lbn + 1 + nra;
            rasizes[nra] = int(s);
        }
    }
    struct buf* bp = nullptr;
    const int flags = modify ? B_MODIFY : 0;
    const int error = nra > 0 ? breadn(vp, lbn, int(size), rablks, rasizes, nra, nullptr, flags, &bp)
                              : bread(vp, lbn, int(size), nullptr, flags, &bp);
    if (error != 0) return error;
    if (res != nullptr) *res = static_cast<char*>(bp->b_data) + (offset & (bsize - 1));
    *bpp = bp;
    return 0;
}

// Fills in everything but d_reclen, which depends on where the entry lands and is settled when it
// is inserted.
void ufs_makedirentry(struct inode* ip, struct componentname* cnp, struct direct* newdirp) {
    const size_t namlen = cnp->namelen;
    newdirp->d_ino = uint32_t(ip->i_number);
    newdirp->d_namlen = uint8_t(namlen);
    memcpy(newdirp->d_name, cnp->name, namlen);
    // The padding too: it goes to the disk.
    memset(newdirp->d_name + namlen, 0, size_t(db::dirsiz(int(namlen)) - db::kHeader) - namlen);
    // Old-format entries have no type field, so it stays zero.
    newdirp->d_type = oldfmt(ip) ? 0 : uint8_t(IFTODT(ip->i_mode));
}

// Tries the name cache first, then scans the entries, noting room for a new name on the way if one
// may be entered. It returns 0 with a referenced, unlocked vnode, EJUSTRETURN when the name is
// absent but may be entered at the slot left in i_lookup, and ENOENT when it is simply absent.
// ufs_direnter and ufs_dirremove rely on that record, so another lookup in between would spoil it.
int ufs_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* vdp = ap->a_dvp;
    struct vnode** vpp = ap->a_vpp;
    struct componentname* cnp = ap->a_cnp;
    struct inode* dp = VTOI(vdp);
    struct dirlookup_result* res = &dp->i_lookup;
    struct mount* mp = vdp->v_mount;
    kauth_cred_t cred = cnp->cred;
    const uint32_t op = cnp->op & NL_OP_MASK;
    const bool last = (cnp->flags & NL_LAST) != 0;
    const bool old = oldfmt(dp);
    const int dbs = dirblksiz(dp);
    const int bshift = mp->mnt_fs_bshift;
    const int64_t bmask = (int64_t(1) << bshift) - 1;

    *vpp = nullptr;
    // Moves on before any check can fail, so every call counts, including those answered from the
    // cache.
    dp->i_lookupgen++;

    int error = VOP_ACCESS(vdp, VEXEC, cred);
    if (error != 0) return error;
    // Only the final name is refused; directories earlier in the path can still be searched.
    if (last && (mp->mnt_flag & MNT_RDONLY) != 0 && (op == NL_OP_DELETE || op == NL_OP_RENAME)) return EROFS;

    int iswhiteout = 0;
    if (cache_lookup(vdp, cnp->name, cnp->namelen, op, cnp->flags, &iswhiteout, vpp)) {
        if (iswhiteout) cnp->flags |= NL_WHITEOUT_FOUND;
        // A cache hit without a vnode is a remembered absence. This return and those above come
        // before fstrans_start, so they must not go through the out label.
        return *vpp == nullptr ? ENOENT : 0;
    }
    if (iswhiteout) cnp->flags |= NL_WHITEOUT_FOUND;

    (void)fstrans_start(mp, FSTRANS_SHARED);

    // Starting at found switches the slot search off, since a plain lookup or a delete needs no
    // room.
    slot_state slotstatus = slot_state::found;
    int slotneeded = 0;
    if (last && (op == NL_OP_CREATE || op == NL_OP_RENAME)) {
        slotstatus = slot_state::none;
        slotneeded = db::dirsiz(int(cnp->namelen));
    }
    // -1 means that no entry with spare bytes has been seen yet in the current directory block.
    int64_t slotoffset = -1;
    int slotsize = 0;
    int slotfreespace = 0;

    struct buf* bp = nullptr;
    int64_t offset = 0;
    int64_t entryoffsetinblock = 0;
    int numdirpasses = 1;
    const int64_t isize = int64_t(dp->i_size);
    // A plain lookup resumes at the directory block of the last hit, which suits callers that look
    // names up in directory order. With lr_diroff 1024 and a size of 4096, the first pass covers
    // 1024 to 4096 and the second 0 to 1024. The remembered place is compared with the size
    // because the directory may have shrunk since.
    if (op == NL_OP_LOOKUP && res->lr_diroff > 0 && res->lr_diroff < isize) {
        offset = res->lr_diroff;
        numdirpasses = 2;
        entryoffsetinblock = offset & bmask;
        // The loop reads a buffer only at a file-system block boundary, so a start in the middle
        // of one needs its buffer now.
        if (entryoffsetinblock != 0) {
            error = ufs_blkatoff(vdp, offset, nullptr, &bp, false);
            if (error != 0) goto out;
        }
        namecache_count_2passes();
    }
    {
        // Rounded up so that a size ending inside a directory block still has that whole block
        // searched.
        int64_t endsearch = dirroundup(isize, dbs);
        int64_t prevoff = offset;
        // End of the last entry in use. It becomes lr_endoff, behind which ufs_direnter cuts the
        // directory off.
        int64_t enduseful = 0;
        ino_t foundino = 0;
        const uint8_t* ep = nullptr;

    searchloop:
        while (offset < endsearch) {
            // A large directory can take long to scan, so the processor is given up between
            // entries when another thread wants it.
            if (curcpu()->ci_want_resched) preempt();
            if ((offset & bmask) == 0) {
                if (bp != nullptr) brelse(bp, 0);
                error = ufs_blkatoff(vdp, offset, nullptr, &bp, false);
                if (error != 0) goto out;
                entryoffsetinblock = 0;
            }
            // Entries do not cross directory blocks, so spare bytes cannot be added up across them
            // and the tally restarts. Once the state is compact, slotoffset has to survive into
            // later blocks and is left alone.
            if (slotstatus == slot_state::none && (entryoffsetinblock & (dbs - 1)) == 0) {
                slotoffset = -1;
                slotfreespace = 0;
            }
            // The whole directory block must lie in the buffer before any
            // of its entries is believed.
            if (bp == nullptr || (entryoffsetinblock | (dbs - 1)) >= int64_t(bp->b_bcount)) {
                ufs_dirbad(dp, offset, "mangled entry");
                error = EIO;
                goto out;
            }
            ep = static_cast<const uint8_t*>(bp->b_data) + entryoffsetinblock;
            // A zero length would keep the loop on the same entry for ever, and the other checks
            // must pass before the length, number or name is used.
            if (db::reclen(ep) == 0 ||
                ufs_dirbadentry(vdp, reinterpret_cast<struct direct*>(const_cast<uint8_t*>(ep)),
                                int(entryoffsetinblock)) != 0 ||
                bad_ino(dp, ep, old)) {
                ufs_dirbad(dp, offset, "mangled entry");
                if (writable(dp)) {
                    error = EIO;
                    goto out;
                }
                // With one length in doubt, the entries behind it cannot be located, so the scan
                // resumes at the next directory block. At position 100 of a 512-byte block this
                // skips 412 bytes.
                const int skip = dbs - int(entryoffsetinblock & (dbs - 1));
                offset += skip;
                entryoffsetinblock += skip;
                continue;
            }
            const int rl = db::reclen(ep);
            const uint32_t eino = db::ino(ep);
            if (slotstatus != slot_state::found) {
                int spare = rl;
                // An unused entry offers its whole record, a used one only what lies behind its
                // name: a 40-byte record whose name needs 16 offers 24.
                if (eino != 0) spare -= db::dirsiz(db::namlen(ep, old));
                if (spare > 0) {
                    // One entry with enough room also replaces a compact slot found earlier, which
                    // saves the packing.
                    if (spare >= slotneeded) {
                        slotstatus = slot_state::found;
                        slotoffset = offset;
                        slotsize = rl;
                    } else if (slotstatus == slot_state::none) {
                        // Spare bytes add up over the directory block. If 16 are needed and two
                        // entries have 8 each, the slot runs from the start of the first to the
                        // end of the second, including any entries between them.
                        slotfreespace += spare;
                        if (slotoffset == -1) slotoffset = offset;
                        if (slotfreespace >= slotneeded) {
                            slotstatus = slot_state::compact;
                            slotsize = int(offset + rl - slotoffset);
                        }
                    }
                }
            }
            if (eino != 0 && db::same_name(ep, old, cnp->name, cnp->namelen)) {
                res->lr_offset = int32_t(offset);
                if (!old && db::type(ep, old) == db::kTypeWhiteout) {
                    // A hidden name: not there, but its slot is the one
                    // to use.
                    slotstatus = slot_state::found;
                    slotoffset = offset;
                    slotsize = rl;
                    res->lr_reclen = rl;
                    cnp->flags |= NL_WHITEOUT_FOUND;
                    // The scan stops early here, so entries further on are unseen. Taking the end
                    // of the search keeps ufs_direnter from truncating them away.
                    enduseful = endsearch;
                    goto notfound;
                }
                foundino = eino;
                res->lr_reclen = rl;
                goto found;
            }
            // Start of the entry before the current one, from which a delete works out lr_count.
            prevoff = offset;
            offset += rl;
            entryoffsetinblock += rl;
            if (eino != 0) enduseful = offset;
        }
        // The first pass began in the middle, so the part before it is still to be searched.
        // Offset 0 makes the loop release the old buffer and read the first block.
        if (numdirpasses == 2) {
            numdirpasses--;
            offset = 0;
            endsearch = res->lr_diroff;
            namecache_count_pass2();
            goto searchloop;
        }

    notfound:
        if (bp != nullptr) {
            brelse(bp, 0);
            bp = nullptr;
        }
        // A directory with no links left has been removed and must not gain names. A delete gets
        // this far only when it is to leave a whiteout and one was found for the name.
        if (last && dp->i_nlink != 0 &&
            (op == NL_OP_CREATE || op == NL_OP_RENAME ||
             (op == NL_OP_DELETE && (cnp->flags & (NL_DO_WHITEOUT | NL_WHITEOUT_FOUND)) ==
                                        (NL_DO_WHITEOUT | NL_WHITEOUT_FOUND)))) {
            error = VOP_ACCESS(vdp, VWRITE, cred);
            if (error != 0) goto out;
            if (slotstatus == slot_state::none) {
                // No room anywhere: a count of zero tells ufs_direnter to add a directory block at
                // this offset.
                res->lr_offset = int32_t(dirroundup(isize, dbs));
                res->lr_count = 0;
                enduseful = res->lr_offset;
            } else if (op == NL_OP_DELETE) {
                res->lr_offset = int32_t(slotoffset);
                // For a delete the count is the distance back to the previous entry, as
                // ufs_dirremove expects, and not the size of a slot.
                res->lr_count = (slotoffset & (dbs - 1)) == 0 ? 0 : int32_t(slotoffset - prevoff);
            } else {
                res->lr_offset = int32_t(slotoffset);
                res->lr_count = slotsize;
                // The slot may lie behind the last used entry. Without this, the truncation after
                // the insertion could cut off the new name.
                if (enduseful < slotoffset + slotsize) enduseful = slotoffset + slotsize;
            }
            // If the last useful byte is at 700, this gives 1024, and a 2048-byte directory loses
            // its second half once the entry is written.
            res->lr_endoff = int32_t(dirroundup(enduseful, dbs));
            // Not a failure: it tells the caller that the name is free and the slot is recorded.
            error = EJUSTRETURN;
            goto out;
        }
        // The absence is remembered, except for a create, whose caller is about to make the name
        // exist.
        if (op != NL_OP_CREATE) cache_enter(vdp, nullptr, cnp->name, cnp->namelen, cnp->flags);
        error = ENOENT;
        goto out;

    found:
        // Counts only the bytes the name needs, not the whole record, which may reach further
        // through spare room.
        if (offset + db::dirsiz(db::namlen(ep, old)) > int64_t(dp->i_size)) {
            ufs_dirbad(dp, offset, "i_size too small");
            if (writable(dp)) {
                // The size is not repaired from a block already found
                // inconsistent.
                error = EIO;
                goto out;
            }
            set_size(dp, uint64_t(offset + db::dirsiz(db::namlen(ep, old))));
            dp->i_flag |= IN_CHANGE | IN_UPDATE;
        }
        // ep points into this buffer and must not be used from here on; the inode number was
        // copied out beforehand.
        brelse(bp, 0);
        bp = nullptr;

        // Keeps the start of the directory block for the next plain lookup, so a hit at 1300
        // stores 1024.
        if (last && op == NL_OP_LOOKUP) res->lr_diroff = int32_t(offset & ~int64_t(dbs - 1));

        if (last && op == NL_OP_DELETE) {
            // Distance back to the entry that will absorb this one. An entry at 536 preceded by
            // one at 512 gives 24. The first entry of a directory block gives 0, because its
            // predecessor lies in another block and cannot absorb it.
            res->lr_count = (offset & (dbs - 1)) == 0 ? 0 : int32_t(offset - prevoff);
            struct vnode* tdp = nullptr;
            error = get_vnode(vdp, dp, foundino, &tdp);
            if (error != 0) goto out;
            error = VOP_ACCESS(vdp, VWRITE, cred);
            if (error != 0) {
                vrele(tdp);
                goto out;
            }
            // In a sticky directory the owners of the directory and of the file both matter, which
            // is why the target's vnode is fetched before this check. Any refusal is turned into
            // EPERM.
            if ((dp->i_mode & S_ISTXT) != 0) {
                error = kauth_authorize_vnode(cred, KAUTH_VNODE_DELETE, tdp, vdp,
                                              genfs_can_sticky(cred, dp->i_uid, VTOI(tdp)->i_uid));
                if (error != 0) {
                    vrele(tdp);
                    error = EPERM;
                    goto out;
                }
            }
            *vpp = tdp;
            goto out;
        }
        if (last && op == NL_OP_RENAME) {
            error = VOP_ACCESS(vdp, VWRITE, cred);
            if (error != 0) goto out;
            // The name stands for the directory itself, which cannot be a party to a rename.
            if (foundino == dp->i_number) {
                error = EISDIR;
                goto out;
            }
            error = get_vnode(vdp, dp, foundino, vpp);
            goto out;
        }
        error = get_vnode(vdp, dp, foundino, vpp);
        // Entered only once the vnode is in hand, so a failed fetch leaves nothing in the cache.
        if (error == 0) cache_enter(vdp, *vpp, cnp->name, cnp->namelen, cnp->flags);
    }
out:
    // Error exits from the scan may still hold a buffer; paths that released it have cleared bp.
    if (bp != nullptr) brelse(bp, 0);
    fstrans_done(mp);
    return error;
}

// Enters dirp where ufs_lookup found room. A count of zero in the record adds a directory block;
// any other count packs the entries of that region and puts the new one among them. The bwrite
// calls give up the buffer, so it is not released again after them.
int ufs_direnter(struct vnode* dvp, const struct dirlookup_result* ulr, struct vnode* tvp, struct direct* dirp,
                 struct componentname* cnp, struct buf* newdirbp) {
    (void)tvp;
    (void)newdirbp;
    struct inode* dp = VTOI(dvp);
    const bool old = oldfmt(dp);
    const int dbs = dirblksiz(dp);
    const int64_t bmask = (int64_t(1) << dvp->v_mount->mnt_fs_bshift) - 1;
    const int newentrysize = db::dirsiz(dirp->d_namlen);
    struct buf* bp = nullptr;
    int error;

    if (ulr->lr_count == 0) {
        // A new directory block at the end.
        if ((ulr->lr_offset & (dbs - 1)) != 0) panic("ufs_direnter: newblk");
        // The block comes back zeroed, so no old disk contents follow the new entry.
        error = UFS_BALLOC(dvp, off_t(ulr->lr_offset), dbs, cnp->cred, B_CLRBUF | B_SYNC, &bp);
        if (error != 0) return error;
        set_size(dp, uint64_t(ulr->lr_offset) + uint64_t(dbs));
        uvm_vnp_setsize(dvp, int64_t(dp->i_size));
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
        // As the only entry, it has to span the whole directory block, or a later scan would run
        // into the zeroes behind it and report damage.
        dirp->d_reclen = uint16_t(dbs);
        auto* to = static_cast<uint8_t*>(bp->b_data) + (ulr->lr_offset & bmask);
        memcpy(to, dirp, size_t(newentrysize));
        // Converts the copy in the buffer, so dirp keeps its in-memory layout.
        db::to_disk_layout(to, old);
        error = bwrite(bp);
        struct timespec ts;
        vfs_timestamp(&ts);
        // The inode is written even when the block write failed; the first error is the one
        // returned.
        const int uerror = UFS_UPDATE(dvp, &ts, &ts, UPDATE_DIROP);
        return error != 0 ? error : uerror;
    }

    // Space was found at lr_offset, lr_count bytes of one directory block.
    if (int64_t(ulr->lr_offset) + ulr->lr_count > int64_t(dp->i_size)) {
        set_size(dp, uint64_t(ulr->lr_offset) + uint64_t(ulr->lr_count));
        // ufs_blkatoff below measures the directory by the vnode's size and could refuse the slot
        // if this were left out.
        uvm_vnp_setsize(dvp, int64_t(dp->i_size));
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
        if (journaled(dvp)) (void)UFS_UPDATE(dvp, nullptr, nullptr, UPDATE_DIROP);
    }
    char* dirbuf = nullptr;
    error = ufs_blkatoff(dvp, off_t(ulr->lr_offset), &dirbuf, &bp, true);
    if (error != 0) return error;
    const int64_t inbuf = ulr->lr_offset & bmask;
    // The region must fit in one directory block and in the buffer. With 512-byte blocks, offset
    // 1000 and count 100 give 488 + 100 = 588 and a panic, because such a record comes from the
    // caller and not from the disk.
    if (ulr->lr_count < 0 || (ulr->lr_offset & (dbs - 1)) + ulr->lr_count > dbs ||
        inbuf + ulr->lr_count > int64_t(bp->b_bcount))
        panic("ufs_direnter: compact1");

    int at = 0;
    // Damage met while packing fails with EIO. The last two results mean that the lookup record
    // and the request disagree, which is a caller's mistake, and panic.
    switch (db::pack_and_insert(reinterpret_cast<uint8_t*>(dirbuf), ulr->lr_count,
                                reinterpret_cast<const uint8_t*>(dirp), old, &at)) {
    case db::packed::ok:
        break;
    case db::packed::broken:
        ufs_dirbad(dp, ulr->lr_offset, "mangled entry");
        brelse(bp, 0);
        return EIO;
    case db::packed::replace:
        panic("ufs_direnter: compact1");
    case db::packed::append:
        panic("ufs_direnter: compact2");
    }
    error = bwrite(bp);
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    // The empty blocks behind the last useful entry go.
    if (error == 0 && ulr->lr_endoff != 0 && int64_t(ulr->lr_endoff) < int64_t(dp->i_size))
        (void)UFS_TRUNCATE(dvp, off_t(ulr->lr_endoff), IO_SYNC, cnp->cred);
    // On a journaled mount the inode goes out along with the directory change; elsewhere the flags
    // set above leave it to a later update.
    if (journaled(dvp)) (void)UFS_UPDATE(dvp, nullptr, nullptr, UPDATE_DIROP);
    return error;
}

// Needs the lr_offset, lr_count and lr_reclen that a delete lookup left. A null ip changes the
// directory alone and drops no link.
int ufs_dirremove(struct vnode* dvp, const struct dirlookup_result* ulr, struct inode* ip, int flags,
                  int isrmdir) {
    (void)isrmdir;
    struct inode* dp = VTOI(dvp);
    const bool old = oldfmt(dp);
    const int dbs = dirblksiz(dp);
    struct buf* bp = nullptr;
    char* cp = nullptr;
    int error;

    if ((flags & NL_DO_WHITEOUT) != 0) {
        error = ufs_blkatoff(dvp, off_t(ulr->lr_offset), &cp, &bp, true);
        if (error != 0) return error;
        auto* ep = reinterpret_cast<uint8_t*>(cp);
        // The entry keeps its place, length and name, so later lookups still match it and see the
        // name as hidden.
        db::set_ino(ep, db::kWhiteoutIno);
        db::set_type(ep, old, db::kTypeWhiteout);
    } else {
        // Goes back to the previous entry, or stays on the entry itself when lr_count is zero.
        error = ufs_blkatoff(dvp, off_t(ulr->lr_offset - ulr->lr_count), &cp, &bp, true);
        if (error != 0) return error;
        auto* ep = reinterpret_cast<uint8_t*>(cp);
        if (ulr->lr_count == 0) {
            // With no predecessor in its block, the entry is marked unused. Its length stays, so a
            // scan can still step over it.
            db::set_ino(ep, 0);
        } else {
            // The previous entry must still end where the removed one
            // starts, and absorbing it must keep it inside its block.
            const int inblk = (ulr->lr_offset - ulr->lr_count) & (dbs - 1);
            const int merged = db::reclen(ep) + ulr->lr_reclen;
            // A previous entry of 24 bytes at the start of a 512-byte block can absorb one of 488
            // and reach exactly 512. Anything longer, or a previous entry that does not end at
            // lr_offset, is damage.
            if (db::reclen(ep) != ulr->lr_count || merged > dbs - inblk) {
                ufs_dirbad(dp, ulr->lr_offset, "mangled entry");
                brelse(bp, 0);
                return EIO;
            }
            // Scans now step over the removed entry, and its bytes count as spare room of the
            // previous one.
            db::set_reclen(ep, merged);
        }
    }

    if (ip != nullptr) {
        drop_link(ip);
        // The lowered link count goes into the journal before the directory block is written.
        if (journaled(dvp)) (void)UFS_UPDATE(ITOV(ip), nullptr, nullptr, 0);
        error = bwrite(bp);
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
        maybe_snapgone(ip);
    } else {
        error = bwrite(bp);
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
    }
    if (journaled(dvp)) (void)UFS_UPDATE(dvp, nullptr, nullptr, 0);
    return error;
}

// Points an existing entry at another inode without touching its name or length, so no slot is
// needed. The inode it named before, oip, loses a link.
int ufs_dirrewrite(struct inode* dp, off_t offset, struct inode* oip, ino_t newinum, int newtype, int isrmdir,
                   int iflags) {
    (void)isrmdir;
    struct vnode* vdp = ITOV(dp);
    struct buf* bp = nullptr;
    char* cp = nullptr;
    const int error = ufs_blkatoff(vdp, offset, &cp, &bp, true);
    if (error != 0) return error;
    auto* ep = reinterpret_cast<uint8_t*>(cp);
    db::set_ino(ep, uint32_t(newinum));
    db::set_type(ep, oldfmt(dp), uint8_t(newtype));
    drop_link(oip);
    if (journaled(vdp)) (void)UFS_UPDATE(ITOV(oip), nullptr, nullptr, UPDATE_DIROP);
    const int werror = bwrite(bp);
    // The caller chooses which inode flags the directory gets from the change.
    dp->i_flag |= uint32_t(iflags);
    maybe_snapgone(oip);
    if (journaled(vdp)) (void)UFS_UPDATE(vdp, nullptr, nullptr, UPDATE_DIROP);
    return werror;
}

// Returns 1 only if nothing but unused entries, whiteouts, "." and ".." is present. Every doubt, a
// read error included, answers 0, so the directory is kept.
int ufs_dirempty(struct inode* ip, ino_t parentino, kauth_cred_t cred) {
    const bool old = oldfmt(ip);
    const int dbs = dirblksiz(ip);
    // Room for the header and a short name is enough, because any name longer than two characters
    // already settles the answer.
    uint8_t ent[db::dirsiz(1)];
    for (int64_t off = 0; off < int64_t(ip->i_size);) {
        size_t resid = 0;
        const int error = vn_rdwr(UIO_READ, ITOV(ip), ent, int(sizeof(ent)), off, UIO_SYSSPACE, IO_NODELOCKED,
                                  cred, &resid, nullptr);
        if (error != 0 || resid != 0) return 0;
        const int rl = db::reclen(ent);
        // A record length the block cannot hold answers "not empty":
        // removing the directory would drop whatever lies behind it.
        if (rl == 0 || (rl & 3) != 0 || rl > dbs - int(off & (dbs - 1))) return 0;
        off += rl;
        const uint32_t eino = db::ino(ent);
        // A whiteout only hides a name, so it does not keep the directory from counting as empty.
        if (eino == 0 || eino == db::kWhiteoutIno) continue;
        const int nl = db::namlen(ent, old);
        const char* nm = db::name(ent);
        if (nl > 2 || nl == 0 || nm[0] != '.') return 0;
        if (nl == 1) {
            // "." must name this directory and ".." the expected parent; otherwise the entry
            // counts as contents.
            if (eino != ip->i_number) return 0;
        } else if (nm[1] != '.' || eino != parentino) {
            return 0;
        }
    }
    return 1;
}

}  // extern "C"
