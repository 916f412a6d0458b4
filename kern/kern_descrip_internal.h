// The descriptor code's private entry points, for its tests: the handlers
// of kern.file and kern.file2 (sys/sysctl.h signature).
#pragma once

#include "sys/sysctl.h"

extern "C" {
int fd_sysctl_file(SYSCTLFN_ARGS);
int fd_sysctl_file2(SYSCTLFN_ARGS);
}
