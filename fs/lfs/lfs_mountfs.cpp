// Building a mounted log-structured file system from its superblocks: the
// search for the primary, the choice between the two copies, the in-core
// record and its per-segment flags.
//
// Without roll-forward the mount trusts only a finished checkpoint: of the
// two superblocks the older one is taken, since the newer may describe a
// checkpoint whose last writes never landed.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/lfs_vfsops_int.h"
#include "fs/lfs/ulfs_extern.h"
#include "fs/lfs/ulfsmount.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

namespace {

constexpr uint32_t kMinBlock = 512;
constexpr uint32_t kMaxBlock = 65536;
// Shifts 9 to 16 mean fragments of 512 to 65536 bytes. The lower bound also keeps unit / 512 in
// read_alternate at 1 or more.
constexpr uint32_t kMinFragShift = 9;
constexpr uint32_t kMaxFragShift = 16;

// The checks every copy must pass before any field of it is used.
int sb_basic_ok(const struct lfs_superblock* sb) {
    if (sb->magic != LFS_MAGIC || sb->block_size < kMinBlock || sb->block_size > kMaxBlock ||
        sb->version > LFS_VERSION || sb->version < 1 || sb->inode_format != 0)
        return EINVAL;
    // Version 2 addresses are shifted by frag_shift before anything else
    // is checked.
    if (sb->version >= 2 && (sb->frag_shift < kMinFragShift || sb->frag_shift > kMaxFragShift))
        return EINVAL;
    return 0;
}

// Bytes of one superblock address unit.
uint32_t sb_unit(const struct lfs_superblock* sb) { return sb->version == 1 ? 512u : 1u << sb->frag_shift; }

// On a failed read the buffer is given back here and *bpp is null, so a caller owes a release only
// after success.
int read_area(struct vnode* devvp, int64_t sector, struct buf** bpp) {
    *bpp = nullptr;
    int error = bread(devvp, sector, LFS_SBPAD, NOCRED, 0, bpp);
    if (error != 0 && *bpp != nullptr) {
        brelse(*bpp, 0);
        *bpp = nullptr;
    }
    return error;
}

// BC_INVAL drops the cached contents, so a later read of the area goes to the device. Clearing the
// pointer makes a second call harmless.
void release_area(struct buf** bpp) {
    if (*bpp != nullptr) brelse(*bpp, BC_INVAL);
    *bpp = nullptr;
}

// The result points into the buffer's data and dies with it: copy what is needed before
// release_area.
const struct lfs_superblock* area_sb(struct buf* bp) { return static_cast<const struct lfs_superblock*>(bp->b_data); }

// The primary: sector 16, or once the sector its sb_addrs[0] names.  Two
// superblocks naming each other are refused instead of followed forever.
int read_primary(struct vnode* devvp, struct buf** bpp) {
    int64_t sector = LFS_SB_SECTOR;
    // One move is allowed. If sector 16 names 32 and 32 names itself, the second pass returns 32.
    // If 32 names 16 again, moves is 1 and the result is EINVAL. On success the buffer stays held
    // for the caller.
    for (int moves = 0;; moves++) {
        int error = read_area(devvp, sector, bpp);
        if (error != 0) return error;
        const struct lfs_superblock* sb = area_sb(*bpp);
        error = sb_basic_ok(sb);
        if (error == 0 && sb->version == 1) return 0;
        // The address is converted only after the basic checks pass, because the conversion
        // depends on fields they cover.
        const int64_t named = error == 0 ? lfs_fsbtodb(sb, sb->sb_addrs[0]) : sector;
        if (error == 0 && named == sector) return 0;
        release_area(bpp);
        if (error != 0 || moves == 1 || named <= 0) return EINVAL;
        sector = named;
    }
}

int read_alternate(struct vnode* devvp, const struct lfs_superblock* primary, struct buf** bpp) {
    const int64_t unit = sb_unit(primary);
    const int64_t area = LFS_SBPAD / unit;
    const int64_t alt = primary->sb_addrs[1];
    // The alternate must lie more than two superblock areas into the device. With an area of 8
    // units, address 16 is refused and 17 is accepted.
    if (alt == 0 || alt - area <= area) return EINVAL;
    // Addresses count units while bread takes 512-byte sectors: with 2048-byte fragments address
    // 100 is sector 400, and in version 1 the factor is 1.
    return read_area(devvp, alt * (unit / 512), bpp);
}

// Version 1 stores the checkpoint time in v1_tstamp only.
// The primary's version says which field orders the two.
uint64_t sb_age(const struct lfs_superblock* sb, uint32_t version) {
    return version == 1 ? sb->v1_tstamp : sb->serial;
}

// Gives a version 1 record the fields that later code reads whatever the version. It changes the
// in-core copy, after the choice between the two has been made.
void fill_v1(struct lfs_superblock* sb) {
    sb->summary_size = LFS_V1_SUMMARY_SIZE;
    sb->inode_block_size = sb->block_size;
    sb->seg0_addr = sb->sb_addrs[0];
    sb->tstamp = sb->v1_tstamp;
    sb->v1_frag_addr_shift = 0;
}

// Reads both copies and returns the record of the one the mount takes.
int choose_superblock(struct vnode* devvp, struct lfs_fs** fsp) {
    struct buf* pbp = nullptr;
    struct buf* abp = nullptr;
    int error = read_primary(devvp, &pbp);
    if (error != 0) return error;
    error = read_alternate(devvp, area_sb(pbp), &abp);
    if (error != 0) {
        release_area(&pbp);
        return error;
    }
    const struct lfs_superblock* chosen = area_sb(pbp);
    const uint32_t version = chosen->version;
    // The comparison is strict, so equal ages keep the primary. Serials 8 in the primary and 7 in
    // the alternate select the alternate; 7 and 7 select the primary.
    if (sb_age(area_sb(abp), version) < sb_age(chosen, version)) chosen = area_sb(abp);
    // The primary passed this in read_primary already; the call matters when the alternate was
    // chosen.
    error = sb_basic_ok(chosen);
    if (error == 0) {
        auto* fs = static_cast<struct lfs_fs*>(kmem_zalloc(sizeof(struct lfs_fs), KM_SLEEPOK));
        // The copy lets both buffers go below. The caller owns the new record; on an error *fsp is
        // left as it was.
        memcpy(&fs->sb, chosen, sizeof fs->sb);
        *fsp = fs;
    }
    release_area(&pbp);
    release_area(&abp);
    return error;
}

// Shift from a block pointer to a 512-byte sector, through the one
// conversion every address takes.
uint32_t bptr_shift(const struct lfs_superblock* sb) {
    // Counting trailing zeros gives the exact shift for a power of two: a unit of 4 sectors gives
    // 2. The converted value must not be zero, for which the builtin is undefined.
    return static_cast<uint32_t>(__builtin_ctzll(static_cast<unsigned long long>(lfs_fsbtodb(sb, 1))));
}

void fill_geometry(struct lfs_fs* fs) {
    const struct lfs_superblock* sb = &fs->sb;
    fs->um_flags = 0;
    fs->um_nindir = sb->addrs_per_block;
    fs->um_lognindir = static_cast<uint32_t>(__builtin_ctz(sb->addrs_per_block));
    // Must be set before um_seqinc, which shifts by it. With 4 fragments per block and 4 sectors
    // per fragment, that is 16 >> 2 = 4 units.
    fs->um_bptrtodb = bptr_shift(sb);
    // Address units per block: version 1 counts sectors, not fragments.
    fs->um_seqinc = static_cast<uint32_t>(lfs_fsbtodb(sb, static_cast<lfs_daddr_t>(sb->frags_per_block)) >>
                                          fs->um_bptrtodb);
    fs->um_maxsymlinklen = sb->max_symlink_len;
    fs->um_dirblksiz = 512;
    fs->um_maxfilesize = sb->max_file_size;
}

void init_record(struct lfs_fs* fs, bool ronly) {
    // Counts inodes marked modified in core, as lfs_getpages does, so a value carried in from disk
    // means nothing to a new mount.
    fs->sb.uncommitted_inodes = 0;
    fs->dev_block_size = 512;
    // From here on the record holds locks and a condition variable, so it must be freed through
    // free_record and no longer by kmem_free alone.
    rw_init(&fs->frag_lock);
    rw_init(&fs->ifile_lock);
    cv_init(&fs->stop_cv, "lfsstop");
    fs->read_only = ronly ? 1 : 0;
    fs->sb_modified = ronly ? 0 : 1;
    fs->active_sb = 0;
    fill_geometry(fs);
}

void fill_mount(struct mount* mp, struct vnode* devvp, struct ulfs_mount* ump) {
    struct lfs_fs* fs = ump->um_lfs;
    const uint64_t dev = devvp->v_specnode->sp_rdev;
    mp->mnt_data = ump;
    mp->mnt_stat.f_fsidx[0] = static_cast<uint32_t>(dev);
    mp->mnt_stat.f_fsidx[1] = static_cast<uint32_t>(makefstype(lfs_vfsops.vfs_name));
    mp->mnt_stat.f_fsid = mp->mnt_stat.f_fsidx[0];
    mp->mnt_stat.f_namemax = 255;
    mp->mnt_stat.f_iosize = fs->sb.block_size;
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_dev_bshift = 9;
    // lfs_gop_write uses this shift to turn offsets in regular files into logical block numbers.
    mp->mnt_fs_bshift = static_cast<int>(fs->sb.block_shift);
    if (fs->sb.max_symlink_len > 0) mp->mnt_iflag |= IMNT_DTYPE;
    ump->um_mountp = mp;
    ump->um_dev = dev;
    ump->um_devvp = devvp;
    ump->um_fstype = ULFS_DINODE_FORMAT;
    ump->um_spare[0] = ump->um_spare[1] = 0;
}

// Allocation and freeing both take their size from here, so seg_count must not change while the
// arrays exist.
size_t seg_flags_bytes(const struct lfs_fs* fs) { return static_cast<size_t>(fs->sb.seg_count) * sizeof(uint32_t); }

// Read-only: the flags as they are.  Writable: stale active and invalid
// marks from an earlier mount are dropped and written back.
void load_seg_flags(struct lfs_fs* fs) {
    // Both arrays start zeroed; the loop below fills only the first.
    for (int i = 0; i < 2; i++) fs->seg_flags[i] = static_cast<uint32_t*>(kmem_zalloc(seg_flags_bytes(fs), KM_SLEEPOK));
    for (uint32_t sn = 0; sn < fs->sb.seg_count; sn++) {
        struct buf* bp = nullptr;
        struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
        if (fs->read_only) {
            fs->seg_flags[0][sn] = su->su_flags;
            brelse(bp, 0);
            continue;
        }
        const uint32_t old = su->su_flags;
        // The empty mark is recomputed from the live byte count. An entry with no live bytes
        // marked active and dirty ends up dirty and empty.
        uint32_t flags = su->su_nbytes == 0 ? old | SEGUSE_EMPTY : old & ~SEGUSE_EMPTY;
        if (flags & (SEGUSE_ACTIVE | SEGUSE_INVAL)) flags &= ~(SEGUSE_ACTIVE | SEGUSE_INVAL);
        fs->seg_flags[0][sn] = flags;
        // An entry that did not change is released without being written, so only corrected ones
        // dirty the segment table.
        if (flags == old) {
            brelse(bp, 0);
            continue;
        }
        su->su_flags = flags;
        lfs_seguse_put(fs, sn, su, bp);
    }
}

void free_seg_flags(struct lfs_fs* fs) {
    for (int i = 0; i < 2; i++) {
        // The arrays may still be null: undo_mount gets here when the ifile failed to load, before
        // load_seg_flags allocated them.
        if (fs->seg_flags[i] != nullptr) kmem_free(fs->seg_flags[i], seg_flags_bytes(fs));
        fs->seg_flags[i] = nullptr;
    }
}

// The cleaner information restated from the superblock, and the segment
// of the log head marked as the one being filled.
void finish_writable(struct lfs_fs* fs) {
    struct buf* bp = nullptr;
    struct lfs_cleaner_info* cip = lfs_cleaner_info_get(fs, &bp);
    cip->clean = fs->sb.clean_segs;
    cip->dirty = fs->sb.seg_count - fs->sb.clean_segs;
    cip->avail = fs->sb.avail_frags;
    cip->bfree = fs->sb.free_frags;
    lfs_cleaner_info_put(fs, bp);

    // log_offset is an address, turned here into the number of the segment that holds it.
    const uint32_t sn = lfs_dtosn(&fs->sb, fs->sb.log_offset);
    struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
    su->su_flags |= SEGUSE_ACTIVE | SEGUSE_DIRTY;
    lfs_seguse_put(fs, sn, su, bp);
    // One matches the table: load_seg_flags cleared the active marks and the lines above set a
    // single one.
    fs->active_segs = 1;
}

void end_rollforward(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    fs->state_flags &= static_cast<uint8_t>(~LFS_RFW_PENDING);
    fs->rollforward_pid = 0;
    // Sleepers wait on the address of the pid field. Flag and pid change first, under lfs_lock, so
    // a woken thread that takes the lock sees the final state.
    wakeup(&fs->rollforward_pid);
    mutex_exit(&lfs_lock);
}

void free_record(struct lfs_fs* fs) {
    // Goes first because the array size is computed from the record freed at the end.
    free_seg_flags(fs);
    cv_destroy(&fs->stop_cv);
    rw_destroy(&fs->frag_lock);
    rw_destroy(&fs->ifile_lock);
    kmem_free(fs, sizeof *fs);
}

// What the mount built before its ifile failed to load.
void undo_mount(struct mount* mp, struct vnode* devvp, struct ulfs_mount* ump) {
    // Fetched before ump is freed. The pointers from the device node and the mount are cleared
    // too, so neither is left referring to freed memory.
    struct lfs_fs* fs = ump->um_lfs;
    lfs_free_resblks(fs);
    spec_node_setmountedfs(devvp, nullptr);
    free_record(fs);
    kmem_free(ump, sizeof *ump);
    mp->mnt_data = nullptr;
}

// The version rules decided for images: a version-1 volume is read only.
int check_record(const struct lfs_fs* fs, bool ronly) {
    int error = lfs_sb_fields_ok(&fs->sb);
    if (error != 0) return error;
    if (fs->sb.version == 1 && !ronly) return EROFS;
    if (!ronly) return lfs_bufmem_check(&fs->sb, bufmem_lowater);
    return 0;
}

int load_ifile(struct mount* mp, struct lfs_fs* fs) {
    struct vnode* vp = nullptr;
    int error = lfs_vget(mp, LFS_IFILE_INUM, &vp);
    if (error != 0) return error;
    // The vnode is kept for the life of the mount. It arrives locked, and lfs_mountfs unlocks it
    // once the tables are set up.
    fs->ifile_vnode = vp;
    return 0;
}

}  // namespace

