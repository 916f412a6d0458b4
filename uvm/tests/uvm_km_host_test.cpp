// Kernel memory on the host, over doubles of everything below it: the map
// operations, the arenas, the physical pages and the kernel pmap.  The
// doubles record what kernel memory asks of them and keep just enough
// state (mappings by address, free pages, arena space) to show what is
// left behind.

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <machine/cpu.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/vmem.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"

namespace {

// Exercises kernel memory setup, allocation, release, submaps and arena backing on one thread,
// with link-time doubles that write into a single world reached through W. The fixture points W at
// its own world, resets the globals it relies on and marks the pages free; boot() then runs the
// bootstrap and clears its map traces, so a test sees its own requests. Tests compare returned
// addresses with the recorded calls and with what is left behind: mappings in kmap, pages counted
// by free_left, space in the arenas. A panic becomes this exception, so the code after it does not
// run and a test can read its text.
struct panic_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bottom of the kernel map. Subtracting it from an address gives the page's offset in the kernel
// object, which the tests use for colours and swap indexes.
constexpr vaddr_t KBASE = VM_MIN_KERNEL_ADDRESS;
// Covers the largest request here, 40 pages. Tests compare free_left with it to show that the
// pages came back.
constexpr int NPAGES = 64;

struct mapping {
    paddr_t pa;
    int prot;
    unsigned flags;
};
// Shared by uvm_map and uvm_map_prepare. For uvm_map, start is the address the double settled on;
// for uvm_map_prepare it is the address that was asked for, recorded even if the request is then
// refused.
struct map_call {
    struct vm_map* map;
    vaddr_t start;
    vsize_t size;
    struct uvm_object* obj;
    voff_t off;
    vsize_t align;
    uint32_t word;
};
struct unmap_call {
    struct vm_map* map;
    vaddr_t start, end;
    int flags;
};
// One attempt to get a page, recorded before its outcome is known, so a retry after a wait shows
// as a second record with the same offset.
struct alloc_call {
    voff_t off;
    int flags;
};

struct world {
    // Kernel pmap.
    std::map<vaddr_t, mapping> kmap;
    // Kept in call order, so a test can see how a long removal was cut into batches.
    std::vector<std::pair<vaddr_t, vsize_t>> kremoves;
    int updates = 0;
    vaddr_t grown_to = 0;
    // Pages.
    struct vm_page pages[NPAGES];
    // May be set below the number of unused pages to act out a shortage: at 0 the allocator fails
    // even if pages[] still has free ones.
    int free_left = NPAGES;  // pages the allocator will still hand out
    std::vector<alloc_call> allocs;
    int waits = 0;
    std::string last_wait;
    // Spent by one wait and then reset to 0, so a second wait with nothing more to give panics
    // instead of leaving the caller in an endless retry.
    int wait_frees = 0;  // pages a wait makes available
    bool reclaimable = true;
    // Keyed by byte offset in the kernel object, while swslots below is keyed by page index; a
    // test that fills both has to convert.
    std::map<voff_t, struct vm_page*> kobj_pages;
    std::map<int, int> swslots;  // page index -> slot
    std::vector<int> dropped;
    // Maps.
    std::vector<map_call> maps;
    std::vector<map_call> prepares;
    std::vector<unmap_call> unmaps;
    // Where a searched request on this map goes next. Unmapping does not move it back, so
    // addresses are not reused within a test.
    std::map<struct vm_map*, vaddr_t> next_va;
    bool map_fails = false;
    int submaps = 0;
    // Objects.
    std::vector<int> uao_flags;
    // Arenas.
    struct arena {
        std::string name;
        vmem_addr_t base;
        // For an arena with a source, the same bytes are counted here and in the source too, and
        // both must come back to their old values after a free.
        vmem_size_t size, inuse;
        vmem_size_t qcache_max;
        // When set, space comes from that arena and this one's own base, size and next are not
        // consulted.
        struct vmem* source;
        // Moves up only. Freed space lowers inuse but its addresses are not handed out again.
        vmem_addr_t next;
    };
    std::map<struct vmem*, arena> arenas;
    bool vmem_fails = false;
    int pool_inits = 0;
    struct vmem* vmem_base = nullptr;
};
// The doubles have fixed kernel signatures and no argument to carry state, so they find it here.
// It is valid while the fixture that set it is alive.
world* W;

struct uvm_object kobj_store;
kmutex_t kobj_lock;
struct lwp test_lwp;

// The doubles' own mark for an unused page: 0xffff when free, 0 once handed out. A zeroed page
// therefore counts as allocated.
bool page_is_free(const struct vm_page* pg) { return pg->pqflags == 0xffff; }

}  // namespace

// ---- Machine and kernel basics.
struct cpu_info cpu_info_store;
struct cpu_info** cpu_infos;
struct pmap kernel_pmap_store;
struct uvmexp uvmexp;
struct uvm uvm;
vaddr_t uvm_maxkaddr;
kmutex_t uvm_pageqlock;
kmutex_t uvm_swap_data_lock;
int physmem;

