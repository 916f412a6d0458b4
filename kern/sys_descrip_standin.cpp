// Stand-ins for the services the descriptor calls use whose owners are
// not built yet (declared in sys/syscallargs_descrip.h).  Weak, so the
// owners' definitions replace them.

#include "sys/errno.h"
#include "sys/syscallargs_descrip.h"

extern "C" {

// stand-in: pipes (not built)
__attribute__((weak)) int pipe1(struct lwp*, int*, int) { return ENOSYS; }

}  // extern "C"
