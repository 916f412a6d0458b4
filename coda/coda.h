// The bytes that cross the vcoda device between the kernel and the cache
// manager: request and reply headers, the attribute record, the fid and the
// fixed fields of every request, reply and downcall.  Native (little-endian)
// order, 64-bit fields on 8-byte boundaries as the board aligns them; every
// offset is checked below, so a change of layout fails the build.
//
// Requests carry names after their fixed fields, each ending in a NUL; the
// fixed fields holds the offset of each name from the message start.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Opcodes.
#define CODA_ROOT 2
#define CODA_OPEN 4
#define CODA_CLOSE 5
#define CODA_IOCTL 6
#define CODA_GETATTR 7
#define CODA_SETATTR 8
#define CODA_ACCESS 9
#define CODA_LOOKUP 10
#define CODA_CREATE 11
#define CODA_REMOVE 12
#define CODA_LINK 13
#define CODA_RENAME 14
#define CODA_MKDIR 15
#define CODA_RMDIR 16
#define CODA_READDIR 17  // never sent: directories are read from their container
#define CODA_SYMLINK 18
#define CODA_READLINK 19
#define CODA_FSYNC 20
#define CODA_INACTIVE 21  // a trace bit only
#define CODA_VGET 22      // never sent: no file handles
#define CODA_SIGNAL 23
// Downcalls: venus writes them unasked.  29 lies in the range the device
// hands to the downcall handler but has no handler.
#define CODA_REPLACE 24
#define CODA_FLUSH 25
#define CODA_PURGEUSER 26
#define CODA_ZAPFILE 27
#define CODA_ZAPDIR 28
#define CODA_PURGEFID 30
#define CODA_STATFS 34
#define CODA_NCALLS 35  // opcodes 0..34 are counted
#define CODA_DOWNCALL_FIRST 24
#define CODA_DOWNCALL_LAST 30

#define CODA_KERNEL_VERSION 3

// The largest message either way: an ioctl reply.  A downcall is read into
// a buffer of CODA_DOWNCALL_SIZE bytes.
#define CODA_MAXMSG 8520
#define CODA_MAXIOCDATA 8192
#define CODA_DOWNCALL_SIZE 152
#define CODA_MAXREADLINK 1024

// ---- The fid: four words, compared word by word.  Third word odd: a
// directory.  All ones: the control file.  All zero: a root whose real
// fid is not known yet.
struct CodaFid {
    uint32_t opaque[4];
};
static_assert(sizeof(struct CodaFid) == 16);

inline bool coda_fid_eq(const struct CodaFid* a, const struct CodaFid* b) {
    return a->opaque[0] == b->opaque[0] && a->opaque[1] == b->opaque[1] && a->opaque[2] == b->opaque[2] &&
           a->opaque[3] == b->opaque[3];
}
inline bool coda_fid_is_dir(const struct CodaFid* f) { return (f->opaque[2] & 1) != 0; }
inline bool coda_fid_is_ctl(const struct CodaFid* f) {
    return f->opaque[0] == 0xFFFFFFFFu && f->opaque[1] == 0xFFFFFFFFu && f->opaque[2] == 0xFFFFFFFFu &&
           f->opaque[3] == 0xFFFFFFFFu;
}
inline bool coda_fid_is_zero(const struct CodaFid* f) {
    return (f->opaque[0] | f->opaque[1] | f->opaque[2] | f->opaque[3]) == 0;
}

// ---- Headers.
struct coda_in_hdr {
    uint32_t opcode;
    uint32_t unique;  // filled in by coda_call
    int32_t pid;      // -1 without a process
    int32_t pgid;     // -1 without a process
    uint32_t uid;     // effective; 0xFFFFFFFF for the no-credential value
};
static_assert(sizeof(struct coda_in_hdr) == 20);
static_assert(offsetof(struct coda_in_hdr, unique) == 4 && offsetof(struct coda_in_hdr, pid) == 8 &&
              offsetof(struct coda_in_hdr, pgid) == 12 && offsetof(struct coda_in_hdr, uid) == 16);

