// Page loaning: pages of a user range or of an object lent read-only to
// the kernel (or to anons) without copying.  A write by the owner breaks
// the loan by copying, so the borrower keeps the old data.
#pragma once

#include <machine/types.h>

#include "sys/mutex.h"
#include "uvm/uvm_object.h"

struct vm_anon;
struct vm_map;
struct vm_page;

// uvm_loan / uvm_unloan kinds: exactly one.
#define UVM_LOAN_TOANON 0x1  // the array receives struct vm_anon pointers
#define UVM_LOAN_TOPAGE 0x2  // the array receives struct vm_page pointers

// Pages per pager request of an object loan.
#define UVM_LOAN_CHUNK 16

// The shared zero page's object and its lock.
extern struct uvm_object uvm_loanzero_object;
extern kmutex_t uvm_loanzero_lock;

extern "C" {
void uvm_loan_init(void);
// 0, ENOENT (a page of the range is unmapped) or EINVAL; on failure the
// loans made by the call are ended.
int uvm_loan(struct vm_map* map, vaddr_t start, vsize_t len, void* v, int flags);
void uvm_unloan(void* v, int npages, int flags);
// Loans npages pages of uobj from byte offset pgoff to the kernel.
int uvm_loanuobjpages(struct uvm_object* uobj, voff_t pgoff, int npages, struct vm_page** pgpp);
// Owners locked, pages busy: loans them and unbusies them; 0 or EBUSY.
int uvm_loanpage(struct vm_page** pgpp, int npages);
void uvm_unloanpage(struct vm_page** pgpp, int npages);
// Object locked, page busy: a private copy replacing the loaned page in
// its object (still busy), or NULL when no page is free.
struct vm_page* uvm_loanbreak(struct vm_page* uobjpage);
// Anon locked (and uobj, the lending object, when the anon holds the page
// on loan from it): 0 or ENOMEM.
int uvm_loanbreak_anon(struct vm_anon* anon, struct uvm_object* uobj);
}
