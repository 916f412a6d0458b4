// The routing socket over the socket layer, with the routing table
// replaced by a small table of the test's own (the doubles below record
// what the requests hand it): the validation of written requests, what
// is echoed to whom, the message records the kernel builds in both
// routing domains, the delivery queue's limit and the sysctl dumps.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/raw_cb.h"
#include "net/route.h"
#include "netinet/in.h"
#include "net/route_msg.h"
#include "net/tests/net_host_setup.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "tests/host/host_kernel.h"

// Sends routing requests through the socket layer and checks the replies byte by byte at fixed
// offsets. A written request passes from sosend into the routing socket and, if accepted, into the
// rtrequest1 below, which logs it and answers from the vector of fake routes; the echo then lies
// in the sockets' receive buffers, where the fixture's read collects it. Notices the kernel starts
// itself wait in one queue per routing domain, so a test calls route_deliver_now or
// compat_50_route_deliver_now before reading them. The fake table and its logs are globals,
// emptied before and after each test.
extern "C" struct domain routedomain;
extern "C" struct domain compat_50_routedomain;

// ---- The routing table's doubles.

namespace {

// The vectors own the bytes that the pointers inside rt refer to. Copying a fake_route would leave
// the copy pointing at the first one's bytes, and resizing a vector may move them, so routes live
// on the heap and are handled by pointer.
struct fake_route {
    struct rtentry rt;
    std::vector<uint8_t> key, mask, gate;
};
// Owns its routes; clear_table deletes them. A get or delete is answered with the last entry,
// whatever destination was asked for.
std::vector<fake_route*> table;
std::vector<int> requests;                 // rtrequest1's request codes
std::vector<std::vector<uint8_t>> dsts;    // and the destinations they got
int get_error = ESRCH;                     // a get that finds no route

// Copies as many bytes as the address's own length byte states, so the log outlives the request's
// buffer. A null address is logged as an empty vector.
std::vector<uint8_t> bytes_of(const struct sockaddr* sa) {
    if (sa == nullptr) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(sa);
    return std::vector<uint8_t>(p, p + sa->sa_len);
}

// Lays out a 16-byte IPv4 socket address: length, family, two port bytes, then the address from
// offset 4 and eight zeros. sin(192, 0, 2, 1) has 192 at byte 4 and 1 at byte 7.
std::vector<uint8_t> sin(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {16, AF_INET, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};
}

struct ifnet test_ifp;
struct ifaddr test_ifa, test_link_ifa;
// A link-level address of 20 bytes: index 7 in bytes 2 and 3, name length 3 in byte 5, and the
// name from byte 8. 20 is a multiple of 4 but not of 8, so it grows to 24 in current messages and
// stays 20 in the old domain's.
std::vector<uint8_t> test_link_sa = {20, AF_LINK, 7, 0, IFT_LOOP, 3, 0, 0, 'l', 'o', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0};
std::vector<uint8_t> test_ifa_sa = sin(192, 0, 2, 1);

// A route of the table: 192.0.2.0/24 through the test interface.
fake_route* make_route() {
    auto* f = new fake_route{};
    f->key = sin(192, 0, 2, 0);
    f->mask = {8, AF_INET, 0, 0, 255, 255, 255, 0};
    f->gate = test_link_sa;
    // The pointers are taken once the vectors have their final contents, since assigning to a
    // vector can move its bytes.
    f->rt._rt_key = reinterpret_cast<struct sockaddr*>(f->key.data());
    // The netmask hangs off the route's first radix node, which is where the kernel's rt_mask
    // looks for it.
    f->rt.rt_nodes[0].rn_mask = f->mask.data();
    f->rt.rt_gateway = reinterpret_cast<struct sockaddr*>(f->gate.data());
    f->rt.rt_flags = RTF_UP | RTF_STATIC;
    // Wider than 32 bits on purpose of the dump test: the message's 32-bit use field keeps the low
    // half, 5.
    f->rt.rt_use = 0x100000005ull;
    f->rt.rt_ifp = &test_ifp;
    f->rt.rt_ifa = &test_ifa;
    f->rt.rt_rmx.rmx_mtu = 1500;
    f->rt.rt_rmx.rmx_hopcount = 2;
    f->rt.rt_rmx.rmx_expire = 77;
    // Differs from the 123 that the get test puts in its request, so the test can tell which of
    // the two values the answer carries.
    f->rt.rt_rmx.rmx_pksent = 9;
    return f;
}

// Frees the routes, so a pointer from make_route is dead once this has run. The logs and the error
// go back to their starting values as well.
void clear_table() {
    for (fake_route* f : table) delete f;
    table.clear();
    requests.clear();
    dsts.clear();
    get_error = ESRCH;
}

// For a routing action arg1 is the request's header, whose byte 3 is the message type. The action
// is tested first because other network actions pass something else in arg1. Deferring leaves the
// decision to the other listeners.
int allow_get_cb(kauth_cred_t, kauth_action_t action, void*, void*, void* arg1, void*, void*) {
    if (action == KAUTH_NETWORK_ROUTE && static_cast<const uint8_t*>(arg1)[3] == RTM_GET) return KA_ALLOW;
    return KA_DEFER;
}
// Allows network actions to effective user 0 and defers for others. With as.set(1000) neither
// listener allows an add, change or delete, which ends in EACCES.
int root_network_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KA_ALLOW : KA_DEFER;
}

}  // namespace

