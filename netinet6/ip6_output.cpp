// IPv6 output: extension headers of the sender's options, the jumbo
// payload option, the type-0 routing header's first hop, route and zone
// checks, multicast loop-back, path MTU, the outbound filter, checksum
// hand-off and fragmentation.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/pfil.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/in6_src.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/scope6_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/socket.h"
#include "sys/systm.h"

extern "C" {
extern int udp_do_loopback_cksum;
extern int tcp_do_loopback_cksum;
}

namespace {

constexpr int HDR = static_cast<int>(sizeof(struct ip6_hdr));
constexpr uint32_t CSUM_TRANSPORT = M_CSUM_TCPv6 | M_CSUM_UDPv6;
constexpr uint8_t NXT_HOPOPTS = 0;
constexpr uint8_t NXT_ROUTING = 43;
constexpr uint8_t NXT_FRAGMENT = 44;
constexpr uint8_t NXT_DSTOPTS = 60;
constexpr uint8_t OPT_PADN = 1;
constexpr uint8_t OPT_JUMBO = 0xc2;

inline int exthdr_len(const void* h) { return (static_cast<const uint8_t*>(h)[1] + 1) * 8; }

struct exthdrs {
    struct mbuf* hbh;
    struct mbuf* dest1;
    struct mbuf* rthdr;
    struct mbuf* dest2;
};

void free_exthdrs(struct exthdrs* e) {
    m_freem(e->hbh);
    m_freem(e->dest1);
    m_freem(e->rthdr);
    m_freem(e->dest2);
    *e = {};
}

// A buffer of its own holding a copy of the option header.
int copyexthdr(struct mbuf** mp, const void* hdr) {
    const int hlen = exthdr_len(hdr);
    if (hlen > MCLBYTES) return ENOBUFS;
    struct mbuf* m = hlen > MLEN ? m_getcl(MBUF_NOWAIT, MT_DATA, 0) : m_get(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    memcpy(mtod(m, void*), hdr, static_cast<size_t>(hlen));
    m->m_len = hlen;
    *mp = m;
    return 0;
}

// Moves the fixed header into a packet-header buffer of its own, at the
// end of its data area so later prepends have room.
int splithdr(struct mbuf** mp) {
    struct mbuf* m = *mp;
    if (m->m_len == HDR) return 0;
    struct mbuf* mh = m_gethdr(MBUF_NOWAIT, MT_HEADER);
    if (mh == nullptr) return ENOBUFS;
    m_move_pkthdr(mh, m);
    m_align(mh, HDR);
    memcpy(mtod(mh, void*), mtod(m, void*), HDR);
    mh->m_len = HDR;
    m->m_data += HDR;
    m->m_len -= HDR;
    mh->m_next = m;
    *mp = mh;
    return 0;
}

void put_jumbo(uint8_t* p, uint32_t jumbolen) {
    p[0] = OPT_JUMBO;
    p[1] = 4;
    const uint32_t v = htonl(jumbolen);
    memcpy(p + 2, &v, 4);
}

// Adds the jumbo payload option to the hop-by-hop header, making one when
// there is none; plen is the payload length before the 8 added bytes.
int insert_jumboopt(struct exthdrs* e, uint32_t plen) {
    const uint32_t jumbolen = plen + 8;
    struct mbuf* n = e->hbh;
    if (n == nullptr) {
        n = m_get(MBUF_NOWAIT, MT_DATA);
        if (n == nullptr) return ENOBUFS;
        uint8_t* p = mtod(n, uint8_t*);
        p[0] = 0;
        p[1] = 0;
        put_jumbo(p + 2, jumbolen);
        n->m_len = 8;
        e->hbh = n;
        return 0;
    }
    uint8_t* tail;
    if (!M_READONLY(n) && M_TRAILINGSPACE(n) >= 8) {
        tail = mtod(n, uint8_t*) + n->m_len;
        n->m_len += 8;
    } else {
        if (n->m_len > IPV6_MAXOPTHDR - 8) return ENOBUFS;
        struct mbuf* c = m_getcl(MBUF_NOWAIT, MT_DATA, 0);
        if (c == nullptr) return ENOBUFS;
        memcpy(mtod(c, void*), mtod(n, void*), static_cast<size_t>(n->m_len));
        c->m_len = n->m_len + 8;
        tail = mtod(c, uint8_t*) + n->m_len;
        m_freem(n);
        e->hbh = n = c;
    }
    tail[0] = OPT_PADN;
    tail[1] = 0;
    put_jumbo(tail + 2, jumbolen);
    mtod(n, uint8_t*)[1]++;
    return 0;
}

// Computes what the interface cannot (or, with all, every deferred
// transport checksum); a loopback interface skips them unless the
// transport asks for checksums there.
void finish_csum(struct mbuf* m, struct ifnet* ifp, bool all) {
    uint32_t f = m->m_pkthdr.csum_flags & CSUM_TRANSPORT;
    if (!all) f &= ~static_cast<uint32_t>(ifp->if_csum_flags_tx);
    if (f == 0) return;
    bool compute = true;
    if ((ifp->if_flags & IFF_LOOPBACK) != 0) {
        compute = ((f & M_CSUM_UDPv6) != 0 && udp_do_loopback_cksum) ||
                  ((f & M_CSUM_TCPv6) != 0 && tcp_do_loopback_cksum);
    }
    if (compute) in6_delayed_cksum(m);
    m->m_pkthdr.csum_flags &= ~f;
}

// The counters inline: calls would cost more than the adds.
inline void ifstat_add(struct ifnet* ifp, int idx, uint64_t n) {
    struct in6_ifdata* d = ifp != nullptr ? in6_ifdata_of(ifp) : nullptr;
    if (d != nullptr && d->stats != nullptr) d->stats[idx] += n;
}

inline void ifstat(struct ifnet* ifp, int idx) { ifstat_add(ifp, idx, 1); }

inline void stat_inc(u_int idx) { percpu_add64(ip6stat_percpu, idx, 1); }

// Field by field: the zeroing of the whole record would be a call.
bool zone_matches_scoped(const struct in6_addr& a, struct ifnet* ifp) {
    struct in6_addr c = a;
    uint32_t zone = 0;
    if (in6_setscope(&c, ifp, &zone) != 0) return false;
    struct sockaddr_in6 s = sin6_of(a);
    if (sa6_recoverscope(&s) != 0) return false;
    return s.sin6_scope_id == zone;
}

// The zone of a's scope on ifp equals the zone a carries.
inline bool zone_matches(const struct in6_addr& a, struct ifnet* ifp) {
    // Global scope but ::1 has no zone on any interface.
    if (a.s6_addr[0] != 0xfe && a.s6_addr[0] != 0xff && !IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return zone_matches_scoped(a, ifp);
}

bool route_usable(const struct rtentry* rt) {
    return rt != nullptr && (rt->rt_flags & RTF_UP) != 0 && rt->rt_ifp != nullptr;
}

inline bool mc_scope_interface(const struct in6_addr& a) { return (a.s6_addr[1] & 0x0f) == 1; }

// The address record that counts a packet from src.  The route's own
// address is nearly always the source, and a usable exact match is what
// the interface walk would pick, so the walk is left for the other cases.
struct in6_ifaddr* src_ifa(struct ifnet* ifp, const struct rtentry* rt, const struct in6_addr& src) {
    constexpr uint32_t unusable = IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED | IN6_IFF_DEPRECATED;
    if (rt != nullptr && rt->rt_ifa != nullptr && rt->rt_ifa->ifa_ifp == ifp &&
        rt->rt_ifa->ifa_addr->sa_family == AF_INET6) {
        struct in6_ifaddr* ia = ifatoia6(rt->rt_ifa);
        if ((ia->flags6 & unusable) == 0 && IN6_ARE_ADDR_EQUAL(&ia->addr.sin6_addr, &src)) return ia;
    }
    return in6_ifawithifp(ifp, &src);
}

// The source address's output byte count.
void count_out(struct ifnet* ifp, const struct rtentry* rt, const struct mbuf* m) {
    struct in6_ifaddr* ia = src_ifa(ifp, rt, mtod(m, const struct ip6_hdr*)->ip6_src);
    if (ia != nullptr) ia->ifa.ifa_data.ifad_outbytes += static_cast<uint64_t>(m->m_pkthdr.pktlen);
}

int send_one(struct ifnet* ifp, struct ifnet* origifp, struct mbuf* m, const struct sockaddr_in6* dst,
             struct rtentry* rt) {
    count_out(ifp, rt, m);
    finish_csum(m, ifp, false);
    if ((m->m_pkthdr.csum_flags & M_CSUM_TSOv6) != 0 && (ifp->if_capenable & IFCAP_TSOv6) == 0)
        return ip6_tso_output(ifp, origifp, m, dst, rt);
    return nd6_output(ifp, origifp, m, dst, rt);
}

// A fragment's header buffer: hlen bytes of the original's headers, then
// the fragment header (*fhp), with room before them for the link header.
// Headers too long for one buffer go in shared copies as they lie.
struct mbuf* frag_header(struct mbuf* hdrs, int hlen, int unfragext, uint8_t** fhp) {
    struct mbuf* f = m_gethdr(MBUF_NOWAIT, MT_HEADER);
    if (f == nullptr) return nullptr;
    f->m_data += max_linkhdr;
    if (max_linkhdr + hlen + 8 <= static_cast<int>(MHLEN)) {
        void* to = mtod(f, void*);
        const void* from = mtod(hdrs, void*);
        if (hlen == HDR && ((reinterpret_cast<uintptr_t>(to) | reinterpret_cast<uintptr_t>(from)) & 3) == 0) {
            // Inline word moves; the general copy costs more than the copy.
            __builtin_memcpy(__builtin_assume_aligned(to, 4), __builtin_assume_aligned(from, 4), HDR);
        } else if (hdrs->m_len >= hlen) {
            memcpy(to, from, static_cast<size_t>(hlen));
        } else {
            m_copydata(hdrs, 0, hlen, mtod(f, void*));
        }
        f->m_len = hlen + 8;
        *fhp = mtod(f, uint8_t*) + hlen;
        return f;
    }
    memcpy(mtod(f, void*), mtod(hdrs, void*), HDR);
    f->m_len = HDR;
    struct mbuf* u = m_copym(hdrs, HDR, unfragext, MBUF_NOWAIT);
    if (u == nullptr) {
        m_free(f);
        return nullptr;
    }
    f->m_next = u;
    struct mbuf* mlast = u;
    while (mlast->m_next != nullptr) mlast = mlast->m_next;
    if ((mlast->m_flags & M_EXT) == 0 && M_TRAILINGSPACE(mlast) >= 8) {
        *fhp = mtod(mlast, uint8_t*) + mlast->m_len;
        mlast->m_len += 8;
        return f;
    }
    struct mbuf* n = m_get(MBUF_NOWAIT, MT_DATA);
    if (n == nullptr) {
        m_freem(f);
        return nullptr;
    }
    n->m_len = 8;
    mlast->m_next = n;
    *fhp = mtod(n, uint8_t*);
    return f;
}

// Splits the chain x after k of its bytes (0 < k, at most its length);
// false when out of buffers, x unchanged.  A cut inside external storage
// shares it.
bool cut_after(struct mbuf* x, int k, struct mbuf** restp) {
    while (k > x->m_len) {
        k -= x->m_len;
        x = x->m_next;
    }
    if (k == x->m_len) {
        *restp = x->m_next;
        x->m_next = nullptr;
        return true;
    }
    struct mbuf* n;
    if ((x->m_flags & M_PKTHDR) == 0) {
        n = m_split(x, k, MBUF_NOWAIT);
    } else {
        // The tail of a packet header's buffer must not carry one.
        n = m_copym(x, k, x->m_len - k, MBUF_NOWAIT);
        if (n != nullptr) {
            n->m_next = x->m_next;
            x->m_next = nullptr;
            x->m_len = k;
        }
    }
    if (n == nullptr) return false;
    *restp = n;
    return true;
}

// Like cut_after, for the cut before the last fragment when its left
// bytes all lie in the buffer of the cut and fit in the last fragment's
// header buffer: the buffer is only shortened and *tailp points at those
// bytes for the copy, which costs less than sharing the storage.  False
// (nothing changed) otherwise.
bool trim_after(struct mbuf* x, int k, int left, struct mbuf** restp, const char** tailp) {
    while (k > x->m_len) {
        k -= x->m_len;
        x = x->m_next;
    }
    if (k == x->m_len || x->m_len - k != left) return false;
    *tailp = x->m_data + k;
    x->m_len = k;
    *restp = x->m_next;  // empty buffers, if any
    x->m_next = nullptr;
    return true;
}

// Cuts m in place into fragments of the MTU, which go to *fragsp; m is
// consumed either way.  The data buffers move into the fragments; only a
// cut inside one costs a buffer.  Where the original's first buffer can
// take the fragment header after its headers it becomes the first
// fragment; each other fragment gets a header buffer of its own.
int fragment(struct mbuf* m, struct exthdrs* e, int unfragext, u_long mtu, struct ifnet* ifp,
             struct mbuf** fragsp) {
    auto* ip6 = mtod(m, struct ip6_hdr*);
    if (mtu < IPV6_MMTU || ip6->ip6_plen == 0) {
        ifstat(ifp, IP6_IFSTAT_OUT_FRAGFAIL);
        m_freem(m);
        return EMSGSIZE;
    }
    const uint32_t id = ip6_randomid();
    const uint32_t id_net = htonl(id);
    if (mtu > IPV6_MAXPACKET) mtu = IPV6_MAXPACKET;
    const int hlen = HDR + unfragext;
    const int tlen = m->m_pkthdr.pktlen;
    const int len = static_cast<int>((mtu - static_cast<u_long>(hlen) - 8) & ~7ul);
    if (len < 8) {
        ifstat(ifp, IP6_IFSTAT_OUT_FRAGFAIL);
        m_freem(m);
        return EMSGSIZE;
    }
    uint8_t* lastnxt = e->rthdr ? mtod(e->rthdr, uint8_t*)
                       : e->dest1 ? mtod(e->dest1, uint8_t*)
                       : e->hbh   ? mtod(e->hbh, uint8_t*)
                                  : &ip6->ip6_nxt;
    const uint8_t nextproto = *lastnxt;
    *lastnxt = NXT_FRAGMENT;
    finish_csum(m, ifp, true);

    // hdrs: the headers every fragment repeats, kept until the last one is
    // built unless m itself is the first fragment.  rest: the data not yet
    // in a fragment.  first: fragment data already in the first fragment's
    // header buffer.
    struct mbuf* hdrs = m;
    struct mbuf* rest = nullptr;
    struct mbuf* head = nullptr;
    int first = 0;
    // (The packet header's own storage: its room is measured in place.)
    const bool reuse = (m->m_flags & M_EXT) == 0 && m->m_len >= hlen && m->m_len - hlen <= len &&
                       m->m_data - m->m_pktdat >= max_linkhdr &&
                       m->m_pktdat + MHLEN - (m->m_data + m->m_len) >= 8;
    if (reuse) {
        first = m->m_len - hlen;
        uint8_t* p = mtod(m, uint8_t*) + hlen;
        if (first > 0) memmove(p + 8, p, static_cast<size_t>(first));
        m->m_len += 8;
        rest = m->m_next;
        m->m_next = nullptr;
        if (m->m_pkthdr.tags != nullptr) m_tag_delete_chain(m, nullptr);
        m->m_flags &= M_COPYFLAGS;
        m->m_pkthdr.rcvif = nullptr;
        m->m_pkthdr.csum_flags = 0;
        m->m_pkthdr.csum_data = 0;
        head = m;
        hdrs = nullptr;
    } else if (!cut_after(m, hlen, &rest)) {
        ip6_statinc(IP6_STAT_ODROPPED);
        m_freem(m);
        return ENOBUFS;
    }

    // Room after a built fragment's headers, for a short last piece.
    const int tailroom = max_linkhdr + hlen + 8 <= static_cast<int>(MHLEN) ? MHLEN - max_linkhdr - hlen - 8 : 0;
    const char* tail = nullptr;  // the last fragment's bytes, to be copied
    struct mbuf** tailp = &head;
    int error = 0;
    uint32_t made = 0;
    for (int off = hlen; off < tlen; off += len) {
        const bool last = off + len >= tlen;
        const int flen = last ? tlen - off : len;
        struct mbuf* f;
        uint8_t* fh;
        if (off == hlen && reuse) {
            f = m;
            fh = mtod(m, uint8_t*) + hlen;
        } else {
            f = frag_header(hdrs != nullptr ? hdrs : head, hlen, unfragext, &fh);
            if (f == nullptr) {
                error = ENOBUFS;
                break;
            }
        }
        *tailp = f;
        tailp = &f->m_nextpkt;
        if (f != m) f->m_flags |= m->m_flags & M_COPYFLAGS;
        const uint32_t offlg = static_cast<uint32_t>((off - hlen) & ~7) | (last ? 0 : 1);
        if ((reinterpret_cast<uintptr_t>(fh) & 3) == 0) {
            // Two word stores where the header lies on a word (nearly
            // always: the headers before it are multiples of 8).
            typedef uint32_t __attribute__((may_alias)) word;
            auto* w = reinterpret_cast<word*>(fh);
            uint32_t w0;
            const uint8_t b0[4] = {nextproto, 0, static_cast<uint8_t>(offlg >> 8), static_cast<uint8_t>(offlg)};
            __builtin_memcpy(&w0, b0, 4);
            w[0] = w0;
            w[1] = id_net;
        } else {
            fh[0] = nextproto;
            fh[1] = 0;
            fh[2] = static_cast<uint8_t>(offlg >> 8);
            fh[3] = static_cast<uint8_t>(offlg);
            fh[4] = static_cast<uint8_t>(id >> 24);
            fh[5] = static_cast<uint8_t>(id >> 16);
            fh[6] = static_cast<uint8_t>(id >> 8);
            fh[7] = static_cast<uint8_t>(id);
        }
        mtod(f, struct ip6_hdr*)->ip6_plen = htons(static_cast<uint16_t>(flen + hlen + 8 - HDR));
        f->m_pkthdr.pktlen = hlen + 8 + flen;
        const int need = flen - first;
        first = 0;
        if (tail != nullptr) {
            __builtin_memcpy(mtod(f, char*) + f->m_len, tail, static_cast<size_t>(need));
            f->m_len += need;
        } else if (need > 0) {
            struct mbuf* mlast = f;
            while (mlast->m_next != nullptr) mlast = mlast->m_next;
            mlast->m_next = rest;
            struct mbuf* data = rest;
            rest = nullptr;
            const int left = tlen - off - flen;
            if (!last && !(left <= len && left <= tailroom && trim_after(data, need, left, &rest, &tail)) &&
                !cut_after(data, need, &rest)) {
                error = ENOBUFS;
                break;
            }
        }
        made++;
    }
    // The per-fragment counts, added once.
    if (made != 0) {
        percpu_add64(ip6stat_percpu, IP6_STAT_OFRAGMENTS, made);
        ifstat_add(ifp, IP6_IFSTAT_OUT_FRAGCREAT, made);
    }
    if (hdrs != nullptr) m_freem(hdrs);
    if (rest != nullptr) m_freem(rest);  // empty buffers past the data
    if (error != 0) {
        ip6_statinc(IP6_STAT_ODROPPED);
        m_freem_packets(head);
        return error;
    }
    ifstat(ifp, IP6_IFSTAT_OUT_FRAGOK);
    *fragsp = head;
    return 0;
}

}  // namespace

extern "C" {

int ip6_output(struct mbuf* m0, struct ip6_pktopts* opt, struct route_cache* ro, int flags,
               struct ip6_moptions* im6o, struct socket* so, struct ifnet** ifpp) {
    struct mbuf* m = m0;
    struct exthdrs e = {};
    struct route_cache ip6route = {};
    struct route_cache* ro_pmtu = nullptr;
    struct ifnet* ifp = nullptr;
    struct ifnet* origifp = nullptr;
    struct rtentry* rt = nullptr;
    const struct sockaddr_in6* dst = nullptr;
    struct sockaddr_in6 dst_sa;
    struct ip6_hdr* ip6;
    struct in6_addr finaldst;
    u_long mtu = 0;
    int alwaysfrag = 0;
    int unfragext = 0, optlen = 0;
    bool hdrsplit = false;
    int error = 0;
    uint32_t plen;
    bool tso;
    int tlen;

    m->m_pkthdr.csum_data = (m->m_pkthdr.csum_data & 0xffff) | (static_cast<uint32_t>(HDR) << 16);
    if (opt != nullptr) {
        if (opt->ip6po_hbh != nullptr && (error = copyexthdr(&e.hbh, opt->ip6po_hbh)) != 0) goto freehdrs;
        if (opt->ip6po_dest1 != nullptr && (error = copyexthdr(&e.dest1, opt->ip6po_dest1)) != 0) goto freehdrs;
        if (opt->ip6po_rthdr != nullptr && (error = copyexthdr(&e.rthdr, opt->ip6po_rthdr)) != 0) goto freehdrs;
        if (opt->ip6po_dest2 != nullptr && (error = copyexthdr(&e.dest2, opt->ip6po_dest2)) != 0) goto freehdrs;
    }
    if (e.hbh) optlen += e.hbh->m_len;
    if (e.dest1) optlen += e.dest1->m_len;
    if (e.rthdr) optlen += e.rthdr->m_len;
    unfragext = optlen;
    if (e.dest2) optlen += e.dest2->m_len;

    if (optlen > 0) {
        if ((error = splithdr(&m)) != 0) goto freehdrs;
        hdrsplit = true;
        m->m_pkthdr.pktlen += optlen;
    }
    ip6 = mtod(m, struct ip6_hdr*);
    plen = static_cast<uint32_t>(m->m_pkthdr.pktlen - HDR);
    if (plen > IPV6_MAXPACKET) {
        if (!hdrsplit) {
            if ((error = splithdr(&m)) != 0) goto freehdrs;
            hdrsplit = true;
            ip6 = mtod(m, struct ip6_hdr*);
        }
        if ((error = insert_jumboopt(&e, plen)) != 0) goto freehdrs;
        m->m_pkthdr.pktlen += 8;
        optlen += 8;
        unfragext += 8;
        ip6->ip6_plen = 0;
    } else {
        ip6->ip6_plen = htons(static_cast<uint16_t>(plen));
    }

    // Chain the headers in wire order and link their next-header fields.
    if (optlen > 0) {
        struct mbuf* hdrs[4] = {e.hbh, e.dest1, e.rthdr, e.dest2};
        const uint8_t types[4] = {NXT_HOPOPTS, NXT_DSTOPTS, NXT_ROUTING, NXT_DSTOPTS};
        uint8_t* nxtp = &ip6->ip6_nxt;
        const uint8_t upper = ip6->ip6_nxt;
        struct mbuf* mprev = m;
        for (int i = 0; i < 4; i++) {
            struct mbuf* n = hdrs[i];
            if (n == nullptr) continue;
            if (!hdrsplit) panic("assumption failed: hdr not split");
            n->m_next = mprev->m_next;
            mprev->m_next = n;
            mprev = n;
            *nxtp = types[i];
            nxtp = mtod(n, uint8_t*);
        }
        *nxtp = upper;
        // From here on the packet owns the headers; e only points at them.
    }
    m->m_pkthdr.csum_data = (m->m_pkthdr.csum_data & 0xffff) | (static_cast<uint32_t>(HDR + optlen) << 16);

    finaldst = ip6->ip6_dst;
    if (e.rthdr != nullptr) {
        uint8_t* rh = mtod(e.rthdr, uint8_t*);
        if (rh[2] != 0) {
            error = EINVAL;
            goto bad;
        }
        const int segleft = rh[3];
        if (segleft > 0) {
            auto* addrs = rh + 8;
            struct sockaddr_in6 first = {};
            first.sin6_len = sizeof first;
            first.sin6_family = AF_INET6;
            memcpy(&first.sin6_addr, addrs, 16);
            if ((error = sa6_embedscope(&first, ip6_use_defzone)) != 0) goto bad;
            ip6->ip6_dst = first.sin6_addr;
            memmove(addrs, addrs + 16, static_cast<size_t>(segleft - 1) * 16);
            struct in6_addr fd = finaldst;
            in6_clearscope(&fd);
            memcpy(addrs + static_cast<size_t>(segleft - 1) * 16, &fd, 16);
        }
    }

    if ((IN6_IS_ADDR_UNSPECIFIED(&ip6->ip6_src) && (flags & IPV6_UNSPECSRC) == 0) ||
        IN6_IS_ADDR_MULTICAST(&ip6->ip6_src)) {
        ip6_statinc(IP6_STAT_BADSCOPE);
        error = EOPNOTSUPP;
        goto bad;
    }
    stat_inc(IP6_STAT_LOCALOUT);

    if (ro == nullptr) ro = &ip6route;
    ro_pmtu = ro;
    if (opt != nullptr && opt->ip6po_rthdr != nullptr) ro = &opt->ip6po_route;

    if (opt != nullptr && opt->ip6po_tclass >= 0) {
        uint32_t flow = ntohl(ip6->ip6_flow);
        const uint32_t tc = static_cast<uint32_t>(opt->ip6po_tclass);
        if ((flow & (0xfcu << 20)) == 0) flow |= (tc & 0xfc) << 20;
        if ((flow & (0x03u << 20)) == 0) flow |= (tc & 0x03) << 20;
        ip6->ip6_flow = htonl(flow);
    }
    if (opt != nullptr && opt->ip6po_hlim != -1) {
        ip6->ip6_hlim = static_cast<uint8_t>(opt->ip6po_hlim);
    } else if (IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst)) {
        ip6->ip6_hlim = im6o != nullptr ? im6o->im6o_multicast_hlim : static_cast<uint8_t>(ip6_defmcasthlim);
    }

    dst_sa = sin6_of(ip6->ip6_dst);
    error = in6_selectroute(&dst_sa, opt, im6o, ro, &ifp, &rt, 0);
    if (error != 0) {
        ifstat(ifp, IP6_IFSTAT_OUT_DISCARD);
        goto bad;
    }
    if (ifp == nullptr) {
        error = EHOSTUNREACH;
        goto bad;
    }
    if (rt == nullptr) {
        if ((error = rtcache_setdst(ro, reinterpret_cast<const struct sockaddr*>(&dst_sa))) != 0) goto bad;
    }
    if ((flags & IPV6_FORWARDING) == 0) ifstat(ifp, IP6_IFSTAT_OUT_REQUEST);
    if (rt != nullptr) rt->rt_use++;
    origifp = rt != nullptr && rt->rt_ifa != nullptr ? rt->rt_ifa->ifa_ifp : ifp;

    if (!zone_matches(ip6->ip6_src, origifp) || !zone_matches(ip6->ip6_dst, origifp)) {
        ip6_statinc(IP6_STAT_BADSCOPE);
        ifstat(origifp, IP6_IFSTAT_OUT_DISCARD);
        error = EHOSTUNREACH;
        goto bad;
    }

    dst = reinterpret_cast<const struct sockaddr_in6*>(rtcache_getdst(ro));
    if (!IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst) && rt != nullptr) {
        if (opt != nullptr && opt->ip6po_nexthop != nullptr && route_usable(rtcache_validate(&opt->ip6po_nextroute))) {
            dst = reinterpret_cast<const struct sockaddr_in6*>(opt->ip6po_nexthop);
        } else if ((rt->rt_flags & RTF_GATEWAY) != 0) {
            dst = reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway);
        }
    }

