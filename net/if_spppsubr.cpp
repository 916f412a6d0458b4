// The synchronous PPP engine: attaching, framing in both directions, the
// three output queues, the builders of control packets, and the
// option-negotiation automaton of RFC 1661 shared by LCP, IPCP and IPv6CP.

#include <stdarg.h>

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_spppvar.h"
#include "net/pktqueue.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"
#include "sys/time.h"

// "log (debug)": only with the interface debug flag.
#define SPPP_DLOG(sp, level, ...)                               \
    do {                                                        \
        if (sppp_debug(sp)) log(level, __VA_ARGS__);            \
    } while (0)
// Sends the text through addlog, which takes no level and adds to the message log() began. As in
// SPPP_DLOG, the arguments are evaluated only when debugging is on, so they must not carry side
// effects the code relies on.
#define SPPP_DADD(sp, ...)                                      \
    do {                                                        \
        if (sppp_debug(sp)) addlog(__VA_ARGS__);                \
    } while (0)

// Head of the list of attached interfaces, linked through pp_next. sppp_attach pushes at the
// front, and an empty list tells both attach and detach whether the shared keepalive timer has to
// be started or stopped.
struct sppp* spppq;
// One keepalive timer serves the whole spppq list rather than one per interface. It is armed when
// the first interface attaches and stopped when the last one leaves.
callout_t keepalive_ch;

namespace {

const char* ifname(const struct sppp* sp) { return sp->pp_if.if_xname; }

// time_uptime counts seconds since boot and does not jump when the wall clock is set, so idle and
// receive times can be compared by subtraction.
int64_t uptime() { return static_cast<int64_t>(time_uptime); }

// Ports whose TCP traffic is interactive: p is when slot (p & 7) holds p.
constexpr uint16_t interactive_ports[8] = {0, 513, 0, 0, 0, 21, 0, 23};
// One masked lookup replaces a chain of compares. Port 23 gives slot 23 & 7 = 7, which holds 23,
// so it matches; port 80 gives slot 0, which holds 0, so it does not.
bool interactive(uint16_t port) { return interactive_ports[port & 7] == port; }

// Without framing the address and control bytes are absent and just the 2-byte protocol precedes
// the payload. This must agree with what put_header writes, since sppp_output reserves this many
// bytes and fills them itself.
int header_len(const struct sppp* sp) { return (sp->pp_flags & PP_NOFRAMING) ? PPP_PROTO_LEN : PPP_HEADER_LEN; }
// Largest data part of a control packet, after the PPP header and the 4-byte code, id and length.
// The limit depends on framing because the shorter header leaves more of the same mbuf for data.
int cp_data_max(const struct sppp* sp) {
    return (sp->pp_flags & PP_NOFRAMING) ? SPPP_CP_DATA_UNFRAMED : SPPP_CP_DATA_FRAMED;
}

// Drop: counted as an input error and a queue drop.
void drop(struct ifnet* ifp, struct mbuf* m) {
    ifp->if_ierrors++;
    ifp->if_iqdrops++;
    m_freem(m);
}

// Takes no lock itself. sppp_flush holds the send queue's lock, if it has one, around the call.
void purge(struct ifq* q) {
    while (struct mbuf* m = if_dequeue(q)) m_freem(m);
}

// Writes the PPP header (or just the protocol) at p; returns its length.
int put_header(const struct sppp* sp, uint8_t* p, u_short proto) {
    // Returns the offset at which the caller continues writing: 2 for the bare protocol, 4 with
    // address and control bytes in front. The caller must have that much room at p.
    if (sp->pp_flags & PP_NOFRAMING) {
        be16enc(p, proto);
        return PPP_PROTO_LEN;
    }
    p[0] = PPP_ALLSTATIONS;
    p[1] = PPP_UI;
    be16enc(p + 2, proto);
    return PPP_HEADER_LEN;
}

// Appends a built control packet to the control queue and kicks the
// lower driver; counts the packet plus `extra` output bytes.
void cp_queue(struct sppp* sp, struct mbuf* m, uint32_t extra) {
    struct ifnet* ifp = &sp->pp_if;
    // The length is read now because the packet belongs to the queue after the enqueue, and
    // if_start may send and free it before the bytes are counted below.
    const int len = m->m_pkthdr.pktlen;
    // A full control queue loses the new packet, not a queued one. The drop is charged to the
    // interface send queue and to if_oerrors, and the caller is not told. Either way the mbuf is
    // no longer the caller's.
    if (IF_QFULL(&sp->pp_cpq)) {
        IF_DROP(&ifp->if_snd);
        m_freem(m);
        ifp->if_oerrors++;
        return;
    }
    if_enqueue_tail(&sp->pp_cpq, m);
    // IFF_OACTIVE means the driver is already transmitting and will come back for more through
    // sppp_dequeue, so it is kicked only when idle.
    if ((ifp->if_flags & IFF_OACTIVE) == 0) ifp->if_start(ifp);
    ifp->if_obytes += static_cast<uint64_t>(len) + extra;
}

}  // namespace

// ---- Attach and detach.

void spppattach(int) {}

// Links the interface into spppq and puts every protocol into its resting state; nothing is sent
// yet. It must run once per interface before any other call here. A second attach without a detach
// would make the list loop back on itself.
void sppp_attach(struct ifnet* ifp) {
    // The cast holds because struct ifnet sits at the very start of struct sppp, as pp_if. The
    // same cast is used in every entry point that is given an ifnet, so that member must stay
    // first.
    struct sppp* sp = reinterpret_cast<struct sppp*>(ifp);

    // An empty list means no timer is running. The test has to come before the interface is linked
    // in, or the timer would not be started.
    if (spppq == nullptr) {
        callout_init(&keepalive_ch, 0);
        callout_reset(&keepalive_ch, hz * SPPP_KEEPALIVE_INTERVAL, sppp_keepalive, nullptr);
    }
    sp->pp_next = spppq;
    spppq = sp;

    ifp->if_output = sppp_output;
    ifp->if_type = IFT_PPP;
    sp->pp_fastq.ifq_maxlen = SPPP_FASTQ_MAXLEN;
    sp->pp_cpq.ifq_maxlen = SPPP_CPQ_MAXLEN;
    sp->pp_alivecnt = 0;
    sp->pp_loopcnt = 0;
    sp->pp_last_activity = 0;
    sp->pp_last_receive = 0;
    sp->pp_idle_timeout = 0;
    sp->pp_maxalive = 3;
    sp->pp_max_noreceive = 15;
    memset(sp->pp_seq, 0, sizeof sp->pp_seq);
    memset(sp->pp_rseq, 0, sizeof sp->pp_rseq);
    sp->pp_auth_failures = 0;
    sp->pp_max_auth_fail = 5;
    sp->pp_phase = SPPP_PHASE_DEAD;
    // The lower driver reports the line going up or down through these two hooks, which lead into
    // LCP; the network protocols are not told directly.
    sp->pp_up = sppp_lcp_up;
    sp->pp_down = sppp_lcp_down;
    if_alloc_sadl(ifp);
    memset(&sp->myauth, 0, sizeof sp->myauth);
    memset(&sp->hisauth, 0, sizeof sp->hisauth);

    // Options are a bit mask indexed by option number. The magic number is asked for from the
    // start, as the loopback tests on echo packets compare against it.
    sp->lcp.opts = 1u << LCP_OPT_MAGIC;
    sp->lcp.magic = 0;
    // INITIAL means the layer below is down and nobody has asked for an open. An up event moves
    // the protocol to CLOSED, an open event to STARTING, and it takes both before a request is
    // sent.
    sp->state[IDX_LCP] = STATE_INITIAL;
    sp->lcp.protos = 0;
    // One second at hz ticks. restart_timer uses this value for each protocol, not just for LCP,
    // and the max_ counters below are likewise shared through sp->lcp.
    sp->lcp.timeout = hz;
    sp->lcp.max_terminate = 2;
    sp->lcp.max_configure = 10;
    sp->lcp.max_failure = 10;
    sp->ipcp.opts = sp->ipcp.flags = 0;
    sp->state[IDX_IPCP] = STATE_INITIAL;
    sp->ipv6cp.opts = sp->ipv6cp.flags = 0;
    sp->state[IDX_IPV6CP] = STATE_INITIAL;
    // PAP and CHAP begin in CLOSED rather than INITIAL because their up and down hooks are
    // sppp_null, so no up event would ever move them on.
    sp->state[IDX_PAP] = STATE_CLOSED;
    sp->state[IDX_CHAP] = STATE_CLOSED;
    for (int i = 0; i < IDX_COUNT; i++) {
        sp->fail_counter[i] = 0;
        sp->pp_seq[i] = 0;
        sp->pp_rseq[i] = 0;
        callout_init(&sp->ch[i], 0);
    }
    callout_init(&sp->pap_my_to_ch, 0);
}

