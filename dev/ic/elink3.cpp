// EtherLink III chip core: the FIFO data path, interrupts, the spare
// receive mbufs, stop and reset.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "dev/ic/elink3reg.h"
#include "dev/ic/elink3var.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

using spl_net_guard = spl_scope<splnet>;
// The FIFO copies keep every other interrupt handler out.
using spl_fifo_guard = spl_scope<splsched>;

inline struct ep_ctrl_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct ep_ctrl_state*>(ifp->if_softc); }
inline struct ifnet* sc_ifp(struct ep_ctrl_state* sc) { return &sc->ec.ec_if; }
inline bool debugging(struct ep_ctrl_state* sc) { return (sc_ifp(sc)->if_flags & IFF_DEBUG) != 0; }

inline uint16_t rd2(struct ep_ctrl_state* sc, bus_size_t o) { return bus_space_read_2(sc->st, sc->sh, o); }
inline void wr2(struct ep_ctrl_state* sc, bus_size_t o, uint16_t v) { bus_space_write_2(sc->st, sc->sh, o, v); }
inline void cmd(struct ep_ctrl_state* sc, uint16_t c) { wr2(sc, EP_COMMAND, c); }
inline void bank(struct ep_ctrl_state* sc, int n) { cmd(sc, static_cast<uint16_t>(EP_CMD_BANK + n)); }

// The PnP part keeps its data and status registers past the banked window.
inline bus_size_t b1(struct ep_ctrl_state* sc, bus_size_t o) {
    return sc->ep_chipset == EP_CHIP_PNP5051 ? o + EP_PNP5051_SHIFT : o;
}
inline bool wide_fifo(struct ep_ctrl_state* sc) { return (sc->bustype & EP_BUS_WIDE) != 0; }

void ep_wait(struct ep_ctrl_state* sc) {
    for (int i = 0; i < 10000 && (rd2(sc, EP_STATUS) & EP_ST_BUSY); ++i) delay(10);
}

// A discard usually completes within a few register reads.
void ep_discard(struct ep_ctrl_state* sc) {
    cmd(sc, EP_CMD_RX_DISCARD);
    for (int i = 0; i < 8000 && (rd2(sc, EP_STATUS) & EP_ST_BUSY); ++i) {
    }
    ep_wait(sc);
}

const char* rx_error_name(uint16_t status) {
    switch (status & EP_RX_KIND) {
        case EP_RX_K_OVERRUN: return "packet overrun";
        case EP_RX_K_RUNT: return "runt packet";
        case EP_RX_K_ALIGN: return "bad alignment";
        case EP_RX_K_CRC: return "bad crc";
        case EP_RX_K_OVERSIZE: return "oversized packet";
        case EP_RX_K_DRIBBLE: return "dribble bits";
        default: return nullptr;
    }
}

void ep_write_chain(struct ep_ctrl_state* sc, struct mbuf* m0, int len, int pad) {
    const bus_size_t fifo = b1(sc, EP_B1_FIFO);
    spl_fifo_guard g;
    wr2(sc, fifo, static_cast<uint16_t>(len));
    wr2(sc, fifo, 0xffff);
    for (struct mbuf* m = m0; m != nullptr;) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(m->m_data);
        int n = m->m_len;
        if (wide_fifo(sc)) {
            if (n >= 4)
                while ((reinterpret_cast<uintptr_t>(p) & 3) != 0) {
                    bus_space_write_1(sc->st, sc->sh, fifo, *p++);
                    --n;
                }
            for (; n >= 4; n -= 4, p += 4) {
                uint32_t w;
                memcpy(&w, p, 4);
                bus_space_write_4(sc->st, sc->sh, fifo, w);
            }
        } else {
            if (n >= 2 && (reinterpret_cast<uintptr_t>(p) & 1) != 0) {
                bus_space_write_1(sc->st, sc->sh, fifo, *p++);
                --n;
            }
            for (; n >= 2; n -= 2, p += 2) {
                uint16_t w;
                memcpy(&w, p, 2);
                bus_space_write_2(sc->st, sc->sh, fifo, w);
            }
        }
        for (; n > 0; --n) bus_space_write_1(sc->st, sc->sh, fifo, *p++);
        m = m_free(m);
    }
    for (; pad > 0; --pad) bus_space_write_1(sc->st, sc->sh, fifo, 0);
}

}  // namespace

