// Memory objects: only what the physical-page layer reads and writes.
// The pagers and the object operations arrive with the rest of the VM
// system.
#pragma once

#include <stdint.h>

#include "lib/libkern/rb.h"
#include "sys/mutex.h"
#include "uvm/uvm_page.h"

struct uvm_pagerops;

struct uvm_object {
    kmutex_t* vmobjlock;
    const struct uvm_pagerops* pgops;
    struct pglist memq;         // pages, in insertion order
    int uo_npages;
    unsigned uo_refs;
    struct rb_tree rb_tree;     // pages by offset
};

// The pagers whose pages the kind counters tell apart.  A vnode's object
// is its first member, so the object's address is the vnode's.
extern const struct uvm_pagerops uvm_vnodeops;
extern const struct uvm_pagerops aobj_pager;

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