void sppp_detach(struct ifnet* ifp) {
    struct sppp* sp = reinterpret_cast<struct sppp*>(ifp);
    // Walks the address of each link instead of the nodes, so removing the head needs no special
    // case: q is then &spppq itself. An interface that is not on the list leaves it unchanged.
    for (struct sppp** q = &spppq; *q != nullptr; q = &(*q)->pp_next) {
        if (*q == sp) {
            *q = sp->pp_next;
            break;
        }
    }
    if (spppq == nullptr) callout_stop(&keepalive_ch);
    // The timers are stopped before the credentials are released, and both before the caller gives
    // up the structure, since each callout was set with sp as its argument.
    for (int i = 0; i < IDX_COUNT; i++) callout_stop(&sp->ch[i]);
    callout_stop(&sp->pap_my_to_ch);
    kern_free(sp->myauth.name);
    kern_free(sp->myauth.secret);
    kern_free(sp->hisauth.name);
    kern_free(sp->hisauth.secret);
    // Clearing the pointers keeps a later reader of sp from following freed strings. Both names
    // and both secrets are owned by the interface.
    sp->myauth.name = sp->myauth.secret = nullptr;
    sp->hisauth.name = sp->hisauth.secret = nullptr;
}

// ---- Input.

namespace {

// Hands an IPv4 or IPv6 payload to its protocol queue, or drops it.
void queue_for_ip(struct ifnet* ifp, pktqueue_t* pq, struct mbuf* m) {
    if ((ifp->if_flags & IFF_UP) == 0 || pq == nullptr) {
        drop(ifp, m);
        return;
    }
    // A refused enqueue leaves the packet with us, so it is freed and counted here. In each
    // outcome m is gone once this function returns.
    if (!pktq_enqueue(pq, m, 0)) drop(ifp, m);
}

// Control packets are read in place: the whole packet in the first buffer.
struct mbuf* contiguous(struct mbuf* m) {
    // Three cases by size: already in one buffer, small enough for m_pullup into a header mbuf, or
    // copied into a cluster by m_defrag. On any failure the chain has been freed and null
    // returned, so callers must replace their pointer and not free the old one.
    const int len = m->m_pkthdr.pktlen;
    if (m->m_len >= len) return m;
    if (len <= MHLEN) return m_pullup(m, len);
    struct mbuf* n = m_defrag(m, MBUF_NOWAIT);
    // m_defrag leaves the original chain alone when it fails, unlike m_pullup, which frees it.
    // That is why this branch frees m and the one above does not.
    if (n == nullptr) {
        m_freem(m);
        return nullptr;
    }
    if (n->m_len < len) {  // beyond a cluster: no control packet is that long
        m_freem(n);
        return nullptr;
    }
    return n;
}

// Sends an LCP Protocol-Reject for a frame of an unknown protocol; m holds
// the information field (header removed).
void protocol_reject(struct sppp* sp, u_short proto, struct mbuf* m) {
    // The data is the 2-byte rejected protocol followed by as much of the information field as
    // fits. The buffer has the unframed size; room is the limit for the current framing less those
    // 2 bytes, so a long frame is cut and not refused.
    uint8_t buf[SPPP_CP_DATA_UNFRAMED];
    const int room = cp_data_max(sp) - 2;
    int info = m->m_pkthdr.pktlen;
    if (info > room) info = room;
    be16enc(buf, proto);
    // The bytes are copied out and m is neither changed nor freed, so the caller still has to drop
    // it.
    m_copydata(m, 0, info, buf + 2);
    // Raising pp_seq first gives each reject a fresh id. The cast keeps the low 8 bits, so the id
    // after 255 is 0.
    sppp_cp_send(sp, PPP_LCP, PROTO_REJ, static_cast<u_char>(++sp->pp_seq[IDX_LCP]), info + 2, buf);
}

}  // namespace

