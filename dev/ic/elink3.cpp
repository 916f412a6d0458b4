// EtherLink III chip core: the FIFO data path, interrupts, the spare
// receive mbufs, stop and reset; then attachment, the EEPROM, media, the
// receive filter and initialisation.
#include <stddef.h>
#include <stdint.h>

#include "dev/ic/elink3reg.h"
#include "dev/ic/elink3var.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/malloc.h"
#include "dev/mii/mii_bitbang.h"
#include "net/if_media.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/sockio.h"
#include "sys/rnd.h"
#include "sys/systm.h"
#include "sys/time.h"

#include "lib/libkern/libkern.h"

namespace {

// Drives the EtherLink III by copying frames through its FIFOs with programmed I/O. epconfig
// attaches the interface and epinit programs the chip; after that epintr dispatches events to
// epread for received frames and to epstart for the send queue. Serious errors go through epreset,
// which runs epinit again, and that begins with epstop. Registers sit in switchable banks, and the
// data path expects bank 1, so code that selects another bank during operation must return to it.
// The spare mbuf ring is shared by epget, which takes from it, and epmbuffill, which refills it
// from a callout.
inline struct ep_ctrl_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct ep_ctrl_state*>(ifp->if_softc); }
inline struct ifnet* sc_ifp(struct ep_ctrl_state* sc) { return &sc->ec.ec_if; }
inline bool debugging(struct ep_ctrl_state* sc) { return (sc_ifp(sc)->if_flags & IFF_DEBUG) != 0; }

inline uint16_t rd2(struct ep_ctrl_state* sc, bus_size_t o) { return bus_space_read_2(sc->st, sc->sh, o); }
inline void wr2(struct ep_ctrl_state* sc, bus_size_t o, uint16_t v) { bus_space_write_2(sc->st, sc->sh, o, v); }
inline void cmd(struct ep_ctrl_state* sc, uint16_t c) { wr2(sc, EP_COMMAND, c); }
// The same offset means a different register in each bank, so a banked access is only right after
// the matching selection. The command and status registers are used here whatever bank is
// selected.
inline void bank(struct ep_ctrl_state* sc, int n) { cmd(sc, static_cast<uint16_t>(EP_CMD_BANK + n)); }

// The PnP part keeps its data and status registers past the banked window.
inline bus_size_t b1(struct ep_ctrl_state* sc, bus_size_t o) {
    return sc->ep_chipset == EP_CHIP_PNP5051 ? o + EP_PNP5051_SHIFT : o;
}
inline bool wide_fifo(struct ep_ctrl_state* sc) { return (sc->bustype & EP_BUS_WIDE) != 0; }

// Polls for at most 10000 rounds of 10 microseconds, about 100 ms, and then returns without
// reporting whether the chip became idle.
void ep_wait(struct ep_ctrl_state* sc) {
    for (int i = 0; i < 10000 && (rd2(sc, EP_STATUS) & EP_ST_BUSY); ++i) delay(10);
}

// A discard usually completes within a few register reads.
void ep_discard(struct ep_ctrl_state* sc) {
    cmd(sc, EP_CMD_RX_DISCARD);
    // Up to 8000 polls run without a delay, which keeps the usual case short; ep_wait then covers
    // a slow chip with timed polls.
    for (int i = 0; i < 8000 && (rd2(sc, EP_STATUS) & EP_ST_BUSY); ++i) {
    }
    ep_wait(sc);
}

// Returns nullptr for a kind it does not know, which epread takes as nothing to print.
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

// Writes the length word, a second word, the data and then the zero padding. It frees the chain as
// it goes, so the caller must not touch m0 afterwards. The caller must also have checked that the
// FIFO has room, since nothing here does.
void ep_write_chain(struct ep_ctrl_state* sc, struct mbuf* m0, int len, int pad) {
    const bus_size_t fifo = b1(sc, EP_B1_FIFO);
    splsched_scope g;  // the FIFO copies keep every other interrupt handler out
    wr2(sc, fifo, static_cast<uint16_t>(len));
    wr2(sc, fifo, 0xffff);
    for (struct mbuf* m = m0; m != nullptr;) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(m->m_data);
        int n = m->m_len;
        // Single bytes only up to alignment, so that the words go out in
        // one multiple write.
        if (wide_fifo(sc)) {
            // With p one byte past a 4-byte boundary and n = 10, three single bytes align p, one
            // 32-bit word follows, and three bytes remain for the tail loop. Alignment can use up
            // a short buffer: n = 4 at the same offset leaves 1, which is why n is tested again
            // before the multiple write.
            if (n >= 4)
                while ((reinterpret_cast<uintptr_t>(p) & 3) != 0) {
                    bus_space_write_1(sc->st, sc->sh, fifo, *p++);
                    --n;
                }
            if (n >= 4) {
                bus_space_write_multi_4(sc->st, sc->sh, fifo, reinterpret_cast<const uint32_t*>(p),
                                        static_cast<bus_size_t>(n / 4));
                // The pointer must advance by the whole words before n is cut down to the
                // remainder.
                p += n & ~3;
                n &= 3;
            }
        } else {
            if (n >= 2 && (reinterpret_cast<uintptr_t>(p) & 1) != 0) {
                bus_space_write_1(sc->st, sc->sh, fifo, *p++);
                --n;
            }
            if (n >= 2) {
                bus_space_write_multi_2(sc->st, sc->sh, fifo, reinterpret_cast<const uint16_t*>(p),
                                        static_cast<bus_size_t>(n / 2));
                p += n & ~1;
                n &= 1;
            }
        }
        for (; n > 0; --n) bus_space_write_1(sc->st, sc->sh, fifo, *p++);
        // m_free returns the next mbuf of the chain, so this both releases the buffer just copied
        // and advances the loop.
        m = m_free(m);
    }
    for (; pad > 0; --pad) bus_space_write_1(sc->st, sc->sh, fifo, 0);
}

}  // namespace

