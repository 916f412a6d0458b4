// Kernel memory from the host heap, for programs whose buffer cache and
// pager windows are written through: whole zeroed pages, aligned like
// kernel pages.  What the pager's set-up takes is remembered, so an
// environment's teardown can give it back.

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "tests/host/host_uvm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_pager.h"

namespace {
std::vector<void*> pager_pages;
bool recording;
}  // namespace

extern "C" vaddr_t uvm_km_alloc(struct vm_map*, vsize_t size, vsize_t align, int) {
    const vsize_t len = (size + 4095) & ~static_cast<vsize_t>(4095);
    void* p = aligned_alloc(align < 4096 ? 4096 : align, len);
    if (p != nullptr) memset(p, 0, len);
    if (recording) pager_pages.push_back(p);
    return reinterpret_cast<vaddr_t>(p);
}

extern "C" void uvm_km_free(struct vm_map*, vaddr_t va, vsize_t, int) {
    void* p = reinterpret_cast<void*>(va);
    auto it = std::find(pager_pages.begin(), pager_pages.end(), p);
    if (it != pager_pages.end()) pager_pages.erase(it);
    free(p);
}

void host::pager_init_recorded() {
    recording = true;
    uvm_pager_init();
    recording = false;
}

void host::pager_pages_free() {
    for (void* p : pager_pages) free(p);
    pager_pages.clear();
}
