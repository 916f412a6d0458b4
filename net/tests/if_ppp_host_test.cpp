// The PPP interface on the host, driven through the hooks its line half
// uses: units come from pppalloc and get a fake line whose start hook
// drains ppp_dequeue into a list, frames go in through ppppktin, and the
// soft interrupt runs when the test says.  Two units wired back to back
// (the fake line putting back compressed address, control and protocol
// fields as the asynchronous line does) carry VJ and BSD-Compress traffic
// end to end.  Module loading is recorded (--wrap=module_autoload).

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ppp.h"
#include "net/if_pppvar.h"
#include "net/pktqueue.h"
#include "net/ppp-comp.h"
#include "net/slcompress.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/hook.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "tests/host/host_kthread.h"

#include <sys/mman.h>

// Gets registered only through the wrapped loader below, so a test that wants BSD-Compress sets
// load_bsdcomp and lets its first request bring the module in.
extern struct compressor ppp_bsd_compress;

namespace {
std::vector<std::string> autoloads;
bool load_bsdcomp = false;  // the wrapped loader registers BSD-Compress for "ppp_bsdcomp"
}  // namespace

// Records every requested name, even when the load fails. When the name matches and load_bsdcomp
// is set, the result is that of the registration; otherwise ENOENT stands for a module that does
// not exist.
extern "C" int __wrap_module_autoload(const char* name, modclass_t) {
    autoloads.emplace_back(name);
    if (load_bsdcomp && std::string(name) == "ppp_bsdcomp") return ppp_register_compressor(&ppp_bsd_compress, 1);
    return ENOENT;
}

namespace {

using bytes = std::vector<uint8_t>;

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- Console capture.
std::string console;
void capture_putc(dev_t, int c) {
    // Carriage returns are left out so that expected console text can end in a plain newline.
    if (c != '\r') console.push_back(static_cast<char>(c));
}
int no_getc(dev_t) { return -1; }
void no_pollc(dev_t, int) {}
struct consdev capture_cons = {nullptr, nullptr, no_getc, capture_putc, no_pollc, nullptr, nullptr, nullptr, 0, 0};

// ---- Packets.

// lead: room left in front of the first mbuf's data.
struct mbuf* chain_of(const bytes& b, std::vector<size_t> cuts = {}, int lead = 0) {
    struct mbuf* top = m_gethdr(MBUF_WAIT, MT_DATA);
    top->m_len = 0;
    // The shift comes before the room check in the loop, so the space given away in front is not
    // counted as room for data.
    top->m_data += lead;
    top->m_pkthdr.pktlen = static_cast<int>(b.size());
    // A cut is the packet offset at which an mbuf ends, and the packet's end is added as the last
    // one. Cuts must ascend and stay within the packet, since the unsigned end - off would wrap
    // otherwise. A 50-byte packet with cuts {30} becomes mbufs of 30 and 20 bytes; an empty packet
    // becomes one empty mbuf.
    cuts.push_back(b.size());
    struct mbuf* m = top;
    size_t off = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
        const size_t end = cuts[i];
        if (i > 0) {
            struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
            n->m_len = 0;
            m->m_next = n;
            m = n;
        }
        // m_len is still zero here, so the trailing space is all the room the mbuf has. A piece
        // that does not fit gets a cluster and must fit into that one cluster.
        if (end - off > static_cast<size_t>(M_TRAILINGSPACE(m))) m_clget(m, MBUF_WAIT);
        memcpy(mtod(m, uint8_t*), b.data() + off, end - off);
        m->m_len = static_cast<int>(end - off);
        off = end;
    }
    return top;
}

// Flattens the chain by m_next, so two packets compare equal however they are split. The chain is
// only read; freeing it stays with the caller.
bytes bytes_of(const struct mbuf* m) {
    bytes out;
    for (; m != nullptr; m = m->m_next) out.insert(out.end(), mtod(m, const uint8_t*), mtod(m, const uint8_t*) + m->m_len);
    return out;
}

