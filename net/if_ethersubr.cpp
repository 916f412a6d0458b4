// Ethernet framing: attach and detach, the input classification into
// protocol queues, output with resolved link addresses, multicast ranges,
// the Ethernet ioctls, address text and the CRC-32 routines drivers use for
// their hash filters.

#include "net/if_ether.h"

#include <machine/intr.h>

#include "appletalk/aarp.h"
#include "appletalk/at_var.h"
#include "appletalk/ddp_var.h"
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/ieee8023ad.h"
#include "net/if_agrvar.h"
#include "net/if_bridgevar.h"
#include "net/if_dl.h"
#include "net/if_media.h"
#include "net/if_pppoe.h"
#include "net/if_vlanvar.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/udp6_var.h"
#include "net/if_loop.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "netinet/if_inarp.h"
#include "net/route.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Moves Ethernet frames between drivers and the protocol layers and keeps the per-interface
// Ethernet state. Attaching puts ether_input and ether_output into the interface record. Input
// checks and classifies a frame, then hands it to a bridge-like consumer or a protocol queue, or
// frees it; output finds a link address, composes a header, runs the filter hooks and queues the
// frame. Both directions own the mbuf they are given and dispose of it on each path. The multicast
// ranges hang off the ethercom and are changed at splvm, and etherinit must have set up the
// message lock before the first oversize frame arrives.
const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t ether_ipmulticast_min[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
const uint8_t ether_ipmulticast_max[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff};
const uint8_t ether_ip6multicast_min[ETHER_ADDR_LEN] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x00};
const uint8_t ether_ip6multicast_max[ETHER_ADDR_LEN] = {0x33, 0x33, 0xff, 0xff, 0xff, 0xff};

int earlypkts;

namespace {

// The first 100 frames feed the entropy pool in any case; later ones do so only while
// rnd_initial_entropy is still unset.
constexpr int kEarlyPackets = 100;
constexpr int kBigPacketPps = 2;  // oversize messages a second

// Guards the two rate-limit variables below, which are shared by all Ethernet interfaces, so the
// limit on messages is for the whole system and not per interface.
kmutex_t bigpktpps_lock;
struct timeval bigpktppslim_last;
int bigpktpps_count;

using multi_list = ilist<&ether_multi::enm_list>;
// The wrapper is built anew for each use; the list itself lives in the ethercom, so changes made
// through one wrapper are seen through the next.
multi_list multis(struct ethercom* ec) { return multi_list(ec->ec_multiaddrs.lh_first); }

bool same_addr(const uint8_t* a, const uint8_t* b) { return libkern::memcmp(a, b, ETHER_ADDR_LEN) == 0; }

// Points into the live if_sadl record, just past the interface name, so a change of station
// address shows here at once. NULL while no link address is set.
const uint8_t* if_lladdr(const struct ifnet* ifp) {
    return ifp->if_sadl != nullptr ? reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl)) : nullptr;
}

// An interface without a link address owns none, so the answer is then false.
bool is_own_addr(const struct ifnet* ifp, const uint8_t* a) {
    const uint8_t* own = if_lladdr(ifp);
    return own != nullptr && same_addr(own, a);
}

// The address bytes of IPv4 and IPv6 socket addresses, by offset.
constexpr int kSinAddr = 4;    // sockaddr_in: len, family, port, address
constexpr int kSin6Addr = 8;   // sockaddr_in6: len, family, port, flow, address

// The offset counts from the start of the socket address, length and family bytes included, so 2
// is the first byte after that header.
const uint8_t* sa_bytes(const struct sockaddr* sa, int off) { return reinterpret_cast<const uint8_t*>(sa) + off; }

void map_ip_multicast(const uint8_t* in, uint8_t* out) {
    out[0] = 0x01;
    out[1] = 0x00;
    out[2] = 0x5e;
    out[3] = in[1] & 0x7f;
    out[4] = in[2];
    out[5] = in[3];
}

// The last four bytes of the group follow 33:33, so ff02::1 gives 33:33:00:00:00:01.
void map_ip6_multicast(const uint8_t* in6, uint8_t* out) {
    out[0] = 0x33;
    out[1] = 0x33;
    libkern::memcpy(out + 2, in6 + 12, 4);
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

// Frees the packet's check sequence when it still carries one.
void trim_fcs(struct mbuf* m) {
    // Clearing the flag together with the bytes makes a second call harmless; without that, four
    // bytes of payload would go.
    if (m->m_flags & M_HASFCS) {
        m_adj(m, -ETHER_CRC_LEN);
        m->m_flags &= ~M_HASFCS;
    }
}

// Queues m on a legacy input queue and schedules its soft interrupt; a full
// queue counts a drop and frees m.
void legacy_enqueue(struct ifq* q, struct mbuf* m, int isr) {
    // The full test and the insertion sit under one raised level, so an interrupt cannot fill the
    // queue between them.
    const int s = splvm();
    if (IF_QFULL(q)) {
        IF_DROP(q);
        splx(s);
        m_freem(m);
        return;
    }
    if_enqueue_tail(q, m);
    splx(s);
    schednetisr(isr);
}

// Prepends len bytes, in place when the first mbuf has room; NULL (m freed)
// when no mbuf can be had.
inline struct mbuf* prepend(struct mbuf* m, int len) {
    // A packet header's own storage (the usual first buffer): the room is
    // at hand without the general call.
    if ((m->m_flags & (M_EXT | M_PKTHDR)) == M_PKTHDR && m->m_data - m->m_pktdat >= len) {
        // The flag test above limits this path to internal header storage, because m_pktdat says
        // nothing about external buffers. With 16 bytes in front and len 14, the data pointer
        // moves back 14 and 2 bytes stay spare.
        m->m_data -= len;
        m->m_len += len;
        m->m_pkthdr.pktlen += len;
        return m;
    }
    // The result may be a different mbuf, so callers must go on with the returned pointer and drop
    // the old one.
    return m_prepend_len(m, len, MBUF_NOWAIT);
}

// The packet the filter hooks leave: error or NULL ends the caller's work
// (the packet freed either way).
int run_hooks(struct ifnet* ifp, struct mbuf** mp, int dir) {
    // Without hooks the packet is left as it was. Otherwise a hook may replace it, so callers must
    // reload both their mbuf pointer and any pointer into the header.
    if (ifp->if_pfil == nullptr || !pfil_has_hooks(ifp->if_pfil, dir)) return 0;
    const int error = pfil_run_hooks(ifp->if_pfil, mp, ifp, dir);
    if (error != 0 && *mp != nullptr) {
        // A packet still present after an error is freed here and the caller's pointer cleared, so
        // that it cannot be used or freed again.
        m_freem(*mp);
        *mp = nullptr;
    }
    return error;
}

// Takes the place of the driver's handler once ether_ifdetach has begun.
int ether_ioctl_detached(struct ifnet*, u_long, void*) { return ENXIO; }

void oversize_message(struct ifnet* ifp, int len) {
    // The lock covers just the rate check; the slower console output happens after it is released.
    mutex_enter(&bigpktpps_lock);
    const bool say = ppsratecheck(&bigpktppslim_last, &bigpktpps_count, kBigPacketPps);
    mutex_exit(&bigpktpps_lock);
    if (say) kern::printf("%s: discarding oversize frame (len=%d)\n", ifp->if_xname, len);
}

// 802.2 SNAP: service points 0xaa, control 3, organisation code, type.
struct snap_header {
    // Byte members only, so there is no padding and the record can be filled straight from packet
    // bytes at any alignment.
    uint8_t dsap, ssap, control;
    uint8_t org[3];
    uint8_t type[2];
};
static_assert(sizeof(snap_header) == 8);

// The type is given in host order and compared with the decoded big-endian bytes of the header.
bool snap_is(const snap_header& h, uint8_t o0, uint8_t o1, uint8_t o2, uint16_t type) {
    return h.dsap == 0xaa && h.ssap == 0xaa && h.control == 0x03 && h.org[0] == o0 && h.org[1] == o1 &&
           h.org[2] == o2 && be16dec(h.type) == type;
}

}  // namespace

