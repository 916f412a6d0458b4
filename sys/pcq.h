// Producer/consumer queues: a bounded lock-free queue with any number of
// producers and one consumer at a time.  A queue of n slots holds at most
// n - 1 items; n must be below 65536.
#pragma once

#include <stddef.h>

typedef struct pcq pcq_t;

extern "C" {
// NULL when the allocation fails (kmflags as for kmem_zalloc).
pcq_t* pcq_create(size_t nitems, int kmflags);
void pcq_destroy(pcq_t* pcq);
size_t pcq_maxitems(pcq_t* pcq);
// false when full; item must not be NULL.
[[nodiscard]] bool pcq_put(pcq_t* pcq, void* item);
// NULL when empty, or when the next slot is claimed but not yet filled.
void* pcq_get(pcq_t* pcq);
void* pcq_peek(pcq_t* pcq);
}