// Adds big-endian 16-bit words, folds the carries back in and complements the result. len must be
// even because each step reads two bytes.
uint16_t ip_sum(const uint8_t* p, int len) {
    uint32_t s = 0;
    for (int i = 0; i < len; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// An IPv4 packet from 192.0.2.1 to 192.0.2.2 with a payload.
bytes ipv4(uint8_t proto, const bytes& payload, uint8_t tos = 0, uint16_t id = 1) {
    const int len = 20 + static_cast<int>(payload.size());
    bytes h = {0x45, tos, uint8_t(len >> 8), uint8_t(len), uint8_t(id >> 8), uint8_t(id), 0x40, 0, 64, proto, 0, 0,
               192, 0, 2, 1, 192, 0, 2, 2};
    // Bytes 10 and 11 are still zero, as the checksum needs. With protocol 17, a one-byte payload,
    // tos 0 and id 1 the words add up to 0x2492a, which folds to 0x492c, so 0xb6d3 is stored.
    const uint16_t s = ip_sum(h.data(), 20);
    h[10] = uint8_t(s >> 8);
    h[11] = uint8_t(s);
    return h + payload;
}

// A TCP segment (ACK set) of one connection, with data.
bytes tcp_segment(uint32_t seq, uint32_t ack, const std::string& data, uint16_t id) {
    // Ports, window and flags stay the same between calls, so a series of segments looks like one
    // connection to VJ. The checksum field is a constant and is not computed from the data.
    bytes th = {0x04, 0x00, 0x00, 0x50,  // ports 1024 -> 80
                uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq),
                uint8_t(ack >> 24), uint8_t(ack >> 16), uint8_t(ack >> 8), uint8_t(ack),
                0x50, 0x10, 0x10, 0x00,  // offset 5, ACK, window 4096
                0x12, 0x34, 0x00, 0x00};
    return ipv4(IPPROTO_TCP, th + bytes(data.begin(), data.end()), 0, id);
}

// The smallest header that carries a payload: version 6, the payload length in bytes 4 and 5, next
// header 59 (nothing follows), hop limit 64 and all-zero addresses.
bytes ipv6(const bytes& payload) {
    bytes h(40, 0);
    h[0] = 0x60;
    h[4] = uint8_t(payload.size() >> 8);
    h[5] = uint8_t(payload.size());
    h[6] = 59;
    h[7] = 64;
    return h + payload;
}

// The full four-byte header, with nothing compressed: PPP_IP gives ff 03 00 21. Frames passed to
// write_frame must begin in this form, as it splits them at PPP_HDRLEN.
bytes ppp_header(uint16_t proto) { return {0xff, 0x03, uint8_t(proto >> 8), uint8_t(proto)}; }

bytes ccp(uint8_t code, uint8_t id, const bytes& options) {
    // The CCP length counts code, id and the length field itself as well as the options, so a
    // four-byte option gives 8.
    const size_t len = 4 + options.size();
    return ppp_header(PPP_CCP) + bytes{code, id, uint8_t(len >> 8), uint8_t(len)} + options;
}

// Works only on a frame with its full header; one sent with address, control or protocol
// compression has to go through restore_header first.
int protocol_of(const bytes& frame) { return frame[2] << 8 | frame[3]; }

// What the asynchronous line does to a received frame: missing address
// and control and a one-byte protocol field are put back.
bytes restore_header(bytes f) {
    // Has to come first, so that the protocol field starts at index 2 for the next step. A frame
    // of 21 45 ... becomes ff 03 21 45 ... here and ff 03 00 21 45 ... after the next line.
    if (f.empty() || f[0] != 0xff) f.insert(f.begin(), {0xff, 0x03});
    // The first byte of a two-byte PPP protocol number is even and the last byte is odd, so an odd
    // byte here means that the leading zero was left out.
    if (f.size() > 2 && (f[2] & 1)) f.insert(f.begin() + 2, 0x00);
    return f;
}

// ---- A recording packet compressor (option number 0xf0).

struct recorder {
    // One record serves both directions and all units, so frees counts compressor and decompressor
    // states together. SetUp replaces the whole record before each test.
    int comp_inits = 0, decomp_inits = 0, comp_resets = 0, decomp_resets = 0, frees = 0, incomps = 0;
    int decompressions = 0;
    int decomp_result = DECOMP_OK;
    bool fail_alloc = false;
    int last_mru = 0;
    bytes last_options;
} rec;

// Hands out the global record as the state for either direction, which is why the other callbacks
// ignore their state argument. Null imitates an allocation failure, which PPPIOCSCOMPRESS must
// report as ENOBUFS.
void* rec_alloc(uint8_t*, int) { return rec.fail_alloc ? nullptr : &rec; }
void rec_free(void*) { rec.frees++; }
// Returns 1 for success. last_options is shared with rec_decomp_init, so it holds the options of
// whichever init ran last.
int rec_comp_init(void*, uint8_t* o, int n, int, int, int) {
    rec.comp_inits++;
    rec.last_options.assign(o, o + n);
    return 1;
}
void rec_comp_reset(void*) { rec.comp_resets++; }
// Reports every packet as not compressed: no output chain, and the length unchanged.
int rec_compress(void*, struct mbuf** out, struct mbuf*, int len, int) {
    *out = nullptr;
    return len;
}
void rec_stat(void*, struct compstat* s) { s->unc_packets = 7; }
int rec_decomp_init(void*, uint8_t* o, int n, int, int, int mru, int) {
    rec.decomp_inits++;
    rec.last_mru = mru;
    rec.last_options.assign(o, o + n);
    return 1;
}
void rec_decomp_reset(void*) { rec.decomp_resets++; }
// Never produces a packet. The tests reach it only with an error result set in rec.decomp_result,
// and the call count shows whether the interface tried at all.
int rec_decompress(void*, struct mbuf*, struct mbuf** out) {
    rec.decompressions++;
    *out = nullptr;
    return rec.decomp_result;
}
void rec_incomp(void*, struct mbuf*) { rec.incomps++; }

// The alloc, free and stat callbacks are used for both halves of the record. Its comp_refcnt is
// not reset between tests; it has to come back to zero because units let go of their states, and
// TearDown checks that.
struct compressor rec_comp = {0xf0, rec_alloc, rec_free, rec_comp_init, rec_comp_reset, rec_compress, rec_stat,
                              rec_alloc, rec_free, rec_decomp_init, rec_decomp_reset, rec_decompress, rec_incomp,
                              rec_stat, {}, 0};

// ---- The fake line.

struct line {
    // A test that gives the unit back itself must set this to null, or TearDown would deallocate
    // it a second time.
    struct ppp_softc* sc = nullptr;
    std::vector<bytes> sent;  // frames as ppp_dequeue gave them
    int ctlp = 0;
    bool hold = false;  // leave output queued
    struct ifnet* ifp() const { return &sc->sc_if; }
    // Takes frames until ppp_dequeue has none left, then clears the busy bit so that later output
    // can start the line again. A test that used hold calls this by hand, since the start hook did
    // nothing.
    void drain() {
        while (struct mbuf* m = ppp_dequeue(sc)) {
            sent.push_back(bytes_of(m));
            m_freem(m);
        }
        sc->sc_flags &= ~SC_TBUSY;
    }
};

void line_start(struct ppp_softc* sc) {
    // sc_devp is the way back from the unit to its fake line, so it must be set before any output
    // can reach this hook.
    auto* l = static_cast<line*>(sc->sc_devp);
    if (!l->hold) l->drain();
}
void line_ctlp(struct ppp_softc* sc) { static_cast<line*>(sc->sc_devp)->ctlp++; }

// Allows interface actions for effective user 0 and defers everything else. The privilege test
// depends on that deferral ending in EPERM for an ordinary user.
int net_root_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_NETWORK_INTERFACE && cred != nullptr && kauth_cred_geteuid(cred) == 0
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

// The packet queues need a handler, but nothing may consume the packets before a test does so with
// drain_pktq.
void no_handler(void*) {}

// Empties the queue and frees each packet after copying it, so a second call in a row returns
// nothing. TearDown uses it just to give the mbufs back.
std::vector<bytes> drain_pktq(pktqueue_t* q) {
    std::vector<bytes> out;
    while (struct mbuf* m = pktq_dequeue(q)) {
        out.push_back(bytes_of(m));
        m_freem(m);
    }
    return out;
}

// User memory for the records' 32-bit addresses.
template <class T>
T* low_alloc(size_t n) {
    // The 32-bit mapping flag keeps the address low enough for uaddr to shorten it without loss.
    // Callers release the memory with munmap, not free.
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}
// Keeps the low 32 bits only, so it is meant for pointers from low_alloc; an ordinary heap or
// stack address could lose its upper half.
uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Brings the network stack up once for the suite and gives each test fresh packet queues, an empty
// console and a root credential. Units made by attach belong to lines and are given back in
// TearDown, which then checks that no compressor reference and no mbuf is left. That final count
// makes every test a leak test as well.
struct Ppp : ::testing::Test {
    static void SetUpTestSuite() {
        net_host_setup();
        // Guards against the suite being set up again in the same process, for example when tests
        // are repeated: attaching the interface and registering rec_comp must happen once.
        static bool once;
        if (once) return;
        once = true;
        sysctl_init();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, net_root_cb, nullptr);
        mutex_init(&tty_lock, MUTEX_DEFAULT, SPL_VM);
        kernconfig_lock_init();
        // Created only if the host setup has not made one already; the same goes for the bpf
        // operations below.
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        ifinit1();
        if (bpf_ops == nullptr) bpf_setops();
        pppattach(1);
        ASSERT_EQ(ppp_register_compressor(&rec_comp, 1), 0);
    }
    void SetUp() override {
        net_host_setup();
        host::softints_enable(true);
        // The interface delivers through the global pointers, while q4 and q6 are the fixture's
        // own handles for reading and destroying the queues.
        ip_pktq = q4 = pktq_create(256, no_handler, nullptr);
        ip6_pktq = q6 = pktq_create(256, no_handler, nullptr);
        console.clear();
        cn_tab = &capture_cons;
        rec = recorder{};
        autoloads.clear();
        load_bsdcomp = false;
        root = new kauth_test::acting_as(kauth_test::kRoot);
        // The baseline for the leak check. It is taken after the setup, so only mbufs a test
        // leaves behind make the count differ.
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        // The order matters. Units go first, since they can hold mbufs and compressor states; then
        // pending soft interrupts run while the packet queues still exist; then the queues are
        // drained and destroyed. Only after that can the mbuf count be compared with the baseline.
        for (line* l : lines) {
            if (l->sc != nullptr) pppdealloc(l->sc);
            delete l;
        }
        lines.clear();
        host::softints_run();
        (void)drain_pktq(q4);
        (void)drain_pktq(q6);
        pktq_destroy(q4);
        pktq_destroy(q6);
        ip_pktq = ip6_pktq = nullptr;
        host::softints_reset();
        cn_tab = nullptr;
        delete root;
        EXPECT_EQ(rec_comp.comp_refcnt, 0u) << "compressor references left";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }

    // Does what a line does when it takes a unit: sets the back pointer and the hooks, then marks
    // the interface up and running. IPv4 and IPv6 stay refused until set_mode or pass_all. The pid
    // matters only for a unit that is being handed over.
    line* attach(int32_t pid = 100) {
        auto* l = new line;
        l->sc = pppalloc(pid);
        EXPECT_NE(l->sc, nullptr);
        l->sc->sc_devp = l;
        l->sc->sc_start = line_start;
        l->sc->sc_ctlp = line_ctlp;
        l->ifp()->if_flags |= IFF_UP | IFF_RUNNING;
        lines.push_back(l);
        return l;
    }
    static int ioctl(line* l, u_long cmd, void* data) { return pppioctl(l->sc, cmd, data, 0, curlwp); }
    static int ioctl_int(line* l, u_long cmd, int v) { return ioctl(l, cmd, &v); }
    static int get_int(line* l, u_long cmd) {
        // An unlikely starting value, so a command that succeeds without writing its result does
        // not pass as zero.
        int v = -12345;
        EXPECT_EQ(ioctl(l, cmd, &v), 0);
        return v;
    }
    // Leaving NPMODE_QUEUE also settles the packets held for that protocol: they go out or are
    // thrown away according to the new mode. A failed ASSERT here ends only this helper, not the
    // calling test.
    static void set_mode(line* l, int proto, int mode) {
        struct npioctl npi = {proto, mode};
        ASSERT_EQ(ioctl(l, PPPIOCSNPMODE, &npi), 0);
    }
    static void pass_all(line* l) {
        set_mode(l, PPP_IP, NPMODE_PASS);
        set_mode(l, PPP_IPV6, NPMODE_PASS);
    }
    // pppoutput takes over the chain even when it returns an error, so there is nothing to free
    // here. A packet that is accepted normally shows up in sent after run().
    static int send_ip(line* l, const bytes& pkt, std::vector<size_t> cuts = {}, int lead = 0) {
        struct sockaddr dst = {};
        dst.sa_len = sizeof dst;
        dst.sa_family = AF_INET;
        return pppoutput(l->ifp(), chain_of(pkt, cuts, lead), &dst, nullptr);
    }
    static int send_ip6(line* l, const bytes& pkt) {
        struct sockaddr dst = {};
        dst.sa_len = sizeof dst;
        dst.sa_family = AF_INET6;
        return pppoutput(l->ifp(), chain_of(pkt), &dst, nullptr);
    }
    // A frame the daemon writes: its header in the address, the rest as data.
    static int write_frame(line* l, const bytes& frame) {
        struct sockaddr dst = {};
        dst.sa_len = sizeof dst;
        dst.sa_family = AF_UNSPEC;
        // The frame must be at least PPP_HDRLEN bytes long; only what follows the header goes into
        // the mbuf chain.
        memcpy(dst.sa_data, frame.data(), PPP_HDRLEN);
        return pppoutput(l->ifp(), chain_of(bytes(frame.begin() + PPP_HDRLEN, frame.end())), &dst, nullptr);
    }
    // Only queues the frame; the soft interrupt handles it at the next run(). With lost set, the
    // frame carries the line's mark that something before it went missing.
    static void receive(line* l, const bytes& frame, bool lost = false) {
        ppppktin(l->sc, chain_of(frame), lost ? 1 : 0);
    }
    static void run() { host::softints_run(); }
    // Everything the unit sent so far goes through the wire to the other.
    static void carry(line* from, line* to) {
        for (const bytes& f : from->sent) receive(to, restore_header(f));
        // Cleared before the soft interrupt runs, so a frame that from sends during run() is kept
        // for the next carry.
        from->sent.clear();
        run();
    }
    // Stands in for the daemon's read by emptying the unit's input queue directly. Tests also call
    // it just to make room or to discard frames they have already accounted for.
    static std::vector<bytes> daemon_reads(line* l) {
        std::vector<bytes> out;
        while (struct mbuf* m = if_dequeue(&l->sc->sc_inq)) {
            out.push_back(bytes_of(m));
            m_freem(m);
        }
        return out;
    }
    // The option has to fit into the 64 bytes mapped here. A successful call only selects the
    // compressor and allocates its state; running starts later, when a Configure-Ack passes by.
    int set_compress(line* l, const bytes& option, bool transmit) {
        uint8_t* u = low_alloc<uint8_t>(64);
        memcpy(u, option.data(), option.size());
        struct ppp_option_data od = {uaddr(u), static_cast<uint32_t>(option.size()), transmit ? 1 : 0};
        const int error = ioctl(l, PPPIOCSCOMPRESS, &od);
        munmap(u, 64);
        return error;
    }
    static struct ppp_stats stats_of(line* l) {
        struct ifpppstatsreq req = {};
        EXPECT_EQ(pppsioctl(l->ifp(), SIOCGPPPSTATS, &req), 0);
        return req.stats;
    }

    std::vector<line*> lines;
    pktqueue_t* q4 = nullptr;
    pktqueue_t* q6 = nullptr;
    kauth_test::acting_as* root = nullptr;
    unsigned mb0 = 0;
};

