// The test images' "nfs" file-system type: start-up attaches it at step 47
// (the file-system modules' class), which the test images do not reach,
// so it is attached here at the root point, after the tmpfs root
// (link order), for the board tests and the guest programs they run.

#include "nfs/nfsmount.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "vfs/tests/namecache_test_support.h"

namespace {

void nfs_type_setup() {
    vfs_test::board_layer_up();
    if (vfs_getopsbyname(nfs_vfsops.vfs_name) != nullptr) {
        vfs_delref(&nfs_vfsops);
        return;
    }
    const int error = nfs_modcmd(MODULE_CMD_INIT, nullptr);
    if (error != 0) panic("nfs type: the module does not start (%d)", error);
}

}  // namespace

KTEST_SETUP(nfs_type, KTEST_POINT_ROOT, nfs_type_setup);
