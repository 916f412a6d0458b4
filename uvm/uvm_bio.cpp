// Page-cache windows.  Each window is ubc_winsize bytes of the window
// area in kernel_map; a window in use is bound to (object, window offset)
// and found again through the hash, so a released window keeps its binding
// and its read mappings until the inactive queue hands it to another range.
//
// Mappings: ubc_fault enters the bound object's pages with pmap_enter
// (cached after release when UMAP_MAPPING_CACHED, removed with
// pmap_remove); an overwrite (UBC_FAULTBUSY) holds its pages busy and
// enters them with pmap_kenter_pa, removed with pmap_kremove at release.

#include "uvm/uvm_bio.h"

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/hash.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_loan.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_vnode.h"

extern "C" {
int ubc_winshift = 13;
int ubc_winsize = 1 << 13;
int ubc_nwins = 1024;
struct ubc_object_s ubc_object;
}

const struct uvm_pagerops ubc_pager = {nullptr, nullptr, nullptr, ubc_fault, nullptr, nullptr};

namespace {

// Flags of the pager calls: no block allocation, no timestamp update.
constexpr int UBC_PGO_FLAGS = PGO_NOBLOCKALLOC | PGO_NOTIMESTAMP;
// Pages of the largest window (ubc_winshift is a tunable).
constexpr int UBC_MAXPAGES = 16;

constexpr vaddr_t trunc_page(vaddr_t a) { return a & ~static_cast<vaddr_t>(PAGE_MASK); }
constexpr vaddr_t round_page(vaddr_t a) { return (a + PAGE_MASK) & ~static_cast<vaddr_t>(PAGE_MASK); }

kmutex_t* ubc_lock() { return ubc_object.uobj.vmobjlock; }

// Whether the kernel's own mappings can be read-only.  The CPU makes an
// entry that forbids writing (AP 0) kernel read-only only with the control
// register's system-protection bit; without it such an entry is no access
// at all, and a read through it would fault for ever.  Then reads map the
// window's pages writable (and so modified), and a window is never reused
// for writing with those mappings: a write must fault, so that a page the
// file system has not allocated (PG_RDONLY) or a clean vnode sees it.
bool kernel_ro_mappings() { return (cpu_control(0, 0) & CPU_CONTROL_SYST_ENABLE) != 0; }

vaddr_t umap_va(const struct ubc_map* umap) {
    return reinterpret_cast<vaddr_t>(ubc_object.kva) +
           (static_cast<vaddr_t>(umap - ubc_object.umap) << ubc_winshift);
}

struct ubc_hashhead* ubc_bucket(const struct uvm_object* uobj, int64_t offset) {
    const u_long h = (reinterpret_cast<uintptr_t>(uobj) >> 8) + static_cast<u_long>(offset >> PAGE_SHIFT);
    return &ubc_object.hash[h & ubc_object.hashmask];
}

using hash_chain = ilist<&ubc_map::um_hashlink>;
using obj_windows = ilist<&ubc_map::um_objlink>;
using inactive_queue = itailq<&ubc_map::um_queuelink>;

void queue_insert_head(struct ubc_map* um) { inactive_queue(*ubc_object.inactive).insert_head(um); }
void queue_insert_tail(struct ubc_map* um) { inactive_queue(*ubc_object.inactive).insert_tail(um); }
void queue_remove(struct ubc_map* um) { inactive_queue(*ubc_object.inactive).remove(um); }

// Drops a window's faulted-in mappings; the bound object's lock held.
void remove_cached(struct ubc_map* um) {
    const vaddr_t va = umap_va(um);
    pmap_remove(pmap_kernel(), va, va + static_cast<vaddr_t>(ubc_winsize));
    pmap_update(pmap_kernel());
}

struct ubc_map* ubc_find_mapping(struct uvm_object* uobj, int64_t offset) {
    for (struct ubc_map* um : hash_chain(*ubc_bucket(uobj, offset)))
        if (um->um_obj == uobj && um->um_offset == offset) return um;
    return nullptr;
}

// Unbinds a window; ubc lock held.
void ubc_unbind(struct ubc_map* um) {
    hash_chain::remove(um);
    obj_windows::remove(um);
    um->um_obj = nullptr;
}

// Holds, busy and mapped read-write, the pages an overwrite will fill.
void ubc_hold_pages(struct ubc_map* um, struct uvm_object* uobj, vaddr_t slot_off, vsize_t len, int advice) {
    const vaddr_t va = umap_va(um);
    const vaddr_t first = trunc_page(slot_off);
    const int npages = static_cast<int>((round_page(slot_off + len) - first) >> PAGE_SHIFT);
    struct vm_page* pgs[UBC_MAXPAGES];
    KASSERT(npages <= UBC_MAXPAGES);
again:
    mutex_enter(uobj->vmobjlock);
    if (um->um_flags & UMAP_MAPPING_CACHED) {
        um->um_flags &= ~UMAP_MAPPING_CACHED;
        remove_cached(um);
    }
    memset(pgs, 0, sizeof(pgs));
    int n = npages;
    const int error = uobj->pgops->pgo_get(uobj, static_cast<voff_t>(um->um_offset) + first, pgs, &n, 0,
                                           VM_PROT_READ | VM_PROT_WRITE, advice,
                                           PGO_SYNCIO | PGO_OVERWRITE | PGO_PASTEOF | PGO_ALLPAGES | UBC_PGO_FLAGS);
    if (error != 0) {
        // The copy faults page by page instead.
        pmap_update(pmap_kernel());
        return;
    }
    mutex_enter(uobj->vmobjlock);
    // Every page must be held, or none: a pager that left one out gets the
    // ordinary fault path for all of them.
    for (int i = 0; i < n; i++) {
        if (pgs[i] == nullptr || pgs[i] == PGO_DONTCARE || n != npages) {
            for (int j = 0; j < n; j++)
                if (pgs[j] != nullptr && pgs[j] != PGO_DONTCARE) uvm_page_unbusy(&pgs[j], 1);
            mutex_exit(uobj->vmobjlock);
            return;
        }
    }
    for (int i = 0; i < n; i++) {
        struct vm_page* pg = pgs[i];
        if (pg->loan_count != 0) {
            struct vm_page* npg = uvm_loanbreak(pg);
            if (npg == nullptr) {
                pmap_kremove(va + first, static_cast<vsize_t>(i) << PAGE_SHIFT);
                pmap_update(pmap_kernel());
                uvm_page_unbusy(pgs, n);
                mutex_exit(uobj->vmobjlock);
                uvm_wait("ubc_alloc");
                goto again;
            }
            pgs[i] = pg = npg;
        }
        pmap_kenter_pa(va + first + (static_cast<vaddr_t>(i) << PAGE_SHIFT), VM_PAGE_TO_PHYS(pg),
                       VM_PROT_READ | VM_PROT_WRITE, 0);
    }
    pmap_update(pmap_kernel());
    um->um_flags |= UMAP_PAGES_LOCKED;
    mutex_exit(uobj->vmobjlock);
}

// Zeroes window bytes through the copy routine, so that a page its pager
// cannot bring in costs the bytes, not the kernel.
void ubc_zero(void* va, size_t len) {
    static const unsigned char zeros[256] = {};
    auto* p = static_cast<unsigned char*>(va);
    while (len > 0) {
        const size_t n = len < sizeof zeros ? len : sizeof zeros;
        (void)kcopy(zeros, p, n);
        p += n;
        len -= n;
    }
}

}  // namespace

