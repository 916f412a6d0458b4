// Host stand-in of the kernel-memory page services: whole pages from the
// host heap, aligned to their size like kernel pages.  A test can cap the
// number of live pages to make the VM system run short: a request that
// must not wait then fails with ENOMEM, exactly as the kernel's does.
// A request allowed to wait has nobody to wait for here, so a shortage
// then panics instead of hanging the test.
#include <stdint.h>
#include <stdlib.h>

#include <mutex>
#include <unordered_map>

#include <machine/intr.h>

#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/vmem.h"
#include "tests/host/host_kernel.h"
#include "sys/pool.h"
#include "sys/buf.h"
#include "uvm/uvm_km.h"
#include "netinet/if_inarp.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "netinet/if_inarp.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
// The arenas are the resource-arena code's; the page service only
// passes them through.
struct vmem* kmem_va_arena;
struct vmem* kmem_arena;
}

namespace host {
void uvm_km_set_page_limit(size_t pages);  // SIZE_MAX: none
size_t uvm_km_pages_in_use();
unsigned uvm_km_pdaemon_kicks();
}  // namespace host

namespace {
constexpr size_t PAGE = 4096;
std::mutex lock;
size_t limit = SIZE_MAX;
size_t in_use;
unsigned kicks;
// Never destroyed: pools may hold pages until the process ends.
std::unordered_map<uintptr_t, size_t>& ranges() {
    static auto* m = new std::unordered_map<uintptr_t, size_t>;
    return *m;
}
}  // namespace

void host::uvm_km_set_page_limit(size_t pages) {
    std::lock_guard<std::mutex> g(lock);
    limit = pages;
}
size_t host::uvm_km_pages_in_use() {
    std::lock_guard<std::mutex> g(lock);
    return in_use;
}
unsigned host::uvm_km_pdaemon_kicks() { return kicks; }

// Weak: the page daemon's own tests link the real one.
__attribute__((weak)) void uvm_kick_pdaemon(void) { kicks++; }

int uvm_km_kmem_alloc(struct vmem* vm, size_t size, int flags, uintptr_t* addr) {
    size_t pages = (size + PAGE - 1) / PAGE;
    if (pages == 0) panic("uvm_km_kmem_alloc: zero size");
    {
        std::lock_guard<std::mutex> g(lock);
        if (pages > limit || in_use > limit - pages) {
            if (!(flags & 0x2)) panic("uvm_km_kmem_alloc: host stand-in out of pages while allowed to sleep");
            return 12;  // ENOMEM
        }
        in_use += pages;
    }
    void* p = aligned_alloc(PAGE, pages * PAGE);
    if (p == nullptr) panic("uvm_km_kmem_alloc: host heap exhausted");
    std::lock_guard<std::mutex> g(lock);
    ranges()[reinterpret_cast<uintptr_t>(p)] = pages;
    *addr = reinterpret_cast<uintptr_t>(p);
    return 0;
}

void uvm_km_kmem_free(struct vmem* vm, uintptr_t addr, size_t size) {
    size_t pages = (size + PAGE - 1) / PAGE;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = ranges().find(addr);
        if (it == ranges().end()) panic("uvm_km_kmem_free: %#lx was not allocated", static_cast<unsigned long>(addr));
        if (it->second != pages)
            panic("uvm_km_kmem_free: %#lx freed as %zu pages, allocated as %zu", static_cast<unsigned long>(addr),
                  pages, it->second);
        ranges().erase(it);
        in_use -= pages;
    }
    free(reinterpret_cast<void*>(addr));
}

struct vmem* host::uvm_km_bootstrap() {
    static vmem_t store;
    static vmem_t* base = [] {
        vmem_t* b = vmem_init(&store, "kmem", 0x40000000, 0x10000000, PAGE, nullptr, nullptr, nullptr, 0,
                              VM_NONBLOCK | VM_EARLYTAGS, SPL_VM);
        vmem_subsystem_init(b);
        return b;
    }();
    return base;
}

// The pools' metadata arena as start-up gives it (uvm/uvm_init.cpp, which
// the host programs do not link): kmem_meta_arena once it exists, fixed
// per allocator.  Weak, for a program that links the real one.
__attribute__((weak)) struct vmem* pool_meta_arena(struct pool_allocator* pa) {
    enum class source : uint8_t { unset, arena, pages };
    static source meta, vmem_meta;
    source& from = pa == &pool_allocator_vmem_meta ? vmem_meta : meta;
    if (from == source::unset) from = kmem_meta_arena != nullptr ? source::arena : source::pages;
    return from == source::arena ? kmem_meta_arena : nullptr;
}

// The debugger's show words reach these printers, whose files (kernel
// memory, the buffer cache) most host programs replace or leave out.
// Weak, for the programs that link the real ones.
__attribute__((weak)) void uvmexp_print(void (*pr)(const char*, ...)) { pr("uvmexp: not on the host\n"); }
__attribute__((weak)) void vfs_buf_print(struct buf*, int, void (*pr)(const char*, ...)) {
    pr("buf: not on the host\n");
}
// And the ARP table's, for the programs that leave IPv4 out.
__attribute__((weak)) void db_show_arptab(void) {}
