// Page-cache windows: short stretches of kernel address space bound to a
// range of a memory object, through which file systems copy file data.
// The window area belongs to ubc_object; a fault in it reaches ubc_fault,
// which maps the bound object's pages.  Released windows stay bound (and,
// after reads, mapped) until reused.
//
// Locks: ubc_object's lock guards the window array, the hash, the
// inactive queue and the reference counts; it comes before a bound
// object's lock.  A window in use belongs to its holders; its pending write
// to one writer.
#pragma once

#include <stdint.h>

#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"

struct uvm_faultinfo;

// um_flags
#define UMAP_PAGES_LOCKED 0x1  // pages held busy and mapped for an overwrite
#define UMAP_MAPPING_CACHED 0x2  // mappings left in place after release

struct ubc_map {
    struct uvm_object* um_obj;  // bound object, or NULL
    int64_t um_offset;          // object offset of the window's start
    int64_t um_writeoff;        // pending write within the window
    vsize_t um_writelen;        // 0: the window is used for reading
    int um_refs;
    int um_flags;
    int um_advice;
    struct {
        struct ubc_map* le_next;
        struct ubc_map** le_prev;
    } um_hashlink;
    struct {
        struct ubc_map* tqe_next;
        struct ubc_map** tqe_prev;
    } um_queuelink;  // only while um_refs is 0
    struct {
        struct ubc_map* le_next;
        struct ubc_map** le_prev;
    } um_objlink;  // the bound object's uo_ubc list
};

struct ubc_hashhead {
    struct ubc_map* lh_first;
};
struct ubc_inactive_head {
    struct ubc_map* tqh_first;
    struct ubc_map** tqh_last;
};

struct ubc_object_s {
    struct uvm_object uobj;  // pager ubc_pager, kernel object
    char* kva;               // the window area
    struct ubc_map* umap;    // ubc_nwins windows
    struct ubc_hashhead* hash;
    u_long hashmask;
    struct ubc_inactive_head* inactive;
};

extern "C" {
extern int ubc_winshift;  // tunable before ubc_init; at least 12
extern int ubc_winsize;
extern int ubc_nwins;
extern struct ubc_object_s ubc_object;

// Start-up: the window array, hash and area in kernel_map (may sleep).
void ubc_init(void);
// The kernel address of offset's data in a window bound to uobj; *lenp is
// cut to what fits in the window.  May sleep for a free window.
void* ubc_alloc(struct uvm_object* uobj, voff_t offset, vsize_t* lenp, int advice, int flags);
// Ends a use of the window containing va.
void ubc_release(void* va, int flags);
// The window object's fault routine (pgo_fault of ubc_pager).
int ubc_fault(struct uvm_faultinfo* ufi, vaddr_t ign1, struct vm_page** ign2, int ign3, int ign4,
              vm_prot_t access_type, int flags);
}
