// fcom: the host bridge's serial port as console and as a terminal.  See
// arch/cats/fcomvar.h.

#include "arch/cats/fcomvar.h"

#include <machine/intr.h>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "sys/tty.h"

// The bridge clock in Hz (50 MHz unless the boot block gives another).
extern u_int dc21285_fclk;

// Runs one UART along two paths that share program_line. The console path starts in fcomcnattach,
// which works before autoconfiguration through a private bus tag, and then polls for each
// character. The terminal path starts in fcom_attach, which claims the receive interrupt; an open
// then supplies the buffers and the tty. Input goes from fcom_rxintr into the current buffer, and
// fcom_softintr swaps buffers and feeds the line discipline. Output goes from the tty queue
// through fcomstart. A console tag that is set when the unit attaches marks that unit as the
// console.
bus_space_tag_t fcomconstag;
bus_space_handle_t fcomconsioh;
// Set by fcom_rxintr when it schedules the callout, cleared by fcom_softintr and fcom_rxbuf_free.
// While it is set, further characters are stored without scheduling again.
int softint_scheduled;

namespace {

// Polled waits: a transmitter that never goes idle costs characters, not
// the system.
constexpr unsigned kPutcWaitBefore = 50000;
// Longer than the wait before, since it covers the character just written on its way out.
constexpr unsigned kPutcWaitAfter = 1500000;

// Maps nothing: the handle is the address itself, so the caller must pass one that is already
// mapped. Size and flags are ignored, and the call cannot fail.
int cons_map(void*, bus_addr_t addr, bus_size_t, int, bus_space_handle_t* hp) {
    *hp = addr;
    return 0;
}
void cons_unmap(void*, bus_space_handle_t, bus_size_t) {}
// Handles are plain addresses, so a subregion is the sum of handle and offset, with no check
// against the size.
int cons_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nhp) {
    *nhp = h + o;
    return 0;
}
// Nothing stands behind this tag to allocate from, so a call is a programming error and stops the
// system.
int cons_alloc(void*, bus_addr_t, bus_addr_t, bus_size_t, bus_size_t, bus_size_t, int, bus_addr_t*,
               bus_space_handle_t*) {
    panic("fcomcons_alloc(): Help!");
}
void cons_free(void*, bus_space_handle_t, bus_size_t) { panic("fcomcons_free(): Help!"); }
void cons_barrier(void*, bus_space_handle_t, bus_size_t, bus_size_t, int) {}

inline uint32_t rd(bus_space_tag_t t, bus_space_handle_t h, bus_size_t off) { return bus_space_read_4(t, h, off); }
inline void wr(bus_space_tag_t t, bus_space_handle_t h, bus_size_t off, uint32_t v) { bus_space_write_4(t, h, off, v); }

// Returns when the transmitter is idle or the polls run out, without telling the caller which; one
// that cares must read the flag again, as fcomstart does.
void wait_tx_idle(bus_space_tag_t t, bus_space_handle_t h, unsigned polls) {
    while (polls-- > 0 && (rd(t, h, UART_FLAGS) & UART_TX_BUSY) != 0) {
    }
}

// Spreads the 12-bit divisor over two registers and writes the line control last. At 50 MHz and
// 1200 bps the divisor is 781250 / 1200 - 1 = 650, or 0x28a: 0x8a goes to the low register and 0x2
// to the middle one.
void program_line(bus_space_tag_t iot, bus_space_handle_t ioh, int speed, tcflag_t cflag) {
    const struct fcom_line l = fcom_line_settings(dc21285_fclk, speed, cflag);
    wr(iot, ioh, UART_L_UBRLCR, l.divisor & 0xff);
    wr(iot, ioh, UART_M_UBRLCR, (l.divisor >> 8) & 0xf);
    wr(iot, ioh, UART_H_UBRLCR, l.lcr);
}

}  // namespace

