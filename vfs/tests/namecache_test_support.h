// The name cache for tests: set up once per program (its tables, lock and
// "cachegc" thread), and the current CPU's statistics block, which a reset
// CPU record loses.
#pragma once

#include <machine/cpu.h>

#include "sys/namei.h"

namespace vfs_test {

inline void namecache_up() {
    static bool done;
    if (!done) {
        done = true;
        nchinit();
    }
    if (curcpu()->ci_data.cpu_nch == nullptr) cache_cpu_init(curcpu());
}

}  // namespace vfs_test