extern "C" {
struct rt_statistics rtstat;

// Registers the listener that opens RTM_GET to ordinary users; without it the get by user 1000
// would be refused instead of reaching the table.
void rt_init(void) { (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, allow_get_cb, nullptr); }

int rtrequest1(int req, struct rt_addrinfo* info, struct rtentry** ret) {
    requests.push_back(req);
    dsts.push_back(bytes_of(info->rti_info[RTAX_DST]));
    switch (req) {
        case RTM_ADD: {
            fake_route* f = make_route();
            table.push_back(f);
            // The reference belongs to the caller, who gives it back through rtfree.
            f->rt.rt_refcnt++;
            if (ret != nullptr) *ret = &f->rt;
            return 0;
        }
        case RTM_GET:
        case RTM_DELETE:
            if (table.empty()) return get_error;
            // A get counts a reference for its caller, a delete does not. The deleted route also
            // stays in the vector, so a test can still look at it after the request.
            if (req == RTM_GET) table.back()->rt.rt_refcnt++;
            if (ret != nullptr) *ret = &table.back()->rt;
            return 0;
        // Other codes succeed and leave ret untouched.
        default:
            return 0;
    }
}
// Just lowers the count and frees nothing, because the vector owns the route. Tests can therefore
// check that the count is back at 0 after a request.
void rtfree(struct rtentry* rt) { rt->rt_refcnt--; }
int rt_getifa(struct rt_addrinfo*) { return 0; }
int rt_setgate(struct rtentry*, const struct sockaddr*) { return 0; }
void rt_settag(struct rtentry*, const struct sockaddr*) {}
struct sockaddr* rt_gettag(struct rtentry* rt) { return rt->rt_tag; }
struct ifaddr* rt_get_ifa(struct rtentry* rt) { return rt->rt_ifa; }
void rt_replace_ifa(struct rtentry* rt, struct ifaddr* ifa) { rt->rt_ifa = ifa; }
struct ifaddr* ifa_ifwithroute(int, const struct sockaddr*, const struct sockaddr*) { return nullptr; }
// What the interface layer asks of the table; no interface is attached here.
void ifafree(struct ifaddr* ifa) { ifa->ifa_refcnt--; }
int rn_refines(const void*, const void*) { return 0; }
int rtinit(struct ifaddr*, int, int) { return 0; }
// The AppleTalk domain's table hook and the route caches of IPv4 and
// AppleTalk output, never used here.
int rt_inithead(void**, int) { return 0; }
struct rtentry* rtcache_validate(const struct route_cache*) { return nullptr; }
struct rtentry* rtcache_update(struct route_cache*, int) { return nullptr; }
struct rtentry* rtcache_lookup2(struct route_cache*, const struct sockaddr*, int, int*) { return nullptr; }
void rtcache_free(struct route_cache*) {}
struct rtentry* rtcache_init(struct route_cache*) { return nullptr; }
int rtcache_setdst(struct route_cache*, const struct sockaddr*) { return 0; }
// The Internet domain's any-address, which its left-out switch file holds.
const struct sockaddr_in in_any = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {0, 0, 0, 0, 0, 0, 0, 0}};
// The interface layer's detach deletes an interface's routes by key.
int rtrequest(int req, const struct sockaddr* dst, const struct sockaddr* gateway, const struct sockaddr* netmask,
              int flags, struct rtentry** ret) {
    // Slots other than the three set below stay null, which stands for an absent address.
    struct rt_addrinfo info;
    memset(&info, 0, sizeof info);
    info.rti_flags = flags;
    info.rti_info[RTAX_DST] = dst;
    info.rti_info[RTAX_GATEWAY] = gateway;
    info.rti_info[RTAX_NETMASK] = netmask;
    return rtrequest1(req, &info, ret);
}
// Routes exist for AF_INET alone, so a dump that walks several families lists each of them once.
// The first non-zero result of f ends the walk and is returned.
int rt_walktree(sa_family_t family, int (*f)(struct rtentry*, void*), void* v) {
    if (family != AF_INET) return 0;
    for (fake_route* r : table) {
        const int error = f(&r->rt, v);
        if (error != 0) return error;
    }
    return 0;
}
}

namespace {

// Family 2 with its longest key, as the IPv4 domain records it.
struct domain inet_like;

// Passes no new value, so the call is a pure read. The name has three parts: address family,
// operation and the operation's argument.
int sysctl_dispatch_rtable(const int* name, u_int namelen, void* oldp, size_t* oldlenp) {
    return route_sysctl_rtable(name, namelen, oldp, oldlenp, nullptr, 0, nullptr, nullptr, nullptr);
}

// One received message as raw bytes. The length is little-endian in bytes 0 and 1, the version is
// byte 2 and the type byte 3, in both domains. For at, the offset plus the size of T must lie
// within b.
struct message {
    std::vector<uint8_t> b;
    uint8_t type() const { return b[3]; }
    uint8_t version() const { return b[2]; }
    uint16_t len() const { return static_cast<uint16_t>(b[0] | b[1] << 8); }
    template <class T>
    T at(size_t off) const {
        // Copying the bytes, rather than casting the pointer, keeps the read valid when the offset
        // is not aligned for T.
        T v;
        memcpy(&v, b.data() + off, sizeof v);
        return v;
    }
};

struct Rtsock : ::testing::Test {
    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        // Google Test runs the suite's set-up again when tests are repeated in one process, but
        // the kernel's start-up and the domain attachments must happen once.
        if (!once) {
            once = true;
            sysctl_init();
            kauth_test::models_up();
            soinit();
            (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, root_network_cb, nullptr);
            inet_like.dom_family = AF_INET;
            inet_like.dom_name = "inet-test";
            // The longest key this family takes: the 16 bytes of sin pass, the 64-byte key of the
            // validation test is refused.
            inet_like.dom_maxrtkey = 16;
            // Offset 4 plus length 4 makes 8 bytes the shortest key that holds the address, so a
            // key of 3 bytes is refused and one of 8 passes.
            inet_like.dom_sa_cmpofs = 4;  // the address, as IPv4's
            inet_like.dom_sa_cmplen = 4;
            domain_attach(&inet_like);
            domain_attach(&routedomain);
            // Makes the interface list a valid empty tail queue by hand. Insertion at the tail
            // writes through tqh_last, which must therefore point at the head's first pointer and
            // not be null.
            ifnet_list.tqh_last = &ifnet_list.tqh_first;
            // The index that the tests expect back in route, address and dump messages; the link
            // address above carries the same 7.
            test_ifp.if_index = 7;
            test_ifp.if_flags = IFF_UP | IFF_LOOPBACK;
            test_ifp.if_dl = &test_link_ifa;
            test_link_ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(test_link_sa.data());
            test_ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(test_ifa_sa.data());
            test_ifa.ifa_ifp = &test_ifp;
        }
    }
    void SetUp() override {
        // curlwp is read from the current cpu, and the socket calls below pass it on, so one must
        // be in place before a socket is opened.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        // Raises the limit on socket buffers so that the queue test can reserve 200000 bytes for
        // receiving.
        ASSERT_EQ(sb_max_set(262144), 0);
        // Back to the superuser, since a test may have ended as another user.
        as.set(0);
        clear_table();
        // Counted before the test opens a socket; TearDown expects the same number again.
        mb0 = pool_cache_outstanding(mb_cache);
    }
    // The order matters. Closing the sockets releases what they still hold and ends their
    // listening; delivering then empties both queues with nobody left to hear. After that the mbuf
    // count can be compared, as a message still held anywhere would show up as a leak.
    void TearDown() override {
        for (struct socket* so : made) (void)soclose(so);
        made.clear();
        route_deliver_now();
        compat_50_route_deliver_now();
        clear_table();
        EXPECT_EQ(route_listeners(), 0);
        EXPECT_EQ(compat_50_route_listeners(), 0);
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }

