// MB86960/MB86965 chip core: frames written one after another into the
// transmit bank being filled and sent as one batch while the other bank
// fills, the receive buffer drained through the same data port, the hash
// filter loaded only while the transmitter is idle, the interface routines.
#include <stddef.h>
#include <stdint.h>

#include "dev/ic/mb86960reg.h"
#include "dev/ic/mb86960var.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "netinet/if_inarp.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// A whole frame and its length word must fit for another frame to be
// written into the bank.
constexpr int FE_TXB_NEED = ETHER_MAX_LEN - ETHER_CRC_LEN + 2;  // 1516
// Bounds the receive loop of one mb86960_rint call and the draining loop in mb86960_init, so a
// chip that never reports an empty buffer cannot hold either loop forever.
constexpr int FE_MAX_RECV_COUNT = 960;
// Frames below this length are padded with zeros by mb86960_write_mbufs. Both frame limits leave
// out the checksum.
constexpr int FE_MIN_FRAME = ETHER_MIN_LEN - ETHER_CRC_LEN;  // 60
constexpr int FE_MAX_FRAME = ETHER_MAX_LEN - ETHER_CRC_LEN;  // 1514

// Works once mb86960_config has stored the state in if_softc. sc_ifp goes the other way, to the
// ifnet embedded in the state.
inline struct mb86960_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct mb86960_state*>(ifp->if_softc); }
inline struct ifnet* sc_ifp(struct mb86960_state* sc) { return &sc->ec.ec_if; }

inline uint8_t rd(struct mb86960_state* sc, bus_size_t o) { return bus_space_read_1(sc->reg_tag, sc->reg_handle, o); }
inline void wr(struct mb86960_state* sc, bus_size_t o, uint8_t v) {
    bus_space_write_1(sc->reg_tag, sc->reg_handle, o, v);
}
// Decides the width of every data port access. Frame data, length words and status words must all
// follow it, or the driver loses its place in the buffer.
inline bool byte_port(struct mb86960_state* sc) { return (sc->chip_options & FE_FLAGS_SBW_BYTE) != 0; }

// Hands the filled bank to the transmitter; the chip fills the other one
// meanwhile.
void fe_xmit(struct mb86960_state* sc) {
    // Call with no batch outstanding: tx_sent is overwritten here. The counters change hands
    // before the start command, so the fresh bank begins with no frames and all its bytes free.
    // With 3 frames queued, tx_sent becomes 3, the watchdog is armed with 4 and the chip is told
    // to start 3 frames.
    struct ifnet* ifp = sc_ifp(sc);
    sc->tx_sent = sc->tx_queued;
    sc->tx_queued = 0;
    sc->tx_bank_free = sc->tx_bank_size;
    ifp->if_timer = static_cast<short>(sc->tx_sent + 1);
    wr(sc, FE_BMPR10, static_cast<uint8_t>(FE_B10_START | (sc->tx_sent & 0x7f)));
}

// Bytes go out in 16-bit words as the chain holds them: a byte left over
// at the end of one mbuf pairs with the next one's first.
void fe_write_words(struct mb86960_state* sc, struct mbuf* m, int& total) {
    // Mbufs of 3 and 4 bytes show the pairing: bytes 0-1 go out as a word, byte 2 is carried and
    // joined with the second mbuf's first byte, its next two bytes form a word, and the last byte
    // is carried to the end.
    bus_space_tag_t t = sc->reg_tag;
    bus_space_handle_t h = sc->reg_handle;
    uint8_t carry = 0;
    bool pending = false;
    for (; m != nullptr; m = m->m_next) {
        int len = m->m_len;
        if (len < 0) panic("mb86960_write_mbufs: negative len");
        // Skipping an empty mbuf here keeps a carried byte waiting and avoids reading p[0] from a
        // buffer that holds nothing.
        if (len == 0) continue;
        const uint8_t* p = mtod(m, const uint8_t*);
        total += len;
        if (pending) {
            // The carried byte came first, so it takes the low half of the word. Taking one byte
            // from this mbuf may leave len at 0 and shifts the alignment of p, which is why both
            // are tested again below.
            bus_space_write_2(t, h, FE_BMPR8, static_cast<uint16_t>(carry | p[0] << 8));
            ++p;
            --len;
            pending = false;
        }
        if (len >= 2) {
            // The block write reads memory as 16-bit units and so needs an even address. After a
            // carried byte, a buffer that began even is odd here.
            if ((reinterpret_cast<uintptr_t>(p) & 1) == 0) {
                bus_space_write_multi_2(t, h, FE_BMPR8, reinterpret_cast<const uint16_t*>(p),
                                        static_cast<bus_size_t>(len >> 1));
            } else {
                // An odd start: the pairs are put together from bytes.
                for (int i = 0; i + 1 < len; i += 2)
                    bus_space_write_2(t, h, FE_BMPR8, static_cast<uint16_t>(p[i] | p[i + 1] << 8));
            }
            p += len & ~1;
            len &= 1;
        }
        if (len) {
            carry = *p;
            pending = true;
        }
    }
    // A chain of odd length ends with a word whose high byte is zero. The extra byte is counted in
    // total, matching the rounding up of length in mb86960_write_mbufs.
    if (pending) {
        bus_space_write_2(t, h, FE_BMPR8, carry);
        ++total;
    }
}

}  // namespace