// ---- Output.

TEST_F(Ppp, HeldPacketsFollowTheModeTheyAreReleasedTo) {
    struct row {
        int mode;
        size_t released;
    };
    for (const row r : {row{NPMODE_PASS, 3}, row{NPMODE_DROP, 0}, row{NPMODE_ERROR, 0}}) {
        line* l = attach();
        set_mode(l, PPP_IP, NPMODE_QUEUE);
        set_mode(l, PPP_IPV6, NPMODE_PASS);
        // The single payload byte numbers the packets, so the comparison below can check their
        // order.
        for (uint8_t i = 1; i <= 3; i++) ASSERT_EQ(send_ip(l, ipv4(17, {i})), 0);
        ASSERT_EQ(send_ip6(l, ipv6({9})), 0);
        run();
        // IPv6 passes at once; IPv4 waits.
        ASSERT_EQ(l->sent.size(), 1u);
        EXPECT_EQ(protocol_of(l->sent[0]), PPP_IPV6);
        l->sent.clear();
        set_mode(l, PPP_IP, r.mode);
        run();
        ASSERT_EQ(l->sent.size(), r.released) << "mode " << r.mode;
        for (size_t i = 0; i < l->sent.size(); i++)
            EXPECT_EQ(l->sent[i], ppp_header(PPP_IP) + ipv4(17, {uint8_t(i + 1)})) << "in order";
        EXPECT_EQ(l->sc->sc_npqueue, nullptr);
        // An emptied list must have its tail pointing at the head again, or the next held packet
        // would be linked through a stale pointer.
        EXPECT_EQ(l->sc->sc_npqtail, &l->sc->sc_npqueue);
        // Three held packets and one IPv6 packet make 4 in each row, also in those where the held
        // ones are never sent.
        EXPECT_EQ(l->ifp()->if_opackets, 4u);  // counted when queued
        pppdealloc(l->sc);
        l->sc = nullptr;
    }
}

TEST_F(Ppp, ReleasingOneProtocolKeepsTheOthersHeldInOrder) {
    line* l = attach();
    set_mode(l, PPP_IP, NPMODE_QUEUE);
    set_mode(l, PPP_IPV6, NPMODE_QUEUE);
    // Alternating the families makes the release take packets out of the middle of the list. The
    // last one held is IPv4, so the tail must move back to the third IPv6 packet; otherwise the
    // fourth, sent below, would be lost.
    for (uint8_t i = 1; i <= 3; i++) {
        ASSERT_EQ(send_ip6(l, ipv6({i})), 0);
        ASSERT_EQ(send_ip(l, ipv4(17, {i})), 0);
    }
    set_mode(l, PPP_IP, NPMODE_PASS);
    run();
    ASSERT_EQ(l->sent.size(), 3u);
    l->sent.clear();
    ASSERT_EQ(send_ip6(l, ipv6({4})), 0);  // joins the held ones at the end
    set_mode(l, PPP_IPV6, NPMODE_PASS);
    run();
    ASSERT_EQ(l->sent.size(), 4u);
    for (uint8_t i = 0; i < 4; i++) EXPECT_EQ(l->sent[i], ppp_header(PPP_IPV6) + ipv6({uint8_t(i + 1)})) << int(i);
}

