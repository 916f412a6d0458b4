// The raw HID device (major 65, minor = unit): one report identifier of a
// HID interface, its input reports queued as bytes, output reports
// written, and report and device requests by ioctl.
//
// Locks: sc_access serialises the entry points; sc_lock (spin, level of
// the USB completion) guards the queue and whether input may still enter
// it, the state bits, the reference count and the knote list.  Close cuts
// input off under sc_lock before it frees the queue, since the parent's
// pipe stays open while another child of the interface is open.

#include "dev/usb/hid.h"
#include "dev/usb/uhidev.h"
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
#include "sys/intr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/select.h"
#include "sys/signalvar.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Gives one opener at a time byte-stream access to the reports of a single identifier. Input
// arrives from the parent multiplexer through uhid_intr, which queues it and wakes sleeping
// readers, poll, kqueue and SIGIO users; uhid_do_read drains the queue. Writes and report ioctls
// bypass the queue and go to the parent as report requests. Read, write and ioctl take a reference
// first and sc_access second, and release them in the opposite order, so that detach can wait for
// them before it destroys the locks. Open creates the queue before admitting input, and close
// shuts input out before freeing it.
#define UHID_CHUNK 128     // a read's piece
#define UHID_BSIZE 1020    // the input queue
#define UHID_MAX_REPORT 1024

// Filled by USB_GET_REPORT_DESC: ucrd_size tells how many bytes of ucrd_data are valid, at most
// 1024.
struct uhid_ctl_report_desc {
    int ucrd_size;
    uint8_t ucrd_data[UHID_MAX_REPORT];
};
// Used to get and set a report. ucr_report selects the report type (input, output or feature), not
// the identifier, and no length is passed: it is the size computed from the descriptor at attach.
struct uhid_ctl_report {
    int ucr_report;
    uint8_t ucr_data[UHID_MAX_REPORT];
};
// The index and language are filled in by the caller; the descriptor is the answer.
struct uhid_string_desc {
    int usd_string_index;
    int usd_language_id;
    usb_string_descriptor_t usd_desc;
};
// An ioctl number carries its argument's size in bits 16 to 28, so these layouts are part of the
// interface. 4 + 1024 bytes is 0x404, as in 0xc4045517, and 4 + 4 + 256 is 0x108, as in
// 0xc108556e.
static_assert(sizeof(struct uhid_ctl_report_desc) == 0x404);
static_assert(sizeof(struct uhid_ctl_report) == 0x404);
static_assert(sizeof(struct uhid_string_desc) == 0x108);

// The top bits give the copy direction: 0x8 into the kernel, 0x4 out of it, 0xc both. So
// 0x80045516 takes a 4-byte int in and 0x40045519 hands one back.
#define UHID_FIONBIO 0x8004667eUL
#define UHID_FIOASYNC 0x8004667dUL
#define UHID_TIOCSPGRP 0x80047476UL
#define UHID_FIOSETOWN 0x8004667cUL
#define USB_GET_REPORT_DESC 0x44045515UL
#define USB_SET_IMMED 0x80045516UL
#define USB_GET_REPORT 0xc4045517UL
#define USB_SET_REPORT 0x84045518UL
#define USB_GET_REPORT_ID 0x40045519UL
#define USB_GET_DEVICE_DESC 0x40125569UL
#define USB_GET_DEVICEINFO 0x44f45570UL
#define USB_GET_DEVICEINFO_OLD 0x41745570UL
#define USB_GET_STRING_DESC 0xc108556eUL

struct uhid_softc {
    // Must stay the first member: the parent knows the child only as a struct uhidev, and
    // uhid_intr casts that pointer straight back to the softc.
    struct uhidev sc_hdev;
    kmutex_t sc_access;
    kmutex_t sc_lock;
    kcondvar_t sc_cv;     // "uhidrea"
    kcondvar_t sc_detach_cv;  // "uhiddet"
    // Report sizes in bytes, without the identifier byte; 0 means the identifier has no report of
    // that type.
    int sc_isize, sc_osize, sc_fsize;
    // Holds one output report without its identifier; allocated by open, freed by close.
    uint8_t* sc_obuf;
    struct clist sc_q;
    bool sc_q_live;  // input may enter sc_q
    // Makes the open exclusive; changed under sc_access.
    bool sc_open;
    struct selinfo sc_rsel;
    // Process to get SIGIO, or null; set and cleared under proc_lock, not sc_lock.
    struct proc* sc_async;
    void* sc_sih;
    int sc_state;
// ASLP marks a reader asleep on sc_cv. IMMED makes reads ask the device instead of the queue.
#define UHID_ASLP 0x01
#define UHID_IMMED 0x02
    // Number of entry points inside the driver. Detach takes one more away, so that -1 means
    // detaching with nobody left inside.
    int sc_refcnt;
    int sc_dying;
};

