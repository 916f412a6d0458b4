// The shared body of the USB network adapter drivers; see if_uether.h.

#include "dev/usb/if_uether.h"

#include <stdarg.h>

#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "net/bpf.h"
#include "netinet/if_inarp.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"

namespace {

constexpr int kSplUsb = SPL_SOFTNET;  // the USB soft interrupt's level
// 2 bytes plus the 14-byte Ethernet header put the IP header at offset 16.
constexpr int kRxAlign = 2;  // puts the IP header behind the Ethernet one on a word
// A frame usually ends before the buffer is full, so a short transfer is normal. No copy is needed
// because the data lands in the transfer's own buffer.
constexpr uint16_t kRxXferFlags = USBD_SHORT_XFER_OK | USBD_NO_COPY;

inline bool flag(const struct ue_softc* sc, uint32_t f) { return (sc->ue_ops->flags & f) != 0; }
inline bool newstyle(const struct ue_softc* sc) { return flag(sc, UE_NEWSTYLE); }
// The driver may support a PHY while this particular device has none usable, so both are asked.
inline bool has_mii(const struct ue_softc* sc) { return flag(sc, UE_HAS_PHY) && !sc->ue_nophy; }
inline bool running(struct ue_softc* sc) { return (ue_ifp(sc)->if_flags & IFF_RUNNING) != 0; }
inline bool snd_empty(struct ifnet* ifp) { return if_snd_poll(ifp) == nullptr; }

}  // namespace

// A fresh receive buffer: a 2048-byte cluster, its front trimmed so that
// the IP header behind the Ethernet header lands aligned.
int ue_newbuf(struct ue_softc* sc, struct ue_chain* c) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m != nullptr) {
        // m_clget returns nothing; a missing M_EXT flag is the sign that no cluster was had.
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            m = nullptr;
        }
    }
    if (m == nullptr) {
        ue_printf(sc, "no memory for rx list -- packet dropped!\n");
        return ENOBUFS;
    }
    // The lengths are set to the full cluster first, because m_adj shortens them as it trims: 2048
    // becomes 2046. ue_rx_frame relies on m_len being the room left.
    m->m_len = m->m_pkthdr.pktlen = MCLBYTES;
    if (!flag(sc, UE_RX_NOALIGN)) m_adj(m, kRxAlign);
    // The slot is written only on success, so a caller can keep using what it held before.
    c->mbuf = m;
    return 0;
}