// Throwing keeps the promise that panic does not return, and unwinds to the test. The message is
// cut at 255 characters, longer than the texts compared here.
extern "C" void panic(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw panic_error(buf);
}
bool kpreempt(uintptr_t) { return false; }
extern "C" {
// The slow paths of the mutex. With a single thread nobody else can hold a lock, so getting here
// means a lock was left held or released without being taken.
void mutex_vector_enter(kmutex_t*) { ADD_FAILURE() << "contended mutex in a one-thread test"; }
void mutex_vector_exit(kmutex_t*) { ADD_FAILURE() << "mutex released by a non-owner"; }
}
// No other thread exists to wake a sleeper, so the sleep is reported as a failure and returns at
// once to let the test finish.
int mtsleep(const void*, int, const char*, int, kmutex_t*) {
    ADD_FAILURE() << "slept on a page";
    return 0;
}

// ---- Kernel pmap.
void pmap_kenter_pa(vaddr_t va, paddr_t pa, int prot, u_int flags) {
    // kmap holds one mapping per address, so a second entry would silently replace the first and
    // hide a leaked page.
    if (W->kmap.count(va)) ADD_FAILURE() << "entered twice at " << std::hex << va;
    W->kmap[va] = {pa, prot, flags};
}
// Erases the keys in [va, va + len) and passes over addresses with no mapping, so a range with
// holes is accepted. The pages themselves are not freed; that is left to the caller.
void pmap_kremove(vaddr_t va, vsize_t len) {
    W->kremoves.push_back({va, len});
    W->kmap.erase(W->kmap.lower_bound(va), W->kmap.lower_bound(va + len));
}
// Leaves *pap untouched when nothing is mapped, so a caller must look at the result first.
bool pmap_extract(struct pmap* pm, vaddr_t va, paddr_t* pap) {
    EXPECT_EQ(pm, pmap_kernel());
    auto it = W->kmap.find(va);
    if (it == W->kmap.end()) return false;
    *pap = it->second.pa;
    return true;
}
// Unlike pmap_kremove this leaves no trace in kremoves, so batch checks count that call alone.
void pmap_remove(struct pmap* pm, vaddr_t sva, vaddr_t eva) {
    W->kmap.erase(W->kmap.lower_bound(sva), W->kmap.lower_bound(eva));
}
void pmap_update(struct pmap*) { W->updates++; }
// Grants exactly what was asked, which is why the bootstrap test can expect uvm_maxkaddr to end
// level with the kmem region.
vaddr_t pmap_growkernel(vaddr_t maxkvaddr) {
    W->grown_to = maxkvaddr;
    return maxkvaddr;
}
void pmap_reference(struct pmap*) {}

