// Interface requests of earlier releases on the host: the code
// translation, old requests through the interface layer to a protocol of
// the tests' own, the old interface list and the old interface data, on
// interfaces of the tests' own.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compat/common/if_compat.h"
#include "compat/common/rtsock_14.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "net/route_msg.h"
#include "net/tests/net_host_setup.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// A request code packs a direction in the top three bits, then the argument length, the group byte
// and the number. Most rows change just the length: 0x8020690C becomes 0x8090690C, 0x20 (32 bytes)
// to 0x90 (144 bytes). The four address queries also change number, as 0xC020690D does to
// 0xC0906921.
TEST(Cvtcmd, OldCodesBecomeTheirCurrentForm) {
    struct row {
        uint32_t from, to;
    };
    static const row kRows[] = {
        // The explicit rows.
        {0x8020690C, 0x8090690C}, {0x8020690E, 0x8090690E}, {0x80206910, 0x80906910}, {0x80206913, 0x80906913},
        {0x80206916, 0x80906916}, {0x80206931, 0x80906931}, {0x80206932, 0x80906932}, {0x4020426B, 0x4090426B},
        {0x8020426C, 0x8090426C}, {0x40206500, 0x40906500}, {0xC020690D, 0xC0906921}, {0xC020690F, 0xC0906922},
        {0xC0206912, 0xC0906923}, {0xC0206915, 0xC0906925}, {0xC0206911, 0xC0906911}, {0xC020697E, 0xC090697E},
        {0xC0206935, 0xC0906935},
        // Candidates: the first and last "in" number, "both" numbers
        // at each end and the old form of a current query.
        {0x80206918, 0x80906918}, {0x8020697F, 0x8090697F}, {0xC0206917, 0xC0906917}, {0xC02069F7, 0xC09069F7},
        {0xC0206921, 0xC0906921},
        // Unchanged: no such current request, the wrong direction for
        // the number, another group, another length, already current.
        {0x80206920, 0x80206920}, {0xC0206918, 0xC0206918}, {0x80206917, 0x80206917}, {0x40206918, 0x40206918},
        {0xC0207417, 0xC0207417}, {0xC0186917, 0xC0186917}, {0xC0906921, 0xC0906921}, {0x2000690C, 0x2000690C},
    };
    for (const row& r : kRows) EXPECT_EQ(compat_cvtcmd(r.from), r.to) << std::hex << r.from;
}

// ---- Interfaces and a protocol of the tests' own.

constexpr int kTestFamily = 31;

// Records the last call that reached test_proto_ioctl. A cmd still at 0 after a request means the
// protocol was not reached, which the unknown-interface test relies on.
struct seen_request {
    u_long cmd = 0;
    uint8_t addr[16] = {};
    struct ifnet* ifp = nullptr;
};
seen_request seen;
// What the protocol answers a query with (a current address), and the
// error it returns.
uint8_t answer[16];
// SetUp puts this back to 0 but leaves the answer bytes alone, so a test that issues queries has
// to fill answer itself.
int proto_error;

// Stands in for a protocol's ioctl entry. It notes the code, the interface and the first 16
// address bytes as they arrive, so a test can compare what the caller wrote with what the layer
// passed down.
int test_proto_ioctl(struct socket*, u_long cmd, void* data, struct ifnet* ifp) {
    auto* ifr = static_cast<struct ifreq*>(data);
    seen.cmd = cmd;
    seen.ifp = ifp;
    memcpy(seen.addr, &ifr->ifr_addr, sizeof(seen.addr));
    // The answer is written for codes with the out direction even when proto_error is set; the
    // failed-query check needs an address there to see it rewritten. Setting requests such as
    // 0x8090690C lack that bit and keep their bytes.
    if ((cmd & IOC_OUT) != 0) memcpy(&ifr->ifr_addr, answer, sizeof(answer));
    return proto_error;
}

struct proto_usrreqs test_usrreqs = {};
struct protosw testsw[1] = {};
struct domain testdomain = {};

// Allows the interface action for effective uid 0 and defers in other cases, including a null
// credential, so it grants but does not itself deny. The get-and-zero test depends on this to tell
// root from an ordinary user.
int net_root_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_NETWORK_INTERFACE && cred != nullptr && kauth_cred_geteuid(cred) == 0
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

