// Test support: a small writer of constant databases, the counterpart of
// cdbr.  It finds a seed for which the keys' three hashes form an acyclic
// hypergraph over the index slots, peels it, and assigns the index values
// so that the three values of each key sum, modulo the record count, to
// the key's record number.  Fixed capacities, no allocation: it runs in
// the kernel's tests too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/hash.h"

namespace cdbtest {

struct Record {
    const void* key;
    size_t keylen;
    const void* data;  // the record; the caller puts the key in it
    size_t datalen;
};

constexpr unsigned kMaxRecords = 64;
constexpr uint32_t kMaxSlots = 1024;

inline unsigned width_for(uint32_t n) { return n < 0x100 ? 1 : n < 0x10000 ? 2 : 4; }

inline void put_le(uint8_t* p, uint32_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Builder {
    uint32_t edge[kMaxRecords][3];
    unsigned degree[kMaxSlots];
    bool removed[kMaxRecords];
    uint32_t order_edge[kMaxRecords], order_vertex[kMaxRecords];
    uint32_t g[kMaxSlots];

    // Tries seeds from seed upwards; true with the edges peeled in order.
    bool find_seed(const Record* recs, unsigned n, uint32_t slots, uint32_t& seed) {
        for (unsigned attempt = 0; attempt < 2000; ++attempt, ++seed) {
            bool distinct = true;
            for (unsigned i = 0; i < n && distinct; ++i) {
                uint32_t h[3];
                mi_vector_hash(recs[i].key, recs[i].keylen, seed, h);
                for (unsigned k = 0; k < 3; ++k) edge[i][k] = h[k] % slots;
                distinct = edge[i][0] != edge[i][1] && edge[i][0] != edge[i][2] && edge[i][1] != edge[i][2];
            }
            if (!distinct) continue;
            for (uint32_t v = 0; v < slots; ++v) degree[v] = 0;
            for (unsigned i = 0; i < n; ++i) {
                removed[i] = false;
                for (unsigned k = 0; k < 3; ++k) ++degree[edge[i][k]];
            }
            unsigned peeled = 0;
            for (bool progress = true; progress && peeled < n;) {
                progress = false;
                for (unsigned i = 0; i < n; ++i) {
                    if (removed[i]) continue;
                    for (unsigned k = 0; k < 3; ++k) {
                        if (degree[edge[i][k]] != 1) continue;
                        order_edge[peeled] = i;
                        order_vertex[peeled] = edge[i][k];
                        ++peeled;
                        removed[i] = true;
                        for (unsigned j = 0; j < 3; ++j) --degree[edge[i][j]];
                        progress = true;
                        break;
                    }
                }
            }
            if (peeled == n) return true;
        }
        return false;
    }

    // The image in out[0, cap), or 0 when it does not fit or no seed works.
    size_t build(uint8_t* out, size_t cap, const Record* recs, unsigned n, uint32_t slots, uint32_t seed) {
        if (n > kMaxRecords || slots > kMaxSlots || (n > 0 && slots < 3)) return 0;
        if (n > 0 && !find_seed(recs, n, slots, seed)) return 0;
        for (uint32_t v = 0; v < slots; ++v) g[v] = 0;
        for (unsigned k = n; k-- > 0;) {
            const uint32_t i = order_edge[k], v = order_vertex[k];
            uint32_t others = 0;
            for (unsigned j = 0; j < 3; ++j)
                if (edge[i][j] != v) others += g[edge[i][j]];
            g[v] = (i + 3 * n - others % n) % n;
        }

        size_t data_size = 0;
        for (unsigned i = 0; i < n; ++i) data_size += recs[i].datalen;
        const unsigned iw = width_for(slots), ow = width_for(static_cast<uint32_t>(data_size));
        size_t pos = 40 + size_t{slots} * iw;
        pos = (pos + ow - 1) / ow * ow;
        const size_t data_pos = pos + (n + 1) * ow;
        const size_t total = data_pos + data_size;
        if (total > cap) return 0;

        for (size_t i = 0; i < total; ++i) out[i] = 0;
        static const uint8_t kMagic[8] = {'V', 'X', 'C', 'D', 'B', '\n', 0, 1};
        for (unsigned i = 0; i < 8; ++i) out[i] = kMagic[i];
        put_le(out + 24, static_cast<uint32_t>(data_size), 4);
        put_le(out + 28, n, 4);
        put_le(out + 32, slots, 4);
        put_le(out + 36, seed, 4);
        for (uint32_t v = 0; v < slots; ++v) put_le(out + 40 + v * iw, g[v], iw);
        size_t off = 0;
        for (unsigned i = 0; i <= n; ++i) {
            put_le(out + pos + i * ow, static_cast<uint32_t>(off), ow);
            if (i < n) {
                const uint8_t* d = static_cast<const uint8_t*>(recs[i].data);
                for (size_t j = 0; j < recs[i].datalen; ++j) out[data_pos + off + j] = d[j];
                off += recs[i].datalen;
            }
        }
        return total;
    }
};

}  // namespace cdbtest
