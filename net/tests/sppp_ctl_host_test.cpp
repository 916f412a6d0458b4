// The synchronous PPP ioctls and the shared keepalive timer, over the host
// lower driver of sppp_harness: parameter records in and out, who may set
// them, credential string limits, the flag and MTU requests; LCP echo
// probes until a silent link is dead, the idle disconnect, and Cisco HDLC
// keepalives with loopback detection.

#include <stdint.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_sppp.h"
#include "net/if_spppvar.h"
#include "net/tests/sppp_harness.h"
#include "netinet/in.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/kauth.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/time.h"

extern "C" int sppp_params(struct sppp* sp, u_long cmd, void* data);

namespace {

using namespace sppp_test;

void models_up() {
    static bool started;
    if (started) return;
    started = true;
    kauth_test::scopes_up();
    secmodel_suser_init();
    secmodel_suser_start();
}

struct SpppCtl : ::testing::Test {
    void SetUp() override { models_up(); }
    kauth_test::actor who;
};

int set_flags(harness& h, short flags) {
    struct ifreq ifr = {};
    ifr.ifr_flags = flags;
    return sppp_ioctl(h.ifp(), SIOCSIFFLAGS, &ifr);
}

int set_mtu(harness& h, int mtu) {
    struct ifreq ifr = {};
    ifr.ifr_mtu = mtu;
    return sppp_ioctl(h.ifp(), SIOCSIFMTU, &ifr);
}

// ---- Parameter records.

// One record of each form: what a set leaves in the engine and what the
// reads give back, the old forms widening with zeros and reading the low
// 32 bits.
TEST_F(SpppCtl, ParameterRecordsRoundTrip) {
    who.set(kauth_test::kRoot);
    harness h;
    struct sppp* sp = h.sp();

    struct sppp_lcp_settings lcp = {};
    lcp.restart_timeout = 250;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_LCP, &lcp), 0);
    EXPECT_EQ(sp->lcp.timeout, 250);
    lcp.restart_timeout = 0;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_LCP, &lcp), 0);
    EXPECT_EQ(lcp.restart_timeout, 250);

    struct sppp_idle_settings idle = {};
    struct sppp_idle_settings32 idle32 = {};
    idle.idle_seconds = 0x100000005LL;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_IDLE, &idle), 0);
    EXPECT_EQ(sp->pp_idle_timeout, 0x100000005LL);
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_IDLE32, &idle32), 0);
    EXPECT_EQ(idle32.idle_seconds, 5u);
    idle32.idle_seconds = 0xfffffff0u;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_IDLE32, &idle32), 0);
    idle.idle_seconds = 0;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_IDLE, &idle), 0);
    EXPECT_EQ(idle.idle_seconds, 0xfffffff0LL) << "widened with zeros";

    struct sppp_keepalive_settings ka = {};
    struct sppp_keepalive_settings32 ka32 = {};
    ka.max_alive = 5;
    ka.noreceive_seconds = 0x100000020LL;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_KEEPALIVE, &ka), 0);
    EXPECT_EQ(sp->pp_maxalive, 5u);
    EXPECT_EQ(sp->pp_max_noreceive, 0x100000020LL);
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_KEEPALIVE32, &ka32), 0);
    EXPECT_EQ(ka32.max_alive, 5u);
    EXPECT_EQ(ka32.noreceive_seconds, 0x20u);
    ka32 = {};
    ka32.max_alive = 4;
    ka32.noreceive_seconds = 0xffffffffu;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_KEEPALIVE32, &ka32), 0);
    memset(&ka, 0x5a, sizeof ka);
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_KEEPALIVE, &ka), 0);
    EXPECT_EQ(ka.max_alive, 4u);
    EXPECT_EQ(ka.pad, 0u);
    EXPECT_EQ(ka.noreceive_seconds, 0xffffffffLL);

    sp->pp_auth_failures = 4;
    struct sppp_authfail_settings af = {};
    af.max_failures = 7;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_AUTHFAIL, &af), 0);
    struct sppp_authfail_status afs = {};
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_AUTHFAIL, &afs), 0);
    EXPECT_EQ(afs.failures, 0) << "setting the maximum resets the count";
    EXPECT_EQ(afs.max_failures, 7);

    struct sppp_dns_settings dns = {};
    dns.query_flags = 0xff;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_DNS, &dns), 0);
    dns.query_flags = 0;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_DNS, &dns), 0);
    EXPECT_EQ(dns.query_flags, 3);

    sp->dns_addrs[0] = 0xc0000201;
    sp->dns_addrs[1] = 0xc0000202;
    struct sppp_dns_addrs da = {};
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_DNS_ADDRS, &da), 0);
    EXPECT_EQ(da.addr[0], 0xc0000201u);
    EXPECT_EQ(da.addr[1], 0xc0000202u);
}

