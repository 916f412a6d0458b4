// TCP/IP header compression (RFC 1144).  Headers are handled as network
// order bytes at fixed offsets, so the code is the same on either byte
// order and needs no alignment of the packet.

#include "net/slcompress.h"

#include "lib/libkern/libkern.h"
#include "sys/mbuf.h"

namespace {

// Offsets in the IP and TCP headers.
constexpr int IP_LEN = 2, IP_ID = 4, IP_OFF = 6, IP_TTL = 8, IP_P = 9, IP_SUM = 10, IP_SRC = 12;
constexpr int TH_SEQ = 4, TH_ACK = 8, TH_OFF = 12, TH_FLAGS = 13, TH_WIN = 14, TH_SUM = 16, TH_URP = 18;
constexpr uint8_t F_FIN = 0x01, F_SYN = 0x02, F_RST = 0x04, F_PUSH = 0x08, F_ACK = 0x10, F_URG = 0x20;
// No change-mask bit carries these (the reserved bits of the offset byte
// and the two flags above URG), so a change in them goes out in full.
constexpr uint8_t F_UNCARRIED = 0xc0;
constexpr uint8_t IPPROTO_TCP_BYTE = 6;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Only the low 16 bits are stored, so callers can pass a sum or difference that has run past 65535
// and get it modulo 65536.
void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v); }

// The low nibble counts 4-byte words: 5 gives 20 bytes, and the largest value, 15, gives 60. With
// a TCP header of at most 60 as well, a saved header takes at most 120 bytes of cs_hdr.
int ip_hlen(const uint8_t* ip) { return (ip[0] & 0x0f) * 4; }
int tcp_hlen(const uint8_t* th) { return (th[TH_OFF] >> 4) * 4; }

// Values 1..255 take one byte; 0 and 256..65535 a zero byte and two more.
uint8_t* encode(uint8_t* cp, uint32_t v) {
    if (v >= 1 && v <= 255) {
        *cp++ = uint8_t(v);
    } else {
        *cp++ = 0;
        put16(cp, v);
        cp += 2;
    }
    return cp;
}

// Reads the compressed header without passing its end; false when it is
// shorter than its own encoding says.
struct reader {
    const uint8_t* cp;
    const uint8_t* end;
    bool byte(uint32_t* v) {
        if (cp >= end) return false;
        *v = *cp++;
        return true;
    }
    // Inverse of encode: the byte 05 reads as 5, while 00 01 2c reads as 300. A true zero arrives
    // as three zero bytes.
    bool number(uint32_t* v) {
        if (!byte(v)) return false;
        if (*v != 0) return true;
        if (end - cp < 2) return false;
        *v = get16(cp);
        cp += 2;
        return true;
    }
};

// The checksum field must be zero while the words are added. The second fold takes in the carry of
// the first: 0x2ffff becomes 0x10001, then 0x10002, whose low half 2 is complemented.
void ip_checksum(uint8_t* ip) {
    put16(ip + IP_SUM, 0);
    uint32_t sum = 0;
    for (int i = 0; i < ip_hlen(ip); i += 2) sum += get16(ip + i);
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    put16(ip + IP_SUM, ~sum & 0xffff);
}

// Eight bytes cover both addresses and four cover both ports. The saved ports are found through
// the saved header's own length, which may differ from the new packet's when IP options differ.
bool same_connection(const uint8_t* ip, const uint8_t* th, const struct cstate* cs) {
    const uint8_t* sip = cs->cs_hdr;
    return memcmp(ip + IP_SRC, sip + IP_SRC, 8) == 0 && memcmp(th, sip + ip_hlen(sip), 4) == 0;
}

// Every malformed packet ends here. Setting SLF_TOSS makes later compressed packets that rely on
// the previous connection number be dropped until a packet names its connection.
int uncompress_error(struct slcompress* comp) {
    comp->flags |= SLF_TOSS;
    ++comp->sls_errorin;
    return -1;
}

}  // namespace

void sl_compress_init(struct slcompress* comp) { sl_compress_setup(comp, -1); }

