// The 16-bit region, set and copy methods of a test's memory tag, built
// from its one-word read and write, so every fake adapter walks video
// memory the same way (a copy runs backwards when the areas overlap
// upwards).
#pragma once

#include "sys/bus.h"

template <uint16_t (*R2)(void*, bus_space_handle_t, bus_size_t),
          void (*W2)(void*, bus_space_handle_t, bus_size_t, uint16_t)>
void vga_set_word_ops(struct bus_space& t) {
    t.bs_r_2 = R2;
    t.bs_w_2 = W2;
    t.bs_rr_2 = [](void* c, bus_space_handle_t h, bus_size_t o, uint16_t* b, bus_size_t n) {
        for (bus_size_t i = 0; i < n; i++) b[i] = R2(c, h, o + 2 * i);
    };
    t.bs_wr_2 = [](void* c, bus_space_handle_t h, bus_size_t o, const uint16_t* b, bus_size_t n) {
        for (bus_size_t i = 0; i < n; i++) W2(c, h, o + 2 * i, b[i]);
    };
    t.bs_sr_2 = [](void* c, bus_space_handle_t h, bus_size_t o, uint16_t v, bus_size_t n) {
        for (bus_size_t i = 0; i < n; i++) W2(c, h, o + 2 * i, v);
    };
    t.bs_c_2 = [](void* c, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                  bus_size_t n) {
        const bus_addr_t src = h1 + o1, dst = h2 + o2;
        if (dst <= src)
            for (bus_size_t i = 0; i < n; i++) W2(c, 0, dst + 2 * i, R2(c, 0, src + 2 * i));
        else
            for (bus_size_t i = n; i-- > 0;) W2(c, 0, dst + 2 * i, R2(c, 0, src + 2 * i));
    };
}
