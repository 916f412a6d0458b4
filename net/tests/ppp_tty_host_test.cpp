// The "ppp" line discipline over the loopback terminal line and a real
// unit: received frames are read off the unit's raw queue and frames to
// send put on its send queue, its soft interrupt never running.  Line
// bytes are checked against tests/net/ref/hdlc.py, an encoder written from
// RFC 1662 alone.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kern/tests/kuio.h"
#include "kern/tests/tty_test_support.h"
#include "net/if_ppp.h"
#include "net/ppp_tty.h"
#include "net/tests/net_host_setup.h"
#include "net/bpf.h"
#include "net/if_pppvar.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/tty.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

struct received {
    std::string bytes;  // PPP header first
    bool lost;
    bool operator==(const received&) const = default;
};

// A packet-header chain holding b, in mbufs of at most `chunk` bytes (0:
// one mbuf, a cluster when it needs one).
struct mbuf* chain(const std::string& b, int chunk = 0) {
    struct mbuf* m0 = m_gethdr(MBUF_WAIT, MT_DATA);
    struct mbuf* m = m0;
    size_t off = 0;
    for (;;) {
        int room = (m->m_flags & M_PKTHDR) != 0 ? MHLEN : MLEN;
        if (chunk == 0 && b.size() > static_cast<size_t>(room)) {
            m_clget(m, MBUF_WAIT);
            room = MCLBYTES;
        }
        if (chunk != 0 && chunk < room) room = chunk;
        const size_t n = b.size() - off < static_cast<size_t>(room) ? b.size() - off : room;
        memcpy(mtod(m, char*), b.data() + off, n);
        m->m_len = static_cast<int>(n);
        off += n;
        if (off == b.size()) break;
        m->m_next = m_get(MBUF_WAIT, MT_DATA);
        m = m->m_next;
    }
    m0->m_pkthdr.pktlen = static_cast<int>(b.size());
    return m0;
}

std::string bytes_of(const struct mbuf* m) {
    std::string s;
    for (; m != nullptr; m = m->m_next) s.append(mtod(m, const char*), static_cast<size_t>(m->m_len));
    return s;
}

using bytes = std::string;

