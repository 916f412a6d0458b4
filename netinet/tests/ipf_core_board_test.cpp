// The filter's packet description on the board: the 32-bit layouts user
// space sees, and packets described at every alignment of their IP header
// (ARMv4 rotates unaligned loads rather than trapping, so a header read in
// place at the wrong alignment would give wrong fields, not a fault).

#include <stddef.h>

#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"

namespace {

// A TCP SYN with an MSS option, 192.0.2.1:1234 -> 198.51.100.2:80, and a
// UDP datagram with a 7-byte record-route option (scapy).
const uint8_t kSyn[] = {0x45, 0x00, 0x00, 0x2c, 0x00, 0x01, 0x00, 0x00, 0x40, 0x06, 0x8e, 0x94, 0xc0, 0x00, 0x02,
                        0x01, 0xc6, 0x33, 0x64, 0x02, 0x04, 0xd2, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x60, 0x02, 0x20, 0x00, 0x86, 0xcd, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4};
const uint8_t kRr7[] = {0x47, 0x00, 0x00, 0x24, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x81, 0x8a,
                        0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x02, 0x07, 0x07, 0x04, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x08, 0x13, 0xa4};

alignas(8) ipf_main_soft softc;

// Describes `b` placed `lead` bytes into its buffer; the mbuf is freed.
ipf_pktinfo describe(const uint8_t* b, int len, int lead, int* rc) {
    ipf_pktinfo pi;
    libkern::memset(&pi, 0, sizeof pi);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_data += lead;
    libkern::memcpy(m->m_data, b, static_cast<size_t>(len));
    m->m_len = len;
    m->m_pkthdr.pktlen = len;
    pi.pi_main_soft = &softc;
    pi.pi_m = m;
    pi.pi_mp = &m;
    *rc = ipf_makefrip((b[0] & 0xf) * 4, mtod(m, struct ip*), &pi);
    m_freem(m);
    pi.pi_m = nullptr;
    return pi;
}

}  // namespace

KTEST_TARGET(filter_core_board, records_have_their_32_bit_layouts) {
    KT_EXPECT_EQ(sizeof(struct ipf_pktinfo), 204u);
    KT_EXPECT_EQ(offsetof(struct ipf_pktinfo, pi_dp), 120u);
    KT_EXPECT_EQ(offsetof(struct ipf_pktinfo, pi_fraghdr), 200u);
    KT_EXPECT_EQ(sizeof(struct ipf_queueentry), 36u);
    KT_EXPECT_EQ(sizeof(struct ipf_statrec), 820u);
    KT_EXPECT_EQ(sizeof(struct ipf_tunerec), 104u);
}

KTEST_AT(filter_core_board, packets_at_every_alignment_describe_the_same, KTEST_POINT_ROOT) {
    mbuf_test_setup();  // the test images run before start-up reaches mbinit
    KT_ASSERT_TRUE(ipf_main_soft_create(&softc) == &softc);
    for (int lead = 0; lead < 4; lead++) {
        int rc = -9;
        const ipf_pktinfo s = describe(kSyn, sizeof kSyn, lead, &rc);
        KT_EXPECT_EQ(rc, 0);
        KT_EXPECT_EQ(s.pi_flx & (PI_TCPUDP | PI_BAD | PI_SHORT), static_cast<uint32_t>(PI_TCPUDP));
        KT_EXPECT_EQ(s.pi_data[0], 1234u);
        KT_EXPECT_EQ(s.pi_data[1], 80u);
        KT_EXPECT_EQ(s.pi_tcpf, 0x02);
        KT_EXPECT_EQ(s.pi_cksum, 1);
        KT_EXPECT_EQ(s.pi_src.i6[0], htonl(0xc0000201u));
        KT_EXPECT_EQ(s.pi_dst.i6[0], htonl(0xc6336402u));

        const ipf_pktinfo r = describe(kRr7, sizeof kRr7, lead, &rc);
        KT_EXPECT_EQ(rc, 0);
        KT_EXPECT_EQ(r.pi_optmsk, 0x2u);
        KT_EXPECT_EQ(r.pi_flx & (PI_OPTIONS | PI_BAD), static_cast<uint32_t>(PI_OPTIONS));
        KT_EXPECT_EQ(r.pi_cksum, 1);
        KT_EXPECT_EQ(r.pi_data[0], 1u);
        KT_EXPECT_EQ(r.pi_data[1], 2u);
    }
    ipf_main_soft_destroy(&softc);
}
