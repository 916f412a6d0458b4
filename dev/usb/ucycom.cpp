// Cypress USB-to-serial microcontrollers that carry serial data inside HID
// reports: a terminal per report identifier (major 172, minors as ucom's:
// bits 0-17 unit, bit 19 dial-out, bit 18 call unit).  Input reports bring
// received characters and the modem status, output reports carry
// characters and the modem-control byte, the feature report the line
// settings.
//
// Entry points count themselves in sc_refcnt, so a detach waits only while
// one is inside and is woken when the last leaves.

#include "dev/ic/comvar.h"
#include "dev/usb/hid.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/usb_tty.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/vnode.h"

namespace {

// Runs a terminal over a HID report pair. ucycom_attach reads the report sizes and ties a tty to
// the softc; the first open opens the HID device, allocates the output buffer and programs a
// default line setting. Output goes from ucycomstart, which packs queued characters into one
// report, to ucycomwritecb, which removes them from the queue and starts the next. Input arrives
// in ucycom_intr, which feeds the line discipline and tracks carrier. TTY_BUSY keeps one character
// report in flight at a time, and sc_mcr is repeated in each output report because the modem byte
// travels with the data.
constexpr uint32_t kUnitMask = 0x3ffff, kDialoutMask = 0x80000, kCallunitMask = 0x40000;
// Any of these states holds output back; ucycomstart returns without touching the queue while one
// is set.
constexpr uint32_t kTsNoStart = TTY_BUSY | TTY_TIMEOUT | TTY_STOPPED;
constexpr uint32_t kTsFlush = 0x20;
// With this control flag set, ucycom_cfg keeps the stored configuration byte instead of building a
// new one.
constexpr tcflag_t kCignore = 0x1;
// Modem-control byte (output) and status byte (input).
constexpr uint8_t kDtr = 0x20, kRts = 0x10;
// All four status bits lie within 0xf8, so they survive the masking that strips the count from the
// first byte of an 8-byte input report.
constexpr uint8_t kStCarrier = 0x40, kStCts = 0x10, kStDsr = 0x20, kStRing = 0x80;
// Line configuration byte.
constexpr uint8_t kCfgStop2 = 0x08, kCfgParity = 0x10, kCfgOdd = 0x20;

}  // namespace

// One per terminal, reached from the minor number through ucycom_lookup and from the tty through
// drv_private.
struct ucycom_softc {
    // Must stay the first member: ucycom_intr is handed a pointer to this and casts it straight to
    // the softc.
    struct uhidev sc_hdev;
    struct tty* sc_tty;
    int sc_isize, sc_osize, sc_fsize;
    // Lives from the first open until ucycom_cleanup and is null outside that span, which is why
    // the sending paths test it. Its length is sc_osize, or one byte if that is not positive.
    uint8_t* sc_obuf;
    int sc_wlen;  // characters in the output report in flight
    uint32_t sc_baud;
    // Last configuration byte the chip accepted; ucycomparam stores it after the feature report
    // succeeds.
    uint8_t sc_cfg;
    uint8_t sc_mcr;  // modem control
    uint8_t sc_msr;  // modem status
    int sc_swflags;
    // Starts at zero. Detach takes one away, so a negative value means that detach has begun and
    // nobody is left inside.
    int sc_refcnt;  // entry points inside
    // Set by deactivation or detach and not cleared again here; the entry points, the output start
    // and the parameter call test it and give up.
    bool sc_dying;
};

extern struct cfdriver ucycom_cd;
extern const struct cdevsw ucycom_cdevsw;

int ucycomopen(dev_t, int, int, struct lwp*);
int ucycomclose(dev_t, int, int, struct lwp*);
int ucycomread(dev_t, struct uio*, int);
int ucycomwrite(dev_t, struct uio*, int);
int ucycomioctl(dev_t, unsigned long, void*, int, struct lwp*);
void ucycomstop(struct tty*, int);
struct tty* ucycomtty(dev_t);
int ucycompoll(dev_t, int, struct lwp*);

