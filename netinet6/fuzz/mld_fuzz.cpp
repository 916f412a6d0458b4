// libFuzzer target: MLD messages into ICMPv6 input on tst0 with groups
// joined there, then the report timers run out in virtual time, over the
// ICMPv6 host tests' world (netinet6/tests/icmp6_host_world.h).
// Byte 0: bit 0 the packet came looped back, bit 1 from a global source,
// bits 2-3 how many groups (of four) are joined first, bit 4 one of them
// with a delayed first report.  The rest is the message after its type
// (130 + byte 1 % 3) and code, its checksum made good.  Every group is
// left afterwards; records, timers and mbufs must all be gone.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/route.h"
#include "netinet6/icmp6.h"
#include "netinet6/mld6_var.h"
#include "netinet6/tests/icmp6_host_world.h"
#include "sys/clock_intr.h"
#include "net/tests/net_host_setup.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "tests/host/host_threads.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz_setup(), true);
    (void)ready;
    if (size < 2 || size > 512) return 0;
    clear_records();
    const unsigned nmb = mbufs_out();
    struct ifnet* ifp = &world()->eth.ifp;
    const char* groups[] = {"ff02::1:ff00:1", "ff02::1", "ff05::2", "ff01::3"};
    std::vector<struct in6_multi*> joined;
    const int n = (data[0] >> 2) & 3;
    mutex_enter(softnet_lock);
    for (int i = 0; i <= n; i++) {
        struct in6_addr g = zoned(groups[i], (groups[i][3] == '2' || groups[i][3] == '1') ? 1 : 0);
        int error = 0;
        struct in6_multi* m = in6_addmulti(&g, ifp, &error, (data[0] & 0x10) != 0 && i == 0 ? hz : 0);
        if (m != nullptr) joined.push_back(m);
    }
    mutex_exit(softnet_lock);

    const struct in6_addr src = (data[0] & 2) != 0 ? a6("2001:db8::2") : zoned("fe80::2", 1);
    std::vector<uint8_t> body(data + 2, data + size);
    std::vector<uint8_t> pkt = icmp6_packet(src, a6("ff02::1"), static_cast<uint8_t>(130 + data[1] % 3), 0, body, 1);
    // The group field as the wire has it: the zone was never embedded.
    input(chain(pkt, ifp, (data[0] & 1) != 0 ? M_LOOP : 0));
    host::clock_advance(11 * hz);

    mutex_enter(softnet_lock);
    for (struct in6_multi* m : joined) in6_delmulti(m);
    mutex_exit(softnet_lock);
    if (world()->global.multiaddrs.lh_first != nullptr || world()->ll.multiaddrs.lh_first != nullptr) abort();
    if (mbufs_out() != nmb) abort();
    return 0;
}
