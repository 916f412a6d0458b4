// The test runtime's thread start: a context whose pc is the start
// function, whose lr is a landing that ends the LWP when the function
// returns.

#include "lwp_user.h"

// start(arg) returned into here.
static void lwp_landing(void) { _lwp_exit(); }

void _lwp_makecontext(ucontext_t* uc, void (*start)(void*), void* arg, void* private_ptr, void* stack,
                      size_t size) {
    memset(uc, 0, sizeof *uc);
    uint32_t* gr = uc->uc_mcontext.__gregs;
    gr[_REG_R0] = (uint32_t)(uintptr_t)arg;
    // The procedure-call standard's stack: full descending, 8-aligned.
    gr[_REG_SP] = (uint32_t)(((uintptr_t)stack + size) & ~(uintptr_t)7);
    gr[_REG_LR] = (uint32_t)(uintptr_t)lwp_landing;
    gr[_REG_PC] = (uint32_t)(uintptr_t)start;
    gr[_REG_CPSR] = 0x10;  // user mode, ARM state, interrupts on
    uc->uc_mcontext._mc_tlsbase = (uint32_t)(uintptr_t)private_ptr;
    uc->uc_flags = _UC_CPU | _UC_TLSBASE;
}
