// TCP reassembly entries: a connection's out-of-order data waits in
// entries on two queues of its tcpcb, `reass_queue` (ascending sequence,
// non-overlapping, adjacent data merged) and `time_queue` (most recently
// created or extended first, the order output reports SACK blocks in).
#pragma once

#include <stdint.h>

#include "sys/pool.h"

struct mbuf;
struct tcpcb;
struct tcphdr;

struct tcp_reass_entry {
    struct {
        struct tcp_reass_entry* tqe_next;
        struct tcp_reass_entry** tqe_prev;
    } reass_link;                  // reass_queue
    struct mbuf* seg_mbuf;         // payload only
    struct mbuf* seg_mbuf_last;    // appending starts its walk to the end here
    struct {
        struct tcp_reass_entry* tqe_next;
        struct tcp_reass_entry** tqe_prev;
    } time_link;                   // time_queue
    uint32_t seg_seq;              // first byte
    uint32_t seg_len;
    uint32_t seg_flags;            // OR of the merged segments' flags (FIN)
    uint32_t seg_spare[2];         // unused; the pool's items are 44 bytes
};

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct tcp_reass_entry) == 44, "tcpipqepl items are 44 bytes");
#endif

extern "C" {

extern struct pool tcpipqent_pool;  // "tcpipqepl"

void tcpipqent_init(void);
// No waiting: NULL when the pool has nothing.  Both block network
// interrupts around the pool.
struct tcp_reass_entry* tcpipqent_alloc(void);
void tcpipqent_free(struct tcp_reass_entry* e);

}  // extern "C"
