// SMC 83c170/83c175 (EPIC/100) Fast Ethernet: the bus-independent core.
// Transmit maps packets in place through per-descriptor fragment lists;
// receive swaps clusters; the chip's own engines serve the EEPROM and MII.

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/epicvar.h"
#include "dev/ic/rxbuf.h"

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
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/sockio.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"
#include <machine/param.h>

// Frames travel through two rings of 16-byte descriptors that lie, with the transmit fragment
// lists and a zero pad, in DMA memory shared with the chip. An owner bit in each descriptor tells
// whose turn it is, and sync calls accompany the hand-over. epic_init stops and resets the chip,
// rebuilds both rings and starts reception; epic_start fills transmit slots, and epic_intr reaps
// both rings and tries the send queue again. Fatal bus errors and the watchdog go back through
// epic_init. The ioctl and tick paths raise splnet before they touch the shared state.
int epic_copy_small = 0;

namespace {

inline struct epic_ctrl_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct epic_ctrl_state*>(ifp->if_softc); }
inline uint32_t rd(struct epic_ctrl_state* sc, bus_size_t r) { return bus_space_read_4(sc->sc_st, sc->sc_sh, r); }
inline void wr(struct epic_ctrl_state* sc, bus_size_t r, uint32_t v) { bus_space_write_4(sc->sc_st, sc->sc_sh, r, v); }

// The control block is loaded as one segment, so a bus address is the segment's base plus a byte
// offset; slot 3 of a ring lies 48 bytes past the ring's start.
inline bus_addr_t cd_addr(struct epic_ctrl_state* sc, size_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }
inline bus_addr_t txd_addr(struct epic_ctrl_state* sc, int i) { return cd_addr(sc, EPIC_CD_TXOFF + 16 * (size_t)i); }
inline bus_addr_t rxd_addr(struct epic_ctrl_state* sc, int i) { return cd_addr(sc, EPIC_CD_RXOFF + 16 * (size_t)i); }
inline bus_addr_t frag_addr(struct epic_ctrl_state* sc, int i) {
    return cd_addr(sc, EPIC_CD_FRAGOFF + sizeof(struct epic_fraglist) * (size_t)i);
}
// The sync is limited to the 16 bytes of one descriptor, because its neighbours may belong to the
// chip at that moment.
inline void sync_txd(struct epic_ctrl_state* sc, int i, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, EPIC_CD_TXOFF + 16 * (size_t)i, 16, ops);
}
inline void sync_rxd(struct epic_ctrl_state* sc, int i, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, EPIC_CD_RXOFF + 16 * (size_t)i, 16, ops);
}
// The CPU writes fragment lists and the chip reads them, so callers pass only write operations
// here; descriptors need the read ones too, as their status comes back.
inline void sync_frag(struct epic_ctrl_state* sc, int i, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, EPIC_CD_FRAGOFF + sizeof(struct epic_fraglist) * (size_t)i,
                    sizeof(struct epic_fraglist), ops);
}

