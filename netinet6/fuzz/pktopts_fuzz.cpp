// libFuzzer target: IPv6 packet options from user control buffers
// (ip6_setpktopts), over a sticky record made from the first part of the
// input as IPV6_PKTOPTIONS makes one, and the same bytes taken option by
// option as sticky options (ip6_pcbopt).
//
// Input: a set-up byte (bits 0-1 the upper protocol: UDP, TCP, ICMPv6,
// raw; bit 2 root credentials; bit 3 the control buffer in two mbufs),
// a length byte n, n bytes of the sticky control buffer, then the packet's
// control buffer.  Whatever is accepted must be sound: headers of
// (length byte + 1) * 8 bytes, a type-0 routing header with one segment
// per address, values within their ranges, a packet-info interface that
// exists.  After every input the mbufs and memory are all back.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/socket.h"
#include "tests/host/host_kernel.h"

// The routing socket is left out of the fuzzers; nothing here announces.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

struct ifnet test_if;
struct ifnet* slots[4];
kauth_cred_t root_cred, user_cred;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "options unsound: %s\n", what);
        abort();
    }
}

void check_hdr(const void* h, const char* what) {
    if (h == nullptr) return;
    const size_t len = (static_cast<size_t>(static_cast<const uint8_t*>(h)[1]) + 1) * 8;
    // Touching every byte lets the address checker see the copy's size.
    uint8_t sum = 0;
    for (size_t i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(h)[i]);
    (void)sum;
    (void)what;
}

void check_opts(const struct ip6_pktopts* o) {
    check(o->ip6po_hlim >= -1 && o->ip6po_hlim <= 255, "hop limit");
    check(o->ip6po_tclass >= -1 && o->ip6po_tclass <= 255, "traffic class");
    check(o->ip6po_minmtu >= -1 && o->ip6po_minmtu <= 1, "minimum MTU policy");
    check(o->ip6po_prefer_tempaddr >= -1 && o->ip6po_prefer_tempaddr <= 1, "temporary addresses");
    if (o->ip6po_pktinfo != nullptr) {
        const uint32_t i = o->ip6po_pktinfo->ipi6_ifindex;
        check(i == 0 || if_byindex(i) != nullptr, "packet-info interface");
    }
    if (o->ip6po_nexthop != nullptr) {
        check(o->ip6po_nexthop->sa_family == AF_INET6 && o->ip6po_nexthop->sa_len == sizeof(struct sockaddr_in6),
              "next hop");
    }
    check_hdr(o->ip6po_hbh, "hop-by-hop");
    check_hdr(o->ip6po_dest1, "destination options 1");
    check_hdr(o->ip6po_dest2, "destination options 2");
    if (const auto* rh = reinterpret_cast<const uint8_t*>(o->ip6po_rthdr)) {
        check_hdr(rh, "routing header");
        check(rh[2] == 0 && rh[1] != 0 && (rh[1] & 1) == 0 && rh[3] == rh[1] / 2, "routing header shape");
    }
}

struct mbuf* control(const uint8_t* p, size_t n, bool split) {
    struct mbuf* m = n > MLEN ? m_getcl(MBUF_WAIT, MT_CONTROL, 0) : m_get(MBUF_WAIT, MT_CONTROL);
    if (n > 0) memcpy(mtod(m, void*), p, n);
    m->m_len = static_cast<int>(n);
    if (split && n > 1) {
        struct mbuf* t = m_get(MBUF_WAIT, MT_CONTROL);
        t->m_len = 1;
        mtod(t, uint8_t*)[0] = p[n - 1];
        m->m_len--;
        m->m_next = t;
    }
    return m;
}

// Each level-41 message of the buffer set as a sticky option.
void as_sticky(const uint8_t* p, size_t n, kauth_cred_t cred, int uproto) {
    struct ip6_pktopts* sticky = nullptr;
    while (n >= 16) {
        uint32_t len;
        int level, type;
        memcpy(&len, p, 4);
        memcpy(&level, p + 4, 4);
        memcpy(&type, p + 8, 4);
        if (len < 16 || len > n) break;
        if (level == 41) {
            (void)ip6_pcbopt(type, p + 16, static_cast<int>(len - 16), &sticky, cred, uproto);
            if (sticky != nullptr) check_opts(sticky);
        }
        const size_t step = (len + 7) & ~size_t{7};
        if (step >= n) break;
        p += step;
        n -= step;
    }
    struct in6pcb pcb = {};
    pcb.output_options = sticky;
    const int optlen = ip6_optlen(&pcb);
    check(optlen >= 0 && optlen <= 4 * 2048, "option length");
    ip6_freepcbopts(sticky);
}

void setup() {
    host::reset_machine_state();
    net_host_setup();
    net_host_random();
    kauth_test::scopes_up();
    if (suser_modcmd(MODULE_CMD_INIT, nullptr) != 0) abort();
    root_cred = kauth_test::cred_of(0);
    user_cred = kauth_test::cred_of(1000);
    test_if.if_flags = IFF_UP | IFF_MULTICAST;
    test_if.if_index = 2;
    slots[2] = &test_if;
    ifindex2ifnet = slots;
    if_indexlim = 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 2) return 0;
    static const int protos[4] = {17, 6, 58, 255};
    const int uproto = protos[data[0] & 3];
    kauth_cred_t cred = (data[0] & 4) ? root_cred : user_cred;
    const bool split = (data[0] & 8) != 0;
    size_t n = data[1];
    const uint8_t* p = data + 2;
    size_t left = size - 2;
    if (n > left) n = left;
    if (left - n > MCLBYTES) return 0;
    const unsigned mb0 = pool_cache_outstanding(mb_cache), mcl0 = pool_cache_outstanding(mcl_cache);

    struct ip6_pktopts* sticky = nullptr;
    if (n > 0) {
        sticky = ip6_copypktopts(nullptr, MBUF_WAIT);  // NULL: there is none to copy
        check(sticky == nullptr, "copy of nothing");
        sticky = static_cast<struct ip6_pktopts*>(kmem_alloc(sizeof *sticky, KM_SLEEPOK));
        struct mbuf* sc = control(p, n, false);
        if (ip6_setpktopts(sc, sticky, nullptr, cred, uproto) != 0) {
            ip6_clearpktopts(sticky, -1);
            kmem_free(sticky, sizeof *sticky);
            sticky = nullptr;
        } else {
            check_opts(sticky);
        }
        m_freem(sc);
    }

    struct mbuf* c = control(p + n, left - n, split);
    struct ip6_pktopts opt;
    const int error = ip6_setpktopts(c, &opt, sticky, cred, uproto);
    if (error == 0) {
        check(!split || left - n < 2, "a control buffer in two mbufs is refused");
        check_opts(&opt);
        struct ip6_pktopts* copy = ip6_copypktopts(&opt, MBUF_WAIT);
        check(copy != nullptr, "a copy");
        check_opts(copy);
        ip6_freepcbopts(copy);
    }
    ip6_clearpktopts(&opt, -1);
    m_freem(c);
    if (sticky != nullptr) ip6_freepcbopts(sticky);

    as_sticky(p + n, left - n, cred, uproto);

    check(pool_cache_outstanding(mb_cache) == mb0, "mbufs back");
    check(pool_cache_outstanding(mcl_cache) == mcl0, "clusters back");
    return 0;
}
