// The file-system type "coda": mounts of a Coda name space over an open
// vcoda channel (coda_vfsops.cpp).
#pragma once

#include "sys/module.h"
#include "sys/mount.h"
#include "sys/sysctl.h"

extern "C" struct vfsops coda_vfsops;
extern "C" int coda_modcmd(modcmd_t cmd, void* arg);
extern "C" void sysctl_vfs_coda_setup(struct sysctllog** clog);
// vfs.coda: the node's number under vfs.
#define CODA_VFS_SYSCTL 18

// Per-operation counters of the VFS operations; every mount resets them.
struct coda_op_stats {
    int opcode;  // its own index
    unsigned entries;
    unsigned sat_intrn;    // successes
    unsigned unsat_intrn;  // failures
    unsigned gen_intrn;    // made by the kernel itself
};
enum : int {
    CODA_MOUNT_STATS = 0,
    CODA_UMOUNT_STATS = 1,
    CODA_ROOT_STATS = 2,
    CODA_STATFS_STATS = 3,
    CODA_SYNC_STATS = 4,
    CODA_VGET_STATS = 5,
    CODA_VFSOPS_SIZE = 6,
};
extern struct coda_op_stats coda_vfsopstats[CODA_VFSOPS_SIZE];
// Nonzero: each operation prints "Entered %s\n".
extern int coda_vfsop_print_entry;

// Mount data: the path of the vcoda device node, in a buffer of at least
// this many bytes.
#define CODA_MOUNT_DATA_MIN 256
