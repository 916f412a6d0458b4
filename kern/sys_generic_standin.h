// Services the generic I/O path calls before their owners exist (weak
// definitions in kern/sys_generic_standin.cpp).
#pragma once

#include <stddef.h>

struct iovec;

extern "C" {
// Kernel tracing: whether the current process traces records of kind
// (0x10 for generic I/O); a record of a transfer of len bytes at addr
// (direction 0 read, 1 write), of one of len bytes over the iovecs.
bool ktr_point(int kind);
void ktr_genio(int fd, int rw, const void* addr, size_t len, int error);
void ktr_geniov(int fd, int rw, const struct iovec* iov, size_t len, int error);
}

// ktr_point's kind for generic I/O.
#define KTR_GENIO 0x10
