// Stand-ins until extended attributes exist: each refuses what it cannot do rather
// than pretending to do it.  Like the other file-system stand-ins this file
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

// stand-in: extended attributes

__attribute__((weak)) void ufs_extattr_init(void) {}
__attribute__((weak)) void ufs_extattr_done(void) {}
__attribute__((weak)) int ufs_extattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname) {
    return vfs_stdextattrctl(mp, cmd, vp, attrnamespace, attrname);
}
__attribute__((weak)) int ufs_extattr_stop(struct mount*, struct lwp*) { return 0; }
__attribute__((weak)) int ufs_extattr_autostart(struct mount*, struct lwp*) { return 0; }
__attribute__((weak)) void ufs_extattr_uepm_init(struct ufs_extattr_per_mount*) {}
__attribute__((weak)) void ufs_extattr_uepm_destroy(struct ufs_extattr_per_mount*) {}
__attribute__((weak)) void ufs_extattr_vnode_inactive(struct vnode*, struct lwp*) {}
__attribute__((weak)) int ufs_getextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_setextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_listextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_deleteextattr(void*) { return EOPNOTSUPP; }

// The six extended-attribute vnode operations.
__attribute__((weak)) int ffs_openextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_closeextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_getextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_setextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_listextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_deleteextattr(void*) { return EOPNOTSUPP; }

}
