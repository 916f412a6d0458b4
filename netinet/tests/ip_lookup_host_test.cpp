// The lookup framework, the address pools and their radix tree on the
// host: the tree against a brute-force longest-prefix list under seeded
// random inserts, deletes (inside walks too) and matches; pools with
// exceptions, revival, anonymous names, expiry, iteration and allocation
// failures; the lookup device's commands as an ordinary user and as root.
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_htable.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_pool.h"
#include "netinet/radix_ipf.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/file.h"
#include "tests/host/host_threads.h"

// A true answer from this hook makes the allocation that asked fail. The fixture points it at
// alloc_fails in SetUp and sets it back to null in TearDown, so the tree tests, which do not use
// the fixture, run without injected failures.
extern bool (*ipf_rx_alloc_fails)(size_t size);

using namespace inet_test;

namespace {

// ---------------------------------------------------------------------
// Keys.

ipf_addr_key key4(uint32_t a) {
    ipf_addr_key k{};
    k.adf_len = IPF_KEY_LEN_INET;
    k.adf_family = IPF_KEY_FAMILY_INET;
    k.adf_addr[0] = htonl(a);
    return k;
}
// A prefix length of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 26
// the shift is 6, which gives 0xffffffc0.
ipf_addr_key mask4(int bits) { return key4(bits == 0 ? 0 : ~0u << (32 - bits)); }

ipf_addr_key key6(const uint32_t w[4]) {
    ipf_addr_key k{};
    k.adf_len = IPF_KEY_LEN_INET6;
    k.adf_family = IPF_KEY_FAMILY_INET6;
    for (int i = 0; i < 4; i++) k.adf_addr[i] = htonl(w[i]);
    return k;
}
ipf_addr_key key6w(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const uint32_t w[4] = {a, b, c, d};
    return key6(w);
}
// Spreads the prefix length over four words by clamping what is left of it to 0..32 for each. For
// 100 the words get 32, 32, 32 and 4 bits, so the last one is 0xf0000000. Zero bits again avoid
// the undefined shift by 32.
ipf_addr_key mask6(int bits) {
    uint32_t w[4];
    for (int i = 0; i < 4; i++) {
        const int b = std::clamp(bits - 32 * i, 0, 32);
        w[i] = b == 0 ? 0 : ~0u << (32 - b);
    }
    return key6(w);
}
// Clears the address bits outside the mask. The key is taken by value, so the caller's copy is
// unchanged, and the length and family come from the key and not from the mask.
ipf_addr_key masked(ipf_addr_key k, const ipf_addr_key& m) {
    for (int i = 0; i < 4; i++) k.adf_addr[i] &= m.adf_addr[i];
    return k;
}
uint32_t ip4(int a, int b, int c, int d) { return uint32_t(a) << 24 | b << 16 | c << 8 | d; }

// ---------------------------------------------------------------------
// The radix tree against a list.

struct Entry {
    ipf_rx_node nodes[2];
    ipf_addr_key addr, mask;
    int bits;
};

// Pairs the tree under test with a plain vector of the entries it should hold. Every insert and
// delete goes through add and del so that both change together, and the answers of match can be
// compared with those of best by pointer.
struct Tree {
    ipf_rx_support* ctx = ipf_rx_create();
    ipf_rx_head* head = nullptr;
    std::vector<Entry*> live;  // the brute-force model
    Tree() { EXPECT_EQ(ipf_rx_inithead(ctx, &head), 0); }
    // Each entry leaves the tree before it is freed, because its nodes are part of the tree's
    // links. The emptied head goes next and the context it was made from last. The deletes double
    // as a check that whatever a test left behind can still be found and removed.
    ~Tree() {
        for (Entry* e : live) {
            EXPECT_EQ(ipf_rx_delete(head, &e->addr, &e->mask), &e->nodes[0]);
            delete e;
        }
        ipf_rx_freehead(head);
        ipf_rx_destroy(ctx);
    }
    // Compares length, family and all 16 address bytes, so the address must already be masked to
    // the given length. An IPv4 and an IPv6 entry with the same words and length count as
    // different.
    Entry* find_model(const ipf_addr_key& a, int bits) {
        for (Entry* e : live)
            if (e->bits == bits && e->addr.adf_family == a.adf_family && memcmp(e->addr.adf_addr, a.adf_addr, 16) == 0)
                return e;
        return nullptr;
    }
    // Inserts; the tree must refuse exactly what the model already holds.
    void add(const ipf_addr_key& a, const ipf_addr_key& m, int bits) {
        auto* e = new Entry{};
        e->addr = masked(a, m);
        e->mask = m;
        e->bits = bits;
        const bool dup = find_model(e->addr, bits) != nullptr;
        // The tree is asked even when the model already knows the answer, so a duplicate checks
        // the refusal. A refused entry was not linked in and can be freed at once.
        ipf_rx_node* got = ipf_rx_addroute(head, &e->addr, &e->mask, e->nodes);
        if (dup) {
            EXPECT_EQ(got, nullptr);
            delete e;
        } else {
            ASSERT_EQ(got, &e->nodes[0]);
            live.push_back(e);
        }
    }
    void del(Entry* e) {
        // The identity of the returned node matters, not just success: with several masks on one
        // key, removing the wrong one would also return a node. The entry is freed only after the
        // tree has let go of it.
        ASSERT_EQ(ipf_rx_delete(head, &e->addr, &e->mask), &e->nodes[0]);
        // Erasing keeps the order of the rest, so entries behind the removed one move down by one
        // index. DuplicateChainAndBackingUp counts on this when it indexes live after a delete.
        live.erase(std::find(live.begin(), live.end(), e));
        delete e;
    }
    // Scans the whole list and keeps the longest prefix that covers the key. Ties cannot occur:
    // two entries of one family and length that cover the same key would have the same masked
    // address, and add refuses that.
    const Entry* best(const ipf_addr_key& k) const {
        const Entry* b = nullptr;
        for (const Entry* e : live) {
            if (e->addr.adf_family != k.adf_family) continue;
            bool in = true;
            for (int i = 0; i < 4; i++) in &= (k.adf_addr[i] & e->mask.adf_addr[i]) == e->addr.adf_addr[i];
            if (in && (b == nullptr || e->bits > b->bits)) b = e;
        }
        return b;
    }
    // Casts the matched node back to its Entry, which works because the nodes come first in it.
    // Null passes through as no match, the same value best uses.
    const Entry* match(ipf_addr_key k) {
        ipf_rx_node* n = ipf_rx_match(head, &k);
        return n == nullptr ? nullptr : reinterpret_cast<const Entry*>(n);
    }
    // Collects the entries the walk visits. A multiset keeps repeats, so an entry visited twice
    // makes the result differ from live, where a plain set would hide it.
    std::multiset<const Entry*> walked() {
        std::multiset<const Entry*> s;
        ipf_rx_walktree(
            head, [](ipf_rx_node* n, void* arg) { static_cast<std::multiset<const Entry*>*>(arg)->insert(reinterpret_cast<Entry*>(n)); },
            &s);
        return s;
    }
};

// Addresses drawn so that prefixes nest and keys collide often.
struct Draw {
    std::mt19937 rng;
    explicit Draw(uint32_t seed) : rng(seed) {}
    // Uniform over 0 to n - 1. The argument must be at least 1, since 0 would wrap the upper bound
    // to the largest 32-bit value.
    uint32_t u(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    ipf_addr_key addr(bool v6) {
        static const uint32_t bases4[] = {ip4(10, 0, 0, 0), ip4(198, 51, 100, 0), ip4(203, 0, 113, 0), 0, 0xffffffffu};
        if (!v6) {
            uint32_t a = bases4[u(5)];
            // Half the draws change only the low byte and stay close to a base, so they fall under
            // common prefixes. The others move a 16-bit value up by 0 to 16 places, which can
            // reach the top bit without losing any.
            a ^= u(2) != 0 ? u(256) : (u(65536) << u(17));
            return key4(a);
        }
        uint32_t w[4] = {0x20010db8, 0, 0, 0};
        // One address in five gives up the usual leading word for all zeros or all ones, the
        // patterns at the two ends of the key space.
        if (u(5) == 0) w[0] = u(2) == 0 ? 0 : 0xffffffffu;
        const int word = static_cast<int>(u(4));
        w[word] ^= u(2) != 0 ? u(16) : u(0xffffffffu);
        // Overwrites the last word with 0 to 3 in a third of the draws, even if the line above has
        // just changed it. Such a small range makes the same address come up again.
        if (u(3) == 0) w[3] = u(4);
        return key6(w);
    }
    // Out of ten outcomes, one gives length 0, one the full length, four a common length and four
    // any length from 0 to the maximum. The extremes and repeats therefore turn up far more often
    // than a uniform draw would give.
    int bits(bool v6) {
        const int max = v6 ? 128 : 32;
        const int r = static_cast<int>(u(10));
        if (r == 0) return 0;
        if (r == 1) return max;
        static const int common4[] = {8, 16, 24, 26, 30};
        static const int common6[] = {32, 48, 64, 96, 127};
        if (r < 6) return v6 ? common6[u(5)] : common4[u(5)];
        return static_cast<int>(u(max + 1));
    }
};

// Compares tree and list for n keys, by entry and not just by prefix length. The fatal assertion
// leaves only this function, so a caller that must stop has to look at HasFatalFailure itself.
void check_matches(Tree& t, Draw& d, int n) {
    for (int i = 0; i < n; i++) {
        const bool v6 = d.u(2) != 0;
        // Keys near live entries as well as anywhere.
        ipf_addr_key k = d.addr(v6);
        if (!t.live.empty() && d.u(2) == 0) {
            const Entry* e = t.live[d.u(static_cast<uint32_t>(t.live.size()))];
            k = e->addr;
            // Flips a single bit of a live key. Inside the prefix this makes the key just miss the
            // entry, and outside it the key still falls under it, so both sides of a prefix
            // boundary are tried. For IPv4 only word 0 can be chosen, as the others carry no
            // address.
            k.adf_addr[d.u(e->addr.adf_family == IPF_KEY_FAMILY_INET ? 1 : 4)] ^= 1u << d.u(32);
            if (e->addr.adf_family == IPF_KEY_FAMILY_INET) k.adf_addr[1] = k.adf_addr[2] = k.adf_addr[3] = 0;
        }
        ASSERT_EQ(t.match(k), t.best(k)) << "key word0 " << std::hex << ntohl(k.adf_addr[0]) << " family "
                                         << int(k.adf_family);
    }
}

TEST(radix, RandomDifferentialAgainstLongestPrefixList) {
    for (uint32_t seed : {1u, 2u, 3u, 17u, 99u, 1234u, 4242u, 65537u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Draw d(seed);
        Tree t;
        for (int step = 0; step < 1500; step++) {
            const uint32_t op = d.u(10);
            const bool v6 = d.u(2) != 0;
            // Half of the steps insert, three in ten delete, and the last two kinds probe without
            // changing anything. An empty tree always gets an insert, which also keeps the draws
            // below from asking for an index into an empty vector.
            if (op < 5 || t.live.empty()) {
                const int bits = d.bits(v6);
                t.add(d.addr(v6), v6 ? mask6(bits) : mask4(bits), bits);
            } else if (op < 8) {
                t.del(t.live[d.u(static_cast<uint32_t>(t.live.size()))]);
            } else if (op == 8) {
                // Not present (a mask length no entry of that key has):
                // nothing found, nothing changed.
                const Entry* e = t.live[d.u(static_cast<uint32_t>(t.live.size()))];
                for (int b = 0; b <= (e->addr.adf_family == IPF_KEY_FAMILY_INET ? 32 : 128); b++) {
                    ipf_addr_key m = e->addr.adf_family == IPF_KEY_FAMILY_INET ? mask4(b) : mask6(b);
                    ipf_addr_key a = masked(e->addr, m);
                    if (memcmp(a.adf_addr, e->addr.adf_addr, 16) != 0 || t.find_model(a, b) != nullptr) continue;
                    EXPECT_EQ(ipf_rx_delete(t.head, &a, &m), nullptr);
                    EXPECT_EQ(ipf_rx_lookup(t.head, &a, &m), nullptr);
                    break;
                }
            } else {
                // Every entry is found exactly by its key and mask.
                for (Entry* e : t.live) ASSERT_EQ(ipf_rx_lookup(t.head, &e->addr, &e->mask), &e->nodes[0]);
            }
            // Matching after every step, and not only at the end, ties a wrong answer to the
            // operation that caused it. With 8 seeds, 1500 steps and 8 keys this makes 96000
            // comparisons.
            check_matches(t, d, 8);
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(t.walked(), std::multiset<const Entry*>(t.live.begin(), t.live.end()));
    }
}

// The walk visits every entry once, also when the visitor deletes the
// entry it is given; the tree left behind answers as the list does.
TEST(radix, DeletesInsideWalks) {
    for (uint32_t seed : {5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Draw d(seed);
        Tree t;
        for (int i = 0; i < 400; i++) {
            const bool v6 = d.u(2) != 0;
            const int bits = d.bits(v6);
            t.add(d.addr(v6), v6 ? mask6(bits) : mask4(bits), bits);
        }
        // State for the walk's callback, which is a plain function pointer and cannot capture. The
        // entries in seen may have been freed by the time they are compared, so they serve as
        // pointer values only and must not be dereferenced.
        struct Ctx {
            Tree* t;
            Draw* d;
            std::multiset<const Entry*> seen;
        } c{&t, &d, {}};
        // The expected set has to be copied before the walk, because the visitor shrinks live
        // while the walk is running.
        const std::multiset<const Entry*> before(t.live.begin(), t.live.end());
        ipf_rx_walktree(
            t.head,
            [](ipf_rx_node* n, void* arg) {
                auto* c = static_cast<Ctx*>(arg);
                auto* e = reinterpret_cast<Entry*>(n);
                c->seen.insert(e);
                // Deleting also frees the entry and the nodes inside it. The walk must therefore
                // have found its next node before the call and must not touch this one afterwards.
                if (c->d->u(2) == 0) c->t->del(e);
            },
            &c);
        EXPECT_EQ(c.seen, before);
        EXPECT_EQ(t.walked(), std::multiset<const Entry*>(t.live.begin(), t.live.end()));
        check_matches(t, d, 2000);
    }
}

// One key, two masks: the longer first; the shorter answers once the
// longer goes; the same key and mask again is refused.
TEST(radix, DuplicateChainAndBackingUp) {
    Tree t;
    t.add(key4(ip4(10, 0, 0, 0)), mask4(8), 8);
    t.add(key4(ip4(10, 0, 0, 0)), mask4(16), 16);
    t.add(key4(ip4(10, 1, 0, 0)), mask4(16), 16);
    ASSERT_EQ(t.live.size(), 3u);
    t.add(key4(ip4(10, 0, 0, 0)), mask4(16), 16);  // refused
    ASSERT_EQ(t.live.size(), 3u);
    struct {
        uint32_t a;
        int want;  // index into live, -1 none
    } rows[] = {
        {ip4(10, 0, 3, 4), 1}, {ip4(10, 2, 3, 4), 0}, {ip4(10, 1, 2, 3), 2}, {ip4(10, 3, 0, 0), 0},
        {ip4(11, 0, 0, 0), -1}, {0, -1}, {0xffffffffu, -1},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.a);
        EXPECT_EQ(t.match(key4(r.a)), r.want < 0 ? nullptr : t.live[r.want]);
    }
    t.del(t.live[1]);
    EXPECT_EQ(t.match(key4(ip4(10, 0, 3, 4))), t.live[0]);
    // Entries whose keys are the sentinels' (all zeros, all ones).
    t.add(key4(0), mask4(0), 0);
    uint32_t ones[4] = {~0u, ~0u, ~0u, ~0u};
    t.add(key6(ones), mask6(128), 128);
    EXPECT_EQ(t.match(key4(ip4(192, 0, 2, 1))), t.live[2]);
    EXPECT_EQ(t.match(key6(ones)), t.live[3]);
    // Differs from the all-ones entry in the last bit only, so the /128 must not answer. The
    // zero-length entry at index 2 is an IPv4 one and must not catch an IPv6 key either.
    uint32_t other[4] = {~0u, ~0u, ~0u, ~1u};
    EXPECT_EQ(t.match(key6(other)), nullptr);
    EXPECT_EQ(t.walked().size(), 4u);
}

// The count comes back as the result, and the last mask word comes back through the pointer in
// network order. That word is not checked for the empty mask, and the IPv6 case shows that the
// pointer may be null.
TEST(radix, MaskLength) {
    struct {
        uint32_t m;
        int bits;
    } rows[] = {{0, 0}, {0x80000000u, 1}, {0xffffff00u, 24}, {0xffffffffu, 32}};
    for (auto& r : rows) {
        uint32_t last = 0;
        ipf_addr_key k = key4(r.m);
        EXPECT_EQ(count_mask_bits(&k, &last), r.bits);
        if (r.m != 0) {
            EXPECT_EQ(last, htonl(r.m));
        }
    }
    const ipf_addr_key m6 = mask6(100);
    EXPECT_EQ(count_mask_bits(&m6, nullptr), 100);
}

// ---------------------------------------------------------------------
// Pools and the lookup device over a filter instance.

template <class T = uint8_t>
T* user_alloc(size_t n = 1) {
    void* p = mmap(nullptr, n * sizeof(T) + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memset(p, 0, n * sizeof(T));
    return static_cast<T*>(p);
}
// Narrows a pointer to the 32-bit form used in requests. This loses nothing only for memory from
// user_alloc.
uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

int fail_after = -1;  // allocations left before one fails; -1 never
// Fails exactly one allocation and then disarms itself. With fail_after at 1 the first call passes
// and leaves 0, the second fails and leaves -1, and later calls pass again.
bool alloc_fails(size_t) {
    if (fail_after < 0) return false;
    return fail_after-- == 0;
}

// Fixture for everything that needs a live filter instance. The instance is the global ipfmain,
// shared by all tests, so each test must leave it without pools, nodes or tokens. TearDown cleans
// up and then checks the counters, which turns a reference a test forgot to drop into a failure.
class LookupWorld : public MbufCount {
protected:
    static void SetUpTestSuite() {
        host::threads_reset();
        net_host_setup();
        setup();
        kauth_test::models_down();
        secmodel_suser_init();
        secmodel_suser_start();
        // The fixture serves two suites, pool and lookup, so this function runs once for each of
        // them. The flag lets the shared filter instance be created only the first time.
        static bool once;
        if (once) return;
        once = true;
        ASSERT_NE(ipf_create_all(&ipfmain), nullptr);
    }
    void SetUp() override {
        MbufCount::SetUp();
        softc = &ipfmain;
        root.emplace(kauth_test::kRoot);
        ipf_rx_alloc_fails = alloc_fails;
        fail_after = -1;
        saved_running = softc->running;
        softc->running = 1;
    }
    void TearDown() override {
        // Tokens go first because an iterator's token holds a reference to a pool or node. The
        // flush after it could not bring the counters to zero while such a reference remains. It
        // also needs root, which is why the credential is dropped only later.
        ipf_token_flush(softc);
        ipf_lookup_flush all{IPLT_ALL, IPL_LOGALL, 0, 0, {}};
        (void)ipf_lookup_ioctl(softc, &all, IPFC_LOOKUP_FLUSH, FREAD | FWRITE, 0, curlwp);
        EXPECT_EQ(pools()->ipls_pools, 0u);
        EXPECT_EQ(pools()->ipls_nodes, 0u);
        softc->running = saved_running;
        ipf_rx_alloc_fails = nullptr;
        root.reset();
        MbufCount::TearDown();
    }
    ipf_pool_softc* pools() { return static_cast<ipf_pool_softc*>(ipf_lookup_backend_soft(softc, IPLT_POOL)); }

    // The uid and the credential are separate inputs. The right to change things is judged by the
    // credential in force, while the uid argument is what node ownership is compared against, so a
    // test can vary either one alone.
    int ioctl(uint32_t cmd, void* data, int mode = FREAD | FWRITE, int uid = 0) {
        return ipf_lookup_ioctl(softc, data, cmd, mode, uid, curlwp);
    }
    ipf_lookup_op op(const char* name, int unit = 0, uint32_t arg = 0) {
        ipf_lookup_op o{};
        o.iplo_type = IPLT_POOL;
        o.iplo_unit = unit;
        o.iplo_arg = arg;
        // A name that fills the whole field gets no terminator from strncpy. Shorter ones are
        // padded with zeros.
        strncpy(o.iplo_name, name, sizeof o.iplo_name);
        return o;
    }
    int add_pool(const char* name, int unit = 0) {
        ipf_lookup_op o = op(name, unit);
        return ioctl(IPFC_LOOKUP_ADDTABLE, &o);
    }
    // A node request in user memory.
    ipf_pool_node_rec* node_rec(const ipf_addr_key& a, const ipf_addr_key& m, int info = 0, uint32_t die = 0) {
        auto* r = user_alloc<ipf_pool_node_rec>();
        r->ipn_addr = a;
        r->ipn_mask = m;
        r->ipn_info = info;
        r->ipn_die = die;
        return r;
    }
    // Wraps the record in a request. The record must come from user_alloc, since only its low 32
    // bits of address are passed on, and the size has to be that of the whole record because a
    // different one is refused.
    int node(uint32_t cmd, const char* pool, ipf_pool_node_rec* r, int uid = 0, int unit = 0) {
        ipf_lookup_op o = op(pool, unit);
        o.iplo_size = sizeof *r;
        o.iplo_struct = ua(r);
        return ioctl(cmd, &o, FREAD | FWRITE, uid);
    }
    // An info of 0 puts the prefix in the pool, and 1 makes it an exception. A die of 0 gives the
    // node no lifetime.
    int add4(const char* pool, uint32_t a, int bits, int info = 0, uint32_t die = 0) {
        return node(IPFC_LOOKUP_ADDNODE, pool, node_rec(key4(a), mask4(bits), info, die));
    }
    // Result 0 means the address is in the pool, 1 that it is not, whether by an exception or for
    // want of a prefix, and -1 that the arguments were unusable. The address goes in as
    // network-order bytes, and the byte count feeds the statistics of the node that matched.
    int search4(void* pool, uint32_t a, uint32_t bytes = 60) {
        const uint32_t n = htonl(a);
        return ipf_pool_search(softc, pool, 4, const_cast<uint32_t*>(&n), bytes);
    }
    // A pool that is found comes back with a reference, which the caller must drop with
    // ipf_lookup_deref. A deleted pool yields null even while others still hold it.
    void* resolve(const char* name, ipf_lookupfunc_t* fn = nullptr) {
        return ipf_lookup_res_name(softc, 0, IPLT_POOL, name, fn);
    }

    ipf_main_soft* softc = nullptr;
    // Optional so that a test can give up root midway and take it back. Tests reset it before
    // acting as another user, so that the two credentials do not overlap.
    std::optional<kauth_test::acting_as> root;
    int saved_running = 0;
};

using pool = LookupWorld;
using lookup = LookupWorld;

// A network with a hole: the /26 is an exception (value 1) inside the /24.
TEST_F(pool, ExceptionInsideANetwork) {
    ASSERT_EQ(add_pool("net"), 0);
    ASSERT_EQ(add4("net", ip4(198, 51, 100, 0), 24, 0), 0);
    ASSERT_EQ(add4("net", ip4(198, 51, 100, 64), 26, 1), 0);
    ipf_lookupfunc_t fn = nullptr;
    void* p = resolve("net", &fn);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fn, &ipf_pool_search);
    // Addresses .64 to .127 are the /26 and answer 1. The last two rows also answer 1, but because
    // nothing matches, so only the hit counters below can tell the two cases apart.
    struct {
        uint32_t a;
        int want;
    } rows[] = {
        {ip4(198, 51, 100, 1), 0},  {ip4(198, 51, 100, 63), 0}, {ip4(198, 51, 100, 64), 1},
        {ip4(198, 51, 100, 127), 1}, {ip4(198, 51, 100, 128), 0}, {ip4(198, 51, 101, 1), 1},
        {ip4(203, 0, 113, 1), 1},
    };
    for (auto& r : rows) {
        uint32_t a = htonl(r.a);
        EXPECT_EQ(fn(softc, p, 4, &a, 60), r.want) << std::hex << r.a;
    }
    auto* ipo = static_cast<ipf_pool*>(p);
    EXPECT_EQ(ipo->ipo_hits, 5u) << "the two addresses under no prefix are no hit";
    // The list starts with the /24, the node added first. It answered for .1, .63 and .128, which
    // at 60 bytes a packet makes 3 hits and 180 bytes. The other two of the five hits belong to
    // the /26.
    EXPECT_EQ(ipo->ipo_list->ipn_hits, 3u);
    EXPECT_EQ(ipo->ipo_list->ipn_bytes, 180u);
    uint32_t v6[4] = {};
    // Version 5 and a missing pool are errors and give -1. Version 6 is valid, and the all-zero
    // address simply matches nothing, so it gives 1.
    EXPECT_EQ(ipf_pool_search(softc, p, 5, v6, 0), -1);
    EXPECT_EQ(ipf_pool_search(softc, nullptr, 4, v6, 0), -1);
    EXPECT_EQ(ipf_pool_search(softc, p, 6, v6, 0), 1);
    ipf_lookup_deref(softc, IPLT_POOL, p);
}

TEST_F(pool, IPv4AndIPv6InOnePool) {
    ASSERT_EQ(add_pool("mix"), 0);
    // 32.1 in dotted form is 0x2001, so the two prefixes begin with the same 16 address bits. Only
    // the family keeps them apart.
    ASSERT_EQ(node(IPFC_LOOKUP_ADDNODE, "mix", node_rec(key6w(0x20010000, 0, 0, 0), mask6(16), 0)), 0);
    ASSERT_EQ(add4("mix", ip4(32, 1, 0, 0), 24, 0), 0);
    void* p = resolve("mix");
    uint32_t a6[4] = {htonl(0x20010db8), htonl(7), 0, htonl(1)};
    EXPECT_EQ(ipf_pool_search(softc, p, 6, a6, 0), 0);
    EXPECT_EQ(search4(p, ip4(32, 1, 0, 5)), 0);
    // Its bits lie under the IPv6 prefix, which does not count for IPv4.
    EXPECT_EQ(search4(p, ip4(32, 1, 1, 5)), 1);
    ipf_lookup_deref(softc, IPLT_POOL, p);
}

// Deleting a pool a rule still holds empties and hides it; adding it again
// brings the same pool back, empty; the last reference frees it.
TEST_F(pool, DeletedWhileReferencedThenRevived) {
    ASSERT_EQ(add_pool("7"), 0);
    ASSERT_EQ(add4("7", ip4(10, 0, 0, 0), 8), 0);
    // The number 7 resolves to the pool named "7". The reference taken here stands for the rule's
    // and is kept until near the end of the test.
    void* held = ipf_lookup_res_num(softc, 0, IPLT_POOL, 7, nullptr);
    ASSERT_NE(held, nullptr);
    ipf_lookup_op o = op("7");
    ASSERT_EQ(ioctl(IPFC_LOOKUP_DELTABLE, &o), 0);
    EXPECT_EQ(resolve("7"), nullptr);
    EXPECT_EQ(pools()->ipls_nodes, 0u);
    EXPECT_EQ(search4(held, ip4(10, 1, 1, 1)), 1);
    EXPECT_EQ(add4("7", ip4(10, 0, 0, 0), 8), ESRCH);
    EXPECT_EQ(softc->last_error, 70017);
    ASSERT_EQ(add_pool("7"), 0);
    EXPECT_EQ(pools()->ipls_pools, 1u);
    void* again = resolve("7");
    // Getting the same pointer back matters to the holder: its old reference now leads to the
    // revived pool without a new lookup.
    EXPECT_EQ(again, held);
    ipf_lookup_deref(softc, IPLT_POOL, again);
    ASSERT_EQ(add_pool("7"), EEXIST);
    EXPECT_EQ(softc->last_error, 70023);
    // Deleted again, then the rule lets go: gone.
    ASSERT_EQ(ioctl(IPFC_LOOKUP_DELTABLE, &o), 0);
    // The count stays at 1 after the delete because the held reference still keeps the pool
    // allocated. Dropping it in the next line is what frees it.
    EXPECT_EQ(pools()->ipls_pools, 1u);
    ipf_lookup_deref(softc, IPLT_POOL, held);
    EXPECT_EQ(pools()->ipls_pools, 0u);
    EXPECT_EQ(ioctl(IPFC_LOOKUP_DELTABLE, &o), ESRCH);
    EXPECT_EQ(softc->last_error, 70009);
}

// Anonymous pools are named "%x" from 0x80000000, past names in use, and
// the request comes back with the name.
TEST_F(pool, AnonymousNames) {
    ASSERT_EQ(add_pool("80000001"), 0);
    // The name 80000001 is already taken, so the second anonymous pool skips to 80000002. The name
    // given in the request plays no part.
    const char* want[] = {"80000000", "80000002", "80000003"};
    for (const char* w : want) {
        ipf_lookup_op o = op("ignored", 0, IPOOL_ANON);
        ASSERT_EQ(ioctl(IPFC_LOOKUP_ADDTABLE, &o), 0);
        EXPECT_STREQ(o.iplo_name, w);
        auto* p = static_cast<ipf_pool*>(ipf_pool_find(pools(), 0, w));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ipo_flags, IPOOL_ANONFLAG);
    }
    // Another unit has its own names.
    ipf_lookup_op o = op("", 3, IPOOL_ANON);
    ASSERT_EQ(ioctl(IPFC_LOOKUP_ADDTABLE, &o), 0);
    EXPECT_STREQ(o.iplo_name, "80000000");
}

TEST_F(pool, NodeRequestsRefused) {
    ASSERT_EQ(add_pool("p"), 0);
    ASSERT_EQ(add4("p", ip4(10, 0, 0, 0), 8), 0);
    ipf_addr_key a6 = key6w(0x20010db8, 0, 0, 0);
    // Each row breaks one rule and gives both the error returned and the number left in
    // last_error. Many rows share EINVAL, so that number is what shows which check refused the
    // request.
    struct Row {
        const char* what;
        ipf_addr_key a, m;
        uint32_t size;
        const char* pool;
        int error, last;
    } rows[] = {
        {"size", key4(ip4(10, 1, 0, 0)), mask4(16), 236, "p", EINVAL, 70014},
        {"no pool", key4(ip4(10, 1, 0, 0)), mask4(16), 240, "q", ESRCH, 70017},
        {"IPv4 length", [] { auto k = key4(1); k.adf_len = 20; return k; }(), [] { auto k = mask4(32); k.adf_len = 20; return k; }(), 240, "p", EINVAL, 70028},
        {"IPv6 length", [&] { auto k = a6; k.adf_len = 8; return k; }(), [] { auto k = mask6(32); k.adf_len = 8; return k; }(), 240, "p", EINVAL, 70034},
        {"mask length", key4(ip4(10, 1, 0, 0)), [] { auto k = mask4(16); k.adf_len = 20; return k; }(), 240, "p", EINVAL, 70029},
        {"IPv4 bits outside", key4(ip4(10, 1, 0, 1)), mask4(16), 240, "p", EINVAL, 70035},
        {"IPv4 mask with a hole", key4(ip4(10, 0, 0, 0)), key4(0xff00ff00u), 240, "p", EINVAL, 70035},
        {"IPv6 bits outside", key6w(0x20010db8, 0, 0, 1), mask6(64), 240, "p", EINVAL, 70036},
        {"IPv6 mask with a hole", a6, key6w(~0u, 0, ~0u, 0), 240, "p", EINVAL, 70036},
        {"exists", key4(ip4(10, 0, 0, 0)), mask4(8), 240, "p", EEXIST, 70018},
        {"short key", [] { auto k = key4(ip4(10, 1, 0, 0)); k.adf_family = 7; k.adf_len = 3; return k; }(), [] { auto k = mask4(16); k.adf_len = 3; return k; }(), 240, "p", EINVAL, 70003},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ipf_pool_node_rec* rec = node_rec(r.a, r.m);
        ipf_lookup_op o = op(r.pool);
        o.iplo_size = r.size;
        o.iplo_struct = ua(rec);
        // Cleared before each row so that a number left by the previous one cannot pass for this
        // one's.
        softc->last_error = 0;
        EXPECT_EQ(ioctl(IPFC_LOOKUP_ADDNODE, &o), r.error);
        EXPECT_EQ(softc->last_error, r.last);
        EXPECT_EQ(pools()->ipls_nodes, 1u);
    }
    ipf_lookup_op o = op("p");
    o.iplo_size = 240;
    // Address 16 is not mapped, so copying the record in fails. Add and delete meet the same fault
    // but must leave different numbers.
    o.iplo_struct = 16;
    EXPECT_EQ(ioctl(IPFC_LOOKUP_ADDNODE, &o), EFAULT);
    EXPECT_EQ(softc->last_error, 70015);
    EXPECT_EQ(ioctl(IPFC_LOOKUP_DELNODE, &o), EFAULT);
    EXPECT_EQ(softc->last_error, 70020);

    // Deletion: absent, someone else's, the owner's.
    EXPECT_EQ(node(IPFC_LOOKUP_DELNODE, "p", node_rec(key4(ip4(10, 0, 0, 0)), mask4(9))), ENOENT);
    EXPECT_EQ(softc->last_error, 70022);
    // The node belongs to uid 1000. Uid 1001 is turned away although the credential is still
    // root's, so ownership goes by the uid argument alone.
    ASSERT_EQ(node(IPFC_LOOKUP_ADDNODE, "p", node_rec(key4(ip4(10, 9, 0, 0)), mask4(16)), 1000), 0);
    EXPECT_EQ(node(IPFC_LOOKUP_DELNODE, "p", node_rec(key4(ip4(10, 9, 0, 0)), mask4(16)), 1001), EACCES);
    EXPECT_EQ(softc->last_error, 70024);
    EXPECT_EQ(node(IPFC_LOOKUP_DELNODE, "p", node_rec(key4(ip4(10, 9, 0, 0)), mask4(16)), 1000), 0);
    EXPECT_EQ(node(IPFC_LOOKUP_DELNODE, "q", node_rec(key4(ip4(10, 0, 0, 0)), mask4(8))), ESRCH);
    EXPECT_EQ(softc->last_error, 70021);
    EXPECT_EQ(node(IPFC_LOOKUP_DELNODE, "p", node_rec(key4(ip4(10, 0, 0, 0)), mask4(8))), 0);
    EXPECT_EQ(pools()->ipls_nodes, 0u);
}

// Every allocation of a pool or node failing in turn leaves nothing
// half-made behind.
TEST_F(pool, AllocationFailures) {
    // The first column is the index of the allocation that fails: a pool needs two, and each has
    // its own number in last_error.
    struct {
        int nth, error, last;
    } pool_rows[] = {{0, ENOMEM, 70007}, {1, ENOMEM, 70008}};
    for (auto& r : pool_rows) {
        fail_after = r.nth;
        EXPECT_EQ(add_pool("f"), r.error);
        EXPECT_EQ(softc->last_error, r.last);
        EXPECT_EQ(pools()->ipls_pools, 0u);
    }
    fail_after = -1;
    ASSERT_EQ(add_pool("f"), 0);
    ASSERT_EQ(add4("f", ip4(10, 0, 0, 0), 8), 0);
    struct {
        int nth, error, last;
    } node_rows[] = {{0, ENOMEM, 70002}, {1, ENOMEM, 70005}};
    for (auto& r : node_rows) {
        fail_after = r.nth;
        // An exception with a lifetime is used on purpose, since it would show up in three places
        // if it were left half-made: the node count, the expiry list and the search result.
        EXPECT_EQ(add4("f", ip4(10, 1, 0, 0), 16, 1, 30), r.error);
        EXPECT_EQ(softc->last_error, r.last);
        EXPECT_EQ(pools()->ipls_nodes, 1u);
        EXPECT_EQ(pools()->ipf_node_explist, nullptr);
    }
    fail_after = -1;
    void* p = resolve("f");
    EXPECT_EQ(search4(p, ip4(10, 1, 2, 3)), 0);
    ipf_lookup_deref(softc, IPLT_POOL, p);
    // The lookup context: the framework's own block, then the pool
    // backend's two.
    for (int nth = 0; nth < 3; nth++) {
        // The three allocations fail in turn, and each time creation must return null. The call
        // returns a context and installs nothing here, so the fixture's own stays in use.
        fail_after = nth;
        EXPECT_EQ(ipf_lookup_soft_create(softc), nullptr) << nth;
    }
    fail_after = -1;
}

// Nodes with a lifetime go when their die tick passes, earliest first.
TEST_F(pool, Expiry) {
    ASSERT_EQ(add_pool("e"), 0);
    // A fixed clock makes the deadlines exact. Each unit of lifetime is two ticks, so 10, 20 and
    // 30 become 1020, 1040 and 1060. The list is ordered by deadline although the longest was
    // added first, and the node with lifetime 0 is left out.
    softc->ticks = 1000;
    ASSERT_EQ(add4("e", ip4(10, 0, 0, 0), 8, 0, 30), 0);
    ASSERT_EQ(add4("e", ip4(10, 1, 0, 0), 16, 1, 10), 0);
    ASSERT_EQ(add4("e", ip4(10, 2, 0, 0), 16, 1, 0), 0);
    ASSERT_EQ(add4("e", ip4(10, 3, 0, 0), 16, 1, 20), 0);
    ipf_pool_node* first = pools()->ipf_node_explist;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ipn_die, 1020u);
    EXPECT_EQ(first->ipn_dnext->ipn_die, 1040u);
    EXPECT_EQ(first->ipn_dnext->ipn_dnext->ipn_die, 1060u);
    void* p = resolve("e");
    // A node goes once the clock reaches its deadline: at 1019 all four are there, and at 1020 the
    // 10.1 exception is gone, so its addresses fall back to the /8 and answer 0. At 1060 the /8
    // goes too and every address tried answers 1, with only the 10.2 node left.
    struct {
        uint32_t tick;
        unsigned nodes;
        int at_1, at_3, at_9;
    } rows[] = {
        {1019, 4, 1, 1, 0}, {1020, 3, 0, 1, 0}, {1040, 2, 0, 0, 0}, {1059, 2, 0, 0, 0}, {1060, 1, 1, 1, 1},
    };
    for (auto& r : rows) {
        softc->ticks = r.tick;
        ipf_lookup_expire(softc);
        EXPECT_EQ(pools()->ipls_nodes, r.nodes) << r.tick;
        EXPECT_EQ(search4(p, ip4(10, 1, 1, 1)), r.at_1) << r.tick;
        EXPECT_EQ(search4(p, ip4(10, 3, 1, 1)), r.at_3) << r.tick;
        EXPECT_EQ(search4(p, ip4(10, 9, 1, 1)), r.at_9) << r.tick;
    }
    // The longest lifetime a request can ask for is not taken as over.
    ASSERT_EQ(add4("e", ip4(10, 4, 0, 0), 16, 1, 0xffffffffu), 0);
    ipf_lookup_expire(softc);
    EXPECT_EQ(pools()->ipls_nodes, 2u);
    ipf_lookup_deref(softc, IPLT_POOL, p);
    // The clock belongs to the shared instance, so it is put back for the tests that follow.
    softc->ticks = 0;
}

TEST_F(pool, Statistics) {
    ASSERT_EQ(add_pool("s"), 0);
    ASSERT_EQ(add_pool("t", 2), 0);
    ASSERT_EQ(add4("s", ip4(10, 0, 0, 0), 8), 0);
    auto* st = user_alloc<ipf_pool_stat_rec>();
    ipf_lookup_op o = op("t", 2);
    o.iplo_size = 48;
    o.iplo_struct = ua(st);
    ASSERT_EQ(ioctl(IPFC_LOOKUP_STAT_IN, &o, FREAD), 0);
    EXPECT_EQ(st->ipls_pools, 2u);
    EXPECT_EQ(st->ipls_nodes, 1u);
    EXPECT_EQ(st->ipls_tables, 0u);
    // The list heads are indexed by unit plus one, since units start at -1. Unit 0 is at index 1
    // and unit 2 at index 3, while index 0 stays empty because no pool has unit -1.
    EXPECT_NE(st->ipls_list[1], 0u) << "root sees the list heads";
    EXPECT_NE(st->ipls_list[3], 0u);
    EXPECT_EQ(st->ipls_list[0], 0u);
    {
        root.reset();
        kauth_test::acting_as user(kauth_test::kUser);
        ASSERT_EQ(ioctl(IPFC_LOOKUP_STAT, &o, FREAD), 0);
        // The same output record is reused, so zeros here show that the call overwrote the
        // addresses root had been given. The counts remain visible to a user.
        for (uint32_t v : st->ipls_list) EXPECT_EQ(v, 0u) << "no kernel address for a user";
        EXPECT_EQ(st->ipls_pools, 2u);
    }
    root.emplace(kauth_test::kRoot);
    o.iplo_size = 44;
    EXPECT_EQ(ioctl(IPFC_LOOKUP_STAT, &o, FREAD), EINVAL);
    EXPECT_EQ(softc->last_error, 70001);
    o.iplo_size = 48;
    o.iplo_struct = 16;
    EXPECT_EQ(ioctl(IPFC_LOOKUP_STAT, &o, FREAD), EFAULT);
    EXPECT_EQ(softc->last_error, 70026);
}

// ---------------------------------------------------------------------
// Iteration through the lookup device.

struct Iter {
    ipf_lookup_iter* it = user_alloc<ipf_lookup_iter>();
    uint8_t* out = user_alloc<uint8_t>(240);
    ipf_obj obj{};
    Iter(uint8_t what, int8_t unit, const char* name = "") {
        it->ili_nitems = 1;
        it->ili_key = IPFGENITER_LOOKUP;
        it->ili_type = IPLT_POOL;
        it->ili_otype = what;
        it->ili_unit = unit;
        strncpy(it->ili_name, name, sizeof it->ili_name);
        it->ili_data = ua(out);
        obj.ipfo_rev = IPFILTER_VERSION;
        obj.ipfo_size = sizeof *it;
        obj.ipfo_ptr = ua(it);
        obj.ipfo_type = IPFOBJ_LOOKUPITER;
    }
};

TEST_F(lookup, IteratePoolsAndNodes) {
    ASSERT_EQ(add_pool("a"), 0);
    ASSERT_EQ(add_pool("b"), 0);
    ASSERT_EQ(add4("b", ip4(10, 0, 0, 0), 8, 0), 0);
    ASSERT_EQ(add4("b", ip4(10, 1, 0, 0), 16, 1), 0);
    for (bool privileged : {true, false}) {
        SCOPED_TRACE(privileged ? "root" : "user");
        std::optional<kauth_test::acting_as> user;
        if (!privileged) {
            root.reset();
            user.emplace(kauth_test::kUser);
        }
        const int uid = privileged ? 0 : 1000;
        // Each pass uses a new iterator and removes its token at the end, so the second pass
        // starts from the beginning under the other uid.
        Iter pi(IPFLOOKUPITER_LIST, 0);
        std::vector<std::string> names;
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(ipf_lookup_ioctl(softc, &pi.obj, IPFC_LOOKUP_ITER, FREAD, uid, curlwp), 0);
            auto* rec = reinterpret_cast<ipf_pool_rec*>(pi.out);
            names.emplace_back(rec->ipo_name);
            EXPECT_EQ(rec->ipo_ref, 2) << "the token holds one";
            // Records carry kernel pointers for root only. A user gets the same pools and nodes
            // with those fields zero.
            EXPECT_EQ(rec->ipo_head != 0, privileged);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"b", "a"})) << "newest first";
        // The last one marked the token complete.
        EXPECT_EQ(ipf_lookup_ioctl(softc, &pi.obj, IPFC_LOOKUP_ITER, FREAD, uid, curlwp), ESRCH);
        EXPECT_EQ(softc->last_error, IPFL_ERR_ITER_TOKEN);
        uint32_t type = ipf_lookup_iter_tokentype(pi.it);
        EXPECT_EQ(ipf_lookup_ioctl(softc, &type, IPFC_TOKEN_DEL, FREAD, uid, curlwp), 0);
        // The count of 1 is the pool's own reference. Asking for it through ipf_pool_find does not
        // add one.
        EXPECT_EQ(static_cast<ipf_pool*>(ipf_pool_find(pools(), 0, "a"))->ipo_ref, 1) << "released with the token";