    // The socket is remembered in made and closed by TearDown, so tests don't close it themselves.
    // proto names the address family to hear, 0 meaning every family.
    struct socket* open(int family = PF_ROUTE, int proto = 0) {
        struct socket* so = nullptr;
        EXPECT_EQ(socreate(family, &so, SOCK_RAW, proto, curlwp, nullptr), 0);
        if (so != nullptr) made.push_back(so);
        return so;
    }
    // Sends the whole message as one piece and returns the request's own error. The const_cast is
    // sound because UIO_WRITE copies out of the buffer, and proc0's address space marks the buffer
    // as the kernel's own memory.
    static int write(struct socket* so, const std::vector<uint8_t>& msg) {
        struct iovec iov = {const_cast<uint8_t*>(msg.data()), msg.size()};
        struct uio uio = {&iov, 1, 0, msg.size(), UIO_WRITE, proc0.p_vmspace};
        return sosend(so, nullptr, &uio, nullptr, nullptr, 0, curlwp);
    }
    // Every message the socket holds, oldest first.
    static std::vector<message> read(struct socket* so) {
        std::vector<message> out;
        solock(so);
        while (so->so_rcv.sb_mb != nullptr) {
            struct mbuf* rec = so->so_rcv.sb_mb;
            message msg;
            for (struct mbuf* m = rec; m != nullptr; m = m->m_next) {
                // Each record starts with the sender's address in an mbuf of its own. Counting it
                // in would shift every offset the tests use.
                if (m->m_type == MT_SONAME) continue;
                // A message can span several mbufs; joining them lets the tests ignore where the
                // breaks fall.
                msg.b.insert(msg.b.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
            }
            out.push_back(msg);
            // Frees the record and moves sb_mb to the next, which is what ends the loop. Reading
            // therefore consumes: a second read returns just what arrived since.
            sbdroprecord(&so->so_rcv);
        }
        sounlock(so);
        return out;
    }

    // A request: header, then the addresses, each padded to 8 bytes.
    static std::vector<uint8_t> request(int type, int addrs, const std::vector<std::vector<uint8_t>>& sas,
                                        int version = 4, int hdr = 120) {
        // Header fields not set here stay zero. Tests patch the ones they need by offset: flags at
        // 8, the mask of metrics to set at 32, and the metrics from 40, with the locks first.
        std::vector<uint8_t> b(static_cast<size_t>(hdr), 0);
        b[2] = static_cast<uint8_t>(version);
        b[3] = static_cast<uint8_t>(type);
        memcpy(&b[12], &addrs, 4);
        const int seqno = 4242;
        memcpy(&b[20], &seqno, 4);
        // The 76-byte header belongs to the old domain, which rounds addresses to 4 bytes.
        const size_t align = hdr == 76 ? 4 : 8;
        for (const auto& sa : sas) {
            b.insert(b.end(), sa.begin(), sa.end());
            // The room follows from the address's length byte, not from the vector's size. Length
            // 20 gives (20 + 7) / 8 * 8 = 24, length 0 gives 8, and {1, 0} takes 8 bytes, of which
            // 6 are added as padding.
            const size_t room = sa.empty() || sa[0] == 0 ? align : (sa[0] + align - 1) / align * align;
            b.resize(b.size() + room - sa.size(), 0);
        }
        // Written last because the length counts the addresses and their padding. A test that
        // resizes the message afterwards has to set it again.
        b[0] = static_cast<uint8_t>(b.size());
        b[1] = static_cast<uint8_t>(b.size() >> 8);
        return b;
    }

    kauth_test::actor as;
    std::vector<struct socket*> made;
    unsigned mb0 = 0;
};

const std::vector<uint8_t> kMask24 = {8, AF_INET, 0, 0, 255, 255, 255, 0};

// Each written request: its error, whether the other listener hears an
// echo, and what reached the routing table.
TEST_F(Rtsock, RequestsAreValidatedBeforeTheTable) {
    const auto dst = sin(192, 0, 2, 0);
    const auto full = request(RTM_GET, RTA_DST | RTA_NETMASK, {dst, kMask24});
    std::vector<uint8_t> long_key(64, 0);
    long_key[0] = 64;
    long_key[1] = AF_INET;
    // full is 120 + 16 + 8 = 144 bytes. Cut to 141, it ends right after a 5-byte mask, with the 3
    // bytes of padding left off. The request is still accepted and reaches the table.
    std::vector<uint8_t> unpadded_mask = full;
    unpadded_mask.resize(120 + 16 + 5);
    unpadded_mask[120 + 16] = 5;  // 255.255.255.0 cut to its first significant byte
    unpadded_mask[0] = static_cast<uint8_t>(unpadded_mask.size());
    // Drops the last 4 of 160 bytes, which are just the padding after the 20-byte gateway. Unlike
    // the unpadded mask, this one is refused.
    std::vector<uint8_t> unpadded_gate = request(RTM_GET, RTA_DST | RTA_GATEWAY, {dst, test_link_sa});
    unpadded_gate.resize(unpadded_gate.size() - 4);
    unpadded_gate[0] = static_cast<uint8_t>(unpadded_gate.size());
    std::vector<uint8_t> bad_family = sin(192, 0, 2, 0);
    bad_family[1] = 35;
    std::vector<uint8_t> gate_family = test_link_sa;
    gate_family[1] = 40;
    // States 152 bytes while 144 are written.
    std::vector<uint8_t> wrong_len = full;
    wrong_len[0] = static_cast<uint8_t>(full.size() + 8);
    std::vector<uint8_t> version3 = request(RTM_GET, RTA_DST | RTA_NETMASK, {dst, kMask24}, 3);
    // The tag's bit is set, but the message ends after the destination.
    std::vector<uint8_t> bit_past_end = request(RTM_GET, RTA_DST | RTA_TAG, {dst});
    const std::vector<uint8_t> key3 = {3, AF_INET, 0}, key8 = {8, AF_INET, 0, 0, 192, 0, 2, 0};
    const std::vector<uint8_t> mask0 = {0, 0}, mask1 = {1, 0};
    const int add_masked = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    // Every case that reaches the table is echoed as well, but not the other way round: a refused
    // version or address is echoed with its error. Too short a message, a wrong length and the two
    // types that are not route requests are not echoed at all.
    const struct {
        const char* what;
        std::vector<uint8_t> msg;
        int error;
        bool echoed;
        bool reaches_table;
    } cases[] = {
        {"shorter than a header", std::vector<uint8_t>(full.begin(), full.begin() + 100), EINVAL, false, false},
        {"length word differs from the bytes written", wrong_len, EINVAL, false, false},
        {"version 3", version3, EPROTONOSUPPORT, true, false},
        {"address bit with nothing left for it", bit_past_end, EINVAL, true, false},
        {"unpadded netmask last", unpadded_mask, ESRCH, true, true},
        {"unpadded gateway last", unpadded_gate, EINVAL, true, false},
        {"no destination", request(RTM_GET, RTA_NETMASK, {kMask24}), EINVAL, true, false},
        {"destination family 35", request(RTM_GET, RTA_DST, {bad_family}), EINVAL, true, false},
        {"gateway family 40", request(RTM_ADD, RTA_DST | RTA_GATEWAY, {dst, gate_family}), EINVAL, true, false},
        {"key longer than the family's", request(RTM_GET, RTA_DST, {long_key}), EINVAL, true, false},
        {"key short of the address", request(RTM_ADD, RTA_DST | RTA_GATEWAY, {key3, test_link_sa}), EINVAL, true,
         false},
        {"key that just holds the address", request(RTM_GET, RTA_DST, {key8}), ESRCH, true, true},
        {"mask of 0 bytes", request(RTM_ADD, add_masked, {dst, test_link_sa, mask0}), EINVAL, true, false},
        {"mask of 1 byte", request(RTM_ADD, add_masked, {dst, test_link_sa, mask1}), EINVAL, true, false},
        {"add without a gateway", request(RTM_ADD, RTA_DST | RTA_NETMASK, {dst, kMask24}), EINVAL, true, false},
        {"unknown type", request(99, RTA_DST, {dst}), EOPNOTSUPP, true, false},
        {"announcement type", request(RTM_IFANNOUNCE, RTA_DST, {dst}), EOPNOTSUPP, false, false},
        {"address type", request(RTM_NEWADDR, RTA_DST, {dst}), EOPNOTSUPP, false, false},
        {"get of a missing route", full, ESRCH, true, true},
    };
    struct socket* writer = open();
    struct socket* other = open();
    // The table is empty throughout, so a get that passes validation ends in ESRCH from
    // rtrequest1. That is how the cases with this error show they got through.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        requests.clear();
        EXPECT_EQ(write(writer, c.msg), c.error);
        EXPECT_EQ(!requests.empty(), c.reaches_table);
        const auto heard = read(other);
        // Reads the writer too, so that both buffers are empty when the next case starts.
        const auto own = read(writer);
        ASSERT_EQ(heard.size(), c.echoed ? 1u : 0u);
        EXPECT_EQ(own.size(), heard.size());
        if (c.echoed) {
            // Offset 24 of the echo holds the error and offset 20 the sequence number, which lets
            // a listener match an answer to its request.
            EXPECT_EQ(heard[0].at<int32_t>(24), c.error);
            EXPECT_EQ(heard[0].at<int32_t>(20), 4242);
            EXPECT_EQ(heard[0].b.size(), heard[0].len());
        }
    }
}