    if (IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst)) {
        m->m_flags = (m->m_flags & ~M_BCAST) | M_MCAST;
        ifstat(ifp, IP6_IFSTAT_OUT_MCAST);
        if ((ifp->if_flags & IFF_MULTICAST) == 0) {
            ip6_statinc(IP6_STAT_NOROUTE);
            ifstat(ifp, IP6_IFSTAT_OUT_DISCARD);
            error = ENETUNREACH;
            goto bad;
        }
        if (in6_lookup_multi(&ip6->ip6_dst, ifp) != nullptr && (im6o == nullptr || im6o->im6o_multicast_loop)) {
            ip6_mloopback(ifp, m, dst);
        } else if (ip6_mrouter != nullptr && (flags & IPV6_FORWARDING) == 0) {
            if (ip6_mforward(ip6, ifp, m) != 0) {
                m_freem(m);
                goto done;
            }
        }
        if (ip6->ip6_hlim == 0 || (ifp->if_flags & IFF_LOOPBACK) != 0 || mc_scope_interface(ip6->ip6_dst)) {
            m_freem(m);
            goto done;
        }
    } else {
        m->m_flags &= ~(M_BCAST | M_MCAST);
    }

    if (ifpp != nullptr) *ifpp = ifp;

    error = ip6_getpmtu(ro_pmtu, ro, ifp, &finaldst, &mtu, &alwaysfrag);
    if (error != 0) goto bad;
    if (mtu > IPV6_MMTU) {
        if ((flags & IPV6_MINMTU) != 0 || (opt != nullptr && opt->ip6po_minmtu == IP6PO_MINMTU_ALL) ||
            (IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst) &&
             (opt == nullptr || opt->ip6po_minmtu != IP6PO_MINMTU_DISABLE)))
            mtu = IPV6_MMTU;
    }

    // Only link-scoped addresses carry a zone: the others skip the call.
    if (IN6_IS_SCOPE_EMBEDDABLE(&ip6->ip6_src)) in6_clearscope(&ip6->ip6_src);
    if (IN6_IS_SCOPE_EMBEDDABLE(&ip6->ip6_dst)) in6_clearscope(&ip6->ip6_dst);

    if (ip6->ip6_nxt == NXT_HOPOPTS) {
        uint32_t dummy1 = 0, dummy2 = 0;
        int hoff = HDR;
        if (ip6_hopopts_input(&dummy1, &dummy2, &m, &hoff) != 0) {
            // It freed the packet.
            error = EINVAL;
            goto done;
        }
        ip6 = mtod(m, struct ip6_hdr*);
    }

    if (inet6_pfil_hook != nullptr && pfil_has_hooks(inet6_pfil_hook, PFIL_OUT)) {
        error = pfil_run_hooks(inet6_pfil_hook, &m, ifp, PFIL_OUT);
        if (error != 0 || m == nullptr) {
            m_freem(m);
            goto done;
        }
        ip6 = mtod(m, struct ip6_hdr*);
    }

    tlen = m->m_pkthdr.pktlen;
    tso = (m->m_pkthdr.csum_flags & M_CSUM_TSOv6) != 0;
    {
        bool dontfrag = opt != nullptr && (opt->ip6po_flags & IP6PO_DONTFRAG) != 0;
        bool whole;
        if (dontfrag) {
            if (alwaysfrag) {
                error = EMSGSIZE;
                goto bad;
            }
            const u_long linkmtu = [&] {
                const uint32_t lm = nd6_linkmtu_of(ifp), mx = nd6_maxmtu_of(ifp);
                if (lm != 0 && lm < ifp->if_mtu) return static_cast<u_long>(lm);
                if (mx != 0 && mx < ifp->if_mtu) return static_cast<u_long>(mx);
                return static_cast<u_long>(ifp->if_mtu);
            }();
            if (!tso && static_cast<u_long>(tlen) > linkmtu) {
                uint32_t mtu32 = static_cast<uint32_t>(mtu);
                struct ip6_ctlinput_args ip6cp = {};
                ip6cp.argument = &mtu32;
                pfctlinput2(5, rtcache_getdst(ro_pmtu), &ip6cp);
                error = EMSGSIZE;
                goto bad;
            }
            whole = true;
        } else if (alwaysfrag) {
            if (tso) {
                error = EINVAL;
                goto bad;
            }
            whole = false;
        } else {
            whole = static_cast<u_long>(tlen) <= mtu || tso;
        }
        if (whole) {
            error = send_one(ifp, origifp, m, dst, rt);
            goto done;
        }
    }
    {
        struct mbuf* frags = nullptr;
        error = fragment(m, &e, unfragext, mtu, ifp, &frags);
        m = nullptr;
        e = {};
        if (error != 0) goto done;
        // The fragments share the source, so its address is looked up
        // once, and their next hop.
        struct in6_ifaddr* ia = src_ifa(ifp, rt, mtod(frags, const struct ip6_hdr*)->ip6_src);
        if (ia != nullptr)
            for (struct mbuf* f = frags; f != nullptr; f = f->m_nextpkt)
                ia->ifa.ifa_data.ifad_outbytes += static_cast<uint64_t>(f->m_pkthdr.pktlen);
        error = nd6_output_train(ifp, origifp, frags, dst, rt);
        if (error == 0) stat_inc(IP6_STAT_FRAGMENTED);
    }