// Sends queued packets until the queue is empty or the FIFO lacks room. A packet is only polled at
// first and is dequeued once it is certain to be sent or dropped, so one that has to wait keeps
// its place at the head.
void epstart(struct ifnet* ifp) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    for (;;) {
        struct mbuf* m0 = if_snd_poll(ifp);
        if (m0 == nullptr) return;

        const int len = m0->m_pkthdr.pktlen;
        // Rounds the frame up to a multiple of four: a length of 61 gives a pad of 3, and a length
        // of 64 gives 0.
        const int pad = (-len) & 3;
        // A packet too large for the chip must be removed from the queue as well as freed, or the
        // next poll would return it again.
        if (len + pad > EP_MAX_PADDED) {
            ifp->if_oerrors++;
            (void)if_snd_dequeue(ifp);
            m_freem(m0);
        } else {
            // Besides the padded data, four bytes are needed for the two words that precede it. A
            // padded length of 64 therefore needs 68 free bytes; with a shift of 2 the threshold
            // command carries 68 >> 2 = 17.
            if (rd2(sc, b1(sc, EP_B1_TX_FREE)) <= len + pad + 3) {
                cmd(sc, static_cast<uint16_t>(EP_CMD_TX_SPACE_THRESH + ((len + pad + 4) >> sc->txashift)));
                // This flag makes later calls return at once, until epintr sees the transmit-space
                // event, clears it and calls epstart again.
                ifp->if_flags |= IFF_OACTIVE;
                return;
            }
            // Replaces any smaller threshold left from an earlier wait for space.
            cmd(sc, EP_CMD_TX_SPACE_THRESH | 0x7ff);
            (void)if_snd_dequeue(ifp);
            // The chip may start sending before the whole frame is in the FIFO. With the initial
            // setting of 20, a 1000-byte frame uses 20 + 250 = 270; epintr raises the base after
            // underruns.
            cmd(sc, static_cast<uint16_t>(EP_CMD_TX_START_THRESH + (sc->tx_start_thresh + len / 4)));
            // The tap has to see the packet before ep_write_chain frees it.
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
            ep_write_chain(sc, m0, len, pad);
            ifp->if_opackets++;
        }

        // Drain a waiting frame between transmissions so that long bursts
        // do not overrun the receive FIFO.
        if (rd2(sc, b1(sc, EP_B1_RX_STATUS)) & EP_RX_INCOMPLETE) {
            // With no complete frame waiting, epstatus checks the FIFO diagnostics. It returns
            // nonzero only for a receive overrun it has not dealt with, and the reset is then done
            // here.
            if (epstatus(sc)) {
                if (debugging(sc)) kern::printf("%s: adapter reset\n", device_xname(sc->dev));
                epreset(sc);
            }
        } else {
            // A frame is waiting. If the interrupt latch is already set, the frame is left to
            // epintr; otherwise it is read at once.
            if (rd2(sc, EP_STATUS) & EP_ST_LATCH) return;
            epread(sc);
        }
    }
}

// Repeats until no serviced event is pending, and returns whether it handled anything. A disabled
// or inactive device returns 0 without touching the chip registers.
int epintr(void* arg) {
    struct ep_ctrl_state* sc = static_cast<struct ep_ctrl_state*>(arg);
    struct ifnet* ifp = sc_ifp(sc);
    if (!sc->enabled || !device_is_active(sc->dev)) return 0;
    int served = 0;
    for (;;) {
        const uint16_t status = rd2(sc, EP_STATUS);
        if ((status & EP_ST_SERVED) == 0) break;
        // Acknowledging before the work means that an event arriving during the work sets its bit
        // again and is seen by the next pass. Acknowledging afterwards could lose it.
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
            // Several transmit results may be stacked up, so the loop continues until the valid
            // bit is clear.
            for (;;) {
                const uint16_t tx = rd2(sc, b1(sc, EP_B1_TX_STATUS));
                if ((tx & EP_TX_VALID) == 0) break;
                // The write removes the entry just read; without it the loop would keep seeing the
                // same status.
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
                    // An underrun means the chip started sending before enough data had arrived.
                    // The base grows by 20, for example from 20 to 40, up to EP_MAX_PADDED, but
                    // only if the success count is below 100, so a rare underrun after a long good
                    // run changes nothing.
                    if (sc->tx_succ_ok < 100)
                        sc->tx_start_thresh =
                            sc->tx_start_thresh + 20 < EP_MAX_PADDED ? sc->tx_start_thresh + 20 : EP_MAX_PADDED;
                    sc->tx_succ_ok = 0;
                    epreset(sc);
                } else if (tx & EP_TX_MAXCOLL) {
                    ifp->if_collisions++;
                    // Excessive collisions only need the transmitter enabled again, not a full
                    // reset, so frames already in the FIFO are kept.
                    cmd(sc, EP_CMD_TX_ENABLE);
                    ifp->if_flags &= ~IFF_OACTIVE;
                } else {
                    // The count wraps at 128, so it reads 127 after 127 good results and 0 after
                    // the next.
                    sc->tx_succ_ok = (sc->tx_succ_ok + 1) & 127;
                }
            }
            // Draining the results may have allowed more sending, so the queue is tried again.
            epstart(ifp);
        }
        rnd_add_uint32(&sc->rnd_source, status);
        served = 1;
    }
    return served;
}

