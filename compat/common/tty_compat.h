// The release-6.0 pseudo-terminal name requests (compat/common/tty_compat.cpp):
// the pair and name record with 16-byte names.  The hooks themselves are
// declared with their callers in sys/tty.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ptmget60 {
    int32_t cfd;
    int32_t sfd;
    char cn[16];
    char sn[16];
};
static_assert(sizeof(struct ptmget60) == 40);
static_assert(offsetof(struct ptmget60, cn) == 8);
static_assert(offsetof(struct ptmget60, sn) == 24);

#define COMPAT_60_TIOCPTMGET 0x40287446UL
#define COMPAT_60_TIOCPTSNAME 0x40287448UL
