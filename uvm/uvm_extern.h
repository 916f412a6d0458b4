// Interfaces of the virtual-memory system used by the rest of the kernel:
// VM types, the global counter record `uvmexp`, and the physical-page
// calls.  The page descriptor itself is in uvm/uvm_page.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/cdefs.h"
#include "uvm/uvm_prot.h"

typedef uint64_t voff_t;  // byte offset within a memory object

struct vm_page;
struct vm_anon;
struct uvm_object;
struct cpu_info;
struct lwp;

// uvm_pagealloc_strat flags.
#define UVM_PGA_USERESERVE 0x0001  // may dip into the kernel reserve
#define UVM_PGA_ZERO 0x0002        // a zero-filled page is wanted
#define UVM_FLAG_COLORMATCH 0x4000000  // colour must match the offset

// uvm_pagealloc_strat strategies.
#define UVM_PGA_STRAT_NORMAL 0    // free list 0, then 1
#define UVM_PGA_STRAT_ONLY 1      // only the given free list
#define UVM_PGA_STRAT_FALLBACK 2  // the given free list, then normal

#define VM_NFREELIST 2
#define VM_FREELIST_DEFAULT 0
#define VM_PHYSSEG_MAX 32

#define USPACE 8192  // u-area: pcb and kernel stack

// The global counter record, exported whole by the vm sysctl tree: 78
// 32-bit words whose order and width are fixed.
struct uvmexp {
    int pagesize;
    int pagemask;
    int pageshift;
    int npages;
    int free;
    int paging;
    int wired;
    int ncolors;
    int color_mask;
    int zeroed_free;
    int reserve_daemon;
    int reserve_kernel;
    unsigned anon_pages;  // atomic: changed under different owners' locks
    unsigned file_pages;
    unsigned exec_pages;
    int freemin;
    int free_target;
    int wired_max;
    int nswapdev;
    int swpages;
    int swpgavail;
    int swpginuse;
    int swpgonly;
    int nswget;
    int unused1[6];  // faults, traps, interrupts, switches, soft interrupts, calls: per CPU
    int page_ins;
    int unused2[2];
    int swap_ins;
    int swap_outs;
    int forks;
    int forks_waited;
    int forks_shared;
    int zero_hits;
    int zero_misses;
    int zero_aborts;
    int color_hits;
    int color_misses;
    int cpu_hits;
    int cpu_misses;
    int flt_noram;
    int flt_noanon;
    int flt_pgwait;
    int flt_pgrele;
    int flt_relck;
    int flt_relckok;
    int flt_anget;
    int flt_anretry;
    int flt_amcopy;
    int flt_namap;
    int flt_nomap;
    int flt_lget;
    int flt_get;
    int flt_anon;
    int flt_acow;
    int flt_obj;
    int flt_prcopy;
    int flt_przero;
    int woke;
    int revs;
    int unused3;
    int freed;
    int scans;
    int anscans;
    int obscans;
    int reactivate;
    int busy;
    int pageouts;
    int pending;
    int deactivate;
    int unused4[3];
};

extern struct uvmexp uvmexp;

// Kernel reserve size and whether the idle loop zeroes free pages.
extern int vm_page_reserve_kernel;
extern bool vm_page_zero_enable;

// Physical memory in pages (set by the board start-up).
extern int physmem;

extern "C" {
void uvm_setpagesize(void);
void uvm_page_physload(paddr_t start, paddr_t end, paddr_t avail_start, paddr_t avail_end,
                       int free_list);
bool uvm_page_physget(paddr_t* pap);
vaddr_t uvm_pageboot_alloc(vsize_t size);
void uvm_page_init(vaddr_t* kvm_startp, vaddr_t* kvm_endp);

struct vm_page* uvm_pagealloc_strat(struct uvm_object* obj, voff_t off, struct vm_anon* anon,
                                    int flags, int strat, int free_list);
void uvm_pagefree(struct vm_page* pg);
void uvm_page_unbusy(struct vm_page** pgs, int npgs);
struct vm_page* uvm_pagelookup(struct uvm_object* obj, voff_t off);
void uvm_pagereplace(struct vm_page* oldpg, struct vm_page* newpg);
void uvm_pagerealloc(struct vm_page* pg, struct uvm_object* newobj, voff_t newoff);

void uvm_pagewire(struct vm_page* pg);
void uvm_pageunwire(struct vm_page* pg);
void uvm_pageactivate(struct vm_page* pg);
void uvm_pagedeactivate(struct vm_page* pg);
void uvm_pageenqueue(struct vm_page* pg);
void uvm_pagedequeue(struct vm_page* pg);

void uvm_pagezero(struct vm_page* pg);
void uvm_pagecopy(struct vm_page* src, struct vm_page* dst);

struct vm_page* uvm_phys_to_vm_page(paddr_t pa);
paddr_t uvm_vm_page_to_phys(const struct vm_page* pg);
bool uvm_pageismanaged(paddr_t pa);
int vm_physseg_find(paddr_t frame, int* offidx);
int uvm_page_lookup_freelist(struct vm_page* pg);

void uvm_page_recolor(int newncolors);
void uvm_cpu_attach(struct cpu_info* ci);
// Records the u-area of l (its pcb at the start) at addr.
void uvm_lwp_setuarea(struct lwp* l, vaddr_t addr);
// The u-area of l (USPACE bytes: its pcb at the start, its kernel stack
// and user trap frame at the top).
vaddr_t uvm_lwp_getuarea(struct lwp* l);
// A zeroed u-area for a kernel thread (0 when none can be had), and its
// release.
vaddr_t uvm_uarea_system_alloc(struct cpu_info* ci);
void uvm_uarea_system_free(vaddr_t uarea);
void uvm_pageidlezero(void);
bool uvm_page_locked_p(struct vm_page* pg);

void uvm_page_printit(struct vm_page* pg, bool full, void (*pr)(const char*, ...));
void uvm_page_printall(void (*pr)(const char*, ...));
}