// ---- Attachment.

void mb86960_attach(struct mb86960_state* sc, const uint8_t* enaddr) {
    // The proto_ values are the base settings that stop, init, setmode and loadmar write back
    // later, with extra bits added as needed. They have to be set before any of those run,
    // including the stop at the start of mb86960_config.
    sc->proto_dlcr4 = 0x06;
    sc->proto_dlcr5 = 0x00;
    sc->proto_dlcr6 = (sc->chip_options & FE_FLAGS_SBW_BYTE) ? 0x7a : 0x5a;
    if (sc->chip_options & FE_FLAGS_SRAM_150ns) sc->proto_dlcr6 &= static_cast<uint8_t>(~FE_D6_SRAM_FAST);
    sc->proto_dlcr7 = (sc->chip_options & FE_FLAGS_MB86960) ? FE_D7_MB86960 : 0x00;
    sc->proto_bmpr13 = 0x00;
    // The chip is held disabled, and both interrupt masks are cleared below, until mb86960_init
    // brings it up.
    wr(sc, FE_DLCR6, static_cast<uint8_t>(sc->proto_dlcr6 | FE_D6_DLC_DISABLE));
    delay(200);
    memcpy(sc->station_addr, enaddr, ETHER_ADDR_LEN);
    wr(sc, FE_DLCR2, 0);
    wr(sc, FE_DLCR3, 0);
}