// Adding, changing and deleting are refused to an ordinary user, and the
// refusal is what the echo carries; getting is open to everybody.
TEST_F(Rtsock, OnlyGetIsOpenToOrdinaryUsers) {
    struct socket* writer = open();
    struct socket* other = open();
    // Both sockets were opened as the superuser; the right to change routes is checked at each
    // write, not at opening.
    as.set(1000);
    const auto dst = sin(192, 0, 2, 0);
    EXPECT_EQ(write(writer, request(RTM_ADD, RTA_DST | RTA_GATEWAY | RTA_NETMASK, {dst, test_link_sa, kMask24})),
              EACCES);
    EXPECT_EQ(write(writer, request(RTM_DELETE, RTA_DST | RTA_NETMASK, {dst, kMask24})), EACCES);
    EXPECT_EQ(write(writer, request(RTM_CHANGE, RTA_DST | RTA_NETMASK, {dst, kMask24})), EACCES);
    // The refusals came before the table was asked.
    EXPECT_TRUE(requests.empty());
    auto heard = read(other);
    ASSERT_EQ(heard.size(), 3u);
    for (const auto& m : heard) EXPECT_EQ(m.at<int32_t>(24), EACCES);
    EXPECT_EQ(write(writer, request(RTM_GET, RTA_DST | RTA_NETMASK, {dst, kMask24})), ESRCH);
    EXPECT_EQ(requests.size(), 1u);
    as.set(0);
    EXPECT_EQ(write(writer, request(RTM_ADD, RTA_DST | RTA_GATEWAY | RTA_NETMASK, {dst, test_link_sa, kMask24})), 0);
    heard = read(other);
    // The echo of the failed get comes first, then the one of the add, hence index 1 below.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].at<int32_t>(24), 0);
    EXPECT_EQ(heard[1].at<int32_t>(8) & RTF_DONE, RTF_DONE);
}

