// The per-packet check over real rules and mbufs, with the modules around
// it recorded: a disabled filter, the block reasons, state and fragment
// answers, replies, the identification rewrite and its checksum, and a
// long rule list.

#include <stdlib.h>
#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/tests/ip_fil_test_world.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

using namespace filter_test;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const uint32_t A = addr(10, 0, 0, 1), B = addr(10, 0, 0, 2);

class FilterCheck : public ::testing::Test {
protected:
    void SetUp() override {
        net_host_setup();
        reset_world();
        softc = instance();
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        clear_rules(softc);
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "an mbuf was lost or freed twice";
    }
    ipf_rule* add(const RuleSpec& s, int out = 0) {
        ipf_rule* fr = make_rule(s);
        append(&softc->rules[out][0], fr);
        return fr;
    }
    // Runs the check over a packet; `left` receives what the stack gets back.
    int check(const Bytes& b, int out = 0, struct mbuf** left = nullptr) {
        struct mbuf* m = packet(b);
        struct mbuf* mp = m;
        int hlen = (b[0] >> 4) == 6 ? 40 : (b[0] & 0xf) * 4;
        int error = ipf_check(softc, mtod(m, void*), hlen, nullptr, out, &mp);
        if (left != nullptr)
            *left = mp;
        else if (mp != nullptr)
            m_freem(mp);
        if (error != 0) {
            EXPECT_EQ(mp, nullptr) << "a blocked packet is freed by the check";
        }
        return error;
    }
    uint32_t reason(int r, int out = 0) const { return softc->stats[out].st_blocked[r]; }
    ipf_main_soft* softc = nullptr;
    unsigned mb0 = 0;
};

const Bytes udp53 = ipv4(17, A, B, udp(1000, 53, 12));

TEST_F(FilterCheck, DisabledFilterLetsEverythingPassUncounted) {
    add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK});
    softc->running = -1;
    EXPECT_EQ(check(udp53), 0);
    ipf_statistics zero{};
    EXPECT_EQ(memcmp(&softc->stats[0], &zero, sizeof(zero)), 0);
    EXPECT_EQ(softc->rules[0][0]->fr_hits, 0u);
}

TEST_F(FilterCheck, PassAndBlockCount) {
    EXPECT_EQ(check(udp53), 0);  // no rules: default pass, no-match
    EXPECT_EQ(softc->stats[0].st_pass, 1u);
    add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK, .proto = 17, .dport = {FR_EQUAL, 53, 0}});
    EXPECT_EQ(check(udp53), ENETUNREACH);
    EXPECT_EQ(softc->stats[0].st_block, 1u);
    EXPECT_EQ(reason(FRB_BLOCKED), 1u);
    EXPECT_EQ(check(ipv4(17, A, B, udp(1000, 54, 12))), 0);
    EXPECT_EQ(softc->stats[0].st_nomatch, 1u);
}

TEST_F(FilterCheck, BlockReasons) {
    // A jumbogram: IPv6 with payload length 0.
    Bytes v6(40, 0);
    v6[0] = 0x60;
    v6[6] = 17;
    EXPECT_EQ(check(v6), ENETUNREACH);
    EXPECT_EQ(reason(FRB_JUMBO), 1u);
    EXPECT_EQ(softc->stats[0].st_ipv6, 1u);

    // Rate limit: the second packet of the same second.
    ipf_rule* fr = add({.flags = FR_PASS | FR_INQUE | FR_QUICK | FR_RETICMP, .pps = 1});
    EXPECT_EQ(check(udp53), 0);
    int replies = world().icmp_errors;
    EXPECT_EQ(check(udp53), ENETUNREACH);
    EXPECT_EQ(reason(FRB_PPSRATE), 1u);
    EXPECT_EQ(softc->stats[0].st_ppslimit, 1u);
    EXPECT_EQ(world().icmp_errors, replies) << "the reply bits go with the rate limit";
    fr->fr_pps = 0;

    // Keep state that cannot be made.
    fr->fr_flags |= FR_KEEPSTATE;
    fr->fr_flags &= ~FR_QUICK;
    world().state_add_result = -1;
    EXPECT_EQ(check(udp53), ENETUNREACH);
    EXPECT_EQ(reason(FRB_STATEADD), 1u);
    EXPECT_EQ(softc->stats[0].st_state_fail, 1u);
    world().state_add_result = 0;
    EXPECT_EQ(check(udp53), 0);
    EXPECT_EQ(softc->stats[0].st_state_new, 1u);
    fr->fr_flags &= ~FR_KEEPSTATE;

    // Logging fails on a pass with log-or-block.
    fr->fr_flags |= FR_LOG | FR_LOGORBLOCK;
    world().log_result = -1;
    EXPECT_EQ(check(udp53), ENETUNREACH);
    EXPECT_EQ(reason(FRB_LOGFAIL2), 1u);
    EXPECT_EQ(softc->stats[0].st_pass_logged, 1u);
    world().log_result = 0;
    EXPECT_EQ(check(udp53), 0);
}

