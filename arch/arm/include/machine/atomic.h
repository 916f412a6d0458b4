// Atomic operations of the uniprocessor ARM kernel (arch/arm/atomic.S).
//
// All of them rest on one compare-and-swap, `_lock_cas`, made atomic with
// respect to interrupts by restart (the IRQ and data-abort entries rewind
// an interrupted sequence); the others loop over it.  Results: the
// previous value for cas and swap (and fetch_and_*), the new value for the
// _nv forms, nothing otherwise.  Not atomic against another bus master: there is none that
// shares these words.
//
// Memory barriers are empty on this uniprocessor machine; they only stop
// the compiler from moving memory accesses across them.
#pragma once

#include <stdint.h>

extern "C" {
uint32_t _lock_cas(volatile uint32_t* p, uint32_t expected, uint32_t desired);
// The end of the restartable region of _lock_cas, for the exception
// entries; not callable.
extern const char _lock_cas_end[];

uint32_t fetch_and_or_4(volatile uint32_t* p, uint32_t v);
uint32_t fetch_and_and_4(volatile uint32_t* p, uint32_t v);
uint32_t fetch_and_add_4(volatile uint32_t* p, uint32_t v);
}

#define ARM_ATOMIC_DECLS_(suffix, T)                                   \
    extern "C" {                                                       \
    T atomic_cas_##suffix(volatile T* p, T expected, T desired);       \
    T atomic_cas_##suffix##_ni(volatile T* p, T expected, T desired);  \
    T atomic_swap_##suffix(volatile T* p, T v);                        \
    void atomic_or_##suffix(volatile T* p, T v);                       \
    T atomic_or_##suffix##_nv(volatile T* p, T v);                     \
    void atomic_and_##suffix(volatile T* p, T v);                      \
    T atomic_and_##suffix##_nv(volatile T* p, T v);                    \
    void atomic_add_##suffix(volatile T* p, T v);                      \
    T atomic_add_##suffix##_nv(volatile T* p, T v);                    \
    void atomic_inc_##suffix(volatile T* p);                           \
    T atomic_inc_##suffix##_nv(volatile T* p);                         \
    void atomic_dec_##suffix(volatile T* p);                           \
    T atomic_dec_##suffix##_nv(volatile T* p);                         \
    }

ARM_ATOMIC_DECLS_(32, uint32_t)
ARM_ATOMIC_DECLS_(uint, unsigned int)
ARM_ATOMIC_DECLS_(ulong, unsigned long)

#undef ARM_ATOMIC_DECLS_

extern "C" {
void* atomic_cas_ptr(volatile void* p, void* expected, void* desired);
void* atomic_cas_ptr_ni(volatile void* p, void* expected, void* desired);
void* atomic_swap_ptr(volatile void* p, void* v);
// Pointer arithmetic in bytes.
void atomic_add_ptr(volatile void* p, intptr_t delta);
void* atomic_add_ptr_nv(volatile void* p, intptr_t delta);
}

// Byte swap for byte-sized spin locks: SWPB, which the processor executes
// as one locked read-write.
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
