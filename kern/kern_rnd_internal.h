// Shared between the entropy subsystem's files and their tests.
#pragma once

#include <stdint.h>

#include "sys/intr.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/rndpool.h"
#include "sys/test_hooks.h"
#include "sys/time.h"

extern kmutex_t rnd_mtx;
extern kmutex_t rndpool_mtx;
extern rndpool_t rnd_pool;
extern krndsource_t* rnd_sources;
extern rnd_sample_t* rnd_samples;
extern void* rnd_process;
extern void* rnd_wakeup;
extern krndsource_t rnd_source_anonymous;
extern krndsource_t rnd_printf_source;
extern krndsource_t rnd_autoconf_source;
extern krndsource_t rnd_source_no_collect;
extern rndsave_t* boot_rsp;

// The native-order word at p, any alignment: an aligned word (every
// single sample's, a sample buffer's, a digest's) is one load, where the
// library copy costs ten times that.
inline uint32_t rnd_word_at(const uint8_t* p) {
    typedef uint32_t __attribute__((may_alias)) aliased_word;
    if ((reinterpret_cast<uintptr_t>(p) & 3) == 0) return *reinterpret_cast<const aliased_word*>(p);
    uint32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}

// The low 32 bits of the nanoseconds since boot; 0 while rnd_ready is clear.
uint32_t rnd_timestamp(void);
void rnd_add_data_ts(krndsource_t* rs, const void* data, uint32_t len, uint32_t entropy, uint32_t ts);
void rnd_process_events(void);
// Detach; in_softint: the automatic detach of processing, which leaves the
// buffer and the test record to the owner, who may still be feeding.
void rnd_detach_source_ctx(krndsource_t* rs, bool in_softint);

// The wall-clock time of boot (UTC now less the time since boot).
inline struct timespec rnd_boottime(void) {
    struct timespec now, up;
    nanotime(&now);
    nanouptime(&up);
    struct timespec b;
    b.tv_sec = now.tv_sec - up.tv_sec;
    b.tv_nsec = now.tv_nsec - up.tv_nsec;
    if (b.tv_nsec < 0) {
        b.tv_nsec += 1000000000;
        b.tv_sec--;
    }
    return b;
}

// A CPU's fast generator.
struct cprng_fast_cpu {
    uint32_t buffer[16];  // words 0..14 buffered; word 15 counts those not served
    uint32_t key[8];
    uint32_t nonce[4];  // block counter low, high; two nonce words, 0
    bool seeded;
};
struct percpu;
extern struct percpu* cprng_fast_percpu;
extern "C" void cprng_fast_intr(void*);

#ifdef KERNEL_TEST_HOOKS
// Test seams: put the subsystem back to its state before rnd_init.
void rnd_reset_for_test(void);
// The queued sinks go back to idle, off the queue rnd_init makes anew.
void rndsinks_reset_for_test(void);
#endif
