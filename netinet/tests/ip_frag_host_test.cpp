// The fragment cache over a whole filter instance: fragment trains as
// scripts of creations and lookups (order, repeats, overlap, strict
// checking, the key), the verdict handed to later fragments, the shared
// entry limit, lifetimes and the lock, the NAT and IP-id caches, the
// iterators and the statistics record as user space reads them, and
// allocation failures.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag.h"
#include "netinet/ip_frag_impl.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_nat_rec.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/rwlock.h"
#include "tests/host/host_threads.h"

namespace {

// The mbuf layer with its clusters, before any case of this program (the
// board's case, which runs here too, sends fragments in clusters).
class NetSetup : public ::testing::Environment {
public:
    void SetUp() override { net_host_setup(); }
};
// Registering from a static initializer puts the environment in place before the test run starts;
// googletest then owns the object and deletes it.
const auto* const net_setup = ::testing::AddGlobalTestEnvironment(new NetSetup);

// Given in the verdict flags of a creation, this bit turns a later out-of-order lookup into a miss
// and refuses an entry whose creating fragment is not at offset 0.
constexpr uint32_t STRICT = 0x100000;
// Together with FR_LOG in a rule's flags, it makes both bits vanish from the verdict handed to
// later fragments; FR_LOG without it stays.
constexpr uint32_t LOGFIRST = 0x20000;
// A train step's pseudo flag: the fragment flag taken away.
constexpr uint32_t NOFRAG = 0x80000000;

// Negative means no allocation fails, 0 means every one does, and a positive count is how many
// still succeed. A test that sets it puts -1 back before it needs working allocations again.
int alloc_budget = -1;
// Installed as the cache's allocation hook; the size is ignored. With a budget of 2 the first two
// calls succeed, the third fails, and so do those after it, since the count stays at 0.
bool budget_fails(size_t) {
    if (alloc_budget < 0) return false;
    if (alloc_budget == 0) return true;
    alloc_budget--;
    return false;
}

// Stands in for user memory whose address must fit the 32-bit pointer fields of the records, hence
// MAP_32BIT: without it ua() would cut the address. A caller that unmaps must add the same 4096
// bytes to the length.
uint8_t* user_alloc(size_t n) {
    void* p = mmap(nullptr, n + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memset(p, 0, n + 4096);
    return static_cast<uint8_t*>(p);
}
// Keeps the low 32 bits. For user_alloc() memory that is the whole address; for the addresses of
// the cache's own objects the tests compare just this truncated form with the exported slots.
uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d);
}

// Two interfaces, only ever compared by address.
char if_a, if_b;

// One fragment as the packet description gives it: the IPv4 header of 20
// bytes (or IPv6's 40 and its 8-byte fragment header) in front of `dlen`
// bytes of payload at byte offset `off`.
struct Frag {
    // pi_ip, pi_dp and pi_fraghdr point into this array, so a copied Frag would still point at the
    // original's bytes. frag() returns a prvalue, which C++17 builds directly in the caller's
    // variable, and the pointers stay right. The farthest one is at byte 56.
    uint8_t hdr[64] = {};
    ipf_pktinfo fin;

    Frag(ipf_main_soft* softc, ipf_rule* fr, uint32_t id, uint16_t off, uint32_t dlen, int v = 4) {
        // Everything not set below must be zero, because the option mask, security and authority
        // fields take part in the lookup key.
        memset(&fin, 0, sizeof fin);
        fin.pi_main_soft = softc;
        fin.pi_ifp = reinterpret_cast<ifnet*>(&if_a);
        fin.pi_fr = fr;
        fin.pi_v = static_cast<uint8_t>(v);
        fin.pi_p = 17;
        fin.pi_id = id;
        // A byte offset, whereas the cache's own ipfr_off and ipfr_firstend count units of 8
        // bytes: 1480 here is 185 there.
        fin.pi_off = off;
        // The fragment at offset 0 carries PI_FRAG alone; one further in also carries PI_FRAGBODY.
        fin.pi_flx = PI_FRAG | (off != 0 ? PI_FRAGBODY : 0);
        fin.pi_ip = reinterpret_cast<struct ip*>(hdr);
        fin.pi_dlen = dlen;
        if (v == 4) {
            fin.pi_src.i6[0] = ip4(198, 51, 100, 10);
            fin.pi_dst.i6[0] = ip4(203, 0, 113, 1);
            fin.pi_hlen = 20;
            // The total length feeds the entry's byte count: 1480 bytes of payload are counted as
            // 1500.
            fin.pi_plen = 20 + dlen;
            fin.pi_dp = hdr + 20;
        } else {
            fin.pi_src.i6[0] = htonl(0x20010db8);
            fin.pi_src.i6[3] = htonl(1);
            fin.pi_dst.i6[0] = htonl(0x20010db8);
            fin.pi_dst.i6[3] = htonl(2);
            // The header length leaves out the 8-byte fragment header, but the packet length below
            // includes it, so 1232 bytes of payload make a packet of 1280.
            fin.pi_hlen = 40;
            fin.pi_plen = 48 + dlen;
            fin.pi_fraghdr = reinterpret_cast<struct ip6_frag*>(hdr + 40);
            // The layer-4 pointer of a first fragment is past the
            // transport header's start; the payload starts at the
            // fragment header's end all the same.
            fin.pi_dp = off == 0 ? hdr + 56 : nullptr;
        }
    }
};

class FragCache : public ::testing::Test {
protected:
    // Runs once per suite, and the derived fixtures are suites of their own that inherit it, so
    // the module is loaded and unloaded again for each of them.
    static void SetUpTestSuite() {
        host::threads_reset();
        ASSERT_EQ(ipf_frag_main_load(), 0);
    }
    static void TearDownTestSuite() { (void)ipf_frag_main_unload(); }

