// Declarations of the services path lookup and the working directories
// call before their owners exist (vfs/vfs_lookup_standin.cpp).  Each
// owner's header takes its entry over when it lands.
#pragma once

#include <stddef.h>

#include "sys/mount.h"

struct vnode;

// Kernel tracing: names looked up are traced with this facility bit.
#define KTRFAC_NAMEI 0x00000008

extern "C" {
// Kernel tracing: a name record, with the emulation path beside it.
void ktr_namei(const char* path, size_t pathlen);
void ktr_namei2(const char* eroot, size_t erootlen, const char* path, size_t pathlen);
}