// ---- Physical pages.
extern "C" {
struct vm_page* uvm_pagealloc_strat(struct uvm_object* obj, voff_t off, struct vm_anon* anon, int flags, int strat,
                                    int free_list) {
    // Wired kernel pages belong to no object; the offset passed with them serves for the colour.
    EXPECT_EQ(obj, nullptr);
    // Recorded before the shortage check so failed attempts are visible. The flags are kept but
    // not acted on: a request for a zeroed page clears nothing.
    W->allocs.push_back({off, flags});
    if (W->free_left == 0) return nullptr;
    for (auto& pg : W->pages)
        if (page_is_free(&pg)) {
            W->free_left--;
            pg.pqflags = 0;
            // Handed out busy, so the wired test can check that the caller cleared the mark before
            // leaving the page mapped.
            pg.flags = PG_BUSY | PG_CLEAN;
            return &pg;
        }
    return nullptr;
}
void uvm_pagefree(struct vm_page* pg) {
    // Without this check a double free would raise free_left past the real number of free pages
    // and could cancel out a leak in the final count.
    if (page_is_free(pg)) throw panic_error("page freed twice");
    pg->pqflags = 0xffff;
    W->free_left++;
}
struct vm_page* uvm_pagelookup(struct uvm_object* obj, voff_t off) {
    EXPECT_EQ(obj, &kobj_store);
    auto it = W->kobj_pages.find(off);
    return it == W->kobj_pages.end() ? nullptr : it->second;
}
// Matches the page's base address exactly; an address inside a page finds nothing.
struct vm_page* uvm_phys_to_vm_page(paddr_t pa) {
    for (auto& pg : W->pages)
        if (pg.pa == pa) return &pg;
    return nullptr;
}
void uvm_wait(const char* wmsg) {
    W->waits++;
    W->last_wait = wmsg;
    // Returning here without new pages would send the caller round its retry loop for good.
    if (W->wait_frees == 0) throw panic_error("waited with nothing to wake it");
    W->free_left += W->wait_frees;
    W->wait_frees = 0;
}
bool uvm_reclaimable(void) { return W->reclaimable; }
void uvmpdpol_estimatepageable(int* active, int* inactive) {
    *active = 70;
    *inactive = 80;
}

// ---- Objects.
struct uvm_object* uao_create(vsize_t size, int flags) {
    EXPECT_EQ(size, UVM_KERNEL_OBJECT_SIZE);
    W->uao_flags.push_back(flags);
    // Code that walks the object locks it through this pointer, so it has to be set before the
    // object is handed out.
    kobj_store.vmobjlock = &kobj_lock;
    return &kobj_store;
}
// Slot 0 stands for no slot, which is also the answer for a page the test never listed.
int uao_find_swslot(struct uvm_object*, int idx) {
    auto it = W->swslots.find(idx);
    return it == W->swslots.end() ? 0 : it->second;
}
// Recorded even if the page has no slot, so dropped counts calls and not slots released.
void uao_dropswap(struct uvm_object*, int idx) {
    W->dropped.push_back(idx);
    W->swslots.erase(idx);
}

// ---- Maps.
void uvm_map_setup(struct vm_map* map, vaddr_t vmin, vaddr_t vmax, int flags) {
    *map = {};
    // The header's fields are crossed: its end is the map's lowest address and its start the
    // highest, which is how vm_map_min and vm_map_max read them.
    map->header.end = vmin;
    map->header.start = vmax;
    map->flags = flags;
    W->next_va[map] = vmin;
}
int uvm_map_prepare(struct vm_map* map, vaddr_t start, vsize_t size, struct uvm_object* uobj, voff_t uoffset,
                    vsize_t align, uint32_t flags, struct map_prepared* args) {
    W->prepares.push_back({map, start, size, uobj, uoffset, align, flags});
    // The last test catches a range that wraps past the top of the address space, where start +
    // size comes out small and would pass the upper bound.
    if (start < vm_map_min(map) || start + size > vm_map_max(map) || start + size < start) return ENOMEM;
    args->start = start;
    args->size = size;
    return 0;
}
// Takes the range saved by uvm_map_prepare and moves next_va beyond it, so later searched requests
// land above what the bootstrap reserved.
int uvm_map_enter(struct vm_map* map, const struct map_prepared* args, struct vm_map_entry* entry) {
    entry->start = args->start;
    entry->end = args->start + args->size;
    W->next_va[map] = entry->end;
    return 0;
}
// A forced failure returns before anything is recorded or moved. A fixed request keeps its address
// and others take the next one; alignment is recorded but not applied.
int uvm_map(struct vm_map* map, vaddr_t* startp, vsize_t size, struct uvm_object* uobj, voff_t uoffset,
            vsize_t align, uint32_t flags) {
    if (W->map_fails) return ENOMEM;
    vaddr_t va = (flags & UMF_FIXED) ? *startp : W->next_va[map];
    W->maps.push_back({map, va, size, uobj, uoffset, align, flags});
    W->next_va[map] = va + size;
    *startp = va;
    return 0;
}
// Only a record. Mappings and pages are not touched, so whatever the caller failed to remove first
// stays visible in kmap and free_left.
void uvm_unmap1(struct vm_map* map, vaddr_t start, vaddr_t end, int flags) {
    W->unmaps.push_back({map, start, end, flags});
}
int uvm_map_submap(struct vm_map*, vaddr_t, vaddr_t, struct vm_map*) {
    W->submaps++;
    return 0;
}
}

// ---- Allocators.
void pool_subsystem_init(void) { W->pool_inits++; }
void kmem_init(void) {}
void* kmem_alloc(size_t size, int) { return calloc(1, size); }
extern "C" {
// The import and release functions are dropped: the doubles follow the source pointer directly.
vmem_t* vmem_init(vmem_t* vm, const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                  vmem_import_t* importfn, vmem_release_t* releasefn, vmem_t* source, vmem_size_t qcache_max,
                  int flags, int ipl) {
    EXPECT_EQ(quantum, 4096u);
    EXPECT_EQ(ipl, SPL_VM);
    // In field order: nothing in use yet, and next starts at base.
    W->arenas[vm] = {name, base, size, 0, qcache_max, source, base};
    return vm;
}
int vmem_alloc(vmem_t* vm, vmem_size_t size, int flags, vmem_addr_t* addrp) {
    // at() throws for an arena that was never initialised instead of making an empty one.
    auto& a = W->arenas.at(vm);
    if (W->vmem_fails) return ENOMEM;
    if (a.source != nullptr) {  // an arena without a span of its own imports
        const int error = vmem_alloc(a.source, size, flags, addrp);
        // The kva arena has size 0, so the space check below is left to the source; only the count
        // is kept here.
        if (error == 0) a.inuse += size;
        return error;
    }
    if (a.inuse + size > a.size) return ENOMEM;
    *addrp = a.next;
    a.next += size;
    a.inuse += size;
    return 0;
}
// Gives the space back along the same chain it came from, lowering the count in the arena and in
// its source.
void vmem_free(vmem_t* vm, vmem_addr_t addr, vmem_size_t size) {
    auto& a = W->arenas.at(vm);
    a.inuse -= size;
    if (a.source != nullptr) vmem_free(a.source, addr, size);
}
// A free or allocated mask alone gives that part; other masks give the whole size.
vmem_size_t vmem_size(vmem_t* vm, int typemask) {
    auto& a = W->arenas.at(vm);
    if (typemask == VMEM_FREE) return a.size - a.inuse;
    if (typemask == VMEM_ALLOC) return a.inuse;
    return a.size;
}
void vmem_subsystem_init(vmem_t* base) { W->vmem_base = base; }
}

