// Per-CPU unit state switching: a thread's state of a per-CPU hardware
// unit (a floating-point coprocessor, say) is loaded only when the thread
// uses the unit after a switch, and saved back only when another thread
// wants the unit, the thread uses it on another CPU, or it stops or exits.
//
// Invariant: cpu_pcu_curlwp[u] of CPU c is l exactly when l_pcu_cpu[u] of
// l is c.  The bookkeeping runs at SPL_HIGH.
#pragma once

#include <machine/types.h>

#include "sys/cpu_data.h"

struct lwp;

#define PCU_LOAD_VALID 0x1     // load the thread's saved state; else start fresh
#define PCU_LOAD_REENABLE 0x2  // the state is still in this CPU's unit
#define PCU_DO_SAVE 0x1
#define PCU_DO_RELEASE 0x2

typedef struct pcu_ops {
    u_int unit_id;  // the unit's index
    void (*state_save)(struct lwp* l);
    void (*state_load)(struct lwp* l, u_int flags);
    void (*state_release)(struct lwp* l);
} pcu_ops_t;

// The machine's units, one slot per unit; an empty slot has no unit.
extern const pcu_ops_t* const pcu_ops_md_defs[PCU_UNIT_COUNT];

extern "C" {
void pcu_load(const pcu_ops_t* pcu);
void pcu_save(const pcu_ops_t* pcu);
void pcu_discard(const pcu_ops_t* pcu, bool valid);
bool pcu_valid_p(const pcu_ops_t* pcu);
void pcu_save_all(struct lwp* l);
void pcu_discard_all(struct lwp* l);
void pcu_switchpoint(struct lwp* l);
void pcu_save_all_on_cpu(void);
}
