// The host lower driver of the synchronous PPP engine; see sppp_harness.h.

#include "net/tests/sppp_harness.h"

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "net/tests/net_host_setup.h"
#include "sys/cons.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

namespace sppp_test {

namespace {

// Wraps the engine in a simulated network interface, so a test can push frames in, let virtual
// time pass and read back what comes out. Building a harness sets the host up if no other is
// alive, then registers the interface and attaches the engine. Frames go through input_raw into
// the engine; drain moves its output to a pending list, from which take and take_cp remove frames.
// Nested harnesses share the packet queues, the console text and the stdout capture, so the count
// of live harnesses decides who builds and who dismantles them.
std::string console;
void capture_putc(dev_t, int c) {
    if (c != '\r') console.push_back(static_cast<char>(c));
}
int no_getc(dev_t) { return -1; }
void no_pollc(dev_t, int) {}
struct consdev capture_cons = {nullptr, nullptr, no_getc, capture_putc, no_pollc, nullptr, nullptr, nullptr, 0, 0};

// Does nothing on purpose: packets stay queued until the test collects them through drain_q.
void no_handler(void*) {}

int capturing;  // live harnesses

// The static flag outlasts single harnesses, so these steps run once per process while the other
// host setup is repeated by each outermost harness.
void interfaces_up() {
    static bool once;
    if (once) return;
    once = true;
    sysctl_init();
    ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
}

std::vector<bytes> drain_q(pktqueue_t* q) {
    std::vector<bytes> out;
    while (struct mbuf* m = pktq_dequeue(q)) {
        out.push_back(bytes_of(m));
        m_freem(m);
    }
    return out;
}

}  // namespace

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
// The length field counts its own four header bytes: three bytes of data give 7.
bytes cp_bytes(uint8_t code, uint8_t id, const bytes& data) {
    return bytes{code, id} + be16(static_cast<uint16_t>(4 + data.size())) + data;
}
bytes opt(uint8_t type, const bytes& value) {
    return bytes{type, static_cast<uint8_t>(2 + value.size())} + value;
}

cpacket parse_cp(const frame& f) {
    cpacket c;
    const bytes& p = f.payload;
    if (p.size() < 4) return c;
    c.code = p[0];
    c.id = p[1];
    c.len = static_cast<uint16_t>(p[2] << 8 | p[3]);
    // The smaller of the length field and the payload wins. A field of 200 in a 12-byte payload
    // yields 8 data bytes; a field below 4 leaves data empty.
    size_t end = c.len < p.size() ? c.len : p.size();
    if (end > 4) c.data.assign(p.begin() + 4, p.begin() + static_cast<long>(end));
    return c;
}

// The caller owns the returned chain. A cluster is attached just for unchunked data above MHLEN,
// so a chunk size has to fit a plain mbuf.
struct mbuf* mbuf_of(const bytes& b, int chunk) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    if (chunk <= 0 && b.size() > MHLEN) m_clget(m, MBUF_WAIT);
    struct mbuf* tail = m;
    size_t off = 0;
    const size_t first = chunk > 0 ? static_cast<size_t>(chunk) : b.size();
    size_t n = std::min(first, b.size());
    memcpy(mtod(m, uint8_t*), b.data(), n);
    m->m_len = static_cast<int>(n);
    off = n;
    while (off < b.size()) {
        struct mbuf* x = m_get(MBUF_WAIT, MT_DATA);
        // Twenty bytes with a chunk of 7 end up in buffers of 7, 7 and 6.
        n = std::min(static_cast<size_t>(chunk), b.size() - off);
        memcpy(mtod(x, uint8_t*), b.data() + off, n);
        x->m_len = static_cast<int>(n);
        tail->m_next = x;
        tail = x;
        off += n;
    }
    m->m_pkthdr.pktlen = static_cast<int>(b.size());
    return m;
}

bytes bytes_of(const struct mbuf* m) {
    bytes out;
    for (; m != nullptr; m = m->m_next) out.insert(out.end(), mtod(m, const uint8_t*), mtod(m, const uint8_t*) + m->m_len);
    return out;
}