TEST_F(FilterCheck, AuthorizationQueue) {
    add({.flags = FR_AUTH | FR_INQUE | FR_QUICK});
    world().auth_new_result = 0;  // full
    EXPECT_EQ(check(udp53), ENOSPC);
    EXPECT_EQ(softc->last_error, 1);
    world().auth_new_result = 1;  // held: the queue has the packet
    struct mbuf* left = reinterpret_cast<struct mbuf*>(1);
    EXPECT_EQ(check(udp53, 0, &left), 0);
    EXPECT_EQ(left, nullptr);
    EXPECT_EQ(reason(FRB_AUTHNEW), 1u);
}

TEST_F(FilterCheck, StateAnswerSkipsTheRules) {
    ipf_rule* blocker = add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK | FR_LOG});
    ipf_rule* staterule = make_rule({.flags = FR_PASS | FR_INQUE});
    world().state_rule = staterule;
    world().state_pass = FR_PASS | FR_QUICK;
    EXPECT_EQ(check(udp53), 0);
    EXPECT_EQ(blocker->fr_hits, 0u);
    EXPECT_EQ(world().log_calls, 0);
    // A state answer with the no-match bit goes on to the rules.
    world().state_pass = FR_PASS | FR_NOMATCH;
    EXPECT_EQ(check(udp53), ENETUNREACH);
    EXPECT_EQ(blocker->fr_hits, 1u);
    ipf_rule_free(staterule);
}

TEST_F(FilterCheck, InboundNatFailureGoesStraightToLogging) {
    ipf_rule* fr = add({.flags = FR_PASS | FR_INQUE | FR_QUICK});
    world().nat_in_result = -1;
    softc->flags = IPF_FLAG_LOGBLOCK;
    // The NAT module left the default (pass): nothing blocks, no rule ran.
    EXPECT_EQ(check(udp53), 0);
    EXPECT_EQ(fr->fr_hits, 0u);
    EXPECT_EQ(world().log_calls, 0);
}

TEST_F(FilterCheck, ReturnResetOutOfWindowOnlyCounts) {
    add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK | FR_RETRST});
    Bytes syn = ipv4(6, A, B, tcp(1000, 80, 0x02));
    EXPECT_EQ(check(syn), ENETUNREACH);
    EXPECT_EQ(world().resets, 1);
    EXPECT_EQ(softc->stats[1].st_ret, 1u);
    // Out of window (the state module marks it): no reset goes, one is counted.
    world().state_flx = PI_OOW;
    EXPECT_EQ(check(syn), ENETUNREACH);
    EXPECT_EQ(world().resets, 1);
    EXPECT_EQ(softc->stats[1].st_ret, 2u);
    // A short segment gets no reset at all.
    world().state_flx = 0;
    EXPECT_EQ(check(ipv4(6, A, B, Bytes(8, 0))), ENETUNREACH);
    EXPECT_EQ(world().resets, 1);
    EXPECT_EQ(softc->stats[1].st_ret, 2u);
}

