// The proxies' test world and its doubles of the NAT and state modules.
#include "netinet/tests/ip_pxy_world.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "netinet/udp.h"
#include "sys/endian.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace pxy_test {

// The one active world that the doubles below reach, since the NAT and state signatures they stand
// behind have no room for it. It is set by world_up and null again after world_down, so packets,
// sessions and doubles that use it belong between the two.
World* g_world = nullptr;

size_t World::count(Call::Kind k) const {
    size_t n = 0;
    for (const Call& c : calls) n += c.kind == k;
    return n;
}

// Walks backwards so the newest match wins. With three calls the index tests run 2, 1, 0, and an
// empty list ends before any access. The result points into the calls vector, so a later double
// that records a call may invalidate it; read it or copy it first.
const Call* World::last(Call::Kind k) const {
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i].kind == k) return &calls[i];
    return nullptr;
}

// The world must outlive its use, because g_world and the queues refer to the caller's object.
// Call this before nat_session or Pkt, which read the softc and queues through g_world.
void world_up(World* w) {
    g_world = w;
    w->softc = static_cast<ipf_main_soft*>(calloc(1, sizeof(ipf_main_soft)));
    w->softn = static_cast<ipf_nat_soft*>(calloc(1, sizeof(ipf_nat_soft)));
    w->softs = static_cast<ipf_state_soft*>(calloc(1, sizeof(ipf_state_soft)));
    // Code under test starts from the softc alone, so both contexts must hang off it before a
    // proxy is called.
    w->softc->nat_soft = w->softn;
    w->softc->state_soft = w->softs;
    w->softc->ticks = 1000;
    mutex_init(&w->softc->queue_lock, MUTEX_DEFAULT, SPL_NONE);
    rw_init(&w->softc->nat_table_lock);
    rw_init(&w->softc->state_table_lock);
    ipf_mutex_init(&w->softn->ipf_nat_new);
    ipf_queue_init(&w->natq, 240);
    ipf_queue_init(&w->stateq, 240);
}

// Tears down in dependency order: entries leave their queues before they are freed, and the queues
// are destroyed after that, while the contexts holding the user queue lists go last. The vectors
// are not emptied, so their pointers are stale afterwards and the next test needs a fresh World.
void world_down(World* w) {
    for (ipf_nat_session* nat : w->sessions) {
        if (nat->nat_tqe.qe_queue != nullptr) ipf_deletequeueentry(&nat->nat_tqe);
        // Set for sessions from nat_session, which own their rule. Sessions from the NAT double
        // keep it null, and their rules are released elsewhere.
        if (nat->nat_ptr != nullptr) kern_free(nat->nat_ptr);
        kern_free(nat);
    }
    for (ipf_state_entry* is : w->states) {
        if (is->is_sti.qe_queue != nullptr) ipf_deletequeueentry(&is->is_sti);
        kern_free(is);
    }
    // Holds the rules from ipf_nat_rule_alloc. A rule that a session owns through nat_ptr must not
    // be listed here as well, or it would be freed twice.
    for (ipf_nat_rule* np : w->rules) kern_free(np);
    ipf_queue_destroy(&w->natq);
    ipf_queue_destroy(&w->stateq);
    while (ipf_timeoutqueue* q = w->softs->ipf_state_usertq) {
        // The list head moves on before the queue is destroyed and freed, because tq_next lives
        // inside the memory being released.
        w->softs->ipf_state_usertq = q->tq_next;
        ipf_queue_destroy(q);
        kmem_free(q, sizeof(*q));
    }
    while (ipf_timeoutqueue* q = w->softn->ipf_nat_utqe) {
        w->softn->ipf_nat_utqe = q->tq_next;
        ipf_queue_destroy(q);
        kmem_free(q, sizeof(*q));
    }
    free(w->softs);
    free(w->softn);
    free(w->softc);
    g_world = nullptr;
}

uint32_t addr(const char* dotted) {
    unsigned a, b, c, d;
    sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    return htonl(a << 24 | b << 16 | c << 8 | d);
}

