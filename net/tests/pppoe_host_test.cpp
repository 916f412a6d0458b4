// PPPoE client interfaces on the host: a test Ethernet interface under the
// real Ethernet input and output, the access concentrator played by the
// test, the engine replaced by recorders (net/tests/pppoe_engine_doubles.h)
// and the virtual clock driving the discovery timer.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

#include <machine/cpu.h>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_pppoe.h"
#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "net/tests/pppoe_engine_doubles.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"
#include "sys/socketvar.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "lib/libkern/libkern.h"

namespace {

using bytes = std::vector<uint8_t>;
using pppoe_test::engine;

const uint8_t kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xac};
const uint8_t kStranger[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x66};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

std::string printed;
void capture_putc(dev_t, int c) {
    if (c != '\r') printed.push_back(static_cast<char>(c));
}
int no_getc(dev_t) { return -1; }
void no_pollc(dev_t, int) {}
struct consdev capture_cons = {nullptr, nullptr, no_getc, capture_putc, no_pollc, nullptr, nullptr, nullptr, 0, 0};
// What the driver printed; the interface layer's complaints about sysctl
// nodes (none exist on the host) are left out.
std::string take_printed() {
    std::string s, line;
    for (char c : printed) {
        line.push_back(c);
        if (c != '\n') continue;
        if (line.find("sysctl") == std::string::npos) s += line;
        line.clear();
    }
    printed.clear();
    return s + line;
}

bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes tag(uint16_t type, const bytes& v) { return be16(type) + be16(static_cast<uint16_t>(v.size())) + v; }
bytes text(const char* s) { return bytes(s, s + strlen(s)); }
// A PPPoE header and payload; len overrides the payload-length field.
bytes pdu(uint8_t code, uint16_t session, const bytes& payload, int len = -1) {
    return bytes{PPPOE_VERTYPE, code} + be16(session) +
           be16(static_cast<uint16_t>(len < 0 ? static_cast<int>(payload.size()) : len)) + payload;
}

// A PADT as the wire carries it: padded to the 46-byte minimum payload.
bytes padt(uint16_t session) {
    bytes b = pdu(PPPOE_CODE_PADT, session, {});
    b.resize(46, 0);
    return b;
}

struct tagv {
    uint16_t type;
    bytes value;
};
// The tags of a discovery payload, in order; stops at a malformed one.
std::vector<tagv> tags_of(const bytes& payload) {
    std::vector<tagv> out;
    size_t off = 0;
    while (off + 4 <= payload.size()) {
        const uint16_t t = static_cast<uint16_t>(payload[off] << 8 | payload[off + 1]);
        const size_t l = static_cast<size_t>(payload[off + 2] << 8 | payload[off + 3]);
        if (off + 4 + l > payload.size()) break;
        out.push_back({t, bytes(payload.begin() + static_cast<long>(off + 4),
                                payload.begin() + static_cast<long>(off + 4 + l))});
        off += 4 + l;
    }
    return out;
}
const tagv* find_tag(const std::vector<tagv>& ts, uint16_t type) {
    for (const tagv& t : ts)
        if (t.type == type) return &t;
    return nullptr;
}

// One frame the Ethernet interface sent.
struct sent_frame {
    bytes dst, src;
    uint16_t etype;
    uint8_t code;
    uint16_t session;
    uint16_t len;
    bytes payload;  // after the PPPoE header
    std::vector<tagv> tags;
};

class pppoe : public ::testing::Test {
protected:
    struct ethercom ec {};
    struct ifnet* eth = &ec.ec_if;
    struct ifnet* ifp = nullptr;
    struct pppoe_softc* sc = nullptr;
    unsigned mbufs_out = 0;

    void SetUp() override {
        net_host_setup();
        net_host_random();
        static bool once;
        if (!once) {
            once = true;
            ifinit1();
            if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            if (bpf_ops == nullptr) bpf_setops();
            host::softints_enable(true);
            pppoeattach(1);
        }
        host::softints_enable(true);
        ASSERT_NE(pppoe_softintr, nullptr);
        if_initname(eth, "etest", 0);
        eth->if_start = [](struct ifnet*) {};
        if_attach(eth);
        ether_ifattach(eth, kOwn);
        eth->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
        cn_tab = &capture_cons;
        printed.clear();
        mbufs_out = pool_cache_outstanding(mb_cache);
        ifp = make("pppoe0");
        sc = static_cast<struct pppoe_softc*>(ifp->if_softc);
    }
    void TearDown() override {
        for (const char* n : {"pppoe0", "pppoe1"}) {
            if (ifunit(n) != nullptr) {
                EXPECT_EQ(if_clone_destroy(n), 0);
            }
        }
        pppoe_test::engine_reset();
        if (eth_attached) {
            ether_ifdetach(eth);
            drain();
            if_detach(eth);
        }
        host::softints_run();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        cn_tab = nullptr;
    }