struct OldIf : ::testing::Test {
    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        // The suite setup can run again in one process, for example when the tests are repeated,
        // and the listener and the domains must not be registered twice. net_host_setup stands
        // before the guard and so runs each time.
        if (once) return;
        once = true;
        sysctl_init();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, net_root_cb, nullptr);
        // The tables are filled before domain_attach sees them. The socket in SetUp points at the
        // same testsw entry, and that is how a request on it ends in test_proto_ioctl.
        test_usrreqs.pr_ioctl = test_proto_ioctl;
        testsw[0].pr_type = SOCK_DGRAM;
        testsw[0].pr_domain = &testdomain;
        testsw[0].pr_usrreqs = &test_usrreqs;
        testdomain.dom_family = kTestFamily;
        testdomain.dom_name = "ifcompattest";
        testdomain.dom_protosw = testsw;
        // One past the last entry, so the domain has exactly one protocol.
        testdomain.dom_protoswNPROTOSW = testsw + 1;
        domain_attach(&linkdomain);
        domain_attach(&testdomain);
        ifinit1();
    }
    // Gives the current CPU an LWP and per-CPU data if it has none, then starts the test with a
    // blank socket whose one set field is its protocol.
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        memset(&so, 0, sizeof so);
        so.so_proto = &testsw[0];
        seen = {};
        proto_error = 0;
        struct ifnet* ifp;
        int n = 0;
        IFNET_FOREACH(ifp) n++;
        // The list tests compare exact byte counts, such as 32 for one interface without an
        // address. An interface left by another test would shift them, so the test stops here.
        ASSERT_EQ(n, 0) << "the tests count every interface";
    }
    // Addresses go first, then the interface is detached, and its memory is freed last. The loop
    // takes the list head anew each time because ifa_remove unlinks it.
    void TearDown() override {
        for (struct ifnet* ifp : made) {
            struct ifaddr* ifa;
            while ((ifa = IFADDR_FIRST(ifp)) != nullptr) ifa_remove(ifp, ifa);
            if_detach(ifp);
            delete ifp;
        }
        made.clear();
    }
    // Name and unit are joined, so ("tst", 0) is found as "tst0". The interface starts zeroed, is
    // owned by the fixture through made, and stays valid until TearDown.
    struct ifnet* attach(const char* name, int unit) {
        auto* ifp = new ifnet{};
        if_initname(ifp, name, unit);
        ifp->if_type = IFT_OTHER;
        if_attach(ifp);
        made.push_back(ifp);
        return ifp;
    }
    // An address of the test family, len bytes long, its data bytes fill.
    static void add_addr(struct ifnet* ifp, uint8_t len, uint8_t fill) {
        // One allocation holds the ifaddr with its socket address right behind it. The extra 256
        // bytes cover the largest length a one-byte sa_len can state, 255.
        auto* ifa = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr) + 256, M_ZEROFILL));
        auto* sa = reinterpret_cast<struct sockaddr*>(ifa + 1);
        sa->sa_len = len;
        sa->sa_family = kTestFamily;
        // The fill starts after the length and family bytes. len must be at least 2: the
        // subtraction is unsigned, so a smaller value would wrap to a huge count.
        memset(reinterpret_cast<uint8_t*>(sa) + 2, fill, len - 2u);
        ifa->ifa_addr = sa;
        ifa_insert(ifp, ifa);
    }
    struct socket so;
    std::vector<struct ifnet*> made;
};

// An old request: 32 bytes, the rest of the caller's buffer must stay.
struct old_req {
    // With the 112 guard bytes behind it the object is 144 bytes, the argument size in the current
    // codes. A copy-out of the current size would therefore land in guard, where the 0xA5 check
    // sees it.
    struct oifreq r;
    uint8_t guard[112];
};
old_req make_req(const char* name, std::initializer_list<uint8_t> addr) {
    old_req q;
    // The whole object gets the pattern first and then the request part is zeroed, which leaves
    // 0xA5 in the guard alone. addr may hold at most 16 bytes, and the name must leave room for
    // its terminator.
    memset(&q, 0xA5, sizeof q);
    memset(&q.r, 0, sizeof q.r);
    strcpy(q.r.oifr_name, name);
    size_t i = 0;
    for (uint8_t b : addr) q.r.oifr_addr[i++] = b;
    return q;
}

