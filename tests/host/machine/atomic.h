// Host stand-in: the atomic operations, on the compiler's atomics.  Same
// names and results as the kernel's: previous value for cas and swap, the
// new value for the _nv forms, nothing otherwise.
#pragma once

#include <stdint.h>

// The macro stamps out one family of atomic operations for an unsigned integer type, and the
// pointer and byte forms below follow the same pattern by hand. Compare-and-swap returns its local
// copy of expected: the builtin overwrites it with the value found on failure and leaves it alone
// on success, so both cases yield the previous value. With 5 stored, cas(p, 5, 9) returns 5 and
// stores 9, while cas(p, 4, 9) returns 5 and stores nothing. Callers detect success by comparing
// the result with what they expected.
#define HOST_ATOMIC_OPS_(suffix, T)                                                           \
    static inline T atomic_cas_##suffix(volatile T* p, T expected, T desired) {               \
        __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,           \
                                    __ATOMIC_SEQ_CST);                                        \
        return expected;                                                                      \
    }                                                                                         \
    static inline T atomic_cas_##suffix##_ni(volatile T* p, T e, T n) {                       \
        return atomic_cas_##suffix(p, e, n);                                                  \
    }                                                                                         \
    static inline T atomic_swap_##suffix(volatile T* p, T v) {                                \
        return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);                                   \
    }                                                                                         \
    static inline void atomic_or_##suffix(volatile T* p, T v) { __atomic_or_fetch(p, v, __ATOMIC_SEQ_CST); } \
    static inline T atomic_or_##suffix##_nv(volatile T* p, T v) {                             \
        return __atomic_or_fetch(p, v, __ATOMIC_SEQ_CST);                                     \
    }                                                                                         \
    static inline void atomic_and_##suffix(volatile T* p, T v) { __atomic_and_fetch(p, v, __ATOMIC_SEQ_CST); } \
    static inline T atomic_and_##suffix##_nv(volatile T* p, T v) {                            \
        return __atomic_and_fetch(p, v, __ATOMIC_SEQ_CST);                                    \
    }                                                                                         \
    static inline void atomic_add_##suffix(volatile T* p, T v) { __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); } \
    static inline T atomic_add_##suffix##_nv(volatile T* p, T v) {                            \
        return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);                                    \
    }                                                                                         \
    static inline void atomic_inc_##suffix(volatile T* p) { __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); } \
    static inline T atomic_inc_##suffix##_nv(volatile T* p) {                                 \
        return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);                                    \
    }                                                                                         \
    static inline void atomic_dec_##suffix(volatile T* p) { __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); } \
    static inline T atomic_dec_##suffix##_nv(volatile T* p) {                                 \
        return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);                                    \
    }

// Each family keeps the full width of its type and wraps modulo that width: atomic_dec_32_nv on 0
// returns 0xffffffff, while the ulong form wraps at the width of the host's unsigned long.
HOST_ATOMIC_OPS_(32, uint32_t)
HOST_ATOMIC_OPS_(uint, unsigned int)
HOST_ATOMIC_OPS_(ulong, unsigned long)

#undef HOST_ATOMIC_OPS_

static inline void* atomic_cas_ptr(volatile void* p, void* expected, void* desired) {
    // The false asks for the strong form. A weak exchange may fail although the values match, and
    // the returned value would then look like success with nothing stored.
    __atomic_compare_exchange_n(static_cast<void* volatile*>(p), &expected, desired, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
static inline void* atomic_cas_ptr_ni(volatile void* p, void* e, void* n) { return atomic_cas_ptr(p, e, n); }
// p is the address of the pointer variable, not the pointer held in it; as the parameter is a void
// pointer, the compiler accepts either.
static inline void* atomic_swap_ptr(volatile void* p, void* v) {
    return __atomic_exchange_n(static_cast<void* volatile*>(p), v, __ATOMIC_SEQ_CST);
}

// Exchanges one byte and leaves its neighbours alone: swapping 1 into a byte holding 0 returns 0,
// and a second swap of 1 returns 1.
static inline uint8_t atomic_swap_8(volatile uint8_t* p, uint8_t v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

// Memory barriers: empty on the uniprocessor target; real fences here.
static inline void membar_enter(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void membar_exit(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Keeps earlier loads and stores ahead of later stores, as when data is written before the flag
// that announces it. An earlier store may still pass a later load; ordering that pair takes a full
// fence such as membar_sync.
static inline void membar_producer(void) { __atomic_thread_fence(__ATOMIC_RELEASE); }
// The reader's half of that pairing: placed after the load of the flag, it keeps the loads of the
// data from moving ahead of it.
static inline void membar_consumer(void) { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
static inline void membar_sync(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
