// libFuzzer target: trains of IPv4 and IPv6 fragments described by the
// filter (ipf_makefrip over real packet bytes) through the fragment
// cache's three caches, with the clock, the lock and the iterators
// interleaved, over a whole filter instance.  After every step the caches
// must be consistent: each list and chain linked both ways and holding the
// same entries, the tails right, the in-use count equal to the entries
// allocated (those on the lists and those only a token still holds) and
// never above "frag_size", and each NAT session's pointer naming a live
// entry of the NAT cache or none.  After each input the caches are
// cleared: nothing stays allocated, every rule reference comes back.
//
// Input: byte 0 sets "frag_size" (1 + b % 24), byte 1 "frag_ttl"
// (1 + b % 16); then steps of 8 bytes:
//   [0] bits 0-2 the kind: 0-2 an IPv4 fragment, 3 an IPv6 fragment,
//       4 the clock advanced by [1] % 8 ticks and the expiry run, 5 and 6
//       one step of the filter or NAT cache iterator, 7 the lock toggled;
//       bit 7 a payload length that is no multiple of 8
//   [1] identification (few values, so that datagrams meet)
//   [2..3] fragment offset in 8-byte units (13 bits), [3] bit 7 more
//       fragments
//   [4] payload length in 8-byte units (% 24)
//   [5] caches the fragment is offered to (bit 0 filter, 1 NAT, 2 IP-id),
//       bit 3 strict fragment checking, bits 4-5 the protocol (UDP, TCP,
//       ICMP, other), bit 6 a second source
//   [6] bit 0 an IPv4 option (record route), bit 1 the fragment marked
//       short
//   [7] NAT session (of four)

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "net/if.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag.h"
#include "netinet/ip_nat.h"
#include "netinet6/ip6.h"
#include "sys/mbuf.h"
#include "sys/rwlock.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"

namespace {

ipf_main_soft* softc;
ipf_frag_soft* softf;
struct ifnet rxif;
ipf_rule* rule;
ipf_nat_session sessions[4];
int token_ctx;
uint8_t* user_rec;  // below 4 GiB: the record's address travels in a 32-bit slot

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fragment cache: %s\n", what);
    abort();
}

struct mbuf* build(const uint8_t* p, size_t n) {
    struct mbuf* top = nullptr;
    struct mbuf** mp = &top;
    size_t at = 0;
    do {
        int len = top == nullptr ? MHLEN : MLEN;
        if (static_cast<size_t>(len) > n - at) len = static_cast<int>(n - at);
        struct mbuf* m = top == nullptr ? m_gethdr(MBUF_WAIT, MT_DATA) : m_get(MBUF_WAIT, MT_DATA);
        memcpy(m->m_data, p + at, static_cast<size_t>(len));
        m->m_len = len;
        at += static_cast<size_t>(len);
        *mp = m;
        mp = &m->m_next;
    } while (at < n);
    top->m_pkthdr.pktlen = static_cast<int>(n);
    return top;
}

bool on_list(ipf_frag_entry* head, const ipf_frag_entry* e) {
    for (ipf_frag_entry* f = head; f != nullptr; f = f->ipfr_next)
        if (f == e) return true;
    return false;
}

// One cache: its list and chains agree; returns its entries.
uint32_t check_cache(ipf_frag_entry*& head, ipf_frag_entry**& tail, ipf_frag_entry** table) {
    uint32_t n = 0;
    ipf_frag_entry** pp = &head;
    for (ipf_frag_entry* e = head; e != nullptr; e = e->ipfr_next) {
        if (e->ipfr_prev != pp) fail("list back link");
        if (e->ipfr_hprev == nullptr || *e->ipfr_hprev != e) fail("chain back link");
        if (e->ipfr_ref < 1) fail("listed entry without its reference");
        pp = &e->ipfr_next;
        if (++n > 10000) fail("list loops");
    }
    if (tail != pp) fail("list tail");
    uint32_t chained = 0;
    for (uint32_t b = 0; b < softf->ipfr_tabsize; b++) {
        ipf_frag_entry** cp = &table[b];
        for (ipf_frag_entry* e = *cp; e != nullptr; cp = &e->ipfr_hnext, e = *cp) {
            if (e->ipfr_hprev != cp) fail("chain links");
            if (!on_list(head, e)) fail("chained entry off the list");
            if (++chained > 10000) fail("chain loops");
        }
    }
    if (chained != n) fail("list and chains hold different entries");
    return n;
}

