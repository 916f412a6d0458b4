// The Amiga DOS layout as read (old and fast variants, with or without
// international name rules), the per-mount state, the node and the handle.
//
// Every on-disk number is a 32-bit big-endian word; word i of a block is at
// byte 4 * i.  Header words near the end of a block move with the block
// size, so they are named by their distance from the end (W - k).  The file
// system is read-only: nothing here is ever written back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nfs/nfs_export.h"
#include "sys/pool.h"
#include "vfs/miscfs/genfs/genfs_node.h"

struct mount;
struct vnode;
struct buf;

// DOS types of block 0: 'D' 'O' 'S' and a variant byte 0-5.
#define ADOS_DOSTYPE_MIN 0x444F5300u
#define ADOS_DOSTYPE_MAX 0x444F5305u
#define ADOS_IS_FFS(dostype) (((dostype) & 1u) != 0)    // pure data blocks
#define ADOS_IS_INTL(dostype) (((dostype) & 0xFFu) > 1)  // Latin-1 case folding

#define ADOS_T_SHORT 2  // primary type of every header block
#define ADOS_T_DATA 8   // primary type of an old-variant data block
#define ADOS_OFS_HDRLEN 24  // bytes of header in an old-variant data block
#define ADOS_SLINK_OFF 24   // byte offset of a soft link's target
#define ADOS_MAXNAMELEN 30
#define ADOS_HASHT_WORD 6     // first word of a directory's hash table
#define ADOS_HDR_WORDS 56     // words of a header that are not table slots
#define ADOS_NBITMAP_ROOT 25  // bitmap block numbers held by the root itself
#define ADOS_FLOPPY_RESERVED 2
#define ADOS_EPOCH 252460800  // 1978-01-01 00:00:00 UTC in Unix seconds
#define ADOS_TICKS 50         // ticks per second in dates

// Secondary types (word W - 1).
#define ADOS_ST_ROOT 1
#define ADOS_ST_USERDIR 2
#define ADOS_ST_SLINK 3
#define ADOS_ST_LINKDIR 4
#define ADOS_ST_FILE (-3)
#define ADOS_ST_LINKFILE (-4)

// Header word positions counted from the block's end: word (W - k).
#define ADOS_W_FROM_END(W, k) ((W) - (k))
#define ADOS_HW_NBLOCKS 2      // w2: valid data-block pointers (files, extensions)
#define ADOS_HW_FIRSTDATA 51   // W-51: the first data-block pointer, the rest below it
#define ADOS_HW_BITMAPS 49     // W-49 .. W-25 in the root: bitmap block numbers
#define ADOS_HW_OWNER 49       // W-49 elsewhere: owner << 16 | group
#define ADOS_HW_PROT 48        // W-48
#define ADOS_HW_SIZE 47        // W-47
#define ADOS_HW_BMEXT 24       // W-24 in the root: first bitmap extension block
#define ADOS_HW_MDATE 23       // W-23 .. W-21: days, minutes, ticks
#define ADOS_HW_NAME 20        // W-20: length byte, then the name
#define ADOS_HW_LINKTO 11      // W-11: the hard link's target header
#define ADOS_HW_VDATE 10       // W-10 .. W-8 in the root: volume modification date
#define ADOS_HW_NEXTLINK 10    // W-10 elsewhere: next hard link to this entry
#define ADOS_HW_CDATE 7        // W-7 .. W-5 in the root: volume creation date
#define ADOS_HW_HASHNEXT 4     // W-4
#define ADOS_HW_PARENT 3       // W-3
#define ADOS_HW_EXTENSION 2    // W-2: next block of data-block pointers
#define ADOS_HW_SECTYPE 1      // W-1

// Node kinds, from the secondary types 1, 2, -3, 4, -4, 3.
enum anode_type { AROOT = 0, ADIR = 1, AFILE = 2, ALDIR = 3, ALFILE = 4, ASLINK = 5 };

// Protection: owner bits are stored as "set forbids"; after loading they are
// inverted so that every set bit grants.  0x40000000 marks an owner and group
// read from the header.
#define ADOS_PROT_OWNER_MASK 0xFu
#define ADOS_PROT_RECORDED 0x40000000u
#define ADOS_PROT_GRANTS 0xC000EE00u  // recorded owner, or any group/other bit
#define ADOS_PROT_READ 0x8u
#define ADOS_PROT_EXEC 0x2u

