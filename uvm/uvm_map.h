// Address maps: a virtual address space as a sorted set of non-overlapping
// mapped ranges (entries), indexed by a circular list through the header and
// by a red-black tree whose nodes carry the free gap after each entry and the
// largest gap below them, so a free-space search skips whole subtrees.
//
// The operations that enter, clip, remove and change ranges, and the
// address spaces of processes built on maps, are declared here too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "lib/libkern/rb.h"
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_prot.h"

struct pmap;
struct lwp;
struct proc;
struct uvm_object;
struct vm_amap;

typedef int vm_inherit_t;
#define UVM_INH_SHARE 0
#define UVM_INH_COPY 1
#define UVM_INH_NONE 2
#define UVM_INH_ZERO 4

#define UVM_ADV_NORMAL 0
#define UVM_ADV_RANDOM 1
#define UVM_ADV_SEQUENTIAL 2

// The anonymous layer of an entry: ar_pageoff is the amap slot of start.
struct vm_aref {
    int ar_pageoff;
    struct vm_amap* ar_amap;
};

// Entry types (etype).
#define VMET_OBJ 0x01
#define VMET_SUBMAP 0x02
#define VMET_COPYONWRITE 0x04
#define VMET_NEEDSCOPY 0x08

// Entry flags (flags).
#define VMEF_NOMERGE 0x08

struct vm_map;

struct vm_map_entry {
    struct rb_node rb_node;  // must stay first: the tree's node offset is 0
    vsize_t gap;             // free bytes up to the next entry's start
    vsize_t maxgap;          // largest gap in the subtree rooted here
    struct vm_map_entry* prev;
    struct vm_map_entry* next;
    vaddr_t start;
    vaddr_t end;
    union {
        struct uvm_object* uvm_obj;
        struct vm_map* sub_map;
    } object;
    voff_t offset;  // object offset of start
    int etype;
    vm_prot_t protection;
    vm_prot_t max_protection;
    vm_inherit_t inheritance;
    int wired_count;
    struct vm_aref aref;
    int advice;
    uint32_t map_attrib;
    uint8_t flags;
};

// Map flags.
#define VMMF_PAGEABLE 0x01
#define VMMF_INTRSAFE 0x02
#define VMMF_WIREFUTURE 0x04
#define VMMF_DYING 0x20
#define VMMF_TOPDOWN 0x40
#define VMMF_WANTVA 0x100

struct vm_map {
    struct pmap* pmap;
    krwlock_t lock;
    struct lwp* busy;
    kmutex_t misc_lock;
    kcondvar_t cv;
    int flags;
    struct rb_tree rb_tree;
    struct vm_map_entry header;  // start: upper bound, end: lower bound
    int nentries;
    vsize_t size;
    int ref_count;
    struct vm_map_entry* hint;
    struct vm_map_entry* first_free;
    unsigned int timestamp;
};

static inline vaddr_t vm_map_min(const struct vm_map* map) { return map->header.end; }
static inline vaddr_t vm_map_max(const struct vm_map* map) { return map->header.start; }
static inline struct pmap* vm_map_pmap(struct vm_map* map) { return map->pmap; }

// The mapping word of uvm_map.
#define UVM_PROTECTION(word) ((word) & 0x7)
#define UVM_INHERIT(word) (((word) >> 4) & 0x3)
#define UVM_MAXPROTECTION(word) (((word) >> 8) & 0x7)
#define UVM_ADVICE(word) (((word) >> 12) & 0x7)
#define UVM_MAPFLAG(prot, maxprot, inh, advice, flags) \
    ((uint32_t)(prot) | ((uint32_t)(inh) << 4) | ((uint32_t)(maxprot) << 8) | ((uint32_t)(advice) << 12) | (uint32_t)(flags))

// Mapping flags.
#define UMF_FIXED 0x10000
#define UMF_OVERLAY 0x20000
#define UMF_NOMERGE 0x40000
#define UMF_COPYONW 0x80000
#define UMF_AMAPPAD 0x100000
#define UMF_TRYLOCK 0x200000
#define UMF_NOWAIT 0x400000
#define UMF_WAITVA 0x800000
#define UMF_VAONLY 0x2000000
#define UMF_COLORMATCH 0x4000000

// The unknown object offset: kernel object only, becomes start minus the
// lower bound of kernel_map.
#define UVM_UNKNOWN_OFFSET ((voff_t)-1)

