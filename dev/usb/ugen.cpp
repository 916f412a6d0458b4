// The generic USB device (major 72, minor = unit * 16 + endpoint number):
// a whole device no other driver took, or one forced to it, as a node per
// endpoint address.  Bulk, interrupt and isochronous endpoints are read and
// written plainly, bulk ones optionally through kernel rings (read-ahead,
// write-behind); node 0 takes the descriptor, configuration and request
// ioctls.
//
// Locks: sc_lock (spin, the USB completion's level) guards the endpoint
// states, the rings, the queues, the sleeps and the reference count; the
// rings are only touched by one reader and one writer per node (a data
// node opens once) and the completions.

#include "arch/arm/include/machine/bootconfig.h"
#include "dev/usb/ugen_ring.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/select.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Serves a USB device's endpoints as device nodes: each call finds the unit and endpoint in the
// minor number, picks the entry for its direction and branches on the endpoint's transfer type.
// Interrupt-in and isochronous data is gathered by completions into a queue or ring that reads
// drain, while bulk data moves in synchronous transfers unless a ring has been switched on.
// Configuration and alternate-setting changes rebuild the endpoint table, so the affected pipes
// must be closed first. Reads, writes and ioctls hold a reference for their duration, and detach
// marks the unit dying, aborts the pipes and waits for those references before it destroys
// anything.
#define UGEN_CHUNK 1024        // a plain transfer's most
#define UGEN_IBSIZE 1020       // the interrupt-in queue
#define UGEN_NISOREQS 4
#define UGEN_NISOFRAMES 8
// Comes to 32 packets: four requests of eight frames each. The ring can therefore take one round
// of completions from every request, less the slack that its empty test needs.
#define UGEN_NISORFRMS (UGEN_NISOREQS * UGEN_NISOFRAMES)  // the isochronous ring, in packets
#define UGEN_BULK_RA_WB_BUFSIZE 16384
#define UGEN_BULK_RA_WB_BUFMAX (1 << 20)
#define UGEN_BULK_RA_WB_REQSIZE 1024
#define UGEN_NENDPOINTS 16
#define OUT 0
#define IN 1

// The minor number holds the unit in bits 4 to 7 and the endpoint in bits 0 to 3, so minor 0x25 is
// unit 2, endpoint 5. Detach relies on the same split when it revokes a unit's sixteen minors.
#define UGENUNIT(n) ((int)((devsw_minor(n) >> 4) & 0xf))
#define UGENENDPOINT(n) ((int)(devsw_minor(n) & 0xf))
#define UGEN_CONTROL 0

// ---- The ioctl records, as user programs lay them out.
struct usb_alt_interface {
    // Used by the query for the number of alternate settings, where -1 selects the current
    // configuration. The get and set commands for the alternate setting work on the active
    // configuration and do not read it.
    int uai_config_index;
    int uai_interface_index;
    int uai_alt_no;
};
struct usb_config_desc {
    // Filled in by the caller: a configuration index, or -1 for the current one. The answer
    // carries the fixed-size descriptor alone, without the interfaces and endpoints that follow
    // it.
    int ucd_config_index;
    usb_config_descriptor_t ucd_desc;
};
struct usb_interface_desc {
    int uid_config_index;
    int uid_interface_index;
    // Taken as given unless both this and the configuration index are -1, which selects the
    // setting now active on the interface. Any other negative value is answered with EINVAL.
    int uid_alt_index;
    usb_interface_descriptor_t uid_desc;
};
struct usb_endpoint_desc {
    int ued_config_index;
    int ued_interface_index;
    int ued_alt_index;
    int ued_endpoint_index;
    usb_endpoint_descriptor_t ued_desc;
};
struct usb_full_desc {
    int ufd_config_index;
    // The room at ufd_data. The copy is cut to the smaller of this and the descriptor's total
    // length, and the size copied is not written back; a caller learns the full length from
    // wTotalLength inside the data.
    unsigned ufd_size;
    // A user-space address, so it is reached through copyout and never dereferenced here.
    uint8_t* ufd_data;
};
struct usb_string_desc {
    int usd_string_index;
    int usd_language_id;
    usb_string_descriptor_t usd_desc;
};
struct usb_bulk_ra_wb_opt {
    // Ring size in bytes, from 1 to UGEN_BULK_RA_WB_BUFMAX; the request size must lie between 1
    // and this value.
    int ra_wb_buffer_size;
    int ra_wb_request_size;
};
// These sizes are part of the interface with user programs, so a changed member or padding stops
// the build here instead of shifting fields under callers.
static_assert(sizeof(struct usb_alt_interface) == 12);
static_assert(sizeof(struct usb_config_desc) == 16);
static_assert(sizeof(struct usb_interface_desc) == 24);
static_assert(sizeof(struct usb_endpoint_desc) == 24);
static_assert(sizeof(struct usb_string_desc) == 0x108);
static_assert(sizeof(struct usb_bulk_ra_wb_opt) == 8);
#if __SIZEOF_POINTER__ == 4
// Checked for 32-bit pointers alone, since the record holds one: 4 + 4 + 4 is 12 bytes there, but
// an 8-byte pointer makes it 16.
static_assert(sizeof(struct usb_full_desc) == 12);
#endif

#define USBIOC_SET_SHORT_XFER 0x80045571UL
#define USBIOC_SET_TIMEOUT 0x80045572UL
#define USBIOC_SET_BULK_RA 0x80045573UL
#define USBIOC_SET_BULK_WB 0x80045574UL
#define USBIOC_SET_BULK_RA_OPT 0x80085575UL
#define USBIOC_SET_BULK_WB_OPT 0x80085576UL
#define UGEN_FIONBIO 0x8004667eUL
#define USBIOC_GET_CONFIG 0x40045564UL
#define USBIOC_SET_CONFIG 0x80045565UL
#define USBIOC_GET_ALTINTERFACE 0xc00c5566UL
#define USBIOC_SET_ALTINTERFACE 0xc00c5567UL
#define USBIOC_GET_NO_ALT 0xc00c5568UL
#define USBIOC_GET_DEVICE_DESC 0x40125569UL
#define USBIOC_GET_CONFIG_DESC 0xc010556aUL
#define USBIOC_GET_INTERFACE_DESC 0xc018556bUL
#define USBIOC_GET_ENDPOINT_DESC 0xc018556cUL
#define USBIOC_GET_FULL_DESC 0xc00c556dUL
#define USBIOC_GET_STRING_DESC 0xc108556eUL
#define USBIOC_DO_REQUEST 0xc018556fUL
#define USBIOC_GET_DEVICEINFO 0x44f45570UL
#define USBIOC_GET_DEVICEINFO_OLD 0x41745570UL

struct ugen_softc;

// One of the isochronous transfers kept in rotation while the endpoint is open. It is the
// completion's private argument, and through sce the completion gets back to the endpoint and its
// lock.
struct isoreq {
    struct ugen_endpoint* sce;
    usbd_xfer_handle xfer;
    // The transfer's own buffer, obtained with usbd_alloc_buffer for this xfer; the code never
    // frees it by itself, only the transfer.
    uint8_t* dmabuf;
    // Lengths in both directions: the room offered per frame when the transfer is submitted, the
    // bytes received per frame when it completes. They must be set back to the packet size before
    // each resubmission.
    uint16_t sizes[UGEN_NISOFRAMES];
};

struct ugen_endpoint {
    struct ugen_softc* sc;
    // Null when the current configuration has no endpoint with this address and direction. Open,
    // read, write and the event filters test it before they look at the transfer type.
    usb_endpoint_descriptor_t* edesc;
    usbd_interface_handle iface;
    int state;
// A thread is in ugen_sleep on this entry. It lets ugen_wakeup skip the broadcast when nobody
// waits.
#define UGEN_ASLP 0x02
// A plain bulk read may end with fewer bytes than asked for without that being an error. It is set
// by ioctl and cleared again by the next open.
#define UGEN_SHORT_OK 0x04
#define UGEN_BULK_RA 0x08
#define UGEN_BULK_WB 0x10
// No ring transfer is under way. Whoever clears this flag under sc_lock takes on the duty to set
// up and submit the next one, which keeps two transfers from ever sharing ra_wb_xfer.
#define UGEN_RA_WB_STOP 0x20
    // Null when this direction is not open; closing tests it, so directions that were never opened
    // are passed over.
    usbd_pipe_handle pipeh;
    struct clist q;
    uint8_t* ibuf;  // the ring (read-ahead, write-behind, isochronous) or the interrupt buffer
    size_t ringsize;
    // Data is put in at fill and taken out at cur. The isochronous ring treats equal offsets as
    // empty; the bulk rings can be completely full, where the offsets are equal too, so they go by
    // ra_wb_used instead.
    size_t fill, cur;  // offsets into ibuf
    uint32_t timeout;
    // Ring capacity, the largest single transfer, the bytes now in the ring, and the length of the
    // transfer last set up. The first two keep their values from open or from the option ioctl,
    // the others change as data flows.
    uint32_t ra_wb_bufsize, ra_wb_reqsize, ra_wb_used, ra_wb_xferlen;
    usbd_xfer_handle ra_wb_xfer;
    struct isoreq isoreqs[UGEN_NISOREQS];
    // Kept across configuration changes.
    struct selinfo rsel;
    kcondvar_t cv;  // "ugensce"
};