namespace {

struct km_fixture : ::testing::Test {
    world w;
    void SetUp() override {
        W = &w;
        for (int i = 0; i < NPAGES; i++) {
            w.pages[i] = {};
            // Invented physical addresses one page apart, so page 3 is at 0x103000 and
            // uvm_phys_to_vm_page can find the page from a recorded mapping.
            w.pages[i].pa = 0x100000 + static_cast<paddr_t>(i) * PAGE_SIZE;
            w.pages[i].pqflags = 0xffff;
        }
        cpu_info_store.ci_curlwp = &test_lwp;
        uvmexp = {};
        uvmexp.pagesize = PAGE_SIZE;
        // These globals outlive a test. The first test asks about starvation before an arena
        // exists, which needs kmem_arena to be null.
        kernel_map = nullptr;
        kmem_arena = nullptr;
        kmem_va_arena = nullptr;
        nkmempages = 0;
        // 8 MB above the base, below the end of the 64 MB kmem region, so the bootstrap has to
        // grow the page tables.
        uvm_maxkaddr = KBASE + 0x800000;
        // Counted in pages: 256 pages of 4 KB are 1 MB, so this is 96 MB of RAM.
        physmem = 96 * 256;
    }
    // The default first free address is 123 bytes into a page, so each booted test also depends on
    // the bootstrap rounding it up. The traces cleared here are the ones later tests count from
    // zero.
    void boot(vaddr_t first_free = KBASE + 0x400000 + 123, vaddr_t end = 0xffff0000) {
        uvm_km_bootstrap(first_free, end);
        w.maps.clear();
        w.prepares.clear();
        w.updates = 0;
    }
    int mapped_pages() const { return static_cast<int>(w.kmap.size()); }
};

TEST_F(km_fixture, bootstrap_reserves_the_image_and_kmem_and_builds_the_arenas) {
    EXPECT_FALSE(uvm_km_va_starved_p());  // before the arena exists
    uvm_km_bootstrap(KBASE + 0x400000 + 123, 0xffff0000);
    ASSERT_EQ(w.prepares.size(), 2u);
    EXPECT_EQ(w.prepares[0].start, KBASE);
    EXPECT_EQ(w.prepares[0].size, 0x401000u);  // up to the first free page
    EXPECT_EQ(w.prepares[1].start, KBASE + 0x401000);
    // 16384 pages of 4 KB make 64 MB, starting where the image reservation ends.
    EXPECT_EQ(w.prepares[1].size, 16384u * 4096);  // 96 MB of RAM
    for (const auto& p : w.prepares) {
        EXPECT_EQ(p.obj, nullptr);
        EXPECT_EQ(p.word, UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM, UMF_FIXED | UMF_NOMERGE));
    }
    ASSERT_NE(kernel_map, nullptr);
    EXPECT_EQ(vm_map_min(kernel_map), KBASE);
    EXPECT_EQ(vm_map_max(kernel_map), 0xffff0000u);
    EXPECT_TRUE(kernel_map->flags & VMMF_PAGEABLE);
    EXPECT_EQ(kernel_map->pmap, pmap_kernel());
    EXPECT_EQ(kmembase, KBASE + 0x401000);
    EXPECT_EQ(kmemsize, 16384u * 4096);
    ASSERT_EQ(w.uao_flags.size(), 1u);
    EXPECT_EQ(w.uao_flags[0], UAO_FLAG_KERNOBJ);
    EXPECT_EQ(uvm_kernel_object, &kobj_store);
    EXPECT_EQ(w.pool_inits, 1);

    ASSERT_NE(kmem_arena, nullptr);
    ASSERT_NE(kmem_va_arena, nullptr);
    const auto& kmem = w.arenas.at(kmem_arena);
    EXPECT_EQ(kmem.name, "kmem");
    EXPECT_EQ(kmem.base, kmembase);
    EXPECT_EQ(kmem.size, kmemsize);
    EXPECT_EQ(kmem.qcache_max, 0u);
    EXPECT_EQ(w.vmem_base, kmem_arena);
    const auto& kva = w.arenas.at(kmem_va_arena);
    EXPECT_EQ(kva.name, "kva");
    // The kva arena owns no span and imports from kmem, so its own size stays 0. Its quantum cache
    // goes up to 16 pages, while kmem has none.
    EXPECT_EQ(kva.size, 0u);
    EXPECT_EQ(kva.source, kmem_arena);
    EXPECT_EQ(kva.qcache_max, 16u * 4096);
    // The page tables are grown over the whole kmem region.
    EXPECT_EQ(w.grown_to, kmembase + kmemsize);
    EXPECT_EQ(uvm_maxkaddr, kmembase + kmemsize);
    EXPECT_FALSE(uvm_km_va_starved_p());
}

