// Rules, groups and matching: ports at their operator bounds, skips, the
// nesting limit, quick and log-only rules, groups and their lifetimes,
// match arrays, decapsulation, flushes, source tracking and the rule's
// wire form.

#include <stddef.h>
#include <string.h>

#include <gtest/gtest.h>

#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/tests/ip_fil_test_world.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"

using namespace filter_test;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Shared base for the rule tests. SetUp resets the test world and records how many mbufs are
// outstanding; TearDown releases the listed rules, then requires an empty group list and the same
// mbuf count. A test therefore has to free the packets it builds and give up references on rules
// that sit on no list.
class FilterRules : public ::testing::Test {
protected:
    void SetUp() override {
        net_host_setup();
        reset_world();
        softc = instance();
        // The count is a baseline, not an expected zero: TearDown compares against it, so buffers
        // already outstanding before the test do not matter.
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        // The rules go first because a group lives as long as something refers to it; checking the
        // group list before this would find groups still legitimately in use.
        clear_rules(softc);
        EXPECT_EQ(softc->groups[0][0], nullptr) << "a group outlived its rules";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0);
    }
    // Scans the inbound list over a packet.
    uint32_t scan(struct mbuf* m, ipf_pktinfo* fin, uint32_t pass = IPF_DEFAULT_PASS) {
        // The description comes first, since callers pass an uninitialised fin and this fills it
        // in from the packet. pi_fr is then the scan's input, the first rule to try, and after the
        // scan it is the output: the deciding rule, or null when nothing matched. It has to be set
        // again before each scan.
        describe(softc, fin, m, 0);
        fin->pi_fr = softc->rules[0][0];
        return ipf_scanlist(fin, pass);
    }
    // Puts a rule at the end of the inbound list, so the order of add calls is the order of
    // evaluation. A head name in the spec does not create the group by itself; tests that need it
    // follow up with head_group.
    ipf_rule* add(const RuleSpec& s) {
        ipf_rule* fr = make_rule(s);
        append(&softc->rules[0][0], fr);
        return fr;
    }
    ipf_main_soft* softc = nullptr;
    unsigned mb0 = 0;
};

const uint32_t A = addr(10, 0, 0, 1), B = addr(10, 0, 0, 2);

// Each operator is tried around the operands 100 and 200. The inner range leaves its ends out (101
// and 199 match, 100 and 200 do not), the inclusive range takes them in, and the outer range is
// strict as well (99 and 201 match). The unlisted operator value 10 matches nothing, while FR_NONE
// accepts a port that differs from both operands.
TEST(FilterPorts, OperatorsAtTheirBounds) {
    struct Case {
        uint32_t op;
        uint32_t port;
        bool match;
    } cases[] = {
        {FR_EQUAL, 100, true},      {FR_EQUAL, 101, false},      {FR_NEQUAL, 100, false},
        {FR_NEQUAL, 99, true},      {FR_LESST, 99, true},        {FR_LESST, 100, false},
        {FR_GREATERT, 101, true},   {FR_GREATERT, 100, false},   {FR_LESSTE, 100, true},
        {FR_LESSTE, 101, false},    {FR_GREATERTE, 100, true},   {FR_GREATERTE, 99, false},
        {FR_OUTRANGE, 99, true},    {FR_OUTRANGE, 100, false},   {FR_OUTRANGE, 200, false},
        {FR_OUTRANGE, 201, true},   {FR_INRANGE, 100, false},    {FR_INRANGE, 101, true},
        {FR_INRANGE, 199, true},    {FR_INRANGE, 200, false},    {FR_INCRANGE, 99, false},
        {FR_INCRANGE, 100, true},   {FR_INCRANGE, 200, true},    {FR_INCRANGE, 201, false},
        {FR_NONE, 7, true},         {10, 100, false},
        {FR_GREATERT, 65535, true}, {FR_LESST, 0, true},      {FR_GREATERTE, 65535, true},
    };
    for (const Case& c : cases) {
        ipf_pktinfo fin{};
        fin.pi_p = 17;
        // Both ports get the same value, which lets one case serve the destination and the source
        // test. The two records below constrain one side each; the zero-initialised side and the
        // zero flag mask impose nothing, so the result depends on the operator under test alone.
        fin.pi_data[1] = c.port;  // destination
        fin.pi_data[0] = c.port;  // source
        ipf_tcpudp dst{};
        dst.tu_dst = {c.op, 100, 200};
        EXPECT_EQ(ipf_tcpudpchk(&fin, &dst), c.match ? 1 : 0) << "dst op " << c.op << " port " << c.port;
        ipf_tcpudp src{};
        src.tu_src = {c.op, 100, 200};
        EXPECT_EQ(ipf_tcpudpchk(&fin, &src), c.match ? 1 : 0) << "src op " << c.op << " port " << c.port;
    }
}

TEST(FilterPorts, TcpFlags) {
    ipf_pktinfo fin{};
    fin.pi_p = 6;
    fin.pi_tcpf = 0x02 | 0x10;  // SYN ACK
    ipf_tcpudp t{};
    // The mask picks the bits to look at, and the packet's flags under it must equal tu_flags
    // exactly. Here 0x12 & 0x12 is 0x12, which differs from 0x02, so a rule wanting SYN without
    // ACK refuses a SYN ACK.
    t.tu_fmask = 0x12;
    t.tu_flags = 0x02;
    EXPECT_EQ(ipf_tcpudpchk(&fin, &t), 0);
    t.tu_flags = 0x12;
    EXPECT_EQ(ipf_tcpudpchk(&fin, &t), 1);
    fin.pi_flx = PI_SHORT;  // a short segment matches only a record without flags
    EXPECT_EQ(ipf_tcpudpchk(&fin, &t), 0);
    ipf_tcpudp none{};
    EXPECT_EQ(ipf_tcpudpchk(&fin, &none), 1);
}

