// The file allocation table: entry encodings, chain walks and cluster
// allocation of a mounted FAT volume.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fs/msdosfs/msdosfsmount.h"
#include "sys/lock_annotations.h"

struct buf;
struct denode;

#define FAT12_MASK 0x00000FFFu
#define FAT16_MASK 0x0000FFFFu
#define FAT32_MASK 0x0FFFFFFFu

// Cluster values before masking with the volume's fat_mask.
#define CLUST_FREE 0u
#define CLUST_FIRST 2u           // the first data cluster
#define CLUST_RSRVD 0xFFFFFFF6u  // this and above end a chain walk
#define CLUST_BAD 0xFFFFFFF7u
#define CLUST_EOFS 0xFFFFFFF8u  // the proper end-of-chain range
#define CLUST_EOFE 0xFFFFFFFFu  // the end-of-chain mark written

// fatentry's modes.
#define FAT_GET 0x0001
#define FAT_SET 0x0002
#define FAT_GET_AND_SET (FAT_GET | FAT_SET)

// extendfile's flags.
#define DE_CLEAR 1  // zero new clusters of a directory

// The node's cluster cache (cluster_cache of struct denode).
struct fatcache {
    uint32_t fc_frcn;   // file cluster number; FCE_EMPTY when unused
    uint32_t fc_fsrcn;  // its volume cluster number
};
#define FC_SIZE 3
#define FC_LASTMAP 0        // the last cluster a lookup returned
#define FC_LASTFC 1         // the file's last cluster
#define FC_NEXTTOLASTFC 2   // FC_LASTFC before the latest extension
#define FCE_EMPTY 0xFFFFFFFFu

#define FC_DISTANCES 20

extern "C" {

// Counters of the chain walks (statistics only).
extern uint32_t fc_bmapcalls;
extern uint32_t fc_lmdistance[FC_DISTANCES];
extern uint32_t fc_largedistance;
extern uint32_t fc_wherefrom, fc_whereto, fc_lastclust;
extern uint32_t fc_lfcempty;
extern uint32_t fc_fileextends;
extern uint32_t pm_fatblocksize;

// All routines below that change the FAT or the in-use map take the
// volume's alloc_lock themselves unless stated otherwise; they may sleep.

// The FAT block holding byte ofs of the active FAT: its sector, its
// length in bytes and ofs's position in it.
void fatblock(struct msdosfs_volume* vol, uint32_t ofs, uint32_t* bnp, uint32_t* sizep, uint32_t* bop);
// Maps file cluster findcn of dep to its sector, volume cluster and
// length.  E2BIG past the chain's end (*cnp then holds the chain length),
// EIO on a damaged chain, or a read error.  dep locked.
[[nodiscard]] int pcbmap(struct denode* dep, uint32_t findcn, int64_t* bnp, uint32_t* cnp, int* sp);
void fc_lookup(struct denode* dep, uint32_t findcn, uint32_t* frcnp, uint32_t* fsrcnp);
// Empties every cache entry at or beyond file cluster frcn.
void fc_purge(struct denode* dep, uint32_t frcn);
// Reads (FAT_GET), writes (FAT_SET) or both one FAT entry.  0, EINVAL for
// a cluster outside 2 .. max_cluster, or a read error.
[[nodiscard]] int fatentry(int function, struct msdosfs_volume* vol, uint32_t cluster, uint32_t* oldcontents,
                           uint32_t newcontents);
// Writes the FAT block bp (at sector fatbn of the active FAT), its
// mirrors and the FSInfo sector; consumes bp.  alloc_lock held.
void updatefats(struct msdosfs_volume* vol, struct buf* bp, uint32_t fatbn) REQUIRES(vol->alloc_lock);
[[nodiscard]] int clusterfree(struct msdosfs_volume* vol, uint32_t cluster, uint32_t* oldcnp);
// Free clusters in a row from start in the map, at most count.
// alloc_lock held.
uint32_t chainlength(struct msdosfs_volume* vol, uint32_t start, uint32_t count) REQUIRES(vol->alloc_lock);
// Allocates the free run start .. start + count - 1 as one chain ending in
// fillwith.  alloc_lock held.
[[nodiscard]] int chainalloc(struct msdosfs_volume* vol, uint32_t start, uint32_t count, uint32_t fillwith,
                             uint32_t* retcluster, uint32_t* got) REQUIRES(vol->alloc_lock);
// Allocates a chain of up to count clusters near start (0: anywhere).
// 0 (perhaps with fewer clusters), ENOSPC or an error.
[[nodiscard]] int clusteralloc(struct msdosfs_volume* vol, uint32_t start, uint32_t count, uint32_t* retcluster,
                               uint32_t* got);
// Frees the chain starting at cluster.  0, EIO on a damaged chain, or a
// read error.
[[nodiscard]] int freeclusterchain(struct msdosfs_volume* vol, uint32_t cluster);
// Builds the in-use map and free count from the FAT (at mount).
[[nodiscard]] int fillinusemap(struct msdosfs_volume* vol);
// Adds count clusters to dep; with DE_CLEAR and a directory the new
// clusters are zeroed and the first buffer may be handed back in *bpp.
// dep locked.
[[nodiscard]] int extendfile(struct denode* dep, uint32_t count, struct buf** bpp, uint32_t* ncp, int flags);

}  // extern "C"
