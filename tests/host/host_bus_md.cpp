// Host stand-in of arch/arm/bus_md.h; see tests/host/host_bus_md.h.
#include "tests/host/host_bus_md.h"

#include <stdlib.h>
#include <string.h>

#include <machine/blockio.h>
#include <machine/param.h>

#include <map>
#include <set>
#include <utility>

#include "arch/arm/bus_md.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"

namespace {

struct xlate {
    paddr_t pa;
    bool uncached;
};
// Everything a test can change lives in this one object, so a reset only has to replace it. The
// defaults given here are therefore also the state after each reset.
struct state {
    std::map<std::pair<struct vmspace*, vaddr_t>, xlate> pages;  // by page
    std::map<paddr_t, char*> phys;                               // page -> host page
    std::map<vaddr_t, vsize_t> kva;                              // live reservations
    std::vector<host::bus_md_kenter> kenters;
    std::vector<paddr_t> freed;
    // Physical pages handed out by pglistalloc and not yet freed; each also has its vm_page in
    // records.
    std::set<paddr_t> used;
    std::map<paddr_t, struct vm_page*> records;
    std::set<struct vmspace*> uncached_spaces;
    paddr_t phys_start = 0, phys_end = 64ul << 20;
    bool fail_kva = false;
    int updates = 0;
};
state* current = new state;
state& st() { return *current; }
// Kernel mappings are stored under the kernel's own vmspace, never under NULL, so a mapping made
// with vm = NULL is found by kernel_pa.
struct vmspace* key(struct vmspace* vm) { return vm != nullptr ? vm : bus_md::kernel_vmspace(); }

}  // namespace

void host::bus_md_reset() {
    // The maps hold plain addresses and pointers, so reservations and page records must be
    // released before the state goes. Addresses and page lists a test still holds are stale
    // afterwards.
    for (auto& [va, size] : st().kva) free(reinterpret_cast<void*>(va));
    for (auto& [pa, pg] : st().records) delete pg;
    delete current;
    current = new state;
}
void host::bus_md_map(const void* p, size_t len, paddr_t pa, bool uncached, struct vmspace* vm) {
    const vaddr_t va = reinterpret_cast<vaddr_t>(p);
    for (size_t o = 0; o < len; o += PAGE_SIZE) {
        st().pages[{key(vm), va + o}] = {pa + o, uncached};
        // One host page per physical page: if the same pa is mapped twice, the later mapping is
        // the one bus_md_pa_ptr follows.
        st().phys[pa + o] = reinterpret_cast<char*>(va + o);
    }
}
void* host::bus_md_pa_ptr(paddr_t pa) {
    // Looks up the page and adds the offset back: with 4 KiB pages, 0x2345 is found as page 0x2000
    // plus 0x345.
    auto it = st().phys.find(pa & ~static_cast<paddr_t>(PAGE_MASK));
    if (it == st().phys.end()) panic("host bus_md: no memory at %#lx", pa);
    return it->second + (pa & PAGE_MASK);
}
void host::bus_md_fail_kva(bool fail) { st().fail_kva = fail; }
void host::bus_md_set_phys(paddr_t start, paddr_t end) {
    st().phys_start = start;
    st().phys_end = end;
}
// Only the exceptions are stored, so a vmspace never named here counts as cached.
void host::bus_md_set_cached(struct vmspace* vm, bool cached) {
    if (cached)
        st().uncached_spaces.erase(vm);
    else
        st().uncached_spaces.insert(vm);
}
const std::vector<host::bus_md_kenter>& host::bus_md_kenters() { return st().kenters; }
const std::vector<paddr_t>& host::bus_md_freed_pages() { return st().freed; }
size_t host::bus_md_kva_live() { return st().kva.size(); }
int host::bus_md_updates() { return st().updates; }