// Half the minimum plus one, at least 15, but below the minimum itself: 40 gives 21, 20 gives 15
// and 10 gives 9. For 0 the last step is skipped, as the subtraction would wrap, and the result is
// 15.
uint32_t lfs_default_reserved_segs(uint32_t min_free_segs) {
    uint32_t n = min_free_segs / 2 + 1;
    if (n < 15) n = 15;
    if (min_free_segs >= 1 && n > min_free_segs - 1) n = min_free_segs - 1;
    return n;
}

int lfs_bufmem_check(const struct lfs_superblock* sb, uint64_t lowater) {
    // Signed, so a small lowater gives a negative room and EFBIG instead of wrapping. With
    // 8192-byte blocks the need is 73728, so lowater must be at least 458752.
    const int64_t room = static_cast<int64_t>(lowater / 4) - 40960;
    const int64_t need = ((static_cast<int64_t>(9) << sb->block_shift) >> sb->frag_shift) << sb->frag_shift;
    return room < need ? EFBIG : 0;
}

uint64_t lfs_ifile_nentries(const struct lfs_fs* fs) {
    if (fs->ifile_vnode == nullptr) return 0;
    const uint64_t blocks = LFS_VTOI(fs->ifile_vnode)->i_size >> fs->sb.block_shift;
    const uint64_t tables = static_cast<uint64_t>(fs->sb.cleaner_info_blocks) + fs->sb.seg_table_blocks;
    // The cleaner and segment tables take up blocks ahead of the inode entries. With 10 blocks, 3
    // of them tables, and 100 entries per block the result is 700. The comparison keeps a short
    // ifile from wrapping.
    return blocks > tables ? (blocks - tables) * fs->sb.ifile_per_block : 0;
}