// Kernel memory: whole pages of kernel virtual space with memory behind
// them, for the allocators' back ends.  flags as for arenas (VM_SLEEPOK,
// VM_NONBLOCK); 0 or ENOMEM.
struct vmem;
extern "C" {
extern struct vmem* kmem_va_arena;
// The kernel memory arena (NULL until the kernel-memory bootstrap makes it).
extern struct vmem* kmem_arena;
int uvm_km_kmem_alloc(struct vmem* vm, size_t size, int flags, uintptr_t* addr);
void uvm_km_kmem_free(struct vmem* vm, uintptr_t addr, size_t size);
}

// Mappings in a process's address space (uvm/uvm_mmap.cpp).
struct proc;
struct vm_map;
extern "C" {
// Private anonymous read-write memory of size bytes (rounded to pages) at
// *addrp (fixed when not 0) or at the default address, and its removal; 0
// or an error number.
int uvm_mmap_anon(struct proc* p, vaddr_t* addrp, vsize_t size);
int uvm_munmap_anon(struct proc* p, vaddr_t addr, vsize_t size);
// Character device dev shared, read-write, at *addrp (fixed when not 0)
// or at the default address; EINVAL when the device cannot be mapped.
int uvm_mmap_dev(struct proc* p, vaddr_t* addrp, vsize_t len, uint64_t dev, voff_t off);
// The common back end of mmap: size bytes (0 maps nothing) of uobj from
// foff, or anonymous memory when uobj is NULL, at *addr (exact with
// MAP_FIXED, whose range is emptied first) or placed from *addr; flags
// are mmap's.  Consumes the caller's object reference, also on failure.
// A wired mapping counts against locklimit bytes (0: no limit).
int uvm_mmap(struct vm_map* map, vaddr_t* addr, vsize_t size, vm_prot_t prot, vm_prot_t maxprot, int flags,
             int advice, struct uvm_object* uobj, voff_t foff, vsize_t locklimit);
// Where a mapping of size bytes goes when the caller names no address:
// below the largest stack in a top-down map, else above the largest data
// segment from base.  The native emulation's default-address routine.
vaddr_t uvm_default_mapaddr(struct proc* p, vaddr_t base, vsize_t size, int topdown);
// The default address of a size-byte mapping in p, by its emulation's
// routine (this one when it has none).
vaddr_t uvm_mmap_default_addr(struct proc* p, vsize_t size);
// Moves or resizes [oldva, oldva + oldsize) of oldmap to newsize bytes at
// *newvap of newmap (an exact address only with MAP_FIXED in flags); 0 or
// an error number, the final address in *newvap.
int uvm_mremap(struct vm_map* oldmap, vaddr_t oldva, vsize_t oldsize, struct vm_map* newmap, vaddr_t* newvap,
               vsize_t newsize, struct proc* newproc, int flags);
// A fault at sp of p: 1 when sp lies in the stack area (its recorded size
// raised to reach sp when the stack limit allows), else 0.
int uvm_grow(struct proc* p, vaddr_t sp);
// Unmaps [trunc_page(start), round_page(start + size)); nothing for size 0.
void uvm_deallocate(struct vm_map* map, vaddr_t start, vsize_t size);
}

// Wires (and faults in) the user range [addr, addr + len) of vm for raw
// I/O with access prot, and unwires it: 0 or an error.
struct vmspace;
extern "C" {
int uvm_vslock(struct vmspace* vm, void* addr, size_t len, vm_prot_t prot);
void uvm_vsunlock(struct vmspace* vm, void* addr, size_t len);
}

// Kernel virtual space of a submap: type, and map flags passed through.
#define UVM_KMF_VAONLY 0x4            // address space only, no pages
#define UVM_KMF_WAITVA 0x800000       // sleep until space is freed
#define UVM_KMF_COLORMATCH 0x4000000  // the alignment is a page colour
struct vm_map;
extern "C" {
extern struct vm_map* phys_map;  // raw-I/O windows onto user buffers
vaddr_t uvm_km_alloc(struct vm_map* map, vsize_t size, vsize_t align, int flags);
void uvm_km_free(struct vm_map* map, vaddr_t addr, vsize_t size, int flags);
// A submap of size bytes of map over [*vmin, *vmax) (at *vmin when fixed),
// in submap when given.
struct vm_map* uvm_km_suballoc(struct vm_map* map, vaddr_t* vmin, vaddr_t* vmax, vsize_t size, int flags,
                               bool fixed, struct vm_map* submap);
}