struct ugen_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    kmutex_t sc_lock;
    kcondvar_t sc_detach_cv;  // "ugendet"
    // Set by open and cleared by close. Entries 1 to 15 make a data node exclusive and block
    // configuration changes; entry 0 does neither.
    char sc_is_open[UGEN_NENDPOINTS];
    struct ugen_endpoint sc_endpoints[UGEN_NENDPOINTS][2];
    // Calls in progress, starting at zero. Detach takes one more away, so the count goes below
    // zero exactly when detach has started and the last call has left.
    int sc_refcnt;
    // Set when the unit is going away or failed to attach, and never cleared. New calls are turned
    // away and sleepers return EIO.
    uint8_t sc_dying;
};

// Non-zero forces every device to ugen, zero leaves it to the row's
// flags; -1: not set.  The board sets it by the boot argument
// "ugen_override".
int ugen_override = -1;

extern struct cfdriver ugen_cd;

int ugen_match(device_t, struct cfdata*, void*);
void ugen_attach(device_t, device_t, void*);
int ugen_detach(device_t, int);
int ugen_activate(device_t, int);

struct cfattach ugen_ca = {"ugen", {}, sizeof(struct ugen_softc), DEVF_PRIV_ALLOC, ugen_match, ugen_attach,
                           ugen_detach, ugen_activate, nullptr, nullptr};

int ugenopen(dev_t, int, int, struct lwp*);
int ugenclose(dev_t, int, int, struct lwp*);
int ugenread(dev_t, struct uio*, int);
int ugenwrite(dev_t, struct uio*, int);
int ugenioctl(dev_t, unsigned long, void*, int, struct lwp*);
int ugenpoll(dev_t, int, struct lwp*);
int ugenkqfilter(dev_t, struct knote*);

extern const struct cdevsw ugen_cdevsw;
const struct cdevsw ugen_cdevsw = {
    .d_open = ugenopen,
    .d_close = ugenclose,
    .d_read = ugenread,
    .d_write = ugenwrite,
    .d_ioctl = ugenioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = ugenpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = ugenkqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

usbd_status ugen_set_config(struct ugen_softc* sc, int configno);

namespace {

using note_list = islist<&knote::kn_selnext>;

// Null when no such unit is attached, which the entry points test before they touch anything else.
struct ugen_softc* ugen_lookup(dev_t dev) {
    return static_cast<struct ugen_softc*>(device_lookup_private(&ugen_cd, UGENUNIT(dev)));
}

// The part of an entry a configuration or alternate-setting change clears.
// The owner stays: a knote reaches the lock through it.
void ugen_clear_entry(struct ugen_endpoint* sce) {
    struct ugen_softc* sc = sce->sc;
    // Clears the fields in front of rsel and nothing behind it, so the order of members matters: a
    // field that must survive a configuration change belongs after rsel. The select record and
    // condition variable may be in use by waiters and were initialised just once, in attach.
    memset(sce, 0, offsetof(struct ugen_endpoint, rsel));
    sce->sc = sc;
}

// Callers hold sc_lock and have made sure no data node is open, since pipe handles and buffer
// pointers are wiped here without being released.
void ugen_clear_endpoints(struct ugen_softc* sc) {
    for (auto& ep : sc->sc_endpoints)
        for (auto& sce : ep) ugen_clear_entry(&sce);
}

// Enters an interface's endpoints into the table by address and direction: 0x81 goes to [1][IN],
// 0x02 to [2][OUT]. If the count cannot be read the entries stay empty, and opening those nodes
// gives ENXIO.
void ugen_fill_iface(struct ugen_softc* sc, usbd_interface_handle iface) {
    uint8_t n = 0;
    if (usbd_endpoint_count(iface, &n) != USBD_NORMAL_COMPLETION) return;
    for (uint8_t e = 0; e < n; e++) {
        usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(iface, e);
        if (ed == nullptr) continue;
        const int addr = UE_GET_ADDR(ed->bEndpointAddress);
        const int dir = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? IN : OUT;
        struct ugen_endpoint* sce = &sc->sc_endpoints[addr][dir];
        sce->sc = sc;
        sce->edesc = ed;
        sce->iface = iface;
    }
}

// Sleep ticks for a time-out in ms (0: no limit), without overflow.
int ugen_ticks(uint32_t ms) {
    if (ms == 0) return 0;
    // Small values multiply first to keep precision, large ones divide first to keep the product
    // in 32 bits. With hz at 100, 250 ms gives 25 ticks, and 200000 ms gives 200 * 100 = 20000.
    const int t = ms < 131072 ? (int)(ms * (uint32_t)hz / 1000) : (int)(ms / 1000 * (uint32_t)hz);
    // A short time-out can round down to zero ticks, which would mean waiting for ever: 5 ms at hz
    // 100 gives 0 and is raised to 1.
    return t > 0 ? t : 1;
}

// Turns a transfer status into an errno. Interruption and time-out keep their own numbers so that
// a program can tell them from a device failure; a stall, among others, becomes EIO.
int ugen_xfer_error(usbd_status err) {
    switch (err) {
    case USBD_NORMAL_COMPLETION: return 0;
    case USBD_INTERRUPTED: return EINTR;
    case USBD_TIMEOUT: return ETIMEDOUT;
    default: return EIO;
    }
}

// Waits (sc_lock held) for a completion on sce; dying gives EIO.
int ugen_sleep(struct ugen_softc* sc, struct ugen_endpoint* sce) {
    sce->state |= UGEN_ASLP;
    const int error = cv_timedwait_sig(&sce->cv, &sc->sc_lock, ugen_ticks(sce->timeout));
    sce->state &= ~UGEN_ASLP;
    // Tested after the wait and before its result, so a thread woken by detach leaves with EIO
    // instead of going back to sleep and holding up the reference count.
    if (sc->sc_dying) return EIO;
    return error;
}

// Called with sc_lock held, after the ring or queue has been changed. It wakes the sleeping reader
// or writer and then poll and kqueue waiters, who get notified whether or not anybody sleeps.
void ugen_wakeup(struct ugen_endpoint* sce) {
    if (sce->state & UGEN_ASLP) {
        sce->state &= ~UGEN_ASLP;
        cv_broadcast(&sce->cv);
    }
    selnotify(&sce->rsel, 0, 0);
}

// Keeps the softc alive across a call that may sleep. Each ugen_ref must be paired with one
// ugen_unref on every way out.
void ugen_ref(struct ugen_softc* sc) {
    mutex_enter(&sc->sc_lock);
    sc->sc_refcnt++;
    mutex_exit(&sc->sc_lock);
}

void ugen_unref(struct ugen_softc* sc) {
    mutex_enter(&sc->sc_lock);
    // The count drops below zero only after detach has taken its own share. With two calls
    // running, detach goes from 2 to 1 and waits; the calls then bring it to 0 and -1, and the
    // second one wakes detach.
    if (--sc->sc_refcnt < 0) usb_detach_broadcast(sc->sc_dev, &sc->sc_detach_cv);
    mutex_exit(&sc->sc_lock);
}

// ---- Completions.

void ugenintr(usbd_xfer_handle xfer, usbd_private_handle addr, usbd_status status) {
    struct ugen_endpoint* sce = static_cast<struct ugen_endpoint*>(addr);
    struct ugen_softc* sc = sce->sc;
    // Cancellation comes from the pipe being aborted for close or detach, so nothing is queued and
    // the entry is left alone.
    if (status == USBD_CANCELLED) return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_STALLED) usbd_clear_endpoint_stall_async(sce->pipeh);
        return;
    }
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    mutex_enter(&sc->sc_lock);
    (void)b_to_q(sce->ibuf, (int)count, &sce->q);
    ugen_wakeup(sce);
    mutex_exit(&sc->sc_lock);
}

// Completion of one isochronous request: empties its packets into the ring, gives it back to the
// bus and wakes the reader. Just a cancelled transfer drops out of the rotation; other errors are
// collected and resubmitted.
void ugen_isoc_rintr(usbd_xfer_handle xfer, usbd_private_handle addr, usbd_status status) {
    struct isoreq* req = static_cast<struct isoreq*>(addr);
    struct ugen_endpoint* sce = req->sce;
    struct ugen_softc* sc = sce->sc;
    if (status == USBD_CANCELLED) return;
    const size_t packet = UGETW(sce->edesc->wMaxPacketSize);
    mutex_enter(&sc->sc_lock);
    (void)ugen_ring::isoc_collect(sce->ibuf, sce->ringsize, &sce->cur, &sce->fill, req->dmabuf, packet, req->sizes,
                                  UGEN_NISOFRAMES);
    // The lengths now tell what arrived. Left that way, a frame that received nothing would offer
    // no room the next time round.
    for (uint16_t& s : req->sizes) s = (uint16_t)packet;
    mutex_exit(&sc->sc_lock);
    // Resubmitted outside the lock, and before the reader is woken, so the request is back in the
    // rotation as early as possible.
    usbd_setup_isoc_xfer(xfer, sce->pipeh, req, req->sizes, UGEN_NISOFRAMES, USBD_NO_COPY, ugen_isoc_rintr);
    (void)usbd_transfer(xfer);
    mutex_enter(&sc->sc_lock);
    ugen_wakeup(sce);
    mutex_exit(&sc->sc_lock);
}

// The ring transfers are set up under sc_lock by whoever clears the
// stopped flag, and handed to the bus after it is released (the bus may
// sleep for descriptors, and the completion takes sc_lock).  Only one is
// ever under way, so nobody else touches the transfer meanwhile.

