// Source-address selection by its rules, the packet-information source,
// the hop-limit choice and the address-selection policy table.

#include "netinet6/tests/in6pcb_setup.h"

#include "sys/time.h"

namespace in6test {
namespace {

// Runs in6_selectsrc and its neighbours against addresses that each test places on three
// interfaces, then compares the chosen source as text. SetUp fills the shared options and points
// them at pi, so select needs only a destination, and a test changes the next choice by editing
// pi, opts or the global switches. The tests add addresses through the base fixture, whose
// TearDown takes them away again. The policy table is global and not reset by the fixture, so the
// tests that fill it call addrsel_policy_init before and after.
struct Src6 : Fixture {
    struct ifnet* out = nullptr;   // the outgoing interface
    struct ifnet* other = nullptr;  // up, not outgoing
    struct ifnet* down = nullptr;   // not up
    struct in6_pktinfo pi = {};
    struct ip6_pktopts opts = {};

    void SetUp() override {
        // The base goes first: it puts the global switches back to their defaults, so a test may
        // change them and leave them changed.
        Fixture::SetUp();
        out = iface("src0");
        other = iface("src1");
        // The flags leave out IFF_UP, which is what makes this interface down.
        down = iface("src2", IFF_MULTICAST);
        // The outgoing interface comes from the packet information, so
        // that no route is needed.
        pi.ipi6_ifindex = out->if_index;
        opts.ip6po_hlim = -1;
        opts.ip6po_tclass = -1;
        // -1 leaves the decision to ip6_prefer_tempaddr. The 0 from the initializer would mean
        // that the socket avoids temporary addresses.
        opts.ip6po_prefer_tempaddr = -1;
        // The options hold a pointer, not a copy, so a later write to pi.ipi6_addr is seen by the
        // next select.
        opts.ip6po_pktinfo = &pi;
    }

