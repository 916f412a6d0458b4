// The FAT file system: directories and lookup.

#include "fs/msdosfs/denode.h"
