// Processes: the process table and its id sequence, process groups and
// sessions with their job-control counts, the lookups, process 0.
//
// Locks: proc_lock guards the table, allproc and zombproc, the parent and
// child links, group and session membership and pg_jobc.  Group deletion
// and session release are entered with proc_lock held and release it, so
// that they free memory after dropping it.

#include "sys/proc.h"

#include <machine/atomic.h>
#include <machine/pmap.h>

#include "kern/kern_proc_internal.h"
#include "kern/kern_descrip_standin.h"
#include "kern/kern_sig_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kinfo_proc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/resourcevar.h"
#include "sys/condvar.h"
#include "sys/rwlock.h"
#include "sys/sysctl.h"
#include "sys/uio.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

// The sysctl handlers of the process nodes (their owner is the process
// information code; kern/kern_proc_standin.cpp until then).

extern "C" {
struct proc proc0;
kmutex_t* proc_lock;
krwlock_t exec_lock;
struct proc* allproc_head;
struct proc* zombproc_head;
struct proc** const proclists[3] = {&allproc_head, &zombproc_head, nullptr};
struct proc* initproc;
struct pgrp pgrp0;
struct session session0;
// Starts at 1 for process 0, which does not come from proc_alloc.
u_int nprocs = 1;
specificdata_domain_t proc_specificdata_domain;

int maxproc = 532;
int forkfsleep;
int kern_logsigexit;
char defcorename[1024] = "%n.core";
int security_setidcore_dump;
char security_setidcore_path[1024] = "/var/crash/%n.core";
int security_setidcore_owner;
int security_setidcore_group;
int security_setidcore_mode = 0600;

// Process 0's limits and statistics; proc0_init finishes the limits.
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct plimit limit0 = {
    .pl_rlimit = {{RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
                  {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
                  {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
                  {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}},
    .pl_corename = defcorename,
    .pl_refcnt = 1,
};
#pragma GCC diagnostic pop
struct pstats pstat0;
}

// An id's low bits, id & pid_tbl_mask, select its slot. A slot holds either a process pointer or,
// tagged by a set low bit, a free link: the index of the next free slot in the low bits and a use
// count in the bits above. A slot can also name a group, whether or not it holds a process.
struct pid_table* pid_table;
// Table size minus one. The size is a power of two, so the mask splits an id into use count and
// slot index.
u_int pid_tbl_mask;
u_int pid_alloc_lim;
// Slots off the free list. One whose process is gone but whose group remains still counts.
u_int pid_alloc_cnt;
pid_t_k pid_max;
// Head of the free list, from which ids are taken; last_free_pt is the tail, where released slots
// go. Reuse is therefore first in, first out, which delays the return of a slot.
u_int next_free_pt;
u_int last_free_pt;

namespace {

constexpr u_int INITIAL_PID_TABLE_SIZE = 32;
constexpr pid_t_k INITIAL_PID_MAX = 30000;

pool_cache_t proc_cache;
kauth_listener_t proc_listener;

using proc_list = ilist<&proc::p_list>;
using pgrp_members = ilist<&proc::p_pglist>;
using lwp_siblings = ilist<&lwp::l_sibling>;

// Relies on process structures being at least two-byte aligned, so that a pointer's low bit is 0.
// A null slot also counts as a process here, and slot_proc then returns null.
bool slot_is_proc(uintptr_t slot) { return (slot & 1) == 0; }
// Shifts the value to make room for the tag: 33 is stored as 67, and link_value turns 67 back into
// 33.
uintptr_t free_link(uintptr_t value) { return (value << 1) | 1; }
uintptr_t link_value(uintptr_t slot) { return slot >> 1; }
struct proc* slot_proc(const struct pid_table* pt) {
    return slot_is_proc(pt->pt_slot) ? reinterpret_cast<struct proc*>(pt->pt_slot) : nullptr;
}

struct pid_table* table_alloc(u_int n) {
    return static_cast<struct pid_table*>(kmem_zalloc(n * sizeof(struct pid_table), KM_SLEEPOK));
}

// Appends slot idx (free, named by no group) to the free list.
void free_list_append(u_int idx) {
    struct pid_table* last = &pid_table[last_free_pt];
    // The old tail keeps its use count and gets idx as its next index. The new tail must come with
    // index bits of 0, which mark the end of the list; slot 0 belongs to process 0 and is not a
    // list member. proc_lock held.
    last->pt_slot = free_link((link_value(last->pt_slot) & ~(uintptr_t)pid_tbl_mask) | idx);
    last_free_pt = idx;
    pid_alloc_cnt--;
}

// Doubles the table, keeping every entry at the slot its id selects.  The
// new table is allocated without the lock; a racing growth wins.
void expand_pid_table() {
    u_int n = pid_tbl_mask + 1;
    struct pid_table* npt = table_alloc(2 * n);
    mutex_enter(proc_lock);
    // The size was read without the lock. If it has changed, another thread has already grown the
    // table and this allocation is surplus.
    if (pid_tbl_mask + 1 != n) {
        mutex_exit(proc_lock);
        kmem_free(npt, 2 * n * sizeof(struct pid_table));
        return;
    }
    struct pid_table* old = pid_table;
    // Old slot i splits into i and i + n, and the id's bit n picks the one that keeps the entry.
    // With n = 32, id 37 moves from slot 5 to slot 37, and slot 5 becomes free. The freed half is
    // pushed on the head of the free list, so going downwards leaves the low slots first.
    for (u_int i = n; i-- > 0;) {
        const struct pid_table* opt = &old[i];
        struct pgrp* pg = opt->pt_pgrp;
        uintptr_t slot = opt->pt_slot;
        pid_t_k pid;
        if (slot_is_proc(slot)) {
            pid = opt->pt_pid;
        } else {
            // A raised use count keeps the link's next index valid.
            uintptr_t v = (link_value(slot) + n) & ~(uintptr_t)n;
            slot = free_link(v);
            pid = pg != nullptr ? pg->pg_id : static_cast<pid_t_k>(v);
        }
        struct pid_table* keep = &npt[i + (pid & n)];
        keep->pt_slot = slot;
        keep->pt_pgrp = pg;
        keep->pt_pid = opt->pt_pid;
        u_int other = i + ((pid & n) ^ n);
        // The new half takes its use count from the entry it was split from, so its ids continue
        // from there. In the example slot 5 gets count 0, and its next id is 0 + 64 + 5 = 69.
        npt[other].pt_slot =
            free_link(((static_cast<uintptr_t>(pid) ^ n) & ~(uintptr_t)(n - 1) & ~(uintptr_t)n) | next_free_pt);
        npt[other].pt_pgrp = nullptr;
        npt[other].pt_pid = 0;
        next_free_pt = other;
    }
    pid_table = npt;
    pid_tbl_mask = 2 * n - 1;
    // The limit doubles with the table, 30 for 32 slots and 60 for 64. Once the mask passes 30000,
    // pid_max has to grow too, or ids would wrap inside the table: 32768 slots give a pid_max of
    // 65535 and a limit of 31744.
    if (pid_tbl_mask > static_cast<u_int>(INITIAL_PID_MAX)) {
        pid_max = static_cast<pid_t_k>(pid_tbl_mask * 2 + 1);
        pid_alloc_lim |= pid_alloc_lim << 1;
    } else {
        pid_alloc_lim <<= 1;
    }
    mutex_exit(proc_lock);
    // Lookups go through pid_table under proc_lock, so after the switch nobody can still be
    // reading the old table.
    kmem_free(old, n * sizeof(struct pid_table));
}

// Clears the group's slot; a slot that holds no process goes back on the
// free list.  proc_lock held.
struct pgrp* pg_remove(pid_t_k pg_id) {
    struct pid_table* pt = &pid_table[pg_id & pid_tbl_mask];
    struct pgrp* pg = pt->pt_pgrp;
    pt->pt_pgrp = nullptr;
    // If the process with this id still exists, the slot stays in use and pid_table_release frees
    // it later. Whichever of process and group goes last puts the slot on the list.
    if (!slot_is_proc(pt->pt_slot)) free_list_append(pg_id & pid_tbl_mask);
    return pg;
}

// proc_lock held, released on return.  Only a group with that id and no
// members goes.
void pg_delete(pid_t_k pg_id) RELEASE(*proc_lock) {
    struct pgrp* pg = pid_table[pg_id & pid_tbl_mask].pt_pgrp;
    if (pg == nullptr || pg->pg_id != pg_id || pg->pg_members.lh_first != nullptr) {
        mutex_exit(proc_lock);
        return;
    }
    struct session* ss = pg->pg_session;
    // The leader's group lives until the session goes: the session frees it.
    if (pg_id == ss->s_sid) {
        proc_sessrele(ss);
        return;
    }
    // The group leaves the table before proc_sessrele drops the lock, so no lookup can find it
    // when it is freed.
    pg_remove(pg_id);
    proc_sessrele(ss);  // releases proc_lock
    kmem_free(pg, sizeof *pg);
}

// Every stopped member gets SIGHUP and SIGCONT, once per orphaning.
void orphanpg(struct pgrp* pg) {
    for (struct proc* p : pgrp_members(pg->pg_members)) {
        if (p->p_stat == SSTOP) {
            p->p_lflag |= PL_ORPHANPG;
            // SIGHUP goes first, so it is already posted when SIGCONT lets the process run again.
            psignal(p, SIGHUP);
            psignal(p, SIGCONT);
        }
    }
}

// Whether pg counts p's membership in pg_jobc: p's parent is in another
// group of the same session.
void jobc_adjust(struct proc* p, struct pgrp* pg, int entering) {
    // The parent link is null for a process without a parent, which then adds nothing to the
    // count.
    struct pgrp* ppg = p->p_pptr != nullptr ? p->p_pptr->p_pgrp : nullptr;
    if (ppg == nullptr || ppg == pg || ppg->pg_session != pg->pg_session) return;
    if (entering) {
        pg->pg_jobc++;
        p->p_lflag &= ~PL_ORPHANPG;
    } else if (--pg->pg_jobc == 0) {
        orphanpg(pg);
    }
}

bool is_dying(const struct proc* p) { return p->p_stat == SDYING || p->p_stat == SZOMB || p->p_stat == SDEAD; }

}  // namespace

void pid_table_setup(struct proc* p0) {
    if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    // A repeated call replaces the earlier table; ids from the old one mean nothing afterwards.
    if (pid_table != nullptr) kmem_free(pid_table, (pid_tbl_mask + 1) * sizeof(struct pid_table));
    pid_table = table_alloc(INITIAL_PID_TABLE_SIZE);
    pid_tbl_mask = INITIAL_PID_TABLE_SIZE - 1;
    pid_max = INITIAL_PID_MAX;
    // The use count starts just below pid_max rounded to the table size,
    // so that the first id handed out wraps to 1.
    const uintptr_t base = (INITIAL_PID_MAX + INITIAL_PID_TABLE_SIZE) & ~(uintptr_t)pid_tbl_mask;
    for (u_int i = 0; i < pid_tbl_mask; i++) pid_table[i].pt_slot = free_link(base + i + 1);
    pid_table[pid_tbl_mask].pt_slot = free_link(base);
    // Slot 0 is left off the list, for process 0.
    next_free_pt = 1;
    last_free_pt = pid_tbl_mask;
    // Gives 30 for 32 slots, so the table grows before the list is down to its last slot.
    pid_alloc_lim = pid_tbl_mask - 1;
    pid_alloc_cnt = 0;
    // procinit passes null; proc0_init then fills slot 0 and counts it.
    if (p0 != nullptr) {
        pid_table[0].pt_slot = reinterpret_cast<uintptr_t>(p0);
        pid_table[0].pt_pid = p0->p_pid;
        pid_alloc_cnt = 1;
    }
}

// Takes the slot at the head of the free list and derives a new id from its use count. Both
// reasons to grow restart the loop, since growth changes the mask and the head. It may sleep, so
// it must be entered without proc_lock. A null p reserves the id: the slot leaves the free list,
// but lookups find no process there.
pid_t_k proc_alloc_pid(struct proc* p) {
    for (;;) {
        if (pid_alloc_cnt >= pid_alloc_lim) {
            expand_pid_table();
            continue;
        }
        mutex_enter(proc_lock);
        struct pid_table* pt = &pid_table[next_free_pt];
        uintptr_t nxt = link_value(pt->pt_slot);
        if ((nxt & pid_tbl_mask) == 0) {
            // The last free slot is never used: it anchors the list.
            mutex_exit(proc_lock);
            expand_pid_table();
            continue;
        }
        // The new id is the old use count plus one table size plus the slot index. With 32 slots,
        // slot 5 last used by id 37 keeps count 32 and yields 32 + 32 + 5 = 69. Adding a multiple
        // of the table size keeps the id on its slot.
        auto pid = static_cast<pid_t_k>((nxt & ~(uintptr_t)pid_tbl_mask) + pid_tbl_mask + 1 + next_free_pt);
        // Past pid_max the id wraps to the bare slot index, which still selects the same slot.
        if (static_cast<u_int>(pid) > static_cast<u_int>(pid_max)) pid &= static_cast<pid_t_k>(pid_tbl_mask);
        next_free_pt = static_cast<u_int>(nxt & pid_tbl_mask);
        pt->pt_slot = reinterpret_cast<uintptr_t>(p);
        pt->pt_pid = pid;
        // A process that already has an id keeps it; proc_alloc sets -1 to ask for one.
        if (p != nullptr && p->p_pid == -1) p->p_pid = pid;
        pid_alloc_cnt++;
        mutex_exit(proc_lock);
        return pid;
    }
}

extern "C" {

// Must run before proc0_init and proc_alloc, which need the lock, the table, the cache and the
// specific-data domain set up here.
void procinit(void) {
    allproc_head = nullptr;
    zombproc_head = nullptr;
    proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    pid_table_setup(nullptr);
    proc_specificdata_domain = specificdata_domain_create();
    proc_cache = pool_cache_init(sizeof(struct proc), 0, 0, 0, "procpl", nullptr, SPL_NONE, nullptr, nullptr,
                                 nullptr);
    proc_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, proc_listener_cb, nullptr);
}

// Returns 0 if cred's user owns the target outright. The target's saved ids must match as well, so
// a process running a set-user-id program of another user is refused to the user who started it.
// The caller must also be a member of the target's group.
int proc_uidmatch(kauth_cred_t cred, kauth_cred_t target) {
    const uid_t uid = kauth_cred_getuid(cred);
    if (uid != kauth_cred_getuid(target) || uid != kauth_cred_getsvuid(target)) return EPERM;
    if (kauth_cred_getgid(target) != kauth_cred_getsvgid(target)) return EPERM;
    int member = 0;
    (void)kauth_cred_ismember_gid(cred, kauth_cred_getgid(target), &member);
    return member ? 0 : EPERM;
}

// Answers either allow or defer, so it does not itself forbid a request; a deferred one is left to
// the other listeners of the scope. What arg1 carries depends on the action.
int proc_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void* arg1, void*, void*) {
    auto* p = static_cast<struct proc*>(arg0);
    switch (action) {
        case KAUTH_PROCESS_CANSEE:
            switch (static_cast<int>(reinterpret_cast<intptr_t>(arg1))) {
                case KAUTH_REQ_PROCESS_CANSEE_ARGS:
                case KAUTH_REQ_PROCESS_CANSEE_ENTRY:
                case KAUTH_REQ_PROCESS_CANSEE_OPENFILES:
                    return KAUTH_RESULT_ALLOW;
                case KAUTH_REQ_PROCESS_CANSEE_ENV:
                    // The environment may hold private data, so the user id must equal both the
                    // target's user id and its saved one.
                    if (kauth_cred_getuid(cred) == kauth_cred_getuid(p->p_cred) &&
                        kauth_cred_getuid(cred) == kauth_cred_getsvuid(p->p_cred))
                        return KAUTH_RESULT_ALLOW;
                    return KAUTH_RESULT_DEFER;
                default:
                    return KAUTH_RESULT_DEFER;
            }
        case KAUTH_PROCESS_CORENAME:
        case KAUTH_PROCESS_STOPFLAG:
            return proc_uidmatch(cred, p->p_cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
        // Here arg1 is a process count. With maxproc 532, a count of 526 is allowed and 527 is
        // deferred.
        case KAUTH_PROCESS_FORK:
            // The last five slots stay for requests a security model allows.
            if (reinterpret_cast<intptr_t>(arg1) < maxproc - 5) return KAUTH_RESULT_ALLOW;
            return KAUTH_RESULT_DEFER;
        default:
            return KAUTH_RESULT_DEFER;
    }
}

// Returns with p_lock held; proc_crmod_leave releases it, so the two must be paired. In between
// the caller can work out new credentials from a process credential that cannot change.
void proc_crmod_enter(void) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    // A core-file name chosen under the old identity does not carry over.
    if (p->p_limit != nullptr && p->p_limit->pl_corename != defcorename) lim_setcorename(p, defcorename, 0);
    mutex_enter(curlwp->l_proc->p_lock);
    kauth_cred_t old = l->l_cred;
    // The thread's own credential may lag behind the process's. The new one is held before the old
    // one is released.
    if (old != p->p_cred) {
        if (p->p_cred != nullptr) kauth_cred_hold(p->p_cred);
        l->l_cred = p->p_cred;
        if (old != nullptr) kauth_cred_free(old);
    }
}

// Installs scred, or with a null scred just ends the section. The process takes over the caller's
// reference to scred, while the current thread takes one of its own. fcred is a reference the
// caller gives up.
void proc_crmod_leave(kauth_cred_t scred, kauth_cred_t fcred, bool sugid) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    kauth_cred_t oc = nullptr;
    if (scred != nullptr) {
        p->p_cred = scred;
        // Other threads keep their own credential pointers, which are not changed from here; the
        // flag marks them as out of date.
        for (struct lwp* l2 = p->p_lwps; l2 != nullptr; l2 = l2->l_sibling.le_next)
            if (l2 != l) l2->l_prflag |= LPR_CRMOD;
        if (l->l_cred != scred) {
            oc = l->l_cred;
            kauth_cred_hold(scred);
            l->l_cred = scred;
        }
    }
    if (sugid) p->p_flag |= PK_SUGID;
    mutex_exit(curlwp->l_proc->p_lock);
    // References are dropped after the lock, so freeing a credential does not happen under p_lock.
    if (fcred != nullptr) kauth_cred_free(fcred);
    if (oc != nullptr) kauth_cred_free(oc);
}

void procinit_sysctl(void) {
    struct sysctllog** clog = nullptr;
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "proc",
                         "System-wide process information", sysctl_doeproc, 0, nullptr, 0, 1, 14,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "proc2",
                         "Machine-independent process information", sysctl_doeproc, 0, nullptr, 0, 1, 47,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "proc_args",
                         "Process argument information", sysctl_kern_proc_args, 0, nullptr, 0, 1, 48,
                         SYSCTL_PATH_END);
}

