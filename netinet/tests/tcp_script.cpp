// The segment-script harness of netinet/tests/tcp_script.h.

#include "netinet/tests/tcp_script.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/route.h"
#include "net/tests/if_etest.h"
#include "net/tests/socket_setup.h"
#include "netinet/if_inarp.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_timer.h"
#include "sys/clock_intr.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace tcp_script {

// Counts TCP frames dropped by parse for a wrong IP or TCP checksum or an impossible data offset.
// A repeated wire_up clears it.
int bad_checksums;

namespace {

const uint8_t kPeerMac[6] = {0x02, 0x00, 0x5e, 0x00, 0x53, 0x21};
// Null until wire_up has succeeded in full, which is also how a later call knows that the wire is
// there.
struct ifnet* etest;

// Only the low 16 bits of v are stored, which put32 relies on for its lower half.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

// The ones'-complement sum of len bytes, added to sum (not folded).
uint32_t sum_of(const uint8_t* p, size_t len, uint32_t sum = 0) {
    for (size_t i = 0; i < len; i++) sum += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    return sum;
}
// Adding the carries can produce another carry, hence the loop: 0x2ffff gives 0x10001 and then 2.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}
// The TCP checksum's sum over the pseudo-header and the segment tcp.
uint32_t tcp_sum(uint32_t src, uint32_t dst, const uint8_t* tcp, size_t len) {
    uint8_t ph[12];
    put32(ph, src);
    put32(ph + 4, dst);
    ph[8] = 0;
    ph[9] = IPPROTO_TCP;
    put16(ph + 10, static_cast<uint32_t>(len));
    return sum_of(tcp, len, sum_of(ph, sizeof ph));
}

const uint8_t* our_mac() { return reinterpret_cast<const uint8_t*>(CLLADDR(etest->if_sadl)); }

// Writes a header from the peer's address and returns its length, so callers can place the network
// header behind it.
size_t ether_head(uint8_t* f, const uint8_t* dst, uint16_t type) {
    memcpy(f, dst, 6);
    memcpy(f + 6, kPeerMac, 6);
    put16(f + 12, type);
    return 14;
}

// Hands a frame up as the NIC would: the buffer word aligned, so the
// network header sits at 2 mod 4.
void receive(const uint8_t* frame, size_t len) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // Rounding the data pointer up can skip three bytes, so the frame and those three must fit the
    // header mbuf; otherwise a cluster is attached.
    if (len + 3 > MHLEN) m_clget(m, MBUF_WAIT);
    m->m_data = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(m->m_data) + 3) & ~uintptr_t{3});
    memcpy(m->m_data, frame, len);
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(len);
    m->m_pkthdr.rcvif = etest;
    // The input routine runs at network interrupt level, as it would when called from a driver,
    // and takes over the mbuf.
    const int s = splnet();
    etest->if_input(etest, m);
    splx(s);
}

// The sender's hardware and protocol addresses, at offsets 8 and 14 of the request, come back as
// the target's at 18 and 24. The reply is padded with zeros to 60 bytes, the shortest Ethernet
// frame without its check sequence.
void answer_arp(const uint8_t* req) {
    uint8_t r[60] = {};
    uint8_t* a = r + ether_head(r, our_mac(), ETHERTYPE_ARP);
    put16(a, 1);
    put16(a + 2, ETHERTYPE_IP);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, ARPOP_REPLY);
    memcpy(a + 8, kPeerMac, 6);
    put32(a + 14, kPeer);
    memcpy(a + 18, req + 8, 6);
    memcpy(a + 24, req + 14, 4);
    receive(r, sizeof r);
}

// Takes addresses in host order and makes the request without a socket, straight to the interface.
int addr_request(struct ifnet* ifp, uint32_t a, uint32_t mask, uint32_t brd) {
    auto sin = [](uint32_t v) {
        struct sockaddr_in s = {};
        s.sin_length = sizeof s;
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(v);
        return s;
    };
    struct in_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = sin(a);
    r.mask = sin(mask);
    r.dstaddr = sin(brd);
    return in_control(nullptr, SIOCAIFADDR, &r, ifp);
}

