// fcom: the host bridge's serial port, as the system console and (with
// the terminal layer) a terminal.  Transmission is polled; reception is
// interrupt driven into a double buffer that a callout hands to the
// terminal one tick later.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/bus.h"
#include "sys/cons.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/termios.h"

// --- Register access: 32-bit reads and writes through a bus-space tag.

// The console's tag, usable before the bridge's own: the handle is the
// address itself (the bridge's register window, mapped uncached by the
// board start-up), accesses are plain volatile words.
extern struct bus_space fcomcons_bs_tag;

#define FCOM_REGS_SIZE 0x100000  // the bridge's register window

// The line-control register (0x168) bits.
#define FCOM_LCR_PARITY 0x02
#define FCOM_LCR_EVEN 0x04
#define FCOM_LCR_2STOP 0x08

// What fcominit writes: the 12-bit divisor (bits 0-7 to 0x170, 8-11 to
// 0x16c) and the line control (0x168).
struct fcom_line {
    uint32_t divisor;
    uint32_t lcr;
};

// The settings for speed (bits per second) and the termios control flags
// at bridge clock fclk (Hz).  The divider runs at fclk / 64; speeds other
// than 1200, 2400, 4800, 9600, 19200 and 38400 get the 9600 divisor.
constexpr struct fcom_line fcom_line_settings(u_int fclk, int speed, tcflag_t cflag) {
    uint32_t divisor = 0;
    switch (speed) {
    case 1200:
    case 2400:
    case 4800:
    case 9600:
    case 19200:
    case 38400: divisor = (fclk / 64) / static_cast<u_int>(speed) - 1; break;
    default: divisor = fclk / 614400 - 1; break;
    }
    uint32_t lcr = 0;
    switch (cflag & CSIZE) {
    case CS5: lcr = 0x00; break;
    case CS6: lcr = 0x20; break;
    case CS7: lcr = 0x40; break;
    default: lcr = 0x60; break;
    }
    if ((cflag & PARENB) != 0) {
        lcr |= FCOM_LCR_PARITY;
        if ((cflag & PARODD) == 0) lcr |= FCOM_LCR_EVEN;
    }
    if ((cflag & CSTOPB) != 0) lcr |= FCOM_LCR_2STOP;
    return {divisor & 0xfff, lcr};
}

// --- Per-unit state.
#define FCOM_RXBUF_SIZE 256
#define FCOM_HW_CONSOLE 0x01  // sc_hwflags: this unit is the console
#define FCOM_SW_LOCAL 0x01    // sc_swflags: the line is local (CLOCAL, no HUPCL)

struct tty;

// Lock discipline: the receive interrupt (claimed at SPL_HIGH) and the
// hand-off share sc_rxbuf, sc_rxpos and sc_rxcur; everything else changes
// them only at SPL_HIGH.
struct fcom_softc {
    device_t sc_dev;
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;
    void* sc_ih;                          // the receive interrupt
    callout_t sc_softintr_ch;             // the receive hand-off
    int sc_rx_irq;                        // bridge sources: 2
    int sc_tx_irq;                        // and 3 (unused: output is polled)
    int sc_hwflags;
    int sc_swflags;
    uint8_t* sc_rxbuffer[2];              // from the first open to the close
    uint8_t* sc_rxbuf;                    // the one being filled
    int sc_rxpos;                         // its fill count
    int sc_rxcur;                         // its index
    struct tty* sc_tty;
    // What the terminal will record: the output speed and control flags
    // last set by fcomparam.
    int sc_ospeed;
    tcflag_t sc_cflag;
};

// What the host bridge gives the port when it attaches it (the name
// first: the bridge's print routine reads it).
struct fcom_attach_args {
    const char* fca_name;
    bus_space_tag_t fca_iot;
    bus_space_handle_t fca_ioh;
    int fca_rx_irq;
    int fca_tx_irq;
};

// The port's character major.
#define FCOM_CDEV_MAJOR 54

// The console's registers; a non-zero tag means the console is this UART.
extern bus_space_tag_t fcomconstag;
extern bus_space_handle_t fcomconsioh;
extern struct consdev fcomcons;
// A receive hand-off is pending (one flag for all units).
extern int softint_scheduled;

