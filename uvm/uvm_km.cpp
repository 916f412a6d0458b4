// Kernel memory: kernel_map and its two static entries, the kernel object,
// kmem_arena and kmem_va_arena, submaps, uvm_km_alloc / uvm_km_free and the
// arenas' page back end.
//
// Wired kernel pages belong to no object: they are entered with
// pmap_kenter_pa (no reverse-map bookkeeping) and found again through
// pmap_extract when they are freed.

#include "uvm/uvm_km.h"

#include <machine/param.h>
#include <machine/pmap.h>

#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/vmem.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_swap.h"

extern "C" {
// Null until uvm_km_bootstrap has both static entries in place. Its lowest address is also offset
// 0 of the kernel object, which uvm_km_pgremove relies on to turn addresses into object offsets.
struct vm_map* kernel_map;
// Raw I/O's window map, made by cpu_startup once kernel_map exists.
struct vm_map* phys_map;
struct uvm_object* uvm_kernel_object;
struct vmem* kmem_arena;
struct vmem* kmem_va_arena;
// The kmem region is [kmembase, kmembase + kmemsize). It starts where the kernel image entry ends,
// or at the bottom of the map when there is no image to reserve.
vaddr_t kmembase;
vsize_t kmemsize;

vsize_t uvm_emap_size = 32 * 1024 * 1024;
vaddr_t uvm_emap_va;
struct vmem* uvm_emap_vmem;
unsigned int uvm_emap_gen;
}

namespace {

// Static storage, because the map, its first two entries and both arenas are set up before
// kmem_init has run and so cannot be allocated.
struct vm_map kernel_map_store;
struct vm_map_entry kernel_image_mapent_store;
struct vm_map_entry kernel_kmem_mapent_store;
vmem_t kmem_arena_store;
vmem_t kmem_va_arena_store;

// The map flags uvm_km_alloc passes through to uvm_map.
constexpr int KMF_MAPFLAGS = UMF_TRYLOCK | UMF_NOWAIT | UMF_WAITVA | UMF_COLORMATCH;
// UVM_KMF_TRYLOCK 0x200000, UVM_KMF_NOWAIT 0x400000, UVM_KMF_WAITVA 0x800000 and
// UVM_KMF_COLORMATCH 0x4000000 add up to this value, so uvm_km_alloc can mask its flags and hand
// them to uvm_map without translating them.
static_assert(KMF_MAPFLAGS == 0x4e00000);

// Pages handed back per pmap_kremove when wired memory is freed.
constexpr int PGREMOVE_BATCH = 16;

// With 4 KB pages 1 becomes 4096, while 4096 and 0 stay as they are. A size within the last
// partial page of the type's range wraps to 0, which the allocators' zero checks then catch.
inline vsize_t round_pg(vsize_t a) { return (a + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK); }

// Enters one of the two static entries of kernel_map; the map is not
// shared yet.
bool reserve_static(vaddr_t start, vsize_t size, struct vm_map_entry* entry) {
    struct map_prepared args;
    // UMF_NOMERGE matters because the kmem entry begins exactly where the image entry ends, with
    // the same attributes; each must remain its own entry.
    const uint32_t word =
        UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM, UMF_FIXED | UMF_NOMERGE);
    if (uvm_map_prepare(&kernel_map_store, start, size, nullptr, 0, 0, word, &args) != 0) return false;
    // The flags are set before the entry goes in and or-ed in again afterwards, so the static bits
    // hold even if uvm_map_enter writes the field.
    entry->flags = UVM_KM_STATIC_ENTRY_FLAGS;
    if (uvm_map_enter(&kernel_map_store, &args, entry) != 0) return false;
    entry->flags |= UVM_KM_STATIC_ENTRY_FLAGS;
    return true;
}