TEST_F(SpppCtl, StatusReportsPhaseAndStartedNetworkProtocols) {
    harness h;
    struct {
        int phase;
        uint32_t protos;
        int ncp_up;
    } const cases[] = {
        {SPPP_PHASE_ESTABLISH, 1u << IDX_LCP, 0},
        {SPPP_PHASE_NETWORK, 1u << IDX_LCP | 1u << IDX_IPCP, 1},
        {SPPP_PHASE_NETWORK, 1u << IDX_IPV6CP, 1},
        {SPPP_PHASE_AUTHENTICATE, 1u << IDX_PAP | 1u << IDX_CHAP, 0},
    };
    for (const auto& c : cases) {
        h.sp()->pp_phase = c.phase;
        h.sp()->lcp.protos = c.protos;
        struct sppp_status st = {};
        struct sppp_net_status ns = {};
        ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_STATUS, &st), 0);
        ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_NET_STATUS, &ns), 0);
        EXPECT_EQ(st.phase, c.phase);
        EXPECT_EQ(ns.phase, c.phase);
        EXPECT_EQ(ns.ncp_up, c.ncp_up) << "protos " << c.protos;
    }
    h.sp()->lcp.protos = 0;
}

TEST_F(SpppCtl, UnknownParameterCommandIsInvalid) {
    harness h;
    struct ifreq ifr = {};
    EXPECT_EQ(sppp_params(h.sp(), SIOCGIFMTU, &ifr), EINVAL);
    EXPECT_EQ(sppp_params(h.sp(), SPPP_GET_AUTH | 0x1u, &ifr), EINVAL);
}

// Private reads and every set need the interface scope's privileged
// requests; the plain reads do not.  A refused set changes nothing.
TEST_F(SpppCtl, SettingsAreAuthorised) {
    harness h;
    struct sppp* sp = h.sp();
    struct cmd_case {
        u_long cmd;
        bool privileged;
    } const cases[] = {
        {SPPP_GET_AUTH, true},         {SPPP_SET_AUTH, true},          {SPPP_GET_LCP, true},
        {SPPP_SET_LCP, true},          {SPPP_GET_STATUS, false},       {SPPP_GET_IDLE32, false},
        {SPPP_GET_IDLE, false},        {SPPP_SET_IDLE32, true},        {SPPP_SET_IDLE, true},
        {SPPP_GET_AUTHFAIL, true},     {SPPP_SET_AUTHFAIL, true},      {SPPP_SET_DNS, true},
        {SPPP_GET_DNS, false},         {SPPP_GET_DNS_ADDRS, false},    {SPPP_SET_KEEPALIVE32, true},
        {SPPP_SET_KEEPALIVE, true},    {SPPP_GET_KEEPALIVE32, false},  {SPPP_GET_KEEPALIVE, false},
        {SPPP_GET_NET_STATUS, false},
    };
    static_assert(sizeof cases / sizeof cases[0] == 19);

    const int64_t idle = sp->pp_idle_timeout, noreceive = sp->pp_max_noreceive;
    const uint32_t maxalive = sp->pp_maxalive;
    const int timeout = sp->lcp.timeout, maxfail = sp->pp_max_auth_fail, dns = sp->query_dns;
    sp->pp_auth_failures = 2;

    for (const uid_t uid : {kauth_test::kUser, kauth_test::kRoot}) {
        who.set(uid);
        for (const cmd_case& c : cases) {
            // A record of 0x11 bytes: large values, null pointers, lengths
            // that would be refused were they reached.
            union {
                struct sppp_auth_settings auth;
                uint8_t raw[128];
            } rec;
            memset(&rec, 0x11, sizeof rec);
            rec.auth.local_name = rec.auth.local_secret = rec.auth.peer_name = rec.auth.peer_secret = nullptr;
            const int error = sppp_ioctl(h.ifp(), c.cmd, &rec);
            if (uid == kauth_test::kUser && c.privileged) {
                EXPECT_EQ(error, EPERM) << std::hex << c.cmd;
            } else {
                EXPECT_EQ(error, 0) << std::hex << c.cmd << " uid " << std::dec << uid;
            }
        }
        if (uid == kauth_test::kUser) {
            EXPECT_EQ(sp->pp_idle_timeout, idle);
            EXPECT_EQ(sp->pp_max_noreceive, noreceive);
            EXPECT_EQ(sp->pp_maxalive, maxalive);
            EXPECT_EQ(sp->lcp.timeout, timeout);
            EXPECT_EQ(sp->pp_max_auth_fail, maxfail);
            EXPECT_EQ(sp->pp_auth_failures, 2);
            EXPECT_EQ(sp->query_dns, dns);
        }
    }
    EXPECT_EQ(sp->lcp.timeout, 0x11111111) << "root's set went through";
}

// ---- Credentials.

struct creds {
    std::string local_name, local_secret, peer_name, peer_secret;
};

struct sppp_auth_settings auth_record(creds& c, uint32_t local_proto, uint32_t peer_proto) {
    struct sppp_auth_settings a = {};
    a.local_proto = local_proto;
    a.peer_proto = peer_proto;
    auto put = [](std::string& s, uint32_t* len, char** p) {
        *len = static_cast<uint32_t>(s.size() + 1);
        *p = s.data();
    };
    put(c.local_name, &a.local_name_len, &a.local_name);
    put(c.local_secret, &a.local_secret_len, &a.local_secret);
    put(c.peer_name, &a.peer_name_len, &a.peer_name);
    put(c.peer_secret, &a.peer_secret_len, &a.peer_secret);
    return a;
}

std::string str_or_null(const char* s) { return s != nullptr ? std::string(s) : std::string("(null)"); }

