// USB audio streaming: the arithmetic of frames, blocks and the ring, kept
// apart from the transfers so that it can be checked on its own.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#ifndef UAUDIO_NFRAMES
#define UAUDIO_NFRAMES 10  // USB frames per transfer
#endif
#define UAUDIO_CHAN_MS 60  // the data a channel keeps queued

// One transfer's frame sizes.  A frame carries `bpf` bytes; the fraction
// (rate mod 1000 extra samples per 1000 frames) accumulates in `*residue`,
// and each time it reaches a whole sample the frame takes one sample more,
// unless the device cannot take it (`nofrac`): the residue is reduced all
// the same.  Returns the transfer's total.
static inline uint32_t uaudio_frame_sizes(uint32_t bpf, uint32_t fraction, uint32_t sample_size, unsigned* residue,
                                          bool nofrac, uint16_t sizes[UAUDIO_NFRAMES]) {
    uint32_t total = 0;
    for (int i = 0; i < UAUDIO_NFRAMES; i++) {
        uint32_t size = bpf;
        *residue += fraction;
        if (*residue >= 1000) {
            *residue -= 1000;
            if (!nofrac) size += sample_size;
        }
        sizes[i] = static_cast<uint16_t>(size);
        total += size;
    }
    return total;
}

// Bytes of one 60 ms span: from the format for play (and for record
// before its bytes per frame are known), else from the record frame size.
static inline uint32_t uaudio_span_bytes(uint32_t channels, uint32_t precision, uint32_t rate, uint32_t rec_bpf,
                                         bool play) {
    uint32_t b;
    if (play || rec_bpf == 0)
        b = channels * (precision / 8) * (rate * UAUDIO_CHAN_MS / 1000);
    else
        b = rec_bpf * UAUDIO_CHAN_MS;
    return b < 1 ? 1 : b;
}

// A block size of at least one span, a multiple of it.
static inline uint32_t uaudio_round_span(uint32_t blksize, uint32_t span) {
    if (blksize <= span) return span;
    return blksize - blksize % span;
}

// The sampling-frequency request is left out only for the one device that
// refuses it (vendor and product together: neither alone identifies it).
static inline bool uaudio_skip_rate_request(uint16_t vendor, uint16_t product) {
    return vendor == 0x0582 && product == 0x0016;
}

// The request's 3-byte little-endian rate.
static inline void uaudio_rate_bytes(uint32_t rate, uint8_t out[3]) {
    out[0] = static_cast<uint8_t>(rate);
    out[1] = static_cast<uint8_t>(rate >> 8);
    out[2] = static_cast<uint8_t>(rate >> 16);
}

// Copies n bytes out of the ring [start, end) from *cur on, wrapping at
// the end; *cur follows.
static inline void uaudio_ring_read(uint8_t* start, uint8_t* end, uint8_t** cur, uint8_t* dst, uint32_t n) {
    if (end <= start) return;
    while (n > 0) {
        uint32_t left = static_cast<uint32_t>(end - *cur);
        uint32_t k = n < left ? n : left;
        memcpy(dst, *cur, k);
        dst += k;
        n -= k;
        *cur += k;
        if (*cur >= end) *cur = start;
    }
}

// Copies n bytes into the ring at *cur, wrapping at the end.
static inline void uaudio_ring_write(uint8_t* start, uint8_t* end, uint8_t** cur, const uint8_t* src, uint32_t n) {
    if (end <= start) return;
    while (n > 0) {
        uint32_t left = static_cast<uint32_t>(end - *cur);
        uint32_t k = n < left ? n : left;
        memcpy(*cur, src, k);
        src += k;
        n -= k;
        *cur += k;
        if (*cur >= end) *cur = start;
    }
}
