// STRIP on the host: the byte-stuffing code against fixed vectors and a
// decoder written from its block table, and the interfaces over loopback
// terminal lines: frames both ways, the modem's texts, the radio's state
// machine on a clock the tests set, and the output requests.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/tty_test_support.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_stripvar.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

// ---- The code.

bytes stuff_segments(const std::vector<bytes>& segs) {
    bytes buf(4096);
    struct strip_stuffer st;
    strip_stuff_begin(&st, buf.data(), buf.data() + buf.size());
    for (const bytes& s : segs) EXPECT_TRUE(strip_stuff(&st, s.data(), int(s.size())));
    const int n = strip_stuff_end(&st, buf.data());
    EXPECT_GE(n, 0);
    buf.resize(size_t(n < 0 ? 0 : n));
    return buf;
}
bytes stuff(const bytes& b) { return stuff_segments({b}); }

// The blocks as the table gives them, decoded in full; nothing when a
// block runs past the end.
std::optional<bytes> model_decode(const bytes& enc) {
    bytes out;
    for (size_t i = 0; i < enc.size();) {
        const int c = enc[i] ^ 0x0d;
        const size_t k = size_t(c & 0x3f);
        switch (c & 0xc0) {
        case 0x00:
        case 0x40:
            if (i + k + 1 >= enc.size()) return std::nullopt;
            for (size_t j = 1; j <= k + 1; j++) out.push_back(uint8_t(enc[i + j] ^ 0x0d));
            if ((c & 0xc0) == 0x40) out.push_back(0);
            i += k + 2;
            break;
        case 0x80:
            if (i + 1 >= enc.size()) return std::nullopt;
            out.insert(out.end(), k + 1, uint8_t(enc[i + 1] ^ 0x0d));
            i += 2;
            break;
        default:
            out.insert(out.end(), k + 1, 0);
            i += 1;
            break;
        }
    }
    return out;
}

TEST(StripStuff, FixedVectors) {
    const struct {
        const char* what;
        bytes in, out;
    } cases[] = {
        {"300 zeros", bytes(300, 0), {0xf2, 0xf2, 0xf2, 0xf2, 0xe6}},
        {"literal then zero", {0x45, 0x00}, {0x4d, 0x48}},
        {"one byte", {0x45}, {0x8d, 0x48}},
        {"three equal", {0x11, 0x11, 0x11}, {0x8f, 0x1c}},
        {"literal then repeat", {1, 2, 3, 3, 3}, {0x0c, 0x0c, 0x0f, 0x8f, 0x0e}},
        {"repeat then zero", {1, 2, 3, 3, 3, 3, 0}, {0x0c, 0x0c, 0x0f, 0x8e, 0x0e, 0xcd}},
        {"a run of 0x0d", bytes(4, 0x0d), {0x8e, 0x00}},
        {"64 equal, then one more", bytes(65, 0x7e), {0xb2, 0x73, 0x8d, 0x73}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stuff(c.in), c.out);
    }
    bytes distinct;
    for (int i = 1; i <= 69; i++) distinct.push_back(uint8_t(i));
    const bytes e = stuff(distinct);
    ASSERT_EQ(e.size(), 71u);
    EXPECT_EQ(e[0], 0x32);   // a literal of 64
    EXPECT_EQ(e[65], 0x09);  // and one of 5
    EXPECT_EQ(model_decode(e), distinct);
}

// Packets of the shapes IP carries: headers with zeros, runs, noise, the
// terminator's own value, and runs ending on block boundaries.
std::vector<bytes> sample_bodies() {
    std::mt19937 rng(97);
    std::vector<bytes> out;
    for (int n : {1, 2, 3, 20, 63, 64, 65, 66, 127, 128, 129, 300, 1100}) {
        bytes noise(static_cast<size_t>(n)), runs, sparse(static_cast<size_t>(n));
        for (auto& b : noise) b = uint8_t(rng());
        while (runs.size() < size_t(n)) {
            const uint8_t v = uint8_t(rng() % 4 == 0 ? 0 : rng() % 3 == 0 ? 0x0d : rng());
            runs.insert(runs.end(), size_t(1 + rng() % 70), v);
        }
        runs.resize(size_t(n));
        for (auto& b : sparse) b = rng() % 3 == 0 ? uint8_t(rng()) : 0;
        out.push_back(noise);
        out.push_back(runs);
        out.push_back(sparse);
    }
    bytes pairs;  // x x y y z z ...: two equal bytes never open a literal
    for (int i = 0; i < 100; i++) pairs.insert(pairs.end(), {uint8_t(i + 1), uint8_t(i + 1)});
    out.push_back(pairs);
    return out;
}

TEST(StripStuff, BodiesDecodeBackAndNeverHoldTheTerminator) {
    for (const bytes& b : sample_bodies()) {
        SCOPED_TRACE(b.size());
        const bytes e = stuff(b);
        EXPECT_EQ(std::count(e.begin(), e.end(), 0x0d), 0);
        EXPECT_EQ(model_decode(e), b);
        EXPECT_LE(e.size(), b.size() + (b.size() + 63) / 64 + 1);
        bytes enc = e, out(b.size());
        uint8_t* rest = UnStuffData(enc.data(), enc.data() + enc.size(), out.data(), int(out.size()));
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(rest, enc.data() + enc.size());
        EXPECT_EQ(out, b);
    }
}

