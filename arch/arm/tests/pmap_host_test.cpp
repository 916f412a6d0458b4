// The physical map over fake physical memory and a recording CPU operation
// table: the descriptors it writes, bit by bit, and the cache and TLB work
// each change does.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/memmap.h>
#include <machine/pmap.h>

#include "arch/arm/exception_standin.h"
#include "sys/buf.h"
#include "sys/pool.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_pmap.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"

extern kmutex_t l1_lru_lock;
extern struct l1_ttable* l1_lru_head;
extern struct pool pmap_pv_pool;
extern struct pool_cache pmap_cache, pmap_l2dtable_cache, pmap_l2ptp_cache;

using host::cpu_op;
using ops_t = std::vector<cpu_op>;

namespace {

constexpr paddr_t L1_PA = 0x4000;
constexpr paddr_t L2_VEC_PA = 0x8000;    // four tables for 0x00000000-0x003fffff
constexpr paddr_t L2_KVM_PA = 0x9000;    // four tables for 0xf1000000-0xf13fffff
constexpr paddr_t L2_CHUNK_PA = 0xa000;  // four tables for 0xf2000000-0xf23fffff
constexpr vaddr_t KVM = 0xf1000000;
constexpr paddr_t PG = host::managed_base;  // first managed page

pd_entry_t* l1() { return static_cast<pd_entry_t*>(host::phys(L1_PA)); }
pt_entry_t* l2(paddr_t table_page, vaddr_t va) {
    auto* t = static_cast<pt_entry_t*>(host::phys(table_page + ((va >> 20) & 3) * 0x400));
    return &t[(va >> 12) & 255];
}
pt_entry_t user_pte(pmap* pm, vaddr_t va) {
    pd_entry_t* pd;
    pt_entry_t* pt;
    if (!pmap_get_pde_pte(pm, va, &pd, &pt) || pt == nullptr) return 0xdeadbeef;
    return *pt;
}

struct pmap_fixture : ::testing::Test {
    bootmem_chunk chunks[3];
    void SetUp() override {
        host::pmap_env_reset();
        kernel_pmap_store = pmap{};
        static_l1 = l1_ttable{};
        kernel_pt_list = nullptr;
        pmap_devmap_table = nullptr;
        pmap_initialized = false;
        msgbufaddr = 0;
        vector_page = 0;
        pmap_kmpages = 0;
        cpufuncs.cf_dcache_wb_range = cpufuncs.cf_dcache_wb_range;
        pmap_pte_init_sa1();
        kernel_l1pt = {nullptr, L1_PA, host::kva_base + L1_PA};
        vaddr_t l1va = kernel_l1pt.bc_va;
        // The boot code's work: the image region as sections, the vector
        // page and the first kernel VM through boot L2 tables.
        pmap_map_chunk(l1va, host::kva_base, 0, host::phys_size, VM_PROT_READ | VM_PROT_WRITE, PTE_CACHE);
        paddr_t pas[3] = {L2_VEC_PA, L2_KVM_PA, L2_CHUNK_PA};
        vaddr_t vas[3] = {0, KVM, 0xf2000000};
        for (int i = 0; i < 3; i++) {
            chunks[i] = {nullptr, pas[i], host::kva_base + pas[i]};
            pmap_link_l2pt(l1va, vas[i], &chunks[i]);
        }
        systempage = {nullptr, 0x1000, host::kva_base + 0x1000};
        pmap_map_entry(l1va, 0, systempage.bc_pa, VM_PROT_READ | VM_PROT_WRITE, PTE_CACHE);
        (void)host::cpu_ops_take();
    }
    // Frees what a test left mapped (tables, pv entries, pmaps).
    void TearDown() override { host::pmap_env_reset(); }
    void boot() {
        pmap_bootstrap(KVM, 0xfd000000);
        pmap_init();
        (void)host::cpu_ops_take();
    }
    // A user pmap that is current and loaded, so its maintenance is done.
    pmap* current_user() {
        pmap* pm = pmap_create();
        host::pmap_env_set_curpmap(pm);
        pmap_update(pm);
        (void)host::cpu_ops_take();
        return pm;
    }
};

}  // namespace

