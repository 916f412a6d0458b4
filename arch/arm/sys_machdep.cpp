// The machine system call sysarch.

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/pcb.h>
#include <machine/pmap.h>
#include <machine/sysarch.h>

#include "arch/arm/pmap_internal.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"

namespace {

constexpr vaddr_t kSyncChunk = 0x100000;

int sync_icache(struct lwp* l, const void* uargs) {
    struct arm_sync_icache_args ua;
    if (int error = copyin(uargs, &ua, sizeof ua)) return error;
    // A range past the top of the address space would wrap to its bottom.
    if (ua.addr + ua.len < ua.addr) return EINVAL;
    struct pmap* pm = pmap_md_lwp_pmap(l);
    if (pm == nullptr) pm = pmap_kernel();
    // A megabyte at a time, so a caller's range of any size holds the
    // pmap lock only that long and can be preempted in between.
    const vaddr_t eva = ua.addr + ua.len;
    for (vaddr_t va = ua.addr; va < eva;) {
        vaddr_t next = (va & ~static_cast<vaddr_t>(kSyncChunk - 1)) + kSyncChunk;
        if (next > eva || next <= va) next = eva;
        pmap_icache_sync_range(pm, va, next);
        va = next;
        if (va < eva && (curcpu()->ci_schedstate.spc_flags & SPCF_SHOULDYIELD) != 0) preempt();
    }
    return 0;
}

int vfp_fpscr(struct lwp* l, const void* uargs, register_t* retval) {
    struct pcb* pcb = lwp_getpcb(l);
    *retval = static_cast<register_t>(pcb->pcb_fpscr);
    if (uargs == nullptr) return 0;
    struct arm_vfp_fpscr_args ua;
    if (int error = copyin(uargs, &ua, sizeof ua)) return error;
    if ((ua.mask | ua.value) & ~vfp_fpscr_changable) return EINVAL;
    pcb->pcb_fpscr = (pcb->pcb_fpscr & ~ua.mask) | ua.value;
    return 0;
}

}  // namespace

int sys_sysarch(struct lwp* l, const struct sys_sysarch_args* uap, register_t* retval) {
    const void* parms = reinterpret_cast<const void*>(uap->parms);
    switch (uap->op) {
    case ARM_SYNC_ICACHE:
        return sync_icache(l, parms);
    case ARM_DRAIN_WRITEBUF:
        cpu_drain_writebuf();
        return 0;
    case ARM_VFP_FPSCR:
        return vfp_fpscr(l, parms, retval);
    case ARM_FPU_USED:
        *retval = 0;
        return 0;
    default:
        return EINVAL;
    }
}