TEST(StripStuff, SegmentsEncodeAsTheWhole) {
    std::mt19937 rng(22);
    for (const bytes& b : sample_bodies()) {
        const bytes whole = stuff(b);
        for (int trial = 0; trial < 20; trial++) {
            std::vector<bytes> segs;
            for (size_t i = 0; i < b.size();) {
                const size_t n = std::min(b.size() - i, size_t(rng() % 9));  // empty segments too
                segs.emplace_back(b.begin() + long(i), b.begin() + long(i + n));
                i += n;
            }
            ASSERT_EQ(stuff_segments(segs), whole) << b.size() << " bytes in " << segs.size() << " segments";
        }
        // One byte at a time.
        std::vector<bytes> singles;
        for (uint8_t c : b) singles.push_back({c});
        ASSERT_EQ(stuff_segments(singles), whole);
    }
}

// Decoding s bytes and then the rest from where the first call stopped
// gives the whole, wherever s falls (inside every kind of block).
TEST(StripStuff, AnySplitResumes) {
    std::vector<bytes> bodies = sample_bodies();
    bodies.push_back({1, 2, 3, 3, 3, 3, 0, 0, 0, 9, 0, 7, 8, 0});
    for (const bytes& b : bodies) {
        if (b.size() > 300) continue;
        const bytes e = stuff(b);
        for (size_t s = 1; s < b.size(); s++) {
            bytes enc = e, out(b.size(), 0xaa);
            uint8_t* const end = enc.data() + enc.size();
            uint8_t* rest = UnStuffData(enc.data(), end, out.data(), int(s));
            ASSERT_NE(rest, nullptr) << s;
            rest = UnStuffData(rest, end, out.data() + s, int(b.size() - s));
            ASSERT_NE(rest, nullptr) << s;
            ASSERT_EQ(out, b) << "split at " << s << " of " << b.size();
        }
    }
}

TEST(StripStuff, DecoderRefusals) {
    uint8_t dst[64];
    // A literal of 6 bytes with 2 present, even when one byte is asked for.
    bytes lit = {0x05 ^ 0x0d, 0x41, 0x42};
    EXPECT_EQ(UnStuffData(lit.data(), lit.data() + lit.size(), dst, 1), nullptr);
    bytes litz = {0x45 ^ 0x0d, 0x41, 0x42};
    EXPECT_EQ(UnStuffData(litz.data(), litz.data() + litz.size(), dst, 1), nullptr);
    bytes rep = {0x83 ^ 0x0d};  // a repeat without its data byte
    EXPECT_EQ(UnStuffData(rep.data(), rep.data() + rep.size(), dst, 1), nullptr);
    // The source ends before n bytes.
    bytes zeros = {0xc3 ^ 0x0d};
    EXPECT_EQ(UnStuffData(zeros.data(), zeros.data() + 1, dst, 5), nullptr);
    EXPECT_NE(UnStuffData(zeros.data(), zeros.data() + 1, dst, 4), nullptr);
    // Missing arguments and nothing asked.
    EXPECT_EQ(UnStuffData(nullptr, zeros.data() + 1, dst, 1), nullptr);
    EXPECT_EQ(UnStuffData(zeros.data(), nullptr, dst, 1), nullptr);
    EXPECT_EQ(UnStuffData(zeros.data(), zeros.data() + 1, nullptr, 1), nullptr);
    EXPECT_EQ(UnStuffData(zeros.data(), zeros.data() + 1, dst, 0), nullptr);
    // A literal of one byte, which the encoder never writes, is read.
    bytes one = {0x00 ^ 0x0d, 0x41 ^ 0x0d};
    ASSERT_NE(UnStuffData(one.data(), one.data() + 2, dst, 1), nullptr);
    EXPECT_EQ(dst[0], 0x41);
}

TEST(StripStuff, EncoderStopsAtTheBufferEnd) {
    bytes noise(200);
    for (size_t i = 0; i < noise.size(); i++) noise[i] = uint8_t(i * 7 + 1);
    bytes buf(100);
    struct strip_stuffer st;
    strip_stuff_begin(&st, buf.data(), buf.data() + buf.size());
    EXPECT_FALSE(strip_stuff(&st, noise.data(), int(noise.size())));
    EXPECT_EQ(strip_stuff_end(&st, buf.data()), -1);
}

// ---- The interfaces.

int net_root_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_NETWORK_INTERFACE_STRIP && cred != nullptr && kauth_cred_geteuid(cred) == 0
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

void no_handler(void*) {}