// Passes received frames to the network stack. Normally it returns after one frame, and epintr
// calls it again if the status still reports more; only a receive overrun found by epstatus makes
// it look for another frame itself.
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
        // epget runs only when the error bit is clear. An error or a failed allocation leaves the
        // frame in the FIFO, so it is discarded below; a successful epget has already discarded
        // it.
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
        // After an overrun, frames that are complete are still read by the loop. Once only an
        // incomplete one is left, the chip is reset.
        if (status & EP_RX_INCOMPLETE) {
            if (debugging(sc)) kern::printf("%s: adapter reset\n", device_xname(sc->dev));
            epreset(sc);
            return;
        }
    }
}

// Takes a spare mbuf, or allocates one, gives it enough storage and copies one frame from the
// FIFO. It returns nullptr when memory is short and then leaves the frame in the FIFO. On success
// the caller owns the mbuf.
struct mbuf* epget(struct ep_ctrl_state* sc, int len) {
    struct mbuf* m = sc->mb[sc->next_mb];
    sc->mb[sc->next_mb] = nullptr;
    if (m == nullptr) {
        m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (m == nullptr) return nullptr;
    } else {
        // When the ring was filled completely, next_mb equals last_mb, so taking the first spare
        // schedules the refill for the next tick.
        if (sc->next_mb == sc->last_mb) callout_reset(&sc->mbuf_fill_ch, 1, epmbuffill, sc);
        sc->next_mb = (sc->next_mb + 1) % EP_SPARE_MBUFS;
        // epmbuffill gets its spares as plain mbufs, so the packet header fields are set up here
        // before use.
        m->m_data = m->m_pktdat;
        m->m_flags |= M_PKTHDR;
        memset(&m->m_pkthdr, 0, sizeof m->m_pkthdr);
    }
    m->m_pkthdr.rcvif = sc_ifp(sc);
    m->m_pkthdr.pktlen = len;
    // The alignment step below can move the data by as much as 7 bytes, so that much is reserved
    // beyond the frame itself.
    const int need = len + 7;
    if (need > MHLEN) {
        if (need <= MCLBYTES) {
            m_clget(m, MBUF_NOWAIT);
            // m_clget returns no result; a missing M_EXT flag is the sign that no cluster was
            // attached.
            if ((m->m_flags & M_EXT) == 0) {
                m_free(m);
                return nullptr;
            }
        } else {
            // Rounds the buffer up to a multiple of 8: a 3000-byte frame needs 3007 bytes and gets
            // 3008.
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
    // For a data pointer that is a multiple of 8, the header would end at offset 14, so the data
    // moves up by 2 and the payload starts at 16. This must follow the choice of storage, because
    // attaching a buffer changes m_data.
    m->m_data += ((at + 7) & ~uintptr_t{7}) - at;

    const bus_size_t fifo = b1(sc, EP_B1_FIFO);
    uint8_t* p = reinterpret_cast<uint8_t*>(m->m_data);
    {
        splsched_scope g;
        // The data pointer put data + 2 on a 4-byte boundary.
        if (wide_fifo(sc)) {
            int n = len;
            // Two single bytes bring p to the word boundary. For a 60-byte frame, 58 bytes are
            // then left: 14 words take 56 and the tail loop reads the last 2.
            if (n >= 4) {
                *p++ = bus_space_read_1(sc->st, sc->sh, fifo);
                *p++ = bus_space_read_1(sc->st, sc->sh, fifo);
                n -= 2;
                bus_space_read_multi_4(sc->st, sc->sh, fifo, reinterpret_cast<uint32_t*>(p),
                                       static_cast<bus_size_t>(n / 4));
                p += n & ~3;
                n &= 3;
            }
            for (; n > 0; --n) *p++ = bus_space_read_1(sc->st, sc->sh, fifo);
        } else {
            // The start is even after alignment, so 16-bit reads need no leading byte. A 61-byte
            // frame takes 30 of them and one final byte.
            bus_space_read_multi_2(sc->st, sc->sh, fifo, reinterpret_cast<uint16_t*>(p),
                                   static_cast<bus_size_t>(len / 2));
            p += len & ~1;
            if (len & 1) *p = bus_space_read_1(sc->st, sc->sh, fifo);
        }
        // Releases the frame from the FIFO, with any padding left unread, so that the next one
        // comes to the front.
        ep_discard(sc);
    }
    return m;
}

// Reads the FIFO diagnostics and leaves bank 1 selected. A receive underrun or a transmit overrun
// is reset here and gives 0; a receive overrun gives 1, so that the caller can first save the
// complete frames. A result of 0 therefore does not mean that no error occurred.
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
    splnet_scope g;
    int i = sc->last_mb;
    // The test comes last because equal indices can mean an empty ring, as after epmbufempty,
    // where each slot must still be visited.
    do {
        if (sc->mb[i] == nullptr) {
            sc->mb[i] = m_get(MBUF_NOWAIT, MT_DATA);
            if (sc->mb[i] == nullptr) {
                // Remembers the slot that failed, so the retry one tick later resumes there.
                sc->last_mb = i;
                if (i != sc->next_mb) callout_reset(&sc->mbuf_fill_ch, 1, epmbuffill, sc);
                return;
            }
        }
        i = (i + 1) % EP_SPARE_MBUFS;
    } while (i != sc->next_mb);
    sc->last_mb = i;
}

// Frees the spares, puts both indices back to 0 so that the next fill covers the whole ring, and
// cancels a pending refill.
void epmbufempty(struct ep_ctrl_state* sc) {
    splnet_scope g;
    for (int i = 0; i < EP_SPARE_MBUFS; ++i) {
        if (sc->mb[i] != nullptr) {
            m_freem(sc->mb[i]);
            sc->mb[i] = nullptr;
        }
    }
    sc->last_mb = sc->next_mb = 0;
    callout_stop(&sc->mbuf_fill_ch);
}

// Halts both directions, resets them, masks the interrupts and frees the spare mbufs. epinit
// passes 0 for disable, so the enabled mark survives a restart.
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
    // These three commands carry no mask bits, so no event is indicated, no interrupt is raised
    // and no frame passes the filter until epinit sets them again.
    cmd(sc, EP_CMD_INDICATE_MASK);
    cmd(sc, EP_CMD_INT_MASK);
    cmd(sc, EP_CMD_RX_FILTER);
    epmbufempty(sc);
    if (disable && sc->enabled) sc->enabled = false;
    ifp->if_flags &= ~IFF_RUNNING;
}

