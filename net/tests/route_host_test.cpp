// The radix tree, the routing table, route caches and route timers on the
// host: trees checked against a longest-prefix model and against cases
// answered by python3's ipaddress module (net/tests/route_oracle.py), the
// table over an interface of the test's own with the IPv4 table the IPv4
// domain's hooks make, and the routing socket's announcements recorded.

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kern/subr_log_seam.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/radix.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/pool.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"

extern "C" struct domain inetdomain;
// Declared here so that a test can lower the pool's hard limit and make the allocation of a route
// entry fail.
extern "C" struct pool rtentry_pool;

// ---- The routing socket's announcements, recorded.

namespace {

// One announcement. The addresses are held as copied bytes, not pointers, so a record can still be
// compared after the route or the caller's buffers are gone.
struct Msg {
    int type;
    int flags;
    int error;
    int addrs;
    std::vector<uint8_t> dst, gateway, author;
};
// Filled in the order of the announcements. Tests clear it just before the step they look at, so
// that msgs[0], back() and size() speak of that step alone.
std::vector<Msg> msgs;

// The length comes from the address's own first byte, so comparing the result with a vector from
// in4 compares length and family as well as the address. A null address gives an empty vector.
std::vector<uint8_t> sa_bytes(const struct sockaddr* sa) {
    if (sa == nullptr) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(sa);
    return std::vector<uint8_t>(p, p + sa->sa_len);
}

}  // namespace

extern "C" {
// These definitions take the place of the routing socket's functions. An address the caller left
// out of rti_info is recorded as an empty vector.
void rt_missmsg(int type, const struct rt_addrinfo* info, int flags, int error) {
    msgs.push_back({type, flags, error, info->rti_addrs, sa_bytes(info->rti_info[RTAX_DST]),
                    sa_bytes(info->rti_info[RTAX_GATEWAY]), sa_bytes(info->rti_info[RTAX_AUTHOR])});
}
// Add and delete are recorded under the address message types, and another command keeps its
// number: RTM_ADD becomes RTM_NEWADDR, while RTM_CHANGE stays RTM_CHANGE. Only the route's key is
// kept, so gateway, author and address bits stay empty.
void rt_newaddrmsg(int cmd, struct ifaddr*, int error, struct rtentry* rt) {
    msgs.push_back({cmd == RTM_ADD ? RTM_NEWADDR : cmd == RTM_DELETE ? RTM_DELADDR : cmd, 0, error, 0,
                    sa_bytes(rt_getkey(rt)), {}, {}});
}
// Interface events leave no record, so the size of msgs counts route and address announcements
// only.
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

// ---- Addresses.

struct Addr {
    // This is not an AF_ constant; key_of translates it. IPv4 fills the first four bytes of b and
    // leaves the rest zero.
    int family = 0;  // 4 or 6
    uint8_t b[16] = {};
};

bool parse_v4(const std::string& s, Addr* a) {
    unsigned x[4];
    char tail;
    if (sscanf(s.c_str(), "%u.%u.%u.%u%c", &x[0], &x[1], &x[2], &x[3], &tail) != 4) return false;
    a->family = 4;
    for (int i = 0; i < 4; i++) a->b[i] = static_cast<uint8_t>(x[i]);
    return true;
}

// Groups before "::" are gathered in head, those after it in tail, and zero groups fill the space
// between. "2001:db8::1" gives head {2001, db8} and tail {1}; head is widened to 8 - 1 = 7 groups
// and the tail appended, which makes 8.
bool parse_v6(const std::string& s, Addr* a) {
    std::vector<uint16_t> head, tail;
    bool gap = false;
    size_t i = 0;
    auto* cur = &head;
    if (s.compare(0, 2, "::") == 0) {
        gap = true;
        cur = &tail;
        i = 2;
    }
    while (i < s.size()) {
        size_t j = s.find(':', i);
        if (j == std::string::npos) j = s.size();
        cur->push_back(static_cast<uint16_t>(strtoul(s.substr(i, j - i).c_str(), nullptr, 16)));
        // A second colon right after this group is the "::". The extra j++ steps over it, so the
        // next round starts at the group behind the gap, or ends the loop when the text ends
        // there.
        if (j + 1 < s.size() && s[j + 1] == ':') {
            gap = true;
            cur = &tail;
            j++;
        }
        i = j + 1;
    }
    std::vector<uint16_t> all = head;
    // Without a gap nothing is filled in, so the text must itself name eight groups to pass the
    // size check below. For "::" alone both lists are empty and all eight groups become zero.
    if (gap) all.resize(8 - tail.size(), 0);
    all.insert(all.end(), tail.begin(), tail.end());
    if (all.size() != 8) return false;
    a->family = 6;
    for (int k = 0; k < 8; k++) {
        a->b[2 * k] = static_cast<uint8_t>(all[k] >> 8);
        a->b[2 * k + 1] = static_cast<uint8_t>(all[k]);
    }
    return true;
}

// IPv4 is tried first; IPv6 text fails there at its first colon. Text that is neither is reported
// with EXPECT, because a function returning a value cannot use ASSERT, and the address comes back
// with family 0.
Addr parse_addr(const std::string& s) {
    Addr a;
    if (!parse_v4(s, &a)) {
        EXPECT_TRUE(parse_v6(s, &a)) << s;
    }
    return a;
}

// The sizes of an IPv4 and an IPv6 socket address. They are also the lengths written into byte 0
// of the keys, so they must agree with the storage key_of allocates.
constexpr int kIn4Len = 16, kIn6Len = 28;

// Socket-address bytes: IPv4 (address at byte 4) or IPv6 (at byte 8).
std::vector<uint8_t> key_of(const Addr& a) {
    std::vector<uint8_t> k(a.family == 4 ? kIn4Len : kIn6Len, 0);
    // BSD layout: byte 0 is the length of the whole address, byte 1 the family. The tree relies on
    // byte 0 to know how far a key goes.
    k[0] = static_cast<uint8_t>(k.size());
    k[1] = a.family == 4 ? AF_INET : AF_INET6;
    memcpy(&k[a.family == 4 ? 4 : 8], a.b, a.family == 4 ? 4 : 16);
    return k;
}

// Sets the leading plen bits of the address part and lays them out as a key, so mask and key bytes
// line up. For IPv4 and plen 26, bytes 4 to 6 are 0xff and byte 7 is 0xc0. The family byte is
// cleared afterwards, since key_of fills it in.
std::vector<uint8_t> mask_of(int family, int plen) {
    Addr m;
    m.family = family;
    for (int i = 0; i < plen; i++) m.b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    std::vector<uint8_t> k = key_of(m);
    k[1] = 0;
    return k;
}

// Gives a view of the vector's own storage, valid only while the vector lives and is not resized.
// Taking a non-const reference keeps temporaries from being passed.
struct sockaddr* sa(std::vector<uint8_t>& k) { return reinterpret_cast<struct sockaddr*>(k.data()); }

std::vector<uint8_t> in4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    Addr x;
    x.family = 4;
    x.b[0] = a, x.b[1] = b, x.b[2] = c, x.b[3] = d;
    return key_of(x);
}

std::vector<uint8_t> mask4(int plen) { return mask_of(4, plen); }

// ---- Trees of the test's own entries.

struct Entry {
    // Must stay the first member: match and the walk visitors cast a pointer to nodes[0] straight
    // back to Entry. The tree links through both nodes, so an installed entry may not be moved or
    // freed.
    struct radix_treenode nodes[2] = {};
    std::vector<uint8_t> key, mask;  // mask empty: none
    std::string name;
};

