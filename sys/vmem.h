// Resource arenas: integer ranges handed out in multiples of a quantum.
//
// An arena keeps one boundary tag per span and per segment.  Free
// segments sit on 32 power-of-two lists (list i: [2^i, 2^(i+1)) quanta),
// busy ones in a hash table by start address.  Spans can be imported from
// a source arena on demand and are given back once wholly free; sizes up
// to the quantum-cache limit are served by pool caches in front of the
// arena.
//
// Locking: vm_lock (at the arena's IPL) guards everything in struct vmem
// but vm_list (vmem_list_lock) and the quantum caches (their own locks).
// Import and release functions, the tag pool and the page daemon are never
// called with vm_lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/pool.h"

typedef uintptr_t vmem_addr_t;
typedef size_t vmem_size_t;

#define VMEM_ADDR_MIN 0
#define VMEM_ADDR_MAX (~(vmem_addr_t)0)

// Allocation and arena flags share one word.
#define VM_SLEEPOK 0x1
#define VM_NONBLOCK 0x2
#define VM_QUICKFIT 0x1000        // instant fit
#define VM_TIGHTFIT 0x2000        // best fit (also the default)
#define VM_EARLYTAGS 0x10000      // creation: fill the spare tags at once
#define VM_NOTAGREFILL 0x40000    // use the spare tags without refilling
#define VM_BIGIMPORT 0x80000      // import 16 x the request
#define VM_SIZEDIMPORT 0x100000   // import returns the size it obtained

// vmem_size masks.
#define VMEM_ALLOC 0x1
#define VMEM_FREE 0x2

#define VMEM_MAXORDER 32
#define VMEM_QCACHE_IDX_MAX 16
#define VMEM_NAME_MAX 16

// Boundary tag types.
#define BT_SPAN 1         // imported
#define BT_STATIC_SPAN 2  // given at creation or by vmem_add
#define BT_FREE 3
#define BT_BUSY 4

struct vmem;
typedef struct vmem vmem_t;

struct vmem_btag {
    struct {
        struct vmem_btag* tqe_next;
        struct vmem_btag** tqe_prev;
    } bt_seglist;
    // Free list, hash chain or spare list.
    struct {
        struct vmem_btag* le_next;
        struct vmem_btag** le_prev;
    } bt_freelist;
    vmem_addr_t bt_start;
    vmem_size_t bt_size;
    int bt_type;
};
typedef struct vmem_btag bt_t;

struct vmem_btag_list {
    struct vmem_btag* lh_first;
};

struct vmem_qcache {
    pool_cache_t qc_cache;
    vmem_t* qc_vmem;
    char qc_name[VMEM_NAME_MAX + 8];
};
typedef struct vmem_qcache qcache_t;

typedef int vmem_import_t(vmem_t* source, vmem_size_t size, int flags, vmem_addr_t* addrp);
typedef int vmem_ximport_t(vmem_t* source, vmem_size_t size, vmem_size_t* sizep, int flags,
                           vmem_addr_t* addrp);
typedef void vmem_release_t(vmem_t* source, vmem_addr_t addr, vmem_size_t size);

struct vmem {
    kcondvar_t vm_cv;  // "vmem": broadcast whenever space is freed
    kmutex_t vm_lock;
    int vm_flags;
    union {
        vmem_import_t* vm_importfn;
        vmem_ximport_t* vm_ximportfn;
    };
    vmem_release_t* vm_releasefn;
    vmem_t* vm_arg;  // the source arena
    unsigned int vm_nfreetags;
    struct vmem_btag_list vm_freetags;
    struct {
        struct vmem_btag* tqh_first;
        struct vmem_btag** tqh_last;
    } vm_seglist;
    struct vmem_btag_list vm_freelist[VMEM_MAXORDER];
    size_t vm_hashsize;
    size_t vm_nbusytag;
    struct vmem_btag_list* vm_hashlist;
    struct vmem_btag_list vm_hash0;
    vmem_addr_t vm_quantum_mask;
    int vm_quantum_shift;
    vmem_size_t vm_size;
    vmem_size_t vm_inuse;
    char vm_name[VMEM_NAME_MAX + 1];
    struct {
        struct vmem* le_next;
        struct vmem** le_prev;
    } vm_alllist;
    vmem_size_t vm_qcache_max;
    struct pool_allocator vm_qcache_allocator;
    qcache_t vm_qcache_store[VMEM_QCACHE_IDX_MAX];
    qcache_t* vm_qcache[VMEM_QCACHE_IDX_MAX];
    bool vm_allocated;         // vmem_init allocated this structure
    unsigned int vm_freegen;   // frees and added spans, so a sleeper misses none
};

// The arenas the boot path makes (vmem_subsystem_init).
extern vmem_t* kmem_va_meta_arena;
extern vmem_t* kmem_meta_arena;

extern "C" {
// NULL when vm is NULL and the structure cannot be allocated, or when the
// initial span cannot be added.
vmem_t* vmem_init(vmem_t* vm, const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                  vmem_import_t* importfn, vmem_release_t* releasefn, vmem_t* source, vmem_size_t qcache_max,
                  int flags, int ipl);
vmem_t* vmem_create(const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                    vmem_import_t* importfn, vmem_release_t* releasefn, vmem_t* source, vmem_size_t qcache_max,
                    int flags, int ipl);
vmem_t* vmem_xcreate(const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                     vmem_ximport_t* importfn, vmem_release_t* releasefn, vmem_t* source, vmem_size_t qcache_max,
                     int flags, int ipl);
// Every allocation must have been freed.
void vmem_destroy(vmem_t* vm);

// 0 or ENOMEM.  A zero size panics.
[[nodiscard]] int vmem_alloc(vmem_t* vm, vmem_size_t size, int flags, vmem_addr_t* addrp);
[[nodiscard]] int vmem_xalloc(vmem_t* vm, vmem_size_t size, vmem_size_t align, vmem_size_t phase,
                              vmem_size_t nocross, vmem_addr_t minaddr, vmem_addr_t maxaddr, int flags,
                              vmem_addr_t* addrp);
// Freeing an address the arena did not hand out panics.
void vmem_free(vmem_t* vm, vmem_addr_t addr, vmem_size_t size);
void vmem_xfree(vmem_t* vm, vmem_addr_t addr, vmem_size_t size);
[[nodiscard]] int vmem_add(vmem_t* vm, vmem_addr_t addr, vmem_size_t size, int flags);

vmem_size_t vmem_size(vmem_t* vm, int typemask);
vmem_size_t vmem_roundup_size(vmem_t* vm, vmem_size_t size);

void vmem_subsystem_init(vmem_t* base);
void vmem_rehash_start(void);
// One pass of the background rehash (also run by its callout).
void vmem_rehash_all(void);

void vmem_print(uintptr_t addr, const char* modif, void (*pr)(const char*, ...));
void vmem_printall(const char* modif, void (*pr)(const char*, ...));
void vmem_whatis(uintptr_t addr, void (*pr)(const char*, ...));
// Host tests and the debugger: 0 when the arena's invariants hold.
int vmem_check(vmem_t* vm);
}
