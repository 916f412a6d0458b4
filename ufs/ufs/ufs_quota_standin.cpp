// Stand-ins until quotas exist: each refuses what it cannot do rather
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

// stand-in: quotas

__attribute__((weak)) void dqinit(void) {}
__attribute__((weak)) void dqreinit(void) {}
__attribute__((weak)) void dqdone(void) {}
__attribute__((weak)) int quota1_umount(struct mount*, int) { return 0; }
__attribute__((weak)) int quota2_umount(struct mount*, int) { return 0; }
__attribute__((weak)) int ffs_quota2_mount(struct mount*) { return 0; }
__attribute__((weak)) int qsync(struct mount*) { return 0; }
__attribute__((weak)) int quota_handle_cmd(struct mount*, struct lwp*, struct quotactl_args*) { return EOPNOTSUPP; }
__attribute__((weak)) void ufsquota_init(struct inode* ip) {
    ip->i_dquot[UFS_USRQUOTA] = nullptr;
    ip->i_dquot[UFS_GRPQUOTA] = nullptr;
}
__attribute__((weak)) void ufsquota_free(struct inode* ip) {
    ip->i_dquot[UFS_USRQUOTA] = nullptr;
    ip->i_dquot[UFS_GRPQUOTA] = nullptr;
}
__attribute__((weak)) int getinoquota(struct inode*) { return 0; }
__attribute__((weak)) int chkdq(struct inode*, int64_t, kauth_cred_t, int) { return 0; }
__attribute__((weak)) int chkiq(struct inode*, int32_t, kauth_cred_t, int) { return 0; }

}
