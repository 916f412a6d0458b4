// The puffs protocol as the server sees it: the message header, the class
// and operation numbers, the records shared by several messages, the mount
// argument record and every message's layout, current and old.  All wire
// records are little-endian with natural alignment; every layout is
// checked against its laid-down size and offsets below, and cookies are
// 32-bit words on the host as on the board.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/vattr.h"
#include <machine/timespec.h>

typedef uint32_t puffs_cookie_t;  // the server's handle of a node

#define PUFFSDEVELVERS 30  // protocol version of puffs_mountargs

// ---- the message header, first 48 bytes of every message

struct puffs_msghdr {
    uint64_t pmh_framelen;  // putter frame header: bytes of the whole message
    uint64_t pmh_id;        // request id; a response carries its request's
    puffs_cookie_t pmh_cookie;
    uint16_t pmh_class;  // class in bits 0-2, CLASS_NOREPLY, CLASS_RESPONSE
    uint16_t pmh_type;
    int32_t pmh_rv;         // result, in a response
    uint32_t pmh_hints;     // HINT_* about the request's nodes, in a response
    int32_t pmh_pid;        // requesting process
    int32_t pmh_lid;        // requesting thread
    uint32_t pmh_buflen;    // the kernel's buffer: the most a response carries
    uint32_t pmh_pad;
};
static_assert(sizeof(struct puffs_msghdr) == 48, "puffs message header");
static_assert(offsetof(struct puffs_msghdr, pmh_id) == 8, "puffs message header");
static_assert(offsetof(struct puffs_msghdr, pmh_cookie) == 16, "puffs message header");
static_assert(offsetof(struct puffs_msghdr, pmh_class) == 20, "puffs message header");
static_assert(offsetof(struct puffs_msghdr, pmh_type) == 22, "puffs message header");
static_assert(offsetof(struct puffs_msghdr, pmh_rv) == 24, "puffs message header");
static_assert(offsetof(struct puffs_msghdr, pmh_hints) == 28, "puffs message header");
static_assert(offsetof(struct puffs_msghdr, pmh_pid) == 32, "puffs message header");
static_assert(offsetof(struct puffs_msghdr, pmh_lid) == 36, "puffs message header");
static_assert(offsetof(struct puffs_msghdr, pmh_buflen) == 40, "puffs message header");

// Class word
inline constexpr uint16_t PUFFSOP_OPCMASK = 0x07;
inline constexpr uint16_t CLASS_NOREPLY = 0x10;
inline constexpr uint16_t CLASS_RESPONSE = 0x20;

// Classes
inline constexpr int PUFFSOP_VFS = 1;
inline constexpr int PUFFSOP_VN = 2;
inline constexpr int PUFFSOP_CACHE = 3;  // not used by the kernel
inline constexpr int PUFFSOP_ERROR = 4;
inline constexpr int PUFFSOP_FLUSH = 5;
inline constexpr int PUFFSOP_SUSPEND = 6;  // not used by the kernel
inline constexpr int PUFFSOP_UNMOUNT = 7;

// Node hints of a response
inline constexpr uint32_t HINT_INACTIVE_1 = 0x1;
inline constexpr uint32_t HINT_INACTIVE_2 = 0x2;
inline constexpr uint32_t HINT_NOREF_1 = 0x4;
inline constexpr uint32_t HINT_NOREF_2 = 0x8;

// File-system operation types (class 1)
inline constexpr int PUFFS_VFS_UNMOUNT = 2;
inline constexpr int PUFFS_VFS_STATVFS = 5;
inline constexpr int PUFFS_VFS_SYNC = 6;
inline constexpr int PUFFS_VFS_FHTOVP = 8;
inline constexpr int PUFFS_VFS_VPTOFH = 9;
inline constexpr int PUFFS_VFS_EXTATTRCTL = 13;