// Just the single 32-bit read and write do real work, which is all that rd and wr need. The other
// access widths and the multi, region, set and copy operations are filled with the notimpl
// entries.
struct bus_space fcomcons_bs_tag = {
    .bs_cookie = nullptr,
    .bs_map = cons_map,
    .bs_unmap = cons_unmap,
    .bs_subregion = cons_subregion,
    .bs_alloc = cons_alloc,
    .bs_free = cons_free,
    .bs_vaddr = nullptr,
    .bs_mmap = bs_notimpl_bs_mmap,
    .bs_barrier = cons_barrier,
    .bs_r_1 = bs_notimpl_bs_r_1,
    .bs_r_2 = bs_notimpl_bs_r_2,
    .bs_r_4 = generic_bs_r_4,
    .bs_r_8 = bs_notimpl_bs_r_8,
    .bs_rm_1 = bs_notimpl_bs_rm_1,
    .bs_rm_2 = bs_notimpl_bs_rm_2,
    .bs_rm_4 = bs_notimpl_bs_rm_4,
    .bs_rm_8 = bs_notimpl_bs_rm_8,
    .bs_rr_1 = bs_notimpl_bs_rr_1,
    .bs_rr_2 = bs_notimpl_bs_rr_2,
    .bs_rr_4 = bs_notimpl_bs_rr_4,
    .bs_rr_8 = bs_notimpl_bs_rr_8,
    .bs_w_1 = bs_notimpl_bs_w_1,
    .bs_w_2 = bs_notimpl_bs_w_2,
    .bs_w_4 = generic_bs_w_4,
    .bs_w_8 = bs_notimpl_bs_w_8,
    .bs_wm_1 = bs_notimpl_bs_wm_1,
    .bs_wm_2 = bs_notimpl_bs_wm_2,
    .bs_wm_4 = bs_notimpl_bs_wm_4,
    .bs_wm_8 = bs_notimpl_bs_wm_8,
    .bs_wr_1 = bs_notimpl_bs_wr_1,
    .bs_wr_2 = bs_notimpl_bs_wr_2,
    .bs_wr_4 = bs_notimpl_bs_wr_4,
    .bs_wr_8 = bs_notimpl_bs_wr_8,
    .bs_sm_1 = bs_notimpl_bs_sm_1,
    .bs_sm_2 = bs_notimpl_bs_sm_2,
    .bs_sm_4 = bs_notimpl_bs_sm_4,
    .bs_sm_8 = bs_notimpl_bs_sm_8,
    .bs_sr_1 = bs_notimpl_bs_sr_1,
    .bs_sr_2 = bs_notimpl_bs_sr_2,
    .bs_sr_4 = bs_notimpl_bs_sr_4,
    .bs_sr_8 = bs_notimpl_bs_sr_8,
    .bs_c_1 = bs_notimpl_bs_c_1,
    .bs_c_2 = bs_notimpl_bs_c_2,
    .bs_c_4 = bs_notimpl_bs_c_4,
    .bs_c_8 = bs_notimpl_bs_c_8,
};

// The device number stays NODEV until fcom_attach knows the unit and fills it in through cn_tab.
struct consdev fcomcons = {
    .cn_probe = nullptr,
    .cn_init = nullptr,
    .cn_getc = fcomcngetc,
    .cn_putc = fcomcnputc,
    .cn_pollc = fcomcnpollc,
    .cn_bell = nullptr,
    .cn_halt = nullptr,
    .cn_flush = nullptr,
    .cn_dev = NODEV,
    .cn_pri = CN_NORMAL,
};

void fcominit(bus_space_tag_t iot, bus_space_handle_t ioh, int speed, tcflag_t cflag) {
    program_line(iot, ioh, speed, cflag);
}

// The tag and handle are stored and the line is programmed before cn_tab is switched, so the first
// character printed through fcomcons finds a working port.
int fcomcnattach(u_int iobase, int rate, int cflag) {
    bus_space_handle_t ioh;
    if (bus_space_map(&fcomcons_bs_tag, iobase, FCOM_REGS_SIZE, 0, &ioh) != 0)
        panic("fcomcninit: mapping failed");
    fcomconstag = &fcomcons_bs_tag;
    fcomconsioh = ioh;
    fcominit(fcomconstag, fcomconsioh, rate, static_cast<tcflag_t>(cflag));
    cn_tab = &fcomcons;
    return 0;
}

