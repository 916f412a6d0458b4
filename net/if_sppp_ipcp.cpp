// The network control protocols of the synchronous PPP engine: IPCP (RFC
// 1332, name servers of RFC 1877) and IPv6CP (RFC 5072).  Both run on the
// shared automaton; these are their table hooks, called from the lower
// driver's input path, from the restart timers and from the ioctls, which
// never run at once on this one processor.
//
// Option walks stop on any option whose length is below 2 as well as one
// that runs past the packet: a zero length would never advance.

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_spppvar.h"
#include "net/pfil.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/scope6_var.h"
#include "sys/endian.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/time.h"

// IPCP options.
#define IPCP_OPT_ADDRESSES 1
#define IPCP_OPT_COMPRESSION 2
#define IPCP_OPT_ADDRESS 3
#define IPCP_OPT_PRIMDNS 129
#define IPCP_OPT_SECDNS 131

// sipcp.flags of IPCP.
#define IPCP_HISADDR_SEEN 0x1  // the peer told its address and it was acknowledged
#define IPCP_MYADDR_SEEN 0x2   // a Nak suggested an own address that was adopted
#define IPCP_MYADDR_DYN 0x4    // own address 0.0.0.0 at open: ours to learn
#define IPCP_HISADDR_DYN 0x8   // peer address 0.0.0.1 at open: any will do

// IPv6CP options and flags.
#define IPV6CP_OPT_IFID 1
#define IPV6CP_OPT_COMPRESSION 2
#define IPV6CP_MYIFID_SEEN 0x4

// The interface-address commands the address hooks are told (add, delete).
#define SPPP_IFADDR_ADDED 0x8040691aUL
#define SPPP_IFADDR_DELETED 0x80906919UL

#define IPCP_ADDR_OPTLEN 6
#define IPV6CP_IFID_OPTLEN 10

extern "C" {
const char* sppp_ipcp_opt_name(u_char opt);
const char* sppp_ipv6cp_opt_name(u_char opt);
void sppp_get_ip6_addrs(struct sppp* sp, struct in6_addr* src, struct in6_addr* dst);
}

