// What all pagers share: the pager submap in which pages are mapped for
// I/O (with an emergency window that the page daemon can always use), the
// completion of asynchronous paging I/O, and the pager tables.
//
// Locks: pager_map_wanted_lock guards pager_map_wanted, emerginuse and the
// sleeps on pager_map and emergva.
#pragma once

#include <stdint.h>

#include "sys/mutex.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"

struct buf;
struct work;
struct vm_map;

// Flags of pgo_get and pgo_put.
#define PGO_CLEANIT 0x0001       // write dirty pages
#define PGO_SYNCIO 0x0002        // synchronous I/O
#define PGO_DEACTIVATE 0x0004
#define PGO_FREE 0x0008
#define PGO_ALLPAGES 0x0010
#define PGO_JOURNALLOCKED 0x0020
#define PGO_LOCKED 0x0040        // the caller holds the lock: no sleeping, no I/O
#define PGO_BUSYFAIL 0x0080
#define PGO_OVERWRITE 0x0200     // the caller overwrites whole pages
#define PGO_PASTEOF 0x0400
#define PGO_NOBLOCKALLOC 0x0800
#define PGO_NOTIMESTAMP 0x1000
#define PGO_RECLAIM 0x2000
#define PGO_GLOCKHELD 0x4000
#define PGO_LAZY 0x8000

// Access advice handed to pgo_get.
#define UVM_ADV_NORMAL 0
#define UVM_ADV_RANDOM 1
#define UVM_ADV_SEQUENTIAL 2

// Flags of uvm_pagermapin.
#define UVMPAGER_MAPIN_WAITOK 0x01
#define UVMPAGER_MAPIN_READ 0x02  // the device writes into the pages

// The emergency window: one 64 KB transfer, plus a page per colour.
#define MAXPHYS 0x10000
#define PAGER_MAP_SIZE_DEFAULT 0x400000

extern "C" {
extern struct vm_map* pager_map;
extern vsize_t pager_map_size;
extern bool pager_map_wanted;
extern kmutex_t pager_map_wanted_lock;
extern vaddr_t emergva;
extern int emerg_ncolors;
extern bool emerginuse;
extern const struct uvm_pagerops* const uvmpagerops[];

// Creates pager_map, the wait lock and the emergency window, and runs each
// pager's init; once, from uvm_init.
void uvm_pager_init(void);
// Makes a window for at least uvmexp.ncolors colours when the current
// one is missing or smaller.
void uvm_pager_realloc_emerg(void);
// Maps npages pages for I/O, colour-matched to the first; 0 when pager_map
// is full and UVMPAGER_MAPIN_WAITOK is not given.  The page daemon never
// gets 0.
vaddr_t uvm_pagermapin(struct vm_page** pps, int npages, int flags);
void uvm_pagermapout(vaddr_t kva, int npages);
struct vm_page* uvm_pageratop(vaddr_t kva);

// Completion of asynchronous paging buffers: biodone runs at interrupt
// level and hands the buffer to the "aiodoned" work queue, whose worker
// runs b_iodone (uvm_aio_aiodone) in thread context.
void uvm_aio_biodone(struct buf* bp);
void uvm_aio_aiodone(struct buf* bp);
void uvm_aio_aiodone_pages(struct vm_page** pgs, int npages, bool write, int error);
// The "aiodoned" queue's work function: a buffer's b_work is its item.
void uvm_aiodone_worker(struct work* wk, void* arg);
}
