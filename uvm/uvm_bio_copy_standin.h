// The page-cache window stand-ins' own seam (uvm/uvm_bio_copy_standin.cpp):
// how a page of an object is reached while it is copied.  The host tests
// replace it with the page's "physical" memory.
#pragma once

struct vm_page;

extern "C" {
// The busy page's kernel address (writable when write), until
// ubc_standin_mapout.
void* ubc_standin_mapin(struct vm_page* pg, bool write);
void ubc_standin_mapout(void* kva);
}
