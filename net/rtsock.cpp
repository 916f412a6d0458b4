// The routing socket: routing messages written by programs to change and
// read the routing table, the kernel's own notices of misses, route and
// address changes and interface events, the delivery queue and its soft
// interrupt, and the net.route.rtable dumps.
//
// net/rtsock_50.cpp compiles this file a second time with RTSOCK_COMPAT50
// for the release-5.0 routing domain (family 17): version 3, 4-byte
// address rounding and the older header records.  Its entry points carry
// the compat_50_ prefix and the current domain's producers call them
// first.

#include <stdarg.h>

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "compat/common/rtsock_14.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/raw_cb.h"
#include "net/route.h"
#include "net/route_msg.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#ifdef RTSOCK_COMPAT50
// The entry points and the domain object take their names through this macro, so the two
// compilations of this source can be linked into one kernel without clashing. Everything else sits
// in an unnamed namespace and is private to each compilation.
#define RTS(name) compat_50_##name
#else
#define RTS(name) name
#endif

namespace {

#ifdef RTSOCK_COMPAT50
// From here on, code uses these aliases and helpers instead of naming a layout, so one body serves
// both domains. A structure or size named directly would be right in only one of the two
// compilations.
constexpr int kFamily = AF_OROUTE;
constexpr int kVersion = RTM_MSG_VERSION_50;
using route_hdr = struct rt_message_header50;
using addr_hdr = struct rt_addr_message_header50;
constexpr int header_size(int type) { return rt_msg_header_size50(type); }
constexpr int roundup_sa(int len) { return rt_msg_roundup50(len); }
#else
constexpr int kFamily = AF_ROUTE;
constexpr int kVersion = RTM_MSG_VERSION;
using route_hdr = struct rt_message_header;
using addr_hdr = struct rt_addr_message_header;
constexpr int header_size(int type) { return rt_msg_header_size(type); }
constexpr int roundup_sa(int len) { return rt_msg_roundup(len); }
#endif
#ifdef RTSOCK_COMPAT50
constexpr const char* kDomainName = "oroute";
#else
constexpr const char* kDomainName = "route";
#endif
constexpr int kRouteHdr = static_cast<int>(sizeof(route_hdr));
// The code uses the structure's size and the size function interchangeably: route_output_m finds
// the first address at kRouteHdr, while the builders place it at header_size(type). The assertion
// stops the build if the two ever drift apart.
static_assert(kRouteHdr == header_size(RTM_ADD));

// Limit on waiting messages. route_init copies it into the queue; beyond it route_enqueue drops
// the newest message and counts the drop.
constexpr int kMaxQueue = 256;
constexpr int kCtlNet = 4;

// The metrics in the route's own order, by index, and the bit of each.
enum : int { M_LOCKS, M_MTU, M_HOPCOUNT, M_RECVPIPE, M_SENDPIPE, M_SSTHRESH, M_RTT, M_RTTVAR, M_EXPIRE, M_PKSENT };
struct metric_bit {
    int index;
    uint32_t bit;
};
// Locks and M_PKSENT are left out on purpose: a program cannot set the sent-packet count this way,
// and the lock word is merged by route_lock under its own rule.
constexpr metric_bit kMetricBits[] = {
    {M_MTU, RTV_MTU},           {M_HOPCOUNT, RTV_HOPCOUNT}, {M_EXPIRE, RTV_EXPIRE},
    {M_RECVPIPE, RTV_RPIPE},    {M_SENDPIPE, RTV_SPIPE},    {M_SSTHRESH, RTV_SSTHRESH},
    {M_RTT, RTV_RTT},           {M_RTTVAR, RTV_RTTVAR},
};
// What a get reply and a dump take from the route.
constexpr int kReportedMetrics[] = {M_MTU, M_HOPCOUNT, M_RECVPIPE, M_SENDPIPE, M_SSTHRESH, M_RTT, M_RTTVAR, M_EXPIRE};

// A message's metrics, widened to the route's 64 bits.
uint64_t hdr_metric(const route_hdr* h, int i) {
#ifdef RTSOCK_COMPAT50
    // The metrics record is read as an array starting at its first member, so both this function
    // and set_hdr_metric depend on the members being contiguous and of one width.
    const uint32_t* v = &h->metrics.locks;
    // The old record's order: locks, MTU, hop count, expiry, then the rest.
    static constexpr int kOld[] = {0, 1, 2, 4, 5, 6, 7, 8, 3, 9};
    // The table maps the route's index to the old slot. For example M_EXPIRE, index 8, is read
    // from slot 3, and M_RECVPIPE, index 3, from slot 4, since expiry was moved in front of it.
    return v[kOld[i]];
#else
    const uint64_t* v = &h->metrics.locks;
    return v[i];
#endif
}
void set_hdr_metric(route_hdr* h, int i, uint64_t value) {
#ifdef RTSOCK_COMPAT50
    uint32_t* v = &h->metrics.locks;
    static constexpr int kOld[] = {0, 1, 2, 4, 5, 6, 7, 8, 3, 9};
    // The old record has 32-bit fields, so the upper half of a larger value is lost here. The
    // table must stay identical to the one in hdr_metric, or a value read back would land in
    // another metric.
    v[kOld[i]] = static_cast<uint32_t>(value);
#else
    uint64_t* v = &h->metrics.locks;
    v[i] = value;
#endif
}
// Views the route's metrics as ten 64-bit words indexed by the M_ constants. The assertion below
// holds the record to 80 bytes, but it cannot notice two members trading places, so the enum has
// to follow any reordering.
uint64_t* route_metrics(struct rtentry* rt) { return reinterpret_cast<uint64_t*>(&rt->rt_rmx); }
static_assert(sizeof(((struct rtentry*)nullptr)->rt_rmx) == 80);

// One record of the routing domain.
struct route_info_rec {
    // Every socket of this domain gets these two addresses as its peer and local address, and
    // every delivery through raw_input passes them as destination and source, so they do not
    // separate one listener from another.
    struct sockaddr ri_dst;
    struct sockaddr ri_src;
    int ri_cb_ip;     // listeners of family 2
    int ri_cb_ip6;    // of family 24
    int ri_cb_unused;
    int ri_cb_33;     // of family 33
    // Counts each open socket once, whatever its protocol. The kernel's notices are skipped while
    // it is zero, and route_output_m uses it to tell whether anyone but the sender is listening.
    int ri_cb_any;    // all listeners
    int ri_maxqlen;
    struct ifq ri_intrq;
    void* ri_sih;
};

// Because of the unnamed namespace each compilation has its own record, so the two domains count
// listeners, queue messages and drop them independently. The addresses have length 2: just the
// length and family bytes.
route_info_rec route_info = {
    {2, kFamily, {}}, {2, kFamily, {}}, 0, 0, 0, 0, 0, kMaxQueue, {}, nullptr,
};

int addr_family(const struct sockaddr* sa) { return sa != nullptr ? sa->sa_family : 0; }

// Header bytes of a type, 0 for a type this layout lacks.
int msg_header_size(int type) { return header_size(type); }

struct mbuf* rt_msg1(int type, struct rt_addrinfo* info, const void* hdr, int hlen);
int rt_msg2(int type, struct rt_addrinfo* info, void* buf, struct rt_dump_state* w, int* lenp);
void route_enqueue(struct mbuf* m, int family);
void rt_setmetrics(uint32_t which, const route_hdr* h, struct rtentry* rt);
void rt_getmetrics(const struct rtentry* rt, route_hdr* h);

// Builds a message in an mbuf chain: a header of the type's full size, then each address present,
// padded to the layout's rounding. It sets info->rti_addrs to the addresses written but does not
// store that mask in the header, so callers whose messages carry addresses must do so afterwards.
// Returns null for an unknown type or when mbufs run out; the caller owns the result.
struct mbuf* rt_msg1(int type, struct rt_addrinfo* info, const void* hdr, int hlen) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    const int len = msg_header_size(type);
    if (len == 0) {
        m_freem(m);
        return nullptr;
    }
    if (len > MHLEN + MLEN) panic("%s: message too long", "rt_msg1");
    // A header that does not fit the first mbuf continues in a second one. Callers that patch the
    // header through mtod afterwards may only touch fields lying in the first MHLEN bytes.
    if (len > MHLEN) {
        struct mbuf* n = m_get(MBUF_NOWAIT, MT_DATA);
        if (n == nullptr) {
            m_freem(m);
            return nullptr;
        }
        n->m_len = len - MHLEN;
        m->m_next = n;
        m->m_len = MHLEN;
    } else {
        m->m_len = len;
    }
    // The packet length starts as the bare header, and m_copyback extends it as the addresses are
    // appended. That growth is what the comparison with total relies on.
    m->m_pkthdr.pktlen = len;
    m->m_pkthdr.rcvif = nullptr;
    static const char zeros[MHLEN] = {};
    m_copyback(m, 0, len, zeros);
    // The caller's structure may be shorter than the header of this type, and the rest then stays
    // zero; a longer one is cut so that it cannot run into the address area.
    m_copyback(m, 0, hlen < len ? hlen : len, hdr);
    int total = len;
    info->rti_addrs = 0;
    for (int i = 0; i < RTAX_MAX; i++) {
        const struct sockaddr* sa = info->rti_info[i];
        if (sa == nullptr) continue;
        info->rti_addrs |= 1 << i;
        const int dlen = roundup_sa(sa->sa_len);
        m_copyback(m, total, sa->sa_len, sa);
        if (dlen > sa->sa_len) m_copyback(m, total + sa->sa_len, dlen - sa->sa_len, zeros);
        total += dlen;
    }
    // m_copyback reports no failure; when it cannot get another mbuf it simply stops. A packet
    // length short of the computed total is the only sign, and a truncated message must not be
    // delivered.
    if (m->m_pkthdr.pktlen != total) {
        m_freem(m);
        return nullptr;
    }
    auto* h = mtod(m, uint8_t*);
    // The first four bytes are common to all message types: length in two bytes, low byte first,
    // then version and type. A total of 300 is stored as 44 and 1, since 1 * 256 + 44 = 300.
    h[0] = static_cast<uint8_t>(total);
    h[1] = static_cast<uint8_t>(total >> 8);
    h[2] = kVersion;
    h[3] = static_cast<uint8_t>(type);
    return m;
}

