// Hash tables' bucket arrays and two published hash functions.
//
// hashinit sizes, allocates and empties a power-of-two array of bucket
// heads; the owner keeps the mask (count - 1), picks a bucket as hash &
// mask, and provides the lock that guards the table.  hashdone frees it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

// Bucket head types: one pointer heading a doubly linked list (HT_LIST) or
// a singly linked one (HT_SLIST); or two (HT_TAILQ): the first element, and
// the address of the last element's forward link (for an empty bucket, the
// address of the bucket's own first pointer).
enum hashtype : int {
    HT_LIST = 0,
    HT_SLIST = 1,
    HT_TAILQ = 2,
};

extern "C" {

// An emptied table for about `elements` entries: the smallest power of two
// of buckets not below elements (1 for 0 or 1, at most 2^31), with the mask
// in *hashmask.  waitok: the allocation may sleep, and then succeeds;
// otherwise NULL when memory is short (*hashmask is then not set).  An
// invalid type panics.
[[nodiscard]] void* hashinit(u_int elements, enum hashtype htype, bool waitok, u_long* hashmask);
// Frees a table from hashinit of the same type and mask; entries still in
// it are not looked at.
void hashdone(void* hashtbl, enum hashtype htype, u_long hashmask);

// MurmurHash2, 32-bit: blocks read as little-endian words, the same result
// at any alignment of the key.
uint32_t murmurhash2(const void* key, size_t len, uint32_t seed);
// The 1996 lookup2 hash of Jenkins, all three words of its final mix: three
// independent 32-bit hashes of one key.  The same at any alignment.
void mi_vector_hash(const void* key, size_t len, uint32_t seed, uint32_t hashes[3]);

}  // extern "C"
