// Software stand-ins for interface offloads on IPv4: TCP segmentation for
// interfaces that cannot cut segments themselves, and completion of the
// checksums a packet still defers when it is looped back instead of sent.
#pragma once

#include <stddef.h>

struct ifnet;
struct mbuf;
struct rtentry;
struct sockaddr;

// What ip_tso_output hands each segment to.
struct ip_tso_output_ctx {
    struct ifnet* ifp;
    const struct sockaddr* dst;
    struct rtentry* rt;
};
static_assert(sizeof(struct ip_tso_output_ctx) == 3 * sizeof(void*));

// Segment output routine of tcp4_segment: consumes the segment.
typedef int (*tcp4_segment_output_t)(void* ctx, struct mbuf* m);

// The interface capability of cutting TCP/IPv4 segments (if_capenable).
#ifndef IFCAP_TSOv4
#define IFCAP_TSOv4 0x00080
#endif

extern "C" {

// Cuts the segmentation-offload packet m into segments and sends each
// through ifp's output routine; consumes m.
int ip_tso_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
int ip_tso_output_callback(void* ctx, struct mbuf* m);

// Cuts m (one TCP/IPv4 segment larger than its segment size) into
// segments of m_pkthdr.segsz payload bytes, the last one possibly shorter,
// and passes each to output(ctx, segment); consumes m.  0 or an error.
int tcp4_segment(struct mbuf* m, tcp4_segment_output_t output, void* ctx);

// Computes the checksums named by csum_flags (M_CSUM_IPv4, M_CSUM_TCPv4,
// M_CSUM_UDPv4) of the IPv4 packet whose header starts hdrlen bytes into
// m, and clears those flags.
void ip_undefer_csum(struct mbuf* m, size_t hdrlen, int csum_flags);

}  // extern "C"