// Can be called when no console is attached: the unmap is skipped for a null tag. cn_tab is
// cleared whichever console it points to.
void fcomcndetach(void) {
    if (fcomconstag != nullptr) bus_space_unmap(fcomconstag, fcomconsioh, FCOM_REGS_SIZE);
    // Unmapped, the registers must not be mistaken for the console's.
    fcomconstag = nullptr;
    fcomconsioh = 0;
    cn_tab = nullptr;
}

// The console layer's contract: never wait for input (cngetc does the
// waiting, with the critical poll hooks between attempts).
int fcomcngetc(dev_t) {
    int s = splhigh();
    int c = -1;
    // Tests the FIFO first, because the data register holds a character only when the empty flag
    // is clear. The status read that follows belongs to the same character, as in fcom_rxintr.
    if ((rd(fcomconstag, fcomconsioh, UART_FLAGS) & UART_RX_FIFO_EMPTY) == 0) {
        c = static_cast<int>(rd(fcomconstag, fcomconsioh, UART_DATA) & 0xff);
        (void)rd(fcomconstag, fcomconsioh, UART_RX_STAT);
    }
    splx(s);
    return c;
}

// Stays at splhigh across both waits, so no interrupt handler on this CPU can print in between. If
// the transmitter stays busy for the whole first wait, the character is written regardless.
void fcomcnputc(dev_t, int c) {
    int s = splhigh();
    wait_tx_idle(fcomconstag, fcomconsioh, kPutcWaitBefore);
    wr(fcomconstag, fcomconsioh, UART_DATA, static_cast<uint32_t>(c) & 0xff);
    // The character has left before anything else (a reset) happens.
    wait_tx_idle(fcomconstag, fcomconsioh, kPutcWaitAfter);
    splx(s);
}

// No mode to switch: fcomcngetc and fcomcnputc poll at all times.
void fcomcnpollc(dev_t, int) {}

// --- Reception.

bool fcom_tty_isopen(struct tty* tp) { return (tp->state & TTY_OPEN) != 0; }

void fcom_tty_rint(int c, struct tty* tp) { (void)ttyldisc_rint(c, tp); }

// Binds the callout to fcom_softintr once, so that later code needs only callout_schedule. It must
// run before the receive interrupt is claimed, as the handler uses the tag, the handle and the
// callout.
void fcom_init_softc(struct fcom_softc* sc, bus_space_tag_t iot, bus_space_handle_t ioh) {
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    callout_init(&sc->sc_softintr_ch, 0);
    callout_setfunc(&sc->sc_softintr_ch, fcom_softintr, sc);
}

// Position 255 takes the last character and raises the count to 256; after that characters are
// refused until the hand-off swaps buffers. The null test covers a unit without buffers, before an
// open or after the close.
bool fcom_rx_store(struct fcom_softc* sc, int c) {
    if (sc->sc_rxbuf == nullptr || sc->sc_rxpos >= FCOM_RXBUF_SIZE) return false;
    sc->sc_rxbuf[sc->sc_rxpos++] = static_cast<uint8_t>(c);
    return true;
}

int fcom_rxintr(void* arg) {
    auto* sc = static_cast<struct fcom_softc*>(arg);
    // Drains the FIFO to the end even when characters are being dropped, so that unread input does
    // not keep the interrupt source active.
    while ((rd(sc->sc_iot, sc->sc_ioh, UART_FLAGS) & UART_RX_FIFO_EMPTY) == 0) {
        int c = static_cast<int>(rd(sc->sc_iot, sc->sc_ioh, UART_DATA) & 0xff);
        (void)rd(sc->sc_iot, sc->sc_ioh, UART_RX_STAT);
        // Closed terminal or full buffer: the character is dropped.
        if (sc->sc_tty == nullptr || !fcom_tty_isopen(sc->sc_tty) || !fcom_rx_store(sc, c)) continue;
        if (!softint_scheduled) {
            softint_scheduled = 1;
            // One tick of delay gathers a burst into a single hand-off. If three characters arrive
            // within the tick, the first schedules the callout and the other two are only stored.
            callout_schedule(&sc->sc_softintr_ch, 1);
        }
    }
    return 0;
}