namespace {

// Allocates a slot's transfer and buffer when it has none.
bool chain_alloc(struct ue_softc* sc, struct ue_chain* c) {
    // The completion callbacks get just the slot and find the softc through owner.
    c->owner = sc;
    c->idx = 0;
    // A slot that already has its transfer keeps it, so a repeated init does not leak one.
    if (c->xfer != nullptr) return true;
    c->xfer = usbd_alloc_xfer(sc->ue_udev);
    if (c->xfer == nullptr) return false;
    c->buf = static_cast<uint8_t*>(usbd_alloc_buffer(c->xfer, sc->ue_bufsz));
    if (c->buf == nullptr) {
        // A slot has both transfer and buffer or neither; a transfer left without a buffer would
        // pass the test above next time.
        usbd_free_xfer(c->xfer);
        c->xfer = nullptr;
        return false;
    }
    return true;
}

// Call only with the pipes closed, as ue_stop does: the transfer and its buffer must no longer be
// in use. Clearing the pointers makes a second call harmless.
void chain_free(struct ue_chain* c) {
    if (c->mbuf != nullptr) {
        m_freem(c->mbuf);
        c->mbuf = nullptr;
    }
    if (c->xfer != nullptr) {
        usbd_free_xfer(c->xfer);
        c->xfer = nullptr;
        c->buf = nullptr;
    }
}

// Arms the single receive transfer. ue_init starts the cycle and ue_rxeof calls this again after
// each completion it handles, so at most one receive is outstanding.
void rx_submit(struct ue_softc* sc) {
    struct ue_chain* c = &sc->ue_rx;
    usbd_setup_xfer(c->xfer, sc->ue_ep[UE_ENDPT_RX], c, c->buf, sc->ue_bufsz, kRxXferFlags, USBD_NO_TIMEOUT,
                    ue_rxeof);
    ue_ref(sc);
    (void)usbd_transfer(c->xfer);
    ue_unref(sc);
}

void clear_stall(struct ue_softc* sc, int which) {
    ue_ref(sc);
    // The asynchronous form is used because this runs from completion callbacks, which must not
    // sleep.
    if (sc->ue_ep[which] != nullptr) usbd_clear_endpoint_stall_async(sc->ue_ep[which]);
    ue_unref(sc);
}

// The errors of a completion: counted, and at most one message each
// 0.25 s telling how many there were since the last one.
void count_error(struct ue_softc* sc, unsigned* count, const char* what, usbd_status status) {
    (*count)++;
    // The rate limit is shared by receive and interrupt errors, while each has its own count.
    // Errors that print nothing stay counted: after a message, four silent errors and a fifth that
    // prints give "5 usb errors".
    if (!usbd_ratecheck(&sc->ue_rx_notice)) return;
    if (count == &sc->ue_rx_errs && flag(sc, UE_RX_NOCOUNT))
        ue_printf(sc, "usb errors on %s: %s\n", what, usbd_errstr(status));
    else if (count == &sc->ue_intr_errs && flag(sc, UE_APRINT))
        aprint_debug_dev(sc->ue_dev, "%u usb errors on %s: %s\n", *count, what, usbd_errstr(status));
    else
        ue_printf(sc, "%u usb errors on %s: %s\n", *count, what, usbd_errstr(status));
    *count = 0;
}

const char* const kPipeNames[UE_ENDPT_MAX] = {"rx", "tx", "intr"};

usbd_status open_pipes(struct ue_softc* sc) {
    // The loop below runs from RX to TX, and the name table is indexed by the same numbers.
    static_assert(UE_ENDPT_RX == 0 && UE_ENDPT_TX == 1 && UE_ENDPT_INTR == 2);
    for (int i = UE_ENDPT_RX; i <= UE_ENDPT_TX; i++) {
        const usbd_status err =
            usbd_open_pipe(sc->ue_iface, (uint8_t)sc->ue_ed[i], USBD_EXCLUSIVE_USE, &sc->ue_ep[i]);
        if (err != USBD_NORMAL_COMPLETION) {
            ue_printf(sc, "open %s pipe failed: %s\n", kPipeNames[i], usbd_errstr(err));
            return err;
        }
    }
    // A length of 0 means the driver takes no interrupt packets, even if the device has such an
    // endpoint. The callback here gets the softc as its argument, not a slot.
    if (sc->ue_ops->intr_len != 0) {
        const usbd_status err = usbd_open_pipe_intr(sc->ue_iface, (uint8_t)sc->ue_ed[UE_ENDPT_INTR],
                                                    USBD_EXCLUSIVE_USE, &sc->ue_ep[UE_ENDPT_INTR], sc,
                                                    sc->ue_intr_buf, sc->ue_ops->intr_len, ue_intr,
                                                    sc->ue_ops->intr_ival);
        if (err != USBD_NORMAL_COMPLETION) {
            ue_printf(sc, "open intr pipe failed: %s\n", usbd_errstr(err));
            return err;
        }
    }
    return USBD_NORMAL_COMPLETION;
}

// Sorts the interface's endpoints into the three slots by type and direction, then checks that
// those the driver needs are there. If two endpoints fit one slot the later one wins; types that
// fit none are ignored.
bool find_endpoints(struct ue_softc* sc) {
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->ue_iface);
    // -1 marks an absent endpoint; 0 could not be told from an address.
    for (int i = 0; i < UE_ENDPT_MAX; i++) sc->ue_ed[i] = -1;
    for (int i = 0; id != nullptr && i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->ue_iface, (uint8_t)i);
        if (ed == nullptr) {
            aprint_error_dev(sc->ue_dev, sc->ue_ops->ep_msg, i);
            return false;
        }
        const int type = ed->bmAttributes & UE_XFERTYPE;
        const bool in = (ed->bEndpointAddress & UE_DIR_IN) != 0;
        if (in && type == UE_BULK)
            sc->ue_ed[UE_ENDPT_RX] = ed->bEndpointAddress;
        else if (!in && type == UE_BULK)
            sc->ue_ed[UE_ENDPT_TX] = ed->bEndpointAddress;
        else if (in && type == UE_INTERRUPT)
            sc->ue_ed[UE_ENDPT_INTR] = ed->bEndpointAddress;
    }
    for (int i = 0; i < UE_ENDPT_MAX; i++) {
        // Bit i of need_eps stands for slot i. A null interface descriptor skips the loop above
        // and also ends here if anything is needed.
        if ((sc->ue_ops->need_eps & (1u << i)) && sc->ue_ed[i] == -1) {
            aprint_error_dev(sc->ue_dev, "missing endpoint\n");
            return false;
        }
    }
    return true;
}