TEST(pmap_templates, sa110_values) {
    pmap_pte_init_sa1();
    struct { const char* name; pt_entry_t got, want; } rows[] = {
        {"l1 cache", pte_l1_s_cache_mode, 0xc}, {"l1 pt", pte_l1_s_cache_mode_pt, 0xc},
        {"l2 s cache", pte_l2_s_cache_mode, 0xc}, {"l2 s pt", pte_l2_s_cache_mode_pt, 0xc},
        {"l2 l pt", pte_l2_l_cache_mode_pt, 0xc}, {"l2 s wc", pte_l2_s_wc_mode, 0x4},
        {"l1 u", pte_l1_s_prot_u, 0x800}, {"l1 w", pte_l1_s_prot_w, 0x400},
        {"l1 mask", pte_l1_s_prot_mask, 0xc00}, {"l2 u", pte_l2_s_prot_u, 0xaa0},
        {"l2 w", pte_l2_s_prot_w, 0x550}, {"l2 mask", pte_l2_s_prot_mask, 0xff0},
        {"l2 l w", pte_l2_l_prot_w, 0x550}, {"l1 s proto", pte_l1_s_proto, 0x12},
        {"l1 c proto", pte_l1_c_proto, 0x11}, {"l2 s proto", pte_l2_s_proto, 0x2},
    };
    for (auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
    EXPECT_EQ(pmap_needs_pte_sync, 1);
    EXPECT_EQ(pmap_zero_page_func, &pmap_zero_page_generic);
}

TEST(pmap_templates, generic_table_mode_depends_on_the_write_back_routine) {
    auto saved = cpufuncs.cf_dcache_wb_range;
    pmap_pte_init_generic();
    EXPECT_EQ(pte_l2_s_cache_mode_pt, 0x8u);
    cpufuncs.cf_dcache_wb_range = (void (*)(vaddr_t, vsize_t))cpufunc_nullop;
    pmap_pte_init_generic();
    EXPECT_EQ(pte_l2_s_cache_mode_pt, 0xcu);
    EXPECT_EQ(pte_l1_s_cache_mode_pt, 0xcu);
    cpufuncs.cf_dcache_wb_range = saved;
}

TEST_F(pmap_fixture, chunk_becomes_section_large_pages_and_small_page) {
    vaddr_t va = 0xf2000000;
    vsize_t got = pmap_map_chunk(kernel_l1pt.bc_va, va, 0x100000, 0x111000 - 100,
                                 VM_PROT_READ | VM_PROT_WRITE, PTE_CACHE);
    EXPECT_EQ(got, 0x111000u);
    EXPECT_EQ(l1()[0xf20], 0x0010041eu);  // section, AP 01, C+B
    for (int i = 0; i < 16; i++) EXPECT_EQ(*l2(L2_CHUNK_PA, 0xf2100000 + i * 0x1000), 0x0020055du) << i;
    EXPECT_EQ(*l2(L2_CHUNK_PA, 0xf2110000), 0x0021055eu);
    EXPECT_EQ(*l2(L2_CHUNK_PA, 0xf2111000), 0u);
    // Read-only, uncached: no permission and no cache bits at all.
    pmap_map_chunk(kernel_l1pt.bc_va, 0xf2200000, 0x300000, 0x11000, VM_PROT_READ, PTE_NOCACHE);
    EXPECT_EQ(*l2(L2_CHUNK_PA, 0xf2200000), 0x00300001u);
    EXPECT_EQ(*l2(L2_CHUNK_PA, 0xf2210000), 0x00310002u);
    // Every descriptor store was written back from the data cache.
    ops_t ops = host::cpu_ops_take(true);
    EXPECT_EQ(ops.size(), 5u);  // one write-back per section, large page (16 words) and small page
}

TEST_F(pmap_fixture, chunk_below_a_64k_boundary_starts_with_a_small_page) {
    pmap_map_chunk(kernel_l1pt.bc_va, 0xf210f000, 0x20f000, 0x11000, VM_PROT_READ, PTE_PAGETABLE);
    EXPECT_EQ(*l2(L2_CHUNK_PA, 0xf210f000), 0x0020f00eu);
    for (int i = 0; i < 16; i++) EXPECT_EQ(*l2(L2_CHUNK_PA, 0xf2110000 + i * 0x1000), 0x0021000du) << i;
}

TEST_F(pmap_fixture, boot_helpers_reject_missing_tables) {
    HOST_EXPECT_PANIC(pmap_map_chunk(0, 0xf3000000, 0, 0x1000, 0, 0), "pmap_map_chunk: no L1 table provided");
    HOST_EXPECT_PANIC(pmap_map_chunk(kernel_l1pt.bc_va, 0xf3000000, 0, 0x1000, 0, 0),
                      "pmap_map_chunk: no L2 table for VA 0xf3000000");
    HOST_EXPECT_PANIC(pmap_map_entry(kernel_l1pt.bc_va, 0xf3000000, 0, 0, 0),
                      "pmap_map_entry: no L2 table for VA 0xf3000000");
    l1()[0xf30] = 0x000ff011;  // coarse, but no boot table there
    HOST_EXPECT_PANIC(pmap_map_entry(kernel_l1pt.bc_va, 0xf3000000, 0, 0, 0),
                      "pmap_map_entry: can't find L2 table for VA 0xf3000000");
}

TEST_F(pmap_fixture, link_l2pt_fills_four_slots) {
    EXPECT_EQ(l1()[0xf10], L2_KVM_PA | 0x11);
    EXPECT_EQ(l1()[0xf11], L2_KVM_PA | 0x411);
    EXPECT_EQ(l1()[0xf12], L2_KVM_PA | 0x811);
    EXPECT_EQ(l1()[0xf13], L2_KVM_PA | 0xc11);
    EXPECT_EQ(kernel_pt_list, &chunks[2]);
}

TEST_F(pmap_fixture, devmap_maps_windows_and_finds_them_at_their_edges) {
    EXPECT_EQ(pmap_devmap_find_pa(0x42000000, 1), nullptr);  // nothing registered
    pmap_devmap_bootstrap(kernel_l1pt.bc_va, cats_devmap);
    EXPECT_EQ(l1()[0xfd0], 0x42000412u);  // uncached
    EXPECT_EQ(l1()[0xfd1], 0x5000041eu);  // cacheable
    for (int i = 0; i < 16; i++) EXPECT_EQ(l1()[0xff0 + i], 0x7b000412u + (uint32_t)i * 0x100000) << i;
    struct { paddr_t a; psize_t n; bool va; int row; } rows[] = {
        {0x42000000, 0x100000, false, 0}, {0x420fffff, 1, false, 0}, {0x420fffff, 2, false, -1},
        {0x7b000000, 0x1000000, false, 5}, {0x7bfffffc, 4, false, 5}, {0x80000000, 0x100001, false, -1},
        {0xfd0fffff, 1, true, 0}, {0xfd100000, 0x100000, true, 1}, {0xff000000, 0x1000000, true, 5},
        {0xffffffff, 1, true, 5}, {0xffffffff, 2, true, -1}, {0xfcffffff, 2, true, -1},
    };
    for (auto& r : rows) {
        const pmap_devmap* d = r.va ? pmap_devmap_find_va(r.a, r.n) : pmap_devmap_find_pa(r.a, r.n);
        EXPECT_EQ(d, r.row < 0 ? nullptr : &cats_devmap[r.row]) << std::hex << r.a << "+" << r.n;
    }
}

TEST_F(pmap_fixture, bootstrap_adopts_boot_tables_and_reserves_windows) {
    boot();
    pmap* k = pmap_kernel();
    ASSERT_NE(k->pm_l2[0xf1], nullptr);
    EXPECT_EQ(k->pm_l2[0xf1]->l2d_occupancy, 4u);
    EXPECT_EQ(k->pm_l2[0xf1]->l2d_bucket[1].l2b_pa, L2_KVM_PA + 0x400);
    EXPECT_EQ(k->pm_l2[0x00]->l2d_bucket[0].l2b_count, 1u);  // the vector page
    EXPECT_EQ(csrcp, KVM);
    EXPECT_EQ(cdstp, KVM + 0x1000);
    EXPECT_EQ(cdst_pte, l2(L2_KVM_PA, KVM + 0x1000));
    EXPECT_EQ(memhook, KVM + 0x2000);
    EXPECT_EQ(msgbufaddr, KVM + 0x3000);
    EXPECT_EQ(pmap_curmaxkvaddr, 0xf1400000u);
    EXPECT_EQ(static_l1.l1t_pa, L1_PA);
    EXPECT_EQ(pmap_kernel_L1_addr(), L1_PA);
    paddr_t pa = 0;
    EXPECT_TRUE(pmap_extract(k, 0, &pa));
    EXPECT_EQ(pa, 0x1000u);
    EXPECT_TRUE(pmap_extract(k, host::kva_base + 0x12345, &pa));
    EXPECT_EQ(pa, 0x12345u);
}

TEST_F(pmap_fixture, kenter_and_kremove_write_and_flush) {
    boot();
    vaddr_t va = 0xf1100000;
    pmap_kenter_pa(va, 0x200000, VM_PROT_READ | VM_PROT_WRITE, 0);
    EXPECT_EQ(*l2(L2_KVM_PA, va), 0x0020055eu);
    EXPECT_TRUE(host::cpu_ops_take().empty());  // a fresh entry needs no flush
    // Replacing a valid entry writes the old page back and flushes its TLB entry.
    pmap_kenter_pa(va, 0x201000, VM_PROT_READ, PMAP_NOCACHE);
    EXPECT_EQ(*l2(L2_KVM_PA, va), 0x00201002u);
    EXPECT_EQ(host::cpu_ops_take(), (ops_t{{"dcache_wbinv_range", va, 0x1000}, {"tlb_flushD_SE", va, 0}}));
    pmap_kenter_pa(va + 0x1000, 0x202000, VM_PROT_READ, PMAP_PTE | PMAP_KMPAGE);
    EXPECT_EQ(pmap_kmpages, 0);  // not a managed page
    pmap_kenter_pa(va + 0x2000, PG, VM_PROT_READ, PMAP_KMPAGE);
    EXPECT_EQ(pmap_kmpages, 1);
    EXPECT_EQ(pmap_md_page(PG)->ppi_attrs & PVF_KMPAGE, (uint32_t)PVF_KMPAGE);
    (void)host::cpu_ops_take();
    struct l2_bucket* b = &pmap_kernel()->pm_l2[0xf1]->l2d_bucket[1];
    EXPECT_EQ(b->l2b_count, 3u);
    pmap_kremove(va, 0x3000);
    EXPECT_EQ(b->l2b_count, 0u);
    EXPECT_EQ(pmap_kmpages, 0);
    EXPECT_EQ(*l2(L2_KVM_PA, va + 0x2000), 0u);
    ops_t want;
    for (int i = 0; i < 3; i++) {
        want.push_back({"dcache_wbinv_range", va + i * 0x1000, 0x1000});
        want.push_back({"tlb_flushD_SE", va + i * 0x1000, 0});
    }
    EXPECT_EQ(host::cpu_ops_take(), want);
}

TEST_F(pmap_fixture, kernel_mappings_outside_kernel_space_or_tables_panic) {
    boot();
    HOST_EXPECT_PANIC(pmap_kenter_pa(0x10000, 0x1000, VM_PROT_READ, 0),
                      "pmap_kenter_pa: va 0x10000 outside the kernel's address space");
    HOST_EXPECT_PANIC(pmap_kenter_pa(0xf5000000, 0x1000, VM_PROT_READ, 0),
                      "pmap_kenter_pa: no L2 table for kernel va 0xf5000000");
    HOST_EXPECT_PANIC(pmap_kremove(0xf5000000, 0x1000), "pmap_kremove: no L2 table for kernel va 0xf5000000");
    HOST_EXPECT_PANIC(pmap_enter(pmap_kernel(), 0x10000, PG, VM_PROT_READ, 0),
                      "pmap_enter: kernel mapping at user address 0x10000");
    HOST_EXPECT_PANIC(pmap_enter(pmap_kernel(), 0xf5000000, PG, VM_PROT_READ, 0),
                      "pmap_enter: failed to allocate L2 bucket");
    EXPECT_EQ(pmap_enter(pmap_kernel(), 0xf5000000, PG, VM_PROT_READ, PMAP_CANFAIL), 12);
}

TEST_F(pmap_fixture, sixteenth_pmap_takes_a_second_l1_and_sets_its_domain) {
    boot();
    pmap* pms[16];
    for (int i = 0; i < 15; i++) {
        pms[i] = pmap_create();
        EXPECT_EQ(pms[i]->pm_l1, &static_l1) << i;
        EXPECT_EQ(pms[i]->pm_domain, i + 1) << i;
    }
    EXPECT_EQ(static_l1.l1t_use_count, 15u);
    // The kernel's table is full: without another one there is nowhere to go.
    HOST_EXPECT_PANIC(pmap_create(), "pmap_alloc_l1: no L1 table with a free domain");
    mutex_init(&l1_lru_lock, MUTEX_DEFAULT, SPL_VM);
    curcpu()->ci_mtx_count = 0;
    host::pmap_env_set_maxproc(16);
    pmap_postinit();
    pms[15] = pmap_create();
    ASSERT_NE(pms[15]->pm_l1, &static_l1);
    EXPECT_EQ(pms[15]->pm_domain, 1);
    // The new table carries the kernel's entries; the vector slot is the
    // kernel's until the pmap is loaded, which stores its own.
    pd_entry_t* t = pms[15]->pm_l1->l1t_va;
    EXPECT_EQ(t[0xf10], L2_KVM_PA | 0x11);
    EXPECT_EQ(t[0], L2_VEC_PA | 0x11);
    EXPECT_EQ(pms[15]->pm_l1vec & 0x1ff, 0x11u | (1u << 5));
    // Loading pmap 5 (domain 6): the kernel's domain and its own are clients.
    host::pmap_env_set_lwp_pmap(curlwp, pms[5]);
    (void)host::cpu_ops_take();
    pmap_activate(curlwp);
    ops_t ops = host::cpu_ops_take();
    auto dom = std::find_if(ops.begin(), ops.end(), [](const cpu_op& o) { return o.name == "domains"; });
    ASSERT_NE(dom, ops.end());
    EXPECT_EQ(dom->a, (1ul << 12) | 1);
    EXPECT_EQ(ops.back(), (cpu_op{"context_switch", static_l1.l1t_pa, 0}));
    EXPECT_EQ(curcpu()->ci_pmap_lastuser, pms[5]);
    EXPECT_EQ(static_l1.l1t_va[0] & 0x1ff, 0x11u | (6u << 5));
    // A freed domain is the next one of its table; an emptied table goes
    // to the head of the list.
    curcpu()->ci_pmap_lastuser = nullptr;
    pmap_destroy(pms[3]);
    EXPECT_EQ(static_l1.l1t_free_first, 3);
    l1_ttable* second = pms[15]->pm_l1;
    pmap_destroy(pms[15]);
    EXPECT_EQ(l1_lru_head, second);
    EXPECT_EQ(pmap_create()->pm_l1, second);
    EXPECT_EQ(pmap_create()->pm_l1, &static_l1);
}

TEST_F(pmap_fixture, dormant_entry_fixed_up_to_read_only_then_writable) {
    boot();
    pmap* pm = current_user();
    vaddr_t va = 0x20000;
    ASSERT_EQ(pmap_enter(pm, va, PG, VM_PROT_READ | VM_PROT_WRITE, 0), 0);
    // Never referenced: type 0, user bits, cached, nothing else.
    EXPECT_EQ(user_pte(pm, va), PG | 0xaa0 | 0xc);
    pmap_page_info* md = pmap_md_page(PG);
    EXPECT_EQ(md->ppi_attrs & (PVF_MOD | PVF_REF), 0u);
    EXPECT_EQ(md->ppi_urw, 1u);
    paddr_t pa;
    EXPECT_TRUE(pmap_extract(pm, va + 0x123, &pa));
    EXPECT_EQ(pa, PG + 0x123);
    (void)host::cpu_ops_take();

    EXPECT_EQ(pmap_fault_fixup(pm, va + 8, VM_PROT_READ, 1), 1);
    EXPECT_EQ(user_pte(pm, va), PG | 0xaa0 | 0xc | 2);  // valid, user read-only
    EXPECT_EQ(md->ppi_attrs & (PVF_MOD | PVF_REF), (uint32_t)PVF_REF);
    EXPECT_EQ(host::cpu_ops_take(), (ops_t{{"tlb_flushD_SE", va + 8, 0}, {"tlb_flushD_SE", va + 8, 0}}));

    EXPECT_EQ(pmap_fault_fixup(pm, va, VM_PROT_WRITE, 1), 1);
    EXPECT_EQ(user_pte(pm, va), PG | 0xff0 | 0xc | 2);  // valid, user read/write
    EXPECT_EQ(md->ppi_attrs & (PVF_MOD | PVF_REF), (uint32_t)(PVF_MOD | PVF_REF));
    EXPECT_EQ(host::cpu_ops_take().size(), 2u);

    // Clearing modified write-protects and writes the page back.
    EXPECT_TRUE(pmap_clear_modify(md));
    EXPECT_EQ(user_pte(pm, va), PG | 0xaa0 | 0xc | 2);
    EXPECT_EQ(host::cpu_ops_take(), (ops_t{{"dcache_wb_range", va, 0x1000}, {"tlb_flushD_SE", va, 0}}));
    EXPECT_FALSE(pmap_clear_modify(md));
    EXPECT_TRUE(host::cpu_ops_take().empty());
    // Clearing referenced makes it dormant again, permissions kept.
    EXPECT_TRUE(pmap_clear_reference(md));
    EXPECT_EQ(user_pte(pm, va), PG | 0xaa0 | 0xc);
}

TEST_F(pmap_fixture, fixup_refuses_genuine_faults) {
    boot();
    pmap* pm = current_user();
    ASSERT_EQ(pmap_enter(pm, 0x30000, PG, VM_PROT_READ, VM_PROT_READ), 0);
    EXPECT_EQ(pmap_fault_fixup(pm, 0x30000, VM_PROT_WRITE, 1), 0);  // never writable
    EXPECT_EQ(pmap_fault_fixup(pm, 0x40000, VM_PROT_READ, 1), 0);   // nothing mapped
    EXPECT_EQ(pmap_fault_fixup(pm, 0x5000000, VM_PROT_READ, 1), 0); // no table
    ASSERT_EQ(pmap_enter(pm, 0x31000, 0x300000, VM_PROT_READ, 0), 0);  // unmanaged
    EXPECT_EQ(pmap_fault_fixup(pm, 0x31000, VM_PROT_WRITE, 1), 0);
}

TEST_F(pmap_fixture, aliased_user_writable_and_kernel_read_only_go_uncached_and_back) {
    boot();
    pmap* pm = current_user();
    vaddr_t uva = 0x20000, kva = 0xf1100000;
    ASSERT_EQ(pmap_enter(pm, uva, PG, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE), 0);
    EXPECT_EQ(user_pte(pm, uva), PG | 0xff0 | 0xc | 2);
    (void)host::cpu_ops_take();
    ASSERT_EQ(pmap_enter(pmap_kernel(), kva, PG, VM_PROT_READ, VM_PROT_READ), 0);
    pmap_page_info* md = pmap_md_page(PG);
    EXPECT_EQ(md->ppi_attrs & PVF_NC, (uint32_t)PVF_NC);
    EXPECT_EQ(user_pte(pm, uva), PG | 0xff0 | 2);  // cache bits gone
    EXPECT_EQ(*l2(L2_KVM_PA, kva), PG | 2);
    for (pv_entry* pv = md->ppi_pvlist; pv; pv = pv->pve_next) EXPECT_EQ(pv->pve_flags & PVF_NC, (u_int)PVF_NC);
    // The user mapping was live: written back and flushed before going uncached.
    ops_t ops = host::cpu_ops_take();
    EXPECT_NE(std::find(ops.begin(), ops.end(), cpu_op{"dcache_wbinv_range", uva, 0x1000}), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), cpu_op{"tlb_flushD_SE", uva, 0}), ops.end());

    pmap_remove(pmap_kernel(), kva, kva + 0x1000);
    EXPECT_EQ(md->ppi_attrs & PVF_NC, 0u);
    EXPECT_EQ(user_pte(pm, uva), PG | 0xff0 | 0xc | 2);
    EXPECT_EQ(*l2(L2_KVM_PA, kva), 0u);
    ops = host::cpu_ops_take();
    EXPECT_NE(std::find(ops.begin(), ops.end(), cpu_op{"tlb_flushD_SE", uva, 0}), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), cpu_op{"tlb_flushD_SE", kva, 0}), ops.end());
}

