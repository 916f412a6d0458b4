// libFuzzer target: the encapsulation table with gif0 (192.0.2.2 to
// 192.0.2.1) and stf0 (2002:c000:0202::1) registered, over tst0
// (192.0.2.2/24).  Byte 0 sets the interfaces' link flags (bits 0-2 gif's
// link0-2, bits 4-6 stf's); then records (operation byte, length byte,
// bytes): an IPv4 packet for the table, received on tst0 (the header
// length from the packet, as IPv4 input checked it); an inner packet for
// gif's output (bit 4: IPv6); an IPv6 packet for stf's output with the next
// hop in its last 16 bytes; the tunnel's far end from the record's first
// four bytes (bit 4: deleted instead); the soft interrupts.  The input
// queues are drained and the tunnel put back at the end; mbufs and
// clusters return to their pools.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_gif.h"
#include "net/if_stf.h"
#include "net/ip_encap.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "sys/callout.h"
#include "sys/cprng.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_kthread.h"

// Feeds one fuzz input to the IPv4 encapsulation input path and to the output routines of a gif
// and an stf interface. The first call runs setup once, and the interfaces it makes stay in the
// globals gif, stf and wire for later calls. Each input sets the link flags, replays its records
// in order, drains the queues and restores the tunnel. Pool counts taken before the records must
// match those taken after the drain, or the run aborts.
extern "C" struct domain inetdomain;

// The routing socket is left out of the build; its announcements go nowhere.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

struct ifnet wire;
struct ifnet* gif;
struct ifnet* stf;

// The output hook owns the chain it is given, so freeing it here keeps the pool counts level.
int wire_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}
int wire_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    if (cmd == SIOCINITIFADDR || cmd == SIOCADDMULTI || cmd == SIOCDELMULTI) return 0;
    return ifioctl_common(ifp, cmd, data);
}

// Takes the address in host order: 0xc0000202 is 192.0.2.2.
struct sockaddr_in sin_of(uint32_t a) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(a);
    return s;
}

// Only the far end varies; the near end stays tst0's own address. The result is dropped, so a far
// end that gif_ioctl refuses does not stop the run.
void set_tunnel(uint32_t dst) {
    struct in_alias_request r = {};
    r.addr = sin_of(0xc0000202);
    r.dstaddr = sin_of(dst);
    (void)gif_ioctl(gif, SIOCSIFPHYADDR, &r);
}

// Order matters here: authorisation and the network stack come first, then wire with its IPv4
// address, and last the gif and stf interfaces whose tunnels use that address.
void setup() {
    net_host_setup();
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
    sysctl_init();
    log_open = 1;
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    kauth_test::models_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, kauth_test::root_cb, nullptr);
    rnd_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
    host::softints_enable(true);
    ifinit1();
    domain_attach(&inetdomain);
    rt_init();
    in_init();

    if_initname(&wire, "tst", 0);
    wire.if_output = wire_output;
    wire.if_ioctl = wire_ioctl;
    wire.if_type = IFT_OTHER;
    wire.if_mtu = 1500;
    if_attach(&wire);
    wire.if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
    kauth_test::acting_as root(kauth_test::kRoot);
    struct in_alias_request r = {};
    // Must spell the name if_initname built above from "tst" and unit 0.
    strcpy(r.name, "tst0");
    r.addr = sin_of(0xc0000202);
    r.mask = sin_of(0xffffff00);
    r.dstaddr = sin_of(0xc00002ff);
    if (in_control(nullptr, SIOCAIFADDR, &r, &wire) != 0) abort();

    gifattach(1);
    stfattach(1);
    if (gif_clone_create(&gif_cloner, 0) != 0 || stf_clone_create(&stf_cloner, 0) != 0) abort();
    gif = ifunit("gif0");
    stf = ifunit("stf0");
    set_tunnel(0xc0000201);
    // Built by hand and never freed here: ifa_insert below links it into stf's address list, so it
    // has to outlive setup.
    auto* ia = static_cast<struct in6_ifaddr*>(kern_malloc(sizeof(struct in6_ifaddr), M_ZEROFILL));
    ia->addr.sin6_len = ia->prefixmask.sin6_len = sizeof(struct sockaddr_in6);
    ia->addr.sin6_family = ia->prefixmask.sin6_family = AF_INET6;
    const uint8_t a[16] = {0x20, 0x02, 0xc0, 0x00, 0x02, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    memcpy(&ia->addr.sin6_addr, a, sizeof a);
    // Two bytes of ones make a /16 mask, which covers the whole 2002 prefix.
    ia->prefixmask.sin6_addr.s6_addr[0] = ia->prefixmask.sin6_addr.s6_addr[1] = 0xff;
    ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
    ia->ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&ia->prefixmask);
    if (stf_ioctl(stf, SIOCINITIFADDR, &ia->ifa) != 0) abort();
    ifa_insert(stf, &ia->ifa);
}

