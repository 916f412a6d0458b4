// DP8390 core: the packet memory split into transmit buffers and the
// receive ring, chip initialisation, the transmit buffer queue, the
// interrupt loop, the ring walk and the copy of frames into mbufs, the
// multicast hash and the interface routines.  The board layer supplies
// register and memory access.
#include "dev/ic/dp8390var.h"

#include <machine/cpu.h>  // delay

#include "dev/mii/miivar.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "netinet/if_inarp.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"

namespace {

// Entropy from the interrupt status: value, time and estimate.
constexpr uint32_t kRndFlags = 0x7000;
constexpr int kMinTxLen = ETHER_MIN_LEN - ETHER_CRC_LEN;

inline struct dp8390_core_state* ifp_sc(struct ifnet* ifp) {
    return static_cast<struct dp8390_core_state*>(ifp->if_softc);
}
inline struct ifnet* sc_ifp(struct dp8390_core_state* sc) { return &sc->ec.ec_if; }

inline void regs_barrier(struct dp8390_core_state* sc) {
    bus_space_barrier(sc->reg_tag, sc->reg_handle, 0, 16, BUS_SPACE_BARRIER_READ | BUS_SPACE_BARRIER_WRITE);
}

}  // namespace

void dp8390_cmd(struct dp8390_core_state* sc, uint8_t v) {
    regs_barrier(sc);
    dp8390_wr(sc, ED_P0_CR, v);
    regs_barrier(sc);
}

int dp8390_config(struct dp8390_core_state* sc) {
    struct ifnet* ifp = sc_ifp(sc);
    if (sc->test_mem == nullptr) sc->test_mem = dp8390_test_mem;
    if (sc->read_hdr == nullptr) sc->read_hdr = dp8390_read_hdr;
    if (sc->rint == nullptr) sc->rint = dp8390_rint;
    if (sc->ring_copy == nullptr) sc->ring_copy = dp8390_ring_copy;
    if (sc->write_mbuf == nullptr) sc->write_mbuf = dp8390_write_mbuf;

    if (sc->pkt_mem_size < 16384 || (sc->options & DP8390_NO_MULTI_BUFFERING))
        sc->tx_buf_count = 1;
    else if (sc->pkt_mem_size < 24576)
        sc->tx_buf_count = 2;
    else
        sc->tx_buf_count = 3;
    sc->tx_first_page = static_cast<uint16_t>(sc->pkt_mem_base >> ED_PAGE_SHIFT);
    sc->rx_first_page = static_cast<uint16_t>(sc->tx_first_page + sc->tx_buf_count * ED_TXBUF_SIZE);
    sc->rx_stop_page = static_cast<uint16_t>(sc->tx_first_page + (sc->pkt_mem_size >> ED_PAGE_SHIFT));
    sc->rx_ring_base = sc->pkt_mem_base + sc->tx_buf_count * ED_TXBUF_BYTES;
    sc->pkt_mem_end = sc->pkt_mem_base + sc->pkt_mem_size;

    if ((*sc->test_mem)(sc) != 0) return 1;

    dp8390_stop(sc);
    strlcpy(ifp->if_xname, device_xname(sc->dev), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = dp8390_start;
    ifp->if_ioctl = dp8390_ioctl;
    if (ifp->if_watchdog == nullptr) ifp->if_watchdog = dp8390_watchdog;
    ifp->if_flags = IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST;

    aprint_normal_dev(sc->dev, "Ethernet address %s\n", ether_sprintf(sc->station_addr));
    (*sc->media_init)(sc);

    sc->ec.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, sc->station_addr);
    rnd_attach_source(&sc->rnd_source, device_xname(sc->dev), RND_TYPE_NET, kRndFlags);
    sc->options |= DP8390_ATTACHED;
    return 0;
}

void dp8390_media_init(struct dp8390_core_state* sc) {
    ifmedia_init(&sc->media, 0, dp8390_mediachange, dp8390_mediastatus);
    ifmedia_add(&sc->media, IFM_ETHER | IFM_MANUAL, 0, nullptr);
    ifmedia_set(&sc->media, IFM_ETHER | IFM_MANUAL);
}