    bool eth_attached = true;

    static struct ifnet* make(const char* name) {
        EXPECT_EQ(if_clone_create(name), 0);
        struct ifnet* p = ifunit(name);
        EXPECT_NE(p, nullptr);
        return p;
    }

    int set_disc(struct ifnet* p, const char* ethname, const char* ac = nullptr, const char* svc = nullptr,
                 size_t aclen = SIZE_MAX, size_t svclen = SIZE_MAX) {
        struct pppoe_disc_params parms {};
        libkern::strlcpy(parms.ifname, p->if_xname, sizeof(parms.ifname));
        if (ethname != nullptr) libkern::strlcpy(parms.eth_ifname, ethname, sizeof(parms.eth_ifname));
        parms.ac_name = ac;
        parms.ac_name_len = ac != nullptr && aclen == SIZE_MAX ? strlen(ac) : aclen;
        parms.service_name = svc;
        parms.service_name_len = svc != nullptr && svclen == SIZE_MAX ? strlen(svc) : svclen;
        return pppoe_ioctl(p, PPPOE_SETDISC, &parms);
    }

    // Binds pppoe0 to etest0 and lets the engine start the link: the
    // first PADI goes out a tenth of a second later.
    void connect() {
        ASSERT_EQ(set_disc(ifp, "etest0"), 0);
        sc->sc_sppp.pp_tls(&sc->sc_sppp);
        host::clock_advance(hz / 10);
    }

    void drain() {
        while (struct mbuf* m = if_dequeue(&eth->if_snd)) m_freem(m);
    }

    std::vector<sent_frame> sent() {
        std::vector<sent_frame> out;
        while (struct mbuf* m = if_dequeue(&eth->if_snd)) {
            bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
            m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
            m_freem(m);
            sent_frame f{};
            f.dst.assign(b.begin(), b.begin() + 6);
            f.src.assign(b.begin() + 6, b.begin() + 12);
            f.etype = static_cast<uint16_t>(b[12] << 8 | b[13]);
            if (b.size() >= 20) {
                EXPECT_EQ(b[14], PPPOE_VERTYPE);
                f.code = b[15];
                f.session = static_cast<uint16_t>(b[16] << 8 | b[17]);
                f.len = static_cast<uint16_t>(b[18] << 8 | b[19]);
                f.payload.assign(b.begin() + 20, b.end());
                if (f.etype == ETHERTYPE_PPPOEDISC) f.tags = tags_of(f.payload);
            }
            out.push_back(f);
        }
        return out;
    }

    // A frame from src to this host, through Ethernet input and the soft
    // interrupt.
    void feed(const uint8_t* src, uint16_t etype, const bytes& body, const uint8_t* dst = kOwn) {
        bytes b = bytes(dst, dst + 6) + bytes(src, src + 6) + be16(etype) + body;
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = 0;
        m->m_pkthdr.pktlen = 0;
        ASSERT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
        m->m_pkthdr.rcvif = eth;
        ether_input(eth, m);
        host::softints_run();
    }

    bytes hunique() const { return bytes(reinterpret_cast<const uint8_t*>(&sc->sc_hunique),
                                         reinterpret_cast<const uint8_t*>(&sc->sc_hunique) + 4); }

    // The concentrator's offer answering the last PADI.
    bytes pado(const bytes& extra = {}) const {
        return pdu(PPPOE_CODE_PADO, 0,
                     tag(PPPOE_TAG_SNAME, {}) + tag(PPPOE_TAG_HUNIQUE, hunique()) +
                         tag(PPPOE_TAG_ACNAME, text("ac1")) + extra);
    }

    // Through discovery to a session with the given identifier.
    void to_session(uint16_t session) {
        connect();
        drain();
        feed(kAC, ETHERTYPE_PPPOEDISC, pado());
        drain();
        feed(kAC, ETHERTYPE_PPPOEDISC, pdu(PPPOE_CODE_PADS, session, tag(PPPOE_TAG_HUNIQUE, hunique())));
        ASSERT_EQ(sc->sc_state, PPPOE_STATE_SESSION);
        take_printed();
    }
};

