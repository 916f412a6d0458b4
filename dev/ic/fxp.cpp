// Intel i8255x Ethernet controllers: the bus-independent chip core.
// The transmit ring of command blocks, receive frames in clusters, the
// interrupt routine; attach, initialisation with its configure, address,
// multicast and microcode commands, stop, the tick and the interface entry
// points.  The EEPROM, the media back ends and the PCI front end live in
// their own files.

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/fxpreg.h"
#include "dev/ic/fxpvar.h"
#include "dev/ic/rxbuf.h"

#include <machine/cpu.h>  // delay

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"
#include <machine/param.h>

// Shared by every controller this driver runs. fxp_tick raises it by 64 after a second with
// underruns, as long as it is at most 191, so it goes 64, 128, 192 and stays there; the largest
// value still fits the 8-bit field fxp_start stores it in.
int tx_threshold = 64;
// Zero hands received clusters up as they are; nonzero makes fxp_rxintr copy frames of at most
// FXP_COPY_SMALL_MAX bytes and keep the cluster on the list.
int fxp_copy_small = 0;
// Patched into the microcode by fxp_load_ucode with half as much again added, so 1000 is stored as
// 1500.
int fxp_int_delay = 1000;
int fxp_bundle_max = 6;

namespace {

constexpr int FXP_SLEEP_PRI = 24;
constexpr int FXP_PAD_IPV4_MIN = 37;   // the chip's parser wants this much behind a checksummed header
constexpr int FXP_COPY_SMALL_MAX = 200;

inline struct fxp_dev_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct fxp_dev_state*>(ifp->if_softc); }
inline const char* xname(const struct fxp_dev_state* sc) { return device_xname(sc->dev); }

// Every access to the shared control area is bracketed by these syncs: SYNC_FROM_CHIP before the
// CPU reads or edits a block, SYNC_TO_CHIP once it is complete.
inline void cdsync(struct fxp_dev_state* sc, size_t off, size_t len, int ops) { FXP_CDSYNC(sc, off, len, ops); }
inline void txsync(struct fxp_dev_state* sc, int i, int ops) {
    cdsync(sc, FXP_CDTXOFF(i), sizeof(struct fxp_tx_slot), ops);
}
constexpr int SYNC_TO_CHIP = BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE;
constexpr int SYNC_FROM_CHIP = BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE;

// ---- Receive buffers: the descriptor at cluster + 2, the frame after it.

inline bus_dmamap_t rx_map(struct mbuf* m) { return static_cast<bus_dmamap_t>(m->m_owner); }
// Start of the cluster itself. It does not depend on m_data, which fxp_rfa_reset moves behind the
// descriptor.
inline uint8_t* rx_buf(struct mbuf* m) { return reinterpret_cast<uint8_t*>(m_ext_of(m)->ext_buf); }
inline struct fxp_rx_frame* rx_frame(struct mbuf* m) {
    return reinterpret_cast<struct fxp_rx_frame*>(rx_buf(m) + FXP_RXBUF_SLACK);
}
// The maps are created with a single segment, so segment 0 covers the whole cluster and one
// addition gives the descriptor's bus address.
inline uint32_t rx_frame_addr(struct mbuf* m) { return (uint32_t)rx_map(m)->dm_segs[0].ds_addr + FXP_RXBUF_SLACK; }
// Covers just the descriptor; the frame bytes behind it are synced separately, once their count is
// known.
inline void rx_sync_frame(struct fxp_dev_state* sc, struct mbuf* m, int ops) {
    bus_dmamap_sync(sc->dmat, rx_map(m), FXP_RXBUF_SLACK, (bus_size_t)sc->rfa_size, ops);
}

// Stores in little-endian order a byte at a time. The descriptor starts 2 bytes into the cluster,
// so its 32-bit fields do not fall on a 4-byte boundary and a plain word store could trap on some
// machines.
inline void put32_bytes(volatile uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Gives the buffer's descriptor back to the chip as the newest one.
void fxp_rfa_reset(struct fxp_dev_state* sc, struct mbuf* m) {
    // The frame lands right behind the descriptor, so m_data already points at the Ethernet header
    // when fxp_rxintr hands the cluster up.
    m->m_data = reinterpret_cast<char*>(rx_buf(m) + FXP_RXBUF_SLACK + sc->rfa_size);
    struct fxp_rx_frame* rfa = rx_frame(m);
    rfa->rfa_status = 0;
    // The newest buffer carries the end-of-list and suspend marks, so the receive unit halts there
    // instead of following the all-ones link. fxp_rfa_append takes the marks off when another
    // buffer comes behind it.
    rfa->rfa_control = FXP_RFA_CONTROL_EL | FXP_RFA_CONTROL_S;
    put32_bytes(rfa->link_addr, 0xffffffffu);
    put32_bytes(rfa->rbd_addr, 0xffffffffu);
    rfa->actual_size = 0;
    // Room left for the frame after the slack and the descriptor. fxp_rxintr computes the same
    // figure as bufmax and checks the chip's count against it.
    rfa->size = (uint16_t)(FXP_RXBUF_SIZE - sc->rfa_size - FXP_RXBUF_SLACK);
    if (sc->rfa_size == FXP_RFD_SIZE_EXT) {
        rfa->vlan_id = 0;
        rfa->rx_parse_stat = 0;
        rfa->rfa_csum_status = 0;
    }
    // The whole cluster: the chip writes the frame behind the descriptor.
    bus_dmamap_sync(sc->dmat, rx_map(m), 0, rx_map(m)->dm_mapsize, SYNC_TO_CHIP);
}

// Links the buffer behind the newest one and queues it.
void fxp_rfa_append(struct fxp_dev_state* sc, struct mbuf* m) {
    // An empty queue has no descriptor to link from; the buffer then becomes the head, whose
    // address fxp_intr gives to the receive unit.
    struct mbuf* tail = sc->rxq.ifq_tail;
    if (tail != nullptr) {
        rx_sync_frame(sc, tail, SYNC_FROM_CHIP);
        struct fxp_rx_frame* t = rx_frame(tail);
        // The link goes in before the marks come off: once they are gone the chip may follow it,
        // and it must find a real address there.
        put32_bytes(t->link_addr, rx_frame_addr(m));
        // 0x3fff clears the top two bits, end-of-list and suspend, and keeps the rest.
        t->rfa_control = (uint16_t)(t->rfa_control & 0x3fff);
        rx_sync_frame(sc, tail, SYNC_TO_CHIP);
    }
    if_enqueue_tail(&sc->rxq, m);
}

// The buffer must already be off rxq and have its map in m_owner. Whatever the cluster held is
// given up, since the chip may write to it from here on.
void fxp_rfa_recycle(struct fxp_dev_state* sc, struct mbuf* m) {
    fxp_rfa_reset(sc, m);
    fxp_rfa_append(sc, m);
}

// rxmaps works as a stack: entries from rxmap_idx upward are free, those below belong to queued
// buffers. A map given back may differ from the one taken from that entry, because fxp_add_rfabuf
// trades maps with the spare, so the entry is rewritten rather than just uncovered.
void fxp_rxmap_put(struct fxp_dev_state* sc, bus_dmamap_t map) { sc->rxmaps[--sc->rxmap_idx] = map; }

// Polls a command block's complete bit.
bool fxp_cb_wait(struct fxp_dev_state* sc, size_t off, size_t len, volatile uint16_t* status, int tries, int us) {
    // The wait is bounded by about tries times us microseconds: 1000 and 1 give a millisecond,
    // 10000 and 2 give 20 milliseconds. Each look needs a fresh sync, or the CPU could keep
    // reading a stale status.
    for (int i = 0; i < tries; i++) {
        cdsync(sc, off, len, SYNC_FROM_CHIP);
        if (*status & FXP_CB_STATUS_C) return true;
        delay((unsigned)us);
    }
    // One last look, for a block that completed during the final delay.
    cdsync(sc, off, len, SYNC_FROM_CHIP);
    return (*status & FXP_CB_STATUS_C) != 0;
}

// Starts the command unit on a stand-alone block.
void fxp_cu_start(struct fxp_dev_state* sc, size_t off) {
    // The general pointer belongs to the command being accepted, so the previous command must have
    // been taken before it is overwritten. The caller has filled and synced the block beforehand.
    fxp_scb_wait(sc);
    FXP_WRITE_4(sc, FXP_CSR_SCB_GENERAL, (uint32_t)FXP_CDADDR(sc, off));
    FXP_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_START);
}

