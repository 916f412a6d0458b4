// Realtek RTL8129/RTL8139: the bus-independent core.  Every received
// frame is copied out of the chip's one receive ring, so the ring is the
// chip's again as soon as the read pointer moves; a frame goes out from
// one of four slots as it is when the chip can take it in place, else
// from a copy.

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/rtl81x9var.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/sockio.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"
#include <machine/param.h>

namespace {

using slot_queue = itailq<&rtk_tx_slot::txd_q>;

inline struct rtk_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct rtk_state*>(ifp->if_softc); }
inline uint8_t rd1(struct rtk_state* sc, bus_size_t r) { return bus_space_read_1(sc->reg_tag, sc->reg_handle, r); }
inline uint16_t rd2(struct rtk_state* sc, bus_size_t r) { return bus_space_read_2(sc->reg_tag, sc->reg_handle, r); }
inline uint32_t rd4(struct rtk_state* sc, bus_size_t r) { return bus_space_read_4(sc->reg_tag, sc->reg_handle, r); }
inline void wr1(struct rtk_state* sc, bus_size_t r, uint8_t v) { bus_space_write_1(sc->reg_tag, sc->reg_handle, r, v); }
inline void wr2(struct rtk_state* sc, bus_size_t r, uint16_t v) {
    bus_space_write_2(sc->reg_tag, sc->reg_handle, r, v);
}
inline void wr4(struct rtk_state* sc, bus_size_t r, uint32_t v) {
    bus_space_write_4(sc->reg_tag, sc->reg_handle, r, v);
}
inline const char* xname(struct rtk_state* sc) { return device_xname(sc->dev); }

// Ring bytes [off, off + len) as the chip wrote them, into `to`.
inline void ring_copy(struct rtk_state* sc, uint32_t off, void* to, uint32_t len) {
    // POSTREAD makes the chip's bytes visible to the processor before the copy; PREREAD afterwards
    // gives the same range back for the chip's next pass round the ring.
    bus_dmamap_sync(sc->dma_tag, sc->rx_map, off, len, BUS_DMASYNC_POSTREAD);
    memcpy(to, sc->rx_buf + off, len);
    bus_dmamap_sync(sc->dma_tag, sc->rx_map, off, len, BUS_DMASYNC_PREREAD);
}

// A copy of the frame at the head of the send queue in one buffer the
// chip can take: 4-byte aligned, at least 60 bytes.
struct mbuf* tx_copy(struct rtk_state* sc, struct mbuf* m0) {
    // The caller keeps ownership of m0, which stays queued if this returns nullptr. It must also
    // have ruled out frames above MCLBYTES, since one cluster is the largest buffer obtained here.
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) {
        kern::printf("%s: unable to allocate Tx mbuf\n", xname(sc));
        return nullptr;
    }
    if (m0->m_pkthdr.pktlen > MHLEN) {
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            kern::printf("%s: unable to allocate Tx cluster\n", xname(sc));
            m_freem(m);
            return nullptr;
        }
    }
    int len = m0->m_pkthdr.pktlen;
    m_copydata(m0, 0, len, mtod(m, void*));
    if (len < RTK_MIN_FRAMELEN) {
        // The padding is zeroed so that old buffer contents do not go out on the wire. A 42-byte
        // frame gets 18 zero bytes and leaves as 60.
        memset(mtod(m, char*) + len, 0, (size_t)(RTK_MIN_FRAMELEN - len));
        len = RTK_MIN_FRAMELEN;
    }
    m->m_pkthdr.pktlen = m->m_len = len;
    return m;
}

// ---- MII management through the RTL8129's pins.

void mii_pins(struct rtk_state* sc, uint16_t v) {
    wr2(sc, RTK_MII, v);
    delay(1);
}

// Sends the low cnt bits, highest first. Each bit is set up for two writes with the clock low and
// then held while the clock rises, which is the edge the PHY samples on.
void mii_send(struct rtk_state* sc, uint32_t bits, int cnt) {
    for (int i = cnt - 1; i >= 0; i--) {
        const uint16_t d = (bits >> i) & 1 ? RTK_MII_DATAOUT : 0;
        mii_pins(sc, RTK_MII_DIR | d);
        mii_pins(sc, RTK_MII_DIR | d);
        mii_pins(sc, RTK_MII_DIR | d | RTK_MII_CLK);
    }
}