TEST_F(pppoe, cloned_interface_is_an_unbound_point_to_point_link) {
    EXPECT_STREQ(ifp->if_xname, "pppoe0");
    EXPECT_EQ(ifp->if_mtu, 1492u);
    EXPECT_EQ(ifp->if_flags & (IFF_POINTOPOINT | IFF_SIMPLEX | IFF_MULTICAST | IFF_BROADCAST),
              IFF_POINTOPOINT | IFF_SIMPLEX | IFF_MULTICAST);
    EXPECT_EQ(ifp->if_hdrlen, 20);
    EXPECT_EQ(sc->sc_sppp.pp_flags & (PP_KEEPALIVE | PP_NOFRAMING), uint32_t{PP_KEEPALIVE | PP_NOFRAMING});
    EXPECT_EQ(sc->sc_sppp.pp_framebytes, 6u);
    EXPECT_EQ(sc->sc_eth_if, nullptr);
    EXPECT_EQ(memcmp(sc->sc_dest, kBcast, 6), 0);
    // Unbound, discovery cannot send; the timer keeps trying.
    sc->sc_sppp.pp_tls(&sc->sc_sppp);
    host::clock_advance(hz / 10);
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_PADI_SENT);
    EXPECT_TRUE(sent().empty());
}

// Host-Uniq tokens are random, distinct, and not the record's address.
TEST_F(pppoe, host_unique_tokens_are_random_and_distinct) {
    struct ifnet* p1 = make("pppoe1");
    auto* sc1 = static_cast<struct pppoe_softc*>(p1->if_softc);
    EXPECT_NE(sc->sc_hunique, sc1->sc_hunique);
    for (auto* s : {sc, sc1}) {
        EXPECT_NE(s->sc_hunique, 0u);
        EXPECT_NE(s->sc_hunique, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s)));
    }
}

// PADI and PADR carry PPP-Max-Payload only above 1492.
TEST_F(pppoe, max_payload_tag_only_above_1492) {
    struct row {
        int eth_mtu;
        int expect;  // -1: no tag
    };
    for (const row r : {row{1500, -1}, row{1508, 1500}, row{9000, 8992}}) {
        SCOPED_TRACE(r.eth_mtu);
        eth->if_mtu = static_cast<uint64_t>(r.eth_mtu);
        connect();
        std::vector<sent_frame> f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].code, PPPOE_CODE_PADI);
        EXPECT_EQ(f[0].dst, bytes(kBcast, kBcast + 6));
        EXPECT_EQ(f[0].etype, ETHERTYPE_PPPOEDISC);
        ASSERT_NE(find_tag(f[0].tags, PPPOE_TAG_HUNIQUE), nullptr);
        EXPECT_EQ(find_tag(f[0].tags, PPPOE_TAG_HUNIQUE)->value, hunique());
        const tagv* mp = find_tag(f[0].tags, PPPOE_TAG_MAX_PAYLOAD);
        if (r.expect < 0) {
            EXPECT_EQ(mp, nullptr);
        } else {
            ASSERT_NE(mp, nullptr);
            EXPECT_EQ(mp->value, be16(static_cast<uint16_t>(r.expect)));
        }
        feed(kAC, ETHERTYPE_PPPOEDISC, pado());
        f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].code, PPPOE_CODE_PADR);
        EXPECT_EQ(find_tag(f[0].tags, PPPOE_TAG_MAX_PAYLOAD) != nullptr, r.expect >= 0);
        // Back to the start for the next row.
        struct ifreq ifr {};
        ifr.ifr_flags = 0;
        EXPECT_EQ(pppoe_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
        take_printed();
    }
}

// The names configured go into the PADI: Service-Name always (empty
// without one), AC-Name only when set.
TEST_F(pppoe, padi_carries_the_configured_names) {
    ASSERT_EQ(set_disc(ifp, "etest0", "conc", "isp"), 0);
    connect();
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    ASSERT_GE(f[0].tags.size(), 3u);
    EXPECT_EQ(f[0].tags[0].type, PPPOE_TAG_SNAME);
    EXPECT_EQ(f[0].tags[0].value, text("isp"));
    EXPECT_EQ(f[0].tags[1].type, PPPOE_TAG_ACNAME);
    EXPECT_EQ(f[0].tags[1].value, text("conc"));
    EXPECT_EQ(f[0].len, f[0].payload.size());
}

