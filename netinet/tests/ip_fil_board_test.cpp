// The filter on the board, attached as start-up does it: off until the enable
// command, then on the IPv4 hooks with UDP over lo0 passing through them,
// a 1500-byte datagram fast-routed out of lo0 at an MTU of 576 as three
// fragments that lo0's input reassembles whole, and off again with every
// mbuf back.
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/pfil.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_var.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Drives the filter from two sides: commands go in through its device open and ioctl functions,
// traffic through two UDP sockets bound to 127.0.0.1. The helpers build in kernel memory what a
// system call would otherwise hand down: names in mbufs, I/O vectors, ioctl arguments. The test
// also calls the fast route directly with a handmade datagram and packet record. Order matters:
// attach, open the sockets, count mbufs, enable, send, disable, close, count again.
extern struct pfil_head* inet_pfil_hook;

namespace {

constexpr uint32_t kLoopback = 0x7f000001u;

struct sockaddr_in sin_of(uint32_t a, uint16_t port) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = htonl(a);
    return s;
}

// The caller owns the returned mbuf; both users free it right after the socket call, whether that
// call worked or not.
struct mbuf* name_of(const struct sockaddr_in& s) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    libkern::memcpy(mtod(m, void*), &s, sizeof s);
    m->m_len = sizeof s;
    return m;
}

struct socket* udp_bound(uint16_t port) {
    struct socket* so = nullptr;
    if (socreate(AF_INET, &so, SOCK_DGRAM, 0, curlwp, nullptr) != 0) return nullptr;
    struct mbuf* nam = name_of(sin_of(kLoopback, port));
    const int error = sobind(so, nam, curlwp);
    m_freem(nam);
    if (error != 0) {
        soclose(so);
        return nullptr;
    }
    solock(so);
    // Two seconds, counted in clock ticks. With no limit, a lost datagram would leave the receive,
    // and so the whole test, waiting for ever.
    so->so_rcv.sb_timeo = 2 * hz;
    sounlock(so);
    return so;
}