done:
    if (ro == &ip6route || ro_pmtu == &ip6route) rtcache_free(&ip6route);
    return error;

freehdrs:
    free_exthdrs(&e);
    m_freem(m);
    if (ro == &ip6route) rtcache_free(&ip6route);
    return error;
bad:
    // The header copies are chained into m by now.
    m_freem(m);
    goto done;
}

int ip6_getpmtu(struct route_cache* ro_pmtu, struct route_cache* ro, struct ifnet* ifp, const struct in6_addr* dst,
                u_long* mtup, int* alwaysfragp) {
    struct rtentry* rt;
    if (ro_pmtu != ro) {
        struct sockaddr_in6 sa6 = sin6_of(*dst);
        int hit;
        rt = rtcache_lookup2(ro_pmtu, reinterpret_cast<const struct sockaddr*>(&sa6), 1, &hit);
    } else {
        rt = rtcache_validate(ro_pmtu);
        if (!route_usable(rt)) rt = nullptr;
    }
    int alwaysfrag = 0;
    u_long mtu;
    auto linkmtu = [](struct ifnet* i) {
        // One look at the interface's neighbour-discovery record for both.
        const struct nd6_ifdata* ndi = ND_IFINFO(i);
        const uint32_t lm = ndi != nullptr ? ndi->link_mtu : 0, mx = ndi != nullptr ? ndi->max_mtu : 0;
        if (lm != 0 && lm < i->if_mtu) return static_cast<u_long>(lm);
        if (mx != 0 && mx < i->if_mtu) return static_cast<u_long>(mx);
        return static_cast<u_long>(i->if_mtu);
    };
    if (rt != nullptr) {
        if (ifp == nullptr) ifp = rt->rt_ifp;
        const u_long ifmtu = linkmtu(ifp);
        mtu = static_cast<u_long>(rt->rt_rmx.rmx_mtu);
        if (mtu == 0) {
            mtu = ifmtu;
        } else if (mtu < IPV6_MMTU) {
            // The path is narrower than IPv6 allows: fragment headers on
            // every packet, sized for the minimum MTU.
            alwaysfrag = 1;
            mtu = IPV6_MMTU;
        } else if (mtu > ifmtu) {
            mtu = ifmtu;
            if ((rt->rt_rmx.rmx_locks & RTV_MTU) == 0) rt->rt_rmx.rmx_mtu = mtu;
        }
    } else if (ifp != nullptr) {
        mtu = linkmtu(ifp);
    } else {
        *mtup = 0;
        return EHOSTUNREACH;
    }
    *mtup = mtu;
    if (alwaysfragp != nullptr) *alwaysfragp = alwaysfrag;
    return 0;
}