extern "C" {

void ubc_init(void) {
    if (ubc_winshift < PAGE_SHIFT) ubc_winshift = PAGE_SHIFT;
    uvm_obj_init(&ubc_object.uobj, &ubc_pager, true, UVM_OBJ_KERN);
    ubc_object.umap = static_cast<struct ubc_map*>(
        kmem_zalloc(static_cast<size_t>(ubc_nwins) * sizeof(struct ubc_map), KM_SLEEPOK));
    if (ubc_object.umap == nullptr) panic("ubc_init: failed to allocate ubc_map");
    ubc_winsize = 1 << ubc_winshift;
    ubc_object.inactive =
        static_cast<struct ubc_inactive_head*>(kmem_alloc(sizeof(struct ubc_inactive_head), KM_SLEEPOK));
    if (ubc_object.inactive == nullptr) panic("ubc_init: failed to allocate inactive queue heads");
    inactive_queue(*ubc_object.inactive).init();
    for (int i = 0; i < ubc_nwins; i++) queue_insert_tail(&ubc_object.umap[i]);
    ubc_object.hash = static_cast<struct ubc_hashhead*>(
        hashinit(static_cast<u_int>(ubc_nwins), HT_LIST, true, &ubc_object.hashmask));
    for (u_long i = 0; i <= ubc_object.hashmask; i++) hash_chain(ubc_object.hash[i]).init();
    vaddr_t va = 0;
    if (uvm_map(kernel_map, &va, static_cast<vsize_t>(ubc_nwins) << ubc_winshift, &ubc_object.uobj, 0, 0,
                UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM, UMF_NOMERGE)) != 0)
        panic("ubc_init: failed to map ubc_object");
    ubc_object.kva = reinterpret_cast<char*>(va);
}

