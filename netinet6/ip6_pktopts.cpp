// IPv6 packet options (sticky ones kept by the pcb, per-packet ones from
// control messages), multicast options and memberships, and the
// IPv6-level socket options of TCP, UDP and raw sockets.

#include "netinet6/ip6_pktopts.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/portalgo.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

// IANA protocol numbers. 41 is the number of IPv6 itself, which also serves as the socket option
// level.
constexpr int PROTO_TCP = 6;
constexpr int PROTO_ICMPV6 = 58;
constexpr int LEVEL_IPV6 = 41;

// An IPv6 extension header keeps its length in its second byte, in units of 8 bytes and not
// counting the first 8. A length byte of 2 gives (2 + 1) * 8 = 24 bytes, and 255 gives the maximum
// of 2048. At least two bytes must be readable at h.
inline size_t hdrlen_of(const void* h) { return (static_cast<size_t>(static_cast<const uint8_t*>(h)[1]) + 1) * 8; }

// The size handed to kmem_free is worked out again from the header's own length byte, so a stored
// header must not have that byte changed after dup_hdr allocated it. Setting h to null lets a
// second call pass harmlessly.
template <class T>
void free_hdr(T*& h) {
    if (h != nullptr) kmem_free(h, hdrlen_of(h));
    h = nullptr;
}

// Makes a private copy sized by the header's own length byte, so src must already be known to hold
// that many bytes. dst is overwritten without being freed, which is why setpktopt calls free_hdr
// first. On failure dst is left as it was.
template <class T>
int dup_hdr(T*& dst, const void* src) {
    const size_t len = hdrlen_of(src);
    void* p = kmem_alloc(len, KM_NONBLOCK);
    if (p == nullptr) return ENOBUFS;
    memcpy(p, src, len);
    dst = static_cast<T*>(p);
    return 0;
}

// The cached route goes together with the address it was looked up for; keeping it would send
// packets by way of the old next hop. The address was allocated with its sa_len as size, so the
// same field gives the size to free.
void free_nexthop(struct ip6_pktopts* o) {
    rtcache_free(&o->ip6po_nextroute);
    if (o->ip6po_nexthop != nullptr) kmem_free(o->ip6po_nexthop, o->ip6po_nexthop->sa_len);
    o->ip6po_nexthop = nullptr;
}

// Returns 0 when the credential may use the restricted options and an errno otherwise, so callers
// can pass the result straight on.
int privileged(kauth_cred_t cred) {
    return kauth_authorize_network(cred, KAUTH_NETWORK_ACTION16, KAUTH_REQ_NETWORK_ACTION16_REQ32, nullptr,
                                   nullptr, nullptr);
}

// Accepts exactly one int. The bytes come from a control message or a caller's buffer with no
// promise of alignment, hence the memcpy instead of a cast.
int get_int(const uint8_t* buf, int len, int* v) {
    if (len != static_cast<int>(sizeof(int))) return EINVAL;
    memcpy(v, buf, sizeof(int));
    return 0;
}

// A header option's value: (length byte + 1) * 8 bytes exactly.
bool header_len_ok(const uint8_t* buf, int len) {
    // The length byte is the second one, so fewer than two bytes cannot be measured. After that
    // the match must be exact: a length byte of 1 passes only with len 16. dup_hdr relies on this
    // check to stay inside buf.
    if (len < 2) return false;
    return static_cast<size_t>(len) == hdrlen_of(buf);
}

// Deep copy, so the two records can be freed independently. dst must come fresh from
// ip6_initpktopts: its pointers are overwritten without being freed, and the failure path frees
// whatever non-null pointers it finds there. The cached routes are not copied, so dst looks up its
// own.
int copypktopts(struct ip6_pktopts* dst, const struct ip6_pktopts* src) {
    dst->ip6po_hlim = src->ip6po_hlim;
    dst->ip6po_tclass = src->ip6po_tclass;
    dst->ip6po_flags = src->ip6po_flags;
    dst->ip6po_prefer_tempaddr = src->ip6po_prefer_tempaddr;
    if (src->ip6po_pktinfo != nullptr) {
        dst->ip6po_pktinfo = static_cast<struct in6_pktinfo*>(kmem_alloc(sizeof(struct in6_pktinfo), KM_NONBLOCK));
        if (dst->ip6po_pktinfo == nullptr) goto bad;
        *dst->ip6po_pktinfo = *src->ip6po_pktinfo;
    }
    if (src->ip6po_nexthop != nullptr) {
        const size_t l = src->ip6po_nexthop->sa_len;
        dst->ip6po_nexthop = static_cast<struct sockaddr*>(kmem_alloc(l, KM_NONBLOCK));
        if (dst->ip6po_nexthop == nullptr) goto bad;
        memcpy(dst->ip6po_nexthop, src->ip6po_nexthop, l);
    }
    if (src->ip6po_hbh != nullptr && dup_hdr(dst->ip6po_hbh, src->ip6po_hbh) != 0) goto bad;
    if (src->ip6po_dest1 != nullptr && dup_hdr(dst->ip6po_dest1, src->ip6po_dest1) != 0) goto bad;
    if (src->ip6po_dest2 != nullptr && dup_hdr(dst->ip6po_dest2, src->ip6po_dest2) != 0) goto bad;
    if (src->ip6po_rthdr != nullptr && dup_hdr(dst->ip6po_rthdr, src->ip6po_rthdr) != 0) goto bad;
    return 0;
bad:
    // Releases the parts copied so far and nulls their pointers. The dst record itself stays with
    // the caller.
    ip6_clearpktopts(dst, -1);
    return ENOBUFS;
}

