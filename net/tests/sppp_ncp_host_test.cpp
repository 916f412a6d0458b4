// IPCP, IPv6CP, PAP and CHAP of the synchronous PPP engine on the host
// lower driver: the test plays the peer with frames, LCP is negotiated for
// real, addresses live on the interface as the IPv4 layer keeps them, and
// CHAP digests are checked against python3's hashlib.

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_sppp.h"
#include "net/if_spppvar.h"
#include "net/pfil.h"
#include "net/tests/sppp_harness.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/scope6_var.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/domain.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/systm.h"

using namespace sppp_test;

namespace {

// The value is in host byte order: be32 puts it on the wire and set_v4 converts it with htonl.
// A(53) is 0xc0000235. The argument has to stay within 0 to 255, because a larger one would OR
// into the network part.
constexpr uint32_t A(int d) { return 0xc0000200u | static_cast<uint32_t>(d); }  // 192.0.2.d

bytes str_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// The bytes 48 75 become "48-75". NoLogShowsAPapSecret searches the log for this form as well as
// for the plain text.
std::string hex_dump(const bytes& b) {  // as the engine's byte dumps write them
    std::string out;
    // Holds the longest piece exactly: a dash, two digits and the NUL.
    char x[4];
    for (size_t i = 0; i < b.size(); i++) {
        (void)kern::snprintf(x, sizeof x, i == 0 ? "%02x" : "-%02x", b[i]);
        out += x;
    }
    return out;
}

// MD5 by python3's hashlib, the independent side of every digest check.
bytes py_md5(const bytes& in) {
    // The input travels as hex digits in an argument, so NULs, quotes and bytes above 0x7f pass
    // through the shell unchanged.
    std::string hex;
    char x[3];
    for (uint8_t c : in) {
        (void)kern::snprintf(x, sizeof x, "%02x", c);
        hex += x;
    }
    // Empty input is passed as a quoted empty word, since without it sys.argv[1] would not exist
    // and python would fail.
    const std::string cmd = std::string(PYTHON3) +
                            " -c 'import hashlib,sys; print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest())' " +
                            (hex.empty() ? "''" : hex);
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot run " << PYTHON3;
        return {};
    }
    char line[64] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    const int rc = pclose(f);
    // Both the output and the exit status count. The length check also protects the loop below,
    // which reads 32 characters without looking for the end.
    if (!got || rc != 0 || strlen(line) < 32) {
        ADD_FAILURE() << "python3 hashlib failed (rc " << rc << ")";
        return {};
    }
    bytes d;
    // Takes two digits at a time, so "9e" becomes the byte 0x9e and 32 digits give the 16 bytes of
    // an MD5 digest.
    for (int i = 0; i < 32; i += 2) d.push_back(static_cast<uint8_t>(std::stoi(std::string(line + i, 2), nullptr, 16)));
    return d;
}

// CHAP hashes the one-byte identifier, then the secret, then the challenge value, with no lengths
// or separators between them. The identifier has to be the one in the packet header, or the digest
// will not match.
bytes chap_digest(uint8_t id, const std::string& secret, const bytes& challenge) {
    return py_md5(bytes{id} + str_bytes(secret) + challenge);
}

// Commands seen by addr_hook on the interface under test, in order of arrival. The Link
// constructor and set_v4 empty it, so a test finds only what the engine caused after the setup.
std::vector<u_long> addr_cmds;
struct ifnet* hooked_ifp;
// Here the mbuf argument is a command number cast to a pointer, not a packet, so it is turned back
// into an integer and must not be dereferenced. Returning 0 reports no error to the caller.
int addr_hook(void*, struct mbuf** mp, struct ifnet* ifp, int) {
    // The hook sits on the shared if_pfil list, so calls for other interfaces are filtered out.
    if (ifp == hooked_ifp) addr_cmds.push_back(static_cast<u_long>(reinterpret_cast<uintptr_t>(mp)));
    return 0;
}

// Result that link_ioctl gives for SIOCINITIFADDR. A test sets it to make an address install fail;
// the Link constructor resets it to 0 so that the failure does not leak into the next test.
int initaddr_error;
int link_ioctl(struct ifnet*, u_long cmd, void*) { return cmd == SIOCINITIFADDR ? initaddr_error : ENOTTY; }