namespace {

bool debug(const struct sppp* sp) { return sppp_debug(sp); }
const char* ifname(const struct sppp* sp) { return sp->pp_if.if_xname; }

// One walk over a Configure packet's options.  ok() is false once an
// option cannot be walked over safely (length below 2 or past the end);
// trailing bytes too short for an option header end the walk quietly.
class option_walk {
public:
    option_walk(uint8_t* p, int len) : p_(p), rest_(len) {}
    bool more() const { return rest_ >= 2; }
    bool sound() const { return p_[1] >= 2 && p_[1] <= rest_; }
    uint8_t* opt() const { return p_; }
    int rest() const { return rest_; }
    void next() {
        rest_ -= p_[1];
        p_ += p_[1];
    }

private:
    uint8_t* p_;
    int rest_;
};

// The options of a Configure packet: the bytes after the control header.
// len is the packet's length as the automaton passes it, header included.
uint8_t* options_of(struct lcp_header* h) { return reinterpret_cast<uint8_t*>(h + 1); }
int options_len(int len) { return len > static_cast<int>(sizeof(struct lcp_header)) ? len - 4 : 0; }

// A scratch list for the answer, at least 6 bytes so that an option of
// our own fits; null when memory is short.
uint8_t* scratch(int len) {
    const size_t n = static_cast<size_t>(len < IPCP_ADDR_OPTLEN ? IPCP_ADDR_OPTLEN : len);
    return static_cast<uint8_t*>(kern_malloc(n, M_NONBLOCK));
}

void append(uint8_t* list, int* used, const uint8_t* opt) {
    memcpy(list + *used, opt, opt[1]);
    *used += opt[1];
}

struct in_ifaddr* first_inet(struct sppp* sp) { return in_get_ia_from_ifp(&sp->pp_if); }

void run_addr_hooks(struct sppp* sp, u_long cmd) {
    (void)pfil_run_hooks(if_pfil, reinterpret_cast<struct mbuf**>(cmd), &sp->pp_if, PFIL_IFADDR);
}

// Installs the negotiated addresses at This-Layer-Up.
void sppp_set_ip_addrs(struct sppp* sp) {
    uint32_t myaddr = 0;
    uint32_t hisaddr = 0;
    sppp_get_ip_addrs(sp, &myaddr, &hisaddr, nullptr);
    const uint32_t f = sp->ipcp.flags;
    if ((f & IPCP_MYADDR_DYN) != 0 && (f & IPCP_MYADDR_SEEN) != 0) myaddr = sp->ipcp.req_myaddr;
    if ((f & IPCP_HISADDR_DYN) != 0 && (f & IPCP_HISADDR_SEEN) != 0) hisaddr = sp->ipcp.req_hisaddr;

    struct in_ifaddr* const ia = first_inet(sp);
    if (ia == nullptr) return;
    struct sockaddr_in sin = ia->addr;
    struct ifnet* const ifp = &sp->pp_if;
    in_ifscrub(ifp, ia);
    if (myaddr != 0) sin.sin_addr.s_addr = htonl(myaddr);
    if (hisaddr != 0 && htonl(hisaddr) != ia->dstaddr.sin_addr.s_addr) {
        sp->ipcp.saveaddr = ia->dstaddr.sin_addr.s_addr;
        ia->dstaddr.sin_addr.s_addr = htonl(hisaddr);
    }
    const int error = in_ifinit(ifp, ia, &sin, 0);
    if (error != 0) {
        if (debug(sp)) log(LOG_DEBUG, "%s: sppp_set_ip_addrs: in_ifinit  failed, error=%d\n", ifname(sp), error);
        return;
    }
    run_addr_hooks(sp, SPPP_IFADDR_ADDED);
}

// Puts back what sppp_set_ip_addrs changed for the dynamic ends.
void sppp_clear_ip_addrs(struct sppp* sp) {
    struct in_ifaddr* const ia = first_inet(sp);
    if (ia == nullptr) return;
    struct sockaddr_in sin = ia->addr;
    struct ifnet* const ifp = &sp->pp_if;
    in_ifscrub(ifp, ia);
    if ((sp->ipcp.flags & IPCP_MYADDR_DYN) != 0) sin.sin_addr.s_addr = INADDR_ANY;
    if ((sp->ipcp.flags & IPCP_HISADDR_DYN) != 0) ia->dstaddr.sin_addr.s_addr = sp->ipcp.saveaddr;
    (void)in_ifinit(ifp, ia, &sin, 0);
    run_addr_hooks(sp, SPPP_IFADDR_DELETED);
}

// The interface identifier of an IPv6 address: its last 8 bytes.
const uint8_t* ifid_of(const struct in6_addr* a) { return &a->s6_addr[8]; }

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

// A locally administered variant of the own identifier for a Nak: the
// universal/local bit cleared and the low bytes stirred with the clock.
void suggest_ifid(struct sppp* sp, struct in6_addr* out) {
    struct in6_addr mine;
    sppp_get_ip6_addrs(sp, &mine, nullptr);
    mine.s6_addr[8] &= static_cast<uint8_t>(~0x02);
    struct timeval tv;
    microtime(&tv);
    uint8_t usec = static_cast<uint8_t>(tv.tv_usec & 0xff);
    uint8_t sec = static_cast<uint8_t>(tv.tv_sec & 0xff);
    if (usec == 0 && sec == 0) usec = sec = 0xff;
    mine.s6_addr[14] ^= usec;
    mine.s6_addr[15] ^= sec;
    *out = mine;
}

// fe80:: with the identifier, scoped to the interface.
void candidate(struct sppp* sp, const uint8_t* ifid, struct in6_addr* out) {
    memset(out, 0, sizeof *out);
    out->s6_addr[0] = 0xfe;
    out->s6_addr[1] = 0x80;
    memcpy(&out->s6_addr[8], ifid, 8);
    (void)in6_setscope(out, &sp->pp_if, nullptr);
}

}  // namespace

