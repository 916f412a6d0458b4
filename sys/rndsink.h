// Entropy sinks: consumers waiting for a fixed number of bytes of full
// entropy from the pool (kern/kern_rndsink.cpp).  rndsinks_lock (spin,
// SPL_VM) comes after a generator's own lock and before rndpool_mtx.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define RNDSINK_MAX_BYTES 32

struct rndsink;
typedef void (*rndsink_callback_t)(void* arg, const void* buf, size_t bytes);

extern "C" {
void rndsinks_init(void);
void rndsinks_distribute(void);
// Panics for more than RNDSINK_MAX_BYTES.  May sleep.
struct rndsink* rndsink_create(size_t bytes, rndsink_callback_t callback, void* arg);
// Waits out a running callback.  May sleep.
void rndsink_destroy(struct rndsink* rs);
// True when the bytes were covered by pool entropy; otherwise the buffer
// is filled all the same and the sink queued.
bool rndsink_request(struct rndsink* rs, void* buf, size_t bytes);
void rndsink_schedule(struct rndsink* rs);
}
