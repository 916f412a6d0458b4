// 3Com EtherLink XL core: the upload and download lists, transmit, the
// interrupt routine and its recovery paths, stop and the watchdog.
//
// The chip walks two lists by DMA.  Receive slots stay chained in the
// order the chip fills them; a filled slot is taken from the head and
// re-appended at the tail with a fresh cluster, so the chip never waits
// unless the driver falls a whole ring behind.  Transmit works in batches:
// a batch takes every free slot, asks for one download-complete interrupt
// on its last frame, and is spliced back onto the free list whole.

#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "dev/ic/elinkxlreg.h"
#include "dev/ic/elinkxlvar.h"
#include "dev/ic/rxbuf.h"

#include <machine/cpu.h>  // delay

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/systm.h"

namespace {

// Moves frames between the network stack and the chip through two descriptor lists, each slot
// tying a buffer to its DMA map and descriptor. ex_intr acknowledges events and passes them to
// ex_txstat, ex_dnintr or ex_rxintr, then lets ex_start send what has queued up. While tx_head is
// non-null a batch is outstanding, and ex_start adds nothing until it has been reclaimed or
// dropped. ex_stop empties and rebuilds both lists, so ex_init, called after an adapter failure, a
// timeout or a lost upload pointer, starts from a known state.
inline void ex_cmd(struct ex_ctrl_state* sc, uint16_t v) { bus_space_write_2(sc->st, sc->sh, ELINK_COMMAND, v); }
inline uint16_t ex_status(struct ex_ctrl_state* sc) { return bus_space_read_2(sc->st, sc->sh, ELINK_STATUS); }

// The sync offset is the byte distance from the start of the area, so d must point into sc->dpd:
// for dpd[2] it is 2 * sizeof *d.
void ex_sync_dpd(struct ex_ctrl_state* sc, struct ex_dpd* d, int ops) {
    bus_dmamap_sync(sc->dmat, sc->dpd_dmamap, (bus_addr_t)((char*)d - (char*)sc->dpd), sizeof *d, ops);
}
void ex_sync_upd(struct ex_ctrl_state* sc, struct ex_upd* u, int ops) {
    bus_dmamap_sync(sc->dmat, sc->upd_dmamap, (bus_addr_t)((char*)u - (char*)sc->upd), sizeof *u, ops);
}

using tx_chain = islist<&ex_tx_slot::tx_next>;
using rx_chain = islist<&ex_rx_slot::rx_next>;

// Returns a whole reclaimed batch to the free list, keeping its order.
void ex_splice_free(struct ex_ctrl_state* sc) {
    // The wrapper works on sc->tx_head itself, so that pointer is null once the loop has drained
    // the batch. An empty free list takes the slot as its head, because tx_ftail points at nothing
    // then.
    tx_chain batch(sc->tx_head);
    while (struct ex_tx_slot* txp = batch.remove_head()) {
        txp->tx_next = nullptr;
        if (sc->tx_free == nullptr)
            tx_chain(sc->tx_free).insert_head(txp);
        else
            tx_chain::insert_after(sc->tx_ftail, txp);
        sc->tx_ftail = txp;
    }
    sc->tx_tail = nullptr;
}

void ex_txstat(struct ex_ctrl_state* sc);
void ex_rxintr(struct ex_ctrl_state* sc);

}  // namespace

void ex_waitcmd(struct ex_ctrl_state* sc) {
    // Polls for at most 100000 rounds of 1 microsecond, then gives up without telling the caller.
    // A status of 0xffff is what a bus typically returns for a device that is gone, so waiting on
    // it would be pointless.
    for (int i = 0; i < 100000; i++) {
        const uint16_t s = ex_status(sc);
        if (s == 0xffff || (s & S_COMMAND_IN_PROGRESS) == 0) return;
        delay(1);
    }
}