extern "C" {

const char* sppp_ipcp_opt_name(u_char opt) {
    static char buf[12];
    switch (opt) {
        case IPCP_OPT_ADDRESSES: return "addresses";
        case IPCP_OPT_COMPRESSION: return "compression";
        case IPCP_OPT_ADDRESS: return "address";
    }
    (void)kern::snprintf(buf, sizeof buf, "0x%x", opt);
    return buf;
}

const char* sppp_ipv6cp_opt_name(u_char opt) {
    static char buf[12];
    switch (opt) {
        case IPV6CP_OPT_IFID: return "ifid";
        case IPV6CP_OPT_COMPRESSION: return "compression";
    }
    (void)kern::snprintf(buf, sizeof buf, "0x%x", opt);
    return buf;
}

// ---- IPCP.

void sppp_ipcp_up(struct sppp* sp) { sppp_up_event(&ipcp, sp); }
void sppp_ipcp_down(struct sppp* sp) { sppp_down_event(&ipcp, sp); }
void sppp_ipcp_TO(void* cookie) { sppp_to_event(&ipcp, static_cast<struct sppp*>(cookie)); }

void sppp_ipcp_open(struct sppp* sp) {
    sp->ipcp.flags &= ~static_cast<uint32_t>(IPCP_HISADDR_SEEN | IPCP_MYADDR_SEEN | IPCP_MYADDR_DYN | IPCP_HISADDR_DYN);
    sp->ipcp.req_myaddr = 0;
    sp->ipcp.req_hisaddr = 0;
    sp->dns_addrs[0] = sp->dns_addrs[1] = 0;

    uint32_t myaddr = 0;
    uint32_t hisaddr = 0;
    sppp_get_ip_addrs(sp, &myaddr, &hisaddr, nullptr);
    if (hisaddr == 0) {
        if (debug(sp)) log(LOG_DEBUG, "%s: ipcp_open(): no IP interface\n", ifname(sp));
        return;
    }
    if (myaddr == 0) {
        sp->ipcp.flags |= IPCP_MYADDR_DYN;
        sp->ipcp.opts |= 1u << IPCP_OPT_ADDRESS;
    }
    if (hisaddr == 1) {
        sp->ipcp.flags |= IPCP_HISADDR_DYN;
        // What Close writes back even when no This-Layer-Up replaced it:
        // the configured "any", never a stale or zero destination that
        // would leave the interface without IPv4 for the next link.
        sp->ipcp.saveaddr = htonl(hisaddr);
    }
    sppp_open_event(&ipcp, sp);
}

void sppp_ipcp_close(struct sppp* sp) {
    sppp_close_event(&ipcp, sp);
    if ((sp->ipcp.flags & (IPCP_MYADDR_DYN | IPCP_HISADDR_DYN)) != 0) sppp_clear_ip_addrs(sp);
    if (sp->pp_saved_mtu != 0) {
        sp->pp_if.if_mtu = sp->pp_saved_mtu;
        sp->pp_saved_mtu = 0;
        if (debug(sp))
            log(LOG_DEBUG, "%s: resetting MTU to %llu bytes\n", ifname(sp),
                static_cast<unsigned long long>(sp->pp_if.if_mtu));
    }
}

int sppp_ipcp_RCR(struct sppp* sp, struct lcp_header* h, int len) {
    uint8_t* const opts = options_of(h);
    const int olen = options_len(len);
    uint8_t* const buf = scratch(olen);
    if (buf == nullptr) return 0;
    const bool dbg = debug(sp);
    int used = 0;

    if (dbg) log(LOG_DEBUG, "%s: ipcp parse opts:", ifname(sp));
    for (option_walk w(opts, olen); w.more(); w.next()) {
        const uint8_t* p = w.opt();
        if (!w.sound()) {
            kern_free(buf);
            addlog("%s: malicious IPCP option received, dropping\n", ifname(sp));
            return -1;
        }
        if (dbg) addlog(" %s", sppp_ipcp_opt_name(p[0]));
        if (p[0] == IPCP_OPT_ADDRESS) {
            if (p[1] == IPCP_ADDR_OPTLEN && w.rest() >= IPCP_ADDR_OPTLEN) continue;
            if (dbg) addlog(" [invalid]");
        } else if (dbg) {
            addlog(" [rej]");
        }
        append(buf, &used, p);
    }
    if (used != 0) {
        if (dbg) addlog(" send conf-rej\n");
        sppp_cp_send(sp, PPP_IPCP, CONF_REJ, h->ident, used, buf);
        kern_free(buf);
        return 0;
    }
    if (dbg) addlog("\n");

    uint32_t hisaddr = 0;
    if ((sp->ipcp.flags & IPCP_HISADDR_SEEN) != 0)
        hisaddr = sp->ipcp.req_hisaddr;
    else
        sppp_get_ip_addrs(sp, nullptr, &hisaddr, nullptr);

    if (dbg) log(LOG_DEBUG, "%s: ipcp parse opt values: ", ifname(sp));
    for (option_walk w(opts, olen); w.more() && w.sound(); w.next()) {
        uint8_t* p = w.opt();
        if (dbg) addlog(" %s", sppp_ipcp_opt_name(p[0]));
        if (p[0] != IPCP_OPT_ADDRESS) continue;  // pass 1 let through nothing else
        const uint32_t desired = be32dec(p + 2);
        if (desired == hisaddr || ((sp->ipcp.flags & IPCP_HISADDR_DYN) != 0 && desired != 0)) {
            if (dbg) addlog(" %s [ack]", sppp_dotted_quad(hisaddr));
            sp->ipcp.req_hisaddr = desired;
            sp->ipcp.flags |= IPCP_HISADDR_SEEN;
            continue;
        }
        if (dbg) {
            if (desired == 0)
                addlog(" [addr requested]");
            else
                addlog(" %s [not agreed]", sppp_dotted_quad(desired));
        }
        append(buf, &used, p);
        be32enc(buf + used - 4, hisaddr);
    }
    if (used == 0 && (sp->ipcp.flags & IPCP_HISADDR_SEEN) == 0) {
        buf[0] = IPCP_OPT_ADDRESS;
        buf[1] = IPCP_ADDR_OPTLEN;
        be32enc(buf + 2, hisaddr);
        used = IPCP_ADDR_OPTLEN;
        if (dbg) addlog(" still need hisaddr");
    }
    if (used != 0) {
        if (dbg) addlog(" send conf-nak\n");
        sppp_cp_send(sp, PPP_IPCP, CONF_NAK, h->ident, used, buf);
        kern_free(buf);
        return 0;
    }
    if (dbg) addlog(" send conf-ack\n");
    sppp_cp_send(sp, PPP_IPCP, CONF_ACK, h->ident, olen, opts);
    kern_free(buf);
    return 1;
}

void sppp_ipcp_RCN_rej(struct sppp* sp, struct lcp_header* h, int len) {
    const bool dbg = debug(sp);
    if (dbg) log(LOG_DEBUG, "%s: ipcp rej opts:", ifname(sp));
    for (option_walk w(options_of(h), options_len(len)); w.more(); w.next()) {
        const uint8_t* p = w.opt();
        if (!w.sound()) {
            addlog("%s: malicious IPCP option received, dropping\n", ifname(sp));
            return;
        }
        if (dbg) addlog(" %s", sppp_ipcp_opt_name(p[0]));
        // Rejected name-server options stay requested while the query
        // flags ask for them.
        if (p[0] == IPCP_OPT_ADDRESS) sp->ipcp.opts &= ~(1u << IPCP_OPT_ADDRESS);
    }
    if (dbg) addlog("\n");
}

void sppp_ipcp_RCN_nak(struct sppp* sp, struct lcp_header* h, int len) {
    const bool dbg = debug(sp);
    if (dbg) log(LOG_DEBUG, "%s: ipcp nak opts:", ifname(sp));
    for (option_walk w(options_of(h), options_len(len)); w.more(); w.next()) {
        const uint8_t* p = w.opt();
        if (!w.sound()) {
            addlog("%s: malicious IPCP option received, dropping\n", ifname(sp));
            return;
        }
        if (dbg) addlog(" %s", sppp_ipcp_opt_name(p[0]));
        if (p[1] != IPCP_ADDR_OPTLEN || w.rest() < IPCP_ADDR_OPTLEN) continue;
        const uint32_t v = be32dec(p + 2);
        switch (p[0]) {
            case IPCP_OPT_PRIMDNS: sp->dns_addrs[0] = v; break;
            case IPCP_OPT_SECDNS: sp->dns_addrs[1] = v; break;
            case IPCP_OPT_ADDRESS:
                sp->ipcp.opts |= 1u << IPCP_OPT_ADDRESS;
                if (dbg) addlog(" [wantaddr %s]", sppp_dotted_quad(v));
                // A configured own address is kept: only a dynamic one
                // takes the peer's suggestion.
                if ((sp->ipcp.flags & IPCP_MYADDR_DYN) != 0) {
                    if (dbg) addlog(" [agree]");
                    sp->ipcp.flags |= IPCP_MYADDR_SEEN;
                    sp->ipcp.req_myaddr = v;
                }
                break;
        }
    }
    if (dbg) addlog("\n");
}

void sppp_ipcp_tlu(struct sppp* sp) {
    sppp_set_ip_addrs(sp);
    if (sp->lcp.their_mru < sp->pp_if.if_mtu) {
        sp->pp_saved_mtu = sp->pp_if.if_mtu;
        sp->pp_if.if_mtu = sp->lcp.their_mru;
        if (debug(sp))
            log(LOG_DEBUG, "%s: setting MTU to %llu bytes\n", ifname(sp),
                static_cast<unsigned long long>(sp->pp_if.if_mtu));
    }
    if (sp->pp_con != nullptr) sp->pp_con(sp);
}

void sppp_ipcp_tld(struct sppp* sp) { (void)sp; }
void sppp_ipcp_tls(struct sppp* sp) { sp->lcp.protos |= 1u << IDX_IPCP; }
void sppp_ipcp_tlf(struct sppp* sp) { sp->lcp.protos &= ~(1u << IDX_IPCP); }

void sppp_ipcp_scr(struct sppp* sp) {
    uint8_t opt[3 * IPCP_ADDR_OPTLEN];
    int i = 0;
    if ((sp->ipcp.opts & (1u << IPCP_OPT_ADDRESS)) != 0) {
        uint32_t ouraddr = 0;
        if ((sp->ipcp.flags & IPCP_MYADDR_SEEN) != 0)
            ouraddr = sp->ipcp.req_myaddr;
        else
            sppp_get_ip_addrs(sp, &ouraddr, nullptr, nullptr);
        opt[i++] = IPCP_OPT_ADDRESS;
        opt[i++] = IPCP_ADDR_OPTLEN;
        be32enc(opt + i, ouraddr);
        i += 4;
    }
    static constexpr uint8_t dns_opt[2] = {IPCP_OPT_PRIMDNS, IPCP_OPT_SECDNS};
    for (int n = 0; n < 2; n++) {
        if ((sp->query_dns & (1 << n)) == 0) continue;
        opt[i++] = dns_opt[n];
        opt[i++] = IPCP_ADDR_OPTLEN;
        be32enc(opt + i, sp->dns_addrs[n]);
        i += 4;
    }
    sp->confid[IDX_IPCP] = static_cast<uint8_t>(++sp->pp_seq[IDX_IPCP]);
    sppp_cp_send(sp, PPP_IPCP, CONF_REQ, sp->confid[IDX_IPCP], i, opt);
}

// ---- IPv6CP.

void sppp_get_ip6_addrs(struct sppp* sp, struct in6_addr* src, struct in6_addr* dst) {
    struct in6_addr s = {};
    struct in6_addr d = {};
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, &sp->pp_if) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
        const struct in6_ifaddr* ia6 = ifatoia6(ifa);
        if (!IN6_IS_ADDR_LINKLOCAL(&ia6->addr.sin6_addr)) continue;
        s = ia6->addr.sin6_addr;
        if (ia6->dstaddr.sin6_len != 0) d = ia6->dstaddr.sin6_addr;
        break;
    }
    if (src != nullptr) *src = s;
    if (dst != nullptr) *dst = d;
}

