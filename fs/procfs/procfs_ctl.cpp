// The read/write entry of every procfs vnode, the short command texts
// written to ctl and note, and the control file: command words that
// attach, detach, resume and wait for a process traced through procfs,
// and signal names that post a signal.

#include "fs/procfs/procfs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode_if.h"
#include "sys/wait.h"

namespace {

constexpr vfs_namemap ctlnames[] = {
    {"attach", PROCFS_CTL_ATTACH}, {"detach", PROCFS_CTL_DETACH}, {"step", PROCFS_CTL_STEP},
    {"run", PROCFS_CTL_RUN},       {"wait", PROCFS_CTL_WAIT},     {nullptr, 0},
};

constexpr vfs_namemap signames[] = {
    {"hup", 1},     {"int", 2},     {"quit", 3},  {"ill", 4},   {"trap", 5},   {"abrt", 6},   {"iot", 6},
    {"emt", 7},     {"fpe", 8},     {"kill", 9},  {"bus", 10},  {"segv", 11},  {"sys", 12},   {"pipe", 13},
    {"alrm", 14},   {"term", 15},   {"urg", 16},  {"stop", 17}, {"tstp", 18},  {"cont", 19},  {"chld", 20},
    {"ttin", 21},   {"ttou", 22},   {"io", 23},   {"xcpu", 24}, {"xfsz", 25},  {"vtalrm", 26}, {"prof", 27},
    {"winch", 28},  {"info", 29},   {"usr1", 30}, {"usr2", 31}, {nullptr, 0},
};

// The longest text ctl takes ("detach" and every signal name fit).
constexpr int ctl_text_max = 8;

bool traced(const struct proc* p) REQUIRES(*proc_lock) { return (p->p_slflag & PSL_TRACED) != 0; }

// Traced through procfs by q: q is the tracer and so the parent.
bool fstraced_by(const struct proc* p, const struct proc* q) REQUIRES(*proc_lock) {
    return (p->p_slflag & PSL_FSTRACE) != 0 && p->p_pptr == q;
}

// Whether op may be carried out on p by the caller; proc_lock and p's
// lock held.
int control_check(struct lwp* curl, struct proc* p, int op, struct procfs_node* pfs) REQUIRES(*proc_lock, *p->p_lock) {
    struct proc* const q = curl->l_proc;
    switch (op) {
        case PROCFS_CTL_ATTACH:
            if (p->p_pid == q->p_pid) return EINVAL;
            if (traced(p)) return EBUSY;
            return kauth_authorize_process(curl->l_cred, KAUTH_PROCESS_PROCFS, p, pfs,
                                           reinterpret_cast<void*>(intptr_t{KAUTH_REQ_PROCESS_PROCFS_CTL}), nullptr);
        case PROCFS_CTL_DETACH:
        case PROCFS_CTL_WAIT:
            if (!traced(p)) return EPERM;
            return fstraced_by(p, q) ? 0 : EBUSY;
        case PROCFS_CTL_STEP:
        case PROCFS_CTL_RUN:
            if (!traced(p)) return EPERM;
            return fstraced_by(p, q) && p->p_stat == SSTOP && p->p_waited != 0 ? 0 : EBUSY;
        default:
            return EINVAL;
    }
}

// Takes the old parent's lock beside p's, in address order: the second is
// tried first, and on failure p's is dropped and both are taken in order.
// proc_lock keeps both processes meanwhile.  Not analysed: the second
// lock is taken only when it is not p's own.
void lock_second(struct proc* p, struct proc* other) NO_THREAD_SAFETY_ANALYSIS {
    if (other->p_lock == p->p_lock || mutex_tryenter(other->p_lock)) return;
    if (other->p_lock > p->p_lock) {
        mutex_enter(other->p_lock);
        return;
    }
    mutex_exit(p->p_lock);
    mutex_enter(other->p_lock);
    mutex_enter(p->p_lock);
}

void attach(struct proc* p, struct proc* q) REQUIRES(*proc_lock, *p->p_lock) NO_THREAD_SAFETY_ANALYSIS {
    p->p_opptr = p->p_pptr;
    p->p_slflag |= PSL_TRACED | PSL_FSTRACE;
    if (p->p_pptr == q) return;
    struct proc* const old = p->p_pptr;
    if (old != nullptr) {
        lock_second(p, old);
        old->p_slflag |= PSL_CHTRACED;
        if (old->p_lock != p->p_lock) mutex_exit(old->p_lock);
    }
    proc_reparent(p, q);
}

void detach(struct proc* p) REQUIRES(*proc_lock, *p->p_lock) {
    if (p->p_opptr != p->p_pptr) {
        struct proc* const to = p->p_opptr != nullptr ? p->p_opptr : initproc;
        if (to != nullptr) proc_reparent(p, to);
    }
    p->p_slflag &= ~(PSL_TRACED | PSL_FSTRACE);
    p->p_opptr = nullptr;
    p->p_waited = 0;
}

// Lets a stopped p go on with sig as its stop status, or posts sig to a
// running one; releases both locks.  The stop is the whole process's, so
// it is ended through proc_unstop, which makes its stopped threads
// runnable and keeps the parent's count of unreported stops right.
void resume(struct lwp* l, struct proc* p, int sig) RELEASE(*proc_lock, *p->p_lock) {
    lwp_lock(l);
    const bool stopped = l->l_stat == LSSTOP;
    lwp_unlock(l);
    if (stopped && p->p_stat == SSTOP) {
        p->p_xstat = static_cast<uint16_t>(sig);
        proc_unstop(p);
        mutex_exit(p->p_lock);
    } else {
        mutex_exit(p->p_lock);
        if (sig != 0) psignal(p, sig);
    }
    mutex_exit(proc_lock);
}

bool finished(const struct proc* p) { return p->p_stat == SDYING || p->p_stat == SZOMB || p->p_stat == SDEAD; }

// Sleeps in one-second steps until l stops; a signal ends the wait with
// its error.  No locks held.
int wait_stopped(struct lwp* l) {
    struct proc* const p = l->l_proc;
    for (;;) {
        if (finished(p)) return 0;
        lwp_lock(l);
        const bool stopped = l->l_stat == LSSTOP;
        lwp_unlock(l);
        if (stopped) return 0;
        const int error = tsleep(l, PCATCH, "procfsx", hz);
        if (error != 0 && error != EWOULDBLOCK) return error;
    }
}

// A signal name written to ctl is sent as kill would send it: the ctl
// node's owner is only checked at open, and a descriptor opened while the
// target's effective id matched must not outlast a change of its ids.
int post(struct lwp* curl, struct proc* p, int sig) {
    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);
    const int error = kauth_authorize_process(curl->l_cred, KAUTH_PROCESS_SIGNAL, p,
                                              reinterpret_cast<void*>(intptr_t{sig}), nullptr, nullptr);
    mutex_exit(p->p_lock);
    if (error == 0) psignal(p, sig);
    mutex_exit(proc_lock);
    return error;
}