// Ports are given in host order and stored in network order. The session joins both natq and the
// world's list, so world_down unlinks and frees it; callers must not free it themselves.
ipf_nat_session* nat_session(int dir, int proto, const char* osrc, const char* odst, const char* nsrc, const char* ndst,
                         uint16_t osport, uint16_t odport, uint16_t nsport, uint16_t ndport) {
    auto* nat = static_cast<ipf_nat_session*>(kern_malloc(sizeof(ipf_nat_session), M_ZEROFILL));
    nat->nat_dir = dir;
    nat->nat_v[0] = nat->nat_v[1] = 4;
    nat->nat_pr[0] = nat->nat_pr[1] = proto;
    nat->nat_osrc.i6[0] = addr(osrc);
    nat->nat_odst.i6[0] = addr(odst);
    nat->nat_nsrc.i6[0] = addr(nsrc);
    nat->nat_ndst.i6[0] = addr(ndst);
    nat->nat_osport = htons(osport);
    nat->nat_odport = htons(odport);
    nat->nat_nsport = htons(nsport);
    nat->nat_ndport = htons(ndport);
    ipf_mutex_init(&nat->nat_lock);
    // Allocated directly rather than through ipf_nat_rule_alloc, which would also put it on the
    // world's rules list. The extra 8 bytes hold the interface name.
    auto* np = static_cast<ipf_nat_rule*>(kern_malloc(ipf_nat_rule_allocsize(8), M_ZEROFILL));
    np->in_size = IPF_NAT_RULE_WIRE_SIZE + 8;
    np->in_namelen = 8;
    // The literal has six letters, one written NUL and the implicit one, which makes exactly the 8
    // bytes copied. Both in_ifnames entries are offset 0, the start of this name.
    memcpy(np->in_names, "tulip0\0", 8);
    np->in_ifnames[0] = np->in_ifnames[1] = 0;
    // An outbound session gets a map rule and any other direction a redirect rule.
    // ipf_proxy_rule_rev reads this kind to choose the opposite one.
    np->in_redir = dir == NAT_OUTBOUND ? NAT_MAP : NAT_REDIRECT;
    np->in_flags = proto == IPPROTO_TCP ? IPN_TCP : IPN_UDP;
    np->in_use = 1;
    np->in_pr[0] = np->in_pr[1] = proto;
    np->in_plabel = 0;
    // Any non-null proxy: what the binder's template step must put back.
    np->in_apr = reinterpret_cast<ipf_proxy*>(&g_world->natq);
    nat->nat_ptr = np;
    ipf_queueappend(g_world->softc->ticks, &nat->nat_tqe, &g_world->natq, nat);
    g_world->sessions.push_back(nat);
    return nat;
}

namespace {

// Stores the high byte first, whatever the host's byte order: 0x1234 becomes 12 34. The vector
// must already reach past off + 1, as nothing here grows it.
void put16(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}

// Adds big-endian 16-bit words without folding, so a sum can be carried on through s. An odd last
// byte counts as the high half of a word padded with zero: bytes 01 02 03 give 0x0102 + 0x0300 =
// 0x0402. A part that is continued must have even length, or the words would shift.
uint32_t sum(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}
// Brings the carries back into the low 16 bits until none are left, then complements. For example
// 0x1fffe becomes 0xfffe + 1 = 0xffff, and the result is 0.
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// Expects l4 to start with its complete header, with the checksum field still zero, because that
// field is included in the sum. The total length is 20 plus l4, so a TCP header with 10 payload
// bytes gives 50.
Bytes ip_packet(const char* src, const char* dst, uint8_t p, const Bytes& l4) {
    Bytes b(20, 0);
    b[0] = 0x45;
    put16(b, 2, static_cast<uint16_t>(20 + l4.size()));
    put16(b, 4, 0x1234);
    b[8] = 64;
    b[9] = p;
    uint32_t s = addr(src), d = addr(dst);
    memcpy(&b[12], &s, 4);
    memcpy(&b[16], &d, 4);
    // Must follow the writes to the other header fields, and its own two bytes must still be zero
    // while they are summed.
    put16(b, 10, fold(sum(b.data(), 20)));
    b.insert(b.end(), l4.begin(), l4.end());
    // Layer-4 checksum over the pseudo header.
    uint32_t ps = sum(&b[12], 8) + p + static_cast<uint32_t>(l4.size());
    // Offset of the checksum in the whole packet: 20 + 16 for TCP and 20 + 6 for UDP. Every
    // protocol other than TCP is treated like UDP here.
    const size_t at = p == IPPROTO_TCP ? 36 : 26;
    uint16_t c = fold(sum(&b[20], l4.size(), ps));
    // In UDP over IPv4 a zero checksum field means that none was computed, so a computed zero is
    // sent as its one's complement equal, 0xffff.
    if (p == IPPROTO_UDP && c == 0) c = 0xffff;
    put16(b, at, c);
    return b;
}

}  // namespace