TEST_F(SpppCtl, CredentialsGoInAndOnlyNamesComeBack) {
    who.set(kauth_test::kRoot);
    harness h;
    struct sppp* sp = h.sp();
    creds c{"gw", "s3cret", "remote", "hidden"};
    struct sppp_auth_settings a = auth_record(c, 7, SPPP_AUTHPROTO_PAP);
    a.local_flags = 0x10000 | SPPP_AUTHFLAG_NO_OUTGOING;
    a.peer_flags = SPPP_AUTHFLAG_NO_RECHALLENGE;
    sp->pp_auth_failures = 3;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_AUTH, &a), 0);
    EXPECT_EQ(sp->myauth.proto, PPP_CHAP) << "any value but 0 and 1 is CHAP";
    EXPECT_EQ(sp->hisauth.proto, PPP_PAP);
    EXPECT_EQ(str_or_null(sp->myauth.secret), "s3cret");
    EXPECT_EQ(sp->myauth.secret_len, 6);
    EXPECT_EQ(str_or_null(sp->hisauth.name), "remote");
    EXPECT_EQ(sp->myauth.flags, SPPP_AUTHFLAG_NO_OUTGOING) << "low 16 bits kept";
    EXPECT_EQ(sp->pp_auth_failures, 0);
    EXPECT_NE(sp->lcp.opts & (1u << LCP_OPT_AUTH_PROTO), 0u);

    // Lengths 0: the sizes needed, pointers and secrets untouched.
    struct sppp_auth_settings q = {};
    char marker;
    q.local_name = q.peer_name = q.local_secret = q.peer_secret = &marker;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_AUTH, &q), 0);
    EXPECT_STREQ(q.ifname, h.ifp()->if_xname);
    EXPECT_EQ(q.local_name_len, 3u);
    EXPECT_EQ(q.peer_name_len, 7u);
    EXPECT_EQ(q.local_secret_len, 0u);
    EXPECT_EQ(q.peer_secret_len, 0u);
    EXPECT_EQ(q.local_name, &marker);
    EXPECT_EQ(q.local_proto, static_cast<uint32_t>(SPPP_AUTHPROTO_CHAP));
    EXPECT_EQ(q.peer_proto, static_cast<uint32_t>(SPPP_AUTHPROTO_PAP));
    EXPECT_EQ(q.local_flags, static_cast<uint32_t>(SPPP_AUTHFLAG_NO_OUTGOING));
    EXPECT_EQ(q.peer_flags, static_cast<uint32_t>(SPPP_AUTHFLAG_NO_RECHALLENGE));

    // With room: the names with their NUL; the secret buffers stay as they were.
    char ln[16], pn[16], ls[16], ps[16];
    memset(ln, 0x7e, sizeof ln);
    memset(pn, 0x7e, sizeof pn);
    memset(ls, 0x7e, sizeof ls);
    memset(ps, 0x7e, sizeof ps);
    q = {};
    q.local_name = ln;
    q.peer_name = pn;
    q.local_secret = ls;
    q.peer_secret = ps;
    q.local_name_len = q.peer_name_len = q.local_secret_len = q.peer_secret_len = sizeof ln;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_AUTH, &q), 0);
    EXPECT_STREQ(ln, "gw");
    EXPECT_STREQ(pn, "remote");
    EXPECT_EQ(ln[3], 0x7e) << "name length + 1 bytes, no more";
    for (size_t i = 0; i < sizeof ls; i++) {
        ASSERT_EQ(ls[i], 0x7e) << "local secret returned";
        ASSERT_EQ(ps[i], 0x7e) << "peer secret returned";
    }
    EXPECT_EQ(q.local_secret_len, sizeof ls);
    EXPECT_EQ(q.peer_secret_len, sizeof ps);

    // Too little room for a name.
    q.peer_name_len = 6;
    EXPECT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_AUTH, &q), ENAMETOOLONG);

    // Protocol 0 keeps the peer protocol, and LCP keeps asking for it.
    creds c2{"gw", "x", "", ""};
    a = auth_record(c2, 0, 0);
    a.peer_name_len = a.peer_secret_len = 0;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_AUTH, &a), 0);
    EXPECT_EQ(sp->hisauth.proto, PPP_PAP);
    EXPECT_EQ(sp->myauth.proto, PPP_CHAP);
    EXPECT_EQ(sp->hisauth.name, nullptr) << "length 0 sets no string";
    EXPECT_NE(sp->lcp.opts & (1u << LCP_OPT_AUTH_PROTO), 0u);
    q = {};
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_AUTH, &q), 0);
    EXPECT_EQ(q.peer_name_len, 0u) << "no peer name";
}

