// The FAT file system: vnode operations and the name space.

#include "fs/msdosfs/denode.h"
