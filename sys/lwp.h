// Light-weight processes: `struct lwp`, the unit the scheduler runs.
//
// The thread's scheduling state (l_stat, run-queue and sleep-queue links,
// l_cpu, priorities) is guarded by the spin mutex l_mutex points to at that
// moment: a sleep-queue bucket lock or turnstile chain lock while asleep,
// its CPU's run-queue lock spc_mutex while queued to run, its CPU's
// spc_lwplock while on the CPU.  lwp_lock takes whichever that is.
// l_pflag, l_nopreempt, l_dopreempt are changed only by the thread itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/clock_intr.h"
#include "sys/resource.h"
#include "sys/sched.h"
#include "sys/time.h"

struct cpu_info;
struct proc;
struct kmutex;
struct syncobj;
struct turnstile;
struct lwpctl;
struct lcpage;
struct kcpuset;
struct filedesc;
struct kauth_cred;
struct sysent;
struct trapframe;

struct timespec_k {  // the traced-switch time stamp
    int64_t tv_sec;
    long tv_nsec;
};

// Run-queue link and sleep-queue link: tail-queue entries.
struct lwp_tqe {
    struct lwp* tqe_next;
    struct lwp** tqe_prev;
};

struct lwp_md {
    struct trapframe* md_tf;
    int md_flags;
};

// The condition variable the parent of a vfork sleeps on: the same three
// words as kcondvar_t (kern_synch.cpp checks that they agree); kept as
// storage here because sys/condvar.h depends on this header.
struct cv_storage {
    void* cv_opaque[3];
};

struct lwp {
    struct lwp_tqe l_runq;        // run-queue link (spc_mutex)
    union {
        void* info;
        int timeslice;
    } l_sched;
    struct cpu_info* volatile l_cpu;
    struct kmutex* volatile l_mutex;
    int l_ctxswtch;               // 1 while being switched out
    void* l_addr;                 // u-area
    struct lwp_md l_md;
    int l_flag;                   // LW_* (thread lock)
    int l_stat;                   // LS* (thread lock)
    struct bintime l_rtime;       // accumulated run time
    struct bintime l_stime;       // time of the last switch onto a CPU
    u_int l_swtime;
    u_int l_rticks;
    u_int l_rticksum;
    u_int l_slpticks;
    u_int l_slpticksum;
    int l_biglocks;
    int l_class;                  // SCHED_OTHER, SCHED_FIFO, SCHED_RR
    int l_kpriority;              // boost to kernel priority after a sleep
    pri_t l_kpribase;
    pri_t l_priority;
    pri_t l_inheritedprio;        // lent through turnstiles, -1 when none
    struct {
        struct turnstile* slh_first;
    } l_pi_lenders;
    uint64_t l_ncsw;
    uint64_t l_nivcsw;
    u_int l_cpticks;
    fixpt_t l_pctcpu;
    fixpt_t l_estcpu;
    int l_psid;
    struct cpu_info* l_target_cpu;
    struct lwpctl* l_lwpctl;
    struct lcpage* l_lcpage;
    struct kcpuset* l_affinity;
    struct turnstile* l_ts;
    struct syncobj* l_syncobj;
    struct lwp_tqe l_sleepchain;  // sleep-queue link (queue's lock)
    const void* l_wchan;
    const char* l_wmesg;
    struct sleepq* l_sleepq;
    int l_sleeperr;
    u_int l_slptime;              // seconds asleep
    callout_t l_timeout_ch;       // sleep time-out: sleepq_timeout
    u_int l_emap_gen;
    struct cv_storage l_waitcv;
    void* l_pcu_cpu[1];
    u_int l_pcu_valid;
    struct {
        struct lwp* le_next;
        struct lwp** le_prev;
    } l_list;
    void* l_ctxlink;
    struct proc* l_proc;
    struct {
        struct lwp* le_next;
        struct lwp** le_prev;
    } l_sibling;
    int32_t l_waiter;
    int32_t l_waitingfor;
    int l_prflag;
    u_int l_refcnt;
    int32_t l_lid;
    char* l_name;
    int l_selflag;
    void* l_selwait;
    int l_selret;
    void* l_selrec;
    void* l_selcluster;
    void* l_selbits;
    size_t l_selni;
    int l_sigrestore;
    uint32_t l_sigwaitset[4];
    struct cv_storage l_sigcv;
    void* l_sigwaited;
    void* l_sigpendset;
    struct {
        struct lwp* le_next;
        struct lwp** le_prev;
    } l_sigwaiter;
    struct {
        void* ss_sp;
        size_t ss_size;
        int ss_flags;
    } l_sigstk;
    uint32_t l_sigmask[4];
    struct {
        void* sq_first;
        void** sq_last;
        uint32_t sp_set[4];
    } l_sigpend;
    uint32_t l_sigoldmask[4];
    void* l_specdataref[2];       // a specificdata_reference (kern/kern_lwp.cpp)
    struct timespec_k l_ktrcsw;
    void* l_private;
    struct lwp* l_switchto;       // thread to resume after a soft interrupt
    struct kauth_cred* l_cred;
    struct filedesc* l_fd;
    void* l_emuldata;
    u_int l_cv_signalled;
    uint16_t l_shlocks;
    uint16_t l_exlocks;
    uint16_t l_unused;
    uint16_t l_blcnt;             // big kernel lock holds
    int l_nopreempt;              // preemption-disable depth
    u_int l_dopreempt;            // DOPREEMPT_*
    int l_pflag;                  // LP_* (the thread itself)
    int l_dupfd;
    const struct sysent* l_sysent;
    struct rusage l_ru;
    int64_t l_pfailtime;
    uintptr_t l_pfailaddr;
    uintptr_t l_pfaillock;
    struct {
        void* tqh_first;
        void** tqh_last;
    } l_ld_locks;
    int l_tcgen;
    uint32_t l_syscall_time;
    uint64_t* l_syscall_counter;
    void* l_dtrace;
} __aligned(32);

