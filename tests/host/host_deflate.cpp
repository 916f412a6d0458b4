// The compression transform for host programs that do not link it (it
// and zlib need flags of their own, tests/host/tests.cmake): every
// request fails, as when memory runs out.  Weak, for the programs that do.
#include "opencrypto/deflate.h"

__attribute__((weak)) uint32_t deflate_global(uint8_t*, uint32_t, int, uint8_t** out, uint32_t) {
    *out = nullptr;
    return 0;
}
__attribute__((weak)) uint32_t gzip_global(uint8_t*, uint32_t, int, uint8_t** out, uint32_t) {
    *out = nullptr;
    return 0;
}