void epstart(struct ifnet* ifp) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    for (;;) {
        kmutex_t* qlock = ifp->if_snd.ifq_lock;
        if (qlock != nullptr) mutex_enter(qlock);
        struct mbuf* m0 = ifp->if_snd.ifq_head;
        if (qlock != nullptr) mutex_exit(qlock);
        if (m0 == nullptr) return;

        const int len = m0->m_pkthdr.pktlen;
        const int pad = (-len) & 3;
        if (len + pad > EP_MAX_PADDED) {
            ifp->if_oerrors++;
            if (qlock != nullptr) mutex_enter(qlock);
            (void)if_dequeue(&ifp->if_snd);
            if (qlock != nullptr) mutex_exit(qlock);
            m_freem(m0);
        } else {
            if (rd2(sc, b1(sc, EP_B1_TX_FREE)) <= len + pad + 3) {
                cmd(sc, static_cast<uint16_t>(EP_CMD_TX_SPACE_THRESH + ((len + pad + 4) >> sc->txashift)));
                ifp->if_flags |= IFF_OACTIVE;
                return;
            }
            cmd(sc, EP_CMD_TX_SPACE_THRESH | 0x7ff);
            if (qlock != nullptr) mutex_enter(qlock);
            (void)if_dequeue(&ifp->if_snd);
            if (qlock != nullptr) mutex_exit(qlock);
            cmd(sc, static_cast<uint16_t>(EP_CMD_TX_START_THRESH + (sc->tx_start_thresh + len / 4)));
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
            ep_write_chain(sc, m0, len, pad);
            ifp->if_opackets++;
        }

        // Drain a waiting frame between transmissions so that long bursts
        // do not overrun the receive FIFO.
        if (rd2(sc, b1(sc, EP_B1_RX_STATUS)) & EP_RX_INCOMPLETE) {
            if (epstatus(sc)) {
                if (debugging(sc)) kern::printf("%s: adapter reset\n", device_xname(sc->dev));
                epreset(sc);
            }
        } else {
            if (rd2(sc, EP_STATUS) & EP_ST_LATCH) return;
            epread(sc);
        }
    }
}

int epintr(void* arg) {
    struct ep_ctrl_state* sc = static_cast<struct ep_ctrl_state*>(arg);
    struct ifnet* ifp = sc_ifp(sc);
    if (!sc->enabled || !device_is_active(sc->dev)) return 0;
    int served = 0;
    for (;;) {
        const uint16_t status = rd2(sc, EP_STATUS);
        if ((status & EP_ST_SERVED) == 0) break;
        cmd(sc, static_cast<uint16_t>(EP_CMD_ACK | (status & 0xff)));
        if (status & EP_ST_RX_DONE) epread(sc);
        if (status & EP_ST_TX_SPACE) {
            ifp->if_flags &= ~IFF_OACTIVE;
            epstart(ifp);
        }
        if (status & EP_ST_ADAPTER_FAIL) {
            kern::printf("%s: adapter failure (%x)\n", device_xname(sc->dev), status);
            (void)epinit(ifp);
            return 1;
        }
        if (status & EP_ST_TX_DONE) {
            for (;;) {
                const uint16_t tx = rd2(sc, b1(sc, EP_B1_TX_STATUS));
                if ((tx & EP_TX_VALID) == 0) break;
                wr2(sc, b1(sc, EP_B1_TX_STATUS), 0);
                if (tx & EP_TX_JABBER) {
                    ifp->if_oerrors++;
                    if (debugging(sc)) kern::printf("%s: jabber (%x)\n", device_xname(sc->dev), tx);
                    epreset(sc);
                } else if (tx & EP_TX_UNDERRUN) {
                    ifp->if_oerrors++;
                    if (debugging(sc))
                        kern::printf("%s: fifo underrun (%x) @%d\n", device_xname(sc->dev), tx,
                                     sc->tx_start_thresh);
                    if (sc->tx_succ_ok < 100)
                        sc->tx_start_thresh =
                            sc->tx_start_thresh + 20 < EP_MAX_PADDED ? sc->tx_start_thresh + 20 : EP_MAX_PADDED;
                    sc->tx_succ_ok = 0;
                    epreset(sc);
                } else if (tx & EP_TX_MAXCOLL) {
                    ifp->if_collisions++;
                    cmd(sc, EP_CMD_TX_ENABLE);
                    ifp->if_flags &= ~IFF_OACTIVE;
                } else {
                    sc->tx_succ_ok = (sc->tx_succ_ok + 1) & 127;
                }
            }
            epstart(ifp);
        }
        rnd_add_uint32(&sc->rnd_source, status);
        served = 1;
    }
    return served;
}

