// TCP tracking on the board: a connection through the window check with
// its sequence numbers across the wrap, and new initial sequence numbers
// written into its segments, with the IP header at every alignment of its
// buffer (behind an IP header at 2 mod 4 the TCP header's 32-bit words are
// misaligned, and ARMv4 rotates such loads rather than trapping).  The
// checksums of the rewritten segments are summed again here.

#include <stddef.h>

#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state.h"
#include "netinet/tcp.h"
#include "sys/endian.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"

namespace {

alignas(8) ipf_main_soft softc;
ipf_state_soft softs;

const uint8_t kIn[4] = {10, 0, 0, 1}, kOut[4] = {192, 0, 2, 9};

uint32_t sum16(const uint8_t* p, size_t n, uint32_t s) {
    for (size_t i = 0; i < n; i++) s += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return s;
}

// A segment of side dir (0: 10.0.0.1:1025 -> 192.0.2.9:80) in buf, its
// checksums right; returns its length.
int segment(uint8_t* p, int dir, uint8_t flags, uint32_t seq, uint32_t ack, int payload) {
    const int len = 40 + payload;
    libkern::memset(p, 0, static_cast<size_t>(len));
    p[0] = 0x45;
    be16enc(p + 2, static_cast<uint16_t>(len));
    p[8] = 64;
    p[9] = IPPROTO_TCP;
    libkern::memcpy(p + 12, dir == 0 ? kIn : kOut, 4);
    libkern::memcpy(p + 16, dir == 0 ? kOut : kIn, 4);
    be16enc(p + 10, static_cast<uint16_t>(~sum16(p, 20, 0)));
    uint8_t* t = p + 20;
    be16enc(t, dir == 0 ? 1025 : 80);
    be16enc(t + 2, dir == 0 ? 80 : 1025);
    be32enc(t + 4, seq);
    be32enc(t + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    be16enc(t + 14, 16384);
    for (int i = 0; i < payload; i++) t[20 + i] = static_cast<uint8_t>(i * 13);
    be16enc(t + 16, static_cast<uint16_t>(~sum16(t, static_cast<size_t>(20 + payload),
                                                 sum16(p + 12, 8, IPPROTO_TCP + static_cast<uint32_t>(20 + payload)))));
    return len;
}

bool tcp_sum_ok(const uint8_t* p) {
    const size_t len = be16dec(p + 2);
    return sum16(p + 20, len - 20, sum16(p + 12, 8, IPPROTO_TCP + static_cast<uint32_t>(len - 20))) == 0xffff;
}

struct Seg {
    struct mbuf* m;
    ipf_pktinfo fin;
    uint8_t* ip() { return mtod(m, uint8_t*); }
    tcphdr* tcp() { return static_cast<tcphdr*>(fin.pi_dp); }
};

Seg make(int lead, int dir, uint8_t flags, uint32_t seq, uint32_t ack, int payload = 0) {
    Seg s;
    s.m = m_gethdr(MBUF_WAIT, MT_DATA);
    s.m->m_data += lead;
    const int len = segment(mtod(s.m, uint8_t*), dir, flags, seq, ack, payload);
    s.m->m_len = len;
    s.m->m_pkthdr.pktlen = len;
    libkern::memset(&s.fin, 0, sizeof s.fin);
    s.fin.pi_main_soft = &softc;
    s.fin.pi_m = s.m;
    s.fin.pi_mp = &s.m;
    (void)ipf_makefrip(20, mtod(s.m, struct ip*), &s.fin);
    s.fin.pi_rev = dir;
    return s;
}

void setup() {
    libkern::memset(&softs, 0, sizeof softs);
    softc.state_soft = &softs;
    ipf_sttab_init(&softc, softs.ipf_state_tcptq);
    ipf_queue_init(&softs.ipf_state_deletetq, 1);
}

void teardown() {
    ipf_sttab_destroy(softs.ipf_state_tcptq);
    ipf_queue_destroy(&softs.ipf_state_deletetq);
}

// The entry of side 0's SYN with sequence isn, as the table makes it.
void entry_from_syn(ipf_state_entry* is, int lead, uint32_t isn) {
    libkern::memset(is, 0, sizeof *is);
    ipf_mutex_init(&is->is_lock);
    is->is_p = IPPROTO_TCP;
    is->is_v = 4;
    libkern::memcpy(&is->is_src, kIn, 4);
    libkern::memcpy(&is->is_dst, kOut, 4);
    is->is_ps.is_ts.ts_sport = htons(1025);
    is->is_ps.is_ts.ts_dport = htons(80);
    ipf_tcp_side* sd = is->is_ps.is_ts.ts_data;
    sd[0].td_end = sd[0].td_maxend = isn + 1;
    sd[0].td_maxwin = 16384;
    sd[1].td_maxwin = 1;
    is->is_flags = IS_TCPFSM;
    is->is_pass = FR_PASS | FR_KEEPSTATE | FR_NEWISN;
    ipf_queueappend(softc.ticks, &is->is_sti, &softs.ipf_state_tcptq[0], is);
    Seg syn = make(lead, 0, TH_SYN, isn, 0);
    (void)ipf_tcp_age(&is->is_sti, &syn.fin, softs.ipf_state_tcptq, static_cast<int>(is->is_flags), 2);
    m_freem(syn.m);
}

}  // namespace

KTEST_TARGET(tcp_state_board, side_blocks_sit_at_their_offsets) {
    KT_EXPECT_EQ(sizeof(ipf_tcp_side), 24u);
    KT_EXPECT_EQ(sizeof(ipf_state_entry), 624u);
    KT_EXPECT_EQ(offsetof(ipf_state_entry, is_ps) + offsetof(ipf_state_tcpinfo, ts_data), 320u);
    KT_EXPECT_EQ(offsetof(ipf_state_entry, is_ps) + offsetof(ipf_state_tcpinfo, ts_data) + sizeof(ipf_tcp_side), 344u);
    KT_EXPECT_EQ(offsetof(ipf_state_entry, is_sti) + offsetof(ipf_queueentry, qe_state), 204u);
}

KTEST_AT(tcp_state_board, connection_at_every_alignment, KTEST_POINT_ROOT) {
    mbuf_test_setup();  // the test images run before start-up reaches mbinit
    KT_ASSERT_TRUE(ipf_main_soft_create(&softc) == &softc);
    setup();
    const uint32_t a = 0xfffffff0u, b = 0x7ffffffau;
    for (int lead = 0; lead < 4; lead++) {
        ipf_state_entry is;
        entry_from_syn(&is, lead, a);
        struct Step {
            int dir;
            uint8_t flags;
            uint32_t seq, ack;
            int payload;
            u_int s0, s1;
        };
        const Step steps[] = {
            {1, TH_SYN | TH_ACK, b, a + 1, 0, IPF_TCPS_SYN_SENT, IPF_TCPS_SYN_RECEIVED},
            {0, TH_ACK, a + 1, b + 1, 0, IPF_TCPS_ESTABLISHED, IPF_TCPS_SYN_RECEIVED},
            {0, TH_ACK | TH_PUSH, a + 1, b + 1, 30, IPF_TCPS_ESTABLISHED, IPF_TCPS_SYN_RECEIVED},
            {1, TH_ACK | TH_PUSH, b + 1, a + 31, 20, IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED},
        };
        for (const Step& s : steps) {
            Seg sg = make(lead, s.dir, s.flags, s.seq, s.ack, s.payload);
            KT_EXPECT_EQ(ipf_tcp_window_check(&sg.fin, sg.tcp(), &is), 1);
            KT_EXPECT_EQ(is.is_sti.qe_state[0], s.s0);
            KT_EXPECT_EQ(is.is_sti.qe_state[1], s.s1);
            m_freem(sg.m);
        }
        KT_EXPECT_EQ(is.is_ps.is_ts.ts_data[0].td_end, a + 31);
        KT_EXPECT_EQ(is.is_ps.is_ts.ts_data[1].td_end, b + 21);
        KT_EXPECT_EQ(is.is_s0[1], b + 1);
        // Far ahead of the window: refused.
        Seg far = make(lead, 1, TH_ACK, b + 21 + 1000000, a + 31);
        KT_EXPECT_EQ(ipf_tcp_window_check(&far.fin, far.tcp(), &is), 0);
        m_freem(far.m);

        // New ISNs: the offset of side 0 taken from its SYN, then its data
        // rewritten on the way out and the answers' acknowledgements put
        // back on the way in, each checksum still right.  The ISN
        // generator reads the ports as halfwords, so the headers stay at
        // even offsets here.
        if (lead & 1) {
            ipf_deletequeueentry(&is.is_sti);
            mutex_destroy(&is.is_lock);
            continue;
        }
        Seg syn = make(lead, 0, TH_SYN, a, 0);
        syn.fin.pi_out = 1;
        ipf_checknewisn(&syn.fin, &is);
        ipf_fixoutisn(&syn.fin, &is);
        const uint32_t na = a + static_cast<uint32_t>(is.is_isninc[0]);
        KT_EXPECT_EQ(be32dec(syn.ip() + 24), na);
        KT_EXPECT_TRUE(tcp_sum_ok(syn.ip()));
        m_freem(syn.m);
        const uint32_t ks[] = {1u, 16u, 17u, 65536u};
        for (uint32_t k : ks) {
            Seg out = make(lead, 0, TH_ACK, a + k, b + 1, 5);
            out.fin.pi_out = 1;
            ipf_fixoutisn(&out.fin, &is);
            KT_EXPECT_EQ(be32dec(out.ip() + 24), na + k);
            KT_EXPECT_TRUE(tcp_sum_ok(out.ip()));
            m_freem(out.m);
            Seg in = make(lead, 1, TH_ACK, b + 1, na + k, 3);
            ipf_fixinisn(&in.fin, &is);
            KT_EXPECT_EQ(be32dec(in.ip() + 28), a + k);
            KT_EXPECT_TRUE(tcp_sum_ok(in.ip()));
            m_freem(in.m);
        }
        ipf_deletequeueentry(&is.is_sti);
        mutex_destroy(&is.is_lock);
    }
    teardown();
    ipf_main_soft_destroy(&softc);
}