void put16(uint8_t* p, unsigned v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// An IPv4 packet of `total` bytes (header checksum not needed here).
bytes ip_packet(size_t total, uint8_t proto = 17, uint8_t tos = 0, uint8_t fill = 0x5a) {
    bytes p(total, fill);
    memset(p.data(), 0, 20);
    p[0] = 0x45;
    p[1] = tos;
    put16(&p[2], unsigned(total));
    p[8] = 64;
    p[9] = proto;
    for (int i = 12; i < 20; i++) p[size_t(i)] = uint8_t(i);
    return p;
}

const std::string kReset = "\r\rat\r\r\rate0q1dt**starmode\r**\r";

// A frame as the modem sends and receives it.
bytes frame(const std::string& hdr, const bytes& body) {
    bytes f = of(hdr);
    const bytes e = stuff(body);
    f.insert(f.end(), e.begin(), e.end());
    f.push_back(0x0d);
    return f;
}

struct mbuf* to_mbuf(const bytes& b) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_data += 16;  // room for the frame header in place
    m->m_len = 0;
    EXPECT_EQ(m_append(m, int(b.size()), b.data()), 1);
    m->m_pkthdr.pktlen = int(b.size());
    return m;
}

bytes from_mbuf(struct mbuf* m) {
    bytes b(size_t(m->m_pkthdr.pktlen));
    m_copydata(m, 0, int(b.size()), b.data());
    return b;
}

struct sockaddr_dl link_addr(std::initializer_list<uint8_t> a) {
    struct sockaddr_dl sdl {};
    sdl.sdl_len = sizeof sdl;
    sdl.sdl_family = AF_LINK;
    sdl.sdl_alen = uint8_t(a.size());
    std::copy(a.begin(), a.end(), reinterpret_cast<uint8_t*>(sdl.sdl_data));
    return sdl;
}

class Strip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        if (once) return;
        once = true;
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, net_root_cb, nullptr);
        ifinit1();
        tty_test::setup();
        stripattach(1);
    }

    void SetUp() override {
        net_host_setup();
        tty_test::setup();
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        host::softints_enable(true);
        ip_pktq = pktq_create(512, no_handler, nullptr);
        mb0 = pool_cache_outstanding(mb_cache);
        cl0 = pool_cache_outstanding(mcl_cache);
        root = new kauth_test::acting_as(kauth_test::kRoot);
        time_second = 1000;
        saved_cons = cn_tab;
        cn_tab = &host::capture_cons;
        (void)host::console_take();
    }

    void TearDown() override {
        for (auto& l : lines) {
            l->hold = false;
            if (l->tp->disc == &strip_disc) (void)ttyldisc_close(l->tp, 0);
        }
        lines.clear();
        for (const std::string& n : units) EXPECT_EQ(if_clone_destroy(n.c_str()), 0) << n;
        units.clear();
        (void)drain_ip();
        pktq_destroy(ip_pktq);
        ip_pktq = nullptr;
        host::softints_reset();
        delete root;
        cn_tab = saved_cons;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
        EXPECT_EQ(pool_cache_outstanding(mcl_cache), cl0) << "clusters not returned";
    }

    struct ifnet* make_unit(int unit) {
        const std::string name = "strip" + std::to_string(unit);
        EXPECT_EQ(if_clone_create(name.c_str()), 0);
        units.push_back(name);
        return ifunit(name.c_str());
    }
    static struct strip_softc* softc(struct ifnet* ifp) { return static_cast<struct strip_softc*>(ifp->if_softc); }

    tty_test::loopback& strip_line(int* error = nullptr) {
        lines.push_back(std::make_unique<tty_test::loopback>());
        tty_test::loopback& l = *lines.back();
        const int e = set_discipline(l.tp, ttyldisc_lookup("strip"));
        if (error != nullptr)
            *error = e;
        else
            EXPECT_EQ(e, 0);
        return l;
    }
    static int set_discipline(struct tty* tp, struct linedisc* lp) {
        (void)(*tp->disc->ld_close)(tp, 0);
        struct linedisc* old = tp->disc;
        if (const int error = (*lp->ld_open)(tp->device, tp); error != 0) {
            (void)(*old->ld_open)(tp->device, tp);
            ttyldisc_release(lp);
            return error;
        }
        mutex_spin_enter(&tty_lock);
        tp->disc = lp;
        mutex_spin_exit(&tty_lock);
        ttyldisc_release(old);
        return 0;
    }
    // A unit up on a line, the reset it sent at the open taken.
    struct ifnet* up_unit(tty_test::loopback** line) {
        struct ifnet* ifp = make_unit(0);
        tty_test::loopback& l = strip_line();
        EXPECT_EQ(drained(l), of(kReset));
        struct sockaddr_in sin {};
        sin.sin_length = sizeof sin;
        sin.sin_family = AF_INET;
        struct ifaddr ifa {};
        ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&sin);
        EXPECT_EQ(stripioctl(ifp, SIOCINITIFADDR, &ifa), 0);
        *line = &l;
        (void)host::console_take();
        return ifp;
    }

    void feed(tty_test::loopback& l, const bytes& b, int errbits = 0) {
        for (uint8_t c : b) (void)l.inject(c, errbits);
    }
    void feed(tty_test::loopback& l, const std::string& s) { feed(l, of(s)); }
    std::vector<bytes> drain_ip() {
        std::vector<bytes> out;
        if (ip_pktq == nullptr) return out;
        while (struct mbuf* m = pktq_dequeue(ip_pktq)) {
            out.push_back(from_mbuf(m));
            m_freem(m);
        }
        return out;
    }
    int send_link(struct ifnet* ifp, const bytes& p, std::initializer_list<uint8_t> addr) {
        struct sockaddr_dl dst = link_addr(addr);
        return stripoutput(ifp, to_mbuf(p), reinterpret_cast<struct sockaddr*>(&dst), nullptr);
    }
    static bytes drained(tty_test::loopback& l) {
        bytes b(l.drained.begin(), l.drained.end());
        l.drained.clear();
        return b;
    }
    static void watchdog(struct ifnet* ifp, time_t at) {
        time_second = at;
        strip_watchdog(ifp);
    }

    unsigned mb0 = 0, cl0 = 0;
    struct consdev* saved_cons = nullptr;
    kauth_test::acting_as* root = nullptr;
    std::vector<std::unique_ptr<tty_test::loopback>> lines;
    std::vector<std::string> units;
};