TEST_F(Ppp, ModesAndStateRefuseOrDropOutput) {
    line* l = attach();
    // A fresh unit refuses both families until the daemon says otherwise.
    EXPECT_EQ(send_ip(l, ipv4(17, {1})), ENETDOWN);
    EXPECT_EQ(send_ip6(l, ipv6({1})), ENETDOWN);
    set_mode(l, PPP_IP, NPMODE_DROP);
    EXPECT_EQ(send_ip(l, ipv4(17, {1})), 0);
    struct sockaddr other = {};
    other.sa_family = AF_APPLETALK;
    EXPECT_EQ(pppoutput(l->ifp(), chain_of({1, 2}), &other, nullptr), EAFNOSUPPORT);
    EXPECT_NE(console.find("ppp0: af16 not supported"), std::string::npos) << console;
    // Down: only the daemon's own frames go.
    l->ifp()->if_flags &= ~IFF_UP;
    // Both modes now pass, so the ENETDOWN that follows comes from the missing IFF_UP and not from
    // the mode.
    pass_all(l);
    EXPECT_EQ(send_ip(l, ipv4(17, {1})), ENETDOWN);
    EXPECT_EQ(write_frame(l, ppp_header(PPP_LCP) + bytes{9, 1, 0, 4}), 0);
    run();
    ASSERT_EQ(l->sent.size(), 1u);
    EXPECT_EQ(l->sent[0], (ppp_header(PPP_LCP) + bytes{9, 1, 0, 4}));
    // No line: nothing at all, and the interface does not come up.
    l->ifp()->if_flags &= ~IFF_RUNNING;
    EXPECT_EQ(write_frame(l, ppp_header(PPP_LCP) + bytes{9, 1, 0, 4}), ENETDOWN);
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_UP;
    // The request itself succeeds, but IFF_UP stays clear while IFF_RUNNING is missing. The same
    // request takes effect further down, once the line is back.
    ASSERT_EQ(pppsioctl(l->ifp(), SIOCSIFFLAGS, &ifr), 0);
    EXPECT_FALSE(l->ifp()->if_flags & IFF_UP);
    l->ifp()->if_flags |= IFF_RUNNING;
    ASSERT_EQ(pppsioctl(l->ifp(), SIOCSIFFLAGS, &ifr), 0);
    EXPECT_TRUE(l->ifp()->if_flags & IFF_UP);
}

TEST_F(Ppp, AddressControlAndProtocolFieldCompression) {
    struct row {
        uint32_t flags;
        uint16_t proto;
        bytes head;  // the frame's first bytes
    };
    // Protocol compression drops only a zero first byte, so 00 21 becomes 21 while 80 fd stays
    // whole. LCP keeps its complete header whatever the flags say, whereas CCP still loses address
    // and control.
    const row rows[] = {
        {0, PPP_IP, {0xff, 0x03, 0x00, 0x21}},
        {SC_COMP_AC, PPP_IP, {0x00, 0x21}},
        {SC_COMP_PROT, PPP_IP, {0xff, 0x03, 0x21}},
        {SC_COMP_AC | SC_COMP_PROT, PPP_IP, {0x21}},
        {SC_COMP_AC | SC_COMP_PROT, PPP_LCP, {0xff, 0x03, 0xc0, 0x21}},
        {SC_COMP_AC | SC_COMP_PROT, PPP_CCP, {0x80, 0xfd}},
    };
    line* l = attach();
    pass_all(l);
    for (const row& r : rows) {
        ASSERT_EQ(ioctl_int(l, PPPIOCSFLAGS, static_cast<int>(r.flags)), 0);
        const bytes body = {0x45, 1, 2, 3};
        // IP takes the network path through pppoutput; the control protocols go in as daemon
        // frames, with their header in the address.
        if (r.proto == PPP_IP)
            ASSERT_EQ(send_ip(l, ipv4(17, body)), 0);
        else
            ASSERT_EQ(write_frame(l, ppp_header(r.proto) + body), 0);
        run();
        ASSERT_EQ(l->sent.size(), 1u);
        const bytes& f = l->sent[0];
        ASSERT_GE(f.size(), r.head.size());
        EXPECT_EQ(bytes(f.begin(), f.begin() + static_cast<long>(r.head.size())), r.head)
            << "flags " << r.flags << " protocol " << r.proto;
        const bytes rest(f.begin() + static_cast<long>(r.head.size()), f.end());
        EXPECT_EQ(rest, r.proto == PPP_IP ? ipv4(17, body) : body);
        l->sent.clear();
    }
}

TEST_F(Ppp, InteractiveTrafficTakesAtMostTwoTurnsInARow) {
    line* l = attach();
    pass_all(l);
    // All four packets must be waiting before the line takes the first one, or they would leave
    // simply in order of arrival.
    l->hold = true;
    for (uint8_t i = 1; i <= 3; i++) ASSERT_EQ(send_ip(l, ipv4(6, {i}, IPTOS_LOWDELAY)), 0);
    ASSERT_EQ(send_ip(l, ipv4(17, {0xb})), 0);
    l->hold = false;
    l->drain();
    ASSERT_EQ(l->sent.size(), 4u);
    std::string order;
    // Index 5 is the IP type-of-service byte, behind the four-byte PPP header.
    for (const bytes& f : l->sent) order += f[4 + 1] & IPTOS_LOWDELAY ? 'I' : 'B';
    // Two interactive packets go first, then the waiting bulk packet gets its turn, and the third
    // interactive one follows.
    EXPECT_EQ(order, "IIBI");
}

TEST_F(Ppp, SendQueueLimitCountsBothErrorCounters) {
    line* l = attach();
    pass_all(l);
    l->hold = true;
    // With the line held nothing leaves, so PPP_IFQMAXLEN packets fill the queue exactly and the
    // next one is refused with ENOBUFS.
    for (int i = 0; i < PPP_IFQMAXLEN; i++) ASSERT_EQ(send_ip(l, ipv4(17, {1})), 0);
    EXPECT_EQ(send_ip(l, ipv4(17, {1})), ENOBUFS);
    EXPECT_EQ(l->ifp()->if_oerrors, 1u);
    EXPECT_EQ(stats_of(l).p.ppp_oerrors, 1u);
    l->hold = false;
    l->drain();
    EXPECT_EQ(l->sent.size(), static_cast<size_t>(PPP_IFQMAXLEN));
}

// ---- CCP watching.