void* ubc_alloc(struct uvm_object* uobj, voff_t offset, vsize_t* lenp, int advice, int flags) {
    const int64_t umap_offset = static_cast<int64_t>(offset) & ~static_cast<int64_t>(ubc_winsize - 1);
    const vaddr_t slot_offset = static_cast<vaddr_t>(static_cast<int64_t>(offset) - umap_offset);
    const vsize_t room = static_cast<vsize_t>(ubc_winsize) - slot_offset;
    if (*lenp > room) *lenp = room;

    mutex_enter(ubc_lock());
    struct ubc_map* um;
    for (;;) {
        um = ubc_find_mapping(uobj, umap_offset);
        if (um != nullptr) break;
        um = inactive_queue(*ubc_object.inactive).first();
        if (um == nullptr) {
            (void)kpause("ubc_alloc", false, hz / 4 > 0 ? hz / 4 : 1, ubc_lock());
            continue;
        }
        if (struct uvm_object* oobj = um->um_obj; oobj != nullptr) {
            if (um->um_flags & UMAP_MAPPING_CACHED) {
                um->um_flags &= ~UMAP_MAPPING_CACHED;
                mutex_enter(oobj->vmobjlock);
                remove_cached(um);
                mutex_exit(oobj->vmobjlock);
            }
            ubc_unbind(um);
        }
        um->um_obj = uobj;
        um->um_offset = umap_offset;
        hash_chain(*ubc_bucket(uobj, umap_offset)).insert_head(um);
        obj_windows(uobj->uo_ubc).insert_head(um);
        break;
    }
    if (um->um_refs == 0) queue_remove(um);
    if ((flags & UBC_WRITE) && (um->um_flags & UMAP_MAPPING_CACHED) && !kernel_ro_mappings()) {
        um->um_flags &= ~UMAP_MAPPING_CACHED;
        mutex_enter(uobj->vmobjlock);
        remove_cached(um);
        mutex_exit(uobj->vmobjlock);
    }
    if (flags & UBC_WRITE) {
        KASSERT(um->um_writelen == 0);
        um->um_writeoff = static_cast<int64_t>(slot_offset);
        um->um_writelen = *lenp;
    }
    um->um_advice = advice;
    um->um_refs++;
    mutex_exit(ubc_lock());

    if (flags & UBC_FAULTBUSY) ubc_hold_pages(um, uobj, slot_offset, *lenp, advice);
    return reinterpret_cast<void*>(umap_va(um) + slot_offset);
}

