// Stand-ins for the file-system services the vnode layer calls before they
// exist (vfs/vfs_standin.h, sys/mount.h).  Weak, so each owner's code
// replaces them.

#include "vfs/vfs_standin.h"

#include <machine/atomic.h>

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {


// stand-in: journal (no mount has one).
__attribute__((weak)) void wapbl_discard(struct wapbl*) {}



}  // extern "C"