// Copies into kernel-allocated memory because set_auth releases the previous strings with
// kern_free. The result belongs to the credential it is stored in.
char* kstr(const std::string& s) {
    char* p = static_cast<char*>(kern_malloc(s.size() + 1, 0));
    memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Writes a credential straight into the engine's structure, bypassing the ioctl. An empty name or
// secret is stored as a null pointer with length 0. The lengths are single bytes, so 255
// characters is the limit and 256 would wrap to 0. The flags field is left alone;
// ChapAuthenticator::start sets it separately.
void set_auth(struct sauth* a, uint16_t proto, const std::string& name, const std::string& secret) {
    kern_free(a->name);
    kern_free(a->secret);
    a->proto = proto;
    a->name = name.empty() ? nullptr : kstr(name);
    a->secret = secret.empty() ? nullptr : kstr(secret);
    a->name_len = static_cast<uint8_t>(name.size());
    a->secret_len = static_cast<uint8_t>(secret.size());
}

// Options the peer adds to its own LCP request to demand that this side authenticate. They are
// passed to lcp_up; the CHAP form carries one more byte, which names the digest algorithm.
const bytes kPeerPap = opt(LCP_OPT_AUTH_PROTO, be16(PPP_PAP));
const bytes kPeerChap = opt(LCP_OPT_AUTH_PROTO, be16(PPP_CHAP) + bytes{CHAP_MD5});

// The IPv4 layer keeps the interface addresses and their routes: the
// domains are started once, after the harness's interface layer.
// The superuser model answers the parameter ioctls.
void domains_up() {
    // Every test builds a new Link in the same process, so the guard has to outlive the fixture.
    static bool once;
    if (once) return;
    once = true;
    kauth_test::scopes_up();
    secmodel_suser_init();
    secmodel_suser_start();
    soinit();
    ifinit();
    domaininit(true);
    if_attachdomain();
}

// A test first sets addresses and credentials, then calls lcp_up, which leaves the packets of the
// following phases queued in the harness. From there it alternates between sent, to fetch what the
// engine queued for one protocol, and h.input, to play the peer. The fatal assertions in the
// helpers leave only the helper, not the test that called it.
class Link : public ::testing::Test {
protected:
    harness h;
    kauth_test::actor who;  // the superuser configures the link

    // flags: the engine's mode (0 framed PPP, PP_NOFRAMING as under PPPoE).
    explicit Link(uint32_t flags = 0) : h(flags) {
        // The harness is a member and so is already built when this body runs, which gives the
        // order that domains_up needs.
        domains_up();
        who.set(kauth_test::kRoot);
        // Routes the interface's ioctls to link_ioctl, through which initaddr_error takes effect.
        h.ifp()->if_ioctl = link_ioctl;
        initaddr_error = 0;
        addr_cmds.clear();
        hooked_ifp = h.ifp();
        EXPECT_EQ(pfil_add_hook(addr_hook, nullptr, PFIL_IFADDR, if_pfil), 0);
    }
    // The body runs before the harness member is destroyed, so h.ifp() is still valid while the
    // hook is removed and the IPv6 addresses are taken off the interface.
    ~Link() override {
        (void)pfil_remove_hook(addr_hook, nullptr, PFIL_IFADDR, if_pfil);
        for (struct in6_ifaddr* ia : v6_) ifa_remove(h.ifp(), &ia->ifa);
        hooked_ifp = nullptr;
    }

    struct sppp* sp() { return h.sp(); }
    // Turns on the engine's debug messages. Call it before the step whose log a test reads; a few
    // messages, such as the PAP failure, are printed without it.
    void debug_on() { h.ifp()->if_flags |= IFF_DEBUG; }

    // Takes both addresses in host order. The tests use 0 for an own address that the peer is to
    // assign and 1 for a peer address that may be anything; other values are fixed and are
    // defended in the negotiation.
    void set_v4(uint32_t mine, uint32_t his) {
        struct in_alias_request r = {};
        strlcpy(r.name, h.ifp()->if_xname, sizeof r.name);
        r.addr.sin_length = r.dstaddr.sin_length = r.mask.sin_length = sizeof(struct sockaddr_in);
        r.addr.sin_family = r.dstaddr.sin_family = r.mask.sin_family = AF_INET;
        r.addr.sin_addr.s_addr = htonl(mine);
        r.dstaddr.sin_addr.s_addr = htonl(his);
        // All ones reads the same in either byte order, so no htonl is needed.
        r.mask.sin_addr.s_addr = 0xffffffffu;
        ASSERT_EQ(in_control(nullptr, SIOCAIFADDR, &r, h.ifp()), 0);
        // Forgets what the hook recorded for this setup call, so that later checks see only the
        // engine's own changes.
        addr_cmds.clear();
    }
    // Needs an earlier set_v4: the lookup result is used without a null check, here and in his_v4.
    uint32_t my_v4() { return ntohl(in_get_ia_from_ifp(h.ifp())->addr.sin_addr.s_addr); }
    uint32_t his_v4() { return ntohl(in_get_ia_from_ifp(h.ifp())->dstaddr.sin_addr.s_addr); }

    // A link-local address with the given identifier, as address
    // configuration would have left it on the interface.
    void set_v6_ll(const bytes& ifid) {
        // Zero filling matters: it leaves bytes 2 to 7 of the address at zero, so that only the
        // fe80 prefix and the identifier are set.
        auto* ia = static_cast<struct in6_ifaddr*>(kern_malloc(sizeof(struct in6_ifaddr), M_ZEROFILL));
        ia->addr.sin6_len = sizeof(struct sockaddr_in6);
        ia->addr.sin6_family = AF_INET6;
        ia->addr.sin6_addr.s6_addr[0] = 0xfe;
        ia->addr.sin6_addr.s6_addr[1] = 0x80;
        // Reads exactly 8 bytes, so the identifier passed in must hold at least that many.
        memcpy(&ia->addr.sin6_addr.s6_addr[8], ifid.data(), 8);
        (void)in6_setscope(&ia->addr.sin6_addr, h.ifp(), nullptr);
        // Points into the same allocation, so the generic address stays valid as long as the entry
        // does. It is set before ifa_insert makes the entry visible on the interface.
        ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
        ifa_insert(h.ifp(), &ia->ifa);
        v6_.push_back(ia);
    }

    // LCP to Opened: our request acknowledged as sent, the peer's (its
    // magic and the given options) acknowledged by us.
    void lcp_up(const bytes& peer_opts = {}) {
        // Can be called again on the same link, but only after carrier_down and after old packets
        // are drained, because it expects exactly one LCP request to come out.
        lcp.Open(sp());
        h.carrier_up();
        auto ours = h.take_cp(PPP_LCP);
        ASSERT_EQ(ours.size(), 1u);
        ASSERT_EQ(ours[0].code, CONF_REQ);
        // The Ack repeats the identifier and the options unchanged, which is what makes it valid
        // for the request.
        h.input(PPP_LCP, cp_bytes(CONF_ACK, ours[0].id, ours[0].data));
        // This second half completes the handshake, so the next phase starts while this packet is
        // being handled. Its PAP, CHAP or IPCP packets stay queued, since only LCP packets are
        // taken below.
        h.input(PPP_LCP, cp_bytes(CONF_REQ, 0x41, opt(LCP_OPT_MAGIC, be32(0x5eed1234)) + peer_opts));
        lcp_after = h.take_cp(PPP_LCP);
        ASSERT_FALSE(lcp_after.empty());
        ASSERT_EQ(lcp_after[0].code, CONF_ACK);
        // Drops the Ack itself. What remains is normally nothing, or a Terminate-Request when no
        // network protocol could open.
        lcp_after.erase(lcp_after.begin());
    }
    std::vector<cpacket> lcp_after;  // what LCP sent after its Ack

    // Packets of proto sent since the last call: our requests and answers.
    std::vector<cpacket> sent(uint16_t proto) { return h.take_cp(proto); }

    // The one answer to a packet of the peer.
    cpacket answer(uint16_t proto, const bytes& pkt) {
        // Packets of this protocol that were queued earlier would be counted as well, so fetch
        // them with sent before calling this.
        h.input(proto, pkt);
        auto out = sent(proto);
        EXPECT_EQ(out.size(), 1u);
        // The check above is not fatal, because this function returns a value. An empty packet
        // then stands for a missing answer, so back() is not called on an empty vector.
        return out.empty() ? cpacket{} : out.back();
    }

    // The peer acknowledges our latest request of proto.
    void ack_ours(uint16_t proto, const std::vector<cpacket>& ours) {
        // The vector has to be fetched before the peer's own request is answered, because answer
        // drains the same queue and would count our request as a second answer.
        ASSERT_FALSE(ours.empty());
        ASSERT_EQ(ours.back().code, CONF_REQ);
        h.input(proto, cp_bytes(CONF_ACK, ours.back().id, ours.back().data));
    }

    // IPCP, already started, to Opened with the peer at 192.0.2.2.
    void ipcp_finish() {
        // Our request is taken out first and acknowledged last, so IPCP reaches Opened on the
        // final Ack, after the peer's address is known.
        auto ours = sent(PPP_IPCP);
        const cpacket a = answer(PPP_IPCP, cp_bytes(CONF_REQ, 7, opt(3, be32(A(2)))));
        ASSERT_EQ(a.code, CONF_ACK);
        ack_ours(PPP_IPCP, ours);
        ASSERT_EQ(sp()->state[IDX_IPCP], STATE_OPENED);
    }

    // IPCP to Opened with static addresses 192.0.2.1 and .2.
    void ipcp_up(const bytes& peer_lcp_opts = {}) {
        set_v4(A(1), A(2));
        lcp_up(peer_lcp_opts);
        auto ours = sent(PPP_IPCP);
        const cpacket a = answer(PPP_IPCP, cp_bytes(CONF_REQ, 7, opt(3, be32(A(2)))));
        ASSERT_EQ(a.code, CONF_ACK);
        ack_ours(PPP_IPCP, ours);
        ASSERT_EQ(sp()->state[IDX_IPCP], STATE_OPENED);
    }

private:
    // Addresses inserted by set_v6_ll, kept so that the destructor can detach them from the
    // interface.
    std::vector<struct in6_ifaddr*> v6_;
};

// ---- IPCP.

TEST_F(Link, DynamicAddressesAreInstalledAtUpAndRestoredAtClose) {
    set_v4(0, 1);
    lcp_up();
    auto ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].data, opt(3, be32(0))) << "asks for an own address";

    h.input(PPP_IPCP, cp_bytes(CONF_NAK, ours[0].id, opt(3, be32(A(1)))));
    ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].data, opt(3, be32(A(1)))) << "the suggestion is taken";

    const cpacket a = answer(PPP_IPCP, cp_bytes(CONF_REQ, 9, opt(3, be32(A(2)))));
    EXPECT_EQ(a.code, CONF_ACK) << "any peer address will do";
    EXPECT_EQ(a.data, opt(3, be32(A(2))));
    // Agreeing on the peer's address must not touch the interface yet; the install waits until
    // IPCP is Opened.
    EXPECT_TRUE(addr_cmds.empty());
    ack_ours(PPP_IPCP, ours);
    ASSERT_EQ(sp()->state[IDX_IPCP], STATE_OPENED);
    EXPECT_EQ(my_v4(), A(1));
    EXPECT_EQ(his_v4(), A(2));
    EXPECT_EQ(addr_cmds, std::vector<u_long>{0x8040691aUL});
    EXPECT_EQ(h.rec().connected, 1);

    addr_cmds.clear();
    // Closing puts back the 0 and 1 configured at the start, so the next link negotiates again
    // instead of reusing the learnt addresses.
    ipcp.Close(sp());
    EXPECT_EQ(my_v4(), 0u);
    EXPECT_EQ(his_v4(), 1u);
    EXPECT_EQ(addr_cmds, std::vector<u_long>{0x80906919UL});
}