// The id enters the table while the state is still SIDL, so proc_find does not return the
// half-built process although proc_find_raw does. The memset matters because the cache has no
// constructor and may return a used structure.
struct proc* proc_alloc(void) {
    auto* p = static_cast<struct proc*>(pool_cache_get(proc_cache, PR_SLEEPOK));
    memset(p, 0, sizeof *p);
    p->p_stat = SIDL;
    p->p_pid = -1;
    proc_alloc_pid(p);
    proc_initspecific(p);
    return p;
}

// Not for process 0, whose structure and klist are static. The id must have been released first,
// as the table points at this memory.
void proc_free_mem(struct proc* p) {
    if (p->p_klist != nullptr) kmem_free(p->p_klist, sizeof(struct klist));
    pool_cache_put(proc_cache, p);
}

// proc_lock held, for the table. The counter is atomic and needs no lock.
void proc_free_pid(pid_t_k pid) {
    pid_table_release(pid);
    atomic_dec_uint(&nprocs);
}

}  // extern "C"

// Frees the process half of the slot, with proc_lock held. With 32 slots, id 37 leaves a link with
// count 32 and next index 0, ready to be the list's tail. If a group still uses the id, the slot
// stays off the list until pg_remove appends it, so no new process can get the id of a living
// group.
void pid_table_release(pid_t_k pid) {
    u_int idx = static_cast<u_int>(pid) & pid_tbl_mask;
    struct pid_table* pt = &pid_table[idx];
    // The slot keeps its use count: the next id from it is higher.
    pt->pt_slot = free_link(static_cast<uintptr_t>(pid) & ~(uintptr_t)pid_tbl_mask);
    pt->pt_pid = 0;
    if (pt->pt_pgrp == nullptr) free_list_append(idx);
}

