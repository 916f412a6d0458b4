// The board's per-CPU units: the processor has no floating-point unit, so
// the one slot is empty and no entry point finds anything to do, even for
// a thread whose bookkeeping claims unit state.

#include <machine/cpu.h>

#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/pcu.h"

KTEST(pcu, the_one_slot_is_empty_and_nothing_moves) {
    KT_EXPECT_EQ(pcu_ops_md_defs[0], (const pcu_ops_t*)nullptr);
    struct lwp l {};
    l.l_cpu = curcpu();
    l.l_pcu_valid = 1;
    l.l_pcu_cpu[0] = curcpu();
    struct lwp* held = curcpu()->ci_data.cpu_pcu_curlwp[0];
    pcu_switchpoint(&l);
    pcu_save_all(&l);
    pcu_save_all_on_cpu();
    KT_EXPECT_EQ(l.l_pcu_cpu[0], (void*)curcpu());
    KT_EXPECT_EQ(curcpu()->ci_data.cpu_pcu_curlwp[0], held);
    pcu_discard_all(&l);
    KT_EXPECT_EQ(l.l_pcu_valid, 0u);
    KT_EXPECT_EQ(l.l_pcu_cpu[0], (void*)curcpu());
}