TEST_F(Link, AnyPeerAddressSurvivesALinkThatEndsBeforeIpcpIsUp) {
    set_v4(0, 1);
    lcp_up();
    (void)sent(PPP_IPCP);
    // No address has been installed at this point, so closing has nothing to undo and must leave
    // the configured 1 in place.
    lcp.Close(sp());  // IPCP closed while still negotiating
    EXPECT_NE(sp()->state[IDX_IPCP], STATE_OPENED);
    EXPECT_EQ(his_v4(), 1u) << "the configured 'any' is kept for the next link";

    // And the next link negotiates IPCP again.
    h.carrier_down();
    (void)h.take();
    lcp_up();
    auto ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].code, CONF_REQ);
}

TEST_F(Link, MtuFollowsThePeerMruWhileIpcpIsUp) {
    struct row {
        uint32_t mtu, peer_mru, while_up;
    };
    // While IPCP is up, the MTU is the smaller of the interface's own value and the peer's MRU:
    // 1500 with 1492 gives 1492, and 1400 with 1500 stays 1400, so a large MRU does not raise it.
    for (const row r : {row{1500, 1492, 1492}, row{1500, 1500, 1500}, row{1400, 1500, 1400}}) {
        SCOPED_TRACE(r.peer_mru);
        h.ifp()->if_mtu = r.mtu;
        // The rows share one link. If LCP is still up from the row before, it has to go down
        // first, so that the new MRU is negotiated.
        if (sp()->state[IDX_LCP] == STATE_OPENED) {
            lcp.Close(sp());
            h.carrier_down();
            (void)h.take();
        }
        // The address set in the first round stays on the interface, so later rounds do not add it
        // again.
        if (in_get_ia_from_ifp(h.ifp()) == nullptr) set_v4(A(1), A(2));
        lcp_up(opt(LCP_OPT_MRU, be16(static_cast<uint16_t>(r.peer_mru))));
        auto ours = sent(PPP_IPCP);
        ASSERT_EQ(answer(PPP_IPCP, cp_bytes(CONF_REQ, 7, opt(3, be32(A(2))))).code, CONF_ACK);
        ack_ours(PPP_IPCP, ours);
        ASSERT_EQ(sp()->state[IDX_IPCP], STATE_OPENED);
        EXPECT_EQ(h.ifp()->if_mtu, r.while_up);
        ipcp.Close(sp());
        EXPECT_EQ(h.ifp()->if_mtu, r.mtu);
        // Zero means that no MTU is waiting to be restored.
        EXPECT_EQ(sp()->pp_saved_mtu, 0u);
    }
}

TEST_F(Link, PeerRequestsAreAnsweredByTheAddressThisSideExpects) {
    set_v4(A(1), A(2));
    debug_on();
    lcp_up();
    (void)sent(PPP_IPCP);
    // A compression option, which the engine rejects. In its row it stands before a good address,
    // to show that the Reject returns this option alone.
    const bytes vj = opt(2, be16(0x002d) + bytes{15, 1});
    struct row {
        bytes req;
        uint8_t code;
        bytes data;
        const char* logged;
    };
    // The Ack comes last: once the peer's address is seen it is no longer asked for.
    const row rows[] = {
        {{}, CONF_NAK, opt(3, be32(A(2))), " still need hisaddr send conf-nak"},
        {opt(3, be32(0)), CONF_NAK, opt(3, be32(A(2))), " address [addr requested] send conf-nak"},
        {opt(3, be32(A(9))), CONF_NAK, opt(3, be32(A(2))), " address 192.0.2.9 [not agreed] send conf-nak"},
        {vj + opt(3, be32(A(2))), CONF_REJ, vj, " compression [rej] address send conf-rej"},
        {opt(3, be16(0xc000)), CONF_REJ, opt(3, be16(0xc000)), " address [invalid] send conf-rej"},
        {opt(1, be32(A(2)) + be32(A(1))), CONF_REJ, opt(1, be32(A(2)) + be32(A(1))), " addresses [rej]"},
        {opt(129, be32(0)), CONF_REJ, opt(129, be32(0)), " 0x81 [rej]"},
        {opt(3, be32(A(2))), CONF_ACK, opt(3, be32(A(2))), " address 192.0.2.2 [ack] send conf-ack"},
        {{}, CONF_ACK, {}, " send conf-ack"},
    };
    // Each row gets its own identifier, so an answer left over from an earlier row would not pass.
    uint8_t id = 20;
    for (const row& r : rows) {
        SCOPED_TRACE(r.logged);
        (void)h.printed();
        const cpacket a = answer(PPP_IPCP, cp_bytes(CONF_REQ, id, r.req));
        EXPECT_EQ(a.code, r.code);
        EXPECT_EQ(a.id, id);
        EXPECT_EQ(a.data, r.data);
        EXPECT_NE(h.printed().find(r.logged), std::string::npos);
        id++;
    }
}

TEST_F(Link, NakOfAConfiguredOwnAddressIsShownAndIgnored) {
    set_v4(A(1), A(2));
    debug_on();
    lcp_up();
    auto ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(ours[0].data.empty()) << "a configured address is not asked for";
    (void)h.printed();
    h.input(PPP_IPCP, cp_bytes(CONF_NAK, ours[0].id, opt(3, be32(A(7)))));
    const std::string log = h.printed();
    EXPECT_NE(log.find("ipcp nak opts: address [wantaddr 192.0.2.7]\n"), std::string::npos) << log;
    ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].data, opt(3, be32(A(1)))) << "keeps negotiating the configured one";

    // A Reject of the option stops asking.
    h.input(PPP_IPCP, cp_bytes(CONF_REJ, ours[0].id, opt(3, be32(A(1)))));
    ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(ours[0].data.empty());
}

TEST_F(Link, NameServersAreAskedForAndLearnt) {
    set_v4(A(1), A(2));
    // With this value both name servers are queried, which puts options 129 and 131 into the first
    // request, each with a zero address.
    sp()->query_dns = 3;
    lcp_up();
    auto ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].data, opt(129, be32(0)) + opt(131, be32(0)));
    h.input(PPP_IPCP, cp_bytes(CONF_NAK, ours[0].id, opt(129, be32(A(53))) + opt(131, be32(A(54)))));
    // Learnt servers are kept in host order, so they compare directly with A(), and they replace
    // the zeros in the next request.
    EXPECT_EQ(sp()->dns_addrs[0], A(53));
    EXPECT_EQ(sp()->dns_addrs[1], A(54));
    ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].data, opt(129, be32(A(53))) + opt(131, be32(A(54))));
    // A rejected name-server option is asked for again while the query flag is set.
    h.input(PPP_IPCP, cp_bytes(CONF_REJ, ours[0].id, opt(131, be32(A(54)))));
    ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].data, opt(129, be32(A(53))) + opt(131, be32(A(54))));
}

TEST_F(Link, FailedAddressInstallIsOnlyLogged) {
    set_v4(0, 1);
    debug_on();
    // Makes the address install fail through link_ioctl. The log shows it as error 49, and IPCP
    // still counts as Opened.
    initaddr_error = EADDRNOTAVAIL;
    lcp_up();
    auto ours = sent(PPP_IPCP);
    h.input(PPP_IPCP, cp_bytes(CONF_NAK, ours[0].id, opt(3, be32(A(1)))));
    ours = sent(PPP_IPCP);
    ASSERT_EQ(answer(PPP_IPCP, cp_bytes(CONF_REQ, 9, opt(3, be32(A(2))))).code, CONF_ACK);
    (void)h.printed();
    ack_ours(PPP_IPCP, ours);
    EXPECT_EQ(sp()->state[IDX_IPCP], STATE_OPENED);
    EXPECT_NE(h.printed().find("sppp_set_ip_addrs: in_ifinit  failed, error=49\n"), std::string::npos);
    EXPECT_TRUE(addr_cmds.empty()) << "no address-added hook after a failure";
}

