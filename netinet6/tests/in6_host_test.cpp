// IPv6 interface addresses on the host: scope zones, address text and
// masks, interface identifiers and the link-local address, the
// node-information group, temporary identifiers, the address ioctls with
// their prefixes, lifetimes and permission, and link events, over
// interfaces of the tests' own and an IPv6 routing table.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/md5.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_loop.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in_var.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/in6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kthread.h"

extern "C" {
// The fallback interface identifier is an MD5 digest of this name, so set_hostname rewrites the
// pair before each fixture test, and the identifier test digests the same bytes to get its
// expected value.
extern char hostname[];
extern int hostnamelen;
}

// Detection starts and stops are recorded on their way to whoever does
// the detection (linked with --wrap).
struct dad_call {
    // Tests only compare this pointer with addresses they look up themselves and never read
    // through it, so a record may outlive the address it names.
    struct in6_ifaddr* ia;
    int ticks;  // -1: stop
};
// Calls are kept in the order they were made. SetUp empties the list, and a test clears it again
// between phases, because bringing an interface up already records calls for its link-local
// address.
std::vector<dad_call> dad_calls;
// Group joins fail on demand (linked with --wrap): the number of joins
// to let through before the one that fails, -1 for none failing.
int joins_left = -1;
extern "C" {
struct in6_multi_mship* __real_in6_joingroup(struct ifnet* ifp, struct in6_addr* addr, int* errorp, int delay);
// Counts down and fails exactly one join. With joins_left at 1, the first call lowers it to 0 and
// goes through, the second finds 0, lowers it to -1 and fails with ENOBUFS, and later calls go
// through again.
struct in6_multi_mship* __wrap_in6_joingroup(struct ifnet* ifp, struct in6_addr* addr, int* errorp, int delay) {
    // The short circuit matters: at -1 the decrement is skipped, so the counter rests there
    // instead of running further down.
    if (joins_left >= 0 && joins_left-- == 0) {
        *errorp = ENOBUFS;
        return nullptr;
    }
    return __real_in6_joingroup(ifp, addr, errorp, delay);
}
void __real_nd6_dad_start(struct in6_ifaddr* ia, int xtick);
void __real_nd6_dad_stop(struct in6_ifaddr* ia);
// The call is recorded before it is forwarded, and the real function still runs. Tests can
// therefore check both the request for detection and its effect on the address flags.
void __wrap_nd6_dad_start(struct in6_ifaddr* ia, int xtick) {
    dad_calls.push_back({ia, xtick});
    __real_nd6_dad_start(ia, xtick);
}
// A stop shares the list with the starts and is told apart by -1, which the range checks of 1 to
// hz on starts would reject.
void __wrap_nd6_dad_stop(struct in6_ifaddr* ia) {
    dad_calls.push_back({ia, -1});
    __real_nd6_dad_stop(ia);
}
}

namespace {

// The IPv6 table as the routing code sees it, with the address code's
// interface hooks; no protocols.
struct domain in6addr_test_domain = {
    .dom_family = AF_INET6,
    .dom_name = "internet6-addresses",
    .dom_init = nullptr,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = nullptr,
    .dom_protoswNPROTOSW = nullptr,
    .dom_rtattach = rt_inithead,
    .dom_rtoffset = 64,
    .dom_maxrtkey = sizeof(struct sockaddr_in6),
    .dom_ifattach = in6_domifattach,
    .dom_ifdetach = in6_domifdetach,
    .dom_sockaddr_const_addr = nullptr,
    .dom_sockaddr_addr = nullptr,
    .dom_sockaddr_cmp = nullptr,
    .dom_sockaddr_externalize = nullptr,
    .dom_sa_any = nullptr,
    .dom_ifqueues = {nullptr, nullptr},
    .dom_next = nullptr,
    .dom_sa_cmpofs = 8,
    .dom_sa_cmplen = 16,
    .dom_rtcache = {nullptr},
};

// Parses address text without using the code under test. Groups before "::" go to head and those
// after it to tail, and the gap is filled with zeros. "fe80:3::1" gives head {fe80, 3} and tail
// {1}, so group 1 holds the zone 3, just as the kernel embeds it. The text may hold at most eight
// groups.
struct in6_addr a6(const char* s) {
    // Groups only, with at most one "::".
    struct in6_addr a = {};
    std::vector<uint16_t> head, tail;
    std::vector<uint16_t>* cur = &head;
    const char* p = s;
    while (*p != '\0') {
        // The double colon has to be tested before the single one. Otherwise it would be skipped
        // as two separators, and the groups after it would stay in head.
        if (p[0] == ':' && p[1] == ':') {
            cur = &tail;
            p += 2;
            continue;
        }
        if (*p == ':') {
            p++;
            continue;
        }
        unsigned v = 0;
        int n = 0;
        // %n does not count as a conversion, so 1 means that one hex group was read, and n then
        // holds the number of characters to step over.
        EXPECT_EQ(sscanf(p, "%x%n", &v, &n), 1) << s;
        cur->push_back(static_cast<uint16_t>(v));
        p += n;
    }
    std::vector<uint16_t> g(head);
    // Padding head to 8 minus the tail length puts the zeros where "::" stood. For "fe80:3::1"
    // head grows to 7 groups and the single tail group becomes the eighth.
    g.resize(8 - tail.size(), 0);
    g.insert(g.end(), tail.begin(), tail.end());
    for (int i = 0; i < 8; i++) {
        a.s6_addr[2 * i] = static_cast<uint8_t>(g[i] >> 8);
        a.s6_addr[2 * i + 1] = static_cast<uint8_t>(g[i]);
    }
    return a;
}

// The scope id is stored as given and nothing is embedded in the address, so a test can pass a
// zone either way: in the id, or written as the second group of the text.
struct sockaddr_in6 sin6(const char* s, uint32_t scope = 0) {
    struct sockaddr_in6 x = {};
    x.sin6_len = sizeof(x);
    x.sin6_family = AF_INET6;
    x.sin6_addr = a6(s);
    x.sin6_scope_id = scope;
    return x;
}

// Copies the text out of ip6_sprintf's rotating buffers, so the result stays valid however many
// addresses are formatted afterwards.
std::string str(const struct in6_addr& a) { return ip6_sprintf(&a); }

// mask(0) still carries a length and a family, unlike a zeroed sockaddr_in6. The address code
// treats the two differently: the first is a mask of length 0, the second means that no mask was
// given.
struct sockaddr_in6 mask(int len) {
    struct sockaddr_in6 m = {};
    m.sin6_len = sizeof(m);
    m.sin6_family = AF_INET6;
    in6_prefixlen2mask(&m.sin6_addr, len);
    return m;
}

// The routes of the IPv6 table: "key/len" or "key host".
// Prefix routes are the prefix list's and left out.
int collect(struct rtentry* rt, void* v) {
    auto* out = static_cast<std::vector<std::string>*>(v);
    if ((rt->rt_flags & (RTF_HOST | RTF_CLONING)) == 0) return 0;
    std::string s = str(reinterpret_cast<const struct sockaddr_in6*>(rt_getkey(rt))->sin6_addr);
    if ((rt->rt_flags & RTF_HOST) != 0) {
        s += " host";
    } else if (rt_mask(rt) != nullptr) {
        struct in6_addr m = {};
        // A mask in the routing table can be shorter than a full sockaddr_in6, so only the bytes
        // that sa_len covers are copied and the rest stay zero. The address starts at offset 8: a
        // mask with sa_len 12 yields 4 bytes, which is /32 when they are all ones. A length of 8
        // or less yields /0.
        const size_t n = rt_mask(rt)->sa_len > 8 ? std::min<size_t>(16, rt_mask(rt)->sa_len - 8) : 0;
        memcpy(&m, reinterpret_cast<const uint8_t*>(rt_mask(rt)) + 8, n);
        s += "/" + std::to_string(in6_mask2len(&m, nullptr));
    }
    out->push_back(s);
    return 0;
}
// Sorted, because the walk follows the tree's order. Expected lists have to be sorted the same way
// before they are compared.
std::vector<std::string> routes() {
    std::vector<std::string> out;
    (void)rt_walktree(AF_INET6, collect, &out);
    std::sort(out.begin(), out.end());
    return out;
}

struct test_if {
    // Must stay the first member: test_ioctl casts the ifnet pointer it is given back to test_if.
    struct ifnet ifp;
    // Counts SIOCINITIFADDR requests, which shows how often the address code told the driver about
    // a first address.
    int inits = 0;
};

// The output routine owns the packet it is given, so it has to free it even though nothing is
// sent.
int test_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

// Group additions and removals succeed without any filter to program, so a join fails in these
// tests only when the wrapper above is told to make it fail. Requests not handled here go to
// ifioctl_common.
int test_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    switch (cmd) {
        case SIOCINITIFADDR:
            reinterpret_cast<test_if*>(ifp)->inits++;
            return 0;
        case SIOCADDMULTI:
        case SIOCDELMULTI:
            return 0;
        default:
            return ifioctl_common(ifp, cmd, data);
    }
}

// Allows network socket actions to effective user 0 and defers everything else. Deferring leaves
// the decision to the other listeners, so an ordinary user still ends up with EPERM when adding or
// deleting an address.
int net_root_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_NETWORK_SOCKET && cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW
                                                                                               : KAUTH_RESULT_DEFER;
}