    struct choice {
        std::string addr;  // "" when none
        int error;
    };
    // Returns the choice as text, with "" standing for a null result, so that a failed selection
    // can be compared without touching a pointer.
    choice select(const char* dst) {
        struct sockaddr_in6 d = sin6_of(dst);
        // Starts at a value no test expects, so a call that forgets to report success shows up as
        // an error other than 0.
        int error = -1;
        struct ifnet* ifp = nullptr;
        struct in6_addr* a = in6_selectsrc(&d, &opts, nullptr, nullptr, nullptr, &ifp, &error);
        return {a != nullptr ? str6(*a) : "", error};
    }
    // A stored link-local address carries its interface index in the second 16-bit group. With
    // index 3, fe80::1 becomes fe80:3:0:0:0:0:0:1 in the text of str6.
    std::string zoned(const char* a, struct ifnet* ifp) {
        struct in6_addr x = a6(a);
        x.s6_addr16[1] = htons(ifp->if_index);
        return str6(x);
    }
};

// Builds a table entry for the ioctl. The precedence is the same for all of them, so entries
// differ only in prefix and label.
struct in6_addr_policy policy(const char* a, const char* mask, int label) {
    struct in6_addr_policy p = {};
    p.addr = sin6_of(a);
    p.mask = sin6_of(mask);
    p.precedence = 10;
    p.label = label;
    return p;
}

// One row of the table below: up to three addresses, the destination and the source expected.
// Slots a row leaves out are zeroed, so their addr is null and the loop skips them.
struct rule_case {
    const char* name;
    struct candidate {
        int iface;  // 0 outgoing, 1 other, 2 down
        const char* addr;
        uint32_t flags6;
        bool deprecated;
    } addrs[3];
    const char* dst;
    const char* want;  // nullptr: EADDRNOTAVAIL
};

TEST_F(Src6, RulesPickTheSource) {
    // Towards 2001:db8::5, ::4 has 127 bits in common and ::1 has 125, so the prefix alone would
    // choose ::4. The rows for rules 3, 5, 7 and 8 expect ::1, listed second, and so show that
    // their rule is decided before the prefix and not by order. In the tie row ::1:1 and ::2:1
    // both share 108 bits with ::8:0, and the first one added stays.
    const rule_case cases[] = {
        {"1: the destination itself beats a longer match",
         {{0, "2001:db8::5", 0, false}, {1, "2001:db8::7", 0, false}},
         "2001:db8::7", "2001:db8::7"},
        {"2: global destination, global source",
         {{0, "fe80::1", 0, false}, {0, "2001:db8::1", 0, false}},
         "2001:db8:1::9", "2001:db8::1"},
        {"2: site-local scope is not enough for a global destination",
         {{0, "2001:db8::1", 0, false}, {0, "fec0::1", 0, false}},
         "2001:db8:1::9", "2001:db8::1"},
        {"3: preferred over deprecated despite the prefix",
         {{0, "2001:db8::4", 0, true}, {0, "2001:db8::1", 0, false}},
         "2001:db8::5", "2001:db8::1"},
        {"5: the outgoing interface over a longer match",
         {{1, "2001:db8::4", 0, false}, {0, "2001:db8::1", 0, false}},
         "2001:db8::5", "2001:db8::1"},
        {"7: public over temporary by default",
         {{0, "2001:db8::4", IN6_IFF_TEMPORARY, false}, {0, "2001:db8::1", 0, false}},
         "2001:db8::5", "2001:db8::1"},
        {"8: an interface that is up",
         {{2, "2001:db8::4", 0, false}, {1, "2001:db8::1", 0, false}},
         "2001:db8::5", "2001:db8::1"},
        {"14: the longest common prefix",
         {{0, "2001:db8::1", 0, false}, {0, "2001:db8::4", 0, false}},
         "2001:db8::5", "2001:db8::4"},
        {"14: the earlier one on a tie",
         {{0, "2001:db8::1:1", 0, false}, {0, "2001:db8::2:1", 0, false}},
         "2001:db8::8:0", "2001:db8::1:1"},
        {"unusable addresses are never chosen",
         {{0, "2001:db8::1", IN6_IFF_TENTATIVE, false},
          {0, "2001:db8::2", IN6_IFF_ANYCAST, false},
          {0, "2001:db8::3", IN6_IFF_DETACHED, false}},
         "2001:db8::5", nullptr},
    };
    for (const rule_case& c : cases) {
        for (const auto& s : c.addrs) {
            if (s.addr == nullptr) continue;
            struct ifnet* ifp = s.iface == 0 ? out : s.iface == 1 ? other : down;
            struct in6_ifaddr* ia = addr(ifp, s.addr, s.flags6);
            if (s.deprecated) {
                // Preferred for 10 seconds but last updated 20 seconds ago, so the preferred time
                // ran out 10 seconds ago. The valid lifetime is still infinite, which makes the
                // address deprecated, not expired.
                ia->lifetime.pref_time = 10;
                ia->updatetime = time_second - 20;
            }
        }
        const choice got = select(c.dst);
        if (c.want == nullptr) {
            EXPECT_EQ(got.error, EADDRNOTAVAIL) << c.name;
            EXPECT_EQ(got.addr, "") << c.name;
        } else {
            EXPECT_EQ(got.error, 0) << c.name;
            EXPECT_EQ(got.addr, str6(a6(c.want))) << c.name;
        }
        // Each row needs a host without the previous row's addresses. SetUp must follow, because
        // the framework runs its own TearDown after the last row.
        TearDown();
        SetUp();
    }
}

TEST_F(Src6, LinkLocalDestinationTakesTheLinkLocalSourceOfItsZone) {
    // Added first and on the wrong interface: fe80::1 and fe80::2 match fe80::9 equally well in
    // their last group, so neither order nor those bits favour the right answer.
    addr(other, "fe80::2");
    addr(out, "2001:db8::1");
    addr(out, "fe80::1");
    // The destination is passed without a zone, while the expected source carries the index of the
    // outgoing interface.
    EXPECT_EQ(select("fe80::9").addr, zoned("fe80::1", out));
    EXPECT_EQ(select("2001:db8::9").addr, str6(a6("2001:db8::1")));
}

TEST_F(Src6, DeprecatedOnlyWhenAllowed) {
    struct in6_ifaddr* ia = addr(out, "2001:db8::4");
    ia->lifetime.pref_time = 10;
    ia->updatetime = time_second - 20;
    EXPECT_EQ(select("2001:db8::5").addr, str6(a6("2001:db8::4")));
    // With the switch off, the only address is refused although nothing else is available.
    ip6_use_deprecated = 0;
    EXPECT_EQ(select("2001:db8::5").error, EADDRNOTAVAIL);
    // Within its preferred lifetime it is not deprecated.
    ia->updatetime = time_second;
    // The switch is still 0 here, so success shows that the address counts as preferred again.
    EXPECT_EQ(select("2001:db8::5").addr, str6(a6("2001:db8::4")));
}

TEST_F(Src6, TemporaryAddressesWhenPreferred) {
    addr(out, "2001:db8::1");
    addr(out, "2001:db8::4", IN6_IFF_TEMPORARY);
    const std::string pub = str6(a6("2001:db8::1")), tmp = str6(a6("2001:db8::4"));
    // Both addresses share 111 bits with 2001:db8::1:5, so the prefix does not separate them and
    // the preference for temporary or public decides.
    EXPECT_EQ(select("2001:db8::1:5").addr, pub);
    ip6_prefer_tempaddr = 1;
    EXPECT_EQ(select("2001:db8::1:5").addr, tmp);
    // The global switch is still 1, so this shows the socket's option overriding it. The last step
    // shows the same the other way round.
    opts.ip6po_prefer_tempaddr = 0;  // the socket avoids them
    EXPECT_EQ(select("2001:db8::1:5").addr, pub);
    ip6_prefer_tempaddr = 0;
    opts.ip6po_prefer_tempaddr = 1;  // the socket asks for them
    EXPECT_EQ(select("2001:db8::1:5").addr, tmp);
}

TEST_F(Src6, PacketInformationSource) {
    addr(out, "2001:db8::1");
    addr(out, "2001:db8::2", IN6_IFF_TENTATIVE);
    // A source named in the packet information must be a usable address of the host. The tentative
    // one and the unassigned ::77 both fail, with no fallback to the usable ::1.
    pi.ipi6_addr = a6("2001:db8::2");
    EXPECT_EQ(select("2001:db8::9").error, EADDRNOTAVAIL);
    pi.ipi6_addr = a6("2001:db8::77");
    EXPECT_EQ(select("2001:db8::9").error, EADDRNOTAVAIL);
    pi.ipi6_addr = a6("2001:db8::1");
    EXPECT_EQ(select("2001:db8::9").addr, str6(a6("2001:db8::1")));
}

TEST_F(Src6, BoundAddressAndNoInterface) {
    addr(out, "2001:db8::1");
    struct sockaddr_in6 d = sin6_of("2001:db8::9");
    struct in6_addr bound = a6("2001:db8::77");
    int error = -1;
    // A bound address is handed back as the same pointer, even though ::77 is on no interface
    // here. The interface result may be null in this call.
    EXPECT_EQ(in6_selectsrc(&d, &opts, nullptr, nullptr, &bound, nullptr, &error), &bound);
    // No packet information and no route: the route error.
    error = 0;
    struct route_cache ro = {};
    // Starts non-null so that the check below proves the call cleared it.
    struct ifnet* ifp = out;
    EXPECT_EQ(in6_selectsrc(&d, nullptr, nullptr, &ro, nullptr, &ifp, &error), nullptr);
    EXPECT_EQ(error, EHOSTUNREACH);
    EXPECT_EQ(ifp, nullptr);
    rtcache_free(&ro);
}

// A reject route still names the interface, so a source is found; only
// without any interface does the route's error come back.
TEST_F(Src6, RejectRouteWithAnInterfaceStillYieldsASource) {
    addr(out, "2001:db8::1");
    // The gateway is the address on out, which is how the reject route comes to name an interface.
    route("2001:db8:5::", 64, "2001:db8::1", RTF_REJECT);
    struct sockaddr_in6 d = sin6_of("2001:db8:5::9");
    struct route_cache ro = {};
    struct ifnet* ifp = nullptr;
    int error = -1;
    struct in6_addr* a = in6_selectsrc(&d, nullptr, nullptr, &ro, nullptr, &ifp, &error);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(str6(*a), str6(a6("2001:db8::1")));
    EXPECT_EQ(ifp, out);
    EXPECT_EQ(error, 0);
    // The output path asks for the route itself and gets it.
    struct rtentry* rt = nullptr;
    ifp = nullptr;
    // Uses the route cache filled by the selection above. The call succeeds and leaves it to the
    // caller to notice RTF_REJECT in the flags.
    EXPECT_EQ(in6_selectroute(&d, nullptr, nullptr, &ro, &ifp, &rt, 1), 0);
    ASSERT_NE(rt, nullptr);
    EXPECT_NE(rt->rt_flags & RTF_REJECT, 0);
    rtcache_free(&ro);
}

TEST_F(Src6, HopLimitChoice) {
    ip6_defhlim = 64;
    struct socket* so = make();
    // A fresh pcb has no hop limit of its own, so the system default applies.
    EXPECT_EQ(in6_selecthlim(pcb(so), nullptr), 64);
    pcb(so)->hop_limit = 7;
    // The socket's value wins even when an interface is given.
    EXPECT_EQ(in6_selecthlim(pcb(so), out), 7);
    pcb(so)->hop_limit = 0;
    EXPECT_EQ(in6_selecthlim(pcb(so), nullptr), 0) << "0 is a hop limit the socket asked for";
    EXPECT_EQ(in6_selecthlim(nullptr, nullptr), 64);
}

// Unhooked from users, the table still decides rule 6 once filled.
TEST_F(Src6, LabelsDecideBeforeThePrefix) {
    addr(out, "2001:db8:1:1::1");            // label 5, 63 bits in common
    addr(out, "2001:db8:1:0:8000::1");       // label 6, 64 bits in common
    const std::string same = str6(a6("2001:db8:1:1::1")), longer = str6(a6("2001:db8:1:0:8000::1"));
    // Starts from an empty table, whatever ran earlier in this process.
    addrsel_policy_init();
    EXPECT_EQ(select("2001:db8:1::9").addr, longer) << "empty table: the prefix decides";
    struct in6_addr_policy site = policy("2001:db8:1::", "ffff:ffff:ffff::", 5);
    // The mask is 65 bits long. The destination has a 0 in bit 64, so it misses this entry and
    // takes label 5 from the 48-bit one, as 2001:db8:1:1::1 does. The longer match gets label 6
    // and loses despite its 64 common bits.
    struct in6_addr_policy half = policy("2001:db8:1:0:8000::", "ffff:ffff:ffff:ffff:8000::", 6);
    ASSERT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &site), 0);
    ASSERT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &half), 0);
    EXPECT_EQ(select("2001:db8:1::9").addr, same);
    addrsel_policy_init();
}

