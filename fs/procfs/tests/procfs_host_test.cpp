// The process file system on the host: mounts, nodes, names and the
// listener over the host's process table.

#include <gtest/gtest.h>

#include "fs/procfs/procfs.h"