// Sets up the read-ahead transfer for what fits (sc_lock held).
void ugen_bulkra_setup(struct ugen_endpoint* sce) {
    // The last transfer before the ring fills is cut to what is left. With 16384 bytes of ring,
    // 15872 used and requests of 1024, room is 512 and so is the transfer.
    const uint32_t room = sce->ra_wb_bufsize - sce->ra_wb_used;
    sce->ra_wb_xferlen = room < sce->ra_wb_reqsize ? room : sce->ra_wb_reqsize;
    // No data pointer is passed because USBD_NO_COPY makes the transfer use its own allocated
    // buffer. The callback stays null here and is filled in by ugen_ring_submit. Short transfers
    // are accepted, as a device may have less to send than the ring can take.
    usbd_setup_xfer(sce->ra_wb_xfer, sce->pipeh, sce, nullptr, sce->ra_wb_xferlen,
                    USBD_NO_COPY | USBD_SHORT_XFER_OK, USBD_NO_TIMEOUT, nullptr);
}

// Sets up the write-behind transfer of the ring's oldest bytes (sc_lock held).
void ugen_bulkwb_setup(struct ugen_endpoint* sce) {
    sce->ra_wb_xferlen = sce->ra_wb_used < sce->ra_wb_reqsize ? sce->ra_wb_used : sce->ra_wb_reqsize;
    // A copy of the offset, so that taking the bytes out does not yet remove them. The ring's own
    // cur and count move in ugen_bulkwb_advance once the device has accepted the data; until then
    // the space is not given to the writer.
    size_t cur = sce->cur;
    ugen_ring::get(sce->ibuf, sce->ringsize, &cur, static_cast<uint8_t*>(usbd_get_buffer(sce->ra_wb_xfer)),
                   sce->ra_wb_xferlen);
    usbd_setup_xfer(sce->ra_wb_xfer, sce->pipeh, sce, nullptr, sce->ra_wb_xferlen, USBD_NO_COPY, USBD_NO_TIMEOUT,
                    nullptr);
}

// An asynchronous submission normally reports USBD_IN_PROGRESS, so both values mean that the
// transfer was accepted.
bool started(usbd_status err) { return err == USBD_NORMAL_COMPLETION || err == USBD_IN_PROGRESS; }

// Hands the set-up ring transfer to the bus (sc_lock not held); a refusal
// stops the ring again.  The status.
usbd_status ugen_ring_submit(struct ugen_endpoint* sce, usbd_callback cb) {
    // The callback is set here, so every ring transfer must pass through this function after its
    // setup.
    sce->ra_wb_xfer->ux_callback = cb;
    const usbd_status err = usbd_transfer(sce->ra_wb_xfer);
    if (!started(err)) {
        mutex_enter(&sce->sc->sc_lock);
        // Without this the flag would claim a transfer that does not exist, and no reader or
        // writer would start one again.
        sce->state |= UGEN_RA_WB_STOP;
        mutex_exit(&sce->sc->sc_lock);
    }
    return err;
}

// The shared body of both ring completions: on success `advance` moves
// the ring by the transferred count (sc_lock held) and says whether
// another transfer is due, which `setup` prepares and which is handed to
// the bus once the lock is released.
void ugen_ring_intr(struct ugen_endpoint* sce, usbd_xfer_handle xfer, usbd_status status,
                    bool (*advance)(struct ugen_endpoint*, usbd_xfer_handle, uint32_t),
                    void (*setup)(struct ugen_endpoint*), usbd_callback cb, const char* what) {
    struct ugen_softc* sc = sce->sc;
    // An aborted transfer leaves the ring untouched and does not set the stop flag; the code that
    // aborted the pipe resets the state itself.
    if (status == USBD_CANCELLED) return;
    mutex_enter(&sc->sc_lock);
    if (status != USBD_NORMAL_COMPLETION) {
        // Data already in the ring stays there and the transfer ends. A later read or write that
        // finds the flag set starts the next one.
        sce->state |= UGEN_RA_WB_STOP;
        if (status == USBD_STALLED) usbd_clear_endpoint_stall_async(sce->pipeh);
        mutex_exit(&sc->sc_lock);
        return;
    }
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    // The order under the lock matters: the ring is brought up to date, then either the next
    // transfer is set up or the ring is marked stopped, then waiters are woken. A woken reader or
    // writer thus never sees free space or data together with an outdated stop flag.
    const bool more = advance(sce, xfer, count);
    if (more)
        setup(sce);
    else
        sce->state |= UGEN_RA_WB_STOP;
    ugen_wakeup(sce);
    mutex_exit(&sc->sc_lock);
    if (more) {
        const usbd_status err = ugen_ring_submit(sce, cb);
        if (!started(err)) kern::printf("%s: error=%d\n", what, err);
    }
}

// Read-ahead: the received bytes enter the ring; more while it has room.
bool ugen_bulkra_advance(struct ugen_endpoint* sce, usbd_xfer_handle xfer, uint32_t count) {
    // Holds the count to what was asked for, which was measured against the free room, so the copy
    // cannot run over bytes the reader has not taken.
    if (count > sce->ra_wb_xferlen) count = sce->ra_wb_xferlen;
    ugen_ring::put(sce->ibuf, sce->ringsize, &sce->fill, static_cast<const uint8_t*>(usbd_get_buffer(xfer)), count);
    sce->ra_wb_used += count;
    return sce->ra_wb_used < sce->ra_wb_bufsize;
}

// Write-behind: the sent bytes leave the ring; more while it holds some.
bool ugen_bulkwb_advance(struct ugen_endpoint* sce, usbd_xfer_handle, uint32_t count) {
    if (count > sce->ra_wb_used) count = sce->ra_wb_used;
    // The read offset wraps at the ring's end: with a ring of 16384, cur at 16000 and 1024 bytes
    // sent, the new offset is 17024 % 16384 = 640.
    sce->cur = (sce->cur + count) % sce->ringsize;
    sce->ra_wb_used -= count;
    return sce->ra_wb_used > 0;
}

void ugen_bulkra_intr(usbd_xfer_handle xfer, usbd_private_handle addr, usbd_status status) {
    ugen_ring_intr(static_cast<struct ugen_endpoint*>(addr), xfer, status, ugen_bulkra_advance, ugen_bulkra_setup,
                   ugen_bulkra_intr, "usbd_bulkra_intr");
}

void ugen_bulkwb_intr(usbd_xfer_handle xfer, usbd_private_handle addr, usbd_status status) {
    ugen_ring_intr(static_cast<struct ugen_endpoint*>(addr), xfer, status, ugen_bulkwb_advance, ugen_bulkwb_setup,
                   ugen_bulkwb_intr, "usbd_bulkwb_intr");
}

// ---- Open and close.

int ugen_open_isoc(struct ugen_endpoint* sce) {
    const uint32_t packet = UGETW(sce->edesc->wMaxPacketSize);
    if (packet == 0) return EINVAL;
    sce->ringsize = (size_t)packet * UGEN_NISORFRMS;
    sce->ibuf = static_cast<uint8_t*>(kmem_alloc(sce->ringsize, KM_SLEEPOK));
    sce->fill = sce->cur = 0;
    if (usbd_open_pipe(sce->iface, sce->edesc->bEndpointAddress, USBD_EXCLUSIVE_USE, &sce->pipeh) !=
        USBD_NORMAL_COMPLETION) {
        kmem_free(sce->ibuf, sce->ringsize);
        sce->ibuf = nullptr;
        return EIO;
    }
    int i = 0;
    for (; i < UGEN_NISOREQS; i++) {
        struct isoreq* req = &sce->isoreqs[i];
        req->sce = sce;
        req->xfer = usbd_alloc_xfer(sce->sc->sc_udev);
        // A shortage leaves i at the number of requests that are complete, and the cleanup below
        // frees just those. A transfer without a buffer is freed on the spot.
        if (req->xfer == nullptr) break;
        req->dmabuf = static_cast<uint8_t*>(usbd_alloc_buffer(req->xfer, packet * UGEN_NISOFRAMES));
        if (req->dmabuf == nullptr) {
            usbd_free_xfer(req->xfer);
            break;
        }
        for (uint16_t& s : req->sizes) s = (uint16_t)packet;
        usbd_setup_isoc_xfer(req->xfer, sce->pipeh, req, req->sizes, UGEN_NISOFRAMES, USBD_NO_COPY,
                             ugen_isoc_rintr);
        (void)usbd_transfer(req->xfer);
    }
    if (i == UGEN_NISOREQS) return 0;
    // The earlier requests are already on the bus and write through their buffers into the ring,
    // so the pipe is aborted before any of them is freed.
    usbd_abort_pipe(sce->pipeh);
    while (--i >= 0) usbd_free_xfer(sce->isoreqs[i].xfer);
    usbd_close_pipe(sce->pipeh);
    sce->pipeh = nullptr;
    kmem_free(sce->ibuf, sce->ringsize);
    sce->ibuf = nullptr;
    return ENOMEM;
}