void sl_compress_setup(struct slcompress* comp, int max_state) {
    if (max_state == -1) {
        memset(comp, 0, sizeof(*comp));
        max_state = MAX_STATES - 1;
    } else {
        // The counters survive this form, but both slot tables are cleared, so the peer's record
        // has to start afresh too.
        memset(comp->tstate, 0, sizeof(comp->tstate));
        memset(comp->rstate, 0, sizeof(comp->rstate));
    }
    // Links the slots into a ring from max_state down to 0 and back. Slot 0 starts as the oldest
    // and slot max_state as the newest; with max_state 0 the single slot points to itself.
    struct cstate* ts = comp->tstate;
    for (int i = max_state; i > 0; --i) {
        ts[i].cs_id = uint8_t(i);
        ts[i].cs_next = &ts[i - 1];
    }
    ts[0].cs_id = 0;
    ts[0].cs_next = &ts[max_state];
    comp->last_cs = &ts[0];
    comp->last_recv = 255;
    comp->last_xmit = 255;
    comp->flags = SLF_TOSS;
}

// The caller passes TCP packets only, as the protocol byte is not tested here. The result is the
// type to send: TYPE_IP leaves the packet untouched, TYPE_UNCOMPRESSED_TCP replaces the protocol
// byte with a slot number, and TYPE_COMPRESSED_TCP shortens the mbuf from the front.
unsigned sl_compress_tcp(struct mbuf* m, struct ip* ipp, struct slcompress* comp, int compress_cid) {
    uint8_t* ip = reinterpret_cast<uint8_t*>(ipp);
    const int avail = m->m_len - int(ip - mtod(m, uint8_t*));
    // The mask covers the more-fragments bit and the fragment offset, so a packet with only
    // don't-fragment set still qualifies. 40 is the smallest IP header plus the smallest TCP
    // header.
    if ((get16(ip + IP_OFF) & 0x3fff) != 0 || avail < 40) return TYPE_IP;
    // A header length below the minimum would lay the TCP header over the
    // IP header, and one above it must still leave a TCP header in the
    // mbuf before its flags are read.
    const int iphl = ip_hlen(ip);
    if (iphl < 20 || iphl + 20 > avail) return TYPE_IP;
    uint8_t* th = ip + iphl;
    if ((th[TH_FLAGS] & (F_SYN | F_FIN | F_RST | F_ACK)) != F_ACK) return TYPE_IP;
    if (tcp_hlen(th) < 20) return TYPE_IP;
    ++comp->sls_packets;
    const int hlen = iphl + tcp_hlen(th);

    // The most recently used slot is tried first, so a run of packets on one connection needs no
    // search and no relinking.
    struct cstate* cs = comp->last_cs->cs_next;
    bool sent_uncompressed = false;
    if (!same_connection(ip, th, cs)) {
        struct cstate* lcs;
        bool found = false;
        do {
            lcs = cs;
            cs = cs->cs_next;
            ++comp->sls_searches;
            if (same_connection(ip, th, cs)) {
                found = true;
                break;
            }
        } while (cs != comp->last_cs);
        // After a full miss cs is the oldest slot and lcs the one before it. Moving last_cs back
        // to lcs turns cs into the newest slot without touching a link, and its old connection is
        // replaced below.
        if (!found) {
            ++comp->sls_misses;
            comp->last_cs = lcs;
            if (hlen > avail) return TYPE_IP;
            sent_uncompressed = true;
        } else if (cs == comp->last_cs) {
            comp->last_cs = lcs;
        } else {
            // A hit in the middle of the ring is unlinked and put back right after last_cs, the
            // newest position.
            lcs->cs_next = cs->cs_next;
            cs->cs_next = comp->last_cs->cs_next;
            comp->last_cs->cs_next = cs;
        }
    }

    uint8_t* sip = cs->cs_hdr;
    uint8_t* sth = sip + ip_hlen(sip);
    // At most five numbers (urgent, window, ack, sequence, ID) of at most three bytes each are
    // written, 15 in all.
    uint8_t deltas[16];
    uint8_t* dp = deltas;
    unsigned changes = 0;
    if (!sent_uncompressed) {
        if (hlen > avail) return TYPE_IP;
        // No delta can express a change in these fields. Equal first words also mean equal IP
        // header lengths, so the option comparisons use the same offsets in both headers.
        if (get16(ip) != get16(sip) || get16(ip + IP_OFF) != get16(sip + IP_OFF) ||
            get16(ip + IP_TTL) != get16(sip + IP_TTL) || th[TH_OFF] != sth[TH_OFF] ||
            (th[TH_FLAGS] & F_UNCARRIED) != (sth[TH_FLAGS] & F_UNCARRIED) ||
            (iphl > 20 && memcmp(ip + 20, sip + 20, iphl - 20) != 0) ||
            (tcp_hlen(th) > 20 && memcmp(th + 20, sth + 20, tcp_hlen(th) - 20) != 0))
            sent_uncompressed = true;
    }
    uint32_t dseq = 0, dack = 0;
    if (!sent_uncompressed) {
        if (th[TH_FLAGS] & F_URG) {
            dp = encode(dp, get16(th + TH_URP));
            changes |= NEW_U;
        } else if (get16(th + TH_URP) != get16(sth + TH_URP)) {
            sent_uncompressed = true;
        }
    }
    if (!sent_uncompressed) {
        // The window may shrink, so its difference wraps: 1000 to 999 is sent as 65535, and the
        // receiver's 16-bit addition gives 999 again.
        const uint32_t dwin = (get16(th + TH_WIN) - get16(sth + TH_WIN)) & 0xffff;
        if (dwin != 0) {
            dp = encode(dp, dwin);
            changes |= NEW_W;
        }
        // Unsigned subtraction turns a step backwards, as in a retransmission, into a huge value,
        // which the limit below sends out in full.
        dack = get32(th + TH_ACK) - get32(sth + TH_ACK);
        dseq = get32(th + TH_SEQ) - get32(sth + TH_SEQ);
        if (dack > 0xffff || dseq > 0xffff) sent_uncompressed = true;
    }
    if (!sent_uncompressed) {
        if (dack != 0) {
            dp = encode(dp, dack);
            changes |= NEW_A;
        }
        if (dseq != 0) {
            dp = encode(dp, dseq);
            changes |= NEW_S;
        }
        const uint32_t old_len = get16(sip + IP_LEN);
        const uint32_t old_data = (old_len - uint32_t(hlen)) & 0xffff;
        switch (changes) {
            case 0:
                // Data after a pure acknowledgement; anything else unchanged
                // is a retransmission or probe the peer must see in full.
                if (get16(ip + IP_LEN) == old_len || old_len != uint32_t(hlen)) sent_uncompressed = true;
                break;
            // These real change sets have the same bits as the short forms, and the receiver would
            // misread them as such.
            case SPECIAL_I:
            case SPECIAL_D:
                sent_uncompressed = true;
                break;
            // Echoed typing: if the last packet was 41 bytes with 40 of headers, old_data is 1.
            // When ack and sequence both advance by 1, SPECIAL_I says it all and the deltas are
            // discarded.
            case NEW_S | NEW_A:
                if (dseq == dack && dseq == old_data) {
                    changes = SPECIAL_I;
                    dp = deltas;
                }
                break;
            case NEW_S:
                if (dseq == old_data) {
                    changes = SPECIAL_D;
                    dp = deltas;
                }
                break;
            default:
                break;
        }
    }
    if (sent_uncompressed) {
        // The header is saved before the protocol byte is overwritten, so the slot keeps the real
        // protocol for later comparisons.
        memcpy(cs->cs_hdr, ip, hlen);
        ip[IP_P] = cs->cs_id;
        comp->last_xmit = cs->cs_id;
        return TYPE_UNCOMPRESSED_TCP;
    }

    // An ID step of 1 is implied and costs nothing; other steps, including 0, are sent. This
    // number comes last because the receiver reads it last, even after a short form.
    const uint32_t did = (get16(ip + IP_ID) - get16(sip + IP_ID)) & 0xffff;
    if (did != 1) {
        dp = encode(dp, did);
        changes |= NEW_I;
    }
    if (th[TH_FLAGS] & F_PUSH) changes |= TCP_PUSH_BIT;
    // The checksum and the new header copy must be taken now, because the compressed header is
    // written over the tail of the old ones.
    const uint16_t sum = get16(th + TH_SUM);
    memcpy(cs->cs_hdr, ip, hlen);

    const bool name_it = compress_cid == 0 || comp->last_xmit != cs->cs_id;
    const int dlen = int(dp - deltas);
    // Mask, optional slot number, two checksum bytes and the deltas. A short form without slot
    // number takes 3 bytes, so 40 bytes of headers shrink to offsets 37 to 39, directly before the
    // data.
    const int clen = 1 + (name_it ? 1 : 0) + 2 + dlen;
    uint8_t* cp = ip + hlen - clen;
    uint8_t* out = cp;
    if (name_it) {
        *out++ = uint8_t(changes | NEW_C);
        *out++ = cs->cs_id;
        comp->last_xmit = cs->cs_id;
    } else {
        *out++ = uint8_t(changes);
    }
    put16(out, sum);
    memcpy(out + 2, deltas, dlen);
    const int dropped = int(cp - mtod(m, uint8_t*));
    m->m_data += dropped;
    m->m_len -= dropped;
    ++comp->sls_compressed;
    return TYPE_COMPRESSED_TCP;
}

