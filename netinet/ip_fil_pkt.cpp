// Packet description: the IPv4 and IPv6 header walks that fill an
// ipf_pktinfo, the pull-ups behind them, and layer-4 checksum checks.
//
// Runs on the packet path: never sleeps, allocates only without waiting.
// Every read of packet bytes is within the part of the first buffer that a
// pull-up has made contiguous, and a pull-up is never asked for bytes the
// packet does not have: such a request marks the description short and
// keeps the packet.  Only a pull-up that runs out of memory loses (frees)
// the packet.  Packet bytes are read with memcpy: headers need not be
// aligned.  Nothing here writes to the packet's bytes.
#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet6/ip6.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

// Turns a raw IPv4 or IPv6 packet into a filled description in a single forward walk. ipf_makefrip
// checks where the header lies and picks the version; the walk then moves pi_dp and pi_dlen past
// the headers until a layer-4 parser records ports, types and flags. The parsers reach bytes
// through pullup, ipf_pr_pullup and ipf_pullup, which may replace the first buffer, so a pointer
// taken earlier must be read again from the description. Findings gather in pi_flx, and later
// steps test them: a short or bad packet, for instance, skips the software checksum.
const struct ipf_optlist ipopts[] = {
    {1, 0x1},      {7, 0x2},      {10, 0x4},     {11, 0x8},      {12, 0x10},     {15, 0x20},    {68, 0x40},
    {82, 0x80},    {130, 0x100},  {131, 0x200},  {133, 0x400},   {134, 0x800},   {136, 0x1000}, {137, 0x2000},
    {142, 0x8000}, {144, 0x10000}, {145, 0x20000}, {147, 0x4000}, {205, 0x40000}, {0, 0},
};

// Maps the level byte of the security option (type 130) to one bit, so 0x5a gives 0x4. v4_options
// keeps the result in 16 bits, so new entries must use bits below 0x10000.
const struct ipf_optlist secopt[] = {
    {0x01, 0x1}, {0x3d, 0x2}, {0x5a, 0x4}, {0x66, 0x8}, {0x96, 0x10}, {0xab, 0x20}, {0xcc, 0x40}, {0xf1, 0x80}, {0, 0},
};

// Protocol numbers of IPv6 headers, with the bit the walk sets in pi_optmsk to notice a repeat.
// v6_ah uses the bit of entry 51 as the literal 0x20, so the two must change together.
const struct ipf_optlist ip6exthdr[] = {
    {0, 0x1}, {41, 0x2}, {43, 0x4}, {44, 0x8}, {50, 0x10}, {51, 0x20}, {59, 0x40}, {60, 0x80}, {135, 0x100}, {0, 0},
};

// Linear search that returns the bit for a value, or 0 when the table lacks it, which changes
// nothing when ORed into a mask. For example, 130 in ipopts gives 0x100.
uint32_t ipf_optbit(const struct ipf_optlist* table, unsigned val) {
    // The end marker is the zero bit, not the zero value: ip6exthdr has a real entry for protocol
    // 0 (hop-by-hop).
    for (const ipf_optlist* o = table; o->ol_bit != 0; o++)
        if (o->ol_val == val) return o->ol_bit;
    return 0;
}

namespace {

constexpr int IPPROTO_MH = 135;  // IPv6 mobility header

constexpr uint8_t TH_FIN = 0x01;
constexpr uint8_t TH_SYN = 0x02;
constexpr uint8_t TH_RST = 0x04;
constexpr uint8_t TH_PUSH = 0x08;
constexpr uint8_t TH_ACK = 0x10;
constexpr uint8_t TH_URG = 0x20;

// The value keeps the byte order of memory: bytes 0x12 0x34 load as 0x3412 on this little-endian
// machine, and be16 turns that into 0x1234. Ports are stored through be16, while addresses, packet
// ids and ICMP words stay as loaded.
inline uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline uint16_t be16(const uint8_t* p) { return ntohs(rd16(p)); }

inline uint8_t* ipb(const ipf_pktinfo* pi) { return reinterpret_cast<uint8_t*>(pi->pi_ip); }
inline uint8_t* dpb(const ipf_pktinfo* pi) { return static_cast<uint8_t*>(pi->pi_dp); }
// Offset of the current position from the IP header, not from the start of the buffer; pi_ipoff
// must be added to index the chain.
inline int dp_off(const ipf_pktinfo* pi) { return static_cast<int>(dpb(pi) - ipb(pi)); }
inline ipf_statistics& stats(ipf_pktinfo* pi) { return pi->pi_main_soft->stats[pi->pi_out ? 1 : 0]; }

// Bytes of the packet from its IP header on: the header's own length,
// bounded by what the chain holds.
uint32_t avail(const ipf_pktinfo* pi) {
    // A packet without a chain is flat memory, so its stated length is the whole bound. pi_plen
    // must therefore be set before the first pull-up.
    if (pi->pi_m == nullptr) return pi->pi_plen;
    const u_int len = mbufchainlen(pi->pi_m);
    const u_int base = static_cast<u_int>(pi->pi_ipoff);
    // The comparison keeps the unsigned difference from wrapping when the chain ends before the IP
    // header. With 54 bytes in the chain and the header at 14, 40 bytes are available.
    const u_int have = len > base ? len - base : 0;
    return have < pi->pi_plen ? have : pi->pi_plen;
}

// A chain longer than the packet's stated length carries link-layer
// padding (a short frame filled to the medium's minimum).  IPv6 input runs
// the hooks before it trims, so the tail is cut here: the log, the
// checksums, NAT and the held and re-sent packets see only the packet.
void trim_to_plen(ipf_pktinfo* pi) {
    if (pi->pi_m == nullptr) return;
    const u_int own = static_cast<u_int>(pi->pi_ipoff) + pi->pi_plen;
    const u_int len = mbufchainlen(pi->pi_m);
    // A negative count makes m_adj cut from the tail. A 60-byte frame with the IP header at 14 and
    // a stated length of 40 has 54 bytes of its own, so 6 are cut.
    if (len > own) m_adj(pi->pi_m, -static_cast<int>(len - own));
}

// Pull-up results the walks tell apart.
enum pull { PULL_OK = 0, PULL_SHORT, PULL_LOST };

// ipf_pr_pullup returns -1 for both kinds of failure. They are told apart by whether the chain
// pointer became null during the call, which is why its state is noted first; a flat packet can
// thus never count as lost.
pull pullup(ipf_pktinfo* pi, int bytes) {
    const bool had = pi->pi_m != nullptr;
    if (ipf_pr_pullup(pi, bytes) == 0) return PULL_OK;
    return had && pi->pi_m == nullptr ? PULL_LOST : PULL_SHORT;
}

// The caller must have checked that pi_dlen is at least n, since the unsigned subtraction would
// otherwise wrap to a huge length.
void advance(ipf_pktinfo* pi, int n) {
    pi->pi_dp = dpb(pi) + n;
    pi->pi_dlen -= static_cast<uint32_t>(n);
}

// Chain checksum: the ones-complement sum of `len` bytes from `off`, as
// native 16-bit words of a buffer that starts at `off` (an odd final byte
// is the low byte of its word on this little-endian machine).
uint32_t chain_sum(const struct mbuf* m, int off, int len, uint32_t sum) {
    // Set when a buffer ended on half a word. With buffers of 3 and 5 bytes, the third byte is
    // added as a low byte and the first byte of the next buffer is shifted up to complete that
    // word. Empty buffers in between leave it as it is.
    bool odd = false;
    for (; m != nullptr && len > 0; m = m->m_next) {
        if (off >= m->m_len) {
            off -= m->m_len;
            continue;
        }
        const uint8_t* p = mtod(m, const uint8_t*) + off;
        int n = m->m_len - off;
        if (n > len) n = len;
        len -= n;
        off = 0;
        if (odd && n > 0) {
            sum += static_cast<uint32_t>(*p++) << 8;
            n--;
            odd = false;
        }
        // Carries pile up in the upper half of the sum and are folded at the end. Even 65575 bytes
        // make about 32800 words of at most 0xffff, which stays below 2^32.
        for (; n >= 2; n -= 2, p += 2) sum += rd16(p);
        if (n == 1) {
            sum += *p;
            odd = true;
        }
    }
    return sum;
}

// Adds the carries back into the low 16 bits. It loops because that addition can carry again:
// 0x1ffff becomes 0x10000 and then 1.
inline u_short fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u_short>(sum);
}