// fxp_ioctl sleeps on sc while the transmit ring drains. The flag is dropped before the wakeup, so
// fxp_start takes packets again.
void fxp_wake_drainer(struct fxp_dev_state* sc) {
    if (sc->flags & FXPF_WAIT_DRAIN) {
        sc->flags &= ~FXPF_WAIT_DRAIN;
        wakeup(sc);
    }
}

}  // namespace

void fxp_scb_wait(struct fxp_dev_state* sc) {
    // The chip clears the command byte when it has accepted a command. If the tries run out, this
    // logs and returns all the same, and the caller goes on to write its command.
    int i = FXP_SCB_WAIT_TRIES;
    while (FXP_READ_1(sc, FXP_CSR_SCB_COMMAND) != 0 && --i > 0) delay(FXP_SCB_WAIT_US);
    if (i == 0) log(LOG_WARNING, "%s: WARNING: SCB timed out!\n", xname(sc));
}

// ---- Transmit.

void fxp_start(struct ifnet* ifp) {
    struct fxp_dev_state* sc = ifp_sc(ifp);
    struct fxp_dma_area* cd = sc->cd;

    // While fxp_ioctl waits for the ring to empty, new packets would keep it from doing so. They
    // stay on the interface queue, and IFF_OACTIVE holds off further calls until fxp_txintr or
    // fxp_init clears it.
    if (sc->flags & FXPF_WAIT_DRAIN) {
        ifp->if_flags |= IFF_OACTIVE;
        return;
    }
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;

    // Both values describe the ring before this batch: opending tells whether it was empty and
    // whether anything was added, and olast is the no-op on which the command unit is suspended.
    const int opending = sc->txpending;
    const int olast = sc->txlast;
    const bool offload = (sc->flags & FXPF_OFFLOAD_DESC) != 0;
    const int tbd_first = offload ? 1 : 0;  // the offload block takes the first place
    // Segments a packet may use. A padded packet has to stay one below this, because the pad takes
    // a descriptor too.
    const int tbd_max = FXP_NTXSEG - tbd_first;

    for (;;) {
        // The packet is polled, not removed. Every break before the dequeue below therefore leaves
        // it at the head of the queue for a later call.
        struct mbuf* m0 = if_snd_poll(ifp);
        if (m0 == nullptr) break;
        // txpending counts the closing no-ops as well as the packets, so the limit is on slots in
        // use, not on packets.
        if (sc->txpending >= FXP_TX_BATCH_MAX) {
            ifp->if_flags |= IFF_OACTIVE;
            break;
        }

        const int slot = FXP_NEXTTX(sc->txlast);
        struct fxp_tx_soft* txs = &sc->txs[slot];
        bus_dmamap_t map = txs->dmamap;
        // Read now because m0 may be replaced by a copy further down, and the copy does not carry
        // these flags.
        const uint32_t csum = m0->m_pkthdr.csum_flags;
        const bool pad = (csum & M_CSUM_IPv4) && m0->m_pkthdr.pktlen < FXP_PAD_IPV4_MIN;
        struct mbuf* m = nullptr;

        // A failed load, for instance of a chain with too many pieces, is answered by copying the
        // packet into one fresh mbuf and loading that.
        bool copy = bus_dmamap_load_mbuf(sc->dmat, map, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) != 0;
        // The pad takes a descriptor of its own, which a full map leaves no room for.
        if (!copy && pad && map->dm_nsegs >= tbd_max) {
            bus_dmamap_unload(sc->dmat, map);
            copy = true;
        }
        if (copy) {
            m = m_gethdr(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                log(LOG_ERR, "%s: unable to allocate Tx mbuf\n", xname(sc));
                break;
            }
            // Up to MHLEN bytes fit in the header mbuf itself; a longer packet needs a cluster.
            if (m0->m_pkthdr.pktlen > MHLEN) {
                m_clget(m, MBUF_NOWAIT);
                if ((m->m_flags & M_EXT) == 0) {
                    log(LOG_ERR, "%s: unable to allocate Tx cluster\n", xname(sc));
                    m_freem(m);
                    break;
                }
            }
            m_copydata(m0, 0, m0->m_pkthdr.pktlen, mtod(m, void*));
            m->m_pkthdr.pktlen = m->m_len = m0->m_pkthdr.pktlen;
            int error = bus_dmamap_load_mbuf(sc->dmat, map, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
            // Just the copy is freed here. The original is still on the interface queue.
            if (error) {
                log(LOG_ERR, "%s: unable to load Tx buffer, error = %d\n", xname(sc), error);
                m_freem(m);
                break;
            }
        }

        (void)if_snd_dequeue(ifp);

        bool vtag = false;
        uint16_t vid = 0;
        // The VLAN tag hangs on the original mbuf and m_copydata copies data alone, so it has to
        // be read before the original is freed below.
        if (sc->ec.ec_nvlans != 0) {
            struct m_tag* t = m_tag_find(m0, PACKET_TAG_VLAN, nullptr);
            if (t != nullptr) {
                vtag = true;
                vid = (uint16_t)*static_cast<uint32_t*>(m_tag_data(t));
            }
        }
        // From here m0 is whichever mbuf the map was loaded with. That is the one kept in the slot
        // for fxp_txintr to free.
        if (m != nullptr) {
            m_freem(m0);
            m0 = m;
        }

        struct fxp_tx_slot* tx = &cd->tx[slot];
        // Segments fill the descriptor places from tbd_first on, leaving the first one to the
        // offload block where there is one.
        int nd = tbd_first;
        for (int seg = 0; seg < map->dm_nsegs; seg++, nd++) {
            tx->tbd[nd].tb_addr = (uint32_t)map->dm_segs[seg].ds_addr;
            tx->tbd[nd].tb_size = (uint32_t)map->dm_segs[seg].ds_len;
        }
        // The filler comes from the pad bytes in the control area. A 30-byte packet gets a
        // descriptor for 37 - 30 = 7 bytes behind its own segments.
        if (pad) {
            tx->tbd[nd].tb_addr = (uint32_t)FXP_CDADDR(sc, FXP_CDOFF(pad));
            tx->tbd[nd].tb_size = (uint32_t)(FXP_PAD_IPV4_MIN - m0->m_pkthdr.pktlen);
            nd++;
        }

        bus_dmamap_sync(sc->dmat, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
        // The slot owns the mbuf from here until fxp_txintr, fxp_stop or fxp_destroy_maps unloads
        // the map and frees it.
        txs->mb = m0;
        tx->tx_hdr.cb_status = 0;
        // No suspend or interrupt bit is set on a packet: the no-op that closes the batch carries
        // both, which gives one requested interrupt per batch.
        tx->tx_hdr.cb_command = (uint16_t)(sc->txcmd | FXP_CB_COMMAND_SF);
        tx->tx_threshold = (uint8_t)tx_threshold;
        // Counts the packet's segments and the pad, but not the offload block.
        tx->tbd_number = (uint8_t)(nd - tbd_first);

        if (offload) {
            auto* ipcb = reinterpret_cast<volatile struct fxp_ipcb*>(&tx->tbd[0]);
            // The slot still holds the offload block of its previous packet, so each field is set
            // again even when nothing is requested.
            ipcb->ipcb_schedule_low = 0;
            ipcb->ipcb_ip_schedule = 0;
            ipcb->ipcb_ip_activation_high = 0;
            ipcb->ipcb_activation = FXP_IPCB_HARDWAREPARSING_ENABLE;
            ipcb->ipcb_vlan_id = 0;
            ipcb->ipcb_ip_header_offset = 0;
            ipcb->ipcb_tcp_header_offset = 0;
            uint8_t req = 0;
            if (csum & M_CSUM_IPv4) req |= FXP_IPCB_IP_CHECKSUM_ENABLE;
            if (csum & (M_CSUM_TCPv4 | M_CSUM_UDPv4)) req |= FXP_IPCB_TCPUDP_CHECKSUM_ENABLE;
            ipcb->ipcb_ip_activation_high = req;
            if (vtag) {
                // The tag goes to the chip with its bytes swapped: 0x0123 is stored as 0x2301.
                // fxp_rxintr undoes the same swap on receive.
                ipcb->ipcb_vlan_id = (uint16_t)((vid >> 8) | (vid << 8));
                ipcb->ipcb_activation = FXP_IPCB_HARDWAREPARSING_ENABLE | FXP_IPCB_INSERTVLAN_ENABLE;
            }
        }

        // The slot is complete, but the chip does not reach it yet: the command unit is held at
        // olast until that no-op loses its suspend bit below.
        txsync(sc, slot, SYNC_TO_CHIP);
        sc->txlast = slot;
        sc->txpending++;

        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }

    // Nothing was added, so the ring is left as it was and no resume is issued.
    if (sc->txpending == opending) return;

    // With nothing pending, reclaiming starts at the first slot of this batch. Otherwise txdirty
    // already points at the oldest unfinished slot and must stay.
    if (opending == 0) sc->txdirty = FXP_NEXTTX(olast);

    // One suspending no-op closes the batch and interrupts when reached.
    const int nop = FXP_NEXTTX(sc->txlast);
    struct fxp_tx_slot* tn = &cd->tx[nop];
    tn->tx_hdr.cb_status = 0;
    tn->tx_hdr.cb_command = FXP_CB_COMMAND_NOP | FXP_CB_COMMAND_S | FXP_CB_COMMAND_I;
    txsync(sc, nop, SYNC_TO_CHIP);
    // The no-op takes a slot and counts as pending. After initialisation txlast is the last slot,
    // so three packets take slots 0 to 2, the no-op takes 3, and txpending becomes 4.
    sc->txlast = nop;
    sc->txpending++;

    // The unit sleeps on the previous no-op until its suspend bit goes.
    struct fxp_tx_slot* to = &cd->tx[olast];
    // This has to follow the sync of the new no-op. Once the suspend bit is gone the unit can run
    // into the batch, and without a finished no-op at the end it would go on into stale slots.
    to->tx_hdr.cb_command = (uint16_t)(to->tx_hdr.cb_command & ~FXP_CB_COMMAND_S);
    txsync(sc, olast, SYNC_TO_CHIP);

    fxp_scb_wait(sc);
    FXP_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_RESUME);
    // Gives the batch five seconds before fxp_watchdog reinitialises the chip. fxp_txintr clears
    // the timer when the ring is empty.
    ifp->if_timer = 5;
}

void fxp_txintr(struct fxp_dev_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    // Cleared before any slot is looked at, so that the fxp_start call that follows in fxp_intr
    // can queue again.
    ifp->if_flags &= ~IFF_OACTIVE;

    int i = sc->txdirty;
    // Reclaims in ring order and stops at the first packet without its complete bit, where the
    // next call takes up again.
    while (sc->txpending > 0) {
        txsync(sc, i, SYNC_FROM_CHIP);
        struct fxp_tx_slot* tx = &sc->cd->tx[i];
        // A no-op holds no buffer and passes without a status check, so the one closing a batch is
        // released along with the last packet before it.
        if ((tx->tx_hdr.cb_command & FXP_CB_COMMAND_CMD_MASK) != FXP_CB_COMMAND_NOP &&
            (tx->tx_hdr.cb_status & FXP_CB_STATUS_C) == 0)
            break;
        struct fxp_tx_soft* txs = &sc->txs[i];
        if (txs->mb != nullptr) {
            bus_dmamap_sync(sc->dmat, txs->dmamap, 0, txs->dmamap->dm_mapsize, BUS_DMASYNC_POSTWRITE);
            bus_dmamap_unload(sc->dmat, txs->dmamap);
            m_freem(txs->mb);
            txs->mb = nullptr;
        }
        sc->txpending--;
        i = FXP_NEXTTX(i);
    }
    sc->txdirty = i;
    // Stops the watchdog once nothing is outstanding; with slots left over, the time set by
    // fxp_start keeps running.
    if (sc->txpending == 0) ifp->if_timer = 0;
}

// ---- Receive.

void fxp_rx_hwcksum(struct fxp_dev_state* sc, struct mbuf* m, const struct fxp_rx_frame* rfa, unsigned len) {
    struct ifnet* ifp = &sc->ec.ec_if;
    // Both stay zero unless the chip gave a usable result, which leaves the checking to the stack.
    uint32_t flags = 0, data = 0;

    if (sc->flags & FXPF_OFFLOAD_DESC) {
        // Without the parse bit the checksum status is not looked at.
        if (rfa->rfa_status & FXP_RFA_STATUS_PARSE) {
            const uint8_t cs = rfa->rfa_csum_status;
            if (cs & FXP_RFA_CSUM_IP_CHECKED) {
                flags |= M_CSUM_IPv4;
                if ((cs & FXP_RFA_CSUM_IP_VALID) == 0) flags |= M_CSUM_IPv4_BAD;
            }
            if (cs & FXP_RFA_CSUM_TCPUDP_CHECKED) {
                // One status bit serves both protocols, so both flags are set; the stack looks at
                // the one that fits the packet.
                flags |= M_CSUM_TCPv4 | M_CSUM_UDPv4;
                if ((cs & FXP_RFA_CSUM_TCPUDP_VALID) == 0) flags |= M_CSUM_TCP_UDP_BAD;
            }
        }
    } else if (sc->flags & FXPF_RX_CSUM_TRAILER) {
        // The chip sums everything after the IP header of an unfragmented
        // datagram that fills the frame exactly; the stack adds the rest.
        const uint8_t* f = mtod(m, const uint8_t*);
        // Each break leaves flags at zero, so a frame this code does not recognise goes up with no
        // claim about its checksum.
        do {
            if (len < ETHER_HDR_LEN + 20) break;
            if (f[12] != 0x08 || f[13] != 0x00) break;
            const uint8_t* ip = f + ETHER_HDR_LEN;
            if ((ip[0] >> 4) != 4) break;
            const unsigned hlen = (unsigned)(ip[0] & 0x0f) * 4;
            const unsigned tot = (unsigned)(ip[2] << 8 | ip[3]);
            // An exact length match rejects padded frames, whose padding is in the chip's sum. A
            // 40-byte datagram needs 54 bytes but arrives in a 60-byte frame, so it is left to the
            // stack.
            if (hlen < 20 || tot < hlen || len != tot + ETHER_HDR_LEN) break;
            // The mask 0x3f covers the more-fragments bit and the high offset bits but not
            // don't-fragment (0x40), so an ordinary datagram with that bit set passes.
            if ((ip[6] & 0x3f) != 0 || ip[7] != 0) break;  // more fragments, or an offset
            const unsigned plen = tot - hlen;
            // fxp_rxintr has taken the two trailer bytes off len, so they sit just past the frame.
            // For an actual size of 1516, len is 1514 and the sum is in bytes 1514 and 1515.
            const uint32_t sum = (uint32_t)(f[len] << 8 | f[len + 1]);
            if (ip[9] == 6) {
                if ((ifp->if_capenable & IFCAP_CSUM_TCPv4_Rx) == 0 || plen < 20) break;
                // The sum does not include the pseudo-header, and these flags tell the stack to
                // add it before judging the result.
                flags = M_CSUM_TCPv4 | M_CSUM_DATA | M_CSUM_NO_PSEUDOHDR;
                data = sum;
            } else if (ip[9] == 17) {
                if ((ifp->if_capenable & IFCAP_CSUM_UDPv4_Rx) == 0 || plen < 8) break;
                const uint8_t* uh = ip + hlen;
                if (uh[6] == 0 && uh[7] == 0) break;  // sent without a checksum
                flags = M_CSUM_UDPv4 | M_CSUM_DATA | M_CSUM_NO_PSEUDOHDR;
                data = sum;
            }
        } while (false);
    }
    m->m_pkthdr.csum_flags = flags;
    m->m_pkthdr.csum_data = data;
}

// The fresh cluster is loaded into the spare map before rxmap lets its
// buffer go (unload says it has one): on failure rxmap and its old buffer
// are as they were, for the caller to recycle or return.
int fxp_add_rfabuf(struct fxp_dev_state* sc, bus_dmamap_t rxmap, int unload) {
    // With unload zero, rxmap is empty and is loaded directly. Otherwise the spare takes part, and
    // rxmap is passed by address because it may come back naming a different map.
    const struct rxbuf_fresh f = rxbuf_replace(sc->dmat, &rxmap, unload ? &sc->rxspare : nullptr);
    if (f.m == nullptr) {
        if (f.error != ENOBUFS)
            kern::printf("%s: can't load rx DMA map %d, error = %d\n", xname(sc), sc->rxq.ifq_len, f.error);
        return f.error;
    }
    struct mbuf* m = f.m;
    // The owner must be set before the recycle below, which finds the buffer's map, and through it
    // the bus address, in m_owner.
    m->m_owner = rxmap;
    m->m_len = m->m_pkthdr.pktlen = (int)m_ext_of(m)->ext_size;
    fxp_rfa_recycle(sc, m);
    return 0;
}

// The receive unit must not be running, since the clusters it writes to are freed here. The
// fxp_stop and fxp_init paths have reset the chip before they call this.
void fxp_rxdrain(struct fxp_dev_state* sc) {
    struct mbuf* m;
    while ((m = if_dequeue(&sc->rxq)) != nullptr) {
        bus_dmamap_t map = rx_map(m);
        bus_dmamap_unload(sc->dmat, map);
        // Returning every map brings rxmap_idx back down, so a later fxp_init can take them all
        // again.
        fxp_rxmap_put(sc, map);
        m->m_owner = nullptr;
        m_freem(m);
    }
}

// Not inlined: the benchmark profiles it as the receive path.
__attribute__((noinline)) int fxp_rxintr(struct fxp_dev_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    const bool vlan_mtu = (sc->ec.ec_capenable & ETHERCAP_VLAN_MTU) != 0;
    // The capacity fxp_rfa_reset wrote into the descriptor.
    const int bufmax = FXP_RXBUF_SIZE - sc->rfa_size - FXP_RXBUF_SLACK;
    int restart = 0;

    struct mbuf* m;
    // Completed buffers leave at the head and a recycled or fresh one joins at the tail on each
    // path through the loop, so the list keeps its length even when memory runs out.
    while ((m = sc->rxq.ifq_head) != nullptr) {
        rx_sync_frame(sc, m, SYNC_FROM_CHIP);
        struct fxp_rx_frame* rfa = rx_frame(m);
        const uint16_t status = rfa->rfa_status;
        // Looked at before the complete bit, so that a restart is also reported when the loop
        // stops at this descriptor.
        if (status & FXP_RFA_STATUS_RNR) restart = 1;
        if ((status & FXP_RFA_STATUS_C) == 0) break;

        (void)if_dequeue(&sc->rxq);
        bus_dmamap_t map = rx_map(m);

        // The size is the chip's word: it cannot exceed the buffer it was given.
        const int actual = rfa->actual_size & FXP_RFA_SIZE_MASK;
        if (actual > bufmax) {
            ifp->if_ierrors++;
            fxp_rfa_recycle(sc, m);
            continue;
        }
        bus_dmamap_sync(sc->dmat, map, (bus_size_t)(FXP_RXBUF_SLACK + sc->rfa_size), (bus_size_t)actual,
                        BUS_DMASYNC_POSTREAD);
        int len = actual;
        // The last two bytes are the chip's checksum, not frame data. fxp_rx_hwcksum still reads
        // them, just past len.
        if (sc->flags & FXPF_RX_CSUM_TRAILER) len -= 2;

        if (len < ETHER_HDR_LEN || (vlan_mtu && (status & FXP_RFA_STATUS_ERRMASK))) {
            fxp_rfa_recycle(sc, m);
            continue;
        }
        // A frame longer than the interface takes is a giant, never a
        // prefix of one handed up.
        if (len > (int)(ETHER_MAX_LEN - ETHER_CRC_LEN) + (vlan_mtu ? ETHER_VLAN_ENCAP_LEN : 0)) {
            // With 1518 for the maximum and 4 for the CRC, the limit is 1514 bytes, or 1518 when
            // the VLAN MTU is enabled.
            ifp->if_ierrors++;
            fxp_rfa_recycle(sc, m);
            continue;
        }

        struct m_tag* vtag = nullptr;
        if ((sc->flags & FXPF_OFFLOAD_DESC) && (status & FXP_RFA_STATUS_VLAN)) {
            // The tag is allocated while the cluster can still be recycled. Failures further on
            // free it again before they go on to the next frame.
            vtag = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), MBUF_NOWAIT);
            if (vtag == nullptr) {
                ifp->if_ierrors++;
                fxp_rfa_recycle(sc, m);
                continue;
            }
            const uint16_t v = rfa->vlan_id;
            *static_cast<uint32_t*>(m_tag_data(vtag)) = (uint32_t)(uint16_t)((v >> 8) | (v << 8));
        }

        m->m_pkthdr.csum_flags = 0;
        m->m_pkthdr.csum_data = 0;
        if (ifp->if_capenable & (IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx))
            fxp_rx_hwcksum(sc, m, rfa, (unsigned)len);

        struct mbuf* up;
        // Either the frame is copied and its cluster stays with the ring, or the cluster goes up
        // and a fresh one takes its place.
        if (fxp_copy_small && len <= FXP_COPY_SMALL_MAX) {
            up = m_gethdr(MBUF_NOWAIT, MT_DATA);
            if (up == nullptr) {
                if (vtag != nullptr) m_tag_free(vtag);
                ifp->if_ierrors++;
                fxp_rfa_recycle(sc, m);
                continue;
            }
            // Data and checksum results are taken before the recycle, which hands the cluster back
            // to the chip.
            memcpy(mtod(up, void*), mtod(m, const void*), (size_t)len);
            up->m_pkthdr.csum_flags = m->m_pkthdr.csum_flags;
            up->m_pkthdr.csum_data = m->m_pkthdr.csum_data;
            fxp_rfa_recycle(sc, m);
        } else {
            if (fxp_add_rfabuf(sc, map, 1) != 0) {
                // The old cluster, still loaded, goes back on the list.
                if (vtag != nullptr) m_tag_free(vtag);
                ifp->if_ierrors++;
                fxp_rfa_recycle(sc, m);
                continue;
            }
            up = m;
            // The map no longer belongs to this cluster, so the mbuf must not go up the stack
            // still pointing at it.
            up->m_owner = nullptr;
        }
        if (vtag != nullptr) m_tag_prepend(up, vtag);
        // Sets the true frame length in place of the cluster size that fxp_add_rfabuf stored.
        up->m_len = up->m_pkthdr.pktlen = len;
        up->m_pkthdr.rcvif = ifp;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, up);
        (*ifp->if_input)(ifp, up);
    }
    // The loop stopped at a descriptor the chip still owns, and its sync for the CPU has to be
    // reversed.
    if (sc->rxq.ifq_head != nullptr) rx_sync_frame(sc, sc->rxq.ifq_head, SYNC_TO_CHIP);
    return restart;
}

