// Kernel memory on the board, after the VM system's start-up (the early
// point's set-up runs uvm_init): the arenas over kernel_map, the pools the
// physical map made before it, wired pages read back through a second
// mapping of the real MMU, and a no-wait request under memory pressure.

#include <machine/cpufunc.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/pool.h"
#include "sys/vmem.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"

extern struct pool pmap_pv_pool;

namespace {

bool in_kmem(const void* p) {
    const vaddr_t va = reinterpret_cast<vaddr_t>(p);
    return va >= kmembase && va < kmembase + kmemsize;
}

// The pages of [va, va + size) that have a kernel mapping.
int mapped(vaddr_t va, vsize_t size) {
    int n = 0;
    for (vsize_t off = 0; off < size; off += PAGE_SIZE) {
        paddr_t pa;
        n += pmap_extract(pmap_kernel(), va + off, &pa);
    }
    return n;
}

}  // namespace

KTEST_TARGET(uvm_km, start_up_leaves_kernel_memory_on_kernel_map) {
    KT_ASSERT_TRUE(kernel_map != nullptr);
    KT_ASSERT_TRUE(kmem_arena != nullptr);
    KT_ASSERT_TRUE(kmem_va_arena != nullptr);
    KT_EXPECT_EQ(vm_map_min(kernel_map), (vaddr_t)VM_MIN_KERNEL_ADDRESS);
    KT_EXPECT_GE(kmemsize, (vsize_t)NKMEMPAGES_MIN * PAGE_SIZE);
    KT_EXPECT_FALSE(uvm_km_va_starved_p());
    struct vm_map_entry* e;
    KT_EXPECT_TRUE(uvm_map_lookup_entry(kernel_map, kmembase, &e));
    KT_EXPECT_EQ(e->start, kmembase);
    KT_EXPECT_EQ(e->end, kmembase + kmemsize);
    KT_EXPECT_EQ(e->flags & UVM_KM_STATIC_ENTRY_FLAGS, UVM_KM_STATIC_ENTRY_FLAGS);

    // A pool made by the physical map before start-up gets its pages now.
    void* pv = pool_get(&pmap_pv_pool, PR_NONBLOCK);
    KT_ASSERT_TRUE(pv != nullptr);
    pool_put(&pmap_pv_pool, pv);

    // kmem's small and large paths both end in the kmem region, mapped.
    void* small = kmem_alloc(48, KM_SLEEPOK);
    void* large = kmem_alloc(3 * PAGE_SIZE, KM_SLEEPOK);
    KT_ASSERT_TRUE(small != nullptr && large != nullptr);
    KT_EXPECT_TRUE(in_kmem(small));
    KT_EXPECT_TRUE(in_kmem(large));
    KT_EXPECT_EQ(mapped(reinterpret_cast<vaddr_t>(large), 3 * PAGE_SIZE), 3);
    kmem_free(large, 3 * PAGE_SIZE);
    KT_EXPECT_EQ(mapped(reinterpret_cast<vaddr_t>(large), 3 * PAGE_SIZE), 0);
    kmem_free(small, 48);
}

KTEST_TARGET(uvm_km, wired_memory_reads_back_through_a_second_mapping) {
    const vsize_t size = 3 * PAGE_SIZE;
    const vaddr_t va = uvm_km_alloc(kernel_map, size, 0, UVM_KMF_WIRED | UVM_KMF_ZERO);
    KT_ASSERT_NE(va, (vaddr_t)0);
    auto* w = reinterpret_cast<volatile uint32_t*>(va);
    bool zero = true;
    for (vsize_t i = 0; i < size / 4; i++) zero &= w[i] == 0;
    KT_EXPECT_TRUE(zero);
    for (vsize_t i = 0; i < size / 4; i++) w[i] = 0x5a000000u ^ static_cast<uint32_t>(i * 2654435761u);

    // The same frames at other addresses: what the first mapping wrote
    // went to memory, page by page.
    const vaddr_t alias = uvm_km_alloc(kernel_map, size, 0, UVM_KMF_VAONLY);
    KT_ASSERT_NE(alias, (vaddr_t)0);
    for (vsize_t off = 0; off < size; off += PAGE_SIZE) {
        paddr_t pa = 0;
        KT_ASSERT_TRUE(pmap_extract(pmap_kernel(), va + off, &pa));
        pmap_kenter_pa(alias + off, pa, VM_PROT_READ | VM_PROT_WRITE, 0);
    }
    pmap_update(pmap_kernel());
    cpu_idcache_wbinv_all();
    auto* r = reinterpret_cast<volatile uint32_t*>(alias);
    bool same = true;
    for (vsize_t i = 0; i < size / 4; i++) same &= r[i] == (0x5a000000u ^ static_cast<uint32_t>(i * 2654435761u));
    KT_EXPECT_TRUE(same);
    pmap_kremove(alias, size);
    pmap_update(pmap_kernel());
    uvm_km_free(kernel_map, alias, size, UVM_KMF_VAONLY);

    const int free_before = uvmexp.free;
    uvm_km_free(kernel_map, va, size, UVM_KMF_WIRED);
    KT_EXPECT_EQ(mapped(va, size), 0);
    KT_EXPECT_EQ(uvmexp.free, free_before + 3);
}