extern "C" {

// proc_lock held. Every id, even a negative one, masks to a valid slot, so the stored id has to be
// compared: with 32 slots, 5 and 37 share one. Returns a process in any state.
struct proc* proc_find_raw(pid_t_k pid) {
    const struct pid_table* pt = &pid_table[static_cast<u_int>(pid) & pid_tbl_mask];
    struct proc* p = slot_proc(pt);
    return p != nullptr && pt->pt_pid == pid ? p : nullptr;
}

// Hides processes still being created and those exiting, leaving active and stopped ones.
struct proc* proc_find(pid_t_k pid) {
    struct proc* p = proc_find_raw(pid);
    if (p == nullptr || (p->p_stat != SACTIVE && p->p_stat != SSTOP)) return nullptr;
    return p;
}

// A group without members, kept just for its session, is reported as not found. proc_lock held.
struct pgrp* pgrp_find(pid_t_k pgid) {
    struct pgrp* pg = pid_table[static_cast<u_int>(pgid) & pid_tbl_mask].pt_pgrp;
    if (pg == nullptr || pg->pg_id != pgid || pg->pg_members.lh_first == nullptr) return nullptr;
    return pg;
}

// A negative pg_id names a process, whose group is then checked: -37 means the group of process
// 37. Returns EINVAL if there is no such group and EPERM if it is in another session.
int pgid_in_session(struct proc* p, pid_t_k pg_id) {
    mutex_enter(proc_lock);
    struct pgrp* pg;
    if (pg_id < 0) {
        struct proc* p1 = proc_find(-pg_id);
        pg = p1 != nullptr ? p1->p_pgrp : nullptr;
    } else {
        pg = pgrp_find(pg_id);
    }
    int error = 0;
    if (pg == nullptr)
        error = EINVAL;
    else if (pg->pg_session != p->p_pgrp->pg_session)
        error = EPERM;
    mutex_exit(proc_lock);
    return error;
}

// proc_lock held. Each group of a session owns one reference.
void proc_sesshold(struct session* ss) { ss->s_count++; }

void proc_sessrele(struct session* ss) {
    if (--ss->s_count > 0) {
        mutex_exit(proc_lock);
        return;
    }
    // The last reference takes the leader's group with it, which pg_delete left in the table. Both
    // are freed after the lock is dropped, when the group can no longer be looked up.
    struct pgrp* pg = pg_remove(ss->s_sid);
    mutex_exit(proc_lock);
    if (pg != nullptr) kmem_free(pg, sizeof *pg);
    kmem_free(ss, sizeof *ss);
}

// Moves process pid to group pgid, creating the group, and with mksess a session, if needed.
// Memory is allocated without proc_lock, because KM_SLEEPOK may sleep. Everything is checked
// before anything changes, so a failure leaves the process where it was.
int proc_enterpgrp(struct proc* curp, pid_t_k pid, pid_t_k pgid, bool mksess) {
    struct session* sess = mksess ? static_cast<struct session*>(kmem_zalloc(sizeof *sess, KM_SLEEPOK)) : nullptr;
    struct pgrp* new_pgrp = nullptr;
    mutex_enter(proc_lock);
    // Dropping the lock to allocate makes this answer stale, so the slot is read again below. If
    // the group has appeared meanwhile, the spare one is freed at the end.
    if (pid_table[static_cast<u_int>(pgid) & pid_tbl_mask].pt_pgrp == nullptr) {
        mutex_exit(proc_lock);
        new_pgrp = static_cast<struct pgrp*>(kmem_zalloc(sizeof *new_pgrp, KM_SLEEPOK));
        mutex_enter(proc_lock);
    }

    // The default for the checks below that jump out without setting their own error.
    int rval = EPERM;
    struct proc* p;
    struct pgrp* pgrp = pid_table[static_cast<u_int>(pgid) & pid_tbl_mask].pt_pgrp;
    if (pgrp != nullptr && pgrp->pg_id != pgid) goto done;  // the slot is another group's

    if (pid != curp->p_pid) {
        p = proc_find(pid);
        if (p == nullptr) {
            rval = ESRCH;
            goto done;
        }
        // The target must be a descendant of curp: the walk follows the parents up and ends at
        // curp or at process 0.
        struct proc* q = p;
        while (q != curp && q->p_pid != 0) q = q->p_pptr;
        if (q != curp) {
            rval = ESRCH;
            goto done;
        }
        if (mksess || p->p_pgrp->pg_session != curp->p_pgrp->pg_session) goto done;
        if (pgrp != nullptr && pgrp->pg_session != p->p_pgrp->pg_session) goto done;
        // A child that has already executed a new program may no longer be moved by its parent.
        if (p->p_flag & PK_EXEC) {
            rval = EACCES;
            goto done;
        }
    } else {
        p = curp;
        // A new session needs a new group with the process's own id, so it is refused if that
        // group exists with members.
        if (mksess && (p->p_pgrp->pg_id == p->p_pid || pgrp_find(p->p_pid) != nullptr)) goto done;
    }

    // A session leader stays in its group and session.
    if (SESS_LEADER(p)) {
        if (!mksess && p->p_pgrp == pgrp) rval = 0;
        goto done;
    }
    if (pgrp == nullptr) {
        // A new group can be made just under the id of the process joining it.
        if (pgid != pid || new_pgrp == nullptr) goto done;
    } else {
        if (mksess) goto done;  // a session only with a new group
        if (pgrp->pg_members.lh_first == nullptr) goto done;  // kept only by its session
    }

    rval = 0;
    if (p->p_pgrp == pgrp) goto done;

    if (pgrp == nullptr) {
        // Clearing new_pgrp, and sess below, hands ownership to the table, so that the cleanup at
        // the end does not free them.
        pgrp = new_pgrp;
        new_pgrp = nullptr;
        if (sess != nullptr) {
            struct session* old = p->p_pgrp->pg_session;
            sess->s_sid = p->p_pid;
            sess->s_leader = p;
            // The one reference belongs to the new group. The old group's reference to the old
            // session is dropped if that group is deleted below.
            sess->s_count = 1;
            sess->s_ttyvp = nullptr;
            sess->s_ttyp = nullptr;
            sess->s_flags = old->s_flags & ~S_LOGIN_SET;
            memcpy(sess->s_login, old->s_login, sizeof sess->s_login);
            p->p_lflag &= ~PL_CONTROLT;
            pgrp->pg_session = sess;
            sess = nullptr;
        } else {
            pgrp->pg_session = p->p_pgrp->pg_session;
            proc_sesshold(pgrp->pg_session);
        }
        pgrp->pg_id = pgid;
        pgrp_members(pgrp->pg_members).init();
        pgrp->pg_jobc = 0;
        // Since pgid equals pid here, the slot holds the process and is not on the free list.
        pid_table[static_cast<u_int>(pgid) & pid_tbl_mask].pt_pgrp = pgrp;
    }

    {
        // Counts go up before they go down, so none passes 0 on the way.
        fixjobc(p, pgrp, 1);
        struct pgrp* old = p->p_pgrp;
        fixjobc(p, old, 0);
        pgrp_members::remove(p);
        pgrp_members(pgrp->pg_members).insert_head(p);
        p->p_pgrp = pgrp;
        // pg_delete releases proc_lock itself, so both branches leave it unlocked, as the label
        // out expects.
        if (old->pg_members.lh_first == nullptr)
            pg_delete(old->pg_id);
        else
            mutex_exit(proc_lock);
    }
    goto out;

done:
    mutex_exit(proc_lock);
// Reached without the lock; whatever is still set here was not used.
out:
    if (sess != nullptr) kmem_free(sess, sizeof *sess);
    if (new_pgrp != nullptr) kmem_free(new_pgrp, sizeof *new_pgrp);
    return rval;
}

// Entered with proc_lock held and returns without it. The job-control counts are not touched here.
void proc_leavepgrp(struct proc* p) {
    struct pgrp* pg = p->p_pgrp;
    pgrp_members::remove(p);
    p->p_pgrp = nullptr;
    if (pg->pg_members.lh_first == nullptr)
        pg_delete(pg->pg_id);
    else
        mutex_exit(proc_lock);
}

// Adjusts the counts for p joining or leaving pgrp: its own membership, seen from its parent, and
// those of its children, seen from p. Say a shell in group 10 has a job in group 20 of the same
// session with a count of 1. When the shell leaves group 10, the count of 20 drops to 0 and its
// stopped members are signalled. proc_lock held.
void fixjobc(struct proc* p, struct pgrp* pgrp, int entering) {
    jobc_adjust(p, pgrp, entering);
    for (struct proc* child = p->p_children; child != nullptr; child = child->p_sibling.le_next) {
        if (is_dying(child)) continue;
        // A child's own group, seen from p's side.
        struct pgrp* cpg = child->p_pgrp;
        if (cpg == pgrp || cpg->pg_session != pgrp->pg_session) continue;
        if (entering) {
            cpg->pg_jobc++;
            child->p_lflag &= ~PL_ORPHANPG;
        } else if (--cpg->pg_jobc == 0) {
            orphanpg(cpg);
        }
    }
}

// Picks the thread that best represents the process: the highest rank wins, with a running thread
// first and a runnable one next. On equal rank more CPU ticks win, and on a full tie the earlier
// in the list. Returns null if there are no threads.
struct lwp* proc_active_lwp(struct proc* p) {
    // Indexed by l_stat, so the entries must stay in the order of the state numbers.
    static const int rank[] = {
        0,  // unused
        2,  // LSIDL
        6,  // LSRUN
        5,  // LSSLEEP
        4,  // LSSTOP
        0,  // LSZOMB
        1,  // state 6
        7,  // LSONPROC
        3,  // LSSUSPENDED
    };
    struct lwp* best = nullptr;
    for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next) {
        if (best == nullptr) {
            best = l;
            continue;
        }
        int a = rank[l->l_stat], b = rank[best->l_stat];
        if (a > b || (a == b && l->l_cpticks > best->l_cpticks)) best = l;
    }
    return best;
}