void etherinit(void) { mutex_init(&bigpktpps_lock, MUTEX_DEFAULT, SPL_VM); }

// The callback is asked when flags change on an interface that is up and running; its ENETRESET
// requests a full if_init. With NULL, if_init runs each time.
void ether_set_ifflags_cb(struct ethercom* ec, ether_cb_t cb) { ec->ec_ifflags_cb = cb; }

// The interface must be the first member of an ethercom, as the cast relies on it, and lla must
// point to six bytes. A driver that wants another MTU, or its own input or output routine, has to
// set it after this call.
void ether_ifattach(struct ifnet* ifp, const uint8_t* lla) {
    struct ethercom* ec = ifp_to_ec(ifp);
    ifp->if_type = IFT_ETHER;
    ifp->if_hdrlen = ETHER_HDR_LEN;
    ifp->if_dlt = DLT_EN10MB;
    ifp->if_mtu = ETHERMTU;
    ifp->if_output = ether_output;
    ifp->if_input = ether_input;
    // A speed the driver set beforehand is kept; otherwise 10 Mbit/s is assumed.
    if (ifp->if_baudrate == 0) ifp->if_baudrate = 10000000ULL;
    // The last argument is true when bit 0x02 of the first byte is clear: true for an address
    // starting 00, false for one starting 02.
    if_set_sadl(ifp, lla, ETHER_ADDR_LEN, !ETHER_IS_LOCAL(lla));
    ifp->if_broadcastaddr = etherbroadcastaddr;
    multis(ec).init();
    ec->ec_multicnt = 0;
    bpf_attach(ifp, DLT_EN10MB, ETHER_HDR_LEN, &ifp->if_bpf);
}

void ether_ifdetach(struct ifnet* ifp) {
    struct ethercom* ec = ifp_to_ec(ifp);
    // Nothing may reinitialise the hardware from here on.
    ifp->if_ioctl = ether_ioctl_detached;
    // Bridge, packet filter and VLAN users are detached while the record is still whole; the
    // multicast ranges go last.
    if (ifp->if_bridge != nullptr) bridge_ifdetach(ifp);
    bpf_detach(ifp);
    if (ec->ec_nvlans != 0) vlan_ifdetach(ifp);
    const int s = splvm();
    // Ranges are freed whatever their reference count, so a later ether_delmulti for one of them
    // finds nothing and returns ENXIO.
    while (struct ether_multi* enm = multis(ec).remove_head()) {
        kmem_intr_free(enm, sizeof *enm);
        ec->ec_multicnt--;
    }
    splx(s);
}

