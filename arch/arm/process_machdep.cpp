// Register access for process tracing and core files: the general
// registers between the trap frame and `struct reg`, the empty
// floating-point record, and the user pc.

#include <machine/armreg.h>
#include <machine/frame.h>
#include <machine/reg.h>

#include "sys/lwp.h"

namespace {

// What a tracer may change in the cpsr: the condition flags only.
constexpr uint32_t kPsrFlags = 0xf0000000u;
constexpr uint32_t kPsrThumb = 0x00000020u;

}  // namespace

extern "C" {

int process_read_regs(struct lwp* l, struct reg* regs) {
    struct trapframe* tf = l->l_md.md_tf;
    for (unsigned i = 0; i < 13; i++) regs->r[i] = static_cast<uint32_t>(*tf_reg(tf, i));
    regs->r_sp = static_cast<uint32_t>(tf->tf_usr_sp);
    regs->r_lr = static_cast<uint32_t>(tf->tf_usr_lr);
    regs->r_pc = static_cast<uint32_t>(tf->tf_pc);
    regs->r_cpsr = static_cast<uint32_t>(tf->tf_spsr);
    return 0;
}

int process_write_regs(struct lwp* l, const struct reg* regs) {
    struct trapframe* tf = l->l_md.md_tf;
    for (unsigned i = 0; i < 13; i++) *tf_reg(tf, i) = static_cast<register_t>(regs->r[i]);
    tf->tf_usr_sp = static_cast<register_t>(regs->r_sp);
    tf->tf_usr_lr = static_cast<register_t>(regs->r_lr);
    tf->tf_pc = static_cast<register_t>(regs->r_pc);
    // Mode and interrupt bits are the kernel's: a tracer could otherwise
    // resume the thread privileged or with interrupts masked.
    const uint32_t spsr = static_cast<uint32_t>(tf->tf_spsr);
    tf->tf_spsr = static_cast<register_t>(((spsr & ~kPsrFlags) | (regs->r_cpsr & kPsrFlags)) & ~kPsrThumb);
    return 0;
}

int process_read_fpregs(struct lwp*, struct fpreg*, size_t*) { return 0; }

int process_write_fpregs(struct lwp*, const struct fpreg*, size_t) { return 0; }

int process_set_pc(struct lwp* l, void* addr) {
    l->l_md.md_tf->tf_pc = static_cast<register_t>(reinterpret_cast<uintptr_t>(addr));
    return 0;
}
}