harness::harness(uint32_t flags, int mtu, const char* name) {
    // Harnesses may nest (two interfaces); the outermost sets the host up
    // and owns the protocol queues and the capture.
    outer_ = capturing++ == 0;
    if (outer_) {
        net_host_setup();
        net_host_random();
        interfaces_up();
        host::softints_enable(true);
        ip_pktq = pktq_create(256, no_handler, nullptr);
        ip6_pktq = pktq_create(256, no_handler, nullptr);
        console.clear();
        cn_tab = &capture_cons;
        // The kernel's printf is the host library's: its text is on stdout.
        fflush(stdout);
        ::testing::internal::CaptureStdout();
    }
    q4_ = ip_pktq;
    q6_ = ip6_pktq;
    // Taken after the shared setup and before the interface exists; the destructor compares
    // against it.
    mbufs_at_start_ = pool_cache_outstanding(mb_cache);

    rec_ = new lower{};
    memset(&rec_->sp, 0, sizeof rec_->sp);
    struct ifnet* ifp = &rec_->sp.pp_if;
    if_initname(ifp, name, 0);
    ifp->if_softc = rec_;
    ifp->if_mtu = static_cast<uint64_t>(mtu);
    ifp->if_flags = IFF_POINTOPOINT | IFF_MULTICAST;
    ifp->if_start = [](struct ifnet* i) { static_cast<lower*>(i->if_softc)->if_starts++; };
    if_attach(ifp);
    rec_->sp.pp_flags = flags;
    sppp_attach(ifp);
    // This cast, like those of the next three hooks, works because sp is the first member of
    // lower. The start routine above goes through if_softc instead.
    rec_->sp.pp_tls = [](struct sppp* s) { reinterpret_cast<lower*>(s)->link_starts++; };
    rec_->sp.pp_tlf = [](struct sppp* s) { reinterpret_cast<lower*>(s)->link_finishes++; };
    rec_->sp.pp_con = [](struct sppp* s) { reinterpret_cast<lower*>(s)->connected++; };
    rec_->sp.pp_chg = [](struct sppp* s, int phase) { reinterpret_cast<lower*>(s)->phase_changes.push_back(phase); };
    ifp->if_flags |= IFF_UP;
}

harness::~harness() {
    struct ifnet* ifp = &rec_->sp.pp_if;
    sppp_flush(ifp);
    sppp_detach(ifp);
    if_detach(ifp);
    // The queues go with the last live harness, after its interface is detached and while its
    // record still exists.
    if (--capturing == 0) {
        (void)drain_q(q4_);
        (void)drain_q(q6_);
        pktq_destroy(q4_);
        pktq_destroy(q6_);
        ip_pktq = ip6_pktq = nullptr;
        host::softints_reset();
        cn_tab = nullptr;
        fflush(stdout);
        const std::string rest = ::testing::internal::GetCapturedStdout();
        fputs(rest.c_str(), stdout);
    }
    delete rec_;
    if (outer_) {
        // Checked by the outermost harness alone, after the queues are emptied, since packets
        // waiting there would count as outstanding.
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_at_start_) << "mbufs leaked";
    }
}

bytes harness::header(uint16_t proto) const {
    const uint32_t f = rec_->sp.pp_flags;
    if (f & PP_NOFRAMING) return be16(proto);
    if (f & PP_CISCO) return bytes{CISCO_UNICAST, 0} + be16(proto);
    return bytes{PPP_ALLSTATIONS, PPP_UI} + be16(proto);
}

void harness::input_raw(const bytes& raw) {
    struct mbuf* m = mbuf_of(raw);
    m->m_pkthdr.rcvif = ifp();
    sppp_input(ifp(), m);
}

void harness::input(uint16_t proto, const bytes& payload) { input_raw(header(proto) + payload); }

std::vector<frame> harness::drain() {
    while (struct mbuf* m = sppp_dequeue(ifp())) {
        frame f;
        f.raw = bytes_of(m);
        m_freem(m);
        // A frame shorter than its header is still recorded, but with raw alone filled in.
        size_t hl = (rec_->sp.pp_flags & PP_NOFRAMING) ? 2 : 4;
        if (f.raw.size() >= hl) {
            if (hl == 4) {
                f.addr = f.raw[0];
                f.ctrl = f.raw[1];
            }
            f.proto = static_cast<uint16_t>(f.raw[hl - 2] << 8 | f.raw[hl - 1]);
            f.payload.assign(f.raw.begin() + static_cast<long>(hl), f.raw.end());
        }
        pending_.push_back(std::move(f));
    }
    // Returns a copy and keeps the list, so repeated calls show earlier frames again until take or
    // take_cp removes them.
    return pending_;
}

std::vector<frame> harness::take() {
    drain();
    std::vector<frame> out;
    out.swap(pending_);
    return out;
}

// Frames of other protocols stay pending in their order. With LCP, IPCP, LCP pending, asking for
// LCP returns two packets and leaves the IPCP frame for a later call.
std::vector<cpacket> harness::take_cp(uint16_t proto) {
    drain();
    std::vector<cpacket> out;
    std::vector<frame> rest;
    for (frame& f : pending_) {
        if (f.proto == proto)
            out.push_back(parse_cp(f));
        else
            rest.push_back(std::move(f));
    }
    pending_.swap(rest);
    return out;
}

void harness::advance_ticks(int ticks) { host::clock_advance(ticks); }

void harness::advance_secs(int secs) {
    for (int i = 0; i < secs; i++) {
        // The uptime moves before the callouts fire, so a timer running in this second already
        // reads the new value.
        time_uptime = time_uptime + 1;
        host::clock_advance(hz);
    }
}

std::vector<bytes> harness::ip4() { return drain_q(q4_); }
std::vector<bytes> harness::ip6() { return drain_q(q6_); }

std::string harness::printed() {
    fflush(stdout);
    // Reading the capture ends it, so it is started again below before the console text is
    // appended.
    std::string s = ::testing::internal::GetCapturedStdout();
    // Passed on: the capture also holds the test framework's own messages.
    fputs(s.c_str(), stdout);
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    s += console;
    console.clear();
    return s;
}

}  // namespace sppp_test
