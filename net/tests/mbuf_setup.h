// The mbuf layer for the in-kernel tests and benchmarks, which run before
// the start-up sequence reaches mbinit: its per-CPU storage and then
// mbinit itself, once.
#pragma once

#include <machine/cpu.h>

#include "sys/mbuf.h"
#include "sys/percpu.h"

inline void mbuf_test_setup() {
    if (percpu_offset_arena == nullptr) percpu_init();
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    if (mb_cache == nullptr) mbinit();
}
