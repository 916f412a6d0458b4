// The machine's system-call entry and the common return to user mode
// (arch/arm/syscall.cpp).
#pragma once

#include <stdint.h>

#include <machine/types.h>

struct lwp;
struct trapframe;

// The carry flag of the caller's status: set when r0 holds an error.
#define PSR_C_bit 0x20000000

extern "C" {
// From swi_entry, with the caller's frame, the current thread and the SWI
// word it read, already with the caller's IRQ and FIQ enable bits.
void swi_handler(struct trapframe* tf, struct lwp* l, uint32_t insn);
// Last of every return of l to user mode: signals, suspension and exit
// (lwp_userret) when due, then the user priority.
void userret(struct lwp* l);
// The asynchronous system trap: from the exception exit while
// ci_astpending is set.
void ast(struct trapframe* tf);
// The first return to user mode of a child of fork, and of posix_spawn.
void child_return(void* arg);
void cpu_spawn_return(struct lwp* l);
}
