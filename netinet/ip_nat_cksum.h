// One's-complement adjustment of 16-bit checksum fields after NAT rewrote
// words they cover (RFC 1624 form), and the TCP MSS clamp.  Every field is
// in network order in the packet; deltas are host-order sums of 16-bit
// words as the session's deltas are kept.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Checksum state of a packet whose layer-4 checksum is being adjusted:
// what the interface is left to do with it.
enum : uint32_t {
    IPF_CKSTATE_SOFT = 0,      // the field holds a complete checksum
    IPF_CKSTATE_PARTIAL = 2,   // the field holds the pseudo-header sum; hardware completes it
    IPF_CKSTATE_HARDWARE = 4,  // the hardware computes the whole checksum
};

extern "C" {

// Adds delta to the sum the field stands for (outbound sense).  State 2
// stores the folded partial sum instead, state 4 zero.  Nothing is done
// when delta is 0.
void ipf_fix_outcksum(uint32_t ckflags, uint16_t* csum, uint32_t delta, uint32_t partial);
// As ipf_fix_outcksum, subtracting delta (adds its complement).
void ipf_fix_incksum(uint32_t ckflags, uint16_t* csum, uint32_t delta, uint32_t partial);
// ipf_fix_outcksum without checksum states: fields of quoted headers.
void ipf_fix_datacksum(uint16_t* csum, uint32_t delta);

}  // extern "C"

namespace ipf_nat_detail {

// Folds a 32-bit sum of 16-bit words into 16 bits (with its carries).
constexpr uint32_t fold16(uint32_t s) {
    s = (s & 0xffff) + (s >> 16);
    return (s & 0xffff) + (s >> 16);
}

// delta(s1 -> s2): the one's-complement difference that turns a checksum
// over s1 into one over s2.
constexpr uint32_t cksum_delta(uint32_t s1, uint32_t s2) {
    s1 = fold16(s1);
    s2 = fold16(s2);
    if (s1 > s2) --s2;
    s2 -= s1;
    return (s2 & 0xffff) + (s2 >> 16);
}

// Sum of the two 16-bit halves of a 32-bit word.
constexpr uint32_t long_sum(uint32_t x) { return (x & 0xffff) + (x >> 16); }

// Lowers a SYN's MSS option in the TCP header at th (hlen header bytes,
// all present) to clamp when it is above it.  Returns the delta of the
// 16-bit word changed (old -> new, host order) or 0 when nothing changed.
// The walk stays inside the header whatever the option bytes say.
uint32_t mss_clamp(uint8_t* th, size_t hlen, uint32_t clamp);

}  // namespace ipf_nat_detail
