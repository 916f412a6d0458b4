// A double of the object linker for the host tests: objects are images
// registered by path (or boot-loader name) with the description their
// link_set_modules section points at.  It counts the objects loaded and
// fails the test on an unload of an object it does not hold.
#pragma once

#include <stddef.h>

#include "sys/module.h"

struct host_kobj_image {
    const char* path;
    const modinfo_t* info;
    bool no_section = false;             // link_set_modules absent
    size_t section_size = sizeof(void*); // its size when present
    int affix_error = 0;
};

void host_kobj_reset();
void host_kobj_add(const host_kobj_image& image);
// Objects loaded and not yet unloaded.
int host_kobj_live();
// The path of every kobj_load_vfs since the reset, with a '*' after one
// asked to be looked up outside any chroot, separated by spaces.
const char* host_kobj_tried();