bytes hex(const char* h) {
    bytes b;
    for (; h[0] != '\0' && h[1] != '\0'; h += 2) {
        if (h[0] == ' ') {
            h--;
            continue;
        }
        unsigned v = 0;
        sscanf(h, "%2x", &v);
        b.push_back(static_cast<char>(v));
    }
    return b;
}
std::string tohex(const bytes& b) {
    std::string s;
    char t[3];
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

using map256 = std::array<uint32_t, 8>;
constexpr map256 kDefaultMap = {0xffffffffu, 0, 0, 0x60000000u, 0, 0, 0, 0};

// The line bytes of each (map, frame) from the independent encoder: the
// escaped frame and FCS and the closing flag.
std::vector<bytes> reference(const std::vector<std::pair<map256, bytes>>& cases) {
    char in[] = "/tmp/ppp_hdlc_inXXXXXX";
    const int fd = mkstemp(in);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    for (const auto& [map, frame] : cases) {
        for (uint32_t w : map) fprintf(f, "%08x", w);
        fprintf(f, " %s\n", tohex(frame).c_str());
    }
    fclose(f);
    const std::string run = std::string(PYTHON3) + " " + HDLC_REF + " < " + in;
    FILE* peer = popen(run.c_str(), "r");
    std::vector<bytes> out;
    char line[1 << 16];
    while (peer != nullptr && fgets(line, sizeof line, peer) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        out.push_back(hex(line));
    }
    const int status = peer != nullptr ? pclose(peer) : -1;
    unlink(in);
    EXPECT_EQ(status, 0) << "the reference encoder did not run";
    EXPECT_EQ(out.size(), cases.size());
    return out;
}

bytes random_bytes(std::mt19937& rng, size_t n) {
    bytes b(n, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
}

class PppTty : public ::testing::Test {
protected:
    std::unique_ptr<tty_test::loopback> line;
    struct tty* tp = nullptr;

    unsigned mbufs_at_start = 0, clusters_at_start = 0;
    struct consdev* saved_cons = nullptr;

    struct ppp_softc* sc = nullptr;
    std::vector<received> frames;  // taken off the raw queue so far

    void SetUp() override {
        net_host_setup();
        tty_test::setup();
        static bool attached;
        if (!attached) {
            attached = true;
            ifinit1();
            if (bpf_ops == nullptr) bpf_setops();
            pppattach(1);
        }
        mbufs_at_start = pool_cache_outstanding(mb_cache);
        clusters_at_start = pool_cache_outstanding(mcl_cache);
        saved_cons = cn_tab;
        cn_tab = &host::capture_cons;
        (void)host::console_take();
        line = std::make_unique<tty_test::loopback>();
        tp = line->tp;
        open_ppp();
    }
    void TearDown() override {
        if (tp->disc == &ppp_disc) {
            ASSERT_EQ(ttyldisc_close(tp, 0), 0);
        }
        line.reset();
        host::run_all();
        cn_tab = saved_cons;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_at_start);
        EXPECT_EQ(pool_cache_outstanding(mcl_cache), clusters_at_start);
    }
    // The daemon sets the discipline.
    void open_ppp() {
        struct linedisc* d = ttyldisc_lookup("ppp");
        ASSERT_EQ(d, &ppp_disc);
        ASSERT_EQ(ttyldisc_close(tp, 0), 0);
        mutex_enter(&tty_lock);
        tp->disc = d;
        mutex_exit(&tty_lock);
        ASSERT_EQ(ttyldisc_open(tp, NODEV), 0);
        sc = static_cast<struct ppp_softc*>(tp->disc_private);
        ASSERT_NE(sc, nullptr);
        ASSERT_EQ(sc->sc_devp, tp);
    }
    // Every frame the line handed the unit so far, with its loss mark.
    const std::vector<received>& collected() {
        while (struct mbuf* m = if_dequeue(&sc->sc_rawq)) {
            const bool whole = (m->m_flags & M_PKTHDR) != 0 && m->m_pkthdr.pktlen == int(bytes_of(m).size());
            frames.push_back({whole ? bytes_of(m) : "bad packet header", (m->m_flags & M_ERRMARK) != 0});
            m_freem(m);
        }
        return frames;
    }
    // A frame on the unit's send queue, as ppp_dequeue takes them.
    void queue(struct mbuf* m) { ASSERT_EQ(ifq_enqueue2(&sc->sc_if, &sc->sc_if.if_snd, m), 0); }
    void feed(const bytes& b, int errbits = 0) {
        for (unsigned char c : b) line->inject(c, errbits);
    }
    // A frame for ppp_dequeue, then the unit's start hook, again while
    // output is left (as the unit's soft interrupt does once the line has
    // drained).
    void send(const bytes& frame, int chunk = 0) {
        queue(chain(frame, chunk));
        pppasyncstart(sc);
        for (int rounds = 0; sc->sc_outm != nullptr && rounds < 100; rounds++) {
            line->drain();
            pppasyncstart(sc);
        }
    }
    int ioctl(unsigned long cmd, void* data) { return ttyldisc_ioctl(tp, cmd, data, 0, curlwp); }
    void set_xmap(const map256& m) {
        map256 copy = m;
        ASSERT_EQ(ioctl(PPPIOCSXASYNCMAP, copy.data()), 0);
    }
    // The line bytes of a frame as an RFC 1662 receiver sends it.
    static bytes framed(const bytes& frame, const map256& map = kDefaultMap) {
        return reference({{map, frame}})[0];
    }
};

// ---- FCS.

TEST_F(PppTty, FcsCheckValueAndResidue) {
    const bytes digits = "123456789";
    EXPECT_EQ(pppfcs(PPP_INITFCS, reinterpret_cast<const uint8_t*>(digits.data()), 9) ^ 0xffff, 0x906e);
    // Frames and their FCS as the independent encoder puts them on the line
    // (no byte escaped under an empty map) come back to the good residue,
    // and one changed bit does not.
    std::mt19937 rng(1662);
    std::vector<std::pair<map256, bytes>> cases;
    for (size_t n : {1, 2, 3, 64, 255, 1500}) cases.push_back({map256{}, random_bytes(rng, n)});
    const std::vector<bytes> lines = reference(cases);
    for (size_t i = 0; i < lines.size(); i++) {
        bytes b = lines[i].substr(0, lines[i].size() - 1);
        ASSERT_EQ(b.size(), cases[i].second.size() + 2);
        EXPECT_EQ(pppfcs(PPP_INITFCS, reinterpret_cast<const uint8_t*>(b.data()), int(b.size())), PPP_GOODFCS) << i;
        b[b.size() / 2] ^= 0x10;
        EXPECT_NE(pppfcs(PPP_INITFCS, reinterpret_cast<const uint8_t*>(b.data()), int(b.size())), PPP_GOODFCS) << i;
    }
}

// ---- Output.

// Frames under the default map, all-ones XASYNCMAP and a few others, in
// one and in many mbufs, against the independent encoder; the first frame
// of an idle line is opened by a flag, the next shares the closing one.
TEST_F(PppTty, OutputFramingAgainstTheReference) {
    bytes every;
    for (int v = 0; v < 256; v++) every.push_back(static_cast<char>(v));
    std::mt19937 rng(7);
    const map256 ones = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    const map256 ones_forced = {~0u, 0, ~0x40000000u, ~0u, ~0u, ~0u, ~0u, ~0u};
    const map256 sparse = {0x000a0000u, 0, 0x12345678u, 0, 0, 0x80000001u, 0, 0x80000000u};
    const map256 sparse_forced = {0x000a0000u, 0, 0x12345678u & ~0x40000000u, 0x60000000u, 0, 0x80000001u, 0,
                                  0x80000000u};
    struct out_case {
        map256 set;       // PPPIOCSXASYNCMAP argument
        map256 in_force;  // the map the line uses
        bytes frame;
        int chunk;
    } cases[] = {
        {kDefaultMap, kDefaultMap, hex("ff03c021") + every, 0},
        {kDefaultMap, kDefaultMap, hex("ff03002181") + random_bytes(rng, 600), 7},
        {ones, ones_forced, every + every, 0},
        {ones, ones_forced, every, 1},
        {sparse, sparse_forced, random_bytes(rng, 1000), 100},
        {map256{}, map256{0, 0, 0, 0x60000000u, 0, 0, 0, 0}, hex("7e7d5e20"), 0},
    };
    std::vector<std::pair<map256, bytes>> ref;
    for (const auto& c : cases) ref.push_back({c.in_force, c.frame});
    const std::vector<bytes> want = reference(ref);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        set_xmap(c.set);
        map256 got{};
        ASSERT_EQ(ioctl(PPPIOCGXASYNCMAP, got.data()), 0);
        EXPECT_EQ(got, c.in_force) << i;
        line->drained.clear();
        const uint32_t obytes = sc->sc_stats.ppp_obytes;
        send(c.frame, c.chunk);
        const bytes want_line = bytes(1, PPP_FLAG) + want[i];
        const size_t diff = std::mismatch(want_line.begin(), want_line.end(), line->drained.begin(),
                                          line->drained.end()).first - want_line.begin();
        EXPECT_EQ(tohex(line->drained), tohex(want_line)) << i << " first difference at " << diff;
        EXPECT_EQ(sc->sc_stats.ppp_obytes - obytes, line->drained.size()) << i;
        EXPECT_EQ(sc->sc_outm, nullptr);
    }
}