// Takes ownership of m. Checks come first, then the hooks, then the consumers that want the whole
// frame (aggregation, VLAN, PPPoE), and only then is the header stripped for the network
// protocols.
void ether_input(struct ifnet* ifp, struct mbuf* m) {
    struct ethercom* ec = ifp_to_ec(ifp);
    if ((ifp->if_flags & IFF_UP) == 0) {
        m_freem(m);
        return;
    }
    // Every step below reads the header from the first mbuf.
    if (m->m_len < ETHER_HDR_LEN) {
        m = m_pullup(m, ETHER_HDR_LEN);
        if (m == nullptr) {
            ifp->if_ierrors++;
            return;
        }
    }
    auto* eh = mtod(m, struct ether_header*);

    if (earlypkts < kEarlyPackets || !rnd_initial_entropy) {
        // Only the 14 header bytes are given. The counter goes on past 100 as long as initial
        // entropy is missing.
        rnd_add_data(nullptr, eh, ETHER_HDR_LEN, 0);
        earlypkts++;
    }

    uint16_t etype = be16dec(&eh->ether_type);
    if (etype != ETHERTYPE_MPLS) {
        // The largest length grows with what the frame carries: at MTU 1500 a plain frame may have
        // 1514 bytes, 1518 with a check sequence or a VLAN tag, and 1522 with both. MPLS frames
        // skip the test.
        uint64_t limit = ifp->if_mtu + ETHER_HDR_LEN;
        if (m->m_flags & M_HASFCS) limit += ETHER_CRC_LEN;
        if (etype == ETHERTYPE_VLAN) limit += ETHER_VLAN_ENCAP_LEN;
        if (etype == ETHERTYPE_PPPOE) limit += ETHER_PPPOE_ENCAP_LEN;
        if (static_cast<uint64_t>(m->m_pkthdr.pktlen) > limit) {
            oversize_message(ifp, m->m_pkthdr.pktlen);
            m_freem(m);
            return;
        }
    }

    // Broadcast has the group bit set too, so it enters here and counts in if_imcasts.
    if (ETHER_IS_MULTICAST(eh->ether_dhost)) {
        // Our own transmission, heard back on a medium that reflects it.
        if ((ifp->if_flags & IFF_SIMPLEX) == 0 && is_own_addr(ifp, eh->ether_shost)) {
            m_freem(m);
            return;
        }
        m->m_flags |= same_addr(eh->ether_dhost, etherbroadcastaddr) ? M_BCAST : M_MCAST;
        ifp->if_imcasts++;
    }

    // Has to follow the length check, which allowed for the check sequence, and precede the byte
    // count, which leaves it out.
    trim_fcs(m);
    ifp->if_ibytes += static_cast<uint64_t>(m->m_pkthdr.pktlen);

    // In promiscuous mode, unicast frames for other stations also arrive. The mark keeps them from
    // the filter hooks and from most of the cases below.
    if ((m->m_flags & (M_BCAST | M_MCAST | M_PROMISC)) == 0 && (ifp->if_flags & IFF_PROMISC) != 0 &&
        !is_own_addr(ifp, eh->ether_dhost))
        m->m_flags |= M_PROMISC;

    if ((m->m_flags & M_PROMISC) == 0) {
        if (run_hooks(ifp, &m, PFIL_IN) != 0 || m == nullptr) return;
        // A hook may hand back a chain whose first mbuf is shorter than the header, or a rewritten
        // header, so contiguity, eh and etype are all established again.
        if (m->m_len < ETHER_HDR_LEN) {
            m = m_pullup(m, ETHER_HDR_LEN);
            if (m == nullptr) return;
        }
        eh = mtod(m, struct ether_header*);
        etype = be16dec(&eh->ether_type);
    }

    // A port of an aggregation passes its traffic up whole, with the mark made against the port's
    // own address removed. Slow-protocol frames stay behind because the switch below must look at
    // their subtype.
    if (ifp->if_agrprivate != nullptr && etype != ETHERTYPE_SLOWPROTOCOLS) {
        m->m_flags &= ~M_PROMISC;
        agr_input(ifp, m);
        return;
    }

    // When the hardware removed the tag, the type field already shows the inner protocol. Only the
    // packet tag tells that the frame belongs to a VLAN, so this test must come before the switch
    // on the type.
    if (ec->ec_nvlans != 0 && m_tag_find(m, PACKET_TAG_VLAN, nullptr) != nullptr) {
        vlan_input(ifp, m);
        return;
    }

    // Bytes to strip before a network protocol sees the packet; becomes 18 when a priority tag is
    // accepted below.
    int hlen = ETHER_HDR_LEN;
    switch (etype) {
    case ETHERTYPE_SLOWPROTOCOLS: {
        // At least one byte must follow the header, since the subtype is read from offset 14.
        if (m->m_pkthdr.pktlen < ETHER_HDR_LEN + 1) {
            m_freem(m);
            return;
        }
        uint8_t subtype;
        m_copydata(m, ETHER_HDR_LEN, 1, &subtype);
        if (ifp->if_agrprivate != nullptr && subtype == SLOWPROTOCOLS_SUBTYPE_LACP) {
            (void)ieee8023ad_lacp_input(ifp, m);
            return;
        }
        if (ifp->if_agrprivate != nullptr && subtype == SLOWPROTOCOLS_SUBTYPE_MARKER) {
            (void)ieee8023ad_marker_input(ifp, m);
            return;
        }
        // Subtypes 1 to 10 that were not taken above leave this switch and end in the default of
        // the second one, which frees them.
        if (subtype == 0 || subtype > SLOWPROTOCOLS_SUBTYPE_MAX) {
            m_freem(m);
            return;
        }
        if (m->m_flags & M_PROMISC) {
            m_freem(m);
            return;
        }
        break;
    }
    case ETHERTYPE_VLAN: {
        // The tag is examined only when all 18 bytes are in the first mbuf; a shorter one is
        // treated as an ordinary tagged frame.
        if (m->m_len >= static_cast<int>(sizeof(struct ether_vlan_header))) {
            auto* evl = mtod(m, const uint8_t*);
            // The tag follows the two addresses and the 0x8100 type, at byte 14, and the inner
            // type is at byte 16. A tag of 0x6000 holds priority 3 and identifier 0.
            const uint16_t tag = be16dec(evl + 14);
            const uint16_t inner = be16dec(evl + 16);
            // A priority-only tag in front of an IP packet for us, unless a
            // VLAN of identifier 0 claims the parent's priority-tagged frames.
            if (EVL_VLANOFTAG(tag) == 0 && (inner == ETHERTYPE_IP || inner == ETHERTYPE_IPV6) &&
                (m->m_flags & M_PROMISC) == 0 && (ec->ec_nvlans == 0 || !vlan_tag_configured(ifp, 0))) {
                // From here on the frame counts as untagged: the inner type picks the queue and
                // the longer header is stripped with the tag.
                etype = inner;
                hlen = sizeof(struct ether_vlan_header);
                break;
            }
        }
        if (ec->ec_nvlans != 0)
            vlan_input(ifp, m);
        else
            m_freem(m);
        return;
    }
    case ETHERTYPE_PPPOEDISC:
    case ETHERTYPE_PPPOE: {
        // Both PPPoE types are taken only as unicast to this station; group frames and those for
        // others are dropped.
        if (m->m_flags & (M_PROMISC | M_BCAST | M_MCAST)) {
            m_freem(m);
            return;
        }
        struct ifq* q = etype == ETHERTYPE_PPPOEDISC ? &ppoediscinq : &ppoeinq;
        const int s = splvm();
        if (IF_QFULL(q)) {
            IF_DROP(q);
            splx(s);
            m_freem(m);
            return;
        }
        // The frame is queued with its Ethernet header still on, unlike the network protocols
        // below, which get theirs stripped.
        if_enqueue_tail(q, m);
        splx(s);
        if (pppoe_softintr != nullptr) softint_schedule(pppoe_softintr);
        return;
    }
    default:
        // Types without a case of their own, IP and ARP among them, lose frames meant for other
        // stations here.
        if (m->m_flags & M_PROMISC) {
            m_freem(m);
            return;
        }
        break;
    }

    // Does nothing for a frame already trimmed above, because the flag was cleared with the bytes.
    trim_fcs(m);

    // The field is a length here, for example 0x05dc for 1500 bytes, so the protocol has to come
    // from the SNAP header.
    if (etype < ETHER_LENGTH_LIMIT) {
        constexpr int kSnapHdr = ETHER_HDR_LEN + static_cast<int>(sizeof(snap_header));
        // 14 + 8 = 22 bytes are needed; a shorter frame has no complete SNAP header to copy and is
        // freed.
        if (m->m_pkthdr.pktlen >= kSnapHdr) {
            snap_header snap;
            m_copydata(m, ETHER_HDR_LEN, sizeof snap, &snap);
            if (snap_is(snap, 0x08, 0x00, 0x07, ETHERTYPE_ATALK)) {
                // Ethernet and SNAP headers go together, so the AppleTalk code starts at its own
                // header.
                m_adj(m, kSnapHdr);
                legacy_enqueue(&atintrq2, m, NETISR_ATALK);
                return;
            }
            if (snap_is(snap, 0x00, 0x00, 0x00, ETHERTYPE_AARP)) {
                m_adj(m, kSnapHdr);
                aarpinput(ifp, m);
                return;
            }
        }
        m_freem(m);
        return;
    }

    // After this the data begins at the network header, which the handlers and the flow hash below
    // expect.
    m_adj(m, hlen);
    switch (etype) {
    case ETHERTYPE_REVARP:
        revarpinput(m);
        return;
    case ETHERTYPE_IP:
        // A refused packet still belongs to this function, so it breaks to the common free below;
        // an absent queue takes the same way.
        if (ip_pktq != nullptr && pktq_enqueue(ip_pktq, m, pktq_rps_hash(m))) return;
        break;
    case ETHERTYPE_ARP:
        legacy_enqueue(&arpintrq, m, NETISR_ARP);
        return;
    case ETHERTYPE_AARP:
        aarpinput(ifp, m);
        return;
    case ETHERTYPE_IPV6:
        if (ip6_pktq != nullptr && pktq_enqueue(ip6_pktq, m, pktq_rps_hash(m))) return;
        break;
    case ETHERTYPE_ATALK:
        legacy_enqueue(&atintrq1, m, NETISR_ATALK);
        return;
    default:
        break;
    }
    // Reached by unknown types, by MPLS, and by IP packets that no queue accepted.
    m_freem(m);
}