// Recovers by full initialisation, which loses what is in the chip's FIFOs. epinit ends by calling
// epstart, so when epstart itself asks for a reset, it is entered again before this returns.
void epreset(struct ep_ctrl_state* sc) {
    splnet_scope g;
    (void)epinit(sc_ifp(sc));
}

void epwatchdog(struct ifnet* ifp) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    log(LOG_ERR, "%s: device timeout\n", device_xname(sc->dev));
    ifp->if_oerrors++;
    epreset(sc);
}

// ---- Attachment, EEPROM, media, filter and initialisation.

namespace {

// One selectable medium. The word is what ifmedia matches on; the transceiver number is stored as
// the entry's data and is later written to the chip by epsetmedia.
struct ep_media_row {
    uint16_t bit;  // media option (3c59x) or configuration control (3c509) bit
    const char* name;
    int word;
    int xcvr;
};

// A full-duplex row shares its bit with the half-duplex row before it. Options of 0x0a therefore
// add 10baseT and 100baseTX, each in both forms. Together the rows cover the bits of 0x7f, which
// ep_vortex_probemedia relies on.
constexpr ep_media_row ep_vortex_media[] = {
    {0x08, "10baseT", IFM_ETHER | IFM_10_T, 0},
    {0x08, "10baseT-FDX", IFM_ETHER | IFM_10_T | IFM_FDX, 0},
    {0x20, "10base5", IFM_ETHER | IFM_10_5, 1},
    {0x10, "10base2", IFM_ETHER | IFM_10_2, 3},
    {0x02, "100baseTX", IFM_ETHER | IFM_100_TX, 4},
    {0x02, "100baseTX-FDX", IFM_ETHER | IFM_100_TX | IFM_FDX, 4},
    {0x04, "100baseFX", IFM_ETHER | IFM_100_FX, 5},
    {0x40, "manual", IFM_ETHER | IFM_MANUAL, 6},
    {0x01, "100baseT4", IFM_ETHER | IFM_100_T4, 7},
};

constexpr ep_media_row ep_509_media[] = {
    {EP_CONFIG_UTP, "10baseT", IFM_ETHER | IFM_10_T, 0},
    {EP_CONFIG_AUI, "10base5", IFM_ETHER | IFM_10_5, 1},
    {EP_CONFIG_BNC, "10base2", IFM_ETHER | IFM_10_2, 3},
};

constexpr const char* ep_split_names[] = {"5:3", "3:1", "1:1", "3:5"};

constexpr int EP_XCVR_SHIFT = 4;  // in the high half of the internal configuration
constexpr uint16_t EP_XCVR_MASK = 0x0070;
constexpr int EP_XCVR_MII = 6;

inline bool has_mii(struct ep_ctrl_state* sc) { return (sc->ep_flags & EP_FLAGS_MII) != 0; }
inline bool is_vortex(struct ep_ctrl_state* sc) {
    return sc->ep_chipset == EP_CHIP_3C59X || sc->ep_chipset == EP_CHIP_3C90X;
}

// Bank 3 must be selected: keeps the low half, sets the transceiver.
void set_xcvr(struct ep_ctrl_state* sc, int xcvr) {
    // The low half is written back unchanged before the high half is updated.
    wr2(sc, EP_B3_INTERNAL, rd2(sc, EP_B3_INTERNAL));
    const uint16_t high = rd2(sc, EP_B3_INTERNAL + 2);
    // With a high half of 0x0113 and transceiver 4, clearing the field gives 0x0103 and the result
    // is 0x0143.
    wr2(sc, EP_B3_INTERNAL + 2,
        static_cast<uint16_t>((high & ~EP_XCVR_MASK) | ((xcvr << EP_XCVR_SHIFT) & EP_XCVR_MASK)));
}

// Bank 3 must be selected.
void set_duplex(struct ep_ctrl_state* sc, bool fdx) {
    const uint16_t mac = rd2(sc, EP_B3_MAC_CTRL);
    wr2(sc, EP_B3_MAC_CTRL, static_cast<uint16_t>(fdx ? mac | EP_MAC_FDX : mac & ~EP_MAC_FDX));
}

// The MII pins are in bank 4. The bit-bang code calls this many times for one transfer, so the
// bank is selected once by the register routines below rather than here.
uint32_t ep_mii_bitbang_read(device_t dev) {
    auto* sc = static_cast<struct ep_ctrl_state*>(device_private(dev));
    return rd2(sc, EP_B4_MII_PINS);
}
void ep_mii_bitbang_write(device_t dev, uint32_t val) {
    auto* sc = static_cast<struct ep_ctrl_state*>(device_private(dev));
    wr2(sc, EP_B4_MII_PINS, static_cast<uint16_t>(val));
}

constexpr struct mii_bitbang_table ep_mii_bitbang_ops = {
    ep_mii_bitbang_read, ep_mii_bitbang_write, 0x2, 0x2, 0x1, 0x4, 0x0,
};

int ep_mii_readreg(device_t dev, int phy, int reg) {
    auto* sc = static_cast<struct ep_ctrl_state*>(device_private(dev));
    bank(sc, 4);
    const int v = mii_bitbang_readreg(dev, &ep_mii_bitbang_ops, phy, reg);
    bank(sc, 1);
    return v;
}
void ep_mii_writereg(device_t dev, int phy, int reg, int val) {
    auto* sc = static_cast<struct ep_ctrl_state*>(device_private(dev));
    bank(sc, 4);
    mii_bitbang_writereg(dev, &ep_mii_bitbang_ops, phy, reg, val);
    bank(sc, 1);
}

// Called by the MII layer when the link state changes; makes the chip's duplex setting follow the
// negotiated one.
void ep_statchg(struct ifnet* ifp) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    bank(sc, 3);
    set_duplex(sc, (sc->mii.active_media & IFM_FDX) != 0);
    bank(sc, 1);
}