// The offset of the checksum field within the layer-4 header, -1 none.
int sum_field(int proto) {
    switch (proto) {
        case IPPROTO_ICMP:
        case IPPROTO_ICMPV6: return 2;
        case IPPROTO_TCP: return 16;
        case IPPROTO_UDP: return 6;
        // Without a known field ipf_checkl4sum answers 1, no verdict, instead of judging the
        // packet.
        default: return -1;
    }
}

// ---- IPv4.

void v4_icmp(ipf_pktinfo* pi) {
    ipf_statistics& st = stats(pi);
    if (pi->pi_off != 0) {
        if (pi->pi_off < 8) pi->pi_flx |= PI_SHORT;
        st.st_v4_icmp_frag++;
        return;
    }
    if (pi->pi_dlen < 8) pi->pi_flx |= PI_SHORT;
    if (pullup(pi, 8) != PULL_OK) {
        st.st_v4_icmp_pullup++;
        return;
    }
    const uint8_t* ic = dpb(pi);
    const uint8_t type = ic[0];
    // Type and code share the first word, and bytes 4 and 5 (the identifier of an echo) make the
    // second. Both stay in network order.
    pi->pi_data[0] = rd16(ic);
    pi->pi_data[1] = rd16(ic + 4);
    // 28 is the 8-byte ICMP header plus the 20-byte IPv4 header an error quotes. The query types
    // below lower it; a type not listed keeps 28, so a shorter message of that type is marked
    // short.
    uint32_t minlen = 28;
    switch (type) {
        case 0:
        case 8:
        case 9:
        case 10:
            minlen = 8;
            pi->pi_flx |= PI_ICMPQUERY;
            break;
        case 3:
        case 4:
        case 5:
        case 11:
        case 12:
            // Type 3 code 4 means fragmentation needed, with the next-hop MTU in bytes 6 and 7. An
            // MTU below the configured minimum is marked bad.
            if (type == 3 && ic[1] == 4 && be16(ic + 6) < pi->pi_main_soft->icmp_minfragmtu) pi->pi_flx |= PI_BAD;
            pi->pi_flx |= PI_ICMPERR;
            // Makes the whole packet contiguous, so the quoted header can be read in place.
            // Success may have moved the packet, so ic is taken again below; failure may have
            // freed it, so nothing more is read.
            if (ipf_coalesce(pi) < 0) {
                st.st_icmp_coalesce++;
                return;
            }
            ic = dpb(pi);
            if (pi->pi_dlen >= 28) {
                // The quoted header: a fragment offset, or a source that is
                // not us (our destination), cannot be a reply to our packet.
                const uint8_t* q = ic + 8;
                if ((be16(q + 6) & IP_OFFMASK) != 0) pi->pi_flx |= PI_BAD;
                if (rd32(q + 12) != pi->pi_dst.i6[0]) pi->pi_flx |= PI_BAD;
            }
            break;
        case 13:
        case 14:
            minlen = 20;
            pi->pi_flx |= PI_ICMPQUERY;
            break;
        case 15:
        case 16:
        case 17:
        case 18:
            minlen = 12;
            pi->pi_flx |= PI_ICMPQUERY;
            break;
        default: break;
    }
    if (pi->pi_dlen < minlen) pi->pi_flx |= PI_SHORT;
    (void)ipf_checkv4sum(pi);
}

// TCP flag combinations no conforming stack sends.
bool tcp_flags_refused(uint8_t f, uint16_t urp) {
    // The tests run in order and the first hit refuses: URG with a zero urgent pointer; SYN or FIN
    // together with RST but no ACK; SYN with URG or PUSH.
    if ((f & TH_URG) != 0 && urp == 0) return true;
    if ((f & (TH_SYN | TH_FIN)) != 0 && (f & TH_RST) != 0 && (f & TH_ACK) == 0) return true;
    if ((f & TH_SYN) != 0 && (f & (TH_URG | TH_PUSH)) != 0) return true;
    // Without ACK, a lone SYN or RST passes, and the two upper flag bits do not matter: 0x04 and
    // 0xc2 pass. No flags at all (0x00) or a bare FIN (0x01) is refused.
    if ((f & TH_ACK) == 0 && f != TH_SYN &&
        ((f & (TH_SYN | TH_RST)) == 0 || (f & (TH_FIN | TH_PUSH | TH_URG)) != 0))
        return true;
    return false;
}