        Iter ni(IPFLOOKUPITER_NODE, 0, "b");
        std::vector<uint32_t> got;
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(ipf_lookup_ioctl(softc, &ni.obj, IPFC_LOOKUP_ITER, FREAD, uid, curlwp), 0);
            auto* rec = reinterpret_cast<ipf_pool_node_rec*>(ni.out);
            got.push_back(ntohl(rec->ipn_addr.adf_addr[0]));
            // Nodes come out in the order they were added, unlike pools. The info values 0 and 1
            // were chosen to equal the loop index.
            EXPECT_EQ(rec->ipn_info, i);
            EXPECT_EQ(rec->ipn_owner != 0, privileged);
            EXPECT_EQ(rec->ipn_nodes[0].parent != 0, privileged);
            EXPECT_EQ(rec->ipn_nodes[0].maskbitcount, i == 0 ? 8 : 16);
        }
        EXPECT_EQ(got, (std::vector<uint32_t>{ip4(10, 0, 0, 0), ip4(10, 1, 0, 0)}));
        type = ipf_lookup_iter_tokentype(ni.it);
        EXPECT_EQ(ipf_lookup_ioctl(softc, &type, IPFC_TOKEN_DEL, FREAD, uid, curlwp), 0);
    }
    root.emplace(kauth_test::kRoot);
}