TEST_F(pmap_fixture, alias_table_cases) {
    boot();
    struct {
        const char* name;
        int uro, urw, kro, krw;
        int32_t want;
    } rows[] = {
        {"none", 0, 0, 0, 0, -1},          {"two user read-only", 2, 0, 0, 0, 0},
        {"one kernel writable", 0, 0, 0, 1, 0}, {"two kernel, one writable", 0, 0, 1, 1, 0x40},
        {"user rw + kernel ro", 0, 1, 1, 0, 0x60}, {"two user writable", 0, 2, 0, 0, 0x20},
    };
    for (auto& r : rows) {
        u_int k = (r.kro > 0 || r.krw > 1 ? 1 : 0) | (r.krw > 0 ? 2 : 0);
        u_int u = (r.uro > 0 || r.urw > 1 ? 1 : 0) | (r.urw > 0 ? 2 : 0);
        EXPECT_EQ(pmap_vac_flags[u][k], r.want) << r.name;
    }
    // Two kernel mappings of which one is writable: both uncached.
    vaddr_t a = 0xf1100000, b = 0xf1101000;
    ASSERT_EQ(pmap_enter(pmap_kernel(), a, PG, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE), 0);
    ASSERT_EQ(pmap_enter(pmap_kernel(), b, PG, VM_PROT_READ, VM_PROT_READ), 0);
    EXPECT_EQ(*l2(L2_KVM_PA, a), PG | 0x550 | 2);
    EXPECT_EQ(*l2(L2_KVM_PA, b), PG | 2);
    EXPECT_EQ(pmap_md_page(PG)->ppi_attrs & PVF_NC, (uint32_t)PVF_KNC);
}