// The addresses' bytes after the header, into cp when given.
int msg_addresses(struct rt_addrinfo* info, char* cp) {
    int len = 0;
    for (int i = 0; i < RTAX_MAX; i++) {
        const struct sockaddr* sa = info->rti_info[i];
        if (sa == nullptr) continue;
        info->rti_addrs |= 1 << i;
        const int dlen = roundup_sa(sa->sa_len);
        if (cp != nullptr) {
            memcpy(cp, sa, sa->sa_len);
            memset(cp + sa->sa_len, 0, static_cast<size_t>(dlen - sa->sa_len));
            cp += dlen;
        }
        len += dlen;
    }
    return len;
}

// Flat-buffer counterpart of rt_msg1, used in three ways: with neither buf nor w it measures; with
// buf it writes there, and the caller vouches for the room; with w it charges the record to the
// dump and, while the user's buffer still has room, builds it in the work buffer w_tmem. Only the
// first four header bytes are written; the caller fills in the rest.
int rt_msg2(int type, struct rt_addrinfo* info, void* buf, struct rt_dump_state* w, int* lenp) {
    info->rti_addrs = 0;
    const int hlen = msg_header_size(type);
    if (hlen == 0) return EINVAL;
    auto* cp = static_cast<char*>(buf);
    int len = hlen + msg_addresses(info, cp != nullptr ? cp + hlen : nullptr);
    if (cp == nullptr && w != nullptr) {
        // w_needed starts at minus the size of the user's buffer, so it is at most zero while
        // everything so far fits. With 1000 bytes and records of 400 it runs -600, -200, 200: the
        // third is counted but not built. It never falls again, so no later, smaller record can
        // slip in after a gap.
        w->w_needed += len;
        if (w->w_needed <= 0 && w->w_where != nullptr) {
            // The work buffer is reused from record to record and only replaced when one is
            // larger. Its old contents need not be kept, as each record has been copied out before
            // the next is built.
            if (w->w_tmemsize < len) {
                if (w->w_tmem != nullptr) kern_free(w->w_tmem);
                w->w_tmem = static_cast<char*>(kern_malloc(static_cast<size_t>(len), M_NONBLOCK));
                if (w->w_tmem == nullptr) {
                    w->w_tmemsize = 0;
                    // Remembering the size lets sysctl_rtable allocate it where sleeping is
                    // allowed and restart the dump. The walk runs at raised priority, so the
                    // allocation here may not wait.
                    w->w_tmemneeded = len;
                    return ENOBUFS;
                }
                w->w_tmemsize = len;
            }
            cp = w->w_tmem;
            info->rti_addrs = 0;
            len = hlen + msg_addresses(info, cp + hlen);
        }
    }
    if (cp != nullptr) {
        cp[0] = static_cast<char>(len);
        cp[1] = static_cast<char>(len >> 8);
        cp[2] = kVersion;
        cp[3] = static_cast<char>(type);
    }
    if (lenp != nullptr) *lenp = len;
    return 0;
}

// Copies only the metrics whose bits are set in which, the request's inits word; the others keep
// the route's present values.
void rt_setmetrics(uint32_t which, const route_hdr* h, struct rtentry* rt) {
    uint64_t* rm = route_metrics(rt);
    for (const metric_bit& mb : kMetricBits)
        if (which & mb.bit) rm[mb.index] = hdr_metric(h, mb.index);
}

// Writes the reported metrics only. The header's lock word and sent-packet count stay as they
// were, so a caller with a reused buffer has to clear them itself.
void rt_getmetrics(const struct rtentry* rt, route_hdr* h) {
    const uint64_t* rm = route_metrics(const_cast<struct rtentry*>(rt));
    for (int i : kReportedMetrics) set_hdr_metric(h, i, rm[i]);
}

int& listeners_of(int family) {
    switch (family) {
        case AF_INET: return route_info.ri_cb_ip;
        case AF_INET6: return route_info.ri_cb_ip6;
        case 33: return route_info.ri_cb_33;
        default: return route_info.ri_cb_any;
    }
}

void rt_adjustcount(int family, int delta) {
    route_info.ri_cb_any += delta;
    // The test keeps other protocols away from listeners_of, whose default case returns ri_cb_any:
    // without it such a socket would be counted twice in the total.
    if (family == AF_INET || family == AF_INET6 || family == 33) listeners_of(family) += delta;
}

// The queue's family word: the packet header's checksum data, unused by
// routing messages.
void set_msg_family(struct mbuf* m, int family) { m->m_pkthdr.csum_data = static_cast<uint32_t>(family); }
int msg_family(const struct mbuf* m) { return static_cast<int>(m->m_pkthdr.csum_data); }

// Takes ownership of the message in every case: it is queued or, when the queue is full, freed and
// counted as a drop. Producers therefore never wait for a reader. The queue is linked through
// m_nextpkt and guarded by splvm, since notices can be raised from interrupt context.
void route_enqueue(struct mbuf* m, int family) {
    const int s = splvm();
    struct ifq* q = &route_info.ri_intrq;
    if (IF_QFULL(q)) {
        IF_DROP(q);
        splx(s);
        m_freem(m);
        return;
    }
    const bool was_empty = IF_IS_EMPTY(q);
    set_msg_family(m, family);
    m->m_nextpkt = nullptr;
    if (q->ifq_tail != nullptr)
        q->ifq_tail->m_nextpkt = m;
    else
        q->ifq_head = m;
    q->ifq_tail = m;
    q->ifq_len++;
    splx(s);
    // Scheduling only on the change from empty to non-empty is enough because route_intr drains
    // until it finds the queue empty. Before route_init there is no handler, and messages simply
    // wait.
    if (was_empty && route_info.ri_sih != nullptr) softint_schedule(route_info.ri_sih);
}