    void SetUp() override {
        alloc_budget = -1;
        // The hook goes in before the instance is created, so that creation and table allocation
        // already pass through it, with a budget that lets them succeed.
        ipf_frag_alloc_fails = budget_fails;
        softc = ipf_create_all(nullptr);
        ASSERT_NE(softc, nullptr);
        softf = static_cast<ipf_frag_soft*>(softc->frag_soft);
        // This has to fall between create and init: init allocates the tables from frag_size, and
        // a later change would not resize them.
        if (size_before_init != 0) softf->frag_size = size_before_init;
        ASSERT_EQ(ipf_init_all(softc), 0);
        // The time base of the expected lifetimes: with the default of 120 ticks an entry made now
        // expires at 1120.
        softc->ticks = 1000;
        rule = ipf_rule_alloc(0);
        ASSERT_NE(rule, nullptr);
        ipf_mutex_init(&rule->fr_lock);
        // The fixture's own reference. Each entry made with this rule adds one, which is how the
        // tests see whether an entry let go of it.
        rule->fr_ref = 1;
        rule->fr_flags = FR_PASS | FR_KEEPFRAG;
    }
    void TearDown() override {
        alloc_budget = -1;
        // Tokens go first, because a token standing on an entry holds a reference to it and would
        // keep it allocated past the cache's shutdown.
        ipf_token_flush(softc);
        EXPECT_EQ(ipf_fini_all(softc), 0);
        // Every entry gave its rule reference back: ours is the last.
        EXPECT_EQ(rule->fr_ref, 1);
        // ipf_derefrule() is given the address of the member, so the pointer needed for the final
        // free is kept in a local.
        ipf_rule* fr = rule;
        EXPECT_EQ(ipf_derefrule(softc, &rule), 1);  // not a copied-in rule: ours to free
        ipf_rule_free(fr);
        ipf_destroy_all(softc);
        ipf_frag_alloc_fails = nullptr;
    }

    // The default length is a full Ethernet-sized fragment, 1480 bytes or 185 units, and
    // successive ones start at 0, 1480, 2960.
    Frag frag(uint32_t id, uint16_t off, uint32_t dlen = 1480, int v = 4) {
        return Frag(softc, rule, id, off, dlen, v);
    }
    // A reference to the live counters, not a snapshot: each call sees what the operations before
    // it changed.
    const ipf_frag_statistics& st() const { return softf->ipfr_stats; }
    // Follows ipfr_next, the links of a whole cache in order of age, not the hash chain links.
    int count(ipf_frag_entry* head) const {
        int n = 0;
        for (ipf_frag_entry* f = head; f != nullptr; f = f->ipfr_next) n++;
        return n;
    }
    // Moving the clock alone removes nothing; entries leave when the expiry pass runs. An entry
    // due at 1120 survives tick_to(1119) and is gone after tick_to(1120).
    void tick_to(uint32_t t) {
        softc->ticks = t;
        ipf_frag_expire(softc);
    }

    // Zero keeps the default bucket count. A derived fixture sets it in its constructor, which
    // runs before SetUp().
    int size_before_init = 0;
    ipf_main_soft* softc = nullptr;
    ipf_frag_soft* softf = nullptr;
    ipf_rule* rule = nullptr;
};

// ---- fragment trains

enum Op { NEW, KNOWN };
// MISS and BAD both mean that no rule came back; BAD also expects PI_BAD on the fragment
// afterwards, whether the lookup set it or the step put it there.
enum Want { ENTERED, REFUSED, HIT, MISS, BAD };
struct Step {
    Op op;
    uint16_t off;
    uint32_t dlen;
    uint32_t flx;  // condition flags added to the fragment's
    uint32_t pass; // NEW: verdict flags
    Want want;
};
struct Train {
    const char* name;
    std::vector<Step> steps;
    // Counters after the train: first repeated, overlap, out of order,
    // strict, miss, hits, strict-not-first, exists, not a fragment,
    // short, bad.
    uint32_t retrans0, overlap, unordered, strict, miss, hits, restrict_not0, exists, newbad, shrt, bad;
};

