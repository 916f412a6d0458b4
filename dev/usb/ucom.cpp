// The USB serial terminal layer: a terminal over one port of a USB serial
// adapter (see ucomvar.h).  One bulk-in and one bulk-out buffer per port;
// received data goes to the line discipline from the read completion (or
// the soft interrupt once input is released), output leaves the tty's
// queue only when its transfer completed.

#include "dev/usb/ucomvar.h"

#include <machine/intr.h>

#include "dev/ic/comvar.h"
#include "dev/usb/usb_tty.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/rnd.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/timepps.h"
#include "sys/timetc.h"
#include "sys/tty.h"

// Moves bytes between a terminal and an adapter's bulk pipes, with the adapter's own methods
// called for headers, line settings and modem lines. The first open programs the chip, opens the
// pipes and starts a read; the read completion feeds the line discipline and resubmits the buffer
// once it is drained. For output, ucomstart fills the free buffer and schedules the soft
// interrupt, which submits it, and the completion removes the sent bytes from the tty queue and
// starts the next run. sc_opening serialises opens, sc_dying turns work away during detach, and
// sc_refcnt makes detach wait for callers still inside.
extern int hz;

namespace {

// Terminal settings of a first open.
constexpr int kDefaultSpeed = 9600;
// HUPCL is on by default, so the last close drops DTR in ucom_cleanup unless later settings or a
// soft-carrier flag clear it.
constexpr tcflag_t kDefaultCflag = CREAD | CS8 | HUPCL;  // 0x4b00
// While one of these bits is set ucomstart takes nothing from the output queue.
constexpr uint32_t kTsNoStart = TTY_BUSY | TTY_TIMEOUT | TTY_STOPPED;
// If this bit is set when a write finishes, the completion clears it and leaves the output queue
// alone instead of removing the sent bytes.
constexpr uint32_t kTsFlush = 0x20;
constexpr int kOpenPriority = 16;
// Received bytes handed to the terminal discipline at once.
constexpr uint32_t kInputRun = 32;

// Modem-control byte.
constexpr uint8_t kMcrDtr = MCR_DTR, kMcrRts = MCR_RTS;

// For input, ub_index is the next byte to deliver and ub_len the end of the data. For output,
// ub_index 0 means waiting to be submitted and ub_index equal to ub_len means on the wire. ub_data
// belongs to ub_xfer and goes away with it, so it is never freed by itself.
struct ucom_buffer {
    ucom_buffer* ub_next;
    usbd_xfer_handle ub_xfer;
    uint8_t* ub_data;
    uint32_t ub_len;
    uint32_t ub_index;
};

// A FIFO of buffers (a port has one of each kind, so at most one entry).
struct ucom_queue {
    ucom_buffer* head = nullptr;
    ucom_buffer* tail = nullptr;
    void init() { head = tail = nullptr; }
    bool empty() const { return head == nullptr; }
    void append(ucom_buffer* b) {
        b->ub_next = nullptr;
        if (tail != nullptr) tail->ub_next = b;
        else head = b;
        tail = b;
    }
    // Unlinks b wherever it stands and does nothing if it is not queued. The walk keeps the entry
    // before b because the tail has to move back to it, or to null when b was the only entry.
    void remove(ucom_buffer* b) {
        ucom_buffer** pp = &head;
        ucom_buffer* prev = nullptr;
        for (; *pp != nullptr && *pp != b; pp = &(*pp)->ub_next) prev = *pp;
        if (*pp == nullptr) return;
        *pp = b->ub_next;
        if (tail == b) tail = prev;
        b->ub_next = nullptr;
    }
    ucom_buffer* remove_head() {
        ucom_buffer* b = head;
        if (b != nullptr) {
            head = b->ub_next;
            if (head == nullptr) tail = nullptr;
            b->ub_next = nullptr;
        }
        return b;
    }
};

}  // namespace

// Zeroed at attach, so the pipes, transfers, queues and counters start out empty. The pipe and
// transfer pointers are set back to null whenever they are released; cleanup and detach both rely
// on that to avoid a double release.
struct ucom_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    int sc_bulkin_no;
    usbd_pipe_handle sc_bulkin_pipe;
    // Bytes asked for in each read; sc_ibufsizepad is the size actually allocated for the buffer.
    uint32_t sc_ibufsize;
    uint32_t sc_ibufsizepad;
    int sc_bulkout_no;
    usbd_pipe_handle sc_bulkout_pipe;
    uint32_t sc_obufsize;
    // Bytes of adapter header in front of each output payload. They are counted in the transfer
    // but were never in the tty queue.
    uint32_t sc_opkthdrlen;
    ucom_buffer sc_ibuff;
    ucom_buffer sc_obuff;
    // Holds the input buffer while its read is pending; sc_ibuff_full holds it while received
    // bytes wait for the line discipline.
    ucom_queue sc_ibuff_empty;
    ucom_queue sc_ibuff_full;
    ucom_queue sc_obuff_free;
    ucom_queue sc_obuff_full;
    void* sc_si;
    const struct ucom_methods* sc_methods;
    void* sc_parent;
    int sc_portno;
    struct tty* sc_tty;
    uint8_t sc_lsr;
    uint8_t sc_msr;
    // Shadow of the modem-control lines as the TIOCM commands left them. The DTR and RTS raised at
    // first open are not recorded here.
    uint8_t sc_mcr;
    // Set by ucomhwiflow while the delivery loops run, hence volatile; they test it before each
    // run or byte.
    volatile uint8_t sc_rx_stopped;
    // Tells the soft interrupt that input delivery has to be resumed.
    uint8_t sc_rx_unblock;
    int sc_swflags;
    // Nonzero while one open is setting up the port; its address is also the sleep channel for
    // other opens.
    uint8_t sc_opening;
    // Callers inside the entry points. Detach takes one away for itself, so the count goes below
    // zero only once detach has begun and the last caller is gone.
    int sc_refcnt;
    uint8_t sc_dying;
    struct pps_state sc_pps_state;
    krndsource_t sc_rndsource;
};