// Runs after mb86960_attach, which supplies the register values and the station address. It fixes
// the transmit bank size and then makes the interface known to the network code. A null media list
// gives a single manual entry.
void mb86960_config(struct mb86960_state* sc, const int* media, int nmedia, int defmedia) {
    struct ifnet* ifp = sc_ifp(sc);
    mb86960_stop(sc);

    strlcpy(ifp->if_xname, device_xname(sc->dev), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = mb86960_start;
    ifp->if_ioctl = mb86960_ioctl;
    ifp->if_watchdog = mb86960_watchdog;
    ifp->if_flags = IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST;

    // The override has to come before the bank size is worked out, so that tx_bank_size describes
    // the value the chip will really be given.
    const struct cfdata* cf = sc->dev->dv_cfdata;
    if (cf != nullptr && (cf->cf_flags & FE_FLAGS_OVERRIDE_DLCR6))
        sc->proto_dlcr6 = static_cast<uint8_t>(cf->cf_flags & FE_FLAGS_DLCR6_VALUE);

    switch (sc->proto_dlcr6 & FE_D6_TXBSIZ) {
        case FE_D6_TXBSIZ_4K: sc->tx_bank_size = 4096; break;
        case FE_D6_TXBSIZ_8K: sc->tx_bank_size = 8192; break;
        case FE_D6_TXBSIZ_2K: sc->tx_bank_size = 2048; break;
        // A size outside the three handled ones is replaced by 2K in the register value as well as
        // in tx_bank_size. If the two differed, the free-space count would not match the chip's
        // bank.
        default:
            sc->proto_dlcr6 = static_cast<uint8_t>((sc->proto_dlcr6 & ~FE_D6_TXBSIZ) | FE_D6_TXBSIZ_2K);
            sc->tx_bank_size = 2048;
            break;
    }

    ifmedia_init(&sc->media, 0, mb86960_mediachange, mb86960_mediastatus);
    if (media != nullptr) {
        for (int i = 0; i < nmedia; ++i) ifmedia_add(&sc->media, media[i], 0, nullptr);
        ifmedia_set(&sc->media, defmedia);
    } else {
        ifmedia_add(&sc->media, IFM_ETHER | IFM_MANUAL, 0, nullptr);
        ifmedia_set(&sc->media, IFM_ETHER | IFM_MANUAL);
    }

    // The handlers, flags and media are in place by now, since requests can arrive as soon as the
    // interface is attached.
    if_attach(ifp);
    ether_ifattach(ifp, sc->station_addr);
    rnd_attach_source(&sc->rnd_source, device_xname(sc->dev), RND_TYPE_NET, RND_FLAG_DEFAULT);
    aprint_normal_dev(sc->dev, "Ethernet address %s\n", ether_sprintf(sc->station_addr));
    // Set last: mb86960_detach returns without undoing anything when this bit is missing.
    sc->status |= FE_STAT_ATTACHED;
}

// ---- Media.

int mb86960_mediachange(struct ifnet* ifp) {
    struct mb86960_state* sc = ifp_sc(ifp);
    // The card's hook is optional. Without one a media change succeeds and does nothing.
    return sc->mediachange != nullptr ? (*sc->mediachange)(sc) : 0;
}

void mb86960_mediastatus(struct ifnet* ifp, struct ifmediareq* req) {
    struct mb86960_state* sc = ifp_sc(ifp);
    // A card that is not enabled is reported as having no active medium, and its hook is not
    // called.
    if ((sc->status & FE_STAT_ENABLED) == 0) {
        req->ifm_active = IFM_ETHER | IFM_NONE;
        req->ifm_status = 0;
        return;
    }
    if (sc->mediastatus != nullptr) (*sc->mediastatus)(sc, req);
}

// ---- Initialisation and stop.

void mb86960_reset(struct mb86960_state* sc) {
    // Interrupts at network level stay blocked across both steps, so mb86960_intr cannot see the
    // chip or the counters half reset. Frames already written to either bank are lost, because
    // init zeroes the counts.
    splnet_scope g;
    mb86960_stop(sc);
    mb86960_init(sc);
}

void mb86960_stop(struct mb86960_state* sc) {
    // Interrupts are masked before the chip is disabled, and pending status is cleared after that,
    // so nothing raised during the shutdown is left over. IFF_RUNNING is not touched; a caller
    // that takes the interface down clears it itself.
    wr(sc, FE_DLCR2, 0);
    wr(sc, FE_DLCR3, 0);
    delay(200);
    wr(sc, FE_DLCR6, static_cast<uint8_t>(sc->proto_dlcr6 | FE_D6_DLC_DISABLE));
    delay(200);
    wr(sc, FE_DLCR0, 0xff);
    wr(sc, FE_DLCR1, 0xff);
    delay(200);
    wr(sc, FE_DLCR7, sc->proto_dlcr7);
    delay(200);
    // A stopped chip sends nothing: the watchdog must not restart it.
    sc_ifp(sc)->if_timer = 0;
    // A waiting filter can be forgotten: mb86960_init computes it afresh through mb86960_setmode.
    sc->filter_change_pending = 0;
    if (sc->stop_card != nullptr) (*sc->stop_card)(sc);
}

// Brings the chip from any state to running. Callers enable the card first. The chip is disabled
// while its address and modes are loaded, then enabled, drained of old frames, given its filter
// and handed the send queue.
void mb86960_init(struct mb86960_state* sc) {
    struct ifnet* ifp = sc_ifp(sc);
    ifp->if_flags &= ~IFF_OACTIVE;
    // An empty bank is recorded as no frames queued and all bytes free, the agreement that
    // mb86960_start checks.
    sc->tx_bank_free = sc->tx_bank_size;
    ifp->if_timer = 0;
    sc->tx_queued = 0;
    sc->tx_sent = 0;
    if (sc->init_card != nullptr) (*sc->init_card)(sc);

    wr(sc, FE_DLCR6, static_cast<uint8_t>(sc->proto_dlcr6 | FE_D6_DLC_DISABLE));
    delay(200);
    // Registers 8 to 15 are banked through DLCR7. The station address is reachable only with this
    // bank selected; the BMPR bank is selected right after it, because the data port and the
    // registers written below live there.
    wr(sc, FE_DLCR7, static_cast<uint8_t>(sc->proto_dlcr7 | FE_D7_RBS_DLCR | FE_D7_POWER_UP));
    delay(200);
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) wr(sc, FE_DLCR8 + static_cast<bus_size_t>(i), sc->station_addr[i]);
    wr(sc, FE_DLCR7, static_cast<uint8_t>(sc->proto_dlcr7 | FE_D7_RBS_BMPR | FE_D7_POWER_UP));

    wr(sc, FE_DLCR0, 0xff);
    wr(sc, FE_DLCR1, 0xff);
    wr(sc, FE_DLCR2, 0);
    wr(sc, FE_DLCR3, 0);
    wr(sc, FE_DLCR4, sc->proto_dlcr4);
    wr(sc, FE_DLCR5, sc->proto_dlcr5);
    wr(sc, FE_BMPR10, 0x00);
    wr(sc, FE_BMPR11, FE_B11_MODE1);
    wr(sc, FE_BMPR12, 0x00);
    wr(sc, FE_BMPR13, sc->proto_bmpr13);
    wr(sc, FE_BMPR14, FE_B14_FILTER);
    wr(sc, FE_BMPR15, 0x00);

    // The interrupt masks are opened while the chip is still disabled, and the plain DLCR6 value
    // then lets it run.
    wr(sc, FE_DLCR2, FE_TMASK);
    wr(sc, FE_DLCR3, FE_RMASK);
    delay(200);
    wr(sc, FE_DLCR6, sc->proto_dlcr6);
    delay(200);

    // Frames left in the receive buffer are skipped one at a time. The filter bit goes with every
    // skip because both share BMPR14, and writing the skip alone would clear it.
    for (int i = 0; i < FE_MAX_RECV_COUNT && (rd(sc, FE_DLCR5) & FE_D5_BUFEMP) == 0; ++i)
        wr(sc, FE_BMPR14, FE_B14_SKIP | FE_B14_FILTER);
    if ((rd(sc, FE_DLCR5) & FE_D5_BUFEMP) == 0)
        log(LOG_ERR, "%s: cannot empty receive buffer\n", device_xname(sc->dev));

    // Clears status raised while draining, so the first interrupt does not report frames already
    // thrown away.
    wr(sc, FE_DLCR0, 0xff);
    wr(sc, FE_DLCR1, 0xff);
    // Must precede the next two calls: both return at once while IFF_RUNNING is clear.
    ifp->if_flags |= IFF_RUNNING;
    mb86960_setmode(sc);
    mb86960_start(ifp);
}

