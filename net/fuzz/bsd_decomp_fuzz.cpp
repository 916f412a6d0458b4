// BSD-Compress's receiver on arbitrary packets: compressed packets (with
// the sequence number taken as given or made the expected one) and packets
// fed in uncompressed, in any order; and packets compressed by a second
// sender and decoded by its receiver, which must give them back unchanged.
// Every mbuf made must come back, and output never exceeds the MRU.
//
// Input: a byte choosing the code size (9 + b % 7), a byte choosing the MRU,
// then records {flags, length, bytes}: flags & 3 = 0 decompress, 1 feed in
// uncompressed, 2 round trip through the second pair; flags & 4 writes the
// expected sequence number into a compressed packet.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/ppp-comp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

extern struct compressor ppp_bsd_compress;

// Host doubles of what the compressor takes from the kernel: mbufs whose
// storage sits beside them, and the allocator.
namespace {
struct held {
    struct mbuf m;
    size_t size;
    alignas(8) char buf[MCLBYTES];
};
long live;

struct mbuf* make(int flags, size_t size) {
    auto* h = static_cast<held*>(calloc(1, sizeof(held)));
    h->size = size;
    h->m.m_data = h->buf;
    h->m.m_flags = static_cast<uint32_t>(flags);
    live++;
    return &h->m;
}
}  // namespace

struct mbuf* m_get(int, int) { return make(0, MLEN); }
struct mbuf* m_gethdr(int, int) { return make(M_PKTHDR, MHLEN); }
struct mbuf* m_getcl(int, int, int flags) { return make(flags, MCLBYTES); }
int M_TRAILINGSPACE(const struct mbuf* m) {
    auto* h = reinterpret_cast<const held*>(m);
    return static_cast<int>(h->buf + h->size - (m->m_data + m->m_len));
}
void m_freem(struct mbuf* m) {
    while (m != nullptr) {
        struct mbuf* n = m->m_next;
        free(m);
        live--;
        m = n;
    }
}
extern "C" void* kern_malloc(size_t size, int flags) {
    return (flags & M_ZEROFILL) ? calloc(1, size) : malloc(size);
}
extern "C" void kern_free(void* p) { free(p); }
extern "C" int ppp_register_compressor(struct compressor*, int) { return 0; }
extern "C" int ppp_unregister_compressor(struct compressor*, int) { return 0; }

namespace {

struct mbuf* chain(const uint8_t* p, size_t n, size_t cut) {
    struct mbuf* m = make(M_PKTHDR, MCLBYTES);
    size_t first = cut < n ? cut : n;
    if (first > 0) memcpy(m->m_data, p, first);
    m->m_len = static_cast<int>(first);
    if (first < n) {
        struct mbuf* t = make(0, MCLBYTES);
        memcpy(t->m_data, p + first, n - first);
        t->m_len = static_cast<int>(n - first);
        m->m_next = t;
    }
    m->m_pkthdr.pktlen = static_cast<int>(n);
    return m;
}

std::vector<uint8_t> flat(const struct mbuf* m) {
    std::vector<uint8_t> b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const long live0 = live;
    uint8_t opt[3] = {21, 3, static_cast<uint8_t>(0x20 | (9 + data[0] % 7))};
    const int mru = 4 + data[1] * 8;
    const struct compressor& c = ppp_bsd_compress;
    void* rx = c.decomp_alloc(opt, 3);
    void* tx2 = c.comp_alloc(opt, 3);
    void* rx2 = c.decomp_alloc(opt, 3);
    if (!c.decomp_init(rx, opt, 3, 0, 0, mru, 0) || !c.comp_init(tx2, opt, 3, 0, 0, 0) ||
        !c.decomp_init(rx2, opt, 3, 0, 0, 1500, 0))
        abort();
    uint16_t seq = 0;
    size_t at = 2;
    while (at + 2 <= size) {
        const uint8_t flags = data[at];
        size_t n = data[at + 1] * 8u + (flags >> 3);
        at += 2;
        if (n > size - at) n = size - at;
        std::vector<uint8_t> pkt(data + at, data + at + n);
        at += n;
        const size_t cut = n ? flags % (n + 1) : 0;
        if ((flags & 3) == 0) {
            if ((flags & 4) && n >= 6) {
                pkt[4] = static_cast<uint8_t>(seq >> 8);
                pkt[5] = static_cast<uint8_t>(seq);
            }
            struct mbuf* in = chain(pkt.data(), n, cut);
            struct mbuf* out = nullptr;
            int r = c.decompress(rx, in, &out);
            if (r != DECOMP_OK && out != nullptr) abort();
            if (r == DECOMP_OK) {
                if (out == nullptr) abort();
                std::vector<uint8_t> got = flat(out);
                // Address, control, the protocol's high byte, then at most MRU + 1.
                if (got.size() > static_cast<size_t>(mru) + 4) abort();
                if (out->m_pkthdr.pktlen != static_cast<int>(got.size())) abort();
            }
            if (r != DECOMP_ERROR) seq++;
            m_freem(out);
            m_freem(in);
        } else if ((flags & 3) == 1) {
            if (n >= 4 && pkt[2] == 0 && pkt[3] >= 0x21 && pkt[3] <= 0xf9) seq++;
            struct mbuf* in = chain(pkt.data(), n, cut);
            c.incomp(rx, in);
            m_freem(in);
        } else {
            if (n > 1500) n = 1500;
            std::vector<uint8_t> p{0xff, 0x03, 0x00, static_cast<uint8_t>(0x21 + flags % 0xd9)};
            p.insert(p.end(), pkt.begin(), pkt.begin() + n);
            struct mbuf* in = chain(p.data(), p.size(), cut);
            struct mbuf* z = nullptr;
            int olen = c.compress(tx2, &z, in, static_cast<int>(p.size()), 1504);
            if (z != nullptr) {
                std::vector<uint8_t> wire = flat(z);
                if (static_cast<int>(wire.size()) != olen || wire.size() > p.size()) abort();
                struct mbuf* w = chain(wire.data(), wire.size(), cut);
                struct mbuf* out = nullptr;
                if (c.decompress(rx2, w, &out) != DECOMP_OK || flat(out) != p) abort();
                m_freem(out);
                m_freem(w);
                m_freem(z);
            } else {
                c.incomp(rx2, in);
            }
            m_freem(in);
        }
    }
    c.decomp_free(rx);
    c.comp_free(tx2);
    c.decomp_free(rx2);
    if (live != live0) abort();
    return 0;
}
