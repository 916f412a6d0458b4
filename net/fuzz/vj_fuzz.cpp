// libFuzzer target: header compression on a link of two records.  The
// input is a run of records (operation byte, length byte, bytes): an IP
// packet for the sender, whose output the peer's receiver must rebuild
// exactly, or raw bytes of any type for the receiver.  mbufs return to
// the pools.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net/if.h"
#include "net/route.h"
#include "net/slcompress.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip.h"
#include "sys/mbuf.h"

// The routing socket is left out of the shared objects; nothing here
// announces, but the interface code links against it.
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}

namespace {

void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// The sender sees packets as IP output makes them: the total length and
// header checksum true, so that the receiver's rebuilt header can match.
void make_ip(uint8_t* p, int len) {
    put16(p + 2, uint32_t(len));
    put16(p + 10, 0);
    const int hl = (p[0] & 15) * 4;
    uint32_t sum = 0;
    for (int i = 0; i + 1 < hl && i + 1 < len; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    put16(p + 10, ~sum & 0xffff);
}

struct slcompress tx, rx, raw;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    net_host_setup();
    const unsigned before = pool_cache_outstanding(mb_cache);
    sl_compress_init(&tx);
    sl_compress_init(&rx);
    sl_compress_init(&raw);
    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (op & 0x80) len += 256;  // room for a cluster's worth of payload
        if (len > size - at) len = size - at;
        const uint8_t* rec = data + at;
        at += len;
        if ((op & 3) == 0 && len >= 4) {
            // A packet to send, after `lead` bytes of link header.
            const int lead = (op >> 2) & 3;
            struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
            if (int(len) + lead > MHLEN) m = (m_freem(m), m_getcl(MBUF_WAIT, MT_DATA, M_PKTHDR));
            uint8_t* ip = mtod(m, uint8_t*) + lead;
            memcpy(ip, rec, len);
            ip[9] = 6;
            make_ip(ip, int(len));
            uint8_t* orig = static_cast<uint8_t*>(malloc(len));
            memcpy(orig, ip, len);
            m->m_len = int(len) + lead;
            const unsigned type = sl_compress_tcp(m, reinterpret_cast<struct ip*>(ip), &tx, (op >> 4) & 1);
            const uint8_t* wire = type == TYPE_COMPRESSED_TCP ? mtod(m, uint8_t*) : ip;
            const size_t wlen = size_t(mtod(m, uint8_t*) + m->m_len - wire);
            if (type == TYPE_IP) {
                if (wlen != len || memcmp(wire, orig, len) != 0) abort();
            } else {
                if (type != TYPE_UNCOMPRESSED_TCP && type != TYPE_COMPRESSED_TCP) abort();
                // An exact-size copy with the room in front that the receiver
                // needs, so a read past the packet is caught.
                const size_t room = 120 + 3 + ((op >> 5) & 3);
                uint8_t* buf = static_cast<uint8_t*>(malloc(room + wlen));
                memcpy(buf + room, wire, wlen);
                uint8_t* p = buf + room;
                const int n = sl_uncompress_tcp(&p, int(wlen), type, &rx);
                if (n != int(len) || p < buf || memcmp(p, orig, len) != 0) abort();
                free(buf);
            }
            free(orig);
            m_freem(m);
        } else {
            static const unsigned types[4] = {TYPE_ERROR, TYPE_IP, TYPE_UNCOMPRESSED_TCP, TYPE_COMPRESSED_TCP};
            const unsigned type = types[(op >> 2) & 3];
            const size_t room = 120 + 3;
            uint8_t* buf = static_cast<uint8_t*>(malloc(room + len));
            memcpy(buf + room, rec, len);
            uint8_t* p = (op & 0x40) && len == 0 ? nullptr : buf + room;
            uint8_t* const start = p;
            const int n = sl_uncompress_tcp(&p, int(len), type, &raw);
            if (n < 0 || (n > 0 && (p < buf || p + n > buf + room + len))) abort();
            // Zero is an error, or a packet naming a slot that never held a
            // header and carrying nothing.
            if (n == 0 && (raw.flags & SLF_TOSS) == 0 && raw.rstate[raw.last_recv].cs_hlen != 0) abort();
            if (type == TYPE_UNCOMPRESSED_TCP && n > 0 && p != start) abort();
            if (raw.last_recv >= MAX_STATES && raw.last_recv != 255) abort();
            free(buf);
        }
    }
    if (pool_cache_outstanding(mb_cache) != before) abort();
    return 0;
}