struct In6Addr : ::testing::Test {
    // Runs once per process, since the listener and the two domains are registered and never taken
    // back. A second pass would attach the same domain records again.
    static void once_up() {
        static bool done;
        if (done) return;
        done = true;
        sysctl_init();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, net_root_cb, nullptr);
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        domain_attach(&linkdomain);
        domain_attach(&in6addr_test_domain);
        rt_init();
        ifinit1();
        scope6_init();
    }
    void SetUp() override {
        net_host_setup();
        host::softints_enable(true);
        net_host_random();
        once_up();
        // The tests call in6_control without a socket, so the current credential decides what is
        // permitted. Root is the default for each test, and a test may nest another identity
        // inside a block.
        root = std::make_unique<kauth_test::acting_as>(kauth_test::kRoot);
        // A fixed clock lets tests state expiry times exactly, such as time_second + 300. Tests
        // move it forward by hand.
        time_second = 1000000;
        in6_present = true;
        set_hostname("host.example");
        dad_calls.clear();
        joins_left = -1;
    }
    // Undoes the test in dependency order: addresses first, then leftover prefixes, then the
    // interface and its link address, and the memory last. The checks that follow make a leaked
    // address, route or prefix fail the test that caused it.
    void TearDown() override {
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            test_if* t = *it;
            in6_purgeif(&t->ifp);
            // Prefixes without addresses go with the interface's
            // neighbour-discovery state.
            for (struct nd_prefix* pr = nd_prefix.lh_first, *next; pr != nullptr; pr = next) {
                // The successor is read before prelist_remove takes pr off the list, after which
                // pr may no longer be followed.
                next = pr->ndpr_entry.le_next;
                // A prefix that is still referenced is left alone. It then shows up in the check
                // for an empty prefix list below.
                if (pr->ifp == &t->ifp && pr->refcnt == 0) prelist_remove(pr);
            }
            if_detach(&t->ifp);
            if_free_sadl(&t->ifp);
            delete t;
        }
        made.clear();
        root.reset();
        in6_present = false;
        EXPECT_EQ(in6_ifaddr, nullptr) << "every address removed";
        EXPECT_TRUE(routes().empty()) << ::testing::PrintToString(routes());
        EXPECT_EQ(nd_prefix.lh_first, nullptr) << "every prefix removed";
        scope6_init();
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }

    // hostnamelen leaves out the terminating NUL while the copy includes it, so the kernel sees
    // both a counted and a terminated string.
    static void set_hostname(const char* name) {
        hostnamelen = static_cast<int>(strlen(name));
        memcpy(hostname, name, static_cast<size_t>(hostnamelen) + 1);
    }

    // An interface, not yet up; with lla, an Ethernet one with that
    // factory address.
    test_if* attach(const char* name, const uint8_t* lla = nullptr, uint64_t mtu = 1500,
                    short flags = IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING) {
        // Value initialisation zeroes the whole ifnet before if_attach sees it. The object stays
        // at this address until TearDown deletes it, so tests can hold on to the pointer.
        auto* t = new test_if{};
        // The unit number is the count of interfaces made so far, which keeps names distinct when
        // a test repeats a base name: two calls with "tmr" give tmr0 and tmr1.
        if_initname(&t->ifp, name, static_cast<int>(made.size()));
        t->ifp.if_output = test_output;
        t->ifp.if_ioctl = test_ioctl;
        // The loopback flag takes precedence over a link address. Without either, the type is
        // IFT_OTHER and the interface has no hardware identifier of its own.
        t->ifp.if_type = (flags & IFF_LOOPBACK) != 0 ? IFT_LOOP : lla != nullptr ? IFT_ETHER : IFT_OTHER;
        t->ifp.if_mtu = mtu;
        if_attach(&t->ifp);
        if (lla != nullptr) if_set_sadl(&t->ifp, lla, 6, true);
        t->ifp.if_flags = flags;
        // Assigned directly, so no link event is raised. Tests that want one call
        // if_link_state_change.
        t->ifp.if_link_state = LINK_STATE_UP;
        made.push_back(t);
        return t;
    }
    // Bringing the interface up is what gives it its automatic addresses, so attach alone leaves
    // it without any. The argument is returned so that the two calls can be nested.
    test_if* up(test_if* t) {
        if_up(&t->ifp);
        return t;
    }

    // Lists the addresses in the interface's own order, with link-layer entries skipped.
    // Link-local ones appear with their zone still embedded, for example "fe80:3::1" on interface
    // 3.
    static std::vector<std::string> addrs(const test_if* t) {
        std::vector<std::string> out;
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, &t->ifp) {
            if (ifa->ifa_addr->sa_family == AF_INET6) out.push_back(str(ifatoia6(ifa)->addr.sin6_addr));
        }
        return out;
    }

    // Builds an add request that the caller must free. A negative plen leaves the mask zeroed,
    // which stands for no mask, and the destination stays zeroed unless the caller fills it in,
    // which stands for no peer.
    static struct in6_alias_request* request(const test_if* t, const char* addr, int plen, uint32_t flags = 0,
                                             uint32_t vltime = IN6_LIFETIME_INFINITE,
                                             uint32_t pltime = IN6_LIFETIME_INFINITE) {
        auto* r = static_cast<struct in6_alias_request*>(calloc(1, sizeof(struct in6_alias_request)));
        strncpy(r->name, t->ifp.if_xname, IFNAMSIZ - 1);
        r->addr = sin6(addr);
        if (plen >= 0) r->prefixmask = mask(plen);
        r->flags = flags;
        r->lifetime.valid_time = vltime;
        r->lifetime.pref_time = pltime;
        return r;
    }
    // The request on the heap at its exact size, so a read past it is caught.
    static int add(const test_if* t, const char* addr, int plen, uint32_t flags = 0,
                   uint32_t vltime = IN6_LIFETIME_INFINITE, uint32_t pltime = IN6_LIFETIME_INFINITE) {
        struct in6_alias_request* r = request(t, addr, plen, flags, vltime, pltime);
        const int error = in6_control(nullptr, SIOCAIFADDR_IN6, r, const_cast<struct ifnet*>(&t->ifp));
        free(r);
        return error;
    }
    // Issues a request that carries one address and reads the answer from the same record. The
    // record is copied to out whether or not the call succeeds, so its contents mean something
    // only when 0 is returned.
    static int ifreq(const test_if* t, u_long cmd, const struct sockaddr_in6& a, struct in6_if_request* out = nullptr) {
        auto* r = static_cast<struct in6_if_request*>(calloc(1, sizeof(struct in6_if_request)));
        strncpy(r->name, t->ifp.if_xname, IFNAMSIZ - 1);
        r->u.addr = a;
        const int error = in6_control(nullptr, cmd, r, const_cast<struct ifnet*>(&t->ifp));
        if (out != nullptr) *out = *r;
        free(r);
        return error;
    }
    // The comparison is on the address as the kernel stores it, so a link-local address must be
    // written with its zone in the second group.
    static struct in6_ifaddr* find(const test_if* t, const char* addr) {
        const struct in6_addr a = a6(addr);
        return in6ifa_ifpwithaddr(&t->ifp, &a);
    }
    // Compares formatted text, so p must be spelled the way ip6_sprintf writes it, as in
    // "2001:db8:2::", with the zone embedded for a link-local prefix.
    static struct nd_prefix* prefix_of(const test_if* t, const char* p, int len) {
        for (struct nd_prefix* pr = nd_prefix.lh_first; pr != nullptr; pr = pr->ndpr_entry.le_next) {
            if (pr->ifp == &t->ifp && pr->prefix_len == len && str(pr->prefix.sin6_addr) == p) return pr;
        }
        return nullptr;
    }

    // Interfaces in the order they were attached. The fixture owns them: TearDown deletes them
    // from last to first, and the size supplies the next unit number.
    std::vector<test_if*> made;
    // Held through a pointer so that TearDown can drop the identity at a chosen moment, after the
    // addresses have been purged under it.
    std::unique_ptr<kauth_test::acting_as> root;
};

// ---- Text and masks.

TEST(In6Text, GroupsAreWrittenWithTheFirstZeroRunCompressed) {
    const std::pair<const char*, const char*> cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"fe80::1", "fe80::1"},
        {"1:0:0:1:0:0:0:1", "1::1:0:0:0:1"},  // only the first run
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},  // one zero group stays
        {"0:1:2:3:4:5:6:0", "0:1:2:3:4:5:6:0"},
        {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
        {"2001:db8:0:ab:0:0:0:0", "2001:db8:0:ab::"},
        {"ffff:abcd:12:3:40:500:6000:7", "ffff:abcd:12:3:40:500:6000:7"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(str(a6(in)), out) << in;
}

// Only the distance between calls counts, not where the rotation starts, so earlier users of
// ip6_sprintf do not disturb this test. The first call and the seven in the loop fill eight
// buffers, and the next call wraps round to the first.
TEST(In6Text, EightBuffersRotate) {
    const struct in6_addr one = a6("::1"), two = a6("::2");
    char* first = ip6_sprintf(&one);
    for (int i = 0; i < 7; i++) EXPECT_NE(ip6_sprintf(&two), first);
    EXPECT_STREQ(first, "::1") << "valid for eight calls";
    EXPECT_EQ(ip6_sprintf(&two), first) << "the ninth call reuses it";
    EXPECT_STREQ(first, "::2");
}

TEST(In6Mask, MaskLengths) {
    struct Case {
        // Bytes not listed are zero, since the address is cleared before they are copied in.
        std::vector<uint8_t> bytes;
        int limit;  // bytes looked at, -1 all
        int len;
    };
    // Whole 0xff bytes count 8 each, and the leading ones of the next byte are added: ff ff ff f0
    // is 24 + 4 = 28, and eight ff bytes followed by fe are 64 + 7 = 71. A one bit after the first
    // zero normally makes the mask invalid, reported as -1.
    const Case cases[] = {
        {{0xff, 0xff, 0xff, 0xf0}, -1, 28},
        {{0xff, 0xff, 0xff, 0xf1}, -1, -1},
        {{0xff, 0xff, 0xff, 0x0f}, -1, 24},  // no leading one: its other bits are not examined
        {{0xff, 0xff, 0xff, 0xf0, 0, 0, 1}, -1, -1},
        {{0xff, 0xff, 0xff, 0x00, 0x80}, -1, -1},
        {{}, -1, 0},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -1, 128},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, -1, 71},
        {{0xff, 0xff, 0x00, 0x00, 0x01}, 4, 16},  // the limit ends the check
        {{0xff, 0xff, 0xff}, 2, 16},
    };
    for (const Case& c : cases) {
        struct in6_addr m = {};
        if (!c.bytes.empty()) memcpy(m.s6_addr, c.bytes.data(), c.bytes.size());
        const uint8_t* lim = c.limit < 0 ? nullptr : m.s6_addr + c.limit;
        EXPECT_EQ(in6_mask2len(&m, lim), c.len) << str(m) << " limit " << c.limit;
    }
    for (int len : {0, 1, 7, 8, 28, 64, 127, 128}) {
        // Left uninitialised, so the round trip holds only if in6_prefixlen2mask writes all
        // sixteen bytes, including the zeros past the prefix and the whole address for length 0.
        struct in6_addr m;
        in6_prefixlen2mask(&m, len);
        EXPECT_EQ(in6_mask2len(&m, nullptr), len);
    }
    const struct in6_addr a = a6("2001:db8:1234::"), b = a6("2001:db8:1237::");
    // 0x1234 and 0x1237 differ by binary 11, so 14 bits of the third group agree, and 32 + 14 =
    // 46.
    EXPECT_EQ(in6_matchlen(&a, &b), 46);
    EXPECT_EQ(in6_are_prefix_equal(&a, &b, 46), 1);
    EXPECT_EQ(in6_are_prefix_equal(&a, &b, 47), 0);
    // A length above 128 is refused even when an address is compared with itself.
    EXPECT_EQ(in6_are_prefix_equal(&a, &a, 129), 0);
}