KTEST_TARGET(uvm_km, a_no_wait_request_under_pressure_leaves_no_mapping) {
    // Pressure: only two more pages may go to anyone but the page daemon.
    const int saved = uvmexp.reserve_daemon;
    const int free_before = uvmexp.free;
    const int kmpages_before = pmap_kmpages;
    uvmexp.reserve_daemon = uvmexp.free - 2;
    const vaddr_t va = uvm_km_alloc(kernel_map, 4 * PAGE_SIZE, 0, UVM_KMF_WIRED | UVM_KMF_NOWAIT);
    uvmexp.reserve_daemon = saved;
    KT_EXPECT_EQ(va, (vaddr_t)0);
    KT_EXPECT_EQ(uvmexp.free, free_before);  // the two pages taken went back
    KT_EXPECT_EQ(pmap_kmpages, kmpages_before);

    // The space went back too: the next request of that size gets it,
    // with nothing mapped in it.
    const vaddr_t again = uvm_km_alloc(kernel_map, 4 * PAGE_SIZE, 0, UVM_KMF_VAONLY);
    KT_ASSERT_NE(again, (vaddr_t)0);
    KT_EXPECT_EQ(mapped(again, 4 * PAGE_SIZE), 0);
    uvm_km_free(kernel_map, again, 4 * PAGE_SIZE, UVM_KMF_VAONLY);
}

KTEST_TARGET(uvm_km, u_areas_are_zeroed_wired_memory) {
    const vaddr_t ua = uvm_uarea_system_alloc(nullptr);
    KT_ASSERT_NE(ua, (vaddr_t)0);
    KT_EXPECT_EQ(mapped(ua, USPACE), USPACE / PAGE_SIZE);
    auto* p = reinterpret_cast<volatile uint8_t*>(ua);
    bool zero = true;
    for (int i = 0; i < USPACE; i++) zero &= p[i] == 0;
    KT_EXPECT_TRUE(zero);
    p[USPACE - 1] = 0xee;
    uvm_uarea_system_free(ua);
    // A reused one is zeroed again.
    const vaddr_t ub = uvm_uarea_system_alloc(nullptr);
    KT_ASSERT_NE(ub, (vaddr_t)0);
    KT_EXPECT_EQ(reinterpret_cast<volatile uint8_t*>(ub)[USPACE - 1], 0u);
    uvm_uarea_system_free(ub);
}

KTEST_TARGET(uvm_km, kernacc_needs_every_page_of_the_range) {
    const vaddr_t va = uvm_km_alloc(kernel_map, 2 * PAGE_SIZE, 0, UVM_KMF_WIRED);
    KT_ASSERT_NE(va, (vaddr_t)0);
    // Give the second page back: the range now ends at one page.
    uvm_km_free(kernel_map, va + PAGE_SIZE, PAGE_SIZE, UVM_KMF_WIRED);
    auto* p = reinterpret_cast<void*>(va);
    KT_EXPECT_TRUE(uvm_kernacc(p, PAGE_SIZE, VM_PROT_READ | VM_PROT_WRITE));
    KT_EXPECT_TRUE(uvm_kernacc(reinterpret_cast<void*>(va + PAGE_SIZE - 1), 1, VM_PROT_READ));
    KT_EXPECT_FALSE(uvm_kernacc(p, PAGE_SIZE + 1, VM_PROT_READ));  // one byte into the unmapped page
    KT_EXPECT_FALSE(uvm_kernacc(reinterpret_cast<void*>(~(uintptr_t)0 - 8), 16, VM_PROT_READ));  // wraps
    uvm_km_free(kernel_map, va, PAGE_SIZE, UVM_KMF_WIRED);
}
