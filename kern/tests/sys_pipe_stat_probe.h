// fstat of a pipe file, as plain fields (kern/tests/sys_pipe_stat_probe.cpp).
#pragma once

#include <stdint.h>

struct file;

struct pipe_stat_fields {
    uint32_t mode, blksize, uid, gid;
    int64_t size, blocks;
    uint64_t dev, ino;
    bool ctime_is_btime;
    bool unused_zero;
};

int pipe_stat_probe(struct file* fp, struct pipe_stat_fields* out);
