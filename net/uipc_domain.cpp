// Protocol domains: the registry filled at start-up, the lookups by
// family, type and protocol, control input, the two protocol timers and
// the family-independent socket-address routines.

#include "sys/domain.h"

#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ilist.h"


// The local domain's pcblist handler (net/uipc_usrreq.cpp).
extern "C" int sysctl_unpcblist(SYSCTLFN_ARGS);

namespace {

using domain_list = islist<&domain::dom_next>;

// Null means an empty list. Keeping the tail makes each attach a constant-time append, so the
// walks visit domains in the order in which they were attached.
struct domain* domains_last;  // tail of `domains`
callout_t pfslowtimo_ch;
callout_t pffasttimo_ch;

constexpr int kCtlNet = 4;
// The data of a packet-header mbuf.
constexpr int kPktHdrData = MHLEN;

// Builds the "local" node under kCtlNet, then one child per socket type with a "pcblist" leaf
// below it. Each child's number is the socket type itself, and the node returned by one call is
// the parent handed to the next.
void sysctl_net_local_setup() {
    const struct sysctlnode* local = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &local, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "local",
                         "PF_LOCAL related settings", nullptr, 0, nullptr, 0, kCtlNet, PF_LOCAL, SYSCTL_PATH_END);
    static const struct {
        const char* name;
        const char* desc;
        int type;
        const char* pcbdesc;
    } kinds[] = {
        {"stream", "SOCK_STREAM settings", SOCK_STREAM, "SOCK_STREAM protocol control block list"},
        {"seqpacket", "SOCK_SEQPACKET settings", SOCK_SEQPACKET, "SOCK_SEQPACKET protocol control block list"},
        {"dgram", "SOCK_DGRAM settings", SOCK_DGRAM, "SOCK_DGRAM protocol control block list"},
    };
    for (const auto& k : kinds) {
        const struct sysctlnode* node = nullptr;
        (void)sysctl_createv(nullptr, 0, &local, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, k.name, k.desc, nullptr,
                             0, nullptr, 0, k.type, SYSCTL_PATH_END);
        (void)sysctl_createv(nullptr, 0, &node, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "pcblist",
                             k.pcbdesc, sysctl_unpcblist, 0, nullptr, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    }
}

// The table is the half-open range from dom_protosw up to, but not including, dom_protoswNPROTOSW,
// so equal pointers mean a domain without protocols.
template <class F>
void each_protocol(struct domain* dp, F f) {
    for (const struct protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) f(pr);
}

// Generic comparison of the first bytes, then of the lengths.
int cmp_whole(const struct sockaddr* a, const struct sockaddr* b) {
    // Only the shorter length is compared, so neither address is read past its end. Lengths 16 and
    // 28 with 16 equal leading bytes give 16 - 28 = -12, and the shorter one sorts first.
    const int len = a->sa_len < b->sa_len ? a->sa_len : b->sa_len;
    const int rc = memcmp(a, b, static_cast<size_t>(len));
    return rc != 0 ? rc : a->sa_len - b->sa_len;
}

// The mask keeps the low four bits, so a caller may pass a whole byte for its second digit: 0xa7
// >> 4 gives 'a' and 0xa7 gives '7'.
char hexdigit(unsigned v) { return "0123456789abcdef"[v & 0xf]; }

}  // namespace

extern "C" {

struct domain* domains;
// Direct index by family for pffinddomain. A family outside the slots is still on the list and is
// found by walking it.
struct domain* domain_array[DOMAIN_ARRAY_SLOTS];
int max_hdr;
int max_datalen;
// Runs of pfslowtimo so far; it is unsigned and wraps to zero.
u_int pfslowtimo_now;
u_int pffasttimo_now;

// Keeps the link set non-empty; never attached.
struct domain domain_dummy;
}

DOMAIN_DEFINE(domain_dummy);

__link_set_decl(domains, struct domain);

