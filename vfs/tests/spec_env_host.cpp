/*
 * Brings up the kernel services step by step and ends with the RAM disks reset. Steps that must
 * not be repeated sit behind a static flag or a null test; the others run on each call, so calling
 * again blanks the disks.
 */
#include "vfs/tests/spec_env_host.h"

#include <machine/cpu.h>

#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/ramblk.h"
#include "vfs/vfs_internal.h"

namespace vfs_test {

void spec_env_up(void (*first_time)()) {
    host::softints_enable(true);
    if (pid_table == nullptr) pid_table_setup(nullptr);
    sysctl_basenode_init();
    static bool once;
    if (!once) {
        once = true;
        devsw_init();
        bufinit();
        kauth_test::scopes_up();
        spec_init();
        if (first_time != nullptr) first_time();
    }
    // Tested apart from the flag, because board_layer_up may have started the vnode layer already.
    if (vrele_lwp == nullptr) {
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
    }
    namecache_up();
    bufinit2();
    ramblk::attach();
}

}  // namespace vfs_test
