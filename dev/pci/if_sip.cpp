// SiS 900 / SiS 7016, National DP83815 and DP83820 Ethernet on PCI: one
// driver for three families, told apart by a family table (the 10/100
// chips or the gigabit one) and a variant table (MII, filter and station
// address routines).  The 10/100 chips copy every received frame out of
// the ring; the DP83820 hands its clusters up, chained for long frames.

#include <stddef.h>
#include <stdint.h>

#include "dev/pci/if_sipvar.h"
#include "dev/ic/rxbuf.h"
#include "dev/pci/pcireg.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "dev/mii/mii_bitbang.h"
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

// Runs the chip from two descriptor rings in one block of DMA memory. sipcom_start maps queued
// packets onto transmit descriptors and moves their software slots from the free to the dirty
// queue; sipcom_txintr moves them back once the chip is done. The receive routines walk their ring
// from sc_rxptr, pass frames up and re-arm descriptors. sipcom_init rebuilds rings and registers
// and doubles as recovery after timeouts and bus errors, so settings that must outlive a reset sit
// in the device state. sipcom_attach acquires resources in steps, and sipcom_do_detach releases
// them from a given step on.
int gsip_copy_small = 0;
int sip_copy_small = 0;
namespace {
// Received bytes a DP83820 frame's header mbuf takes: the Ethernet, IPv4
// and TCP headers with the most TCP options, to a word.
constexpr int kGsipHeadCopy = 96;
}  // namespace

// The initialisers are positional here and in the gigabit table, so a field added to the struct
// needs its value at the same place in both. sipcom_init picks entry 6 of each DMA array, or entry
// 3 for an external bus master.
const struct sip_parm_table sip_parm = {
    0x34, 0x24,
    {0x200000, 0x300000, 0x400000, 0x500000, 0x600000, 0x700000, 0},
    0x3f00, 0x3f,
    {0x200000, 0x300000, 0x400000, 0x500000, 0x600000, 0x700000, 0},
    {0, 0},
    0x800000, 0x400000, 0x200000, 0x100000,
    0x7ff, 0x200, 0x7ff, 2048, 16, 8, 128,
};

const struct sip_parm_table gsip_parm = {
    0x38, 0x28,
    {0x100000, 0x200000, 0x300000, 0x400000, 0x500000, 0x600000, 0x700000},
    0xff00, 0xff,
    {0x100000, 0x200000, 0x300000, 0x400000, 0x500000, 0x600000, 0x700000},
    {0, 0},
    0x100000, 0x80000, 0x40000, 0x20000,
    0xffff, 0x100, 0x7f8, 9018, 64, 16, 256,
};

// Both SiS chips use this row; its MII routines tell the 7016 apart by product id.
const struct sip_variant sipcom_variant_sis900 = {
    sipcom_sis900_mii_readreg, sipcom_sis900_mii_writereg, sipcom_sis900_mii_statchg, sipcom_sis900_set_filter,
    sipcom_sis900_read_macaddr,
};
const struct sip_variant sipcom_variant_dp83815 = {
    sipcom_dp83815_mii_readreg, sipcom_dp83815_mii_writereg, sipcom_dp83815_mii_statchg,
    sipcom_dp83815_set_filter, sipcom_dp83815_read_macaddr,
};
// The filter routine is shared with the DP83815 and sizes its hash table by sc_gigabit.
const struct sip_variant sipcom_variant_dp83820 = {
    sipcom_dp83820_mii_readreg, sipcom_dp83820_mii_writereg, sipcom_dp83820_mii_statchg,
    sipcom_dp83815_set_filter, sipcom_dp83820_read_macaddr,
};

// The null name ends the table for sipcom_lookup. The last field has to equal the caller's gigabit
// flag, so the "sip" attachment does not claim a DP83820 and "gsip" does not claim a 10/100 chip.
const struct sip_product sipcom_products[] = {
    {PCI_VENDOR_NS, PCI_PRODUCT_NS_DP83820, "NatSemi DP83820 Gigabit Ethernet", &sipcom_variant_dp83820, 1},
    {PCI_VENDOR_SIS, PCI_PRODUCT_SIS_900, "SiS 900 10/100 Ethernet", &sipcom_variant_sis900, 0},
    {PCI_VENDOR_SIS, PCI_PRODUCT_SIS_7016, "SiS 7016 10/100 Ethernet", &sipcom_variant_sis900, 0},
    {PCI_VENDOR_NS, PCI_PRODUCT_NS_DP83815, "NatSemi DP83815 10/100 Ethernet", &sipcom_variant_dp83815, 0},
    {0, 0, nullptr, nullptr, 0},
};

// Entry v holds the four bits of v in reverse order: 3 (0011) gives 12 (1100).
const uint8_t bbr4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

extern struct cfattach sip_ca, gsip_ca;

namespace {

// Tags travel in network byte order in the descriptors' low 16 bits.
constexpr uint16_t swap16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }

// Cards known to move 64-bit data in a 64-bit slot.
constexpr struct {
    // Subsystem vendor and id, which sipcom_attach compares with the low and the high half of the
    // PCI subsystem register.
    uint16_t vendor, id;
} card64[] = {{0x128a, 0x0002}, {0x1113, 0x1407}, {0x1385, 0x621a}, {0x1385, 0x622a}, {0x10b8, 0x9462}};

inline struct sip_dev_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct sip_dev_state*>(ifp->if_softc); }
inline struct sip_dev_state* dev_sc(device_t d) { return static_cast<struct sip_dev_state*>(device_private(d)); }
inline uint32_t rd(struct sip_dev_state* sc, bus_size_t r) { return bus_space_read_4(sc->sc_st, sc->sc_sh, r); }
inline void wr(struct sip_dev_state* sc, bus_size_t r, uint32_t v) { bus_space_write_4(sc->sc_st, sc->sc_sh, r, v); }
inline const char* xname(struct sip_dev_state* sc) { return device_xname(sc->sc_dev); }
inline bool debug(struct sip_dev_state* sc) { return (sc->sc_ethercom.ec_if.if_flags & IFF_DEBUG) != 0; }
inline bool is_product(struct sip_dev_state* sc, uint16_t p) { return sc->sc_model->sip_product == p; }
// True for the SiS 900 revisions whose multicast hash has 256 bits; the filter routine gives the
// others 128. The same test gates the external-master bit in sipcom_attach and sipcom_init.
inline bool sis_hash16(struct sip_dev_state* sc) {
    return is_product(sc, PCI_PRODUCT_SIS_900) && (sc->sc_rev == 3 || sc->sc_rev == 0x90 || sc->sc_rev == 0x91);
}

// Command/status and buffer words by family: word 1 and 2 on the 10/100
// chips, 2 and 1 on the DP83820, whose word 3 is the extended status.
inline uint32_t& d_cmdsts(struct sip_dev_state* sc, struct sip_ring_desc* d) {
    return d->sipd_words[sc->sc_gigabit ? 1 : 0];
}
inline uint32_t& d_bufptr(struct sip_dev_state* sc, struct sip_ring_desc* d) {
    return d->sipd_words[sc->sc_gigabit ? 0 : 1];
}
// Cleared on both families, but only the DP83820 paths put flags in it or read them back.
inline uint32_t& d_extsts(struct sip_ring_desc* d) { return d->sipd_words[2]; }

inline struct sip_ring_desc* txd(struct sip_dev_state* sc, int i) { return &sc->sc_control_data->scd_txdescs[i]; }
inline struct sip_ring_desc* rxd(struct sip_dev_state* sc, int i) { return &sc->sc_control_data->scd_rxdescs[i]; }
// An offset can be added to the first segment's address because sipcom_attach allocates and maps
// the control block as a single segment.
inline bus_addr_t cd_addr(struct sip_dev_state* sc, size_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }
// A descriptor takes 16 bytes on either family; the sync helpers below count on the same size.
inline uint32_t txd_addr(struct sip_dev_state* sc, int i) { return (uint32_t)cd_addr(sc, SIP_CD_TXOFF + 16 * (size_t)i); }
inline uint32_t rxd_addr(struct sip_dev_state* sc, int i) { return (uint32_t)cd_addr(sc, SIP_CD_RXOFF + 16 * (size_t)i); }
// Wrapping by mask works only for a ring whose size is a power of two: with 128 descriptors, (127
// + 1) & 127 is 0.
inline int next_tx(struct sip_dev_state* sc, int i) { return (i + 1) & sc->sc_ntxdesc_mask; }
inline int next_rx(struct sip_dev_state* sc, int i) { return (i + 1) & sc->sc_nrxdesc_mask; }

// Descriptors n of the transmit ring from x on, wrapping at its end.
void sync_txds(struct sip_dev_state* sc, int x, int n, int ops) {
    // A run over the ring's end takes two syncs. With 128 descriptors, x = 126 and n = 5, the
    // first covers 126 and 127 and the second 0 to 2.
    if (x + n > sc->sc_ntxdesc) {
        const int first = sc->sc_ntxdesc - x;
        bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, SIP_CD_TXOFF + 16 * (size_t)x, 16 * (size_t)first, ops);
        n -= first;
        x = 0;
    }
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, SIP_CD_TXOFF + 16 * (size_t)x, 16 * (size_t)n, ops);
}
void sync_rxd(struct sip_dev_state* sc, int x, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, SIP_CD_RXOFF + 16 * (size_t)x, 16, ops);
}

