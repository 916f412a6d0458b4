// Generic memory-mapped bus space: the handle plus the offset is a
// kernel virtual address, and every access is one load or store of
// exactly the value's width through a volatile pointer (the compiler
// neither merges, splits nor drops them; 16-bit ones are the ARMv4
// halfword instructions).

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
template <typename T, T (*F)(T)>
void rm(bus_space_handle_t h, bus_size_t o, T* b, bus_size_t c) {
    volatile T* p = at<T>(h, o);
    while (c-- > 0) *b++ = F(*p);
}
template <typename T, T (*F)(T)>
void wm(bus_space_handle_t h, bus_size_t o, const T* b, bus_size_t c) {
    volatile T* p = at<T>(h, o);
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