namespace {

// A frame's link header, as resolution leaves it, then composed once
// for every frame of the train (hdr: 2 bytes into a word, as a header
// before a word-aligned network header lies).
struct ether_dest {
    alignas(4) uint8_t edst[ETHER_ADDR_LEN];
    alignas(4) uint8_t esrc[ETHER_ADDR_LEN];
    uint8_t etype_net[2];  // network order
    // False means an IEEE 802.3 frame, whose length field ether_frame_out fills in for each
    // packet.
    bool have_type = true;
    // True when the caller supplied the source address in esrc, instead of the interface's own
    // being used.
    bool hdrcmplt = false;
    // hdr() starts at offset 2, so the twelve bytes after its first halfword are word-aligned and
    // can be copied as three words.
    alignas(4) uint8_t hdrbuf[2 + ETHER_HDR_LEN];
    uint8_t* hdr() { return hdrbuf + 2; }
    const uint8_t* hdr() const { return hdrbuf + 2; }
};

void ether_compose(struct ifnet* ifp, ether_dest& d) {
    auto* eh = reinterpret_cast<struct ether_header*>(d.hdr());
    ether_addr_put(eh->ether_dhost, d.edst);
    if (d.hdrcmplt) {
        ether_addr_put(eh->ether_shost, d.esrc);
    } else {
        // The address is read at the time of sending, so a changed station address is used from
        // the next composition on; without one the source is zero.
        const uint8_t* own = if_lladdr(ifp);
        if (own != nullptr)
            ether_addr_put(eh->ether_shost, own);
        else
            libkern::memset(eh->ether_shost, 0, ETHER_ADDR_LEN);
    }
    auto* type = reinterpret_cast<uint8_t*>(&eh->ether_type);
    // Without have_type these two bytes are mere placeholders, overwritten by the length of each
    // frame.
    type[0] = d.etype_net[0];
    type[1] = d.etype_net[1];
}

// Negative, so it cannot be confused with 0 for a held packet or with the positive error numbers.
constexpr int kResolved = -1;

// The destination's link address for *mp: kResolved with d filled, or the
// packet was held or freed and the result is the error to return (0 when
// held).  AppleTalk's SNAP header goes onto *mp here.
int ether_resolve(struct ifnet* ifp, struct mbuf** mp, const struct sockaddr* dst, struct rtentry* rt,
                  ether_dest& d) {
    struct mbuf* m = *mp;
    switch (dst->sa_family) {
    case AF_INET: {
        // The packet's own flags choose between broadcast, multicast and ARP; the destination
        // address matters only for the last two.
        if (m->m_flags & M_BCAST)
            libkern::memcpy(d.edst, etherbroadcastaddr, sizeof d.edst);
        else if (m->m_flags & M_MCAST)
            map_ip_multicast(sa_bytes(dst, kSinAddr), d.edst);
        else if (!arpresolve(ifp, rt, m, dst, d.edst, sizeof d.edst))
            return 0;  // held or freed by ARP
        // A simplex interface does not hear its own broadcast: give the
        // host its copy.
        if ((m->m_flags & M_BCAST) && (ifp->if_flags & IFF_SIMPLEX)) {
            // Copied before any Ethernet header is prepended, so the loopback gets a bare IP
            // packet. If no copy can be had, the original is still sent.
            struct mbuf* copy = m_copypacket(m, MBUF_NOWAIT);
            if (copy != nullptr) (void)looutput(ifp, copy, dst, rt);
        }
        d.etype_net[0] = ETHERTYPE_IP >> 8;
        d.etype_net[1] = ETHERTYPE_IP & 0xff;
        break;
    }
    case AF_APPLETALK: {
        if (!aarpresolve(ifp, m, satocsat(dst), d.edst)) return 0;
        // The local address on the destination's network decides the framing: phase 2 gets a SNAP
        // header, otherwise type 0x809b is used directly.
        struct at_ifaddr* aa = at_ifawithnet(satocsat(dst), ifp);
        if (aa == nullptr) {
            m_freem(m);
            return 0;
        }
        if (aa->flags & AA_PHASE2) {
            // Prepending can change the first mbuf, so the caller's pointer is updated as well; on
            // failure the packet is already freed.
            m = *mp = prepend(m, sizeof(snap_header));
            if (m == nullptr) return ENOBUFS;
            static const uint8_t snap[8] = {0xaa, 0xaa, 0x03, 0x08, 0x00, 0x07, ETHERTYPE_ATALK >> 8,
                                            ETHERTYPE_ATALK & 0xff};
            libkern::memcpy(mtod(m, uint8_t*), snap, sizeof snap);
            // The length written later includes the 8 SNAP bytes: 100 bytes of payload give 108.
            d.have_type = false;
        } else {
            d.etype_net[0] = ETHERTYPE_ATALK >> 8;
            d.etype_net[1] = ETHERTYPE_ATALK & 0xff;
        }
        break;
    }
    case AF_INET6:
        // False means that neighbour discovery has kept or freed the packet, and the caller must
        // not touch it again.
        if (!nd6_storelladdr(ifp, rt, m, dst, d.edst, sizeof d.edst)) return 0;
        d.etype_net[0] = ETHERTYPE_IPV6 >> 8;
        d.etype_net[1] = ETHERTYPE_IPV6 & 0xff;
        break;
    case AF_ARP: {
        // hardware type, protocol, the two lengths and the operation, then
        // the sender's hardware and protocol addresses and the target's.
        uint8_t fixed[8];
        if (m->m_pkthdr.pktlen < 8) {
            m_freem(m);
            return EINVAL;
        }
        m_copydata(m, 0, 8, fixed);
        if (m->m_flags & M_BCAST) {
            libkern::memcpy(d.edst, etherbroadcastaddr, sizeof d.edst);
        } else {
            // The target hardware address lies after the fixed part and the sender's two
            // addresses. With lengths 6 and 4 that is 8 + 6 + 4 = 18, so the packet needs at least
            // 24 bytes.
            const int tha = 8 + fixed[4] + fixed[5];
            if (m->m_pkthdr.pktlen < tha + ETHER_ADDR_LEN) {
                m_freem(m);
                return EINVAL;
            }
            m_copydata(m, tha, ETHER_ADDR_LEN, d.edst);
        }
        static const uint8_t ether_hrd[2] = {0x00, 0x01};
        // Rewrites the hardware type inside the packet itself to 1, Ethernet.
        m_copyback(m, 0, 2, ether_hrd);
        const uint16_t op = be16dec(fixed + 6);
        // Operations 3 and 4 are the reverse-ARP request and reply, which travel under their own
        // Ethernet type.
        const uint16_t t = (op == 3 || op == 4) ? ETHERTYPE_REVARP : ETHERTYPE_ARP;
        d.etype_net[0] = static_cast<uint8_t>(t >> 8);
        d.etype_net[1] = static_cast<uint8_t>(t);
        break;
    }
    case pseudo_AF_HDRCMPLT:
        d.hdrcmplt = true;
        // The data bytes hold a whole header: destination at offset 2, source at 8, type at 14.
        // Only this family uses the source; the rest is shared with the case below.
        libkern::memcpy(d.esrc, sa_bytes(dst, 2 + ETHER_ADDR_LEN), ETHER_ADDR_LEN);
        [[fallthrough]];
    case AF_UNSPEC:
        libkern::memcpy(d.edst, sa_bytes(dst, 2), ETHER_ADDR_LEN);
        libkern::memcpy(d.etype_net, sa_bytes(dst, 2 + 2 * ETHER_ADDR_LEN), 2);
        // Type 0 asks for an IEEE 802.3 frame: the length goes there.
        if (d.etype_net[0] == 0 && d.etype_net[1] == 0) d.have_type = false;
        break;
    default:
        kern::printf("%s: can't handle af%d\n", ifp->if_xname, dst->sa_family);
        m_freem(m);
        return EAFNOSUPPORT;
    }

    return kResolved;
}

// The header, the filter hooks and the queue.
int ether_frame_out(struct ifnet* ifp, struct mbuf* m, const ether_dest& d) {
    // On failure the packet is already gone, so the caller has nothing to free.
    m = prepend(m, ETHER_HDR_LEN);
    if (m == nullptr) return ENOBUFS;
    uint8_t* eh = mtod(m, uint8_t*);
    const uint8_t* h = d.hdr();
    // Both headers then sit 2 bytes into a word: one halfword and three words make the 14 bytes,
    // each access aligned. For any other position the general copy is used.
    if ((reinterpret_cast<uintptr_t>(eh) & 3) == 2) {
        typedef uint16_t __attribute__((may_alias)) half;
        typedef uint32_t __attribute__((may_alias)) word;
        *reinterpret_cast<half*>(eh) = *reinterpret_cast<const half*>(h);
        auto* to = reinterpret_cast<word*>(eh + 2);
        const auto* from = reinterpret_cast<const word*>(h + 2);
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
    } else {
        libkern::memcpy(eh, h, ETHER_HDR_LEN);
    }
    if (!d.have_type) {
        // An IEEE 802.3 frame: the length in the type's place.
        const int len = m->m_pkthdr.pktlen - ETHER_HDR_LEN;
        // Written into the frame and not into d, because d is shared by packets of different
        // lengths. A length of 108 becomes 00 6c.
        eh[12] = static_cast<uint8_t>(len >> 8);
        eh[13] = static_cast<uint8_t>(len);
    }

    int error;
    // Outgoing hooks see the complete frame, header included. If one takes the packet without an
    // error, that counts as success.
    if ((error = run_hooks(ifp, &m, PFIL_OUT)) != 0) return error;
    if (m == nullptr) return 0;

    // On a bridged interface the bridge chooses where the frame goes, so it does not enter this
    // interface's queue directly.
    if (ifp->if_bridge != nullptr) return bridge_output(ifp, m, nullptr, nullptr);
    return ifq_enqueue(ifp, m);
}

// Takes the first packet off the train and clears its link, so that it travels on alone; NULL when
// none is left.
struct mbuf* next_of(struct mbuf** restp) {
    struct mbuf* m = *restp;
    if (m != nullptr) {
        *restp = m->m_nextpkt;
        m->m_nextpkt = nullptr;
    }
    return m;
}

// m, then the packets of rest (linked by m_nextpkt) to one destination.
// The route checks are made once; an IPv6 destination's link address is
// found once for packets of the same kind.  The first error ends the
// train, its other packets freed.  A route looked up again here is held
// until the frames have gone.
int ether_output_packets(struct ifnet* ifp, struct mbuf* m, struct mbuf* rest, const struct sockaddr* dst,
                         struct rtentry* rt0) {
    // Both flags are required: an interface that is up but whose hardware is not running sends
    // nothing.
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        m_freem(m);
        m_freem_packets(rest);
        return ENETDOWN;
    }
    struct rtentry* rt = rt0;
    struct rtentry* held = nullptr;
    int error = 0;
    if (rt != nullptr) {
        if ((rt->rt_flags & RTF_UP) == 0) {
            // The caller's route has gone stale. The new one carries a reference that must be
            // released on each way out, while rt0 stays the caller's.
            held = rt = rtalloc1(dst, 1);
            if (rt == nullptr) {
                error = EHOSTUNREACH;
                goto bad;
            }
            if (rt->rt_ifp != ifp) {
                struct ifnet* other = rt->rt_ifp;
                // After a failure the loop step still fetches the next packet before the condition
                // stops it. That packet is in m and no longer in rest, so it is freed separately.
                for (; m != nullptr && error == 0; m = next_of(&rest)) error = other->if_output(other, m, dst, rt);
                if (m != nullptr) m_freem(m);
                m_freem_packets(rest);
                rtfree(held);
                return error;
            }
        }
        if (rt->rt_flags & RTF_GATEWAY) {
            struct rtentry* gw = rt->rt_gwroute;
            if (gw == nullptr || (gw->rt_flags & RTF_UP) == 0) {
                if (gw != nullptr) {
                    // The cached pointer is cleared before the release, so the route does not keep
                    // a pointer to a gateway entry it no longer holds.
                    rt->rt_gwroute = nullptr;
                    rtfree(gw);
                }
                // The reference stays with the cache in rt_gwroute, so later packets reuse the
                // entry without another lookup.
                gw = rt->rt_gwroute = rtalloc1(rt->rt_gateway, 1);
                if (gw == nullptr) {
                    error = EHOSTUNREACH;
                    goto bad;
                }
                // A gateway reached through another gateway or interface
                // is no next hop of ours.
                if ((gw->rt_flags & RTF_GATEWAY) || gw->rt_ifp != ifp) {
                    rt->rt_gwroute = nullptr;
                    rtfree(gw);
                    error = EHOSTUNREACH;
                    goto bad;
                }
            }
            // From here on rt describes the next hop, which is what the address resolution needs.
            rt = gw;
        }
        // An expiry of 0 rejects without end; otherwise the rejection lasts until the uptime
        // reaches it. With 120, a packet at 119 is refused and one at 120 goes on.
        if ((rt->rt_flags & RTF_REJECT) &&
            (rt->rt_rmx.rmx_expire == 0 || static_cast<uint64_t>(time_uptime) < rt->rt_rmx.rmx_expire)) {
            // EHOSTDOWN is reported when the caller's own route is the rejecting one; a gateway's
            // route or one looked up again gives EHOSTUNREACH.
            error = rt == rt0 ? EHOSTDOWN : EHOSTUNREACH;
            goto bad;
        }
    }
    {
        ether_dest d;
        int resolved_flags = -1;  // the kind of packet d was found for
        for (; m != nullptr; m = next_of(&rest)) {
            const int kind = m->m_flags & (M_BCAST | M_MCAST);
            // Only IPv6 reuses the composed header. For the others ether_resolve also does work
            // for each packet, such as the loopback copy, the SNAP header or the target address
            // read from an ARP packet.
            if (dst->sa_family != AF_INET6 || kind != resolved_flags) {
                resolved_flags = -1;
                // d outlives a packet, so what the previous one left in these two fields must be
                // undone before resolving again.
                d.have_type = true;
                d.hdrcmplt = false;
                const int r = ether_resolve(ifp, &m, dst, rt, d);
                if (r != kResolved) {
                    // 0 means this packet was held or dropped quietly and the train goes on. The
                    // kind stays -1, so the next packet is resolved afresh.
                    if ((error = r) != 0) break;
                    continue;
                }
                ether_compose(ifp, d);
                // Set only after success, so that an incomplete header is not reused.
                resolved_flags = kind;
            }
            if ((error = ether_frame_out(ifp, m, d)) != 0) break;
        }
        // Resolution or output has consumed the current packet by now, with or without an error,
        // so only the unsent rest is freed.
        m = nullptr;
        m_freem_packets(rest);
    }
    if (held != nullptr) rtfree(held);
    return error;

// Reached only before the loop, while m and the whole of rest are still owned here.
bad:
    if (held != nullptr) rtfree(held);
    m_freem(m);
    m_freem_packets(rest);
    return error;
}

}  // namespace