// Maps one fresh ownerless page at va, colour-matched to it; false when no
// page is free.
bool enter_wired_page(vaddr_t va, voff_t colour_off, int pgaflags, vm_prot_t prot) {
    // The page gets neither object nor anon; colour_off serves just to pick a colour. Waiting or
    // undoing on failure is left to the caller.
    struct vm_page* pg = uvm_pagealloc_strat(nullptr, colour_off, nullptr, pgaflags | UVM_FLAG_COLORMATCH,
                                             UVM_PGA_STRAT_NORMAL, 0);
    if (pg == nullptr) return false;
    pg->flags &= ~PG_BUSY;  // nobody else can see it yet
    // Callers run pmap_update once after their whole loop, not for each page.
    pmap_kenter_pa(va, VM_PAGE_TO_PHYS(pg), prot, PMAP_KMPAGE);
    return true;
}

}  // namespace

// Runs once at start-up, after uvm_map_init and uao_init. Any failure panics, since nothing can
// run without kernel memory. Each step uses the one before: the region's size, the map, its
// reserved entries, then the arenas laid over them.
void uvm_km_bootstrap(vaddr_t start, vaddr_t end) {
    const vaddr_t base = VM_MIN_KERNEL_ADDRESS;
    start = round_pg(start);

    kmeminit_nkmempages();
    // Example: 24576 physical pages (96 MB) give 24576 / 3 * 2 = 16384 pages, so a region of 64
    // MB.
    kmemsize = static_cast<vsize_t>(nkmempages) * PAGE_SIZE;

    uvm_kernel_object = uao_create(UVM_KERNEL_OBJECT_SIZE, UAO_FLAG_KERNOBJ);

    // The map starts at base, not at start, so the image lies inside it and has to be reserved
    // below.
    uvm_map_setup(&kernel_map_store, base, end, VMMF_PAGEABLE);
    kernel_map_store.pmap = pmap_kernel();

    // Example: start = base + 0x345678 was rounded to base + 0x346000, so the image entry covers
    // 0x346000 bytes and kmembase follows it directly.
    if (start > base) {
        if (!reserve_static(base, start - base, &kernel_image_mapent_store))
            panic("uvm_km_bootstrap: could not reserve space for kernel");
        kmembase = kernel_image_mapent_store.end;
    } else {
        kmembase = base;
    }
    // The first test catches a sum that wraps past the top of the address space; a wrapped sum
    // would be small and pass the comparison with end.
    if (kmembase + kmemsize < kmembase || kmembase + kmemsize > end ||
        !reserve_static(kmembase, kmemsize, &kernel_kmem_mapent_store))
        panic("uvm_km_bootstrap: could not reserve kernel kmem");

    kernel_map = &kernel_map_store;
    pool_subsystem_init();

    // This arena hands out addresses that kernel_kmem_mapent_store already occupies in kernel_map,
    // so uvm_map cannot give out the same ones. It has no source to import from: the region cannot
    // grow.
    kmem_arena = vmem_init(&kmem_arena_store, "kmem", kmembase, kmemsize, PAGE_SIZE, nullptr, nullptr, nullptr,
                           0, VM_NONBLOCK, SPL_VM);
    if (kmem_arena == nullptr) panic("uvm_km_bootstrap: could not reserve kernel kmem");
    // The kernel's page tables must reach the end of the region before pages are entered there.
    if (uvm_maxkaddr < kmembase + kmemsize) uvm_maxkaddr = pmap_growkernel(kmembase + kmemsize);

    vmem_subsystem_init(kmem_arena);
    // Starts with no span of its own and imports from kmem_arena on demand. Its quantum caches
    // serve up to 4 pages for a region below 64 MB, otherwise up to 16.
    kmem_va_arena = vmem_init(&kmem_va_arena_store, "kva", 0, 0, PAGE_SIZE, vmem_alloc, vmem_free, kmem_arena,
                              uvm_km_va_qcache_max(kmemsize), VM_NONBLOCK, SPL_VM);
    if (kmem_va_arena == nullptr) panic("uvm_km_bootstrap: could not reserve kernel kmem");
}

// Called by uvm_init after pmap_init, when the arenas from uvm_km_bootstrap already exist.
void uvm_km_init(void) { kmem_init(); }