// Idle, preamble, start 01, the operation, PHY address and register.
void mii_frame_head(struct rtk_state* sc, int op, int phy, int reg) {
    wr2(sc, RTK_MII, 0);
    mii_pins(sc, RTK_MII_DIR);
    for (int i = 0; i < 32; i++) {
        mii_pins(sc, RTK_MII_DIR | RTK_MII_DATAOUT);
        mii_pins(sc, RTK_MII_DIR | RTK_MII_DATAOUT | RTK_MII_CLK);
    }
    // The 14 bits are 2 of start, 2 of operation, 5 of PHY address and 5 of register. Reading
    // register 1 of PHY 1 gives 0x1000 | 0x800 | 0x20 | 0x1 = 0x1821.
    mii_send(sc, 0x1u << 12 | (uint32_t)op << 10 | (uint32_t)(phy & 0x1f) << 5 | (uint32_t)(reg & 0x1f), 14);
}

// One clock with the line released; the level the PHY then drives.
bool mii_clock_in(struct rtk_state* sc) {
    mii_pins(sc, 0);
    mii_pins(sc, RTK_MII_CLK);
    return (rd2(sc, RTK_MII) & RTK_MII_DATAIN) != 0;
}

// A PHY that answers pulls the line low in the turnaround bit, so a high level there means nobody
// is at this address. The 16 data clocks run even then, to finish the frame, and the result is 0.
int rtk8129_readreg(struct rtk_state* sc, int phy, int reg) {
    splnet_scope g;
    mii_frame_head(sc, 2, phy, reg);
    const bool nack = mii_clock_in(sc);
    int v = 0;
    for (int i = 0; i < 16; i++) {
        const bool bit = mii_clock_in(sc);
        if (!nack) v = v << 1 | (bit ? 1 : 0);
    }
    (void)mii_clock_in(sc);
    mii_pins(sc, 0);
    return nack ? 0 : v;
}

void rtk8129_writereg(struct rtk_state* sc, int phy, int reg, int val) {
    splnet_scope g;
    mii_frame_head(sc, 1, phy, reg);
    // The leading binary 10 is the turnaround, which the writer drives itself, followed by the 16
    // data bits: 18 in all.
    mii_send(sc, 0x2u << 16 | ((uint32_t)val & 0xffff), 18);
    (void)mii_clock_in(sc);
    mii_pins(sc, 0);
}

// The RTL8139's own PHY shows registers 0, 1, 4, 5 and 6 as chip registers.
bus_size_t rtk8139_phyreg(int reg) {
    switch (reg) {
        case MII_BMCR: return RTK_BMCR;
        case MII_BMSR: return RTK_BMSR;
        case MII_ANAR: return RTK_ANAR;
        case MII_ANLPAR: return RTK_LPAR;
        case MII_ANER: return RTK_ANER;
        default: return 0;
    }
}
constexpr int RTK_PHYADDR_INTERNAL = 7;

void free_busy_slots(struct rtk_state* sc) {
    // Drops the frames still waiting for the chip. The slots go on neither queue here; rtk_init
    // rebuilds both queues from the slot array, and until then rtk_start is held off by the
    // cleared IFF_RUNNING.
    slot_queue busy(sc->tx_busy);
    while (struct rtk_tx_slot* txd = busy.remove_head()) {
        bus_dmamap_unload(sc->dma_tag, txd->txd_dmamap);
        m_freem(txd->txd_mbuf);
        txd->txd_mbuf = nullptr;
        wr4(sc, txd->txd_txaddr, 0);
    }
}

// Stop's and a failed initialisation's end: nothing runs.
void not_running(struct ifnet* ifp) {
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

}  // namespace

// ---- EEPROM (93C46/93C56).

uint16_t rtk_read_eeprom(struct rtk_state* sc, int addr, int addr_len) {
    // Each pin change is held for 100 microseconds, which paces the serial EEPROM's clock.
    auto put = [sc](uint8_t v) {
        wr1(sc, RTK_EECMD, v);
        delay(100);
    };
    put(RTK_EE_MODE);
    put(RTK_EE_MODE | RTK_EE_SEL);
    // The opcode sits above the address, so the width of the address decides where it lands. With
    // the wrong addr_len the part would see a shifted command, which is why rtk_attach finds the
    // width first.
    const uint32_t cmd = (uint32_t)RTK_EECMD_READ << addr_len | (uint32_t)addr;
    for (int i = addr_len + 3; i >= 0; i--) {
        const uint8_t d = (cmd >> i) & 1 ? RTK_EE_DATAIN : 0;
        put(RTK_EE_MODE | RTK_EE_SEL | d);
        put(RTK_EE_MODE | RTK_EE_SEL | d | RTK_EE_CLK);
        put(RTK_EE_MODE | RTK_EE_SEL | d);
    }
    uint16_t word = 0;
    for (int i = 0; i < 16; i++) {
        // The EEPROM shifts out one bit per clock, highest first, and the bit is sampled while the
        // clock is high. After 16 rounds the first bit read has moved up to bit 15.
        put(RTK_EE_MODE | RTK_EE_SEL | RTK_EE_CLK);
        word = (uint16_t)(word << 1 | ((rd1(sc, RTK_EECMD) & RTK_EE_DATAOUT) ? 1 : 0));
        put(RTK_EE_MODE | RTK_EE_SEL);
    }
    wr1(sc, RTK_EECMD, 0);
    return word;
}

