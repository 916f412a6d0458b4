// Stand-ins for the services CPU attachment, CPU control and the soft
// interrupts call whose owners come later.  Weak, so the real code
// replaces each one.

#include "kern/cpu_standin.h"

#include "sys/lwp.h"
#include "sys/sched.h"

extern "C" {
// stand-in: ARP input (the legacy input routine)
__attribute__((weak)) void arpintr(void*) {}
}
