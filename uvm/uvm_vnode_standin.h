// The vnode layer's services the map code calls, until vnodes exist
// (weak definitions in uvm/uvm_vnode_standin.cpp).
#pragma once

#include "sys/vnode.h"
#include "uvm/uvm_extern.h"

struct uvm_object;
struct vnode;
struct uvm_ractx;

extern "C" {
// Whether the vnode behind the object is on a mount that forbids
// execution.
bool uvn_mount_noexec(struct uvm_object* uobj);
// Starts reading [off, off + size) of the object ahead.
void uvm_readahead(struct uvm_object* uobj, voff_t off, vsize_t size);
// The vnode's pages are mapped read-only until written (the first write
// must reach the file system).
bool uvn_needs_writefault_p(struct uvm_object* uobj);
// Read-ahead contexts of open files (none is made yet).
struct uvm_ractx* uvm_ra_allocctx(void);
void uvm_ra_freectx(struct uvm_ractx* ra);
}
