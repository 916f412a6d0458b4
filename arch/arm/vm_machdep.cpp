// A thread's machine state at fork and exit, and the idle hook.

#include <stddef.h>
#include <stdint.h>

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/pcb.h>

#include "lib/libkern/libkern.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "arch/arm/fault_vm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

int cpu_do_powersave;

// r7 of a new thread's switch frame: the mode lwp_trampoline's exit
// returns to.
#define FORK_EXIT_MODE 0x10

void cpu_lwp_fork(struct lwp* l1, struct lwp* l2, void* stack, size_t stacksize, void (*func)(void*),
                  void* arg) {
    struct pcb* pcb2 = lwp_getpcb(l2);
    memcpy(pcb2, lwp_getpcb(l1), sizeof(struct pcb));

    auto* tf = reinterpret_cast<struct trapframe*>(uvm_lwp_getuarea(l2) + USPACE - sizeof(struct trapframe));
    if (l1->l_md.md_tf != nullptr)
        *tf = *l1->l_md.md_tf;
    else
        memset(tf, 0, sizeof *tf);
    l2->l_md.md_tf = tf;
    if (stack != nullptr)
        tf->tf_usr_sp = static_cast<register_t>((reinterpret_cast<uintptr_t>(stack) + stacksize) & ~uintptr_t{7});

    auto* sf = reinterpret_cast<struct switchframe*>(tf) - 1;
    sf->sf_r4 = reinterpret_cast<register_t>(func);
    sf->sf_r5 = reinterpret_cast<register_t>(arg);
    sf->sf_r6 = 0;
    sf->sf_r7 = FORK_EXIT_MODE;
    sf->sf_sp = reinterpret_cast<register_t>(tf);
    sf->sf_pc = reinterpret_cast<register_t>(&lwp_trampoline);
    pcb2->pcb_sp = reinterpret_cast<register_t>(sf);
    // The new thread's first function saves this as its caller's frame:
    // zero ends its frame chain there, not in the parent's stack.
    pcb2->pcb_r11 = 0;
}

void cpu_proc_fork(struct proc* p1, struct proc* p2) {
    memcpy(p2->p_md.md_march, p1->p_md.md_march, sizeof p2->p_md.md_march);
}

void cpu_lwp_free(struct lwp*, int) {}
void cpu_lwp_free2(struct lwp*) {}

// The thread-ID pointer is kept by the caller; nothing in the processor
// holds it.
int cpu_lwp_setprivate(struct lwp*, void*) { return 0; }

void cpu_idle(void) {
    if (!cpu_do_powersave) return;
    const u_int psr = SetCPSR(I32_bit, I32_bit);
    cpu_sleep(0);
    SetCPSR(I32_bit, psr & I32_bit);
}

// A fault of a process is resolved in its own address space.
struct vm_map* fault_proc_map(struct proc* p) {
    return p != nullptr && p->p_vmspace != nullptr ? &p->p_vmspace->vm_map : nullptr;
}
struct pmap* fault_proc_pmap(struct proc* p) {
    struct vm_map* map = fault_proc_map(p);
    return map != nullptr ? map->pmap : nullptr;
}