namespace bus_md {

vaddr_t kva_alloc(vsize_t size, vsize_t align, bool) {
    if (st().fail_kva) return 0;
    void* p = nullptr;
    // posix_memalign wants a power of two; smaller alignments are raised to a page because
    // translations are kept by page.
    if (posix_memalign(&p, align > PAGE_SIZE ? align : PAGE_SIZE, size) != 0) return 0;
    // A nonzero fill makes code that relies on fresh memory being zero show up.
    memset(p, 0xa5, size);
    st().kva[reinterpret_cast<vaddr_t>(p)] = size;
    return reinterpret_cast<vaddr_t>(p);
}
void kva_free(vaddr_t va, vsize_t size) {
    auto it = st().kva.find(va);
    // A reservation is freed whole, by its start and exact size; a partial or repeated free
    // panics. Translations are not touched here: they go by kremove or a reset.
    if (it == st().kva.end() || it->second != size) panic("host bus_md: kva_free of %#lx, %#lx", va, size);
    st().kva.erase(it);
    free(reinterpret_cast<void*>(va));
}
void kenter(vaddr_t va, paddr_t pa, bool cacheable) {
    // The log keeps its entry after kremove, so tests can check how a mapping was entered even
    // when it is gone.
    st().kenters.push_back({va, pa, cacheable});
    host::bus_md_map(reinterpret_cast<void*>(va), PAGE_SIZE, pa, !cacheable);
}
void kremove(vaddr_t va, vsize_t size) {
    for (vsize_t o = 0; o < size; o += PAGE_SIZE) {
        auto it = st().pages.find({kernel_vmspace(), va + o});
        if (it == st().pages.end()) panic("host bus_md: kremove of unmapped %#lx", va + o);
        // The pa is read through the iterator, so this must come before the erase below.
        // Afterwards bus_md_pa_ptr panics for that page until it is mapped again.
        st().phys.erase(it->second.pa);
        st().pages.erase(it);
    }
}
void kupdate() { st().updates++; }

bool kernel_pa(vaddr_t va, paddr_t* pap, bool* uncachedp) {
    auto it = st().pages.find({kernel_vmspace(), va & ~static_cast<vaddr_t>(PAGE_MASK)});
    // On failure neither output is written, so callers must check the result first.
    if (it == st().pages.end()) return false;
    *pap = it->second.pa + (va & PAGE_MASK);
    *uncachedp = it->second.uncached;
    return true;
}
bool user_pa(struct vmspace* vm, vaddr_t va, paddr_t* pap) {
    // Unlike bus_md_map, vm is used as given: NULL finds nothing here, not the kernel's mappings.
    auto it = st().pages.find({vm, va & ~static_cast<vaddr_t>(PAGE_MASK)});
    if (it == st().pages.end()) return false;
    *pap = it->second.pa + (va & PAGE_MASK);
    return true;
}
struct vmspace* kernel_vmspace() { return &vmspace0; }
bool vmspace_cached(struct vmspace* vm) { return st().uncached_spaces.count(vm) == 0; }

void physical_range(paddr_t* startp, paddr_t* endp) {
    *startp = st().phys_start;
    *endp = st().phys_end;
}

// The lowest free run that fits; pages of one run are contiguous.
int pglistalloc(psize_t size, paddr_t low, paddr_t high, paddr_t alignment, paddr_t boundary, struct pglist* list,
                int, bool) {
    if (alignment < PAGE_SIZE) alignment = PAGE_SIZE;
    if (low < st().phys_start) low = st().phys_start;
    if (high > st().phys_end) high = st().phys_end;
    // The list is made empty before the search, so it is valid on ENOMEM too.
    list->tqh_first = nullptr;
    list->tqh_last = &list->tqh_first;
    // Rounds low up to the alignment, a power of two: 0x1800 with 0x1000 starts at 0x2000. The
    // second test ends the search if pa + size wraps, and makes a size of 0 fail with ENOMEM.
    for (paddr_t pa = (low + alignment - 1) & ~(alignment - 1); pa + size <= high && pa + size > pa;
         pa += alignment) {
        // First and last byte must lie in the same boundary-sized window: with boundary 0x10000, a
        // run of 0x2000 at 0xf000 ends at 0x10fff and is skipped.
        if (boundary != 0 && (pa & ~(boundary - 1)) != ((pa + size - 1) & ~(boundary - 1))) continue;
        bool free_run = true;
        for (paddr_t p = pa; p < pa + size && free_run; p += PAGE_SIZE) free_run = st().used.count(p) == 0;
        if (!free_run) continue;
        for (paddr_t p = pa; p < pa + size; p += PAGE_SIZE) {
            st().used.insert(p);
            auto* pg = new vm_page{};
            pg->pa = p;
            st().records[p] = pg;
            pg->pageq.next = nullptr;
            // prev holds the address of the pointer that leads to this page, which is what
            // tqh_last points at: the list head at first, then the previous page's next.
            pg->pageq.prev = list->tqh_last;
            *list->tqh_last = pg;
            list->tqh_last = &pg->pageq.next;
        }
        return 0;
    }
    return ENOMEM;
}
void pglistfree(struct pglist* list) {
    for (struct vm_page* pg = list->tqh_first; pg != nullptr;) {
        // The link is read before the page is deleted.
        struct vm_page* next = pg->pageq.next;
        st().freed.push_back(pg->pa);
        st().used.erase(pg->pa);
        st().records.erase(pg->pa);
        delete pg;
        pg = next;
    }
    // Leaves an empty list, so freeing it again does nothing and it can be filled anew.
    list->tqh_first = nullptr;
    list->tqh_last = &list->tqh_first;
}
struct vm_page* phys_to_page(paddr_t pa) {
    // Matches exact page addresses from pglistalloc only; an address inside a page, or one merely
    // mapped with bus_md_map, panics.
    auto it = st().records.find(pa);
    if (it == st().records.end()) panic("host bus_md: no page record at %#lx", pa);
    return it->second;
}

// Never asks for a reschedule, so preempt_now can stay empty.
bool want_resched() { return false; }
void preempt_now() {}

}  // namespace bus_md

// The 16-bit port block routines are the machine's own assembly; nothing
// on the host reaches a port.
extern "C" void insw16(u_int, void*, u_int) { panic("host: insw16"); }
extern "C" void outsw16(u_int, const void*, u_int) { panic("host: outsw16"); }