int lfs_mountfs(struct vnode* devvp, struct mount* mp, struct lwp* l) {
    const bool ronly = (mp->mnt_flag & MNT_RDONLY) != 0;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // V_SAVE writes dirty buffers out before dropping them, so the superblocks are then read from
    // the device as it stands.
    int error = vinvalbuf(devvp, V_SAVE, l != nullptr ? l->l_cred : NOCRED, l, false, 0);
    (void)VOP_UNLOCK(devvp);
    if (error != 0) return error;

    struct lfs_fs* fs = nullptr;
    error = choose_superblock(devvp, &fs);
    if (error != 0) return error;
    if (fs->sb.version == 1) fill_v1(&fs->sb);
    // lfs_gop_write refuses pages while clean_segs is below this number, unless the vnode is
    // dying; a zero would disable that check.
    if (fs->sb.reserved_segs == 0) fs->sb.reserved_segs = lfs_default_reserved_segs(fs->sb.min_free_segs);
    error = check_record(fs, ronly);
    if (error != 0) {
        // Nothing but the record exists yet, so a plain free is enough.
        kmem_free(fs, sizeof *fs);
        return error;
    }
    if (l != nullptr) {
        mutex_enter(&lfs_lock);
        fs->state_flags |= LFS_RFW_PENDING;
        fs->rollforward_pid = l->l_proc->p_pid;
        mutex_exit(&lfs_lock);
    }
    auto* ump = static_cast<struct ulfs_mount*>(kmem_zalloc(sizeof(struct ulfs_mount), KM_SLEEPOK));
    ump->um_lfs = fs;
    init_record(fs, ronly);
    fill_mount(mp, devvp, ump);
    spec_node_setmountedfs(devvp, mp);
    lfs_setup_resblks(fs);
    {
        // The queues must be valid before load_ifile brings in the first inode, since inodes link
        // into them.
        mutex_enter(&lfs_lock);
        ihead_init(fs->dirop_chain);
        ihead_init(fs->paging_chain);
        mutex_exit(&lfs_lock);
    }
    fs->seguse_deltas = nullptr;

    error = load_ifile(mp, fs);
    if (error != 0) {
        undo_mount(mp, devvp, ump);
        return error;
    }
    lfs_order_freelist(fs);
    load_seg_flags(fs);
    if (!ronly) {
        // Both copies are written without the clean flag, so whichever one the next mount picks
        // shows that the volume was in use. A read-only mount writes neither.
        fs->sb.persistent_flags &= static_cast<uint16_t>(~LFS_PF_CLEAN);
        lfs_writesuper(fs, fs->sb.sb_addrs[0]);
        lfs_writesuper(fs, fs->sb.sb_addrs[1]);
    }
    end_rollforward(fs);
    // Must follow load_seg_flags, which would otherwise clear the active mark set here.
    if (!ronly) finish_writable(fs);
    (void)VOP_UNLOCK(fs->ifile_vnode);

    lfs_writerd_start();
    kern::printf("WARNING: the log-structured file system is experimental\n"
                 "WARNING: it may cause system crashes and/or corrupt data\n");
    return 0;
}