// Attach steps 8-10: the interface, the PHY layer, the Ethernet record.
void attach_ifnet(struct ue_softc* sc, device_t self, const uint8_t* enaddr) {
    struct ifnet* ifp = ue_ifp(sc);
    const struct ue_ops* ops = sc->ue_ops;
    ifp->if_softc = sc;
    strlcpy(ifp->if_xname, device_xname(self), IFNAMSIZ);
    ifp->if_mtu = ETHERMTU;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_start = ue_if_start;
    ifp->if_ioctl = ue_if_ioctl;
    ifp->if_watchdog = ue_if_watchdog;
    // For the other drivers init and stop are reached through ue_if_ioctl instead.
    if (newstyle(sc) || flag(sc, UE_IFHOOKS)) {
        ifp->if_init = ue_if_init;
        ifp->if_stop = ue_if_stop;
    }
    // The driver's own ifattach does the rest for interfaces that are not Ethernet; neither the
    // MII nor the Ethernet steps below run.
    if (flag(sc, UE_NOT_ETHER)) {
        ops->ifattach(sc, enaddr);
        return;
    }
    // The media list is built before the interface is attached, so that it is ready when the first
    // request arrives. The PHY probe in mii_attach already uses the register hooks, so they are
    // set before it.
    if (has_mii(sc)) {
        struct mii_bus_state* mii = &sc->ue_mii;
        mii->ifp = ifp;
        mii->read_register = ops->miibus_readreg;
        mii->write_register = ops->miibus_writereg;
        mii->status_changed = ops->miibus_statchg;
        mii->flags = MII_FLAG_AUTONEG_SLEEP;
        sc->ue_ec.ec_mii = mii;
        ifmedia_init(&mii->media, 0, ops->ifmedia_change != nullptr ? ops->ifmedia_change : ether_mediachange,
                     ops->ifmedia_status != nullptr ? ops->ifmedia_status : ether_mediastatus);
        mii_attach(self, mii, (int)0xffffffff, MII_PHY_ANY, MII_OFFSET_ANY, 0);
        // With no PHY found, a "none" entry is added so that there is a medium to select.
        if (mii->phys.lh_first == nullptr) {
            ifmedia_add(&mii->media, IFM_ETHER | IFM_NONE, 0, nullptr);
            ifmedia_set(&mii->media, IFM_ETHER | IFM_NONE);
        } else {
            ifmedia_set(&mii->media, IFM_ETHER | IFM_AUTO);
        }
    }
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);
}

}  // namespace

// ---- Helpers.

void ue_printf(struct ue_softc* sc, const char* fmt, ...) {
    // Longer messages are cut at 159 characters. The finished text is passed on through "%s", so a
    // percent sign in it is not taken as a format again.
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    kern::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (flag(sc, UE_APRINT))
        aprint_error_dev(sc->ue_dev, "%s", buf);
    else
        kern::printf("%s: %s", device_xname(sc->ue_dev), buf);
}

// Counts users inside the driver around calls that may sleep, so that ue_detach can wait for them.
void ue_ref(struct ue_softc* sc) { sc->ue_refcnt++; }

// Idle is 0. A waiting detach takes one more off, so only then can the count fall below 0. With
// one user inside, detach goes from 1 to 0 and waits; that user's unref gives -1 and wakes it.
void ue_unref(struct ue_softc* sc) {
    if (--sc->ue_refcnt < 0) usb_detach_wakeupold(sc->ue_dev);
}

// One of two lock kinds, by the driver: the analysis cannot follow it.
void ue_mii_acquire(struct ue_softc* sc) NO_THREAD_SAFETY_ANALYSIS {
    // The reference is taken before the lock, so a detach that waits also waits for threads still
    // blocked on it.
    ue_ref(sc);
    if (flag(sc, UE_MII_RWLOCK))
        rw_enter(&sc->ue_mii_rwlock, RW_WRITER);
    else
        mutex_enter(&sc->ue_mii_lock);
}

void ue_mii_release(struct ue_softc* sc) NO_THREAD_SAFETY_ANALYSIS {
    if (flag(sc, UE_MII_RWLOCK))
        rw_exit(&sc->ue_mii_rwlock);
    else
        mutex_exit(&sc->ue_mii_lock);
    // Dropped after the unlock: a detach woken by this goes on to destroy the lock.
    ue_unref(sc);
}

usbd_status ue_ctl(struct ue_softc* sc, uint8_t type, uint8_t req, uint16_t value, uint16_t index, void* buf,
                   uint16_t len) {
    // A dying device answers success with zeroed data instead of an error. Loops that poll a
    // register bit thus end, and callers need no special case for a pulled adapter.
    if (ue_dying(sc)) {
        if ((type & UT_READ) && buf != nullptr) memset(buf, 0, len);
        return USBD_NORMAL_COMPLETION;
    }
    usb_device_request_t r;
    r.bmRequestType = type;
    r.bRequest = req;
    USETW(r.wValue, value);
    USETW(r.wIndex, index);
    USETW(r.wLength, len);
    ue_ref(sc);
    const usbd_status err = usbd_do_request(sc->ue_udev, &r, buf);
    ue_unref(sc);
    // After a failed read the buffer holds zeros, not whatever the caller or a partial transfer
    // left there.
    if (err != USBD_NORMAL_COMPLETION && (type & UT_READ) && buf != nullptr) memset(buf, 0, len);
    return err;
}

// Adds bits to the caller's table without clearing it, so the caller must preset it. On false the
// table may be incomplete and must not be used as the filter; IFF_ALLMULTI records which of the
// two holds.
bool ue_multi_hash64(struct ue_softc* sc, uint32_t (*hash)(const uint8_t* addr), uint8_t table[8]) {
    struct ifnet* ifp = ue_ifp(sc);
    const bool ok = ether_multi_hash_each(&sc->ue_ec, [&](const uint8_t* a) {
        // The low 6 bits choose the table bit: hash 0x2B (43) sets bit 3 of byte 5.
        const uint32_t h = hash(a) & 0x3f;
        table[h >> 3] = (uint8_t)(table[h >> 3] | (1u << (h & 7)));
    });
    if (ok)
        ifp->if_flags &= ~IFF_ALLMULTI;
    else
        ifp->if_flags |= IFF_ALLMULTI;
    return ok;
}

