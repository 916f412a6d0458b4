// Process information through sysctl: kern.proc (a process-record image
// and an extension per process), kern.proc2 (fixed records of 680 bytes)
// and kern.proc_args (a process's argument or environment strings).
//
// The listing walks allproc and then zombproc under proc_lock and drops
// it for each copy-out; a process stays in place across the drop through
// its p_reflock, held as reader (exit takes it as writer), or, when that
// cannot be had at once, by a marker after it on its list.  Records are
// filled under the process's p_lock.

#include "sys/kinfo_proc.h"

// First: the host tests' C library has records of the same names.
#include "sys/signalvar.h"

#include <machine/cpu.h>
#include <machine/pmap.h>

#include "sys/tty.h"
#include "lib/libkern/libkern.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_map.h"

namespace {

using proc_list = ilist<&proc::p_list>;

// Exported flags: pairs of internal and exported bit, ended by zeros.
const int sysctl_flagmap[] = {PK_ADVLOCK, 0x1, PK_EXEC, 0x4000, PK_NOCLDWAIT, 0x20000, PK_32, 0x40000,
                              PK_CLDSIGIGN, 0x80000, PK_SUGID, 0x100, 0, 0};
// The maps for p_flag, p_sflag, p_slflag, p_lflag and p_stflag share one exported word:
// exported_flags ORs their results together. A new entry therefore needs an exported bit that no
// other map uses, or two states become indistinguishable to the reader.
const int sysctl_sflagmap[] = {PS_NOCLDSTOP, 0x8, PS_WEXIT, 0x2000, PS_STOPFORK, 0x800000, PS_STOPEXEC, 0x1000000,
                               PS_STOPEXIT, 0x2000000, 0, 0};
const int sysctl_slflagmap[] = {PSL_TRACED, 0x800, PSL_FSTRACE, 0x10000, PSL_CHTRACED, 0x400000,
                                PSL_SYSCALL, 0x4000000, 0, 0};
const int sysctl_lflagmap[] = {PL_CONTROLT, 0x2, PL_PPWAIT, 0x10, 0, 0};
const int sysctl_stflagmap[] = {PST_PROFIL, 0x20, 0, 0};
// These bits come from a single LWP, so fill_kproc2 applies this map separately, under that LWP's
// lock, and ORs it into k_flag after k_realflag has been copied. k_realflag therefore stays
// without them.
const int sysctl_lwpflagmap[] = {LW_SINTR, 0x80, LW_SYSTEM, 0x200, 0, 0};

constexpr size_t kArgsMax = 262144;  // the size a string request reports without a buffer
// Size of the vector buffer and of the string buffer in copy_procargs. It must stay a power of
// two, because the distance to the next boundary is computed with kArgsBuf - 1 as a mask.
constexpr size_t kArgsBuf = 4096;

// The vmspace fields the kern.proc extension shows, at their offsets in
// the address-space record of this machine.
constexpr size_t kVmMapSize = 140;
constexpr size_t kVmRssize = 168;
constexpr size_t kVmTsize = 176;
constexpr size_t kVmDsize = 180;
constexpr size_t kVmSsize = 184;
// The offsets are checked only where pointers are 4 bytes. With wider pointers the first operand
// is true and the assert passes, while fill_eproc still writes at the 32-bit offsets.
static_assert(sizeof(void*) != 4 || offsetof(struct vmspace, vm_map.size) == kVmMapSize);
static_assert(sizeof(void*) != 4 || offsetof(struct vmspace, vm_rssize) == kVmRssize);
static_assert(sizeof(void*) != 4 || offsetof(struct vmspace, vm_tsize) == kVmTsize);
static_assert(sizeof(void*) != 4 || offsetof(struct vmspace, vm_dsize) == kVmDsize);
static_assert(sizeof(void*) != 4 || offsetof(struct vmspace, vm_ssize) == kVmSsize);

// In these states a process is described without its address space and LWPs, and a request for its
// strings is refused with EINVAL.
bool zombie_like(const struct proc* p) { return p->p_stat == SDYING || p->p_stat == SZOMB || p->p_stat == SDEAD; }

// Kernel addresses are shown only when the caller may see them; otherwise the field reads 0, the
// same as a null pointer. The cast through uintptr_t widens a 32-bit pointer without sign
// extension.
template <typename T>
uint64_t addr64(const T* a, bool addresses) {
    return addresses ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a)) : 0;
}
// As addr64, for the 32-bit fields of kern.proc. With 64-bit pointers just the low half survives,
// so the value serves as a label and not as a pointer.
template <typename T>
uint32_t addr32(const T* a, bool addresses) {
    return addresses ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)) : 0;
}

void copy_set(uint32_t* to, const uint32_t* from) { memcpy(to, from, 4 * sizeof(uint32_t)); }
void or_set(uint32_t* to, const uint32_t* from) {
    for (int i = 0; i < 4; i++) to[i] |= from[i];
}

// Counts whole pages, rounding down: 8191 bytes give 1 and 8192 give 2.
int32_t pages(vsize_t bytes) { return static_cast<int32_t>(bytes / 4096); }

int resident_pages(const struct vmspace* vm) {
    const struct pmap* pm = vm->vm_map.pmap;
    return pm != nullptr ? pm->pm_stats.resident_count : 0;
}