extern struct cfdriver uhid_cd;

int uhid_match(device_t, struct cfdata*, void*);
void uhid_attach(device_t, device_t, void*);
int uhid_detach(device_t, int);
int uhid_activate(device_t, int);

struct cfattach uhid_ca = {"uhid", {}, sizeof(struct uhid_softc), DEVF_PRIV_ALLOC, uhid_match, uhid_attach,
                           uhid_detach, uhid_activate, nullptr, nullptr};

int uhidopen(dev_t, int, int, struct lwp*);
int uhidclose(dev_t, int, int, struct lwp*);
int uhidread(dev_t, struct uio*, int);
int uhidwrite(dev_t, struct uio*, int);
int uhidioctl(dev_t, unsigned long, void*, int, struct lwp*);
int uhidpoll(dev_t, int, struct lwp*);
int uhidkqfilter(dev_t, struct knote*);

extern const struct cdevsw uhid_cdevsw;
const struct cdevsw uhid_cdevsw = {
    .d_open = uhidopen,
    .d_close = uhidclose,
    .d_read = uhidread,
    .d_write = uhidwrite,
    .d_ioctl = uhidioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = uhidpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = uhidkqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};

namespace {

using note_list = islist<&knote::kn_selnext>;

struct uhid_softc* uhid_lookup(dev_t dev) {
    return static_cast<struct uhid_softc*>(device_lookup_private(&uhid_cd, static_cast<int>(devsw_minor(dev))));
}

// Called by the parent for each non-empty input report, with the identifier byte already removed.
// Report boundaries are not kept: the bytes simply join the queue.
void uhid_intr(struct uhidev* addr, void* data, unsigned len) {
    struct uhid_softc* sc = reinterpret_cast<struct uhid_softc*>(addr);
    mutex_enter(&sc->sc_lock);
    if (!sc->sc_q_live) {
        mutex_exit(&sc->sc_lock);
        return;
    }
    (void)b_to_q(static_cast<const uint8_t*>(data), static_cast<int>(len), &sc->sc_q);
    // Clearing the flag here saves a broadcast for later reports until a reader sleeps again.
    if (sc->sc_state & UHID_ASLP) {
        sc->sc_state &= ~UHID_ASLP;
        cv_broadcast(&sc->sc_cv);
    }
    selnotify(&sc->sc_rsel, 0, 0);
    // sc_lock is a spin lock and proc_lock may not be taken under it, so the signal is left to a
    // soft interrupt. This test of sc_async is only a hint; uhid_softintr repeats it under
    // proc_lock.
    if (sc->sc_async != nullptr) softint_schedule(sc->sc_sih);
    mutex_exit(&sc->sc_lock);
}

// Looks at sc_async again, since close or FIOASYNC may have cleared it after the interrupt was
// scheduled.
void uhid_softintr(void* arg) {
    struct uhid_softc* sc = static_cast<struct uhid_softc*>(arg);
    mutex_enter(proc_lock);
    if (sc->sc_async != nullptr) psignal(sc->sc_async, SIGIO);
    mutex_exit(proc_lock);
}

// An entry point's reference; a detach waits for the last one.
void uhid_ref(struct uhid_softc* sc) {
    mutex_enter(&sc->sc_lock);
    sc->sc_refcnt++;
    mutex_exit(&sc->sc_lock);
}

void uhid_unref(struct uhid_softc* sc) {
    mutex_enter(&sc->sc_lock);
    // The count falls below 0 only once detach has taken its own share. With one reader inside it
    // is 1, detach makes it 0 and waits, and this decrement makes it -1 and wakes detach.
    if (--sc->sc_refcnt < 0) usb_detach_broadcast(sc->sc_hdev.sc_dev, &sc->sc_detach_cv);
    mutex_exit(&sc->sc_lock);
}

// The input report by GET_REPORT into buf (room bytes), without its
// identifier byte; its length, or -1 with an errno in *error.  A report
// larger than the buffer is refused.
int uhid_get_input(struct uhid_softc* sc, uint8_t* buf, int room, int* error) {
    // A device that uses identifiers puts one byte in front of the report, so the transfer needs
    // that much more room. With a 128-byte buffer the largest such report is 127 bytes.
    const int extra = sc->sc_hdev.sc_report_id != 0 ? 1 : 0;
    if (sc->sc_isize + extra > room) {
        *error = EMSGSIZE;
        return -1;
    }
    if (uhidev_get_report(&sc->sc_hdev, UHID_INPUT_REPORT, buf, sc->sc_isize + extra) != USBD_NORMAL_COMPLETION) {
        *error = EIO;
        return -1;
    }
    // Shifts the report down over the identifier byte, so callers see the same layout with and
    // without identifiers.
    if (extra) memmove(buf, buf + 1, static_cast<size_t>(sc->sc_isize));
    *error = 0;
    return sc->sc_isize;
}

// Runs with sc_access and a reference held. Returns what is queued, up to the request, and does
// not wait for the request to be filled.
int uhid_do_read(struct uhid_softc* sc, struct uio* uio, int flag) {
    // Immediate mode leaves the queue alone: one request to the device per read. A request shorter
    // than the report gets its first bytes and the rest is dropped.
    if (sc->sc_state & UHID_IMMED) {
        uint8_t buf[UHID_CHUNK];
        int error;
        const int n = uhid_get_input(sc, buf, sizeof buf, &error);
        if (n < 0) return error;
        return uiomove(buf, static_cast<size_t>(n), uio);
    }
    mutex_enter(&sc->sc_lock);
    // Tested again after every wakeup, as waking does not promise that bytes are queued.
    while (sc->sc_q.cl_count == 0) {
        if (flag & IO_NDELAY) {
            mutex_exit(&sc->sc_lock);
            return EWOULDBLOCK;
        }
        sc->sc_state |= UHID_ASLP;
        const int error = cv_wait_sig(&sc->sc_cv, &sc->sc_lock);
        // Comes before the test of error, so a reader woken by detach reports EIO even if a signal
        // arrived too.
        if (sc->sc_dying) {
            mutex_exit(&sc->sc_lock);
            return EIO;
        }
        if (error != 0) {
            sc->sc_state &= ~UHID_ASLP;
            mutex_exit(&sc->sc_lock);
            return error;
        }
    }
    int error = 0;
    // Copies in pieces through the stack: 300 queued bytes and a large enough request go out as
    // 128, 128 and 44. Input arriving meanwhile can extend the loop.
    while (sc->sc_q.cl_count > 0 && uio->uio_resid > 0 && error == 0) {
        uint8_t buf[UHID_CHUNK];
        size_t n = uio->uio_resid < sizeof buf ? uio->uio_resid : sizeof buf;
        n = static_cast<size_t>(q_to_b(&sc->sc_q, buf, static_cast<int>(n)));
        // uiomove may fault and sleep, which is not allowed under a spin lock. sc_access, still
        // held, keeps close from freeing the queue in the gap.
        mutex_exit(&sc->sc_lock);
        error = uiomove(buf, n, uio);
        mutex_enter(&sc->sc_lock);
    }
    mutex_exit(&sc->sc_lock);
    return error;
}

// Sends one whole report as a set-report request; the parent adds the identifier byte if there is
// one.
int uhid_do_write(struct uhid_softc* sc, struct uio* uio) {
    if (sc->sc_dying) return EIO;
    const int size = sc->sc_osize;
    // The write must be exactly one report long. With sc_osize 8, both 7 and 9 bytes give EINVAL,
    // as does any write when there is no output report.
    if (size == 0 || uio->uio_resid != static_cast<size_t>(size)) return EINVAL;
    int error = uiomove(sc->sc_obuf, static_cast<size_t>(size), uio);
    if (error == 0 &&
        uhidev_set_report(&sc->sc_hdev, UHID_OUTPUT_REPORT, sc->sc_obuf, size) != USBD_NORMAL_COMPLETION)
        error = EIO;
    return error;
}

// Maps a report type from user space to its size; -1 marks an unknown type, while 0 is a valid
// answer.
int uhid_report_size(struct uhid_softc* sc, int type) {
    switch (type) {
    case UHID_INPUT_REPORT: return sc->sc_isize;
    case UHID_OUTPUT_REPORT: return sc->sc_osize;
    case UHID_FEATURE_REPORT: return sc->sc_fsize;
    default: return -1;
    }
}

// Handles the ownership ioctls under proc_lock, which also keeps the process and its group stable
// while they are compared.
int uhid_async(struct uhid_softc* sc, unsigned long cmd, void* addr, struct lwp* l) {
    const int v = *static_cast<int*>(addr);
    int error = 0;
    mutex_enter(proc_lock);
    switch (cmd) {
    case UHID_FIOASYNC:
        if (v != 0) {
            // Turning it on twice gives EBUSY, even for the same process; it must be turned off
            // first.
            if (sc->sc_async != nullptr)
                error = EBUSY;
            else
                sc->sc_async = l->l_proc;
        } else {
            sc->sc_async = nullptr;
        }
        break;
    // This and the next command only check that the argument names the present owner; neither
    // changes sc_async.
    case UHID_TIOCSPGRP:
        if (sc->sc_async == nullptr)
            error = EINVAL;
        else if (v != sc->sc_async->p_pgrp->pg_id)
            error = EPERM;
        break;
    case UHID_FIOSETOWN:
        // A negative value names a process group, a positive one a process. For process 120 in
        // group 100, -100 and 120 are accepted and 100 gives EPERM.
        if (sc->sc_async == nullptr)
            error = EINVAL;
        else if (-v != sc->sc_async->p_pgrp->pg_id && v != sc->sc_async->p_pid)
            error = EPERM;
        break;
    }
    mutex_exit(proc_lock);
    return error;
}

// Returns 0 or an errno for a command it handles and -1 for others, which uhid_do_ioctl then tries
// itself.
int uhid_report_ioctl(struct uhid_softc* sc, unsigned long cmd, void* addr, int flag) {
    switch (cmd) {
    case USB_SET_IMMED: {
        // Reports are then taken from the device on every read: a change
        // of what the device is asked, for writers only.
        if ((flag & FWRITE) == 0) return EPERM;
        if (*static_cast<int*>(addr) == 0) {
            mutex_enter(&sc->sc_lock);
            sc->sc_state &= ~UHID_IMMED;
            mutex_exit(&sc->sc_lock);
            return 0;
        }
        // Tries one request before switching, so a device that cannot answer never enters the
        // mode. The report itself is discarded; a failed transfer becomes EOPNOTSUPP, while a
        // report too large stays EMSGSIZE.
        uint8_t buf[UHID_CHUNK];
        int error;
        if (uhid_get_input(sc, buf, sizeof buf, &error) < 0) return error == EIO ? EOPNOTSUPP : error;
        mutex_enter(&sc->sc_lock);
        sc->sc_state |= UHID_IMMED;
        mutex_exit(&sc->sc_lock);
        return 0;
    }
    case USB_GET_REPORT: {
        struct uhid_ctl_report* re = static_cast<struct uhid_ctl_report*>(addr);
        const int size = uhid_report_size(sc, re->ucr_report);
        if (size < 0) return EINVAL;
        const int extra = sc->sc_hdev.sc_report_id != 0 ? 1 : 0;
        // The identifier byte passes through ucr_data too, so a report with one may be at most
        // 1023 bytes here. USB_SET_REPORT can take 1024, since the parent adds the byte in a
        // buffer of its own.
        if (size + extra > static_cast<int>(sizeof re->ucr_data)) return EMSGSIZE;
        if (uhidev_get_report(&sc->sc_hdev, re->ucr_report, re->ucr_data, size + extra) != USBD_NORMAL_COMPLETION)
            return EIO;
        if (extra) memmove(re->ucr_data, re->ucr_data + 1, static_cast<size_t>(size));
        return 0;
    }
    case USB_SET_REPORT: {
        // Sends the device a report as a write would.
        if ((flag & FWRITE) == 0) return EPERM;
        struct uhid_ctl_report* re = static_cast<struct uhid_ctl_report*>(addr);
        const int size = uhid_report_size(sc, re->ucr_report);
        if (size < 0) return EINVAL;
        if (size > static_cast<int>(sizeof re->ucr_data)) return EMSGSIZE;
        if (uhidev_set_report(&sc->sc_hdev, re->ucr_report, re->ucr_data, size) != USBD_NORMAL_COMPLETION)
            return EIO;
        return 0;
    }
    }
    return -1;
}

int uhid_do_ioctl(struct uhid_softc* sc, unsigned long cmd, void* addr, int flag, struct lwp* l) {
    if (sc->sc_dying) return EIO;
    const int r = uhid_report_ioctl(sc, cmd, addr, flag);
    if (r >= 0) return r;
    usbd_device_handle udev = sc->sc_hdev.sc_parent->sc_udev;
    switch (cmd) {
    // Nothing to record: uhid_do_read decides by the IO_NDELAY flag passed with the call.
    case UHID_FIONBIO: return 0;
    case UHID_FIOASYNC:
    case UHID_TIOCSPGRP:
    case UHID_FIOSETOWN: return uhid_async(sc, cmd, addr, l);
    case USB_GET_REPORT_DESC: {
        void* desc;
        int size;
        uhidev_get_report_desc(sc->sc_hdev.sc_parent, &desc, &size);
        struct uhid_ctl_report_desc* rd = static_cast<struct uhid_ctl_report_desc*>(addr);
        // A longer descriptor is cut to 1024 bytes, and ucrd_size gives the cut length. The
        // descriptor is the parent's and covers the whole interface, not just this identifier.
        if (size > static_cast<int>(sizeof rd->ucrd_data)) size = sizeof rd->ucrd_data;
        rd->ucrd_size = size;
        if (size > 0) memcpy(rd->ucrd_data, desc, static_cast<size_t>(size));
        return 0;
    }
    case USB_GET_REPORT_ID: *static_cast<int*>(addr) = sc->sc_hdev.sc_report_id; return 0;
    case USB_GET_DEVICE_DESC:
        memcpy(addr, usbd_get_device_descriptor(udev), sizeof(usb_device_descriptor_t));
        return 0;
    case USB_GET_DEVICEINFO:
        usbd_fill_deviceinfo(udev, static_cast<struct usb_device_info*>(addr), 1);
        return 0;
    case USB_GET_DEVICEINFO_OLD:
        usbd_fill_deviceinfo_old(udev, static_cast<struct usb_device_info_old*>(addr), 1);
        return 0;
    case USB_GET_STRING_DESC: {
        struct uhid_string_desc* si = static_cast<struct uhid_string_desc*>(addr);
        int size;
        if (usbd_get_string_desc(udev, si->usd_string_index, si->usd_language_id, &si->usd_desc, &size) !=
            USBD_NORMAL_COMPLETION)
            return EINVAL;
        return 0;
    }
    default: return EINVAL;
    }
}

void filt_uhidrdetach(struct knote* kn) {
    struct uhid_softc* sc = static_cast<struct uhid_softc*>(kn->kn_hook);
    mutex_enter(&sc->sc_lock);
    note_list(sc->sc_rsel.sel_klist).remove(kn);
    mutex_exit(&sc->sc_lock);
}

// Ready when bytes are queued, and reports their number. selnotify in uhid_intr reaches it with
// sc_lock already held, so it must not take that lock itself.
int filt_uhidread(struct knote* kn, long) {
    struct uhid_softc* sc = static_cast<struct uhid_softc*>(kn->kn_hook);
    kn->kn_kevent.data = sc->sc_q.cl_count;
    return kn->kn_kevent.data > 0;
}

int filt_uhid_seltrue(struct knote*, long) { return 1; }

// Both filters sit on the same knote list and so share one detach function. There is no attach
// hook because uhidkqfilter does that work.
const struct filterops uhidread_filtops = {1, nullptr, filt_uhidrdetach, filt_uhidread};
const struct filterops uhid_seltrue_filtops = {1, nullptr, filt_uhidrdetach, filt_uhid_seltrue};

}  // namespace