// Parses a kept frame; true for a TCP segment from us to the far end (its
// checksums checked).  ARP requests for the far end are answered.
bool parse(struct mbuf* m, segment* out) {
    // The buffer is static, so parse must not be entered twice at once. It has room for the
    // longest IP and TCP headers and a full data array; longer frames are passed over.
    static uint8_t f[14 + 60 + 60 + sizeof out->data];
    const size_t len = static_cast<size_t>(m->m_pkthdr.pktlen);
    if (len < 14 || len > sizeof f) return false;
    m_copydata(m, 0, static_cast<int>(len), f);
    const uint8_t* l3 = f + 14;
    if (get16(f + 12) == ETHERTYPE_ARP) {
        // An ARP packet for IPv4 over Ethernet is 28 bytes, so with the link header at least 42
        // are needed before the target address is read.
        if (len >= 42 && get16(l3 + 6) == ARPOP_REQUEST && get32(l3 + 24) == kPeer) answer_arp(l3);
        return false;
    }
    if (get16(f + 12) != ETHERTYPE_IP || len < 14 + 20) return false;
    const size_t hl = static_cast<size_t>(l3[0] & 0xf) * 4;
    const size_t iplen = get16(l3 + 2);
    const uint32_t dst = get32(l3 + 16);
    // Segments to the whole /24 of the remote peer count as well as those to the near peer. The
    // frame may be longer than the IP length because of Ethernet padding, but not shorter.
    if (l3[9] != IPPROTO_TCP || (dst != kPeer && (dst & 0xffffff00u) != (kRemotePeer & 0xffffff00u)) || hl < 20 ||
        14 + iplen > len || iplen < hl + 20)
        return false;
    const uint8_t* th = l3 + hl;
    const size_t tlen = iplen - hl;
    const size_t off = static_cast<size_t>(th[12] >> 4) * 4;
    // Summed with the checksum field included, an intact header or segment folds to 0xffff. The
    // offset check shares the counter, as such a header could not be read either.
    if (fold(sum_of(l3, hl)) != 0xffff || fold(tcp_sum(get32(l3 + 12), dst, th, tlen)) != 0xffff ||
        off < 20 || off > tlen) {
        bad_checksums++;
        return false;
    }
    *out = segment{};
    out->ttl = l3[8];
    out->df = (get16(l3 + 6) & 0x4000) != 0;
    out->far = dst;
    out->sport = get16(th);
    out->dport = get16(th + 2);
    out->seq = get32(th + 4);
    out->ack = get32(th + 8);
    out->flags = th[13];
    out->win = get16(th + 14);
    out->urp = get16(th + 18);
    out->optlen = off - 20;
    memcpy(out->opts, th + 20, out->optlen);
    // Data beyond the array is cut off, and len then gives the kept bytes rather than the length
    // on the wire.
    out->len = tlen - off < sizeof out->data ? tlen - off : sizeof out->data;
    memcpy(out->data, th + off, out->len);
    return true;
}

}  // namespace

const uint8_t* segment::option(uint8_t kind) const {
    // Walks kind by kind: a NOP is a single byte, and other kinds are skipped by their length
    // byte. After two NOPs, kind 8 is found at index 2. A length below 2 ends the search, since a
    // zero would keep the loop in place for ever.
    for (size_t i = 0; i < optlen;) {
        if (opts[i] == TCPOPT_EOL) break;
        if (opts[i] == TCPOPT_NOP) {
            i++;
            continue;
        }
        if (opts[i] == kind) return &opts[i];
        if (i + 1 >= optlen || opts[i + 1] < 2) break;
        i += opts[i + 1];
    }
    return nullptr;
}