TEST_F(OldIf, AddressSettingRequestsMoveAnOldFamilyOutOfTheLengthByte) {
    struct ifnet* ifp = attach("tst", 0);
    struct row {
        uint32_t cmd;
        uint32_t issued;
        uint8_t len, family;        // as the caller wrote them
        uint8_t want_len, want_fam;  // as the protocol sees them
    };
    // The rows fix the rule: a zero family byte with a first byte below 16 means an old family, so
    // {2, 0} reaches the protocol as {16, 2}. At 16 the first byte counts as a length and {16, 0}
    // stays. The last row shows that other requests are left alone.
    static const row kRows[] = {
        {0x8020690C, 0x8090690C, 2, 0, 16, 2},    // 4.3 family 2
        {0x8020690E, 0x8090690E, 2, 0, 16, 2},
        {0x80206913, 0x80906913, 15, 0, 16, 15},
        {0x80206916, 0x80906916, 2, 0, 16, 2},
        {0x8020690C, 0x8090690C, 16, 2, 16, 2},   // current form stays
        {0x8020690C, 0x8090690C, 16, 0, 16, 0},   // a length, not a family
        {0x80206931, 0x80906931, 2, 0, 2, 0},     // not an address-setting request
    };
    for (const row& r : kRows) {
        old_req q = make_req("tst0", {r.len, r.family, 0, 0, 192, 0, 2, 2});
        seen = {};
        EXPECT_EQ(doifioctl(&so, r.cmd, &q, nullptr), 0);
        EXPECT_EQ(seen.cmd, r.issued) << std::hex << r.cmd;
        EXPECT_EQ(seen.ifp, ifp);
        EXPECT_EQ(seen.addr[0], r.want_len) << std::hex << r.cmd;
        EXPECT_EQ(seen.addr[1], r.want_fam) << std::hex << r.cmd;
        EXPECT_EQ(seen.addr[4], 192);
        EXPECT_EQ(q.guard[0], 0xA5);
    }
}

// The protocol answers with bytes {16, 2}, length then family. The caller must get {2, 0}, which
// reads as family 2 with the low byte first; unconverted bytes would read as 16 + 2 * 256 = 528.
TEST_F(OldIf, AddressQueriesAreIssuedAsCurrentQueriesAndAnswerASixteenBitFamily) {
    attach("tst", 0);
    static const uint32_t kQueries[][2] = {
        {0xC020690D, 0xC0906921}, {0xC020690F, 0xC0906922}, {0xC0206912, 0xC0906923}, {0xC0206915, 0xC0906925}};
    const uint8_t current[16] = {16, 2, 0, 0, 192, 0, 2, 2};
    memcpy(answer, current, sizeof answer);
    for (const auto& c : kQueries) {
        old_req q = make_req("tst0", {});
        seen = {};
        EXPECT_EQ(doifioctl(&so, c[0], &q, nullptr), 0);
        EXPECT_EQ(seen.cmd, c[1]);
        const uint16_t family = static_cast<uint16_t>(q.r.oifr_addr[0] | q.r.oifr_addr[1] << 8);
        EXPECT_EQ(family, 2) << std::hex << c[0];
        EXPECT_EQ(q.r.oifr_addr[4], 192);
        EXPECT_EQ(q.r.oifr_addr[7], 2);
        EXPECT_EQ(q.guard[0], 0xA5) << "only the old 32 bytes are written";
    }
    // A failed query's address is rewritten too, and the error passes.
    proto_error = EADDRNOTAVAIL;
    old_req q = make_req("tst0", {});
    // proto_error is set, yet the protocol has still written {16, 2} into the request. Finding {2,
    // 0} afterwards shows that the conversion back does not depend on success.
    EXPECT_EQ(doifioctl(&so, 0xC020690D, &q, nullptr), EADDRNOTAVAIL);
    EXPECT_EQ(q.r.oifr_addr[0], 2);
    EXPECT_EQ(q.r.oifr_addr[1], 0);
}

TEST_F(OldIf, OldRequestOnAnUnknownInterfaceOrWithoutAProtocol) {
    attach("tst", 0);
    old_req q = make_req("nope0", {2, 0});
    // compat_ifioctl takes both the code as issued and its translated form. The same failure is
    // then expected through doifioctl, which does the translation itself.
    EXPECT_EQ(compat_ifioctl(&so, 0x8020690C, 0x8090690C, &q, nullptr), ENXIO);
    EXPECT_EQ(doifioctl(&so, 0x8020690C, &q, nullptr), ENXIO);
    EXPECT_EQ(seen.cmd, 0u);
    old_req r = make_req("tst0", {2, 0});
    // The interface exists this time, so the error comes from the null socket: there is no
    // protocol to hand the request to.
    EXPECT_EQ(doifioctl(nullptr, 0x8020690C, &r, nullptr), EOPNOTSUPP);
}

