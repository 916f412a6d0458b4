// The vnode layer's force switch, until the vnode layer defines it.

#include "ufs/ffs/ffs_standin.h"

extern "C" {

// stand-in: file systems (the vnode layer's force switch); forcing is allowed.
__attribute__((weak)) int doforce = 1;

}
