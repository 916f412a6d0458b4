// Weak stand-in for what the System V common part calls but the
// binary-compatibility layer builds: the old-layout answers.

#include "sys/ipc.h"

extern "C" {

// stand-in: binary compatibility.  Answers no request (-4), so the old
// information records (names 1-3) fall through to EINVAL.
__attribute__((weak)) int sysctl_kern_sysvipc50(SYSCTLFN_ARGS) { return -4; }

}  // extern "C"
