// The memory-mapping interface of user programs: protection, mapping,
// synchronisation, advice, locking and inheritance values.  These numbers
// are user ABI.
#pragma once

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4

#define MAP_SHARED 0x0001
#define MAP_PRIVATE 0x0002
#define MAPX_COPY 0x0004  // obsolete: taken as MAP_PRIVATE
#define MAP_FIXED 0x0010
#define MAPX_TRYFIXED 0x0400
#define MAPX_WIRED 0x0800
#define MAP_ANON 0x1000
// Bits 24-31: log2 of the alignment the mapping needs (0: none).
#define MAPX_ALIGNMENT_SHIFT 24
#define MAPX_ALIGNMENT_MASK (0xffu << MAPX_ALIGNMENT_SHIFT)
#define MAPX_ALIGNED(n) ((unsigned)(n) << MAPX_ALIGNMENT_SHIFT)

#define MS_ASYNC 0x1
#define MS_INVALIDATE 0x2
#define MS_SYNC 0x4

#define MCL_CURRENT 0x1
#define MCL_FUTURE 0x2

#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#define MADV_SPACEAVAIL 5
#define MADV_FREE 6

#define MAP_INHERIT_SHARE 0
#define MAP_INHERIT_COPY 1
#define MAP_INHERIT_NONE 2
#define MAP_INHERIT_DONATE_COPY 3
#define MAP_INHERIT_ZERO 4