// Runs each train against an instance of its own and compares the eleven counters at the end, so a
// step that returns the right answer for the wrong reason still shows.
TEST_F(FragCache, TrainsOfOneDatagram) {
    const uint32_t P = FR_PASS | FR_KEEPFRAG;
    // Offsets are checked in 8-byte units. In "second before first" the lookup on the empty cache
    // adds to no listed counter; the one unordered fragment is 2960, which is unit 370 while 185
    // is expected. It leaves 185 in place, so 1480 is in order afterwards and moves the
    // expectation to 370. In "overlap", 800 and 1472 are units 100 and 184, both below the first
    // fragment's end at 185.
    const Train trains[] = {
        {"in order", {{NEW, 0, 1480, 0, P, ENTERED}, {KNOWN, 1480, 1480, 0, 0, HIT}, {KNOWN, 2960, 520, 0, 0, HIT}},
         0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0},
        {"second before first",
         {{KNOWN, 1480, 1480, 0, 0, MISS}, {NEW, 0, 1480, 0, P, ENTERED}, {KNOWN, 2960, 520, 0, 0, HIT},
          {KNOWN, 1480, 1480, 0, 0, HIT}},
         0, 0, 1, 0, 0, 2, 0, 0, 0, 0, 0},
        {"repeated first",
         {{NEW, 0, 1480, 0, P, ENTERED}, {KNOWN, 0, 1480, 0, 0, MISS}, {KNOWN, 1480, 1480, 0, 0, HIT}},
         1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
        // The first fragment's payload ends at 185 units (1480 bytes).
        {"overlap",
         {{NEW, 0, 1480, 0, P, ENTERED}, {KNOWN, 800, 1480, 0, 0, BAD}, {KNOWN, 1472, 8, 0, 0, BAD},
          {KNOWN, 1480, 1480, 0, 0, HIT}},
         0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        // Out of order without strict checking still hits; the expected
        // offset moves only with an in-order fragment.
        {"out of order",
         {{NEW, 0, 1480, 0, P, ENTERED}, {KNOWN, 2960, 520, 0, 0, HIT}, {KNOWN, 1480, 1480, 0, 0, HIT},
          {KNOWN, 2960, 520, 0, 0, HIT}},
         0, 0, 1, 0, 0, 3, 0, 0, 0, 0, 0},
        {"strict",
         {{NEW, 0, 1480, 0, P | STRICT, ENTERED}, {KNOWN, 2960, 520, 0, 0, MISS}, {KNOWN, 1480, 1480, 0, 0, HIT},
          {KNOWN, 2960, 520, 0, 0, HIT}},
         0, 0, 1, 1, 1, 2, 0, 0, 0, 0, 0},
        {"strict refuses a later fragment first",
         {{NEW, 1480, 1480, 0, P | STRICT, REFUSED}, {NEW, 0, 1480, 0, P | STRICT, ENTERED}},
         0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        {"not a fragment, or bad",
         {{NEW, 0, 1480, NOFRAG, P, REFUSED}, {NEW, 0, 1480, PI_BAD, P, REFUSED}, {NEW, 0, 1480, 0, P, ENTERED}},
         0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0},
        {"exists", {{NEW, 0, 1480, 0, P, ENTERED}, {NEW, 0, 1480, 0, P, REFUSED}}, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {"short and bad lookups",
         {{NEW, 0, 1480, 0, P, ENTERED}, {KNOWN, 1480, 1480, PI_SHORT, 0, MISS}, {KNOWN, 1480, 1480, PI_BAD, 0, BAD},
          {KNOWN, 1480, 1480, 0, 0, HIT}},
         0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1},
        // An entry made by a later fragment knows no first-fragment end:
        // the first fragment then hits once, its repeat does not.
        {"first fragment after a later one",
         {{NEW, 1480, 1480, 0, P, ENTERED}, {KNOWN, 0, 1480, 0, 0, HIT}, {KNOWN, 0, 1480, 0, 0, MISS},
          {KNOWN, 2960, 520, 0, 0, HIT}},
         1, 0, 1, 0, 1, 2, 0, 0, 0, 0, 0},
    };
    for (const Train& t : trains) {
        SCOPED_TRACE(t.name);
        // googletest has already run SetUp(), so the first pass discards an unused instance. Every
        // train thus starts with zero counters and an empty cache, and TearDown's reference checks
        // apply to each train, the last one through googletest's own call.
        TearDown();
        SetUp();
        int i = 0;
        for (const Step& s : t.steps) {
            SCOPED_TRACE(i++);
            // One identification for all steps makes them fragments of a single datagram.
            Frag f = frag(7, s.off, s.dlen);
            // The pseudo flag is masked out, so it never reaches the packet description; the next
            // line acts on it instead.
            f.fin.pi_flx |= s.flx & ~NOFRAG;
            if (s.flx & NOFRAG) f.fin.pi_flx &= ~(PI_FRAG | PI_FRAGBODY);
            if (s.op == NEW) {
                EXPECT_EQ(ipf_frag_new(softc, &f.fin, s.pass), s.want == ENTERED ? 0 : -1);
            } else {
                // A recognisable value, because a lookup without a hit must leave the caller's
                // verdict untouched.
                uint32_t pass = 0xdead;
                ipf_rule* fr = ipf_frag_known(&f.fin, &pass);
                EXPECT_EQ(fr, s.want == HIT ? rule : nullptr);
                // The expected verdict is the rule's flags, even where the step created the entry
                // with STRICT added.
                EXPECT_EQ(pass, s.want == HIT ? rule->fr_flags : 0xdeadu);
                EXPECT_EQ((f.fin.pi_flx & PI_BAD) != 0, s.want == BAD);
            }
        }
        EXPECT_EQ(st().ifs_retrans0, t.retrans0);
        EXPECT_EQ(st().ifs_overlap, t.overlap);
        EXPECT_EQ(st().ifs_unordered, t.unordered);
        EXPECT_EQ(st().ifs_strict, t.strict);
        EXPECT_EQ(st().ifs_miss, t.miss);
        EXPECT_EQ(st().ifs_hits, t.hits);
        EXPECT_EQ(st().ifs_newrestrictnot0, t.restrict_not0);
        EXPECT_EQ(st().ifs_exists, t.exists);
        EXPECT_EQ(st().ifs_newbad, t.newbad);
        EXPECT_EQ(st().ifs_short, t.shrt);
        EXPECT_EQ(st().ifs_bad, t.bad);
    }
}

// An IPv6 first fragment's payload starts after the fragment header,
// wherever the transport header is.
TEST_F(FragCache, Ipv6FirstFragmentEndsAfterItsFragmentHeader) {
    Frag first = frag(0x11223344, 0, 1232, 6);
    ASSERT_EQ(ipf_frag_new(softc, &first.fin, rule->fr_flags), 0);
    ASSERT_NE(softf->ipfr_list, nullptr);
    // The packet is 1280 bytes long, and less the 48 bytes of both headers it leaves 1232, or 154
    // units. Measured from pi_dp, 56 bytes in, the end would come out as 153.
    EXPECT_EQ(softf->ipfr_list->ipfr_firstend, 154);
    EXPECT_EQ(softf->ipfr_list->ipfr_v, 6u);
    uint32_t pass;
    // Offset 1224 is unit 153, the last one inside the first fragment, so an end that was one unit
    // short would let this overlap pass.
    Frag inside = frag(0x11223344, 1224, 8, 6);
    EXPECT_EQ(ipf_frag_known(&inside.fin, &pass), nullptr);
    EXPECT_NE(inside.fin.pi_flx & PI_BAD, 0u);
    Frag next = frag(0x11223344, 1232, 1232, 6);
    EXPECT_EQ(ipf_frag_known(&next.fin, &pass), rule);
    EXPECT_EQ(softf->ipfr_list->ipfr_off, (1232 + 1232) / 8);
    // The overlapping fragment is in neither count: two packets, and 2 * 1280 = 2560 bytes.
    EXPECT_EQ(softf->ipfr_list->ipfr_pkts, 2u);
    EXPECT_EQ(softf->ipfr_list->ipfr_bytes, 2 * (48u + 1232));
}

// Which fields of a later fragment take part in the key.
TEST_F(FragCache, LaterFragmentsMatchOnTheWholeKey) {
    struct Row {
        const char* name;
        // Captureless lambdas convert to this plain function pointer; the one that needs if_b can
        // name it because it is a namespace variable.
        void (*change)(ipf_pktinfo*);
        bool hit;
    };
    // The identification row flips bit 16, so a comparison of just the low 16 bits would wrongly
    // hit. The two option rows show that 0x100 belongs to the compared bits and 0x80000 does not.
    const Row rows[] = {
        {"same", [](ipf_pktinfo*) {}, true},
        {"interface", [](ipf_pktinfo* f) { f->pi_ifp = reinterpret_cast<ifnet*>(&if_b); }, false},
        {"source", [](ipf_pktinfo* f) { f->pi_src.i6[0] ^= htonl(1); }, false},
        {"destination", [](ipf_pktinfo* f) { f->pi_dst.i6[0] ^= htonl(1); }, false},
        {"identification", [](ipf_pktinfo* f) { f->pi_id ^= 0x10000; }, false},
        {"option bit in the mask", [](ipf_pktinfo* f) { f->pi_optmsk |= 0x100; }, false},
        {"option bit outside the mask", [](ipf_pktinfo* f) { f->pi_optmsk |= 0x80000; }, true},
        {"security level", [](ipf_pktinfo* f) { f->pi_secmsk = 2; }, false},
        {"authority", [](ipf_pktinfo* f) { f->pi_auth = 4; }, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh instance for each row, as a first fragment with identification 9 would otherwise
        // be refused as already existing.
        TearDown();
        SetUp();
        Frag first = frag(9, 0);
        ASSERT_EQ(ipf_frag_new(softc, &first.fin, rule->fr_flags), 0);
        Frag later = frag(9, 1480);
        r.change(&later.fin);
        uint32_t pass;
        EXPECT_EQ(ipf_frag_known(&later.fin, &pass), r.hit ? rule : nullptr);
    }
}

// Datagrams sharing one chain, their fragments interleaved: every hit
// moves its entry to the front and each datagram keeps its own count.
class FragCacheOneChain : public FragCache {
protected:
    // Eight buckets, set before SetUp() makes the tables, let identifications that are multiples
    // of 8 collide.
    FragCacheOneChain() { size_before_init = 8; }
};

TEST_F(FragCacheOneChain, InterleavedDatagramsEachFindTheirOwnEntry) {
    // The fixed seed gives the generator the same sequence on every run, so a failure can be
    // repeated.
    std::mt19937 rng(4242);
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < 8; k++) ids.push_back(8 * k + 8);  // the same bucket of 8
    for (uint32_t id : ids) {
        Frag f = frag(id, 0);
        ASSERT_EQ(ipf_frag_new(softc, &f.fin, rule->fr_flags), 0);
    }
    // The test means nothing unless the entries collide, so this is checked instead of trusted to
    // the choice of identifications 8, 16, up to 64.
    int used = 0;
    for (uint32_t b = 0; b < softf->ipfr_tabsize; b++)
        if (softf->ipfr_heads[b] != nullptr) used++;
    ASSERT_EQ(used, 1);
    for (uint16_t round = 1; round <= 4; round++) {
        // The order changes between datagrams but not within one: each sees 1480, 2960, 4440, 5920
        // in turn. That is why the unordered counter must stay at 0.
        std::shuffle(ids.begin(), ids.end(), rng);
        for (uint32_t id : ids) {
            Frag f = frag(id, static_cast<uint16_t>(round * 1480));
            uint32_t pass;
            ASSERT_EQ(ipf_frag_known(&f.fin, &pass), rule) << id;
        }
    }
    EXPECT_EQ(st().ifs_unordered, 0u);
    for (ipf_frag_entry* e = softf->ipfr_list; e != nullptr; e = e->ipfr_next) {
        // The first fragment and four later ones make 5 packets, and the next expected offset is 5
        // * 185 = 925 units.
        EXPECT_EQ(e->ipfr_pkts, 5u);
        EXPECT_EQ(e->ipfr_off, 5 * 185);
    }
    // The chain holds the eight, each back link naming its predecessor.
    int n = 0;
    for (uint32_t b = 0; b < softf->ipfr_tabsize; b++) {
        // pp is the address of the pointer that leads to e: the bucket head at first, then the
        // previous entry's ipfr_hnext. The loop has to advance pp before it reloads e from it.
        ipf_frag_entry** pp = &softf->ipfr_heads[b];
        for (ipf_frag_entry* e = *pp; e != nullptr; pp = &e->ipfr_hnext, e = *pp) {
            EXPECT_EQ(e->ipfr_hprev, pp);
            n++;
        }
    }
    EXPECT_EQ(n, 8);
}

// ---- the verdict later fragments get

TEST_F(FragCache, LaterFragmentsTakeTheRulesVerdictWithoutStateOrRepeatedLogging) {
    struct Row {
        uint32_t flags;
        uint32_t pass;
        bool state;
    };
    // The second row trades FR_KEEPSTATE in the verdict for PI_STATE on the fragment. The third
    // loses both log bits, while the fourth, without LOGFIRST, keeps FR_LOG.
    const Row rows[] = {
        {FR_PASS | FR_KEEPFRAG, FR_PASS | FR_KEEPFRAG, false},
        {FR_PASS | FR_KEEPFRAG | FR_KEEPSTATE, FR_PASS | FR_KEEPFRAG, true},
        {FR_PASS | FR_LOG | LOGFIRST | FR_KEEPFRAG, FR_PASS | FR_KEEPFRAG, false},
        {FR_PASS | FR_LOG | FR_KEEPFRAG, FR_PASS | FR_LOG | FR_KEEPFRAG, false},
    };
    uint32_t id = 100;
    for (const Row& r : rows) {
        // The same rule object serves all four rows, so its flags are changed before the entry is
        // made and stay so for the lookup.
        rule->fr_flags = r.flags;
        Frag first = frag(id, 0);
        ASSERT_EQ(ipf_frag_new(softc, &first.fin, r.flags), 0);
        // The increment comes here so that both fragments of a row share an identification and the
        // next row gets a new one.
        Frag later = frag(id++, 1480);
        // Cleared so that the check below proves the lookup filled it in.
        later.fin.pi_fr = nullptr;
        uint32_t pass = 0;
        EXPECT_EQ(ipf_frag_known(&later.fin, &pass), rule);
        EXPECT_EQ(later.fin.pi_fr, rule);
        EXPECT_EQ(pass, r.pass) << std::hex << r.flags;
        EXPECT_EQ((later.fin.pi_flx & PI_STATE) != 0, r.state);
    }
    // Four entries hold one reference each on top of the fixture's; the four hits took none.
    EXPECT_EQ(rule->fr_ref, 1 + 4);
}

// The lookup still counts as a hit, but it returns null, leaves the verdict alone and replaces the
// rule pointer that frag() had put in the later fragment with null.
TEST_F(FragCache, AnEntryWithoutARuleGivesNone) {
    Frag first = frag(5, 0);
    first.fin.pi_fr = nullptr;
    ASSERT_EQ(ipf_frag_new(softc, &first.fin, FR_PASS), 0);
    Frag later = frag(5, 1480);
    uint32_t pass = 0x77;
    EXPECT_EQ(ipf_frag_known(&later.fin, &pass), nullptr);
    EXPECT_EQ(later.fin.pi_fr, nullptr);
    EXPECT_EQ(pass, 0x77u);
    EXPECT_EQ(st().ifs_hits, 1u);
    EXPECT_EQ(rule->fr_ref, 1);
}

// ---- limits, lifetimes and the lock

TEST_F(FragCache, TheThreeCachesShareOneEntryLimit) {
    ipf_nat_session nat;
    memset(&nat, 0, sizeof nat);
    // Distinct identifications keep a creation from being refused as a duplicate instead of by the
    // limit.
    uint32_t id = 1;
    for (int i = 0; i < 100; i++) {
        Frag f = frag(id++, 0);
        ASSERT_EQ(ipf_frag_new(softc, &f.fin, FR_PASS), 0);
    }
    for (int i = 0; i < 100; i++) {
        Frag f = frag(id++, 0);
        ASSERT_EQ(ipf_frag_natnew(softc, &f.fin, 0, &nat), 0);
    }
    for (int i = 0; i < 57; i++) {
        Frag f = frag(id++, 0);
        ASSERT_EQ(ipf_frag_ipidnew(&f.fin, id), 0);
    }
    EXPECT_EQ(st().ifs_inuse, 257u);
    Frag more = frag(id, 0);
    EXPECT_EQ(ipf_frag_new(softc, &more.fin, FR_PASS), -1);
    EXPECT_EQ(ipf_frag_natnew(softc, &more.fin, 0, &nat), -1);
    EXPECT_EQ(ipf_frag_ipidnew(&more.fin, 1), -1);
    EXPECT_EQ(st().ifs_maximum, 3u);
    EXPECT_EQ(st().ifs_new, 257u);
    tick_to(1000 + 120);
    EXPECT_EQ(st().ifs_inuse, 0u);
    EXPECT_EQ(st().ifs_expire, 257u);
    // The session was shared by 100 entries; once they have expired, its back pointer must not
    // name any of them.
    EXPECT_EQ(nat.nat_data, nullptr);
    EXPECT_EQ(ipf_frag_new(softc, &more.fin, FR_PASS), 0);
}

TEST_F(FragCache, AnEntryDiesFragTtlTicksAfterItsCreationWhateverItSees) {
    Frag first = frag(3, 0, 8);
    ASSERT_EQ(ipf_frag_new(softc, &first.fin, FR_PASS), 0);
    EXPECT_EQ(rule->fr_ref, 2);
    // 119 lookups, at ticks 1001 to 1119, with contiguous 8-byte fragments at offsets 8 to 952.
    // They are all hits, and none of them may extend the lifetime.
    for (uint32_t t = 1001; t < 1120; t++) {
        tick_to(t);
        Frag f = frag(3, static_cast<uint16_t>((t - 1000) * 8), 8);
        uint32_t pass;
        ASSERT_EQ(ipf_frag_known(&f.fin, &pass), rule) << t;
    }
    tick_to(1120);
    EXPECT_EQ(softf->ipfr_list, nullptr);
    // An empty list's tail must name the list head again; left at the freed entry it would dangle.
    EXPECT_EQ(softf->ipfr_tail, &softf->ipfr_list);
    EXPECT_EQ(rule->fr_ref, 1);
    // Offset 960 is the next in order, so the failed lookup can be due to nothing but the entry's
    // expiry.
    Frag late = frag(3, 120 * 8, 8);
    uint32_t pass;
    EXPECT_EQ(ipf_frag_known(&late.fin, &pass), nullptr);

    // A shorter lifetime through the tuneable.
    ipf_tunerec rec{};
    snprintf(rec.tr_name, sizeof rec.tr_name, "%s", "frag_ttl");
    rec.tr_value = 10;
    ASSERT_EQ(ipf_ipftune(softc, IPF_TUNE_SET, &rec), 0);
    // The clock stands at 1120 here, so with a lifetime of 10 the entry must live through 1129 and
    // go at 1130.
    ASSERT_EQ(ipf_frag_new(softc, &first.fin, FR_PASS), 0);
    tick_to(1129);
    EXPECT_NE(softf->ipfr_list, nullptr);
    tick_to(1130);
    EXPECT_EQ(softf->ipfr_list, nullptr);
}

TEST_F(FragCache, LockedNothingIsMadeFoundOrExpired) {
    ipf_nat_session nat;
    memset(&nat, 0, sizeof nat);
    Frag first = frag(1, 0), later = frag(1, 1480), other = frag(2, 0);
    ASSERT_EQ(ipf_frag_new(softc, &first.fin, FR_PASS), 0);
    ASSERT_EQ(ipf_frag_ipidnew(&first.fin, 0x4321), 0);
    // From here creations and lookups must act as if there were no cache. A refused filter entry
    // gives -1, while the NAT and IP-id caches give 1, which callers can tell from the -1 of a
    // full cache.
    ipf_frag_setlock(softf, 1);
    uint32_t pass;
    EXPECT_EQ(ipf_frag_new(softc, &other.fin, FR_PASS), -1);
    EXPECT_EQ(ipf_frag_natnew(softc, &other.fin, 0, &nat), 1);
    EXPECT_EQ(ipf_frag_ipidnew(&other.fin, 1), 1);
    EXPECT_EQ(ipf_frag_known(&later.fin, &pass), nullptr);
    EXPECT_EQ(ipf_frag_ipidknown(&later.fin), 0xffffffffu);
    // 80 ticks past the due time of 1120, yet the locked cache keeps both entries.
    tick_to(1200);
    EXPECT_EQ(st().ifs_inuse, 2u);
    ipf_frag_setlock(softf, 0);
    // The overdue entries answer again after unlocking, since a lookup does not check their age;
    // the expiry pass at 1201 then removes them.
    EXPECT_EQ(ipf_frag_known(&later.fin, &pass), rule);
    EXPECT_EQ(ipf_frag_ipidknown(&later.fin), 0x4321u);
    tick_to(1201);
    EXPECT_EQ(st().ifs_inuse, 0u);
}

// "frag_size" may change while the filter is stopped; the tables keep
// the size they were made with until the next start.
TEST_F(FragCache, ABucketCountChangedWhileStoppedDoesNotReachPastTheTables) {
    ipf_tunerec rec{};
    snprintf(rec.tr_name, sizeof rec.tr_name, "%s", "frag_size");
    rec.tr_value = 100000;
    // The tuneable is refused while the filter runs and accepted once running is -1.
    softc->running = 1;
    EXPECT_NE(ipf_ipftune(softc, IPF_TUNE_SET, &rec), 0);
    softc->running = -1;
    ASSERT_EQ(ipf_ipftune(softc, IPF_TUNE_SET, &rec), 0);
    ASSERT_EQ(softf->frag_size, 100000);
    // Hashing has to use the size the tables were made with. Reduced by the new frag_size of
    // 100000, these 64 spread-out identifications could index past the end of the tables.
    for (uint32_t id = 0; id < 64; id++) {
        Frag f = frag(id * 977, 0);
        ASSERT_EQ(ipf_frag_new(softc, &f.fin, FR_PASS), 0);
        Frag g = frag(id * 977, 1480);
        uint32_t pass;
        ASSERT_EQ(ipf_frag_known(&g.fin, &pass), rule);
    }
}

// ---- NAT and IP-id caches

TEST_F(FragCache, NatCacheHandsLaterFragmentsTheirSession) {
    ipf_nat_session nat, other;
    memset(&nat, 0, sizeof nat);
    memset(&other, 0, sizeof other);
    Frag first = frag(21, 0), later = frag(21, 1480), last = frag(21, 2960, 104);
    EXPECT_EQ(ipf_frag_natknown(&later.fin), nullptr);  // empty cache
    ASSERT_EQ(ipf_frag_natnew(softc, &first.fin, 0, &nat), 0);
    ipf_frag_entry* e = softf->ipfr_natlist;
    ASSERT_NE(e, nullptr);
    // The link goes both ways: the session names its entry and the entry its session. Whichever
    // goes first must clear the other's pointer.
    EXPECT_EQ(nat.nat_data, e);
    EXPECT_EQ(e->ipfr_data, &nat);
    EXPECT_EQ(ipf_frag_natknown(&later.fin), &nat);

    // Forgetting another session leaves this one; forgetting it clears
    // the entry, which then still hits but names none.
    ipf_frag_natforget(softc, &other);
    EXPECT_EQ(ipf_frag_natknown(&last.fin), &nat);
    ipf_frag_natforget(softc, &nat);
    EXPECT_EQ(e->ipfr_data, nullptr);
    // Offset 3064 is 2960 + 104, the next in order, so the null result comes from the cleared
    // session and not from a miss; the hit counter of 3 confirms it.
    Frag again = frag(21, 3064, 8);
    EXPECT_EQ(ipf_frag_natknown(&again.fin), nullptr);
    EXPECT_EQ(st().ifs_hits, 3u);
}

TEST_F(FragCache, NatCacheLetsGoOfItsSessionOnTheEntrysLastTick) {
    ipf_nat_session nat;
    memset(&nat, 0, sizeof nat);
    Frag first = frag(22, 0), later = frag(22, 1480), last = frag(22, 2960);
    ASSERT_EQ(ipf_frag_natnew(softc, &first.fin, 0, &nat), 0);
    ipf_frag_entry* e = softf->ipfr_natlist;
    // ipfr_ttl holds the absolute tick of expiry, 1120, so this is tick 1119, the last on which
    // the entry lives. The lookup still returns the session but cuts both pointers, and the next
    // one finds none.
    softc->ticks = e->ipfr_ttl - 1;
    EXPECT_EQ(ipf_frag_natknown(&later.fin), &nat);
    EXPECT_EQ(nat.nat_data, nullptr);
    EXPECT_EQ(e->ipfr_data, nullptr);
    EXPECT_EQ(ipf_frag_natknown(&last.fin), nullptr);
}

TEST_F(FragCache, NatCacheExpiryClearsTheSessionsPointer) {
    ipf_nat_session a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    Frag fa = frag(31, 0), fb = frag(32, 0);
    ASSERT_EQ(ipf_frag_natnew(softc, &fa.fin, 0, &a), 0);
    // Ten ticks apart, the entries are due at 1120 and 1130, so the first pass must clear a's
    // pointer and leave b's.
    tick_to(1010);
    ASSERT_EQ(ipf_frag_natnew(softc, &fb.fin, 0, &b), 0);
    tick_to(1120);
    EXPECT_EQ(a.nat_data, nullptr);
    EXPECT_NE(b.nat_data, nullptr);
    EXPECT_EQ(count(softf->ipfr_natlist), 1);
    tick_to(1130);
    EXPECT_EQ(b.nat_data, nullptr);
    EXPECT_EQ(softf->ipfr_natlist, nullptr);
}

TEST_F(FragCache, IpIdCacheGivesEveryFragmentTheFirstsIdentification) {
    Frag first = frag(41, 0), later = frag(41, 1480), stranger = frag(42, 1480);
    // All ones is the answer for no entry, as here with an empty cache and below for another
    // identification.
    EXPECT_EQ(ipf_frag_ipidknown(&later.fin), 0xffffffffu);
    ASSERT_EQ(ipf_frag_ipidnew(&first.fin, 0xbeef), 0);
    EXPECT_EQ(ipf_frag_ipidknown(&later.fin), 0xbeefu);
    EXPECT_EQ(ipf_frag_ipidknown(&stranger.fin), 0xffffffffu);
    // The IP-id cache holds no verdict: the filter cache stays empty.
    uint32_t pass;
    EXPECT_EQ(ipf_frag_known(&later.fin, &pass), nullptr);
}

// ---- iteration and the records user space reads

class FragCacheUser : public FragCache {
protected:
    // One step of the rules device's generic iteration over the filter
    // cache (or the NAT device's over the NAT cache) into `out`.
    int step(ipf_frag_rec* out, uint32_t nitems = 1, int type = IPFGENITER_FRAG) {
        uint8_t* u = user_alloc(sizeof(struct ipf_genericiter) + sizeof(ipf_frag_rec));
        auto* it = reinterpret_cast<struct ipf_genericiter*>(u);
        auto* rec = reinterpret_cast<ipf_frag_rec*>(u + sizeof(struct ipf_genericiter));
        // Filled with a pattern so that a field the ioctl fails to write cannot pass for zero.
        memset(rec, 0xaa, sizeof *rec);
        it->igi_type = static_cast<uint32_t>(type);
        it->igi_nitems = nitems;
        it->igi_data = ua(rec);
        ipf_obj o{};
        o.ipfo_rev = IPFILTER_VERSION;
        o.ipfo_size = sizeof(struct ipf_genericiter);
        o.ipfo_ptr = ua(it);
        o.ipfo_type = IPFOBJ_GENITER;
        int e = type == IPFGENITER_FRAG ? ipf_ipf_ioctl(softc, &o, IPFC_GENITER, FREAD, 0, curlwp)
                                        : ipf_nat_ioctl(softc, &o, IPFC_NAT_ITER, FREAD, 0, curlwp);
        memcpy(out, rec, sizeof *out);
        // The 4096 extra bytes of user_alloc() belong to the mapping and have to be given back
        // with it.
        munmap(u, sizeof(struct ipf_genericiter) + sizeof(ipf_frag_rec) + 4096);
        return e;
    }
    // Finds the first token of the type whatever its owner, or null; the tests here have at most
    // one of a type at a time.
    ipf_token* token(int type = IPFTOKEN_FRAG) {
        for (ipf_token* t = softc->tokens_head; t != nullptr; t = t->ipt_next)
            if (t->ipt_type == type) return t;
        return nullptr;
    }
};

TEST_F(FragCacheUser, IterationCopiesTheEntriesOldestFirstThenCompletes) {
    kauth_test::acting_as user(kauth_test::kUser);
    for (uint32_t id = 1; id <= 3; id++) {
        Frag f = frag(id, 0);
        // Bits 0 and 8 to 19. The record is to show 0x7ff00: bits 0 and 19 fall outside the mask
        // kept in the entry.
        f.fin.pi_optmsk = 0xfff01;
        f.fin.pi_secmsk = 0x0102;
        f.fin.pi_auth = 0x0304;
        // The identification in the top byte gives each entry a verdict of its own, so records
        // that were mixed up would be noticed.
        ASSERT_EQ(ipf_frag_new(softc, &f.fin, FR_PASS | FR_KEEPFRAG | id << 24), 0);
        // One tick between creations makes the expiry times 1120, 1121 and 1122.
        softc->ticks++;
    }
    for (uint32_t id = 1; id <= 3; id++) {
        ipf_frag_rec r;
        ASSERT_EQ(step(&r), 0);
        EXPECT_EQ(r.fr_id, id);
        EXPECT_EQ(r.fr_ttl, 1000 + id - 1 + 120);
        EXPECT_EQ(r.fr_pass, FR_PASS | FR_KEEPFRAG | id << 24);
        EXPECT_EQ(r.fr_v, 4u);
        EXPECT_EQ(r.fr_p, 17);
        EXPECT_EQ(r.fr_seen0, 1);
        EXPECT_EQ(r.fr_firstend, 185);
        EXPECT_EQ(r.fr_off, 185);
        EXPECT_EQ(r.fr_pkts, 1u);
        EXPECT_EQ(r.fr_bytes, 1500u);
        EXPECT_EQ(r.fr_ref, 2);  // the cache's and the token's
        EXPECT_EQ(r.fr_optmsk, 0x7ff00u);
        EXPECT_EQ(r.fr_secmsk, 0x0102);
        EXPECT_EQ(r.fr_auth, 0x0304);
        EXPECT_EQ(r.fr_zero50, 0);
        uint32_t src;
        memcpy(&src, r.fr_src, 4);
        EXPECT_EQ(src, ip4(198, 51, 100, 10));
        // No kernel address for an ordinary user.
        EXPECT_EQ(r.fr_rule | r.fr_ifp | r.fr_hnext | r.fr_hprev | r.fr_next | r.fr_prev | r.fr_data, 0u);
        ipf_token* t = token();
        ASSERT_NE(t, nullptr);
        // The token is complete as soon as the last entry has been delivered, not on a further
        // call that finds nothing.
        EXPECT_EQ(t->ipt_complete, id == 3 ? 1 : 0);
    }
}

TEST_F(FragCacheUser, PointerSlotsAreFilledOnlyForAPrivilegedCaller) {
    Frag f = frag(1, 0);
    ASSERT_EQ(ipf_frag_new(softc, &f.fin, FR_PASS), 0);
    ipf_frag_rec rec;
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        ipf_frag_to_rec(kauth_cred_get(), softf->ipfr_list, &rec);
        EXPECT_EQ(rec.fr_rule, ua(rule));
        EXPECT_EQ(rec.fr_ifp, ua(&if_a));
        // The first entry's back link is the address of the list head, not null.
        EXPECT_EQ(rec.fr_prev, ua(&softf->ipfr_list));
        ipf_frag_stat_rec s;
        ipf_frag_stats_export(kauth_cred_get(), static_cast<ipf_frag_statistics*>(ipf_frag_stats(softf)), &s);
        EXPECT_EQ(s.ifs_table, ua(softf->ipfr_heads));
        EXPECT_EQ(s.ifs_nattab, ua(softf->ipfr_nattab));
    }
    kauth_test::acting_as user(kauth_test::kUser);
    ipf_frag_to_rec(kauth_cred_get(), softf->ipfr_list, &rec);
    EXPECT_EQ(rec.fr_rule | rec.fr_ifp | rec.fr_prev, 0u);
}

TEST_F(FragCacheUser, AnEmptyCacheGivesOneZeroedRecordAndACompleteToken) {
    ipf_frag_rec r;
    ASSERT_EQ(step(&r), 0);
    // The buffer was filled with 0xaa beforehand, so an all-zero record proves that the ioctl
    // wrote the whole of it.
    const ipf_frag_rec zero{};
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
    ipf_token* t = token();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ipt_complete, 1);
    EXPECT_EQ(t->ipt_data, nullptr);
}

// The entry a token stands on leaves the cache: it stays allocated until
// the token lets go, and the walk ends rather than follow its old links.
TEST_F(FragCacheUser, AnEntryHeldByATokenOutlivesItsExpiry) {
    for (uint32_t id = 1; id <= 2; id++) {
        Frag f = frag(id, 0);
        ASSERT_EQ(ipf_frag_new(softc, &f.fin, FR_PASS), 0);
    }
    ipf_frag_rec r;
    ASSERT_EQ(step(&r), 0);
    ASSERT_EQ(r.fr_id, 1u);
    tick_to(1120);
    EXPECT_EQ(softf->ipfr_list, nullptr);
    // Both entries were due. The second is freed and counted as expired, while the first has left
    // the list but stays in use for the token.
    EXPECT_EQ(st().ifs_inuse, 1u);
    EXPECT_EQ(st().ifs_expire, 1u);
    EXPECT_EQ(rule->fr_ref, 1);  // the held entry gave its rule back
    // This step drops the token's reference, which frees the entry: the use count falls to 0 and
    // the expired count rises to 2.
    ASSERT_EQ(step(&r), 0);
    const ipf_frag_rec zero{};
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
    EXPECT_EQ(st().ifs_inuse, 0u);
    EXPECT_EQ(st().ifs_expire, 2u);
}

TEST_F(FragCacheUser, IterationErrors) {
    Frag f = frag(1, 0);
    ASSERT_EQ(ipf_frag_new(softc, &f.fin, FR_PASS), 0);
    struct Row {
        uint32_t data;  // 0: null, 1: a faulting address, else a good buffer
        uint32_t nitems;
        int error;
        int last;
    };
    const Row rows[] = {{0, 1, EFAULT, 20001}, {2, 2, EFAULT, 20003}, {1, 1, EFAULT, 20002}};
    uint8_t* buf = user_alloc(sizeof(ipf_frag_rec));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.last);
        // The iterator is called directly, so the test makes the token itself, with its own
        // address to tell it from others.
        ipf_token* t = ipf_token_find(softc, IPFTOKEN_FRAG, 0, this);
        ASSERT_NE(t, nullptr);
        struct ipf_genericiter it{IPFGENITER_FRAG, r.nitems, r.data == 0 ? 0u : r.data == 1 ? 16u : ua(buf)};
        softc->last_error = 0;
        EXPECT_EQ(ipf_frag_pkt_next(softc, t, &it), r.error);
        EXPECT_EQ(softc->last_error, r.last);
        {
            // Giving a token back needs the token lock held for writing. The braces release it
            // before ipf_token_flush(), which is called without it.
            rw_guard g(&softc->tokens_lock, RW_WRITER);
            (void)ipf_token_deref(softc, t);
        }
        ipf_token_flush(softc);
    }
    // Just the cache's own reference is left: none of the failed copies kept one on the entry.
    EXPECT_EQ(softf->ipfr_list->ipfr_ref, 1);
}

