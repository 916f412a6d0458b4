// Pluggable TCP congestion control: the operation record each connection
// points to (tcpcb::congctl), the registry of algorithms by name, and the
// built-in "reno", "newreno" and "cubic".  Everything runs under
// softnet_lock; the reference counts are also guarded by
// tcp_congctl_mtx in select.
#pragma once

#include <stdint.h>

#include "sys/mutex.h"

struct tcpcb;
struct tcphdr;

// Slots in the order input and the timers rely on.
struct congctl_ops {
    // Duplicate ACK at the threshold: 0 done (input drops the segment),
    // nonzero nothing done (input goes on with the window update).
    int (*fast_retransmit)(struct tcpcb*, const struct tcphdr*);
    void (*slow_retransmit)(struct tcpcb*);
    void (*fast_retransmit_newack)(struct tcpcb*, const struct tcphdr*);
    void (*newack)(struct tcpcb*, const struct tcphdr*);
    void (*cong_exp)(struct tcpcb*);
};

// At most 10 characters and the NUL.
constexpr int TCPCC_MAXLEN = 11;
// The registered names, single spaces between them.
constexpr int TCPCC_AVAIL_LEN = 120;

struct congctl_entry {
    struct {
        struct congctl_entry* tqe_next;
        struct congctl_entry** tqe_prev;
    } ce_link;
    const struct congctl_ops* ce_ops;
    uint32_t ce_refcnt;  // connections using it
    char ce_name[TCPCC_MAXLEN];
};

struct congctl_head {
    struct congctl_entry* tqh_first;
    struct congctl_entry** tqh_last;
};

extern "C" {

extern struct congctl_head tcp_congctlhd;  // registration order
extern struct congctl_entry* tcp_congctl_global;
extern char tcp_congctl_global_name[TCPCC_MAXLEN];
extern char tcp_congctl_avail[TCPCC_AVAIL_LEN];
extern kmutex_t tcp_congctl_mtx;

extern int tcprexmtthresh;     // 3
extern int tcp_do_abc;         // 1: RFC 3465 byte counting
extern int tcp_abc_aggressive; // 1: L = 2 segments in slow start

extern const struct congctl_ops tcp_reno_ctl;
extern const struct congctl_ops tcp_newreno_ctl;
extern const struct congctl_ops tcp_cubic_ctl;

void tcp_congctl_init(void);
int tcp_congctl_register(const char* name, const struct congctl_ops* ops);
int tcp_congctl_unregister(const char* name);
// tp NULL: set the default.
int tcp_congctl_select(struct tcpcb* tp, const char* name);
void tcp_congctl_release(struct tcpcb* tp);
const char* tcp_congctl_bystruct(const struct congctl_ops* ops);
void tcp_congctl_fillnames(void);

void tcp_common_congestion_exp(struct tcpcb* tp, int num, int den);
int tcp_reno_do_fast_retransmit(struct tcpcb* tp, const struct tcphdr* th);

int tcp_reno_fast_retransmit(struct tcpcb* tp, const struct tcphdr* th);
void tcp_reno_slow_retransmit(struct tcpcb* tp);
void tcp_reno_fast_retransmit_newack(struct tcpcb* tp, const struct tcphdr* th);
void tcp_reno_newack(struct tcpcb* tp, const struct tcphdr* th);
void tcp_reno_congestion_exp(struct tcpcb* tp);

int tcp_newreno_fast_retransmit(struct tcpcb* tp, const struct tcphdr* th);
void tcp_newreno_fast_retransmit_newack(struct tcpcb* tp, const struct tcphdr* th);
void tcp_newreno_newack(struct tcpcb* tp, const struct tcphdr* th);

int tcp_cubic_fast_retransmit(struct tcpcb* tp, const struct tcphdr* th);
void tcp_cubic_slow_retransmit(struct tcpcb* tp);
void tcp_cubic_newack(struct tcpcb* tp, const struct tcphdr* th);
void tcp_cubic_congestion_exp(struct tcpcb* tp);

}  // extern "C"

// Integer cube root (Newton's method), exposed for its table test.
uint32_t tcp_cubic_cbrt(uint64_t x);