Bytes tcp_packet(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                 uint8_t flags, const Bytes& payload) {
    Bytes t(20, 0);
    put16(t, 0, sport);
    put16(t, 2, dport);
    put16(t, 4, static_cast<uint16_t>(seq >> 16));
    put16(t, 6, static_cast<uint16_t>(seq));
    put16(t, 8, static_cast<uint16_t>(ack >> 16));
    put16(t, 10, static_cast<uint16_t>(ack));
    // The data offset counts 32-bit words in the upper four bits: 5 words are the 20 header bytes,
    // with no options. A payload therefore starts at byte 40 of the packet.
    t[12] = 5 << 4;
    t[13] = flags;
    put16(t, 14, 8192);
    t.insert(t.end(), payload.begin(), payload.end());
    return ip_packet(src, dst, IPPROTO_TCP, t);
}

Bytes udp_packet(const char* src, const char* dst, uint16_t sport, uint16_t dport, const Bytes& payload) {
    Bytes u(8, 0);
    put16(u, 0, sport);
    put16(u, 2, dport);
    // The UDP length includes its own 8-byte header, so a 5-byte payload gives 13.
    put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    return ip_packet(src, dst, IPPROTO_UDP, u);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Describes the packet by reading its headers straight from the first mbuf, so a split must leave
// them there: 20 IP bytes plus the layer-4 header. A split at or beyond the packet's end acts like
// 0. With 60 bytes and a split of 45, the mbufs hold 45 and 15. Each part must fit in one cluster.
Pkt::Pkt(const Bytes& b, int out, size_t split) {
    const size_t first = split != 0 && split < b.size() ? split : b.size();
    m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    m_clget(m, MBUF_NOWAIT);
    memcpy(m->m_data, b.data(), first);
    m->m_len = static_cast<int>(first);
    // Only the first mbuf carries the length of the whole chain, while each m_len covers its own
    // part.
    m->m_pkthdr.pktlen = static_cast<int>(b.size());
    if (first < b.size()) {
        struct mbuf* n = m_get(MBUF_NOWAIT, MT_DATA);
        m_clget(n, MBUF_NOWAIT);
        memcpy(n->m_data, b.data() + first, b.size() - first);
        n->m_len = static_cast<int>(b.size() - first);
        m->m_next = n;
    }
    auto* ip = mtod(m, struct ip*);
    fin.pi_main_soft = g_world->softc;
    fin.pi_out = out;
    fin.pi_m = m;
    // Points at the member itself, so when a callee replaces the head of the chain, bytes() and
    // the destructor see the new one. This address is also why a Pkt must not be copied.
    fin.pi_mp = &m;
    fin.pi_ip = ip;
    fin.pi_v = 4;
    fin.pi_p = ip->ip_p;
    fin.pi_hlen = static_cast<uint16_t>(ip->ip_hl << 2);
    fin.pi_plen = ntohs(ip->ip_len);
    fin.pi_dlen = fin.pi_plen - fin.pi_hlen;
    fin.pi_src.i6[0] = ip->ip_src.s_addr;
    fin.pi_dst.i6[0] = ip->ip_dst.s_addr;
    fin.pi_family = AF_INET;
    fin.pi_flx = PI_TCPUDP;
    uint8_t* l4 = reinterpret_cast<uint8_t*>(ip) + fin.pi_hlen;
    fin.pi_dp = l4;
    // Ports are kept in host order, source first and destination second: bytes 00 15 become 21.
    // The lookup doubles match on the second one.
    fin.pi_data[0] = static_cast<uint32_t>(l4[0] << 8 | l4[1]);
    fin.pi_data[1] = static_cast<uint32_t>(l4[2] << 8 | l4[3]);
    if (fin.pi_p == IPPROTO_TCP) fin.pi_tcpf = l4[13];
}

Pkt::~Pkt() {
    // Frees the whole chain. The pointer is null if a callee consumed the packet and cleared it
    // through pi_mp.
    if (m != nullptr) m_freem(m);
}

// Gathers the chain into one flat vector, so the result doesn't depend on where the packet was
// split or on how a proxy resized it.
Bytes Pkt::bytes() const {
    Bytes b(mbufchainlen(m));
    m_copydata(m, 0, static_cast<int>(b.size()), b.data());
    return b;
}

int run_python(const std::string& script, const std::vector<std::string>& args, std::string* out) {
    std::string cmd = std::string(PXY_PYTHON) + " " + script;
    // The quotes keep an argument with spaces in one piece when popen hands the line to the shell.
    for (const std::string& a : args) cmd += " '" + a + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[512];
    std::string o;
    while (fgets(buf, sizeof(buf), f) != nullptr) o += buf;
    if (out != nullptr) *out = o;
    // Waits for the child to end and returns its wait status: zero means success, but an exit code
    // of 1 usually reads as 256. The output has to be read to its end first, so that the child
    // can't block on a full pipe.
    return pclose(f);
}

// Hands the packets over as text, one line per packet with two hex digits per byte, so 45 00
// becomes "4500". An empty result means agreement; trouble in running the check also comes back as
// text, so one comparison with "" covers both.
std::string scapy_check(const std::vector<Bytes>& pkts) {
    char path[] = "/tmp/pxy_check_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "no temporary file";
    std::string hex;
    for (const Bytes& p : pkts) {
        for (uint8_t c : p) {
            char h[3];
            snprintf(h, sizeof(h), "%02x", c);
            hex += h;
        }
        hex += "\n";
    }
    if (write(fd, hex.data(), hex.size()) != static_cast<ssize_t>(hex.size())) {
        close(fd);
        return "short write";
    }
    close(fd);
    std::string out;
    const int rc = run_python(PXY_CHECKER, {path}, &out);
    // The path can go now because run_python returns after the checker has ended.
    unlink(path);
    if (rc != 0) return "checker failed (" + std::to_string(rc) + "): " + out;
    return out;
}

// Reads big-endian, the reverse of put16. The caller makes sure that off + 1 lies within the
// vector.
uint16_t get16(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }
uint32_t get32(const Bytes& b, size_t off) {
    return static_cast<uint32_t>(get16(b, off)) << 16 | get16(b, off + 2);
}

}  // namespace pxy_test

