// Declarations of the services the generic vnode operations and the vnode
// file operations call before their owners exist
// (vfs/vfs_vnops_standin.cpp); each owner's header takes its part over
// when it lands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"

struct vnode;
struct uvm_ractx;

typedef uint64_t dev_t;

extern "C" {
// Devices: the zero device's number (mapped as anonymous memory;
// dev/mm.cpp).
extern dev_t zerodev;
}