bool wire_up() {
    // Setup is done once; later calls only drop leftover frames and clear the checksum count, so
    // each script starts with a quiet wire.
    if (etest != nullptr) {
        flush();
        bad_checksums = 0;
        return true;
    }
    socket_test_setup();
    if_etest_attach();
    if (ifunit("etest1") == nullptr && if_clone_create("etest1") != 0) return false;
    struct ifnet* ifp = ifunit("etest1");
    if (ifp == nullptr || if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)) != 0) return false;
    if (addr_request(ifp, kLocal, 0xffffff00u, 0xc63364ffu) != 0) return false;
    etest_keep(ifp, 256);
    // Set only after every step has worked, so a failed call does not leave the wire marked as
    // ready.
    etest = ifp;
    // Frames sent during the two seconds after the address is configured are thrown away by the
    // flush, so they do not turn up in a script.
    pass_ticks(2 * hz);
    flush();
    return true;
}

struct ifnet* wire() { return etest; }

bool route_remote() {
    static bool done;
    // Only a success is remembered; after a failure the next call tries again.
    if (done) return true;
    auto sin = [](uint32_t v) {
        struct sockaddr_in s = {};
        s.sin_length = sizeof s;
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(v);
        return s;
    };
    // The route leads through the near peer, so segments for the remote net leave on the same
    // wire, where parse accepts them by their destination.
    const struct sockaddr_in dst = sin(kRemotePeer & 0xffffff00u), gw = sin(kPeer), mask = sin(0xffffff00u);
    // The routing table is changed with the network stack's lock held and at its soft interrupt
    // level; both are undone in reverse order.
    mutex_enter(softnet_lock);
    const int s = splsoftnet();
    const int error = rtrequest(RTM_ADD, reinterpret_cast<const struct sockaddr*>(&dst),
                                reinterpret_cast<const struct sockaddr*>(&gw),
                                reinterpret_cast<const struct sockaddr*>(&mask), RTF_GATEWAY | RTF_STATIC, nullptr);
    splx(s);
    mutex_exit(softnet_lock);
    done = error == 0;
    return done;
}

void pass_ticks(int ticks) {
    while (ticks > 0) {
        // Long waits are cut into sleeps of at most 100 seconds: 250 * hz becomes 100, 100 and 50.
        // Zero or fewer ticks return at once.
        const int n = ticks > 100 * hz ? 100 * hz : ticks;
        (void)kpause("tcpscr", false, n, nullptr);
        ticks -= n;
    }
}

// The frames are freed without being parsed, so ARP requests among them get no answer.
void flush() {
    while (struct mbuf* m = etest_take(etest)) m_freem(m);
}

void inject(const segment& s) {
    static uint8_t f[14 + 20 + 60 + sizeof s.data];
    // The header length must be a multiple of four: 10 bytes of options take 12, which makes the
    // offset 32 and its byte 0x80.
    const size_t off = 20 + ((s.optlen + 3) & ~size_t{3});
    const size_t tlen = off + s.len;
    size_t at = ether_head(f, our_mac(), ETHERTYPE_IP);
    uint8_t* ip = f + at;
    // The buffer still holds the last segment. Clearing both headers gives zero checksum fields to
    // sum over and turns the option padding into end-of-options bytes.
    memset(ip, 0, 20 + off);
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint32_t>(20 + tlen));
    put16(ip + 4, 0x4242);
    ip[8] = 64;
    ip[9] = IPPROTO_TCP;
    // A zero far address means the near peer.
    const uint32_t src = s.far != 0 ? s.far : kPeer;
    put32(ip + 12, src);
    put32(ip + 16, kLocal);
    put16(ip + 10, static_cast<uint16_t>(~fold(sum_of(ip, 20))));
    uint8_t* th = ip + 20;
    put16(th, s.sport);
    put16(th + 2, s.dport);
    put32(th + 4, s.seq);
    put32(th + 8, s.ack);
    th[12] = static_cast<uint8_t>((off / 4) << 4);
    th[13] = s.flags;
    put16(th + 14, s.win);
    put16(th + 18, s.urp);
    memcpy(th + 20, s.opts, s.optlen);
    memcpy(th + off, s.data, s.len);
    // The checksum comes last because it covers the ports, options and data written above.
    put16(th + 16, static_cast<uint16_t>(~fold(tcp_sum(src, kLocal, th, tlen))));
    size_t flen = at + 20 + tlen;
    // Short frames are padded to the Ethernet minimum. The IP length stays as it was, so the
    // padding is not taken for data.
    if (flen < 60) {
        memset(f + flen, 0, 60 - flen);
        flen = 60;
    }
    receive(f, flen);
}

