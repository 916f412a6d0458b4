// Resource limits, nice values and usage (sys/resourcevar.h): the limit
// records shared copy-on-write between processes, the priority and limit
// system calls, the split of run time into user, system and interrupt
// time, and the proc.<pid> sysctl subtree.

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/param.h>

#include "kern/kern_descrip_standin.h"
#include "kern/kern_resource_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/syscallargs_resource.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_prot.h"

extern "C" {
// Ceilings that dosetrlimit clamps the data and stack limits to, soft and hard alike. They are
// variables rather than constants, so a changed value governs later calls and leaves limits
// already stored alone.
rlim_t maxdmap = MAXDSIZ;
rlim_t maxsmap = MAXSSIZ;
}

namespace {

struct pool plimit_pool;
struct pool pstats_pool;
kauth_listener_t resource_listener;

// The pid component that means the calling process itself. sysctl_proc_findproc takes no lock for
// it and sysctl_proc_release drops none, so both must be given the same number.
constexpr int kProcCurproc = 0x7fffffff;
constexpr int kProcRlimit = 2;
constexpr int kCorenameMax = 1024;

// kauth passes its arguments as pointers. arg_of packs a small integer into one and int_of, used
// by the listener below, unpacks it; neither result may be dereferenced.
inline void* arg_of(intptr_t v) { return reinterpret_cast<void*>(v); }
inline intptr_t int_of(void* v) { return reinterpret_cast<intptr_t>(v); }

struct proc* lwp_proc(struct lwp* l) { return l != nullptr ? l->l_proc : nullptr; }
struct lwp* caller_of(struct lwp* l) { return l != nullptr ? l : curlwp; }

// proc_lock once it exists (not in early start-up): a run-time condition.
void proc_lock_enter() ACQUIRE(*proc_lock) NO_THREAD_SAFETY_ANALYSIS {
    if (proc_lock != nullptr) mutex_enter(proc_lock);
}
// proc_lock_enter's pair.
void proc_lock_exit() RELEASE(*proc_lock) NO_THREAD_SAFETY_ANALYSIS {
    if (proc_lock != nullptr) mutex_exit(proc_lock);
}

// Every live process, markers skipped; proc_lock held.
template <typename F>
void each_process(F&& f) {
    // f returns true to go on and false to end the walk. The link is read after f returns, so f
    // must leave p on the list.
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next)
        if ((p->p_flag & PK_MARKER) == 0 && !f(p)) return;
}

// A private copy of lim's core-file name in *namep/*lenp (or the shared
// default), lim->pl_lock held on entry and on return; the lock is dropped
// while memory is found, so the name is read again until it holds still.
// False only without sleeping, when no memory was free.
bool copy_corename(struct plimit* lim, char** namep, size_t* lenp, bool sleepok) REQUIRES(lim->pl_lock) {
    char* buf = nullptr;
    size_t buflen = 0;
    for (;;) {
        // The default name is recognised by its address, not its text. It is shared and must not
        // reach kmem_free, hence the length of 0 and the pointer test wherever a name is freed.
        if (lim->pl_corename == defcorename) {
            *namep = defcorename;
            *lenp = 0;
            // Leaves the loop instead of returning, because a buffer from an earlier pass may
            // still have to be freed below.
            break;
        }
        const size_t len = lim->pl_cnlen;
        // Comparing lengths is enough: the lock is held again, so the bytes copied are the current
        // name even if it was replaced by another of equal size. If a 7-byte name became a 12-byte
        // one while the lock was dropped, this pass fails the test, frees the 7 bytes and
        // allocates 12.
        if (buf != nullptr && len == buflen) {
            memcpy(buf, lim->pl_corename, len);
            *namep = buf;
            *lenp = len;
            return true;
        }
        mutex_exit(&lim->pl_lock);
        if (buf != nullptr) kmem_free(buf, buflen);
        buf = static_cast<char*>(kmem_alloc(len, sleepok ? KM_SLEEPOK : KM_NONBLOCK));
        buflen = len;
        mutex_enter(&lim->pl_lock);
        // Tested after the lock is retaken, since the caller expects pl_lock held on failure too.
        if (buf == nullptr) return false;
    }
    // Back to the default meanwhile: what was found for the old name goes.
    if (buf != nullptr) {
        mutex_exit(&lim->pl_lock);
        kmem_free(buf, buflen);
        mutex_enter(&lim->pl_lock);
    }
    return true;
}

// Makes an unshared copy with one reference, no saved predecessor and pl_writeable off;
// install_private sets the last two when a process adopts it. Returns NULL when sleepok is false
// and memory for the record or its name is short.
struct plimit* lim_copy_flags(struct plimit* lim, bool sleepok) {
    auto* newlim = static_cast<struct plimit*>(pool_get(&plimit_pool, sleepok ? PR_SLEEPOK : PR_NONBLOCK));
    if (newlim == nullptr) return nullptr;
    mutex_init(&newlim->pl_lock, MUTEX_DEFAULT, SPL_NONE);
    newlim->pl_refcnt = 1;
    newlim->pl_writeable = false;
    newlim->pl_sv_limit = nullptr;
    mutex_enter(&lim->pl_lock);
    memcpy(newlim->pl_rlimit, lim->pl_rlimit, sizeof newlim->pl_rlimit);
    const bool ok = copy_corename(lim, &newlim->pl_corename, &newlim->pl_cnlen, sleepok);
    mutex_exit(&lim->pl_lock);
    if (!ok) {
        // Taken apart by hand, not with lim_free: copy_corename failed before it stored a name, so
        // pl_corename holds nothing that could be freed.
        mutex_destroy(&newlim->pl_lock);
        pool_put(&plimit_pool, newlim);
        return nullptr;
    }
    return newlim;
}

