// Helpers of the old file-call tests that need the kernel's status record,
// which cannot share a file with the host's headers.
#pragma once

#include <stdint.h>

struct stat13;
struct stat30;

namespace vfs_compat_test {

// The fields of a current status record the conversions read.
struct stat_fields {
    uint64_t dev, ino, rdev;
    uint32_t mode, nlink, uid, gid;
    int64_t atime, mtime, ctime, btime;
    long nsec;
    int64_t size, blocks;
    uint32_t blksize, flags, gen;
};

// A current record holding f, its padding filled with ones, converted.
void convert(const stat_fields& f, struct stat30* o30, struct stat13* o13);

}  // namespace vfs_compat_test
