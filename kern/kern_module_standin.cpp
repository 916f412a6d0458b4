// Stand-ins of the module framework: see kern/kern_module_standin.h.

#include "kern/kern_module_standin.h"

#include "sys/errno.h"

namespace {

// A facility that is not built yet does nothing when initialised or
// finalised, and knows no other command.
int standin_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}

}  // namespace

extern "C" {

// stand-in: loading modules from files (the object loader answers ENOSYS
// for a file, so no module comes from one yet); no file is read
__attribute__((weak)) int module_vfs_open(const char*, bool, struct vnode**, int64_t*) { return ENOENT; }
__attribute__((weak)) int module_vfs_read(struct vnode*, void*, size_t, size_t*) { return EIO; }
__attribute__((weak)) void module_vfs_close(struct vnode*) {}

}  // extern "C"

// stand-in: each module's owning subsystem (names, classes and requirements
// as the link set has them)
__attribute__((weak)) extern const modinfo_t modinfo_compat_sorvik32 = {MODULE_API_VERSION, MODULE_CLASS_EXEC, standin_modcmd, "compat_sorvik32", "compat,exec_elf32"};
