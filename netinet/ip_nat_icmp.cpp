// NAT of ICMP error messages: the packet quoted inside an error carries the
// addresses and ports its NAT session gave it; they are turned back into
// what the receiver of the error knows, with the quoted checksums and the
// ICMP checksum kept right.  The outer header is left to ipf_nat_in /
// ipf_nat_out.
#include "lib/libkern/libkern.h"

#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_nat_xlate.h"
#include "sys/endian.h"

using namespace ipf_nat_xlate;
using ipf_nat_detail::fold16;

namespace {

// Fixed part before the quoted header: outer IPv4 header and ICMP header.
constexpr size_t kOuter = 20 + 8;

inline bool icmp_query_type(uint8_t t) {
    return t == 0 || t == 8 || (t >= 13 && t <= 18);
}

inline ipf_nat_side_stats& side(ipf_nat_soft* softn, const ipf_pktinfo* fin) { return *ipf_nat_side(softn, fin); }

// Reads a 32-bit network-order address from a possibly unaligned place.
inline uint32_t addr_at(const uint8_t* p) {
    uint32_t a;
    memcpy(&a, p, 4);
    return a;
}

}  // namespace

ipf_nat_session* ipf_nat_icmperrorlookup(ipf_pktinfo* fin, int dir) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = static_cast<ipf_nat_soft*>(softc->nat_soft);

    if (fin->pi_hlen != sizeof(struct ip) || !(fin->pi_flx & PI_ICMPERR)) {
        side(softn, fin).ns_icmp_basic++;
        return nullptr;
    }
    // Everything read below lies in the contiguous first buffer: the
    // parser made ICMP errors contiguous, and anything it could not is
    // left untranslated rather than read past.
    const size_t avail = contiguous(fin);
    const uint8_t* oip = reinterpret_cast<const uint8_t*>(fin->pi_ip) + kOuter;
    if (fin->pi_plen < kOuter + sizeof(struct ip) || avail < kOuter + sizeof(struct ip)) {
        side(softn, fin).ns_icmp_size++;
        return nullptr;
    }
    const size_t ohlen = static_cast<size_t>(oip[0] & 0xf) << 2;
    if (ohlen < sizeof(struct ip) || fin->pi_plen < kOuter + ohlen) {
        side(softn, fin).ns_icmp_size++;
        return nullptr;
    }
    if (addr_at(oip + 12) != fin->pi_dst.i6[0]) {
        side(softn, fin).ns_icmp_address++;
        return nullptr;
    }

    const uint32_t qsrc = addr_at(oip + 12);
    const uint32_t qdst = addr_at(oip + 16);
    const uint8_t qp = oip[9];
    const uint8_t* ol4 = oip + ohlen;
    if ((qp == IPPROTO_TCP || qp == IPPROTO_UDP) && fin->pi_plen < kOuter + 8 + ohlen) {
        side(softn, fin).ns_icmp_short++;
        return nullptr;
    }
    // The quoted header and the 8 bytes after it must be at hand.
    if (avail < kOuter + ohlen + 8) return nullptr;
    const uint32_t save0 = fin->pi_data[0], save1 = fin->pi_data[1];
    ipf_nat_session* nat;

    auto lookup = [&](uint32_t flags, int p) {
        return dir == 0 ? ipf_nat_inlookup(fin, flags, p, in4(qdst), in4(qsrc))
                        : ipf_nat_outlookup(fin, flags, p, in4(qdst), in4(qsrc));
    };

    if (qp == IPPROTO_ICMP) {
        if (!icmp_query_type(ol4[0])) return nullptr;
        uint16_t id;
        memcpy(&id, ol4 + 4, 2);
        fin->pi_data[0] = 0;
        fin->pi_data[1] = id;
        nat = lookup(LK_ICMPERR | LK_ICMPQUERY, IPPROTO_ICMP);
    } else if (qp == IPPROTO_TCP || qp == IPPROTO_UDP) {
        fin->pi_data[0] = be16dec(ol4 + 2);
        fin->pi_data[1] = be16dec(ol4);
        nat = lookup(qp == IPPROTO_TCP ? LK_TCP : LK_UDP, qp);
    } else {
        nat = lookup(0, qp);
    }
    fin->pi_data[0] = save0;
    fin->pi_data[1] = save1;
    return nat;
}