// Hands receive descriptor x back to the chip with its slot's buffer.
void init_rxdesc(struct sip_dev_state* sc, int x) {
    // The slot must already hold a loaded buffer, since the address comes from its DMA map.
    // Callers that may meet an empty slot test rxs_mbuf first.
    struct sip_rxsoft* rxs = &sc->sc_rxsoft[x];
    struct sip_ring_desc* d = rxd(sc, x);
    d->sipd_link = rxd_addr(sc, next_rx(sc, x));
    d_bufptr(sc, d) = (uint32_t)rxs->rxs_dmamap->dm_segs[0].ds_addr;
    // Written without CMDSTS_OWN, which is what gives the descriptor to the chip: on receive a set
    // bit means "filled", the reverse of transmit. The length is the room in the buffer, cut to
    // the chip's size field.
    d_cmdsts(sc, d) = CMDSTS_INTR | (sc->sc_parm->rxbuf_len & sc->sc_parm->sizemask);
    d_extsts(d) = 0;
    // Last, so that it covers all the stores above.
    sync_rxd(sc, x, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

using tx_queue = isimpleq<&sip_txsoft::txs_q>;
void txq_init(struct sip_txq* q) { tx_queue(*q).init(); }
void txq_insert_tail(struct sip_txq* q, struct sip_txsoft* t) { tx_queue(*q).insert_tail(t); }
void txq_remove_head(struct sip_txq* q) { (void)tx_queue(*q).remove_head(); }

// The capabilities and flags init records for the flags callback.
void record_state(struct sip_dev_state* sc) {
    // sip_ifflags_cb compares later values with these to choose between a full init and a mere
    // filter update. sipcom_init calls this at its end, so the record matches what the registers
    // were built from.
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    sc->sc_if_flags = (short)ifp->if_flags;
    sc->sc_prev_if_capenable = ifp->if_capenable;
    sc->sc_prev_ec_capenable = sc->sc_ethercom.ec_capenable;
    sc->sc_prev_vlan = sc->sc_ethercom.ec_nvlans != 0;
}

constexpr uint64_t kCsumCaps = IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_IPv4_Tx | IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_TCPv4_Tx |
                               IFCAP_CSUM_UDPv4_Rx | IFCAP_CSUM_UDPv4_Tx;
constexpr uint64_t kCsumRx = IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx;
constexpr uint64_t kCsumTx = IFCAP_CSUM_IPv4_Tx | IFCAP_CSUM_TCPv4_Tx | IFCAP_CSUM_UDPv4_Tx;

void print_rx_errors(struct sip_dev_state* sc, uint32_t cmdsts) {
    // Both bits are tested together: the message needs the upper one set and the lower one clear.
    // It is printed even without IFF_DEBUG, unlike those below.
    if ((cmdsts & 0x6000000) == 0x4000000) kern::printf("%s: receive descriptor error\n", xname(sc));
    if (!debug(sc)) return;
    static const struct {
        uint32_t bit;
        const char* what;
    } errs[] = {{CMDSTS_RX_RUNT, "runt packet"},
                {CMDSTS_RX_ISE, "invalid symbol error"},
                {CMDSTS_RX_CRCE, "CRC error"},
                {CMDSTS_RX_FAE, "frame alignment error"}};
    for (const auto& e : errs)
        if (cmdsts & e.bit) kern::printf("%s: %s\n", xname(sc), e.what);
}

// A fresh cluster from slot x's buffer.  The old one stays the slot's
// when the new one cannot be loaded (see sipcom_add_rxbuf).
uint32_t bus_read_bits(device_t self) { return rd(dev_sc(self), SIP_EROMAR); }
void bus_write_bits(device_t self, uint32_t v) { wr(dev_sc(self), SIP_EROMAR, v); }

// The MII pins sit in the same register as the serial EEPROM's, and both users write the whole
// register, so PHY access and sipcom_read_eeprom must not interleave.
const struct mii_bitbang_table sipcom_mii_bitbang_ops = {
    bus_read_bits, bus_write_bits, EROMAR_MDIO, EROMAR_MDIO, EROMAR_MDC, EROMAR_MDDIR, 0,
};

// n bytes from the word-aligned src to 2 bytes past the word-aligned dst,
// a word at a time from the halves of two: the receive buffers' data can
// only start on a word, and the stack wants the IP header on one.  Reads
// and writes up to a word past the ends, inside the buffers here.
void copy_up2(const char* src, char* dst, size_t n) {
    // The shifts below hold only for aligned pointers on a little-endian machine; otherwise memcpy
    // puts the same n bytes in the same place.
    if (((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst)) & 3) != 0 ||
        __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) {
        memcpy(dst + 2, src, n);
        return;
    }
    const uint32_t* s = reinterpret_cast<const uint32_t*>(src);
    uint32_t* d = reinterpret_cast<uint32_t*>(dst);
    // The 2 bytes of padding plus n, rounded up to words: n = 14 gives 19 / 4 = 4, so dst bytes 0
    // to 15 are written and the data fills 2 to 15.
    const size_t words = (n + 2 + 3) / 4;
    uint32_t lo = s[0];
    // Source bytes 0 and 1 land at dst 2 and 3, and dst 0 and 1 become zero. lo still holds source
    // bytes 2 and 3 for the next word.
    d[0] = lo << 16;
    size_t j = 1;
    // Four words a turn, with lo carrying the last source word into the next one. The loop after
    // it finishes the remaining three words at most.
    for (; j + 4 <= words; j += 4) {
        const uint32_t a = s[j], b = s[j + 1], c = s[j + 2], e = s[j + 3];
        d[j] = lo >> 16 | a << 16;
        d[j + 1] = a >> 16 | b << 16;
        d[j + 2] = b >> 16 | c << 16;
        d[j + 3] = c >> 16 | e << 16;
        lo = e;
    }
    for (; j < words; j++) {
        const uint32_t hi = s[j];
        d[j] = lo >> 16 | hi << 16;
        lo = hi;
    }
}

// Forgets the frame being assembled without freeing it, so a caller that still needs the mbufs
// must take the head first. With sc_rxtailp aimed at sc_rxhead, the first mbuf is appended like
// any other.
void gsip_reset_chain(struct sip_dev_state* sc) {
    sc->sc_rxhead = nullptr;
    sc->sc_rxtail = nullptr;
    sc->sc_rxtailp = &sc->sc_rxhead;
    sc->sc_rxlen = 0;
}

// Drops the packets still queued to the chip, sent or not, for sipcom_stop, and sets any_intr if
// one of them had asked for an interrupt. sc_txfree is not given back here; sipcom_init sets it
// afresh.
void release_dirty(struct sip_dev_state* sc, bool& any_intr) {
    struct sip_txsoft* txs;
    while ((txs = sc->sc_txdirtyq.sqh_first) != nullptr) {
        if (d_cmdsts(sc, txd(sc, txs->txs_lastdesc)) & CMDSTS_INTR) any_intr = true;
        txq_remove_head(&sc->sc_txdirtyq);
        bus_dmamap_unload(sc->sc_dmat, txs->txs_dmamap);
        m_freem(txs->txs_mbuf);
        txs->txs_mbuf = nullptr;
        txq_insert_tail(&sc->sc_txfreeq, txs);
    }
}

}  // namespace

// ---- Transmit.