TEST_F(Strip, ClonedUnitAndItsLine) {
    struct ifnet* ifp = make_unit(0);
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->if_mtu, 1100u);
    EXPECT_EQ(ifp->if_flags, 0);
    EXPECT_EQ(ifp->if_type, 28);
    EXPECT_EQ(ifp->if_dlt, DLT_SLIP);
    EXPECT_EQ(ifp->if_addrlen, 4);
    EXPECT_EQ(softc(ifp)->sc_fastq.ifq_maxlen, 32);

    tty_test::loopback& l = strip_line();
    // The open resets the modem and starts the watchdog.
    EXPECT_EQ(drained(l), of(kReset));
    EXPECT_EQ(ifp->if_obytes, 29u);
    EXPECT_EQ(ifp->if_timer, 5);
    EXPECT_EQ(softc(ifp)->sc_radiostate, ST_DEAD);
    EXPECT_EQ(softc(ifp)->sc_statedeadline, time_second + 5);
    EXPECT_EQ(l.tp->out_queue.cl_size, 3300);
    EXPECT_EQ(l.tp->out_queue.cl_quote, nullptr);
    int unit = -1;
    EXPECT_EQ(striptioctl(l.tp, SLIOCGUNIT, &unit, 0, nullptr), 0);
    EXPECT_EQ(unit, 0);
    EXPECT_EQ(striptioctl(l.tp, TIOCSETD, &unit, 0, nullptr), TTY_PASSTHROUGH);
    EXPECT_EQ(if_clone_destroy("strip0"), EBUSY);
    std::string out;
    EXPECT_EQ(l.read(&out, 4), ENODEV);
    EXPECT_EQ(l.write("ab"), ENODEV);

    // The close gives the line its queue back and stops the watchdog.
    ASSERT_EQ(set_discipline(l.tp, ttyldisc_lookup("termios")), 0);
    EXPECT_EQ(l.tp->out_queue.cl_size, TTY_DEFAULT_QSIZE);
    EXPECT_EQ(softc(ifp)->sc_ttyp, nullptr);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(strip_disc.ld_refs, 0);
    EXPECT_EQ(send_link(ifp, ip_packet(40), {1, 2, 3, 4}), ENETDOWN);
}

TEST_F(Strip, OpenTakesTheNextFreeUnitAndNeedsPrivilege) {
    make_unit(0);
    make_unit(1);
    tty_test::loopback& a = strip_line();
    tty_test::loopback& b = strip_line();
    int ua = -1, ub = -1;
    ASSERT_EQ(striptioctl(a.tp, SLIOCGUNIT, &ua, 0, nullptr), 0);
    ASSERT_EQ(striptioctl(b.tp, SLIOCGUNIT, &ub, 0, nullptr), 0);
    EXPECT_EQ(ua, 1);  // the most recently made first
    EXPECT_EQ(ub, 0);
    int e = 0;
    (void)strip_line(&e);
    EXPECT_EQ(e, ENXIO);
    (void)ttyldisc_close(a.tp, 0);
    {
        kauth_test::acting_as user(kauth_test::kUser);
        (void)strip_line(&e);
        EXPECT_EQ(e, EPERM);
    }
}

// A frame to radio 0123-4567: the text header, the stuffed body with no
// carriage return in it, the terminator; the body decodes to the packet.
TEST_F(Strip, OutputFrame) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    bytes p = ip_packet(400);
    for (size_t i = 20; i < 100; i++) p[i] = 0x0d;
    ASSERT_EQ(send_link(ifp, p, {0x01, 0x23, 0x45, 0x67}), 0);
    host::softints_run();
    const bytes w = drained(*l);
    ASSERT_GT(w.size(), 16u);
    EXPECT_EQ(std::string(w.begin(), w.begin() + 15), "*0123-4567*SIP0");
    EXPECT_EQ(w.back(), 0x0d);
    const bytes body(w.begin() + 15, w.end() - 1);
    EXPECT_EQ(std::count(body.begin(), body.end(), 0x0d), 0);
    EXPECT_EQ(model_decode(body), p);
    EXPECT_EQ(ifp->if_opackets, 1u);
    EXPECT_EQ(ifp->if_obytes, uint64_t(29 + w.size() - 15)) << "the reset, the body and the terminator";
}