TEST_F(pmap_fixture, removing_many_pages_switches_to_the_whole_cache) {
    struct { int pages; bool whole; } rows[] = {{1, false}, {3, false}, {4, true}, {6, true}};
    for (auto& r : rows) {
        SetUp();
        boot();
        pmap* pm = current_user();
        vaddr_t va = 0x100000;
        for (int i = 0; i < r.pages; i++)
            ASSERT_EQ(pmap_enter(pm, va + i * 0x1000, PG + i * 0x1000, VM_PROT_READ | VM_PROT_WRITE,
                                 VM_PROT_WRITE), 0);
        (void)host::cpu_ops_take();
        pmap_remove(pm, va, va + r.pages * 0x1000);
        ops_t want;
        if (r.whole) {
            want.push_back({"dcache_wbinv_all", 0, 0});
        } else {
            for (int i = 0; i < r.pages; i++) {
                want.push_back({"dcache_wbinv_range", va + i * 0x1000, 0x1000});
                want.push_back({"tlb_flushD_SE", va + i * 0x1000, 0});
            }
        }
        EXPECT_EQ(host::cpu_ops_take(), want) << r.pages;
        EXPECT_EQ(pm->pm_remove_all, r.whole) << r.pages;
        pmap_update(pm);
        ops_t flush = r.whole ? ops_t{{"tlb_flushID", 0, 0}} : ops_t{};
        EXPECT_EQ(host::cpu_ops_take(), flush) << r.pages;
        for (int i = 0; i < r.pages; i++) EXPECT_EQ(user_pte(pm, va + i * 0x1000), 0xdeadbeefu) << i;
        EXPECT_EQ(pm->pm_stats.resident_count, 2);  // the vector page and the initial one
        EXPECT_EQ(host::pmap_env_pv_outstanding(), 0);
    }
}

// A kernel mapping of a managed page made by pmap_kenter_pa has no pv
// entry: write-protecting it must still flush its TLB entry, or the old
// writable translation goes on letting writes through.
TEST_F(pmap_fixture, protect_flushes_a_kenter_mapping_of_a_managed_page) {
    boot();
    vaddr_t va = 0xf1100000;
    pmap_kenter_pa(va, PG, VM_PROT_READ | VM_PROT_WRITE, 0);
    (void)host::cpu_ops_take();
    pmap_protect(pmap_kernel(), va, va + 0x1000, VM_PROT_READ);
    EXPECT_FALSE(L2_S_WRITABLE(*l2(L2_KVM_PA, va)));
    const ops_t ops = host::cpu_ops_take();
    EXPECT_NE(std::find(ops.begin(), ops.end(), cpu_op{"tlb_flushID_SE", va, 0}), ops.end());
    pmap_kremove(va, 0x1000);
}

TEST_F(pmap_fixture, protect_write_protects_and_flushes_per_page) {
    boot();
    pmap* pm = current_user();
    vaddr_t va = 0x100000;
    ASSERT_EQ(pmap_enter(pm, va, PG, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE), 0);
    // Written once, then made dormant: its write bits stay in the PTE.
    ASSERT_EQ(pmap_enter(pm, va + 0x1000, PG + 0x1000, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE), 0);
    ASSERT_TRUE(pmap_clear_reference(pmap_md_page(PG + 0x1000)));
    ASSERT_EQ(user_pte(pm, va + 0x1000), (PG + 0x1000) | 0xff0 | 0xc);
    (void)host::cpu_ops_take();
    pmap_protect(pm, va, va + 0x2000, VM_PROT_READ | VM_PROT_WRITE);
    EXPECT_TRUE(host::cpu_ops_take().empty());
    pmap_protect(pm, va, va + 0x2000, VM_PROT_READ);
    EXPECT_EQ(user_pte(pm, va), PG | 0xaa0 | 0xc | 2);
    EXPECT_EQ(host::cpu_ops_take(), (ops_t{{"dcache_wb_range", va, 0x1000}, {"tlb_flushD_SE", va, 0}}));
    EXPECT_EQ(pmap_md_page(PG)->ppi_urw, 0u);
    EXPECT_EQ(pmap_md_page(PG)->ppi_uro, 1u);
    EXPECT_EQ(user_pte(pm, va + 0x1000), (PG + 0x1000) | 0xaa0 | 0xc);  // dormant, no write bits
    // The dormant one lost its write bits and its pv writable bit: a
    // write is now a genuine protection fault.
    EXPECT_EQ(pmap_fault_fixup(pm, va + 0x1000, VM_PROT_WRITE, 1), 0);
}

