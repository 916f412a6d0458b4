// Directories: looking one name up, with the search for a free slot that a
// following create needs; entering, removing and re-pointing names; the
// emptiness test; block access; and the damage reports.
//
// Every routine runs with the directory vnode locked by the caller.  The
// lookup results in the directory's inode are valid from a lookup to the
// directory change that uses them under the same lock.
//
// Directory blocks come from the disk and are outside input: each entry's
// header, name and record length are bounded by the buffer held before
// anything behind them is read.  A damaged entry is reported and the scan
// goes on at the next 512-byte boundary.

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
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
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/ufs_dirblk.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"

// Finds names in directories and leaves, in the directory's i_lookup, the place where a following
// create, removal or rename makes its change. ulfs_lookup tries the name cache first; on a miss it
// fills a scan and passes it to lookup_scan, which runs scan_range in one or two passes and ends
// in found or not_found. ulfs_direnter and ulfs_dirremove later take those results as their ulr
// argument, so a lookup of the matching kind must come first. To the one, ulr_count is the size of
// the slot; to the other, the distance back to the previous entry.
int lfs_dirchk = 0;

// The two record lengths add up to one directory block, 12 + 500 = 512, so a block made from this
// has no gap behind its last entry.
const struct lfs_dirtemplate ulfs_mastertemplate = {
    0, 12, LFS_DT_DIR, 1, ".", 0, ULFS_DIRBLKSIZ - 12, LFS_DT_DIR, 2, "..",
};

namespace {

namespace db = ufsdirblk;
// The ufsdirblk helpers use their own block size and whiteout type; the build stops if these ever
// differ from the values used here.
static_assert(db::kDirBlk == ULFS_DIRBLKSIZ && db::kTypeWhiteout == LFS_DT_WHT);

constexpr int kDirBlk = ULFS_DIRBLKSIZ;
// A new directory block is allocated cleared and written at once.
constexpr int kBallocSync = 0x2;
// Read-ahead blocks at most, whatever ulfs_dirrablks says.
constexpr int kMaxDirRa = 16;

// In the old layout the name-length and type bytes of an entry change places. A wrong answer here
// makes the helpers take one for the other.
inline bool oldfmt(const struct vnode* vp) { return (vp->v_mount->mnt_iflag & IMNT_DTYPE) == 0; }
inline bool writable(const struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) == 0; }
// Rounds up to a directory block: 513 gives 1024, while 512 stays 512. The mask needs kDirBlk to
// be a power of two.
inline int64_t dirroundup(int64_t v) { return (v + kDirBlk - 1) & ~int64_t(kDirBlk - 1); }

// Keeps the in-core size and its dinode copy equal. It does not mark the inode as changed; callers
// set i_state themselves.
void set_size(struct lfs_inode* ip, uint64_t size) {
    ip->i_size = size;
    ip->i_din->di_size = size;
}

void drop_link(struct lfs_inode* ip) {
    ip->i_nlink--;
    ip->i_din->di_nlink = ip->i_nlink;
    ip->i_state |= IN_CHANGE;
}

// Must run after drop_link, since it looks at the count that is left.
void maybe_snapgone(struct lfs_inode* ip) {
    if ((ip->i_flags & SF_SNAPSHOT) != 0 && ip->i_nlink == 0) ulfs_snapgone(ip);
}

// none: no room seen so far. compact: neighbouring gaps in one directory block are together large
// enough. found: one record has the room, or no room is being looked for.
enum class slot_state { none, compact, found };

// Free-space search of a create or rename.
struct slot_search {
    // Starting as found switches the search off, because scan_range calls account only in the
    // other states. ulfs_lookup sets none for a create or rename of the last component.
    slot_state status = slot_state::found;
    int needed = 0;
    // -1 means that no gap has been seen yet in the current directory block.
    int64_t offset = -1;
    int size = 0;
    int freespace = 0;

    // Takes one record of rl bytes, of which used are occupied. With needed = 16, a record at 0
    // with rl 24 and used 12 gives 12 spare bytes; the next, at 24 with rl 24 and used 16, adds 8.
    // The sum of 20 is enough, so the slot becomes compact at offset 0 with size 48.
    void account(int64_t off, int rl, int used) {
        const int spare = rl - used;
        if (spare <= 0) return;
        // One record with enough room also replaces an earlier compact result, so the scan goes on
        // looking after finding the latter.
        if (spare >= needed) {
            status = slot_state::found;
            offset = off;
            size = rl;
        } else if (status == slot_state::none) {
            freespace += spare;
            if (offset == -1) offset = off;
            if (freespace >= needed) {
                status = slot_state::compact;
                // The size runs from the first record with a gap to the end of this one, including
                // full records in between.
                size = int(off + rl - offset);
            }
        }
    }
};