// The stored length is one byte: 256 bytes with the NUL is the longest
// string kept; 257 and the old limit's 2047 are refused and leave every
// credential cleared.
TEST_F(SpppCtl, CredentialStringsAboveTheByteLengthAreRefused) {
    who.set(kauth_test::kRoot);
    harness h;
    struct sppp* sp = h.sp();
    struct {
        int which;  // 0 local name, 1 local secret, 2 peer name, 3 peer secret
        size_t len;  // with the NUL
        int error;
    } const cases[] = {
        {0, 256, 0}, {1, 256, 0}, {2, 256, 0}, {3, 256, 0},
        {0, 257, ENAMETOOLONG}, {1, 257, ENAMETOOLONG}, {2, 257, ENAMETOOLONG}, {3, 257, ENAMETOOLONG},
        {3, 2047, ENAMETOOLONG}, {0, 1, 0},
    };
    for (const auto& t : cases) {
        creds base{"me", "mine", "you", "yours"};
        struct sppp_auth_settings a = auth_record(base, SPPP_AUTHPROTO_CHAP, SPPP_AUTHPROTO_CHAP);
        ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_AUTH, &a), 0);

        std::string s(t.len - 1, 'k');
        std::string* fields[] = {&base.local_name, &base.local_secret, &base.peer_name, &base.peer_secret};
        *fields[t.which] = s;
        a = auth_record(base, SPPP_AUTHPROTO_CHAP, SPPP_AUTHPROTO_CHAP);
        SCOPED_TRACE(testing::Message() << "string " << t.which << " of " << t.len);
        EXPECT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_AUTH, &a), t.error);
        const struct sauth* owner = t.which < 2 ? &sp->myauth : &sp->hisauth;
        const char* got = t.which % 2 == 0 ? owner->name : owner->secret;
        const uint8_t got_len = t.which % 2 == 0 ? owner->name_len : owner->secret_len;
        if (t.error == 0) {
            EXPECT_EQ(str_or_null(got), s);
            EXPECT_EQ(got_len, t.len - 1);
        } else {
            // Taken in the order peer name, peer secret, local name, local
            // secret: those before the refused one stay, the rest are cleared.
            const int order[] = {2, 3, 0, 1};
            const char* const now[] = {sp->myauth.name, sp->myauth.secret, sp->hisauth.name, sp->hisauth.secret};
            const char* const before[] = {"me", "mine", "you", "yours"};
            for (int i = 0; i < 4; i++) {
                if (order[i] < order[t.which]) {
                    EXPECT_EQ(str_or_null(now[i]), before[i]) << "string " << i;
                } else {
                    EXPECT_EQ(now[i], nullptr) << "string " << i;
                }
            }
        }
    }

    // A 255-character name comes back whole.
    creds longname{std::string(255, 'n'), "s", "p", "q"};
    struct sppp_auth_settings a = auth_record(longname, SPPP_AUTHPROTO_PAP, SPPP_AUTHPROTO_PAP);
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_AUTH, &a), 0);
    std::vector<char> out(300, 'z');
    struct sppp_auth_settings q = {};
    q.local_name = out.data();
    q.local_name_len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_AUTH, &q), 0);
    EXPECT_EQ(std::string(out.data()), longname.local_name);
    EXPECT_EQ(out[256], 'z');
}

// A copy fault ends the set with its error: strings taken before the
// fault stay, those after it are cleared, the protocols stay as they were.
TEST_F(SpppCtl, CredentialCopyFaultStopsTheSet) {
    who.set(kauth_test::kRoot);
    harness h;
    struct sppp* sp = h.sp();
    creds c{"me", "mine", "you", "yours"};
    struct sppp_auth_settings a = auth_record(c, SPPP_AUTHPROTO_PAP, SPPP_AUTHPROTO_PAP);
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_AUTH, &a), 0);

    creds c2{"me2", "mine2", "you2", "yours2"};
    a = auth_record(c2, SPPP_AUTHPROTO_CHAP, SPPP_AUTHPROTO_CHAP);
    a.peer_secret = reinterpret_cast<char*>(16);  // the host's faulting page
    EXPECT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_AUTH, &a), EFAULT);
    EXPECT_EQ(str_or_null(sp->hisauth.name), "you2");
    EXPECT_EQ(sp->hisauth.secret, nullptr);
    EXPECT_EQ(sp->myauth.name, nullptr);
    EXPECT_EQ(sp->myauth.secret, nullptr);
    EXPECT_EQ(sp->myauth.proto, PPP_PAP);
    EXPECT_EQ(sp->hisauth.proto, PPP_PAP);

    // A read whose name buffer faults.
    struct sppp_auth_settings q = {};
    q.peer_name = reinterpret_cast<char*>(16);
    q.peer_name_len = 32;
    EXPECT_EQ(sppp_ioctl(h.ifp(), SPPP_GET_AUTH, &q), EFAULT);
}

// ---- Interface flags and MTU.

TEST_F(SpppCtl, FlagsOpenOrWait) {
    struct {
        short flags;  // besides up
        bool opens;
        short kept;  // link flags left
    } const cases[] = {
        {0, true, 0},
        {IFF_PASSIVE, false, IFF_PASSIVE},
        {IFF_AUTO, false, IFF_AUTO},
        {IFF_PASSIVE | IFF_AUTO, false, IFF_PASSIVE},
    };
    for (const auto& c : cases) {
        harness h;
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        ASSERT_EQ(set_flags(h, static_cast<short>(IFF_UP | c.flags)), 0);
        EXPECT_EQ(h.ifp()->if_flags & (IFF_PASSIVE | IFF_AUTO), c.kept);
        EXPECT_EQ((h.ifp()->if_flags & IFF_RUNNING) != 0, c.opens);
        EXPECT_EQ(h.rec().link_starts, c.opens ? 1 : 0);
        EXPECT_EQ(h.sp()->state[IDX_LCP], c.opens ? STATE_STARTING : STATE_INITIAL);
        if (c.opens) {
            // Carrier: LCP asks for its options.
            h.carrier_up();
            auto cps = h.take_cp(PPP_LCP);
            ASSERT_FALSE(cps.empty());
            EXPECT_EQ(cps[0].code, CONF_REQ);
            // Down again: LCP closed, queues flushed, no longer running.
            ASSERT_EQ(set_flags(h, 0), 0);
            EXPECT_EQ(h.ifp()->if_flags & IFF_RUNNING, 0);
            EXPECT_NE(h.sp()->state[IDX_LCP], STATE_REQ_SENT);
            h.take();
        }
    }
}