// The caller must have checked that buf holds the larger of packet length and min.
uint32_t ue_copy_pad(struct mbuf* m, uint8_t* buf, uint32_t min) {
    const uint32_t len = (uint32_t)m->m_pkthdr.pktlen;
    m_copydata(m, 0, (int)len, buf);
    if (len >= min) return len;
    // Zeroed so that bytes of an earlier, longer frame are not sent as padding.
    memset(buf + len, 0, min - len);
    return min;
}

// ---- Autoconfiguration.

namespace {
const struct usb_devno* lookup(const struct ue_ops* ops, int vendor, int product) {
    // Rows may be wider than a usb_devno, so the search advances by the driver's own row size.
    return usb_match_device(static_cast<const struct usb_devno*>(ops->devs), ops->ndevs, ops->devsz,
                            (uint16_t)vendor, (uint16_t)product);
}
}  // namespace

int ue_match(const struct usb_attach_arg* uaa, const struct ue_ops* ops) {
    return lookup(ops, uaa->vendor, uaa->product) != nullptr ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

// Builds the device up in stages, and ue_attached is set only when all have passed. On each early
// return it stays 0, which is what ue_detach and ue_activate test. Newstyle drivers are also
// marked dying, so their later entry points return at once.
void ue_attach(struct ue_softc* sc, device_t self, struct usb_attach_arg* uaa, const struct ue_ops* ops) {
    sc->ue_dev = self;
    sc->ue_ops = ops;
    sc->ue_bufsz = ops->bufsz;
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);

    usbd_status err = usbd_set_config_no(uaa->device, 1, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        if (newstyle(sc)) sc->ue_dying = 1;
        return;
    }
    usb_init_task(&sc->ue_tick_task, ue_tick_task, sc, 0);
    usb_init_task(&sc->ue_stop_task, ue_stop_task, sc, 0);
    // Only the lock the driver uses is set up; ue_mii_acquire, ue_mii_release and ue_detach choose
    // by the same flag.
    if (flag(sc, UE_MII_RWLOCK))
        rw_init(&sc->ue_mii_rwlock);
    else
        mutex_init(&sc->ue_mii_lock, MUTEX_DEFAULT, SPL_NONE);

    err = usbd_device2interface_handle(uaa->device, 0, &sc->ue_iface);
    if (err != USBD_NORMAL_COMPLETION) {
        if (newstyle(sc)) {
            aprint_error_dev(self, "failed to get interface, err=%s\n", usbd_errstr(err));
            sc->ue_dying = 1;
        } else {
            aprint_error_dev(self, "getting interface handle failed\n");
        }
        return;
    }
    // Six-byte rows carry the device flags after vendor and product.
    if (const struct usb_devno* row = lookup(ops, uaa->vendor, uaa->product); row != nullptr && ops->devsz >= 6)
        sc->ue_flags = reinterpret_cast<const uint16_t*>(row)[2];
    // Needed before attach_chip, whose register requests go through ue_udev.
    sc->ue_udev = uaa->device;
    sc->ue_vendor = (uint16_t)uaa->vendor;
    sc->ue_product = (uint16_t)uaa->product;
    if (!find_endpoints(sc)) {
        if (newstyle(sc)) sc->ue_dying = 1;
        return;
    }

    uint8_t enaddr[ETHER_ADDR_LEN] = {};
    {
        // Network interrupts stay blocked until the interface is complete; the attach event is
        // sent after the scope has ended.
        splnet_scope g;
        if (ops->attach_chip(sc, enaddr) != 0) {
            if (newstyle(sc)) sc->ue_dying = 1;
            return;
        }
        memcpy(sc->ue_enaddr, enaddr, ETHER_ADDR_LEN);
        if (!flag(sc, UE_NOT_ETHER)) aprint_normal_dev(self, "Ethernet address %s\n", ether_sprintf(enaddr));
        // Nothing will ever report a link for such a device, so it counts as up from the start.
        if (sc->ue_nophy) sc->ue_link = 1;
        attach_ifnet(sc, self, enaddr);
        rnd_attach_source(&sc->ue_rnd, device_xname(self), RND_TYPE_NET, 0x7000);
        callout_init(&sc->ue_stat_ch, 0);
        // Last, when there is something for detach to undo.
        sc->ue_attached = 1;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->ue_udev, self);
}

int ue_activate(struct ue_softc* sc, int act) {
    // Deactivation is the only action supported.
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    // An attach that failed left no interface to deactivate.
    if (sc->ue_attached) if_deactivate(ue_ifp(sc));
    sc->ue_dying = 1;
    return 0;
}

