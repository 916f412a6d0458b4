// Entropy sources, the sample queue and the entropy subsystem's start-up
// (kern/kern_rndq.cpp).  Producers own their struct krndsource and feed it
// with rnd_add_data and rnd_add_uint32 from thread, soft-interrupt or
// device-interrupt context at SPL_VM or below; one source is fed from one
// context at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct rngtest_t;
struct rnd_sample_t;

#define RND_TYPE_UNKNOWN 0
#define RND_TYPE_DISK 1
#define RND_TYPE_NET 2
#define RND_TYPE_TAPE 3
#define RND_TYPE_TTY 4
#define RND_TYPE_RNG 5
#define RND_TYPE_VM 8

#define RND_FLAG_NO_ESTIMATE 0x100
#define RND_FLAG_NO_COLLECT 0x200
#define RND_FLAG_FAST 0x400
#define RND_FLAG_HASCB 0x800
#define RND_FLAG_COLLECT_TIME 0x1000
#define RND_FLAG_COLLECT_VALUE 0x2000
#define RND_FLAG_ESTIMATE_TIME 0x4000
#define RND_FLAG_ESTIMATE_VALUE 0x8000
#define RND_FLAG_HASENABLE 0x10000
#define RND_FLAG_DEFAULT (RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_TIME)

#define RND_SAMPLE_COUNT 64
#define RND_SEED_BYTES 536

// One delta estimator (time or value).
struct rnd_delta_t {
    int64_t x;          // last value
    int64_t dx;         // last first difference
    int64_t d2x;        // last second difference
    int64_t insamples;  // samples seen
    int64_t outbits;    // samples credited
};

struct krndsource {
    struct {
        struct krndsource* le_next;
        struct krndsource** le_prev;  // nullptr while not in rnd_sources
    } list;
    char name[16];
    rnd_delta_t time_delta;
    rnd_delta_t value_delta;
    uint32_t total;  // estimated bits, counted once, when a buffer is mixed
    uint32_t type;
    uint32_t flags;
    rnd_sample_t* state;  // the buffer being filled
    int32_t test_cnt;     // -1: no start-up test pending
    void (*get)(size_t bytes, void* arg);
    void* getarg;
    void (*enable)(struct krndsource* rs, bool on);
    rngtest_t* test;
};
typedef struct krndsource krndsource_t;

// A sample buffer: 64 (timestamp, value) entries and their estimate.
struct rnd_sample_t {
    rnd_sample_t* next;
    krndsource_t* source;
    uint32_t cursor;  // entries filled
    uint32_t entropy;
    uint32_t ts[RND_SAMPLE_COUNT];
    uint32_t values[RND_SAMPLE_COUNT];
};

// The boot seed record.
struct rndsave_t {
    uint32_t entropy;
    uint8_t data[512];
    uint8_t digest[20];
};
static_assert(sizeof(rndsave_t) == RND_SEED_BYTES);

extern "C" {

extern int rnd_initial_entropy;
extern int rnd_ready;

void rnd_init(void);
void rnd_init_softint(void);
void rnd_attach_source(krndsource_t* rs, const char* name, uint32_t type, uint32_t flags);
void rnd_detach_source(krndsource_t* rs);
void _rnd_add_uint32(krndsource_t* rs, uint32_t val);
void _rnd_add_uint64(krndsource_t* rs, uint64_t val);
void rnd_add_data(krndsource_t* rs, const void* data, uint32_t len, uint32_t entropy);
void rnd_getmore(size_t bytes);  // rndpool_mtx held
void rnd_wakeup_readers(void);
void rnd_seed(void* base, size_t len);
void rnd_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rnd_sample_free(rnd_sample_t* sample);
uint32_t rnd_extract_data(void* buf, uint32_t len, uint32_t mode);
uint32_t rnd_extract_data_locked(void* buf, uint32_t len, uint32_t mode);  // rndpool_mtx held
}

// One sample from a source, or straight into the pool while the caller
// has never attached one (no flags yet).  A detached source keeps its
// flags, with no-collect added, so it feeds nothing.
static inline void rnd_add_uint32(krndsource_t* rs, uint32_t val) {
    if (rs != nullptr && rs->flags != 0)
        _rnd_add_uint32(rs, val);
    else
        rnd_add_data(nullptr, &val, sizeof val, 0);
}