// The NAT device walks the NAT cache (iterator type 6).
TEST_F(FragCacheUser, NatCacheIterationThroughTheNatDevice) {
    ipf_nat_session nat;
    memset(&nat, 0, sizeof nat);
    for (uint32_t id = 1; id <= 2; id++) {
        Frag f = frag(id, 0);
        ASSERT_EQ(ipf_frag_natnew(softc, &f.fin, 0, &nat), 0);
    }
    kauth_test::acting_as root(kauth_test::kRoot);
    for (uint32_t id = 1; id <= 2; id++) {
        ipf_frag_rec r;
        // One constant serves as iterator type and as token type, which is why token() is asked
        // for the same value below.
        ASSERT_EQ(step(&r, 1, IPFTOKEN_NATFRAG), 0);
        EXPECT_EQ(r.fr_id, id);
        EXPECT_EQ(r.fr_data, ua(&nat));
        ipf_token* t = token(IPFTOKEN_NATFRAG);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->ipt_complete, id == 2 ? 1 : 0);
    }
    // Once its token is deleted the walk starts again at the oldest.
    EXPECT_EQ(ipf_token_del(softc, IPFTOKEN_NATFRAG, 0, curlwp), 0);
    ipf_frag_rec r;
    ASSERT_EQ(step(&r, 1, IPFTOKEN_NATFRAG), 0);
    EXPECT_EQ(r.fr_id, 1u);
    EXPECT_EQ(ipf_token_del(softc, IPFTOKEN_NATFRAG, 0, curlwp), 0);
    // With the token deleted, its reference on the oldest entry is gone and the cache's remains.
    EXPECT_EQ(softf->ipfr_natlist->ipfr_ref, 1);
    // The session lives on this test's stack, while TearDown() shuts the cache down after it is
    // gone.
    ipf_frag_natforget(softc, &nat);  // as the session's removal does
}

