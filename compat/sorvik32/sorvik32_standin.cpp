// Stand-ins of the sorvik32 environment's parts that are not built yet.

#include "compat/sorvik32/sorvik32.h"

#include "sys/sysctl.h"

extern "C" {

// stand-in: sorvik32 system-control overlay (an empty overlay root: every
// name falls through to the native tree)
__attribute__((weak)) struct sysctlnode sorvik32_sysctl_root = {
    .sysctl_flags = SYSCTL_VERSION | SYSCTL_T_NODE | SYSCTL_F_READWRITE | SYSCTL_F_ROOT,
    .sysctl_num = 0,
    .sysctl_name = "(sorvik32_root)",
    .sysctl_ver = 0,
    .__rsvd = 0,
    .sysctl_un = {},
    .sysctl_size = sizeof(struct sysctlnode),
    .sysctl_func = nullptr,
    .sysctl_parent = nullptr,
    .sysctl_desc = nullptr,
};
__attribute__((weak)) struct sysctllog* sorvik32_clog;
__attribute__((weak)) void sorvik32_sysctl_init(void) {}
__attribute__((weak)) void sorvik32_sysctl_fini(void) {}

}  // extern "C"