const struct cdevsw ucycom_cdevsw = {
    .d_open = ucycomopen,
    .d_close = ucycomclose,
    .d_read = ucycomread,
    .d_write = ucycomwrite,
    .d_ioctl = ucycomioctl,
    .d_stop = ucycomstop,
    .d_tty = ucycomtty,
    .d_poll = ucycompoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = ttykqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_TTY,
};

namespace {

const struct usb_devno ucycom_devs[] = {
    {0x04b4, 0x5500},  // Cypress USB-RS232 Interface
    {0x1163, 0x0100},  // DeLorme Earthmate GPS
};

// Strips the dial-out and call-unit bits, so the nodes of one unit share a softc: minor 0x80003
// gives 0x80003 & 0x3ffff = 3. Callers must handle null for a unit that is not there.
struct ucycom_softc* ucycom_lookup(dev_t dev) {
    return static_cast<struct ucycom_softc*>(
        device_lookup_private(&ucycom_cd, static_cast<int>(devsw_minor(dev) & kUnitMask)));
}

// Falls back to the current credentials when the caller passes no lwp.
kauth_cred_t cred_of(struct lwp* l) { return l != nullptr ? l->l_cred : kauth_cred_get(); }

// Balances one increment of sc_refcnt. With one caller inside the count is 1; detach lowers it to
// 0 and waits, and this call takes it to -1 and wakes it. Without a detach the count stops at 0
// and nobody is woken.
void ucycom_unref(struct ucycom_softc* sc) {
    if (--sc->sc_refcnt < 0) usb_detach_wakeupold(sc->sc_hdev.sc_dev);
}

// The two output layouts this code can build: 8 bytes with flags and count sharing the first byte,
// or 32 bytes with a separate count byte. With another size nothing is sent.
bool ucycom_format_known(const struct ucycom_softc* sc) { return sc->sc_osize == 8 || sc->sc_osize == 32; }

// Sends the modem-control byte by itself. The rest of the report is zeroed, so its character count
// is 0 in either layout and the chip gets new DTR and RTS levels without data.
void ucycom_set_status(struct ucycom_softc* sc) {
    if (!ucycom_format_known(sc) || sc->sc_obuf == nullptr) return;
    memset(sc->sc_obuf, 0, static_cast<size_t>(sc->sc_osize));
    sc->sc_obuf[0] = sc->sc_mcr;
    (void)uhidev_write(sc->sc_hdev.sc_parent, sc->sc_obuf, sc->sc_osize);
}

// Completion of a report queued by ucycomstart. Each path clears TTY_BUSY, since otherwise
// ucycomstart would refuse to send again. Only a normal completion removes characters from
// out_queue and restarts output; a cancelled or failed transfer leaves the queue as it is.
void ucycomwritecb(usbd_xfer_handle, usbd_private_handle p, usbd_status status) {
    struct ucycom_softc* sc = static_cast<struct ucycom_softc*>(p);
    struct tty* tp = sc->sc_tty;
    // Tested first so that a cancelled transfer or a departing device gets no stall request and no
    // new output.
    if (status == USBD_CANCELLED || sc->sc_dying) {
        const int s = spltty();
        tp->state &= ~TTY_BUSY;
        splx(s);
        return;
    }
    if (status != USBD_NORMAL_COMPLETION) {
        (void)usbd_clear_endpoint_stall(sc->sc_hdev.sc_parent->sc_opipe);
        const int s = spltty();
        tp->state &= ~TTY_BUSY;
        splx(s);
        return;
    }
    const int s = spltty();
    tp->state &= ~TTY_BUSY;
    // If kTsFlush is set, the queue is left alone and just the flag is consumed; dropping sc_wlen
    // characters then would take ones that were not in this report.
    if (tp->state & kTsFlush)
        tp->state &= ~kTsFlush;
    else
        ndflush(&tp->out_queue, sc->sc_wlen);
    (void)ttyldisc_start(tp);
    splx(s);
}

// Packs the head of the output queue into one report and sends it. The characters are copied but
// stay queued until ucycomwritecb sees them delivered, so whatever exceeds one report goes out on
// the restart from there.
void ucycomstart(struct tty* tp) {
    struct ucycom_softc* sc = static_cast<struct ucycom_softc*>(tp->drv_private);
    if (sc == nullptr || sc->sc_dying) return;
    const int s = spltty();
    if ((tp->state & kTsNoStart) != 0 || !ttypull(tp)) {
        splx(s);
        return;
    }
    const uint8_t* data = tp->out_queue.cl_head;
    // May cover less than the whole queue, as the copy below needs characters that lie
    // contiguously from cl_head.
    int cnt = ndqb(&tp->out_queue, 0);
    if (data == nullptr || cnt <= 0 || !ucycom_format_known(sc) || sc->sc_obuf == nullptr ||
        sc->sc_hdev.sc_parent->sc_oxfer == nullptr) {
        splx(s);
        return;
    }
    // Set before the priority level drops, so a second start cannot reuse sc_obuf and the transfer
    // while this report is being sent.
    tp->state |= TTY_BUSY;
    memset(sc->sc_obuf, 0, static_cast<size_t>(sc->sc_osize));
    if (sc->sc_osize == 8) {
        // Seven characters fit after the first byte and their count fits in its low three bits,
        // clear of the modem bits. With DTR and RTS on and 20 characters waiting, 7 are sent and
        // the byte is 0x30 | 7 = 0x37.
        if (cnt > 7) cnt = 7;
        memcpy(sc->sc_obuf + 1, data, static_cast<size_t>(cnt));
        sc->sc_obuf[0] = static_cast<uint8_t>(sc->sc_mcr | cnt);
    } else {
        // Two bytes go to the modem byte and the count, leaving 30 for characters: 40 waiting go
        // out as 30, then 10.
        if (cnt > 30) cnt = 30;
        memcpy(sc->sc_obuf + 2, data, static_cast<size_t>(cnt));
        sc->sc_obuf[0] = sc->sc_mcr;
        sc->sc_obuf[1] = static_cast<uint8_t>(cnt);
    }
    splx(s);
    sc->sc_wlen = cnt;
    struct uhidev_softc* parent = sc->sc_hdev.sc_parent;
    usbd_setup_xfer(parent->sc_oxfer, parent->sc_opipe, sc, sc->sc_obuf, static_cast<uint32_t>(sc->sc_osize), 0,
                    USBD_NO_TIMEOUT, ucycomwritecb);
    const usbd_status err = usbd_transfer(parent->sc_oxfer);
    // A refused transfer must give TTY_BUSY back here, or every later start would stop at the
    // kTsNoStart test.
    if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION) {
        const int s2 = spltty();
        tp->state &= ~TTY_BUSY;
        splx(s2);
    }
}

