// The ptrace system call: a tracer's requests on a traced process, the
// checks in front of them, and the process scope's listener for them.

#include <machine/reg.h>

#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/ras.h"
#include "sys/rwlock.h"
#include "sys/signalvar.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/wait.h"
#include "uvm/uvm_map.h"

namespace {

kauth_listener_t ptrace_listener;

// The longest core-file name PT_DUMPCORE takes, without its NUL.
constexpr int kCoreNameMax = 1024;

void* req_arg(int req) { return reinterpret_cast<void*>(static_cast<intptr_t>(req)); }

// proc_isunder with the target's p_lock dropped around it (it looks up
// vnodes); proc_lock stays held, so the target cannot go.
bool under_root(struct proc* t, struct lwp* l) REQUIRES(t->p_lock) {
    // What the caller checked under p_lock alone may have changed on return; only what proc_lock
    // guards is sure to stand.
    mutex_exit(t->p_lock);
    const bool under = proc_isunder(t, l) != 0;
    mutex_enter(t->p_lock);
    return under;
}

// The checks of step 4: proc_lock and t's p_lock held.
int check_request(struct lwp* l, struct proc* t, int req) REQUIRES(t->p_lock) {
    struct proc* p = l->l_proc;
    // An unknown request ends here with EINVAL, so the later dispatch never meets one. A new
    // request needs a case here, in sys_ptrace's switch and in ptrace_listener_cb, and in
    // runs_locked if it must keep the locks.
    switch (req) {
        case PT_TRACE_ME:
            // Tracing again would lose the parent detach gives it back to.
            return (t->p_slflag & PSL_TRACED) != 0 ? EBUSY : 0;
        case PT_READ_I:
        case PT_READ_D:
        case PT_WRITE_I:
        case PT_WRITE_D:
        case PT_IO:
        case PT_GETREGS:
        case PT_SETREGS:
        case PT_GETFPREGS:
        case PT_SETFPREGS:
            // Requests that touch memory or registers also need the target to lie under the
            // caller's root directory; they then fall into the tracer checks shared with the rest.
            if (!under_root(t, l)) return EPERM;
            [[fallthrough]];
        case PT_CONTINUE:
        case PT_KILL:
        case PT_DETACH:
        case PT_DUMPCORE:
        case PT_LWPINFO:
        case PT_SYSCALL:
        case PT_SYSCALLEMU:
        case PT_SET_EVENT_MASK:
        case PT_GET_EVENT_MASK:
        case PT_GET_PROCESS_STATE:
            if ((t->p_slflag & PSL_TRACED) == 0) return EPERM;
            // A tracer is the target's parent, since attach reparents, hence the p_pptr test. The
            // target must also be stopped, and p_waited shows that this stop was already reported
            // to a wait.
            if ((t->p_slflag & PSL_FSTRACE) != 0 || t->p_pptr != p || t->p_stat != SSTOP || t->p_waited == 0)
                return EBUSY;
            return 0;
        case PT_ATTACH:
            if (t == p) return EINVAL;
            if ((t->p_flag & PK_SYSTEM) != 0) return EPERM;
            if ((t->p_slflag & PSL_TRACED) != 0) return EBUSY;
            if (!under_root(t, l)) return EPERM;
            return 0;
        default:
            return EINVAL;
    }
}

// Whether request req runs with proc_lock and the target's p_lock held.
bool runs_locked(int req) {
    // The requests listed here change the target's trace flags, parent or run state. The others
    // move memory, copy to or from user space or take the locks themselves, so they must run
    // without them.
    switch (req) {
        case PT_TRACE_ME:
        case PT_CONTINUE:
        case PT_KILL:
        case PT_ATTACH:
        case PT_DETACH:
        case PT_SYSCALL:
        case PT_SYSCALLEMU:
            return true;
        default:
            return false;
    }
}

// Takes other's p_lock beside the held one of t, in address order: the
// second is tried first, and on failure t's is dropped and both taken in
// order.  proc_lock held, so neither process goes meanwhile.  Not
// analysed: other's lock is taken only when it is not t's.
void lock_other(struct proc* t, struct proc* other) NO_THREAD_SAFETY_ANALYSIS {
    // Two processes may share one lock, and entering it twice would deadlock.
    if (other->p_lock == t->p_lock || mutex_tryenter(other->p_lock)) return;
    if (other->p_lock > t->p_lock) {
        mutex_enter(other->p_lock);
        return;
    }
    // While t's lock is out of hand, state guarded by it alone can change; proc_lock, still held,
    // is what keeps parent links and trace flags as they were.
    mutex_exit(t->p_lock);
    mutex_enter(other->p_lock);
    mutex_enter(t->p_lock);
}

// Requests 7, 8, 9, 10 and 14: both locks held.  lt is t's first LWP.
int resume(int req, struct proc* t, struct lwp* lt, void* addr, int data) REQUIRES(t->p_lock) {
    struct lwp* only = nullptr;
    // For a continue, data 5 passes signal 5 to the process, 0 passes none, and -3 resumes LWP 3
    // alone without a signal. Kill and attach ignore data and choose their own signal.
    int signo = data;
    if (req == PT_KILL) {
        signo = SIGKILL;
    } else if (req == PT_ATTACH) {
        signo = SIGSTOP;
        // The address 1 means that the program counter stays as it is, which the test further down
        // relies on.
        addr = reinterpret_cast<void*>(1);
    } else if (data < 0) {
        if (req == PT_DETACH) return EINVAL;
        only = lwp_find(t, -data);
        if (only == nullptr) return ESRCH;
        signo = 0;
    } else if (data >= NSIG) {
        return EINVAL;
    }

    if (req == PT_SYSCALL || req == PT_CONTINUE || req == PT_DETACH) {
        const int was = t->p_slflag & PSL_SYSCALL;
        if (req == PT_SYSCALL)
            t->p_slflag |= PSL_SYSCALL;
        else
            t->p_slflag &= ~PSL_SYSCALL;
        // p_trace_enabled caches the answer of trace_is_enabled, so it is worked out again
        // whenever the flag really changes; two PT_SYSCALL requests in a row skip this.
        if ((t->p_slflag & PSL_SYSCALL) != was) {
            if (t->p_emul != nullptr && t->p_emul->e_syscall_intern != nullptr) t->p_emul->e_syscall_intern(t);
            t->p_trace_enabled = trace_is_enabled(t);
        }
    }

    // A named LWP gets the new program counter itself; otherwise the first LWP does. A failure
    // returns before the target is resumed and, for a detach, while it is still traced.
    if (addr != reinterpret_cast<void*>(1)) {
        const int error = process_set_pc(only != nullptr ? only : lt, addr);
        if (error != 0) return error;
    }

    if (req == PT_DETACH) {
        t->p_slflag &= ~(PSL_TRACED | PSL_FSTRACE | PSL_SYSCALL);
        t->p_trace_enabled = trace_is_enabled(t);
        // p_opptr holds the parent from before the tracing; where there is none, init takes the
        // process. It is read before it is cleared below, and a parent that never changed needs no
        // reparenting.
        struct proc* const to = t->p_opptr != nullptr ? t->p_opptr : initproc;
        if (to != nullptr && to != t->p_pptr) proc_reparent(t, to);
        t->p_opptr = nullptr;
    }

    // The fork report belongs to the stop that ends here; left set, do_process_state would show it
    // again at the next one.
    t->p_fpid = 0;
    ksiginfo_t ksi{};
    ksi.ksi_signo = signo;
    // A stopped target finds its signal in p_xstat, where the tracer's choice replaces the one it
    // stopped for, so 0 discards that signal. A running target, as is usual at attach, has the
    // signal posted instead.
    if (t->p_stat == SSTOP) {
        t->p_xstat = static_cast<uint16_t>(signo);
        if (only != nullptr)
            lwp_unstop(only);
        else
            proc_unstop(t);
        // A stop taken inside an interruptible sleep hands the resuming
        // signal to that sleep, which only ends on it: a kill must stay
        // pending to be acted on.
        if (req == PT_KILL) kpsignal2(t, &ksi);
    } else if (signo != 0) {
        kpsignal2(t, &ksi);
    }
    return 0;
}

// The old parent's lock is taken and let go only when it is not t's.
int attach(struct proc* p, struct proc* t, struct lwp* lt) NO_THREAD_SAFETY_ANALYSIS {
    // The former parent is recorded before proc_reparent overwrites p_pptr, since resume needs it
    // at detach. If the caller is already the parent, nothing is reparented: the flag is set and
    // the stop signal sent.
    t->p_opptr = t->p_pptr;
    if (t->p_pptr != p) {
        struct proc* old = t->p_pptr;
        lock_other(t, old);
        old->p_slflag |= PSL_CHTRACED;
        if (old->p_lock != t->p_lock) mutex_exit(old->p_lock);
        proc_reparent(t, p);
    }
    t->p_slflag |= PSL_TRACED;
    return resume(PT_ATTACH, t, lt, reinterpret_cast<void*>(1), 0);
}

// A transfer through the caller's or the kernel's space.
void uio_init(struct uio* uio, struct iovec* iov, void* base, size_t len, off_t off, enum uio_rw rw,
              struct vmspace* vm) {
    iov->iov_base = base;
    iov->iov_len = len;
    uio->uio_iov = iov;
    uio->uio_iovcnt = 1;
    uio->uio_offset = off;
    uio->uio_resid = len;
    uio->uio_rw = rw;
    // base is an address in vm; a null vm marks it as kernel memory, as with do_word's local word.
    if (vm != nullptr)
        uio->uio_vmspace = vm;
    else
        uio_setup_sysspace(uio);
}

// ras_lookup answers (void*)-1, not null, for an address that lies in no restartable atomic
// sequence.
bool in_ras(struct proc* t, vaddr_t va) { return ras_lookup(t, reinterpret_cast<void*>(va)) != (void*)-1; }

// The word is 32 bits wide. A write takes it from data, and a read hands it back as the system
// call's return value, not through the tracer's memory.
int do_word(struct lwp* l, struct lwp* lt, int req, void* addr, int data, register_t* retval) {
    const bool write = req == PT_WRITE_I || req == PT_WRITE_D;
    if (write && in_ras(lt->l_proc, reinterpret_cast<vaddr_t>(addr))) return EACCES;
    int32_t word = write ? data : 0;
    struct iovec iov;
    struct uio uio;
    uio_init(&uio, &iov, &word, sizeof word, static_cast<off_t>(reinterpret_cast<uintptr_t>(addr)),
             write ? UIO_WRITE : UIO_READ, nullptr);
    int error = process_domem(l, lt, &uio);
    // The copy moves nothing at or above the top of user space; a word
    // that was not there is not a word of 0.
    if (error == 0 && uio.uio_resid != 0) error = EFAULT;
    if (!write) retval[0] = static_cast<register_t>(word);
    return error;
}

// The descriptor goes both ways: io_length comes in as the size wanted and goes out as the bytes
// moved, also when the transfer fails part way. Asked for 4096 with 1000 left over, it reports
// 3096.
int do_io(struct lwp* l, struct lwp* lt, void* addr) {
    struct ptrace_io_desc piod;
    int error = copyin(addr, &piod, sizeof piod);
    if (error != 0) return error;
    enum uio_rw rw;
    switch (piod.io_op) {
        case PIOD_READ_D:
        case PIOD_READ_I:
            rw = UIO_READ;
            break;
        case PIOD_WRITE_D:
        case PIOD_WRITE_I:
            if (in_ras(lt->l_proc, piod.io_offset)) return EACCES;
            rw = UIO_WRITE;
            break;
        default:
            return EINVAL;
    }
    struct vmspace* vm;
    // io_address belongs to the tracer, so the transfer needs a reference on the tracer's address
    // space. The returns above hold none; the path below gives it back once, at the end.
    error = proc_vmspace_getref(l->l_proc, &vm);
    if (error != 0) return error;
    struct iovec iov;
    struct uio uio;
    uio_init(&uio, &iov, reinterpret_cast<void*>(static_cast<uintptr_t>(piod.io_address)), piod.io_length,
             static_cast<off_t>(piod.io_offset), rw, vm);
    error = process_domem(l, lt, &uio);
    piod.io_length -= static_cast<uint32_t>(uio.uio_resid);
    // A tracer that cannot learn how much moved must not take it for all.
    const int oerror = copyout(&piod, addr, sizeof piod) != 0 ? EFAULT : 0;
    uvmspace_free(vm);
    return error != 0 ? error : oerror;
}

int do_dumpcore(struct lwp* lt, void* addr, int data) {
    if (addr == nullptr) return (*coredump_vec)(lt, nullptr);
    if (data < 0 || data >= kCoreNameMax) return EINVAL;
    char* name = static_cast<char*>(kmem_alloc(static_cast<size_t>(data) + 1, KM_SLEEPOK));
    int error = copyin(addr, name, static_cast<size_t>(data));
    if (error == 0) {
        // copyin brings exactly data bytes and no terminator, so the NUL goes into the extra byte
        // allocated for it: "core" with data 4 uses 5 bytes.
        name[data] = '\0';
        error = (*coredump_vec)(lt, name);
    }
    kmem_free(name, static_cast<size_t>(data) + 1);
    return error;
}

// Steps through the live LWPs, one per call: pl_lwpid 0 starts at the head, an id asks for the one
// after it, and 0 comes back at the end. With LWPs 1, 2 and 3 listed and 2 dead, the answers run
// 1, 3, 0.
int do_lwpinfo(struct proc* t, void* addr, int data) {
    if (data != static_cast<int>(sizeof(struct ptrace_lwpinfo))) return EINVAL;
    struct ptrace_lwpinfo pl;
    int error = copyin(addr, &pl, sizeof pl);
    if (error != 0) return error;
    mutex_enter(t->p_lock);
    struct lwp* from = t->p_lwps;
    if (pl.pl_lwpid != 0) {
        // The named LWP need not be alive, only still listed, so a walk goes on past one that died
        // between two calls. Once it has left the list, the caller gets ESRCH and has to start
        // again from 0.
        struct lwp* at = t->p_lwps;
        while (at != nullptr && at->l_lid != pl.pl_lwpid) at = at->l_sibling.le_next;
        if (at == nullptr) {
            mutex_exit(t->p_lock);
            return ESRCH;
        }
        from = at->l_sibling.le_next;
    }
    while (from != nullptr && !lwp_alive(from)) from = from->l_sibling.le_next;
    if (from == nullptr) {
        pl.pl_lwpid = 0;
        pl.pl_event = PL_EVENT_NONE;
    } else {
        pl.pl_lwpid = from->l_lid;
        pl.pl_event = from == p_sigctx_of(t)->ps_lwp ? PL_EVENT_SIGNAL : PL_EVENT_NONE;
    }
    mutex_exit(t->p_lock);
    return copyout(&pl, addr, sizeof pl);
}

int do_event_mask(struct proc* t, int req, void* addr, int data) {
    if (data != static_cast<int>(sizeof(struct ptrace_event))) return EINVAL;
    struct ptrace_event pe;
    if (req == PT_GET_EVENT_MASK) {
        pe.pe_set_event = t->p_slflag & PSL_TRACEFORK;
        return copyout(&pe, addr, sizeof pe);
    }
    // Only the PTRACE_FORK bit is looked at, and a mask without it turns fork tracing off.
    // sys_ptrace let go of proc_lock for this request, so it is taken again for the flag change.
    const int error = copyin(addr, &pe, sizeof pe);
    if (error != 0) return error;
    mutex_enter(proc_lock);
    if ((pe.pe_set_event & PTRACE_FORK) != 0)
        t->p_slflag |= PSL_TRACEFORK;
    else
        t->p_slflag &= ~PSL_TRACEFORK;
    mutex_exit(proc_lock);
    return 0;
}

int do_process_state(struct proc* t, void* addr, int data) {
    if (data != static_cast<int>(sizeof(struct ptrace_state))) return EINVAL;
    struct ptrace_state ps = {0, 0};
    if (t->p_fpid != 0) {
        ps.pe_report_event = PTRACE_FORK;
        ps.pe_other_pid = t->p_fpid;
    }
    return copyout(&ps, addr, sizeof ps);
}

// Requests 33, 34, 37, 38; *ltp may be swapped for the LWP data names.
int do_regs(struct lwp* l, struct proc* t, struct lwp** ltp, int req, void* addr, int data) {
    struct lwp* lt = *ltp;
    if (data != 0) {
        mutex_enter(t->p_lock);
        // With a single LWP the id in data is not looked at, and the request acts on the LWP that
        // sys_ptrace found.
        if (t->p_nlwps > 1) {
            struct lwp* named = lwp_find(t, data);
            if (named == nullptr) {
                mutex_exit(t->p_lock);
                return ESRCH;
            }
            // The new reference is taken before the old one is dropped, which also works when data
            // names the same LWP. *ltp must follow, as sys_ptrace drops the reference on whatever
            // it names.
            lwp_addref(named);
            lwp_delref2(lt);
            *ltp = lt = named;
        }
        mutex_exit(t->p_lock);
    }
    const bool fp = req == PT_GETFPREGS || req == PT_SETFPREGS;
    if (!(fp ? process_validfpregs(lt) : process_validregs(lt))) return EINVAL;
    struct vmspace* vm;
    int error = proc_vmspace_getref(l->l_proc, &vm);
    if (error != 0) return error;
    struct iovec iov;
    struct uio uio;
    uio_init(&uio, &iov, addr, fp ? PTRACE_FPREGS_SIZE : PTRACE_REGS_SIZE, 0,
             req == PT_GETREGS || req == PT_GETFPREGS ? UIO_READ : UIO_WRITE, vm);
    error = fp ? process_dofpregs(l, lt, &uio) : process_doregs(l, lt, &uio);
    uvmspace_free(vm);
    return error;
}

}  // namespace

