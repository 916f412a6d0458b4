// The filter's control side on the host: the object transport for every
// record type, iteration tokens, the rules device's write checks under the
// production security model, rule loading, rule iteration, enable and
// disable on the packet hooks, and the packets the filter makes (resets,
// ICMP errors, fragments), checked byte by byte with sums computed here.
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include <gtest/gtest.h>

#include "net/pfil.h"
#include "net/route.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/tcp.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6.h"
#include "sys/ilist.h"
#include <optional>
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/tests/inet_host_setup.h"
#include "tests/host/host_threads.h"
#include "sys/domain.h"
#include "sys/file.h"
#include "sys/poll.h"

using namespace inet_test;

// IPv6 routing and neighbour output as the filter's IPv6 paths meet them:
// the route and the output are the tests' (linked with --wrap).
namespace {
// While this is null, __wrap_rtalloc1 finds no IPv6 route at all. The IPv6 test sets it and must
// clear it again, because it outlives the test.
struct ifnet* v6_ifp;          // the IPv6 route's interface, when set
// One static entry handed out for each IPv6 lookup. It carries no reference count of its own;
// __wrap_rtfree knows it by its address.
struct rtentry v6_route {};
// Packets given to the IPv6 output, still owned by this list: the test frees them and clears it
// before it counts the next ones.
std::vector<struct mbuf*> v6_sent;
// Arguments of the last ICMPv6 error asked for; -1 means none was.
struct { int type, code, param; } v6_error = {-1, -1, -1};
}  // namespace
extern "C" {
// With the linker's --wrap, calls to rtalloc1 land in __wrap_rtalloc1, and __real_rtalloc1 names
// the function itself. C linkage is needed because the linker matches these plain names.
struct rtentry* __real_rtalloc1(const struct sockaddr* dst, int report);
void __real_rtfree(struct rtentry* rt);
struct rtentry* __wrap_rtalloc1(const struct sockaddr* dst, int report) {
    // Other families still use the real routing table, which the IPv4 routes added by
    // FilterSend::SetUp depend on.
    if (dst->sa_family != AF_INET6) return __real_rtalloc1(dst, report);
    if (v6_ifp == nullptr) return nullptr;
    v6_route.rt_ifp = v6_ifp;
    return &v6_route;
}
void __wrap_rtfree(struct rtentry* rt) {
    // The static entry must stay away from the real function, which would drop a reference nobody
    // took.
    if (rt != &v6_route) __real_rtfree(rt);
}
int __wrap_nd6_output(struct ifnet*, struct ifnet*, struct mbuf* m, const struct sockaddr_in6*, struct rtentry*) {
    // Takes over the packet as the real output would, but keeps it so the test can look at its
    // bytes.
    v6_sent.push_back(m);
    return 0;
}
// With zero from both link MTU queries, the limit the IPv6 test sees is the interface's own
// if_mtu, 1280 there.
uint32_t __wrap_nd6_linkmtu_of(const struct ifnet*) { return 0; }
uint32_t __wrap_nd6_maxmtu_of(const struct ifnet*) { return 0; }
void __wrap_icmp6_error(struct mbuf* m, int type, int code, int param) {
    // Keeps the arguments for the test and then frees the packet, since the caller has given it
    // up.
    v6_error = {type, code, param};
    m_freem(m);
}
}

// The filter parts this program does not build: ip_fil_ctl_doubles.cpp.
extern int ipf_test_checkl4sum_answer;

namespace {

// User memory: below 4 GB, as the 32-bit address slots of the records need.
template <class T = uint8_t>
T* user_alloc(size_t n) {
    // MAP_32BIT keeps the address within 32 bits. The extra page also makes a request for zero
    // elements valid, which mmap would refuse as an empty length; EveryObjectTypeInAndOut may meet
    // types of size zero. Nothing unmaps the memory, so it stays valid until the program ends.
    void* p = mmap(nullptr, n * sizeof(T) + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memset(p, 0, n * sizeof(T));
    return static_cast<T*>(p);
}
uint32_t ua(const void* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    // Without this check the cast below would silently cut a high address and the code under test
    // would read some other place.
    EXPECT_LT(v, 0x100000000ull);
    return static_cast<uint32_t>(v);
}

// Fields not named here are zero. The revision defaults to the current one; passing an older
// number sends the record through the layout conversions, and passing a type that differs from the
// command's exercises the type check.
ipf_obj header(int type, uint32_t size, const void* ptr, uint32_t rev = IPFILTER_VERSION) {
    ipf_obj o{};
    o.ipfo_rev = rev;
    o.ipfo_size = size;
    o.ipfo_ptr = ua(ptr);
    o.ipfo_type = type;
    return o;
}

// The base of a rule record with its names area.
struct RuleRec {
    // Owns the record. Pointers from w() go stale if this vector is ever resized, so w() works out
    // the address anew on each call.
    std::vector<uint8_t> bytes;
    ipf_rule_wire* w() { return reinterpret_cast<ipf_rule_wire*>(bytes.data()); }
    // Lays the names out from offset 400, each with its terminating zero, and refers to them by
    // their offset in that area. For {"g1"} the names take 3 bytes, 403 is below the minimum, and
    // the record is 408 bytes with "g1" at offset 0.
    explicit RuleRec(uint32_t flags, uint32_t collect = 0, const std::vector<std::string>& names = {}) {
        size_t nl = 0;
        for (const auto& n : names) nl += n.size() + 1;
        bytes.assign(std::max<size_t>(408, 400 + nl), 0);
        ipf_rule_wire* r = w();
        // fr_size covers the names too, and fr_namelen counts their terminators; RuleChecks shows
        // that a size or name length that does not fit is refused with 153.
        r->fr_size = static_cast<int32_t>(bytes.size());
        r->fr_namelen = static_cast<int32_t>(nl);
        r->fr_flags = flags;
        r->fr_collect = collect;
        // Offset 0 is a real name, so "no name" has to be -1. Left at zero, these fields would all
        // point at the first name, or at an empty one.
        r->fr_group = r->fr_grhead = r->fr_icmphead = -1;
        for (int& i : r->fr_ifnames) i = -1;
        r->fr_tifs[0].fd_name = r->fr_tifs[1].fd_name = r->fr_dif.fd_name = -1;
        size_t at = 400;
        for (const auto& n : names) {
            // The extra byte copies the terminator, which separates a name from the next.
            memcpy(&bytes[at], n.c_str(), n.size() + 1);
            at += n.size() + 1;
        }
    }
};

// Fixture around the one global filter instance, ipfmain. The instance lives through the whole
// program, so what a test leaves in it (rules, tokens, active set, flags) would reach the next
// one; TearDown clears the common part and tests restore the rest themselves.
class FilterCtl : public MbufCount {
protected:
    // Runs once for FilterCtl and once more for FilterSend, which inherits it. The security model
    // is set up afresh each time, while the part behind `once` may run only a single time in the
    // program.
    static void SetUpTestSuite() {
        host::threads_reset();
        net_host_setup();
        setup();
        // The production superuser model decides the firewall requests.
        kauth_test::models_down();
        // The models are taken down first, so that the superuser model alone answers the
        // authorization requests.
        secmodel_suser_init();
        secmodel_suser_start();
        static bool once;
        if (once) return;
        once = true;
        net_host_random();
        domain_attach(&inetdomain);
        rt_init();
        ASSERT_NE(ipf_create_all(&ipfmain), nullptr);
        // The heads are looked up by address family, passed as a pointer-sized key. They are
        // created only when absent, and have to exist before a test enables the filter, because
        // that is where its hooks go.
        if (pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void*>(AF_INET)) == nullptr)
            pfil_head_create(PFIL_TYPE_AF, reinterpret_cast<void*>(AF_INET));
        if (pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void*>(AF_INET6)) == nullptr)
            pfil_head_create(PFIL_TYPE_AF, reinterpret_cast<void*>(AF_INET6));
    }
    void SetUp() override {
        MbufCount::SetUp();
        softc = &ipfmain;
        // Root is in force for the whole test, including the disable in TearDown. A test that
        // drops it must put it back before it ends.
        root.emplace(kauth_test::kRoot);
    }
    void TearDown() override {
        // The disable needs root and takes the packet hooks off again, so it comes before the
        // flushes and before root.reset().
        if (softc->running == 1) {
            EXPECT_EQ(ioctl0(IPFC_ENABLE, 0), 0);
        }
        (void)ipf_flush(softc, 0, 0x400c000);
        (void)ipf_flush(softc, 0, 0xc000);
        // Tokens may still hold references to rules the flushes above took off their lists;
        // dropping the tokens releases those.
        ipf_token_flush(softc);
        // SWAPSET may have left the other set active, and the tests expect to begin with set 0.
        softc->active = 0;
        root.reset();
        MbufCount::TearDown();
    }
    // A command on minor 0 with an int argument.
    int ioctl0(unsigned long cmd, int v, int mode = FREAD | FWRITE) {
        // The command may write its answer through the pointer. It goes into this copy and is
        // lost, so a test that wants the answer calls ipfioctl itself.
        int arg = v;
        return ipfioctl(devsw_dev(IPL_MAJOR, 0), cmd, &arg, mode, curlwp);
    }
    // Loads through the rules device's own handler, past the checks of ipfioctl, which is why rule
    // tests work with the filter disabled. Each call copies the record to fresh user memory, so
    // whatever the command writes back leaves `r` as it was and the same record can be sent again.
    int load(unsigned long cmd, RuleRec& r, int mode = FREAD | FWRITE) {
        uint8_t* u = user_alloc(r.bytes.size());
        memcpy(u, r.bytes.data(), r.bytes.size());
        ipf_obj o = header(IPFOBJ_RULE, static_cast<uint32_t>(r.bytes.size()), u);
        return ipf_ipf_ioctl(softc, &o, cmd, mode, 0, curlwp);
    }
    // The collect numbers and log tags of the inbound list of set 0, in order.
    std::vector<uint32_t> tags(int dir = 0, int set = 0) {
        // Follows the main list only; rules of a group hang off the group and do not show here.
        std::vector<uint32_t> v;
        for (ipf_rule* r = softc->rules[dir][set]; r != nullptr; r = r->fr_next) v.push_back(r->fr_logtag);
        return v;
    }
    ipf_main_soft* softc = nullptr;
    std::optional<kauth_test::acting_as> root;
};

// ---- Transport.