// Installs newlim (a fresh copy of p's record) as p's own; p_lock held.
// The old record is kept, not released: threads of p may be reading it
// without locks.
void install_private(struct proc* p, struct plimit* newlim) {
    // p's reference on the old record moves to this link, so no count changes here. lim_free drops
    // it when newlim itself goes.
    newlim->pl_sv_limit = p->p_limit;
    newlim->pl_writeable = true;
    // The fields must be visible before the pointer is, or a thread reading p_limit without a lock
    // could find a record half filled in.
    membar_producer();
    p->p_limit = newlim;
}

// Exact floor(a * b / c) for c != 0, without a 128-bit type: a run time
// in microseconds times a tick count leaves 64 bits within weeks.
uint64_t muldiv64(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t r;
    // The usual case: the product fits in 64 bits and one division settles it. The rest runs on
    // overflow.
    if (!__builtin_mul_overflow(a, b, &r)) return r / c;
    // a * b = (q c + m) b, so the quotient is q b + floor(m b / c), m < c.
    const uint64_t q = a / c, m = a % c;
    // With small numbers, a = 10, b = 3, c = 4 gives q = 2 and m = 2, so 2 * 3 + floor(2 * 3 / 4)
    // = 7, which is floor(30 / 4). In calcru b is one part of the sum c, so the result does not
    // exceed a.
    const uint64_t result = q * b;
    // Long multiplication in base 2^32 gives the 128-bit product...
    const uint64_t mlo = m & 0xffffffffu, mhi = m >> 32, blo = b & 0xffffffffu, bhi = b >> 32;
    uint64_t lo = mlo * blo;
    uint64_t mid1 = mhi * blo, mid2 = mlo * bhi;
    uint64_t hi = mhi * bhi;
    uint64_t mid = mid1 + (lo >> 32);
    // A sum smaller than its addend has wrapped. mid has weight 2^32 in the product, so the 2^64
    // it lost is worth 2^32 in hi. The same holds for the second addition.
    if (mid < mid1) hi += 1ULL << 32;
    mid += mid2;
    if (mid < mid2) hi += 1ULL << 32;
    hi += mid >> 32;
    lo = (mid << 32) | (lo & 0xffffffffu);
    // ... and long division by c gives its quotient (below 2^64, as m < c).
    uint64_t rem = 0, qq = 0;
    for (int i = 127; i >= 0; i--) {
        // For c above 2^63 the shift can push a bit out of rem. The true remainder is then larger
        // than c, so c must be subtracted although the truncated rem may look smaller; the wrapped
        // subtraction still gives the right value, because the true one is below 2c.
        const bool carry = (rem >> 63) != 0;
        const uint64_t bit = i >= 64 ? (hi >> (i - 64)) & 1 : (lo >> i) & 1;
        rem = (rem << 1) | bit;
        qq <<= 1;
        if (carry || rem >= c) {
            rem -= c;
            qq |= 1;
        }
    }
    return result + qq;
}

void usec_to_timeval(uint64_t us, struct timeval* tv) {
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

}  // namespace

// ---- Limit records.

void lim_addref(struct plimit* lim) { atomic_inc_uint(&lim->pl_refcnt); }

// Drops one reference. When it was the last, the record is freed and the reference it held on its
// saved predecessor is dropped in turn, so a chain is released up to the first record that someone
// else still uses. NULL is accepted and does nothing.
void lim_free(struct plimit* lim) {
    while (lim != nullptr) {
        if (atomic_dec_uint_nv(&lim->pl_refcnt) > 0) return;
        // kmem_free needs the size of the allocation, so pl_cnlen must stay the exact length the
        // name was allocated with, NUL included.
        if (lim->pl_corename != defcorename) kmem_free(lim->pl_corename, lim->pl_cnlen);
        struct plimit* sv = lim->pl_sv_limit;
        mutex_destroy(&lim->pl_lock);
        pool_put(&plimit_pool, lim);
        lim = sv;
    }
}

struct plimit* lim_copy(struct plimit* lim) { return lim_copy_flags(lim, true); }

// Gives p a record of its own before a limit or the core name is changed; otherwise the change
// would show in every process sharing the record. The copy may sleep, so it is made before p_lock
// is taken and the question is asked again under the lock.
void lim_privatise(struct proc* p) {
    if (p->p_limit->pl_writeable) return;
    struct plimit* newlim = lim_copy(p->p_limit);
    mutex_enter(p->p_lock);
    if (p->p_limit->pl_writeable) {
        // Another thread of p made it private first.
        mutex_exit(p->p_lock);
        // The losing copy was not installed anywhere; its single reference goes, and its name with
        // it.
        lim_free(newlim);
        return;
    }
    install_private(p, newlim);
    mutex_exit(p->p_lock);
}

// The variant for callers that may not sleep. It takes no lock, so the p_lock that install_private
// relies on has to be held by the caller. On false, p keeps the record it had.
bool lim_privatise_nowait(struct proc* p) {
    if (p->p_limit->pl_writeable) return true;
    struct plimit* newlim = lim_copy_flags(p->p_limit, false);
    if (newlim == nullptr) return false;
    install_private(p, newlim);
    return true;
}

