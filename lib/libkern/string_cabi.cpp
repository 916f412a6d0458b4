// The C entry points of the memory and string routines: the names the
// compiler emits calls to (structure copies, large initialisations) and the
// ones kernel code calls.  Kernel build only; the host tests keep the host
// library's functions under these names.

#include "lib/libkern/libkern.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t len) noexcept { return libkern::memcpy(dst, src, len); }
void* memmove(void* dst, const void* src, size_t len) noexcept { return libkern::memmove(dst, src, len); }
void* memset(void* dst, int c, size_t len) noexcept { return libkern::memset(dst, c, len); }
int memcmp(const void* a, const void* b, size_t len) noexcept { return libkern::memcmp(a, b, len); }
size_t strlen(const char* s) noexcept { return libkern::strlen(s); }
size_t strnlen(const char* s, size_t maxlen) noexcept { return libkern::strnlen(s, maxlen); }
int strcmp(const char* a, const char* b) noexcept { return libkern::strcmp(a, b); }
int strncmp(const char* a, const char* b, size_t len) noexcept { return libkern::strncmp(a, b, len); }
size_t strlcpy(char* dst, const char* src, size_t size) noexcept { return libkern::strlcpy(dst, src, size); }
size_t strlcat(char* dst, const char* src, size_t size) noexcept { return libkern::strlcat(dst, src, size); }
void* explicit_memset(void* dst, int c, size_t len) noexcept { return libkern::explicit_memset(dst, c, len); }
int consttime_memequal(const void* a, const void* b, size_t len) noexcept {
    return libkern::consttime_memequal(a, b, len);
}

}
