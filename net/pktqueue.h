// Packet queues: received packets from interrupt context to a protocol's
// soft interrupt, one bounded lock-free queue per CPU, with per-CPU
// counters, a barrier and a run-time maximum length (net/pktqueue.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/sysctl.h"

struct mbuf;

typedef struct pktqueue pktqueue_t;

typedef enum { PKTQ_MAXLEN = 0, PKTQ_NITEMS = 1, PKTQ_DROPS = 2 } pktq_count_t;

#define PKTQ_MAXLEN_LIMIT 65535

extern "C" {

// The IPv4 and IPv6 input queues, NULL while those protocols are absent.
extern pktqueue_t* ip_pktq;
extern pktqueue_t* ip6_pktq;

pktqueue_t* pktq_create(size_t maxlen, void (*intrh)(void*), void* arg);
void pktq_destroy(pktqueue_t* pq);
// false when the target CPU's queue is full (counted; the caller frees).
bool pktq_enqueue(pktqueue_t* pq, struct mbuf* m, u_int hash);
struct mbuf* pktq_dequeue(pktqueue_t* pq);
u_int pktq_rps_hash(const struct mbuf* m);
void pktq_barrier(pktqueue_t* pq);
void pktq_flush(pktqueue_t* pq);
int pktq_set_maxlen(pktqueue_t* pq, size_t maxlen);
uint64_t pktq_get_count(pktqueue_t* pq, pktq_count_t c);

int sysctl_pktq_maxlen(SYSCTLFN_ARGS, pktqueue_t* pq);
int sysctl_pktq_count(SYSCTLFN_ARGS, pktqueue_t* pq, u_int count_id);

}  // extern "C"
