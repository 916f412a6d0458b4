// Generic memory-mapped bus space: the handle plus the offset is a
// kernel virtual address, and every access is one load or store of
// exactly the value's width through a volatile pointer (the compiler
// neither merges, splits nor drops them; 16-bit ones are the ARMv4
// halfword instructions).  Only the memory side of the repeated accesses
// is moved in blocks.

#include "sys/bus.h"

namespace {

template <typename T>
inline volatile T* at(bus_space_handle_t h, bus_size_t o) {
    return reinterpret_cast<volatile T*>(h + o);
}

constexpr uint16_t swap(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
constexpr uint32_t swap(uint32_t v) {
    return (v << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24);
}
template <typename T>
constexpr T same(T v) {
    return v;
}

template <typename T, T (*F)(T)>
T r(bus_space_handle_t h, bus_size_t o) {
    return F(*at<T>(h, o));
}
template <typename T, T (*F)(T)>
void w(bus_space_handle_t h, bus_size_t o, T v) {
    *at<T>(h, o) = F(v);
}
#if defined(__arm__)
// Repeated 32-bit accesses to one port (a chip's data FIFO), eight words a
// round: the memory side moves four words per ldm or stm, the port still
// sees one load or store per word.  The buffer is word-aligned, as its
// type says.
void rm4_rounds(volatile uint32_t* p, uint32_t*& b, bus_size_t& c) {
    bus_size_t rounds = c / 8;
    if (rounds == 0) return;
    c &= 7;
    register uint32_t a0 asm("r4");
    register uint32_t a1 asm("r5");
    register uint32_t a2 asm("r6");
    register uint32_t a3 asm("r7");
    asm volatile(
        "1:\n\t"
        "ldr %[a0], [%[p]]\n\tldr %[a1], [%[p]]\n\tldr %[a2], [%[p]]\n\tldr %[a3], [%[p]]\n\t"
        "stmia %[b]!, {%[a0], %[a1], %[a2], %[a3]}\n\t"
        "ldr %[a0], [%[p]]\n\tldr %[a1], [%[p]]\n\tldr %[a2], [%[p]]\n\tldr %[a3], [%[p]]\n\t"
        "stmia %[b]!, {%[a0], %[a1], %[a2], %[a3]}\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b"
        : [b] "+r"(b), [n] "+r"(rounds), [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3)
        : [p] "r"(p)
        : "memory", "cc");
}
void wm4_rounds(volatile uint32_t* p, const uint32_t*& b, bus_size_t& c) {
    bus_size_t rounds = c / 8;
    if (rounds == 0) return;
    c &= 7;
    register uint32_t a0 asm("r4");
    register uint32_t a1 asm("r5");
    register uint32_t a2 asm("r6");
    register uint32_t a3 asm("r7");
    asm volatile(
        "1:\n\t"
        "ldmia %[b]!, {%[a0], %[a1], %[a2], %[a3]}\n\t"
        "str %[a0], [%[p]]\n\tstr %[a1], [%[p]]\n\tstr %[a2], [%[p]]\n\tstr %[a3], [%[p]]\n\t"
        "ldmia %[b]!, {%[a0], %[a1], %[a2], %[a3]}\n\t"
        "str %[a0], [%[p]]\n\tstr %[a1], [%[p]]\n\tstr %[a2], [%[p]]\n\tstr %[a3], [%[p]]\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b"
        : [b] "+r"(b), [n] "+r"(rounds), [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3)
        : [p] "r"(p)
        : "memory", "cc");
}
// Repeated 16-bit accesses to one port (a board's data port), four a
// round: each pair of halfwords from the port is one word of memory, so
// the buffer must first reach a word boundary.  Little-endian: the first
// halfword is the lower one in memory.
void rm2_rounds(volatile uint16_t* p, uint16_t*& b, bus_size_t& c) {
    if (c != 0 && (reinterpret_cast<uintptr_t>(b) & 2) != 0) {
        *b++ = *p;
        --c;
    }
    bus_size_t rounds = c / 4;
    if (rounds == 0) return;
    c &= 3;
    auto* w = reinterpret_cast<uint32_t*>(b);
    register uint32_t a0 asm("r4");
    register uint32_t a1 asm("r5");
    register uint32_t t0 asm("r6");
    register uint32_t t1 asm("r7");
    asm volatile(
        "1:\n\t"
        "ldrh %[a0], [%[p]]\n\tldrh %[t0], [%[p]]\n\torr %[a0], %[a0], %[t0], lsl #16\n\t"
        "ldrh %[a1], [%[p]]\n\tldrh %[t1], [%[p]]\n\torr %[a1], %[a1], %[t1], lsl #16\n\t"
        "stmia %[w]!, {%[a0], %[a1]}\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b"
        : [w] "+r"(w), [n] "+r"(rounds), [a0] "=&r"(a0), [a1] "=&r"(a1), [t0] "=&r"(t0), [t1] "=&r"(t1)
        : [p] "r"(p)
        : "memory", "cc");
    b = reinterpret_cast<uint16_t*>(w);
}
void wm2_rounds(volatile uint16_t* p, const uint16_t*& b, bus_size_t& c) {
    if (c != 0 && (reinterpret_cast<uintptr_t>(b) & 2) != 0) {
        *p = *b++;
        --c;
    }
    bus_size_t rounds = c / 4;
    if (rounds == 0) return;
    c &= 3;
    auto* w = reinterpret_cast<const uint32_t*>(b);
    register uint32_t a0 asm("r4");
    register uint32_t a1 asm("r5");
    register uint32_t t0 asm("r6");
    asm volatile(
        "1:\n\t"
        "ldmia %[w]!, {%[a0], %[a1]}\n\t"
        "strh %[a0], [%[p]]\n\tmov %[t0], %[a0], lsr #16\n\tstrh %[t0], [%[p]]\n\t"
        "strh %[a1], [%[p]]\n\tmov %[t0], %[a1], lsr #16\n\tstrh %[t0], [%[p]]\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b"
        : [w] "+r"(w), [n] "+r"(rounds), [a0] "=&r"(a0), [a1] "=&r"(a1), [t0] "=&r"(t0)
        : [p] "r"(p)
        : "memory", "cc");
    b = reinterpret_cast<const uint16_t*>(w);
}
#endif

// Whether the repeated accesses of T may take the block paths above.
template <typename T, T (*F)(T)>
constexpr bool plain_order() {
    return F(T(0x1122)) == T(0x1122) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}

template <typename T, T (*F)(T)>
void rm(bus_space_handle_t h, bus_size_t o, T* b, bus_size_t c) {
    volatile T* p = at<T>(h, o);
#if defined(__arm__)
    if constexpr (sizeof(T) == 4)
        if constexpr (F(T(0x11223344u)) == T(0x11223344u)) rm4_rounds(p, b, c);
    if constexpr (sizeof(T) == 2)
        if constexpr (plain_order<T, F>()) rm2_rounds(p, b, c);
#endif
    while (c-- > 0) *b++ = F(*p);
}
template <typename T, T (*F)(T)>
void wm(bus_space_handle_t h, bus_size_t o, const T* b, bus_size_t c) {
    volatile T* p = at<T>(h, o);
#if defined(__arm__)
    if constexpr (sizeof(T) == 4)
        if constexpr (F(T(0x11223344u)) == T(0x11223344u)) wm4_rounds(p, b, c);
    if constexpr (sizeof(T) == 2)
        if constexpr (plain_order<T, F>()) wm2_rounds(p, b, c);
#endif
    while (c-- > 0) *p = F(*b++);
}
template <typename T, T (*F)(T)>
void rr(bus_space_handle_t h, bus_size_t o, T* b, bus_size_t c) {
    volatile T* p = at<T>(h, o);
    while (c-- > 0) *b++ = F(*p++);
}
template <typename T, T (*F)(T)>
void wr(bus_space_handle_t h, bus_size_t o, const T* b, bus_size_t c) {
    volatile T* p = at<T>(h, o);
    while (c-- > 0) *p++ = F(*b++);
}
template <typename T, T (*F)(T)>
void sr(bus_space_handle_t h, bus_size_t o, T v, bus_size_t c) {
    volatile T* p = at<T>(h, o);
    const T x = F(v);
    while (c-- > 0) *p++ = x;
}

}  // namespace

#define BS_GENERIC(pfx, sfx, n, ty, f)                                                                  \
    ty pfx##_r_##n##sfx(void*, bus_space_handle_t h, bus_size_t o) { return r<ty, f>(h, o); }          \
    void pfx##_w_##n##sfx(void*, bus_space_handle_t h, bus_size_t o, ty v) { w<ty, f>(h, o, v); }      \
    void pfx##_rm_##n##sfx(void*, bus_space_handle_t h, bus_size_t o, ty* b, bus_size_t c) {           \
        rm<ty, f>(h, o, b, c);                                                                        \
    }                                                                                                 \
    void pfx##_wm_##n##sfx(void*, bus_space_handle_t h, bus_size_t o, const ty* b, bus_size_t c) {     \
        wm<ty, f>(h, o, b, c);                                                                        \
    }                                                                                                 \
    void pfx##_rr_##n##sfx(void*, bus_space_handle_t h, bus_size_t o, ty* b, bus_size_t c) {           \
        rr<ty, f>(h, o, b, c);                                                                        \
    }                                                                                                 \
    void pfx##_wr_##n##sfx(void*, bus_space_handle_t h, bus_size_t o, const ty* b, bus_size_t c) {     \
        wr<ty, f>(h, o, b, c);                                                                        \
    }                                                                                                 \
    void pfx##_sr_##n##sfx(void*, bus_space_handle_t h, bus_size_t o, ty v, bus_size_t c) {            \
        sr<ty, f>(h, o, v, c);                                                                        \
    }

BS_GENERIC(generic_bs, , 1, uint8_t, same<uint8_t>)
BS_GENERIC(generic_armv4_bs, , 2, uint16_t, same<uint16_t>)
BS_GENERIC(generic_bs, , 4, uint32_t, same<uint32_t>)
BS_GENERIC(generic_armv4_bs, _swap, 2, uint16_t, swap)
BS_GENERIC(generic_bs, _swap, 4, uint32_t, swap)

void generic_armv4_bs_c_2(void*, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                          bus_size_t c) {
    volatile uint16_t* src = at<uint16_t>(h1, o1);
    volatile uint16_t* dst = at<uint16_t>(h2, o2);
    // Overlap: a destination above the source is filled from its end, so
    // no source value is overwritten before it is read.
    if (h1 + o1 >= h2 + o2) {
        for (bus_size_t i = 0; i < c; i++) dst[i] = src[i];
    } else {
        for (bus_size_t i = c; i-- > 0;) dst[i] = src[i];
    }
}