// do_regs sizes its transfers by these constants, so a register struct of another size would be
// cut short or overrun.
static_assert(sizeof(struct reg) == PTRACE_REGS_SIZE);
static_assert(sizeof(struct fpreg) == PTRACE_FPREGS_SIZE);

extern "C" {

// The requests of runs_locked run with proc_lock and the target's lock
// held, the others without: a run-time condition.
int sys_ptrace(struct lwp* l, const struct sys_ptrace_args* uap, register_t* retval) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    const int req = SCARG(uap, req);
    void* const addr = SCARG(uap, addr);
    const int data = SCARG(uap, data);

    // 1-3.
    mutex_enter(proc_lock);
    struct proc* t = p;
    if (req != PT_TRACE_ME) {
        t = proc_find(SCARG(uap, pid));
        if (t == nullptr) {
            mutex_exit(proc_lock);
            return ESRCH;
        }
    }
    mutex_enter(t->p_lock);
    if (req != PT_TRACE_ME &&
        kauth_authorize_process(l->l_cred, KAUTH_PROCESS_CANSEE, t,
                                reinterpret_cast<void*>(KAUTH_REQ_PROCESS_CANSEE_ENTRY), nullptr, nullptr) != 0) {
        // A process the caller may not see gives the same answer as one that does not exist, so
        // its pid is not given away.
        mutex_exit(t->p_lock);
        mutex_exit(proc_lock);
        return ESRCH;
    }
    // Tried and not waited for, since two mutexes are held. The read hold lasts to the end of the
    // call and keeps the target from exiting or changing its image while a request runs without
    // the mutexes.
    if (!rw_tryenter(&t->p_reflock, RW_READER)) {
        mutex_exit(t->p_lock);
        mutex_exit(proc_lock);
        return EBUSY;
    }

    // 4-6.
    int error = check_request(l, t, req);
    if (error == 0) error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_PTRACE, t, req_arg(req), nullptr, nullptr);
    struct lwp* lt = nullptr;
    if (error == 0) {
        // The reference keeps lt from being freed once the locks go, and lwp_delref at the end
        // pairs with it.
        lt = lwp_find_first(t);
        if (lt == nullptr)
            error = ESRCH;
        else
            lwp_addref(lt);
    }
    if (error != 0) {
        mutex_exit(t->p_lock);
        mutex_exit(proc_lock);
        rw_exit(&t->p_reflock);
        return error;
    }

    // 7.
    bool locked = runs_locked(req);
    if (!locked) {
        mutex_exit(t->p_lock);
        mutex_exit(proc_lock);
    }

    switch (req) {
        case PT_TRACE_ME:
            t->p_slflag |= PSL_TRACED;
            // The tracer is the parent the process already has, so nothing is reparented; with
            // p_opptr set to it, a later detach finds the parent unchanged.
            t->p_opptr = t->p_pptr;
            break;
        case PT_READ_I:
        case PT_READ_D:
        case PT_WRITE_I:
        case PT_WRITE_D:
            error = do_word(l, lt, req, addr, data, retval);
            break;
        case PT_CONTINUE:
        case PT_KILL:
        case PT_DETACH:
        case PT_SYSCALL:
            error = resume(req, t, lt, addr, data);
            break;
        case PT_ATTACH:
            error = attach(p, t, lt);
            break;
        case PT_IO:
            error = do_io(l, lt, addr);
            break;
        case PT_DUMPCORE:
            error = do_dumpcore(lt, addr, data);
            break;
        case PT_LWPINFO:
            error = do_lwpinfo(t, addr, data);
            break;
        case PT_SYSCALLEMU:
            // PT_SYSCALL sets PSL_SYSCALL and PT_CONTINUE clears it, so the order is PT_SYSCALL,
            // the next stop, then this request.
            if ((t->p_slflag & PSL_SYSCALL) != 0 && t->p_stat == SSTOP)
                t->p_slflag |= PSL_SYSCALLEMU;
            else
                error = EINVAL;
            break;
        case PT_SET_EVENT_MASK:
        case PT_GET_EVENT_MASK:
            error = do_event_mask(t, req, addr, data);
            break;
        case PT_GET_PROCESS_STATE:
            error = do_process_state(t, addr, data);
            break;
        case PT_GETREGS:
        case PT_SETREGS:
        case PT_GETFPREGS:
        case PT_SETFPREGS:
            error = do_regs(l, t, &lt, req, addr, data);
            break;
        default:
            panic("sys_ptrace: request %d passed the checks", req);
    }

    // 8.
    if (locked) {
        mutex_exit(t->p_lock);
        mutex_exit(proc_lock);
    }
    // Comes after the mutexes are dropped, because lwp_delref takes p_lock itself. lt may by now
    // be the LWP that do_regs swapped in.
    lwp_delref(lt);
    rw_exit(&t->p_reflock);
    return error;
}

