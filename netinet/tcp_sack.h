// The SACK scoreboard of a sending connection: holes, ranges sent but not
// held by the peer while it holds data after them, on the tcpcb's
// `sack_holes` in ascending order, non-overlapping.
#pragma once

#include <stdint.h>

#include "sys/pool.h"

struct tcpcb;

struct sack_hole {
    uint32_t sh_start;  // first sequence number the peer lacks
    uint32_t sh_end;    // first after the hole (the peer holds it)
    uint32_t sh_rxmit;  // next to retransmit: sh_start <= sh_rxmit <= sh_end
    struct {
        struct sack_hole* tqe_next;
        struct sack_hole** tqe_prev;
    } sh_link;
};

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct sack_hole) == 20, "sackholepl items are 20 bytes");
#endif

extern "C" {

extern struct pool sackhole_pool;  // "sackholepl"

// net.inet.tcp.sack: holes per connection, holes in the whole system, and
// the holes in use (changed only under softnet_lock).
extern int tcp_sack_tp_maxholes;
extern int tcp_sack_globalmaxholes;
extern int tcp_sack_globalholes;

void tcp_sack_init(void);
// A hole (start, end) after `after`, or at the tail when after is NULL;
// NULL when a limit is reached or the pool has nothing.
struct sack_hole* sack_inserthole(struct tcpcb* tp, uint32_t start, uint32_t end, struct sack_hole* after);
// Returns the hole that followed.
struct sack_hole* sack_removehole(struct tcpcb* tp, struct sack_hole* hole);

}  // extern "C"
