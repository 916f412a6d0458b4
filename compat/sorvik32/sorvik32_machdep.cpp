// The sorvik32 environment's machine hooks: on this processor the older
// convention's machine records are the native ones, so each hook is the
// native routine under the environment's name.

#include "compat/sorvik32/sorvik32.h"

#include <machine/reg.h>

#include "sys/signalvar.h"
#include "sys/ucontext.h"

extern "C" {

int cpu_coredump32(struct lwp* l, struct core_output* cookie, struct core* chdr) {
    return cpu_coredump(l, cookie, chdr);
}

void sorvik32_sendsig(const struct ksiginfo* ksi, const sigset_t* mask) { sendsig(ksi, mask); }

void startlwp32(void* arg) { startlwp(arg); }

int cpu_mcontext32_validate(struct lwp* l, const mcontext_t* mcp) { return cpu_mcontext_validate(l, mcp); }

void cpu_getmcontext32(struct lwp* l, mcontext_t* mcp, uint32_t* flags) { cpu_getmcontext(l, mcp, flags); }

int cpu_setmcontext32(struct lwp* l, const mcontext_t* mcp, uint32_t flags) {
    return cpu_setmcontext(l, mcp, flags);
}

}  // extern "C"