// ---- Scope zones.

TEST_F(In6Addr, ZonesMoveBetweenTheAddressAndTheScopeId) {
    while (made.size() < 3) attach("zn");
    // The explicit zone is the third interface and the default zone set further down is the
    // second, so a result that used the wrong one of the two would not match.
    const u_int idx = made[2]->ifp.if_index;
    char embedded[64];
    snprintf(embedded, sizeof(embedded), "fe80:%x::1", idx);

    // Embedding moves the id into bytes 2 and 3 and clears sin6_scope_id. Recovering reverses both
    // steps, so the zone is held in one place at a time.
    struct sockaddr_in6 s = sin6("fe80::1", idx);
    ASSERT_EQ(sa6_embedscope(&s, 0), 0);
    EXPECT_EQ(str(s.sin6_addr), embedded);
    EXPECT_EQ(s.sin6_scope_id, 0u);
    ASSERT_EQ(sa6_recoverscope(&s), 0);
    EXPECT_EQ(str(s.sin6_addr), "fe80::1");
    EXPECT_EQ(s.sin6_scope_id, idx);

    // The default link zone only when the caller allows it.
    struct sockaddr_in6 g = sin6("ff02::1");
    sid_default.s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL] = made[1]->ifp.if_index;
    // With the second argument 0, a missing zone is not an error: the call succeeds and leaves the
    // address without one. Callers that need a zone have to check for it.
    ASSERT_EQ(sa6_embedscope(&g, 0), 0);
    EXPECT_EQ(str(g.sin6_addr), "ff02::1");
    ASSERT_EQ(sa6_embedscope(&g, 1), 0);
    char gexp[64];
    snprintf(gexp, sizeof(gexp), "ff02:%x::1", made[1]->ifp.if_index);
    EXPECT_EQ(str(g.sin6_addr), gexp);

    // Site and wider scopes are never embedded; their id stays put.
    for (const char* wide : {"ff05::1", "fec0::1", "2001:db8::1"}) {
        // The id passed is that of a real interface, so the address stays unchanged because of its
        // scope and not because the id was unusable.
        struct sockaddr_in6 w = sin6(wide, idx);
        ASSERT_EQ(sa6_embedscope(&w, 1), 0) << wide;
        EXPECT_EQ(str(w.sin6_addr), wide);
        EXPECT_EQ(w.sin6_scope_id, idx) << wide;
    }

    struct sockaddr_in6 bad = sin6("fe80::1", 999);
    EXPECT_EQ(sa6_embedscope(&bad, 0), ENXIO);
    EXPECT_EQ(str(bad.sin6_addr), "fe80::1");
    // 0x3e7 is 999, the same absent interface as above, this time in embedded form.
    struct sockaddr_in6 badrec = sin6("fe80:3e7::1");
    EXPECT_EQ(sa6_recoverscope(&badrec), ENXIO);
}

// Scope values are 1 for interface-local, 2 for link-local, 5 for site-local and 14 for global.
// Multicast scopes outside these, such as 3 and 8, count as 14, and so does fe00::1, which lies
// outside both fe80::/10 and fec0::/10. The loopback address counts as link-local.
TEST_F(In6Addr, ScopesAndSetScope) {
    const std::pair<const char*, int> scopes[] = {
        {"fe80::1", 2}, {"febf::1", 2}, {"fec0::1", 5}, {"fe00::1", 14}, {"ff01::1", 1}, {"ff02::1", 2},
        {"ff05::1", 5}, {"ff08::1", 14}, {"ff03::1", 14}, {"ff0e::1", 14}, {"::1", 2}, {"::", 14},
        {"2001:db8::1", 14},
    };
    for (const auto& [a, scope] : scopes) {
        const struct in6_addr x = a6(a);
        EXPECT_EQ(in6_addrscope(&x), scope) << a;
    }

    test_if* t = attach("ss");
    test_if* lo = attach("lo", nullptr, 33184, IFF_LOOPBACK | IFF_MULTICAST | IFF_RUNNING);
    // Starts at a value that no case expects, so reading 0 afterwards shows that in6_setscope
    // wrote the zone.
    uint32_t zone = 77;
    struct in6_addr site = a6("fec0::1");
    ASSERT_EQ(in6_setscope(&site, &t->ifp, &zone), 0);
    EXPECT_EQ(zone, 0u);
    EXPECT_EQ(str(site), "fec0::1");
    struct in6_zone_ids ids = {};
    ids.s6id_list[IPV6_ADDR_SCOPE_SITELOCAL] = 9;
    ASSERT_EQ(scope6_set(&t->ifp, &ids), 0);
    ASSERT_EQ(in6_setscope(&site, &t->ifp, &zone), 0);
    EXPECT_EQ(zone, 9u) << "the site id, not embedded";
    EXPECT_EQ(str(site), "fec0::1");

    struct in6_addr loop = a6("::1");
    // ::1 is valid only on a loopback interface. Elsewhere the call fails, and on loopback it
    // reports zone 0.
    EXPECT_EQ(in6_setscope(&loop, &t->ifp, &zone), EINVAL);
    EXPECT_EQ(in6_setscope(&loop, &lo->ifp, &zone), 0);
    EXPECT_EQ(zone, 0u);

    // A link zone must name an interface; an interface-local one is the
    // interface itself.
    struct in6_zone_ids bad = {};
    bad.s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL] = 999;
    EXPECT_EQ(scope6_set(&t->ifp, &bad), EINVAL);
    // Cleared first, so that the second rejection can come only from the interface-local entry,
    // which names lo although the ids are being set on t.
    bad = {};
    bad.s6id_list[IPV6_ADDR_SCOPE_INTFACELOCAL] = lo->ifp.if_index;
    EXPECT_EQ(scope6_set(&t->ifp, &bad), EINVAL);

    // The default zones follow the default interface.
    scope6_setdefault(&t->ifp);
    struct in6_zone_ids def;
    ASSERT_EQ(scope6_get_default(&def), 0);
    EXPECT_EQ(def.s6id_list[IPV6_ADDR_SCOPE_INTFACELOCAL], t->ifp.if_index);
    EXPECT_EQ(def.s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL], t->ifp.if_index);
    const struct in6_addr mll = a6("ff02::1"), one = a6("::1");
    EXPECT_EQ(scope6_addr2default(&mll), t->ifp.if_index);
    EXPECT_EQ(scope6_addr2default(&one), 0u) << "the loopback address has no default zone";
    scope6_setdefault(nullptr);
    EXPECT_EQ(scope6_addr2default(&mll), 0u);
    // The site id 9 set earlier is still there: neither the two refused updates nor the change of
    // default zones touched the interface's own ids.
    ASSERT_EQ(scope6_get(&t->ifp, &def), 0);
    EXPECT_EQ(def.s6id_list[IPV6_ADDR_SCOPE_SITELOCAL], 9u);

    struct in6_addr ll = a6("fe80:5::1");
    // The return value tells whether a zone was removed: 1 the first time, 0 once bytes 2 and 3
    // are already clear.
    EXPECT_EQ(in6_clearscope(&ll), 1);
    EXPECT_EQ(str(ll), "fe80::1");
    EXPECT_EQ(in6_clearscope(&ll), 0);
}

// ---- Interface attach.

TEST_F(In6Addr, LinkLocalFromTheModifiedEui64) {
    static constexpr uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    test_if* t = up(attach("eui", mac));
    char expect[64];
    // The identifier is the factory address with bit 0x02 of its first byte flipped and ff:fe put
    // in the middle: 00:11:22:33:44:55 becomes 0211:22ff:fe33:4455, printed without the leading
    // zero.
    snprintf(expect, sizeof(expect), "fe80:%x::211:22ff:fe33:4455", t->ifp.if_index);
    ASSERT_EQ(addrs(t), std::vector<std::string>{expect});
    struct in6_ifaddr* ia = find(t, expect);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(in6_mask2len(&ia->prefixmask.sin6_addr, nullptr), 64);
    // An expiry of 0 stands for an address that never expires.
    EXPECT_EQ(ia->lifetime.expire, 0);
    EXPECT_EQ(ia->ifa.ifa_dstaddr, nullptr) << "no peer on a broadcast interface";
    EXPECT_EQ(t->inits, 1) << "the driver saw its first address";
    char pfx[64];
    snprintf(pfx, sizeof(pfx), "fe80:%x::", t->ifp.if_index);
    EXPECT_NE(prefix_of(t, pfx, 64), nullptr) << "fe80::/64 is on-link";

    // Up again: one link-local is enough.
    if_down(&t->ifp);
    up(t);
    EXPECT_EQ(addrs(t).size(), 1u);
}