// IPv4 finds the radio through a link-level gateway of four bytes.
TEST_F(Strip, OutputDestinations) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    struct sockaddr_in sin {};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    struct sockaddr_dl gw4 = link_addr({0x99, 0x98, 0x00, 0x01});
    struct sockaddr_dl gw6 = link_addr({1, 2, 3, 4, 5, 6});
    struct sockaddr_in gwin = sin;
    struct rtentry rt {}, gwrt {};
    auto out = [&](struct rtentry* r, const struct sockaddr* d = nullptr) {
        return stripoutput(ifp, to_mbuf(ip_packet(40)), d != nullptr ? d : reinterpret_cast<struct sockaddr*>(&sin), r);
    };
    EXPECT_EQ(out(nullptr), EHOSTUNREACH);
    rt.rt_gateway = reinterpret_cast<struct sockaddr*>(&gw6);
    EXPECT_EQ(out(&rt), EHOSTUNREACH);
    rt.rt_gateway = reinterpret_cast<struct sockaddr*>(&gwin);
    EXPECT_EQ(out(&rt), EHOSTUNREACH);
    rt.rt_gateway = reinterpret_cast<struct sockaddr*>(&gw4);
    ASSERT_EQ(out(&rt), 0);
    host::softints_run();
    EXPECT_EQ(std::string(l->drained, 0, 15), "*9998-0001*SIP0");
    l->drained.clear();
    // A gateway route's link address is the one used.
    struct sockaddr_dl other = link_addr({0x12, 0x34, 0x56, 0x78});
    gwrt.rt_gateway = reinterpret_cast<struct sockaddr*>(&other);
    rt.rt_gateway = reinterpret_cast<struct sockaddr*>(&gwin);
    rt.rt_gwroute = &gwrt;
    ASSERT_EQ(out(&rt), 0);
    host::softints_run();
    EXPECT_EQ(std::string(l->drained, 0, 15), "*1234-5678*SIP0");
    l->drained.clear();
    // Other families are refused.
    struct sockaddr in6 = {};
    in6.sa_len = 28;
    in6.sa_family = AF_INET6;
    EXPECT_EQ(out(nullptr, &in6), EAFNOSUPPORT);
    EXPECT_EQ(ifp->if_noproto, 1u);
    const std::string said = host::console_take();
    EXPECT_NE(said.find("strip0: af 24 not supported\n"), std::string::npos) << said;
    // A link address shorter than a radio's is not read past its end.
    struct sockaddr_dl shortdl = link_addr({1, 2});
    EXPECT_EQ(out(nullptr, reinterpret_cast<struct sockaddr*>(&shortdl)), EHOSTUNREACH);
}

TEST_F(Strip, OutputFlagsAndQueues) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    ifp->if_flags |= SC_NOICMP;
    EXPECT_EQ(send_link(ifp, ip_packet(40, 1), {1, 2, 3, 4}), ENETRESET);
    EXPECT_EQ(send_link(ifp, ip_packet(40, 17), {1, 2, 3, 4}), 0);
    host::softints_run();
    (void)drained(*l);
    ifp->if_flags &= ~SC_NOICMP;

    // The low-delay packet overtakes the two queued before it.
    l->hold = true;
    const bytes bulk = ip_packet(60, 17, 0, 0x61), quick = ip_packet(60, 17, 0x10, 0x71);
    ASSERT_EQ(send_link(ifp, bulk, {0, 0, 0, 1}), 0);
    ASSERT_EQ(send_link(ifp, bulk, {0, 0, 0, 2}), 0);
    ASSERT_EQ(send_link(ifp, quick, {0, 0, 0, 3}), 0);
    host::softints_run();
    l->drain();
    const std::string w = l->drained;
    EXPECT_LT(w.find("*0000-0003*"), w.find("*0000-0001*"));
    EXPECT_LT(w.find("*0000-0001*"), w.find("*0000-0002*"));
    EXPECT_EQ(ifp->if_omcasts, 1u);

    // No carrier on a line that is not local.
    mutex_spin_enter(&tty_lock);
    l->tp->termios.c_cflag &= ~CLOCAL;
    l->tp->state &= ~TTY_CARRIER;
    mutex_spin_exit(&tty_lock);
    EXPECT_EQ(send_link(ifp, bulk, {0, 0, 0, 1}), EHOSTUNREACH);
    mutex_spin_enter(&tty_lock);
    l->tp->termios.c_cflag |= CLOCAL;
    mutex_spin_exit(&tty_lock);
}

// Frames carry plain IPv4 even with header compression on: the receiver
// takes the length from the IPv4 header.
TEST_F(Strip, TcpGoesOutUncompressed) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    ifp->if_flags |= SC_COMPRESS;
    for (int i = 0; i < 3; i++) {
        bytes tcp = ip_packet(80, 6, 0, uint8_t(0x40 + i));
        tcp[32] = 0x50;
        tcp[27] = uint8_t(i);  // the sequence number moves on
        ASSERT_EQ(send_link(ifp, tcp, {0, 0, 0, 1}), 0);
        host::softints_run();
        const bytes w = drained(*l);
        ASSERT_GT(w.size(), 16u);
        EXPECT_EQ(model_decode(bytes(w.begin() + 15, w.end() - 1)), tcp) << i;
    }
}