void sppp_ipv6cp_up(struct sppp* sp) { sppp_up_event(&ipv6cp, sp); }
void sppp_ipv6cp_down(struct sppp* sp) { sppp_down_event(&ipv6cp, sp); }
void sppp_ipv6cp_close(struct sppp* sp) { sppp_close_event(&ipv6cp, sp); }
void sppp_ipv6cp_TO(void* cookie) { sppp_to_event(&ipv6cp, static_cast<struct sppp*>(cookie)); }

void sppp_ipv6cp_open(struct sppp* sp) {
    sp->ipv6cp.flags &= ~static_cast<uint32_t>(IPV6CP_MYIFID_SEEN);
    struct in6_addr mine;
    sppp_get_ip6_addrs(sp, &mine, nullptr);
    if (IN6_IS_ADDR_UNSPECIFIED(&mine)) {
        if (debug(sp)) log(LOG_DEBUG, "%s: ipv6cp_open(): no IPv6 interface\n", ifname(sp));
        return;
    }
    sp->ipv6cp.flags |= IPV6CP_MYIFID_SEEN;
    sp->ipv6cp.opts |= 1u << IPV6CP_OPT_IFID;
    sppp_open_event(&ipv6cp, sp);
}

int sppp_ipv6cp_RCR(struct sppp* sp, struct lcp_header* h, int len) {
    uint8_t* const opts = options_of(h);
    const int olen = options_len(len);
    uint8_t* const buf = scratch(olen);
    if (buf == nullptr) return 0;
    const bool dbg = debug(sp);
    int used = 0;

    if (dbg) log(LOG_DEBUG, "%s: ipv6cp parse opts:", ifname(sp));
    bool ifid_seen = false;
    for (option_walk w(opts, olen); w.more(); w.next()) {
        const uint8_t* p = w.opt();
        if (!w.sound()) {
            kern_free(buf);
            addlog("%s: received malicious IPCPv6 option, dropping\n", ifname(sp));
            return -1;
        }
        if (dbg) addlog(" %s", sppp_ipv6cp_opt_name(p[0]));
        if (p[0] == IPV6CP_OPT_IFID) {
            if (!ifid_seen && p[1] == IPV6CP_IFID_OPTLEN && w.rest() >= IPV6CP_IFID_OPTLEN) {
                ifid_seen = true;
                continue;
            }
            if (dbg) addlog(" [invalid]");
        } else if (dbg) {
            addlog(" [rej]");
        }
        append(buf, &used, p);
    }
    if (used != 0) {
        if (dbg) addlog(" send conf-rej\n");
        sppp_cp_send(sp, PPP_IPV6CP, CONF_REJ, h->ident, used, buf);
        kern_free(buf);
        return 0;
    }

    struct in6_addr mine;
    sppp_get_ip6_addrs(sp, &mine, nullptr);
    if (dbg) log(LOG_DEBUG, "%s: ipv6cp parse opt values: ", ifname(sp));

    int type = CONF_ACK;
    struct in6_addr suggested = {};
    for (option_walk w(opts, olen); w.more() && w.sound(); w.next()) {
        uint8_t* p = w.opt();
        if (dbg) addlog(" %s", sppp_ipv6cp_opt_name(p[0]));
        if (p[0] != IPV6CP_OPT_IFID) continue;
        struct in6_addr cand;
        candidate(sp, p + 2, &cand);
        const bool collision = memcmp(p + 2, ifid_of(&mine), 8) == 0;
        const bool missing = all_zero(p + 2, 8);
        if (!collision && !missing) {
            if (dbg) addlog(" %s [%s]", ip6_sprintf(&cand), sppp_cp_type_name(CONF_ACK));
            continue;
        }
        append(buf, &used, p);
        uint8_t* const value = buf + used - 8;
        if (collision && missing) {
            type = CONF_REJ;
            memset(value, 0, 8);
        } else {
            type = CONF_NAK;
            suggest_ifid(sp, &suggested);
            memcpy(value, ifid_of(&suggested), 8);
        }
        if (dbg) addlog(" %s [%s]", ip6_sprintf(&cand), sppp_cp_type_name(static_cast<u_char>(type)));
    }
    if (used == 0) {
        if (dbg) addlog(" send %s\n", sppp_cp_type_name(CONF_ACK));
        sppp_cp_send(sp, PPP_IPV6CP, CONF_ACK, h->ident, olen, opts);
        kern_free(buf);
        return 1;
    }
    if (dbg) {
        struct in6_addr shown = {};
        if (type == CONF_NAK) candidate(sp, ifid_of(&suggested), &shown);
        addlog(" send %s suggest %s\n", sppp_cp_type_name(static_cast<u_char>(type)), ip6_sprintf(&shown));
    }
    sppp_cp_send(sp, PPP_IPV6CP, static_cast<u_char>(type), h->ident, used, buf);
    kern_free(buf);
    return 0;
}