// ---- The old interface list.

struct olist {
    std::vector<uint8_t> buf;
    struct if_listreq req;
    // The buffer may be larger than the length told to the kernel, so bytes written past that
    // length show up as a lost 0x5A. The request points into buf, so a copied olist would still
    // point at the first one's bytes.
    explicit olist(int len, size_t room = 256) : buf(room, 0x5A) {
        req.ifl_len = len;
        req.ifl_buf = reinterpret_cast<char*>(buf.data());
    }
};

TEST_F(OldIf, ListIntoFortyBytesGivesOneRecordOfThirtyTwo) {
    attach("tst", 0);
    struct ifnet* b = attach("tst", 1);
    add_addr(b, 8, 0x11);
    olist l(40);
    // The first record takes 32 of the 40 bytes. The 8 left cannot hold the next one, so the list
    // stops there and reports 32 without an error.
    EXPECT_EQ(compat_ifconf(OSIOCGIFCONF, &l.req), 0);
    EXPECT_EQ(l.req.ifl_len, 32);
    EXPECT_STREQ(reinterpret_cast<const char*>(l.buf.data()), "tst0");
    for (int i = 16; i < 32; i++) EXPECT_EQ(l.buf[i], 0) << "no address: a zero address, byte " << i;
    EXPECT_EQ(l.buf[32], 0x5A);

    olist all(64);
    // Two records fill 64 bytes exactly. The second starts at 32 with its name and has its address
    // at 48; that address is 8 bytes long, so it ends at 55 and the rest of the 16-byte field is
    // zero.
    EXPECT_EQ(compat_ifconf(OOSIOCGIFCONF, &all.req), 0);
    EXPECT_EQ(all.req.ifl_len, 64);
    EXPECT_STREQ(reinterpret_cast<const char*>(all.buf.data() + 32), "tst1");
    EXPECT_EQ(all.buf[48], 8);  // the address with its own length
    EXPECT_EQ(all.buf[49], kTestFamily);
    EXPECT_EQ(all.buf[55], 0x11);
    for (int i = 56; i < 64; i++) EXPECT_EQ(all.buf[i], 0) << "past the address, byte " << i;
}

TEST_F(OldIf, NullBufferGivesTheSizeAndLongAddressesTakeSixteenPlusTheirLength) {
    struct ifnet* a = attach("tst", 0);
    add_addr(a, 8, 0x11);
    add_addr(a, 40, 0x22);
    olist count(0);
    count.req.ifl_buf = nullptr;
    EXPECT_EQ(compat_ifconf(OSIOCGIFCONF, &count.req), 0);
    // An address of up to 16 bytes uses the fixed field, 16 + 16 = 32. The 40-byte one is stored
    // whole after the name, 16 + 40 = 56, which makes 88. The length of 0 passed in does not limit
    // the count.
    EXPECT_EQ(count.req.ifl_len, 32 + 56);

    olist whole(88);
    EXPECT_EQ(compat_ifconf(OSIOCGIFCONF, &whole.req), 0);
    EXPECT_EQ(whole.req.ifl_len, 88);
    EXPECT_STREQ(reinterpret_cast<const char*>(whole.buf.data() + 32), "tst0");
    EXPECT_EQ(whole.buf[48], 40);
    EXPECT_EQ(whole.buf[87], 0x22);
    EXPECT_EQ(whole.buf[88], 0x5A);
}

// 32 bytes left are not enough for a 56-byte record: it is not written
// past the caller's length.
TEST_F(OldIf, LongAddressRecordIsWrittenOnlyWhenItAllFits) {
    struct ifnet* a = attach("tst", 0);
    add_addr(a, 8, 0x11);
    add_addr(a, 40, 0x22);
    // After the first record 64 leaves 32 bytes and 87 leaves 55, one short of the 56 needed, so
    // the second length tests the exact boundary.
    for (int len : {64, 87}) {
        olist l(len);
        EXPECT_EQ(compat_ifconf(OSIOCGIFCONF, &l.req), 0);
        EXPECT_EQ(l.req.ifl_len, 32) << len;
        for (size_t i = 32; i < l.buf.size(); i++) ASSERT_EQ(l.buf[i], 0x5A) << len << " byte " << i;
    }
}

