// The sorvik32 environment's emulation record and the module
// "compat_sorvik32" that registers its executable formats, with the
// system-control overlay they rely on.

#include "compat/sorvik32/sorvik32.h"

#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/module.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/ucontext.h"

extern "C" {

struct uvm_object* emul_sorvik32_object;

const char machine32[] = SORVIK32_MACHINE;
const char machine_arch32[] = SORVIK32_MACHINE_ARCH;

struct emul emul_sorvik32 = {
    .e_name = "sorvik32",
    .e_path = "/emul/sorvik32",
    .e_sysent = sorvik32_sysent,
    .e_syscallnames = nullptr,
    .e_sendsig = sorvik32_sendsig,
    .e_trapsignal = trapsignal,
    .e_tracesig = nullptr,
    // The native trampoline, which the native record itself does without.
    .e_sigcode = sigcode,
    .e_esigcode = esigcode,
    .e_sigobject = &emul_sorvik32_object,
    .e_setregs = setregs,
    .e_proc_exec = nullptr,
    .e_proc_fork = nullptr,
    .e_proc_exit = nullptr,
    .e_lwp_fork = nullptr,
    .e_lwp_exit = nullptr,
    .e_syscall_intern = syscall_intern,
    .e_sysctlovly = &sorvik32_sysctl_root,
    .e_fault = nullptr,
    .e_vm_default_addr = sorvik32_vm_default_addr,
    .e_usertrap = nullptr,
    // The 32-bit user context (the native one is 400 bytes).
    .e_ucsize = 392,
    .e_startlwp = startlwp32,
};

// Top-down maps (the caller passes the map's flag 0x40) place an unplaced
// mapping below the stack's reserve; others above the largest data area.
vaddr_t sorvik32_vm_default_addr(struct proc*, vaddr_t base, vsize_t size, int topdown) {
    constexpr uint32_t kPageMask = 4096 - 1;
    if (topdown) return (vaddr_t)((SORVIK32_TOPDOWN_END - (uint32_t)size) & ~kPageMask);
    return (vaddr_t)(((uint32_t)base + (uint32_t)maxdmap + kPageMask) & ~kPageMask);
}

int compat_sorvik32_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT: {
        sorvik32_sysctl_init();
        const int error = exec_add(sorvik32_execsw, 2);
        // (EEXIST: the formats are in already.)
        if (error != 0) sorvik32_sysctl_fini();
        return error;
    }
    case MODULE_CMD_FINI: {
        // EBUSY while a process still runs such an image: then everything stays.
        const int error = exec_remove(sorvik32_execsw, 2);
        if (error != 0) return error;
        sorvik32_sysctl_fini();
        return 0;
    }
    default:
        return ENOTTY;
    }
}

}  // extern "C"

extern const modinfo_t compat_sorvik32_modinfo = {MODULE_API_VERSION, MODULE_CLASS_EXEC, compat_sorvik32_modcmd,
                                                   "compat_sorvik32", "compat,exec_elf32"};
static_assert(MODULE_API_VERSION == 700000100 && MODULE_CLASS_EXEC == 4);