TEST_F(Link, WithoutIpv4OrLinkLocalNeitherProtocolOpens) {
    debug_on();
    // No set_v4 or set_v6_ll came before this, so both network protocols refuse to open as soon as
    // LCP is up.
    lcp_up();
    const std::string log = h.printed();
    EXPECT_NE(log.find("ipcp_open(): no IP interface\n"), std::string::npos);
    EXPECT_NE(log.find("ipv6cp_open(): no IPv6 interface\n"), std::string::npos);
    EXPECT_TRUE(sent(PPP_IPCP).empty());
    EXPECT_TRUE(sent(PPP_IPV6CP).empty());
    EXPECT_EQ(sp()->state[IDX_IPCP], STATE_INITIAL);
    ASSERT_EQ(lcp_after.size(), 1u);
    EXPECT_EQ(lcp_after[0].code, TERM_REQ) << "nothing to carry: LCP closes";
}

// Option lengths that cannot be walked over: 0 and 1 would never (or
// wrongly) advance, a length past the end runs out of the packet.  A
// request with one ends the link; a Nak or Reject stops being read.
struct bad_opt {
    uint16_t proto;
    uint8_t code;
    bytes opts;
};
class MaliciousOption : public Link, public ::testing::WithParamInterface<bad_opt> {};

TEST_P(MaliciousOption, EndsTheWalk) {
    const bad_opt& b = GetParam();
    // Both address families are configured whichever protocol the case tests, so that IPCP and
    // IPv6CP both send a first request.
    set_v4(A(1), A(2));
    set_v6_ll({0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55});
    lcp_up();
    auto ours = sent(b.proto);
    ASSERT_EQ(ours.size(), 1u);
    (void)h.printed();  // debug stays off: the message is printed anyway
    const int finishes = h.rec().link_finishes;
    // A Nak or Reject counts only with the identifier of our outstanding request. A bad request
    // uses 0x33 instead, by which the loop below would recognise an answer to it.
    h.input(b.proto, cp_bytes(b.code, b.code == CONF_REQ ? 0x33 : ours[0].id, b.opts));
    const std::string log = h.printed();
    EXPECT_NE(log.find(b.proto == PPP_IPCP ? "sppptest0: malicious IPCP option received, dropping\n"
                                           : "sppptest0: received malicious IPCPv6 option, dropping\n"),
              std::string::npos)
        << log;
    const auto answers = sent(b.proto);
    for (const cpacket& a : answers) EXPECT_NE(a.id, 0x33) << "no answer to the bad request";
    if (b.code == CONF_REQ) {
        EXPECT_EQ(h.rec().link_finishes, finishes + 1) << "the link ends";
        EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_DEAD);
    }
}

// Builds 24 cases: two protocols, three packet codes and four option lists. The lists hold a
// length of 0, a length of 1, a well-formed option followed by one of length 0, and a length of 9
// with only 6 bytes present. The third shows that the check is made at each step of the walk and
// not just at the first option.
std::vector<bad_opt> bad_opts() {
    std::vector<bad_opt> v;
    for (uint16_t proto : {uint16_t{PPP_IPCP}, uint16_t{PPP_IPV6CP}}) {
        for (uint8_t code : {uint8_t{CONF_REQ}, uint8_t{CONF_NAK}, uint8_t{CONF_REJ}}) {
            v.push_back({proto, code, bytes{3, 0, 0, 0}});
            v.push_back({proto, code, bytes{3, 1, 0, 0}});
            v.push_back({proto, code, opt(129, be32(0)) + bytes{1, 0}});
            v.push_back({proto, code, bytes{2, 9, 0, 0, 0, 0}});
        }
    }
    return v;
}
INSTANTIATE_TEST_SUITE_P(Lengths, MaliciousOption, ::testing::ValuesIn(bad_opts()));

// ---- IPv6CP.

const bytes kOwnIfid = {0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

TEST_F(Link, Ipv6cpAnswersOfferedIdentifiers) {
    set_v6_ll(kOwnIfid);
    lcp_up();
    auto ours = sent(PPP_IPV6CP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].data, opt(1, kOwnIfid));

    const bytes other = {0x00, 0x00, 0x5e, 0xff, 0xfe, 0x00, 0x53, 0x01};
    const bytes zero(8, 0);
    const bytes vj = opt(2, be16(0x004f));
    const bytes reversed(other.rbegin(), other.rend());
    struct row {
        const char* what;
        bytes req;
        uint8_t code;
        bytes rejected;  // what a Reject carries back
    };
    // An all-zero identifier asks this side to suggest one, so it gets a Nak, as does one equal to
    // our own. Of two identifiers the first is accepted and the second goes back in the Reject.
    // The short one has 4 bytes instead of 8.
    const row rows[] = {
        {"distinct", opt(1, other), CONF_ACK, {}},
        {"collision", opt(1, kOwnIfid), CONF_NAK, {}},
        {"missing", opt(1, zero), CONF_NAK, {}},
        {"two identifiers", opt(1, other) + opt(1, reversed), CONF_REJ, opt(1, reversed)},
        {"compression", vj + opt(1, other), CONF_REJ, vj},
        {"short identifier", opt(1, be32(1)), CONF_REJ, opt(1, be32(1))},
    };
    uint8_t id = 40;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const cpacket a = answer(PPP_IPV6CP, cp_bytes(CONF_REQ, id, r.req));
        EXPECT_EQ(a.code, r.code);
        EXPECT_EQ(a.id, id);
        id++;
        if (r.code == CONF_ACK) {
            EXPECT_EQ(a.data, r.req);
        }
        if (r.code == CONF_REJ) {
            EXPECT_EQ(a.data, r.rejected) << "only the offending option";
        }
        if (r.code == CONF_NAK) {
            // Type, length and the 8 bytes of the identifier make 10.
            ASSERT_EQ(a.data.size(), 10u);
            EXPECT_EQ(a.data[0], 1);
            EXPECT_EQ(a.data[1], 10);
            const bytes s(a.data.begin() + 2, a.data.end());
            // The suggestion derives from our own identifier: the 0x02 bit of the first byte is
            // cleared, so 0x02 becomes 0x00, and bytes 1 to 5 are kept. The last two bytes are not
            // compared with ours, so the engine may vary them.
            EXPECT_EQ(s[0], kOwnIfid[0] & ~0x02) << "locally administered";
            EXPECT_EQ(bytes(s.begin() + 1, s.begin() + 6), bytes(kOwnIfid.begin() + 1, kOwnIfid.begin() + 6));
            EXPECT_NE(s, kOwnIfid);
            EXPECT_NE(s, zero);
        }
    }
}

TEST_F(Link, Ipv6cpKeepsItsIdentifierAfterANakAndDropsItAfterAReject) {
    set_v6_ll(kOwnIfid);
    debug_on();
    lcp_up();
    auto ours = sent(PPP_IPV6CP);
    ASSERT_EQ(ours.size(), 1u);
    (void)h.printed();
    // Unlike an IPCP client without an address, this side does not adopt what the peer offers. It
    // repeats its own identifier, and only the Reject that follows makes it leave the option out.
    h.input(PPP_IPV6CP, cp_bytes(CONF_NAK, ours[0].id, opt(1, {0, 0, 0, 0, 0, 0, 0, 9})));
    EXPECT_NE(h.printed().find("ipv6cp nak opts: ifid [suggestaddr fe80:"), std::string::npos);
    ours = sent(PPP_IPV6CP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].data, opt(1, kOwnIfid)) << "the suggestion is not adopted";
    h.input(PPP_IPV6CP, cp_bytes(CONF_REJ, ours[0].id, opt(1, kOwnIfid)));
    ours = sent(PPP_IPV6CP);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(ours[0].data.empty());

    // Both ends agree: IPv6CP comes up and the connected hook runs.
    const int connected = h.rec().connected;
    ASSERT_EQ(answer(PPP_IPV6CP, cp_bytes(CONF_REQ, 50, opt(1, {0, 0, 0, 0, 0, 0, 0, 9}))).code, CONF_ACK);
    ack_ours(PPP_IPV6CP, ours);
    EXPECT_EQ(sp()->state[IDX_IPV6CP], STATE_OPENED);
    EXPECT_EQ(h.rec().connected, connected + 1);
}

