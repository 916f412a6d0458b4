// The top-level nodes of the sysctl tree, made by sysctl_init before any
// subsystem's set-up function runs, and the basic kern nodes.

#include "sys/sysctl.h"

#include "lib/libkern/libkern.h"
#include "sys/systm.h"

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

// ---- The basic kern nodes.

extern "C" {
// The version text: system name, release, build identification (the
// configuration, whose name kernel_config the generated configuration
// tables give, and the compiler), newline.
const char version[] = "Sorvik 7.0.1 (CATS) #0: " __VERSION__ "\n";
char hostname[256];
int hostnamelen;
char domainname[256];
int domainnamelen;
}

// The start-up banner's copyright line, printed before the version text.
const char copyright[] = "Copyright (c) 2026 The Sorvik Project.  All rights reserved.\n";

// The system's name and release (also magic symbolic links' values).
extern "C" {
char ostype[] = "Sorvik";
char osrelease[] = "7.0.1";
}

namespace {

// After a successful write the length of the new name is kept beside it.
int sysctl_setlen(SYSCTLFN_ARGS) {
    const int error = sysctl_lookup(SYSCTLFN_CALL(rnode));
    if (error != 0 || newp == nullptr || newlen == 0) return error;
    const int len = static_cast<int>(strnlen(static_cast<const char*>(rnode->sysctl_data), rnode->sysctl_size));
    if (rnode->sysctl_num == 10) hostnamelen = len;
    if (rnode->sysctl_num == 22) domainnamelen = len;
    return 0;
}

}  // namespace

SYSCTL_SETUP(sysctl_kernbase_setup, "kern base") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRING, "ostype",
                         "Operating system type", nullptr, 0, ostype, 0, 1, 1, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRING, "osrelease",
                         "Operating system release", nullptr, 0, osrelease, 0, 1, 2, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_IMMEDIATE, SYSCTL_T_INT,
                         "osrevision", "Operating system revision", nullptr, 700000100, nullptr, 0, 1, 3,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRING, "version",
                         "Kernel version", nullptr, 0, const_cast<char*>(version), 0, 1, 4, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_STRING,
                         "hostname", "System hostname", sysctl_setlen, 0, hostname, sizeof hostname, 1, 10,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_STRING,
                         "domainname", "YP domain name", sysctl_setlen, 0, domainname, sizeof domainname, 1, 22,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_IMMEDIATE, SYSCTL_T_INT,
                         "rawpartition", "Raw partition of a disk", nullptr, 2, nullptr, 0, 1, 24,
                         SYSCTL_PATH_END);
}
