// Weak stand-ins for what the System V access and export code calls but
// other subsystems build: the semaphore and shared-memory exports, and the
// old-layout answers of the binary-compatibility layer.

#include "sys/ipc.h"

extern "C" {

// stand-in: binary compatibility.  Answers no request (-4), so the old
// information records (names 1-3) fall through to EINVAL.
__attribute__((weak)) int sysctl_kern_sysvipc50(SYSCTLFN_ARGS) { return -4; }

}  // extern "C"
