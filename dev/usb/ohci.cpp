// The OHCI host controller driver: bring-up, the interrupt and the done
// queue, descriptor memory, pipes and transfers on the controller's
// schedules, aborts and time-outs (the emulated root hub is in
// ohci_roothub.cpp).
//
// Every ED always carries an idle tail TD (ITD for isochronous pipes); a
// transfer is appended by filling the tail and giving the ED a new one.
// The hard interrupt never touches descriptors: it masks what it saw and
// leaves the done queue to the bus soft interrupt (ohci_softintr), which
// runs with the bus lock held.

#include "dev/usb/ohcivar.h"
#include "dev/usb/ohci_internal.h"

#include <stddef.h>

#include <machine/bus_funcs.h>
#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/extent.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/systm.h"

namespace {

// Runs USB transfers on an OHCI controller by linking TDs onto EDs in DMA memory and reading the
// outcome back from the done queue. Opening a pipe gives it an ED with one idle tail and a method
// table; starting a transfer fills descriptors from that tail on and moves ed_tailp past them.
// ohci_softintr later retires them and completes the transfer, while an abort skips the ED, waits
// for that soft interrupt and unlinks the remainder. Free lists, hashes and schedules belong to
// sc_lock, interrupt masks to sc_intr_lock. ohci_init must have succeeded before pipes are opened.
inline struct ohci_pipe* OPIPE(struct usbd_pipe* p) { return reinterpret_cast<struct ohci_pipe*>(p); }
inline struct ohci_xfer* OXFER(struct usbd_xfer* x) { return reinterpret_cast<struct ohci_xfer*>(x); }

// The hardware descriptor lies at offset 0 of its soft record, so these sync its bytes and leave
// out the driver's own fields behind it. The offset into the chunk is already in the record's dma.
inline void sync_sed(ohci_soft_ed_t* sed, int ops) { usb_syncmem(&sed->dma, 0, sizeof(ohci_ed_t), ops); }
inline void sync_std(ohci_soft_td_t* std, int ops) { usb_syncmem(&std->dma, 0, sizeof(ohci_td_t), ops); }
inline void sync_sitd(ohci_soft_itd_t* sitd, int ops) { usb_syncmem(&sitd->dma, 0, sizeof(ohci_itd_t), ops); }

// Both sides write descriptors: the driver fills them, the controller updates head pointers and
// condition codes. So the PRE pair follows a CPU write and the POST pair precedes a CPU read, in
// both directions at once.
constexpr int kPreBoth = BUS_DMASYNC_PREWRITE | BUS_DMASYNC_PREREAD;
constexpr int kPostBoth = BUS_DMASYNC_POSTWRITE | BUS_DMASYNC_POSTREAD;

inline bool xfer_is_read(struct usbd_xfer* xfer) {
    if ((xfer->ux_rqflags & URQ_REQUEST) != 0) return (xfer->ux_request.bmRequestType & UT_READ) != 0;
    return UE_GET_DIR(xfer->ux_pipe->up_endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
}

// A soft interrupt's thread is running (what cpu_softintr_p answers).
inline bool in_softint() { return (curlwp->l_pflag & LP_INTR) != 0; }

constexpr unsigned USB_BUS_RESET_DELAY = 100;        // ms

}  // namespace

// ---- Soft descriptors.
//
// Chunks of DMA memory are taken with no spin lock held and never given
// back; records then move between the free lists and use under the bus
// lock.

namespace {

// No lock held.  Puts one more chunk of EDs on the free list.
usbd_status ohci_more_seds(ohci_softc_t* sc) {
    usb_dma_t dma;
    usbd_status err = usb_allocmem(&sc->sc_bus, OHCI_SED_SIZE * OHCI_SED_CHUNK, OHCI_ED_ALIGN, &dma);
    if (err != USBD_NORMAL_COMPLETION) return err;
    mutex_spin_enter(&sc->sc_lock);
    for (unsigned i = 0; i < OHCI_SED_CHUNK; i++) {
        const unsigned off = i * OHCI_SED_SIZE;
        auto* sed = static_cast<ohci_soft_ed_t*>(KERNADDR(&dma, off));
        sed->physaddr = (ohci_physaddr_t)DMAADDR(&dma, off);
        // A record carries a copy of the chunk's handle moved to its own offset, so a later sync
        // reaches its own bytes. Record 3 of a chunk sits 3 * OHCI_SED_SIZE into it.
        sed->dma = dma;
        sed->dma.offs += off;
        sed->next = sc->sc_freeeds;
        sc->sc_freeeds = sed;
    }
    sc->sc_nseds += OHCI_SED_CHUNK;
    sc->sc_nfreeeds += OHCI_SED_CHUNK;
    mutex_spin_exit(&sc->sc_lock);
    return USBD_NORMAL_COMPLETION;
}

// No lock held.
ohci_soft_ed_t* ohci_alloc_sed(ohci_softc_t* sc) {
    // The loop is needed because the lock is dropped between refilling and taking: another thread
    // may have emptied the list again, and then one more chunk is fetched. Null comes back only
    // when memory runs out.
    for (;;) {
        mutex_spin_enter(&sc->sc_lock);
        ohci_soft_ed_t* sed = sc->sc_freeeds;
        if (sed != nullptr) {
            sc->sc_freeeds = sed->next;
            sc->sc_nfreeeds--;
            mutex_spin_exit(&sc->sc_lock);
            // Just the hardware part and the link are cleared. physaddr and dma were set when the
            // chunk was carved up and have to survive reuse. The record is off the list by now, so
            // no lock is needed.
            memset(&sed->ed, 0, sizeof sed->ed);
            sed->next = nullptr;
            return sed;
        }
        mutex_spin_exit(&sc->sc_lock);
        if (ohci_more_seds(sc) != USBD_NORMAL_COMPLETION) return nullptr;
    }
}

// Bus lock held.
void ohci_free_sed_locked(ohci_softc_t* sc, ohci_soft_ed_t* sed) {
    sed->next = sc->sc_freeeds;
    sc->sc_freeeds = sed;
    sc->sc_nfreeeds++;
}

void ohci_free_sed(ohci_softc_t* sc, ohci_soft_ed_t* sed) {
    mutex_spin_enter(&sc->sc_lock);
    ohci_free_sed_locked(sc, sed);
    mutex_spin_exit(&sc->sc_lock);
}

// No lock held.  Makes sure at least n TDs are free.
usbd_status ohci_refill_std(ohci_softc_t* sc, unsigned n) {
    // The count is tested again after a chunk is added, so a large n may take several. Nothing is
    // reserved: once the lock is dropped others may take the TDs, which is why the control and
    // bulk paths check sc_nfreetds again under their own hold.
    for (;;) {
        mutex_spin_enter(&sc->sc_lock);
        const bool enough = sc->sc_nfreetds >= n;
        mutex_spin_exit(&sc->sc_lock);
        if (enough) return USBD_NORMAL_COMPLETION;
        usb_dma_t dma;
        usbd_status err = usb_allocmem(&sc->sc_bus, OHCI_STD_SIZE * OHCI_STD_CHUNK, OHCI_TD_ALIGN, &dma);
        if (err != USBD_NORMAL_COMPLETION) return err;
        mutex_spin_enter(&sc->sc_lock);
        for (unsigned i = 0; i < OHCI_STD_CHUNK; i++) {
            const unsigned off = i * OHCI_STD_SIZE;
            auto* std = static_cast<ohci_soft_td_t*>(KERNADDR(&dma, off));
            // The record is wiped here once, before physaddr and dma are set. ohci_alloc_std later
            // clears field by field so that these two stay.
            memset(std, 0, sizeof *std);
            std->physaddr = (ohci_physaddr_t)DMAADDR(&dma, off);
            std->dma = dma;
            std->dma.offs += off;
            std->nexttd = sc->sc_freetds;
            sc->sc_freetds = std;
        }
        sc->sc_nfreetds += OHCI_STD_CHUNK;
        sc->sc_nstds += OHCI_STD_CHUNK;
        mutex_spin_exit(&sc->sc_lock);
    }
}

// The controller reports finished TDs by bus address. The hash leads from that address back to the
// soft record; the key is physaddr, which stays the same for the life of the record.
void ohci_hash_add_td(ohci_softc_t* sc, ohci_soft_td_t* std) {
    const unsigned h = HASH(std->physaddr);
    std->hnext = sc->sc_hash_tds[h];
    sc->sc_hash_tds[h] = std;
}

// Walks by the address of the link, so the first entry of a chain needs no special case. A TD that
// is not in the chain is left alone.
void ohci_hash_rem_td(ohci_softc_t* sc, ohci_soft_td_t* std) {
    for (ohci_soft_td_t** pp = &sc->sc_hash_tds[HASH(std->physaddr)]; *pp != nullptr; pp = &(*pp)->hnext) {
        if (*pp == std) {
            *pp = std->hnext;
            return;
        }
    }
}

// Finds TDs in use only, because freeing takes a TD out of the hash. An old address in the done
// queue therefore gives null and ends the walk in ohci_softintr.
ohci_soft_td_t* ohci_hash_find_td(ohci_softc_t* sc, ohci_physaddr_t a) {
    for (ohci_soft_td_t* std = sc->sc_hash_tds[HASH(a)]; std != nullptr; std = std->hnext)
        if (std->physaddr == a) return std;
    return nullptr;
}

// Bus lock held; null when the free list is empty (the caller refilled it
// beforehand for what it needs).
ohci_soft_td_t* ohci_alloc_std(ohci_softc_t* sc) {
    ohci_soft_td_t* std = sc->sc_freetds;
    if (std == nullptr) return nullptr;
    sc->sc_freetds = std->nexttd;
    sc->sc_nfreetds--;
    memset(&std->td, 0, sizeof std->td);
    std->nexttd = nullptr;
    std->dnext = nullptr;
    std->xfer = nullptr;
    std->len = 0;
    std->flags = 0;
    // The TD is hashed as soon as it is allocated, not when it is queued, so whoever takes one has
    // to return it through ohci_free_std and not put it on the free list by hand.
    ohci_hash_add_td(sc, std);
    return std;
}

// Bus lock held.
void ohci_free_std(ohci_softc_t* sc, ohci_soft_td_t* std) {
    ohci_hash_rem_td(sc, std);
    std->xfer = nullptr;
    std->flags = 0;
    // nexttd turns from chain link into free-list link here, so a caller that walks a chain has to
    // read the successor before it frees the TD. dnext is left as it was.
    std->nexttd = sc->sc_freetds;
    sc->sc_freetds = std;
    sc->sc_nfreetds++;
}

// The same for ITDs.
usbd_status ohci_refill_sitd(ohci_softc_t* sc, unsigned n) {
    for (;;) {
        mutex_spin_enter(&sc->sc_lock);
        // As with TDs, the count is only true while the lock is held; ohci_alloc_sitd can still
        // come back empty and its callers check for that.
        const bool enough = sc->sc_nfreeitds >= n;
        mutex_spin_exit(&sc->sc_lock);
        if (enough) return USBD_NORMAL_COMPLETION;
        usb_dma_t dma;
        usbd_status err = usb_allocmem(&sc->sc_bus, OHCI_SITD_SIZE * OHCI_SITD_CHUNK, OHCI_ITD_ALIGN, &dma);
        if (err != USBD_NORMAL_COMPLETION) return err;
        mutex_spin_enter(&sc->sc_lock);
        for (unsigned i = 0; i < OHCI_SITD_CHUNK; i++) {
            const unsigned off = i * OHCI_SITD_SIZE;
            auto* sitd = static_cast<ohci_soft_itd_t*>(KERNADDR(&dma, off));
            memset(sitd, 0, sizeof *sitd);
            sitd->physaddr = (ohci_physaddr_t)DMAADDR(&dma, off);
            sitd->dma = dma;
            sitd->dma.offs += off;
            sitd->nextitd = sc->sc_freeitds;
            sc->sc_freeitds = sitd;
        }
        sc->sc_nfreeitds += OHCI_SITD_CHUNK;
        sc->sc_nsitds += OHCI_SITD_CHUNK;
        mutex_spin_exit(&sc->sc_lock);
    }
}

// ITDs have a hash table of their own. The done queue mixes both kinds, so the walk there asks the
// TD table first and this one second.
ohci_soft_itd_t* ohci_hash_find_itd(ohci_softc_t* sc, ohci_physaddr_t a) {
    for (ohci_soft_itd_t* sitd = sc->sc_hash_itds[HASH(a)]; sitd != nullptr; sitd = sitd->hnext)
        if (sitd->physaddr == a) return sitd;
    return nullptr;
}

// Bus lock held.
ohci_soft_itd_t* ohci_alloc_sitd(ohci_softc_t* sc) {
    ohci_soft_itd_t* sitd = sc->sc_freeitds;
    if (sitd == nullptr) return nullptr;
    sc->sc_freeitds = sitd->nextitd;
    sc->sc_nfreeitds--;
    memset(&sitd->itd, 0, sizeof sitd->itd);
    sitd->nextitd = nullptr;
    sitd->dnext = nullptr;
    sitd->xfer = nullptr;
    sitd->flags = 0;
    const unsigned h = HASH(sitd->physaddr);
    sitd->hnext = sc->sc_hash_itds[h];
    sc->sc_hash_itds[h] = sitd;
    return sitd;
}

// Bus lock held.
void ohci_free_sitd(ohci_softc_t* sc, ohci_soft_itd_t* sitd) {
    // Out of the hash before it goes on the free list, since a record on the free list must not be
    // found by its bus address. The link nextitd is overwritten, so chain walkers read it
    // beforehand.
    for (ohci_soft_itd_t** pp = &sc->sc_hash_itds[HASH(sitd->physaddr)]; *pp != nullptr; pp = &(*pp)->hnext) {
        if (*pp == sitd) {
            *pp = sitd->hnext;
            break;
        }
    }
    sitd->xfer = nullptr;
    sitd->flags = 0;
    sitd->nextitd = sc->sc_freeitds;
    sc->sc_freeitds = sitd;
    sc->sc_nfreeitds++;
}

// The TDs a chain of len bytes can take: one per 4 KiB (plus the first
// partial page), a zero-length one, a status TD and a new tail.
unsigned tds_for(uint32_t len) { return len / OHCI_PAGE_SIZE + 5; }

}  // namespace

// ---- DMA memory and transfer records (bus methods).

namespace {

usbd_status ohci_allocm(struct usbd_bus* bus, usb_dma_t* dma, uint32_t size) {
    ohci_softc_t* sc = bus2sc(bus);
    usbd_status err = usb_allocmem(bus, size, 0, dma);
    // The reserve set up in ohci_init is tried only when ordinary memory has run out; other errors
    // go straight back to the caller.
    if (err == USBD_NOMEM) err = usb_reserve_allocm(&sc->sc_dma_reserve, dma, size);
    return err;
}

void ohci_freem(struct usbd_bus* bus, usb_dma_t* dma) {
    ohci_softc_t* sc = bus2sc(bus);
    // A buffer must go back to the pool it came from, and the block's flag tells which one that
    // is.
    if ((dma->block->flags & USB_DMA_RESERVE) != 0) {
        usb_reserve_freem(&sc->sc_dma_reserve, dma);
        return;
    }
    usb_freemem(bus, dma);
}

void ohci_timeout_task(void* addr);

struct usbd_xfer* ohci_allocx(struct usbd_bus* bus) {
    ohci_softc_t* sc = bus2sc(bus);
    // The allocation does not sleep, so null is a normal answer under memory pressure and is
    // passed on.
    auto* ox = static_cast<struct ohci_xfer*>(pool_cache_get(sc->sc_xferpool, PR_NONBLOCK));
    if (ox == nullptr) return nullptr;
    memset(ox, 0, sizeof *ox);
    // Once, here: the task may still be queued when a later time-out fires.
    usb_init_task(&ox->abort_task, ohci_timeout_task, &ox->xfer, USB_TASKQ_MPSAFE);
    return &ox->xfer;
}

void ohci_freex(struct usbd_bus* bus, struct usbd_xfer* xfer) {
    // A time-out task already off the queue may be on its way to the lock:
    // the record outlives it.
    usb_rem_task_wait(xfer->ux_pipe != nullptr ? xfer->ux_pipe->up_dev : nullptr, &OXFER(xfer)->abort_task,
                      USB_TASKQ_HC);
    pool_cache_put(bus2sc(bus)->sc_xferpool, OXFER(xfer));
}

// The USB layer gets the driver's own sc_lock as the bus lock, so queue changes made there and
// descriptor changes made here exclude each other.
void ohci_get_lock(struct usbd_bus* bus, kmutex_t** lock) { *lock = &bus2sc(bus)->sc_lock; }

}  // namespace

// ---- Interrupts.

namespace {

// Interrupt lock held.  What the caller must do once it has let go of
// the lock: the bus soft interrupt and the root-hub one.
struct intr_work {
    bool done_queue = false;
    bool root_hub = false;
};

// Returns 1 when an enabled interrupt was taken, else 0: before the HCCA exists, with no status
// set, or when the bits that are set are masked at the moment.
int ohci_intr1(ohci_softc_t* sc, intr_work* w) {
    if (sc->sc_hcca == nullptr) return 0;
    const uint32_t intrs = OREAD4(sc, OHCI_INTERRUPT_STATUS);
    if (intrs == 0) return 0;
    // The done-head bit stays until the done queue has been taken.
    OWRITE4(sc, OHCI_INTERRUPT_STATUS, intrs & ~(OHCI_MIE | OHCI_WDH));
    // Status bits stay visible while masked, so they are filtered by the software mask. A
    // done-head bit whose soft interrupt has not run yet is thus not handled twice.
    uint32_t eintrs = intrs & sc->sc_eintrs;
    if (eintrs == 0) return 0;
    sc->sc_bus.ub_intr_context++;
    // An overrun needs no deferred work. It is counted, reported at a limited rate, and taken out
    // of eintrs, so the masking at the end leaves it enabled.
    if ((eintrs & OHCI_SO) != 0) {
        sc->sc_overrun_cnt++;
        if (usbd_ratecheck(&sc->sc_overrun_ntc)) {
            kern::printf("%s: %u scheduling overruns\n", device_xname(sc->sc_dev), sc->sc_overrun_cnt);
            sc->sc_overrun_cnt = 0;
        }
        eintrs &= ~OHCI_SO;
    }
    if ((eintrs & OHCI_WDH) != 0) w->done_queue = true;
    if ((eintrs & OHCI_RD) != 0) kern::printf("%s: resume detect\n", device_xname(sc->sc_dev));
    // The controller is put into the reset state, and since the bit stays in eintrs the interrupt
    // is masked below too. Nothing in the interrupt path turns this one back on.
    if ((eintrs & OHCI_UE) != 0) {
        kern::printf("%s: unrecoverable error, controller halted\n", device_xname(sc->sc_dev));
        OWRITE4(sc, OHCI_CONTROL, OHCI_HCFS_RESET);
    }
    if ((eintrs & OHCI_RHSC) != 0) w->root_hub = true;
    // With SO and WDH pending together, SO has been dropped by now and only WDH is masked;
    // ohci_softintr enables WDH again. RHSC waits for ohci_rhsc_enable in the same way.
    if (eintrs != 0) {
        // Masked until their handlers turn them back on.
        OWRITE4(sc, OHCI_INTERRUPT_DISABLE, eintrs);
        sc->sc_eintrs &= ~eintrs;
    }
    return 1;
}

// Called after the interrupt lock has been released. The done queue goes to the bus soft
// interrupt, root hub changes to the handler that ohci_init established for them.
void ohci_intr_work(ohci_softc_t* sc, const intr_work& w) {
    if (w.done_queue) usb_schedsoftintr(&sc->sc_bus);
    if (w.root_hub) softint_schedule(sc->sc_rhsc_si);
}

// Runs the interrupt handler when an enabled interrupt is pending (the
// polled paths); bus lock held when polling.
void ohci_poll_intr(ohci_softc_t* sc) {
    intr_work w;
    mutex_spin_enter(&sc->sc_intr_lock);
    // Tested against sc_eintrs first, so a poll with nothing to do leaves the controller's
    // registers and masks as they are.
    if ((OREAD4(sc, OHCI_INTERRUPT_STATUS) & sc->sc_eintrs) != 0) (void)ohci_intr1(sc, &w);
    mutex_spin_exit(&sc->sc_intr_lock);
    ohci_intr_work(sc, w);
}

void ohci_poll(struct usbd_bus* bus) {
    ohci_softc_t* sc = bus2sc(bus);
    mutex_spin_enter(&sc->sc_intr_lock);
    // An earlier interrupt may have masked the done queue in software. Setting the bit lets the
    // poll see finished transfers; the hardware enable register is not touched.
    sc->sc_eintrs |= OHCI_WDH;
    mutex_spin_exit(&sc->sc_intr_lock);
    ohci_poll_intr(sc);
}

}  // namespace

void ohci_rhsc_enable(void* v) {
    ohci_softc_t* sc = static_cast<ohci_softc_t*>(v);
    mutex_spin_enter(&sc->sc_intr_lock);
    // The software mask and the hardware enable change under one hold of the lock. If they could
    // differ, ohci_intr1 would ignore an interrupt that the controller keeps raising.
    sc->sc_eintrs |= OHCI_RHSC;
    OWRITE4(sc, OHCI_INTERRUPT_ENABLE, OHCI_RHSC);
    mutex_spin_exit(&sc->sc_intr_lock);
}

int ohci_intr(void* arg) {
    ohci_softc_t* sc = static_cast<ohci_softc_t*>(arg);
    // A controller that is absent, dying or without power must not have its registers read, so the
    // interrupt is declined before the lock is taken.
    if (sc == nullptr || sc->sc_dying || !device_has_power(sc->sc_dev)) return 0;
    intr_work w;
    int r = 0;
    mutex_spin_enter(&sc->sc_intr_lock);
    if (sc->sc_bus.ub_usepolling) {
        // The polled path takes what it needs; acknowledge the rest.
        const uint32_t intrs = OREAD4(sc, OHCI_INTERRUPT_STATUS);
        OWRITE4(sc, OHCI_INTERRUPT_STATUS, intrs);
    } else {
        r = ohci_intr1(sc, &w);
    }
    mutex_spin_exit(&sc->sc_intr_lock);
    ohci_intr_work(sc, w);
    return r;
}

// ---- The done queue.

void ohci_softintr(void* v) {
    struct usbd_bus* bus = static_cast<struct usbd_bus*>(v);
    ohci_softc_t* sc = bus2sc(bus);

    // The order matters: read the head, zero it, and only then acknowledge WDH. While WDH is set
    // the controller does not write another done head; acknowledged earlier, a new head could be
    // wiped by the zero and its descriptors lost.
    usb_syncmem(&sc->sc_hccadma, offsetof(struct ohci_hcca, hcca_done_head), 4, kPostBoth);
    // The mask strips the flag bits that the controller puts in the low end of the address.
    const ohci_physaddr_t done = O32TOH(sc, sc->sc_hcca->hcca_done_head) & ~(ohci_physaddr_t)OHCI_DONE_INTRS;
    sc->sc_hcca->hcca_done_head = 0;
    usb_syncmem(&sc->sc_hccadma, offsetof(struct ohci_hcca, hcca_done_head), 4, kPreBoth);
    mutex_spin_enter(&sc->sc_intr_lock);
    OWRITE4(sc, OHCI_INTERRUPT_STATUS, OHCI_WDH);
    // Both the software mask and the enable register were cleared by ohci_intr1, so both are
    // restored here. From now on the next batch can interrupt even while this one is being worked
    // through.
    sc->sc_eintrs |= OHCI_WDH;
    OWRITE4(sc, OHCI_INTERRUPT_ENABLE, OHCI_WDH);
    mutex_spin_exit(&sc->sc_intr_lock);

    // Reverse the list into completion order.  The controller's links
    // are outside input: the walk ends at an unknown address, at a
    // descriptor met twice, and after as many steps as there are
    // descriptors.
    ohci_soft_td_t* sdone = nullptr;
    // ITDs go on a list of their own, since they are finished per transfer and not one by one like
    // TDs.
    ohci_soft_itd_t* sidone = nullptr;
    const unsigned bound = sc->sc_nstds + sc->sc_nsitds;
    unsigned steps = 0;
    // The controller puts the latest descriptor in front: A, B, C retired in this order arrive as
    // C, B, A. Pushing each on the front of sdone gives A, B, C again.
    for (ohci_physaddr_t p = done; p != 0; steps++) {
        if (steps >= bound) {
            kern::printf("%s: WARNING: done queue longer than its descriptors\n", device_xname(sc->sc_dev));
            break;
        }
        if (ohci_soft_td_t* std = ohci_hash_find_td(sc, p)) {
            sync_std(std, kPostBoth);
            if ((std->flags & OHCI_TD_ON_DONE) != 0) {
                kern::printf("%s: WARNING: done queue loops at 0x%08lx\n", device_xname(sc->sc_dev), (u_long)p);
                break;
            }
            std->flags |= OHCI_TD_ON_DONE;
            // A separate link is used because nexttd still has to name the successor within the
            // transfer. The hardware field td_nexttd no longer does: the controller has reused it
            // to chain the done queue.
            std->dnext = sdone;
            sdone = std;
            p = O32TOH(sc, std->td.td_nexttd);
            continue;
        }
        if (ohci_soft_itd_t* sitd = ohci_hash_find_itd(sc, p)) {
            sync_sitd(sitd, kPostBoth);
            if ((sitd->flags & OHCI_ITD_ON_DONE) != 0) {
                kern::printf("%s: WARNING: done queue loops at 0x%08lx\n", device_xname(sc->sc_dev), (u_long)p);
                break;
            }
            sitd->flags |= OHCI_ITD_ON_DONE;
            sitd->dnext = sidone;
            sidone = sitd;
            p = O32TOH(sc, sitd->itd.itd_nextitd);
            continue;
        }
        kern::printf("%s: WARNING: addr 0x%08lx not found\n", device_xname(sc->sc_dev), (u_long)p);
        break;
    }

    // Each descriptor leaves the walk's mark as it is taken in turn (one
    // dropped with the rest of a halted transfer is freed, mark and all).
    ohci_soft_td_t* stdnext;
    for (ohci_soft_td_t* std = sdone; std != nullptr; std = stdnext) {
        // Read before anything is freed. The halt case below may have to move it on further.
        stdnext = std->dnext;
        std->flags &= ~OHCI_TD_ON_DONE;
        // Left behind by ohci_abort_xfer for a transfer that has completed already. There is no
        // transfer to update, so the TD is only returned.
        if ((std->flags & OHCI_TD_ORPHAN) != 0) {
            ohci_free_std(sc, std);
            continue;
        }
        struct usbd_xfer* xfer = std->xfer;
        if (xfer == nullptr) continue;
        if (xfer->ux_status == USBD_CANCELLED || xfer->ux_status == USBD_TIMEOUT) {
            // Being aborted: the abort takes the rest of the chain from
            // the first TD not yet back.
            if (xfer->ux_hcpriv == std) xfer->ux_hcpriv = std->nexttd;
            ohci_free_std(sc, std);
            continue;
        }
        const uint32_t flags = O32TOH(sc, std->td.td_flags);
        uint32_t len = std->len;
        const ohci_physaddr_t cbp = O32TOH(sc, std->td.td_cbp);
        // A current pointer of 0 means the whole buffer was used. Otherwise the rest runs from cbp
        // to the end address: for a 64-byte TD at 0x1000 with cbp 0x1012, left is 0x103F - 0x1012
        // + 1 = 46 and len becomes 18. A rest larger than the TD counts as nothing moved.
        if (cbp != 0) {
            const uint32_t left = O32TOH(sc, std->td.td_be) - cbp + 1;
            len = left <= len ? len - left : 0;
        }
        // Only data TDs carry OHCI_ADD_LEN, so the setup and status stages do not show up in the
        // transfer's length.
        if ((std->flags & OHCI_ADD_LEN) != 0) xfer->ux_actlen += len;

        const unsigned cc = OHCI_TD_GET_CC(flags);
        if (cc == OHCI_CC_NO_ERROR) {
            const bool last = (std->flags & OHCI_CALL_DONE) != 0;
            // The transfer's chain starts at its first TD not yet retired:
            // an abort walks it from there and must not meet a freed one
            // (after its last TD the chain is cleared below).
            if (!last && xfer->ux_hcpriv == std) xfer->ux_hcpriv = std->nexttd;
            ohci_free_std(sc, std);
            if (!last) continue;
            // The time-out runs until the whole transfer is done: a TD
            // retired early does not say the rest will come.
            callout_stop(&xfer->ux_callout);
            xfer->ux_hcflags &= ~OHCI_XFER_TIMEDOUT;
            // Its TDs are gone: nothing may reach them through the
            // transfer any more (a repeating pipe's re-arm sets it anew).
            xfer->ux_hcpriv = nullptr;
            xfer->ux_status = USBD_NORMAL_COMPLETION;
            usb_transfer_complete(xfer);
            continue;
        }
        // The endpoint halted: drop the rest of the transfer and go on
        // with what follows it.  A short packet before the last TD ends a
        // transfer that may be short with what came; the toggle goes on.
        const bool short_ok = cc == OHCI_CC_DATA_UNDERRUN && (xfer->ux_flags & USBD_SHORT_XFER_OK) != 0;
        struct ohci_pipe* opipe = OPIPE(xfer->ux_pipe);
        // The TDs ahead of the failed one were freed as they were retired, so the walk starts
        // here. It stops at the first TD of another transfer or at the idle tail, whose xfer is
        // null.
        ohci_soft_td_t* p = std;
        while (p != nullptr && p->xfer == xfer) {
            ohci_soft_td_t* n = p->nexttd;
            // The next entry on the done list may belong to this same transfer. It is stepped over
            // before it is freed, or the outer loop would go on with a TD from the free list.
            if (p != std && stdnext == p) stdnext = p->dnext;
            ohci_free_std(sc, p);
            p = n;
        }
        if (p != nullptr) {
            sync_sed(opipe->sed, kPostBoth);
            // Writing a new head also drops the halt bit, which lets the ED run again. The toggle
            // carry survives only for an accepted short packet; after a stall or another error the
            // ED starts over with DATA0.
            const uint32_t carry = short_ok ? O32TOH(sc, opipe->sed->ed.ed_headp) & OHCI_TOGGLECARRY : 0;
            opipe->sed->ed.ed_headp = HTOO32(sc, p->physaddr | carry);
            sync_sed(opipe->sed, kPreBoth);
        }
        OWRITE4(sc, OHCI_COMMAND_STATUS, OHCI_CLF);
        callout_stop(&xfer->ux_callout);
        xfer->ux_hcflags &= ~OHCI_XFER_TIMEDOUT;
        xfer->ux_hcpriv = nullptr;
        // An accepted short transfer ends normally with the length counted so far. A stall keeps
        // its own status, because the endpoint then has to be cleared by the caller; other
        // condition codes become a plain I/O error.
        xfer->ux_status = short_ok ? USBD_NORMAL_COMPLETION : cc == OHCI_CC_STALL ? USBD_STALLED : USBD_IOERROR;
        usb_transfer_complete(xfer);
    }

    ohci_soft_itd_t* sitdnext;
    for (ohci_soft_itd_t* sitd = sidone; sitd != nullptr; sitd = sitdnext) {
        sitdnext = sitd->dnext;
        sitd->flags &= ~OHCI_ITD_ON_DONE;
        struct usbd_xfer* xfer = sitd->xfer;
        if (xfer == nullptr) continue;
        // The abort is waiting for this pass and frees the ITDs itself, so they are left in place.
        if (xfer->ux_status == USBD_CANCELLED || xfer->ux_status == USBD_TIMEOUT) continue;
        // Earlier ITDs of a transfer are passed over and stay allocated. When the last one
        // arrives, the whole chain is read from ux_hcpriv on, so the results of the frames are
        // still there.
        if ((sitd->flags & OHCI_ITD_LAST) == 0) continue;
        struct ohci_pipe* opipe = OPIPE(xfer->ux_pipe);
        opipe->u.iso.inuse -= xfer->ux_nframes;
        const bool in = UE_GET_DIR(xfer->ux_pipe->up_endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
        xfer->ux_status = USBD_NORMAL_COMPLETION;
        uint32_t actlen = 0;
        int n = 0;
        ohci_soft_itd_t* next;
        for (ohci_soft_itd_t* it = static_cast<ohci_soft_itd_t*>(xfer->ux_hcpriv); it != nullptr; it = next) {
            sync_sitd(it, kPostBoth);
            const uint32_t f = O32TOH(sc, it->itd.itd_flags);
            // One failed ITD makes the whole transfer an I/O error, and no further frame lengths
            // are collected after it. The loop still runs to the end of the chain, because the
            // ITDs have to be freed.
            if (OHCI_ITD_GET_CC(f) != OHCI_CC_NO_ERROR) xfer->ux_status = USBD_IOERROR;
            if (in && xfer->ux_status == USBD_NORMAL_COMPLETION) {
                const unsigned fc = OHCI_ITD_GET_FC(f);
                // n runs on across ITDs while j starts again in each: with ITDs of 8 and 2 frames
                // the second fills entries 8 and 9. The second bound keeps a wrong frame count
                // from writing past the array.
                for (unsigned j = 0; j < fc && n < xfer->ux_nframes; j++, n++) {
                    const uint16_t psw = O16TOH(sc, it->itd.itd_offset[j]);
                    const uint16_t flen =
                        OHCI_ITD_PSW_NOT_ACCESSED(psw) ? 0 : (uint16_t)OHCI_ITD_PSW_LENGTH(psw);
                    xfer->ux_frlengths[n] = flen;
                    actlen += flen;
                }
            }
            const bool last = (it->flags & OHCI_ITD_LAST) != 0;
            next = last ? nullptr : it->nextitd;
            // The same precaution as for TDs: the outer loop's next ITD is moved on if it is about
            // to be freed with this chain.
            if (it != sitd && sitdnext == it) sitdnext = it->dnext;
            ohci_free_sitd(sc, it);
            if (last) break;
        }
        // An OUT transfer keeps the total that ohci_device_isoc_enter stored, as its frame lengths
        // were the caller's.
        if (in && xfer->ux_status == USBD_NORMAL_COMPLETION) xfer->ux_actlen = actlen;
        xfer->ux_hcpriv = nullptr;
        xfer->ux_hcflags &= ~OHCI_XFER_TIMEDOUT;
        usb_transfer_complete(xfer);
    }

    // An abort sets sc_softwake and sleeps. It is woken only here, after both lists have been
    // worked through, so it may rely on the retired descriptors having been dealt with.
    if (sc->sc_softwake) {
        sc->sc_softwake = 0;
        cv_broadcast(&sc->sc_softwake_cv);
    }
}

// ---- Schedules.

namespace {

// Bus lock held.
void ohci_add_ed(ohci_softc_t* sc, ohci_soft_ed_t* sed, ohci_soft_ed_t* head) {
    // The new ED is linked to the rest of the list and synced before the head points to it. The
    // controller may be walking the list at this moment and must not find a half-made link.
    sync_sed(head, kPostBoth);
    sed->next = head->next;
    sed->ed.ed_nexted = head->ed.ed_nexted;
    sync_sed(sed, kPreBoth);
    head->next = sed;
    head->ed.ed_nexted = HTOO32(sc, sed->physaddr);
    sync_sed(head, kPreBoth);
}

// Bus lock held.
void ohci_rem_ed(ohci_softc_t* sc, ohci_soft_ed_t* sed, ohci_soft_ed_t* head) {
    // The schedules are singly linked, so the predecessor is searched from the head. The removed
    // ED keeps its own link: a controller standing on it still finds the rest of the list, and the
    // caller has to wait before the ED is reused.
    ohci_soft_ed_t* p = head;
    while (p->next != nullptr && p->next != sed) p = p->next;
    if (p->next == nullptr) panic("ohci_rem_ed: ED not found");
    sync_sed(sed, kPostBoth);
    p->next = sed->next;
    p->ed.ed_nexted = sed->ed.ed_nexted;
    sync_sed(p, kPreBoth);
}

}  // namespace

// ---- Bring-up.

namespace {

// Null entries are skipped and freed ones set to null, so a tree that was only partly built can be
// given back. It must be called without the bus lock, which ohci_free_sed takes.
void ohci_free_tree(ohci_softc_t* sc) {
    for (ohci_soft_ed_t*& e : sc->sc_eds) {
        if (e != nullptr) ohci_free_sed(sc, e);
        e = nullptr;
    }
    if (sc->sc_isoc_head != nullptr) ohci_free_sed(sc, sc->sc_isoc_head);
    if (sc->sc_bulk_head != nullptr) ohci_free_sed(sc, sc->sc_bulk_head);
    if (sc->sc_ctrl_head != nullptr) ohci_free_sed(sc, sc->sc_ctrl_head);
    sc->sc_isoc_head = sc->sc_bulk_head = sc->sc_ctrl_head = nullptr;
}

void ohci_free_hcca(ohci_softc_t* sc) {
    if (sc->sc_hcca == nullptr) return;
    usb_freemem(&sc->sc_bus, &sc->sc_hccadma);
    // Null is also what makes ohci_intr1 return at once, so no interrupt is handled without an
    // HCCA.
    sc->sc_hcca = nullptr;
}

// The 5-bit bit reversal that spreads the leaves over the frames.
constexpr uint8_t revbits[OHCI_NO_INTRS] = {0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30,
                                            1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31};
// Checks the table against the definition at build time. For 6, binary 00110, the reversal is
// 01100, which is 12, and so is entry 6.
static_assert([] {
    for (unsigned i = 0; i < OHCI_NO_INTRS; i++) {
        unsigned r = 0;
        for (unsigned b = 0; b < 5; b++)
            if (i & (1u << b)) r |= 1u << (4 - b);
        if (revbits[i] != r) return false;
    }
    return true;
}());

}  // namespace

const struct usbd_bus_methods ohci_bus_methods = {
    nullptr,  // open_pipe: set below (it is defined with the pipes)
    ohci_softintr, ohci_poll, ohci_allocm, ohci_freem, ohci_allocx, ohci_freex, ohci_get_lock, nullptr,
};

namespace {
usbd_status ohci_open(struct usbd_pipe* pipe);
// A writable copy of the table above with open_pipe filled in. This one is given to the bus by
// ohci_init, so the null in the first table is not reached through the bus.
struct usbd_bus_methods ohci_bus_methods_full = [] {
    struct usbd_bus_methods m = ohci_bus_methods;
    m.open_pipe = ohci_open;
    return m;
}();
}  // namespace

usbd_status ohci_init(ohci_softc_t* sc) {
    aprint_normal("%s: ", device_xname(sc->sc_dev));
    sc->sc_hcca = nullptr;
    callout_init(&sc->sc_tmo_rhsc, CALLOUT_MPSAFE);
    // Tells ohci_detach that the callout, locks and condition variable are to be torn down. It is
    // set before the steps that can fail, so a failed init can still be detached.
    sc->sc_callout_made = true;
    // The bus lock is taken in threads and soft interrupts, the interrupt lock in the hard
    // interrupt handler as well, hence its higher level.
    mutex_init(&sc->sc_lock, MUTEX_SPIN, SPL_SOFTNET);
    mutex_init(&sc->sc_intr_lock, MUTEX_SPIN, SPL_SCHED);
    cv_init(&sc->sc_softwake_cv, "ohciab");
    sc->sc_rhsc_si = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, ohci_rhsc_softint, sc);
    memset(sc->sc_hash_tds, 0, sizeof sc->sc_hash_tds);
    memset(sc->sc_hash_itds, 0, sizeof sc->sc_hash_itds);
    sc->sc_xferpool = pool_cache_init(sizeof(struct ohci_xfer), 0, 0, 0, "ohcixfer", nullptr, SPL_VM, nullptr,
                                      nullptr, nullptr);
    sc->sc_bus.ub_hcpriv = sc;

    const uint32_t rev = OREAD4(sc, OHCI_REVISION);
    aprint_normal("OHCI version %d.%d%s\n", (int)OHCI_REV_HI(rev), (int)OHCI_REV_LO(rev),
                  OHCI_REV_LEGACY(rev) ? ", legacy support" : "");
    // Only revision 1.0 is driven. Nothing of the controller has been changed up to this point.
    if (OHCI_REV_HI(rev) != 1 || OHCI_REV_LO(rev) != 0) {
        aprint_error_dev(sc->sc_dev, "unsupported OHCI revision\n");
        sc->sc_bus.ub_revision = USBREV_UNKNOWN;
        return USBD_INVAL;
    }
    sc->sc_bus.ub_revision = USBREV_1_0;

    (void)usb_setup_reserve(sc->sc_dev, &sc->sc_dma_reserve, sc->sc_bus.ub_dmatag, USB_MEM_RESERVE);

    usbd_status err = usb_allocmem(&sc->sc_bus, OHCI_HCCA_SIZE, OHCI_HCCA_ALIGN, &sc->sc_hccadma);
    if (err != USBD_NORMAL_COMPLETION) return err;
    sc->sc_hcca = static_cast<struct ohci_hcca*>(KERNADDR(&sc->sc_hccadma, 0));
    memset(sc->sc_hcca, 0, OHCI_HCCA_SIZE);
    // Only the software mask for now; the enable register is written in the last step, when the
    // lists are in place.
    sc->sc_eintrs = OHCI_NORMAL_INTRS;

    // The list heads and the interrupt tree, all skipped dummies.
    sc->sc_ctrl_head = ohci_alloc_sed(sc);
    sc->sc_bulk_head = ohci_alloc_sed(sc);
    sc->sc_isoc_head = ohci_alloc_sed(sc);
    // The loop below stops at the first failed allocation, and one exit then returns whatever had
    // been obtained.
    bool ok = sc->sc_ctrl_head != nullptr && sc->sc_bulk_head != nullptr && sc->sc_isoc_head != nullptr;
    for (int i = 0; ok && i < OHCI_NO_EDS; i++) {
        sc->sc_eds[i] = ohci_alloc_sed(sc);
        ok = sc->sc_eds[i] != nullptr;
    }
    if (!ok) {
        ohci_free_tree(sc);
        ohci_free_hcca(sc);
        return USBD_NOMEM;
    }
    ohci_soft_ed_t* const heads[] = {sc->sc_ctrl_head, sc->sc_bulk_head, sc->sc_isoc_head};
    for (ohci_soft_ed_t* h : heads) {
        h->ed.ed_flags = HTOO32(sc, OHCI_ED_SKIP);
        sync_sed(h, kPreBoth);
    }
    // The interrupt EDs form a binary tree in an array: entry i links to its parent (i - 1) / 2,
    // so 3 and 4 both lead to 1. Entry 0 leads to the isochronous head, so a walk from a leaf
    // passes one ED per level and ends with the isochronous pipes.
    for (int i = 0; i < OHCI_NO_EDS; i++) {
        ohci_soft_ed_t* sed = sc->sc_eds[i];
        ohci_soft_ed_t* psed = i == 0 ? sc->sc_isoc_head : sc->sc_eds[(i - 1) / 2];
        sed->next = psed;
        sed->ed.ed_nexted = HTOO32(sc, psed->physaddr);
        sed->ed.ed_flags = HTOO32(sc, OHCI_ED_SKIP);
        sync_sed(sed, kPreBoth);
    }
    // The leaves start at entry 31. Leaf 0 goes to frame 0 and leaf 1 to frame 16, and both have
    // entry 15 as parent. That node is therefore visited every 16 frames, its parent every 8, and
    // the root in each frame.
    for (int i = 0; i < OHCI_NO_INTRS; i++)
        sc->sc_hcca->hcca_interrupt_table[revbits[i]] = HTOO32(sc, sc->sc_eds[OHCI_NO_INTRS - 1 + i]->physaddr);
    usb_syncmem(&sc->sc_hccadma, 0, OHCI_HCCA_SIZE, kPreBoth);

    // Read before the reset: the remote wakeup setting, the frame interval and the root hub
    // descriptor are written back from these copies afterwards.
    const uint32_t ctl0 = OREAD4(sc, OHCI_CONTROL);
    const uint32_t rwc = ctl0 & OHCI_RWC;
    const uint32_t fm = OREAD4(sc, OHCI_FM_INTERVAL);
    uint32_t desca = OREAD4(sc, OHCI_RH_DESCRIPTOR_A);

    if ((ctl0 & OHCI_IR) != 0) {
        // The firmware owns it: ask for it and give it 100 ms.
        OWRITE4(sc, OHCI_COMMAND_STATUS, OHCI_OCR);
        for (int i = 0; i < 100 && (OREAD4(sc, OHCI_CONTROL) & OHCI_IR) != 0; i++) usb_delay_ms(&sc->sc_bus, 1);
        OWRITE4(sc, OHCI_INTERRUPT_DISABLE, OHCI_MIE);
        if ((OREAD4(sc, OHCI_CONTROL) & OHCI_IR) != 0) {
            aprint_error_dev(sc->sc_dev, "SMM does not respond, resetting\n");
            OWRITE4(sc, OHCI_CONTROL, OHCI_HCFS_RESET | rwc);
            usb_delay_ms(&sc->sc_bus, USB_BUS_RESET_DELAY);
        }
    } else {
        usb_delay_ms(&sc->sc_bus, USB_BUS_RESET_DELAY);
    }
    OWRITE4(sc, OHCI_CONTROL, OHCI_HCFS_RESET | rwc);
    usb_delay_ms(&sc->sc_bus, USB_BUS_RESET_DELAY);

    OWRITE4(sc, OHCI_COMMAND_STATUS, OHCI_HCR);
    int tries = 0;
    // Waits up to 10 times 10 microseconds for the controller to clear the reset bit itself. If it
    // does not, the tree and the HCCA are given back; the locks and the callout are left to
    // ohci_detach.
    for (; tries < 10; tries++) {
        delay(10);
        if ((OREAD4(sc, OHCI_COMMAND_STATUS) & OHCI_HCR) == 0) break;
    }
    if (tries == 10) {
        aprint_error_dev(sc->sc_dev, "reset timeout\n");
        ohci_free_tree(sc);
        ohci_free_hcca(sc);
        return USBD_IOERROR;
    }

    // Suspended now; this must be done within 2 ms.
    OWRITE4(sc, OHCI_HCCA, (uint32_t)DMAADDR(&sc->sc_hccadma, 0));
    OWRITE4(sc, OHCI_CONTROL_HEAD_ED, sc->sc_ctrl_head->physaddr);
    OWRITE4(sc, OHCI_BULK_HEAD_ED, sc->sc_bulk_head->physaddr);
    // Interrupts are off while the lists are started, so the handler does not run before the setup
    // is complete.
    OWRITE4(sc, OHCI_INTERRUPT_DISABLE, OHCI_ALL_INTRS);
    // The mode fields are cleared before they are set, because an OR alone would mix the old state
    // and bulk ratio with the new ones. The interrupt routing bit is cleared and stays so, which
    // keeps the interrupts with this driver.
    uint32_t ctl = OREAD4(sc, OHCI_CONTROL);
    ctl &= ~(OHCI_CBSR_MASK | OHCI_HCFS_MASK | OHCI_PLE | OHCI_IE | OHCI_CLE | OHCI_BLE | OHCI_IR);
    ctl |= OHCI_PLE | OHCI_IE | OHCI_CLE | OHCI_BLE | OHCI_RATIO_1_4 | OHCI_HCFS_OPERATIONAL | rwc;
    OWRITE4(sc, OHCI_CONTROL, ctl);

    const uint32_t ival = OHCI_GET_IVAL(fm);
    // The toggle bit has to change whenever a new interval is loaded; that is how the controller
    // notices. Hence the present bit is read and flipped, and not taken from the earlier copy.
    const uint32_t fit = (OREAD4(sc, OHCI_FM_INTERVAL) & OHCI_FIT) ^ OHCI_FIT;
    OWRITE4(sc, OHCI_FM_INTERVAL, fit | OHCI_FSMPS(ival) | ival);
    OWRITE4(sc, OHCI_PERIODIC_START, OHCI_PERIODIC(ival));

    // On these chips the descriptor is not taken as read: over-current protection is marked
    // absent, the no-power-switching bit and the power-on delay in the top byte are cleared.
    if ((sc->sc_flags & OHCIF_SUPERIO) != 0) {
        desca |= OHCI_NOCP;
        desca &= ~(OHCI_NPS | 0xff000000u);
    }
    // Over-current protection is held off while port power is switched on, and the intended
    // setting follows 5 ms later.
    OWRITE4(sc, OHCI_RH_DESCRIPTOR_A, desca | OHCI_NOCP);
    OWRITE4(sc, OHCI_RH_STATUS, OHCI_LPSC);
    usb_delay_ms(&sc->sc_bus, 5);
    OWRITE4(sc, OHCI_RH_DESCRIPTOR_A, desca);

    sc->sc_noport = 0;
    // The port count may read as 0 at first, so it is tried up to 10 times at 5 ms. If it stays 0,
    // init still succeeds with no ports.
    for (int i = 0; i < 10 && sc->sc_noport == 0; i++) {
        usb_delay_ms(&sc->sc_bus, 5);
        sc->sc_noport = OHCI_GET_NDP(OREAD4(sc, OHCI_RH_DESCRIPTOR_A));
    }

    sc->sc_bus.ub_methods = &ohci_bus_methods_full;
    sc->sc_bus.ub_pipesize = sizeof(struct ohci_pipe);
    // Zero marks that no suspended state is saved; ohci_suspend and ohci_resume depend on it.
    sc->sc_control = sc->sc_intre = 0;
    OWRITE4(sc, OHCI_INTERRUPT_ENABLE, sc->sc_eintrs | OHCI_MIE);
    return USBD_NORMAL_COMPLETION;
}

// ---- Power, shutdown, detach.

int ohci_activate(device_t self, int act) {
    ohci_softc_t* sc = static_cast<ohci_softc_t*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    // Only the flag is set. The start routines then refuse new transfers, the interrupt handler
    // declines, and aborts complete without waiting for the hardware.
    sc->sc_dying = 1;
    return 0;
}

void ohci_childdet(device_t self, device_t child) {
    ohci_softc_t* sc = static_cast<ohci_softc_t*>(device_private(self));
    if (sc->sc_child == child) sc->sc_child = nullptr;
}

int ohci_detach(ohci_softc_t* sc, int flags) {
    // The child goes first, since its pipes still use the lists and locks. If it refuses, nothing
    // here has been touched and the controller goes on working.
    if (sc->sc_child != nullptr) {
        const int rv = config_detach(sc->sc_child, flags);
        if (rv != 0) return rv;
    }
    // False when ohci_init never got far enough to create anything, or when a detach has already
    // been through here.
    if (!sc->sc_callout_made) return 0;
    callout_halt(&sc->sc_tmo_rhsc, nullptr);
    usb_delay_ms(&sc->sc_bus, 300);
    callout_destroy(&sc->sc_tmo_rhsc);
    sc->sc_callout_made = false;
    if (sc->sc_rhsc_si != nullptr) softint_disestablish(sc->sc_rhsc_si);
    sc->sc_rhsc_si = nullptr;
    cv_destroy(&sc->sc_softwake_cv);
    // Request buffers kept for reuse go back now that no lock is held.
    while (sc->sc_nfreereqs > 0) {
        usb_dma_t d = sc->sc_freereqs;
        // The list has no nodes of its own: the handle of the next buffer is stored at byte 32 of
        // the current one. It has to be copied out before that buffer is freed.
        memcpy(&sc->sc_freereqs, KERNADDR(&d, 32), sizeof(usb_dma_t));
        sc->sc_nfreereqs--;
        usb_freemem(&sc->sc_bus, &d);
    }
    mutex_destroy(&sc->sc_lock);
    mutex_destroy(&sc->sc_intr_lock);
    ohci_free_hcca(sc);
    struct usb_dma_reserve* rs = &sc->sc_dma_reserve;
    // A null address means there is no reserve, which can happen because ohci_init ignores a
    // failure to set it up. The steps undo the mapping from the outside in, and the null at the
    // end marks it as gone.
    if (rs->vaddr != nullptr) {
        extent_destroy(rs->extent);
        bus_dmamap_unload(rs->dtag, rs->map);
        bus_dmamap_destroy(rs->dtag, rs->map);
        bus_dmamem_unmap(rs->dtag, rs->vaddr, rs->size);
        bus_dmamem_free(rs->dtag, &rs->seg, 1);
        rs->vaddr = nullptr;
    }
    if (sc->sc_xferpool != nullptr) pool_cache_destroy(sc->sc_xferpool);
    sc->sc_xferpool = nullptr;
    return 0;
}

bool ohci_suspend(device_t dv, const pmf_qual_t*) {
    ohci_softc_t* sc = static_cast<ohci_softc_t*>(device_private(dv));
    mutex_spin_enter(&sc->sc_intr_lock);
    // With polling raised, ohci_intr only acknowledges what it sees and schedules no work. It is a
    // count, so it is lowered again and not set to 0.
    sc->sc_bus.ub_usepolling++;
    const uint32_t ctl = OREAD4(sc, OHCI_CONTROL) & ~OHCI_HCFS_MASK;
    // The state is saved the first time only. A second suspend without a resume between would
    // otherwise replace the good copy with the registers of a suspended controller.
    if (sc->sc_control == 0) {
        sc->sc_control = ctl;
        sc->sc_intre = OREAD4(sc, OHCI_INTERRUPT_ENABLE);
    }
    OWRITE4(sc, OHCI_CONTROL, ctl | OHCI_HCFS_SUSPEND);
    mutex_spin_exit(&sc->sc_intr_lock);
    usb_delay_ms(&sc->sc_bus, USB_RESUME_WAIT);
    mutex_spin_enter(&sc->sc_intr_lock);
    sc->sc_bus.ub_usepolling--;
    mutex_spin_exit(&sc->sc_intr_lock);
    return true;
}

bool ohci_resume(device_t dv, const pmf_qual_t*) {
    ohci_softc_t* sc = static_cast<ohci_softc_t*>(device_private(dv));
    mutex_spin_enter(&sc->sc_intr_lock);
    sc->sc_bus.ub_usepolling++;
    // The registers may have lost their contents while power was off, so the addresses of the HCCA
    // and both list heads are written again before the controller runs.
    OWRITE4(sc, OHCI_HCCA, (uint32_t)DMAADDR(&sc->sc_hccadma, 0));
    OWRITE4(sc, OHCI_CONTROL_HEAD_ED, sc->sc_ctrl_head->physaddr);
    OWRITE4(sc, OHCI_BULK_HEAD_ED, sc->sc_bulk_head->physaddr);
    if (sc->sc_intre != 0) OWRITE4(sc, OHCI_INTERRUPT_ENABLE, sc->sc_intre & (OHCI_ALL_INTRS | OHCI_MIE));
    // Falls back to the live register when no suspend saved a value. The state bits are cleared
    // either way, so RESUME and later OPERATIONAL can be put in.
    const uint32_t ctl = (sc->sc_control != 0 ? sc->sc_control : OREAD4(sc, OHCI_CONTROL)) & ~OHCI_HCFS_MASK;
    OWRITE4(sc, OHCI_CONTROL, ctl | OHCI_HCFS_RESUME);
    mutex_spin_exit(&sc->sc_intr_lock);
    // Resume signalling has to last a while before the bus may become operational, and devices get
    // a recovery time after that. The lock is not held during these waits.
    usb_delay_ms(&sc->sc_bus, USB_RESUME_DELAY * 5);
    mutex_spin_enter(&sc->sc_intr_lock);
    OWRITE4(sc, OHCI_CONTROL, ctl | OHCI_HCFS_OPERATIONAL);
    mutex_spin_exit(&sc->sc_intr_lock);
    usb_delay_ms(&sc->sc_bus, USB_RESUME_RECOVERY);
    mutex_spin_enter(&sc->sc_intr_lock);
    // Marks the saved state as used, so the next suspend saves afresh.
    sc->sc_control = sc->sc_intre = 0;
    sc->sc_bus.ub_usepolling--;
    mutex_spin_exit(&sc->sc_intr_lock);
    return true;
}

bool ohci_shutdown(device_t dv, int) {
    ohci_softc_t* sc = static_cast<ohci_softc_t*>(device_private(dv));
    // The reset state stops the controller from reading lists and writing to memory after the
    // system has let go of it.
    OWRITE4(sc, OHCI_CONTROL, OHCI_HCFS_RESET);
    return true;
}

// ---- Descriptor chains.

namespace {

// Bus lock held.  Fills TDs from sp on for len bytes of the transfer's
// buffer; *ep is the last filled TD, whose successor is the new idle tail.
usbd_status ohci_alloc_std_chain(ohci_softc_t* sc, struct usbd_xfer* xfer, uint32_t alen, bool rd,
                                 ohci_soft_td_t* sp, ohci_soft_td_t** ep) {
    usb_dma_t* dma = &xfer->ux_dmabuf;
    const uint16_t flags = xfer->ux_flags;
    const uint32_t mps = UGETW(xfer->ux_pipe->up_endpoint->edesc->wMaxPacketSize);
    if (alen != 0) usb_syncmem(dma, 0, alen, rd ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    // NOCC presets the condition code to not accessed, and NOINTR keeps a TD from raising an
    // interrupt. The callers change the delay on the TD that should report. The R bit lets a TD
    // end short without an error.
    const uint32_t tdflags = (rd ? OHCI_TD_IN : OHCI_TD_OUT) | ((flags & USBD_SHORT_XFER_OK) ? OHCI_TD_R : 0) |
                             OHCI_TD_NOCC | OHCI_TD_TOGGLE_CARRY | OHCI_TD_NOINTR;
    uint32_t offset = 0;
    ohci_soft_td_t* cur = sp;
    ohci_soft_td_t* last = sp;
    uint32_t len = alen;
    // Gives back what was taken after sp. The first TD itself stays, because it belongs to the
    // caller: for bulk it is the pipe's idle tail, which the ED still points to.
    auto undo = [&] {
        ohci_soft_td_t* p = sp->nexttd;
        sp->nexttd = nullptr;
        while (p != nullptr) {
            ohci_soft_td_t* n = p->nexttd;
            ohci_free_std(sc, p);
            p = n;
        }
    };
    for (;;) {
        // The successor is taken before the current TD is filled, since its address goes into the
        // link. After the last round one unused TD is left over, which the caller turns into the
        // tail or the status stage.
        ohci_soft_td_t* next = ohci_alloc_std(sc);
        if (next == nullptr) {
            undo();
            return USBD_NOMEM;
        }
        const uint32_t dataphys = (uint32_t)DMAADDR(dma, offset);
        // A TD reaches over at most one page boundary.
        const uint32_t dataphysend = (uint32_t)DMAADDR(dma, offset + len - 1);
        uint32_t curlen;
        // When the last byte lies on the same page or the one right after it, a single TD takes
        // all that is left.
        if (len == 0 || OHCI_PAGE(dataphys) == OHCI_PAGE(dataphysend) ||
            OHCI_PAGE(dataphys) + OHCI_PAGE_SIZE == OHCI_PAGE(dataphysend)) {
            curlen = len;
        } else {
            // Runs to the end of the second page, cut to whole packets so that no packet is split
            // between TDs. At address 0x1F10 with 64-byte packets: 8192 - 3856 = 4336, less 48
            // gives 4288 bytes.
            curlen = 2 * OHCI_PAGE_SIZE - OHCI_PAGE_OFFSET(dataphys);
            if (mps != 0) curlen -= curlen % mps;
        }
        cur->td.td_flags = HTOO32(sc, tdflags);
        // A buffer pointer of 0 is how the hardware is told of an empty packet, so a length of 0
        // needs no separate path.
        cur->td.td_cbp = HTOO32(sc, curlen != 0 ? dataphys : 0);
        cur->nexttd = next;
        cur->td.td_nexttd = HTOO32(sc, next->physaddr);
        // The end address is that of the last byte, not one past it; ohci_softintr counts on this
        // when it works out the remainder.
        cur->td.td_be = HTOO32(sc, curlen != 0 ? dataphys + curlen - 1 : 0);
        cur->len = (uint16_t)curlen;
        cur->flags = OHCI_ADD_LEN;
        cur->xfer = xfer;
        sync_std(cur, kPreBoth);
        last = cur;
        len -= curlen;
        offset += curlen;
        cur = next;
        if (len == 0) break;
    }
    // A device takes a packet below the maximum size as the end. 100 bytes in 64-byte packets end
    // with one of 36; 128 bytes end with a full packet and need an empty one behind it.
    if (!rd && (flags & USBD_FORCE_SHORT_XFER) != 0 && mps != 0 && alen % mps == 0) {
        // The spare TD carries the zero-length packet; another becomes the tail.
        ohci_soft_td_t* next = ohci_alloc_std(sc);
        if (next == nullptr) {
            undo();
            return USBD_NOMEM;
        }
        cur->td.td_flags = HTOO32(sc, tdflags);
        cur->td.td_cbp = 0;
        cur->nexttd = next;
        cur->td.td_nexttd = HTOO32(sc, next->physaddr);
        cur->td.td_be = HTOO32(sc, 0xffffffffu);
        cur->len = 0;
        cur->flags = 0;
        cur->xfer = xfer;
        sync_std(cur, kPreBoth);
        last = cur;
    }
    *ep = last;
    return USBD_NORMAL_COMPLETION;
}

void ohci_arm_timeout(ohci_softc_t* sc, struct usbd_xfer* xfer);

}  // namespace

// ---- Time-outs and aborts.

namespace {

// Bus lock held; thread context (it sleeps, letting the lock go).
void ohci_abort_xfer(struct usbd_xfer* xfer, usbd_status status) {
    struct ohci_pipe* opipe = OPIPE(xfer->ux_pipe);
    ohci_softc_t* sc = pipe2sc(xfer->ux_pipe);
    ohci_soft_ed_t* sed = opipe->sed;

    // This abort ends the transfer: a time-out task still on its way has
    // nothing left to do.
    xfer->ux_hcflags &= ~OHCI_XFER_TIMEDOUT;
    // With the controller gone there is no schedule to wait for. Only the time-out is stopped
    // before the transfer is completed.
    if (sc->sc_dying) {
        xfer->ux_status = status;
        callout_halt(&xfer->ux_callout, &sc->sc_lock);
        usb_transfer_complete(xfer);
        return;
    }
    // The waits below sleep, which an interrupt context must not do. The dying case above returns
    // before this check.
    if (in_softint() || cpu_intr_p()) panic("ohci_abort_xfer: not in process context");
    if ((xfer->ux_hcflags & OHCI_XFER_ABORTING) != 0) {
        // Someone is at it already: wait until it is over.
        xfer->ux_status = status;
        xfer->ux_hcflags |= OHCI_XFER_ABORTWAIT;
        while ((xfer->ux_hcflags & OHCI_XFER_ABORTING) != 0) cv_wait(&xfer->ux_hccv, &sc->sc_lock);
        return;
    }
    // The flag and the status are set before the first wait lets the lock go. During the wait
    // ohci_softintr then sees an aborted transfer and does not complete it a second time.
    xfer->ux_hcflags |= OHCI_XFER_ABORTING;
    xfer->ux_status = status;  // the done queue leaves it alone from now on
    callout_stop(&xfer->ux_callout);
    sync_sed(sed, kPostBoth);
    sed->ed.ed_flags = sed->ed.ed_flags | HTOO32(sc, OHCI_ED_SKIP);
    sync_sed(sed, kPreBoth);

    // Let the controller leave the ED, then let the soft interrupt take
    // whatever the controller had already retired.
    usb_delay_ms_locked(&sc->sc_bus, 20, &sc->sc_lock);
    // A handshake with ohci_softintr: it clears the flag at the end of a pass and wakes this
    // thread. One full pass after the ED was skipped picks up what had reached the done queue by
    // then.
    sc->sc_softwake = 1;
    usb_schedsoftintr(&sc->sc_bus);
    while (sc->sc_softwake) cv_wait(&sc->sc_softwake_cv, &sc->sc_lock);

    sync_sed(sed, kPostBoth);
    // Read only now, because the controller may have moved the head until it left the ED.
    const uint32_t headp = O32TOH(sc, sed->ed.ed_headp);
    bool hit = false;
    ohci_soft_td_t* p = static_cast<ohci_soft_td_t*>(xfer->ux_hcpriv);
    // Those ahead of the ED's head the controller has retired but not yet
    // written back (their delay count had not run out): they stay where
    // the done queue finds them, and the soft interrupt frees them then.
    // Those from the head on never ran and go now.
    bool retired = true;
    while (p != nullptr && p->xfer == xfer) {
        ohci_soft_td_t* n = p->nexttd;
        // The low bits of the head are halt and toggle, so they are masked for the comparison.
        // With TDs A, B, C and the head at B, A is left as an orphan while B and C are freed.
        if ((headp & OHCI_HEADMASK) == p->physaddr) {
            hit = true;
            retired = false;
        }
        if (retired) {
            p->xfer = nullptr;
            p->flags = OHCI_TD_ORPHAN;
        } else {
            ohci_free_std(sc, p);
        }
        p = n;
    }
    // p is now the next transfer's first TD or the idle tail. If the head was not within this
    // transfer, the controller has already gone past it and the head is left alone.
    if (hit && p != nullptr) {
        // The toggle carried so far stays; a halt goes.
        sed->ed.ed_headp = HTOO32(sc, p->physaddr | (headp & OHCI_TOGGLECARRY));
        sync_sed(sed, kPreBoth);
    }
    xfer->ux_hcpriv = nullptr;
    // The ED runs again only after its head no longer points at a freed TD.
    sed->ed.ed_flags = sed->ed.ed_flags & HTOO32(sc, ~OHCI_ED_SKIP);
    sync_sed(sed, kPreBoth);
    // Noted before the flags are cleared. A second caller that found the abort under way is
    // sleeping until ABORTING goes.
    const bool wake = (xfer->ux_hcflags & OHCI_XFER_ABORTWAIT) != 0;
    xfer->ux_hcflags &= ~(OHCI_XFER_ABORTING | OHCI_XFER_ABORTWAIT);
    usb_transfer_complete(xfer);
    if (wake) cv_broadcast(&xfer->ux_hccv);
}

void ohci_timeout_task(void* addr) {
    struct usbd_xfer* xfer = static_cast<struct usbd_xfer*>(addr);
    ohci_softc_t* sc = xfer2sc(xfer);
    mutex_spin_enter(&sc->sc_lock);
    // The transfer may have ended since the time-out fired, and the record
    // may carry a newer one: only a time-out still standing aborts.
    if ((xfer->ux_hcflags & OHCI_XFER_TIMEDOUT) != 0) ohci_abort_xfer(xfer, USBD_TIMEOUT);
    mutex_spin_exit(&sc->sc_lock);
}

// Softclock: the abort sleeps, so the host-controller task thread does it.
void ohci_timeout(void* addr) {
    struct usbd_xfer* xfer = static_cast<struct usbd_xfer*>(addr);
    struct ohci_xfer* oxfer = OXFER(xfer);
    ohci_softc_t* sc = xfer2sc(xfer);
    mutex_spin_enter(&sc->sc_lock);
    if (sc->sc_dying) {
        ohci_abort_xfer(xfer, USBD_TIMEOUT);
        mutex_spin_exit(&sc->sc_lock);
        return;
    }
    // Set before the task is queued. Whatever ends the transfer first clears it, and the task then
    // finds nothing to do.
    xfer->ux_hcflags |= OHCI_XFER_TIMEDOUT;
    mutex_spin_exit(&sc->sc_lock);
    usb_add_task(xfer->ux_pipe->up_dev, &oxfer->abort_task, USB_TASKQ_HC);
}

void ohci_arm_timeout(ohci_softc_t* sc, struct usbd_xfer* xfer) {
    // A time-out of 0 means none. In polling mode no callout is armed; ohci_device_ctrl_poll
    // counts the milliseconds itself.
    if (xfer->ux_timeout != 0 && !sc->sc_bus.ub_usepolling)
        callout_reset(&xfer->ux_callout, mstohz(xfer->ux_timeout), ohci_timeout, xfer);
}

}  // namespace

void ohci_noop(struct usbd_pipe*) {}

namespace {

void ohci_device_clear_toggle(struct usbd_pipe* pipe) {
    struct ohci_pipe* opipe = OPIPE(pipe);
    ohci_softc_t* sc = pipe2sc(pipe);
    // The carry bit in the head pointer is the toggle for the next TD. Clearing it makes the
    // endpoint go on with DATA0.
    opipe->sed->ed.ed_headp = opipe->sed->ed.ed_headp & HTOO32(sc, ~OHCI_TOGGLECARRY);
    sync_sed(opipe->sed, kPreBoth);
}

// Bus lock held: the ED off its list, its toggle kept in the endpoint.
void ohci_close_pipe(struct usbd_pipe* pipe, ohci_soft_ed_t* head) {
    struct ohci_pipe* opipe = OPIPE(pipe);
    ohci_softc_t* sc = pipe2sc(pipe);
    ohci_soft_ed_t* sed = opipe->sed;
    ohci_rem_ed(sc, sed, head);
    // One frame must pass before the ED is free again, as the controller may have read its address
    // just before it was unlinked. The toggle is read only after that, when it can no longer
    // change, and ohci_open restores it from the endpoint.
    usb_delay_ms_locked(&sc->sc_bus, 1, &sc->sc_lock);
    sync_sed(sed, kPostBoth);
    pipe->up_endpoint->datatoggle = (O32TOH(sc, sed->ed.ed_headp) & OHCI_TOGGLECARRY) ? 1 : 0;
    ohci_free_sed_locked(sc, sed);
}

}  // namespace

// ---- Control pipes.

namespace {

usbd_status ohci_device_ctrl_start_locked(ohci_softc_t* sc, struct usbd_xfer* xfer);
void ohci_device_ctrl_poll(ohci_softc_t* sc, struct usbd_xfer* xfer);

usbd_status ohci_device_ctrl_transfer(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    // For an 18-byte descriptor this is 18 / 4096 + 5 = 5 TDs, enough for data, status and the new
    // tail. The check makes the allocations in the locked start succeed.
    const unsigned need = tds_for(UGETW(xfer->ux_request.wLength));
    // One hold of the bus lock from the free list's check to the start; it
    // goes only while the list is refilled, which takes memory.
    mutex_spin_enter(&sc->sc_lock);
    while (sc->sc_nfreetds < need) {
        mutex_spin_exit(&sc->sc_lock);
        if (ohci_refill_std(sc, need) != USBD_NORMAL_COMPLETION) return USBD_NOMEM;
        mutex_spin_enter(&sc->sc_lock);
    }
    usbd_status err = usb_insert_transfer(xfer);
    // The head of the queue is started, not necessarily the transfer just handed in. It is read
    // while the lock is held, since the queue may change afterwards.
    struct usbd_xfer* head = xfer->ux_pipe->up_qhead;
    if (err == USBD_NORMAL_COMPLETION) err = ohci_device_ctrl_start_locked(sc, head);
    mutex_spin_exit(&sc->sc_lock);
    // The poll takes the bus lock itself, so it runs after the lock was released.
    if (err == USBD_IN_PROGRESS && sc->sc_bus.ub_usepolling) ohci_device_ctrl_poll(sc, head);
    return err;
}

// The next transfer of the queue, after a completion.
usbd_status ohci_device_ctrl_start(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    mutex_spin_enter(&sc->sc_lock);
    const usbd_status err = ohci_device_ctrl_start_locked(sc, xfer);
    mutex_spin_exit(&sc->sc_lock);
    if (err == USBD_IN_PROGRESS && sc->sc_bus.ub_usepolling) ohci_device_ctrl_poll(sc, xfer);
    return err;
}

// Bus lock held.
usbd_status ohci_device_ctrl_start_locked(ohci_softc_t* sc, struct usbd_xfer* xfer) {
    if (sc->sc_dying) return USBD_IOERROR;
    struct usbd_pipe* pipe = xfer->ux_pipe;
    struct ohci_pipe* opipe = OPIPE(pipe);
    usb_device_request_t* req = &xfer->ux_request;
    const uint32_t len = UGETW(req->wLength);
    const bool isread = (req->bmRequestType & UT_READ) != 0;
    ohci_soft_ed_t* sed = opipe->sed;

    // The idle tail, which the ED already points to, becomes the setup TD. The finished chain is
    // setup, data if there is any, status, new tail. Until ed_tailp is moved, head and tail are
    // equal and the controller sees an empty queue.
    ohci_soft_td_t* setup = opipe->tail.td;
    ohci_soft_td_t* stat = ohci_alloc_std(sc);
    ohci_soft_td_t* tail = stat != nullptr ? ohci_alloc_std(sc) : nullptr;
    if (tail == nullptr) {
        if (stat != nullptr) ohci_free_std(sc, stat);
        return USBD_NOMEM;
    }
    tail->xfer = nullptr;
    opipe->u.ctl.length = len;

    ohci_soft_td_t* next = stat;
    if (len != 0) {
        ohci_soft_td_t* end;
        usbd_status err = ohci_alloc_std_chain(sc, xfer, len, isread, stat, &end);
        if (err != USBD_NORMAL_COMPLETION) {
            // The chain has already given back the TDs it took itself; only these two are left.
            // The pipe's idle tail has not been altered yet, so the pipe stays as it was.
            ohci_free_std(sc, tail);
            ohci_free_std(sc, stat);
            return err;
        }
        // The data stage starts with DATA1 and goes on with the carry.
        stat->td.td_flags = stat->td.td_flags | HTOO32(sc, OHCI_TD_TOGGLE_1);
        sync_std(stat, kPreBoth);
        // The chain's spare successor is the status TD; the one taken
        // as status first now holds the start of the data.
        next = end->nexttd;
    }
    ohci_soft_td_t* status = next;

    // The request is copied to DMA memory because the controller cannot be pointed at the transfer
    // record.
    memcpy(KERNADDR(&opipe->u.ctl.reqdma, 0), req, sizeof *req);
    usb_syncmem(&opipe->u.ctl.reqdma, 0, sizeof *req, BUS_DMASYNC_PREWRITE);

    setup->td.td_flags = HTOO32(sc, OHCI_TD_SETUP | OHCI_TD_NOCC | OHCI_TD_TOGGLE_0 | OHCI_TD_NOINTR);
    const uint32_t reqphys = (uint32_t)DMAADDR(&opipe->u.ctl.reqdma, 0);
    setup->td.td_cbp = HTOO32(sc, reqphys);
    setup->nexttd = stat;
    setup->td.td_nexttd = HTOO32(sc, stat->physaddr);
    // The request is 8 bytes long, so the end address is reqphys + 7.
    setup->td.td_be = HTOO32(sc, reqphys + sizeof *req - 1);
    setup->len = 0;
    setup->flags = 0;
    setup->xfer = xfer;
    sync_std(setup, kPreBoth);

    // The status stage runs against the data stage; without one it is IN.
    const uint32_t status_pid = isread && len != 0 ? OHCI_TD_OUT : OHCI_TD_IN;
    // The status stage always uses DATA1. It is the TD that asks for an interrupt and carries
    // OHCI_CALL_DONE, so an error-free control transfer reports once, at its end.
    status->td.td_flags = HTOO32(sc, status_pid | OHCI_TD_NOCC | OHCI_TD_TOGGLE_1 | OHCI_TD_SET_DI(1));
    status->td.td_cbp = 0;
    status->nexttd = tail;
    status->td.td_nexttd = HTOO32(sc, tail->physaddr);
    status->td.td_be = 0;
    status->len = 0;
    status->flags = OHCI_CALL_DONE;
    status->xfer = xfer;
    sync_std(status, kPreBoth);

    // Aborts and the done queue find the transfer's TDs from here, beginning with the setup stage.
    xfer->ux_hcpriv = setup;
    // Moving the tail hands the chain to the controller, so it comes after the TDs have been
    // filled and synced. The write to the command register below then tells it that the control
    // list has work.
    sed->ed.ed_tailp = HTOO32(sc, tail->physaddr);
    sync_sed(sed, kPreBoth);
    opipe->tail.td = tail;
    OWRITE4(sc, OHCI_COMMAND_STATUS, OHCI_CLF);
    ohci_arm_timeout(sc, xfer);
    return USBD_IN_PROGRESS;
}

// No lock held; polling.  Runs the controller by hand until the transfer
// is over.
void ohci_device_ctrl_poll(ohci_softc_t* sc, struct usbd_xfer* xfer) {
    ohci_soft_ed_t* sed = OPIPE(xfer->ux_pipe)->sed;
    mutex_spin_enter(&sc->sc_lock);
    ohci_soft_td_t* setup = static_cast<ohci_soft_td_t*>(xfer->ux_hcpriv);
    xfer->ux_status = USBD_IN_PROGRESS;
    // One round per millisecond and one more: a time-out of 0 still gives a single look at the
    // controller.
    for (uint32_t i = 0; i <= xfer->ux_timeout; i++) {
        usb_delay_ms_locked(&sc->sc_bus, 1, &sc->sc_lock);
        if (sc->sc_dying) break;
        ohci_poll_intr(sc);
        if (xfer->ux_status != USBD_IN_PROGRESS) break;
    }
    if (xfer->ux_status == USBD_IN_PROGRESS) {
        // Not done in time: take its TDs off, as an abort would.
        xfer->ux_status = USBD_TIMEOUT;
        sed->ed.ed_flags = sed->ed.ed_flags | HTOO32(sc, OHCI_ED_SKIP);
        sync_sed(sed, kPreBoth);
        const uint32_t headp = O32TOH(sc, sed->ed.ed_headp);
        bool hit = false;
        ohci_soft_td_t* p = setup;
        while (p != nullptr && p->xfer == xfer) {
            ohci_soft_td_t* n = p->nexttd;
            if ((headp & OHCI_HEADMASK) == p->physaddr) hit = true;
            ohci_free_std(sc, p);
            p = n;
        }
        if (hit && p != nullptr) sed->ed.ed_headp = HTOO32(sc, p->physaddr);
        sed->ed.ed_flags = sed->ed.ed_flags & HTOO32(sc, ~OHCI_ED_SKIP);
        sync_sed(sed, kPreBoth);
        usb_transfer_complete(xfer);
    }
    mutex_spin_exit(&sc->sc_lock);
}

void ohci_device_ctrl_abort(struct usbd_xfer* xfer) { ohci_abort_xfer(xfer, USBD_CANCELLED); }

void ohci_device_ctrl_close(struct usbd_pipe* pipe) {
    struct ohci_pipe* opipe = OPIPE(pipe);
    ohci_softc_t* sc = pipe2sc(pipe);
    ohci_close_pipe(pipe, sc->sc_ctrl_head);
    // With the pipe closed the idle tail is the one TD it still owns.
    ohci_free_std(sc, opipe->tail.td);
    // The request buffer waits for the next control pipe: DMA memory is
    // not freed under the bus lock.
    memcpy(KERNADDR(&opipe->u.ctl.reqdma, 32), &sc->sc_freereqs, sizeof(usb_dma_t));
    // The old list head was stored at byte 32 of this buffer, clear of the 8-byte request, and the
    // buffer becomes the new head. ohci_open and ohci_detach read the link back from the same
    // offset.
    sc->sc_freereqs = opipe->u.ctl.reqdma;
    sc->sc_nfreereqs++;
}

void ohci_device_ctrl_done(struct usbd_xfer* xfer) {
    struct ohci_pipe* opipe = OPIPE(xfer->ux_pipe);
    const uint32_t len = UGETW(xfer->ux_request.wLength);
    if (len != 0)
        usb_syncmem(&xfer->ux_dmabuf, 0, len,
                    (xfer->ux_request.bmRequestType & UT_READ) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    // The request went out to the device whatever the direction of the data, so its buffer is
    // synced as written.
    usb_syncmem(&opipe->u.ctl.reqdma, 0, sizeof(usb_device_request_t), BUS_DMASYNC_POSTWRITE);
}

}  // namespace

// ---- Bulk pipes.

namespace {

usbd_status ohci_device_bulk_start_locked(ohci_softc_t* sc, struct usbd_xfer* xfer);

}  // namespace

usbd_status ohci_device_bulk_transfer(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    // For 8192 bytes this gives 8192 / 4096 + 5 = 7 TDs.
    const unsigned need = tds_for(xfer->ux_length);
    // One hold of the bus lock from the free list's check to the start; it
    // goes only while the list is refilled, which takes memory.
    mutex_spin_enter(&sc->sc_lock);
    while (sc->sc_nfreetds < need) {
        mutex_spin_exit(&sc->sc_lock);
        if (ohci_refill_std(sc, need) != USBD_NORMAL_COMPLETION) return USBD_NOMEM;
        mutex_spin_enter(&sc->sc_lock);
    }
    usbd_status err = usb_insert_transfer(xfer);
    if (err == USBD_NORMAL_COMPLETION) err = ohci_device_bulk_start_locked(sc, xfer->ux_pipe->up_qhead);
    mutex_spin_exit(&sc->sc_lock);
    return err;
}

namespace {

// Bus lock held.
usbd_status ohci_device_bulk_start_locked(ohci_softc_t* sc, struct usbd_xfer* xfer) {
    if (sc->sc_dying) return USBD_IOERROR;
    struct usbd_pipe* pipe = xfer->ux_pipe;
    struct ohci_pipe* opipe = OPIPE(pipe);
    ohci_soft_ed_t* sed = opipe->sed;
    const uint32_t len = xfer->ux_length;
    const bool isread = UE_GET_DIR(pipe->up_endpoint->edesc->bEndpointAddress) == UE_DIR_IN;

    // Kept in the pipe so that ohci_device_bulk_done syncs the buffer for the same direction.
    opipe->u.bulk.isread = isread;
    opipe->u.bulk.length = len;
    sync_sed(sed, kPostBoth);
    // The function address is taken from the device again at each start; the other ED fields stay
    // as ohci_open set them.
    sed->ed.ed_flags = HTOO32(sc, (O32TOH(sc, sed->ed.ed_flags) & ~OHCI_ED_FA_MASK) |
                                      OHCI_ED_SET_FA(pipe->up_dev->ud_addr));
    ohci_soft_td_t* data = opipe->tail.td;
    ohci_soft_td_t* last;
    usbd_status err = ohci_alloc_std_chain(sc, xfer, len, isread, data, &last);
    if (err != USBD_NORMAL_COMPLETION) return err;
    ohci_soft_td_t* tail = last->nexttd;
    // A short packet may round only the last TD.  One in an earlier TD
    // must halt the endpoint (data underrun): rounded, the controller would
    // go on to the next TD and wait there for data the device has ended.
    for (ohci_soft_td_t* p = data; p != last; p = p->nexttd) {
        p->td.td_flags = p->td.td_flags & HTOO32(sc, ~OHCI_TD_R);
        sync_std(p, kPreBoth);
    }
    // The last TD alone gets an interrupt delay and the completion flag, so a transfer of three
    // TDs that runs without error reports once.
    last->td.td_flags = HTOO32(sc, (O32TOH(sc, last->td.td_flags) & ~OHCI_TD_DI_MASK) | OHCI_TD_SET_DI(1));
    last->flags |= OHCI_CALL_DONE;
    sync_std(last, kPreBoth);
    tail->xfer = nullptr;
    xfer->ux_hcpriv = data;
    // The TDs are complete by now. Once the tail has moved, the controller may start on them at
    // any moment, so nothing in the chain may be changed after this.
    sed->ed.ed_tailp = HTOO32(sc, tail->physaddr);
    opipe->tail.td = tail;
    sed->ed.ed_flags = sed->ed.ed_flags & HTOO32(sc, ~OHCI_ED_SKIP);
    sync_sed(sed, kPreBoth);
    // The controller stops scanning a bulk list that it found empty. The flag makes it look again.
    OWRITE4(sc, OHCI_COMMAND_STATUS, OHCI_BLF);
    ohci_arm_timeout(sc, xfer);
    return USBD_IN_PROGRESS;
}

// The next transfer of the queue, after a completion.
usbd_status ohci_device_bulk_start(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    mutex_spin_enter(&sc->sc_lock);
    const usbd_status err = ohci_device_bulk_start_locked(sc, xfer);
    mutex_spin_exit(&sc->sc_lock);
    return err;
}

void ohci_device_bulk_abort(struct usbd_xfer* xfer) { ohci_abort_xfer(xfer, USBD_CANCELLED); }

void ohci_device_bulk_close(struct usbd_pipe* pipe) {
    struct ohci_pipe* opipe = OPIPE(pipe);
    ohci_softc_t* sc = pipe2sc(pipe);
    ohci_close_pipe(pipe, sc->sc_bulk_head);
    ohci_free_std(sc, opipe->tail.td);
}

void ohci_device_bulk_done(struct usbd_xfer* xfer) {
    // The direction is the pipe's, set when it was opened.
    const struct ohci_pipe* opipe = OPIPE(xfer->ux_pipe);
    const uint32_t len = xfer->ux_length;
    if (len != 0)
        usb_syncmem(&xfer->ux_dmabuf, 0, len, opipe->u.bulk.isread ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
}

}  // namespace

// ---- Interrupt pipes.

namespace {

usbd_status ohci_device_intr_start(struct usbd_xfer* xfer);

usbd_status ohci_device_intr_transfer(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    // One TD is needed, for the new tail. The refill happens before the lock is taken because it
    // allocates memory.
    if (ohci_refill_std(sc, 4) != USBD_NORMAL_COMPLETION) return USBD_NOMEM;
    mutex_spin_enter(&sc->sc_lock);
    usbd_status err = usb_insert_transfer(xfer);
    mutex_spin_exit(&sc->sc_lock);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // As with the other pipes, the head of the queue is what gets started.
    return ohci_device_intr_start(xfer->ux_pipe->up_qhead);
}

// Bus lock held: the tail becomes the transfer's data TD.
usbd_status ohci_intr_fill(ohci_softc_t* sc, struct usbd_xfer* xfer) {
    struct ohci_pipe* opipe = OPIPE(xfer->ux_pipe);
    ohci_soft_ed_t* sed = opipe->sed;
    const bool isread = UE_GET_DIR(xfer->ux_pipe->up_endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
    // The new tail is taken first: if there is none, the pipe and its present tail are still
    // untouched.
    ohci_soft_td_t* tail = ohci_alloc_std(sc);
    if (tail == nullptr) return USBD_NOMEM;
    tail->xfer = nullptr;
    ohci_soft_td_t* data = opipe->tail.td;
    const uint32_t len = xfer->ux_length;
    if (len != 0) usb_syncmem(&xfer->ux_dmabuf, 0, len, isread ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    data->td.td_flags =
        HTOO32(sc, (isread ? OHCI_TD_IN : OHCI_TD_OUT) | OHCI_TD_NOCC | OHCI_TD_SET_DI(1) | OHCI_TD_TOGGLE_CARRY |
                       ((xfer->ux_flags & USBD_SHORT_XFER_OK) ? OHCI_TD_R : 0));
    const uint32_t phys = len != 0 ? (uint32_t)DMAADDR(&xfer->ux_dmabuf, 0) : 0;
    data->td.td_cbp = HTOO32(sc, phys);
    data->nexttd = tail;
    data->td.td_nexttd = HTOO32(sc, tail->physaddr);
    data->td.td_be = HTOO32(sc, len != 0 ? phys + len - 1 : 0);
    // One TD carries the whole transfer, so unlike the bulk chain nothing is split here, and the
    // length is kept in 16 bits.
    data->len = (uint16_t)len;
    data->xfer = xfer;
    // The TD is both the data and the end of the transfer, so it counts towards the length and
    // completes it.
    data->flags = OHCI_CALL_DONE | OHCI_ADD_LEN;
    sync_std(data, kPreBoth);
    xfer->ux_hcpriv = data;
    sed->ed.ed_tailp = HTOO32(sc, tail->physaddr);
    opipe->tail.td = tail;
    sed->ed.ed_flags = sed->ed.ed_flags & HTOO32(sc, ~OHCI_ED_SKIP);
    sync_sed(sed, kPreBoth);
    return USBD_NORMAL_COMPLETION;
}

usbd_status ohci_device_intr_start(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    mutex_spin_enter(&sc->sc_lock);
    usbd_status err = ohci_intr_fill(sc, xfer);
    mutex_spin_exit(&sc->sc_lock);
    // Filling the TD is all there is to starting: the controller visits the periodic lists by
    // itself, with no command to tell it of new work.
    return err == USBD_NORMAL_COMPLETION ? USBD_IN_PROGRESS : err;
}

void ohci_device_intr_abort(struct usbd_xfer* xfer) { ohci_abort_xfer(xfer, USBD_CANCELLED); }

void ohci_device_intr_close(struct usbd_pipe* pipe) {
    struct ohci_pipe* opipe = OPIPE(pipe);
    ohci_softc_t* sc = pipe2sc(pipe);
    ohci_soft_ed_t* sed = opipe->sed;
    const int nslots = opipe->u.intr.nslots;
    const int pos = opipe->u.intr.pos;
    sync_sed(sed, kPostBoth);
    // The ED is skipped before it is unlinked, so the controller takes up nothing new from it.
    sed->ed.ed_flags = sed->ed.ed_flags | HTOO32(sc, OHCI_ED_SKIP);
    sync_sed(sed, kPreBoth);
    // Head and tail differ only when a TD is still queued. Then the controller may be at work on
    // it, and it gets 2 ms to leave.
    if ((O32TOH(sc, sed->ed.ed_tailp) & OHCI_HEADMASK) != (O32TOH(sc, sed->ed.ed_headp) & OHCI_HEADMASK))
        usb_delay_ms_locked(&sc->sc_bus, 2, &sc->sc_lock);
    // The search starts at the tree node the ED was hung behind. The list from there runs on
    // through the parent nodes, so failing to find the ED means the schedule is damaged.
    ohci_soft_ed_t* p = sc->sc_eds[pos];
    while (p->next != nullptr && p->next != sed) p = p->next;
    if (p->next == nullptr) panic("ohci_device_intr_close: ED not found");
    p->next = sed->next;
    p->ed.ed_nexted = sed->ed.ed_nexted;
    sync_sed(p, kPreBoth);
    // The same slots that ohci_device_setintr counted up, by the same formula, so the load figures
    // return to what they were.
    for (int j = 0; j < nslots; j++) sc->sc_bws[(pos * nslots + j) % OHCI_NO_INTRS]--;
    pipe->up_endpoint->datatoggle = (O32TOH(sc, sed->ed.ed_headp) & OHCI_TOGGLECARRY) ? 1 : 0;
    ohci_free_std(sc, opipe->tail.td);
    ohci_free_sed_locked(sc, sed);
}

void ohci_device_intr_done(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    struct usbd_pipe* pipe = xfer->ux_pipe;
    const bool isread = UE_GET_DIR(pipe->up_endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
    if (xfer->ux_length != 0)
        usb_syncmem(&xfer->ux_dmabuf, 0, xfer->ux_length, isread ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    // A pipe that does not repeat is finished here; a later transfer starts it again through the
    // queue.
    if (!pipe->up_repeat) return;
    // Re-armed at once; the done queue freed the retired TD before
    // completing, so the free list has one for the new tail.
    if (ohci_intr_fill(sc, xfer) != USBD_NORMAL_COMPLETION) {
        xfer->ux_status = USBD_NOMEM;
        return;
    }
    xfer->ux_actlen = 0;
}

}  // namespace

// The tree level of an interval: the largest power of two not above it,
// at most 32; 0 when the interval is 0.
int ohci_intr_npoll(int ival) {
    // Rounding down means polling at least as often as asked. For 10 the value goes 32, 16, 8 and
    // stops at 8; intervals above 32 get 32.
    if (ival <= 0) return 0;
    int npoll = OHCI_NO_INTRS;
    while (npoll > ival) npoll /= 2;
    return npoll;
}

namespace {

usbd_status ohci_device_setintr(ohci_softc_t* sc, struct ohci_pipe* opipe, int ival) {
    ohci_soft_ed_t* sed = opipe->sed;
    if (ival == 0) {
        kern::printf("ohci_setintr: 0 interval\n");
        return USBD_INVAL;
    }
    // For an interval of 10, npoll is 8 and nslots is 4. The nodes of that level are entries 7 to
    // 14, and each one stands for 4 of the 32 load slots.
    const int npoll = ohci_intr_npoll(ival);
    const int nslots = OHCI_NO_INTRS / npoll;
    mutex_spin_enter(&sc->sc_lock);
    int best = npoll - 1;
    unsigned bestbw = ~0u;
    for (int i = npoll - 1; i < 2 * npoll - 1; i++) {
        unsigned bw = 0;
        for (int j = 0; j < nslots; j++) bw += sc->sc_bws[(i * nslots + j) % OHCI_NO_INTRS];
        // The strict comparison keeps the first of several equally loaded nodes. bestbw starts at
        // the largest value, so the first node is accepted whatever its load.
        if (bw < bestbw) {
            best = i;
            bestbw = bw;
        }
    }
    // Linked right behind the chosen node. Choice, link and count happen under one hold of the
    // lock, so two pipes being opened do not both take the same gap.
    ohci_add_ed(sc, sed, sc->sc_eds[best]);
    for (int j = 0; j < nslots; j++) sc->sc_bws[(best * nslots + j) % OHCI_NO_INTRS]++;
    opipe->u.intr.nslots = nslots;
    opipe->u.intr.pos = best;
    mutex_spin_exit(&sc->sc_lock);
    return USBD_NORMAL_COMPLETION;
}

}  // namespace

// ---- Isochronous pipes.

namespace {

usbd_status ohci_device_isoc_start(struct usbd_xfer* xfer) {
    // Nothing is left to start: ohci_device_isoc_transfer has already put the frames on the ED.
    // Only the result code is given.
    return xfer2sc(xfer)->sc_dying ? USBD_IOERROR : USBD_IN_PROGRESS;
}

// Bus lock held.  The transfer's frames become ITDs after the tail; a
// shortage of ITDs fails the transfer with NOMEM.
void ohci_device_isoc_enter(struct usbd_xfer* xfer) {
    struct ohci_pipe* opipe = OPIPE(xfer->ux_pipe);
    ohci_softc_t* sc = xfer2sc(xfer);
    ohci_soft_ed_t* sed = opipe->sed;
    struct usbd_pipe* pipe = xfer->ux_pipe;
    const bool isread = UE_GET_DIR(pipe->up_endpoint->edesc->bEndpointAddress) == UE_DIR_IN;

    // -1 marks a pipe with no stream yet. It begins 5 frames ahead, so that the ITDs are in place
    // before their first frame comes. Frame numbers have 16 bits: 0xFFFD + 5 becomes 2. Later
    // transfers go on where the last one ended.
    if (opipe->u.iso.next == -1) {
        usb_syncmem(&sc->sc_hccadma, offsetof(struct ohci_hcca, hcca_frame_number), 4, kPostBoth);
        opipe->u.iso.next = (int)((O32TOH(sc, sc->sc_hcca->hcca_frame_number) + 5) & 0xffff);
    }
    uint32_t total = 0;
    for (int i = 0; i < xfer->ux_nframes; i++) total += xfer->ux_frlengths[i];
    if (total != 0) usb_syncmem(&xfer->ux_dmabuf, 0, total, isread ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);

    ohci_soft_itd_t* first = opipe->tail.itd;
    // As with TDs, the idle tail becomes the first descriptor, and the controller does not look at
    // it until ed_tailp moves.
    ohci_soft_itd_t* sitd = first;
    int next = opipe->u.iso.next;
    const uint32_t buf = total != 0 ? (uint32_t)DMAADDR(&xfer->ux_dmabuf, 0) : 0;
    uint32_t offs = 0;             // running offset into the buffer
    uint32_t bp0 = OHCI_PAGE(buf);  // the current ITD's page
    int ncur = 0;

    // Finishes the current ITD once its successor is known. The start frame is the value of next
    // on entry; only then does next move on by the frames put in, for instance from 100 to 108
    // after 8 frames.
    auto close = [&](ohci_soft_itd_t* nsitd, unsigned di, uint16_t sflags) {
        // The last byte: the end of the last frame put in, or the start
        // when all of them are empty.
        const uint32_t end = offs != 0 ? buf + offs - 1 : buf;
        sitd->itd.itd_flags = HTOO32(sc, OHCI_ITD_NOCC | OHCI_ITD_SET_SF(next) | OHCI_ITD_SET_DI(di) |
                                             OHCI_ITD_SET_FC(ncur));
        sitd->itd.itd_bp0 = HTOO32(sc, bp0);
        sitd->nextitd = nsitd;
        sitd->itd.itd_nextitd = HTOO32(sc, nsitd->physaddr);
        // The end is never put below the ITD's own page, which could otherwise happen when its
        // frames are empty and offs still stands at the end of an earlier page.
        sitd->itd.itd_be = HTOO32(sc, end < bp0 ? bp0 : end);
        sitd->xfer = xfer;
        sitd->flags = sflags;
        sync_sitd(sitd, kPreBoth);
        next = (next + ncur) & 0xffff;
    };
    auto fail = [&] {
        kern::printf("%s: isoc TD alloc failed\n", device_xname(sc->sc_dev));
        // Nothing is on the ED yet: the tail stays what it was.
        ohci_soft_itd_t* p = first->nextitd;
        while (p != nullptr && p->xfer == xfer) {
            ohci_soft_itd_t* n = p->nextitd;
            ohci_free_sitd(sc, p);
            p = n;
        }
        if (p != nullptr && p != first) ohci_free_sitd(sc, p);
        memset(&first->itd, 0, sizeof first->itd);
        first->xfer = nullptr;
        first->flags = 0;
        first->nextitd = nullptr;
        xfer->ux_status = USBD_NOMEM;
        usb_transfer_complete(xfer);
    };

    for (int i = 0; i < xfer->ux_nframes; i++) {
        const uint32_t len = xfer->ux_frlengths[i];
        const uint32_t addr = buf + offs;
        // Offsets are from the ITD's own page; a frame may end on the next one.
        if (ncur == OHCI_ITD_NOFFSET || (ncur > 0 && addr + len > bp0 + 2 * OHCI_PAGE_SIZE)) {
            ohci_soft_itd_t* nsitd = ohci_alloc_sitd(sc);
            if (nsitd == nullptr) {
                fail();
                return;
            }
            // A middle ITD may be reported up to 6 frames late, since nothing is done until the
            // last one arrives. That one is closed with a delay of 0.
            close(nsitd, 6, 0);
            sitd = nsitd;
            // A new ITD takes the page of its own first frame as base: for address 0x3456 the base
            // is 0x3000 and the offset 0x456.
            bp0 = OHCI_PAGE(addr);
            ncur = 0;
        }
        sitd->itd.itd_offset[ncur] = HTOO16(sc, (uint16_t)OHCI_ITD_MK_OFFS(addr - bp0));
        // Frames lie one after another in the buffer, so the offset moves by the length asked for
        // and not by what a device later sends.
        offs += len;
        ncur++;
    }
    ohci_soft_itd_t* nsitd = ohci_alloc_sitd(sc);
    if (nsitd == nullptr) {
        fail();
        return;
    }
    close(nsitd, 0, OHCI_ITD_LAST);
    nsitd->xfer = nullptr;
    // The next transfer on this pipe follows without a gap.
    opipe->u.iso.next = next;
    opipe->u.iso.inuse += xfer->ux_nframes;
    xfer->ux_hcpriv = first;
    // Set to the full length in advance. For IN, ohci_softintr replaces it with the sum of the
    // frame lengths received.
    xfer->ux_actlen = total;
    xfer->ux_status = USBD_IN_PROGRESS;
    // Up to here a shortage of ITDs could still be undone. This store gives the frames to the
    // controller.
    sed->ed.ed_tailp = HTOO32(sc, nsitd->physaddr);
    opipe->tail.itd = nsitd;
    sed->ed.ed_flags = sed->ed.ed_flags & HTOO32(sc, ~OHCI_ED_SKIP);
    sync_sed(sed, kPreBoth);
}

usbd_status ohci_device_isoc_transfer(struct usbd_xfer* xfer) {
    ohci_softc_t* sc = xfer2sc(xfer);
    // In the worst case a frame needs an ITD of its own, and one more is needed for the new tail,
    // so the frame count plus 2 covers it.
    if (ohci_refill_sitd(sc, (unsigned)xfer->ux_nframes + 2) != USBD_NORMAL_COMPLETION) return USBD_NOMEM;
    mutex_spin_enter(&sc->sc_lock);
    usbd_status err = usb_insert_transfer(xfer);
    // IN_PROGRESS is no failure here: the transfer is queued behind a running one. Its frames are
    // still put on the ED at once, so that the stream goes on when the one before it ends.
    if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) {
        mutex_spin_exit(&sc->sc_lock);
        return err;
    }
    if (!sc->sc_dying) ohci_device_isoc_enter(xfer);
    // ohci_device_isoc_enter has no return value. A shortage shows as a transfer that is already
    // completed with NOMEM, and it must not be reported as running.
    const bool failed = xfer->ux_done && xfer->ux_status == USBD_NOMEM;
    mutex_spin_exit(&sc->sc_lock);
    if (failed) return USBD_NOMEM;
    if (err == USBD_NORMAL_COMPLETION) return ohci_device_isoc_start(xfer);
    return USBD_IN_PROGRESS;
}

void ohci_device_isoc_abort(struct usbd_xfer* xfer) {
    struct ohci_pipe* opipe = OPIPE(xfer->ux_pipe);
    ohci_softc_t* sc = xfer2sc(xfer);
    ohci_soft_ed_t* sed = opipe->sed;
    // A transfer that has ended has no ITDs left to take back.
    if (xfer->ux_status != USBD_IN_PROGRESS && xfer->ux_status != USBD_NOT_STARTED) {
        kern::printf("ohci_device_isoc_abort: early return\n");
        return;
    }
    // Set before the wait lets the lock go, so that ohci_softintr passes this transfer's ITDs over
    // and leaves them for the loop below.
    xfer->ux_status = USBD_CANCELLED;
    sync_sed(sed, kPostBoth);
    sed->ed.ed_flags = sed->ed.ed_flags | HTOO32(sc, OHCI_ED_SKIP);
    sync_sed(sed, kPreBoth);
    ohci_soft_itd_t* p = static_cast<ohci_soft_itd_t*>(xfer->ux_hcpriv);
    usb_delay_ms_locked(&sc->sc_bus, 8, &sc->sc_lock);
    // What the controller already retired goes through the done queue
    // first (it skips a cancelled transfer), so its ITDs can go now.
    if (!sc->sc_dying && !sc->sc_bus.ub_usepolling && !in_softint()) {
        sc->sc_softwake = 1;
        usb_schedsoftintr(&sc->sc_bus);
        while (sc->sc_softwake) cv_wait(&sc->sc_softwake_cv, &sc->sc_lock);
    }
    while (p != nullptr && p->xfer == xfer) {
        ohci_soft_itd_t* n = p->nextitd;
        const bool last = (p->flags & OHCI_ITD_LAST) != 0;
        ohci_free_sitd(sc, p);
        p = n;
        // The flag is read before the ITD is freed, because freeing clears it. After the last ITD,
        // p is the next transfer's first one or the idle tail.
        if (last) break;
    }
    opipe->u.iso.inuse -= xfer->ux_nframes;
    xfer->ux_hcpriv = nullptr;
    usb_transfer_complete(xfer);
    if (p != nullptr) sed->ed.ed_headp = HTOO32(sc, p->physaddr);
    sed->ed.ed_flags = sed->ed.ed_flags & HTOO32(sc, ~OHCI_ED_SKIP);
    sync_sed(sed, kPreBoth);
}

void ohci_device_isoc_done(struct usbd_xfer*) {}

void ohci_device_isoc_close(struct usbd_pipe* pipe) {
    struct ohci_pipe* opipe = OPIPE(pipe);
    ohci_softc_t* sc = pipe2sc(pipe);
    ohci_close_pipe(pipe, sc->sc_isoc_head);
    ohci_free_sitd(sc, opipe->tail.itd);
}

}  // namespace

// ---- Method tables and opening.

const struct usbd_pipe_methods ohci_device_ctrl_methods = {
    ohci_device_ctrl_transfer, ohci_device_ctrl_start, ohci_device_ctrl_abort,
    ohci_device_ctrl_close,    ohci_noop,              ohci_device_ctrl_done,
};
const struct usbd_pipe_methods ohci_device_intr_methods = {
    ohci_device_intr_transfer, ohci_device_intr_start,   ohci_device_intr_abort,
    ohci_device_intr_close,    ohci_device_clear_toggle, ohci_device_intr_done,
};
// Control and isochronous pipes have nothing to do for a toggle reset: control stages set their
// toggles in the TDs, and isochronous data is sent without a toggle sequence.
const struct usbd_pipe_methods ohci_device_isoc_methods = {
    ohci_device_isoc_transfer, ohci_device_isoc_start, ohci_device_isoc_abort,
    ohci_device_isoc_close,    ohci_noop,              ohci_device_isoc_done,
};
const struct usbd_pipe_methods ohci_device_bulk_methods = {
    ohci_device_bulk_transfer, ohci_device_bulk_start,   ohci_device_bulk_abort,
    ohci_device_bulk_close,    ohci_device_clear_toggle, ohci_device_bulk_done,
};

namespace {

usbd_status ohci_open(struct usbd_pipe* pipe) {
    struct usbd_device* dev = pipe->up_dev;
    ohci_softc_t* sc = bus2sc(dev->ud_bus);
    usb_endpoint_descriptor_t* ed = pipe->up_endpoint->edesc;
    struct ohci_pipe* opipe = OPIPE(pipe);
    const uint8_t xfertype = ed->bmAttributes & UE_XFERTYPE;

    if (sc->sc_dying) return USBD_IOERROR;
    // The root hub is emulated and has no ED. Its control endpoint and its one interrupt endpoint,
    // IN 1, get their own methods; other addresses are refused.
    if (dev->ud_addr == sc->sc_addr) {
        switch (ed->bEndpointAddress) {
        case USB_CONTROL_ENDPOINT:
            pipe->up_methods = &ohci_root_ctrl_methods;
            return USBD_NORMAL_COMPLETION;
        case UE_DIR_IN | 1:
            pipe->up_methods = &ohci_root_intr_methods;
            return USBD_NORMAL_COMPLETION;
        default:
            return USBD_INVAL;
        }
    }

    ohci_soft_ed_t* sed = ohci_alloc_sed(sc);
    if (sed == nullptr) return USBD_NOMEM;
    opipe->sed = sed;
    uint32_t fmt;
    ohci_physaddr_t tdphys;
    if (xfertype == UE_ISOCHRONOUS) {
        // Memory is allocated before the lock is taken. Someone else may take the new ITD in
        // between, so the allocation below is checked as well.
        if (ohci_refill_sitd(sc, 1) != USBD_NORMAL_COMPLETION) {
            ohci_free_sed(sc, sed);
            return USBD_NOMEM;
        }
        mutex_spin_enter(&sc->sc_lock);
        ohci_soft_itd_t* sitd = ohci_alloc_sitd(sc);
        mutex_spin_exit(&sc->sc_lock);
        if (sitd == nullptr) {
            ohci_free_sed(sc, sed);
            return USBD_NOMEM;
        }
        opipe->tail.itd = sitd;
        tdphys = sitd->physaddr;
        // An isochronous ED carries the direction itself. The other kinds leave it to the TD,
        // which a control pipe needs because its stages go both ways.
        fmt = OHCI_ED_FORMAT_ISO | (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? OHCI_ED_DIR_IN : OHCI_ED_DIR_OUT);
    } else {
        if (ohci_refill_std(sc, 4) != USBD_NORMAL_COMPLETION) {
            ohci_free_sed(sc, sed);
            return USBD_NOMEM;
        }
        mutex_spin_enter(&sc->sc_lock);
        ohci_soft_td_t* std = ohci_alloc_std(sc);
        mutex_spin_exit(&sc->sc_lock);
        if (std == nullptr) {
            ohci_free_sed(sc, sed);
            return USBD_NOMEM;
        }
        opipe->tail.td = std;
        tdphys = std->physaddr;
        fmt = OHCI_ED_FORMAT_GEN | OHCI_ED_DIR_TD;
    }
    sed->ed.ed_flags = HTOO32(sc, OHCI_ED_SET_FA(dev->ud_addr) | OHCI_ED_SET_EN(UE_GET_ADDR(ed->bEndpointAddress)) |
                                      (dev->ud_speed == USB_SPEED_LOW ? OHCI_ED_SPEED : 0) | fmt |
                                      OHCI_ED_SET_MAXP(UGETW(ed->wMaxPacketSize)));
    // Head and tail point to the same idle descriptor, which to the controller is an empty queue.
    // The carry takes up the toggle that an earlier close left in the endpoint, so a reopened pipe
    // goes on in step with the device.
    sed->ed.ed_headp = HTOO32(sc, tdphys | (pipe->up_endpoint->datatoggle ? OHCI_TOGGLECARRY : 0));
    sed->ed.ed_tailp = HTOO32(sc, tdphys);
    sync_sed(sed, kPreBoth);

    // For failures before the ED is on a schedule: the controller does not know it yet, so nothing
    // has to be skipped or waited for.
    auto undo = [&] {
        mutex_spin_enter(&sc->sc_lock);
        if (xfertype == UE_ISOCHRONOUS)
            ohci_free_sitd(sc, opipe->tail.itd);
        else
            ohci_free_std(sc, opipe->tail.td);
        ohci_free_sed_locked(sc, sed);
        mutex_spin_exit(&sc->sc_lock);
    };

    switch (xfertype) {
    case UE_CONTROL: {
        pipe->up_methods = &ohci_device_ctrl_methods;
        bool reused = false;
        mutex_spin_enter(&sc->sc_lock);
        if (sc->sc_nfreereqs > 0) {
            opipe->u.ctl.reqdma = sc->sc_freereqs;
            // Takes the first buffer off the reuse list. Its link at byte 32 becomes the new head
            // before the buffer is used for requests.
            memcpy(&sc->sc_freereqs, KERNADDR(&opipe->u.ctl.reqdma, 32), sizeof(usb_dma_t));
            sc->sc_nfreereqs--;
            reused = true;
        }
        mutex_spin_exit(&sc->sc_lock);
        if (!reused) {
            // Room behind the request for the reuse list's link.
            usbd_status err = usb_allocmem(&sc->sc_bus, 32 + sizeof(usb_dma_t), 0, &opipe->u.ctl.reqdma);
            if (err != USBD_NORMAL_COMPLETION) {
                undo();
                return err;
            }
        }
        mutex_spin_enter(&sc->sc_lock);
        // Linking comes last, when the ED, its tail and the request buffer are in place, as the
        // controller may visit it from then on.
        ohci_add_ed(sc, sed, sc->sc_ctrl_head);
        mutex_spin_exit(&sc->sc_lock);
        break;
    }
    case UE_BULK:
        pipe->up_methods = &ohci_device_bulk_methods;
        opipe->u.bulk.isread = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        mutex_spin_enter(&sc->sc_lock);
        ohci_add_ed(sc, sed, sc->sc_bulk_head);
        mutex_spin_exit(&sc->sc_lock);
        break;
    case UE_INTERRUPT: {
        pipe->up_methods = &ohci_device_intr_methods;
        // The caller's interval wins over the endpoint descriptor's unless the default was asked
        // for.
        const int ival = pipe->up_interval == USBD_DEFAULT_INTERVAL ? ed->bInterval : pipe->up_interval;
        usbd_status err = ohci_device_setintr(sc, opipe, ival);
        if (err != USBD_NORMAL_COMPLETION) {
            undo();
            return err;
        }
        break;
    }
    case UE_ISOCHRONOUS:
        pipe->up_methods = &ohci_device_isoc_methods;
        // Makes the first transfer choose its start frame from the controller's current one.
        opipe->u.iso.next = -1;
        opipe->u.iso.inuse = 0;
        mutex_spin_enter(&sc->sc_lock);
        ohci_add_ed(sc, sed, sc->sc_isoc_head);
        mutex_spin_exit(&sc->sc_lock);
        break;
    }
    return USBD_NORMAL_COMPLETION;
}

}  // namespace
