// The mount argument record of file systems served by the UFS layer, and
// their 16-byte file handle.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One field: the user-space path of the block device; null on an update
// keeps the mounted device.
struct ufs_args {
    char* fspec;
};

// The file handle: a struct fid of 16 bytes.
struct ufid {
    uint16_t ufid_len;  // 16
    uint16_t ufid_reserved;
    int32_t ufid_gen;
    uint64_t ufid_ino;
};
static_assert(sizeof(struct ufid) == 16 && offsetof(struct ufid, ufid_gen) == 4 &&
              offsetof(struct ufid, ufid_ino) == 8);