// With the first free address at the base there is no image to reserve, so a single reservation is
// left. Half the RAM of the other test also lowers the quantum cache limit from 16 pages to 4.
TEST_F(km_fixture, bootstrap_without_an_image_starts_kmem_at_the_base) {
    physmem = 48 * 256;
    uvm_km_bootstrap(KBASE, 0xffff0000);
    ASSERT_EQ(w.prepares.size(), 1u);
    EXPECT_EQ(kmembase, KBASE);
    EXPECT_EQ(w.arenas.at(kmem_va_arena).qcache_max, 4u * 4096);
}

TEST_F(km_fixture, bootstrap_panics_when_kmem_does_not_fit) {
    try {
        uvm_km_bootstrap(KBASE + 0x400000, KBASE + 0x1000000);  // 12 MB left for 64 MB
        FAIL() << "no panic";
    } catch (const panic_error& e) {
        EXPECT_STREQ(e.what(), "uvm_km_bootstrap: could not reserve kernel kmem");
    }
    // The panic comes before the arenas are made, so no arena is left describing space that was
    // not reserved.
    EXPECT_EQ(kmem_arena, nullptr);
}

TEST_F(km_fixture, wired_allocation_maps_colour_matched_pages) {
    boot();
    struct {
        int flags;
        int want_prot;
        // A request that may not wait may use the page reserve, and a zeroed one passes that wish
        // to the page allocator.
        int want_pgaflags;
    } cases[] = {
        {UVM_KMF_WIRED, VM_PROT_READ | VM_PROT_WRITE, UVM_FLAG_COLORMATCH},
        {UVM_KMF_WIRED | UVM_KMF_EXEC, VM_PROT_ALL, UVM_FLAG_COLORMATCH},
        {UVM_KMF_WIRED | UVM_KMF_ZERO, VM_PROT_READ | VM_PROT_WRITE, UVM_FLAG_COLORMATCH | UVM_PGA_ZERO},
        {UVM_KMF_WIRED | UVM_KMF_NOWAIT, VM_PROT_READ | VM_PROT_WRITE, UVM_FLAG_COLORMATCH | UVM_PGA_USERESERVE},
    };
    for (const auto& c : cases) {
        w.allocs.clear();
        w.maps.clear();
        // 100 bytes short of three pages, so the size has to be rounded up before mapping.
        const vaddr_t va = uvm_km_alloc(kernel_map, 3 * PAGE_SIZE - 100, 0, c.flags);
        ASSERT_NE(va, 0u);
        ASSERT_EQ(w.maps.size(), 1u);
        EXPECT_EQ(w.maps[0].size, 3u * PAGE_SIZE);
        EXPECT_EQ(w.maps[0].obj, nullptr);
        EXPECT_EQ(w.maps[0].off, UVM_UNKNOWN_OFFSET);
        // The map entry allows full protection whatever the request; the narrower protection is
        // applied to the page mappings, checked below.
        EXPECT_EQ(w.maps[0].word & 0xffff, UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM, 0));
        // NOWAIT reaches the map unchanged, while WIRED, EXEC and ZERO must not leak into the map
        // flags.
        EXPECT_EQ(w.maps[0].word & ~0xffffu, static_cast<uint32_t>(c.flags & UVM_KMF_NOWAIT));
        ASSERT_EQ(w.allocs.size(), 3u);
        for (int i = 0; i < 3; i++) {
            const vaddr_t pva = va + i * PAGE_SIZE;
            EXPECT_EQ(w.allocs[i].off, pva - KBASE);  // colour of the kernel-object offset
            EXPECT_EQ(w.allocs[i].flags, c.want_pgaflags);
            ASSERT_TRUE(w.kmap.count(pva));
            EXPECT_EQ(w.kmap[pva].prot, c.want_prot);
            EXPECT_EQ(w.kmap[pva].flags, static_cast<unsigned>(PMAP_KMPAGE));
            EXPECT_FALSE(uvm_phys_to_vm_page(w.kmap[pva].pa)->flags & PG_BUSY);
        }
        EXPECT_GE(w.updates, 1);
        // Freed with the same unrounded size. If free did not round as alloc does, the last page
        // would stay mapped and free_left would end one short.
        uvm_km_free(kernel_map, va, 3 * PAGE_SIZE - 100, UVM_KMF_WIRED);
        EXPECT_EQ(mapped_pages(), 0);
        EXPECT_EQ(w.free_left, NPAGES);
        ASSERT_FALSE(w.unmaps.empty());
        EXPECT_EQ(w.unmaps.back().start, va);
        EXPECT_EQ(w.unmaps.back().end, va + 3 * PAGE_SIZE);
        // The pages are already gone by now, so the map is asked to give back addresses and
        // nothing else.
        EXPECT_EQ(w.unmaps.back().flags, UMF_VAONLY);
    }
}

