// The machine system call sysarch: its operations and argument records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct lwp;

#define ARM_SYNC_ICACHE 0     // {address, length}: make the instruction cache coherent
#define ARM_DRAIN_WRITEBUF 1
#define ARM_VFP_FPSCR 2       // {mask, value}: change the floating-point status word
#define ARM_FPU_USED 3

struct arm_sync_icache_args {
    uintptr_t addr;
    size_t len;
};

struct arm_vfp_fpscr_args {
    uint32_t mask;
    uint32_t value;
};

struct sys_sysarch_args {
    register_t op;
    register_t parms;  // user address of the operation's record
};

extern "C" int sys_sysarch(struct lwp* l, const struct sys_sysarch_args* uap, register_t* retval);