// The entry at inblk of a held block of bcount bytes lies wholly in it.
bool entry_fits(const uint8_t* ep, int64_t inblk, int64_t bcount, bool old) {
    // The header has to be inside the buffer before the length fields in it may be read.
    if (inblk + db::kHeader > bcount) return false;
    const int rl = db::reclen(ep);
    // A zero length would keep the scan at the same offset for ever.
    if (rl == 0 || inblk + rl > bcount) return false;
    // The name length is a separate field and can point past the buffer even when the record
    // length is good; the name comparison relies on this test.
    if (inblk + db::kHeader + db::namlen(ep, old) > bcount) return false;
    return true;
}

// State of one lookup scan.
struct scan {
    struct vnode* vdp;
    struct lfs_inode* dp;
    struct componentname* cnp;
    uint32_t op;
    bool last;
    bool old;
    slot_search slot;
    // The scan owns this buffer. It is set to null whenever it is released, so that the last check
    // in ulfs_lookup cannot release it twice.
    struct buf* bp = nullptr;
    // offset counts from the start of the directory and inblk from the start of the held buffer;
    // the two advance together.
    int64_t offset = 0;
    int64_t inblk = 0;
    // Start of the entry before the current one, from which a removal gets its ulr_count.
    int64_t prevoff = 0;
    // End of the last entry in use. Rounded up, it becomes ulr_endoff, behind which ulfs_direnter
    // cuts the directory off.
    int64_t enduseful = 0;
    uint32_t foundino = 0;
    // Bytes the entry needs for its name, which can be less than its record length.
    int foundsize = 0;
};

enum class scan_result { done, found, whiteout, error };

// Scans [s->offset, endsearch).  Reads blocks as it crosses file-system
// block boundaries; *errorp gets a read error.
scan_result scan_range(scan* s, int64_t endsearch, int* errorp) {
    const int64_t bmask = int64_t(s->vdp->v_mount->mnt_stat.f_iosize) - 1;
    struct ulfs_lookup_results* res = &s->dp->i_lookup;
    while (s->offset < endsearch) {
        // A large directory can take long to scan, so the processor is given up when another
        // thread is waiting for it.
        if (curcpu()->ci_want_resched) preempt();
        if ((s->offset & bmask) == 0) {
            if (s->bp != nullptr) brelse(s->bp, 0);
            s->bp = nullptr;
            *errorp = ulfs_blkatoff(s->vdp, s->offset, nullptr, &s->bp, false);
            if (*errorp != 0) return scan_result::error;
            s->inblk = 0;
        }
        // A slot may not cross a directory block, so a run of gaps that has not yet reached the
        // needed size starts again at each 512-byte boundary. A compact result is kept.
        if (s->slot.status == slot_state::none && (s->inblk & (kDirBlk - 1)) == 0) {
            s->slot.offset = -1;
            s->slot.freespace = 0;
        }
        const int64_t bcount = s->bp != nullptr ? int64_t(s->bp->b_bcount) : 0;
        auto* ep = static_cast<uint8_t*>(s->bp != nullptr ? s->bp->b_data : nullptr) + s->inblk;
        if (s->bp == nullptr || !entry_fits(ep, s->inblk, bcount, s->old) ||
            (lfs_dirchk && ulfs_dirbadentry(s->vdp, reinterpret_cast<struct lfs_direct*>(ep), int(s->inblk)))) {
            ulfs_dirbad(s->dp, s->offset, "mangled entry");
            // From inblk 700, which is 188 bytes into its block, the skip is 324 and the scan goes
            // on at 1024. prevoff can stay as it is: an entry at a block start gets ulr_count 0
            // without it.
            const int skip = kDirBlk - int(s->inblk & (kDirBlk - 1));
            s->offset += skip;
            s->inblk += skip;
            continue;
        }
        const int rl = db::reclen(ep);
        const uint32_t eino = db::ino(ep);
        if (s->slot.status != slot_state::found) s->slot.account(s->offset, rl, db::used(ep, s->old));
        if (eino != 0 && db::same_name(ep, s->old, s->cnp->name, s->cnp->namelen)) {
            res->ulr_offset = int32_t(s->offset);
            res->ulr_reclen = rl;
            // Old-format entries have no type to trust, so a whiteout is recognised only in the
            // new layout.
            if (!s->old && db::type(ep, s->old) == LFS_DT_WHT) {
                // A hidden name: not there, but its slot is the one to use.
                s->slot.status = slot_state::found;
                s->slot.offset = s->offset;
                s->slot.size = rl;
                // The scan stops here without having seen the entries behind, so the useful end is
                // put at the end of the search. Otherwise the following create could truncate live
                // names.
                s->enduseful = endsearch;
                s->cnp->flags |= NL_WHITEOUT_FOUND;
                return scan_result::whiteout;
            }
            s->foundino = eino;
            s->foundsize = db::dirsiz(db::namlen(ep, s->old));
            return scan_result::found;
        }
        s->prevoff = s->offset;
        s->offset += rl;
        s->inblk += rl;
        // Free entries do not move the useful end, so empty blocks at the tail stay behind it and
        // can be cut off. A whiteout has a nonzero inode number and counts as used.
        if (eino != 0) s->enduseful = s->offset;
    }
    return scan_result::done;
}