// The swap is done at splhigh, but the full buffer is fed on at the old level, so the interrupt
// can go on filling the other one. The count is taken before sc_rxpos is reset; afterwards it
// would read 0. The interrupt leaves the detached buffer alone until the next hand-off swaps it
// back in.
void fcom_softintr(void* arg) {
    auto* sc = static_cast<struct fcom_softc*>(arg);
    int s = splhigh();
    uint8_t* full = sc->sc_rxbuf;
    int n = full != nullptr ? sc->sc_rxpos : 0;
    if (full != nullptr) {
        sc->sc_rxcur ^= 1;
        sc->sc_rxbuf = sc->sc_rxbuffer[sc->sc_rxcur];
        sc->sc_rxpos = 0;
    }
    // Cleared with the swap, not after the drain: a character arriving
    // while the full buffer is fed on must schedule the next hand-off, or
    // it would wait for whatever character came after it.
    softint_scheduled = 0;
    splx(s);
    if (sc->sc_tty == nullptr) return;
    for (int i = 0; i < n; ++i) fcom_tty_rint(full[i], sc->sc_tty);
}

void fcom_rxbuf_alloc(struct fcom_softc* sc) {
    // Buffers kept from an earlier open are reused, so a second open of an open terminal does not
    // disturb characters already received.
    if (sc->sc_rxbuffer[0] != nullptr) return;
    auto* b0 = static_cast<uint8_t*>(kmem_alloc(FCOM_RXBUF_SIZE, KM_SLEEPOK));
    if (b0 == nullptr) panic("%s: Cannot allocate rx buffer memory", prf_device_xname(sc->sc_dev));
    auto* b1 = static_cast<uint8_t*>(kmem_alloc(FCOM_RXBUF_SIZE, KM_SLEEPOK));
    if (b1 == nullptr) panic("%s: Cannot allocate rx buffer memory", prf_device_xname(sc->sc_dev));
    // The allocations may sleep and so come before the level is raised. The fields are then set
    // together, so the interrupt cannot see a buffer with a stale position or index.
    int s = splhigh();
    sc->sc_rxbuffer[0] = b0;
    sc->sc_rxbuffer[1] = b1;
    sc->sc_rxcur = 0;
    sc->sc_rxbuf = b0;
    sc->sc_rxpos = 0;
    splx(s);
}

void fcom_rxbuf_free(struct fcom_softc* sc) {
    // A pending hand-off would drain a freed buffer.
    callout_halt(&sc->sc_softintr_ch, nullptr);
    // The pointers are taken out of the softc under splhigh and freed after splx: once they are
    // null, fcom_rx_store refuses characters. Null buffers are skipped, so a unit that has none
    // can be passed in.
    int s = splhigh();
    uint8_t* b0 = sc->sc_rxbuffer[0];
    uint8_t* b1 = sc->sc_rxbuffer[1];
    sc->sc_rxbuffer[0] = sc->sc_rxbuffer[1] = nullptr;
    sc->sc_rxbuf = nullptr;
    sc->sc_rxpos = 0;
    sc->sc_rxcur = 0;
    // The halted hand-off will not clear it; left set, no later receive
    // would ever be handed on.
    softint_scheduled = 0;
    splx(s);
    if (b0 != nullptr) kmem_free(b0, FCOM_RXBUF_SIZE);
    if (b1 != nullptr) kmem_free(b1, FCOM_RXBUF_SIZE);
}

// An input speed of 0 means the same as the output speed, the only other value accepted. An output
// speed of 0 passes the check, is recorded as 0 and leaves the line on the 9600 divisor.
int fcomparam(struct fcom_softc* sc, int ispeed, int ospeed, tcflag_t cflag) {
    if (ospeed < 0 || (ispeed != 0 && ispeed != ospeed)) return EINVAL;
    int s = splhigh();
    // Bit 0x01 is FCOM_HW_CONSOLE in one word and FCOM_SW_LOCAL in the other, so a single test on
    // the union covers both cases.
    if (((sc->sc_hwflags | sc->sc_swflags) & 0x01) != 0) {
        cflag &= ~static_cast<tcflag_t>(HUPCL);
        cflag |= CLOCAL;
    }
    sc->sc_ospeed = ospeed;
    sc->sc_cflag = cflag;
    program_line(sc->sc_iot, sc->sc_ioh, ospeed, cflag);
    splx(s);
    return 0;
}

