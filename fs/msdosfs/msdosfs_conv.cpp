// FAT names and times.

#include "fs/msdosfs/direntry.h"
