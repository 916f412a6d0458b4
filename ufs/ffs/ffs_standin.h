// What the fast file system calls of the snapshot, quota and
// extended-attribute code beyond the prototypes of the extern headers (the
// journal engine's are in ufs/ufs/ufs_wapbl.h), as stand-ins until that
// code exists (ufs/ffs/ffs_standin.cpp).  With them no journal is started
// or replayed, no snapshot is listed, no quota is on and extended
// attributes are never started.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct fs;
struct mount;

extern "C" {

// The global force switch of unmounts: forced flushes are honoured only
// while it is on.
extern int doforce;

// 0, or EROFS with a log line when this build cannot keep what the
// superblock asks for consistent on a writable mount: listed snapshots.
int ffs_standin_rw_allowed(struct fs* fs);

}
