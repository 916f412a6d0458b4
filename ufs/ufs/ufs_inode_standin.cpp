// Services the UFS inode code calls that other subsystems own and that do
// not exist yet: the journal engine and the vnode debugging switch.

#include "ufs/ufs/ufs_inode_standin.h"

#include "sys/errno.h"
#include "sys/systm.h"

// stand-in: journal
__attribute__((weak)) int wapbl_begin(struct wapbl*, const char*, int) { return EOPNOTSUPP; }
// stand-in: journal
__attribute__((weak)) void wapbl_end(struct wapbl*) {}
// stand-in: journal
__attribute__((weak)) int wapbl_register_deallocation(struct wapbl*, int64_t, int) { return EOPNOTSUPP; }
// stand-in: journal
__attribute__((weak)) void wapbl_register_inode(struct wapbl*, uint64_t, int) {}
// stand-in: journal
__attribute__((weak)) void wapbl_unregister_inode(struct wapbl*, uint64_t, int) {}

// stand-in: virtual file system layer (vnode debugging switch)
__attribute__((weak)) int prtactive = 0;