// Programs speed and line format: divisor bits 0-7, bits 8-11, then the
// line control.
void fcominit(bus_space_tag_t iot, bus_space_handle_t ioh, int speed, tcflag_t cflag);
// Makes the UART at register base iobase the console; 0.  Panics when the
// registers cannot be mapped.
int fcomcnattach(u_int iobase, int rate, int cflag);
// The console is no longer this UART: its registers are unmapped and
// cn_tab cleared.
void fcomcndetach(void);
// The next received character, or -1 when none is waiting (cngetc waits).
int fcomcngetc(dev_t dev);
// Waits (bounded) for the transmitter before and after the character.
void fcomcnputc(dev_t dev, int c);
void fcomcnpollc(dev_t dev, int on);

// Sets up the receive hand-off callout of a unit.
void fcom_init_softc(struct fcom_softc* sc, bus_space_tag_t iot, bus_space_handle_t ioh);
// The receive interrupt: drains the FIFO into the current buffer while
// the terminal is open and the buffer has room, else drops; returns 0.
int fcom_rxintr(void* arg);
// The hand-off: swaps the buffers at SPL_HIGH and feeds the full one to
// the line discipline in order.
void fcom_softintr(void* arg);
// Appends c to the current buffer; false (dropped) when it is full or
// there is none.  Receive interrupt level.
bool fcom_rx_store(struct fcom_softc* sc, int c);
// The receive buffers of an open: allocated at the first one; may sleep.
void fcom_rxbuf_alloc(struct fcom_softc* sc);
// The receive buffers at close: the hand-off is halted and the buffers
// are detached at SPL_HIGH before they are freed, so that neither the
// interrupt nor a late hand-off touches freed memory.  May sleep.
void fcom_rxbuf_free(struct fcom_softc* sc);
// The parameter routine: EINVAL for a negative output speed or an input
// speed that is neither 0 nor the output speed; else records the output
// speed and control flags (CLOCAL forced and HUPCL cleared on a local
// or console line) and programs the UART at SPL_HIGH; 0.
[[nodiscard]] int fcomparam(struct fcom_softc* sc, int ispeed, int ospeed, tcflag_t cflag);

// Whether the unit's terminal is open, and its line discipline's
// receive-character operation.
bool fcom_tty_isopen(struct tty* tp);
void fcom_tty_rint(int c, struct tty* tp);

// --- The terminal.

// The software-flags requests (int): get, and set (a privileged setting).
#ifndef TIOCGFLAGS
#define TIOCGFLAGS 0x4004745dUL
#endif
#ifndef TIOCSFLAGS
#define TIOCSFLAGS 0x8004745cUL
#endif

// The settings a first open gives the line: BRKINT ICRNL IXON IXANY
// IMAXBEL; OPOST ONLCR OXTABS; CS8 CREAD HUPCL; ECHOKE ECHOE ECHO
// ECHOCTL ISIG ICANON IEXTEN.
#define FCOM_DEF_IFLAG 0x2b02u
#define FCOM_DEF_OFLAG 0x7u
#define FCOM_DEF_CFLAG 0x4b00u
#define FCOM_DEF_LFLAG 0x5cbu
#define FCOM_DEF_SPEED 9600

// The console's speed (the board's boot options).
extern int comcnspeed;

struct cdevsw;
struct uio;
extern "C" const struct cdevsw fcom_cdevsw;

// The character device.  The unit is the minor number; ENXIO for a unit
// that is not attached.
int fcomopen(dev_t dev, int flag, int mode, struct lwp* l);
int fcomclose(dev_t dev, int flag, int mode, struct lwp* l);
int fcomread(dev_t dev, struct uio* uio, int flag);
int fcomwrite(dev_t dev, struct uio* uio, int flag);
int fcomioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int fcompoll(dev_t dev, int events, struct lwp* l);
struct tty* fcomtty(dev_t dev);
// The terminal's output routine: sends up to 64 characters of the output
// queue, polling the transmitter; tty_lock held.
void fcomstart(struct tty* tp);
// The terminal's parameter routine over fcomparam: the settings recorded
// (input speed 0, the output speed, the control flags as forced on a
// local line) go back into t as well as into the terminal.
int fcom_tty_param(struct tty* tp, struct termios* t);
// The bodies of open, close and ioctl on a unit's state (the device
// entry points look the unit up and call these).
int fcom_sc_open(struct fcom_softc* sc, dev_t dev, int flag, struct lwp* l);
int fcom_sc_close(struct fcom_softc* sc, int flag);
int fcom_sc_ioctl(struct fcom_softc* sc, unsigned long cmd, void* data, int flag, struct lwp* l);
