// The union file system's mount and file-system operations, its module
// and its sysctl node (fs/union/union.h).

#include "fs/union/union.h"