// Reserves a range of the parent, then lays a second map over it that shares the parent's pmap.
// With fixed set, *vmin must hold the wanted address on entry; on return *vmin and *vmax bound the
// range. A null submap is allocated here, which needs kmem running. Failure panics, so callers
// need not check for null.
struct vm_map* uvm_km_suballoc(struct vm_map* map, vaddr_t* vmin, vaddr_t* vmax, vsize_t size, int flags,
                               bool fixed, struct vm_map* submap) {
    size = round_pg(size);
    const uint32_t word = UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM,
                                      UMF_NOMERGE | (fixed ? UMF_FIXED : 0));
    if (uvm_map(map, vmin, size, nullptr, UVM_UNKNOWN_OFFSET, 0, word) != 0)
        panic("%s: unable to allocate space in parent map", "uvm_km_suballoc");
    *vmax = *vmin + size;
    // The submap keeps its own pointer to the pmap, so it takes its own reference.
    pmap_reference(vm_map_pmap(map));
    if (submap == nullptr) {
        submap = static_cast<struct vm_map*>(kmem_alloc(sizeof *submap, KM_SLEEPOK));
        if (submap == nullptr) panic("uvm_km_suballoc: unable to create submap");
    }
    uvm_map_setup(submap, *vmin, *vmax, flags);
    submap->pmap = vm_map_pmap(map);
    if (uvm_map_submap(map, *vmin, *vmax, submap) != 0) panic("uvm_km_suballoc: submap allocation failed");
    return submap;
}

// Returns a page-aligned address, or 0 on failure. The size is rounded up: 5000 bytes take two 4
// KB pages. Free with the same type, because the type decides how the pages are found again.
vaddr_t uvm_km_alloc(struct vm_map* map, vsize_t size, vsize_t align, int flags) {
    const int type = flags & UVM_KMF_TYPEMASK;
    // Exactly one type bit is accepted; wired and pageable together make 3 and panic.
    if (type != UVM_KMF_WIRED && type != UVM_KMF_PAGEABLE && type != UVM_KMF_VAONLY)
        panic("uvm_km_alloc: bad type %#x", flags);
    size = round_pg(size);
    if (size == 0) panic("uvm_km_alloc: zero size");
    vaddr_t kva = vm_map_min(map);
    struct uvm_object* obj = type == UVM_KMF_PAGEABLE ? uvm_kernel_object : nullptr;
    const uint32_t word =
        UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM, flags & KMF_MAPFLAGS);
    if (uvm_map(map, &kva, size, obj, UVM_UNKNOWN_OFFSET, align, word) != 0) return 0;
    // Pageable pages appear on demand through faults on the kernel object.
    if (type != UVM_KMF_WIRED) return kva;

    int pgaflags = 0;
    // A caller that cannot sleep may draw on the page reserve instead.
    if (flags & UVM_KMF_NOWAIT) pgaflags |= UVM_PGA_USERESERVE;
    if (flags & UVM_KMF_ZERO) pgaflags |= UVM_PGA_ZERO;
    // The map entry permits everything, but the pages are entered without execute permission
    // unless UVM_KMF_EXEC asks for it.
    const vm_prot_t prot = VM_PROT_READ | VM_PROT_WRITE | ((flags & UVM_KMF_EXEC) ? VM_PROT_EXECUTE : 0);
    voff_t offset = kva - vm_map_min(kernel_map);
    for (vaddr_t va = kva; va < kva + size;) {
        if (!enter_wired_page(va, offset, pgaflags, prot)) {
            // A no-wait caller gives up at once, a can-fail caller only when nothing can be
            // reclaimed. Others sleep and retry the same address, since va moves on success alone.
            if ((flags & UVM_KMF_NOWAIT) || ((flags & UVM_KMF_CANFAIL) && !uvm_reclaimable())) {
                // Passing the full size is fine: addresses without a page are skipped. If the
                // third of four pages fails, two pages are freed and all four addresses are
                // released.
                uvm_km_free(map, kva, size, UVM_KMF_WIRED);  // undoes the pages entered so far
                return 0;
            }
            uvm_wait("km_getwait2");
            continue;
        }
        va += PAGE_SIZE;
        offset += PAGE_SIZE;
    }
    pmap_update(pmap_kernel());
    return kva;
}

