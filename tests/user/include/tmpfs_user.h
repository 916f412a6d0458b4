// tmpfs's 40-byte mount arguments: no field moves between the conventions.
#pragma once

#include <stdint.h>

struct tmpfs_args {
    int32_t version, pad0;
    uint64_t nodes_max;
    int64_t size_max;
    uint32_t uid, gid, mode, pad1;
};
_Static_assert(sizeof(struct tmpfs_args) == 40, "tmpfs arguments");
