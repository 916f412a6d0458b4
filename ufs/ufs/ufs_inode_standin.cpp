// The vnode debugging switch the UFS inode code reads, until the vnode
// layer has its own.

#include "ufs/ufs/ufs_inode_standin.h"

// stand-in: virtual file system layer (vnode debugging switch)
__attribute__((weak)) int prtactive = 0;