TEST_F(FilterCtl, EveryObjectTypeInAndOut) {
    // Driven by the table itself, so a new object type is covered as soon as the table has it.
    for (int type = 0; type < IPFOBJ_COUNT; type++) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        const ipf_objsz& t = ipf_objbytes[type];
        const uint32_t size = t.size;
        uint8_t* u = user_alloc(size + 64);
        // A pattern that depends on both position and type: type 3 starts 3, 10, 17. A copy from
        // the wrong offset or of the wrong record would not compare equal.
        for (uint32_t i = 0; i < size; i++) u[i] = static_cast<uint8_t>(i * 7 + type);
        // The 64 spare bytes of 0xee show a copy that runs past the record.
        std::vector<uint8_t> k(size + 64, 0xee);
        // Types with a minimum version are sent with exactly that version, the oldest one taken
        // without a layout conversion.
        ipf_obj o = header(type, size, u, t.minver == 0 ? IPFILTER_VERSION : t.minver);
        ASSERT_EQ(ipf_inobj(softc, &o, nullptr, k.data(), type), 0);
        EXPECT_EQ(memcmp(k.data(), u, size), 0);
        EXPECT_EQ(k[size], 0xee) << "only the table's size is copied";
        // A wrong size: exact for fixed types, at least the size for variable ones.
        ipf_obj bad = o;
        // A variable type accepts a larger record, so only one byte too few is wrong there; a
        // fixed type must match exactly, so one byte too many will do.
        bad.ipfo_size = t.variable ? size - 1 : size + 1;
        // For a variable type of size 0 the unsigned size - 1 wraps to 0xffffffff, which is not
        // too small, so there is no wrong size to try.
        if (!(t.variable && size == 0)) {
            softc->last_error = 0;
            EXPECT_EQ(ipf_inobj(softc, &bad, nullptr, k.data(), type), EINVAL);
            // The errno is the same for both kinds; the number in last_error tells which check
            // refused.
            EXPECT_EQ(softc->last_error, t.variable ? 51 : 52);
            EXPECT_EQ(ipf_outobj(softc, &bad, k.data(), type), EINVAL);
            EXPECT_EQ(softc->last_error, t.variable ? 69 : 70);
            EXPECT_EQ(ipf_outobjk(softc, &bad, k.data()), EINVAL);
            EXPECT_EQ(softc->last_error, t.variable ? 148 : 149);
        }
        if (t.variable) {
            // A larger record is fine; the table's size comes in.
            bad.ipfo_size = size + 16;
            // The first call takes the table's size even though the header offers 16 bytes more.
            // The second takes the size passed by its caller: the 16 bytes beyond the pattern are
            // zero in user memory and held 0xee in `k`, so the comparison proves they were copied.
            EXPECT_EQ(ipf_inobj(softc, &bad, nullptr, k.data(), type), 0);
            EXPECT_EQ(ipf_inobjsz(softc, &o, k.data(), type, static_cast<int>(size + 16)), 0);
            EXPECT_EQ(memcmp(k.data(), u, size + 16), 0);
        } else {
            // The calls with an explicit size serve variable types only; a fixed one is refused
            // even when the size is right.
            EXPECT_EQ(ipf_inobjsz(softc, &o, k.data(), type, static_cast<int>(size)), EINVAL);
            EXPECT_EQ(softc->last_error, 57);
        }
        // The header's type must be the command's.
        EXPECT_EQ(ipf_inobj(softc, &o, nullptr, k.data(), (type + 1) % IPFOBJ_COUNT), EINVAL);
        // The modulo turns the last type's neighbour into type 0, so the mismatching type is
        // itself in range and it is the comparison with the header that fails.
        EXPECT_EQ(softc->last_error, 50);
        EXPECT_EQ(ipf_outobj(softc, &o, k.data(), (type + 1) % IPFOBJ_COUNT), EINVAL);
        EXPECT_EQ(softc->last_error, 68);
        // Out again, to a fresh user record.
        uint8_t* back = user_alloc(size + 64);
        // Marks the first byte behind the user record, which the copy out must leave alone.
        back[size] = 0x5a;
        ipf_obj ob = header(type, size, back, o.ipfo_rev);
        ASSERT_EQ(ipf_outobj(softc, &ob, u, type), 0);
        EXPECT_EQ(memcmp(back, u, size), 0);
        EXPECT_EQ(back[size], 0x5a);
        EXPECT_EQ(ipf_outobjsz(softc, &ob, u, type, static_cast<int>(size)), t.variable ? 0 : EINVAL);
        if (!t.variable) {
            EXPECT_EQ(softc->last_error, 146);
        }
        // A user address that faults: EFAULT.
        if (size > 0) {
            // Address 16 lies in the first page, which is not mapped. With a size of zero nothing
            // would be copied and no fault could arise, hence the condition above.
            ipf_obj f = o;
            f.ipfo_ptr = 16;
            EXPECT_EQ(ipf_inobj(softc, &f, nullptr, k.data(), type), EFAULT);
            EXPECT_EQ(softc->last_error, 55);
            EXPECT_EQ(ipf_outobj(softc, &f, k.data(), type), EFAULT);
            EXPECT_EQ(softc->last_error, 73);
            EXPECT_EQ(ipf_outobjk(softc, &f, k.data()), EFAULT);
            EXPECT_EQ(softc->last_error, 150);
            // For a fixed type these two would stop at the variable-type check with EINVAL and
            // never reach the copy.
            if (t.variable) {
                EXPECT_EQ(ipf_inobjsz(softc, &f, k.data(), type, static_cast<int>(size)), EFAULT);
                EXPECT_EQ(softc->last_error, 61);
                EXPECT_EQ(ipf_outobjsz(softc, &f, k.data(), type, static_cast<int>(size)), EFAULT);
                EXPECT_EQ(softc->last_error, 66);
            }
        }
    }
}

TEST_F(FilterCtl, TypesOutOfRangeAndOlderVersions) {
    uint8_t* u = user_alloc(1024);
    uint8_t k[1024];
    // Type 23 is past the end of the table and -1, used in the last row, is before its start; both
    // must be refused before the table is indexed.
    ipf_obj o = header(23, 8, u);
    struct {
        int got, last;
    } rows[] = {
        {ipf_inobj(softc, &o, nullptr, k, 23), 49},   {ipf_inobjsz(softc, &o, k, 23, 8), 56},
        {ipf_outobj(softc, &o, k, 23), 67},           {ipf_outobjsz(softc, &o, k, 23, 8), 62},
        {ipf_outobjk(softc, &o, k), 147},             {ipf_inobj(softc, &o, nullptr, k, -1), 49},
    };
    // The six calls ran while the array was being built, so by now last_error holds only the
    // number of the last one.
    for (auto& r : rows) {
        EXPECT_EQ(r.got, EINVAL);
    }
    // Each call sets its own number: check them one at a time.
    EXPECT_EQ(ipf_inobjsz(softc, &o, k, 23, 8), EINVAL);
    EXPECT_EQ(softc->last_error, 56);
    EXPECT_EQ(ipf_outobjk(softc, &o, k), EINVAL);
    EXPECT_EQ(softc->last_error, 147);
    // Both types are in range here, but the header says rule and the command asks for a status
    // record.
    ipf_obj h = header(IPFOBJ_RULE, 408, u);
    EXPECT_EQ(ipf_inobjsz(softc, &h, k, IPFOBJ_STATUS, 820), EINVAL);
    EXPECT_EQ(softc->last_error, 58);
    EXPECT_EQ(ipf_outobjsz(softc, &h, k, IPFOBJ_STATUS, 820), EINVAL);
    EXPECT_EQ(softc->last_error, 63);
    // Below the table's minimum version the record goes to the conversions,
    // which have no older layout of a NAT lookup.
    ipf_obj old = header(IPFOBJ_NATLOOKUP, 64, u, 4010000);
    EXPECT_EQ(ipf_inobj(softc, &old, nullptr, k, IPFOBJ_NATLOOKUP), EINVAL);
    // The incoming and outgoing conversions report with numbers of their own, so the direction
    // that failed can be told apart.
    EXPECT_EQ(softc->last_error, 140000);
    EXPECT_EQ(ipf_outobj(softc, &old, k, IPFOBJ_NATLOOKUP), EINVAL);
    EXPECT_EQ(softc->last_error, 140042);
}

TEST_F(FilterCtl, PointersThroughRecordsAndLockWords) {
    uint8_t* u = user_alloc(64);
    // These two functions take the address of a 32-bit slot that holds the user address, as it
    // sits in a record, and not the user address itself.
    uint32_t slot = ua(u);
    uint8_t k[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(copyoutptr(softc, k, &slot, sizeof k), 0);
    EXPECT_EQ(memcmp(u, k, 8), 0);
    uint8_t in[8] = {};
    ASSERT_EQ(copyinptr(softc, &slot, in, sizeof in), 0);
    EXPECT_EQ(memcmp(in, k, 8), 0);
    // Address 8 is in the unmapped first page, so both directions fault, each with its own number.
    uint32_t badslot = 8;
    EXPECT_EQ(copyinptr(softc, &badslot, in, 8), EFAULT);
    EXPECT_EQ(softc->last_error, 3);
    EXPECT_EQ(copyoutptr(softc, k, &badslot, 8), EFAULT);
    EXPECT_EQ(softc->last_error, 4);
    // The call exchanges the two words: the lock takes the 9, and the caller gets the previous 5
    // back to restore later.
    int lockword = 5, arg = 9;
    EXPECT_EQ(ipf_lock(&arg, &lockword), 0);
    EXPECT_EQ(lockword, 9);
    EXPECT_EQ(arg, 5);
}

// ---- Tokens.

TEST_F(FilterCtl, TokensPerCallerTypeAndUser) {
    // Only the addresses of these two matter; they stand for two different callers.
    int a, b;
    // A token is found by type, user and caller together. The first lookup creates it; changing
    // just the type (u) or just the caller (v) gives another one.
    ipf_token* t = ipf_token_find(softc, 16, 1000, &a);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ipt_ref, 2) << "one for the list, one for the caller";
    // A token lives 20 ticks from its lookup; the expiry at the end of this test relies on that.
    EXPECT_EQ(t->ipt_die, softc->ticks + 20);
    ipf_token* u = ipf_token_find(softc, 17, 1000, &a);
    ipf_token* v = ipf_token_find(softc, 16, 1000, &b);
    ASSERT_NE(u, t);
    ASSERT_NE(v, t);
    {
        // References are dropped with the token lock held for writing. The scope releases the lock
        // before the next ipf_token_find. Each call gives back the caller's reference and leaves
        // the list's, so the tokens stay findable.
        rw_guard g(&softc->tokens_lock, RW_WRITER);
        ipf_token_deref(softc, t);
        ipf_token_deref(softc, u);
        ipf_token_deref(softc, v);
    }
    // Found again, it moves to the tail.
    EXPECT_EQ(ipf_token_find(softc, 16, 1000, &a), t);
    // tokens_tail holds the address of the last token's next pointer, so being equal to
    // &t->ipt_next means that `t` is last.
    EXPECT_EQ(softc->tokens_tail, &t->ipt_next);
    // Completion does not remove the token. It stays listed and makes lookups return null until it
    // is deleted, which is why the first ipf_token_del below still succeeds and only the second
    // gives ESRCH.
    ipf_token_mark_complete(t);
    {
        rw_guard g(&softc->tokens_lock, RW_WRITER);
        // Returns the reference the second lookup took, as every successful ipf_token_find adds
        // one.
        ipf_token_deref(softc, t);
    }
    EXPECT_EQ(ipf_token_find(softc, 16, 1000, &a), nullptr) << "a complete iteration gives no token";
    EXPECT_EQ(ipf_token_del(softc, 16, 1000, &a), 0);
    EXPECT_EQ(ipf_token_del(softc, 16, 1000, &a), ESRCH);
    EXPECT_EQ(softc->last_error, 82);
    // Expiry: 20 ticks on, the remaining tokens go.
    softc->ticks += 21;
    // The tokens `u` and `v` were given 20 ticks at most and 21 have passed, so both go; `t` was
    // deleted above.
    ipf_token_expire(softc);
    EXPECT_EQ(softc->tokens_head, nullptr);
}