int dp8390_mediachange(struct ifnet* ifp) {
    struct dp8390_core_state* sc = ifp_sc(ifp);
    return sc->mediachange != nullptr ? (*sc->mediachange)(sc) : 0;
}

void dp8390_mediastatus(struct ifnet* ifp, struct ifmediareq* req) {
    struct dp8390_core_state* sc = ifp_sc(ifp);
    if (!sc->powered) {
        req->ifm_status = 0;
        req->ifm_active = IFM_ETHER | IFM_NONE;
        return;
    }
    if (sc->mediastatus != nullptr) (*sc->mediastatus)(sc, req);
}

void dp8390_reset(struct dp8390_core_state* sc) {
    splnet_scope g;
    dp8390_stop(sc);
    dp8390_init(sc);
}

void dp8390_stop(struct dp8390_core_state* sc) {
    dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_0 | ED_CR_STP));
    // The chip finishes the frame under way before it reports the reset
    // state; one that never does is left stopped.
    for (int n = 5000; n > 0 && (dp8390_rd(sc, ED_P0_ISR) & ED_ISR_RST) == 0; --n) delay(1);
    if (sc->card_stop != nullptr) (*sc->card_stop)(sc);
}

void dp8390_init(struct dp8390_core_state* sc) {
    struct ifnet* ifp = sc_ifp(sc);
    sc->tx_buf_busy = sc->tx_buf_fill = sc->tx_buf_send = 0;
    sc->init_count++;
    ifp->if_timer = 0;

    dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_0 | ED_CR_STP));
    dp8390_wr(sc, ED_P0_DCR, (sc->dcr_value & ED_DCR_LS) ? sc->dcr_value : ED_DCR_DEFAULT);
    dp8390_wr(sc, ED_P0_RBCR0, 0);
    dp8390_wr(sc, ED_P0_RBCR1, 0);
    dp8390_wr(sc, ED_P0_RCR, static_cast<uint8_t>(sc->rcr_bits | ED_RCR_MON));
    dp8390_wr(sc, ED_P0_TCR, ED_TCR_LB0);
    if (sc->chip_790) dp8390_wr(sc, ED_P0_790_9, 0);

    dp8390_wr(sc, ED_P0_BNRY, static_cast<uint8_t>(sc->rx_first_page));
    dp8390_wr(sc, ED_P0_PSTART, static_cast<uint8_t>(sc->rx_first_page));
    dp8390_wr(sc, ED_P0_PSTOP, static_cast<uint8_t>(sc->rx_stop_page));

    dp8390_wr(sc, ED_P0_IMR, ED_IMR_ALL);
    dp8390_wr(sc, ED_P0_ISR, 0xff);

    dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_1 | ED_CR_STP));
    const auto* lla = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) dp8390_wr(sc, ED_P1_PAR0 + i, lla[i]);
    uint8_t mcaf[8];
    dp8390_getmcaf(&sc->ec, mcaf);
    for (int i = 0; i < 8; ++i) dp8390_wr(sc, ED_P1_MAR0 + i, mcaf[i]);
    sc->rx_next_page = static_cast<uint16_t>(sc->rx_first_page + 1);
    dp8390_wr(sc, ED_P1_CURR, static_cast<uint8_t>(sc->rx_next_page));

    dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_0 | ED_CR_STP));
    const uint8_t rcr = (ifp->if_flags & IFF_PROMISC) ? static_cast<uint8_t>(ED_RCR_PRO | ED_RCR_AM | ED_RCR_AB |
                                                                              ED_RCR_AR | ED_RCR_SEP)
                                                      : static_cast<uint8_t>(ED_RCR_AM | ED_RCR_AB);
    dp8390_wr(sc, ED_P0_RCR, static_cast<uint8_t>(sc->rcr_bits | rcr));
    dp8390_wr(sc, ED_P0_TCR, 0);

    if (sc->init_card != nullptr) (*sc->init_card)(sc);

    dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_STA));
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    dp8390_start(ifp);
}