// Prepares one direction by transfer type. State and time-out start afresh, so options set by
// ioctl last no longer than one open. Each failing path releases what it had taken and leaves ibuf
// null.
int ugen_open_dir(struct ugen_endpoint* sce, int dir) {
    sce->state = 0;
    sce->timeout = USBD_NO_TIMEOUT;
    const uint8_t addr = sce->edesc->bEndpointAddress;
    switch (UE_GET_XFERTYPE(sce->edesc->bmAttributes)) {
    case UE_BULK:
        if (usbd_open_pipe(sce->iface, addr, USBD_EXCLUSIVE_USE, &sce->pipeh) != USBD_NORMAL_COMPLETION) return EIO;
        // Sizes a ring would get, with nothing allocated yet. Bulk transfers stay plain until the
        // read-ahead or write-behind ioctl switches a ring on.
        sce->ra_wb_bufsize = UGEN_BULK_RA_WB_BUFSIZE;
        sce->ra_wb_reqsize = UGEN_BULK_RA_WB_REQSIZE;
        return 0;
    case UE_INTERRUPT: {
        if (dir == OUT) {
            if (usbd_open_pipe(sce->iface, addr, USBD_EXCLUSIVE_USE, &sce->pipeh) != USBD_NORMAL_COMPLETION)
                return EIO;
            return 0;
        }
        const int isize = UGETW(sce->edesc->wMaxPacketSize);
        if (isize == 0) return EINVAL;
        sce->ibuf = static_cast<uint8_t*>(kmem_alloc((size_t)isize, KM_SLEEPOK));
        sce->ringsize = (size_t)isize;
        if (clalloc(&sce->q, UGEN_IBSIZE, 0) == -1) {
            kmem_free(sce->ibuf, sce->ringsize);
            sce->ibuf = nullptr;
            return ENOMEM;
        }
        // Comes last because the pipe starts polling at once and its completion uses both the
        // buffer and the queue.
        if (usbd_open_pipe_intr(sce->iface, addr, USBD_SHORT_XFER_OK, &sce->pipeh, sce, sce->ibuf, (uint32_t)isize,
                                ugenintr, USBD_DEFAULT_INTERVAL) != USBD_NORMAL_COMPLETION) {
            clfree(&sce->q);
            kmem_free(sce->ibuf, sce->ringsize);
            sce->ibuf = nullptr;
            return EIO;
        }
        return 0;
    }
    case UE_ISOCHRONOUS:
        // Isochronous endpoints are supported for input only, so opening one for writing fails
        // here.
        if (dir == OUT) return EINVAL;
        return ugen_open_isoc(sce);
    default:
        sce->timeout = USBD_DEFAULT_TIMEOUT;
        return EINVAL;
    }
}

// Frees a ring transfer and the ring (the pipe already aborted).
void ugen_free_ring(struct ugen_endpoint* sce) {
    if (sce->ra_wb_xfer != nullptr) usbd_free_xfer(sce->ra_wb_xfer);
    sce->ra_wb_xfer = nullptr;
    if (sce->ibuf != nullptr) kmem_free(sce->ibuf, sce->ringsize);
    sce->ibuf = nullptr;
    sce->ringsize = 0;
}

void ugen_close_dir(struct ugen_endpoint* sce) {
    if (sce->pipeh == nullptr) return;
    // The abort comes first, so that no completion can touch the queue, the requests or the ring
    // while they are being freed.
    usbd_abort_pipe(sce->pipeh);
    switch (UE_GET_XFERTYPE(sce->edesc->bmAttributes)) {
    case UE_INTERRUPT:
        ndflush(&sce->q, sce->q.cl_count);
        clfree(&sce->q);
        break;
    case UE_ISOCHRONOUS:
        for (auto& req : sce->isoreqs) usbd_free_xfer(req.xfer);
        break;
    default: break;
    }
    usbd_close_pipe(sce->pipeh);
    sce->pipeh = nullptr;
    sce->state &= ~(UGEN_BULK_RA | UGEN_BULK_WB);
    // Comes after the pipe is closed, because the interrupt pipe was opened with ibuf as its
    // destination. For that type and the isochronous one there is no ring transfer and just ibuf
    // is freed.
    ugen_free_ring(sce);
}

// ---- Read and write.

int ugen_read_intr(struct ugen_softc* sc, struct ugen_endpoint* sce, struct uio* uio, int flag) {
    // A buffer between the queue and the user, since uiomove may fault and sleep and so cannot run
    // under the spin lock. It is allocated before the lock is taken for the same reason.
    uint8_t* buf = static_cast<uint8_t*>(kmem_alloc(UGEN_CHUNK, KM_SLEEPOK));
    int error = 0;
    mutex_enter(&sc->sc_lock);
    while (sce->q.cl_count == 0 && error == 0) {
        if (flag & IO_NDELAY)
            error = EWOULDBLOCK;
        else
            error = ugen_sleep(sc, sce);
    }
    while (error == 0 && sce->q.cl_count > 0 && uio->uio_resid > 0) {
        size_t n = uio->uio_resid < UGEN_CHUNK ? uio->uio_resid : UGEN_CHUNK;
        n = (size_t)q_to_b(&sce->q, buf, (int)n);
        // A completion may add bytes while the lock is released; the loop condition looks at the
        // queue again afterwards, so they are picked up by the same read.
        mutex_exit(&sc->sc_lock);
        error = uiomove(buf, n, uio);
        mutex_enter(&sc->sc_lock);
    }
    mutex_exit(&sc->sc_lock);
    kmem_free(buf, UGEN_CHUNK);
    return error;
}

// Reads with one synchronous transfer after another of at most UGEN_CHUNK bytes. A request for
// 2500 bytes asks for 1024, 1024 and 452.
int ugen_read_bulk_plain(struct ugen_softc* sc, struct ugen_endpoint* sce, struct uio* uio) {
    usbd_xfer_handle xfer = usbd_alloc_xfer(sc->sc_udev);
    if (xfer == nullptr) return ENOMEM;
    uint8_t* buf = static_cast<uint8_t*>(kmem_alloc(UGEN_CHUNK, KM_SLEEPOK));
    const uint16_t flags = (sce->state & UGEN_SHORT_OK) ? USBD_SHORT_XFER_OK : 0;
    int error = 0;
    while (uio->uio_resid > 0 && error == 0) {
        const uint32_t want = uio->uio_resid < UGEN_CHUNK ? (uint32_t)uio->uio_resid : UGEN_CHUNK;
        uint32_t n = want;
        error = ugen_xfer_error(usbd_bulk_transfer(xfer, sce->pipeh, flags, sce->timeout, buf, &n, "ugenrb"));
        if (error == 0) error = uiomove(buf, n, uio);
        // Fewer bytes than asked for mark the end of what the device has to send, so the read
        // returns instead of starting another transfer that might block.
        if (n < want) break;
    }
    kmem_free(buf, UGEN_CHUNK);
    usbd_free_xfer(xfer);
    return error;
}

// Unlike the interrupt and isochronous reads, this one goes on until the whole request is filled
// or an error comes up, and sleeps whenever the ring runs empty.
int ugen_read_bulk_ra(struct ugen_softc* sc, struct ugen_endpoint* sce, struct uio* uio, int flag) {
    uint8_t* buf = static_cast<uint8_t*>(kmem_alloc(UGEN_CHUNK, KM_SLEEPOK));
    int error = 0;
    mutex_enter(&sc->sc_lock);
    if (sce->ra_wb_used == 0 && (flag & IO_NDELAY)) error = EWOULDBLOCK;
    while (uio->uio_resid > 0 && error == 0) {
        while (sce->ra_wb_used == 0 && error == 0) error = ugen_sleep(sc, sce);
        if (error != 0) break;
        // Each pass takes the least of three amounts: what the user still wants, what the ring
        // holds and what the bounce buffer can carry.
        size_t n = uio->uio_resid < sce->ra_wb_used ? uio->uio_resid : sce->ra_wb_used;
        if (n > UGEN_CHUNK) n = UGEN_CHUNK;
        ugen_ring::get(sce->ibuf, sce->ringsize, &sce->cur, buf, n);
        sce->ra_wb_used -= (uint32_t)n;
        // Room again: a stopped read-ahead goes on.
        const bool restart = (sce->state & UGEN_RA_WB_STOP) && sce->ra_wb_used < sce->ra_wb_bufsize;
        if (restart) {
            // Clearing the flag and setting up the transfer happen in one stretch under the lock,
            // which makes this thread the owner of ra_wb_xfer until it is submitted below.
            sce->state &= ~UGEN_RA_WB_STOP;
            ugen_bulkra_setup(sce);
        }
        mutex_exit(&sc->sc_lock);
        if (restart) (void)ugen_ring_submit(sce, ugen_bulkra_intr);
        error = uiomove(buf, n, uio);
        mutex_enter(&sc->sc_lock);
    }
    mutex_exit(&sc->sc_lock);
    kmem_free(buf, UGEN_CHUNK);
    return error;
}

// Waits for the first data and then returns what the ring holds, as the interrupt read does. Lost
// or short packets leave no mark in the byte stream.
int ugen_read_isoc(struct ugen_softc* sc, struct ugen_endpoint* sce, struct uio* uio, int flag) {
    uint8_t* buf = static_cast<uint8_t*>(kmem_alloc(UGEN_CHUNK, KM_SLEEPOK));
    int error = 0;
    mutex_enter(&sc->sc_lock);
    while (sce->cur == sce->fill && error == 0) {
        if (flag & IO_NDELAY)
            error = EWOULDBLOCK;
        else
            error = ugen_sleep(sc, sce);
    }
    while (error == 0 && sce->cur != sce->fill && uio->uio_resid > 0) {
        // Worked out again in each pass, because the completion may have moved the ring's offsets
        // while the lock was released for the copy.
        size_t n = ugen_ring::held(sce->cur, sce->fill, sce->ringsize);
        if (n > uio->uio_resid) n = uio->uio_resid;
        if (n > UGEN_CHUNK) n = UGEN_CHUNK;
        ugen_ring::get(sce->ibuf, sce->ringsize, &sce->cur, buf, n);
        mutex_exit(&sc->sc_lock);
        error = uiomove(buf, n, uio);
        mutex_enter(&sc->sc_lock);
    }
    mutex_exit(&sc->sc_lock);
    kmem_free(buf, UGEN_CHUNK);
    return error;
}

// The open entry a read or write of endpt goes to, or the error.
int ugen_io_entry(struct ugen_softc* sc, int endpt, int dir, struct ugen_endpoint** scep) {
    if (sc->sc_dying) return EIO;
    if (endpt == UGEN_CONTROL) return ENODEV;
    *scep = &sc->sc_endpoints[endpt][dir];
    if ((*scep)->edesc == nullptr || (*scep)->pipeh == nullptr) return ENXIO;
    return 0;
}