// Takes over name, which must be defcorename or a kmem allocation of exactly len bytes, since it
// is later freed with that size. The caller must not touch or free it afterwards.
void lim_setcorename(struct proc* p, char* name, size_t len) {
    lim_privatise(p);
    struct plimit* lim = p->p_limit;
    mutex_enter(&lim->pl_lock);
    char* oname = lim->pl_corename;
    const size_t olen = lim->pl_cnlen;
    lim->pl_corename = name;
    lim->pl_cnlen = len;
    mutex_exit(&lim->pl_lock);
    // Freed after the swap and outside the lock. copy_corename and the sysctl read the name under
    // pl_lock, so neither can still hold the old pointer.
    if (oname != defcorename) kmem_free(oname, olen);
}

// Accepts "core" itself or a name ending in ".core" or "/core". "/tmp/core" passes; "hardcore"
// fails because a 'd' stands before the last four letters. The length tests come first so that
// neither name + len - 4 nor name[len - 5] reaches before the string.
bool corename_acceptable(const char* name) {
    const size_t len = strlen(name);
    if (len < 4 || strcmp(name + len - 4, "core") != 0) return false;
    return len == 4 || name[len - 5] == '.' || name[len - 5] == '/';
}

// Checks, authorises, clamps and stores one limit. limp is changed in place by the clamping and
// rounding, so it must be the caller's own kernel copy. l may be NULL for the current LWP.
int dosetrlimit(struct lwp* l, struct proc* p, int which, struct rlimit* limp) {
    // The unsigned cast lets one comparison refuse negative indices too: -1 becomes the largest
    // u_int.
    if (static_cast<u_int>(which) >= RLIM_NLIMITS) return EINVAL;
    if (limp->rlim_cur > limp->rlim_max) return EINVAL;
    const struct rlimit cur = p->p_limit->pl_rlimit[which];
    // Setting the values already in force succeeds without asking for permission and without
    // making a private record.
    if (limp->rlim_cur == cur.rlim_cur && limp->rlim_max == cur.rlim_max) return 0;

    l = caller_of(l);
    int error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_RLIMIT, p, arg_of(KAUTH_REQ_PROCESS_RLIMIT_SET),
                                        limp, arg_of(which));
    if (error != 0) return error;

    // Comes after the authorisation, so a refused request costs no copy. lim must be read after
    // this call, as p_limit may have been replaced.
    lim_privatise(p);
    struct plimit* lim = p->p_limit;
    // A value above the ceiling is lowered silently, not refused. Both fields are held to the same
    // ceiling, so soft stays at or below hard.
    auto clamp = [limp](rlim_t most) {
        if (limp->rlim_cur > most) limp->rlim_cur = most;
        if (limp->rlim_max > most) limp->rlim_max = most;
    };
    switch (which) {
        case RLIMIT_DATA:
            clamp(maxdmap);
            break;
        case RLIMIT_STACK: {
            clamp(maxsmap);
            struct vmspace* vm = p->p_vmspace;
            const rlim_t ssize = vm != nullptr ? static_cast<rlim_t>(vm->vm_ssize) * PAGE_SIZE : 0;
            // vm_ssize counts pages, hence the multiplication above. A limit below the stack
            // already in use is refused rather than cutting live pages off.
            if (ssize > limp->rlim_cur || ssize > limp->rlim_max) return EINVAL;
            // Protection works on whole pages. With 4096-byte pages a soft limit of 10000 becomes
            // 12288; if the hard limit is also 10000, the test below brings it down to 8192.
            limp->rlim_cur = (limp->rlim_cur + PAGE_MASK) & ~static_cast<rlim_t>(PAGE_MASK);
            // Rounding up must not carry the soft limit past the hard one;
            // the stack already in use still fits below a page boundary.
            if (limp->rlim_cur > limp->rlim_max) limp->rlim_cur = limp->rlim_max & ~static_cast<rlim_t>(PAGE_MASK);
            // An old soft limit beyond the largest stack never had its
            // pages made accessible past that size.
            const rlim_t old = cur.rlim_cur < maxsmap ? cur.rlim_cur : maxsmap;
            if (vm != nullptr && limp->rlim_cur != old) {
                // The stack grows down from top, so the limit decides how far below it pages are
                // accessible. Going from 8 to 12 pages opens the four between top - 12 and top - 8
                // pages; going back closes the same four. Without a vmspace the limit is just
                // recorded.
                const vaddr_t top = reinterpret_cast<vaddr_t>(vm->vm_minsaddr);
                if (limp->rlim_cur > old)
                    (void)uvm_map_protect(&vm->vm_map, top - limp->rlim_cur, top - old,
                                          VM_PROT_READ | VM_PROT_WRITE, false);
                else
                    (void)uvm_map_protect(&vm->vm_map, top - old, top - limp->rlim_cur, VM_PROT_NONE, false);
            }
            break;
        }
        case RLIMIT_NOFILE:
            clamp(static_cast<rlim_t>(maxfiles));
            break;
        case RLIMIT_NPROC:
            clamp(static_cast<rlim_t>(maxproc));
            break;
        case RLIMIT_NTHR:
            clamp(static_cast<rlim_t>(maxlwp));
            break;
        default:
            break;
    }
    // Both fields are stored under pl_lock, so lim_copy_flags and the limit sysctl, which copy
    // under it, cannot see the soft value of one update with the hard value of another.
    mutex_enter(&lim->pl_lock);
    lim->pl_rlimit[which] = *limp;
    mutex_exit(&lim->pl_lock);
    return 0;
}