// A node held by an iterator outlives its deletion from the pool.
TEST_F(lookup, NodeHeldByAnIteratorOutlivesItsPool) {
    ASSERT_EQ(add_pool("h"), 0);
    ASSERT_EQ(add4("h", ip4(10, 0, 0, 0), 8), 0);
    ASSERT_EQ(add4("h", ip4(10, 1, 0, 0), 16), 0);
    Iter ni(IPFLOOKUPITER_NODE, 0, "h");
    ASSERT_EQ(ipf_lookup_ioctl(softc, &ni.obj, IPFC_LOOKUP_ITER, FREAD, 0, curlwp), 0);
    // The iterator of this test holds a node and not the pool, so deleting the table frees the
    // pool at once. Only the node the token refers to has to stay.
    ipf_lookup_op o = op("h");
    ASSERT_EQ(ioctl(IPFC_LOOKUP_DELTABLE, &o), 0);
    EXPECT_EQ(pools()->ipls_pools, 0u);
    EXPECT_EQ(pools()->ipls_nodes, 1u) << "the held node stays allocated";
    // The next step finds it out of its pool: a zeroed record, complete.
    ASSERT_EQ(ipf_lookup_ioctl(softc, &ni.obj, IPFC_LOOKUP_ITER, FREAD, 0, curlwp), 0);
    EXPECT_EQ(reinterpret_cast<ipf_pool_node_rec*>(ni.out)->ipn_addr.adf_family, 0);
    // Stepping past the orphaned node drops the token's reference, and that was the last thing
    // keeping it allocated.
    EXPECT_EQ(pools()->ipls_nodes, 0u);
    uint32_t type = ipf_lookup_iter_tokentype(ni.it);
    EXPECT_EQ(ipf_lookup_ioctl(softc, &type, IPFC_TOKEN_DEL, FREAD, 0, curlwp), 0);
}