// buflen bytes are readable at buf, while total_len counts the whole packet and only feeds the
// rebuilt IP length. Returns the compressed bytes consumed, 0 for an uncompressed packet or -1. On
// success *hdrp points into the receive slot, so use it before the next call changes that slot.
int sl_uncompress_tcp_core(uint8_t* buf, int buflen, int total_len, unsigned type, struct slcompress* comp,
                           uint8_t** hdrp, unsigned* hlenp) {
    if (type == TYPE_UNCOMPRESSED_TCP) {
        // The connection number sits at byte 9, which a packet shorter than
        // an IP header does not hold.
        if (buf == nullptr || buflen < 20 || buf[IP_P] >= MAX_STATES) return uncompress_error(comp);
        struct cstate* cs = &comp->rstate[comp->last_recv = buf[IP_P]];
        comp->flags &= ~SLF_TOSS;
        // The sender put the slot number in this byte; the real protocol goes back before the
        // header is saved.
        buf[IP_P] = IPPROTO_TCP_BYTE;
        const int iphl = ip_hlen(buf);
        if (iphl < 20 || iphl + 20 > buflen) return uncompress_error(comp);
        const int thl = tcp_hlen(buf + iphl);
        if (thl < 20 || iphl + thl > buflen) return uncompress_error(comp);
        memcpy(cs->cs_hdr, buf, iphl + thl);
        cs->cs_hlen = uint16_t(iphl + thl);
        ++comp->sls_uncompressedin;
        *hdrp = cs->cs_hdr;
        *hlenp = cs->cs_hlen;
        return 0;
    }
    if (type != TYPE_COMPRESSED_TCP) return uncompress_error(comp);

    ++comp->sls_compressedin;
    if (buf == nullptr || buflen < 0) return uncompress_error(comp);
    reader r{buf, buf + buflen};
    uint32_t changes, v;
    if (!r.byte(&changes)) return uncompress_error(comp);
    if (changes & NEW_C) {
        if (!r.byte(&v) || v >= MAX_STATES) return uncompress_error(comp);
        comp->flags &= ~SLF_TOSS;
        comp->last_recv = uint8_t(v);
    } else if (comp->flags & SLF_TOSS) {
        ++comp->sls_tossed;
        return -1;
    }
    // The whole header is read before the saved one changes, so a short
    // packet leaves the connection as it was.
    uint32_t sum_hi, sum_lo, urp = 0, dwin = 0, dack = 0, dseq = 0, did = 1;
    if (!r.byte(&sum_hi) || !r.byte(&sum_lo)) return uncompress_error(comp);
    const unsigned special = changes & SPECIALS_MASK;
    if (special != SPECIAL_I && special != SPECIAL_D) {
        if ((changes & NEW_U) && !r.number(&urp)) return uncompress_error(comp);
        if ((changes & NEW_W) && !r.number(&dwin)) return uncompress_error(comp);
        if ((changes & NEW_A) && !r.number(&dack)) return uncompress_error(comp);
        if ((changes & NEW_S) && !r.number(&dseq)) return uncompress_error(comp);
    }
    if ((changes & NEW_I) && !r.number(&did)) return uncompress_error(comp);

    struct cstate* cs = &comp->rstate[comp->last_recv];
    uint8_t* ip = cs->cs_hdr;
    uint8_t* th = ip + ip_hlen(ip);
    th[TH_SUM] = uint8_t(sum_hi);
    th[TH_SUM + 1] = uint8_t(sum_lo);
    if (changes & TCP_PUSH_BIT)
        th[TH_FLAGS] |= F_PUSH;
    else
        th[TH_FLAGS] &= uint8_t(~F_PUSH);
    // Payload size of the previous packet, for example 41 - 40 = 1. It has to be computed before
    // the saved length is overwritten further down.
    const uint32_t data = (get16(ip + IP_LEN) - uint32_t(cs->cs_hlen)) & 0xffff;
    // A short form never stands for a segment with URG (its change set
    // would include NEW_U), so the flag a previous segment left is cleared
    // here too, else the rebuilt segment fails its TCP checksum.
    if (special == SPECIAL_I || special == SPECIAL_D) th[TH_FLAGS] &= uint8_t(~F_URG);
    if (special == SPECIAL_I) {
        put32(th + TH_ACK, get32(th + TH_ACK) + data);
        put32(th + TH_SEQ, get32(th + TH_SEQ) + data);
    } else if (special == SPECIAL_D) {
        put32(th + TH_SEQ, get32(th + TH_SEQ) + data);
    } else {
        if (changes & NEW_U) {
            th[TH_FLAGS] |= F_URG;
            put16(th + TH_URP, urp);
        } else {
            th[TH_FLAGS] &= uint8_t(~F_URG);
        }
        put16(th + TH_WIN, get16(th + TH_WIN) + dwin);
        put32(th + TH_ACK, get32(th + TH_ACK) + dack);
        put32(th + TH_SEQ, get32(th + TH_SEQ) + dseq);
    }
    put16(ip + IP_ID, get16(ip + IP_ID) + did);

    const int consumed = int(r.cp - buf);
    // With total_len 8, 3 bytes consumed and a 40-byte header, the new length is 45. Length and ID
    // have changed, so the IP checksum is recomputed, while the TCP checksum is the one the sender
    // passed along.
    put16(ip + IP_LEN, uint32_t(total_len - consumed + cs->cs_hlen));
    ip_checksum(ip);
    *hdrp = ip;
    *hlenp = cs->cs_hlen;
    return consumed;
}