// ---- Interrupts and the watchdog.

int fxp_intr(void* arg) {
    struct fxp_dev_state* sc = static_cast<struct fxp_dev_state*>(arg);
    struct ifnet* ifp = &sc->ec.ec_if;

    // Zero tells the interrupt code this device did not raise the interrupt, and no register is
    // read while the chip is disabled.
    if (!device_is_active(sc->dev) || !FXP_IS_ENABLED(sc)) return 0;

    uint8_t statack;
    // With the interface down the rings may be empty or half torn down, so a pending cause is
    // acknowledged and claimed but not served.
    if ((ifp->if_flags & IFF_RUNNING) == 0) {
        statack = FXP_READ_1(sc, FXP_CSR_SCB_STATACK);
        if (statack == 0) return 0;
        FXP_WRITE_1(sc, FXP_CSR_SCB_STATACK, statack);
        return 1;
    }

    int claimed = 0;
    uint8_t last = 0;
    while ((statack = FXP_READ_1(sc, FXP_CSR_SCB_STATACK)) != 0) {
        claimed = 1;
        last = statack;
        // Acknowledged before the work is done: an event that arrives meanwhile sets its bit again
        // and the loop takes another turn.
        FXP_WRITE_1(sc, FXP_CSR_SCB_STATACK, statack);

        // fxp_init raises the software interrupt on purpose, so the first start of the receive
        // unit takes the same path as a restart after it ran out of buffers.
        int restart = (statack & (FXP_SCB_STATACK_RNR | FXP_SCB_STATACK_SWI)) != 0;
        if (statack & (FXP_SCB_STATACK_FR | FXP_SCB_STATACK_RNR | FXP_SCB_STATACK_SWI)) restart |= fxp_rxintr(sc);
        if (statack & (FXP_SCB_STATACK_CX | FXP_SCB_STATACK_CNA)) {
            fxp_txintr(sc);
            fxp_start(ifp);
            // fxp_start queues nothing while the drain flag is set, so the ring stays empty until
            // the sleeper in fxp_ioctl has run. The flag is left for the sleeper to clear.
            if (sc->txpending == 0 && (sc->flags & FXPF_WAIT_DRAIN)) wakeup(sc);
        }
        // fxp_rxintr has removed the finished buffers, so the head is the first one the chip can
        // fill.
        if (restart && sc->rxq.ifq_head != nullptr) {
            fxp_scb_wait(sc);
            // The unit is aborted before it gets a new start address, and each command waits for
            // the one before it to be accepted.
            FXP_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_RU_ABORT);
            fxp_scb_wait(sc);
            FXP_WRITE_4(sc, FXP_CSR_SCB_GENERAL, rx_frame_addr(sc->rxq.ifq_head));
            FXP_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_RU_START);
        }
    }
    if (claimed) _rnd_add_uint32(&sc->rnd_source, last);
    return claimed;
}