// The order of attachment decides the outcome. The first interface comes up while no other has a
// usable link address, so it falls back on the host name. The last one comes up when "uni" is
// attached, and takes its identifier from there.
TEST_F(In6Addr, IdentifierBorrowedOrMadeFromTheHostName) {
    static constexpr uint8_t group_mac[6] = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55};
    static constexpr uint8_t good_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

    // Nothing usable anywhere: the host name's digest, local and individual.
    test_if* lonely = up(attach("grp", group_mac));
    uint8_t d[MD5_DIGEST_LENGTH];
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, hostname, static_cast<uint32_t>(hostnamelen));
    MD5Final(d, &ctx);
    ASSERT_EQ(addrs(lonely).size(), 1u);
    const struct in6_ifaddr* ia = in6ifa_ifpforlinklocal(&lonely->ifp, 0);
    ASSERT_NE(ia, nullptr);
    // The two low bits of the first byte are cleared: 0x02, so that the identifier does not claim
    // to be universal, and 0x01, so that it does not name a group. A digest byte of 0x1b would
    // become 0x18.
    EXPECT_EQ(ia->addr.sin6_addr.s6_addr[8], d[0] & ~0x03);
    EXPECT_EQ(memcmp(&ia->addr.sin6_addr.s6_addr[9], &d[1], 7), 0);

    // With a universal identifier elsewhere, that one is borrowed.
    attach("uni", good_mac);
    // "uni" has only been attached and never brought up, so an interface can lend its identifier
    // without being up.
    test_if* borrower = up(attach("grp", group_mac));
    ia = in6ifa_ifpforlinklocal(&borrower->ifp, 0);
    ASSERT_NE(ia, nullptr);
    static constexpr uint8_t eui[8] = {0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(&ia->addr.sin6_addr.s6_addr[8], eui, 8), 0) << str(ia->addr.sin6_addr);
}

// Covers the link addresses an identifier can be built from and those it cannot. Bit 0x02 of the
// first byte is inverted rather than set, so 0x00 gives 0x02 and 0x02 gives 0x00.
TEST_F(In6Addr, HardwareIdentifierRejectsUnusableAddresses) {
    struct Case {
        uint8_t mac[6];
        int result;
    };
    const Case cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},  // local becomes clear
        {{0x01, 0x11, 0x22, 0x33, 0x44, 0x55}, -1},  // group
        {{0, 0, 0, 0, 0, 0}, -1},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -1},
    };
    for (const Case& c : cases) {
        test_if* t = attach("hw", c.mac);
        struct in6_addr a = {};
        EXPECT_EQ(in6_get_hw_ifid(&t->ifp, &a), c.result);
        if (c.result == 0) { EXPECT_EQ(a.s6_addr[8], c.mac[0] ^ 0x02); }
    }
    test_if* none = attach("nolla");
    struct in6_addr a = {};
    EXPECT_EQ(in6_get_hw_ifid(&none->ifp, &a), -1) << "no link address";
}

TEST_F(In6Addr, SmallMtuGetsNoIpv6) {
    static constexpr uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
    // 1280 bytes is the smallest MTU that IPv6 permits on a link, so the two interfaces sit on
    // either side of that limit.
    test_if* small = up(attach("mtu", mac, 1279));
    test_if* fits = up(attach("mtu", mac, 1280));
    EXPECT_TRUE(addrs(small).empty());
    EXPECT_EQ(addrs(fits).size(), 1u);
    test_if* nomc = up(attach("nomc", mac, 1500, IFF_BROADCAST | IFF_RUNNING));
    EXPECT_TRUE(addrs(nomc).empty()) << "not multicast capable";
}

TEST_F(In6Addr, LargestMtuLeavesLoopbackOut) {
    attach("mtu", nullptr, 1500);
    attach("mtu", nullptr, 9000);
    attach("lo", nullptr, 33184, IFF_LOOPBACK | IFF_MULTICAST | IFF_RUNNING);
    // in6_maxmtu is global and outlives the fixture's interfaces, so the old value is put back.
    // The loopback MTU of 33184 exceeds 9000 and would win if loopback were counted.
    const int saved = in6_maxmtu;
    in6_setmaxmtu();
    EXPECT_EQ(in6_maxmtu, 9000);
    in6_maxmtu = saved;
}

TEST_F(In6Addr, LoopbackGetsTheLoopbackAddressWithoutDetection) {
    test_if* lo = up(attach("lo", nullptr, 33184, IFF_LOOPBACK | IFF_MULTICAST | IFF_RUNNING));
    char ll[64];
    snprintf(ll, sizeof(ll), "fe80:%x::1", lo->ifp.if_index);
    // ::1 is listed before the link-local address, and the comparison depends on that order.
    EXPECT_EQ(addrs(lo), (std::vector<std::string>{"::1", ll}));
    struct in6_ifaddr* ia = find(lo, "::1");
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DETACHED), 0u);
    EXPECT_NE(ia->flags6 & IN6_IFF_NODAD, 0u);
    ASSERT_NE(ia->ifa.ifa_dstaddr, nullptr);
    EXPECT_EQ(str(ifatoia6(&ia->ifa)->dstaddr.sin6_addr), "::1");
    EXPECT_NE(ia->ifa.ifa_flags & IFA_ROUTE, 0u) << "host route to the peer";

    // Updating it keeps the peer route it already has.
    struct in6_alias_request* r = request(lo, "::1", 128, 0, 7200, 7200);
    r->dstaddr = sin6("::1");
    EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &lo->ifp), 0);
    free(r);
    // The same pointer comes back, so the update changed the existing address instead of replacing
    // it.
    ASSERT_EQ(find(lo, "::1"), ia);
    EXPECT_EQ(ia->lifetime.valid_time, 7200u);
    EXPECT_NE(ia->ifa.ifa_flags & IFA_ROUTE, 0u);
}

TEST_F(In6Addr, DetectionStartsForNewAddressesOnARunningLink) {
    test_if* t = up(attach("dad"));
    const struct in6_ifaddr* ll = in6ifa_ifpforlinklocal(&t->ifp, 0);
    ASSERT_NE(ll, nullptr);
    // The link-local address asks for a random delay of at most a second
    // (when attached, and again as the link counts as up).
    ASSERT_FALSE(dad_calls.empty());
    // When attach and link-up each ask for detection, both calls name the same address. The delays
    // are random, so only the bounds of 1 to hz ticks can be checked.
    for (const dad_call& c : dad_calls) {
        EXPECT_EQ(c.ia, ll);
        EXPECT_GE(c.ticks, 1);
        EXPECT_LE(c.ticks, hz);
    }
    dad_calls.clear();

    // A user's address starts at once; an update of it does not again.
    ASSERT_EQ(add(t, "2001:db8::1", 64), 0);
    // One call with a delay of one tick: an address added by request is probed without the random
    // wait that a link-local address gets.
    ASSERT_EQ(dad_calls.size(), 1u);
    EXPECT_EQ(dad_calls[0].ia, find(t, "2001:db8::1"));
    EXPECT_EQ(dad_calls[0].ticks, 1);
    dad_calls.clear();
    ASSERT_EQ(add(t, "2001:db8::1", 64), 0);
    EXPECT_TRUE(dad_calls.empty());

    // An address the kernel makes without detection is usable at once:
    // nothing would ever clear a tentative flag it kept.
    struct in6_alias_request* r = request(t, "2001:db8::3", 64, IN6_IFF_NODAD);
    // Goes to in6_update_ifa directly, because the add request refuses IN6_IFF_NODAD from its
    // callers.
    ASSERT_EQ(in6_update_ifa(&t->ifp, r, nullptr, 0), 0);
    free(r);
    EXPECT_TRUE(dad_calls.empty());
    EXPECT_EQ(find(t, "2001:db8::3")->flags6 & IN6_IFF_TENTATIVE, 0u);

    // Nothing to detect on an interface that is not running, nor on loopback.
    t->ifp.if_flags &= ~IFF_RUNNING;
    ASSERT_EQ(add(t, "2001:db8::2", 64), 0);
    EXPECT_TRUE(dad_calls.empty());
    EXPECT_EQ(find(t, "2001:db8::2")->flags6 & IN6_IFF_TENTATIVE, 0u);
    test_if* lo = up(attach("lo", nullptr, 33184, IFF_LOOPBACK | IFF_MULTICAST | IFF_RUNNING));
    EXPECT_TRUE(dad_calls.empty());
    EXPECT_EQ(find(lo, "::1")->flags6 & IN6_IFF_TENTATIVE, 0u);
}

// ---- Node-information group.

TEST_F(In6Addr, NodeInformationGroupOfTheFirstLabel) {
    test_if* t = attach("ni");
    // The group is formed from the first label only, folded to lower case and preceded by its
    // length byte. The first four digest bytes, 18 38 80 3c, become the low 32 bits of the
    // address, so all three spellings below lead to one group.
    struct sockaddr_in6 g;
    // md5(04 "host") = 1838803c...; names fold to lower case.
    for (const char* name : {"Host.example.com", "host", "HOST."}) {
        ASSERT_EQ(in6_nigroup(&t->ifp, name, static_cast<int>(strlen(name)), &g), 0) << name;
        char expect[64];
        snprintf(expect, sizeof(expect), "ff02:%x::2:1838:803c", t->ifp.if_index);
        EXPECT_EQ(str(g.sin6_addr), expect) << name;
        EXPECT_EQ(g.sin6_len, sizeof(g));
        EXPECT_EQ(g.sin6_scope_id, 0u);
    }
    const std::string label63(63, 'a'), label64(64, 'a');
    EXPECT_EQ(in6_nigroup(&t->ifp, label63.c_str(), 63, &g), 0);
    // The limit applies to the label and not to the whole name: 63 characters pass and 64 fail,
    // even though a dot follows. An empty name and a null pointer are refused as well.
    EXPECT_EQ(in6_nigroup(&t->ifp, (label64 + ".x").c_str(), 66, &g), -1);
    EXPECT_EQ(in6_nigroup(&t->ifp, "host", 0, &g), -1);
    EXPECT_EQ(in6_nigroup(&t->ifp, nullptr, 4, &g), -1);
}

