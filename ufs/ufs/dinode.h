// On-disk inodes of both layouts.  Inodes are read and written whole, so
// fields this system does not interpret are carried unchanged.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixes the byte layout of the two on-disk inode formats, 128 bytes for UFS1 and 256 for UFS2,
// along with the constants needed to read them. The two structures share many field names but
// differ in order and width, so code must know which layout it holds before touching a field. The
// assertions after each structure stop the build if a field moves.
typedef int64_t ufs_daddr_t;
typedef uint64_t ino_t;

// These counts size the pointer arrays in both inodes, so changing either one shifts every later
// field and breaks the assertions.
#define UFS_NDADDR 12  // direct block pointers
#define UFS_NIADDR 3   // single, double, triple indirect
#define UFS_ROOTINO ((ino_t)2)
#define UFS_WINO ((ino_t)1)  // the whiteout inode number of directory entries

// Longest symbolic-link target kept in the block-pointer area.
#define UFS1_MAXSYMLINKLEN ((UFS_NDADDR + UFS_NIADDR) * (int)sizeof(int32_t))
// 15 pointers of 8 bytes give 120 bytes, against 15 * 4 = 60 for UFS1. The target can run from
// di_db on into di_ib because the two arrays are adjacent.
#define UFS2_MAXSYMLINKLEN ((UFS_NDADDR + UFS_NIADDR) * (int)sizeof(int64_t))

// File flags of this file system beyond those of sys/stat.h.
#ifndef SF_LOG
#define SF_LOG 0x00400000  // the journal's own file
#endif
#ifndef SF_SNAPINVAL
#define SF_SNAPINVAL 0x00800000  // a snapshot being invalidated
#endif

// Mode bits as stored in di_mode.
#define IFMT 0170000
// The type is a number within IFMT, not a set of flags: IFBLK (0060000) contains the bits of both
// IFDIR and IFCHR. Mask before comparing, as in 0100644 & IFMT == 0100000, which is IFREG.
#define IFIFO 0010000
#define IFCHR 0020000
#define IFDIR 0040000
#define IFBLK 0060000
#define IFREG 0100000
#define IFLNK 0120000
#define IFSOCK 0140000
#define IFWHT 0160000
#define ISUID 04000
#define ISGID 02000
#define ISVTX 01000
// Owner permissions; shifting right by 3 gives the group bit and by 6 the bit for others, so IREAD
// becomes 040 and then 04.
#define IREAD 0400
#define IWRITE 0200
#define IEXEC 0100

struct ufs1_dinode {
    uint16_t di_mode;
    int16_t di_nlink;
    uint16_t di_ouid;  // authoritative only when fs_old_inodefmt < 2
    uint16_t di_ogid;
    uint64_t di_size;
    // Signed 32-bit seconds, which run out in January 2038; UFS2 widens them to 64 bits.
    int32_t di_atime;
    int32_t di_atimensec;
    int32_t di_mtime;
    int32_t di_mtimensec;
    int32_t di_ctime;
    int32_t di_ctimensec;
    // 12 * 4 = 48 bytes from offset 40 put di_ib at 88, and its 12 bytes end at 100, where
    // di_flags starts.
    int32_t di_db[UFS_NDADDR];
    int32_t di_ib[UFS_NIADDR];
    uint32_t di_flags;
    uint32_t di_blocks;  // 512-byte sectors, indirect blocks included
    int32_t di_gen;
    uint32_t di_uid;
    uint32_t di_gid;
    uint64_t di_modrev;
};
static_assert(sizeof(struct ufs1_dinode) == 128, "UFS1 inode");
static_assert(offsetof(struct ufs1_dinode, di_nlink) == 2 && offsetof(struct ufs1_dinode, di_ouid) == 4);
static_assert(offsetof(struct ufs1_dinode, di_ogid) == 6 && offsetof(struct ufs1_dinode, di_size) == 8);
static_assert(offsetof(struct ufs1_dinode, di_atime) == 16 && offsetof(struct ufs1_dinode, di_atimensec) == 20);
static_assert(offsetof(struct ufs1_dinode, di_mtime) == 24 && offsetof(struct ufs1_dinode, di_mtimensec) == 28);
static_assert(offsetof(struct ufs1_dinode, di_ctime) == 32 && offsetof(struct ufs1_dinode, di_ctimensec) == 36);
static_assert(offsetof(struct ufs1_dinode, di_db) == 40 && offsetof(struct ufs1_dinode, di_ib) == 88);
static_assert(offsetof(struct ufs1_dinode, di_flags) == 100 && offsetof(struct ufs1_dinode, di_blocks) == 104);
static_assert(offsetof(struct ufs1_dinode, di_gen) == 108 && offsetof(struct ufs1_dinode, di_uid) == 112);
static_assert(offsetof(struct ufs1_dinode, di_gid) == 116 && offsetof(struct ufs1_dinode, di_modrev) == 120);

