// fcom: the host bridge's serial port as console, and the receive path a
// terminal will use.  See arch/cats/fcomvar.h.
//
// The character device (fcomopen, fcomclose, fcomread, fcomwrite,
// fcomioctl, fcompoll, fcomtty) and the output routine fcomstart need the
// terminal layer; they arrive with it, built on the pieces here: open
// allocates with fcom_rxbuf_alloc and sets the line with fcomparam, close
// releases with fcom_rxbuf_free.

#include "arch/cats/fcomvar.h"

#include <machine/intr.h>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "kern/subr_prf_seam.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/kmem.h"

// The bridge clock in Hz (50 MHz unless the boot block gives another).
extern u_int dc21285_fclk;

bus_space_tag_t fcomconstag;
bus_space_handle_t fcomconsioh;
int softint_scheduled;

namespace {

// Polled waits: a transmitter that never goes idle costs characters, not
// the system.
constexpr unsigned kPutcWaitBefore = 50000;
constexpr unsigned kPutcWaitAfter = 1500000;

int cons_map(void*, bus_addr_t addr, bus_size_t, int, bus_space_handle_t* hp) {
    *hp = addr;
    return 0;
}
void cons_unmap(void*, bus_space_handle_t, bus_size_t) {}
int cons_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nhp) {
    *nhp = h + o;
    return 0;
}
int cons_alloc(void*, bus_addr_t, bus_addr_t, bus_size_t, bus_size_t, bus_size_t, int, bus_addr_t*,
               bus_space_handle_t*) {
    panic("fcomcons_alloc(): Help!");
}
void cons_free(void*, bus_space_handle_t, bus_size_t) { panic("fcomcons_free(): Help!"); }
void cons_barrier(void*, bus_space_handle_t, bus_size_t, bus_size_t, int) {}

inline uint32_t rd(bus_space_tag_t t, bus_space_handle_t h, bus_size_t off) { return bus_space_read_4(t, h, off); }
inline void wr(bus_space_tag_t t, bus_space_handle_t h, bus_size_t off, uint32_t v) { bus_space_write_4(t, h, off, v); }

void wait_tx_idle(bus_space_tag_t t, bus_space_handle_t h, unsigned polls) {
    while (polls-- > 0 && (rd(t, h, UART_FLAGS) & UART_TX_BUSY) != 0) {
    }
}

void program_line(bus_space_tag_t iot, bus_space_handle_t ioh, int speed, tcflag_t cflag) {
    const struct fcom_line l = fcom_line_settings(dc21285_fclk, speed, cflag);
    wr(iot, ioh, UART_L_UBRLCR, l.divisor & 0xff);
    wr(iot, ioh, UART_M_UBRLCR, (l.divisor >> 8) & 0xf);
    wr(iot, ioh, UART_H_UBRLCR, l.lcr);
}

}  // namespace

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
    if ((rd(fcomconstag, fcomconsioh, UART_FLAGS) & UART_RX_FIFO_EMPTY) == 0) {
        c = static_cast<int>(rd(fcomconstag, fcomconsioh, UART_DATA) & 0xff);
        (void)rd(fcomconstag, fcomconsioh, UART_RX_STAT);
    }
    splx(s);
    return c;
}

void fcomcnputc(dev_t, int c) {
    int s = splhigh();
    wait_tx_idle(fcomconstag, fcomconsioh, kPutcWaitBefore);
    wr(fcomconstag, fcomconsioh, UART_DATA, static_cast<uint32_t>(c) & 0xff);
    // The character has left before anything else (a reset) happens.
    wait_tx_idle(fcomconstag, fcomconsioh, kPutcWaitAfter);
    splx(s);
}

void fcomcnpollc(dev_t, int) {}

// --- Reception.

void fcom_init_softc(struct fcom_softc* sc, bus_space_tag_t iot, bus_space_handle_t ioh) {
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    callout_init(&sc->sc_softintr_ch, 0);
    callout_setfunc(&sc->sc_softintr_ch, fcom_softintr, sc);
}

bool fcom_rx_store(struct fcom_softc* sc, int c) {
    if (sc->sc_rxbuf == nullptr || sc->sc_rxpos >= FCOM_RXBUF_SIZE) return false;
    sc->sc_rxbuf[sc->sc_rxpos++] = static_cast<uint8_t>(c);
    return true;
}

int fcom_rxintr(void* arg) {
    auto* sc = static_cast<struct fcom_softc*>(arg);
    while ((rd(sc->sc_iot, sc->sc_ioh, UART_FLAGS) & UART_RX_FIFO_EMPTY) == 0) {
        int c = static_cast<int>(rd(sc->sc_iot, sc->sc_ioh, UART_DATA) & 0xff);
        (void)rd(sc->sc_iot, sc->sc_ioh, UART_RX_STAT);
        // Closed terminal or full buffer: the character is dropped.
        if (sc->sc_tty == nullptr || !fcom_tty_isopen(sc->sc_tty) || !fcom_rx_store(sc, c)) continue;
        if (!softint_scheduled) {
            softint_scheduled = 1;
            callout_schedule(&sc->sc_softintr_ch, 1);
        }
    }
    return 0;
}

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
    if (sc->sc_rxbuffer[0] != nullptr) return;
    auto* b0 = static_cast<uint8_t*>(kmem_alloc(FCOM_RXBUF_SIZE, KM_SLEEPOK));
    if (b0 == nullptr) panic("%s: Cannot allocate rx buffer memory", prf_device_xname(sc->sc_dev));
    auto* b1 = static_cast<uint8_t*>(kmem_alloc(FCOM_RXBUF_SIZE, KM_SLEEPOK));
    if (b1 == nullptr) panic("%s: Cannot allocate rx buffer memory", prf_device_xname(sc->sc_dev));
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

int fcomparam(struct fcom_softc* sc, int ispeed, int ospeed, tcflag_t cflag) {
    if (ospeed < 0 || (ispeed != 0 && ispeed != ospeed)) return EINVAL;
    int s = splhigh();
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

// ---- Autoconfiguration: the port below the host bridge.

namespace {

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
        sc->sc_hwflags |= FCOM_HW_CONSOLE;
        // dev_t: major in bits 8-19, the unit (minor) in bits 0-7.
        if (cn_tab != nullptr)
            cn_tab->cn_dev = (static_cast<dev_t>(FCOM_CDEV_MAJOR) << 8) | static_cast<dev_t>(device_unit(self) & 0xff);
        aprint_normal(": console");
    }
    aprint_normal("\n");
    sc->sc_ih = footbridge_intr_claim(sc->sc_rx_irq, SPL_HIGH, "serial rx", fcom_rxintr, sc);
    if (sc->sc_ih == nullptr) panic("%s: Cannot install rx interrupt handler", device_xname(self));
}

}  // namespace

struct cfattach fcom_ca = {
    "fcom", {}, sizeof(struct fcom_softc), DEVF_PRIV_ALLOC, fcom_probe, fcom_attach, nullptr, nullptr, nullptr,
    nullptr,
};