// ---- Transmit.

void mb86960_start(struct ifnet* ifp) {
    struct mb86960_state* sc = ifp_sc(ifp);
    // Does nothing unless the interface is running and has room. mb86960_tint and mb86960_intr
    // clear IFF_OACTIVE when writing may resume.
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;

    // Queued frames and used bytes must go together: a bank with no frames has all its bytes free,
    // and a bank with frames does not.
    if ((sc->tx_queued == 0) != (sc->tx_bank_free == sc->tx_bank_size)) {
        log(LOG_ERR, "%s: inconsistent txb variables (%d, %d)\n", device_xname(sc->dev), sc->tx_queued,
            sc->tx_bank_free);
        sc->tx_queued = 0;
    } else if (sc->tx_queued > 0 && sc->tx_sent == 0) {
        // With nothing being sent, no completion interrupt would come to start the waiting batch,
        // so it is started here.
        log(LOG_ERR, "%s: transmitter idle with %d buffered packets\n", device_xname(sc->dev), sc->tx_queued);
        fe_xmit(sc);
    }

    // While a new filter waits, nothing more is written: the transmitter
    // drains and the interrupt handler loads the filter once it is idle.
    if (!sc->filter_change_pending) {
        // Traced with a 2K bank, an idle transmitter and full 1514-byte frames: the first takes
        // 1516 bytes, is sent at once, and the other bank offers 2048 again. The second leaves 532
        // and waits, because tx_sent is 1. 532 is below 1516, so the loop ends and IFF_OACTIVE is
        // set.
        while (sc->tx_bank_free >= FE_TXB_NEED) {
            struct mbuf* m = if_snd_dequeue(ifp);
            if (m == nullptr) {
                // The queue ran dry with room left, so later frames may call in again.
                ifp->if_flags &= ~IFF_OACTIVE;
                return;
            }
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
            mb86960_write_mbufs(sc, m);
            // The writer has copied the data to the chip or refused the frame, and in neither case
            // does it free the chain.
            m_freem(m);
            // A frame refused by the writer leaves nothing to send; starting
            // an empty batch would only end in a watchdog reset.
            if (sc->tx_sent == 0 && sc->tx_queued > 0) fe_xmit(sc);
        }
    }
    // Reached when the bank cannot take another full frame or a filter is waiting. It holds off
    // further calls until the interrupt handler clears it.
    ifp->if_flags |= IFF_OACTIVE;
}

// Copies one frame into the bank being filled: a length word, the data, then zeros up to 60 bytes.
// It books the space but does not start the transmitter; mb86960_start does that. The caller must
// have seen FE_TXB_NEED bytes free.
void mb86960_write_mbufs(struct mb86960_state* sc, struct mbuf* m) {
    struct ifnet* ifp = sc_ifp(sc);
    if ((m->m_flags & M_PKTHDR) == 0) panic("mb86960_write_mbufs: no header mbuf");
    int length = m->m_pkthdr.pktlen;
    // A bad length is refused before anything reaches the data port, so the bank and its counters
    // stay as they were.
    if (length < ETHER_HDR_LEN || length > FE_MAX_FRAME) {
        log(LOG_ERR, "%s: got a %s packet (%u bytes) to send\n", device_xname(sc->dev),
            length < ETHER_HDR_LEN ? "partial" : "big", static_cast<unsigned>(length));
        ifp->if_oerrors++;
        return;
    }
    bus_space_tag_t t = sc->reg_tag;
    bus_space_handle_t h = sc->reg_handle;
    // The length word gives the frame's size on the wire, padding included but without the
    // rounding for the word port. A 42-byte frame is announced as 60.
    const int header = length < FE_MIN_FRAME ? FE_MIN_FRAME : length;
    if (byte_port(sc)) {
        wr(sc, FE_BMPR8, static_cast<uint8_t>(header));
        wr(sc, FE_BMPR8, static_cast<uint8_t>(header >> 8));
    } else {
        bus_space_write_2(t, h, FE_BMPR8, static_cast<uint16_t>(header));
        // Whole words are written, so an odd frame uses one byte more. A 61-byte frame is
        // announced as 61 but takes 62 bytes of data.
        length = (length + 1) & ~1;
    }
    const int booked = length < FE_MIN_FRAME ? FE_MIN_FRAME : length;
    // The 2 is the length word. The 61-byte frame above costs 64 bytes on a word port and the
    // 42-byte one costs 62.
    sc->tx_bank_free -= 2 + booked;
    sc->tx_queued++;

    if (byte_port(sc)) {
        // Data is taken by each mbuf's m_len, while the booking and padding go by pktlen, so the
        // two have to add up to the same length.
        for (struct mbuf* n = m; n != nullptr; n = n->m_next)
            if (n->m_len > 0)
                bus_space_write_multi_1(t, h, FE_BMPR8, mtod(n, const uint8_t*), static_cast<bus_size_t>(n->m_len));
        for (int i = length; i < FE_MIN_FRAME; ++i) wr(sc, FE_BMPR8, 0);
        return;
    }
    int written = 0;
    fe_write_words(sc, m, written);
    // length is even here, so stepping by words lands exactly on 60: a 43-byte frame was rounded
    // to 44 and gets 8 zero words.
    for (int i = length; i < FE_MIN_FRAME; i += 2) bus_space_write_2(t, h, FE_BMPR8, 0);
}