// Frames back to back share one flag; one that starts on an empty output
// queue is preceded by a flag of its own.
TEST_F(PppTty, FlagsBetweenFrames) {
    const bytes a = hex("ff03c02101020004"), b = hex("ff030021457e7d"), c = hex("ff03c02109");
    line->drained.clear();
    queue(chain(a));
    queue(chain(b));
    pppasyncstart(sc);
    send(c);
    const std::vector<bytes> want = reference({{kDefaultMap, a}, {kDefaultMap, b}, {kDefaultMap, c}});
    EXPECT_EQ(tohex(line->drained), tohex("\x7e" + want[0] + want[1] + "\x7e" + want[2]));
}

// With the transmitter stalled the queue fills; every cut (in a run, in an
// escape pair, in the trailer) resumes at the exact byte once the queue
// drains and the timer fires, and no byte is lost or sent twice.
TEST_F(PppTty, FullQueueSuspendsAtTheExactByte) {
    std::mt19937 rng(400);
    const int qsize = tp->out_queue.cl_size;
    std::vector<std::pair<map256, bytes>> cases;
    // Lengths around the queue size, so that the cut falls on each kind of
    // position; runs of bytes that need escaping put pairs at the edge.
    for (int extra = -8; extra <= 3; extra++) {
        bytes f = hex("ff03c021") + random_bytes(rng, size_t(qsize - 4 - 1 + extra));
        cases.push_back({kDefaultMap, f});
        bytes g = f;
        for (size_t k = g.size() - 12; k < g.size(); k++) g[k] = 0x7d;
        cases.push_back({kDefaultMap, g});
    }
    cases.push_back({kDefaultMap, hex("ff03c021") + bytes(size_t(qsize), '\x7e')});
    const std::vector<bytes> want = reference(cases);
    for (size_t i = 0; i < cases.size(); i++) {
        line->hold = true;
        line->drained.clear();
        queue(chain(cases[i].second, 300));
        pppasyncstart(sc);
        int rounds = 0;
        while (sc->sc_outm != nullptr || !IF_IS_EMPTY(&sc->sc_if.if_snd)) {
            ASSERT_LT(++rounds, 50) << i;
            // Stopped on a full queue: the timer is armed and the queue
            // holds at most its size.
            ASSERT_NE(sc->sc_flags & SC_TIMEOUT, 0u) << i;
            ASSERT_LE(tp->out_queue.cl_count, qsize);
            line->drain();
            ppp_timeout(sc);
            pppasyncstart(sc);
        }
        line->drain();
        EXPECT_EQ(tohex(line->drained), tohex(bytes(1, PPP_FLAG) + want[i])) << i;
    }
    line->hold = false;
}

