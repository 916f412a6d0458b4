// Kernel memory: the kernel's own address map, the kernel object, the two
// arenas behind kmem and the pools, and the general kernel allocations
// (address space only, pageable, wired) out of kernel_map or a submap.
//
// Locks: kernel_map and its submaps lock themselves; pageable removal takes
// the kernel object's lock; wired removal takes none and relies on the
// caller owning the range.  The arenas lock themselves and may be used at
// interrupt level IPL_VM.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uvm/uvm_extern.h"

struct vm_map;
struct vmem;
struct uvm_object;

// uvm_km_alloc / uvm_km_free: one type (UVM_KMF_TYPEMASK), then modifiers,
// then map flags passed through to uvm_map.
#define UVM_KMF_WIRED 0x1
#define UVM_KMF_PAGEABLE 0x2
// UVM_KMF_VAONLY 0x4 (uvm/uvm_extern.h)
#define UVM_KMF_TYPEMASK 0x7
#define UVM_KMF_CANFAIL 0x8  // give up instead of waiting when nothing can be reclaimed
#define UVM_KMF_ZERO 0x10
#define UVM_KMF_EXEC 0x20
#define UVM_KMF_TRYLOCK 0x200000
#define UVM_KMF_NOWAIT 0x400000
// UVM_KMF_WAITVA 0x800000, UVM_KMF_COLORMATCH 0x4000000 (uvm/uvm_extern.h)

// Entry flags of the two static entries that reserve the kernel image and
// the kmem region in kernel_map.
#define UVM_KM_STATIC_ENTRY_FLAGS (0x1 | 0x4 | 0x8)

// Size of the kernel object: all of the kernel's address space.
#define UVM_KERNEL_OBJECT_SIZE 0x0fffefffULL

// Bounds of nkmempages, in pages: 8 MB and 128 MB.
#define NKMEMPAGES_MIN 2048
#define NKMEMPAGES_MAX 32768

extern "C" {
extern struct vm_map* kernel_map;        // &kernel_map_store once uvm_km_bootstrap has run
extern struct uvm_object* uvm_kernel_object;
extern struct vmem* kmem_arena;          // address space of the kmem region
extern vaddr_t kmembase;
extern vsize_t kmemsize;
extern int nkmempages;                   // 0 until sized (the board may preset it)

void uvm_km_bootstrap(vaddr_t start, vaddr_t end);
void uvm_km_init(void);
void kmeminit_nkmempages(void);
// The largest size kmem_va_arena serves from its quantum caches for a kmem
// region of kmemsize bytes.
vsize_t uvm_km_va_qcache_max(vsize_t kmemsize);

struct vm_map* uvm_km_suballoc(struct vm_map* map, vaddr_t* vmin, vaddr_t* vmax, vsize_t size, int flags,
                               bool fixed, struct vm_map* submap);
void uvm_km_pgremove(vaddr_t start, vaddr_t end);
void uvm_km_pgremove_intrsafe(struct vm_map* map, vaddr_t start, vaddr_t end);
bool uvm_km_va_starved_p(void);

// Ephemeral mappings: set up empty; nothing maps through them.
extern vsize_t uvm_emap_size;
extern vaddr_t uvm_emap_va;
extern struct vmem* uvm_emap_vmem;
extern unsigned int uvm_emap_gen;
void uvm_emap_sysinit(void);
vaddr_t uvm_emap_alloc(vsize_t size, bool waitok);
void uvm_emap_free(vaddr_t va, vsize_t size);
void uvm_emap_enter(vaddr_t va, struct vm_page** pgs, unsigned npages);
void uvm_emap_remove(vaddr_t va, vsize_t size);

void uvmexp_print(void (*pr)(const char*, ...));
}

struct pool_allocator;
// The arena the pools' metadata allocators take their pages from:
// kmem_meta_arena, or NULL (the kernel virtual arena's page service) for
// an allocator whose first page was wanted before start-up made that
// arena.  The answer never changes for one allocator, so every page goes
// back where it came from (uvm/uvm_init.cpp).
struct vmem* pool_meta_arena(struct pool_allocator* pa);