// From the connect on: PADIs at 0, 5, 10, 20 and 35 s, then every 60 s;
// with auto-dial the fourth is the last and the link gives up at 35 s.
TEST_F(pppoe, padi_schedule_and_auto_dial_give_up) {
    for (const bool autodial : {false, true}) {
        SCOPED_TRACE(autodial);
        if (autodial) ifp->if_flags |= IFF_LINK1;
        sc->sc_padi_retried = 0;
        const int downs = engine(&sc->sc_sppp).downs;
        connect();
        std::vector<int> at;
        for (int s = 0; s <= 160; s++) {
            for (const sent_frame& f : sent())
                if (f.code == PPPOE_CODE_PADI) {
                    at.push_back(s);
                }
            if (s == 35 && autodial) {
                EXPECT_NE(take_printed().find("pppoe0: could not establish connection\n"), std::string::npos);
                EXPECT_EQ(sc->sc_state, PPPOE_STATE_INITIAL);
                EXPECT_EQ(engine(&sc->sc_sppp).downs, downs + 1);
            }
            host::clock_advance(hz);
        }
        if (autodial) {
            EXPECT_EQ(at, (std::vector<int>{0, 5, 10, 20}));
        } else {
            EXPECT_EQ(at, (std::vector<int>{0, 5, 10, 20, 35, 95, 155}));
        }
        struct ifreq ifr {};
        EXPECT_EQ(pppoe_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
        ifp->if_flags &= ~IFF_LINK1;
    }
}

// The link start waits a tenth of a second, or 15 s per authentication
// failure (at most 60 s) while the engine is still establishing.
TEST_F(pppoe, link_start_delay_after_authentication_failures) {
    ASSERT_EQ(set_disc(ifp, "etest0"), 0);
    struct row {
        int phase, failures, ticks;
    };
    for (const row r : {row{SPPP_PHASE_DEAD, 3, hz / 10}, row{SPPP_PHASE_ESTABLISH, 0, hz / 10},
                        row{SPPP_PHASE_ESTABLISH, 1, 15 * hz}, row{SPPP_PHASE_ESTABLISH, 3, 45 * hz},
                        row{SPPP_PHASE_ESTABLISH, 5, 60 * hz}}) {
        SCOPED_TRACE(r.failures);
        sc->sc_sppp.pp_phase = r.phase;
        sc->sc_sppp.pp_auth_failures = r.failures;
        sc->sc_sppp.pp_tls(&sc->sc_sppp);
        host::clock_advance(r.ticks - 1);
        EXPECT_TRUE(sent().empty());
        host::clock_advance(1);
        std::vector<sent_frame> f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].code, PPPOE_CODE_PADI);
        struct ifreq ifr {};
        EXPECT_EQ(pppoe_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    }
}

// A PADI that cannot be sent does not count as a retry: unbound, the
// timer goes on every 5 s with the count at 0.
TEST_F(pppoe, unsent_padi_takes_its_retry_back) {
    ifp->if_flags |= IFF_DEBUG;
    sc->sc_sppp.pp_tls(&sc->sc_sppp);
    host::clock_advance(hz / 10);
    EXPECT_EQ(take_printed(), "pppoe0: failed to send PADI, error=5\n");
    for (int i = 0; i < 12; i++) {
        host::clock_advance(5 * hz);
        EXPECT_EQ(take_printed(), "pppoe0: failed to transmit PADI, error=5\n");
    }
    EXPECT_EQ(sc->sc_padi_retried, 0);
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_PADI_SENT);
}

// Names that fit alone but not together: the PADI is never built past
// one Ethernet frame (the cluster it is built in holds 2048 bytes).
TEST_F(pppoe, names_too_long_together_send_nothing) {
    const std::string svc(1400, 's'), ac(1400, 'a');
    ASSERT_EQ(set_disc(ifp, "etest0", ac.c_str(), svc.c_str()), 0);
    ifp->if_flags |= IFF_DEBUG;
    sc->sc_sppp.pp_tls(&sc->sc_sppp);
    host::clock_advance(hz / 10);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(take_printed(), "pppoe0: failed to send PADI, error=" + std::to_string(EMSGSIZE) + "\n");
    // The longest that fits goes out whole.
    const std::string fit(PPPOE_MAXMTU + 2 - 4 - 8, 'f');  // 1494 bytes of payload
    ASSERT_EQ(set_disc(ifp, nullptr, nullptr, fit.c_str()), 0);
    kern_free(sc->sc_concentrator_name);
    sc->sc_concentrator_name = nullptr;
    host::clock_advance(5 * hz);
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].len, 1494);
    EXPECT_EQ(f[0].tags[0].value.size(), fit.size());
}