void check() {
    uint32_t n = 0;
    n += check_cache(softf->ipfr_list, softf->ipfr_tail, softf->ipfr_heads);
    n += check_cache(softf->ipfr_natlist, softf->ipfr_nattail, softf->ipfr_nattab);
    n += check_cache(softf->ipfr_ipidlist, softf->ipfr_ipidtail, softf->ipfr_ipidtab);
    // Entries out of the cache that a token still holds.
    for (ipf_token* t = softc->tokens_head; t != nullptr; t = t->ipt_next) {
        auto* e = static_cast<ipf_frag_entry*>(t->ipt_data);
        if (e != nullptr && e->ipfr_prev == nullptr) n++;
    }
    if (softf->ipfr_stats.ifs_inuse != n) fail("in-use count");
    if (n > static_cast<uint32_t>(softf->frag_size)) fail("above frag_size");
    for (ipf_nat_session& s : sessions)
        if (s.nat_data != nullptr && !on_list(softf->ipfr_natlist, static_cast<ipf_frag_entry*>(s.nat_data)))
            fail("session names a dead entry");
}

void fragment(const uint8_t* s, int v) {
    uint8_t pkt[40 + 8 + 8 + 24 * 8 + 7];
    memset(pkt, 0, sizeof pkt);
    const uint16_t offu = static_cast<uint16_t>((s[2] << 8 | s[3]) & 0x1fff);
    const bool mf = (s[3] & 0x80) != 0;
    const int plen = (s[4] % 24) * 8 + ((s[0] & 0x80) ? 1 + s[4] % 7 : 0);
    static const uint8_t protos[4] = {17, 6, 1, 50};
    const uint8_t proto = protos[(s[5] >> 4) & 3];
    const uint8_t src = (s[5] & 0x40) ? 11 : 10;
    size_t n;
    int hlen;
    if (v == 4) {
        hlen = (s[6] & 1) ? 24 : 20;
        n = static_cast<size_t>(hlen + plen);
        pkt[0] = static_cast<uint8_t>(0x40 | hlen / 4);
        pkt[2] = static_cast<uint8_t>(n >> 8);
        pkt[3] = static_cast<uint8_t>(n);
        pkt[4] = 0;
        pkt[5] = s[1] & 7;
        const uint16_t off = static_cast<uint16_t>(offu | (mf ? 0x2000 : 0));
        pkt[6] = static_cast<uint8_t>(off >> 8);
        pkt[7] = static_cast<uint8_t>(off);
        pkt[8] = 64;
        pkt[9] = proto;
        const uint8_t a[8] = {198, 51, 100, src, 203, 0, 113, 1};
        memcpy(pkt + 12, a, 8);
        if (hlen == 24) {
            pkt[20] = 7;  // record route, room for nothing
            pkt[21] = 3;
            pkt[22] = 4;
            pkt[23] = 0;
        }
    } else {
        hlen = 40;
        n = static_cast<size_t>(48 + plen);
        pkt[0] = 0x60;
        pkt[4] = static_cast<uint8_t>((n - 40) >> 8);
        pkt[5] = static_cast<uint8_t>(n - 40);
        pkt[6] = 44;
        pkt[7] = 64;
        pkt[8] = 0x20;
        pkt[9] = 0x01;
        pkt[10] = 0x0d;
        pkt[11] = 0xb8;
        pkt[23] = src;
        pkt[24] = 0x20;
        pkt[25] = 0x01;
        pkt[26] = 0x0d;
        pkt[27] = 0xb8;
        pkt[39] = 1;
        pkt[40] = proto;
        const uint16_t offlg = static_cast<uint16_t>(offu << 3 | (mf ? 1 : 0));
        pkt[42] = static_cast<uint8_t>(offlg >> 8);
        pkt[43] = static_cast<uint8_t>(offlg);
        pkt[47] = s[1] & 7;
    }
    // Transport bytes, so that a first fragment describes its header.
    for (int i = hlen + (v == 6 ? 8 : 0); i < static_cast<int>(n); i++) pkt[i] = static_cast<uint8_t>(s[7] + i);

    struct mbuf* m = build(pkt, n);
    ipf_pktinfo pi{};
    pi.pi_main_soft = softc;
    pi.pi_ifp = &rxif;
    pi.pi_m = m;
    pi.pi_mp = &m;
    if (ipf_makefrip(hlen, mtod(m, struct ip*), &pi) != 0 || pi.pi_m == nullptr) {
        m_freem(pi.pi_m);
        return;
    }
    if (s[6] & 2) pi.pi_flx |= PI_SHORT;
    pi.pi_fr = rule;
    const uint32_t pass = FR_PASS | FR_KEEPFRAG | ((s[5] & 8) ? 0x100000u : 0);
    if (s[5] & 1) {
        uint32_t got = 0;
        ipf_rule* fr = ipf_frag_known(&pi, &got);
        if (fr != nullptr && fr != rule) fail("a rule the cache was never given");
        if (fr == nullptr) (void)ipf_frag_new(softc, &pi, pass);
        pi.pi_fr = rule;
    }
    if (s[5] & 2) {
        ipf_nat_session* nat = ipf_frag_natknown(&pi);
        if (nat != nullptr && (nat < sessions || nat >= sessions + 4)) fail("a session the cache was never given");
        if (nat == nullptr) (void)ipf_frag_natnew(softc, &pi, pass, &sessions[s[7] & 3]);
    }
    if (s[5] & 4) {
        uint32_t id = ipf_frag_ipidknown(&pi);
        if (id == 0xffffffffu && pi.pi_off == 0) (void)ipf_frag_ipidnew(&pi, s[7]);
        else if (id != 0xffffffffu && id > 0xff) fail("an identification the cache was never given");
    }
    m_freem(pi.pi_m);
}