// One option into opt; sticky: kept by the pcb; cmsg: from a control
// message of one packet.
int setpktopt(int optname, const uint8_t* buf, int len, struct ip6_pktopts* opt, kauth_cred_t cred, bool sticky,
              bool cmsg, int uproto) {
    int error;
    // Values are checked before opt is touched, so a refused one leaves the previous setting in
    // place. Only an allocation that fails after the old value was freed loses it, and the option
    // is then unset.
    switch (optname) {
    case IPV6_2292PKTINFO:
    case IPV6_PKTINFO: {
        if (len != static_cast<int>(sizeof(struct in6_pktinfo))) return EINVAL;
        struct in6_pktinfo pi;
        memcpy(&pi, buf, sizeof pi);
        // An all-zero record takes back the one already kept, so that neither interface nor source
        // address is forced any more. The older option name does not have this meaning.
        if (optname == IPV6_PKTINFO && opt->ip6po_pktinfo != nullptr && pi.ipi6_ifindex == 0 &&
            IN6_IS_ADDR_UNSPECIFIED(&pi.ipi6_addr)) {
            ip6_clearpktopts(opt, optname);
            return 0;
        }
        // On a TCP socket the sticky option may choose an interface but not a source address.
        if (optname == IPV6_PKTINFO && uproto == PROTO_TCP && sticky && !IN6_IS_ADDR_UNSPECIFIED(&pi.ipi6_addr))
            return EINVAL;
        // Index 0 means no interface was chosen; any other index must exist at this moment. Only
        // the number is stored, not the interface pointer.
        if (pi.ipi6_ifindex != 0 && if_byindex(pi.ipi6_ifindex) == nullptr) return ENXIO;
        if (opt->ip6po_pktinfo == nullptr) {
            opt->ip6po_pktinfo =
                static_cast<struct in6_pktinfo*>(kmem_alloc(sizeof(struct in6_pktinfo), KM_NONBLOCK));
            if (opt->ip6po_pktinfo == nullptr) return ENOBUFS;
        }
        *opt->ip6po_pktinfo = pi;
        return 0;
    }
    case IPV6_2292HOPLIMIT:
    case IPV6_HOPLIMIT: {
        // The newer hop limit option is meant for single packets. ip6_pcbopt passes sticky as
        // true, so setting it on the socket ends here with ENOPROTOOPT.
        if (optname == IPV6_HOPLIMIT && sticky) return ENOPROTOOPT;
        int v;
        // -1 stands for no choice, the same value ip6_initpktopts stores; 0 to 255 is what fits
        // the header's hop limit byte.
        if (get_int(buf, len, &v) != 0 || v < -1 || v > 255) return EINVAL;
        opt->ip6po_hlim = v;
        return 0;
    }
    case IPV6_2292NEXTHOP:
    case IPV6_NEXTHOP: {
        if ((error = privileged(cred)) != 0) return error;
        if (len == 0) {
            free_nexthop(opt);
            return 0;
        }
        // The first byte is the address's claimed length and must lie within the buffer. Together
        // with the exact size test below, this guarantees that the memcpy into sa6 reads only
        // bytes the caller supplied.
        if (len < static_cast<int>(sizeof(struct sockaddr)) || len < buf[0]) return EINVAL;
        if (buf[1] != AF_INET6) return EAFNOSUPPORT;
        if (buf[0] != sizeof(struct sockaddr_in6)) return EINVAL;
        struct sockaddr_in6 sa6;
        memcpy(&sa6, buf, sizeof sa6);
        if (IN6_IS_ADDR_UNSPECIFIED(&sa6.sin6_addr) || IN6_IS_ADDR_MULTICAST(&sa6.sin6_addr)) return EINVAL;
        // The zone is embedded in the local copy, and the old next hop is freed only after this
        // has succeeded, so a bad scope does not cost the socket its current setting.
        if ((error = sa6_embedscope(&sa6, ip6_use_defzone)) != 0) return error;
        free_nexthop(opt);
        opt->ip6po_nexthop = static_cast<struct sockaddr*>(kmem_alloc(sizeof sa6, KM_NONBLOCK));
        if (opt->ip6po_nexthop == nullptr) return ENOBUFS;
        memcpy(opt->ip6po_nexthop, &sa6, sizeof sa6);
        return 0;
    }
    case IPV6_2292HOPOPTS:
    case IPV6_HOPOPTS: {
        if ((error = privileged(cred)) != 0) return error;
        if (len == 0) {
            free_hdr(opt->ip6po_hbh);
            return 0;
        }
        if (!header_len_ok(buf, len)) return EINVAL;
        free_hdr(opt->ip6po_hbh);
        return dup_hdr(opt->ip6po_hbh, buf);
    }
    case IPV6_2292DSTOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDRDSTOPTS: {
        if ((error = privileged(cred)) != 0) return error;
        struct ip6_dest** slot;
        if (optname == IPV6_RTHDRDSTOPTS) {
            slot = &opt->ip6po_dest1;
        } else if (optname == IPV6_DSTOPTS) {
            slot = &opt->ip6po_dest2;
        } else {
            // The older numbering has one name for both destination option headers, so the slot
            // depends on what is already there: without a routing header it is the one placed
            // before it, otherwise the one for the final destination. The order of messages in a
            // control buffer therefore matters.
            slot = opt->ip6po_rthdr == nullptr ? &opt->ip6po_dest1 : &opt->ip6po_dest2;
        }
        if (len == 0) {
            free_hdr(*slot);
            return 0;
        }
        if (!header_len_ok(buf, len)) return EINVAL;
        free_hdr(*slot);
        return dup_hdr(*slot, buf);
    }
    case IPV6_2292RTHDR:
    case IPV6_RTHDR: {
        if (len == 0) {
            free_hdr(opt->ip6po_rthdr);
            // The cached route belongs to the routing header, so removing or replacing the header
            // must drop it too.
            rtcache_free(&opt->ip6po_route);
            return 0;
        }
        // The type and segment count sit in bytes 2 and 3, so four bytes are needed before they
        // can be read. A length byte of 4 means 40 bytes, which is 8 of fixed header plus two
        // 16-byte addresses, and byte 3 must then be 2.
        if (len < 4 || !header_len_ok(buf, len)) return EINVAL;
        // Type 0: an even, non-zero length byte and one segment per address.
        if (buf[2] != 0 || buf[1] == 0 || (buf[1] & 1) != 0 || buf[3] != buf[1] / 2) return EINVAL;
        free_hdr(opt->ip6po_rthdr);
        rtcache_free(&opt->ip6po_route);
        return dup_hdr(opt->ip6po_rthdr, buf);
    }
    case IPV6_USE_MIN_MTU: {
        int v;
        if (get_int(buf, len, &v) != 0 || v < -1 || v > 1) return EINVAL;
        opt->ip6po_minmtu = v;
        return 0;
    }
    case IPV6_TCLASS_BYTE:
        if (len != 1) return EINVAL;
        opt->ip6po_tclass = buf[0];
        return 0;
    case IPV6_TCLASS: {
        int v;
        if (get_int(buf, len, &v) != 0 || v < -1 || v > 255) return EINVAL;
        opt->ip6po_tclass = v;
        return 0;
    }
    case IPV6_DONTFRAG: {
        int v;
        if (get_int(buf, len, &v) != 0) return EINVAL;
        // TCP sockets get success whatever value they pass, but the flag stays off for them.
        if (uproto == PROTO_TCP || v == 0) {
            opt->ip6po_flags &= ~IP6PO_DONTFRAG;
        } else {
            opt->ip6po_flags |= IP6PO_DONTFRAG;
        }
        return 0;
    }
    case IPV6_PREFER_TEMPADDR: {
        int v;
        if (get_int(buf, len, &v) != 0 || v < -1 || v > 1) return EINVAL;
        opt->ip6po_prefer_tempaddr = v;
        return 0;
    }
    default:
        (void)cmsg;
        return ENOPROTOOPT;
    }
}

