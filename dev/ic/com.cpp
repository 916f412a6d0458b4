// The NS16x50 serial driver's core: probe and attach, the terminal entry
// points, parameter setting, the hardware and soft interrupts, the
// serial console and the power hooks.  See dev/ic/comvar.h.

#include "dev/ic/comvar.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/cons.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/msgbuf.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proplib.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/tty.h"

// Moves bytes between a 16x50 chip and the terminal layer in two stages. comintr stores received
// bytes with their line status in a ring and feeds the transmitter under sc_lock, then leaves
// sc_rx_ready, sc_st_check and sc_tx_done for comsoft, which calls the line discipline. Register
// settings are kept as copies in the softc and reach the chip through com_loadchannelregs, either
// at once or when the transmitter next runs empty. Attach must complete before an open succeeds;
// the first open programs the chip and empties the ring, and the last close runs com_shutdown. The
// console routines poll the chip through comcons_info and need no softc.
struct comcons_info_t comcons_info;
int comconsattached;
// One matcher state serves both the interrupt handler (com_magic) and the polled console
// (cons_magic), so progress through the sequence carries over from one to the other.
struct cnm_state com_cnm_state;
// Characters that comcnputc took from the chip while waiting to send. The oldest is at index 0,
// and com_readaheadcount says how many entries are valid.
int com_readahead[COM_READAHEAD_MAX];
int com_readaheadcount;

// The address of this record doubles as the test for a serial console: cn_tab == &comcons. cn_dev
// stays NODEV until com_attach_subr knows the device number.
struct consdev comcons = {
    .cn_probe = nullptr,
    .cn_init = nullptr,
    .cn_getc = comcngetc,
    .cn_putc = comcnputc,
    .cn_pollc = comcnpollc,
    .cn_bell = nullptr,
    .cn_halt = nullptr,
    .cn_flush = comcnflush,
    .cn_dev = NODEV,
    .cn_pri = CN_NORMAL,
};