TEST_F(FilterRules, SkipTwoIgnoresTheNextTwoRules) {
    // This is rule 0 and its argument counts rules to pass over: rules 1 and 2 are ignored and
    // evaluation resumes at rule 3. The two ignored rules would block, so a skip that is one too
    // short shows up in their hit counters.
    add({.flags = FR_SKIP | FR_INQUE, .arg = 2});
    ipf_rule* a = add({.flags = FR_BLOCK | FR_INQUE});
    ipf_rule* b = add({.flags = FR_BLOCK | FR_INQUE});
    ipf_rule* c = add({.flags = FR_PASS | FR_INQUE});
    ipf_pktinfo fin;
    struct mbuf* m = packet(ipv4(17, A, B, udp(1, 2, 4)));
    uint32_t pass = scan(m, &fin);
    EXPECT_EQ(pass & FR_CMDMASK, FR_PASS);
    EXPECT_EQ(fin.pi_fr, c);
    // Rule numbers are positions in the list counted from zero, and skipped rules keep their place
    // in the count.
    EXPECT_EQ(fin.pi_rule, 3);
    EXPECT_EQ(a->fr_hits, 0u);
    EXPECT_EQ(b->fr_hits, 0u);
    EXPECT_EQ(c->fr_hits, 1u);
    m_freem(m);
}

TEST_F(FilterRules, NestingDepthSixteenReturnsTheVerdictUnchanged) {
    add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK});
    ipf_pktinfo fin;
    struct mbuf* m = packet(ipv4(17, A, B, udp(1, 2, 4)));
    describe(softc, &fin, m, 0);
    fin.pi_fr = softc->rules[0][0];
    // With the depth already at the limit the scan must return before touching anything. The odd
    // value 0x1234 shows that the incoming verdict is handed back bit for bit, and the quick
    // blocking rule would have left a hit if it had been evaluated.
    fin.pi_depth = IPF_MAXDEPTH;
    EXPECT_EQ(ipf_scanlist(&fin, 0x1234u), 0x1234u);
    EXPECT_EQ(fin.pi_fr, softc->rules[0][0]);
    EXPECT_EQ(softc->rules[0][0]->fr_hits, 0u);

    // A chain of groups 20 deep: the scan stops at its sixteenth level.
    clear_rules(softc);
    ipf_rule* top = add({.flags = FR_PASS | FR_INQUE, .head = "g0"});
    ipf_group* g = head_group(softc, top, "g0");
    std::vector<ipf_rule*> level;
    // Group g(i-1) holds one rule, and that rule heads group g(i). The main list is scan level 1
    // and level[0] sits in g0 at level 2, so level[k] is evaluated at level k + 2: level[14] at
    // 16, the last one reached, and level[15] at 17, which is not scanned.
    for (int i = 1; i <= 20; i++) {
        std::string name = "g" + std::to_string(i);
        ipf_rule* fr = make_rule({.flags = FR_PASS | FR_INQUE, .group = "g" + std::to_string(i - 1), .head = name});
        add_to_group(g, fr);
        g = head_group(softc, fr, name);
        level.push_back(fr);
    }
    uint32_t pass = scan(m, &fin);
    EXPECT_EQ(pass & FR_CMDMASK, FR_PASS);
    EXPECT_EQ(level[14]->fr_hits, 1u);  // depth 16
    EXPECT_EQ(level[15]->fr_hits, 0u);
    // The depth has to unwind to zero on the way out, also when the limit cut the descent short;
    // otherwise a later scan with the same fin would start part of the way to the limit.
    EXPECT_EQ(fin.pi_depth, 0);
    m_freem(m);
}

TEST_F(FilterRules, QuickStopsAndLastMatchWinsOtherwise) {
    add({.flags = FR_BLOCK | FR_INQUE});
    // For the UDP packet the earlier block is overridden by this match, and the quick flag ends
    // the scan before the last rule. For TCP the protocol test fails here, so the quick flag has
    // no effect and the last matching rule decides.
    ipf_rule* q = add({.flags = FR_PASS | FR_INQUE | FR_QUICK, .proto = 17});
    ipf_rule* after = add({.flags = FR_BLOCK | FR_INQUE});
    ipf_pktinfo fin;
    struct mbuf* m = packet(ipv4(17, A, B, udp(1, 2, 4)));
    EXPECT_EQ(scan(m, &fin) & FR_CMDMASK, FR_PASS);
    EXPECT_EQ(fin.pi_fr, q);
    EXPECT_EQ(after->fr_hits, 0u);
    struct mbuf* t = packet(ipv4(6, A, B, tcp(1, 2, 0x02)));
    EXPECT_EQ(scan(t, &fin) & FR_CMDMASK, FR_BLOCK);  // the quick rule wants UDP
    EXPECT_EQ(fin.pi_fr, after);
    m_freem(m);
    m_freem(t);
}

TEST_F(FilterRules, LogOnlyRulesLogAndLeaveTheVerdict) {
    // A log rule carries no verdict of its own. It counts a hit and calls the logger, and
    // evaluation goes on to the pass rule behind it.
    ipf_rule* logr = add({.flags = FR_LOG | FR_INQUE});
    add({.flags = FR_PASS | FR_INQUE});
    ipf_pktinfo fin;
    struct mbuf* m = packet(ipv4(17, A, B, udp(1, 2, 4)));
    EXPECT_EQ(scan(m, &fin) & FR_CMDMASK, FR_PASS);
    EXPECT_EQ(world().log_calls, 1);
    EXPECT_EQ(logr->fr_hits, 1u);

    // Logging fails on a log-or-block rule: blocked there, quick, reason 1.
    logr->fr_flags |= FR_LOGORBLOCK;
    world().log_result = -1;
    // The pass rule still stands behind the log rule, so a block verdict with pi_fr on logr proves
    // that the scan ended at the failed log and did not go on to be overridden.
    uint32_t pass = scan(m, &fin);
    EXPECT_EQ(pass & (FR_CMDMASK | FR_QUICK), FR_BLOCK | FR_QUICK);
    EXPECT_EQ(fin.pi_reason, FRB_LOGFAIL);
    EXPECT_EQ(fin.pi_fr, logr);
    m_freem(m);
}