int ep_media_change(struct ifnet* ifp) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    // A running interface applies the new choice through epinit, which calls epsetmedia. Otherwise
    // the selection stays in the ifmedia state until the next initialisation.
    if (sc->enabled && (ifp->if_flags & IFF_UP)) epreset(sc);
    return 0;
}

void ep_media_status(struct ifnet* ifp, struct ifmediareq* req) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    if (!sc->enabled) {
        req->ifm_status = 0;
        req->ifm_active = IFM_ETHER | IFM_NONE;
        return;
    }
    if (has_mii(sc)) {
        mii_pollstat(&sc->mii);
        req->ifm_status = sc->mii.media_status;
        req->ifm_active = sc->mii.active_media;
        return;
    }
    // Without an MII the selected medium is reported as the active one. Only the 3C59X and 3C90X
    // also report link state, from the link-beat bit; for other chips the status stays 0.
    const struct ifmedia_entry* cur = sc->mii.media.ifm_cur;
    req->ifm_active = cur != nullptr ? cur->ifm_media : IFM_ETHER | IFM_NONE;
    req->ifm_status = 0;
    if (is_vortex(sc)) {
        bank(sc, 4);
        req->ifm_status = IFM_AVALID;
        if (rd2(sc, EP_B4_MEDIA_STATUS) & EP_MEDIA_LINK_BEAT) req->ifm_status |= IFM_ACTIVE;
        bank(sc, 1);
    }
}

void ep_tick_callout(void* arg) { ep_tick(static_cast<struct ep_ctrl_state*>(arg)); }

void ep_internalconfig(struct ep_ctrl_state* sc, const uint8_t* enaddr) {
    bank(sc, 3);
    const uint16_t low = rd2(sc, EP_B3_INTERNAL);
    const uint16_t high = rd2(sc, EP_B3_INTERNAL + 2);
    bank(sc, 0);
    // The size field is a power of two: a value of 2 gives 8 << 2 = 32KB.
    aprint_normal_dev(sc->dev, "address %s, %dKB %s-wide FIFO, %s Rx:Tx split\n", ether_sprintf(enaddr),
                      8 << (low & 7), (low & 0x8) ? "word" : "byte", ep_split_names[high & 3]);
}

// Adds the rows whose bit is in `present`; the default is the row of the
// wanted transceiver (the first or last such, by `last`), else the first.
void ep_add_media(struct ep_ctrl_state* sc, const ep_media_row* rows, size_t nrows, uint16_t present, int xcvr,
                  bool last, bool half_only) {
    const ep_media_row* first = nullptr;
    const ep_media_row* chosen = nullptr;
    const char* sep = "";
    for (size_t i = 0; i < nrows; ++i) {
        const ep_media_row& r = rows[i];
        if ((present & r.bit) == 0) continue;
        ifmedia_add(&sc->mii.media, r.word, r.xcvr, nullptr);
        aprint_normal("%s%s", sep, r.name);
        sep = ", ";
        if (first == nullptr) first = &r;
        // With `last` false the first match stays chosen; with it true each later match replaces
        // it. half_only skips full-duplex rows, so transceiver 4 defaults to 100baseTX rather than
        // 100baseTX-FDX.
        if (r.xcvr == xcvr && (!half_only || (r.word & IFM_FDX) == 0) && (last || chosen == nullptr))
            chosen = &r;
    }
    // At least one row must have matched, or this pointer is null in the next line. Both callers
    // check the relevant bits first and use ep_no_media when none is set.
    if (chosen == nullptr) chosen = first;
    aprint_normal(" (default %s)\n", chosen->name);
    ifmedia_set(&sc->mii.media, chosen->word);
}

