#include "fs/lfs/lfs_extern.h"
