// Host stand-in: one CPU, whose record tests may inspect and set.  The
// record has the target's fields (machine/cpu.h of arch/arm), so that
// machine-independent code sees the same names.
#pragma once

#include <machine/types.h>

#include "sys/cpu_data.h"

struct lwp;
struct device;
struct pmap;

struct cpu_evcnt_storage {
    uint64_t ev_count;
    void* ev_list[2];
    unsigned char ev_type;
    unsigned char ev_grouplen;
    unsigned char ev_namelen;
    char ev_pad1;
    const void* ev_parent;
    const char* ev_group;
    const char* ev_name;
};

struct cpu_info {
    struct cpu_data ci_data;
    struct device* ci_dev;
    u_long ci_cpuid;
    uint32_t ci_arm_cpuid;
    uint32_t ci_arm_cputype;
    uint32_t ci_arm_cpurev;
    uint32_t ci_ctrl;
    volatile int ci_cpl;          // interrupt priority level (machine/intr.h)
    volatile int ci_astpending;
    volatile int ci_want_resched;
    volatile int ci_intr_depth;
    void* ci_softc;
    struct lwp* ci_softlwps[4];
    volatile uint32_t ci_softints;
    struct lwp* volatile ci_curlwp;  // the running thread; tests set it
    struct lwp* ci_lastlwp;
    struct cpu_evcnt_storage ci_arm700bugcount;
    int ci_mtx_count;
    int ci_mtx_oldspl;
    register_t ci_undefsave[3];
    uint32_t ci_vfp_id;
    uint64_t ci_lastintr;
    void* ci_tlb_info;
    struct pmap* ci_pmap_lastuser;
    struct pmap* ci_pmap_cur;
    uint32_t ci_pmap_asid_cur;
    void* ci_ddb_regs;
    struct cpu_evcnt_storage ci_abt_evs[16];
    struct cpu_evcnt_storage ci_und_ev;
    struct cpu_evcnt_storage ci_und_cp15_ev;
    struct cpu_evcnt_storage ci_vfp_evs[3];
};

extern struct cpu_info cpu_info_store;

static inline struct cpu_info* curcpu(void) { return &cpu_info_store; }
#define curlwp (curcpu()->ci_curlwp)
#define CPU_IS_PRIMARY(ci) ((ci)->ci_index == 0)

extern "C" {
// Throws host::machine_reset: a test can see that the kernel reset.
[[noreturn]] void cpu_reset(void);

// Recorded for tests (tests/host/host_threads.h): the flags are ORed into
// ci_want_resched and counted.
void cpu_need_resched(struct cpu_info* ci, int flags);
// The uniprocessor switch of tests/host/host_threads.cpp.
struct lwp* cpu_switchto(struct lwp* oldl, struct lwp* newl, bool returning);
static inline bool cpu_kpreempt_enter(uintptr_t where, int s) { return false; }
static inline void cpu_kpreempt_exit(uintptr_t where) {}
static inline bool cpu_kpreempt_disabled(void) { return true; }
}
