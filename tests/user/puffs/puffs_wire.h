// The puffs wire format as a server sees it: byte offsets of every record
// the servers read or write, little-endian, with accessors.  Written from
// the protocol's tables on purpose apart from the kernel's own
// definitions, so that a slip on either side shows as a failing exchange.
#pragma once

#include <stddef.h>
#include <stdint.h>

static inline uint32_t pw_get32(const uint8_t* p, size_t off) {
    p += off;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint16_t pw_get16(const uint8_t* p, size_t off) { return (uint16_t)(p[off] | p[off + 1] << 8); }
static inline uint64_t pw_get64(const uint8_t* p, size_t off) {
    return (uint64_t)pw_get32(p, off) | (uint64_t)pw_get32(p, off + 4) << 32;
}
static inline void pw_put32(uint8_t* p, size_t off, uint32_t v) {
    p += off;
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
static inline void pw_put16(uint8_t* p, size_t off, uint16_t v) {
    p[off] = (uint8_t)v;
    p[off + 1] = (uint8_t)(v >> 8);
}
static inline void pw_put64(uint8_t* p, size_t off, uint64_t v) {
    pw_put32(p, off, (uint32_t)v);
    pw_put32(p, off + 4, (uint32_t)(v >> 32));
}

// Message header, 48 bytes: the putter frame length is its first word.
#define PW_LEN 0
#define PW_ID 8
#define PW_COOKIE 16
#define PW_CLASS 20
#define PW_TYPE 22
#define PW_RESULT 24
#define PW_HINTS 28
#define PW_PID 32
#define PW_LWP 36
#define PW_BUFLEN 40
#define PW_HDR 48
#define PW_CLASS_MASK 0x7
#define PW_NOREPLY 0x10
#define PW_RESPONSE 0x20
#define PW_HINT_INACT1 0x1
#define PW_HINT_INACT2 0x2
#define PW_HINT_NOREF1 0x4
#define PW_HINT_NOREF2 0x8

enum { PW_C_VFS = 1, PW_C_VN = 2, PW_C_ERR = 4, PW_C_FLUSH = 5, PW_C_UNMOUNT = 7 };

// Credentials, 84 bytes: a user credential (a zero word, uid, gid, group
// count, 16 groups), then its type and internal kind.
#define PW_CRED_UID 4
#define PW_CRED_GID 8
#define PW_CRED_NGROUPS 12
#define PW_CRED_GROUPS 16
#define PW_CRED_TYPE 80
#define PW_CRED_KIND 81
#define PW_CRED_SIZE 84

// Name record, 1040 bytes.
#define PW_CN_OP 0
#define PW_CN_FLAGS 4
#define PW_CN_NAME 8
#define PW_CN_NAMELEN 1032
#define PW_CN_CONSUME 1036
#define PW_CN_SIZE 1040
#define PW_NAME_MAX 1024

// Attribute record (the kernel's vattr), 160 bytes; all ones is no value.
#define PW_VA_TYPE 0
#define PW_VA_MODE 4
#define PW_VA_NLINK 8
#define PW_VA_UID 12
#define PW_VA_GID 16
#define PW_VA_FSID 24
#define PW_VA_FILEID 32
#define PW_VA_SIZE 40
#define PW_VA_BLOCKSIZE 48
#define PW_VA_ATIME 56
#define PW_VA_MTIME 72
#define PW_VA_CTIME 88
#define PW_VA_BTIME 104
#define PW_VA_GEN 120
#define PW_VA_FLAGS 124
#define PW_VA_RDEV 128
#define PW_VA_BYTES 136
#define PW_VA_FILEREV 144
#define PW_VA_VAFLAGS 152
#define PW_VA_SIZEOF 160
#define PW_TS_NSEC 8  // within a 16-byte time

// Vnode types.
enum { PW_VNON, PW_VREG, PW_VDIR, PW_VBLK, PW_VCHR, PW_VLNK, PW_VSOCK, PW_VFIFO, PW_VBAD };

// Class 1 (file-system operations).
enum { PW_VFS_UNMOUNT = 2, PW_VFS_STATVFS = 5, PW_VFS_SYNC = 6, PW_VFS_FHTOVP = 8, PW_VFS_VPTOFH = 9,
       PW_VFS_EXTATTRCTL = 13 };
#define PW_VFS_NTYPES 14
#define PW_UNMOUNT_FLAGS 48
#define PW_UNMOUNT_SIZE 56
#define PW_STATVFS_REC 48
#define PW_STATVFS_SIZE 2280
#define PW_SYNC_CRED 48
#define PW_SYNC_WAITFOR 132
#define PW_SYNC_SIZE 136
#define PW_FHTOVP_COOKIE 48
#define PW_FHTOVP_TYPE 52
#define PW_FHTOVP_SIZE 56
#define PW_FHTOVP_RDEV 64
#define PW_FHTOVP_FHLEN 72
#define PW_FHTOVP_DATA 80
#define PW_VPTOFH_COOKIE 48
#define PW_VPTOFH_FHLEN 52
#define PW_VPTOFH_DATA 56
#define PW_EXTATTRCTL_SIZE 320

// statvfs record (2232 bytes) fields the servers fill.
#define PW_SVFS_BSIZE 4
#define PW_SVFS_FRSIZE 8
#define PW_SVFS_IOSIZE 12
#define PW_SVFS_BLOCKS 16
#define PW_SVFS_BFREE 24
#define PW_SVFS_BAVAIL 32
#define PW_SVFS_FILES 48
#define PW_SVFS_FFREE 56
#define PW_SVFS_FAVAIL 64
#define PW_SVFS_NAMEMAX 124
#define PW_SVFS_SIZE 2232

// Class 2 (vnode operations): the types are also the mask's indexes.
enum {
    PW_LOOKUP = 0, PW_CREATE = 1, PW_MKNOD = 2, PW_OPEN = 3, PW_CLOSE = 4, PW_ACCESS = 5, PW_GETATTR = 6,
    PW_SETATTR = 7, PW_READ = 8, PW_WRITE = 9, PW_IOCTL = 10, PW_FCNTL = 11, PW_POLL = 12, PW_MMAP = 15,
    PW_FSYNC = 16, PW_SEEK = 17, PW_REMOVE = 18, PW_LINK = 19, PW_RENAME = 20, PW_MKDIR = 21, PW_RMDIR = 22,
    PW_SYMLINK = 23, PW_READDIR = 24, PW_READLINK = 25, PW_ABORTOP = 26, PW_INACTIVE = 27, PW_RECLAIM = 28,
    PW_PRINT = 33, PW_PATHCONF = 35, PW_ADVLOCK = 36, PW_GETEXTATTR = 41, PW_LISTEXTATTR = 42,
    PW_DELETEEXTATTR = 44, PW_SETEXTATTR = 45, PW_FALLOCATE = 47, PW_FDISCARD = 48
};
#define PW_VN_NTYPES 78

// lookup, 1392
#define PW_LOOKUP_CN 48
#define PW_LOOKUP_CRED 1088
#define PW_LOOKUP_COOKIE 1172
#define PW_LOOKUP_VTYPE 1176
#define PW_LOOKUP_SIZE 1184
#define PW_LOOKUP_RDEV 1192
#define PW_LOOKUP_VA 1200
#define PW_LOOKUP_VATTL 1360
#define PW_LOOKUP_CNTTL 1376
#define PW_LOOKUP_LEN 1392
// create, mknod, mkdir, 1376; symlink 2400
#define PW_CREATE_CN 48
#define PW_CREATE_CRED 1088
#define PW_CREATE_VA 1176
#define PW_CREATE_COOKIE 1336
#define PW_CREATE_VATTL 1344
#define PW_CREATE_CNTTL 1360
#define PW_CREATE_LEN 1376
#define PW_SYMLINK_TARGET 1340
#define PW_SYMLINK_VATTL 2368
#define PW_SYMLINK_CNTTL 2384
#define PW_SYMLINK_LEN 2400
// remove, rmdir, link, abortop, 1176
#define PW_REMOVE_CN 48
#define PW_REMOVE_CRED 1088
#define PW_REMOVE_TARGET 1172
#define PW_REMOVE_LEN 1176
// rename, 2312
#define PW_RENAME_SRCCN 48
#define PW_RENAME_SRCCRED 1088
#define PW_RENAME_TGTCN 1172
#define PW_RENAME_TGTCRED 2212
#define PW_RENAME_SRC 2296
#define PW_RENAME_TGT 2300
#define PW_RENAME_TGTDIR 2304
#define PW_RENAME_LEN 2312
// readdir, 160 + c + n
#define PW_READDIR_CRED 48
#define PW_READDIR_OFF 136
#define PW_READDIR_RESID 144
#define PW_READDIR_NCOOKIES 148
#define PW_READDIR_EOF 152
#define PW_READDIR_CKSIZE 156
#define PW_READDIR_COOKIES 160
// readlink, 1160
#define PW_READLINK_CRED 48
#define PW_READLINK_LEN 132
#define PW_READLINK_TEXT 136
#define PW_READLINK_SIZE 1160
// access 136, getattr/setattr 312, open 144, close 136, pathconf 56, seek 152
#define PW_ACCESS_CRED 48
#define PW_ACCESS_MODE 132
#define PW_ATTR_CRED 48
#define PW_ATTR_VA 136
#define PW_ATTR_VATTL 296
#define PW_ATTR_LEN 312
#define PW_OPEN_CRED 48
#define PW_OPEN_MODE 132
#define PW_OPEN_OFLAGS 136
#define PW_OPEN_DIRECT 0x1
#define PW_CLOSE_FFLAGS 132
#define PW_PATHCONF_NAME 48
#define PW_PATHCONF_VALUE 52
#define PW_SEEK_OLD 136
#define PW_SEEK_NEW 144
// read, write, 152 + n
#define PW_RW_CRED 48
#define PW_RW_OFF 136
#define PW_RW_RESID 144
#define PW_RW_IOFLAG 148
#define PW_RW_DATA 152
// fsync 160, mmap 136, poll 56, advlock 88, fallocate/fdiscard 64
#define PW_FSYNC_START 136
#define PW_FSYNC_END 144
#define PW_FSYNC_FLAGS 152
#define PW_POLL_EVENTS 48
#define PW_FALLOC_POS 48
#define PW_FALLOC_LEN 56
// extended attributes
#define PW_XATTR_NS 48
#define PW_XATTR_NAME 52
#define PW_XATTR_CRED 308
#define PW_GETXATTR_SIZE 392
#define PW_GETXATTR_RESID 396
#define PW_SETXATTR_RESID 392
#define PW_XATTR_DATA 400
#define PW_LISTXATTR_SIZE 136
#define PW_LISTXATTR_RESID 140
#define PW_LISTXATTR_DATA 152
// reclaim 56
#define PW_RECLAIM_NLOOKUP 48

// Error report (class 4), 312 bytes.
#define PW_ERR_ERROR 48
#define PW_ERR_TEXT 52

// Flush request (class 5), exactly 72 bytes.
#define PW_FLUSH_COOKIE 48
#define PW_FLUSH_OP 52
#define PW_FLUSH_START 56
#define PW_FLUSH_END 64
#define PW_FLUSH_LEN 72

// Mount arguments, 3936 bytes.
#define PW_MA_VERSION 0
#define PW_MA_FD 4
#define PW_MA_FLAGS 8
#define PW_MA_MAXMSG 12
#define PW_MA_NHASH 16
#define PW_MA_FHSIZE 20
#define PW_MA_FHFLAGS 24
#define PW_MA_MASK 28
#define PW_MA_TYPENAME 106
#define PW_MA_TYPENAME_LEN 32
#define PW_MA_FROM 138
#define PW_MA_FROM_LEN 1024
#define PW_MA_ROOTCOOKIE 1164
#define PW_MA_ROOTTYPE 1168
#define PW_MA_ROOTSIZE 1176
#define PW_MA_ROOTRDEV 1184
#define PW_MA_STATVFS 1192
#define PW_MA_OLDABI 3424
#define PW_MA_SPARE 3428
#define PW_MA_SIZE 3936
#define PW_VERSION 30

// Mount flags.
#define PW_MNT_NONAMECACHE 0x001
#define PW_MNT_NOPAGECACHE 0x002
#define PW_MNT_ALLOPS 0x004
#define PW_MNT_WRITETHROUGH 0x008
#define PW_MNT_INACT_ONDEMAND 0x010
#define PW_MNT_FULLPATH 0x020
#define PW_MNT_NAME_TTL 0x080
#define PW_MNT_DOTDOT_CACHE 0x100
#define PW_MNT_NOMETAFLUSH 0x200

// Old layouts (a server that says so in its mount arguments).
#define PW_OVA_SIZEOF 112
#define PW_OLOOKUP_RDEV 1192
#define PW_OLOOKUP_LEN 1200
#define PW_OCREATE_VA 1176
#define PW_OCREATE_COOKIE 1288
#define PW_OCREATE_LEN 1296
#define PW_OSYMLINK_TARGET 1292
#define PW_OSYMLINK_LEN 2320
#define PW_OATTR_VA 136
#define PW_OATTR_LEN 248
#define PW_OFHTOVP_RDEV 64
#define PW_OFHTOVP_FHLEN 68
#define PW_OFHTOVP_DATA 72

// The system's error numbers the servers answer with.
enum {
    PE_PERM = 1, PE_NOENT = 2, PE_INTR = 4, PE_IO = 5, PE_NXIO = 6, PE_2BIG = 7, PE_BADF = 9, PE_ACCES = 13,
    PE_BUSY = 16, PE_EXIST = 17, PE_XDEV = 18, PE_NOTDIR = 20, PE_ISDIR = 21, PE_INVAL = 22, PE_FBIG = 27,
    PE_NOSPC = 28, PE_ROFS = 30, PE_RANGE = 34, PE_AGAIN = 35, PE_OPNOTSUPP = 45, PE_LOOP = 62,
    PE_NAMETOOLONG = 63, PE_NOTEMPTY = 66, PE_FTYPE = 79, PE_NOATTR = 93, PE_PROTO = 96
};