// The configuration byte for a control-flags word, or -1.
int ucycom_cfg(const struct ucycom_softc* sc, tcflag_t cflag) {
    // The size and parity bits of such a word are not looked at; the settings in force are handed
    // back.
    if (cflag & kCignore) return sc->sc_cfg;
    int cfg;
    switch (cflag & CSIZE) {
    case 0x000: cfg = 0; break;
    case 0x100: cfg = 1; break;
    case 0x200: cfg = 2; break;
    case 0x300: cfg = 3; break;
    default: return -1;
    }
    // The remaining flags are added to the size code. CS8 with two stop bits and even parity gives
    // 3 | 0x08 | 0x10 = 0x1b; odd parity adds 0x20.
    if (cflag & CSTOPB) cfg |= kCfgStop2;
    if (cflag & PARENB) cfg |= kCfgParity;
    if (cflag & PARODD) cfg |= kCfgOdd;
    return cfg;
}

// Validates the request, sends it as a feature report and only then records it in the softc and
// the tty. Returns EINVAL for settings that cannot be expressed and EIO when the device is going
// away or refuses the report. A zero input speed means the same as the output speed.
int ucycomparam(struct tty* tp, struct termios* t) {
    struct ucycom_softc* sc = static_cast<struct ucycom_softc*>(tp->drv_private);
    if (sc == nullptr || sc->sc_dying) return EIO;
    if (t->out_speed < 0 || (t->in_speed != 0 && t->in_speed != t->out_speed)) return EINVAL;
    // Adjusted before the comparison below, so that the flags compared are the ones that would be
    // stored.
    if (sc->sc_swflags & TIOCFLAG_SOFTCAR) {
        t->c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        t->c_cflag |= CLOCAL;
    }
    // Unchanged settings send no report. ucycom_first_open zeroes the stored speed to get past
    // this test.
    if (tp->termios.out_speed == t->out_speed && tp->termios.c_cflag == t->c_cflag) return 0;
    const int cfg = ucycom_cfg(sc, t->c_cflag);
    if (cfg < 0) return EINVAL;
    // Speed zero passes the sign check above but is turned down here.
    switch (t->out_speed) {
    case 600: case 1200: case 2400: case 4800: case 9600: case 19200: case 38400: case 57600: break;
    default: return EINVAL;
    }
    // The chip takes the settings first: a refusal leaves the terminal
    // and the stored settings as they were.
    uint8_t report[5] = {static_cast<uint8_t>(t->out_speed), static_cast<uint8_t>(t->out_speed >> 8),
                         static_cast<uint8_t>(t->out_speed >> 16), static_cast<uint8_t>(t->out_speed >> 24),
                         static_cast<uint8_t>(cfg)};
    const int len = sc->sc_fsize;
    uint8_t buf[32] = {};
    // The report must hold the five setting bytes and fit the local buffer; bytes past the fifth
    // are sent as zero. At 9600 baud (0x2580) with CS8 alone they are 80 25 00 00 03 in
    // hexadecimal.
    if (len < 5 || len > static_cast<int>(sizeof buf)) return EIO;
    memcpy(buf, report, sizeof report);
    if (uhidev_set_report(&sc->sc_hdev, UHID_FEATURE_REPORT, buf, len) != USBD_NORMAL_COMPLETION) return EIO;
    sc->sc_baud = static_cast<uint32_t>(t->out_speed);
    sc->sc_cfg = static_cast<uint8_t>(cfg);
    tp->termios.in_speed = 0;
    tp->termios.out_speed = t->out_speed;
    tp->termios.c_cflag = t->c_cflag;
    (void)ttyldisc_modem(tp, 1);
    return 0;
}

