// Constant database reader (declared in cdbr.h).
//
// Every table position is computed in 64 bits from the header, so no
// header value can wrap an address; an image is accepted only when its
// data area ends within it.  Offsets are checked again at every record
// access, since the offset table is not trusted either.  All multi-byte
// values are assembled byte by byte: the image may sit at any alignment,
// and the processor faults on unaligned words.

#include "lib/libkern/cdbr.h"

#include "lib/libkern/hash.h"
#include "sys/endian.h"
#include "sys/kmem.h"

struct cdbr {
    cdbr_unmap_t unmap;
    void* cookie;
    uint8_t* mmap_base;
    size_t mmap_size;
    const uint8_t* hash_base;
    const uint8_t* offset_base;
    const uint8_t* data_base;
    uint32_t data_size;
    uint32_t entries;
    uint32_t entries_index;
    uint32_t seed;
    uint8_t offset_size;
    uint8_t index_size;
    uint32_t entries_m;
    uint8_t entries_s1;
    uint8_t entries_s2;
    uint32_t entries_index_m;
    uint8_t entries_index_s1;
    uint8_t entries_index_s2;
};

namespace {

constexpr size_t kHeaderSize = 40;
constexpr uint8_t kMagic[8] = {'V', 'X', 'C', 'D', 'B', '\n', 0x00, 0x01};

// Value i of a table of width-byte entries.
inline uint32_t table_value(const uint8_t* table, uint32_t i, unsigned width) {
    switch (width) {
    case 1:
        return table[i];
    case 2: {
        const uint8_t* p = table + 2 * static_cast<size_t>(i);
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    }
    default:
        return le32dec(table + 4 * static_cast<size_t>(i));
    }
}

inline unsigned width_for(uint32_t count) { return count < 0x100 ? 1 : count < 0x10000 ? 2 : 4; }

}  // namespace

namespace libkern {

fast_divisor fast_divide32_prepare(uint32_t d) {
    if (d <= 1) return fast_divisor{1, 0, 0};
    // l = ceil(log2 d), 1 <= l <= 32.
    unsigned l = 0;
    while (l < 32 && (uint64_t{1} << l) < d) ++l;
    const uint64_t m = ((uint64_t{1} << 32) * ((uint64_t{1} << l) - d)) / d + 1;
    return fast_divisor{static_cast<uint32_t>(m), 1, static_cast<uint8_t>(l - 1)};
}

}  // namespace libkern

extern "C" {

struct cdbr* cdbr_open_mem(void* base, size_t size, int flags, cdbr_unmap_t unmap, void* cookie) {
    (void)flags;
    uint8_t* const image = static_cast<uint8_t*>(base);
    if (size < kHeaderSize) return nullptr;
    for (size_t i = 0; i < sizeof kMagic; ++i)
        if (image[i] != kMagic[i]) return nullptr;

    const uint32_t data_size = le32dec(image + 24);
    const uint32_t entries = le32dec(image + 28);
    const uint32_t slots = le32dec(image + 32);
    const unsigned index_size = width_for(slots);
    const unsigned offset_size = width_for(data_size);

    uint64_t offset_pos = kHeaderSize + uint64_t{slots} * index_size;
    offset_pos = (offset_pos + offset_size - 1) / offset_size * offset_size;
    const uint64_t data_pos = offset_pos + (uint64_t{entries} + 1) * offset_size;
    if (data_pos + data_size > size) return nullptr;

    struct cdbr* cdb = static_cast<struct cdbr*>(kmem_alloc(sizeof(struct cdbr), KM_SLEEPOK));
    if (cdb == nullptr) return nullptr;
    cdb->unmap = unmap;
    cdb->cookie = cookie;
    cdb->mmap_base = image;
    cdb->mmap_size = size;
    cdb->hash_base = image + kHeaderSize;
    cdb->offset_base = image + offset_pos;
    cdb->data_base = image + data_pos;
    cdb->data_size = data_size;
    cdb->entries = entries;
    cdb->entries_index = slots;
    cdb->seed = le32dec(image + 36);
    cdb->offset_size = static_cast<uint8_t>(offset_size);
    cdb->index_size = static_cast<uint8_t>(index_size);
    const libkern::fast_divisor e = libkern::fast_divide32_prepare(entries);
    const libkern::fast_divisor x = libkern::fast_divide32_prepare(slots);
    cdb->entries_m = e.m;
    cdb->entries_s1 = e.s1;
    cdb->entries_s2 = e.s2;
    cdb->entries_index_m = x.m;
    cdb->entries_index_s1 = x.s1;
    cdb->entries_index_s2 = x.s2;
    return cdb;
}

uint32_t cdbr_entries(const struct cdbr* cdb) { return cdb->entries; }

int cdbr_get(const struct cdbr* cdb, uint32_t index, const void** data, size_t* len) {
    if (index >= cdb->entries) return -1;
    const uint32_t start = table_value(cdb->offset_base, index, cdb->offset_size);
    const uint32_t end = table_value(cdb->offset_base, index + 1, cdb->offset_size);
    if (end < start || end > cdb->data_size) return -1;
    *data = cdb->data_base + start;
    *len = end - start;
    return 0;
}

int cdbr_find(const struct cdbr* cdb, const void* key, size_t keylen, const void** data, size_t* len) {
    // No slots: nothing to look in; no entries: no record to name (and no
    // remainder by zero).
    if (cdb->entries_index == 0 || cdb->entries == 0) return -1;
    uint32_t h[3];
    mi_vector_hash(key, keylen, cdb->seed, h);
    const libkern::fast_divisor xs{cdb->entries_index_m, cdb->entries_index_s1, cdb->entries_index_s2};
    const libkern::fast_divisor es{cdb->entries_m, cdb->entries_s1, cdb->entries_s2};
    uint32_t sum = 0;
    for (uint32_t v : h) {
        const uint32_t slot = libkern::fast_remainder32(v, cdb->entries_index, xs);
        sum += table_value(cdb->hash_base, slot, cdb->index_size);
    }
    return cdbr_get(cdb, libkern::fast_remainder32(sum, cdb->entries, es), data, len);
}

void cdbr_close(struct cdbr* cdb) {
    if (cdb->unmap != nullptr) cdb->unmap(cdb->cookie, cdb->mmap_base, cdb->mmap_size);
    kmem_free(cdb, sizeof(struct cdbr));
}

}  // extern "C"