// Takes ownership of m. The header is removed first, then the protocol number selects a queue or a
// control handler, with gates on phase and state in between. Every path either hands m on or frees
// it.
void sppp_input(struct ifnet* ifp, struct mbuf* m) {
    struct sppp* sp = reinterpret_cast<struct sppp*>(ifp);
    const bool debug = sppp_debug(sp);

    // Bytes are counted before the header is trimmed, so header and framing are included. A frame
    // arriving on an interface that is down is not counted here, though it is still parsed below.
    if (ifp->if_flags & IFF_UP) {
        ifp->if_ibytes += static_cast<uint64_t>(m->m_pkthdr.pktlen) + sp->pp_framebytes;
        sp->pp_last_receive = uptime();
    }

    // The comparison includes equality because a frame with a header and nothing behind it has no
    // payload to deliver. It also guarantees that the header copies below have enough bytes in
    // either framing mode.
    if (m->m_pkthdr.pktlen <= PPP_HEADER_LEN) {
        if (debug)
            log(LOG_DEBUG, "%s: input packet is too small, %d bytes\n", ifname(sp), m->m_pkthdr.pktlen);
        drop(ifp, m);
        return;
    }

    u_short proto;
    if (sp->pp_flags & PP_NOFRAMING) {
        uint8_t p[PPP_PROTO_LEN];
        m_copydata(m, 0, PPP_PROTO_LEN, p);
        proto = be16dec(p);
        m_adj(m, PPP_PROTO_LEN);
    } else {
        uint8_t h[PPP_HEADER_LEN];
        m_copydata(m, 0, PPP_HEADER_LEN, h);
        m_adj(m, PPP_HEADER_LEN);
        // Address and protocol are copied to locals because m_adj has already cut the header off,
        // and the debug messages further down still print them.
        const uint8_t addr = h[0], ctrl = h[1];
        proto = be16dec(h + 2);
        bool invalid = false;
        switch (addr) {
        case PPP_ALLSTATIONS:
            if (ctrl != PPP_UI) {
                invalid = true;
                break;
            }
            // The mode must match the frame. A PPP frame in Cisco mode is dropped here, and a
            // Cisco frame in PPP mode below, so neither reaches a protocol that was not
            // configured.
            if (sp->pp_flags & PP_CISCO) {
                if (debug)
                    log(LOG_DEBUG, "%s: PPP packet in Cisco mode <addr=0x%x ctrl=0x%x proto=0x%x>\n", ifname(sp),
                        addr, ctrl, proto);
                drop(ifp, m);
                return;
            }
            break;
        case CISCO_MULTICAST:
        case CISCO_UNICAST:
            if ((sp->pp_flags & PP_CISCO) == 0) {
                if (debug)
                    log(LOG_DEBUG, "%s: Cisco packet in PPP mode <addr=0x%x ctrl=0x%x proto=0x%x>\n", ifname(sp),
                        addr, ctrl, proto);
                drop(ifp, m);
                return;
            }
            // In Cisco framing the protocol field holds an Ethernet type or the keepalive type.
            // Each case either returns or marks the frame invalid, so no Cisco frame gets to the
            // PPP switch further down.
            switch (proto) {
            case CISCO_KEEPALIVE:
                m = contiguous(m);
                // The mbuf is already gone when contiguous fails, so the error is counted by hand;
                // drop() would free it again.
                if (m == nullptr) {
                    ifp->if_ierrors++;
                    return;
                }
                sppp_cisco_input(sp, m);
                m_freem(m);
                return;
            case CISCO_ETHERTYPE_IP:
                queue_for_ip(ifp, ip_pktq, m);
                return;
            case CISCO_ETHERTYPE_IPV6:
                queue_for_ip(ifp, ip6_pktq, m);
                return;
            default:
                // An unknown type is counted under if_noproto here and, because invalid leads to
                // drop(), also as an input error and a queue drop.
                ifp->if_noproto++;
                invalid = true;
                break;
            }
            break;
        default:
            invalid = true;
            break;
        }
        if (invalid) {
            if (debug)
                log(LOG_DEBUG, "%s: invalid input packet <addr=0x%x ctrl=0x%x proto=0x%x>\n", ifname(sp), addr, ctrl,
                    proto);
            drop(ifp, m);
            return;
        }
    }

    // A control handler reads the packet in place and frees nothing.
    auto control = [&](void (*handler)(struct sppp*, struct mbuf*)) {
        m = contiguous(m);
        if (m == nullptr) {
            ifp->if_ierrors++;
            return;
        }
        handler(sp, m);
        m_freem(m);
    };

    switch (proto) {
    case PPP_LCP:
        control([](struct sppp* s, struct mbuf* c) { sppp_cp_input(&lcp, s, c); });
        return;
    case PPP_PAP:
    case PPP_CHAP:
        // Authentication packets also pass in the network phase, since a peer may challenge again
        // on a running link. In any other phase they are discarded without touching the error
        // counters.
        if (sp->pp_phase == SPPP_PHASE_AUTHENTICATE || sp->pp_phase == SPPP_PHASE_NETWORK) {
            control(proto == PPP_PAP ? sppp_pap_input : sppp_chap_input);
        } else {
            m_freem(m);
        }
        return;
    case PPP_IPCP:
    case PPP_IPV6CP:
        // The address protocols may negotiate only once authentication is over. Earlier packets
        // are discarded silently, and a peer still in REQ_SENT sends its request again on its
        // timer.
        if (sp->pp_phase == SPPP_PHASE_NETWORK) {
            if (proto == PPP_IPCP)
                control([](struct sppp* s, struct mbuf* c) { sppp_cp_input(&ipcp, s, c); });
            else
                control([](struct sppp* s, struct mbuf* c) { sppp_cp_input(&ipv6cp, s, c); });
        } else {
            m_freem(m);
        }
        return;
    case PPP_IP:
        // Data is accepted only while its own control protocol is open, so IPv4 can flow while
        // IPv6 is still refused. Control packets do not update pp_last_activity, so keepalives
        // alone do not make a link look busy.
        if (sp->state[IDX_IPCP] == STATE_OPENED) {
            sp->pp_last_activity = uptime();
            queue_for_ip(ifp, ip_pktq, m);
        } else {
            drop(ifp, m);
        }
        return;
    case PPP_IPV6:
        if (sp->state[IDX_IPV6CP] == STATE_OPENED) {
            sp->pp_last_activity = uptime();
            queue_for_ip(ifp, ip6_pktq, m);
        } else {
            drop(ifp, m);
        }
        return;
    default:
        // RFC 1661 allows a Protocol-Reject only while LCP is open. It must be sent before drop()
        // below, which frees the packet the reject quotes.
        if (sp->state[IDX_LCP] == STATE_OPENED) protocol_reject(sp, proto, m);
        if (debug) log(LOG_DEBUG, "%s: invalid input protocol <proto=0x%x>\n", ifname(sp), proto);
        ifp->if_noproto++;
        drop(ifp, m);
        return;
    }
}

// ---- Output.

int sppp_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    // Owns m from here on: every error return below has disposed of it, so the caller must not
    // free or retry the same mbuf. Each return also has to restore the interrupt level saved in s.
    struct sppp* sp = reinterpret_cast<struct sppp*>(ifp);
    const int s = splnet();

    sp->pp_last_activity = uptime();

    // The interface must be up and either running or set to dial on demand. With neither flag no
    // link will come, so the packet is refused instead of being left in a queue.
    if ((ifp->if_flags & IFF_UP) == 0 || (ifp->if_flags & (IFF_RUNNING | IFF_AUTO)) == 0) {
        m_freem(m);
        splx(s);
        return ENETDOWN;
    }
    if ((ifp->if_flags & (IFF_RUNNING | IFF_AUTO)) == IFF_AUTO) {
        // Dial on demand: the packet waits in the queues until the link is up.
        ifp->if_flags |= IFF_RUNNING;
        // IFF_RUNNING is set before the open, so the packets that follow skip this branch and do
        // not ask for another open while the link is being set up.
        sppp_lcp_open(sp);
    }

    struct ifq* ifq = nullptr;  // the interface send queue
    // The IP header is read in place, so the first buffer must hold all of it. A shorter first
    // buffer skips both the address test and the fast queue, and the packet goes to the ordinary
    // queue.
    if (dst->sa_family == AF_INET && m->m_len >= static_cast<int>(sizeof(struct ip))) {
        const struct ip* ip = mtod(m, const struct ip*);
        const struct tcphdr* tcp = nullptr;
        // ip_hl counts 32-bit words, so the TCP header starts at 4 * ip_hl. With ip_hl = 5 the
        // ports are read only if the first buffer holds 60 bytes; otherwise just the TOS bit can
        // select the fast queue.
        if (ip->ip_p == IPPROTO_TCP && m->m_len >= 4 * ip->ip_hl + 40)
            tcp = reinterpret_cast<const struct tcphdr*>(mtod(m, const uint8_t*) + 4 * ip->ip_hl);
        if (ip->ip_src.s_addr == INADDR_ANY) {
            // The own address is not negotiated yet.
            const bool is_tcp = ip->ip_p == IPPROTO_TCP;
            m_freem(m);
            splx(s);
            return is_tcp ? EADDRNOTAVAIL : 0;
        }
        // A full fast queue does not lose the packet: ifq stays null and it takes the ordinary
        // queue instead, behind the bulk traffic.
        if (!IF_QFULL(&sp->pp_fastq) &&
            ((ip->ip_tos & IPTOS_LOWDELAY) != 0 ||
             (tcp != nullptr && (interactive(ntohs(tcp->th_sport)) || interactive(ntohs(tcp->th_dport))))))
            ifq = &sp->pp_fastq;
    }

    u_short proto;
    // The families are mapped before the header is prepended, so an unsupported one is refused
    // without growing the mbuf.
    const bool cisco = (sp->pp_flags & PP_CISCO) != 0;
    switch (dst->sa_family) {
    case AF_INET:
        proto = cisco ? CISCO_ETHERTYPE_IP : PPP_IP;
        break;
    case AF_INET6:
        proto = cisco ? CISCO_ETHERTYPE_IPV6 : PPP_IPV6;
        break;
    default:
        m_freem(m);
        ifp->if_oerrors++;
        splx(s);
        return EAFNOSUPPORT;
    }

    m = m_prepend_len(m, header_len(sp), MBUF_NOWAIT);
    if (m == nullptr) {
        if (sppp_debug(sp)) log(LOG_DEBUG, "%s: no memory for transmit header\n", ifname(sp));
        ifp->if_oerrors++;
        splx(s);
        return ENOBUFS;
    }
    uint8_t* h = mtod(m, uint8_t*);
    if (sp->pp_flags & PP_NOFRAMING) {
        be16enc(h, proto);
    } else {
        h[0] = cisco ? CISCO_UNICAST : PPP_ALLSTATIONS;
        h[1] = cisco ? 0 : PPP_UI;
        be16enc(h + 2, proto);
    }

    // After the enqueue the packet belongs to the queue and may already be sent, so its length,
    // header included, is saved first for the byte count.
    const int len = m->m_pkthdr.pktlen;
    const int error = ifq_enqueue2(ifp, ifq, m);
    if (error == 0) {
        if ((ifp->if_flags & IFF_OACTIVE) == 0) ifp->if_start(ifp);
        ifp->if_obytes += static_cast<uint64_t>(len) + sp->pp_framebytes;
    }
    splx(s);
    return error;
}