// ---- Nice values and the priority calls.

int donice(struct lwp* l, struct proc* p, int n) {
    // The credential asked about is the caller's, not p's. sys_setpriority calls this with p_lock
    // held, which keeps p_cred steady while it is compared.
    kauth_cred_t cred = caller_of(l)->l_cred;
    const uid_t euid = kauth_cred_geteuid(cred), ruid = kauth_cred_getuid(cred);
    const uid_t target = kauth_cred_geteuid(p->p_cred);
    // Only who may put the question to the process scope; the scope decides.
    if (euid != 0 && ruid != 0 && euid != target && ruid != target) return EPERM;
    // Out-of-range requests are pulled to the nearest bound. The value is then shifted by NZERO
    // into the form p_nice is stored in, and the listener compares it in that form: a request of 5
    // is judged as NZERO + 5.
    if (n > PRIO_MAX) n = PRIO_MAX;
    if (n < PRIO_MIN) n = PRIO_MIN;
    n += NZERO;
    if (kauth_authorize_process(cred, KAUTH_PROCESS_NICE, p, arg_of(n), nullptr, nullptr) != 0) return EACCES;
    sched_nice(p, n);
    return 0;
}

namespace {

// The group a priority call names: the caller's own for who 0; NULL when
// there is none.  proc_lock held.
struct pgrp* priority_group(struct proc* curp, int who) {
    if (who == 0) return curp != nullptr ? curp->p_pgrp : nullptr;
    return pgrp_find(who);
}

}  // namespace

// Reports the lowest nice value, the most favoured, among the processes selected. With two members
// at NZERO + 4 and NZERO - 2 the answer is -2.
int sys_getpriority(struct lwp* l, const struct sys_getpriority_args* uap, register_t* retval) {
    struct proc* curp = lwp_proc(l);
    const int which = SCARG(uap, which);
    int who = SCARG(uap, who);
    // One above the largest stored nice value, so any match replaces it. If it is still there at
    // the end, nothing matched and the call returns ESRCH.
    int low = NZERO + PRIO_MAX + 1;
    proc_lock_enter();
    switch (which) {
        case PRIO_PROCESS: {
            struct proc* p = who == 0 ? curp : proc_find(who);
            if (p != nullptr) low = p->p_nice;
            break;
        }
        case PRIO_PGRP: {
            struct pgrp* pg = priority_group(curp, who);
            if (pg == nullptr) break;
            each_process([&](struct proc* p) {
                if (p->p_pgrp == pg && p->p_nice < low) low = p->p_nice;
                return true;
            });
            break;
        }
        case PRIO_USER:
            if (who == 0) who = static_cast<int>(kauth_cred_geteuid(l->l_cred));
            each_process([&](struct proc* p) {
                // p_lock keeps the credential from being replaced while its id is read.
                mutex_enter(p->p_lock);
                if (kauth_cred_geteuid(p->p_cred) == static_cast<uid_t>(who) && p->p_nice < low) low = p->p_nice;
                mutex_exit(p->p_lock);
                return true;
            });
            break;
        default:
            proc_lock_exit();
            return EINVAL;
    }
    proc_lock_exit();
    if (low == NZERO + PRIO_MAX + 1) return ESRCH;
    *retval = low - NZERO;
    return 0;
}

// Applies prio to each process selected and stops at the first refusal. Processes changed before
// that keep their new value, and the refusal is what the caller gets.
int sys_setpriority(struct lwp* l, const struct sys_setpriority_args* uap, register_t*) {
    struct proc* curp = lwp_proc(l);
    const int which = SCARG(uap, which), prio = SCARG(uap, prio);
    int who = SCARG(uap, who);
    bool found = false;
    int error = 0;
    auto nice_one = [&](struct proc* p) {
        // Set before the attempt, so a process that exists but may not be changed yields donice's
        // error and not ESRCH.
        found = true;
        mutex_enter(p->p_lock);
        error = donice(l, p, prio);
        mutex_exit(p->p_lock);
        return error == 0;
    };
    proc_lock_enter();
    switch (which) {
        case PRIO_PROCESS: {
            struct proc* p = who == 0 ? curp : proc_find(who);
            if (p != nullptr) nice_one(p);
            break;
        }
        case PRIO_PGRP: {
            struct pgrp* pg = priority_group(curp, who);
            if (pg == nullptr) break;
            // A process outside the group answers true, which keeps the walk going; a member
            // answers with whether its change succeeded.
            each_process([&](struct proc* p) { return p->p_pgrp != pg || nice_one(p); });
            break;
        }
        case PRIO_USER:
            if (who == 0) who = static_cast<int>(kauth_cred_geteuid(l->l_cred));
            each_process([&](struct proc* p) {
                mutex_enter(p->p_lock);
                const bool match = kauth_cred_geteuid(p->p_cred) == static_cast<uid_t>(who);
                // Dropped before nice_one, which takes the same lock itself. donice compares the
                // credentials again under the lock, so nothing depends on the match staying true
                // in between.
                mutex_exit(p->p_lock);
                return !match || nice_one(p);
            });
            break;
        default:
            proc_lock_exit();
            return EINVAL;
    }
    proc_lock_exit();
    if (!found) return ESRCH;
    return error;
}