struct ufs2_dinode {
    uint16_t di_mode;
    int16_t di_nlink;
    uint32_t di_uid;
    uint32_t di_gid;
    uint32_t di_blksize;
    uint64_t di_size;
    uint64_t di_blocks;
    int64_t di_atime;
    int64_t di_mtime;
    int64_t di_ctime;
    int64_t di_birthtime;
    // The nanosecond fields put mtime before atime, the reverse of the seconds fields above.
    // Swapping them to match would exchange the two values on disk.
    int32_t di_mtimensec;
    int32_t di_atimensec;
    int32_t di_ctimensec;
    int32_t di_birthnsec;
    int32_t di_gen;
    uint32_t di_kernflags;
    uint32_t di_flags;
    uint32_t di_extsize;
    int64_t di_extb[2];
    int64_t di_db[UFS_NDADDR];
    int64_t di_ib[UFS_NIADDR];
    uint64_t di_modrev;
    // Fills the inode to its full size: 240 + 16 = 256.
    int64_t di_spare[2];
};
// The assertions check size and offsets only; a change of signedness at the same width would pass
// unnoticed.
static_assert(sizeof(struct ufs2_dinode) == 256, "UFS2 inode");
static_assert(offsetof(struct ufs2_dinode, di_uid) == 4 && offsetof(struct ufs2_dinode, di_gid) == 8);
static_assert(offsetof(struct ufs2_dinode, di_blksize) == 12 && offsetof(struct ufs2_dinode, di_size) == 16);
static_assert(offsetof(struct ufs2_dinode, di_blocks) == 24 && offsetof(struct ufs2_dinode, di_atime) == 32);
static_assert(offsetof(struct ufs2_dinode, di_mtime) == 40 && offsetof(struct ufs2_dinode, di_ctime) == 48);
static_assert(offsetof(struct ufs2_dinode, di_birthtime) == 56 && offsetof(struct ufs2_dinode, di_mtimensec) == 64);
static_assert(offsetof(struct ufs2_dinode, di_atimensec) == 68 && offsetof(struct ufs2_dinode, di_ctimensec) == 72);
static_assert(offsetof(struct ufs2_dinode, di_birthnsec) == 76 && offsetof(struct ufs2_dinode, di_gen) == 80);
static_assert(offsetof(struct ufs2_dinode, di_kernflags) == 84 && offsetof(struct ufs2_dinode, di_flags) == 88);
static_assert(offsetof(struct ufs2_dinode, di_extsize) == 92 && offsetof(struct ufs2_dinode, di_extb) == 96);
static_assert(offsetof(struct ufs2_dinode, di_db) == 112 && offsetof(struct ufs2_dinode, di_ib) == 208);
static_assert(offsetof(struct ufs2_dinode, di_modrev) == 232 && offsetof(struct ufs2_dinode, di_spare) == 240);