void sppp_ipv6cp_RCN_rej(struct sppp* sp, struct lcp_header* h, int len) {
    const bool dbg = debug(sp);
    if (dbg) log(LOG_DEBUG, "%s: ipv6cp rej opts:", ifname(sp));
    for (option_walk w(options_of(h), options_len(len)); w.more(); w.next()) {
        const uint8_t* p = w.opt();
        if (!w.sound()) {
            addlog("%s: received malicious IPCPv6 option, dropping\n", ifname(sp));
            return;
        }
        if (dbg) addlog(" %s", sppp_ipv6cp_opt_name(p[0]));
        if (p[0] == IPV6CP_OPT_IFID) sp->ipv6cp.opts &= ~(1u << IPV6CP_OPT_IFID);
    }
    if (dbg) addlog("\n");
}

void sppp_ipv6cp_RCN_nak(struct sppp* sp, struct lcp_header* h, int len) {
    const bool dbg = debug(sp);
    if (dbg) log(LOG_DEBUG, "%s: ipv6cp nak opts:", ifname(sp));
    for (option_walk w(options_of(h), options_len(len)); w.more(); w.next()) {
        const uint8_t* p = w.opt();
        if (!w.sound()) {
            addlog("%s: received malicious IPCPv6 option, dropping\n", ifname(sp));
            return;
        }
        if (dbg) addlog(" %s", sppp_ipv6cp_opt_name(p[0]));
        if (p[0] != IPV6CP_OPT_IFID || p[1] != IPV6CP_IFID_OPTLEN || w.rest() < IPV6CP_IFID_OPTLEN) continue;
        // The suggestion is shown, not adopted: the next request offers
        // the same identifier again.
        sp->ipv6cp.opts |= 1u << IPV6CP_OPT_IFID;
        if (dbg) {
            struct in6_addr s;
            candidate(sp, p + 2, &s);
            addlog(" [suggestaddr %s]", ip6_sprintf(&s));
        }
    }
    if (dbg) addlog("\n");
}