// The controlling terminal, when p has one: the session's terminal and
// the controlling-terminal flag.
struct tty* ctty_of(const struct proc* p) {
    const struct session* s = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
    if (s == nullptr || (p->p_lflag & PL_CONTROLT) == 0) return nullptr;
    return s->s_ttyp;
}

// EPROC_CTTY depends on the session still having its terminal vnode and not on the process's own
// PL_CONTROLT, so it can be set where ctty_of returns NULL. A process without a group gets 0.
int32_t eflag_of(const struct proc* p) {
    const struct session* s = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
    int32_t f = 0;
    if (s != nullptr && s->s_ttyvp != nullptr) f |= EPROC_CTTY;
    if (s != nullptr && s->s_leader == p) f |= EPROC_SLEADER;
    return f;
}

int32_t exported_flags(const struct proc* p) {
    return KI_P_INMEM | sysctl_map_flags(sysctl_flagmap, p->p_flag) | sysctl_map_flags(sysctl_sflagmap, p->p_sflag) |
           sysctl_map_flags(sysctl_slflagmap, p->p_slflag) | sysctl_map_flags(sysctl_lflagmap, p->p_lflag) |
           sysctl_map_flags(sysctl_stflagmap, p->p_stflag);
}

// The order of v is the order of the exported array and must not change. Each count goes through
// int64_t so that a negative value keeps its sign: -1 becomes 64 one bits, not 4294967295.
void put_ru(uint64_t* out, const struct rusage& ru) {
    const int32_t v[12] = {ru.ru_maxrss, ru.ru_ixrss,   ru.ru_idrss,  ru.ru_isrss,  ru.ru_minflt, ru.ru_majflt,
                           ru.ru_nswap,  ru.ru_inblock, ru.ru_oublock, ru.ru_msgsnd, ru.ru_msgrcv, ru.ru_nsignals};
    for (int i = 0; i < 12; i++) out[i] = static_cast<uint64_t>(static_cast<int64_t>(v[i]));
}

// The kern.proc image of p's record.
void fill_image(struct proc* p, struct kinfo_proc_image* im, bool addresses) {
    // The caller reuses one buffer for all records, so clearing it keeps the previous process's
    // data, and any padding, out of this record.
    memset(im, 0, sizeof *im);
    im->p_cred = addr32(p->p_cred, addresses);
    im->p_fd = addr32(p->p_fd, addresses);
    im->p_cwdi = addr32(p->p_cwdi, addresses);
    im->p_stats = addr32(p->p_stats, addresses);
    im->p_limit = addr32(p->p_limit, addresses);
    im->p_vmspace = addr32(p->p_vmspace, addresses);
    im->p_sigacts = addr32(p->p_sigacts, addresses);
    im->p_aio = addr32(p->p_aio, addresses);
    im->p_mqueue_cnt = p->p_mqueue_cnt;
    im->p_exitsig = p->p_exitsig;
    im->p_flag = p->p_flag;
    im->p_sflag = p->p_sflag;
    im->p_slflag = p->p_slflag;
    im->p_lflag = p->p_lflag;
    im->p_stflag = p->p_stflag;
    im->p_stat = static_cast<int8_t>(p->p_stat);
    im->p_trace_enabled = static_cast<int8_t>(p->p_trace_enabled);
    im->p_pid = p->p_pid;
    im->p_pptr = addr32(p->p_pptr, addresses);
    im->p_children = addr32(p->p_children, addresses);
    im->p_lwps = addr32(p->p_lwps, addresses);
    im->p_raslist = addr32(p->p_raslist, addresses);
    im->p_nlwps = p->p_nlwps;
    im->p_nzlwps = p->p_nzlwps;
    im->p_nrlwps = p->p_nrlwps;
    im->p_nlwpwait = p->p_nlwpwait;
    im->p_ndlwps = p->p_ndlwps;
    im->p_nlwpid = p->p_nlwpid;
    im->p_nstopchild = p->p_nstopchild;
    im->p_waited = p->p_waited;
    im->p_zomblwp = addr32(p->p_zomblwp, addresses);
    im->p_vforklwp = addr32(p->p_vforklwp, addresses);
    im->p_sched_info = addr32(p->p_sched_info, addresses);
    im->p_estcpu = p->p_estcpu;
    im->p_estcpu_inherited = p->p_estcpu_inherited;
    im->p_forktime = p->p_forktime;
    im->p_pctcpu = p->p_pctcpu;
    im->p_opptr = addr32(p->p_opptr, addresses);
    im->p_timers = addr32(p->p_timers, addresses);
    im->p_rtime_sec = p->p_rtime.sec;
    im->p_rtime_frac = p->p_rtime.frac;
    im->p_uticks = p->p_uticks;
    im->p_sticks = p->p_sticks;
    im->p_iticks = p->p_iticks;
    im->p_traceflag = p->p_traceflag;
    im->p_tracep = addr32(p->p_tracep, addresses);
    im->p_textvp = addr32(p->p_textvp, addresses);
    im->p_emul = addr32(p->p_emul, addresses);
    im->p_emuldata = addr32(p->p_emuldata, addresses);
    im->p_execsw = addr32(p->p_execsw, addresses);
    im->p_klist = addr32(p->p_klist, addresses);
    im->p_sigwaiters = addr32(p->p_sigwaiters, addresses);
    copy_set(im->p_sigpend_set, p->p_sigpend.sp_set);
    im->p_lwpctl = addr32(p->p_lwpctl, addresses);
    im->p_ppid = p->p_ppid;
    im->p_fpid = p->p_fpid;
    const struct sigctx* ctx = proc_sigctx(p);
    im->ps_signo = ctx->ps_signo;
    im->ps_code = ctx->ps_code;
    im->ps_lwp = addr32(ctx->ps_lwp, addresses);
    im->ps_sigcode = ctx->ps_sigcode;
    memcpy(im->ps_sigignore, &ctx->ps_sigignore, sizeof im->ps_sigignore);
    memcpy(im->ps_sigcatch, &ctx->ps_sigcatch, sizeof im->ps_sigcatch);
    im->p_nice = p->p_nice;
    memcpy(im->p_comm, p->p_comm, sizeof im->p_comm);
    im->p_pgrp = addr32(p->p_pgrp, addresses);
    im->p_psstrp = static_cast<uint32_t>(p->p_psstrp);
    im->p_pax = p->p_pax;
    im->p_xstat = p->p_xstat;
    im->p_acflag = p->p_acflag;
    memcpy(im->p_md_march, p->p_md.md_march, sizeof im->p_md_march);
    im->p_stackbase = static_cast<uint32_t>(p->p_stackbase);
}