// TCP for both versions; `v6` leaves the short flag to the pull-ups.
void tcp(ipf_pktinfo* pi, bool v6) {
    ipf_statistics& st = stats(pi);
    pi->pi_flx |= PI_TCPUDP;
    if (pi->pi_off != 0) {
        // Offsets 8 and 16 fall inside the fixed 20-byte TCP header. A fragment at 8 would overlay
        // the flags in byte 13 that the first fragment had shown.
        if (!v6 && pi->pi_off < 20) pi->pi_flx |= PI_SHORT;
        st.st_tcp_frag++;
        return;
    }
    if (pi->pi_dlen < 20) {
        if (!v6) pi->pi_flx |= PI_SHORT;
        // Even a truncated header yields its ports when the first 4 bytes are there; pi_tcpf is
        // left untouched.
        if (pi->pi_dlen >= 4 && pullup(pi, 4) == PULL_OK) {
            pi->pi_data[0] = be16(dpb(pi));
            pi->pi_data[1] = be16(dpb(pi) + 2);
        }
        pi->pi_flx |= PI_SHORT;
        st.st_tcp_small++;
        return;
    }
    // The fixed part comes first because the full header length is stated inside it, in byte 12.
    if (pullup(pi, 20) != PULL_OK) {
        st.st_tcp_pullup++;
        return;
    }
    const uint8_t* th = dpb(pi);
    pi->pi_data[0] = be16(th);
    pi->pi_data[1] = be16(th + 2);
    // The upper four bits count 32-bit words: 0x50 gives 5 words or 20 bytes, the minimum, and
    // 0x80 gives 8 words or 32 bytes.
    const int off = th[12] >> 4;
    pi->pi_tcpf = th[13];
    if (off < 5) {
        pi->pi_flx |= PI_BAD;
        st.st_tcp_bad_off++;
        return;
    }
    if (tcp_flags_refused(th[13], be16(th + 18))) {
        pi->pi_flx |= PI_BAD;
        st.st_tcp_bad_flags++;
        return;
    }
    // Brings in the TCP options too. A header length beyond the packet marks it short here. The
    // call may replace the buffer, so th must not be used after it.
    if (pullup(pi, off * 4) != PULL_OK) {
        st.st_tcp_pullup++;
        return;
    }
    // The result can be dropped because a failed check leaves PI_BAD in pi_flx.
    if (v6)
        (void)ipf_checkv6sum(pi);
    else
        (void)ipf_checkv4sum(pi);
}

void udp(ipf_pktinfo* pi, bool v6) {
    ipf_statistics& st = stats(pi);
    pi->pi_flx |= PI_TCPUDP;
    // Shared by several exits. For a fragment the software sum gives no verdict, since PI_FRAG
    // makes ipf_checkl4sum answer 1, but a verdict from the hardware still counts.
    auto check = [&] { v6 ? (void)ipf_checkv6sum(pi) : (void)ipf_checkv4sum(pi); };
    if (pi->pi_off != 0) {
        if (!v6 && pi->pi_off < 8) pi->pi_flx |= PI_SHORT;
        check();
        return;
    }
    if (!v6 && pi->pi_dlen < 8) pi->pi_flx |= PI_SHORT;
    // Too short to hold both ports. For IPv4 PI_SHORT is already set and the check gives no
    // verdict. For an unfragmented IPv6 packet without a hardware verdict, ipf_checkl4sum finds
    // the checksum field past the end and sets PI_BAD.
    if (pi->pi_dlen < 4) {
        check();
        return;
    }
    if (pullup(pi, 8) != PULL_OK) {
        pi->pi_flx |= PI_SHORT;
        st.st_udp_pullup++;
        return;
    }
    pi->pi_data[0] = be16(dpb(pi));
    pi->pi_data[1] = be16(dpb(pi) + 2);
    check();
}

// Looks for the key field, which starts at byte 4 when the checksum and routing bits are clear.
// Bytes 6 and 7 are then its second half and go to pi_data[0] in network order; with other flag
// bits pi_data[0] is left as it was.
void v4_gre(ipf_pktinfo* pi) {
    ipf_statistics& st = stats(pi);
    if (pi->pi_off != 0) {
        if (pi->pi_off < 8) pi->pi_flx |= PI_SHORT;
        st.st_v4_gre_frag++;
        return;
    }
    if (pi->pi_dlen < 8) pi->pi_flx |= PI_SHORT;
    if (pullup(pi, 8) != PULL_OK) {
        st.st_v4_gre_pullup++;
        return;
    }
    // Checksum and routing bits clear, key present: the call identifier.
    if ((dpb(pi)[0] & 0xe0) == 0x20) pi->pi_data[0] = rd16(dpb(pi) + 6);
}

// Checks that the SPI and sequence number, 8 bytes, are present and records none of it. A later
// fragment holds no such header and passes straight through.
void v4_esp(ipf_pktinfo* pi) {
    if (pi->pi_off != 0) return;
    if (pi->pi_dlen < 8) {
        pi->pi_flx |= PI_SHORT;
        return;
    }
    if (pullup(pi, 8) != PULL_OK) stats(pi).st_v4_esp_pullup++;
}

// The authentication header; the protocol it names, or 59 when the walk ends.
int v4_ah(ipf_pktinfo* pi) {
    ipf_statistics& st = stats(pi);
    pi->pi_flx |= PI_AH;
    if (pi->pi_off != 0) {
        // An offset of 8 would overlay the last 4 bytes of the fixed 12-byte header.
        if (pi->pi_off < 12) {
            pi->pi_flx |= PI_SHORT;
            st.st_v4_ah_bad++;
        }
        return IPPROTO_NONE;
    }
    if (pi->pi_dlen < 12) {
        pi->pi_flx |= PI_SHORT;
        st.st_v4_ah_bad++;
        return IPPROTO_NONE;
    }
    if (pullup(pi, 12) != PULL_OK) {
        st.st_v4_ah_pullup++;
        return IPPROTO_NONE;
    }
    // The length byte counts 32-bit words less 2, so 4 means (4 + 2) * 4 = 24 bytes.
    const int len = (dpb(pi)[1] + 2) * 4;
    if (pi->pi_dlen < static_cast<uint32_t>(len)) {
        pi->pi_flx |= PI_SHORT;
        st.st_v4_ah_bad++;
        return IPPROTO_NONE;
    }
    if (pullup(pi, len) != PULL_OK) {
        st.st_v4_ah_pullup++;
        return IPPROTO_NONE;
    }
    // Read from the description again, because the pull-up above may have moved the packet.
    const int next = dpb(pi)[0];
    advance(pi, len);
    return next;
}

// The CIPSO option (RFC draft: domain, then tags).  False when bad.
bool v4_cipso(ipf_pktinfo* pi, const uint8_t* s, int ol, uint32_t* domain) {
    ipf_statistics& st = stats(pi);
    // 6 bytes are the type, the length and the 4-byte domain; 40 is all the option room an IPv4
    // header has (60 - 20).
    if (ol < 6 || ol > 40) {
        st.st_v4_cipso_len++;
        return false;
    }
    *domain = rd32(s + 2);
    uint8_t level = 0;
    if (ol >= 8) {
        const uint8_t* t = s + 6;
        int left = ol - 6;
        while (left >= 2) {
            const int type = t[0];
            const int len = t[1];
            // At least 4 bytes keeps t[2] and t[3] inside the tag and makes the loop advance; at
            // most `left` keeps the tag inside the option. A single byte left over after the last
            // tag is ignored.
            bool ok = len >= 4 && len <= 34 && len <= left;
            if (ok) {
                // These tag types carry a zero byte and then a level, and the highest level wins:
                // tags with levels 2 and 5 give 5. Other types below 128 fail the option, while
                // types from 128 up are skipped by their length.
                if (type == 1 || type == 4 || type == 5) {
                    ok = t[2] == 0;
                    if (ok && t[3] > level) level = t[3];
                } else if (type < 128) {
                    ok = false;
                }
            }
            if (!ok) {
                st.st_v4_cipso_tag++;
                return false;
            }
            t += len;
            left -= len;
        }
    }
    pi->pi_cipso_level = level;
    return true;
}