// Every reply and every downcall starts so.
struct coda_out_hdr {
    uint32_t opcode;
    uint32_t unique;
    int32_t result;  // 0 or an errno value
};
static_assert(sizeof(struct coda_out_hdr) == 12);
static_assert(offsetof(struct coda_out_hdr, unique) == 4 && offsetof(struct coda_out_hdr, result) == 8);

// ---- The attribute record (120 bytes, 8-aligned wherever it is embedded).
struct coda_timespec {
    int64_t tv_sec;
    int32_t tv_nsec;
    uint32_t tv_pad;
};
static_assert(sizeof(struct coda_timespec) == 16 && offsetof(struct coda_timespec, tv_nsec) == 8);

struct coda_vattr {
    uint32_t va_type;  // the kernel's vnode type numbers, 0..8
    uint16_t va_mode;
    int16_t va_nlink;
    uint32_t va_uid;
    uint32_t va_gid;
    int32_t va_fileid;
    uint32_t va_pad0;
    uint64_t va_size;
    int32_t va_blocksize;
    uint32_t va_pad1;
    struct coda_timespec va_atime;
    struct coda_timespec va_mtime;
    struct coda_timespec va_ctime;
    uint32_t va_gen;
    uint32_t va_flags;
    uint64_t va_rdev;
    uint64_t va_bytes;
    uint64_t va_filerev;
};
static_assert(sizeof(struct coda_vattr) == 120 && alignof(struct coda_vattr) == 8);
static_assert(offsetof(struct coda_vattr, va_mode) == 4 && offsetof(struct coda_vattr, va_nlink) == 6 &&
              offsetof(struct coda_vattr, va_uid) == 8 && offsetof(struct coda_vattr, va_gid) == 12 &&
              offsetof(struct coda_vattr, va_fileid) == 16 && offsetof(struct coda_vattr, va_size) == 24 &&
              offsetof(struct coda_vattr, va_blocksize) == 32 && offsetof(struct coda_vattr, va_atime) == 40 &&
              offsetof(struct coda_vattr, va_mtime) == 56 && offsetof(struct coda_vattr, va_ctime) == 72 &&
              offsetof(struct coda_vattr, va_gen) == 88 && offsetof(struct coda_vattr, va_flags) == 92 &&
              offsetof(struct coda_vattr, va_rdev) == 96 && offsetof(struct coda_vattr, va_bytes) == 104 &&
              offsetof(struct coda_vattr, va_filerev) == 112);

// ---- Open flags of the open and close requests.
#define C_FREAD 0x001
#define C_FWRITE 0x002
#define C_O_TRUNC 0x010
#define C_O_EXCL 0x100
#define C_O_CREAT 0x200

// From the kernel's open mode (FREAD 0x1, FWRITE 0x2, O_TRUNC 0x400,
// O_EXCL 0x800, O_CREAT 0x200); other bits are dropped.
constexpr uint32_t coda_open_flags(int mode) {
    uint32_t f = 0;
    if (mode & 0x001) f |= C_FREAD;
    if (mode & 0x002) f |= C_FWRITE;
    if (mode & 0x400) f |= C_O_TRUNC;
    if (mode & 0x800) f |= C_O_EXCL;
    if (mode & 0x200) f |= C_O_CREAT;
    return f;
}
static_assert(coda_open_flags(0xE03) == 0x313 && coda_open_flags(0x004) == 0);

// ---- Requests and replies, by opcode.
#define CODA_CHECK(type, size) static_assert(sizeof(struct type) == (size), #type)
#define CODA_AT(type, field, off) static_assert(offsetof(struct type, field) == (off), #type "." #field)

// 2 root: the request is the header alone.
struct coda_root_out {
    struct coda_out_hdr oh;
    struct CodaFid fid;
};
CODA_CHECK(coda_root_out, 28);
CODA_AT(coda_root_out, fid, 12);

// 4 open, 5 close.
struct coda_open_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
    uint32_t flags;
};
CODA_CHECK(coda_open_in, 40);
CODA_AT(coda_open_in, fid, 20);
CODA_AT(coda_open_in, flags, 36);
struct coda_open_out {
    struct coda_out_hdr oh;
    uint32_t pad;
    uint64_t dev;    // the container's device
    uint64_t inode;  // the container's inode number
};
CODA_CHECK(coda_open_out, 32);
CODA_AT(coda_open_out, dev, 16);
CODA_AT(coda_open_out, inode, 24);
using coda_close_in = coda_open_in;