// With too little room on the line, output waits; a packet that does not
// fit the encode buffer (the MTU raised past it) is dropped and counted.
TEST_F(Strip, OutputRoomAndOversizedPackets) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    l->hold = true;
    const bytes filler(3300 - 1138, 'f');
    mutex_spin_enter(&tty_lock);
    ASSERT_EQ(b_to_q(filler.data(), int(filler.size()), &l->tp->out_queue), 0);
    mutex_spin_exit(&tty_lock);
    ASSERT_EQ(send_link(ifp, ip_packet(100), {1, 2, 3, 4}), 0);
    host::softints_run();
    EXPECT_EQ(ifp->if_opackets, 0u);
    l->hold = false;
    l->drain();
    mutex_spin_enter(&tty_lock);
    (void)stripstart(l->tp);
    mutex_spin_exit(&tty_lock);
    host::softints_run();
    EXPECT_EQ(ifp->if_opackets, 1u);

    struct ifreq ifr {};
    ifr.ifr_mtu = 4000;
    ASSERT_EQ(stripioctl(ifp, SIOCSIFMTU, &ifr), 0);
    bytes noise = ip_packet(3000);
    for (size_t i = 20; i < noise.size(); i++) noise[i] = uint8_t(i * 13 + 1);
    ASSERT_EQ(send_link(ifp, noise, {1, 2, 3, 4}), 0);
    host::softints_run();
    EXPECT_EQ(ifp->if_oerrors, 1u);
}

TEST_F(Strip, InputDeliversPacketsToIpv4) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    const bytes small = ip_packet(60), big = ip_packet(1100, 6, 0, 0);
    // Any name between the stars; a line feed inside the frame is data,
    // one right after a terminator ends an empty frame.
    feed(*l, frame("*0001-0002*SIP0", small));
    feed(*l, "\n");
    feed(*l, frame("*na\nme*SIP0", big));
    host::softints_run();
    const std::vector<bytes> got = drain_ip();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], small);
    EXPECT_EQ(got[1], big);
    EXPECT_EQ(ifp->if_ipackets, 2u);
    EXPECT_EQ(ifp->if_ierrors, 0u);
    EXPECT_EQ(host::console_take(), "");
}

// Decoded lengths come from the sender: one beyond the buffer or the MTU
// is a short packet, and nothing is written past the decode buffer.
TEST_F(Strip, LengthsBeyondBufferOrMtuAreShortPackets) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    const struct {
        size_t claimed, sent;
        bool delivered;
    } cases[] = {
        {1100, 1100, true}, {1101, 1101, false}, {1101, 1100, false}, {1900, 1900, false},
        {2000, 2000, false}, {65535, 1800, false}, {4, 20, false}, {60, 59, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claimed);
        bytes p = ip_packet(c.sent);
        put16(&p[2], unsigned(c.claimed));
        const uint64_t errs = ifp->if_ierrors;
        feed(*l, frame("*0001-0002*SIP0", p));
        host::softints_run();
        EXPECT_EQ(drain_ip().size(), c.delivered ? 1u : 0u);
        const std::string log = host::console_take();
        EXPECT_EQ(log.find("Short packet") != std::string::npos, !c.delivered) << "[" << log << "]";
        EXPECT_EQ(ifp->if_ierrors, errs + (c.delivered ? 0 : 1));
    }
    // With a larger MTU the buffer still bounds it.
    struct ifreq ifr {};
    ifr.ifr_mtu = 4000;
    ASSERT_EQ(stripioctl(ifp, SIOCSIFMTU, &ifr), 0);
    feed(*l, frame("*0001-0002*SIP0", ip_packet(1900)));
    feed(*l, frame("*0001-0002*SIP0", ip_packet(1901)));
    host::softints_run();
    EXPECT_EQ(drain_ip().size(), 1u);
}

TEST_F(Strip, MalformedLinesAreReported) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    const struct {
        std::string line, log;
    } cases[] = {
        {"*0001-0002*XXXXbody\r", "strip0:   No SRIP key : \"*0001-0002*XXXXbody\"\n"},
        {"*0001-0002*SI\r", "strip0:   No SRIP key : \"*0001-0002*SI\"\n"},
        {"*0001-0002SIP0\r", "strip0:   No second * : \"*0001-0002SIP0\"\n"},
        {"hello\r", "strip0:  No initial * : \"hello\"\n(len = 5)\n"},
        {"*1*SIP0\x8d\r", "strip0: Runt packet (hdr) : \"*1*SIP0\\8d\"\n"},
        {"back\\slash\x01\r", "strip0:  No initial * : \"back\\\\slash\\01\"\n(len = 11)\n"},
        {"ERR_123\r", "failed to parse ]123[\nstrip0: unparsed radio error message: : \"ERR_123\"\n"},
    };
    uint64_t errs = ifp->if_ierrors;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        feed(*l, c.line);
        EXPECT_EQ(host::console_take(), c.log);
        EXPECT_EQ(ifp->if_ierrors, ++errs);
    }
    // A long line's copy stops at 76 characters, with no closing quote.
    feed(*l, std::string(200, 'x') + "\r");
    const std::string log = host::console_take();
    EXPECT_EQ(log, "strip0:  No initial * : \"" + std::string(75, 'x') + "\n(len = 200)\n");
    host::softints_run();
    EXPECT_TRUE(drain_ip().empty());
}