namespace {

// Polled waits, bounded so that a dead chip costs time, not the system.
constexpr unsigned kIflushMax = 49999;
// Counts status reads, not time, so the real limit depends on bus speed. When it runs out,
// com_drain returns and comcnputc writes its character anyway.
constexpr unsigned kPutcPolls = 150000;

// Terminal settings a first open gives a port that is not the console.
constexpr int kDefaultSpeed = 9600;
// HUPCL makes com_shutdown drop the modem lines after the last close. comparam removes it again on
// a port with software carrier.
constexpr tcflag_t kDefaultCflag = CREAD | CS8 | HUPCL;

// Terminal states the output routine must not run in.
constexpr uint32_t kTsNoStart = TTY_BUSY | TTY_TIMEOUT | TTY_STOPPED;
// Set by comstop: the chunk was abandoned, the queue is not advanced.
constexpr uint32_t kTsFlush = 0x20;

inline uint8_t rd(const struct com_regs* r, bus_size_t o) { return bus_space_read_1(r->cr_iot, r->cr_ioh, o); }
inline void wr(const struct com_regs* r, bus_size_t o, uint8_t v) { bus_space_write_1(r->cr_iot, r->cr_ioh, o, v); }

// Reduces the minor number to its unit bits, so the dial-out bit that comopen tests does not
// matter here. Returns null when no such unit is attached, which callers must check.
struct com_softc* com_lookup(dev_t dev) {
    device_t self = device_find_by_driver_unit("com", static_cast<int>(devsw_minor(dev) & COM_UNIT_MASK));
    return self != nullptr ? static_cast<struct com_softc*>(device_private(self)) : nullptr;
}

bool is_console(const struct com_softc* sc) { return (sc->sc_hwflags & COM_HW_CONSOLE) != 0; }

kauth_cred_t cred_of(struct lwp* l) { return l != nullptr ? l->l_cred : kauth_cred_get(); }

// Waits, bounded, until the FIFO and the shift register have sent their
// last bit: a FIFO reset, a board reset or a power-off drops what is
// still in them.
void com_drain(const struct com_regs* r) {
    for (unsigned n = 0; n < kPutcPolls && (rd(r, com_lsr) & LSR_TSRE) == 0; ++n) {
    }
}

// Discards what the receiver holds.
void com_iflush(struct com_softc* sc) {
    const struct com_regs* r = &sc->sc_regs;
    for (unsigned n = 0; n < kIflushMax && (rd(r, com_lsr) & LSR_RXRDY) != 0; ++n) (void)rd(r, com_data);
}

// Writes the softc's copies of the registers to the chip. Callers hold sc_lock. Interrupts are
// masked first and sc_ier is written last, so the chip raises none while it is half programmed.
// Input still in the receiver is thrown away.
void com_loadchannelregs(struct com_softc* sc) {
    const struct com_regs* r = &sc->sc_regs;
    com_iflush(sc);
    wr(r, com_ier, 0);
    if ((sc->sc_hwflags & COM_HW_FLOW) != 0) {
        // This LCR value exposes the enhanced feature register; the LCR writes that follow hide it
        // again.
        wr(r, com_lcr, LCR_EERS);
        wr(r, com_efr, sc->sc_efr);
    }
    // While DLAB is set, the divisor latches replace the data and interrupt-enable registers at
    // offsets 0 and 1. The plain sc_lcr must be back in place before sc_ier is written below, or
    // that byte would land in the divisor.
    wr(r, com_lcr, static_cast<uint8_t>(sc->sc_lcr | LCR_DLAB));
    wr(r, com_dlbl, sc->sc_dlbl);
    wr(r, com_dlbh, sc->sc_dlbh);
    wr(r, com_lcr, sc->sc_lcr);
    // sc_mcr is the wanted value and sc_mcr_active the one in the chip. They differ while a change
    // is held, and meet again here.
    sc->sc_mcr_active = sc->sc_mcr;
    wr(r, com_mcr, sc->sc_mcr);
    wr(r, com_fifo, sc->sc_fifo);
    wr(r, com_ier, sc->sc_ier);
}

// A register change never cuts into a chunk: while the transmitter is
// busy it waits for the transmitter-empty interrupt, which resumes the
// chunk after the reload.
void com_apply_or_hold(struct com_softc* sc) {
    // With a reload already pending there is nothing to save: it will read the newest copies when
    // it runs. Going on would overwrite sc_heldtbc with the zero now in sc_tbc and lose the rest
    // of the chunk.
    if (sc->sc_heldchange) return;
    if (sc->sc_tx_busy) {
        // With 40 bytes left, sc_heldtbc becomes 40 and sc_tbc 0, so the interrupt handler sends
        // no more. At the next transmitter-empty it reloads the registers, puts the 40 back and
        // continues from sc_tba.
        sc->sc_heldtbc = sc->sc_tbc;
        sc->sc_tbc = 0;
        sc->sc_heldchange = 1;
    } else {
        com_loadchannelregs(sc);
    }
}

// Drops the input flow-control line while any reason to block remains and raises it once none
// does. It writes the chip directly, since throttling the sender can't wait for output to finish.
// Using sc_mcr_active keeps a held change to other modem bits from slipping out early. Callers
// hold sc_lock.
void com_hwiflow(struct com_softc* sc) {
    if (sc->sc_mcr_rts == 0) return;
    if ((sc->sc_rx_flags & RX_ANY_BLOCK) != 0) {
        sc->sc_mcr &= static_cast<uint8_t>(~sc->sc_mcr_rts);
        sc->sc_mcr_active &= static_cast<uint8_t>(~sc->sc_mcr_rts);
    } else {
        sc->sc_mcr |= sc->sc_mcr_rts;
        sc->sc_mcr_active |= sc->sc_mcr_rts;
    }
    wr(&sc->sc_regs, com_mcr, sc->sc_mcr_active);
}

// The break bit lives in sc_lcr beside the character format, and comparam carries it over when it
// computes a new format. Callers hold sc_lock.
void com_break(struct com_softc* sc, bool on) {
    if (on)
        sc->sc_lcr |= LCR_SBREAK;
    else
        sc->sc_lcr &= static_cast<uint8_t>(~LCR_SBREAK);
    com_apply_or_hold(sc);
}

void com_modem(struct com_softc* sc, bool on) {
    // With carrier-based flow control DTR is the throttle line, so comparam sets sc_mcr_dtr to 0
    // and this request must leave the line alone.
    if (sc->sc_mcr_dtr == 0) return;
    if (on)
        sc->sc_mcr |= sc->sc_mcr_dtr;
    else
        sc->sc_mcr &= static_cast<uint8_t>(~sc->sc_mcr_dtr);
    com_apply_or_hold(sc);
}

void tiocm_to_com(struct com_softc* sc, unsigned long how, int ttybits) {
    sc->sc_mcr = com_tiocm_apply(sc->sc_mcr, how, ttybits);
    com_apply_or_hold(sc);
}

// The input lines come from sc_msr, as last read by the first open or the interrupt handler, not
// from the chip. COM_TIOCM_LE is reported when at least one of the low four interrupt enables is
// on.
int com_to_tiocm(const struct com_softc* sc) {
    int bits = com_lines_tiocm(sc->sc_mcr, sc->sc_msr);
    if ((sc->sc_ier & 0x0f) != 0) bits |= COM_TIOCM_LE;
    return bits;
}

// Quiets the port when nobody has it open or is waiting to open it. It may sleep for a second, so
// it must be called from thread context without sc_lock held.
void com_shutdown(struct com_softc* sc) {
    struct tty* tp = sc->sc_tty;
    mutex_spin_enter(&sc->sc_lock);
    // Marking the ring as blocked is what makes com_hwiflow drop the line, so the peer stops
    // sending. The next first open clears the mark.
    sc->sc_rx_flags |= RX_IBUF_BLOCKED;
    com_hwiflow(sc);
    com_break(sc, false);
    // The lock is a spin mutex and can't be held across the sleep, so it is released after the
    // line drops and taken again before the interrupt enables change.
    if ((tp->termios.c_cflag & HUPCL) != 0) {
        com_modem(sc, false);
        mutex_spin_exit(&sc->sc_lock);
        // The other end sees the line drop before it may rise again.
        (void)kpause("ttycls", false, hz, nullptr);
        mutex_spin_enter(&sc->sc_lock);
    }
    // The console keeps a receive interrupt so that a break still gets in.
    sc->sc_ier = is_console(sc) ? IER_ERXRDY : 0;
    wr(&sc->sc_regs, com_ier, sc->sc_ier);
    mutex_spin_exit(&sc->sc_lock);
    if (sc->disable != nullptr) {
        (*sc->disable)(sc);
        // From here com_alive is false, and comintr returns without touching a chip that may have
        // no power. The next first open calls the enable hook again.
        sc->enabled = 0;
    }
}

// Feeds one received key to the console magic, never while the debugger
// runs; true when it completed the sequence.
bool com_magic(struct com_softc* sc, int key) {
    if (db_active != 0) return false;
    return cn_check_magic(sc->sc_tty->device, key, &com_cnm_state);
}

bool cons_magic(int key) {
    if (db_active != 0 || cn_tab == nullptr) return false;
    return cn_check_magic(cn_tab->cn_dev, key, &com_cnm_state);
}

// A ring entry with line errors as the discipline takes it; an overrun
// is counted for the log.
int com_rxcode(struct com_softc* sc, uint8_t c, uint8_t lsr) {
    // A parity error on byte 0x41 gives 0x41 | TTY_PE. A break and a framing error both become
    // TTY_FE, while an overrun is counted but leaves the character unmarked.
    int code = c;
    if ((lsr & LSR_OE) != 0) {
        ++sc->sc_overflows;
        // The first error starts the one-minute timer and later ones only add to the counts, so a
        // noisy line logs one message a minute instead of one per character.
        if (sc->sc_errors++ == 0) callout_reset(&sc->sc_diag_callout, 60 * hz, comdiag, sc);
    }
    if ((lsr & (LSR_BI | LSR_FE)) != 0) code |= TTY_FE;
    if ((lsr & LSR_PE) != 0) code |= TTY_PE;
    return code;
}

// Empties the ring into the line discipline. Entries are read without sc_lock: the interrupt
// handler writes only to free entries, and the ones read here are not freed until sc_rbavail is
// raised at the end.
void com_rxsoft(struct com_softc* sc, struct tty* tp) {
    // Taken once. Bytes that arrive from now on lower sc_rbavail further and set sc_rx_ready
    // again, so they are left for the next run.
    u_int scc = com_rbuf_size - sc->sc_rbavail;
    u_int cc = scc;
    uint8_t* get = sc->sc_rbget;
    if (cc == com_rbuf_size) {
        ++sc->sc_floods;
        if (sc->sc_errors++ == 0) callout_reset(&sc->sc_diag_callout, 60 * hz, comdiag, sc);
    }
    if ((tp->state & TTY_OPEN) == 0) {
        // Nobody has the port open, so everything is skipped. Entries are two bytes, so in a ring
        // of 8 entries with get at offset 12 and 5 to skip, 12 + 10 = 22 wraps to 22 - 16 = 6,
        // which is entry 3.
        get += cc << 1;
        if (get >= sc->sc_ebuf) get -= com_rbuf_size << 1;
        cc = 0;
    } else if (tp->disc->ld_input == ttyinput) {
        // The terminal discipline takes runs of clean characters at once;
        // it never refuses one, so the ring is always emptied.
        uint8_t run[64];
        int k = 0;
        for (; cc != 0; --cc) {
            const uint8_t lsr = get[1];
            if ((lsr & (LSR_BI | LSR_FE | LSR_PE | LSR_OE)) == 0) {
                run[k++] = get[0];
                if (k == static_cast<int>(sizeof run)) {
                    (void)ttyinput_buf(run, k, tp);
                    k = 0;
                }
            } else {
                // The clean characters gathered so far go first, or the damaged one would overtake
                // them.
                if (k != 0) (void)ttyinput_buf(run, k, tp);
                k = 0;
                (void)ttyinput(com_rxcode(sc, get[0], lsr), tp);
            }
            get += 2;
            if (get >= sc->sc_ebuf) get = sc->sc_rbuf;
        }
        if (k != 0) (void)ttyinput_buf(run, k, tp);
    } else {
        while (cc != 0) {
            int code = get[0];
            const uint8_t lsr = get[1];
            if ((lsr & (LSR_BI | LSR_FE | LSR_PE | LSR_OE)) != 0) code = com_rxcode(sc, get[0], lsr);
            // On refusal get has not moved past the character, so if the discipline asked to
            // block, this same character is the first one offered next time.
            if (ttyldisc_rint(code, tp) == -1) {
                // Not having asked to block, the discipline loses the rest;
                // having asked, it gets them when it unblocks.
                if ((sc->sc_rx_flags & RX_TTY_BLOCKED) == 0) {
                    get += cc << 1;
                    if (get >= sc->sc_ebuf) get -= com_rbuf_size << 1;
                    cc = 0;
                } else {
                    // Stops the interrupt handler from asking for more delivery. comhwiflow clears
                    // it when the discipline unblocks, or comparam when hardware flow control is
                    // switched off, and both schedule comsoft again.
                    sc->sc_rx_flags |= RX_TTY_OVERFLOWED;
                }
                break;
            }
            get += 2;
            if (get >= sc->sc_ebuf) get = sc->sc_rbuf;
            --cc;
        }
    }
    if (cc != scc) {
        sc->sc_rbget = get;
        mutex_spin_enter(&sc->sc_lock);
        // Adds what was consumed instead of storing a total, because the handler may have used
        // more entries meanwhile. If 10 were delivered while 3 arrived, free space ends 3 below
        // the full size.
        sc->sc_rbavail = sc->sc_rbavail + (scc - cc);
        cc = sc->sc_rbavail;
        // Resuming only at the low-water mark keeps the line from toggling for a few bytes.
        // Without hardware flow control the mark is 0, so a receiver that was switched off comes
        // back after any delivery.
        if (cc >= sc->sc_r_lowat) {
            if ((sc->sc_rx_flags & RX_IBUF_OVERFLOWED) != 0) {
                sc->sc_rx_flags &= static_cast<uint8_t>(~RX_IBUF_OVERFLOWED);
                // Undoes what the interrupt handler did when the ring filled up. Without this the
                // port would receive nothing more until it was opened afresh.
                sc->sc_ier |= IER_ERXRDY;
                wr(&sc->sc_regs, com_ier, sc->sc_ier);
            }
            if ((sc->sc_rx_flags & RX_IBUF_BLOCKED) != 0) {
                sc->sc_rx_flags &= static_cast<uint8_t>(~RX_IBUF_BLOCKED);
                com_hwiflow(sc);
            }
        }
        mutex_spin_exit(&sc->sc_lock);
    }
}

// Passes line changes on to the discipline. The change bits are copied and cleared under the lock,
// so a change arriving later sets them and sc_st_check again and is not lost.
void com_stsoft(struct com_softc* sc, struct tty* tp) {
    mutex_spin_enter(&sc->sc_lock);
    const uint8_t msr = sc->sc_msr;
    const uint8_t delta = sc->sc_msr_delta;
    sc->sc_msr_delta = 0;
    mutex_spin_exit(&sc->sc_lock);
    if ((delta & sc->sc_msr_dcd) != 0) (void)ttyldisc_modem(tp, (msr & MSR_DCD) != 0);
    // sc_msr_cts is whichever input controls output: CTS normally, or DCD when comparam chose
    // carrier-based flow control.
    if ((delta & sc->sc_msr_cts) != 0) {
        if ((msr & sc->sc_msr_cts) != 0) {
            // Must be cleared before output is restarted, since comstart returns at once while it
            // is set.
            sc->sc_tx_stopped = 0;
            mutex_spin_enter(&tty_lock);
            (void)ttyldisc_start(tp);
            mutex_spin_exit(&tty_lock);
        } else {
            sc->sc_tx_stopped = 1;
        }
    }
}

// Completes a chunk that the interrupt handler finished or cut short. TTY_BUSY has to go before
// the restart, or comstart would refuse to run.
void com_txsoft(struct com_softc* sc, struct tty* tp) {
    mutex_spin_enter(&tty_lock);
    tp->state &= ~TTY_BUSY;
    // Normally the queue advances by what was really sent, sc_tba minus the queue head. If 48 of
    // 100 bytes went out before CTS dropped, 48 are removed and 52 stay for later. After a flush
    // by comstop the queue is left alone.
    if ((tp->state & kTsFlush) != 0)
        tp->state &= ~kTsFlush;
    else
        ndflush(&tp->out_queue, static_cast<int>(sc->sc_tba - tp->out_queue.cl_head));
    (void)ttyldisc_start(tp);
    mutex_spin_exit(&tty_lock);
}

}  // namespace

