// The ARM CPU: its per-CPU record and the machine-level entry points that
// machine-independent code calls.
#pragma once

#include <machine/types.h>

#include "sys/cpu_data.h"
#include "sys/evcnt.h"

struct lwp;
struct device;
struct pmap;
struct proc;

// The per-CPU record of the one SA-110 (`cpu_info_store`): the machine-
// independent part first, then the machine fields.  ci_cpl, ci_mtx_count
// and ci_mtx_oldspl change only on this CPU with the level raised or by
// the spin-mutex code.
struct cpu_info {
    struct cpu_data ci_data;
    struct device* ci_dev;        // the cpu device
    u_long ci_cpuid;              // CPU number: 0, the only one
    uint32_t ci_arm_cpuid;        // identification register, stored by `start`
    uint32_t ci_arm_cputype;      // without the revision nibble
    uint32_t ci_arm_cpurev;       // the revision nibble
    uint32_t ci_ctrl;             // kernel value of the control register
    volatile int ci_cpl;          // interrupt priority level (machine/intr.h)
    volatile int ci_astpending;
    volatile int ci_want_resched;
    volatile int ci_intr_depth;
    void* ci_softc;
    struct lwp* ci_softlwps[4];   // soft-interrupt threads: bio, clock, serial, net
    volatile uint32_t ci_softints; // machine soft-interrupt bits
    struct lwp* volatile ci_curlwp;
    struct lwp* ci_lastlwp;
    struct evcnt ci_arm700bugcount;
    int ci_mtx_count;             // minus the spin mutexes held
    int ci_mtx_oldspl;            // level restored by the outermost spin exit
    register_t ci_undefsave[3];
    uint32_t ci_vfp_id;
    uint64_t ci_lastintr;
    void* ci_tlb_info;
    struct pmap* ci_pmap_lastuser;
    struct pmap* ci_pmap_cur;
    uint32_t ci_pmap_asid_cur;
    void* ci_ddb_regs;
    struct evcnt ci_abt_evs[16];
    struct evcnt ci_und_ev;
    struct evcnt ci_und_cp15_ev;
    struct evcnt ci_vfp_evs[3];
};

extern struct cpu_info cpu_info_store;

static inline struct cpu_info* curcpu(void) { return &cpu_info_store; }
#define curlwp (curcpu()->ci_curlwp)
#define CPU_IS_PRIMARY(ci) ((ci)->ci_index == 0)

extern "C" {
// Resets the machine through the boot ROM (cpu_reset.S).  Usable at any
// time from any privileged mode: it relies on no page table but its own.
[[noreturn]] void cpu_reset(void);
// Where cpu_reboot goes instead of cpu_reset, when set.
extern void (*cpu_reset_address)(void);
// Calls the CPU's sleep operation forever.
[[noreturn]] void halt(void);

// Start-up step 21: caches on, the vector page read-only, the message
// buffer, the banner and the memory report, the raw-I/O submap, thread
// 0's user frame.  Once, from main.
void cpu_startup(void);
// Busy-waits at least us microseconds (the board's clock).
void delay(unsigned us);
// Whether the memory device may reach physical address pa: 0 or EFAULT.
int mm_md_physacc(paddr_t pa, int prot);

// Asks ci to reschedule: flags RESCHED_* (sys/sched.h).
void cpu_need_resched(struct cpu_info* ci, int flags);
// The register-level switch from oldl (NULL when it exited) to newl;
// returns, in oldl's context once it runs again, the thread switched from.
struct lwp* cpu_switchto(struct lwp* oldl, struct lwp* newl, bool returning);
// A new thread's first code (never called): see cpu_lwp_fork.
void lwp_trampoline(void);
// Makes l2's kernel stack: a copy of l1's pcb and user trap frame (with
// the user stack [stack, stack + stacksize) when stack is not NULL), and a
// switch frame that starts it in func(arg, frame) through lwp_trampoline.
void cpu_lwp_fork(struct lwp* l1, struct lwp* l2, void* stack, size_t stacksize, void (*func)(void*),
                  void* arg);
void cpu_proc_fork(struct proc* p1, struct proc* p2);
void cpu_lwp_free(struct lwp* l, int proc);
void cpu_lwp_free2(struct lwp* l);
int cpu_lwp_setprivate(struct lwp* l, void* addr);
// Waits for an interrupt when cpu_do_powersave is set; the idle loop's.
void cpu_idle(void);
extern int cpu_do_powersave;
// Runs the soft-interrupt thread l at level ipl on top of the current
// thread (arch/arm/cpuswitch.S).
void softint_switch(struct lwp* l, int ipl);
// Whether kernel preemption may happen here; never on this machine.
static inline bool cpu_kpreempt_enter(uintptr_t where, int s) { return false; }
static inline void cpu_kpreempt_exit(uintptr_t where) {}
static inline bool cpu_kpreempt_disabled(void) { return true; }
}
