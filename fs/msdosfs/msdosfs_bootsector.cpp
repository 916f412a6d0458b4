// FAT boot-sector validation and the volume geometry that follows from
// it.  The boot sector is outside input: anything that would make the
// geometry wrap or point past the volume is refused here, so that the
// cluster code can trust cluster_count, max_cluster and the FAT's size.
// These run at mount before the volume is visible to anyone else, so the
// fields alloc_lock guards later are set without it.

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "vfs/vfs_internal.h"

namespace {

// This limit is compared with cluster_count, the next one with max_cluster, which is one higher.
// Outside GEMDOS, a fixed-root volume of 4083 clusters has max_cluster 4084 and is FAT12; one of
// 4084 clusters is FAT16.
constexpr uint32_t kGemdosFat12Max = 4078;  // clusters
constexpr uint32_t kFat12MaxCluster = 4084;  // highest cluster number

inline bool powerof2_nonzero(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Gives the smallest s with 1 << s at least v, exact only for powers of two: 512 gives 9. The
// parser checks for that before each call, and no value passed exceeds 65536, so the shift stays
// in range.
inline uint32_t log2_of(uint32_t v) {
    uint32_t s = 0;
    while ((1u << s) < v) s++;
    return s;
}

// Copies the fields the driver keeps; false when the FAT32 rules fail.
bool copy_bpb(struct msdosfs_volume* vol, const struct bootsector* bs, uint32_t* secperclus) NO_THREAD_SAFETY_ANALYSIS {
    const struct bpb_common& b = bs->bsBPB;
    vol->bpb_bytes_per_sec = getushort(b.BPB_BytsPerSec);
    *secperclus = b.BPB_SecPerClus;
    vol->bpb_rsvd_sectors = getushort(b.BPB_RsvdSecCnt);
    vol->fat_count = b.BPB_NumFATs;
    vol->bpb_root_entries = getushort(b.BPB_RootEntCnt);
    vol->bpb_tot_sec16 = getushort(b.BPB_TotSec16);
    vol->bpb_media = b.BPB_Media;
    vol->fat_sectors = getushort(b.BPB_FATSz16);
    vol->bpb_sec_per_track = getushort(b.BPB_SecPerTrk);
    vol->bpb_heads = getushort(b.BPB_NumHeads);
    // A nonzero 16-bit sector count selects the older layout, whose hidden-sector count is read as
    // 16 bits; otherwise both counts are read as 32 bits.
    if (vol->bpb_tot_sec16 != 0) {
        vol->bpb_hidden_sectors = getushort(b.BPB_HiddSec);
        vol->total_sectors = vol->bpb_tot_sec16;
    } else {
        vol->bpb_hidden_sectors = getulong(b.BPB_HiddSec);
        vol->total_sectors = getulong(b.BPB_TotSec32);
    }
    vol->flags &= ~FATMNT_FATMIRROR;
    vol->active_fat = 0;
    // A root directory of fixed size means FAT12 or FAT16, which mirror their FATs. Zero entries
    // is the mark of FAT32 from here on, in choose_fat_type too.
    if (vol->bpb_root_entries != 0) {
        vol->flags |= FATMNT_FATMIRROR;
        return true;
    }
    const struct bpb_fat32& e = bs->bsBPB32;
    if (vol->bpb_tot_sec16 != 0 || vol->fat_sectors != 0 || getushort(e.BPB_FSVer) != 0) return false;
    vol->fat_sectors = getulong(e.BPB_FATSz32);
    // Here root_start is a cluster number; for the other types compute_layout puts a sector number
    // in the same field.
    vol->root_start = getulong(e.BPB_RootClus);
    vol->fsinfo_sector = getushort(e.BPB_FSInfo);
    const uint16_t ext = getushort(e.BPB_ExtFlags);
    if (ext & FATEXT_NOMIRROR)
        vol->active_fat = ext & FATEXT_ACTIVE;
    else
        vol->flags |= FATMNT_FATMIRROR;
    return true;
}

// Turns GEMDOS logical sectors into 512-byte ones.
bool gemdos_convert(struct msdosfs_volume* vol, uint32_t* secperclus, uint64_t disk_sectors) {
    if (vol->bpb_root_entries == 0 || vol->bpb_bytes_per_sec < 512) return false;
    const uint32_t r = vol->bpb_bytes_per_sec / 512;
    if (static_cast<uint64_t>(vol->total_sectors) * r > disk_sectors) return false;
    *secperclus = (*secperclus * r) & 0xFF;
    // With 2048-byte sectors r is 4: 2 sectors per cluster become 8 and the cluster stays 4096
    // bytes. The caller has capped a cluster at 65536 bytes, so the product above is at most 128
    // and its mask drops nothing.
    vol->bpb_rsvd_sectors = static_cast<uint16_t>(vol->bpb_rsvd_sectors * r);
    vol->bpb_hidden_sectors *= r;
    vol->total_sectors *= r;
    vol->bpb_tot_sec16 = static_cast<uint16_t>(vol->bpb_tot_sec16 * r);
    vol->fat_sectors *= r;
    vol->bpb_bytes_per_sec = 512;
    return true;
}

// The layout; false when the data area is not inside the volume.
bool compute_layout(struct msdosfs_volume* vol, uint32_t secperclus) {
    const uint32_t bps = vol->bpb_bytes_per_sec;
    // The sum is 64-bit so that huge FAT sizes cannot wrap to a value that passes the check
    // against total_sectors below.
    const uint64_t fats_end =
        static_cast<uint64_t>(vol->bpb_rsvd_sectors) + static_cast<uint64_t>(vol->fat_count) * vol->fat_sectors;
    vol->fat_start = vol->bpb_rsvd_sectors;
    uint64_t data = fats_end;
    if (vol->bpb_root_entries != 0) {
        vol->root_start = static_cast<uint32_t>(fats_end);
        // Entries take 32 bytes each, rounded up to whole sectors. One reserved sector, two FATs
        // of 9 sectors and 224 entries at 512 bytes give fats_end 19, root_sectors 14 and
        // data_start 33.
        vol->root_sectors = (vol->bpb_root_entries * 32u + bps - 1) / bps;
        data += vol->root_sectors;
    }
    if (data >= vol->total_sectors) return false;
    vol->data_start = static_cast<uint32_t>(data);
    vol->cluster_count = (vol->total_sectors - vol->data_start) / secperclus;
    // Clusters are numbered from 2, so the highest number is one above the count. The volume
    // above, with 2880 sectors and one per cluster, has 2847 clusters and max_cluster 2848.
    vol->max_cluster = vol->cluster_count + 1;
    return vol->cluster_count != 0;
}

// Needs compute_layout first, since FAT12 and FAT16 differ only by the cluster count. fat_mult
// over fat_div is the size of an entry in bytes, 3/2 for FAT12.
void choose_fat_type(struct msdosfs_volume* vol, bool gemdos) {
    if (vol->bpb_root_entries == 0) {
        vol->fat_mask = FAT32_MASK;
        vol->fat_mult = 4;
        vol->fat_div = 1;
    } else if (gemdos ? vol->cluster_count <= kGemdosFat12Max : vol->max_cluster <= kFat12MaxCluster) {
        vol->fat_mask = FAT12_MASK;
        vol->fat_mult = 3;
        vol->fat_div = 2;
    } else {
        vol->fat_mask = FAT16_MASK;
        vol->fat_mult = 2;
        vol->fat_div = 1;
    }
}

// Whether every entry up to max_cluster lies inside one FAT copy (a FAT12
// entry's two bytes both).
bool fat_holds_every_cluster(const struct msdosfs_volume* vol) {
    // Cluster 2848 on FAT12 starts at byte 4272 and needs 4274 bytes, which a FAT of nine 512-byte
    // sectors (4608 bytes) holds.
    const uint64_t last = static_cast<uint64_t>(vol->max_cluster) * vol->fat_mult / vol->fat_div;
    const uint64_t width = FAT32(vol) ? 4 : 2;
    return last + width <= vol->fat_bytes;
}

}  // namespace

extern "C" {

// Fills vol as it goes, so after EINVAL its fields are only partly set. The order matters: sizes
// are checked before anything divides by them, the GEMDOS conversion precedes the layout, and the
// layout precedes the FAT type.
int msdosfs_parse_bootsector(struct msdosfs_volume* vol, const uint8_t* raw, uint32_t sector_size,
                             uint64_t disk_sectors, bool gemdos) NO_THREAD_SAFETY_ANALYSIS {
    const auto* bs = reinterpret_cast<const struct bootsector*>(raw);
    if (sector_size < 512 || (gemdos && sector_size != 512)) return EINVAL;
    if (!gemdos && (bs->bsBootSectSig[0] != BOOTSIG0 || bs->bsBootSectSig[1] != BOOTSIG1)) return EINVAL;
    uint32_t secperclus = 0;
    if (!copy_bpb(vol, bs, &secperclus)) return EINVAL;
    if (!powerof2_nonzero(secperclus) || !powerof2_nonzero(vol->bpb_bytes_per_sec)) return EINVAL;
    // Sectors are addressed as 512-byte device blocks shifted left.
    if (!gemdos && vol->bpb_bytes_per_sec < 512) return EINVAL;
    // Both factors are powers of two, at most 128 and 32768, so the product cannot overflow 32
    // bits.
    if (secperclus * vol->bpb_bytes_per_sec > 65536 || vol->total_sectors == 0) return EINVAL;
    if (!gemdos && vol->bpb_sec_per_track > 63) return EINVAL;
    if (gemdos && !gemdos_convert(vol, &secperclus, disk_sectors)) return EINVAL;
    if (vol->fat_sectors == 0) return EINVAL;
    if (!compute_layout(vol, secperclus)) return EINVAL;
    choose_fat_type(vol, gemdos);
    vol->cluster_bytes = secperclus * vol->bpb_bytes_per_sec;
    if (!powerof2_nonzero(vol->cluster_bytes) || vol->cluster_bytes > 65536) return EINVAL;
    vol->cluster_shift = log2_of(vol->cluster_bytes);
    vol->cluster_mask = vol->cluster_bytes - 1;
    vol->sector_shift = log2_of(vol->bpb_bytes_per_sec);
    vol->fat_bytes = vol->fat_sectors * vol->bpb_bytes_per_sec;
    // The 32-bit product just stored may have wrapped; the 64-bit one shows it before fat_bytes is
    // relied on.
    if (static_cast<uint64_t>(vol->fat_sectors) * vol->bpb_bytes_per_sec > 0xFFFFFFFFu) return EINVAL;
    if (!fat_holds_every_cluster(vol)) return EINVAL;
    // An active copy past the last would put FAT writes into the data area.
    if (FAT32(vol) && vol->active_fat >= vol->fat_count) return EINVAL;
    // Three sectors hold a whole number of 12-bit entries (1024 in 1536 bytes), so no FAT12 entry
    // crosses from one FAT block into the next.
    vol->fat_block_bytes = FAT12(vol) ? 3 * vol->bpb_bytes_per_sec : 65536;
    vol->fat_block_sectors = vol->fat_block_bytes / vol->bpb_bytes_per_sec;
    if (!FAT32(vol)) vol->fsinfo_sector = 0;
    return 0;
}

// A missing signature or a hint beyond the volume is not an error: fsinfo_sector becomes 0 and
// next_free keeps its value.
void msdosfs_parse_fsinfo(struct msdosfs_volume* vol, const uint8_t* buf, uint32_t sector) NO_THREAD_SAFETY_ANALYSIS {
    const auto* fp = reinterpret_cast<const struct fsinfo*>(buf);
    const uint32_t hint = getulong(fp->FSI_Nxt_Free);
    if (getulong(fp->FSI_LeadSig) == FSI_LEADSIG && getulong(fp->FSI_StrucSig) == FSI_STRUCSIG &&
        getulong(fp->FSI_TrailSig) == FSI_TRAILSIG && getulong(fp->FSI_TrailSig2) == FSI_TRAILSIG &&
        hint != 0xFFFFFFFFu && hint <= vol->max_cluster) {
        vol->fsinfo_sector = sector;
        vol->next_free = hint;
    } else {
        vol->fsinfo_sector = 0;
    }
}

int msdosfs_read_bootsector(struct msdosfs_volume* vol, bool gemdos) NO_THREAD_SAFETY_ANALYSIS {
    uint64_t disk_sectors = 0;
    unsigned int secsize = 0;
    int error = getdisksize(vol->devvp, &disk_sectors, &secsize);
    if (error != 0) {
        // Only gemdos_convert compares against the disk size, so other volumes can go on with
        // 512-byte sectors and a size of 0.
        if (gemdos) return error;
        secsize = 512;
        disk_sectors = 0;
    } else {
        disk_sectors = disk_sectors * secsize / 512;
    }
    if (secsize < 512 || (gemdos && secsize != 512)) return EINVAL;
    struct buf* bp = nullptr;
    error = bread(vol->devvp, 0, static_cast<int>(secsize), NOCRED, 0, &bp);
    if (error != 0) return error;
    error = msdosfs_parse_bootsector(vol, static_cast<const uint8_t*>(bp->b_data), secsize, disk_sectors, gemdos);
    // What the parser needs is already copied into vol, so the buffer is released on success and
    // failure alike.
    brelse(bp, 0);
    if (error != 0 || vol->fsinfo_sector == 0) return error;
    const uint32_t sector = vol->fsinfo_sector;
    const uint32_t bps = vol->bpb_bytes_per_sec;
    const int size = static_cast<int>((FSINFO_BYTES + bps - 1) / bps * bps);
    // Block numbers given to bread are in 512-byte units: sector 1 of a volume with 2048-byte
    // sectors is block 4. Unlike a bad signature, a read error here is returned.
    error = bread(vol->devvp, static_cast<int64_t>(sector) << (vol->sector_shift - 9), size, NOCRED, 0, &bp);
    if (error != 0) return error;
    msdosfs_parse_fsinfo(vol, static_cast<const uint8_t*>(bp->b_data), sector);
    brelse(bp, 0);
    return 0;
}

}  // extern "C"