// The no-wait request fails although memory could be reclaimed; the may-fail one fails because it
// could not. Both have taken two pages by then and must return them along with the address range.
TEST_F(km_fixture, a_failed_wired_request_leaves_no_mapping) {
    boot();
    struct {
        int flags;
        bool reclaimable;
    } cases[] = {
        {UVM_KMF_WIRED | UVM_KMF_NOWAIT, true},
        {UVM_KMF_WIRED | UVM_KMF_CANFAIL, false},
    };
    for (const auto& c : cases) {
        w.free_left = 2;  // memory pressure: two pages for a four-page request
        w.reclaimable = c.reclaimable;
        w.unmaps.clear();
        w.maps.clear();
        EXPECT_EQ(uvm_km_alloc(kernel_map, 4 * PAGE_SIZE, 0, c.flags), 0u) << c.flags;
        EXPECT_EQ(mapped_pages(), 0) << c.flags;
        EXPECT_EQ(w.free_left, 2) << "pages kept";
        EXPECT_EQ(w.waits, 0);
        ASSERT_EQ(w.unmaps.size(), 1u);
        EXPECT_EQ(w.unmaps[0].start, w.maps[0].start);
        // The whole four-page range is released, not just the two pages that had been filled.
        EXPECT_EQ(w.unmaps[0].end, w.maps[0].start + 4 * PAGE_SIZE);
        w.free_left = NPAGES;
    }
}

// The one free page plus three from the wait are exactly the four needed. That makes five
// attempts: page 0, page 1 refused, then pages 1, 2 and 3.
TEST_F(km_fixture, a_wired_request_that_may_wait_waits_for_pages) {
    boot();
    w.free_left = 1;
    w.wait_frees = 3;
    w.reclaimable = true;  // may-fail still waits while waiting can help
    const vaddr_t va = uvm_km_alloc(kernel_map, 4 * PAGE_SIZE, 0, UVM_KMF_WIRED | UVM_KMF_CANFAIL);
    ASSERT_NE(va, 0u);
    EXPECT_EQ(w.waits, 1);
    EXPECT_EQ(w.last_wait, "km_getwait2");
    EXPECT_EQ(mapped_pages(), 4);
    // The failed attempt was for the second page, tried again at its own
    // offset.
    ASSERT_EQ(w.allocs.size(), 5u);
    EXPECT_EQ(w.allocs[1].off, w.allocs[2].off);
}

TEST_F(km_fixture, address_only_and_pageable_requests_map_no_pages) {
    boot();
    const vaddr_t va = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_VAONLY | UVM_KMF_WAITVA);
    const vaddr_t pva = uvm_km_alloc(kernel_map, 2 * PAGE_SIZE, 0, UVM_KMF_PAGEABLE);
    ASSERT_NE(va, 0u);
    ASSERT_NE(pva, 0u);
    EXPECT_EQ(mapped_pages(), 0);
    EXPECT_TRUE(w.allocs.empty());
    ASSERT_EQ(w.maps.size(), 2u);
    EXPECT_EQ(w.maps[0].obj, nullptr);
    EXPECT_EQ(w.maps[0].word & UMF_WAITVA, static_cast<uint32_t>(UMF_WAITVA));
    // Pageable memory is backed by the kernel object, so its pages can come later; an address-only
    // range has no object at all.
    EXPECT_EQ(w.maps[1].obj, &kobj_store);
    w.map_fails = true;
    EXPECT_EQ(uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_WIRED), 0u);
}

TEST_F(km_fixture, freeing_pageable_memory_drops_swap_only_pages_from_swpgonly) {
    boot();
    const vaddr_t va = uvm_km_alloc(kernel_map, 4 * PAGE_SIZE, 0, UVM_KMF_PAGEABLE);
    // The page's index in the kernel object, as the swap slots are keyed; the resident pages below
    // use the byte offset instead.
    const int first = static_cast<int>((va - KBASE) >> PAGE_SHIFT);
    // Page 0 resident, page 1 resident with a slot too, pages 2 and 3 only
    // in swap.
    struct vm_page* p0 = uvm_pagealloc_strat(nullptr, 0, nullptr, 0, 0, 0);
    struct vm_page* p1 = uvm_pagealloc_strat(nullptr, 0, nullptr, 0, 0, 0);
    // Clears the busy mark the allocator set. A busy page would make the removal sleep, which the
    // mtsleep double reports as a failure.
    p0->flags = p1->flags = 0;
    w.kobj_pages[va - KBASE] = p0;
    w.kobj_pages[va - KBASE + PAGE_SIZE] = p1;
    w.swslots[first + 1] = 7;
    w.swslots[first + 2] = 8;
    w.swslots[first + 3] = 9;
    uvmexp.swpgonly = 5;
    uvm_km_free(kernel_map, va, 4 * PAGE_SIZE, UVM_KMF_PAGEABLE);
    // Pages 2 and 3 were only in swap, so 5 goes to 3. Page 1 also has a slot, but its resident
    // copy means it was not in that count.
    EXPECT_EQ(uvmexp.swpgonly, 3);
    EXPECT_TRUE(page_is_free(p0));
    EXPECT_TRUE(page_is_free(p1));
    EXPECT_TRUE(w.swslots.empty());
    // One call for each of the four pages, although page 0 had no slot.
    EXPECT_EQ(w.dropped.size(), 4u);
    EXPECT_EQ(w.unmaps.back().flags, UMF_VAONLY);
}