int usend(struct socket* so, const void* data, size_t len, const struct sockaddr_in& to) {
    struct iovec iov = {const_cast<void*>(data), len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    struct mbuf* nam = name_of(to);
    const int error = sosend(so, nam, &uio, nullptr, nullptr, 0, curlwp);
    m_freem(nam);
    return error;
}

// The length is what the receive took off the residual count: 1600 offered and 1582 left give 18.
// It is set on failure too, so look at the return value first.
int urecv(struct socket* so, void* buf, size_t size, size_t* got) {
    struct iovec iov = {buf, size};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = size;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    struct mbuf* addr = nullptr;
    int flags = 0;
    const int error = soreceive(so, &addr, &uio, nullptr, nullptr, &flags);
    *got = size - uio.uio_resid;
    m_freem(addr);
    return error;
}

unsigned outstanding(pool_cache_t pc) {
    // Freed mbufs can rest in the cache's own layers, where the pool still counts them as handed
    // out. Invalidating sends them back, so that pr_nout shows the ones really in use.
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

int rules_cmd(unsigned long cmd, int v) {
    int arg = v;
    return ipfioctl(devsw_dev(IPL_MAJOR, 0), cmd, &arg, FREAD | FWRITE, curlwp);
}

// A UDP datagram of `len` bytes to 127.0.0.1:port, no UDP checksum, its
// header checksum right, in one mbuf chain.
struct mbuf* datagram(int len, uint16_t port) {
    // Static, to keep 1500 bytes off the kernel stack. `len` has to lie between 28, the two
    // headers, and 1500, the size of this buffer.
    static uint8_t b[1500];
    libkern::memset(b, 0, sizeof b);
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(len >> 8);
    b[3] = static_cast<uint8_t>(len);
    b[8] = 64;
    b[9] = IPPROTO_UDP;
    const uint32_t lo = htonl(kLoopback);
    libkern::memcpy(b + 12, &lo, 4);
    libkern::memcpy(b + 16, &lo, 4);
    b[20] = 0x17, b[21] = 0x71;  // source port 6001
    b[22] = static_cast<uint8_t>(port >> 8), b[23] = static_cast<uint8_t>(port);
    // The UDP length leaves out the IP header: 1480, or 0x05 0xc8, for a 1500-byte datagram. Bytes
    // 26 and 27 stay zero, which in IPv4 means that no checksum was sent.
    b[24] = static_cast<uint8_t>((len - 20) >> 8), b[25] = static_cast<uint8_t>(len - 20);
    for (int i = 28; i < len; i++) b[i] = static_cast<uint8_t>(i * 13);
    // The checksum bytes must still be zero while the header is summed. For 1500 bytes the ten
    // words add up to 0x188ef, the carry folds in to give 0x88f0, and the complement 0x770f is
    // stored high byte first.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    b[10] = static_cast<uint8_t>(~sum >> 8);
    b[11] = static_cast<uint8_t>(~sum);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m_clget(m, MBUF_WAIT);
    libkern::memcpy(mtod(m, void*), b, static_cast<size_t>(len));
    m->m_len = m->m_pkthdr.pktlen = len;
    return m;
}

}  // namespace

KTEST_AT(filter_board, off_until_enabled_then_fragments_through_lo0, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    socket_test_setup();
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    // The tests run before start-up's pseudo-device step: attach as it
    // does.  The filter attaches switched off.
    if (ipfmain.tuneables == nullptr) ipfilterattach(1);
    KT_ASSERT_TRUE(ipfmain.tuneables != nullptr);
    KT_EXPECT_LT(ipfmain.running, 1);
    KT_EXPECT_EQ(ipfopen(devsw_dev(IPL_MAJOR, 5), FREAD, 0, curlwp), ENXIO);
    int v = 0;
    // While the filter is off a flush is turned down, but the get-error command still answers and
    // returns the detail number left by that refusal.
    KT_EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 1), IPFC_FLUSH, &v, FREAD, curlwp), EIO);
    KT_EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 1), IPFC_GETERROR, &v, FREAD, curlwp), 0);
    KT_EXPECT_EQ(v, 130003);

    struct socket* a = udp_bound(6001);
    struct socket* b = udp_bound(6002);
    KT_ASSERT_TRUE(a != nullptr && b != nullptr);
    // Counted after the names used for binding were freed, so a difference at the end comes from
    // the packets sent below.
    const unsigned mb0 = outstanding(mb_cache);

    KT_ASSERT_EQ(rules_cmd(IPFC_ENABLE, 1), 0);
    KT_EXPECT_EQ(ipfmain.running, 1);
    KT_EXPECT_TRUE(pfil_has_hooks(inet_pfil_hook, PFIL_IN));
    KT_EXPECT_TRUE(pfil_has_hooks(inet_pfil_hook, PFIL_OUT));
    // With no rules every packet passes, both ways through the hooks.
    KT_EXPECT_EQ(usend(a, "through the filter", 18, sin_of(kLoopback, 6002)), 0);
    char buf[1600];
    size_t n = 0;
    KT_EXPECT_EQ(urecv(b, buf, sizeof buf, &n), 0);
    KT_EXPECT_EQ(n, 18u);
    KT_EXPECT_MEMEQ(buf, "through the filter", 18);

    // Routed out of lo0 by the filter at an MTU of 576: three fragments,
    // whole again at the socket.
    struct ifnet* lo = lo0ifp;
    const uint64_t mtu0 = lo->if_mtu;
    const uint64_t out0 = lo->if_opackets;
    // Each fragment has 556 bytes after its IP header, rounded down to 552 because offsets count
    // in units of 8. The 1480 bytes split into 552, 552 and 376.
    lo->if_mtu = 576;
    struct mbuf* m = datagram(1500, 6002);
    ipf_pktinfo fin = {};
    fin.pi_main_soft = &ipfmain;
    fin.pi_ifp = lo;
    fin.pi_out = 1;
    fin.pi_v = 4;
    fin.pi_m = m;
    fin.pi_ip = mtod(m, struct ip*);
    fin.pi_mp = &m;
    KT_EXPECT_EQ(ipf_fastroute(m, &m, &fin, nullptr), 0);
    // Put back before the checks, so that a failed expectation cannot leave lo0 with the small
    // MTU.
    lo->if_mtu = mtu0;
    KT_EXPECT_EQ(lo->if_opackets - out0, 3u);
    KT_EXPECT_EQ(urecv(b, buf, sizeof buf, &n), 0);
    KT_EXPECT_EQ(n, 1472u);
    bool same = n == 1472;
    // Payload byte i was byte i + 28 of the datagram, so the first one must be 28 * 13 = 364, cut
    // to 108. A wrong length skips the loop and fails the check below.
    for (size_t i = 0; same && i < n; i++) same = static_cast<uint8_t>(buf[i]) == static_cast<uint8_t>((i + 28) * 13);
    KT_EXPECT_TRUE(same);

    KT_EXPECT_EQ(rules_cmd(IPFC_ENABLE, 0), 0);
    KT_EXPECT_EQ(ipfmain.running, -1);
    KT_EXPECT_FALSE(pfil_has_hooks(inet_pfil_hook, PFIL_IN));
    soclose(a);
    soclose(b);
    KT_EXPECT_EQ(outstanding(mb_cache), mb0);
}