TEST_F(FilterRules, DestinationPortRuleNeverMatchesIcmp) {
    // At or above 0 holds for any port number, so a comparison could never reject a packet here.
    // The ICMP packet fails because it has no ports at all, while the UDP packet shows that the
    // rule does work.
    add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK, .dport = {FR_GREATERTE, 0, 0}});
    ipf_pktinfo fin;
    struct mbuf* m = packet(ipv4(1, A, B, icmp(8, 0)));
    EXPECT_TRUE(scan(m, &fin) & FR_NOMATCH);
    EXPECT_EQ(fin.pi_fr, nullptr);
    struct mbuf* u = packet(ipv4(17, A, B, udp(1, 2, 4)));
    EXPECT_EQ(scan(u, &fin) & FR_CMDMASK, FR_BLOCK);
    m_freem(m);
    m_freem(u);
}

TEST_F(FilterRules, AddressesNegationAndIcmpType) {
    // Both rules are quick, so the first match decides. The echo request from A fails the negated
    // source test and falls through to the ICMP type rule; the packet from B satisfies the
    // negation and passes before the second rule is looked at.
    add({.flags = FR_PASS | FR_INQUE | FR_QUICK | FR_NOTSRCIP, .src = A, .srcmask = 0xffffffffu});
    add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK, .icmp = (8u << 16) | 0xff});
    ipf_pktinfo fin;
    struct mbuf* fromA = packet(ipv4(1, A, B, icmp(8, 0)));
    struct mbuf* fromB = packet(ipv4(1, B, A, icmp(0, 0)));
    EXPECT_EQ(scan(fromA, &fin) & FR_CMDMASK, FR_BLOCK);  // not-from-A fails; echo request blocks
    EXPECT_EQ(scan(fromB, &fin) & FR_CMDMASK, FR_PASS);
    m_freem(fromA);
    m_freem(fromB);
}

TEST_F(FilterRules, KeepStateQuickRuleFailingCreationContinues) {
    add({.flags = FR_PASS | FR_INQUE | FR_QUICK | FR_KEEPSTATE});
    ipf_rule* next = add({.flags = FR_BLOCK | FR_INQUE});
    ipf_pktinfo fin;
    struct mbuf* m = packet(ipv4(17, A, B, udp(1, 2, 4)));
    // When the state cannot be created, the keep-state rule loses its quick match: the scan moves
    // on, the following block rule decides, and st_state_fail counts the failure. With creation
    // succeeding, the same rule passes the packet and ends the scan, so the block rule no longer
    // overrides it.
    world().state_add_result = -1;
    uint32_t pass = scan(m, &fin);
    EXPECT_EQ(pass & FR_CMDMASK, FR_BLOCK);
    EXPECT_EQ(fin.pi_fr, next);
    EXPECT_EQ(softc->stats[0].st_state_fail, 1u);
    world().state_add_result = 0;
    pass = scan(m, &fin);
    EXPECT_EQ(pass & FR_CMDMASK, FR_PASS);
    EXPECT_EQ(softc->stats[0].st_state_new, 1u);
    m_freem(m);
}

TEST_F(FilterRules, GroupsAreScannedFromTheirHead) {
    ipf_rule* head = add({.flags = FR_PASS | FR_INQUE, .head = "web"});
    // The head rule has to match before its group is entered. A match inside the group then
    // replaces the head's verdict along with pi_fr and pi_group; for the UDP packet the inner
    // rule's protocol test fails and the head's own result stands.
    ipf_group* g = head_group(softc, head, "web");
    ipf_rule* inner = make_rule({.flags = FR_BLOCK | FR_INQUE, .proto = 6, .group = "web"});
    add_to_group(g, inner);
    ipf_pktinfo fin;
    struct mbuf* t = packet(ipv4(6, A, B, tcp(1, 80, 0x02)));
    EXPECT_EQ(scan(t, &fin) & FR_CMDMASK, FR_BLOCK);
    EXPECT_EQ(fin.pi_fr, inner);
    EXPECT_STREQ(fin.pi_group, "web");
    // Nothing in the group matches: the head rule's verdict, number and group.
    struct mbuf* u = packet(ipv4(17, A, B, udp(1, 2, 4)));
    EXPECT_EQ(scan(u, &fin) & FR_CMDMASK, FR_PASS);
    EXPECT_EQ(fin.pi_fr, head);
    EXPECT_EQ(fin.pi_rule, 0);
    EXPECT_STREQ(fin.pi_group, "");
    m_freem(t);
    m_freem(u);
}

TEST_F(FilterRules, GroupLifetimeFollowsReferencesAndRules) {
    // The head is made without being put on a list, so dropping its one reference releases it.
    // That isolates the question of what keeps a group alive once its head has gone.
    ipf_rule* head = make_rule({.flags = FR_PASS | FR_INQUE, .head = "g"});
    ipf_group* g = head_group(softc, head, "g");
    ipf_rule* member = make_rule({.flags = FR_PASS | FR_INQUE, .group = "g"});
    add_to_group(g, member);
    // The two references are the head's and the member's. Dropping the head takes one away and
    // clears fg_head; the group itself disappears with the second.
    EXPECT_EQ(g->fg_ref, 2);
    // The head's last reference goes: the group keeps its rule, so it stays.
    EXPECT_EQ(ipf_derefrule(softc, &head), 0);
    EXPECT_EQ(head, nullptr);
    ipf_group** link;
    ASSERT_EQ(ipf_findgroup(softc, "g", 0, 0, &link), g);
    EXPECT_EQ(g->fg_head, nullptr);
    // Differing directions are refused; a missing name too.
    EXPECT_EQ(ipf_group_add(softc, "g", nullptr, FR_OUTQUE, 0, 0), nullptr);
    EXPECT_EQ(ipf_group_add(softc, "", nullptr, FR_INQUE, 0, 0), nullptr);
    EXPECT_EQ(ipf_group_add(softc, nullptr, nullptr, FR_INQUE, 0, 0), nullptr);
    // Its last rule removed and dereferenced: the group goes too.
    ipf_rule_delete(softc, member);
    EXPECT_EQ(ipf_findgroup(softc, "g", 0, 0, &link), nullptr);
    EXPECT_EQ(softc->groups[0][0], nullptr);
}