TEST_F(FragCacheUser, StatisticsThroughTheRulesDevice) {
    kauth_test::acting_as user(kauth_test::kUser);
    Frag first = frag(1, 0), later = frag(1, 1480), stranger = frag(2, 1480);
    ASSERT_EQ(ipf_frag_new(softc, &first.fin, FR_PASS), 0);
    uint32_t pass;
    ASSERT_EQ(ipf_frag_known(&later.fin, &pass), rule);
    ASSERT_EQ(ipf_frag_known(&stranger.fin, &pass), nullptr);
    // 72 bytes are the 18 words of 4 bytes compared below; the pattern again exposes words that
    // were not written.
    uint8_t* u = user_alloc(72);
    memset(u, 0xaa, 72);
    ipf_obj o{};
    o.ipfo_rev = IPFILTER_VERSION;
    o.ipfo_size = 72;
    o.ipfo_ptr = ua(u);
    o.ipfo_type = IPFOBJ_FRAGSTAT;
    ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_FRAGSTAT, FREAD, 0, curlwp), 0);
    uint32_t w[18];
    memcpy(w, u, sizeof w);
    // Table addresses are withheld from an ordinary user and read as zero, so the whole record can
    // be compared with constants.
    const uint32_t want[18] = {0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 18; i++) EXPECT_EQ(w[i], want[i]) << "offset " << 4 * i;
}