TEST_F(OldIf, ListFailsForANameThatFillsItsField) {
    attach("tst", 0);
    // A name can fill its field only when a driver writes it so.
    memcpy(attach("abc", 1)->if_xname, "abcdefghijklmnop", IFNAMSIZ);
    olist l(256);
    // The sixteen letters leave no room for a terminator. The whole call fails: neither the length
    // nor the buffer changes, although tst0 has a usable name.
    EXPECT_EQ(compat_ifconf(OSIOCGIFCONF, &l.req), ENAMETOOLONG);
    EXPECT_EQ(l.req.ifl_len, 256);
    EXPECT_EQ(l.buf[0], 0x5A);
}

// ---- The old interface data.

TEST_F(OldIf, OldDataIsTheCurrentDataNarrowedWithMicroseconds) {
    struct ifnet* ifp = attach("tst", 0);
    ifp->if_mtu = 1500;
    ifp->if_metric = -3;
    // Wider than 32 bits on purpose: the old data record keeps this counter whole, unlike the type
    // 14 dump record tested further down.
    ifp->if_ipackets = 0x100000005ull;
    ifp->if_noproto = 77;
    ifp->if_obytes = 123456;
    ifp->if_lastchange.tv_sec = 0x7fffff00;
    ifp->if_lastchange.tv_nsec = 123456789;
    struct oif_datareq d;
    // The 0xEE fill makes a field that was not written visible, the padding included. The name is
    // cleared afterwards because it is input.
    memset(&d, 0xEE, sizeof d);
    memset(d.ifdr_name, 0, sizeof d.ifdr_name);
    strcpy(d.ifdr_name, "tst0");
    EXPECT_EQ(doifioctl(nullptr, OSIOCGIFDATA, &d, nullptr), 0);
    EXPECT_STREQ(d.ifdr_name, "tst0");
    EXPECT_EQ(d.ifi_type, IFT_OTHER);
    EXPECT_EQ(d.ifi_pad, 0);
    EXPECT_EQ(d.ifi_mtu, 1500u);
    EXPECT_EQ(d.ifi_metric, -3);
    EXPECT_EQ(d.ifi_ipackets, 0x100000005ull);
    EXPECT_EQ(d.ifi_obytes, 123456u);
    EXPECT_EQ(d.ifi_noproto, 77u);
    EXPECT_EQ(d.ifi_lastchange_sec, 0x7fffff00);
    EXPECT_EQ(d.ifi_lastchange_usec, 123456u);
    EXPECT_EQ(ifp->if_ipackets, 0x100000005ull) << "a get leaves the counters";

    strcpy(d.ifdr_name, "nope0");
    EXPECT_EQ(compat_ifdatareq(nullptr, OSIOCGIFDATA, &d), ENXIO);
    // The name is still the unknown nope0, which gave ENXIO just above. EINVAL here shows that the
    // code is checked before the interface is looked up.
    EXPECT_EQ(compat_ifdatareq(nullptr, SIOCGIFDATA, &d), EINVAL);
}

TEST_F(OldIf, GetAndZeroNeedsTheInterfaceAuthorisation) {
    struct ifnet* ifp = attach("tst", 0);
    ifp->if_ipackets = 9;
    ifp->if_oerrors = 4;
    struct oif_datareq d;
    memset(&d, 0, sizeof d);
    strcpy(d.ifdr_name, "tst0");
    {
        // The block ends this identity before the root one below begins.
        kauth_test::acting_as user(kauth_test::kUser);
        EXPECT_EQ(doifioctl(nullptr, OSIOCZIFDATA, &d, curlwp), EPERM);
        EXPECT_EQ(ifp->if_ipackets, 9u) << "nothing zeroed on a refusal";
    }
    kauth_test::acting_as root(kauth_test::kRoot);
    EXPECT_EQ(doifioctl(nullptr, OSIOCZIFDATA, &d, curlwp), 0);
    // The caller gets the counts from before the reset, 9 and 4, while the interface itself reads
    // 0 afterwards.
    EXPECT_EQ(d.ifi_ipackets, 9u);
    EXPECT_EQ(d.ifi_oerrors, 4u);
    EXPECT_EQ(ifp->if_ipackets, 0u);
    EXPECT_EQ(ifp->if_oerrors, 0u);
}

// ---- The release-1.4 interface record of a dump, read back by the
// routing-message decoder, which knows the layout apart from the kernel.