void ubc_release(void* va, int flags) {
    const vaddr_t base = reinterpret_cast<vaddr_t>(ubc_object.kva);
    struct ubc_map* um =
        &ubc_object.umap[(reinterpret_cast<vaddr_t>(va) - base) >> ubc_winshift];
    const vaddr_t umapva = umap_va(um);
    struct uvm_object* uobj = um->um_obj;
    bool unmapped = false;

    if (um->um_flags & UMAP_PAGES_LOCKED) {
        const vaddr_t end = static_cast<vaddr_t>(um->um_writeoff) + um->um_writelen;
        const vaddr_t zend = round_page(end);
        // The tail of the last page was never written: no stale bytes.
        if (zend > end) memset(reinterpret_cast<char*>(umapva + end), 0, zend - end);
        um->um_flags &= ~UMAP_PAGES_LOCKED;
        const vaddr_t first = trunc_page(static_cast<vaddr_t>(um->um_writeoff));
        const int npages = static_cast<int>((zend - first) >> PAGE_SHIFT);
        struct vm_page* pgs[UBC_MAXPAGES];
        KASSERT(npages <= UBC_MAXPAGES);
        mutex_enter(uobj->vmobjlock);
        mutex_enter(&uvm_pageqlock);
        for (int i = 0; i < npages; i++) {
            paddr_t pa = 0;
            const bool ok = pmap_extract(pmap_kernel(), umapva + first + (static_cast<vaddr_t>(i) << PAGE_SHIFT), &pa);
            KASSERT(ok);
            (void)ok;
            struct vm_page* pg = PHYS_TO_VM_PAGE(pa);
            pg->flags &= ~(PG_FAKE | PG_CLEAN);
            uvm_pageactivate(pg);
            pgs[i] = pg;
        }
        mutex_exit(&uvm_pageqlock);
        pmap_kremove(umapva + first, zend - first);
        pmap_update(pmap_kernel());
        uvm_page_unbusy(pgs, npages);
        mutex_exit(uobj->vmobjlock);
        unmapped = true;
    }

    mutex_enter(ubc_lock());
    um->um_writeoff = 0;
    um->um_writelen = 0;
    if (--um->um_refs == 0) {
        if (flags & UBC_UNMAP) {
            mutex_enter(uobj->vmobjlock);
            remove_cached(um);
            mutex_exit(uobj->vmobjlock);
            um->um_flags &= ~UMAP_MAPPING_CACHED;
            ubc_unbind(um);
            queue_insert_head(um);
        } else {
            if (!unmapped) um->um_flags |= UMAP_MAPPING_CACHED;
            queue_insert_tail(um);
        }
    }
    mutex_exit(ubc_lock());
}

int ubc_fault(struct uvm_faultinfo* ufi, vaddr_t, struct vm_page**, int, int, vm_prot_t, int flags) {
    if (flags & PGO_LOCKED) {
        uvmfault_unlockall(ufi, nullptr, &ubc_object.uobj);
        flags &= ~PGO_LOCKED;
    }
    const vaddr_t base = reinterpret_cast<vaddr_t>(ubc_object.kva);
    const vaddr_t va = ufi->fault_va;
    if (va < base || va >= base + (static_cast<vaddr_t>(ubc_nwins) << ubc_winshift)) return EFAULT;
    struct ubc_map* um = &ubc_object.umap[(va - base) >> ubc_winshift];
    struct uvm_object* uobj = um->um_obj;
    // A window nobody holds has nothing behind it.
    if (uobj == nullptr || um->um_refs == 0) return EFAULT;
    // The area itself need not be window-aligned.
    const vaddr_t slot_offset = (va - base) & static_cast<vaddr_t>(ubc_winsize - 1);

    vm_prot_t access_type;
    int npages;
    if (um->um_writelen != 0) {
        access_type = VM_PROT_WRITE;
        const vaddr_t wend = round_page(static_cast<vaddr_t>(um->um_writeoff) + um->um_writelen);
        if (wend <= slot_offset) return EFAULT;  // outside the write it was taken for
        npages = static_cast<int>((wend - slot_offset) >> PAGE_SHIFT);
        flags |= PGO_PASTEOF;
    } else {
        access_type = VM_PROT_READ;
        npages = static_cast<int>((static_cast<vaddr_t>(ubc_winsize) - slot_offset) >> PAGE_SHIFT);
    }
    flags |= UBC_PGO_FLAGS;

    struct vm_page* pgs[UBC_MAXPAGES];
    KASSERT(npages <= UBC_MAXPAGES);
    for (;;) {
        memset(pgs, 0, sizeof(pgs));
        mutex_enter(uobj->vmobjlock);
        int n = npages;
        const int error = uobj->pgops->pgo_get(uobj, static_cast<voff_t>(um->um_offset) + slot_offset, pgs, &n, 0,
                                               access_type, um->um_advice, flags);
        if (error == EAGAIN) {
            (void)kpause("ubc_fault", false, hz / 4 > 0 ? hz / 4 : 1, nullptr);
            continue;
        }
        if (error != 0) return error;
        npages = n;
        break;
    }

    const vm_prot_t prot = VM_PROT_READ | access_type;
    const bool is_vnode = UVM_OBJ_IS_VNODE(uobj);
    struct pmap* pm = vm_map_pmap(ufi->fault_map);
    const bool ro_ok = pm != pmap_kernel() || kernel_ro_mappings();
    mutex_enter(uobj->vmobjlock);
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        if (pg == nullptr || pg == PGO_DONTCARE) continue;
        const vaddr_t pva = va + (static_cast<vaddr_t>(i) << PAGE_SHIFT);
        if (pg->flags & PG_WANTED) wakeup(pg);
        if (pg->flags & PG_RELEASED) {
            mutex_enter(&uvm_pageqlock);
            uvm_pagefree(pg);
            mutex_exit(&uvm_pageqlock);
            continue;
        }
        vm_prot_t pprot = prot;
        bool failed = false;
        if (pg->loan_count != 0) {
            if (access_type == VM_PROT_READ) {
                pprot &= ~VM_PROT_WRITE;
            } else if (struct vm_page* npg = uvm_loanbreak(pg); npg != nullptr) {
                pg = npg;
            } else {
                pg->flags &= ~(PG_BUSY | PG_WANTED);
                failed = true;
            }
        }
        if (!failed) {
            vm_prot_t mask = VM_PROT_ALL;
            if ((access_type == VM_PROT_READ && (pg->flags & PG_RDONLY)) ||
                (is_vnode && uvn_needs_writefault_p(uobj)))
                mask &= ~VM_PROT_WRITE;
            vm_prot_t eprot = pprot & mask;
            vm_prot_t eaccess = access_type & mask;
            if (!ro_ok && (eprot & VM_PROT_WRITE) == 0) {
                eprot |= VM_PROT_WRITE;
                eaccess |= VM_PROT_WRITE;
            }
            const int rv = pmap_enter(pm, pva, VM_PAGE_TO_PHYS(pg), eprot, static_cast<u_int>(eaccess) | PMAP_CANFAIL);
            mutex_enter(&uvm_pageqlock);
            uvm_pageactivate(pg);
            mutex_exit(&uvm_pageqlock);
            pg->flags &= ~(PG_BUSY | PG_WANTED);
            failed = rv != 0;
        }
        if (failed) {
            // Memory is short: let the page fault again once some is free.
            pmap_update(pm);
            mutex_exit(uobj->vmobjlock);
            uvm_wait("ubc_fault");
            mutex_enter(uobj->vmobjlock);
        }
    }
    pmap_update(pm);
    mutex_exit(uobj->vmobjlock);
    return 0;
}

