// The register records that tracing and core files move: the 17 general
// registers (`struct reg`) and the floating-point record (`struct fpreg`),
// which this processor, having no floating-point unit, leaves empty.
// Both are exported to user space, so every field is a fixed-width word.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct lwp;
struct core;
struct core_output;
struct Elf32_Ehdr;

struct reg {
    uint32_t r[13];  // r0-r12
    uint32_t r_sp;
    uint32_t r_lr;
    uint32_t r_pc;
    uint32_t r_cpsr;
};
static_assert(sizeof(struct reg) == 68);
static_assert(offsetof(struct reg, r_sp) == 52);
static_assert(offsetof(struct reg, r_cpsr) == 64);

// Eight 96-bit registers and the status word, as the record is laid out
// for tracers and ELF core notes.
struct fpreg {
    uint32_t fpr_fpsr;
    uint32_t fpr[8][3];
    uint32_t fpr_spare[45];
};
static_assert(sizeof(struct fpreg) == 280);

// The native core file's CPU segment: the registers, then the
// floating-point record padded to 284 bytes.
#define CORE_CPU_FPREG_SIZE 284
struct core_cpustate {
    struct reg regs;
    uint8_t fpregs[CORE_CPU_FPREG_SIZE];
};
static_assert(sizeof(struct core_cpustate) == 352);

extern "C" {
// l's user registers from its trap frame; 0.  l is stopped or is the
// caller.
int process_read_regs(struct lwp* l, struct reg* regs);
// Loads l's trap frame from regs; of the cpsr only the condition flags are
// taken (Thumb cleared, mode and interrupt bits kept); 0.
int process_write_regs(struct lwp* l, const struct reg* regs);
// Nothing to move on this processor: 0, *sz untouched (the caller zeroes
// the record first).
int process_read_fpregs(struct lwp* l, struct fpreg* regs, size_t* sz);
int process_write_fpregs(struct lwp* l, const struct fpreg* regs, size_t sz);
// Sets l's user pc; 0.
int process_set_pc(struct lwp* l, void* addr);

// Native core file: without io, fills chdr's header fields and counts the
// CPU segment; with io, writes the CPU segment (header and state) through
// coredump_write and returns its first error.
int cpu_coredump(struct lwp* l, struct core_output* io, struct core* chdr);
// For a process of emul_sorvik, ORs the EABI version (0x05000000) into the
// ELF core header's flags.
#define EF_ARM_EABI_VER5 0x05000000
void arm_sorvik_elf32_coredump_setup(struct lwp* l, struct Elf32_Ehdr* eh);
}