void iterate(int type) {
    ipf_token* t = ipf_token_find(softc, type, 0, &token_ctx);
    if (t == nullptr) {
        // A completed walk: its token goes, the next starts afresh.
        (void)ipf_token_del(softc, type, 0, &token_ctx);
        return;
    }
    struct ipf_genericiter it = {static_cast<uint32_t>(type), 1,
                                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user_rec))};
    if (type == IPFTOKEN_FRAG)
        (void)ipf_frag_pkt_next(softc, t, &it);
    else
        (void)ipf_frag_nat_next(softc, t, &it);
    rw_guard g(&softc->tokens_lock, RW_WRITER);
    (void)ipf_token_deref(softc, t);
}

void setup() {
    net_host_setup();
    if (ipf_frag_main_load() != 0) abort();
    softc = ipf_create_all(nullptr);
    if (softc == nullptr || ipf_init_all(softc) != 0) abort();
    softc->running = 1;
    softf = static_cast<ipf_frag_soft*>(softc->frag_soft);
    void* u = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (u == MAP_FAILED) abort();
    user_rec = static_cast<uint8_t*>(u);
    rule = ipf_rule_alloc(0);
    ipf_mutex_init(&rule->fr_lock);
    rule->fr_ref = 1;
    rule->fr_flags = FR_PASS | FR_KEEPFRAG;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 2 || size > 2 + 8 * 400) return 0;
    (void)ipf_frag_soft_fini(softc, softf);
    softf->frag_size = 1 + data[0] % 24;
    softf->frag_ttl = 1 + data[1] % 16;
    memset(&softf->ipfr_stats, 0, sizeof softf->ipfr_stats);
    if (ipf_frag_soft_init(softc, softf) != 0) abort();
    softc->ticks = 0xfffffff0u;  // the clock wraps during longer inputs
    for (size_t at = 2; at + 8 <= size; at += 8) {
        const uint8_t* s = data + at;
        switch (s[0] & 7) {
            case 0:
            case 1:
            case 2: fragment(s, 4); break;
            case 3: fragment(s, 6); break;
            case 4:
                softc->ticks += s[1] % 8;
                ipf_frag_expire(softc);
                break;
            case 5: iterate(IPFTOKEN_FRAG); break;
            case 6: iterate(IPFTOKEN_NATFRAG); break;
            case 7: ipf_frag_setlock(softf, softf->ipfr_lock ? 0 : 1); break;
        }
        check();
    }
    ipf_token_flush(softc);
    ipf_frag_setlock(softf, 0);
    ipf_frag_clear(softc);
    check();
    if (softf->ipfr_stats.ifs_inuse != 0) fail("entries left after clearing");
    if (rule->fr_ref != 1) fail("rule references not given back");
    for (ipf_nat_session& s : sessions)
        if (s.nat_data != nullptr) fail("a session still names an entry");
    return 0;
}