// The full discovery: the offer's cookie and relay identifier echoed in
// a unicast PADR, the session then carried in both directions.
TEST_F(pppoe, discovery_to_session_and_data_both_ways) {
    connect();
    drain();
    const bytes cookie = {0xc0, 0x0c, 0x1e, 0x00, 0x01};
    const bytes relay = {0x7e, 0x1a};
    feed(kAC, ETHERTYPE_PPPOEDISC, pado(tag(PPPOE_TAG_ACCOOKIE, cookie) + tag(PPPOE_TAG_RELAYSID, relay)));
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, PPPOE_CODE_PADR);
    EXPECT_EQ(f[0].dst, bytes(kAC, kAC + 6));
    EXPECT_EQ(f[0].src, bytes(kOwn, kOwn + 6));
    ASSERT_NE(find_tag(f[0].tags, PPPOE_TAG_ACCOOKIE), nullptr);
    EXPECT_EQ(find_tag(f[0].tags, PPPOE_TAG_ACCOOKIE)->value, cookie);
    ASSERT_NE(find_tag(f[0].tags, PPPOE_TAG_RELAYSID), nullptr);
    EXPECT_EQ(find_tag(f[0].tags, PPPOE_TAG_RELAYSID)->value, relay);
    EXPECT_EQ(find_tag(f[0].tags, PPPOE_TAG_HUNIQUE)->value, hunique());
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_PADR_SENT);

    feed(kAC, ETHERTYPE_PPPOEDISC, pdu(PPPOE_CODE_PADS, 0x1234, tag(PPPOE_TAG_HUNIQUE, hunique())));
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_SESSION);
    EXPECT_EQ(sc->sc_session, 0x1234);
    EXPECT_EQ(engine(&sc->sc_sppp).ups, 1);
    // No discovery timer runs in the session.
    host::clock_advance(120 * hz);
    EXPECT_TRUE(sent().empty());

    // In: the PPP frame after the header, the rest as it came.
    feed(kAC, ETHERTYPE_PPPOE, pdu(0, 0x1234, {0xc0, 0x21, 0x09, 0x01, 0x00, 0x04}));
    ASSERT_EQ(engine(&sc->sc_sppp).input.size(), 1u);
    EXPECT_EQ(engine(&sc->sc_sppp).input[0], (bytes{0xc0, 0x21, 0x09, 0x01, 0x00, 0x04}));
    EXPECT_EQ(ifp->if_ipackets, 1u);

    // Out: each frame the engine hands over, under the session header.
    for (const bytes& b : {bytes{0xc0, 0x21, 0x0a, 0x01, 0x00, 0x04}, bytes{0x00, 0x21, 0x45}}) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = 0;
        m->m_pkthdr.pktlen = 0;
        ASSERT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
        engine(&sc->sc_sppp).to_send.push_back(m);
    }
    pppoe_start(ifp);
    f = sent();
    ASSERT_EQ(f.size(), 2u);
    for (const sent_frame& s : f) {
        EXPECT_EQ(s.etype, ETHERTYPE_PPPOE);
        EXPECT_EQ(s.dst, bytes(kAC, kAC + 6));
        EXPECT_EQ(s.code, 0);
        EXPECT_EQ(s.session, 0x1234);
        EXPECT_EQ(s.len, s.payload.size());
    }
    EXPECT_EQ(f[1].payload, (bytes{0x00, 0x21, 0x45}));
    EXPECT_EQ(take_printed(), "pppoe0: connected to ac1\n");
}

// Session frames: the payload length decides, a longer frame passes as it
// came, and only the session's concentrator is heard (mend: a station
// that guesses the identifier can neither inject nor tear down).
TEST_F(pppoe, session_frames_by_length_and_sender) {
    to_session(0x0042);
    struct row {
        const char* what;
        const uint8_t* src;
        uint16_t session;
        bytes body;
        int len;  // payload-length field, -1 = true length
        bool delivered;
    };
    const bytes ppp = {0x00, 0x21, 0x45, 0x00};
    const row rows[] = {
        {"exact", kAC, 0x42, ppp, -1, true},
        {"trailing bytes kept", kAC, 0x42, ppp + bytes{0xee, 0xee}, 4, true},
        {"length beyond the data", kAC, 0x42, ppp, 5, false},
        {"other session", kAC, 0x43, ppp, -1, false},
        {"session 0", kAC, 0, ppp, -1, false},
        {"another station", kStranger, 0x42, ppp, -1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = engine(&sc->sc_sppp).input.size();
        feed(r.src, ETHERTYPE_PPPOE, pdu(0, r.session, r.body, r.len));
        ASSERT_EQ(engine(&sc->sc_sppp).input.size(), before + (r.delivered ? 1 : 0));
        if (r.delivered) {
            EXPECT_EQ(engine(&sc->sc_sppp).input.back(), r.body);
        }
    }
    EXPECT_EQ(take_printed(), "");

    // Malformed frames are printed.
    feed(kAC, ETHERTYPE_PPPOE, bytes{0x11, 0x00, 0x00, 0x42, 0x00, 0x00});
    EXPECT_EQ(take_printed(), "pppoe (data): dropping too short packet: 6 bytes\n");
    feed(kAC, ETHERTYPE_PPPOE, bytes{0x12, 0x00, 0x00, 0x42, 0x00, 0x01, 0x00});
    EXPECT_EQ(take_printed(), "pppoe (data): unknown version/type packet: 0x12\n");
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_SESSION);
}