void uvm_km_free(struct vm_map* map, vaddr_t addr, vsize_t size, int flags) {
    const int type = flags & UVM_KMF_TYPEMASK;
    if (type != UVM_KMF_WIRED && type != UVM_KMF_PAGEABLE && type != UVM_KMF_VAONLY)
        panic("uvm_km_free: bad type %#x", flags);
    size = round_pg(size);
    if (type == UVM_KMF_PAGEABLE) {
        uvm_km_pgremove(addr, addr + size);
    } else if (type == UVM_KMF_WIRED) {
        uvm_km_pgremove_intrsafe(map, addr, addr + size);
        pmap_update(pmap_kernel());
    }
    // Comes last: once the range leaves the map another allocation may take it, so the old
    // mappings must be gone by then.
    uvm_unmap1(map, addr, addr + size, UMF_VAONLY);
}

// Frees the kernel object's pages and swap slots for the range. It may sleep on a busy page, so it
// must not be called where sleeping is forbidden.
void uvm_km_pgremove(vaddr_t start, vaddr_t end) {
    struct uvm_object* uobj = uvm_kernel_object;
    const vaddr_t kbase = vm_map_min(kernel_map);
    int swpgonlydelta = 0;

    mutex_enter(uobj->vmobjlock);
    // Mappings go first, so no kernel address still reaches a page once it is freed.
    pmap_remove(pmap_kernel(), start, end);
    for (voff_t off = start - kbase; off < end - kbase;) {
        struct vm_page* pg = uvm_pagelookup(uobj, off);
        if (pg != nullptr && (pg->flags & PG_BUSY)) {
            // Asks whoever holds the page busy to wake us. The object's lock is let go during the
            // sleep, so pg may be stale afterwards.
            pg->flags |= PG_WANTED;
            (void)mtsleep(pg, 0, "km_pgrm", 0, uobj->vmobjlock);
            continue;  // the same offset again: the page may be gone now
        }
        const int idx = static_cast<int>(off >> PAGE_SHIFT);
        // A slot without a resident page means the data was in swap alone. This has to be looked
        // up before uao_dropswap discards the slot.
        if (pg == nullptr && uao_find_swslot(uobj, idx) > 0) swpgonlydelta++;
        uao_dropswap(uobj, idx);
        if (pg != nullptr) {
            mutex_enter(&uvm_pageqlock);
            uvm_pagefree(pg);
            mutex_exit(&uvm_pageqlock);
        }
        off += PAGE_SIZE;
    }
    mutex_exit(uobj->vmobjlock);

    // The global count is corrected in one step, after the object's lock is released; the panic
    // keeps it from going negative.
    if (swpgonlydelta > 0) {
        mutex_enter(&uvm_swap_data_lock);
        if (uvmexp.swpgonly < swpgonlydelta) panic("uvm_km_pgremove: swpgonly %d < %d", uvmexp.swpgonly, swpgonlydelta);
        uvmexp.swpgonly -= swpgonlydelta;
        mutex_exit(&uvm_swap_data_lock);
    }
}

// Works in batches: 20 pages go as 16 and then 4. Holes are allowed. Callers must follow with
// pmap_update.
void uvm_km_pgremove_intrsafe(struct vm_map* map, vaddr_t start, vaddr_t end) {
    paddr_t pa[PGREMOVE_BATCH];
    for (vaddr_t va = start; va < end;) {
        const vaddr_t batch = va;
        int n = 0;
        // Physical addresses are collected before pmap_kremove, because the mapping is the sole
        // record of which page sits where. n advances on a hit only, keeping pa packed.
        for (int i = 0; i < PGREMOVE_BATCH && va < end; i++, va += PAGE_SIZE)
            if (pmap_extract(pmap_kernel(), va, &pa[n])) n++;
        pmap_kremove(batch, va - batch);
        for (int i = 0; i < n; i++) {
            struct vm_page* pg = PHYS_TO_VM_PAGE(pa[i]);
            if (pg == nullptr) panic("uvm_km_pgremove_intrsafe: no page for %#lx", static_cast<unsigned long>(pa[i]));
            uvm_pagefree(pg);
        }
    }
}