TEST_F(lookup, IterationRefusals) {
    struct {
        const char* what;
        uint8_t key, type, otype;
        const char* name;
        int error, last;
    } rows[] = {
        {"class", 7, IPLT_POOL, 0, "", EINVAL, IPFL_ERR_ITER_CLASS},
        {"type", IPFGENITER_LOOKUP, 9, 0, "", EINVAL, IPFL_ERR_ITER_TYPE},
        {"what", IPFGENITER_LOOKUP, IPLT_POOL, 2, "", EINVAL, 70011},
        {"no pool", IPFGENITER_LOOKUP, IPLT_POOL, 1, "nope", ESRCH, 70010},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The request is built valid and then has the row's class and type written over it, so one
        // field is wrong at a time. The token is deleted after each row with its result ignored,
        // because not every refusal gets as far as making one.
        Iter it(r.otype, 0, r.name);
        it.it->ili_key = r.key;
        it.it->ili_type = r.type;
        EXPECT_EQ(ipf_lookup_ioctl(softc, &it.obj, IPFC_LOOKUP_ITER, FREAD, 0, curlwp), r.error);
        EXPECT_EQ(softc->last_error, r.last);
        uint32_t type = ipf_lookup_iter_tokentype(it.it);
        (void)ipf_lookup_ioctl(softc, &type, IPFC_TOKEN_DEL, FREAD, 0, curlwp);
    }
    Iter bad(0, 0);
    // Here the wrapper is wrong and not the iterator: the object type does not fit the command, so
    // the refusal comes before the lookup code sees the request.
    bad.obj.ipfo_type = IPFOBJ_GENITER;
    EXPECT_EQ(ipf_lookup_ioctl(softc, &bad.obj, IPFC_LOOKUP_ITER, FREAD, 0, curlwp), EINVAL);
    EXPECT_EQ(softc->last_error, 50) << "the transport's own refusal";
}

