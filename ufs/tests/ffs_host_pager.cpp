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

// What one environment's set-up takes (the pager map and its emergency
// window) goes when it ends.
namespace {
std::vector<void*> per_env;
bool recording;
}  // namespace

extern "C" vaddr_t uvm_km_alloc(struct vm_map*, vsize_t size, vsize_t align, int) {
    void* p = aligned_alloc(align < 4096 ? 4096 : align, (size + 4095) & ~static_cast<vsize_t>(4095));
    if (recording) per_env.push_back(p);
    return reinterpret_cast<vaddr_t>(p);
}

extern "C" void uvm_km_free(struct vm_map*, vaddr_t va, vsize_t, int) {
    void* p = reinterpret_cast<void*>(va);
    for (auto it = per_env.begin(); it != per_env.end(); ++it)
        if (*it == p) {
            per_env.erase(it);
            break;
        }
    free(p);
}

namespace ffs_test {

void pager_windows_up() {
    host::uvm_copying_kmappings();
}

void pager_init() {
    recording = true;
    uvm_pager_init();
    recording = false;
}

void pager_down() {
    for (void* p : per_env) free(p);
    per_env.clear();
}

}  // namespace ffs_test