int ubc_uiomove(struct uvm_object* uobj, struct uio* uio, vsize_t todo, int advice, int flags) {
    KASSERT(((flags & UBC_WRITE) != 0 && uio->uio_rw == UIO_WRITE) ||
            ((flags & UBC_READ) != 0 && uio->uio_rw == UIO_READ));
    voff_t off = static_cast<voff_t>(uio->uio_offset);
    int error = 0;
    while (todo > 0) {
        vsize_t len = todo;
        void* win = ubc_alloc(uobj, off, &len, advice, flags);
        if (error == 0) error = uiomove(win, len, uio);
        if (error != 0 && (flags & UBC_FAULTBUSY)) {
            // The held pages were never read in: zeros, not old memory.
            printf("%s: error=%d\n", "ubc_uiomove", error);
            ubc_zero(win, len);
        }
        ubc_release(win, flags);
        off += len;
        todo -= len;
        if (error != 0 && (flags & UBC_PARTIALOK)) break;
    }
    return error;
}

void ubc_zerorange(struct uvm_object* uobj, int64_t off, size_t len, int flags) {
    while (len > 0) {
        vsize_t n = len;
        void* win = ubc_alloc(uobj, static_cast<voff_t>(off), &n, UVM_ADV_NORMAL, UBC_WRITE);
        ubc_zero(win, n);
        ubc_release(win, flags);
        off += static_cast<int64_t>(n);
        len -= n;
    }
}

void ubc_purge(struct uvm_object* uobj) {
    if (obj_windows(uobj->uo_ubc).empty()) return;
    mutex_enter(ubc_lock());
    while (struct ubc_map* um = obj_windows(uobj->uo_ubc).first()) {
        KASSERT(um->um_refs == 0);
        um->um_flags &= ~UMAP_MAPPING_CACHED;
        ubc_unbind(um);
    }
    mutex_exit(ubc_lock());
}

}  // extern "C"
