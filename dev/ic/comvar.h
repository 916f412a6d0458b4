// The NS16x50 serial driver: the port record the bus front-ends extend,
// the core routines they call, the console entry and the terminal device
// (character major 12; minor bits 0-18 the unit, 0x80000 the dial-out
// node).
//
// A hardware interrupt moves bytes between the chip and memory only; the
// soft interrupt feeds the terminal.  Every shadow, ring pointer, flag and
// the transmit state change under sc_lock (a spin mutex at the serial
// level); the interrupt routine alone advances the put pointer and takes
// free entries, the soft interrupt alone advances the get pointer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/comreg.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/termios.h"
#include "sys/timepps.h"
#include "sys/tty.h"

struct tty;
struct lwp;
struct uio;
struct cdevsw;

// Chip types.  Only the standard set is built: no front-end of this
// board sets another, and attach treats any other as it.
#define COM_TYPE_NORMAL 0

// sc_hwflags.
#define COM_HW_NOIEN 0x01
#define COM_HW_FIFO 0x02
#define COM_HW_FLOW 0x08
#define COM_HW_DEV_OK 0x20
#define COM_HW_CONSOLE 0x40
#define COM_HW_KGDB 0x80
#define COM_HW_TXFIFO_DISABLE 0x100
#define COM_HW_NO_TXPRELOAD 0x200
#define COM_HW_AFE 0x400

// sc_swflags, the soft-flags requests' value.
#define TIOCFLAG_SOFTCAR 0x01
#define TIOCFLAG_CLOCAL 0x02
#define TIOCFLAG_CRTSCTS 0x04
#define TIOCFLAG_MDMBUF 0x08

// sc_rx_flags.
#define RX_TTY_BLOCKED 0x01
#define RX_TTY_OVERFLOWED 0x02
#define RX_IBUF_BLOCKED 0x04
#define RX_IBUF_OVERFLOWED 0x08
#define RX_ANY_BLOCK 0x0f

// The receive ring: entries of character and line status; the marks are
// free-entry counts (blocked below the high mark, released at the low).
constexpr unsigned com_rbuf_size = 2048;
constexpr unsigned com_rbuf_hiwat = 512;
constexpr unsigned com_rbuf_lowat = 1536;

#define COM_UNIT_MASK 0x7ffff
#define COM_DIALOUT_MASK 0x80000
#define COM_CDEV_MAJOR 12

// Register access of one port.
struct com_regs {
    bus_space_tag_t cr_iot;
    bus_space_handle_t cr_ioh;
    bus_addr_t cr_iobase;
    bus_size_t cr_nports;
};

struct com_softc {
    device_t sc_dev;
    void* sc_si;
    struct tty* sc_tty;
    callout_t sc_diag_callout;

    int sc_frequency;
    struct com_regs sc_regs;
    // The registers in the tag's virtual window, or NULL: the interrupt
    // routine reads them there.
    volatile const uint8_t* sc_win;

    uint32_t sc_overflows;
    uint32_t sc_floods;
    uint32_t sc_errors;

    int sc_hwflags;
    int sc_swflags;
    u_int sc_fifolen;

    u_int sc_r_hiwat;
    u_int sc_r_lowat;
    uint8_t* volatile sc_rbget;
    uint8_t* volatile sc_rbput;
    volatile u_int sc_rbavail;
    uint8_t* sc_rbuf;
    uint8_t* sc_ebuf;

    uint8_t* sc_tba;
    u_int sc_tbc;
    u_int sc_heldtbc;

    volatile uint8_t sc_rx_flags;
    volatile uint8_t sc_tx_busy;
    volatile uint8_t sc_tx_done;
    volatile uint8_t sc_tx_stopped;
    volatile uint8_t sc_st_check;
    volatile uint8_t sc_rx_ready;
    volatile uint8_t sc_heldchange;

    volatile uint8_t sc_msr;
    volatile uint8_t sc_msr_delta;
    volatile uint8_t sc_msr_mask;
    volatile uint8_t sc_mcr;
    volatile uint8_t sc_mcr_active;
    volatile uint8_t sc_lcr;
    volatile uint8_t sc_ier;
    volatile uint8_t sc_fifo;
    volatile uint8_t sc_dlbl;
    volatile uint8_t sc_dlbh;
    volatile uint8_t sc_efr;

    uint8_t sc_mcr_dtr;
    uint8_t sc_mcr_rts;
    uint8_t sc_msr_cts;
    uint8_t sc_msr_dcd;

    int sc_type;

    int (*enable)(struct com_softc*);
    void (*disable)(struct com_softc*);
    int enabled;

    struct pps_state sc_pps_state;
    kmutex_t sc_lock;
};

// Alive: enabled and its device active.
bool com_alive(const struct com_softc* sc);

// Line control from termios control flags.
uint8_t cflag2lcr(tcflag_t cflag);
// The divisor for speed at frequency (Hz): 0 for speed 0, -1 for a
// negative speed, a divisor below 1, or an error above 30 per mille.
int comspeed(long speed, long frequency, int type);

// Chip presence: LCR reads back and the IIR's reserved bits read 0.
int com_probe_subr(struct com_regs* regs);
int comprobe1(bus_space_tag_t iot, bus_space_handle_t ioh);
void com_attach_subr(struct com_softc* sc);
int com_detach(device_t self, int flags);
void com_config(struct com_softc* sc);
bool com_is_console(bus_space_tag_t iot, bus_addr_t iobase, bus_space_handle_t* ioh);
bool com_suspend(device_t self, const pmf_qual_t* qual);
bool com_resume(device_t self, const pmf_qual_t* qual);
bool com_cleanup(device_t self, int how);
int comintr(void* arg);
void comsoft(void* arg);
void comdiag(void* arg);

