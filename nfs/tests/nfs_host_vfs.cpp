// The machine under the client's host tests: see nfs_host_vfs.h.

#include "nfs/tests/nfs_host_vfs.h"

#include <string.h>

#include "sys/buf.h"
#include "sys/sysctl.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace nfs_host {

// Rebuilds the page layer from zeroed state on each call, then starts the vnode, name and buffer
// cache layers on the first call only. The segment count must be cleared before the physical range
// is loaded, or repeated calls would add up segments.
void pages_and_vnodes_up() {
    host::uvm_reset();
    host::uvm_pmap_standin(true);
    uvm = {};
    uvmexp = {};
    memset(vm_physmem, 0, sizeof vm_physmem);
    vm_nphysseg = 0;
    virtual_space_start = virtual_space_end = 0;
    uvm_setpagesize();
    // Frames 0x1000 up to 0x1800, 2048 pages, all of them available.
    uvm_page_physload(0x1000, 0x1800, 0x1000, 0x1800, 0);
    vaddr_t s = 0, e = 0;
    uvm_page_init(&s, &e);
    // These caches outlive the reset above, so they are created once.
    if (uvm_map_entry_cache == nullptr) uvm_map_init_caches();
    uvm_pager_init();
    host::softints_enable(true);
    static bool once;
    if (!once) {
        once = true;
        uao_init();
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        sysctl_basenode_init();
        bufinit();
    }
    bufinit2();
}

}  // namespace nfs_host