// A tree with the entries installed in it. The offset is in bits and says where the address
// begins: 32 for IPv4 (byte 4), 64 for IPv6 (byte 8). An entry belongs to the Tree while it is in
// live; once del has returned it, the caller must delete it.
struct Tree {
    struct radix_head* head = nullptr;
    std::vector<Entry*> live;
    explicit Tree(int off) { EXPECT_EQ(rn_inithead(reinterpret_cast<void**>(&head), off), 1); }
    ~Tree() {
        for (Entry* e : live) delete e;
    }
    // Key and mask are moved into the entry before their data pointers are taken, so the tree is
    // given storage that lasts as long as the entry. An empty mask is passed as null, which means
    // a host key. Returns null, with the entry freed again, when the tree refuses it, as it does a
    // repeated key and mask.
    Entry* add(std::vector<uint8_t> key, std::vector<uint8_t> mask, const std::string& name = "") {
        auto* e = new Entry;
        e->key = std::move(key);
        e->mask = std::move(mask);
        e->name = name;
        struct radix_treenode* rn =
            rn_addroute(e->key.data(), e->mask.empty() ? nullptr : e->mask.data(), head, e->nodes);
        if (rn == nullptr) {
            delete e;
            return nullptr;
        }
        // Of the two nodes handed in, the tree must use the first as the leaf; the casts from leaf
        // to Entry depend on it.
        EXPECT_EQ(rn, &e->nodes[0]);
        live.push_back(e);
        return e;
    }
    // Finds the entry by the address of the leaf the tree gave back, not by comparing keys, so a
    // tree that removed the wrong one of several duplicate keys is noticed by callers that check
    // the result.
    Entry* del(const std::vector<uint8_t>& key, const std::vector<uint8_t>& mask) {
        struct radix_treenode* rn = rn_delete(key.data(), mask.empty() ? nullptr : mask.data(), head);
        if (rn == nullptr) return nullptr;
        for (size_t i = 0; i < live.size(); i++)
            if (&live[i]->nodes[0] == rn) {
                Entry* e = live[i];
                live.erase(live.begin() + static_cast<long>(i));
                return e;
            }
        ADD_FAILURE() << "rn_delete gave a leaf of no entry";
        return nullptr;
    }
    Entry* match(const std::vector<uint8_t>& key) {
        struct radix_treenode* rn = rn_match(key.data(), head);
        // The tree's own end markers carry RNF_ROOT and are not part of an Entry, so they must be
        // filtered out before the cast. To the callers such a match is no match.
        if (rn == nullptr || (rn->rn_flags & RNF_ROOT) != 0) return nullptr;
        return reinterpret_cast<Entry*>(rn);
    }
};

// The model: every entry whose mask covers the key; the most specific
// contiguous one wins.
bool covers(const Entry* e, const std::vector<uint8_t>& key, int off) {
    for (size_t i = static_cast<size_t>(off); i < key.size(); i++) {
        const uint8_t m = i < e->mask.size() ? e->mask[i] : (e->mask.empty() ? 0xff : 0);
        if (((key[i] ^ e->key[i]) & m) != 0) return false;
    }
    return true;
}

// Ranks entries by specificity. A host entry gets 1 << 20, above the 128 bits an IPv6 mask can
// have. Counting starts at byte 2 so that the mask's length byte does not add bits: a /24 yields
// 24.
int ones(const Entry* e) {
    if (e->mask.empty()) return 1 << 20;
    int n = 0;
    for (size_t i = 2; i < e->mask.size(); i++) n += __builtin_popcount(e->mask[i]);
    return n;
}

// Both fixtures call this before their first test. The flag makes the kernel parts come up once
// per process, whichever suite runs first.
void rt_test_setup() {
    static bool once;
    if (once) return;
    once = true;
    net_host_setup();
    sysctl_init();
    kauth_test::models_up();
    domain_attach(&inetdomain);
    rt_init();
}

struct Radix : ::testing::Test {
    static void SetUpTestSuite() { rt_test_setup(); }
};

// ---- Radix tree.

// Random adds and deletes of documentation prefixes, duplicate keys with
// several masks and non-contiguous masks, against the model after every
// change.
TEST_F(Radix, RandomChangesAgreeWithTheModel) {
    Tree t(32);
    // A fixed seed, so a failing step number can be reproduced.
    std::mt19937 rng(7);
    const uint8_t nets[3][3] = {{192, 0, 2}, {198, 51, 100}, {203, 0, 113}};
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> installed;
    for (int step = 0; step < 3000; step++) {
        // About 45 of 100 steps add, 20 delete and 35 look up. While nothing is installed every
        // step adds, so the delete branch never takes a remainder by zero.
        const int r = static_cast<int>(rng() % 100);
        if (r < 45 || installed.empty()) {
            const uint8_t* n = nets[rng() % 3];
            std::vector<uint8_t> mask;
            if (n[0] == 203 && rng() % 2 == 0) {
                // Non-contiguous, in their own network: 255.255.0.x.
                mask = mask4(16);
                // Setting the low bit keeps the last byte from being 0, which would leave a plain
                // contiguous 255.255.0.0.
                mask[7] = static_cast<uint8_t>(rng() | 1);
            } else if (n[0] != 203) {
                mask = mask4(24 + static_cast<int>(rng() % 9));
            } else {
                mask = mask4(24 + static_cast<int>(rng() % 9));
            }
            std::vector<uint8_t> key = in4(n[0], n[1], n[2], static_cast<uint8_t>(rng()));
            // The key is cut down to its mask, so two random hosts of one prefix become the same
            // key and the duplicate case below comes up.
            for (size_t i = 4; i < key.size(); i++) key[i] &= mask[i];
            if (n[0] == 203 && mask[6] == 0) key[6] = 0;  // the non-contiguous ones skip byte 6
            bool have = false;
            // The tree must refuse exactly the pairs already installed. The same key with another
            // mask is a different entry and must be accepted.
            for (auto& p : installed) have |= p.first == key && p.second == mask;
            Entry* e = t.add(key, mask);
            EXPECT_EQ(e == nullptr, have) << "step " << step;
            if (e != nullptr) installed.push_back({key, mask});
        } else if (r < 65) {
            const size_t i = rng() % installed.size();
            Entry* e = t.del(installed[i].first, installed[i].second);
            ASSERT_NE(e, nullptr) << "step " << step;
            EXPECT_EQ(e->key, installed[i].first);
            EXPECT_EQ(e->mask, installed[i].second);
            // The leaf must be out of use before the entry, which contains it, is deleted on the
            // next line.
            EXPECT_EQ(e->nodes[0].rn_flags & RNF_ACTIVE, 0);
            delete e;
            installed.erase(installed.begin() + static_cast<long>(i));
        } else {
            const uint8_t* n = nets[rng() % 3];
            std::vector<uint8_t> probe = in4(n[0], n[1], n[2], static_cast<uint8_t>(rng()));
            // The third byte is 0, 1 or 2, never 113. The contiguous entries under 203.0.113
            // therefore cannot cover this probe, and only the 255.255.0.x ones, which ignore that
            // byte, can.
            if (n[0] == 203) probe[6] = static_cast<uint8_t>(rng() % 3);
            Entry* got = t.match(probe);
            const Entry* best = nullptr;
            bool odd = false;
            for (Entry* e : t.live)
                if (covers(e, probe, 4)) {
                    // A mask without a full third byte is one of the non-contiguous ones. Those
                    // have no clear order of specificity among themselves, so when one covers the
                    // probe the test only asks that the answer covers it too.
                    odd |= e->mask[6] != 0xff;
                    // There are no ties among contiguous masks: two entries of equal length that
                    // both cover the probe would have the same key and mask, and the tree holds
                    // such a pair once.
                    if (best == nullptr || ones(e) > ones(best)) best = e;
                }
            if (best == nullptr) {
                EXPECT_EQ(got, nullptr) << "step " << step;
            } else if (odd) {
                ASSERT_NE(got, nullptr) << "step " << step;
                EXPECT_TRUE(covers(got, probe, 4)) << "step " << step;
            } else {
                EXPECT_EQ(got, best) << "step " << step;
            }
        }
    }
}