// The name is absent: prepare the results for a create, rename or
// whiteout deletion, or answer ENOENT.
int not_found(scan* s) {
    struct ulfs_lookup_results* res = &s->dp->i_lookup;
    const uint32_t wflags = NL_DO_WHITEOUT | NL_WHITEOUT_FOUND;
    // A directory whose link count is 0 has been removed and gets no new names; the answer is then
    // ENOENT. A delete gets results for an absent name only if a whiteout was found and whiteouts
    // were asked for.
    if (s->last && s->dp->i_nlink != 0 &&
        (s->op == NL_OP_CREATE || s->op == NL_OP_RENAME ||
         (s->op == NL_OP_DELETE && (s->cnp->flags & wflags) == wflags))) {
        // Write permission is settled here, because ulfs_direnter and ulfs_dirremove do not ask
        // for it.
        const int error = VOP_ACCESS(s->vdp, VWRITE, s->cnp->cred);
        if (error != 0) return error;
        // No room in the existing blocks: the name goes to the rounded-up end, and a count of 0
        // tells ulfs_direnter to allocate a block there.
        if (s->slot.status == slot_state::none) {
            res->ulr_offset = int32_t(dirroundup(int64_t(s->dp->i_size)));
            res->ulr_count = 0;
            s->enduseful = res->ulr_offset;
        } else if (s->op == NL_OP_DELETE) {
            res->ulr_offset = int32_t(s->slot.offset);
            res->ulr_count = (s->slot.offset & (kDirBlk - 1)) == 0 ? 0 : int32_t(s->slot.offset - s->prevoff);
        } else {
            res->ulr_offset = int32_t(s->slot.offset);
            res->ulr_count = s->slot.size;
            // The slot may lie behind the last used entry. Without this the truncation in
            // ulfs_direnter could remove the name just entered.
            if (s->enduseful < s->slot.offset + s->slot.size) s->enduseful = s->slot.offset + s->slot.size;
        }
        // Truncation works on whole directory blocks: a useful end of 1100 gives 1536.
        res->ulr_endoff = int32_t(dirroundup(s->enduseful));
        return EJUSTRETURN;
    }
    // A null vnode in the cache records that the name does not exist. A create gets no such
    // record, as it is about to make the name exist.
    if (s->op != NL_OP_CREATE) cache_enter(s->vdp, nullptr, s->cnp->name, s->cnp->namelen, s->cnp->flags);
    return ENOENT;
}

// The vnode of inode ino, referenced and locked; the directory itself
// (one more reference) for its own number.  For "..", the directory is
// unlocked around the load so that no child's lock is held while waiting
// for its parent's.
int get_vnode(scan* s, uint32_t ino, struct vnode** vpp) {
    // The caller already holds this vnode's lock, so loading it through vfs_vget would wait for
    // itself.
    if (s->dp->i_number == ino) {
        vref(s->vdp);
        *vpp = s->vdp;
        return 0;
    }
    struct mount* mp = s->vdp->v_mount;
    const bool dotdot = (s->cnp->flags & NL_DOTDOT) != 0;
    if (dotdot) (void)VOP_UNLOCK(s->vdp);
    const int error = mp->mnt_op->vfs_vget(mp, ino, vpp);
    // The directory is locked again even if the load failed, since the callers go on using it as
    // locked.
    if (dotdot) (void)vn_lock(s->vdp, LK_EXCLUSIVE | LK_RETRY);
    return error;
}

