// Memory and string routines (declared in libkern.h).
//
// Block copies and fills move aligned 32-bit words, eight at a time where
// there is room, since the SA-110 has no unaligned access and a byte loop
// costs four times the bus cycles.  This file must be compiled with loop
// idiom recognition off (-fno-tree-loop-distribute-patterns): otherwise the
// compiler turns these loops back into calls to memcpy and memset, which in
// the kernel are these very functions.

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word merging assumes little-endian");

#if defined(__arm__)
// The merge loop and the aligned loop in block transfers
// (arch/arm/copy_merge.S, arch/arm/copy_words.S).
extern "C" void arm_copy_merge(uint32_t* dst, const uint32_t* src, size_t words, unsigned shift);
extern "C" void arm_copy_words(uint32_t* dst, const uint32_t* src, size_t words);
extern "C" void arm_fill_words(uint32_t* dst, uint32_t w, size_t words);
#endif

namespace libkern {

namespace {

// A word that may alias any object, so reading bytes as words is defined.
typedef uint32_t __attribute__((__may_alias__)) word_t;
constexpr uintptr_t kWordMask = sizeof(word_t) - 1;
// Below this length the set-up of the word loops costs more than it saves.
constexpr size_t kWordThreshold = 16;
// From this length on the block-transfer loops pay for their register saves.
constexpr size_t kBlockThreshold = 64;

inline bool word_aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & kWordMask) == 0; }

// Copies n bytes upward from s to d, with the destination word-aligned and
// the source not: reads whole aligned source words and shifts pairs of them
// together.  Each word read holds at least one source byte, so it never
// touches a page the source does not; the sanitizer cannot know that about
// the bytes outside the buffer that share those words.
__attribute__((no_sanitize_address)) void copy_merge_forward(unsigned char*& d,
                                                             const unsigned char*& s,
                                                             size_t& n) {
    const unsigned shift = static_cast<unsigned>(reinterpret_cast<uintptr_t>(s) & kWordMask) * 8;
    const word_t* sw = reinterpret_cast<const word_t*>(reinterpret_cast<uintptr_t>(s) & ~kWordMask);
    size_t words = n / sizeof(word_t);
#if defined(__arm__)
    arm_copy_merge(reinterpret_cast<word_t*>(d), sw, words, shift);
#else
    word_t* dw = reinterpret_cast<word_t*>(d);
    word_t w0 = *sw++;
    for (size_t i = 0; i < words; ++i) {
        word_t w1 = *sw++;
        *dw++ = (w0 >> shift) | (w1 << (32 - shift));
        w0 = w1;
    }
#endif
    d += words * sizeof(word_t);
    s += words * sizeof(word_t);
    n -= words * sizeof(word_t);
}

// Upward copy.  Every word is loaded before the store that could overwrite
// it, so this is also correct for overlapping buffers with d below s.
void copy_forward(unsigned char* d, const unsigned char* s, size_t n) {
    if (n >= kWordThreshold) {
        while (!word_aligned(d)) {
            *d++ = *s++;
            --n;
        }
        if (word_aligned(s)) {
            word_t* dw = reinterpret_cast<word_t*>(d);
            const word_t* sw = reinterpret_cast<const word_t*>(s);
#if defined(__arm__)
            if (n >= kBlockThreshold) {
                const size_t words = n / sizeof(word_t);
                arm_copy_words(dw, sw, words);
                dw += words;
                sw += words;
                n -= words * sizeof(word_t);
            }
#endif
            while (n >= 8 * sizeof(word_t)) {
                word_t w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3];
                word_t w4 = sw[4], w5 = sw[5], w6 = sw[6], w7 = sw[7];
                dw[0] = w0, dw[1] = w1, dw[2] = w2, dw[3] = w3;
                dw[4] = w4, dw[5] = w5, dw[6] = w6, dw[7] = w7;
                dw += 8;
                sw += 8;
                n -= 8 * sizeof(word_t);
            }
            while (n >= sizeof(word_t)) {
                *dw++ = *sw++;
                n -= sizeof(word_t);
            }
            d = reinterpret_cast<unsigned char*>(dw);
            s = reinterpret_cast<const unsigned char*>(sw);
        } else {
            copy_merge_forward(d, s, n);
        }
    }
    while (n-- > 0) *d++ = *s++;
}