// A get that asks for the interface (bits 4 and 5 without addresses) is
// answered with the route's addresses, the interface's link address, the
// interface address and the index; metrics come from the route except
// locks and packets sent.
TEST_F(Rtsock, GetReportsTheRouteAndItsInterface) {
    table.push_back(make_route());
    struct socket* so = open();
    auto req = request(RTM_GET, RTA_DST | RTA_NETMASK | RTA_IFP | RTA_IFA, {sin(192, 0, 2, 9), kMask24});
    const uint64_t locks = 0x5, pksent = 123;
    memcpy(&req[40], &locks, 8);
    // The metrics are ten 8-byte words from offset 40. Packets sent is the last, at 40 + 72 = 112,
    // and ends the 120-byte header.
    memcpy(&req[40 + 72], &pksent, 8);
    ASSERT_EQ(write(so, req), 0);
    const auto got = read(so);
    ASSERT_EQ(got.size(), 1u);
    const message& m = got[0];
    EXPECT_EQ(m.len(), m.b.size());
    EXPECT_EQ(m.version(), 4);
    EXPECT_EQ(m.at<int32_t>(12), RTA_DST | RTA_GATEWAY | RTA_NETMASK | RTA_IFP | RTA_IFA);
    EXPECT_EQ(m.at<uint16_t>(4), 7);
    EXPECT_EQ(m.at<int32_t>(8), RTF_UP | RTF_STATIC | RTF_DONE);
    EXPECT_EQ(m.at<uint64_t>(40), locks);
    EXPECT_EQ(m.at<uint64_t>(48), 1500u);
    EXPECT_EQ(m.at<uint64_t>(56), 2u);
    EXPECT_EQ(m.at<uint64_t>(40 + 64), 77u);
    EXPECT_EQ(m.at<uint64_t>(40 + 72), pksent);
    // dst 16, gateway 20 -> 24, netmask 8, ifp 24, ifa 16.
    ASSERT_EQ(m.b.size(), 120u + 16 + 24 + 8 + 24 + 16);
    // The addresses follow one another from 120: destination to 136, gateway to 156 with padding
    // to 160, netmask to 168, link address to 192 and interface address to 208.
    EXPECT_EQ(std::vector<uint8_t>(m.b.begin() + 120, m.b.begin() + 136), sin(192, 0, 2, 0));
    EXPECT_EQ(std::vector<uint8_t>(m.b.begin() + 136, m.b.begin() + 156), test_link_sa);
    // The gateway's padding must be zero, not leftover memory.
    EXPECT_EQ(std::vector<uint8_t>(m.b.begin() + 156, m.b.begin() + 160), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(std::vector<uint8_t>(m.b.begin() + 160, m.b.begin() + 168), kMask24);
    EXPECT_EQ(std::vector<uint8_t>(m.b.begin() + 192, m.b.begin() + 208), test_ifa_sa);
    // Any other request naming bit 4 without its address is refused.
    EXPECT_EQ(write(so, request(RTM_DELETE, RTA_DST | RTA_IFP, {sin(192, 0, 2, 0)})), EINVAL);
}

// The echo goes to every routing socket but, with use-loopback off, not
// the writer; a lone writer without it hears nothing.  A socket opened
// for family 2 hears only family-2 messages.
TEST_F(Rtsock, EchoesFollowUseLoopbackAndProtocol) {
    struct socket* writer = open();
    const auto req = request(RTM_GET, RTA_DST | RTA_NETMASK, {sin(192, 0, 2, 0), kMask24});
    solock(writer);
    writer->so_options &= ~SO_USE_LOOPBACK;
    sounlock(writer);
    // The writer gets the error from the write itself even when there is no echo to hear.
    EXPECT_EQ(write(writer, req), ESRCH);
    EXPECT_TRUE(read(writer).empty());
    struct socket* other = open();
    struct socket* inet_only = open(PF_ROUTE, AF_INET);
    struct socket* link_only = open(PF_ROUTE, AF_LINK);
    EXPECT_EQ(write(writer, req), ESRCH);
    EXPECT_TRUE(read(writer).empty());
    EXPECT_EQ(read(other).size(), 1u);
    EXPECT_EQ(read(inet_only).size(), 1u);
    EXPECT_TRUE(read(link_only).empty());
    // Family-less notices reach only the sockets that take every family.
    struct ifnet ifp = {};
    memcpy(ifp.if_xname, "lo1", 4);
    rt_ifannouncemsg(&ifp, IFAN_ARRIVAL);
    route_deliver_now();
    // Turning use-loopback off hides just the echoes of the socket's own requests; notices from
    // the kernel still arrive.
    EXPECT_EQ(read(writer).size(), 1u);
    EXPECT_EQ(read(other).size(), 1u);
    EXPECT_TRUE(read(inet_only).empty());
    EXPECT_TRUE(compat_50_route_listeners() == 0);
}

// The kernel's interface and announcement records in both domains.
TEST_F(Rtsock, InterfaceNoticesInBothLayouts) {
    struct socket* so = open();
    struct socket* old = open(PF_OROUTE);
    struct ifnet ifp = {};
    memcpy(ifp.if_xname, "lo1", 4);
    ifp.if_index = 3;
    ifp.if_flags = static_cast<short>(IFF_UP | IFF_MULTICAST);  // negative as a short
    ifp.if_type = IFT_LOOP;
    ifp.if_mtu = 33184;
    // Above 32 bits, so the layouts can be told apart: 64-bit counters show it whole, the 84-byte
    // record keeps the low half, 2.
    ifp.if_ipackets = 0x100000002ull;
    ifp.if_lastchange.tv_sec = 1000;
    ifp.if_lastchange.tv_nsec = 123456789;
    ifp.if_link_state = LINK_STATE_UP;
    rt_ifmsg(&ifp);
    rt_ifannouncemsg(&ifp, IFAN_DEPARTURE);
    // Each domain has its own queue, so both must be delivered before the sockets are read.
    route_deliver_now();
    compat_50_route_deliver_now();
    const auto cur = read(so);
    ASSERT_EQ(cur.size(), 2u);
    EXPECT_EQ(cur[0].type(), RTM_IFINFO);
    EXPECT_EQ(cur[0].b.size(), 152u);
    // The flags widen from a short to 32 bits with their sign, so the expected value is cast to
    // int16_t first.
    EXPECT_EQ(cur[0].at<int32_t>(8), static_cast<int16_t>(IFF_UP | IFF_MULTICAST));
    EXPECT_EQ(cur[0].at<uint16_t>(12), 3);
    EXPECT_EQ(cur[0].b[16], IFT_LOOP);
    EXPECT_EQ(cur[0].at<int32_t>(20), LINK_STATE_UP);
    EXPECT_EQ(cur[0].at<uint64_t>(24), 33184u);
    EXPECT_EQ(cur[0].at<uint64_t>(48), 0x100000002ull);
    EXPECT_EQ(cur[0].at<int64_t>(136), 1000);
    EXPECT_EQ(cur[0].at<int32_t>(144), 123456789);
    EXPECT_EQ(cur[1].type(), RTM_IFANNOUNCE);
    EXPECT_EQ(cur[1].b.size(), 24u);
    EXPECT_EQ(cur[1].at<uint16_t>(4), 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(&cur[1].b[6]), "lo1");
    EXPECT_EQ(cur[1].at<uint16_t>(22), IFAN_DEPARTURE);

    const auto o = read(old);
    // The old domain sends an interface notice in three layouts, of 152, 84 and 144 bytes, and the
    // announcement once, which makes four messages for two calls.
    ASSERT_EQ(o.size(), 4u);
    for (const auto& m : o) {
        EXPECT_EQ(m.version(), 3);
        EXPECT_EQ(m.len(), m.b.size());
    }
    EXPECT_EQ(o[0].type(), RTM_IFINFO);
    EXPECT_EQ(o[0].b.size(), 152u);
    EXPECT_EQ(o[1].type(), RTM_OIFINFO);
    EXPECT_EQ(o[1].b.size(), 84u);
    EXPECT_EQ(o[1].at<uint32_t>(20), 33184u);  // 32-bit fields, no link state
    EXPECT_EQ(o[1].at<uint32_t>(32), 2u);
    EXPECT_EQ(o[1].at<int32_t>(76), 1000);
    // The old layouts give microseconds: 123456789 ns / 1000 is 123456.
    EXPECT_EQ(o[1].at<uint32_t>(80), 123456u);
    EXPECT_EQ(o[2].type(), RTM_OIFINFO50);
    EXPECT_EQ(o[2].b.size(), 144u);
    // Stays 0 although the link is up; the 152-byte layout reports the link state at this offset.
    EXPECT_EQ(o[2].at<int32_t>(20), 0);
    EXPECT_EQ(o[2].at<uint64_t>(24), 33184u);
    EXPECT_EQ(o[2].at<int32_t>(136), 1000);
    EXPECT_EQ(o[2].at<uint32_t>(140), 123456u);
    EXPECT_EQ(o[3].type(), RTM_IFANNOUNCE);
    EXPECT_EQ(o[3].b.size(), 24u);
}

// Addresses take their length rounded to 8 bytes (4 in the old domain),
// 8 (4) for length 0; an address announcement comes before its route's,
// a deletion's after.
TEST_F(Rtsock, AddressPaddingAndAnnouncementOrder) {
    struct socket* so = open();
    struct socket* old = open(PF_OROUTE);
    struct rt_addrinfo info = {};
    const std::vector<uint8_t> dst = sin(198, 51, 100, 1);
    const std::vector<uint8_t> mask3 = {3, AF_INET, 0};
    const std::vector<uint8_t> empty = {0, 0};
    info.rti_info[RTAX_DST] = reinterpret_cast<const struct sockaddr*>(dst.data());
    info.rti_info[RTAX_NETMASK] = reinterpret_cast<const struct sockaddr*>(mask3.data());
    info.rti_info[RTAX_AUTHOR] = reinterpret_cast<const struct sockaddr*>(empty.data());
    // One call feeds both domains. The flags passed are 0, so the RTF_DONE expected below is added
    // on the way, and 17 is the error that must come back at offset 24.
    rt_missmsg(RTM_MISS, &info, 0, 17);
    route_deliver_now();
    compat_50_route_deliver_now();
    auto cur = read(so);
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_EQ(cur[0].b.size(), 120u + 16 + 8 + 8);
    EXPECT_EQ(cur[0].at<int32_t>(12), RTA_DST | RTA_NETMASK | RTA_AUTHOR);
    EXPECT_EQ(cur[0].at<int32_t>(24), 17);
    EXPECT_EQ(cur[0].at<int32_t>(8), RTF_DONE);
    auto o = read(old);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].b.size(), 76u + 16 + 4 + 4);
    EXPECT_EQ(o[0].version(), 3);

    fake_route* r = make_route();
    table.push_back(r);
    for (int cmd : {RTM_ADD, RTM_DELETE}) {
        rt_newaddrmsg(cmd, &test_ifa, 0, &r->rt);
        route_deliver_now();
        compat_50_route_deliver_now();
        cur = read(so);
        ASSERT_EQ(cur.size(), 2u);
        o = read(old);
        ASSERT_EQ(o.size(), 2u);
        if (cmd == RTM_ADD) {
            EXPECT_EQ(cur[0].type(), RTM_NEWADDR);
            EXPECT_EQ(cur[1].type(), RTM_ADD);
        } else {
            EXPECT_EQ(cur[0].type(), RTM_DELETE);
            EXPECT_EQ(cur[1].type(), RTM_DELADDR);
        }
        // Picks the address message whichever place it has, since its layout is the same for an
        // add and a delete.
        const message& a = cur[0].type() == RTM_NEWADDR || cur[0].type() == RTM_DELADDR ? cur[0] : cur[1];
        EXPECT_EQ(a.b.size(), 24u + 24 + 16);  // ifp 20 -> 24, ifa 16
        // test_ifa has no netmask or broadcast address, so just the link and interface addresses
        // are named.
        EXPECT_EQ(a.at<int32_t>(4), RTA_IFP | RTA_IFA);
        EXPECT_EQ(a.at<uint16_t>(16), 7);
        const message& oa = o[0].type() == RTM_NEWADDR || o[0].type() == RTM_DELADDR ? o[0] : o[1];
        EXPECT_EQ(oa.b.size(), 20u + 20 + 16);
    }
}

