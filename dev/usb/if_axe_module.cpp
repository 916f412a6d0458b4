// The axe driver as a built-in module: the device attachment comes from
// the compiled-in configuration, so the module has nothing to set up.

#include "kern/kern_module_standin.h"
#include "sys/errno.h"
#include "sys/module.h"

extern "C" int if_axe_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}

extern const modinfo_t modinfo_if_axe = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, if_axe_modcmd, "if_axe", "bpf"};
