// What a ucom child needs on the host beside the USB test tree: the
// terminal code, the entropy pool it registers with and soft interrupts
// that run at once.
#pragma once

#include <machine/cpu.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/tty_test_support.h"
#include "sys/percpu.h"
#include "sys/rnd.h"
#include "tests/host/host_kthread.h"

namespace ucomtest {

inline void env_up() {
    tty_test::setup();
    host::softints_enable(false);
    if (percpu_offset_arena == nullptr) percpu_init();
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    rnd_reset_for_test();
    rnd_init();
}

inline void env_down() { host::softints_reset(); }

}  // namespace ucomtest