TEST_F(Ppp, ConfigureAckStartsCompressionOnlyWhileCcpIsBeingNegotiated) {
    line* l = attach();
    const bytes opt = {0xf0, 4, 7, 8};
    ASSERT_EQ(set_compress(l, opt, true), 0);
    ASSERT_EQ(set_compress(l, opt, false), 0);
    // One reference for each direction, although both use the same record.
    EXPECT_EQ(rec_comp.comp_refcnt, 2u);

    // Before the daemon opens CCP: nothing starts.
    ASSERT_EQ(write_frame(l, ccp(CCP_CONFACK, 1, opt)), 0);
    receive(l, ccp(CCP_CONFACK, 1, opt));
    run();
    EXPECT_EQ(rec.comp_inits + rec.decomp_inits, 0);
    EXPECT_FALSE(get_int(l, PPPIOCGFLAGS) & (SC_COMP_RUN | SC_DECOMP_RUN));
    EXPECT_EQ(daemon_reads(l).size(), 1u);

    // Open but not yet up is the state in which a Configure-Ack counts.
    ASSERT_EQ(ioctl_int(l, PPPIOCSFLAGS, SC_CCP_OPEN), 0);
    // Too short, or an option longer than the packet: ignored.
    ASSERT_EQ(write_frame(l, ccp(CCP_CONFACK, 2, {0xf0})), 0);
    ASSERT_EQ(write_frame(l, ccp(CCP_CONFACK, 2, {0xf0, 9, 1})), 0);
    run();
    EXPECT_EQ(rec.comp_inits, 0);
    // An Ack going out starts the compressor, one coming in the decompressor.
    ASSERT_EQ(write_frame(l, ccp(CCP_CONFACK, 3, opt)), 0);
    receive(l, ccp(CCP_CONFACK, 3, opt));
    run();
    EXPECT_EQ(rec.comp_inits, 1);
    EXPECT_EQ(rec.decomp_inits, 1);
    EXPECT_EQ(rec.last_options, opt);
    EXPECT_EQ(rec.last_mru, PPP_MTU);
    const int running = SC_COMP_RUN | SC_DECOMP_RUN;
    EXPECT_EQ(get_int(l, PPPIOCGFLAGS) & running, running);
    // The received CCP frames reached the daemon as well.
    EXPECT_EQ(daemon_reads(l).size(), 1u);

    // Once up, a second Ack starts nothing; a Reset-Ack resets.
    ASSERT_EQ(ioctl_int(l, PPPIOCSFLAGS, SC_CCP_OPEN | SC_CCP_UP), 0);
    ASSERT_EQ(write_frame(l, ccp(CCP_CONFACK, 4, opt)), 0);
    ASSERT_EQ(write_frame(l, ccp(CCP_RESETACK, 5, {})), 0);
    receive(l, ccp(CCP_RESETACK, 5, {}));
    run();
    EXPECT_EQ(rec.comp_inits, 1);
    // The Reset-Ack written by the daemon resets the compressor and the received one resets the
    // decompressor, hence one of each.
    EXPECT_EQ(rec.comp_resets, 1);
    EXPECT_EQ(rec.decomp_resets, 1);

    // A Configure-Request in either direction stops both.
    receive(l, ccp(CCP_CONFREQ, 6, opt));
    run();
    EXPECT_EQ(get_int(l, PPPIOCGFLAGS) & (SC_CCP_UP | SC_COMP_RUN | SC_DECOMP_RUN), 0);
    // Closing CCP frees both states and their references.
    ASSERT_EQ(ioctl_int(l, PPPIOCSFLAGS, 0), 0);
    EXPECT_EQ(rec.frees, 2);
    EXPECT_EQ(rec_comp.comp_refcnt, 0u);
    (void)daemon_reads(l);
}

TEST_F(Ppp, DecompressorErrorsHandTheFrameToTheDaemonUntilRecovered) {
    line* l = attach();
    const bytes opt = {0xf0, 2};
    // Not running: a compressed frame goes to the daemon as it came.
    const bytes comp = ppp_header(PPP_COMP) + bytes{1, 2, 3};
    receive(l, comp);
    run();
    EXPECT_EQ(daemon_reads(l), std::vector<bytes>{comp});

    ASSERT_EQ(set_compress(l, opt, false), 0);
    ASSERT_EQ(ioctl_int(l, PPPIOCSFLAGS, SC_CCP_OPEN), 0);
    receive(l, ccp(CCP_CONFACK, 1, opt));
    run();
    ASSERT_EQ(ioctl_int(l, PPPIOCSFLAGS, SC_CCP_OPEN | SC_CCP_UP), 0);
    ASSERT_TRUE(get_int(l, PPPIOCGFLAGS) & SC_DECOMP_RUN);
    (void)daemon_reads(l);

    struct row {
        int result;
        uint32_t flag;
        bool reset_ack_recovers;
    };
    // Both errors stop further decompression and set their own flag. A Reset-Ack clears
    // SC_DC_ERROR but leaves SC_DC_FERROR standing.
    for (const row r : {row{DECOMP_ERROR, SC_DC_ERROR, true}, row{DECOMP_FATALERROR, SC_DC_FERROR, false}}) {
        rec.decomp_result = r.result;
        rec.decompressions = 0;
        receive(l, comp);
        receive(l, comp);  // no second try while out of sync
        run();
        EXPECT_EQ(rec.decompressions, 1);
        EXPECT_EQ(daemon_reads(l), (std::vector<bytes>{comp, comp}));
        EXPECT_TRUE(get_int(l, PPPIOCGFLAGS) & r.flag);
        receive(l, ccp(CCP_RESETACK, 2, {}));
        run();
        (void)daemon_reads(l);
        EXPECT_EQ(bool(get_int(l, PPPIOCGFLAGS) & r.flag), !r.reset_ack_recovers);
    }
    // A fatal error waits for a new Configure-Ack.
    receive(l, ccp(CCP_TERMREQ, 3, {}));
    run();
    receive(l, ccp(CCP_CONFACK, 4, opt));
    run();
    EXPECT_FALSE(get_int(l, PPPIOCGFLAGS) & (SC_DC_ERROR | SC_DC_FERROR));
    (void)daemon_reads(l);
}

// ---- End to end between two units.

TEST_F(Ppp, BsdCompressedTrafficCrossesBetweenTwoUnits) {
    load_bsdcomp = true;  // the first request loads the module
    line* a = attach(100);
    line* b = attach(101);
    pass_all(a);
    pass_all(b);
    // 0x2c is the version in the top three bits (1 << 5 = 0x20) plus the code size 12 (0x0c).
    const bytes opt = {CCP_OPT_BSD_COMPRESS, 3, 0x2c};  // version 1, 12 bits
    ASSERT_EQ(set_compress(a, opt, true), 0);
    EXPECT_EQ(autoloads, std::vector<std::string>{"ppp_bsdcomp"});
    ASSERT_EQ(set_compress(b, opt, false), 0);
    EXPECT_EQ(autoloads.size(), 1u) << "registered now: no second load";
    ASSERT_EQ(ioctl_int(a, PPPIOCSFLAGS, SC_CCP_OPEN | SC_COMP_AC | SC_COMP_PROT), 0);
    ASSERT_EQ(ioctl_int(b, PPPIOCSFLAGS, SC_CCP_OPEN), 0);
    // a's daemon acknowledges b's request: a compresses, b decompresses.
    ASSERT_EQ(write_frame(a, ccp(CCP_CONFACK, 1, opt)), 0);
    run();
    // The same Ack frame starts both ends: a's compressor when it was written and b's decompressor
    // when it arrives here.
    carry(a, b);
    (void)daemon_reads(b);
    // The flags are replaced as a set, so the two header compression bits must be given again or a
    // would lose them.
    ASSERT_EQ(ioctl_int(a, PPPIOCSFLAGS, SC_CCP_OPEN | SC_CCP_UP | SC_COMP_AC | SC_COMP_PROT), 0);
    ASSERT_EQ(ioctl_int(b, PPPIOCSFLAGS, SC_CCP_OPEN | SC_CCP_UP), 0);

    std::vector<bytes> want;
    int compressed = 0;
    for (int i = 0; i < 40; i++) {
        std::string text;
        // The text is 44 bytes long and is repeated at most 25 times, so the largest packet is 20
        // + 1100 = 1120 bytes. From i = 25 the sizes start over with one copy.
        for (int j = 0; j <= i % 25; j++) text += "the quick brown fox jumps over the lazy dog ";  // below the MRU
        const bytes pkt = ipv4(17, bytes(text.begin(), text.end()), 0, uint16_t(i));
        want.push_back(pkt);
        // The cut puts the IP header and ten payload bytes into the first mbuf, so the compressor
        // has to read across an mbuf boundary.
        ASSERT_EQ(send_ip(a, pkt, {30}), 0);
        run();
        // The header is restored first because a sends it shortened; index 3 is then the low
        // protocol byte. Packets that went out uncompressed have 0x21 there.
        for (const bytes& f : a->sent) compressed += restore_header(f)[3] == (PPP_COMP & 0xff);
        // Carried after every packet, in order, so that b's dictionary follows a's step by step.
        carry(a, b);
    }
    const std::vector<bytes> got = drain_pktq(q4);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_GT(compressed, 30);
    // The queue should be empty. A frame found here is one that b passed up instead of turning it
    // back into an IP packet.
    for (const bytes& f : daemon_reads(b)) ADD_FAILURE() << "to the daemon: protocol " << protocol_of(f) << " len " << f.size() << " flags " << std::hex << b->sc->sc_flags;
    EXPECT_EQ(b->ifp()->if_ierrors, 0u);

    struct ifpppcstatsreq cs = {};
    ASSERT_EQ(pppsioctl(a->ifp(), SIOCGPPPCSTATS, &cs), 0);
    EXPECT_GE(cs.stats.c.unc_packets, 40u);
    EXPECT_GT(cs.stats.c.comp_packets, 30u);
    EXPECT_EQ(cs.stats.d.unc_packets, 0u) << "a has no decompressor";
    ASSERT_EQ(pppsioctl(b->ifp(), SIOCGPPPCSTATS, &cs), 0);
    EXPECT_GE(cs.stats.d.unc_packets, 40u);
    EXPECT_EQ(cs.stats.c.unc_packets, 0u) << "b has no compressor";

    // Both units hold the record: it cannot go.
    EXPECT_EQ(ppp_unregister_compressor(&ppp_bsd_compress, 1), EBUSY);
    pppdealloc(a->sc);
    a->sc = nullptr;
    EXPECT_EQ(ppp_unregister_compressor(&ppp_bsd_compress, 1), EBUSY);
    pppdealloc(b->sc);
    b->sc = nullptr;
    // Unregistering also leaves the compressor list as the loading test needs it, where
    // BSD-Compress must not be found.
    EXPECT_EQ(ppp_unregister_compressor(&ppp_bsd_compress, 1), 0);
    EXPECT_EQ(ppp_unregister_compressor(&ppp_bsd_compress, 1), ENOENT);
}