// ---------------------------------------------------------------------
// The device's commands: who may change, and the framework's refusals.

TEST_F(lookup, CommandsAsUserAndRoot) {
    ASSERT_EQ(add_pool("k"), 0);
    ipf_pool_node_rec* rec = node_rec(key4(ip4(10, 0, 0, 0)), mask4(8));
    ASSERT_EQ(node(IPFC_LOOKUP_ADDNODE, "k", rec), 0);
    auto* st = user_alloc<ipf_pool_stat_rec>();
    // Every command runs twice: as a user with a writable descriptor, then as root with a
    // read-only one. A change needs both the right credential and write access, and a different
    // number tells which was lacking. Statistics need neither.
    struct Row {
        const char* what;
        uint32_t cmd;
        int kind;  // 0 op on pool "k", 1 node op, 2 stats, 3 flush
        bool changes;
    } rows[] = {
        {"table add", IPFC_LOOKUP_ADDTABLE, 0, true},   {"table delete", IPFC_LOOKUP_DELTABLE, 0, true},
        {"node add", IPFC_LOOKUP_ADDNODE, 1, true},     {"node add (in)", IPFC_LOOKUP_ADDNODE_IN, 1, true},
        {"node delete", IPFC_LOOKUP_DELNODE, 1, true},  {"node delete (in)", IPFC_LOOKUP_DELNODE_IN, 1, true},
        {"flush", IPFC_LOOKUP_FLUSH, 3, true},          {"statistics", IPFC_LOOKUP_STAT, 2, false},
        {"statistics (in)", IPFC_LOOKUP_STAT_IN, 2, false},
    };
    auto run = [&](const Row& r, int mode) {
        if (r.kind == 3) {
            ipf_lookup_flush f{IPLT_POOL, 5, 0, 0, {}};
            return ioctl(r.cmd, &f, mode);
        }
        // Table commands name "z", which does not exist. If an add slipped through, the pool count
        // checked at the end would be 2 instead of 1.
        ipf_lookup_op o = op(r.kind == 0 ? "z" : "k");
        if (r.kind == 1) {
            o.iplo_size = 240;
            o.iplo_struct = ua(rec);
        } else if (r.kind == 2) {
            o.iplo_size = 48;
            o.iplo_struct = ua(st);
        }
        return ioctl(r.cmd, &o, mode);
    };
    root.reset();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        {
            kauth_test::acting_as user(kauth_test::kUser);
            softc->last_error = 0;
            const int got = run(r, FREAD | FWRITE);
            if (r.changes) {
                EXPECT_EQ(got, EPERM);
                EXPECT_EQ(softc->last_error, IPFL_ERR_NOAUTH);
            } else {
                EXPECT_EQ(got, 0);
            }
        }
        // The user's credential ended with the block above, so root is not taken on top of it.
        kauth_test::acting_as admin(kauth_test::kRoot);
        softc->last_error = 0;
        const int got = run(r, FREAD);
        if (r.changes) {
            EXPECT_EQ(got, EPERM);
            EXPECT_EQ(softc->last_error, IPFL_ERR_NOWRITE);
        } else {
            EXPECT_EQ(got, 0);
        }
    }
    root.emplace(kauth_test::kRoot);
    EXPECT_EQ(pools()->ipls_pools, 1u);
    EXPECT_EQ(pools()->ipls_nodes, 1u) << "nothing changed";
}

