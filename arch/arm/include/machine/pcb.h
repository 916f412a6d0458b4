// The process control block: the machine state of a thread that is not on
// the CPU, and the per-thread values the trap handlers keep.  It sits at
// the start of the thread's u-area (l_addr); fork copies it whole.
#pragma once

#include <machine/types.h>

#include "sys/lwp.h"

struct pcb {
    register_t pcb_r8;          // callee-saved registers of a switched-out thread
    register_t pcb_r9;
    register_t pcb_r10;
    register_t pcb_r11;
    register_t pcb_r12;
    register_t pcb_sp;
    register_t pcb_spare0[2];   // copied at fork, not interpreted
    register_t pcb_tpidrurw;    // emulated user read/write thread-ID register
    register_t pcb_spare1;      // copied at fork, not interpreted
    void* pcb_onfault;          // kernel fault-recovery address, or NULL
    register_t pcb_spare2[2];   // copied at fork, not interpreted
    uint32_t pcb_fpscr;         // floating-point status and control word
    uint32_t pcb_vfpsave[138];  // floating-point register save area, unused here
};

#ifdef __arm__
static_assert(sizeof(struct pcb) == 608, "fork copies 608 bytes");
#endif

// What cpu_switchto leaves at pcb_sp of a switched-out thread, and what
// cpu_lwp_fork and softint_switch build by hand.
struct switchframe {
    register_t sf_r4;
    register_t sf_r5;
    register_t sf_r6;
    register_t sf_r7;
    register_t sf_sp;  // the stack pointer to resume with
    register_t sf_pc;  // where to resume
};

static inline struct pcb* lwp_getpcb(struct lwp* l) { return (struct pcb*)l->l_addr; }

// Bits of the floating-point status word a thread may change.
#define VFP_FPSCR_CHANGABLE 0x00c01f1fu
extern "C" const uint32_t vfp_fpscr_changable;
