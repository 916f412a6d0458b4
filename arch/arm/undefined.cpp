// Undefined instructions: offered to the handlers of the instruction's
// coprocessor (or of class 16), emulating what this processor lacks.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/frame.h>
#include <machine/pcb.h>
#include <machine/undefined.h>

#include "arch/arm/exception_standin.h"
#include "sys/evcnt.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"

// Dispatches undefined-instruction traps and supplies the built-in emulation handlers.
// undefinedinstruction sets tf_pc back onto the instruction, chooses one list in
// undefined_handlers and calls its handlers until one returns 0. A handler that claims an
// instruction must therefore leave tf_pc where execution is to resume, and one that declines
// returns 1. undefined_init has to run before any install, since it initialises the list heads and
// would drop handlers already linked.
struct undefined_handler_list undefined_handlers[NUM_UNDEF_CLASSES];

extern "C" const uint32_t vfp_fpscr_changable = VFP_FPSCR_CHANGABLE;

namespace {

// Static storage lets undefined_init install these two without allocating; their clear
// uh_allocated keeps remove_coproc_handler from freeing them.
struct undefined_handler cp15_trapper_record;
struct undefined_handler gdb_trapper_record;

void check_class(const char* fn, int coproc) {
    // The class indexes undefined_handlers directly, so a value outside the array stops here.
    if (coproc < 0 || coproc >= NUM_UNDEF_CLASSES) panic("%s: no class %d", fn, coproc);
}

void send_sigill(struct lwp* l, u_int addr, u_int insn) {
    ksiginfo_t ksi = {};
    ksi.ksi_signo = SIGILL;
    ksi.ksi_code = ILL_ILLOPC;
    ksi.ksi_addr = (void*)(uintptr_t)addr;
    ksi.ksi_trap = (int)insn;
    ksi.ksi_flags = KSI_TRAP;
    trapsignal(l, &ksi);
}

// A class's handlers, in the order they were installed.
using handler_list = ilist<&undefined_handler::uh_link>;

}  // namespace

void install_coproc_handler_static(int coproc, struct undefined_handler* uh) {
    check_class("install_coproc_handler_static", coproc);
    // At the end: handlers are asked in the order they were installed.
    handler_list q(undefined_handlers[coproc]);
    struct undefined_handler* last = NULL;
    // The walk finds the tail; on an empty list last stays NULL and the record becomes the head.
    for (struct undefined_handler* h : q) last = h;
    if (last != NULL)
        handler_list::insert_after(last, uh);
    else
        q.insert_head(uh);
}

void* install_coproc_handler(int coproc, undef_handler_t handler) {
    check_class("install_coproc_handler", coproc);
    // KM_NONBLOCK means the allocation can fail instead of sleeping, so callers must check for
    // NULL.
    auto* uh = static_cast<struct undefined_handler*>(kmem_alloc(sizeof(struct undefined_handler), KM_NONBLOCK));
    if (uh == NULL) return NULL;
    handler_list::new_entry(uh);
    uh->uh_handler = handler;
    install_coproc_handler_static(coproc, uh);
    uh->uh_allocated = true;
    return uh;
}

// The cookie is either install_coproc_handler's result or the address of a record installed
// statically.
void remove_coproc_handler(void* cookie) {
    auto* uh = static_cast<struct undefined_handler*>(cookie);
    handler_list::remove(uh);
    // A caller-owned record is only unlinked: freeing it would hand the
    // caller's storage to the allocator.
    if (uh->uh_allocated) kmem_free(uh, sizeof *uh);
}

void undefined_init(void) {
    for (auto& h : undefined_handlers) handler_list(h).init();
    cp15_trapper_record = {};
    cp15_trapper_record.uh_handler = cp15_trapper;
    install_coproc_handler_static(15, &cp15_trapper_record);
    gdb_trapper_record = {};
    gdb_trapper_record.uh_handler = gdb_trapper;
    install_coproc_handler_static(NUM_UNKNOWN_HANDLERS, &gdb_trapper_record);
}

int cp15_trapper(u_int addr, u_int insn, struct trapframe* tf, int fault_code) {
    if (fault_code != FAULT_USER) return 1;
    const u_int rt = INSN_RT(insn);
    if (rt > 12) return 1;
    struct lwp* l = curlwp;
    // Masking bits 12-15 drops Rt: 0xee1d3f70 becomes 0xee1d0f70 with rt 3. The condition field
    // stays in the comparison, so conditional forms are declined.
    if ((insn & ~0xf000u) == 0xee1d0f70u) {
        // The read-only thread-ID register: the thread's TLS pointer.
        *tf_reg(tf, rt) = (register_t)(uintptr_t)l->l_private;
    } else if ((insn & ~(0xf000u | INSN_LOAD_BIT)) == 0xee0d0f50u) {
        // Reads and writes differ only in the load bit, so 0xee1d7f50 and 0xee0d5f50 both reduce
        // to 0xee0d0f50. The value lives in the thread's pcb.
        struct pcb* pcb = lwp_getpcb(l);
        if (insn & INSN_LOAD_BIT)
            *tf_reg(tf, rt) = pcb->pcb_tpidrurw;
        else
            pcb->pcb_tpidrurw = *tf_reg(tf, rt);
    } else {
        return 1;
    }
    tf->tf_pc += 4;
    curcpu()->ci_und_cp15_ev.ev_count++;
    return 0;
}