void fxp_watchdog(struct ifnet* ifp) {
    struct fxp_dev_state* sc = ifp_sc(ifp);
    log(LOG_ERR, "%s: device timeout\n", xname(sc));
    // The reinitialisation that follows resets the chip and frees the packets still on the ring.
    ifp->if_oerrors++;
    (void)fxp_init(ifp);
}

// ---- Attach and detach.

namespace {

void fxp_destroy_maps(struct fxp_dev_state* sc) {
    // The drain must come first. Entries of rxmaps below rxmap_idx can be out of date after trades
    // with the spare, and destroying by them could hit one map twice and miss another.
    fxp_rxdrain(sc);
    for (int i = 0; i < FXP_NRFABUFS; i++)
        if (sc->rxmaps[i] != nullptr) {
            bus_dmamap_destroy(sc->dmat, sc->rxmaps[i]);
            sc->rxmaps[i] = nullptr;
        }
    if (sc->rxspare != nullptr) {
        bus_dmamap_destroy(sc->dmat, sc->rxspare);
        sc->rxspare = nullptr;
    }
    for (int i = 0; i < FXP_NTXSLOTS; i++) {
        struct fxp_tx_soft* txs = &sc->txs[i];
        // The null checks let fxp_attach call this after creating just some of the maps.
        if (txs->mb != nullptr) {
            bus_dmamap_unload(sc->dmat, txs->dmamap);
            m_freem(txs->mb);
            txs->mb = nullptr;
        }
        if (txs->dmamap != nullptr) {
            bus_dmamap_destroy(sc->dmat, txs->dmamap);
            txs->dmamap = nullptr;
        }
    }
}

}  // namespace

