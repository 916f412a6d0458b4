// Node information responder (RFC 4620): answers no-op, supported-types,
// node-name and node-address queries, and the older 12-byte who-are-you
// form, through icmp6_reflect.
#include "netinet6/nodeinfo.h"

#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/scope6_var.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/time.h"

extern "C" {
extern char hostname[];
extern int hostnamelen;
}

namespace {

constexpr int kIp6Hdr = 40;
constexpr int kNiHdr = 16;
constexpr int kWruLen = 12;  // ICMPv6 part of a who-are-you query
constexpr int kAddrRecord = 20;  // TTL and address

inline bool is_alpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

inline bool addr_equal(const struct in6_addr* a, const struct in6_addr* b) { return memcmp(a, b, 16) == 0; }

// Whether the address's scope and kind are among those the flags ask for.
bool addr_wanted(const struct in6_ifaddr* ia, uint16_t flags) {
    switch (in6_addrscope(&ia->addr.sin6_addr)) {
        case IPV6_ADDR_SCOPE_LINKLOCAL:
            if ((flags & NI_NODEADDR_FLAG_LINKLOCAL) == 0) return false;
            break;
        case IPV6_ADDR_SCOPE_SITELOCAL:
            if ((flags & NI_NODEADDR_FLAG_SITELOCAL) == 0) return false;
            break;
        case IPV6_ADDR_SCOPE_GLOBAL:
            if ((flags & NI_NODEADDR_FLAG_GLOBAL) == 0) return false;
            break;
        default:
            return false;
    }
    return (ia->flags6 & IN6_IFF_ANYCAST) == 0 || (flags & NI_NODEADDR_FLAG_ANYCAST) != 0;
}

template <class F>
void for_each_in6(struct ifnet* ifp, F f) {
    for (struct ifaddr* ifa = IFADDR_FIRST(ifp); ifa != nullptr; ifa = IFADDR_NEXT(ifa)) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
        if (!f(ifatoia6(ifa))) return;
    }
}

// Addresses a node-address reply would carry; *found: the interface
// holding the subject when not all interfaces are asked.
int ni6_count_addrs(uint16_t flags, int code, const struct in6_addr* subject, struct ifnet** found) {
    const bool all = (flags & NI_NODEADDR_FLAG_ALL) != 0;
    *found = nullptr;
    if (!all && (code != ICMP6_NI_SUBJ_IPV6 || subject == nullptr)) return 0;
    int total = 0;
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        int here = 0;
        bool holds = false;
        for_each_in6(ifp, [&](struct in6_ifaddr* ia) {
            if (!all && addr_equal(subject, &ia->addr.sin6_addr)) holds = true;
            if (addr_wanted(ia, flags)) here++;
            return true;
        });
        if (!all && holds) {
            *found = ifp;
            return here;
        }
        total += here;
    }
    return all ? total : 0;
}

uint32_t addr_ttl(const struct in6_ifaddr* ia) {
    if (ia->lifetime.expire == 0) return 0x7fffffff;
    const int64_t now = time_second;
    if (ia->lifetime.expire <= now) return 0;
    const int64_t left = ia->lifetime.expire - now;
    return left > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(left);
}

// Preferred addresses first, then deprecated ones; sets the truncate flag
// in *rflags (network order) when space runs out.
int ni6_copy_addrs(struct ifnet* found, uint16_t flags, uint8_t* out, int space, uint16_t* rflags) {
    const bool all = (flags & NI_NODEADDR_FLAG_ALL) != 0;
    if (!all && found == nullptr) return 0;
    struct ifnet* start = all ? IFNET_FIRST() : found;
    struct ifnet* deprecated_at = nullptr;
    bool deprecated_pass = false;
    int copied = 0;
    bool full = false;
    for (;;) {
        for (struct ifnet* ifp = start; ifp != nullptr && !full; ifp = all ? IFNET_NEXT(ifp) : nullptr) {
            for_each_in6(ifp, [&](struct in6_ifaddr* ia) {
                if (!addr_wanted(ia, flags)) return true;
                const bool dep = (ia->flags6 & IN6_IFF_DEPRECATED) != 0;
                if (!deprecated_pass && dep) {
                    if (deprecated_at == nullptr) deprecated_at = ifp;
                    return true;
                }
                if (deprecated_pass && !dep) return true;
                if (space - copied < kAddrRecord) {
                    *rflags |= htons(NI_NODEADDR_FLAG_TRUNCATE);
                    full = true;
                    return false;
                }
                const uint32_t ttl = htonl(addr_ttl(ia));
                struct in6_addr a = ia->addr.sin6_addr;
                (void)in6_clearscope(&a);
                memcpy(out + copied, &ttl, 4);
                memcpy(out + copied + 4, &a, 16);
                copied += kAddrRecord;
                return true;
            });
        }
        if (full || deprecated_pass || deprecated_at == nullptr) return copied;
        deprecated_pass = true;
        start = deprecated_at;
    }
}