// Takes things down in an order that matters: mark dying, stop the sources of new work, wait for
// users, stop the hardware side, then remove PHYs and interface, and the lock at the very end.
int ue_detach(struct ue_softc* sc, int) {
    if (!sc->ue_attached) return 0;
    struct ifnet* ifp = ue_ifp(sc);
    const bool wait = newstyle(sc) || flag(sc, UE_DETACH_WAIT);
    // A pulled adapter is not deactivated first: from here on a user
    // between two requests (the link tick inside the PHY code) makes no
    // more and re-arms nothing, so that once woken below it stays out.
    sc->ue_dying = 1;
    // The callout goes before the task, since it is the callout that queues the task.
    callout_stop(&sc->ue_stat_ch);
    usb_rem_task(sc->ue_udev, &sc->ue_tick_task);
    usb_rem_task(sc->ue_udev, &sc->ue_stop_task);
    const int s = _splraise(kSplUsb);
    // Users inside the driver finish before anything they use goes (the
    // PHYs, the interface), in every driver that waits.
    if (wait && --sc->ue_refcnt >= 0) usb_detach_waitold(sc->ue_dev);
    // The device is already dying here, so ue_stop leaves the chip alone and just closes the pipes
    // and frees the slots.
    if (ifp->if_flags & IFF_RUNNING) ue_stop(sc, 1);
    rnd_detach_source(&sc->ue_rnd);
    if (flag(sc, UE_NOT_ETHER)) {
        sc->ue_ops->ifdetach(sc);
    } else {
        // The PHYs and media go while the interface they refer to still exists.
        if (has_mii(sc)) {
            mii_detach(&sc->ue_mii, MII_PHY_ANY, MII_OFFSET_ANY);
            ifmedia_delete_instance(&sc->ue_mii.media, IFM_INST_ANY);
        }
        ether_ifdetach(ifp);
    }
    if_detach(ifp);
    // A second detach now returns at the top and does not destroy the lock twice.
    sc->ue_attached = 0;
    splx(s);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->ue_udev, sc->ue_dev);
    if (flag(sc, UE_MII_RWLOCK))
        rw_destroy(&sc->ue_mii_rwlock);
    else
        mutex_destroy(&sc->ue_mii_lock);
    return 0;
}

// ---- Init and stop.

int ue_init(struct ue_softc* sc) {
    struct ifnet* ifp = ue_ifp(sc);
    const struct ue_ops* ops = sc->ue_ops;
    if (ue_dying(sc)) return EIO;
    // Newstyle drivers restart from a full stop each time. For the others, init on a running
    // interface does nothing unless UE_INIT_STOPS asks for a restart.
    if (newstyle(sc)) {
        ue_stop(sc, 1);
    } else if (ifp->if_flags & IFF_RUNNING) {
        if (!flag(sc, UE_INIT_STOPS)) return 0;
        ue_stop(sc, 0);
    }
    splnet_scope g;
    int error = ops->init_chip != nullptr ? ops->init_chip(sc) : 0;
    if (error != 0) return error;
    // Buffers come before start_chip, so the receiver is not turned on when there is no memory to
    // receive into.
    if (!chain_alloc(sc, &sc->ue_tx)) {
        ue_printf(sc, "tx list init failed\n");
        return newstyle(sc) ? EIO : ENOBUFS;
    }
    sc->ue_tx.mbuf = nullptr;
    // Without UE_RX_PERFRAME one mbuf waits in the slot for the next frame; with it, ue_rx_frame
    // allocates one for each frame.
    if (!chain_alloc(sc, &sc->ue_rx) ||
        (!flag(sc, UE_RX_PERFRAME) && sc->ue_rx.mbuf == nullptr && ue_newbuf(sc, &sc->ue_rx) != 0)) {
        ue_printf(sc, "rx list init failed\n");
        return newstyle(sc) ? EIO : ENOBUFS;
    }
    if (ops->start_chip != nullptr) ops->start_chip(sc);
    // ENXIO is tolerated. Other media errors stop a newstyle init, while the remaining drivers go
    // on regardless.
    if (has_mii(sc)) {
        error = mii_mediachg(&sc->ue_mii);
        if (newstyle(sc) && error != 0 && error != ENXIO) return error;
    }
    // ue_stop sets these pointers to null, so pipes are opened once per stop, and receiving starts
    // with them.
    if (sc->ue_ep[UE_ENDPT_RX] == nullptr || sc->ue_ep[UE_ENDPT_TX] == nullptr) {
        if (ue_dying(sc)) return EIO;
        // Opening may sleep; the reference keeps a waiting detach out until it is done.
        ue_ref(sc);
        const usbd_status err = open_pipes(sc);
        if (err == USBD_NORMAL_COMPLETION) rx_submit(sc);
        ue_unref(sc);
        if (err != USBD_NORMAL_COMPLETION) return EIO;
    }
    // Set only now, as ue_if_start takes it to mean that the transmit slot and pipe exist.
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    // hz ticks are one second.
    if (!flag(sc, UE_NO_TICK)) callout_reset(&sc->ue_stat_ch, hz, ue_tick, sc);
    return 0;
}

