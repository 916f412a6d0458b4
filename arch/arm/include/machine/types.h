// Basic machine types of the 32-bit ARM kernel.
#pragma once

#include <stdint.h>

typedef unsigned long vaddr_t;  // virtual address
typedef unsigned long vsize_t;
typedef unsigned long paddr_t;  // physical address
typedef unsigned long psize_t;
typedef int register_t;

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;