// Page loaning: a replacement for a loaned object page about to be
// written, or NULL when no page is free.
extern "C" struct vm_page* uvm_loanbreak(struct vm_page* uobjpage);
// Page-cache windows: unbinds every window of an object being destroyed.
extern "C" void ubc_purge(struct uvm_object* uobj);
// Window flags of ubc_uiomove and ubc_zerorange.
#define UBC_READ 0x001
#define UBC_WRITE 0x002
#define UBC_FAULTBUSY 0x004
#define UBC_UNMAP 0x010
#define UBC_PARTIALOK 0x100
struct uio;
struct vnode;
extern "C" {
// Moves todo bytes between the object at uio's offset and uio; 0 or the
// first error (with UBC_PARTIALOK the copy stops there).
[[nodiscard]] int ubc_uiomove(struct uvm_object* uobj, struct uio* uio, vsize_t todo, int advice, int flags);
void ubc_zerorange(struct uvm_object* uobj, int64_t off, size_t len, int flags);
// Vnode pager: the file's size as the page cache sees it.  A smaller size
// frees the pages past its page-rounded end (vnode interlock not held).
void uvm_vnp_setsize(struct vnode* vp, int64_t newsize);
// Raised before a write extends the file; v_size follows later.
void uvm_vnp_setwritesize(struct vnode* vp, int64_t newsize);
}

static inline struct vm_page* uvm_pagealloc(struct uvm_object* obj, voff_t off,
                                            struct vm_anon* anon, int flags) {
    return uvm_pagealloc_strat(obj, off, anon, flags, UVM_PGA_STRAT_NORMAL, 0);
}

// Process VM glue and VM start-up (uvm/uvm_glue.cpp, uvm/uvm_init.cpp,
// uvm/uvm_io.cpp).
struct uio;
struct vmspace;
extern "C" {
void uvm_init(void);
void ubchist_init(void);
void uvm_uarea_init(void);
vaddr_t uvm_uarea_alloc(void);
void uvm_uarea_free(vaddr_t uarea);
void uvm_lwp_fork(struct lwp* l1, struct lwp* l2, void* stack, size_t stacksize, void (*func)(void*), void* arg);
void uvm_lwp_exit(struct lwp* l);
int uvm_vslock(struct vmspace* vs, void* addr, size_t len, vm_prot_t access);
void uvm_vsunlock(struct vmspace* vs, void* addr, size_t len);
bool uvm_kernacc(void* addr, size_t len, vm_prot_t access);
[[noreturn]] void uvm_scheduler(void);

// One region of the core-dump walk: [start, end) with the contents of
// [start, realend) to be written.
struct coredump_region {
    void* cookie;
    vaddr_t start;
    vaddr_t realend;
    vaddr_t end;
    vm_prot_t prot;
    int flags;
};
#define COREDUMP_STACK 0x1  // in the stack area
// Calls func once per region of p's map; the first non-zero result ends
// the walk and is returned.
int uvm_coredump_walkmap(struct proc* p, int (*func)(struct coredump_region*), void* cookie);
int uvm_coredump_count_segs(struct proc* p);
// Moves the uio's bytes between it and the address of its offset in map;
// 0 or EIO, an extraction error or a copy error (what moved stays moved).
int uvm_io(struct vm_map* map, struct uio* uio);
}

// The vm sysctl tree (uvm/uvm_meter.cpp).
// Seconds of sleep after which a thread no longer counts as active.
extern int maxslp;
// A percentage tunable: pct (0..100), the same in 1/256 units, and the
// routine that may refuse a new value (setting, value) -> 0 or an error.
struct vm_pct_setting {
    int pct;
    int scaled;
    int (*check)(struct vm_pct_setting* pct, int value);
};
extern "C" {
void uvm_pctparam_init(struct vm_pct_setting* pct, int value, int (*check)(struct vm_pct_setting*, int));
void uvm_pctparam_set(struct vm_pct_setting* pct, int value);
int uvm_pctparam_get(const struct vm_pct_setting* pct);
int uvm_pctparam_check(struct vm_pct_setting* pct, int value);
// A permanent read-write int node "vm.<name>" over the setting: values
// outside 0..100 and values its check refuses are refused.
int uvm_pctparam_createsysctlnode(struct vm_pct_setting* pct, const char* name, const char* desc);
}
// The setting applied to a count: (count * scaled) / 256.
static inline int uvm_pctparam_apply(const struct vm_pct_setting* pct, int count) {
    return static_cast<int>((static_cast<long long>(count) * pct->scaled) >> 8);
}