// The driver's source of packets, in strict order: control, then fast, then ordinary. The caller
// owns the returned mbuf. Null means nothing may be sent now, which does not imply that the queues
// are empty.
struct mbuf* sppp_dequeue(struct ifnet* ifp) NO_THREAD_SAFETY_ANALYSIS {
    struct sppp* sp = reinterpret_cast<struct sppp*>(ifp);
    const int s = splnet();
    struct mbuf* m = if_dequeue(&sp->pp_cpq);
    // Data is held back until a network protocol has its bit set in lcp.protos; until then only
    // control packets leave. This is what keeps packets waiting during dial on demand. Cisco mode
    // has no such negotiation and sends data at once.
    if (m == nullptr &&
        ((sp->pp_flags & PP_CISCO) != 0 || (sp->lcp.protos & ((1u << IDX_IPCP) | (1u << IDX_IPV6CP))) != 0)) {
        m = if_dequeue(&sp->pp_fastq);
        if (m == nullptr) m = if_snd_dequeue(ifp);
    }
    splx(s);
    return m;
}

int sppp_isempty(struct ifnet* ifp) NO_THREAD_SAFETY_ANALYSIS {
    struct sppp* sp = reinterpret_cast<struct sppp*>(ifp);
    const int s = splnet();
    // This looks at all three queues without the protos test of sppp_dequeue. While the link is
    // still negotiating it can report waiting packets although sppp_dequeue returns null, so a
    // driver must not loop on this result alone.
    const bool empty = IF_IS_EMPTY(&sp->pp_fastq) && IF_IS_EMPTY(&sp->pp_cpq) && IF_IS_EMPTY(&ifp->if_snd);
    splx(s);
    return empty ? 1 : 0;
}

void sppp_flush(struct ifnet* ifp) NO_THREAD_SAFETY_ANALYSIS {
    struct sppp* sp = reinterpret_cast<struct sppp*>(ifp);
    // Only the interface send queue may come with a lock, so the other two are purged after it is
    // released.
    kmutex_t* qlock = ifp->if_snd.ifq_lock;
    if (qlock != nullptr) mutex_enter(qlock);
    purge(&ifp->if_snd);
    if (qlock != nullptr) mutex_exit(qlock);
    purge(&sp->pp_fastq);
    purge(&sp->pp_cpq);
}

// ---- Control and authentication packets.

void sppp_cp_send(struct sppp* sp, u_short proto, u_char type, u_char ident, int len, const void* data) {
    if (len < 0) len = 0;
    // Overlong data is cut to the limit without an error. Callers that quote a peer's packet, such
    // as rcv_unknown, depend on this to fit any size into the reply.
    if (len > cp_data_max(sp)) len = cp_data_max(sp);
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    // Nothing is reported when no mbuf is available. Requests of the automaton recover by
    // themselves, because the restart timer sends them again.
    if (m == nullptr) return;
    uint8_t* p = mtod(m, uint8_t*);
    const int hl = put_header(sp, p, proto);
    p[hl] = type;
    p[hl + 1] = ident;
    // The length covers the 4-byte control header and the data but not the PPP header: 10 data
    // bytes give a field of 14, and with full framing an mbuf of 18 bytes.
    be16enc(p + hl + 2, static_cast<uint16_t>(4 + len));
    if (len > 0) memcpy(p + hl + 4, data, static_cast<size_t>(len));
    m->m_len = m->m_pkthdr.pktlen = hl + 4 + len;
    m->m_pkthdr.rcvif = nullptr;

    if (sppp_debug(sp)) {
        log(LOG_DEBUG, "%s: %s output <%s id=0x%x len=%d", ifname(sp), sppp_proto_name(proto),
            sppp_cp_type_name(type), ident, 4 + len);
        if (len > 0) sppp_print_bytes(static_cast<const u_char*>(data), static_cast<u_short>(len));
        addlog(">\n");
    }
    cp_queue(sp, m, sp->pp_framebytes);
}

// The variable part is a list of pairs, a size_t length and a pointer, ended by a size_t zero. The
// chunks are joined without separators. Lengths must really be passed as size_t: a plain int 0 as
// the end mark is read with the wrong type.
void sppp_auth_send(const struct cp* cp, struct sppp* sp, unsigned int type, unsigned int id, ...) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return;
    uint8_t* p = mtod(m, uint8_t*);
    const int hl = put_header(sp, p, cp->proto);
    const int room = SPPP_CP_BUF - 4 - hl;
    uint8_t* data = p + hl + 4;
    int total = 0;

    va_list ap;
    va_start(ap, id);
    for (;;) {
        const size_t n = va_arg(ap, size_t);
        if (n == 0) break;
        const void* chunk = va_arg(ap, const void*);
        // total never exceeds room, so the difference is not negative and the cast is harmless. A
        // chunk that does not fit discards the whole packet, unlike sppp_cp_send, because a cut
        // name or secret would be useless to the peer.
        if (n > static_cast<size_t>(room - total)) {
            va_end(ap);
            m_freem(m);
            return;
        }
        memcpy(data + total, chunk, n);
        total += static_cast<int>(n);
    }
    va_end(ap);

    p[hl] = static_cast<uint8_t>(type);
    p[hl + 1] = static_cast<uint8_t>(id);
    be16enc(p + hl + 2, static_cast<uint16_t>(4 + total));
    m->m_len = m->m_pkthdr.pktlen = hl + 4 + total;
    m->m_pkthdr.rcvif = nullptr;

    if (sppp_debug(sp)) {
        log(LOG_DEBUG, "%s: %s output <%s id=0x%x len=%d", ifname(sp), cp->name,
            sppp_auth_type_name(cp->proto, static_cast<u_char>(type)), id, 4 + total);
        // A PAP request carries the secret in the clear: its bytes stay out
        // of the log.
        if (cp->proto == PPP_PAP && type == 1)
            addlog(" (%d bytes not shown)", total);
        else if (total > 0)
            sppp_print_bytes(data, static_cast<u_short>(total));
        addlog(">\n");
    }
    cp_queue(sp, m, 3);
}

// ---- Lookups and logging.

void sppp_get_ip_addrs(struct sppp* sp, uint32_t* src, uint32_t* dst, uint32_t* srcmask) {
    struct ifnet* ifp = &sp->pp_if;
    uint32_t ssrc = 0, ddst = 0;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const auto* si = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
        ssrc = si->sin_addr.s_addr;
        if (ssrc != 0 && srcmask != nullptr && ifa->ifa_netmask != nullptr)
            *srcmask = ntohl(reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
        if (ifa->ifa_dstaddr != nullptr)
            ddst = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_dstaddr)->sin_addr.s_addr;
        break;
    }
    if (dst != nullptr) *dst = ntohl(ddst);
    if (src != nullptr) *src = ntohl(ssrc);
}

void sppp_print_bytes(const u_char* p, u_short len) {
    if (len == 0) return;
    // The first byte is written apart so that dashes appear only between bytes: 01 0a ff prints as
    // " 01-0a-ff".
    addlog(" %02x", p[0]);
    for (u_short i = 1; i < len; i++) addlog("-%02x", p[i]);
}