// The read completion; outside the anonymous namespace so that the
// receive bench can name it.
void ucomreadcb(usbd_xfer_handle xfer, usbd_private_handle p, usbd_status status);

namespace {

struct ucom_softc* ucom_of(struct tty* tp) { return static_cast<struct ucom_softc*>(tp->drv_private); }

// The mask drops the dial-out and call-unit bits of the minor, so all the device nodes of a port
// reach the same softc.
struct ucom_softc* ucom_lookup(dev_t dev) {
    device_t self = device_find_by_driver_unit("ucom", static_cast<int>(devsw_minor(dev) & UCOMUNIT_MASK));
    return self != nullptr ? static_cast<struct ucom_softc*>(device_private(self)) : nullptr;
}

kauth_cred_t cred_of(struct lwp* l) { return l != nullptr ? l->l_cred : kauth_cred_get(); }

// With one reader inside, the count is 1; detach lowers it to 0 and waits, and the reader's
// release makes it -1 and wakes detach.
void ucom_unref(struct ucom_softc* sc) {
    if (--sc->sc_refcnt < 0) usb_detach_wakeupold(sc->sc_dev);
}

void ucom_set(struct ucom_softc* sc, int reg, int onoff) {
    if (sc->sc_methods->ucom_set != nullptr) sc->sc_methods->ucom_set(sc->sc_parent, sc->sc_portno, reg, onoff);
}

void ucom_dtr(struct ucom_softc* sc, int onoff) { ucom_set(sc, UCOM_SET_DTR, onoff); }
void ucom_rts(struct ucom_softc* sc, int onoff) { ucom_set(sc, UCOM_SET_RTS, onoff); }
void ucom_break(struct ucom_softc* sc, int onoff) { ucom_set(sc, UCOM_SET_BREAK, onoff); }

// The shadow byte is updated first, and the lines are then driven from the result, not from the
// request's bits.
void tiocm_to_ucom(struct ucom_softc* sc, unsigned long how, int ttybits) {
    sc->sc_mcr = com_tiocm_apply(sc->sc_mcr, how, ttybits);
    // Only the lines the request names are driven (TIOCMSET names both).
    if (how == COM_TIOCMSET || (ttybits & COM_TIOCM_DTR) != 0) ucom_dtr(sc, (sc->sc_mcr & kMcrDtr) != 0);
    if (how == COM_TIOCMSET || (ttybits & COM_TIOCM_RTS) != 0) ucom_rts(sc, (sc->sc_mcr & kMcrRts) != 0);
}

// Releases the pipes and buffers of a port no longer open; drops DTR
// first when the line hangs up on close.
void ucom_cleanup(struct ucom_softc* sc) {
    // Safe to call with the pipes and transfers partly or wholly absent, as after a failed first
    // open, because each one is tested and then set to null.
    struct tty* tp = sc->sc_tty;
    if ((tp->termios.c_cflag & HUPCL) != 0) {
        ucom_dtr(sc, 0);
        // The other end sees the line drop before it may rise again.
        (void)kpause("ttycls", false, hz, nullptr);
    }
    // Aborting ends the pending read with a cancelled status, which ucomreadcb takes as a sign not
    // to resubmit. The transfers may be freed only after this, since the pipe could still be using
    // them.
    if (sc->sc_bulkin_pipe != nullptr) {
        (void)usbd_abort_pipe(sc->sc_bulkin_pipe);
        (void)usbd_close_pipe(sc->sc_bulkin_pipe);
        sc->sc_bulkin_pipe = nullptr;
    }
    if (sc->sc_bulkout_pipe != nullptr) {
        (void)usbd_abort_pipe(sc->sc_bulkout_pipe);
        (void)usbd_close_pipe(sc->sc_bulkout_pipe);
        sc->sc_bulkout_pipe = nullptr;
    }
    if (sc->sc_ibuff.ub_xfer != nullptr) {
        (void)usbd_free_xfer(sc->sc_ibuff.ub_xfer);
        sc->sc_ibuff.ub_xfer = nullptr;
        sc->sc_ibuff.ub_data = nullptr;
    }
    if (sc->sc_obuff.ub_xfer != nullptr) {
        (void)usbd_free_xfer(sc->sc_obuff.ub_xfer);
        sc->sc_obuff.ub_xfer = nullptr;
        sc->sc_obuff.ub_data = nullptr;
    }
}

void ucomwritecb(usbd_xfer_handle xfer, usbd_private_handle p, usbd_status status);
void ucom_submit_write(struct ucom_softc* sc, ucom_buffer* ub);

// A read has no timeout because a quiet line is normal, and short transfers are accepted because
// serial data rarely fills the buffer.
usbd_status ucomsubmitread(struct ucom_softc* sc, ucom_buffer* ub) {
    usbd_setup_xfer(ub->ub_xfer, sc->sc_bulkin_pipe, sc, ub->ub_data, sc->sc_ibufsize,
                    USBD_SHORT_XFER_OK | USBD_NO_COPY, USBD_NO_TIMEOUT, ucomreadcb);
    // Queued before the start: the completion takes the head of the queue.
    sc->sc_ibuff_empty.append(ub);
    const usbd_status err = usbd_transfer(ub->ub_xfer);
    // A started transfer reports USBD_IN_PROGRESS; any other result is handled as a failed start,
    // and the buffer is unlinked so that no completion picks it up.
    if (err != USBD_IN_PROGRESS) {
        sc->sc_ibuff_empty.remove(ub);
        kern::printf("ucomsubmitread: err=%s\n", usbd_errstr(err));
        return err;
    }
    return USBD_NORMAL_COMPLETION;
}

// Hands held input to the line discipline while input is not stopped;
// a drained buffer goes back to the device.
void ucom_read_complete(struct ucom_softc* sc) {
    struct tty* tp = sc->sc_tty;
    ucom_buffer* ub;
    while ((ub = sc->sc_ibuff_full.head) != nullptr && !sc->sc_rx_stopped) {
        const int s = spltty();
        if (tp->disc->ld_input == ttyinput) {
            // The terminal discipline takes runs at once and refuses none;
            // short runs keep what arrives after input stops in the buffer.
            while (ub->ub_index < ub->ub_len && !sc->sc_rx_stopped) {
                // A 100-byte transfer goes in as runs of 32, 32, 32 and 4. If input stops during
                // the second run, ub_index is 64 and the other 36 bytes wait in the buffer.
                const uint32_t left = ub->ub_len - ub->ub_index;
                const uint32_t n = left < kInputRun ? left : kInputRun;
                (void)ttyinput_buf(ub->ub_data + ub->ub_index, static_cast<int>(n), tp);
                ub->ub_index += n;
            }
        }
        // Serves other line disciplines byte by byte. After the run loop above it finds nothing to
        // do, since that loop ends only when the data is used up or input is stopped.
        while (ub->ub_index < ub->ub_len && !sc->sc_rx_stopped) {
            // Overflow: the rest of this transfer is lost, not the next one.
            if (ttyldisc_rint(ub->ub_data[ub->ub_index], tp) == -1) {
                ub->ub_index = ub->ub_len;
                break;
            }
            ++ub->ub_index;
        }
        splx(s);
        // Bytes are left only when input was stopped. The buffer stays at the head of the full
        // queue and delivery later resumes at ub_index.
        if (ub->ub_index < ub->ub_len) break;
        (void)sc->sc_ibuff_full.remove_head();
        (void)ucomsubmitread(sc, ub);
    }
    // Stays set while data is held, so that the next soft interrupt tries again.
    sc->sc_rx_unblock = !sc->sc_ibuff_full.empty();
}

}  // namespace