void ep_no_media(struct ep_ctrl_state* sc) {
    aprint_error("no media present!\n");
    ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
    ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
}

}  // namespace

void ep_vortex_probemedia(struct ep_ctrl_state* sc) {
    bank(sc, 3);
    const int xcvr = (rd2(sc, EP_B3_INTERNAL + 2) & EP_XCVR_MASK) >> EP_XCVR_SHIFT;
    const uint16_t options = rd2(sc, EP_B3_MEDIA_OPTIONS);
    bank(sc, 0);
    aprint_normal_dev(sc->dev, "%s", "");
    if ((options & 0x7f) == 0) {
        ep_no_media(sc);
        return;
    }
    ep_add_media(sc, ep_vortex_media, sizeof ep_vortex_media / sizeof ep_vortex_media[0], options, xcvr, false,
                 true);
}

void ep_509_probemedia(struct ep_ctrl_state* sc) {
    bank(sc, 0);
    const uint16_t config = rd2(sc, EP_B0_CONFIG);
    aprint_normal_dev(sc->dev, "%s", "");
    if ((config & (EP_CONFIG_UTP | EP_CONFIG_BNC | EP_CONFIG_AUI)) == 0) {
        ep_no_media(sc);
        return;
    }
    // The top two bits of the word hold the transceiver number: 0xc000 gives 3, which is 10base2.
    // A failed EEPROM read gives 0, which selects 10baseT if present and the first available row
    // if not.
    const int xcvr = ep_read_eeprom(sc, EP_ROM_ADDR_CONFIG) >> 14;
    ep_add_media(sc, ep_509_media, sizeof ep_509_media / sizeof ep_509_media[0], config, xcvr, true, false);
}

// Waits up to 100 polls of 100 microseconds, about 10 ms, and returns 1 on a timeout or, on parts
// other than the PnP one, when the test bit is set.
int epbusyeeprom(struct ep_ctrl_state* sc) {
    const bool pnp = sc->ep_chipset == EP_CHIP_PNP5051;
    const bus_size_t reg = pnp ? EP_PNP5051_ROM_CMD : EP_B0_ROM_CMD;
    const uint16_t busy = pnp ? EP_PNP5051_ROM_BUSY : EP_ROM_BUSY;
    uint16_t v = 0;
    int i;
    for (i = 0; i < 100; ++i) {
        v = rd2(sc, reg);
        if ((v & busy) == 0) break;
        delay(100);
    }
    if (i == 100) {
        aprint_normal("\n");
        aprint_error_dev(sc->dev, "eeprom failed to come ready\n");
        return 1;
    }
    if (!pnp && (v & EP_ROM_TEST)) {
        aprint_normal("\n%s: erase pencil mark!\n", device_xname(sc->dev));
        return 1;
    }
    return 0;
}

// Waits both before the command and before fetching the data. Failure returns 0, which a caller
// cannot tell from a stored zero. Except on the PnP part, bank 0 must be selected.
uint16_t ep_read_eeprom(struct ep_ctrl_state* sc, int word) {
    const bool pnp = sc->ep_chipset == EP_CHIP_PNP5051;
    if (epbusyeeprom(sc)) return 0;
    wr2(sc, pnp ? EP_PNP5051_ROM_CMD : EP_B0_ROM_CMD, static_cast<uint16_t>(EP_ROM_READ | word));
    if (epbusyeeprom(sc)) return 0;
    return rd2(sc, pnp ? EP_PNP5051_ROM_DATA : EP_B0_ROM_DATA);
}

