// Stand-ins for the kernel-memory page services of the VM system
// (uvm_km_kmem_alloc / uvm_km_kmem_free over kmem_va_arena, and
// uvm_kick_pdaemon), replaced when the VM system's kernel memory and the
// resource arenas exist; weak, like every stand-in.  Pages come from a static, page-aligned arena
// with a free list of single pages; multi-page requests are carved from
// the unused top and never reused.  With nothing to wait for, a request
// that may sleep panics on exhaustion; one that must not returns ENOMEM.
#include <stddef.h>
#include <stdint.h>

#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
// stand-in: VM system (the kernel's virtual-address arena)
__attribute__((weak)) struct vmem* kmem_va_arena;
// stand-in: VM system (the kernel memory arena): not made yet
__attribute__((weak)) struct vmem* kmem_arena;
}

namespace {
constexpr size_t PAGE = 4096;
// Every in-kernel test in one run (ktest.all), the idle and soft-interrupt
// threads, the pmap pools' low-water marks that cpu_startup sets and
// the path-name buffers included, with room.
constexpr size_t ARENA_PAGES = 192;
alignas(PAGE) uint8_t arena[ARENA_PAGES * PAGE];
size_t next_page;
uintptr_t free_pages;  // singly linked through the first word
}  // namespace

// stand-in: VM system (kernel memory and the page daemon)
__attribute__((weak)) void uvm_kick_pdaemon(void) {}

__attribute__((weak)) int uvm_km_kmem_alloc(struct vmem* vm, size_t size, int flags, uintptr_t* addr) {
    size_t pages = (size + PAGE - 1) / PAGE;
    if (pages == 0) panic("uvm_km_kmem_alloc: zero size");
    if (pages == 1 && free_pages != 0) {
        *addr = free_pages;
        free_pages = *reinterpret_cast<uintptr_t*>(free_pages);
        return 0;
    }
    if (pages > ARENA_PAGES - next_page) {
        if (!(flags & 0x2)) panic("uvm_km_kmem_alloc: stand-in page arena exhausted");
        return ENOMEM;
    }
    *addr = reinterpret_cast<uintptr_t>(&arena[next_page * PAGE]);
    next_page += pages;
    return 0;
}

__attribute__((weak)) void uvm_km_kmem_free(struct vmem* vm, uintptr_t addr, size_t size) {
    size_t pages = (size + PAGE - 1) / PAGE;
    if (addr < reinterpret_cast<uintptr_t>(arena) || addr >= reinterpret_cast<uintptr_t>(arena) + sizeof arena)
        panic("uvm_km_kmem_free: %#lx is not kernel memory", static_cast<unsigned long>(addr));
    if (pages != 1) return;
    *reinterpret_cast<uintptr_t*>(addr) = free_pages;
    free_pages = addr;
}

// stand-in: VM system (kernel submaps; raw I/O's window map)
extern "C" {
__attribute__((weak)) struct vm_map* phys_map;
}

// stand-in: VM system (kernel submaps)
__attribute__((weak)) vaddr_t uvm_km_alloc(struct vm_map*, vsize_t, vsize_t, int) {
    panic("uvm_km_alloc: no kernel submaps before the VM system");
}

__attribute__((weak)) void uvm_km_free(struct vm_map*, vaddr_t, vsize_t, int) {
    panic("uvm_km_free: no kernel submaps before the VM system");
}