// ---- The rules device: write checks and the disabled filter.

TEST_F(FilterCtl, WriteChecksOnAReadOnlyDescriptor) {
    // A disabled filter would answer these commands with EIO, and the write checks would never be
    // reached.
    ASSERT_EQ(ioctl0(IPFC_ENABLE, 1), 0);
    struct Case {
        unsigned long cmd;
        int last;
    };
    // Each command, or group of rule commands, refuses with its own number, so a match shows that
    // the command's own check refused and not some earlier one.
    const Case cases[] = {
        {IPFC_FLUSH, 105},      {IPFC_LOG_CLEAR, 112}, {IPFC_SETFLAGS, 97},  {IPFC_SWAPSET, 102},
        {IPFC_ENABLE, 94},      {IPFC_SYNC, 114},      {IPFC_GETZSTAT, 104}, {IPFC_SETLOCK, 122},
        {IPFC_TUNE_SET, 96},    {IPFC_FLUSH2, 108},    {IPFC_RULE_ADD, 100}, {IPFC_RULE_DEL, 100},
        {IPFC_RULE_INS, 100},   {IPFC_RULE_ZERO, 100}, {IPFC_RULE_ADD_INACT, 101},
        {IPFC_RULE_DEL_INACT, 101}, {IPFC_RULE_INS_INACT, 101},
    };
    uint8_t arg[64] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cmd);
        // Cleared so that a number left by the previous command cannot pass for this one's.
        softc->last_error = 0;
        // The caller is root here; it is the missing FWRITE alone that gives EPERM.
        EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 0), c.cmd, arg, FREAD, curlwp), EPERM);
        EXPECT_EQ(softc->last_error, c.last);
    }
    EXPECT_EQ(softc->running, 1) << "the read-only disable did nothing";
    // Reads need no write access.
    int flags = -1;
    EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 0), IPFC_GETFLAGS, &flags, FREAD, curlwp), 0);
    // A command number the device does not know gives EINVAL rather than being ignored, even on a
    // descriptor whose reads are allowed.
    EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 0), 0xc0047299UL, &flags, FREAD, curlwp), EINVAL);
    EXPECT_EQ(softc->last_error, 115);
}

TEST_F(FilterCtl, WritersNeedTheFirewallAuthorization) {
    // Enabled while still root, since the user below could not do it.
    ASSERT_EQ(ioctl0(IPFC_ENABLE, 1), 0);
    // SetUp's identity ends here, before the ordinary user's begins; the scope below ends that one
    // in turn before root returns.
    root.reset();
    {
        kauth_test::acting_as user(kauth_test::kUser);
        // An ordinary user who opened the device for writing is refused
        // every command, reads too; with a read-only descriptor reads work.
        int v = 0x10000000;
        EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 0), IPFC_SETFLAGS, &v, FREAD | FWRITE, curlwp), EPERM);
        // The number is in ipfioctl's own range, unlike the two- and three-digit ones of the rules
        // device: the request is refused before it gets there.
        EXPECT_EQ(ipfmain.last_error, 130005);
        EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 0), IPFC_GETFLAGS, &v, FREAD | FWRITE, curlwp), EPERM);
        // Same user and same command as in the line above; only the descriptor's mode differs, and
        // that decides whether the firewall authorization is asked for.
        EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 0), IPFC_GETFLAGS, &v, FREAD, curlwp), 0);
        EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 1), IPFC_FLUSH, &v, FREAD | FWRITE, curlwp), EPERM);
        // The filter's own listener gives no verdict on firewall requests and defers, which leaves
        // the decision to the security model.
        EXPECT_EQ(ipf_listener_cb(curlwp->l_cred, KAUTH_NETWORK_FIREWALL, nullptr,
                                  reinterpret_cast<void*>(KAUTH_REQ_NETWORK_FIREWALL_FW), nullptr, nullptr, nullptr),
                  KA_DEFER);
    }
    // Needed for the SETFLAGS below and also for the disable in TearDown.
    root.emplace(kauth_test::kRoot);
    int v = 0x20000000;
    EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 0), IPFC_SETFLAGS, &v, FREAD | FWRITE, curlwp), 0);
    EXPECT_EQ(softc->flags, 0x20000000u);
    // TearDown does not reset the flags, so the test does.
    softc->flags = 0;
}

TEST_F(FilterCtl, DisabledFilterAndMinors) {
    // Below 1 covers both a filter not yet enabled and the -1 that a disable leaves, so the test
    // does not depend on which tests ran before.
    ASSERT_LT(softc->running, 1);
    int v = 0;
    // Minors: 5 and 7 do not open.
    for (uint32_t m = 0; m < 9; m++) {
        // That leaves minors 0 to 4 and 6 as the ones that open.
        const int want = (m == 5 || m > 6) ? ENXIO : 0;
        EXPECT_EQ(ipfopen(devsw_dev(IPL_MAJOR, m), FREAD, 0, curlwp), want) << "minor " << m;
    }
    EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 1), IPFC_FLUSH, &v, FREAD | FWRITE, curlwp), EIO);
    // While the filter is off, minor 0 and the other minors refuse with different numbers.
    EXPECT_EQ(softc->last_error, 130003);
    EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 0), IPFC_FLUSH, &v, FREAD | FWRITE, curlwp), EIO);
    EXPECT_EQ(softc->last_error, 130004);
    // The last error is always readable.
    EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 1), IPFC_GETERROR, &v, FREAD, curlwp), 0);
    // This is the number of the call just before the GETERROR, so the two calls above must keep
    // their order.
    EXPECT_EQ(v, 130004);
    // Even the always-readable error needs a minor that exists, and the refusal becomes the new
    // last error.
    EXPECT_EQ(ipfioctl(devsw_dev(IPL_MAJOR, 9), IPFC_GETERROR, &v, FREAD, curlwp), ENXIO);
    EXPECT_EQ(softc->last_error, 130002);
    // The null transfer argument is never used: reads and writes are refused while the filter is
    // off.
    EXPECT_EQ(ipfread(devsw_dev(IPL_MAJOR, 0), nullptr, 0), EIO);
    EXPECT_EQ(softc->last_error, 130006);
    EXPECT_EQ(ipfwrite(devsw_dev(IPL_MAJOR, 4), nullptr, 0), EIO);
    EXPECT_EQ(softc->last_error, 130008);
    // Flags and the tuneables work while off.
    EXPECT_EQ(ioctl0(IPFC_GETFLAGS, 0), 0);
    // Minor switch while running: 5 never, others beyond 6 neither.
    ASSERT_EQ(ioctl0(IPFC_ENABLE, 1), 0);
    // Called directly, because ipfioctl checks the minor first. Minor 5 and the minors past 6 are
    // turned away at different places, hence 46 and 48.
    EXPECT_EQ(ipf_ioctlswitch(softc, 5, &v, IPFC_FLUSH, FREAD, 0, curlwp), EIO);
    EXPECT_EQ(softc->last_error, 46);
    EXPECT_EQ(ipf_ioctlswitch(softc, 7, &v, IPFC_FLUSH, FREAD, 0, curlwp), EIO);
    EXPECT_EQ(softc->last_error, 48);
    // Once the filter runs, the refusal is about the minor: this one does not take writes, and the
    // error changes from EIO to ENXIO.
    EXPECT_EQ(ipfwrite(devsw_dev(IPL_MAJOR, 0), nullptr, 0), ENXIO);
    EXPECT_EQ(softc->last_error, 130009);
    EXPECT_EQ(ipfpoll(devsw_dev(IPL_MAJOR, 8), POLLIN, curlwp), ENXIO);
    EXPECT_EQ(softc->last_error, 130010);
    EXPECT_EQ(ipfpoll(devsw_dev(IPL_MAJOR, 4), POLLOUT, curlwp), POLLOUT) << "the sync minor is always writable";
}