void ucomreadcb(usbd_xfer_handle xfer, usbd_private_handle p, usbd_status status) {
    auto* sc = static_cast<struct ucom_softc*>(p);
    struct tty* tp = sc->sc_tty;
    // The port has one input buffer, so the head of the queue is the one whose read just finished.
    ucom_buffer* ub = sc->sc_ibuff_empty.remove_head();
    if (ub == nullptr) return;
    // None of these cases resubmits the buffer. A cancelled read comes from an abort and ends
    // quietly; a lost device also pushes a newline and wakes sleeping readers.
    if (status == USBD_CANCELLED || status == USBD_IOERROR || sc->sc_dying) {
        ub->ub_index = 0;
        ub->ub_len = 0;
        if (status != USBD_CANCELLED) {
            // Readers notice that the port went away.
            const int s = spltty();
            (void)ttyldisc_rint('\n', tp);
            mutex_spin_enter(&tty_lock);
            ttwakeup(tp);
            mutex_spin_exit(&tty_lock);
            splx(s);
        }
        return;
    }
    // The stall is cleared with the asynchronous call because a completion must not sleep, and the
    // same buffer is then queued for another read.
    if (status == USBD_STALLED) {
        (void)usbd_clear_endpoint_stall_async(sc->sc_bulkin_pipe);
        (void)ucomsubmitread(sc, ub);
        return;
    }
    if (status != USBD_NORMAL_COMPLETION) {
        kern::printf("ucomreadcb: wonky status=%s\n", usbd_errstr(status));
        return;
    }
    void* buf = nullptr;
    uint32_t cc = 0;
    usbd_get_xfer_status(xfer, nullptr, &buf, &cc, nullptr);
    rnd_add_uint32(&sc->sc_rndsource, cc);
    if (sc->sc_opening) {
        // The port is still being set up: what came is dropped.
        (void)ucomsubmitread(sc, ub);
        return;
    }
    auto* cp = static_cast<uint8_t*>(buf);
    // The adapter may move cp past its own header. cc is then taken as the end offset from the
    // start of the buffer, not as a count from cp: 64 bytes with a 2-byte header give index 2 and
    // length 64, so 62 bytes are delivered. The lower bound on ub_len makes a header-only transfer
    // come out empty.
    if (sc->sc_methods->ucom_read != nullptr) {
        sc->sc_methods->ucom_read(sc->sc_parent, sc->sc_portno, &cp, &cc);
        const uint32_t at = static_cast<uint32_t>(cp - ub->ub_data);
        ub->ub_index = at;
        ub->ub_len = cc > at ? cc : at;
    } else {
        ub->ub_index = 0;
        ub->ub_len = cc;
    }
    sc->sc_ibuff_full.append(ub);
    ucom_read_complete(sc);
}