int gdb_trapper(u_int addr, u_int insn, struct trapframe* tf, int fault_code) {
    // Kernel-mode breakpoints are declined, which leaves them to the debugger path in
    // undefinedinstruction.
    if (fault_code != FAULT_USER || (insn != 0xe6000011u && insn != 0xe7ffdefeu)) return 1;
    ksiginfo_t ksi = {};
    ksi.ksi_signo = SIGTRAP;
    ksi.ksi_code = TRAP_BRKPT;
    ksi.ksi_addr = (void*)(uintptr_t)addr;
    ksi.ksi_trap = (int)insn;
    ksi.ksi_flags = KSI_TRAP;
    trapsignal(curlwp, &ksi);
    // Claiming it also prevents a second signal, SIGILL, from being sent.
    return 0;  // tf_pc stays on the breakpoint
}

int vfp_fpscr_handler(u_int addr, u_int insn, struct trapframe* tf, int fault_code) {
    if ((insn & ~(0xf000u | INSN_LOAD_BIT)) != 0xeee10a10u) return 1;
    const u_int rt = INSN_RT(insn);
    if (rt > 12) return 1;
    struct pcb* pcb = lwp_getpcb(curlwp);
    // A write merges under the mask: with pcb_fpscr 0xff3fe0e0, writing all ones gives 0xffffffff,
    // and writing 0 then restores 0xff3fe0e0.
    if (insn & INSN_LOAD_BIT)
        *tf_reg(tf, rt) = (register_t)pcb->pcb_fpscr;
    else
        pcb->pcb_fpscr = (pcb->pcb_fpscr & ~vfp_fpscr_changable) | ((uint32_t)*tf_reg(tf, rt) & vfp_fpscr_changable);
    curcpu()->ci_vfp_evs[0].ev_count++;
    tf->tf_pc += 4;
    return 0;
}

void vfp_attach(struct cpu_info* ci) {
    if (install_coproc_handler(10, vfp_fpscr_handler) == NULL) panic("vfp_attach: no memory for the handler");
    evcnt_attach_dynamic_nozero(&ci->ci_vfp_evs[0], EVCNT_KIND_TRAP, NULL, "cpu0", "vfp fpscr traps");
}

void undefinedinstruction(struct trapframe* tf) {
    struct cpu_info* ci = curcpu();
    ci->ci_und_ev.ev_count++;
    // Interrupts as the interrupted code had them.
    SetCPSR(I32_bit | F32_bit, (u_int)tf->tf_spsr & (I32_bit | F32_bit));

    // The entry code leaves tf_pc one instruction further on: 0x10004 means the trap was at
    // 0x10000.
    const u_int fault_pc = (u_int)tf->tf_pc - 4;
    tf->tf_pc = (register_t)fault_pc;
    struct lwp* l = curlwp;
    const bool user = TRAP_USERMODE(tf);
    if (user && (l->l_prflag & LPR_CRMOD)) lwp_update_creds(l);

    // A misaligned pc is never fetched from, so the signal carries 0 as the instruction.
    if (fault_pc & 3) {
        send_sigill(l, fault_pc, 0);
        if (user) userret(l);
        return;
    }
    const u_int insn = user ? (u_int)fuword((const void*)(uintptr_t)fault_pc)
                            : *(const volatile uint32_t*)(uintptr_t)fault_pc;
    ci->ci_data.cpu_ntrap++;

    // 0xee000500 selects class 5; 0xe7f000f0 (bit 27 clear) and 0xfe000500 (condition 0xf) both
    // select NUM_UNKNOWN_HANDLERS.
    const int coproc = INSN_IS_COPROC(insn) ? (int)INSN_COPROC(insn) : NUM_UNKNOWN_HANDLERS;
    int fault_code = 0;
    if (user) {
        // Only user traps record their frame: cpu_lwp_fork copies md_tf as the child's user state,
        // which a kernel frame must not replace.
        l->l_md.md_tf = tf;
        fault_code = FAULT_USER;
    }

    // The next link is read after a handler declines, so a declining handler must not remove its
    // own record. uh ends as NULL only when nobody claimed the instruction.
    struct undefined_handler* uh = handler_list(undefined_handlers[coproc]).first();
    for (; uh != NULL; uh = handler_list::next(uh))
        if (uh->uh_handler(fault_pc, insn, tf, fault_code) == 0) break;

    if (uh == NULL) {
        if (!user) {
            kern::printf("Undefined instruction %#x in kernel at %#lx (LR %#x SP %#x)\n", insn, (u_long)fault_pc,
                   (u_int)tf->tf_svc_lr, (u_int)tf->tf_svc_sp);
            // Returning would run the same instruction again, forever,
            // unless the debugger moved the pc on.
            if (!kdb_trap(0, tf) || tf->tf_pc == static_cast<register_t>(fault_pc))
                panic("undefinedinstruction: undefined instruction %#x in kernel at %#x", insn, fault_pc);
        } else {
            send_sigill(l, fault_pc, insn);
        }
    }
    // Kernel traps skip rescheduling and userret, and go straight back to the interrupted code.
    if (user) {
        if (ci->ci_want_resched) preempt();
        userret(l);
    }
}