TEST_F(FilterRules, FlushRemovesCopiedRulesAndTheirGroups) {
    ipf_rule* head = add({.flags = FR_PASS | FR_INQUE, .head = "g"});
    ipf_group* g = head_group(softc, head, "g");
    for (int i = 0; i < 3; i++)
        add_to_group(g, make_rule({.flags = FR_PASS | FR_INQUE, .group = "g"}));
    add({.flags = FR_BLOCK | FR_INQUE});
    ipf_rule* kernel = add({.flags = FR_BLOCK | FR_INQUE});
    kernel->fr_flags &= ~FR_COPIED;  // made by the kernel: stays
    ipf_rule* out = make_rule({.flags = FR_PASS | FR_OUTQUE});
    append(&softc->rules[1][0], out);
    // The count covers group members too: the head, its three members and the one plain copied
    // rule make 5. The kernel's rule is left in place and not counted, and the outbound rule
    // belongs to the other direction's flush.
    EXPECT_EQ(ipf_flush(softc, IPL_LOGIPF, FR_INQUE), 5);
    EXPECT_EQ(softc->rules[0][0], kernel);
    EXPECT_EQ(softc->rules[1][0], out);
    EXPECT_EQ(softc->groups[0][0], nullptr);
    EXPECT_EQ(ipf_flush(softc, IPL_LOGIPF, FR_OUTQUE), 1);
    // The kernel's rule goes with its owner.
    ipf_rule_delete(softc, kernel);
    ipf_rule_free(kernel);
}

TEST_F(FilterRules, FixskipKeepsSkipsCoveringTheSameRules) {
    // The skip covers the two rules behind it, so evaluation resumes at r3. Removing r2 has to
    // lower the argument to 1; with 2 left in place the skip would pass over r3 as well. A change
    // at r3 itself lies outside the span and leaves the argument alone.
    ipf_rule* skip = add({.flags = FR_SKIP | FR_INQUE, .arg = 2});
    add({.flags = FR_PASS | FR_INQUE});
    ipf_rule* r2 = add({.flags = FR_PASS | FR_INQUE});
    ipf_rule* r3 = add({.flags = FR_PASS | FR_INQUE});
    ipf_fixskip(&softc->rules[0][0], r3, -1);  // beyond its reach
    EXPECT_EQ(skip->fr_arg, 2u);
    ipf_rule_delete(softc, r2);  // inside it
    EXPECT_EQ(skip->fr_arg, 1u);
}

// An expression rule: word 0 the size, entries, the end marker.
std::vector<uint32_t> expr(std::initializer_list<std::vector<uint32_t>> entries) {
    std::vector<uint32_t> a{0};
    for (const auto& e : entries)
        a.insert(a.end(), e.begin(), e.end());
    a.push_back(IPF_EXP_END);
    // The size word can be filled in only once the whole array stands, as it counts itself, the
    // entries and the end marker. One protocol entry with a single value gives 1 + 5 + 1 = 7
    // words.
    a[0] = static_cast<uint32_t>(a.size());
    return a;
}
// Builds one entry: command, negation, number of values, a length word, then the values. per is
// how many words make up one value. An address and mask pass per = 2, so two words count as one
// value, and the length word is always one more than the number of value words, here 3.
std::vector<uint32_t> entry(uint32_t cmd, uint32_t neg, std::vector<uint32_t> vals, uint32_t per = 1) {
    std::vector<uint32_t> e{cmd, neg, static_cast<uint32_t>(vals.size() / per), static_cast<uint32_t>(vals.size() + 1)};
    e.insert(e.end(), vals.begin(), vals.end());
    return e;
}

TEST_F(FilterRules, MatchArrayNeedsEveryEntry) {
    // Values inside one entry are alternatives, while the entries must all hold. The packet's
    // destination port is 2, so the list {53, 2} matches through its second value.
    auto good = expr({entry(IPF_EXP_IP_PR, 0, {17}), entry(IPF_EXP_IP_SRCADDR, 0, {A, 0xffffffffu}, 2),
                      entry(IPF_EXP_UDP_DPORT, 0, {53, 2})});
    // The same array with the source address entry negated. The other two entries still hold, so
    // this one false entry alone makes the rule miss.
    auto onefalse = expr({entry(IPF_EXP_IP_PR, 0, {17}), entry(IPF_EXP_IP_SRCADDR, 1, {A, 0xffffffffu}, 2),
                          entry(IPF_EXP_UDP_DPORT, 0, {53, 2})});
    ASSERT_EQ(ipf_matcharray_verify(good.data(), static_cast<int>(good.size() * 4)), 0);
    ASSERT_EQ(ipf_matcharray_verify(onefalse.data(), static_cast<int>(onefalse.size() * 4)), 0);
    ipf_pktinfo fin;
    struct mbuf* m = packet(ipv4(17, A, B, udp(1, 2, 4)));
    for (auto* a : {&good, &onefalse}) {
        // The previous round's rule is quick and would decide the packet before the new one, so
        // the list is emptied first.
        clear_rules(softc);
        ipf_rule* fr = add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK, .type = FR_T_IPFEXPR});
        fr->fr_dsize = static_cast<int32_t>(a->size() * 4);
        // The rule gets its own copy from the kernel allocator, with fr_dsize in bytes rather than
        // words. The copy then belongs to the rule, and the test does not free it itself.
        fr->fr_data = kern_malloc(static_cast<size_t>(fr->fr_dsize), M_NONBLOCK);
        memcpy(fr->fr_data, a->data(), static_cast<size_t>(fr->fr_dsize));
        uint32_t pass = scan(m, &fin);
        if (a == &good)
            EXPECT_EQ(pass & FR_CMDMASK, FR_BLOCK);
        else
            EXPECT_TRUE(pass & FR_NOMATCH);
    }
    m_freem(m);
}