namespace {

// Takes both the immediate result of usbd_transfer and the later completion status, so a write
// that fails to start is finished the same way as one that fails on the wire. ub must be the head
// of sc_obuff_full.
void ucom_write_status(struct ucom_softc* sc, ucom_buffer* ub, usbd_status err) {
    struct tty* tp = sc->sc_tty;
    // Stands when the write failed: the whole buffer then counts as sent and its bytes leave the
    // tty queue, so they are not tried again.
    uint32_t cc = ub->ub_len;
    switch (err) {
    // Marks the buffer as on the wire, which keeps the soft interrupt from submitting it twice.
    case USBD_IN_PROGRESS: ub->ub_index = ub->ub_len; return;
    // Index 0 marks the buffer as unsent and the soft interrupt submits it again. TTY_BUSY stays
    // set and the bytes stay in the tty queue.
    case USBD_STALLED:
        ub->ub_index = 0;
        softint_schedule(sc->sc_si);
        return;
    case USBD_NORMAL_COMPLETION:
        usbd_get_xfer_status(ub->ub_xfer, nullptr, nullptr, &cc, nullptr);
        rnd_add_uint32(&sc->sc_rndsource, cc);
        break;
    default: break;
    }
    (void)sc->sc_obuff_full.remove_head();
    sc->sc_obuff_free.append(ub);
    mutex_spin_enter(&tty_lock);
    tp->state &= ~TTY_BUSY;
    if ((tp->state & kTsFlush) != 0) {
        tp->state &= ~kTsFlush;
    } else {
        // Only payload bytes came from the queue: 64 bytes sent with a 1-byte header remove 63. A
        // transfer no longer than the header removes none.
        const uint32_t hdr = sc->sc_opkthdrlen;
        ndflush(&tp->out_queue, cc > hdr ? static_cast<int>(cc - hdr) : 0);
    }
    mutex_spin_exit(&tty_lock);
    // After a cancel, an I/O error or the start of a detach nothing new is submitted, as the pipe
    // is going away or gone.
    if (err != USBD_CANCELLED && err != USBD_IOERROR && !sc->sc_dying) {
        if (ucom_buffer* next = sc->sc_obuff_full.head; next != nullptr && next->ub_index == 0) {
            usbd_setup_xfer(next->ub_xfer, sc->sc_bulkout_pipe, sc, next->ub_data, next->ub_len, USBD_NO_COPY,
                            USBD_NO_TIMEOUT, ucomwritecb);
            // The call recurses only if this submission fails at once, and each failure takes a
            // buffer off the queue, so it ends.
            ucom_write_status(sc, next, usbd_transfer(next->ub_xfer));
        }
        (void)ttyldisc_start(tp);
    }
}

void ucom_submit_write(struct ucom_softc* sc, ucom_buffer* ub) {
    usbd_setup_xfer(ub->ub_xfer, sc->sc_bulkout_pipe, sc, ub->ub_data, ub->ub_len, USBD_NO_COPY, USBD_NO_TIMEOUT,
                    ucomwritecb);
    ucom_write_status(sc, ub, usbd_transfer(ub->ub_xfer));
}

// Raises to the terminal level around the queue and tty changes. The finished write is found as
// the head of the full queue, not through the transfer handle.
void ucomwritecb(usbd_xfer_handle, usbd_private_handle p, usbd_status status) {
    auto* sc = static_cast<struct ucom_softc*>(p);
    const int s = spltty();
    if (ucom_buffer* ub = sc->sc_obuff_full.head; ub != nullptr) ucom_write_status(sc, ub, status);
    splx(s);
}

// Does the work that ucomstart, a stalled write and ucomhwiflow put off: submitting a waiting
// buffer and resuming held input. It ignores a terminal that is not open.
void ucom_softintr(void* arg) {
    auto* sc = static_cast<struct ucom_softc*>(arg);
    struct tty* tp = sc->sc_tty;
    if (tp == nullptr || (tp->state & TTY_OPEN) == 0) return;
    const int s = spltty();
    // A buffer already on the wire has its index at its length and is skipped here.
    if (ucom_buffer* ub = sc->sc_obuff_full.head; ub != nullptr && ub->ub_index == 0) ucom_submit_write(sc, ub);
    if (sc->sc_rx_unblock) ucom_read_complete(sc);
    splx(s);
}

// Copies output into the free buffer and leaves the submission to the soft interrupt. The bytes
// stay in the tty queue until the write completes.
void ucomstart(struct tty* tp) {
    struct ucom_softc* sc = ucom_of(tp);
    if (sc == nullptr || sc->sc_dying) return;
    const int s = spltty();
    if ((tp->state & kTsNoStart) != 0 || !ttypull(tp)) {
        splx(s);
        return;
    }
    uint8_t* data = tp->out_queue.cl_head;
    // Counts only the bytes lying in one piece from the head, so output that wraps around the end
    // of the queue takes more than one transfer.
    const int n = ndqb(&tp->out_queue, 0);
    if (data == nullptr || n <= 0) {
        splx(s);
        return;
    }
    // The completion clears TTY_BUSY and starts output again, so nothing is lost by returning
    // here.
    if (sc->sc_obuff_free.empty()) {
        tp->state |= TTY_BUSY;
        splx(s);
        return;
    }
    ucom_buffer* ub = sc->sc_obuff_free.remove_head();
    // With a single buffer this is set for each write. It has to be: the bytes being sent are
    // still at the head of the queue, and another start would send them twice.
    if (sc->sc_obuff_free.empty()) tp->state |= TTY_BUSY;
    // With 300 bytes queued and a 256-byte payload limit, 256 go now and 44 wait for the
    // completion. An adapter's write method may then change cnt, which becomes the length of the
    // transfer.
    uint32_t cnt = static_cast<uint32_t>(n) > sc->sc_obufsize ? sc->sc_obufsize : static_cast<uint32_t>(n);
    if (sc->sc_methods->ucom_write != nullptr)
        sc->sc_methods->ucom_write(sc->sc_parent, sc->sc_portno, ub->ub_data, data, &cnt);
    else
        libkern::memcpy(ub->ub_data, data, cnt);
    ub->ub_len = cnt;
    ub->ub_index = 0;
    sc->sc_obuff_full.append(ub);
    softint_schedule(sc->sc_si);
    splx(s);
}

int ucomparam(struct tty* tp, struct termios* t) {
    struct ucom_softc* sc = ucom_of(tp);
    if (sc == nullptr || sc->sc_dying) return EIO;
    // Separate input and output speeds are refused; an input speed of 0 means the same as output.
    if (t->in_speed != 0 && t->in_speed != t->out_speed) return EINVAL;
    // Soft carrier forces CLOCAL on and HUPCL off whatever the caller asked. This comes before the
    // comparison below, so that the forced flags are what gets compared and stored.
    if ((sc->sc_swflags & TIOCFLAG_SOFTCAR) != 0) {
        t->c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        t->c_cflag |= CLOCAL;
    }
    // Unchanged settings never reach the chip.
    if (tp->termios.out_speed == t->out_speed && tp->termios.c_cflag == t->c_cflag) return 0;
    // The terminal keeps its old settings until the chip took the new ones.
    if (sc->sc_methods->ucom_param != nullptr) {
        const int error = sc->sc_methods->ucom_param(sc->sc_parent, sc->sc_portno, t);
        if (error != 0) return error;
    }
    // Input speed is stored as 0, following output. The carrier state is then passed on again,
    // because a change of CLOCAL can alter what it means to the terminal.
    tp->termios.in_speed = 0;
    tp->termios.out_speed = t->out_speed;
    tp->termios.c_cflag = t->c_cflag;
    (void)ttyldisc_modem(tp, (sc->sc_msr & UMSR_DCD) != 0);
    return 0;
}

// Stopping only sets the flag that the delivery loops test. Letting go schedules the soft
// interrupt, and only if input had been stopped. The result is 1 when the request was taken and 0
// when there is no port.
int ucomhwiflow(struct tty* tp, int block) {
    struct ucom_softc* sc = ucom_of(tp);
    if (sc == nullptr) return 0;
    const uint8_t old = sc->sc_rx_stopped;
    sc->sc_rx_stopped = block != 0;
    if (old && !block) {
        sc->sc_rx_unblock = 1;
        softint_schedule(sc->sc_si);
    }
    return 1;
}

// The output area: a whole payload and the header the adapter puts
// before it.
uint32_t obuf_bytes(const struct ucom_softc* sc) { return sc->sc_obufsize + sc->sc_opkthdrlen; }

// Opens the pipes and puts the first read on the wire; an error number
// with everything opened here released again.
int ucom_open_pipes(struct ucom_softc* sc) {
    if (usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_bulkin_no), USBD_EXCLUSIVE_USE,
                       &sc->sc_bulkin_pipe) != USBD_NORMAL_COMPLETION) {
        sc->sc_bulkin_pipe = nullptr;
        return EIO;
    }
    // The input pipe is already open here, so this failure has to close it again.
    if (usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(sc->sc_bulkout_no), USBD_EXCLUSIVE_USE,
                       &sc->sc_bulkout_pipe) != USBD_NORMAL_COMPLETION) {
        sc->sc_bulkout_pipe = nullptr;
        (void)usbd_close_pipe(sc->sc_bulkin_pipe);
        sc->sc_bulkin_pipe = nullptr;
        return EIO;
    }
    // Flags and queues may still hold the state of an earlier open, such as a buffer left on a
    // queue, and are reset before the read starts.
    sc->sc_rx_unblock = 0;
    sc->sc_rx_stopped = 0;
    libkern::memset(&sc->sc_ibuff, 0, sizeof sc->sc_ibuff);
    libkern::memset(&sc->sc_obuff, 0, sizeof sc->sc_obuff);
    sc->sc_ibuff_empty.init();
    sc->sc_ibuff_full.init();
    sc->sc_obuff_free.init();
    sc->sc_obuff_full.init();
    int error = 0;
    ucom_buffer* ib = &sc->sc_ibuff;
    ucom_buffer* ob = &sc->sc_obuff;
    // The steps run in order and the first failure picks the error. The read is on the wire before
    // the output buffer exists; bytes arriving this early are dropped because sc_opening is still
    // set.
    if ((ib->ub_xfer = usbd_alloc_xfer(sc->sc_udev)) == nullptr ||
        (ib->ub_data = static_cast<uint8_t*>(usbd_alloc_buffer(ib->ub_xfer, sc->sc_ibufsizepad))) == nullptr) {
        error = ENOMEM;
    } else if (ucomsubmitread(sc, ib) != USBD_NORMAL_COMPLETION) {
        error = EIO;
    } else if ((ob->ub_xfer = usbd_alloc_xfer(sc->sc_udev)) == nullptr ||
               (ob->ub_data = static_cast<uint8_t*>(usbd_alloc_buffer(ob->ub_xfer, obuf_bytes(sc)))) == nullptr) {
        error = ENOMEM;
    } else {
        // The output buffer becomes available only when everything else has succeeded.
        sc->sc_obuff_free.append(ob);
        return 0;
    }
    (void)usbd_abort_pipe(sc->sc_bulkin_pipe);
    // The abort just above takes back a read that may have started, so the transfer is idle when
    // it is freed.
    if (ib->ub_xfer != nullptr) (void)usbd_free_xfer(ib->ub_xfer);
    (void)usbd_abort_pipe(sc->sc_bulkout_pipe);
    if (ob->ub_xfer != nullptr) (void)usbd_free_xfer(ob->ub_xfer);
    // Nulls keep a later cleanup or detach from freeing these again.
    ib->ub_xfer = ob->ub_xfer = nullptr;
    ib->ub_data = ob->ub_data = nullptr;
    (void)usbd_close_pipe(sc->sc_bulkin_pipe);
    (void)usbd_close_pipe(sc->sc_bulkout_pipe);
    sc->sc_bulkin_pipe = sc->sc_bulkout_pipe = nullptr;
    return error;
}

