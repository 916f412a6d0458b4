// The device pager.  A device object has no pages: its fault routine asks
// the driver, page by page, for the physical page behind an offset and
// enters it into the faulting address space.  Device memory cannot be
// copied, so a private (copy-on-write) mapping of a device never faults
// anything in.

#include "uvm/uvm_device.h"

#include <machine/pmap.h>

#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"

kmutex_t udv_lock;
decltype(udv_list) udv_list;

namespace {

// The switch's flag: the driver accepts negative offsets.
constexpr int D_NEGOFFSAFE = 0x200;
// An offset the caller does not know.
constexpr int64_t kUnknownOffset = -1;

struct uvm_device* udv_of(struct uvm_object* uobj) { return reinterpret_cast<struct uvm_device*>(uobj); }

using udv_view = ilist<&uvm_device::ud_link>;

struct uvm_device* udv_find(dev_t device) {
    for (struct uvm_device* udv : udv_view(udv_list))
        if (udv->ud_device == device) return udv;
    return nullptr;
}

void udv_insert_head(struct uvm_device* udv) { udv_view(udv_list).insert_head(udv); }

void udv_remove(struct uvm_device* udv) { udv_view::remove(udv); }

// The shared stubs a driver puts in its mmap slot when it cannot be
// mapped (nullop would hand out page 0 for every offset).
bool mmap_stub(decltype(cdevsw::d_mmap) fn) {
    using mmap_fn = decltype(cdevsw::d_mmap);
    return fn == mmap_fn(enodev) || fn == mmap_fn(nullop);
}

void udv_reference(struct uvm_object* uobj) {
    mutex_enter(uobj->vmobjlock);
    uobj->uo_refs++;
    mutex_exit(uobj->vmobjlock);
}

// mtsleep (PNORELOCK) lets go udv_lock; the analysis cannot see it.
void udv_detach(struct uvm_object* uobj) NO_THREAD_SAFETY_ANALYSIS {
    struct uvm_device* udv = udv_of(uobj);
    for (;;) {
        mutex_enter(uobj->vmobjlock);
        if (uobj->uo_refs > 1) {
            uobj->uo_refs--;
            mutex_exit(uobj->vmobjlock);
            return;
        }
        mutex_enter(&udv_lock);
        if (udv->ud_flags & UVM_DEVICE_HOLD) {
            // An attach is looking at this object: let it finish first.
            udv->ud_flags |= UVM_DEVICE_WANTED;
            mutex_exit(uobj->vmobjlock);
            (void)mtsleep(udv, PNORELOCK, "udv_detach", 0, &udv_lock);
            continue;
        }
        udv_remove(udv);
        if (udv->ud_flags & UVM_DEVICE_WANTED) wakeup(udv);
        mutex_exit(&udv_lock);
        mutex_exit(uobj->vmobjlock);
        uvm_obj_destroy(uobj, true);
        kmem_free(udv, sizeof *udv);
        return;
    }
}

// Unlocks the object, the amap and the entry's map.
// Lets go only the locks the fault path took.
void udv_unlockall(struct uvm_faultinfo* ufi, struct vm_amap* amap, struct uvm_object* uobj) NO_THREAD_SAFETY_ANALYSIS {
    if (uobj != nullptr) mutex_exit(uobj->vmobjlock);
    if (amap != nullptr) amap_unlock(amap);
    vm_map_unlock_read(ufi->cur_map);
}

int udv_fault(struct uvm_faultinfo* ufi, vaddr_t vaddr, struct vm_page** pps, int npages, int centeridx,
              vm_prot_t access_type, int flags) {
    struct vm_map_entry* entry = ufi->cur_entry;
    struct uvm_object* uobj = entry->object.uvm_obj;
    struct vm_amap* amap = entry->aref.ar_amap;
    const dev_t device = udv_of(uobj)->ud_device;

    if (entry->etype & VMET_COPYONWRITE) {
        udv_unlockall(ufi, amap, uobj);
        return EIO;
    }
    if (cdevsw_lookup(device) == nullptr) {
        udv_unlockall(ufi, amap, uobj);
        return EIO;
    }

    struct pmap* pmap = vm_map_pmap(ufi->fault_map);  // never a submap's
    int64_t offset = static_cast<int64_t>(entry->offset + (vaddr - entry->start));
    vaddr_t va = vaddr;
    int error = 0;
    for (int i = 0; i < npages; i++, offset += PAGE_SIZE, va += PAGE_SIZE) {
        if ((flags & PGO_ALLPAGES) == 0 && i != centeridx) continue;
        if (pps[i] == PGO_DONTCARE) continue;
        const intptr_t cookie = cdev_mmap(device, offset, access_type);
        if (cookie == -1) {
            error = EIO;
            break;
        }
        // The cookie's top byte carries the mapping attributes.
        const paddr_t pa = static_cast<paddr_t>(static_cast<uintptr_t>(cookie) & 0x00ffffffu) << PAGE_SHIFT;
        const vm_prot_t prot = entry->protection;
        if (pmap_enter(pmap, va, pa, prot, static_cast<u_int>(prot) | PMAP_CANFAIL | arm32_mmap_flags(cookie)) != 0) {
            // The physical map ran out of memory: wait for some and let
            // the fault handler start over.
            pmap_update(pmap);
            udv_unlockall(ufi, amap, uobj);
            uvm_wait("udv_fault");
            return ERESTART;
        }
    }
    pmap_update(pmap);
    udv_unlockall(ufi, amap, uobj);
    return error;
}

}  // namespace

