// The vnode pager: a vnode's v_uobj is its page cache, paged through
// VOP_GETPAGES / VOP_PUTPAGES.  The page finder collects busy pages of a
// range for those operations; the predicates read the vnode's state.
//
// Locks: every call here runs with the vnode's interlock
// (v_uobj.vmobjlock) held.
#pragma once

#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"

// uvn_findpages flags.
#define UFP_ALL 0x00
#define UFP_NOWAIT 0x01     // never sleep: a busy or unallocatable page is not found
#define UFP_NOALLOC 0x02    // only pages already resident
#define UFP_NOCACHE 0x04    // only newly allocated pages
#define UFP_NORDONLY 0x08   // skip PG_RDONLY pages
#define UFP_DIRTYONLY 0x10  // stop at the first clean page
#define UFP_BACKWARD 0x20   // the last slot is offset, earlier slots lower

struct vnode;

extern "C" {
// Busy pages of [offset, offset + *npagesp pages) into pgs; a slot that
// already holds a page is left alone.  Returns the pages found and sets
// *npagesp to the slots processed.  Interlock held; may release and
// re-take it to sleep unless UFP_NOWAIT.
int uvn_findpages(struct uvm_object* uobj, voff_t offset, int* npagesp, struct vm_page** pgs, int flags);
// The vnode is off the syncer work list.
bool uvn_clean_p(struct uvm_object* uobj);
// A write through a mapping must fault first so the vnode becomes dirty.
bool uvn_needs_writefault_p(struct uvm_object* uobj);
// The vnode's mount forbids execution.
bool uvn_mount_noexec(struct uvm_object* uobj);
}
