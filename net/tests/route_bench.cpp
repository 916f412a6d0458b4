// Instruction cost of a route lookup: rtalloc1 over an IPv4 table of 1,000
// documentation prefixes (the three /24 networks and prefixes inside
// them), profiled by name by tools/bench-kernel.sh.

#include "kern/tests/cprng_test_support.h"
#include "net/if.h"
#include "net/route.h"
#include "sys/domain.h"
#include "sys/ktest.h"
#include "sys/malloc.h"

extern "C" struct domain inetdomain;

namespace {

struct sin {
    uint8_t len, family;
    uint8_t port[2];
    uint8_t addr[4];
    uint8_t zero[8];
};

sin make(const uint8_t net[3], uint8_t host) {
    sin s = {};
    s.len = sizeof(sin);
    s.family = AF_INET;
    s.addr[0] = net[0], s.addr[1] = net[1], s.addr[2] = net[2], s.addr[3] = host;
    return s;
}

sin mask(int plen) {
    sin m = {};
    m.len = sizeof(sin);
    for (int i = 0; i < plen; i++) m.addr[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return m;
}

const uint8_t nets[3][3] = {{192, 0, 2}, {198, 51, 100}, {203, 0, 113}};

}  // namespace

extern "C" {
__attribute__((noinline)) struct rtentry* bench_route_lookup(const struct sockaddr* dst) {
    struct rtentry* rt = rtalloc1(dst, 0);
    if (rt != nullptr) rtfree(rt);
    return rt;
}
}

KTEST(bench, route_rtalloc1_1000) {
    ktest_rnd::generators_up();  // IPv4's start draws from the fast generator
    if (pffinddomain(AF_INET) == nullptr) domain_attach(&inetdomain);
    if (rt_gettable(AF_INET) == nullptr) rt_init();
    KT_ASSERT_TRUE(rt_gettable(AF_INET) != nullptr);

    static struct ifnet ifp;
    static sin ifaddr_sa, ifmask_sa;
    static struct ifaddr ifa;
    const uint8_t net[3] = {192, 0, 2};
    ifaddr_sa = make(net, 1);
    ifmask_sa = mask(24);
    ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ifaddr_sa);
    ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&ifmask_sa);
    ifa.ifa_ifp = &ifp;
    ifa.ifa_refcnt = 1 << 20;  // static: never freed

    // 1,000 distinct prefixes: every prefix from /24 to /31 of the three
    // networks (765), and 235 host routes spread over them.  None is
    // refused, so rtalloc1 runs only for the lookups below.
    int added = 0;
    auto add = [&](const uint8_t* n, uint8_t host, int plen) {
        sin dst = make(n, host);
        sin m = mask(plen);
        struct rt_addrinfo info = {};
        info.rti_info[RTAX_DST] = reinterpret_cast<struct sockaddr*>(&dst);
        info.rti_info[RTAX_GATEWAY] = ifa.ifa_addr;
        info.rti_info[RTAX_NETMASK] = plen == 32 ? nullptr : reinterpret_cast<struct sockaddr*>(&m);
        info.rti_flags = plen == 32 ? RTF_HOST : 0;
        info.rti_ifa = &ifa;
        if (rtrequest1(RTM_ADD, &info, nullptr) == 0) added++;
    };
    for (int i = 0; i < 3; i++)
        for (int plen = 24; plen < 32; plen++)
            for (int k = 0; k < (1 << (plen - 24)); k++) add(nets[i], static_cast<uint8_t>(k << (32 - plen)), plen);
    for (int k = 0; k < 235; k++) add(nets[k % 3], static_cast<uint8_t>((k * 7 + 3) & 0xff), 32);
    KT_ASSERT_TRUE(added == 1000);

    // Every address of the three networks finds a route.
    int found = 0;
    for (int i = 0; i < 3; i++)
        for (int h = 0; h < 256; h++) {
            sin dst = make(nets[i], static_cast<uint8_t>(h));
            found += bench_route_lookup(reinterpret_cast<struct sockaddr*>(&dst)) != nullptr;
        }
    KT_EXPECT_TRUE(found == 3 * 256);
}