// Downward copy for overlapping buffers with d above s.  Words only when
// both ends share an alignment; the mixed case is rare enough for bytes.
void copy_backward(unsigned char* d, const unsigned char* s, size_t n) {
    d += n;
    s += n;
    if (n >= kWordThreshold &&
        ((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & kWordMask) == 0) {
        while (!word_aligned(d)) {
            *--d = *--s;
            --n;
        }
        word_t* dw = reinterpret_cast<word_t*>(d);
        const word_t* sw = reinterpret_cast<const word_t*>(s);
        while (n >= 8 * sizeof(word_t)) {
            dw -= 8;
            sw -= 8;
            word_t w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3];
            word_t w4 = sw[4], w5 = sw[5], w6 = sw[6], w7 = sw[7];
            dw[0] = w0, dw[1] = w1, dw[2] = w2, dw[3] = w3;
            dw[4] = w4, dw[5] = w5, dw[6] = w6, dw[7] = w7;
            n -= 8 * sizeof(word_t);
        }
        while (n >= sizeof(word_t)) {
            *--dw = *--sw;
            n -= sizeof(word_t);
        }
        d = reinterpret_cast<unsigned char*>(dw);
        s = reinterpret_cast<const unsigned char*>(sw);
    }
    while (n-- > 0) *--d = *--s;
}

}  // namespace

void* memcpy(void* dst, const void* src, size_t len) {
    copy_forward(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), len);
    return dst;
}

void* memmove(void* dst, const void* src, size_t len) {
    uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    uintptr_t s = reinterpret_cast<uintptr_t>(src);
    if (d == s || len == 0) return dst;
    if (d < s || d - s >= len)
        copy_forward(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), len);
    else
        copy_backward(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), len);
    return dst;
}

void* memset(void* dst, int c, size_t len) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char v = static_cast<unsigned char>(c);
    if (len >= kWordThreshold) {
        while (!word_aligned(d)) {
            *d++ = v;
            --len;
        }
        const word_t w = v * 0x01010101u;
        word_t* dw = reinterpret_cast<word_t*>(d);
#if defined(__arm__)
        if (len >= kBlockThreshold) {
            const size_t words = len / sizeof(word_t);
            arm_fill_words(dw, w, words);
            dw += words;
            len -= words * sizeof(word_t);
        }
#endif
        while (len >= 8 * sizeof(word_t)) {
            dw[0] = w, dw[1] = w, dw[2] = w, dw[3] = w;
            dw[4] = w, dw[5] = w, dw[6] = w, dw[7] = w;
            dw += 8;
            len -= 8 * sizeof(word_t);
        }
        while (len >= sizeof(word_t)) {
            *dw++ = w;
            len -= sizeof(word_t);
        }
        d = reinterpret_cast<unsigned char*>(dw);
    }
    while (len-- > 0) *d++ = v;
    return dst;
}

int memcmp(const void* a, const void* b, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    if (len >= kWordThreshold &&
        ((reinterpret_cast<uintptr_t>(p) ^ reinterpret_cast<uintptr_t>(q)) & kWordMask) == 0) {
        while (!word_aligned(p)) {
            if (*p != *q) return *p - *q;
            ++p, ++q, --len;
        }
        // Skip equal words; the bytes of the first unequal one decide.
        while (len >= sizeof(word_t) &&
               *reinterpret_cast<const word_t*>(p) == *reinterpret_cast<const word_t*>(q)) {
            p += sizeof(word_t);
            q += sizeof(word_t);
            len -= sizeof(word_t);
        }
    }
    for (; len > 0; ++p, ++q, --len)
        if (*p != *q) return *p - *q;
    return 0;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p != '\0') ++p;
    return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t maxlen) {
    size_t n = 0;
    while (n < maxlen && s[n] != '\0') ++n;
    return n;
}

int strcmp(const char* a, const char* b) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    while (*p != '\0' && *p == *q) ++p, ++q;
    return *p - *q;
}

int strncmp(const char* a, const char* b, size_t len) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (; len > 0; ++p, ++q, --len) {
        if (*p != *q) return *p - *q;
        if (*p == '\0') break;
    }
    return 0;
}

size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t srclen = strlen(src);
    if (size != 0) {
        size_t n = srclen < size ? srclen : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return srclen;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t dstlen = strnlen(dst, size);
    // No NUL within size: nothing can be appended, and dst is left as it is.
    if (dstlen == size) return size + strlen(src);
    return dstlen + strlcpy(dst + dstlen, src, size - dstlen);
}

void* (*volatile explicit_memset_impl)(void*, int, size_t) = memset;

void* explicit_memset(void* dst, int c, size_t len) { return explicit_memset_impl(dst, c, len); }

int consttime_memequal(const void* a, const void* b, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    unsigned acc = 0;
    for (size_t i = 0; i < len; ++i) acc |= p[i] ^ q[i];
    // acc is 0..255: acc - 1 has bit 8 set only for 0.  No branch on it.
    return static_cast<int>(((acc - 1) >> 8) & 1);
}

}  // namespace libkern