// The reply of a sticky option: the header, the record or empty.
int getpcbopt(const struct ip6_pktopts* opt, int optname, struct sockopt* sopt) {
    // An option that is not set leaves p null and len 0, so the reply is empty rather than an
    // error. opt may be null when the socket never set any option; the fallback values then match
    // those of ip6_initpktopts.
    const void* p = nullptr;
    size_t len = 0;
    // Declared outside the switch because p may still point to it when sockopt_set copies the
    // reply at the end.
    struct in6_pktinfo null_pktinfo = {};
    int v;
    switch (optname) {
    case IPV6_PKTINFO:
        p = opt != nullptr && opt->ip6po_pktinfo != nullptr ? opt->ip6po_pktinfo : &null_pktinfo;
        len = sizeof(struct in6_pktinfo);
        break;
    case IPV6_TCLASS:
        v = opt != nullptr ? opt->ip6po_tclass : -1;
        return sockopt_setint(sopt, v);
    case IPV6_HOPOPTS:
        if (opt != nullptr && opt->ip6po_hbh != nullptr) p = opt->ip6po_hbh, len = hdrlen_of(p);
        break;
    case IPV6_RTHDR:
        if (opt != nullptr && opt->ip6po_rthdr != nullptr) p = opt->ip6po_rthdr, len = hdrlen_of(p);
        break;
    case IPV6_RTHDRDSTOPTS:
        if (opt != nullptr && opt->ip6po_dest1 != nullptr) p = opt->ip6po_dest1, len = hdrlen_of(p);
        break;
    case IPV6_DSTOPTS:
        if (opt != nullptr && opt->ip6po_dest2 != nullptr) p = opt->ip6po_dest2, len = hdrlen_of(p);
        break;
    case IPV6_NEXTHOP:
        if (opt != nullptr && opt->ip6po_nexthop != nullptr) p = opt->ip6po_nexthop, len = opt->ip6po_nexthop->sa_len;
        break;
    case IPV6_USE_MIN_MTU:
        return sockopt_setint(sopt, opt != nullptr ? opt->ip6po_minmtu : IP6PO_MINMTU_MCASTONLY);
    case IPV6_DONTFRAG:
        return sockopt_setint(sopt, opt != nullptr && (opt->ip6po_flags & IP6PO_DONTFRAG) != 0 ? 1 : 0);
    case IPV6_PREFER_TEMPADDR:
        return sockopt_setint(sopt, opt != nullptr ? opt->ip6po_prefer_tempaddr : -1);
    default:
        return ENOPROTOOPT;
    }
    return sockopt_set(sopt, p, len);
}

// The multicast record is created on first use, so a null in6p->moptions means all defaults. error
// is written only on failure. The zeroed allocation gives no interface and an empty membership
// list, which leaves only the hop limit and the loop flag to fill in.
struct ip6_moptions* moptions_of(struct in6pcb* in6p, int* error) {
    if (in6p->moptions != nullptr) return in6p->moptions;
    auto* im6o = static_cast<struct ip6_moptions*>(kmem_zalloc(sizeof(struct ip6_moptions), KM_NONBLOCK));
    if (im6o == nullptr) {
        *error = ENOBUFS;
        return nullptr;
    }
    im6o->im6o_multicast_hlim = static_cast<uint8_t>(ip6_defmcasthlim);
    im6o->im6o_multicast_loop = IPV6_DEFAULT_MULTICAST_LOOP;
    in6p->moptions = im6o;
    return im6o;
}

// A record back at the state of a new one is not worth keeping.
void moptions_trim(struct in6pcb* in6p) {
    struct ip6_moptions* im6o = in6p->moptions;
    if (im6o == nullptr) return;
    if (im6o->im6o_multicast_ifp == nullptr && im6o->im6o_multicast_hlim == ip6_defmcasthlim &&
        im6o->im6o_multicast_loop == IPV6_DEFAULT_MULTICAST_LOOP && im6o->im6o_memberships.lh_first == nullptr) {
        kmem_free(im6o, sizeof *im6o);
        in6p->moptions = nullptr;
    }
}

