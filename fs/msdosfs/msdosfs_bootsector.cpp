// FAT boot-sector validation and volume geometry.

#include "fs/msdosfs/bpb.h"
