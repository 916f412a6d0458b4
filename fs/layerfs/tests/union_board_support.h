// Union mounts for board tests through the mount call, the target path in
// the page layer_board lends to user mode.
#pragma once

#include "fs/layerfs/tests/layer_board_support.h"
#include "fs/union/union.h"

namespace layer_board {

// Mounts union on path with target as the layer mntflags names
// (UNMNT_ABOVE, UNMNT_BELOW or UNMNT_REPLACE).
inline int mount_union(const char* target, const char* path, uint32_t mntflags, int flags, struct mount** mpp) {
    *mpp = nullptr;
    user_page& up = page();
    struct union_args ua{};
    {
        ktest_user::user_window w(&up);
        strlcpy(up.type, "union", sizeof up.type);
        strlcpy(up.path, path, sizeof up.path);
        strlcpy(up.target, target, sizeof up.target);
        ua.target = up.target;
        ua.mntflags = mntflags;
        register_t retval = 0;
        const int error = do_sys_mount(curlwp, nullptr, up.type, up.path, flags, &ua, UIO_SYSSPACE, sizeof ua, &retval);
        if (error != 0) return error;
    }
    *mpp = mount_on(path);
    return *mpp != nullptr ? 0 : ENOENT;
}

}  // namespace layer_board