int ether_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt0) {
    return ether_output_packets(ifp, m, nullptr, dst, rt0);
}

// m must not be NULL. The first packet is cut from the chain, so that its link is not taken for a
// queue link further down.
int ether_output_train(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt0) {
    struct mbuf* rest = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    return ether_output_packets(ifp, m, rest, dst, rt0);
}

// Turns a group address into a range, low equal to high for a single group. It does not check that
// an AF_UNSPEC address is a multicast one; ether_addmulti does that.
int ether_multiaddr(const struct sockaddr* sa, uint8_t lo[ETHER_ADDR_LEN], uint8_t hi[ETHER_ADDR_LEN]) {
    switch (sa->sa_family) {
    case AF_UNSPEC:
        libkern::memcpy(lo, sa->sa_data, ETHER_ADDR_LEN);
        libkern::memcpy(hi, lo, ETHER_ADDR_LEN);
        return 0;
    case AF_INET: {
        const uint8_t* a = sa_bytes(sa, kSinAddr);
        // The zero address stands for all IPv4 groups: 01:00:5e:00:00:00 to 01:00:5e:7f:ff:ff.
        if (all_zero(a, 4)) {
            libkern::memcpy(lo, ether_ipmulticast_min, ETHER_ADDR_LEN);
            libkern::memcpy(hi, ether_ipmulticast_max, ETHER_ADDR_LEN);
        } else {
            map_ip_multicast(a, lo);
            libkern::memcpy(hi, lo, ETHER_ADDR_LEN);
        }
        return 0;
    }
    case AF_INET6: {
        const uint8_t* a = sa_bytes(sa, kSin6Addr);
        // Likewise, sixteen zero bytes ask for the whole range from 33:33:00:00:00:00 to
        // 33:33:ff:ff:ff:ff.
        if (all_zero(a, 16)) {
            libkern::memcpy(lo, ether_ip6multicast_min, ETHER_ADDR_LEN);
            libkern::memcpy(hi, ether_ip6multicast_max, ETHER_ADDR_LEN);
        } else {
            map_ip6_multicast(a, lo);
            libkern::memcpy(hi, lo, ETHER_ADDR_LEN);
        }
        return 0;
    }
    default:
        return EAFNOSUPPORT;
    }
}

