// Helpers the FAT directory and vnode operations share: start clusters of
// entries, the keys nodes get from where their entries lie, and how
// directory blocks go back to the disk.
#pragma once

#include <stdint.h>

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "sys/buf.h"
#include "sys/event.h"
#include "sys/mutex.h"
#include "sys/mount.h"
#include "vfs/vfs_internal.h"

// The vnode event hints.
#ifndef NOTE_DELETE
#define NOTE_DELETE 0x0001
#define NOTE_WRITE 0x0002
#define NOTE_EXTEND 0x0004
#define NOTE_ATTRIB 0x0008
#define NOTE_LINK 0x0010
#endif
#ifndef NOTE_RENAME
#define NOTE_RENAME 0x0020
#endif
#ifndef FSYNC_CACHE
#define FSYNC_CACHE 0x0100
#endif

namespace msdosfs_ops {

constexpr uint32_t kDirEntry = sizeof(struct direntry);
inline constexpr uint8_t kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
inline constexpr uint8_t kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// The start cluster an entry names, with the FAT32 high half.
inline uint32_t entry_cluster(const struct msdosfs_volume* vol, const struct direntry* ep) {
    uint32_t cn = getushort(ep->DIR_FstClusLO);
    if (FAT32(vol)) cn |= static_cast<uint32_t>(getushort(ep->DIR_FstClusHI)) << 16;
    return cn;
}

inline void set_entry_cluster(const struct msdosfs_volume* vol, struct direntry* ep, uint32_t cn) {
    putushort(ep->DIR_FstClusLO, static_cast<uint16_t>(cn));
    putushort(ep->DIR_FstClusHI, FAT32(vol) ? static_cast<uint16_t>(cn >> 16) : 0);
}

// Whether a directory start cluster names the root (0, or the FAT32 root
// cluster).
inline bool root_cluster(const struct msdosfs_volume* vol, uint32_t cn) {
    return cn == 0 || (FAT32(vol) && cn == vol->root_start);
}

inline bool is_dir(const struct denode* dep) { return (dep->attributes & ATTR_DIRECTORY) != 0; }

struct key {
    uint32_t cluster;
    uint32_t offset;
};

inline struct key root_key(const struct msdosfs_volume* vol) {
    return {FAT32(vol) ? vol->root_start : 0, MSDOSFSROOT_OFS};
}

// A directory is keyed by its first cluster, a file by its entry: dirclust
// is the cluster holding the entry (0 in the fixed root, where the offset
// counts from the area's start), diroff the offset in the directory.
inline struct key node_key(const struct msdosfs_volume* vol, bool dir, uint32_t start, uint32_t dirclust,
                           uint32_t diroff) {
    if (dir) return root_cluster(vol, start) ? root_key(vol) : key{start, 0};
    return {dirclust, dirclust == 0 ? diroff : diroff & vol->cluster_mask};
}

// Posts hint on vp's event list, under its interlock, when anyone listens.
inline void VN_KNOTE(struct vnode* vp, long hint) {
    if (vp->v_klist.slh_first == nullptr) return;
    mutex_enter(vp->v_interlock);
    knote(&vp->v_klist, hint);
    mutex_exit(vp->v_interlock);
}

inline bool async_mount(const struct msdosfs_volume* vol) { return (vol->mount->mnt_flag & MNT_ASYNC) != 0; }

// Directory blocks are written through at once unless the mount is
// asynchronous.
inline int write_dirblock(const struct msdosfs_volume* vol, struct buf* bp) {
    if (async_mount(vol)) {
        bdwrite(bp);
        return 0;
    }
    return bwrite(bp);
}

inline struct direntry* entry_at(struct buf* bp, const struct msdosfs_volume* vol, uint32_t diroff) {
    return reinterpret_cast<struct direntry*>(static_cast<uint8_t*>(bp->b_data) + (diroff & vol->cluster_mask));
}

// Reads the directory block holding directory offset diroff of dep for
// changing or reading; *dirclust: its volume cluster (0 in the fixed root).
int dir_block(struct denode* dep, uint32_t diroff, int flags, struct buf** bpp, uint32_t* dirclust);

}  // namespace msdosfs_ops