using mships = ilist<&in6_multi_mship::link>;

int setmoption(struct in6pcb* in6p, int optname, const struct sockopt* sopt) {
    int error = 0;
    struct ip6_moptions* im6o = moptions_of(in6p, &error);
    if (im6o == nullptr) return error;
    // The cases leave by break and not by return, so that moptions_trim runs on every outcome.
    // ctl_set passes only the five names handled here.
    switch (optname) {
    case IPV6_MULTICAST_IF: {
        uint32_t idx;
        if ((error = sockopt_get(sopt, &idx, sizeof idx)) != 0) break;
        // Index 0 takes back the choice of interface.
        if (idx == 0) {
            im6o->im6o_multicast_ifp = nullptr;
            break;
        }
        struct ifnet* ifp = if_byindex(idx);
        if (ifp == nullptr) {
            error = ENXIO;
        } else if ((ifp->if_flags & IFF_MULTICAST) == 0) {
            error = EADDRNOTAVAIL;
        } else {
            im6o->im6o_multicast_ifp = ifp;
        }
        break;
    }
    case IPV6_MULTICAST_HOPS: {
        int v;
        if ((error = sockopt_getint(sopt, &v)) != 0) break;
        if (v < -1 || v > 255) {
            error = EINVAL;
        } else {
            // -1 asks for the system default, which is stored as its present value and not as a
            // marker.
            im6o->im6o_multicast_hlim = static_cast<uint8_t>(v == -1 ? ip6_defmcasthlim : v);
        }
        break;
    }
    case IPV6_MULTICAST_LOOP: {
        // Read as unsigned, so a single comparison also refuses negative input: -1 arrives as
        // 4294967295.
        u_int v;
        if ((error = sockopt_get(sopt, &v, sizeof v)) != 0) break;
        if (v > 1) {
            error = EINVAL;
        } else {
            im6o->im6o_multicast_loop = static_cast<uint8_t>(v);
        }
        break;
    }
    case IPV6_JOIN_GROUP: {
        struct ipv6_mreq mreq;
        if ((error = sockopt_get(sopt, &mreq, sizeof mreq)) != 0) break;
        // The unspecified address is not a multicast address, but a privileged caller may join
        // with it. Others get EACCES, not the EINVAL given for an ordinary unicast address.
        if (IN6_IS_ADDR_UNSPECIFIED(&mreq.ipv6mr_multiaddr)) {
            if (kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_ACTION16, KAUTH_REQ_NETWORK_ACTION16_REQ36,
                                        nullptr, nullptr, nullptr) != 0) {
                error = EACCES;
                break;
            }
        } else if (!IN6_IS_ADDR_MULTICAST(&mreq.ipv6mr_multiaddr)) {
            error = EINVAL;
            break;
        }
        struct ifnet* ifp;
        // With no interface named, the route toward the group decides. The interface pointer has
        // to be read before rtcache_free, because the route entry belongs to the cache being
        // released.
        if (mreq.ipv6mr_interface == 0) {
            struct route_cache ro = {};
            struct sockaddr_in6 dst = {};
            dst.sin6_len = sizeof dst;
            dst.sin6_family = AF_INET6;
            dst.sin6_addr = mreq.ipv6mr_multiaddr;
            int hit;
            struct rtentry* rt = rtcache_lookup2(&ro, reinterpret_cast<const struct sockaddr*>(&dst), 1, &hit);
            ifp = rt != nullptr ? rt->rt_ifp : nullptr;
            rtcache_free(&ro);
            if (ifp == nullptr) {
                error = EADDRNOTAVAIL;
                break;
            }
        } else {
            ifp = if_byindex(mreq.ipv6mr_interface);
            if (ifp == nullptr) {
                error = ENXIO;
                break;
            }
        }
        // in6_setscope writes the interface's zone into the address. It must run before the
        // duplicate check and the join, as the stored memberships carry their addresses in that
        // form.
        if ((ifp->if_flags & IFF_MULTICAST) == 0 || in6_setscope(&mreq.ipv6mr_multiaddr, ifp, nullptr) != 0) {
            error = EADDRNOTAVAIL;
            break;
        }
        // A duplicate means the same group on the same interface; the same group on another
        // interface is a separate membership. The break inside leaves only this loop, so error is
        // tested again right after it.
        for (struct in6_multi_mship* imm : mships(im6o->im6o_memberships.lh_first)) {
            if (imm->multi != nullptr && imm->multi->ifp == ifp &&
                memcmp(&imm->multi->addr, &mreq.ipv6mr_multiaddr, sizeof(struct in6_addr)) == 0) {
                error = EADDRINUSE;
                break;
            }
        }
        if (error != 0) break;
        // A null result means the join failed, and the code returned is then whatever
        // in6_joingroup stored in error. On success the membership belongs to this socket's list
        // until it leaves the group or ip6_freemoptions runs.
        struct in6_multi_mship* imm = in6_joingroup(ifp, &mreq.ipv6mr_multiaddr, &error, 0);
        if (imm != nullptr) {
            error = 0;
            mships(im6o->im6o_memberships.lh_first).insert_head(imm);
        }
        break;
    }
    case IPV6_LEAVE_GROUP: {
        struct ipv6_mreq mreq;
        if ((error = sockopt_get(sopt, &mreq, sizeof mreq)) != 0) break;
        struct ifnet* ifp = nullptr;
        if (mreq.ipv6mr_interface != 0) {
            ifp = if_byindex(mreq.ipv6mr_interface);
            if (ifp == nullptr) {
                error = ENXIO;
                break;
            }
            if (in6_setscope(&mreq.ipv6mr_multiaddr, ifp, nullptr) != 0) {
                error = EADDRNOTAVAIL;
                break;
            }
        } else {
            // Without an interface the zone comes from the default zone setting instead, so that
            // the address can still match the embedded form kept in the list.
            struct sockaddr_in6 sa6 = {};
            sa6.sin6_len = sizeof sa6;
            sa6.sin6_family = AF_INET6;
            sa6.sin6_addr = mreq.ipv6mr_multiaddr;
            if ((error = sa6_embedscope(&sa6, ip6_use_defzone)) != 0) break;
            mreq.ipv6mr_multiaddr = sa6.sin6_addr;
        }
        struct in6_multi_mship* found = nullptr;
        for (struct in6_multi_mship* imm : mships(im6o->im6o_memberships.lh_first)) {
            if (imm->multi == nullptr) continue;
            // Without an interface the first match wins, and joins insert at the head. A group
            // with no zone in its address, joined on one interface and then on a second, is left
            // on the second one first.
            if ((ifp == nullptr || imm->multi->ifp == ifp) &&
                memcmp(&imm->multi->addr, &mreq.ipv6mr_multiaddr, sizeof(struct in6_addr)) == 0) {
                found = imm;
                break;
            }
        }
        if (found == nullptr) {
            error = EADDRNOTAVAIL;
            break;
        }
        // Unlink before handing the record over, since it must not be touched once in6_leavegroup
        // has it.
        mships(im6o->im6o_memberships.lh_first).remove(found);
        in6_leavegroup(found);
        break;
    }
    }
    moptions_trim(in6p);
    return error;
}

