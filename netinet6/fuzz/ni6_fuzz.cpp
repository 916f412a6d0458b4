// libFuzzer target: node-information queries.  Byte 0 holds the
// icmp6_nodeinfo bits (low three), byte 1 picks the destination (our
// global address, ff02::1, our link-local address, another node), byte 2
// the host name; the rest is the ICMPv6 part of a query received on tst0,
// which holds 2001:db8::1, a deprecated 2001:db8::2 and fe80::1.  The same
// bytes are also encoded as a name and matched against the host name.
// Queries stay the caller's and replies are freed by the reply path: the
// mbufs and clusters are counted back after each input.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet6/in6_var.h"
#include "netinet6/nodeinfo.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"

extern "C" {
extern char hostname[];
extern int hostnamelen;
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

struct in6_addr a6(std::initializer_list<uint8_t> head, uint8_t last) {
    struct in6_addr a = {};
    int i = 0;
    for (uint8_t b : head) a.s6_addr[i++] = b;
    a.s6_addr[15] = last;
    return a;
}

const struct in6_addr kGlobal = a6({0x20, 0x01, 0x0d, 0xb8}, 1);
const struct in6_addr kDeprecated = a6({0x20, 0x01, 0x0d, 0xb8}, 2);
const struct in6_addr kLinkLocal = a6({0xfe, 0x80}, 1);
const struct in6_addr kAllNodes = a6({0xff, 0x02}, 1);
const struct in6_addr kOther = a6({0x20, 0x01, 0x0d, 0xb8}, 9);
const struct in6_addr kPeer = a6({0xfe, 0x80}, 0x99);

const char* const kNames[] = {"host", "Host.Example.com", "a-b.c", "", "1bad.example",
                              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.b", "x..y", "trail."};

struct World {
    struct ifnet ifp = {};
    struct in6_ifaddr ia[3] = {};
} w;

void add(struct in6_ifaddr* ia, const struct in6_addr& a, uint32_t flags6, int64_t expire) {
    ia->addr.sin6_len = sizeof(ia->addr);
    ia->addr.sin6_family = AF_INET6;
    ia->addr.sin6_addr = a;
    ia->flags6 = flags6;
    ia->lifetime.expire = expire;
    ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
    ia->ifa.ifa_ifp = &w.ifp;
    ia->ifa.ifa_refcnt = 1;
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).insert_tail(&ia->ifa);
}

void setup() {
    host::reset_machine_state();
    net_host_setup();
    sysctl_init();
    kauth_test::models_up();
    log_open = 1;
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    strcpy(w.ifp.if_xname, "tst0");
    w.ifp.if_index = 1;
    w.ifp.if_type = IFT_ETHER;
    w.ifp.if_flags = IFF_UP | IFF_MULTICAST | IFF_RUNNING;
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).init();
    time_second = 1700000000;
    add(&w.ia[0], kGlobal, 0, 0);
    add(&w.ia[1], kDeprecated, IN6_IFF_DEPRECATED, time_second + 100);
    add(&w.ia[2], kLinkLocal, 0, time_second - 1);
    itailq<&ifnet::if_list>(ifnet_list).init();
    itailq<&ifnet::if_list>(ifnet_list).insert_tail(&w.ifp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 3 || size > 3 + 2100) return 0;
    const unsigned nout = pool_cache_outstanding(mb_cache), ncl = pool_cache_outstanding(mcl_cache);
    icmp6_nodeinfo = data[0] & 7;
    const struct in6_addr* dsts[] = {&kGlobal, &kAllNodes, &kLinkLocal, &kOther};
    const struct in6_addr& dst = *dsts[data[1] & 3];
    const char* name = kNames[data[2] % (sizeof(kNames) / sizeof(kNames[0]))];
    hostnamelen = static_cast<int>(strlen(name));
    memcpy(hostname, name, static_cast<size_t>(hostnamelen));
    const uint8_t* msg = data + 3;
    const size_t len = size - 3;

    uint8_t ip6[40] = {0x60};
    const uint16_t plen = htons(static_cast<uint16_t>(len));
    memcpy(ip6 + 4, &plen, 2);
    ip6[6] = 58;
    ip6[7] = 255;
    memcpy(ip6 + 8, &kPeer, 16);
    memcpy(ip6 + 24, &dst, 16);
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) abort();
    m->m_len = m->m_pkthdr.pktlen = 0;
    if (m_append(m, sizeof(ip6), ip6) == 0) abort();
    if (len != 0 && m_append(m, static_cast<int>(len), msg) == 0) abort();
    // As ICMPv6 input hands it over: a query with its type.
    if (len != 0) {
        const uint8_t type = ICMP6_NI_QUERY;
        m_copyback(m, 40, 1, &type);
    }
    m->m_pkthdr.rcvif = &w.ifp;
    uint8_t before[64];
    const int keep = m->m_pkthdr.pktlen < 64 ? m->m_pkthdr.pktlen : 64;
    m_copydata(m, 0, keep, before);
    ni6_respond(m, 40);
    uint8_t after[64];
    m_copydata(m, 0, keep, after);
    if (memcmp(before, after, static_cast<size_t>(keep)) != 0) abort();  // the query is not changed
    m_freem(m);

    for (int old = 0; old < 2; old++) {
        struct mbuf* n = ni6_nametodns(reinterpret_cast<const char*>(msg), static_cast<int>(len), old);
        if (n == nullptr) continue;
        if (n->m_next != nullptr || n->m_len > MCLBYTES) abort();
        struct mbuf* h = ni6_nametodns(hostname, hostnamelen, 0);
        if (h != nullptr) {
            (void)ni6_name_match(mtod(n, const uint8_t*), n->m_len, mtod(h, const uint8_t*), h->m_len);
            m_freem(h);
        }
        m_freem(n);
    }
    (void)ni6_name_match(msg, static_cast<int>(len / 2), msg + len / 2, static_cast<int>(len - len / 2));

    if (pool_cache_outstanding(mb_cache) != nout || pool_cache_outstanding(mcl_cache) != ncl) abort();
    return 0;
}