void sppp_print_string(const char* p, u_short len) {
    for (u_short i = 0; i < len; i++) {
        const u_char c = static_cast<u_char>(p[i]);
        // Bytes outside printable ASCII are written as hex escapes, so text from the peer cannot
        // put control characters into the log. A newline byte appears as \xa.
        if (c < 0x20 || c > 0x7e)
            addlog("\\x%x", c);
        else
            addlog("%c", c);
    }
}

const char* sppp_dotted_quad(uint32_t addr) {
    static char buf[16];
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", static_cast<int>(addr >> 24 & 0xff), static_cast<int>(addr >> 16 & 0xff),
             static_cast<int>(addr >> 8 & 0xff), static_cast<int>(addr & 0xff));
    return buf;
}

const char* sppp_proto_name(u_short proto) {
    // Used only for unknown protocols; known ones return constant strings. It is separate from the
    // buffer in sppp_cp_type_name, so one log call can use both functions, as sppp_cp_send does.
    static char buf[12];
    switch (proto) {
    case PPP_LCP:
        return "lcp";
    case PPP_IPCP:
        return "ipcp";
    case PPP_PAP:
        return "pap";
    case PPP_CHAP:
        return "chap";
    case PPP_IPV6CP:
        return "ipv6cp";
    }
    snprintf(buf, sizeof buf, "0x%x", proto);
    return buf;
}

const char* sppp_phase_name(int phase) {
    switch (phase) {
    case SPPP_PHASE_DEAD:
        return "dead";
    case SPPP_PHASE_ESTABLISH:
        return "establish";
    case SPPP_PHASE_TERMINATE:
        return "terminate";
    case SPPP_PHASE_AUTHENTICATE:
        return "authenticate";
    case SPPP_PHASE_NETWORK:
        return "network";
    }
    return "illegal";
}

const char* sppp_state_name(int state) {
    // Indexed directly by state, so the order must follow the STATE_ values, from initial at 0 to
    // opened as the last.
    static constexpr const char* names[] = {"initial",  "starting", "closed",   "stopped",  "closing",
                                            "stopping", "req-sent", "ack-rcvd", "ack-sent", "opened"};
    if (state < 0 || state > STATE_OPENED) return "illegal";
    return names[state];
}

const char* sppp_cp_type_name(u_char type) {
    static char buf[12];
    static constexpr const char* names[] = {"conf-req", "conf-ack",  "conf-nak",   "conf-rej",
                                            "term-req", "term-ack",  "code-rej",   "proto-rej",
                                            "echo-req", "echo-reply", "discard-req"};
    // Codes start at 1, so the index is type - 1: Configure-Request, code 1, gives names[0]. The
    // names must stay in code order.
    if (type >= CONF_REQ && type <= DISC_REQ) return names[type - 1];
    snprintf(buf, sizeof buf, "0x%x", type);
    return buf;
}

// ---- The protocol table.

void sppp_null(struct sppp*) {}

// The initialisers are positional and many hooks share one signature, so two swapped entries would
// still compile. Note that the reject hook comes before the nak hook. protoidx selects the
// protocol's slot in the per-protocol arrays of struct sppp, such as state and ch.
const struct cp lcp = {PPP_LCP,          IDX_LCP,          CP_LCP,           "lcp",
                       sppp_lcp_up,      sppp_lcp_down,    sppp_lcp_open,    sppp_lcp_close,
                       sppp_lcp_TO,      sppp_lcp_RCR,     sppp_lcp_RCN_rej, sppp_lcp_RCN_nak,
                       sppp_lcp_tlu,     sppp_lcp_tld,     sppp_lcp_tls,     sppp_lcp_tlf,
                       sppp_lcp_scr};
const struct cp ipcp = {PPP_IPCP,          IDX_IPCP,          CP_NCP,            "ipcp",
                        sppp_ipcp_up,      sppp_ipcp_down,    sppp_ipcp_open,    sppp_ipcp_close,
                        sppp_ipcp_TO,      sppp_ipcp_RCR,     sppp_ipcp_RCN_rej, sppp_ipcp_RCN_nak,
                        sppp_ipcp_tlu,     sppp_ipcp_tld,     sppp_ipcp_tls,     sppp_ipcp_tlf,
                        sppp_ipcp_scr};
const struct cp ipv6cp = {PPP_IPV6CP,          IDX_IPV6CP,          CP_NCP,              "ipv6cp",
                          sppp_ipv6cp_up,      sppp_ipv6cp_down,    sppp_ipv6cp_open,    sppp_ipv6cp_close,
                          sppp_ipv6cp_TO,      sppp_ipv6cp_RCR,     sppp_ipv6cp_RCN_rej, sppp_ipv6cp_RCN_nak,
                          sppp_ipv6cp_tlu,     sppp_ipv6cp_tld,     sppp_ipv6cp_tls,     sppp_ipv6cp_tlf,
                          sppp_ipv6cp_scr};
// The configure hooks are null because PAP does not negotiate options. Such an entry must not be
// passed to sppp_cp_input, which calls RCR without a test; sppp_input sends PAP and CHAP to their
// own handlers.
const struct cp pap = {PPP_PAP,       IDX_PAP,   CP_AUTH,   "pap",        sppp_null,     sppp_null,
                       sppp_pap_open, sppp_pap_close, sppp_pap_TO, nullptr, nullptr, nullptr,
                       sppp_pap_tlu,  sppp_pap_tld,   sppp_null,   sppp_null, sppp_pap_scr};
const struct cp chap = {PPP_CHAP,       IDX_CHAP,   CP_AUTH,   "chap",       sppp_null,     sppp_null,
                        sppp_chap_open, sppp_chap_close, sppp_chap_TO, nullptr, nullptr, nullptr,
                        sppp_chap_tlu,  sppp_chap_tld,   sppp_null,    sppp_null, sppp_chap_scr};
// rcv_proto_rej searches this table by protocol number to find the automaton that the peer has
// refused.
const struct cp* const cps[IDX_COUNT] = {&lcp, &ipcp, &ipv6cp, &pap, &chap};

// sppp_cp_send relies on its length clamp alone to stay inside the mbuf, so the clamp and the
// header sizes have to add up to exactly the room there is.
static_assert(PPP_HEADER_LEN + 4 + SPPP_CP_DATA_FRAMED == MHLEN, "a control packet fills one header mbuf");

// ---- The automaton.

namespace {

void illegal(const struct cp* cp, struct sppp* sp, const char* what, int state) {
    printf("%s: %s illegal %s in state %s\n", ifname(sp), cp->name, what, sppp_state_name(state));
}

void send_terminate_request(const struct cp* cp, struct sppp* sp) {
    // The raised sequence number gives every request its own id, resends included. rcv_term_ack
    // does not compare ids, so an answer to any of them ends the wait.
    sppp_cp_send(sp, cp->proto, TERM_REQ, static_cast<u_char>(++sp->pp_seq[cp->protoidx]), 0, nullptr);
}

void restart_timer(const struct cp* cp, struct sppp* sp) {
    callout_reset(&sp->ch[cp->protoidx], sp->lcp.timeout, cp->TO, sp);
}

}  // namespace

// The timer is stopped on every change and started again only in states that wait for an answer.
// Passing the current state is therefore useful: it gives a full new timeout period, as
// rcv_conf_req does in ACK_RCVD.
void sppp_cp_change_state(const struct cp* cp, struct sppp* sp, int newstate) {
    sp->state[cp->protoidx] = newstate;
    callout_stop(&sp->ch[cp->protoidx]);
    switch (newstate) {
    case STATE_CLOSING:
    case STATE_STOPPING:
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        restart_timer(cp, sp);
        break;
    }
}