bool com_alive(const struct com_softc* sc) {
    return sc->enabled != 0 && sc->sc_dev != nullptr && device_is_active(sc->sc_dev);
}

// The shift lines the CSIZE field up with the two word-length bits of the chip: CS8 is 0x300 and
// becomes 3. Parity is even unless PARODD is set, and PARODD counts only together with PARENB.
uint8_t cflag2lcr(tcflag_t cflag) {
    uint8_t lcr = static_cast<uint8_t>((cflag & CSIZE) >> 8);
    if ((cflag & PARENB) != 0) {
        lcr |= LCR_PENAB;
        if ((cflag & PARODD) == 0) lcr |= LCR_EVEN;
    }
    if ((cflag & CSTOPB) != 0) lcr |= LCR_STOPB;
    return lcr;
}

// Returns the divisor, 0 for speed 0, or -1 for a rate the clock can't reach. For 1843200 Hz and
// 9600 baud, 1843200 / 16 = 115200, and 115200 / 9600 = 12 with no error.
int comspeed(long speed, long frequency, int) {
    // Division rounded to the nearest whole number: doubling first keeps the half that plain
    // division would drop.
    auto divrnd = [](int64_t n, int64_t q) { return (n * 2 / q + 1) / 2; };
    constexpr int64_t factor = 16;
    if (speed == 0) return 0;
    if (speed < 0) return -1;
    const int64_t x = divrnd(frequency / factor, speed);
    if (x <= 0) return -1;
    const int64_t err = divrnd(static_cast<int64_t>(frequency) * 1000 / factor, speed * x) - 1000;
    // The error is in thousandths, so rates more than 3% off are refused. With the same 1843200 Hz
    // clock, 100000 baud rounds to divisor 1, which really gives 115200; that is 152 over, so the
    // result is -1.
    if (err > 30 || err < -30) return -1;
    // The divisor registers take 16 bits.
    if (x > 0xffff) return -1;
    return static_cast<int>(x);
}

int comprobe1(bus_space_tag_t iot, bus_space_handle_t ioh) {
    struct com_regs r = {iot, ioh, 0, COM_NPORTS};
    return com_probe_subr(&r);
}

// Accepts the chip if the line control register keeps a value and three identification bits read
// as zero. The write at com_iir lands in the FIFO control register on chips that have one, which
// turns the FIFO off first. The probe changes the character format, so don't run it on a port in
// use.
int com_probe_subr(struct com_regs* regs) {
    wr(regs, com_lcr, LCR_8BITS);
    wr(regs, com_iir, 0);
    if (rd(regs, com_lcr) != LCR_8BITS) return 0;
    if ((rd(regs, com_iir) & 0x38) != 0) return 0;
    return 1;
}

// Tells whether this address is the console set up early and not yet attached, and hands out its
// existing mapping. Once the port has attached, the answer is false.
bool com_is_console(bus_space_tag_t iot, bus_addr_t iobase, bus_space_handle_t* ioh) {
    if (comconsattached || cn_tab != &comcons || comcons_info.regs.cr_iot != iot ||
        comcons_info.regs.cr_iobase != iobase)
        return false;
    if (ioh != nullptr) *ioh = comcons_info.regs.cr_ioh;
    return true;
}

// Brings the chip to a known state at attach and after an enable hook has run. Reading com_iir
// clears a pending transmitter interrupt. A console or debugger port starts receiving at once,
// because it must work without having been opened.
void com_config(struct com_softc* sc) {
    const struct com_regs* r = &sc->sc_regs;
    wr(r, com_ier, 0);
    (void)rd(r, com_iir);
    if ((sc->sc_hwflags & (COM_HW_CONSOLE | COM_HW_KGDB)) != 0) {
        sc->sc_ier = IER_ERXRDY;
        wr(r, com_ier, sc->sc_ier);
        sc->sc_mcr |= MCR_DTR | MCR_RTS;
        sc->sc_mcr_active = sc->sc_mcr;
        wr(r, com_mcr, sc->sc_mcr);
    }
}