int ugen_do_read(struct ugen_softc* sc, int endpt, struct uio* uio, int flag) {
    struct ugen_endpoint* sce;
    if (const int error = ugen_io_entry(sc, endpt, IN, &sce); error != 0) return error;
    switch (UE_GET_XFERTYPE(sce->edesc->bmAttributes)) {
    case UE_INTERRUPT: return ugen_read_intr(sc, sce, uio, flag);
    case UE_BULK:
        // Chosen for each call, so the ioctl can switch an open node between plain and read-ahead
        // transfers.
        if (sce->state & UGEN_BULK_RA) return ugen_read_bulk_ra(sc, sce, uio, flag);
        return ugen_read_bulk_plain(sc, sce, uio);
    case UE_ISOCHRONOUS: return ugen_read_isoc(sc, sce, uio, flag);
    default: return ENXIO;
    }
}

// Plain bulk or interrupt writes in pieces of at most `piece` bytes.
int ugen_write_plain(struct ugen_softc* sc, struct ugen_endpoint* sce, struct uio* uio, uint32_t piece,
                     bool intr) {
    usbd_xfer_handle xfer = usbd_alloc_xfer(sc->sc_udev);
    if (xfer == nullptr) return ENOMEM;
    uint8_t* buf = static_cast<uint8_t*>(kmem_alloc(UGEN_CHUNK, KM_SLEEPOK));
    int error = 0;
    while (uio->uio_resid > 0 && error == 0) {
        uint32_t n = uio->uio_resid < piece ? (uint32_t)uio->uio_resid : piece;
        error = uiomove(buf, n, uio);
        if (error != 0) break;
        const usbd_status err = intr ? usbd_intr_transfer(xfer, sce->pipeh, 0, sce->timeout, buf, &n, "ugenwi")
                                     : usbd_bulk_transfer(xfer, sce->pipeh, 0, sce->timeout, buf, &n, "ugenwb");
        error = ugen_xfer_error(err);
    }
    kmem_free(buf, UGEN_CHUNK);
    usbd_free_xfer(xfer);
    return error;
}

// Returns once the data is in the ring, not once it has reached the device. An error of a later
// transfer is therefore not reported by the write that supplied the bytes.
int ugen_write_bulk_wb(struct ugen_softc* sc, struct ugen_endpoint* sce, struct uio* uio, int flag) {
    uint8_t* buf = static_cast<uint8_t*>(kmem_alloc(UGEN_CHUNK, KM_SLEEPOK));
    int error = 0;
    mutex_enter(&sc->sc_lock);
    if (sce->ra_wb_used == sce->ra_wb_bufsize && (flag & IO_NDELAY)) error = EWOULDBLOCK;
    while (uio->uio_resid > 0 && error == 0) {
        while (sce->ra_wb_used == sce->ra_wb_bufsize && error == 0) error = ugen_sleep(sc, sce);
        if (error != 0) break;
        size_t n = sce->ra_wb_bufsize - sce->ra_wb_used;
        if (n > uio->uio_resid) n = uio->uio_resid;
        if (n > UGEN_CHUNK) n = UGEN_CHUNK;
        // Released for the copy from user space. The completion can only take bytes out meanwhile,
        // which adds room.
        mutex_exit(&sc->sc_lock);
        error = uiomove(buf, n, uio);
        mutex_enter(&sc->sc_lock);
        if (error != 0) break;
        // Only this writer adds bytes, so the room seen above is still there.
        ugen_ring::put(sce->ibuf, sce->ringsize, &sce->fill, buf, n);
        sce->ra_wb_used += (uint32_t)n;
        // The ring was idle, so no completion will come to send the new bytes and the writer
        // starts the transfer itself. While one is under way, its completion goes on with whatever
        // has been added.
        if (sce->state & UGEN_RA_WB_STOP) {
            sce->state &= ~UGEN_RA_WB_STOP;
            ugen_bulkwb_setup(sce);
            mutex_exit(&sc->sc_lock);
            (void)ugen_ring_submit(sce, ugen_bulkwb_intr);
            mutex_enter(&sc->sc_lock);
        }
    }
    mutex_exit(&sc->sc_lock);
    kmem_free(buf, UGEN_CHUNK);
    return error;
}

int ugen_do_write(struct ugen_softc* sc, int endpt, struct uio* uio, int flag) {
    struct ugen_endpoint* sce;
    if (const int error = ugen_io_entry(sc, endpt, OUT, &sce); error != 0) return error;
    switch (UE_GET_XFERTYPE(sce->edesc->bmAttributes)) {
    case UE_BULK:
        if (sce->state & UGEN_BULK_WB) return ugen_write_bulk_wb(sc, sce, uio, flag);
        return ugen_write_plain(sc, sce, uio, UGEN_CHUNK, false);
    case UE_INTERRUPT: {
        uint32_t piece = UGETW(sce->edesc->wMaxPacketSize);
        // One packet per transfer, held to the buffer size: with a packet size of 8, a write of 20
        // bytes goes out as 8, 8 and 4.
        if (piece == 0 || piece > UGEN_CHUNK) piece = UGEN_CHUNK;
        return ugen_write_plain(sc, sce, uio, piece, true);
    }
    default: return ENXIO;
    }
}

// ---- Read-ahead and write-behind switches.

int ugen_set_ring(struct ugen_softc* sc, struct ugen_endpoint* sce, bool ra, int on) {
    if (sce->edesc == nullptr || sce->pipeh == nullptr ||
        UE_GET_XFERTYPE(sce->edesc->bmAttributes) != UE_BULK)
        return EINVAL;
    const int flag = ra ? UGEN_BULK_RA : UGEN_BULK_WB;
    if (on) {
        if (sce->state & flag) return 0;
        // Open fills in both sizes, and a zero would give a ring without room or transfers without
        // length.
        if (sce->ra_wb_bufsize == 0 || sce->ra_wb_reqsize == 0) return EINVAL;
        sce->ra_wb_xfer = usbd_alloc_xfer(sc->sc_udev);
        if (sce->ra_wb_xfer == nullptr) return ENOMEM;
        if (usbd_alloc_buffer(sce->ra_wb_xfer, sce->ra_wb_reqsize) == nullptr) {
            usbd_free_xfer(sce->ra_wb_xfer);
            sce->ra_wb_xfer = nullptr;
            return ENOMEM;
        }
        // ringsize records what is allocated and is what kmem_free must be given later, so it is
        // kept apart from the configurable size.
        sce->ringsize = sce->ra_wb_bufsize;
        sce->ibuf = static_cast<uint8_t*>(kmem_alloc(sce->ringsize, KM_SLEEPOK));
        mutex_enter(&sc->sc_lock);
        sce->fill = sce->cur = 0;
        sce->ra_wb_used = 0;
        if (!ra) {
            // Starting in the stopped state makes the first write submit the first transfer.
            sce->state |= UGEN_BULK_WB | UGEN_RA_WB_STOP;  // nothing to send yet
            mutex_exit(&sc->sc_lock);
            return 0;
        }
        sce->state |= UGEN_BULK_RA;
        // Read-ahead begins at once, with the flag clear because the transfer is set up here and
        // submitted as soon as the lock is released.
        sce->state &= ~UGEN_RA_WB_STOP;
        ugen_bulkra_setup(sce);
        mutex_exit(&sc->sc_lock);
        if (started(ugen_ring_submit(sce, ugen_bulkra_intr))) return 0;
        mutex_enter(&sc->sc_lock);
        // The refused submission has set the stop flag; both flags go before the ring is freed, so
        // that later reads take the plain path and not a ring that is gone.
        sce->state &= ~(UGEN_BULK_RA | UGEN_RA_WB_STOP);
        mutex_exit(&sc->sc_lock);
        ugen_free_ring(sce);
        return EIO;
    }
    if ((sce->state & flag) == 0) return 0;
    // Stops the transfer before its buffer is freed. Bytes still in the ring are dropped, whether
    // unread or not yet sent.
    usbd_abort_pipe(sce->pipeh);
    mutex_enter(&sc->sc_lock);
    sce->state &= ~flag;
    mutex_exit(&sc->sc_lock);
    ugen_free_ring(sce);
    return 0;
}

// Accepts a buffer of 1 byte up to 1 MB and a request no larger than the buffer: 4096 with 512
// passes, 512 with 4096 is refused. Both values are checked before either is stored.
int ugen_set_ring_opt(struct ugen_endpoint* sce, const struct usb_bulk_ra_wb_opt* opt) {
    if (sce->pipeh == nullptr) return EINVAL;
    if (opt->ra_wb_buffer_size < 1 || opt->ra_wb_buffer_size > UGEN_BULK_RA_WB_BUFMAX ||
        opt->ra_wb_request_size < 1 || opt->ra_wb_request_size > opt->ra_wb_buffer_size)
        return EINVAL;
    sce->ra_wb_bufsize = (uint32_t)opt->ra_wb_buffer_size;
    sce->ra_wb_reqsize = (uint32_t)opt->ra_wb_request_size;
    return 0;
}

