// Byte-order loads and stores of wire, disk and device fields: byte by
// byte, so they work at any alignment and on either byte order.  The
// pointer is untyped so that char, u_char and uint8_t buffers all fit.
#pragma once

#include <stdint.h>

// Decoders shift each byte to its place and combine them; encoders shift the value down and keep
// the low eight bits per byte. The 64-bit routines are two 32-bit calls, four bytes apart. No
// length is checked: the caller must have the full 2, 3, 4 or 8 bytes behind the pointer.
inline uint16_t be16dec(const void* buf) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Three-byte fields: SCSI block counts and lengths.
inline uint32_t be24dec(const void* buf) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    // The result's top byte is always zero: 12 34 56 gives 0x123456.
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
inline uint32_t be32dec(const void* buf) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    // Widened before the shift, because a plain uint8_t promotes to signed int, where 0x80 << 24
    // does not fit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t be64dec(const void* buf) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    // The high half must be 64 bits wide before the shift; shifting a 32-bit value by 32 is
    // undefined.
    return (uint64_t{be32dec(p)} << 32) | be32dec(p + 4);
}
inline uint16_t le16dec(const void* buf) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    return static_cast<uint16_t>((p[1] << 8) | p[0]);
}
inline uint32_t le32dec(const void* buf) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
inline uint64_t le64dec(const void* buf) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    return (uint64_t{le32dec(p + 4)} << 32) | le32dec(p);
}

inline void be16enc(void* buf, uint16_t v) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void be24enc(void* buf, uint32_t v) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    // Bits 24 to 31 of v are dropped silently: 0x01000000 is stored as 00 00 00.
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline void be32enc(void* buf, uint32_t v) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void be64enc(void* buf, uint64_t v) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    be32enc(p, static_cast<uint32_t>(v >> 32));
    be32enc(p + 4, static_cast<uint32_t>(v));
}
inline void le16enc(void* buf, uint16_t v) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void le32enc(void* buf, uint32_t v) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void le64enc(void* buf, uint64_t v) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    le32enc(p, static_cast<uint32_t>(v));
    // The high half goes last, so 0x1122334455667788 is stored as 88 77 66 55 44 33 22 11.
    le32enc(p + 4, static_cast<uint32_t>(v >> 32));
}