void fxp_attach(struct fxp_dev_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    int error, rseg, i;
    void* kva = nullptr;
    uint8_t enaddr[ETHER_ADDR_LEN] = {};
    const bool offload = (sc->flags & FXPF_OFFLOAD_DESC) != 0;

    callout_init(&sc->tick_ch, 0);
    // The offload choice made here fixes both the transmit command and the size of the receive
    // descriptor, on which all later buffer offsets depend.
    sc->txcmd = offload ? FXP_CB_COMMAND_IPCBXMIT : FXP_CB_COMMAND_XMIT;
    sc->rfa_size = offload ? FXP_RFD_SIZE_EXT : FXP_RFD_SIZE;

    // One physical segment holds every block shared with the chip, so each block's bus address is
    // the area's address plus its offset.
    if ((error = bus_dmamem_alloc(sc->dmat, sizeof(struct fxp_dma_area), PAGE_SIZE, 0, &sc->cdseg, 1, &rseg, 0)) !=
        0) {
        aprint_error_dev(sc->dev, "unable to allocate control data, error = %d\n", error);
        goto fail_0;
    }
    if ((error = bus_dmamem_map(sc->dmat, &sc->cdseg, rseg, sizeof(struct fxp_dma_area), &kva, BUS_DMA_COHERENT)) !=
        0) {
        aprint_error_dev(sc->dev, "unable to map control data, error = %d\n", error);
        goto fail_1;
    }
    sc->cd = static_cast<struct fxp_dma_area*>(kva);
    memset(kva, 0, sizeof(struct fxp_dma_area));
    if ((error = bus_dmamap_create(sc->dmat, sizeof(struct fxp_dma_area), 1, sizeof(struct fxp_dma_area), 0, 0,
                                   &sc->cddmamap)) != 0) {
        sc->cddmamap = nullptr;
        aprint_error_dev(sc->dev, "unable to create control data DMA map, error = %d\n", error);
        goto fail_2;
    }
    if ((error = bus_dmamap_load(sc->dmat, sc->cddmamap, kva, sizeof(struct fxp_dma_area), nullptr, 0)) != 0) {
        aprint_error_dev(sc->dev, "can't load control data DMA map, error = %d\n", error);
        goto fail_3;
    }

    for (i = 0; i < FXP_NTXSLOTS; i++) {
        // With offload the map is limited to FXP_NTXSEG_OFFLOAD segments, as the offload block
        // occupies a descriptor place in the slot.
        if ((error = bus_dmamap_create(sc->dmat, FXP_TXBUF_SIZE, offload ? FXP_NTXSEG_OFFLOAD : FXP_NTXSEG,
                                       FXP_TXBUF_SIZE, 0, 0, &sc->txs[i].dmamap)) != 0) {
            sc->txs[i].dmamap = nullptr;
            aprint_error_dev(sc->dev, "unable to create tx DMA map %d, error = %d\n", i, error);
            goto fail_4;
        }
    }
    for (i = 0; i < FXP_NRFABUFS; i++) {
        if ((error = bus_dmamap_create(sc->dmat, MCLBYTES, 1, MCLBYTES, 0, 0, &sc->rxmaps[i])) != 0) {
            sc->rxmaps[i] = nullptr;
            aprint_error_dev(sc->dev, "unable to create rx DMA map %d, error = %d\n", i, error);
            goto fail_4;
        }
    }
    // The extra map lets fxp_add_rfabuf load a new cluster while the old one is still mapped, so a
    // failed load costs nothing.
    if ((error = bus_dmamap_create(sc->dmat, MCLBYTES, 1, MCLBYTES, 0, 0, &sc->rxspare)) != 0) {
        sc->rxspare = nullptr;
        aprint_error_dev(sc->dev, "unable to create rx DMA map %d, error = %d\n", FXP_NRFABUFS, error);
        goto fail_4;
    }
    sc->rxmap_idx = 0;
    sc->rxq.ifq_maxlen = FXP_NRFABUFS;

    fxp_get_info(sc, enaddr);
    aprint_normal_dev(sc->dev, "Ethernet address %s\n", ether_sprintf(enaddr));
    {
        // The search ends at the matching device or at the entry marked -1, whose init routine
        // then serves as the default.
        const struct fxp_phytype* fp = fxp_phytype_table;
        while (fp->fp_phy != -1 && fp->fp_phy != sc->phy_primary_device) fp++;
        (*fp->fp_init)(sc);
    }

    strlcpy(ifp->if_xname, device_xname(sc->dev), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = fxp_ioctl;
    ifp->if_start = fxp_start;
    ifp->if_watchdog = fxp_watchdog;
    ifp->if_init = fxp_init;
    ifp->if_stop = fxp_stop;
    if (offload) {
        ifp->if_capabilities |= IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_IPv4_Tx | IFCAP_CSUM_TCPv4_Rx |
                                IFCAP_CSUM_TCPv4_Tx | IFCAP_CSUM_UDPv4_Rx | IFCAP_CSUM_UDPv4_Tx;
        sc->ec.ec_capabilities |= ETHERCAP_VLAN_HWTAGGING;
    } else if (sc->flags & FXPF_RX_CSUM_TRAILER) {
        // These chips supply a plain sum for received frames, so TCP and UDP receive are offered
        // but no transmit offload and no IPv4 header check.
        ifp->if_capabilities |= IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx;
    }
    sc->ec.ec_capabilities |= ETHERCAP_VLAN_MTU;

    if_attach(ifp);
    ether_ifattach(ifp, enaddr);
    rnd_attach_source(&sc->rnd_source, device_xname(sc->dev), RND_TYPE_NET,
                      RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_TIME);
    // Set last: fxp_detach does nothing without it, because a failed attach has already released
    // its own resources below.
    sc->flags |= FXPF_ATTACHED;
    return;

// The labels fall through in reverse order of acquisition, so each entry point releases what had
// been set up before the failure.
fail_4:
    fxp_destroy_maps(sc);
    bus_dmamap_unload(sc->dmat, sc->cddmamap);
fail_3:
    bus_dmamap_destroy(sc->dmat, sc->cddmamap);
    sc->cddmamap = nullptr;
fail_2:
    bus_dmamem_unmap(sc->dmat, kva, sizeof(struct fxp_dma_area));
    sc->cd = nullptr;
fail_1:
    bus_dmamem_free(sc->dmat, &sc->cdseg, 1);
fail_0:
    callout_destroy(&sc->tick_ch);
}

int fxp_activate(device_t self, int act) {
    struct fxp_dev_state* sc = static_cast<struct fxp_dev_state*>(device_private(self));
    switch (act) {
        case DEVICE_DEACTIVATE: if_deactivate(&sc->ec.ec_if); return 0;
        default: return EOPNOTSUPP;
    }
}

int fxp_detach(struct fxp_dev_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    if ((sc->flags & FXPF_ATTACHED) == 0) return 0;
    {
        splnet_scope g;
        // Resets the chip and drains the receive list before any memory goes away.
        fxp_stop(ifp, 1);
    }
    // The tick reads the statistics in the control area, so it has to be finished before that area
    // is unmapped.
    callout_halt(&sc->tick_ch, nullptr);
    callout_destroy(&sc->tick_ch);
    if (sc->flags & FXPF_MII) mii_detach(&sc->mii, MII_PHY_ANY, MII_OFFSET_ANY);
    ifmedia_delete_instance(&sc->mii.media, IFM_INST_ANY);
    rnd_detach_source(&sc->rnd_source);
    ether_ifdetach(ifp);
    if_detach(ifp);

    // Comes after the interface is detached, when the stack can no longer queue packets on these
    // maps.
    fxp_destroy_maps(sc);
    bus_dmamap_unload(sc->dmat, sc->cddmamap);
    bus_dmamap_destroy(sc->dmat, sc->cddmamap);
    sc->cddmamap = nullptr;
    bus_dmamem_unmap(sc->dmat, sc->cd, sizeof(struct fxp_dma_area));
    sc->cd = nullptr;
    bus_dmamem_free(sc->dmat, &sc->cdseg, 1);
    sc->flags &= ~FXPF_ATTACHED;
    return 0;
}

// ---- Enable, disable.

int fxp_enable(struct fxp_dev_state* sc) {
    if (!sc->enabled && sc->enable != nullptr) {
        if ((*sc->enable)(sc) != 0) {
            log(LOG_ERR, "%s: device enable failed\n", xname(sc));
            return EIO;
        }
    }
    // Set even without an enable hook; such a device counts as enabled from its first
    // initialisation on.
    sc->enabled = true;
    return 0;
}

void fxp_disable(struct fxp_dev_state* sc) {
    // Without a disable hook nothing is switched off, and enabled stays true.
    if (sc->enabled && sc->disable != nullptr) {
        (*sc->disable)(sc);
        sc->enabled = false;
    }
}

// ---- Initialisation and stop.

void fxp_mc_setup(struct fxp_dev_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    struct fxp_cb_mcs* mcs = &sc->cd->mcs;

    // No address list is loaded in this case. fxp_init picks up IFF_ALLMULTI for the configure
    // command, which is why it calls this routine before building that command.
    if (ifp->if_flags & IFF_PROMISC) {
        ifp->if_flags |= IFF_ALLMULTI;
        return;
    }
    ifp->if_flags &= ~IFF_ALLMULTI;

    int n = 0;
    for (struct ether_multi* enm = sc->ec.ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next) {
        // The filter takes single addresses, at most FXP_NMCADDRS of them. A range or one address
        // too many falls back to receiving all multicast.
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0 || n == FXP_NMCADDRS) {
            ifp->if_flags |= IFF_ALLMULTI;
            return;
        }
        for (int k = 0; k < ETHER_ADDR_LEN; k++) mcs->mc_addr[n][k] = enm->enm_addrlo[k];
        n++;
    }

    mcs->cb_hdr.cb_status = 0;
    mcs->cb_hdr.cb_command = FXP_CB_COMMAND_MCAS | FXP_CB_COMMAND_EL;
    mcs->cb_hdr.link_addr = (uint32_t)FXP_CDTXADDR(sc, FXP_NEXTTX(sc->txlast));
    // The count is in bytes: three addresses give 18.
    mcs->mc_cnt = (uint16_t)(n * ETHER_ADDR_LEN);
    cdsync(sc, FXP_CDOFF(mcs), sizeof(struct fxp_cb_mcs), SYNC_TO_CHIP);

    int i;
    // The block cannot be started while the command unit is working on another one; allow it about
    // 100 microseconds to finish.
    for (i = 0; i < 100 && FXP_SCB_CUS(sc) == FXP_SCB_CUS_ACTIVE; i++) delay(1);
    if (FXP_SCB_CUS(sc) == FXP_SCB_CUS_ACTIVE) {
        log(LOG_WARNING, "%s: line %d: command queue timeout\n", xname(sc), 2288);
        return;
    }
    fxp_cu_start(sc, FXP_CDOFF(mcs));
    if (!fxp_cb_wait(sc, FXP_CDOFF(mcs), sizeof(struct fxp_cb_hdr), &mcs->cb_hdr.cb_status, 1000, 1))
        log(LOG_WARNING, "%s: line %d: dmasync timeout\n", xname(sc), 2311);
}