// Settles the batch in flight and starts the next one. A frame given up after 16 collisions and
// the end of the batch can arrive in the same status, so the first case falls into the second.
void mb86960_tint(struct mb86960_state* sc, uint8_t tstat) {
    struct ifnet* ifp = sc_ifp(sc);
    if (tstat & FE_D0_COLL16) {
        // The chip stopped at the frame: what it has not sent counts that
        // one; the frames before it went out.
        const int left = rd(sc, FE_BMPR10);
        ifp->if_oerrors++;
        ifp->if_collisions += 16;
        // With 5 frames sent and 3 left, 2 went out, the third is the failed one, and tx_sent
        // becomes 2 for those still to go.
        ifp->if_opackets += static_cast<uint64_t>(sc->tx_sent - left);
        // These collisions were just counted as 16. Clearing the bit keeps the end of the batch
        // from counting them again.
        wr(sc, FE_DLCR0, FE_D0_COLLID);
        wr(sc, FE_BMPR11, FE_B11_CTRL_SKIP | FE_B11_MODE1);
        sc->tx_sent = left - 1;
    }
    if (tstat & FE_D0_TXDONE) {
        if (rd(sc, FE_DLCR0) & FE_D0_COLLID) {
            wr(sc, FE_DLCR0, FE_D0_COLLID);
            int col = (rd(sc, FE_DLCR4) & FE_D4_COL) >> FE_D4_COL_SHIFT;
            // The collision bit was set, so a count of zero is still taken as one collision.
            if (col == 0) col = 1;
            ifp->if_collisions += static_cast<uint64_t>(col);
        }
        // After a skipped frame tx_sent holds just the remainder, so the frames before it are not
        // counted twice.
        ifp->if_opackets += static_cast<uint64_t>(sc->tx_sent);
        sc->tx_sent = 0;
    } else if (sc->tx_sent > 0) {
        // Part of the batch is still going out. The watchdog stays armed and the other bank is not
        // started over it.
        return;
    }
    ifp->if_flags &= ~IFF_OACTIVE;
    // The timer is stopped before fe_xmit, which arms it again for the new batch.
    ifp->if_timer = 0;
    if (sc->tx_queued > 0) fe_xmit(sc);
}

// ---- Receive.

void mb86960_rint(struct mb86960_state* sc, uint8_t rstat) {
    struct ifnet* ifp = sc_ifp(sc);
    bus_space_tag_t t = sc->reg_tag;
    bus_space_handle_t h = sc->reg_handle;
    // Counted once per call from the interrupt status, apart from the errors found in individual
    // frames below.
    if (rstat & FE_D1_ERRORS) ifp->if_ierrors++;

    for (int i = 0; i < FE_MAX_RECV_COUNT; ++i) {
        if (rd(sc, FE_DLCR5) & FE_D5_BUFEMP) break;
        uint16_t status;
        int len;
        if (byte_port(sc)) {
            // The status is in the low byte. The second byte is read and dropped to keep the port
            // in step.
            status = rd(sc, FE_BMPR8);
            (void)rd(sc, FE_BMPR8);
        } else {
            status = bus_space_read_2(t, h, FE_BMPR8);
        }
        // Damaged frames are passed up in promiscuous mode; otherwise they are skipped before
        // their length is read.
        if ((status & FE_RXSTAT_GOODPKT) == 0 && (ifp->if_flags & IFF_PROMISC) == 0) {
            ifp->if_ierrors++;
            wr(sc, FE_BMPR14, FE_B14_SKIP | FE_B14_FILTER);
            continue;
        }
        if (byte_port(sc)) {
            len = rd(sc, FE_BMPR8);
            // The low byte comes first, so the order of these two reads matters.
            len |= rd(sc, FE_BMPR8) << 8;
        } else {
            len = bus_space_read_2(t, h, FE_BMPR8);
        }
        // The chip's length is outside input: only what can be a frame
        // is read.
        if (len < ETHER_HDR_LEN || len > FE_MAX_FRAME) {
            ifp->if_ierrors++;
            wr(sc, FE_BMPR14, FE_B14_SKIP | FE_B14_FILTER);
            continue;
        }
        // With no mbuf to be had, this frame is dropped and the loop ends; later frames stay in
        // the chip's buffer.
        if (!mb86960_get_packet(sc, len)) {
            ifp->if_ierrors++;
            wr(sc, FE_BMPR14, FE_B14_SKIP | FE_B14_FILTER);
            break;
        }
        ifp->if_ipackets++;
    }
}