// Vnode operation types (class 2), also the indexes of the operation mask
inline constexpr int PUFFS_VN_LOOKUP = 0;
inline constexpr int PUFFS_VN_CREATE = 1;
inline constexpr int PUFFS_VN_MKNOD = 2;
inline constexpr int PUFFS_VN_OPEN = 3;
inline constexpr int PUFFS_VN_CLOSE = 4;
inline constexpr int PUFFS_VN_ACCESS = 5;
inline constexpr int PUFFS_VN_GETATTR = 6;
inline constexpr int PUFFS_VN_SETATTR = 7;
inline constexpr int PUFFS_VN_READ = 8;
inline constexpr int PUFFS_VN_WRITE = 9;
inline constexpr int PUFFS_VN_IOCTL = 10;
inline constexpr int PUFFS_VN_FCNTL = 11;
inline constexpr int PUFFS_VN_POLL = 12;
inline constexpr int PUFFS_VN_MMAP = 15;
inline constexpr int PUFFS_VN_FSYNC = 16;
inline constexpr int PUFFS_VN_SEEK = 17;
inline constexpr int PUFFS_VN_REMOVE = 18;
inline constexpr int PUFFS_VN_LINK = 19;
inline constexpr int PUFFS_VN_RENAME = 20;
inline constexpr int PUFFS_VN_MKDIR = 21;
inline constexpr int PUFFS_VN_RMDIR = 22;
inline constexpr int PUFFS_VN_SYMLINK = 23;
inline constexpr int PUFFS_VN_READDIR = 24;
inline constexpr int PUFFS_VN_READLINK = 25;
inline constexpr int PUFFS_VN_ABORTOP = 26;
inline constexpr int PUFFS_VN_INACTIVE = 27;
inline constexpr int PUFFS_VN_RECLAIM = 28;
inline constexpr int PUFFS_VN_PRINT = 33;
inline constexpr int PUFFS_VN_PATHCONF = 35;
inline constexpr int PUFFS_VN_ADVLOCK = 36;
inline constexpr int PUFFS_VN_GETEXTATTR = 41;
inline constexpr int PUFFS_VN_LISTEXTATTR = 42;
inline constexpr int PUFFS_VN_DELETEEXTATTR = 44;
inline constexpr int PUFFS_VN_SETEXTATTR = 45;
inline constexpr int PUFFS_VN_FALLOCATE = 47;
// Discard has a number of its own, so that a server never takes a discard
// for a preallocation.
inline constexpr int PUFFS_VN_FDISCARD = 48;
inline constexpr int PUFFS_VN_MAX = 78;  // operation-mask entries

// Error kinds (the header's type in class 4)
inline constexpr int ERRKIND_GENERIC = 0;
inline constexpr int ERRKIND_MAKENODE = 1;
inline constexpr int ERRKIND_LOOKUP = 2;
inline constexpr int ERRKIND_READDIR = 3;
inline constexpr int ERRKIND_READLINK = 4;
inline constexpr int ERRKIND_READ = 5;
inline constexpr int ERRKIND_WRITE = 6;
inline constexpr int ERRKIND_FILEHANDLE = 7;
inline constexpr int ERRKIND_GETEXTATTR = 8;
inline constexpr int ERRKIND_LISTEXTATTR = 9;

// ---- shared records

static_assert(sizeof(struct uucred) == 80, "user credential record");
static_assert(sizeof(struct vattr) == 160, "attribute record");
static_assert(sizeof(struct timespec) == 16, "time limit");
static_assert(sizeof(struct statvfs) == 2232, "statvfs record");

// Credentials of the caller.
struct puffs_credrec {
    struct uucred pkcr_uuc;
    uint8_t pkcr_type;      // CRED_USER or CRED_INTERNAL
    uint8_t pkcr_internal;  // CRED_NONE, CRED_FILESYSTEM; 0 with CRED_USER
    uint8_t pkcr_pad[2];
};
static_assert(sizeof(struct puffs_credrec) == 84, "puffs credentials");
static_assert(offsetof(struct puffs_credrec, pkcr_type) == 80, "puffs credentials");
static_assert(offsetof(struct puffs_credrec, pkcr_internal) == 81, "puffs credentials");
inline constexpr uint8_t CRED_USER = 1;
inline constexpr uint8_t CRED_INTERNAL = 2;
inline constexpr uint8_t CRED_NONE = 1;
inline constexpr uint8_t CRED_FILESYSTEM = 2;

#define PUFFS_NAMELEN 1024
// One path component (or, with PUFFS_MNT_FULLPATH, the rest of the path).
struct puffs_namerec {
    uint32_t pkcn_nameiop;
    uint32_t pkcn_flags;
    char pkcn_name[PUFFS_NAMELEN];
    uint32_t pkcn_namelen;
    uint32_t pkcn_consume;  // 0 in requests; in a lookup response, extra characters taken
};
static_assert(sizeof(struct puffs_namerec) == 1040, "puffs name record");
static_assert(offsetof(struct puffs_namerec, pkcn_flags) == 4, "puffs name record");
static_assert(offsetof(struct puffs_namerec, pkcn_name) == 8, "puffs name record");
static_assert(offsetof(struct puffs_namerec, pkcn_namelen) == 1032, "puffs name record");
static_assert(offsetof(struct puffs_namerec, pkcn_consume) == 1036, "puffs name record");

// Error report (class 4), never answered.
struct puffs_errmsg {
    struct puffs_msghdr pem_hdr;
    int32_t pem_error;
    char pem_str[256];
    uint32_t pem_pad;
};
static_assert(sizeof(struct puffs_errmsg) == 312, "puffs error report");
static_assert(offsetof(struct puffs_errmsg, pem_error) == 48, "puffs error report");
static_assert(offsetof(struct puffs_errmsg, pem_str) == 52, "puffs error report");