void ip6_mloopback(struct ifnet* ifp, struct mbuf* m, const struct sockaddr_in6* dst) {
    struct mbuf* copy = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
    if (copy == nullptr) return;
    if ((copy->m_flags & M_EXT) != 0 || copy->m_len < HDR) {
        copy = m_pullup(copy, HDR);
        if (copy == nullptr) return;
    }
    auto* ip6 = mtod(copy, struct ip6_hdr*);
    in6_clearscope(&ip6->ip6_src);
    in6_clearscope(&ip6->ip6_dst);
    (void)looutput(ifp, copy, reinterpret_cast<const struct sockaddr*>(dst), nullptr);
}

int ip6_optlen(const struct in6pcb* in6p) {
    const struct ip6_pktopts* o = in6p->output_options;
    if (o == nullptr) return 0;
    int len = 0;
    if (o->ip6po_hbh != nullptr) len += exthdr_len(o->ip6po_hbh);
    if (o->ip6po_dest1 != nullptr) len += exthdr_len(o->ip6po_dest1);
    if (o->ip6po_rthdr != nullptr) len += exthdr_len(o->ip6po_rthdr);
    if (o->ip6po_dest2 != nullptr) len += exthdr_len(o->ip6po_dest2);
    return len;
}

}  // extern "C"
