// Stand-in for the trace record the exec-time descriptor walk writes
// (kern/exec_subr_standin.h).  Weak, so the owner's definition replaces it.

#include "kern/exec_subr_standin.h"


extern "C" {

// stand-in: ktrace (nothing is traced)
__attribute__((weak)) void ktr_execfd(int, unsigned) {}

}  // extern "C"