TEST_F(km_fixture, wired_removal_goes_in_batches_of_16_and_skips_holes) {
    boot();
    const vaddr_t va = uvm_km_alloc(kernel_map, 40 * PAGE_SIZE, 0, UVM_KMF_WIRED);
    ASSERT_NE(va, 0u);
    // Two holes: pages 3 and 20 were never mapped (or already removed).
    paddr_t pa3 = w.kmap[va + 3 * PAGE_SIZE].pa, pa20 = w.kmap[va + 20 * PAGE_SIZE].pa;
    // Removes the mapping but leaves the page allocated, so the removal meets an address with
    // nothing behind it.
    w.kmap.erase(va + 3 * PAGE_SIZE);
    w.kmap.erase(va + 20 * PAGE_SIZE);
    w.kremoves.clear();
    uvm_km_pgremove_intrsafe(kernel_map, va, va + 40 * PAGE_SIZE);
    // 40 pages go as 16, 16 and 8. The holes lie in the first and second batches and do not
    // shorten or split them.
    ASSERT_EQ(w.kremoves.size(), 3u);
    EXPECT_EQ(w.kremoves[0], std::make_pair(va, vsize_t{16 * PAGE_SIZE}));
    EXPECT_EQ(w.kremoves[1], std::make_pair(va + 16 * PAGE_SIZE, vsize_t{16 * PAGE_SIZE}));
    EXPECT_EQ(w.kremoves[2], std::make_pair(va + 32 * PAGE_SIZE, vsize_t{8 * PAGE_SIZE}));
    EXPECT_EQ(mapped_pages(), 0);
    EXPECT_EQ(w.free_left, NPAGES - 2);  // the two unmapped pages were not freed
    EXPECT_FALSE(page_is_free(uvm_phys_to_vm_page(pa3)));
    EXPECT_FALSE(page_is_free(uvm_phys_to_vm_page(pa20)));
}

TEST_F(km_fixture, arena_pages_come_and_go_with_their_space) {
    boot();
    uintptr_t va = 0;
    ASSERT_EQ(uvm_km_kmem_alloc(kmem_va_arena, 2 * PAGE_SIZE, VM_SLEEPOK, &va), 0);
    EXPECT_EQ(mapped_pages(), 2);
    ASSERT_EQ(w.allocs.size(), 2u);
    EXPECT_EQ(w.allocs[0].off, va);  // colour of the virtual address
    EXPECT_EQ(w.allocs[0].flags, UVM_FLAG_COLORMATCH);
    EXPECT_EQ(w.kmap[va].prot, VM_PROT_READ | VM_PROT_WRITE);
    EXPECT_EQ(w.kmap[va].flags, static_cast<unsigned>(PMAP_KMPAGE));
    EXPECT_EQ(w.arenas.at(kmem_va_arena).inuse, 2u * PAGE_SIZE);
    uvm_km_kmem_free(kmem_va_arena, va, 2 * PAGE_SIZE);
    EXPECT_EQ(mapped_pages(), 0);
    EXPECT_EQ(w.free_left, NPAGES);
    EXPECT_EQ(w.arenas.at(kmem_va_arena).inuse, 0u);

    // Out of pages without sleeping: ENOMEM, nothing mapped, space back.
    w.free_left = 1;
    w.allocs.clear();
    // The first page is found and the second is not, so one page has to be unmapped and freed and
    // the arena space returned.
    EXPECT_EQ(uvm_km_kmem_alloc(kmem_va_arena, 3 * PAGE_SIZE, VM_NONBLOCK, &va), ENOMEM);
    EXPECT_EQ(w.allocs[0].flags, UVM_FLAG_COLORMATCH | UVM_PGA_USERESERVE);
    EXPECT_EQ(mapped_pages(), 0);
    EXPECT_EQ(w.free_left, 1);
    EXPECT_EQ(w.arenas.at(kmem_va_arena).inuse, 0u);

    // Allowed to sleep: it waits and goes on.
    w.wait_frees = 2;
    // One free page and the two released by the wait cover the three pages asked for.
    ASSERT_EQ(uvm_km_kmem_alloc(kmem_va_arena, 3 * PAGE_SIZE, VM_SLEEPOK, &va), 0);
    EXPECT_EQ(w.last_wait, "plpg");
    EXPECT_EQ(mapped_pages(), 3);

    // No space: the arena's error, no page taken.
    w.vmem_fails = true;
    const int before = w.free_left;
    EXPECT_EQ(uvm_km_kmem_alloc(kmem_va_arena, PAGE_SIZE, VM_NONBLOCK, &va), ENOMEM);
    EXPECT_EQ(w.free_left, before);
}