TEST_F(Strip, LineErrorsAndOverlongFramesAreDropped) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    const bytes p = ip_packet(80);
    bytes f = frame("*0001-0002*SIP0", p);
    // A framing error inside a frame.
    feed(*l, bytes(f.begin(), f.begin() + 20));
    (void)l->inject(0x41, TTY_FE);
    feed(*l, bytes(f.begin() + 20, f.end()));
    EXPECT_NE(host::console_take().find("strip0: sc error flag set. terminating packet\n"), std::string::npos);
    // More than the buffer holds.
    feed(*l, bytes(2000, 'y'));
    feed(*l, "\r");
    EXPECT_NE(host::console_take().find("sc error flag set"), std::string::npos);
    EXPECT_EQ(ifp->if_ierrors, 1u);
    // The next good frame goes through.
    feed(*l, f);
    host::softints_run();
    const std::vector<bytes> got = drain_ip();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], p);
}

// The radio's state machine on the watchdog: a fresh line is reset every
// 5 seconds until the radio answers a probe; an answered radio is probed
// after 10 s, and a probe unanswered for 2 s resets it.
TEST_F(Strip, RadioStateMachine) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    struct strip_softc* sc = softc(ifp);
    const time_t t0 = time_second;
    watchdog(ifp, t0 + 4);
    EXPECT_EQ(drained(*l), bytes());
    EXPECT_EQ(ifp->if_timer, 5);
    watchdog(ifp, t0 + 5);
    EXPECT_EQ(drained(*l), of(kReset));
    EXPECT_EQ(host::console_take(), "strip0: radio reset but not responding, Trying again\n");
    EXPECT_EQ(ifp->if_oerrors, 1u);

    // The probe answer.
    feed(*l, "ERR_004\r");
    EXPECT_EQ(host::console_take(), "strip0: Radio back in starmode\n");
    EXPECT_EQ(sc->sc_radiostate, ST_ALIVE);
    EXPECT_EQ(sc->sc_statedeadline, t0 + 15);
    watchdog(ifp, t0 + 14);
    EXPECT_EQ(drained(*l), bytes());
    watchdog(ifp, t0 + 15);
    EXPECT_EQ(drained(*l), of("**"));
    EXPECT_EQ(sc->sc_radiostate, ST_PROBE_SENT);
    watchdog(ifp, t0 + 16);
    EXPECT_EQ(drained(*l), bytes());
    watchdog(ifp, t0 + 17);
    EXPECT_EQ(drained(*l), of(kReset));
    EXPECT_EQ(host::console_take(), "strip0: no answer to probe, resetting radio\n");
    EXPECT_EQ(sc->sc_radiostate, ST_DEAD);

    // An answer names the radio; then sending a frame past the deadline
    // probes too.
    feed(*l, "*0001-0002*ERR_004\r");
    EXPECT_EQ(sc->sc_radiostate, ST_ALIVE);
    time_second = t0 + 40;
    ASSERT_EQ(send_link(ifp, ip_packet(40), {0, 0, 0, 1}), 0);
    host::softints_run();
    const bytes w = drained(*l);
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(bytes(w.end() - 2, w.end()), of("**"));
    EXPECT_EQ(sc->sc_radiostate, ST_PROBE_SENT);

    // A line in an unknown state is reset.
    sc->sc_radiostate = 7;
    (void)host::console_take();
    watchdog(ifp, t0 + 100);
    EXPECT_EQ(drained(*l), of(kReset));
    EXPECT_EQ(host::console_take(),
              "strip0: radio-reset finite-state machine in invalid state 7, resetting\n");
    EXPECT_EQ(sc->sc_radiostate, ST_DEAD);

    // A down interface is left alone, but the timer runs on.
    ifp->if_flags &= ~IFF_UP;
    watchdog(ifp, t0 + 200);
    EXPECT_EQ(drained(*l), bytes());
    EXPECT_EQ(ifp->if_timer, 5);
}

// The debug flag adds the probe's log lines, and the header's overflow.
TEST_F(Strip, DebugLogLines) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    ifp->if_flags |= IFF_DEBUG;
    feed(*l, "ERR_004\r");
    EXPECT_EQ(host::console_take(), "strip0: radio responded to probe\nstrip0: Radio back in starmode\n");
    watchdog(ifp, time_second + 10);
    EXPECT_EQ(host::console_take(), "strip0: attempting to probe radio\nstrip0:: sent probe  to radio\n");
    EXPECT_EQ(drained(*l), of("**"));
}