void v4_options(ipf_pktinfo* pi) {
    const int hlen = pi->pi_hlen;
    if (hlen <= 20) {
        pi->pi_optmsk = 0;
        pi->pi_secmsk = 0;
        pi->pi_auth = 0;
        return;
    }
    pi->pi_flx |= PI_OPTIONS;
    const uint8_t* s = ipb(pi) + 20;
    int left = hlen - 20;
    bool seen_sec = false;
    bool seen_cipso = false;
    uint32_t optmsk = 0;
    uint16_t secmsk = 0;
    uint16_t auth = 0;
    // Stops at the end-of-list option or at a malformed length, keeping what was gathered so far.
    // When several security or CIPSO options appear, the last one decides secmsk and auth, and a
    // repeat of the same kind also sets PI_BAD.
    while (left > 0) {
        const int opt = s[0];
        if (opt == 0) break;
        int ol = 1;
        if (opt != 1) {
            if (left < 2) break;
            ol = s[1];
            // A length below 2 cannot cover the type and length bytes, and 0 would keep the loop
            // in place; one above `left` would read past the header.
            if (ol < 2 || ol > left) break;
        }
        // Options of 4 bytes or fewer set no bit in the mask, though a short security option still
        // fills secmsk below.
        if (ol > 4) optmsk |= ipf_optbit(ipopts, static_cast<unsigned>(opt));
        if (opt == 130) {
            if (seen_sec) pi->pi_flx |= PI_BAD;
            seen_sec = true;
            if (ol >= 3) secmsk = static_cast<uint16_t>(ipf_optbit(secopt, s[2]));
            // Missing bytes count as zero. Bytes 0x01 0x80 give 0x0180, which the mask after the
            // loop keeps; 0x02 0x80 give 0x0280, which it cuts to 0x0200 because bit 0x100 is
            // clear.
            auth = static_cast<uint16_t>((ol >= 4 ? s[3] << 8 : 0) | (ol >= 5 ? s[4] : 0));
        } else if (opt == 134) {
            if (seen_cipso) pi->pi_flx |= PI_BAD;
            seen_cipso = true;
            uint32_t domain = 0;
            if (v4_cipso(pi, s, ol, &domain)) {
                // The domain is split as loaded, in memory order: option bytes 0, 0, 0, 5 load as
                // 0x05000000 here, giving secmsk 0x0500 and auth 0.
                secmsk = static_cast<uint16_t>(domain >> 16);
                auth = static_cast<uint16_t>(domain & 0xffff);
            } else {
                pi->pi_flx |= PI_BAD;
                secmsk = 0;
                auth = 0;
            }
        }
        s += ol;
        left -= ol;
    }
    // More authority bytes follow only when the first one says so.
    if ((auth & 0x100) == 0) auth &= 0xff00;
    pi->pi_optmsk = optmsk;
    pi->pi_secmsk = secmsk;
    pi->pi_auth = auth;
}

void makefrip4(ipf_pktinfo* pi, bool had_m) {
    const uint8_t* ip = ipb(pi);
    pi->pi_v = 4;
    pi->pi_family = AF_INET;
    pi->pi_plen = be16(ip + 2);
    // The comparison avoids an unsigned wrap: a stated length of 10 with a 20-byte header gives 0.
    // Trimming is skipped in that case, as it would cut into the header itself.
    pi->pi_dlen = pi->pi_plen > pi->pi_hlen ? pi->pi_plen - pi->pi_hlen : 0;
    if (pi->pi_plen < pi->pi_hlen)
        pi->pi_flx |= PI_SHORT | PI_BAD;
    else
        trim_to_plen(pi);
    pi->pi_p = ip[9];
    pi->pi_tos = ip[1];
    pi->pi_id = rd16(ip + 4);
    pi->pi_ttl = ip[8];
    pi->pi_src = ipf_addr{};
    pi->pi_dst = ipf_addr{};
    pi->pi_src.i6[0] = rd32(ip + 12);
    pi->pi_dst.i6[0] = rd32(ip + 16);
    // A plain sum that wraps modulo 2^32. Since addition is symmetric, both directions of a
    // conversation give the same value.
    pi->pi_crc = pi->pi_p + pi->pi_src.i6[0] + pi->pi_dst.i6[0];
    if ((ntohl(pi->pi_dst.i6[0]) & 0xf0000000u) == 0xe0000000u) pi->pi_flx |= PI_MULTICAST | PI_MBCAST;

    const uint16_t off = be16(ip + 6);
    pi->pi_off = 0;
    if ((off & (IP_MF | IP_OFFMASK)) != 0) {
        pi->pi_flx |= PI_FRAG;
        if ((off & IP_OFFMASK) != 0) {
            pi->pi_flx |= PI_FRAGBODY;
            // The field counts 8-byte units, so 185 means byte 1480. Its largest value gives
            // 65528, which still fits 16 bits, but 8 data bytes there would end at 65536, one past
            // the limit, and mark the fragment bad.
            pi->pi_off = static_cast<uint16_t>((off & IP_OFFMASK) * 8);
        }
        // A fragment that would end beyond the largest datagram, carries
        // nothing, or (with more to come) does not end on an 8-byte boundary.
        if (pi->pi_dlen + pi->pi_off > IP_MAXPACKET || pi->pi_dlen == 0 ||
            ((off & IP_MF) != 0 && (pi->pi_dlen & 7) != 0))
            pi->pi_flx |= PI_BAD;
    }

    int p = pi->pi_p;
    // The local p picks the parser, while pi_p keeps the number from the IP header. Behind an
    // authentication header pi_p thus stays 51 and the checksum calls give no verdict.
    if (p == IPPROTO_AH) p = v4_ah(pi);
    // The chain existed and is gone, so pi_ip points at freed memory. A flat packet never had a
    // chain and is not mistaken for this.
    if (!(had_m && pi->pi_m == nullptr)) {
        switch (p) {
            case IPPROTO_ICMP: v4_icmp(pi); break;
            case IPPROTO_TCP: tcp(pi, false); break;
            case IPPROTO_UDP: udp(pi, false); break;
            case IPPROTO_GRE: v4_gre(pi); break;
            case IPPROTO_ESP: v4_esp(pi); break;
            default: break;
        }
    }
    // Options come after layer 4, so a PI_BAD they set does not suppress the checksum check, which
    // skips packets already marked bad.
    if (!(had_m && pi->pi_m == nullptr)) v4_options(pi);
}

// ---- IPv6.

enum walk { WALK_ON, WALK_END, WALK_CUT };  // CUT: stopped at a header boundary