TEST_F(Src6, PolicyTableEmptyUntilFilled) {
    addrsel_policy_init();
    struct sockaddr_in6 k = sin6_of("2001:db8::1");
    const struct in6_addr_policy* p = lookup_addrsel_policy(&k);
    EXPECT_EQ(p, &defaultaddrpolicy);
    EXPECT_EQ(p->label, -1);
    // A lookup that ends at the default entry is not counted.
    EXPECT_EQ(p->use_count, 0u);

    // Longest match wins; the bits outside the mask are dropped on entry.
    struct in6_addr_policy wide = policy("2001:db8::", "ffff:ffff::", 1);
    // The mask has 52 bits, so the ff in the fourth group lies outside it and the entry is kept as
    // 2001:db8:1::/52. Only for that reason does 2001:db8:1:5::1 match below.
    struct in6_addr_policy narrow = policy("2001:db8:1:ff::", "ffff:ffff:ffff:f000::", 2);
    EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &wide), 0);
    EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &narrow), 0);
    // The same address and mask a second time are refused, not replaced.
    EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &wide), EEXIST);
    struct in6_addr_policy bad = policy("2001:db8::", "ffff:ff00:ff00::", 3);
    EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &bad), EINVAL) << "mask not contiguous";
    // This mask is contiguous, so the refusal is for label -1, which belongs to the default entry.
    bad = policy("2001:db8::", "ffff::", -1);
    EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &bad), EINVAL);
    EXPECT_EQ(in6_src_ioctl(0x1234, &bad), EOPNOTSUPP);

    k = sin6_of("2001:db8:1:5::1");
    // Both entries match this key, and 52 bits beat 32.
    EXPECT_EQ(lookup_addrsel_policy(&k)->label, 2);
    k = sin6_of("2001:db8:2::1");
    EXPECT_EQ(lookup_addrsel_policy(&k)->label, 1);
    // Each lookup that finds an entry adds to its count: the one in the check above and this one
    // make 2. The lookup before those went to the narrow entry.
    EXPECT_EQ(lookup_addrsel_policy(&k)->use_count, 2u);

    // The list: 72 bytes each; a short buffer says ENOMEM with the length.
    std::vector<struct in6_addr_policy> buf(2);
    // Room for one entry while the table holds two. The first is still copied out, and len comes
    // back as the size needed for both.
    size_t len = sizeof(struct in6_addr_policy);
    EXPECT_EQ(in6_src_sysctl(buf.data(), &len, nullptr, 0), ENOMEM);
    EXPECT_EQ(len, 2 * sizeof(struct in6_addr_policy));
    EXPECT_EQ(buf[0].label, 1);
    // A non-null new value is an attempt to write, and the list is read-only through this call.
    EXPECT_EQ(in6_src_sysctl(buf.data(), &len, &len, sizeof len), EPERM);

    EXPECT_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &narrow), 0);
    EXPECT_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &narrow), ESRCH);
    // Only the wide entry is left by now. Emptying the table removes it, so the key falls back to
    // the default.
    addrsel_policy_init();
    k = sin6_of("2001:db8:1:5::1");
    EXPECT_EQ(lookup_addrsel_policy(&k), &defaultaddrpolicy);
}

}  // namespace
}  // namespace in6test
