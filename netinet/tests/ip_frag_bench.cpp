// Instruction cost of finding a later fragment in the filter cache: one
// entry made by a first fragment, then later fragments in order through
// ipf_frag_known (key, hash, chain walk, the entry's update and the
// verdict), which tools/bench-kernel.sh profiles by name.  Other
// datagrams' entries share the table so that the walk is not alone.

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag.h"
#include "sys/ktest.h"
#include "sys/rwlock.h"

namespace {

constexpr int kRuns = 256;
constexpr int kOthers = 64;

struct ifnet_tag {
    char c;
} rxif;

// What the packet parser leaves for a UDP fragment of 8 bytes of payload
// at `off` of datagram `id` (198.51.100.10 -> 203.0.113.1).
void describe(ipf_pktinfo* fin, ipf_main_soft* softc, uint8_t* hdr, uint32_t id, uint16_t off) {
    memset(fin, 0, sizeof *fin);
    fin->pi_main_soft = softc;
    fin->pi_ifp = reinterpret_cast<ifnet*>(&rxif);
    fin->pi_v = 4;
    fin->pi_p = IPPROTO_UDP;
    fin->pi_hlen = 20;
    fin->pi_plen = 28;
    fin->pi_dlen = 8;
    const uint8_t src[4] = {198, 51, 100, 10}, dst[4] = {203, 0, 113, 1};
    memcpy(&fin->pi_src.i6[0], src, 4);
    memcpy(&fin->pi_dst.i6[0], dst, 4);
    fin->pi_id = id;
    fin->pi_off = off;
    fin->pi_flx = PI_FRAG | (off != 0 ? PI_FRAGBODY : 0);
    fin->pi_ip = reinterpret_cast<struct ip*>(hdr);
    fin->pi_dp = hdr + 20;
    fin->pi_rule = -1;
}

}  // namespace

KTEST(bench, frag_known_later_fragment) {
    static ipf_main_soft softc;
    memset(&softc, 0, sizeof softc);
    rw_init(&softc.frag_lock);
    rw_init(&softc.nat_table_lock);
    KT_ASSERT_EQ(ipf_frag_main_load(), 0);
    softc.frag_soft = ipf_frag_soft_create(&softc);
    KT_ASSERT_TRUE(softc.frag_soft != nullptr);
    KT_ASSERT_EQ(ipf_frag_soft_init(&softc, softc.frag_soft), 0);
    softc.ticks = 100;

    static ipf_rule rule;
    memset(&rule, 0, sizeof rule);
    ipf_mutex_init(&rule.fr_lock);
    rule.fr_ref = 1;
    rule.fr_flags = FR_PASS | FR_KEEPFRAG;

    alignas(4) static uint8_t hdr[28];
    ipf_pktinfo fin;
    for (uint32_t id = 1; id <= kOthers; id++) {
        describe(&fin, &softc, hdr, id * 257, 0);
        fin.pi_fr = &rule;
        KT_ASSERT_EQ(ipf_frag_new(&softc, &fin, rule.fr_flags), 0);
    }
    describe(&fin, &softc, hdr, 0x4242, 0);
    fin.pi_fr = &rule;
    KT_ASSERT_EQ(ipf_frag_new(&softc, &fin, rule.fr_flags), 0);
    int hits = 0;
    uint32_t pass = 0;
    for (int i = 1; i <= kRuns; i++) {
        describe(&fin, &softc, hdr, 0x4242, static_cast<uint16_t>(i * 8));
        hits += ipf_frag_known(&fin, &pass) == &rule;
    }
    KT_EXPECT_EQ(hits, kRuns);
    KT_EXPECT_EQ(pass, FR_PASS | FR_KEEPFRAG);

    ipf_frag_soft_fini(&softc, softc.frag_soft);
    ipf_frag_soft_destroy(&softc, softc.frag_soft);
    KT_EXPECT_EQ(rule.fr_ref, 1);
    mutex_destroy(&rule.fr_lock);
    (void)ipf_frag_main_unload();
    rw_destroy(&softc.nat_table_lock);
    rw_destroy(&softc.frag_lock);
}