int ex_underrun_threshold(int thresh, int batches) {
    // The caller passes tx_succ_ok, the batches reclaimed since the last underrun, capped at
    // EX_TXBATCH_CAP. A full count means underruns are rare and the threshold stays. A lower count
    // raises it one step, clamped to EX_TXTHRESH_MAX, where ex_txstat then sees no increase.
    if (batches >= EX_TXBATCH_CAP) return thresh;
    const int raised = thresh + EX_TXTHRESH_STEP;
    return raised > EX_TXTHRESH_MAX ? EX_TXTHRESH_MAX : raised;
}

void ex_setup_tx(struct ex_ctrl_state* sc) {
    // Parts without exf::newer take a register write here, the newer ones a command. ex_init and
    // ex_txstat both come here after ELINK_TX_RESET, which reloads a tx_start_thresh that
    // underruns may have raised.
    if ((sc->flags & exf::newer) == 0)
        bus_space_write_1(sc->st, sc->sh, ELINK_TXFREETHRESH, 6);
    else
        ex_cmd(sc, ELINK_TXRECLTHRESH | 0xff);
    ex_cmd(sc, (uint16_t)(ELINK_SET_TX_START_THRESH | sc->tx_start_thresh));
}

void ex_init_lists(struct ex_ctrl_state* sc) {
    sc->tx_free = nullptr;
    // Walking down and inserting at the head leaves the free list in index order, slot 0 first,
    // which is why tx_ftail is the last slot.
    for (int i = EX_NDPD - 1; i >= 0; i--) {
        struct ex_tx_slot* txp = &sc->tx_slots[i];
        txp->tx_dmamap = sc->tx_dmamaps[i];
        txp->tx_dpd = &sc->dpd[i];
        tx_chain(sc->tx_free).insert_head(txp);
    }
    sc->tx_ftail = &sc->tx_slots[EX_NDPD - 1];
    sc->tx_head = sc->tx_tail = nullptr;
    sc->rx_head = sc->rx_tail = nullptr;
    for (int i = 0; i < EX_NUPD; i++) {
        struct ex_rx_slot* rxd = &sc->rx_slots[i];
        rxd->rx_dmamap = sc->rx_dmamaps[i];
        rxd->rx_upd = &sc->upd[i];
        ex_add_rxbuf(sc, rxd);
    }
}

