// Data and prefetch aborts: classify the fault, let the physical map finish
// referenced/modified emulation, resume kernel accesses that run under a
// recovery address, hand the rest to the VM system or make it a signal.
// A kernel fault nobody can recover is reported with the fault status, the
// address and the registers, and stops the kernel.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/param.h>
#include <machine/pcb.h>
#include <machine/pmap.h>

#include "arch/arm/exception_standin.h"
#include "ddb/db_run.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

constexpr u_int FAULT_TYPE_MASK = 0x0f;
constexpr u_int FAULT_IMPRECISE = 0x400;  // the fault address is not valid
constexpr vaddr_t VM_MAXUSER_ADDRESS = 0xeffff000u;
constexpr vaddr_t KERNEL_VM_BASE = 0xf0000000u;

using dab_fn = int (*)(struct trapframe*, u_int, u_int, struct lwp*, ksiginfo_t*);

int dab_fatal(struct trapframe* tf, u_int fsr, u_int far, struct lwp* l, ksiginfo_t* ksi);
int dab_align(struct trapframe* tf, u_int fsr, u_int far, struct lwp* l, ksiginfo_t* ksi);
int dab_buserr(struct trapframe* tf, u_int fsr, u_int far, struct lwp* l, ksiginfo_t* ksi);

struct data_abort {
    dab_fn func;
    const char* desc;
};

const struct data_abort data_aborts[16] = {
    {dab_fatal, "Vector Exception"},
    {dab_align, "Alignment Fault 1"},
    {dab_fatal, "Terminal Exception"},
    {dab_align, "Alignment Fault 3"},
    {dab_buserr, "External Linefetch Abort (S)"},
    {NULL, "Translation Fault (S)"},
    {dab_buserr, "External Linefetch Abort (P)"},
    {NULL, "Translation Fault (P)"},
    {dab_buserr, "External Non-Linefetch Abort (S)"},
    {NULL, "Domain Fault (S)"},
    {dab_buserr, "External Non-Linefetch Abort (P)"},
    {NULL, "Domain Fault (P)"},
    {dab_buserr, "External Translation Abort (L1)"},
    {NULL, "Permission Fault (S)"},
    {dab_buserr, "External Translation Abort (L2)"},
    {NULL, "Permission Fault (P)"},
};

struct pcb* cur_pcb(struct lwp* l) { return l != NULL ? lwp_getpcb(l) : NULL; }
void* cur_onfault(struct lwp* l) {
    struct pcb* pcb = cur_pcb(l);
    return pcb != NULL ? pcb->pcb_onfault : NULL;
}

void resume_at(struct trapframe* tf, void* where, int error) {
    tf->tf_r0 = error;
    tf->tf_pc = (register_t)(uintptr_t)where;
}

// Interrupts as the aborted context had them, unless it had both off.
void restore_interrupts_of(const struct trapframe* tf) {
    const u_int bits = (u_int)tf->tf_spsr & (I32_bit | F32_bit);
    if (bits != (I32_bit | F32_bit)) SetCPSR(I32_bit | F32_bit, bits);
}

void fill_ksi(ksiginfo_t* ksi, int signo, int code, u_int addr, u_int trap) {
    *ksi = {};
    ksi->ksi_signo = signo;
    ksi->ksi_code = code;
    ksi->ksi_addr = (void*)(uintptr_t)addr;
    ksi->ksi_trap = (int)trap;
    ksi->ksi_flags = KSI_TRAP;
}

bool vectors_at_zero() { return vector_page == 0; }

}  // namespace

int cpu_printfataltraps = 0;

void call_trapsignal(struct lwp* l, struct trapframe* tf, ksiginfo_t* ksi) {
    struct proc* p = l->l_proc;
    if ((p != NULL && p->p_pid == 1) || cpu_printfataltraps) {
        kern::printf("%d.%d(%s): trap: signo=%d code=%d addr=%p trap=%#x\n", p != NULL ? (int)p->p_pid : -1,
                     (int)l->l_lid, p != NULL ? p->p_comm : "?", ksi->ksi_signo, ksi->ksi_code, ksi->ksi_addr,
                     (u_int)ksi->ksi_trap);
        kern::printf("r0=%08x r1=%08x r2=%08x r3=%08x\n", (u_int)tf->tf_r0, (u_int)tf->tf_r1, (u_int)tf->tf_r2,
                     (u_int)tf->tf_r3);
        kern::printf("r4=%08x r5=%08x r6=%08x r7=%08x\n", (u_int)tf->tf_r4, (u_int)tf->tf_r5, (u_int)tf->tf_r6,
                     (u_int)tf->tf_r7);
        kern::printf("r8=%08x r9=%08x rA=%08x rB=%08x\n", (u_int)tf->tf_r8, (u_int)tf->tf_r9, (u_int)tf->tf_r10,
                     (u_int)tf->tf_r11);
        kern::printf("ip=%08x sp=%08x lr=%08x pc=%08x spsr=%08x\n", (u_int)tf->tf_r12, (u_int)tf->tf_usr_sp,
                     (u_int)tf->tf_usr_lr, (u_int)tf->tf_pc, (u_int)tf->tf_spsr);
    }
    trapsignal(l, ksi);
}