void sppp_up_event(const struct cp* cp, struct sppp* sp) {
    const int st = sp->state[cp->protoidx];
    SPPP_DLOG(sp, LOG_DEBUG, "%s: %s up(%s)\n", ifname(sp), cp->name, sppp_state_name(st));
    switch (st) {
    // The layer below is ready but nobody wants this protocol yet, so it waits in CLOSED for an
    // open event without sending anything.
    case STATE_INITIAL:
        sppp_cp_change_state(cp, sp, STATE_CLOSED);
        break;
    case STATE_STARTING:
        // The retry budget is refilled before the first request of a negotiation; a count left
        // from an earlier one would give up too soon.
        sp->rst_counter[cp->protoidx] = sp->lcp.max_configure;
        cp->scr(sp);
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        break;
    default:
        printf("%s: %s illegal up in state %s\n", ifname(sp), cp->name, sppp_state_name(st));
    }
}

// Nothing can be sent any more, so no Terminate-Request goes out. A protocol that was closed or
// closing returns to INITIAL, while one that is still wanted goes to STARTING and negotiates again
// at the next up event.
void sppp_down_event(const struct cp* cp, struct sppp* sp) {
    const int st = sp->state[cp->protoidx];
    SPPP_DLOG(sp, LOG_DEBUG, "%s: %s down(%s)\n", ifname(sp), cp->name, sppp_state_name(st));
    switch (st) {
    case STATE_CLOSED:
    case STATE_CLOSING:
        sppp_cp_change_state(cp, sp, STATE_INITIAL);
        break;
    case STATE_STOPPED:
        cp->tls(sp);
        sppp_cp_change_state(cp, sp, STATE_STARTING);
        break;
    case STATE_STOPPING:
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        sppp_cp_change_state(cp, sp, STATE_STARTING);
        break;
    case STATE_OPENED:
        // tld runs while the state is still OPENED, so that the layers above are taken down before
        // the change is recorded.
        cp->tld(sp);
        sppp_cp_change_state(cp, sp, STATE_STARTING);
        break;
    default:
        printf("%s: %s illegal down in state %s\n", ifname(sp), cp->name, sppp_state_name(st));
    }
}

void sppp_open_event(const struct cp* cp, struct sppp* sp) {
    const int st = sp->state[cp->protoidx];
    SPPP_DLOG(sp, LOG_DEBUG, "%s: %s open(%s)\n", ifname(sp), cp->name, sppp_state_name(st));
    switch (st) {
    // The open is remembered as STARTING, and tls asks for the layer below. The state is set first
    // so that an up event raised from within tls finds STARTING and sends the request.
    case STATE_INITIAL:
        sppp_cp_change_state(cp, sp, STATE_STARTING);
        cp->tls(sp);
        break;
    case STATE_CLOSED:
        sp->rst_counter[cp->protoidx] = sp->lcp.max_configure;
        cp->scr(sp);
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        break;
    case STATE_CLOSING:
        // The termination under way is not cancelled. Moving to STOPPING makes it end in STOPPED
        // instead of CLOSED, where a request from the peer can start a new negotiation.
        sppp_cp_change_state(cp, sp, STATE_STOPPING);
        break;
    default:
        break;
    }
}

void sppp_close_event(const struct cp* cp, struct sppp* sp) {
    const int st = sp->state[cp->protoidx];
    SPPP_DLOG(sp, LOG_DEBUG, "%s: %s close(%s)\n", ifname(sp), cp->name, sppp_state_name(st));
    switch (st) {
    // No request is outstanding, so the protocol is closed at once and tlf releases the layer
    // below.
    case STATE_STARTING:
        sppp_cp_change_state(cp, sp, STATE_INITIAL);
        cp->tlf(sp);
        break;
    case STATE_STOPPED:
        sppp_cp_change_state(cp, sp, STATE_CLOSED);
        break;
    case STATE_STOPPING:
        // Only the final state changes, from STOPPED to CLOSED. The timer starts afresh, but the
        // retry count already used up is kept.
        sppp_cp_change_state(cp, sp, STATE_CLOSING);
        break;
    case STATE_OPENED:
        // An open protocol first takes down the layers above, then terminates like one still
        // negotiating.
        cp->tld(sp);
        [[fallthrough]];
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        sp->rst_counter[cp->protoidx] = sp->lcp.max_terminate;
        send_terminate_request(cp, sp);
        sppp_cp_change_state(cp, sp, STATE_CLOSING);
        break;
    default:
        break;
    }
}

// Runs from the restart timer, so it raises the interrupt level itself before touching the state.
void sppp_to_event(const struct cp* cp, struct sppp* sp) {
    const int s = splnet();
    const int idx = cp->protoidx;
    const int st = sp->state[idx];
    SPPP_DLOG(sp, LOG_DEBUG, "%s: %s TO(%s) rst_counter = %d\n", ifname(sp), cp->name, sppp_state_name(st),
              sp->rst_counter[idx]);
    // Counting down before the test allows as many resends as the counter says. With max_terminate
    // = 2 the count goes 1, 0, -1: two resends after the first request, then the third timeout
    // gives up.
    if (--sp->rst_counter[idx] < 0) {
        switch (st) {
        case STATE_CLOSING:
            cp->tlf(sp);
            sppp_cp_change_state(cp, sp, STATE_CLOSED);
            // Called after the new state is stored, so that a check of this protocol's state sees
            // it as finished.
            sppp_lcp_check_and_close(sp);
            break;
        case STATE_STOPPING:
        case STATE_REQ_SENT:
        case STATE_ACK_RCVD:
        case STATE_ACK_SENT:
            cp->tlf(sp);
            sppp_cp_change_state(cp, sp, STATE_STOPPED);
            sppp_lcp_check_and_close(sp);
            break;
        default:
            break;
        }
    } else {
        switch (st) {
        case STATE_CLOSING:
        case STATE_STOPPING:
            send_terminate_request(cp, sp);
            restart_timer(cp, sp);
            break;
        case STATE_REQ_SENT:
        case STATE_ACK_RCVD:
            cp->scr(sp);
            // A new request goes out, so an acknowledgement already received for the old one no
            // longer counts and ACK_RCVD falls back to REQ_SENT.
            sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
            break;
        case STATE_ACK_SENT:
            cp->scr(sp);
            // ACK_SENT is kept because our acknowledgement of the peer's options still stands;
            // just our own request is repeated.
            restart_timer(cp, sp);
            break;
        default:
            break;
        }
    }
    splx(s);
}