// Returns 0 if no buffer could be had. Nothing has then been read from the data port, so the
// caller can skip the frame. Returns 1 once the frame has been read and passed up.
int mb86960_get_packet(struct mb86960_state* sc, int len) {
    struct ifnet* ifp = sc_ifp(sc);
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return 0;
    // The data pointer moves on 2 bytes so that the payload after the
    // Ethernet header is word-aligned.
    if (len + 2 > MHLEN) {
        m_clget(m, MBUF_NOWAIT);
        // m_clget's success shows in the M_EXT flag. Without a cluster the frame would not fit, so
        // the header mbuf is given back.
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return 0;
        }
    }
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.pktlen = len;
    m->m_len = len;
    // 2 plus the 14-byte Ethernet header puts the payload at offset 16. This has to happen before
    // mtod is used for the read.
    m->m_data += 2;
    // On a word port an odd frame is read with one byte to spare: 61 bytes take 31 words. m_len
    // stays 61, so the extra byte is not seen above.
    if (byte_port(sc))
        bus_space_read_multi_1(sc->reg_tag, sc->reg_handle, FE_BMPR8, mtod(m, uint8_t*), static_cast<bus_size_t>(len));
    else
        bus_space_read_multi_2(sc->reg_tag, sc->reg_handle, FE_BMPR8, mtod(m, uint16_t*),
                               static_cast<bus_size_t>((len + 1) >> 1));
    // The tap comes before if_input, after which the mbuf is no longer touched here.
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    (*ifp->if_input)(ifp, m);
    return 1;
}

// ---- Interrupt.

int mb86960_intr(void* arg) {
    struct mb86960_state* sc = static_cast<struct mb86960_state*>(arg);
    struct ifnet* ifp = sc_ifp(sc);
    if ((sc->status & FE_STAT_ENABLED) == 0 || !device_is_active(sc->dev)) return 0;
    uint8_t tstat = rd(sc, FE_DLCR0) & FE_TMASK;
    uint8_t rstat = rd(sc, FE_DLCR1) & FE_RMASK;
    if (tstat == 0 && rstat == 0) return 0;
    for (;;) {
        // The bits are acknowledged before the work is done. An event that arrives meanwhile sets
        // its bit again and is picked up by the reading at the end of the loop.
        wr(sc, FE_DLCR0, tstat);
        wr(sc, FE_DLCR1, rstat);
        if (tstat) mb86960_tint(sc, tstat);
        if (rstat) mb86960_rint(sc, rstat);
        // Both counts must be zero because loading the filter disables the chip. mb86960_start set
        // IFF_OACTIVE while the filter waited, so it is cleared for sending to resume below.
        if (sc->filter_change_pending && sc->tx_queued == 0 && sc->tx_sent == 0) {
            mb86960_loadmar(sc);
            ifp->if_flags &= ~IFF_OACTIVE;
        }
        if ((ifp->if_flags & IFF_OACTIVE) == 0) mb86960_start(ifp);
        rnd_add_uint32(&sc->rnd_source, static_cast<uint32_t>(tstat + rstat));
        tstat = rd(sc, FE_DLCR0) & FE_TMASK;
        rstat = rd(sc, FE_DLCR1) & FE_RMASK;
        if (tstat == 0 && rstat == 0) return 1;
    }
}

// ---- Receive filter.

void mb86960_getmcaf(struct ethercom* ec, uint8_t* af) {
    struct ifnet* ifp = &ec->ec_if;
    if ((ifp->if_flags & IFF_PROMISC) == 0) {
        memset(af, 0, 8);
        const bool hashed = ether_multi_hash_each(ec, [&](const uint8_t* a) {
            // The top three bits of the checksum choose the byte and the next three the bit. A
            // checksum of 0xb0000000 begins 101 100, so af[5] gets bit 4, 0x10.
            const uint32_t crc = ether_crc32_le(a, ETHER_ADDR_LEN);
            af[crc >> 29] |= static_cast<uint8_t>(1u << ((crc >> 26) & 7));
        });
        if (hashed) {
            ifp->if_flags &= ~IFF_ALLMULTI;
            return;
        }
    }
    ifp->if_flags |= IFF_ALLMULTI;
    // Also overwrites bits set before the walk over the list gave up.
    memset(af, 0xff, 8);
}

// Applies the interface flags to the receiver. The address mode changes at once, but the hash
// filter may have to wait in sc->filter until the chip is idle.
void mb86960_setmode(struct mb86960_state* sc) {
    struct ifnet* ifp = sc_ifp(sc);
    if ((ifp->if_flags & IFF_RUNNING) == 0) return;
    // Promiscuous mode does not need the hash filter. Leaving that mode comes through here again
    // and computes it anew.
    if (ifp->if_flags & IFF_PROMISC) {
        wr(sc, FE_DLCR5, static_cast<uint8_t>(sc->proto_dlcr5 | FE_D5_AFM_PROMISC));
        return;
    }
    wr(sc, FE_DLCR5, static_cast<uint8_t>(sc->proto_dlcr5 | FE_D5_AFM_MULTI));
    mb86960_getmcaf(&sc->ec, sc->filter);
    sc->filter_change_pending = 1;
    // Loaded now only if neither bank holds frames and no received frame is waiting. Otherwise the
    // pending flag stays set, mb86960_start stops writing, and mb86960_intr loads the filter
    // later.
    if (sc->tx_queued == 0 && sc->tx_sent == 0 && (rd(sc, FE_DLCR1) & FE_D1_PKTRDY) == 0) mb86960_loadmar(sc);
}

