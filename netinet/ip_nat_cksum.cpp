// Checksum adjustment for NAT and the MSS clamp.
#include "netinet/ip_nat_cksum.h"

#include "sys/endian.h"

using ipf_nat_detail::fold16;

namespace {

// Field access by bytes: the fields sit at any even offset of a packet
// buffer, and quoted headers inside ICMP errors need not be aligned.
inline uint32_t field_get(const uint16_t* f) { return be16dec(f); }
inline void field_put(uint16_t* f, uint32_t v) { be16enc(f, static_cast<uint16_t>(v)); }

inline void adjust(uint16_t* csum, uint32_t delta) {
    uint32_t s = ~field_get(csum) & 0xffff;
    s = fold16(s + delta);
    field_put(csum, ~s & 0xffff);
}

}  // namespace

void ipf_fix_outcksum(int ckflags, uint16_t* csum, uint32_t delta, uint32_t partial) {
    if (delta == 0) return;
    if (ckflags == IPF_CKSTATE_HARDWARE) {
        field_put(csum, 0);
        return;
    }
    if (ckflags == IPF_CKSTATE_PARTIAL) {
        field_put(csum, fold16(partial));
        return;
    }
    adjust(csum, delta);
}

void ipf_fix_incksum(int ckflags, uint16_t* csum, uint32_t delta, uint32_t partial) {
    if (delta == 0) return;
    if (ckflags == IPF_CKSTATE_HARDWARE) {
        field_put(csum, 0);
        return;
    }
    if (ckflags == IPF_CKSTATE_PARTIAL) {
        field_put(csum, fold16(partial));
        return;
    }
    // Complement the folded delta: a session delta is a sum of several.
    adjust(csum, ~fold16(delta) & 0xffff);
}

void ipf_fix_datacksum(uint16_t* csum, uint32_t delta) {
    if (delta == 0) return;
    adjust(csum, delta);
}

uint32_t ipf_nat_detail::mss_clamp(uint8_t* th, size_t hlen, uint32_t clamp) {
    size_t i = 20;
    while (i < hlen) {
        const uint8_t kind = th[i];
        if (kind == 0) break;  // end of options
        if (kind == 1) {       // one-byte pad
            ++i;
            continue;
        }
        if (i + 1 >= hlen) break;
        const uint8_t len = th[i + 1];
        if (len == 0 || i + len > hlen) break;
        if (kind == 2 && len == 4) {
            const uint32_t mss = be16dec(th + i + 2);
            if (mss <= clamp) return 0;
            be16enc(th + i + 2, static_cast<uint16_t>(clamp));
            return ipf_nat_cksum_delta(mss, clamp);
        }
        i += len;
    }
    return 0;
}