TEST_F(Ppp, VjCompressedTcpCrossesAndLostFramesMakeTheReceiverToss) {
    line* a = attach(100);
    line* b = attach(101);
    pass_all(a);
    pass_all(b);
    ASSERT_EQ(ioctl_int(a, PPPIOCSFLAGS, SC_COMP_TCP | SC_COMP_AC | SC_COMP_PROT), 0);
    std::vector<bytes> segs;
    // Each segment carries 10 bytes and the sequence number advances by 10, so they follow one
    // another without a gap. With the IP id rising by one as well, only small differences are left
    // to send.
    for (uint16_t i = 0; i < 6; i++) segs.push_back(tcp_segment(1000 + 10u * i, 77, "0123456789", uint16_t(50 + i)));
    for (size_t i = 0; i < 4; i++) {
        // Alternately the PPP header goes in front of the IP header in its
        // mbuf, or into an mbuf of its own.
        ASSERT_EQ(send_ip(a, segs[i], {}, i % 2 ? 16 : 0), 0);
        run();
    }
    ASSERT_EQ(a->sent.size(), 4u);
    EXPECT_EQ(a->sent[0][0], PPP_VJC_UNCOMP);  // AC and PFC too
    for (size_t i = 1; i < 4; i++) EXPECT_EQ(a->sent[i][0], PPP_VJC_COMP) << i;
    // The original segment is 50 bytes, 40 of them headers, so a frame below 20 shows that the
    // headers were really compressed.
    EXPECT_LT(a->sent[3].size(), 20u);
    carry(a, b);
    // The whole packets are compared, so the receiver must have rebuilt sequence number, id and IP
    // checksum exactly.
    EXPECT_EQ(drain_pktq(q4), (std::vector<bytes>{segs[0], segs[1], segs[2], segs[3]}));

    // Segment 4 is lost on the line; 5 arrives with the loss mark and is
    // tossed, as its deltas refer to the lost one.
    for (size_t i = 4; i < 6; i++) ASSERT_EQ(send_ip(a, segs[i]), 0);
    run();
    ASSERT_EQ(a->sent.size(), 2u);
    // Only the second frame is delivered, with its loss mark; the first never reaches b.
    receive(b, restore_header(a->sent[1]), true);
    a->sent.clear();
    run();
    EXPECT_TRUE(drain_pktq(q4).empty());
    EXPECT_EQ(b->ifp()->if_ierrors, 1u);
    const struct ppp_stats st = stats_of(b);
    EXPECT_EQ(st.vj.vjs_tossed, 1u);
    EXPECT_EQ(st.vj.vjs_uncompressedin, 1u);
    EXPECT_EQ(st.vj.vjs_compressedin, 4u);  // the tossed one too
    EXPECT_EQ(st.p.ppp_ierrors, 1u);
    // Three of the first four segments were sent compressed, plus the two sent after them.
    EXPECT_EQ(stats_of(a).vj.vjs_compressed, 5u);

    // A receiver refusing VJ counts every VJ frame bad.
    ASSERT_EQ(ioctl_int(b, PPPIOCSFLAGS, SC_REJ_COMP_TCP), 0);
    receive(b, ppp_header(PPP_VJC_UNCOMP) + segs[0]);
    run();
    EXPECT_EQ(b->ifp()->if_ierrors, 2u);
}

TEST_F(Ppp, ReceivedFramesGoToTheirQueues) {
    line* l = attach();
    // Refused until the daemon passes the protocol, without an error.
    receive(l, ppp_header(PPP_IP) + ipv4(17, {1}));
    run();
    EXPECT_TRUE(drain_pktq(q4).empty());
    EXPECT_EQ(l->ifp()->if_ierrors, 0u);
    pass_all(l);
    receive(l, ppp_header(PPP_IP) + ipv4(17, {2}));
    receive(l, ppp_header(PPP_IPV6) + ipv6({3}));
    receive(l, ppp_header(PPP_LCP) + bytes{9, 1, 0, 8, 1, 2, 3, 4});
    run();
    EXPECT_EQ(drain_pktq(q4), (std::vector<bytes>{ipv4(17, {2})}));
    EXPECT_EQ(drain_pktq(q6), (std::vector<bytes>{ipv6({3})}));
    // Only the LCP frame went to the daemon's queue, so the control hook ran once.
    EXPECT_EQ(l->ctlp, 1);
    int n = -1;
    ASSERT_EQ(ioctl(l, FIONREAD, &n), 0);
    // FIONREAD counts frames here, not bytes: the single LCP frame waiting is 12 bytes long.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(daemon_reads(l), (std::vector<bytes>{ppp_header(PPP_LCP) + bytes{9, 1, 0, 8, 1, 2, 3, 4}}));
    EXPECT_EQ(l->ifp()->if_ipackets, 3u);
    // The protocol counter includes the first packet, which was refused because of its mode; the
    // interface counter above leaves it out.
    EXPECT_EQ(stats_of(l).p.ppp_ipackets, 4u);

    // The daemon's queue holds 256 frames; the next is dropped and bad.
    for (int i = 0; i <= PPP_IFQMAXLEN; i++) {
        receive(l, ppp_header(PPP_LCP) + bytes{9, 1, 0, 4});
        run();
    }
    EXPECT_EQ(l->sc->sc_inq.ifq_len, PPP_IFQMAXLEN);
    EXPECT_EQ(l->ifp()->if_iqdrops, 1u);
    EXPECT_EQ(l->ifp()->if_ierrors, 1u);
    (void)daemon_reads(l);

    // A frame lost to a full receive queue makes VJ toss, as a line loss would.
    for (int i = 0; i <= PPP_IFQMAXLEN; i++) receive(l, ppp_header(PPP_LCP) + bytes{9, 1, 0, 4});
    EXPECT_EQ(l->ifp()->if_iqdrops, 2u);
    EXPECT_TRUE(get_int(l, PPPIOCGFLAGS) & SC_VJ_RESET);
    run();
    EXPECT_FALSE(get_int(l, PPPIOCGFLAGS) & SC_VJ_RESET);
    EXPECT_EQ(stats_of(l).vj.vjs_errorin, 1u);  // the decompressor was told
    (void)daemon_reads(l);
}