// Call only with the transmitter idle. The filter sits in another bank of registers 8 to 15, so
// the BMPR bank must be selected again before the chip runs and the data port is used.
void mb86960_loadmar(struct mb86960_state* sc) {
    wr(sc, FE_DLCR6, static_cast<uint8_t>(sc->proto_dlcr6 | FE_D6_DLC_DISABLE));
    wr(sc, FE_DLCR7, static_cast<uint8_t>(sc->proto_dlcr7 | FE_D7_RBS_MAR | FE_D7_POWER_UP));
    for (int i = 0; i < 8; ++i) wr(sc, FE_MAR8 + static_cast<bus_size_t>(i), sc->filter[i]);
    wr(sc, FE_DLCR7, static_cast<uint8_t>(sc->proto_dlcr7 | FE_D7_RBS_BMPR | FE_D7_POWER_UP));
    wr(sc, FE_DLCR6, sc->proto_dlcr6);
    sc->filter_change_pending = 0;
}

// ---- Requests, watchdog, power.

int mb86960_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct mb86960_state* sc = ifp_sc(ifp);
    splnet_scope g;
    int error = 0;
    switch (cmd) {
        case SIOCINITIFADDR: {
            auto* ifa = static_cast<struct ifaddr*>(data);
            // Setting a link-level address does not bring the interface up.
            if (ifa->ifa_addr->sa_family == AF_LINK) break;
            // The card is enabled before init, which writes the chip's registers.
            if ((error = mb86960_enable(sc)) != 0) break;
            ifp->if_flags |= IFF_UP;
            mb86960_init(sc);
            if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
            break;
        }
        case SIOCSIFFLAGS:
            // The new flags are stored first; the cases below compare them with IFF_RUNNING, which
            // tells what the chip is doing now.
            if ((error = ifioctl_common(ifp, cmd, data)) != 0) break;
            if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == IFF_RUNNING) {
                // The chip is stopped while the card is still enabled, since the stop writes its
                // registers.
                mb86960_stop(sc);
                ifp->if_flags &= ~IFF_RUNNING;
                mb86960_disable(sc);
            } else if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == IFF_UP) {
                if ((error = mb86960_enable(sc)) != 0) break;
                mb86960_init(sc);
            } else if (ifp->if_flags & IFF_UP) {
                // Already up and running: a change such as promiscuous mode needs just the
                // receiver set again, with no reset and no lost frames.
                mb86960_setmode(sc);
            }
            if (ifp->if_flags & IFF_DEBUG) {
                log(LOG_INFO, "%s: SIOCSIFFLAGS(DEBUG)\n", device_xname(sc->dev));
                mb86960_dump(LOG_DEBUG, sc);
            }
            break;
        case SIOCADDMULTI:
        case SIOCDELMULTI:
            if ((sc->status & FE_STAT_ENABLED) == 0) {
                error = EIO;
                break;
            }
            error = ether_ioctl(ifp, cmd, data);
            // ENETRESET reports that the multicast list changed and the filter must follow. It is
            // not an error for the caller.
            if (error == ENETRESET) {
                if (ifp->if_flags & IFF_RUNNING) mb86960_setmode(sc);
                error = 0;
            }
            break;
        case SIOCSIFMEDIA:
        case SIOCGIFMEDIA: error = ifmedia_ioctl(ifp, static_cast<struct ifreq*>(data), &sc->media, cmd); break;
        default: error = ether_ioctl(ifp, cmd, data); break;
    }
    return error;
}

void mb86960_watchdog(struct ifnet* ifp) {
    struct mb86960_state* sc = ifp_sc(ifp);
    log(LOG_ERR, "%s: device timeout\n", device_xname(sc->dev));
    // Frames in both banks are counted as failed before the reset, which zeroes the counts.
    ifp->if_oerrors += static_cast<uint64_t>(sc->tx_sent + sc->tx_queued);
    mb86960_reset(sc);
}

// May be called repeatedly: the card's hook runs only while FE_STAT_ENABLED is clear. If the hook
// fails the bit stays clear and EIO is returned.
int mb86960_enable(struct mb86960_state* sc) {
    if ((sc->status & FE_STAT_ENABLED) == 0 && sc->enable != nullptr) {
        if ((*sc->enable)(sc) != 0) {
            aprint_error_dev(sc->dev, "device enable failed\n");
            return EIO;
        }
    }
    sc->status |= FE_STAT_ENABLED;
    return 0;
}

void mb86960_disable(struct mb86960_state* sc) {
    // The bit is cleared only through a card hook; without one the card stays marked as enabled.
    if ((sc->status & FE_STAT_ENABLED) != 0 && sc->disable != nullptr) {
        (*sc->disable)(sc);
        sc->status &= ~FE_STAT_ENABLED;
    }
}

