// The page-fault handler: resolves a missing or insufficient mapping at
// one address of a map from the anonymous (amap) layer or the object
// layer, copying on write where the entry asks for it, and wires or
// unwires ranges for the map code.
//
// Locks: a fault read-locks the map (and the submap it descends into),
// then the entry's amap, then the page's object, with uvm_pageqlock
// innermost.  Every sleep drops the map first and revalidates it with the
// map's timestamp afterwards.
#pragma once

#include <machine/types.h>

#include "uvm/uvm_map.h"
#include "uvm/uvm_prot.h"

struct vm_amap;
struct vm_anon;
struct vm_map;
struct vm_map_entry;
struct vm_page;
struct uvm_object;

// The fault description handed to pagers' fault routines and to
// uvmfault_anonget.
struct uvm_faultinfo {
    struct vm_map* fault_map;      // the map the fault happened in
    vaddr_t fault_va;              // the faulting address, page-rounded
    vsize_t fault_size;            // one page
    struct vm_map* cur_map;        // the map holding the entry (a submap, maybe)
    unsigned int cur_map_version;  // cur_map's timestamp at the lookup
    struct vm_map_entry* cur_entry;
    vsize_t cur_size;              // fault_size clipped to the entry's end
};

// uvm_fault_internal flags.
#define UFF_WIRE 0x1     // wiring fault: wire mapping and page, this page only
#define UFF_MAXPROT 0x2  // check against and grant the maximum protection

extern "C" {
// Resolves a fault at vaddr for access_type (read 1, write 2, execute 4):
// 0, EFAULT (no mapping, or nothing behind it), EACCES (protection),
// ENOMEM (out of memory with nothing reclaimable), EIO or a pager's error.
// The map must not be locked by the caller; may sleep.
int uvm_fault_internal(struct vm_map* map, vaddr_t vaddr, vm_prot_t access_type, int fault_flag);

// Faults every page of [start, end) in wired (with the maximum protection
// when maxprot); on an error the pages done are unwired again.  The map
// is not locked (busy, for the map code).  end < start: EFAULT.
int uvm_fault_wire(struct vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t access_type, int maxprot);
// Unwires the pages of [start, end): uvm_fault_unwire read-locks the map,
// uvm_fault_unwire_locked is called with it locked.
void uvm_fault_unwire(struct vm_map* map, vaddr_t start, vaddr_t end);
void uvm_fault_unwire_locked(struct vm_map* map, vaddr_t start, vaddr_t end) REQUIRES(map->lock);

// Amap and anon locked (and the map, with ufi): 0 with the anon's page
// resident and not busy and every lock kept (the lending object locked
// too when the page is loaned from one); ERESTART with everything
// unlocked; ENOMEM or an I/O error with everything unlocked.  ufi may be
// NULL (swap-off: no map involved).
int uvmfault_anonget(struct uvm_faultinfo* ufi, struct vm_amap* amap, struct vm_anon* anon);
// Makes the new anon of a copy (from oanon's page, else uobjpage, else a
// zero fill) and puts it into the amap slot of ufi->fault_va: 0 with
// *nanon, or ERESTART / ENOMEM with everything unlocked.  *spare is an
// anon kept from a failed try, used first and left for the next one.
int uvmfault_promote(struct uvm_faultinfo* ufi, struct vm_anon* oanon, struct vm_page* uobjpage,
                     struct vm_anon** nanon, struct vm_anon** spare);
// Unlocks uobj, amap and the map(s), each when present.
void uvmfault_unlockall(struct uvm_faultinfo* ufi, struct vm_amap* amap, struct uvm_object* uobj);
}
