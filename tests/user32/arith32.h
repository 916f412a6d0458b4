// The old convention's integer helpers (tests/user32/arith32.c).
#pragma once

#include <stdint.h>

#ifdef ARITH32
// Gives the integer helpers one set of prototypes, under their plain names or under whatever
// ARITH32 makes of them, so a build that wants renamed helpers must define ARITH32 before
// including this header.
#define ARITH32_DECL(name) ARITH32(name)
#else
#define ARITH32_DECL(name) name
#endif

#ifdef __cplusplus
extern "C" {
#endif
uint64_t ARITH32_DECL(__ashldi3)(uint64_t a, int n);
uint64_t ARITH32_DECL(__lshrdi3)(uint64_t a, int n);
int64_t ARITH32_DECL(__ashrdi3)(int64_t a, int n);
int64_t ARITH32_DECL(__muldi3)(int64_t a, int64_t b);
uint32_t ARITH32_DECL(__udivsi3)(uint32_t n, uint32_t d);
uint32_t ARITH32_DECL(__umodsi3)(uint32_t n, uint32_t d);
// INT32_MIN / -1 does not trap: it wraps to INT32_MIN.
int32_t ARITH32_DECL(__divsi3)(int32_t n, int32_t d);
int32_t ARITH32_DECL(__modsi3)(int32_t n, int32_t d);
uint64_t ARITH32_DECL(__udivdi3)(uint64_t n, uint64_t d);
uint64_t ARITH32_DECL(__umoddi3)(uint64_t n, uint64_t d);
int64_t ARITH32_DECL(__divdi3)(int64_t n, int64_t d);
int64_t ARITH32_DECL(__moddi3)(int64_t n, int64_t d);
#ifdef __cplusplus
}
#endif