// Hop-by-hop, routing, destination options and mobility headers.
walk v6_ext(ipf_pktinfo* pi, int* next) {
    ipf_statistics& st = stats(pi);
    const int p = *next;
    const bool dst = p == IPPROTO_DSTOPTS;
    pi->pi_flx |= PI_IPV6EXT;
    if (pi->pi_dlen < 8) {
        pi->pi_flx |= PI_SHORT;
        st.st_v6_ext_short++;
        if (dst) st.st_v6_dst_bad++;
        return WALK_CUT;
    }
    if (pullup(pi, 8) != PULL_OK) {
        st.st_v6_ext_pullup++;
        if (dst) st.st_v6_dst_bad++;
        return WALK_CUT;
    }
    const uint8_t* h = dpb(pi);
    // The length byte counts 8-byte units beyond the first, so 1 means 16 bytes.
    const uint32_t len = (h[1] + 1u) * 8;
    if (len > pi->pi_dlen) {
        pi->pi_flx |= PI_BAD;
        st.st_v6_ext_hlen++;
        if (dst) st.st_v6_dst_bad++;
        return WALK_END;
    }
    // Repeats are tracked up to the fragment header; extension headers behind it are neither
    // checked nor recorded in pi_optmsk.
    if ((pi->pi_flx & PI_FRAG) == 0) {
        const uint32_t bit = ipf_optbit(ip6exthdr, static_cast<unsigned>(p));
        if ((pi->pi_optmsk & bit) != 0) {
            pi->pi_flx |= PI_BAD;
            if (dst) st.st_v6_dst_bad++;
        }
        pi->pi_optmsk |= bit;
    }
    // Type 0 routing: more segments left than addresses, or an odd length.
    if (p == IPPROTO_ROUTING && h[2] == 0 && (h[3] > h[1] / 2 || (h[3] != 0 && (h[1] & 1) != 0))) {
        // An address takes 16 bytes, two length units. A length of 4 holds 2 addresses, so 3
        // segments left is bad.
        pi->pi_flx |= PI_BAD;
        st.st_v6_rh_bad++;
    }
    *next = h[0];
    // The whole header, so that the walk never stands beyond the data.
    if (pullup(pi, static_cast<int>(len)) != PULL_OK) {
        if (dst) st.st_v6_dst_bad++;
        return WALK_CUT;
    }
    // len was checked against pi_dlen above, so nothing wraps. The next protocol was taken before
    // the pull-up because h may be stale by now.
    advance(pi, static_cast<int>(len));
    return WALK_ON;
}

walk v6_frag(ipf_pktinfo* pi, int* next) {
    ipf_statistics& st = stats(pi);
    pi->pi_flx |= PI_IPV6EXT | PI_FRAG;
    if (pi->pi_dlen < 8) {
        pi->pi_flx |= PI_SHORT;
        st.st_v6_ext_short++;
        st.st_v6_frag_bad++;
        return WALK_CUT;
    }
    if (pullup(pi, 8) != PULL_OK) {
        st.st_v6_ext_pullup++;
        st.st_v6_frag_bad++;
        return WALK_CUT;
    }
    const uint8_t* h = dpb(pi);
    // This pointer outlives the walk step; ipf_pullup recomputes it whenever it replaces the
    // buffer.
    pi->pi_fraghdr = reinterpret_cast<struct ip6_frag*>(dpb(pi));
    *next = h[0];
    const uint16_t offlg = be16(h + 2);
    pi->pi_id = rd32(h + 4);
    advance(pi, 8);
    // With more fragments to come, the data must be a multiple of 8. pi_plen shows the same
    // remainder, as the 40-byte header and extension headers sized in eights add none: 1496
    // passes, 1490 does not.
    if ((offlg & 0x1) != 0 && (pi->pi_plen & 7) != 0) {
        pi->pi_flx |= PI_BAD;
        st.st_v6_frag_bad++;
    }
    // The offset sits above three low bits, so masking them leaves it in bytes: 0x05a9 is offset
    // 1448 with more fragments to come.
    pi->pi_off = static_cast<uint16_t>(offlg & 0xfff8);
    if (pi->pi_off != 0) {
        pi->pi_flx |= PI_FRAGBODY;
        if (pi->pi_off + pi->pi_dlen > IP_MAXPACKET) {
            pi->pi_flx |= PI_BAD;
            st.st_v6_frag_bad++;
        }
        // What follows is the middle of a payload, so no header may be read from it. The caller
        // takes the protocol from *next instead.
        return WALK_END;
    }
    return WALK_ON;
}

walk v6_ah(ipf_pktinfo* pi, int* next) {
    ipf_statistics& st = stats(pi);
    pi->pi_flx |= PI_AH | PI_IPV6EXT;
    if (pi->pi_dlen < 8) {
        pi->pi_flx |= PI_SHORT;
        st.st_v6_ext_short++;
        st.st_v6_ah_bad++;
        return WALK_CUT;
    }
    if (pullup(pi, 8) != PULL_OK) {
        st.st_v6_ext_pullup++;
        st.st_v6_ah_bad++;
        return WALK_CUT;
    }
    const uint8_t* h = dpb(pi);
    // Counted in 32-bit words less 2, unlike the other extension headers: 4 means 24 bytes.
    const uint32_t len = (h[1] + 2u) * 4;
    if (len > pi->pi_dlen) {
        pi->pi_flx |= PI_BAD;
        st.st_v6_ext_hlen++;
        st.st_v6_ah_bad++;
        return WALK_END;
    }
    if ((pi->pi_flx & PI_FRAG) == 0) {
        if ((pi->pi_optmsk & 0x20) != 0) {
            pi->pi_flx |= PI_BAD;
            st.st_v6_ah_bad++;
        }
        pi->pi_optmsk |= 0x20;
    }
    // The fixed part of the header is 12 bytes.
    if (len < 12) {
        // A length byte of 0 gives 8 bytes. The function still advances and returns WALK_ON; the
        // caller's loop then sees PI_SHORT and stops with WALK_CUT.
        pi->pi_flx |= PI_SHORT;
        st.st_v6_ah_bad++;
    }
    *next = h[0];
    if (pullup(pi, static_cast<int>(len)) != PULL_OK) {
        st.st_v6_ah_bad++;
        return WALK_CUT;
    }
    advance(pi, static_cast<int>(len));
    return WALK_ON;
}