// The bus front end must have filled in sc_regs, the hardware flags and the enable and disable
// hooks beforehand. If the ring can't be allocated, COM_HW_DEV_OK stays clear and comopen answers
// ENXIO.
void com_attach_subr(struct com_softc* sc) {
    struct com_regs* r = &sc->sc_regs;
    bool console_prop = true;
    if (sc->sc_dev != nullptr && device_properties(sc->sc_dev) != nullptr) {
        bool v;
        if (prop_dictionary_get_bool(device_properties(sc->sc_dev), "is_console", &v)) console_prop = v;
    }
    callout_init(&sc->sc_diag_callout, 0);
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_HIGH);
    sc->sc_type = COM_TYPE_NORMAL;
    wr(r, com_ier, 0);

    if (cn_tab == &comcons || comcons_info.regs.cr_iot != nullptr) {
        if (r->cr_iot == comcons_info.regs.cr_iot && r->cr_iobase == comcons_info.regs.cr_iobase &&
            comcons_info.regs.cr_iot != nullptr) {
            comconsattached = 1;
            // cn_tab is null here when com_detach removed the console earlier. The settings are
            // still in comcons_info, so the console is set up again from them.
            if (cn_tab == nullptr &&
                comcnattach1(r, comcons_info.rate, comcons_info.frequency, comcons_info.type,
                             comcons_info.cflag) != 0)
                aprint_error("can't re-init serial console @%lx\n", static_cast<unsigned long>(r->cr_iobase));
            delay(10000);
            if (console_prop) sc->sc_hwflags |= COM_HW_CONSOLE;
            sc->sc_swflags |= TIOCFLAG_SOFTCAR;
        }
    }

    // sc_fifolen is the largest burst that comstart and the interrupt handler write at once. It
    // stays 1 unless a working FIFO is found, as a longer burst into a chip without one would lose
    // bytes.
    sc->sc_fifolen = 1;
    const char* fifo_msg;
    wr(r, com_fifo, FIFO_ENABLE | FIFO_RCV_RST | FIFO_XMT_RST | FIFO_TRIGGER_14);
    delay(100);
    if ((rd(r, com_iir) & IIR_FIFO_MASK) != IIR_FIFO_MASK) {
        fifo_msg = "ns8250 or ns16450, no fifo";
    } else if ((rd(r, com_iir) & IIR_FIFO_MASK) != IIR_FIFO_MASK) {
        fifo_msg = "ns16550, broken fifo";
    } else {
        sc->sc_hwflags |= COM_HW_FIFO;
        sc->sc_fifolen = 16;
        fifo_msg = "ns16550a, working fifo";
    }
    // The FIFO stays off until comparam picks a trigger level on the first open.
    wr(r, com_fifo, 0);
    delay(10);
    aprint_normal(": %s\n", fifo_msg);
    if ((sc->sc_hwflags & COM_HW_TXFIFO_DISABLE) != 0) {
        // COM_HW_FIFO is kept, so the receive side still uses the FIFO while output goes one byte
        // per interrupt.
        sc->sc_fifolen = 1;
        aprint_normal_dev(sc->sc_dev, "txfifo disabled\n");
    }

    struct tty* tp = tty_alloc();
    tp->start_output = comstart;
    tp->set_params = comparam;
    tp->hw_inflow = comhwiflow;
    tp->drv_private = sc;
    sc->sc_tty = tp;
    sc->sc_rbuf = static_cast<uint8_t*>(kmem_alloc(com_rbuf_size << 1, KM_NONBLOCK));
    if (sc->sc_rbuf == nullptr) {
        aprint_error_dev(sc->sc_dev, "unable to allocate ring buffer\n");
        return;
    }
    sc->sc_rbput = sc->sc_rbuf;
    sc->sc_rbget = sc->sc_rbuf;
    sc->sc_rbavail = com_rbuf_size;
    sc->sc_ebuf = sc->sc_rbuf + (com_rbuf_size << 1);
    // Null when the tag offers no direct mapping; comintr then reads the registers through the
    // tag's own function.
    sc->sc_win = static_cast<volatile const uint8_t*>(bus_space_vaddr(r->cr_iot, r->cr_ioh));
    tty_attach(tp);

    // On PC-style boards this modem control bit gates the chip's interrupt output, so without it
    // none of the enabled interrupts would reach the CPU.
    if ((sc->sc_hwflags & COM_HW_NOIEN) == 0) sc->sc_mcr |= MCR_IENABLE;
    if (is_console(sc)) {
        const int maj = cdevsw_lookup_major(&com_cdevsw);
        const dev_t dev = devsw_dev(static_cast<uint32_t>(maj), static_cast<uint32_t>(device_unit(sc->sc_dev)));
        tp->device = dev;
        cn_tab->cn_dev = dev;
        aprint_normal_dev(sc->sc_dev, "console\n");
    }

    sc->sc_si = softint_establish(SOFTINT_SERIAL, comsoft, sc);
    if (sc->enable == nullptr) sc->enabled = 1;
    com_config(sc);
    // Set last, because comopen takes this flag as proof that the terminal, the ring and the soft
    // interrupt exist.
    sc->sc_hwflags |= COM_HW_DEV_OK;
}

int com_detach(device_t self, int flags) {
    auto* sc = static_cast<struct com_softc*>(device_private(self));
    if ((sc->sc_hwflags & COM_HW_KGDB) != 0) return EBUSY;
    if (is_console(sc) && (flags & 0x4) != 0) return EBUSY;
    if (sc->disable != nullptr && sc->enabled != 0) {
        (*sc->disable)(sc);
        sc->enabled = 0;
    }
    if (is_console(sc)) {
        // Forgetting the console here lets a later attach at the same address recognise it and set
        // it up again.
        comconsattached = 0;
        cn_tab = nullptr;
    }
    const int maj = cdevsw_lookup_major(&com_cdevsw);
    const int mn = device_unit(self);
    // Both nodes of the unit, plain and dial-out, lose their open vnodes before the terminal
    // behind them is freed.
    vdevgone(maj, mn, mn, VCHR);
    vdevgone(maj, mn | COM_DIALOUT_MASK, mn | COM_DIALOUT_MASK, VCHR);
    if (sc->sc_rbuf == nullptr) {
        if (sc->sc_tty != nullptr) tty_free(sc->sc_tty);
        sc->sc_tty = nullptr;
        return 0;
    }
    kmem_free(sc->sc_rbuf, com_rbuf_size << 1);
    sc->sc_rbuf = nullptr;
    tty_detach(sc->sc_tty);
    tty_free(sc->sc_tty);
    sc->sc_tty = nullptr;
    if (sc->sc_si != nullptr) softint_disestablish(sc->sc_si);
    sc->sc_si = nullptr;
    // Waits for a running comdiag to finish. That routine takes sc_lock, so the timer must be
    // stopped before the lock is destroyed.
    callout_halt(&sc->sc_diag_callout, nullptr);
    callout_destroy(&sc->sc_diag_callout);
    mutex_destroy(&sc->sc_lock);
    return 0;
}

// Masks the chip but leaves sc_ier as it was, so com_resume can restore the same enables together
// with all the other registers.
bool com_suspend(device_t self, const pmf_qual_t*) {
    auto* sc = static_cast<struct com_softc*>(device_private(self));
    wr(&sc->sc_regs, com_ier, 0);
    (void)rd(&sc->sc_regs, com_iir);
    return true;
}

bool com_resume(device_t self, const pmf_qual_t*) {
    auto* sc = static_cast<struct com_softc*>(device_private(self));
    mutex_spin_enter(&sc->sc_lock);
    com_loadchannelregs(sc);
    mutex_spin_exit(&sc->sc_lock);
    return true;
}

bool com_cleanup(device_t self, int) {
    auto* sc = static_cast<struct com_softc*>(device_private(self));
    if ((sc->sc_hwflags & COM_HW_FIFO) != 0) {
        // Turning the FIFO off discards its contents, so the last output is given time to leave
        // first.
        com_drain(&sc->sc_regs);
        wr(&sc->sc_regs, com_fifo, 0);
    }
    return true;
}

// ---- Parameters and flow control.

