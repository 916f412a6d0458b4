// The machine-independent half of the early console: the formatter and the
// string output.  Only early_putchar is the board's.
//
// Deliberately tiny: it runs before anything else exists, and the real
// kernel printf replaces it once the console is attached.

#include <stdarg.h>
#include <stdint.h>

#include "sys/early_cons.h"

namespace {

// Where formatted characters go: the console, or a bounded buffer that
// still counts what did not fit.
struct Sink {
    char* buf = nullptr;  // null: the console
    unsigned size = 0;
    unsigned len = 0;

    void put(char c) {
        if (buf == nullptr)
            early_putchar(static_cast<unsigned char>(c));
        else if (len + 1 < size)
            buf[len] = c;
        ++len;
    }
};

void put_number(Sink& out, uint32_t v, unsigned base, bool negative, bool alt, unsigned width,
                bool zero_pad) {
    char digits[12];
    unsigned n = 0;
    do {
        unsigned d = v % base;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v != 0);

    unsigned body = n + (negative ? 1 : 0) + (alt ? 2 : 0);
    unsigned pad = width > body ? width - body : 0;
    if (!zero_pad)
        for (; pad > 0; --pad) out.put(' ');
    if (negative) out.put('-');
    if (alt) {
        out.put('0');
        out.put('x');
    }
    for (; pad > 0; --pad) out.put('0');
    while (n > 0) out.put(digits[--n]);
}

void format(Sink& out, const char* fmt, va_list ap) {
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        const char* start = p++;
        bool alt = false, zero_pad = false;
        for (;; ++p) {
            if (*p == '#')
                alt = true;
            else if (*p == '0')
                zero_pad = true;
            else
                break;
        }
        unsigned width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<unsigned>(*p++ - '0');

        switch (*p) {
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (s == nullptr) s = "(null)";
            unsigned len = 0;
            while (s[len] != '\0') ++len;
            for (; width > len; --width) out.put(' ');
            while (*s != '\0') out.put(*s++);
            break;
        }
        case 'c':
            out.put(static_cast<char>(va_arg(ap, int)));
            break;
        case 'd': {
            int32_t v = va_arg(ap, int32_t);
            // Negate in unsigned arithmetic: INT32_MIN has no positive twin.
            uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
            put_number(out, mag, 10, v < 0, false, width, zero_pad);
            break;
        }
        case 'u':
            put_number(out, va_arg(ap, uint32_t), 10, false, false, width, zero_pad);
            break;
        case 'x': {
            uint32_t v = va_arg(ap, uint32_t);
            // As printf: the alternate form of zero has no prefix.
            put_number(out, v, 16, false, alt && v != 0, width, zero_pad);
            break;
        }
        case '%':
            out.put('%');
            break;
        default:
            // Unknown or truncated conversion: show it as written.
            for (const char* q = start; q <= p && *q != '\0'; ++q) out.put(*q);
            if (*p == '\0') return;
            break;
        }
    }
}

}  // namespace

void early_puts(const char* s) {
    while (*s != '\0') early_putchar(static_cast<unsigned char>(*s++));
}

void early_vprintf(const char* fmt, va_list ap) {
    Sink out;
    format(out, fmt, ap);
}

void early_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    early_vprintf(fmt, ap);
    va_end(ap);
}

int early_vsnprintf(char* buf, unsigned size, const char* fmt, va_list ap) {
    Sink out;
    out.buf = buf;
    out.size = size;
    format(out, fmt, ap);
    if (size > 0) buf[out.len < size ? out.len : size - 1] = '\0';
    return static_cast<int>(out.len);
}

int early_snprintf(char* buf, unsigned size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = early_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