void v6_icmp(ipf_pktinfo* pi) {
    ipf_statistics& st = stats(pi);
    if (pi->pi_dlen < 2) {
        pi->pi_flx |= PI_SHORT;
        return;
    }
    // Asks for no more than the message has, so a stub of 2 to 7 bytes still yields its type and
    // code.
    if (pullup(pi, pi->pi_dlen < 8 ? static_cast<int>(pi->pi_dlen) : 8) != PULL_OK) {
        st.st_v6_icmp_pullup++;
        return;
    }
    const uint8_t* ic = dpb(pi);
    const uint8_t type = ic[0];
    pi->pi_data[0] = rd16(ic);
    uint32_t minlen = 8;
    // ICMPv6 types from 128 up are informational messages, the lower ones errors.
    if ((type & 0x80) != 0) pi->pi_flx |= PI_ICMPQUERY;
    if (type >= 1 && type <= 4) {
        pi->pi_flx |= PI_ICMPERR;
        // 8 bytes of ICMPv6 header plus the 40-byte IPv6 header it quotes. The 88 below adds the
        // packet's own 40-byte header.
        minlen = 48;
        if (pi->pi_plen >= 88) {
            if (ipf_coalesce(pi) < 0) return;
            // The quoted header starts at byte 8 and its source address 8 bytes further on, hence
            // offset 16 in the comparison. Extension headers can leave fewer than 48 bytes here;
            // the pull-up then marks the packet short.
            if (pullup(pi, 48) == PULL_OK) {
                // The quoted header's source must be us (our destination).
                if (memcmp(dpb(pi) + 16, pi->pi_dst.bytes, 16) != 0) pi->pi_flx |= PI_BAD;
            }
        }
    } else if (type == 128 || type == 129) {
        if (pi->pi_dlen < 6) {
            pi->pi_flx |= PI_SHORT;
        } else {
            pi->pi_data[1] = rd16(ic + 4);
        }
    }
    if (pi->pi_dlen < minlen) pi->pi_flx |= PI_SHORT;
    if ((pi->pi_flx & (PI_SHORT | PI_BAD)) == 0) {
        // The checksum code picks the field and the pseudo-header protocol from pi_p, so it must
        // be set before the call. The TCP and UDP cases of the walk do the same.
        pi->pi_p = IPPROTO_ICMPV6;
        (void)ipf_checkv6sum(pi);
    }
}

void makefrip6(ipf_pktinfo* pi, bool had_m) {
    ipf_statistics& st = stats(pi);
    const uint8_t* ip = ipb(pi);
    pi->pi_v = 6;
    pi->pi_family = AF_INET6;
    pi->pi_off = 0;
    pi->pi_tos = 0;
    pi->pi_optmsk = 0;
    pi->pi_secmsk = 0;
    pi->pi_auth = 0;
    const uint16_t payload = be16(ip + 4);
    // The payload length leaves out the fixed header: 1240 gives a packet of 1280 bytes.
    pi->pi_plen = pi->pi_hlen + payload;
    pi->pi_dlen = payload;
    // A jumbo packet (payload length 0) states its length in an option.
    if (payload != 0) trim_to_plen(pi);
    pi->pi_ttl = ip[7];
    memcpy(pi->pi_src.bytes, ip + 8, 16);
    memcpy(pi->pi_dst.bytes, ip + 24, 16);
    uint32_t crc = ip[6];
    for (int i = 0; i < 4; i++) crc += pi->pi_src.i6[i] + pi->pi_dst.i6[i];
    pi->pi_crc = crc;
    pi->pi_id = 0;
    if (ip[24] == 0xff) pi->pi_flx |= PI_MULTICAST | PI_MBCAST;

    int p = ip[6];
    int last = p;
    walk w = WALK_ON;
    for (;;) {
        last = p;
        // Once a header came up short, the position no longer marks a complete header, so nothing
        // further is parsed.
        if ((pi->pi_flx & PI_SHORT) != 0) {
            w = WALK_CUT;
            break;
        }
        switch (p) {
            case IPPROTO_HOPOPTS:
            case IPPROTO_ROUTING:
            case IPPROTO_DSTOPTS:
            case IPPROTO_MH: w = v6_ext(pi, &p); break;
            case IPPROTO_FRAGMENT:
                w = v6_frag(pi, &p);
                if (w == WALK_END) last = p;  // a later fragment: the protocol it carries
                break;
            case IPPROTO_AH: w = v6_ah(pi, &p); break;
            case IPPROTO_TCP:
                pi->pi_p = IPPROTO_TCP;
                tcp(pi, true);
                w = WALK_END;
                break;
            case IPPROTO_UDP:
                pi->pi_p = IPPROTO_UDP;
                udp(pi, true);
                w = WALK_END;
                break;
            case IPPROTO_ICMPV6:
                v6_icmp(pi);
                w = WALK_END;
                break;
            case IPPROTO_GRE:
                if (pullup(pi, 8) != PULL_OK) {
                    st.st_v6_gre_pullup++;
                } else if ((dpb(pi)[0] & 0xe0) == 0x20) {
                    pi->pi_data[0] = rd16(dpb(pi) + 6);
                }
                w = WALK_END;
                break;
            case IPPROTO_ESP:
                if (pi->pi_off == 0 && pullup(pi, 8) != PULL_OK) st.st_v6_esp_pullup++;
                w = WALK_END;
                break;
            case IPPROTO_IPV6:
                pi->pi_flx |= PI_OPTIONS;
                w = WALK_END;
                break;
            default: w = WALK_END; break;
        }
        if (w != WALK_ON || (had_m && pi->pi_m == nullptr)) break;
    }
    // The header the walk stopped on: hop-by-hop followed by TCP gives 6, while a truncated
    // hop-by-hop header gives 0. This replaces the value set earlier for the checksum.
    pi->pi_p = static_cast<uint8_t>(last);
    if (had_m && pi->pi_m == nullptr) {
        st.st_v6_lost++;
        return;
    }
    // A first fragment too short to show its headers hides them from the rules.
    if ((w == WALK_CUT || (pi->pi_flx & PI_SHORT) != 0) && (pi->pi_flx & PI_FRAG) != 0 && pi->pi_off == 0) {
        pi->pi_flx |= PI_BAD;
        st.st_v6_frag_short++;
        st.st_v6_lost++;
    }
}

}  // namespace

// With a packet header the recorded total is returned without walking the chain, so code that
// moves or cuts data must keep pktlen right. Otherwise the buffers are added up; null gives 0.
u_int mbufchainlen(const struct mbuf* m) {
    if (m == nullptr) return 0;
    if ((m->m_flags & M_PKTHDR) != 0) return static_cast<u_int>(m->m_pkthdr.pktlen);
    u_int len = 0;
    for (; m != nullptr; m = m->m_next) len += static_cast<u_int>(m->m_len);
    return len;
}

// Fills the description from the header at ip. A malformed packet still returns 0 and is known by
// its flags; -1 means the chain was freed and no packet pointer may be used. pi_flx, pi_cksum and
// pi_fraghdr are not reset here, so values left by the caller carry over, and a non-zero pi_cksum
// is taken as a verdict already reached.
int ipf_makefrip(int hlen, struct ip* ip, struct ipf_pktinfo* pi) {
    pi->pi_hlen = static_cast<uint16_t>(hlen);
    pi->pi_ip = ip;
    pi->pi_dp = reinterpret_cast<uint8_t*>(ip) + hlen;
    pi->pi_depth = 0;
    pi->pi_rule = -1;
    pi->pi_group[0] = static_cast<char>(255);
    pi->pi_group[1] = '\0';
    // The header itself must be in the first buffer: the caller's promise,
    // checked, since everything below reads it in place.
    if (pi->pi_m != nullptr) {
        const uint8_t* data = mtod(pi->pi_m, const uint8_t*);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(ip);
        if (p < data || p + hlen > data + pi->pi_m->m_len || hlen < 20) {
            pi->pi_flx |= PI_SHORT | PI_BAD;
            return 0;
        }
        // Kept as an offset so that ipf_pullup can find the header again in a new buffer.
        pi->pi_ipoff = static_cast<int>(p - data);
    }
    // Noted before the walk, since a null pi_m afterwards means either a flat packet or a lost
    // chain.
    const bool had_m = pi->pi_m != nullptr;
    const int v = reinterpret_cast<const uint8_t*>(ip)[0] >> 4;
    if (v == 4)
        makefrip4(pi, had_m);
    else if (v == 6 && hlen == static_cast<int>(sizeof(struct ip6_hdr)))
        makefrip6(pi, had_m);
    else
        pi->pi_flx |= PI_SHORT | PI_BAD;
    if (had_m && pi->pi_m == nullptr) {
        pi->pi_main_soft->stats[pi->pi_out ? 1 : 0].st_lost++;
        return -1;
    }
    return 0;
}

