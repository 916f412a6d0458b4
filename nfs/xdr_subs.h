// Conversions between XDR words (big-endian, read and written through
// 4-byte aligned pointers handed out by the message cursors) and host
// values.  fxdr_* read from the wire, txdr_* produce wire values.
#pragma once

#include <stdint.h>

#include "netinet/in.h"

static inline uint32_t fxdr_unsigned(uint32_t w) { return ntohl(w); }
static inline uint32_t txdr_unsigned(uint32_t v) { return htonl(v); }

// A 64-bit value, high word first.
static inline uint64_t fxdr_hyper(const uint32_t* tl) {
    return (uint64_t{ntohl(tl[0])} << 32) | ntohl(tl[1]);
}
static inline void txdr_hyper(uint64_t v, uint32_t* tl) {
    tl[0] = htonl(static_cast<uint32_t>(v >> 32));
    tl[1] = htonl(static_cast<uint32_t>(v));
}

// Times: version 2 carries seconds and microseconds, version 3 seconds and
// nanoseconds.  T is any record with tv_sec and tv_nsec.  A version 2
// time of all ones in the microseconds is "no value" on the way in; on the
// way out a no-value nanosecond count (-1) becomes all ones.
template <class T>
static inline void fxdr_nfsv2time(const uint32_t* tl, T* t) {
    t->tv_sec = ntohl(tl[0]);
    uint32_t usec = ntohl(tl[1]);
    t->tv_nsec = usec == 0xffffffffu ? -1 : static_cast<int32_t>(usec * 1000u);
}
template <class T>
static inline void txdr_nfsv2time(const T* t, uint32_t* tl) {
    tl[0] = htonl(static_cast<uint32_t>(t->tv_sec));
    tl[1] = t->tv_nsec == -1 ? 0xffffffffu : htonl(static_cast<uint32_t>(t->tv_nsec / 1000));
}
template <class T>
static inline void fxdr_nfsv3time(const uint32_t* tl, T* t) {
    t->tv_sec = ntohl(tl[0]);
    t->tv_nsec = static_cast<int32_t>(ntohl(tl[1]));
}
template <class T>
static inline void txdr_nfsv3time(const T* t, uint32_t* tl) {
    tl[0] = htonl(static_cast<uint32_t>(t->tv_sec));
    tl[1] = htonl(static_cast<uint32_t>(t->tv_nsec));
}