// The data nodes' commands; -1 when cmd is none of them.
int ugen_data_ioctl(struct ugen_softc* sc, int endpt, unsigned long cmd, void* addr) {
    const int v = *static_cast<int*>(addr);
    struct ugen_endpoint* in = &sc->sc_endpoints[endpt][IN];
    struct ugen_endpoint* out = &sc->sc_endpoints[endpt][OUT];
    switch (cmd) {
    case USBIOC_SET_SHORT_XFER:
        if (endpt == UGEN_CONTROL) return EINVAL;
        mutex_enter(&sc->sc_lock);
        if (v)
            in->state |= UGEN_SHORT_OK;
        else
            in->state &= ~UGEN_SHORT_OK;
        mutex_exit(&sc->sc_lock);
        return 0;
    case USBIOC_SET_TIMEOUT: in->timeout = (uint32_t)v; return 0;
    case USBIOC_SET_BULK_RA: return endpt == UGEN_CONTROL ? EINVAL : ugen_set_ring(sc, in, true, v);
    case USBIOC_SET_BULK_WB: return endpt == UGEN_CONTROL ? EINVAL : ugen_set_ring(sc, out, false, v);
    case USBIOC_SET_BULK_RA_OPT:
        return endpt == UGEN_CONTROL ? EINVAL : ugen_set_ring_opt(in, static_cast<struct usb_bulk_ra_wb_opt*>(addr));
    case USBIOC_SET_BULK_WB_OPT:
        return endpt == UGEN_CONTROL ? EINVAL
                                     : ugen_set_ring_opt(out, static_cast<struct usb_bulk_ra_wb_opt*>(addr));
    // Accepted without storing anything, because non-blocking mode reaches read and write as
    // IO_NDELAY with each call.
    case UGEN_FIONBIO: return 0;
    default: return -1;
    }
}

// A copy of configuration index (-1: the current one), *lenp its length; null when unreadable.
usb_config_descriptor_t* ugen_get_cdesc(struct ugen_softc* sc, int index, int* lenp) {
    usbd_device_handle dev = sc->sc_udev;
    usb_config_descriptor_t* cdesc;
    int len;
    if (index == -1) {
        usb_config_descriptor_t* cur = usbd_get_config_descriptor(dev);
        if (cur == nullptr) return nullptr;
        len = UGETW(cur->wTotalLength);
        cdesc = static_cast<usb_config_descriptor_t*>(kmem_alloc((size_t)len, KM_SLEEPOK));
        memcpy(cdesc, cur, (size_t)len);
    } else {
        usb_config_descriptor_t cd;
        // Two steps, because the total length is known only from the fixed-size part: that is read
        // first, then a buffer of the full length is filled.
        if (usbd_get_config_desc(dev, index, &cd) != USBD_NORMAL_COMPLETION) return nullptr;
        len = UGETW(cd.wTotalLength);
        // A total shorter than the descriptor itself would make the buffer too small for the
        // fields that callers read from it.
        if (len < (int)sizeof cd) return nullptr;
        cdesc = static_cast<usb_config_descriptor_t*>(kmem_alloc((size_t)len, KM_SLEEPOK));
        if (usbd_get_config_desc_full(dev, index, cdesc, len) != USBD_NORMAL_COMPLETION) {
            kmem_free(cdesc, (size_t)len);
            return nullptr;
        }
    }
    *lenp = len;
    return cdesc;
}

// Gives -1 for an interface index the device does not have; the descriptor lookups turn that into
// EINVAL.
int ugen_get_alt_index(struct ugen_softc* sc, int ifaceidx) {
    usbd_interface_handle iface;
    if (usbd_device2interface_handle(sc->sc_udev, (uint8_t)ifaceidx, &iface) != USBD_NORMAL_COMPLETION) return -1;
    return usbd_get_interface_altindex(iface);
}

// The alternate setting a descriptor request names: -1 for both the
// configuration and the setting means the interface's current one.
int ugen_request_alt(struct ugen_softc* sc, int config_index, int alt, int ifaceidx) {
    return config_index == -1 && alt == -1 ? ugen_get_alt_index(sc, ifaceidx) : alt;
}

// The alternate setting of one interface: its entries (and only its) are
// refilled.  The interface's pipes must be closed (IN_USE otherwise).
usbd_status ugen_set_interface(struct ugen_softc* sc, int ifaceidx, int altno) {
    usbd_interface_handle iface;
    usbd_status err = usbd_device2interface_handle(sc->sc_udev, (uint8_t)ifaceidx, &iface);
    if (err != USBD_NORMAL_COMPLETION) return err;
    err = usbd_set_interface(iface, altno);
    if (err != USBD_NORMAL_COMPLETION) return err;
    mutex_enter(&sc->sc_lock);
    // Matched by interface handle, so endpoints of other interfaces keep their state and may stay
    // open. The old entries must go first, as the new setting may lack some of their addresses.
    for (auto& ep : sc->sc_endpoints)
        for (auto& sce : ep)
            if (sce.iface == iface) ugen_clear_entry(&sce);
    mutex_exit(&sc->sc_lock);
    ugen_fill_iface(sc, iface);
    return USBD_NORMAL_COMPLETION;
}

// The descriptor lookups of the control node.
int ugen_desc_ioctl(struct ugen_softc* sc, unsigned long cmd, void* addr) {
    int len = 0;
    usb_config_descriptor_t* cdesc;
    int error = 0;
    switch (cmd) {
    case USBIOC_GET_NO_ALT: {
        struct usb_alt_interface* ai = static_cast<struct usb_alt_interface*>(addr);
        cdesc = ugen_get_cdesc(sc, ai->uai_config_index, &len);
        if (cdesc == nullptr) return EINVAL;
        usb_interface_descriptor_t* id = usbd_find_idesc(cdesc, ai->uai_interface_index, 0);
        if (id == nullptr)
            error = EINVAL;
        else
            ai->uai_alt_no = usbd_get_no_alts(cdesc, id->bInterfaceNumber);
        break;
    }
    case USBIOC_GET_CONFIG_DESC: {
        struct usb_config_desc* cd = static_cast<struct usb_config_desc*>(addr);
        cdesc = ugen_get_cdesc(sc, cd->ucd_config_index, &len);
        if (cdesc == nullptr) return EINVAL;
        cd->ucd_desc = *cdesc;
        break;
    }
    case USBIOC_GET_INTERFACE_DESC: {
        struct usb_interface_desc* id = static_cast<struct usb_interface_desc*>(addr);
        cdesc = ugen_get_cdesc(sc, id->uid_config_index, &len);
        if (cdesc == nullptr) return EINVAL;
        const int alt = ugen_request_alt(sc, id->uid_config_index, id->uid_alt_index, id->uid_interface_index);
        usb_interface_descriptor_t* d = alt < 0 ? nullptr : usbd_find_idesc(cdesc, id->uid_interface_index, alt);
        if (d == nullptr)
            error = EINVAL;
        else
            id->uid_desc = *d;
        break;
    }
    case USBIOC_GET_ENDPOINT_DESC: {
        struct usb_endpoint_desc* ed = static_cast<struct usb_endpoint_desc*>(addr);
        cdesc = ugen_get_cdesc(sc, ed->ued_config_index, &len);
        if (cdesc == nullptr) return EINVAL;
        const int alt = ugen_request_alt(sc, ed->ued_config_index, ed->ued_alt_index, ed->ued_interface_index);
        usb_endpoint_descriptor_t* d =
            alt < 0 ? nullptr : usbd_find_edesc(cdesc, ed->ued_interface_index, alt, ed->ued_endpoint_index);
        if (d == nullptr)
            error = EINVAL;
        else
            ed->ued_desc = *d;
        break;
    }
    case USBIOC_GET_FULL_DESC: {
        struct usb_full_desc* fd = static_cast<struct usb_full_desc*>(addr);
        cdesc = ugen_get_cdesc(sc, fd->ufd_config_index, &len);
        if (cdesc == nullptr) return EINVAL;
        // A caller with room for 9 bytes gets the first 9 of a 32-byte configuration; one that
        // offers 100 gets 32.
        const size_t n = fd->ufd_size < (unsigned)len ? fd->ufd_size : (size_t)len;
        error = copyout(cdesc, fd->ufd_data, n);
        break;
    }
    default: return -1;
    }
    kmem_free(cdesc, (size_t)len);
    return error;
}

// Standard requests that would change what the core knows of the device.
bool ugen_request_refused(const usb_device_request_t* r) {
    return (r->bmRequestType == UT_WRITE_DEVICE && r->bRequest == UR_SET_ADDRESS) ||
           (r->bmRequestType == UT_WRITE_DEVICE && r->bRequest == UR_SET_CONFIG) ||
           (r->bmRequestType == UT_WRITE_INTERFACE && r->bRequest == UR_SET_INTERFACE) ||
           UGETW(r->wLength) > 32767;
}

// Carries a request between user space and the default pipe through a kernel buffer. Data to the
// device is copied in before the request, data from it is copied out after success and by the
// actual length.
int ugen_do_request(struct ugen_softc* sc, struct usb_ctl_request* ur) {
    if (ugen_request_refused(&ur->ucr_request)) return EINVAL;
    const size_t len = UGETW(ur->ucr_request.wLength);
    const bool isread = (ur->ucr_request.bmRequestType & UT_READ) != 0;
    void* ptr = nullptr;
    int error = 0;
    if (len != 0) {
        ptr = kmem_alloc(len, KM_SLEEPOK);
        if (!isread) error = copyin(ur->ucr_data, ptr, len);
    }
    if (error == 0) {
        int actlen = 0;
        // The time-out is that of entry 0's IN side, which is where the time-out ioctl stores its
        // value when used on the control node.
        const usbd_status err =
            usbd_do_request_flags(sc->sc_udev, &ur->ucr_request, ptr, (uint16_t)ur->ucr_flags, &actlen,
                                  sc->sc_endpoints[UGEN_CONTROL][IN].timeout);
        if (err != USBD_NORMAL_COMPLETION) {
            error = EIO;
        } else {
            ur->ucr_actlen = actlen;
            // Limited to the requested length as well as the actual one, so neither the kernel
            // buffer nor the user's is overrun. A read of 64 bytes answered with 18 copies out 18.
            if (isread && actlen > 0) error = copyout(ptr, ur->ucr_data, (size_t)actlen < len ? (size_t)actlen : len);
        }
    }
    if (ptr != nullptr) kmem_free(ptr, len);
    return error;
}