using namespace pxy_test;

// ---- doubles of the filter core

// The frame's allocator over kern_malloc, so that the failure injection of
// the host build reaches the proxies' allocations.
bool (*ipf_proxy_alloc_fails)(size_t size) = nullptr;
// Memory comes back zeroed, and the request may not sleep, so callers must be ready for null.
void* ipf_proxy_zalloc(size_t size) { return kern_malloc(size, M_NONBLOCK | M_ZEROFILL); }
void ipf_proxy_kfree(void* p, size_t) { kern_free(p); }

void ipf_mutex_init(kmutex_t* m) { mutex_init(m, MUTEX_DEFAULT, IPF_MUTEX_IPL); }

u_int mbufchainlen(const struct mbuf* m) {
    u_int n = 0;
    for (; m != nullptr; m = m->m_next) n += static_cast<u_int>(m->m_len);
    return n;
}

// ---- doubles of NAT

namespace {

// Copies the probe by value, so what the caller changes later does not alter the record. The
// layer-4 bytes are copied separately because pi_dp in the copied description still points at the
// caller's memory. With a null fin the packet fields stay zero.
Call record(Call::Kind k, const ipf_pktinfo* fin) {
    Call c{};
    c.kind = k;
    if (fin != nullptr) {
        c.fi = *fin;
        if (fin->pi_dp != nullptr) memcpy(c.l4, fin->pi_dp, sizeof(c.l4));
        c.ip_len = ntohs(fin->pi_ip->ip_len);
        c.ip_p = fin->pi_ip->ip_p;
        c.ip_src = fin->pi_ip->ip_src.s_addr;
        c.ip_dst = fin->pi_ip->ip_dst.s_addr;
    }
    return c;
}

// Picks the answer for both IPv4 lookups: a set lookup_result wins, then the switch can turn
// matching off, then the earliest successful NAT_ADD with the same protocol and destination port
// is used. After an add for TCP port 2021, a TCP probe to 2021 finds that session whatever its
// addresses are.
ipf_nat_session* made_for(uint32_t p, uint32_t dport) {
    if (g_world->lookup_result != nullptr) return g_world->lookup_result;
    if (!g_world->lookup_finds_made) return nullptr;
    for (const Call& c : g_world->calls)
        if (c.kind == Call::NAT_ADD && c.fi.pi_p == p && c.fi.pi_data[1] == dport && c.obj != nullptr)
            return static_cast<ipf_nat_session*>(c.obj);
    return nullptr;
}

ipf_nat_session* nat_add(ipf_pktinfo* fin, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags, int dir) {
    Call c = record(Call::NAT_ADD, fin);
    c.np = np;
    c.flags = flags;
    c.dir = dir;
    ipf_nat_session* nat = nullptr;
    // A forced failure is still recorded below, with a null obj, so a test can count the attempt
    // while made_for passes over it.
    if (!g_world->fail_nat_add) {
        nat = static_cast<ipf_nat_session*>(kern_malloc(sizeof(ipf_nat_session), M_ZEROFILL));
        nat->nat_dir = dir;
        // No translation is worked out: both address pairs are the probe's own.
        nat->nat_osrc = nat->nat_nsrc = fin->pi_src;
        nat->nat_odst = nat->nat_ndst = fin->pi_dst;
        ipf_mutex_init(&nat->nat_lock);
        ipf_queueappend(g_world->softc->ticks, &nat->nat_tqe, &g_world->natq, nat);
        g_world->sessions.push_back(nat);
        if (natsave != nullptr) {
            *natsave = nat;
            // The back pointer lets ipf_nat_setpending clear the caller's saved pointer later. The
            // second reference stands for that saved pointer and is dropped at the same time.
            nat->nat_me = natsave;
            nat->nat_ref = 2;
        }
        if (np != nullptr) np->in_use++;
    }
    c.obj = nat;
    g_world->calls.push_back(c);
    return nat;
}

}  // namespace

