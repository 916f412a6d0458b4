// The vnode pager's page finder, which the generic page I/O calls before
// the pager's own code exists (weak definition in
// vfs/miscfs/genfs/genfs_io_standin.cpp); the pager's header takes it
// over when it lands.
#pragma once

#include "uvm/uvm_extern.h"

struct uvm_object;
struct vm_page;

// Page-finder flags; 0 finds all.
#define UFP_ALL 0x00
#define UFP_NOWAIT 0x01
#define UFP_NOALLOC 0x02
#define UFP_NOCACHE 0x04
#define UFP_NORDONLY 0x08
#define UFP_DIRTYONLY 0x10
#define UFP_BACKWARD 0x20

extern "C" {
// With the object lock held: fills the empty slots of pgs for offset,
// offset + 4096, ... (UFP_BACKWARD: the last slot is offset) with busy
// pages, found or fresh (fresh ones BUSY, FAKE, CLEAN).  Returns the pages
// found; *npages becomes the slots processed.
int uvn_findpages(struct uvm_object* uobj, voff_t offset, int* npages, struct vm_page** pgs, int flags);
}