namespace {

// Both ends must match exactly: a single group lying inside a joined range is not found and gets a
// record of its own. The caller holds splvm.
struct ether_multi* find_multi(struct ethercom* ec, const uint8_t* lo, const uint8_t* hi) {
    for (struct ether_multi* enm : multis(ec))
        if (same_addr(enm->enm_addrlo, lo) && same_addr(enm->enm_addrhi, hi)) return enm;
    return nullptr;
}

}  // namespace

// Returns ENETRESET for a new range, telling the driver to reload its filter, and 0 when only the
// reference count rose.
int ether_addmulti(const struct sockaddr* sa, struct ethercom* ec) {
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    const int s = splvm();
    int error = ether_multiaddr(sa, lo, hi);
    if (error == 0 && (!ETHER_IS_MULTICAST(lo) || !ETHER_IS_MULTICAST(hi))) error = EINVAL;
    if (error == 0) {
        if (struct ether_multi* enm = find_multi(ec, lo, hi)) {
            enm->enm_refcount++;
        } else {
            // Runs at raised level, where sleeping is not possible, so a shortage of memory is
            // reported as ENOBUFS.
            enm = static_cast<struct ether_multi*>(kmem_intr_alloc(sizeof *enm, KM_NONBLOCK));
            if (enm == nullptr) {
                error = ENOBUFS;
            } else {
                libkern::memcpy(enm->enm_addrlo, lo, ETHER_ADDR_LEN);
                libkern::memcpy(enm->enm_addrhi, hi, ETHER_ADDR_LEN);
                enm->enm_refcount = 1;
                multi_list::init_entry(enm);
                multis(ec).insert_head(enm);
                ec->ec_multicnt++;
                // The driver reprograms its filter.
                error = ENETRESET;
            }
        }
    }
    splx(s);
    return error;
}