// The cases python's ipaddress answers, IPv4 and IPv6 trees side by side.
TEST_F(Radix, LongestPrefixAsIpaddressAnswers) {
    const std::string out = ::testing::TempDir() + "route_cases.txt";
    const std::string cmd = std::string(PYTHON3) + " " + ROUTE_ORACLE + " " + out + " 11 4000";
    // The script writes the cases to the file named in the command. The test stops here if it
    // fails, instead of reading a missing or half-written file.
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out);
    Tree t4(32), t6(64);
    std::string line;
    int gets = 0, hits = 0;
    auto prefix = [](const std::string& p, std::vector<uint8_t>* key, std::vector<uint8_t>* mask) {
        const size_t slash = p.find('/');
        Addr a = parse_addr(p.substr(0, slash));
        *key = key_of(a);
        *mask = mask_of(a.family, atoi(p.c_str() + slash + 1));
        return a.family;
    };
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string op, arg, want;
        // Add and delete use only the first two words. Any other operation is taken as a lookup,
        // whose third word is the expected prefix or "none".
        ls >> op >> arg >> want;
        std::vector<uint8_t> key, mask;
        if (op == "add") {
            Tree& t = prefix(arg, &key, &mask) == 4 ? t4 : t6;
            // The entry is named by its prefix text, so a lookup's answer can be compared with the
            // script's as a string.
            ASSERT_NE(t.add(key, mask, arg), nullptr) << line;
        } else if (op == "del") {
            Tree& t = prefix(arg, &key, &mask) == 4 ? t4 : t6;
            Entry* e = t.del(key, mask);
            ASSERT_NE(e, nullptr) << line;
            EXPECT_EQ(e->name, arg);
            delete e;
        } else {
            const Addr a = parse_addr(arg);
            Entry* e = (a.family == 4 ? t4 : t6).match(key_of(a));
            EXPECT_EQ(e != nullptr ? e->name : std::string("none"), want) << line;
            gets++;
            hits += e != nullptr;
        }
    }
    // Keeps the test from passing on an empty file, or on one in which nearly every lookup misses.
    EXPECT_GT(gets, 1000);
    EXPECT_GT(hits, gets / 4);
}

TEST_F(Radix, OneKeyWithSeveralMasksChainsMostSpecificFirst) {
    Tree t(32);
    const std::vector<uint8_t> key = in4(198, 51, 100, 0);
    ASSERT_NE(t.add(key, mask4(24), "/24"), nullptr);
    ASSERT_NE(t.add(key, mask4(28), "/28"), nullptr);
    ASSERT_NE(t.add(key, mask4(26), "/26"), nullptr);
    EXPECT_EQ(t.add(key, mask4(26)), nullptr) << "the same key and mask again";
    std::vector<std::string> chain;
    // rn_search only follows the key's bits down to a leaf and checks no mask, so it arrives at
    // the head of the chain. The entries were added as /24, /28, /26, so the expected order cannot
    // come from insertion.
    for (struct radix_treenode* rn = rn_search(key.data(), t.head->rnh_treetop); rn != nullptr; rn = rn->rn_dupedkey)
        chain.push_back(reinterpret_cast<Entry*>(rn)->name);
    EXPECT_EQ(chain, (std::vector<std::string>{"/28", "/26", "/24"}));
    // The /28 spans hosts 0 to 15 and the /26 hosts 0 to 63, so 9 is in all three, 40 in the /26
    // and the /24, and 200 only in the /24.
    EXPECT_EQ(t.match(in4(198, 51, 100, 9))->name, "/28");
    EXPECT_EQ(t.match(in4(198, 51, 100, 40))->name, "/26");
    EXPECT_EQ(t.match(in4(198, 51, 100, 200))->name, "/24");
    Entry* e = t.del(key, mask4(28));
    ASSERT_NE(e, nullptr);
    delete e;
    EXPECT_EQ(t.match(in4(198, 51, 100, 9))->name, "/26");
    // An exact lookup by key and mask, not by longest match. The /24 was added first and del keeps
    // the order of live, so it is still live[0].
    EXPECT_EQ(rn_lookup(key.data(), mask4(24).data(), t.head), &t.live[0]->nodes[0]);
}

// Two contiguous masks of one length whose annotations would share a node:
// the second is entered unannotated and logged.
TEST_F(Radix, NonUniqueNormalRouteIsLogged) {
    Tree t(32);
    // Static because the tap is a plain function pointer and its lambda can capture nothing. It is
    // cleared below since it outlives a single run of the test.
    static std::string logged;
    logged.clear();
    prf_log_tap = [](int c) { logged.push_back(static_cast<char>(c)); };
    ASSERT_NE(t.add(in4(192, 0, 2, 1), mask4(24), "a"), nullptr);
    // In the last byte 1 is 00000001 and 200 is 11001000, so these keys part at the first bit
    // after the /24.
    ASSERT_NE(t.add(in4(192, 0, 2, 200), mask4(28), "x"), nullptr);
    Entry* b = t.add(in4(192, 0, 2, 2), mask4(24), "b");
    // The tap is taken off before the result is checked, so that a failed assertion on b does not
    // leave it set for later tests.
    prf_log_tap = nullptr;
    ASSERT_NE(b, nullptr);
    EXPECT_NE(logged.find("Non-unique normal route, mask not entered\n"), std::string::npos) << logged;
    // The entry is in the tree all the same; only the annotation is left out.
    EXPECT_EQ(b->nodes[0].rn_mklist, nullptr);
}

// The default route has the same key as the left end marker and lives on its chain of duplicates.
// The test adds, matches and removes it there and checks that the marker itself stays in place.
TEST_F(Radix, DefaultRouteAndEndMarkers) {
    Tree t(32);
    EXPECT_EQ(t.match(in4(203, 0, 113, 7)), nullptr);
    ASSERT_NE(t.add(in4(0, 0, 0, 0), mask4(0), "default"), nullptr);
    ASSERT_NE(t.add(in4(203, 0, 113, 0), mask4(24), "net"), nullptr);
    EXPECT_EQ(t.match(in4(203, 0, 113, 7))->name, "net");
    EXPECT_EQ(t.match(in4(198, 51, 100, 7))->name, "default");
    EXPECT_EQ(t.match(in4(0, 0, 0, 0))->name, "default") << "the left end marker's duplicate";
    // A host key equal to an end marker's: the marker itself is never removed.
    EXPECT_EQ(rn_delete(in4(0, 0, 0, 0).data(), nullptr, t.head), nullptr);
    Entry* e = t.del(in4(0, 0, 0, 0), mask4(0));
    ASSERT_NE(e, nullptr);
    delete e;
    EXPECT_EQ(t.match(in4(198, 51, 100, 7)), nullptr);
    EXPECT_EQ(rn_delete(in4(0, 0, 0, 0).data(), nullptr, t.head), nullptr);
}

TEST_F(Radix, NonContiguousMaskIsNotNormalAndMatchesByItsBits) {
    Tree t(32);
    std::vector<uint8_t> m = mask4(0);
    m[4] = 0xff, m[5] = 0x00, m[6] = 0xff;
    Entry* e = t.add(in4(203, 0, 113, 0), m, "odd");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nodes[0].rn_flags & RNF_NORMAL, 0);
    EXPECT_EQ(t.match(in4(203, 77, 113, 9)), e);
    EXPECT_EQ(t.match(in4(203, 77, 114, 9)), nullptr);
    ASSERT_NE(t.add(in4(203, 0, 0, 0), mask4(8), "/8"), nullptr);
    EXPECT_EQ(t.match(in4(203, 77, 113, 9))->name, "odd");
    // The odd entry fails on the third byte, and the lookup must then go on to the shorter /8
    // instead of giving up.
    EXPECT_EQ(t.match(in4(203, 77, 114, 9))->name, "/8");
}