// Reading never allocates: a missing record is answered with the same defaults that moptions_of
// would fill in. Joining and leaving have no value to read and end in EOPNOTSUPP.
int getmoption(const struct in6pcb* in6p, int optname, struct sockopt* sopt) {
    const struct ip6_moptions* im6o = in6p->moptions;
    switch (optname) {
    case IPV6_MULTICAST_IF: {
        const uint32_t idx = im6o != nullptr && im6o->im6o_multicast_ifp != nullptr
                                 ? im6o->im6o_multicast_ifp->if_index
                                 : 0;
        return sockopt_set(sopt, &idx, sizeof idx);
    }
    case IPV6_MULTICAST_HOPS:
        return sockopt_setint(sopt, im6o != nullptr ? im6o->im6o_multicast_hlim : ip6_defmcasthlim);
    case IPV6_MULTICAST_LOOP: {
        const u_int v = im6o != nullptr ? im6o->im6o_multicast_loop : IPV6_DEFAULT_MULTICAST_LOOP;
        return sockopt_set(sopt, &v, sizeof v);
    }
    default:
        return EOPNOTSUPP;
    }
}

// Flag options: the bit each sets and whether asking needs privilege.
struct flag_opt {
    int name;
    uint32_t bits;
    bool priv;
};
// An entry may set more than one bit. The older destination option name covers both headers, so it
// reads back as 1 when either bit is on, even if only one of the newer options was set.
constexpr flag_opt kFlagOpts[] = {
    {IPV6_2292PKTINFO, IN6PCBF_RECV_PKTINFO, false},
    {IPV6_2292HOPLIMIT, IN6PCBF_RECV_HOPLIMIT, false},
    {IPV6_2292HOPOPTS, IN6PCBF_RECV_HOPOPTS, true},
    {IPV6_2292DSTOPTS, IN6PCBF_RECV_DSTOPTS | IN6PCBF_RECV_RTHDRDSTOPTS, true},
    {IPV6_2292RTHDR, IN6PCBF_RECV_RTHDR, false},
    {IPV6_V6ONLY, IN6PCBF_V6ONLY, false},
    // Binding to addresses that are not ours lets a user send with any
    // source: as privileged as the options that reveal others' headers.
    {IPV6_ANY_LOCAL, IN6PCBF_ANY_LOCAL, true},
    {IPV6_RECVPKTINFO, IN6PCBF_RECV_PKTINFO, false},
    {IPV6_RECVHOPLIMIT, IN6PCBF_RECV_HOPLIMIT, false},
    {IPV6_RECVRTHDR, IN6PCBF_RECV_RTHDR, false},
    {IPV6_RECVHOPOPTS, IN6PCBF_RECV_HOPOPTS, true},
    {IPV6_RECVDSTOPTS, IN6PCBF_RECV_DSTOPTS, true},
    {IPV6_RECVRTHDRDSTOPTS, IN6PCBF_RECV_RTHDRDSTOPTS, true},
    {IPV6_RECVPATHMTU, IN6PCBF_MTU_NOTIFY, false},
    {IPV6_RECVTCLASS, IN6PCBF_RECV_TCLASS, false},
};

