// The connection-information record a TCP socket returns for the
// TCP-level option TCP_INFO (level 6, option 9): read only, 236 bytes,
// little-endian, every byte without a field below is zero.  The four time
// fields are microseconds.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bits of ti_options.
inline constexpr uint8_t TCPI_OPT_TIMESTAMPS = 0x1;  // both sides use timestamps
inline constexpr uint8_t TCPI_OPT_SACK = 0x2;        // SACK permitted
inline constexpr uint8_t TCPI_OPT_WSCALE = 0x4;      // both sides scale windows
inline constexpr uint8_t TCPI_OPT_ECN = 0x8;         // ECN negotiated

struct tcp_info {
    uint8_t ti_state;          // 0: connection state, 0 (CLOSED) to 10 (TIME-WAIT)
    uint8_t ti_zero1;
    uint8_t ti_retransmits;    // 2: low byte of the retransmitted-segment count
    uint8_t ti_zero3[2];
    uint8_t ti_options;        // 5: TCPI_OPT_* bits
    uint8_t ti_wscale;         // 6: send shift (low 4 bits), receive shift (high 4)
    uint8_t ti_zero7;
    uint32_t ti_rto;           // 8: retransmit timeout, microseconds
    uint32_t ti_zero12;
    uint32_t ti_snd_mss;       // 16
    uint32_t ti_rcv_mss;       // 20
    uint32_t ti_zero24[3];
    uint32_t ti_rexmits;       // 36: retransmitted segments
    uint32_t ti_zero40[3];
    uint32_t ti_last_rcv;      // 52: since the last segment arrived, microseconds
    uint32_t ti_zero56[3];
    uint32_t ti_rtt;           // 68: smoothed round-trip time, microseconds
    uint32_t ti_rttvar;        // 72: its variance, microseconds
    uint32_t ti_snd_ssthresh;  // 76: bytes
    uint32_t ti_snd_cwnd;      // 80: segments
    uint32_t ti_zero84[3];
    uint32_t ti_rcv_space;     // 96: receive window, bytes
    uint32_t ti_snd_wnd;       // 100: send window, segments
    uint32_t ti_zero104;
    uint32_t ti_snd_nxt;       // 108
    uint32_t ti_rcv_nxt;       // 112
    uint32_t ti_zero116;
    uint32_t ti_snd_rexmitpack;  // 120: retransmitted segments
    uint32_t ti_rcv_ooopack;     // 124: segments received out of order
    uint32_t ti_snd_zerowin;     // 128: zero windows advertised
    uint32_t ti_zero132[26];
};

static_assert(sizeof(struct tcp_info) == 236);
static_assert(offsetof(struct tcp_info, ti_retransmits) == 2);
static_assert(offsetof(struct tcp_info, ti_options) == 5);
static_assert(offsetof(struct tcp_info, ti_wscale) == 6);
static_assert(offsetof(struct tcp_info, ti_rto) == 8);
static_assert(offsetof(struct tcp_info, ti_snd_mss) == 16);
static_assert(offsetof(struct tcp_info, ti_rcv_mss) == 20);
static_assert(offsetof(struct tcp_info, ti_rexmits) == 36);
static_assert(offsetof(struct tcp_info, ti_last_rcv) == 52);
static_assert(offsetof(struct tcp_info, ti_rtt) == 68);
static_assert(offsetof(struct tcp_info, ti_rttvar) == 72);
static_assert(offsetof(struct tcp_info, ti_snd_ssthresh) == 76);
static_assert(offsetof(struct tcp_info, ti_snd_cwnd) == 80);
static_assert(offsetof(struct tcp_info, ti_rcv_space) == 96);
static_assert(offsetof(struct tcp_info, ti_snd_wnd) == 100);
static_assert(offsetof(struct tcp_info, ti_snd_nxt) == 108);
static_assert(offsetof(struct tcp_info, ti_rcv_nxt) == 112);
static_assert(offsetof(struct tcp_info, ti_snd_rexmitpack) == 120);
static_assert(offsetof(struct tcp_info, ti_rcv_ooopack) == 124);
static_assert(offsetof(struct tcp_info, ti_snd_zerowin) == 128);