TEST_F(Radix, VisitorMayDeleteTheLeafItIsGiven) {
    Tree t(32);
    // The /30 keys run from 0 to 252 in steps of 4, which just fits the last byte. With the /24
    // added next there are 65 leaves, two of them sharing the key 198.51.100.0.
    for (int i = 0; i < 64; i++) ASSERT_NE(t.add(in4(198, 51, 100, static_cast<uint8_t>(4 * i)), mask4(30)), nullptr);
    ASSERT_NE(t.add(in4(198, 51, 100, 0), mask4(24)), nullptr);
    struct W {
        Tree* t;
        int seen;
        uint32_t last;
    } w = {&t, 0, 0};
    // The visitor removes and frees the very leaf it is given, so the walk may not touch that leaf
    // after the call. Returning 0 lets the walk go on.
    EXPECT_EQ(rn_walktree(t.head,
                          [](struct radix_treenode* rn, void* v) {
                              auto* w = static_cast<W*>(v);
                              auto* e = reinterpret_cast<Entry*>(rn);
                              w->seen++;
                              const uint32_t k = (uint32_t{e->key[6]} << 8) | e->key[7];
                              // Equal keys are allowed because the /30 and the /24 at .0 follow
                              // each other on one chain.
                              EXPECT_GE(k, w->last) << "key order";
                              w->last = k;
                              Entry* gone = w->t->del(e->key, e->mask);
                              EXPECT_EQ(gone, e);
                              // Only now may the entry go: until here its key and mask were the
                              // arguments of del, and e was still being compared.
                              delete gone;
                              return 0;
                          },
                          &w),
              0);
    EXPECT_EQ(w.seen, 65);
    EXPECT_TRUE(t.live.empty());
    EXPECT_EQ(t.match(in4(198, 51, 100, 1)), nullptr);
}

// Keys are compared only as far as they go: a short key (here 6 bytes,
// its storage exactly that long) is never read past its end, whatever the
// lengths of the keys and masks it meets.
TEST_F(Radix, ShortKeyIsNeverReadPastItsEnd) {
    Tree t(32);
    ASSERT_NE(t.add(in4(192, 0, 2, 0), mask4(24), "net"), nullptr);
    ASSERT_NE(t.add(in4(192, 0, 2, 9), {}, "host"), nullptr);
    std::vector<uint8_t> mask = mask4(24);
    // The mask now claims 8 bytes where its key has 16, and the probe has 6, so three different
    // lengths meet in one lookup.
    mask[0] = 8;
    ASSERT_NE(t.add(in4(192, 0, 0, 0), mask, "/16ish"), nullptr);
    auto* k = static_cast<uint8_t*>(malloc(6));
    const uint8_t bytes[6] = {6, AF_INET, 0, 0, 192, 0};
    memcpy(k, bytes, 6);
    struct radix_treenode* rn = rn_match(k, t.head);
    EXPECT_TRUE(rn == nullptr || (rn->rn_flags & RNF_ROOT) != 0 || reinterpret_cast<Entry*>(rn)->name == "/16ish");
    EXPECT_EQ(rn_lookup(k, mask4(20).data(), t.head), nullptr) << "no such mask";
    free(k);
}

// A key equal to the right end marker's as far as it goes hangs on the
// marker's chain; the walk still visits it.
TEST_F(Radix, WalkVisitsKeysOnTheRightEndMarkersChain) {
    Tree t(32);
    // An 8-byte key with all address bits set agrees with the right end marker over its whole
    // length. It is added first but has to be visited last, since the walk goes in key order.
    ASSERT_NE(t.add({8, AF_INET, 0, 0, 0xff, 0xff, 0xff, 0xff}, mask4(32), "all ones"), nullptr);
    ASSERT_NE(t.add(in4(192, 0, 2, 0), mask4(24), "net"), nullptr);
    std::vector<std::string> seen;
    EXPECT_EQ(rn_walktree(t.head,
                          [](struct radix_treenode* rn, void* v) {
                              static_cast<std::vector<std::string>*>(v)->push_back(
                                  reinterpret_cast<Entry*>(rn)->name);
                              return 0;
                          },
                          &seen),
              0);
    EXPECT_EQ(seen, (std::vector<std::string>{"net", "all ones"}));
}

TEST_F(Radix, RefinesIsStrict) {
    EXPECT_TRUE(rn_refines(mask4(25).data(), mask4(24).data()));
    EXPECT_FALSE(rn_refines(mask4(24).data(), mask4(24).data()));
    EXPECT_FALSE(rn_refines(mask4(24).data(), mask4(25).data()));
    std::vector<uint8_t> odd = mask4(16);
    odd[7] = 0x01;
    EXPECT_FALSE(rn_refines(odd.data(), mask4(24).data()));
    EXPECT_TRUE(rn_refines(odd.data(), mask4(16).data()));
}

// ---- The routing table over one interface of the test's own: tst0,
// 192.0.2.1/24, link address 02:00:00:00:00:01.

struct World {
    // The ifaddrs and the interface point into the vectors below, so those must keep their
    // storage. World is shared by all Route tests and never freed.
    struct ifnet ifp = {};
    struct ifaddr* ia = nullptr;   // 192.0.2.1/24
    struct ifaddr* dl = nullptr;   // its link address
    std::vector<uint8_t> addr = in4(192, 0, 2, 1), mask = mask4(24), bcast = in4(192, 0, 2, 255);
    std::vector<uint8_t> sdl = std::vector<uint8_t>(20, 0);
    uint32_t seq = 1;
};

World* world() {
    static World* w;
    if (w != nullptr) return w;
    w = new World;
    strcpy(w->ifp.if_xname, "tst0");
    w->ifp.if_index = 1;
    w->ifp.if_flags = IFF_UP | IFF_BROADCAST;
    w->ifp.if_addrlen = 6;
    w->ifp.if_mtu = 1500;
    // An empty tail queue's last pointer refers to its own first field; the hand-written inserts
    // in mk store through it.
    w->ifp.if_addrlist.tqh_last = &w->ifp.if_addrlist.tqh_first;
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    auto* sdl = reinterpret_cast<struct sockaddr_dl*>(w->sdl.data());
    sdl->sdl_len = 20;
    sdl->sdl_family = AF_LINK;
    sdl->sdl_index = 1;
    sdl->sdl_type = IFT_ETHER;
    sdl->sdl_nlen = 4;
    memcpy(sdl->sdl_data, "tst0", 4);
    sdl->sdl_alen = 6;
    // sdl_data holds the name first and the link address right behind it, so the address starts at
    // sdl_nlen, here 4.
    memcpy(sdl->sdl_data + 4, mac, 6);
    w->ifp.if_sadl = sdl;
    auto mk = [&](struct sockaddr* a, struct sockaddr* m, struct sockaddr* d) {
        auto* ifa = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr), M_ZEROFILL));
        ifa->ifa_addr = a;
        ifa->ifa_netmask = m;
        ifa->ifa_dstaddr = d;
        ifa->ifa_ifp = &w->ifp;
        ifa->ifa_refcnt = 1;  // the interface's
        ifa->ifa_seqno = &w->seq;
        *w->ifp.if_addrlist.tqh_last = ifa;
        // Tail insertion by hand. The old tail pointer has been written through above and is saved
        // here before the next line moves it; in another order the list would lose its link.
        // Zero-filled memory supplies the null next pointer.
        ifa->ifa_list.tqe_prev = w->ifp.if_addrlist.tqh_last;
        w->ifp.if_addrlist.tqh_last = &ifa->ifa_list.tqe_next;
        return ifa;
    };
    w->dl = mk(sa(w->sdl), nullptr, nullptr);
    w->ifp.if_dl = w->dl;
    w->ia = mk(sa(w->addr), sa(w->mask), sa(w->bcast));
    // The global list may not have been initialised yet, in which case its tail pointer is null
    // and must be set before it is stored through.
    if (ifnet_list.tqh_last == nullptr) ifnet_list.tqh_last = &ifnet_list.tqh_first;
    *ifnet_list.tqh_last = &w->ifp;
    w->ifp.if_list.tqe_prev = ifnet_list.tqh_last;
    ifnet_list.tqh_last = &w->ifp.if_list.tqe_next;
    return w;
}