void ucom_open_done(struct ucom_softc* sc, int s) {
    // The flag is cleared before the wakeup, because the sleepers in ucomopen test it again when
    // they run.
    sc->sc_opening = 0;
    wakeup(&sc->sc_opening);
    splx(s);
}

// First open: settings, modem lines, pipes.  Runs at the terminal level
// with the opening flag set.
int ucom_first_open(struct ucom_softc* sc, dev_t dev) {
    struct tty* tp = sc->sc_tty;
    tp->device = dev;
    if (sc->sc_methods->ucom_open != nullptr) {
        const int error = sc->sc_methods->ucom_open(sc->sc_parent, sc->sc_portno);
        if (error != 0) {
            ucom_cleanup(sc);
            return error;
        }
    }
    // Reads the current carrier state before ucomparam passes it to the terminal.
    ucom_status_change(sc);
    mutex_spin_enter(&timecounter_lock);
    libkern::memset(&sc->sc_pps_state, 0, sizeof sc->sc_pps_state);
    sc->sc_pps_state.ppscap = PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
    pps_init(&sc->sc_pps_state);
    mutex_spin_exit(&timecounter_lock);

    struct termios t;
    libkern::memset(&t, 0, sizeof t);
    t.in_speed = 0;
    t.out_speed = kDefaultSpeed;
    t.c_cflag = kDefaultCflag | com_swflags_cflag(sc->sc_swflags);
    // Speed 0 recorded: ucomparam sees a change and programs the chip.
    tp->termios.out_speed = 0;
    (void)ucomparam(tp, &t);
    com_first_open_modes(tp);
    // Raised whether or not carrier is there; the modem-control byte keeps
    // what the modem-bit commands set.
    ucom_dtr(sc, 1);
    ucom_rts(sc, 1);
    // The pipes come last, once speed and modem lines are set.
    return ucom_open_pipes(sc);
}

}  // namespace

