// libFuzzer target: ICMPv6 messages into icmp6_input on tst0, and packets
// of any shape into icmp6_error, over the ICMPv6 host tests' world
// (netinet6/tests/icmp6_host_world.h): IPv6 output, zones and neighbour
// discovery recorded, a raw ICMPv6 socket, a UDP row with control input
// and a route for path-MTU reports.
// Byte 0 picks the path: bit 0 clear, the rest is an ICMPv6 message whose
// checksum is made good (bit 1: it is made good only when byte 1 of the
// message is even), sent from a link-local (bit 2) or a global neighbour;
// with bit 3 the message is an error of the type and code of its first two
// bytes quoting the rest as an IPv6 packet.  Bit 0 set: bytes 1 and 2 are
// the type and code of an error about the rest (an IPv6 packet).  After
// each input the mbuf counts must be back where they started.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/route.h"
#include "netinet6/icmp6.h"
#include "netinet6/tests/icmp6_host_world.h"
#include "net/tests/net_host_setup.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/socketvar.h"

using namespace icmp6_test;

// What the host tests' machine gives each test, once: the callout wheel,
// and messages to the (absent) log only.
void fuzz_setup() {
    net_host_setup();
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
    log_open = 1;
    setup();
}

// The routing socket is left out of the build; its announcements go nowhere.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

void add_route() {
    struct sockaddr_in6 dst = {}, gw = {}, mask = {};
    dst.sin6_len = gw.sin6_len = sizeof dst;
    dst.sin6_family = gw.sin6_family = mask.sin6_family = AF_INET6;
    dst.sin6_addr = a6("2001:db8:5::");
    gw.sin6_addr = zoned("fe80::2", 1);
    mask.sin6_len = 16;
    memset(&mask.sin6_addr, 0xff, 8);
    mutex_enter(softnet_lock);
    (void)rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr*>(&dst), reinterpret_cast<struct sockaddr*>(&gw),
                    reinterpret_cast<struct sockaddr*>(&mask), RTF_GATEWAY | RTF_STATIC, nullptr);
    mutex_exit(softnet_lock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RawPcb* raw = nullptr;
    if (raw == nullptr) {
        fuzz_setup();
        add_route();
        raw = new RawPcb;
    }
    if (size < 1 || size > 3000) return 0;
    clear_records();
    icmp6errppslim = -1;
    const unsigned nmb = mbufs_out();
    const struct in6_addr me = a6("2001:db8::1");
    const uint8_t mode = data[0];
    std::vector<uint8_t> rest(data + 1, data + size);
    if ((mode & 1) == 0) {
        const struct in6_addr src = (mode & 4) != 0 ? zoned("fe80::2", 1) : a6("2001:db8:5::9");
        const struct in6_addr dst = (mode & 4) != 0 ? zoned("fe80::1", 1) : me;
        std::vector<uint8_t> pkt;
        if ((mode & 8) != 0 && rest.size() >= 2) {
            std::vector<uint8_t> body = {0, 0, 0x05, 0x00};  // MTU 1280 for type 2
            body.insert(body.end(), rest.begin() + 2, rest.end());
            pkt = icmp6_packet(src, dst, rest[0] & 0x7f, rest[1], body, 255);
        } else if (rest.size() >= 2) {
            pkt = icmp6_packet(src, dst, rest[0], rest[1], std::vector<uint8_t>(rest.begin() + 2, rest.end()), 255);
            if ((mode & 2) != 0 && (rest[1] & 1) != 0) pkt[42] ^= 1;
        } else {
            pkt = packet6(src, dst, IPPROTO_ICMPV6, rest, 255);
        }
        input(chain(pkt, &world()->eth.ifp, 0, 40 + (mode >> 4) * 4));
    } else if (rest.size() >= 2) {
        const int type = rest[0], code = rest[1];
        std::vector<uint8_t> pkt(rest.begin() + 2, rest.end());
        struct mbuf* m = chain(pkt, &world()->eth.ifp);
        if (m->m_len >= 40) {
            mutex_enter(softnet_lock);
            icmp6_error(m, type, code, 0);
            mutex_exit(softnet_lock);
        } else {
            m_freem(m);
        }
    }
    mutex_enter(softnet_lock);
    rt_timer_queue_remove_all(icmp6_mtudisc_timeout_q, 1);
    rt_timer_queue_remove_all(icmp6_redirect_timeout_q, 1);
    mutex_exit(softnet_lock);
    if (mbufs_out() != nmb) abort();
    return 0;
}
