// Stand-ins for the address-map and submap calls of the pager map, until
// address maps exist: a submap is a bare run of kernel address space with
// a page-use table, handed out first fit.  Weak, so the real maps replace
// them; they serve only submaps they made (uvm_km_suballoc) and must be
// replaced together.  Built into the kernel and into the host tests.

#include "uvm/uvm_map_standin.h"

#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "uvm/uvm_page.h"

namespace {

struct standin_submap {
    vaddr_t min, max;
    kmutex_t lock;
    uint8_t* used;  // one byte per page
};

// The submaps made here: any other map reaching these calls means the
// real maps replaced only some of them.
constexpr int MAX_SUBMAPS = 32;
standin_submap* made[MAX_SUBMAPS];
int nmade;

standin_submap* as_submap(struct vm_map* map, const char* who) {
    for (int i = 0; i < nmade; i++)
        if (reinterpret_cast<struct vm_map*>(made[i]) == map) return made[i];
    panic("%s: the stand-in serves only its own submaps, not %p", who, map);
}

}  // namespace

extern "C" {

// stand-in: VM system (kernel memory: submaps)
__attribute__((weak)) struct vm_map* uvm_km_suballoc(struct vm_map* map, vaddr_t* vmin, vaddr_t* vmax,
                                                     vsize_t size, int, bool fixed, struct vm_map*) {
    size = (size + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    if (fixed) panic("uvm_km_suballoc: the stand-in places submaps itself");
    const vaddr_t va = uvm_km_alloc(map, size, 0, UVM_KMF_VAONLY);
    if (va == 0) panic("%s: unable to allocate space in parent map", "uvm_km_suballoc");
    if (nmade == MAX_SUBMAPS) panic("uvm_km_suballoc: the stand-in makes at most %d submaps", MAX_SUBMAPS);
    auto* sm = static_cast<standin_submap*>(kmem_zalloc(sizeof(standin_submap), KM_SLEEPOK));
    made[nmade++] = sm;
    sm->min = va;
    sm->max = va + size;
    mutex_init(&sm->lock, MUTEX_DEFAULT, SPL_NONE);
    sm->used = static_cast<uint8_t*>(kmem_zalloc(size >> PAGE_SHIFT, KM_SLEEPOK));
    *vmin = sm->min;
    *vmax = sm->max;
    return reinterpret_cast<struct vm_map*>(sm);
}

// stand-in: VM system (address maps)
__attribute__((weak)) int uvm_map(struct vm_map* map, vaddr_t* startp, vsize_t size, struct uvm_object* uobj,
                                  voff_t, vsize_t align, uint32_t flags) {
    standin_submap* sm = as_submap(map, "uvm_map");
    if (uobj != nullptr) panic("uvm_map: the stand-in maps no objects");
    const size_t npages = size >> PAGE_SHIFT;
    const size_t total = (sm->max - sm->min) >> PAGE_SHIFT;
    const vaddr_t colormask = static_cast<vaddr_t>(uvmexp.color_mask);
    mutex_enter(&sm->lock);
    for (size_t first = 0; first + npages <= total; first++) {
        if ((flags & UMF_COLORMATCH) && ((atop(sm->min) + first) & colormask) != (align & colormask)) continue;
        size_t n = 0;
        while (n < npages && sm->used[first + n] == 0) n++;
        if (n < npages) continue;
        for (n = 0; n < npages; n++) sm->used[first + n] = 1;
        mutex_exit(&sm->lock);
        *startp = sm->min + ptoa(static_cast<vaddr_t>(first));
        return 0;
    }
    mutex_exit(&sm->lock);
    return ENOMEM;
}

__attribute__((weak)) void uvm_unmap_remove(struct vm_map* map, vaddr_t start, vaddr_t end,
                                            struct vm_map_entry** deadp, int) {
    standin_submap* sm = as_submap(map, "uvm_unmap_remove");
    if (start < sm->min || end > sm->max || start > end) panic("uvm_unmap_remove: %#lx-%#lx outside the map", (u_long)start, (u_long)end);
    for (vaddr_t va = start; va < end; va += PAGE_SIZE) {
        uint8_t& u = sm->used[(va - sm->min) >> PAGE_SHIFT];
        if (u == 0) panic("uvm_unmap_remove: %#lx is not mapped", (u_long)va);
        u = 0;
    }
    *deadp = nullptr;
}

__attribute__((weak)) void uvm_unmap_detach(struct vm_map_entry*, int) {}

__attribute__((weak)) void vm_map_lock(struct vm_map* map) { mutex_enter(&as_submap(map, "vm_map_lock")->lock); }
__attribute__((weak)) void vm_map_unlock(struct vm_map* map) { mutex_exit(&as_submap(map, "vm_map_unlock")->lock); }
}
