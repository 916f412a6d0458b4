// Stand-ins for the services the time-keeping code calls whose owners come
// later (kern/kern_tc_standin.h).  Each is weak, so the real one replaces
// it.

#include "kern/kern_tc_standin.h"
#include "sys/lwp.h"

extern "C" {

// stand-in: processes (the walk of alllwp).  Only thread 0 is known.
__attribute__((weak)) bool tc_lwp_reading(unsigned removals) {
    return lwp0.l_tcgen != 0 && static_cast<unsigned>(lwp0.l_tcgen) <= removals;
}

}  // extern "C"