TEST_F(FilterCtl, EnableInstallsTheHooksAndDisableTakesThemAway) {
    pfil_head_t* ph4 = pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void*>(AF_INET));
    pfil_head_t* ph6 = pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void*>(AF_INET6));
    // Guards the test's premise: a hook left by an earlier test would make the checks after the
    // enable meaningless.
    ASSERT_FALSE(pfil_has_hooks(ph4, PFIL_IN));
    ASSERT_EQ(ioctl0(IPFC_ENABLE, 1), 0);
    EXPECT_EQ(softc->running, 1);
    // Both address families and both directions must be hooked, or part of the traffic would pass
    // unfiltered.
    for (pfil_head_t* ph : {ph4, ph6}) {
        EXPECT_TRUE(pfil_has_hooks(ph, PFIL_IN));
        EXPECT_TRUE(pfil_has_hooks(ph, PFIL_OUT));
    }
    // Enabling also starts the periodic timer, and the disable below has to stop it.
    EXPECT_TRUE(callout_pending(&softc->timer));
    // Enabling again changes nothing; the attach itself refuses.
    EXPECT_EQ(ioctl0(IPFC_ENABLE, 1), 0);
    // The command checks the state first and succeeds without attaching; ipfattach called on a
    // running filter reports the conflict instead.
    EXPECT_EQ(ipfattach(softc), EBUSY);
    EXPECT_EQ(softc->last_error, 130017);
    EXPECT_EQ(ioctl0(IPFC_ENABLE, 0), 0);
    // A disabled filter reads -1, which the other tests accept through their "below 1" and "equal
    // to 1" comparisons.
    EXPECT_EQ(softc->running, -1);
    EXPECT_FALSE(pfil_has_hooks(ph4, PFIL_IN));
    EXPECT_FALSE(pfil_has_hooks(ph6, PFIL_OUT));
    EXPECT_FALSE(callout_pending(&softc->timer));
    // Disabling a disabled filter is fine.
    EXPECT_EQ(ioctl0(IPFC_ENABLE, 0), 0);
}

// ---- Rule loading.

TEST_F(FilterCtl, AddTwiceDeleteBusyAndMissing) {
    RuleRec r(FR_INQUE | FR_PASS, 0);
    r.w()->fr_logtag = 7;
    ASSERT_EQ(load(IPFC_RULE_ADD, r), 0);
    EXPECT_EQ(tags(), std::vector<uint32_t>{7});
    // The same content counts as the same rule, so a second copy is refused, and inserting it
    // (below) is no way around that.
    EXPECT_EQ(load(IPFC_RULE_ADD, r), EEXIST);
    EXPECT_EQ(softc->last_error, 32);
    EXPECT_EQ(load(IPFC_RULE_INS, r), EEXIST);
    ipf_rule* fr = softc->rules[0][0];
    ASSERT_NE(fr, nullptr);
    // The list holds the only reference; a delete is accepted just in this state.
    EXPECT_EQ(fr->fr_ref, 1);
    EXPECT_TRUE(fr->fr_flags & FR_COPIED);
    // Held elsewhere (a state entry, say): not deleted.
    fr->fr_ref++;
    // The extra reference stands in for another holder. It must be taken back afterwards, or the
    // rule could never be freed.
    EXPECT_EQ(load(IPFC_RULE_DEL, r), EBUSY);
    EXPECT_EQ(softc->last_error, 31);
    fr->fr_ref--;
    EXPECT_EQ(load(IPFC_RULE_DEL, r), 0);
    EXPECT_TRUE(tags().empty());
    // The number tells the two misses apart: 29 for a delete, 27 for a zeroing of a rule that is
    // not there.
    EXPECT_EQ(load(IPFC_RULE_DEL, r), ESRCH);
    EXPECT_EQ(softc->last_error, 29);
    EXPECT_EQ(load(IPFC_RULE_ZERO, r), ESRCH);
    EXPECT_EQ(softc->last_error, 27);
    // The inactive set is the other one.
    ASSERT_EQ(load(IPFC_RULE_ADD_INACT, r), 0);
    EXPECT_TRUE(tags().empty());
    // The same record is no duplicate here: each set has its own lists, and the failed deletes
    // above did not touch this one.
    EXPECT_EQ(tags(0, 1), std::vector<uint32_t>{7});
}

TEST_F(FilterCtl, InsertPositionIsTheHitCount) {
    // Three rules of collect number 5 (tags 1, 2, 3) and one of 9.
    for (uint32_t tag : {1u, 2u, 3u}) {
        // An add goes behind the rules of the same collect number, so the tags end up in loading
        // order.
        RuleRec r(FR_INQUE | FR_PASS, 5);
        r.w()->fr_logtag = tag;
        ASSERT_EQ(load(IPFC_RULE_ADD, r), 0);
    }
    // The higher collect number keeps this rule behind all those of number 5, whatever is inserted
    // later.
    RuleRec later(FR_INQUE | FR_BLOCK, 9);
    later.w()->fr_logtag = 9;
    ASSERT_EQ(load(IPFC_RULE_ADD, later), 0);
    RuleRec ins(FR_INQUE | FR_PASS, 5);
    ins.w()->fr_logtag = 42;
    // For an insert, the hit counter of the incoming record means how many rules of the same
    // collect number to pass over: 2 puts tag 42 after tags 1 and 2.
    ins.w()->fr_hits[0] = 2;
    ASSERT_EQ(load(IPFC_RULE_INS, ins), 0);
    EXPECT_EQ(tags(), (std::vector<uint32_t>{1, 2, 42, 3, 9}));
    // The third rule is the inserted one. Its counter must be cleared on the way in, or it would
    // start with two packets it never matched.
    EXPECT_EQ(softc->rules[0][0]->fr_next->fr_next->fr_hits, 0u) << "the position is not a hit";
    // Insert with position 0 goes first among its collect number; add goes last.
    RuleRec first(FR_INQUE | FR_PASS, 5);
    // The constructor leaves the counter at zero, hence position 0 without setting it.
    first.w()->fr_logtag = 40;
    ASSERT_EQ(load(IPFC_RULE_INS, first), 0);
    RuleRec last(FR_INQUE | FR_PASS, 5);
    last.w()->fr_logtag = 41;
    ASSERT_EQ(load(IPFC_RULE_ADD, last), 0);
    EXPECT_EQ(tags(), (std::vector<uint32_t>{40, 1, 2, 42, 3, 41, 9}));
}

TEST_F(FilterCtl, RuleChecks) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(RuleRec&);
        int error, last;
    };
    // Each edit breaks one thing in a rule that would otherwise load, so the number in last_error
    // belongs to that check. Offsets such as 99 lie outside a names area that is empty here.
    const Case cases[] = {
        {"built-in claimed", [](RuleRec& r) { r.w()->fr_type |= FR_T_BUILTIN; }, EINVAL, 6},
        {"data pointer without size", [](RuleRec& r) { r.w()->fr_data = 0x1000; }, EINVAL, 8},
        {"size without data", [](RuleRec& r) { r.w()->fr_dsize = 176; }, EINVAL, 8},
        {"family 3", [](RuleRec& r) { r.w()->fr_family = 3; }, EINVAL, 10},
        {"no direction", [](RuleRec& r) { r.w()->fr_flags = FR_PASS; }, EINVAL, 14},
        {"unknown function", [](RuleRec& r) { r.w()->fr_func = 0x777; }, ESRCH, 11},
        {"call-now without function", [](RuleRec& r) { r.w()->fr_flags |= FR_CALLNOW; }, ESRCH, 142},
        {"call without function", [](RuleRec& r) { r.w()->fr_flags = FR_INQUE | FR_CALL; }, ESRCH, 143},
        {"group head outside names", [](RuleRec& r) { r.w()->fr_grhead = 99; }, EINVAL, 137},
        {"ICMP head outside names", [](RuleRec& r) { r.w()->fr_icmphead = 99; }, EINVAL, 136},
        {"group outside names", [](RuleRec& r) { r.w()->fr_group = 99; }, EINVAL, 138},
        {"to outside names", [](RuleRec& r) { r.w()->fr_tifs[0].fd_name = 99; }, EINVAL, 139},
        {"dup-to outside names", [](RuleRec& r) { r.w()->fr_dif.fd_name = 99; }, EINVAL, 141},
        {"type 6", [](RuleRec& r) { r.w()->fr_type = 6; }, EINVAL, 26},
        {"size below the base", [](RuleRec& r) { r.w()->fr_size = 100; }, EINVAL, 153},
        {"names beyond the record", [](RuleRec& r) { r.w()->fr_namelen = 5000; }, EINVAL, 153},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuleRec r(FR_INQUE | FR_PASS);
        // Runs after the constructor has filled in sizes and offsets; otherwise its change would
        // be overwritten.
        c.edit(r);
        softc->last_error = 0;
        EXPECT_EQ(load(IPFC_RULE_ADD, r), c.error);
        EXPECT_EQ(softc->last_error, c.last);
        // A refused rule must leave nothing behind on the list.
        EXPECT_TRUE(tags().empty());
    }
    RuleRec r(FR_INQUE | FR_PASS);
    uint8_t* u = user_alloc(r.bytes.size());
    memcpy(u, r.bytes.data(), r.bytes.size());
    ipf_obj o = header(IPFOBJ_RULE, static_cast<uint32_t>(r.bytes.size()), u);
    // Handed to the rule loader directly, because the device answers GETFLAGS itself and would not
    // bring it here. A command that is no rule command is refused.
    EXPECT_EQ(frrequest(softc, 0, IPFC_GETFLAGS, &o, 0, 1), EINVAL);
    EXPECT_EQ(softc->last_error, 9);
}