// Which processes an op selects.
bool matches(struct proc* p, int op, int arg) {
    // The caller holds p_lock, so the credential stays the same through the test. A process
    // without one matches none of the four id selections.
    kauth_cred_t cred = p->p_cred;
    switch (op) {
        case KERN_PROC_ALL:
            return true;
        case KERN_PROC_PID:
            return p->p_pid == arg;
        case KERN_PROC_PGRP:
            return p->p_pgrp != nullptr && p->p_pgrp->pg_id == arg;
        case KERN_PROC_SESSION:
            return p->p_pgrp != nullptr && p->p_pgrp->pg_session->s_sid == arg;
        case KERN_PROC_TTY: {
            const struct session* s = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
            // All three must hold: the process's own flag, a session, and a terminal in that
            // session. A process that shares the session but lacks PL_CONTROLT counts as having no
            // terminal.
            const bool ctty = (p->p_lflag & PL_CONTROLT) != 0 && s != nullptr && s->s_ttyp != nullptr;
            // Selects processes whose session still names a terminal but no longer has its vnode.
            // This and the NODEV case are tested first because their arg is a marker value and not
            // a device number to compare.
            if (arg == KERN_PROC_TTY_REVOKE) return ctty && s->s_ttyvp == nullptr;
            if (arg == KERN_PROC_TTY_NODEV) return !ctty;
            return ctty && static_cast<int>(cn_tty_dev(s->s_ttyp)) == arg;
        }
        case KERN_PROC_UID:
            return cred != nullptr && kauth_cred_geteuid(cred) == static_cast<uid_t>(arg);
        case KERN_PROC_RUID:
            return cred != nullptr && kauth_cred_getuid(cred) == static_cast<uid_t>(arg);
        case KERN_PROC_GID:
            return cred != nullptr && kauth_cred_getegid(cred) == static_cast<gid_t>(arg);
        case KERN_PROC_RGID:
            return cred != nullptr && kauth_cred_getgid(cred) == static_cast<gid_t>(arg);
        default:
            return false;
    }
}

// A NULL l is a request from inside the kernel and sees addresses. Any other caller needs the
// private-sysctl authorization. sysctl_doeproc asks once, so the answer is the same for every
// record of a listing.
bool addresses_for(struct lwp* l) {
    return l == nullptr || kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT,
                                                  nullptr, nullptr, nullptr) == 0;
}

// The cookie that copy_procargs hands to copy_procargs_sysctl_cb. where stays at the start of the
// caller's buffer; the callback adds the running offset itself.
struct args_sink {
    struct lwp* l;
    void* where;
};

}  // namespace

