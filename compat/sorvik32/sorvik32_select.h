// The event record of sorvik32 programs and the kevent copy hooks
// (compat/sorvik32/sorvik32_select.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/sorvik32/sorvik32_types.h"

struct kevent;
struct timespec;

// The native record's fields at the same offsets, without its trailing
// 4 bytes of alignment.
struct sorvik32_kevent {
    uint32_t ident;
    uint32_t filter;
    uint32_t flags;
    uint32_t fflags;
    sorvik32_int64_t data;
    uint32_t udata;
};
static_assert(sizeof(struct sorvik32_kevent) == 28);
static_assert(offsetof(struct sorvik32_kevent, fflags) == 12 && offsetof(struct sorvik32_kevent, data) == 16 &&
              offsetof(struct sorvik32_kevent, udata) == 24);

// The records one hook call moves at most, and the scratch they share.
#define SORVIK32_KEVENT_BATCH 8
#define SORVIK32_KEVENT_SCRATCH (SORVIK32_KEVENT_BATCH * sizeof(struct sorvik32_kevent))
static_assert(SORVIK32_KEVENT_SCRATCH == 224);

extern "C" {
int sorvik32_kevent_fetch_timeout(const void* uaddr, void* kaddr, size_t len);
int compat_50_sorvik32_kevent_fetch_timeout(const void* uaddr, void* kaddr, size_t len);
int sorvik32_kevent_fetch_changes(void* scratch, const struct kevent* changelist, struct kevent* changes,
                                  size_t index, int n);
int sorvik32_kevent_put_events(void* scratch, struct kevent* events, struct kevent* eventlist, size_t index, int n);
}