void count_reply() {
    icmp6_statinc(ICMP6_STAT_REFLECT);
    icmp6_statinc(ICMP6_STAT_OUTHIST + ICMP6_NI_REPLY);
}

// The 12-byte who-are-you form: the name's bytes as they are after a zero TTL.
void ni6_wru(struct mbuf* m, int off) {
    if ((icmp6_nodeinfo & (ICMP6_NODEINFO_FQDNOK | ICMP6_NODEINFO_TMPADDROK)) !=
        (ICMP6_NODEINFO_FQDNOK | ICMP6_NODEINFO_TMPADDROK))
        return;
    uint8_t code;
    m_copydata(m, off + 1, 1, &code);
    if (code != 0) {
        icmp6_statinc(ICMP6_STAT_BADCODE);
        return;
    }
    struct mbuf* n = m_gethdr(MBUF_NOWAIT, m->m_type);
    if (n == nullptr) return;
    uint8_t* p = mtod(n, uint8_t*);
    m_copydata(m, 0, kIp6Hdr, p);
    m_copydata(m, off, 8, p + kIp6Hdr);
    memset(p + kIp6Hdr + 8, 0, 4);
    constexpr int head = kIp6Hdr + 8 + 4;
    int namelen = hostnamelen;
    if (namelen < 0) namelen = 0;
    if (namelen > MHLEN - head) namelen = MHLEN - head;
    memcpy(p + head, hostname, static_cast<size_t>(namelen));
    struct m_tag* tags = n->m_pkthdr.tags;
    n->m_pkthdr = m->m_pkthdr;
    n->m_pkthdr.tags = tags;
    n->m_flags |= m->m_flags & M_COPYFLAGS;
    if (m_tag_copy_chain(n, m) == 0 && m_tag_first(m) != nullptr) {
        m_freem(n);
        return;
    }
    n->m_len = n->m_pkthdr.pktlen = head + namelen;
    p[kIp6Hdr] = ICMP6_NI_REPLY;
    p[kIp6Hdr + 1] = 0;
    count_reply();
    icmp6_reflect(n, kIp6Hdr);
}

}  // namespace

extern "C" int ni6_name_match(const uint8_t* a, int alen, const uint8_t* b, int blen) {
    if (alen == blen && memcmp(a, b, static_cast<size_t>(alen)) == 0) return 1;
    if (alen < 2 || blen < 2) return 0;
    if (a[alen - 1] != 0 || b[blen - 1] != 0) return 0;
    alen--;
    blen--;
    int i = 0, j = 0;
    while (i < alen && j < blen) {
        if (a[i] > 63 || b[j] > 63) return 0;
        // A subject ending early is a truncated name.
        if (a[i] == 0 && i == alen - 1) return 1;
        if (b[j] == 0 && j == blen - 1) return 1;
        if (a[i] == 0 || b[j] == 0) return 0;
        if (a[i] != b[j]) return 0;
        const int l = a[i];
        if (i + 1 + l > alen || j + 1 + l > blen) return 0;
        if (memcmp(a + i + 1, b + j + 1, static_cast<size_t>(l)) != 0) return 0;
        i += 1 + l;
        j += 1 + l;
    }
    return i == alen && j == blen ? 1 : 0;
}

