// Processes: `struct proc`, process groups and sessions, the process
// table and the lookups over it.
//
// Locks: p_list, p_pglist, p_sibling, p_children, p_slflag, p_lflag by
// proc_lock; p_flag, p_sflag, p_lwps, the LWP counts and the signal state
// by p_lock; p_stflag and the statistics by p_stmutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/sched.h"
#include "sys/specificdata.h"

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
    specificdata_reference p_specdataref;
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

// Fork zeroes p_nlwps up to p_sigctx and copies p_sigctx up to p_xstat, so
// these runs must stay in this order.
static_assert(offsetof(struct proc, p_nlwps) < offsetof(struct proc, p_sigctx));
static_assert(offsetof(struct proc, p_sigctx) < offsetof(struct proc, p_xstat));
#define p_startzero p_nlwps
#define p_endzero p_sigctx
#define p_startcopy p_sigctx
#define p_endcopy p_xstat

struct tty;

// A session: its groups and other holders (terminals) count in s_count.
// proc_lock guards it.
struct session {
    int s_count;
    u_int s_flags;             // S_LOGIN_SET
    struct proc* s_leader;
    struct vnode* s_ttyvp;     // the controlling terminal's vnode
    struct tty* s_ttyp;        // the controlling terminal
    char s_login[16];
    pid_t_k s_sid;             // the leader's pid
};
#define S_LOGIN_SET 0x1

// A process group (proc_lock).  pg_jobc counts the members whose parent
// lies in another group of the same session; 0 makes the group orphaned.
struct pgrp {
    struct {
        struct proc* lh_first;
    } pg_members;              // through p_pglist
    struct session* pg_session;
    pid_t_k pg_id;
    int pg_jobc;
};

#define NZERO 20

// p_stat
#define SIDL 1
#define SACTIVE 2
#define SDYING 3
#define SSTOP 4
#define SZOMB 5
#define SDEAD 6

#define SESS_LEADER(p) ((p)->p_pgrp->pg_session->s_leader == (p))

// p_flag
#define PK_ADVLOCK 0x00000001
#define PK_SYSTEM 0x00000002
#define PK_SUGID 0x00000100
#define PK_EXEC 0x00004000
#define PK_NOCLDWAIT 0x00020000
#define PK_32 0x00040000
#define PK_CLDSIGIGN 0x00080000
#define PK_MARKER 0x80000000

// p_sflag
#define PS_NOCLDSTOP 0x00000008
#define PS_WCORE 0x00001000
#define PS_WEXIT 0x00002000
#define PS_STOPFORK 0x00800000
#define PS_STOPEXEC 0x01000000
#define PS_STOPEXIT 0x02000000
#define PS_STOPPING 0x80000000

// p_slflag
#define PSL_TRACEFORK 0x00000001
#define PSL_TRACED 0x00000800
#define PSL_FSTRACE 0x00010000
#define PSL_CHTRACED 0x00400000
#define PSL_SYSCALL 0x04000000
#define PSL_SYSCALLEMU 0x08000000

// p_lflag
#define PL_CONTROLT 0x00000002
#define PL_PPWAIT 0x00000010
#define PL_ORPHANPG 0x20000000

// p_stflag
#define PST_PROFIL 0x00000020

extern "C" {
extern struct proc proc0;
extern kmutex_t* proc_lock;
// Serialises exec; the exit-hook list changes under it as writer.
extern krwlock_t exec_lock;
// The head of allproc, the live processes through p_list, and of
// zombproc (proc_lock).
extern struct proc* allproc_head;
extern struct proc* zombproc_head;
// allproc, zombproc and a NULL entry, for walks over both.
extern struct proc** const proclists[3];
extern struct proc* initproc;
extern struct pgrp pgrp0;
extern struct session session0;
extern u_int nprocs;
extern specificdata_domain_t proc_specificdata_domain;

void procinit(void);
void procinit_sysctl(void);
void proc0_init(void);
// A new embryonic process with a fresh pid (may sleep).
struct proc* proc_alloc(void);
void proc_free_mem(struct proc* p);
// proc_lock held: releases the pid's slot (also LWP ids drawn from the
// table).
void proc_free_pid(pid_t_k pid);
// proc_lock held.  proc_find_raw: any state; proc_find: active or
// stopped only; pgrp_find: a group with members.
struct proc* proc_find_raw(pid_t_k pid);
struct proc* proc_find(pid_t_k pid);
struct pgrp* pgrp_find(pid_t_k pgid);
// Takes proc_lock: 0, EPERM (another session) or EINVAL (no such id).
int pgid_in_session(struct proc* p, pid_t_k pg_id);
// 0, EPERM, ESRCH or EACCES.
int proc_enterpgrp(struct proc* curp, pid_t_k pid, pid_t_k pgid, bool mksess);
// proc_lock held, released on return.
void proc_leavepgrp(struct proc* p) RELEASE(*proc_lock);
void proc_sesshold(struct session* ss);
// Drops a hold of the session; proc_lock held, released on return.
void proc_sessrele(struct session* ss) RELEASE(*proc_lock);
void fixjobc(struct proc* p, struct pgrp* pgrp, int entering);
struct lwp* proc_active_lwp(struct proc* p);
// Calls callback(p, arg) for each process on list under proc_lock; the
// callback may drop and retake proc_lock.  The first non-zero result.
int proclist_foreach_call(struct proc** list, int (*callback)(struct proc*, void*), void* arg);
int proc_specific_key_create(specificdata_key_t* keyp, specificdata_dtor_t dtor);
void proc_specific_key_delete(specificdata_key_t key);
void proc_initspecific(struct proc* p);
void proc_finispecific(struct proc* p);
void* proc_getspecific(struct proc* p, specificdata_key_t key);
void proc_setspecific(struct proc* p, specificdata_key_t key, void* data);
void pidtbl_dump(void);
// The credential-change bracket: enter takes p_lock (and refreshes the
// caller's cached credential); leave installs scred (when not NULL),
// marks the other LWPs to refresh theirs, sets PK_SUGID when asked,
// releases p_lock and frees fcred.
void proc_crmod_enter(void) ACQUIRE(*curlwp->l_proc->p_lock);
void proc_crmod_leave(struct kauth_cred* scred, struct kauth_cred* fcred, bool sugid) RELEASE(*curlwp->l_proc->p_lock);
// 0 when cred may act as the owner of a process with credential target,
// else EPERM.
int proc_uidmatch(struct kauth_cred* cred, struct kauth_cred* target);
// The process scope's built-in listener (registered by procinit).
int proc_listener_cb(struct kauth_cred* cred, int action, void* cookie, void* arg0, void* arg1, void* arg2,
                     void* arg3);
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
}
