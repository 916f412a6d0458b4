// The top-level nodes of the sysctl tree, made by sysctl_init before any
// subsystem's set-up function runs.

#include "sys/sysctl.h"

namespace {

struct basenode {
    int num;
    const char* name;
    const char* desc;
    int flags;
};

constexpr basenode kBaseNodes[] = {
    {1, "kern", "High kernel", 0},
    {2, "vm", "Virtual memory", 0},
    {3, "vfs", "Filesystem", 0},
    {4, "net", "Networking", 0},
    {5, "debug", "Debugging", 0},
    {6, "hw", "Generic CPU, I/O", 0},
    {7, "machdep", "Machine dependent", 0},
    {8, "user", "User-level", 0},
    {9, "ddb", "In-kernel debugger", 0},
    {10, "proc", "Per-process", 0},
    // Anyone with the add right may create nodes below vendor.
    {11, "vendor", "Vendor specific", SYSCTL_F_READWRITE},
    {12, "emul", "Emulation settings", 0},
    {13, "security", "Security", 0},
};

}  // namespace

extern "C" void sysctl_basenode_init(void) {
    for (const basenode& b : kBaseNodes)
        (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | b.flags, SYSCTL_T_NODE, b.name,
                             b.desc, nullptr, 0, nullptr, 0, b.num, SYSCTL_PATH_END);
}