// ---- allocation failures

TEST_F(FragCache, AFailedAllocationRefusesTheEntryAndCountsIt) {
    Frag f = frag(1, 0);
    alloc_budget = 0;
    EXPECT_EQ(ipf_frag_new(softc, &f.fin, FR_PASS), -1);
    EXPECT_EQ(ipf_frag_ipidnew(&f.fin, 5), -1);
    EXPECT_EQ(st().ifs_nomem, 2u);
    EXPECT_EQ(st().ifs_inuse, 0u);
    // A refused creation must not leave a reference on the rule behind.
    EXPECT_EQ(rule->fr_ref, 1);
    alloc_budget = -1;
    EXPECT_EQ(ipf_frag_new(softc, &f.fin, FR_PASS), 0);
}

TEST_F(FragCache, InitReportsWhichTableFailedAndFiniFreesTheOthers) {
    // SetUp() has already started the cache, so it is stopped first to let init allocate the
    // tables anew.
    ASSERT_EQ(ipf_frag_soft_fini(softc, softf), 0);
    for (int k = 0; k < 3; k++) {
        // With a budget of k the first k allocations succeed and the next fails, giving -1, -2 and
        // -3 in turn. The cache must stay uninitialised and locked, and fini must cope with the
        // partly built state.
        alloc_budget = k;
        EXPECT_EQ(ipf_frag_soft_init(softc, softf), -1 - k);
        EXPECT_EQ(softf->ipfr_inited, 0);
        EXPECT_EQ(softf->ipfr_lock, 1);
        alloc_budget = -1;
        EXPECT_EQ(ipf_frag_soft_fini(softc, softf), 0);
        EXPECT_EQ(softf->ipfr_heads, nullptr);
        EXPECT_EQ(softf->ipfr_nattab, nullptr);
    }
    alloc_budget = 0;
    EXPECT_EQ(ipf_frag_soft_create(softc), nullptr);
    alloc_budget = -1;
    // Started again for the creation below, which also shows that init lifts the lock, and for
    // TearDown(), which shuts down a running instance.
    ASSERT_EQ(ipf_frag_soft_init(softc, softf), 0);
    Frag f = frag(1, 0);
    EXPECT_EQ(ipf_frag_new(softc, &f.fin, FR_PASS), 0);
}

}  // namespace