void fxp_load_ucode(struct fxp_dev_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    struct fxp_cb_ucode* cbp = &sc->cd->ucode;

    // A reset loses the microcode, and fxp_stop clears this flag with it, so one load is done per
    // reset.
    if (sc->flags & FXPF_MICROCODE_IN) return;
    // Loading is optional and chosen with the link0 flag. Zeroing the recorded values makes a
    // later load log its settings again.
    if ((ifp->if_flags & IFF_LINK0) == 0) {
        sc->int_delay = 0;
        sc->bundle_max = 0;
        return;
    }
    const struct fxp_ucode* uc = ucode_table;
    while (uc->revision != 0 && uc->revision != sc->rev) uc++;
    // The table ends at revision 0. A chip with no match simply runs without microcode.
    if (uc->revision == 0 || uc->ucode == nullptr || uc->length > FXP_UCODE_WORDS) return;

    cbp->cb_hdr.cb_status = 0;
    cbp->cb_hdr.cb_command = FXP_CB_COMMAND_UCODE | FXP_CB_COMMAND_EL;
    cbp->cb_hdr.link_addr = 0xffffffffu;
    for (int i = 0; i < uc->length; i++) cbp->ucode[i] = uc->ucode[i];
    // Offset 0 means the image has no such parameter. Otherwise the low 16 bits of the word are
    // replaced and the high half is kept.
    if (uc->int_delay_offset)
        cbp->ucode[uc->int_delay_offset] =
            (cbp->ucode[uc->int_delay_offset] & 0xffff0000u) | (uint16_t)(fxp_int_delay + fxp_int_delay / 2);
    if (uc->bundle_max_offset)
        cbp->ucode[uc->bundle_max_offset] =
            (cbp->ucode[uc->bundle_max_offset] & 0xffff0000u) | (uint16_t)fxp_bundle_max;
    cdsync(sc, FXP_CDOFF(ucode), sizeof(struct fxp_cb_ucode), SYNC_TO_CHIP);

    fxp_cu_start(sc, FXP_CDOFF(ucode));
    if (!fxp_cb_wait(sc, FXP_CDOFF(ucode), sizeof(struct fxp_cb_hdr), &cbp->cb_hdr.cb_status, 10000, 2)) {
        // The loaded flag stays clear after a time-out, so the next initialisation tries again.
        sc->int_delay = 0;
        sc->bundle_max = 0;
        log(LOG_WARNING, "%s: timeout loading microcode\n", xname(sc));
        return;
    }
    // Reloads happen at every initialisation; the message appears only when a setting differs from
    // the one recorded.
    if (sc->int_delay != fxp_int_delay || sc->bundle_max != fxp_bundle_max) {
        sc->int_delay = fxp_int_delay;
        sc->bundle_max = fxp_bundle_max;
        log(LOG_INFO, "%s: Microcode loaded: int delay: %d usec, max bundle: %d\n", xname(sc), sc->int_delay,
            uc->bundle_max_offset ? sc->bundle_max : 0);
    }
    sc->flags |= FXPF_MICROCODE_IN;
}