extern "C" {

// Builds one kern.proc2 record, with p_lock held by the caller. Identity, credential and session
// data are filled for every process; with zombie set, the memory, LWP and time fields stay 0. The
// addresses argument governs each pointer field through addr64.
void fill_kproc2(struct proc* p, struct kinfo_proc2* ki, bool zombie, bool addresses) {
    memset(ki, 0, sizeof *ki);
    kauth_cred_t cred = p->p_cred;
    ki->k_paddr = addr64(p, addresses);
    ki->k_fd = addr64(p->p_fd, addresses);
    ki->k_cwdi = addr64(p->p_cwdi, addresses);
    ki->k_stats = addr64(p->p_stats, addresses);
    ki->k_limit = addr64(p->p_limit, addresses);
    ki->k_vmspace = addr64(p->p_vmspace, addresses);
    ki->k_sigacts = addr64(p->p_sigacts, addresses);
    ki->k_ru = addr64(p->p_stats, addresses);
    ki->k_exitsig = p->p_exitsig;
    ki->k_flag = exported_flags(p);
    // Taken here, before the LWP's bits are added to k_flag below. The step through uint32_t stops
    // a set top bit from being sign-extended into the upper half.
    ki->k_realflag = static_cast<uint64_t>(static_cast<uint32_t>(ki->k_flag));
    ki->k_pid = p->p_pid;
    ki->k_ppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    if (cred != nullptr) {
        ki->k_uid = kauth_cred_geteuid(cred);
        ki->k_ruid = kauth_cred_getuid(cred);
        ki->k_gid = kauth_cred_getegid(cred);
        ki->k_rgid = kauth_cred_getgid(cred);
        ki->k_svuid = kauth_cred_getsvuid(cred);
        ki->k_svgid = kauth_cred_getsvgid(cred);
        // At most KI_NGROUPS groups are copied, but k_ngroups reports the full number, so a reader
        // must bound its own loop by the array size and not by k_ngroups alone.
        const u_int ngroups = kauth_cred_ngroups(cred);
        for (u_int i = 0; i < ngroups && i < KI_NGROUPS; i++) ki->k_groups[i] = kauth_cred_group(cred, i);
        ki->k_ngroups = static_cast<int16_t>(ngroups);
    }
    ki->k_uticks = p->p_uticks;
    ki->k_sticks = p->p_sticks;
    ki->k_iticks = p->p_iticks;
    ki->k_tracep = addr64(p->p_tracep, addresses);
    ki->k_traceflag = p->p_traceflag;
    const struct sigctx* ctx = proc_sigctx(p);
    memcpy(ki->k_sigignore, &ctx->ps_sigignore, sizeof ki->k_sigignore);
    memcpy(ki->k_sigcatch, &ctx->ps_sigcatch, sizeof ki->k_sigcatch);
    // Starts with the signals pending for the whole process; the LWP loop below ORs in those
    // pending for single LWPs.
    copy_set(ki->k_siglist, p->p_sigpend.sp_set);
    ki->k_stat = static_cast<int8_t>(p->p_stat);
    ki->k_realstat = static_cast<uint64_t>(p->p_stat);
    ki->k_nice = p->p_nice;
    ki->k_xstat = p->p_xstat;
    ki->k_acflag = p->p_acflag;
    // Copies at most one byte less than p_comm holds. The terminating NUL comes from the memset
    // above.
    memcpy(ki->k_comm, p->p_comm, strnlen(p->p_comm, sizeof p->p_comm - 1));
    if (p->p_emul != nullptr && p->p_emul->e_name != nullptr)
        memcpy(ki->k_ename, p->p_emul->e_name, strnlen(p->p_emul->e_name, sizeof ki->k_ename));
    ki->k_nlwps = static_cast<uint64_t>(p->p_nlwps);
    ki->k_nrlwps = static_cast<uint64_t>(p->p_nrlwps);
    ki->k_pctcpu = p->p_pctcpu;

    // The zombie argument also covers a process whose p_reflock could not be had: its state may
    // look normal, but without that hold its address space and LWPs are left alone.
    const bool live = !zombie && p->p_stat != SIDL && !zombie_like(p);
    if (live) {
        struct vmspace* vm = p->p_vmspace;
        if (vm != nullptr) {
            ki->k_vm_rssize = resident_pages(vm);
            ki->k_vm_tsize = vm->vm_tsize;
            ki->k_vm_dsize = vm->vm_dsize;
            ki->k_vm_ssize = vm->vm_ssize;
            ki->k_vm_vsize = pages(vm->vm_map.size);
            // The mapped size with vm_issize taken out and the stack pages in use put back: 1000
            // mapped pages, vm_issize 512 and vm_ssize 10 give 498.
            ki->k_vm_msize = pages(vm->vm_map.size) - vm->vm_issize + vm->vm_ssize;
        }
        // One LWP stands for the process in the fields that hold a single value, such as priority,
        // wait channel and CPU. Its state replaces the process state in k_stat, while k_realstat
        // keeps p_stat.
        struct lwp* l = proc_active_lwp(p);
        if (l != nullptr) {
            // The LWP's lock keeps its state, CPU and wait channel consistent with each other
            // while they are copied; without it the LWP could wake between the test of l_wchan and
            // the use of l_wmesg.
            lwp_lock(l);
            ki->k_addr = addr64(l->l_addr, addresses);
            ki->k_stat = static_cast<int8_t>(l->l_stat);
            ki->k_flag |= sysctl_map_flags(sysctl_lwpflagmap, l->l_flag);
            ki->k_swtime = l->l_swtime;
            ki->k_slptime = l->l_slptime;
            if (l->l_stat == LSONPROC && l->l_cpu != nullptr)
                ki->k_schedflags = l->l_cpu->ci_schedstate.spc_flags;
            ki->k_priority = static_cast<uint8_t>(lwp_eprio(l));
            ki->k_usrpri = static_cast<uint8_t>(l->l_priority);
            if (l->l_wchan != nullptr) {
                if (l->l_wmesg != nullptr) memcpy(ki->k_wmesg, l->l_wmesg, strnlen(l->l_wmesg, sizeof ki->k_wmesg));
                ki->k_wchan = addr64(l->l_wchan, addresses);
            }
            if (l->l_cpu != nullptr) ki->k_cpuid = l->l_cpu->ci_index;
            lwp_unlock(l);
        }
        // These fields sum or merge over all LWPs. k_pctcpu already holds the process's own
        // p_pctcpu and grows from there. k_sigmask is a union: a signal shows as blocked when at
        // least one LWP blocks it.
        for (struct lwp* t : ilist<&lwp::l_sibling>(p->p_lwps)) {
            ki->k_estcpu += t->l_estcpu;
            ki->k_cpticks += static_cast<int32_t>(t->l_cpticks);
            ki->k_pctcpu += t->l_pctcpu;
            or_set(ki->k_siglist, t->l_sigpend.sp_set);
            or_set(ki->k_sigmask, t->l_sigmask);
        }
    }

    const struct session* s = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
    ki->k_eflag = eflag_of(p);
    if (p->p_pgrp != nullptr) {
        ki->k_pgid = p->p_pgrp->pg_id;
        ki->k_jobc = static_cast<int16_t>(p->p_pgrp->pg_jobc);
    }
    if (s != nullptr) {
        ki->k_sess = addr64(s, addresses);
        ki->k_sid = s->s_sid;
        memcpy(ki->k_login, s->s_login, sizeof s->s_login);
    }
    // These defaults remain for a process without a controlling terminal. k_tpgid also ends as -1
    // when the terminal has no foreground group.
    ki->k_tpgid = -1;
    ki->k_tdev = static_cast<uint32_t>(NODEV);
    if (struct tty* tp = ctty_of(p); tp != nullptr) {
        ki->k_tdev = static_cast<uint32_t>(cn_tty_dev(tp));
        const struct pgrp* fg = tty_pgrp(tp);
        ki->k_tpgid = fg != nullptr ? fg->pg_id : -1;
        ki->k_tsess = addr64(tty_session(tp), addresses);
    }

    // k_uvalid tells the reader that the times and usage below are real; when it is 0 their zeros
    // mean unknown, not idle.
    if (live && p->p_stats != nullptr) {
        ki->k_uvalid = 1;
        ki->k_ustart_sec = static_cast<uint32_t>(p->p_stats->p_start.tv_sec);
        ki->k_ustart_usec = static_cast<uint32_t>(p->p_stats->p_start.tv_usec);
        struct timeval ut, st, rt;
        calcru(p, &ut, &st, nullptr, &rt);
        ki->k_rtime_sec = static_cast<uint32_t>(rt.tv_sec);
        ki->k_rtime_usec = static_cast<uint32_t>(rt.tv_usec);
        ki->k_uutime_sec = static_cast<uint32_t>(ut.tv_sec);
        ki->k_uutime_usec = static_cast<uint32_t>(ut.tv_usec);
        ki->k_ustime_sec = static_cast<uint32_t>(st.tv_sec);
        ki->k_ustime_usec = static_cast<uint32_t>(st.tv_usec);
        // A copy, because ruadd adds each LWP's usage into it. Adding into p_stats directly would
        // count the live LWPs again on every listing.
        struct rusage ru = p->p_stats->p_ru;
        uint64_t vcsw = 0, ivcsw = 0;
        for (struct lwp* t : ilist<&lwp::l_sibling>(p->p_lwps)) {
            ruadd(&ru, &t->l_ru);
            // l_ncsw counts all switches and l_nivcsw the involuntary ones, so 10 and 3 count as 7
            // voluntary switches and 3 involuntary.
            vcsw += t->l_ncsw - t->l_nivcsw;
            ivcsw += t->l_nivcsw;
        }
        put_ru(ki->k_uru, ru);
        ki->k_uru_nvcsw = vcsw;
        ki->k_uru_nivcsw = ivcsw;
        const struct rusage& cru = p->p_stats->p_cru;
        // User and system time of the children become one value, with the microseconds carried:
        // 1.700000 s and 2.600000 s give usec 1300000, so sec becomes 3 + 1 = 4 and usec 300000.
        int64_t usec = static_cast<int64_t>(cru.ru_utime.tv_usec) + cru.ru_stime.tv_usec;
        int64_t sec = static_cast<int64_t>(cru.ru_utime.tv_sec) + cru.ru_stime.tv_sec + usec / 1000000;
        usec %= 1000000;
        ki->k_uctime_sec = static_cast<uint32_t>(sec);
        ki->k_uctime_usec = static_cast<uint32_t>(usec);
    }
}

// Builds the extension that follows the process image in a kern.proc record, under the caller's
// p_lock. As in fill_kproc2, the address-space part stays 0 for a zombie, a process still being
// created, or one whose p_reflock was not obtained.
void fill_eproc(struct proc* p, struct kinfo_eproc* ep, bool zombie, bool addresses) {
    memset(ep, 0, sizeof *ep);
    ep->e_paddr = addr32(p, addresses);
    const struct session* s = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
    ep->e_sess = addr32(s, addresses);
    if (p->p_cred != nullptr) {
        struct ki_pcred pc;
        kauth_cred_topcred(p->p_cred, &pc);
        ep->e_pcred = {0, pc.p_ruid, pc.p_svuid, pc.p_rgid, pc.p_svgid, pc.p_refcnt};
        struct ki_ucred uc;
        kauth_cred_toucred(p->p_cred, &uc);
        // The two structures are separate declarations of one layout; the assert catches a size
        // change that would make the memcpy below overrun or fall short.
        static_assert(sizeof uc == sizeof ep->e_ucred);
        memcpy(&ep->e_ucred, &uc, sizeof uc);
    }
    if (!zombie && p->p_stat != SIDL && !zombie_like(p) && p->p_vmspace != nullptr) {
        const struct vmspace* vm = p->p_vmspace;
        // e_vm is filled as raw bytes at the fixed offsets, so the record keeps the 32-bit layout
        // whatever struct vmspace looks like in this build. memcpy also avoids any need for
        // alignment.
        const auto put = [ep](size_t off, uint32_t v) { memcpy(ep->e_vm + off, &v, sizeof v); };
        put(kVmMapSize, static_cast<uint32_t>(vm->vm_map.size));
        put(kVmRssize, static_cast<uint32_t>(resident_pages(vm)));
        put(kVmTsize, static_cast<uint32_t>(vm->vm_tsize));
        put(kVmDsize, static_cast<uint32_t>(vm->vm_dsize));
        put(kVmSsize, static_cast<uint32_t>(vm->vm_ssize));
        struct lwp* l = proc_active_lwp(p);
        if (l != nullptr && l->l_wchan != nullptr && l->l_wmesg != nullptr)
            memcpy(ep->e_wmesg, l->l_wmesg, strnlen(l->l_wmesg, sizeof ep->e_wmesg));
    }
    ep->e_ppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    if (p->p_pgrp != nullptr) {
        ep->e_pgid = p->p_pgrp->pg_id;
        ep->e_jobc = static_cast<int16_t>(p->p_pgrp->pg_jobc);
    }
    ep->e_tdev = static_cast<uint32_t>(NODEV);
    ep->e_tpgid = -1;
    if (struct tty* tp = ctty_of(p); tp != nullptr) {
        ep->e_tdev = static_cast<uint32_t>(cn_tty_dev(tp));
        const struct pgrp* fg = tty_pgrp(tp);
        ep->e_tpgid = fg != nullptr ? fg->pg_id : -1;
        ep->e_tsess = addr32(tty_session(tp), addresses);
    }
    ep->e_flag = eflag_of(p);
    if (s != nullptr) {
        memcpy(ep->e_login, s->s_login, sizeof ep->e_login);
        ep->e_sid = s->s_sid;
    }
}

// A process's p_reflock is held only when the walk could take it (held).
int sysctl_doeproc(SYSCTLFN_ARGS) NO_THREAD_SAFETY_ANALYSIS {
    if (namelen == 1 && name[0] == SYSCTL_OP_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    // One handler serves both nodes. kern.proc2 needs four name parts: op, arg, element size and
    // element count. kern.proc takes an op and arg, or KERN_PROC_ALL alone, and has a fixed
    // element size.
    const bool proc2 = rnode->sysctl_num == 47;
    int op, arg = 0;
    size_t elemsize;
    int elemcount = 0;
    if (proc2) {
        if (namelen != 4) return EINVAL;
        op = name[0];
        arg = name[1];
        // A negative element size would be a huge advance; a zero one
        // would count a need that never grows.
        if (name[2] <= 0 || name[3] < 0) return EINVAL;
        elemsize = static_cast<size_t>(name[2]);
        elemcount = name[3];
    } else {
        if (namelen == 1) {
            if (name[0] != KERN_PROC_ALL) return EINVAL;
            op = KERN_PROC_ALL;
        } else if (namelen == 2) {
            op = name[0];
            arg = name[1];
        } else {
            return EINVAL;
        }
        elemsize = sizeof(struct kinfo_proc);
    }
    if (op < KERN_PROC_ALL || op > KERN_PROC_RGID) return EINVAL;
    if (oldlenp == nullptr) return EINVAL;

    const bool addresses = addresses_for(l);
    char* where = static_cast<char*>(oldp);
    size_t left = where != nullptr ? *oldlenp : 0;
    size_t needed = 0;
    int error = 0;

    // The sysctl lock is dropped for the allocations and the walk, both of which can sleep. There
    // is no return between here and sysctl_relock, since the caller expects the lock to be held
    // again.
    sysctl_unlock();
    auto* kbuf = static_cast<uint8_t*>(kmem_zalloc(sizeof(struct kinfo_proc), KM_SLEEPOK));
    // The marker is a whole struct proc so that it can be linked through p_list. PK_MARKER, set
    // below, lets a walk recognise and skip it. It is allocated now because a sleeping allocation
    // must not happen under proc_lock.
    auto* marker = static_cast<struct proc*>(kmem_zalloc(sizeof(struct proc), KM_SLEEPOK));
    marker->p_flag = PK_MARKER;

    mutex_enter(proc_lock);
    for (int list = 0; proclists[list] != nullptr && error == 0; list++) {
        const bool zomblist = proclists[list] == &zombproc_head;
        struct proc* next;
        for (struct proc* p = *proclists[list]; p != nullptr && error == 0; p = next) {
            // Serves the continue paths, where proc_lock is never dropped. After a record has been
            // handled, next is read again, because the list may have changed during the copy-out.
            next = p->p_list.le_next;
            if ((p->p_flag & PK_MARKER) != 0 || p->p_stat == SIDL) continue;
            mutex_enter(p->p_lock);
            // A process the caller may not see is passed over without an error and without adding
            // to needed, so the reported size does not reveal it.
            const bool visible = kauth_authorize_process(l != nullptr ? l->l_cred : nullptr, KAUTH_PROCESS_CANSEE, p,
                                                         reinterpret_cast<void*>(KAUTH_REQ_PROCESS_CANSEE_ENTRY),
                                                         nullptr, nullptr) == 0;
            if (!visible || !matches(p, op, arg)) {
                mutex_exit(p->p_lock);
                continue;
            }
            bool zombie = zomblist;
            bool held = false;
            if (!zombie) {
                // Only a try is possible, since sleeping for p_reflock with p_lock and proc_lock
                // held could deadlock against an exiting process. On failure the process is still
                // listed, but as a zombie.
                held = rw_tryenter(&p->p_reflock, RW_READER);
                zombie = !held;
            }
            if (!held) proc_list::insert_after(p, marker);

            // When the buffer or the requested count is used up, the walk goes on without filling
            // records, so that needed still ends as the size of the full answer.
            if (where != nullptr && left >= elemsize && (!proc2 || elemcount > 0)) {
                size_t len;
                if (proc2) {
                    fill_kproc2(p, reinterpret_cast<struct kinfo_proc2*>(kbuf), zombie, addresses);
                    len = sizeof(struct kinfo_proc2);
                    elemcount--;
                } else {
                    auto* kp = reinterpret_cast<struct kinfo_proc*>(kbuf);
                    fill_image(p, &kp->kp_proc, addresses);
                    fill_eproc(p, &kp->kp_eproc, zombie, addresses);
                    len = sizeof(struct kinfo_proc);
                }
                // Both locks go before the copy-out, which can fault on the caller's memory and
                // sleep. The record in kbuf is already complete, so p is not read meanwhile.
                mutex_exit(p->p_lock);
                mutex_exit(proc_lock);
                // The caller's element size sets the spacing, and the smaller size is copied. With
                // 600, the first 600 of 680 bytes arrive; with 700, all 680 arrive and the last 20
                // bytes of the element are left untouched.
                error = sysctl_copyout(l, kbuf, where, len < elemsize ? len : elemsize);
                mutex_enter(proc_lock);
                if (error == 0) {
                    where += elemsize;
                    left -= elemsize;
                }
            } else {
                mutex_exit(p->p_lock);
            }
            needed += elemsize;
            if (held) {
                // Read before p_reflock is released, while p is certainly still linked. This sees
                // processes inserted or removed after p during the copy-out.
                next = p->p_list.le_next;
                rw_exit(&p->p_reflock);
            } else {
                // Here p itself may have been unlinked or moved to the other list, so the walk
                // resumes from the marker, whose place on this list is fixed. The marker comes off
                // at once, ready for the next process.
                next = marker->p_list.le_next;
                proc_list::remove(marker);
            }
        }
    }
    mutex_exit(proc_lock);
    kmem_free(marker, sizeof(struct proc));
    kmem_free(kbuf, sizeof(struct kinfo_proc));
    sysctl_relock();
    if (error != 0) return error;

    // A count of 0 asks for the size only.
    if (where != nullptr && !(proc2 && name[3] == 0)) {
        const size_t written = static_cast<size_t>(where - static_cast<char*>(oldp));
        *oldlenp = written;
        // A partial listing is delivered together with ENOMEM. With three matches of 680 bytes and
        // a buffer of 1500, two records fit, so written is 1360, needed is 2040 and the caller
        // learns that more exist.
        return written < needed ? ENOMEM : 0;
    }
    *oldlenp = needed + KERN_PROC_SLACK;
    return 0;
}

int copyin_psstrings(struct proc* p, struct ps_strings_k* arginfo) {
    // The older 32-bit ABI's block has the same four words on this machine.
    return copyin_proc(p, reinterpret_cast<const void*>(p->p_psstrp), arginfo, sizeof *arginfo);
}

// Passes the strings of p's argument or environment vector to cb, NULs included, as consecutive
// pieces with their running offset. On entry *limit is the most bytes to produce; on return it is
// the number produced, also after an error part way. The caller must keep p from exiting.
int copy_procargs(struct proc* p, int oid, size_t* limit, int (*cb)(void*, const void*, size_t, size_t),
                  void* cookie) {
    const size_t max = *limit;
    *limit = 0;
    struct vmspace* vm = nullptr;
    // The reference keeps the address space in existence while its pages are read, even if p
    // replaces it. From here on, every path must reach uvmspace_free at the end.
    int error = proc_vmspace_getref(p, &vm);
    if (error != 0) return error;
    auto* argv = static_cast<uint32_t*>(kmem_zalloc(kArgsBuf, KM_SLEEPOK));
    auto* arg = static_cast<char*>(kmem_zalloc(kArgsBuf, KM_SLEEPOK));
    size_t produced = 0;

    struct ps_strings_k pss;
    error = copyin_vmspace(vm, reinterpret_cast<const void*>(p->p_psstrp), &pss, sizeof pss);
    uint32_t vec = 0;
    int32_t count = 0;
    if (error == 0) {
        if (oid == KERN_PROC_ARGV) {
            vec = pss.ps_argvstr;
            count = pss.ps_nargvstr;
        } else if (oid == KERN_PROC_ENV) {
            vec = pss.ps_envstr;
            count = pss.ps_nenvstr;
        } else {
            error = EINVAL;
        }
    }
    // The count was read from the process's own memory, which the process can overwrite, so it is
    // checked before it bounds the loop.
    if (error == 0 && count < 0) error = EIO;

    constexpr size_t kPerBuf = kArgsBuf / sizeof(uint32_t);
    size_t inbuf = 0, at = 0;  // entries read into argv, and the next one
    bool done = false;
    for (int32_t i = 0; error == 0 && !done && i < count; i++) {
        if (at == inbuf) {
            // The vector is read in blocks of up to 1024 entries. For a count of 1500, the first
            // block has 1024 and the second, read at vec + 4096, has the remaining 476.
            const size_t want = static_cast<size_t>(count - i) < kPerBuf ? static_cast<size_t>(count - i) : kPerBuf;
            error = copyin_vmspace(vm, reinterpret_cast<const void*>(static_cast<uintptr_t>(vec) + i * 4u), argv,
                                   want * sizeof(uint32_t));
            if (error != 0) break;
            inbuf = want;
            at = 0;
        }
        uintptr_t str = argv[at++];
        if (str == 0) break;  // the vector ends early
        // The string, page by page, until its NUL.
        for (;;) {
            // Reads no further than the next 4096-byte boundary, so a string that ends just before
            // an unmapped page does not fault. For a str of 0x1ff0, len is 16; the following
            // pieces start on a boundary and take 4096.
            const size_t len = kArgsBuf - (str & (kArgsBuf - 1));
            error = copyin_vmspace(vm, reinterpret_cast<const void*>(str), arg, len);
            if (error != 0) break;
            const size_t n = strnlen(arg, len);
            size_t piece = n < len ? n + 1 : len;
            const bool last = n < len;
            // The piece that reaches the limit is cut to fit and ends the copy: with max 10,
            // produced 8 and a piece of 5, 2 bytes go out, possibly without a NUL. A max of 0
            // gives an empty piece, and cb is not called.
            if (produced + piece >= max) {
                piece = max - produced;
                done = true;
            }
            if (piece != 0) error = cb(cookie, arg, produced, piece);
            if (error != 0) break;
            produced += piece;
            if (done || last) break;
            str += len;
        }
    }

    *limit = produced;
    // Reached by success and by every failure after the reference was taken, so the buffers and
    // the reference are released in one place.
    kmem_free(arg, kArgsBuf);
    kmem_free(argv, kArgsBuf);
    uvmspace_free(vm);
    return error;
}

namespace {

int copy_procargs_sysctl_cb(void* cookie, const void* src, size_t off, size_t len) {
    auto* sink = static_cast<args_sink*>(cookie);
    return sysctl_copyout(sink->l, src, static_cast<char*>(sink->where) + off, len);
}

}  // namespace

// p_reflock is taken by a try whose failure shares the other errors' path.
int sysctl_kern_proc_args(SYSCTLFN_ARGS) NO_THREAD_SAFETY_ANALYSIS {
    if (namelen == 1 && name[0] == SYSCTL_OP_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 2 || newp != nullptr || oldlenp == nullptr) return EINVAL;
    const pid_t_k pid = name[0];
    const int type = name[1];
    if (type < KERN_PROC_ARGV || type > KERN_PROC_NENV) return EINVAL;

    sysctl_unlock();
    int error = 0;
    mutex_enter(proc_lock);
    struct proc* p = proc_find(pid);
    if (p == nullptr) {
        mutex_exit(proc_lock);
        sysctl_relock();
        return EINVAL;
    }
    mutex_enter(p->p_lock);
    // Arguments and environment are separate authorization requests, so a policy may show one and
    // hide the other. The count of each follows the rule for its strings.
    const int req = type == KERN_PROC_ARGV || type == KERN_PROC_NARGV ? KAUTH_REQ_PROCESS_CANSEE_ARGS
                                                                     : KAUTH_REQ_PROCESS_CANSEE_ENV;
    error = kauth_authorize_process(l != nullptr ? l->l_cred : nullptr, KAUTH_PROCESS_CANSEE, p,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(req)), nullptr, nullptr);
    const bool counts = type == KERN_PROC_NARGV || type == KERN_PROC_NENV;
    // A size request is answered without touching the process's memory: 4 bytes for a count,
    // kArgsMax for strings. It comes before the state checks, so it also succeeds for a zombie.
    if (error == 0 && oldp == nullptr) {
        *oldlenp = counts ? sizeof(int32_t) : kArgsMax;
        mutex_exit(p->p_lock);
        mutex_exit(proc_lock);
        sysctl_relock();
        return 0;
    }
    if (error == 0 && (zombie_like(p) || (p->p_flag & PK_SYSTEM) != 0)) error = EINVAL;
    // With the reader hold, p stays valid after both locks are dropped, which the reads of its
    // memory below need because they can sleep. If exit already has the lock, the caller gets
    // EBUSY and may try again.
    if (error == 0 && !rw_tryenter(&p->p_reflock, RW_READER)) error = EBUSY;
    mutex_exit(p->p_lock);
    mutex_exit(proc_lock);
    if (error != 0) {
        sysctl_relock();
        return error;
    }

    if (counts) {
        struct ps_strings_k pss;
        error = copyin_psstrings(p, &pss);
        if (error == 0) {
            const int32_t n = type == KERN_PROC_NARGV ? pss.ps_nargvstr : pss.ps_nenvstr;
            // A buffer shorter than the count receives only its leading bytes: a length of 2 gets
            // 2 of the 4.
            const size_t len = *oldlenp < sizeof n ? *oldlenp : sizeof n;
            error = sysctl_copyout(l, &n, oldp, len);
            *oldlenp = sizeof n;
        }
    } else {
        args_sink sink = {l, oldp};
        size_t limit = *oldlenp;
        error = copy_procargs(p, type, &limit, copy_procargs_sysctl_cb, &sink);
        *oldlenp = limit;
    }
    // Must follow the last use of p. Once the hold is gone, the process may exit and its record
    // may be freed.
    rw_exit(&p->p_reflock);
    sysctl_relock();
    return error;
}

}  // extern "C"
