// The machine-independent per-CPU record `struct cpu_data`, the first
// member (ci_data) of the machine's struct cpu_info.  Fields owned by other
// services are kept as the storage those services will use.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/lwp.h"
#include "sys/sched.h"

struct lwp;
struct kcpuset;

#define CPU_NAME_LEN 8
#define PCU_UNIT_COUNT 1
#define IPI_MSG_COUNT 1

struct cpu_data {
    struct lwp* volatile cpu_biglock_wanted;  // spinning for the big lock
    void* cpu_callout;                       // callout state
    void* cpu_unused1;
    void* cpu_unused2;
    struct schedstate_percpu cpu_schedstate;
    struct cv_storage cpu_xcall;             // kcondvar_t of the cross-call thread
    int cpu_xcall_pending;
    struct lwp* cpu_onproc;                  // thread running on the CPU
    volatile uint32_t cpu_ipipend[IPI_MSG_COUNT];
    u_int cpu_package_id;
    u_int cpu_core_id;
    u_int cpu_smt_id;
    struct lwp* volatile cpu_pcu_curlwp[PCU_UNIT_COUNT];
    struct lwp* cpu_idlelwp;                 // the CPU's idle thread
    void* cpu_lockstat;
    u_int cpu_index;                         // 0 for the boot CPU
    u_int cpu_biglock_count;
    u_int cpu_spin_locks;
    u_int cpu_simple_locks;
    u_int cpu_spin_locks2;
    u_int cpu_lkdebug_recurse;
    volatile u_int cpu_softints;             // pending soft-interrupt levels
    uint64_t cpu_nsyscall;
    uint64_t cpu_ntrap;
    uint64_t cpu_nswtch;                     // context switches
    uint64_t cpu_nintr;
    uint64_t cpu_nsoft;
    uint64_t cpu_nfault;
    void* cpu_uvm;
    void* cpu_softcpu;
    struct {
        void* tqh_first;
        void** tqh_last;
    } cpu_biodone;
    void* cpu_percpu;
    void* cpu_selcluster;
    void* cpu_nch;
    struct {
        void* tqh_first;
        void** tqh_last;
    } cpu_ld_locks;
    volatile uint8_t cpu_ld_lock;
    uint64_t cpu_cc_freq;
    int64_t cpu_cc_skew;
    char cpu_name[CPU_NAME_LEN];
    struct kcpuset* cpu_kcpuset;
};

// Short names for the scheduling fields most code uses.
#define ci_schedstate ci_data.cpu_schedstate
#define ci_index ci_data.cpu_index
#define ci_onproc ci_data.cpu_onproc
#define ci_idlelwp ci_data.cpu_idlelwp
#define ci_biglock_wanted ci_data.cpu_biglock_wanted
#define ci_biglock_count ci_data.cpu_biglock_count
