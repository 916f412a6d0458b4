// Host stand-in of the CPU operation table: each operation is recorded so
// tests can check the cache and TLB maintenance of a change.
#include <machine/blockio.h>
#include <machine/cpufunc.h>

#include <string.h>

#include "tests/host/host_pmap.h"

namespace {
std::vector<host::cpu_op>& ops() {
    static std::vector<host::cpu_op> v;
    return v;
}
void rec(const char* n, unsigned long a = 0, unsigned long len = 0) { ops().push_back({n, a, len}); }
}  // namespace

std::vector<host::cpu_op> host::cpu_ops_take(bool with_table_syncs) {
    std::vector<host::cpu_op> v;
    for (auto& o : ops())
        if (with_table_syncs || !(o.name == "dcache_wb_range" && o.a > 0xffffffffu)) v.push_back(o);
    ops().clear();
    return v;
}

extern "C" void cpufunc_nullop(void) {}

struct cpu_functions cpufuncs = {
    [] { return 0x4401a102u; },
    [] {},
    [](u_int, u_int) { return 0u; },
    [](u_int d) { rec("domains", d); },
    [](paddr_t t, bool f) { rec(f ? "setttb_flush" : "setttb", t); },
    [] { return 0u; },
    [] { return 0u; },
    [] { rec("tlb_flushID"); },
    [](vaddr_t va) { rec("tlb_flushID_SE", va); },
    [] { rec("tlb_flushI"); },
    [](vaddr_t va) { rec("tlb_flushI_SE", va); },
    [] { rec("tlb_flushD"); },
    [](vaddr_t va) { rec("tlb_flushD_SE", va); },
    [] { rec("icache_sync_all"); },
    [](vaddr_t va, vsize_t n) { rec("icache_sync_range", va, n); },
    [] { rec("dcache_wbinv_all"); },
    [](vaddr_t va, vsize_t n) { rec("dcache_wbinv_range", va, n); },
    [](vaddr_t va, vsize_t n) { rec("dcache_inv_range", va, n); },
    // Descriptor write-backs are many and are not what tests look at:
    // recorded under their own name so they can be filtered.
    [](vaddr_t va, vsize_t n) { rec("dcache_wb_range", va, n); },
    [](vaddr_t, paddr_t, vsize_t) {},
    [](vaddr_t, paddr_t, vsize_t) {},
    [](vaddr_t, paddr_t, vsize_t) {},
    [] { rec("idcache_wbinv_all"); },
    [](vaddr_t va, vsize_t n) { rec("idcache_wbinv_range", va, n); },
    [] {},
    [] { rec("drain_writebuf"); },
    [] {},
    [](u_int) {},
    [](int) {},
    [](void*) { return 0; },
    [](void*) { return 0; },
    [](paddr_t t) { rec("context_switch", t); },
    [](char*) {},
};

// The page routines (arch/arm/bcopy_page.S): recorded among the CPU
// operations, and done through what the kernel pmap maps at the addresses
// when they run, so a page reached any other way is not cleared or copied.
void (*host::page_routine_hook)(unsigned long dst);

extern "C" void bzero_page(vaddr_t dst) {
    rec("bzero_page", dst, PAGE_SIZE);
    if (host::page_routine_hook != nullptr) host::page_routine_hook(dst);
    memset(host::kva_phys(dst), 0, PAGE_SIZE);
}
extern "C" void bcopy_page(vaddr_t src, vaddr_t dst) {
    rec("bcopy_page", src, dst);
    if (host::page_routine_hook != nullptr) host::page_routine_hook(dst);
    memcpy(host::kva_phys(dst), host::kva_phys(src), PAGE_SIZE);
}
extern "C" void bcopy_page_drop_src(vaddr_t src, vaddr_t dst) {
    rec("bcopy_page_drop_src", src, dst);
    if (host::page_routine_hook != nullptr) host::page_routine_hook(dst);
    memcpy(host::kva_phys(dst), host::kva_phys(src), PAGE_SIZE);
}
