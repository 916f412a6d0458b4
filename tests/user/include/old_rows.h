// What the old-number rows (rows_old13.c, rows_old30.c, rows_old50.c)
// share: a row calls an old number and its current call on the same
// object, folds the old record's decoded fields into one digest and the
// current record's fields, narrowed as the old layout narrows them, into
// another, and returns old_rows_agree() of the two.  A field goes in as
// the old layout holds it (a 32-bit second, a 16-bit id sign- or
// zero-extended as it is declared), in the same order on both sides.

#ifndef SORVIK_OLD_ROWS_H
#define SORVIK_OLD_ROWS_H

#include "compat_user.h"

#define OLD_DIGEST_INIT 0x811c9dc5u

// FNV-1a over the word's four bytes, low first.
static inline uint32_t old_digest(uint32_t h, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        h ^= (v >> (8 * i)) & 0xffu;
        h *= 0x01000193u;
    }
    return h;
}

static inline uint32_t old_digest64(uint32_t h, uint64_t v) {
    return old_digest(old_digest(h, (uint32_t)v), (uint32_t)(v >> 32));
}

static inline uint32_t old_digest_bytes(uint32_t h, const void* p, size_t n) {
    const unsigned char* b = (const unsigned char*)p;
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 0x01000193u;
    }
    return h;
}

// 0 when the digests agree; else the old one's low 30 bits with bit 30
// set, so that the row line shows what the old record held.
static inline long old_rows_agree(uint32_t old_h, uint32_t cur_h) {
    return old_h == cur_h ? 0 : (long)((old_h & 0x3fffffffu) | 0x40000000u);
}

#endif
