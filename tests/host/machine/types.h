// Host stand-in: the machine types, as wide as the host's pointers.  The
// definitions agree with the host C library's where it has them too.
#pragma once

#include <stdint.h>

typedef unsigned long vaddr_t;
typedef unsigned long vsize_t;
typedef unsigned long paddr_t;
typedef unsigned long psize_t;
typedef long register_t;

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;
