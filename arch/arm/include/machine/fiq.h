// The fast-interrupt handler stack (fiq.cpp): the current handler's code
// lives at the FIQ vector, and a claim may push the current one aside.
#pragma once

#include <machine/types.h>
#include <stddef.h>

// FIQ-mode r8-r13 of a handler.
struct fiqregs {
    register_t fr_r8;
    register_t fr_r9;
    register_t fr_r10;
    register_t fr_r11;
    register_t fr_r12;
    register_t fr_r13;
};

struct fiqhandler {
    struct {
        struct fiqhandler* tqe_next;
        struct fiqhandler** tqe_prev;
    } fh_list;
    void* fh_func;            // code copied to the FIQ vector
    size_t fh_size;           // bytes, at most FIQ_MAX_SIZE
    int fh_flags;
    struct fiqregs* fh_regs;  // or NULL: the registers are left alone
};

#define FH_CANPUSH 0x01       // a later claim may push this handler aside
#define FIQ_MAX_SIZE 0x100    // the FIQ vector up to the first handler word
#define FIQ_VECTOR_OFFSET 0x1c

// 0, EFBIG for code above FIQ_MAX_SIZE bytes, or EBUSY when the current
// handler may not be pushed aside (nothing changes then).
int fiq_claim(struct fiqhandler* fh);
// Removes fh; the one below it, if any, becomes current.  With none left
// the null handler is installed and FIQs stay disabled.
void fiq_release(struct fiqhandler* fh);
// Copies code to the FIQ vector.
void fiq_installhandler(const void* code, size_t size);

extern "C" {
// Save and load the FIQ-mode r8-r13 (fiq_subr.S).
void fiq_getregs(struct fiqregs* regs);
void fiq_setregs(const struct fiqregs* regs);
// One instruction: return from the FIQ at once.
extern const uint32_t fiq_nullhandler[];
extern const uint32_t fiq_nullhandler_end[];
}