// PADT: only for our non-zero session, only from its concentrator.
TEST_F(pppoe, padt_clears_only_our_session_from_our_concentrator) {
    to_session(0x0101);
    feed(kAC, ETHERTYPE_PPPOEDISC, padt(0));
    feed(kAC, ETHERTYPE_PPPOEDISC, padt(0x0102));
    feed(kStranger, ETHERTYPE_PPPOEDISC, padt(0x0101));
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_SESSION);
    EXPECT_EQ(engine(&sc->sc_sppp).downs, 0);

    ifp->if_flags |= IFF_DEBUG;
    feed(kAC, ETHERTYPE_PPPOEDISC, padt(0x0101));
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_INITIAL);
    EXPECT_EQ(sc->sc_session, 0);
    EXPECT_EQ(memcmp(sc->sc_dest, kBcast, 6), 0);
    EXPECT_EQ(engine(&sc->sc_sppp).downs, 1);
    EXPECT_EQ(take_printed(), "pppoe0: session 0x101 terminated, received PADT\n");
    EXPECT_TRUE(sent().empty());  // no PADT of our own in answer
}

// A concentrator's PADT saying why in an error tag still ends the session.
TEST_F(pppoe, padt_with_an_error_tag_still_ends_the_session) {
    to_session(0x0001);
    bytes b = pdu(PPPOE_CODE_PADT, 0x0001, tag(PPPOE_TAG_GENERIC_ERR, text("child terminated")));
    b.resize(46, 0);
    feed(kAC, ETHERTYPE_PPPOEDISC, b);
    EXPECT_EQ(take_printed(), "pppoe: GENERIC ERROR: child terminated\n");
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_INITIAL);
    EXPECT_EQ(engine(&sc->sc_sppp).downs, 1);
}

// Discovery replies that do not fit the exchange.
TEST_F(pppoe, discovery_replies_out_of_turn) {
    connect();
    drain();
    // An offer for nobody.
    feed(kAC, ETHERTYPE_PPPOEDISC,
         pdu(PPPOE_CODE_PADO, 0, tag(PPPOE_TAG_HUNIQUE, {1, 2, 3, 4})));
    EXPECT_EQ(take_printed(), "pppoe: received PADO but could not find request for it\n");
    // A confirmation while no PADR is outstanding (mend: PADS only in PADR-sent).
    feed(kAC, ETHERTYPE_PPPOEDISC, pdu(PPPOE_CODE_PADS, 7, tag(PPPOE_TAG_HUNIQUE, hunique())));
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_PADI_SENT);
    EXPECT_EQ(engine(&sc->sc_sppp).ups, 0);

    feed(kAC, ETHERTYPE_PPPOEDISC, pado());
    ASSERT_EQ(sent().size(), 1u);
    take_printed();
    // A second offer neither answers nor restarts the PADR timer.
    host::clock_advance(3 * hz);
    feed(kStranger, ETHERTYPE_PPPOEDISC, pado());
    EXPECT_EQ(take_printed(), "pppoe0: connected to ac1\npppoe0: received unexpected PADO\n");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(memcmp(sc->sc_dest, kAC, 6), 0);
    host::clock_advance(2 * hz);
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(f.size(), 1u) << "the PADR is repeated 5 s after the first";
    EXPECT_EQ(f[0].code, PPPOE_CODE_PADR);
    // A confirmation from another station (mend: only from the concentrator).
    feed(kStranger, ETHERTYPE_PPPOEDISC, pdu(PPPOE_CODE_PADS, 7, tag(PPPOE_TAG_HUNIQUE, hunique())));
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_PADR_SENT);
    // Unanswered, the second PADR is the last: discovery starts over.
    host::clock_advance(10 * hz);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, PPPOE_CODE_PADI);
    EXPECT_EQ(f[0].dst, bytes(kBcast, kBcast + 6));
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_PADI_SENT);
}