// ---- Temporary identifiers.

TEST_F(In6Addr, TemporaryIdentifierAvoidsIdentifiersInUse) {
    static constexpr uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x57};
    test_if* t = up(attach("tmp", mac));
    uint8_t history[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t base[8] = {0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x57};

    // The first candidate, taken by an address of ours.
    uint8_t seed[16], d[MD5_DIGEST_LENGTH];
    // Repeats the generator's first step: the MD5 of the 8 history bytes followed by the 8
    // identifier bytes, of which the first half is the candidate, with bit 0x02 cleared. Giving
    // that identifier to an address beforehand forces the generator to go on to another.
    memcpy(seed, history, 8);
    memcpy(seed + 8, base, 8);
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, seed, 16);
    MD5Final(d, &ctx);
    d[0] &= ~0x02;
    char taken[64];
    snprintf(taken, sizeof(taken), "2001:db8::%02x%02x:%02x%02x:%02x%02x:%02x%02x", d[0], d[1], d[2], d[3], d[4],
             d[5], d[6], d[7]);
    ASSERT_EQ(add(t, taken, 64), 0);

    uint8_t id[8], again[8];
    uint8_t h2[8];
    memcpy(h2, history, 8);
    // history is both input and output, so the second call below starts from a different value and
    // yields a different identifier.
    ASSERT_EQ(generate_tmp_ifid(history, base, id), 0);
    EXPECT_NE(memcmp(id, d, 8), 0) << "an identifier in use is never chosen";
    EXPECT_EQ(id[0] & 0x02, 0);
    EXPECT_NE(memcmp(history, h2, 8), 0) << "the history moves on";
    ASSERT_EQ(generate_tmp_ifid(history, base, again), 0);
    EXPECT_NE(memcmp(id, again, 8), 0);
}

TEST_F(In6Addr, TemporaryIdentifiersRegenerateOnTheTimer) {
    static constexpr uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x58};
    test_if* used = up(attach("tmr", mac));
    // Has the same link address as the first interface but never asks for an identifier, which is
    // the only difference the timer can act on.
    test_if* unused = up(attach("tmr", mac));
    const uint8_t base[8] = {0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x58};
    uint8_t id[8], first[8];
    ASSERT_EQ(in6_get_tmpifid(&used->ifp, id, base, 0), 0) << "made on demand";
    memcpy(first, id, 8);
    ASSERT_EQ(in6_get_tmpifid(&used->ifp, id, base, 0), 0);
    EXPECT_EQ(memcmp(id, first, 8), 0) << "kept until regenerated";

    callout_init(&in6_tmpaddrtimer_ch, CALLOUT_MPSAFE);
    // The handler is called directly instead of waiting for it. The callout is initialised
    // beforehand and stopped afterwards, so that no pending run reaches into a later test.
    in6_tmpaddrtimer(nullptr);
    callout_stop(&in6_tmpaddrtimer_ch);
    ASSERT_EQ(in6_get_tmpifid(&used->ifp, id, base, 0), 0);
    EXPECT_NE(memcmp(id, first, 8), 0) << "the timer made a new one";
    EXPECT_EQ(id[0] & 0x02, 0);
    const struct nd6_ifdata* ndi = ND_IFINFO(&unused->ifp);
    ASSERT_NE(ndi, nullptr);
    const uint8_t zero[8] = {};
    EXPECT_EQ(memcmp(ndi->tmp_random_ifid, zero, 8), 0) << "an interface that never asked gets none";
}

// ---- Address ioctls.

TEST_F(In6Addr, AddRejectsKernelOwnedFlags) {
    test_if* t = up(attach("flg"));
    // One flag at a time, so each is shown to be refused by itself. The lookup after each refusal
    // checks that no half-made address was left behind.
    for (uint32_t f : {IN6_IFF_TENTATIVE, IN6_IFF_DUPLICATED, IN6_IFF_DETACHED, IN6_IFF_NODAD, IN6_IFF_AUTOCONF}) {
        EXPECT_EQ(add(t, "2001:db8::1", 64, f), EINVAL) << f;
        EXPECT_EQ(find(t, "2001:db8::1"), nullptr);
    }
    EXPECT_EQ(add(t, "2001:db8::1", 64, IN6_IFF_ANYCAST), 0);
    struct in6_if_request r;
    ASSERT_EQ(ifreq(t, SIOCGIFAFLAG_IN6, sin6("2001:db8::1"), &r), 0);
    EXPECT_EQ(r.u.flags6 & IN6_IFF_ANYCAST, static_cast<uint32_t>(IN6_IFF_ANYCAST));
}

TEST_F(In6Addr, SlashSixtyFourMakesASharedPrefixAndSlash128None) {
    test_if* t = up(attach("pfx"));
    ASSERT_EQ(add(t, "2001:db8:1::1", 128), 0);
    EXPECT_EQ(prefix_of(t, "2001:db8:1::", 128), nullptr);
    // An address added with /128 has no prefix entry, so code that follows this pointer has to
    // allow for null.
    EXPECT_EQ(find(t, "2001:db8:1::1")->prefix, nullptr);

    ASSERT_EQ(add(t, "2001:db8:2::1", 64), 0);
    ASSERT_EQ(add(t, "2001:db8:2::2", 64), 0);
    struct nd_prefix* pr = prefix_of(t, "2001:db8:2::", 64);
    ASSERT_NE(pr, nullptr);
    // Each address on the prefix holds one reference. Updating an address must not add another,
    // and deletion brings the count from 2 to 1 and then removes the entry.
    EXPECT_EQ(pr->refcnt, 2);
    EXPECT_EQ(find(t, "2001:db8:2::1")->prefix, pr);
    // An update keeps its count; one without a mask keeps the address's
    // prefix rather than making ::/0.
    ASSERT_EQ(add(t, "2001:db8:2::2", 64), 0);
    EXPECT_EQ(pr->refcnt, 2);
    ASSERT_EQ(add(t, "2001:db8:2::2", -1, 0, 3600, 1800), 0);
    EXPECT_EQ(pr->refcnt, 2);
    EXPECT_EQ(find(t, "2001:db8:2::2")->lifetime.valid_time, 3600u);
    for (struct nd_prefix* p = nd_prefix.lh_first; p != nullptr; p = p->ndpr_entry.le_next)
        EXPECT_NE(p->prefix_len, 0) << str(p->prefix.sin6_addr);

    ASSERT_EQ(ifreq(t, SIOCDIFADDR_IN6, sin6("2001:db8:2::1")), 0);
    // Checks that the entry is still listed before pr is read again. After the second deletion pr
    // may no longer be used, so only the lookup is tested there.
    ASSERT_EQ(prefix_of(t, "2001:db8:2::", 64), pr);
    EXPECT_EQ(pr->refcnt, 1);
    ASSERT_EQ(ifreq(t, SIOCDIFADDR_IN6, sin6("2001:db8:2::2")), 0);
    EXPECT_EQ(prefix_of(t, "2001:db8:2::", 64), nullptr) << "the last address took its prefix along";
    EXPECT_EQ(ifreq(t, SIOCDIFADDR_IN6, sin6("2001:db8:2::2")), EADDRNOTAVAIL);
}

TEST_F(In6Addr, LifetimesAreReportedFromTheLastUpdate) {
    test_if* t = up(attach("lt"));
    const int64_t T = time_second;
    ASSERT_EQ(add(t, "2001:db8::1", 64, 0, 100, 50), 0);
    ASSERT_EQ(add(t, "2001:db8::2", 64), 0);
    struct in6_ifaddr* ia = find(t, "2001:db8::1");
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->lifetime.expire, T + 100);
    ia->lifetime.expire = 5;  // moved by someone since
    ia->lifetime.preferred = 6;
    time_second = T + 30;
    struct in6_if_request r;
    // The stored expiry was set to 5 and the clock moved to T + 30, so T + 100 can come only from
    // the time of the last update plus the valid lifetime. Counting from now would give T + 130.
    for (u_long cmd : {SIOCGIFALIFETIME_IN6, OSIOCGIFALIFETIME_IN6}) {
        ASSERT_EQ(ifreq(t, cmd, sin6("2001:db8::1"), &r), 0);
        EXPECT_EQ(r.u.lifetime.expire, T + 100);
        EXPECT_EQ(r.u.lifetime.preferred, T + 50);
        EXPECT_EQ(r.u.lifetime.valid_time, 100u);
    }
    ASSERT_EQ(ifreq(t, SIOCGIFALIFETIME_IN6, sin6("2001:db8::2"), &r), 0);
    EXPECT_EQ(r.u.lifetime.expire, 0) << "infinite: the stored value";

    // Near the end of time the sum saturates.
    ia->updatetime = INT64_MAX - 10;
    ASSERT_EQ(ifreq(t, SIOCGIFALIFETIME_IN6, sin6("2001:db8::1"), &r), 0);
    // The update time was INT64_MAX - 10, so adding a lifetime of 100 would overflow. The reported
    // expiry stops at the maximum instead of wrapping to a negative time.
    EXPECT_EQ(r.u.lifetime.expire, INT64_MAX);

    EXPECT_EQ(add(t, "2001:db8::3", 64, 0, 100, 200), EINVAL) << "preferred above valid";
}