// A terminal queue of 1140 characters stays (it is not below 1135); a
// body too long for what is left of it is cut, reported under the debug
// flag, and the terminator takes the last character's place.
TEST_F(Strip, BodyOverflowingTheTerminalQueue) {
    struct ifnet* ifp = make_unit(0);
    lines.push_back(std::make_unique<tty_test::loopback>());
    tty_test::loopback& l = *lines.back();
    ASSERT_EQ(tty_set_qsize(l.tp, 1140), 0);
    ASSERT_EQ(set_discipline(l.tp, ttyldisc_lookup("strip")), 0);
    EXPECT_EQ(l.tp->out_queue.cl_size, 1140);
    EXPECT_EQ(softc(ifp)->sc_oldbufsize, 0);
    (void)drained(l);
    ifp->if_flags |= IFF_DEBUG;
    struct ifreq ifr {};
    ifr.ifr_mtu = 1500;
    ASSERT_EQ(stripioctl(ifp, SIOCSIFMTU, &ifr), 0);
    bytes noise = ip_packet(1400);
    for (size_t i = 20; i < noise.size(); i++) noise[i] = uint8_t(i * 13 + 1);
    l.hold = true;
    (void)host::console_take();
    ASSERT_EQ(send_link(ifp, noise, {1, 2, 3, 4}), 0);
    host::softints_run();
    EXPECT_NE(host::console_take().find("strip0: tty output overflow\n"), std::string::npos);
    EXPECT_EQ(ifp->if_collisions, 1u);
    EXPECT_EQ(ifp->if_opackets, 0u);
    l.drain();
    const bytes w = drained(l);
    ASSERT_EQ(w.size(), 1140u);
    EXPECT_EQ(std::string(w.begin(), w.begin() + 15), "*0102-0304*SIP0");
    EXPECT_EQ(w.back(), 0x0d);
    EXPECT_EQ(std::count(w.begin(), w.end(), 0x0d), 1);
}

// "OK" and error 007 force a reset at the next watchdog; the other codes
// are reported.
TEST_F(Strip, ModemTexts) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    struct strip_softc* sc = softc(ifp);
    feed(*l, "ERR_004\r");
    (void)host::console_take();
    feed(*l, "OK\r");
    EXPECT_EQ(host::console_take(), "strip0: Radio is back in AT command mode: will reset\n");
    EXPECT_EQ(sc->sc_radiostate, ST_DEAD);
    watchdog(ifp, time_second);
    EXPECT_EQ(drained(*l), of(kReset));

    feed(*l, "ERR_004\r");
    feed(*l, "*0001-0002*ERR_007\r");
    EXPECT_NE(host::console_take().find("strip0: Error! Packet size too big for radio."), std::string::npos);
    EXPECT_EQ(sc->sc_radiostate, ST_DEAD);
    EXPECT_LT(sc->sc_statedeadline, time_second);

    const struct {
        std::string line, extra;
    } reported[] = {
        {"*0001-0002*ERR_001\r", "strip0: Radio 0001-0002 is not in StarMode\n"},
        {"*0001-0002*ERR_002\r", ""},
        {"*0001-0002*ERR_003\r", "strip0: Destination radio name is unknown\n"},
        {"ERR_005\r", ""},
        {"ERR_006\r", ""},
        {"*0001-0002*ERR_008\r", "strip0: Radio name contains illegal character\n"},
        {"ERR_009\r", ""},
    };
    for (const auto& c : reported) {
        SCOPED_TRACE(c.line);
        const uint64_t errs = ifp->if_ierrors;
        feed(*l, c.line);
        const std::string log = host::console_take();
        EXPECT_NE(log.find("strip0: radio error message: : \""), std::string::npos) << log;
        EXPECT_NE(log.find(c.extra), std::string::npos) << log;
        EXPECT_EQ(ifp->if_ierrors, errs + 1);
    }
    // A bare "ERR_" with no code is unparsed, not read past.
    feed(*l, "ERR_\r");
    EXPECT_NE(host::console_take().find("unparsed radio error message:"), std::string::npos);
}

// An uncompressed-TCP packet (first byte 0x7_) is dropped unless header
// compression is on or allowed to switch itself on.
TEST_F(Strip, UncompressedTcpNeedsCompressionFlags) {
    tty_test::loopback* l;
    struct ifnet* ifp = up_unit(&l);
    bytes tcp = ip_packet(60, 6, 0, 0x33);
    tcp[32] = 0x50;  // TCP header length
    bytes marked = tcp;
    marked[0] = 0x75;
    marked[9] = 0;  // slot 0
    feed(*l, frame("*0001-0002*SIP0", marked));
    host::softints_run();
    EXPECT_TRUE(drain_ip().empty());
    ifp->if_flags |= SC_AUTOCOMP;
    feed(*l, frame("*0001-0002*SIP0", marked));
    host::softints_run();
    const std::vector<bytes> got = drain_ip();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], 0x45);
    EXPECT_EQ(got[0][9], 6);
    EXPECT_NE(ifp->if_flags & SC_COMPRESS, 0);
}

}  // namespace