// ---- Register dump, EEPROM, detach.

void mb86960_dump(int level, struct mb86960_state* sc) {
    // The bank selection is changed for the dump and put back at the end. The data port must not
    // be used meanwhile; the request path calls this with network interrupts blocked.
    const uint8_t save = rd(sc, FE_DLCR7);
    uint8_t r[8];
    auto bank = [&](uint8_t b) {
        wr(sc, FE_DLCR7, static_cast<uint8_t>((save & ~FE_D7_RBS_MASK) | b));
        for (int i = 0; i < 8; ++i) r[i] = rd(sc, 8 + static_cast<bus_size_t>(i));
    };
    // Registers 0 to 7 are read without choosing a bank, unlike the eight above them.
    for (int i = 0; i < 8; ++i) r[i] = rd(sc, static_cast<bus_size_t>(i));
    log(level, "\tDLCR = %02x %02x %02x %02x %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    bank(FE_D7_RBS_DLCR);
    log(level, "\t       %02x %02x %02x %02x %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    bank(FE_D7_RBS_MAR);
    log(level, "\tMAR  = %02x %02x %02x %02x %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    // Reading the data ports would consume the buffer.
    wr(sc, FE_DLCR7, static_cast<uint8_t>((save & ~FE_D7_RBS_MASK) | FE_D7_RBS_BMPR));
    uint8_t b[9];
    // Covers offsets 10 to 17, then 19. Those printed as xx are not read.
    for (int i = 0; i < 8; ++i) b[i] = rd(sc, 10 + static_cast<bus_size_t>(i));
    b[8] = rd(sc, 19);
    log(level, "\tBMPR = xx xx %02x %02x %02x %02x %02x %02x %02x %02x xx %02x\n", b[0], b[1], b[2], b[3], b[4], b[5],
        b[6], b[7], b[8]);
    wr(sc, FE_DLCR7, save);
}

// Reads 16 words bit by bit through two registers, one for select and clock, the other for data.
// The caller's buffer must hold 32 bytes.
void mb86965_read_eeprom(bus_space_tag_t iot, bus_space_handle_t ioh, uint8_t* data) {
    auto out16 = [&](uint8_t v) { bus_space_write_1(iot, ioh, FE_BMPR16, v); };
    auto out17 = [&](uint8_t v) { bus_space_write_1(iot, ioh, FE_BMPR17, v); };
    // One clock pulse, high then low, with the select line held at the given value throughout.
    // Data is put on the line before the pulse.
    auto strobe = [&](uint8_t select) {
        out16(static_cast<uint8_t>(select | FE_B16_CLOCK));
        delay(4);
        out16(select);
        delay(4);
    };
    for (int addr = 0; addr < 16; ++addr) {
        // Select is dropped before every word, so each read begins as a new command.
        out16(0);
        out17(0);
        out16(FE_B16_SELECT);
        // Start bit.
        out17(FE_B17_DATA);
        strobe(FE_B16_SELECT);
        // Read command and address, most significant bit first.
        const uint8_t cmd = static_cast<uint8_t>(0x80 | addr);
        // Address 3 gives 0x83, sent as 1 0 0 0 0 0 1 1.
        for (int bit = 0x80; bit != 0; bit >>= 1) {
            out17((cmd & bit) ? FE_B17_DATA : 0);
            strobe(FE_B16_SELECT);
        }
        out17(0);
        uint16_t word = 0;
        for (int bit = 0; bit < 16; ++bit) {
            strobe(FE_B16_SELECT);
            // Each bit is sampled after its clock pulse and shifted in from the right, so the
            // first one read ends up highest.
            word = static_cast<uint16_t>(word << 1 | ((bus_space_read_1(iot, ioh, FE_BMPR17) & FE_B17_DATA) ? 1 : 0));
        }
        // The high byte goes first: a word 0x1234 at address 3 gives data[6] = 0x12 and data[7] =
        // 0x34.
        data[2 * addr] = static_cast<uint8_t>(word >> 8);
        data[2 * addr + 1] = static_cast<uint8_t>(word);
    }
    out16(0);
    out17(0);
}

int mb86960_detach(struct mb86960_state* sc) {
    struct ifnet* ifp = sc_ifp(sc);
    // An interface that was never fully configured has nothing to undo, and that counts as
    // success.
    if ((sc->status & FE_STAT_ATTACHED) == 0) return 0;
    ifmedia_removeall(&sc->media);
    rnd_detach_source(&sc->rnd_source);
    ether_ifdetach(ifp);
    if_detach(ifp);
    // The card is disabled last, after the network code has let go of the interface.
    mb86960_disable(sc);
    return 0;
}

int mb86960_activate(device_t self, int act) {
    auto* sc = static_cast<struct mb86960_state*>(device_private(self));
    switch (act) {
        // Deactivation is passed to the interface alone and leaves the chip's registers untouched;
        // other requests are refused.
        case DEVICE_DEACTIVATE: if_deactivate(sc_ifp(sc)); return 0;
        default: return EOPNOTSUPP;
    }
}