// A transmitter that takes a little at a time wraps the queue's ring: runs
// and escape pairs go across its end and the line still carries every
// frame exactly.
TEST_F(PppTty, QueueRingWrapsUnderAPartialDrain) {
    std::mt19937 rng(1024);
    std::vector<std::pair<map256, bytes>> cases;
    for (int i = 0; i < 12; i++) {
        bytes f = hex("ff03c021") + random_bytes(rng, 700 + 97 * size_t(i));
        // Many pairs; in every other frame nothing but pairs.
        for (size_t k = 4; k < f.size(); k += (i % 2 == 0 ? 1 : 5 + i)) f[k] = 0x7e;
        cases.push_back({kDefaultMap, f});
    }
    const std::vector<bytes> want = reference(cases);
    bytes expect, got;
    line->hold = true;
    for (const auto& c : cases) queue(chain(c.second, 250));
    for (int round = 0; round < 2000; round++) {
        pppasyncstart(sc);
        uint8_t buf[1024];
        const int take = 1 + int(rng() % 300);
        mutex_enter(&tty_lock);
        const int n = q_to_b(&tp->out_queue, buf, take);
        mutex_exit(&tty_lock);
        got.append(reinterpret_cast<char*>(buf), size_t(n));
        if (n == 0 && sc->sc_outm == nullptr && IF_IS_EMPTY(&sc->sc_if.if_snd)) break;
    }
    line->hold = false;
    for (const bytes& w : want) expect += w;
    // Every frame opens on an empty queue or shares the previous flag.
    bytes collapsed;
    for (char ch : got)
        if (!(ch == '\x7e' && !collapsed.empty() && collapsed.back() == '\x7e')) collapsed.push_back(ch);
    EXPECT_EQ(tohex(collapsed), tohex("\x7e" + expect));
}

// No new frame is taken while 400 characters wait; the timer keeps the line
// going and an idle line does not arm it.
TEST_F(PppTty, HighWaterMarkAndTimer) {
    line->hold = true;
    send(hex("ff03c021") + bytes(450, 'a'));
    queue(chain(hex("ff03c021") + "b"));
    pppasyncstart(sc);
    EXPECT_EQ(static_cast<size_t>(sc->sc_if.if_snd.ifq_len), 1u);
    EXPECT_NE(sc->sc_flags & SC_TIMEOUT, 0u);
    line->hold = false;
    sc->sc_flags |= SC_TBUSY;
    ppp_timeout(sc);  // the drained line asks the unit for more
    EXPECT_EQ(sc->sc_flags & (SC_TIMEOUT | SC_TBUSY), 0u);
    pppasyncstart(sc);
    EXPECT_TRUE(IF_IS_EMPTY(&sc->sc_if.if_snd));
    EXPECT_EQ(sc->sc_flags & SC_TIMEOUT, 0u);
}

// ---- Input.