// Handles one input report; the length tells the layout, and other lengths are ignored. Characters
// go to the line discipline before the new status is applied, so those that came with a carrier
// drop are delivered ahead of it.
void ucycom_intr(struct uhidev* addr, void* ibuf, unsigned len) {
    struct ucycom_softc* sc = reinterpret_cast<struct ucycom_softc*>(addr);
    struct tty* tp = sc->sc_tty;
    const uint8_t* p = static_cast<const uint8_t*>(ibuf);
    uint8_t st;
    unsigned n;
    const uint8_t* data;
    if (len == 8) {
        // A first byte of 0x53 splits into status 0x50, carrier and CTS, and a count of 3. The
        // mask limits the count to 7, exactly the bytes that follow.
        st = p[0] & 0xf8;
        n = p[0] & 0x07;
        data = p + 1;
    } else if (len == 32) {
        st = p[0];
        n = p[1];
        data = p + 2;
        if (n > 30) n = 30;  // a count past the report
    } else {
        return;
    }
    if (tp == nullptr || (tp->state & TTY_OPEN) == 0) return;
    const int s = spltty();
    for (unsigned i = 0; i < n; i++) {
        // A refused character ends the loop, dropping the rest of the report, but the status below
        // is still processed.
        if (ttyldisc_rint(data[i], tp) == -1) {
            aprint_error_dev(sc->sc_hdev.sc_dev, "lost a character\n");
            break;
        }
    }
    const uint8_t old = sc->sc_msr;
    sc->sc_msr = st;
    // Only a flip of the carrier bit is passed on: from 0x50 to 0x10 the difference is 0x40 and
    // carrier is reported lost, while a CTS change is just stored for ucycom_tiocm.
    if ((old ^ st) & kStCarrier) (void)ttyldisc_modem(tp, (st & kStCarrier) != 0);
    splx(s);
}

// Undoes ucycom_first_open. Callers first check that the tty is neither open nor waited for, since
// another opener would still need the buffer and the HID device.
void ucycom_cleanup(struct ucycom_softc* sc) {
    if (sc->sc_obuf != nullptr) {
        kern_free(sc->sc_obuf);
        sc->sc_obuf = nullptr;
    }
    uhidev_close(&sc->sc_hdev);
}

