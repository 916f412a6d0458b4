// The FAT file system: mounting and volume operations.

#include "fs/msdosfs/denode.h"