// Writable mappings whose entries carry no write bits yet (dormant, or
// read but not written) lose their pv writable bit too, without any table,
// cache or TLB work: the next write is refused, not emulated.
TEST_F(pmap_fixture, protect_covers_writable_mappings_not_written_yet) {
    boot();
    pmap* pm = current_user();
    vaddr_t va = 0x100000;
    ASSERT_EQ(pmap_enter(pm, va, PG, VM_PROT_READ | VM_PROT_WRITE, 0), 0);
    ASSERT_EQ(pmap_enter(pm, va + 0x1000, PG + 0x1000, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ), 0);
    const pt_entry_t dormant = user_pte(pm, va), read_only = user_pte(pm, va + 0x1000);
    EXPECT_EQ(read_only, (PG + 0x1000) | 0xaa0 | 0xc | 2);
    (void)host::cpu_ops_take();
    pmap_protect(pm, va, va + 0x2000, VM_PROT_READ);
    EXPECT_TRUE(host::cpu_ops_take().empty());
    EXPECT_EQ(user_pte(pm, va), dormant);
    EXPECT_EQ(user_pte(pm, va + 0x1000), read_only);
    for (paddr_t pa : {PG, PG + 0x1000}) {
        EXPECT_EQ(pmap_md_page(pa)->ppi_urw, 0u);
        EXPECT_EQ(pmap_md_page(pa)->ppi_uro, 1u);
    }
    EXPECT_EQ(pmap_fault_fixup(pm, va, VM_PROT_WRITE, 1), 0);
    EXPECT_EQ(pmap_fault_fixup(pm, va + 0x1000, VM_PROT_WRITE, 1), 0);
    EXPECT_EQ(pmap_md_page(PG)->ppi_attrs & PVF_MOD, 0u);
}

TEST_F(pmap_fixture, pv_list_out_of_step_panics) {
    boot();
    pmap* pm = current_user();
    ASSERT_EQ(pmap_enter(pm, 0x20000, PG, VM_PROT_READ, VM_PROT_READ), 0);
    pmap_page_info* md = pmap_md_page(PG);
    md->ppi_uro = 0;  // counts no longer match the list
    HOST_EXPECT_PANIC(pmap_remove(pm, 0x20000, 0x21000), "pmap_remove_pv: mapping counts");
    // The kernel stops at a panic; the host test goes on with fresh locks.
    mutex_init(&pmap_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&pm->pm_obj_lock, MUTEX_DEFAULT, SPL_NONE);
    md->ppi_uro = 1;
    pv_entry* pv = md->ppi_pvlist;
    md->ppi_pvlist = nullptr;  // the mapping lost its pv entry
    HOST_EXPECT_PANIC(pmap_enter(pm, 0x20000, PG + 0x1000, VM_PROT_READ, VM_PROT_READ),
                      "pmap_enter: no pv entry for the page mapped at va 0x20000");
    md->ppi_pvlist = pv;
}

// The page routines run on the windows while these map the pages (the
// host's routines go through the kernel pmap's entries, as the MMU does).
// The destination window is bufferable and not cacheable, so its stores
// leave no line to clean: only the write buffer is drained at the end.
// The source is read through the cache and its lines dropped.
namespace {
pt_entry_t window_cache_bits[2];  // the destination's and the source's, as the routine ran
void record_window_bits(unsigned long) {
    window_cache_bits[0] = *cdst_pte & (L2_C | L2_B);
    window_cache_bits[1] = *csrc_pte & (L2_C | L2_B);
}
}  // namespace

TEST_F(pmap_fixture, zero_and_copy_pages_through_the_windows) {
    boot();
    host::page_routine_hook = record_window_bits;
    memset(host::phys(PG), 0x5a, PAGE_SIZE);
    pmap_copy_page_generic(PG, PG + 0x1000);
    EXPECT_EQ(memcmp(host::phys(PG), host::phys(PG + 0x1000), PAGE_SIZE), 0);
    EXPECT_EQ(*csrc_pte, 0u);
    EXPECT_EQ(*cdst_pte, 0u);
    EXPECT_EQ(window_cache_bits[0], static_cast<pt_entry_t>(L2_B));
    EXPECT_EQ(window_cache_bits[1], static_cast<pt_entry_t>(L2_C | L2_B));
    // The copy is recorded with the source as address, the destination as
    // length; it drops the source's lines itself.
    EXPECT_EQ(host::cpu_ops_take(),
              (ops_t{{"tlb_flushD_SE", csrcp, 0}, {"tlb_flushD_SE", cdstp, 0}, {"bcopy_page_drop_src", csrcp, cdstp},
                     {"drain_writebuf", 0, 0}, {"tlb_flushD_SE", csrcp, 0}, {"tlb_flushD_SE", cdstp, 0}}));
    window_cache_bits[0] = L2_C;
    pmap_zero_page_generic(PG);
    EXPECT_EQ(static_cast<unsigned char*>(host::phys(PG))[100], 0);
    EXPECT_EQ(*cdst_pte, 0u);
    EXPECT_EQ(window_cache_bits[0], static_cast<pt_entry_t>(L2_B));
    EXPECT_EQ(host::cpu_ops_take(), (ops_t{{"tlb_flushD_SE", cdstp, 0}, {"bzero_page", cdstp, 0x1000},
                                           {"tlb_flushD_SE", cdstp, 0}, {"drain_writebuf", 0, 0}}));
    host::page_routine_hook = nullptr;
}

TEST_F(pmap_fixture, growkernel_links_new_tables_in_every_l1) {
    boot();
    vaddr_t end = pmap_growkernel(0xf1500000);
    EXPECT_EQ(end, 0xf1500000u);
    pd_entry_t d = static_l1.l1t_va[0xf14];
    EXPECT_EQ(d & 0x3ff, 0x11u);
    struct l2_bucket* b = &pmap_kernel()->pm_l2[0xf1]->l2d_bucket[4];
    EXPECT_EQ(b->l2b_pa, d & 0xfffffc00u);
    pmap_kenter_pa(0xf1400000, 0x200000, VM_PROT_READ, 0);
    paddr_t pa;
    EXPECT_TRUE(pmap_extract(pmap_kernel(), 0xf1400010, &pa));
    EXPECT_EQ(pa, 0x200010u);
    EXPECT_EQ(pmap_growkernel(0xf1000000), 0xf1500000u);
}

TEST_F(pmap_fixture, page_protect_without_read_removes_every_mapping_and_flushes_once) {
    boot();
    pmap* pm = current_user();
    vaddr_t uva = 0x20000, kva = 0xf1100000;
    ASSERT_EQ(pmap_enter(pm, uva, PG, VM_PROT_READ, VM_PROT_READ), 0);
    ASSERT_EQ(pmap_enter(pmap_kernel(), kva, PG, VM_PROT_READ, VM_PROT_READ), 0);
    (void)host::cpu_ops_take();
    pmap_page_info* md = pmap_md_page(PG);
    pmap_page_protect(md, VM_PROT_NONE);
    EXPECT_EQ(md->ppi_pvlist, nullptr);
    EXPECT_EQ(md->ppi_uro + md->ppi_urw + md->ppi_ku.ppi_kall, 0u);
    EXPECT_EQ(*l2(L2_KVM_PA, kva), 0u);
    EXPECT_EQ(user_pte(pm, uva), 0u);  // the table stays: the vector page shares it
    EXPECT_EQ(pm->pm_stats.resident_count, 2);
    // Two cached mappings: one whole write-back, then one whole TLB flush.
    EXPECT_EQ(host::cpu_ops_take(), (ops_t{{"dcache_wbinv_all", 0, 0}, {"tlb_flushD", 0, 0}}));
    EXPECT_EQ(host::pmap_env_pv_outstanding(), 0);
    // Read-only leaves the mapping, without write permission.
    ASSERT_EQ(pmap_enter(pm, uva, PG, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE), 0);
    pmap_page_protect(md, VM_PROT_READ);
    EXPECT_EQ(user_pte(pm, uva), PG | 0xaa0 | 0xc | 2);
    EXPECT_EQ(md->ppi_urw, 0u);
    EXPECT_EQ(md->ppi_uro, 1u);
}

