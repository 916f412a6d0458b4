// Where new blocks and inodes of an ext2 volume go, and how they come back.
//
// The free counts live three times over: in the group's bitmap block, in
// the in-core descriptor array and in the in-core superblock.  Every change
// updates all three and sets e2s_modified, so that sync and unmount write
// the descriptors and superblock; bitmap blocks are delayed writes.  No
// lock guards the counters: callers hold the vnode locks of their
// operation, and a bitmap's buffer is held busy from its read to its write,
// which orders allocations within one group.
//
// Bitmaps and descriptors come from the disk.  A map that contradicts its
// counts, a block freed twice or a number outside the volume is reported
// through ext2fs_fserr_corrupt: the operation fails with EIO before any
// bitmap or counter changes, and a writable volume is marked for a check.

#include <stdarg.h>
#include <stdint.h>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_alloc_int.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

using namespace ext2fs_blk;

namespace {

constexpr int kIFMT = 0xf000;
constexpr int kIFDIR = 0x4000;
constexpr uint32_t kFirstIno = 11;

// A group allocator's answer when its map is damaged: the search stops
// there and the caller fails with EIO (the report has been made).
constexpr int64_t kCorrupt = -1;

// The kernel's own requests come without a credential (or with a reserved
// one): they act as the system, never as a user.
bool kernel_cred(kauth_cred_t cred) {
    return cred == nullptr || cred == KAUTH_CRED_NONE || cred == KAUTH_CRED_INTERNAL;
}

int cred_uid(kauth_cred_t cred) { return kernel_cred(cred) ? 0 : static_cast<int>(kauth_cred_geteuid(cred)); }

void fserr(struct ext2fs_state* fs, int uid, const char* cp) {
    log(LOG_ERR, "uid %d on %s: %s\n", uid, fs->e2s_mnt_path, cp);
}

bool reserve_refused(struct ext2fs_state* fs, kauth_cred_t cred) {
    return sb(fs).s_free_blocks_count <= sb(fs).s_r_blocks_count && !kernel_cred(cred) &&
           kauth_authorize_system(cred, KAUTH_SYSTEM_FS_RESERVEDSPACE, 0, nullptr, nullptr, nullptr) != 0;
}

[[nodiscard]] int read_map(struct inode* ip, uint32_t blk, struct buf** bpp) {
    struct ext2fs_state* fs = ip->i_e2fs;
    // A descriptor naming a map outside the volume counts as unreadable.
    if (blk == 0 || blk >= sb(fs).s_blocks_count) {
        *bpp = nullptr;
        return EIO;
    }
    return bread(ip->i_devvp, EXT2_FSBTODB(fs, blk), fs->e2s_bsize, nullptr, B_MODIFY, bpp);
}

// The lowest clear bit of a map byte, or -1.
int lowest_clear(uint8_t byte) {
    for (int bit = 0; bit < 8; bit++)
        if ((byte & (1u << bit)) == 0) return bit;
    return -1;
}

// Any free bit of a block bitmap, searched from byte start to the end and
// then from the beginning through start; kCorrupt (reported) when the map
// has none although the group counts free blocks.
int64_t mapsearch(struct ext2fs_state* fs, const uint8_t* map, uint32_t start) {
    const uint32_t len = maplen(fs, sb(fs).s_frags_per_group);
    if (start >= len) start = 0;
    int64_t loc = -1;
    for (uint32_t i = start; i < len && loc < 0; i++)
        if (map[i] != 0xff) loc = i;
    for (uint32_t i = 0; i <= start && i < len && loc < 0; i++)
        if (map[i] != 0xff) loc = i;
    if (loc < 0) {
        kern::printf("start = %d, len = %d, fs = %s\n", 0, static_cast<int>(start + 1), fs->e2s_mnt_path);
        (void)ext2fs_fserr_corrupt(fs, "ext2fs_alloccg: map corrupted");
        return kCorrupt;
    }
    const int bit = lowest_clear(map[loc]);
    if (bit < 0) {
        kern::printf("fs = %s\n", fs->e2s_mnt_path);
        (void)ext2fs_fserr_corrupt(fs, "ext2fs_mapsearch: block not in map");
        return kCorrupt;
    }
    return loc * 8 + bit;
}

// The in-group index to take in a block bitmap, or -1 / kCorrupt.
int64_t pick_block(struct ext2fs_state* fs, uint32_t cg, const uint8_t* map, int64_t bpref) {
    uint32_t pref = 0;
    if (bpref != 0 && static_cast<uint64_t>(bpref) >= sb(fs).s_first_data_block && ext2_dtog(fs, bpref) == cg) {
        pref = ext2_dtogd(fs, bpref);
        if (isclr(map, pref)) return pref;
    }
    // Eight free blocks in a row first, so that a file's blocks can follow
    // one another.
    const uint32_t len = maplen(fs, sb(fs).s_frags_per_group);
    const uint32_t start = pref / 8 < len ? pref / 8 : 0;
    for (uint32_t i = start; i < len; i++)
        if (map[i] == 0) return static_cast<int64_t>(i) * 8;
    for (uint32_t i = 0; i < start; i++)
        if (map[i] == 0) return static_cast<int64_t>(i) * 8;
    return mapsearch(fs, map, start);
}

// The group chosen for a new directory: among those with at least the
// average number of free inodes, the one with the most free blocks.
uint32_t dirpref(struct ext2fs_state* fs) {
    const uint32_t ncg = static_cast<uint32_t>(fs->e2s_ncg);
    const uint32_t avgifree = sb(fs).s_free_inodes_count / ncg;
    uint32_t best = 0;
    int64_t maxbfree = -1;
    for (uint32_t cg = 0; cg < ncg; cg++) {
        if (gd(fs, cg).bg_free_inodes_count < avgifree) continue;
        if (static_cast<int64_t>(gd(fs, cg).bg_free_blocks_count) > maxbfree) {
            maxbfree = gd(fs, cg).bg_free_blocks_count;
            best = cg;
        }
    }
    return best;
}

// The bit to take in an inode bitmap from q on, or kCorrupt.
int64_t pick_inode(struct ext2fs_state* fs, uint32_t cg, int64_t ipref, const uint8_t* map, uint32_t q) {
    const uint32_t ipg = sb(fs).s_inodes_per_group;
    const uint32_t all = maplen(fs, ipg);
    const uint32_t start = q / 8;
    uint32_t end = start + (ipg - q + 7) / 8;
    if (end > all) end = all;
    int64_t loc = -1;
    for (uint32_t i = start; i < end && loc < 0; i++)
        if (map[i] != 0xff) loc = i;
    for (uint32_t i = 0; i <= start && i < all && loc < 0; i++)
        if (map[i] != 0xff) loc = i;
    if (loc < 0) {
        kern::printf("cg = %d, ipref = %lld, fs = %s\n", static_cast<int>(cg), static_cast<long long>(ipref),
                     fs->e2s_mnt_path);
        (void)ext2fs_fserr_corrupt(fs, "ext2fs_nodealloccg: map corrupted");
        return kCorrupt;
    }
    const int bit = lowest_clear(map[loc]);
    if (bit < 0) {
        kern::printf("fs = %s\n", fs->e2s_mnt_path);
        (void)ext2fs_fserr_corrupt(fs, "ext2fs_nodealloccg: block not in map");
        return kCorrupt;
    }
    return loc * 8 + bit;
}

}  // namespace