// Malformed discovery frames are printed and dropped; nothing changes.
TEST_F(pppoe, malformed_discovery_frames) {
    connect();
    drain();
    struct row {
        bytes body;
        std::string message;
    };
    const bytes hu = tag(PPPOE_TAG_HUNIQUE, hunique());
    const row rows[] = {
        {{0x11, 0x07, 0, 0, 0, 0}, "pppoe: packet too short: 20\n"},
        {{0x21, 0x07, 0, 0, 0, 0, 0}, "pppoe: unknown version/type packet: 0x21\n"},
        {pdu(PPPOE_CODE_PADO, 0, hu, 40), "pppoe: packet content does not fit: data available = 8, packet size = 40\n"},
        {pdu(PPPOE_CODE_PADO, 0, hu + be16(PPPOE_TAG_ACCOOKIE) + be16(9) + bytes{1, 2}),
         "pppoe: tag 0x104 len 0x9 is too long\n"},
        {pdu(PPPOE_CODE_PADO, 0, hu + tag(PPPOE_TAG_SNAME_ERR, text("no such service"))),
         "pppoe0: SERVICE NAME ERROR: no such service\n"},
        {pdu(PPPOE_CODE_PADO, 0, tag(PPPOE_TAG_ACSYS_ERR, {})), "pppoe: AC SYSTEM ERROR\n"},
        {pdu(PPPOE_CODE_PADO, 0, hu + tag(PPPOE_TAG_GENERIC_ERR, text("busy"))), "pppoe0: GENERIC ERROR: busy\n"},
        {pdu(0x55, 0x99, tag(PPPOE_TAG_SNAME, {})), "pppoe: unknown code (0x0055) session = 0x0099\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        feed(kAC, ETHERTYPE_PPPOEDISC, r.body);
        EXPECT_EQ(take_printed(), r.message);
        EXPECT_EQ(sc->sc_state, PPPOE_STATE_PADI_SENT);
        EXPECT_TRUE(sent().empty());
    }
    // Neither tags after End-Of-List nor bytes after the payload length are
    // read: both offers are taken.
    const bytes err = tag(PPPOE_TAG_GENERIC_ERR, text("x"));
    for (const bytes& body : {pdu(PPPOE_CODE_PADO, 0, hu + tag(PPPOE_TAG_EOL, {}) + err),
                              pdu(PPPOE_CODE_PADO, 0, hu + err, static_cast<int>(hu.size()))}) {
        feed(kAC, ETHERTYPE_PPPOEDISC, body);
        EXPECT_EQ(sc->sc_state, PPPOE_STATE_PADR_SENT);
        EXPECT_EQ(take_printed(), "");
        struct ifreq ifr {};
        EXPECT_EQ(pppoe_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
        connect();
        drain();
    }
}

// A Host-Uniq of ours is accepted only in discovery and on its own
// Ethernet interface.
TEST_F(pppoe, host_unique_of_a_connection_not_in_discovery) {
    to_session(5);
    feed(kAC, ETHERTYPE_PPPOEDISC, pado());
    EXPECT_EQ(take_printed(),
              "pppoe0: host unique tag found, but it belongs to a connection in state 3\n"
              "pppoe: received PADO but could not find request for it\n");
}

// The link finishing: the PADT follows a fiftieth of a second later, to
// the concentrator, with the session; the record is then back at the start.
TEST_F(pppoe, link_finish_sends_padt_after_a_fiftieth) {
    to_session(0x0777);
    drain();
    sc->sc_sppp.pp_tlf(&sc->sc_sppp);
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_CLOSING);
    host::clock_advance(hz / 50 - 1);
    EXPECT_TRUE(sent().empty());
    host::clock_advance(1);
    std::vector<sent_frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, PPPOE_CODE_PADT);
    EXPECT_EQ(f[0].etype, ETHERTYPE_PPPOEDISC);
    EXPECT_EQ(f[0].session, 0x0777);
    EXPECT_EQ(f[0].len, 0);
    EXPECT_EQ(f[0].dst, bytes(kAC, kAC + 6));
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_INITIAL);
    EXPECT_EQ(sc->sc_session, 0);
    EXPECT_EQ(engine(&sc->sc_sppp).downs, 1);
    // Frames queued before the session are dropped, not sent.
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    engine(&sc->sc_sppp).to_send.push_back(m);
    pppoe_start(ifp);
    EXPECT_TRUE(engine(&sc->sc_sppp).to_send.empty());
    EXPECT_TRUE(sent().empty());
}

// Bringing the interface down during discovery stops the retries.
TEST_F(pppoe, down_during_discovery_stops_retries) {
    connect();
    feed(kAC, ETHERTYPE_PPPOEDISC, pado());
    drain();
    struct ifreq ifr {};
    EXPECT_EQ(pppoe_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_INITIAL);
    EXPECT_EQ(memcmp(sc->sc_dest, kBcast, 6), 0);
    host::clock_advance(200 * hz);
    EXPECT_TRUE(sent().empty());
    ASSERT_FALSE(engine(&sc->sc_sppp).ioctls.empty());
    EXPECT_EQ(engine(&sc->sc_sppp).ioctls.back(), SIOCSIFFLAGS);
}

