// Memory objects: anything whose pages can be mapped (a vnode's pages, an
// anonymous object, a device, the page-cache window object).  An object
// carries its lock, its pager and its resident pages.
//
// Locks: vmobjlock guards memq, uo_npages, rb_tree, the pages' owner
// fields and the pager's private state; uo_refs is changed atomically by
// the pagers' reference and detach operations.
#pragma once

#include <stdint.h>

#include "lib/libkern/rb.h"
#include "sys/mutex.h"
#include "uvm/uvm_page.h"

struct uvm_faultinfo;
struct uvm_object;
struct ubc_map;

// A pager: how faults and paging reach an object's backing store.  Any
// slot may be NULL.
struct uvm_pagerops {
    // Once, at start-up (uvm_pager_init).
    void (*pgo_init)(void);
    void (*pgo_reference)(struct uvm_object* uobj);
    // Drops a reference; the last one destroys the object.
    void (*pgo_detach)(struct uvm_object* uobj);
    // The object resolves the fault itself; used instead of pgo_get.
    int (*pgo_fault)(struct uvm_faultinfo* ufi, vaddr_t vaddr, struct vm_page** pps, int npages, int centeridx,
                     vm_prot_t access_type, int flags);
    // Busy pages of a range into pps.  With PGO_LOCKED only resident pages,
    // never sleeping, EBUSY when a needed one is missing, the lock kept;
    // otherwise the lock is released on return.
    int (*pgo_get)(struct uvm_object* uobj, voff_t offset, struct vm_page** pps, int* npagesp, int centeridx,
                   vm_prot_t access_type, int advice, int flags);
    // Cleans, deactivates or frees the pages of [start, end); entered with
    // the lock held, returns with it released.
    int (*pgo_put)(struct uvm_object* uobj, voff_t start, voff_t end, int flags);
};

struct uvm_object {
    kmutex_t* vmobjlock;  // a mutex object, possibly shared
    const struct uvm_pagerops* pgops;
    struct pglist memq GUARDED_BY(*vmobjlock);  // pages, in insertion order
    int uo_npages GUARDED_BY(*vmobjlock);
    unsigned uo_refs;           // UVM_OBJ_KERN: never freed, not counted
    struct rb_tree rb_tree GUARDED_BY(*vmobjlock);  // pages by offset
    struct {
        struct ubc_map* lh_first;
    } uo_ubc;                   // page-cache windows bound to the object
};

// The reference count of a kernel object, which is never freed.
#define UVM_OBJ_KERN (-2u)
#define UVM_OBJ_IS_KERN_OBJECT(uobj) ((uobj)->uo_refs == UVM_OBJ_KERN)

// The pagers whose pages the kind counters tell apart.  A vnode's object
// is its first member, so the object's address is the vnode's.
extern const struct uvm_pagerops uvm_vnodeops;
extern const struct uvm_pagerops aobj_pager;
extern const struct uvm_pagerops uvm_deviceops;
extern const struct uvm_pagerops ubc_pager;

struct vnode;
extern "C" {
void vholdl(struct vnode* vp);
void holdrelel(struct vnode* vp);
bool uvn_text_p(struct uvm_object* uobj);
}

static inline bool UVM_OBJ_IS_VNODE(const struct uvm_object* uobj) {
    return uobj->pgops == &uvm_vnodeops;
}
static inline bool UVM_OBJ_IS_AOBJ(const struct uvm_object* uobj) {
    return uobj->pgops == &aobj_pager;
}

extern "C" {
// alloclock: a new mutex object (level 0) becomes the lock; otherwise the
// lock is NULL until uvm_obj_setlock.
void uvm_obj_init(struct uvm_object* uobj, const struct uvm_pagerops* ops, bool alloclock, unsigned refs);
// The object must have no pages left.  dlock: release the lock object.
void uvm_obj_destroy(struct uvm_object* uobj, bool dlock);
// Releases the current lock object and installs lock (a new one when NULL).
// A caller passing another object's lock has taken a reference on it.
void uvm_obj_setlock(struct uvm_object* uobj, kmutex_t* lock);
// Wires the pages of [start, end), appending them to list when given; may
// sleep.  0 or the pager's error, with nothing left wired.
int uvm_obj_wirepages(struct uvm_object* uobj, int64_t start, int64_t end, struct pglist* list);
void uvm_obj_unwirepages(struct uvm_object* uobj, int64_t start, int64_t end);
void uvm_object_printit(struct uvm_object* uobj, bool full, void (*pr)(const char*, ...));
}