TEST_F(lookup, FrameworkRefusals) {
    // Units from -1 to 7 are valid, so -2 and 8 lie just outside. Each row has either a bad unit
    // or a bad type, never both, and the last row has both right so that only the command can be
    // refused.
    struct {
        const char* what;
        uint32_t cmd;
        int type, unit;
        int error, last;
    } rows[] = {
        {"table add unit", IPFC_LOOKUP_ADDTABLE, IPLT_POOL, 8, EINVAL, 50023},
        {"table add type", IPFC_LOOKUP_ADDTABLE, 4, 0, EINVAL, 50026},
        {"table delete unit", IPFC_LOOKUP_DELTABLE, IPLT_POOL, -2, EINVAL, 50029},
        {"table delete type", IPFC_LOOKUP_DELTABLE, 0, 0, EINVAL, 50030},
        {"statistics unit", IPFC_LOOKUP_STAT, IPLT_POOL, 8, EINVAL, 50032},
        {"statistics type", IPFC_LOOKUP_STAT_IN, 99, 0, EINVAL, 50033},
        {"node add unit", IPFC_LOOKUP_ADDNODE, IPLT_POOL, 9, EINVAL, 50003},
        {"node add type", IPFC_LOOKUP_ADDNODE_IN, -1, 0, EINVAL, 50012},
        {"node delete unit", IPFC_LOOKUP_DELNODE, IPLT_POOL, 100, EINVAL, 50013},
        {"node delete type", IPFC_LOOKUP_DELNODE_IN, 7, 0, EINVAL, 50021},
        {"flush unit", IPFC_LOOKUP_FLUSH, IPLT_POOL, 8, EINVAL, 50035},
        {"flush type", IPFC_LOOKUP_FLUSH, 6, 0, EINVAL, 50036},
        {"command", 0xc0247299u, IPLT_POOL, 0, EINVAL, 50001},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        // One zeroed buffer serves for either request layout. The flush command has its own
        // structure, and all the others in the table take the operation structure.
        uint8_t area[36] = {};
        if (r.cmd == IPFC_LOOKUP_FLUSH) {
            auto* f = reinterpret_cast<ipf_lookup_flush*>(area);
            f->iplf_type = r.type;
            f->iplf_unit = r.unit;
        } else {
            auto* o = reinterpret_cast<ipf_lookup_op*>(area);
            o->iplo_type = r.type;
            o->iplo_unit = r.unit;
            strcpy(o->iplo_name, "x");
        }
        softc->last_error = 0;
        EXPECT_EQ(ioctl(r.cmd, area), r.error);
        EXPECT_EQ(softc->last_error, r.last);
    }
    EXPECT_EQ(pools()->ipls_pools, 0u);
}