TEST_F(PppTty, ReceivedFramesAndErrors) {
    const bytes lcp = hex("ff03c021010100040000");
    const bytes ip = hex("ff030021450000");
    struct in_case {
        const char* what;
        uint32_t flags;
        std::vector<bytes> line;  // chunks fed in order
        std::vector<received> frames;
        int errors;
    } cases[] = {
        {"good frame", 0, {hex("7e"), framed(lcp)}, {{lcp, false}}, 0},
        {"two flags are an empty frame", 0, {hex("7e7e7e"), framed(lcp)}, {{lcp, false}}, 0},
        {"address and control left out", 0, {hex("7e"), framed(hex("c021010100040000"))}, {{lcp, false}}, 0},
        {"left out and refused", SC_REJ_COMP_AC, {hex("7e"), framed(hex("c021010100040000")), framed(lcp)},
         {{lcp, true}}, 1},
        {"one-byte protocol", 0, {hex("7e"), framed(hex("ff0321450000"))}, {{ip, false}}, 0},
        {"both left out", 0, {hex("7e"), framed(hex("21450000"))}, {{ip, false}}, 0},
        {"bad fcs, then loss mark", 0, {hex("7e"), framed(lcp).substr(1), framed(lcp)}, {{lcp, true}}, 1},
        {"abort 7d 7e: no error, loss mark", 0, {hex("7e"), lcp.substr(0, 5), hex("7d7e"), framed(lcp)},
         {{lcp, true}}, 0},
        {"missing UI", 0, {hex("7e"), framed(hex("ff05c021010100040000")), framed(lcp)}, {{lcp, true}}, 1},
        {"even protocol", 0, {hex("7e"), framed(hex("ff03c020010100040000")), framed(lcp)}, {{lcp, true}}, 1},
        {"too short", 0, {hex("7e"), framed(hex("ff03")), framed(lcp)}, {{lcp, true}}, 1},
        {"framing error", 0, {hex("7e"), lcp.substr(0, 6), bytes(1, 'x')}, {}, 1},
        {"control character in the receive map is dropped", 0,
         {hex("7e"), framed(lcp).insert(3, hex("1101")).insert(9, hex("13"))}, {{lcp, false}}, 0},
    };
    for (const auto& c : cases) {
        (void)collected(), frames.clear();
        sc->sc_flags = c.flags;
        uint32_t rmap = 0x000a0002u;  // 0x01, 0x11, 0x13
        ASSERT_EQ(ioctl(PPPIOCSRASYNCMAP, &rmap), 0);
        const uint64_t ierrors = sc->sc_if.if_ierrors;
        const uint32_t perrors = sc->sc_stats.ppp_ierrors;
        for (const bytes& chunk : c.line) feed(chunk, strcmp(c.what, "framing error") == 0 && chunk == "x" ? TTY_FE : 0);
        EXPECT_EQ(collected(), c.frames) << c.what;
        EXPECT_EQ(sc->sc_if.if_ierrors - ierrors, uint64_t(c.errors)) << c.what;
        EXPECT_EQ(sc->sc_stats.ppp_ierrors - perrors, uint32_t(c.errors)) << c.what;
        feed(hex("7e"));  // a framing error's frame ends here
        sc->sc_flags &= ~(SC_PKTLOST | SC_FLUSH | SC_ESCAPED);
    }
}

// A frame of sc_mru + 6 bytes (header, data, FCS) is taken; one more is
// refused as too big and marks the next frame; across mbufs the FCS comes
// off even when it straddles two of them.
TEST_F(PppTty, ReceiveUnitLimitAndMbufBoundaries) {
    std::mt19937 rng(6);
    for (int mru : {1500, 3000}) {
        int v = mru;
        ASSERT_EQ(ioctl(PPPIOCSMRU, &v), 0);
        const bytes fits = hex("ff030021") + random_bytes(rng, size_t(mru));
        const bytes big = hex("ff030021") + random_bytes(rng, size_t(mru + 1));
        (void)collected(), frames.clear();
        (void)host::console_take();
        sc->sc_flags |= SC_DEBUG;
        feed(hex("7e") + framed(fits) + framed(big) + framed(fits));
        sc->sc_flags &= ~SC_DEBUG;
        EXPECT_EQ(collected(), (std::vector<received>{{fits, false}, {fits, true}})) << mru;
        EXPECT_NE(host::console_take().find("ppp0: packet too big\n"), std::string::npos);
    }
    // Data lengths putting the end of the frame around the first cluster's
    // end: the FCS wholly in the second mbuf, split, or wholly in the first.
    int v = 4000;
    ASSERT_EQ(ioctl(PPPIOCSMRU, &v), 0);
    for (int stored = MCLBYTES - 2; stored <= MCLBYTES + 3; stored++) {
        (void)collected(), frames.clear();
        const bytes f = hex("ff030021") + random_bytes(rng, size_t(stored - 2 - 4));
        feed(framed(f));
        EXPECT_EQ(collected(), (std::vector<received>{{f, false}})) << stored;
    }
}

