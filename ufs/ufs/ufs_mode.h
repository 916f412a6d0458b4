// The file-type bits of a mode and the vnode type they make, for the file
// systems on the UFS layer; with the kernel's own mode bits (sys/stat.h).
#pragma once

#include <stdint.h>

#include "sys/stat.h"
#include "sys/vnode.h"

constexpr uint32_t ufs_type_to_mode(enum vtype t) {
    switch (t) {
    case VREG: return S_IFREG;
    case VDIR: return S_IFDIR;
    case VBLK: return S_IFBLK;
    case VCHR: return S_IFCHR;
    case VLNK: return S_IFLNK;
    case VSOCK: return S_IFSOCK;
    case VFIFO: return S_IFIFO;
    default: return 0;
    }
}

constexpr enum vtype ufs_mode_to_type(uint32_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return VREG;
    case S_IFDIR: return VDIR;
    case S_IFBLK: return VBLK;
    case S_IFCHR: return VCHR;
    case S_IFLNK: return VLNK;
    case S_IFSOCK: return VSOCK;
    case S_IFIFO: return VFIFO;
    default: return VNON;
    }
}
