// TCP's clock and per-connection timers.  Timeouts are kept in slow
// ticks of 500 ms, the unit of tcp_now; arming a timer converts them to
// clock ticks (n * hz / 2).
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/callout.h"
#include "sys/time.h"

struct tcpcb;

// Indices of tcpcb::timers; each runs tcp_timer_funcs[index].
constexpr int TCPT_REXMT = 0;    // retransmit
constexpr int TCPT_PERSIST = 1;  // window probes into a closed window
constexpr int TCPT_KEEP = 2;     // keepalive, and connection establishment
constexpr int TCPT_2MSL = 3;     // TIME-WAIT, and FIN-WAIT-2 idleness
constexpr int TCPT_NTIMERS = 4;

// Slow ticks a second.
constexpr int PR_SLOWHZ = 2;

// Timer values in slow ticks.
constexpr uint32_t TCPTV_MSL = 60;               // 30 s
constexpr uint32_t TCPTV_MIN = 2;                // least retransmit timeout, 1 s
constexpr uint32_t TCPTV_REXMTMAX = 128;         // greatest retransmit timeout, 64 s
constexpr uint32_t TCPTV_PERSMIN = 10;           // 5 s
constexpr uint32_t TCPTV_PERSMAX = 120;          // 60 s
constexpr uint32_t TCPTV_KEEP_INIT = 150;        // 75 s
constexpr uint32_t TCPTV_KEEP_IDLE = 14400;      // 2 h
constexpr uint32_t TCPTV_KEEPINTVL = 150;        // 75 s
constexpr uint32_t TCPTV_KEEPCNT = 8;            // probes
constexpr uint32_t TCPTV_MAXPERSISTIDLE = 14400; // 2 h

// Consecutive retransmit timeouts before the connection is dropped; the
// backoff table has one entry more.
constexpr int TCP_MAXRXTSHIFT = 12;
constexpr int TCP_NBACKOFF = TCP_MAXRXTSHIFT + 1;

// value raised to tvmin, then lowered to tvmax (which wins should tvmin
// exceed it), compared unsigned.
constexpr uint32_t TCPT_RANGESET(uint32_t value, uint32_t tvmin, uint32_t tvmax) {
    const uint32_t v = value < tvmin ? tvmin : value;
    return v > tvmax ? tvmax : v;
}

extern "C" {

// The clock: +1 each slow tick, wrapping; changed under softnet_lock.
extern uint32_t tcp_now;
extern callout_t tcp_slowtimo_ch;

// Tunables (slow ticks, tcp_delack_ticks in clock ticks); 0 in the image,
// tcp_timer_init gives each still 0 its default.
extern int tcp_keepinit;
extern int tcp_keepidle;
extern int tcp_keepintvl;
extern int tcp_keepcnt;
extern int tcp_maxpersistidle;
extern int tcp_delack_ticks;

// Backoff multipliers by rexmt_shift, and their sum.
extern const int tcp_backoff[TCP_NBACKOFF];
extern const int tcp_totbackoff;

// Handlers by timer index; the callout argument is the block.
extern void (*const tcp_timer_funcs[TCPT_NTIMERS])(void*);

void tcp_timer_init(void);
void tcp_slowtimo(void* arg);
void tcp_timer_rexmt(void* arg);
void tcp_timer_persist(void* arg);
void tcp_timer_keep(void* arg);
void tcp_timer_2msl(void* arg);
void tcp_delack(void* arg);
// Stops the four timers, not the delayed ACK.
void tcp_canceltimers(struct tcpcb* tp);

}  // extern "C"

// Slow ticks to clock ticks.
inline int tcp_timer_ticks(uint32_t slow) { return static_cast<int>(slow * static_cast<uint32_t>(hz / PR_SLOWHZ)); }

// Arming, disarming and asking about timer t of a block, for any block
// type with a `timers` array (templates, so this header needs no layout).
template <typename TCB>
inline void tcp_timer_arm(TCB* tp, int t, uint32_t slow) {
    callout_schedule(&tp->timers[t], tcp_timer_ticks(slow));
}
template <typename TCB>
inline void tcp_timer_disarm(TCB* tp, int t) {
    (void)callout_stop(&tp->timers[t]);
}
template <typename TCB>
inline bool tcp_timer_isarmed(TCB* tp, int t) {
    return callout_pending(&tp->timers[t]);
}
// The delayed ACK goes out tcp_delack_ticks clock ticks from now.
template <typename TCB>
inline void tcp_delack_arm(TCB* tp) {
    callout_reset(&tp->delack_callout, tcp_delack_ticks, tcp_delack, tp);
}
