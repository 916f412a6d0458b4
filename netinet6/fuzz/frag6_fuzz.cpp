// libFuzzer target: sequences of IPv6 fragments to 2001:db8::1 through the
// input path into reassembly, in the world of the host tests.  The input
// is a run of records, each an op byte and what it needs:
//   op & 3 == 0: a fragment: ident (low 2 bits of the next byte), offset
//                in 8-byte units (2 bytes), data length (1 byte), then
//                that many bytes; op bit 2 sets more-fragments, bit 3
//                puts a destination-options header in front, bit 4 splits
//                the packet into two buffers after 44 bytes;
//   op & 3 == 1: one slow-timer tick (op bit 2: sixty of them);
//   op & 3 == 2: set the limits from the next byte (queues, fragments:
//                its low and high nibble, 15 for no limit);
//   op & 3 == 3: the drain request and the fast timer.
// Queues left at the end are drained, and the mbuf and cluster counts must
// then be back where they started.

#include <stdint.h>
#include <string.h>

#include "net/pktqueue.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet6/ip6_var.h"
#include "netinet6/tests/ip6in_world.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"

extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

using namespace ip6w;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up;
    if (!up) {
        world_up();
        up = true;
    } else {
        ip6_pktq = pktq_create(256, ip6intr, nullptr);
    }
    const unsigned mbufs = pool_cache_outstanding(mb_cache), clusters = pool_cache_outstanding(mcl_cache);
    ip6_maxfragpackets = 200, ip6_maxfrags = 200;
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        switch (op & 3) {
            case 0: {
                if (size - i < 4) goto done;
                const uint32_t ident = data[i] & 3;
                const int off = (data[i + 1] << 8 | data[i + 2]) << 3;
                const size_t len = data[i + 3];
                i += 4;
                if (size - i < len) goto done;
                const Bytes payload(data + i, data + i + len);
                i += len;
                const Bytes unfrag = (op & 8) != 0 ? opts_hdr(IPPROTO_FRAGMENT, Bytes(6, 1)) : Bytes();
                const Bytes b = packet(kPeer, kLocal, (op & 8) != 0 ? IPPROTO_DSTOPTS : IPPROTO_FRAGMENT,
                                       cat({unfrag, frag_hdr(IPPROTO_UDP, off, (op & 4) != 0, ident), payload}));
                World::input(mbuf_of(b, &eth0.ifp, 0, (op & 16) != 0 && b.size() > 44 ? 44 : 0));
                break;
            }
            case 1:
                for (int t = (op & 4) != 0 ? 60 : 1; t > 0; t--) frag6_slowtimo();
                break;
            case 2:
                if (i >= size) goto done;
                ip6_maxfragpackets = (data[i] & 15) == 15 ? -1 : data[i] & 15;
                ip6_maxfrags = (data[i] >> 4) == 15 ? -1 : (data[i] >> 4) * 4;
                i++;
                break;
            default:
                frag6_drainstub();
                frag6_fasttimo();
                break;
        }
        errors.clear(), upper.clear();
    }
done:
    mutex_enter(softnet_lock);
    frag6_drain();
    mutex_exit(softnet_lock);
    errors.clear(), upper.clear(), forwarded.clear();
    pktq_destroy(ip6_pktq);
    ip6_pktq = nullptr;
    if (frag6_nfragpackets != 0 || frag6_nfrags != 0) __builtin_trap();
    if (pool_cache_outstanding(mb_cache) != mbufs || pool_cache_outstanding(mcl_cache) != clusters)
        __builtin_trap();
    return 0;
}