TEST_F(FilterCheck, ReturnIcmpUsesTheRulesCodeAndDestination) {
    add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK | FR_FAKEICMP, .icode = 13});
    EXPECT_EQ(check(udp53), ENETUNREACH);
    EXPECT_EQ(world().icmp_errors, 1);
    EXPECT_EQ(world().icmp_type, 3);
    EXPECT_EQ(world().icmp_dst, 1);
    EXPECT_EQ(softc->stats[0].st_ret, 1u);
    // Outbound, return-rst only sets the error.
    add({.flags = FR_BLOCK | FR_OUTQUE | FR_QUICK | FR_RETRST}, 1);
    EXPECT_EQ(check(udp53, 1), ECONNRESET);
    EXPECT_EQ(world().resets, 0);
}

TEST_F(FilterCheck, RoutingAPassedPacketTakesIt) {
    ipf_rule* fr = add({.flags = FR_PASS | FR_INQUE | FR_QUICK});
    fr->fr_tifs[0].fd_ptr = reinterpret_cast<void*>(0x100);  // an interface
    struct mbuf* left = reinterpret_cast<struct mbuf*>(1);
    EXPECT_EQ(check(udp53, 0, &left), 0);
    EXPECT_EQ(left, nullptr);
    EXPECT_EQ(world().fastroutes, 1);
    EXPECT_EQ(world().fastroute_dest, &fr->fr_tifs[0]);
    // Blocked: only the dup-to copy goes out.
    fr->fr_flags = (fr->fr_flags & ~FR_CMDMASK) | FR_BLOCK;
    fr->fr_dif.fd_ptr = reinterpret_cast<void*>(0x200);
    EXPECT_EQ(check(udp53), ENETUNREACH);
    EXPECT_EQ(world().fastroutes, 2);
    EXPECT_EQ(world().fastroute_dest, &fr->fr_dif);
    fr->fr_tifs[0].fd_ptr = fr->fr_dif.fd_ptr = nullptr;
}

// An inbound fast route with a "to" interface leaves by that interface, not
// by the one it came in on; without one the fast route goes undirected.
TEST_F(FilterCheck, FastRouteTakesItsToInterface) {
    ipf_rule* fr = add({.flags = FR_PASS | FR_INQUE | FR_QUICK | FR_FASTROUTE});
    struct {
        void* tif;
        bool routed_to_tif;
    } cases[] = {
        {reinterpret_cast<void*>(0x100), true},
        {nullptr, false},
        {reinterpret_cast<void*>(-1), false},  // named, but no such interface
    };
    int routed = 0;
    for (const auto& c : cases) {
        fr->fr_tifs[0].fd_ptr = c.tif;
        world().fastroute_dest = reinterpret_cast<ipf_dest*>(1);
        struct mbuf* left = reinterpret_cast<struct mbuf*>(1);
        EXPECT_EQ(check(udp53, 0, &left), 0);
        EXPECT_EQ(left, nullptr);
        EXPECT_EQ(world().fastroutes, ++routed);
        EXPECT_EQ(world().fastroute_dest, c.routed_to_tif ? &fr->fr_tifs[0] : nullptr) << "to " << c.tif;
    }
    fr->fr_tifs[0].fd_ptr = nullptr;
}

// The identification rewrite's checksum equals a full recomputation.
TEST(FilterIpid, IncrementalChecksumEqualsRecompute) {
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        uint8_t h[20];
        for (auto& b : h)
            b = static_cast<uint8_t>(rng());
        h[0] = 0x45;
        h[10] = h[11] = 0;
        uint16_t s = cksum(h, 20);
        h[10] = static_cast<uint8_t>(s >> 8);
        h[11] = static_cast<uint8_t>(s);
        uint16_t id = static_cast<uint16_t>(i == 0 ? 0 : i == 1 ? 0xffff : rng());
        auto* ip = reinterpret_cast<struct ip*>(h);
        ipf_ipid_rewrite(ip, htons(id));
        EXPECT_EQ(ntohs(ip->ip_id), id);
        EXPECT_EQ(cksum(h, 20), 0) << "header " << i << " does not verify";
        uint8_t full[20];
        memcpy(full, h, 20);
        full[10] = full[11] = 0;
        uint16_t want = cksum(full, 20);
        // 0x0000 and 0xffff are the same ones-complement value.
        uint16_t got = static_cast<uint16_t>(h[10] << 8 | h[11]);
        EXPECT_TRUE(got == want || (want == 0xffff && got == 0) || (want == 0 && got == 0xffff)) << i;
    }
}