// --- The terminal.

namespace {

// Polled waits of the output routine, per character.
constexpr unsigned kStartWait = 100000;
// Bounds the time spent polling in one call and the size of the stack buffer in fcomstart.
constexpr int kStartBurst = 64;

// The minor number is the unit. The result is null when no such unit has attached, and the entry
// points turn that into an error.
struct fcom_softc* fcom_lookup(dev_t dev) {
    device_t self = device_find_by_driver_unit("fcom", static_cast<int>(cn_minor(dev)));
    return self != nullptr ? static_cast<struct fcom_softc*>(device_private(self)) : nullptr;
}

// Null also for an attached unit that has never been opened, because fcom_sc_open creates the tty.
struct tty* tty_of(dev_t dev) {
    struct fcom_softc* sc = fcom_lookup(dev);
    return sc != nullptr ? sc->sc_tty : nullptr;
}

bool tx_busy(struct fcom_softc* sc) { return (rd(sc->sc_iot, sc->sc_ioh, UART_FLAGS) & UART_TX_BUSY) != 0; }

}  // namespace

// Rejected settings leave both t and the terminal unchanged. The values copied back come from the
// softc, since fcomparam may have altered the control flags: on the console, HUPCL comes back
// cleared and CLOCAL set. t may be the terminal's own termios, as it is when called from
// fcom_sc_open; the second set of stores then repeats the first.
int fcom_tty_param(struct tty* tp, struct termios* t) {
    auto* sc = static_cast<struct fcom_softc*>(tp->drv_private);
    if (const int error = fcomparam(sc, t->in_speed, t->out_speed, t->c_cflag); error != 0) return error;
    // The caller stores t's speeds and control flags after us: it must
    // see the ones the line now runs with.
    t->in_speed = 0;
    t->out_speed = sc->sc_ospeed;
    t->c_cflag = sc->sc_cflag;
    mutex_spin_enter(&tty_lock);
    tp->termios.in_speed = 0;
    tp->termios.out_speed = sc->sc_ospeed;
    tp->termios.c_cflag = sc->sc_cflag;
    mutex_spin_exit(&tty_lock);
    return 0;
}

void fcomstart(struct tty* tp) {
    auto* sc = static_cast<struct fcom_softc*>(tp->drv_private);
    int s = splvm();
    // Busy means another call is sending, timeout that a restart is already scheduled, stopped
    // that output is held. In each case the queue is left for a later call.
    if ((tp->state & (TTY_BUSY | TTY_TIMEOUT | TTY_STOPPED)) != 0) {
        splx(s);
        return;
    }
    // TTY_BUSY keeps a second caller out while the level is lowered for the polling below.
    tp->state |= TTY_BUSY;
    splx(s);

    wait_tx_idle(sc->sc_iot, sc->sc_ioh, kStartWait);
    s = splhigh();
    // The bounded wait ran out. Nothing has been taken from the queue yet, so no output is lost:
    // TTY_TIMEOUT replaces TTY_BUSY and the restart timer tries again one tick later.
    if (tx_busy(sc)) {
        tp->state &= ~TTY_BUSY;
        tp->state |= TTY_TIMEOUT;
        callout_schedule(&tp->restart_timer, 1);
        splx(s);
        return;
    }
    splx(s);

    uint8_t burst[kStartBurst];
    // May return fewer than 64 characters, or none, in which case the loop does nothing and the
    // state is still tidied up below.
    const int n = q_to_b(&tp->out_queue, burst, kStartBurst);
    for (int i = 0; i < n; ++i) {
        wr(sc->sc_iot, sc->sc_ioh, UART_DATA, burst[i]);
        wait_tx_idle(sc->sc_iot, sc->sc_ioh, kStartWait);
    }

    s = splvm();
    tp->state &= ~TTY_BUSY;
    // A non-zero result means output remains, and the rest is left to the timer instead of looping
    // here. With 150 characters queued and none added, three runs send 64, 64 and 22.
    if (ttypull(tp) != 0) {
        tp->state |= TTY_TIMEOUT;
        callout_schedule(&tp->restart_timer, 1);
    }
    splx(s);
}