// Prepares hardware and terminal for the first opener, called at spltty. The HID device is opened
// before the buffer is allocated, so a failure there leaves nothing to release.
int ucycom_first_open(struct ucycom_softc* sc, dev_t dev) {
    struct tty* tp = sc->sc_tty;
    tp->device = dev;
    const int error = uhidev_open(&sc->sc_hdev);
    if (error != 0) return error;
    sc->sc_obuf = static_cast<uint8_t*>(kern_malloc(static_cast<size_t>(sc->sc_osize > 0 ? sc->sc_osize : 1),
                                                    M_ZEROFILL));
    struct termios t;
    memset(&t, 0, sizeof t);
    t.in_speed = 0;
    t.out_speed = 9600;
    t.c_cflag = CREAD | CS8 | HUPCL | com_swflags_cflag(sc->sc_swflags);
    // Makes the stored speed differ from 9600, so ucycomparam really programs the chip even if the
    // previous session used the same settings.
    tp->termios.out_speed = 0;
    (void)ucycomparam(tp, &t);
    com_first_open_modes(tp);
    return 0;
}

// Applies a modem-bits request to DTR and RTS; other bits are ignored. With both on (0x30), a set
// request naming just DTR leaves 0x20, while a bis request with the same bits leaves 0x30. A
// report is sent only when the byte changed.
int ucycom_modem(struct ucycom_softc* sc, unsigned long cmd, int bits) {
    const uint8_t old = sc->sc_mcr;
    uint8_t m = 0;
    if (bits & COM_TIOCM_DTR) m |= kDtr;
    if (bits & COM_TIOCM_RTS) m |= kRts;
    switch (cmd) {
    case COM_TIOCMSET: sc->sc_mcr = static_cast<uint8_t>((sc->sc_mcr & ~(kDtr | kRts)) | m); break;
    case COM_TIOCMBIS: sc->sc_mcr |= m; break;
    case COM_TIOCMBIC: sc->sc_mcr &= static_cast<uint8_t>(~m); break;
    }
    if (sc->sc_mcr != old) ucycom_set_status(sc);
    return 0;
}

// Builds the answer from the stored bytes without asking the device: outputs from sc_mcr, inputs
// from the last status that ucycom_intr kept.
int ucycom_tiocm(const struct ucycom_softc* sc) {
    int bits = 0;
    if (sc->sc_mcr & kDtr) bits |= COM_TIOCM_DTR;
    if (sc->sc_mcr & kRts) bits |= COM_TIOCM_RTS;
    if (sc->sc_msr & kStCarrier) bits |= COM_TIOCM_CD;
    if (sc->sc_msr & kStCts) bits |= COM_TIOCM_CTS;
    if (sc->sc_msr & kStDsr) bits |= COM_TIOCM_DSR;
    if (sc->sc_msr & kStRing) bits |= COM_TIOCM_RI;
    return bits;
}

