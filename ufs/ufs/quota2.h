// Version-2 quota files, kept inside the file system: block 0 holds a
// header with the default entry, the free list and the hash chain heads;
// every 96-byte entry holds the blocks and files values of one id.  All
// fields are little-endian (the machine's order); offsets are byte
// offsets from the start of the file, 0 meaning none.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define Q2_HEAD_MAGIC 0xB746915Eu
#define Q2_CURSOR_MAGIC 0xBEEBE111u

struct quota2_val {
    uint64_t q2v_hard;  // all ones: no limit
    uint64_t q2v_soft;
    uint64_t q2v_cur;
    int64_t q2v_time;  // end of the grace period
    int64_t q2v_grace;
};
static_assert(sizeof(struct quota2_val) == 40);

struct quota2_entry {
    struct quota2_val q2e_val[2];  // blocks, files
    uint64_t q2e_next;             // next in the chain or the free list
    uint32_t q2e_uid;
    uint32_t q2e_pad;
};
static_assert(sizeof(struct quota2_entry) == 96);
static_assert(offsetof(struct quota2_entry, q2e_next) == 80 && offsetof(struct quota2_entry, q2e_uid) == 88);

struct quota2_header {
    uint32_t q2h_magic;
    uint8_t q2h_type;
    uint8_t q2h_hash_shift;
    uint16_t q2h_hash_size;
    struct quota2_entry q2h_default;
    uint64_t q2h_free;
    // q2h_hash_size chain heads (8 bytes each) follow at Q2_HEADER_SIZE.
};
static_assert(offsetof(struct quota2_header, q2h_default) == 8);
static_assert(offsetof(struct quota2_header, q2h_free) == 104);
#define Q2_HEADER_SIZE 112u
static_assert(sizeof(struct quota2_header) == Q2_HEADER_SIZE);

// The listing cursor inside struct quotakcursor: little-endian 32-bit words.
struct ufsq2_cursor {
    uint32_t q2c_magic;
    int32_t q2c_hashsize;
    int32_t q2c_users_done;
    int32_t q2c_groups_done;
    int32_t q2c_defaults_done;
    int32_t q2c_hashpos;
    int32_t q2c_uidpos;
    int32_t q2c_blocks_done;
};
static_assert(sizeof(struct ufsq2_cursor) == 32);

extern "C" {

// Puts the entries of one block on the header's free list, the last first:
// base is the block's file offset (in block 0 the offset of the first
// entry).  The byte-order flag is accepted and ignored.
void quota2_addfreeq2e(struct quota2_header* q2h, void* bp, uint64_t baseoff, uint64_t bsize, int ns);
// Formats block 0 of a new file of id type `type` with 1 << shift chains.
void quota2_create_blk0(uint64_t bsize, void* bp, int shift, int type, int ns);
// Copies a value or an entry; both sides are little-endian.
void quota2_ufs_rwq2v(const struct quota2_val* s, struct quota2_val* d, int ns);
void quota2_ufs_rwq2e(const struct quota2_entry* s, struct quota2_entry* d, int ns);

}