// m_append adds to m_len and pktlen, so both start at zero. A length of 0 gives an empty packet.
// The caller passes the chain on to the routine under test.
struct mbuf* packet(const uint8_t* p, size_t len) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    m->m_pkthdr.rcvif = &wire;
    // Long packets come in a chain, as from a driver's clusters.
    if (len > 0 && m_append(m, static_cast<int>(len), p) != 1) abort();
    return m;
}

// A soft interrupt may schedule another, so the runs repeat, but at most four times to keep the
// loop finite. Packets still queued afterwards are freed, as they would otherwise show up in the
// final pool count.
void drain() {
    for (int i = 0; i < 4 && host::softints_pending() != 0; i++) host::softints_run();
    for (pktqueue_t* q : {ip_pktq, ip6_pktq})
        if (q != nullptr)
            while (struct mbuf* m = pktq_dequeue(q)) m_freem(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs setup on the first call only.
    static bool ready = (setup(), true);
    (void)ready;
    net_host_setup();
    if (size < 1) return 0;
    // Taken after setup, so what the interfaces hold permanently is not counted against the input.
    const unsigned nmb = pool_cache_outstanding(mb_cache), ncl = pool_cache_outstanding(mcl_cache);
    const short links[3] = {IFF_LINK0, IFF_LINK1, IFF_LINK2};
    gif->if_flags = static_cast<short>(gif->if_flags | IFF_UP);
    stf->if_flags = static_cast<short>(stf->if_flags | IFF_UP);
    for (int i = 0; i < 3; i++) {
        // Each bit sets or clears its flag, so nothing carries over from the previous input. With
        // data[0] = 0x21, bit 0 sets gif's link0, bit 5 sets stf's link1, and the other four are
        // cleared.
        gif->if_flags = static_cast<short>((data[0] >> i) & 1 ? gif->if_flags | links[i] : gif->if_flags & ~links[i]);
        stf->if_flags =
            static_cast<short>((data[0] >> (i + 4)) & 1 ? stf->if_flags | links[i] : stf->if_flags & ~links[i]);
    }

    for (size_t at = 1; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1];
        at += 2;
        // Bits 5 and 6 count only when bit 7 is set: op 0xc0 gives (0xc0 >> 5) & 3 = 2, adding 512
        // to the length byte. The longest record is 255 + 768 = 1023 bytes.
        if (op & 0x80) len += 256 * ((op >> 5) & 3);
        // The loop condition keeps at within size, so the subtraction cannot wrap; a record cut
        // short uses what is left.
        if (len > size - at) len = size - at;
        const uint8_t* rec = data + at;
        at += len;
        switch (op & 7) {
        case 0: {
            // Guards the reads of rec[0] and rec[9] as well as the header itself.
            if (len < sizeof(struct ip)) break;
            // The low nibble counts 32-bit words, so 0x45 gives 5 * 4 = 20 bytes. Lengths below
            // the fixed header or beyond the record are skipped.
            const size_t hl = (rec[0] & 0x0f) * 4u;
            if (hl < sizeof(struct ip) || hl > len) break;
            encap4_input(packet(rec, len), static_cast<int>(hl), rec[9]);
            break;
        }
        case 1: {
            // Only family and length are filled in; the address stays zero.
            struct sockaddr_storage d = {};
            d.ss_family = (op & 0x10) ? AF_INET6 : AF_INET;
            d.ss_len = d.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
            (void)gif_output(gif, packet(rec, len), reinterpret_cast<struct sockaddr*>(&d), nullptr);
            break;
        }
        case 2: {
            // A 56-byte record gives a 40-byte packet and the next hop; one of exactly 16 gives an
            // empty packet.
            if (len < 16) break;
            struct sockaddr_in6 nh = {};
            nh.sin6_len = sizeof nh;
            nh.sin6_family = AF_INET6;
            memcpy(&nh.sin6_addr, rec + len - 16, 16);
            (void)stf_output(stf, packet(rec, len - 16), reinterpret_cast<struct sockaddr*>(&nh), nullptr);
            break;
        }
        case 3:
            if (op & 0x10) {
                struct ifreq ifr = {};
                (void)gif_ioctl(gif, SIOCDIFPHYADDR, &ifr);
            } else if (len >= 4) {
                // First byte highest: c0 00 02 01 gives 0xc0000201, the far end set at setup.
                // Shorter records leave the tunnel alone.
                set_tunnel(static_cast<uint32_t>(rec[0]) << 24 | rec[1] << 16 | rec[2] << 8 | rec[3]);
            }
            break;
        // Operation values 4 to 7 all come here.
        default:
            drain();
            break;
        }
    }
    // Must come before the pool check, since queued packets still hold mbufs.
    drain();
    set_tunnel(0xc0000201);
    if (pool_cache_outstanding(mb_cache) != nmb || pool_cache_outstanding(mcl_cache) != ncl) abort();
    return 0;
}