TEST_F(FilterCheck, UpdateIpidFragmentsShareTheNewIdentification) {
    softc->update_ipid = 1;
    world().next_ipid = 0x4242;
    add({.flags = FR_PASS | FR_OUTQUE | FR_QUICK}, 1);
    struct mbuf* left = nullptr;
    Bytes first = ipv4(17, A, B, udp(1, 2, 32), 7, 0x2000);  // more fragments
    EXPECT_EQ(check(first, 1, &left), 0);
    ASSERT_NE(left, nullptr);
    auto* ip = mtod(left, struct ip*);
    EXPECT_EQ(ntohs(ip->ip_id), 0x4242);
    EXPECT_EQ(cksum(mtod(left, uint8_t*), 20), 0);
    m_freem(left);
    ASSERT_EQ(world().ipid_new.size(), 1u);
    Bytes later = ipv4(17, A, B, Bytes(24, 1), 7, 5);  // offset 40
    EXPECT_EQ(check(later, 1, &left), 0);
    EXPECT_EQ(ntohs(mtod(left, struct ip*)->ip_id), 0x4242);
    EXPECT_EQ(cksum(mtod(left, uint8_t*), 20), 0);
    m_freem(left);
    EXPECT_EQ(softc->stats[0].st_ipid, 2u);
    // A later fragment whose first one was never seen.
    world().ipid_known = 0xffffffffu;
    EXPECT_EQ(check(later, 1), ENETUNREACH);
    EXPECT_EQ(reason(FRB_UPDATEIPID, 1), 1u);
}

TEST_F(FilterCheck, KeepFragmentsEntersFragments) {
    add({.flags = FR_PASS | FR_INQUE | FR_QUICK | FR_KEEPFRAG});
    EXPECT_EQ(check(ipv4(17, A, B, udp(1, 2, 32), 9, 0x2000)), 0);
    EXPECT_EQ(world().frag_new_calls, 1);
    EXPECT_EQ(softc->stats[0].st_frag_new, 1u);
    EXPECT_EQ(check(udp53), 0);
    EXPECT_EQ(softc->stats[0].st_keepfrag_nofrag, 1u);
    // A later fragment the cache knows takes the remembered verdict.
    ipf_rule* cached = make_rule({.flags = FR_BLOCK | FR_INQUE});
    world().frag_rule = cached;
    world().frag_pass = FR_BLOCK | FR_QUICK;
    EXPECT_EQ(check(ipv4(17, A, B, Bytes(16, 0), 9, 4)), ENETUNREACH);
    ipf_rule_free(cached);
}

TEST_F(FilterCheck, LowTtlAndBadSourceAreFlaggedAndCounted) {
    softc->chksrc = 1;
    world().verifysrc = false;
    EXPECT_EQ(check(ipv4(17, A, B, udp(1, 2, 4), 1, 0, 2)), 0);
    EXPECT_EQ(softc->stats[0].st_v4_badttl, 1u);
    EXPECT_EQ(softc->stats[0].st_v4_badsrc, 1u);
}

TEST_F(FilterCheck, LastOfAHundredRulesMatches) {
    for (int i = 0; i < 99; i++)
        add({.flags = FR_BLOCK | FR_INQUE, .proto = 6, .dport = {FR_EQUAL, static_cast<uint32_t>(1000 + i), 0}});
    ipf_rule* last = add({.flags = FR_BLOCK | FR_INQUE, .proto = 17, .dport = {FR_EQUAL, 53, 0}});
    EXPECT_EQ(check(udp53), ENETUNREACH);
    EXPECT_EQ(last->fr_hits, 1u);
    EXPECT_EQ(last->fr_bytes, udp53.size());
    EXPECT_EQ(check(ipv4(17, A, B, udp(1, 54, 12))), 0);
}

}  // namespace