// Returns UNCONF so that autoconfiguration reports a port no driver took.
int ucomprint(void* aux, const char* pnp) {
    const auto* uca = static_cast<const struct ucom_attach_args*>(aux);
    if (pnp != nullptr) aprint_normal("ucom at %s", pnp);
    if (uca->ucaa_portno != UCOM_UNK_PORTNO) aprint_normal(" portno %d", uca->ucaa_portno);
    return UNCONF;
}

int ucomsubmatch(device_t parent, struct cfdata* cf, const int* locs, void* aux) {
    const struct ucom_attach_args* uca = static_cast<const struct ucom_attach_args*>(aux);
    (void)uca;
    // Rejects only when both the configuration and the offered port name a number and the two
    // differ: a line for port 1 refuses port 2, while a wildcard goes on to the normal match.
    if (locs != nullptr && cf->cf_loc[UCOMBUSCF_PORTNO] != UCOMBUSCF_PORTNO_DEFAULT &&
        locs[UCOMBUSCF_PORTNO] != UCOMBUSCF_PORTNO_DEFAULT && cf->cf_loc[UCOMBUSCF_PORTNO] != locs[UCOMBUSCF_PORTNO])
        return 0;
    return config_match(parent, cf, aux);
}

void ucom_status_change(struct ucom_softc* sc) {
    struct tty* tp = sc->sc_tty;
    const uint8_t old_msr = sc->sc_msr;
    if (sc->sc_methods->ucom_get_status != nullptr) {
        sc->sc_methods->ucom_get_status(sc->sc_parent, sc->sc_portno, &sc->sc_lsr, &sc->sc_msr);
    } else {
        // An adapter that cannot report status is treated as having carrier, so that opens do not
        // wait for it forever.
        sc->sc_lsr = 0;
        sc->sc_msr = UMSR_DCD;
    }
    // Only a carrier change matters from here on; other status bits are stored without telling the
    // terminal.
    if (((old_msr ^ sc->sc_msr) & UMSR_DCD) == 0) return;
    const bool carrier = (sc->sc_msr & UMSR_DCD) != 0;
    mutex_spin_enter(&timecounter_lock);
    // The time is captured before the event is recorded, as pps_event works on the captured stamp.
    // Carrier rising is the assert edge and falling the clear edge.
    pps_capture(&sc->sc_pps_state);
    pps_event(&sc->sc_pps_state, carrier ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR);
    mutex_spin_exit(&timecounter_lock);
    if (tp->disc != nullptr) (void)ttyldisc_modem(tp, carrier);
}

// ---- Autoconfiguration.