int count_routes() {
    int n = 0;
    (void)rt_walktree(AF_INET, [](struct rtentry*, void* v) { return ++*static_cast<int*>(v), 0; }, &n);
    return n;
}

// One at a time: deleting a cloning route deletes other routes too.
void delete_all() {
    struct rtentry* rt;
    // The visitor stores the first route it meets and returns 1 to stop, so the loop runs until
    // the walk meets none. Each round starts a fresh walk, as the deletion may have taken more
    // than one route out of the table. A failed deletion returns from the function, which avoids
    // an endless loop.
    while (rt_walktree(AF_INET, [](struct rtentry* r, void* v) { return *static_cast<struct rtentry**>(v) = r, 1; },
                       &rt) != 0)
        ASSERT_EQ(rtdeletemsg(rt), 0);
}

struct Route : ::testing::Test {
    World* w = nullptr;
    static void SetUpTestSuite() { rt_test_setup(); }
    void SetUp() override {
        w = world();
        msgs.clear();
        rtstat = {};
    }
    // Runs after every test, so a test that kept a route reference fails here: the deleted entry
    // would stay in the trash count and hold on to its interface address. The 1 left on the
    // address is the interface's own.
    void TearDown() override {
        delete_all();
        EXPECT_EQ(count_routes(), 0);
        EXPECT_EQ(rttrash, 0) << "every deleted entry freed";
        EXPECT_EQ(w->ia->ifa_refcnt, 1) << "routes gave their references back";
    }
    // The interface's network as a cloning route through its link address.
    struct rtentry* add_cloning(int extra = 0) {
        std::vector<uint8_t> dst = in4(192, 0, 2, 0), m = mask4(24);
        struct rt_addrinfo info = {};
        info.rti_info[RTAX_DST] = sa(dst);
        info.rti_info[RTAX_GATEWAY] = sa(w->sdl);
        info.rti_info[RTAX_NETMASK] = sa(m);
        info.rti_flags = RTF_CLONING | extra;
        info.rti_ifa = w->ia;
        struct rtentry* rt = nullptr;
        EXPECT_EQ(rtrequest1(RTM_ADD, &info, &rt), 0);
        // The request returned the route with a reference for the caller. It is dropped right
        // away, so the pointer is only borrowed and is good while the route stays in the table;
        // tests must not rtfree it.
        if (rt != nullptr) rt->rt_refcnt--;
        return rt;
    }
    // A length of 32 passes no mask, and callers add RTF_HOST themselves. When out is given, the
    // route comes back with a reference that the caller must release with rtfree.
    int add_gw(std::vector<uint8_t> dst, int plen, std::vector<uint8_t> gw, int flags = 0,
               struct rtentry** out = nullptr) {
        std::vector<uint8_t> m = mask4(plen);
        return rtrequest(RTM_ADD, sa(dst), sa(gw), plen == 32 ? nullptr : sa(m), RTF_GATEWAY | flags, out);
    }
    int types(int type) {
        int n = 0;
        for (auto& m : msgs) n += m.type == type;
        return n;
    }
};

TEST_F(Route, AddGetDeleteAndTheirErrors) {
    ASSERT_EQ(add_gw(in4(198, 51, 100, 0), 24, in4(192, 0, 2, 254)), 0);
    EXPECT_EQ(add_gw(in4(198, 51, 100, 0), 24, in4(192, 0, 2, 253)), EEXIST);
    struct rtentry* rt = nullptr;
    std::vector<uint8_t> dst = in4(198, 51, 100, 77), m = mask4(24);
    ASSERT_EQ(rtrequest(RTM_GET, sa(dst), nullptr, sa(m), 0, &rt), 0) << "the destination is masked";
    EXPECT_EQ(rt->rt_refcnt, 1);
    EXPECT_EQ(rt->rt_ifa, w->ia);
    EXPECT_EQ(rt->rt_ifp, &w->ifp);
    EXPECT_EQ(rt->rt_flags, RTF_UP | RTF_GATEWAY);
    EXPECT_EQ(sa_bytes(rt_getkey(rt)), in4(198, 51, 100, 0));
    rtfree(rt);
    EXPECT_EQ(add_gw(in4(203, 0, 113, 0), 24, in4(203, 0, 113, 1)), ENETUNREACH) << "gateway off every network";
    std::vector<uint8_t> other = in4(203, 0, 113, 0);
    EXPECT_EQ(rtrequest(RTM_DELETE, sa(other), nullptr, sa(m), 0, nullptr), ESRCH);
    // Byte 1 is the address family.
    other[1] = 30;
    EXPECT_EQ(rtrequest(RTM_GET, sa(other), nullptr, nullptr, 0, nullptr), ESRCH) << "no table";
    EXPECT_EQ(rtrequest(RTM_DELETE, sa(dst), nullptr, sa(m), 0, nullptr), 0);
    EXPECT_EQ(rtrequest(RTM_GET, sa(dst), nullptr, sa(m), 0, nullptr), ESRCH);
}

// Keys longer than IPv4 keeps are refused instead of being compared past
// the tree's end markers.
TEST_F(Route, KeyLongerThanTheFamilyKeepsIsInvalid) {
    std::vector<uint8_t> dst = in4(198, 51, 100, 0);
    dst.resize(40, 0);
    // The length byte must follow the resize, since it is what the routing code reads; the storage
    // really has these 40 bytes.
    dst[0] = 40;
    std::vector<uint8_t> gw = in4(192, 0, 2, 254);
    EXPECT_EQ(rtrequest(RTM_ADD, sa(dst), sa(gw), nullptr, RTF_GATEWAY | RTF_HOST, nullptr), EINVAL);
    std::vector<uint8_t> big(255, 0xff);
    big[0] = 255;
    big[1] = AF_INET;
    EXPECT_EQ(rtalloc1(sa(big), 0), nullptr);
}

// A source-selection hook that finds no address leaves the request
// without one: 51, not an address-less route.
TEST_F(Route, SourceSelectionFindingNothingIsUnreachable) {
    w->ia->ifa_getifa = [](struct ifaddr*, const struct sockaddr*) -> struct ifaddr* { return nullptr; };
    const int error = add_gw(in4(198, 51, 100, 0), 24, in4(192, 0, 2, 254));
    // The address is shared with the other tests, so the hook is removed before the result is
    // checked.
    w->ia->ifa_getifa = nullptr;
    EXPECT_EQ(error, ENETUNREACH);
}