// The generator of pfs's kind: the thread-level files get the held
// thread, the others its process.
int dispatch(struct lwp* curl, struct lwp* l, struct procfs_node* pfs, struct uio* uio) {
    struct proc* const p = l->l_proc;
    switch (pfs->pfs_type) {
        case PFSmem: return procfs_domem(curl, l, pfs, uio);
        case PFSregs: return procfs_doregs(curl, l, pfs, uio);
        case PFSfpregs: return procfs_dofpregs(curl, l, pfs, uio);
        case PFSctl: return procfs_doctl(curl, l, pfs, uio);
        case PFSstat: return procfs_do_pid_stat(curl, l, pfs, uio);
        case PFSstatm: return procfs_do_pid_statm(curl, l, pfs, uio);
        case PFSstatus: return procfs_dostatus(curl, l, pfs, uio);
        case PFSnote:
        case PFSnotepg: return procfs_donote(curl, p, pfs, uio);
        case PFSmap: return procfs_domap(curl, p, pfs, uio, 0);
        case PFSmaps: return procfs_domap(curl, p, pfs, uio, 1);
        case PFScmdline: return procfs_docmdline(curl, p, pfs, uio);
        case PFSfd: return procfs_dofd(curl, p, pfs, uio);
        case PFSemul: return procfs_doemul(curl, p, pfs, uio);
        case PFSmeminfo: return procfs_domeminfo(curl, p, pfs, uio);
        case PFScpuinfo: return procfs_docpuinfo(curl, p, pfs, uio);
        case PFSuptime: return procfs_douptime(curl, p, pfs, uio);
        case PFSmounts: return procfs_domounts(curl, p, pfs, uio);
        case PFSdevices: return procfs_dodevices(curl, p, pfs, uio);
        case PFScpustat: return procfs_docpustat(curl, p, pfs, uio);
        case PFSloadavg: return procfs_doloadavg(curl, p, pfs, uio);
        case PFSversion: return procfs_doversion(curl, p, pfs, uio);
        default: return EOPNOTSUPP;
    }
}

}  // namespace