TEST_F(pmap_fixture, enter_without_pv_entries_fails_or_panics) {
    boot();
    pmap* pm = current_user();
    host::pmap_env_fail_pv(true);
    EXPECT_EQ(pmap_enter(pm, 0x5000000, PG, VM_PROT_READ, VM_PROT_READ | PMAP_CANFAIL), 12);
    // The table made for the attempt went again.
    EXPECT_EQ(pm->pm_l2[0x05], nullptr);
    EXPECT_EQ(pm->pm_stats.resident_count, 2);
    HOST_EXPECT_PANIC(pmap_enter(pm, 0x5000000, PG, VM_PROT_READ, VM_PROT_READ), "pmap_enter: no pv entries");
}

TEST_F(pmap_fixture, reentering_a_writable_page_read_only_writes_it_back) {
    boot();
    pmap* pm = current_user();
    vaddr_t va = 0x20000;
    ASSERT_EQ(pmap_enter(pm, va, PG, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE), 0);
    (void)host::cpu_ops_take();
    ASSERT_EQ(pmap_enter(pm, va, PG, VM_PROT_READ, VM_PROT_READ), 0);
    EXPECT_EQ(user_pte(pm, va), PG | 0xaa0 | 0xc | 2);
    EXPECT_EQ(host::cpu_ops_take(), (ops_t{{"dcache_wb_range", va, 0x1000}, {"tlb_flushD_SE", va, 0}}));
    // Another physical page at the same address: the old one is unlinked,
    // written back, invalidated and its TLB entry flushed.
    ASSERT_EQ(pmap_enter(pm, va, PG + 0x1000, VM_PROT_READ, VM_PROT_READ), 0);
    EXPECT_EQ(pmap_md_page(PG)->ppi_pvlist, nullptr);
    EXPECT_EQ(host::cpu_ops_take(), (ops_t{{"dcache_inv_range", va, 0x1000}, {"tlb_flushD_SE", va, 0}}));
    EXPECT_EQ(pm->pm_stats.resident_count, 3);
}

TEST_F(pmap_fixture, dump_draws_one_character_per_page) {
    boot();
    pmap* pm = current_user();
    ASSERT_EQ(pmap_enter(pm, 0x1000, PG, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE), 0);
    ASSERT_EQ(pmap_enter(pmap_kernel(), 0xf1100000, PG, VM_PROT_READ, VM_PROT_READ), 0);  // aliases
    ASSERT_EQ(pmap_enter(pm, 0x3000, 0x300000, VM_PROT_READ, ARM32_MMAP_WRITECOMBINE), 0);
    (void)host::console_take();
    pmap_dump(pm);
    std::string out = host::console_take();
    char head[64];
    snprintf(head, sizeof head, "user pmap (%p): domain 1, l1 at %p\n", (void*)pm, (void*)static_l1.l1t_va);
    std::string want = head;
    want += "          |0000   |8000   |10000  |18000  |20000  |28000  |30000  |38000\n";
    // Vector page cached and kernel-only, the aliased page uncached, the
    // write-combining page bufferable; both user pages in lower case.
    want += "00000000: Fd.b" + std::string(59, '.') + ".\n";
    want += " pa 0x00400000: krw 0 kro 1 urw 1 uro 0\n";
    want += "     va 0xf1100000, flags 0x62\n";  // newest first
    want += "   * va 0x00001000, flags 0x6b\n";
    EXPECT_EQ(out, want);
}

namespace {
// How often a pool of that name is on the system's pool list.
int pools_named(const char* name) {
    int n = 0;
    for (pool* pp = pool_head.tqh_first; pp != nullptr; pp = pp->pr_poollist.tqe_next)
        if (pp->pr_wchan != nullptr && strcmp(pp->pr_wchan, name) == 0) n++;
    return n;
}
}  // namespace

TEST_F(pmap_fixture, pools_are_created_at_bootstrap_and_primed_later) {
    for (const char* name : {"pmappl", "pvepl", "l2dtblpl", "l2ptppl"}) EXPECT_EQ(pools_named(name), 0) << name;
    pmap_bootstrap(KVM, 0xfd000000);
    struct {
        const char* name;
        pool* pp;
        size_t size;
        unsigned align;
    } rows[] = {
        {"pmappl", &pmap_cache.pc_pool, sizeof(pmap), 1},
        {"pvepl", &pmap_pv_pool, sizeof(pv_entry), 1},
        {"l2dtblpl", &pmap_l2dtable_cache.pc_pool, sizeof(l2_dtable), 1},
        {"l2ptppl", &pmap_l2ptp_cache.pc_pool, 1024, 1024},
    };
    for (auto& r : rows) {
        EXPECT_EQ(pools_named(r.name), 1) << r.name;
        ASSERT_NE(r.pp->pr_wchan, nullptr) << r.name;
        EXPECT_STREQ(r.pp->pr_wchan, r.name);
        EXPECT_GE(r.pp->pr_size, r.size) << r.name;
        EXPECT_EQ(r.pp->pr_align % r.align, 0u) << r.name;
        EXPECT_EQ(r.pp->pr_minitems, 0u) << r.name;
    }
    EXPECT_EQ(pmap_l2ptp_cache.pc_pool.pr_size, 1024u);
    // pmap_init keeps 512 pv entries at hand, pmap_postinit 40 directories.
    pmap_init();
    EXPECT_EQ(pmap_pv_pool.pr_minitems, 512u);
    EXPECT_GE(pmap_pv_pool.pr_nitems, 512u);
    EXPECT_EQ(pmap_pv_pool.pr_nout, 0u);
    EXPECT_EQ(pmap_l2dtable_cache.pc_pool.pr_minitems, 0u);
    pmap_postinit();
    EXPECT_EQ(pmap_l2ptp_cache.pc_pool.pr_minitems, 16u);
    EXPECT_GE(pmap_l2ptp_cache.pc_pool.pr_nitems, 16u);
    EXPECT_EQ(pmap_l2dtable_cache.pc_pool.pr_minitems, 40u);
    EXPECT_GE(pmap_l2dtable_cache.pc_pool.pr_nitems, 40u);
    // The managed range is that of the physical segments.
    EXPECT_EQ(avail_start, ptoa(vm_physmem[0].avail_start));
    EXPECT_EQ(avail_end, ptoa(vm_physmem[vm_nphysseg - 1].avail_end));
    EXPECT_GT(avail_end, avail_start);
}

TEST_F(pmap_fixture, pv_entries_come_from_their_pool_and_go_back) {
    boot();
    pmap* pm = current_user();
    const uint32_t gets = pmap_pv_pool.pr_nget, puts = pmap_pv_pool.pr_nput;
    ASSERT_EQ(pmap_enter(pm, 0x20000, PG, VM_PROT_READ, VM_PROT_READ), 0);
    ASSERT_EQ(pmap_enter(pm, 0x21000, PG, VM_PROT_READ, VM_PROT_READ), 0);
    EXPECT_EQ(pmap_pv_pool.pr_nget - gets, 2u);
    EXPECT_EQ(pmap_pv_pool.pr_nout, 2u);
    // The kernel pmap's managed mappings have theirs too.
    ASSERT_EQ(pmap_enter(pmap_kernel(), 0xf1010000, PG + 0x2000, VM_PROT_READ, VM_PROT_READ), 0);
    EXPECT_EQ(pmap_pv_pool.pr_nout, 3u);
    std::vector<pv_entry*> freed = {pmap_md_page(PG)->ppi_pvlist, pmap_md_page(PG)->ppi_pvlist->pve_next,
                                    pmap_md_page(PG + 0x2000)->ppi_pvlist};
    pmap_remove(pm, 0x20000, 0x22000);
    pmap_remove(pmap_kernel(), 0xf1010000, 0xf1011000);
    EXPECT_EQ(pmap_pv_pool.pr_nput - puts, 3u);
    EXPECT_EQ(pmap_pv_pool.pr_nout, 0u);
    // An unmanaged page takes none.
    ASSERT_EQ(pmap_enter(pm, 0x20000, 0x300000, VM_PROT_READ, VM_PROT_READ), 0);
    EXPECT_EQ(pmap_pv_pool.pr_nout, 0u);
    // The freed entries are the pool's again and are handed out anew.
    ASSERT_EQ(pmap_enter(pm, 0x30000, PG + 0x3000, VM_PROT_READ, VM_PROT_READ), 0);
    pv_entry* again = pmap_md_page(PG + 0x3000)->ppi_pvlist;
    EXPECT_NE(std::find(freed.begin(), freed.end(), again), freed.end());
    EXPECT_EQ(pmap_pv_pool.pr_nout, 1u);
}