// Flush request (class 5), exactly 72 bytes.
struct puffs_flushmsg {
    struct puffs_msghdr pf_hdr;
    puffs_cookie_t pf_cookie;
    int32_t pf_op;
    int64_t pf_start;
    int64_t pf_end;
};
static_assert(sizeof(struct puffs_flushmsg) == 72, "puffs flush request");
static_assert(offsetof(struct puffs_flushmsg, pf_cookie) == 48, "puffs flush request");
static_assert(offsetof(struct puffs_flushmsg, pf_op) == 52, "puffs flush request");
static_assert(offsetof(struct puffs_flushmsg, pf_start) == 56, "puffs flush request");
static_assert(offsetof(struct puffs_flushmsg, pf_end) == 64, "puffs flush request");
inline constexpr int PUFFS_INVAL_NAMECACHE_DIR = 1;
inline constexpr int PUFFS_INVAL_NAMECACHE_ALL = 2;
inline constexpr int PUFFS_INVAL_PAGECACHE_NODE_RANGE = 3;
inline constexpr int PUFFS_FLUSH_PAGECACHE_NODE_RANGE = 4;

// ---- mount arguments

#define PUFFS_TYPELEN 32
#define PUFFS_MNTFROMLEN 1024
#define PUFFS_SPARE_WORDS 127

struct puffs_mountargs {
    uint32_t pa_vers;
    int32_t pa_fd;
    uint32_t pa_flags;
    uint32_t pa_maxmsglen;
    uint32_t pa_nhashbuckets;
    uint32_t pa_fhsize;
    uint32_t pa_fhflags;
    uint8_t pa_vnopmask[PUFFS_VN_MAX];
    char pa_typename[PUFFS_TYPELEN];
    char pa_mntfromname[PUFFS_MNTFROMLEN];
    uint8_t pa_pad0[2];
    puffs_cookie_t pa_root_cookie;
    int32_t pa_root_vtype;
    uint32_t pa_pad1;
    uint64_t pa_root_vsize;
    uint64_t pa_root_rdev;
    struct statvfs pa_svfsb;
    uint32_t pa_time32;  // the server speaks the old message layout
    uint32_t pa_spare[PUFFS_SPARE_WORDS];
};
static_assert(sizeof(struct puffs_mountargs) == 3936, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_fd) == 4, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_flags) == 8, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_maxmsglen) == 12, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_nhashbuckets) == 16, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_fhsize) == 20, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_fhflags) == 24, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_vnopmask) == 28, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_typename) == 106, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_mntfromname) == 138, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_root_cookie) == 1164, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_root_vtype) == 1168, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_root_vsize) == 1176, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_root_rdev) == 1184, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_svfsb) == 1192, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_time32) == 3424, "puffs mount arguments");
static_assert(offsetof(struct puffs_mountargs, pa_spare) == 3428, "puffs mount arguments");

// Mount flags
inline constexpr uint32_t PUFFS_MNT_NONAMECACHE = 0x001;
inline constexpr uint32_t PUFFS_MNT_NOPAGECACHE = 0x002;
inline constexpr uint32_t PUFFS_MNT_ALLOPS = 0x004;
inline constexpr uint32_t PUFFS_MNT_WRITETHROUGH = 0x008;
inline constexpr uint32_t PUFFS_MNT_INACT_ONDEMAND = 0x010;
inline constexpr uint32_t PUFFS_MNT_FULLPATH = 0x020;
inline constexpr uint32_t PUFFS_MNT_FORBIDDEN = 0x040;  // never allowed
inline constexpr uint32_t PUFFS_MNT_NAME_TTL = 0x080;
inline constexpr uint32_t PUFFS_MNT_DOTDOT_CACHE = 0x100;
inline constexpr uint32_t PUFFS_MNT_NOMETAFLUSH = 0x200;
inline constexpr uint32_t PUFFS_MNT_MASK = 0x3bf;

// File-handle flags
inline constexpr uint32_t PUFFS_FH_DYNAMIC = 0x1;
inline constexpr uint32_t PUFFS_FH_NFSV2 = 0x2;
inline constexpr uint32_t PUFFS_FH_NFSV3 = 0x4;
inline constexpr uint32_t PUFFS_FH_PASSTHROUGH = 0x8;
inline constexpr uint32_t PUFFS_FH_MASK = 0xf;

// The message size limit's clamp
inline constexpr uint32_t PUFFS_MSG_MINSIZE = 8192;
inline constexpr uint32_t PUFFS_MSG_MAXSIZE = 131072;
// Headroom of a data piece under the message size limit
inline constexpr uint32_t PUFFS_MSGSTRUCT_MAX = 4096;

#include "fs/puffs/puffs_msgif_vfs.h"
#include "fs/puffs/puffs_msgif_vn.h"
#include "fs/puffs/puffs_msgif_old.h"
