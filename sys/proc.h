// Processes: `struct proc`.  Only the data model is here; the process
// operations come with the process subsystem.
//
// Locks: p_list, p_pglist, p_sibling, p_children, p_slflag, p_lflag by
// proc_lock; p_flag, p_sflag, p_lwps, the LWP counts and the signal state
// by p_lock; p_stflag and the statistics by p_stmutex.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/sched.h"

#if __has_include("sys/condvar.h")
#include "sys/condvar.h"
#define PROC_CV_T kcondvar_t
#else
#define PROC_CV_T struct cv_storage
#endif
#if __has_include("sys/rwlock.h")
#include "sys/rwlock.h"
#define PROC_RW_T krwlock_t
#else
#define PROC_RW_T struct { void* rw_owner; }
#endif

struct pgrp;
struct session;
struct filedesc;
struct cwdinfo;
struct pstats;
struct plimit;
struct vmspace;
struct sigacts;
struct kauth_cred;
struct ptimers;
struct vnode;
struct execsw;
struct sysent;
struct sysctlnode;
struct lcproc;
struct ras;
struct klist;

typedef int32_t pid_t_k;

struct proc {
    struct {
        struct proc* le_next;
        struct proc** le_prev;
    } p_list;                  // allproc or zombproc (proc_lock)
    kmutex_t p_auxlock;
    kmutex_t* p_lock;          // the process lock (adaptive, shared object)
    kmutex_t p_stmutex;        // SPL_HIGH spin: statistics, p_stflag
    PROC_RW_T p_reflock;
    PROC_CV_T p_waitcv;        // "wait"
    PROC_CV_T p_lwpcv;         // "lwpwait"
    struct kauth_cred* p_cred;
    struct filedesc* p_fd;
    struct cwdinfo* p_cwdi;
    struct pstats* p_stats;
    struct plimit* p_limit;
    struct vmspace* p_vmspace;
    struct sigacts* p_sigacts;
    void* p_aio;
    uint32_t p_mqueue_cnt;
    void* p_specdataref[2];
    int p_exitsig;
    int p_flag;                // PK_* (p_lock)
    int p_sflag;               // PS_* (p_lock)
    int p_slflag;              // PSL_* (proc_lock)
    int p_lflag;               // PL_* (proc_lock)
    int p_stflag;              // PST_* (p_stmutex)
    char p_stat;               // SIDL ... SDEAD
    char p_trace_enabled;
    char p_pad1[2];
    pid_t_k p_pid;
    struct {
        struct proc* le_next;
        struct proc** le_prev;
    } p_pglist;
    struct proc* p_pptr;
    struct {
        struct proc* le_next;
        struct proc** le_prev;
    } p_sibling;
    struct proc* p_children;
    struct lwp* p_lwps;        // head of the LWP list (through l_sibling)
    struct ras* p_raslist;
    int p_nlwps;
    int p_nzlwps;
    int p_nrlwps;
    int p_nlwpwait;
    int p_ndlwps;
    int p_nlwpid;
    u_int p_nstopchild;
    u_int p_waited;
    struct lwp* p_zomblwp;
    struct lwp* p_vforklwp;
    void* p_sched_info;
    fixpt_t p_estcpu;
    fixpt_t p_estcpu_inherited;
    u_int p_forktime;
    fixpt_t p_pctcpu;
    struct proc* p_opptr;
    struct ptimers* p_timers;
    struct bintime p_rtime;
    uint64_t p_uticks;
    uint64_t p_sticks;
    uint64_t p_iticks;
    int p_traceflag;
    void* p_tracep;
    struct vnode* p_textvp;
    struct emul* p_emul;
    void* p_emuldata;
    const struct execsw* p_execsw;
    struct klist* p_klist;
    struct lwp* p_sigwaiters;
    struct {
        void* sp_info[2];
        uint32_t sp_set[4];
    } p_sigpend;
    struct lcproc* p_lwpctl;
    pid_t_k p_ppid;
    pid_t_k p_fpid;
    struct {
        int ps_opaque[16];
    } p_sigctx;
    u_char p_nice;             // nice value + NZERO
    char p_comm[17];
    struct pgrp* p_pgrp;
    vaddr_t p_psstrp;
    u_int p_pax;
    uint16_t p_xstat;
    uint16_t p_acflag;
    struct {
        void* md_syscall;
        void* md_pmc;
        char md_march[12];
    } p_md;
    vaddr_t p_stackbase;
    void* p_dtrace;
};

#undef PROC_CV_T
#undef PROC_RW_T

#define NZERO 20

// p_stat
#define SIDL 1
#define SACTIVE 2
#define SDYING 3
#define SSTOP 4
#define SZOMB 5
#define SDEAD 6

// p_flag
#define PK_ADVLOCK 0x00000001
#define PK_SYSTEM 0x00000002
#define PK_SUGID 0x00000100
#define PK_EXEC 0x00004000
#define PK_NOCLDWAIT 0x00020000
#define PK_32 0x00040000
#define PK_CLDSIGIGN 0x00080000
#define PK_MARKER 0x80000000

// p_slflag
#define PSL_TRACED 0x00000800

extern "C" {
extern struct proc proc0;
extern kmutex_t* proc_lock;
// Serialises exec; the exit-hook list changes under it as writer.
extern krwlock_t exec_lock;
// The live processes through p_list, until the process code brings
// allproc with its list head.
extern struct proc* allproc_head;
// The live (active or stopped) process with that id, or NULL; proc_lock
// held.
struct proc* proc_find(pid_t_k pid);
// The process limit (kern.maxproc), and the ticks a fork refused by the
// process limits sleeps (kern.forkfsleep).
extern int maxproc;
extern int forkfsleep;
// Whether an exit by a signal is logged (kern.logsigexit), the core-file
// name pattern (kern.defcorename) and how set-id processes dump core
// (kern.coredump.setid).
extern int kern_logsigexit;
extern char defcorename[1024];
extern int security_setidcore_dump;
extern char security_setidcore_path[1024];
extern int security_setidcore_owner;
extern int security_setidcore_group;
extern int security_setidcore_mode;
// The start of p's restartable atomic sequence that holds addr, or
// (void *)-1.
void* ras_lookup(struct proc* p, void* addr);
}