int fcom_sc_open(struct fcom_softc* sc, dev_t dev, int, struct lwp* l) {
    // The tty is created at the first open and kept across closes, so later opens find it here.
    if (sc->sc_tty == nullptr) {
        struct tty* tp = tty_alloc();
        tty_attach(tp);
        sc->sc_tty = tp;
    }
    fcom_rxbuf_alloc(sc);
    struct tty* tp = sc->sc_tty;
    // The hooks must be in place before fcom_tty_param and ttyldisc_open run: the parameter
    // routine finds the unit through drv_private.
    tp->start_output = fcomstart;
    tp->set_params = fcom_tty_param;
    tp->drv_private = sc;
    tp->device = dev;

    // Without a calling lwp the current credentials are checked. Any refusal is reported as EBUSY.
    if (kauth_authorize_device_tty(l != nullptr ? l->l_cred : kauth_cred_get(), KAUTH_DEVICE_TTY_OPEN, tp) != 0)
        return EBUSY;

    // Defaults are loaded only when the terminal is not open yet or an open is still waiting; a
    // further open of a running terminal keeps the settings its users chose.
    if ((tp->state & TTY_OPEN) == 0 || tp->open_waiters != 0) {
        ttychars(tp);
        tp->termios.c_iflag = FCOM_DEF_IFLAG;
        tp->termios.c_oflag = FCOM_DEF_OFLAG;
        tp->termios.c_cflag = FCOM_DEF_CFLAG;
        tp->termios.c_lflag = FCOM_DEF_LFLAG;
        tp->termios.in_speed = 0;
        // The console keeps the speed it has been printing at, so opening it does not garble
        // kernel messages.
        tp->termios.out_speed = (sc->sc_hwflags & FCOM_HW_CONSOLE) != 0 ? comcnspeed : FCOM_DEF_SPEED;
        // Settings a first open may not have: a failure keeps what the
        // line had.
        (void)fcom_tty_param(tp, &tp->termios);
        mutex_spin_enter(&tty_lock);
        ttsetwater(tp);
        mutex_spin_exit(&tty_lock);
    }

    // No modem lines: the carrier is always there.
    mutex_spin_enter(&tty_lock);
    // Must come before ttyldisc_open, which could otherwise wait for a carrier that no hardware
    // will ever signal.
    tp->state |= TTY_CARRIER;
    mutex_spin_exit(&tty_lock);
    return ttyldisc_open(tp, dev);
}

// Closing a unit that was never opened, or is already closed, succeeds without doing anything. The
// buffers go last, after the line discipline and the tty have been shut down, and sc_tty stays for
// the next open.
int fcom_sc_close(struct fcom_softc* sc, int flag) {
    struct tty* tp = sc->sc_tty;
    if (tp == nullptr || (tp->state & TTY_OPEN) == 0) return 0;
    (void)ttyldisc_close(tp, flag);
    (void)ttyclose(tp);
    fcom_rxbuf_free(sc);
    return 0;
}