int comparam(struct tty* tp, struct termios* t) {
    auto* sc = static_cast<struct com_softc*>(tp->drv_private);
    if (sc == nullptr || !com_alive(sc)) return EIO;
    // A result of 0 is valid: it stands for speed 0, which hangs up the line further down.
    const int ospeed = comspeed(t->out_speed, sc->sc_frequency, sc->sc_type);
    if (ospeed < 0) return EINVAL;
    // The chip has one divisor for both directions, so an input speed must be 0 or match the
    // output speed.
    if (t->in_speed != 0 && t->in_speed != t->out_speed) return EINVAL;

    // Changes the caller's settings: such a port ignores carrier and keeps its lines up on close,
    // whatever was asked.
    if ((sc->sc_swflags & TIOCFLAG_SOFTCAR) != 0 || is_console(sc)) {
        t->c_cflag |= CLOCAL;
        t->c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    }
    // Changing only VMIN or VTIME must not reload (and drain) the chip.
    if (tp->termios.out_speed == t->out_speed && tp->termios.c_cflag == t->c_cflag) return 0;

    const uint8_t lcr = cflag2lcr(t->c_cflag);
    mutex_spin_enter(&sc->sc_lock);
    // A break in progress survives a change of parameters.
    sc->sc_lcr = static_cast<uint8_t>(lcr | (sc->sc_lcr & LCR_SBREAK));
    // Zero means carrier changes are not reported as a hang-up: either CLOCAL asked for that, or
    // DCD serves as flow control instead.
    sc->sc_msr_dcd = (t->c_cflag & (CLOCAL | CFLOWDCD)) != 0 ? 0 : MSR_DCD;
    // The three branches assign roles to the modem lines. RTS/CTS throttles with RTS and watches
    // CTS. Carrier flow control throttles with DTR and watches DCD. With neither, DTR and RTS move
    // together as one hang-up signal and nothing throttles.
    if ((t->c_cflag & CFLOWRTS) != 0) {
        sc->sc_mcr_dtr = MCR_DTR;
        sc->sc_mcr_rts = MCR_RTS;
        sc->sc_msr_cts = MSR_CTS;
        if ((sc->sc_hwflags & COM_HW_AFE) != 0) {
            sc->sc_mcr |= MCR_AFE;
        } else {
            sc->sc_efr = EFR_AUTORTS | EFR_AUTOCTS;
        }
    } else if ((t->c_cflag & CFLOWDCD) != 0) {
        sc->sc_mcr_dtr = 0;
        sc->sc_mcr_rts = MCR_DTR;
        sc->sc_msr_cts = MSR_DCD;
        sc->sc_efr = 0;
        sc->sc_mcr &= static_cast<uint8_t>(~MCR_AFE);
    } else {
        sc->sc_mcr_dtr = MCR_DTR | MCR_RTS;
        sc->sc_mcr_rts = 0;
        sc->sc_msr_cts = 0;
        sc->sc_efr = 0;
        sc->sc_mcr &= static_cast<uint8_t>(~MCR_AFE);
        if ((sc->sc_mcr & MCR_DTR) != 0)
            sc->sc_mcr |= MCR_RTS;
        else
            sc->sc_mcr &= static_cast<uint8_t>(~MCR_RTS);
    }
    sc->sc_msr_mask = static_cast<uint8_t>(sc->sc_msr_cts | sc->sc_msr_dcd);
    // An open port watching carrier or CTS needs their interrupts, even
    // when the open found CLOCAL left over and did not enable them: else
    // a hang-up goes unseen and output stopped by CTS never resumes.
    if (sc->sc_msr_mask != 0 && (sc->sc_ier & IER_ERLS) != 0) sc->sc_ier |= IER_EMSC;
    // Speed 0 means hang up: going to 0 drops the line and leaving it raises the line. comopen
    // records 0 beforehand, so a first open counts as leaving it.
    if (tp->termios.out_speed == 0 && t->out_speed != 0)
        sc->sc_mcr |= sc->sc_mcr_dtr;
    else if (tp->termios.out_speed != 0 && t->out_speed == 0)
        sc->sc_mcr &= static_cast<uint8_t>(~sc->sc_mcr_dtr);

    // The divisor is split over two 8-bit registers: 384 (0x180) gives 0x80 in the low one and 1
    // in the high one.
    sc->sc_dlbl = static_cast<uint8_t>(ospeed);
    sc->sc_dlbh = static_cast<uint8_t>(ospeed >> 8);
    // Slow lines interrupt for each byte so that input isn't delayed. Above 38400 the trigger
    // drops from 8 to 4, which leaves 12 free places of the 16 instead of 8 for bytes that arrive
    // before the handler runs.
    if ((sc->sc_hwflags & COM_HW_FIFO) != 0)
        sc->sc_fifo = t->out_speed <= 1200    ? FIFO_ENABLE | FIFO_TRIGGER_1
                      : t->out_speed <= 38400 ? FIFO_ENABLE | FIFO_TRIGGER_8
                                              : FIFO_ENABLE | FIFO_TRIGGER_4;
    else
        sc->sc_fifo = 0;

    tp->termios.in_speed = t->in_speed;
    tp->termios.out_speed = t->out_speed;
    tp->termios.c_cflag = t->c_cflag;
    com_apply_or_hold(sc);

    if ((t->c_cflag & CHWFLOW) == 0) {
        // The interrupt handler blocks when free space is below sc_r_hiwat. An unsigned count is
        // never below 0, so this turns throttling off.
        sc->sc_r_hiwat = 0;
        sc->sc_r_lowat = 0;
        // The blocks left from the old mode are lifted here, as the discipline may not do so any
        // more, and characters waiting in the ring are delivered.
        if ((sc->sc_rx_flags & RX_TTY_OVERFLOWED) != 0) {
            sc->sc_rx_flags &= static_cast<uint8_t>(~RX_TTY_OVERFLOWED);
            sc->sc_rx_ready = 1;
            if (sc->sc_si != nullptr) softint_schedule(sc->sc_si);
        }
        if ((sc->sc_rx_flags & (RX_TTY_BLOCKED | RX_IBUF_BLOCKED)) != 0) {
            sc->sc_rx_flags &= static_cast<uint8_t>(~(RX_TTY_BLOCKED | RX_IBUF_BLOCKED));
            com_hwiflow(sc);
        }
    } else {
        sc->sc_r_hiwat = com_rbuf_hiwat;
        sc->sc_r_lowat = com_rbuf_lowat;
    }
    mutex_spin_exit(&sc->sc_lock);

    (void)ttyldisc_modem(tp, (sc->sc_msr & MSR_DCD) != 0);
    // com_stsoft resumes output only on a change of the watched line. Once that line is no longer
    // watched, stopped output would hang, so it is restarted here. sc_lock is released first
    // because comstart takes it, in the order tty_lock, then sc_lock.
    if (sc->sc_msr_cts == 0 && sc->sc_tx_stopped) {
        sc->sc_tx_stopped = 0;
        mutex_spin_enter(&tty_lock);
        comstart(tp);
        mutex_spin_exit(&tty_lock);
    }
    return 0;
}

// Carries out the discipline's request to stop or resume input. Returns 0 if this port has no line
// to do it with, 1 otherwise. The ring keeps its own block flag, so resuming here raises the line
// only if the ring has room too.
int comhwiflow(struct tty* tp, int block) {
    auto* sc = static_cast<struct com_softc*>(tp->drv_private);
    if (sc == nullptr || !com_alive(sc) || sc->sc_mcr_rts == 0) return 0;
    mutex_spin_enter(&sc->sc_lock);
    if (block != 0) {
        if ((sc->sc_rx_flags & RX_TTY_BLOCKED) == 0) {
            sc->sc_rx_flags |= RX_TTY_BLOCKED;
            com_hwiflow(sc);
        }
    } else {
        if ((sc->sc_rx_flags & RX_TTY_OVERFLOWED) != 0) {
            sc->sc_rx_flags &= static_cast<uint8_t>(~RX_TTY_OVERFLOWED);
            sc->sc_rx_ready = 1;
            if (sc->sc_si != nullptr) softint_schedule(sc->sc_si);
        }
        if ((sc->sc_rx_flags & RX_TTY_BLOCKED) != 0) {
            sc->sc_rx_flags &= static_cast<uint8_t>(~RX_TTY_BLOCKED);
            com_hwiflow(sc);
        }
    }
    mutex_spin_exit(&sc->sc_lock);
    return 1;
}

// ---- Output.

// tty_lock held (the terminal layer's contract for its output routine).
void comstart(struct tty* tp) {
    auto* sc = static_cast<struct com_softc*>(tp->drv_private);
    if (sc == nullptr || !com_alive(sc)) return;
    // Output waits while a chunk is under way, while the terminal is stopped and while the peer
    // holds CTS down. com_txsoft or com_stsoft starts it again.
    if ((tp->state & kTsNoStart) != 0 || sc->sc_tx_stopped) return;
    if (ttypull(tp) == 0) return;
    uint8_t* tba = tp->out_queue.cl_head;
    const int tbc = ndqb(&tp->out_queue, 0);
    if (tba == nullptr || tbc <= 0) return;

    mutex_spin_enter(&sc->sc_lock);
    // Points straight into the output queue, without a copy. The bytes must stay there until
    // com_txsoft removes them after the chunk ends.
    sc->sc_tba = tba;
    sc->sc_tbc = static_cast<u_int>(tbc);
    tp->state |= TTY_BUSY;
    sc->sc_tx_busy = 1;
    if ((sc->sc_ier & IER_ETXRDY) == 0) {
        sc->sc_ier |= IER_ETXRDY;
        wr(&sc->sc_regs, com_ier, sc->sc_ier);
    }
    // The last chunk ended only when the transmitter reported empty, so a full burst fits now.
    // With 40 bytes and a 16-byte FIFO, 16 go out here and the interrupts send 16 and then 8. If a
    // register change is held, the first bytes wait for the reload.
    if ((sc->sc_hwflags & COM_HW_NO_TXPRELOAD) == 0 && !sc->sc_heldchange) {
        const u_int n = sc->sc_tbc < sc->sc_fifolen ? sc->sc_tbc : sc->sc_fifolen;
        bus_space_write_multi_1(sc->sc_regs.cr_iot, sc->sc_regs.cr_ioh, com_data, sc->sc_tba, n);
        sc->sc_tbc -= n;
        sc->sc_tba += n;
    }
    mutex_spin_exit(&sc->sc_lock);
}

