// What the two halves of TCP input share: the description of one
// segment, the replies to segments without a usable connection, and the
// connection state machine's entry (netinet/tcp_input.cpp,
// netinet/tcp_input_state.cpp).
#pragma once

#include <stdint.h>

#include "netinet/in_pcb.h"  // struct vtw_match
#include "netinet/tcp_var.h"

struct in6_ifaddr;
struct ip;
struct ip6_hdr;
struct mbuf;
struct socket;
struct tcphdr;
struct tcpcb;

namespace tcp_in {

// The IPv6 switch's "packet consumed".
constexpr int kIp6Done = 257;

// One segment as input sees it.  The header's sequence, acknowledgement,
// window and urgent pointer are in host order once a connection is found.
// Declared without braces, the fields without initializer are left for
// the acceptance of the headers, which sets them all, and the vestige
// record for the lookup that marks it valid: nothing else reads it.
struct segment {
    int family;  // AF_INET or AF_INET6, from the version nibble
    struct mbuf* m = nullptr;
    struct ip* ip;        // IPv4 header, or NULL
    struct ip6_hdr* ip6;  // IPv6 header, or NULL
    struct tcphdr* th;    // contiguous, options included
    int toff = 0;         // offset of the TCP header
    int off;              // TCP header length
    int tlen;             // payload bytes
    int hdroptlen = 0;    // bytes in front of the payload (grows with trimming)
    int thflags;          // flags as first seen (the header's own change as segments are trimmed)
    uint32_t tiwin = 0;   // window, scaled unless SYN
    int iptos;            // IPv4 type of service or IPv6 traffic class
    u_char* optp = nullptr;  // options after the fixed header, or NULL
    int optlen = 0;
    struct tcp_opt_info opti = {};
    struct vtw_match vestige;
};

enum class verdict {
    done,      // the packet was consumed
    relookup,  // the block was closed: look the header (back in network order) up again
};

// The state machine for (tp, so): consumes the packet unless it answers
// relookup.
verdict connection_input(struct tcpcb* tp, struct socket* so, segment& s);

// A reset for the segment (RST, or RST|ACK without ACK in it); nothing for a
// RST or a multicast or broadcast destination.  Consumes the packet.
void reply_reset(struct tcpcb* tp, segment& s);
// The same without the destination test.
void reset_now(struct tcpcb* tp, segment& s);
// reply_reset within tcp_rst_ppslim per second, else a plain drop.
void limited_reset(struct tcpcb* tp, segment& s);

// A SYN before the window's left edge is dropped from the front: the
// sequence number steps past it and the urgent pointer follows.
inline void skip_syn(struct tcphdr* th) {
    th->th_seq++;
    if (th->th_urp > 1) {
        th->th_urp--;
        th->th_flags &= ~TH_SYN;
    } else {
        th->th_urp = 0;
        th->th_flags &= ~(TH_SYN | TH_URG);
    }
}

}  // namespace tcp_in
