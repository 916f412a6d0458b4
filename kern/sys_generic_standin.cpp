// Stand-ins for the services the generic I/O path calls
// (kern/sys_generic_standin.h).  Weak, so the owners' definitions replace
// them.

#include "kern/sys_generic_standin.h"

extern "C" {

// stand-in: ktrace (nothing is traced)
__attribute__((weak)) bool ktr_point(int) { return false; }
__attribute__((weak)) void ktr_genio(int, int, const void*, size_t, int) {}
__attribute__((weak)) void ktr_geniov(int, int, const struct iovec*, size_t, int) {}

}  // extern "C"
