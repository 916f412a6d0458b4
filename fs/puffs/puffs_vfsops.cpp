#include "fs/puffs/puffs_sys.h"
