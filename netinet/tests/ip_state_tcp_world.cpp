// The TCP tracking tests' instance, builders and doubles.
#include "netinet/tests/ip_state_tcp_world.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "netinet/in.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state_tcp.h"
#include "sys/endian.h"
#include "sys/mbuf.h"

namespace sttcp_test {

// Builds TCP segments as real bytes with a packet description, and a filter instance holding
// hand-made state entries to run them against. segment() lays out headers and checksums first,
// then fill_fin() reads the description back from those bytes. The entry builders need SetUp() to
// have run, because they link entries into its timeout queues at its tick count; free_entry()
// undoes those links and belongs before TearDown(). StateWorld works on this one global instance,
// so two of them cannot be live at once.
alignas(8) ipf_main_soft g_softc;

namespace {

const uint8_t kSide0[4] = {10, 0, 0, 1}, kSide1[4] = {192, 0, 2, 9};
constexpr uint16_t kPort0 = 1025, kPort1 = 80;

// Adds the bytes as big-endian 16-bit words onto s, folds the carries back in and returns the
// complement. An odd last byte counts as a high half. Bytes 45 00 00 2c sum to 0x452c and give
// 0xbad3.
uint16_t sum16(const uint8_t* p, size_t n, uint32_t s) {
    for (size_t i = 0; i < n; i++) s += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// The description holds raw pointers into sg.bytes. Moving a Segment keeps them good because the
// vector's buffer moves along, but a copy would still point at the bytes of the first one.
void fill_fin(Segment& sg, int dir) {
    ipf_pktinfo& f = sg.fin;
    uint8_t* ip = sg.bytes.data();
    f.pi_main_soft = &g_softc;
    f.pi_v = 4;
    f.pi_p = IPPROTO_TCP;
    f.pi_hlen = 20;
    f.pi_plen = static_cast<uint32_t>(sg.bytes.size());
    f.pi_dlen = f.pi_plen - 20;
    f.pi_ip = reinterpret_cast<struct ip*>(ip);
    f.pi_dp = ip + 20;
    f.pi_rev = dir;
    // Byte 33 is the TCP flags byte: 20 bytes of IP header, then offset 13.
    f.pi_tcpf = ip[33];
    f.pi_flx = PI_TCPUDP;
    f.pi_family = AF_INET;
    memcpy(&f.pi_src, ip + 12, 4);
    memcpy(&f.pi_dst, ip + 16, 4);
    f.pi_data[0] = be16dec(ip + 20);
    f.pi_data[1] = be16dec(ip + 22);
    f.pi_cksum = 1;
}

}  // namespace

// Only the pointers change; lengths, ports and flags stay as read from `bytes`, so the chain must
// carry the same packet, with the IP and TCP headers contiguous in its first mbuf.
void Segment::attach(struct mbuf* m) {
    fin.pi_m = m;
    fin.pi_mp = nullptr;
    uint8_t* ip = mtod(m, uint8_t*);
    fin.pi_ip = reinterpret_cast<struct ip*>(ip);
    fin.pi_dp = ip + 20;
}

Segment segment(int dir, uint8_t flags, uint32_t seq, uint32_t ack, uint16_t win, size_t payload, const Bytes& opts) {
    Segment sg;
    // Options are padded to a multiple of 4, so 5 bytes take 8. The padding stays zero from the
    // assign below.
    const size_t olen = (opts.size() + 3) & ~size_t(3);
    const size_t thl = 20 + olen;
    const size_t len = 20 + thl + payload;
    sg.bytes.assign(len, 0);
    uint8_t* p = sg.bytes.data();
    p[0] = 0x45;
    be16enc(p + 2, static_cast<uint16_t>(len));
    p[8] = 64;
    p[9] = IPPROTO_TCP;
    memcpy(p + 12, dir == 0 ? kSide0 : kSide1, 4);
    memcpy(p + 16, dir == 0 ? kSide1 : kSide0, 4);
    // The sum covers its own field, which must still be zero here, and comes after the other IP
    // header fields are written.
    be16enc(p + 10, sum16(p, 20, 0));
    uint8_t* t = p + 20;
    be16enc(t, dir == 0 ? kPort0 : kPort1);
    be16enc(t + 2, dir == 0 ? kPort1 : kPort0);
    be32enc(t + 4, seq);
    be32enc(t + 8, ack);
    // The header length goes in the high four bits in 32-bit words: 28 bytes is 7 words, stored as
    // 0x70. Fifteen words is the most that fits, so opts may hold up to 40 bytes.
    t[12] = static_cast<uint8_t>((thl / 4) << 4);
    t[13] = flags;
    be16enc(t + 14, win);
    for (size_t i = 0; i < opts.size(); i++) t[20 + i] = opts[i];
    for (size_t i = 0; i < payload; i++) t[thl + i] = static_cast<uint8_t>(0x41 + i * 7);
    // Pseudo-header, then the segment.
    uint32_t s = 0;
    for (int i = 12; i < 20; i += 2) s += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    s += IPPROTO_TCP + static_cast<uint32_t>(thl + payload);
    be16enc(t + 16, sum16(t, thl + payload, s));
    fill_fin(sg, dir);
    return sg;
}

void StateWorld::SetUp() {
    MbufCount::SetUp();
    ASSERT_NE(ipf_main_soft_create(&softc), nullptr);
    softs = static_cast<ipf_state_soft*>(calloc(1, sizeof(ipf_state_soft)));
    softc.state_soft = softs;
    // Indexed by TCP state number, so the order must follow the state constants.
    const u_int ttl[IPF_TCP_NSTATES] = {
        softc.tcp_timeout,      softc.tcp_syn_sent,     softc.tcp_syn_received, softc.tcp_timeout,
        softc.tcp_idle_timeout, softc.tcp_half_closed,  softc.tcp_half_closed,  softc.tcp_timeout,
        softc.tcp_last_ack,     softc.tcp_close_wait,   softc.tcp_time_wait,    softc.tcp_closed,
    };
    for (int i = 0; i < IPF_TCP_NSTATES; i++) ipf_queue_init(&softs->ipf_state_tcptq[i], ttl[i]);
    ipf_queue_init(&softs->ipf_state_udptq, softc.udp_timeout);
    ipf_queue_init(&softs->ipf_state_udpacktq, softc.udp_ack_timeout);
    ipf_queue_init(&softs->ipf_state_icmptq, softc.icmp_timeout);
    ipf_queue_init(&softs->ipf_state_icmpacktq, softc.icmp_ack_timeout);
    ipf_queue_init(&softs->ipf_state_iptq, softc.ip_timeout);
    ipf_queue_init(&softs->ipf_state_pending, 2);
    ipf_queue_init(&softs->ipf_state_deletetq, 1);
    softs->ipf_state_size = kTableSize;
    softs->ipf_state_table = static_cast<ipf_state_entry**>(calloc(kTableSize, sizeof(ipf_state_entry*)));
    softs->ipf_state_seed = static_cast<uint32_t*>(calloc(kTableSize, sizeof(uint32_t)));
    softs->ipf_state_seed_size = kTableSize;
    for (uint32_t i = 0; i < kTableSize; i++) softs->ipf_state_seed[i] = i * 2654435761u;
    softs->ipf_state_logging = 1;
    softc.ticks = 1000;
    // The doubles keep their settings and records in globals that outlast a test, so they are
    // reset here.
    g_next_isn = 0;
    g_scan_verdict = 0;
    g_scan_start = nullptr;
    g_scans = 0;
    g_logged.clear();
}

void StateWorld::TearDown() {
    for (int i = 0; i < IPF_TCP_NSTATES; i++) ipf_queue_destroy(&softs->ipf_state_tcptq[i]);
    for (ipf_timeoutqueue* q : {&softs->ipf_state_udptq, &softs->ipf_state_udpacktq, &softs->ipf_state_icmptq,
                                &softs->ipf_state_icmpacktq, &softs->ipf_state_iptq, &softs->ipf_state_pending,
                                &softs->ipf_state_deletetq})
        ipf_queue_destroy(q);
    free(softs->ipf_state_table);
    free(softs->ipf_state_seed);
    free(softs);
    // The context is already freed, so the instance must not carry its pointer into the destroy
    // call.
    softc.state_soft = nullptr;
    ipf_main_soft_destroy(&softc);
    MbufCount::TearDown();
}

namespace {
// Value initialisation zeroes the rest, including is_phnext, which free_entry() reads as "not
// hashed". Ports are stored in network order, unlike pi_data.
ipf_state_entry* new_tcp_entry() {
    auto* is = new ipf_state_entry{};
    ipf_mutex_init(&is->is_lock);
    is->is_p = IPPROTO_TCP;
    is->is_v = 4;
    is->is_family = AF_INET;
    memcpy(&is->is_src, kSide0, 4);
    memcpy(&is->is_dst, kSide1, 4);
    is->is_ps.is_ts.ts_sport = htons(kPort0);
    is->is_ps.is_ts.ts_dport = htons(kPort1);
    is->is_pass = FR_PASS | FR_KEEPSTATE;
    is->is_ref = 1;
    return is;
}
}  // namespace

ipf_state_entry* StateWorld::entry_from_syn(uint32_t isn, uint16_t win) {
    ipf_state_entry* is = new_tcp_entry();
    ipf_tcp_side* s = is->is_ps.is_ts.ts_data;
    // A SYN uses up one sequence number, so ISN 1000 makes 1001 the next one expected; 0xffffffff
    // wraps to 0.
    s[0].td_end = s[0].td_maxend = isn + 1;
    s[0].td_maxwin = win != 0 ? win : 1;
    s[1].td_maxwin = 1;
    is->is_flags = IS_TCPFSM;
    ipf_queueappend(softc.ticks, &is->is_sti, &softs->ipf_state_tcptq[0], is);
    Segment syn = segment(0, TH_SYN, isn, 0, win);
    EXPECT_EQ(ipf_tcp_age(&is->is_sti, &syn.fin, softs->ipf_state_tcptq, static_cast<int>(is->is_flags), 2), 1);
    return is;
}

ipf_state_entry* StateWorld::entry_midflight(uint32_t seq, uint32_t ack, uint16_t win) {
    ipf_state_entry* is = new_tcp_entry();
    ipf_tcp_side* s = is->is_ps.is_ts.ts_data;
    s[0].td_end = s[0].td_maxend = seq;
    s[0].td_maxwin = win != 0 ? win : 1;
    s[1].td_end = s[1].td_maxend = ack;
    // The other side's window has not been seen, so it is set from this one: win 1000 gives 4000,
    // and win 0 counts as 1 and gives 4.
    s[1].td_maxwin = 4 * s[0].td_maxwin;
    ipf_queueappend(softc.ticks, &is->is_sti, &softs->ipf_state_tcptq[0], is);
    Segment a = segment(0, TH_ACK, seq, ack, win);
    EXPECT_EQ(ipf_tcp_age(&is->is_sti, &a.fin, softs->ipf_state_tcptq, static_cast<int>(is->is_flags), 2), 1);
    return is;
}

// Writes the established state directly without calling ipf_tcp_age(), so both state fields and
// the chosen queue must agree.
StateWorld::Established StateWorld::established(uint32_t a, uint32_t b) {
    ipf_state_entry* is = new_tcp_entry();
    ipf_tcp_side* s = is->is_ps.is_ts.ts_data;
    s[0] = {a, a + 65535, 65535, 0, 0, 0};
    s[1] = {b, b + 65535, 65535, 0, 0, 0};
    is->is_flags = IS_TCPFSM;
    is->is_sti.qe_state[0] = is->is_sti.qe_state[1] = IPF_TCPS_ESTABLISHED;
    is->is_s0[0] = a;
    is->is_s0[1] = b;
    ipf_queueappend(softc.ticks, &is->is_sti, &softs->ipf_state_tcptq[IPF_TCPS_ESTABLISHED], is);
    return {is, a, b};
}

void StateWorld::hash_in(ipf_state_entry* is, uint32_t hv) {
    is->is_rawhv = hv;
    is->is_hv = ipf_state_bucket(softs, hv);
    ipf_state_entry** head = &softs->ipf_state_table[is->is_hv];
    is->is_hnext = *head;
    // The old head must be repointed while *head still names it. is_phnext holds the address of
    // the pointer that leads to an entry, so removal needs neither the bucket nor a walk.
    if (*head != nullptr) (*head)->is_phnext = &is->is_hnext;
    *head = is;
    is->is_phnext = head;
}

// Frees whatever is_ref says. The entry leaves the hash chain and its queue before its lock and
// memory go, or they would keep dangling pointers.
void StateWorld::free_entry(ipf_state_entry* is) {
    if (is->is_phnext != nullptr) {
        *is->is_phnext = is->is_hnext;
        if (is->is_hnext != nullptr) is->is_hnext->is_phnext = is->is_phnext;
    }
    ipf_deletequeueentry(&is->is_sti);
    mutex_destroy(&is->is_lock);
    delete is;
}

// Writes one line of hex per packet to a file named after the running test; a second call in the
// same test overwrites it. Returns -1 if the file cannot be opened, otherwise what system()
// returns, where 0 is success.
int StateWorld::run_checker(const std::vector<Bytes>& pkts) {
    const std::string path = std::string(::testing::TempDir()) + "sttcp_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".hex";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return -1;
    for (const auto& p : pkts) {
        for (uint8_t b : p) fprintf(f, "%02x", b);
        fprintf(f, "\n");
    }
    fclose(f);
    const std::string cmd = std::string(STTCP_PYTHON) + " " + STTCP_CHECKER + " " + path;
    return system(cmd.c_str());
}

}  // namespace sttcp_test