// ---- Limit calls.

int sys_getrlimit(struct lwp* l, const struct sys_getrlimit_args* uap, register_t*) {
    const int which = SCARG(uap, which);
    if (static_cast<u_int>(which) >= RLIM_NLIMITS) return EINVAL;
    struct proc* p = lwp_proc(l);
    mutex_enter(p->p_lock);
    // Copied to the stack so that copyout, which may fault on the user page, runs with no lock
    // held.
    const struct rlimit rl = p->p_limit->pl_rlimit[which];
    mutex_exit(p->p_lock);
    return copyout(&rl, SCARG(uap, rlp), sizeof rl);
}

int sys_setrlimit(struct lwp* l, const struct sys_setrlimit_args* uap, register_t*) {
    struct rlimit rl;
    int error = copyin(SCARG(uap, rlp), &rl, sizeof rl);
    if (error != 0) return error;
    // dosetrlimit may clamp or round rl. The adjusted values are not copied back; a caller sees
    // them through getrlimit.
    return dosetrlimit(l, lwp_proc(l), SCARG(uap, which), &rl);
}

// ---- Usage.

void calcru(struct proc* p, struct timeval* up, struct timeval* sp, struct timeval* ip, struct timeval* rp) {
    mutex_spin_enter(&p->p_stmutex);
    const uint64_t ut = p->p_uticks, st = p->p_sticks, it = p->p_iticks;
    mutex_spin_exit(&p->p_stmutex);

    // Total run time is p_rtime plus that of each LWP still on the list. The tick counts above
    // serve as proportions only, to divide this total.
    struct bintime tm = p->p_rtime;
    for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next) {
        lwp_lock(l);
        bintime_add(&tm, &l->l_rtime);
        if ((l->l_pflag & LP_RUNNING) != 0) {
            // Still on its CPU: the time since it got there counts too.
            struct bintime now;
            binuptime(&now);
            bintime_sub(&now, &l->l_stime);
            bintime_add(&tm, &now);
        }
        lwp_unlock(l);
    }

    // Turns a binary fraction of a second into microseconds. Using just its top 32 bits keeps the
    // product within 64 bits: half a second is 2^31 there, times 1000000, shifted down by 32,
    // gives 500000.
    const uint64_t frac_us = ((tm.frac >> 32) * 1000000) >> 32;
    const uint64_t tot = static_cast<uint64_t>(tm.sec) * 1000000 + frac_us;
    const uint64_t t = ut + st + it;
    uint64_t u, s, i;
    if (t == 0) {
        // No tick landed: nothing tells the time apart.
        u = s = tot / 2;
        i = 0;
    } else {
        // Each share is rounded down, so together they may fall short of the total by up to two
        // microseconds: 1000 us over ticks 1, 1, 1 gives 333 three times. *rp is taken from the
        // total itself and loses nothing to this.
        u = muldiv64(tot, ut, t);
        s = muldiv64(tot, st, t);
        i = muldiv64(tot, it, t);
    }
    if (up != nullptr) usec_to_timeval(u, up);
    if (sp != nullptr) usec_to_timeval(s, sp);
    if (ip != nullptr) usec_to_timeval(i, ip);
    if (rp != nullptr) {
        rp->tv_sec = static_cast<time_t>(tm.sec);
        rp->tv_usec = static_cast<suseconds_t>(frac_us);
    }
}

void ruadd(struct rusage* ru, const struct rusage* ru2) {
    auto addtv = [](struct timeval* a, const struct timeval* b) {
        a->tv_sec += b->tv_sec;
        a->tv_usec += b->tv_usec;
        // One carry suffices because both inputs are below a million: 700000 + 600000 becomes one
        // second and 300000.
        if (a->tv_usec > 999999) {
            a->tv_sec++;
            a->tv_usec -= 1000000;
        }
    };
    addtv(&ru->ru_utime, &ru2->ru_utime);
    addtv(&ru->ru_stime, &ru2->ru_stime);
    // A peak, so the larger of the two is kept instead of their sum.
    if (ru2->ru_maxrss > ru->ru_maxrss) ru->ru_maxrss = ru2->ru_maxrss;
    // The counters from ru_ixrss to ru_nivcsw are added as one int32_t array, both ends included.
    // This relies on struct rusage keeping them adjacent, in that order and of that type.
    int32_t* dst = &ru->ru_ixrss;
    const int32_t* src = &ru2->ru_ixrss;
    for (int k = 0; k <= &ru->ru_nivcsw - &ru->ru_ixrss; k++) dst[k] += src[k];
}

// Adds the usage of p's LWPs onto what ru already holds. l_ncsw counts all switches and l_nivcsw
// the involuntary ones, so 10 and 3 add 7 voluntary and 3 involuntary. The list must not change
// meanwhile; getrusage1 holds p_lock for that.
void rulwps(struct proc* p, struct rusage* ru) {
    for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next) {
        ruadd(ru, &l->l_ru);
        ru->ru_nvcsw += static_cast<int32_t>(l->l_ncsw - l->l_nivcsw);
        ru->ru_nivcsw += static_cast<int32_t>(l->l_nivcsw);
    }
}