// A flush of every type and unit empties every pool and counts them; the
// flush's last-error number stays set on success.  The names are taken
// only within their 16 bytes.
TEST_F(lookup, FlushEverything) {
    ASSERT_EQ(add_pool("a", -1), 0);
    ASSERT_EQ(add_pool("b", 0), 0);
    ASSERT_EQ(add_pool("c", 7), 0);
    ASSERT_EQ(node(IPFC_LOOKUP_ADDNODE, "c", node_rec(key4(ip4(10, 0, 0, 0)), mask4(8)), 0, 7), 0);
    // Only the pool of unit 7 is in range, so the count is 1 and its node goes with it. The pool
    // is then added again so that the full flush finds three, from the lowest unit to the highest.
    ipf_lookup_flush one{IPLT_POOL, 7, 0, 0, {}};
    ASSERT_EQ(ioctl(IPFC_LOOKUP_FLUSH, &one), 0);
    EXPECT_EQ(one.iplf_count, 1u);
    EXPECT_EQ(pools()->ipls_nodes, 0u);
    ASSERT_EQ(add_pool("c", 7), 0);
    ipf_lookup_flush all{IPLT_ALL, IPL_LOGALL, 0, 0, {}};
    // Fills the name to its last byte without a terminator, so reading it as an ordinary string
    // would run past the field.
    memset(all.iplf_name, 'n', sizeof all.iplf_name);
    softc->last_error = 0;
    ASSERT_EQ(ioctl(IPFC_LOOKUP_FLUSH, &all), 0);
    EXPECT_EQ(all.iplf_count, 3u);
    EXPECT_EQ(softc->last_error, IPFL_ERR_FLUSH_TYPE);
    EXPECT_EQ(pools()->ipls_pools, 0u);
    ipf_lookup_op o = op("");
    // All 16 bytes are used and none is a terminator. The pool is stored under the first 15
    // characters, as the last byte is needed to end the name, and the lookup below uses that
    // shorter form.
    memcpy(o.iplo_name, "0123456789abcdef", 16);
    ASSERT_EQ(ioctl(IPFC_LOOKUP_ADDTABLE, &o), 0);
    EXPECT_NE(ipf_pool_find(pools(), 0, "0123456789abcde"), nullptr);
}

