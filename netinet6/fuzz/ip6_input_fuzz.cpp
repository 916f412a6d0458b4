// libFuzzer target: IPv6 packets into the input path and the header chain
// above it, in the world of the host tests (tst0 with 2001:db8::1, a
// tentative and an anycast address, fe80::1, lo0 with ::1, a route to
// 2001:db8:1::/64 on tst1, the group ff05::1:3 joined on tst0).  The chain
// goes on into the real UDP6 and raw inputs; ICMPv6 errors, zones, groups
// and forwarding are the world's recorders.
// Each packet is a selector byte and the packet's bytes: the selector
// picks the source and destination written over the header (when it is
// long enough), the receiving interface and whether the packet arrives in
// two buffers.  Byte 0 sets the switches: bit 0 forwarding, bit 1 a
// nesting limit of 3, bit 2 a run of packets each after its 2-byte length.
// Whatever is left queued for reassembly is drained, and the mbuf and
// cluster counts must then be back where they started.

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "net/pktqueue.h"
#include "net/tests/net_host_setup.h"
#include "netinet6/ip6_var.h"
#include "netinet6/tests/ip6in_world.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "tests/host/host_kthread.h"

extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

using namespace ip6w;

namespace {

const struct in6_addr* const kAddrs[8] = {&kLocal, &kTentative, &kAnycast, &kLinkLocal,
                                          &in6addr_loopback, &kRemote, &kGroup, &kPeer};

void one(const uint8_t* p, size_t n) {
    if (n < 1) return;
    const uint8_t sel = p[0];
    Bytes b(p + 1, p + n);
    if (b.size() >= 40) {
        memcpy(&b[8], kAddrs[(sel >> 3) & 7]->s6_addr, 16);
        memcpy(&b[24], kAddrs[sel & 7]->s6_addr, 16);
    }
    if (b.empty()) return;
    struct ifnet* ifp = (sel & 0x40) != 0 ? &lo0.ifp : &eth0.ifp;
    const int split = (sel & 0x80) != 0 && b.size() > 41 ? 41 : 0;
    World::input(mbuf_of(b, ifp, 0, split));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up;
    if (!up) {
        world_up();
        up = true;
        struct in6_addr g = kGroup;
        groups.insert({std::string(reinterpret_cast<const char*>(g.s6_addr), 16), &eth0.ifp});
    } else {
        ip6_pktq = pktq_create(256, ip6intr, nullptr);
    }
    if (size < 1) {
        pktq_destroy(ip6_pktq);
        return 0;
    }
    const unsigned mbufs = pool_cache_outstanding(mb_cache), clusters = pool_cache_outstanding(mcl_cache);
    ip6_forwarding = data[0] & 1;
    ip6_hdrnestlimit = (data[0] & 2) != 0 ? 3 : 50;
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    if ((data[0] & 4) == 0) {
        one(p, left);
    } else {
        while (left >= 2) {
            const size_t len = std::min(left - 2, static_cast<size_t>(p[0] << 8 | p[1]));
            one(p + 2, len);
            p += 2 + len, left -= 2 + len;
        }
    }
    mutex_enter(softnet_lock);
    frag6_drain();
    mutex_exit(softnet_lock);
    errors.clear(), upper.clear(), forwarded.clear();
    pktq_destroy(ip6_pktq);
    ip6_pktq = nullptr;
    if (pool_cache_outstanding(mb_cache) != mbufs || pool_cache_outstanding(mcl_cache) != clusters)
        __builtin_trap();
    return 0;
}