void sppp_ipv6cp_tlu(struct sppp* sp) {
    if (sp->pp_con != nullptr) sp->pp_con(sp);
}

void sppp_ipv6cp_tld(struct sppp* sp) { (void)sp; }
void sppp_ipv6cp_tls(struct sppp* sp) { sp->lcp.protos |= 1u << IDX_IPV6CP; }
void sppp_ipv6cp_tlf(struct sppp* sp) { sp->lcp.protos &= ~(1u << IDX_IPV6CP); }

void sppp_ipv6cp_scr(struct sppp* sp) {
    uint8_t opt[IPV6CP_IFID_OPTLEN];
    int i = 0;
    if ((sp->ipv6cp.opts & (1u << IPV6CP_OPT_IFID)) != 0) {
        struct in6_addr mine;
        sppp_get_ip6_addrs(sp, &mine, nullptr);
        opt[i++] = IPV6CP_OPT_IFID;
        opt[i++] = IPV6CP_IFID_OPTLEN;
        memcpy(opt + i, ifid_of(&mine), 8);
        i += 8;
    }
    sp->confid[IDX_IPV6CP] = static_cast<uint8_t>(++sp->pp_seq[IDX_IPV6CP]);
    sppp_cp_send(sp, PPP_IPV6CP, CONF_REQ, sp->confid[IDX_IPV6CP], i, opt);
}

}  // extern "C"
