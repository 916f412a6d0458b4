// libFuzzer target: inet_aton on arbitrary text, against the host C
// library's inet_aton (the same verdict and address), and intoa back.

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/libkern/inet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text ends at the first NUL or the end of the input; a copy of
    // exactly that length plus the NUL, so a read beyond is caught.
    size_t n = 0;
    while (n < size && data[n] != 0) ++n;
    char* text = static_cast<char*>(malloc(n + 1));
    memcpy(text, data, n);
    text[n] = '\0';

    struct in_addr mine = {0x5a5a5a5a}, theirs = {0x5a5a5a5a};
    const int a = libkern::inet_aton(text, &mine);
    const int b = inet_aton(text, &theirs);
    if (a != b || mine.s_addr != theirs.s_addr) abort();
    if (libkern::inet_aton(text, nullptr) != a) abort();
    if (a == 1) {
        // The dotted text of the address parses back to it.
        struct in_addr again = {0};
        if (libkern::inet_aton(intoa(mine.s_addr), &again) != 1 || again.s_addr != mine.s_addr) abort();
        if (libkern::inet_addr(text) != mine.s_addr) abort();
    }
    free(text);
    return 0;
}