// The Ethernet interface going away during a session: printed once, the
// PPPoE interface left down and unbound.
TEST_F(pppoe, ethernet_detach_during_a_session) {
    to_session(9);
    ifp->if_flags |= IFF_UP | IFF_RUNNING;
    ether_ifdetach(eth);
    drain();
    if_detach(eth);
    eth_attached = false;
    EXPECT_EQ(take_printed(), "pppoe0: ethernet interface detached, going down\n");
    EXPECT_EQ(ifp->if_flags & (IFF_UP | IFF_RUNNING), 0);
    EXPECT_EQ(sc->sc_eth_if, nullptr);
    EXPECT_EQ(sc->sc_state, PPPOE_STATE_INITIAL);
    EXPECT_EQ(engine(&sc->sc_sppp).downs, 1);
}

// The discovery-parameter and state requests.
TEST_F(pppoe, discovery_parameter_requests) {
    EXPECT_EQ(set_disc(ifp, "nosuch0"), ENXIO);
    EXPECT_EQ(sc->sc_eth_if, nullptr);
    make("pppoe1");
    EXPECT_EQ(set_disc(ifp, "pppoe1"), ENXIO) << "not an Ethernet interface";
    eth->if_mtu = 1500;
    ASSERT_EQ(set_disc(ifp, "etest0"), 0);
    EXPECT_EQ(sc->sc_eth_if, eth);
    EXPECT_EQ(ifp->if_mtu, 1492u);
    // The length must be the string's, NUL excluded.
    EXPECT_EQ(set_disc(ifp, nullptr, "acname", nullptr, 3), ENAMETOOLONG);
    EXPECT_EQ(set_disc(ifp, nullptr, "ac", nullptr, 7), EINVAL);
    EXPECT_EQ(set_disc(ifp, nullptr, "acname", "svc"), 0);
    EXPECT_STREQ(sc->sc_concentrator_name, "acname");
    EXPECT_STREQ(sc->sc_service_name, "svc");
    EXPECT_EQ(set_disc(ifp, nullptr, "x", nullptr, 1u << 20), EINVAL) << "longer than any frame";
    EXPECT_STREQ(sc->sc_concentrator_name, "acname");

    struct pppoe_disc_params got;
    memset(&got, 0x5a, sizeof(got));
    ASSERT_EQ(pppoe_ioctl(ifp, PPPOE_GETDISC, &got), 0);
    EXPECT_STREQ(got.ifname, "etest0");
    EXPECT_EQ(got.eth_ifname[0], 0);
    EXPECT_EQ(got.ac_name, nullptr);
    EXPECT_EQ(got.ac_name_len, 0u);
    EXPECT_EQ(got.service_name, nullptr);
    EXPECT_EQ(got.service_name_len, 0u);

    sc->sc_sppp.pp_tls(&sc->sc_sppp);
    host::clock_advance(hz / 10 + 5 * hz);
    struct pppoe_session_state st {};
    ASSERT_EQ(pppoe_ioctl(ifp, PPPOE_GETSTATE, &st), 0);
    EXPECT_EQ(st.state, uint32_t{PPPOE_STATE_PADI_SENT});
    EXPECT_EQ(st.session_id, 0u);
    EXPECT_EQ(st.padi_retries, 1u);
    EXPECT_EQ(st.padr_retries, 0u);

    // MTU: at most the Ethernet MTU less 8.
    struct ifreq ifr {};
    ifr.ifr_mtu = 1493;
    EXPECT_EQ(pppoe_ioctl(ifp, SIOCSIFMTU, &ifr), EINVAL);
    ifr.ifr_mtu = 1400;
    EXPECT_EQ(pppoe_ioctl(ifp, SIOCSIFMTU, &ifr), 0);
    EXPECT_EQ(ifp->if_mtu, 1400u);
    drain();
}

// Only the private-set request decides: a model that grants it to root
// alone lets root bind and refuses a user.
int root_setpriv(kauth_cred_t cred, kauth_action_t action, void*, void* a0, void*, void*, void*) {
    return action == KAUTH_NETWORK_INTERFACE &&
                   reinterpret_cast<intptr_t>(a0) == KAUTH_REQ_NETWORK_INTERFACE_SETPRIV &&
                   kauth_cred_geteuid(cred) == 0
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

TEST_F(pppoe, setting_discovery_parameters_needs_private_set) {
    kauth_test::models_up();
    kauth_listener_t l = kauth_listen_scope(KAUTH_SCOPE_NETWORK, root_setpriv, nullptr);
    {
        kauth_test::acting_as user(kauth_test::kUser);
        EXPECT_EQ(set_disc(ifp, "etest0"), EPERM);
        EXPECT_EQ(sc->sc_eth_if, nullptr);
    }
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        EXPECT_EQ(set_disc(ifp, "etest0"), 0);
        EXPECT_EQ(sc->sc_eth_if, eth);
    }
    kauth_unlisten_scope(l);
    kauth_test::models_down();
}

}  // namespace