TEST(FilterMatchArray, VerifyRefusesBrokenLayouts) {
    // The valid array is seven words, 28 bytes: size, command, negation, number of values, length
    // word, the value 6 and the end marker. The broken variants change one thing each, so index 2
    // is the negation, 3 the number of values and 4 the length word. A byte count of 24
    // contradicts the size word, and 27 is not a multiple of four.
    auto ok = expr({entry(IPF_EXP_IP_PR, 0, {6})});
    struct Case {
        const char* what;
        std::vector<uint32_t> a;
        int bytes;
    } cases[] = {
        {"valid", ok, static_cast<int>(ok.size() * 4)},
        {"size word disagrees", ok, static_cast<int>(ok.size() * 4) - 4},
        {"not words", ok, static_cast<int>(ok.size() * 4) - 1},
        {"too short", {5, 1, 0, 0, IPF_EXP_END}, 20},
        {"no end marker", [&] { auto b = ok; b.back() = 0; return b; }(), static_cast<int>(ok.size() * 4)},
        {"entry runs past the end", [&] { auto b = ok; b[4] = 50; return b; }(), static_cast<int>(ok.size() * 4)},
        {"values beyond the entry", [&] { auto b = ok; b[3] = 9; return b; }(), static_cast<int>(ok.size() * 4)},
        {"negate not 0 or 1", [&] { auto b = ok; b[2] = 2; return b; }(), static_cast<int>(ok.size() * 4)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ipf_matcharray_verify(c.a.data(), c.bytes), strcmp(c.what, "valid") == 0 ? 0 : -1) << c.what;
    // The size word, the byte count of 4100 and the end marker agree with each other here, so none
    // of those three checks accounts for the refusal.
    std::vector<uint32_t> big(1025, 0);
    big[0] = 1025;
    big.back() = IPF_EXP_END;
    EXPECT_EQ(ipf_matcharray_verify(big.data(), 1025 * 4), -1);
}

// Decapsulation: an outer packet carrying an inner one; the group's rules
// see the inner packet.
class FilterDecap : public FilterRules {
protected:
    // Kept so that tests can tell a block decided by this rule from a block caused by refused
    // decapsulation, and can alter its fr_icode.
    ipf_rule* inner_block = nullptr;
    void SetUp() override {
        // The base has to run first: it resets the world and sets softc, which add and head_group
        // use.
        FilterRules::SetUp();
        ipf_rule* head = add({.flags = FR_DECAPSULATE | FR_INQUE | FR_QUICK, .head = "inner"});
        ipf_group* g = head_group(softc, head, "inner");
        // This rule wants TCP to port 25, and the outer packets in these tests carry other
        // protocols, so a match proves that the inner headers were read. The rule after it passes
        // whatever else is inside, which makes a pass the sign that decapsulation succeeded.
        inner_block = make_rule({.flags = FR_BLOCK | FR_INQUE | FR_QUICK, .proto = 6, .dport = {FR_EQUAL, 25, 0},
                                 .group = "inner"});
        add_to_group(g, inner_block);
        add_to_group(g, make_rule({.flags = FR_PASS | FR_INQUE | FR_QUICK, .group = "inner"}));
    }
    // Scans one outer packet and checks that the mbuf comes back as it went in. The scan looks at
    // the inner packet through the same buffer, so the first byte and m_len would differ if the
    // original view were not put back on any of the paths the tests take, refusals included.
    uint32_t run(const Bytes& outer, ipf_pktinfo* fin) {
        struct mbuf* m = packet(outer);
        uint32_t pass = scan(m, fin);
        EXPECT_EQ(fin->pi_m, m);
        EXPECT_EQ(mtod(m, const uint8_t*)[0], outer[0]) << "the buffer's start is restored";
        EXPECT_EQ(m->m_len, static_cast<int>(outer.size()));
        m_freem(m);
        return pass;
    }
};

// The two inner packets differ only in destination port, 25 against 80, so a different outcome
// must come from the group's port test.
const Bytes smtp = ipv4(6, addr(192, 168, 1, 1), addr(192, 168, 1, 2), tcp(999, 25, 0x02));
const Bytes web = ipv4(6, addr(192, 168, 1, 1), addr(192, 168, 1, 2), tcp(999, 80, 0x02));

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(FilterDecap, IpInIp) {
    ipf_pktinfo fin;
    EXPECT_EQ(run(ipv4(4, A, B, smtp), &fin) & FR_CMDMASK, FR_BLOCK);
    EXPECT_EQ(fin.pi_fr, inner_block);
    EXPECT_EQ(run(ipv4(4, A, B, web), &fin) & FR_CMDMASK, FR_PASS);
}

TEST_F(FilterDecap, Udp) {
    ipf_pktinfo fin;
    // The inner packet follows the UDP header directly, with no tunnel header in between.
    EXPECT_EQ(run(ipv4(17, A, B, cat(udp(4789, 4789, 0), smtp)), &fin) & FR_CMDMASK, FR_BLOCK);
    // The group's first rule names another inner protocol: refused.
    inner_block->fr_icode = 47;
    // The packet to port 80 would reach the group's pass rule if it were unpacked, so the quick
    // block here can come only from the refusal, which the reason confirms.
    EXPECT_EQ(run(ipv4(17, A, B, cat(udp(4789, 4789, 0), web)), &fin) & (FR_CMDMASK | FR_QUICK), FR_BLOCK | FR_QUICK);
    EXPECT_EQ(fin.pi_reason, FRB_DECAPFRIP);
}

// A flag in the first byte announces a 4-byte field that pushes the inner packet back. 0xb0 is
// 0x80 | 0x20 | 0x10, so three fields add 12 bytes to the 4-byte base header and the inner packet
// starts at offset 16. A wrong offset would leave inner_block without its match.
TEST_F(FilterDecap, GreHeaderFields) {
    struct Case {
        uint8_t b0;
        size_t words;  // optional 4-byte fields present
        bool refused;
    } cases[] = {
        {0x00, 0, false},  // base header
        {0x80, 1, false},  // checksum
        {0x20, 1, false},  // key
        {0x10, 1, false},  // sequence number
        {0xb0, 3, false},  // all three
        {0x40, 1, true},   // routing
        {0x08, 0, true},   // strict source route
    };
    for (const Case& c : cases) {
        ipf_pktinfo fin;
        uint32_t pass = run(ipv4(47, A, B, cat(gre(c.b0, 0x0800, c.words), smtp)), &fin);
        // Both outcomes end in a block, so the verdict cannot tell them apart; the reason marks a
        // refusal and pi_fr marks a match by the inner rule.
        if (c.refused) {
            EXPECT_EQ(fin.pi_reason, FRB_DECAPFRIP) << std::hex << unsigned(c.b0);
        } else {
            EXPECT_EQ(fin.pi_fr, inner_block) << std::hex << unsigned(c.b0);
        }
        EXPECT_EQ(pass & FR_CMDMASK, FR_BLOCK);
    }
}

TEST_F(FilterDecap, BrokenInnerHeaderBlocks) {
    Bytes bad = smtp;
    // Bytes 10 and 11 of an IPv4 header hold its checksum, so flipping one of them spoils the
    // checksum and leaves the other fields intact.
    bad[10] ^= 0xff;  // inner header checksum
    ipf_pktinfo fin;
    uint32_t pass = run(ipv4(4, A, B, bad), &fin);
    // The mask also covers the state, return and fast-route bits, so the refusal must yield a bare
    // quick block with none of those actions attached.
    EXPECT_EQ(pass & (FR_CMDMASK | FR_QUICK | FR_KEEPSTATE | FR_RETMASK | FR_FASTROUTE), FR_BLOCK | FR_QUICK);
    EXPECT_EQ(fin.pi_reason, FRB_DECAPFRIP);
    Bytes cut(smtp.begin(), smtp.begin() + 30);  // the inner packet claims more than there is
    run(ipv4(4, A, B, cut), &fin);
    EXPECT_EQ(fin.pi_reason, FRB_DECAPFRIP);
    run(ipv4(50, A, B, smtp), &fin);  // not a carrier
    EXPECT_EQ(fin.pi_reason, FRB_DECAPFRIP);
}

TEST(FilterTags, Matching) {
    // t2 differs from t1 in the last word alone, so a comparison that stopped after three words
    // would wrongly call them equal.
    uint32_t zero[4] = {0, 0, 0, 0}, t1[4] = {1, 2, 3, 4}, t2[4] = {1, 2, 3, 5};
    EXPECT_EQ(ipf_matchtag(t1, t1), 1);
    EXPECT_EQ(ipf_matchtag(t1, t2), 0);
    EXPECT_EQ(ipf_matchtag(zero, nullptr), 1);
    EXPECT_EQ(ipf_matchtag(zero, zero), 1);
    EXPECT_EQ(ipf_matchtag(zero, t1), 0);
    EXPECT_EQ(ipf_matchtag(t1, nullptr), 0);
}

TEST(FilterHostTrack, LimitsPerNodeAndPerTree) {
    ipf_main_soft* softc = instance();
    // This test does not use the fixture, so it clears the counters on the shared instance itself
    // before checking ht_max_hits.
    softc->ht_nomem = softc->ht_max_hits = 0;
    ipf_host_track ht{};
    ipf_rb_ht_init(&ht);
    ht.ht_max_nodes = 2;
    ht.ht_max_per_node = 2;
    ht.ht_netmask = 24;
    ipf_addr a{}, b{}, c{};
    a.i6[0] = addr(10, 1, 1, 1);
    b.i6[0] = addr(10, 1, 1, 200);  // same /24
    c.i6[0] = addr(10, 2, 1, 1);
    EXPECT_EQ(ipf_ht_node_add(softc, &ht, AF_INET, &a), 0);
    EXPECT_EQ(ipf_ht_node_add(softc, &ht, AF_INET, &b), 0);
    EXPECT_EQ(ht.ht_cur_nodes, 1u);
    EXPECT_EQ(ipf_ht_node_add(softc, &ht, AF_INET, &b), -1);  // at the per-node maximum
    EXPECT_EQ(softc->ht_max_hits, 1);
    EXPECT_EQ(ipf_ht_node_add(softc, &ht, AF_INET, &c), 0);
    ipf_addr d{};
    d.i6[0] = addr(10, 3, 1, 1);
    EXPECT_EQ(ipf_ht_node_add(softc, &ht, AF_INET, &d), -1);  // the tree is full
    ipf_addr v6{};
    // The first address word equals that of a, so only the family can keep this delete from
    // finding the existing node.
    v6.i6[0] = a.i6[0];
    EXPECT_EQ(ipf_ht_node_del(&ht, AF_INET6, &v6), -1);  // families differ
    EXPECT_EQ(ipf_ht_node_del(&ht, AF_INET, &c), 0);
    EXPECT_EQ(ht.ht_cur_nodes, 1u);
    // The /24 node was counted twice, once for a and once for b, and either address reaches it.
    // The first delete lowers the count, the second removes the node and makes room for d.
    EXPECT_EQ(ipf_ht_node_del(&ht, AF_INET, &a), 0);
    EXPECT_EQ(ipf_ht_node_del(&ht, AF_INET, &a), 0);
    EXPECT_EQ(ht.ht_cur_nodes, 0u);
    EXPECT_EQ(ipf_ht_node_add(softc, &ht, AF_INET, &d), 0);
    ipf_rb_ht_flush(&ht);
    EXPECT_EQ(ht.ht_cur_nodes, 0u);
}

TEST(FilterWire, RuleRoundTripKeepsNoKernelState) {
    reset_world();
    ipf_rule* fr = make_rule({.flags = FR_PASS | FR_INQUE | FR_QUICK, .arg = 7, .group = "grp", .head = "hd"});
    fr->fr_hits = 5;
    fr->fr_func = ipf_dstgrpmap;
    // The pointer and the hit count are set on purpose: a null fr_ptr in the rule would make the
    // zero expected in the wire form prove nothing.
    fr->fr_ptr = fr;
    // The 0xee fill exposes bytes the conversion leaves unwritten. The zeros checked in fr_lock
    // below must have been stored by it and are not left over from a cleared buffer.
    std::vector<uint8_t> buf(static_cast<size_t>(fr->fr_size) + 8, 0xee);
    auto* w = reinterpret_cast<ipf_rule_wire*>(buf.data());
    ipf_rule_to_wire(fr, w, nullptr);
    EXPECT_EQ(w->fr_next, 0u);
    EXPECT_EQ(w->fr_ptr, 0u);
    EXPECT_EQ(w->fr_data, 0u);  // no kernel address for this caller
    EXPECT_EQ(w->fr_func, 2u);  // a handle: the second table row
    EXPECT_EQ(w->fr_flags, fr->fr_flags);
    EXPECT_EQ(w->fr_arg, 7u);
    // The names follow the fixed part at byte 400, packed with their terminators: four bytes for
    // the group and three for the head, 7 in all.
    EXPECT_EQ(memcmp(buf.data() + 400, "grp\0hd\0", 7), 0);
    uint8_t zero[20] = {};
    EXPECT_EQ(memcmp(w->fr_lock, zero, sizeof(zero)), 0);

    ipf_rule* back = ipf_rule_alloc(fr->fr_namelen);
    w->fr_next = 0xdeadbeef;  // whatever user space puts in pointer slots
    w->fr_ref = 99;
    w->fr_ifas[0] = 0x1234;
    ipf_rule_from_wire(w, buf.size(), back);
    EXPECT_EQ(back->fr_next, nullptr);
    EXPECT_EQ(back->fr_ref, 0);
    EXPECT_EQ(back->fr_ifas[0], nullptr);
    EXPECT_EQ(back->fr_func, ipf_dstgrpmap);
    EXPECT_STREQ(ipf_rule_name(back, back->fr_group), "grp");
    EXPECT_STREQ(ipf_rule_name(back, back->fr_grhead), "hd");
    // Name offsets are valid from 0 up to fr_namelen - 1. The first offset past the names and a
    // negative one both give null instead of a pointer outside the rule.
    EXPECT_EQ(ipf_rule_name(back, back->fr_namelen), nullptr);
    EXPECT_EQ(ipf_rule_name(back, -1), nullptr);
    ipf_rule_free(back);
    // 77 is no row of the function table. The result is a marker distinct from null, so an unknown
    // handle is not confused with a rule that has no function.
    w->fr_func = 77;
    back = ipf_rule_alloc(fr->fr_namelen);
    ipf_rule_from_wire(w, buf.size(), back);
    EXPECT_EQ(back->fr_func, IPF_FUNC_BAD);
    ipf_rule_free(back);
    fr->fr_func = nullptr;
    fr->fr_flags &= ~FR_COPIED;
    ipf_rule_free(fr);
}

TEST(FilterWire, ResolveFunctionNamesAndHandles) {
    ipf_main_soft* softc = instance();
    ipf_funcresolve_wire r{};
    // The request works in both directions: a name yields its handle and a handle yields its name.
    // Exactly one of them must be given, so neither, both, an unknown name and a handle past the
    // table are all refused.
    strcpy(r.ipfu_name, "srcgrpmap");
    EXPECT_EQ(ipf_resolvefunc(softc, &r), 0);
    EXPECT_EQ(r.ipfu_addr, 1u);
    ipf_funcresolve_wire back{};
    back.ipfu_addr = 2;
    EXPECT_EQ(ipf_resolvefunc(softc, &back), 0);
    EXPECT_STREQ(back.ipfu_name, "dstgrpmap");
    struct {
        const char* name;
        uint32_t addr;
    } bad[] = {{"", 0}, {"nosuch", 0}, {"srcgrpmap", 1}, {"", 3}};
    for (auto& b : bad) {
        ipf_funcresolve_wire x{};
        strcpy(x.ipfu_name, b.name);
        x.ipfu_addr = b.addr;
        // Cleared for each case, so that the 37 checked below was set by this call and not by the
        // one before.
        softc->last_error = 0;
        EXPECT_EQ(ipf_resolvefunc(softc, &x), ESRCH) << b.name << " " << b.addr;
        EXPECT_EQ(softc->last_error, 37);
    }
}

TEST_F(FilterRules, GroupMapScansTheGroupTheTableNames) {
    world().lookup_table = reinterpret_cast<void*>(0x1000);
    // The table's direction must agree with the rule's. The refused attempt still gives back its
    // reference to the table, which is why the dereference count at the end is 2 rather than 1.
    world().lookup_flags = FR_OUTQUE;
    ipf_rule* map = add({.flags = FR_PASS | FR_INQUE, .type = FR_T_CALLFUNC | FR_T_BUILTIN, .arg = 5});
    map->fr_func = ipf_srcgrpmap;
    EXPECT_EQ(ipf_grpmapinit(softc, map), ESRCH);  // directions differ
    EXPECT_EQ(softc->last_error, 39);
    world().lookup_flags = FR_INQUE;
    ASSERT_EQ(ipf_grpmapinit(softc, map), 0);
    ipf_rule* owner = make_rule({.flags = FR_PASS | FR_INQUE, .head = "mapped"});
    ipf_group* g = head_group(softc, owner, "mapped");
    ipf_rule* in = make_rule({.flags = FR_BLOCK | FR_INQUE, .group = "mapped"});
    add_to_group(g, in);
    world().grpmap_group = g;
    ipf_pktinfo fin;
    struct mbuf* m = packet(ipv4(17, A, B, udp(1, 2, 4)));
    // The mapping rule itself says pass, so a block shows that the group named by the table was
    // scanned and its rule decided.
    EXPECT_EQ(scan(m, &fin) & FR_CMDMASK, FR_BLOCK);
    EXPECT_EQ(fin.pi_fr, in);
    world().grpmap_group = nullptr;  // a miss: no match
    EXPECT_TRUE(scan(m, &fin) & FR_NOMATCH);
    m_freem(m);
    ipf_grpmapfini(softc, map);
    EXPECT_EQ(world().lookup_derefs, 2);  // the refused one and this one
    map->fr_func = nullptr;
    ipf_rule_delete(softc, map);
    // The owner sits on no list, so its reference is dropped directly instead of through
    // ipf_rule_delete.
    ipf_derefrule(softc, &owner);
}

}  // namespace

