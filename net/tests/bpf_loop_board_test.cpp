// The capture device on lo0: one descriptor bound to the loopback, an
// IPv4 and an IPv6 UDP datagram handed to lo0's output, and the records
// read back through the descriptor printed for
// tests/peers/bpf_loop_check.py, which reads them with tshark as
// null-link frames (the address family first, in host order).
//
// Lines printed:
//   lo0cap send FAMILY LEN ERROR    one packet given to looutput
//   lo0cap read BYTES               what the read returned
//   lo0cap rec OFF SEC USEC CAPLEN WIRELEN HDRLEN
//   lo0cap data HEX                 the record's captured bytes, in pieces

#include "lib/libkern/libkern.h"
#include "net/bpfdesc.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/tests/bpf_board_setup.h"
#include "net/tests/socket_setup.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// Builds one IPv4 and one IPv6 UDP datagram by hand, sends both out through lo0 and checks what a
// capture descriptor bound to lo0 recorded. The packet builders share the checksum helpers and
// write into one buffer, which send_one copies into an mbuf before it is reused. The descriptor
// has to be bound before the first send, since the single read at the end expects both records, in
// sending order. print_records prints the records and also hands back their count and address
// families for the final checks.
constexpr uint8_t kUdp = 17;

// Adds big-endian 16-bit words to a running sum, so pieces can be chained through the last
// argument. An odd last byte counts as the high half of a word padded with zero: the 33-byte IPv4
// datagram ends in '2' (0x32), which adds 0x3200.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}

// Carries are added back until none is left, then the result is complemented. The IPv4 header here
// sums to 0x25b7d, which folds to 0x5b7f and gives 0xa480.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The UDP header and payload at udp, its checksum over the pseudo-header
// (the source and destination addresses of alen bytes each at addrs).
size_t put_udp(uint8_t* udp, const uint8_t* addrs, size_t alen, uint16_t sport, uint16_t dport, const char* text) {
    const size_t plen = strlen(text);
    const size_t ulen = 8 + plen;
    put16(udp, sport);
    put16(udp + 2, dport);
    put16(udp + 4, static_cast<uint32_t>(ulen));
    // The checksum field must be zero while the datagram is summed.
    put16(udp + 6, 0);
    memcpy(udp + 8, text, plen);
    uint32_t sum = sum16(addrs, 2 * alen, 0);
    sum += kUdp + static_cast<uint32_t>(ulen);
    uint16_t ck = fold(sum16(udp, ulen, sum));
    // In UDP a transmitted zero means that no checksum was computed, so a computed zero is sent as
    // its ones' complement equal, 0xffff.
    if (ck == 0) ck = 0xffff;
    put16(udp + 6, ck);
    return ulen;
}

// 192.0.2.1:40000 -> 192.0.2.2:7.
size_t ipv4_packet(uint8_t* p) {
    static const uint8_t addrs[8] = {192, 0, 2, 1, 192, 0, 2, 2};
    const size_t ulen = put_udp(p + 20, addrs, 4, 40000, 7, "looped over lo0, family 2");
    // Clears what an earlier packet left in the buffer, and zeroes the checksum field that the sum
    // below covers. The payload already written at p + 20 is untouched.
    memset(p, 0, 20);
    p[0] = 0x45;
    put16(p + 2, static_cast<uint32_t>(20 + ulen));
    put16(p + 4, 0x1234);
    put16(p + 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = kUdp;
    memcpy(p + 12, addrs, 8);
    // Comes last because it covers every other header field.
    put16(p + 10, fold(sum16(p, 20, 0)));
    return 20 + ulen;
}

// [2001:db8::1]:40001 -> [2001:db8::2]:9.
size_t ipv6_packet(uint8_t* p) {
    uint8_t addrs[32] = {};
    addrs[0] = 0x20, addrs[1] = 0x01, addrs[2] = 0x0d, addrs[3] = 0xb8, addrs[15] = 1;
    addrs[16] = 0x20, addrs[17] = 0x01, addrs[18] = 0x0d, addrs[19] = 0xb8, addrs[31] = 2;
    const size_t ulen = put_udp(p + 40, addrs, 16, 40001, 9, "looped over lo0, family 24");
    memset(p, 0, 40);
    p[0] = 0x60;
    // Unlike the IPv4 total length, this excludes the header: 34 here, for a packet of 74 bytes.
    put16(p + 4, static_cast<uint32_t>(ulen));
    p[6] = kUdp;
    p[7] = 64;
    memcpy(p + 8, addrs, 32);
    return 40 + ulen;
}

int send_one(int family, const uint8_t* bytes, size_t len) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    // The data must fit in the header mbuf itself, as no cluster is attached; on refusal the mbuf
    // is still ours to free.
    if (len > MHLEN) {
        m_freem(m);
        return EMSGSIZE;
    }
    memcpy(mtod(m, uint8_t*), bytes, len);
    m->m_len = static_cast<int>(len);
    m->m_pkthdr.pktlen = static_cast<int>(len);
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.csum_flags = 0;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto* dst = reinterpret_cast<struct sockaddr*>(&ss);
    // The sizes of sockaddr_in6 and sockaddr_in. Only length and family are filled in; the address
    // stays zero.
    dst->sa_len = family == AF_INET6 ? 28 : 16;
    dst->sa_family = static_cast<sa_family_t>(family);
    const int s = splsoftnet();
    const int error = lo0ifp->if_output(lo0ifp, m, dst, nullptr);
    splx(s);
    kern::printf("lo0cap send %d %u %d\n", family, static_cast<unsigned>(len), error);
    return error;
}

uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Walks the records, taking each header's length from the record itself. nrec counts complete
// records, even beyond the two whose family is stored, so a surplus one shows up in the count.
void print_records(const uint8_t* buf, size_t got, int* nrec, uint32_t* families) {
    static const char hex[] = "0123456789abcdef";
    for (size_t off = 0; off + 20 <= got;) {
        const uint32_t caplen = rd32(buf + off + 8), wirelen = rd32(buf + off + 12);
        uint16_t hdrlen;
        memcpy(&hdrlen, buf + off + 16, 2);
        kern::printf("lo0cap rec %u %u %u %u %u %u\n", static_cast<unsigned>(off),
                     static_cast<unsigned>(rd32(buf + off)), static_cast<unsigned>(rd32(buf + off + 4)),
                     static_cast<unsigned>(caplen),
                     static_cast<unsigned>(wirelen), static_cast<unsigned>(hdrlen));
        // A record cut short by the end of the data has its header printed but is not counted.
        if (off + hdrlen + caplen > got) return;
        const uint8_t* p = buf + off + hdrlen;
        if (caplen >= 4 && *nrec < 2) families[*nrec] = rd32(p);
        (*nrec)++;
        // Up to 48 bytes make one line of 96 digits, so 57 captured bytes print as 48 and then 9.
        for (uint32_t i = 0; i < caplen; i += 48) {
            char line[2 * 48 + 1];
            uint32_t j = 0;
            for (; j < 48 && i + j < caplen; j++) {
                line[2 * j] = hex[p[i + j] >> 4];
                line[2 * j + 1] = hex[p[i + j] & 15];
            }
            line[2 * j] = '\0';
            kern::printf("lo0cap data %s\n", line);
        }
        // Records start on 4-byte boundaries: a header of 20 and 57 bytes of data from offset 0
        // put the next at 80, not 77.
        off = (off + hdrlen + caplen + 3) & ~static_cast<size_t>(3);
    }
}

}  // namespace

KTEST_AT(bpf_loop_peer, looped_packets_are_captured_with_their_family, KTEST_POINT_ROOT) {
    socket_test_setup();
    bpf_ready();
    KT_ASSERT_TRUE(bpf_ops == &bpf_ops_kernel);
    if (lo0ifp == nullptr) loopattach(1);
    KT_ASSERT_TRUE(lo0ifp != nullptr);

    // Opening the device makes a new descriptor and reports it through E_MOVE_OPEN, with its
    // number left in l_dupfd.
    KT_ASSERT_EQ(bpf_cdevsw.d_open(0, FREAD | FWRITE, 0, curlwp), E_MOVE_OPEN);
    const unsigned fd = static_cast<unsigned>(curlwp->l_dupfd);
    struct file* const fp = fd_getfile(fd);
    KT_ASSERT_TRUE(fp != nullptr);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strlcpy(ifr.ifr_name, "lo0", sizeof ifr.ifr_name);
    KT_EXPECT_EQ(fp->f_ops->fo_ioctl(fp, BIOCSETIF, &ifr), 0);
    // DLT_NULL is 0, so dlt starts at 99 to show that the request really stored a value.
    u_int dlt = 99, on = 1, blen = 0;
    KT_EXPECT_EQ(fp->f_ops->fo_ioctl(fp, BIOCGDLT, &dlt), 0);
    KT_EXPECT_EQ(dlt, static_cast<u_int>(DLT_NULL));
    // Immediate mode lets the read return what has arrived instead of waiting for a full buffer.
    KT_EXPECT_EQ(fp->f_ops->fo_ioctl(fp, BIOCIMMEDIATE, &on), 0);
    KT_EXPECT_EQ(fp->f_ops->fo_ioctl(fp, BIOCGBLEN, &blen), 0);
    KT_ASSERT_TRUE(blen > 0);

    static uint8_t pkt[MHLEN];
    // No input protocol takes them yet: either result is the loopback's.
    size_t len4 = ipv4_packet(pkt);
    const int e4 = send_one(AF_INET, pkt, len4);
    KT_EXPECT_TRUE(e4 == 0 || e4 == ENOBUFS);
    size_t len6 = ipv6_packet(pkt);
    const int e6 = send_one(AF_INET6, pkt, len6);
    KT_EXPECT_TRUE(e6 == 0 || e6 == ENOBUFS);

    // A bpf read must ask for exactly the descriptor's buffer length, hence blen here and in the
    // uio.
    auto* const buf = static_cast<uint8_t*>(kmem_zalloc(blen, KM_SLEEPOK));
    struct iovec iov = {buf, blen};
    struct uio uio;
    memset(&uio, 0, sizeof uio);
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = blen;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    KT_EXPECT_EQ(fp->f_ops->fo_read(fp, &fp->f_offset, &uio, fp->f_cred, 0), 0);
    const size_t got = blen - uio.uio_resid;
    kern::printf("lo0cap read %u\n", static_cast<unsigned>(got));
    int nrec = 0;
    // Starts at zero so that a missing record fails the family checks below.
    uint32_t families[2] = {};
    print_records(buf, got, &nrec, families);
    KT_EXPECT_EQ(nrec, 2);
    KT_EXPECT_EQ(families[0], static_cast<uint32_t>(AF_INET));
    KT_EXPECT_EQ(families[1], static_cast<uint32_t>(AF_INET6));
    kmem_free(buf, blen);
    KT_EXPECT_EQ(fd_close(fd), 0);
}