// Brings the interface to rest: chip first, then pipes, then buffers. It works from any state,
// since pipes and slots that are null are skipped.
void ue_stop(struct ue_softc* sc, int) {
    struct ifnet* ifp = ue_ifp(sc);
    // Keeps the watchdog from firing for a transfer that is about to be aborted.
    ifp->if_timer = 0;
    if (!ue_dying(sc) && sc->ue_ops->stop_chip != nullptr) sc->ue_ops->stop_chip(sc);
    callout_stop(&sc->ue_stat_ch);
    for (int i = 0; i < UE_ENDPT_MAX; i++) {
        if (sc->ue_ep[i] == nullptr) continue;
        // The abort ends pending transfers as cancelled, which the completion callbacks take as a
        // sign not to start new ones.
        usbd_status err = usbd_abort_pipe(sc->ue_ep[i]);
        if (err != USBD_NORMAL_COMPLETION) ue_printf(sc, "abort %s pipe failed: %s\n", kPipeNames[i], usbd_errstr(err));
        err = usbd_close_pipe(sc->ue_ep[i]);
        if (err != USBD_NORMAL_COMPLETION) ue_printf(sc, "close %s pipe failed: %s\n", kPipeNames[i], usbd_errstr(err));
        // Null makes the next ue_init open the pipe again.
        sc->ue_ep[i] = nullptr;
    }
    // Only after the pipes are closed, because until then a transfer could still use these
    // buffers.
    chain_free(&sc->ue_rx);
    chain_free(&sc->ue_tx);
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    // A device without a PHY keeps the link that attach set, as nothing would raise it again.
    if (!sc->ue_nophy) sc->ue_link = 0;
}

int ue_if_init(struct ifnet* ifp) { return ue_init(ue_from_ifp(ifp)); }
void ue_if_stop(struct ifnet* ifp, int disable) { ue_stop(ue_from_ifp(ifp), disable); }

// Lets a failed transmit be followed by a stop from the USB task thread, where sleeping is
// allowed.
void ue_stop_task(void* arg) {
    struct ue_softc* sc = static_cast<struct ue_softc*>(arg);
    ue_stop(sc, 1);
}

// ---- Transmit.

void ue_if_start(struct ifnet* ifp) {
    // Sends one packet at a time. IFF_OACTIVE marks the slot as busy, and ue_txeof clears it and
    // calls back here for the next.
    struct ue_softc* sc = ue_from_ifp(ifp);
    if (ue_dying(sc)) return;
    // The packets stay queued; ue_tick_task starts them when the link comes up.
    if (flag(sc, UE_LINK_GATE) && sc->ue_link == 0) return;
    // Not running: the slot has no transfer to send with.
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    struct ue_chain* c = &sc->ue_tx;
    struct mbuf* m;
    int len;
    for (;;) {
        // The packet is only looked at here. It leaves the queue once the transfer is accepted, so
        // a failed submission does not lose it.
        if ((m = if_snd_poll(ifp)) == nullptr) return;
        if ((len = sc->ue_ops->encap(sc, m, c->buf)) >= 0) break;
        // A packet the slot cannot hold would stay at the head for ever.
        (void)if_snd_dequeue(ifp);
        m_freem(m);
        ifp->if_oerrors++;
    }
    usbd_setup_xfer(c->xfer, sc->ue_ep[UE_ENDPT_TX], c, c->buf, (uint32_t)len, sc->ue_ops->tx_xflags,
                    sc->ue_ops->tx_timeout, ue_txeof);
    ue_ref(sc);
    const usbd_status err = usbd_transfer(c->xfer);
    ue_unref(sc);
    // For an asynchronous transfer USBD_IN_PROGRESS is the success value.
    if (err != USBD_IN_PROGRESS) {
        if (!flag(sc, UE_TX_SILENT)) ue_printf(sc, "%s_send error=%s\n", sc->ue_ops->name, usbd_errstr(err));
        if (flag(sc, UE_TX_STOP_DIRECT))
            ue_stop(sc, 0);
        else
            usb_add_task(sc->ue_udev, &sc->ue_stop_task, USB_TASKQ_DRIVER);
        // Set after a direct stop, which clears it, so no more sends are tried until ue_init
        // resets it.
        ifp->if_flags |= IFF_OACTIVE;
        return;
    }
    (void)if_snd_dequeue(ifp);
    // The tap must see the packet before it may be freed below.
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    // encap has copied the data into the slot's buffer, so the mbuf can go at once; otherwise it
    // is kept until ue_txeof.
    if (flag(sc, UE_TX_FREE_NOW))
        m_freem(m);
    else
        c->mbuf = m;
    ifp->if_flags |= IFF_OACTIVE;
    // In seconds. If no completion clears the timer in time, ue_if_watchdog runs.
    ifp->if_timer = (short)sc->ue_ops->watchdog;
}

