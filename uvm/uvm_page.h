// Physical pages: one `struct vm_page` per managed page frame, the table
// of physical segments, the free lists and the global VM state `uvm`.
//
// Locks: uvm_fpageqlock (spin, level 5) guards the free lists, `free`,
// `zeroed_free`, the per-CPU counts and idle-zero flags, the hit/miss
// counters and `paging`; uvm_pageqlock guards the paging queues, wiring
// and `wired`; a page's owner fields, offset and flags belong to the
// owning object's or anon's lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/param.h>
#include <machine/pmap.h>
#include <machine/types.h>

#include "lib/libkern/rb.h"
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "uvm/uvm_extern.h"

struct vm_page;
struct lwp;

// A caller's page list and the object's page list (tail queue heads).
struct pglist {
    struct vm_page* tqh_first;
    struct vm_page** tqh_last;
};

// A free queue: a singly-headed doubly-linked list.
struct pgflist {
    struct vm_page* lh_first;
};

struct vm_page_link {
    struct vm_page* next;
    struct vm_page** prev;  // the previous element's next (or the head)
};

struct vm_page {
    struct rb_node tree_node;   // in the owning object's tree, by offset
    struct vm_page_link pageq;  // free: global free queue; else policy queue or a pglist
    struct vm_page_link objlist;  // owned: the object's memq; free: per-CPU free queue
    struct vm_anon* uanon;
    struct uvm_object* uobject;
    voff_t offset;              // free: the struct uvm_cpu_state of the freeing CPU
    uint16_t flags;
    uint16_t loan_count;
    uint16_t wire_count;
    uint16_t pqflags;
    paddr_t pa;
    struct vm_page_md mdpage;
};

// flags
#define PG_BUSY 0x0001
#define PG_WANTED 0x0002
#define PG_TABLED 0x0004
#define PG_CLEAN 0x0008
#define PG_PAGEOUT 0x0010
#define PG_RELEASED 0x0020
#define PG_FAKE 0x0040
#define PG_RDONLY 0x0080
#define PG_ZERO 0x0100
#define PG_MARKER 0x0200
#define PG_PAGER1 0x1000

// pqflags
#define PQ_FREE 0x0001
#define PQ_ANON 0x0002
#define PQ_AOBJ 0x0004
#define PQ_READAHEAD 0x0008
#define PQ_PRIVATE1 0x0100
#define PQ_PRIVATE2 0x0200
#define PQ_PRIVATE3 0x0400
#define PQ_PRIVATE4 0x0800
#define PQ_PRIVATE5 0x1000
#define PQ_PRIVATE6 0x2000
#define PQ_PRIVATE7 0x4000
#define PQ_PRIVATE8 0x8000

extern const char page_flagbits[];
extern const char page_pqflagbits[];

struct vm_physseg {
    paddr_t start;        // frames
    paddr_t end;
    paddr_t avail_start;
    paddr_t avail_end;
    struct vm_page* pages;
    struct vm_page* pages_end;
    int free_list;
    unsigned int search_hint;
};

extern struct vm_physseg vm_physmem[VM_PHYSSEG_MAX];
extern int vm_nphysseg;

// The two queues of one colour bucket.
#define PGFL_UNKNOWN 0
#define PGFL_ZEROS 1
#define PGFL_NQUEUES 2

struct pgflbucket {
    struct pgflist pgfl_queues[PGFL_NQUEUES];
};

struct pgfreelist {
    struct pgflbucket* pgfl_buckets;  // ncolors of them
};

struct krndsource;

struct uvm_cpu_state {
    struct pgfreelist page_free[VM_NFREELIST];
    int page_free_nextcolor;
    bool page_idle_zero;
    int pages[PGFL_NQUEUES];  // unknown and zeroed pages on this CPU's queues
    unsigned int emap_gen;
    struct krndsource* rs;    // entropy source (attached by uvm_cpu_attach)
};

#define UVM_MAXCPUS 32

struct uvm {
    struct pgfreelist page_free[VM_NFREELIST];
    bool page_init_done;
    kcondvar_t pagedaemon;         // the page daemon sleeps here (zero: nobody yet)
    struct lwp* pagedaemon_lwp;
    void* aiodone_queue;           // work queue "aiodoned"
    struct uvm_cpu_state* cpus[UVM_MAXCPUS];
};

extern struct uvm uvm;
extern kmutex_t uvm_fpageqlock;
extern kmutex_t uvm_pageqlock;
extern const rb_tree_ops_t uvm_page_tree_ops;

// Free-queue work shared with the page-list allocator; uvm_fpageqlock
// held, uvmexp.free kept by the caller.
void uvm_page_free_enqueue(struct vm_page* pg, struct uvm_cpu_state* ucpu, int free_list, int queue);
void uvm_page_free_dequeue(struct vm_page* pg, int queue);

extern "C" {
int uvm_pglistalloc(psize_t size, paddr_t low, paddr_t high, paddr_t alignment, paddr_t boundary,
                    struct pglist* rlist, int nsegs, int waitok);
void uvm_pglistfree(struct pglist* list);
}

// Frames and addresses.
#define atop(x) ((paddr_t)(x) >> PAGE_SHIFT)
#define ptoa(x) ((paddr_t)(x) << PAGE_SHIFT)

// The page-list don't-care marker of uvm_page_unbusy.
#define PGO_DONTCARE ((struct vm_page*)-1L)

#define VM_PAGE_TO_PHYS(pg) ((pg)->pa)
#define PHYS_TO_VM_PAGE(pa) uvm_phys_to_vm_page(pa)

// The boot allocator's window of kernel virtual space (taken from the
// physical map on first use; the end only moves down).
extern vaddr_t virtual_space_start;
extern vaddr_t virtual_space_end;
extern vaddr_t uvm_maxkaddr;
