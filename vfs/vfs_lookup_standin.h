// Declarations of the services path lookup and the working directories
// call before their owners exist (vfs/vfs_lookup_standin.cpp).  Each
// owner's header takes its entry over when it lands.
#pragma once

#include <stddef.h>

struct vnode;

// Kernel tracing: names looked up are traced with this facility bit.
#define KTRFAC_NAMEI 0x00000008

// The mount flag that asks for search permission on symbolic links.
#ifndef MNT_SYMPERM
#define MNT_SYMPERM 0x20000000
#endif

extern "C" {
// Mounts: the root file system's root directory.
extern struct vnode* rootvnode;
// Kernel tracing: a name record, with the emulation path beside it.
void ktr_namei(const char* path, size_t pathlen);
void ktr_namei2(const char* eroot, size_t erootlen, const char* path, size_t pathlen);
}