// l_stat
#define LSIDL 1       // created, or an idle thread not on its CPU
#define LSRUN 2       // on a run queue
#define LSSLEEP 3
#define LSSTOP 4
#define LSZOMB 5
#define LSONPROC 7
#define LSSUSPENDED 8

// l_flag
#define LW_IDLE 0x00000001
#define LW_WUSERRET 0x00000002
#define LW_SINTR 0x00000080      // interruptible sleep
#define LW_SYSTEM 0x00000200
#define LW_WSUSPEND 0x00020000
#define LW_BATCH 0x00040000
#define LW_WCORE 0x00080000
#define LW_WEXIT 0x00100000
#define LW_PENDSIG 0x01000000
#define LW_CANCELLED 0x02000000
#define LW_WREBOOT 0x08000000
#define LW_UNPARKED 0x10000000     // an unpark came before the park
#define LW_EXITREQ_MASK (LW_CANCELLED | LW_WEXIT | LW_WCORE)  // 0x2180000
// The work lwp_userret does before a return to user mode.
#define LW_USERRET (LW_WUSERRET | LW_WSUSPEND | LW_WCORE | LW_WEXIT | LW_PENDSIG | LW_WREBOOT)

// l_pflag
#define LP_PIDLID 0x00000008     // the id came from the process table
#define LP_OWEUPC 0x00000010     // a profiling tick is owed
#define LP_INTR 0x00000040       // soft-interrupt thread
#define LP_MUSTJOIN 0x00000100   // kthread_join waits for it
#define LP_VFORKWAIT 0x00000200  // waits for a vfork child
#define LP_TIMEINTR 0x00010000   // soft-interrupt thread, time accounted
#define LP_MPSAFE 0x00000020
#define LP_RUNNING 0x20000000    // still running on a CPU
#define LP_BOUND 0x80000000

// l_prflag (p_lock)
#define LPR_CRMOD 0x00000100     // refresh l_cred at the next kernel entry
#define LPR_DETACHED 0x00800000  // nobody waits for it: freed at exit
#define LPR_KWORKER 0x00001000   // the kernel's worker inside a user process

// lwp_create flags
#define LWP_DETACHED 0x00000040
#define LWP_SUSPENDED 0x00000080  // for the caller: create suspended
#define LWP_PIDLID 0x40000000
#define LWP_VFORK 0x80000000

// The LWP control block user programs read (8 bytes, 512 to a page).
struct lwpctl {
    volatile int lc_curcpu;   // -1 switched out, -2 exited
    volatile int lc_pctr;     // bumped at each refresh
};
#define LWPCTL_CPU_NONE (-1)
#define LWPCTL_CPU_EXITED (-2)

// l_dopreempt
#define DOPREEMPT_ACTIVE 0x1
#define DOPREEMPT_COUNTED 0x2

// l_class
#define SCHED_OTHER 0
#define SCHED_FIFO 1
#define SCHED_RR 2

// Priority levels.
#define PRI_COUNT 224
#define MAXPRI (PRI_COUNT - 1)
#define PRI_NONE (-1)
#define PRI_IDLE 0
#define MAXPRI_USER 63
#define PRI_KERNEL 64
#define PRI_KERNEL_LOCK 96       // base of a thread blocked on a lock
#define NPRI_USER 64

extern "C" {
extern struct lwp lwp0;

// Kernel preemption (kern/kern_synch.cpp).
bool kpreempt(uintptr_t where);
void kpreempt_disable(void);
void kpreempt_enable(void);
bool kpreempt_disabled(void);
}

// The inline preemption hold of the lock fast paths and the per-CPU
// counters: no other thread of this CPU runs until the release, which
// takes a preemption that came due meanwhile.  l is curlwp.
static inline void kpreempt_hold(struct lwp* l) {
    l->l_nopreempt++;
    __asm volatile("" ::: "memory");
}
static inline void kpreempt_release(struct lwp* l) {
    __asm volatile("" ::: "memory");
    if (__predict_false(--l->l_nopreempt == 0 && l->l_dopreempt != 0)) kpreempt(0);
}