namespace {

int dab_fatal(struct trapframe* tf, u_int fsr, u_int far, struct lwp* l, ksiginfo_t* ksi) {
    const bool user = TRAP_USERMODE(tf);
    const char* mode = user ? "user" : "kernel";
    if (l != NULL) {
        kern::printf("Fatal %s mode data abort: '%s'\n", mode, data_aborts[fsr & FAULT_TYPE_MASK].desc);
        kern::printf("trapframe: %p\nFSR=%08x, FAR=", tf, fsr);
        if (fsr & FAULT_IMPRECISE)
            kern::printf("Invalid,  ");
        else
            kern::printf("%08x, ", far);
        kern::printf("spsr=%08x\n", (u_int)tf->tf_spsr);
    } else {
        kern::printf("Fatal %s mode prefetch abort at 0x%08x\n", mode, (u_int)tf->tf_pc);
        kern::printf("trapframe: %p, spsr=%08x\n", tf, (u_int)tf->tf_spsr);
    }
    kern::printf("r0 =%08x, r1 =%08x, r2 =%08x, r3 =%08x\n", (u_int)tf->tf_r0, (u_int)tf->tf_r1, (u_int)tf->tf_r2,
                 (u_int)tf->tf_r3);
    kern::printf("r4 =%08x, r5 =%08x, r6 =%08x, r7 =%08x\n", (u_int)tf->tf_r4, (u_int)tf->tf_r5, (u_int)tf->tf_r6,
                 (u_int)tf->tf_r7);
    kern::printf("r8 =%08x, r9 =%08x, r10=%08x, r11=%08x\n", (u_int)tf->tf_r8, (u_int)tf->tf_r9, (u_int)tf->tf_r10,
                 (u_int)tf->tf_r11);
    kern::printf("r12=%08x, ", (u_int)tf->tf_r12);
    if (user)
        kern::printf("usp=%08x, ulr=%08x", (u_int)tf->tf_usr_sp, (u_int)tf->tf_usr_lr);
    else
        kern::printf("ssp=%08x, slr=%08x", (u_int)tf->tf_svc_sp, (u_int)tf->tf_svc_lr);
    kern::printf(", pc =%08x\n\n", (u_int)tf->tf_pc);
    kdb_trap(0, tf);
    panic("Fatal abort");
}

int dab_align(struct trapframe* tf, u_int fsr, u_int far, struct lwp* l, ksiginfo_t* ksi) {
    // A fetch, store or copy of a misaligned user address: the caller's
    // error, not the kernel's.
    if (void* onfault = cur_onfault(l); onfault != NULL && !TRAP_USERMODE(tf)) {
        resume_at(tf, onfault, EFAULT);
        return 0;
    }
    if (!TRAP_USERMODE(tf)) return dab_fatal(tf, fsr, far, l, ksi);
    fill_ksi(ksi, SIGBUS, BUS_ADRALN, far, fsr);
    l->l_md.md_tf = tf;
    return 1;
}

int dab_buserr(struct trapframe* tf, u_int fsr, u_int far, struct lwp* l, ksiginfo_t* ksi) {
    if (void* onfault = cur_onfault(l)) {
        resume_at(tf, onfault, EFAULT);
        return 0;
    }
    if (!TRAP_USERMODE(tf)) return dab_fatal(tf, fsr, far, l, ksi);
    fill_ksi(ksi, SIGBUS, BUS_ADRERR, far, fsr);
    l->l_md.md_tf = tf;
    return 1;
}

}  // namespace