int ptrace_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void* arg1, void*, void*) {
    if (action != KAUTH_PROCESS_PTRACE) return KAUTH_RESULT_DEFER;
    auto* t = static_cast<struct proc*>(arg0);
    switch (static_cast<int>(reinterpret_cast<intptr_t>(arg1))) {
        case PT_TRACE_ME:
        case PT_READ_I:
        case PT_READ_D:
        case PT_WRITE_I:
        case PT_WRITE_D:
        case PT_ATTACH:
        case PT_IO:
        case PT_SET_EVENT_MASK:
        case PT_GET_EVENT_MASK:
        case PT_GET_PROCESS_STATE:
        case PT_GETREGS:
        case PT_SETREGS:
        case PT_GETFPREGS:
        case PT_SETFPREGS:
            if (t == nullptr || t->p_cred == nullptr || cred == nullptr || cred == KAUTH_CRED_NONE)
                return KAUTH_RESULT_DEFER;
            // An equal user id is not enough: PK_SUGID marks a process that ran with changed ids
            // and may hold more than its present user id shows.
            if (kauth_cred_getuid(cred) != kauth_cred_getuid(t->p_cred) || (t->p_flag & PK_SUGID) != 0)
                return KAUTH_RESULT_DEFER;
            return KAUTH_RESULT_ALLOW;
        case PT_CONTINUE:
        case PT_KILL:
        case PT_DETACH:
        case PT_DUMPCORE:
        case PT_LWPINFO:
        case PT_SYSCALL:
        case PT_SYSCALLEMU:
            // The checks already made the caller the stopped target's tracer.
            return KAUTH_RESULT_ALLOW;
        default:
            return KAUTH_RESULT_DEFER;
    }
}

void ptrace_init(void) {
    // The test keeps a second call from registering the listener twice.
    if (ptrace_listener == nullptr) ptrace_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, ptrace_listener_cb, nullptr);
}

}  // extern "C"