// ---- PAP.

const bytes kWelcome = str_bytes("Welcome!");
const bytes kFailed = str_bytes("Failed...");

// Name and secret each follow a length byte: "peer" with "pw1234" gives 1 + 4 + 1 + 6 = 12 bytes,
// or 16 with the packet header. Neither string carries a NUL.
bytes pap_req(const std::string& name, const std::string& secret) {
    return bytes{static_cast<uint8_t>(name.size())} + str_bytes(name) + bytes{static_cast<uint8_t>(secret.size())} +
           str_bytes(secret);
}

// The data is what follows the packet header. The expected answer is a PAP code, 2 for an Ack and
// 3 for a Nak.
struct pap_case {
    const char* what;
    bytes data;
    uint8_t answer;  // 0: none
};
class PapAuthenticator : public Link, public ::testing::WithParamInterface<pap_case> {};

TEST_P(PapAuthenticator, ChecksThePeer) {
    const pap_case& c = GetParam();
    set_v4(A(1), A(2));
    // Setting the peer's credentials makes this side ask for PAP in its LCP request, which lcp_up
    // acknowledges on the peer's behalf.
    set_auth(&sp()->hisauth, PPP_PAP, "peer", "pw1234");
    lcp_up();
    ASSERT_EQ(sp()->pp_phase, SPPP_PHASE_AUTHENTICATE);
    ASSERT_EQ(sp()->state[IDX_PAP], STATE_REQ_SENT);
    EXPECT_TRUE(sent(PPP_PAP).empty()) << "the authenticator waits for the peer";

    h.input(PPP_PAP, cp_bytes(1, 0x61, c.data));
    const auto out = sent(PPP_PAP);
    // A request whose lengths do not fit is dropped without a trace: no answer, no failure
    // counted, and LCP stays open so that the peer can try again.
    if (c.answer == 0) {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(sp()->pp_auth_failures, 0);
        EXPECT_EQ(sp()->state[IDX_LCP], STATE_OPENED);
        return;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, c.answer);
    EXPECT_EQ(out[0].id, 0x61);
    if (c.answer == 2) {
        // The message follows its own length byte, 8 for "Welcome!" and 9 for "Failed...". CHAP
        // sends the same texts without that byte.
        EXPECT_EQ(out[0].data, bytes{8} + kWelcome);
        EXPECT_EQ(sp()->state[IDX_PAP], STATE_OPENED);
        EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_NETWORK);
        EXPECT_FALSE(sent(PPP_IPCP).empty()) << "IPCP starts";
    } else {
        EXPECT_EQ(out[0].data, bytes{9} + kFailed);
        EXPECT_EQ(sp()->pp_auth_failures, 1);
        EXPECT_NE(sp()->state[IDX_LCP], STATE_OPENED) << "LCP is closed";
        EXPECT_EQ(sent(PPP_LCP).back().code, TERM_REQ);
    }
}

// The first three cases differ only in the length of the secret, so a comparison limited to the
// shorter or the longer string would let one of them through. In the last three the length bytes
// promise more than the packet holds, for example 7 for a secret of 6 bytes.
INSTANTIATE_TEST_SUITE_P(
    Requests, PapAuthenticator,
    ::testing::Values(pap_case{"match", pap_req("peer", "pw1234"), 2},
                      pap_case{"secret one longer", pap_req("peer", "pw12345"), 3},
                      pap_case{"secret shorter only", pap_req("peer", "pw123"), 3},
                      pap_case{"other name", pap_req("peeR", "pw1234"), 3},
                      pap_case{"name past the end", bytes{40} + str_bytes("peer") + bytes{1, 'x'}, 0},
                      pap_case{"secret past the end", bytes{4} + str_bytes("peer") + bytes{7} + str_bytes("pw1234"), 0},
                      pap_case{"no secret byte", bytes{4} + str_bytes("peer"), 0}),
    [](const ::testing::TestParamInfo<pap_case>& i) {
        // Test names may contain only letters, digits and underscores, so "secret one longer"
        // becomes "secret_one_longer". The cast is needed because isalnum is undefined for
        // negative values.
        std::string n;
        for (const char* p = i.param.what; *p; p++) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

TEST_F(Link, PapRequestWhileClosedIsNeitherAckedNorRefused) {
    set_auth(&sp()->myauth, PPP_PAP, "sorvik", "s3cr3t");
    lcp_up(kPeerPap);  // only the peer authenticates this side
    ASSERT_EQ(sp()->state[IDX_PAP], STATE_CLOSED);
    (void)sent(PPP_PAP);
    // Set only after LCP is up, so the request carries matching credentials, yet PAP was never
    // started in the authenticator role. The closed state alone decides that nothing is sent or
    // counted.
    set_auth(&sp()->hisauth, PPP_PAP, "peer", "pw1234");
    h.input(PPP_PAP, cp_bytes(1, 3, pap_req("peer", "pw1234")));
    EXPECT_TRUE(sent(PPP_PAP).empty());
    EXPECT_EQ(sp()->pp_auth_failures, 0);
}

TEST_F(Link, OwnPapRequestGoesOutTwiceThenTheAckEndsAuthentication) {
    set_v4(A(1), A(2));
    set_auth(&sp()->myauth, PPP_PAP, "sorvik", "s3cr3t");
    debug_on();
    lcp_up(kPeerPap);
    ASSERT_EQ(sp()->pp_phase, SPPP_PHASE_AUTHENTICATE);
    auto out = sent(PPP_PAP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 1);
    EXPECT_EQ(out[0].data, pap_req("sorvik", "s3cr3t"));

    // Stopping one tick short and then adding that tick pins the retransmission to exactly one
    // timeout.
    h.advance_ticks(sp()->lcp.timeout - 1);
    EXPECT_TRUE(sent(PPP_PAP).empty());
    h.advance_ticks(1);
    out = sent(PPP_PAP);
    ASSERT_EQ(out.size(), 1u) << "one retransmission, one timeout later";
    EXPECT_EQ(out[0].data, pap_req("sorvik", "s3cr3t"));
    h.advance_ticks(20 * sp()->lcp.timeout);
    EXPECT_TRUE(sent(PPP_PAP).empty()) << "and no more";

    // An Ack whose message length runs past the packet: no message shown.
    (void)h.printed();
    // The length byte says 200 but only two bytes follow. The Ack must still count as success,
    // without reading those missing bytes for the log.
    h.input(PPP_PAP, cp_bytes(2, out[0].id, bytes{200} + str_bytes("hi")));
    EXPECT_NE(h.printed().find("sppptest0: pap success\n"), std::string::npos);
    EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_NETWORK);
    EXPECT_EQ(sp()->pp_flags & PP_NEEDAUTH, 0u);
}

TEST_F(Link, PapNakCountsAFailure) {
    set_auth(&sp()->myauth, PPP_PAP, "sorvik", "s3cr3t");
    lcp_up(kPeerPap);
    const auto out = sent(PPP_PAP);
    ASSERT_EQ(out.size(), 1u);
    (void)h.printed();
    h.input(PPP_PAP, cp_bytes(3, out[0].id, bytes{9} + kFailed));
    EXPECT_NE(h.printed().find("sppptest0: pap failure\n"), std::string::npos) << "printed without debug";
    EXPECT_EQ(sp()->pp_auth_failures, 1);
    // A Nak only raises the failure count here; this side stays in the authentication phase and
    // does not close LCP itself.
    EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_AUTHENTICATE) << "the authenticator ends the link";
}