// Every received character is counted, its kind noted, and kept in the
// 63-byte raw record, whose flush prints it when asked to.
TEST_F(PppTty, RawRecordAndCharacterKinds) {
    const uint64_t nin = tk_nin;
    bytes chars;
    for (int i = 0; i < 70; i++) chars.push_back(static_cast<char>(0x40 + i % 0x30));
    feed(chars);
    EXPECT_EQ(tk_nin - nin, 70u);
    EXPECT_EQ(sc->sc_rawin.count, PPP_RAWIN_SIZE);
    EXPECT_EQ(sc->sc_rawin_start, 70 - PPP_RAWIN_SIZE);
    EXPECT_EQ(bytes(reinterpret_cast<const char*>(sc->sc_rawin.buf), 7), chars.substr(63));
    // 0x40.. are bit-7-clear of both parities.
    EXPECT_EQ(sc->sc_flags & (SC_RCV_B7_0 | SC_RCV_B7_1 | SC_RCV_EVNP | SC_RCV_ODDP),
              SC_RCV_B7_0 | SC_RCV_EVNP | SC_RCV_ODDP);
    feed(hex("80"));
    EXPECT_NE(sc->sc_flags & SC_RCV_B7_1, 0u);
    sc->sc_flags |= SC_LOG_RAWIN;
    (void)host::console_take();
    feed(hex("7e"));
    EXPECT_EQ(host::console_take(), "ppp0 input: 4f 50 51 52 53 54 55 80 7e \n");
    EXPECT_EQ(sc->sc_rawin.count, 0);
    EXPECT_EQ(sc->sc_rawin_start, 0);
}

// A PAP request's name and secret never reach a raw-input log, whether the
// record is printed at a flag or when it fills, over the request's length;
// the frames around it, and the request's own header, still show.
TEST_F(PppTty, RawInputLogHidesPapRequests) {
    sc->sc_flags |= SC_LOG_RAWIN;
    // Authenticate-Request: peer "sorvik-user", password "s3cret-pw!"
    // (repeated, so that the request spans a full record).
    std::string password;
    for (int i = 0; i < 6; i++) password += "s3cret-pw!";
    bytes body = hex("c023 01 07");
    const std::string peer = "sorvik-user";
    const size_t len = 4 + 1 + peer.size() + 1 + password.size();
    body += static_cast<char>(len >> 8);
    body += static_cast<char>(len & 0xff);
    body += static_cast<char>(peer.size());
    body += peer;
    body += static_cast<char>(password.size());
    body += password;
    const bytes lcp = hex("ff03 c021 09 01 0008 11223344");  // Echo-Request
    struct fixture {
        const char* name;
        bytes line;
        bool echoes;
    } cases[] = {
        {"request alone", "\x7e" + framed(hex("ff03") + body), false},
        {"between two echoes", "\x7e" + framed(lcp) + framed(hex("ff03") + body) + framed(lcp), true},
        {"address and control left out", "\x7e" + framed(body), false},
    };
    for (const fixture& c : cases) {
        (void)host::console_take();
        feed(c.line);
        const std::string log = host::console_take();
        EXPECT_NE(log.find("ppp0 input: "), std::string::npos) << c.name;
        // Any three characters of the name or password, as the log's hex.
        for (const std::string& secret : {peer, password}) {
            for (size_t i = 0; i + 3 <= secret.size(); i++) {
                const std::string h = tohex(secret.substr(i, 3));
                std::string spaced;
                for (size_t k = 0; k < h.size(); k += 2) spaced += h.substr(k, 2) + " ";
                ASSERT_EQ(log.find(spaced), std::string::npos) << c.name << ": " << log;
            }
        }
        EXPECT_NE(log.find("c0 23 xx"), std::string::npos) << c.name << ": " << log;
        if (c.echoes) {
            EXPECT_NE(log.find("7d 31 22 33 44"), std::string::npos) << c.name << ": " << log;
        }
    }
    const size_t n = collected().size();
    EXPECT_EQ(n, 5u);
}

// ---- The daemon's side.

TEST_F(PppTty, WriteSizesAndHeader) {
    struct write_case {
        size_t len;
        int error;
    } cases[] = {{3, EMSGSIZE}, {4, 0}, {1500 + 4, 0}, {1500 + 5, EMSGSIZE}, {1030, 0}};
    for (const auto& c : cases) {
        bytes frame = hex("ff03c021") + bytes(c.len > 4 ? c.len - 4 : 0, 'z');
        frame.resize(c.len);
        EXPECT_EQ(line->write(frame), c.error) << c.len;
        struct mbuf* m = if_dequeue(&sc->sc_if.if_snd);
        if (c.error != 0) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        // The header went to the output routine beside the data, which put
        // it back in front.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(tohex(bytes_of(m)), tohex(frame)) << c.len;
        m_freem(m);
    }
    // Without carrier or CLOCAL nothing is written and nothing refused.
    tp->termios.c_cflag &= ~CLOCAL;
    size_t n = 99;
    EXPECT_EQ(line->write(hex("ff03c021"), 0, &n), 0);
    EXPECT_TRUE(IF_IS_EMPTY(&sc->sc_if.if_snd));
    tp->termios.c_cflag |= CLOCAL;
}