// Page back end for the arenas. Returns 0 or an error number, and writes *addr on success only.
int uvm_km_kmem_alloc(struct vmem* vm, size_t size, int flags, uintptr_t* addr) {
    if (vm == nullptr) panic("uvm_km_kmem_alloc: no arena before the VM system");
    size = round_pg(size);
    if (size == 0) panic("uvm_km_kmem_alloc: zero size");
    vmem_addr_t va;
    const int error = vmem_alloc(vm, size, flags, &va);
    if (error != 0) return error;

    const int pgaflags = (flags & VM_SLEEPOK) ? 0 : UVM_PGA_USERESERVE;
    for (vaddr_t loopva = va; loopva < va + size;) {
        if (!enter_wired_page(loopva, loopva, pgaflags, VM_PROT_READ | VM_PROT_WRITE)) {
            if (flags & VM_SLEEPOK) {
                uvm_wait("plpg");
                continue;
            }
            // Undoes just [va, loopva), the part entered so far, which is empty if the first page
            // failed. The addresses return to the arena after their mappings are gone, or a new
            // owner could meet old ones.
            uvm_km_pgremove_intrsafe(kernel_map, va, loopva);
            pmap_update(pmap_kernel());
            vmem_free(vm, va, size);
            return ENOMEM;
        }
        loopva += PAGE_SIZE;
    }
    pmap_update(pmap_kernel());
    *addr = va;
    return 0;
}

// Size must round to the same page count as at allocation, since the whole range goes back to the
// arena.
void uvm_km_kmem_free(struct vmem* vm, uintptr_t addr, size_t size) {
    size = round_pg(size);
    uvm_km_pgremove_intrsafe(kernel_map, addr, addr + size);
    pmap_update(pmap_kernel());
    vmem_free(vm, addr, size);
}

// True when less than a tenth of the region's address space is free: for 128 MB, below 13421772
// bytes. Before the arena exists the answer is false.
bool uvm_km_va_starved_p(void) {
    if (kmem_arena == nullptr) return false;
    const vmem_size_t total = vmem_size(kmem_arena, VMEM_ALLOC | VMEM_FREE);
    const vmem_size_t free = vmem_size(kmem_arena, VMEM_FREE);
    return free < total / 10;
}

// ---------------------------------------------------------------------------
// Ephemeral mappings: set up without address space, so nothing maps
// through them.

void uvm_emap_sysinit(void) {
    uvm_emap_size = round_pg(uvm_emap_size);
    uvm_emap_va = 0;
    uvm_emap_vmem = nullptr;
    uvm_emap_gen = 1;
    for (struct uvm_cpu_state* ucpu : uvm.cpus)
        if (ucpu != nullptr) ucpu->emap_gen = 1;
}

vaddr_t uvm_emap_alloc(vsize_t size, bool waitok) {
    vmem_addr_t va;
    if (vmem_alloc(uvm_emap_vmem, round_pg(size), (waitok ? VM_SLEEPOK : VM_NONBLOCK) | VM_QUICKFIT, &va) != 0)
        return 0;
    return va;
}

void uvm_emap_free(vaddr_t va, vsize_t size) { vmem_free(uvm_emap_vmem, va, round_pg(size)); }

// Read-only mappings of pages that stay with their owners; uvm_emap_remove accordingly drops the
// mappings and frees no page.
void uvm_emap_enter(vaddr_t va, struct vm_page** pgs, unsigned npages) {
    for (unsigned i = 0; i < npages; i++, va += PAGE_SIZE)
        pmap_kenter_pa(va, VM_PAGE_TO_PHYS(pgs[i]), VM_PROT_READ, 0);
    pmap_update(pmap_kernel());
}