// Links and indexes the domain before any hook runs, so dom_init and the pr_init hooks can already
// look it up. dom_init comes before the protocols' own hooks.
void domain_attach(struct domain* dp) {
    domain_list list(domains);
    dp->dom_next = nullptr;
    if (domains_last == nullptr)
        list.insert_head(dp);
    else
        domain_list::insert_after(domains_last, dp);
    domains_last = dp;
    // The range test guards the index. A later domain of the same family takes the slot over.
    if (dp->dom_family >= 0 && dp->dom_family < DOMAIN_ARRAY_SLOTS) domain_array[dp->dom_family] = dp;

    if (dp->dom_init != nullptr) dp->dom_init();
    each_protocol(dp, [](const struct protosw* pr) {
        if (pr->pr_init != nullptr) pr->pr_init();
    });

    // Computed after the hooks so that a larger max_linkhdr or max_protohdr set by one of them
    // counts. With 14 and 40 the link part is raised to 16, max_hdr becomes 56 and max_datalen is
    // kPktHdrData - 56.
    if (max_linkhdr < 16) max_linkhdr = 16;
    max_hdr = max_linkhdr + max_protohdr;
    max_datalen = kPktHdrData - max_hdr;
}

// The attach argument governs only the PF_ROUTE domain: when it is false the other families are
// attached all the same. The timers start last, once the list is complete.
void domaininit(bool attach) {
    sysctl_net_local_setup();

    struct domain* routedomain = nullptr;
    struct domain* const* dpp;
    __link_set_foreach(dpp, domains) {
        struct domain* dp = *dpp;
        if (dp == &domain_dummy) continue;
        if (dp->dom_family == PF_ROUTE)
            routedomain = dp;
        else
            domain_attach(dp);
    }
    // Last, so that it sees every other family's protocols.
    if (routedomain != nullptr && attach) domain_attach(routedomain);

    callout_init(&pffasttimo_ch, CALLOUT_MPSAFE);
    callout_init(&pfslowtimo_ch, CALLOUT_MPSAFE);
    // The first run comes after one tick; from then on each handler schedules its own next run.
    callout_reset(&pffasttimo_ch, 1, pffasttimo, nullptr);
    callout_reset(&pfslowtimo_ch, 1, pfslowtimo, nullptr);
}

// Tries the array slot first, then the list, which serves families too large for the array or
// negative. Returns null for an unknown family.
struct domain* pffinddomain(int family) {
    if (family >= 0 && family < DOMAIN_ARRAY_SLOTS && domain_array[family] != nullptr)
        return domain_array[family];
    for (struct domain* dp : domain_list(domains))
        if (dp->dom_family == family) return dp;
    return nullptr;
}