TEST_F(Route, CloningLookupMakesAnnouncedHostRoutes) {
    struct rtentry* parent = add_cloning();
    ASSERT_NE(parent, nullptr);
    msgs.clear();
    std::vector<uint8_t> dst = in4(192, 0, 2, 5);
    // The second argument asks for a report. With 1 the lookup makes and announces a clone of the
    // cloning route; with 0, as at the end of this test, it does neither.
    struct rtentry* rt = rtalloc1(sa(dst), 1);
    ASSERT_NE(rt, nullptr);
    EXPECT_NE(rt, parent);
    EXPECT_EQ(rt->rt_flags, RTF_UP | RTF_HOST | RTF_CLONED);
    EXPECT_EQ(rt->rt_parent, parent);
    EXPECT_EQ(rt_mask(rt), nullptr);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_ADD);
    EXPECT_EQ(msgs[0].dst, dst);
    EXPECT_EQ(msgs[0].gateway, w->sdl);
    EXPECT_EQ(msgs[0].flags, rt->rt_flags);
    EXPECT_EQ(msgs[0].addrs, RTA_DST | RTA_GATEWAY | RTA_IFP | RTA_IFA);
    // Found again without cloning.
    struct rtentry* again = rtalloc1(sa(dst), 1);
    EXPECT_EQ(again, rt);
    rtfree(again);
    rtfree(rt);
    // Without report, the cloning route itself.
    std::vector<uint8_t> dst2 = in4(192, 0, 2, 6);
    rt = rtalloc1(sa(dst2), 0);
    EXPECT_EQ(rt, parent);
    rtfree(rt);
}

// A clone that cannot be made leaves the lookup with the cloning route,
// and the miss carries the clone's error.
TEST_F(Route, FailedCloneReturnsTheCloningRouteAndAnnouncesAMiss) {
    struct rtentry* parent = add_cloning();
    ASSERT_NE(parent, nullptr);
    msgs.clear();
    const unsigned limit = rtentry_pool.pr_hardlimit;
    // Setting the limit to the number of entries already out makes the next allocation fail. The
    // old limit is put back straight after the lookup, ahead of the checks, so a failure cannot
    // starve later tests.
    pool_sethardlimit(&rtentry_pool, static_cast<int>(rtentry_pool.pr_nout), nullptr, 0);
    std::vector<uint8_t> dst = in4(192, 0, 2, 5);
    struct rtentry* rt = rtalloc1(sa(dst), 1);
    pool_sethardlimit(&rtentry_pool, static_cast<int>(limit), nullptr, 0);
    EXPECT_EQ(rt, parent);
    // This is the lookup's own reference, as add_cloning gave its one back.
    EXPECT_EQ(parent->rt_refcnt, 1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_MISS);
    EXPECT_EQ(msgs[0].error, ENOBUFS);
    EXPECT_EQ(msgs[0].dst, dst);
    if (rt != nullptr) rtfree(rt);
}

// With RTF_XRESOLVE on the parent the clone is still made, but the announcement is RTM_RESOLVE
// with just the destination and no flags, instead of RTM_ADD with the full set of addresses.
TEST_F(Route, ResolveExternallyIsAnnouncedAsResolve) {
    ASSERT_NE(add_cloning(RTF_XRESOLVE), nullptr);
    msgs.clear();
    std::vector<uint8_t> dst = in4(192, 0, 2, 9);
    struct rtentry* rt = rtalloc1(sa(dst), 1);
    ASSERT_NE(rt, nullptr);
    EXPECT_NE(rt->rt_flags & RTF_CLONED, 0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_RESOLVE);
    EXPECT_EQ(msgs[0].flags, 0);
    EXPECT_EQ(msgs[0].addrs, RTA_DST);
    EXPECT_EQ(msgs[0].dst, dst);
    rtfree(rt);
}

TEST_F(Route, MissIsCountedAndAnnounced) {
    std::vector<uint8_t> dst = in4(203, 0, 113, 1);
    EXPECT_EQ(rtalloc1(sa(dst), 1), nullptr);
    EXPECT_EQ(rtstat.rts_unreach, 1u);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_MISS);
    EXPECT_EQ(msgs[0].addrs, RTA_DST);
    EXPECT_EQ(msgs[0].flags, 0);
    EXPECT_EQ(msgs[0].error, 0);
    EXPECT_EQ(rtalloc1(sa(dst), 0), nullptr);
    EXPECT_EQ(msgs.size(), 1u) << "no report asked";
}

TEST_F(Route, ClonesGoWithTheirParentAndGiveWayToAnAdd) {
    struct rtentry* parent = add_cloning();
    ASSERT_NE(parent, nullptr);
    for (uint8_t h : {5, 6, 7}) {
        std::vector<uint8_t> dst = in4(192, 0, 2, h);
        // The lookup's reference is given back at once, and the clone stays in the table. Three
        // clones and the parent make the four routes counted next.
        rtfree(rtalloc1(sa(dst), 1));
    }
    EXPECT_EQ(count_routes(), 4);
    // An add colliding with a clone replaces it.
    msgs.clear();
    struct rtentry* host = nullptr;
    std::vector<uint8_t> seven = in4(192, 0, 2, 7);
    // Host 7 exists only as a clone, so the add removes it, which is the one RTM_DELETE, and takes
    // its place. The total stays at four. The new route is no clone, so the same add a second time
    // gives EEXIST.
    ASSERT_EQ(rtrequest(RTM_ADD, sa(seven), sa(w->sdl), nullptr, RTF_HOST, &host), 0);
    EXPECT_EQ(host->rt_ifa, w->ia);
    EXPECT_EQ(types(RTM_DELETE), 1);
    EXPECT_EQ(msgs[0].dst, in4(192, 0, 2, 7));
    EXPECT_EQ(host->rt_flags & RTF_CLONED, 0);
    rtfree(host);
    EXPECT_EQ(rtrequest(RTM_ADD, sa(seven), sa(w->sdl), nullptr, RTF_HOST, nullptr), EEXIST) << "not a clone";
    EXPECT_EQ(count_routes(), 4);
    // Deleting the parent deletes the two remaining clones, announced.
    msgs.clear();
    std::vector<uint8_t> dst = in4(192, 0, 2, 0), m = mask4(24);
    ASSERT_EQ(rtrequest(RTM_DELETE, sa(dst), nullptr, sa(m), 0, nullptr), 0);
    EXPECT_EQ(types(RTM_DELETE), 2);
    EXPECT_EQ(count_routes(), 1) << "only the added host route is left";
    EXPECT_EQ(rttrash, 0);
}

TEST_F(Route, DeletedRouteStaysInTrashUntilItsLastReference) {
    struct rtentry* rt = nullptr;
    // The reference received here keeps the entry readable after its deletion. Until rtfree it
    // also keeps its hold on the interface address, which therefore counts 2: the interface's and
    // the route's.
    ASSERT_EQ(add_gw(in4(198, 51, 100, 0), 24, in4(192, 0, 2, 254), 0, &rt), 0);
    ASSERT_EQ(rtdeletemsg(rt), 0);
    EXPECT_EQ(rttrash, 1);
    EXPECT_EQ(rt->rt_flags & RTF_UP, 0);
    EXPECT_EQ(w->ia->ifa_refcnt, 2);
    rtfree(rt);
    EXPECT_EQ(rttrash, 0);
    EXPECT_EQ(w->ia->ifa_refcnt, 1);
}