// Delivers queued messages to the sockets. The interrupt level is raised only to unlink one
// message, so producers are not held off during delivery, while softnet_lock covers the whole
// drain and protects the socket state raw_input works on.
void route_intr(void*) {
    mutex_enter(softnet_lock);
    for (;;) {
        const int s = splvm();
        struct ifq* q = &route_info.ri_intrq;
        struct mbuf* m = q->ifq_head;
        if (m != nullptr) {
            q->ifq_head = m->m_nextpkt;
            // When the last message leaves, the tail has to be cleared too. Otherwise
            // route_enqueue would append behind an mbuf already delivered and perhaps freed, and
            // the new message would be lost.
            if (q->ifq_head == nullptr) q->ifq_tail = nullptr;
            q->ifq_len--;
            m->m_nextpkt = nullptr;
        }
        splx(s);
        if (m == nullptr) break;
        const struct sockproto proto = {static_cast<uint16_t>(kFamily), static_cast<uint16_t>(msg_family(m))};
        raw_input(m, &proto, &route_info.ri_src, &route_info.ri_dst);
    }
    mutex_exit(softnet_lock);
}

// ---- The user-request table.

int route_attach_wrapper(struct socket* so, int proto) {
    auto* rp = static_cast<struct rawcb*>(kmem_zalloc(sizeof(struct rawcb), KM_SLEEPOK));
    rp->rcb_len = sizeof(struct rawcb);
    // The control block must hang off the socket before raw_attach, which finds it there and fills
    // it in. Only then is rcb_proto valid, so the listener count follows the attach and is skipped
    // when it fails.
    so->so_pcb = rp;
    const int s = splsoftnet();
    int error = raw_attach(so, proto);
    if (error == 0) {
        rt_adjustcount(rp->rcb_proto, +1);
        rp->rcb_laddr = &route_info.ri_src;
        rp->rcb_faddr = &route_info.ri_dst;
    }
    splx(s);
    if (error != 0) {
        // A failed attach leaves no trace: the block is freed and the socket's pointer cleared, so
        // that nothing later finds or frees it again.
        kmem_free(rp, sizeof(struct rawcb));
        so->so_pcb = nullptr;
        return error;
    }
    // There is no peer to wait for, so the socket counts as connected from birth. Loopback is on
    // by default, which means a program hears the outcome of its own requests unless it turns the
    // option off.
    soisconnected(so);
    so->so_options |= SO_USE_LOOPBACK;
    return 0;
}

void route_detach_wrapper(struct socket* so) {
    struct rawcb* rp = sotorawcb(so);
    const int s = splsoftnet();
    // The count is lowered while the control block still exists, as raw_detach gives it up. The
    // protocol must be the one counted at attach, or the per-family counters would drift.
    rt_adjustcount(rp->rcb_proto, -1);
    raw_detach(so);
    splx(s);
}

