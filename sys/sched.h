// Scheduler interfaces: per-CPU scheduling state, the run queues
// (kern/kern_runq.cpp) and the decay-usage time-sharing policy
// (kern/sched_4qel.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct lwp;
struct proc;
struct cpu_info;
struct kmutex;
struct bintime;
struct sysctllog;

typedef int pri_t;
typedef uint32_t fixpt_t;  // 11 fractional bits: FSCALE = 1.0
#define FSHIFT 11
#define FSCALE (1 << FSHIFT)

// CPU states counted in spc_cp_time.
#define CP_USER 0
#define CP_NICE 1
#define CP_SYS 2
#define CP_INTR 3
#define CP_IDLE 4
#define CPUSTATES 5

// Per-CPU scheduling state (`cpu_schedstate` of struct cpu_data).  The
// fields are guarded by spc_mutex unless noted.
struct schedstate_percpu {
    struct kmutex* volatile spc_mutex;  // run-queue lock (SPL_SCHED spin)
    struct kmutex* spc_lwplock;         // lock of threads on this CPU
    struct lwp* volatile spc_migrating; // thread leaving this CPU, or NULL
    pri_t spc_curpriority;              // effective priority of the running thread
    pri_t spc_maxpriority;              // highest priority with a queued thread
    int spc_psid;                       // processor set
    int64_t spc_lastmod;                // time of the last change of state
    void* spc_sched_info;               // the run queue (struct runqueue)
    int spc_flags;                      // SPCF_*
    u_int spc_schedticks;
    uint64_t spc_cp_time[CPUSTATES];
    int spc_ticks;                      // ticks to the next round-robin tick
    int spc_pscnt;                      // statistics clock divider state
    int spc_psdiv;
};

// spc_flags
#define SPCF_SEENRR 0x0001     // the running thread has seen a round-robin tick
#define SPCF_SHOULDYIELD 0x0002
#define SPCF_OFFLINE 0x0004
#define SPCF_RUNNING 0x0008
#define SPCF_NOINTR 0x0010

// cpu_need_resched flags
#define RESCHED_LAZY 0x01
#define RESCHED_IMMED 0x02
#define RESCHED_KPREEMPT 0x04

extern "C" {

// ---- Run queues (kern/kern_runq.cpp).  All but runq_init and
// ---- sched_cpuattach need the CPU's spc_mutex.
void runq_init(void);
void sched_cpuattach(struct cpu_info* ci);
void sched_enqueue(struct lwp* l, bool swtch);
void sched_dequeue(struct lwp* l);
struct lwp* sched_nextlwp(void);
bool sched_curcpu_runnable_p(void);
struct cpu_info* sched_takecpu(struct lwp* l);
void sched_idle(void);
void sched_lwp_stats(struct lwp* l);
void sched_print_runqueue(void (*pr)(const char*, ...));

extern int cacheht_time;
extern int balance_period;
extern int min_catch;
extern int softint_timing;
extern int sched_kpreempt_pri;
extern int sched_upreempt_pri;
extern struct cpu_info* worker_ci;

// ---- The time-sharing policy (kern/sched_4qel.cpp).
void resetpriority(struct lwp* l);
void sched_schedclock(struct lwp* l);
void sched_tick(struct cpu_info* ci);
void sched_pstats_hook(struct lwp* l, int batch);
void sched_setrunnable(struct lwp* l);
void sched_nice(struct proc* p, int n);
void sched_proc_fork(struct proc* parent, struct proc* child);
void sched_proc_exit(struct proc* parent, struct proc* child);
void sched_lwp_fork(struct lwp* l1, struct lwp* l2);
void sched_lwp_collect(struct lwp* l);
void sched_rqinit(void);
void sched_wakeup(struct lwp* l);
void sched_slept(struct lwp* l);
int sysctl_sched_rtts(void);  // the "rtts" value, in milliseconds
void sysctl_sched_4qel_setup(struct sysctllog** clog);
void sysctl_sched_setup(struct sysctllog** clog);  // kern.sched tunables

extern int rrticks;

// decay of the estimated CPU use under load factor loadfac, once and n-1
// times (exported for the statistics and exit paths and for tests).
fixpt_t sched_decay(fixpt_t loadfac, fixpt_t estcpu);
fixpt_t sched_decay_batch(fixpt_t loadfac, fixpt_t estcpu, u_int n);

// ---- Context switching (kern/kern_synch.cpp).
int mi_switch(struct lwp* l);
void yield(void);
void preempt(void);
void setrunnable(struct lwp* l);
void resched_cpu(struct lwp* l);
[[noreturn]] void lwp_exit_switchaway(struct lwp* l);
void suspendsched(void);
void updatertime(struct lwp* l, const struct bintime* now);
void synch_init(void);
void sched_pstats(void);

extern u_int sched_pstats_ticks;
// The number of attached CPUs (counted by CPU attach).
extern u_int ncpu;
// Load averages: three values in 11-bit fixed point, then the scale.
struct loadavg {
    fixpt_t ldavg[3];
    long fscale;
};
extern struct loadavg averunnable;
extern const fixpt_t ccpu;  // the once-a-second decay of l_pctcpu and p_pctcpu
// The decay factors of the three load averages (the name is also a
// compiler built-in's).
#pragma GCC diagnostic push
#ifndef __clang__  // the fuzzers' compiler has no such warning
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
#endif
extern const fixpt_t cexp[3];
#pragma GCC diagnostic pop

}  // extern "C"

// The time-sharing policy's hooks as a thread goes onto a CPU and as it is
// queued with a new time slice: it keeps nothing for either, and the
// switch takes both, so they are empty and inline.
static inline void sched_oncpu(struct lwp*) {}
static inline void sched_newts(struct lwp*) {}

// ---- Scheduling classes, parameters and affinity (kern/sys_sched.cpp).
// The class and priority requests of the system calls: -1 keeps either.
// A real-time request's priority runs from 0 to 63 and is kept as 128 +
// the request.
#define SCHED_NONE (-1)
#define PRI_NONE_REQ (-1)
#define SCHED_PRI_MIN 0
#define SCHED_PRI_MAX 63
#define PRI_USER_RT 128

// The 4-byte priority record of the calls (named apart from the host
// library's own, which the host tests see).
struct sched_param_k {
    int sched_priority;
};
struct kcpuset;
extern "C" {
int do_sched_setparam(int32_t pid, int32_t lid, int policy, const struct sched_param_k* params);
int do_sched_getparam(int32_t pid, int32_t lid, int* policy, struct sched_param_k* params);
// A new zeroed CPU set holding the user's set of size bytes.
int genkcpuset(struct kcpuset** dset, const void* sset, size_t size);
void sched_init(void);
}
