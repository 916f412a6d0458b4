// Stand-ins of the sorvik32 environment's parts that are not built yet.

#include "compat/sorvik32/sorvik32.h"

#include "sys/errno.h"
#include "sys/exec.h"

namespace {

// Takes no file: every exec tries the other formats.
int standin_makecmds(struct lwp*, struct exec_package*) { return ENOEXEC; }

}  // namespace

extern "C" {

// stand-in: sorvik32 executable formats (two records that take no file)
__attribute__((weak)) struct execsw sorvik32_execsw[2] = {
    {.hdrsz = 4, .makecmds = standin_makecmds, .probe = nullptr, .emul = &emul_sorvik32, .prio = EXECSW_PRIO_ANY,
     .arglen = 0, .copyargs = nullptr, .setregs = nullptr, .coredump = nullptr, .setup_stack = nullptr},
    {.hdrsz = 4, .makecmds = standin_makecmds, .probe = nullptr, .emul = &emul_sorvik32, .prio = EXECSW_PRIO_ANY,
     .arglen = 0, .copyargs = nullptr, .setregs = nullptr, .coredump = nullptr, .setup_stack = nullptr},
};

}  // extern "C"