int fxp_init(struct ifnet* ifp) {
    struct fxp_dev_state* sc = ifp_sc(ifp);
    struct fxp_dma_area* cd = sc->cd;
    int error;

    if ((error = fxp_enable(sc)) != 0) goto fail;

    // Resets the chip and frees the transmit buffers but, with disable zero, keeps the receive
    // buffers on their list.
    fxp_stop(ifp, 0);
    sc->flags &= ~FXPF_WAIT_DRAIN;

    fxp_scb_wait(sc);
    // Both unit bases are zero, so the block and descriptor addresses written later are plain
    // 32-bit bus addresses.
    FXP_WRITE_4(sc, FXP_CSR_SCB_GENERAL, 0);
    FXP_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_BASE);
    fxp_scb_wait(sc);
    FXP_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_RU_BASE);

    fxp_mc_setup(sc);

    {
        fxp_config_req req;
        req.flags = sc->flags;
        req.revision = (uint8_t)sc->rev;
        req.promisc = (ifp->if_flags & IFF_PROMISC) != 0;
        req.allmulti = (ifp->if_flags & IFF_ALLMULTI) != 0;
        req.vlan_mtu = (sc->ec.ec_capenable & ETHERCAP_VLAN_MTU) != 0;

        // Gives the chip its statistics buffer once; the dump command in fxp_tick then needs no
        // address.
        cdsync(sc, FXP_CDOFF(stats), FXP_STATS_BYTES, BUS_DMASYNC_PREREAD);
        fxp_scb_wait(sc);
        FXP_WRITE_4(sc, FXP_CSR_SCB_GENERAL, (uint32_t)FXP_CDADDR(sc, FXP_CDOFF(stats)));
        FXP_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_DUMP_ADR);

        struct fxp_cb_config* cbp = &cd->config;
        for (size_t k = 0; k < sizeof(struct fxp_cb_config); k++)
            reinterpret_cast<volatile uint8_t*>(cbp)[k] = 0;
        fxp_load_ucode(sc);
        if (ifp->if_flags & IFF_LINK1)
            sc->flags |= FXPF_IDLE_REINIT;
        else
            sc->flags &= ~FXPF_IDLE_REINIT;
        // The flags are taken again because the microcode load and the link1 setting may have
        // changed them since the request was first filled in.
        req.flags = sc->flags;

        uint8_t bytes[FXP_CONFIG_BYTES];
        fxp_config_fill(bytes, req);
        cbp->cb_hdr.cb_status = 0;
        cbp->cb_hdr.cb_command = FXP_CB_COMMAND_CONFIG | FXP_CB_COMMAND_EL;
        cbp->cb_hdr.link_addr = 0xffffffffu;
        for (int k = 0; k < FXP_CONFIG_BYTES; k++) cbp->bytes[k] = bytes[k];
        cdsync(sc, FXP_CDOFF(config), sizeof(struct fxp_cb_config), SYNC_TO_CHIP);
        fxp_cu_start(sc, FXP_CDOFF(config));
        if (!fxp_cb_wait(sc, FXP_CDOFF(config), sizeof(struct fxp_cb_hdr), &cbp->cb_hdr.cb_status, 1000, 1)) {
            log(LOG_WARNING, "%s: line %d: dmasync timeout\n", xname(sc), 1883);
            return ETIMEDOUT;
        }
    }

    {
        struct fxp_cb_ias* ias = &cd->ias;
        ias->cb_hdr.cb_status = 0;
        ias->cb_hdr.cb_command = FXP_CB_COMMAND_IAS | FXP_CB_COMMAND_EL;
        ias->cb_hdr.link_addr = 0xffffffffu;
        // The address comes from the interface, not the EEPROM, so a changed link address takes
        // effect at the next initialisation.
        const uint8_t* ea = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
        for (int k = 0; k < ETHER_ADDR_LEN; k++) ias->macaddr[k] = ea[k];
        cdsync(sc, FXP_CDOFF(ias), sizeof(struct fxp_cb_ias), SYNC_TO_CHIP);
        fxp_cu_start(sc, FXP_CDOFF(ias));
        // Bounded, unlike the chip's own promise: a wedged unit must not hang the caller.
        if (!fxp_cb_wait(sc, FXP_CDOFF(ias), sizeof(struct fxp_cb_hdr), &ias->cb_hdr.cb_status, 1000, 1)) {
            log(LOG_WARNING, "%s: individual address setup timeout\n", xname(sc));
            return ETIMEDOUT;
        }
    }

    {
        const bus_addr_t tbd_off = (sc->flags & FXPF_INLINE_BUFFERS) ? 32 : 16;
        for (int i = 0; i < FXP_NTXSLOTS; i++) {
            volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&cd->tx[i]);
            for (size_t k = 0; k < sizeof(struct fxp_tx_slot); k++) p[k] = 0;
            // Every slot starts as a suspending no-op linked to the next, the last one back to
            // slot 0.
            cd->tx[i].tx_hdr.cb_command = FXP_CB_COMMAND_NOP | FXP_CB_COMMAND_S;
            cd->tx[i].tx_hdr.link_addr = (uint32_t)FXP_CDTXADDR(sc, FXP_NEXTTX(i));
            cd->tx[i].tbd_array_addr = (uint32_t)(FXP_CDTXADDR(sc, i) + tbd_off);
        }
        cdsync(sc, FXP_CDTXOFF(0), sizeof(struct fxp_tx_slot) * FXP_NTXSLOTS, SYNC_TO_CHIP);
        sc->txpending = 0;
        sc->txdirty = 0;
        // Makes slot 0 the first one fxp_start fills and the last slot the no-op it releases.
        sc->txlast = FXP_NTXSLOTS - 1;
    }

    sc->rxq.ifq_maxlen = FXP_NRFABUFS;
    // Tops the list up. After a reinitialisation the buffers are normally still there and the loop
    // ends at once.
    while (sc->rxq.ifq_len < FXP_NRFABUFS) {
        bus_dmamap_t map = sc->rxmaps[sc->rxmap_idx++];
        if ((error = fxp_add_rfabuf(sc, map, 0)) != 0) {
            log(LOG_ERR, "%s: unable to allocate or map rx buffer %d, error = %d\n", xname(sc), sc->rxq.ifq_len,
                error);
            // The failed map goes back first, in the reverse of the order it was taken, before the
            // drain returns the others.
            fxp_rxmap_put(sc, map);
            fxp_rxdrain(sc);
            goto fail;
        }
    }

    sc->rx_idle = 0;
    // The unit runs the no-op in the last slot and suspends on it, which is the state fxp_start
    // expects to resume from.
    fxp_cu_start(sc, FXP_CDTXOFF(sc->txlast));

    if (sc->flags & FXPF_MII) {
        if ((error = mii_ifmedia_change(&sc->mii)) != 0) goto fail;
    }

    // Must be set before the software interrupt is requested: with it clear fxp_intr would
    // acknowledge the interrupt and not start the receive unit.
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    // The handler starts the receive unit at the head of the list.
    FXP_WRITE_1(sc, FXP_CSR_SCB_INTRCNTL, FXP_SCB_INTRCNTL_REQUEST_SWI);
    callout_reset(&sc->tick_ch, hz, fxp_tick, sc);
    fxp_start(ifp);
    return 0;

