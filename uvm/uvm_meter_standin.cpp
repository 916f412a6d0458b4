// Stand-ins for the percentage settings of the vm sysctl tree, until the
// vm tree's own code exists; weak, so it replaces them.

#include "uvm/uvm_meter_standin.h"

#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {
// stand-in: VM system (the vm sysctl tree's percentage settings)
__attribute__((weak)) void uvm_pctparam_set(struct vm_pct_setting* pct, int value) {
    // Written together because scaled is derived from pct: 30 gives 7680 / 100 = 76, the fraction
    // being dropped.
    pct->pct = value;
    pct->scaled = value * 256 / 100;
}

// The check is stored but not asked about the first value.
__attribute__((weak)) void uvm_pctparam_init(struct vm_pct_setting* pct, int value,
                                             int (*check)(struct vm_pct_setting*, int)) {
    pct->check = check;
    uvm_pctparam_set(pct, value);
}

__attribute__((weak)) int uvm_pctparam_get(struct vm_pct_setting* pct) { return pct->pct; }

__attribute__((weak)) int uvm_pctparam_check(struct vm_pct_setting* pct, int value) {
    return pct->check != nullptr ? pct->check(pct, value) : 0;
}

// The new value is held in a local int and stored only after sysctl_lookup, the range test and the
// check have passed; on a failure the setting keeps its old value.
__attribute__((weak)) int uvm_sysctlpctparam(SYSCTLFN_ARGS) {
    auto* pct = static_cast<struct vm_pct_setting*>(rnode->sysctl_data);
    int value = pct->pct;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &value;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    // Seen as unsigned, a negative value is huge, so one comparison refuses both -5 and 101.
    if (static_cast<unsigned>(value) > 100) return EINVAL;
    if (const int refused = uvm_pctparam_check(pct, value); refused != 0) return refused;
    uvm_pctparam_set(pct, value);
    return 0;
}

// The node refers to pct itself, so the setting must live as long as the node.
__attribute__((weak)) void uvm_pctparam_createsysctlnode(struct vm_pct_setting* pct, const char* name,
                                                         const char* desc) {
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT, name,
                         desc, uvm_sysctlpctparam, 0, pct, 0, 2, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}
}