// ---- PHY access.

int rtk_phy_readreg(device_t self, int phy, int reg) {
    struct rtk_state* sc = static_cast<struct rtk_state*>(device_private(self));
    if (sc->quirks & RTK_QUIRK_8129) return rtk8129_readreg(sc, phy, reg);
    // The built-in PHY answers at one address only. Reads of other addresses return 0, so a bus
    // scan finds a single PHY and not the same one many times.
    if (phy != RTK_PHYADDR_INTERNAL) return 0;
    const bus_size_t r = rtk8139_phyreg(reg);
    // Offset 0 from rtk8139_phyreg means that the register has no counterpart on the chip; it
    // reads as 0, and rtk_phy_writereg drops writes to it.
    return r == 0 ? 0 : rd2(sc, r);
}

void rtk_phy_writereg(device_t self, int phy, int reg, int val) {
    struct rtk_state* sc = static_cast<struct rtk_state*>(device_private(self));
    if (sc->quirks & RTK_QUIRK_8129) {
        rtk8129_writereg(sc, phy, reg, val);
        return;
    }
    if (phy != RTK_PHYADDR_INTERNAL) return;
    const bus_size_t r = rtk8139_phyreg(reg);
    if (r != 0) wr2(sc, r, (uint16_t)val);
}

void rtk_phy_statchg(struct ifnet*) {}

// ---- Reset, filter.

void rtk_reset(struct rtk_state* sc) {
    // The chip clears the reset bit itself when it is done. The wait is bounded at 1000 polls of
    // 10 microseconds, about 10 ms, after which the failure is only printed and the caller carries
    // on.
    wr1(sc, RTK_COMMAND, RTK_CMD_RESET);
    for (int i = 0; i < 1000; i++) {
        delay(10);
        if ((rd1(sc, RTK_COMMAND) & RTK_CMD_RESET) == 0) return;
    }
    kern::printf("%s: reset never completed!\n", xname(sc));
}

void rtk_setmulti(struct rtk_state* sc) {
    struct ethercom* ec = &sc->ec;
    struct ifnet* ifp = &ec->ec_if;
    // The register is read and modified so that the unicast and broadcast bits set by rtk_init
    // survive; rtk_init therefore writes RXCFG before it calls this.
    uint32_t rxfilt = rd4(sc, RTK_RXCFG);
    uint32_t hashes[2] = {0, 0};
    bool all = (ifp->if_flags & IFF_PROMISC) != 0;
    int mcnt = 0;
    if (!all)
        all = !ether_multi_hash_each(ec, [&](const uint8_t* a) {
            // The top six CRC bits choose one of 64 filter bits. A value of 37 gives word 37 >> 5
            // = 1 and bit 37 & 31 = 5. Several addresses may share a bit, so the filter can pass
            // frames nobody joined.
            const uint32_t h = ether_crc32_be(a, ETHER_ADDR_LEN) >> 26;
            hashes[h >> 5] |= 1u << (h & 31);
            mcnt++;
        });
    // Taken in promiscuous mode, or when ether_multi_hash_each returns false. Whatever was hashed
    // up to then is overwritten with all ones.
    if (all) {
        ifp->if_flags |= IFF_ALLMULTI;
        rxfilt |= RTK_RXCFG_RX_MULTI;
        hashes[0] = hashes[1] = 0xffffffff;
    } else {
        ifp->if_flags &= ~IFF_ALLMULTI;
        // With no group joined, multicast reception is switched off altogether and both hash words
        // are 0.
        rxfilt = mcnt ? rxfilt | RTK_RXCFG_RX_MULTI : rxfilt & ~RTK_RXCFG_RX_MULTI;
    }
    wr4(sc, RTK_RXCFG, rxfilt);
    wr4(sc, RTK_MAR0, hashes[0]);
    wr4(sc, RTK_MAR4, hashes[1]);
}

// ---- Transmit.