// ---- Pull-ups.

int ipf_pr_pullup(struct ipf_pktinfo* pi, int bytes) {
    if (bytes < 0) return -1;
    // `bytes` counts from pi_dp, but the pull-up must cover everything from the IP header: 8 bytes
    // at offset 20 need 28.
    const int need = dp_off(pi) + bytes;
    if (static_cast<uint32_t>(need) > avail(pi)) {
        pi->pi_flx |= PI_SHORT;
        return -1;
    }
    // Flat memory is contiguous already, so the length check above was all it needed.
    if (pi->pi_m == nullptr) return 0;
    if (pi->pi_ipoff + need <= pi->pi_m->m_len) return 0;
    return ipf_pullup(pi->pi_m, pi, need) != nullptr ? 0 : -1;
}

namespace {
// The first `total` bytes of the chain into one buffer (more than a plain
// pull-up can hold): in place when the first buffer has the room, else in a
// new cluster that takes over the packet header.  Null, the chain freed, on
// failure.
struct mbuf* pull_long(struct mbuf* m, int total) {
    if (total > MCLBYTES || mbufchainlen(m) < static_cast<u_int>(total)) {
        m_freem(m);
        return nullptr;
    }
    const int need = total - m->m_len;
    // Appending in place needs a buffer with external storage that is not shared and has enough
    // room behind its data; otherwise the write could change bytes another chain uses.
    if ((m->m_flags & M_EXT) != 0 && !M_READONLY(m) && M_TRAILINGSPACE(m) >= need) {
        m_copydata(m->m_next, 0, need, mtod(m, char*) + m->m_len);
        m->m_len += need;
        // Drops the bytes just copied from the rest of the chain, so they do not appear twice.
        m_adj(m->m_next, need);
    } else {
        struct mbuf* n = m_getcl(MBUF_NOWAIT, m->m_type, M_PKTHDR);
        if (n == nullptr) {
            m_freem(m);
            return nullptr;
        }
        m_copydata(m, 0, total, mtod(n, char*));
        n->m_len = total;
        // The header moves to the new first buffer (which keeps its cluster).
        n->m_pkthdr = m->m_pkthdr;
        n->m_flags |= m->m_flags & M_COPYFLAGS;
        m->m_flags &= ~M_PKTHDR;
        // The tags now belong to the new first buffer. Leaving the pointer here would give them
        // two owners.
        m->m_pkthdr.tags = nullptr;
        m_adj(m, total);
        n->m_next = m;
        m = n;
    }
    while (m->m_next != nullptr && m->m_next->m_len == 0) m->m_next = m_free(m->m_next);
    return m;
}
}  // namespace

void* ipf_pullup(struct mbuf* m, struct ipf_pktinfo* pi, int len) {
    // The whole packet is contiguous already, so any length within it is served without touching
    // the chain.
    if ((pi->pi_flx & PI_COALESCE) != 0) return pi->pi_ip;
    if (m == nullptr) return nullptr;
    ipf_statistics& st = stats(pi);
    const int ipoff = pi->pi_ipoff;
    // Positions are saved as offsets before the buffer can change, because the old pointers mean
    // nothing afterwards. -1 stands for no fragment header.
    const int dpoff = pi->pi_dp != nullptr ? dp_off(pi) : 0;
    const int fragoff = pi->pi_fraghdr != nullptr ? static_cast<int>(reinterpret_cast<uint8_t*>(pi->pi_fraghdr) - ipb(pi)) : -1;
    const int total = ipoff + len;
    if (len < 0) return nullptr;
    if (m->m_len < total) {
        st.st_pull++;
        // Both ways free the chain when they fail, so the old m is not used again.
        m = total <= MHLEN ? m_pullup(m, total) : pull_long(m, total);
        if (m == nullptr) {
            st.st_pull_fail++;
            // The caller's own chain pointer is cleared too, so that it neither sends nor frees
            // the chain a second time.
            if (pi->pi_mp != nullptr) *pi->pi_mp = nullptr;
            pi->pi_m = nullptr;
            return nullptr;
        }
        if (pi->pi_mp != nullptr) *pi->pi_mp = m;
        pi->pi_m = m;
        pi->pi_ip = reinterpret_cast<struct ip*>(mtod(m, uint8_t*) + ipoff);
        pi->pi_dp = ipb(pi) + dpoff;
        if (fragoff >= 0) pi->pi_fraghdr = reinterpret_cast<struct ip6_frag*>(ipb(pi) + fragoff);
    }
    // Set even when no data had to move, so later calls return at once.
    if (static_cast<uint32_t>(len) == pi->pi_plen) pi->pi_flx |= PI_COALESCE;
    return pi->pi_ip;
}

// Returns 1 when the packet is contiguous, 0 for a flat packet without a chain, and -1 when the
// pull-up failed.
int ipf_coalesce(struct ipf_pktinfo* pi) {
    if ((pi->pi_flx & PI_COALESCE) != 0) return 1;
    if (pi->pi_m == nullptr) return 0;
    if (ipf_pullup(pi->pi_m, pi, static_cast<int>(pi->pi_plen)) == nullptr) {
        stats(pi).st_coalesce_fail++;
        pi->pi_reason = 11;
        return -1;
    }
    return 1;
}

// ---- Checksums.

u_short ipf_cksum(const u_short* buf, int len) {
    // The result is in memory order and can be stored directly. Over data that already includes a
    // correct checksum it comes out as 0.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf);
    uint32_t sum = 0;
    for (; len > 1; len -= 2, p += 2) sum += rd16(p);
    if (len == 1) sum += *p;
    return static_cast<u_short>(~fold(sum));
}

u_short ipf_pcksum(struct ipf_pktinfo* pi, int hlen, u_int sum) {
    // hlen is where summing starts, counted from the IP header; `sum` brings in what the caller
    // has added, such as a pseudo-header. The signed length makes a start beyond the packet add
    // nothing.
    const int len = static_cast<int>(pi->pi_plen) - hlen;
    if (len > 0) {
        if (pi->pi_m != nullptr) {
            sum = chain_sum(pi->pi_m, pi->pi_ipoff + hlen, len, sum);
        } else {
            const uint8_t* p = ipb(pi) + hlen;
            int n = len;
            for (; n > 1; n -= 2, p += 2) sum += rd16(p);
            if (n == 1) sum += *p;
        }
    }
    return static_cast<u_short>(~fold(sum));
}