// The segment given is one our side sent, so its ports are quoted unchanged; the error itself
// comes from the near peer. The frame is 70 bytes long and needs no padding.
void inject_icmp(uint8_t type, uint8_t code, const segment& seg, uint16_t nextmtu) {
    uint8_t f[14 + 20 + 8 + 20 + 8] = {};
    size_t at = ether_head(f, our_mac(), ETHERTYPE_IP);
    uint8_t* ip = f + at;
    ip[0] = 0x45;
    put16(ip + 2, 20 + 8 + 20 + 8);
    ip[8] = 64;
    ip[9] = IPPROTO_ICMP;
    put32(ip + 12, kPeer);
    put32(ip + 16, kLocal);
    put16(ip + 10, static_cast<uint16_t>(~fold(sum_of(ip, 20))));
    uint8_t* icmp = ip + 20;
    icmp[0] = type;
    icmp[1] = code;
    put16(icmp + 6, nextmtu);
    // The quoted datagram as our side sent it: header, then the ports and
    // the sequence number.
    uint8_t* q = icmp + 8;
    q[0] = 0x45;
    // The quoted length is that of the whole datagram, although only the first 8 bytes of its TCP
    // header follow.
    put16(q + 2, static_cast<uint32_t>(20 + 20 + seg.optlen + seg.len));
    if (seg.df) put16(q + 6, 0x4000);
    q[8] = seg.ttl;
    q[9] = IPPROTO_TCP;
    put32(q + 12, kLocal);
    put32(q + 16, kPeer);
    put16(q + 10, static_cast<uint16_t>(~fold(sum_of(q, 20))));
    put16(q + 20, seg.sport);
    put16(q + 22, seg.dport);
    put32(q + 24, seg.seq);
    // Covers the 8 byte ICMP header and the 28 quoted bytes, so it is computed after the quote is
    // complete, its own IP checksum included.
    put16(icmp + 2, static_cast<uint16_t>(~fold(sum_of(icmp, 8 + 20 + 8))));
    receive(f, sizeof f);
}

bool next_sent(segment* out, int ticks) {
    // Looking in steps of a few ticks finds the same frames within the
    // same deadline (they wait in the kept queue) with fewer wake-ups.
    for (int waited = 0;;) {
        // The queue is looked at before the deadline, so a call with zero ticks still finds a
        // frame that is already waiting. Parsing here also answers ARP requests, without which the
        // held segment would not be sent.
        while (struct mbuf* m = etest_take(etest)) {
            const bool tcp = parse(m, out);
            m_freem(m);
            if (tcp) return true;
        }
        if (waited >= ticks) return false;
        // The last step is cut to fit the deadline: 12 ticks pass as 5, 5 and 2.
        const int step = ticks - waited < 5 ? ticks - waited : 5;
        pass_ticks(step);
        waited += step;
    }
}

namespace {

void describe(int i, const char* what, const segment* got) {
    if (got == nullptr) {
        printf("# step %d: %s\n", i, what);
        return;
    }
    printf("# step %d: %s (got flags 0x%x seq %u ack %u win %u len %u)\n", i, what, got->flags,
           static_cast<unsigned>(got->seq), static_cast<unsigned>(got->ack), got->win, static_cast<unsigned>(got->len));
}

}  // namespace

