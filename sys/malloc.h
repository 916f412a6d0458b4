// The traditional allocator interface with a hidden size header, on top
// of kmem.  The 8 bytes in front of a block hold its size + 8 in the
// first word; blocks of 4096 bytes or more are page aligned, the header
// filling the end of a leading page.
#pragma once

#include <stddef.h>

#define M_NONBLOCK 0x1  // do not sleep; may fail
#define M_ZEROFILL 0x2  // zero the block

#define KERN_MALLOC_HDRSIZE 8

extern "C" {
void* kern_malloc(size_t size, int flags);
// NULL is ignored.
void kern_free(void* p);
// Blocks never shrink; a new size of 0 frees and returns NULL.
void* kern_realloc(void* p, size_t newsize, int flags);
}
