// Stand-ins for the services tmpfs uses before their owners exist; weak,
// so the real ones replace them.  Declarations: the owners' headers where
// they exist, else fs/tmpfs/tmpfs_standin.h.

#include "fs/tmpfs/tmpfs_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_standin.h"

extern "C" {


}  // extern "C"