ipf_nat_session* ipf_nat_add(ipf_pktinfo* fin, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags,
                             int direction) {
    return nat_add(fin, np, natsave, flags, direction);
}
ipf_nat_session* ipf_nat6_add(ipf_pktinfo* fin, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags,
                              int direction) {
    return nat_add(fin, np, natsave, flags, direction);
}

ipf_nat_session* ipf_nat_outlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, struct in_addr src,
                                   struct in_addr dst) {
    // The addresses are recorded for the test to inspect and play no part in choosing the answer.
    Call c = record(Call::OUTLOOKUP, fin);
    c.flags = flags;
    c.p = p;
    c.a1 = src.s_addr;
    c.a2 = dst.s_addr;
    c.obj = made_for(p, fin->pi_data[1]);
    g_world->calls.push_back(c);
    return static_cast<ipf_nat_session*>(c.obj);
}

ipf_nat_session* ipf_nat_inlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, struct in_addr src,
                                  struct in_addr mapdst) {
    Call c = record(Call::INLOOKUP, fin);
    c.flags = flags;
    c.p = p;
    c.a1 = src.s_addr;
    c.a2 = mapdst.s_addr;
    c.obj = made_for(p, fin->pi_data[1]);
    g_world->calls.push_back(c);
    return static_cast<ipf_nat_session*>(c.obj);
}

// The IPv6 lookups find nothing and leave no record, so count() doesn't show them.
ipf_nat_session* ipf_nat6_outlookup(ipf_pktinfo*, uint32_t, uint32_t, const ipf_addr*, const ipf_addr*) {
    return nullptr;
}
ipf_nat_session* ipf_nat6_inlookup(ipf_pktinfo*, uint32_t, uint32_t, const ipf_addr*, const ipf_addr*) {
    return nullptr;
}

uint16_t* ipf_nat_proto(ipf_pktinfo*, ipf_nat_session*, uint32_t) { return nullptr; }
void ipf_nat_update(ipf_pktinfo*, ipf_nat_session*) {}

void ipf_nat_setpending(ipf_main_soft*, ipf_nat_session* nat) {
    Call c = record(Call::NAT_PENDING, nullptr);
    c.obj = nat;
    g_world->calls.push_back(c);
    // Unhooks the saved pointer once and drops its reference, taking a session from nat_add from 2
    // to 1. A second call finds nat_me null and just records. The session stays in the world's
    // list, and its memory lasts until world_down.
    if (nat->nat_me != nullptr) {
        *nat->nat_me = nullptr;
        nat->nat_me = nullptr;
        nat->nat_ref--;
    }
}