// 6 ioctl: data follows the fixed fields at offset 52.
struct coda_ioctl_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
    uint32_t cmd;
    uint32_t len;
    int32_t rwflag;
    uint32_t data;  // offset, 52
};
CODA_CHECK(coda_ioctl_in, 52);
CODA_AT(coda_ioctl_in, cmd, 36);
CODA_AT(coda_ioctl_in, len, 40);
CODA_AT(coda_ioctl_in, rwflag, 44);
CODA_AT(coda_ioctl_in, data, 48);
struct coda_ioctl_out {
    struct coda_out_hdr oh;
    uint32_t len;
    uint32_t data;  // offset of the data from the message start
};
CODA_CHECK(coda_ioctl_out, 20);
CODA_AT(coda_ioctl_out, len, 12);
CODA_AT(coda_ioctl_out, data, 16);

// 7 getattr; 19 readlink, 20 fsync carry the same request.
struct coda_getattr_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
};
CODA_CHECK(coda_getattr_in, 36);
CODA_AT(coda_getattr_in, fid, 20);
struct coda_getattr_out {
    struct coda_out_hdr oh;
    uint32_t pad;
    struct coda_vattr attr;
};
CODA_CHECK(coda_getattr_out, 136);
CODA_AT(coda_getattr_out, attr, 16);

// 8 setattr.
struct coda_setattr_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
    uint32_t pad;
    struct coda_vattr attr;
};
CODA_CHECK(coda_setattr_in, 160);
CODA_AT(coda_setattr_in, attr, 40);

// 9 access.
struct coda_access_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
    int32_t flags;  // 0x4 read, 0x2 write, 0x1 execute or search
};
CODA_CHECK(coda_access_in, 40);
CODA_AT(coda_access_in, flags, 36);

// 10 lookup.
struct coda_lookup_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
    uint32_t name;   // offset, 44
    uint32_t flags;  // always 1
};
CODA_CHECK(coda_lookup_in, 44);
CODA_AT(coda_lookup_in, name, 36);
CODA_AT(coda_lookup_in, flags, 40);
struct coda_lookup_out {
    struct coda_out_hdr oh;
    struct CodaFid fid;
    uint32_t vtype;  // low 16 bits the vnode type; CODA_NOCACHE: do not cache the name
};
CODA_CHECK(coda_lookup_out, 32);
CODA_AT(coda_lookup_out, fid, 12);
CODA_AT(coda_lookup_out, vtype, 28);
#define CODA_NOCACHE 0x80000000u

// 11 create.
struct coda_create_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
    uint32_t pad0;
    struct coda_vattr attr;
    int32_t excl;  // 0x100 exclusive, else 0
    int32_t mode;  // the caller's mode shifted left by 6
    uint32_t name;  // offset, 176
    uint32_t pad1;
};
CODA_CHECK(coda_create_in, 176);
CODA_AT(coda_create_in, attr, 40);
CODA_AT(coda_create_in, excl, 160);
CODA_AT(coda_create_in, mode, 164);
CODA_AT(coda_create_in, name, 168);
struct coda_create_out {
    struct coda_out_hdr oh;
    struct CodaFid fid;
    uint32_t pad;
    struct coda_vattr attr;
};
CODA_CHECK(coda_create_out, 152);
CODA_AT(coda_create_out, fid, 12);
CODA_AT(coda_create_out, attr, 32);

// 12 remove, 16 rmdir.
struct coda_remove_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
    uint32_t name;  // offset, 40
};
CODA_CHECK(coda_remove_in, 40);
CODA_AT(coda_remove_in, name, 36);
using coda_rmdir_in = coda_remove_in;

// 13 link.
struct coda_link_in {
    struct coda_in_hdr ih;
    struct CodaFid sourceFid;  // the existing file
    struct CodaFid destFid;    // the directory of the new name
    uint32_t tname;            // offset, 56
};
CODA_CHECK(coda_link_in, 56);
CODA_AT(coda_link_in, destFid, 36);
CODA_AT(coda_link_in, tname, 52);

