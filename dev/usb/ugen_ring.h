// The byte rings of the generic USB device: offsets into a buffer of
// `size` bytes, wrapping at its end.  Kept apart from the driver so the
// arithmetic is checked on its own.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

namespace ugen_ring {

// Copies n bytes (n <= size) into the ring at *fill, wrapping; *fill
// moves past them.
inline void put(uint8_t* ring, size_t size, size_t* fill, const uint8_t* src, size_t n) {
    const size_t first = n < size - *fill ? n : size - *fill;
    memcpy(ring + *fill, src, first);
    if (n > first) memcpy(ring, src + first, n - first);
    *fill = (*fill + n) % size;
}

// Copies n bytes (n <= size) out of the ring from *cur, wrapping; *cur
// moves past them.
inline void get(const uint8_t* ring, size_t size, size_t* cur, uint8_t* dst, size_t n) {
    const size_t first = n < size - *cur ? n : size - *cur;
    memcpy(dst, ring + *cur, first);
    if (n > first) memcpy(dst + first, ring, n - first);
    *cur = (*cur + n) % size;
}

// Bytes between cur and fill of a ring whose empty state is cur == fill
// (the isochronous ring), so it holds size - 1 at most.
inline size_t held(size_t cur, size_t fill, size_t size) { return (fill + size - cur) % size; }

// Where the reader's pointer goes so that n more bytes fit at fill: the
// oldest bytes are dropped, exactly as many as needed, also when the new
// bytes wrap past the ring's end onto an unread start.
inline size_t make_room(size_t cur, size_t fill, size_t size, size_t n) {
    const size_t used = held(cur, fill, size);
    if (used + n <= size - 1) return cur;
    const size_t drop = used + n - (size - 1);
    return (cur + drop) % size;
}

// Moves the received bytes of an isochronous request into the ring: frame
// i arrived at i * packet in buf, frlen[i] bytes of it.  Returns the
// bytes taken; the oldest unread bytes give way.
inline size_t isoc_collect(uint8_t* ring, size_t size, size_t* cur, size_t* fill, const uint8_t* buf,
                           size_t packet, const uint16_t* frlen, int nframes) {
    size_t total = 0;
    for (int i = 0; i < nframes; i++) {
        size_t n = frlen[i] < packet ? frlen[i] : packet;
        if (n > size - 1) n = size - 1;
        *cur = make_room(*cur, *fill, size, n);
        put(ring, size, fill, buf + (size_t)i * packet, n);
        total += n;
    }
    return total;
}

}  // namespace ugen_ring