// 256 messages wait for delivery; more are dropped and counted.
TEST_F(Rtsock, QueueHoldsTwoHundredFiftySix) {
    struct socket* so = open();
    solock(so);
    // The receive buffer must hold all 256 messages with their overhead; otherwise the final count
    // would measure the socket's limit and not the queue's.
    EXPECT_EQ(soreserve(so, 8192, 200000), 0);
    sounlock(so);
    // The counter runs on across tests, so the difference is what counts.
    const int drops0 = route_queue_drops();
    struct ifnet ifp = {};
    memcpy(ifp.if_xname, "lo9", 4);
    // Nothing is delivered during the loop, so of 258 messages the last 2 find the queue full.
    for (int i = 0; i < 258; i++) rt_ifannouncemsg(&ifp, IFAN_ARRIVAL);
    EXPECT_EQ(route_queue_drops() - drops0, 2);
    route_deliver_now();
    EXPECT_EQ(read(so).size(), 256u);
}

// The dumps: sized with no buffer (a tenth more than needed), whole, and
// into a short buffer (what fits, and 12).
TEST_F(Rtsock, DumpsMeasureAndFill) {
    table.push_back(make_route());
    table.push_back(make_route());
    const int mib[] = {0, RTSYSCTL_DUMP, 0};
    size_t len = 0;
    ASSERT_EQ(sysctl_dispatch_rtable(mib, 3, nullptr, &len), 0);
    const size_t one = 120 + 16 + 24 + 8 + 24 + 16;
    // Two records of 208 bytes make 416; the added tenth gives 457 after integer division, leaving
    // room for routes added before the second call.
    EXPECT_EQ(len, 2 * one * 11 / 10);
    // The filler 0xee shows later whether a byte was written.
    std::vector<uint8_t> buf(4096, 0xee);
    len = buf.size();
    ASSERT_EQ(sysctl_dispatch_rtable(mib, 3, buf.data(), &len), 0);
    ASSERT_EQ(len, 2 * one);
    for (size_t at = 0; at < len; at += one) {
        EXPECT_EQ(buf[at] | buf[at + 1] << 8, static_cast<int>(one));
        EXPECT_EQ(buf[at + 3], RTM_GET);
        uint32_t use;
        memcpy(&use, &buf[at + 28], 4);
        EXPECT_EQ(use, 5u);
        uint16_t index;
        memcpy(&index, &buf[at + 4], 2);
        EXPECT_EQ(index, 7);
    }
    // 218 bytes hold one record of 208 but not the next.
    len = one + 10;
    std::fill(buf.begin(), buf.end(), 0xee);
    EXPECT_EQ(sysctl_dispatch_rtable(mib, 3, buf.data(), &len), ENOMEM);
    EXPECT_EQ(len, one);
    // The byte after the first record is untouched, so a record that does not fit is not started.
    EXPECT_EQ(buf[one], 0xee);
    // Neither route has RTF_CLONING, so the filtered dump succeeds with nothing in it.
    const int flags_mib[] = {0, RTSYSCTL_FLAGS, RTF_CLONING};
    len = buf.size();
    ASSERT_EQ(sysctl_dispatch_rtable(flags_mib, 3, buf.data(), &len), 0);
    EXPECT_EQ(len, 0u);
    const int bad[] = {0, 9, 0};
    len = buf.size();
    EXPECT_EQ(sysctl_dispatch_rtable(bad, 3, buf.data(), &len), EINVAL);
    EXPECT_EQ(sysctl_dispatch_rtable(mib, 2, buf.data(), &len), EINVAL);
}

}  // namespace

