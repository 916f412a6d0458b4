// Atomic operations of the uniprocessor ARM kernel.
//
// STAND-IN: these are made atomic by masking IRQ and FIQ around a plain
// read-modify-write (MRS/MSR), which is correct on the one SA-110 but
// costs two status-register writes.  The restartable compare-and-swap
// sequence of the machine's exception code replaces them, with the same
// names and results: previous value for cas and swap, the new value for
// the _nv forms, nothing otherwise.  Swap uses SWP/SWPB, which the
// processor executes atomically.
//
// Memory barriers are empty on this uniprocessor machine; they only stop
// the compiler from moving memory accesses across them.
#pragma once

#include <stdint.h>

namespace arm_atomic {

// Masks IRQ and FIQ; returns the previous CPSR for restore().
static inline uint32_t disable() {
    uint32_t cpsr, tmp;
    __asm volatile("mrs %0, cpsr\n\t"
                   "orr %1, %0, #0xc0\n\t"
                   "msr cpsr_c, %1"
                   : "=&r"(cpsr), "=&r"(tmp)
                   :
                   : "memory");
    return cpsr;
}

static inline void restore(uint32_t cpsr) {
    __asm volatile("msr cpsr_c, %0" : : "r"(cpsr) : "memory");
}

template <typename T>
static inline T cas(volatile T* p, T expected, T desired) {
    uint32_t s = disable();
    T old = *p;
    if (old == expected) *p = desired;
    restore(s);
    return old;
}

template <typename T, typename F>
static inline T update(volatile T* p, F f) {
    uint32_t s = disable();
    T v = f(*p);
    *p = v;
    restore(s);
    return v;
}

static inline uint32_t swap32(volatile uint32_t* p, uint32_t v) {
    uint32_t old;
    __asm volatile("swp %0, %2, [%1]" : "=&r"(old) : "r"(p), "r"(v) : "memory");
    return old;
}

}  // namespace arm_atomic

#define ARM_ATOMIC_OPS_(suffix, T)                                                               \
    static inline T atomic_cas_##suffix(volatile T* p, T e, T n) { return arm_atomic::cas(p, e, n); } \
    static inline T atomic_cas_##suffix##_ni(volatile T* p, T e, T n) { return arm_atomic::cas(p, e, n); } \
    static inline T atomic_swap_##suffix(volatile T* p, T v) {                                   \
        return (T)arm_atomic::swap32((volatile uint32_t*)p, (uint32_t)v);                        \
    }                                                                                            \
    static inline T atomic_or_##suffix##_nv(volatile T* p, T v) {                                \
        return arm_atomic::update(p, [v](T x) { return (T)(x | v); });                           \
    }                                                                                            \
    static inline void atomic_or_##suffix(volatile T* p, T v) { (void)atomic_or_##suffix##_nv(p, v); } \
    static inline T atomic_and_##suffix##_nv(volatile T* p, T v) {                               \
        return arm_atomic::update(p, [v](T x) { return (T)(x & v); });                           \
    }                                                                                            \
    static inline void atomic_and_##suffix(volatile T* p, T v) { (void)atomic_and_##suffix##_nv(p, v); } \
    static inline T atomic_add_##suffix##_nv(volatile T* p, T v) {                               \
        return arm_atomic::update(p, [v](T x) { return (T)(x + v); });                           \
    }                                                                                            \
    static inline void atomic_add_##suffix(volatile T* p, T v) { (void)atomic_add_##suffix##_nv(p, v); } \
    static inline T atomic_inc_##suffix##_nv(volatile T* p) { return atomic_add_##suffix##_nv(p, (T)1); } \
    static inline void atomic_inc_##suffix(volatile T* p) { (void)atomic_inc_##suffix##_nv(p); } \
    static inline T atomic_dec_##suffix##_nv(volatile T* p) { return atomic_add_##suffix##_nv(p, (T)-1); } \
    static inline void atomic_dec_##suffix(volatile T* p) { (void)atomic_dec_##suffix##_nv(p); }

ARM_ATOMIC_OPS_(32, uint32_t)
ARM_ATOMIC_OPS_(uint, unsigned int)
ARM_ATOMIC_OPS_(ulong, unsigned long)

#undef ARM_ATOMIC_OPS_

static inline void* atomic_cas_ptr(volatile void* p, void* e, void* n) {
    return (void*)atomic_cas_32((volatile uint32_t*)p, (uint32_t)e, (uint32_t)n);
}
static inline void* atomic_cas_ptr_ni(volatile void* p, void* e, void* n) { return atomic_cas_ptr(p, e, n); }
static inline void* atomic_swap_ptr(volatile void* p, void* v) {
    return (void*)arm_atomic::swap32((volatile uint32_t*)p, (uint32_t)v);
}

// Byte swap (SWPB), for byte-sized spin locks.
static inline uint8_t atomic_swap_8(volatile uint8_t* p, uint8_t v) {
    uint32_t old;
    __asm volatile("swpb %0, %2, [%1]" : "=&r"(old) : "r"(p), "r"((uint32_t)v) : "memory");
    return (uint8_t)old;
}

static inline void membar_enter(void) { __asm volatile("" ::: "memory"); }
static inline void membar_exit(void) { __asm volatile("" ::: "memory"); }
static inline void membar_producer(void) { __asm volatile("" ::: "memory"); }
static inline void membar_consumer(void) { __asm volatile("" ::: "memory"); }
static inline void membar_sync(void) { __asm volatile("" ::: "memory"); }
