// Network buffers.
#pragma once

#include <stdint.h>

// ---- The fields of struct mbuf that the checksum and bus-DMA code read,
// ---- until the networking subsystem's mbuf header exists (it replaces
// ---- this block with the full structure, keeping these names).
struct mbuf {
    struct mbuf* m_next;  // next buffer of the same packet, or NULL
    char* m_data;         // first byte of this buffer's data
    int m_len;            // bytes of data in this buffer
};
// ---- end of the block.

// The 16-bit Internet checksum of len bytes of the chain m starting off
// bytes in, with a 32-bit initial sum (arch/arm/cpu_in_cksum.cpp).  An
// offset beyond the chain panics.
int cpu_in_cksum(struct mbuf* m, int len, int off, uint32_t initial_sum);
