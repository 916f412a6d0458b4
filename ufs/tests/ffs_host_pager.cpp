// Kernel memory and pager windows for the file-system host program.
// Kernel memory is host memory, so that the buffer cache's pages and the
// pager windows can be written through; a pager window is a copy: mapping
// a page copies its "physical" memory into the window, unmapping copies it
// back, which is what a mapping looks like to code that only uses the
// window between the two.

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tests/host/host_uvm.h"
#include "ufs/tests/ffs_host_env.h"
#include "uvm/uvm_km.h"
#include "sys/mutex.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pmap_ops.h"


namespace ffs_test {

void pager_windows_up() {
    host::uvm_copying_kmappings();
}

void pager_init() {
    host::pager_init_recorded();
}

void pager_down() {
    host::pager_pages_free();
}

}  // namespace ffs_test