int epconfig(struct ep_ctrl_state* sc, uint16_t chipset, const uint8_t* enaddr) {
    struct ifnet* ifp = sc_ifp(sc);
    // Both callouts must be initialised before any path can stop or schedule them, epstop
    // included.
    callout_init(&sc->tick_ch, 0);
    callout_init(&sc->mbuf_fill_ch, 0);
    sc->ep_chipset = chipset;
    bank(sc, 0);

    uint8_t addr[ETHER_ADDR_LEN];
    if (enaddr == nullptr) {
        for (int i = 0; i < 3; ++i) {
            const uint16_t w = ep_read_eeprom(sc, i);
            // The EEPROM words hold the address high byte first, so 0x0102 becomes the bytes 01
            // and 02.
            addr[2 * i] = static_cast<uint8_t>(w >> 8);
            addr[2 * i + 1] = static_cast<uint8_t>(w);
        }
    } else {
        memcpy(addr, enaddr, sizeof addr);
    }

    // The later parts count the transmit-space threshold in 4-byte units;
    // which it is shows in what the threshold register keeps of 0x7ff.
    cmd(sc, EP_CMD_TX_SPACE_THRESH | 0x7ff);
    bank(sc, 5);
    const uint16_t back = rd2(sc, EP_B5_TX_SPACE_THRESH);
    bank(sc, 1);
    if (back == 0x7ff || back == 0x7fc) {
        sc->txashift = 0;
    } else if (back == 0x1ffc) {
        // 0x1ffc is 0x7ff times 4, so the command argument counts 4-byte units, and later byte
        // counts are shifted right by 2: 1600 is sent as 400.
        sc->txashift = 2;
    } else {
        aprint_error_dev(sc->dev, "wrote 0x%x to TX_AVAIL_THRESH, read back 0x%x. Interface disabled\n", 0x7ff,
                         back);
        // The front end has already hooked the interrupt; with no interface
        // behind it the handler must not run.
        sc->enabled = false;
        return 1;
    }
    cmd(sc, static_cast<uint16_t>(EP_CMD_TX_SPACE_THRESH + (1600 >> sc->txashift)));

    strlcpy(ifp->if_xname, device_xname(sc->dev), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = epstart;
    ifp->if_ioctl = epioctl;
    ifp->if_stop = epstop;
    ifp->if_watchdog = epwatchdog;
    ifp->if_init = epinit;
    ifp->if_flags = IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST;
    if_attach(ifp);
    ether_ifattach(ifp, addr);

    ep_internalconfig(sc, addr);

    bank(sc, 0);
    sc->mii.ifp = ifp;
    sc->mii.read_register = ep_mii_readreg;
    sc->mii.write_register = ep_mii_writereg;
    sc->mii.status_changed = ep_statchg;
    sc->ec.ec_mii = &sc->mii;
    ifmedia_init(&sc->mii.media, static_cast<int>(IFM_IMASK), ep_media_change, ep_media_status);

    if (chipset == EP_CHIP_PNP5051) sc->ep_flags |= EP_FLAGS_MII;
    // With an MII on these chips the media list comes from the attached PHYs. If none is found,
    // the only entry is "none"; otherwise autoselection is the default.
    if (has_mii(sc) && (chipset == EP_CHIP_PNP5051 || chipset == EP_CHIP_3C90X)) {
        mii_attach(sc->dev, &sc->mii, 0xffffffff, MII_PHY_ANY, MII_OFFSET_ANY, 0);
        if (sc->mii.phys.lh_first == nullptr) {
            ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
            ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
        } else {
            ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
        }
    } else if (chipset == EP_CHIP_ISA) {
        ep_509_probemedia(sc);
    } else {
        ep_vortex_probemedia(sc);
    }

    bank(sc, 1);
    rnd_attach_source(&sc->rnd_source, device_xname(sc->dev), RND_TYPE_NET, RND_FLAG_DEFAULT);
    sc->tx_start_thresh = 20;
    if (pmf_device_register1(sc->dev, nullptr, nullptr, epshutdown))
        pmf_class_network_register(sc->dev, ifp);
    else
        aprint_error_dev(sc->dev, "couldn't establish power handler\n");

    cmd(sc, EP_CMD_RX_RESET);
    ep_wait(sc);
    cmd(sc, EP_CMD_TX_RESET);
    ep_wait(sc);
    return 0;
}

int epsetmedia(struct ep_ctrl_state* sc) {
    bank(sc, 4);
    // The previous medium is switched off and given 1 ms before another is selected.
    wr2(sc, EP_B4_MEDIA_STATUS, 0);
    cmd(sc, EP_CMD_COAX_STOP);
    delay(1000);

    if (has_mii(sc)) {
        bank(sc, 3);
        set_xcvr(sc, EP_XCVR_MII);
        bank(sc, 1);
        return mii_mediachg(&sc->mii);
    }

    const struct ifmedia_entry* cur = sc->mii.media.ifm_cur;
    if (cur == nullptr) {
        bank(sc, 1);
        return 0;
    }
    switch (IFM_SUBTYPE(cur->ifm_media)) {
        case IFM_MANUAL: break;
        case IFM_NONE:
            kern::printf("%s: interface disabled\n", device_xname(sc->dev));
            bank(sc, 1);
            return 0;
        case IFM_10_T: wr2(sc, EP_B4_MEDIA_STATUS, 0xc0); break;
        case IFM_10_2:
            cmd(sc, EP_CMD_COAX_START);
            delay(1000);
            break;
        case IFM_10_5:
            wr2(sc, EP_B4_MEDIA_STATUS, 0x08);
            delay(1000);
            break;
        case IFM_100_TX:
        case IFM_100_FX:
        case IFM_100_T4:
            wr2(sc, EP_B4_MEDIA_STATUS, 0x80);
            delay(1000);
            break;
        // The other subtypes cannot come from the two media tables, and autoselection returns
        // earlier through the MII path. A new table row with another subtype also needs a case
        // here.
        default: panic("epsetmedia: impossible");
    }

    if (is_vortex(sc)) {
        bank(sc, 3);
        set_xcvr(sc, cur->ifm_data);
        set_duplex(sc, (cur->ifm_media & IFM_FDX) != 0);
    } else {
        bank(sc, 0);
        const uint16_t ac = rd2(sc, EP_B0_ADDR_CONFIG);
        // Chips outside the 3C59X and 3C90X group take the transceiver in the top two bits: a
        // value of 3 sets 0xc000, and the low 14 bits are preserved.
        wr2(sc, EP_B0_ADDR_CONFIG, static_cast<uint16_t>((ac & 0x3fff) | ((cur->ifm_data & 3) << 14)));
        delay(1000);
    }
    bank(sc, 1);
    return 0;
}

// Builds the whole filter from the interface flags, so it replaces the previous one rather than
// adding to it. It leaves bank 1 selected.
void epsetfilter(struct ep_ctrl_state* sc) {
    struct ifnet* ifp = sc_ifp(sc);
    bank(sc, 1);
    // No multicast hash: with the multicast flag every group's frames come in.
    cmd(sc, static_cast<uint16_t>(EP_CMD_RX_FILTER | EP_RXF_STATION | EP_RXF_BROADCAST |
                                  ((ifp->if_flags & IFF_MULTICAST) ? EP_RXF_MULTICAST : 0) |
                                  ((ifp->if_flags & IFF_PROMISC) ? EP_RXF_PROMISC : 0)));
}

int epioctl(struct ifnet* ifp, u_long command, void* data) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    splnet_scope g;
    int error;
    switch (command) {
        case SIOCSIFMEDIA:
        case SIOCGIFMEDIA:
            error = ifmedia_ioctl(ifp, static_cast<struct ifreq*>(data), &sc->mii.media, command);
            break;
        case SIOCADDMULTI:
        case SIOCDELMULTI:
            // Changes to the group list are refused while the device is disabled.
            if (!sc->enabled) {
                error = EIO;
                break;
            }
            [[fallthrough]];
        default:
            error = ether_ioctl(ifp, command, data);
            if (error == ENETRESET) {
                // The group list changed.  The chip takes every multicast
                // frame whatever the list, and a reset would throw away the
                // frames waiting in the transmit FIFO: only the filter is
                // rewritten.
                if (ifp->if_flags & IFF_RUNNING) epsetfilter(sc);
                error = 0;
            }
            break;
    }
    return error;
}