TEST_F(SpppCtl, CiscoUpRunsWithoutLcp) {
    harness h(PP_CISCO);
    ASSERT_EQ(set_flags(h, IFF_UP), 0);
    EXPECT_NE(h.ifp()->if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_INITIAL);
    EXPECT_TRUE(h.take().empty());
}

TEST_F(SpppCtl, MtuStaysWithinThePeersMru) {
    who.set(kauth_test::kRoot);
    harness h;
    EXPECT_EQ(set_mtu(h, 1500), EINVAL) << "no peer MRU before LCP was opened";
    h.sp()->lcp.their_mru = 1500;
    struct {
        int mtu;
        int error;
    } const cases[] = {{127, EINVAL}, {128, 0}, {1500, 0}, {1501, EINVAL}, {-1, EINVAL}, {576, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(set_mtu(h, c.mtu), c.error) << c.mtu;
        if (c.error == 0) {
            EXPECT_EQ(h.ifp()->if_mtu, static_cast<uint64_t>(c.mtu));
        }
    }
    struct ifreq ifr = {};
    ASSERT_EQ(sppp_ioctl(h.ifp(), SIOCGIFMTU, &ifr), 0);
    EXPECT_EQ(ifr.ifr_mtu, 576);
    EXPECT_EQ(sppp_ioctl(h.ifp(), SIOCADDMULTI, &ifr), 0);
    EXPECT_EQ(sppp_ioctl(h.ifp(), SIOCDELMULTI, &ifr), 0);
}

// ---- Keepalives in PPP mode.

// LCP up as negotiation leaves it, without depending on the network
// protocols: running, Opened, in the given phase.
void lcp_opened(harness& h, int phase = SPPP_PHASE_NETWORK) {
    struct sppp* sp = h.sp();
    h.ifp()->if_flags |= IFF_RUNNING;
    sp->state[IDX_LCP] = STATE_OPENED;
    sp->lcp.protos |= 1u << IDX_LCP;
    sp->lcp.magic = 0x1a2b3c4d;
    sp->pp_phase = phase;
    sp->pp_last_receive = time_uptime;
}

std::vector<cpacket> echoes(harness& h) {
    std::vector<cpacket> out;
    for (cpacket& c : h.take_cp(PPP_LCP))
        if (c.code == ECHO_REQ) out.push_back(c);
    return out;
}

// With the defaults (three probes, 15 s of silence) a silent link gets an
// echo on each of three timer runs and is declared dead on the fourth.
TEST_F(SpppCtl, ThreeEchoesThenDead) {
    harness h(PP_KEEPALIVE);
    lcp_opened(h);
    std::vector<size_t> per_run;
    std::vector<uint8_t> ids;
    for (int run = 0; run < 5; run++) {
        h.advance_secs(SPPP_KEEPALIVE_INTERVAL);
        auto e = echoes(h);
        per_run.push_back(e.size());
        for (const cpacket& c : e) {
            ids.push_back(c.id);
            EXPECT_EQ(c.data, be32(0x1a2b3c4d)) << "own magic as data";
        }
        if (run < 4) {
            EXPECT_EQ(h.rec().link_finishes, 0) << "run " << run;
        }
    }
    // 10 s: still within the no-receive limit.
    EXPECT_EQ(per_run, (std::vector<size_t>{0, 1, 1, 1, 0}));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(ids[1] - ids[0]), 1);
    EXPECT_EQ(static_cast<uint8_t>(ids[2] - ids[1]), 1);
    EXPECT_EQ(h.sp()->lcp.echoid, ids[2]);
    EXPECT_EQ(h.ifp()->if_flags & IFF_UP, 0);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_STOPPED);
    EXPECT_EQ(h.rec().link_finishes, 1);
    EXPECT_EQ(h.sp()->pp_alivecnt, 0u);
    EXPECT_NE(h.printed().find("sppptest0: LCP keepalive timed out, going to restart the connection\n"),
              std::string::npos);
    // Parked in Stopped: the Terminate-Request of the close goes out once,
    // its restart timer does not repeat it.
    h.advance_secs(5);
    int terms = 0;
    for (const cpacket& c : h.take_cp(PPP_LCP)) terms += c.code == TERM_REQ;
    EXPECT_LE(terms, 1);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_STOPPED);
}