int getrusage1(struct proc* p, int who, struct rusage* ru) {
    switch (who) {
        case RUSAGE_SELF:
            mutex_enter(p->p_lock);
            *ru = p->p_stats->p_ru;
            // calcru overwrites the two times, while rulwps adds to what it finds. In the other
            // order the times added from the LWPs would be lost. Interrupt time is not asked for
            // and so is not reported.
            calcru(p, &ru->ru_utime, &ru->ru_stime, nullptr, nullptr);
            rulwps(p, ru);
            mutex_exit(p->p_lock);
            return 0;
        case RUSAGE_CHILDREN:
            mutex_enter(p->p_lock);
            *ru = p->p_stats->p_cru;
            mutex_exit(p->p_lock);
            return 0;
        default:
            return EINVAL;
    }
}

int sys___getrusage50(struct lwp* l, const struct sys___getrusage50_args* uap, register_t*) {
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    int error = getrusage1(lwp_proc(l), SCARG(uap, who), &ru);
    if (error != 0) return error;
    return copyout(&ru, SCARG(uap, rusage), sizeof ru);
}

// Carries over just the timers and the profiling state. Everything else, p_ru and p_cru included,
// starts at zero, so the new record begins without usage.
struct pstats* pstatscopy(struct pstats* ps) {
    auto* newps = static_cast<struct pstats*>(pool_get(&pstats_pool, PR_SLEEPOK));
    memset(newps, 0, sizeof *newps);
    memcpy(newps->p_timer, ps->p_timer, sizeof newps->p_timer);
    newps->p_prof = ps->p_prof;
    return newps;
}

void pstatsfree(struct pstats* ps) { pool_put(&pstats_pool, ps); }

// ---- The process scope's answers.

int resource_listener_cb(kauth_cred_t cred, int action, void*, void* arg0, void* arg1, void* arg2, void* arg3) {
    // arg0 is the process concerned; the meaning of the others depends on the action and must
    // match the calls in donice and dosetrlimit. The listener either allows or defers, leaving
    // what it does not allow to the scope's other listeners.
    auto* p = static_cast<struct proc*>(arg0);
    switch (action) {
        case KAUTH_PROCESS_NICE: {
            const uid_t owner = kauth_cred_geteuid(p->p_cred);
            // Both values compared below are in stored form. With p_nice at NZERO + 5, the owner's
            // request for NZERO + 8 is allowed and one for NZERO + 2 is deferred.
            const bool own = kauth_cred_geteuid(cred) == owner || kauth_cred_getuid(cred) == owner;
            // An owner may only make his processes nicer.
            if (own && int_of(arg1) >= p->p_nice) return KAUTH_RESULT_ALLOW;
            return KAUTH_RESULT_DEFER;
        }
        case KAUTH_PROCESS_RLIMIT:
            switch (int_of(arg1)) {
                case KAUTH_REQ_PROCESS_RLIMIT_GET:
                    return KAUTH_RESULT_ALLOW;
                case KAUTH_REQ_PROCESS_RLIMIT_SET: {
                    const auto* nl = static_cast<const struct rlimit*>(arg2);
                    const intptr_t which = int_of(arg3);
                    // Checked before it indexes pl_rlimit; a negative value turns into a huge
                    // unsigned one and is deferred.
                    if (static_cast<uintptr_t>(which) >= RLIM_NLIMITS) return KAUTH_RESULT_DEFER;
                    const bool mine = p == curlwp->l_proc || proc_uidmatch(cred, p->p_cred) == 0;
                    // Lowering or keeping the hard limit needs no privilege: at 100, a request for
                    // 80 is allowed and one for 120 deferred. The soft limit needs no test, since
                    // dosetrlimit has already refused one above the hard limit.
                    if (mine && nl->rlim_max <= p->p_limit->pl_rlimit[which].rlim_max) return KAUTH_RESULT_ALLOW;
                    return KAUTH_RESULT_DEFER;
                }
                default:
                    return KAUTH_RESULT_DEFER;
            }
        default:
            return KAUTH_RESULT_DEFER;
    }
}

// ---- proc.<pid>.

