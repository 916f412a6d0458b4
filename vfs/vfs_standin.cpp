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

static const struct vnodeopv_entry_desc sync_standin_entries[] = {
    {&vop_default_desc, vn_default_error},
    {nullptr, nullptr},
};

// stand-in: syncer (every operation EOPNOTSUPP).
__attribute__((weak)) int (**sync_vnodeop_p)(void*);
__attribute__((weak)) extern const struct vnodeopv_desc sync_vnodeop_opv_desc = {&sync_vnodeop_p,
                                                                                 sync_standin_entries};

// stand-in: VFS hooks.
__attribute__((weak)) void vfs_hooks_init(void) {}

// stand-in: file-system transactions (no mount is ever suspended).
__attribute__((weak)) int _fstrans_start(struct mount*, int, int) { return 0; }
__attribute__((weak)) void fstrans_done(struct mount*) {}


}  // extern "C"
