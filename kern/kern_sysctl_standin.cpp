// Stand-ins for the services the sysctl tree calls whose owners come later
// (kern/kern_sysctl_standin.h).  Each is weak, so the real one replaces it.

#include "kern/kern_sysctl_standin.h"

extern "C" {

// stand-in: ktrace (nothing is traced)
__attribute__((weak)) int ktrace_on;
__attribute__((weak)) void ktr_mib(const int*, unsigned) {}
__attribute__((weak)) void ktr_mibio(int, int, const void*, size_t, int) {}

}  // extern "C"