// One packet per read with its header, cut to the caller's buffer; each
// queued packet stands as one marker character for poll.
TEST_F(PppTty, ReadOnePacketPerCall) {
    std::string got;
    EXPECT_EQ(line->read(&got, 100, IO_NDELAY), EWOULDBLOCK);
    for (const char* p : {"ff03c021aabbcc", "ff0380fd0102"}) {
        if_enqueue_tail(&sc->sc_inq, chain(hex(p), 3));
        pppasyncctlp(sc);
    }
    EXPECT_EQ(tp->can_queue.cl_count, 2);
    ASSERT_EQ(line->read(&got, 5, 0), 0);
    EXPECT_EQ(got, hex("ff03c021aa"));
    ASSERT_EQ(line->read(&got, 100, 0), 0);
    EXPECT_EQ(got, hex("ff0380fd0102"));
    EXPECT_EQ(tp->can_queue.cl_count, 0);
    // Nothing queued: an asynchronous terminal does not wait, one that lost
    // its carrier reads end of file, a line without this unit reads nothing.
    tp->state |= TTY_ASYNC;
    EXPECT_EQ(line->read(&got, 100, 0), EWOULDBLOCK);
    tp->state &= ~TTY_ASYNC;
    tp->termios.c_cflag &= ~CLOCAL;
    tp->state &= ~TTY_CARRIER;
    got = "x";
    EXPECT_EQ(line->read(&got, 100, 0), 0);
    EXPECT_EQ(got, "");
    tp->termios.c_cflag |= CLOCAL;
    sc->sc_devp = nullptr;
    got = "x";
    EXPECT_EQ(line->read(&got, 100, 0), 0);
    EXPECT_EQ(got, "");
    sc->sc_devp = tp;
}

TEST_F(PppTty, MapIoctlsAndPassThrough) {
    uint32_t v = 0;
    ASSERT_EQ(ioctl(PPPIOCGASYNCMAP, &v), 0);
    EXPECT_EQ(v, 0xffffffffu);
    v = 0x000a0000u;
    ASSERT_EQ(ioctl(PPPIOCSASYNCMAP, &v), 0);
    map256 m{};
    ASSERT_EQ(ioctl(PPPIOCGXASYNCMAP, m.data()), 0);
    EXPECT_EQ(m, (map256{0x000a0000u, 0, 0, 0x60000000u, 0, 0, 0, 0}));
    // 0x01 is plain now, 0x11 escaped.
    line->drained.clear();
    send(hex("ff03c0210111"));
    EXPECT_EQ(tohex(line->drained), tohex(bytes(1, PPP_FLAG) + framed(hex("ff03c0210111"), m)));
    ASSERT_EQ(ioctl(PPPIOCGRASYNCMAP, &v), 0);
    EXPECT_EQ(v, 0u);
    // Commands of the unit go to it; a line without this unit passes all.
    int unitno = -1;
    EXPECT_EQ(ioctl(PPPIOCGUNIT, &unitno), 0);
    EXPECT_EQ(unitno, sc->sc_unit);
    EXPECT_EQ(ioctl(TIOCGETA, &unitno), EPASSTHROUGH);
    sc->sc_devp = nullptr;
    EXPECT_EQ(ioctl(PPPIOCGASYNCMAP, &v), EPASSTHROUGH);
    sc->sc_devp = tp;
}

// A synchronous driver's frames: header rebuilt, no FCS, limits and
// refusals as for asynchronous input.
TEST_F(PppTty, FramesFromASynchronousDriver) {
    const bytes lcp = hex("ff03c021010100040000");
    struct sync_case {
        const char* what;
        uint32_t flags;
        bytes frame;
        int chunk;
        std::vector<received> frames;
    } cases[] = {
        {"whole header", 0, lcp, 0, {{lcp, false}}},
        {"address and control left out", 0, lcp.substr(2), 0, {{lcp, false}}},
        {"and a one-byte protocol", 0, hex("21450000"), 0, {{hex("ff030021450000"), false}}},
        {"header across mbufs", 0, hex("21450000") + bytes(300, 'q'), 1, {{hex("ff030021450000") + bytes(300, 'q'), false}}},
        {"refused without address", SC_REJ_COMP_AC, lcp.substr(2), 0, {}},
        {"even protocol", 0, hex("ff03c020"), 0, {}},
        {"shorter than a header", 0, hex("21"), 0, {}},
        {"empty", 0, bytes(), 0, {}},
        {"longer than mru + 4", 0, hex("ff030021") + bytes(1501, 'x'), 0, {}},
        {"mru + 4", 0, hex("ff030021") + bytes(1500, 'x'), 0, {{hex("ff030021") + bytes(1500, 'x'), false}}},
    };
    for (const auto& c : cases) {
        (void)collected(), frames.clear();
        sc->sc_flags = c.flags;
        struct mbuf* m = chain(c.frame, c.chunk);
        if (c.frame.empty()) m->m_len = 0;
        EXPECT_EQ(ioctl(TIOCRCVFRAME, &m), 0) << c.what;
        EXPECT_EQ(collected(), c.frames) << c.what;
    }
}

