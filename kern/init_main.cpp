// The machine-independent start of the kernel: `main` brings the kernel's
// services up in one fixed order, each step using only what the steps
// before it set up.
//
// The system is not complete yet.  `main` runs the steps whose services
// exist and, at the first one that does not, says so on the console and
// resets the machine: nothing after that point pretends to have run.
// docs/STARTUP.md lists the steps still waiting for their service; each
// one takes its place below when it lands.

#include <machine/cpu.h>

#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/lock.h"
#include "sys/lwp.h"
#include "sys/once.h"
#include "sys/systm.h"

int boothowto;

namespace {

// The first start-up step whose service is not built: the end of the road
// for now.
[[noreturn]] void startup_step_missing(int step, const char* name) {
    printf("main: start-up step %d (%s) is not built yet, resetting\n", step, name);
    cpu_reset();
}

}  // namespace

// Called once by `start` on thread 0's kernel stack, as thread 0; never
// returns (`start` panics if it does).  C++ requires the int.
int main(void) {
    // Locks and the allocators need a current thread from the first line.
    lwp0.l_cpu = curcpu();
    curcpu()->ci_curlwp = &lwp0;
    ktest_point(KTEST_POINT_EARLY);

    lwp0.l_pflag |= LP_RUNNING;  // 1
    consinit();                  // 2
    kernel_lock_init();          // 3
    once_init();                 // 4
    startup_step_missing(5, "mi_cpu_init");
}