TEST_F(In6Addr, ZeroValidLifetimeAndPrefixLengthChanges) {
    test_if* t = up(attach("upd"));
    // For a new address, a valid lifetime of 0 succeeds without creating anything. For an existing
    // one it sets the expiry to the present moment and leaves the address in place.
    ASSERT_EQ(add(t, "2001:db8::9", 64, 0, 0, 0), 0);
    EXPECT_EQ(find(t, "2001:db8::9"), nullptr) << "nothing made";

    ASSERT_EQ(add(t, "2001:db8::1", 64, 0, 100, 100), 0);
    // The clock moves on, so an expiry equal to the present can be told from one equal to the time
    // of creation.
    time_second = time_second + 10;
    ASSERT_EQ(add(t, "2001:db8::1", 64, 0, 0, 0), 0);
    struct in6_ifaddr* ia = find(t, "2001:db8::1");
    ASSERT_NE(ia, nullptr) << "an existing address stays";
    EXPECT_EQ(ia->lifetime.expire, time_second);

    const uint32_t flags = ia->flags6;
    const struct in6_lifetimes lt = ia->lifetime;
    // The request differs in prefix length, flags and lifetimes all at once. Since the length is
    // refused, none of the other changes may be applied either, which the saved copies verify.
    EXPECT_EQ(add(t, "2001:db8::1", 48, IN6_IFF_ANYCAST, 500, 500), EINVAL);
    ASSERT_EQ(find(t, "2001:db8::1"), ia);
    EXPECT_EQ(in6_mask2len(&ia->prefixmask.sin6_addr, nullptr), 64);
    EXPECT_EQ(ia->flags6, flags);
    EXPECT_EQ(ia->lifetime.valid_time, lt.valid_time);
    EXPECT_EQ(ia->lifetime.expire, lt.expire);
}

TEST_F(In6Addr, RequestChecks) {
    test_if* t = up(attach("chk"));
    // A destination on a broadcast interface, a mask of 0, a mask longer
    // than a socket address, a new address without one.
    struct in6_alias_request* r = request(t, "2001:db8::1", 128);
    r->dstaddr = sin6("2001:db8::2");
    EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &t->ifp), EINVAL);
    // Each step repairs the previous fault before it introduces the next, so every error has a
    // single cause.
    r->dstaddr = {};
    r->prefixmask = mask(0);
    EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &t->ifp), EINVAL);
    r->prefixmask = mask(64);
    // One more than the 28 bytes of a sockaddr_in6.
    r->prefixmask.sin6_len = 29;
    EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &t->ifp), EINVAL);
    // A missing mask is refused here because the address is new. For an existing address the same
    // request is accepted and keeps the prefix length already set.
    r->prefixmask = {};
    EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &t->ifp), EINVAL);
    r->prefixmask = mask(64);
    r->addr.sin6_family = AF_INET;
    EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &t->ifp), EAFNOSUPPORT);
    free(r);
    EXPECT_EQ(addrs(t).size(), 1u) << "only the link-local";
}

TEST_F(In6Addr, OldAddRequestIsWidened) {
    test_if* t = up(attach("old"));
    auto* r = static_cast<struct in6_alias_request50*>(calloc(1, sizeof(struct in6_alias_request50)));
    strncpy(r->name, t->ifp.if_xname, IFNAMSIZ - 1);
    r->addr = sin6("2001:db8::5");
    r->prefixmask = mask(128);
    r->lifetime.valid_time = 300;
    r->lifetime.pref_time = 200;
    // The older record goes through its own command, and the result must match what the current
    // request produces: both lifetimes stored, and an expiry counted from now.
    ASSERT_EQ(in6_control(nullptr, OSIOCAIFADDR_IN6, r, &t->ifp), 0);
    free(r);
    struct in6_ifaddr* ia = find(t, "2001:db8::5");
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->lifetime.valid_time, 300u);
    EXPECT_EQ(ia->lifetime.pref_time, 200u);
    EXPECT_EQ(ia->lifetime.expire, time_second + 300);
}

TEST_F(In6Addr, QueriesTurnTheZoneBackIntoAScopeId) {
    test_if* t = up(attach("get"));
    const struct in6_ifaddr* ll = in6ifa_ifpforlinklocal(&t->ifp, 0);
    ASSERT_NE(ll, nullptr);
    // The stored address has its zone embedded, while callers use the plain form with the zone in
    // the scope id. The query is built that way, and the answer must come back that way too.
    struct in6_addr plain = ll->addr.sin6_addr;
    in6_clearscope(&plain);
    struct sockaddr_in6 q = sin6("fe80::");
    q.sin6_addr = plain;
    q.sin6_scope_id = t->ifp.if_index;
    struct in6_if_request r;
    ASSERT_EQ(ifreq(t, SIOCGIFADDR_IN6, q, &r), 0);
    EXPECT_EQ(memcmp(&r.u.addr.sin6_addr, &plain, 16), 0);
    EXPECT_EQ(r.u.addr.sin6_scope_id, t->ifp.if_index);
    // Without a scope id the interface's zone is assumed.
    q.sin6_scope_id = 0;
    ASSERT_EQ(ifreq(t, SIOCGIFNETMASK_IN6, q, &r), 0);
    EXPECT_EQ(in6_mask2len(&r.u.addr.sin6_addr, nullptr), 64);
    EXPECT_EQ(ifreq(t, SIOCGIFDSTADDR_IN6, q, &r), EINVAL) << "not point-to-point";
    q.sin6_scope_id = 999;
    EXPECT_EQ(ifreq(t, SIOCGIFADDR_IN6, q, &r), ENXIO);
    EXPECT_EQ(ifreq(t, SIOCGIFADDR_IN6, sin6("2001:db8::77"), &r), EADDRNOTAVAIL);
}

TEST_F(In6Addr, StatisticsBlocksAreCopiedWhole) {
    test_if* t = up(attach("st"));
    struct in6_ifdata* ext = in6_ifdata_of(&t->ifp);
    ASSERT_NE(ext, nullptr);
    // The first and the last counter are set and one between them is left at zero, so a copy that
    // is shifted or too short would show.
    ext->stats[0] = 11;
    ext->stats[IN6_IFSTAT_NCOUNTERS - 1] = 22;
    ext->icmp6_stats[ICMP6_IFSTAT_NCOUNTERS - 1] = 33;
    struct in6_if_request r;
    memset(&r, 0xa5, sizeof(r));
    auto* h = static_cast<struct in6_if_request*>(malloc(sizeof(r)));
    // Filled with a nonzero pattern, so a counter that reads 0 afterwards was really copied and is
    // not left over from the allocation.
    memset(h, 0xa5, sizeof(*h));
    strncpy(h->name, t->ifp.if_xname, IFNAMSIZ);
    ASSERT_EQ(in6_control(nullptr, SIOCGIFSTAT_IN6, h, &t->ifp), 0);
    EXPECT_EQ(h->u.stats[0], 11u);
    EXPECT_EQ(h->u.stats[IN6_IFSTAT_NCOUNTERS - 1], 22u);
    EXPECT_EQ(h->u.stats[1], 0u);
    ASSERT_EQ(in6_control(nullptr, SIOCGIFSTAT_ICMP6, h, &t->ifp), 0);
    EXPECT_EQ(h->u.icmp6_stats[ICMP6_IFSTAT_NCOUNTERS - 1], 33u);
    EXPECT_EQ(h->u.icmp6_stats[0], 0u);
    free(h);
}

TEST_F(In6Addr, UnprivilegedCallersMayOnlyLook) {
    test_if* t = up(attach("prv"));
    ASSERT_EQ(add(t, "2001:db8::1", 64), 0);
    {
        // The identity holds until the end of this block, after which the fixture's root
        // credential applies again to the lookups and to TearDown.
        kauth_test::acting_as user(kauth_test::kUser);
        EXPECT_EQ(add(t, "2001:db8::2", 64), EPERM);
        EXPECT_EQ(ifreq(t, SIOCDIFADDR_IN6, sin6("2001:db8::1")), EPERM);
        struct in6_if_request r;
        EXPECT_EQ(ifreq(t, SIOCGIFADDR_IN6, sin6("2001:db8::1"), &r), 0);
        EXPECT_EQ(ifreq(t, SIOCGIFAFLAG_IN6, sin6("2001:db8::1"), &r), 0);
        EXPECT_EQ(ifreq(t, SIOCGIFALIFETIME_IN6, sin6("2001:db8::1"), &r), 0);
        EXPECT_EQ(ifreq(t, SIOCGIFSTAT_IN6, sin6("2001:db8::1"), &r), 0);
    }
    EXPECT_NE(find(t, "2001:db8::1"), nullptr);
    EXPECT_EQ(find(t, "2001:db8::2"), nullptr);
}

TEST_F(In6Addr, CommandTable) {
    test_if* t = up(attach("cmd"));
    struct Case {
        u_long cmd;
        // When false, in6_control gets a null interface, which covers commands that reach it
        // without one.
        bool with_ifp;
        int error;
    };
    const Case cases[] = {
        {SIOCSIFADDR, true, EOPNOTSUPP},      {SIOCSIFNETMASK, true, EOPNOTSUPP},
        {SIOCGIFADDR_IN6, false, EOPNOTSUPP}, {SIOCSIFPREFIX_IN6, true, EOPNOTSUPP},
        {SIOCSGIFPREFIX_IN6, true, EOPNOTSUPP}, {SIOCSIFADDR_IN6, true, EINVAL},
        {SIOCSIFNETMASK_IN6, true, EINVAL},   {SIOCSIFPHYADDR_IN6, true, ENOTTY},
        {SIOCGIFPSRCADDR_IN6, true, ENOTTY},  {0xc1206999u, true, ENOTTY},
        {SIOCSIFADDRPREF, false, EINVAL},
    };
    for (const Case& c : cases) {
        auto* r = static_cast<struct in6_if_request*>(calloc(1, 512));
        strncpy(r->name, t->ifp.if_xname, IFNAMSIZ - 1);
        EXPECT_EQ(in6_control(nullptr, c.cmd, r, c.with_ifp ? &t->ifp : nullptr), c.error) << std::hex << c.cmd;
        free(r);
    }
}