namespace {

// A change rewrites the flags but keeps up, gateway, host, done and the
// kept bit of the route, sets the named metrics, and takes the locks the
// request names; a change of a network route without its netmask is
// refused with 59, of another key with 3.
TEST_F(Rtsock, ChangeAndLockRewriteTheRoute) {
    fake_route* r = make_route();
    // Of these flags, RTF_CLONING is the one the change must drop; the others are to survive
    // beside the two it asks for.
    r->rt.rt_flags = RTF_UP | RTF_GATEWAY | RTF_MASK | RTF_CLONING;
    r->rt.rt_rmx.rmx_locks = RTV_RTT;
    table.push_back(r);
    struct socket* so = open();
    auto req = request(RTM_CHANGE, RTA_DST | RTA_NETMASK, {sin(192, 0, 2, 0), kMask24});
    const int flags = RTF_STATIC | RTF_BLACKHOLE;
    // Names the metrics to set. Values in the request for metrics not named here are ignored.
    const uint32_t inits = RTV_MTU | RTV_HOPCOUNT;
    const uint64_t mtu = 1280, hops = 4, locks = RTV_MTU;
    memcpy(&req[8], &flags, 4);
    memcpy(&req[32], &inits, 4);
    memcpy(&req[40], &locks, 8);
    memcpy(&req[48], &mtu, 8);
    memcpy(&req[56], &hops, 8);
    ASSERT_EQ(write(so, req), 0);
    EXPECT_EQ(r->rt.rt_flags, RTF_UP | RTF_GATEWAY | RTF_MASK | RTF_STATIC | RTF_BLACKHOLE);
    EXPECT_EQ(r->rt.rt_rmx.rmx_mtu, 1280u);
    EXPECT_EQ(r->rt.rt_rmx.rmx_hopcount, 4u);
    // Only the metrics named in the request can change their lock. RTT is not named and keeps its
    // lock, the MTU is named and locked, and the hop count is named but not locked.
    EXPECT_EQ(r->rt.rt_rmx.rmx_locks, static_cast<uint64_t>(RTV_RTT | RTV_MTU));
    EXPECT_EQ(r->rt.rt_refcnt, 0) << "the looked-up route's reference is dropped";
    // Lock alone: the named bits follow the request's locks word.
    auto lock = request(RTM_LOCK, RTA_DST | RTA_NETMASK, {sin(192, 0, 2, 0), kMask24});
    const uint32_t which = RTV_MTU | RTV_RTT;
    const uint64_t none = 0;
    memcpy(&lock[32], &which, 4);
    memcpy(&lock[40], &none, 8);
    ASSERT_EQ(write(so, lock), 0);
    // Both bits are named while the locks word is 0, so both locks are cleared.
    EXPECT_EQ(r->rt.rt_rmx.rmx_locks, 0u);
    EXPECT_EQ(r->rt.rt_rmx.rmx_mtu, 1280u) << "lock sets no metric";
    EXPECT_EQ(write(so, request(RTM_CHANGE, RTA_DST, {sin(192, 0, 2, 0)})), ETOOMANYREFS);
    EXPECT_EQ(write(so, request(RTM_CHANGE, RTA_DST | RTA_NETMASK, {sin(192, 0, 2, 128), kMask24})), ESRCH);
    const auto echoes = read(so);
    // Four writes give four echoes in the order written; index 2 is the change without a netmask.
    ASSERT_EQ(echoes.size(), 4u);
    EXPECT_EQ(echoes[2].at<int32_t>(24), ETOOMANYREFS);
}

// A delete answers with the route it removed.
TEST_F(Rtsock, DeleteReportsTheRemovedRoute) {
    fake_route* r = make_route();
    table.push_back(r);
    struct socket* so = open();
    ASSERT_EQ(write(so, request(RTM_DELETE, RTA_DST | RTA_NETMASK, {sin(192, 0, 2, 0), kMask24})), 0);
    const auto got = read(so);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type(), RTM_DELETE);
    // The gateway was not in the request, so it comes from the route. The interface's addresses
    // are missing because they were not asked for.
    EXPECT_EQ(got[0].at<int32_t>(12), RTA_DST | RTA_GATEWAY | RTA_NETMASK);
    EXPECT_EQ(got[0].at<int32_t>(8), RTF_UP | RTF_STATIC | RTF_DONE);
    EXPECT_EQ(std::vector<uint8_t>(got[0].b.begin() + 136, got[0].b.begin() + 156), test_link_sa);
    // The delete gave no reference to its caller, so 0 means that whatever was taken for building
    // the answer was given back.
    EXPECT_EQ(r->rt.rt_refcnt, 0);
}