// Calls callback for each process until one returns nonzero, and returns that value. The marker
// holds the place in the list, so the callback may drop proc_lock, even if p leaves the list
// meanwhile; it must hold the lock again when it returns.
int proclist_foreach_call(struct proc** list, int (*callback)(struct proc*, void*), void* arg) {
    struct proc marker{};
    // Other walkers recognise the entry by this flag and step over it; nothing else in the marker
    // is filled in.
    marker.p_flag = PK_MARKER;
    int ret = 0;
    mutex_enter(proc_lock);
    struct proc* p = *list;
    while (p != nullptr && ret == 0) {
        if (p->p_flag & PK_MARKER) {  // another walker's
            p = p->p_list.le_next;
            continue;
        }
        proc_list::insert_after(p, &marker);
        ret = callback(p, arg);
        // The next process is read from the marker, since p may have been freed.
        p = marker.p_list.le_next;
        proc_list::remove(&marker);
    }
    mutex_exit(proc_lock);
    return ret;
}

int proc_specific_key_create(specificdata_key_t* keyp, specificdata_dtor_t dtor) {
    return specificdata_key_create(proc_specificdata_domain, keyp, dtor);
}
void proc_specific_key_delete(specificdata_key_t key) { specificdata_key_delete(proc_specificdata_domain, key); }
// Must come before the first get or set on p; proc_alloc and proc0_init call it.
void proc_initspecific(struct proc* p) { (void)specificdata_init(proc_specificdata_domain, &p->p_specdataref); }
// proc_free_mem does not do this, so it has to be called before the structure is freed.
void proc_finispecific(struct proc* p) { specificdata_fini(proc_specificdata_domain, &p->p_specdataref); }
void* proc_getspecific(struct proc* p, specificdata_key_t key) {
    return specificdata_getspecific(proc_specificdata_domain, &p->p_specdataref, key);
}
void proc_setspecific(struct proc* p, specificdata_key_t key, void* data) {
    specificdata_setspecific(proc_specificdata_domain, &p->p_specdataref, key, data);
}

