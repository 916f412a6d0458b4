// IPv4 addresses as dotted text, both ways.
//
// inet_aton and inet_addr are names the host C library has too: as with
// the string routines of libkern.h, the implementations are in namespace
// libkern, and the C names are entry points into them in the kernel build
// only (inet_cabi.cpp); the host tests call libkern::inet_aton.
#pragma once

#include <stdint.h>

// One address in network byte order: the four bytes a.b.c.d in that order
// (the record the network headers define with the one field s_addr).
struct in_addr;

namespace libkern {

// Parses up to four parts separated by "." (each decimal, octal after a
// leading "0", hexadecimal after "0x"; the last fills the remaining bits,
// the others are bytes), ended by NUL or white space.  1 with the address
// in *addr (when addr is not null), or 0 with *addr untouched.
int inet_aton(const char* cp, struct in_addr* addr);
// The address in network byte order, or 0xffffffff when inet_aton fails.
uint32_t inet_addr(const char* cp);

}  // namespace libkern

extern "C" {

int inet_aton(const char* cp, struct in_addr* addr) noexcept;
uint32_t inet_addr(const char* cp) noexcept;

// "a.b.c.d" of addr (network byte order) in one static buffer that each
// call overwrites: not reentrant, use the text at once.
char* intoa(uint32_t addr);

}  // extern "C"