// Each call undoes one join. The result is 0 while others remain, ENETRESET when the last one went
// and the filter must shrink, and ENXIO for a range that was not joined.
int ether_delmulti(const struct sockaddr* sa, struct ethercom* ec) {
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    const int s = splvm();
    int error = ether_multiaddr(sa, lo, hi);
    if (error == 0) {
        struct ether_multi* enm = find_multi(ec, lo, hi);
        if (enm == nullptr) {
            error = ENXIO;
        } else if (--enm->enm_refcount == 0) {
            multis(ec).remove(enm);
            kmem_intr_free(enm, sizeof *enm);
            ec->ec_multicnt--;
            error = ENETRESET;
        }
    }
    splx(s);
    return error;
}

int ether_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct ethercom* ec = ifp_to_ec(ifp);
    auto* ifr = static_cast<struct ifreq*>(data);
    int error;

    switch (cmd) {
    case SIOCSIFFLAGS:
        // The common code stores the new flags first, so the switch below compares the wanted
        // state (up) with the actual one (running).
        if ((error = ifioctl_common(ifp, cmd, data)) != 0) return error;
        switch (ifp->if_flags & (IFF_UP | IFF_RUNNING)) {
        case IFF_RUNNING:
            // Marked down but still running: the hardware is stopped.
            if (ifp->if_stop != nullptr) ifp->if_stop(ifp, 1);
            return 0;
        case IFF_UP:
            return ifp->if_init != nullptr ? ifp->if_init(ifp) : 0;
        case IFF_UP | IFF_RUNNING:
            if (ec->ec_ifflags_cb != nullptr) {
                // The driver may apply a small change itself; a result other than ENETRESET is
                // final and avoids the full restart.
                error = ec->ec_ifflags_cb(ec);
                if (error != ENETRESET) return error;
            }
            return ifp->if_init != nullptr ? ifp->if_init(ifp) : 0;
        default:
            return 0;
        }
    case SIOCADDMULTI:
        return ether_addmulti(&ifr->ifr_addr, ec);
    case SIOCDELMULTI:
        return ether_delmulti(&ifr->ifr_addr, ec);
    case SIOCSIFMTU: {
        // Accepted sizes run from 46 to 1500, or to 9000 with the jumbo capability.
        const int max = (ec->ec_capabilities & ETHERCAP_JUMBO_MTU) ? ETHERMTU_JUMBO : ETHERMTU;
        if (ifr->ifr_mtu < ETHERMIN || ifr->ifr_mtu > max) return EINVAL;
        error = ifioctl_common(ifp, cmd, data);
        // ENETRESET from the common code means the new size must reach the hardware. An interface
        // that is down has nothing to reload, so that counts as success.
        if (error == ENETRESET) error = (ifp->if_flags & IFF_UP) && ifp->if_init != nullptr ? ifp->if_init(ifp) : 0;
        return error;
    }
    case SIOCALIFADDR: {
        auto* iflr = static_cast<struct if_linkaddrreq*>(data);
        auto* sdl = reinterpret_cast<const struct sockaddr_dl*>(&iflr->iflr_addr);
        if (sdl->sdl_family == AF_LINK) {
            // The address bytes must lie inside the request.
            if (offsetof(struct sockaddr_dl, sdl_data) + sdl->sdl_nlen + ETHER_ADDR_LEN > sizeof iflr->iflr_addr)
                return EINVAL;
            const uint8_t* a = reinterpret_cast<const uint8_t*>(CLLADDR(sdl));
            // A station address must be a single one, so group addresses and all zeros are
            // refused.
            if (ETHER_IS_MULTICAST(a) || all_zero(a, ETHER_ADDR_LEN)) return EINVAL;
        }
        return ifioctl_common(ifp, cmd, data);
    }
    case SIOCGETHERCAP: {
        auto* eccr = static_cast<struct eccapreq*>(data);
        eccr->eccr_capabilities = ec->ec_capabilities;
        eccr->eccr_capenable = ec->ec_capenable;
        return 0;
    }
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        // Without a PHY record there are no media to query. Otherwise the cast holds because the
        // struct ifmedia is that record's first member.
        if (ec->ec_mii == nullptr) return ENOTTY;
        return ifmedia_ioctl(ifp, ifr, static_cast<struct ifmedia*>(ec->ec_mii), cmd);
    case SIOCINITIFADDR: {
        auto* ifa = static_cast<struct ifaddr*>(data);
        if (ifa->ifa_addr->sa_family == AF_LINK) {
            // A new station address (an aggregation's, or a port's own
            // given back): the active link address takes it, and running
            // hardware is reprogrammed.
            const auto* sdl = reinterpret_cast<const struct sockaddr_dl*>(ifa->ifa_addr);
            // The copy below overwrites six bytes in place, so both the new and the present
            // address must be six bytes long.
            if (sdl->sdl_alen != ETHER_ADDR_LEN || ifp->if_sadl == nullptr || ifp->if_addrlen != ETHER_ADDR_LEN)
                return EINVAL;
            libkern::memcpy(LLADDR(const_cast<struct sockaddr_dl*>(ifp->if_sadl)), CLLADDR(sdl), ETHER_ADDR_LEN);
            if ((ifp->if_flags & IFF_RUNNING) != 0 && ifp->if_init != nullptr) return ifp->if_init(ifp);
            return 0;
        }
        {
            // Giving an address brings an idle interface up; one that already runs is not
            // restarted.
            if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
                ifp->if_flags |= IFF_UP;
                if (ifp->if_init != nullptr && (error = ifp->if_init(ifp)) != 0) return error;
            }
            // Comes after if_init has succeeded, so ARP does not start on an interface whose
            // hardware failed to come up.
            if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        }
        return 0;
    }
    default:
        return ifioctl_common(ifp, cmd, data);
    }
}

// ---- Address text.

char* ether_snprintf(char* buf, size_t len, const uint8_t* ap) {
    static const char digits[] = "0123456789abcdef";
    // Each byte takes three characters, the last colon giving way to the NUL: 18 characters hold
    // all six bytes, 17 only the first five.
    size_t n = len / 3;
    if (n > ETHER_ADDR_LEN) n = ETHER_ADDR_LEN;  // the address has no more bytes
    // A buffer of one or two characters gets an empty string, and one of length 0 is not written
    // at all.
    if (n == 0) {
        if (len > 0) buf[0] = '\0';
        return buf;
    }
    char* p = buf;
    for (size_t i = 0; i < n; i++) {
        *p++ = digits[ap[i] >> 4];
        *p++ = digits[ap[i] & 0xf];
        *p++ = ':';
    }
    p[-1] = '\0';
    return buf;
}