// Negotiated for real: with a peer protocol set the link waits in the
// authenticate phase, where probes already run.  A peer that answers every
// echo keeps the link; once it falls silent three probes go unanswered.
TEST_F(SpppCtl, AnsweredEchoesKeepANegotiatedLink) {
    who.set(kauth_test::kRoot);
    harness h(PP_KEEPALIVE);
    creds c{"me", "mine", "you", "yours"};
    struct sppp_auth_settings a = auth_record(c, SPPP_AUTHPROTO_PAP, SPPP_AUTHPROTO_PAP);
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_AUTH, &a), 0);
    ASSERT_EQ(set_flags(h, IFF_UP), 0);
    h.carrier_up();
    auto reqs = h.take_cp(PPP_LCP);
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].code, CONF_REQ);
    const uint32_t peer_magic = 0x5e5e0001;
    h.input(PPP_LCP, cp_bytes(CONF_REQ, 1, opt(LCP_OPT_MAGIC, be32(peer_magic))));
    h.input(PPP_LCP, cp_bytes(CONF_ACK, reqs[0].id, reqs[0].data));
    ASSERT_EQ(h.sp()->state[IDX_LCP], STATE_OPENED);
    ASSERT_EQ(h.sp()->pp_phase, SPPP_PHASE_AUTHENTICATE);
    h.take();

    int answered = 0;
    for (int run = 0; run < 10; run++) {
        h.advance_secs(SPPP_KEEPALIVE_INTERVAL);
        for (const cpacket& e : echoes(h)) {
            EXPECT_EQ(e.data, be32(h.sp()->lcp.magic));
            h.input(PPP_LCP, cp_bytes(ECHO_REPLY, e.id, be32(peer_magic)));
            answered++;
        }
        ASSERT_EQ(h.sp()->state[IDX_LCP], STATE_OPENED) << "run " << run;
    }
    EXPECT_GE(answered, 4) << "a probe every second run while answered";
    EXPECT_EQ(h.rec().link_finishes, 0);

    size_t silent = 0;
    for (int run = 0; run < 5 && h.rec().link_finishes == 0; run++) {
        h.advance_secs(SPPP_KEEPALIVE_INTERVAL);
        silent += echoes(h).size();
    }
    EXPECT_EQ(silent, 3u);
    EXPECT_EQ(h.rec().link_finishes, 1);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_STOPPED);
}

// Any received frame within the limit resets the count; a link that
// answered the first echo gets its three probes afresh.
TEST_F(SpppCtl, AnyFrameKeepsTheLinkAlive) {
    harness h(PP_KEEPALIVE);
    lcp_opened(h);
    h.advance_secs(20);
    ASSERT_EQ(echoes(h).size(), 1u);
    EXPECT_EQ(h.sp()->pp_alivecnt, 1u);
    // The peer speaks (an unknown protocol is still a sign of life).
    h.input(0x4021, {1, 2, 3, 4});
    h.take();
    for (int run = 0; run < 4; run++) {
        h.advance_secs(SPPP_KEEPALIVE_INTERVAL);
        (void)echoes(h);
    }
    EXPECT_NE(h.ifp()->if_flags & IFF_UP, 0) << "a restarted count needs four runs past the limit";
    h.advance_secs(SPPP_KEEPALIVE_INTERVAL);
    EXPECT_EQ(h.ifp()->if_flags & IFF_UP, 0);
}

TEST_F(SpppCtl, NoEchoesBeforeLcpIsUp) {
    struct {
        int phase;
        uint32_t flags;
        bool running;
        bool probes;
    } const cases[] = {
        {SPPP_PHASE_ESTABLISH, PP_KEEPALIVE, true, false},
        {SPPP_PHASE_TERMINATE, PP_KEEPALIVE, true, false},
        {SPPP_PHASE_AUTHENTICATE, PP_KEEPALIVE, true, true},
        {SPPP_PHASE_NETWORK, 0, true, false},
        {SPPP_PHASE_NETWORK, PP_KEEPALIVE, false, false},
    };
    for (const auto& c : cases) {
        harness h(c.flags);
        lcp_opened(h, c.phase);
        if (!c.running) h.ifp()->if_flags &= ~IFF_RUNNING;
        // Taken run by run: a dead link's flush would drop queued probes.
        size_t probes = 0;
        for (int run = 0; run < 6; run++) {
            h.advance_secs(SPPP_KEEPALIVE_INTERVAL);
            probes += echoes(h).size();
        }
        SCOPED_TRACE(testing::Message() << "phase " << c.phase << " flags " << c.flags);
        EXPECT_EQ(probes, c.probes ? 3u : 0u);
        EXPECT_EQ(h.rec().link_finishes != 0, c.probes);
        h.sp()->state[IDX_LCP] = STATE_INITIAL;
    }
}

// ---- Idle disconnect.

struct mbuf* ipv4_packet() {
    bytes ip(20, 0);
    ip[0] = 0x45;
    ip[3] = 20;
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t src[] = {192, 0, 2, 1}, dst[] = {192, 0, 2, 2};
    memcpy(&ip[12], src, 4);
    memcpy(&ip[16], dst, 4);
    return mbuf_of(ip);
}

int send_ip(harness& h) {
    struct sockaddr_in sin = {};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    return sppp_output(h.ifp(), ipv4_packet(), reinterpret_cast<struct sockaddr*>(&sin), nullptr);
}

bool terminate_sent(harness& h) {
    for (const cpacket& c : h.take_cp(PPP_LCP))
        if (c.code == TERM_REQ) return true;
    return false;
}