void dp8390_xmit(struct dp8390_core_state* sc) {
    struct ifnet* ifp = sc_ifp(sc);
    const uint16_t len = sc->tx_buf_len[sc->tx_buf_send];
    dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_0 | ED_CR_STA));
    dp8390_wr(sc, ED_P0_TPSR, static_cast<uint8_t>(sc->tx_first_page + sc->tx_buf_send * ED_TXBUF_SIZE));
    dp8390_wr(sc, ED_P0_TBCR0, static_cast<uint8_t>(len));
    dp8390_wr(sc, ED_P0_TBCR1, static_cast<uint8_t>(len >> 8));
    dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_0 | ED_CR_TXP | ED_CR_STA));
    if (++sc->tx_buf_send == sc->tx_buf_count) sc->tx_buf_send = 0;
    ifp->if_timer = 2;
}

void dp8390_start(struct ifnet* ifp) {
    struct dp8390_core_state* sc = ifp_sc(ifp);
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    for (;;) {
        if (sc->tx_buf_busy == sc->tx_buf_count) {
            ifp->if_flags |= IFF_OACTIVE;
            return;
        }
        struct mbuf* m0 = if_snd_dequeue(ifp);
        if (m0 == nullptr) return;
        if ((m0->m_flags & M_PKTHDR) == 0) panic("dp8390_start: no header mbuf");
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);

        const uint16_t fill = sc->tx_buf_fill;
        const uint32_t inits = sc->init_count;
        const int len = (*sc->write_mbuf)(sc, m0, sc->pkt_mem_base + fill * ED_TXBUF_BYTES);
        m_freem(m0);
        // A board layer that had to reset the chip while loading the buffer
        // (its remote DMA never completed) has emptied every buffer, and the
        // reset may already have refilled some; this frame is lost, and
        // booking it would count a buffer the chip is never told to send.
        if (sc->init_count != inits) {
            ifp->if_oerrors++;
            if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
            continue;
        }
        sc->tx_buf_len[fill] = static_cast<uint16_t>(len);
        if (++sc->tx_buf_fill == sc->tx_buf_count) sc->tx_buf_fill = 0;
        if (sc->tx_buf_busy++ == 0) dp8390_xmit(sc);
    }
}

int dp8390_intr(void* arg) {
    struct dp8390_core_state* sc = static_cast<struct dp8390_core_state*>(arg);
    struct ifnet* ifp = sc_ifp(sc);
    if (!sc->powered || !device_is_active(sc->dev)) return 0;

    dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_0 | ED_CR_STA));
    uint8_t isr = dp8390_rd(sc, ED_P0_ISR);
    if (isr == 0) return 0;
    const uint8_t sample = isr;

    while (isr != 0) {
        dp8390_wr(sc, ED_P0_ISR, isr);
        if (sc->options & DP8390_DO_AX88190_WORKAROUND) {
            while (dp8390_rd(sc, ED_P0_ISR) & isr) {
                dp8390_wr(sc, ED_P0_ISR, 0);
                dp8390_wr(sc, ED_P0_ISR, isr);
            }
        }

        if ((isr & (ED_ISR_PTX | ED_ISR_TXE)) && sc->tx_buf_busy != 0) {
            unsigned collisions = dp8390_rd(sc, ED_P0_NCR) & ED_NCR_MASK;
            if (isr & ED_ISR_TXE) {
                // Sixteen collisions leave the count wrapped to zero.
                if ((dp8390_rd(sc, ED_P0_TSR) & ED_TSR_ABT) && collisions == 0) collisions = 16;
                ifp->if_oerrors++;
            } else {
                (void)dp8390_rd(sc, ED_P0_TSR);
                ifp->if_opackets++;
            }
            ifp->if_collisions += collisions;
            ifp->if_timer = 0;
            sc->tx_buf_busy--;
            ifp->if_flags &= ~IFF_OACTIVE;
            if (sc->tx_buf_busy != 0) dp8390_xmit(sc);
        }

        if (isr & (ED_ISR_PRX | ED_ISR_RXE | ED_ISR_OVW)) {
            if (isr & ED_ISR_OVW) {
                ifp->if_ierrors++;
                dp8390_reset(sc);
            } else {
                if (isr & ED_ISR_RXE) ifp->if_ierrors++;
                (*sc->rint)(sc);
            }
        }

        dp8390_start(ifp);

        dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_0 | ED_CR_STA));
        if (isr & ED_ISR_CNT) {
            (void)dp8390_rd(sc, ED_P0_CNTR0);
            (void)dp8390_rd(sc, ED_P0_CNTR1);
            (void)dp8390_rd(sc, ED_P0_CNTR2);
        }
        isr = dp8390_rd(sc, ED_P0_ISR);
    }
    rnd_add_uint32(&sc->rnd_source, sample);
    return 1;
}

