// Anons: one per resident or swapped-out anonymous page, shared by the
// amaps (and address spaces) that reference it.  Every field belongs to
// the lock of the amap(s) holding the anon.
#pragma once

#include "sys/mutex.h"
#include "uvm/uvm_amap.h"

struct vm_page;

struct vm_anon {
    kmutex_t* lock;  // the amaps' lock; NULL while the anon is free
    union {
        unsigned refs;
        struct vm_anon* free_link;  // on a list of anons to free
    };
    struct vm_page* page;  // the resident page, or NULL
    int swap_slot;         // swap slot of the data: 0 none, -1 lost
};

extern "C" {
void uvm_anon_init(void);
// An anon with one reference and no lock, or NULL; never sleeps.
struct vm_anon* uvm_analloc(void);
// Returns an unused anon (no page, no slot, no lock) to the pool.
void uvm_anon_free(struct vm_anon* anon);
// Locked, no references left: true when the anon may be freed now, false
// when its busy page's owner releases it later (uvm_anon_release).
bool uvm_anon_dispose(struct vm_anon* anon);
// Disposes a list chained through free_link with amap locked, unlocks the
// amap, then returns the anons to the pool.
void uvm_anon_freelst(struct vm_amap* amap, struct vm_anon* anonlst) RELEASE(*amap->lock);
// Locked: the anon's page, its lending object locked when it is loaned
// from one.
struct vm_page* uvm_anon_lockloanpg(struct vm_anon* anon);
// Brings a swapped anon in for swap-off (amap and anon locked; unlocks):
// true on failure.
bool uvm_anon_pagein(struct vm_amap* amap, struct vm_anon* anon) RELEASE(*amap->lock);
void uvm_anon_dropswap(struct vm_anon* anon);
// Finishes the release of an anon disposed of while its page was busy;
// entered with its lock held, which it releases.
void uvm_anon_release(struct vm_anon* anon) RELEASE(*anon->lock);
}