void epread(struct ep_ctrl_state* sc) {
    struct ifnet* ifp = sc_ifp(sc);
    uint16_t status = rd2(sc, b1(sc, EP_B1_RX_STATUS));
    for (;;) {
        if (debugging(sc)) {
            const char* what = (status & EP_RX_INCOMPLETE) ? "incomplete packet" : rx_error_name(status);
            if (what != nullptr) kern::printf("%s: %s\n", device_xname(sc->dev), what);
        }
        if (status & EP_RX_INCOMPLETE) return;
        struct mbuf* m = nullptr;
        if ((status & EP_RX_ERROR) || (m = epget(sc, status & EP_RX_LEN)) == nullptr) {
            ifp->if_ierrors++;
            ep_discard(sc);
            return;
        }
        ifp->if_ipackets++;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        (*ifp->if_input)(ifp, m);

        if (!epstatus(sc)) return;
        status = rd2(sc, b1(sc, EP_B1_RX_STATUS));
        if (status & EP_RX_INCOMPLETE) {
            if (debugging(sc)) kern::printf("%s: adapter reset\n", device_xname(sc->dev));
            epreset(sc);
            return;
        }
    }
}

struct mbuf* epget(struct ep_ctrl_state* sc, int len) {
    struct mbuf* m = sc->mb[sc->next_mb];
    sc->mb[sc->next_mb] = nullptr;
    if (m == nullptr) {
        m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (m == nullptr) return nullptr;
    } else {
        if (sc->next_mb == sc->last_mb) callout_reset(&sc->mbuf_fill_ch, 1, epmbuffill, sc);
        sc->next_mb = (sc->next_mb + 1) % EP_SPARE_MBUFS;
        m->m_data = m->m_pktdat;
        m->m_flags |= M_PKTHDR;
        memset(&m->m_pkthdr, 0, sizeof m->m_pkthdr);
    }
    m->m_pkthdr.rcvif = sc_ifp(sc);
    m->m_pkthdr.pktlen = len;
    const int need = len + 7;
    if (need > MHLEN) {
        if (need <= MCLBYTES) {
            m_clget(m, MBUF_NOWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                m_free(m);
                return nullptr;
            }
        } else {
            const size_t size = (static_cast<size_t>(need) + 7) & ~size_t{7};
            void* buf = kern_malloc(size, M_NONBLOCK);
            if (buf == nullptr) {
                m_free(m);
                return nullptr;
            }
            m_attach_malloc(m, buf, size);
        }
    }
    m->m_len = len;
    // Put the payload past the Ethernet header on an 8-byte boundary.
    const uintptr_t at = reinterpret_cast<uintptr_t>(m->m_data) + ETHER_HDR_LEN;
    m->m_data += ((at + 7) & ~uintptr_t{7}) - at;