// Offers the command to the line discipline, then to the generic tty code, and handles it here
// only when both answer EPASSTHROUGH. A command unknown here as well returns EPASSTHROUGH to the
// caller.
int ucycom_do_ioctl(struct ucycom_softc* sc, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct tty* tp = sc->sc_tty;
    int error = ttyldisc_ioctl(tp, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;
    error = ttioctl(tp, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;
    // Changing the software flags needs authorization, because they alter carrier handling for
    // later users; it is settled before the priority level is raised.
    if (cmd == COM_TIOCSFLAGS) {
        error = kauth_authorize_device_tty(cred_of(l), KAUTH_DEVICE_TTY2, tp);
        if (error != 0) return error;
    }
    error = 0;
    const int s = spltty();
    switch (cmd) {
    case COM_TIOCSDTR:
    case COM_TIOCCDTR: {
        const uint8_t old = sc->sc_mcr;
        if (cmd == COM_TIOCSDTR)
            sc->sc_mcr |= kDtr;
        else
            sc->sc_mcr &= static_cast<uint8_t>(~kDtr);
        if (sc->sc_mcr != old) ucycom_set_status(sc);
        break;
    }
    case COM_TIOCGFLAGS: *static_cast<int*>(data) = sc->sc_swflags; break;
    case COM_TIOCSFLAGS: sc->sc_swflags = *static_cast<const int*>(data); break;
    case COM_TIOCMSET:
    case COM_TIOCMBIS:
    case COM_TIOCMBIC: error = ucycom_modem(sc, cmd, *static_cast<const int*>(data)); break;
    case COM_TIOCMGET: *static_cast<int*>(data) = ucycom_tiocm(sc); break;
    default: error = EPASSTHROUGH; break;
    }
    splx(s);
    return error;
}

}  // namespace

int ucycom_match(device_t, struct cfdata*, void* aux) {
    const struct uhidev_attach_arg* uha = static_cast<struct uhidev_attach_arg*>(aux);
    return usb_lookup(ucycom_devs, uha->uiaa->vendor, uha->uiaa->product) != nullptr ? UMATCH_VENDOR_PRODUCT
                                                                                     : UMATCH_NONE;
}

// Binds the softc to its report identifier, takes the report sizes from the descriptor and creates
// the tty. Nothing is sent to the device; that waits for the first open.
void ucycom_attach(device_t, device_t self, void* aux) {
    struct ucycom_softc* sc = static_cast<struct ucycom_softc*>(device_private(self));
    struct uhidev_attach_arg* uha = static_cast<struct uhidev_attach_arg*>(aux);
    sc->sc_hdev.sc_dev = self;
    sc->sc_hdev.sc_parent = uha->parent;
    sc->sc_hdev.sc_report_id = static_cast<uint8_t>(uha->reportid);
    sc->sc_hdev.sc_intr = ucycom_intr;
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    const uint8_t id = sc->sc_hdev.sc_report_id;
    sc->sc_isize = hid_report_size(desc, size, hid_input, id);
    sc->sc_osize = hid_report_size(desc, size, hid_output, id);
    sc->sc_fsize = hid_report_size(desc, size, hid_feature, id);
    sc->sc_msr = sc->sc_mcr = 0;
    struct tty* tp = tty_alloc();
    tp->drv_private = sc;
    tp->start_output = ucycomstart;
    tp->set_params = ucycomparam;
    sc->sc_tty = tp;
    tty_attach(tp);
    aprint_normal("\n");
}

// Marks the device as dying so that new calls are turned away; the teardown itself is left to
// ucycom_detach.
int ucycom_activate(device_t self, int act) {
    struct ucycom_softc* sc = static_cast<struct ucycom_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = true;
    return 0;
}

// Takes the terminal down in a fixed order: refuse new calls, drop carrier and flush so sleepers
// can leave, wait for the callers inside, revoke the device nodes, and free the tty last.
int ucycom_detach(device_t self, int) {
    struct ucycom_softc* sc = static_cast<struct ucycom_softc*>(device_private(self));
    struct tty* tp = sc->sc_tty;
    sc->sc_dying = true;
    const int s = splsoftnet();
    if (tp != nullptr) {
        mutex_spin_enter(&tty_lock);
        tp->state &= ~TTY_CARRIER;
        // With CLOCAL left on, the tty would go on ignoring the missing carrier and a sleeper
        // might not give up.
        tp->termios.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CFLOWDCD);
        ttyflush(tp, FREAD_DIR | FWRITE_DIR);
        mutex_spin_exit(&tty_lock);
    }
    // Only while an entry point is inside; the last to leave wakes us.
    if (--sc->sc_refcnt >= 0) usb_detach_waitold(self);
    splx(s);
    const int maj = cdevsw_lookup_major(&ucycom_cdevsw);
    const int mn = device_unit(self);
    // The plain, dial-out and call-unit nodes have separate minors, so each is revoked by itself.
    // This comes before the tty is freed because ucycomclose still uses it.
    vdevgone(maj, mn, mn, VCHR);
    vdevgone(maj, mn | static_cast<int>(kDialoutMask), mn | static_cast<int>(kDialoutMask), VCHR);
    vdevgone(maj, mn | static_cast<int>(kCallunitMask), mn | static_cast<int>(kCallunitMask), VCHR);
    if (tp != nullptr) {
        tty_detach(tp);
        tty_free(tp);
        sc->sc_tty = nullptr;
    }
    return 0;
}