// Undoes get_vnode. The directory itself loses just the extra reference and stays locked for the
// caller; another vnode is also unlocked.
void put_result(struct vnode* vdp, struct vnode* vp) {
    if (vp == vdp) vrele(vp);
    else vput(vp);
}

int found_delete(scan* s, struct vnode** vpp) {
    struct ulfs_lookup_results* res = &s->dp->i_lookup;
    // For an entry at 536 after one at 524 this is 12, and ulfs_dirremove goes back that far to
    // merge the two. An entry at a block start has no predecessor to merge with and gets 0.
    res->ulr_count = (s->offset & (kDirBlk - 1)) == 0 ? 0 : int32_t(s->offset - s->prevoff);
    struct vnode* tdp = nullptr;
    // The target is loaded before the checks because the sticky-bit test needs its owner. From
    // here on each refusal must give it back through put_result.
    int error = get_vnode(s, s->foundino, &tdp);
    if (error != 0) return error;
    error = VOP_ACCESS(s->vdp, VWRITE, s->cnp->cred);
    if (error != 0) {
        put_result(s->vdp, tdp);
        return error;
    }
    if ((s->dp->i_mode & S_ISTXT) != 0 &&
        kauth_authorize_vnode(s->cnp->cred, KAUTH_VNODE_DELETE, tdp, s->vdp,
                              genfs_can_sticky(s->cnp->cred, s->dp->i_uid, LFS_VTOI(tdp)->i_uid)) != 0) {
        put_result(s->vdp, tdp);
        return EPERM;
    }
    *vpp = tdp;
    return 0;
}

int found(scan* s, struct vnode** vpp) {
    struct lfs_inode* dp = s->dp;
    // The scan runs to the rounded-up size and so can find an entry that crosses i_size. With size
    // 500 and an entry of 16 bytes at 496, a writable mount gets its size raised to 512.
    if (s->offset + s->foundsize > int64_t(dp->i_size)) {
        ulfs_dirbad(dp, s->offset, "i_size too small");
        if (writable(s->vdp)) {
            set_size(dp, uint64_t(s->offset + s->foundsize));
            dp->i_state |= IN_CHANGE | IN_UPDATE;
        }
    }
    // The buffer goes before get_vnode, which can sleep on another vnode's lock.
    brelse(s->bp, 0);
    s->bp = nullptr;
    // The next plain lookup starts in this directory block; a hit at 1300 stores 1024.
    if (s->last && s->op == NL_OP_LOOKUP) dp->i_lookup.ulr_diroff = int32_t(s->offset & ~int64_t(kDirBlk - 1));
    // Deletes and renames return before cache_enter, because the name they found is about to
    // change.
    if (s->last && s->op == NL_OP_DELETE) return found_delete(s, vpp);
    if (s->last && s->op == NL_OP_RENAME) {
        const int error = VOP_ACCESS(s->vdp, VWRITE, s->cnp->cred);
        if (error != 0) return error;
        // The entry to be replaced names the directory itself.
        if (s->foundino == dp->i_number) return EISDIR;
        return get_vnode(s, s->foundino, vpp);
    }
    const int error = get_vnode(s, s->foundino, vpp);
    if (error == 0) cache_enter(s->vdp, *vpp, s->cnp->name, s->cnp->namelen, s->cnp->flags);
    return error;
}

