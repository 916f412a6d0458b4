// The IP-level socket options of Internet pcbs: the options buffer, type
// of service and TTL, the receive-control switches, the port range and
// algorithm, and the per-socket multicast options with their group
// memberships.

#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/portalgo.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

// The stored options (behind the first-hop word) are at most 40 bytes.
constexpr size_t kMaxOptions = 40;
constexpr size_t kFirstHop = sizeof(struct in_addr);

// Sets the options buffer from the option list in sopt.  A source route's
// first address becomes the first-hop word in front of the stored list.
int ip_pcbopts(struct inpcb* inp, const struct sockopt* sopt) {
    if (inp->options != nullptr) {
        (void)m_free(inp->options);
        inp->options = nullptr;
    }
    const size_t cnt = sopt->sopt_size;
    if (cnt == 0) return 0;
    // With its first address taken out a source route shrinks by 4, so
    // no longer list can fit.
    if (cnt % 4 != 0 || cnt > kMaxOptions + kFirstHop) return EINVAL;
    const auto* cp = static_cast<const uint8_t*>(sopt->sopt_data);

    struct mbuf* m = m_get(MBUF_NOWAIT, MT_SOOPTS);
    if (m == nullptr) return ENOBUFS;
    uint8_t* out = mtod(m, uint8_t*);
    memset(out, 0, kFirstHop);
    size_t stored = 0;
    bool routed = false;
    int error = 0;
    for (size_t off = 0; off < cnt;) {
        const uint8_t opt = cp[off];
        if (opt == IPOPT_EOL) {
            // The rest is padding.
            memcpy(out + kFirstHop + stored, cp + off, cnt - off);
            stored += cnt - off;
            break;
        }
        size_t optlen = 1;
        if (opt != IPOPT_NOP) {
            if (cnt - off < 2 || cp[off + IPOPT_OLEN] < 2 || cp[off + IPOPT_OLEN] > cnt - off) {
                error = EINVAL;
                break;
            }
            optlen = cp[off + IPOPT_OLEN];
        }
        if (opt == IPOPT_LSRR || opt == IPOPT_SSRR) {
            // One source route, long enough for its first address.
            if (routed || optlen < IPOPT_OFFSET + 1 + kFirstHop) {
                error = EINVAL;
                break;
            }
            routed = true;
            memcpy(out, cp + off + IPOPT_OFFSET + 1, kFirstHop);
            uint8_t* o = out + kFirstHop + stored;
            o[0] = opt;
            o[IPOPT_OLEN] = static_cast<uint8_t>(optlen - kFirstHop);
            o[IPOPT_OFFSET] = cp[off + IPOPT_OFFSET];
            const size_t rest = optlen - (IPOPT_OFFSET + 1 + kFirstHop);
            memcpy(o + IPOPT_OFFSET + 1, cp + off + IPOPT_OFFSET + 1 + kFirstHop, rest);
            stored += optlen - kFirstHop;
        } else {
            memcpy(out + kFirstHop + stored, cp + off, optlen);
            stored += optlen;
        }
        off += optlen;
    }
    if (error == 0 && stored > kMaxOptions) error = EINVAL;
    if (error != 0) {
        (void)m_free(m);
        return error;
    }
    m->m_len = static_cast<int>(kFirstHop + stored);
    inp->options = m;
    return 0;
}

// The flag a receive-control switch sets, or 0 for other names.
uint32_t switch_flag(int name) {
    switch (name) {
        case IP_RECVOPTS:
            return PCBF_RECV_OPTS;
        case IP_RECVRETOPTS:
            return PCBF_RECV_RETOPTS;
        case IP_RECVDSTADDR:
            return PCBF_RECV_DSTADDR;
        case IP_RECVIF:
            return PCBF_RECV_IF;
        case IP_RECVTTL:
            return PCBF_RECV_TTL;
        case IP_PKTINFO:
            return PCBF_RECV_PKTINFO_DST;
        case IP_RECVPKTINFO:
            return PCBF_RECV_PKTINFO_SRC;
        default:
            return 0;
    }
}

bool imo_is_default(const struct ip_moptions* imo) {
    return imo->multicast_ifp == nullptr && imo->multicast_ttl == IP_DEFAULT_MULTICAST_TTL &&
           imo->multicast_loop == IP_DEFAULT_MULTICAST_LOOP && imo->num_memberships == 0;
}