void uvm_emap_remove(vaddr_t va, vsize_t size) {
    pmap_kremove(va, size);
    pmap_update(pmap_kernel());
}

// ---------------------------------------------------------------------------
// The debugger's VM status.

void uvmexp_print(void (*pr)(const char*, ...)) {
    // The active and inactive counts come from the page replacement policy, the rest from uvmexp.
    // No lock is taken, so figures on a running system may not agree with each other.
    int active = 0, inactive = 0;
    uvmpdpol_estimatepageable(&active, &inactive);
    const struct uvmexp& u = uvmexp;
    pr("Current UVM status:\n");
    pr("  pagesize=%d (0x%x), pagemask=0x%x, pageshift=%d\n, ncolors=%d", u.pagesize, u.pagesize, u.pagemask,
       u.pageshift, u.ncolors);
    pr("  %d VM pages: %d active, %d inactive, %d wired, %d free\n", u.npages, active, inactive, u.wired, u.free);
    pr("  pages  %d anon, %d file, %d exec\n", u.anon_pages, u.file_pages, u.exec_pages);
    pr("  freemin=%d, free-target=%d, wired-max=%d\n", u.freemin, u.free_target, u.wired_max);
    // Before the CPUs are attached the boot CPU is the only one.
    struct cpu_info* boot[] = {curcpu(), nullptr};
    for (struct cpu_info** cip = cpu_infos != nullptr ? cpu_infos : boot; *cip != nullptr; cip++) {
        const struct cpu_info* ci = *cip;
        pr("  cpu%u:\n", ci->ci_index);
        pr("    faults=%llu, traps=%llu, intrs=%llu, ctxswitch=%llu\n", (unsigned long long)ci->ci_data.cpu_nfault,
           (unsigned long long)ci->ci_data.cpu_ntrap, (unsigned long long)ci->ci_data.cpu_nintr,
           (unsigned long long)ci->ci_data.cpu_nswtch);
        pr("    softint=%llu, syscalls=%llu\n", (unsigned long long)ci->ci_data.cpu_nsoft,
           (unsigned long long)ci->ci_data.cpu_nsyscall);
    }
    pr("  fault counts:\n");
    pr("    noram=%d, noanon=%d, pgwait=%d, pgrele=%d\n", u.flt_noram, u.flt_noanon, u.flt_pgwait, u.flt_pgrele);
    pr("    ok relocks(total)=%d(%d), anget(retrys)=%d(%d), amapcopy=%d\n", u.flt_relckok, u.flt_relck, u.flt_anget,
       u.flt_anretry, u.flt_amcopy);
    pr("    neighbor anon/obj pg=%d/%d, gets(lock/unlock)=%d/%d\n", u.flt_namap, u.flt_nomap, u.flt_lget, u.flt_get);
    pr("    cases: anon=%d, anoncow=%d, obj=%d, prcopy=%d, przero=%d\n", u.flt_anon, u.flt_acow, u.flt_obj,
       u.flt_prcopy, u.flt_przero);
    pr("  daemon and swap counts:\n");
    pr("    woke=%d, revs=%d, scans=%d, obscans=%d, anscans=%d\n", u.woke, u.revs, u.scans, u.obscans, u.anscans);
    pr("    busy=%d, freed=%d, reactivate=%d, deactivate=%d\n", u.busy, u.freed, u.reactivate, u.deactivate);
    pr("    pageouts=%d, pending=%d, nswget=%d\n", u.pageouts, u.pending, u.nswget);
    pr("    nswapdev=%d, swpgavail=%d\n", u.nswapdev, u.swpgavail);
    pr("    swpages=%d, swpginuse=%d, swpgonly=%d, paging=%d\n", u.swpages, u.swpginuse, u.swpgonly, u.paging);
}