void comstop(struct tty* tp, int) {
    auto* sc = static_cast<struct com_softc*>(tp->drv_private);
    if (sc == nullptr) return;
    mutex_spin_enter(&sc->sc_lock);
    // Clearing both counts ends the chunk at the next transmitter interrupt, including one parked
    // by a held change. TTY_BUSY stays set until com_txsoft has seen the end.
    if ((tp->state & TTY_BUSY) != 0) {
        sc->sc_tbc = 0;
        sc->sc_heldtbc = 0;
        // A terminal that is merely stopped keeps its unsent bytes, so com_txsoft must advance the
        // queue by what was sent. Otherwise the output is being discarded, and the flag tells it
        // not to.
        if ((tp->state & TTY_STOPPED) == 0) tp->state |= kTsFlush;
    }
    mutex_spin_exit(&sc->sc_lock);
}

// ---- Interrupts.

namespace {

// Register reads of the interrupt routine: straight through the tag's
// virtual window where it has one, as the routine reads a dozen registers
// per interrupt and two per received byte; else through the tag.
struct window_io {
    volatile const uint8_t* base;
    // Indexing by bytes assumes registers one byte apart, so a tag may offer a window only if that
    // holds.
    uint8_t rd(bus_size_t o) const { return base[o]; }
};
struct tag_io {
    uint8_t (*r1)(void*, bus_space_handle_t, bus_size_t);
    void* cookie;
    bus_space_handle_t ioh;
    uint8_t rd(bus_size_t o) const { return r1(cookie, ioh, o); }
};

template <class Io>
int com_intr_body(struct com_softc* sc, const Io io) {
    const struct com_regs* r = &sc->sc_regs;
    mutex_spin_enter(&sc->sc_lock);
    uint8_t iir = io.rd(com_iir);
    // Nothing pending means another device on a shared line raised the interrupt; 0 lets the
    // search go on.
    if ((iir & IIR_NOPEND) != 0) {
        mutex_spin_exit(&sc->sc_lock);
        return 0;
    }
    const bool console = is_console(sc);
    uint8_t* put = sc->sc_rbput;
    u_int cc = sc->sc_rbavail;
    uint8_t lsr;
    // Runs until the chip reports nothing pending. On an edge-triggered line a cause left behind
    // would raise no new edge, and the port would fall silent.
    for (;;) {
        // Reading this register clears its error bits, so the value must be stored with the byte
        // it belongs to.
        lsr = io.rd(com_lsr);
        if ((lsr & LSR_BI) != 0 && console && com_magic(sc, CNC_BREAK)) {
            // The debugger has had its break; the character is not input.
            (void)io.rd(com_data);
            goto next;
        }
        if ((lsr & LSR_RCV_MASK) != 0 && (sc->sc_rx_flags & RX_IBUF_OVERFLOWED) == 0) {
            uint8_t* const ebuf = sc->sc_ebuf;
            if (!console) {
                // The byte loop runs once per received character: the
                // ring pointer and count stay in registers.
                while (cc > 0) {
                    put[0] = io.rd(com_data);
                    put[1] = lsr;
                    put += 2;
                    if (put >= ebuf) put = sc->sc_rbuf;
                    --cc;
                    lsr = io.rd(com_lsr);
                    if ((lsr & LSR_RCV_MASK) == 0) break;
                }
            } else {
                while (cc > 0) {
                    const uint8_t c = io.rd(com_data);
                    put[0] = c;
                    put[1] = lsr;
                    // A byte that completes the console sequence is not stored; put does not move,
                    // so the next byte takes its place.
                    if ((lsr & LSR_BI) != 0 || !com_magic(sc, c)) {
                        put += 2;
                        if (put >= ebuf) put = sc->sc_rbuf;
                        --cc;
                    }
                    lsr = io.rd(com_lsr);
                    if ((lsr & LSR_RCV_MASK) == 0) break;
                }
            }
            sc->sc_rbput = put;
            sc->sc_rbavail = cc;
            if ((sc->sc_rx_flags & RX_TTY_OVERFLOWED) == 0) sc->sc_rx_ready = 1;
            // Despite the name, the high-water mark is a number of free entries: input is
            // throttled once fewer than that remain.
            if ((sc->sc_rx_flags & RX_IBUF_BLOCKED) == 0 && cc < sc->sc_r_hiwat) {
                sc->sc_rx_flags |= RX_IBUF_BLOCKED;
                com_hwiflow(sc);
            }
            if (cc == 0) {
                // Full: further input waits in the chip until delivery has
                // given back entries.
                sc->sc_rx_flags |= RX_IBUF_OVERFLOWED;
                sc->sc_ier &= static_cast<uint8_t>(~IER_ERXRDY);
                wr(r, com_ier, sc->sc_ier);
            }
        } else if ((iir & (IIR_RXRDY | IIR_TXRDY)) == IIR_RXRDY) {
            (void)io.rd(com_data);
            // The read above clears a receive interrupt that came without data, which would
            // otherwise stay pending and keep this loop going.
            goto next;
        }
        {
            const uint8_t msr = io.rd(com_msr);
            // Compares with the last value seen instead of using the chip's own change bits, so
            // the result matches what sc_msr told the rest of the driver.
            const uint8_t delta = static_cast<uint8_t>(msr ^ sc->sc_msr);
            sc->sc_msr = msr;
            // The pulse is timed here and not in comsoft, since the delay before the soft
            // interrupt would add to the measured time.
            if ((delta & MSR_DCD) != 0 && (sc->sc_pps_state.ppsparam.mode & PPS_CAPTUREBOTH) != 0) {
                mutex_spin_enter(&timecounter_lock);
                pps_capture(&sc->sc_pps_state);
                pps_event(&sc->sc_pps_state, (msr & MSR_DCD) != 0 ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR);
                mutex_spin_exit(&timecounter_lock);
            }
            if ((delta & sc->sc_msr_mask) != 0) {
                // Changes add up until com_stsoft collects them, so one that comes before the soft
                // interrupt runs does not erase an earlier one.
                sc->sc_msr_delta |= delta;
                // A watched line went low, so the chunk ends early. sc_tba still marks how far it
                // got, and the rest stays queued. The held count is cleared too, or the next
                // reload would resume sending.
                if ((~msr & sc->sc_msr_mask) != 0) {
                    sc->sc_tbc = 0;
                    sc->sc_heldtbc = 0;
                }
                sc->sc_st_check = 1;
            }
        }
    next:
        iir = io.rd(com_iir);
        // Other causes go back to the top first; the code below deals only with the transmitter.
        if ((iir & IIR_NOPEND) == 0 && (iir & IIR_IMASK) != IIR_TXRDY) continue;
        if ((lsr & LSR_TXRDY) != 0 || (io.rd(com_lsr) & LSR_TXRDY) != 0) {
            // The transmitter has run empty, so the held settings can go in. The count is restored
            // after the reload, so the remaining bytes go out with the new parameters.
            if (sc->sc_heldchange) {
                com_loadchannelregs(sc);
                sc->sc_heldchange = 0;
                sc->sc_tbc = sc->sc_heldtbc;
                sc->sc_heldtbc = 0;
            }
            if (sc->sc_tbc > 0) {
                const u_int n = sc->sc_tbc < sc->sc_fifolen ? sc->sc_tbc : sc->sc_fifolen;
                bus_space_write_multi_1(r->cr_iot, r->cr_ioh, com_data, sc->sc_tba, n);
                sc->sc_tbc -= n;
                sc->sc_tba += n;
            } else {
                // With nothing left to send, the transmitter interrupt would keep firing. comstart
                // turns it on again with the next chunk.
                if ((sc->sc_ier & IER_ETXRDY) != 0) {
                    sc->sc_ier &= static_cast<uint8_t>(~IER_ETXRDY);
                    wr(r, com_ier, sc->sc_ier);
                }
                if (sc->sc_tx_busy) {
                    sc->sc_tx_busy = 0;
                    sc->sc_tx_done = 1;
                }
            }
        }
        iir = io.rd(com_iir);
        if ((iir & IIR_NOPEND) != 0) break;
    }
    mutex_spin_exit(&sc->sc_lock);
    if (sc->sc_si != nullptr) softint_schedule(sc->sc_si);
    return 1;
}

}  // namespace