namespace {

int ucom_match(device_t, struct cfdata*, void*) { return 1; }

void ucom_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct ucom_softc*>(device_private(self));
    const auto* uca = static_cast<const struct ucom_attach_args*>(aux);
    if (uca->ucaa_info != nullptr) aprint_normal(": %s", uca->ucaa_info);
    aprint_normal("\n");
    libkern::memset(sc, 0, sizeof *sc);
    sc->sc_dev = self;
    sc->sc_udev = uca->ucaa_device;
    sc->sc_iface = uca->ucaa_iface;
    sc->sc_bulkin_no = uca->ucaa_bulkin;
    sc->sc_bulkout_no = uca->ucaa_bulkout;
    sc->sc_ibufsize = uca->ucaa_ibufsize;
    sc->sc_ibufsizepad = uca->ucaa_ibufsizepad;
    sc->sc_obufsize = uca->ucaa_obufsize;
    sc->sc_opkthdrlen = uca->ucaa_opkthdrlen;
    sc->sc_methods = uca->ucaa_methods;
    sc->sc_parent = uca->ucaa_arg;
    sc->sc_portno = uca->ucaa_portno;
    sc->sc_si = softint_establish(SOFTINT_NET, ucom_softintr, sc);
    struct tty* tp = tty_alloc();
    // The hooks and drv_private are set before tty_attach, since the hooks find the softc through
    // drv_private.
    tp->start_output = ucomstart;
    tp->set_params = ucomparam;
    tp->hw_inflow = ucomhwiflow;
    tp->drv_private = sc;
    sc->sc_tty = tp;
    tty_attach(tp);
    rnd_attach_source(&sc->sc_rndsource, device_xname(self), RND_TYPE_TTY,
                      RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_TIME);
    // Lack of a power handler is only reported; the port works without it.
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

int ucom_detach(device_t self, int) {
    auto* sc = static_cast<struct ucom_softc*>(device_private(self));
    struct tty* tp = sc->sc_tty;
    // Set first, so that new opens and ioctls fail and the completions caused by the aborts below
    // do not restart transfers.
    sc->sc_dying = 1;
    pmf_device_deregister(self);
    if (sc->sc_bulkin_pipe != nullptr) (void)usbd_abort_pipe(sc->sc_bulkin_pipe);
    if (sc->sc_bulkout_pipe != nullptr) (void)usbd_abort_pipe(sc->sc_bulkout_pipe);
    const int s = splsoftnet();
    if (--sc->sc_refcnt >= 0) {
        // Entry points are still inside: hang the line up and wait for them.
        mutex_spin_enter(&tty_lock);
        // Clearing CLOCAL along with carrier makes the loss count even on a local line, and the
        // flush wakes those sleeping on the queues.
        tp->state &= ~TTY_CARRIER;
        tp->termios.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CFLOWDCD);
        ttyflush(tp, FREAD_DIR | FWRITE_DIR);
        mutex_spin_exit(&tty_lock);
        usb_detach_waitold(sc->sc_dev);
    }
    if (sc->sc_si != nullptr) softint_disestablish(sc->sc_si);
    sc->sc_si = nullptr;
    splx(s);
    // Revokes the three nodes of the port: plain, dial-out and call unit. This can run ucomclose,
    // which needs the tty, so the tty is freed only afterwards.
    const int maj = cdevsw_lookup_major(&ucom_cdevsw);
    const int mn = device_unit(self);
    vdevgone(maj, mn, mn, VCHR);
    vdevgone(maj, mn | UCOMDIALOUT_MASK, mn | UCOMDIALOUT_MASK, VCHR);
    vdevgone(maj, mn | UCOMCALLUNIT_MASK, mn | UCOMCALLUNIT_MASK, VCHR);
    tty_detach(tp);
    tty_free(tp);
    sc->sc_tty = nullptr;
    // A close forced by the revocation may already have released the pipes and transfers, hence
    // the null tests.
    if (sc->sc_bulkin_pipe != nullptr) {
        (void)usbd_close_pipe(sc->sc_bulkin_pipe);
        sc->sc_bulkin_pipe = nullptr;
    }
    if (sc->sc_bulkout_pipe != nullptr) {
        (void)usbd_close_pipe(sc->sc_bulkout_pipe);
        sc->sc_bulkout_pipe = nullptr;
    }
    if (sc->sc_ibuff.ub_xfer != nullptr) (void)usbd_free_xfer(sc->sc_ibuff.ub_xfer);
    if (sc->sc_obuff.ub_xfer != nullptr) (void)usbd_free_xfer(sc->sc_obuff.ub_xfer);
    sc->sc_ibuff.ub_xfer = sc->sc_obuff.ub_xfer = nullptr;
    rnd_detach_source(&sc->sc_rndsource);
    return 0;
}

// Only marks the port as dying; releasing anything is left to detach.
int ucom_activate(device_t self, int act) {
    auto* sc = static_cast<struct ucom_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    sc->sc_dying = 1;
    return 0;
}

}  // namespace