// Builds process 0 by hand from static objects around lwp0. procinit must have run, as proc_lock,
// the pid table and the specific-data domain are used here.
void proc0_init(void) {
    static struct klist proc0_klist;
    struct proc* p = &proc0;
    p->p_klist = &proc0_klist;
    struct lwp* l = &lwp0;
    struct pgrp* pg = &pgrp0;
    struct session* sess = &session0;

    p->p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&p->p_stmutex, MUTEX_SPIN, SPL_HIGH);
    mutex_init(&p->p_auxlock, MUTEX_DEFAULT, SPL_NONE);
    rw_init(&p->p_reflock);
    cv_init(&p->p_waitcv, "wait");
    cv_init(&p->p_lwpcv, "lwpwait");

    // lwp0 alone, whatever an earlier start left.
    lwp_siblings(p->p_lwps).init();
    lwp_siblings::init_entry(l);
    lwp_siblings(p->p_lwps).insert_head(l);
    p->p_nlwps = 1;
    p->p_nrlwps = 1;
    p->p_nlwpid = l->l_lid;
    p->p_stat = SACTIVE;
    p->p_pid = 0;
    p->p_flag = PK_SYSTEM | PK_NOCLDWAIT;
    p->p_nice = NZERO;
    strlcpy(p->p_comm, "system", sizeof p->p_comm);
    p->p_cwdi = &cwdi0;
    p->p_fd = fd_init(&filedesc0);
    strlcpy(p->p_md.md_march, "earm", sizeof p->p_md.md_march);

    mutex_enter(proc_lock);
    pid_table[0].pt_slot = reinterpret_cast<uintptr_t>(p);
    pid_table[0].pt_pid = 0;
    pid_table[0].pt_pgrp = pg;
    // pid_table_setup(nullptr) left slot 0 uncounted and off the free list, so no link has to be
    // repaired.
    pid_alloc_cnt++;
    proc_list(allproc_head).insert_head(p);
    mutex_exit(proc_lock);

    pgrp_members(pg->pg_members).init();
    pgrp_members(pg->pg_members).insert_head(p);
    pg->pg_session = sess;
    pg->pg_id = 0;
    pg->pg_jobc = 0;
    p->p_pgrp = pg;
    // The reference of pgrp0, the session's one group at this point.
    sess->s_count = 1;
    sess->s_sid = 0;
    sess->s_leader = nullptr;

    p->p_cred = kauth_cred_alloc();  // cred0: every id 0

    // Everything starts unlimited; the lines below narrow the resources that the system's size
    // bounds.
    for (struct rlimit& r : limit0.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    limit0.pl_rlimit[RLIMIT_NOFILE].rlim_max = static_cast<rlim_t>(maxfiles);
    // The soft limit is 128, or maxfiles if that is smaller. Processes and threads follow the same
    // pattern with 160.
    limit0.pl_rlimit[RLIMIT_NOFILE].rlim_cur = static_cast<rlim_t>(maxfiles < 128 ? maxfiles : 128);
    limit0.pl_rlimit[RLIMIT_NPROC].rlim_max = static_cast<rlim_t>(maxproc);
    limit0.pl_rlimit[RLIMIT_NPROC].rlim_cur = static_cast<rlim_t>(maxproc < 160 ? maxproc : 160);
    // Widened before multiplying, as the byte count can exceed 32 bits: 1048576 pages of 4096
    // bytes are 4 GiB, which the next line cuts to 0xeffff000, the upper end of the address range
    // given to vmspace0 below.
    uint64_t mem = static_cast<uint64_t>(uvmexp.free) * PAGE_SIZE;
    if (mem > 0xeffff000u) mem = 0xeffff000u;
    limit0.pl_rlimit[RLIMIT_RSS].rlim_max = static_cast<rlim_t>(mem);
    limit0.pl_rlimit[RLIMIT_MEMLOCK].rlim_max = static_cast<rlim_t>(mem);
    limit0.pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = static_cast<rlim_t>(mem / 3);
    limit0.pl_rlimit[RLIMIT_NTHR].rlim_max = static_cast<rlim_t>(maxlwp);
    limit0.pl_rlimit[RLIMIT_NTHR].rlim_cur = static_cast<rlim_t>(maxlwp < 160 ? maxlwp : 160);
    // proc_crmod_enter compares this pointer, not the text, to see whether a process still has the
    // default name.
    limit0.pl_corename = defcorename;
    limit0.pl_cnlen = 0;
    limit0.pl_refcnt = 1;
    limit0.pl_writeable = false;
    limit0.pl_sv_limit = nullptr;
    p->p_limit = &limit0;
    p->p_stats = &pstat0;
    uvmspace_init(&vmspace0, pmap_kernel(), 0x1000, 0xeffff000, false);
    p->p_vmspace = &vmspace0;
    proc_initspecific(p);
}

