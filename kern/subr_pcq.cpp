// Producer/consumer queues.  Producers claim a slot by moving the producer
// index with compare-and-swap and fill it afterwards, so the consumer can
// find the next slot claimed but still empty: it then reports the queue
// empty and finds the item on a later call.

#include "sys/pcq.h"

#include <stdint.h>

#include <machine/atomic.h>

#include "sys/kmem.h"
#include "sys/systm.h"

struct pcq {
    alignas(64) uint32_t pcq_nitems;
    alignas(64) volatile uint32_t pcq_pc;  // producer index | consumer index << 16
    alignas(64) void* volatile pcq_items[];
};

namespace {

inline uint32_t prod(uint32_t v) { return v & 0xffff; }
inline uint32_t cons(uint32_t v) { return v >> 16; }
inline uint32_t pack(uint32_t p, uint32_t c) { return p | (c << 16); }

// The block is a whole number of cache lines: kmem aligns such sizes to 64
// bytes (sys/kmem.h), which the cache-line members need.
static_assert(alignof(pcq) == 64);

inline size_t pcq_bytes(size_t nitems) {
    size_t size = offsetof(pcq, pcq_items) + nitems * sizeof(void*);
    return (size + alignof(pcq) - 1) & ~(alignof(pcq) - 1);
}

}  // namespace

pcq_t* pcq_create(size_t nitems, int kmflags) {
    if (nitems == 0 || nitems >= 0x10000) panic("pcq_create: bad size %zu", nitems);
    size_t size = pcq_bytes(nitems);
    auto* q = static_cast<pcq_t*>(kmem_zalloc(size, kmflags));
    if (q == nullptr) return nullptr;
    q->pcq_nitems = static_cast<uint32_t>(nitems);
    return q;
}

void pcq_destroy(pcq_t* q) {
    kmem_free(q, pcq_bytes(q->pcq_nitems));
}

size_t pcq_maxitems(pcq_t* q) { return q->pcq_nitems; }

bool pcq_put(pcq_t* q, void* item) {
    uint32_t v, p;
    for (;;) {
        v = q->pcq_pc;
        p = prod(v);
        uint32_t np = p + 1 == q->pcq_nitems ? 0 : p + 1;
        if (np == cons(v)) return false;
        if (atomic_cas_32(&q->pcq_pc, v, pack(np, cons(v))) == v) break;
    }
    membar_producer();
    q->pcq_items[p] = item;
    return true;
}

void* pcq_get(pcq_t* q) {
    uint32_t v = q->pcq_pc;
    uint32_t c = cons(v);
    if (prod(v) == c) return nullptr;
    void* item = q->pcq_items[c];
    if (item == nullptr) return nullptr;
    q->pcq_items[c] = nullptr;
    uint32_t nc = c + 1 == q->pcq_nitems ? 0 : c + 1;
    membar_producer();
    while (atomic_cas_32(&q->pcq_pc, v, pack(prod(v), nc)) != v) v = q->pcq_pc;
    return item;
}

void* pcq_peek(pcq_t* q) {
    uint32_t v = q->pcq_pc;
    if (prod(v) == cons(v)) return nullptr;
    return q->pcq_items[cons(v)];
}
