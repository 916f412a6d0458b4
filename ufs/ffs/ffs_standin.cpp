// Stand-ins until the journal/snapshot/quota/extended-attribute code
// exists.  Every routine here is one: each keeps the file system safe by
// refusing what it cannot do (no journal is started or replayed, no
// snapshot is taken or listed, no quota is charged, no extended attribute
// is stored) rather than pretending to do it.  This file links before the
// file system's assembly placeholders (cmake/kernel-sources.cmake): of two
// weak definitions the first is kept, and the real code's strong one
// replaces both.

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

// stand-in: file systems (the vnode layer's force switch); forcing is allowed.
__attribute__((weak)) int doforce = 1;

// stand-in: quotas.  Writing would change usage an in-file-system quota
// must count, without it being kept.
__attribute__((weak)) int ffs_standin_rw_allowed(struct fs* fs) {
    if (fs->fs_flags & FS_DOQUOTA2) {
        kern::printf("%s: in-file-system quotas are on; only read-only mounts are supported\n", fs->fs_fsmnt);
        return EROFS;
    }
    return 0;
}

}