// Records the rule and its flags as they are at this moment, then clears the caller's pointer. The
// use count is untouched and nothing is freed, so a test can still examine the rule through the
// recorded np. The pointer passed in must refer to a rule.
void ipf_nat_rule_deref(ipf_main_soft*, ipf_nat_rule** inp) {
    Call c = record(Call::RULE_DEREF, nullptr);
    c.np = *inp;
    c.flags = (*inp)->in_flags;
    g_world->calls.push_back(c);
    *inp = nullptr;
}

ipf_nat_rule* ipf_nat_rule_alloc(uint32_t namelen, bool) {
    auto* np = static_cast<ipf_nat_rule*>(kern_malloc(ipf_nat_rule_allocsize(namelen), M_NONBLOCK | M_ZEROFILL));
    // The world owns the rule from here on, so proxies and tests must not free it.
    if (np != nullptr) g_world->rules.push_back(np);
    return np;
}

ipf_timeoutqueue* ipf_nat_add_tq(ipf_main_soft* softc, int seconds) {
    // The queue is put on the list that world_down empties, so the caller has no cleanup to do.
    return ipf_addtimeoutqueue(softc, &g_world->softn->ipf_nat_utqe, static_cast<u_int>(seconds));
}

ipf_nat_rule* ipf_proxy_rule_rev(ipf_nat_session* nat) {
    ipf_nat_rule* np = ipf_nat_rule_alloc(0, true);
    if (np == nullptr) return nullptr;
    np->in_use = 1;
    // Turns the direction of the session's rule around: a redirect gives a map, and a map or a
    // session without a rule gives a redirect.
    np->in_redir = nat->nat_ptr != nullptr && nat->nat_ptr->in_redir == NAT_REDIRECT ? NAT_MAP : NAT_REDIRECT;
    return np;
}

// ---- doubles of the state table

int ipf_state_add(ipf_main_soft*, ipf_pktinfo* fin, ipf_state_entry** stsave, int flags) {
    // The probe is copied before PI_STATE is set below, so the record shows the flags as the
    // caller passed them.
    Call c = record(Call::STATE_ADD, fin);
    c.flags = static_cast<uint32_t>(flags);
    if (g_world->fail_state_add) {
        g_world->calls.push_back(c);
        return -1;
    }
    // As the table does: a description that made an entry is marked, and
    // the table refuses to make a second one from it.
    if (fin != nullptr && (fin->pi_flx & PI_STATE)) {
        g_world->calls.push_back(c);
        return -1;
    }
    // Marks the caller's own description, so a proxy that wants a second entry has to use another
    // description or clear the flag first.
    if (fin != nullptr) fin->pi_flx |= PI_STATE;
    auto* is = static_cast<ipf_state_entry*>(kern_malloc(sizeof(ipf_state_entry), M_ZEROFILL));
    ipf_queueappend(g_world->softc->ticks, &is->is_sti, &g_world->stateq, is);
    g_world->states.push_back(is);
    if (stsave != nullptr) {
        *stsave = is;
        // Lets ipf_state_setpending clear the caller's pointer when the entry is retired.
        is->is_me = stsave;
    }
    c.obj = is;
    g_world->calls.push_back(c);
    return 0;
}

ipf_timeoutqueue* ipf_state_add_tq(ipf_main_soft* softc, int seconds) {
    return ipf_addtimeoutqueue(softc, &g_world->softs->ipf_state_usertq, static_cast<u_int>(seconds));
}

// Answers that no entry exists, even after ipf_state_add made one, so callers take their path for
// a new entry. The probe is recorded all the same.
ipf_state_entry* ipf_state_lookup(ipf_pktinfo* fin, tcphdr*, ipf_timeoutqueue**) {
    Call c = record(Call::STATE_LOOKUP, fin);
    g_world->calls.push_back(c);
    return nullptr;
}

void ipf_state_setpending(ipf_main_soft*, ipf_state_entry* is) {
    Call c = record(Call::STATE_PENDING, nullptr);
    c.obj = is;
    g_world->calls.push_back(c);
    // As with NAT sessions, the saved pointer is cleared once and the entry itself lives until
    // world_down.
    if (is->is_me != nullptr) {
        *is->is_me = nullptr;
        is->is_me = nullptr;
    }
}
