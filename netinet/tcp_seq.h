// Sequence-number arithmetic modulo 2^32: a is before b when the signed
// difference a - b is negative.
#pragma once

#include <stdint.h>

#include "netinet/tcp.h"

constexpr bool SEQ_LT(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) < 0; }
constexpr bool SEQ_LEQ(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) <= 0; }
constexpr bool SEQ_GT(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) > 0; }
constexpr bool SEQ_GEQ(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) >= 0; }
constexpr tcp_seq SEQ_MIN(tcp_seq a, tcp_seq b) { return SEQ_LT(a, b) ? a : b; }
constexpr tcp_seq SEQ_MAX(tcp_seq a, tcp_seq b) { return SEQ_GT(a, b) ? a : b; }
// Window arithmetic may differ by at most 2^31.
constexpr int32_t SEQ_SUB(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b); }

static_assert(SEQ_LT(0xfffffff0u, 0x10u) && SEQ_GT(0x10u, 0xfffffff0u) && SEQ_LEQ(5u, 5u));
