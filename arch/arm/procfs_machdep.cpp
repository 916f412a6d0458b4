// The processor description behind procfs's cpuinfo.  The SA-110 board
// offers none: the text is always empty.

#include "fs/procfs/procfs.h"

extern "C" int procfs_getcpuinfstr(char*, size_t* len) {
    *len = 0;
    return 0;
}