// Hands receive descriptor i (and its cluster, shifted 2 bytes so the IP
// header lands aligned) to the chip.
void init_rxdesc(struct epic_ctrl_state* sc, int i) {
    struct epic_rxsoft* ds = &sc->sc_rxsoft[i];
    struct epic_rxdesc* rd = &sc->sc_control_data->ecd_rxdescs[i];
    // m_data is set from the buffer's start rather than advanced, so handing back the same cluster
    // repeatedly does not make it drift. With the 2-byte shift the 14-byte Ethernet header ends at
    // offset 16.
    ds->ds_mbuf->m_data = static_cast<char*>(m_ext_of(ds->ds_mbuf)->ext_buf) + 2;
    // The bus address must carry the same shift as m_data, or the CPU would look for the frame in
    // the wrong place.
    rd->er_bufaddr = (uint32_t)ds->ds_dmamap->dm_segs[0].ds_addr + 2;
    rd->er_control = EPIC_RXBUF_LEN & 0xffff;
    rd->er_nextdesc = (uint32_t)rxd_addr(sc, EPIC_NEXTRX(i));
    // The owner bit is stored after address, length and link, and the sync follows, since the chip
    // may use the descriptor as soon as it sees the bit.
    rd->er_rxstatus = ER_RXSTAT_OWNER;
    sync_rxd(sc, i, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Apart from the interrupt routine, so that its cost can be measured alone.
__attribute__((noinline)) void epic_rxintr(struct epic_ctrl_state* sc) {
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    int i;
    // The walk resumes where the last call stopped and ends at the first descriptor the chip still
    // owns. The paths through the body re-arm the slot, directly or through epic_add_rxbuf, so
    // none drops out of the ring.
    for (i = sc->sc_rxptr;; i = EPIC_NEXTRX(i)) {
        struct epic_rxsoft* ds = &sc->sc_rxsoft[i];
        sync_rxd(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        const uint32_t rxstatus = sc->sc_control_data->ecd_rxdescs[i].er_rxstatus;
        if (rxstatus & ER_RXSTAT_OWNER) break;

        if ((rxstatus & ER_RXSTAT_PKTINTACT) == 0) {
            if (rxstatus & ER_RXSTAT_CRCERROR) kern::printf("%s: CRC error\n", device_xname(sc->sc_dev));
            if (rxstatus & ER_RXSTAT_ALIGNERROR) kern::printf("%s: alignment error\n", device_xname(sc->sc_dev));
            ifp->if_ierrors++;
            init_rxdesc(sc, i);
            continue;
        }

        // The chip's length is outside input: one that cannot lie in the
        // buffer is a broken descriptor, like a runt; one longer than the
        // interface takes is a giant.
        const uint32_t flen = RXSTAT_RXLENGTH(rxstatus);
        // Both limits include the CRC: 1518 bytes normally, or 1522 when VLAN frames are enabled
        // and the 4-byte tag is allowed for.
        const uint32_t maxlen =
            ETHER_MAX_LEN + ((sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU) ? ETHER_VLAN_ENCAP_LEN : 0);
        // The lower bound, 14 + 4 = 18 bytes, keeps len below from falling short of a whole
        // Ethernet header.
        if (flen > EPIC_RXBUF_LEN || flen > maxlen || flen < ETHER_HDR_LEN + ETHER_CRC_LEN) {
            ifp->if_ierrors++;
            init_rxdesc(sc, i);
            continue;
        }
        bus_dmamap_sync(sc->sc_dmat, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        // The chip's length counts the CRC, which the stack does not want: a 64-byte frame goes up
        // as 60 bytes.
        const int len = (int)flen - ETHER_CRC_LEN;

        struct mbuf* m;
        if (epic_copy_small != 0 && len <= 200) {
            m = m_gethdr(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                ifp->if_ierrors++;
                init_rxdesc(sc, i);
                continue;
            }
            memcpy(mtod(m, void*), mtod(ds->ds_mbuf, const void*), (size_t)len);
            init_rxdesc(sc, i);
        } else {
            // The filled mbuf is remembered first, because epic_add_rxbuf replaces ds_mbuf on
            // success. A frame goes up only once its slot has a replacement, so a memory shortage
            // costs frames and not slots.
            m = ds->ds_mbuf;
            if (epic_add_rxbuf(sc, i) != 0) {
                // The old cluster goes back to the chip; the frame is lost.
                ifp->if_ierrors++;
                init_rxdesc(sc, i);
                bus_dmamap_sync(sc->sc_dmat, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
                continue;
            }
        }
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.pktlen = m->m_len = len;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        (*ifp->if_input)(ifp, m);
        ifp->if_ipackets++;
    }
    // i is now the first slot not yet consumed; epic_intr gives its address to the chip after the
    // receive queue ran empty.
    sc->sc_rxptr = i;
}

// Reaps finished packets from sc_txdirty onward. Packets complete in ring order, so the first
// descriptor still owned ends the walk. The pending count is needed as well: in a full ring where
// everything has finished, the index alone would come round to its start and go on.
void epic_txintr(struct epic_ctrl_state* sc) {
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    // Cleared even if nothing is freed below; epic_start, which epic_intr calls next, sets it
    // again when the ring is still full.
    ifp->if_flags &= ~IFF_OACTIVE;
    int i;
    for (i = sc->sc_txdirty; sc->sc_txpending != 0; i = EPIC_NEXTTX(i)) {
        struct epic_txsoft* ds = &sc->sc_txsoft[i];
        sync_txd(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        const uint32_t txstatus = sc->sc_control_data->ecd_txdescs[i].et_txstatus;
        if (txstatus & ET_TXSTAT_OWNER) break;
        sync_frag(sc, i, BUS_DMASYNC_POSTWRITE);
        bus_dmamap_sync(sc->sc_dmat, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_POSTWRITE);
        // The map is unloaded before the mbuf is freed, so the memory is not reused while still
        // mapped. The null pointer then tells free_tx that the slot is empty.
        bus_dmamap_unload(sc->sc_dmat, ds->ds_dmamap);
        m_freem(ds->ds_mbuf);
        ds->ds_mbuf = nullptr;
        if (txstatus & ET_TXSTAT_PACKETTX)
            ifp->if_opackets++;
        else
            ifp->if_oerrors++;
        ifp->if_collisions += TXSTAT_COLLISIONS(txstatus);
        if (txstatus & ET_TXSTAT_CARSENSELOST) kern::printf("%s: lost carrier\n", device_xname(sc->sc_dev));
        sc->sc_txpending--;
    }
    sc->sc_txdirty = i;
    // The watchdog is disarmed only when no packet is left; otherwise the countdown set by
    // epic_start keeps running.
    if (sc->sc_txpending == 0) ifp->if_timer = 0;
}

// Drops the packets still in the ring without reporting them as sent or failed. epic_stop calls it
// after the stop command, and epic_init later clears the descriptors and ring indices.
void free_tx(struct epic_ctrl_state* sc) {
    for (int i = 0; i < EPIC_NTXDESC; i++) {
        struct epic_txsoft* ds = &sc->sc_txsoft[i];
        if (ds->ds_mbuf != nullptr) {
            bus_dmamap_unload(sc->sc_dmat, ds->ds_dmamap);
            m_freem(ds->ds_mbuf);
            ds->ds_mbuf = nullptr;
        }
    }
}

// Waits for the EEPROM to finish a step; a part that never does reads as
// zeros rather than hanging the caller.
bool eeprom_wait(struct epic_ctrl_state* sc) {
    // At 1 microsecond a turn the limit is about one millisecond, plus the time of the register
    // reads.
    for (int n = 0; n < 1000; n++) {
        if (rd(sc, EPIC_EECTL) & EECTL_EERDY) return true;
        delay(1);
    }
    return false;
}

}  // namespace

// ---- Transmit.

void epic_start(struct ifnet* ifp) {
    struct epic_ctrl_state* sc = ifp_sc(ifp);
    // The pending count on entry shows later whether anything was added and whether the ring was
    // empty. firsttx is fixed here because that slot's owner bit is held back until the batch is
    // complete.
    const int opending = sc->sc_txpending;
    const int firsttx = EPIC_NEXTTX(sc->sc_txlast);

    while (sc->sc_txpending < EPIC_NTXDESC) {
        // The packet is only looked at here and leaves the queue once it is mapped, so a break for
        // lack of memory keeps it at the head for a later call.
        struct mbuf* m0 = if_snd_poll(ifp);
        if (m0 == nullptr) break;
        const int nexttx = EPIC_NEXTTX(sc->sc_txlast);
        struct epic_txsoft* ds = &sc->sc_txsoft[nexttx];
        bus_dmamap_t dmamap = ds->ds_dmamap;
        struct mbuf* m = nullptr;

        int error = bus_dmamap_load_mbuf(sc->sc_dmat, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
        if (error == 0 && m0->m_pkthdr.pktlen < (int)ETHER_PAD_LEN && dmamap->dm_nsegs == EPIC_NFRAGS) {
            // No fragment left for the pad.
            bus_dmamap_unload(sc->sc_dmat, dmamap);
            error = EFBIG;
        }
        // Whatever made the first attempt fail, the packet is copied into a single mbuf and the
        // copy is loaded into the same map. If that fails too, the batch ends with the packets
        // already built.
        if (error != 0) {
            m = m_gethdr(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                kern::printf("%s: unable to allocate Tx mbuf\n", device_xname(sc->sc_dev));
                break;
            }
            if (m0->m_pkthdr.pktlen > 200) {
                m_clget(m, MBUF_NOWAIT);
                if ((m->m_flags & M_EXT) == 0) {
                    kern::printf("%s: unable to allocate Tx cluster\n", device_xname(sc->sc_dev));
                    m_freem(m);
                    break;
                }
            }
            m_copydata(m0, 0, m0->m_pkthdr.pktlen, mtod(m, void*));
            m->m_pkthdr.pktlen = m->m_len = m0->m_pkthdr.pktlen;
            error = bus_dmamap_load_mbuf(sc->sc_dmat, dmamap, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
            if (error != 0) {
                kern::printf("%s: unable to load Tx buffer, error = %d\n", device_xname(sc->sc_dev), error);
                m_freem(m);
                break;
            }
        }
        (void)if_snd_dequeue(ifp);
        // Once the copy is mapped the original has no use. From here m0 names the buffer the chip
        // will read and epic_txintr will free.
        if (m != nullptr) {
            m_freem(m0);
            m0 = m;
        }

        struct epic_fraglist* fr = &sc->sc_control_data->ecd_txfrags[nexttx];
        int seg;
        for (seg = 0; seg < dmamap->dm_nsegs; seg++) {
            fr->ef_frags[seg].ef_addr = (uint32_t)dmamap->dm_segs[seg].ds_addr;
            fr->ef_frags[seg].ef_length = (uint32_t)dmamap->dm_segs[seg].ds_len;
        }
        const int len = m0->m_pkthdr.pktlen;
        // Short frames get one more fragment from the shared zero pad: with a pad length of 60, a
        // 42-byte packet is followed by 18 zero bytes. The chip only reads the pad, so several
        // frames may use it at once.
        if (len < (int)ETHER_PAD_LEN) {
            fr->ef_frags[seg].ef_addr = (uint32_t)sc->sc_nulldmamap->dm_segs[0].ds_addr;
            fr->ef_frags[seg].ef_length = (uint32_t)ETHER_PAD_LEN - (uint32_t)len;
            seg++;
        }
        fr->ef_nfrags = (uint32_t)seg;
        // Fragment list and packet data are flushed before the descriptor can carry the owner bit,
        // so the chip does not follow it to stale memory.
        sync_frag(sc, nexttx, BUS_DMASYNC_PREWRITE);
        bus_dmamap_sync(sc->sc_dmat, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);

        struct epic_txdesc* txd = &sc->sc_control_data->ecd_txdescs[nexttx];
        // A plain assignment, so an ET_TXCTL_IAF bit left from the slot's previous use is dropped.
        // The address of the fragment list stays as epic_init set it.
        txd->et_control = ET_TXCTL_LASTDESC | ET_TXCTL_FRAGLIST;
        const uint32_t flen = len < (int)ETHER_PAD_LEN ? (uint32_t)ETHER_PAD_LEN : (uint32_t)len;
        // The frame length, pad included, goes in the upper half: 60 bytes give 0x003c0000. Slots
        // after firsttx can be marked as owned at once, because the chip takes the ring in order
        // and must pass firsttx first.
        txd->et_txstatus = flen << 16 | (nexttx != firsttx ? ET_TXSTAT_OWNER : 0);
        ds->ds_mbuf = m0;
        sync_txd(sc, nexttx, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        sc->sc_txlast = nexttx;
        sc->sc_txpending++;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }

    if (sc->sc_txpending == EPIC_NTXDESC) ifp->if_flags |= IFF_OACTIVE;

    if (sc->sc_txpending != opending) {
        // With nothing pending on entry, the oldest outstanding packet is the first of this batch;
        // otherwise sc_txdirty already names an earlier one and must stay.
        if (opending == 0) sc->sc_txdirty = firsttx;
        // One interrupt for the batch; its first owner bit goes last so the
        // chip never starts on a half-built batch.
        sc->sc_control_data->ecd_txdescs[sc->sc_txlast].et_control |= ET_TXCTL_IAF;
        sync_txd(sc, sc->sc_txlast, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        sc->sc_control_data->ecd_txdescs[firsttx].et_txstatus |= ET_TXSTAT_OWNER;
        sync_txd(sc, firsttx, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        // Sent after the sync of the first descriptor, so that the chip finds the owner bit when
        // it looks at the queue.
        wr(sc, EPIC_COMMAND, COMMAND_TXQUEUED);
        ifp->if_timer = 5;
    }
}

// Runs when the timer set by epic_start expires before epic_txintr has emptied the ring. Packets
// in the ring are lost in epic_init and count as one error together; those still on the send queue
// go out after the restart.
void epic_watchdog(struct ifnet* ifp) {
    struct epic_ctrl_state* sc = ifp_sc(ifp);
    kern::printf("%s: device timeout\n", device_xname(sc->sc_dev));
    ifp->if_oerrors++;
    (void)epic_init(ifp);
}

// ---- Interrupts.

int epic_intr(void* arg) {
    struct epic_ctrl_state* sc = static_cast<struct epic_ctrl_state*>(arg);
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    int claimed = 0;
    // Repeats until the chip shows no active interrupt, so events that arrive during the work are
    // served too. The result tells the caller whether this device had raised the interrupt.
    for (;;) {
        const uint32_t intstat = rd(sc, EPIC_INTSTAT);
        if ((intstat & INTSTAT_INT_ACTV) == 0) return claimed;
        claimed = 1;
        // Acknowledged before the rings are walked: an event during the walk sets its bit again
        // and is seen on the next turn, whereas a later acknowledgement would wipe it out.
        wr(sc, EPIC_INTSTAT, intstat & EPIC_INTR_MASK);

        if (intstat & EPIC_RX_EVENTS) {
            epic_rxintr(sc);
            // The chip ran out of descriptors and stopped. epic_rxintr has just re-armed the
            // slots, so the chip restarts at sc_rxptr, the slot the driver examines next; another
            // address would put the two out of step.
            if (intstat & INTSTAT_RQE) {
                kern::printf("%s: receiver queue empty\n", device_xname(sc->sc_dev));
                wr(sc, EPIC_PRCDAR, (uint32_t)rxd_addr(sc, sc->sc_rxptr));
                wr(sc, EPIC_COMMAND, COMMAND_RXSTART);
            }
        }
        if (intstat & (INTSTAT_TXC | INTSTAT_TXU)) {
            epic_txintr(sc);
            if (intstat & INTSTAT_TXU) {
                kern::printf("%s: transmit underrun\n", device_xname(sc->sc_dev));
                wr(sc, EPIC_COMMAND, COMMAND_TXUGO);
                // The ring was reaped just above, so sc_txpending tells whether packets remain for
                // which the transmitter must be started again.
                if (sc->sc_txpending) wr(sc, EPIC_COMMAND, COMMAND_TXQUEUED);
            }
            epic_start(ifp);
        }
        if (intstat & INTSTAT_FATAL_INT) {
            static const struct {
                uint32_t bit;
                const char* what;
            } causes[] = {
                {INTSTAT_PTA, "PCI target abort error"},
                {INTSTAT_PMA, "PCI master abort error"},
                {INTSTAT_APE, "PCI address parity error"},
                {INTSTAT_DPE, "PCI data parity error"},
            };
            const char* what = "unknown fatal error";
            // If more than one cause is set, table order decides which is printed; the restart
            // below is the same for them all.
            for (const auto& c : causes)
                if (intstat & c.bit) {
                    what = c.what;
                    break;
                }
            kern::printf("%s: %s\n", device_xname(sc->sc_dev), what);
            (void)epic_init(ifp);
        }
    }
}

// ---- Receive buffers.

int epic_add_rxbuf(struct epic_ctrl_state* sc, int idx) {
    struct epic_rxsoft* ds = &sc->sc_rxsoft[idx];
    // An empty slot passes no spare map; a filled one offers sc_rxspare, so the new cluster can be
    // mapped while the old stays loaded. The slot's map is passed by address and may be exchanged,
    // so code after this call must read ds_dmamap afresh.
    const struct rxbuf_fresh f =
        rxbuf_replace(sc->sc_dmat, &ds->ds_dmamap, ds->ds_mbuf != nullptr ? &sc->sc_rxspare : nullptr);
    if (f.m == nullptr) {
        // The slot keeps its old buffer, still loaded, for the caller to
        // hand back.
        if (f.error != ENOBUFS)
            aprint_error_dev(sc->sc_dev, "can't load rx DMA map %d, error = %d\n", idx, f.error);
        return f.error;
    }
    ds->ds_mbuf = f.m;
    bus_dmamap_sync(sc->sc_dmat, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
    init_rxdesc(sc, idx);
    return 0;
}

// Frees the clusters but keeps the maps for the next epic_init. Reception must be stopped first,
// as the descriptors still hold the old addresses.
void epic_rxdrain(struct epic_ctrl_state* sc) {
    for (int i = 0; i < EPIC_NRXDESC; i++) {
        struct epic_rxsoft* ds = &sc->sc_rxsoft[i];
        if (ds->ds_mbuf != nullptr) {
            bus_dmamap_unload(sc->sc_dmat, ds->ds_dmamap);
            m_freem(ds->ds_mbuf);
            ds->ds_mbuf = nullptr;
        }
    }
}

// ---- Stop and reset.

void epic_stop(struct ifnet* ifp, int disable) {
    struct epic_ctrl_state* sc = ifp_sc(ifp);
    callout_stop(&sc->sc_mii_callout);
    mii_down(&sc->sc_mii);
    epic_fixup_clock_source(sc);
    // Interrupts are shut off at the global enable and in the mask before the chip is stopped and
    // its buffers are freed.
    wr(sc, EPIC_GENCTL, rd(sc, EPIC_GENCTL) & ~GENCTL_INTENA);
    wr(sc, EPIC_INTMASK, 0);
    wr(sc, EPIC_COMMAND, COMMAND_STOP);
    free_tx(sc);
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    // epic_init passes 0 so that the clusters stay and a restart needs no fresh memory; shutdown
    // passes 1.
    if (disable) epic_rxdrain(sc);
}

void epic_fixup_clock_source(struct epic_ctrl_state* sc) {
    // The chip may be running from the wrong clock until the test register
    // has seen this pattern.
    for (int i = 0; i < 16; i++) wr(sc, EPIC_TEST, 0x0008);
}

// Leaves the chip without a working set-up: epic_init has to write the address, filter and ring
// pointers afterwards. epic_attach needs only this much before it reads the EEPROM.
void epic_reset(struct epic_ctrl_state* sc) {
    epic_fixup_clock_source(sc);
    wr(sc, EPIC_GENCTL, 0);
    delay(100);
    wr(sc, EPIC_GENCTL, GENCTL_SOFTRESET);
    delay(100);
    epic_fixup_clock_source(sc);
}

// ---- EEPROM.

void epic_read_eeprom(struct epic_ctrl_state* sc, int word, int wordcnt, uint16_t* data) {
    // Sends one pattern on the control lines and waits for it to be taken. Callers write put(...)
    // before && ok, so the remaining steps are still sent after a failure, while the failure
    // sticks and zeroes this word and those after it.
    auto put = [sc](uint32_t v) {
        wr(sc, EPIC_EECTL, v);
        return eeprom_wait(sc);
    };
    bool ok = put(EECTL_ENABLE);
    // A word takes 61 steps: 1 to select, 27 for the nine command bits, 32 for the sixteen data
    // bits and 1 to deselect. If the EEPROM never gets ready, at about 1 ms a step, that is some
    // 61 ms a word.
    for (int i = 0; i < wordcnt; i++) {
        ok = put(EECTL_ENABLE | EECTL_EECS) && ok;
        // Read opcode 110, then the 6-bit address, most significant first.
        const uint32_t bits = 0x6u << 6 | (uint32_t)((word + i) & 0x3f);
        // Word 0x2c is sent as 0x180 | 0x2c = 0x1ac, or 110 101100. The address is cut to six
        // bits, so a word number above 63 wraps round.
        for (int x = 8; x >= 0; x--) {
            const uint32_t d = (bits >> x) & 1 ? EECTL_EEDI : 0;
            // The data bit is put out with the clock low and held through the high phase and after
            // it, so it is stable when the EEPROM samples it.
            ok = put(EECTL_ENABLE | EECTL_EECS | d) && ok;
            ok = put(EECTL_ENABLE | EECTL_EECS | EECTL_EESK | d) && ok;
            ok = put(EECTL_ENABLE | EECTL_EECS | d) && ok;
        }
        uint16_t v = 0;
        for (int x = 0; x < 16; x++) {
            ok = put(EECTL_ENABLE | EECTL_EECS | EECTL_EESK) && ok;
            v = (uint16_t)(v << 1 | ((rd(sc, EPIC_EECTL) & EECTL_EEDO) ? 1 : 0));
            ok = put(EECTL_ENABLE | EECTL_EECS) && ok;
        }
        data[i] = ok ? v : 0;
        // Dropping the select line ends this read, so that the next word can begin with a new
        // opcode.
        ok = put(EECTL_ENABLE) && ok;
    }
    wr(sc, EPIC_EECTL, 0);
}

// ---- MII.

int epic_mii_wait(struct epic_ctrl_state* sc, uint32_t rw) {
    // Waits for the given operation bit to clear, for at most 50 turns of 2 microseconds, or about
    // 100 microseconds.
    for (int i = 0; i < 50; i++) {
        if ((rd(sc, EPIC_MMCTL) & rw) == 0) return 0;
        delay(2);
    }
    kern::printf("%s: MII timed out\n", device_xname(sc->sc_dev));
    return 1;
}

int epic_mii_read(device_t self, int phy, int reg) {
    struct epic_ctrl_state* sc = static_cast<struct epic_ctrl_state*>(device_private(self));
    // epic_mii_write returns without waiting for its transfer, so an earlier write is waited out
    // here. On a timeout the result is 0, which callers cannot tell from a register that holds
    // zero.
    if (epic_mii_wait(sc, MMCTL_WRITE)) return 0;
    // The PHY number starts at bit 9 and the register number at bit 4: PHY 3, register 1 gives
    // 0x610 before the command bit is added.
    wr(sc, EPIC_MMCTL, (uint32_t)(phy << 9 | reg << 4) | MMCTL_READ);
    if (epic_mii_wait(sc, MMCTL_READ)) return 0;
    return (int)(rd(sc, EPIC_MMDATA) & 0xffff);
}

void epic_mii_write(device_t self, int phy, int reg, int val) {
    struct epic_ctrl_state* sc = static_cast<struct epic_ctrl_state*>(device_private(self));
    if (epic_mii_wait(sc, MMCTL_WRITE)) return;
    // The data must be in place before the next line, whose command bit starts the transfer.
    wr(sc, EPIC_MMDATA, (uint32_t)val & 0xffff);
    wr(sc, EPIC_MMCTL, (uint32_t)(phy << 9 | reg << 4) | MMCTL_WRITE);
}

// ---- Filter and media.

void epic_set_mchash(struct epic_ctrl_state* sc) {
    struct ethercom* ec = &sc->sc_ethercom;
    struct ifnet* ifp = &ec->ec_if;
    uint16_t mchash[4] = {0, 0, 0, 0};
    bool all = (ifp->if_flags & IFF_PROMISC) != 0 || IFM_SUBTYPE(sc->sc_mii.active_media) == IFM_10_T;
    if (!all)
        all = !ether_multi_hash_each(ec, [&](const uint8_t* a) {
            // The top six CRC bits choose one of 64 bins in four 16-bit words: hash 37 is word 2,
            // bit 5. If the walk returns false, the filter opens for all groups instead.
            const uint32_t hash = ether_crc32_be(a, ETHER_ADDR_LEN) >> 26;
            mchash[hash >> 4] |= (uint16_t)(1u << (hash & 0xf));
        });
    if (all) {
        // 10BASE-T cannot use the hash: the chip's filter is unreliable at
        // that speed, so every group passes.
        mchash[0] = mchash[1] = mchash[2] = mchash[3] = 0xffff;
        ifp->if_flags |= IFF_ALLMULTI;
    } else {
        ifp->if_flags &= ~IFF_ALLMULTI;
    }
    for (int i = 0; i < 4; i++) wr(sc, EPIC_MC0 + 4 * (bus_size_t)i, mchash[i]);
}

// Brings the MAC into line with the medium in use. The filter is rewritten as well because it
// depends on the speed: after a change from 10BASE-T to 100 Mb/s the hash can serve again.
void epic_statchg(struct ifnet* ifp) {
    struct epic_ctrl_state* sc = ifp_sc(ifp);
    const bool fdx = (sc->sc_mii.active_media & IFM_FDX) != 0;
    uint32_t txcon = rd(sc, EPIC_TXCON);
    txcon = fdx ? txcon | TXCON_FULLDUPLEX : txcon & ~TXCON_FULLDUPLEX;
    wr(sc, EPIC_TXCON, txcon);
    if (sc->sc_hwflags & EPIC_DUPLEXLED_ON_694) {
        uint32_t miicfg = rd(sc, EPIC_MIICFG);
        miicfg = fdx ? miicfg | MIICFG_ENASER : miicfg & ~MIICFG_ENASER;
        wr(sc, EPIC_MIICFG, miicfg);
    }
    epic_set_mchash(sc);
}

int epic_mediachange(struct ifnet* ifp) {
    struct epic_ctrl_state* sc = ifp_sc(ifp);
    // While the interface is down the choice just stays in ifm_cur; epic_init calls this method
    // again and applies it then.
    if ((ifp->if_flags & IFF_UP) == 0) return 0;
    struct ifmedia_entry* ife = sc->sc_mii.media.ifm_cur;
    const int media = ife->ifm_media;
    const int inst = (int)IFM_INST(media);
    struct mii_phy_state* phy = sc->sc_mii.phys.lh_first;
    for (; phy != nullptr; phy = phy->list.le_next)
        if (phy->inst == inst) break;
    if (inst != sc->sc_serinst) {
        wr(sc, EPIC_MIICFG, rd(sc, EPIC_MIICFG) & ~MIICFG_SERMODEENA);
        // The PHYs isolate themselves while the coaxial port serves, and
        // automatic selection leaves a PHY that already negotiates as it
        // is: taken back from the port, the PHY must carry frames again.
        if (sc->sc_serinst >= 0 && phy != nullptr) {
            const int bmcr = (*sc->sc_mii.read_register)(sc->sc_dev, phy->phy, MII_BMCR);
            if (bmcr & BMCR_ISO) (*sc->sc_mii.write_register)(sc->sc_dev, phy->phy, MII_BMCR, bmcr & ~BMCR_ISO);
        }
    }
    int rc = mii_mediachg(&sc->sc_mii);
    // ENXIO counts as success here, because epic_init gives up on any other non-zero result.
    if (rc == ENXIO) rc = 0;
    // No PHY reports on the serial port, so the active medium and status are filled in by hand and
    // epic_statchg is called directly.
    if (inst == sc->sc_serinst) {
        wr(sc, EPIC_MIICFG, rd(sc, EPIC_MIICFG) | MIICFG_SERMODEENA | MIICFG_ENASER);
        sc->sc_mii.active_media = media;
        sc->sc_mii.media_status = 0;
        epic_statchg(ifp);
        return 0;
    }
    if (phy == nullptr) {
        kern::printf("%s: can't happen\n", "epic_mediachange");
        return 0;
    }
    if (phy->flags & MII_FLAG_HAS_FIBER) {
        int cfg = (*sc->sc_mii.read_register)(sc->sc_dev, phy->phy, 0x13);
        cfg = IFM_SUBTYPE(media) == IFM_100_FX ? cfg | 0xc0 : cfg & ~0xc0;
        (*sc->sc_mii.write_register)(sc->sc_dev, phy->phy, 0x13, cfg);
    }
    return rc;
}

// ---- Initialisation.

int epic_init(struct ifnet* ifp) {
    struct epic_ctrl_state* sc = ifp_sc(ifp);
    // Beginning with a stopped and reset chip lets the same routine serve for the first start and
    // for recovery after a timeout or fatal interrupt.
    epic_stop(ifp, 0);
    epic_reset(sc);

    wr(sc, EPIC_REG7C, 0);
    wr(sc, EPIC_GENCTL, 0x110);
    // The old value is kept and put back after the PHY reset pulse, so the added bits apply only
    // while it lasts.
    const uint32_t nvctl = rd(sc, EPIC_NVCTL);
    wr(sc, EPIC_NVCTL, nvctl | 0x14);
    wr(sc, EPIC_MIICFG, MIICFG_SMI_ENABLE);
    wr(sc, EPIC_GENCTL, 0x110 | GENCTL_RESET_PHY);
    delay(100);
    wr(sc, EPIC_GENCTL, 0x110);
    delay(1000);
    wr(sc, EPIC_NVCTL, nvctl);

    const uint8_t* ea = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
    // The address is written as three 16-bit words, low byte first: an address beginning 02:11
    // gives 0x1102 as the first word.
    for (int i = 0; i < 3; i++) wr(sc, EPIC_LAN0 + 4 * (bus_size_t)i, (uint32_t)(ea[2 * i] | ea[2 * i + 1] << 8));

    uint32_t rxcon = (rd(sc, EPIC_RXCON) & RXCON_KEEP) | RXCON_NORMAL;
    if (ifp->if_flags & IFF_PROMISC) rxcon |= RXCON_PROMISC;
    wr(sc, EPIC_RXCON, rxcon);

    int error = epic_mediachange(ifp);
    if (error != 0) {
        kern::printf("%s: interface not running\n", device_xname(sc->sc_dev));
        return error;
    }
    // epic_mediachange need not have reached epic_statchg, so the filter is written here in any
    // case.
    epic_set_mchash(sc);

    for (int i = 0; i < EPIC_NTXDESC; i++) {
        struct epic_txdesc* txd = &sc->sc_control_data->ecd_txdescs[i];
        memset(txd, 0, sizeof *txd);
        // Each descriptor is tied to its own fragment list and to the next slot, the last one back
        // to the first. epic_start relies on these links and fills in only control and status.
        txd->et_bufaddr = (uint32_t)frag_addr(sc, i);
        txd->et_nextdesc = (uint32_t)txd_addr(sc, EPIC_NEXTTX(i));
        sync_txd(sc, i, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    sc->sc_txpending = 0;
    sc->sc_txdirty = 0;
    // With the last used slot at the ring's end, EPIC_NEXTTX yields slot 0, which agrees with
    // sc_txdirty and with the address written to EPIC_PTCDAR below.
    sc->sc_txlast = EPIC_NTXDESC - 1;

    for (int i = 0; i < EPIC_NRXDESC; i++) {
        if (sc->sc_rxsoft[i].ds_mbuf == nullptr) {
            if ((error = epic_add_rxbuf(sc, i)) != 0) {
                kern::printf("%s: unable to allocate or map rx buffer %d error = %d\n", device_xname(sc->sc_dev), i,
                             error);
                epic_rxdrain(sc);
                kern::printf("%s: interface not running\n", device_xname(sc->sc_dev));
                return error;
            }
        } else {
            init_rxdesc(sc, i);
        }
    }
    sc->sc_rxptr = 0;

    wr(sc, EPIC_INTMASK, EPIC_INTR_MASK);
    wr(sc, EPIC_GENCTL, 0x110 | GENCTL_INTENA);
    // The chip's ring pointers must match the driver's indices and be loaded before the start
    // command.
    wr(sc, EPIC_PTCDAR, (uint32_t)txd_addr(sc, EPIC_NEXTTX(sc->sc_txlast)));
    wr(sc, EPIC_PRCDAR, (uint32_t)rxd_addr(sc, sc->sc_rxptr));
    wr(sc, EPIC_COMMAND, COMMAND_RXSTART);

    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    callout_reset(&sc->sc_mii_callout, hz, epic_tick, sc);
    epic_start(ifp);
    return 0;
}

int epic_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct epic_ctrl_state* sc = ifp_sc(ifp);
    splnet_scope g;
    int error = ether_ioctl(ifp, cmd, data);
    if (error == ENETRESET) {
        if (ifp->if_flags & IFF_RUNNING) {
            // The media status is polled first because epic_set_mchash chooses the filter by the
            // active medium. An interface that is not running needs nothing, as epic_init writes
            // the filter.
            mii_pollstat(&sc->sc_mii);
            epic_set_mchash(sc);
        }
        error = 0;
    }
    return error;
}

void epic_tick(void* arg) {
    struct epic_ctrl_state* sc = static_cast<struct epic_ctrl_state*>(arg);
    {
        splnet_scope g;
        mii_tick(&sc->sc_mii);
    }
    callout_reset(&sc->sc_mii_callout, hz, epic_tick, sc);
}

bool epic_shutdown(device_t self, int) {
    struct epic_ctrl_state* sc = static_cast<struct epic_ctrl_state*>(device_private(self));
    epic_stop(&sc->sc_ethercom.ec_if, 1);
    return true;
}

// ---- Attach.

void epic_attach(struct epic_ctrl_state* sc) {
    struct ifnet* ifp = &sc->sc_ethercom.ec_if;
    bus_dma_segment_t seg;
    int rseg, error, i;
    void* kva = nullptr;
    uint16_t myea[ETHER_ADDR_LEN / 2], mydevname[6];
    uint8_t enaddr[ETHER_ADDR_LEN];
    char devname[13];

    callout_init(&sc->sc_mii_callout, 0);

    // Resources are taken in a chain, and a failure jumps to the label that releases those already
    // held, in reverse order. No error is returned: a failed attach prints a message and the
    // interface is not registered.
    if ((error = bus_dmamem_alloc(sc->sc_dmat, EPIC_CD_SIZE, PAGE_SIZE, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(sc->sc_dev, "unable to allocate control data, error = %d\n", error);
        goto fail_0;
    }
    if ((error = bus_dmamem_map(sc->sc_dmat, &seg, rseg, EPIC_CD_SIZE, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) !=
        0) {
        aprint_error_dev(sc->sc_dev, "unable to map control data, error = %d\n", error);
        goto fail_1;
    }
    sc->sc_control_data = static_cast<struct epic_control_data*>(kva);
    memset(static_cast<char*>(kva) + EPIC_CD_PADOFF, 0, ETHER_PAD_LEN);
    if ((error = bus_dmamap_create(sc->sc_dmat, sizeof(struct epic_control_data), 1,
                                   sizeof(struct epic_control_data), 0, BUS_DMA_NOWAIT, &sc->sc_cddmamap)) != 0) {
        aprint_error_dev(sc->sc_dev, "unable to create control data DMA map, error = %d\n", error);
        goto fail_2;
    }
    if ((error = bus_dmamap_load(sc->sc_dmat, sc->sc_cddmamap, sc->sc_control_data, sizeof(struct epic_control_data),
                                 nullptr, BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(sc->sc_dev, "unable to load control data DMA map, error = %d\n", error);
        goto fail_3;
    }
    for (i = 0; i < EPIC_NTXDESC; i++) {
        // epic_start copies every segment of this map into the slot's fragment list, so the
        // segment limit must not exceed what that list holds.
        if ((error = bus_dmamap_create(sc->sc_dmat, MCLBYTES, EPIC_NFRAGS, MCLBYTES, 0, BUS_DMA_NOWAIT,
                                       &sc->sc_txsoft[i].ds_dmamap)) != 0) {
            aprint_error_dev(sc->sc_dev, "unable to create tx DMA map %d, error = %d\n", i, error);
            goto fail_4;
        }
    }
    for (i = 0; i < EPIC_NRXDESC; i++) {
        if ((error = bus_dmamap_create(sc->sc_dmat, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT,
                                       &sc->sc_rxsoft[i].ds_dmamap)) != 0) {
            aprint_error_dev(sc->sc_dev, "unable to create rx DMA map %d, error = %d\n", i, error);
            goto fail_5;
        }
        sc->sc_rxsoft[i].ds_mbuf = nullptr;
    }
    if ((error = bus_dmamap_create(sc->sc_dmat, ETHER_PAD_LEN, 1, ETHER_PAD_LEN, 0, BUS_DMA_NOWAIT,
                                   &sc->sc_nulldmamap)) != 0) {
        aprint_error_dev(sc->sc_dev, "unable to create pad buffer DMA map, error = %d\n", error);
        goto fail_5;
    }
    if ((error = bus_dmamap_load(sc->sc_dmat, sc->sc_nulldmamap, static_cast<char*>(kva) + EPIC_CD_PADOFF,
                                 ETHER_PAD_LEN, nullptr, BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(sc->sc_dev, "unable to load pad buffer DMA map, error = %d\n", error);
        goto fail_6;
    }
    // Fresh receive clusters are loaded here before a slot lets go of its old one.
    if ((error = bus_dmamap_create(sc->sc_dmat, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT, &sc->sc_rxspare)) != 0) {
        aprint_error_dev(sc->sc_dev, "unable to create rx DMA map %d, error = %d\n", EPIC_NRXDESC, error);
        goto fail_7;
    }
    // The pad is not written again after this, so one sync serves for all short frames.
    bus_dmamap_sync(sc->sc_dmat, sc->sc_nulldmamap, 0, ETHER_PAD_LEN, BUS_DMASYNC_PREWRITE);

    wr(sc, EPIC_GENCTL, 0);
    epic_reset(sc);

    epic_read_eeprom(sc, 0, ETHER_ADDR_LEN / 2, myea);
    for (i = 0; i < ETHER_ADDR_LEN / 2; i++) {
        // Each EEPROM word holds two address bytes, low byte first, the same order in which
        // epic_init writes them to the chip.
        enaddr[2 * i] = (uint8_t)(myea[i] & 0xff);
        enaddr[2 * i + 1] = (uint8_t)(myea[i] >> 8);
    }
    epic_read_eeprom(sc, 0x2c, 6, mydevname);
    for (i = 0; i < 6; i++) {
        devname[2 * i] = (char)(mydevname[i] & 0xff);
        devname[2 * i + 1] = (char)(mydevname[i] >> 8);
    }
    devname[12] = '\0';
    for (i = 11; i >= 0 && devname[i] == ' '; i--) devname[i] = '\0';
    aprint_normal_dev(sc->sc_dev, "%s, Ethernet address %s\n", devname, ether_sprintf(enaddr));

    sc->sc_mii.ifp = ifp;
    // These hooks must be set before mii_attach, which looks for PHYs through them.
    sc->sc_mii.read_register = epic_mii_read;
    sc->sc_mii.write_register = epic_mii_write;
    sc->sc_mii.status_changed = epic_statchg;
    sc->sc_ethercom.ec_mii = &sc->sc_mii;
    ifmedia_init(&sc->sc_mii.media, (int)IFM_IMASK, epic_mediachange, ether_mediastatus);
    mii_attach(sc->sc_dev, &sc->sc_mii, -1, MII_PHY_ANY, MII_OFFSET_ANY,
               (sc->sc_hwflags & EPIC_HAS_MII_FIBER) ? MII_FLAG_HAS_FIBER : 0);
    if (sc->sc_mii.phys.lh_first == nullptr) {
        // Without a PHY a placeholder medium is selected, so that epic_mediachange finds a current
        // entry to work on.
        ifmedia_add(&sc->sc_mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&sc->sc_mii.media, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(&sc->sc_mii.media, IFM_ETHER | IFM_AUTO);
    }
    if (sc->sc_hwflags & EPIC_HAS_BNC) {
        // The coaxial port takes the instance number after those of the PHYs, which is how
        // epic_mediachange tells it from them. With one PHY at instance 0 the port is 1, or
        // 0x10000000 in the media word; -1 matches no instance.
        sc->sc_serinst = sc->sc_mii.instance_count++;
        ifmedia_add(&sc->sc_mii.media, (int)((uint32_t)sc->sc_serinst << 28) | IFM_ETHER | IFM_10_2, 0, nullptr);
        aprint_normal_dev(sc->sc_dev, "10base2/BNC\n");
    } else {
        sc->sc_serinst = -1;
    }

    strlcpy(ifp->if_xname, device_xname(sc->sc_dev), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = epic_ioctl;
    ifp->if_start = epic_start;
    ifp->if_watchdog = epic_watchdog;
    ifp->if_init = epic_init;
    ifp->if_stop = epic_stop;
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);

    if (pmf_device_register1(sc->sc_dev, nullptr, nullptr, epic_shutdown))
        pmf_class_network_register(sc->sc_dev, ifp);
    else
        aprint_error_dev(sc->sc_dev, "couldn't establish power handler\n");
    return;

fail_7:
    bus_dmamap_unload(sc->sc_dmat, sc->sc_nulldmamap);
fail_6:
    bus_dmamap_destroy(sc->sc_dmat, sc->sc_nulldmamap);
fail_5:
    bus_dmamap_destroy_slots(sc->sc_dmat, sc->sc_rxsoft, EPIC_NRXDESC, &epic_rxsoft::ds_dmamap);
fail_4:
    bus_dmamap_destroy_slots(sc->sc_dmat, sc->sc_txsoft, EPIC_NTXDESC, &epic_txsoft::ds_dmamap);
    // The unload belongs to this label and not to the next, because a jump to fail_3 means that
    // loading the map failed.
    bus_dmamap_unload(sc->sc_dmat, sc->sc_cddmamap);
fail_3:
    bus_dmamap_destroy(sc->sc_dmat, sc->sc_cddmamap);
fail_2:
    bus_dmamem_unmap(sc->sc_dmat, kva, EPIC_CD_SIZE);
fail_1:
    bus_dmamem_free(sc->sc_dmat, &seg, rseg);
fail_0:
    return;
}