// Commands that change the device or send it requests need the node open for writing; the queries
// work on a read-only open. What is not handled here falls through to the descriptor lookups.
int ugen_control_ioctl(struct ugen_softc* sc, unsigned long cmd, void* addr, int flag) {
    usbd_device_handle dev = sc->sc_udev;
    switch (cmd) {
    case USBIOC_SET_CONFIG: {
        if ((flag & FWRITE) == 0) return EPERM;
        const usbd_status err = ugen_set_config(sc, *static_cast<int*>(addr));
        // A data node is still open. This gets its own error, since closing the node and trying
        // again can succeed.
        if (err == USBD_IN_USE) return EBUSY;
        return err == USBD_NORMAL_COMPLETION ? 0 : EIO;
    }
    case USBIOC_GET_CONFIG: {
        uint8_t conf;
        if (usbd_get_config(dev, &conf) != USBD_NORMAL_COMPLETION) return EIO;
        *static_cast<int*>(addr) = conf;
        return 0;
    }
    case USBIOC_GET_ALTINTERFACE: {
        struct usb_alt_interface* ai = static_cast<struct usb_alt_interface*>(addr);
        usbd_interface_handle iface;
        if (usbd_device2interface_handle(dev, (uint8_t)ai->uai_interface_index, &iface) != USBD_NORMAL_COMPLETION)
            return EINVAL;
        usb_interface_descriptor_t* id = usbd_get_interface_descriptor(iface);
        if (id == nullptr) return EIO;
        ai->uai_alt_no = id->bAlternateSetting;
        return 0;
    }
    case USBIOC_SET_ALTINTERFACE: {
        if ((flag & FWRITE) == 0) return EPERM;
        struct usb_alt_interface* ai = static_cast<struct usb_alt_interface*>(addr);
        return ugen_set_interface(sc, ai->uai_interface_index, ai->uai_alt_no) == USBD_NORMAL_COMPLETION ? 0
                                                                                                          : EINVAL;
    }
    case USBIOC_GET_STRING_DESC: {
        struct usb_string_desc* si = static_cast<struct usb_string_desc*>(addr);
        int size;
        if (usbd_get_string_desc(dev, si->usd_string_index, si->usd_language_id, &si->usd_desc, &size) !=
            USBD_NORMAL_COMPLETION)
            return EINVAL;
        return 0;
    }
    case USBIOC_GET_DEVICE_DESC:
        memcpy(addr, usbd_get_device_descriptor(dev), sizeof(usb_device_descriptor_t));
        return 0;
    case USBIOC_GET_DEVICEINFO:
        usbd_fill_deviceinfo(dev, static_cast<struct usb_device_info*>(addr), 0);
        return 0;
    case USBIOC_GET_DEVICEINFO_OLD:
        usbd_fill_deviceinfo_old(dev, static_cast<struct usb_device_info_old*>(addr), 0);
        return 0;
    case USBIOC_DO_REQUEST:
        if ((flag & FWRITE) == 0) return EPERM;
        return ugen_do_request(sc, static_cast<struct usb_ctl_request*>(addr));
    default: {
        const int r = ugen_desc_ioctl(sc, cmd, addr);
        return r >= 0 ? r : EINVAL;
    }
    }
}

// ---- Event filters.

void filt_ugenrdetach(struct knote* kn) {
    struct ugen_endpoint* sce = static_cast<struct ugen_endpoint*>(kn->kn_hook);
    mutex_enter(&sce->sc->sc_lock);
    note_list(sce->rsel.sel_klist).remove(kn);
    mutex_exit(&sce->sc->sc_lock);
}

// The filters take no lock themselves, because ugen_wakeup reaches them through selnotify with
// sc_lock already held. The data field reports the bytes that can be read.
int filt_ugenread_intr(struct knote* kn, long) {
    struct ugen_endpoint* sce = static_cast<struct ugen_endpoint*>(kn->kn_hook);
    kn->kn_kevent.data = sce->q.cl_count;
    return kn->kn_kevent.data > 0;
}

int filt_ugenread_isoc(struct knote* kn, long) {
    struct ugen_endpoint* sce = static_cast<struct ugen_endpoint*>(kn->kn_hook);
    // The ring size is 0 while the node is closed, and a note may still be attached then; it
    // reports nothing instead of doing arithmetic on an absent ring.
    kn->kn_kevent.data = sce->ringsize == 0 ? 0 : (int64_t)ugen_ring::held(sce->cur, sce->fill, sce->ringsize);
    return kn->kn_kevent.data > 0;
}

int filt_ugenread_bulk(struct knote* kn, long) {
    struct ugen_endpoint* sce = static_cast<struct ugen_endpoint*>(kn->kn_hook);
    // Without read-ahead there is no buffered data to look at, so the node counts as readable with
    // an amount of 0 and the read itself does the waiting.
    if ((sce->state & UGEN_BULK_RA) == 0) {
        kn->kn_kevent.data = 0;
        return 1;
    }
    kn->kn_kevent.data = sce->ra_wb_used;
    return kn->kn_kevent.data > 0;
}

int filt_ugenwrite_bulk(struct knote* kn, long) {
    struct ugen_endpoint* sce = static_cast<struct ugen_endpoint*>(kn->kn_hook);
    if ((sce->state & UGEN_BULK_WB) == 0) {
        kn->kn_kevent.data = 0;
        return 1;
    }
    // The free room in the ring, so the event fires as soon as at least one byte can be stored
    // without sleeping.
    kn->kn_kevent.data = sce->ra_wb_bufsize - sce->ra_wb_used;
    return kn->kn_kevent.data > 0;
}

const struct filterops ugenread_intr_filtops = {1, nullptr, filt_ugenrdetach, filt_ugenread_intr};
const struct filterops ugenread_isoc_filtops = {1, nullptr, filt_ugenrdetach, filt_ugenread_isoc};
const struct filterops ugenread_bulk_filtops = {1, nullptr, filt_ugenrdetach, filt_ugenread_bulk};
const struct filterops ugenwrite_bulk_filtops = {1, nullptr, filt_ugenrdetach, filt_ugenwrite_bulk};

// Poll events of one node (sc_lock held).
int ugen_poll_events(struct ugen_endpoint* in, struct ugen_endpoint* out, int events, struct lwp* l) {
    int revents = 0;
    if ((events & (POLLIN | POLLRDNORM)) && in->pipeh != nullptr) {
        bool ready;
        switch (UE_GET_XFERTYPE(in->edesc->bmAttributes)) {
        case UE_INTERRUPT: ready = in->q.cl_count > 0; break;
        case UE_ISOCHRONOUS: ready = in->cur != in->fill; break;
        case UE_BULK: ready = (in->state & UGEN_BULK_RA) == 0 || in->ra_wb_used > 0; break;
        default: ready = false; break;
        }
        if (ready)
            revents |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(l, &in->rsel);
    }
    if ((events & (POLLOUT | POLLWRNORM)) && out->pipeh != nullptr &&
        UE_GET_XFERTYPE(out->edesc->bmAttributes) == UE_BULK) {
        // Without write-behind a bulk endpoint counts as writable at once; with it, the ring must
        // have room.
        if ((out->state & UGEN_BULK_WB) == 0 || out->ra_wb_used < out->ra_wb_bufsize)
            revents |= events & (POLLOUT | POLLWRNORM);
        else
            selrecord(l, &out->rsel);
    }
    return revents;
}

}  // namespace

// Makes configno current if it is not already, then rebuilds the endpoint table in either case.
// Attach uses it for the first filling, the control node for later changes.
usbd_status ugen_set_config(struct ugen_softc* sc, int configno) {
    // Starts at 1, because the ioctl that leads here arrives through the open node 0. The check
    // protects the clearing below, which would lose the pipes and buffers of open nodes.
    for (int e = 1; e < UGEN_NENDPOINTS; e++)
        if (sc->sc_is_open[e]) return USBD_IN_USE;
    usbd_device_handle dev = sc->sc_udev;
    if (usbd_get_config_descriptor(dev) == nullptr ||
        usbd_get_config_descriptor(dev)->bConfigurationValue != configno) {
        const usbd_status err = usbd_set_config_no(dev, configno, 1);
        if (err != USBD_NORMAL_COMPLETION) return err;
    }
    mutex_enter(&sc->sc_lock);
    ugen_clear_endpoints(sc);
    mutex_exit(&sc->sc_lock);
    uint8_t niface = 0;
    // The configuration itself has been set by now, so this still counts as success; the table
    // just stays empty.
    if (usbd_interface_count(dev, &niface) != USBD_NORMAL_COMPLETION) return USBD_NORMAL_COMPLETION;
    for (uint8_t i = 0; i < niface; i++) {
        usbd_interface_handle iface;
        if (usbd_device2interface_handle(dev, i, &iface) == USBD_NORMAL_COMPLETION) ugen_fill_iface(sc, iface);
    }
    return USBD_NORMAL_COMPLETION;
}

int ugen_match(device_t, struct cfdata* cf, void* aux) {
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    static bool read_boot_args;
    // The boot arguments are looked at on the first match alone, and a value the board has already
    // set is kept. A value of 0 there switches off forcing even for rows whose flags ask for it.
    if (!read_boot_args) {
        read_boot_args = true;
        int v;
        if (ugen_override == -1 && boot_args != nullptr &&
            get_bootconf_option(boot_args, "ugen_override", BOOTOPT_TYPE_INT, &v))
            ugen_override = v;
    }
    const bool forced = ugen_override != -1 ? ugen_override != 0 : (cf->cf_flags & 1) != 0;
    if (forced) return 15;  // above every other driver of the device
    return uaa->usegeneric ? UMATCH_GENERIC : UMATCH_NONE;
}