TEST_F(SpppCtl, IdleLinkIsClosed) {
    who.set(kauth_test::kRoot);
    harness h;
    struct sppp_idle_settings idle = {};
    idle.idle_seconds = 60;
    ASSERT_EQ(sppp_ioctl(h.ifp(), SPPP_SET_IDLE, &idle), 0);
    lcp_opened(h);
    h.sp()->pp_last_activity = time_uptime;

    // IP output 30 s in postpones the close; control traffic later does not.
    h.advance_secs(30);
    EXPECT_EQ(send_ip(h), 0);
    h.advance_secs(45);
    h.input(PPP_LCP, cp_bytes(ECHO_REQ, 9, be32(0)));
    h.take();
    h.advance_secs(5);
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_OPENED) << "80 s after the start, 50 s after the IP packet";
    EXPECT_FALSE(terminate_sent(h));
    h.advance_secs(10);
    EXPECT_TRUE(terminate_sent(h)) << "60 s without IP";
    EXPECT_EQ(h.sp()->state[IDX_LCP], STATE_CLOSING);
}

TEST_F(SpppCtl, IdleTimeoutOnlyInTheNetworkPhase) {
    struct {
        int phase;
        bool closes;
    } const cases[] = {{SPPP_PHASE_ESTABLISH, false}, {SPPP_PHASE_AUTHENTICATE, false}, {SPPP_PHASE_NETWORK, true}};
    for (const auto& c : cases) {
        harness h;
        h.sp()->pp_idle_timeout = 10;
        lcp_opened(h, c.phase);
        h.sp()->pp_last_activity = time_uptime;
        h.advance_secs(20);
        EXPECT_EQ(h.sp()->state[IDX_LCP] == STATE_OPENED, !c.closes) << c.phase;
        h.take();
    }
}

// ---- Cisco HDLC keepalives.

struct cisco_pkt {
    uint32_t type, par1, par2;
    uint16_t rel, thi, tlo;
};

uint32_t rd32(const bytes& b, size_t o) {
    return static_cast<uint32_t>(b[o]) << 24 | b[o + 1] << 16 | b[o + 2] << 8 | b[o + 3];
}

std::vector<std::pair<frame, cisco_pkt>> cisco_frames(harness& h) {
    std::vector<std::pair<frame, cisco_pkt>> out;
    for (frame& f : h.take()) {
        EXPECT_EQ(f.raw.size(), 22u);
        EXPECT_EQ(f.addr, CISCO_MULTICAST);
        EXPECT_EQ(f.ctrl, 0);
        EXPECT_EQ(f.proto, CISCO_KEEPALIVE);
        if (f.raw.size() != 22) continue;
        cisco_pkt p{rd32(f.payload, 0), rd32(f.payload, 4), rd32(f.payload, 8),
                    static_cast<uint16_t>(f.payload[12] << 8 | f.payload[13]),
                    static_cast<uint16_t>(f.payload[14] << 8 | f.payload[15]),
                    static_cast<uint16_t>(f.payload[16] << 8 | f.payload[17])};
        out.emplace_back(std::move(f), p);
    }
    return out;
}

bytes cisco_bytes(uint32_t type, uint32_t par1, uint32_t par2) {
    return be32(type) + be32(par1) + be32(par2) + be16(0xffff) + be16(0) + be16(0);
}

void cisco_in(harness& h, const bytes& pkt) {
    h.input_raw(bytes{CISCO_MULTICAST, 0} + be16(CISCO_KEEPALIVE) + pkt);
}

struct CiscoKeepalive : SpppCtl {
    harness h{PP_CISCO | PP_KEEPALIVE};
    void SetUp() override {
        SpppCtl::SetUp();
        ASSERT_EQ(set_flags(h, IFF_UP), 0);
        ASSERT_NE(h.ifp()->if_flags & IFF_RUNNING, 0);
        // The peer's first keepalive: it has seen nothing from us yet.
        cisco_in(h, cisco_bytes(2, 100, 0));
    }
};

TEST_F(CiscoKeepalive, RequestsCarryBothSequenceNumbersAndUptime) {
    EXPECT_EQ(h.sp()->pp_rseq[IDX_LCP], 100u);
    h.advance_secs(20);
    auto f = cisco_frames(h);
    ASSERT_EQ(f.size(), 1u) << "one request, once 15 s passed without input";
    const cisco_pkt& p = f[0].second;
    EXPECT_EQ(p.type, 2u);
    EXPECT_EQ(p.par1, h.sp()->pp_seq[IDX_LCP]);
    EXPECT_EQ(p.par2, 100u);
    EXPECT_EQ(p.rel, 0xffff);
    const uint32_t ms = static_cast<uint32_t>(time_uptime * 1000);
    EXPECT_EQ(p.thi, ms >> 16);
    EXPECT_EQ(p.tlo, ms & 0xffff);
    const uint32_t first = p.par1;

    // The peer answers with its next number, acknowledging ours.
    cisco_in(h, cisco_bytes(2, 101, first));
    EXPECT_EQ(h.sp()->pp_alivecnt, 0u);
    h.advance_secs(20);
    f = cisco_frames(h);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].second.par1, first + 1);
    EXPECT_EQ(f[0].second.par2, 101u);
}

