// The TCP header (RFC 9293), its flag bits, the option kinds and lengths
// (RFC 9293, 7323, 2018) and the TCP-level socket option numbers.
// Multi-byte header fields are in network order unless a routine says
// otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint32_t tcp_seq;

struct tcphdr {
    uint16_t th_sport;  // source port
    uint16_t th_dport;  // destination port
    tcp_seq th_seq;     // sequence number
    tcp_seq th_ack;     // acknowledgement number
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint8_t th_off : 4, th_x2 : 4;
#else
    uint8_t th_x2 : 4,  // reserved
        th_off : 4;     // data offset in 32-bit words
#endif
    uint8_t th_flags;
    uint16_t th_win;  // window
    uint16_t th_sum;  // checksum
    uint16_t th_urp;  // urgent pointer
};
static_assert(sizeof(struct tcphdr) == 20);
static_assert(offsetof(struct tcphdr, th_flags) == 13 && offsetof(struct tcphdr, th_sum) == 16);

// th_flags.
#define TH_FIN 0x01
#define TH_SYN 0x02
#define TH_RST 0x04
#define TH_PUSH 0x08
#define TH_ACK 0x10
#define TH_URG 0x20
#define TH_ECE 0x40
#define TH_CWR 0x80

// Option kinds and lengths.
#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_MAXSEG 2
#define TCPOLEN_MAXSEG 4
#define TCPOPT_WINDOW 3
#define TCPOLEN_WINDOW 3
#define TCPOPT_SACK_PERMITTED 4
#define TCPOLEN_SACK_PERMITTED 2
#define TCPOPT_SACK 5
#define TCPOLEN_SACK 8  // per block; the option adds 2
#define TCPOPT_TIMESTAMP 8
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_TSTAMP_APPA (TCPOLEN_TIMESTAMP + 2)  // with two NOPs in front
#define TCPOPT_SIGNATURE 19
#define TCPOLEN_SIGNATURE 18

// NOP NOP kind length, the appendix-A form of the timestamp option
// (first word, network order once converted).
#define TCPOPT_TSTAMP_HDR \
    ((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP)

#define MAX_TCPOPTLEN 40  // option space of a header

#define TCP_MSS 536       // segment size when nothing better is known
#define TCP_MAXWIN 65535  // largest unscaled window
#define TCP_MAX_WINSHIFT 14

// TCP-level socket options (level IPPROTO_TCP).
#define TCP_NODELAY 1    // int: send small segments at once
#define TCP_MAXSEG 2     // int: lower the segment size
#define TCP_KEEPIDLE 3   // u_int slow ticks before the first probe
#define TCP_KEEPINTVL 5  // u_int slow ticks between probes
#define TCP_KEEPCNT 6    // u_int unanswered probes before the drop
#define TCP_KEEPINIT 7   // u_int slow ticks of connection establishment
#define TCP_INFO 9       // the connection-information record (read only)