extern "C" struct mbuf* ni6_nametodns(const char* name, int namelen, int old) {
    if (namelen < 0) return nullptr;
    const int len = old ? namelen + 1 : MCLBYTES;
    if (len > MCLBYTES) return nullptr;
    struct mbuf* m = m_get(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    if (len > MLEN) {
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return nullptr;
        }
    }
    uint8_t* out = mtod(m, uint8_t*);
    m->m_len = 0;
    if (old) {
        out[0] = static_cast<uint8_t>(namelen);
        memcpy(out + 1, name, static_cast<size_t>(namelen));
        m->m_len = namelen + 1;
        return m;
    }
    if (namelen == 0) return m;
    int dots = 0;
    for (int k = 0; k < namelen && name[k] != '\0'; k++)
        if (name[k] == '.') dots++;
    const int zeros = dots < 2 ? 2 : 1;
    const auto* cp = reinterpret_cast<const uint8_t*>(name);
    const uint8_t* ep = cp + namelen;
    int pos = 0;
    while (cp < ep && *cp != '\0') {
        const uint8_t* p = cp;
        while (p < ep && *p != '\0' && *p != '.') p++;
        const int l = static_cast<int>(p - cp);
        if (pos + l + 1 >= len || l == 0 || l > 63) goto fail;
        if (!is_alpha(cp[0]) || !(is_alpha(cp[l - 1]) || is_digit(cp[l - 1]))) goto fail;
        out[pos++] = static_cast<uint8_t>(l);
        for (int k = 0; k < l; k++) {
            const uint8_t c = cp[k];
            if (!is_alpha(c) && !is_digit(c) && c != '-') goto fail;
            out[pos++] = c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c;
        }
        cp = p;
        if (cp < ep && *cp == '.') cp++;
    }
    if (pos + zeros >= len) goto fail;
    for (int k = 0; k < zeros; k++) out[pos++] = 0;
    m->m_len = pos;
    return m;
fail:
    m_freem(m);
    return nullptr;
}

