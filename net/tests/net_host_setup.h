// What the host socket tests start from, as start-up leaves it before the
// socket layer: a current thread, per-CPU storage, the mbuf pools of a
// 64 MB machine and the per-user table; and how many objects a pool cache
// has handed out, so that a test can see its mbufs come back.
#pragma once

#include <machine/cpu.h>

#include "kern/kern_rnd_internal.h"
#include "sys/cprng.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/rnd.h"
#include "sys/uidinfo.h"

extern int physmem;

inline void net_host_setup() {
    if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
    if (percpu_offset_arena == nullptr) percpu_init();
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    if (mb_cache == nullptr) {
        physmem = 16384;
        mbinit();
    }
    if (uihashtbl == nullptr) uid_init();
}

// The random generators as start-up leaves them, made afresh: the
// Internet domain's start and its address, group and port code draw from
// the fast one.
inline void net_host_random() {
    rnd_reset_for_test();
    rnd_init();
    kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
}

inline unsigned pool_cache_outstanding(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}