void ugen_attach(device_t, device_t self, void* aux) {
    struct ugen_softc* sc = static_cast<struct ugen_softc*>(device_private(self));
    struct usb_attach_arg* uaa = static_cast<struct usb_attach_arg*>(aux);
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uaa->device, 1);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);
    sc->sc_dev = self;
    sc->sc_udev = uaa->device;
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_VM);
    cv_init(&sc->sc_detach_cv, "ugendet");
    // Every entry gets its owner, select record and condition variable before the first step that
    // can fail, since detach destroys them all without asking how far attach came. The owner must
    // be in place too, because ugen_clear_entry carries it over.
    for (auto& ep : sc->sc_endpoints)
        for (auto& sce : ep) {
            sce.sc = sc;
            selinit(&sce.rsel);
            cv_init(&sce.cv, "ugensce");
        }
    if (usbd_set_config_index(sc->sc_udev, 0, 0) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "setting configuration index 0 failed\n");
        // The unit stays attached but unusable: opens give ENXIO, and detach can still take it
        // apart.
        sc->sc_dying = 1;
        return;
    }
    const int conf = usbd_get_config_descriptor(sc->sc_udev)->bConfigurationValue;
    if (ugen_set_config(sc, conf) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "setting configuration %d failed\n", conf);
        sc->sc_dying = 1;
        return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

// Just marks the unit, which turns new calls away. Waking and waiting for the calls in progress is
// left to detach.
int ugen_activate(device_t self, int act) {
    struct ugen_softc* sc = static_cast<struct ugen_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

int ugen_detach(device_t self, int) {
    struct ugen_softc* sc = static_cast<struct ugen_softc*>(device_private(self));
    // The order is what keeps this from racing with calls in progress: no new ones get in, aborted
    // pipes end the transfers, sleepers are woken, and only when the last call has left are the
    // nodes revoked and the locks destroyed.
    sc->sc_dying = 1;
    pmf_device_deregister(self);
    for (auto& ep : sc->sc_endpoints)
        for (auto& sce : ep)
            if (sce.pipeh != nullptr) usbd_abort_pipe(sce.pipeh);
    mutex_enter(&sc->sc_lock);
    // Zero or more means calls are still in progress. With one reader the count goes from 1 to 0
    // and detach waits; with none it goes to -1 and the wait is skipped.
    if (--sc->sc_refcnt >= 0) {
        for (auto& ep : sc->sc_endpoints)
            for (auto& sce : ep) cv_broadcast(&sce.cv);
        usb_detach_wait(self, &sc->sc_detach_cv, &sc->sc_lock);
    }
    mutex_exit(&sc->sc_lock);
    const int maj = cdevsw_lookup_major(&ugen_cdevsw);
    const int mn = device_unit(self) * UGEN_NENDPOINTS;
    // Revokes the unit's sixteen nodes, minors 32 to 47 for unit 2. Open nodes are closed through
    // ugenclose by this, which still needs the softc, so it comes before the destruction below.
    vdevgone(maj, mn, mn + UGEN_NENDPOINTS - 1, VCHR);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    for (auto& ep : sc->sc_endpoints)
        for (auto& sce : ep) {
            seldestroy(&sce.rsel);
            cv_destroy(&sce.cv);
        }
    cv_destroy(&sc->sc_detach_cv);
    mutex_destroy(&sc->sc_lock);
    return 0;
}

int ugenopen(dev_t dev, int flag, int, struct lwp*) {
    struct ugen_softc* sc = ugen_lookup(dev);
    const int endpt = UGENENDPOINT(dev);
    if (sc == nullptr || sc->sc_dying) return ENXIO;
    if (endpt == UGEN_CONTROL) {
        sc->sc_is_open[endpt] = 1;
        return 0;
    }
    if (sc->sc_is_open[endpt]) return EBUSY;
    // A first pass checks all requested directions before anything is opened, so a node lacking
    // one of them fails without side effects.
    for (int dir = OUT; dir <= IN; dir++) {
        if (!(flag & (dir == OUT ? FWRITE : FREAD))) continue;
        if (sc->sc_endpoints[endpt][dir].edesc == nullptr) return ENXIO;
    }
    for (int dir = OUT; dir <= IN; dir++) {
        if (!(flag & (dir == OUT ? FWRITE : FREAD))) continue;
        const int error = ugen_open_dir(&sc->sc_endpoints[endpt][dir], dir);
        if (error != 0) {
            // OUT is opened first, so when IN fails an OUT side opened by this same call has to be
            // closed again. The node is not marked open, and no close would follow to do it.
            if (dir == IN && (flag & FWRITE)) ugen_close_dir(&sc->sc_endpoints[endpt][OUT]);
            return error;
        }
    }
    sc->sc_is_open[endpt] = 1;
    return 0;
}

int ugenclose(dev_t dev, int flag, int, struct lwp*) {
    struct ugen_softc* sc = ugen_lookup(dev);
    const int endpt = UGENENDPOINT(dev);
    // A unit that is already gone has nothing left to release, so the close succeeds.
    if (sc == nullptr) return 0;
    if (endpt == UGEN_CONTROL) {
        sc->sc_is_open[endpt] = 0;
        return 0;
    }
    // Goes by the open flags; a requested direction without a pipe is passed over in
    // ugen_close_dir.
    for (int dir = OUT; dir <= IN; dir++)
        if (flag & (dir == OUT ? FWRITE : FREAD)) ugen_close_dir(&sc->sc_endpoints[endpt][dir]);
    sc->sc_is_open[endpt] = 0;
    return 0;
}

// The reference is taken before the dying test inside ugen_do_read, so detach either is noticed by
// this call or waits for it to leave.
int ugenread(dev_t dev, struct uio* uio, int flag) {
    struct ugen_softc* sc = ugen_lookup(dev);
    if (sc == nullptr) return ENXIO;
    ugen_ref(sc);
    const int error = ugen_do_read(sc, UGENENDPOINT(dev), uio, flag);
    ugen_unref(sc);
    return error;
}

int ugenwrite(dev_t dev, struct uio* uio, int flag) {
    struct ugen_softc* sc = ugen_lookup(dev);
    if (sc == nullptr) return ENXIO;
    ugen_ref(sc);
    const int error = ugen_do_write(sc, UGENENDPOINT(dev), uio, flag);
    ugen_unref(sc);
    return error;
}

int ugenioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp*) {
    struct ugen_softc* sc = ugen_lookup(dev);
    if (sc == nullptr) return ENXIO;
    const int endpt = UGENENDPOINT(dev);
    // The count is taken under the lock, as read and write take it: a
    // detach counting the users down must see every one.
    ugen_ref(sc);
    int error;
    if (sc->sc_dying) {
        error = EIO;
    } else {
        error = ugen_data_ioctl(sc, endpt, cmd, addr);
        // Commands outside the data set belong to node 0; on the other nodes they give EINVAL.
        if (error < 0) error = endpt != UGEN_CONTROL ? EINVAL : ugen_control_ioctl(sc, cmd, addr, flag);
    }
    ugen_unref(sc);
    return error;
}

int ugenpoll(dev_t dev, int events, struct lwp* l) {
    struct ugen_softc* sc = ugen_lookup(dev);
    // Conditions, not error numbers: a gone unit hangs up, the control
    // node has nothing to wait for.
    if (sc == nullptr || sc->sc_dying) return POLLHUP;
    const int endpt = UGENENDPOINT(dev);
    if (endpt == UGEN_CONTROL) return POLLERR;
    mutex_enter(&sc->sc_lock);
    const int revents = ugen_poll_events(&sc->sc_endpoints[endpt][IN], &sc->sc_endpoints[endpt][OUT], events, l);
    mutex_exit(&sc->sc_lock);
    return revents;
}

// Picks the filter by transfer type and hangs the note on the endpoint's select record. The node
// need not have a pipe at this point, just a descriptor. Writing is supported for bulk endpoints
// alone.
int ugenkqfilter(dev_t dev, struct knote* kn) {
    struct ugen_softc* sc = ugen_lookup(dev);
    if (sc == nullptr || sc->sc_dying) return ENXIO;
    const int endpt = UGENENDPOINT(dev);
    if (endpt == UGEN_CONTROL) return ENODEV;
    struct ugen_endpoint* sce;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        sce = &sc->sc_endpoints[endpt][IN];
        if (sce->edesc == nullptr) return EINVAL;
        switch (UE_GET_XFERTYPE(sce->edesc->bmAttributes)) {
        case UE_INTERRUPT: kn->kn_fop = &ugenread_intr_filtops; break;
        case UE_ISOCHRONOUS: kn->kn_fop = &ugenread_isoc_filtops; break;
        case UE_BULK: kn->kn_fop = &ugenread_bulk_filtops; break;
        default: return EINVAL;
        }
        break;
    case EVFILT_WRITE:
        sce = &sc->sc_endpoints[endpt][OUT];
        if (sce->edesc == nullptr || UE_GET_XFERTYPE(sce->edesc->bmAttributes) != UE_BULK) return EINVAL;
        kn->kn_fop = &ugenwrite_bulk_filtops;
        break;
    default: return EINVAL;
    }
    // The hook is set before the note enters the list, because from then on a completion may run
    // the filter, which finds its endpoint through it.
    kn->kn_hook = sce;
    mutex_enter(&sc->sc_lock);
    note_list(sce->rsel.sel_klist).insert_head(kn);
    mutex_exit(&sc->sc_lock);
    return 0;
}
