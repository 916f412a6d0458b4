// Stand-ins until the journal engine exists: each refuses what it cannot do rather
// than pretending to do it, so no journal is started or replayed.  Like the other file-system stand-ins this file
// links before the file system's assembly placeholders
// (cmake/kernel-sources.cmake).

#include "ufs/ffs/ffs_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// stand-in: journal

__attribute__((weak)) int wapbl_begin(struct wapbl*, const char*, int) { return EOPNOTSUPP; }
__attribute__((weak)) void wapbl_end(struct wapbl*) {}
__attribute__((weak)) int wapbl_register_deallocation(struct wapbl*, int64_t, int) { return EOPNOTSUPP; }
__attribute__((weak)) void wapbl_register_inode(struct wapbl*, uint64_t, int) {}
__attribute__((weak)) void wapbl_unregister_inode(struct wapbl*, uint64_t, int) {}
__attribute__((weak)) int wapbl_replay_write(struct wapbl_replay*, struct vnode*) { return EOPNOTSUPP; }
__attribute__((weak)) void wapbl_replay_stop(struct wapbl_replay*) {}
__attribute__((weak)) void wapbl_replay_free(struct wapbl_replay*) {}
__attribute__((weak)) int wapbl_flush(struct wapbl*, int) { return 0; }
__attribute__((weak)) int wapbl_start(struct wapbl**, struct mount*, struct vnode*, int64_t, size_t, size_t,
                                      struct wapbl_replay*, wapbl_flush_fn_t, wapbl_flush_fn_t) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int wapbl_stop(struct wapbl*, int) { return 0; }
__attribute__((weak)) int wapbl_replay_start(struct wapbl_replay**, struct vnode*, int64_t, size_t, size_t) {
    return EOPNOTSUPP;
}
__attribute__((weak)) extern const struct wapbl_ops wapbl_ops = {};

}