// The interface of the route to group, or none.
struct ifnet* route_ifp(struct in_addr group) {
    struct route_cache ro = {};
    struct sockaddr_in dst;
    sockaddr_in_init(&dst, &group, 0);
    struct ifnet* ifp = nullptr;
    if (rtcache_setdst(&ro, sintosa(&dst)) == 0) {
        struct rtentry* rt = rtcache_init(&ro);
        if (rt != nullptr) ifp = rt->rt_ifp;
    }
    rtcache_free(&ro);
    return ifp;
}

bool is_multicast(struct in_addr a) { return IN_MULTICAST(ntohl(a.s_addr)); }

}  // namespace

extern "C" {

int ip_ctloutput(int op, struct socket* so, struct sockopt* sopt) {
    if (op != PRCO_GETOPT && op != PRCO_SETOPT) return 0;
    if (sopt->sopt_level != IPPROTO_IP) {
        if (sopt->sopt_level == SOL_SOCKET && sopt->sopt_name == SO_NO_HEADER) return 0;
        return ENOPROTOOPT;
    }
    struct inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;

    int error = 0;
    int optval = 0;
    const int name = sopt->sopt_name;
    if (op == PRCO_SETOPT) {
        uint32_t flags = inp->flags;
        switch (name) {
            case IP_OPTIONS:
                error = ip_pcbopts(inp, sopt);
                break;
            case IP_TOS:
            case IP_TTL:
            case IP_MINTTL:
            case IP_RECVOPTS:
            case IP_RECVRETOPTS:
            case IP_RECVDSTADDR:
            case IP_RECVIF:
            case IP_RECVTTL:
            case IP_PKTINFO:
            case IP_RECVPKTINFO:
                if ((error = sockopt_getint(sopt, &optval)) != 0) break;
                if (name == IP_TOS) {
                    inp->ip_template.ip_tos = static_cast<uint8_t>(optval);
                } else if (name == IP_TTL) {
                    inp->ip_template.ip_ttl = static_cast<uint8_t>(optval);
                } else if (name == IP_MINTTL) {
                    if (optval < 1 || optval > 255)
                        error = EINVAL;
                    else
                        inp->min_ttl = static_cast<uint8_t>(optval);
                } else if (optval != 0) {
                    flags |= switch_flag(name);
                } else {
                    flags &= ~switch_flag(name);
                }
                break;
            case IP_MULTICAST_IF:
            case IP_MULTICAST_TTL:
            case IP_MULTICAST_LOOP:
            case IP_ADD_MEMBERSHIP:
            case IP_DROP_MEMBERSHIP:
                error = ip_setmoptions(&inp->moptions, sopt);
                break;
            case IP_PORTALGO:
                if ((error = sockopt_getint(sopt, &optval)) != 0) break;
                error = portalgo_algo_index_select(&inp->head, optval);
                break;
            case IP_PORTRANGE:
                if ((error = sockopt_getint(sopt, &optval)) != 0) break;
                switch (optval) {
                    case IP_PORTRANGE_DEFAULT:
                    case IP_PORTRANGE_HIGH:
                        flags &= ~PCBF_LOW_PORT;
                        break;
                    case IP_PORTRANGE_LOW:
                        flags |= PCBF_LOW_PORT;
                        break;
                    default:
                        error = EINVAL;
                        break;
                }
                break;
            default:
                error = ENOPROTOOPT;
                break;
        }
        if (error == 0) inp->flags = flags;
        return error;
    }

    switch (name) {
        case IP_OPTIONS:
        case IP_RETOPTS:
            if (inp->options != nullptr)
                error = sockopt_set(sopt, mtod(inp->options, void*), static_cast<size_t>(inp->options->m_len));
            else
                error = sockopt_set(sopt, nullptr, 0);
            break;
        case IP_TOS:
            error = sockopt_setint(sopt, inp->ip_template.ip_tos);
            break;
        case IP_TTL:
            error = sockopt_setint(sopt, inp->ip_template.ip_ttl);
            break;
        case IP_MINTTL:
            error = sockopt_setint(sopt, inp->min_ttl);
            break;
        case IP_ERRORMTU:
            error = sockopt_setint(sopt, inp->error_mtu);
            break;
        case IP_RECVOPTS:
        case IP_RECVRETOPTS:
        case IP_RECVDSTADDR:
        case IP_RECVIF:
        case IP_RECVTTL:
        case IP_PKTINFO:
        case IP_RECVPKTINFO:
            error = sockopt_setint(sopt, (inp->flags & switch_flag(name)) != 0 ? 1 : 0);
            break;
        case IP_MULTICAST_IF:
        case IP_MULTICAST_TTL:
        case IP_MULTICAST_LOOP:
        case IP_ADD_MEMBERSHIP:
        case IP_DROP_MEMBERSHIP:
            error = ip_getmoptions(inp->moptions, sopt);
            break;
        case IP_PORTALGO:
            error = sockopt_setint(sopt, inp->head.port_algo);
            break;
        case IP_PORTRANGE:
            error = sockopt_setint(sopt, (inp->flags & PCBF_LOW_PORT) != 0 ? IP_PORTRANGE_LOW : IP_PORTRANGE_DEFAULT);
            break;
        default:
            error = ENOPROTOOPT;
            break;
    }
    return error;
}

int ip_getoptval(const struct sockopt* sopt, uint8_t* val, u_int limit) {
    if (sopt == nullptr) return EINVAL;
    u_int tval;
    if (sopt->sopt_size == sizeof(uint8_t)) {
        tval = *static_cast<const uint8_t*>(sopt->sopt_data);
    } else if (sopt->sopt_size == sizeof(uint32_t)) {
        uint32_t v;
        memcpy(&v, sopt->sopt_data, sizeof(v));
        tval = v;
    } else {
        return EINVAL;
    }
    if (tval > limit) return EINVAL;
    *val = static_cast<uint8_t>(tval);
    return 0;
}

struct ifnet* ip_multicast_if(struct in_addr* a, int* ifindexp) {
    if (ifindexp != nullptr) *ifindexp = 0;
    const uint32_t h = ntohl(a->s_addr);
    if ((h >> 24) == 0) {
        // 0.0.0.n names interface n.
        struct ifnet* ifp = if_byindex(h);
        if (ifp != nullptr && ifindexp != nullptr) *ifindexp = static_cast<int>(h);
        return ifp;
    }
    for (struct in_ifaddr* ia = in_ifaddr_bucket(*a)->lh_first; ia != nullptr; ia = ia->hash_link.le_next) {
        if (ia->addr.sin_addr.s_addr == a->s_addr && (ia->ifa.ifa_ifp->if_flags & IFF_MULTICAST) != 0)
            return ia->ifa.ifa_ifp;
    }
    return nullptr;
}

int ip_setmoptions(struct ip_moptions** imop, const struct sockopt* sopt) {
    struct ip_moptions* imo = *imop;
    if (imo == nullptr) {
        imo = static_cast<struct ip_moptions*>(kmem_intr_alloc(sizeof(*imo), KM_NONBLOCK));
        if (imo == nullptr) return ENOBUFS;
        memset(imo, 0, sizeof(*imo));
        imo->multicast_ttl = IP_DEFAULT_MULTICAST_TTL;
        imo->multicast_loop = IP_DEFAULT_MULTICAST_LOOP;
        *imop = imo;
    }

    int error = 0;
    switch (sopt->sopt_name) {
        case IP_MULTICAST_IF: {
            struct in_addr addr;
            if ((error = sockopt_get(sopt, &addr, sizeof(addr))) != 0) break;
            if (addr.s_addr == INADDR_ANY) {
                imo->multicast_ifp = nullptr;
                imo->multicast_addr.s_addr = INADDR_ANY;
                break;
            }
            int ifindex;
            struct ifnet* ifp = ip_multicast_if(&addr, &ifindex);
            if (ifp == nullptr || (ifp->if_flags & IFF_MULTICAST) == 0) {
                error = EADDRNOTAVAIL;
                break;
            }
            imo->multicast_ifp = ifp;
            imo->multicast_addr.s_addr = ifindex != 0 ? addr.s_addr : INADDR_ANY;
            break;
        }
        case IP_MULTICAST_TTL:
            error = ip_getoptval(sopt, &imo->multicast_ttl, 255);
            break;
        case IP_MULTICAST_LOOP:
            error = ip_getoptval(sopt, &imo->multicast_loop, 1);
            break;
        case IP_ADD_MEMBERSHIP: {
            struct ip_mreq mreq;
            if ((error = sockopt_get(sopt, &mreq, sizeof(mreq))) != 0) break;
            if (!is_multicast(mreq.imr_multiaddr)) {
                error = EINVAL;
                break;
            }
            struct ifnet* ifp = mreq.imr_interface.s_addr == INADDR_ANY ? route_ifp(mreq.imr_multiaddr)
                                                                        : ip_multicast_if(&mreq.imr_interface, nullptr);
            if (ifp == nullptr || (ifp->if_flags & IFF_MULTICAST) == 0) {
                error = EADDRNOTAVAIL;
                break;
            }
            for (u_int i = 0; i < imo->num_memberships; i++) {
                const struct in_multi* inm = imo->membership[i];
                if (inm->ifp == ifp && inm->addr.s_addr == mreq.imr_multiaddr.s_addr) {
                    error = EADDRINUSE;
                    break;
                }
            }
            if (error != 0) break;
            if (imo->num_memberships == IP_MAX_MEMBERSHIPS) {
                error = ETOOMANYREFS;
                break;
            }
            struct in_multi* inm = in_addmulti(&mreq.imr_multiaddr, ifp);
            if (inm == nullptr) {
                error = ENOBUFS;
                break;
            }
            imo->membership[imo->num_memberships++] = inm;
            break;
        }
        case IP_DROP_MEMBERSHIP: {
            struct ip_mreq mreq;
            if ((error = sockopt_get(sopt, &mreq, sizeof(mreq))) != 0) break;
            if (!is_multicast(mreq.imr_multiaddr)) {
                error = EINVAL;
                break;
            }
            struct ifnet* ifp = nullptr;
            if (mreq.imr_interface.s_addr != INADDR_ANY) {
                ifp = ip_multicast_if(&mreq.imr_interface, nullptr);
                if (ifp == nullptr) {
                    error = EADDRNOTAVAIL;
                    break;
                }
            }
            u_int i = 0;
            for (; i < imo->num_memberships; i++) {
                const struct in_multi* inm = imo->membership[i];
                if ((ifp == nullptr || inm->ifp == ifp) && inm->addr.s_addr == mreq.imr_multiaddr.s_addr) break;
            }
            if (i == imo->num_memberships) {
                error = EADDRNOTAVAIL;
                break;
            }
            in_delmulti(imo->membership[i]);
            for (; i + 1 < imo->num_memberships; i++) imo->membership[i] = imo->membership[i + 1];
            imo->membership[i] = nullptr;
            imo->num_memberships--;
            break;
        }
        default:
            error = EOPNOTSUPP;
            break;
    }

    if (imo_is_default(imo)) {
        kmem_intr_free(imo, sizeof(*imo));
        *imop = nullptr;
    }
    return error;
}

int ip_getmoptions(struct ip_moptions* imo, struct sockopt* sopt) {
    switch (sopt->sopt_name) {
        case IP_MULTICAST_IF: {
            struct in_addr addr = {INADDR_ANY};
            if (imo != nullptr && imo->multicast_ifp != nullptr) {
                if (imo->multicast_addr.s_addr != INADDR_ANY) {
                    addr = imo->multicast_addr;
                } else {
                    struct in_ifaddr* ia = in_get_ia_from_ifp(imo->multicast_ifp);
                    if (ia != nullptr) addr = ia->addr.sin_addr;
                }
            }
            return sockopt_set(sopt, &addr, sizeof(addr));
        }
        case IP_MULTICAST_TTL: {
            const uint8_t v = imo != nullptr ? imo->multicast_ttl : IP_DEFAULT_MULTICAST_TTL;
            return sockopt_set(sopt, &v, sizeof(v));
        }
        case IP_MULTICAST_LOOP: {
            const uint8_t v = imo != nullptr ? imo->multicast_loop : IP_DEFAULT_MULTICAST_LOOP;
            return sockopt_set(sopt, &v, sizeof(v));
        }
        default:
            return EOPNOTSUPP;
    }
}

void ip_freemoptions(struct ip_moptions* imo) {
    if (imo == nullptr) return;
    for (u_int i = 0; i < imo->num_memberships; i++) in_delmulti(imo->membership[i]);
    kmem_intr_free(imo, sizeof(*imo));
}

}  // extern "C"