namespace {

void send_terminate_ack(const struct cp* cp, struct sppp* sp, u_char ident) {
    sppp_cp_send(sp, cp->proto, TERM_ACK, ident, 0, nullptr);
}

// Configure-Request, after the length check.
void rcv_conf_req(const struct cp* cp, struct sppp* sp, struct lcp_header* h, int len) {
    const int idx = cp->protoidx;
    const int st = sp->state[idx];
    switch (st) {
    case STATE_CLOSED:
        // A closed protocol refuses negotiation by answering with a Terminate-Ack that carries the
        // request's id.
        send_terminate_ack(cp, sp, h->ident);
        return;
    case STATE_CLOSING:
    case STATE_STOPPING:
        return;
    default:
        break;
    }
    // The hook judges the options, and no reply is sent here. A positive result means they were
    // accepted, zero that they were not, and a negative one that the link cannot go on.
    const int rv = cp->RCR(sp, h, len);
    if (rv < 0) {
        cp->tld(sp);
        // A fatal result ends the whole link through LCP, whichever protocol reported it.
        sppp_lcp_tlf(sp);
        return;
    }
    switch (st) {
    case STATE_OPENED:
        // A request on an open protocol means the peer is starting over, so the layers above go
        // down and our own request is sent again. The verdict on the peer's options then picks
        // ACK_SENT or REQ_SENT.
        cp->tld(sp);
        cp->scr(sp);
        sppp_cp_change_state(cp, sp, rv ? STATE_ACK_SENT : STATE_REQ_SENT);
        break;
    case STATE_REQ_SENT:
    case STATE_ACK_SENT:
        sppp_cp_change_state(cp, sp, rv ? STATE_ACK_SENT : STATE_REQ_SENT);
        break;
    case STATE_STOPPED:
        sp->rst_counter[idx] = sp->lcp.max_configure;
        cp->scr(sp);
        sppp_cp_change_state(cp, sp, rv ? STATE_ACK_SENT : STATE_REQ_SENT);
        break;
    case STATE_ACK_RCVD:
        if (rv) {
            // Both directions are now agreed. OPENED is set before tlu runs, so whatever tlu
            // starts already finds the protocol open.
            sppp_cp_change_state(cp, sp, STATE_OPENED);
            SPPP_DLOG(sp, LOG_DEBUG, "%s: %s tlu\n", ifname(sp), cp->name);
            cp->tlu(sp);
        } else {
            sppp_cp_change_state(cp, sp, STATE_ACK_RCVD);
        }
        break;
    default:
        illegal(cp, sp, sppp_cp_type_name(h->type), st);
        sp->pp_if.if_ierrors++;
    }
}

bool id_matches(const struct cp* cp, struct sppp* sp, const struct lcp_header* h) {
    // confid holds the id of our latest Configure-Request. An answer to an earlier request may
    // concern other options, so it is counted as an error and ignored.
    if (h->ident == sp->confid[cp->protoidx]) return true;
    SPPP_DADD(sp, "%s: %s id mismatch 0x%x != 0x%x\n", ifname(sp), cp->name, h->ident, sp->confid[cp->protoidx]);
    sp->pp_if.if_ierrors++;
    return false;
}

void rcv_conf_ack(const struct cp* cp, struct sppp* sp, struct lcp_header* h) {
    const int idx = cp->protoidx;
    const int st = sp->state[idx];
    if (!id_matches(cp, sp, h)) return;
    switch (st) {
    case STATE_CLOSED:
    case STATE_STOPPED:
        send_terminate_ack(cp, sp, h->ident);
        break;
    case STATE_CLOSING:
    case STATE_STOPPING:
        break;
    case STATE_REQ_SENT:
        // The peer is answering, so the retry count starts again for the half of the negotiation
        // that remains.
        sp->rst_counter[idx] = sp->lcp.max_configure;
        sppp_cp_change_state(cp, sp, STATE_ACK_RCVD);
        break;
    case STATE_ACK_SENT:
        sp->rst_counter[idx] = sp->lcp.max_configure;
        sppp_cp_change_state(cp, sp, STATE_OPENED);
        SPPP_DLOG(sp, LOG_DEBUG, "%s: %s tlu\n", ifname(sp), cp->name);
        cp->tlu(sp);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        [[fallthrough]];
    // A second acknowledgement of the same request is unexpected. With request 5 acknowledged once
    // the state is ACK_RCVD; another acknowledgement of 5 sends a new request and returns to
    // REQ_SENT. An open protocol is taken down first.
    case STATE_ACK_RCVD:
        cp->scr(sp);
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        break;
    default:
        illegal(cp, sp, sppp_cp_type_name(h->type), st);
        sp->pp_if.if_ierrors++;
    }
}

void rcv_conf_nak_rej(const struct cp* cp, struct sppp* sp, struct lcp_header* h, int len) {
    const int idx = cp->protoidx;
    if (!id_matches(cp, sp, h)) return;
    if (h->type == CONF_NAK) {
        // The hook runs before any scr below, so that the next request can take the peer's answer
        // into account. PAP and CHAP have null hooks, hence the tests.
        if (cp->RCN_nak != nullptr) cp->RCN_nak(sp, h, len);
    } else {
        if (cp->RCN_rej != nullptr) cp->RCN_rej(sp, h, len);
    }
    // The hook may have closed the protocol (authentication refused).
    const int st = sp->state[idx];
    switch (st) {
    case STATE_CLOSED:
    case STATE_STOPPED:
        send_terminate_ack(cp, sp, h->ident);
        break;
    case STATE_REQ_SENT:
    case STATE_ACK_SENT:
        sp->rst_counter[idx] = sp->lcp.max_configure;
        // The request is sent again without a state change: in ACK_SENT the peer's own options
        // remain accepted.
        cp->scr(sp);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        [[fallthrough]];
    case STATE_ACK_RCVD:
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        cp->scr(sp);
        break;
    case STATE_CLOSING:
    case STATE_STOPPING:
        break;
    default:
        illegal(cp, sp, sppp_cp_type_name(h->type), st);
        sp->pp_if.if_ierrors++;
    }
}

void rcv_term_req(const struct cp* cp, struct sppp* sp, struct lcp_header* h) {
    const int idx = cp->protoidx;
    const int st = sp->state[idx];
    switch (st) {
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        // The peer is giving up this negotiation, so acknowledgements exchanged so far are void.
        // Our own request stays outstanding.
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        break;
    case STATE_CLOSED:
    case STATE_STOPPED:
    case STATE_CLOSING:
    case STATE_STOPPING:
    case STATE_REQ_SENT:
        break;
    case STATE_OPENED:
        cp->tld(sp);
        // With the count at zero the next timeout makes it -1 and ends in STOPPED, without a
        // Terminate-Request of our own. STOPPING lasts one timer period, which gives the
        // acknowledgement below time to leave before tlf.
        sp->rst_counter[idx] = 0;
        sppp_cp_change_state(cp, sp, STATE_STOPPING);
        break;
    default:
        illegal(cp, sp, sppp_cp_type_name(h->type), st);
        sp->pp_if.if_ierrors++;
        return;
    }
    SPPP_DLOG(sp, LOG_DEBUG, "%s: %s send terminate-ack\n", ifname(sp), cp->name);
    send_terminate_ack(cp, sp, h->ident);
}

void rcv_term_ack(const struct cp* cp, struct sppp* sp, struct lcp_header* h) {
    const int st = sp->state[cp->protoidx];
    switch (st) {
    case STATE_CLOSED:
    case STATE_STOPPED:
    case STATE_REQ_SENT:
    case STATE_ACK_SENT:
        break;
    // The answer we waited for: the layer below is released and the final state is CLOSED or
    // STOPPED, depending on whether a close or the peer's request started the termination.
    case STATE_CLOSING:
        cp->tlf(sp);
        sppp_cp_change_state(cp, sp, STATE_CLOSED);
        sppp_lcp_check_and_close(sp);
        break;
    case STATE_STOPPING:
        cp->tlf(sp);
        sppp_cp_change_state(cp, sp, STATE_STOPPED);
        sppp_lcp_check_and_close(sp);
        break;
    case STATE_ACK_RCVD:
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        cp->scr(sp);
        sppp_cp_change_state(cp, sp, STATE_ACK_RCVD);
        break;
    default:
        illegal(cp, sp, sppp_cp_type_name(h->type), st);
        sp->pp_if.if_ierrors++;
    }
}

// Code-Reject and Protocol-Reject share the rest of the table.
void rxj_tail(const struct cp* cp, struct sppp* sp, struct lcp_header* h) {
    const int st = sp->state[cp->protoidx];
    switch (st) {
    // Only ACK_RCVD reacts, by waiting for a new acknowledgement. In the other legal states the
    // reject is tolerated, so it does not bring down an open protocol.
    case STATE_ACK_RCVD:
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        break;
    case STATE_CLOSED:
    case STATE_STOPPED:
    case STATE_CLOSING:
    case STATE_STOPPING:
    case STATE_REQ_SENT:
    case STATE_ACK_SENT:
    case STATE_OPENED:
        break;
    default:
        illegal(cp, sp, sppp_cp_type_name(h->type), st);
        sp->pp_if.if_ierrors++;
    }
}

void rcv_proto_rej(const struct cp* cp, struct sppp* sp, struct lcp_header* h, int len) {
    // Without the 2-byte protocol field nothing names a protocol: counted
    // as an error and otherwise ignored, so a short packet cannot move the
    // automaton.
    if (len < 6) {
        SPPP_DADD(sp, "%s: %s short proto-rej, %d bytes\n", ifname(sp), cp->name, len);
        sp->pp_if.if_ierrors++;
        return;
    }
    // The rejected protocol number follows the 4-byte control header, which is why len must be at
    // least 6.
    const u_short proto = be16dec(reinterpret_cast<const uint8_t*>(h + 1));
    const struct cp* upper = nullptr;
    for (const struct cp* c : cps) {
        if (c->proto == proto) {
            upper = c;
            break;
        }
    }
    if (sppp_debug(sp))
        log(LOG_INFO, "%s: %s: RXJ%c (%s) for proto 0x%x (%s/%s)\n", ifname(sp), cp->name, upper ? '+' : '-',
            sppp_cp_type_name(h->type), proto, upper ? upper->name : "unknown",
            upper ? sppp_state_name(sp->state[upper->protoidx]) : "?");
    // A protocol whose requests the peer does not know is closed instead of retrying until its
    // count runs out. If the peer rejects IPv6CP, say, that protocol goes to CLOSING while LCP and
    // IPCP carry on.
    if (upper != nullptr && sp->state[upper->protoidx] == STATE_REQ_SENT) {
        sppp_close_event(upper, sp);
        return;
    }
    rxj_tail(cp, sp, h);
}

void rcv_echo_req(struct sppp* sp, struct lcp_header* h, int len) {
    struct ifnet* ifp = &sp->pp_if;
    if (sp->state[IDX_LCP] != STATE_OPENED) {
        SPPP_DADD(sp, "%s: lcp echo req but lcp closed\n", ifname(sp));
        ifp->if_ierrors++;
        return;
    }
    // An echo packet needs the 4-byte control header and a 4-byte magic number, 8 bytes in all.
    if (len < 8) {
        SPPP_DADD(sp, "%s: invalid lcp echo request packet length: %d bytes\n", ifname(sp), len);
        return;
    }
    uint8_t* magic = reinterpret_cast<uint8_t*>(h + 1);
    if (be32dec(magic) == sp->lcp.magic) {
        // Our own request came back: the line is looped.
        printf("%s: loopback\n", ifname(sp));
        // The interface is taken down and queued control packets are discarded, as they would also
        // come back. The down and up events then make LCP start over.
        if_down(ifp);
        purge(&sp->pp_cpq);
        sppp_lcp_down(sp);
        sppp_lcp_up(sp);
        return;
    }
    // The reply is the request with our magic number written over the peer's, in place. The rest
    // of the data goes back unchanged, and the id is kept so that the peer can match it.
    be32enc(magic, sp->lcp.magic);
    SPPP_DADD(sp, "%s: got lcp echo req, sending echo rep\n", ifname(sp));
    sppp_cp_send(sp, PPP_LCP, ECHO_REPLY, h->ident, len - 4, magic);
}

void rcv_echo_reply(struct sppp* sp, struct lcp_header* h, int len) {
    if (h->ident != sp->lcp.echoid) {
        sp->pp_if.if_ierrors++;
        return;
    }
    if (len < 8) {
        SPPP_DADD(sp, "%s: lcp invalid echo reply packet length: %d bytes\n", ifname(sp), len);
        return;
    }
    SPPP_DADD(sp, "%s: lcp got echo rep\n", ifname(sp));
    // The unanswered-keepalive count is cleared only by a reply with a different magic number. A
    // reply carrying our own number is our own traffic coming back and proves nothing about the
    // peer.
    if (be32dec(h + 1) != sp->lcp.magic) sp->pp_alivecnt = 0;
}

void rcv_unknown(const struct cp* cp, struct sppp* sp, struct lcp_header* h, int pktlen) {
    SPPP_DADD(sp, "%s: %s send code-rej for 0x%x\n", ifname(sp), cp->name, h->type);
    // The data is the whole received packet from its code byte on, with the received length rather
    // than the length field; sppp_cp_send cuts it to the limit.
    sppp_cp_send(sp, cp->proto, CODE_REJ, static_cast<u_char>(++sp->pp_seq[cp->protoidx]), pktlen, h);
    sp->pp_if.if_ierrors++;
}

}  // namespace

