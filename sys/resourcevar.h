// The kernel's side of limits and usage: the per-process limit record
// shared copy-on-write between processes, the per-process statistics, and
// the operations on both (kern/kern_resource.cpp).
//
// Locking: a record's pl_rlimit and name change only under pl_lock and
// only once the record is writeable (it belongs to one process); a shared
// record never changes.  p_limit itself changes under p_lock, and the
// owning process's threads read it without locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>
#include <machine/types.h>

#include "sys/mutex.h"
#include "sys/resource.h"
#include "sys/syscallargs_time.h"

struct lwp;
struct proc;
struct sysctlnode;

struct sys_profil_args {
    syscallarg(char*) samples;
    syscallarg(size_t) size;
    syscallarg(u_long) offset;
    syscallarg(u_int) scale;
};

struct plimit {
    struct rlimit pl_rlimit[RLIM_NLIMITS];
    char* pl_corename;        // defcorename, or a private kmem string
    size_t pl_cnlen;          // size of the private string, 0 for the default
    volatile u_int pl_refcnt; // processes sharing the record
    bool pl_writeable;        // belongs to one process: may change in place
    kmutex_t pl_lock;
    struct plimit* pl_sv_limit;  // the record this one replaced, kept for lock-free readers
};

// Profiling state (kern/subr_prof.cpp), under the process's p_stmutex.
struct uprof {
    void* pr_base;   // user address of the 16-bit counters
    size_t pr_size;  // their size in bytes
    u_long pr_off;   // lowest pc profiled
    u_int pr_scale;  // 16.16 from pc offset to buffer offset, at most 0x10000
    u_long pr_addr;  // pc of the owed ticks
    u_int pr_ticks;  // owed ticks
};

struct pstats {
    struct rusage p_ru;   // own usage
    struct rusage p_cru;  // usage of reaped children
    struct itimerspec p_timer[3];
    struct uprof p_prof;
    struct timeval p_start;
};

// p_sflag: where a debugger wants the process stopped.
#ifndef PS_STOPFORK
#define PS_STOPFORK 0x00800000
#define PS_STOPEXEC 0x01000000
#define PS_STOPEXIT 0x02000000
#endif

// The largest data and stack segments (bytes) any limit may allow.
#define MAXDSIZ (1024ULL * 1024 * 1024)
#define MAXSSIZ (32ULL * 1024 * 1024)

extern "C" {
extern rlim_t maxdmap;
extern rlim_t maxsmap;
// The thread limit (kern.maxlwp); the process code owns it.
extern int maxlwp;
extern struct plimit limit0;
extern struct pstats pstat0;

// Pools, the process scope's listener and the proc.<pid> nodes.
void resource_init(void);

// A fresh, not yet writeable copy of lim (may sleep).
struct plimit* lim_copy(struct plimit* lim);
void lim_addref(struct plimit* lim);
// Drops one reference; the last frees lim and then releases what it
// replaced.
void lim_free(struct plimit* lim);
// Makes p's record its own (and writeable); p_lock not held.
void lim_privatise(struct proc* p);
// Installs name (a kmem string of len bytes, now the record's) as p's
// core-file name pattern.
void lim_setcorename(struct proc* p, char* name, size_t len);

// Sets p's limit which for the caller l: 0 or an error number.
[[nodiscard]] int dosetrlimit(struct lwp* l, struct proc* p, int which, struct rlimit* limp);
// Sets p's nice value to n (clamped to -20..20) for l; p_lock held.
[[nodiscard]] int donice(struct lwp* l, struct proc* p, int n);

// Splits p's run time into user, system and interrupt time by its tick
// counts; any output may be NULL.  Takes p_stmutex and each thread's lock.
void calcru(struct proc* p, struct timeval* up, struct timeval* sp, struct timeval* ip, struct timeval* rp);
void ruadd(struct rusage* ru, const struct rusage* ru2);
// Adds every thread's usage and switch counts of p to ru; p_lock held.
void rulwps(struct proc* p, struct rusage* ru);
[[nodiscard]] int getrusage1(struct proc* p, int who, struct rusage* ru);

// A child's statistics from its parent's (may sleep).
struct pstats* pstatscopy(struct pstats* ps);
void pstatsfree(struct pstats* ps);

// The process scope's built-in answers on nice and limit changes.
int resource_listener_cb(struct kauth_cred* cred, int action, void* cookie, void* arg0, void* arg1, void* arg2,
                         void* arg3);

// Profiling (kern/subr_prof.cpp).  sys_profil: 0, or EINVAL for a scale
// above 0x10000; scale 0 stops.  addupc_intr: one tick at pc from the
// statistics clock, p_stmutex held (dropped around the user access).
// addupc_task: ticks at pc from thread context.  addupc_owed: the ticks
// the clock could not charge, from the return to user mode.
void addupc_intr(struct lwp* l, uintptr_t pc);
void addupc_task(struct lwp* l, uintptr_t pc, u_int ticks);
void addupc_owed(struct lwp* l);
int sys_profil(struct lwp* l, const struct sys_profil_args* uap, register_t* retval);

// Initial limits of process 0 from the VM system's sizes (uvm/uvm_glue.cpp).
void uvm_init_limits(struct proc* p);
}