u_short fr_cksum(struct ipf_pktinfo* pi, struct ip* ip, int l4proto, void* l4hdr) {
    const uint8_t* ipp = reinterpret_cast<const uint8_t*>(ip);
    const int l4off = static_cast<int>(static_cast<const uint8_t*>(l4hdr) - ipp);
    uint32_t sum = 0;
    // ICMP for IPv4 has no pseudo-header. ICMPv6 does, and takes this branch.
    if (l4proto != IPPROTO_ICMP) {
        const uint8_t* a;
        int words;
        uint32_t l4len;
        if (pi->pi_v == 6) {
            a = ipp + 8;
            words = 16;
            // Extension headers lie before l4off, so they are left out of the layer-4 length.
            l4len = pi->pi_plen - static_cast<uint32_t>(l4off);
        } else {
            a = ipp + 12;
            words = 4;
            l4len = pi->pi_plen - pi->pi_hlen;
        }
        for (int i = 0; i < words; i++) sum += rd16(a + 2 * i);
        // The packet's words are summed in memory order, so host values are swapped to match:
        // protocol 6 adds 0x0600 here.
        sum += htons(static_cast<uint16_t>(l4proto));
        sum += htons(static_cast<uint16_t>(l4len));
    }
    // The sum as if the checksum field were zero, without writing to the
    // packet: adding the field's complement cancels it.
    const int field = sum_field(l4proto);
    if (field >= 0 && pi->pi_plen >= static_cast<uint32_t>(l4off + field + 2)) {
        uint8_t b[2] = {0, 0};
        if (pi->pi_m != nullptr) {
            if (mbufchainlen(pi->pi_m) >= static_cast<u_int>(pi->pi_ipoff + l4off + field + 2))
                m_copydata(pi->pi_m, pi->pi_ipoff + l4off + field, 2, b);
        } else {
            memcpy(b, ipp + l4off + field, 2);
        }
        // A field of 0x1234 plus its complement 0xedcb makes 0xffff, which is zero in
        // ones-complement arithmetic.
        sum += static_cast<uint16_t>(~rd16(b));
    }
    u_short c = ipf_pcksum(pi, l4off, sum);
    // UDP sends a computed zero as all ones (zero means "no checksum").
    if (l4proto == IPPROTO_UDP && c == 0) c = 0xffff;
    return c;
}

// Returns 0 for a good sum, -1 for a bad one and 1 for no verdict. pi_dp must stand on the layer-4
// header. A fragment gives no verdict, as it holds just part of the summed data.
int ipf_checkl4sum(struct ipf_pktinfo* pi) {
    if ((pi->pi_flx & (PI_SHORT | PI_FRAG | PI_BAD)) != 0) return 1;
    const int field = sum_field(pi->pi_p);
    if (field < 0) return 1;
    const int l4off = dp_off(pi);
    uint8_t b[2];
    // A packet that claims more bytes than it carries cannot be summed.
    if (avail(pi) < pi->pi_plen || pi->pi_plen < static_cast<uint32_t>(l4off + field + 2)) {
        pi->pi_cksum = -1;
        pi->pi_flx |= PI_BAD;
        return -1;
    }
    if (pi->pi_m != nullptr)
        m_copydata(pi->pi_m, pi->pi_ipoff + l4off + field, 2, b);
    else
        memcpy(b, dpb(pi) + field, 2);
    const u_short have = rd16(b);
    if (pi->pi_p == IPPROTO_UDP && have == 0) {
        pi->pi_cksum = 1;
        return 0;
    }
    // Both sides are in memory order, so they compare without swapping.
    if (fr_cksum(pi, pi->pi_ip, pi->pi_p, pi->pi_dp) == have) {
        pi->pi_cksum = 1;
        return 0;
    }
    pi->pi_cksum = -1;
    pi->pi_flx |= PI_BAD;
    return -1;
}

namespace {
// The hardware's verdict for TCP or UDP: 1 good, -1 bad, 0 none.
int hw_verdict(const ipf_pktinfo* pi, uint32_t tcpbit, uint32_t udpbit) {
    const struct mbuf* m = pi->pi_m;
    if (m == nullptr || (m->m_flags & M_PKTHDR) == 0) return 0;
    uint32_t bit;
    if (pi->pi_p == IPPROTO_TCP)
        bit = tcpbit;
    else if (pi->pi_p == IPPROTO_UDP)
        bit = udpbit;
    else
        return 0;
    // The protocol bits count only if the interface lists them for receive; the two result bits
    // are accepted regardless.
    uint32_t mask = M_CSUM_TCP_UDP_BAD | M_CSUM_DATA;
    if (pi->pi_ifp != nullptr) mask |= static_cast<uint32_t>(pi->pi_ifp->if_csum_flags_rx);
    const uint32_t flags = m->m_pkthdr.csum_flags & mask;
    if ((flags & bit) == 0) return 0;
    if ((flags & M_CSUM_TCP_UDP_BAD) != 0) return -1;
    // Here the hardware hands over a sum instead of a verdict, and 0xffff is what a correct packet
    // adds up to.
    if ((flags & M_CSUM_DATA) != 0) return m->m_pkthdr.csum_data == 0xffff ? 1 : -1;
    return 1;
}
}  // namespace

// Tries the cheapest answer first: checking switched off, a short packet, a verdict already
// stored, the hardware, and last the software sum. Returns 0 for good or not to be checked, -1 for
// bad and 1 for no verdict.
int ipf_checkv4sum(struct ipf_pktinfo* pi) {
    if ((pi->pi_flx & PI_NOCKSUM) != 0) return 0;
    if ((pi->pi_flx & PI_SHORT) != 0) return 1;
    if (pi->pi_cksum != 0) return pi->pi_cksum == 1 ? 0 : -1;
    const int hw = hw_verdict(pi, M_CSUM_TCPv4, M_CSUM_UDPv4);
    if (hw != 0) {
        pi->pi_cksum = hw;
        if (hw < 0) pi->pi_flx |= PI_BAD;
        return hw > 0 ? 0 : -1;
    }
    return ipf_checkl4sum(pi);
}

// Follows the same order and return values as ipf_checkv4sum, with the receive bits for IPv6.
int ipf_checkv6sum(struct ipf_pktinfo* pi) {
    if ((pi->pi_flx & PI_NOCKSUM) != 0) return 0;
    if ((pi->pi_flx & PI_SHORT) != 0) return 1;
    if (pi->pi_cksum != 0) return pi->pi_cksum == 1 ? 0 : -1;
    const int hw = hw_verdict(pi, M_CSUM_TCPv6, M_CSUM_UDPv6);
    if (hw != 0) {
        if (hw < 0) pi->pi_flx |= PI_BAD;
        return hw > 0 ? 0 : -1;
    }
    return ipf_checkl4sum(pi);
}