TEST_F(Route, RedirectsAreCheckedAndAlwaysAnnounced) {
    struct rtentry* net = nullptr;
    ASSERT_EQ(add_gw(in4(198, 51, 100, 0), 24, in4(192, 0, 2, 254), 0, &net), 0);
    std::vector<uint8_t> dst = in4(198, 51, 100, 9), gw = in4(192, 0, 2, 253), router = in4(192, 0, 2, 254),
                         stranger = in4(192, 0, 2, 100), local = in4(192, 0, 2, 1), far = in4(203, 0, 113, 1);
    struct {
        std::vector<uint8_t>* gateway;
        std::vector<uint8_t>* source;
        int flags;
        int error;
    } cases[] = {
        {&far, &router, 0, ENETUNREACH},
        {&gw, &stranger, 0, EINVAL},
        {&local, &router, 0, EHOSTUNREACH},
    };
    for (auto& c : cases) {
        msgs.clear();
        rtredirect(sa(dst), sa(*c.gateway), nullptr, c.flags, sa(*c.source), nullptr);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].type, RTM_REDIRECT);
        EXPECT_EQ(msgs[0].error, c.error);
        EXPECT_EQ(msgs[0].author, *c.source);
    }
    EXPECT_EQ(rtstat.rts_badredirect, 3u);
    EXPECT_EQ(count_routes(), 1);
    // With the done flag the source is not checked; a host redirect over a
    // network route makes a dynamic host route.
    msgs.clear();
    struct rtentry* rt = nullptr;
    rtredirect(sa(dst), sa(gw), nullptr, RTF_DONE | RTF_HOST, sa(stranger), &rt);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_flags, RTF_UP | RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC | RTF_DONE);
    EXPECT_EQ(sa_bytes(rt->rt_gateway), gw);
    // The size of msgs cannot be used here, because looking up a route for the new gateway adds an
    // RTM_MISS. The redirect comes after it, hence back().
    EXPECT_EQ(types(RTM_REDIRECT), 1) << "and a miss for the new gateway's own route";
    EXPECT_EQ(msgs.back().type, RTM_REDIRECT);
    EXPECT_EQ(msgs.back().error, 0);
    EXPECT_EQ(msgs.back().flags, rt->rt_flags);
    EXPECT_EQ(rtstat.rts_dynamic, 1u);
    EXPECT_EQ(net->rt_flags & RTF_MODIFIED, 0) << "the network route is untouched";
    rtfree(rt);
    // From the current router, for the network: its gateway changes.
    std::vector<uint8_t> other = in4(198, 51, 100, 44);
    rtredirect(sa(other), sa(gw), nullptr, 0, sa(router), nullptr);
    EXPECT_NE(net->rt_flags & RTF_MODIFIED, 0);
    EXPECT_EQ(sa_bytes(net->rt_gateway), gw);
    EXPECT_EQ(rtstat.rts_newgateway, 1u);
    rtfree(net);
}

TEST_F(Route, RedirectForARouteStraightToTheInterfaceIsRefused) {
    struct rtentry* parent = add_cloning();
    ASSERT_NE(parent, nullptr);
    std::vector<uint8_t> dst = in4(192, 0, 2, 50), gw = in4(192, 0, 2, 253);
    msgs.clear();
    // RTF_DONE skips the check of the sender, so the refusal comes from the route itself: it has
    // no gateway that a redirect could replace.
    rtredirect(sa(dst), sa(gw), nullptr, RTF_DONE, sa(gw), nullptr);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].error, EHOSTUNREACH);
}

TEST_F(Route, GatewayRouteWithMtuZeroClearsTheMtu) {
    struct rtentry* gwroute = nullptr;
    ASSERT_EQ(add_gw(in4(192, 0, 2, 254), 32, in4(192, 0, 2, 1), RTF_HOST, &gwroute), 0);
    gwroute->rt_flags &= ~RTF_GATEWAY;
    EXPECT_EQ(gwroute->rt_rmx.rmx_mtu, 0u);
    struct rtentry* rt = nullptr;
    ASSERT_EQ(add_gw(in4(198, 51, 100, 0), 24, in4(192, 0, 2, 254), 0, &rt), 0);
    EXPECT_EQ(rt->rt_gwroute, gwroute);
    std::vector<uint8_t> gw = in4(192, 0, 2, 254);
    rt->rt_rmx.rmx_mtu = 1400;
    // The lock keeps the route's own 1400 although the gateway route has 0. With the lock gone,
    // setting the same gateway again brings 1400 down to 0, and later 1500 down to 1280.
    rt->rt_rmx.rmx_locks = RTV_MTU;
    ASSERT_EQ(rt_setgate(rt, sa(gw)), 0);
    EXPECT_EQ(rt->rt_rmx.rmx_mtu, 1400u) << "locked";
    rt->rt_rmx.rmx_locks = 0;
    ASSERT_EQ(rt_setgate(rt, sa(gw)), 0);
    EXPECT_EQ(rt->rt_rmx.rmx_mtu, 0u);
    gwroute->rt_rmx.rmx_mtu = 1280;
    rt->rt_rmx.rmx_mtu = 1500;
    ASSERT_EQ(rt_setgate(rt, sa(gw)), 0);
    EXPECT_EQ(rt->rt_rmx.rmx_mtu, 1280u);
    rtfree(rt);
    rtfree(gwroute);
}

TEST_F(Route, InterfaceAddressRouteComesAndGoes) {
    msgs.clear();
    ASSERT_EQ(rtinit(w->ia, RTM_ADD, 0), 0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_NEWADDR);
    EXPECT_EQ(msgs[0].dst, in4(192, 0, 2, 0));
    std::vector<uint8_t> dst = in4(192, 0, 2, 77);
    struct rtentry* rt = rtalloc1(sa(dst), 0);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_ifa, w->ia);
    EXPECT_EQ(rt->rt_flags & RTF_GATEWAY, 0);
    rtfree(rt);
    // A second interface-address route for another address's network: 51.
    ASSERT_EQ(add_gw(in4(198, 51, 100, 0), 24, in4(192, 0, 2, 254)), 0);
    // A copy that is in no list, with the same /24 mask but an address in 198.51.100. A route for
    // that network exists, but it belongs to the real interface address, so the delete is refused
    // and the route is still there in the final count.
    struct ifaddr other = *w->ia;
    std::vector<uint8_t> oaddr = in4(198, 51, 100, 1);
    other.ifa_addr = sa(oaddr);
    EXPECT_EQ(rtinit(&other, RTM_DELETE, 0), ENETUNREACH);
    msgs.clear();
    ASSERT_EQ(rtinit(w->ia, RTM_DELETE, 0), 0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_DELADDR);
    EXPECT_EQ(count_routes(), 1);
}

// Updating link information rewrites the link address a route carries to
// the interface's current one, announced as a change.
TEST_F(Route, LinkInformationUpdateRewritesTheGatewaysLinkAddress) {
    std::vector<uint8_t> dst = in4(192, 0, 2, 1);
    // A separate copy goes in as the gateway, so the new link address can reach the route only
    // through the update.
    std::vector<uint8_t> gw = w->sdl;
    struct rtentry* rt = nullptr;
    ASSERT_EQ(rtrequest(RTM_ADD, sa(dst), sa(gw), nullptr, RTF_HOST | RTF_LLINFO, &rt), 0);
    auto* sdl = const_cast<struct sockaddr_dl*>(w->ifp.if_sadl);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x77};
    // Saved before the memcpy, which writes through if_sadl into w->sdl itself. Putting it back
    // matters, as later tests compare gateways with w->sdl.
    const std::vector<uint8_t> saved = w->sdl;
    memcpy(LLADDR(sdl), mac, 6);
    msgs.clear();
    EXPECT_EQ(rtinit(w->ia, RTM_LLINFO_UPD, 0), 0);
    EXPECT_EQ(memcmp(CLLADDR(satocsdl(rt->rt_gateway)), mac, 6), 0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_CHANGE);
    w->sdl = saved;
    rtfree(rt);
}

// Any user may read routes; every other routing request is the security
// model's to decide (here it denies an ordinary user).
TEST_F(Route, AnyUserMayReadRoutesOnly) {
    kauth_cred_t cred = kauth_test::cred_of(1000);
    // Byte 3 of a routing message is its type, the one byte changed between the two requests.
    uint8_t msg[8] = {8, 0, 4, RTM_GET, 0, 0, 0, 0};
    EXPECT_EQ(kauth_authorize_network(cred, KAUTH_NETWORK_ROUTE, 0, msg, nullptr, nullptr), 0);
    msg[3] = RTM_ADD;
    EXPECT_NE(kauth_authorize_network(cred, KAUTH_NETWORK_ROUTE, 0, msg, nullptr, nullptr), 0);
    kauth_cred_free(cred);
}