namespace {

void ring_corrupt(struct dp8390_core_state* sc, unsigned len) {
    log(LOG_ERR, "%s: NIC memory corrupt - invalid packet length %d\n", device_xname(sc->dev), len);
    sc_ifp(sc)->if_ierrors++;
    dp8390_reset(sc);
}

}  // namespace

void dp8390_rint(struct dp8390_core_state* sc) {
    for (;;) {
        dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_1 | ED_CR_STA));
        const uint8_t current = dp8390_rd(sc, ED_P1_CURR);
        if (current == sc->rx_next_page) return;
        dp8390_cmd(sc, static_cast<uint8_t>(sc->cr_bits | ED_CR_PAGE_0 | ED_CR_STA));

        // Every frame takes at least a page, so a walk that has passed more
        // frames than the ring has pages, or that heads for a current page
        // outside the ring, follows headers that never lead there.
        unsigned left = static_cast<unsigned>(sc->rx_stop_page - sc->rx_first_page);
        if (current < sc->rx_first_page || current >= sc->rx_stop_page) {
            ring_corrupt(sc, 0);
            return;
        }
        while (sc->rx_next_page != current) {
            if (left-- == 0) {
                ring_corrupt(sc, 0);
                return;
            }
            const int at = sc->rx_ring_base + (sc->rx_next_page - sc->rx_first_page) * ED_PAGE_SIZE;
            struct dp8390_rx_header hdr;
            (*sc->read_hdr)(sc, at, &hdr);

            // The chip's high count byte is unreliable; the pages it used
            // say how long the frame is.
            unsigned pages = hdr.next_packet >= sc->rx_next_page
                                 ? unsigned(hdr.next_packet - sc->rx_next_page)
                                 : unsigned(hdr.next_packet + sc->rx_stop_page - sc->rx_first_page - sc->rx_next_page);
            pages &= 0xff;
            const uint8_t low = static_cast<uint8_t>(hdr.count);
            const uint8_t high =
                static_cast<uint8_t>(low + sizeof(struct dp8390_rx_header) > ED_PAGE_SIZE ? pages - 2 : pages - 1);
            const uint16_t len = static_cast<uint16_t>(low | high << 8);

            // The ring holds the frame's FCS after it; the stack gets the
            // frame as it was sent.  Anything shorter than a header, a
            // frame head and the FCS cannot be a frame the chip stored.
            constexpr unsigned kShortest = sizeof(struct dp8390_rx_header) + ETHER_HDR_LEN + ETHER_CRC_LEN;
            if (len > MCLBYTES || len < kShortest || hdr.next_packet < sc->rx_first_page ||
                hdr.next_packet >= sc->rx_stop_page) {
                ring_corrupt(sc, len);
                return;
            }
            // The chip stores frames of any length: one longer than the
            // interface takes is a giant, counted and passed over.
            const unsigned flen = len - sizeof(struct dp8390_rx_header) - ETHER_CRC_LEN;
            const unsigned vlan = (sc->ec.ec_capenable & ETHERCAP_VLAN_MTU) ? ETHER_VLAN_ENCAP_LEN : 0;
            if (flen > ETHER_MAX_LEN - ETHER_CRC_LEN + vlan)
                sc_ifp(sc)->if_ierrors++;
            else
                dp8390_read(sc, at + static_cast<int>(sizeof(struct dp8390_rx_header)), static_cast<uint16_t>(flen));

            sc->rx_next_page = hdr.next_packet;
            int boundary = sc->rx_next_page - 1;
            if (boundary < sc->rx_first_page) boundary = sc->rx_stop_page - 1;
            dp8390_wr(sc, ED_P0_BNRY, static_cast<uint8_t>(boundary));
        }
    }
}

