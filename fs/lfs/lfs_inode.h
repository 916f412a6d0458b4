// The in-core inode of the log-structured file system and its extension.
#pragma once

#include <stdint.h>

#include "fs/lfs/lfs.h"
#include "sys/ilist.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs_node.h"

struct lfs_fs;
struct lfs_inode;
struct lfs_lbnentry;
struct lfs_seguse_delta;
struct lockf;
struct ulfs_mount;

// Result of the last lookup in a directory (offsets and sizes in bytes).
struct ulfs_lookup_results {
    int32_t ulr_count;   // free slot size for a create, distance from the previous entry for a delete
    int32_t ulr_endoff;  // end of the useful part, raised to a directory block, or 0
    int32_t ulr_diroff;  // where the next plain lookup starts
    int32_t ulr_offset;  // the entry found, or the free slot
    int32_t ulr_reclen;  // record length of the entry found
};

// Tail-queue link of the dirop and paging chains.
struct lfs_inode_link {
    struct lfs_inode* tqe_next;
    struct lfs_inode** tqe_prev;
};

struct lfs_inode_ext {
    uint64_t lfs_osize;         // size at the last write
    uint32_t lfs_effnblocks;    // fragments including those not yet written
    uint32_t lfs_fragsize[ULFS_NDADDR];  // bytes of each direct block, 0 for none
    struct lfs_inode_link lfs_dchain;
    struct lfs_inode_link lfs_pchain;
    uint32_t lfs_iflags;        // LFSI_*
    int64_t lfs_hiblk;          // highest allocated logical block, -1 when new
    struct lfs_lbnentry* lfs_lbtree;  // registered blocks
    int lfs_nbtree;
    struct lfs_seguse_delta* lfs_segdhd;  // pending segment-usage corrections
    uint16_t lfs_odnlink;       // link count at the last write
};

// lfs_iflags
#define LFSI_NO_GOP_WRITE 0x1u
#define LFSI_DELETED 0x2u
#define LFSI_WRAPWAIT 0x8u
#define LFSI_BMAP 0x10u  // loaded by bmapv, recycled when it lets go

struct lfs_inode {
    struct genfs_node i_gnode;  // first: v_data is also the genfs node
    struct {
        struct lfs_inode* le_next;
        struct lfs_inode** le_prev;
    } i_hash;
    struct vnode* i_vnode;
    struct ulfs_mount* i_ump;
    struct vnode* i_devvp;  // referenced
    uint32_t i_state;       // IN_*
    uint64_t i_dev;
    uint64_t i_number;
    struct lfs_fs* i_lfs;
    uint64_t i_modrev;
    struct lockf* i_lockf;
    struct ulfs_lookup_results i_lookup;
    uint32_t i_lookupgen;  // bumped by every lookup
    struct lfs_inode_ext* inode_ext;
    uint16_t i_mode;
    int16_t i_nlink;
    uint64_t i_size;
    uint32_t i_flags;
    int32_t i_gen;
    uint32_t i_uid;
    uint32_t i_gid;
    uint16_t i_omode;
    struct lfs_dinode* i_din;
};

// i_state
#define IN_ACCESS 0x0001
#define IN_CHANGE 0x0002
#define IN_UPDATE 0x0004
#define IN_MODIFIED 0x0008
#define IN_ACCESSED 0x0010
#define IN_CLEANING 0x0100
#define IN_ADIROP 0x0200
#define IN_PAGING 0x1000
#define IN_CDIROP 0x4000  // directory-operation status ends once it is written
#define IN_MODIFY 0x2000
#define IN_PCHAIN_SEEN 0x8000  // taken by the paging chain's walk in progress

// Update flags of lfs_update.
#define UPDATE_WAIT 0x1
#define UPDATE_DIROP 0x2
#define UPDATE_CLOSE 0x4

// Not VTOI: host programs link this beside the UFS inode layer.
inline struct lfs_inode* LFS_VTOI(const struct vnode* vp) { return static_cast<struct lfs_inode*>(vp->v_data); }
inline struct vnode* LFS_ITOV(const struct lfs_inode* ip) { return ip->i_vnode; }

// The dirop and paging chains (struct lfs_fs, under lfs_lock) link through
// the extension, which no pointer to member of the inode reaches; last()
// and prev() of these views do not apply.
struct lfs_dchain_link {
    using T = struct lfs_inode;
    static constexpr T*& next(T* ip) { return ip->inode_ext->lfs_dchain.tqe_next; }
    static constexpr T**& prev(T* ip) { return ip->inode_ext->lfs_dchain.tqe_prev; }
};
struct lfs_pchain_link {
    using T = struct lfs_inode;
    static constexpr T*& next(T* ip) { return ip->inode_ext->lfs_pchain.tqe_next; }
    static constexpr T**& prev(T* ip) { return ip->inode_ext->lfs_pchain.tqe_prev; }
};
using lfs_dirop_queue = basic_itailq<lfs_dchain_link>;
using lfs_paging_queue = basic_itailq<lfs_pchain_link>;