// The record uvm_map_prepare hands to uvm_map_enter.
struct map_prepared {
    struct vm_map_entry* prev_entry;  // the new mapping goes after it
    vaddr_t start;
    vsize_t size;
    struct uvm_object* uobj;
    voff_t uoffset;
    uint32_t flags;  // the mapping word
};

// uvm_mapent_trymerge: the entry was just given a private amap by a copy.
#define UVM_MERGE_COPYING 1

// uvm_unmap_detach: drop every amap slot reference.
#define AMAP_REFALL 2

// uvm_map_pageable lock flags.
#define UVM_LK_ENTER 1  // the caller holds the write lock
#define UVM_LK_EXIT 2   // return with the write lock held

// uvm_map_pageable_all flags.
#define UVM_WIRE_CURRENT 1
#define UVM_WIRE_FUTURE 2

// uvm_map_extract flags.
#define UVM_EXTRACT_REMOVE 0x1
#define UVM_EXTRACT_CONTIG 0x2
#define UVM_EXTRACT_QREF 0x4
#define UVM_EXTRACT_FIXPROT 0x8
#define UVM_EXTRACT_RESERVED 0x10

// The system-scope action that guards mapping address zero.
#define KAUTH_SYSTEM_MAP_VA_ZERO 23

// A process's address space.
struct vmspace {
    struct vm_map vm_map;  // its misc_lock guards vm_refcnt
    int vm_refcnt;
    void* vm_shm;
    int32_t vm_rssize;
    int32_t vm_swrss;
    int32_t vm_tsize;
    int32_t vm_dsize;
    int32_t vm_ssize;
    int32_t vm_issize;
    char* vm_taddr;
    char* vm_daddr;
    char* vm_maxsaddr;
    char* vm_minsaddr;
    size_t vm_aslr_delta_mmap;
};

struct sysctllog;

struct pool_cache;