// ---- Filters.

TEST_F(Ppp, PassFiltersDropAndActiveFiltersDecideIdleTime) {
    line* l = attach();
    pass_all(l);
    // Accepts a frame whose byte 13 (the IP protocol after the PPP
    // header) is UDP.
    auto* prog = low_alloc<struct bpf_instruction>(4);
    // Offset 13 is the four-byte PPP header plus byte 9 of the IP header. A match falls through to
    // the instruction that accepts; anything else skips one instruction and reaches the return of
    // 0, which rejects.
    prog[0] = {BPF_LD | BPF_B | BPF_ABS, 0, 0, 4 + 9};
    prog[1] = {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 17};
    prog[2] = {BPF_RET | BPF_K, 0, 0, 0xffff};
    prog[3] = {BPF_RET | BPF_K, 0, 0, 0};
    struct bpf_filter_program udp_only = {4, uaddr(prog)};
    ASSERT_EQ(ioctl(l, PPPIOCSOPASS, &udp_only), 0);
    ASSERT_EQ(ioctl(l, PPPIOCSIPASS, &udp_only), 0);
    // The caller gets 0 although the packet is dropped: a filter's refusal is no error, and on
    // input it does not count in if_ierrors either.
    ASSERT_EQ(send_ip(l, ipv4(6, {1})), 0);  // silently dropped
    ASSERT_EQ(send_ip(l, ipv4(17, {2})), 0);
    run();
    ASSERT_EQ(l->sent.size(), 1u);
    EXPECT_EQ(l->sent[0], ppp_header(PPP_IP) + ipv4(17, {2}));
    receive(l, ppp_header(PPP_IP) + ipv4(6, {3}));
    receive(l, ppp_header(PPP_IP) + ipv4(17, {4}));
    run();
    EXPECT_EQ(drain_pktq(q4), (std::vector<bytes>{ipv4(17, {4})}));
    EXPECT_EQ(l->ifp()->if_ierrors, 0u);

    // Only UDP counts as activity: TCP keeps the link idle.
    struct bpf_filter_program none = {0, 0};
    ASSERT_EQ(ioctl(l, PPPIOCSOPASS, &none), 0);
    ASSERT_EQ(ioctl(l, PPPIOCSIPASS, &none), 0);
    ASSERT_EQ(ioctl(l, PPPIOCSOACTIVE, &udp_only), 0);
    ASSERT_EQ(ioctl(l, PPPIOCSIACTIVE, &udp_only), 0);
    // The test moves the clock by hand. UDP at t0 + 50 counts as activity, TCP at t0 + 80 does
    // not, so both idle times read 80 - 50 = 30. The clock is put back afterwards, as other tests
    // share it.
    const time_t t0 = time_uptime;
    time_uptime = t0 + 50;
    ASSERT_EQ(send_ip(l, ipv4(17, {5})), 0);
    receive(l, ppp_header(PPP_IP) + ipv4(17, {6}));
    run();
    time_uptime = t0 + 80;
    ASSERT_EQ(send_ip(l, ipv4(6, {7})), 0);
    receive(l, ppp_header(PPP_IP) + ipv4(6, {8}));
    run();
    struct ppp_idle idle = {};
    ASSERT_EQ(ioctl(l, PPPIOCGIDLE, &idle), 0);
    EXPECT_EQ(idle.xmit_idle, 30);
    EXPECT_EQ(idle.recv_idle, 30);
    time_uptime = t0;
    (void)drain_pktq(q4);

    // Records the kernel refuses.
    struct bpf_filter_program too_long = {PPP_FILTER_MAXINSNS + 1, uaddr(prog)};
    EXPECT_EQ(ioctl(l, PPPIOCSOPASS, &too_long), EINVAL);
    prog[3] = {BPF_JMP | BPF_JA, 0, 0, 5};  // jumps past the end
    EXPECT_EQ(ioctl(l, PPPIOCSOPASS, &udp_only), EINVAL);
    struct bpf_filter_program unmapped = {4, 0x800};
    EXPECT_EQ(ioctl(l, PPPIOCSOPASS, &unmapped), EFAULT);
    // The filter commands without a direction are refused; only the separate input and output
    // forms work.
    EXPECT_EQ(ioctl(l, PPPIOCSPASS, &udp_only), EOPNOTSUPP);
    EXPECT_EQ(ioctl(l, PPPIOCSACTIVE, &udp_only), EOPNOTSUPP);
    munmap(prog, 4 * sizeof *prog);
}

// ---- Ioctls.

TEST_F(Ppp, IoctlEdgeValues) {
    line* l = attach();
    struct row {
        u_long cmd;
        int value;
        int error;
    };
    // An MRU outside 128 to 65000 is ignored but still returns 0, which is why the value is read
    // back below. The highest connection id takes -1 to 15, and an unknown command comes back as
    // EPASSTHROUGH.
    const row rows[] = {
        {PPPIOCSMRU, 127, 0},        {PPPIOCSMRU, 65001, 0},    {PPPIOCSMAXCID, -2, EINVAL},
        {PPPIOCSMAXCID, 16, EINVAL}, {PPPIOCSMAXCID, -1, 0},    {PPPIOCSMAXCID, 0, 0},
        {PPPIOCSMAXCID, 15, 0},      {0x8004744bu, 0, EPASSTHROUGH},
    };
    for (const row& r : rows) EXPECT_EQ(ioctl_int(l, r.cmd, r.value), r.error) << std::hex << r.cmd << " " << r.value;
    // Out of range left the unit as it was; in range takes.
    EXPECT_EQ(get_int(l, PPPIOCGMRU), PPP_MTU);
    ASSERT_EQ(ioctl_int(l, PPPIOCSMRU, 128), 0);
    EXPECT_EQ(get_int(l, PPPIOCGMRU), 128);
    ASSERT_EQ(ioctl_int(l, PPPIOCSMRU, 65000), 0);
    EXPECT_EQ(get_int(l, PPPIOCGMRU), 65000);
    EXPECT_EQ(get_int(l, PPPIOCGUNIT), l->sc->sc_unit);

    // The daemon writes only its own bits.
    l->sc->sc_flags = SC_TBUSY | SC_DC_ERROR;
    ASSERT_EQ(ioctl_int(l, PPPIOCSFLAGS, -1), 0);
    EXPECT_EQ(static_cast<uint32_t>(get_int(l, PPPIOCGFLAGS)), SC_MASK | SC_TBUSY | SC_DC_ERROR);
    ASSERT_EQ(ioctl_int(l, PPPIOCSFLAGS, 0), 0);

    // Network-protocol modes: IP and IPv6 only, the four modes only.
    struct npioctl npi = {0x23, NPMODE_PASS};
    EXPECT_EQ(ioctl(l, PPPIOCGNPMODE, &npi), EINVAL);
    npi = {PPP_IPV6, 7};
    EXPECT_EQ(ioctl(l, PPPIOCSNPMODE, &npi), EINVAL);
    npi = {PPP_IPV6, -1};
    ASSERT_EQ(ioctl(l, PPPIOCGNPMODE, &npi), 0);
    EXPECT_EQ(npi.mode, NPMODE_ERROR);

    // Compressor selection.
    EXPECT_EQ(set_compress(l, {0xf0, 1}, true), EINVAL);  // option length below 2
    EXPECT_EQ(set_compress(l, {0xf0}, true), EINVAL);     // no length at all
    // Malformed options are turned down before any module is asked for.
    EXPECT_TRUE(autoloads.empty());
    rec.fail_alloc = true;
    EXPECT_EQ(set_compress(l, {0xf0, 2}, true), ENOBUFS);
    EXPECT_EQ(set_compress(l, {0xf0, 2}, false), ENOBUFS);
    // A failed allocation must not keep its reference, or the record could never be unregistered.
    EXPECT_EQ(rec_comp.comp_refcnt, 0u);
    rec.fail_alloc = false;
    struct ppp_option_data bad = {0x800, 2, 1};
    EXPECT_EQ(ioctl(l, PPPIOCSCOMPRESS, &bad), EFAULT);
}