// Picks the faster way to read registers once per interrupt, so the loop itself has no such test.
int comintr(void* arg) {
    auto* sc = static_cast<struct com_softc*>(arg);
    if (!com_alive(sc)) return 0;
    if (sc->sc_win != nullptr) return com_intr_body(sc, window_io{sc->sc_win});
    const struct com_regs* r = &sc->sc_regs;
    return com_intr_body(sc, tag_io{r->cr_iot->bs_r_1, r->cr_iot->bs_cookie, r->cr_ioh});
}

// Does the part of the work that calls the terminal layer. Each flag is cleared before its work
// starts, so an interrupt during the work sets it again and schedules another pass.
void comsoft(void* arg) {
    auto* sc = static_cast<struct com_softc*>(arg);
    if (!com_alive(sc)) return;
    struct tty* tp = sc->sc_tty;
    if (sc->sc_rx_ready) {
        sc->sc_rx_ready = 0;
        com_rxsoft(sc, tp);
    }
    if (sc->sc_st_check) {
        sc->sc_st_check = 0;
        com_stsoft(sc, tp);
    }
    if (sc->sc_tx_done) {
        sc->sc_tx_done = 0;
        com_txsoft(sc, tp);
    }
}

// Copies and clears the counters under the lock and logs after releasing it. Clearing sc_errors
// lets the next error start the timer again.
void comdiag(void* arg) {
    auto* sc = static_cast<struct com_softc*>(arg);
    mutex_spin_enter(&sc->sc_lock);
    const uint32_t overflows = sc->sc_overflows;
    const uint32_t floods = sc->sc_floods;
    sc->sc_overflows = 0;
    sc->sc_floods = 0;
    sc->sc_errors = 0;
    mutex_spin_exit(&sc->sc_lock);
    log(LOG_WARNING, "%s: %d silo overflow%s, %d ibuf flood%s\n", device_xname(sc->sc_dev),
        static_cast<int>(overflows), overflows == 1 ? "" : "s", static_cast<int>(floods), floods == 1 ? "" : "s");
}

// ---- The terminal device.

int comopen(dev_t dev, int flag, int, struct lwp* l) {
    struct com_softc* sc = com_lookup(dev);
    if (sc == nullptr || (sc->sc_hwflags & COM_HW_DEV_OK) == 0 || sc->sc_rbuf == nullptr) return ENXIO;
    if (sc->sc_dev != nullptr && !device_is_active(sc->sc_dev)) return ENXIO;
    struct tty* tp = sc->sc_tty;
    if (kauth_authorize_device_tty(cred_of(l), KAUTH_DEVICE_TTY_OPEN, tp) != 0) return EBUSY;

    const int s = splvm();  // the terminal level
    // The chip is set up only for the first open. Later opens, and those made while another waits,
    // must not disturb the settings in use.
    if ((tp->state & TTY_OPEN) == 0 && tp->open_waiters == 0) {
        tp->device = dev;
        if (sc->enable != nullptr) {
            if ((*sc->enable)(sc) != 0) {
                splx(s);
                aprint_error_dev(sc->sc_dev, "device enable failed\n");
                return EIO;
            }
            sc->enabled = 1;
            com_config(sc);
        }
        mutex_spin_enter(&sc->sc_lock);
        sc->sc_ier = IER_ERXRDY | IER_ERLS;
        if ((tp->termios.c_cflag & CLOCAL) == 0) sc->sc_ier |= IER_EMSC;
        wr(&sc->sc_regs, com_ier, sc->sc_ier);
        // Sets the base for comparison, so that the first interrupt reports real changes and not
        // differences from an earlier session.
        sc->sc_msr = rd(&sc->sc_regs, com_msr);
        mutex_spin_enter(&timecounter_lock);
        libkern::memset(&sc->sc_pps_state, 0, sizeof sc->sc_pps_state);
        sc->sc_pps_state.ppscap = PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
        pps_init(&sc->sc_pps_state);
        mutex_spin_exit(&timecounter_lock);
        mutex_spin_exit(&sc->sc_lock);

        struct termios t;
        libkern::memset(&t, 0, sizeof t);
        if (is_console(sc)) {
            t.out_speed = comcons_info.rate;
            t.c_cflag = comcons_info.cflag;
        } else {
            t.out_speed = kDefaultSpeed;
            t.c_cflag = kDefaultCflag;
        }
        t.in_speed = 0;
        // Sticky flags set through COM_TIOCSFLAGS are added on each first open and so outlast a
        // close.
        t.c_cflag |= com_swflags_cflag(sc->sc_swflags);
        // Speed 0 recorded: comparam sees a change and programs the chip.
        tp->termios.out_speed = 0;
        (void)comparam(tp, &t);
        com_first_open_modes(tp);

        mutex_spin_enter(&sc->sc_lock);
        com_modem(sc, true);
        // Input from before the open is dropped from both ring and chip. The block flags are
        // cleared afterwards, so the peer is invited to send only once there is room.
        sc->sc_rbput = sc->sc_rbuf;
    sc->sc_rbget = sc->sc_rbuf;
        sc->sc_rbavail = com_rbuf_size;
        com_iflush(sc);
        sc->sc_rx_flags &= static_cast<uint8_t>(~RX_ANY_BLOCK);
        com_hwiflow(sc);
        mutex_spin_exit(&sc->sc_lock);
    }
    splx(s);

    // Done after splx because ttyopen may sleep until carrier appears.
    int error = ttyopen(tp, (devsw_minor(dev) & COM_DIALOUT_MASK) != 0, (flag & 0x4) != 0);
    if (error == 0) error = ttyldisc_open(tp, dev);
    // A failed open shuts the port down again, unless someone else has it open or is waiting for
    // it.
    if (error != 0 && (tp->state & TTY_OPEN) == 0 && tp->open_waiters == 0) com_shutdown(sc);
    return error;
}

int comclose(dev_t dev, int flag, int, struct lwp*) {
    struct com_softc* sc = com_lookup(dev);
    if (sc == nullptr || sc->sc_tty == nullptr) return ENXIO;
    struct tty* tp = sc->sc_tty;
    if ((tp->state & TTY_OPEN) == 0) return 0;
    (void)ttyldisc_close(tp, flag);
    (void)ttyclose(tp);
    // A port that was detached or disabled meanwhile is closed without touching its registers.
    if (com_alive(sc) && (tp->state & TTY_OPEN) == 0 && tp->open_waiters == 0) com_shutdown(sc);
    return 0;
}

int comread(dev_t dev, struct uio* uio, int flag) {
    struct com_softc* sc = com_lookup(dev);
    if (sc == nullptr || sc->sc_tty == nullptr || !com_alive(sc)) return EIO;
    return ttyldisc_read(sc->sc_tty, uio, flag);
}

int comwrite(dev_t dev, struct uio* uio, int flag) {
    struct com_softc* sc = com_lookup(dev);
    if (sc == nullptr || sc->sc_tty == nullptr || !com_alive(sc)) return EIO;
    return ttyldisc_write(sc->sc_tty, uio, flag);
}

int compoll(dev_t dev, int events, struct lwp* l) {
    struct com_softc* sc = com_lookup(dev);
    // Poll returns event bits and not an error number, so a missing port is reported as a hang-up.
    if (sc == nullptr || sc->sc_tty == nullptr || !com_alive(sc)) return POLLHUP;
    return ttyldisc_poll(sc->sc_tty, events, l);
}

struct tty* comtty(dev_t dev) {
    struct com_softc* sc = com_lookup(dev);
    return sc != nullptr ? sc->sc_tty : nullptr;
}

int comioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct com_softc* sc = com_lookup(dev);
    if (sc == nullptr || sc->sc_tty == nullptr) return ENXIO;
    if (!com_alive(sc)) return EIO;
    struct tty* tp = sc->sc_tty;
    // The discipline, the terminal layer and this driver are asked in turn. EPASSTHROUGH means not
    // handled; any other result, including 0, is final.
    int error = ttyldisc_ioctl(tp, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;
    error = ttioctl(tp, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;

    if (cmd == COM_TIOCSFLAGS) {
        error = kauth_authorize_device_tty(cred_of(l), KAUTH_DEVICE_TTY2, tp);
        if (error != 0) return error;
    }
    error = 0;
    // Held across the whole switch, as the break and modem helpers change register copies that the
    // interrupt handler also uses.
    mutex_spin_enter(&sc->sc_lock);
    switch (cmd) {
    case COM_TIOCSBRK: com_break(sc, true); break;
    case COM_TIOCCBRK: com_break(sc, false); break;
    case COM_TIOCSDTR: com_modem(sc, true); break;
    case COM_TIOCCDTR: com_modem(sc, false); break;
    case COM_TIOCGFLAGS: *static_cast<int*>(data) = sc->sc_swflags; break;
    case COM_TIOCSFLAGS: sc->sc_swflags = *static_cast<const int*>(data); break;
    case COM_TIOCMSET:
    case COM_TIOCMBIS:
    case COM_TIOCMBIC: tiocm_to_com(sc, cmd, *static_cast<const int*>(data)); break;
    case COM_TIOCMGET: *static_cast<int*>(data) = com_to_tiocm(sc); break;
    case COM_TIOCDCDTIMESTAMP: {
        // The interrupt handler updates the pulse state under this lock, taken inside sc_lock.
        // Keep that order here too.
        mutex_spin_enter(&timecounter_lock);
        const struct timespec ts = sc->sc_pps_state.ppsinfo.assert_tu;
        mutex_spin_exit(&timecounter_lock);
        auto* out = static_cast<uint8_t*>(data);
        const int64_t sec = ts.tv_sec;
        const int32_t usec = static_cast<int32_t>(ts.tv_nsec / 1000);
        // The result is 16 bytes: 8 of seconds, 4 of microseconds and 4 of padding. Clearing it
        // first gives the padding a fixed value.
        libkern::memset(out, 0, 16);
        libkern::memcpy(out, &sec, sizeof sec);
        libkern::memcpy(out + 8, &usec, sizeof usec);
        break;
    }
    default:
        if (cmd == 0x20003101UL || cmd == 0x20003102UL || cmd == 0x40283104UL || cmd == 0x80283103UL ||
            cmd == 0x40043105UL || cmd == 0xc0303106UL) {
            mutex_spin_enter(&timecounter_lock);
            error = pps_ioctl(cmd, data, &sc->sc_pps_state);
            mutex_spin_exit(&timecounter_lock);
        } else {
            error = EPASSTHROUGH;
        }
        break;
    }
    mutex_spin_exit(&sc->sc_lock);
    return error;
}

extern const struct cdevsw com_cdevsw = {
    .d_open = comopen,
    .d_close = comclose,
    .d_read = comread,
    .d_write = comwrite,
    .d_ioctl = comioctl,
    .d_stop = comstop,
    .d_tty = comtty,
    .d_poll = compoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = ttykqfilter,
    .d_discard = nullptr,
    .d_flag = DEVSW_TTY,
};

// ---- The console.

int cominit(struct com_regs* regs, int rate, int frequency, int type, tcflag_t cflag) {
    if (bus_space_map(regs->cr_iot, regs->cr_iobase, regs->cr_nports, 0, &regs->cr_ioh) != 0) return ENOMEM;
    const int divisor = comspeed(rate, frequency, type);
    // If the rate can't be reached, the divisor already in the chip is kept, so the console still
    // has some speed to run at.
    if (divisor >= 0) {
        wr(regs, com_lcr, LCR_EERS);
        wr(regs, com_efr, 0);
        wr(regs, com_lcr, LCR_DLAB);
        wr(regs, com_dlbl, static_cast<uint8_t>(divisor));
        wr(regs, com_dlbh, static_cast<uint8_t>(divisor >> 8));
    }
    wr(regs, com_lcr, cflag2lcr(cflag));
    wr(regs, com_mcr, MCR_DTR | MCR_RTS);
    wr(regs, com_fifo, FIFO_ENABLE | FIFO_RCV_RST | FIFO_XMT_RST | FIFO_TRIGGER_1);
    // The early console is polled; interrupts stay off until the port attaches and com_config
    // turns the receiver on.
    wr(regs, com_ier, 0);
    return 0;
}

int comcnattach1(struct com_regs* regs, int rate, int frequency, int type, tcflag_t cflag) {
    comcons_info.regs = *regs;
    // A failed mapping leaves cn_tab unchanged, so an existing console stays in place. On success
    // the new handle is copied back for the caller to use.
    const int error = cominit(&comcons_info.regs, rate, frequency, type, cflag);
    if (error != 0) return error;
    *regs = comcons_info.regs;
    cn_tab = &comcons;
    cn_init_magic(&com_cnm_state);
    (void)cn_set_magic("\x27\x01");
    comcons_info.rate = rate;
    comcons_info.frequency = frequency;
    comcons_info.type = type;
    comcons_info.cflag = cflag;
    return 0;
}

int comcnattach(bus_space_tag_t iot, bus_addr_t iobase, int rate, int frequency, int type, tcflag_t cflag) {
    struct com_regs regs = {iot, 0, iobase, COM_NPORTS};
    return comcnattach1(&regs, rate, frequency, type, cflag);
}

namespace {

// A received character, fed to the console magic on the way; -1 for a
// break, which is the magic's (as in the interrupt handler), not input.
int cons_take(const struct com_regs* r, uint8_t lsr) {
    const int c = rd(r, com_data);
    (void)rd(r, com_iir);
    if ((lsr & LSR_BI) != 0) {
        (void)cons_magic(CNC_BREAK);
        return -1;
    }
    (void)cons_magic(c);
    return c;
}

}  // namespace

// Returns the next character, or -1 at once if there is none. Characters set aside by comcnputc
// come first, so input keeps its order.
int comcngetc(dev_t) {
    if (com_readaheadcount > 0) {
        const int c = com_readahead[0];
        for (int i = 1; i < com_readaheadcount; ++i) com_readahead[i - 1] = com_readahead[i];
        --com_readaheadcount;
        return c;
    }
    const struct com_regs* r = &comcons_info.regs;
    // Keeps the interrupt handler on this CPU from taking the character between the status read
    // and the data read.
    const int s = splhigh();
    int c = -1;
    if (const uint8_t lsr = rd(r, com_lsr); (lsr & LSR_RXRDY) != 0) c = cons_take(r, lsr);
    splx(s);
    return c;
}

void comcnputc(dev_t, int c) {
    const struct com_regs* r = &comcons_info.regs;
    const int s = splhigh();
    // Input arriving while the console writes is kept for comcngetc (a
    // bounded amount: the rest waits in the chip).  Looked at while waiting
    // for the transmitter too: reading the line status clears a break's
    // indication, which the interrupt handler would then never see.
    auto keep_input = [r](uint8_t lsr) {
        if (com_readaheadcount < COM_READAHEAD_MAX && (lsr & LSR_RXRDY) != 0)
            if (const int got = cons_take(r, lsr); got >= 0) com_readahead[com_readaheadcount++] = got;
    };
    for (unsigned n = 0; n < kPutcPolls; ++n) {
        const uint8_t lsr = rd(r, com_lsr);
        keep_input(lsr);
        if ((lsr & LSR_TXRDY) != 0) break;
    }
    // Also reached when the wait ran out: a stuck transmitter costs the character, not the caller.
    wr(r, com_data, static_cast<uint8_t>(c));
    bus_space_barrier(r->cr_iot, r->cr_ioh, 0, COM_NPORTS, BUS_SPACE_BARRIER_READ | BUS_SPACE_BARRIER_WRITE);
    splx(s);
}

// Entering or leaving polled mode drops the characters set aside, so keys typed before the switch
// are not read after it.
void comcnpollc(dev_t, int) { com_readaheadcount = 0; }

void comcnflush(dev_t) { com_drain(&comcons_info.regs); }