void rtk_start(struct ifnet* ifp) {
    struct rtk_state* sc = ifp_sc(ifp);
    slot_queue free_q(sc->tx_free), busy(sc->tx_busy);
    if ((ifp->if_flags & IFF_RUNNING) == 0) return;
    while (!free_q.empty()) {
        // The frame is only looked at here and leaves the queue once its buffer is mapped, so a
        // failed allocation or mapping returns with the frame still first in line.
        struct mbuf* m0 = if_snd_poll(ifp);
        if (m0 == nullptr) return;
        struct rtk_tx_slot* txd = free_q.first();
        bus_dmamap_t map = txd->txd_dmamap;
        struct mbuf* m = nullptr;
        // The map was created with a single segment, so loading also fails for a frame scattered
        // over memory. Such a frame, a misaligned one or one under the minimum length takes the
        // copy path, where the map is still unloaded.
        const bool in_place = (mtod(m0, uintptr_t) & 3) == 0 && m0->m_pkthdr.pktlen >= RTK_MIN_FRAMELEN &&
                              bus_dmamap_load_mbuf(sc->dma_tag, map, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) == 0;
        if (!in_place && m0->m_pkthdr.pktlen > MCLBYTES) {
            // No slot takes it, now or later: kept queued it would hold
            // every frame behind it, copied it would overrun the cluster.
            (void)if_snd_dequeue(ifp);
            m_freem(m0);
            ifp->if_oerrors++;
            continue;
        }
        if (!in_place) {
            if ((m = tx_copy(sc, m0)) == nullptr) return;
            const int error = bus_dmamap_load_mbuf(sc->dma_tag, map, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
            if (error != 0) {
                kern::printf("%s: unable to load Tx buffer, error = %d\n", xname(sc), error);
                m_freem(m);
                return;
            }
        }
        (void)if_snd_dequeue(ifp);
        // The tap is given the original frame, before a copy made for the chip takes its place, so
        // a capture does not show the padding.
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
        if (m != nullptr) {
            m_freem(m0);
            m0 = m;
        }
        // Slots leave the head of the free queue and rtk_txeof returns them to its tail in the
        // order sent, so they are used 0, 1, 2, 3, 0 and so on, the fixed order in which the chip
        // works through its descriptors.
        free_q.remove(txd);
        txd->txd_mbuf = m0;
        busy.insert_tail(txd);
        bus_dmamap_sync(sc->dma_tag, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
        wr4(sc, txd->txd_txaddr, (uint32_t)map->dm_segs[0].ds_addr);
        // This write starts the transmission, so the sync and the address write must come first.
        // The low bits hold the length and bits 16 to 21 the early threshold: threshold 8 and 60
        // bytes give 0x0008003c.
        wr4(sc, txd->txd_txstat, (uint32_t)(sc->early_tx_threshold & 0x3f) << 16 | (uint32_t)map->dm_segs[0].ds_len);
        // Gives the chip five seconds. rtk_txeof clears the timer when the last busy slot is done;
        // otherwise rtk_watchdog runs.
        ifp->if_timer = 5;
    }
    // Reached only when the free queue is empty. rtk_txeof clears the flag as soon as it gives a
    // slot back.
    ifp->if_flags |= IFF_OACTIVE;
}

void rtk_txeof(struct rtk_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    slot_queue free_q(sc->tx_free), busy(sc->tx_busy);
    // The busy queue is in sending order, so the first slot without a final status ends the scan:
    // those behind it cannot have finished earlier.
    while (struct rtk_tx_slot* txd = busy.first()) {
        const uint32_t txstat = rd4(sc, txd->txd_txstat);
        if ((txstat & (RTK_TXSTAT_TX_OK | RTK_TXSTAT_TX_UNDERRUN | RTK_TXSTAT_TXABRT)) == 0) break;
        busy.remove(txd);
        bus_dmamap_t map = txd->txd_dmamap;
        bus_dmamap_sync(sc->dma_tag, map, 0, map->dm_mapsize, BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(sc->dma_tag, map);
        // The buffer is freed only after the map is unloaded, since until then the chip's mapping
        // still refers to its memory.
        m_freem(txd->txd_mbuf);
        txd->txd_mbuf = nullptr;
        ifp->if_collisions += (txstat & RTK_TXSTAT_COLLCNT) >> 24;
        if (txstat & RTK_TXSTAT_TX_OK) {
            ifp->if_opackets++;
        } else {
            ifp->if_oerrors++;
            // The FIFO ran dry before the wire: start later next time.
            if ((txstat & RTK_TXSTAT_TX_UNDERRUN) && sc->early_tx_threshold < RTK_TXTH_MAX)
                sc->early_tx_threshold += 2;
            // After an abort or an out-of-window collision the transmit configuration is written
            // again.
            if (txstat & (RTK_TXSTAT_TXABRT | RTK_TXSTAT_OUTOFWIN)) wr4(sc, RTK_TXCFG, RTK_TXCFG_CONFIG);
        }
        free_q.insert_tail(txd);
        ifp->if_flags &= ~IFF_OACTIVE;
    }
    if (busy.empty()) ifp->if_timer = 0;
}

// ---- Receive.

void rtk_rxeof(struct rtk_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    // The read pointer register runs 16 bytes behind the real position. For position 0 it holds
    // 0xfff0, and adding 16 gives 0x10000, which the modulo brings back to 0 for a ring length
    // that divides 64 KB.
    uint32_t rxoff = (uint32_t)(rd2(sc, RTK_CURRXADDR) + 16) % RTK_RXBUFLEN;
    // The bytes waiting on entry, with wrap-around covered by the modulo. With an 8192-byte ring,
    // rxoff 8000 and a write position of 100 it gives 292.
    const uint32_t avail = (uint32_t)(rd2(sc, RTK_CURRXBUF) - rxoff) % RTK_RXBUFLEN;
    uint32_t consumed = 0;

    while ((rd1(sc, RTK_COMMAND) & RTK_CMD_EMPTY_RXBUF) == 0) {
        uint32_t hdr;  // little-endian, as the processor
        ring_copy(sc, rxoff, &hdr, sizeof hdr);
        const uint16_t status = (uint16_t)hdr, total = (uint16_t)(hdr >> 16);
        // The chip has not finished writing this frame. The read pointer is left alone, so a later
        // call starts again at the same header.
        if (total == RTK_RXSTAT_UNFINISHED) break;
        // The header is the chip's word: one that cannot be a frame means
        // the ring is out of step, and only a restart finds it again.
        if ((status & RTK_RXSTAT_RXOK) == 0 || total < RTK_RX_MINLEN || total > RTK_RX_MAXLEN) {
            ifp->if_ierrors++;
            (void)rtk_init(ifp);
            // rtk_init has restarted the receiver, so rxoff and avail no longer describe the ring
            // and the loop must not go on with them.
            return;
        }
        consumed += total + 4u;
        // Bounds one call to the data present on entry; frames that arrive meanwhile are left for
        // the next call.
        if (consumed > avail) break;

        const uint32_t dataoff = (rxoff + 4) % RTK_RXBUFLEN;
        // Frames start on 4-byte boundaries. With rxoff 0 and total 69 the data starts at 4 and
        // ends at 73, so the next header is at 76 and the pointer register gets 60.
        const uint32_t next = ((((dataoff + total) % RTK_RXBUFLEN) + 3) & ~3u) % RTK_RXBUFLEN;
        const int len = total - ETHER_CRC_LEN;
        // The chip keeps frames of up to 4 KB: one longer than the
        // interface takes is a giant, counted and passed over.
        const int vlan = (sc->ec.ec_capenable & ETHERCAP_VLAN_MTU) ? ETHER_VLAN_ENCAP_LEN : 0;
        if (len > (int)(ETHER_MAX_LEN - ETHER_CRC_LEN) + vlan) {
            ifp->if_ierrors++;
            wr2(sc, RTK_CURRXADDR, (uint16_t)(next - 16));
            rxoff = next;
            continue;
        }

        struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (m == nullptr) {
            kern::printf("%s: unable to allocate Rx mbuf\n", xname(sc));
        } else if (len + 2 > MHLEN) {
            m_clget(m, MBUF_NOWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                kern::printf("%s: unable to allocate Rx cluster\n", xname(sc));
                m_freem(m);
                m = nullptr;
            }
        }
        if (m == nullptr) {
            ifp->if_ierrors++;
            // Without a buffer the frame is lost, but the pointer still moves past it; otherwise
            // the same frame would be met again and the ring would fill up.
            wr2(sc, RTK_CURRXADDR, (uint16_t)(next - 16));
            rxoff = next;
            continue;
        }
        // The payload after the 14-byte header lands 4-byte aligned.
        m->m_data += 2;
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.pktlen = m->m_len = len;
        const uint32_t tail = RTK_RXBUFLEN - dataoff;
        // A frame may run over the end of the ring and go on at its start. With 100 bytes left and
        // a length of 300, 100 are copied from dataoff and 200 from offset 0.
        if (tail < (uint32_t)len) {
            ring_copy(sc, dataoff, mtod(m, char*), tail);
            ring_copy(sc, 0, mtod(m, char*) + tail, (uint32_t)len - tail);
        } else {
            ring_copy(sc, dataoff, mtod(m, char*), (uint32_t)len);
        }
        // Must follow the copy: from here on the chip may overwrite those bytes.
        wr2(sc, RTK_CURRXADDR, (uint16_t)(next - 16));
        ifp->if_ipackets++;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        (*ifp->if_input)(ifp, m);
        rxoff = next;
    }
}

// ---- Interrupt.

int rtk_intr(void* arg) {
    struct rtk_state* sc = static_cast<struct rtk_state*>(arg);
    struct ifnet* ifp = &sc->ec.ec_if;
    if (!device_has_power(sc->dev)) return 0;
    // The chip's interrupts stay masked while the causes are worked off and are enabled again
    // after the loop.
    wr2(sc, RTK_IMR, 0);
    int handled = 0;
    uint16_t status = 0;
    for (;;) {
        status = rd2(sc, RTK_ISR);
        // 0 means nothing is pending, so on a shared line the interrupt is another device's. All
        // ones is what a bus reads when no device answers.
        if (status == 0 || status == 0xffff) break;
        // Acknowledged before the work is done, so an event that arrives during the handlers sets
        // its bit again and is seen on the next round.
        wr2(sc, RTK_ISR, status);
        if ((status & RTK_INTRS) == 0) break;
        handled = 1;
        if (status & (RTK_ISR_RX_OK | RTK_ISR_RX_ERR)) rtk_rxeof(sc);
        if (status & (RTK_ISR_TX_OK | RTK_ISR_TX_ERR)) rtk_txeof(sc);
        if (status & RTK_ISR_SYSTEM_ERR) {
            rtk_reset(sc);
            (void)rtk_init(ifp);
        }
    }
    wr2(sc, RTK_IMR, RTK_INTRS);
    // Completed transmissions may have freed slots, so waiting frames are sent now.
    if (if_snd_poll(ifp) != nullptr) rtk_start(ifp);
    rnd_add_uint32(&sc->rnd_source, status);
    return handled;
}

// ---- Initialisation and stop.

int rtk_init(struct ifnet* ifp) {
    struct rtk_state* sc = ifp_sc(ifp);
    int error = 0;
    if ((sc->state_flags & RTK_ENABLED) == 0 && sc->enable != nullptr) {
        // The enable hook is called once per power cycle: RTK_ENABLED records it, and rtk_stop
        // clears the flag when it calls the disable hook. A restart with the power still on skips
        // the hook.
        if ((*sc->enable)(sc) != 0) {
            kern::printf("%s: device enable failed\n", xname(sc));
            error = EIO;
            goto out;
        }
        sc->state_flags |= RTK_ENABLED;
    }
    // Passing 0 keeps the power on. Stopping first halts the chip and frees the frames in the busy
    // slots, whose queue is reset below.
    rtk_stop(ifp, 0);

    {
        // The station address is loaded again on each start, from the interface's current link
        // address. The braces end the life of the local before the out label, since C++ does not
        // let a goto jump past an initialised variable.
        const uint8_t* ea = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
        for (int i = 0; i < ETHER_ADDR_LEN; i++) wr1(sc, RTK_IDR0 + (bus_size_t)i, ea[i]);
    }
    bus_dmamap_sync(sc->dma_tag, sc->rx_map, 0, sc->rx_map->dm_mapsize, BUS_DMASYNC_PREREAD);
    wr4(sc, RTK_RXADDR, (uint32_t)sc->rx_map->dm_segs[0].ds_addr);

    {
        slot_queue free_q(sc->tx_free), busy(sc->tx_busy);
        // Refilling the free queue from slot 0 matches the chip, which begins with its first
        // descriptor after the transmitter is enabled.
        free_q.init();
        busy.init();
        for (int i = 0; i < RTK_TX_LIST_CNT; i++) {
            struct rtk_tx_slot* txd = &sc->tx_slots[i];
            slot_queue::init_entry(txd);
            free_q.insert_tail(txd);
            wr4(sc, txd->txd_txaddr, 0);
        }
    }
    sc->early_tx_threshold = RTK_TXTH_START;

    // Both engines are enabled before the configuration registers are written; the chip expects
    // this order for the thresholds to take effect.
    wr1(sc, RTK_COMMAND, RTK_CMD_TX_ENB | RTK_CMD_RX_ENB);
    wr4(sc, RTK_TXCFG, RTK_TXCFG_CONFIG);
    wr4(sc, RTK_RXCFG, RTK_RXCFG_CONFIG);
    {
        uint32_t rxcfg = rd4(sc, RTK_RXCFG);
        if (ifp->if_flags & IFF_PROMISC)
            rxcfg |= RTK_RXCFG_RX_ALLPHYS | RTK_RXCFG_RX_INDIV;
        else
            rxcfg = (rxcfg & ~RTK_RXCFG_RX_ALLPHYS) | RTK_RXCFG_RX_INDIV;
        rxcfg = (ifp->if_flags & IFF_BROADCAST) ? rxcfg | RTK_RXCFG_RX_BROAD : rxcfg & ~RTK_RXCFG_RX_BROAD;
        wr4(sc, RTK_RXCFG, rxcfg);
    }
    rtk_setmulti(sc);

    wr2(sc, RTK_IMR, RTK_INTRS);
    wr4(sc, RTK_MISSEDPKT, 0);
    wr1(sc, RTK_COMMAND, RTK_CMD_TX_ENB | RTK_CMD_RX_ENB);
    wr1(sc, RTK_CFG1, RTK_CFG1_INIT);

    if ((error = ether_mediachange(ifp)) != 0) goto out;

    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    // Starts the one-second tick, which rtk_tick then keeps alive by re-arming itself.
    callout_reset(&sc->tick_callout, hz, rtk_tick, sc);
    return 0;
out:
    not_running(ifp);
    kern::printf("%s: interface not running\n", xname(sc));
    return error;
}

// With disable 0 the chip is halted but stays powered, as rtk_init needs; nonzero also calls the
// disable hook if the chip was enabled. The tick is stopped first so that it does not poll the PHY
// while the chip goes down.
void rtk_stop(struct ifnet* ifp, int disable) {
    struct rtk_state* sc = ifp_sc(ifp);
    callout_stop(&sc->tick_callout);
    mii_down(&sc->mii);
    wr1(sc, RTK_COMMAND, 0);
    wr2(sc, RTK_IMR, 0);
    free_busy_slots(sc);
    if (disable && (sc->state_flags & RTK_ENABLED) && sc->disable != nullptr) {
        (*sc->disable)(sc);
        sc->state_flags &= ~RTK_ENABLED;
    }
    not_running(ifp);
}

int rtk_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct rtk_state* sc = ifp_sc(ifp);
    splnet_scope g;
    int error = ether_ioctl(ifp, cmd, data);
    // ENETRESET means that the multicast list changed in a way the filter must follow. On a
    // stopped interface nothing is written, because rtk_init programs the filter anyway.
    if (error == ENETRESET) {
        if (ifp->if_flags & IFF_RUNNING) rtk_setmulti(sc);
        error = 0;
    }
    return error;
}

void rtk_watchdog(struct ifnet* ifp) {
    struct rtk_state* sc = ifp_sc(ifp);
    kern::printf("%s: watchdog timeout\n", xname(sc));
    ifp->if_oerrors++;
    // Finished work is collected first, so frames that did go out are counted as sent; rtk_init
    // then drops whatever is still in the slots.
    rtk_txeof(sc);
    rtk_rxeof(sc);
    (void)rtk_init(ifp);
}

void rtk_tick(void* arg) {
    struct rtk_state* sc = static_cast<struct rtk_state*>(arg);
    {
        // Keeps the network interrupt and rtk_ioctl off the PHY registers during the poll; the
        // lock is released before the callout is set again.
        splnet_scope g;
        mii_tick(&sc->mii);
    }
    callout_reset(&sc->tick_callout, hz, rtk_tick, sc);
}

// ---- Attach and detach.

void rtk_attach(struct rtk_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    uint8_t enaddr[ETHER_ADDR_LEN];
    void* kva = nullptr;
    int error, i;

    callout_init(&sc->tick_callout, 0);

    // The ID word is read with the longer address width first. If the known ID comes back the part
    // has that width, else the shorter one is assumed.
    const int addr_len =
        rtk_read_eeprom(sc, RTK_EE_ID, RTK_EEADDR_LEN1) == RTK_EEPROM_ID_8129 ? RTK_EEADDR_LEN1 : RTK_EEADDR_LEN0;
    for (i = 0; i < ETHER_ADDR_LEN / 2; i++) {
        const uint16_t w = rtk_read_eeprom(sc, RTK_EE_EADDR + i, addr_len);
        // Each EEPROM word holds two address bytes, the lower one first: 0x1100 gives 0x00 and
        // then 0x11.
        enaddr[2 * i] = (uint8_t)(w & 0xff);
        enaddr[2 * i + 1] = (uint8_t)(w >> 8);
    }

    // One segment is required because the chip is given only a single base address for the whole
    // ring.
    if ((error = bus_dmamem_alloc(sc->dma_tag, RTK_RXBUF_ALLOC, PAGE_SIZE, 0, &sc->rx_seg, 1, &sc->rx_nseg,
                                  BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(sc->dev, "can't allocate recv buffer, error = %d\n", error);
        goto fail_0;
    }
    if ((error = bus_dmamem_map(sc->dma_tag, &sc->rx_seg, sc->rx_nseg, RTK_RXBUF_ALLOC, &kva,
                                BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        aprint_error_dev(sc->dev, "can't map recv buffer, error = %d\n", error);
        goto fail_1;
    }
    sc->rx_buf = static_cast<uint8_t*>(kva);
    if ((error = bus_dmamap_create(sc->dma_tag, RTK_RXBUF_ALLOC, 1, RTK_RXBUF_ALLOC, 0, BUS_DMA_NOWAIT,
                                   &sc->rx_map)) != 0) {
        aprint_error_dev(sc->dev, "can't create recv buffer DMA map, error = %d\n", error);
        goto fail_2;
    }
    if ((error = bus_dmamap_load(sc->dma_tag, sc->rx_map, kva, RTK_RXBUF_ALLOC, nullptr, BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(sc->dev, "can't load recv buffer DMA map, error = %d\n", error);
        goto fail_3;
    }
    for (i = 0; i < RTK_TX_LIST_CNT; i++) {
        struct rtk_tx_slot* txd = &sc->tx_slots[i];
        if ((error = bus_dmamap_create(sc->dma_tag, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT, &txd->txd_dmamap)) !=
            0) {
            aprint_error_dev(sc->dev, "can't create snd buffer DMA map, error = %d\n", error);
            goto fail_4;
        }
        // The four address and status registers are 4 bytes apart, so slot 2 uses RTK_TXADDR0 + 8
        // and RTK_TXSTAT0 + 8.
        txd->txd_txaddr = RTK_TXADDR0 + 4 * (bus_size_t)i;
        txd->txd_txstat = RTK_TXSTAT0 + 4 * (bus_size_t)i;
    }

    slot_queue(sc->tx_free).init();
    slot_queue(sc->tx_busy).init();
    // Set once all DMA resources exist. An attach that failed earlier leaves it clear, and
    // rtk_detach then returns without touching anything.
    sc->state_flags |= RTK_ATTACHED;
    rtk_reset(sc);
    aprint_normal_dev(sc->dev, "Ethernet address %s\n", ether_sprintf(enaddr));

    strlcpy(ifp->if_xname, device_xname(sc->dev), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = rtk_ioctl;
    ifp->if_start = rtk_start;
    ifp->if_watchdog = rtk_watchdog;
    ifp->if_init = rtk_init;
    ifp->if_stop = rtk_stop;

    sc->mii.ifp = ifp;
    sc->mii.read_register = rtk_phy_readreg;
    sc->mii.write_register = rtk_phy_writereg;
    sc->mii.status_changed = rtk_phy_statchg;
    sc->ec.ec_mii = &sc->mii;
    ifmedia_init(&sc->mii.media, (int)IFM_IMASK, ether_mediachange, ether_mediastatus);
    mii_attach(sc->dev, &sc->mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    if (sc->mii.phys.lh_first == nullptr) {
        // With no PHY found the media list would be empty, so a "none" entry is added to give
        // ifmedia_set something to select.
        ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
    }

    // The hooks, flags and media are filled in before this point, because the system may call into
    // the interface once it is attached.
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);
    rnd_attach_source(&sc->rnd_source, device_xname(sc->dev), RND_TYPE_NET, RND_FLAG_DEFAULT);
    return;

// Each label undoes the step before the one that failed and falls through to the older ones, so
// resources go in reverse order of creation.
fail_4:
    bus_dmamap_destroy_slots(sc->dma_tag, sc->tx_slots, RTK_TX_LIST_CNT, &rtk_tx_slot::txd_dmamap);
    bus_dmamap_unload(sc->dma_tag, sc->rx_map);
fail_3:
    bus_dmamap_destroy(sc->dma_tag, sc->rx_map);
    sc->rx_map = nullptr;
fail_2:
    bus_dmamem_unmap(sc->dma_tag, kva, RTK_RXBUF_ALLOC);
    sc->rx_buf = nullptr;
fail_1:
    bus_dmamem_free(sc->dma_tag, &sc->rx_seg, sc->rx_nseg);
fail_0:
    return;
}

int rtk_activate(device_t self, int act) {
    struct rtk_state* sc = static_cast<struct rtk_state*>(device_private(self));
    switch (act) {
        case DEVICE_DEACTIVATE: if_deactivate(&sc->ec.ec_if); return 0;
        default: return EOPNOTSUPP;
    }
}

int rtk_detach(struct rtk_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    if ((sc->state_flags & RTK_ATTACHED) == 0) return 0;
    callout_stop(&sc->tick_callout);
    mii_detach(&sc->mii, MII_PHY_ANY, MII_OFFSET_ANY);
    ifmedia_delete_instance(&sc->mii.media, IFM_INST_ANY);
    rnd_detach_source(&sc->rnd_source);
    // The interface is taken away from the network stack before the DMA maps and the ring it works
    // on are destroyed.
    ether_ifdetach(ifp);
    if_detach(ifp);
    bus_dmamap_destroy_slots(sc->dma_tag, sc->tx_slots, RTK_TX_LIST_CNT, &rtk_tx_slot::txd_dmamap);
    bus_dmamap_unload(sc->dma_tag, sc->rx_map);
    bus_dmamap_destroy(sc->dma_tag, sc->rx_map);
    sc->rx_map = nullptr;
    bus_dmamem_unmap(sc->dma_tag, sc->rx_buf, RTK_RXBUF_ALLOC);
    sc->rx_buf = nullptr;
    bus_dmamem_free(sc->dma_tag, &sc->rx_seg, sc->rx_nseg);
    // Clearing the flag makes a second detach a no-op, so nothing is freed twice.
    sc->state_flags &= ~RTK_ATTACHED;
    return 0;
}