void pidtbl_dump(void) {
    kern::printf("pid table %p size %x, next %x, last %x\n", pid_table, pid_tbl_mask + 1, next_free_pt,
           last_free_pt);
    for (u_int id = 0; id <= pid_tbl_mask; id++) {
        const struct pid_table* pt = &pid_table[id];
        struct proc* p = slot_proc(pt);
        struct pgrp* pg = pt->pt_pgrp;
        // Slots with neither process nor group are left out. One with just a group is printed with
        // its link split into next index and use count.
        if (p == nullptr && pg == nullptr) continue;
        kern::printf("  id %x: ", id);
        if (p == nullptr)
            kern::printf("next %x use %x\n", static_cast<u_int>(link_value(pt->pt_slot) & pid_tbl_mask),
                         static_cast<u_int>(link_value(pt->pt_slot) & ~(uintptr_t)pid_tbl_mask));
        else
            kern::printf("slotpid %d proc %p id %d (0x%x) %s\n", static_cast<int>(pt->pt_pid), p,
                         static_cast<int>(p->p_pid), static_cast<u_int>(p->p_pid), p->p_comm);
        if (pg != nullptr) {
            struct session* s = pg->pg_session;
            kern::printf("\tsession %p, sid %d, count %d, login %s\n", s, static_cast<int>(s->s_sid), s->s_count,
                         s->s_login);
            kern::printf("\tpgrp %p, pg_id %d, pg_jobc %d, members %p\n", pg, static_cast<int>(pg->pg_id), pg->pg_jobc,
                         pg->pg_members.lh_first);
            for (struct proc* m : pgrp_members(pg->pg_members))
                kern::printf("\t\tpid %d addr %p pgrp %p %s\n", static_cast<int>(m->p_pid), m, m->p_pgrp, m->p_comm);
        }
    }
}

}  // extern "C"

extern "C" struct proc* allproc_first(void) { return allproc_head; }

// On success the caller owns a reference to the address space and must drop it. On EFAULT *vm is
// left unset. The current process may take its own space even while exiting.
int proc_vmspace_getref(struct proc* p, struct vmspace** vm) {
    // An exiting process's space may be going away under the copy.
    if (p != curlwp->l_proc && (p->p_sflag & PS_WEXIT) != 0) return EFAULT;
    // A count of 0 means the space is already being torn down, and a new reference could not bring
    // it back.
    if (p->p_vmspace->vm_refcnt <= 0) return EFAULT;
    uvmspace_addref(p->p_vmspace);
    *vm = p->p_vmspace;
    return 0;
}