int data_abort_access_type(u_int fsr, u_int insn) {
    const u_int type = fsr & FAULT_TYPE_MASK;
    if (type == 13 || type == 15) return VM_PROT_WRITE;
    if ((insn & 0x0fb00ff0u) == 0x01000090u) return VM_PROT_READ | VM_PROT_WRITE;  // swap
    if ((insn & 0x0c100000u) == 0x04000000u ||  // word or byte store
        (insn & 0x0e1000b0u) == 0x000000b0u ||  // halfword store
        (insn & 0x0a100000u) == 0x08000000u ||  // block or coprocessor store
        (insn & 0x0f9000f0u) == 0x01800090u)    // exclusive store
        return VM_PROT_WRITE;
    return VM_PROT_READ;
}

namespace {

void out_of_swap(struct lwp* l) {
    struct proc* p = l->l_proc;
    kern::printf("UVM: pid %d (%s), uid %d killed: out of swap\n", p != NULL ? (int)p->p_pid : 0,
           p != NULL ? p->p_comm : "?", l->l_cred != NULL ? (int)kauth_cred_geteuid(l->l_cred) : -1);
}

}  // namespace

void data_abort_handler(struct trapframe* tf) {
    struct cpu_info* ci = curcpu();
    const u_int far = cpu_faultaddress();
    const u_int fsr = cpu_faultstatus();
    ci->ci_data.cpu_ntrap++;
    restore_interrupts_of(tf);

    // Before main has a current thread the fault is thread 0's: it is the
    // one running, and a report without a thread would lose FSR and FAR.
    struct lwp* l = curlwp != NULL ? curlwp : &lwp0;
    const bool user = TRAP_USERMODE(tf);
    if (user && (l->l_prflag & LPR_CRMOD)) lwp_update_creds(l);

    const u_int type = fsr & FAULT_TYPE_MASK;
    ci->ci_abt_evs[type].ev_count++;
    ksiginfo_t ksi;
    if (data_aborts[type].func != NULL) {
        if (data_aborts[type].func(tf, fsr, far, l, &ksi) != 0) call_trapsignal(l, tf, &ksi);
        if (user) userret(l);
        return;
    }

    struct pcb* pcb = cur_pcb(l);
    void* onfault = pcb != NULL ? pcb->pcb_onfault : NULL;
    if (onfault != NULL && onfault == (void*)fusubailout) {
        resume_at(tf, onfault, EFAULT);
        return;
    }
    if (user) {
        l->l_md.md_tf = tf;
        if (tf->tf_pc & 3) {
            fill_ksi(&ksi, SIGILL, ILL_ILLOPC, far, fsr);
            call_trapsignal(l, tf, &ksi);
            userret(l);
            return;
        }
    } else if (tf->tf_pc & 3) {
        kern::printf("\n%s: Misaligned Kernel-mode Program Counter\n", "data_abort_handler");
        dab_fatal(tf, fsr, far, l, &ksi);
    }

    const vaddr_t va = (vaddr_t)far & ~(vaddr_t)PAGE_MASK;
    const u_int insn = user ? (u_int)fuword((const void*)(uintptr_t)tf->tf_pc)
                            : *(const volatile uint32_t*)(uintptr_t)tf->tf_pc;

    // A kernel fault on kernel addresses uses the kernel map, except the
    // user-mode loads and stores of a copy routine.
    const bool user_insn = onfault != NULL && (insn & 0x05200000u) == 0x04200000u;
    bool use_kernel_map = false;
    if (!user && (va >= KERNEL_VM_BASE || (va < PAGE_SIZE && vectors_at_zero())) && !user_insn)
        use_kernel_map = true;
    if (use_kernel_map && (tf->tf_spsr & PSR_MODE) == PSR_UND32_MODE) {
        fill_ksi(&ksi, SIGSEGV, SEGV_ACCERR, far, fsr);
        call_trapsignal(l, tf, &ksi);
        userret(l);
        return;
    }
    struct proc* p = l != NULL ? l->l_proc : NULL;
    struct vm_map* map = use_kernel_map ? kernel_map : fault_proc_map(p);
    struct pmap* pm = use_kernel_map ? pmap_kernel() : fault_proc_pmap(p);

    const vm_prot_t access = data_abort_access_type(fsr, insn);
    // A kernel write to a page a watchpoint protects: the debugger stops
    // (in the watched range) or lets it by (elsewhere on the page), and
    // returns with the watchpoints out, so the write runs again.  They come
    // out first: the entry's own writes may fall on the page.
    if (!user && use_kernel_map && (access & VM_PROT_WRITE) && db_watchpoint_hit(map, far)) {
        db_clear_watchpoints();
        kdb_trap(T_WATCHPOINT, tf);
        return;
    }
    // A copy routine's user-mode access is judged with user permissions:
    // judged as the kernel's, a kernel-only page it may not touch (the
    // vector page) would count as fixed, and the access fault forever.
    if (pm != NULL && pmap_fault_fixup(pm, va, access, user || user_insn)) {
        if (user) userret(l);
        return;
    }

    if (ci->ci_intr_depth > 0) {
        if (onfault != NULL) {
            resume_at(tf, onfault, EINVAL);
            return;
        }
        kern::printf("\nNon-emulated page fault with intr_depth > 0\n");
        dab_fatal(tf, fsr, far, l, &ksi);
    }

    if (pcb != NULL) pcb->pcb_onfault = NULL;
    const int error = uvm_fault_internal(map, va, access, 0);
    if (pcb != NULL) pcb->pcb_onfault = onfault;

    if (error == 0) {
        if (user) {
            (void)uvm_grow(p, va);  // the stack area's recorded size covers the page
            userret(l);
        } else {
            ucas_ras_check(tf);  // a user compare-and-swap that slept redoes its compare
        }
        return;
    }
    if (!user) {
        if (onfault != NULL) {
            resume_at(tf, onfault, error);
            return;
        }
        kern::printf("\nuvm_fault(%p, %lx, %x) -> %x\n", (void*)map, (u_long)va, access, error);
        dab_fatal(tf, fsr, far, l, &ksi);
    }
    if (error == ENOMEM) {
        out_of_swap(l);
        fill_ksi(&ksi, SIGKILL, 1, far, fsr);
    } else {
        fill_ksi(&ksi, SIGSEGV, error == EACCES ? SEGV_ACCERR : SEGV_MAPERR, far, fsr);
    }
    call_trapsignal(l, tf, &ksi);
    userret(l);
}