struct cfattach ucycom_ca = {"ucycom", {}, sizeof(struct ucycom_softc), DEVF_PRIV_ALLOC, ucycom_match, ucycom_attach,
                             ucycom_detach, ucycom_activate, nullptr, nullptr};

int ucycomopen(dev_t dev, int flag, int, struct lwp* l) {
    struct ucycom_softc* sc = ucycom_lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    if (!device_is_active(sc->sc_hdev.sc_dev)) return ENXIO;
    struct tty* tp = sc->sc_tty;
    if (kauth_authorize_device_tty(cred_of(l), KAUTH_DEVICE_TTY_OPEN, tp) != 0) return EBUSY;
    // Not counted: an open may wait for carrier as long as it likes, and a
    // detach hangs the line up under it.
    int s = spltty();
    // Setup runs only when the tty is not open and nobody is waiting in open; a second opener
    // arriving during a carrier wait finds the device already prepared.
    if ((tp->state & TTY_OPEN) == 0 && tp->open_waiters == 0) {
        const int error = ucycom_first_open(sc, dev);
        if (error != 0) {
            splx(s);
            return error;
        }
    }
    splx(s);
    int error = ttyopen(tp, (devsw_minor(dev) & kDialoutMask) != 0, (flag & 0x4) != 0);
    if (error == 0) error = ttyldisc_open(tp, dev);
    if (error != 0) {
        s = spltty();
        // A failed open undoes the setup only if no one else holds the tty open or waits for it.
        if ((tp->state & TTY_OPEN) == 0 && tp->open_waiters == 0) ucycom_cleanup(sc);
        splx(s);
    }
    return error;
}

// Does not test sc_dying, so a close during detach still runs its course. The line discipline is
// closed before the tty, and the hardware is released once neither an open nor a waiting opener
// remains.
int ucycomclose(dev_t dev, int flag, int, struct lwp*) {
    struct ucycom_softc* sc = ucycom_lookup(dev);
    if (sc == nullptr || sc->sc_tty == nullptr) return 0;
    struct tty* tp = sc->sc_tty;
    if ((tp->state & TTY_OPEN) == 0) return 0;
    ++sc->sc_refcnt;
    (void)ttyldisc_close(tp, flag);
    (void)ttyclose(tp);
    if ((tp->state & TTY_OPEN) == 0 && tp->open_waiters == 0) ucycom_cleanup(sc);
    ucycom_unref(sc);
    return 0;
}

int ucycomread(dev_t dev, struct uio* uio, int flag) {
    return usb_tty_call<ucycom_softc, ucycom_lookup, ucycom_unref>(dev, EIO,
        [&](struct tty* tp) { return ttyldisc_read(tp, uio, flag); });
}

int ucycomwrite(dev_t dev, struct uio* uio, int flag) {
    return usb_tty_call<ucycom_softc, ucycom_lookup, ucycom_unref>(dev, EIO,
        [&](struct tty* tp) { return ttyldisc_write(tp, uio, flag); });
}

int ucycompoll(dev_t dev, int events, struct lwp* l) {
    // Poll returns an event mask, not an error number, hence POLLHUP where read and write pass
    // EIO.
    return usb_tty_call<ucycom_softc, ucycom_lookup, ucycom_unref>(dev, POLLHUP,
        [&](struct tty* tp) { return ttyldisc_poll(tp, events, l); });
}

struct tty* ucycomtty(dev_t dev) {
    struct ucycom_softc* sc = ucycom_lookup(dev);
    return sc != nullptr ? sc->sc_tty : nullptr;
}

// Nothing is aborted here: a report already handed to the pipe ends in ucycomwritecb, which clears
// TTY_BUSY.
void ucycomstop(struct tty*, int) {}

int ucycomioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct ucycom_softc* sc = ucycom_lookup(dev);
    if (sc == nullptr || sc->sc_dying || sc->sc_tty == nullptr) return EIO;
    // Counted across the whole command, so a detach waits until the tty and softc are no longer in
    // use here.
    ++sc->sc_refcnt;
    const int error = ucycom_do_ioctl(sc, cmd, data, flag, l);
    ucycom_unref(sc);
    return error;
}
