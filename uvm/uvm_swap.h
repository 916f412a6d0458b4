// Swap: the drum of page-sized slots over every enabled area, the slots'
// allocation, paging I/O and the areas' configuration (uvm/uvm_swap.cpp).
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/mutex.h"
#include "sys/rwlock.h"

struct vm_page;
struct vnode;
struct bufq;
struct blist;
struct buf;
struct lwp;

typedef uint64_t dev_t;

// Slot numbers: 0 none, -1 a slot whose copy was lost.
#define SWSLOT_BAD (-1)
#define SWSLOT_MAX 0x7ffffffe
// The largest run one allocation hands out.
#define SWAP_MAXCLUSTER 32

// Declared ahead (see below) so that the area's fields can name it.
extern "C" kmutex_t uvm_swap_data_lock;

// One swap area.  The counters and the list links are guarded by
// uvm_swap_data_lock; sd_bufq and sd_active by the block-I/O level.
struct swapdev {
    dev_t sd_dev;       // the block device, NODEV for a regular file
    int sd_flags;       // SWF_*
    int sd_priority;    // smaller is preferred
    int sd_nblks;       // size in 512-byte blocks
    char* sd_path;      // as given to swapctl, or "miniroot"
    int sd_pathlen;     // NUL included
    int sd_npages;      // usable slots
    int sd_inuse GUARDED_BY(uvm_swap_data_lock);  // slots allocated
    int sd_bad GUARDED_BY(uvm_swap_data_lock);    // slots marked bad (allocated for good)
    int sd_drumoffset;  // first drum slot
    int sd_drumsize;    // drum slots, skipped ones included
    struct blist* sd_blist;
    struct vnode* sd_vp;  // referenced
    struct {
        struct swapdev* tqe_next;
        struct swapdev** tqe_prev;
    } sd_link GUARDED_BY(uvm_swap_data_lock);  // in its priority's queue, round-robin order
    int sd_bsize;      // regular file: file-system block size
    int sd_maxactive;  // regular file: most requests in flight
    struct bufq* sd_bufq;
    int sd_active;     // regular file: requests in flight
};

// The areas of one priority.
struct swappri {
    int spi_priority;
    struct {
        struct swapdev* tqh_first;
        struct swapdev** tqh_last;
    } spi_swapdev;
    struct {
        struct swappri* le_next;
        struct swappri** le_prev;
    } spi_swappri;
};

extern "C" {
// Guards the swap counters of uvmexp (swpgonly among them), the area list
// and the areas' counters; taken last, never held across I/O.
extern kmutex_t uvm_swap_data_lock;
// Serialises configuration and shutdown.
extern krwlock_t swap_syscall_lock;
extern struct vnode* swapdev_vp;

// Start-up, after the root mount: the drum's vnode, the slot arena, the
// pools.  Panics on failure.
void uvm_swap_init(void);

void uvm_swap_free(int startslot, int nslots);
// The slots stay allocated for good; their page is only in memory now.
void uvm_swap_markbad(int startslot, int nslots);
// Reads one page from a slot; 0 or an error number (EIO for a lost slot).
int uvm_swap_get(struct vm_page* page, int swslot, int flags);
// Up to *nslots consecutive slots (fewer when lessok): the first, with
// *nslots set, or 0 when none are free.
int uvm_swap_alloc(int* nslots, bool lessok);
// Writes npages pages to the slots from swslot on, asynchronously unless
// flags has 0x2; 0 or an error number.
int uvm_swap_put(int swslot, struct vm_page** pps, int npages, int flags);
// Whether swap can take no more pages (always, without a swap area).
bool uvm_swapisfull(void);
// Turns every area off at reboot, printing the walk.
void uvm_swap_shutdown(struct lwp* l);

// The drum's strategy routine: routes a request to its area.
void swstrategy(struct buf* bp);

// Internal steps, for the tests.  The list calls need uvm_swap_data_lock.
void swaplist_insert(struct swapdev* sdp, struct swappri* newspp, int priority) REQUIRES(uvm_swap_data_lock);
struct swapdev* swaplist_find(struct vnode* vp, bool remove) REQUIRES(uvm_swap_data_lock);
void swaplist_trim(void) REQUIRES(uvm_swap_data_lock);
struct swapdev* swapdrum_getsdp(int page);
// Fills up to sec records of the layout of cmd (SWAP_STATS, SWAP_STATS50
// or SWAP_STATS13) at sep, a kernel buffer; the count in *retval.
void uvm_swap_stats(int cmd, void* sep, int sec, register_t* retval) REQUIRES(uvm_swap_data_lock);
// Enables an area that is on the list as a placeholder (SWF_FAKE, sd_vp
// locked and referenced, sd_dev set): opens and sizes it, makes its blist
// and drum range.  0 or an error (the area is left as it was).
int swap_on(struct lwp* l, struct swapdev* sdp);
// Enters with uvm_swap_data_lock held and releases it; the area's vnode
// locked.  0, ENOMEM or EBUSY (the area stays enabled then).
int swap_off(struct lwp* l, struct swapdev* sdp) RELEASE(uvm_swap_data_lock);
}