void prefetch_abort_handler(struct trapframe* tf) {
    struct cpu_info* ci = curcpu();
    ci->ci_data.cpu_ntrap++;
    struct lwp* l = curlwp;
    const bool user = TRAP_USERMODE(tf);
    if (user && (l->l_prflag & LPR_CRMOD)) lwp_update_creds(l);
    restore_interrupts_of(tf);

    ksiginfo_t ksi;
    if (!user) dab_fatal(tf, 0, (u_int)tf->tf_pc, NULL, &ksi);

    l->l_md.md_tf = tf;
    const u_int pc = (u_int)tf->tf_pc;
    if (pc >= VM_MAXUSER_ADDRESS || (pc < PAGE_SIZE && vectors_at_zero())) {
        fill_ksi(&ksi, SIGSEGV, SEGV_ACCERR, pc, pc);
        call_trapsignal(l, tf, &ksi);
        userret(l);
        return;
    }
    const vaddr_t va = (vaddr_t)pc & ~(vaddr_t)PAGE_MASK;
    struct pmap* pm = fault_proc_pmap(l->l_proc);
    if (pm != NULL && pmap_fault_fixup(pm, va, VM_PROT_READ | VM_PROT_EXECUTE, 1)) {
        userret(l);
        return;
    }
    const int error = uvm_fault_internal(fault_proc_map(l->l_proc), va, VM_PROT_READ | VM_PROT_EXECUTE, 0);
    if (error == 0) {
        userret(l);
        return;
    }
    if (error == ENOMEM) {
        out_of_swap(l);
        fill_ksi(&ksi, SIGKILL, 1, pc, pc);
    } else {
        fill_ksi(&ksi, SIGSEGV, SEGV_MAPERR, pc, pc);
    }
    call_trapsignal(l, tf, &ksi);
    userret(l);
}

int badaddr_read(void* addr, size_t size, void* rptr) {
    cpufuncs.cf_drain_writebuf();
    const int s = splhigh();
    int rv;
    union {
        uint8_t v1;
        uint16_t v2;
        uint32_t v4;
    } u;
    switch (size) {
    case 1:
        rv = badaddr_read_1((const uint8_t*)addr, &u.v1);
        if (rv == 0 && rptr != NULL) *(uint8_t*)rptr = u.v1;
        break;
    case 2:
        rv = badaddr_read_2((const uint16_t*)addr, &u.v2);
        if (rv == 0 && rptr != NULL) *(uint16_t*)rptr = u.v2;
        break;
    case 4:
        rv = badaddr_read_4((const uint32_t*)addr, &u.v4);
        if (rv == 0 && rptr != NULL) *(uint32_t*)rptr = u.v4;
        break;
    default:
        panic("%s: invalid size (%zu)", "badaddr_read", size);
    }
    splx(s);
    return rv;
}