// Returns null for names that are not plain on/off flags, which sends ctl_set and ctl_get on to
// their switches. The pointer refers to the static table and stays valid.
const flag_opt* flag_opt_of(int name) {
    for (const flag_opt& f : kFlagOpts) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// A range test, so it depends on the numeric order of the option names; renumbering them changes
// what matches.
bool is_2292_name(int n) { return n >= IPV6_2292PKTINFO && n <= IPV6_2292RTHDR; }

// Options refused while the socket uses the older numbering.
bool refused_in_2292(int n) {
    return (n >= IPV6_RTHDRDSTOPTS && n <= IPV6_RECVRTHDRDSTOPTS) || n == IPV6_PKTINFO || n == IPV6_HOPLIMIT ||
           (n >= IPV6_NEXTHOP && n <= IPV6_RTHDR) || n == IPV6_RECVTCLASS;
}

// Replaces the whole set of sticky options with the ones in a control buffer. The previous options
// are dropped before the new ones are parsed, so after a failure the socket has none, and an empty
// buffer is the way to remove them all.
int set_pktoptions(struct in6pcb* in6p, const struct sockopt* sopt, int uproto) {
    struct ip6_pktopts* opt = in6p->output_options;
    if (opt != nullptr) {
        ip6_clearpktopts(opt, -1);
    } else {
        opt = static_cast<struct ip6_pktopts*>(kmem_alloc(sizeof *opt, KM_NONBLOCK));
        if (opt == nullptr) return ENOBUFS;
    }
    // Needed for the reused record as well, because ip6_clearpktopts leaves the flags and some of
    // the integer settings alone.
    ip6_initpktopts(opt);
    // Detached while being filled, so that the error paths can free opt without leaving a dangling
    // pointer in the pcb.
    in6p->output_options = nullptr;
    if (sopt->sopt_size == 0) {
        kmem_free(opt, sizeof *opt);
        return 0;
    }
    struct mbuf* m = sockopt_getmbuf(sopt);
    if (m == nullptr) {
        kmem_free(opt, sizeof *opt);
        return ENOBUFS;
    }
    const int error = ip6_setpktopts(m, opt, nullptr, kauth_cred_get(), uproto);
    m_freem(m);
    if (error != 0) {
        // A parse error can come after some messages were already applied, so their allocations
        // are released before the record itself.
        ip6_clearpktopts(opt, -1);
        kmem_free(opt, sizeof *opt);
        return error;
    }
    in6p->output_options = opt;
    return 0;
}

int ctl_set(struct socket* so, struct in6pcb* in6p, struct sockopt* sopt) {
    const int name = sopt->sopt_name;
    const int uproto = so->so_proto->pr_protocol;
    int v = 0;
    int error;
    // Once a socket has used one of the older flag options, the newer counterparts are refused, so
    // the two numberings do not mix on one socket.
    if ((in6p->flags & IN6PCBF_RFC2292) != 0 && refused_in_2292(name)) return EINVAL;
    if (const flag_opt* f = flag_opt_of(name)) {
        if ((error = sockopt_getint(sopt, &v)) != 0) return error;
        // Privilege is needed to turn such an option off as well as on, since v is not looked at
        // here.
        if (f->priv && (error = privileged(kauth_cred_get())) != 0) return name == IPV6_ANY_LOCAL ? EPERM : error;
        // Only a socket that is still unbound, with no local port and no local address, may change
        // this.
        if (name == IPV6_V6ONLY && (in6p->local_port != 0 || !IN6_IS_ADDR_UNSPECIFIED(&in6pcb_laddr(in6p))))
            return EINVAL;
        // Accepted on TCP without setting the bit, so the caller sees success and reads back 0.
        if (name == IPV6_RECVPATHMTU && uproto == PROTO_TCP) return 0;
        // Happens even when v is 0: merely naming an older option moves the socket to the older
        // numbering.
        if (is_2292_name(name)) in6p->flags |= IN6PCBF_RFC2292;
        if (v != 0) {
            in6p->flags |= f->bits;
        } else {
            in6p->flags &= ~f->bits;
        }
        return 0;
    }
    switch (name) {
    case IPV6_UNICAST_HOPS:
        if ((error = sockopt_getint(sopt, &v)) != 0) return error;
        if (v < -1 || v > 255) return EINVAL;
        in6p->hop_limit = v;
        return 0;
    case IPV6_MULTICAST_IF:
    case IPV6_MULTICAST_HOPS:
    case IPV6_MULTICAST_LOOP:
    case IPV6_JOIN_GROUP:
    case IPV6_LEAVE_GROUP:
        return setmoption(in6p, name, sopt);
    case IPV6_PORTRANGE:
        if ((error = sockopt_getint(sopt, &v)) != 0) return error;
        switch (v) {
        case IPV6_PORTRANGE_DEFAULT:
            // At most one of the two range bits is set at a time, so each choice clears the other;
            // the default is both clear.
            in6p->flags &= ~(IN6PCBF_LOW_PORT | IN6PCBF_HIGH_PORT);
            return 0;
        case IPV6_PORTRANGE_HIGH:
            in6p->flags = (in6p->flags & ~IN6PCBF_LOW_PORT) | IN6PCBF_HIGH_PORT;
            return 0;
        case IPV6_PORTRANGE_LOW:
            in6p->flags = (in6p->flags & ~IN6PCBF_HIGH_PORT) | IN6PCBF_LOW_PORT;
            return 0;
        default:
            return EINVAL;
        }
    case IPV6_PORTALGO:
        if ((error = sockopt_getint(sopt, &v)) != 0) return error;
        return portalgo_algo_index_select(&in6p->head, v);
    case IPV6_2292PKTOPTIONS:
        return set_pktoptions(in6p, sopt, uproto);
    case IPV6_RTHDRDSTOPTS:
    case IPV6_PKTINFO:
    case IPV6_NEXTHOP:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR: {
        const size_t len = sopt->sopt_size;
        // A zero length leaves buf null, which setpktopt takes as a request to remove the option,
        // or refuses for the packet info record, without reading the buffer. The value is copied
        // by setpktopt, so buf can be freed right after the call.
        uint8_t* buf = nullptr;
        if (len > 0) {
            buf = static_cast<uint8_t*>(kmem_alloc(len, KM_NONBLOCK));
            if (buf == nullptr) return ENOBUFS;
            memcpy(buf, sopt->sopt_data, len);
        }
        error = ip6_pcbopt(name, buf, static_cast<int>(len), &in6p->output_options, kauth_cred_get(), uproto);
        if (buf != nullptr) kmem_free(buf, len);
        return error;
    }
    case IPV6_USE_MIN_MTU:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
    case IPV6_PREFER_TEMPADDR:
    case IPV6_HOPLIMIT:
        // The int is passed on as raw bytes. Its range is checked in setpktopt, the same code that
        // handles control messages.
        if ((error = sockopt_getint(sopt, &v)) != 0) return error;
        return ip6_pcbopt(name, reinterpret_cast<const uint8_t*>(&v), sizeof v, &in6p->output_options,
                          kauth_cred_get(), uproto);
    case IPV6_TCLASS_BYTE: {
        uint8_t b;
        if ((error = sockopt_get(sopt, &b, sizeof b)) != 0) return error;
        return ip6_pcbopt(name, &b, 1, &in6p->output_options, kauth_cred_get(), uproto);
    }
    default:
        return ENOPROTOOPT;
    }
}

int ctl_get(struct socket* so, struct in6pcb* in6p, struct sockopt* sopt) {
    const int name = sopt->sopt_name;
    if (const flag_opt* f = flag_opt_of(name)) return sockopt_setint(sopt, (in6p->flags & f->bits) != 0 ? 1 : 0);
    switch (name) {
    case IPV6_UNICAST_HOPS:
        return sockopt_setint(sopt, in6p->hop_limit);
    case IPV6_MULTICAST_IF:
    case IPV6_MULTICAST_HOPS:
    case IPV6_MULTICAST_LOOP:
    case IPV6_JOIN_GROUP:
    case IPV6_LEAVE_GROUP:
        return getmoption(in6p, name, sopt);
    case IPV6_PORTRANGE:
        return sockopt_setint(sopt, (in6p->flags & IN6PCBF_HIGH_PORT) != 0  ? IPV6_PORTRANGE_HIGH
                                    : (in6p->flags & IN6PCBF_LOW_PORT) != 0 ? IPV6_PORTRANGE_LOW
                                                                           : IPV6_PORTRANGE_DEFAULT);
    case IPV6_PORTALGO:
        return sockopt_setint(sopt, in6p->head.port_algo);
    case IPV6_2292PKTOPTIONS:
        return 0;
    case IPV6_PATHMTU: {
        // The path MTU is that of the route to the peer, so there must be a peer.
        if ((so->so_state & SS_ISCONNECTED) == 0) return ENOTCONN;
        struct sockaddr_in6 dst = {};
        dst.sin6_len = sizeof dst;
        dst.sin6_family = AF_INET6;
        dst.sin6_addr = in6pcb_faddr(in6p);
        int hit;
        (void)rtcache_lookup2(&in6p->route, reinterpret_cast<const struct sockaddr*>(&dst), 1, &hit);
        u_long mtu = 0;
        const int error = ip6_getpmtu(&in6p->route, &in6p->route, nullptr, &dst.sin6_addr, &mtu, nullptr);
        if (error != 0) return error;
        // Interfaces can report more than an IPv6 packet with a 16-bit length can use, so the
        // answer is capped at 65535.
        if (mtu > IPV6_MAXPACKET) mtu = IPV6_MAXPACKET;
        struct ip6_mtuinfo info = {};
        info.ip6m_mtu = static_cast<uint32_t>(mtu);
        return sockopt_set(sopt, &info, sizeof info);
    }
    case IPV6_RTHDRDSTOPTS:
    case IPV6_PKTINFO:
    case IPV6_NEXTHOP:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR:
    case IPV6_USE_MIN_MTU:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
    case IPV6_PREFER_TEMPADDR:
        return getpcbopt(in6p->output_options, name, sopt);
    case IPV6_TCLASS_BYTE:
        return EINVAL;
    default:
        return ENOPROTOOPT;
    }
}

}  // namespace