// The mount call's data block; 124 bytes on the board.
struct adosfs_mount_args {
    char* fspec;                      // 0: device path, user space
    struct export_request export_info;  // 4: not used
    uint32_t uid;                     // 112: owner of entries without a recorded one
    uint32_t gid;                     // 116
    uint32_t mask;                    // 120: applied to every reported mode
};
#define ADOSFS_MOUNT_ARGS_SIZE 124
#if defined(__arm__)
static_assert(sizeof(struct adosfs_mount_args) == ADOSFS_MOUNT_ARGS_SIZE, "Amiga mount data is 124 bytes");
static_assert(offsetof(struct adosfs_mount_args, uid) == 112, "Amiga mount data layout");
#endif

// Per-mount state; read-only once the mount has finished.
struct adosfs_mnt {
    struct mount* mp;
    uint32_t dostype;
    uint32_t rootb;          // root header block
    uint32_t bsize;          // file-system block size in bytes
    uint32_t nwords;         // W
    uint32_t dbsize;         // data bytes per data block
    uint32_t uid, gid, mask;  // from the mount arguments
    struct vnode* devvp;
    uint32_t* bitmap;        // held only while counting
    uint32_t numblks;        // blocks the bitmap covers
    uint32_t freeblks;
    uint32_t nblocks;        // blocks in the partition: every block number is below it
};
#define VFSTOADOSFS(mp) (static_cast<struct adosfs_mnt*>((mp)->mnt_data))

// A node: one header block.  Loaded whole; the chain-count table and the
// last-pointer cache are hints: the table holds only facts of a disk that
// never changes, so readers sharing the vnode lock may each store them;
// the cache's pair is read and written under the vnode's interlock.
struct adosfs_node {
    struct genfs_node gnode;
    enum anode_type type;
    char name[ADOS_MAXNAMELEN + 1];
    uint32_t mvdays, mvmins, mvticks;  // root: volume modification date
    uint32_t cdays, cmins, cticks;     // root: volume creation date
    uint32_t mdays, mmins, mticks;     // modification date
    struct adosfs_mnt* amp;
    struct vnode* vp;
    uint32_t fsize;
    uint32_t block;       // header block: the vnode-cache key
    uint32_t pblock;      // parent
    uint32_t hashf;       // next in the hash chain
    uint32_t linkto;      // hard-link target
    uint32_t linknext;    // next hard link
    uint32_t lastlindblk;  // index of the cached data-pointer block
    uint32_t lastindblk;   // its block number
    uint32_t* tab;        // directories: hash table copy
    int32_t* tabi;        // directories: per-slot chain counts (0 unknown, n whole, -n at least)
    uint32_t ntabent;
    uint32_t nwords;
    uint32_t adprot;
    uint32_t uid, gid;
    char* slinkto;        // soft links: the target in path form
};
static_assert(offsetof(struct adosfs_node, gnode) == 0, "the generic node leads");
#define VTOA(vp) (static_cast<struct adosfs_node*>((vp)->v_data))
#define ATOV(ap) ((ap)->vp)

// The export handle: length 12, zero, header block twice.
struct ifid {
    uint16_t ifid_len;
    uint16_t ifid_pad;
    uint32_t ifid_ino;
    uint32_t ifid_start;
};
static_assert(sizeof(struct ifid) == 12, "an Amiga file handle is 12 bytes");

extern "C" {
// Shared routines (adosfs_subr.cpp); all pure, for any block size.
uint32_t adoswordn(const void* blk, uint32_t wordn);
uint32_t adoscksum(const void* blk, uint32_t nwords);
int adoshash(const uint8_t* nam, int namlen, int nelt, int inter);
int adoscaseequ(const uint8_t* name1, const uint8_t* name2, int len, int inter);
int adunixprot(uint32_t adprot);
// The node kind of a header block, or -1 when its checksum, primary type
// or secondary type is wrong.
int adosfs_getblktype(const void* blk, uint32_t nwords);
// Converts a volume:path target into path form; out holds len + 2 bytes.
// Returns the converted length.
size_t adosfs_slink_convert(const char* target, size_t len, char* out);

// Mount and nodes (adosfs_vfsops.cpp).
extern struct vfsops adosfs_vfsops;
extern const struct genfsops adosfs_genfsops;
extern pool_cache_t adosfs_node_pool;
int adosfs_vget(struct mount* mp, uint32_t block, struct vnode** vpp);
// Block numbers at or past the partition are EINVAL before any read.
int adosfs_bread(struct adosfs_mnt* amp, uint32_t blk, struct buf** bpp);
void adosfs_free_node(struct adosfs_node* ap);

// Operations (adosfs_vnops.cpp).
extern const struct vnodeopv_desc* const adosfs_vnodeopv_descs[];
extern int (**adosfs_vnodeop_p)(void*);
}