namespace {

// The process a proc.<pid> path names, held against being freed (its
// p_reflock as reader) unless it is the caller's own; see release.
// p_reflock is taken on a run-time condition (not for the caller's own).
int sysctl_proc_findproc(struct lwp* l, int pid, struct proc** pp) NO_THREAD_SAFETY_ANALYSIS {
    if (pid == kProcCurproc) {
        *pp = l->l_proc;
        return 0;
    }
    proc_lock_enter();
    struct proc* p = proc_find(pid);
    if (p == nullptr) {
        proc_lock_exit();
        return ESRCH;
    }
    // Taken before proc_lock is dropped, so p cannot disappear in between. It only tries, because
    // waiting here would hold up everyone who needs proc_lock; a writer on p_reflock makes the
    // call fail with EBUSY.
    const bool held = rw_tryenter(&p->p_reflock, RW_READER);
    proc_lock_exit();
    if (!held) return EBUSY;
    *pp = p;
    return 0;
}

// p_reflock goes on the condition sysctl_proc_findproc took it.
void sysctl_proc_release(int pid, struct proc* p) NO_THREAD_SAFETY_ANALYSIS {
    // Goes by the number in the path, not by p: a caller who names his own real pid did take the
    // lock and has to drop it.
    if (pid != kProcCurproc) rw_exit(&p->p_reflock);
}

// Returns 0 when l may know of p and an error otherwise. The handlers ask this before they read or
// change anything of p.
int cansee(struct lwp* l, struct proc* p) {
    return kauth_authorize_process(l->l_cred, KAUTH_PROCESS_CANSEE, p, arg_of(KAUTH_REQ_PROCESS_CANSEE_ENTRY),
                                   nullptr, nullptr);
}

// Serves the path pid, rlimit, limit, soft or hard. name points past the components already
// consumed, so they are read backwards: name[-1] picks soft (1) or hard (2) and name[-4] is the
// pid.
int sysctl_proc_plimit(SYSCTLFN_ARGS) {
    if (namelen != 0) return EINVAL;
    const int sel = name[-1];
    if (sel != 1 && sel != 2) return EINVAL;
    // Nodes are numbered from 1 and limits from 0: "datasize", index 2 in kLimitNames, is node 3.
    const int limitno = name[-2] - 1;
    if (limitno < 0 || limitno >= RLIM_NLIMITS || name[-3] != kProcRlimit) return EINVAL;
    l = caller_of(l);
    const int pid = name[-4];
    struct proc* p;
    int error = sysctl_proc_findproc(l, pid, &p);
    if (error != 0) return error;
    struct rlimit alim;
    error = cansee(l, p);
    if (error == 0 && oldp != nullptr)
        error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_RLIMIT, p, arg_of(KAUTH_REQ_PROCESS_RLIMIT_GET),
                                        &alim, arg_of(sel));
    if (error == 0) {
        struct plimit* lim = p->p_limit;
        mutex_enter(&lim->pl_lock);
        // The lookup works on this copy, so a new value lands in alim beside the untouched other
        // half, and dosetrlimit judges the pair. With soft 50 and hard 100, writing 120 to soft
        // fails there with EINVAL.
        alim = lim->pl_rlimit[limitno];
        mutex_exit(&lim->pl_lock);
        // sysctl_data must point at this call's alim, so a copy of the node is altered and the
        // registered one stays as it is.
        struct sysctlnode node = *rnode;
        node.sysctl_data = sel == 1 ? &alim.rlim_cur : &alim.rlim_max;
        error = sysctl_lookup(SYSCTLFN_CALL(&node));
        if (error == 0 && newp != nullptr && newlen != 0) error = dosetrlimit(l, p, limitno, &alim);
    }
    sysctl_proc_release(pid, p);
    return error;
}

int sysctl_proc_corename(SYSCTLFN_ARGS) {
    if (namelen != 0 || name[-1] != 1) return EINVAL;
    l = caller_of(l);
    const int pid = name[-2];
    struct proc* p;
    int error = sysctl_proc_findproc(l, pid, &p);
    if (error != 0) return error;
    char* cname = nullptr;
    error = cansee(l, p);
    if (error == 0 && oldp != nullptr)
        error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_CORENAME, p, arg_of(KAUTH_REQ_PROCESS_CORENAME_GET),
                                        nullptr, nullptr);
    if (error == 0) {
        // Holds the old name on the way out and, after the lookup, the new one on the way in. The
        // stored name is therefore untouched until the new one has passed both checks below.
        cname = static_cast<char*>(kmem_zalloc(kCorenameMax, KM_SLEEPOK));
        struct plimit* lim = p->p_limit;
        mutex_enter(&lim->pl_lock);
        strlcpy(cname, lim->pl_corename, kCorenameMax);
        mutex_exit(&lim->pl_lock);
        struct sysctlnode node = *rnode;
        node.sysctl_data = cname;
        node.sysctl_size = kCorenameMax;
        error = sysctl_lookup(SYSCTLFN_CALL(&node));
    }
    if (error == 0 && newp != nullptr && newlen != 0) {
        error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_CORENAME, p, arg_of(KAUTH_REQ_PROCESS_CORENAME_SET),
                                        cname, nullptr);
        if (error == 0 && !corename_acceptable(cname)) error = EINVAL;
        if (error == 0) {
            const size_t len = strlen(cname) + 1;
            // Allocated to the exact length, as lim_setcorename will record len as the size to
            // free. If no memory is free at once the call fails with ENOMEM and the old name
            // remains.
            char* tmp = static_cast<char*>(kmem_alloc(len, KM_NONBLOCK));
            if (tmp == nullptr) {
                error = ENOMEM;
            } else {
                memcpy(tmp, cname, len);
                lim_setcorename(p, tmp, len);
            }
        }
    }
    // Still NULL when the process was not visible to the caller.
    if (cname != nullptr) kmem_free(cname, kCorenameMax);
    sysctl_proc_release(pid, p);
    return error;
}

// Reads or sets one stop flag of the process. The last path component selects the flag and must
// agree with the numbers in the stops table of sysctl_proc_setup.
int sysctl_proc_stop(SYSCTLFN_ARGS) {
    if (namelen != 0) return EINVAL;
    l = caller_of(l);
    const int pid = name[-2];
    struct proc* p;
    int error = sysctl_proc_findproc(l, pid, &p);
    if (error != 0) return error;
    error = cansee(l, p);
    int flag = 0;
    if (error == 0) {
        switch (name[-1]) {
            case 3: flag = PS_STOPFORK; break;
            case 4: flag = PS_STOPEXEC; break;
            case 5: flag = PS_STOPEXIT; break;
            default: error = EINVAL; break;
        }
    }
    if (error == 0) {
        // The flag bit is shown as 0 or 1. On a write any nonzero value sets it, and the
        // permission check and the change share one hold of p_lock.
        int i = (p->p_sflag & flag) != 0 ? 1 : 0;
        struct sysctlnode node = *rnode;
        node.sysctl_data = &i;
        error = sysctl_lookup(SYSCTLFN_CALL(&node));
        if (error == 0 && newp != nullptr && newlen != 0) {
            mutex_enter(p->p_lock);
            error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_STOPFLAG, p, arg_of(flag), nullptr, nullptr);
            if (error == 0) {
                if (i != 0)
                    p->p_sflag |= flag;
                else
                    p->p_sflag &= ~flag;
            }
            mutex_exit(p->p_lock);
        }
    }
    sysctl_proc_release(pid, p);
    return error;
}