TEST_F(Link, NoLogShowsAPapSecret) {
    const std::string mine = "s3cr3t", his = "Hush-42";
    set_v4(A(1), A(2));
    set_auth(&sp()->myauth, PPP_PAP, "sorvik", mine);
    set_auth(&sp()->hisauth, PPP_PAP, "peer", his);
    debug_on();
    lcp_up(kPeerPap);
    auto out = sent(PPP_PAP);
    ASSERT_EQ(out.size(), 1u);
    h.advance_ticks(sp()->lcp.timeout);  // the retransmission is logged as well
    h.input(PPP_PAP, cp_bytes(2, out[0].id, bytes{0}));
    // The wrong secret contains the right one as a prefix, so printing any of it in full would be
    // caught below. The packet is 4 + 1 + 4 + 1 + 8 = 18 bytes, the length that the log line must
    // show.
    h.input(PPP_PAP, cp_bytes(1, 5, pap_req("peer", his + "x")));  // refused, logged
    const std::string log = h.printed();
    EXPECT_NE(log.find("pap output <req"), std::string::npos) << "the requests were logged";
    EXPECT_NE(log.find("pap input(req-sent) <req id=0x5 len=18 name=peer>"), std::string::npos) << log;
    for (const std::string& s : {mine, his}) {
        // Each secret is searched for as plain text and as a dash-separated hex dump, the two
        // forms in which a packet could appear in the log.
        EXPECT_EQ(log.find(s), std::string::npos) << s;
        EXPECT_EQ(log.find(hex_dump(str_bytes(s))), std::string::npos) << s;
    }
}

// ---- CHAP.

struct challenge {
    uint8_t id = 0;
    bytes value;
    std::string name;
};
// The data is a size byte, the value, and the name in whatever is left: a 16-byte value from
// "sorvik" takes 1 + 16 + 6 = 23 bytes. If the code is not 1 or the size runs past the end, only
// the identifier is filled in, and the callers' check for 16 bytes then fails.
challenge parse_challenge(const cpacket& c) {
    challenge ch;
    ch.id = c.id;
    if (c.code != 1 || c.data.empty() || c.data.size() < 1u + c.data[0]) return ch;
    ch.value.assign(c.data.begin() + 1, c.data.begin() + 1 + c.data[0]);
    ch.name.assign(c.data.begin() + 1 + c.data[0], c.data.end());
    return ch;
}

// Challenges and Responses share this layout, so the tests also use it to build the peer's
// challenges.
bytes chap_resp(const bytes& value, const std::string& name) {
    return bytes{static_cast<uint8_t>(value.size())} + value + str_bytes(name);
}

class ChapAuthenticator : public Link {
protected:
    const std::string secret = "chapsecret";
    // The challenge now outstanding. good() computes from it, so take_challenge has to run after
    // each new challenge, or the Response will answer the old one.
    challenge ch;

    // The peer credentials alone name CHAP: this side challenges.
    void start(uint16_t flags = 0) {
        set_v4(A(1), A(2));
        set_auth(&sp()->hisauth, PPP_CHAP, "peer", secret);
        // Has to be set before lcp_up, where authentication starts. set_auth does not touch this
        // field.
        sp()->hisauth.flags = flags;
        // Protocol 0 and no secret mean that this side does not authenticate itself; the name is
        // still needed, because the challenge carries it.
        set_auth(&sp()->myauth, 0, "sorvik", "");
        lcp_up();
        ASSERT_EQ(sp()->pp_phase, SPPP_PHASE_AUTHENTICATE);
        take_challenge();
    }
    void take_challenge() {
        const auto out = sent(PPP_CHAP);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].code, 1);
        ch = parse_challenge(out[0]);
        ASSERT_EQ(ch.value.size(), 16u);
        EXPECT_EQ(ch.name, "sorvik");
    }
    bytes good() { return chap_resp(chap_digest(ch.id, secret, ch.value), "peer"); }
    // The right Response, then IPCP up so that the link lasts.
    void accept() {
        h.input(PPP_CHAP, cp_bytes(2, ch.id, good()));
        const auto out = sent(PPP_CHAP);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].code, 3);
        ipcp_finish();
    }
};

TEST_F(ChapAuthenticator, StartsOnThePeerCredentialsAndAcceptsTheRightDigest) {
    start();
    EXPECT_EQ(sp()->state[IDX_CHAP], STATE_REQ_SENT);
    h.input(PPP_CHAP, cp_bytes(2, ch.id, good()));
    const auto out = sent(PPP_CHAP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 3);
    EXPECT_EQ(out[0].id, ch.id);
    EXPECT_EQ(out[0].data, kWelcome);
    EXPECT_EQ(sp()->state[IDX_CHAP], STATE_OPENED);
    EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_NETWORK);
}

TEST_F(ChapAuthenticator, ChallengesDiffer) {
    start();
    const challenge first = ch;
    h.advance_ticks(sp()->lcp.timeout);  // no answer: a new challenge
    take_challenge();
    EXPECT_NE(ch.id, first.id);
    EXPECT_NE(ch.value, first.value);
}

// One deviation from the right Response per case, relative to the challenge just received. The
// last field tells whether the engine refuses it with a Failure or stays silent.
struct bad_response {
    const char* what;
    int id_delta;
    int value_size;  // bytes of the right digest sent
    const char* name;
    const char* secret;
    bool answered;
};
class ChapResponse : public ChapAuthenticator, public ::testing::WithParamInterface<bad_response> {};

