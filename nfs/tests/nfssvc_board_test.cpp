// The NFS server's module on the board: started with call 155 and the
// two reserved UDP records, free to go automatically while nothing is
// exported, and unloading and loading again.  Start-up starts it at step
// 87, which the test images do not reach: they start it at the root
// point, after the "nfs" type (link order), for these tests and the
// guest programs that serve NFS.

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsrv_socket.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/module.h"
#include "sys/ktest_points.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"

namespace {

void nfsserver_setup() {
    if (sysent[155].sy_call != sys_nomodule) return;
    const int error = nfsserver_modcmd(MODULE_CMD_INIT, nullptr);
    if (error != 0) panic("nfsserver: the module does not start (%d)", error);
}

}  // namespace

KTEST_SETUP(nfsserver, KTEST_POINT_ROOT, nfsserver_setup);

KTEST_AT(nfsserver_module, started_with_call_155, KTEST_POINT_ROOT) {
    KT_EXPECT_TRUE(modinfo_nfsserver.mi_modcmd == nfsserver_modcmd);
    KT_EXPECT_EQ(modinfo_nfsserver.mi_class, MODULE_CLASS_MISC);
    KT_EXPECT_EQ(strcmp(modinfo_nfsserver.mi_name, "nfsserver"), 0);
    KT_EXPECT_EQ(strcmp(modinfo_nfsserver.mi_required, "nfs"), 0);
    KT_EXPECT_TRUE(sysent[155].sy_call != sys_nomodule);
    KT_ASSERT_TRUE(nfs_udpsock != nullptr && nfs_udp6sock != nullptr);
    KT_EXPECT_TRUE(!nfsdsock_valid(nfs_udpsock));
    KT_EXPECT_TRUE(!nfsdsock_valid(nfs_udp6sock));
    // Nothing is exported: the module may go when it is idle.
    KT_EXPECT_EQ(nfsserver_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
}

KTEST_AT(nfsserver_module, unloading_and_loading_again, KTEST_POINT_ROOT) {
    KT_ASSERT_EQ(nfsserver_modcmd(MODULE_CMD_FINI, nullptr), 0);
    KT_EXPECT_TRUE(sysent[155].sy_call == sys_nomodule);
    KT_ASSERT_EQ(nfsserver_modcmd(MODULE_CMD_INIT, nullptr), 0);
    KT_EXPECT_TRUE(sysent[155].sy_call != sys_nomodule);
    KT_EXPECT_TRUE(nfs_udpsock != nullptr && !nfsdsock_valid(nfs_udpsock));
    // The slot is taken: a second start changes nothing.
    KT_EXPECT_EQ(nfsserver_modcmd(MODULE_CMD_INIT, nullptr), EBUSY);
}
