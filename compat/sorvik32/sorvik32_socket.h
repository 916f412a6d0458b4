// The message records of sorvik32 programs' socket calls: the 28-byte
// message header and the 12-byte control-message header, whose data sit
// at 4-byte boundaries where the native ones (16 bytes, data at 8) do not.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/sorvik32/sorvik32_types.h"

struct sorvik32_msghdr {
    sorvik32_uptr_t msg_name;
    uint32_t msg_namelen;
    sorvik32_uptr_t msg_iov;  // sorvik32_iovec[msg_iovlen]
    int32_t msg_iovlen;
    sorvik32_uptr_t msg_control;
    uint32_t msg_controllen;
    int32_t msg_flags;
};
static_assert(sizeof(struct sorvik32_msghdr) == 28);
static_assert(offsetof(struct sorvik32_msghdr, msg_namelen) == 4);
static_assert(offsetof(struct sorvik32_msghdr, msg_iov) == 8);
static_assert(offsetof(struct sorvik32_msghdr, msg_iovlen) == 12);
static_assert(offsetof(struct sorvik32_msghdr, msg_control) == 16);
static_assert(offsetof(struct sorvik32_msghdr, msg_controllen) == 20);
static_assert(offsetof(struct sorvik32_msghdr, msg_flags) == 24);

struct sorvik32_cmsghdr {
    uint32_t cmsg_len;  // header and data
    int32_t cmsg_level;
    int32_t cmsg_type;
};
static_assert(sizeof(struct sorvik32_cmsghdr) == 12);
static_assert(offsetof(struct sorvik32_cmsghdr, cmsg_level) == 4);
static_assert(offsetof(struct sorvik32_cmsghdr, cmsg_type) == 8);

// A message's space in the 32-bit control area: its length rounded to 4.
#define SORVIK32_CMSG_ALIGN(n) (((n) + 3u) & ~3u)
// Bounds of the conversion: vector entries of one message, converted
// control bytes of one send, and what the control mbuf holds inline.
#define SORVIK32_MAXIOV 1024
#define SORVIK32_SMALLIOV 8
#define SORVIK32_MAXCTL 4096
