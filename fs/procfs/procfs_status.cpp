#include "fs/procfs/procfs.h"