const struct uvm_pagerops uvm_deviceops = {udv_init, udv_reference, udv_detach, udv_fault, nullptr, nullptr};

extern "C" {

void udv_init(void) {
    udv_view(udv_list).init();
    mutex_init(&udv_lock, MUTEX_DEFAULT, SPL_NONE);
}

// mtsleep (PNORELOCK) lets go udv_lock; the analysis cannot see it.
struct uvm_object* udv_attach(dev_t device, vm_prot_t accessprot, voff_t off, vsize_t size) NO_THREAD_SAFETY_ANALYSIS {
    const struct cdevsw* cdev = cdevsw_lookup(device);
    if (cdev == nullptr || cdev->d_mmap == nullptr || mmap_stub(cdev->d_mmap)) return nullptr;
    const int64_t start = static_cast<int64_t>(off);
    if ((cdev->d_flag & D_NEGOFFSAFE) == 0 && start < 0 && start != kUnknownOffset) return nullptr;
    for (int64_t o = start; o < start + static_cast<int64_t>(size); o += PAGE_SIZE)
        if (cdev_mmap(device, o, accessprot) == -1) return nullptr;

    for (;;) {
        mutex_enter(&udv_lock);
        if (struct uvm_device* udv = udv_find(device); udv != nullptr) {
            if (udv->ud_flags & UVM_DEVICE_HOLD) {
                udv->ud_flags |= UVM_DEVICE_WANTED;
                (void)mtsleep(udv, PNORELOCK, "udv_attach", 0, &udv_lock);
                continue;
            }
            // Held, the object cannot be freed while its lock is taken.
            udv->ud_flags |= UVM_DEVICE_HOLD;
            mutex_exit(&udv_lock);
            mutex_enter(udv->ud_obj.vmobjlock);
            udv->ud_obj.uo_refs++;
            mutex_exit(udv->ud_obj.vmobjlock);
            mutex_enter(&udv_lock);
            if (udv->ud_flags & UVM_DEVICE_WANTED) wakeup(udv);
            udv->ud_flags &= ~(UVM_DEVICE_HOLD | UVM_DEVICE_WANTED);
            mutex_exit(&udv_lock);
            return &udv->ud_obj;
        }
        mutex_exit(&udv_lock);

        auto* fresh = static_cast<struct uvm_device*>(kmem_alloc(sizeof(struct uvm_device), KM_SLEEPOK));
        udv_view::new_entry(fresh);
        uvm_obj_init(&fresh->ud_obj, &uvm_deviceops, true, 1);
        mutex_enter(&udv_lock);
        if (udv_find(device) != nullptr) {
            // Another mapping made it meanwhile: use that one.
            mutex_exit(&udv_lock);
            uvm_obj_destroy(&fresh->ud_obj, true);
            kmem_free(fresh, sizeof *fresh);
            continue;
        }
        fresh->ud_flags = 0;
        fresh->ud_device = device;
        udv_insert_head(fresh);
        mutex_exit(&udv_lock);
        return &fresh->ud_obj;
    }
}

}  // extern "C"