TEST_P(ChapResponse, IsRefusedOrIgnored) {
    const bad_response& b = GetParam();
    start();
    const uint8_t id = static_cast<uint8_t>(ch.id + b.id_delta);
    // The digest is computed over the shifted identifier, so in the old_identifier case it is
    // consistent in itself and only the identifier is stale. The resize cuts the digest to 15
    // bytes in one case and leaves 16 alone in the others.
    bytes digest = chap_digest(id, b.secret, ch.value);
    digest.resize(static_cast<size_t>(b.value_size));
    (void)h.printed();
    h.input(PPP_CHAP, cp_bytes(2, id, chap_resp(digest, b.name)));
    const auto out = sent(PPP_CHAP);
    // A Response to another identifier is ignored, not refused: it counts no failure, and the
    // challenge stays open for the right answer.
    if (!b.answered) {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(sp()->pp_auth_failures, 0);
        EXPECT_EQ(sp()->state[IDX_CHAP], STATE_REQ_SENT);
        return;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 4);
    EXPECT_EQ(out[0].id, id);
    EXPECT_EQ(out[0].data, kFailed);
    EXPECT_EQ(sp()->pp_auth_failures, 1);
    EXPECT_NE(sp()->state[IDX_LCP], STATE_OPENED);
    if (std::string(b.name) != "peer") {
        EXPECT_NE(h.printed().find("chap response, his name " + std::string(b.name) + " != expected peer\n"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Responses, ChapResponse,
                         ::testing::Values(bad_response{"old_identifier", -1, 16, "peer", "chapsecret", false},
                                           bad_response{"value_size_15", 0, 15, "peer", "chapsecret", true},
                                           bad_response{"other_name", 0, 16, "peer2", "chapsecret", true},
                                           bad_response{"wrong_secret", 0, 16, "peer", "chapsecreT", true}),
                         [](const ::testing::TestParamInfo<bad_response>& i) { return std::string(i.param.what); });

TEST_F(ChapAuthenticator, RechallengesAfterThreeHundredPlusTwiceARandomByteSeconds) {
    debug_on();
    start();
    (void)h.printed();
    accept();
    const std::string log = h.printed();
    const size_t at = log.find("chap tlu, next re-challenge in ");
    ASSERT_NE(at, std::string::npos) << log;
    // The delay is random, so it is read from the log. With a byte of 0 it is 300 seconds and with
    // 255 it is 300 + 2 * 255 = 810, and it is always even.
    const int secs = atoi(log.c_str() + at + strlen("chap tlu, next re-challenge in "));
    EXPECT_GE(secs, 300);
    EXPECT_LE(secs, 810);
    EXPECT_EQ(secs % 2, 0);

    // One second early nothing may be sent; the next second brings the challenge.
    h.advance_secs(secs - 1);
    EXPECT_TRUE(sent(PPP_CHAP).empty());
    h.advance_secs(1);
    const challenge first = ch;
    take_challenge();
    EXPECT_NE(ch.value, first.value);
    EXPECT_EQ(sp()->state[IDX_CHAP], STATE_REQ_SENT);

    (void)h.printed();
    h.input(PPP_CHAP, cp_bytes(2, ch.id, good()));
    const auto out = sent(PPP_CHAP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 3);
    const std::string again = h.printed();
    EXPECT_NE(again.find("chap reconfirmed, next re-challenge in "), std::string::npos) << again;
    // The state machine must treat success on an established link as a normal event, not report it
    // as one that is illegal in its state.
    EXPECT_EQ(again.find("illegal"), std::string::npos) << again;
    EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_NETWORK);
}

TEST_F(ChapAuthenticator, NoRechallengeWithFlag2) {
    debug_on();
    start(AUTHFLAG_NORECHALLENGE);
    (void)h.printed();
    accept();
    EXPECT_NE(h.printed().find("chap tlu, re-challenging supressed\n"), std::string::npos);
    // Longer than the 810 seconds that the longest random delay can reach.
    h.advance_secs(900);
    EXPECT_TRUE(sent(PPP_CHAP).empty());
    EXPECT_EQ(sp()->state[IDX_CHAP], STATE_OPENED);
}

// This side as CHAP peer: the Response is checked by hashlib, for secrets
// up to the longest a credential can hold (255 bytes, 256 with the NUL).
class ChapPeer : public Link, public ::testing::WithParamInterface<size_t> {};

TEST_P(ChapPeer, AnswersWithTheDigestOfIdentifierSecretAndChallenge) {
    std::string secret;
    // Gives characters from '!' to 'z', that is codes 33 to 122, so the secret contains no NUL,
    // and its neighbouring characters differ, which would show a shifted or shortened copy.
    for (size_t i = 0; i < GetParam(); i++) secret += static_cast<char>('!' + (i * 7) % 90);
    set_v4(A(1), A(2));
    set_auth(&sp()->myauth, PPP_CHAP, "sorvik", secret);
    lcp_up(kPeerChap);
    ASSERT_EQ(sp()->pp_phase, SPPP_PHASE_AUTHENTICATE);
    EXPECT_TRUE(sent(PPP_CHAP).empty()) << "the peer waits for a challenge";

    // The zero in the middle would cut the value short if it were handled as a string. Identifier
    // 0 in the loop below checks that it is not taken for a missing one.
    const bytes value = {0x9e, 0x07, 0x3a, 0x00, 0xff, 0x10, 0x42, 0x7d, 0x7e, 0x01, 0x02, 0x03, 0xc4, 0x55, 0xaa, 0x66};
    for (uint8_t id : {uint8_t{0x37}, uint8_t{0x00}}) {
        h.input(PPP_CHAP, cp_bytes(1, id, chap_resp(value, "peer")));
        const auto out = sent(PPP_CHAP);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].code, 2);
        EXPECT_EQ(out[0].id, id);
        EXPECT_EQ(out[0].data, chap_resp(chap_digest(id, secret, value), "sorvik"));
    }
    // The Success carries identifier 0, that of the challenge answered last.
    h.input(PPP_CHAP, cp_bytes(3, 0, kWelcome));
    EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_NETWORK);
    EXPECT_EQ(sp()->pp_auth_failures, 0);
    ipcp_finish();

    // The peer's periodic re-challenge of the established link changes
    // nothing but the answer.
    (void)h.printed();
    h.input(PPP_CHAP, cp_bytes(1, 0x38, chap_resp(value, "peer")));
    ASSERT_EQ(sent(PPP_CHAP).size(), 1u);
    h.input(PPP_CHAP, cp_bytes(3, 0x38, kWelcome));
    EXPECT_EQ(h.printed().find("illegal"), std::string::npos);
    EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_NETWORK);
    EXPECT_EQ(sp()->state[IDX_IPCP], STATE_OPENED);
}
INSTANTIATE_TEST_SUITE_P(Secrets, ChapPeer, ::testing::Values(size_t{1}, size_t{16}, size_t{255}));

TEST_F(Link, ChapChallengeTooShortForItsValueIsIgnored) {
    set_auth(&sp()->myauth, PPP_CHAP, "sorvik", "s");
    lcp_up(kPeerChap);
    // No size byte at all, a size of 16 with three bytes behind it, and a size of 1 with none.
    for (const bytes& data : {bytes{}, bytes{16, 1, 2, 3}, bytes{1}}) {
        h.input(PPP_CHAP, cp_bytes(1, 1, data));
        EXPECT_TRUE(sent(PPP_CHAP).empty());
    }
    EXPECT_EQ(sp()->pp_auth_failures, 0);
}

// The longest secret a credential ioctl keeps (256 bytes with the NUL)
// answers a challenge; one byte more is refused, and with no secret
// nothing goes out.
TEST_F(Link, SecretsSetThroughTheIoctlUpToTheirLimit) {
    // Both rounds use one link: the second runs with LCP still open from the first, so its
    // challenge reaches an engine whose earlier credentials worked.
    for (const size_t with_nul : {size_t{256}, size_t{257}}) {
        SCOPED_TRACE(with_nul);
        std::string name = "sorvik", secret(with_nul - 1, 'q');
        secret[0] = 'S';
        std::string empty;
        struct sppp_auth_settings a = {};
        strlcpy(a.ifname, h.ifp()->if_xname, sizeof a.ifname);
        a.local_proto = SPPP_AUTHPROTO_CHAP;
        a.local_name = name.data();
        // The lengths given to the ioctl include the terminating NUL, unlike name_len and
        // secret_len as set_auth fills them.
        a.local_name_len = static_cast<uint32_t>(name.size() + 1);
        a.local_secret = secret.data();
        a.local_secret_len = static_cast<uint32_t>(with_nul);
        const int error = sppp_ioctl(h.ifp(), SPPP_SET_AUTH, &a);
        if (with_nul == 257) {
            EXPECT_EQ(error, ENAMETOOLONG);
            ASSERT_EQ(sp()->state[IDX_LCP], STATE_OPENED);
            (void)h.printed();
            h.input(PPP_CHAP, cp_bytes(1, 9, chap_resp(bytes(16, 0x5a), "peer")));
            EXPECT_TRUE(sent(PPP_CHAP).empty());
            // The refused call does not leave the old secret in force: after it the engine reports
            // that name and secret are not set.
            EXPECT_NE(h.printed().find("chap input without my name and my secret being set\n"), std::string::npos);
            continue;
        }
        ASSERT_EQ(error, 0);
        set_v4(A(1), A(2));
        lcp_up(kPeerChap);
        const bytes value(16, 0xa5);
        h.input(PPP_CHAP, cp_bytes(1, 0xfe, chap_resp(value, "peer")));
        const auto out = sent(PPP_CHAP);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].data, chap_resp(chap_digest(0xfe, secret, value), "sorvik"));
    }
}

// An authenticator whose peer never answers: CHAP repeats its challenge
// once per timeout, PAP only waits; after the maximum configure count
// both give up and close LCP.
class SilentPeer : public Link, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(SilentPeer, AuthenticatorGivesUp) {
    const uint16_t proto = GetParam();
    set_auth(&sp()->hisauth, proto, "peer", "pw1234");
    set_auth(&sp()->myauth, 0, "sorvik", "");
    lcp_up();
    ASSERT_EQ(sp()->state[proto == PPP_PAP ? IDX_PAP : IDX_CHAP], STATE_REQ_SENT);
    (void)sent(proto);
    // The first challenge has already been taken off the queue, so CHAP sends one more than this
    // number in all. LCP must survive this many timeouts and close on the next.
    const int tries = sp()->lcp.max_configure;
    h.advance_ticks(tries * sp()->lcp.timeout);
    EXPECT_EQ(sent(proto).size(), proto == PPP_CHAP ? static_cast<size_t>(tries) : 0u);
    EXPECT_EQ(sp()->state[IDX_LCP], STATE_OPENED);
    h.advance_ticks(sp()->lcp.timeout);
    EXPECT_TRUE(sent(proto).empty());
    EXPECT_EQ(sp()->state[proto == PPP_PAP ? IDX_PAP : IDX_CHAP], STATE_CLOSED);
    const auto l = sent(PPP_LCP);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0].code, TERM_REQ);
}
INSTANTIATE_TEST_SUITE_P(Protocols, SilentPeer, ::testing::Values(uint16_t{PPP_PAP}, uint16_t{PPP_CHAP}),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                             return std::string(i.param == PPP_PAP ? "Pap" : "Chap");
                         });