// The terminal hooks.
void comstart(struct tty* tp);
int comparam(struct tty* tp, struct termios* t);
int comhwiflow(struct tty* tp, int block);

// The console.
int comcnattach(bus_space_tag_t iot, bus_addr_t iobase, int rate, int frequency, int type, tcflag_t cflag);
int comcnattach1(struct com_regs* regs, int rate, int frequency, int type, tcflag_t cflag);
int cominit(struct com_regs* regs, int rate, int frequency, int type, tcflag_t cflag);
int comcngetc(dev_t dev);
void comcnputc(dev_t dev, int c);
void comcnpollc(dev_t dev, int on);
// Returns once the console's last character has left the chip (bounded).
void comcnflush(dev_t dev);

struct comcons_info_t {
    struct com_regs regs;
    int rate;
    int frequency;
    int type;
    tcflag_t cflag;
};
extern struct comcons_info_t comcons_info;
extern struct consdev comcons;
extern int comconsattached;
extern struct cnm_state com_cnm_state;
#define COM_READAHEAD_MAX 20
extern int com_readahead[COM_READAHEAD_MAX];
extern int com_readaheadcount;


int comopen(dev_t dev, int flag, int mode, struct lwp* l);
int comclose(dev_t dev, int flag, int mode, struct lwp* l);
int comread(dev_t dev, struct uio* uio, int flag);
int comwrite(dev_t dev, struct uio* uio, int flag);
int comioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
void comstop(struct tty* tp, int flag);
struct tty* comtty(dev_t dev);
int compoll(dev_t dev, int events, struct lwp* l);
extern "C" const struct cdevsw com_cdevsw;

// ioctl requests.
#define COM_TIOCSBRK 0x2000747bUL
#define COM_TIOCCBRK 0x2000747aUL
#define COM_TIOCSDTR 0x20007479UL
#define COM_TIOCCDTR 0x20007478UL
#define COM_TIOCGFLAGS 0x4004745dUL
#define COM_TIOCSFLAGS 0x8004745cUL
#define COM_TIOCMSET 0x8004746dUL
#define COM_TIOCMBIS 0x8004746cUL
#define COM_TIOCMBIC 0x8004746bUL
#define COM_TIOCMGET 0x4004746aUL
#define COM_TIOCDCDTIMESTAMP 0x40107458UL
#define COM_TIOCM_LE 0x001
#define COM_TIOCM_DTR 0x002
#define COM_TIOCM_RTS 0x004
#define COM_TIOCM_CTS 0x020
#define COM_TIOCM_CD 0x040
#define COM_TIOCM_RI 0x080
#define COM_TIOCM_DSR 0x100

// What the NS16x50 ports and the USB serial ports (dev/usb/ucom.cpp)
// share, in the 16550's modem-control (DTR 0x01, RTS 0x02) and
// modem-status layouts.

// The control flags the port's software flags add to a first open's.
inline tcflag_t com_swflags_cflag(int swflags) {
    tcflag_t c = 0;
    if ((swflags & TIOCFLAG_CLOCAL) != 0) c |= CLOCAL;
    if ((swflags & TIOCFLAG_CRTSCTS) != 0) c |= CFLOWRTS;
    if ((swflags & TIOCFLAG_MDMBUF) != 0) c |= CFLOWDCD;
    return c;
}
// A first open's input, output and local modes.
#define COM_DEFAULT_IFLAG 0x2b02
#define COM_DEFAULT_OFLAG 0x7
#define COM_DEFAULT_LFLAG 0x5cb
// A first open's modes once the line is programmed: the default input,
// output and local modes, the control characters and the water marks.
inline void com_first_open_modes(struct tty* tp) {
    tp->termios.c_iflag = COM_DEFAULT_IFLAG;
    tp->termios.c_oflag = COM_DEFAULT_OFLAG;
    tp->termios.c_lflag = COM_DEFAULT_LFLAG;
    ttychars(tp);
    mutex_spin_enter(&tty_lock);
    ttsetwater(tp);
    mutex_spin_exit(&tty_lock);
}
// The modem-control byte after TIOCMSET, TIOCMBIS or TIOCMBIC with ttybits.
inline uint8_t com_tiocm_apply(uint8_t mcr, unsigned long how, int ttybits) {
    uint8_t bits = 0;
    if ((ttybits & COM_TIOCM_DTR) != 0) bits |= MCR_DTR;
    if ((ttybits & COM_TIOCM_RTS) != 0) bits |= MCR_RTS;
    switch (how) {
    case COM_TIOCMBIC: return static_cast<uint8_t>(mcr & ~bits);
    case COM_TIOCMBIS: return static_cast<uint8_t>(mcr | bits);
    case COM_TIOCMSET: return static_cast<uint8_t>((mcr & ~(MCR_DTR | MCR_RTS)) | bits);
    default: return mcr;
    }
}
// TIOCMGET's bits from the modem-control and modem-status bytes.
inline int com_lines_tiocm(uint8_t mcr, uint8_t msr) {
    int bits = 0;
    if ((mcr & MCR_DTR) != 0) bits |= COM_TIOCM_DTR;
    if ((mcr & MCR_RTS) != 0) bits |= COM_TIOCM_RTS;
    if ((msr & MSR_DCD) != 0) bits |= COM_TIOCM_CD;
    if ((msr & MSR_CTS) != 0) bits |= COM_TIOCM_CTS;
    if ((msr & MSR_DSR) != 0) bits |= COM_TIOCM_DSR;
    if ((msr & (MSR_RI | MSR_TERI)) != 0) bits |= COM_TIOCM_RI;
    return bits;
}