// Offers the request to the line discipline, then to the generic tty code, and handles it here
// only if both answer EPASSTHROUGH. Any other result, success included, ends the search.
int fcom_sc_ioctl(struct fcom_softc* sc, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct tty* tp = sc->sc_tty;
    if (tp == nullptr) return ENXIO;
    int error = ttyldisc_ioctl(tp, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;
    error = ttioctl(tp, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;
    switch (cmd) {
    case TIOCGFLAGS:
        *static_cast<int*>(data) = sc->sc_swflags;
        return 0;
    case TIOCSFLAGS:
        error = kauth_authorize_device_tty(l != nullptr ? l->l_cred : kauth_cred_get(), KAUTH_DEVICE_TTY2, tp);
        if (error != 0) return error;
        // Only recorded here: fcomparam reads the flags, so a changed local setting reaches the
        // line the next time parameters are set.
        sc->sc_swflags = *static_cast<const int*>(data);
        return 0;
    default: return EPASSTHROUGH;
    }
}

int fcomopen(dev_t dev, int flag, int, struct lwp* l) {
    struct fcom_softc* sc = fcom_lookup(dev);
    if (sc == nullptr) return ENXIO;
    return fcom_sc_open(sc, dev, flag, l);
}

int fcomclose(dev_t dev, int flag, int, struct lwp*) {
    struct fcom_softc* sc = fcom_lookup(dev);
    if (sc == nullptr) return ENXIO;
    return fcom_sc_close(sc, flag);
}

int fcomread(dev_t dev, struct uio* uio, int flag) {
    struct tty* tp = tty_of(dev);
    if (tp == nullptr) return ENXIO;
    return ttyldisc_read(tp, uio, flag);
}

int fcomwrite(dev_t dev, struct uio* uio, int flag) {
    struct tty* tp = tty_of(dev);
    if (tp == nullptr) return ENXIO;
    return ttyldisc_write(tp, uio, flag);
}

int fcompoll(dev_t dev, int events, struct lwp* l) {
    struct tty* tp = tty_of(dev);
    // The return value is a set of poll events, not an errno, so a missing terminal is reported as
    // a hangup.
    if (tp == nullptr) return POLLHUP;
    return ttyldisc_poll(tp, events, l);
}

int fcomioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct fcom_softc* sc = fcom_lookup(dev);
    if (sc == nullptr) return ENXIO;
    return fcom_sc_ioctl(sc, cmd, data, flag, l);
}

struct tty* fcomtty(dev_t dev) { return tty_of(dev); }

// Reads, writes and polls pass through the line discipline. The stop entry does nothing, as output
// is polled inside fcomstart and there is no transmit interrupt to halt. Mapping and discard are
// refused with enodev.
extern const struct cdevsw fcom_cdevsw = {
    .d_open = fcomopen,
    .d_close = fcomclose,
    .d_read = fcomread,
    .d_write = fcomwrite,
    .d_ioctl = fcomioctl,
    .d_stop = voidop,
    .d_tty = fcomtty,
    .d_poll = fcompoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = ttykqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_TTY,
};

// ---- Autoconfiguration: the port below the host bridge.

namespace {

// Matches on the name the bridge passes, so children meant for other drivers are turned down.
int fcom_probe(device_t, struct cfdata*, void* aux) {
    const auto* fca = static_cast<const struct fcom_attach_args*>(aux);
    return libkern::strcmp(fca->fca_name, "fcom") == 0;
}

void fcom_attach(device_t, device_t self, void* aux) {
    const auto* fca = static_cast<const struct fcom_attach_args*>(aux);
    auto* sc = static_cast<struct fcom_softc*>(device_private(self));
    sc->sc_dev = self;
    sc->sc_rx_irq = fca->fca_rx_irq;
    sc->sc_tx_irq = fca->fca_tx_irq;
    fcom_init_softc(sc, fca->fca_iot, fca->fca_ioh);
    if (fcomconstag != nullptr) {
        // Recorded before any open, because fcomparam and fcom_sc_open choose the forced flags and
        // the default speed by it.
        sc->sc_hwflags |= FCOM_HW_CONSOLE;
        // dev_t: major in bits 8-19, the unit (minor) in bits 0-7.
        if (cn_tab != nullptr)
            cn_tab->cn_dev = (static_cast<dev_t>(FCOM_CDEV_MAJOR) << 8) | static_cast<dev_t>(device_unit(self) & 0xff);
        aprint_normal(": console");
    }
    aprint_normal("\n");
    // Claimed last, when everything the handler uses has been set up. Until an open supplies a
    // tty, the handler empties the FIFO and discards what it reads.
    sc->sc_ih = footbridge_intr_claim(sc->sc_rx_irq, SPL_HIGH, "serial rx", fcom_rxintr, sc);
    if (sc->sc_ih == nullptr) panic("%s: Cannot install rx interrupt handler", device_xname(self));
}

}  // namespace

// The softc size and DEVF_PRIV_ALLOC have autoconfiguration allocate the state that fcom_attach
// gets from device_private.
struct cfattach fcom_ca = {
    "fcom", {}, sizeof(struct fcom_softc), DEVF_PRIV_ALLOC, fcom_probe, fcom_attach, nullptr, nullptr, nullptr,
    nullptr,
};