TEST_F(FilterCtl, MatchRecordsAndGroups) {
    // A type-1 rule whose match record lies in user memory after the rule,
    // in a group of its own.
    RuleRec r(FR_INQUE | FR_PASS, 0, {"g1"});
    r.w()->fr_type = FR_T_IPF;
    // The offset of "g1" in the names area; the constructor had left the field at -1, no group.
    r.w()->fr_group = 0;
    r.w()->fr_dsize = 176;
    // One block for both, with the match record straight after the rule. The rule's data address
    // is filled in afterwards in the user copy, as it is known only once the memory is there.
    uint8_t* u = user_alloc(r.bytes.size() + 176);
    memcpy(u, r.bytes.data(), r.bytes.size());
    auto* m = reinterpret_cast<ipf_match*>(u + r.bytes.size());
    m->fri_vtpw = 0x11223344;
    reinterpret_cast<ipf_rule_wire*>(u)->fr_data = ua(m);
    ipf_obj o = header(IPFOBJ_RULE, static_cast<uint32_t>(r.bytes.size()), u);
    ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ADD, FREAD | FWRITE, 0, curlwp), 0);
    // Loading the rule created the group; the test never makes it by itself.
    ipf_group* g = ipf_findgroup(softc, "g1", 0, 0, nullptr);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->fg_start, nullptr);
    EXPECT_EQ(static_cast<ipf_match*>(g->fg_start->fr_data)->fri_vtpw, 0x11223344u);
    EXPECT_EQ(softc->rules[0][0], nullptr) << "a group's rules are on the group's list";
    // Duplicates are looked for on the group's own list as well.
    EXPECT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ADD, FREAD | FWRITE, 0, curlwp), EEXIST);
    // Zero returns the rule with its counters and clears them.
    g->fg_start->fr_hits = 12;
    // The rule is found by comparing with the user's record, which is then overwritten with the
    // answer, counters included: 12 comes out and the loaded rule restarts at 0.
    ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ZERO, FREAD | FWRITE, 0, curlwp), 0);
    EXPECT_EQ(reinterpret_cast<ipf_rule_wire*>(u)->fr_hits[0], 12u);
    EXPECT_EQ(g->fg_start->fr_hits, 0u);
    // A match record of the wrong size, or keep-state with out-of-window packets.
    reinterpret_cast<ipf_rule_wire*>(u)->fr_dsize = 100;
    // A rule of this type needs a match record of exactly 176 bytes.
    EXPECT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ADD, FREAD | FWRITE, 0, curlwp), EINVAL);
    EXPECT_EQ(softc->last_error, 21);
    // Put right again before the next error is built, so that each add fails for one reason only.
    reinterpret_cast<ipf_rule_wire*>(u)->fr_dsize = 176;
    reinterpret_cast<ipf_rule_wire*>(u)->fr_flags |= FR_KEEPSTATE;
    m->fri_flags = PI_OOW;
    EXPECT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ADD, FREAD | FWRITE, 0, curlwp), EINVAL);
    EXPECT_EQ(softc->last_error, 22);
    // The data unreadable.
    m->fri_flags = 0;
    // Address 64 is in the unmapped first page; the record is otherwise valid again, so the copy
    // of the data is what fails.
    reinterpret_cast<ipf_rule_wire*>(u)->fr_data = 64;
    EXPECT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ADD, FREAD | FWRITE, 0, curlwp), EFAULT);
    EXPECT_EQ(softc->last_error, 17);
    // Delete needs the group to exist.
    RuleRec other(FR_INQUE | FR_PASS, 0, {"nosuch"});
    other.w()->fr_group = 0;
    // Number 12 says that the group is missing; a missing rule in an existing list gives 29.
    EXPECT_EQ(load(IPFC_RULE_DEL, other), ESRCH);
    EXPECT_EQ(softc->last_error, 12);
}

// ---- Iteration.

TEST_F(FilterCtl, IterateTheInboundListOfSetOne) {
    for (uint32_t tag : {11u, 12u}) {
        // The tag doubles as collect number, which fixes the order on the list.
        RuleRec r(FR_INQUE | FR_PASS, tag);
        r.w()->fr_logtag = tag;
        ASSERT_EQ(load(IPFC_RULE_ADD_INACT, r), 0);
    }
    auto* it = user_alloc<ipf_ruleiter>(1);
    auto* out = user_alloc(2048);
    it->iri_inout = 0;
    // Chooses set 1, where the inactive add put the rules while set 0 is active.
    it->iri_active = 1;
    // One rule for each call: the position between calls is kept in a token and not in this
    // record.
    it->iri_nrules = 1;
    it->iri_rule = ua(out);
    ipf_obj o = header(IPFOBJ_RULEITER, sizeof *it, it);
    std::vector<uint32_t> seen;
    // Two rules and then the end.
    for (int i = 0; i < 3; i++) {
        // Filled anew each time, so the zeros of the end record must have been written by the
        // call.
        memset(out, 0xcc, 2048);
        // The user number 1000 and curlwp identify the token; a call with other values would start
        // an iteration of its own.
        ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ITER, FREAD, 1000, curlwp), 0);
        const auto* w = reinterpret_cast<const ipf_rule_wire*>(out);
        seen.push_back(w->fr_logtag);
        if (i < 2) {
            EXPECT_EQ(w->fr_size, 408);
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{11, 12, 0}));
    const std::vector<uint8_t> zero(408, 0);
    EXPECT_EQ(memcmp(out, zero.data(), 408), 0) << "the end is an all-zero rule";
    // A fourth call finds the token complete. It still succeeds, but the iterator comes back with
    // its address cleared, so the buffer is not written again.
    ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ITER, FREAD, 1000, curlwp), 0);
    EXPECT_EQ(it->iri_rule, 0u) << "a completed iteration gives the iterator back with no address";
    // Errors of the iterator record.
    int t = IPFTOKEN_RULE;
    // The completed token would answer the calls below before their arguments mattered, so it goes
    // first.
    ASSERT_EQ(ipf_ipf_ioctl(softc, &t, IPFC_TOKEN_DEL, FREAD, 1000, curlwp), 0);
    // The completed iteration has zeroed the address in the user's record; the checks below need a
    // valid one until the last.
    it->iri_rule = ua(out);
    it->iri_nrules = 0;
    // Room for no rule at all is its own error, ENOSPC.
    EXPECT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ITER, FREAD, 1000, curlwp), ENOSPC);
    EXPECT_EQ(softc->last_error, 87);
    it->iri_nrules = 1;
    // From here on a single field is wrong at a time, and each is set right before the next is
    // spoiled.
    it->iri_inout = 4;
    EXPECT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ITER, FREAD, 1000, curlwp), EINVAL);
    EXPECT_EQ(softc->last_error, 85);
    it->iri_inout = 0;
    it->iri_active = 2;
    EXPECT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ITER, FREAD, 1000, curlwp), EINVAL);
    EXPECT_EQ(softc->last_error, 86);
    it->iri_active = 1;
    // A null result address is caught with a number of its own, 88, while the copy-out fault of
    // ipf_outobj gives 73.
    it->iri_rule = 0;
    EXPECT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ITER, FREAD, 1000, curlwp), EFAULT);
    EXPECT_EQ(softc->last_error, 88);
    // A held token keeps its rule referenced until it goes.
    ipf_token_flush(softc);
    // Only the list's own reference is left, so no failed or finished iteration has kept one.
    EXPECT_EQ(softc->rules[0][1]->fr_ref, 1);
}

TEST_F(FilterCtl, FlushUnderAnIterationEndsIt) {
    for (uint32_t tag : {21u, 22u}) {
        // Increasing collect numbers again fix the order, so the first step must give tag 21.
        RuleRec r(FR_INQUE | FR_PASS, tag);
        r.w()->fr_logtag = tag;
        ASSERT_EQ(load(IPFC_RULE_ADD, r), 0);
    }
    auto* it = user_alloc<ipf_ruleiter>(1);
    auto* out = user_alloc(2048);
    it->iri_nrules = 1;
    it->iri_rule = ua(out);
    ipf_obj o = header(IPFOBJ_RULEITER, sizeof *it, it);
    // This step creates the token for user 7 and leaves it holding a rule.
    ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ITER, FREAD, 7, curlwp), 0);
    EXPECT_EQ(reinterpret_cast<const ipf_rule_wire*>(out)->fr_logtag, 21u);
    // The flush takes the rule the token stands on off its list; the token
    // keeps it alive, and the next step must not follow its old links.
    int flags = FR_INQUE | FR_OUTQUE;
    // The flush asks for both directions and writes the number of rules it freed back into
    // `flags`: of the two rules loaded, one is freed and the other is held.
    ASSERT_EQ(ipf_ipf_ioctl(softc, &flags, IPFC_FLUSH, FREAD | FWRITE, 0, curlwp), 0);
    EXPECT_EQ(flags, 1) << "the rule the token holds is not freed yet";
    // Only the first 408 bytes matter: an end record has that size.
    memset(out, 0xcc, 408);
    // Same user and caller, so the same token goes on, and it has to report the end even though
    // the rule it held had a successor when the iteration began.
    ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ITER, FREAD, 7, curlwp), 0);
    const std::vector<uint8_t> zero(408, 0);
    EXPECT_EQ(memcmp(out, zero.data(), 408), 0);
}

TEST_F(FilterCtl, SwapSetsAndStatus) {
    int v = 0;
    // The swap writes the set that was active before into the argument: 0 the first time, 1 the
    // second, which also leaves set 0 active again.
    ASSERT_EQ(ipf_ipf_ioctl(softc, &v, IPFC_SWAPSET, FREAD | FWRITE, 0, curlwp), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(softc->active, 1u);
    ASSERT_EQ(ipf_ipf_ioctl(softc, &v, IPFC_SWAPSET, FREAD | FWRITE, 0, curlwp), 0);
    EXPECT_EQ(v, 1);
    auto* rec = user_alloc<ipf_statrec>(1);
    ipf_obj o = header(IPFOBJ_STATUS, sizeof *rec, rec);
    softc->stats[0].st_pass = 5;
    // Unlike GETSTAT this clears the counters after copying them, so the 5 appears in the user's
    // record and the live counter reads 0.
    ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_GETZSTAT, FREAD | FWRITE, 0, curlwp), 0);
    EXPECT_EQ(rec->sr_stats[0].st_pass, 5u);
    EXPECT_EQ(softc->stats[0].st_pass, 0u);
    // The size and address are right and only the type is wrong, so the type check is what
    // refuses.
    ipf_obj wrong = header(IPFOBJ_RULE, sizeof *rec, rec);
    EXPECT_EQ(ipf_ipf_ioctl(softc, &wrong, IPFC_GETSTAT, FREAD, 0, curlwp), EINVAL);
    EXPECT_EQ(softc->last_error, 50);
}

// ---- Generated packets.

const uint8_t kLocal[4] = {192, 0, 2, 1};
// On the same /24 as kLocal, so answers to it leave directly by the fake interface; kFar is in the
// second routed network.
const uint8_t kPeer[4] = {192, 0, 2, 9};
const uint8_t kFar[4] = {198, 51, 100, 7};