extern "C" {

// Overwrites the pointers without freeing them, so it is only for a new record or one that
// ip6_clearpktopts has emptied. -1 marks a value as unset, because 0 is a valid hop limit and
// traffic class.
void ip6_initpktopts(struct ip6_pktopts* opt) {
    memset(opt, 0, sizeof *opt);
    opt->ip6po_hlim = -1;
    opt->ip6po_tclass = -1;
    opt->ip6po_minmtu = IP6PO_MINMTU_MCASTONLY;
    opt->ip6po_prefer_tempaddr = -1;
}

// optname -1 clears every option handled here; a name clears just that one. Pointers become null,
// so repeated calls are harmless. The record itself is not freed; ip6_freepcbopts does that.
void ip6_clearpktopts(struct ip6_pktopts* opt, int optname) {
    if (opt == nullptr) return;
    if (optname == -1 || optname == IPV6_PKTINFO) {
        if (opt->ip6po_pktinfo != nullptr) kmem_free(opt->ip6po_pktinfo, sizeof(struct in6_pktinfo));
        opt->ip6po_pktinfo = nullptr;
    }
    if (optname == -1 || optname == IPV6_HOPLIMIT) opt->ip6po_hlim = -1;
    if (optname == -1 || optname == IPV6_TCLASS) opt->ip6po_tclass = -1;
    if (optname == -1 || optname == IPV6_NEXTHOP) free_nexthop(opt);
    if (optname == -1 || optname == IPV6_HOPOPTS) free_hdr(opt->ip6po_hbh);
    if (optname == -1 || optname == IPV6_RTHDRDSTOPTS) free_hdr(opt->ip6po_dest1);
    if (optname == -1 || optname == IPV6_RTHDR) {
        free_hdr(opt->ip6po_rthdr);
        rtcache_free(&opt->ip6po_route);
    }
    if (optname == -1 || optname == IPV6_DSTOPTS) free_hdr(opt->ip6po_dest2);
}

// Builds the options of one packet. opt is initialised here, so it must not hold allocations on
// entry. An error can leave earlier messages applied, so the caller has to run ip6_clearpktopts on
// opt after failure as well as after use.
int ip6_setpktopts(struct mbuf* control, struct ip6_pktopts* opt, struct ip6_pktopts* stickyopt, kauth_cred_t cred,
                   int uproto) {
    if (control == nullptr || opt == nullptr) return EINVAL;
    ip6_initpktopts(opt);
    if (stickyopt != nullptr) {
        // The sticky options come first and the messages are applied on top, so a packet can
        // override the socket's settings without changing them.
        const int error = copypktopts(opt, stickyopt);
        if (error != 0) return error;
    }
    // The messages are walked with a plain pointer, so they must all lie in one mbuf.
    if (control->m_next != nullptr) return EINVAL;
    const uint8_t* p = mtod(control, const uint8_t*);
    int left = control->m_len;
    while (left > 0) {
        if (left < static_cast<int>(CMSG_HDRSZ)) return EINVAL;
        struct cmsghdr cm;
        memcpy(&cm, p, sizeof cm);
        // The length includes the message header, so it can be neither shorter than that header
        // nor longer than what is left. This also keeps step above zero, so the loop always
        // advances.
        if (cm.cmsg_len == 0 || cm.cmsg_len > static_cast<socklen_t>(left) || cm.cmsg_len < CMSG_HDRSZ)
            return EINVAL;
        if (cm.cmsg_level == LEVEL_IPV6) {
            const int error = setpktopt(cm.cmsg_type, p + CMSG_HDRSZ, static_cast<int>(cm.cmsg_len - CMSG_HDRSZ),
                                        opt, cred, false, true, uproto);
            if (error != 0) return error;
        }
        // Messages start at aligned offsets, but the last one may come without its padding. With
        // 8-byte alignment, a length of 20 gives a step of 24; if only 20 bytes are left, that
        // ends the walk rather than being an error.
        const int step = static_cast<int>(__CMSG_ALIGN(cm.cmsg_len));
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return 0;
}

int ip6_pcbopt(int optname, const uint8_t* buf, int len, struct ip6_pktopts** pktopt, kauth_cred_t cred,
               int uproto) {
    // The record is created before the option is checked. If the option is then refused, the pcb
    // keeps a record of defaults, which behaves the same as having none.
    if (*pktopt == nullptr) {
        *pktopt = static_cast<struct ip6_pktopts*>(kmem_alloc(sizeof(struct ip6_pktopts), KM_NONBLOCK));
        if (*pktopt == nullptr) return ENOBUFS;
        ip6_initpktopts(*pktopt);
    }
    // Names of the older numbering cannot be set one at a time as sticky options; the socket call
    // for them goes through set_pktoptions.
    if (optname >= IPV6_2292PKTINFO && optname <= IPV6_2292PKTOPTIONS) return ENOPROTOOPT;
    return setpktopt(optname, buf, len, *pktopt, cred, true, false, uproto);
}

// Null is returned both for a null src and for a failed allocation, so a caller that must tell
// them apart has to check src. Even with MBUF_WAIT a failure is possible, because only the record
// itself is allocated with sleeping allowed and its parts are not.
struct ip6_pktopts* ip6_copypktopts(const struct ip6_pktopts* src, int canwait) {
    if (src == nullptr) return nullptr;
    auto* dst = static_cast<struct ip6_pktopts*>(
        kmem_alloc(sizeof(struct ip6_pktopts), canwait == MBUF_WAIT ? KM_SLEEPOK : KM_NONBLOCK));
    if (dst == nullptr) return nullptr;
    ip6_initpktopts(dst);
    if (copypktopts(dst, src) != 0) {
        // copypktopts has already released the parts it copied, so only the record remains.
        kmem_free(dst, sizeof *dst);
        return nullptr;
    }
    return dst;
}

void ip6_freepcbopts(struct ip6_pktopts* opt) {
    if (opt == nullptr) return;
    ip6_clearpktopts(opt, -1);
    kmem_free(opt, sizeof *opt);
}

void ip6_freemoptions(struct ip6_moptions* im6o) {
    if (im6o == nullptr) return;
    mships list(im6o->im6o_memberships.lh_first);
    // The head is read again on each pass, as the record just removed must not be used to find the
    // next one.
    while (struct in6_multi_mship* imm = im6o->im6o_memberships.lh_first) {
        list.remove(imm);
        in6_leavegroup(imm);
    }
    kmem_free(im6o, sizeof *im6o);
}

int ip6_ctloutput(int op, struct socket* so, struct sockopt* sopt) {
    // Requests other than get and set are not for this layer and count as success.
    if (op != PRCO_SETOPT && op != PRCO_GETOPT) return 0;
    struct in6pcb* in6p = sotoin6pcb(so);
    if (in6p == nullptr) return EINVAL;
    if (sopt->sopt_level != LEVEL_IPV6) return ENOPROTOOPT;
    if (op == PRCO_SETOPT) {
        // The path MTU can be read but not set, and the older next hop name is refused in both
        // directions. The hop limit, refused for reading below, has no sticky value to report.
        if (sopt->sopt_name == IPV6_2292NEXTHOP || sopt->sopt_name == IPV6_PATHMTU) return ENOPROTOOPT;
        return ctl_set(so, in6p, sopt);
    }
    if (sopt->sopt_name == IPV6_2292NEXTHOP || sopt->sopt_name == IPV6_HOPLIMIT) return ENOPROTOOPT;
    return ctl_get(so, in6p, sopt);
}

int ip6_raw_ctloutput(int op, struct socket* so, struct sockopt* sopt) {
    struct in6pcb* in6p = sotoin6pcb(so);
    if (in6p == nullptr) return EINVAL;
    if (sopt->sopt_level != LEVEL_IPV6 || sopt->sopt_name != IPV6_CHECKSUM) return ENOPROTOOPT;
    const bool icmp6 = so->so_proto->pr_protocol == PROTO_ICMPV6;
    if (op == PRCO_SETOPT) {
        int v;
        const int error = sockopt_getint(sopt, &v);
        if (error != 0) return error;
        // The checksum is a 16-bit field, so only even offsets are taken.
        if ((v & 1) != 0) return EINVAL;
        // The ICMPv6 checksum always sits after the type and code bytes, at offset 2. Setting that
        // same value succeeds without storing anything, and any other is refused.
        if (icmp6) return v == 2 ? 0 : EINVAL;
        in6p->checksum_offset = v;
        return 0;
    }
    if (op == PRCO_GETOPT) return sockopt_setint(sopt, icmp6 ? 2 : in6p->checksum_offset);
    return EINVAL;
}

}  // extern "C"