namespace {

// Shared between the test and answer_lookup: the test sets the answer before a scan and reads the
// number of calls after it.
int lookup_answer;
int lookup_calls;
int answer_lookup(ipf_main_soft*, void*, int, void*, uint32_t) {
    lookup_calls++;
    return lookup_answer;
}

// A lookup source matches when the table finds the address (0), not when
// it does not (1) or fails (-1); the port test goes after such lookups.
TEST_F(FilterRules, LookupSourceMatchesWhatTheTableFinds) {
    ipf_rule* fr = add({.flags = FR_BLOCK | FR_INQUE | FR_QUICK, .dport = {FR_EQUAL, 2, 0}});
    auto* m = static_cast<ipf_match*>(fr->fr_data);
    m->fri_satype = FRI_LOOKUP;
    m->fri_src.lookup.type = 1;
    // Only the address of this variable is used; answer_lookup ignores its table argument.
    static int table;
    m->frm_src.lookup.table = &table;
    m->frm_src.lookup.func = answer_lookup;
    ipf_pktinfo fin;
    struct mbuf* hit = packet(ipv4(17, A, B, udp(1, 2, 4)));
    struct mbuf* other_port = packet(ipv4(17, A, B, udp(1, 3, 4)));
    struct Case {
        int answer;
        struct mbuf* m;
        bool blocked;
    } cases[] = {{0, hit, true}, {1, hit, false}, {-1, hit, false}, {0, other_port, false}};
    for (const Case& c : cases) {
        lookup_answer = c.answer;
        lookup_calls = 0;
        uint32_t pass = scan(c.m, &fin);
        EXPECT_EQ((pass & FR_CMDMASK) == FR_BLOCK, c.blocked) << c.answer;
        // This holds for other_port as well, where the destination port is 3 and the rule wants 2.
        // Had the ports been tested first, the rule would have failed without a lookup.
        EXPECT_EQ(lookup_calls, 1) << "the table is asked before the ports";
    }
    fr->fr_flags |= FR_NOTSRCIP;  // negated: a miss matches, an error never does
    lookup_answer = 1;
    EXPECT_EQ(scan(hit, &fin) & FR_CMDMASK, FR_BLOCK);
    lookup_answer = -1;
    EXPECT_TRUE(scan(hit, &fin) & FR_NOMATCH);
    m->frm_src.lookup.table = nullptr;  // nothing for the release to drop
    m_freem(hit);
    m_freem(other_port);
}

// A rule as user space sends it, through the wire conversions, into a list.
TEST_F(FilterRules, RuleFromItsWireFormMatches) {
    // The range leaves out its ends, so ports 21 and 22 match while 20 and 23 do not. The flags
    // ask for SYN set and ACK clear: 0x02 under the mask 0x12 matches, 0x12 does not.
    ipf_rule* model = make_rule({.flags = FR_BLOCK | FR_INQUE | FR_QUICK, .proto = 6, .dport = {FR_INRANGE, 20, 23},
                                 .tcpfmask = 0x12, .tcpf = 0x02});
    std::vector<uint8_t> wire(static_cast<size_t>(model->fr_size) + 8, 0);
    ipf_rule_to_wire(model, reinterpret_cast<ipf_rule_wire*>(wire.data()), nullptr);
    ipf_match_wire mw;
    ipf_match_to_wire(static_cast<ipf_match*>(model->fr_data), &mw, nullptr);
    // The model is gone before the new rule is built, so nothing in the result can depend on the
    // original object. The rule and its match record travel as two separate conversions and are
    // joined again through fr_data.
    ipf_rule_free(model);

    ipf_rule* fr = ipf_rule_alloc(0);
    ipf_rule_from_wire(reinterpret_cast<ipf_rule_wire*>(wire.data()), wire.size(), fr);
    auto* m = static_cast<ipf_match*>(kern_malloc(sizeof(ipf_match), M_NONBLOCK | M_ZEROFILL));
    ipf_match_from_wire(&mw, m);
    fr->fr_data = m;
    // The conversion does not take a reference count from the wire, and the lock is no part of it
    // either. Both are set up here, and FR_COPIED marks the rule as one to be released by the
    // fixture's cleanup.
    mutex_init(&fr->fr_lock, MUTEX_DEFAULT, SPL_SOFTNET);
    fr->fr_ref = 1;
    fr->fr_flags |= FR_COPIED;
    append(&softc->rules[0][0], fr);
    ipf_pktinfo fin;
    struct Case {
        uint16_t port;
        uint8_t flags;
        bool blocked;
    } cases[] = {{21, 0x02, true}, {22, 0x02, true}, {20, 0x02, false}, {23, 0x02, false}, {21, 0x12, false}};
    for (const Case& c : cases) {
        struct mbuf* t = packet(ipv4(6, A, B, tcp(1000, c.port, c.flags)));
        EXPECT_EQ((scan(t, &fin) & FR_CMDMASK) == FR_BLOCK, c.blocked) << c.port << " " << unsigned(c.flags);
        m_freem(t);
    }
}

}  // namespace

