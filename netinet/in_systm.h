// Network-order integer types of the IPv4 headers: values as they stand
// on the wire, never arithmetic operands before conversion.
#pragma once

#include <stdint.h>

typedef uint16_t n_short;  // 16 bits, network order
typedef uint32_t n_long;   // 32 bits, network order
typedef uint32_t n_time;   // milliseconds since midnight UTC, network order