int uhid_match(device_t, struct cfdata* cf, void*) {
    return (cf->cf_flags & 1) ? 15 /* above every driver */ : UMATCH_IFACECLASS_GENERIC;
}

// Fills in the parent's view of the child, then derives the three report sizes from the
// interface's descriptor for this identifier alone.
void uhid_attach(device_t, device_t self, void* aux) {
    struct uhid_softc* sc = static_cast<struct uhid_softc*>(device_private(self));
    struct uhidev_attach_arg* uha = static_cast<struct uhidev_attach_arg*>(aux);
    sc->sc_hdev.sc_dev = self;
    sc->sc_hdev.sc_parent = uha->parent;
    sc->sc_hdev.sc_report_id = static_cast<uint8_t>(uha->reportid);
    selinit(&sc->sc_rsel);
    sc->sc_hdev.sc_intr = uhid_intr;
    sc->sc_sih = softint_establish(SOFTINT_CLOCK, uhid_softintr, sc);
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    const uint8_t id = sc->sc_hdev.sc_report_id;
    sc->sc_isize = hid_report_size(desc, size, hid_input, id);
    sc->sc_osize = hid_report_size(desc, size, hid_output, id);
    sc->sc_fsize = hid_report_size(desc, size, hid_feature, id);
    aprint_naive("\n");
    aprint_normal(": input=%d, output=%d, feature=%d\n", sc->sc_isize, sc->sc_osize, sc->sc_fsize);
    mutex_init(&sc->sc_access, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_VM);
    cv_init(&sc->sc_cv, "uhidrea");
    cv_init(&sc->sc_detach_cv, "uhiddet");
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

// Only marks the device as going away; uhid_detach does the waiting and freeing.
int uhid_activate(device_t self, int act) {
    struct uhid_softc* sc = static_cast<struct uhid_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

int uhid_detach(device_t self, int) {
    struct uhid_softc* sc = static_cast<struct uhid_softc*>(device_private(self));
    sc->sc_dying = 1;
    pmf_device_deregister(self);
    mutex_enter(&sc->sc_lock);
    // Waits only for a device that is open. Dropping the base count shows whether anybody is
    // inside: 0 or more means yes.
    if (sc->sc_hdev.sc_state & UHIDEV_OPEN) {
        if (--sc->sc_refcnt >= 0) {
            // Wakes a reader asleep in uhid_do_read, which sees sc_dying, returns EIO and drops
            // its reference.
            cv_broadcast(&sc->sc_cv);
            usb_detach_wait(self, &sc->sc_detach_cv, &sc->sc_lock);
        }
    }
    mutex_exit(&sc->sc_lock);
    const int maj = cdevsw_lookup_major(&uhid_cdevsw);
    const int mn = device_unit(self);
    // Revokes the vnodes still open on this unit, which can run uhidclose. That takes both
    // mutexes, so they are destroyed only afterwards.
    vdevgone(maj, mn, mn, VCHR);
    cv_destroy(&sc->sc_cv);
    cv_destroy(&sc->sc_detach_cv);
    mutex_destroy(&sc->sc_lock);
    mutex_destroy(&sc->sc_access);
    seldestroy(&sc->sc_rsel);
    if (sc->sc_sih != nullptr) softint_disestablish(sc->sc_sih);
    return 0;
}

int uhidopen(dev_t dev, int, int, struct lwp*) {
    struct uhid_softc* sc = uhid_lookup(dev);
    if (sc == nullptr || sc->sc_dying) return ENXIO;
    mutex_enter(&sc->sc_access);
    if (sc->sc_open) {
        mutex_exit(&sc->sc_access);
        return EBUSY;
    }
    // The queue must exist before sc_q_live is set, and both before the parent is opened, as
    // reports may arrive as soon as its pipe runs.
    if (clalloc(&sc->sc_q, UHID_BSIZE, 0) == -1) {
        mutex_exit(&sc->sc_access);
        return ENOMEM;
    }
    mutex_enter(&sc->sc_lock);
    sc->sc_q_live = true;
    mutex_exit(&sc->sc_lock);
    const int error = uhidev_open(&sc->sc_hdev);
    // Undoes the steps in reverse: input is shut out before the queue is freed.
    if (error != 0) {
        mutex_enter(&sc->sc_lock);
        sc->sc_q_live = false;
        mutex_exit(&sc->sc_lock);
        clfree(&sc->sc_q);
        mutex_exit(&sc->sc_access);
        return error;
    }
    sc->sc_open = true;
    // The extra byte keeps the request above zero when there is no output report.
    sc->sc_obuf = static_cast<uint8_t*>(kern_malloc(static_cast<size_t>(sc->sc_osize) + 1, 0));
    mutex_enter(&sc->sc_lock);
    // Immediate mode does not carry over from an earlier open.
    sc->sc_state &= ~UHID_IMMED;
    mutex_exit(&sc->sc_lock);
    mutex_exit(&sc->sc_access);
    mutex_enter(proc_lock);
    sc->sc_async = nullptr;
    mutex_exit(proc_lock);
    return 0;
}

int uhidclose(dev_t dev, int, int, struct lwp*) {
    struct uhid_softc* sc = uhid_lookup(dev);
    if (sc == nullptr) return 0;
    // Ends SIGIO first; a soft interrupt already scheduled then finds no process.
    mutex_enter(proc_lock);
    sc->sc_async = nullptr;
    mutex_exit(proc_lock);
    mutex_enter(&sc->sc_access);
    // No input may reach the queue from here on, whatever the parent's
    // pipe still delivers for this identifier.
    mutex_enter(&sc->sc_lock);
    sc->sc_q_live = false;
    mutex_exit(&sc->sc_lock);
    clfree(&sc->sc_q);
    if (sc->sc_obuf != nullptr) kern_free(sc->sc_obuf);
    sc->sc_obuf = nullptr;
    uhidev_close(&sc->sc_hdev);
    sc->sc_open = false;
    mutex_exit(&sc->sc_access);
    return 0;
}

int uhidread(dev_t dev, struct uio* uio, int flag) {
    struct uhid_softc* sc = uhid_lookup(dev);
    if (sc == nullptr) return ENXIO;
    // Taken before sc_access, so that a thread still waiting for the mutex is counted as well.
    uhid_ref(sc);
    mutex_enter(&sc->sc_access);
    const int error = uhid_do_read(sc, uio, flag);
    // Must come before uhid_unref: after the last reference goes, detach may destroy this mutex.
    mutex_exit(&sc->sc_access);
    uhid_unref(sc);
    return error;
}

int uhidwrite(dev_t dev, struct uio* uio, int) {
    struct uhid_softc* sc = uhid_lookup(dev);
    if (sc == nullptr) return ENXIO;
    uhid_ref(sc);
    mutex_enter(&sc->sc_access);
    const int error = uhid_do_write(sc, uio);
    mutex_exit(&sc->sc_access);
    uhid_unref(sc);
    return error;
}

int uhidioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l) {
    struct uhid_softc* sc = uhid_lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    uhid_ref(sc);
    mutex_enter(&sc->sc_access);
    const int error = uhid_do_ioctl(sc, cmd, addr, flag, l);
    mutex_exit(&sc->sc_access);
    uhid_unref(sc);
    return error;
}

int uhidpoll(dev_t dev, int events, struct lwp* l) {
    struct uhid_softc* sc = uhid_lookup(dev);
    if (sc == nullptr || sc->sc_dying) return POLLHUP;
    int revents = 0;
    mutex_enter(&sc->sc_lock);
    // Writing never waits on the queue, so the device is always reported writable.
    if (events & (POLLOUT | POLLWRNORM)) revents |= events & (POLLOUT | POLLWRNORM);
    if (events & (POLLIN | POLLRDNORM)) {
        // The count is tested and the caller recorded under one hold of sc_lock, so a report
        // arriving in between cannot be missed.
        if (sc->sc_q.cl_count > 0)
            revents |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(l, &sc->sc_rsel);
    }
    mutex_exit(&sc->sc_lock);
    return revents;
}

int uhidkqfilter(dev_t dev, struct knote* kn) {
    struct uhid_softc* sc = uhid_lookup(dev);
    if (sc == nullptr || sc->sc_dying) return ENXIO;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ: kn->kn_fop = &uhidread_filtops; break;
    case EVFILT_WRITE: kn->kn_fop = &uhid_seltrue_filtops; break;
    default: return EINVAL;
    }
    // Set before the knote joins the list, as the next report may run its filter at once.
    kn->kn_hook = sc;
    mutex_enter(&sc->sc_lock);
    note_list(sc->sc_rsel.sel_klist).insert_head(kn);
    mutex_exit(&sc->sc_lock);
    return 0;
}