void ue_txeof(usbd_xfer_handle, usbd_private_handle priv, usbd_status status) {
    struct ue_chain* c = static_cast<struct ue_chain*>(priv);
    struct ue_softc* sc = c->owner;
    // An mbuf still in the slot is then freed by chain_free when the interface is stopped.
    if (ue_dying(sc)) return;
    struct ifnet* ifp = ue_ifp(sc);
    splnet_scope g;
    ifp->if_timer = 0;
    ifp->if_flags &= ~IFF_OACTIVE;
    // The packet was taken off the queue when it was sent: whatever the
    // outcome, nothing else will free it.
    if (c->mbuf != nullptr) {
        m_freem(c->mbuf);
        c->mbuf = nullptr;
    }
    // The pipe is being taken down, so neither count an error nor start another packet.
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
    if (status != USBD_NORMAL_COMPLETION) {
        ifp->if_oerrors++;
        ue_printf(sc, "usb error on tx: %s\n", usbd_errstr(status));
        // A halt is cleared first, asynchronously.  Any other failure (a
        // time-out comes after the watchdog has passed) leaves the slot
        // free with nothing else to send what waits behind it.
        if (status == USBD_STALLED) {
            // No restart here: the halt is still being cleared when this returns.
            clear_stall(sc, UE_ENDPT_TX);
            return;
        }
    } else {
        ifp->if_opackets++;
    }
    if (!snd_empty(ifp)) ue_if_start(ifp);
}

void ue_if_watchdog(struct ifnet* ifp) {
    struct ue_softc* sc = ue_from_ifp(ifp);
    if (flag(sc, UE_WD_DYINGCHK) && ue_dying(sc)) return;
    ifp->if_oerrors++;
    ue_printf(sc, "watchdog timeout\n");
    const int s = _splraise(kSplUsb);
    struct ue_chain* c = &sc->ue_tx;
    // Stands when the slot has no transfer; ue_txeof then just frees the slot's mbuf, clears the
    // busy flag and returns.
    usbd_status status = USBD_NOT_STARTED;
    if (c->xfer != nullptr) usbd_get_xfer_status(c->xfer, nullptr, nullptr, nullptr, &status);
    // A transfer still in flight ends by its own time-out; running the
    // completion now would let start reuse a busy transfer.
    if (status != USBD_IN_PROGRESS) {
        ue_txeof(c->xfer, c, status);
        // ue_txeof may have started the next packet already; the busy flag then makes this second
        // call return.
        if (!flag(sc, UE_WD_NORESTART) && !snd_empty(ifp)) ue_if_start(ifp);
    }
    splx(s);
}

// ---- Receive.

void ue_rx_frame(struct ue_softc* sc, const uint8_t* frame, uint32_t len) {
    struct ifnet* ifp = ue_ifp(sc);
    struct ue_chain* c = &sc->ue_rx;
    splnet_scope g;
    struct mbuf* m;
    // Either a new mbuf is allocated for this frame, or the one waiting in the slot is used and
    // replaced further down.
    if (flag(sc, UE_RX_PERFRAME)) {
        if (ue_newbuf(sc, c) != 0) {
            ifp->if_ierrors++;
            return;
        }
        m = c->mbuf;
        c->mbuf = nullptr;
    } else {
        m = c->mbuf;
    }
    // m_len is still the room in the buffer here, 2046 bytes with the alignment trim and 2048
    // without, so this bounds the copy.
    if (m == nullptr || len > (uint32_t)m->m_len) {
        ifp->if_ierrors++;
        return;
    }
    memcpy(mtod(m, uint8_t*), frame, len);
    ifp->if_ipackets++;
    m->m_len = m->m_pkthdr.pktlen = (int)len;
    m->m_pkthdr.rcvif = ifp;
    // The replacement is secured before the full buffer is given away. If that fails the frame is
    // dropped, so that the slot is not left empty and receiving can go on.
    if (!flag(sc, UE_RX_PERFRAME) && ue_newbuf(sc, c) != 0) {
        // The old buffer stays in the slot for the next frame.
        c->mbuf = m;
        // Restores the length to the full room, which the frame's length had overwritten; the
        // front trim itself is still in place.
        m->m_len = m->m_pkthdr.pktlen = MCLBYTES - (flag(sc, UE_RX_NOALIGN) ? 0 : kRxAlign);
        ifp->if_ierrors++;
        return;
    }
    // The tap comes first, since if_input takes over the mbuf.
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    (*ifp->if_input)(ifp, m);
}

void ue_rxeof(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    struct ue_chain* c = static_cast<struct ue_chain*>(priv);
    struct ue_softc* sc = c->owner;
    // Returning here without rearming ends the receive cycle.
    if (ue_dying(sc)) return;
    if (!newstyle(sc) && !running(sc)) return;
    if (status != USBD_NORMAL_COMPLETION) {
        // The pipe is being closed; submitting again would work against ue_stop.
        if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
        count_error(sc, &sc->ue_rx_errs, "rx", status);
        if (status == USBD_STALLED) clear_stall(sc, UE_ENDPT_RX);
    } else {
        // Only the actual byte count tells how much of the buffer is from this transfer.
        uint32_t total = 0;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &total, nullptr);
        // More than the buffer holds: the bytes are not all there.
        if (total > sc->ue_bufsz)
            ue_rx_error(sc);
        else
            sc->ue_ops->rx_decode(sc, c->buf, total);
    }
    // Also after errors, or a single bad transfer would end reception.
    if (c->xfer != nullptr) rx_submit(sc);
}

