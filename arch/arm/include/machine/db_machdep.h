// The debugger's view of the SA-110: the saved register set (a copy of
// the trap frame), the breakpoint word, the instruction classes single-step
// needs, and the machine entry points.
#pragma once

#include <machine/frame.h>
#include <machine/types.h>

#include "ddb/db_lex.h"
#include "sys/cdefs.h"

typedef struct trapframe db_regs_t;
// The register set while the debugger runs; ddb_regp points at the trap
// entry's private copy (curcpu()->ci_ddb_regs too, null otherwise).
extern db_regs_t ddb_regs;
extern db_regs_t* ddb_regp;

#define PC_REGS(regs) ((regs)->tf_pc)

// An undefined instruction; any condition field counts.
#define BKPT_INST 0xE7FFFFFFu
#define BKPT_SIZE 4
#define IS_BREAKPOINT_WORD(ins) (((ins) & 0x0FFFFFFFu) == 0x07FFFFFFu)

// Instruction classes for single-step.
#define inst_branch(ins) \
    (((ins) & 0x0E000000u) == 0x0A000000u || ((ins) & 0x0FDFFFF0u) == 0x079FF100u || \
     ((ins) & 0x0FF0F000u) == 0x0590F000u)
#define inst_call(ins) (((ins) & 0x0F000000u) == 0x0B000000u)
#define inst_return(ins) (((ins) & 0x0E108000u) == 0x08108000u || ((ins) & 0x0FF0FFF0u) == 0x01A0F000u)
#define inst_unconditional_flow_transfer(ins) \
    (((ins) >> 28) == 14u && (inst_branch(ins) || inst_call(ins) || inst_return(ins)))

// Trap types.
#define T_BREAKPOINT 1
#define T_EXPLICIT (-1)
#define T_FAULT 0
#define T_WATCHPOINT 2  // a kernel write to a page a watchpoint protects

extern "C" {
// The trap entry; returns 1.  Type 1 breakpoint, -1 explicit, 0 a fatal
// kernel data abort, else a fault.
int kdb_trap(int type, struct trapframe* tf);
// Enters the debugger through the breakpoint word and returns after it.
void cpu_Debugger(void);
}
// The class-16 undefined-instruction handler: 0 handled, 1 not.
int db_trapper(u_int addr, u_int insn, struct trapframe* tf, int fault_code);
void db_machine_init(void);
void ddb_init(int symsize, void* vss, void* vse);

// True when addr is not mapped (the current process's map below
// 0xEFFFF000, else the kernel's).
bool db_validate_address(vaddr_t addr);
db_expr_t db_fetch_reg(int reg, db_regs_t* regs);
// The watchpoints' write protection of [sva, eva) in pm (pmap_protect to
// read-only), and its removal.  A write fault gives a page that pmap_enter
// mapped its write access back; pmap_kenter_pa's and start-up's mappings
// have no record it could do that from, so the pages of those that this
// made read-only are remembered and made writable again by
// db_watch_unprotect.
void db_watch_protect(struct pmap* pm, vaddr_t sva, vaddr_t eva);
void db_watch_unprotect(void);
db_addr_t branch_taken(u_int insn, db_addr_t pc, db_regs_t* regs);
void db_stack_trace_print(db_expr_t addr, bool have_addr, db_expr_t count, const char* modif,
                          void (*pr)(const char* fmt, ...) __printflike(1, 2));