// Adds a fake interface holding kLocal and real IPv4 routes out of it, so packets the filter makes
// pass through the real route lookup and land in if_.sent, where tests read them back as bytes.
class FilterSend : public FilterCtl {
protected:
    void SetUp() override {
        FilterCtl::SetUp();
        ip_mtudisc = 0;
        sockaddr_in_init(&ia_.addr, reinterpret_cast<const struct in_addr*>(kLocal), 0);
        ia_.ifa.ifa_addr = sintosa(&ia_.addr);
        ia_.ifa.ifa_ifp = &if_.ifn;
        // The address is a member of the fixture and not heap memory. The single reference stands
        // for this list entry, and TearDown must unlink it before the fixture goes away.
        itailq<&ifaddr::ifa_list>(if_.ifn.if_addrlist).insert_tail(&ia_.ifa);
        ia_.ifa.ifa_refcnt = 1;
        // 192.0.2.0/24 and 198.51.100.0/24 out of the fake interface.
        for (const uint8_t* net : {kLocal, kFar}) {
            struct sockaddr_in dst, mask;
            struct in_addr a;
            memcpy(&a, net, 4);
            reinterpret_cast<uint8_t*>(&a)[3] = 0;
            const struct in_addr m = {htonl(0xffffff00)};
            sockaddr_in_init(&dst, &a, 0);
            sockaddr_in_init(&mask, &m, 0);
            struct rt_addrinfo info = {};
            info.rti_info[RTAX_DST] = sintosa(&dst);
            info.rti_info[RTAX_GATEWAY] = sintosa(&ia_.addr);
            info.rti_info[RTAX_NETMASK] = sintosa(&mask);
            info.rti_ifa = &ia_.ifa;
            struct rtentry* rt = nullptr;
            ASSERT_EQ(rtrequest1(RTM_ADD, &info, &rt), 0);
            // rtrequest1 returned the entry with a reference for the caller. Giving it back leaves
            // the entry to the routing table alone, so that deleting the route can free it.
            rt->rt_refcnt--;
            routes_.push_back({dst, mask});
        }
    }
    void TearDown() override {
        // The routes refer to ia_, so they are deleted before the address is unlinked.
        for (auto& r : routes_)
            (void)rtrequest(RTM_DELETE, sintosa(&r.first), nullptr, sintosa(&r.second), 0, nullptr);
        routes_.clear();
        // The interface keeps what it was asked to send; freeing it comes before the base class
        // finishes the test.
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
        itailq<&ifaddr::ifa_list>(if_.ifn.if_addrlist).remove(&ia_.ifa);
        FilterCtl::TearDown();
    }
    // A description of `pkt` received on the fake interface.
    void describe(struct mbuf* m, ipf_pktinfo* fin) {
        // Fields not set here must be zero: pi_out as zero means inbound, and the routing tests
        // rely on that.
        memset(fin, 0, sizeof *fin);
        fin->pi_main_soft = softc;
        fin->pi_ifp = &if_.ifn;
        fin->pi_m = m;
        // The filter reaches the packet through this pointer to a pointer, so held_ has to outlive
        // the call; that is why it is a member.
        fin->pi_mp = &held_;
        held_ = m;
        // The header length is fixed at 20, so this helper takes IPv4 packets without options
        // only. An ASSERT here ends just the helper and not the test that called it.
        ASSERT_EQ(ipf_makefrip(20, mtod(m, struct ip*), fin), 0);
        // The double of ipf_makefrip does not fill this in, and the ICMP error test expects it to
        // be copied into the answer.
        fin->pi_tos = mtod(m, uint8_t*)[1];
    }
    static Bytes tcp_segment(uint8_t flags, uint32_t seq, uint32_t ack, int datalen) {
        Bytes b = datagram(40 + datalen, IPPROTO_TCP);
        memcpy(&b[12], kPeer, 4);
        memcpy(&b[16], kLocal, 4);
        put16(b, 20, 40000);
        put16(b, 22, 80);
        // Writes the number most significant byte first: 1000 becomes 00 00 03 e8.
        for (int i = 0; i < 4; i++) b[24 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        for (int i = 0; i < 4; i++) b[28 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
        // The header length in 32-bit words, in the upper four bits: 5 words are 20 bytes, so data
        // begins at byte 40.
        b[32] = 5 << 4;
        b[33] = flags;
        put16(b, 34, 8192);
        put16(b, 10, cksum(b, 0, 20));
        // The sum runs over the checksum field as well, so the field has to be zero while it is
        // worked out.
        put16(b, 36, 0);
        put16(b, 36, tcp_sum(b));
        return b;
    }
    // A UDP datagram with no UDP checksum and a right header checksum, so
    // that its description finds nothing bad.
    static Bytes udp_ok(Bytes b) {
        // In IPv4 a zero UDP checksum means that none was computed. Apply this helper last, after
        // addresses, type of service and DF are in place, since the header checksum covers them.
        put16(b, 26, 0);
        put16(b, 10, 0);
        put16(b, 10, cksum(b, 0, 20));
        return b;
    }
    // An ICMP message with its checksum right.
    static Bytes icmp_ok(Bytes b) {
        put16(b, 22, 0);
        // Covers the ICMP message only, from byte 20 to the end; ICMP over IPv4 has no
        // pseudo-header.
        put16(b, 22, cksum(b, 20, b.size() - 20));
        put16(b, 10, 0);
        put16(b, 10, cksum(b, 0, 20));
        return b;
    }
    // The TCP checksum a packet should carry (its field taken as is).
    static uint16_t tcp_sum(const Bytes& b) {
        // The pseudo-header: both addresses as four 16-bit words, the protocol and the TCP length,
        // which for a 40-byte packet is 20. It is the starting value for the sum over the segment.
        uint32_t s = 0;
        for (size_t i = 12; i < 20; i += 2) s += get16(b, i);
        s += IPPROTO_TCP;
        s += static_cast<uint32_t>(b.size() - 20);
        return cksum(b, 20, b.size() - 20, s);
    }
    static uint32_t get32(const Bytes& b, size_t at) {
        return static_cast<uint32_t>(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
    }
    // The TCP checksum of a packet, from its own pseudo-header (0 = right).
    static uint16_t tcp_sum_check(const Bytes& b) {
        // The same sum as tcp_sum, used on a finished packet. With a correct checksum in the field
        // the words add up to 0xffff, whose complement is 0.
        uint32_t s = 0;
        for (size_t i = 12; i < 20; i += 2) s += get16(b, i);
        s += IPPROTO_TCP;
        s += static_cast<uint32_t>(b.size() - 20);
        return cksum(b, 20, b.size() - 20, s);
    }
    FakeIf if_{1500};
    struct in_ifaddr ia_ {};
    struct mbuf* held_ = nullptr;
    std::vector<std::pair<struct sockaddr_in, struct sockaddr_in>> routes_;
};

TEST_F(FilterSend, ResetAnswersSynAndAck) {
    struct Case {
        const char* what;
        uint8_t flags;
        uint32_t seq, ack;
        int datalen;
        uint32_t want_seq, want_ack;
        uint8_t want_flags;
    };
    // A segment with ACK is answered with its acknowledgement number as sequence and no ACK. One
    // without is answered with sequence 0 and an acknowledgement of everything it occupied, SYN
    // and FIN counting one each: 1000 + 1 = 1001, and 100 + 10 + 1 = 111.
    const Case cases[] = {
        {"SYN", TH_SYN, 1000, 0, 0, 0, 1001, TH_RST | TH_ACK},
        {"ACK", TH_ACK, 5, 777777, 0, 777777, 0, TH_RST},
        {"data with FIN", TH_FIN | TH_PUSH, 100, 0, 10, 0, 111, TH_RST | TH_ACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct mbuf* m = chain(tcp_segment(c.flags, c.seq, c.ack, c.datalen));
        ipf_pktinfo fin;
        describe(m, &fin);
        ASSERT_EQ(ipf_send_reset(&fin), 0);
        ASSERT_EQ(if_.sent.size(), 1u);
        const Bytes b = flat(if_.sent[0]);
        // IP and TCP header only: a reset carries no data and no options.
        ASSERT_EQ(b.size(), 40u);
        EXPECT_EQ(b[0], 0x45);
        EXPECT_EQ(get16(b, 2), 40);
        EXPECT_EQ(b[9], IPPROTO_TCP);
        EXPECT_EQ(b[8], ip_defttl);
        // Source and destination change places, and so do the ports below, because the reset must
        // look as if the addressed host had sent it.
        EXPECT_EQ(memcmp(&b[12], kLocal, 4), 0);
        EXPECT_EQ(memcmp(&b[16], kPeer, 4), 0);
        EXPECT_EQ(cksum(b, 0, 20), 0) << "IP header checksum";
        EXPECT_EQ(tcp_sum_check(b), 0) << "TCP checksum";
        EXPECT_EQ(get16(b, 20), 80);
        EXPECT_EQ(get16(b, 22), 40000);
        EXPECT_EQ(get32(b, 24), c.want_seq);
        EXPECT_EQ(get32(b, 28), c.want_ack);
        EXPECT_EQ(b[32], 5 << 4);
        EXPECT_EQ(b[33], c.want_flags);
        EXPECT_EQ(get16(b, 34), 8192);
        // The reset is a new packet; the one it answers still belongs to the test.
        m_freem(m);
        for (struct mbuf* s : if_.sent) m_freem(s);
        // The next case again expects exactly one packet.
        if_.sent.clear();
    }
    // A reset is never answered, nor a segment with a bad checksum.
    struct mbuf* m = chain(tcp_segment(TH_RST, 1, 1, 0));
    ipf_pktinfo fin;
    describe(m, &fin);
    // Answering resets with resets could go on for ever between two hosts.
    EXPECT_EQ(ipf_send_reset(&fin), -1);
    m_freem(m);
    Bytes bad = tcp_segment(TH_SYN, 1, 1, 0);
    // Byte 37 is the low half of the TCP checksum. The double does not look at the packet, so its
    // answer has to be set to "bad" by hand as well.
    bad[37] ^= 0x5a;
    m = chain(bad);
    describe(m, &fin);
    ipf_test_checkl4sum_answer = -1;
    EXPECT_EQ(ipf_send_reset(&fin), -1);
    ipf_test_checkl4sum_answer = 0;
    m_freem(m);
    EXPECT_TRUE(if_.sent.empty());
}

TEST_F(FilterSend, IcmpErrorQuotesHeaderAndEightBytes) {
    // The flag picks the source address: 0 the interface's own, 1 the address the packet was meant
    // for, so that the answer seems to come from there.
    for (int fake : {0, 1}) {
        SCOPED_TRACE(fake ? "source: the packet's destination" : "source: the interface");
        Bytes pkt = datagram(100, IPPROTO_UDP);
        memcpy(&pkt[12], kPeer, 4);
        memcpy(&pkt[16], kFar, 4);
        // Set before udp_ok, which computes the header checksum over it.
        pkt[1] = 0x10;
        pkt = udp_ok(pkt);
        struct mbuf* m = chain(pkt);
        ipf_pktinfo fin;
        describe(m, &fin);
        fin.pi_icode = 3;
        ASSERT_EQ(ipf_send_icmp_err(ICMP_UNREACH, &fin, fake), 0);
        ASSERT_EQ(if_.sent.size(), 1u);
        const Bytes b = flat(if_.sent[0]);
        // New IP header 20, ICMP header 8, and the quote of 20 + 8 bytes: 56 in all.
        ASSERT_EQ(b.size(), 20u + 8 + 28);
        EXPECT_EQ(b[1], 0x10) << "type of service of the offending packet";
        EXPECT_EQ(b[9], IPPROTO_ICMP);
        EXPECT_EQ(memcmp(&b[12], fake ? kFar : kLocal, 4), 0);
        EXPECT_EQ(memcmp(&b[16], kPeer, 4), 0);
        EXPECT_EQ(cksum(b, 0, 20), 0);
        EXPECT_EQ(cksum(b, 20, b.size() - 20), 0) << "ICMP checksum";
        EXPECT_EQ(b[20], ICMP_UNREACH);
        EXPECT_EQ(b[21], 3);
        // The quote starts after both headers, at 20 + 8. It must equal the packet as it arrived,
        // with lengths and checksum in network order, or the sender could not match it to its own.
        EXPECT_EQ(memcmp(&b[28], pkt.data(), 28), 0) << "header and eight bytes, as they came";
        m_freem(m);
        for (struct mbuf* s : if_.sent) m_freem(s);
        if_.sent.clear();
    }
    // An echo reply is not answered; an echo request is.
    for (uint8_t type : {ICMP_ECHOREPLY, ICMP_ECHO}) {
        Bytes pkt = datagram(60, IPPROTO_ICMP);
        memcpy(&pkt[12], kPeer, 4);
        // First byte behind the IP header, the ICMP type; icmp_ok then renews both checksums.
        pkt[20] = type;
        pkt[21] = 0;
        pkt = icmp_ok(pkt);
        struct mbuf* m = chain(pkt);
        ipf_pktinfo fin;
        describe(m, &fin);
        fin.pi_icode = 13;
        // Both types return 0, so declining to answer is not reported as an error and only the
        // count of sent packets shows the difference.
        EXPECT_EQ(ipf_send_icmp_err(ICMP_UNREACH, &fin, 0), 0);
        EXPECT_EQ(if_.sent.size(), type == ICMP_ECHO ? 1u : 0u) << "type " << int(type);
        m_freem(m);
        for (struct mbuf* s : if_.sent) m_freem(s);
        if_.sent.clear();
    }
    // Out of range types and codes.
    struct mbuf* m = chain(udp_ok(datagram(60)));
    ipf_pktinfo fin;
    describe(m, &fin);
    // Type 19 is refused while the code is still zero; below, type 3 is a valid one and code 14 is
    // what is refused. Nothing is sent, so only the original packet needs freeing.
    EXPECT_EQ(ipf_send_icmp_err(19, &fin, 0), -1);
    fin.pi_icode = 14;
    EXPECT_EQ(ipf_send_icmp_err(3, &fin, 0), -1);
    m_freem(m);
}

TEST_F(FilterSend, FastRouteFragmentsOntoTheSmallerMtu) {
    if_.ifn.if_mtu = 576;
    Bytes pkt = datagram(1500, IPPROTO_UDP);
    memcpy(&pkt[12], kPeer, 4);
    memcpy(&pkt[16], kFar, 4);
    pkt = udp_ok(pkt);
    struct mbuf* m = chain(pkt);
    ipf_pktinfo fin;
    describe(m, &fin);
    // Marks the packet as outbound, unlike the inbound one of InboundRoutedToAnotherInterface.
    fin.pi_out = 1;
    struct mbuf* mp = m;
    const int ok0 = softc->fastroute_ok;
    ASSERT_EQ(ipf_fastroute(m, &mp, &fin, nullptr), 0);
    // The filter has taken the packet over and cleared the caller's pointer, so the test must not
    // free `m`.
    EXPECT_EQ(mp, nullptr);
    ASSERT_EQ(if_.sent.size(), 3u);
    // An MTU of 576 leaves 556 bytes after the header, and offsets count in units of 8, so a
    // fragment carries 552. The 1480 bytes split into 552, 552 and 376.
    const int want_off[] = {0, 552, 1104};
    size_t payload = 0;
    Bytes joined;
    for (int i = 0; i < 3; i++) {
        const Bytes f = flat(if_.sent[static_cast<size_t>(i)]);
        SCOPED_TRACE(testing::Message() << "fragment " << i);
        EXPECT_LE(f.size(), 576u);
        EXPECT_EQ(get16(f, 2), f.size());
        // The low 13 bits hold the offset divided by 8: 552 is stored as 69 and 1104 as 138.
        EXPECT_EQ((get16(f, 6) & 0x1fff) * 8, want_off[i]);
        // Every fragment but the last says that more follow.
        EXPECT_EQ((get16(f, 6) & IP_MF) != 0, i < 2);
        EXPECT_EQ(cksum(f, 0, 20), 0) << "each header's checksum";
        payload += f.size() - 20;
        joined.insert(joined.end(), f.begin() + 20, f.end());
    }
    EXPECT_EQ(payload, 1480u);
    // Put together in order, the pieces must give back the original payload, compared from behind
    // its header.
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), pkt.begin() + 20));
    // Compared with the earlier value because the counter belongs to the shared instance. The
    // three fragments count as one routed packet.
    EXPECT_EQ(softc->fastroute_ok, ok0 + 1);
}

TEST_F(FilterSend, DontFragmentGetsFragmentationNeeded) {
    if_.ifn.if_mtu = 576;
    Bytes pkt = datagram(1500, IPPROTO_UDP);
    memcpy(&pkt[12], kPeer, 4);
    memcpy(&pkt[16], kFar, 4);
    // Set before udp_ok, so that the header checksum includes it. Only this bit separates the
    // packet from the one that was fragmented above.
    put16(pkt, 6, IP_DF);
    pkt = udp_ok(pkt);
    struct mbuf* m = chain(pkt);
    ipf_pktinfo fin;
    describe(m, &fin);
    fin.pi_out = 1;
    struct mbuf* mp = m;
    // The caller learns of the failure too, besides the ICMP error sent to the packet's source.
    EXPECT_EQ(ipf_fastroute(m, &mp, &fin, nullptr), EMSGSIZE);
    ASSERT_EQ(if_.sent.size(), 1u) << "only the ICMP error goes out";
    const Bytes b = flat(if_.sent[0]);
    EXPECT_EQ(b[20], ICMP_UNREACH);
    EXPECT_EQ(b[21], ICMP_UNREACH_NEEDFRAG);
    // Bytes 6 and 7 of the ICMP header, at 20 + 6, tell the sender how large its packets may be.
    EXPECT_EQ(get16(b, 26), 576) << "next-hop MTU";
    EXPECT_EQ(memcmp(&b[12], kFar, 4), 0) << "sourced from the packet's destination";
    EXPECT_EQ(memcmp(&b[16], kPeer, 4), 0);
    EXPECT_EQ(cksum(b, 20, b.size() - 20), 0);
}

// An inbound packet routed to another interface: the pieces leave by that
// interface; a DF packet's error goes back by the one it came in on, with
// the other's MTU.
TEST_F(FilterSend, InboundRoutedToAnotherInterface) {
    // Only the way out is small; if_ keeps its MTU of 1500, so the size check must use the right
    // interface of the two.
    FakeIf out{576};
    ipf_dest to{};
    // A destination with an interface set replaces the one the route would give.
    to.fd_ptr = &out.ifn;
    for (bool df : {false, true}) {
        SCOPED_TRACE(df ? "DF" : "no DF");
        Bytes pkt = datagram(1500, IPPROTO_UDP);
        memcpy(&pkt[12], kPeer, 4);
        memcpy(&pkt[16], kFar, 4);
        if (df) put16(pkt, 6, IP_DF);
        pkt = udp_ok(pkt);
        struct mbuf* m = chain(pkt);
        ipf_pktinfo fin;
        // pi_out stays zero after describe, which makes this an inbound packet.
        describe(m, &fin);
        struct mbuf* mp = m;
        EXPECT_EQ(ipf_fastroute(m, &mp, &fin, &to), df ? EMSGSIZE : 0);
        // Sending the error needs the arrival interface and the MTU of the other one at once; the
        // description must name the arrival interface again afterwards.
        EXPECT_EQ(fin.pi_ifp, &if_.ifn);
        if (!df) {
            EXPECT_TRUE(if_.sent.empty());
            ASSERT_EQ(out.sent.size(), 3u);
            for (size_t i = 0; i < 3; i++) EXPECT_EQ((get16(flat(out.sent[i]), 6) & 0x1fff) * 8, 552 * i);
        } else {
            EXPECT_TRUE(out.sent.empty());
            ASSERT_EQ(if_.sent.size(), 1u) << "the error goes back to the sender";
            const Bytes b = flat(if_.sent[0]);
            EXPECT_EQ(b[21], ICMP_UNREACH_NEEDFRAG);
            // The error leaves by an interface with an MTU of 1500 but must report the 576 that
            // stopped the packet.
            EXPECT_EQ(get16(b, 26), 576) << "the way out's MTU";
            EXPECT_EQ(memcmp(&b[16], kPeer, 4), 0);
            // The MTU lent to the description for the error must not stay there, or later users of
            // it would read it as theirs.
            EXPECT_EQ(fin.pi_mtu, 0u);
        }
        // `out` is local to this test and TearDown knows only if_, so its packets are freed here.
        for (struct mbuf* s : out.sent) m_freem(s);
        out.sent.clear();
        for (struct mbuf* s : if_.sent) m_freem(s);
        if_.sent.clear();
    }
}

// IPv6: the reset and the ICMPv6 error carry the pseudo-header checksum of
// RFC 8200; a packet too big for the way out gets a packet-too-big error.
TEST_F(FilterSend, Ipv6ResetIcmpAndTooBig) {
    // Switches the IPv6 route on; packets now reach v6_sent through the wrapped output.
    v6_ifp = &if_.ifn;
    const uint8_t peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    const uint8_t ours6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Builds a 40-byte IPv6 header in front of the given data. The length field counts the data
    // alone, so 20 bytes of TCP give 20 there and a packet of 60.
    auto packet6 = [&](uint8_t nxt, const Bytes& l4) {
        Bytes b(40 + l4.size());
        b[0] = 0x60;
        put16(b, 4, static_cast<uint16_t>(l4.size()));
        b[6] = nxt;
        b[7] = 64;
        memcpy(&b[8], peer6, 16);
        memcpy(&b[24], ours6, 16);
        memcpy(&b[40], l4.data(), l4.size());
        return b;
    };
    // Pseudo-header sum over both addresses (bytes 8 to 39), the protocol and the length behind
    // the header. As with TCP over IPv4, it gives the value to store while the field is zero, and
    // 0 once the right value is in place.
    auto sum6 = [](const Bytes& b, uint8_t nxt) {
        uint32_t s = 0;
        for (size_t i = 8; i < 40; i += 2) s += get16(b, i);
        s += nxt;
        s += static_cast<uint32_t>(b.size() - 40);
        return cksum(b, 40, b.size() - 40, s);
    };
    // Like describe, but with a 40-byte header and no type of service.
    auto describe6 = [&](struct mbuf* m, ipf_pktinfo* fin) {
        memset(fin, 0, sizeof *fin);
        fin->pi_main_soft = softc;
        fin->pi_ifp = &if_.ifn;
        fin->pi_m = m;
        fin->pi_mp = &held_;
        held_ = m;
        ASSERT_EQ(ipf_makefrip(40, mtod(m, struct ip*), fin), 0);
    };
    // A SYN: the reset acknowledges its sequence number plus one.
    Bytes tcp(20, 0);
    put16(tcp, 0, 40000);
    put16(tcp, 2, 80);
    tcp[4] = 0, tcp[5] = 0, tcp[6] = 0x03, tcp[7] = 0xe8;  // sequence 1000
    tcp[12] = 5 << 4;
    tcp[13] = TH_SYN;
    put16(tcp, 14, 4096);
    Bytes syn = packet6(IPPROTO_TCP, tcp);
    // The TCP checksum field is at 40 + 16; it is still zero here, as the sum requires.
    put16(syn, 56, sum6(syn, IPPROTO_TCP));
    struct mbuf* m = chain(syn);
    ipf_pktinfo fin;
    describe6(m, &fin);
    ASSERT_EQ(ipf_send_reset(&fin), 0);
    ASSERT_EQ(v6_sent.size(), 1u);
    Bytes r = flat(v6_sent[0]);
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(r[0] >> 4, 6);
    EXPECT_EQ(get16(r, 4), 20);
    EXPECT_EQ(r[6], IPPROTO_TCP);
    EXPECT_EQ(r[7], 64);
    // The answer's source is the address the SYN was sent to.
    EXPECT_EQ(memcmp(&r[8], ours6, 16), 0);
    EXPECT_EQ(memcmp(&r[24], peer6, 16), 0);
    EXPECT_EQ(sum6(r, IPPROTO_TCP), 0) << "TCP checksum over the IPv6 pseudo-header";
    EXPECT_EQ(get16(r, 40), 80);
    EXPECT_EQ(get16(r, 42), 40000);
    // Acknowledgement number, at 40 + 8, put together from two halves: 1000 plus one for the SYN.
    EXPECT_EQ(get16(r, 48) << 16 | get16(r, 50), 1001);
    // The flags byte at 40 + 13. The SYN had no ACK, so the reset must carry one, by the same rule
    // as for IPv4.
    EXPECT_EQ(r[53], TH_RST | TH_ACK);
    m_freem(m);
    for (struct mbuf* s : v6_sent) m_freem(s);
    // The unreachable below again expects exactly one packet in this list.
    v6_sent.clear();

    // An unreachable (ICMP type 3) becomes ICMPv6 destination unreachable
    // (type 1), sourced from the packet's own destination.
    Bytes udp(16, 0x33);
    put16(udp, 4, 16);
    put16(udp, 6, 0);
    Bytes dg = packet6(IPPROTO_UDP, udp);
    // Unlike in IPv4, UDP over IPv6 has to carry a checksum; the field is at 40 + 6 and was zeroed
    // just before.
    put16(dg, 46, sum6(dg, IPPROTO_UDP));
    m = chain(dg);
    describe6(m, &fin);
    fin.pi_icode = 4;
    ASSERT_EQ(ipf_send_icmp_err(ICMP_UNREACH, &fin, 1), 0);
    ASSERT_EQ(v6_sent.size(), 1u);
    r = flat(v6_sent[0]);
    // The quoted packet is 40 + 16 = 56 bytes, so the answer is 40 + 8 + 56 = 104. IPv4 would
    // quote only the header and eight bytes.
    ASSERT_EQ(r.size(), 40u + 8 + dg.size());
    EXPECT_EQ(r[6], IPPROTO_ICMPV6);
    EXPECT_EQ(r[40], 1);
    EXPECT_EQ(r[41], 4);
    EXPECT_EQ(memcmp(&r[8], ours6, 16), 0);
    EXPECT_EQ(sum6(r, IPPROTO_ICMPV6), 0) << "ICMPv6 checksum";
    EXPECT_EQ(memcmp(&r[48], dg.data(), dg.size()), 0) << "the offending packet quoted whole";
    m_freem(m);
    for (struct mbuf* s : v6_sent) m_freem(s);
    v6_sent.clear();

    // Too big for the interface: packet too big with the MTU, nothing sent.
    if_.ifn.if_mtu = 1280;
    Bytes big = packet6(IPPROTO_UDP, Bytes(1400, 0x44));
    m = chain(big);
    describe6(m, &fin);
    fin.pi_out = 1;
    struct mbuf* mp = m;
    EXPECT_EQ(ipf_fastroute(m, &mp, &fin, nullptr), EMSGSIZE);
    EXPECT_TRUE(v6_sent.empty());
    // The error goes through the wrapped icmp6_error, which records it and frees the packet; that
    // is why v6_sent stays empty.
    EXPECT_EQ(v6_error.type, ICMP6_PACKET_TOO_BIG);
    EXPECT_EQ(v6_error.param, 1280);
    // The interface dies with this fixture, so a pointer left here would dangle.
    v6_ifp = nullptr;
}

TEST_F(FilterSend, InterfaceAddressesByType) {
    ipf_addr a, m;
    // For the dynamic type the result is the interface's address with a mask of all ones, that is,
    // a single host.
    ASSERT_EQ(ipf_ifpaddr(softc, 4, FRI_DYNAMIC, &if_.ifn, &a, &m), 0);
    EXPECT_EQ(memcmp(&a, kLocal, 4), 0);
    EXPECT_EQ(m.i6[0], 0xffffffffu);
    // A pointer of -1 and a null one both mean that there is no interface, and neither may be
    // followed.
    EXPECT_EQ(ipf_ifpaddr(softc, 4, FRI_DYNAMIC, reinterpret_cast<void*>(-1), &a, &m), -1);
    EXPECT_EQ(ipf_ifpaddr(softc, 4, FRI_DYNAMIC, nullptr, &a, &m), -1);
    EXPECT_EQ(ipf_ifpaddr(softc, 6, FRI_DYNAMIC, &if_.ifn, &a, &m), -1) << "no IPv6 address";
    ipf_addr own{}, other{};
    memcpy(&own, kLocal, 4);
    memcpy(&other, kPeer, 4);
    EXPECT_EQ(ipf_deliverlocal(softc, 4, &if_.ifn, &own), 1);
    EXPECT_EQ(ipf_deliverlocal(softc, 4, &if_.ifn, &other), 0);
}

// A rule of the 4.1.0 layout (400 bytes) loads through the conversion:
// its match record is read from its own data address and comes in with it,
// and the same old record deletes it again.
TEST_F(FilterCtl, OldLayoutRuleLoadsAndDeletes) {
    // The match record in its old size of 152 bytes, with its values from offset 0 and their masks
    // from offset 56.
    uint8_t* m = user_alloc(152);
    const uint32_t vtpw = 6u << 24, vmask = 0xffu << 24;  // protocol TCP
    memcpy(m + 0, &vtpw, 4);
    memcpy(m + 56, &vmask, 4);
    // Written by offset, because the current structure does not describe this layout. The memory
    // starts zeroed, so fields left out are zero and the interface name is terminated.
    uint8_t* u = user_alloc(400);
    const uint32_t type = 1, flags = FR_PASS | FR_INQUE | FR_QUICK, dsize = 152, data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m));
    memcpy(u + 116, &type, 4);
    memcpy(u + 120, &flags, 4);
    memcpy(u + 92, &data, 4);
    memcpy(u + 100, &dsize, 4);
    u[148] = 4;  // old IPv4 family
    memcpy(u + 204, "lo0", 3);
    // The revision in the header makes the loader convert; with the current one the same bytes
    // would be read as another layout.
    ipf_obj o = header(IPFOBJ_RULE, 400, u, 4010000);
    ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_ADD, FREAD | FWRITE, 0, curlwp), 0) << softc->last_error;
    ipf_rule* fr = softc->rules[0][0];
    ASSERT_NE(fr, nullptr);
    // Compared under a mask, since loading adds flags of its own, such as FR_COPIED.
    EXPECT_EQ(fr->fr_flags & (FR_CMDMASK | FR_INQUE | FR_QUICK), FR_PASS | FR_INQUE | FR_QUICK);
    EXPECT_EQ(fr->fr_family, AF_INET);
    // The 152 old bytes have become a current match record, which is 176 long.
    EXPECT_EQ(fr->fr_dsize, 176);
    ASSERT_NE(fr->fr_data, nullptr);
    EXPECT_EQ(static_cast<const ipf_match*>(fr->fr_data)->fri_vtpw, vtpw);
    // The old layout has the name inside the record; after conversion the field is an offset into
    // the rule's names area.
    EXPECT_STREQ(ipf_rule_name(fr, fr->fr_ifnames[0]), "lo0");
    // Deletion compares content, so converting the same old record twice must give the same rule,
    // or this would end in ESRCH.
    ASSERT_EQ(ipf_ipf_ioctl(softc, &o, IPFC_RULE_DEL, FREAD | FWRITE, 0, curlwp), 0) << softc->last_error;
    EXPECT_EQ(softc->rules[0][0], nullptr);
}

}  // namespace
