// The kernel's memory and string routines.
//
// The implementations live in namespace libkern so that the same source
// builds for the host tests beside the host C library without replacing
// its functions; tests call them as libkern::memcpy and so on.  In the
// kernel, the C names below (the ones the compiler emits calls to, and the
// ones kernel code calls) are thin entry points into namespace libkern
// (string_cabi.cpp, kernel build only).  In the host build the C names are
// the host library's, except the ones it lacks, which the host stand-in
// supplies.
//
// The declarations carry noexcept so that they agree with the host
// library's own declarations of the same functions.
#pragma once

#include <stddef.h>

namespace libkern {

void* memcpy(void* dst, const void* src, size_t len);
void* memmove(void* dst, const void* src, size_t len);
void* memset(void* dst, int c, size_t len);
// Compares as unsigned bytes; the sign of the result is that of the first
// differing byte of a minus that of b.
int memcmp(const void* a, const void* b, size_t len);

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t maxlen);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t len);

// Copy or append with truncation to a buffer of `size` bytes, always
// NUL-terminated when size > 0.  The result is the length the untruncated
// string would have (for strlcat: size + strlen(src) when dst holds no NUL
// within size), so result >= size means truncation.
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);

// memset through the pointer explicit_memset_impl (which holds memset), so
// the compiler cannot prove the store dead and drop it.
void* explicit_memset(void* dst, int c, size_t len);
extern void* (*volatile explicit_memset_impl)(void*, int, size_t);

// 1 when the buffers are equal, else 0; looks at every byte whatever it
// finds, so the time taken does not depend on where they differ.
int consttime_memequal(const void* a, const void* b, size_t len);

}  // namespace libkern

extern "C" {
void* memcpy(void* dst, const void* src, size_t len) noexcept;
void* memmove(void* dst, const void* src, size_t len) noexcept;
void* memset(void* dst, int c, size_t len) noexcept;
int memcmp(const void* a, const void* b, size_t len) noexcept;
size_t strlen(const char* s) noexcept;
size_t strnlen(const char* s, size_t maxlen) noexcept;
int strcmp(const char* a, const char* b) noexcept;
int strncmp(const char* a, const char* b, size_t len) noexcept;
size_t strlcpy(char* dst, const char* src, size_t size) noexcept;
size_t strlcat(char* dst, const char* src, size_t size) noexcept;
void* explicit_memset(void* dst, int c, size_t len) noexcept;
int consttime_memequal(const void* a, const void* b, size_t len) noexcept;
}

// Sorts n elements of `size` bytes in place by cmp (a heap sort: no
// allocation, no recursion); scratch holds one element.  -1 for a zero
// size or a missing comparison or scratch element, else 0.
int kheapsort(void* a, size_t n, size_t size, int (*cmp)(const void*, const void*), void* scratch);