// Returns the length of the full packet, or 0 on failure with *bufp unchanged. A compressed
// packet's header is written in front of its payload, so the caller must leave writable room
// before *bufp: with 3 bytes consumed and a 40-byte header, 37 bytes plus up to 3 for alignment.
int sl_uncompress_tcp(uint8_t** bufp, int len, unsigned type, struct slcompress* comp) {
    uint8_t* buf = *bufp;
    uint8_t* hdr;
    unsigned hlen;
    const int consumed = sl_uncompress_tcp_core(buf, len, len, type, comp, &hdr, &hlen);
    if (consumed < 0) return 0;
    if (type == TYPE_UNCOMPRESSED_TCP) return len;
    uint8_t* cp = buf + consumed;
    const int payload = len - consumed;
    // The rebuilt packet is read as an IP header, so it starts aligned.
    if (uintptr_t(cp) & 3) {
        uint8_t* aligned = reinterpret_cast<uint8_t*>(uintptr_t(cp) & ~uintptr_t(3));
        // The payload slides down by 1 to 3 bytes, so the ranges can overlap. Header lengths are
        // multiples of 4, so the header start is aligned as well.
        memmove(aligned, cp, payload);
        cp = aligned;
    }
    cp -= hlen;
    memcpy(cp, hdr, hlen);
    *bufp = cp;
    return payload + int(hlen);
}