void sipcom_start(struct ifnet* ifp) {
    struct sip_dev_state* sc = ifp_sc(ifp);
    // During a pause the 10/100 chips get no new packets. The busy mark stays until sipcom_intr
    // sees the end of the pause.
    if (!sc->sc_gigabit && sc->sc_paused) {
        ifp->if_flags |= IFF_OACTIVE;
        return;
    }
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    // Compared at the end to learn whether this call queued anything.
    const int ofree = sc->sc_txfree;

    for (;;) {
        struct sip_txsoft* txs = sc->sc_txfreeq.sqh_first;
        if (txs == nullptr) {
            ifp->if_flags |= IFF_OACTIVE;
            break;
        }
        // The packet is only looked at here and leaves the queue once its descriptors are certain.
        // Each break below therefore keeps it for a later call.
        struct mbuf* m0 = if_snd_poll(ifp);
        if (m0 == nullptr) break;
        struct mbuf* m = nullptr;
        bus_dmamap_t dmamap = txs->txs_dmamap;

        int error = bus_dmamap_load_mbuf(sc->sc_dmat, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
        // On the DP83820 nothing is copied. A packet with too many segments is dropped, because
        // mapping it again would fail the same way and block the queue; after other errors it
        // stays queued.
        if (error != 0 && sc->sc_gigabit) {
            if (error == EFBIG) {
                kern::printf("%s: Tx packet consumes too many DMA segments, dropping...\n", xname(sc));
                (void)if_snd_dequeue(ifp);
                m_freem(m0);
                continue;
            }
            break;
        }
        // On the 10/100 chips a packet that cannot be mapped is copied into one fresh buffer, a
        // plain header mbuf up to MHLEN bytes and a cluster above that. From here on a non-null m
        // means that such a copy exists.
        if (error != 0) {
            m = m_gethdr(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                kern::printf("%s: unable to allocate Tx mbuf\n", xname(sc));
                break;
            }
            if (m0->m_pkthdr.pktlen > (int)MHLEN) {
                m_clget(m, MBUF_NOWAIT);
                if ((m->m_flags & M_EXT) == 0) {
                    kern::printf("%s: unable to allocate Tx cluster\n", xname(sc));
                    m_freem(m);
                    break;
                }
            }
            m_copydata(m0, 0, m0->m_pkthdr.pktlen, mtod(m, void*));
            m->m_pkthdr.pktlen = m->m_len = m0->m_pkthdr.pktlen;
            error = bus_dmamap_load_mbuf(sc->sc_dmat, dmamap, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
            if (error != 0) {
                kern::printf("%s: unable to load Tx buffer, error = %d\n", xname(sc), error);
                m_freem(m);
                break;
            }
        }

        // One descriptor always stays free, so the ring never looks empty
        // to the chip when it is full.
        if (dmamap->dm_nsegs >= sc->sc_txfree) {
            // The packet itself is still on the queue, so only the mapping and the private copy
            // are undone. Five segments need at least six free descriptors.
            ifp->if_flags |= IFF_OACTIVE;
            bus_dmamap_unload(sc->sc_dmat, dmamap);
            if (m != nullptr) m_freem(m);
            break;
        }

        (void)if_snd_dequeue(ifp);
        uint32_t vtag = 0;
        bool tagged = false;
        if (sc->sc_gigabit && sc->sc_ethercom.ec_nvlans != 0) {
            struct m_tag* t = m_tag_find(m0, PACKET_TAG_VLAN, nullptr);
            if (t != nullptr) {
                tagged = true;
                vtag = *static_cast<uint32_t*>(m_tag_data(t)) & 0xffff;
            }
        }
        const uint32_t csum = m0->m_pkthdr.csum_flags;
        if (m != nullptr) {
            m_freem(m0);
            m0 = m;
        }
        // The data has to be visible to the chip before a descriptor pointing at it is handed
        // over.
        bus_dmamap_sync(sc->sc_dmat, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);

        const int firsttx = sc->sc_txnext;
        int nexttx = firsttx, lasttx = firsttx;
        // Three segments from descriptor 126 of 128 use 126, 127 and 0. CMDSTS_OWN is left off the
        // first one, so the chip stops in front of the packet while the rest is being written.
        // Each descriptor gets CMDSTS_MORE, and the last loses it after the loop.
        for (int seg = 0; seg < dmamap->dm_nsegs; seg++, nexttx = next_tx(sc, nexttx)) {
            struct sip_ring_desc* d = txd(sc, nexttx);
            d_bufptr(sc, d) = (uint32_t)dmamap->dm_segs[seg].ds_addr;
            d_cmdsts(sc, d) = (nexttx != firsttx ? CMDSTS_OWN : 0) | CMDSTS_MORE | (uint32_t)dmamap->dm_segs[seg].ds_len;
            d_extsts(d) = 0;
            lasttx = nexttx;
        }
        d_cmdsts(sc, txd(sc, lasttx)) &= ~CMDSTS_MORE;

        // Only the 170th packet of a run asks for an interrupt of its own: the counter has to pass
        // 169 and then starts again at 0. sipcom_txintr also clears it when nothing is left in
        // flight.
        if (++sc->sc_txwin > 169) {
            d_cmdsts(sc, txd(sc, lasttx)) |= CMDSTS_INTR;
            sc->sc_txwin = 0;
        }

        if (sc->sc_gigabit) {
            // The whole tag goes to the chip, priority bits included.
            if (tagged) d_extsts(txd(sc, lasttx)) |= EXTSTS_VPKT | swap16((uint16_t)vtag);
            // Checksum requests go on the packet's first descriptor, whereas the tag went on its
            // last.
            uint32_t ext = 0;
            if (csum & M_CSUM_IPv4) ext |= EXTSTS_IPPKT;
            if (csum & M_CSUM_TCPv4) ext |= EXTSTS_TCPPKT;
            else if (csum & M_CSUM_UDPv4) ext |= EXTSTS_UDPPKT;
            d_extsts(txd(sc, firsttx)) |= ext;
        }

        sync_txds(sc, firsttx, dmamap->dm_nsegs, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        // The first descriptor is given away last, after the sync of the whole run. In the other
        // order the chip could start on the packet and run into descriptors that are not yet
        // visible to it.
        d_cmdsts(sc, txd(sc, firsttx)) |= CMDSTS_OWN;
        sync_txds(sc, firsttx, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

        txs->txs_mbuf = m0;
        txs->txs_firstdesc = firsttx;
        txs->txs_lastdesc = lasttx;
        sc->sc_txnext = nexttx;
        // Counted in descriptors, not packets; sipcom_txintr gives the same dm_nsegs back.
        sc->sc_txfree -= dmamap->dm_nsegs;
        txq_remove_head(&sc->sc_txfreeq);
        txq_insert_tail(&sc->sc_txdirtyq, txs);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }

    if (sc->sc_txfree == 0) ifp->if_flags |= IFF_OACTIVE;
    // One kick serves the whole batch. The watchdog gets 5 seconds on the 10/100 chips and 10 on
    // the DP83820, and sipcom_txintr turns it off when everything has been sent.
    if (sc->sc_txfree != ofree) {
        wr(sc, SIP_CR, CR_TXE);
        ifp->if_timer = sc->sc_gigabit ? 10 : 5;
    }
}

// Reclaims packets in the order they were queued and stops at the first one that is not finished.
// The last descriptor decides for the whole packet, as the chip works through them in order.
void sipcom_txintr(struct sip_dev_state* sc) {
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    // Descriptors may come free below, so the busy mark goes, except during a pause, when
    // sipcom_intr has set it on purpose.
    if (!sc->sc_paused) ifp->if_flags &= ~IFF_OACTIVE;
    struct sip_txsoft* txs;
    while ((txs = sc->sc_txdirtyq.sqh_first) != nullptr) {
        const int n = txs->txs_dmamap->dm_nsegs;
        // Has to come before the status word is read, or the CPU may see a stale copy of it.
        sync_txds(sc, txs->txs_firstdesc, n, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        const uint32_t cmdsts = d_cmdsts(sc, txd(sc, txs->txs_lastdesc));
        if (cmdsts & CMDSTS_OWN) break;
        txq_remove_head(&sc->sc_txdirtyq);
        sc->sc_txfree += n;
        bus_dmamap_sync(sc->sc_dmat, txs->txs_dmamap, 0, txs->txs_dmamap->dm_mapsize, BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(sc->sc_dmat, txs->txs_dmamap);
        m_freem(txs->txs_mbuf);
        txs->txs_mbuf = nullptr;
        txq_insert_tail(&sc->sc_txfreeq, txs);
        // A failed frame counts as an error and not as sent. Excessive collisions add 16, the
        // number of attempts Ethernet allows, in place of the count taken from the descriptor for
        // a good frame.
        if (cmdsts & CMDSTS_TX_ERRS) {
            ifp->if_oerrors++;
            if (cmdsts & CMDSTS_TX_EC) ifp->if_collisions += 16;
            if (debug(sc)) {
                if (cmdsts & CMDSTS_TX_ED) kern::printf("%s: excessive deferral\n", xname(sc));
                if (cmdsts & CMDSTS_TX_EC) kern::printf("%s: excessive collisions\n", xname(sc));
            }
        } else {
            ifp->if_collisions += CMDSTS_COLCNT(cmdsts);
            ifp->if_opackets++;
        }
    }
    // With nothing in flight the watchdog must be off, or it would fire on an idle interface.
    if (sc->sc_txdirtyq.sqh_first == nullptr) {
        ifp->if_timer = 0;
        sc->sc_txwin = 0;
    }
}

// ---- Receive.

namespace {

// The longest frame, with its CRC, the interface takes: a longer one is a
// giant and an input error.
int rx_maxlen(const struct sip_dev_state* sc) {
    const bool vlan = (sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU) != 0;
    // For an MTU of 1500 this is 1500 + 14 + 4 = 1518, and 1522 with room for a VLAN tag.
    return (int)sc->sc_ethercom.ec_if.if_mtu + ETHER_HDR_LEN + ETHER_CRC_LEN + (vlan ? ETHER_VLAN_ENCAP_LEN : 0);
}

}  // namespace

// Apart from the interrupt routine, so that its cost can be measured alone.
__attribute__((noinline)) void sip_rxintr(struct sip_dev_state* sc) {
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    const uint32_t sizemask = sc->sc_parm->sizemask;
    const int maxlen = rx_maxlen(sc);
    int i;
    for (i = sc->sc_rxptr;; i = next_rx(sc, i)) {
        struct sip_rxsoft* rxs = &sc->sc_rxsoft[i];
        // The chip may have written the descriptor since the last look; without this sync the test
        // below could read an old value.
        sync_rxd(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        const uint32_t cmdsts = d_cmdsts(sc, rxd(sc, i));
        if ((cmdsts & CMDSTS_OWN) == 0) break;
        const bool more = (cmdsts & CMDSTS_MORE) != 0;
        // The rest of a frame refused earlier: its descriptors go straight back until the one
        // without CMDSTS_MORE ends it.
        if (sc->sc_rxdiscard) {
            init_rxdesc(sc, i);
            if (!more) sc->sc_rxdiscard = 0;
            continue;
        }
        if (cmdsts & CMDSTS_RX_COL) ifp->if_collisions++;
        // The chip's length is outside input: one shorter than a header
        // and its CRC is a broken descriptor, like a runt; a frame longer
        // than the interface takes (reported long, or spread over more
        // descriptors) is a giant, and all of its descriptors go.
        const int flen = (int)(cmdsts & sizemask);
        if ((cmdsts & CMDSTS_RX_ERRS) || more || flen < (int)(ETHER_HDR_LEN + ETHER_CRC_LEN) || flen > maxlen) {
            // One error for the whole frame: its later descriptors go through the discard path
            // above, which does not count.
            ifp->if_ierrors++;
            if (cmdsts & CMDSTS_RX_ERRS) print_rx_errors(sc, cmdsts);
            if (more) sc->sc_rxdiscard = 1;
            init_rxdesc(sc, i);
            continue;
        }
        bus_dmamap_sync(sc->sc_dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        const int len = flen - (int)ETHER_CRC_LEN;
        struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        // A plain header mbuf will do while the frame fits beside the 2 bytes of padding. If the
        // cluster fails, the header is freed as well, so that one null test covers both failures.
        if (m != nullptr && len > (int)MHLEN - 2) {
            m_clget(m, MBUF_NOWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                m_freem(m);
                m = nullptr;
            }
        }
        // Short of memory, the frame is lost but not its buffer: the slot is re-armed with it, and
        // the ring keeps its size.
        if (m == nullptr) {
            ifp->if_ierrors++;
            init_rxdesc(sc, i);
            bus_dmamap_sync(sc->sc_dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
            continue;
        }
        // With 2 bytes of padding before the 14 of the Ethernet header, the IP header starts at
        // offset 16, on a word.
        m->m_data += 2;
        memcpy(mtod(m, void*), m_ext_of(rxs->rxs_mbuf)->ext_buf, (size_t)len);
        init_rxdesc(sc, i);
        bus_dmamap_sync(sc->sc_dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
        ifp->if_ipackets++;
        m->m_pkthdr.pktlen = m->m_len = len;
        m->m_pkthdr.rcvif = ifp;
        // The tap comes first, because if_input takes the mbuf over.
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        (*ifp->if_input)(ifp, m);
    }
    // The first descriptor not yet filled. sipcom_intr also points the chip at it after a ring
    // overrun.
    sc->sc_rxptr = i;
}

// Builds a frame from one or more descriptors. Each filled cluster is replaced by a fresh one and
// linked to the chain in the device state; at the descriptor without CMDSTS_MORE the frame is
// checked, trimmed and passed up. The chain and sc_rxlen live in the state because the call may
// return with a frame half arrived, and the next one has to go on with it.
__attribute__((noinline)) void gsip_rxintr(struct sip_dev_state* sc) {
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    const uint32_t sizemask = sc->sc_parm->sizemask;
    int i;
    for (i = sc->sc_rxptr;; i = next_rx(sc, i)) {
        struct sip_rxsoft* rxs = &sc->sc_rxsoft[i];
        sync_rxd(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        struct sip_ring_desc* d = rxd(sc, i);
        const uint32_t cmdsts = d_cmdsts(sc, d);
        // Taken now because sipcom_add_rxbuf re-arms the descriptor and clears this word. The
        // value from the frame's last descriptor supplies its tag and checksum results.
        const uint32_t extsts = d_extsts(d);
        if ((cmdsts & CMDSTS_OWN) == 0) break;
        const bool more = (cmdsts & CMDSTS_MORE) != 0;

        if (sc->sc_rxdiscard) {
            // An empty slot has no address to give the chip, so it is left alone.
            if (rxs->rxs_mbuf != nullptr) init_rxdesc(sc, i);
            if (!more) sc->sc_rxdiscard = 0;
            continue;
        }
        // A fragment longer than the buffer given is a broken descriptor:
        // the frame it belongs to goes.
        const int len = (int)(cmdsts & sizemask);
        if (rxs->rxs_mbuf == nullptr || len > (int)sc->sc_parm->rxbuf_len) {
            ifp->if_ierrors++;
            if (rxs->rxs_mbuf != nullptr) init_rxdesc(sc, i);
            if (more) sc->sc_rxdiscard = 1;
            // The fragments collected so far go too. The reset then keeps the next frame from
            // being linked to freed mbufs.
            m_freem(sc->sc_rxhead);
            gsip_reset_chain(sc);
            continue;
        }
        bus_dmamap_sync(sc->sc_dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        struct mbuf* m = rxs->rxs_mbuf;
        // The replacement is obtained before the full buffer is taken out. On failure the old
        // buffer is still in the slot and is armed again: the frame is lost, but the ring stays
        // complete.
        if (sipcom_add_rxbuf(sc, i) != 0) {
            ifp->if_ierrors++;
            init_rxdesc(sc, i);
            bus_dmamap_sync(sc->sc_dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
            if (more) sc->sc_rxdiscard = 1;
            m_freem(sc->sc_rxhead);
            gsip_reset_chain(sc);
            continue;
        }
        // Replaces the full buffer length set when the cluster was put into the ring.
        m->m_len = len;
        m->m_next = nullptr;
        // Only the chain's first mbuf is the packet's header.
        if (sc->sc_rxhead != nullptr) m->m_flags &= ~M_PKTHDR;
        *sc->sc_rxtailp = sc->sc_rxtail = m;
        sc->sc_rxtailp = &m->m_next;
        // Lengths add up over the fragments: after 2000 and 2000 bytes sc_rxlen is 4000, and a
        // last fragment of 500 makes the total 4500.
        if (more) {
            sc->sc_rxlen += len;
            continue;
        }
        const int total = sc->sc_rxlen + len;
        // m takes the chain over and the state is emptied before the checks, so each way out below
        // leaves room for the next frame.
        m = sc->sc_rxhead;
        gsip_reset_chain(sc);
        // Errors are judged by the last descriptor's status and length by the whole frame, CRC
        // included: at least 14 + 4 = 18 bytes and at most what rx_maxlen gives.
        if ((cmdsts & CMDSTS_RX_ERRS) || total < (int)(ETHER_HDR_LEN + ETHER_CRC_LEN) || total > rx_maxlen(sc)) {
            ifp->if_ierrors++;
            if (cmdsts & CMDSTS_RX_ERRS) print_rx_errors(sc, cmdsts);
            m_freem(m);
            continue;
        }
        // The CRC off the end; a last buffer shorter than it trims into
        // the ones before.
        m->m_pkthdr.pktlen = total;
        // A negative count trims from the tail, measured by the packet length just set in the
        // header.
        m_adj(m, -(int)ETHER_CRC_LEN);
        const int flen = total - (int)ETHER_CRC_LEN;

        // The IP header on a word: the frame, or its first bytes, copied
        // 2 bytes into a header mbuf, the clusters behind it as they are.
        struct mbuf* hm = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (hm == nullptr) {
            ifp->if_ierrors++;
            m_freem(m);
            continue;
        }
        // Short frames are copied whole and their clusters freed. The limit is 96 bytes, or MHLEN
        // - 2 when gsip_copy_small is set and that is more.
        if (flen <= kGsipHeadCopy || (gsip_copy_small != 0 && flen <= (int)MHLEN - 2)) {
            // copy_up2 needs the frame in one piece. One that is spread over buffers goes through
            // m_copydata, to the same offset of 2.
            if (m->m_len >= flen)
                copy_up2(mtod(m, char*), hm->m_pktdat, (size_t)flen);
            else
                m_copydata(m, 0, flen, hm->m_pktdat + 2);
            hm->m_data += 2;
            hm->m_len = flen;
            m_freem(m);
            m = hm;
        } else {
            // A longer frame has at most its first 96 bytes copied, and the cluster's data start
            // moves past them: 1514 bytes in one cluster become 96 in hm and 1418 behind it. The
            // packet header moves to hm, since that is now the front of the chain.
            const int n = m->m_len < kGsipHeadCopy ? m->m_len : kGsipHeadCopy;
            m_move_pkthdr(hm, m);
            copy_up2(mtod(m, char*), hm->m_pktdat, (size_t)n);
            hm->m_data += 2;
            hm->m_len = n;
            m->m_data += n;
            m->m_len -= n;
            // A first cluster with nothing left after the copy is freed, and m_free returns the
            // one behind it to be linked instead.
            hm->m_next = m->m_len != 0 ? m : m_free(m);
            m = hm;
        }

        if (extsts & EXTSTS_VPKT) {
            // The tag is stored in host order, as sipcom_start expects it: 0x6400 from the
            // descriptor becomes 0x0064. If it cannot be stored the frame is dropped, since
            // without it the stack would take the frame for untagged.
            struct m_tag* t = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), MBUF_NOWAIT);
            if (t == nullptr) {
                ifp->if_ierrors++;
                kern::printf("%s: unable to allocate VLAN tag\n", ifp->if_xname);
                m_freem(m);
                continue;
            }
            *static_cast<uint32_t*>(m_tag_data(t)) = swap16((uint16_t)(extsts & 0xffff));
            m_tag_prepend(m, t);
        }
        // The flags say which checksums the chip looked at, and the BAD ones which of them failed;
        // a failing frame still goes up with that verdict. TCP and UDP results count only when the
        // chip recognised an IP packet.
        uint32_t flags = 0;
        if (extsts & EXTSTS_IPPKT) {
            flags |= M_CSUM_IPv4;
            if (extsts & EXTSTS_IPERR) flags |= M_CSUM_IPv4_BAD;
            if (extsts & EXTSTS_TCPPKT) {
                flags |= M_CSUM_TCPv4;
                if (extsts & EXTSTS_TCPERR) flags |= M_CSUM_TCP_UDP_BAD;
            } else if (extsts & EXTSTS_UDPPKT) {
                flags |= M_CSUM_UDPv4;
                if (extsts & EXTSTS_UDPERR) flags |= M_CSUM_TCP_UDP_BAD;
            }
        }
        m->m_pkthdr.csum_flags = flags;
        ifp->if_ipackets++;
        m->m_pkthdr.pktlen = flen;
        m->m_pkthdr.rcvif = ifp;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        (*ifp->if_input)(ifp, m);
    }
    sc->sc_rxptr = i;
}

// Puts a fresh cluster into slot idx and arms its descriptor; returns 0 or an errno. A filled slot
// offers the spare map as well, so its old buffer can stay loaded until the new one is; an empty
// slot uses its own map.
int sipcom_add_rxbuf(struct sip_dev_state* sc, int idx) {
    struct sip_rxsoft* rxs = &sc->sc_rxsoft[idx];
    const struct rxbuf_fresh f =
        rxbuf_replace(sc->sc_dmat, &rxs->rxs_dmamap, rxs->rxs_mbuf != nullptr ? &sc->sc_rxspare : nullptr);
    if (f.m == nullptr) {
        // The slot keeps its old buffer, still loaded, for the caller to
        // re-arm.
        if (f.error != ENOBUFS)
            aprint_error_dev(sc->sc_dev, "can't load rx DMA map %d, error = %d\n", idx, f.error);
        return f.error;
    }
    struct mbuf* m = f.m;
    if (sc->sc_gigabit) m->m_len = (int)sc->sc_parm->rxbuf_len;
    rxs->rxs_mbuf = m;
    // The buffer is synced before init_rxdesc gives it to the chip.
    bus_dmamap_sync(sc->sc_dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
    init_rxdesc(sc, idx);
    return 0;
}

// Looks at every slot and skips empty ones, so it also serves a ring that sipcom_init could fill
// only in part. Clearing the pointers makes the next sipcom_init allocate new buffers.
void sipcom_rxdrain(struct sip_dev_state* sc) {
    for (int i = 0; i < SIP_NRXSLOT; i++) {
        struct sip_rxsoft* rxs = &sc->sc_rxsoft[i];
        if (rxs->rxs_mbuf != nullptr) {
            bus_dmamap_unload(sc->sc_dmat, rxs->rxs_dmamap);
            m_freem(rxs->rxs_mbuf);
            rxs->rxs_mbuf = nullptr;
        }
    }
}

// ---- Interrupts and the watchdog.

int sipcom_intr(void* arg) {
    struct sip_dev_state* sc = static_cast<struct sip_dev_state*>(arg);
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    // An inactive device's registers are not touched, and 0 tells the caller that the interrupt
    // was not handled here.
    if (!device_activation(sc->sc_dev, DEVACT_LEVEL_DRIVER)) return 0;
    int handled = 0;
    // The chip's interrupts stay off while the loop works and come back on after it, whichever way
    // it ends.
    wr(sc, SIP_IER, 0);
    for (;;) {
        // Nothing here writes the status back, so the loop counts on the read itself to clear it,
        // and goes round until no wanted bit is left.
        const uint32_t isr = rd(sc, SIP_ISR);
        if ((isr & sc->sc_imr) == 0) break;
        rnd_add_uint32(&sc->sc_rnd, isr);
        handled = 1;
        // On an interface that is down the interrupt counts as handled, but the rings are left
        // alone.
        if ((ifp->if_flags & IFF_RUNNING) == 0) break;

        if (isr & (ISR_RXORN | ISR_RXIDLE | ISR_RXDESC)) {
            (*sc->sc_rxintr)(sc);
            if (isr & ISR_RXORN) kern::printf("%s: receive FIFO overrun\n", xname(sc));
            if (isr & ISR_RXIDLE) {
                kern::printf("%s: receive ring overrun\n", xname(sc));
                // The receiver ran out of descriptors. The receive routine has just emptied the
                // ring, so the chip is pointed at the descriptor the driver looks at next, and
                // only then enabled; otherwise the two could go on from different places.
                wr(sc, SIP_RXDP, rxd_addr(sc, sc->sc_rxptr));
                wr(sc, SIP_CR, CR_RXE);
            }
        }
        if (isr & (ISR_TXURN | ISR_TXDESC | ISR_TXIDLE)) {
            sipcom_txintr(sc);
            if (isr & ISR_TXURN) {
                const uint32_t mask = sc->sc_parm->tx_drth_mask;
                // Dividing the mask by its lowest set bit gives the field's largest value, 63 on
                // the 10/100 chips. Thresholds count 32-byte units: from 47 the next step is 48,
                // or 1536 bytes, which fits within 2048 - 64 = 1984. The steps end at 62, because
                // 63 * 32 = 2016 no longer fits; the DP83820 ends at 254.
                const uint32_t maxth = mask / (mask & -mask);
                const uint32_t fifo = sc->sc_gigabit ? 8192 : 2048;
                const uint32_t thresh = sc->sc_tx_drain_thresh + 1;
                kern::printf("%s: transmit FIFO underrun", xname(sc));
                if (thresh <= maxth && thresh * 32 <= fifo - sc->sc_tx_fill_thresh * 32) {
                    kern::printf("; increasing Tx drain threshold to %u bytes\n", (unsigned)(thresh * 32));
                    // Stored before sipcom_init, which builds the transmit configuration from it.
                    // The raised value stays for later inits.
                    sc->sc_tx_drain_thresh = thresh;
                    (void)sipcom_init(ifp);
                } else {
                    // The line ends before init can print anything of its own.
                    kern::printf("\n");
                    (void)sipcom_init(ifp);
                }
            }
        }
        // Acted on only while sc_imr asks for these bits, which sipcom_sis900_mii_statchg arranges
        // when flow control is in use.
        if (sc->sc_imr & (ISR_PAUSE_ST | ISR_PAUSE_END)) {
            if (isr & ISR_PAUSE_ST) {
                sc->sc_paused = 1;
                ifp->if_flags |= IFF_OACTIVE;
            }
            if (isr & ISR_PAUSE_END) {
                sc->sc_paused = 0;
                ifp->if_flags &= ~IFF_OACTIVE;
            }
        }
        if (isr & ISR_HIBERR) {
            // The bus error bits sit at different places in the two families, hence the parameter
            // table. Several errors at once still lead to a single init.
            const struct sip_parm_table* p = sc->sc_parm;
            const struct {
                uint32_t bit;
                const char* what;
            } errs[] = {{p->isr_dperr, "parity error"},
                        {p->isr_sserr, "system error"},
                        {p->isr_rmabt, "master abort"},
                        {p->isr_rtabt, "target abort"},
                        {ISR_RXSOVR, "receive status FIFO overrun"}};
            bool any = false;
            for (const auto& e : errs)
                if (isr & e.bit) {
                    any = true;
                    if (debug(sc)) kern::printf("%s: %s\n", xname(sc), e.what);
                }
            if (any) (void)sipcom_init(ifp);
        }
    }
    wr(sc, SIP_IER, 1);
    // Reclaimed descriptors may have made room for packets that were waiting.
    sipcom_start(ifp);
    return handled;
}

// Reclaims first, to tell a lost interrupt from a stuck chip: if all descriptors come back, the
// packets were sent and no reset is needed. Otherwise the timeout counts as one output error, and
// sipcom_init drops what was in flight.
void sipcom_watchdog(struct ifnet* ifp) {
    struct sip_dev_state* sc = ifp_sc(ifp);
    sipcom_txintr(sc);
    if (sc->sc_txfree != sc->sc_ntxdesc) {
        kern::printf("%s: device timeout\n", xname(sc));
        ifp->if_oerrors++;
        (void)sipcom_init(ifp);
    } else if (debug(sc)) {
        kern::printf("%s: recovered from device timeout\n", xname(sc));
    }
    sipcom_start(ifp);
}

// ---- Reset, init and stop.

int sipcom_reset(struct sip_dev_state* sc) {
    wr(sc, SIP_IER, 0);
    wr(sc, SIP_IMR, 0);
    wr(sc, SIP_RFCR, 0);
    wr(sc, SIP_CR, CR_RST);
    int i;
    // Polls every 2 us, for about 2 ms in all. The result is 1 on success and 0 if the reset bit
    // never clears.
    for (i = 0; i < 1000; i++) {
        if ((rd(sc, SIP_CR) & CR_RST) == 0) break;
        delay(2);
    }
    if (i == 1000) {
        kern::printf("%s: reset failed to complete\n", xname(sc));
        return 0;
    }
    delay(1000);
    if (sc->sc_gigabit) {
        // Puts back the value that sipcom_attach read after the EEPROM load.
        wr(sc, SIP_GPIOR, sc->sc_gpior);
        delay(1000);
    }
    return 1;
}

int sipcom_init(struct ifnet* ifp) {
    struct sip_dev_state* sc = ifp_sc(ifp);
    struct ethercom* ec = &sc->sc_ethercom;
    const struct sip_parm_table* p = sc->sc_parm;

    // An active device is stopped first, which drops the packets in flight. An inactive one is
    // resumed, and if it still is not active the call ends with 0, so the caller sees no error
    // although nothing runs.
    if (device_is_active(sc->sc_dev)) {
        sipcom_stop(ifp, 0);
    } else if (!pmf_device_subtree_resume(sc->sc_dev, &sc->sc_qual) || !device_is_active(sc->sc_dev)) {
        return 0;
    }
    if (!sipcom_reset(sc)) return EBUSY;

    if (is_product(sc, PCI_PRODUCT_NS_DP83815)) {
        // The registers up to the closing write belong to page 1. The last write goes back to page
        // 0, which the rest of the driver expects.
        wr(sc, SIP_NS_PGSEL, 1);
        wr(sc, SIP_NS_PMDCSR, 0x189c);
        wr(sc, SIP_NS_SDCFG, 0);
        wr(sc, SIP_NS_TSTDAT, 0x5040);
        wr(sc, SIP_NS_DSPCFG, 0x008c);
        wr(sc, SIP_NS_PGSEL, 0);
    }

    memset(sc->sc_control_data->scd_txdescs, 0, sizeof(struct sip_ring_desc) * (size_t)sc->sc_ntxdesc);
    // The link words close the ring: the last descriptor points at the first.
    for (int i = 0; i < sc->sc_ntxdesc; i++) txd(sc, i)->sipd_link = txd_addr(sc, next_tx(sc, i));
    sync_txds(sc, 0, sc->sc_ntxdesc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->sc_txfree = sc->sc_ntxdesc;
    sc->sc_txnext = 0;
    sc->sc_txwin = 0;
    txq_init(&sc->sc_txfreeq);
    txq_init(&sc->sc_txdirtyq);
    // All slots start on the free queue without a packet, in step with sc_txfree, which covers the
    // whole ring.
    for (int i = 0; i < SIP_TXQUEUELEN; i++) {
        sc->sc_txsoft[i].txs_mbuf = nullptr;
        txq_insert_tail(&sc->sc_txfreeq, &sc->sc_txsoft[i]);
    }

    const int nrx = (int)p->nrxdesc;
    for (int i = 0; i < nrx; i++) {
        // Receive buffers outlive sipcom_stop, so a restart re-arms those it finds and allocates
        // only for empty slots.
        if (sc->sc_rxsoft[i].rxs_mbuf != nullptr) {
            init_rxdesc(sc, i);
            continue;
        }
        const int error = sipcom_add_rxbuf(sc, i);
        // A single missing buffer fails the init. The buffers already in place are freed, and the
        // chip's receiver has not been enabled yet.
        if (error != 0) {
            kern::printf("%s: unable to allocate or map rx buffer %d, error = %d\n", xname(sc), i, error);
            sipcom_rxdrain(sc);
            kern::printf("%s: interface not running\n", xname(sc));
            return error;
        }
    }
    sc->sc_rxptr = 0;
    sc->sc_rxdiscard = 0;
    gsip_reset_chain(sc);

    wr(sc, SIP_CFG, sc->sc_cfg);

    const bool ext_master = sis_hash16(sc) && (sc->sc_cfg & CFG_EXT_MASTER);
    // mask & -mask leaves the lowest set bit, so the product puts the threshold into its field:
    // with a mask of 0x3f00 the bit is 0x100, and a threshold of 2 becomes 0x200.
    const uint32_t flth_low = p->tx_flth_mask & -p->tx_flth_mask;
    sc->sc_txcfg = (ext_master ? p->tx_dma[3] : p->tx_dma[6]) | sc->sc_tx_drain_thresh | TXCFG_ATP |
                   sc->sc_tx_fill_thresh * flth_low;
    // 0 asks for the largest threshold, 31. The field starts at bit 1, so the 16 set by
    // sipcom_attach is written as 32.
    const uint32_t rxdrth = sc->sc_rx_drain_thresh == 0 ? 31 : sc->sc_rx_drain_thresh;
    sc->sc_rxcfg = (ext_master ? p->rx_dma[3] : p->rx_dma[6]) | rxdrth << 1;
    // Frames above the standard length are let in only when VLAN tags or a larger MTU call for
    // them.
    if ((ec->ec_capenable & ETHERCAP_VLAN_MTU) || (sc->sc_gigabit && ifp->if_mtu > ETHERMTU))
        sc->sc_rxcfg |= RXCFG_ALP;

    // Must come before the two registers below are derived from if_capenable and before
    // record_state saves it; otherwise the chip and the record would keep the capabilities just
    // taken away.
    if (sc->sc_gigabit && ifp->if_mtu > 8109 && (ifp->if_capenable & kCsumCaps)) {
        kern::printf("%s: Checksum offloading does not work if MTU > 8109 - disabled.\n", xname(sc));
        ifp->if_capenable &= ~kCsumCaps;
        ifp->if_csum_flags_tx = 0;
        ifp->if_csum_flags_rx = 0;
    }
    wr(sc, p->txcfg_reg, sc->sc_txcfg);
    wr(sc, p->rxcfg_reg, sc->sc_rxcfg);

    if (sc->sc_gigabit) {
        const bool vlans = ec->ec_nvlans != 0;
        wr(sc, SIP_VRCR, (vlans ? 0x03 : 0) | ((ifp->if_capenable & kCsumRx) ? 0x10 : 0));
        wr(sc, SIP_VTCR, (vlans ? 0x02 : 0) | ((ifp->if_capenable & kCsumTx) ? 0x08 : 0));
        if (vlans) wr(sc, SIP_VDR, 0x0081);
    }

    // The chip starts at descriptor 0 of both rings, where sc_txnext and sc_rxptr were set.
    wr(sc, SIP_TXDP, txd_addr(sc, 0));
    wr(sc, SIP_RXDP, rxd_addr(sc, 0));

    sc->sc_imr = SIP_INTR_BASE | p->isr_dperr | p->isr_sserr | p->isr_rmabt | p->isr_rtabt;
    wr(sc, SIP_IMR, sc->sc_imr);

    (*sc->sc_model->sip_variant->set_filter)(sc);

    // Set before the media change, because sipcom_dp83820_mii_statchg writes it to the chip when
    // transmit pause is on.
    sc->sc_pause_value = 0x03b8ffff;
    const int error = ether_mediachange(ifp);
    // Leaves before the interrupts and both engines are enabled and without IFF_RUNNING, so
    // sipcom_start sends nothing.
    if (error != 0) {
        kern::printf("%s: interface not running\n", xname(sc));
        return error;
    }

    if (sc->sc_gigabit) wr(sc, SIP_ENPHY, 1);
    wr(sc, SIP_IER, 1);
    // The engines start only now, with rings, filter and media in place.
    wr(sc, SIP_CR, CR_RXE | CR_TXE);

    callout_reset(&sc->sc_tick_ch, hz, sipcom_tick, sc);
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    record_state(sc);
    return 0;
}

// Ends the tick, the chip's work and the queued transmits, but keeps the receive buffers for the
// next sipcom_init. With disable set the device is suspended as well, and sipcom_suspend then
// frees those buffers.
void sipcom_stop(struct ifnet* ifp, int disable) {
    struct sip_dev_state* sc = ifp_sc(ifp);
    callout_stop(&sc->sc_tick_ch);
    mii_down(&sc->sc_mii);
    // The registers of an inactive device are left alone; the software side below is cleaned up
    // either way.
    if (device_is_active(sc->sc_dev)) {
        wr(sc, SIP_IER, 0);
        wr(sc, SIP_CR, CR_RXD | CR_TXD);
    }
    const bool inuse = sc->sc_txfree != sc->sc_ntxdesc;
    struct sip_txsoft* last = nullptr;
    for (struct sip_txsoft* t = sc->sc_txdirtyq.sqh_first; t != nullptr; t = t->txs_q.sqe_next) last = t;
    if (debug(sc) && last != nullptr && (d_cmdsts(sc, txd(sc, last->txs_lastdesc)) & CMDSTS_INTR) == 0)
        kern::printf("%s: sip_stop: last descriptor does not have INTR bit set\n", xname(sc));
    // release_dirty empties the queue, so the debug check on the last packet had to come before it
    // and this one, which covers the whole queue, after it.
    bool any_intr = false;
    release_dirty(sc, any_intr);
    if (debug(sc) && !any_intr && inuse)
        kern::printf("%s: sip_stop: no INTR bits set in dirty tx descriptors\n", xname(sc));
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    if (disable) pmf_device_recursive_suspend(sc->sc_dev, &sc->sc_qual);
}

// ---- Receive filters.

void sipcom_dp83815_set_filter(struct sip_dev_state* sc) {
    struct ethercom* ec = &sc->sc_ethercom;
    struct ifnet* ifp = &ec->ec_if;
    const uint8_t* enaddr = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
    // 128 words hold the 2048 bits of the DP83820; the DP83815 uses the first 32, or 512 bits.
    uint16_t hash[128];
    const int nwords = sc->sc_gigabit ? 128 : 32;
    memset(hash, 0, sizeof hash);

    sc->sc_rfcr = RFCR_RFEN | RFCR_APM;
    if (ifp->if_flags & IFF_BROADCAST) sc->sc_rfcr |= RFCR_AAB;
    if (ifp->if_flags & IFF_PROMISC) {
        sc->sc_rfcr |= RFCR_AAU | RFCR_AAM;
        ifp->if_flags |= IFF_ALLMULTI;
    } else {
        ifp->if_flags &= ~IFF_ALLMULTI;
        bool any = false;
        for (struct ether_multi* enm = ec->ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next) {
            // A range of addresses cannot be expressed in the hash, so all multicast is accepted,
            // and the table is not loaded below.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                sc->sc_rfcr |= RFCR_AAM;
                ifp->if_flags |= IFF_ALLMULTI;
                break;
            }
            // The top bits of the CRC choose the hash bit, 11 of them on the DP83820 and 9 on the
            // DP83815. A value of 0x123, or 291, goes to word 18, bit 3.
            const uint32_t bit = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN) >> (sc->sc_gigabit ? 21 : 23);
            hash[bit / 16] |= (uint16_t)(1u << (bit % 16));
            any = true;
        }
        // The hash is switched on only when at least one group is in it.
        if (any) sc->sc_rfcr |= RFCR_MHEN;
    }
    for (int i = 0; i < 3; i++) {
        // SIP_RFCR serves as the index for SIP_RFDR. The station address goes in as three 16-bit
        // words at 0, 2 and 4, its first byte in the low half.
        wr(sc, SIP_RFCR, (uint32_t)(2 * i));
        wr(sc, SIP_RFDR, (uint32_t)(enaddr[2 * i] | enaddr[2 * i + 1] << 8));
        delay(1);
    }
    if ((ifp->if_flags & IFF_ALLMULTI) == 0)
        for (int i = 0; i < nwords; i++) {
            wr(sc, SIP_RFCR, sc->sc_parm->hash_base + 2 * (uint32_t)i);
            delay(1);
            wr(sc, SIP_RFDR, hash[i]);
            delay(1);
        }
    // Has to be last: the index writes above went to this same register, so only now do the enable
    // and accept bits take hold.
    wr(sc, SIP_RFCR, sc->sc_rfcr);
}

void sipcom_sis900_set_filter(struct sip_dev_state* sc) {
    struct ethercom* ec = &sc->sc_ethercom;
    struct ifnet* ifp = &ec->ec_if;
    const uint8_t* enaddr = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
    const bool h16 = sis_hash16(sc);
    // The same steps as for the DP83815, but with 256 or 128 hash bits and with the index in the
    // upper half of SIP_RFCR.
    const int nwords = h16 ? 16 : 8;
    uint16_t hash[16];
    memset(hash, 0, sizeof hash);

    sc->sc_rfcr = RFCR_RFEN;
    if (ifp->if_flags & IFF_BROADCAST) sc->sc_rfcr |= RFCR_AAB;
    if (ifp->if_flags & IFF_PROMISC) {
        sc->sc_rfcr |= RFCR_AAU | RFCR_AAM;
        ifp->if_flags |= IFF_ALLMULTI;
    } else {
        ifp->if_flags &= ~IFF_ALLMULTI;
        // The pause frames' group always passes.
        hash[0] = h16 ? 0x4000 : 0x0080;
        for (struct ether_multi* enm = ec->ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next) {
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                sc->sc_rfcr |= RFCR_AAM;
                ifp->if_flags |= IFF_ALLMULTI;
                break;
            }
            // The short table takes one CRC bit less, which halves the index. The constants above
            // agree: bit 14 (0x4000) in the long table is bit 7 (0x0080) in the short one.
            const uint32_t bit = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN) >> (h16 ? 24 : 25);
            hash[bit / 16] |= (uint16_t)(1u << (bit % 16));
        }
    }
    for (int i = 0; i < 3; i++) {
        wr(sc, SIP_RFCR, (uint32_t)i << 16);
        wr(sc, SIP_RFDR, (uint32_t)(enaddr[2 * i] | enaddr[2 * i + 1] << 8));
        delay(1);
    }
    if ((ifp->if_flags & IFF_ALLMULTI) == 0)
        for (int i = 0; i < nwords; i++) {
            // Index 0 to 2 held the address; the hash words start at 4.
            wr(sc, SIP_RFCR, (uint32_t)(4 + i) << 16);
            wr(sc, SIP_RFDR, hash[i]);
            delay(1);
        }
    wr(sc, SIP_RFCR, sc->sc_rfcr);
}

// ---- MII access.

int sipcom_sis900_mii_readreg(device_t self, int phy, int reg) {
    struct sip_dev_state* sc = dev_sc(self);
    if (is_product(sc, PCI_PRODUCT_SIS_7016)) {
        // One write carries the PHY, the register and the two command bits. 0x20 marks a read, as
        // the write routine leaves it out, and 0x10 stays set until the chip is done, with the
        // data then in the upper half.
        wr(sc, SIP_ENPHY, (uint32_t)(phy << 11 | reg << 6) | 0x20 | 0x10);
        // The register answers in microseconds; one that never does reads
        // as no PHY rather than hanging the caller.
        for (int i = 0; i < 1000; i++) {
            const uint32_t v = rd(sc, SIP_ENPHY);
            if ((v & 0x10) == 0) return (int)(v >> 16);
            delay(1);
        }
        return 0;
    }
    return mii_bitbang_readreg(self, &sipcom_mii_bitbang_ops, phy, reg);
}

void sipcom_sis900_mii_writereg(device_t self, int phy, int reg, int val) {
    struct sip_dev_state* sc = dev_sc(self);
    if (is_product(sc, PCI_PRODUCT_SIS_7016)) {
        wr(sc, SIP_ENPHY, (uint32_t)val << 16 | (uint32_t)(phy << 11 | reg << 6) | 0x10);
        // Waits about 1 ms at most. The routine has no result, so a write that never completes
        // goes unreported.
        for (int i = 0; i < 1000; i++) {
            if ((rd(sc, SIP_ENPHY) & 0x10) == 0) return;
            delay(1);
        }
        return;
    }
    mii_bitbang_writereg(self, &sipcom_mii_bitbang_ops, phy, reg, val);
}

int sipcom_dp83815_mii_readreg(device_t self, int phy, int reg) {
    struct sip_dev_state* sc = dev_sc(self);
    // Only PHY address 0 is served here. Its registers lie 4 bytes apart in the chip's own
    // register window, so no bit-banging is needed.
    if (phy != 0) return 0;
    uint32_t v = rd(sc, SIP_NS_PHY + 4 * (bus_size_t)reg);
    // The status register reads 0 for a moment after a reset: bounded.
    for (int i = 0; reg == MII_BMSR && (v & 0xffff) == 0 && i < 1000; i++) {
        delay(1);
        v = rd(sc, SIP_NS_PHY + 4 * (bus_size_t)reg);
    }
    return (int)(v & 0xffff);
}

void sipcom_dp83815_mii_writereg(device_t self, int phy, int reg, int val) {
    struct sip_dev_state* sc = dev_sc(self);
    if (phy != 0) return;
    wr(sc, SIP_NS_PHY + 4 * (bus_size_t)reg, (uint32_t)val);
}

int sipcom_dp83820_mii_readreg(device_t self, int phy, int reg) {
    struct sip_dev_state* sc = dev_sc(self);
    // Without the ten-bit interface the PHY is reached by bit-banging. With it, a PHY at address 0
    // is made up from the chip's own registers, so that the MII layer can treat both alike.
    if ((sc->sc_cfg & CFG_TBI_EN) == 0) return mii_bitbang_readreg(self, &sipcom_mii_bitbang_ops, phy, reg);
    if (phy != 0) return 0;
    switch (reg) {
    case MII_BMCR: return (int)(rd(sc, SIP_TBICR) & 0xffff);
    case MII_BMSR: {
        const uint32_t tbisr = rd(sc, SIP_TBISR);
        // The status word is composed: two fixed bits, then in the standard MII layout 0x0004 for
        // link up and 0x0020 for negotiation complete, each copied from a bit of SIP_TBISR.
        return 0x0108 | ((tbisr & 0x20) ? 0x0004 : 0) | ((tbisr & 0x04) ? 0x0020 : 0);
    }
    case MII_ANAR: return (int)(rd(sc, SIP_TANAR) & 0xffff);
    case MII_ANLPAR: return (int)(rd(sc, SIP_TANLPAR) & 0xffff);
    case MII_ANER: return (int)(rd(sc, SIP_TANER) & 0xffff);
    case MII_EXTSR: return 0xc000;
    default: return 0;
    }
}

void sipcom_dp83820_mii_writereg(device_t self, int phy, int reg, int val) {
    struct sip_dev_state* sc = dev_sc(self);
    if ((sc->sc_cfg & CFG_TBI_EN) == 0) {
        mii_bitbang_writereg(self, &sipcom_mii_bitbang_ops, phy, reg, val);
        return;
    }
    if (phy != 0) return;
    switch (reg) {
    case MII_BMCR: wr(sc, SIP_TBICR, (uint32_t)val); break;
    case MII_ANAR: wr(sc, SIP_TANAR, (uint32_t)val); break;
    case MII_ANLPAR: wr(sc, SIP_TANLPAR, (uint32_t)val); break;
    // Writes to the remaining registers are dropped, as reads of them are composed or come
    // straight from the chip.
    default: break;
    }
}

// ---- Status changes.

namespace {

void statchg_duplex(struct sip_dev_state* sc) {
    // Works on the saved copies and writes them out whole, so the DMA and threshold bits built by
    // sipcom_init stay in place when the duplex changes.
    if (sc->sc_mii.active_media & IFM_FDX) {
        sc->sc_txcfg |= TXCFG_CSI | TXCFG_HBI;
        sc->sc_rxcfg |= RXCFG_ATX;
    } else {
        sc->sc_txcfg &= ~(TXCFG_CSI | TXCFG_HBI);
        sc->sc_rxcfg &= ~RXCFG_ATX;
    }
    wr(sc, sc->sc_parm->txcfg_reg, sc->sc_txcfg);
    wr(sc, sc->sc_parm->rxcfg_reg, sc->sc_rxcfg);
}

void statchg_flow(struct sip_dev_state* sc) {
    // With a fixed medium the flow flags come from the request, by way of sipcom_ioctl, and must
    // not be overwritten by what the PHY reports.
    if (IFM_SUBTYPE(sc->sc_mii.media.ifm_cur->ifm_media) != IFM_AUTO) return;
    const int flow = sc->sc_mii.active_media & IFM_ETH_FMASK;
    if (flow != sc->sc_flowflags) {
        sc->sc_flowflags = flow;
        // The bits move from active_media to sc_flowflags; sipcom_mediastatus adds them again when
        // it reports.
        sc->sc_mii.active_media &= ~IFM_ETH_FMASK;
    }
}

}  // namespace

void sipcom_sis900_mii_statchg(struct ifnet* ifp) {
    struct sip_dev_state* sc = ifp_sc(ifp);
    statchg_duplex(sc);
    statchg_flow(sc);
    // Pause interrupts are wanted only with flow control. The change goes into sc_imr too, because
    // sipcom_intr tests that copy.
    if (sc->sc_flowflags & IFM_FLOW) sc->sc_imr |= ISR_PAUSE_ST | ISR_PAUSE_END;
    else sc->sc_imr &= ~(ISR_PAUSE_ST | ISR_PAUSE_END);
    wr(sc, SIP_IMR, sc->sc_imr);
    wr(sc, SIP_FLOWCTL, (sc->sc_flowflags & IFM_FLOW) ? 1 : 0);
}

void sipcom_dp83815_mii_statchg(struct ifnet* ifp) {
    struct sip_dev_state* sc = ifp_sc(ifp);
    statchg_duplex(sc);
    if (IFM_SUBTYPE(sc->sc_mii.active_media) == IFM_100_TX) {
        wr(sc, SIP_NS_PGSEL, 1);
        wr(sc, SIP_NS_TSTDAT, (rd(sc, SIP_NS_TSTDAT) & 0xfff) | 0x1000);
        delay(100);
        const uint32_t sdcfg = rd(sc, SIP_NS_SDCFG);
        // Readings from 0x80 to 0xd7 are left as they are. Those below, or from 0xd8 up, are
        // replaced by 0xe8, and the extra bit in the other register is set.
        if ((sdcfg & 0x80) == 0 || (sdcfg & 0xff) > 0xd7) {
            wr(sc, SIP_NS_SDCFG, 0xe8);
            wr(sc, SIP_NS_TSTDAT, rd(sc, SIP_NS_TSTDAT) | 0x20);
        }
        // Back to page 0 on both paths.
        wr(sc, SIP_NS_PGSEL, 0);
    }
}

void sipcom_dp83820_mii_statchg(struct ifnet* ifp) {
    struct sip_dev_state* sc = ifp_sc(ifp);
    statchg_duplex(sc);
    statchg_flow(sc);
    // The gigabit bit is added to the written value and not to sc_cfg, so it disappears by itself
    // at the next change to a lower speed.
    wr(sc, SIP_CFG, sc->sc_cfg | (ifp->if_baudrate == 1000000000ULL ? CFG_MODE_1000 : 0));
    uint32_t pcr = 0;
    // The two directions are independent: transmit pause brings in the value set by sipcom_init,
    // receive pause the two enable bits. Without flow control the register is cleared.
    if (sc->sc_flowflags & IFM_FLOW) {
        if (sc->sc_flowflags & IFM_ETH_TXPAUSE) pcr |= sc->sc_pause_value;
        if (sc->sc_flowflags & IFM_ETH_RXPAUSE) pcr |= PCR_PSEN | PCR_PS_MCAST;
    }
    wr(sc, SIP_PCR, pcr);
}

void sipcom_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr) {
    struct sip_dev_state* sc = ifp_sc(ifp);
    // The PHY of an inactive device cannot be asked, so no medium and no status are reported.
    if (!device_is_active(sc->sc_dev)) {
        ifmr->ifm_active = IFM_ETHER | IFM_NONE;
        ifmr->ifm_status = 0;
        return;
    }
    ether_mediastatus(ifp, ifmr);
    ifmr->ifm_active = (ifmr->ifm_active & ~IFM_ETH_FMASK) | sc->sc_flowflags;
}

// ---- Requests, flags and the tick.

int sipcom_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct sip_dev_state* sc = ifp_sc(ifp);
    struct ifreq* ifr = static_cast<struct ifreq*>(data);
    // Holds network interrupts off until the return, the call to sipcom_start included.
    splnet_scope g;
    int error;
    if (cmd == SIOCSIFMEDIA) {
        // Flow bits in a request are dropped where they cannot apply: automatic media settles them
        // by negotiation, half duplex has no pause frames, and the DP83815 is attached without
        // pause support.
        if (IFM_SUBTYPE(ifr->ifr_media) == IFM_AUTO || (ifr->ifr_media & IFM_FDX) == 0 ||
            is_product(sc, PCI_PRODUCT_NS_DP83815))
            ifr->ifr_media &= ~IFM_ETH_FMASK;
        if (IFM_SUBTYPE(ifr->ifr_media) != IFM_AUTO) {
            // A general request for flow control is widened to both directions. The result is
            // stored before ether_ioctl runs, since the media change made there can reach the
            // status change routine that reads it.
            if (ifr->ifr_media & IFM_FLOW) ifr->ifr_media |= IFM_ETH_TXPAUSE | IFM_ETH_RXPAUSE;
            sc->sc_flowflags = ifr->ifr_media & IFM_ETH_FMASK;
        }
        error = ether_ioctl(ifp, cmd, data);
        if (error == ENETRESET) error = 0;
    } else {
        error = ether_ioctl(ifp, cmd, data);
        // ENETRESET means that the request was accepted and the hardware has to follow; the caller
        // does not see it. New capabilities need a full init, while a multicast change on a
        // running interface needs only its filter reloaded.
        if (error == ENETRESET) {
            error = 0;
            if (cmd == SIOCSIFCAP) {
                error = (*ifp->if_init)(ifp);
            } else if ((cmd == SIOCADDMULTI || cmd == SIOCDELMULTI) && (ifp->if_flags & IFF_RUNNING)) {
                (*sc->sc_model->sip_variant->set_filter)(sc);
            }
        }
    }
    sipcom_start(ifp);
    // Records flags altered by this request, so that sip_ifflags_cb reacts only to later changes.
    sc->sc_if_flags = (short)ifp->if_flags;
    return error;
}

int sip_ifflags_cb(struct ethercom* ec) {
    struct ifnet* ifp = &ec->ec_if;
    struct sip_dev_state* sc = ifp_sc(ifp);
    // The XOR leaves the flags that differ from the record. One inside the mask, or a change in
    // the saved capabilities or VLAN use, asks for a full init by returning ENETRESET; anything
    // else needs just the receive filter.
    const int change = (int)(ifp->if_flags ^ sc->sc_if_flags);
    if ((change & 0x70a9) != 0 || ec->ec_capenable != sc->sc_prev_ec_capenable ||
        (ec->ec_nvlans != 0) != sc->sc_prev_vlan || ifp->if_capenable != sc->sc_prev_if_capenable)
        return ENETRESET;
    (*sc->sc_model->sip_variant->set_filter)(sc);
    return 0;
}

void sipcom_tick(void* arg) {
    // Runs once a second by re-arming itself. sipcom_init starts it and sipcom_stop ends it.
    struct sip_dev_state* sc = static_cast<struct sip_dev_state*>(arg);
    {
        splnet_scope g;
        mii_tick(&sc->sc_mii);
    }
    callout_reset(&sc->sc_tick_ch, hz, sipcom_tick, sc);
}

// ---- EEPROM and station addresses.

void sipcom_read_eeprom(bus_space_tag_t st, bus_space_handle_t sh, int word, int wordcnt, uint16_t* data) {
    // Each write to the pins is followed by 4 us of waiting, which sets the pace of the serial
    // clock. The caller's data array must have room for wordcnt words.
    auto put = [&](uint32_t v) {
        bus_space_write_4(st, sh, SIP_EROMAR, v);
        delay(4);
    };
    for (int i = 0; i < wordcnt; i++) {
        put(EROMAR_EECS);
        // Read opcode 110, then the 6-bit address, most significant first.
        const uint32_t bits = 0x6u << 6 | (uint32_t)((word + i) & 0x3f);
        // Nine bits go out, from bit 8 down. For word 8 they are 0x180 | 8 = 0x188, that is 110
        // 001000.
        for (int x = 8; x >= 0; x--) {
            const uint32_t d = (bits >> x) & 1 ? EROMAR_EEDI : 0;
            // The data bit is set up before the clock rises and held until it has fallen.
            put(EROMAR_EECS | d);
            put(EROMAR_EECS | d | EROMAR_EESK);
            put(EROMAR_EECS | d);
        }
        uint16_t v = 0;
        for (int x = 0; x < 16; x++) {
            // Each bit is sampled while the clock is high and shifted in from the right, so the
            // first one ends up in bit 15.
            put(EROMAR_EECS | EROMAR_EESK);
            v = (uint16_t)(v << 1 | ((bus_space_read_4(st, sh, SIP_EROMAR) & EROMAR_EEDO) ? 1 : 0));
            put(EROMAR_EECS);
        }
        data[i] = v;
        // Dropping the chip select ends the command; the next word begins with a new one.
        put(0);
    }
}

// Fetches three words in a way that depends on the revision and unpacks them low byte first:
// 0x1100 gives the bytes 00 and 11. An all-zero address tells sipcom_attach that the EEPROM was
// not granted.
void sipcom_sis900_read_macaddr(struct sip_dev_state* sc, const struct pci_attach_info*, uint8_t* enaddr) {
    uint16_t w[3] = {0, 0, 0};
    const int rev = sc->sc_rev;
    // These revisions load the address into the receive filter on command, so it is read from
    // there by the same index scheme that sipcom_sis900_set_filter uses.
    if ((rev >= 0x81 && rev <= 0x84) || rev == 0x90) {
        wr(sc, SIP_CR, CR_RELOAD);
        for (int i = 0; i < 3; i++) {
            wr(sc, SIP_RFCR, (uint32_t)i << 16);
            w[i] = (uint16_t)rd(sc, SIP_RFDR);
        }
    } else if (rev == 0x91 && is_product(sc, PCI_PRODUCT_SIS_900)) {
        // This revision has to request the EEPROM and wait for a grant. Up to 1000 rounds are
        // made, each clocking the EEPROM pins before it looks at the grant bit.
        wr(sc, SIP_EROMAR, rd(sc, SIP_EROMAR) | EROMAR_REQ);
        bool granted = false;
        for (int n = 0; n < 1000 && !granted; n++) {
            wr(sc, SIP_EROMAR, rd(sc, SIP_EROMAR) | EROMAR_EECS);
            // The value is thrown away; the register reads only take up time.
            for (int k = 0; k < 10; k++) (void)rd(sc, SIP_CR);
            for (int e = 0; e < 26; e++) {
                wr(sc, SIP_EROMAR, rd(sc, SIP_EROMAR) ^ EROMAR_EESK);
                for (int k = 0; k < 10; k++) (void)rd(sc, SIP_CR);
            }
            wr(sc, SIP_EROMAR, rd(sc, SIP_EROMAR) & ~EROMAR_EECS);
            for (int k = 0; k < 10; k++) (void)rd(sc, SIP_CR);
            wr(sc, SIP_EROMAR, 0);
            if (rd(sc, SIP_EROMAR) & EROMAR_GNT) {
                sipcom_read_eeprom(sc->sc_st, sc->sc_sh, 8, 3, w);
                granted = true;
            } else {
                delay(1);
            }
        }
        wr(sc, SIP_EROMAR, rd(sc, SIP_EROMAR) | EROMAR_EESK);
        // Gives the EEPROM back whether or not it was granted.
        wr(sc, SIP_EROMAR, rd(sc, SIP_EROMAR) | EROMAR_DONE);
        if (!granted) {
            memset(enaddr, 0, ETHER_ADDR_LEN);
            return;
        }
    } else {
        sipcom_read_eeprom(sc->sc_st, sc->sc_sh, 8, 3, w);
    }
    for (int i = 0; i < 3; i++) {
        enaddr[2 * i] = (uint8_t)(w[i] & 0xff);
        enaddr[2 * i + 1] = (uint8_t)(w[i] >> 8);
    }
}

namespace {

// 0x55 plus every byte up to the checksum byte: 0 modulo 256 when good.
void check_eeprom_sum(struct sip_dev_state* sc, const uint16_t* w, int words) {
    unsigned sum = 0x55;
    for (int i = 0; i < words; i++) sum += (w[i] & 0xff) + (w[i] >> 8);
    // If the bytes and 0x55 add up to 0x1f0, the stored byte has to be 0x10. A mismatch is only
    // reported, and the address is used all the same.
    const unsigned stored = w[words] >> 8;
    if (((sum + stored) & 0xff) != 0)
        kern::printf("%s: Checksum (%x) mismatch (%x)\n", xname(sc), sum & 0xff, (0x100 - stored) & 0xff);
}

}  // namespace

void sipcom_dp83815_read_macaddr(struct sip_dev_state* sc, const struct pci_attach_info*, uint8_t* enaddr) {
    uint16_t w[12];
    sipcom_read_eeprom(sc->sc_st, sc->sc_sh, 0, 12, w);
    check_eeprom_sum(sc, w, 11);
    // The address lies one bit off the word grid: it begins with the lowest bit of word 6 and runs
    // on through word 9. Byte 0 is that bit followed by the top seven of word 7, and byte 1 is the
    // next eight.
    enaddr[0] = (uint8_t)((w[6] & 1) << 7 | w[7] >> 9);
    enaddr[1] = (uint8_t)((w[7] >> 1) & 0xff);
    enaddr[2] = (uint8_t)((w[7] & 1) << 7 | w[8] >> 9);
    enaddr[3] = (uint8_t)((w[8] >> 1) & 0xff);
    enaddr[4] = (uint8_t)((w[8] & 1) << 7 | w[9] >> 9);
    enaddr[5] = (uint8_t)((w[9] >> 1) & 0xff);
    // Each byte is then turned round bit by bit: the nibbles change places and bbr4 reverses each
    // of them, so 0x12 becomes 0x48.
    for (int i = 0; i < ETHER_ADDR_LEN; i++)
        enaddr[i] = (uint8_t)(bbr4[enaddr[i] >> 4] | bbr4[enaddr[i] & 0xf] << 4);
}

void sipcom_dp83820_read_macaddr(struct sip_dev_state* sc, const struct pci_attach_info*, uint8_t* enaddr) {
    uint16_t w[14];
    sipcom_read_eeprom(sc->sc_st, sc->sc_sh, 0, 14, w);
    check_eeprom_sum(sc, w, 13);
    // The words are stored in reverse order: word 12 holds bytes 0 and 1, word 11 bytes 2 and 3,
    // and word 10 bytes 4 and 5.
    for (int i = 0; i < 3; i++) {
        enaddr[2 * i] = (uint8_t)(w[12 - i] & 0xff);
        enaddr[2 * i + 1] = (uint8_t)(w[12 - i] >> 8);
    }
}

// ---- Attachment.

const struct sip_product* sipcom_lookup(const struct pci_attach_info* pa, int gigabit) {
    for (const struct sip_product* p = sipcom_products; p->sip_name != nullptr; p++)
        if (PCI_VENDOR(pa->pai_id) == p->sip_vendor && PCI_PRODUCT(pa->pai_id) == p->sip_product &&
            p->sip_gigabit == gigabit)
            return p;
    return nullptr;
}

int sipcom_match(device_t, struct cfdata* cf, void* aux) {
    // Both attachments share this routine, and the name in the configuration data says which
    // family is being asked for.
    const int gigabit = strcmp(cf->cf_atname, "gsip") == 0;
    return sipcom_lookup(static_cast<const struct pci_attach_info*>(aux), gigabit) != nullptr ? 1 : 0;
}

namespace {

constexpr int kCfgIoBase = 0x10, kCfgMemBase = 0x14, kCfgSubsys = 0x2c, kCfgRom = 0x30;

// sipcom_attach carries on when the power hooks cannot be registered, so detach has to ask before
// removing them.
bool sipcom_detach_pmf_hooks_registered(device_t self) { return device_pmf_is_registered(self); }

}  // namespace

// Undoes sipcom_attach from the given stage on. Stage 0 takes down a complete interface, 1 and 2
// start at the receive and transmit maps, and 3 to 5 at the control block's load, map and mapping.
// These fall through to 5, which both unmaps and frees the block; 6 only frees it. Stage 7
// releases just the interrupt and the registers, and 8 the registers alone. A new step in
// sipcom_attach needs its place in this order.
void sipcom_do_detach(device_t self, int stage) {
    struct sip_dev_state* sc = dev_sc(self);
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    switch (stage) {
    case 0:
        // Stopping with disable set runs the suspend hook, which frees the receive buffers. It
        // therefore has to come before the hooks are removed and before the maps are destroyed
        // below.
        sipcom_stop(ifp, 1);
        if (sipcom_detach_pmf_hooks_registered(self)) pmf_device_deregister(self);
        rnd_detach_source(&sc->sc_rnd);
        ether_ifdetach(ifp);
        if_detach(ifp);
        mii_detach(&sc->sc_mii, MII_PHY_ANY, MII_OFFSET_ANY);
        [[fallthrough]];
    case 1:
        // Map creation can fail partway through, so each map is tested before it is destroyed.
        if (sc->sc_rxspare != nullptr) {
            bus_dmamap_destroy(sc->sc_dmat, sc->sc_rxspare);
            sc->sc_rxspare = nullptr;
        }
        for (int i = 0; i < SIP_NRXSLOT; i++)
            if (sc->sc_rxsoft[i].rxs_dmamap != nullptr) {
                bus_dmamap_destroy(sc->sc_dmat, sc->sc_rxsoft[i].rxs_dmamap);
                sc->sc_rxsoft[i].rxs_dmamap = nullptr;
            }
        [[fallthrough]];
    case 2:
        for (int i = 0; i < SIP_TXQUEUELEN; i++)
            if (sc->sc_txsoft[i].txs_dmamap != nullptr) {
                bus_dmamap_destroy(sc->sc_dmat, sc->sc_txsoft[i].txs_dmamap);
                sc->sc_txsoft[i].txs_dmamap = nullptr;
            }
        [[fallthrough]];
    case 3:
        bus_dmamap_unload(sc->sc_dmat, sc->sc_cddmamap);
        [[fallthrough]];
    case 4:
        bus_dmamap_destroy(sc->sc_dmat, sc->sc_cddmamap);
        [[fallthrough]];
    case 5:
        bus_dmamem_unmap(sc->sc_dmat, sc->sc_control_data, SIP_CD_SIZE);
        bus_dmamem_free(sc->sc_dmat, &sc->sc_cdseg, sc->sc_cdnseg);
        break;
    case 6:
        bus_dmamem_free(sc->sc_dmat, &sc->sc_cdseg, sc->sc_cdnseg);
        break;
    default: break;
    }
    if (stage <= 7) {
        if (sc->sc_ih != nullptr) {
            pci_intr_disestablish(sc->sc_pc, sc->sc_ih);
            sc->sc_ih = nullptr;
        }
    }
    // Done at every stage; a size of 0 marks the window as already gone.
    if (sc->sc_sz != 0) {
        bus_space_unmap(sc->sc_st, sc->sc_sh, sc->sc_sz);
        sc->sc_sz = 0;
    }
}

int sipcom_detach(device_t self, int) {
    splnet_scope g;
    sipcom_do_detach(self, 0);
    return 0;
}

bool sipcom_suspend(device_t self, const pmf_qual_t*) {
    // Receive buffers are not held while suspended; the next sipcom_init allocates them again.
    sipcom_rxdrain(dev_sc(self));
    return true;
}

bool sipcom_resume(device_t self, const pmf_qual_t*) { return sipcom_reset(dev_sc(self)) != 0; }

void sipcom_attach(device_t, device_t self, void* aux) {
    struct sip_dev_state* sc = dev_sc(self);
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    pci_chipset_handle pc = pa->pai_pc;
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    int error, i;
    void* kva = nullptr;
    uint8_t enaddr[ETHER_ADDR_LEN];

    callout_init(&sc->sc_tick_ch, 0);
    const int gigabit = strcmp(device_cfdata(self)->cf_atname, "gsip") == 0;
    const struct sip_product* sip = sipcom_lookup(pa, gigabit);
    if (sip == nullptr) {
        aprint_normal("\n");
        panic("%s: impossible", "sipcom_attach");
    }
    sc->sc_dev = self;
    sc->sc_gigabit = gigabit;
    sc->sc_pc = pc;
    // The family is settled once, here: receive routine, parameter table and ring sizes all follow
    // from the attachment's name.
    sc->sc_rxintr = gigabit ? gsip_rxintr : sip_rxintr;
    sc->sc_parm = gigabit ? &gsip_parm : &sip_parm;
    pmf_self_suspensor_init(self, &sc->sc_suspensor, &sc->sc_qual);
    sc->sc_ntxdesc = (int)sc->sc_parm->tx_desc_per_slot * SIP_TXQUEUELEN;
    sc->sc_ntxdesc_mask = sc->sc_ntxdesc - 1;
    sc->sc_nrxdesc_mask = (int)sc->sc_parm->nrxdesc - 1;
    sc->sc_rev = (int)PCI_REVISION(pa->pai_class);
    aprint_normal(": %s, rev %#02x\n", sip->sip_name, sc->sc_rev);
    sc->sc_model = sip;

    // Clears the expansion ROM's enable bit, so that the ROM does not answer on the bus while the
    // registers are in use.
    pci_conf_write(pc, pa->pai_tag, kCfgRom, pci_conf_read(pc, pa->pai_tag, kCfgRom) & ~1u);

    bus_space_tag_t iot = nullptr, memt = nullptr;
    bus_space_handle_t ioh = 0, memh = 0;
    bus_size_t iosz = 0, memsz = 0;
    const pcireg_t memtype = pci_mapreg_type(pc, pa->pai_tag, kCfgMemBase);
    bool memh_valid = false;
    // The memory window is preferred, and a 64-bit one is accepted only for the DP83820. I/O space
    // is tried only when memory could not be mapped, so at most one window is held.
    if (memtype == (PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT) ||
        (gigabit && memtype == (PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_64BIT)))
        memh_valid = pci_mapreg_map(pa, kCfgMemBase, memtype, 0, &memt, &memh, nullptr, &memsz) == 0;
    const bool ioh_valid =
        !memh_valid && pci_mapreg_map(pa, kCfgIoBase, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &iosz) == 0;
    if (memh_valid) {
        sc->sc_st = memt;
        sc->sc_sh = memh;
        sc->sc_sz = memsz;
    } else if (ioh_valid) {
        sc->sc_st = iot;
        sc->sc_sh = ioh;
        sc->sc_sz = iosz;
    } else {
        // Nothing has been acquired yet, so this exit alone does without sipcom_do_detach.
        aprint_error_dev(self, "unable to map device registers\n");
        return;
    }
    sc->sc_dmat = pa->pai_dmat;

    // Bus mastering is needed for DMA to the rings and buffers. The extra command bit is added
    // only when the bus reports that it supports memory write and invalidate.
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE |
                       ((pa->pai_flags & PCIF_MWI) ? 0x10 : 0));

    error = pci_activate(pc, pa->pai_tag, self, nullptr);
    // EOPNOTSUPP is no failure here: a device without power states has nothing to activate.
    if (error != 0 && error != EOPNOTSUPP) {
        aprint_error_dev(self, "cannot activate %d\n", error);
        sipcom_do_detach(self, 8);
        return;
    }

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "unable to map interrupt\n");
        sipcom_do_detach(self, 8);
        return;
    }
    char intrbuf[64];
    const char* intrstr = pci_intr_string(pc, ih, intrbuf, sizeof intrbuf);
    sc->sc_ih = pci_intr_establish(pc, ih, SPL_VM, sipcom_intr, sc);
    if (sc->sc_ih == nullptr) {
        aprint_error_dev(self, "unable to establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        sipcom_do_detach(self, 8);
        return;
    }
    aprint_normal_dev(self, "interrupting at %s\n", intrstr);

    txq_init(&sc->sc_txfreeq);
    txq_init(&sc->sc_txdirtyq);

    // One segment is demanded because cd_addr reaches both rings by offset from a single bus
    // address.
    if ((error = bus_dmamem_alloc(sc->sc_dmat, SIP_CD_SIZE, PAGE_SIZE, 0, &sc->sc_cdseg, 1, &sc->sc_cdnseg,
                                  BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(self, "unable to allocate control data, error = %d\n", error);
        sipcom_do_detach(self, 7);
        return;
    }
    if ((error = bus_dmamem_map(sc->sc_dmat, &sc->sc_cdseg, sc->sc_cdnseg, SIP_CD_SIZE, &kva,
                                BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        aprint_error_dev(self, "unable to map control data, error = %d\n", error);
        sipcom_do_detach(self, 6);
        return;
    }
    sc->sc_control_data = static_cast<struct sip_control_data*>(kva);
    if ((error = bus_dmamap_create(sc->sc_dmat, SIP_CD_SIZE, 1, SIP_CD_SIZE, 0, BUS_DMA_NOWAIT, &sc->sc_cddmamap)) !=
        0) {
        aprint_error_dev(self, "unable to create control data DMA map, error = %d\n", error);
        sipcom_do_detach(self, 5);
        return;
    }
    if ((error = bus_dmamap_load(sc->sc_dmat, sc->sc_cddmamap, sc->sc_control_data, SIP_CD_SIZE, nullptr,
                                 BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(self, "unable to load control data DMA map, error = %d\n", error);
        sipcom_do_detach(self, 4);
        return;
    }
    // Each transmit slot gets its map now, so that sipcom_start only has to load it.
    for (i = 0; i < SIP_TXQUEUELEN; i++) {
        if ((error = bus_dmamap_create(sc->sc_dmat, sc->sc_parm->txmap_size, (int)sc->sc_parm->txmap_segs, MCLBYTES,
                                       0, BUS_DMA_NOWAIT, &sc->sc_txsoft[i].txs_dmamap)) != 0) {
            aprint_error_dev(self, "unable to create tx DMA map %d, error = %d\n", i, error);
            sipcom_do_detach(self, 2);
            return;
        }
    }
    for (i = 0; i < (int)sc->sc_parm->nrxdesc; i++) {
        if ((error = bus_dmamap_create(sc->sc_dmat, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT,
                                       &sc->sc_rxsoft[i].rxs_dmamap)) != 0) {
            aprint_error_dev(self, "unable to create rx DMA map %d, error = %d\n", i, error);
            sipcom_do_detach(self, 1);
            return;
        }
        sc->sc_rxsoft[i].rxs_mbuf = nullptr;
    }
    // One map more than there are slots. sipcom_add_rxbuf offers it when a slot's own map is still
    // in use by the old buffer.
    if ((error = bus_dmamap_create(sc->sc_dmat, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT, &sc->sc_rxspare)) != 0) {
        aprint_error_dev(self, "unable to create rx DMA map %d, error = %d\n", (int)sc->sc_parm->nrxdesc, error);
        sipcom_do_detach(self, 1);
        return;
    }

    (void)sipcom_reset(sc);
    sc->sc_cfg = 0;
    if (is_product(sc, PCI_PRODUCT_SIS_900) && (sc->sc_rev == 3 || sc->sc_rev == 0x90)) sc->sc_cfg = 0x408;
    // Only the external-master bit is taken over from the chip. sipcom_init looks at it when it
    // picks the DMA burst entries.
    if (sis_hash16(sc)) sc->sc_cfg |= rd(sc, SIP_CFG) & CFG_EXT_MASTER;

    (*sip->sip_variant->read_macaddr)(sc, pa, enaddr);
    static const uint8_t zero[ETHER_ADDR_LEN] = {0, 0, 0, 0, 0, 0};
    if (sis_hash16(sc) && sc->sc_rev == 0x91 && memcmp(enaddr, zero, ETHER_ADDR_LEN) == 0) {
        // The shared EEPROM was never granted: no address, no interface.
        aprint_error_dev(self, "EEPROM access not granted, no Ethernet address\n");
        sipcom_do_detach(self, 1);
        return;
    }
    aprint_normal_dev(self, "Ethernet address %s\n", ether_sprintf(enaddr));

    if (gigabit) {
        // Starts a reload of the configuration; the bit clears itself when it is done. The wait is
        // at most 10000 * 10 us = 100 ms, and after a timeout attach goes on without the settings
        // read below.
        wr(sc, SIP_PTSCR, PTSCR_EELOAD_EN);
        for (i = 0; i < 10000; i++) {
            if ((rd(sc, SIP_PTSCR) & PTSCR_EELOAD_EN) == 0) break;
            delay(10);
        }
        if (rd(sc, SIP_PTSCR) & PTSCR_EELOAD_EN) {
            aprint_error_dev(self, "timeout loading configuration from EEPROM\n");
        } else {
            // Saved because sipcom_reset writes it back after each later reset.
            sc->sc_gpior = rd(sc, SIP_GPIOR);
            const uint32_t reg = rd(sc, SIP_CFG);
            if (reg & CFG_PCI64_DET) {
                aprint_normal_dev(self, "64-bit PCI slot detected");
                // A 64-bit slot is not enough: wide transfers are turned on only for boards listed
                // in card64. The register has the subsystem vendor in its low half and the id in
                // its high half.
                const pcireg_t sub = pci_conf_read(pc, pa->pai_tag, kCfgSubsys);
                for (const auto& c : card64)
                    if ((sub & 0xffff) == c.vendor && (sub >> 16) == c.id) {
                        sc->sc_cfg |= CFG_DATA64_EN;
                        aprint_normal(", using 64-bit data transfers");
                        break;
                    }
                aprint_normal("\n");
            }
            if (reg & (CFG_TBI_EN | CFG_T64ADDR)) {
                const char* sep = "";
                aprint_normal_dev(self, "using ");
                if (reg & CFG_T64ADDR) {
                    sc->sc_cfg |= CFG_T64ADDR;
                    aprint_normal("%s125MHz clock", sep);
                    sep = ", ";
                }
                if (reg & CFG_TBI_EN) {
                    sc->sc_cfg |= CFG_TBI_EN;
                    aprint_normal("%sten-bit interface", sep);
                }
                aprint_normal("\n");
            }
            // Each of the two bus commands is disabled when either side objects: the bus does not
            // offer it, or the loaded configuration already turns it off.
            if ((pa->pai_flags & PCIF_MRM) == 0 || (reg & CFG_MRM_DIS)) sc->sc_cfg |= CFG_MRM_DIS;
            if ((pa->pai_flags & PCIF_MWI) == 0 || (reg & CFG_MWI_DIS)) sc->sc_cfg |= CFG_MWI_DIS;
            sc->sc_cfg |= CFG_EXTSTS_EN;
        }
    }

    // Filled in before mii_attach, which looks for PHYs through these hooks.
    sc->sc_mii.ifp = ifp;
    sc->sc_mii.read_register = sip->sip_variant->mii_readreg;
    sc->sc_mii.write_register = sip->sip_variant->mii_writereg;
    sc->sc_mii.status_changed = sip->sip_variant->mii_statchg;
    sc->sc_ethercom.ec_mii = &sc->sc_mii;
    ifmedia_init(&sc->sc_mii.media, (int)0xf0000000, ether_mediachange, sipcom_mediastatus);
    mii_attach(self, &sc->sc_mii, (int)0xffffffff, MII_PHY_ANY, MII_OFFSET_ANY,
               is_product(sc, PCI_PRODUCT_NS_DP83815) ? 0 : MII_FLAG_PAUSE);
    // Without a PHY a "none" medium is added and selected, so there is a current entry for
    // statchg_flow to read.
    if (sc->sc_mii.phys.lh_first == nullptr) {
        ifmedia_add(&sc->sc_mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&sc->sc_mii.media, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(&sc->sc_mii.media, IFM_ETHER | IFM_AUTO);
    }

    strlcpy(ifp->if_xname, device_xname(self), IFNAMSIZ);
    // ifp_sc finds the device state through this pointer, so it has to be set before an interface
    // routine can run.
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    sc->sc_if_flags = (short)ifp->if_flags;
    ifp->if_ioctl = sipcom_ioctl;
    ifp->if_start = sipcom_start;
    ifp->if_watchdog = sipcom_watchdog;
    ifp->if_init = sipcom_init;
    ifp->if_stop = sipcom_stop;
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if (gigabit) {
        sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_HWTAGGING | ETHERCAP_JUMBO_MTU;
        ifp->if_capabilities |= kCsumCaps;
    }
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);
    ether_set_ifflags_cb(&sc->sc_ethercom, sip_ifflags_cb);
    record_state(sc);
    rnd_attach_source(&sc->sc_rnd, device_xname(self), RND_TYPE_NET, 0x7000);
    // The transmit thresholds count 32-byte units: 64 bytes to fill, and 47 * 32 = 1504 or 200 *
    // 32 = 6400 to drain. They are set here and not in sipcom_init, so that a drain threshold
    // raised after an underrun survives the init that follows.
    sc->sc_tx_fill_thresh = 2;
    sc->sc_tx_drain_thresh = gigabit ? 200 : 47;
    sc->sc_rx_drain_thresh = 16;

    if (pmf_device_register(self, sipcom_suspend, sipcom_resume))
        pmf_class_network_register(self, ifp);
    else
        aprint_error_dev(self, "couldn't establish power handler\n");
}

// The two attachments differ in name only. The name must stay in step with the "gsip" comparisons
// in sipcom_match and sipcom_attach, which select the family by it.
struct cfattach sip_ca = {
    "sip", {nullptr, nullptr}, sizeof(struct sip_dev_state), DEVF_PRIV_ALLOC, sipcom_match, sipcom_attach,
    sipcom_detach, nullptr, nullptr, nullptr,
};
struct cfattach gsip_ca = {
    "gsip", {nullptr, nullptr}, sizeof(struct sip_dev_state), DEVF_PRIV_ALLOC, sipcom_match, sipcom_attach,
    sipcom_detach, nullptr, nullptr, nullptr,
};
