// The vnode layer's force switch as the fast file system reads it, a
// stand-in until the vnode layer defines it (ufs/ffs/ffs_standin.cpp).
#pragma once

extern "C" {

// The global force switch of unmounts: forced flushes are honoured only
// while it is on.
extern int doforce;

}
