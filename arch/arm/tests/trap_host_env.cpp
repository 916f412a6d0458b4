// The recorded services of trap_host_env.h.

#include "arch/arm/tests/trap_host_env.h"

#include <machine/frame.h>
#include <machine/sysarch.h>

#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/syscallvar.h"

namespace trap_host {

std::map<u_int, u_int> user_text;
std::vector<ksiginfo_t> signals;
int userrets;
u_int cpsr_now = 0x13 | 0xc0;
int kdb_result = 1;
int kdb_traps;
register_t kdb_new_pc;

// These globals outlive a test, so one that skips this call inherits the previous test's records
// and settings. The values assigned here repeat the initialisers above, and the two must stay in
// step.
void reset() {
    user_text.clear();
    signals.clear();
    userrets = 0;
    cpsr_now = 0x13 | 0xc0;
    kdb_result = 1;
    kdb_traps = 0;
    kdb_new_pc = 0;
}

}  // namespace trap_host

extern "C" {
__attribute__((weak)) u_int SetCPSR(u_int bic, u_int eor) {
    const u_int old = trap_host::cpsr_now;
    // A bit is set by naming it in both masks, since one in eor alone toggles. From 0xd3, bic 0xc0
    // with eor 0 gives 0x13, and eor 0xc0 then gives 0xd3 again.
    trap_host::cpsr_now = (old & ~bic) ^ eor;
    return old;
}
__attribute__((weak)) u_int GetCPSR(void) { return trap_host::cpsr_now; }
// Stores a copy, so the record stays valid after the caller's ksiginfo_t is gone.
__attribute__((weak)) void trapsignal(struct lwp*, ksiginfo_t* ksi) { trap_host::signals.push_back(*ksi); }
__attribute__((weak)) void userret(struct lwp*) { ++trap_host::userrets; }
__attribute__((weak)) int kdb_trap(int, struct trapframe* tf) {
    ++trap_host::kdb_traps;
    // Zero means leave the pc alone, so a move to address 0 cannot be requested.
    if (trap_host::kdb_new_pc != 0) tf->tf_pc = trap_host::kdb_new_pc;
    return trap_host::kdb_result;
}
__attribute__((weak)) long fuword(const void* uaddr) {
    // Matches the exact address, so an address inside a stored word misses.
    auto it = trap_host::user_text.find((u_int)(uintptr_t)uaddr);
    return it == trap_host::user_text.end() ? -1 : (long)it->second;
}
// The machine's parts of the native emulation and table, which the host
// build has no use for.
__attribute__((weak)) int sys_sysarch(struct lwp*, const struct sys_sysarch_args*, register_t*) { return ENOSYS; }
__attribute__((weak)) void setregs(struct lwp*, struct exec_package*, vaddr_t) {}
__attribute__((weak)) void syscall_intern(struct proc*) {}
__attribute__((weak)) void startlwp(void*) {}
}
