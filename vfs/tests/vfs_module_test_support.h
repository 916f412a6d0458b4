// The built-in module cycle of a file-system type, shared by the host tests
// of the file systems whose module owns a vfs control node.
#pragma once

#include <gtest/gtest.h>

#include "kern/tests/sysctl_test_support.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/mount.h"

namespace vfs_test {

// With the type detached first: init attaches the type and vfs.NAME
// (number node), stat is refused, fini takes both away again.  The caller
// reattaches the type or rebuilds its fixture afterwards.
inline void expect_module_cycle(const modinfo_t& mi, struct vfsops& ops, size_t min_mount_data, int node) {
    sysctl_basenode_init();  // the top-level "vfs" node, as sysctl_init makes it
    ASSERT_EQ(vfs_detach(&ops), 0);
    ASSERT_EQ(mi.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    struct vfsops* found = vfs_getopsbyname(ops.vfs_name);
    ASSERT_EQ(found, &ops);
    vfs_delref(found);
    EXPECT_EQ(ops.vfs_min_mount_data, min_mount_data);
    const int vfs[] = {CTL_VFS};
    EXPECT_EQ(sysctl_test::child_number(vfs, 1, ops.vfs_name), node);
    EXPECT_EQ(mi.mi_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    ASSERT_EQ(mi.mi_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(vfs_getopsbyname(ops.vfs_name), nullptr);
    EXPECT_EQ(sysctl_test::child_number(vfs, 1, ops.vfs_name), -1);
}

}  // namespace vfs_test
