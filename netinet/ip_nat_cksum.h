// One's-complement adjustment of 16-bit checksum fields after NAT rewrote
// words they cover (RFC 1624 form), and the TCP MSS clamp.  Every field is
// in network order in the packet; deltas are host-order sums of 16-bit
// words as the session's deltas are kept.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_nat.h"

// Checksum state of a packet (the ckflags of ipf_fix_outcksum and
// ipf_fix_incksum) whose layer-4 checksum is being adjusted:
// what the interface is left to do with it.
inline constexpr int IPF_CKSTATE_SOFT = 0;      // the field holds a complete checksum
inline constexpr int IPF_CKSTATE_PARTIAL = 2;   // the field holds the pseudo-header sum; hardware completes it
inline constexpr int IPF_CKSTATE_HARDWARE = 4;  // the hardware computes the whole checksum

namespace ipf_nat_detail {

// Folds a 32-bit sum of 16-bit words into 16 bits (with its carries).
constexpr uint32_t fold16(uint32_t s) {
    s = (s & 0xffff) + (s >> 16);
    return (s & 0xffff) + (s >> 16);
}

// Lowers a SYN's MSS option in the TCP header at th (hlen header bytes,
// all present) to clamp when it is above it.  Returns the delta of the
// 16-bit word changed (old -> new, host order) or 0 when nothing changed.
// The walk stays inside the header whatever the option bytes say.
uint32_t mss_clamp(uint8_t* th, size_t hlen, uint32_t clamp);

}  // namespace ipf_nat_detail