extern "C" {

// Read and write share the argument layout.
int procfs_rw(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct uio* const uio = ap->a_uio;
    struct procfs_node* const pfs = VTOPFS(ap->a_vp);
    struct lwp* const curl = curlwp;
    if (uio->uio_offset < 0) return EINVAL;
    struct proc* p;
    int error = procfs_proc_lock(pfs->pfs_pid, &p, ESRCH);
    if (error != 0) return error;
    const intptr_t req = uio->uio_rw == UIO_READ ? KAUTH_REQ_PROCESS_PROCFS_READ : KAUTH_REQ_PROCESS_PROCFS_WRITE;
    mutex_enter(p->p_lock);
    error = kauth_authorize_process(curl->l_cred, KAUTH_PROCESS_PROCFS, p, pfs, reinterpret_cast<void*>(req), nullptr);
    struct lwp* l = nullptr;
    if (error == 0) {
        l = procfs_first_lwp(p);
        if (l == nullptr)
            error = ESRCH;
        else
            lwp_addref(l);
    }
    mutex_exit(p->p_lock);
    if (error == 0) {
        error = dispatch(curl, l, pfs, uio);
        lwp_delref(l);
    }
    procfs_proc_unlock(p);
    return error;
}

const struct vfs_namemap* vfs_findname(const struct vfs_namemap* nm, const char* bf, int buflen) {
    for (; nm->nm_name != nullptr; nm++)
        if (strlen(nm->nm_name) == static_cast<size_t>(buflen) && memcmp(nm->nm_name, bf, static_cast<size_t>(buflen)) == 0)
            return nm;
    return nullptr;
}

int vfs_getuserstr(struct uio* uio, char* bf, int* len) {
    if (uio->uio_offset != 0) return EINVAL;
    const size_t xlen = uio->uio_resid;
    if (xlen > static_cast<size_t>(*len)) return EMSGSIZE;
    const int error = uiomove(bf, xlen, uio);
    if (error != 0) return error;
    uio->uio_offset = 0;
    bf[xlen] = '\0';
    size_t n = strlen(bf);
    if (n > 0 && bf[n - 1] == '\n') bf[--n] = '\0';
    *len = static_cast<int>(n);
    return 0;
}

int procfs_control(struct lwp* curl, struct lwp* l, int op, int sig, struct procfs_node* pfs) {
    struct proc* const p = l->l_proc;
    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);
    int error = control_check(curl, p, op, pfs);
    if (error == 0 && op == PROCFS_CTL_STEP) error = EOPNOTSUPP;  // no single-stepping on this processor
    if (error != 0 || op == PROCFS_CTL_WAIT) {
        mutex_exit(p->p_lock);
        mutex_exit(proc_lock);
        return error != 0 ? error : wait_stopped(l);
    }
    if (op == PROCFS_CTL_ATTACH) {
        attach(p, curl->l_proc);
        sig = SIGSTOP;
    } else if (op == PROCFS_CTL_DETACH) {
        detach(p);
    }
    resume(l, p, sig);
    return 0;
}

int procfs_doctl(struct lwp* curl, struct lwp* l, struct procfs_node* pfs, struct uio* uio) {
    if (uio->uio_rw != UIO_WRITE) return EOPNOTSUPP;
    char msg[ctl_text_max + 1];
    int len = ctl_text_max;
    int error = vfs_getuserstr(uio, msg, &len);
    if (error != 0) return error;
    if (const vfs_namemap* nm = vfs_findname(ctlnames, msg, len)) return procfs_control(curl, l, nm->nm_val, 0, pfs);
    const vfs_namemap* nm = vfs_findname(signames, msg, len);
    if (nm == nullptr) return EOPNOTSUPP;
    return post(curl, l->l_proc, nm->nm_val);
}

}  // extern "C"