struct cfattach ucom_ca = {
    "ucom", {}, sizeof(struct ucom_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, ucom_match, ucom_attach,
    ucom_detach, ucom_activate, nullptr, nullptr,
};

// ---- The terminal device.

int ucomopen(dev_t dev, int flag, int, struct lwp* l) {
    struct ucom_softc* sc = ucom_lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    if (!device_is_active(sc->sc_dev)) return ENXIO;
    struct tty* tp = sc->sc_tty;
    if (kauth_authorize_device_tty(cred_of(l), KAUTH_DEVICE_TTY_OPEN, tp) != 0) return EBUSY;

    int s = spltty();
    while (sc->sc_opening) (void)tsleep(&sc->sc_opening, kOpenPriority, "ucomop", 0);
    // Tested again because the port may have gone away during the sleep.
    if (sc->sc_dying) {
        splx(s);
        return EIO;
    }
    sc->sc_opening = 1;
    // An open waiting for carrier has already set the port up, so it counts as much as a finished
    // one.
    if ((tp->state & TTY_OPEN) == 0 && tp->open_waiters == 0) {
        const int error = ucom_first_open(sc, dev);
        if (error != 0) {
            ucom_open_done(sc, s);
            return error;
        }
    }
    ucom_open_done(sc, s);

    // Runs after sc_opening is cleared, because it may sleep until carrier comes and other opens
    // must be able to get in meanwhile.
    int error = ttyopen(tp, (devsw_minor(dev) & UCOMDIALOUT_MASK) != 0, (flag & 0x4) != 0);
    if (error == 0) error = ttyldisc_open(tp, dev);
    if (error != 0) {
        s = spltty();
        tp->state &= ~TTY_BUSY;
        // Cleans up only when no other open holds the port or is waiting on it.
        if ((tp->state & TTY_OPEN) == 0 && tp->open_waiters == 0) ucom_cleanup(sc);
        splx(s);
    }
    return error;
}

int ucomclose(dev_t dev, int flag, int, struct lwp*) {
    struct ucom_softc* sc = ucom_lookup(dev);
    if (sc == nullptr || sc->sc_tty == nullptr) return 0;
    struct tty* tp = sc->sc_tty;
    if ((tp->state & TTY_OPEN) == 0) return 0;
    const int s = spltty();
    // Keeps detach waiting until the close is through, including the pause in ucom_cleanup.
    ++sc->sc_refcnt;
    (void)ttyldisc_close(tp, flag);
    (void)ttyclose(tp);
    // The last close may leave a dial-in open waiting for carrier.
    if ((tp->state & TTY_OPEN) == 0 && tp->open_waiters == 0) ucom_cleanup(sc);
    if (sc->sc_methods->ucom_close != nullptr) sc->sc_methods->ucom_close(sc->sc_parent, sc->sc_portno);
    ucom_unref(sc);
    splx(s);
    return 0;
}

int ucomread(dev_t dev, struct uio* uio, int flag) {
    return usb_tty_call<ucom_softc, ucom_lookup, ucom_unref>(dev, EIO,
        [&](struct tty* tp) { return ttyldisc_read(tp, uio, flag); });
}

int ucomwrite(dev_t dev, struct uio* uio, int flag) {
    return usb_tty_call<ucom_softc, ucom_lookup, ucom_unref>(dev, EIO,
        [&](struct tty* tp) { return ttyldisc_write(tp, uio, flag); });
}

int ucompoll(dev_t dev, int events, struct lwp* l) {
    // Poll returns an event mask, so the value passed here is POLLHUP where read and write pass an
    // error number.
    return usb_tty_call<ucom_softc, ucom_lookup, ucom_unref>(dev, POLLHUP,
        [&](struct tty* tp) { return ttyldisc_poll(tp, events, l); });
}

struct tty* ucomtty(dev_t dev) {
    struct ucom_softc* sc = ucom_lookup(dev);
    return sc != nullptr ? sc->sc_tty : nullptr;
}

// Takes nothing back: a write already submitted runs to its completion.
void ucomstop(struct tty*, int) {}

namespace {

// Picks out the commands handed to pps_ioctl, which needs timecounter_lock instead of the terminal
// level.
bool is_pps_cmd(unsigned long cmd) {
    return cmd == 0x20003101UL || cmd == 0x20003102UL || cmd == 0x80283103UL || cmd == 0x40283104UL ||
           cmd == 0x40043105UL || cmd == 0xc0303106UL;
}

// Offers the command to the line discipline, the tty layer and the adapter in turn, and handles it
// here only if each returned EPASSTHROUGH. A command unknown here too returns EPASSTHROUGH to the
// caller.
int ucom_do_ioctl(struct ucom_softc* sc, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct tty* tp = sc->sc_tty;
    int error = ttyldisc_ioctl(tp, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;
    error = ttioctl(tp, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;
    if (sc->sc_methods->ucom_ioctl != nullptr) {
        error = sc->sc_methods->ucom_ioctl(sc->sc_parent, sc->sc_portno, cmd, data, flag, l);
        if (error != EPASSTHROUGH) return error;
    }
    if (is_pps_cmd(cmd)) {
        mutex_spin_enter(&timecounter_lock);
        error = pps_ioctl(cmd, data, &sc->sc_pps_state);
        mutex_spin_exit(&timecounter_lock);
        return error;
    }
    // Changing the flags needs authorisation; reading them does not.
    if (cmd == COM_TIOCSFLAGS) {
        error = kauth_authorize_device_tty(cred_of(l), KAUTH_DEVICE_TTY2, tp);
        if (error != 0) return error;
    }
    error = 0;
    const int s = spltty();
    switch (cmd) {
    case COM_TIOCSBRK: ucom_break(sc, 1); break;
    case COM_TIOCCBRK: ucom_break(sc, 0); break;
    // Drives the line directly without touching sc_mcr, so TIOCMGET does not reflect it.
    case COM_TIOCSDTR: ucom_dtr(sc, 1); break;
    case COM_TIOCCDTR: ucom_dtr(sc, 0); break;
    case COM_TIOCGFLAGS: *static_cast<int*>(data) = sc->sc_swflags; break;
    // The new flags act at the next ucomparam call or first open, not at once.
    case COM_TIOCSFLAGS: sc->sc_swflags = *static_cast<const int*>(data); break;
    case COM_TIOCMSET:
    case COM_TIOCMBIS:
    case COM_TIOCMBIC: tiocm_to_ucom(sc, cmd, *static_cast<const int*>(data)); break;
    case COM_TIOCMGET: *static_cast<int*>(data) = com_lines_tiocm(sc->sc_mcr, sc->sc_msr); break;
    default: error = EPASSTHROUGH; break;
    }
    splx(s);
    return error;
}

}  // namespace

int ucomioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct ucom_softc* sc = ucom_lookup(dev);
    if (sc == nullptr || sc->sc_dying || sc->sc_tty == nullptr) return EIO;
    // Held across the whole command, since it may sleep in the layers below while detach begins.
    ++sc->sc_refcnt;
    const int error = ucom_do_ioctl(sc, cmd, data, flag, l);
    ucom_unref(sc);
    return error;
}

// Detach also looks up the major number through this table in order to revoke the nodes.
const struct cdevsw ucom_cdevsw = {
    .d_open = ucomopen,
    .d_close = ucomclose,
    .d_read = ucomread,
    .d_write = ucomwrite,
    .d_ioctl = ucomioctl,
    .d_stop = ucomstop,
    .d_tty = ucomtty,
    .d_poll = ucompoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = ttykqfilter,
    .d_discard = nullptr,
    .d_flag = DEVSW_TTY,
};
