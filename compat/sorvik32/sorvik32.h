// The sorvik32 environment's frame: its emulation record, system-call
// table, machine hooks, the default place of unplaced mappings and the
// module that registers the executable formats.  Programs built for the
// older ARM convention enter it by exec only.
#pragma once

#include <stdint.h>

#include <machine/mcontext.h>
#include <machine/types.h>

#include "sys/module.h"
#include "sys/signal.h"
#include "sys/syscallvar.h"

struct lwp;
struct proc;
struct emul;
struct execsw;
struct sysctlnode;
struct sysctllog;
struct core_output;
struct core;
struct ksiginfo;
struct uvm_object;

// The machine names this environment reports (sysctl overlay) and tries
// as the suffix of machine-specific interpreters.
#define SORVIK32_MACHINE "cats"
#define SORVIK32_MACHINE_ARCH "earm"

// Unplaced mappings of a top-down map end here.
#define SORVIK32_TOPDOWN_END 0xedfff000u

extern "C" {

extern struct emul emul_sorvik32;
extern struct sysent sorvik32_sysent[SYS_NSYSENT];
// The names of the calls, for traces and tests (the emulation record
// carries none).
extern const char* const sorvik32_syscallnames[SYS_NSYSENT];
// The shared memory object of the mapped signal trampoline (exec keeps it).
extern struct uvm_object* emul_sorvik32_object;

extern const char machine32[];
extern const char machine_arch32[];

// Both executable formats, registered and removed together.
extern struct execsw sorvik32_execsw[2];

// The system-control overlay.
extern struct sysctlnode sorvik32_sysctl_root;
extern struct sysctllog* sorvik32_clog;
void sorvik32_sysctl_init(void);
void sorvik32_sysctl_fini(void);

int compat_sorvik32_modcmd(modcmd_t cmd, void* arg);
}  // extern "C"
// The module's description, in the built-in module list.
extern const modinfo_t compat_sorvik32_modinfo;
extern "C" {

vaddr_t sorvik32_vm_default_addr(struct proc* p, vaddr_t base, vsize_t size, int topdown);

// Machine hooks: the 32-bit and native machine records coincide on this
// processor, so each forwards to the native routine.  The contexts are
// native mcontext_t (360 bytes): a 32-bit context's machine part is only
// 352, so a caller works on a full native buffer and copies 352 bytes.
int cpu_coredump32(struct lwp* l, struct core_output* cookie, struct core* chdr);
void sorvik32_sendsig(const struct ksiginfo* ksi, const sigset_t* mask);
void startlwp32(void* arg);
int cpu_mcontext32_validate(struct lwp* l, const mcontext_t* mcp);
void cpu_getmcontext32(struct lwp* l, mcontext_t* mcp, uint32_t* flags);
int cpu_setmcontext32(struct lwp* l, const mcontext_t* mcp, uint32_t flags);

}  // extern "C"
