// What the UFS inode code needs of the vnode layer that it does not
// provide yet (ufs/ufs/ufs_inode_standin.cpp).
#pragma once

extern "C" {
// Print vnodes still in use when they are recycled.
extern int prtactive;
}