const struct protosw* pffindtype(int family, int type) {
    struct domain* dp = pffinddomain(family);
    if (dp == nullptr) return nullptr;
    // A pr_type of 0 marks an entry that cannot be found by type, so asking for type 0 yields
    // null.
    for (const struct protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
        if (pr->pr_type != 0 && pr->pr_type == type) return pr;
    return nullptr;
}

// An exact match of protocol and type wins wherever it stands in the table. For SOCK_RAW, a raw
// entry with protocol 0 serves as a wildcard: asking for raw protocol 89 where only raw 1 and raw
// 0 exist returns the raw 0 entry.
const struct protosw* pffindproto(int family, int protocol, int type) {
    if (family == 0) return nullptr;
    struct domain* dp = pffinddomain(family);
    if (dp == nullptr) return nullptr;
    const struct protosw* maybe = nullptr;
    for (const struct protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        if (pr->pr_protocol == protocol && pr->pr_type == type) return pr;
        // Only remembered, not returned, since an exact match may still follow; the null test
        // keeps the first wildcard.
        if (type == SOCK_RAW && pr->pr_type == SOCK_RAW && pr->pr_protocol == 0 && maybe == nullptr) maybe = pr;
    }
    return maybe;
}

// Goes to every attached domain, whatever the family of sa, with a null third argument.
// pfctlinput2 is the variant that filters by family.
void pfctlinput(int cmd, const struct sockaddr* sa) {
    for (struct domain* dp : domain_list(domains))
        each_protocol(dp, [&](const struct protosw* pr) {
            if (pr->pr_ctlinput != nullptr) (void)pr->pr_ctlinput(cmd, sa, nullptr);
        });
}

void pfctlinput2(int cmd, const struct sockaddr* sa, void* ctlparam) {
    // The family filter below reads sa, so there is nothing to select without it.
    if (sa == nullptr) return;
    for (struct domain* dp : domain_list(domains)) {
        if (dp->dom_family != sa->sa_family) continue;
        each_protocol(dp, [&](const struct protosw* pr) {
            if (pr->pr_ctlinput != nullptr) (void)pr->pr_ctlinput(cmd, sa, ctlparam);
        });
    }
}

// The mbuf pools' drain: every protocol that keeps packets gives them back.
extern "C" void mbuf_drain_protocols(void) {
    for (struct domain* dp : domain_list(domains))
        each_protocol(dp, [](const struct protosw* pr) {
            if (pr->pr_drain != nullptr) pr->pr_drain();
        });
}

// The count moves before the hooks run, so they see the new value. Rescheduling comes after them,
// which keeps two runs from overlapping; with hz at 100 the delay is 50 ticks.
void pfslowtimo(void*) {
    pfslowtimo_now++;
    for (struct domain* dp : domain_list(domains))
        each_protocol(dp, [](const struct protosw* pr) {
            if (pr->pr_slowtimo != nullptr) pr->pr_slowtimo();
        });
    callout_schedule(&pfslowtimo_ch, hz / 2);
}

void pffasttimo(void*) {
    pffasttimo_now++;
    for (struct domain* dp : domain_list(domains))
        each_protocol(dp, [](const struct protosw* pr) {
            if (pr->pr_fasttimo != nullptr) pr->pr_fasttimo();
        });
    // With hz at 100 this is 20 ticks, counted from the end of the hooks.
    callout_schedule(&pffasttimo_ch, hz / 5);
}

// ---- Socket addresses.

struct sockaddr* sockaddr_alloc(sa_family_t af, socklen_t socklen, int flags) {
    // Two bytes are the least that hold sa_len and sa_family, both written below.
    const socklen_t reallen = socklen < 2 ? 2 : socklen;
    if (reallen > 255) return nullptr;  // sa_len is one byte
    // Zero-filled, so the address bytes stay zero until the caller sets them. The caller owns the
    // result and releases it with sockaddr_free.
    auto* sa = static_cast<struct sockaddr*>(kern_malloc(reallen, flags | M_ZEROFILL));
    if (sa == nullptr) return nullptr;
    sa->sa_len = static_cast<uint8_t>(reallen);
    sa->sa_family = af;
    return sa;
}

struct sockaddr* sockaddr_dup(const struct sockaddr* src, int flags) {
    struct sockaddr* dst = sockaddr_alloc(src->sa_family, src->sa_len, flags);
    if (dst == nullptr) return nullptr;
    return sockaddr_copy(dst, dst->sa_len, src);
}

void sockaddr_free(struct sockaddr* sa) { kern_free(sa); }

// Copies src->sa_len bytes and leaves the rest of dst alone. The caller must guarantee the room,
// since a short destination panics; sockaddr_externalize is the variant that returns an error.
struct sockaddr* sockaddr_copy(struct sockaddr* dst, socklen_t socklen, const struct sockaddr* src) {
    if (socklen < src->sa_len)
        panic("%s: source too long, %d < %d bytes", "sockaddr_copy", static_cast<int>(socklen), src->sa_len);
    return static_cast<struct sockaddr*>(memcpy(dst, src, src->sa_len));
}

int sockaddr_externalize(struct sockaddr* dst, socklen_t socklen, const struct sockaddr* src) {
    // A domain's own hook takes over completely, including the check of socklen.
    struct domain* dom = pffinddomain(src->sa_family);
    if (dom != nullptr && dom->dom_sockaddr_externalize != nullptr)
        return dom->dom_sockaddr_externalize(dst, socklen, src);
    if (socklen < src->sa_len) return EINVAL;  // a caller's short buffer is not a reason to stop
    (void)sockaddr_copy(dst, socklen, src);
    return 0;
}

// Orders by family first, then by the domain's hook, else by the window of dom_sa_cmplen bytes at
// dom_sa_cmpofs. Fields outside the window do not affect the result when the window is in use.
int sockaddr_cmp(const struct sockaddr* sa1, const struct sockaddr* sa2) {
    if (sa1->sa_family != sa2->sa_family) return sa1->sa_family - sa2->sa_family;
    struct domain* dom = pffinddomain(sa1->sa_family);
    if (dom == nullptr) return cmp_whole(sa1, sa2);
    if (dom->dom_sockaddr_cmp != nullptr) return dom->dom_sockaddr_cmp(sa1, sa2);
    const int len = dom->dom_sa_cmplen;
    // A zero length means the domain names no window, so all bytes count.
    if (len == 0) return cmp_whole(sa1, sa2);
    const int ofs = dom->dom_sa_cmpofs;
    const int shorter = sa1->sa_len < sa2->sa_len ? sa1->sa_len : sa2->sa_len;
    // Clamped to what both addresses hold. With offset 4 and length 4, addresses of 16 and 6 bytes
    // compare min(6 - 4, 4) = 2 bytes.
    int n = shorter - ofs;
    if (n < 0) n = 0;
    if (n > len) n = len;
    const char* p1 = reinterpret_cast<const char*>(sa1) + ofs;
    const char* p2 = reinterpret_cast<const char*>(sa2) + ofs;
    // An IPv6 address on words, as route caches compare one per packet:
    // equal words settle it without the general compare, which then only
    // orders unequal ones.
    typedef uint32_t __attribute__((may_alias)) word;
    const auto* w1 = reinterpret_cast<const word*>(p1);
    const auto* w2 = reinterpret_cast<const word*>(p2);
    // The word reads need 16 bytes in both addresses and four-byte alignment of both pointers; n
    // is tested first, so short addresses are not read as words.
    const bool equal_words = n == 16 && ((reinterpret_cast<uintptr_t>(p1) | reinterpret_cast<uintptr_t>(p2)) & 3) == 0 &&
                             w1[0] == w2[0] && w1[1] == w2[1] && w1[2] == w2[2] && w1[3] == w2[3];
    if (!equal_words) {
        const int rc = memcmp(p1, p2, static_cast<size_t>(n));
        if (rc != 0) return rc;
    }
    // Equal bytes leave the amount of window each address holds to decide. For lengths 16 and 6
    // with the window ending at 8, this is 8 - 6 = 2; excess length past the window is ignored.
    const int e1 = sa1->sa_len < ofs + len ? sa1->sa_len : ofs + len;
    const int e2 = sa2->sa_len < ofs + len ? sa2->sa_len : ofs + len;
    return e1 - e2;
}

// Null means an unknown family or a domain without the hook, and *slenp is then left unset.
void* sockaddr_addr(struct sockaddr* sa, socklen_t* slenp) {
    struct domain* dom = pffinddomain(sa->sa_family);
    if (dom == nullptr || dom->dom_sockaddr_addr == nullptr) return nullptr;
    return dom->dom_sockaddr_addr(sa, slenp);
}

const void* sockaddr_const_addr(const struct sockaddr* sa, socklen_t* slenp) {
    struct domain* dom = pffinddomain(sa->sa_family);
    if (dom == nullptr || dom->dom_sockaddr_const_addr == nullptr) return nullptr;
    return dom->dom_sockaddr_const_addr(sa, slenp);
}

const struct sockaddr* sockaddr_any_by_family(sa_family_t af) {
    struct domain* dom = pffinddomain(af);
    return dom == nullptr ? nullptr : dom->dom_sa_any;
}

const struct sockaddr* sockaddr_any(const struct sockaddr* sa) { return sockaddr_any_by_family(sa->sa_family); }

// Only the family of sa matters here; the address returned lies inside the domain's shared
// dom_sa_any.
const void* sockaddr_anyaddr(const struct sockaddr* sa, socklen_t* slenp) {
    const struct sockaddr* any = sockaddr_any(sa);
    if (any == nullptr) return nullptr;
    return sockaddr_const_addr(any, slenp);
}

char* sockaddr_format(const struct sockaddr* sa, char* buf, size_t len) {
    if (len == 0) return buf;
    size_t at = 0;
    auto put = [&](char c) {
        // One byte stays reserved for the NUL that is stored at the end.
        if (at + 1 < len) buf[at++] = c;
    };
    auto puts = [&](const char* s) {
        while (*s != '\0') put(*s++);
    };
    auto hex = [&](int ofs, int count) {
        const auto* p = reinterpret_cast<const uint8_t*>(sa);
        // Stops at sa_len, so a truncated address prints fewer digits instead of bytes beyond it.
        for (int i = 0; i < count && ofs + i < sa->sa_len; i++) {
            put(hexdigit(p[ofs + i] >> 4));
            put(hexdigit(p[ofs + i]));
        }
    };
    if (sa == nullptr) {
        puts("(null)");
    } else if (sa->sa_family == AF_INET) {
        puts("inet:");
        hex(4, 4);
    } else if (sa->sa_family == AF_INET6) {
        puts("inet6:");
        hex(8, 16);
    } else if (sa->sa_family == AF_LOCAL) {
        puts("unix:");
        // The path may fill the address without a NUL.
        const char* path = reinterpret_cast<const char*>(sa) + 2;
        for (int i = 0; i + 2 < sa->sa_len && path[i] != '\0'; i++) put(path[i]);
    } else {
        buf[0] = '\0';
        (void)kern::snprintf(buf, len, "(unknown socket family %d)", sa->sa_family);
        return buf;
    }
    buf[at] = '\0';
    return buf;
}
