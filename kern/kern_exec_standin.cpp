// Stand-ins of the services exec calls (declared in sys/exec.h and
// sys/signalvar.h).

#include "sys/signalvar.h"

#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/kmem.h"
#include "sys/vnode.h"

extern "C" {

// stand-in: signals; the actions stay as they were, nothing is pending
__attribute__((weak)) void execsigs(struct proc*) {}
__attribute__((weak)) void sigclearall(struct proc*, const sigset_t*, struct ksiginfoq*) {}
__attribute__((weak)) void ksiginfo_queue_drain0(struct ksiginfoq*) {}

// stand-in: exec memory commands; the set's vnodes released, its array freed
__attribute__((weak)) void kill_vmcmds(struct vmcmd_set* evsp) {
    if (evsp->cmd_capacity == 0) return;
    for (uint32_t i = 0; i < evsp->cmd_used; i++)
        if (evsp->cmds[i].cmd_vp != nullptr) vrele(evsp->cmds[i].cmd_vp);
    kmem_free(evsp->cmds, evsp->cmd_capacity * sizeof(struct vmcmd));
    evsp->cmds = nullptr;
    evsp->cmd_capacity = 0;
    evsp->cmd_used = 0;
}

// stand-in: exec-time descriptor checks; descriptors stay as they are
__attribute__((weak)) int fd_checkstd(void) { return 0; }
__attribute__((weak)) void fd_ktrexecfd(void) {}

// stand-in: the ELF loader, the a.out and script loaders; their modules
// register no format yet
__attribute__((weak)) int exec_elf32_modcmd(modcmd_t cmd, void*) {
    return cmd == MODULE_CMD_INIT || cmd == MODULE_CMD_FINI ? 0 : ENOTTY;
}
__attribute__((weak)) int exec_aout_modcmd(modcmd_t cmd, void*) {
    return cmd == MODULE_CMD_INIT || cmd == MODULE_CMD_FINI ? 0 : ENOTTY;
}
__attribute__((weak)) int exec_script_modcmd(modcmd_t cmd, void*) {
    return cmd == MODULE_CMD_INIT || cmd == MODULE_CMD_FINI ? 0 : ENOTTY;
}

}  // extern "C"