extern "C" {
extern const rb_tree_ops_t uvm_map_tree_ops;
extern struct pool_cache* uvm_map_entry_cache;  // "vmmpepl"
extern struct pool_cache* uvm_vmspace_cache;    // "vmsppl"
extern struct vm_map* kernel_map;
extern struct vm_map* pager_map;
extern struct uvm_object* uvm_kernel_object;
extern struct vmspace vmspace0;
extern int user_va0_disable;

// Maps and entries.
void uvm_map_init(void);
void uvm_map_init_caches(void);
void uvm_map_setup(struct vm_map* map, vaddr_t vmin, vaddr_t vmax, int flags);
struct vm_map_entry* uvm_mapent_alloc(struct vm_map* map, int flags);
void uvm_mapent_free(struct vm_map_entry* entry);
void uvm_mapent_clone(struct vm_map* new_map, struct vm_map_entry* old_entry, int flags);
bool uvm_map_lookup_entry(struct vm_map* map, vaddr_t address, struct vm_map_entry** entry) REQUIRES(map->lock);
struct vm_map_entry* uvm_map_findspace(struct vm_map* map, vaddr_t hint, vsize_t length, vaddr_t* result,
                                       struct uvm_object* uobj, voff_t uoffset, vsize_t align, int flags)
    REQUIRES(map->lock);
void uvm_rb_insert(struct vm_map* map, struct vm_map_entry* entry);
void uvm_rb_remove(struct vm_map* map, struct vm_map_entry* entry);
void uvm_rb_fixup(struct vm_map* map, struct vm_map_entry* entry);

// A read hold counts as exclusive for the analysis, as rw_enter does.
void vm_map_lock(struct vm_map* map) ACQUIRE(map->lock);
bool vm_map_lock_try(struct vm_map* map) TRY_ACQUIRE(true, map->lock);
void vm_map_unlock(struct vm_map* map) RELEASE(map->lock);
void vm_map_lock_read(struct vm_map* map) ACQUIRE(map->lock);
void vm_map_unlock_read(struct vm_map* map) RELEASE(map->lock);
void vm_map_busy(struct vm_map* map);
void vm_map_unbusy(struct vm_map* map);
bool vm_map_locked_p(struct vm_map* map);
bool vm_map_starved_p(struct vm_map* map);

void uvm_map_reference(struct vm_map* map);
void uvm_map_lock_entry(struct vm_map_entry* entry);
void uvm_map_unlock_entry(struct vm_map_entry* entry);

void uvm_map_printit(struct vm_map* map, bool full, void (*pr)(const char*, ...));
void uvm_whatis(uintptr_t address, void (*pr)(const char*, ...));
int _uvm_map_sanity(struct vm_map* map);
int _uvm_tree_sanity(struct vm_map* map);
void sysctl_uvmmap_setup(struct sysctllog** clog);

// Entering, merging, clipping, removing.
int uvm_map(struct vm_map* map, vaddr_t* startp, vsize_t size, struct uvm_object* uobj, voff_t uoffset,
            vsize_t align, uint32_t flags);
int uvm_map_prepare(struct vm_map* map, vaddr_t start, vsize_t size, struct uvm_object* uobj, voff_t uoffset,
                    vsize_t align, uint32_t flags, struct map_prepared* args) TRY_ACQUIRE(0, map->lock);
int uvm_map_enter(struct vm_map* map, const struct map_prepared* args, struct vm_map_entry* new_entry)
    RELEASE(map->lock);
bool uvm_map_reserve(struct vm_map* map, vsize_t size, vaddr_t offset, vsize_t align, vaddr_t* raddr,
                     uint32_t flags);
bool uvm_map_replace(struct vm_map* map, vaddr_t start, vaddr_t end, struct vm_map_entry* newents, int nnewents,
                     vsize_t nsize, struct vm_map_entry** oldentryp) REQUIRES(map->lock);
int uvm_mapent_trymerge(struct vm_map* map, struct vm_map_entry* entry, int flags);
void uvm_map_clip_start(struct vm_map* map, struct vm_map_entry* entry, vaddr_t address);
void uvm_map_clip_end(struct vm_map* map, struct vm_map_entry* entry, vaddr_t address);
void uvm_mapent_splitadj(struct vm_map_entry* entry1, struct vm_map_entry* entry2, vaddr_t address);
void uvm_unmap_remove(struct vm_map* map, vaddr_t start, vaddr_t end, struct vm_map_entry** deadp, int flags)
    REQUIRES(map->lock);
void uvm_unmap_detach(struct vm_map_entry* dead, int flags);
void uvm_unmap1(struct vm_map* map, vaddr_t start, vaddr_t end, int flags);
static inline void uvm_unmap(struct vm_map* map, vaddr_t start, vaddr_t end) { uvm_unmap1(map, start, end, 0); }

// Range operations.
int uvm_map_protect(struct vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t new_prot, bool set_max);
int uvm_map_inherit(struct vm_map* map, vaddr_t start, vaddr_t end, vm_inherit_t new_inheritance);
int uvm_map_advice(struct vm_map* map, vaddr_t start, vaddr_t end, int new_advice);
bool uvm_map_checkprot(struct vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t protection) REQUIRES(map->lock);
int uvm_map_pageable(struct vm_map* map, vaddr_t start, vaddr_t end, bool new_pageable, int lockflags);
int uvm_map_pageable_all(struct vm_map* map, int flags, vsize_t limit);
int uvm_map_clean(struct vm_map* map, vaddr_t start, vaddr_t end, int flags);
int uvm_map_willneed(struct vm_map* map, vaddr_t start, vaddr_t end);
int uvm_map_extract(struct vm_map* srcmap, vaddr_t start, vsize_t len, struct vm_map* dstmap, vaddr_t* dstaddrp,
                    int flags);
int uvm_map_submap(struct vm_map* map, vaddr_t start, vaddr_t end, struct vm_map* submap);

// Address spaces.
struct vmspace* uvmspace_alloc(vaddr_t vmin, vaddr_t vmax, bool topdown);
void uvmspace_init(struct vmspace* vm, struct pmap* pmap, vaddr_t vmin, vaddr_t vmax, bool topdown);
void uvmspace_addref(struct vmspace* vm);
void uvmspace_share(struct proc* p1, struct proc* p2);
struct vmspace* uvmspace_fork(struct vmspace* vm1);
void uvmspace_exec(struct lwp* l, vaddr_t start, vaddr_t end, bool topdown);
void uvmspace_spawn(struct lwp* l, vaddr_t start, vaddr_t end, bool topdown);
void uvmspace_free(struct vmspace* vm);
void uvm_proc_fork(struct proc* p1, struct proc* p2, bool shared);
void uvm_proc_exit(struct proc* p);

// Provided by kernel memory: frees the wired kernel pages of a range of a
// map that is not pageable.
void uvm_km_pgremove_intrsafe(struct vm_map* map, vaddr_t start, vaddr_t end);
}
