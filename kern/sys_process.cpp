// What a tracer moves in and out of a traced process: its registers, its
// memory, and the stop at a system call that hands control to the tracer.

#include <machine/pmap.h>
#include <machine/reg.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/signalvar.h"
#include "sys/syscallvar.h"
#include "sys/uio.h"
#include "uvm/uvm_map.h"

namespace {

// Moves the part of a record of size bytes that uio's offset selects; the
// record is read first and, for a write, stored back while lt is stopped.
template <typename Record, typename Read, typename Write>
int doregs(struct lwp* lt, struct uio* uio, Record* rec, Read read, Write write) {
    constexpr size_t size = sizeof(Record);
    if (uio->uio_offset < 0 || uio->uio_offset > static_cast<off_t>(size)) return EINVAL;
    const size_t off = static_cast<size_t>(uio->uio_offset);
    int error = read(lt, rec);
    if (error != 0) return error;
    size_t n = size - off;
    if (n > uio->uio_resid) n = uio->uio_resid;
    error = uiomove(reinterpret_cast<char*>(rec) + off, n, uio);
    if (error == 0 && uio->uio_rw == UIO_WRITE) error = lt->l_stat == LSSTOP ? write(lt, rec) : EBUSY;
    uio->uio_offset = 0;
    return error;
}

}  // namespace

extern "C" {

int process_validregs(struct lwp* l) { return (l->l_flag & LW_SYSTEM) == 0; }

int process_validfpregs(struct lwp* l) { return (l->l_flag & LW_SYSTEM) == 0; }

int process_doregs(struct lwp*, struct lwp* lt, struct uio* uio) {
    struct reg r;
    return doregs(
        lt, uio, &r, [](struct lwp* t, struct reg* p) { return process_read_regs(t, p); },
        [](struct lwp* t, struct reg* p) { return process_write_regs(t, p); });
}

int process_dofpregs(struct lwp*, struct lwp* lt, struct uio* uio) {
    struct fpreg r;
    return doregs(
        lt, uio, &r,
        [](struct lwp* t, struct fpreg* p) {
            // This machine has no floating-point registers: readers see zeros.
            libkern::memset(p, 0, sizeof *p);
            size_t sz = sizeof *p;
            return process_read_fpregs(t, p, &sz);
        },
        [](struct lwp* t, struct fpreg* p) { return process_write_fpregs(t, p, sizeof *p); });
}

int process_domem(struct lwp*, struct lwp* lt, struct uio* uio) {
    const size_t len = uio->uio_resid;
    if (len == 0) return 0;
    struct proc* p = lt->l_proc;
    struct vmspace* vm = p->p_vmspace;
    const vaddr_t addr = static_cast<vaddr_t>(uio->uio_offset);
    // An exiting target's space may be torn down under the transfer.
    mutex_enter(&vm->vm_map.misc_lock);
    if ((lt->l_flag & LW_WEXIT) != 0 || vm->vm_refcnt < 1) {
        mutex_exit(&vm->vm_map.misc_lock);
        return EFAULT;
    }
    vm->vm_refcnt++;
    mutex_exit(&vm->vm_map.misc_lock);
    const int error = uvm_io(&vm->vm_map, uio);
    uvmspace_free(vm);
    // New code must not run from stale instruction-cache lines.
    if (error == 0 && uio->uio_rw == UIO_WRITE) pmap_procwr(p, addr, len);
    return error;
}

void process_stoptrace(void) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);
    if (p->p_pptr == initproc || (p->p_pptr != nullptr && p->p_pptr->p_pid == 1)) {
        // The tracer has gone.
        p->p_slflag &= ~PSL_SYSCALL;
        p->p_trace_enabled = trace_is_enabled(p);
        mutex_exit(p->p_lock);
        mutex_exit(proc_lock);
        return;
    }
    p->p_xstat = SIGTRAP;
    proc_stop(p, 1, SIGSTOP_NUM);
    mutex_exit(proc_lock);
    // The stop is taken here, not at the way out to user mode: at the
    // entry the tracer must see the call before it runs (and may ask for
    // it to be skipped).  Returns with p_lock held once resumed.
    sigswitch(1, PS_NOCLDSTOP, 0);
    // A signal the tracer resumed with is delivered like any other.
    const int signo = sigchecktrace();
    mutex_exit(p->p_lock);
    if (signo != 0) {
        mutex_enter(proc_lock);
        mutex_enter(p->p_lock);
        ksiginfo_t ksi{};
        ksi.ksi_signo = signo;
        kpsignal2(p, &ksi);
        mutex_exit(p->p_lock);
        mutex_exit(proc_lock);
    }
    mutex_enter(p->p_lock);
    if (sigispending(l, 0) != 0) {
        lwp_lock(l);
        l->l_flag |= LW_PENDSIG;
        lwp_unlock(l);
    }
    mutex_exit(p->p_lock);
}

}  // extern "C"