TEST_F(pmap_fixture, managed_page_records_are_the_vm_pages) {
    boot();
    // Every page of the segment has its record, whether free or not;
    // memory outside the segments has none.
    // The top pages went to the records themselves at boot.
    const paddr_t end = ptoa(vm_physmem[vm_nphysseg - 1].end);
    ASSERT_LT(end, host::phys_size);
    struct {
        paddr_t pa;
        bool managed;
    } rows[] = {
        {0, false}, {L1_PA, false}, {host::managed_base - PAGE_SIZE, false}, {host::managed_base, true},
        {host::managed_base + 0x1234, true}, {end - PAGE_SIZE, true}, {end, false}, {host::phys_size, false},
    };
    for (auto& r : rows) {
        vm_page* pg = uvm_phys_to_vm_page(r.pa);
        pmap_page_info* md = pmap_md_page(r.pa);
        EXPECT_EQ(md != nullptr, r.managed) << std::hex << r.pa;
        if (md == nullptr || pg == nullptr) continue;
        EXPECT_EQ(md, VM_PAGE_TO_PPI(pg)) << std::hex << r.pa;
        EXPECT_EQ(pmap_md_page_pa(md), r.pa & ~(paddr_t)PAGE_MASK) << std::hex << r.pa;
    }
}

TEST_F(pmap_fixture, a_vm_pages_mappings_are_reachable_through_it) {
    boot();
    pmap* a = current_user();
    pmap* b = pmap_create();
    // A page as the VM system hands it out.
    vm_page* pg = uvm_pagealloc_strat(nullptr, 0, nullptr, UVM_PGA_USERESERVE, UVM_PGA_STRAT_NORMAL, 0);
    ASSERT_NE(pg, nullptr);
    const paddr_t pa = VM_PAGE_TO_PHYS(pg);
    ASSERT_EQ(pmap_enter(a, 0x20000, pa, VM_PROT_READ, VM_PROT_READ), 0);
    ASSERT_EQ(pmap_enter(b, 0x40000, pa, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE | PMAP_WIRED), 0);
    std::vector<std::pair<pmap*, vaddr_t>> seen;
    for (pv_entry* pv = VM_PAGE_TO_PPI(pg)->ppi_pvlist; pv != nullptr; pv = pv->pve_next)
        seen.emplace_back(pv->pve_pmap, pv->pve_va);
    EXPECT_EQ(seen, (std::vector<std::pair<pmap*, vaddr_t>>{{b, 0x40000}, {a, 0x20000}}));
    EXPECT_EQ(VM_PAGE_TO_PPI(pg)->ppi_uro, 1u);
    EXPECT_EQ(VM_PAGE_TO_PPI(pg)->ppi_urw, 1u);
    // Taking every mapping away through the page empties its list and
    // the pool.
    pmap_page_protect(VM_PAGE_TO_PPI(pg), VM_PROT_NONE);
    EXPECT_EQ(VM_PAGE_TO_PPI(pg)->ppi_pvlist, nullptr);
    EXPECT_EQ(user_pte(a, 0x20000), 0u);
    EXPECT_EQ(pmap_pv_pool.pr_nout, 0u);
    pmap_destroy(b);
    uvm_pagefree(pg);
}

TEST_F(pmap_fixture, pmaps_and_directories_come_from_their_caches) {
    boot();
    pmap* pm = pmap_create();
    ASSERT_EQ(pmap_enter(pm, 0x5000000, PG, VM_PROT_READ, VM_PROT_READ), 0);
    l2_dtable* l2 = pm->pm_l2[0x05];
    ASSERT_NE(l2, nullptr);
    EXPECT_GT(pmap_l2dtable_cache.pc_pool.pr_nout, 0u);
    pmap_remove(pm, 0x5000000, 0x5001000);
    EXPECT_EQ(pm->pm_l2[0x05], nullptr);
    pmap_destroy(pm);
    // Freed objects stay cached and come back for the next user; a reused
    // pmap starts clean.
    pmap* again = pmap_create();
    EXPECT_EQ(again, pm);
    EXPECT_EQ(again->pm_l2[0x05], nullptr);
    ASSERT_EQ(pmap_enter(again, 0x5000000, PG, VM_PROT_READ, VM_PROT_READ), 0);
    EXPECT_EQ(again->pm_l2[0x05], l2);
    EXPECT_EQ(again->pm_l2[0x05]->l2d_occupancy, 1u);
    pmap_remove(again, 0x5000000, 0x5001000);
    pmap_destroy(again);
}

TEST_F(pmap_fixture, l2_tables_come_from_their_cache_clean_and_aligned) {
    boot();
    pmap* pm = current_user();
    const uint32_t out = pmap_l2ptp_cache.pc_pool.pr_nout;
    // Four tables side by side, as four 1 MB slots of one directory need.
    vaddr_t vas[] = {0x5000000, 0x5100000, 0x5200000, 0x5300000};
    std::vector<paddr_t> pas;
    for (vaddr_t va : vas) {
        ASSERT_EQ(pmap_enter(pm, va, PG, VM_PROT_READ, VM_PROT_READ), 0);
        l2_bucket* b = &pm->pm_l2[va >> 24]->l2d_bucket[(va >> 20) & 15];
        ASSERT_NE(b->l2b_va, nullptr);
        EXPECT_EQ(b->l2b_pa & 0x3ffu, 0u) << std::hex << va;
        EXPECT_EQ(b->l2b_va, static_cast<pt_entry_t*>(host::phys(b->l2b_pa))) << std::hex << va;
        EXPECT_EQ(pm->pm_l1->l1t_va[va >> 20] & ~0x3ffu, b->l2b_pa) << std::hex << va;
        pas.push_back(b->l2b_pa);
    }
    std::sort(pas.begin(), pas.end());
    EXPECT_EQ(std::unique(pas.begin(), pas.end()), pas.end());
    EXPECT_EQ(pmap_l2ptp_cache.pc_pool.pr_nout - out, 4u);
    const paddr_t first = pm->pm_l2[0x05]->l2d_bucket[0].l2b_pa;
    // An emptied table goes back; the next one handed out is clean.
    pmap_remove(pm, 0x5000000, 0x5001000);
    EXPECT_EQ(pm->pm_l2[0x05]->l2d_bucket[0].l2b_va, nullptr);
    ASSERT_EQ(pmap_enter(pm, 0x6000000, PG + 0x1000, VM_PROT_READ, VM_PROT_READ), 0);
    l2_bucket* b = &pm->pm_l2[0x06]->l2d_bucket[0];
    EXPECT_EQ(b->l2b_pa, first);
    pt_entry_t* t = b->l2b_va;
    int live = 0;
    for (int i = 0; i < L2_ENTRIES; i++) live += t[i] != 0;
    EXPECT_EQ(live, 1);
    EXPECT_EQ(pmap_pv_pool.pr_nout, 4u);
}