// Our own request echoed back unchanged is a looped line: the third such
// echo in a row takes the interface down; a real peer brings it back.
TEST_F(CiscoKeepalive, LoopbackOnTheThirdEcho) {
    std::vector<bool> up_after;
    for (int echo = 0; echo < 4; echo++) {
        std::vector<std::pair<frame, cisco_pkt>> f;
        for (int run = 0; run < 4 && f.empty(); run++) {
            h.advance_secs(SPPP_KEEPALIVE_INTERVAL);
            f = cisco_frames(h);
        }
        ASSERT_EQ(f.size(), 1u) << "echo " << echo;
        cisco_in(h, f[0].first.payload);
        up_after.push_back((h.ifp()->if_flags & IFF_UP) != 0);
        if (echo == 2) {
            EXPECT_NE(h.printed().find("sppptest0: loopback\n"), std::string::npos);
            // Back up for the next round of detections.
            h.ifp()->if_flags |= IFF_UP;
        }
    }
    EXPECT_EQ(up_after, (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(h.sp()->pp_loopcnt, 1u);

    // A peer with its own numbers: the count starts over.
    cisco_in(h, cisco_bytes(2, 5000, 0));
    EXPECT_EQ(h.sp()->pp_loopcnt, 0u);
}

TEST_F(CiscoKeepalive, DeadLinkKeepsProbingAndComesBack) {
    std::vector<size_t> probes;
    std::vector<bool> up;
    for (int run = 0; run < 6; run++) {
        h.advance_secs(SPPP_KEEPALIVE_INTERVAL);
        probes.push_back(cisco_frames(h).size());
        up.push_back((h.ifp()->if_flags & IFF_UP) != 0);
    }
    // 10 s: input was recent.  Three probes, then down, still probing.
    EXPECT_EQ(probes, (std::vector<size_t>{0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(up, (std::vector<bool>{true, true, true, true, false, false}));
    EXPECT_EQ(h.sp()->pp_alivecnt, 3u);
    EXPECT_NE(h.ifp()->if_flags & IFF_RUNNING, 0);

    cisco_in(h, cisco_bytes(2, 200, h.sp()->pp_seq[IDX_LCP]));
    EXPECT_NE(h.ifp()->if_flags & IFF_UP, 0);
    EXPECT_EQ(h.sp()->pp_alivecnt, 0u);
}

// The address request is answered with the first IPv4 address and mask,
// and only when there is one.
TEST_F(CiscoKeepalive, AddressRequest) {
    cisco_in(h, cisco_bytes(0, 0, 0));
    EXPECT_TRUE(cisco_frames(h).empty()) << "no address, no reply";

    struct sockaddr_in addr = {}, mask = {};
    addr.sin_length = mask.sin_length = sizeof addr;
    addr.sin_family = mask.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0xc0000201);
    mask.sin_addr.s_addr = htonl(0xffffff00);
    struct ifaddr ifa = {};
    ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&addr);
    ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&mask);
    ifa.ifa_refcnt = 1;  // the test's own
    ifa_insert(h.ifp(), &ifa);
    cisco_in(h, cisco_bytes(0, 0, 0));
    ifa_remove(h.ifp(), &ifa);
    auto f = cisco_frames(h);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].second.type, 1u);
    EXPECT_EQ(f[0].second.par1, 0xc0000201u);
    EXPECT_EQ(f[0].second.par2, 0xffffff00u);
}

// Short packets are ignored; replies and unknown types change nothing.
TEST_F(CiscoKeepalive, OtherPacketsChangeNothing) {
    h.ifp()->if_flags |= IFF_DEBUG;
    h.advance_secs(20);
    (void)cisco_frames(h);
    ASSERT_EQ(h.sp()->pp_alivecnt, 1u);
    const uint32_t rseq = h.sp()->pp_rseq[IDX_LCP];
    bytes shortpkt = cisco_bytes(2, 7, 7);
    shortpkt.resize(17);
    const bytes cases[] = {shortpkt, cisco_bytes(1, 7, 7), cisco_bytes(9, 7, 7)};
    for (const bytes& pkt : cases) {
        cisco_in(h, pkt);
        EXPECT_EQ(h.sp()->pp_alivecnt, 1u);
        EXPECT_EQ(h.sp()->pp_rseq[IDX_LCP], rseq);
    }
    const std::string log = h.printed();
    EXPECT_NE(log.find("sppptest0: cisco invalid packet length: 17 bytes\n"), std::string::npos) << log;
    EXPECT_NE(log.find("sppptest0: cisco unknown packet type: 0x9\n"), std::string::npos) << log;
    EXPECT_TRUE(cisco_frames(h).empty());
}

// Arbitrary keepalive packets of every length up to 40 bytes, in chains of
// small buffers: nothing reads past the packet, every mbuf comes back (the
// harness counts them), and replies are only ever well-formed frames.
TEST_F(CiscoKeepalive, ArbitraryPacketsAreSafe) {
    std::mt19937 rng(96);
    for (int i = 0; i < 400; i++) {
        bytes pkt(static_cast<size_t>(i % 41));
        for (uint8_t& b : pkt) b = static_cast<uint8_t>(rng());
        if (pkt.size() >= 4 && i % 3 == 0) {  // a known type now and then
            pkt[0] = pkt[1] = pkt[2] = 0;
            pkt[3] = static_cast<uint8_t>(i % 4);
        }
        struct mbuf* m = mbuf_of(bytes{CISCO_MULTICAST, 0} + be16(CISCO_KEEPALIVE) + pkt, 5);
        m->m_pkthdr.rcvif = h.ifp();
        sppp_input(h.ifp(), m);
        for (auto& f : cisco_frames(h)) EXPECT_EQ(f.second.type, 1u) << "only address replies answer input";
    }
}

}  // namespace
