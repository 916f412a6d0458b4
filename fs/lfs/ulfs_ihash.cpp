#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