TEST_F(pmap_fixture, growkernel_takes_its_table_pages_from_the_vm_system) {
    boot();
    const int64_t free_before = uvmexp.free;
    const int kmpages_before = pmap_kmpages;
    // Five new 1 MB slots need five tables: at least one fresh page.
    ASSERT_EQ(pmap_growkernel(0xf1900000), 0xf1900000u);
    const ops_t ops = host::cpu_ops_take();
    const int64_t taken = free_before - uvmexp.free;
    EXPECT_GE(taken, 1);
    std::vector<paddr_t> pages;
    for (int slot = 4; slot <= 8; slot++) {
        const paddr_t pa = pmap_kernel()->pm_l2[0xf1]->l2d_bucket[slot].l2b_pa & ~(paddr_t)PAGE_MASK;
        if (std::find(pages.begin(), pages.end(), pa) == pages.end()) pages.push_back(pa);
        vm_page* pg = uvm_phys_to_vm_page(pa);
        ASSERT_NE(pg, nullptr) << slot;
        EXPECT_EQ(pg->pqflags & PQ_FREE, 0) << slot;
    }
    EXPECT_LE(taken, (int64_t)pages.size());
    // Table pages taken once the pmap is up are marked and counted.
    EXPECT_EQ(pmap_kmpages - kmpages_before, taken);
    int marked = 0;
    for (paddr_t pa : pages) marked += (pmap_md_page(pa)->ppi_attrs & PVF_KMPAGE) != 0;
    EXPECT_EQ(marked, taken);
    // Each fresh page is cleared with the page routine where it was entered.
    int cleared = 0;
    for (const cpu_op& o : ops) {
        if (o.name != "bzero_page") continue;
        cleared++;
        EXPECT_EQ(o.len, (unsigned long)PAGE_SIZE);
        paddr_t pa;
        ASSERT_TRUE(pmap_extract(pmap_kernel(), o.a, &pa)) << std::hex << o.a;
        EXPECT_NE(std::find(pages.begin(), pages.end(), pa), pages.end()) << std::hex << pa;
    }
    EXPECT_EQ(cleared, taken);
}

// Raw I/O's window: the VM system's submap and the process's pmap, as far
// as vmapbuf reaches them.
namespace {
struct km_call {
    struct vm_map* map;
    vaddr_t addr;
    vsize_t size, align;
    int flags;
};
std::vector<km_call> km_allocs, km_frees;
int phys_map_store;
constexpr vaddr_t WINDOW = 0xf1180000;  // free kernel space under the boot L2 table
pmap* proc_pmap;
}  // namespace

extern "C" {
struct vm_map* phys_map = reinterpret_cast<struct vm_map*>(&phys_map_store);
}
// Wired kernel pages (the pv pool's before pmap_init) are host pages; raw
// I/O's window from phys_map; any other map's address space (the pager's)
// from the VM double.
vaddr_t uvm_km_alloc(struct vm_map* map, vsize_t size, vsize_t align, int flags) {
    if ((flags & 0x7) == 0x1) {
        alignas(PAGE_SIZE) static uint8_t pages[64][PAGE_SIZE];  // the pool keeps them for the run
        static size_t used;
        if (size != PAGE_SIZE || used == 64) return 0;
        return reinterpret_cast<vaddr_t>(pages[used++]);
    }
    if (map != phys_map) return host::uvm_km_va_alloc(size, align, flags);
    km_allocs.push_back({map, WINDOW, size, align, flags});
    return WINDOW;
}
void uvm_km_free(struct vm_map* map, vaddr_t addr, vsize_t size, int flags) {
    if ((flags & 0x7) == 0x1) return;
    if (map != phys_map) return;
    km_frees.push_back({map, addr, size, 0, flags});
}
struct pmap* fault_proc_pmap(struct proc*) { return proc_pmap; }

TEST_F(pmap_fixture, vmapbuf_maps_the_user_pages_in_the_window_and_vunmapbuf_gives_them_back) {
    boot();
    km_allocs.clear();
    km_frees.clear();
    proc_pmap = current_user();
    const paddr_t pg2 = PG + 3 * PAGE_SIZE;  // not next to PG: each page is looked up
    ASSERT_EQ(pmap_enter(proc_pmap, 0x20000, PG, VM_PROT_READ | VM_PROT_WRITE, 0), 0);
    ASSERT_EQ(pmap_enter(proc_pmap, 0x21000, pg2, VM_PROT_READ | VM_PROT_WRITE, 0), 0);
    const int colour_mask = uvmexp.color_mask;
    uvmexp.color_mask = 3;

    // 0x20 bytes from 0x10 below a page end: two pages, offset kept.
    buf b{};
    b.b_flags = B_PHYS;
    b.b_data = reinterpret_cast<void*>(0x20ff0);
    EXPECT_EQ(vmapbuf(&b, 0x20), 0);
    uvmexp.color_mask = colour_mask;
    ASSERT_EQ(km_allocs.size(), 1u);
    EXPECT_EQ(km_allocs[0].map, phys_map);
    EXPECT_EQ(km_allocs[0].size, 2 * PAGE_SIZE);
    EXPECT_EQ(km_allocs[0].align, 0x20u & 3);  // the user page's colour
    EXPECT_EQ(km_allocs[0].flags, UVM_KMF_VAONLY | UVM_KMF_WAITVA | UVM_KMF_COLORMATCH);
    EXPECT_EQ(b.b_data, reinterpret_cast<void*>(WINDOW + 0xff0));
    EXPECT_EQ(b.b_saveaddr, reinterpret_cast<void*>(0x20ff0));
    paddr_t pa = 0;
    EXPECT_TRUE(pmap_extract(pmap_kernel(), WINDOW + 0xff0, &pa));
    EXPECT_EQ(pa, PG + 0xff0);
    EXPECT_TRUE(pmap_extract(pmap_kernel(), WINDOW + PAGE_SIZE + 8, &pa));
    EXPECT_EQ(pa, pg2 + 8);
    EXPECT_FALSE(pmap_extract(pmap_kernel(), WINDOW + 2 * PAGE_SIZE, nullptr));

    vunmapbuf(&b, 0x20);
    EXPECT_FALSE(pmap_extract(pmap_kernel(), WINDOW, nullptr));
    EXPECT_FALSE(pmap_extract(pmap_kernel(), WINDOW + PAGE_SIZE, nullptr));
    ASSERT_EQ(km_frees.size(), 1u);
    EXPECT_EQ(km_frees[0].map, phys_map);
    EXPECT_EQ(km_frees[0].addr, WINDOW);
    EXPECT_EQ(km_frees[0].size, 2 * PAGE_SIZE);
    EXPECT_EQ(b.b_data, reinterpret_cast<void*>(0x20ff0));
    EXPECT_EQ(b.b_saveaddr, nullptr);
    proc_pmap = nullptr;
}

TEST_F(pmap_fixture, vmapbuf_and_vunmapbuf_refuse_a_buffer_that_is_not_physical_io) {
    boot();
    buf b{};
    b.b_flags = B_RAW | B_READ;  // raw read only
    b.b_data = reinterpret_cast<void*>(0x20000);
    HOST_EXPECT_PANIC(vmapbuf(&b, 16), "vmapbuf");
    HOST_EXPECT_PANIC(vunmapbuf(&b, 16), "vunmapbuf");
    EXPECT_EQ(b.b_data, reinterpret_cast<void*>(0x20000));
}

TEST_F(pmap_fixture, pv_pages_before_pmap_init_are_wired_kernel_pages_kept_for_reuse) {
    boot();
    const bool was = pmap_initialized;
    pmap_initialized = false;
    struct pool* pp = nullptr;  // the bootstrap pages do not look at the pool
    void* p1 = pmap_bootstrap_pv_allocator.pa_alloc(pp, PR_NONBLOCK);
    void* p2 = pmap_bootstrap_pv_allocator.pa_alloc(pp, PR_NONBLOCK);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p1) % PAGE_SIZE, 0u);
    pmap_bootstrap_pv_allocator.pa_free(pp, p1);
    EXPECT_EQ(pmap_bootstrap_pv_allocator.pa_alloc(pp, PR_NONBLOCK), p1);  // the freed page again
    // After pmap_init a bootstrap page still goes back on the list.
    pmap_initialized = true;
    pmap_bootstrap_pv_allocator.pa_free(pp, p2);
    pmap_initialized = false;
    EXPECT_EQ(pmap_bootstrap_pv_allocator.pa_alloc(pp, PR_NONBLOCK), p2);
    pmap_initialized = was;
}
