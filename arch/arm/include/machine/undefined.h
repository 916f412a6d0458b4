// Undefined instructions: handlers registered per coprocessor number, and
// the emulations this processor needs (undefined.cpp).
#pragma once

#include <machine/types.h>

struct trapframe;
struct cpu_info;

// A handler gets the address of the undefined instruction, the instruction,
// the frame and the fault code; 0 means dealt with, non-zero passes it on.
// A handler that skips the instruction advances tf_pc itself.
typedef int (*undef_handler_t)(u_int addr, u_int insn, struct trapframe* tf, int fault_code);

struct undefined_handler {
    struct {
        struct undefined_handler* le_next;
        struct undefined_handler** le_prev;
    } uh_link;
    undef_handler_t uh_handler;
    bool uh_allocated;  // from install_coproc_handler: freed on removal
};

// Lists 0-15: instructions of that coprocessor; 16: every other one.
#define NUM_UNKNOWN_HANDLERS 16
#define NUM_UNDEF_CLASSES (NUM_UNKNOWN_HANDLERS + 1)

// Fault codes.
#define FAULT_USER 0x10

struct undefined_handler_list {
    struct undefined_handler* lh_first;
};
extern struct undefined_handler_list undefined_handlers[NUM_UNDEF_CLASSES];

// Adds handler at the end of class coproc's list (0-16).  The record is
// allocated without sleeping: NULL when there is no memory.
void* install_coproc_handler(int coproc, undef_handler_t handler);
// The same with a record the caller owns (it must stay valid).
void install_coproc_handler_static(int coproc, struct undefined_handler* uh);
// Unlinks a record of either kind; frees it when it was allocated here.
void remove_coproc_handler(void* cookie);
// Empties the lists and installs cp15_trapper (coprocessor 15) and
// gdb_trapper (class 16).
void undefined_init(void);

// User thread-ID registers of coprocessor 15.
int cp15_trapper(u_int addr, u_int insn, struct trapframe* tf, int fault_code);
// User breakpoints: SIGTRAP, pc left on the breakpoint.
int gdb_trapper(u_int addr, u_int insn, struct trapframe* tf, int fault_code);
// Moves between a core register and the floating-point status word.
int vfp_fpscr_handler(u_int addr, u_int insn, struct trapframe* tf, int fault_code);
// Installs vfp_fpscr_handler on coprocessor 10 and names its counter.
void vfp_attach(struct cpu_info* ci);

// Instruction encodings the handlers recognise.
#define INSN_COND(insn) ((insn) >> 28)
#define INSN_IS_COPROC(insn) (((insn) & (1u << 27)) != 0 && INSN_COND(insn) != 0xf)
#define INSN_COPROC(insn) (((insn) >> 8) & 0xf)
#define INSN_RT(insn) (((insn) >> 12) & 0xf)
#define INSN_LOAD_BIT (1u << 20)  // coprocessor-to-core direction
