// fstat of a channel file, as plain fields (putter_stat_probe.cpp): the
// kernel's struct stat and the host's cannot meet in one test file.
#pragma once

#include <stdint.h>

struct file;

struct putter_stat_fields {
    uint32_t mode, uid, gid;
    uint64_t dev, rdev;
    bool times_from_channel;  // access, modification, change and birth times as the channel's
};

int putter_stat_probe(struct file* fp, struct putter_stat_fields* out);