// A wireless event's data follows its announcement header, in a second
// buffer when the first has no room, and the length counts it.
TEST_F(Rtsock, WirelessEventCarriesItsData) {
    struct socket* so = open();
    struct ifnet ifp = {};
    memcpy(ifp.if_xname, "wl0", 4);
    ifp.if_index = 4;
    // 16 bytes fit behind the 24-byte header in one mbuf, while MHLEN bytes plus the header do
    // not, which forces the second buffer.
    std::vector<uint8_t> small(16), big(MHLEN);
    // Each byte differs from its neighbours, so lost or shifted data would show in the comparison.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i + 1);
    std::copy(big.begin(), big.begin() + 16, small.begin());
    rt_ieee80211msg(&ifp, 5, small.data(), small.size());
    rt_ieee80211msg(&ifp, 6, big.data(), big.size());
    // The length passed is larger than big itself, so the message must be dropped on its length
    // before any data is copied.
    rt_ieee80211msg(&ifp, 7, big.data(), MLEN + 1);  // more than one buffer: dropped
    route_deliver_now();
    const auto got = read(so);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const auto& data = i == 0 ? small : big;
        EXPECT_EQ(got[i].type(), RTM_IEEE80211);
        EXPECT_EQ(got[i].len(), 24 + data.size());
        EXPECT_EQ(got[i].b.size(), 24 + data.size());
        // The event number given to the call is returned at offset 22: 5 for the first message, 6
        // for the second.
        EXPECT_EQ(got[i].at<uint16_t>(22), 5 + i);
        EXPECT_EQ(std::vector<uint8_t>(got[i].b.begin() + 24, got[i].b.end()), data);
    }
}

}  // namespace

namespace {

// The release-5.0 domain takes 76-byte requests with 4-byte rounding and
// answers in the same form, its metrics 32-bit with the expiry fourth.
TEST_F(Rtsock, OldDomainRequests) {
    table.push_back(make_route());
    struct socket* so = open(PF_OROUTE);
    // Listens in the current domain to show that the old domain's echoes do not cross over.
    struct socket* cur = open();
    const std::vector<uint8_t> mask = {8, AF_INET, 0, 0, 255, 255, 255, 0};
    auto req = request(RTM_GET, RTA_DST | RTA_NETMASK, {sin(192, 0, 2, 0), mask}, 3, 76);
    ASSERT_EQ(write(so, req), 0);
    auto got = read(so);
    ASSERT_EQ(got.size(), 1u);
    const message& m = got[0];
    EXPECT_EQ(m.version(), 3);
    EXPECT_EQ(m.at<int32_t>(12), RTA_DST | RTA_GATEWAY | RTA_NETMASK);
    // dst 16, gateway 20, netmask 8: no padding at 4-byte rounding.
    EXPECT_EQ(m.b.size(), 76u + 16 + 20 + 8);
    EXPECT_EQ(m.len(), m.b.size());
    EXPECT_EQ(m.at<uint32_t>(40), 1500u);  // MTU
    EXPECT_EQ(m.at<uint32_t>(44), 2u);     // hop count
    EXPECT_EQ(m.at<uint32_t>(48), 77u);    // expiry
    EXPECT_TRUE(read(cur).empty()) << "the current domain hears nothing of it";
    // Version 4 is not this domain's, and 75 bytes are no request.
    EXPECT_EQ(write(so, request(RTM_GET, RTA_DST | RTA_NETMASK, {sin(192, 0, 2, 0), mask}, 4, 76)),
              EPROTONOSUPPORT);
    // One byte short of the old header.
    std::vector<uint8_t> short_req(75, 0);
    short_req[0] = 75;
    short_req[2] = 3;
    short_req[3] = RTM_GET;
    EXPECT_EQ(write(so, short_req), EINVAL);
    got = read(so);
    // Of the two refused writes just the wrong version is echoed; the short one leaves nothing to
    // read.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at<int32_t>(24), EPROTONOSUPPORT);
}

}  // namespace
