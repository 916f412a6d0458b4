// The FIQ handler stack.  The current handler's code sits at the FIQ
// vector itself, so a FIQ costs no branch; a claim pushes the current one
// aside (when it allows that) and its release brings the one below back,
// FIQ-mode registers included.  Changed with FIQs disabled only.

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/fiq.h>
#include <machine/frame.h>
#include <machine/pmap.h>

#include "arch/arm/exception_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/ilist.h"
#include "sys/systm.h"
#include "uvm/uvm_prot.h"

namespace {

struct fiqhandler* fiqhandler_stack;  // the current handler first

u_int disable_fiq() { return SetCPSR(F32_bit, F32_bit); }
// Puts the IRQ and FIQ bits of state back.
void restore_interrupts(u_int state) { SetCPSR(I32_bit | F32_bit, state & (I32_bit | F32_bit)); }

using handler_stack = ilist<&fiqhandler::fh_list>;

// Releasing a handler that is not on the stack changes nothing, so one
// taken off is left marked as on no list.
void unlink(struct fiqhandler* fh) {
    if (!handler_stack::linked(fh)) return;
    handler_stack::remove(fh);
    handler_stack::init_entry(fh);
}

void push(struct fiqhandler* fh) { handler_stack(fiqhandler_stack).insert_head(fh); }

}  // namespace

void fiq_installhandler(const void* code, size_t size) {
    if (size > FIQ_MAX_SIZE) panic("fiq_installhandler: %zu bytes", size);
    const vaddr_t dst = vector_page + FIQ_VECTOR_OFFSET;
    vector_page_setprot(VM_PROT_READ | VM_PROT_WRITE);
    libkern::memcpy((void*)dst, code, size);
    vector_page_setprot(VM_PROT_READ);
    cpu_icache_sync_range(dst, size);
}

int fiq_claim(struct fiqhandler* fh) {
    if (fh->fh_size > FIQ_MAX_SIZE) return EFBIG;
    u_int state = disable_fiq();
    if (struct fiqhandler* ofh = fiqhandler_stack) {
        if ((ofh->fh_flags & FH_CANPUSH) == 0) {
            restore_interrupts(state);
            return EBUSY;
        }
        if (ofh->fh_regs != NULL) fiq_getregs(ofh->fh_regs);
    }
    if (fh->fh_regs != NULL) fiq_setregs(fh->fh_regs);
    push(fh);
    fiq_installhandler(fh->fh_func, fh->fh_size);
    restore_interrupts(state & ~F32_bit);  // FIQs on, IRQs as they were
    return 0;
}

void fiq_release(struct fiqhandler* fh) {
    u_int state = disable_fiq();
    if (fh == fiqhandler_stack) {
        if (fh->fh_regs != NULL) fiq_getregs(fh->fh_regs);
        unlink(fh);
        if (struct fiqhandler* nfh = fiqhandler_stack) {
            if (nfh->fh_regs != NULL) fiq_setregs(nfh->fh_regs);
            fiq_installhandler(nfh->fh_func, nfh->fh_size);
        }
    } else {
        unlink(fh);
    }
    if (fiqhandler_stack == NULL) {
        fiq_installhandler(fiq_nullhandler,
                           (size_t)((const char*)fiq_nullhandler_end - (const char*)fiq_nullhandler));
        state |= F32_bit;
    }
    restore_interrupts(state);
}