TEST_F(km_fixture, starved_below_a_tenth_free) {
    boot();
    auto& a = w.arenas.at(kmem_arena);
    a.inuse = a.size - a.size / 10;  // exactly a tenth free
    EXPECT_FALSE(uvm_km_va_starved_p());
    // One page less than a tenth is starved, so the comparison is strict.
    a.inuse += PAGE_SIZE;
    EXPECT_TRUE(uvm_km_va_starved_p());
}

TEST_F(km_fixture, submaps_take_their_range_from_the_parent) {
    boot();
    struct vm_map sub;
    vaddr_t vmin = 0, vmax = 0;
    EXPECT_EQ(uvm_km_suballoc(kernel_map, &vmin, &vmax, 5 * PAGE_SIZE - 1, 0, false, &sub), &sub);
    // One byte short of five pages is rounded up, and the submap gets exactly that range as its
    // bounds.
    EXPECT_EQ(vmax - vmin, 5u * PAGE_SIZE);
    EXPECT_EQ(vm_map_min(&sub), vmin);
    EXPECT_EQ(vm_map_max(&sub), vmax);
    EXPECT_EQ(sub.pmap, pmap_kernel());
    EXPECT_EQ(w.submaps, 1);
    ASSERT_EQ(w.maps.size(), 1u);
    // The caller did not ask for a fixed address. No-merge keeps the range as an entry of its own,
    // which the submap can then take over.
    EXPECT_EQ(w.maps[0].word & (UMF_NOMERGE | UMF_FIXED), static_cast<uint32_t>(UMF_NOMERGE));
    w.map_fails = true;
    try {
        uvm_km_suballoc(kernel_map, &vmin, &vmax, PAGE_SIZE, 0, true, &sub);
        FAIL() << "no panic";
    } catch (const panic_error& e) {
        EXPECT_STREQ(e.what(), "uvm_km_suballoc: unable to allocate space in parent map");
    }
}

std::string printed;
// Matches the printer's callback type. Pieces are appended to printed, and a single call is cut at
// 255 characters.
void capture(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printed += buf;
}

// The counters set here have distinct values, so two swapped arguments cannot go unnoticed. The 70
// active and 80 inactive pages come from the page policy double.
TEST_F(km_fixture, the_status_printer_names_each_counter_in_its_place) {
    uvmexp.pagesize = 4096;
    uvmexp.pagemask = 4095;
    uvmexp.pageshift = 12;
    uvmexp.ncolors = 4;
    uvmexp.npages = 3000;
    uvmexp.wired = 11;
    uvmexp.free = 2000;
    uvmexp.flt_relck = 6;
    uvmexp.flt_relckok = 5;
    uvmexp.flt_anget = 7;
    uvmexp.flt_anretry = 8;
    uvmexp.flt_namap = 9;
    uvmexp.flt_nomap = 10;
    uvmexp.swpgonly = 13;
    uvmexp.paging = 14;
    cpu_info_store.ci_data.cpu_nfault = 21;
    cpu_info_store.ci_data.cpu_nswtch = 22;
    cpu_info_store.ci_data.cpu_nsyscall = 23;
    printed.clear();
    uvmexp_print(capture);
    const char* want[] = {
        "Current UVM status:\n",
        "  pagesize=4096 (0x1000), pagemask=0xfff, pageshift=12\n, ncolors=4",
        "  3000 VM pages: 70 active, 80 inactive, 11 wired, 2000 free\n",
        "  cpu0:\n    faults=21, traps=0, intrs=0, ctxswitch=22\n    softint=0, syscalls=23\n",
        "  fault counts:\n",
        "    ok relocks(total)=5(6), anget(retrys)=7(8), amapcopy=0\n",
        "    neighbor anon/obj pg=9/10, gets(lock/unlock)=0/0\n",
        "  daemon and swap counts:\n",
        "    swpages=0, swpginuse=0, swpgonly=13, paging=14\n",
    };
    size_t at = 0;
    // Each search starts where the last match ended, which enforces the order. This w hides the
    // fixture's world inside the loop.
    for (const char* w : want) {
        const size_t found = printed.find(w, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << w << "\nin:\n" << printed;
        at = found + strlen(w);
    }
    EXPECT_EQ(at, printed.size());  // the swap line is the last
}

}  // namespace