extern "C" void ni6_respond(struct mbuf* m, int off) {
    if (icmp6_nodeinfo == 0) return;
    const int icmp6len = m->m_pkthdr.pktlen - off;
    if (icmp6len == kWruLen) {
        ni6_wru(m, off);
        return;
    }
    if (icmp6len < kNiHdr) {
        icmp6_statinc(ICMP6_STAT_BADLEN);
        return;
    }
    struct mbuf* n = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
    if (n == nullptr) return;
    if (n->m_len < off + kNiHdr) {
        n = m_pullup(n, off + kNiHdr);
        if (n == nullptr) return;
    }
    struct mbuf* r = nullptr;
    struct icmp6_ni_hdr ni;
    struct ip6_hdr ip6;
    memcpy(&ip6, mtod(n, uint8_t*), sizeof(ip6));
    memcpy(&ni, mtod(n, uint8_t*) + off, sizeof(ni));
    const uint16_t qtype = ntohs(ni.qtype);
    const uint16_t qflags = ntohs(ni.flags);
    const int subjlen = m->m_pkthdr.pktlen - off - kNiHdr;
    bool oldfqdn = false;
    struct in6_addr subject = {};
    bool have_subject = false;
    int replylen;
    struct ifnet* found = nullptr;
    int count = 0;

    {
        struct sockaddr_in6 dst = {};
        dst.sin6_len = sizeof(dst);
        dst.sin6_family = AF_INET6;
        dst.sin6_addr = ip6.ip6_dst;
        if (ifa_ifwithaddr(reinterpret_cast<const struct sockaddr*>(&dst)) == nullptr &&
            !IN6_IS_ADDR_MC_LINKLOCAL(&ip6.ip6_dst))
            goto drop;
    }

    if (qtype <= NI_QTYPE_IPV4ADDR &&
        !(qtype <= NI_QTYPE_SUPTYPES && ni.code == ICMP6_NI_SUBJ_FQDN && subjlen == 0)) {
        switch (ni.code) {
            case ICMP6_NI_SUBJ_IPV6:
                if (qtype == NI_QTYPE_FQDN && subjlen == 0) {
                    oldfqdn = true;
                    break;
                }
                if (subjlen != static_cast<int>(sizeof(subject))) goto drop;
                m_copydata(m, off + kNiHdr, sizeof(subject), &subject);
                if (in6_setscope(&subject, m->m_pkthdr.rcvif, nullptr) != 0) goto drop;
                if (!addr_equal(&subject, &ip6.ip6_dst)) goto drop;
                have_subject = true;
                break;
            case ICMP6_NI_SUBJ_FQDN: {
                struct mbuf* name = ni6_nametodns(hostname, hostnamelen, 0);
                if (name == nullptr) goto drop;
                if (name->m_next != nullptr || name->m_len == 0 || subjlen <= 0) {
                    m_freem(name);
                    goto drop;
                }
                auto* s = static_cast<uint8_t*>(kmem_intr_alloc(static_cast<size_t>(subjlen), KM_NONBLOCK));
                if (s == nullptr) {
                    m_freem(name);
                    goto drop;
                }
                m_copydata(m, off + kNiHdr, subjlen, s);
                const int match = ni6_name_match(s, subjlen, mtod(name, const uint8_t*), name->m_len);
                kmem_intr_free(s, static_cast<size_t>(subjlen));
                m_freem(name);
                if (!match) goto drop;
                break;
            }
            default:
                goto drop;
        }
    }

    if (qtype == NI_QTYPE_FQDN || qtype > NI_QTYPE_IPV4ADDR) {
        if ((icmp6_nodeinfo & ICMP6_NODEINFO_FQDNOK) == 0) goto drop;
        if (qtype > NI_QTYPE_IPV4ADDR) oldfqdn = true;
    } else if (qtype == NI_QTYPE_NODEADDR || qtype == NI_QTYPE_IPV4ADDR) {
        if ((icmp6_nodeinfo & ICMP6_NODEINFO_NODEADDROK) == 0) goto drop;
    }

    switch (qtype) {
        case NI_QTYPE_NOOP:
            replylen = kIp6Hdr + kNiHdr;
            break;
        case NI_QTYPE_NODEADDR:
            count = ni6_count_addrs(qflags, ni.code, have_subject ? &subject : nullptr, &found);
            replylen = kIp6Hdr + kNiHdr + kAddrRecord * count;
            if (replylen > NI_REPLY_MAX) replylen = NI_REPLY_MAX;
            break;
        case NI_QTYPE_IPV4ADDR:
            goto drop;
        default:  // supported types, names
            replylen = kIp6Hdr + kNiHdr + 4;
            break;
    }

    r = m_gethdr(MBUF_NOWAIT, m->m_type);
    if (r == nullptr) goto drop;
    m_move_pkthdr(r, n);
    if (replylen > MHLEN) {
        m_clget(r, MBUF_NOWAIT);
        if ((r->m_flags & M_EXT) == 0) goto drop;
    }
    r->m_len = r->m_pkthdr.pktlen = replylen;
    {
        uint8_t* p = mtod(r, uint8_t*);
        memcpy(p, &ip6, kIp6Hdr);
        auto* rni = &ni;
        rni->code = ICMP6_NI_SUCCESS;
        const uint32_t zero = 0;
        switch (qtype) {
            case NI_QTYPE_NOOP:
                rni->flags = 0;
                break;
            case NI_QTYPE_SUPTYPES: {
                rni->flags = 0;
                const uint32_t bitmap = htonl(0x0000000f);
                memcpy(p + kIp6Hdr + kNiHdr, &bitmap, 4);
                break;
            }
            case NI_QTYPE_NODEADDR: {
                const int copied = ni6_copy_addrs(found, qflags, p + kIp6Hdr + kNiHdr,
                                                  replylen - kIp6Hdr - kNiHdr, &rni->flags);
                r->m_len = r->m_pkthdr.pktlen = kIp6Hdr + kNiHdr + copied;
                break;
            }
            default: {
                rni->flags = 0;
                memcpy(p + kIp6Hdr + kNiHdr, &zero, 4);
                struct mbuf* name = ni6_nametodns(hostname, hostnamelen, oldfqdn ? 1 : 0);
                if (name == nullptr) goto drop;
                r->m_next = name;
                if (name->m_next != nullptr) goto drop;
                r->m_pkthdr.pktlen += name->m_len;
                break;
            }
        }
        rni->type = ICMP6_NI_REPLY;
        memcpy(p + kIp6Hdr, rni, kNiHdr);
    }
    m_freem(n);
    count_reply();
    icmp6_reflect(r, kIp6Hdr);
    return;

drop:
    m_freem(n);
    m_freem(r);
}