void dp8390_read(struct dp8390_core_state* sc, int buf, uint16_t len) {
    struct ifnet* ifp = sc_ifp(sc);
    struct mbuf* m = dp8390_get(sc, buf, len);
    if (m == nullptr) {
        ifp->if_ierrors++;
        return;
    }
    ifp->if_ipackets++;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    (*ifp->if_input)(ifp, m);
}

struct mbuf* dp8390_get(struct dp8390_core_state* sc, int src, uint16_t total_len) {
    struct mbuf* top = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (top == nullptr) return nullptr;
    top->m_pkthdr.rcvif = sc_ifp(sc);
    top->m_pkthdr.pktlen = total_len;
    int len = MHLEN;
    struct mbuf* m = top;
    struct mbuf** mp = &top;
    uint16_t left = total_len;
    while (left > 0) {
        if (left >= MINCLSIZE) {
            m_clget(m, MBUF_NOWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                m_freem(top);
                return nullptr;
            }
            len = MCLBYTES;
        }
        if (mp == &top) {
            // The payload past the Ethernet header on an 8-byte boundary.
            const uintptr_t at = reinterpret_cast<uintptr_t>(m->m_data) + ETHER_HDR_LEN;
            const int shift = static_cast<int>(((at + 7) & ~uintptr_t{7}) - at);
            m->m_data += shift;
            len -= shift;
        }
        const uint16_t n = static_cast<uint16_t>(left < len ? left : len);
        src = (*sc->ring_copy)(sc, src, m->m_data, n);
        m->m_len = n;
        left = static_cast<uint16_t>(left - n);
        *mp = m;
        mp = &m->m_next;
        if (left > 0) {
            m = m_get(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                m_freem(top);
                return nullptr;
            }
            len = MLEN;
        }
    }
    return top;
}

void dp8390_getmcaf(struct ethercom* ec, uint8_t* af) {
    struct ifnet* ifp = &ec->ec_if;
    if (ifp->if_flags & IFF_PROMISC) {
        ifp->if_flags |= IFF_ALLMULTI;
        for (int i = 0; i < 8; ++i) af[i] = 0xff;
        return;
    }
    for (int i = 0; i < 8; ++i) af[i] = 0;
    const bool hashed = ether_multi_hash_each(ec, [&](const uint8_t* a) {
        const uint32_t crc = ether_crc32_be(a, ETHER_ADDR_LEN);
        af[crc >> 29] = static_cast<uint8_t>(af[crc >> 29] | 1u << ((crc >> 26) & 7));
    });
    if (!hashed) {
        ifp->if_flags |= IFF_ALLMULTI;
        for (int i = 0; i < 8; ++i) af[i] = 0xff;
        return;
    }
    ifp->if_flags &= ~IFF_ALLMULTI;
}

int dp8390_enable(struct dp8390_core_state* sc) {
    if (!sc->powered && sc->enable != nullptr) {
        if ((*sc->enable)(sc) != 0) {
            aprint_error_dev(sc->dev, "device enable failed\n");
            return EIO;
        }
    }
    sc->powered = 1;
    return 0;
}

void dp8390_disable(struct dp8390_core_state* sc) {
    if (sc->powered && sc->disable != nullptr) {
        (*sc->disable)(sc);
        sc->powered = 0;
    }
}

int dp8390_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct dp8390_core_state* sc = ifp_sc(ifp);
    splnet_scope g;
    int error = 0;
    switch (cmd) {
        case SIOCINITIFADDR: {
            auto* ifa = static_cast<struct ifaddr*>(data);
            if ((error = dp8390_enable(sc)) != 0) break;
            ifp->if_flags |= IFF_UP;
            dp8390_init(sc);
            if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
            break;
        }
        case SIOCSIFFLAGS:
            if ((error = ifioctl_common(ifp, cmd, data)) != 0) break;
            switch (ifp->if_flags & (IFF_UP | IFF_RUNNING)) {
                case IFF_RUNNING:
                    dp8390_stop(sc);
                    ifp->if_flags &= ~IFF_RUNNING;
                    dp8390_disable(sc);
                    break;
                case IFF_UP:
                    if ((error = dp8390_enable(sc)) != 0) break;
                    dp8390_init(sc);
                    break;
                case IFF_UP | IFF_RUNNING:
                    dp8390_stop(sc);
                    dp8390_init(sc);
                    break;
                default: break;
            }
            break;
        case SIOCADDMULTI:
        case SIOCDELMULTI:
            if (!sc->powered) {
                error = EIO;
                break;
            }
            error = ether_ioctl(ifp, cmd, data);
            if (error == ENETRESET) {
                if (ifp->if_flags & IFF_RUNNING) {
                    dp8390_stop(sc);
                    dp8390_init(sc);
                }
                error = 0;
            }
            break;
        case SIOCSIFMEDIA:
        case SIOCGIFMEDIA:
            error = ifmedia_ioctl(ifp, static_cast<struct ifreq*>(data), &sc->media, cmd);
            break;
        default:
            error = ether_ioctl(ifp, cmd, data);
            break;
    }
    return error;
}