int ext2fs_fserr_corrupt(struct ext2fs_state* fs, const char* fmt, ...) {
    // One line, whether or not the caller's message ends its own.
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    (void)kern::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    size_t n = strlen(line);
    while (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    kern::printf("%s\n", line);
    if (!fs->e2s_read_only) {
        fs->e2s_sb.s_state |= E2FS_STATE_ERRORS;
        fs->e2s_modified = 1;
    }
    return EIO;
}

bool ext2fs_blk::bad_daddr(const struct ext2fs_state* fs, uint64_t b) {
    if (b >= sb(fs).s_blocks_count || b < sb(fs).s_first_data_block) return true;
    const uint32_t cg = ext2_dtog(fs, b);
    if (cg >= static_cast<uint32_t>(fs->e2s_ncg)) return true;
    const struct ext2fs_group_desc& g = gd(fs, cg);
    if (b == g.bg_block_bitmap || b == g.bg_inode_bitmap) return true;
    if (b >= g.bg_inode_table && b < static_cast<uint64_t>(g.bg_inode_table) + static_cast<uint32_t>(fs->e2s_itpg))
        return true;
    if (!ext2fs_cg_has_sb(fs, cg)) return false;
    // The copy of the superblock and the descriptor blocks, with those
    // kept for growing the table.
    uint64_t meta = 1 + static_cast<uint32_t>(fs->e2s_ngdb);
    if (EXT2F_HAS_COMPAT(fs, EXT2F_COMPAT_RESIZE_INODE)) meta += sb(fs).s_reserved_gdt_blocks;
    return b < ext2_cgbase(fs, cg) + meta;
}

int ext2fs_blk::check_ptr(struct inode* ip, uint64_t b) {
    struct ext2fs_state* fs = ip->i_e2fs;
    if (b == 0 || !bad_daddr(fs, b)) return 0;
    return ext2fs_fserr_corrupt(fs, "%s: inode %llu: bad block pointer %llu", fs->e2s_mnt_path,
                                static_cast<unsigned long long>(ip->i_number), static_cast<unsigned long long>(b));
}

// ---------------------------------------------------------------------------
// Blocks

int64_t ext2fs_blkpref(struct inode* ip, int64_t lbn, int indx, const uint32_t* bap) {
    struct ext2fs_state* fs = ip->i_e2fs;
    // Keep consecutive logical blocks consecutive on the disk.
    if (ip->i_ext.e2fs_last_blk != 0 && lbn == ip->i_ext.e2fs_last_lblk + 1) return ip->i_ext.e2fs_last_blk + 1;
    if (bap != nullptr) {
        for (int i = indx; i >= 0; i--)
            if (bap[i] != 0) return static_cast<int64_t>(bap[i]) + 1;
    }
    const uint32_t cg = ext2_ino_to_cg(fs, ip->i_number);
    return static_cast<int64_t>(cg) * sb(fs).s_blocks_per_group + sb(fs).s_first_data_block + 1;
}

int64_t ext2fs_hashalloc(struct inode* ip, int cg, int64_t pref, int size, ext2fs_allocator_t allocator) {
    const int ncg = ip->i_e2fs->e2s_ncg;
    int64_t result = allocator(ip, cg, pref, size);
    if (result != 0) return result;
    const int icg = cg;
    // Quadratic rehash: groups far apart first, so that a full area of the
    // disk is left quickly.
    for (int i = 1; i < ncg; i *= 2) {
        cg += i;
        if (cg >= ncg) cg -= ncg;
        result = allocator(ip, cg, 0, size);
        if (result != 0) return result;
    }
    // Then every group in turn, so that no free space is missed.
    cg = (icg + 2) % ncg;
    for (int i = 2; i < ncg; i++) {
        result = allocator(ip, cg, 0, size);
        if (result != 0) return result;
        if (++cg == ncg) cg = 0;
    }
    return 0;
}

int64_t ext2fs_alloccg(struct inode* ip, int cg, int64_t bpref, int size) {
    struct ext2fs_state* fs = ip->i_e2fs;
    (void)size;
    if (gd(fs, cg).bg_free_blocks_count == 0) return 0;
    struct buf* bp;
    if (read_map(ip, gd(fs, cg).bg_block_bitmap, &bp) != 0) return 0;
    // Another allocation may have taken the group's last block while the
    // read slept: a full group then, not a damaged map.
    if (gd(fs, cg).bg_free_blocks_count == 0) {
        brelse(bp, 0);
        return 0;
    }
    auto* map = static_cast<uint8_t*>(bp->b_data);
    const int64_t idx = pick_block(fs, static_cast<uint32_t>(cg), map, bpref);
    const uint64_t bno = static_cast<uint64_t>(cg) * sb(fs).s_frags_per_group + sb(fs).s_first_data_block +
                         static_cast<uint64_t>(idx);
    if (idx == kCorrupt || idx >= sb(fs).s_frags_per_group || bno >= sb(fs).s_blocks_count) {
        // A clear bit past the end of the volume is damage as well.
        if (idx != kCorrupt)
            (void)ext2fs_fserr_corrupt(fs, "%s: group %d: free bit %lld outside the volume", fs->e2s_mnt_path, cg,
                                       static_cast<long long>(idx));
        brelse(bp, 0);
        return kCorrupt;
    }
    setbit(map, static_cast<uint32_t>(idx));
    fs->e2s_sb.s_free_blocks_count--;
    gd(fs, cg).bg_free_blocks_count--;
    fs->e2s_modified = 1;
    bdwrite(bp);
    return static_cast<int64_t>(bno);
}

int ext2fs_alloc(struct inode* ip, int64_t lbn, int64_t bpref, kauth_cred_t cred, int64_t* bnp) {
    struct ext2fs_state* fs = ip->i_e2fs;
    (void)lbn;
    *bnp = 0;
    if (sb(fs).s_free_blocks_count != 0 && !reserve_refused(fs, cred)) {
        // A preference comes from a neighbouring pointer, which may be
        // damaged: one outside the volume names no group.
        int cg;
        if (bpref != 0 && static_cast<uint64_t>(bpref) < sb(fs).s_blocks_count &&
            static_cast<uint64_t>(bpref) >= sb(fs).s_first_data_block) {
            cg = static_cast<int>(ext2_dtog(fs, bpref));
        } else {
            cg = static_cast<int>(ext2_ino_to_cg(fs, ip->i_number));
            bpref = 0;
        }
        const int64_t bno = ext2fs_hashalloc(ip, cg, bpref, fs->e2s_bsize, ext2fs_alloccg);
        if (bno == kCorrupt) return EIO;
        if (bno > 0) {
            (void)ext2fs_setnblock(ip, ext2fs_nblock(ip) + btodb(fs->e2s_bsize));
            ip->i_flag |= IN_CHANGE | IN_UPDATE;
            *bnp = bno;
            return 0;
        }
    }
    fserr(fs, cred_uid(cred), "file system full");
    uprintf("\n%s: write failed, file system is full\n", fs->e2s_mnt_path);
    return ENOSPC;
}

void ext2fs_blkfree(struct inode* ip, int64_t bno) {
    struct ext2fs_state* fs = ip->i_e2fs;
    if (bno < 0 || bad_daddr(fs, static_cast<uint64_t>(bno))) {
        kern::printf("bad block %lld, ino %llu\n", static_cast<long long>(bno),
                     static_cast<unsigned long long>(ip->i_number));
        fserr(fs, static_cast<int>(ip->i_uid), "bad block");
        return;
    }
    const uint32_t cg = ext2_dtog(fs, bno);
    struct buf* bp;
    if (read_map(ip, gd(fs, cg).bg_block_bitmap, &bp) != 0) return;
    auto* map = static_cast<uint8_t*>(bp->b_data);
    const uint32_t idx = ext2_dtogd(fs, bno);
    if (isclr(map, idx)) {
        kern::printf("dev = 0x%llx, block = %lld, fs = %s\n", static_cast<unsigned long long>(ip->i_dev),
                     static_cast<long long>(idx), fs->e2s_mnt_path);
        (void)ext2fs_fserr_corrupt(fs, "blkfree: freeing free block");
        brelse(bp, 0);
        return;
    }
    clrbit(map, idx);
    fs->e2s_sb.s_free_blocks_count++;
    gd(fs, cg).bg_free_blocks_count++;
    fs->e2s_modified = 1;
    bdwrite(bp);
}

// ---------------------------------------------------------------------------
// Inodes

int64_t ext2fs_nodealloccg(struct inode* ip, int cg, int64_t ipref, int mode) {
    struct ext2fs_state* fs = ip->i_e2fs;
    const uint32_t ipg = sb(fs).s_inodes_per_group;
    uint32_t q = ipref != 0 ? static_cast<uint32_t>(ipref - 1) : 0;
    if (gd(fs, cg).bg_free_inodes_count == 0) return 0;
    struct buf* bp;
    if (read_map(ip, gd(fs, cg).bg_inode_bitmap, &bp) != 0) return 0;
    if (gd(fs, cg).bg_free_inodes_count == 0) {
        brelse(bp, 0);
        return 0;
    }
    auto* map = static_cast<uint8_t*>(bp->b_data);
    int64_t bit = -1;
    if (q != 0) {
        q %= ipg;
        if (isclr(map, q)) bit = q;
    }
    if (bit < 0) bit = pick_inode(fs, static_cast<uint32_t>(cg), ipref, map, q);
    const uint64_t ino = static_cast<uint64_t>(cg) * ipg + static_cast<uint64_t>(bit) + 1;
    if (bit == kCorrupt || bit >= ipg || ino > sb(fs).s_inodes_count) {
        if (bit != kCorrupt)
            (void)ext2fs_fserr_corrupt(fs, "%s: group %d: free inode bit %lld outside the volume", fs->e2s_mnt_path,
                                       cg, static_cast<long long>(bit));
        brelse(bp, 0);
        return kCorrupt;
    }
    setbit(map, static_cast<uint32_t>(bit));
    fs->e2s_sb.s_free_inodes_count--;
    gd(fs, cg).bg_free_inodes_count--;
    fs->e2s_modified = 1;
    if ((mode & kIFMT) == kIFDIR) gd(fs, cg).bg_used_dirs_count++;
    bdwrite(bp);
    return static_cast<int64_t>(ino);
}

namespace {

// Gives the new inode a zeroed dinode and a fresh generation number.
void init_dinode(struct inode* ip) {
    memset(ip->i_din.e2fs_din, 0, sizeof(struct ext2fs_dinode));
    ext2gennumber++;
    const int64_t now = time_second;
    if (static_cast<int64_t>(ext2gennumber) < now) ext2gennumber = static_cast<uint32_t>(now);
    ip->i_din.e2fs_din->i_generation = ext2gennumber;
}

int noinodes(struct ext2fs_state* fs, kauth_cred_t cred) {
    fserr(fs, cred_uid(cred), "out of inodes");
    uprintf("\n%s: create/symlink failed, no inodes free\n", fs->e2s_mnt_path);
    return ENOSPC;
}

}  // namespace

int ext2fs_valloc(struct vnode* pvp, int mode, kauth_cred_t cred, struct vnode** vpp) {
    struct inode* pip = VTOI(pvp);
    struct ext2fs_state* fs = pip->i_e2fs;
    struct mount* mp = pvp->v_mount;
    *vpp = nullptr;
    if (sb(fs).s_free_inodes_count == 0) return noinodes(fs, cred);
    const uint32_t cg = (mode & kIFMT) == kIFDIR ? dirpref(fs) : ext2_ino_to_cg(fs, pip->i_number);
    const int64_t ipref = static_cast<int64_t>(cg) * sb(fs).s_inodes_per_group + 1;
    const int64_t ino = ext2fs_hashalloc(pip, static_cast<int>(cg), ipref, mode, ext2fs_nodealloccg);
    if (ino == kCorrupt) return EIO;
    if (ino == 0) return noinodes(fs, cred);

    struct vnode* vp;
    if (const int error = mp->mnt_op->vfs_vget(mp, static_cast<uint64_t>(ino), &vp); error != 0) {
        (void)ext2fs_vfree(pvp, static_cast<ino_t>(ino), mode);
        return error;
    }
    struct inode* ip = VTOI(vp);
    const struct ext2fs_dinode* din = ip->i_din.e2fs_din;
    if (din->i_mode != 0 && din->i_links_count != 0) {
        kern::printf("mode = 0%o, nlinks %d, inum = %llu, fs = %s\n", static_cast<unsigned>(din->i_mode),
                     static_cast<int>(din->i_links_count), static_cast<unsigned long long>(ino), fs->e2s_mnt_path);
        const int error = ext2fs_fserr_corrupt(fs, "ext2fs_valloc: dup alloc");
        // The map named a live inode free: it goes back as it was, so the
        // failed call leaves the volume unchanged.
        vput(vp);
        (void)ext2fs_vfree(pvp, static_cast<ino_t>(ino), mode);
        return error;
    }
    init_dinode(ip);
    *vpp = vp;
    return 0;
}

int ext2fs_vfree(struct vnode* pvp, ino_t ino, int mode) {
    struct inode* pip = VTOI(pvp);
    struct ext2fs_state* fs = pip->i_e2fs;
    const uint32_t n = static_cast<uint32_t>(ino);
    if (n > sb(fs).s_inodes_count || n < kFirstIno)
        return ext2fs_fserr_corrupt(fs, "ifree: range: dev = 0x%llx, ino = %llu, fs = %s",
                                    static_cast<unsigned long long>(pip->i_dev), static_cast<unsigned long long>(ino),
                                    fs->e2s_mnt_path);
    const uint32_t cg = ext2_ino_to_cg(fs, n);
    struct buf* bp;
    if (read_map(pip, gd(fs, cg).bg_inode_bitmap, &bp) != 0) return 0;
    auto* map = static_cast<uint8_t*>(bp->b_data);
    const uint32_t bit = (n - 1) % sb(fs).s_inodes_per_group;
    if (isclr(map, bit)) {
        kern::printf("dev = 0x%llx, ino = %llu, fs = %s\n", static_cast<unsigned long long>(pip->i_dev),
                     static_cast<unsigned long long>(bit), fs->e2s_mnt_path);
        brelse(bp, 0);
        if (!fs->e2s_read_only) return ext2fs_fserr_corrupt(fs, "ifree: freeing free inode");
        return 0;
    }
    clrbit(map, bit);
    fs->e2s_sb.s_free_inodes_count++;
    gd(fs, cg).bg_free_inodes_count++;
    if ((mode & kIFMT) == kIFDIR) gd(fs, cg).bg_used_dirs_count--;
    fs->e2s_modified = 1;
    bdwrite(bp);
    return 0;
}