TEST_F(Ppp, CompressorsAreLoadedByOptionNumber) {
    line* l = attach();
    // The message checked below is printed only with debugging on.
    l->sc->sc_flags = SC_DEBUG;
    struct row {
        uint8_t option;
        const char* module;  // nullptr: none is asked for
    };
    const row rows[] = {
        {CCP_OPT_DEFLATE, "ppp_deflate"},
        {CCP_OPT_DEFLATE_DRAFT, "ppp_deflate"},
        {CCP_OPT_BSD_COMPRESS, "ppp_bsdcomp"},
        {CCP_OPT_MPPE, "ppp_mppe"},
        {99, nullptr},
    };
    for (const row& r : rows) {
        autoloads.clear();
        console.clear();
        // The wrapped loader finds nothing here, so even known option numbers end in EINVAL after
        // their module was requested.
        EXPECT_EQ(set_compress(l, {r.option, 3, 0x2c}, true), EINVAL) << int(r.option);
        EXPECT_EQ(autoloads, r.module ? std::vector<std::string>{r.module} : std::vector<std::string>{});
        char want[64];
        // The bytes are printed in hex and followed by the option length, so option 99 gives [63 3
        // 2c], 3.
        snprintf(want, sizeof want, "ppp0: no compressor for [%x 3 2c], 3\n", r.option);
        EXPECT_EQ(console, want);
    }
}

TEST_F(Ppp, FlagAndFilterCommandsNeedPrivilege) {
    line* l = attach();
    // Acts as an ordinary user until the end of the test, on top of the fixture's root identity.
    // The two reads at the end need no privilege and show that the refused commands changed
    // nothing.
    kauth_test::acting_as user(kauth_test::kUser);
    struct bpf_filter_program none = {0, 0};
    EXPECT_EQ(ioctl_int(l, PPPIOCSFLAGS, SC_COMP_AC), EPERM);
    EXPECT_EQ(ioctl_int(l, PPPIOCSMRU, 600), EPERM);
    EXPECT_EQ(ioctl(l, PPPIOCSOPASS, &none), EPERM);
    EXPECT_EQ(ioctl(l, PPPIOCSIACTIVE, &none), EPERM);
    EXPECT_EQ(ioctl(l, PPPIOCXFERUNIT, nullptr), EPERM);
    EXPECT_EQ(get_int(l, PPPIOCGFLAGS), 0);
    EXPECT_EQ(get_int(l, PPPIOCGMRU), PPP_MTU);
}

TEST_F(Ppp, RawInputRecordComesOldestFirst) {
    line* l = attach();
    for (int i = 0; i < PPP_RAWIN_SIZE; i++) l->sc->sc_rawin.buf[i] = uint8_t(i);
    // The buffer is a ring whose oldest byte is at index 10, so the copy must begin with 10 and,
    // after wrapping, end with 9.
    l->sc->sc_rawin_start = 10;
    l->sc->sc_rawin.count = 63;
    struct ppp_rawin r;
    memset(&r, 0xee, sizeof r);
    ASSERT_EQ(ioctl(l, PPPIOCGRAWIN, &r), 0);
    for (int i = 0; i < PPP_RAWIN_SIZE; i++) EXPECT_EQ(r.buf[i], uint8_t((i + 10) % PPP_RAWIN_SIZE)) << i;
    EXPECT_EQ(r.count, 63);
}

// ---- Units.

TEST_F(Ppp, UnitsAreNumberedLowestFirstAndHandedOver) {
    line* a = attach(100);
    // Leaves a gap in the numbering: unit 3 exists and is free. The next attach takes it, and the
    // one after that gets the lowest unused number, 1.
    ASSERT_EQ(ppp_clone_create(&ppp_cloner, 3), 0);
    EXPECT_EQ(ppp_clone_create(&ppp_cloner, 3), EEXIST);
    // The free unit made by the cloner is taken before a new one is made.
    line* b = attach(101);
    EXPECT_EQ(b->sc->sc_unit, 3);
    line* c = attach(102);
    EXPECT_EQ(c->sc->sc_unit, 1);
    EXPECT_STREQ(c->ifp()->if_xname, "ppp1");
    EXPECT_EQ(ppp_clone_destroy(a->ifp()), EBUSY);

    // a's daemon hands the unit to itself on another line: the same unit
    // comes back with its state, and no one else gets it.
    ASSERT_EQ(ioctl_int(a, PPPIOCSFLAGS, SC_COMP_AC), 0);
    // The unit is reserved for the calling process, so the pid is changed only around the command.
    proc0.p_pid = 77;
    ASSERT_EQ(ioctl(a, PPPIOCXFERUNIT, nullptr), 0);
    proc0.p_pid = 0;
    EXPECT_EQ(a->sc->sc_xfer, 77);
    // Pid 78 is not the one the unit is reserved for, so it must get another.
    line* d = attach(78);
    EXPECT_NE(d->sc, a->sc);
    struct ppp_softc* again = pppalloc(77);
    EXPECT_EQ(again, a->sc);
    EXPECT_EQ(again->sc_xfer, 0);
    EXPECT_EQ(again->sc_flags, SC_COMP_AC);
    // Process 0 never matches a unit that is not being handed over.
    struct ppp_softc* fresh = pppalloc(0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, a->sc);
    // Wrapped in a line so that TearDown gives the unit back. It has no hooks, so nothing may be
    // sent on it.
    auto* e = new line;
    e->sc = fresh;
    fresh->sc_devp = e;
    lines.push_back(e);
}

// ---- Dumps.

TEST_F(Ppp, OutputDumpIsOneHexLineWithoutPapSecrets) {
    line* l = attach();
    l->sc->sc_flags = SC_LOG_OUTPKT;
    ASSERT_EQ(write_frame(l, ppp_header(PPP_LCP) + bytes{0x09, 0x01, 0x00, 0x04}), 0);
    // The four header bytes come before the bar, then the data in groups of four bytes, each
    // followed by a space. The dump appears at the write, before the soft interrupt runs.
    EXPECT_EQ(console, "ppp0 output: ff03c021|09010004 \n");
    console.clear();
    // A long frame stops with '>' inside the line buffer.
    ASSERT_EQ(write_frame(l, ppp_header(PPP_LCP) + bytes(400, 0xab)), 0);
    EXPECT_EQ(console.back(), '\n');
    EXPECT_EQ(console.find("ppp0 output: ff03c021|abab"), 0u);
    EXPECT_EQ(console[console.size() - 2], '>');
    // The prefix and the newline are taken off, so the limit applies to the hex text alone.
    EXPECT_LE(console.size() - strlen("ppp0 output: ") - 1, 387u);
    console.clear();
    // PAP Authenticate-Request: peer name "me", password "hunter2".
    const bytes pap = bytes{0x01, 0x07, 0x00, 15, 2, 'm', 'e', 7} + bytes{'h', 'u', 'n', 't', 'e', 'r', '2'};
    ASSERT_EQ(write_frame(l, ppp_header(PPP_PAP) + pap), 0);
    // The dump stops right after code, id and length, so neither the name nor the password reaches
    // the console.
    EXPECT_EQ(console, std::string("ppp0 output: ff03c023|0107000f>\n"));
    run();
}

}  // namespace