extern "C" {

// Takes a sleeping thread off what it sleeps on (its syncobj's unsleep).
void lwp_unsleep(struct lwp* l, bool cleanup);

// The LWPs of every process, through l_list (proc_lock).
extern struct lwp* alllwp_head;
extern int maxlwp;

void lwpinit(void);
void lwp0_init(void);
// 0 or EAGAIN; the new LWP stays embryonic (the caller starts it).
int lwp_create(struct lwp* l1, struct proc* p2, vaddr_t uaddr, int flags, void* stack, size_t stacksize,
               void (*func)(void*), void* arg, struct lwp** rnewlwpp, int sclass);
// A new LWP of l's process that starts in user mode from the user
// context uc (kmem, LWP_UCONTEXT_SIZE bytes, already validated; the new
// LWP owns and frees it).  flags: LWP_DETACHED, LWP_SUSPENDED.  0 with the
// id in *new_lwp; ENOMEM or EAGAIN, uc then still the caller's.  Also the
// older-ABI layer's way in.
int do_lwp_create(struct lwp* l, void* uc, unsigned long flags, int32_t* new_lwp);
// Never returns when l is the caller; otherwise (a thread never started)
// frees its books and returns.
void lwp_exit(struct lwp* l);
// p_lock held: 0, ESRCH, EDEADLK, EAGAIN or a sleep's error.
int lwp_wait(struct lwp* l, int32_t lid, int32_t* departed, bool exiting);
// p_lock held unless last; releases it.
void lwp_free(struct lwp* l, bool recycle, bool last);
// p_lock and the target's lock held; releases the target's lock.
int lwp_suspend(struct lwp* curl, struct lwp* t);
void lwp_continue(struct lwp* l);
void lwp_unstop(struct lwp* l);
struct lwp* lwp_find(struct proc* p, int32_t lid);
struct lwp* lwp_find2(int32_t pid, int32_t lid);
struct lwp* lwp_find_first(struct proc* p);
bool lwp_alive(struct lwp* l);
int lwp_trylock(struct lwp* l);
void lwp_need_userret(struct lwp* l);
void lwp_addref(struct lwp* l);
void lwp_delref(struct lwp* l);
void lwp_delref2(struct lwp* l);
void lwp_drainrefs(struct lwp* l);
void lwp_migrate(struct lwp* l, struct cpu_info* ci);
// Replaces l_cred with a reference to the process's current credential
// (under p_lock), clears LPR_CRMOD and frees the previous one
// (kern/kern_auth.cpp).
void lwp_update_creds(struct lwp* l);
void lwp_userret(struct lwp* l);
uint64_t lwp_pctr(void);
int lwp_setprivate(struct lwp* l, void* ptr);
void lwp_whatis(uintptr_t addr, void (*pr)(const char*, ...));
int lwp_ctl_alloc(vaddr_t* uaddr);
void lwp_ctl_free(struct lwp* l);
void lwp_ctl_exit(void);

// Per-LWP specific data.
void lwpinit_specificdata(void);
int lwp_specific_key_create(unsigned int* keyp, void (*dtor)(void*));
void lwp_specific_key_delete(unsigned int key);
void lwp_initspecific(struct lwp* l);
void lwp_finispecific(struct lwp* l);
void* lwp_getspecific(unsigned int key);
void lwp_setspecific(unsigned int key, void* data);
void* _lwp_getspecific_by_lwp(struct lwp* l, unsigned int key);
}
// The specific-data reference l_specdataref holds, for the readers that
// peek at it without a call.
struct specificdata_reference;
static inline struct specificdata_reference* lwp_specref(struct lwp* l) {
    return reinterpret_cast<struct specificdata_reference*>(&l->l_specdataref);
}

// The effective priority: the kernel boost of a time-sharing thread that
// slept, or the priority lent to it, whichever is higher.
static inline pri_t lwp_eprio(const struct lwp* l) {
    pri_t pri = l->l_priority;
    if ((l->l_flag & LW_SYSTEM) == 0 && l->l_kpriority && pri < PRI_KERNEL)
        pri = (pri_t)(pri / 2 + l->l_kpribase);
    return pri > l->l_inheritedprio ? pri : l->l_inheritedprio;
}

extern "C" {
// Whether some LWP is inside the call of slot sy (its l_sysent is sy);
// proc_lock held.
bool syscall_lwp_inside(const struct sysent* sy);
// Whether a thread still reads a counter detached at removals: its
// l_tcgen is nonzero and at most removals.  Takes proc_lock.
bool tc_lwp_reading(unsigned removals);
}

// Thread lock hand-off (the lock functions take the thread's current
// l_mutex; kern/kern_synch.cpp has the out-of-line bodies).
extern "C" {
void lwp_lock(struct lwp* l);
void lwp_unlock(struct lwp* l);
// Makes mtx the thread's lock; the caller holds the old one (and mtx).
void lwp_setlock(struct lwp* l, struct kmutex* mtx);
// Hands the thread to mtx and releases the old lock.
void lwp_unlock_to(struct lwp* l, struct kmutex* mtx);
bool lwp_locked(struct lwp* l, struct kmutex* mtx);
}