int lookup_scan(scan* s, struct vnode** vpp) {
    struct lfs_inode* dp = s->dp;
    struct ulfs_lookup_results* res = &dp->i_lookup;
    const int64_t isize = int64_t(dp->i_size);
    const int64_t bmask = int64_t(s->vdp->v_mount->mnt_stat.f_iosize) - 1;
    int error = 0;
    int passes = 1;
    // A plain lookup starts where the last one had its hit. The other operations need the scan
    // from the beginning, for the free slots and for the previous entry.
    if (s->op == NL_OP_LOOKUP && res->ulr_diroff > 0 && res->ulr_diroff < isize) {
        s->offset = res->ulr_diroff;
        passes = 2;
        s->inblk = s->offset & bmask;
        // scan_range reads a block only on crossing its boundary, so a start inside a block must
        // bring the buffer along.
        if (s->inblk != 0) {
            error = ulfs_blkatoff(s->vdp, s->offset, nullptr, &s->bp, false);
            if (error != 0) return error;
        }
        namecache_count_2passes();
    }
    s->prevoff = s->offset;
    scan_result r = scan_range(s, dirroundup(isize), &error);
    // The second pass covers what the first left out. With ulr_diroff 1024 and size 2048, the
    // passes are 1024 to 2048 and then 0 to 1024.
    if (r == scan_result::done && passes == 2) {
        s->offset = 0;
        namecache_count_pass2();
        r = scan_range(s, res->ulr_diroff, &error);
    }
    switch (r) {
    case scan_result::error:
        return error;
    case scan_result::found:
        return found(s, vpp);
    case scan_result::done:
    // A whiteout also counts as absent; the slot and flags that scan_range set tell not_found the
    // difference.
    case scan_result::whiteout:
        break;
    }
    if (s->bp != nullptr) brelse(s->bp, 0);
    s->bp = nullptr;
    return not_found(s);
}

}  // namespace

// Reports and nothing more: the caller decides whether to skip the entry or to fail with EIO.
void ulfs_dirbad(struct lfs_inode* ip, off_t offset, const char* how) {
    struct mount* mp = LFS_ITOV(ip)->v_mount;
    kern::printf("%s: bad dir ino %llu at offset %d: %s\n", mp->mnt_stat.f_mntonname,
                 static_cast<unsigned long long>(ip->i_number), int(offset), how);
}

// Returns 1 for a bad entry and 0 for a good one. Entries are checked against their 512-byte
// block, so the offset is first reduced to that block.
int ulfs_dirbadentry(struct vnode* dp, struct lfs_direct* ep, int entryoffsetinblk) {
    const bool old = oldfmt(dp);
    const auto* raw = reinterpret_cast<const uint8_t*>(ep);
    const int inblk = entryoffsetinblk & (kDirBlk - 1);
    switch (db::check(raw, inblk, old)) {
    case db::damage::none:
        return 0;
    case db::damage::length:
        kern::printf("First bad, reclen=%#x, DIRSIZ=%lu, namlen=%d, flags=%#x, entryoffsetinblock=%d, "
                     "dirblksiz = %d\n",
                     db::reclen(raw), static_cast<unsigned long>(db::dirsiz(db::namlen(raw, old))),
                     db::namlen(raw, old), dp->v_mount->mnt_flag, entryoffsetinblk, kDirBlk);
        return 1;
    case db::damage::nul:
        kern::printf("Second bad\n");
        return 1;
    // No message of its own; scan_range reports each entry refused here through ulfs_dirbad.
    case db::damage::unended:
        return 1;
    }
    return 1;
}

