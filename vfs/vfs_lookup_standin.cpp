// Stand-ins for the services path lookup and the working directories call
// before their owners exist (vfs/vfs_lookup_standin.h).  Weak, so the
// owner's definitions replace them.

#include "vfs/vfs_lookup_standin.h"

extern "C" {

// stand-in: kernel tracing (no trace is written).
__attribute__((weak)) void ktr_namei(const char*, size_t) {}
__attribute__((weak)) void ktr_namei2(const char*, size_t, const char*, size_t) {}

}  // extern "C"