// The whole sequence in the mode PPPoE uses (no address and control
// bytes): CHAP one way, PAP the other, then IPCP with learnt addresses.
class UnframedLink : public Link {
protected:
    // Passes the mode to the harness, so the fixture's helpers work unchanged without the address
    // and control bytes.
    UnframedLink() : Link(PP_NOFRAMING) {}
};

TEST_F(UnframedLink, AuthenticatesBothWaysAndInstallsTheAddresses) {
    const std::string his = "chapsecret";
    set_v4(0, 1);
    set_auth(&sp()->myauth, PPP_PAP, "sorvik", "s3cr3t");
    set_auth(&sp()->hisauth, PPP_CHAP, "peer", his);
    // The peer demands PAP of this side while our own request demands CHAP of the peer, so two
    // authentications run at once. Their packets are fetched separately by protocol.
    lcp_up(kPeerPap);
    const auto req = sent(PPP_PAP);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].data, pap_req("sorvik", "s3cr3t"));
    const auto chal = sent(PPP_CHAP);
    ASSERT_EQ(chal.size(), 1u);
    const challenge c = parse_challenge(chal[0]);
    ASSERT_EQ(c.value.size(), 16u);
    h.input(PPP_CHAP, cp_bytes(2, c.id, chap_resp(chap_digest(c.id, his, c.value), "peer")));
    ASSERT_EQ(sent(PPP_CHAP).size(), 1u);
    h.input(PPP_PAP, cp_bytes(2, req[0].id, bytes{8} + kWelcome));
    ASSERT_EQ(sp()->pp_phase, SPPP_PHASE_NETWORK);

    auto ours = sent(PPP_IPCP);
    ASSERT_EQ(ours.size(), 1u);
    h.input(PPP_IPCP, cp_bytes(CONF_NAK, ours[0].id, opt(3, be32(A(1)))));
    ours = sent(PPP_IPCP);
    ASSERT_EQ(answer(PPP_IPCP, cp_bytes(CONF_REQ, 3, opt(3, be32(A(2))))).code, CONF_ACK);
    ack_ours(PPP_IPCP, ours);
    EXPECT_EQ(my_v4(), A(1));
    EXPECT_EQ(his_v4(), A(2));
}

// ---- Both directions.

TEST_F(Link, ChapAskedOfAPapOnlySideIsNakedWithPap) {
    set_auth(&sp()->myauth, PPP_PAP, "sorvik", "s3cr3t");
    // Goes through the steps by hand because lcp_up insists on an Ack for the peer's request, and
    // here a Nak is due.
    lcp.Open(sp());
    h.carrier_up();
    (void)sent(PPP_LCP);
    const cpacket a = answer(PPP_LCP, cp_bytes(CONF_REQ, 0x41, opt(LCP_OPT_MAGIC, be32(0x5eed1234)) + kPeerChap));
    EXPECT_EQ(a.code, CONF_NAK);
    // The Nak holds only the authentication option with PAP in place of CHAP; the acceptable magic
    // number is not repeated.
    EXPECT_EQ(a.data, kPeerPap);
}

// This side proves itself with PAP and checks the peer with CHAP; the
// network phase comes once both are done, whichever finishes first.
class MixedProtocols : public Link, public ::testing::WithParamInterface<bool> {};

TEST_P(MixedProtocols, ReachTheNetworkPhaseInEitherOrder) {
    const bool pap_first = GetParam();
    const std::string his = "chapsecret";
    set_v4(A(1), A(2));
    set_auth(&sp()->myauth, PPP_PAP, "sorvik", "s3cr3t");
    set_auth(&sp()->hisauth, PPP_CHAP, "peer", his);
    lcp_up(kPeerPap);
    ASSERT_EQ(sp()->pp_phase, SPPP_PHASE_AUTHENTICATE);
    const auto req = sent(PPP_PAP);
    ASSERT_EQ(req.size(), 1u);
    const auto chal = sent(PPP_CHAP);
    ASSERT_EQ(chal.size(), 1u);
    const challenge c = parse_challenge(chal[0]);

    auto pap_ack = [&] { h.input(PPP_PAP, cp_bytes(2, req[0].id, bytes{0})); };
    // The assertion inside leaves only the lambda; the phase checks after the call then show the
    // failure as well.
    auto chap_ok = [&] {
        h.input(PPP_CHAP, cp_bytes(2, c.id, chap_resp(chap_digest(c.id, his, c.value), "peer")));
        const auto out = sent(PPP_CHAP);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].code, 3);
    };
    if (pap_first) pap_ack(); else chap_ok();
    EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_AUTHENTICATE) << "one direction is not enough";
    if (pap_first) chap_ok(); else pap_ack();
    EXPECT_EQ(sp()->pp_phase, SPPP_PHASE_NETWORK);
    EXPECT_FALSE(sent(PPP_IPCP).empty());
}
INSTANTIATE_TEST_SUITE_P(Order, MixedProtocols, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "PapAckFirst" : "ChapSuccessFirst");
                         });

// Random packets of the four protocols, malformed lengths included, on a
// link with every role configured: nothing may read past a packet (the
// sanitizer watches) or keep an mbuf (the harness counts).
TEST_F(Link, RandomPacketsAreSurvived) {
    // A new seed for each run widens the coverage. The trace below prints it with a failure, so
    // the run can be repeated by putting that number here.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    set_v4(0, 1);
    set_v6_ll(kOwnIfid);
    set_auth(&sp()->myauth, PPP_CHAP, "sorvik", "s3cr3t");
    set_auth(&sp()->hisauth, PPP_PAP, "peer", "pw1234");
    lcp_up(kPeerChap);
    const uint16_t protos[] = {PPP_IPCP, PPP_IPV6CP, PPP_PAP, PPP_CHAP};
    for (int i = 0; i < 4000; i++) {
        // A random packet can end the link, as a bad option length does. It is then brought up
        // again with empty queues, so that later packets do not all meet a closed engine.
        if (sp()->state[IDX_LCP] != STATE_OPENED) {
            (void)h.take();
            h.carrier_down();
            lcp_up(kPeerChap);
        }
        // Let authentication pass now and then so that IPCP and IPv6CP see packets too.
        if (i % 500 == 250) {
            h.input(PPP_PAP, cp_bytes(1, byte(), pap_req("peer", "pw1234")));
            h.input(PPP_CHAP, cp_bytes(3, 0, {}));
        }
        bytes data(rng() % 48);
        // About a quarter of the bytes are forced into 0 to 3, which makes low option types and
        // lengths too small to walk over frequent.
        for (uint8_t& b : data) b = (rng() % 4 == 0) ? static_cast<uint8_t>(rng() % 4) : byte();
        bytes pkt = cp_bytes(static_cast<uint8_t>(rng() % 12), byte(), data);
        if (rng() % 4 == 0) {
            // Overwrites the length field of the header, big-endian, with 0 to 63, so it may claim
            // less than the header itself or more than the packet holds.
            const uint16_t field = static_cast<uint16_t>(rng() % 64);
            pkt[2] = static_cast<uint8_t>(field >> 8);
            pkt[3] = static_cast<uint8_t>(field);
        }
        // Cuts the packet to 0 to 4 bytes, so that it ends inside the header or directly after it.
        if (rng() % 8 == 0) pkt.resize(rng() % 5);
        h.input(protos[rng() % 4], pkt);
        (void)h.take();
        (void)h.printed();
        // Lets timers run between packets, so retransmissions and give-ups also happen in the
        // states that the random input has produced.
        if (i % 100 == 0) h.advance_ticks(sp()->lcp.timeout);
    }
}

}  // namespace