namespace {

// A rule that heads the group it is in: the scan stops at the nesting
// limit and the flush empties the group without touching freed rules.
TEST_F(FilterRules, RuleHeadingItsOwnGroup) {
    ipf_rule* top = add({.flags = FR_PASS | FR_INQUE, .head = "loop"});
    ipf_group* g = head_group(softc, top, "loop");
    ipf_rule* self = make_rule({.flags = FR_PASS | FR_INQUE, .group = "loop", .head = "loop"});
    add_to_group(g, self);
    // The group already exists in this direction, so adding it again with self as head closes the
    // loop: scanning the group leads back into the same group.
    self->fr_grphead = ipf_group_add(softc, "loop", self, self->fr_flags, 0, 0);
    // These members stand behind self, so the flush still has rules to remove after it has dealt
    // with the one that refers back to the group.
    for (int i = 0; i < 3; i++)
        add_to_group(g, make_rule({.flags = FR_PASS | FR_INQUE, .group = "loop"}));
    ipf_pktinfo fin;
    struct mbuf* m = packet(ipv4(17, A, B, udp(1, 2, 4)));
    EXPECT_EQ(scan(m, &fin) & FR_CMDMASK, FR_PASS);
    EXPECT_EQ(fin.pi_depth, 0);
    m_freem(m);
    // The top rule, self and the three members make 5: self is counted once, although it is
    // reachable both as a member and as a head.
    EXPECT_EQ(ipf_flush(softc, IPL_LOGIPF, FR_INQUE), 5);
}

}  // namespace
