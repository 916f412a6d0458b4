// fstat of a cloned tap descriptor, as plain fields
// (net/tests/tap_stat_probe.cpp): the kernel's stat record cannot meet the
// host's in a GoogleTest file.
#pragma once

#include <stdint.h>

struct file;

struct tap_stat_fields {
    uint64_t dev, rdev, ino;
    uint32_t mode, uid, gid;
    int64_t atime, mtime, ctime, birthtime;  // seconds
    bool rest_zero;                          // size, blocks, links, flags
};

int tap_stat_probe(struct file* fp, struct tap_stat_fields* out);
