// libFuzzer target: the state table of a whole filter instance driven by
// a random order of creations, per-packet checks, expiry, flushes and
// resizes, over packets the input shapes.
//
// Input: 12-byte steps.  Byte 0 picks the step (add, check, expire after
// some ticks, flush of a kind, resize, add with wildcard/clone flags);
// the rest shapes one IPv4 or IPv6 packet: protocol, addresses from a
// small pool (so flows meet), ports, TCP flags, sequence and
// acknowledgement numbers, ICMP type and identifier, direction, broadcast.
// After every input the table's chains must agree with its counters and
// the table is emptied again.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/if.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state.h"
#include "netinet/tcp.h"
#include "sys/mbuf.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"

namespace {

// One filter instance serves the whole process: setup() makes it once and later inputs reuse it,
// so each input has to leave its state table empty.
ipf_main_soft* softc;
ipf_rule* rules[3];
// Indexed by direction: 0 is the inbound interface, 1 the outbound one.
struct ifnet ifs[2];

using Bytes = std::vector<uint8_t>;

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

void setup() {
    net_host_setup();
    net_host_random();
    strcpy(ifs[0].if_xname, "in0");
    strcpy(ifs[1].if_xname, "out0");
    if (ipf_load_all() != 0) abort();
    softc = ipf_create_all(nullptr);
    if (softc == nullptr || ipf_init_all(softc) != 0) abort();
    softc->running = 1;
    const uint32_t flags[3] = {FR_PASS | FR_KEEPSTATE, FR_PASS | FR_KEEPSTATE | FR_STSTRICT | FR_LOGFIRST | FR_LOG,
                               FR_PASS | FR_KEEPSTATE | FR_STLOOSE | FR_NEWISN};
    // The reference taken here belongs to the target itself, so with no states left each rule must
    // be back at fr_ref 1; the end of every input checks this.
    for (int i = 0; i < 3; i++) {
        rules[i] = ipf_rule_alloc(0);
        ipf_mutex_init(&rules[i]->fr_lock);
        rules[i]->fr_ref = 1;
        rules[i]->fr_flags = flags[i];
    }
    // A low limit, so that a few adds through this rule are enough to reach it.
    rules[2]->fr_statemax = 4;
    rules[1]->fr_age[1] = 30;  // a rule-based reply queue
}

// One packet from 11 shaping bytes.
Bytes shape(const uint8_t* s) {
    static const uint32_t pool4[4] = {htonl(0xc6336409), htonl(0xc633640a), htonl(0xcb007107), htonl(0xc63364ff)};
    static const uint8_t pool6[3][16] = {
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
        {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    // Bit 7 picks the IP version and bits 0-1 the protocol: 0x82 gives IPv6 with protocol 58, 0x02
    // gives IPv4 with protocol 1.
    const bool v6 = s[0] & 0x80;
    const uint8_t protos[4] = {6, 17, static_cast<uint8_t>(v6 ? 58 : 1), 47};
    const uint8_t proto = protos[s[0] & 3];
    Bytes l4;
    switch (proto) {
        case 6: {
            // s[9] sets both the payload length here and the window below: 0x25 gives 5 payload
            // bytes and a window of 0x250 (592).
            l4.assign(20 + (s[9] & 0x1f), 0);
            put16(&l4[0], static_cast<uint16_t>(1000 + (s[2] & 7)));
            // An odd byte gives port 80, an even one 1000, 1002, 1004 or 1006. Source ports stay
            // within 1000-1007, so only the even choices let another shaped packet run the flow in
            // reverse.
            put16(&l4[2], static_cast<uint16_t>(s[3] & 1 ? 80 : 1000 + (s[3] & 7)));
            // One byte moves the number in steps of 2^24, the other in steps of 256, so both far
            // jumps and near misses are in reach: 1 and 2 give 0x01000200.
            put32(&l4[4], static_cast<uint32_t>(s[5]) << 24 | static_cast<uint32_t>(s[6]) << 8);
            put32(&l4[8], static_cast<uint32_t>(s[7]) << 24 | static_cast<uint32_t>(s[8]) << 8);
            l4[12] = 5 << 4;
            l4[13] = s[4];
            put16(&l4[14], static_cast<uint16_t>(s[9] << 4));
            break;
        }
        case 17:
            l4.assign(8 + (s[9] & 0xf), 0);
            put16(&l4[0], static_cast<uint16_t>(1000 + (s[2] & 7)));
            put16(&l4[2], static_cast<uint16_t>(s[3] & 1 ? 53 : 1000 + (s[3] & 7)));
            put16(&l4[4], static_cast<uint16_t>(l4.size()));
            break;
        case 1:
        case 58:
            l4.assign(20, 0);
            l4[0] = s[4];
            l4[1] = s[5] & 3;
            // Only four identifiers, so that separate ICMP packets often share one.
            put16(&l4[4], static_cast<uint16_t>(s[6] & 3));
            put16(&l4[6], s[7]);
            break;
        default:
            l4.assign(8, 0);
            break;
    }
    Bytes b;
    if (!v6) {
        b.assign(20, 0);
        b[0] = 0x45;
        put16(&b[2], static_cast<uint16_t>(20 + l4.size()));
        b[8] = 64;
        b[9] = proto;
        memcpy(&b[12], &pool4[s[1] & 3], 4);
        memcpy(&b[16], &pool4[(s[1] >> 2) & 3], 4);
    } else {
        b.assign(40, 0);
        b[0] = 0x60;
        // The IPv6 length leaves out the IP header, the IPv4 one above counts it: a bare 20-byte
        // TCP header gives 20 here and 40 there.
        put16(&b[4], static_cast<uint16_t>(l4.size()));
        b[6] = proto;
        b[7] = 64;
        memcpy(&b[8], pool6[(s[1] & 1)], 16);
        // Four values fold onto three addresses, 3 becoming 0. The multicast address can only be a
        // destination, as the source is picked from the first two.
        memcpy(&b[24], pool6[((s[1] >> 1) & 3) % 3], 16);
    }
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

// Owns the packet. pi.pi_mp points at m, so a callee may replace or clear the mbuf and the
// destructor frees whatever is left. For the same reason a Desc must not be copied or moved once
// described.
struct Desc {
    mbuf* m = nullptr;
    ipf_pktinfo pi{};
    ~Desc() {
        if (m != nullptr) m_freem(m);
    }
};

// Returns false when the packet can't be parsed or its mbuf is gone; the caller then skips the
// step, and the destructor still cleans up.
bool describe(Desc& d, const Bytes& b, int out, bool bcast) {
    d.m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (b.size() > MHLEN) m_clget(d.m, MBUF_WAIT);
    memcpy(d.m->m_data, b.data(), b.size());
    d.m->m_len = static_cast<int>(b.size());
    d.m->m_pkthdr.pktlen = static_cast<int>(b.size());
    ipf_pktinfo* fin = &d.pi;
    fin->pi_main_soft = softc;
    fin->pi_ifp = &ifs[out];
    fin->pi_out = out;
    fin->pi_m = d.m;
    fin->pi_mp = &d.m;
    auto* ip = mtod(d.m, struct ip*);
    const int v = b[0] >> 4;
    const int hlen = v == 6 ? 40 : 20;
    fin->pi_ip = ip;
    fin->pi_hlen = static_cast<uint16_t>(hlen);
    fin->pi_v = static_cast<uint8_t>(v);
    fin->pi_dp = reinterpret_cast<char*>(ip) + hlen;
    fin->pi_family = v == 6 ? AF_INET6 : AF_INET;
    if (bcast) fin->pi_flx |= PI_BROADCAST | PI_MBCAST;
    return ipf_makefrip(hlen, ip, fin) == 0 && d.m != nullptr;
}

// Recounts the table from its chains and aborts on any difference from the kept counters. Chains
// of 2, 0 and 1 entries must give 2 buckets in use and 3 active states.
void consistent() {
    auto* softs = ipf_state_softc(softc);
    uint32_t used = 0, total = 0;
    for (uint32_t b = 0; b < softs->ipf_state_size; b++) {
        uint32_t n = 0;
        for (ipf_state_entry* is = softs->ipf_state_table[b]; is != nullptr; is = is->is_hnext) {
            if (is->is_hv != b) abort();
            // A chain that loops back on itself ends in an abort here instead of a hang.
            if (++n > 100000) abort();
        }
        if (n != softs->ipf_state_bucketlen[b]) abort();
        used += n != 0;
        total += n;
    }
    if (used != softs->ipf_state_stats.iss_inuse || total != softs->ipf_state_stats.iss_active) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    // At most 64 steps run, and a tail shorter than 12 bytes is ignored.
    for (size_t at = 0; at + 12 <= size && at < 12 * 64; at += 12) {
        const uint8_t* s = data + at;
        const uint8_t* shape_bytes = s + 1;
        const int out = s[11] & 1;
        // Both bits must be set, so about one byte value in four marks a broadcast.
        const bool bcast = (s[11] & 6) == 6;
        switch (s[0] % 8) {
            case 0:
            case 1:
            case 7: {
                Desc d;
                if (!describe(d, shape(shape_bytes), out, bcast)) break;
                // Bit 5 wins over bit 6: 0x20 and 0x60 pick rule 1, 0x40 rule 2, neither bit rule
                // 0.
                d.pi.pi_fr = rules[s[11] >> 5 & 1 ? 1 : (s[11] >> 6 & 1) ? 2 : 0];
                int flags = 0;
                // Byte 10 also shaped the packet, as s[9] in shape(). Here 0x13 gives 0x300 plus
                // SI_CLONE.
                if (s[0] % 8 == 7) flags = static_cast<int>((s[10] & 0x0f) << 8) | ((s[10] & 0x10) ? SI_CLONE : 0);
                (void)ipf_state_add(softc, &d.pi, nullptr, flags);
                break;
            }
            case 2:
            case 3: {
                Desc d;
                if (!describe(d, shape(shape_bytes), out, bcast)) break;
                uint32_t pass = 0;
                (void)ipf_state_check(&d.pi, &pass);
                break;
            }
            case 4:
                // Moves time on by 0 to 2040 ticks. The clock is never set back, not even between
                // inputs.
                softc->ticks += s[1] * 8u;
                ipf_state_expire(softc);
                break;
            case 5: {
                // The modulus below is written out as 12, so it must change along with this list.
                static const int kinds[] = {0, 1, 2, 5, 8, 10, 11, 30, 31, 600, 3, 12};
                // The flush runs under the write lock taken here, whereas the other steps call in
                // without it.
                rw_enter(&softc->state_table_lock, RW_WRITER);
                (void)ipf_state_flush(softc, kinds[s[1] % 12], s[2] & 1 ? 4 : (s[2] & 2 ? 6 : 0));
                rw_exit(&softc->state_table_lock);
                break;
            }
            case 6: {
                ipf_tunerec rec{};
                strcpy(rec.tr_name, "state_size");
                // Sizes of 1 to 40 buckets keep chains long; 85 gives 6. A refused resize does no
                // harm, as consistent() reads the current size.
                rec.tr_value = 1 + s[1] % 40;
                (void)ipf_ipftune(softc, IPF_TUNE_SET, &rec);
                break;
            }
        }
        consistent();
    }
    rw_enter(&softc->state_table_lock, RW_WRITER);
    (void)ipf_state_flush(softc, 0, 0);
    rw_exit(&softc->state_table_lock);
    consistent();
    auto* softs = ipf_state_softc(softc);
    // Counter and list are tested separately, so an entry still linked but no longer counted is
    // caught too.
    if (softs->ipf_state_stats.iss_active != 0 || softs->ipf_state_list != nullptr) abort();
    for (ipf_rule* r : rules)
        if (r->fr_ref != 1 || r->fr_statecnt != 0) abort();
    // Goes back to a fixed size while the table is empty, so the next input doesn't depend on the
    // resizes of this one.
    ipf_tunerec rec{};
    strcpy(rec.tr_name, "state_size");
    rec.tr_value = 5737;
    (void)ipf_ipftune(softc, IPF_TUNE_SET, &rec);
    return 0;
}