// The limits' node names, by index; the descriptions are made from them.
constexpr const char* kLimitNames[RLIM_NLIMITS] = {
    "cputime", "filesize", "datasize", "stacksize", "coredumpsize", "memoryuse",
    "memorylocked", "maxproc", "descriptors", "sbsize", "vmemoryuse", "maxlwp",
};
// One row per limit: the node's own description, then soft, then hard. The longest, "Process hard
// coredumpsize limit", takes 31 characters and a NUL, well within 48.
char limit_desc[RLIM_NLIMITS][3][48];

// Builds the subtree. The numbers given here are the ones the handlers read back from name, so the
// two have to change together.
void sysctl_proc_setup() {
    constexpr int kProc = 10;
    constexpr int RWA = SYSCTL_F_READWRITE | SYSCTL_F_ANYWRITE;
    const struct sysctlnode* curproc = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &curproc, SYSCTL_F_PERMANENT | SYSCTL_F_ANYNUMBER, SYSCTL_T_NODE,
                         "curproc", "Per-process settings", nullptr, 0, nullptr, 0, kProc, kProcCurproc,
                         SYSCTL_PATH_END);
    // Without the root there is nothing to attach to, so the subtree is left out and start-up goes
    // on.
    if (curproc == nullptr) return;
    (void)sysctl_createv(nullptr, 0, &curproc, nullptr, SYSCTL_F_PERMANENT | RWA, SYSCTL_T_STRING, "corename",
                         "Core file name", sysctl_proc_corename, 0, nullptr, kCorenameMax, 1, SYSCTL_PATH_END);
    const struct sysctlnode* rlimit = nullptr;
    (void)sysctl_createv(nullptr, 0, &curproc, &rlimit, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "rlimit",
                         "Process limits", nullptr, 0, nullptr, 0, kProcRlimit, SYSCTL_PATH_END);
    for (int i = 0; rlimit != nullptr && i < RLIM_NLIMITS; i++) {
        snprintf(limit_desc[i][0], sizeof limit_desc[i][0], "Process %s limits", kLimitNames[i]);
        snprintf(limit_desc[i][1], sizeof limit_desc[i][1], "Process soft %s limit", kLimitNames[i]);
        snprintf(limit_desc[i][2], sizeof limit_desc[i][2], "Process hard %s limit", kLimitNames[i]);
        const struct sysctlnode* node = nullptr;
        (void)sysctl_createv(nullptr, 0, &rlimit, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, kLimitNames[i],
                             limit_desc[i][0], nullptr, 0, nullptr, 0, i + 1, SYSCTL_PATH_END);
        if (node == nullptr) continue;
        (void)sysctl_createv(nullptr, 0, &node, nullptr, SYSCTL_F_PERMANENT | RWA, SYSCTL_T_QUAD, "soft",
                             limit_desc[i][1], sysctl_proc_plimit, 0, nullptr, sizeof(rlim_t), 1, SYSCTL_PATH_END);
        (void)sysctl_createv(nullptr, 0, &node, nullptr, SYSCTL_F_PERMANENT | RWA, SYSCTL_T_QUAD, "hard",
                             limit_desc[i][2], sysctl_proc_plimit, 0, nullptr, sizeof(rlim_t), 2, SYSCTL_PATH_END);
    }
    // Numbers 1 and 2 at this level belong to corename and rlimit, so the stop flags begin at 3.
    static const struct {
        const char* name;
        const char* desc;
        int num;
    } stops[] = {
        {"stopfork", "Stop process at fork(2)", 3},
        {"stopexec", "Stop process at execve(2)", 4},
        {"stopexit", "Stop process before completing exit", 5},
    };
    for (const auto& s : stops)
        (void)sysctl_createv(nullptr, 0, &curproc, nullptr, SYSCTL_F_PERMANENT | RWA, SYSCTL_T_INT, s.name, s.desc,
                             sysctl_proc_stop, 0, nullptr, sizeof(int), s.num, SYSCTL_PATH_END);
}

}  // namespace

void resource_init(void) {
    // Once: the test kernel's launchers may ask again, and a second
    // pool_init of these static pools would corrupt the pool list.
    if (plimit_pool.pr_wchan != nullptr) return;
    // The pools have to exist before the first lim_copy or pstatscopy, which take their records
    // from them.
    pool_init(&plimit_pool, sizeof(struct plimit), 0, 0, 0, "plimitpl", nullptr, SPL_NONE);
    pool_init(&pstats_pool, sizeof(struct pstats), 0, 0, 0, "pstatspl", nullptr, SPL_NONE);
    resource_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, resource_listener_cb, nullptr);
    sysctl_proc_setup();
}