namespace {

// The next segment of this connection: what earlier connections still
// send (their resets, retransmissions) is passed over.
bool next_of(const conn& c, segment* out, int ticks) {
    for (;;) {
        // The time spent on a foreign segment is taken off what is left, so such traffic cannot
        // extend the deadline. At zero the loop still goes through the frames already queued.
        const int t0 = hardclock_ticks;
        if (!next_sent(out, ticks)) return false;
        if (out->sport == c.local_port && out->dport == c.peer_port && out->far == c.peer_addr) return true;
        ticks -= hardclock_ticks - t0;
        if (ticks < 0) ticks = 0;
    }
}

}  // namespace

// Returns -1 when all steps pass, or else the index of the failed step, after which no further
// step is run. last receives the segment of the latest expect step, also when it differs; it is
// left alone if none came.
int run(conn& c, const step* steps, int n, segment* last) {
    static segment got;
    for (int i = 0; i < n; i++) {
        const step& st = steps[i];
        switch (st.what) {
        case op::send: {
            static segment s;
            s = segment{};
            s.sport = c.peer_port;
            s.dport = c.local_port;
            s.far = c.peer_addr;
            s.seq = c.peer_iss + st.seq;
            // Script numbers are relative to each side's initial sequence number: with peer_iss
            // 1000, seq 1 goes out as 1001. Without the ACK flag the field is zero.
            s.ack = (st.flags & TH_ACK) != 0 ? c.our_iss + st.ack : 0;
            s.flags = st.flags;
            s.win = st.win == kAnyWin ? 65535 : st.win;
            if (st.opts != nullptr) {
                memcpy(s.opts, st.opts, st.optlen);
                s.optlen = st.optlen;
            }
            if (st.data != nullptr) {
                // The data is a C string, so it cannot contain a zero byte.
                s.len = strlen(st.data);
                memcpy(s.data, st.data, s.len);
            }
            inject(s);
            break;
        }
        case op::expect: {
            if (!next_of(c, &got, st.ticks)) {
                describe(i, "no segment sent", nullptr);
                KT_EXPECT_TRUE(false);
                return i;
            }
            // Our initial number is learned once, from the first SYN expected, so the sequence
            // check below holds by itself for that segment. Later steps are measured against it,
            // and a retransmitted SYN must carry the same number.
            if ((st.flags & TH_SYN) != 0 && !c.our_iss_known) {
                c.our_iss = got.seq - st.seq;
                c.our_iss_known = true;
            }
            const size_t dlen = st.data != nullptr ? strlen(st.data) : 0;
            // The flags must match exactly, not merely include those wanted. The acknowledgement
            // is compared only if the ACK flag is wanted, and the window as it stands in the
            // header, without scaling.
            bool ok = got.flags == st.flags &&
                      got.seq == c.our_iss + st.seq && got.len == dlen &&
                      (dlen == 0 || memcmp(got.data, st.data, dlen) == 0) &&
                      ((st.flags & TH_ACK) == 0 || got.ack == c.peer_iss + st.ack) &&
                      (st.win == kAnyWin || got.win == st.win);
            if (!ok) {
                describe(i, "segment differs", &got);
                printf("#   wanted flags 0x%x seq %u ack %u len %u\n", st.flags, static_cast<unsigned>(c.our_iss + st.seq),
                       static_cast<unsigned>(c.peer_iss + st.ack), static_cast<unsigned>(dlen));
                KT_EXPECT_TRUE(ok);
                if (last != nullptr) *last = got;
                return i;
            }
            if (last != nullptr) *last = got;
            break;
        }
        case op::expect_none:
            // A pass takes the full number of ticks, since only the deadline shows that nothing
            // was sent.
            if (next_of(c, &got, st.ticks)) {
                describe(i, "a segment was sent", &got);
                KT_EXPECT_TRUE(false);
                return i;
            }
            break;
        case op::wait:
            pass_ticks(st.ticks);
            break;
        case op::slow_tick: {
            const uint32_t now = tcp_now;
            // Stops at the first change of tcp_now and gives up one tick after a full slow-timer
            // period. The n here counts ticks and hides the number of steps.
            for (int n = 0; n <= hz / PR_SLOWHZ && tcp_now == now; n++) pass_ticks(1);
            break;
        }
        }
    }
    return -1;
}

}  // namespace tcp_script