// Every request of the table with records of exactly their encoded size
// and arbitrary contents: errors, never a read past the record.
TEST_F(In6Addr, ArbitraryRecordsStayInsideTheirSize) {
    test_if* t = up(attach("fuz"));
    static constexpr u_long cmds[] = {
        SIOCSIFADDR_IN6,    SIOCSIFDSTADDR_IN6,   SIOCSIFNETMASK_IN6,    SIOCDIFADDR_IN6,   OSIOCAIFADDR_IN6,
        SIOCAIFADDR_IN6,    SIOCGIFADDR_IN6,      SIOCGIFDSTADDR_IN6,    SIOCGIFNETMASK_IN6, SIOCGIFAFLAG_IN6,
        SIOCGIFALIFETIME_IN6, OSIOCGIFALIFETIME_IN6, SIOCGIFSTAT_IN6,   SIOCGIFSTAT_ICMP6, SIOCSIFPHYADDR_IN6,
        OSIOCSIFPHYADDR_IN6, SIOCGIFPSRCADDR_IN6, SIOCGIFPDSTADDR_IN6,   SIOCALIFADDR,      SIOCGLIFADDR,
        SIOCDLIFADDR,       SIOCSIFPREFIX_IN6,    SIOCAIFPREFIX_IN6,
    };
    // A fixed seed makes every run produce the same bytes, so a failure can be repeated. It is not
    // reset between commands, so each one gets different contents.
    uint32_t seed = 12345;
    for (u_long cmd : cmds) {
        // An ioctl command carries the size of its record in 13 bits starting at bit 16. For
        // example, 0xc1206999 shifted right by 16 is 0xc120, and masking leaves 0x120, or 288
        // bytes. Allocating exactly that much lets a memory checker catch an access past the end.
        const size_t len = (cmd >> 16) & 0x1fff;
        // Pattern 0 is all zeros, 1 all ones, 2 and 3 arbitrary bytes, and 4 and 5 arbitrary bytes
        // with a believable address header on top.
        for (int pattern = 0; pattern < 6; pattern++) {
            auto* r = static_cast<uint8_t*>(malloc(len));
            for (size_t i = 0; i < len; i++) {
                // A linear congruential step. The byte is taken from bits 16 to 23, because the
                // lowest bits of such a generator repeat after very few steps.
                seed = seed * 1103515245u + 12345u;
                r[i] = pattern == 0 ? 0 : pattern == 1 ? 0xff : static_cast<uint8_t>(seed >> 16);
            }
            // Sometimes a plausible address where the requests look for one.
            if (pattern >= 4 && len >= 16 + sizeof(struct sockaddr_in6)) {
                struct sockaddr_in6 a = sin6(pattern == 4 ? "2001:db8::7" : "fe80::7", pattern == 4 ? 0 : 1);
                memcpy(r + 16, &a, 8);  // length, family, port, flow; the address stays arbitrary
                // An alias request's mask header and no kernel flags, so
                // that the lifetimes are read.
                if (len >= 104) {
                    // The offsets follow the layout of an alias request: 16 bytes of name and two
                    // 28-byte addresses put the mask at 72, and the flags follow at 100. That is
                    // why the record must hold at least 104 bytes.
                    const struct sockaddr_in6 m = mask(64);
                    memcpy(r + 72, &m, sizeof(m));
                    memset(r + 100, 0, 4);
                }
            }
            // Overwrites the start of the record last, so the request names a real interface. The
            // name and its NUL fit in these 8 bytes.
            memcpy(r, t->ifp.if_xname, 8);
            (void)in6_control(nullptr, cmd, r, &t->ifp);
            free(r);
        }
    }
    EXPECT_FALSE(addrs(t).empty());
}

TEST_F(In6Addr, GenericAddressRequests) {
    test_if* t = up(attach("gen"));
    const struct in6_ifaddr* ll = in6ifa_ifpforlinklocal(&t->ifp, 0);
    ASSERT_NE(ll, nullptr);
    auto* r = static_cast<struct if_linkaddrreq*>(calloc(1, sizeof(struct if_linkaddrreq)));
    strncpy(r->iflr_name, t->ifp.if_xname, IFNAMSIZ - 1);
    struct sockaddr_in6 p = sin6("2001:db8:7::");
    memcpy(&r->iflr_addr, &p, sizeof(p));
    // With this flag the caller supplies only the prefix, and the address code completes the lower
    // 64 bits itself.
    r->iflr_flags = IFLR_PREFIX;
    r->iflr_prefixlen = 64;
    ASSERT_EQ(in6_control(nullptr, SIOCALIFADDR, r, &t->ifp), 0);
    // The identifier is the link-local address's.
    struct in6_addr want = a6("2001:db8:7::");
    memcpy(&want.s6_addr[8], &ll->addr.sin6_addr.s6_addr[8], 8);
    ASSERT_NE(in6ifa_ifpwithaddr(&t->ifp, &want), nullptr) << str(want);

    // Filled with a pattern, so the all-zero check after the query proves that the peer field was
    // cleared and not merely left alone.
    memset(&r->iflr_dstaddr, 0xee, sizeof(r->iflr_dstaddr));
    r->iflr_dstaddr.ss_family = AF_UNSPEC;
    r->iflr_dstaddr.ss_len = 0;
    ASSERT_EQ(in6_control(nullptr, SIOCGLIFADDR, r, &t->ifp), 0);
    struct sockaddr_in6 got;
    // Copied into a proper sockaddr_in6 instead of being cast, since iflr_addr is generic storage.
    // The query has replaced the prefix in it with the full address, so the prefix must be copied
    // in again before the next requests.
    memcpy(&got, &r->iflr_addr, sizeof(got));
    EXPECT_EQ(str(got.sin6_addr), str(want));
    EXPECT_EQ(r->iflr_prefixlen, 64u);
    const uint8_t zero[128] = {};
    EXPECT_EQ(memcmp(&r->iflr_dstaddr, zero, sizeof(zero)), 0) << "no peer";

    // The prefix must have no bits past its length, and the identifier
    // form at most 64 bits.
    memcpy(&r->iflr_addr, &p, sizeof(p));
    // In 2001:db8:7:: the group 7 lies in bits 32 to 47, past a length of 32, so the prefix is not
    // clean at that length.
    r->iflr_prefixlen = 32;
    r->iflr_flags = IFLR_PREFIX;
    EXPECT_EQ(in6_control(nullptr, SIOCGLIFADDR, r, &t->ifp), EINVAL);
    r->iflr_prefixlen = 80;
    EXPECT_EQ(in6_control(nullptr, SIOCALIFADDR, r, &t->ifp), EINVAL);
    r->iflr_prefixlen = 129;
    EXPECT_EQ(in6_control(nullptr, SIOCDLIFADDR, r, &t->ifp), EINVAL);

    struct sockaddr_in6 full = sin6("2001:db8:7::");
    full.sin6_addr = want;
    memcpy(&r->iflr_addr, &full, sizeof(full));
    // Without the prefix flag the whole address has to match, and this request deletes the address
    // even with a prefix length of 0. Repeating it then finds nothing to delete.
    r->iflr_flags = 0;
    r->iflr_prefixlen = 0;
    memset(&r->iflr_dstaddr, 0, sizeof(r->iflr_dstaddr));
    ASSERT_EQ(in6_control(nullptr, SIOCDLIFADDR, r, &t->ifp), 0);
    EXPECT_EQ(in6ifa_ifpwithaddr(&t->ifp, &want), nullptr);
    EXPECT_EQ(in6_control(nullptr, SIOCDLIFADDR, r, &t->ifp), EADDRNOTAVAIL);
    free(r);
}

TEST_F(In6Addr, AddressRoutesComeAndGo) {
    // Routes to our own addresses go through the loopback interface.
    test_if* lo = attach("lo", nullptr, 33184, IFF_LOOPBACK | IFF_MULTICAST | IFF_RUNNING);
    // lo0ifp is global and is put back at the end, because TearDown deletes the interface it
    // points to meanwhile. That interface is never brought up, so it adds no routes of its own to
    // the expected list.
    struct ifnet* const saved_lo0 = lo0ifp;
    lo0ifp = &lo->ifp;
    test_if* t = up(attach("rt"));
    char ll[64], ff02[64], ff01[64];
    const struct in6_ifaddr* lla = in6ifa_ifpforlinklocal(&t->ifp, 0);
    ASSERT_NE(lla, nullptr);
    snprintf(ll, sizeof(ll), "%s host", str(lla->addr.sin6_addr).c_str());
    // The multicast routes are 32 bits long: 16 for ff02 or ff01 and 16 for the embedded zone.
    // Each interface thus has its own route for the same group range.
    snprintf(ff02, sizeof(ff02), "ff02:%x::/32", t->ifp.if_index);
    snprintf(ff01, sizeof(ff01), "ff01:%x::/32", t->ifp.if_index);
    std::vector<std::string> base = {ff01, ff02, ll};
    std::sort(base.begin(), base.end());
    EXPECT_EQ(routes(), base);

    ASSERT_EQ(add(t, "2001:db8::1", 64), 0);
    std::vector<std::string> more = base;
    more.push_back("2001:db8::1 host");
    std::sort(more.begin(), more.end());
    EXPECT_EQ(routes(), more) << "the loop-back route of the new address";
    ASSERT_EQ(ifreq(t, SIOCDIFADDR_IN6, sin6("2001:db8::1")), 0);
    EXPECT_EQ(routes(), base);
    lo0ifp = saved_lo0;
}