// Entry to the automaton for LCP, IPCP and IPv6CP. The packet must be in one buffer with the PPP
// header removed, which sppp_input sees to. m stays with the caller, and replies are built in new
// mbufs, though an echo request is modified in place.
void sppp_cp_input(const struct cp* cp, struct sppp* sp, struct mbuf* m) {
    struct ifnet* ifp = &sp->pp_if;
    const int pktlen = m->m_pkthdr.pktlen;
    int len = pktlen;
    if (len < 4) {
        SPPP_DLOG(sp, LOG_DEBUG, "%s: %s invalid packet length: %d bytes\n", ifname(sp), cp->name, len);
        return;
    }
    auto* h = mtod(m, struct lcp_header*);
    const int field = be16dec(mtod(m, const uint8_t*) + 2);
    if (sppp_debug(sp)) {
        log(LOG_DEBUG, "%s: %s input(%s): <%s id=0x%x len=%d", ifname(sp), cp->name,
            sppp_state_name(sp->state[cp->protoidx]), sppp_cp_type_name(h->type), h->ident, field);
        // The smaller of the received and the declared length, less the header. It is negative
        // when the field is below 4, and then no bytes are printed.
        const int shown = (len < field ? len : field) - 4;
        if (shown > 0) sppp_print_bytes(reinterpret_cast<const u_char*>(h + 1), static_cast<u_short>(shown));
        addlog(">\n");
    }
    // Bytes beyond the declared length are padding and are ignored: 20 received bytes with a field
    // of 10 give 10. A field larger than the packet is not believed, so 20 bytes claiming 40 stay
    // 20.
    if (field < len) len = field;

    switch (h->type) {
    case CONF_REQ:
        // Still needed after the first length test, because the length field may have lowered len
        // below the header size.
        if (len < 4) {
            SPPP_DADD(sp, "%s: %s invalid conf-req length %d\n", ifname(sp), cp->name, len);
            ifp->if_ierrors++;
            return;
        }
        rcv_conf_req(cp, sp, h, len);
        return;
    case CONF_ACK:
        rcv_conf_ack(cp, sp, h);
        return;
    case CONF_NAK:
    case CONF_REJ:
        rcv_conf_nak_rej(cp, sp, h, len);
        return;
    case TERM_REQ:
        rcv_term_req(cp, sp, h);
        return;
    case TERM_ACK:
        rcv_term_ack(cp, sp, h);
        return;
    case CODE_REJ:
        log(LOG_INFO, "%s: %s: ignoring RXJ (%s) for code ?, danger will robinson\n", ifname(sp), cp->name,
            sppp_cp_type_name(h->type));
        rxj_tail(cp, sp, h);
        return;
    case PROTO_REJ:
        rcv_proto_rej(cp, sp, h, len);
        return;
    case ECHO_REQ:
        // Echo and discard codes belong to LCP alone. In the other protocols the break leads to
        // the Code-Reject at the end.
        if (cp->proto != PPP_LCP) break;
        rcv_echo_req(sp, h, len);
        return;
    case ECHO_REPLY:
        if (cp->proto != PPP_LCP) break;
        rcv_echo_reply(sp, h, len);
        return;
    case DISC_REQ:
        if (cp->proto != PPP_LCP) break;
        // A Discard-Request is dropped without an answer or a state change, as its purpose is only
        // to exercise the line.
        return;
    default:
        break;
    }
    rcv_unknown(cp, sp, h, pktlen);
}