fail:
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    log(LOG_ERR, "%s: interface not running\n", xname(sc));
    return error;
}

void fxp_stop(struct ifnet* ifp, int disable) {
    struct fxp_dev_state* sc = ifp_sc(ifp);

    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    callout_stop(&sc->tick_ch);
    if (sc->flags & FXPF_MII) mii_down(&sc->mii);
    // The reset below wipes the microcode, so the next fxp_init has to load it again.
    sc->flags &= ~FXPF_MICROCODE_IN;

    // The chip must be halted before the mbufs are freed, or it could still be reading from them.
    FXP_WRITE_4(sc, FXP_CSR_PORT, FXP_PORT_SOFTWARE_RESET);
    delay(50);

    for (int i = 0; i < FXP_NTXSLOTS; i++) {
        struct fxp_tx_soft* txs = &sc->txs[i];
        if (txs->mb != nullptr) {
            bus_dmamap_sync(sc->dmat, txs->dmamap, 0, txs->dmamap->dm_mapsize, BUS_DMASYNC_POSTWRITE);
            bus_dmamap_unload(sc->dmat, txs->dmamap);
            m_freem(txs->mb);
            txs->mb = nullptr;
        }
    }
    sc->txpending = 0;
    // A multicast change waiting for the ring has nothing left to wait for.
    fxp_wake_drainer(sc);

    // A plain restart skips this and reuses the receive buffers.
    if (disable) {
        fxp_rxdrain(sc);
        fxp_disable(sc);
    }
}

// ---- The tick.

void fxp_tick(void* arg) {
    struct fxp_dev_state* sc = static_cast<struct fxp_dev_state*>(arg);
    struct ifnet* ifp = &sc->ec.ec_if;
    volatile uint32_t* st = sc->cd->stats;

    // Returning here also leaves the callout unarmed, so the tick ends with the device.
    if (!device_is_active(sc->dev)) return;

    splnet_scope g;
    cdsync(sc, FXP_CDOFF(stats), FXP_STATS_BYTES, BUS_DMASYNC_POSTREAD);
    // The dump command resets the chip's counters, so each dump holds what was counted since the
    // previous one and can simply be added.
    ifp->if_opackets += st[FXP_STAT_TX_GOOD / 4];
    ifp->if_collisions += st[FXP_STAT_TX_COLLISIONS / 4];
    const uint32_t rx = st[FXP_STAT_RX_GOOD / 4];
    if (rx != 0) {
        ifp->if_ipackets += rx;
        sc->rx_idle = 0;
    } else if (sc->flags & FXPF_IDLE_REINIT) {
        sc->rx_idle++;
    }
    // The cast makes the whole sum 64 bits wide, so four large 32-bit counters cannot wrap.
    ifp->if_ierrors += (uint64_t)st[40 / 4] + st[44 / 4] + st[48 / 4] + st[52 / 4];
    const uint32_t under = st[FXP_STAT_TX_UNDERRUNS / 4];
    if (under != 0) {
        ifp->if_oerrors += under;
        // One step a tick: the next tick shows whether this one was enough.
        if (tx_threshold <= 191) tx_threshold += 64;
    }

    // The count passes 15 on the sixteenth quiet tick, about 16 seconds in. fxp_init has then
    // armed the callout itself, hence the return.
    if (sc->rx_idle > 15) {
        (void)fxp_init(ifp);
        return;
    }

    // The tick does not wait for a busy command byte; it skips the dump and tries again a second
    // later.
    if (FXP_READ_1(sc, FXP_CSR_SCB_COMMAND) == 0) {
        cdsync(sc, FXP_CDOFF(stats), FXP_STATS_BYTES, BUS_DMASYNC_PREREAD);
        FXP_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_DUMPRESET);
    } else {
        // No dump this time: what was read must not be read again.  The
        // zeros go to memory, or the next read would fetch the old counts.
        static constexpr int counters[] = {0, 12, 32, 36, 40, 44, 48, 52};
        for (int off : counters) st[off / 4] = 0;
        if (sc->flags & FXPF_FLOW_CONTROL) {
            st[64 / 4] = 0;
            st[68 / 4] = 0;
        }
        cdsync(sc, FXP_CDOFF(stats), FXP_STATS_BYTES, BUS_DMASYNC_PREWRITE | BUS_DMASYNC_PREREAD);
    }

    if (sc->flags & FXPF_MII) mii_tick(&sc->mii);
    callout_reset(&sc->tick_ch, hz, fxp_tick, sc);
}

// ---- Ioctl.

int fxp_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct fxp_dev_state* sc = ifp_sc(ifp);
    int error;
    splnet_scope g;

    switch (cmd) {
        case SIOCSIFMEDIA:
        case SIOCGIFMEDIA: error = ifmedia_ioctl(ifp, static_cast<struct ifreq*>(data), &sc->mii.media, cmd); break;
        default:
            error = ether_ioctl(ifp, cmd, data);
            // ENETRESET means the change was accepted and the hardware filter has to follow; other
            // results go back to the caller as they are.
            if (error != ENETRESET) break;
            error = 0;
            // A stopped interface needs nothing now, since fxp_init reads the address list when it
            // comes up.
            if ((cmd != SIOCADDMULTI && cmd != SIOCDELMULTI) || (ifp->if_flags & IFF_RUNNING) == 0) break;
            // The new filter needs a reinitialisation, which would drop
            // what is on the ring: let it drain first.  A reinitialisation
            // elsewhere empties the ring too, and each time-out looks again.
            while (sc->txpending > 0 && (ifp->if_flags & IFF_RUNNING)) {
                // Set again on each turn, because fxp_stop clears it when it empties the ring.
                sc->flags |= FXPF_WAIT_DRAIN;
                (void)tsleep(sc, FXP_SLEEP_PRI, "fxp_init", hz);
            }
            sc->flags &= ~FXPF_WAIT_DRAIN;
            // Tested again after the sleep, during which the interface may have been stopped; it
            // must not be brought up by a multicast change.
            if (ifp->if_flags & IFF_RUNNING) error = fxp_init(ifp);
            break;
    }

    // Packets held back during the drain, or queued meanwhile, are sent from here.
    if (FXP_IS_ENABLED(sc)) fxp_start(ifp);
    return error;
}
