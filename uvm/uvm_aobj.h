// Anonymous objects: memory objects backed by swap (shared memory, LWP
// control areas, signal trampolines, tmpfs files and the kernel object),
// with a swap slot per page.
//
// Locks: the object lock guards the pages, the slot store and
// ao_freelist; uao_list_lock guards uao_list; references are atomic.
#pragma once

#include <stdint.h>

#include "sys/mutex.h"
#include "uvm/uvm_object.h"

// uao_create flags.
#define UAO_FLAG_KERNOBJ 0x1   // the kernel object
#define UAO_FLAG_KERNSWAP 0x2  // give the kernel object its swap
// ao_flags.
#define UAO_FLAG_NOSWAP 0x8

// Objects above this many pages keep their slots in a hash of clusters.
#define UAO_SWHASH_THRESHOLD 64
#define UAO_SWHASH_CLUSTER_SHIFT 4
#define UAO_SWHASH_CLUSTER_SIZE (1 << UAO_SWHASH_CLUSTER_SHIFT)
#define UAO_SWHASH_MAXBUCKETS 256

#define SWSLOT_BAD (-1)

// Slots of 16 consecutive pages: tag = page index / 16.
struct uao_swhash_elt {
    struct {
        struct uao_swhash_elt* le_next;
        struct uao_swhash_elt** le_prev;
    } list;
    int64_t tag;
    int count;  // nonzero slots
    int slots[UAO_SWHASH_CLUSTER_SIZE];
};

struct uao_swhash {
    struct uao_swhash_elt* lh_first;
};

struct uvm_aobj {
    struct uvm_object ao_obj;  // first: the object pointer is the aobj pointer
    int64_t ao_pages;
    int ao_flags;
    int* ao_slots;             // at most 64 pages
    struct uao_swhash* ao_slothash;  // above 64 pages
    unsigned long ao_slothashmask;
    struct {
        struct uvm_aobj* le_next;
        struct uvm_aobj** le_prev;
    } ao_link;
    int ao_freelist;           // VM_NFREELIST: any
};

extern "C" {
extern kmutex_t uao_list_lock;
extern struct {
    struct uvm_aobj* lh_first;
} uao_list;

void uao_init(void);
struct uvm_object* uao_create(vsize_t size, int flags);
void uao_reference(struct uvm_object* uobj);
void uao_detach(struct uvm_object* uobj);
int uao_get(struct uvm_object* uobj, voff_t offset, struct vm_page** pps, int* npagesp, int centeridx,
            vm_prot_t access_type, int advice, int flags);
// Called with the object locked; returns with it unlocked.
int uao_put(struct uvm_object* uobj, voff_t start, voff_t end, int flags) RELEASE(*uobj->vmobjlock);
int uao_find_swslot(struct uvm_object* uobj, int pageidx);
// The previous slot, or -1 when a nonzero slot could not be stored.
int uao_set_swslot(struct uvm_object* uobj, int pageidx, int slot);
void uao_dropswap(struct uvm_object* uobj, int pageidx);
// Page indices [start, end); end 0: to the end.
void uao_dropswap_range(struct uvm_object* uobj, voff_t start, voff_t end);
// Brings in every page whose slot lies in [startslot, endslot); true when
// one could not be.
bool uao_swap_off(int startslot, int endslot);
void uao_set_pgfl(struct uvm_object* uobj, int free_list);
}