int route_accept_wrapper(struct socket*, struct mbuf*) { panic("route_accept"); }
int route_connect_wrapper(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int route_connect2_wrapper(struct socket*, struct socket*) { return EOPNOTSUPP; }
int route_bind_wrapper(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int route_listen_wrapper(struct socket*, struct lwp*) { return EOPNOTSUPP; }

int route_disconnect_wrapper(struct socket* so) {
    const int s = splsoftnet();
    soisdisconnected(so);
    raw_disconnect(sotorawcb(so));
    splx(s);
    return 0;
}

int route_shutdown_wrapper(struct socket* so) {
    const int s = splsoftnet();
    socantsendmore(so);
    splx(s);
    return 0;
}

int route_abort_wrapper(struct socket*) { panic("route_abort"); }
int route_ioctl_wrapper(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int route_stat_wrapper(struct socket*, struct stat*) { return 0; }

int route_peeraddr_wrapper(struct socket* so, struct mbuf* nam) {
    struct rawcb* rp = sotorawcb(so);
    if (rp->rcb_faddr == nullptr) return ENOTCONN;
    const int s = splsoftnet();
    raw_setpeeraddr(rp, nam);
    splx(s);
    return 0;
}

int route_sockaddr_wrapper(struct socket* so, struct mbuf* nam) {
    struct rawcb* rp = sotorawcb(so);
    if (rp->rcb_laddr == nullptr) return ENOTCONN;
    const int s = splsoftnet();
    raw_setsockaddr(rp, nam);
    splx(s);
    return 0;
}

int route_rcvd_wrapper(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int route_recvoob_wrapper(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }

int route_send_wrapper(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp* l) {
    const int s = splsoftnet();
    const int error = raw_send(so, m, nam, control, l);
    splx(s);
    return error;
}

int route_sendoob_wrapper(struct socket*, struct mbuf* m, struct mbuf* control) {
    // A refused send still consumes its buffers: the caller has handed over both chains.
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}

int route_purgeif_wrapper(struct socket*, struct ifnet*) { panic("route_purgeif"); }

int route_usrreq_wrapper(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
                         struct lwp* l) {
    const int s = splsoftnet();
    const int error = raw_usrreq(so, req, m, nam, control, l);
    splx(s);
    return error;
}

// The initialiser is positional, so the order of these functions must match the members of
// proto_usrreqs exactly.
const struct proto_usrreqs route_usrreqs = {
    route_attach_wrapper,   route_detach_wrapper,   route_accept_wrapper,   route_connect_wrapper,
    route_connect2_wrapper, route_bind_wrapper,     route_listen_wrapper,   route_disconnect_wrapper,
    route_shutdown_wrapper, route_abort_wrapper,    route_ioctl_wrapper,    route_stat_wrapper,
    route_peeraddr_wrapper, route_sockaddr_wrapper, route_rcvd_wrapper,     route_recvoob_wrapper,
    route_send_wrapper,     route_sendoob_wrapper,  route_purgeif_wrapper,  route_usrreq_wrapper,
};

// ---- Requests.

// The family's longest routing key, 0 when it has none on record.
int max_key(int family) {
    struct domain* dp = pffinddomain(family);
    return dp != nullptr ? dp->dom_maxrtkey : 0;
}

// A family without a recorded maximum is not limited here. For a netmask the caller passes the
// destination's family, because the mask is stored with that family's keys and its own family byte
// need not be meaningful.
bool key_too_long(const struct sockaddr* sa, int family) {
    if (sa == nullptr) return false;
    const int max = max_key(family);
    return max > 0 && sa->sa_len > max;
}

// A key that stops short of its family's address: the tree would read the
// missing bytes as zeros and take it for another key.
bool key_too_short(const struct sockaddr* sa) {
    const struct domain* dp = pffinddomain(sa->sa_family);
    // The address ends at offset plus length. With an offset of 4 and a length of 4, for instance,
    // any sa_len below 8 is refused. Families that record no address length are let through.
    return dp != nullptr && dp->dom_sa_cmplen != 0 && sa->sa_len < dp->dom_sa_cmpofs + dp->dom_sa_cmplen;
}

// Parses the address area of a request; 0 or EINVAL.
int parse_addrs(int type, char* cp, char* end, struct rt_addrinfo* info) {
    int i = 0;
    int last = -1;
    // Kept for the unpadded netmask case. With 4-byte rounding a final mask of length 7 moves cp
    // by 8, one past the end; the message is accepted because the 7 real bytes do fit and the
    // overshoot is exactly the padding.
    char* last_at = nullptr;
    for (; i < RTAX_MAX && cp < end; i++) {
        if ((info->rti_addrs & (1 << i)) == 0) continue;
        auto* sa = reinterpret_cast<struct sockaddr*>(cp);
        info->rti_info[i] = sa;
        last = i;
        last_at = cp;
        cp += roundup_sa(sa->sa_len);
    }
    // Addresses announced but absent; a get may ask for the interface's.
    int missing = info->rti_addrs & ~((1 << i) - 1);
    // In a get these two bits may come without any bytes: they ask report_route to include the
    // interface's addresses in the reply.
    if (type == RTM_GET) missing &= ~(RTA_IFP | RTA_IFA);
    if (missing != 0) return EINVAL;
    if (cp == end) return 0;
    // An unpadded netmask may end the message.
    if (cp > end && last == RTAX_NETMASK && last_at + reinterpret_cast<struct sockaddr*>(last_at)->sa_len <= end &&
        last_at + roundup_sa(reinterpret_cast<struct sockaddr*>(last_at)->sa_len) == cp)
        return 0;
    return EINVAL;
}

// The reply of a get or delete: the route's addresses (and its
// interface's, when asked) over the request's header.
int report_route(route_hdr** rtmp, int* buflen, struct rtentry* rt) {
    route_hdr* rtm = *rtmp;
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = rt_getkey(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    info.rti_info[RTAX_TAG] = rt_gettag(rt);
    if ((rtm->addrs & (RTA_IFP | RTA_IFA)) != 0 && rt->rt_ifp != nullptr) {
        struct ifnet* ifp = rt->rt_ifp;
        info.rti_info[RTAX_IFP] = ifp->if_dl != nullptr ? ifp->if_dl->ifa_addr : nullptr;
        struct ifaddr* ifa = rt_get_ifa(rt);
        if (ifa != nullptr) {
            info.rti_info[RTAX_IFA] = ifa->ifa_addr;
            if (ifp->if_flags & IFF_POINTOPOINT) info.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
        }
        rtm->index = ifp->if_index;
    }
    int len = 0;
    // A first pass measures the reply, so the buffer is known to be large enough before the second
    // pass writes into it.
    int error = rt_msg2(rtm->type, &info, nullptr, nullptr, &len);
    if (error != 0) return error;
    if (len > rtm->msglen) {
        auto* bigger = static_cast<route_hdr*>(kern_malloc(static_cast<size_t>(len), M_NONBLOCK));
        if (bigger == nullptr) return ENOBUFS;
        // Only the header is carried over. The address area is rebuilt from the route in full, and
        // length, version and type are written by rt_msg2.
        memcpy(bigger, rtm, sizeof(route_hdr));
        kern_free(rtm);
        *rtmp = rtm = bigger;
        *buflen = len;
    }
    error = rt_msg2(rtm->type, &info, rtm, nullptr, nullptr);
    if (error != 0) return error;
    // The remaining header words come last, and fields not touched here, such as the sender's pid
    // and sequence number, keep the request's values so that a program can match the reply to its
    // question.
    rtm->flags = rt->rt_flags;
    rt_getmetrics(rt, rtm);
    rtm->addrs = info.rti_addrs;
    return 0;
}

// Applies a change request to a route already found: gateway, tag, interface and address, metrics,
// then flags. The steps that can fail come first: once the gateway is accepted, nothing after it
// returns an error.
int route_change(route_hdr* rtm, struct rt_addrinfo* info, struct rtentry* rt) {
    int error = rt_getifa(info);
    if (error != 0) return error;
    const struct sockaddr* gate = info->rti_info[RTAX_GATEWAY];
    // Whatever reason rt_setgate has for failing, the caller sees EDQUOT.
    if (gate != nullptr && rt_setgate(rt, gate) != 0) return EDQUOT;
    if (info->rti_info[RTAX_TAG] != nullptr) rt_settag(rt, info->rti_info[RTAX_TAG]);
    const struct sockaddr* ifpaddr = info->rti_info[RTAX_IFP];
    const struct sockaddr* ifaaddr = info->rti_info[RTAX_IFA];
    struct ifaddr* ifa = nullptr;
    struct ifnet* ifp = nullptr;
    // Chooses the new interface address in three ways. A named interface together with an address
    // or gateway looks for a fitting address on that interface; a named interface alone supplies
    // its own address; with no usable interface, the given address or else the route's key and
    // gateway decide.
    struct ifaddr* named = ifpaddr != nullptr ? ifa_ifwithnet(ifpaddr) : nullptr;
    if (named != nullptr && named->ifa_ifp != nullptr && (ifaaddr != nullptr || gate != nullptr)) {
        ifp = named->ifa_ifp;
        if (ifaaddr != nullptr) ifa = ifa_ifwithaddr(ifaaddr);
        if (ifa == nullptr) ifa = ifaof_ifpforaddr(ifaaddr != nullptr ? ifaaddr : gate, ifp);
    } else if (named != nullptr && named->ifa_ifp != nullptr) {
        ifa = named;
        ifp = named->ifa_ifp;
    } else {
        if (ifaaddr != nullptr) ifa = ifa_ifwithaddr(ifaaddr);
        if (ifa == nullptr)
            ifa = ifa_ifwithroute(rt->rt_flags, rt_getkey(rt), gate != nullptr ? gate : rt->rt_gateway);
        if (ifa != nullptr) ifp = ifa->ifa_ifp;
    }
    if (ifa != nullptr && ifa != rt->rt_ifa) {
        struct ifaddr* old = rt->rt_ifa;
        // The old address is told that the route is leaving while rt still refers to it. Its hook
        // may undo per-route state, which would no longer be possible once rt_replace_ifa has
        // switched the route over.
        if (old != nullptr && old->ifa_rtrequest != nullptr) old->ifa_rtrequest(RTM_DELETE, rt, info);
        rt_replace_ifa(rt, ifa);
        rt->rt_ifp = ifp;
    }
    // Covers the case where the address stays the same but the request named another interface.
    if (ifp != nullptr && rt->rt_ifp != ifp) rt->rt_ifp = ifp;
    rt_setmetrics(rtm->inits, rtm, rt);
    if (rt->rt_flags != info->rti_flags) {
        constexpr int kKept = RTF_UP | RTF_GATEWAY | RTF_HOST | RTF_DONE | RTF_MASK;
        // The bits in kKept describe what the route is and always come from the route; all others
        // come from the request. A route with RTF_UP, RTF_GATEWAY and RTF_STATIC, changed with
        // flags of RTF_UP alone, loses RTF_STATIC but keeps RTF_GATEWAY.
        rt->rt_flags = (info->rti_flags & ~kKept) | (rt->rt_flags & kKept);
    }
    // Run even when the address did not change, so the hook sees the new gateway, metrics and
    // flags.
    if (rt->rt_ifa != nullptr && rt->rt_ifa->ifa_rtrequest != nullptr) rt->rt_ifa->ifa_rtrequest(RTM_ADD, rt, info);
    return 0;
}

void route_lock(const route_hdr* rtm, struct rtentry* rt) {
    uint64_t* rm = route_metrics(rt);
    // inits selects which lock bits the request may touch, and the request's lock word gives their
    // new values. With locks 1100, inits 0110 and requested 0010 in binary, 1000 is kept and 0010
    // added, giving 1010.
    rm[M_LOCKS] = (rm[M_LOCKS] & ~static_cast<uint64_t>(rtm->inits)) | (rtm->inits & hdr_metric(rtm, M_LOCKS));
}

// Carries out one request and echoes it with its result. It owns m from the start: the chain is
// freed or handed to raw_input on every path. Work is done on a flat copy, which report_route may
// replace. Errors after the copy go through flush, so the listeners learn of failed requests too.
int route_output_m(struct mbuf* m, struct socket* so) {
    if (m == nullptr) return ENOBUFS;
    // The first four bytes must be contiguous to be read through mtod. m_pullup frees the chain
    // when it fails, so there is nothing left to release.
    if (m->m_len < 4 && (m = m_pullup(m, 4)) == nullptr) return ENOBUFS;
    if ((m->m_flags & M_PKTHDR) == 0) panic("%s", "route_output");
    const int len = m->m_pkthdr.pktlen;
    const int msglen = mtod(m, uint8_t*)[0] | (mtod(m, uint8_t*)[1] << 8);
    // A message whose length does not hold is nobody's to read: it is
    // refused without an echo.
    if (len < kRouteHdr || len != msglen) {
        m_freem(m);
        return EINVAL;
    }
    int buflen = len;
    // Zero slack past the end, so that a short last address's family
    // byte is never read outside the copy.
    auto* rtm = static_cast<route_hdr*>(kern_malloc(static_cast<size_t>(len) + 8, M_NONBLOCK | M_ZEROFILL));
    if (rtm == nullptr) {
        m_freem(m);
        return ENOBUFS;
    }
    m_copydata(m, 0, len, rtm);
    struct rt_addrinfo info = {};
    struct rtentry* rt = nullptr;
    int dst_family = 0;
    int error = 0;
    // A wrong version means the fields behind the common four bytes cannot be trusted to lie where
    // this layout puts them, so nothing is parsed; the message goes back with the error and family
    // 0.
    if (rtm->version != kVersion) {
        error = EPROTONOSUPPORT;
        goto flush;
    }
    // Overwrites whatever the program wrote there, so that the other listeners see the true sender
    // in the echo.
    rtm->pid = curlwp->l_proc != nullptr ? curlwp->l_proc->p_pid : 0;
    info.rti_addrs = rtm->addrs;
    if (parse_addrs(rtm->type, reinterpret_cast<char*>(rtm) + kRouteHdr, reinterpret_cast<char*>(rtm) + len,
                    &info) != 0) {
        error = EINVAL;
        goto flush;
    }
    info.rti_flags = rtm->flags;
    {
        // These locals live in a block of their own because C++ does not allow a goto to jump past
        // an initialisation into its scope, and the jumps above lead to flush.
        const struct sockaddr* dst = info.rti_info[RTAX_DST];
        const struct sockaddr* gate = info.rti_info[RTAX_GATEWAY];
        if (dst == nullptr || dst->sa_family >= AF_MAX || (gate != nullptr && gate->sa_family >= AF_MAX)) {
            error = EINVAL;
            goto flush;
        }
        // Recorded before the remaining checks, so that even a refused request is echoed to the
        // listeners of its family.
        dst_family = dst->sa_family;
        // The tree copies keys of at most the family's longest.  A mask
        // without room for its own length and family bytes is no mask,
        // not the empty one of a default route.
        const struct sockaddr* mask = info.rti_info[RTAX_NETMASK];
        if (key_too_long(dst, dst->sa_family) || key_too_long(mask, dst->sa_family) ||
            (gate != nullptr && key_too_long(gate, gate->sa_family)) || key_too_short(dst) ||
            (mask != nullptr && mask->sa_len < 2)) {
            error = EINVAL;
            goto flush;
        }
    }
    if (kauth_authorize_network(curlwp->l_cred, KAUTH_NETWORK_ROUTE, 0, rtm, nullptr, nullptr) != 0) {
        error = EACCES;
        goto flush;
    }
    switch (rtm->type) {
        case RTM_ADD:
            if (info.rti_info[RTAX_GATEWAY] == nullptr) {
                error = EINVAL;
                break;
            }
            error = rtrequest1(RTM_ADD, &info, &rt);
            if (error == 0 && rt != nullptr) {
                rt_setmetrics(rtm->inits, rtm, rt);
                // The add hands back a referenced route only so that its metrics can be set.
                // Clearing the pointer keeps flush from releasing it a second time.
                rtfree(rt);
                rt = nullptr;
            }
            break;
        case RTM_DELETE:
            error = rtrequest1(RTM_DELETE, &info, &rt);
            if (error == 0) {
                // The route has already left the table. The extra reference keeps it alive while
                // the reply is composed and is the one released at flush.
                rt->rt_refcnt++;
                error = report_route(&rtm, &buflen, rt);
            }
            break;
        case RTM_GET:
        case RTM_CHANGE:
        case RTM_LOCK: {
            error = rtrequest1(RTM_GET, &info, &rt);
            if (error != 0) break;
            const struct sockaddr* dst = info.rti_info[RTAX_DST];
            if (rtm->type != RTM_GET) {
                const struct sockaddr* key = rt_getkey(rt);
                // The lookup may answer with a route that merely covers the destination. A change
                // or lock must hit the very route named, so its key has to equal the request's
                // destination byte for byte; otherwise a request for a host could alter the
                // network route above it.
                if (key == nullptr || memcmp(key, dst, dst->sa_len) != 0) {
                    error = ESRCH;
                    break;
                }
                // A route with a mask can share its key with others of different masks, so a
                // request that leaves the mask out is ambiguous and is refused.
                if (rt_mask(rt) != nullptr && info.rti_info[RTAX_NETMASK] == nullptr) {
                    error = ETOOMANYREFS;
                    break;
                }
            }
            if (rtm->type == RTM_GET) {
                error = report_route(&rtm, &buflen, rt);
                break;
            }
            if (rtm->type == RTM_CHANGE) {
                error = route_change(rtm, &info, rt);
                if (error != 0) break;
            }
            // Reached by both lock and change, so a change may set new metric values and lock them
            // in the same message.
            route_lock(rtm, rt);
            break;
        }
        default:
            error = EOPNOTSUPP;
            break;
    }
flush:
    if (error != 0)
        rtm->error = error;
    else
        rtm->flags |= RTF_DONE;
    // Drops the reference held by get, delete, change and lock. It comes after report_route has
    // copied all it needs, since this may be the last one.
    if (rt != nullptr) rtfree(rt);
    {
        struct rawcb* rp = so != nullptr ? sotorawcb(so) : nullptr;
        const bool loop = so != nullptr && (so->so_options & SO_USE_LOOPBACK) != 0;
        // Only route-header messages are echoed: an announcement or an
        // address record carries no error word, so an echo of one would
        // pass for the kernel's own notice.
        const bool echo = msg_header_size(rtm->type) == kRouteHdr;
        // Without loopback the sender must not hear itself, and a count of at most one means that
        // there is nobody else to tell.
        if ((!loop && route_info.ri_cb_any <= 1) || !echo) {
            kern_free(rtm);
            m_freem(m);
            return error;
        }
        // The reply can be longer or shorter than the request. A longer one extends the chain, and
        // if mbufs run out it stays short and is dropped; a shorter one is trimmed from the end by
        // the negative m_adj. The caller still gets the request's own result either way.
        m_copyback(m, 0, rtm->msglen, rtm);
        if (m->m_pkthdr.pktlen < rtm->msglen) {
            m_freem(m);
            m = nullptr;
        } else if (m->m_pkthdr.pktlen > rtm->msglen) {
            m_adj(m, rtm->msglen - m->m_pkthdr.pktlen);
        }
        kern_free(rtm);
        (void)buflen;
        if (m != nullptr) {
            // With the family cleared, raw_input passes over the sender's socket; it is restored
            // straight afterwards. This depends on delivery happening inside the call and not
            // through the queue.
            if (!loop && rp != nullptr) rp->rcb_family = 0;
            const struct sockproto proto = {static_cast<uint16_t>(kFamily), static_cast<uint16_t>(dst_family)};
            raw_input(m, &proto, &route_info.ri_src, &route_info.ri_dst);
            if (!loop && rp != nullptr) rp->rcb_family = kFamily;
        }
    }
    return error;
}

// ---- Kernel messages.

bool have_listeners() { return route_info.ri_cb_any > 0; }

// Fills everything but the common four bytes and the address mask, which belong to the message
// builders. The flags are cut to the 16 bits of the record.
void rt_ifmsg_data(struct ifnet* ifp, struct rt_if_message_header* h) {
    h->flags = static_cast<int16_t>(ifp->if_flags);
    h->index = ifp->if_index;
    h->data = ifp->if_data;
}

#ifdef RTSOCK_COMPAT50
// Copies member by member because the old record has narrower fields in a layout of its own. The
// time of last change goes from nanoseconds to microseconds: 1500000 becomes 1500.
void fill_if50(struct ifnet* ifp, struct rt_if_message_header50* h) {
    h->flags = static_cast<int16_t>(ifp->if_flags);
    h->index = ifp->if_index;
    const struct if_data& d = ifp->if_data;
    h->data.type = d.ifi_type;
    h->data.addrlen = d.ifi_addrlen;
    h->data.hdrlen = d.ifi_hdrlen;
    h->data.mtu = d.ifi_mtu;
    h->data.metric = d.ifi_metric;
    h->data.baudrate = d.ifi_baudrate;
    h->data.ipackets = d.ifi_ipackets;
    h->data.ierrors = d.ifi_ierrors;
    h->data.opackets = d.ifi_opackets;
    h->data.oerrors = d.ifi_oerrors;
    h->data.collisions = d.ifi_collisions;
    h->data.ibytes = d.ifi_ibytes;
    h->data.obytes = d.ifi_obytes;
    h->data.imcasts = d.ifi_imcasts;
    h->data.omcasts = d.ifi_omcasts;
    h->data.iqdrops = d.ifi_iqdrops;
    h->data.noproto = d.ifi_noproto;
    h->data.lastchange_sec = static_cast<int32_t>(d.ifi_lastchange.tv_sec);
    h->data.lastchange_usec = static_cast<uint32_t>(d.ifi_lastchange.tv_nsec / 1000);
}

#endif

// Shared by interface arrival notices and wireless events, which differ only in type, event code
// and, for the latter, data appended later. Ownership passes to the caller, who gets null on
// failure.
struct mbuf* rt_makeifannouncemsg(struct ifnet* ifp, int type, int what, struct rt_addrinfo* info) {
    struct rt_announce_header ifan = {};
    ifan.index = ifp->if_index;
    strlcpy(ifan.name, ifp->if_xname, sizeof ifan.name);
    ifan.what = static_cast<uint16_t>(what);
    return rt_msg1(type, info, &ifan, sizeof ifan);
}

// ---- Dumps.

int dump_copyout(struct rt_dump_state* w, int size) {
    // With no user buffer, or once the buffer is full, the dump only counts; that is success, not
    // an error.
    if (w->w_where == nullptr || w->w_needed > 0) return 0;
    const int error = sysctl_copyout(w->w_lwp, w->w_tmem, w->w_where, static_cast<size_t>(size));
    if (error != 0) {
        // Stops all further building and copying, and makes sysctl_rtable report zero bytes
        // written.
        w->w_where = nullptr;
        return error;
    }
    w->w_where += size;
    return 0;
}

// Called by rt_walktree for each route; a non-zero return ends the walk. In flags mode a route is
// listed when it has at least one of the wanted bits.
int sysctl_dumpentry(struct rtentry* rt, void* v) {
    auto* w = static_cast<struct rt_dump_state*>(v);
    if (w->w_op == RTSYSCTL_FLAGS && (rt->rt_flags & w->w_arg) == 0) return 0;
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = rt_getkey(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    info.rti_info[RTAX_TAG] = rt_gettag(rt);
    if (rt->rt_ifp != nullptr) {
        struct ifnet* ifp = rt->rt_ifp;
        info.rti_info[RTAX_IFP] = ifp->if_dl != nullptr ? ifp->if_dl->ifa_addr : nullptr;
        struct ifaddr* ifa = rt_get_ifa(rt);
        if (ifa != nullptr) {
            info.rti_info[RTAX_IFA] = ifa->ifa_addr;
            if (ifp->if_flags & IFF_POINTOPOINT) info.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
        }
    }
    int size = 0;
    int error = rt_msg2(RTM_GET, &info, nullptr, w, &size);
    if (error != 0) return error;
    // The same conditions under which rt_msg2 built a record. In any other case w_tmem may be null
    // or hold an older record, and only the size has been counted.
    if (w->w_where != nullptr && w->w_tmem != nullptr && w->w_needed <= 0) {
        auto* rtm = reinterpret_cast<route_hdr*>(w->w_tmem);
        rtm->flags = rt->rt_flags;
        rtm->use = static_cast<uint32_t>(rt->rt_use);
        // The buffer is reused and rt_getmetrics skips the lock word and the sent-packet count, so
        // these would otherwise show leftovers.
        memset(&rtm->metrics, 0, sizeof rtm->metrics);
        rt_getmetrics(rt, rtm);
        rtm->index = rt->rt_ifp != nullptr ? rt->rt_ifp->if_index : 0;
        rtm->pid = 0;
        rtm->seq = 0;
        rtm->error = 0;
        rtm->addrs = info.rti_addrs;
        error = dump_copyout(w, size);
    }
    return error;
}

// Rebuilds the header of an interface record rt_msg2 left in the work
// buffer, keeping the addresses behind it, and copies the record out.
int iflist_header(struct ifnet* ifp, struct rt_dump_state* w, int type, int addrs, int len) {
    const int hlen = msg_header_size(type);
    // Spares the first four bytes, which rt_msg2 has already filled with length, version and type,
    // and clears the rest of the header of any earlier record.
    memset(w->w_tmem + 4, 0, static_cast<size_t>(hlen - 4));
    switch (type) {
        case RTM_IFINFO: {
            auto* ifm = reinterpret_cast<struct rt_if_message_header*>(w->w_tmem);
            rt_ifmsg_data(ifp, ifm);
            ifm->addrs = addrs;
            break;
        }
#ifdef RTSOCK_COMPAT50
        case RTM_OIFINFO50: {
            auto* ifm = reinterpret_cast<struct rt_if_message_header50*>(w->w_tmem);
            fill_if50(ifp, ifm);
            ifm->addrs = addrs;
            break;
        }
#endif
        default:
            break;
    }
    return dump_copyout(w, len);
}

// One interface record, then one address record for each of its
// addresses of the family (all with family 0).
int sysctl_iflist(int af, struct rt_dump_state* w, int type) {
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        // An index of 0 selects all interfaces. Those without a single address are left out of the
        // list altogether.
        if (w->w_arg != 0 && w->w_arg != ifp->if_index) continue;
        if (IFADDR_FIRST(ifp) == nullptr) continue;
        struct rt_addrinfo info = {};
        info.rti_info[RTAX_IFP] = ifp->if_dl != nullptr ? ifp->if_dl->ifa_addr : nullptr;
        int len = 0;
        int error = rt_msg2(type, &info, nullptr, w, &len);
        if (error != 0) return error;
        // The interface's link address belongs to the interface record alone; the address records
        // that follow must not repeat it.
        info.rti_info[RTAX_IFP] = nullptr;
        if (w->w_where != nullptr && w->w_tmem != nullptr && w->w_needed <= 0) {
#ifdef RTSOCK_COMPAT50
            error = type == RTM_OIFINFO ? compat_14_iflist(ifp, w, &info, static_cast<size_t>(len))
                                        : iflist_header(ifp, w, type, info.rti_addrs, len);
#else
            error = iflist_header(ifp, w, type, info.rti_addrs, len);
#endif
            if (error != 0) return error;
        }
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            // With a family given, interface records still appear for interfaces that have no
            // address in it, since only the address records are filtered.
            if (af != 0 && af != ifa->ifa_addr->sa_family) continue;
            info.rti_info[RTAX_IFA] = ifa->ifa_addr;
            info.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
            info.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
            error = rt_msg2(RTM_NEWADDR, &info, nullptr, w, &len);
            if (error != 0) return error;
            if (w->w_where != nullptr && w->w_tmem != nullptr && w->w_needed <= 0) {
                auto* ifam = reinterpret_cast<addr_hdr*>(w->w_tmem);
                memset(w->w_tmem + 4, 0, sizeof(addr_hdr) - 4);
                ifam->index = ifa->ifa_ifp != nullptr ? ifa->ifa_ifp->if_index : 0;
                ifam->flags = static_cast<int32_t>(ifa->ifa_flags);
                ifam->metric = ifa->ifa_metric;
                ifam->addrs = info.rti_addrs;
                error = dump_copyout(w, len);
                if (error != 0) return error;
            }
        }
        info.rti_info[RTAX_IFA] = info.rti_info[RTAX_NETMASK] = info.rti_info[RTAX_BRD] = nullptr;
    }
    return 0;
}

// Takes three name components: address family (0 for all), operation and argument, the last being
// route flags or an interface index. The table cannot be written this way, so any new value gives
// EPERM.
int sysctl_rtable(SYSCTLFN_ARGS) {
    if (namelen == 1 && name[0] == CTL_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    if (newp != nullptr) return EPERM;
    if (namelen != 3) return EINVAL;
    const int af = name[0];
    struct rt_dump_state w = {};
    w.w_op = name[1];
    w.w_arg = name[2];
    w.w_given = oldp != nullptr && oldlenp != nullptr ? static_cast<int>(*oldlenp) : 0;
    w.w_lwp = l;
    char* const start = static_cast<char*>(oldp);
    int error = 0;
    for (int attempt = 0;; attempt++) {
        // Each attempt starts over from the beginning of the user's buffer, so records copied
        // before a failed allocation are simply written again.
        w.w_needed = -w.w_given;
        w.w_where = start;
        error = 0;
        // Held for the whole walk so that routes and interfaces do not change underneath it. It is
        // lowered before the retry's sleeping allocation.
        const int s = splsoftnet();
        switch (w.w_op) {
            case RTSYSCTL_DUMP:
            case RTSYSCTL_FLAGS:
                for (int i = 1; i <= AF_MAX; i++) {
                    if (af != 0 && af != i) continue;
                    error = rt_walktree(i, sysctl_dumpentry, &w);
                    if (error != 0) break;
                }
                break;
            case RTSYSCTL_IFLIST:
                error = sysctl_iflist(af, &w, RTM_IFINFO);
                break;
#ifdef RTSOCK_COMPAT50
            case RTSYSCTL_IFLIST14:
                error = sysctl_iflist(af, &w, RTM_OIFINFO);
                break;
            case RTSYSCTL_IFLIST50:
                error = sysctl_iflist(af, &w, RTM_OIFINFO50);
                break;
#endif
            default:
                error = EINVAL;
                break;
        }
        splx(s);
        // The non-waiting allocation failed: once more with the memory
        // taken while sleeping is allowed.
        if (error == ENOBUFS && w.w_tmemneeded != 0 && attempt == 0) {
            if (w.w_tmem != nullptr) kern_free(w.w_tmem);
            w.w_tmem = static_cast<char*>(kern_malloc(static_cast<size_t>(w.w_tmemneeded), 0));
            w.w_tmemsize = w.w_tmemneeded;
            w.w_tmemneeded = 0;
            continue;
        }
        break;
    }
    if (w.w_tmem != nullptr) kern_free(w.w_tmem);
    if (oldlenp == nullptr) return error;
    if (start == nullptr) {
        // Without a buffer this is a size query, and a tenth is added so that the table may grow a
        // little before the real call: 1200 bytes needed are reported as 1320.
        const int needed = w.w_needed + w.w_given;
        *oldlenp = static_cast<size_t>(needed > 0 ? needed : 0) * 11 / 10;
        return error;
    }
    const size_t written = static_cast<size_t>(w.w_where != nullptr ? w.w_where - start : 0);
    *oldlenp = written;
    // The records that fitted have been delivered and counted in written, but the list is
    // incomplete. With 1000 bytes and three records of 400, the program gets 800 bytes and ENOMEM.
    if (error == 0 && w.w_needed > 0) error = ENOMEM;
    return error;
}

}  // namespace

// ---- Entry points.

extern "C" {

#ifndef RTSOCK_COMPAT50
extern struct domain routedomain;
extern struct domain compat_50_routedomain;
#define RTS_DOMAIN routedomain
#else
extern struct domain compat_50_routedomain;
#define RTS_DOMAIN compat_50_routedomain
#endif

void RTS(rt_missmsg)(int type, const struct rt_addrinfo* rtinfo, int flags, int error) {
#ifndef RTSOCK_COMPAT50
    // Comes before the listener test because the other domain has its own count and may have
    // listeners when this one has none. The other producers below do the same.
    compat_50_rt_missmsg(type, rtinfo, flags, error);
#endif
    if (!have_listeners()) return;
    route_hdr rtm = {};
    rtm.flags = RTF_DONE | flags;
    rtm.error = error;
    // The caller's record is const, while rt_msg1 writes rti_addrs, so it works on a copy.
    struct rt_addrinfo info = *rtinfo;
    struct mbuf* m = rt_msg1(type, &info, &rtm, sizeof rtm);
    if (m == nullptr) return;
    // The mask is known only once rt_msg1 has walked the addresses, so it is patched into the
    // finished message.
    mtod(m, route_hdr*)->addrs = info.rti_addrs;
    route_enqueue(m, addr_family(info.rti_info[RTAX_DST]));
}

void RTS(rt_ifmsg)(struct ifnet* ifp) {
#ifndef RTSOCK_COMPAT50
    compat_50_rt_ifmsg(ifp);
#endif
    if (!have_listeners()) return;
    struct rt_addrinfo info = {};
    {
        struct rt_if_message_header ifm = {};
        rt_ifmsg_data(ifp, &ifm);
        // No addresses are attached, so the mask stays zero and needs no patching afterwards.
        struct mbuf* m = rt_msg1(RTM_IFINFO, &info, &ifm, sizeof ifm);
        if (m != nullptr) route_enqueue(m, 0);
    }
#ifdef RTSOCK_COMPAT50
    // Programs of several ages may listen on the old domain, so one event is sent in three forms:
    // the current record, the release-1.4 one and the release-5.0 one.
    compat_14_rt_oifmsg(ifp);
    {
        struct rt_if_message_header50 ifm = {};
        fill_if50(ifp, &ifm);
        struct mbuf* m = rt_msg1(RTM_OIFINFO50, &info, &ifm, sizeof ifm);
        if (m != nullptr) route_enqueue(m, 0);
    }
#endif
}

// Reports an address change and, when there is a route, the route change that goes with it, in two
// passes. For an add or change the address message comes first and the route message second; for a
// delete the order is reversed, so a listener never sees a route whose address is already gone.
// The plain address commands yield only the address message.
void RTS(rt_newaddrmsg)(int cmd, struct ifaddr* ifa, int error, struct rtentry* rt) {
#ifndef RTSOCK_COMPAT50
    compat_50_rt_newaddrmsg(cmd, ifa, error, rt);
#endif
    if (!have_listeners()) return;
    struct ifnet* ifp = ifa->ifa_ifp;
    for (int pass = 1; pass < 3; pass++) {
        struct rt_addrinfo info = {};
        const bool addr_first = cmd == RTM_ADD || cmd == RTM_CHANGE || cmd == RTM_NEWADDR || cmd == RTM_DELADDR ||
                                cmd == RTM_CHGADDR;
        if ((addr_first && pass == 1) || (cmd == RTM_DELETE && pass == 2)) {
            int ncmd;
            switch (cmd) {
                case RTM_ADD: ncmd = RTM_NEWADDR; break;
                case RTM_CHANGE: ncmd = RTM_CHGADDR; break;
                case RTM_DELETE: ncmd = RTM_DELADDR; break;
                default: ncmd = cmd; break;
            }
            info.rti_info[RTAX_IFA] = ifa->ifa_addr;
            info.rti_info[RTAX_IFP] = ifp != nullptr && ifp->if_dl != nullptr ? ifp->if_dl->ifa_addr : nullptr;
            info.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
            info.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
            addr_hdr ifam = {};
            ifam.index = ifp != nullptr ? ifp->if_index : 0;
            ifam.metric = ifa->ifa_metric;
            ifam.flags = static_cast<int32_t>(ifa->ifa_flags);
            struct mbuf* m = rt_msg1(ncmd, &info, &ifam, sizeof ifam);
            // Losing one message for want of memory does not stop the other: continue moves on to
            // the next pass.
            if (m == nullptr) continue;
            mtod(m, addr_hdr*)->addrs = info.rti_addrs;
            route_enqueue(m, addr_family(ifa->ifa_addr));
        }
        const bool route_msg = ((cmd == RTM_ADD || cmd == RTM_CHANGE) && pass == 2) || (cmd == RTM_DELETE && pass == 1);
        if (route_msg && rt != nullptr) {
            info.rti_info[RTAX_IFA] = info.rti_info[RTAX_IFP] = info.rti_info[RTAX_BRD] = nullptr;
            info.rti_info[RTAX_NETMASK] = rt_mask(rt);
            info.rti_info[RTAX_DST] = rt_getkey(rt);
            info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
            route_hdr rtm = {};
            rtm.index = ifp != nullptr ? ifp->if_index : 0;
            rtm.flags |= rt->rt_flags;
            rtm.error = error;
            struct mbuf* m = rt_msg1(cmd, &info, &rtm, sizeof rtm);
            if (m == nullptr) continue;
            mtod(m, route_hdr*)->addrs = info.rti_addrs;
            route_enqueue(m, addr_family(info.rti_info[RTAX_DST]));
        }
    }
}

void RTS(rt_ifannouncemsg)(struct ifnet* ifp, int what) {
#ifndef RTSOCK_COMPAT50
    compat_50_rt_ifannouncemsg(ifp, what);
#endif
    if (!have_listeners()) return;
    struct rt_addrinfo info = {};
    struct mbuf* m = rt_makeifannouncemsg(ifp, RTM_IFANNOUNCE, what, &info);
    if (m != nullptr) route_enqueue(m, 0);
}

void RTS(rt_ieee80211msg)(struct ifnet* ifp, int what, const void* data, size_t data_len) {
#ifndef RTSOCK_COMPAT50
    compat_50_rt_ieee80211msg(ifp, what, data, data_len);
#endif
    if (!have_listeners()) return;
    struct rt_addrinfo info = {};
    struct mbuf* m = rt_makeifannouncemsg(ifp, RTM_IEEE80211, what, &info);
    if (m == nullptr) return;
    // At most one further buffer of event data.
    if (data_len > static_cast<size_t>(MLEN)) {
        m_freem(m);
        return;
    }
    const int dlen = static_cast<int>(data_len);
    // Small data goes directly behind the header in the same mbuf; otherwise it gets one of its
    // own. Either way it is copied, so the caller keeps its buffer.
    if (M_TRAILINGSPACE(m) >= dlen) {
        memcpy(mtod(m, char*) + m->m_len, data, data_len);
        m->m_len += dlen;
    } else {
        struct mbuf* n = m_get(MBUF_NOWAIT, MT_DATA);
        if (n == nullptr) {
            m_freem(m);
            return;
        }
        memcpy(mtod(n, char*), data, data_len);
        n->m_len = dlen;
        m->m_next = n;
    }
    // The data was added behind rt_msg1's back, so both lengths must be raised by hand: the
    // packet's, and the one in the message, by which readers find its end.
    m->m_pkthdr.pktlen += dlen;
    auto* ifan = mtod(m, struct rt_announce_header*);
    ifan->msglen = static_cast<uint16_t>(ifan->msglen + dlen);
    route_enqueue(m, 0);
}

int RTS(route_output)(struct mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    // The protocol switch calls output routines with variable arguments; this one expects the
    // socket as the first of them.
    struct socket* so = va_arg(ap, struct socket*);
    va_end(ap);
    return route_output_m(m, so);
}

void RTS(route_init)(void) {
#ifndef RTSOCK_COMPAT50
    // The routing tables are set up once, by the current domain. The old domain is attached at the
    // end of this function and works on the same tables.
    rt_init();
    const char* const node_name = "route";
    const char* const node_desc = "PF_ROUTE information";
#else
    const char* const node_name = "oroute";
    const char* const node_desc = "PF_OROUTE information";
#endif
    const struct sysctlnode* rnode = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, node_name, node_desc,
                         nullptr, 0, nullptr, 0, kCtlNet, kFamily, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &rnode, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "rtable",
                         "Routing table information", sysctl_rtable, 0, nullptr, 0, 0, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_STRUCT,
                         "stats", "Routing statistics", nullptr, 0, &rtstat, sizeof(rtstat), SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    // Until this is set the limit is 0 and the queue counts as full, so notices raised earlier are
    // dropped instead of piling up without a handler.
    route_info.ri_intrq.ifq_maxlen = route_info.ri_maxqlen;
    route_info.ri_sih = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, route_intr, nullptr);
#ifndef RTSOCK_COMPAT50
    // The release-5.0 domain rides on this one's table and comes with it.
    domain_attach(&compat_50_routedomain);
#endif
}

int RTS(route_sysctl_rtable)(SYSCTLFN_ARGS) { return sysctl_rtable(SYSCTLFN_CALL(rnode)); }

int RTS(route_listeners)(void) { return route_info.ri_cb_any; }
int RTS(route_queue_drops)(void) { return route_info.ri_intrq.ifq_drops; }
// Drains the queue in the caller's own context instead of waiting for the soft interrupt. It takes
// softnet_lock, so the caller must not already hold it.
void RTS(route_deliver_now)(void) { route_intr(nullptr); }

#ifdef RTSOCK_COMPAT50
// The message builder and queue of this domain, for the release-1.4
// interface messages (compat/common/rtsock_14.cpp).
struct mbuf* compat_50_rt_msg1(int type, struct rt_addrinfo* info, const void* data, int len) {
    return rt_msg1(type, info, data, len);
}
void compat_50_route_enqueue(struct mbuf* m, int family) { route_enqueue(m, family); }
#endif

}  // extern "C"

namespace {
// PR_ATOMIC makes each send one whole message, which route_output_m needs to compare the packet
// length with the length in the header. PR_ADDR has each received message delivered with its
// source address.
const struct protosw route_protosw[] = {
    {SOCK_RAW, &RTS_DOMAIN, 0, PR_ATOMIC | PR_ADDR, nullptr, RTS(route_output),
     raw_ctlinput, nullptr, &route_usrreqs, raw_init, nullptr, nullptr, nullptr},
};
}  // namespace

extern "C" {
// Positional as well. The two protocol pointers bound the switch table, whose end is one past its
// single entry, so adding a protocol means moving the second one.
struct domain RTS_DOMAIN = {
    kFamily, kDomainName, RTS(route_init), nullptr, nullptr, route_protosw, route_protosw + 1,
    nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    {nullptr, nullptr}, nullptr, 0, 0, {nullptr},
};
}

#ifndef RTSOCK_COMPAT50
// Only the current domain registers itself; the old one is attached from route_init, which
// guarantees that the tables exist by then.
DOMAIN_DEFINE(routedomain);
#endif
