// The FAT file system's mount argument record, its volume record and the
// volume operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"
#include "sys/lock_annotations.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

struct fid;
struct lwp;
struct mount;
struct statvfs;
struct vfsops;
struct vnode;

// The mount call's argument record: 140 bytes on the board.  Shorter data
// is refused; the export area is not used.
struct msdosfs_args {
    char* fspec;  // the block device (user address); null on an update
    uint8_t export_args[108];
    uint32_t uid;       // owner of every file
    uint32_t gid;       // group of every file
    uint32_t mask;      // permission bits of files
    uint32_t flags;     // FATMNT_* argument flags
    uint32_t version;   // MSDOSFSMNT_VERSION with FATMNT_VERSIONED
    uint32_t dirmask;   // permission bits of directories (version 2 on)
    int32_t gmtoff;     // seconds east of UTC (version 3 on)
};
#define MSDOSFSMNT_VERSION 3
#define MSDOSFS_ARGS_SIZE 140
#if defined(__arm__)
static_assert(sizeof(struct msdosfs_args) == MSDOSFS_ARGS_SIZE, "FAT mount arguments are 140 bytes");
static_assert(offsetof(struct msdosfs_args, uid) == 112 && offsetof(struct msdosfs_args, flags) == 124 &&
                  offsetof(struct msdosfs_args, version) == 128 && offsetof(struct msdosfs_args, gmtoff) == 136,
              "FAT mount arguments layout");
#endif

// Argument flags (only FATMNT_MNTOPT are taken from the caller).
#define FATMNT_SHORTNAME 0x01  // short names only, shown in lower case
#define FATMNT_LONGNAME 0x02
#define FATMNT_NOWIN95 0x04  // no long-name extensions at all; implies SHORTNAME
#define FATMNT_GEMDOSFS 0x08  // GEMDOS boot-sector rules; implies NOWIN95
#define FATMNT_VERSIONED 0x10
#define FATMNT_MNTOPT 0x1F
// Internal flags in the same word.
#define FATMNT_FATMIRROR 0x20000000u  // write every FAT copy
#define FATMNT_WAITONFAT 0x40000000u  // FAT and FSInfo written synchronously
#define FATMNT_RONLY 0x80000000u

// The root directory's node key offset.
#define MSDOSFSROOT_OFS 0x1FFFFFFFu

// One per mounted volume, the mount's private data.  The geometry is set
// at mount and read-only after; alloc_lock serialises every change of the
// FAT, the in-use map, free_clusters and next_free between files.
struct msdosfs_volume {
    struct mount* mount;
    dev_t dev;
    uint32_t uid, gid;
    uint32_t file_mask, dir_mask;  // 12 bits
    int32_t gmt_offset;            // local time = UTC + gmt_offset
    struct vnode* devvp;           // one reference, taken at mount
    // The boot sector, after the GEMDOS conversion.
    uint16_t bpb_bytes_per_sec;
    uint16_t bpb_rsvd_sectors;
    uint8_t fat_count;
    uint16_t bpb_root_entries;
    uint16_t bpb_tot_sec16;
    uint8_t bpb_media;
    uint16_t bpb_sec_per_track;
    uint16_t bpb_heads;
    uint32_t bpb_hidden_sectors;
    uint32_t total_sectors;

    uint32_t fat_sectors;    // per copy
    uint32_t fat_start;      // first sector of copy 0
    uint32_t root_start;     // fixed root's first sector, or the FAT32 root cluster
    uint32_t root_sectors;   // of the fixed root
    uint32_t data_start;     // sector of cluster 2
    uint32_t cluster_count;  // data clusters
    uint32_t max_cluster;    // highest cluster number
    uint32_t free_clusters GUARDED_BY(alloc_lock);
    uint32_t cluster_shift, cluster_mask;
    uint32_t sector_shift;
    uint32_t cluster_bytes;
    uint32_t modified;  // 1 on a writable mount
    uint32_t fat_block_bytes, fat_block_sectors;
    uint32_t fat_bytes;  // fat_sectors * sector size
    uint32_t fat_mask;   // FAT12_MASK, FAT16_MASK or FAT32_MASK
    uint32_t fsinfo_sector GUARDED_BY(alloc_lock);  // 0: none
    uint32_t next_free GUARDED_BY(alloc_lock);
    uint32_t fat_mult, fat_div;  // entry n at byte n * fat_mult / fat_div
    uint32_t active_fat;
    uint32_t* inuse_map PT_GUARDED_BY(alloc_lock);  // (max_cluster + 32) / 32 words; 1 = in use
    uint32_t flags;                                  // FATMNT_*
    kmutex_t alloc_lock;
};

inline bool FAT12(const struct msdosfs_volume* vol) { return vol->fat_mask == 0x00000FFFu; }
inline bool FAT16(const struct msdosfs_volume* vol) { return vol->fat_mask == 0x0000FFFFu; }
inline bool FAT32(const struct msdosfs_volume* vol) { return vol->fat_mask == 0x0FFFFFFFu; }

// The file handle.
struct defid {
    uint16_t defid_len;  // 16
    uint16_t defid_pad;
    uint32_t defid_dirclust;
    uint32_t defid_dirofs;
    uint32_t defid_gen;
};
static_assert(sizeof(struct defid) == 16 && offsetof(struct defid, defid_dirclust) == 4 &&
              offsetof(struct defid, defid_gen) == 12);

extern "C" {

extern struct vfsops msdosfs_vfsops;

int msdos_modcmd(int cmd, void* arg);
int msdosfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
[[nodiscard]] int msdosfs_mountfs(struct vnode* devvp, struct mount* mp, struct lwp* l, struct msdosfs_args* argp);
[[nodiscard]] int update_mp(struct mount* mp, struct msdosfs_args* argp);
int msdosfs_mountroot(void);
int msdosfs_start(struct mount* mp, int flags);
int msdosfs_unmount(struct mount* mp, int mntflags);
int msdosfs_root(struct mount* mp, struct vnode** vpp);
int msdosfs_statvfs(struct mount* mp, struct statvfs* sbp);
int msdosfs_sync(struct mount* mp, int waitfor, kauth_cred_t cred);
int msdosfs_suspendctl(struct mount* mp, int cmd);
int msdosfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size);
int msdosfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);
int msdosfs_vget(struct mount* mp, uint64_t ino, struct vnode** vpp);
int msdosfs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key);

}  // extern "C"
