// libFuzzer target: optstr_get on arbitrary option strings, keys and
// buffer sizes.  Input: one byte of buffer size (0-31), the key up to the
// first NUL, then the option string.  A found value must fit the buffer,
// be NUL-terminated, and be the start of what follows "key=" in a word.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/libkern/strutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t bufsize = data[0] & 31;
    const uint8_t* p = data + 1;
    const size_t rest = size - 1;
    size_t klen = 0;
    while (klen < rest && p[klen] != 0) ++klen;
    const size_t olen = klen < rest ? rest - klen - 1 : 0;

    char* key = static_cast<char*>(malloc(klen + 1));
    memcpy(key, p, klen);
    key[klen] = '\0';
    char* opt = static_cast<char*>(malloc(olen + 1));
    if (olen > 0) memcpy(opt, p + klen + 1, olen);
    opt[olen] = '\0';
    // Exactly bufsize bytes, so a write beyond is caught.
    char* buf = static_cast<char*>(malloc(bufsize == 0 ? 1 : bufsize));

    const bool found = optstr_get(opt, key, buf, bufsize);
    if (found) {
        if (bufsize == 0) abort();
        const size_t vlen = strnlen(buf, bufsize);
        if (vlen >= bufsize || memchr(buf, ' ', vlen) != nullptr) abort();
        // Somewhere a word "key=" followed by the value.
        bool seen = false;
        for (size_t i = 0; !seen && i + klen + 1 + vlen <= olen; ++i) {
            if ((i == 0 || opt[i - 1] == ' ') && memcmp(opt + i, key, klen) == 0 && opt[i + klen] == '=' &&
                memcmp(opt + i + klen + 1, buf, vlen) == 0)
                seen = true;
        }
        if (!seen) abort();
    }
    free(buf);
    free(opt);
    free(key);
    return 0;
}
