// The machine-independent start of the kernel.
//
// For now `main` only reaches the early test point; the start-up sequence
// proper (services, autoconfiguration, process 1, the root mount) is not
// built yet, so after that it says so and resets the machine.

#include <machine/cpu.h>

#include "sys/early_cons.h"
#include "sys/lwp.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/systm.h"

int boothowto;

// Called once by `start` on the boot stack that `initarm` returned; never
// returns (`start` panics if it does).  C++ requires the int.
int main(void) {
    // main runs as thread 0 from its first line: locks and the allocators
    // need a current thread.
    lwp0.l_cpu = curcpu();
    curcpu()->ci_curlwp = &lwp0;
    ktest_point(KTEST_POINT_EARLY);

    early_puts("main: the start-up sequence is not built yet, resetting\n");
    cpu_reset();
}
