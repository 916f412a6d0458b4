// What the emulations call outside themselves, for the host programs that
// link them alone: the allocator (with a failure switch), panic, the
// message buffer and the display layer's answer and bell entry points,
// which record into the Grid named by the callback cookie.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "dev/wscons/tests/wsemul_grid.h"
#include "dev/wscons/tests/wsemul_host_env.h"

std::string* g_log_text;
int g_kmem_fail_nonblock;
long g_kmem_outstanding;

extern "C" void* kmem_alloc(size_t size, int flags) {
    if (size == 0) abort();
    if ((flags & 2) && g_kmem_fail_nonblock) return nullptr;
    g_kmem_outstanding++;
    return malloc(size);
}

extern "C" void* kmem_zalloc(size_t size, int flags) {
    if (size == 0) abort();
    if ((flags & 2) && g_kmem_fail_nonblock) return nullptr;
    g_kmem_outstanding++;
    return calloc(1, size);
}

extern "C" void kmem_free(void* p, size_t) {
    g_kmem_outstanding--;
    free(p);
}

extern "C" [[noreturn]] void panic(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw std::runtime_error(buf);
}

void logputchar(int c) {
    if (g_log_text != nullptr) *g_log_text += static_cast<char>(c);
}

void wsdisplay_emulinput(void* v, const unsigned char* data, unsigned int count) {
    if (v == nullptr) return;
    static_cast<Grid*>(v)->answers.append(reinterpret_cast<const char*>(data), count);
}

void wsdisplay_emulbell(void* v) {
    if (v != nullptr) static_cast<Grid*>(v)->bells++;
}