// Gives a slot a buffer and appends it at the tail; the slot must already be off the list. Returns
// 0 for a fresh buffer, 1 if none was to be had. When an old buffer exists, the spare map lets the
// replacement be loaded while the old one stays loaded as the fallback.
int ex_add_rxbuf(struct ex_ctrl_state* sc, struct ex_rx_slot* rxd) {
    struct mbuf* oldm = rxd->rx_mbhead;
    const struct rxbuf_fresh f = rxbuf_replace(sc->dmat, &rxd->rx_dmamap, oldm != nullptr ? &sc->rx_spare : nullptr);
    struct mbuf* m = f.m;
    int rval = 0;
    if (m != nullptr) {
        sc->rx_dmamaps[rxd - sc->rx_slots] = rxd->rx_dmamap;  // what detach destroys
    } else {
        // The old buffer, still loaded, goes round again; a slot that had
        // none stays off the list.
        if (f.error != ENOBUFS) aprint_error_dev(sc->dev, "can't load rx buffer, error = %d\n", f.error);
        if (oldm == nullptr) return 1;
        m = oldm;
        // Back to the start of the cluster, because 2 is added again below. Without this a
        // recycled buffer would sit at offset 4 while the chip still writes at offset 2.
        m->m_data = m_ext_of(m)->ext_buf;
        rval = 1;
    }

    // The 14-byte Ethernet header then ends at offset 16, which puts the IP header on a 4-byte
    // boundary. fr_addr below adds the same 2 and must change with it.
    m->m_data += 2;
    rxd->rx_mbhead = m;
    struct ex_upd* upd = rxd->rx_upd;
    upd->upd_nextptr = 0;
    // Overwriting the status also drops the old EX_UPD_COMPLETE, by which ex_rxintr tells a filled
    // slot from a waiting one.
    upd->upd_pktstatus = EX_RXBUF_LEN;
    upd->upd_frags[0].fr_addr = (uint32_t)rxd->rx_dmamap->dm_segs[0].ds_addr + 2;
    upd->upd_frags[0].fr_len = EX_FR_LAST | EX_RXBUF_LEN;

    // The fresh descriptor reaches memory before the tail points at it: a
    // chip already waiting on the tail would otherwise follow the link to
    // the stale one.
    bus_dmamap_sync(sc->dmat, rxd->rx_dmamap, 0, rxd->rx_dmamap->dm_mapsize,
                    BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    ex_sync_upd(sc, upd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    rxd->rx_next = nullptr;
    if (sc->rx_head == nullptr) {
        sc->rx_head = rxd;
    } else {
        rx_chain::insert_after(sc->rx_tail, rxd);
        sc->rx_tail->rx_upd->upd_nextptr = ex_upd_bus(sc, upd);
        ex_sync_upd(sc, sc->rx_tail->rx_upd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    sc->rx_tail = rxd;
    return rval;
}

void ex_start(struct ifnet* ifp) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(ifp->if_softc);
    if (sc->tx_head != nullptr || sc->tx_free == nullptr) return;

    struct ex_tx_slot* prev = nullptr;
    while (sc->tx_free != nullptr) {
        struct mbuf* mb_head = if_snd_dequeue(ifp);
        if (mb_head == nullptr) break;

        // The slot stays on the free list until its map has loaded, so the failure exits need not
        // put it back. They break out of the loop, and the frames already chained are still sent.
        struct ex_tx_slot* txp = sc->tx_free;
        bus_dmamap_t dmamap = txp->tx_dmamap;
        int error = bus_dmamap_load_mbuf(sc->dmat, dmamap, mb_head, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
        // EFBIG means the chain needs more than the EX_NTFRAGS segments the map allows. The frame
        // is copied into a single mbuf, with a cluster if it exceeds MHLEN, and loaded once more.
        // The checksum requests must follow it, as the descriptor is built from them.
        if (error == EFBIG) {
            kern::printf("%s: too many segments, ", device_xname(sc->dev));
            struct mbuf* mn = m_gethdr(MBUF_NOWAIT, MT_DATA);
            if (mn != nullptr && mb_head->m_pkthdr.pktlen > MHLEN) {
                m_clget(mn, MBUF_NOWAIT);
                if ((mn->m_flags & M_EXT) == 0) {
                    m_freem(mn);
                    mn = nullptr;
                }
            }
            if (mn == nullptr) {
                m_freem(mb_head);
                kern::printf("aborting\n");
                break;
            }
            m_copydata(mb_head, 0, mb_head->m_pkthdr.pktlen, mtod(mn, void*));
            mn->m_pkthdr.pktlen = mn->m_len = mb_head->m_pkthdr.pktlen;
            mn->m_pkthdr.csum_flags = mb_head->m_pkthdr.csum_flags;
            m_freem(mb_head);
            mb_head = mn;
            kern::printf("retrying\n");
            error = bus_dmamap_load_mbuf(sc->dmat, dmamap, mb_head, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
        }
        if (error != 0) {
            kern::printf("%s: can't load mbuf chain, error = %d\n", device_xname(sc->dev), error);
            m_freem(mb_head);
            break;
        }

        tx_chain(sc->tx_free).remove_head();
        txp->tx_next = nullptr;
        if (sc->tx_free == nullptr) sc->tx_ftail = nullptr;

        struct ex_dpd* dpd = txp->tx_dpd;
        uint32_t totlen = 0;
        int seg = 0;
        for (; seg < dmamap->dm_nsegs; seg++) {
            dpd->dpd_frags[seg].fr_addr = (uint32_t)dmamap->dm_segs[seg].ds_addr;
            dpd->dpd_frags[seg].fr_len = (uint32_t)dmamap->dm_segs[seg].ds_len;
            totlen += (uint32_t)dmamap->dm_segs[seg].ds_len;
        }
        const uint32_t csum = mb_head->m_pkthdr.csum_flags;
        // The chip checksums the IPv4 header only over a frame of at least
        // 37 bytes: shorter ones get zero padding from the reserved area.
        if (totlen < EX_IP4CSUMTX_PADLEN && (csum & M_CSUM_IPv4) && seg < EX_NTFRAGS) {
            // For example, a 34-byte frame, 14 of Ethernet and 20 of IPv4 header, gets a 3-byte
            // fragment of zeros and counts as 37. The pad then carries EX_FR_LAST in place of the
            // data before it.
            dpd->dpd_frags[seg].fr_addr = (uint32_t)sc->dpd_dmamap->dm_segs[0].ds_addr + EX_PAD_OFFSET;
            dpd->dpd_frags[seg].fr_len = EX_FR_LAST | (EX_IP4CSUMTX_PADLEN - totlen);
            totlen = EX_IP4CSUMTX_PADLEN;
        } else if (seg > 0) {
            dpd->dpd_frags[seg - 1].fr_len |= EX_FR_LAST;
        }

        txp->tx_mbhead = mb_head;
        bus_dmamap_sync(sc->dmat, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);

        dpd->dpd_nextptr = 0;
        dpd->dpd_fsh = totlen;
        if (sc->flags & exf::newer) {
            if (csum & M_CSUM_IPv4) dpd->dpd_fsh |= EX_DPD_IPCKSUM;
            if (csum & M_CSUM_TCPv4)
                dpd->dpd_fsh |= EX_DPD_TCPCKSUM;
            else if (csum & M_CSUM_UDPv4)
                dpd->dpd_fsh |= EX_DPD_UDPCKSUM;
        }
        ex_sync_dpd(sc, dpd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

        if (prev == nullptr) {
            sc->tx_head = txp;
        } else {
            // The new descriptor is filled and synced by now, so the link leads to a finished one.
            // The chip learns of the batch after the loop.
            ex_sync_dpd(sc, prev->tx_dpd, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
            prev->tx_dpd->dpd_nextptr = ex_dpd_bus(sc, dpd);
            ex_sync_dpd(sc, prev->tx_dpd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            prev->tx_next = txp;
        }
        sc->tx_tail = prev = txp;

        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, mb_head);
    }

    if (sc->tx_head != nullptr) {
        // Marked after the loop, because the last slot is not known until the queue or the free
        // list runs out or a frame fails.
        sc->tx_tail->tx_dpd->dpd_fsh |= EX_DPD_DNIND;
        ex_sync_dpd(sc, sc->tx_tail->tx_dpd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        ifp->if_flags |= IFF_OACTIVE;
        ex_cmd(sc, ELINK_DNUNSTALL);
        bus_space_write_4(sc->st, sc->sh, ELINK_DNLISTPTR, ex_dpd_bus(sc, sc->tx_head->tx_dpd));
        ifp->if_timer = 5;
    }
}

namespace {

void ex_txstat(struct ex_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    uint16_t all = 0;
    // Writing 0 takes one entry off the chip's status stack, and the bits of all entries are
    // merged. The guard ends the loop even if TXS_COMPLETE never clears.
    for (int guard = 0; guard < 64; guard++) {
        const uint16_t i = bus_space_read_2(sc->st, sc->sh, ELINK_TXSTATUS);
        if ((i & TXS_COMPLETE) == 0) break;
        all |= i;
        bus_space_write_2(sc->st, sc->sh, ELINK_TXSTATUS, 0);
    }
    const uint16_t err = (uint16_t)(all & ~0xffu);

    // An error such as too many collisions needs just the transmitter enabled again. Underrun,
    // jabber and reclaim errors, or no error bit at all, take the reset path.
    if ((err & (TXS_UNDERRUN | TXS_JABBER | TXS_RECLAIM_ERR)) == 0 && err != 0) {
        if (err & TXS_MAX_COLLISION) ifp->if_collisions++;
        ifp->if_flags &= ~IFF_OACTIVE;
    } else {
        ex_cmd(sc, ELINK_DNSTALL);
        for (int n = 0; n < 1000; n++)
            if ((bus_space_read_4(sc->st, sc->sh, ELINK_DMACTRL) & ELINK_DMAC_DNINPROG) == 0) break;
        ex_cmd(sc, ELINK_TX_RESET);
        ifp->if_oerrors++;
        ifp->if_flags &= ~IFF_OACTIVE;

        char line[160];
        size_t at = 0;
        auto put = [&](const char* s) {
            while (*s != '\0' && at + 1 < sizeof line) line[at++] = *s++;
            line[at] = '\0';
        };
        char num[48];
        put(device_xname(sc->dev));
        if (err & TXS_UNDERRUN) put(" transmit underrun");
        if (err & TXS_JABBER) put(" jabber");
        if (err & TXS_RECLAIM_ERR) put(" reclaim");
        if (err == 0) put(" unknown Tx error");
        kern::snprintf(num, sizeof num, " (%x)", err);
        put(num);
        if (err & TXS_UNDERRUN) {
            kern::snprintf(num, sizeof num, " @%d", sc->tx_start_thresh);
            put(num);
            // An underrun after EX_TXBATCH_CAP good batches leaves the threshold alone. It also
            // clears the count below, so another one soon after does raise the threshold.
            const int n = ex_underrun_threshold(sc->tx_start_thresh, sc->tx_succ_ok);
            if (n > sc->tx_start_thresh) {
                kern::snprintf(num, sizeof num, ", new threshold is %d", n);
                put(num);
                sc->tx_start_thresh = n;
            }
            sc->tx_succ_ok = 0;
        }
        log(LOG_ERR, "%s\n", line);
        if (err & TXS_MAX_COLLISION) ifp->if_collisions++;
        ex_waitcmd(sc);
        ex_setup_tx(sc);
    }

    ex_cmd(sc, ELINK_TX_ENABLE);
    // The batch is still on tx_head with its buffers loaded, so the chip is pointed at its first
    // descriptor again. Arming a timer that was off lets ex_watchdog catch a restart that never
    // completes.
    if (sc->tx_head != nullptr) {
        ifp->if_flags |= IFF_OACTIVE;
        ex_cmd(sc, ELINK_DNUNSTALL);
        bus_space_write_4(sc->st, sc->sh, ELINK_DNLISTPTR, ex_dpd_bus(sc, sc->tx_head->tx_dpd));
        if (ifp->if_timer == 0) ifp->if_timer = 1;
    }
}

void ex_dnintr(struct ex_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    ifp->if_timer = 0;
    // The interrupt was requested on the tail, so the whole list has been fetched. Each map is
    // synced and unloaded before its mbuf is freed, while the memory it describes still exists.
    for (struct ex_tx_slot* txp = sc->tx_head; txp != nullptr; txp = txp->tx_next) {
        ex_sync_dpd(sc, txp->tx_dpd, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if (txp->tx_mbhead != nullptr) {
            bus_dmamap_sync(sc->dmat, txp->tx_dmamap, 0, txp->tx_dmamap->dm_mapsize, BUS_DMASYNC_POSTWRITE);
            bus_dmamap_unload(sc->dmat, txp->tx_dmamap);
            m_freem(txp->tx_mbhead);
            txp->tx_mbhead = nullptr;
        }
    }
    ex_splice_free(sc);
    ifp->if_flags &= ~IFF_OACTIVE;
    if (sc->tx_succ_ok < EX_TXBATCH_CAP) sc->tx_succ_ok++;
}

// Kept out of line: the bench profiles it as the receive path.
__attribute__((noinline)) void ex_rxintr(struct ex_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    for (;;) {
        struct ex_rx_slot* rxd = sc->rx_head;
        if (rxd == nullptr) break;
        bus_dmamap_sync(sc->dmat, rxd->rx_dmamap, 0, rxd->rx_dmamap->dm_mapsize,
                        BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        ex_sync_upd(sc, rxd->rx_upd, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        const uint32_t pktstat = rxd->rx_upd->upd_pktstatus;
        if ((pktstat & EX_UPD_COMPLETE) == 0) break;

        rx_chain(sc->rx_head).remove_head();
        if (sc->rx_head == nullptr) sc->rx_tail = nullptr;
        // Saved first, because ex_add_rxbuf overwrites rx_mbhead. After a nonzero result the ring
        // owns this buffer again, so it must be neither freed nor passed up, and the frame is
        // lost.
        struct mbuf* m = rxd->rx_mbhead;
        if (ex_add_rxbuf(sc, rxd) != 0) continue;  // the old buffer was recycled

        const uint32_t errmask = (sc->ec.ec_capenable & ETHERCAP_VLAN_MTU) ? EX_UPD_ERR_VLAN : EX_UPD_ERR;
        const int total_len = (int)(pktstat & EX_UPD_PKTLENMASK);
        if (pktstat & errmask) {
            ifp->if_ierrors++;
            m_freem(m);
            continue;
        }
        // The chip fills at most the 2046 bytes it was offered; a larger
        // length is a fault of its own.
        if (total_len < (int)sizeof(struct ether_header) || total_len > (int)EX_RXBUF_LEN) {
            if (total_len > (int)EX_RXBUF_LEN) ifp->if_ierrors++;
            m_freem(m);
            continue;
        }
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.pktlen = m->m_len = total_len;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        if ((sc->flags & exf::newer) && (pktstat & EX_UPD_IPCHECKED)) {
            // A checked flag without its bad flag tells the stack that the sum was right, so
            // frames the chip did not check get neither.
            m->m_pkthdr.csum_flags |= M_CSUM_IPv4;
            if (pktstat & EX_UPD_IPCKSUMERR) m->m_pkthdr.csum_flags |= M_CSUM_IPv4_BAD;
            if (pktstat & EX_UPD_TCPCHECKED) {
                m->m_pkthdr.csum_flags |= M_CSUM_TCPv4;
                if (pktstat & EX_UPD_TCPCKSUMERR) m->m_pkthdr.csum_flags |= M_CSUM_TCP_UDP_BAD;
            } else if (pktstat & EX_UPD_UDPCHECKED) {
                m->m_pkthdr.csum_flags |= M_CSUM_UDPv4;
                if (pktstat & EX_UPD_UDPCKSUMERR) m->m_pkthdr.csum_flags |= M_CSUM_TCP_UDP_BAD;
            }
        }
        (*ifp->if_input)(ifp, m);
    }

    // The ring has been refilled by now. With a zero list pointer the chip has no address to go on
    // from, so everything is set up again; a stalled chip still has its place and is just
    // released.
    if (bus_space_read_4(sc->st, sc->sh, ELINK_UPLISTPTR) == 0) {
        kern::printf("%s: uplistptr was 0\n", device_xname(sc->dev));
        ex_init(ifp);
    } else if (bus_space_read_4(sc->st, sc->sh, ELINK_UPPKTSTATUS) & ELINK_UPS_STALLED) {
        kern::printf("%s: receive stalled\n", device_xname(sc->dev));
        ex_cmd(sc, ELINK_UPUNSTALL);
    }
}

}  // namespace

int ex_intr(void* arg) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(arg);
    struct ifnet* ifp = &sc->ec.ec_if;
    if ((ifp->if_flags & IFF_RUNNING) == 0 || !device_is_active(sc->dev)) return 0;

    int ret = 0;
    for (;;) {
        const uint16_t stat = ex_status(sc);
        if ((stat & ELINK_SERVED_INTRS) == 0) break;
        ret = 1;
        // Acknowledged before the work is done: an event arriving during the handlers sets its bit
        // again and the next round sees it. Acknowledging afterwards could wipe it out unseen.
        ex_cmd(sc, (uint16_t)(ELINK_ACK_INTR | (stat & ELINK_SERVED_INTRS)));
        if (sc->intr_ack != nullptr) (*sc->intr_ack)(sc);

        if (stat & S_CARD_FAILURE) {
            kern::printf("%s: adapter failure (%x)\n", device_xname(sc->dev), stat);
            // ex_init rebuilds both lists, so the other bits in stat describe work that no longer
            // exists.
            ex_reset(sc);
            ex_init(ifp);
            return 1;
        }
        if (stat & S_UPD_STATS) ex_getstats(sc);
        // A transmit error leaves the batch to be downloaded again from its
        // head, so its completion in the same word is not a reclaim.
        if (stat & S_TX_COMPLETE)
            ex_txstat(sc);
        else if (stat & S_DN_COMPLETE)
            ex_dnintr(sc);
        if (stat & S_UP_COMPLETE) ex_rxintr(sc);
        rnd_add_uint32(&sc->rnd_source, stat);
    }
    if (ret && ifp->if_snd.ifq_head != nullptr) ex_start(ifp);
    return ret;
}

void ex_stop(struct ifnet* ifp, int disable) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(ifp->if_softc);
    ex_cmd(sc, ELINK_RX_DISABLE);
    ex_cmd(sc, ELINK_TX_DISABLE);
    ex_cmd(sc, ELINK_STOP_COAX);

    for (struct ex_tx_slot* txp = sc->tx_head; txp != nullptr; txp = txp->tx_next) {
        if (txp->tx_mbhead == nullptr) continue;
        m_freem(txp->tx_mbhead);
        txp->tx_mbhead = nullptr;
        bus_dmamap_unload(sc->dmat, txp->tx_dmamap);
        txp->tx_dpd->dpd_nextptr = 0;
        txp->tx_dpd->dpd_fsh = 0;
        ex_sync_dpd(sc, txp->tx_dpd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    // Rebuilt from the array instead of spliced, which restores index order whatever the lists
    // held before.
    sc->tx_free = nullptr;
    for (int i = EX_NDPD - 1; i >= 0; i--) tx_chain(sc->tx_free).insert_head(&sc->tx_slots[i]);
    sc->tx_ftail = &sc->tx_slots[EX_NDPD - 1];
    sc->tx_head = sc->tx_tail = nullptr;

    // The chain starts over from slot 0, to match ex_init, which gives the chip the start of the
    // upload area as its list.
    sc->rx_head = sc->rx_tail = nullptr;
    for (int i = 0; i < EX_NUPD; i++) {
        struct ex_rx_slot* rxd = &sc->rx_slots[i];
        if (rxd->rx_mbhead != nullptr) {
            bus_dmamap_unload(sc->dmat, rxd->rx_dmamap);
            m_freem(rxd->rx_mbhead);
            // The shortage path of ex_add_rxbuf would otherwise hand the
            // freed buffer back to the chip.
            rxd->rx_mbhead = nullptr;
        }
        ex_add_rxbuf(sc, rxd);
    }

    ex_cmd(sc, ELINK_ACK_INTR | S_INTR_LATCH);
    callout_stop(&sc->tick_callout);
    if (sc->flags & exf::mii) mii_down(&sc->mii);

    if (disable && sc->enabled && sc->disable != nullptr) {
        (*sc->disable)(sc);
        sc->enabled = 0;
    }
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    // Keeps the saved copy in step, so that ex_ifflags_cb does not take the driver's own change
    // for a request.
    sc->if_flags = (uint16_t)ifp->if_flags;
    ifp->if_timer = 0;
}

void ex_watchdog(struct ifnet* ifp) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(ifp->if_softc);
    log(LOG_ERR, "%s: device timeout\n", device_xname(sc->dev));
    ifp->if_oerrors++;
    // ex_init issues no global reset of its own, so it comes first. The stuck batch is dropped by
    // the ex_stop inside ex_init.
    ex_reset(sc);
    ex_init(ifp);
}