std::string decode_old(const std::vector<uint8_t>& msg) {
    // Writes the message as one line of hex to a temporary file, runs the decoder script on it and
    // returns its output. A decoder that cannot be started or exits with an error fails the
    // calling test.
    char path[] = "/tmp/oifmsgXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    for (uint8_t b : msg) fprintf(f, "%02x", b);
    fprintf(f, "\n");
    fclose(f);
    const std::string cmd = std::string(PYTHON3) + " " + ROUTE_DECODE + " --compat " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char line[1024];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) out += line;
    EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << out;
    unlink(path);
    return out;
}

TEST_F(OldIf, DumpRecordOfTypeFourteenIsTheInterfaceNarrowed) {
    struct ifnet* ifp = attach("tst", 3);
    ifp->if_flags = static_cast<short>(0x8843);  // the top bit: sign-extended (-0x77bd)
    // 0x1000005dc keeps 0x5dc, which is 1500. In the same way the received packets 0x200000011
    // become 17 and the received bytes 0x300000006 become 6.
    ifp->if_mtu = 0x1000005dcull;                // only the low word is kept
    ifp->if_metric = -2;
    ifp->if_baudrate = 10000000;
    ifp->if_ipackets = 0x200000011ull;
    ifp->if_ierrors = 2;
    ifp->if_opackets = 3;
    ifp->if_oerrors = 4;
    ifp->if_collisions = 5;
    ifp->if_ibytes = 0x300000006ull;
    ifp->if_obytes = 7;
    ifp->if_imcasts = 8;
    ifp->if_omcasts = 9;
    ifp->if_iqdrops = 10;
    ifp->if_noproto = 11;
    ifp->if_lastchange.tv_sec = 1000;
    // Dividing by 1000 drops the remainder, so this must come out as 999999 microseconds and not
    // round up to a full second.
    ifp->if_lastchange.tv_nsec = 999999999;

    // The work buffer as rt_msg2 leaves it: the first four bytes, stale
    // header bytes, then the interface's link address.
    const uint8_t sdl[12] = {12, AF_LINK, 3, 0, IFT_OTHER, 4, 0, 0, 't', 's', 't', '3'};
    const size_t len = 84 + sizeof sdl;
    // 0xCC marks the header bytes that compat_14_iflist has to overwrite. The zero checks on bytes
    // 14 and 19 would find it if padding were left as it was.
    std::vector<char> tmem(len + 16, static_cast<char>(0xCC));
    const uint16_t msglen = static_cast<uint16_t>(len);
    memcpy(tmem.data(), &msglen, 2);
    tmem[2] = 3;
    tmem[3] = RTM_OIFINFO;
    memcpy(tmem.data() + 84, sdl, sizeof sdl);
    std::vector<uint8_t> out(len + 8, 0x77);
    struct rt_dump_state w = {};
    w.w_where = reinterpret_cast<char*>(out.data());
    w.w_tmem = tmem.data();
    w.w_tmemsize = static_cast<int>(tmem.size());
    struct rt_addrinfo info = {};
    info.rti_addrs = RTA_IFP;
    ASSERT_EQ(compat_14_iflist(ifp, &w, &info, len), 0);
    // The write position moves on by 84 + 12 = 96 bytes, where the next record of a dump would go.
    EXPECT_EQ(w.w_where, reinterpret_cast<char*>(out.data()) + len);
    EXPECT_EQ(out[len], 0x77) << "no more than the message";
    EXPECT_EQ(out[14], 0) << "padding zero";
    EXPECT_EQ(out[19], 0) << "padding zero";
    // Drops the eight marker bytes so that the decoder is given exactly one message.
    out.resize(len);

    const std::string got = decode_old(out);
    // The space after most values stops a prefix from matching: "ierrors=2 " is not found in
    // "ierrors=20".
    for (const char* want :
         {"len=96 ", "version=3 ", "type=14 ", "addrs=0x10 ", "flags=0x-77bd ", "index=", "iftype=1 ",
          "mtu=1500 ", "metric=-2 ", "baudrate=10000000 ", "lastchange=1000.999999 ", "ipackets=17 ",
          "ierrors=2 ", "opackets=3 ", "oerrors=4 ", "collisions=5 ", "ibytes=6 ", "obytes=7 ", "imcasts=8 ",
          "omcasts=9 ", "iqdrops=10 ", "noproto=11", "ifp=link:3,1,tst3,-"})
        EXPECT_NE(got.find(want), std::string::npos) << want << " in " << got;
    // The index is assigned at attach and has no fixed value to search for, so it is read from
    // offset 12 and compared with the interface.
    uint16_t index;
    memcpy(&index, out.data() + 12, 2);
    EXPECT_EQ(index, ifp->if_index);
}

}  // namespace