// Reads the block holding offset. On success the caller owns *bpp and must release or write it; on
// failure *bpp is null.
int ulfs_blkatoff(struct vnode* vp, off_t offset, char** res, struct buf** bpp, bool modify) {
    *bpp = nullptr;
    const int bshift = vp->v_mount->mnt_fs_bshift;
    const int64_t bsize = int64_t(1) << bshift;
    const int64_t lbn = offset >> bshift;
    off_t eof = 0;
    lfs_gop_size(vp, off_t(LFS_VTOI(vp)->i_size), &eof, 0);
    // Bytes of block bn before the end. With 8192-byte blocks and eof 9216, block 0 has 8192,
    // block 1 has 1024, and block 2 gives a negative number, meaning that there is no such block.
    auto size_of = [&](int64_t bn) -> int64_t {
        const int64_t left = eof - (bn << bshift);
        return left < bsize ? left : bsize;
    };
    const int64_t size = size_of(lbn);
    if (offset < 0 || size <= 0) return EIO;
    int64_t rablks[kMaxDirRa];
    int rasizes[kMaxDirRa];
    int nra = 0;
    // A short block is the last one, so there is nothing behind it to read ahead.
    if (size == bsize) {
        const int want = ulfs_dirrablks < kMaxDirRa ? ulfs_dirrablks : kMaxDirRa;
        for (; nra < want; nra++) {
            const int64_t s = size_of(lbn + 1 + nra);
            if (s <= 0) break;
            rablks[nra] = lbn + 1 + nra;
            rasizes[nra] = int(s);
            // A short read-ahead block is still taken, but it ends the list.
            if (s != bsize) {
                nra++;
                break;
            }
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

// Fills a new entry except for d_reclen, which depends on the slot and is left to the code that
// places the entry.
void ulfs_makedirentry(struct lfs_inode* ip, struct componentname* cnp, struct lfs_direct* newdirp) {
    const size_t namlen = cnp->namelen;
    newdirp->d_ino = uint32_t(ip->i_number);
    newdirp->d_namlen = uint8_t(namlen);
    memcpy(newdirp->d_name, cnp->name, namlen);
    // The padding too: it goes to the disk.
    memset(newdirp->d_name + namlen, 0, size_t(db::dirsiz(int(namlen)) - db::kHeader) - namlen);
    // The type is the file-type part of the mode shifted down: a directory, 0040000, gives 4 and a
    // regular file, 0100000, gives 8.
    newdirp->d_type = oldfmt(LFS_ITOV(ip)) ? 0 : uint8_t((ip->i_mode & S_IFMT) >> 12);
}

int ulfs_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* vdp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct lfs_inode* dp = LFS_VTOI(vdp);
    struct mount* mp = vdp->v_mount;
    const uint32_t op = cnp->op & NL_OP_MASK;
    const bool last = (cnp->flags & NL_LAST) != 0;

    *ap->a_vpp = nullptr;
    // Moves on with each call, even one that fails below, since a lookup can replace the results
    // of the one before.
    dp->i_lookupgen++;
    int error = VOP_ACCESS(vdp, VEXEC, cnp->cred);
    if (error != 0) return error;
    // A create is not refused here because the name may already exist; if it is absent, not_found
    // asks for write access.
    if (last && !writable(vdp) && (op == NL_OP_DELETE || op == NL_OP_RENAME)) return EROFS;

    int iswhiteout = 0;
    // A hit with a null vnode is a remembered absence.
    if (cache_lookup(vdp, cnp->name, cnp->namelen, op, cnp->flags, &iswhiteout, ap->a_vpp)) {
        if (iswhiteout) cnp->flags |= NL_WHITEOUT_FOUND;
        return *ap->a_vpp == nullptr ? ENOENT : 0;
    }
    if (iswhiteout) cnp->flags |= NL_WHITEOUT_FOUND;

    (void)fstrans_start(mp, FSTRANS_SHARED);
    scan s{vdp, dp, cnp, op, last, oldfmt(vdp), {}};
    if (last && (op == NL_OP_CREATE || op == NL_OP_RENAME)) {
        s.slot.status = slot_state::none;
        // The room needed is that of the whole entry, header and padding included, not just the
        // name.
        s.slot.needed = db::dirsiz(int(cnp->namelen));
    }
    struct vnode* vp = nullptr;
    error = lookup_scan(&s, &vp);
    if (s.bp != nullptr) brelse(s.bp, 0);
    if (error == 0) {
        // get_vnode returned the vnode locked, but the caller gets it referenced and unlocked. The
        // directory itself keeps the lock the caller came with.
        if (vp != vdp) (void)VOP_UNLOCK(vp);
        *ap->a_vpp = vp;
    }
    fstrans_done(mp);
    return error;
}

int ulfs_direnter(struct vnode* dvp, const struct ulfs_lookup_results* ulr, struct vnode* tvp,
                  struct lfs_direct* dirp, struct componentname* cnp, struct buf* newdirbp) {
    (void)tvp;
    (void)newdirbp;
    struct lfs_inode* dp = LFS_VTOI(dvp);
    const bool old = oldfmt(dvp);
    const int64_t bmask = int64_t(dvp->v_mount->mnt_stat.f_iosize) - 1;
    const int newentrysize = db::dirsiz(dirp->d_namlen);
    struct buf* bp = nullptr;

    if (ulr->ulr_count == 0) {
        // A new directory block at the end.
        if ((ulr->ulr_offset & (kDirBlk - 1)) != 0) panic("ulfs_direnter: newblk");
        int error = lfs_balloc(dvp, off_t(ulr->ulr_offset), kDirBlk, cnp->cred, LFS_B_CLRBUF | kBallocSync, &bp);
        if (error != 0) return error;
        // The directory grows by exactly one directory block, even though the file system
        // allocates in larger units.
        set_size(dp, uint64_t(ulr->ulr_offset) + kDirBlk);
        dp->i_state |= IN_CHANGE | IN_UPDATE;
        uvm_vnp_setsize(dvp, int64_t(dp->i_size));
        // The single entry takes all 512 bytes, so a scan steps from it straight to the next
        // block. Only newentrysize bytes are copied, as the rest was cleared by the allocation.
        dirp->d_reclen = kDirBlk;
        auto* to = static_cast<uint8_t*>(bp->b_data) + (ulr->ulr_offset & bmask);
        memcpy(to, dirp, size_t(newentrysize));
        db::to_disk_layout(to, old);
        error = VOP_BWRITE(bp->b_vp, bp);
        struct timespec ts;
        vfs_timestamp(&ts);
        // The inode with its new size is written after the block. If both writes fail, the error
        // of the block is the one returned.
        const int uerror = lfs_update(dvp, &ts, &ts, UPDATE_DIROP);
        return error != 0 ? error : uerror;
    }

    // A slot found in the last, rounded-up block can reach past i_size, so the size is first
    // raised to cover it; ulfs_blkatoff works from that size.
    if (int64_t(ulr->ulr_offset) + ulr->ulr_count > int64_t(dp->i_size)) {
        set_size(dp, uint64_t(ulr->ulr_offset) + uint64_t(ulr->ulr_count));
        dp->i_state |= IN_CHANGE | IN_UPDATE;
    }
    char* dirbuf = nullptr;
    int error = ulfs_blkatoff(dvp, off_t(ulr->ulr_offset), &dirbuf, &bp, true);
    if (error != 0) return error;
    const int64_t inbuf = ulr->ulr_offset & bmask;
    // The slot must stay in one directory block and in the buffer. Offset 1000 is 488 bytes into
    // its block, so a count of 24 just fits and 28 does not.
    if (ulr->ulr_count < 0 || (ulr->ulr_offset & (kDirBlk - 1)) + ulr->ulr_count > kDirBlk ||
        inbuf + ulr->ulr_count > int64_t(bp->b_bcount))
        panic("ulfs_direnter: compact1");
    int at = 0;
    switch (db::pack_and_insert(reinterpret_cast<uint8_t*>(dirbuf), ulr->ulr_count,
                                reinterpret_cast<const uint8_t*>(dirp), old, &at)) {
    case db::packed::ok:
        break;
    case db::packed::broken:
        // The slot is built from entries a lookup accepted; anything else
        // in it now is damage on the disk, not a state of this code.
        ulfs_dirbad(dp, ulr->ulr_offset, "mangled entry");
        brelse(bp, 0);
        return EIO;
    case db::packed::replace:
        panic("ulfs_direnter: compact1");
    case db::packed::append:
        panic("ulfs_direnter: compact2");
    }
    // The write also gives up the buffer, so no brelse follows it.
    error = VOP_BWRITE(bp->b_vp, bp);
    dp->i_state |= IN_CHANGE | IN_UPDATE;
    // The empty blocks behind the last useful entry go.
    if (error == 0 && ulr->ulr_endoff != 0 && int64_t(ulr->ulr_endoff) < int64_t(dp->i_size))
        (void)lfs_truncate(dvp, off_t(ulr->ulr_endoff), IO_SYNC, cnp->cred);
    return error;
}

// The link count of ip drops only once the block without its name has
// been written: a failed write leaves the name, and the count must go on
// covering it, or a later removal would free a live inode.
int ulfs_dirremove(struct vnode* dvp, const struct ulfs_lookup_results* ulr, struct lfs_inode* ip, int flags,
                   int isrmdir) {
    (void)isrmdir;
    struct lfs_inode* dp = LFS_VTOI(dvp);
    const bool old = oldfmt(dvp);
    struct buf* bp = nullptr;
    char* cp = nullptr;
    int error;
    // The entry keeps its place, name and record length and is turned into a whiteout, so later
    // lookups see the name as hidden.
    if ((flags & NL_DO_WHITEOUT) != 0) {
        error = ulfs_blkatoff(dvp, off_t(ulr->ulr_offset), &cp, &bp, true);
        if (error != 0) return error;
        auto* ep = reinterpret_cast<uint8_t*>(cp);
        db::set_ino(ep, ULFS_WINO);
        db::set_type(ep, old, LFS_DT_WHT);
    } else {
        // Starts at the previous entry, or at the entry itself if ulr_count is 0.
        error = ulfs_blkatoff(dvp, off_t(ulr->ulr_offset - ulr->ulr_count), &cp, &bp, true);
        if (error != 0) return error;
        auto* ep = reinterpret_cast<uint8_t*>(cp);
        // The first entry of a block has no predecessor to absorb it, so inode number 0 marks it
        // free.
        if (ulr->ulr_count == 0) {
            db::set_ino(ep, 0);
        } else {
            // The previous entry must still end where the removed one
            // starts, and absorbing it must keep it inside its block.
            const int inblk = (ulr->ulr_offset - ulr->ulr_count) & (kDirBlk - 1);
            // Removal lengthens the predecessor over the entry: a record of 12 bytes followed by
            // one of 20 becomes one of 32, and scans then step over the old name.
            const int merged = db::reclen(ep) + ulr->ulr_reclen;
            if (db::reclen(ep) != ulr->ulr_count || merged > kDirBlk - inblk) {
                ulfs_dirbad(dp, ulr->ulr_offset, "mangled entry");
                brelse(bp, 0);
                return EIO;
            }
            db::set_reclen(ep, merged);
        }
    }
    error = VOP_BWRITE(bp->b_vp, bp);
    dp->i_state |= IN_CHANGE | IN_UPDATE;
    // ip is null when a whiteout is deleted, which has no inode to lose a link.
    if (ip != nullptr && error == 0) {
        drop_link(ip);
        maybe_snapgone(ip);
    }
    return error;
}

// Points an existing name at another inode. The name and record length stay, so no free slot is
// needed. oip is the inode that loses the name and must not be null; as in ulfs_dirremove, its
// count drops only after a good write.
int ulfs_dirrewrite(struct lfs_inode* dp, off_t offset, struct lfs_inode* oip, uint64_t newinum, int newtype,
                    int isrmdir, int iflags) {
    (void)isrmdir;
    struct vnode* vdp = LFS_ITOV(dp);
    struct buf* bp = nullptr;
    char* cp = nullptr;
    int error = ulfs_blkatoff(vdp, offset, &cp, &bp, true);
    if (error != 0) return error;
    auto* ep = reinterpret_cast<uint8_t*>(cp);
    db::set_ino(ep, uint32_t(newinum));
    db::set_type(ep, oldfmt(vdp), uint8_t(newtype));
    error = VOP_BWRITE(bp->b_vp, bp);
    dp->i_state |= uint32_t(iflags);
    if (error == 0) {
        drop_link(oip);
        maybe_snapgone(oip);
    }
    return error;
}

int ulfs_dirempty(struct lfs_inode* ip, uint64_t parentino, kauth_cred_t cred) {
    struct vnode* vp = LFS_ITOV(ip);
    const bool old = oldfmt(vp);
    // Room for the header and a name of up to two characters, which is enough to recognise "." and
    // "..". Longer names are refused by their length alone.
    uint8_t ent[db::dirsiz(1)];
    for (int64_t off = 0; off < int64_t(ip->i_size);) {
        size_t resid = 0;
        const int error =
            vn_rdwr(UIO_READ, vp, ent, int(sizeof(ent)), off, UIO_SYSSPACE, IO_NODELOCKED, cred, &resid, nullptr);
        // A failed or short read counts as not empty, so rmdir refuses instead of removing a
        // directory it could not check.
        if (error != 0 || resid != 0) return 0;
        const int rl = db::reclen(ent);
        if (rl == 0) return 0;
        off += rl;
        const uint32_t eino = db::ino(ent);
        // Free entries and whiteouts hold no file and do not keep a directory from being empty.
        if (eino == 0 || eino == ULFS_WINO) continue;
        const int nl = db::namlen(ent, old);
        const char* nm = db::name(ent);
        if (nl > 2 || nl == 0 || nm[0] != '.') return 0;
        // The dot entries are also checked for where they point: "." to this directory and ".." to
        // the given parent. A mismatch counts as not empty.
        if (nl == 1) {
            if (eino != ip->i_number) return 0;
        } else if (nm[1] != '.' || eino != parentino) {
            return 0;
        }
    }
    return 1;
}
