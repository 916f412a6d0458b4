// The trap frame: the interrupted context as every exception entry saves
// it on the SVC stack (exception.S), and as the handlers see and change it.
#pragma once

#include <machine/types.h>
#include <stddef.h>

struct ksiginfo;
struct lwp;

// Twenty words; the order is fixed by the entry and exit sequences.
struct trapframe {
    register_t tf_spsr;    // program status of the interrupted context
    register_t tf_fill;    // padding, keeps the frame a multiple of 8 bytes
    register_t tf_r0;
    register_t tf_r1;
    register_t tf_r2;
    register_t tf_r3;
    register_t tf_r4;
    register_t tf_r5;
    register_t tf_r6;
    register_t tf_r7;
    register_t tf_r8;
    register_t tf_r9;
    register_t tf_r10;
    register_t tf_r11;
    register_t tf_r12;
    register_t tf_usr_sp;  // user-mode banked sp and lr, always saved
    register_t tf_usr_lr;
    register_t tf_svc_sp;  // SVC sp and lr at the exception (not for system calls)
    register_t tf_svc_lr;
    register_t tf_pc;      // where the context resumes
};

static_assert(sizeof(struct trapframe) == 20 * sizeof(register_t), "the entry code builds 20 words");

// r0..r12 of a frame by number.
static inline register_t* tf_reg(struct trapframe* tf, unsigned n) { return &tf->tf_r0 + n; }

// Whether the frame interrupted user mode.
#define TRAP_USERMODE(tf) (((tf)->tf_spsr & 0x1f) == 0x10)

// md_flags of struct lwp_md: the thread's user code runs with alignment
// faults off (a.out executables).
#define MDLWP_NOALIGNFLT 0x00000002

extern "C" {
// Program status helpers (exception.S).  SetCPSR makes the CPSR
// (old AND NOT bic) XOR eor over the control and flag fields and returns old.
u_int SetCPSR(u_int bic, u_int eor);
u_int GetCPSR(void);

// Abort handlers the entry sequences call, through these pointers.
extern void (*data_abort_handler_address)(struct trapframe*);
extern void (*prefetch_abort_handler_address)(struct trapframe*);
void data_abort_handler(struct trapframe* tf);
void prefetch_abort_handler(struct trapframe* tf);

// Handlers called from the entries.
void undefinedinstruction(struct trapframe* tf);
// l: the current thread; insn: the SWI word, read by the entry
// (meaningless for a Thumb caller).  The arguments of a dispatcher.
void swi_handler(struct trapframe* tf, struct lwp* l, uint32_t insn);
void ast(struct trapframe* tf);

// Continuation of the undefined-instruction vector, kept in the third
// word of ci_undefsave; not callable.
void undefinedinstruction_bounce(void);

// The vector page's template: eight instruction words and, 0x11c bytes
// after each one, the handler address it loads (vectors.S).
extern const uint32_t page0[8];
extern const uint32_t page0_data[8];

// What a data abort's instruction asked for (VM_PROT_READ and/or
// VM_PROT_WRITE): a permission fault is a write, otherwise the encoding
// decides.
int data_abort_access_type(u_int fsr, u_int insn);

// Probes addr with one read of size bytes (1, 2 or 4): 0 and the value in
// *rptr (when not NULL), or non-zero when the read faulted.
int badaddr_read(void* addr, size_t size, void* rptr);

// Delivers a trap signal to l, first logging it with the frame's registers
// when l belongs to process 1 or cpu_printfataltraps is set (default 0).
void call_trapsignal(struct lwp* l, struct trapframe* tf, struct ksiginfo* ksi);
extern int cpu_printfataltraps;
}
