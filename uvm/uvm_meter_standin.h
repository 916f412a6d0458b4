// The percentage settings of the vm sysctl tree as the replacement policy
// uses them, until the vm tree's own code exists (the weak definitions are
// in uvm/uvm_meter_standin.cpp).
#pragma once

#include "sys/sysctl.h"

// A percentage and the same in 1/256 units, with an optional check of a
// proposed value (0 or an error number).
struct vm_pct_setting {
    int pct;     // 0..100
    int scaled;  // pct * 256 / 100
    int (*check)(struct vm_pct_setting* pct, int value);
};

extern "C" {
void uvm_pctparam_init(struct vm_pct_setting* pct, int value, int (*check)(struct vm_pct_setting*, int));
void uvm_pctparam_set(struct vm_pct_setting* pct, int value);
int uvm_pctparam_get(struct vm_pct_setting* pct);
int uvm_pctparam_check(struct vm_pct_setting* pct, int value);
// A permanent read-write int node "vm.<name>" over pct.
void uvm_pctparam_createsysctlnode(struct vm_pct_setting* pct, const char* name, const char* desc);
int uvm_sysctlpctparam(SYSCTLFN_ARGS);
}

// The setting applied to a count: (count * scaled) / 256.
static inline int uvm_pctparam_apply(const struct vm_pct_setting* pct, int count) {
    return static_cast<int>((static_cast<long long>(count) * pct->scaled) >> 8);
}
