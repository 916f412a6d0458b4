// The file allocation table.

#include "fs/msdosfs/fat.h"
