// Time-based (version 1, DCE variant) unique identifiers: generation for
// the kernel and for user programs, the text form and the two 16-byte
// encodings (kern/kern_uuid.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallargs_time.h"

#define _UUID_NODE_LEN 6

// In memory in host byte order; the encodings fix the order on the wire.
struct uuid {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[_UUID_NODE_LEN];
};
static_assert(sizeof(struct uuid) == 16);

// The most identifiers one uuidgen call hands out.
#define UUIDGEN_MAX 2048
// The text form's room: 36 characters and the NUL, and one spare.
#define UUID_STR_LEN 38

struct sys_uuidgen_args {
    syscallarg(struct uuid*) store;
    syscallarg(int) count;
};

struct lwp;

extern "C" {
void uuid_init(void);
// count identifiers into store, kernel memory; the batch's times are
// consecutive.  Always 0.
int uuidgen(struct uuid* store, int count);
// The same into kernel or user memory: 0 or the error of a failed copy
// out (the identifiers before it stay).
int kern_uuidgen(struct uuid* store, size_t count, bool to_user);
int sys_uuidgen(struct lwp* l, const struct sys_uuidgen_args* uap, register_t* retval);
int uuid_snprintf(char* buf, size_t size, const struct uuid* uuid);
int uuid_printf(const struct uuid* uuid);
void uuid_enc_le(void* buf, const struct uuid* uuid);
void uuid_dec_le(const void* buf, struct uuid* uuid);
void uuid_enc_be(void* buf, const struct uuid* uuid);
void uuid_dec_be(const void* buf, struct uuid* uuid);
}