    const bus_size_t fifo = b1(sc, EP_B1_FIFO);
    uint8_t* p = reinterpret_cast<uint8_t*>(m->m_data);
    {
        spl_fifo_guard g;
        if (wide_fifo(sc)) {
            int n = len;
            if (n >= 4) {
                *p++ = bus_space_read_1(sc->st, sc->sh, fifo);
                *p++ = bus_space_read_1(sc->st, sc->sh, fifo);
                n -= 2;
                for (; n >= 4; n -= 4, p += 4) {
                    const uint32_t w = bus_space_read_4(sc->st, sc->sh, fifo);
                    memcpy(p, &w, 4);
                }
            }
            for (; n > 0; --n) *p++ = bus_space_read_1(sc->st, sc->sh, fifo);
        } else {
            for (int i = 0; i < len / 2; ++i, p += 2) {
                const uint16_t w = bus_space_read_2(sc->st, sc->sh, fifo);
                memcpy(p, &w, 2);
            }
            if (len & 1) *p = bus_space_read_1(sc->st, sc->sh, fifo);
        }
        ep_discard(sc);
    }
    return m;
}

int epstatus(struct ep_ctrl_state* sc) {
    bank(sc, 4);
    const uint16_t diag = rd2(sc, EP_B4_FIFO_DIAG);
    bank(sc, 1);
    const bool dbg = debugging(sc);
    if (diag & EP_DIAG_RX_UNDERRUN) {
        if (dbg) kern::printf("%s: RX underrun\n", device_xname(sc->dev));
        epreset(sc);
        return 0;
    }
    if (diag & EP_DIAG_RX_STATUS_OVERRUN) {
        if (dbg) kern::printf("%s: RX Status overrun\n", device_xname(sc->dev));
        return 1;
    }
    if (diag & EP_DIAG_RX_OVERRUN) {
        if (dbg) kern::printf("%s: RX overrun\n", device_xname(sc->dev));
        return 1;
    }
    if (diag & EP_DIAG_TX_OVERRUN) {
        if (dbg) kern::printf("%s: TX overrun\n", device_xname(sc->dev));
        epreset(sc);
        return 0;
    }
    return 0;
}

void epmbuffill(void* arg) {
    struct ep_ctrl_state* sc = static_cast<struct ep_ctrl_state*>(arg);
    spl_net_guard g;
    int i = sc->last_mb;
    do {
        if (sc->mb[i] == nullptr) {
            sc->mb[i] = m_get(MBUF_NOWAIT, MT_DATA);
            if (sc->mb[i] == nullptr) {
                sc->last_mb = i;
                if (i != sc->next_mb) callout_reset(&sc->mbuf_fill_ch, 1, epmbuffill, sc);
                return;
            }
        }
        i = (i + 1) % EP_SPARE_MBUFS;
    } while (i != sc->next_mb);
    sc->last_mb = i;
}

void epmbufempty(struct ep_ctrl_state* sc) {
    spl_net_guard g;
    for (int i = 0; i < EP_SPARE_MBUFS; ++i) {
        if (sc->mb[i] != nullptr) {
            m_freem(sc->mb[i]);
            sc->mb[i] = nullptr;
        }
    }
    sc->last_mb = sc->next_mb = 0;
    callout_stop(&sc->mbuf_fill_ch);
}

void epstop(struct ifnet* ifp, int disable) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    if (sc->ep_flags & EP_FLAGS_MII) {
        callout_stop(&sc->tick_ch);
        mii_down(&sc->mii);
    }
    cmd(sc, EP_CMD_RX_DISABLE);
    ep_discard(sc);
    cmd(sc, EP_CMD_TX_DISABLE);
    cmd(sc, EP_CMD_COAX_STOP);
    cmd(sc, EP_CMD_RX_RESET);
    ep_wait(sc);
    cmd(sc, EP_CMD_TX_RESET);
    ep_wait(sc);
    cmd(sc, EP_CMD_ACK | EP_ST_LATCH);
    cmd(sc, EP_CMD_INDICATE_MASK);
    cmd(sc, EP_CMD_INT_MASK);
    cmd(sc, EP_CMD_RX_FILTER);
    epmbufempty(sc);
    if (disable && sc->enabled) sc->enabled = false;
    ifp->if_flags &= ~IFF_RUNNING;
}

void epreset(struct ep_ctrl_state* sc) {
    spl_net_guard g;
    (void)epinit(sc_ifp(sc));
}

void epwatchdog(struct ifnet* ifp) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    log(LOG_ERR, "%s: device timeout\n", device_xname(sc->dev));
    ifp->if_oerrors++;
    epreset(sc);
}
