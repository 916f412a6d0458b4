// The FAT file system: nodes.

#include "fs/msdosfs/denode.h"
