// A vnode's attributes, on their own for the records that carry a copy
// (the exec data) without needing the vnode itself.
#pragma once

#include <stdint.h>

enum vtype : int { VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO, VBAD };

// The vnode's attributes (VOP_GETATTR, VOP_SETATTR, VOP_CREATE ...).  -1 in
// a field's width is "no value": VOP_SETATTR changes only the others.
struct vattr_timespec {
    int64_t tv_sec;
    int32_t tv_nsec;
};
struct vattr {
    enum vtype va_type;
    uint32_t va_mode;
    uint32_t va_nlink;
    uint32_t va_uid;
    uint32_t va_gid;
    uint64_t va_fsid;
    uint64_t va_fileid;
    uint64_t va_size;
    int32_t va_blocksize;
    struct vattr_timespec va_atime;
    struct vattr_timespec va_mtime;
    struct vattr_timespec va_ctime;
    struct vattr_timespec va_birthtime;
    uint32_t va_gen;
    uint32_t va_flags;
    uint64_t va_rdev;
    uint64_t va_bytes;
    uint64_t va_filerev;
    uint32_t va_vaflags;
    int32_t va_spare;
};
#define VNOVAL (-1)