void ue_intr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    struct ue_softc* sc = static_cast<struct ue_softc*>(priv);
    if (ue_dying(sc) || !running(sc)) return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
        count_error(sc, &sc->ue_intr_errs, "intr", status);
        if (status == USBD_STALLED) clear_stall(sc, UE_ENDPT_INTR);
        // Nothing is submitted again here, because an interrupt pipe opened with a callback
        // repeats by itself.
        return;
    }
    uint32_t total = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &total, nullptr);
    // The packet handler never sees a length beyond the buffer given to the pipe.
    if (total > sc->ue_ops->intr_len) total = sc->ue_ops->intr_len;
    if (sc->ue_ops->intr_packet != nullptr) sc->ue_ops->intr_packet(sc, sc->ue_intr_buf, total);
}

// ---- Link tick.

void ue_tick(void* arg) {
    struct ue_softc* sc = static_cast<struct ue_softc*>(arg);
    if (ue_dying(sc)) return;
    // Register access sleeps: the task thread does it.
    usb_add_task(sc->ue_udev, &sc->ue_tick_task, USB_TASKQ_DRIVER);
}

void ue_tick_task(void* arg) {
    struct ue_softc* sc = static_cast<struct ue_softc*>(arg);
    if (ue_dying(sc)) return;
    // A driver's own tick replaces everything below, including the callout_reset, so that hook
    // must rearm the callout itself if it wants to run again.
    if (sc->ue_ops->tick != nullptr) {
        sc->ue_ops->tick(sc);
        return;
    }
    struct ifnet* ifp = ue_ifp(sc);
    splnet_scope g;
    if (has_mii(sc)) {
        struct mii_bus_state* mii = &sc->ue_mii;
        mii_tick(mii);
        // The status is polled only while the link is down. Once ue_link is set it stays so until
        // something such as ue_stop or a media change clears it.
        if (sc->ue_link == 0) {
            mii_pollstat(mii);
            if ((mii->media_status & IFM_ACTIVE) && IFM_SUBTYPE(mii->active_media) != IFM_NONE) {
                if (flag(sc, UE_LINK_SET1))
                    sc->ue_link = 1;
                else
                    sc->ue_link++;
                // Packets may have piled up while the link gate held them back.
                if (!snd_empty(ifp)) ue_if_start(ifp);
            }
        }
    }
    // Detach may have begun while the PHY code slept.
    if (!ue_dying(sc)) callout_reset(&sc->ue_stat_ch, hz, ue_tick, sc);
}

// ---- Requests.

int ue_if_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct ue_softc* sc = ue_from_ifp(ifp);
    if (ue_dying(sc)) return EIO;
    splnet_scope g;
    int error = 0;
    // ether_ioctl handles the flags, address and multicast lists for these drivers. ENETRESET is
    // its way to say that the filter changed and the chip must be told, which is needed only while
    // running; a later init programs it anyway.
    if (newstyle(sc)) {
        error = ether_ioctl(ifp, cmd, data);
        if (error == ENETRESET) {
            if (running(sc)) sc->ue_ops->setmulti(sc);
            error = 0;
        }
        return error;
    }
    auto* ifr = static_cast<struct ifreq*>(data);
    switch (cmd) {
    case SIOCINITIFADDR: {
        auto* ifa = static_cast<struct ifaddr*>(data);
        ifp->if_flags |= IFF_UP;
        ue_init(sc);
        // ARP is set up for IPv4 addresses only, after the interface has been initialised.
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        return 0;
    }
    case SIOCSIFMTU:
        if (ifr->ifr_mtu < ETHERMIN || ifr->ifr_mtu > ETHERMTU) return EINVAL;
        error = ifioctl_common(ifp, cmd, data);
        // ENETRESET is dropped: nothing in the chip is reprogrammed for a new MTU.
        return error == ENETRESET ? 0 : error;
    case SIOCSIFFLAGS: {
        if ((error = ifioctl_common(ifp, cmd, data)) != 0) return error;
        // Compares with the flags saved by the previous call; the result is nonzero only if
        // promiscuous mode was switched in between.
        const int changed = (ifp->if_flags ^ sc->ue_if_flags) & IFF_PROMISC;
        if (ifp->if_flags & IFF_UP) {
            // Up and running with only promiscuous mode changed updates the filter without a
            // restart; up but not running starts the interface; running but no longer up stops it.
            // Other combinations need nothing.
            if (running(sc) && changed)
                (sc->ue_ops->setpromisc != nullptr ? sc->ue_ops->setpromisc : sc->ue_ops->setmulti)(sc);
            else if (!running(sc))
                ue_init(sc);
        } else if (running(sc)) {
            ue_stop(sc, 1);
        }
        // Saved after ue_init or ue_stop, so the next call compares with the state this one left.
        sc->ue_if_flags = (int)(short)ifp->if_flags;
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ether_ioctl(ifp, cmd, data);
        if (error == ENETRESET) {
            // A driver with a mcast_reset hook gets that called in place of the plain filter
            // update.
            if (running(sc)) (sc->ue_ops->mcast_reset != nullptr ? sc->ue_ops->mcast_reset : sc->ue_ops->setmulti)(sc);
            error = 0;
        }
        return error;
    default:
        return ether_ioctl(ifp, cmd, data);
    }
}