// Brings the interface up from any state, first enabling it if needed. It serves both as the
// stack's init routine and as the recovery path of epreset, so it has to tolerate a chip that is
// already running.
int epinit(struct ifnet* ifp) {
    struct ep_ctrl_state* sc = ifp_sc(ifp);
    if (!sc->enabled) {
        const int error = epenable(sc);
        if (error != 0) return error;
    }
    ep_wait(sc);
    epstop(ifp, 0);

    if (sc->bustype == EP_BUS_ISA) {
        bank(sc, 0);
        wr2(sc, EP_B0_CONFIG, 0);
        wr2(sc, EP_B0_CONFIG, 1);
    }

    bank(sc, 2);
    const auto* lla = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
    // Here the first byte goes in the low half of the word: 01 and 02 are written as 0x0201, the
    // opposite of the EEPROM order.
    for (int i = 0; i < 3; ++i)
        wr2(sc, static_cast<bus_size_t>(EP_B2_ADDR + 2 * i), static_cast<uint16_t>(lla[2 * i] | lla[2 * i + 1] << 8));
    for (int i = 0; i < 3; ++i) wr2(sc, static_cast<bus_size_t>(EP_B2_MASK + 2 * i), 0);

    cmd(sc, EP_CMD_RX_RESET);
    ep_wait(sc);
    cmd(sc, EP_CMD_TX_RESET);
    ep_wait(sc);

    // Drop the stale transmit status stack.
    bank(sc, 1);
    for (int i = 0; i < 31; ++i) (void)rd2(sc, b1(sc, EP_B1_TX_STATUS));

    cmd(sc, static_cast<uint16_t>(EP_CMD_TX_SPACE_THRESH + (1600 >> sc->txashift)));
    cmd(sc, EP_CMD_INDICATE_MASK | EP_INTR_MASK);
    cmd(sc, EP_CMD_INT_MASK | EP_INTR_MASK);
    // Clears old events so that they are not served as new ones.
    cmd(sc, EP_CMD_ACK | 0xff);

    // The filter and the medium are in place before the receiver and transmitter are enabled.
    epsetfilter(sc);
    (void)epsetmedia(sc);
    cmd(sc, EP_CMD_RX_ENABLE);
    cmd(sc, EP_CMD_TX_ENABLE);

    // epstop emptied the ring, so it is filled again here.
    epmbuffill(sc);
    // This flag must be set, and IFF_OACTIVE cleared, before the call to epstart below, which
    // otherwise returns at once.
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    if (has_mii(sc)) callout_reset(&sc->tick_ch, hz, ep_tick_callout, sc);
    epstart(ifp);
    return 0;
}

void ep_tick(struct ep_ctrl_state* sc) {
    // An inactive device returns before the callout is set again, so the ticking ends there.
    if (!device_is_active(sc->dev)) return;
    {
        splnet_scope g;
        mii_tick(&sc->mii);
    }
    callout_reset(&sc->tick_ch, hz, ep_tick_callout, sc);
}

int epenable(struct ep_ctrl_state* sc) {
    // The front ends give no power routine: enabling only marks it.
    if (!sc->enabled) sc->enabled = true;
    return 0;
}

bool epshutdown(device_t dev, int) {
    auto* sc = static_cast<struct ep_ctrl_state*>(device_private(dev));
    splnet_scope g;
    // A device that is already disabled is left alone and still reports success. Otherwise it is
    // stopped and reset before the mark is cleared.
    if (sc->enabled) {
        epstop(sc_ifp(sc), 0);
        cmd(sc, EP_CMD_RESET);
        ep_wait(sc);
        sc->enabled = false;
    }
    return true;
}