// The framework dispatches by type across every backend linked in: a
// flush of one type leaves the others, a flush of all counts them all.
TEST_F(lookup, FlushAcrossBackends) {
    if (ipf_lookup_backend_soft(softc, IPLT_HASH) == nullptr) GTEST_FAIL() << "no hash-table backend linked";
    ASSERT_EQ(add_pool("p"), 0);
    auto* ht = user_alloc<ipf_htable_wire>();
    ht->iph_size = 3;
    ipf_lookup_op o = op("h");
    // The type field decides which backend gets the request, and op fills in the pool type by
    // default. It has to be changed here for the table to become a hash table.
    o.iplo_type = IPLT_HASH;
    o.iplo_size = sizeof *ht;
    o.iplo_struct = ua(ht);
    ASSERT_EQ(ioctl(IPFC_LOOKUP_ADDTABLE, &o), 0);
    EXPECT_NE(ipf_lookup_find_htable(softc, 0, "h"), nullptr);
    // Names are separate for each type: the pool "p" exists but is no hash table.
    EXPECT_EQ(ipf_lookup_find_htable(softc, 0, "p"), nullptr);
    ipf_lookup_flush pools_only{IPLT_POOL, IPL_LOGALL, 0, 0, {}};
    ASSERT_EQ(ioctl(IPFC_LOOKUP_FLUSH, &pools_only), 0);
    EXPECT_EQ(pools_only.iplf_count, 1u);
    EXPECT_NE(ipf_lookup_find_htable(softc, 0, "h"), nullptr);
    ASSERT_EQ(add_pool("p"), 0);
    ipf_lookup_flush all{IPLT_ALL, IPL_LOGALL, 0, 0, {}};
    ASSERT_EQ(ioctl(IPFC_LOOKUP_FLUSH, &all), 0);
    // The two counted are the hash table that survived the first flush and the pool added again
    // after it.
    EXPECT_EQ(all.iplf_count, 2u);
    EXPECT_EQ(ipf_lookup_find_htable(softc, 0, "h"), nullptr);
}

// Minor 6 through the filter's dispatch: only while the filter runs.
TEST_F(lookup, DeviceDispatch) {
    ipf_lookup_op o = op("d");
    ASSERT_EQ(ipf_ioctlswitch(softc, IPL_LOGLOOKUP, &o, IPFC_LOOKUP_ADDTABLE, FREAD | FWRITE, 0, curlwp), 0);
    EXPECT_NE(ipf_pool_find(pools(), 0, "d"), nullptr);
    softc->running = 0;
    // With the filter stopped, the dispatch answers EIO and the pool stays. TearDown can still
    // remove it, because it calls the lookup ioctl directly and not through this switch.
    EXPECT_EQ(ipf_ioctlswitch(softc, IPL_LOGLOOKUP, &o, IPFC_LOOKUP_DELTABLE, FREAD | FWRITE, 0, curlwp), EIO);
    softc->running = 1;
    EXPECT_EQ(ipf_lookup_res_name(softc, 0, 9, "d", nullptr), nullptr);
    // Starts from a value that is not null, so the check after the call proves that a failed
    // lookup clears the caller's function pointer and does not merely leave it alone.
    ipf_lookupfunc_t fn = reinterpret_cast<ipf_lookupfunc_t>(1);
    EXPECT_EQ(ipf_lookup_res_name(softc, 0, 9, "d", &fn), nullptr);
    EXPECT_EQ(fn, nullptr);
    ipf_lookup_deref(softc, IPLT_POOL, nullptr);
    // The pointer is not a pool at all. For an unknown type the release must do nothing with it,
    // just as it must accept a null pool in the line above.
    ipf_lookup_deref(softc, 9, &o);
}

}  // namespace
