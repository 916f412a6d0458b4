// Wired kernel memory for the buffer cache's pages in host programs; other
// requests get address space only, as the host machine's own double gives.
#include <cstdlib>
#include <set>

#include "uvm/uvm_km.h"

namespace host {
vaddr_t uvm_km_va_alloc(vsize_t size, vsize_t align, int flags);
}

namespace {
std::set<vaddr_t> wired;
}

extern "C" vaddr_t uvm_km_alloc(struct vm_map*, vsize_t size, vsize_t align, int flags) {
    if ((flags & UVM_KMF_TYPEMASK) != UVM_KMF_WIRED) return host::uvm_km_va_alloc(size, align, flags);
    void* p = aligned_alloc(align < 4096 ? 4096 : align, size);
    if (p == nullptr) return 0;
    wired.insert(reinterpret_cast<vaddr_t>(p));
    return reinterpret_cast<vaddr_t>(p);
}

extern "C" void uvm_km_free(struct vm_map*, vaddr_t va, vsize_t, int) {
    if (wired.erase(va) != 0) free(reinterpret_cast<void*>(va));
}
