// Stand-ins (weak) for the CPU-control and start-up globals that
// cross-calls and passive serialization read: CPU 0 in the running set
// as mi_cpu_init puts it, the CPUs not yet all online.

#include "kern/kern_cpu_standin.h"

// stand-in: idle threads and CPU control
namespace {
kcpuset_t running_cpu0 = {{0x1}};
}
__attribute__((weak)) kcpuset_t* kcpuset_running = &running_cpu0;

// stand-in: start-up
__attribute__((weak)) bool mp_online;