void dp8390_watchdog(struct ifnet* ifp) {
    struct dp8390_core_state* sc = ifp_sc(ifp);
    log(LOG_ERR, "%s: device timeout\n", device_xname(sc->dev));
    ifp->if_oerrors++;
    dp8390_reset(sc);
}

// ---- Boards whose packet memory is mapped.

void dp8390_read_hdr(struct dp8390_core_state* sc, int src, struct dp8390_rx_header* hdr) {
    hdr->rsr = bus_space_read_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(src));
    hdr->next_packet = bus_space_read_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(src + 1));
    const uint8_t lo = bus_space_read_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(src + 2));
    const uint8_t hi = bus_space_read_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(src + 3));
    hdr->count = static_cast<uint16_t>(lo | hi << 8);
}

int dp8390_ring_copy(struct dp8390_core_state* sc, int src, void* dst, uint16_t amount) {
    auto* d = static_cast<uint8_t*>(dst);
    if (src + amount > sc->pkt_mem_end) {
        const uint16_t first = static_cast<uint16_t>(sc->pkt_mem_end - src);
        bus_space_read_region_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(src), d, first);
        amount = static_cast<uint16_t>(amount - first);
        d += first;
        src = sc->rx_ring_base;
    }
    bus_space_read_region_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(src), d, amount);
    return src + amount;
}

int dp8390_write_mbuf(struct dp8390_core_state* sc, struct mbuf* m, int buf) {
    int total = 0;
    for (; m != nullptr; m = m->m_next) {
        if (m->m_len == 0) continue;
        bus_space_write_region_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(buf + total),
                                 reinterpret_cast<const uint8_t*>(m->m_data), static_cast<bus_size_t>(m->m_len));
        total += m->m_len;
    }
    if (total < kMinTxLen) {
        bus_space_set_region_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(buf + total), 0,
                               static_cast<bus_size_t>(kMinTxLen - total));
        total = kMinTxLen;
    }
    return total;
}

int dp8390_test_mem(struct dp8390_core_state* sc) {
    bus_space_set_region_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(sc->pkt_mem_base), 0,
                           static_cast<bus_size_t>(sc->pkt_mem_size));
    for (int i = 0; i < sc->pkt_mem_size; ++i) {
        if (bus_space_read_1(sc->buf_tag, sc->buf_handle, static_cast<bus_size_t>(sc->pkt_mem_base + i)) != 0) {
            aprint_normal(": failed to clear NIC buffer at offset %x - check configuration\n",
                          sc->pkt_mem_base + i);
            return 1;
        }
    }
    return 0;
}

// ---- Detach support (no front end of this system registers it).

int dp8390_activate(device_t self, int act) {
    auto* sc = static_cast<struct dp8390_core_state*>(device_private(self));
    if (act != 0) return EOPNOTSUPP;
    if_deactivate(sc_ifp(sc));
    return 0;
}

int dp8390_detach(struct dp8390_core_state* sc, int) {
    struct ifnet* ifp = sc_ifp(sc);
    if (!(sc->options & DP8390_ATTACHED)) return 0;
    dp8390_disable(sc);
    if (sc->media_teardown != nullptr) (*sc->media_teardown)(sc);
    ifmedia_removeall(&sc->media);
    rnd_detach_source(&sc->rnd_source);
    ether_ifdetach(ifp);
    if_detach(ifp);
    return 0;
}
