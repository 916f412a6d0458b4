// Reader of constant databases: read-only images that map keys to records
// through a minimal perfect hash, so that a lookup is one hash, three index
// reads and one record access, without a search.  The reader works on an
// image already in memory, never copies it and never writes to it, and
// refuses at open any image whose tables do not lie inside it.
//
// Image layout (integers unsigned little-endian, at any alignment):
//   0   8  magic "VXCDB\n" 0x00 0x01
//   8  16  not interpreted
//   24  4  data size (bytes of record data)
//   28  4  entries (records)
//   32  4  index slots
//   36  4  seed of the key hash
//   40     index table: index slots values of 1, 2 or 4 bytes (by the
//          count of index slots: < 256, < 65536, else)
//          offset table, padded to a multiple of its width: entries + 1
//          values of 1, 2 or 4 bytes (by data size); record i is
//          [offset[i], offset[i + 1]) of the data area
//          data area
#pragma once

#include <stddef.h>
#include <stdint.h>

struct cdbr;

// Called by cdbr_close with the cookie and the image given to cdbr_open_mem.
typedef void (*cdbr_unmap_t)(void* cookie, void* base, size_t size);

extern "C" {

// The open database over the image [base, base + size), or NULL when the
// image is malformed.  flags is not used.  The image must stay in place
// until cdbr_close.  May sleep (allocates).
[[nodiscard]] struct cdbr* cdbr_open_mem(void* base, size_t size, int flags, cdbr_unmap_t unmap, void* cookie);
uint32_t cdbr_entries(const struct cdbr* cdb);
// 0 with record index in *data and *len, or -1 for a bad index or a record
// whose offsets do not lie within the data area.
[[nodiscard]] int cdbr_get(const struct cdbr* cdb, uint32_t index, const void** data, size_t* len);
// 0 with the only record that can hold key, or -1.  The caller checks the
// key stored in the record, whose layout is its own.
[[nodiscard]] int cdbr_find(const struct cdbr* cdb, const void* key, size_t keylen, const void** data, size_t* len);
// Calls the unmap function, if any, and frees the database.
void cdbr_close(struct cdbr* cdb);

}  // extern "C"

namespace libkern {

// Remainders by an invariant divisor d through one multiplication and two
// shifts (division by invariant integers using multiplication): exact for
// every 32-bit dividend and every d >= 1.
struct fast_divisor {
    uint32_t m;
    uint8_t s1, s2;
};
fast_divisor fast_divide32_prepare(uint32_t d);
inline uint32_t fast_remainder32(uint32_t v, uint32_t d, fast_divisor f) {
    const uint32_t h = static_cast<uint32_t>((static_cast<uint64_t>(v) * f.m) >> 32);
    const uint32_t q = (h + ((v - h) >> f.s1)) >> f.s2;
    return v - q * d;
}

}  // namespace libkern