// A synchronous line: whole frames to the driver's ioctl entry, no
// framing; a refusal keeps the frame for the next start.
std::vector<std::string> xmt_frames;
int xmt_error;
int xmt_ioctl(dev_t, unsigned long cmd, void* data, int, struct lwp*) {
    if (cmd != TIOCXMTFRAME) return ENOTTY;
    if (xmt_error != 0) return xmt_error;
    struct mbuf* m = *static_cast<struct mbuf**>(data);
    xmt_frames.push_back(bytes_of(m));
    m_freem(m);
    return 0;
}
const struct cdevsw xmt_cdevsw = {
    nullptr, nullptr, nullptr, nullptr, xmt_ioctl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, DEVSW_OTHER,
};

TEST_F(PppTty, SynchronousLineHandsFramesToTheDriver) {
    int bmajor = -1, cmajor = -1;
    ASSERT_EQ(devsw_attach("pppsync", nullptr, &bmajor, &xmt_cdevsw, &cmajor), 0);
    tp->device = devsw_makedev(0, static_cast<uint32_t>(cmajor));
    sc->sc_flags |= SC_SYNC;
    xmt_frames.clear();
    const bytes a = hex("ff03c0210101000a7e7d0000"), b = hex("ff03002145");
    xmt_error = EIO;
    queue(chain(a, 5));
    pppasyncstart(sc);
    EXPECT_TRUE(xmt_frames.empty());
    EXPECT_NE(sc->sc_outm, nullptr);  // kept for the next start
    xmt_error = 0;
    queue(chain(b));
    const uint32_t obytes = sc->sc_stats.ppp_obytes;
    pppasyncstart(sc);
    EXPECT_EQ(xmt_frames, (std::vector<std::string>{a, b}));
    EXPECT_EQ(sc->sc_stats.ppp_obytes - obytes, a.size() + b.size());
    EXPECT_EQ(sc->sc_outm, nullptr);
    EXPECT_TRUE(line->drained.empty());  // nothing framed on the queue
    // Frames are dumped with SC_DEBUG; a PAP Authenticate-Request's name
    // and secret never are.
    sc->sc_flags |= SC_DEBUG;
    (void)host::console_take();
    const bytes pap = hex("ff03c023010700110475736572") + "hunter2";
    queue(chain(pap));
    queue(chain(a));
    pppasyncstart(sc);
    const std::string log = host::console_take();
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("75 73 65 72"), std::string::npos) << log;
    EXPECT_NE(log.find("ppp0 output:ff 03 c0 23 01 07 00 11 xx xx"), std::string::npos) << log;
    EXPECT_NE(log.find("ppp0 output:ff 03 c0 21 01 01 00 0a 7e 7d 00 00"), std::string::npos) << log;
    sc->sc_flags &= ~(SC_SYNC | SC_DEBUG);
    tp->device = NODEV;
    EXPECT_EQ(devsw_detach(nullptr, &xmt_cdevsw), 0);
}

// Open takes a unit and resets the line; close gives the unit back (the
// interface goes) and restores the default discipline.
TEST_F(PppTty, OpenAndClose) {
    EXPECT_EQ(sc->sc_start, pppasyncstart);
    EXPECT_NE(sc->sc_if.if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(sc->sc_if.if_baudrate, 9600u);
    EXPECT_NE(sc->sc_m, nullptr);  // the input chain is filled
    map256 m{};
    ASSERT_EQ(ioctl(PPPIOCGXASYNCMAP, m.data()), 0);
    EXPECT_EQ(m, kDefaultMap);
    const int refs = ppp_disc.ld_refs;
    ASSERT_NE(ifunit("ppp0"), nullptr);
    ASSERT_EQ(ttyldisc_close(tp, 0), 0);
    EXPECT_EQ(tp->disc, &termios_disc);
    EXPECT_EQ(tp->disc_private, nullptr);
    EXPECT_EQ(ppp_disc.ld_refs, refs - 1);
    EXPECT_EQ(ifunit("ppp0"), nullptr);
    open_ppp();
    EXPECT_EQ(ppp_disc.ld_refs, refs);
}

}  // namespace