// 14 rename: source name at 60, target name after its NUL.
struct coda_rename_in {
    struct coda_in_hdr ih;
    struct CodaFid sourceFid;
    uint32_t srcname;  // offset, 60
    struct CodaFid destFid;
    uint32_t destname;  // offset, 61 + source-name length
};
CODA_CHECK(coda_rename_in, 60);
CODA_AT(coda_rename_in, srcname, 36);
CODA_AT(coda_rename_in, destFid, 40);
CODA_AT(coda_rename_in, destname, 56);

// 15 mkdir (the reply is as create's).
struct coda_mkdir_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
    uint32_t pad0;
    struct coda_vattr attr;
    uint32_t name;  // offset, 168
    uint32_t pad1;
};
CODA_CHECK(coda_mkdir_in, 168);
CODA_AT(coda_mkdir_in, attr, 40);
CODA_AT(coda_mkdir_in, name, 160);
using coda_mkdir_out = coda_create_out;

// 18 symlink: the link contents at 168, the new name after its NUL.
struct coda_symlink_in {
    struct coda_in_hdr ih;
    struct CodaFid fid;
    uint32_t srcname;  // contents offset, 168
    struct coda_vattr attr;
    uint32_t tname;  // offset, 169 + contents length
    uint32_t pad;
};
CODA_CHECK(coda_symlink_in, 168);
CODA_AT(coda_symlink_in, srcname, 36);
CODA_AT(coda_symlink_in, attr, 40);
CODA_AT(coda_symlink_in, tname, 160);

// 19 readlink.
using coda_readlink_in = coda_getattr_in;
struct coda_readlink_out {
    struct coda_out_hdr oh;
    int32_t count;
    uint32_t data;  // offset of the text from the message start
};
CODA_CHECK(coda_readlink_out, 20);
CODA_AT(coda_readlink_out, count, 12);
CODA_AT(coda_readlink_out, data, 16);
#define CODA_READLINK_CAPACITY 1044
#define CODA_READLINK_BUFSIZE 1060

// 20 fsync.
using coda_fsync_in = coda_getattr_in;

// 34 statfs: the request is the header alone.
struct coda_statfs {
    int32_t f_blocks;
    int32_t f_bfree;
    int32_t f_bavail;
    int32_t f_files;
    int32_t f_ffree;
};
struct coda_statfs_out {
    struct coda_out_hdr oh;
    struct coda_statfs stat;
};
CODA_CHECK(coda_statfs_out, 32);
CODA_AT(coda_statfs_out, stat, 12);

// 23 signal: a request header whose unique is the interrupted request's;
// never answered.
#define CODA_SIGNAL_SIZE 20

// ---- Downcalls (reply-header layout; the result word is ignored).
struct coda_replace_out {
    struct coda_out_hdr oh;
    struct CodaFid NewFid;
    struct CodaFid OldFid;
};
CODA_CHECK(coda_replace_out, 44);
CODA_AT(coda_replace_out, NewFid, 12);
CODA_AT(coda_replace_out, OldFid, 28);
struct coda_purgeuser_out {
    struct coda_out_hdr oh;
    uint32_t uid;
};
CODA_CHECK(coda_purgeuser_out, 16);
CODA_AT(coda_purgeuser_out, uid, 12);
// 27 zap-file, 28 zap-dir, 30 purge-fid.
struct coda_zapfile_out {
    struct coda_out_hdr oh;
    struct CodaFid Fid;
};
CODA_CHECK(coda_zapfile_out, 28);
CODA_AT(coda_zapfile_out, Fid, 12);
using coda_zapdir_out = coda_zapfile_out;
using coda_purgefid_out = coda_zapfile_out;

// ---- The path-ioctl record: an ioctl on the control file names its object
// by path.  Laid out as user programs on the board lay it out (20 bytes);
// the pointers are in the caller's address space.
struct PioctlData {
    const char* path;
    int32_t follow;
    void* in;
    void* out;
    uint16_t in_size;
    uint16_t out_size;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct PioctlData) == 20 && offsetof(struct PioctlData, in) == 8 &&
              offsetof(struct PioctlData, out) == 12 && offsetof(struct PioctlData, in_size) == 16 &&
              offsetof(struct PioctlData, out_size) == 18);
#endif

#undef CODA_CHECK
#undef CODA_AT