// ---- Route caches and timers.

TEST_F(Route, CacheHitsUntilTheFamilyGetsARoute) {
    ASSERT_EQ(add_gw(in4(198, 51, 100, 0), 24, in4(192, 0, 2, 254)), 0);
    struct route_cache ro = {};
    std::vector<uint8_t> dst = in4(198, 51, 100, 9);
    // Starts at -1, so that the first check also shows the lookup wrote to it.
    int hit = -1;
    struct rtentry* rt = rtcache_lookup2(&ro, sa(dst), 1, &hit);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(hit, 0);
    EXPECT_EQ(rtcache_lookup2(&ro, sa(dst), 1, &hit), rt);
    EXPECT_EQ(hit, 1);
    EXPECT_EQ(inetdomain.dom_rtcache.lh_first, &ro);
    // The new /25 is more specific for host 9 than the cached /24, so a cache that kept its route
    // would give a stale answer. Adding it empties the domain's list of caches, and the next
    // lookup searches again.
    ASSERT_EQ(add_gw(in4(198, 51, 100, 0), 25, in4(192, 0, 2, 253)), 0);
    EXPECT_EQ(inetdomain.dom_rtcache.lh_first, nullptr) << "invalidated";
    struct rtentry* now = rtcache_lookup2(&ro, sa(dst), 1, &hit);
    EXPECT_EQ(hit, 0);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(rt_mask(now)->sa_len, 8) << "the new /25";
    // A copy shares the valid route with a reference of its own.
    struct route_cache ro2 = {};
    rtcache_copy(&ro2, &ro);
    EXPECT_EQ(ro2.ro_rt, now);
    EXPECT_EQ(now->rt_refcnt, 2);
    rtcache_free(&ro2);
    rtcache_free(&ro);
    EXPECT_EQ(inetdomain.dom_rtcache.lh_first, nullptr);
}

TEST_F(Route, CacheTakesALongerDestinationInAFreshCopy) {
    struct route_cache ro = {};
    std::vector<uint8_t> small = in4(198, 51, 100, 9);
    // Claims only 8 bytes, so the 16-byte address set next does not fit the copy made for this
    // one.
    small[0] = 8;
    ASSERT_EQ(rtcache_setdst(&ro, sa(small)), 0);
    std::vector<uint8_t> full = in4(198, 51, 100, 10);
    // Marks the last byte, so a copy cut short would show in the comparison.
    full[15] = 0x5a;
    ASSERT_EQ(rtcache_setdst(&ro, sa(full)), 0);
    EXPECT_EQ(sa_bytes(rtcache_getdst(&ro)), full);
    // in4 gives 16 bytes again, with byte 15 zero, so the comparison also shows that the 0x5a from
    // before does not linger.
    std::vector<uint8_t> shorter = in4(198, 51, 100, 11);
    ASSERT_EQ(rtcache_setdst(&ro, sa(shorter)), 0);
    EXPECT_EQ(sa_bytes(rtcache_getdst(&ro)), shorter);
    rtcache_free(&ro);
}

// Timer callbacks are plain functions, so the count is kept outside the tests; each one resets it
// before arming.
int fired;
void count_fire(struct rtentry*, struct rttimer*) { fired++; }

TEST_F(Route, ThirtySecondTimerFiresAtTheFirstPassPastThirtySeconds) {
    struct rtentry* a = nullptr;
    struct rtentry* b = nullptr;
    ASSERT_EQ(add_gw(in4(198, 51, 100, 9), 32, in4(192, 0, 2, 254), RTF_HOST, &a), 0);
    ASSERT_EQ(add_gw(in4(198, 51, 100, 10), 32, in4(192, 0, 2, 254), RTF_HOST, &b), 0);
    struct rttimer_queue* q = rt_timer_queue_create(30);
    ASSERT_NE(q, nullptr);
    // The test moves the clock by hand and must put this value back at the end, as the clock is
    // shared. Timer a is armed at 0 and again at 10, b at 0. With 30 seconds to run, b goes at 31
    // and a at 41, since a timer fires only once more than 30 seconds have passed.
    const time_t t0 = time_uptime;
    fired = 0;
    ASSERT_EQ(rt_timer_add(a, count_fire, q), 0);
    ASSERT_EQ(rt_timer_add(b, nullptr, q), 0);  // deletes b
    time_uptime = t0 + 10;
    ASSERT_EQ(rt_timer_add(a, count_fire, q), 0) << "re-armed: replaces the first";
    EXPECT_EQ(rt_timer_count(q), 2u);
    time_uptime = t0 + 30;
    rt_timer_timer(nullptr);
    EXPECT_EQ(rt_timer_count(q), 2u) << "30 s have not passed";
    time_uptime = t0 + 31;
    rt_timer_timer(nullptr);
    EXPECT_EQ(rt_timer_count(q), 1u);
    // b is out of the table but can still be read because of the reference taken when it was
    // added.
    EXPECT_EQ(b->rt_flags & RTF_UP, 0) << "b deleted";
    EXPECT_EQ(a->rt_flags & RTF_UP, RTF_UP);
    EXPECT_EQ(fired, 0) << "a was re-armed at 10 s";
    time_uptime = t0 + 40;
    rt_timer_timer(nullptr);
    EXPECT_EQ(fired, 0);
    time_uptime = t0 + 41;
    rt_timer_timer(nullptr);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(rt_timer_count(q), 0u);
    EXPECT_EQ(a->rt_timer.lh_first, nullptr);
    // A timer armed on a route goes with the route's deletion.
    ASSERT_EQ(rt_timer_add(a, count_fire, q), 0);
    rtfree(b);
    // Dropping the reference first is fine while the table still holds the route. The deletion
    // that follows then frees it, so a may not be used afterwards.
    rtfree(a);
    (void)rtdeletemsg(a);
    EXPECT_EQ(rt_timer_count(q), 0u);
    rt_timer_queue_destroy(q, 0);
    // Destroying a queue empties it but leaves the memory to the caller.
    kern_free(q);
    time_uptime = t0;
}

// Removing a queue's timers runs them only when asked; a count that has
// gone wrong is reported and the timers still go.
TEST_F(Route, QueueRemovalRunsTimersOnlyWhenAskedAndSurvivesABadCount) {
    struct rtentry* rt = nullptr;
    ASSERT_EQ(add_gw(in4(198, 51, 100, 9), 32, in4(192, 0, 2, 254), RTF_HOST, &rt), 0);
    struct rttimer_queue* q = rt_timer_queue_create(5);
    ASSERT_NE(q, nullptr);
    fired = 0;
    ASSERT_EQ(rt_timer_add(rt, count_fire, q), 0);
    // The second argument decides whether the callbacks run: 0 discards the timer silently, 1 runs
    // it first. Both leave the route without timers, so it can be armed again.
    rt_timer_queue_remove_all(q, 0);
    EXPECT_EQ(fired, 0);
    ASSERT_EQ(rt_timer_add(rt, count_fire, q), 0);
    rt_timer_queue_remove_all(q, 1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(rt->rt_timer.lh_first, nullptr);
    ASSERT_EQ(rt_timer_add(rt, count_fire, q), 0);
    // Makes the count disagree with the queue, which still holds one timer. The removal must
    // report this and unlink the timer all the same.
    q->rtq_count = 0;
    // The kernel's printf is the host library's in this build.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    rt_timer_remove_all(rt, 0);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "rt_timer_remove_all: rtq_count reached 0\n");
    EXPECT_EQ(q->rtq_head.tqh_first, nullptr);
    rt_timer_queue_destroy(q, 0);
    kern_free(q);
    rtfree(rt);
}

}  // namespace