char* ether_sprintf(const uint8_t* ap) {
    static char buf[3 * ETHER_ADDR_LEN];
    return ether_snprintf(buf, sizeof buf, ap);
}

namespace {

// Gives -1 for any other character, the terminating NUL included, which is what stops the parser
// at the end of the text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int ether_aton_r(uint8_t* dest, size_t len, const char* str) {
    if (len < ETHER_ADDR_LEN) return ENOSPC;
    // Parsed into a local copy, so dest stays unchanged on every failure.
    uint8_t out[ETHER_ADDR_LEN];
    const char* p = str;
    for (int i = 0; i < ETHER_ADDR_LEN; i++) {
        if (*p == '\0') return ENOBUFS;
        int v = hex_digit(*p);
        if (v < 0) return EINVAL;
        p++;
        // p has just passed a digit, so at worst this reads the NUL. One digit suffices: "a:"
        // gives 0x0a and "1b" gives 0x1b.
        const int lo = hex_digit(*p);
        if (lo >= 0) {
            v = v << 4 | lo;
            p++;
        }
        out[i] = static_cast<uint8_t>(v);
        // At most one separator is skipped and none is required, so "001122334455" parses too,
        // while "::" fails on the second colon.
        if (*p == ':' || *p == '-' || *p == '.') p++;
    }
    if (*p != '\0') return ENAMETOOLONG;
    libkern::memcpy(dest, out, ETHER_ADDR_LEN);
    return 0;
}

// ---- CRC-32.

namespace {

// The same polynomial twice, in opposite bit orders, for the two shift directions below.
constexpr uint32_t kCrcPolyLe = 0xedb88320u;
constexpr uint32_t kCrcPolyBe = 0x04c11db7u;

// Entry i is i after four single-bit steps, computed at compile time. For 8, three shifts give 1
// and the fourth yields the polynomial itself.
struct nibble_table {
    uint32_t v[16];
    constexpr nibble_table() : v{} {
        for (uint32_t i = 0; i < 16; i++) {
            uint32_t c = i;
            for (int b = 0; b < 4; b++) c = (c & 1) ? (c >> 1) ^ kCrcPolyLe : c >> 1;
            v[i] = c;
        }
    }
};
constexpr nibble_table crctab;
static_assert(crctab.v[1] == 0x1db71064u && crctab.v[8] == 0xedb88320u && crctab.v[15] == 0xbdbdf21cu);

}  // namespace

uint32_t ether_crc32_le(const uint8_t* buf, size_t len) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < len; i++) {
        // The byte enters at the low end and is consumed in two table steps, low nibble first. An
        // empty buffer returns the initial all-ones value.
        crc ^= buf[i];
        crc = (crc >> 4) ^ crctab.v[crc & 0xf];
        crc = (crc >> 4) ^ crctab.v[crc & 0xf];
    }
    return crc;
}

uint32_t ether_crc32_be(const uint8_t* buf, size_t len) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < len; i++) {
        uint8_t data = buf[i];
        for (int bit = 0; bit < 8; bit++, data >>= 1) {
            // Data bits go in lowest first but meet the top bit of the register, so the result is
            // that of ether_crc32_le with its 32 bits reversed.
            const uint32_t carry = (crc >> 31) ^ (data & 1u);
            crc <<= 1;
            if (carry) crc ^= kCrcPolyBe;
        }
    }
    return crc;
}

// ---- net.ether.multicast.

int ether_multicast_sysctl(SYSCTLFN_ARGS) {
    (void)newp;
    (void)newlen;
    (void)oname;
    (void)l;
    (void)rnode;
    if (namelen != 1) return EINVAL;
    const int s = splvm();
    struct ifnet* ifp = if_byindex(static_cast<u_int>(name[0]));
    if (ifp == nullptr) {
        splx(s);
        return ENODEV;
    }
    // Only an Ethernet interface lies inside an ethercom; the cast below would be wrong for
    // others, so they report an empty list.
    if (ifp->if_type != IFT_ETHER) {
        splx(s);
        *oldlenp = 0;
        return 0;
    }
    struct ethercom* ec = ifp_to_ec(ifp);
    const size_t rec = sizeof(struct ether_multisysctl);
    // Without a buffer only the size is reported, 48 bytes for three ranges.
    if (oldp == nullptr) {
        *oldlenp = static_cast<size_t>(ec->ec_multicnt) * rec;
        splx(s);
        return 0;
    }
    // Gather the records at network priority, copy them out after: the
    // copy may fault and sleep while the list changes.
    size_t room = *oldlenp / rec;
    // Limits the allocation to what exists, however large a buffer the caller claims. A buffer of
    // 40 bytes has room for two whole records.
    if (room > static_cast<size_t>(ec->ec_multicnt)) room = static_cast<size_t>(ec->ec_multicnt);
    splx(s);
    if (room == 0) {
        *oldlenp = 0;
        return 0;
    }
    // May sleep, which is why the level was lowered first; the list can change meanwhile and is
    // looked at afresh below.
    auto* recs = static_cast<struct ether_multisysctl*>(kmem_zalloc(room * rec, KM_SLEEPOK));
    size_t n = 0;
    const int s2 = splvm();
    // The interface may have gone while the level was down.
    if (if_byindex(static_cast<u_int>(name[0])) == ifp) {
        for (struct ether_multi* enm : multis(ec)) {
            // The list may have grown since it was counted; if it shrank, n simply ends below
            // room.
            if (n == room) break;
            recs[n].enm_refcount = enm->enm_refcount;
            libkern::memcpy(recs[n].enm_addrlo, enm->enm_addrlo, ETHER_ADDR_LEN);
            libkern::memcpy(recs[n].enm_addrhi, enm->enm_addrhi, ETHER_ADDR_LEN);
            n++;
        }
    }
    splx(s2);
    const int error = copyout(recs, oldp, n * rec);
    // Freed with the size that was allocated, which may exceed the n records copied out.
    kmem_free(recs, room * rec);
    *oldlenp = error == 0 ? n * rec : 0;
    return error;
}

namespace {

constexpr int kCtlNet = 4;

}  // namespace

SYSCTL_SETUP(sysctl_net_ether_setup, "net.ether subtree setup") {
    const struct sysctlnode* rnode = nullptr;
    // Fills rnode with the new node, under which "multicast" is then created; if this fails, the
    // second node has no parent and is left out.
    if (sysctl_createv(clog, 0, nullptr, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ether",
                       "Ethernet-specific information", nullptr, 0, nullptr, 0, kCtlNet, SYSCTL_OP_CREATE,
                       SYSCTL_PATH_END) != 0)
        return;
    (void)sysctl_createv(clog, 0, &rnode, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "multicast",
                         "multicast addresses", ether_multicast_sysctl, 0, nullptr, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
}