ipf_nat_session* ipf_nat_icmperror(ipf_pktinfo* fin, uint32_t* nflags, int dir) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = static_cast<ipf_nat_soft*>(softc->nat_soft);

    if (fin->pi_flx & (PI_SHORT | PI_FRAGBODY)) {
        side(softn, fin).ns_icmp_short++;
        return nullptr;
    }
    ipf_nat_session* nat = nullptr;
    if (fin->pi_v == 4) nat = ipf_nat_icmperrorlookup(fin, dir);
    if (nat == nullptr) {
        side(softn, fin).ns_icmp_notfound++;
        return nullptr;
    }

    *nflags = LK_ICMPERR;
    uint8_t* icmp = reinterpret_cast<uint8_t*>(fin->pi_dp);
    uint8_t* oip = icmp + 8;
    const size_t ohlen = static_cast<size_t>(oip[0] & 0xf) << 2;
    uint8_t* ol4 = oip + ohlen;
    const uint8_t qp = oip[9];
    // Quoted transport bytes that may be touched: the packet's length, and
    // never beyond the contiguous data.
    const size_t off = kOuter + ohlen;
    size_t room = contiguous(fin);
    if (room > fin->pi_plen) room = fin->pi_plen;
    const size_t dlen = room > off ? room - off : 0;

    uint16_t* csump = nullptr;
    uint32_t cls = 0;
    if (qp == IPPROTO_TCP) {
        cls = LK_TCP;
        csump = reinterpret_cast<uint16_t*>(ol4 + 16);
    } else if (qp == IPPROTO_UDP) {
        cls = LK_UDP;
        csump = reinterpret_cast<uint16_t*>(ol4 + 6);
    } else if (qp == IPPROTO_ICMP) {
        cls = LK_ICMPQUERY;
    }

    // The side of the session the quoted packet is put back on: the side
    // the receiver of the error sees.
    const bool untranslated =
        (fin->pi_out == 0 && (nat->nat_redir & NAT_MAP)) || (fin->pi_out == 1 && (nat->nat_redir & NAT_REDIRECT));
    const uint32_t new_src = untranslated ? nat->nat_osrc.i6[0] : nat->nat_ndst.i6[0];
    const uint32_t new_dst = untranslated ? nat->nat_odst.i6[0] : nat->nat_nsrc.i6[0];

    uint16_t* qsum = reinterpret_cast<uint16_t*>(oip + 10);
    const uint32_t old_src = addr_at(oip + 12), old_dst = addr_at(oip + 16);
    uint32_t sumd = ipf_nat_cksum_delta(ntohl(old_dst), ntohl(new_dst)) + ipf_nat_cksum_delta(ntohl(old_src), ntohl(new_src));
    memcpy(oip + 12, &new_src, 4);
    memcpy(oip + 16, &new_dst, 4);
    ipf_fix_datacksum(qsum, sumd);
    uint32_t sumd2 = sumd;  // what the ICMP checksum absorbs

    if ((cls & LK_TCPUDP) && dlen >= 4) {
        const uint32_t osp = be16dec(ol4), odp = be16dec(ol4 + 2);
        uint32_t nsp, ndp;
        if (untranslated) {
            nsp = ntohs(static_cast<uint16_t>(nat->nat_osport));
            ndp = ntohs(static_cast<uint16_t>(nat->nat_odport));
        } else {
            ndp = ntohs(static_cast<uint16_t>(nat->nat_nsport));
            nsp = ntohs(static_cast<uint16_t>(nat->nat_ndport));
        }
        be16enc(ol4, static_cast<uint16_t>(nsp));
        be16enc(ol4 + 2, static_cast<uint16_t>(ndp));
        const uint32_t psum = ipf_nat_cksum_delta(osp, nsp) + ipf_nat_cksum_delta(odp, ndp);
        const uint32_t total = sumd + psum;
        if (sumd != 0 || psum != 0) {
            const bool l4sum = (qp == IPPROTO_UDP && dlen >= 8 && be16dec(csump) != 0) ||
                               (qp == IPPROTO_TCP && dlen >= 18);
            if (l4sum) {
                // The quoted checksum covers ports and pseudo-header
                // addresses; what it and the ports change together is
                // the address delta seen by the ICMP checksum.
                ipf_fix_datacksum(csump, total);
            } else {
                // Only the ports changed inside the ICMP data.
                sumd2 = ipf_nat_cksum_delta(nsp, osp) + ipf_nat_cksum_delta(ndp, odp);
            }
        }
        if (sumd2 != 0) {
            sumd2 = fold16(fold16(sumd2));  // fold16 folds twice: three folds in all
            sumd2 = (sumd2 & 0xffff) + (sumd2 >> 16);
            ipf_fix_incksum(0, reinterpret_cast<uint16_t*>(icmp + 2), sumd2, 0);
        }
    }

    if (cls == LK_ICMPQUERY && dlen >= 8 && untranslated) {
        uint16_t qid;
        memcpy(&qid, ol4 + 4, 2);
        const uint16_t want = static_cast<uint16_t>(nat->nat_oicmpid);
        if (qid != want) {
            memcpy(ol4 + 4, &want, 2);
            ipf_fix_datacksum(reinterpret_cast<uint16_t*>(ol4 + 2), ipf_nat_cksum_delta(ntohs(qid), ntohs(want)));
        }
    }
    return nat;
}