TEST_F(In6Addr, FailedGroupJoinRemovesTheNewAddress) {
    test_if* t = up(attach("grpf"));
    // Solicited-node, all-nodes, node information, interface-local
    // all-nodes: the first, second and fourth are needed, the third is not.
    for (int ok_joins : {0, 1, 3}) {
        // The value is the number of joins let through, so 0, 1 and 3 make the first, second and
        // fourth fail. The wrapper disarms itself after that one failure, so the counter is set
        // again on every pass.
        joins_left = ok_joins;
        EXPECT_EQ(add(t, "2001:db8::1", 64), ENOBUFS) << ok_joins;
        EXPECT_EQ(find(t, "2001:db8::1"), nullptr) << ok_joins;
    }
    joins_left = 2;  // only the node-information group fails
    // Success here means that the error from the third join was dropped, whereas errors from the
    // others reach the caller and undo the address.
    EXPECT_EQ(add(t, "2001:db8::2", 64), 0);
    EXPECT_NE(find(t, "2001:db8::2"), nullptr);
    joins_left = -1;
    EXPECT_EQ(addrs(t).size(), 2u) << "the link-local and the one that made it";
}

TEST_F(In6Addr, PointToPointPeers) {
    test_if* p = up(attach("ptp", nullptr, 1500, IFF_POINTOPOINT | IFF_MULTICAST | IFF_RUNNING));
    struct in6_alias_request* r = request(p, "2001:db8::1", 128);
    r->dstaddr = sin6("2001:db8::2");
    ASSERT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &p->ifp), 0);
    struct in6_ifaddr* ia = find(p, "2001:db8::1");
    ASSERT_NE(ia, nullptr);
    // IFA_ROUTE records that the host route to the peer is installed. The /128 address gets no
    // prefix entry, so this route is what leads to the peer.
    EXPECT_NE(ia->ifa.ifa_flags & IFA_ROUTE, 0u);
    struct in6_if_request q;
    ASSERT_EQ(ifreq(p, SIOCGIFDSTADDR_IN6, sin6("2001:db8::1"), &q), 0);
    EXPECT_EQ(str(q.u.addr.sin6_addr), "2001:db8::2");
    EXPECT_EQ(prefix_of(p, "2001:db8::", 128), nullptr);

    // A new peer moves the host route.
    r->dstaddr = sin6("2001:db8::3");
    // The same request with another destination updates the address in place. The route to the old
    // peer has to go as well, or the table would hold both.
    ASSERT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &p->ifp), 0);
    ASSERT_EQ(ifreq(p, SIOCGIFDSTADDR_IN6, sin6("2001:db8::1"), &q), 0);
    EXPECT_EQ(str(q.u.addr.sin6_addr), "2001:db8::3");
    const std::vector<std::string> rts = routes();
    EXPECT_NE(std::find(rts.begin(), rts.end(), "2001:db8::3 host"), rts.end()) << ::testing::PrintToString(rts);
    EXPECT_EQ(std::find(rts.begin(), rts.end(), "2001:db8::2 host"), rts.end()) << ::testing::PrintToString(rts);

    // A peer needs /128, an IPv6 family, and a scope id matching its zone.
    r->dstaddr = sin6("2001:db8::4");
    r->prefixmask = mask(64);
    EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &p->ifp), EINVAL);
    r->prefixmask = mask(128);
    r->dstaddr.sin6_family = AF_INET;
    EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &p->ifp), EAFNOSUPPORT);
    free(r);
    r = request(p, "2001:db8::9", 128);
    // The destination's scope id names a different interface from the one being configured, so the
    // two zones disagree. The request is refused and no address is made.
    r->dstaddr = sin6("fe80::2", p->ifp.if_index + 1);
    EXPECT_EQ(in6_control(nullptr, SIOCAIFADDR_IN6, r, &p->ifp), EINVAL);
    free(r);
    EXPECT_EQ(find(p, "2001:db8::9"), nullptr);
}

TEST(In6Convert, MappedAddressesAndLocality) {
    struct sockaddr_in sin = {};
    sin.sin_length = sizeof(sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr.s_addr = htonl(0xc0000201);
    struct sockaddr_in6 m;
    // Filled with a nonzero pattern before each conversion, so a field the conversion forgets to
    // write shows up in the comparisons. Going back, this includes the padding of the sockaddr_in.
    memset(&m, 0xee, sizeof(m));
    in6_sin_2_v4mapsin6(&sin, &m);
    EXPECT_EQ(str(m.sin6_addr), "::ffff:c000:201");
    EXPECT_EQ(m.sin6_len, sizeof(m));
    EXPECT_EQ(m.sin6_port, htons(53));
    EXPECT_EQ(m.sin6_flowinfo, 0u);
    EXPECT_EQ(m.sin6_scope_id, 0u);
    struct sockaddr_in back;
    memset(&back, 0xee, sizeof(back));
    in6_sin6_2_sin(&back, &m);
    EXPECT_EQ(memcmp(&back, &sin, sizeof(sin)), 0);

    // In place, the old record freed and a new one stored.
    auto* old = static_cast<struct sockaddr*>(kern_malloc(sizeof(struct sockaddr_in), 0));
    memcpy(old, &sin, sizeof(sin));
    struct sockaddr* nam = old;
    // Takes the address of the pointer, because the larger IPv6 record needs a new allocation and
    // the old one is freed. After this call old must not be used.
    in6_sin_2_v4mapsin6_in_sock(&nam);
    ASSERT_EQ(nam->sa_family, AF_INET6);
    EXPECT_EQ(str(reinterpret_cast<struct sockaddr_in6*>(nam)->sin6_addr), "::ffff:c000:201");
    // The way back needs no new record, since the smaller IPv4 form fits into the IPv6 one. The
    // pointer stays valid and is freed once below.
    in6_sin6_2_sin_in_sock(nam);
    EXPECT_EQ(memcmp(nam, &sin, sizeof(sin)), 0);
    kern_free(nam);

    for (const char* local : {"::1", "fe80::1", "febf::1"}) {
        const struct in6_addr a = a6(local);
        EXPECT_EQ(in6_localaddr(&a), 1) << local;
    }
    const struct in6_addr g = a6("2001:db8::1");
    EXPECT_EQ(in6_localaddr(&g), 0) << "no address of ours covers it";
}

// ---- Link events.

TEST_F(In6Addr, LinkDownDetachesAndUpReattaches) {
    test_if* t = up(attach("lnk"));
    ASSERT_EQ(add(t, "2001:db8::1", 64), 0);
    // Marks every IPv6 address detached, including the link-local one, and clears the tentative
    // flag, since no detection can be running on a dead link.
    if_link_state_change(&t->ifp, LINK_STATE_DOWN);
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, &t->ifp) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        const uint32_t f = ifatoia6(ifa)->flags6;
        EXPECT_NE(f & IN6_IFF_DETACHED, 0u) << str(ifatoia6(ifa)->addr.sin6_addr);
        EXPECT_EQ(f & IN6_IFF_TENTATIVE, 0u);
    }
    // A new address on a dead link waits for it.
    ASSERT_EQ(add(t, "2001:db8::2", 64), 0);
    EXPECT_NE(find(t, "2001:db8::2")->flags6 & IN6_IFF_DETACHED, 0u);
    const struct in6_addr dst = a6("2001:db8::99");
    EXPECT_EQ(in6_ifawithifp(&t->ifp, &dst), nullptr) << "no usable source while detached";

    // Down stopped detection of every address.
    int stops = 0;
    for (const dad_call& c : dad_calls) stops += c.ticks == -1;
    // Two addresses existed when the link went down: the link-local one and 2001:db8::1. The one
    // added later was never being probed, so it adds no stop.
    EXPECT_EQ(stops, 2);

    dad_calls.clear();
    if_link_state_change(&t->ifp, LINK_STATE_UP);
    IFADDR_FOREACH(ifa, &t->ifp) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        EXPECT_EQ(ifatoia6(ifa)->flags6 & IN6_IFF_DETACHED, 0u) << str(ifatoia6(ifa)->addr.sin6_addr);
    }
    // The link-local address and both added ones, so the address made while the link was down is
    // brought back along with the others.
    EXPECT_EQ(addrs(t).size(), 3u);
    // Each address is probed again, after a delay of up to a second.
    ASSERT_EQ(dad_calls.size(), 3u);
    for (const dad_call& c : dad_calls) {
        EXPECT_GE(c.ticks, 1);
        EXPECT_LE(c.ticks, hz);
    }
}

TEST_F(In6Addr, SourceForADestinationPrefersScopeThenMatch) {
    test_if* t = up(attach("src"));
    ASSERT_EQ(add(t, "2001:db8:1::1", 64), 0);
    ASSERT_EQ(add(t, "2001:db8:2::1", 64), 0);
    ASSERT_EQ(add(t, "2001:db8:3::1", 64, IN6_IFF_ANYCAST), 0);
    // As detection would leave them.
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, &t->ifp) {
        if (ifa->ifa_addr->sa_family == AF_INET6) ifatoia6(ifa)->flags6 &= ~IN6_IFF_TENTATIVE;
    }
    const std::pair<const char*, const char*> cases[] = {
        {"2001:db8:2::99", "2001:db8:2::1"},
        {"2001:db8:1::99", "2001:db8:1::1"},
        {"2001:db8:3::99", "2001:db8:2::1"},  // anycast is no source: the longest other match
    };
    for (const auto& [dst, src] : cases) {
        const struct in6_addr d = a6(dst);
        // For 2001:db8:3::99 the third groups 3 and 2 differ only in the last bit, a match of 47
        // bits, while 3 and 1 already differ one bit earlier, at 46. So 2001:db8:2::1 wins once
        // the anycast address is left out.
        const struct in6_ifaddr* ia = in6_ifawithifp(&t->ifp, &d);
        ASSERT_NE(ia, nullptr) << dst;
        EXPECT_EQ(str(ia->addr.sin6_addr), src) << dst;
    }
    const struct in6_addr ll = a6("fe80::5");
    const struct in6_ifaddr* ia = in6_ifawithifp(&t->ifp, &ll);
    ASSERT_NE(ia, nullptr);
    // Three global addresses are present as well, but scope is compared before match length, so
    // the link-local address is chosen.
    EXPECT_TRUE(IN6_IS_ADDR_LINKLOCAL(&ia->addr.sin6_addr)) << "same scope first";
}

}  // namespace
