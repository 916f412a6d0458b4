/*
 * Formats text into one static buffer and hands it to the kernel by raw system calls. rt_printf
 * walks its format and sends its output through rt_putc, which empties the buffer when it is full.
 * Otherwise only rt_flush and rt_exit write it out, so buffered text is lost if a program ends by
 * a bare exit call. rt_err bypasses the buffer, so its text can appear ahead of earlier rt_printf
 * output.
 */
#include "rt.h"

static char out_buf[4096];
static unsigned out_len;

static unsigned str_len(const char* s) {
    unsigned n = 0;
    while (s[n]) n++;
    return n;
}

static void write_all(int fd, const char* p, unsigned n) {
    while (n > 0) {
        long r = rt_syscall(fd, (long)p, n, SYS_write);
        // Zero counts as failure too, or the loop could spin for ever. The exit is direct because
        // rt_exit would flush and come back here.
        if (r <= 0) rt_syscall(99, 0, 0, SYS_exit_group);
        p += r;
        n -= (unsigned)r;
    }
}

void rt_flush(void) {
    write_all(1, out_buf, out_len);
    out_len = 0;
}

void rt_putc(char c) {
    if (out_len == sizeof out_buf) rt_flush();
    out_buf[out_len++] = c;
}

void rt_puts(const char* s) {
    while (*s) rt_putc(*s++);
}

void rt_err(const char* s) { write_all(2, s, str_len(s)); }

void rt_exit(int status) {
    rt_flush();
    rt_syscall(status, 0, 0, SYS_exit_group);
    // The function is declared noreturn, so control must stay here even if exit_group returns.
    for (;;) rt_syscall(status, 0, 0, SYS_exit);
}

// Decimal without division: the runtime stays free of library helpers.
static const uint32_t pow10[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                 10000u,      1000u,      100u,      10u,      1u};

static void put_padded(const char* digits, unsigned n, int neg, unsigned width, int zero) {
    unsigned len = n + (neg ? 1 : 0);
    // Zeros go after the sign, blanks before it: -5 at width 4 becomes "-005" or "  -5".
    if (neg && zero) rt_putc('-');
    for (; width > len; width--) rt_putc(zero ? '0' : ' ');
    if (neg && !zero) rt_putc('-');
    for (unsigned i = 0; i < n; i++) rt_putc(digits[i]);
}

static unsigned fmt_dec(uint32_t v, char* d) {
    unsigned n = 0;
    for (unsigned i = 0; i < 10; i++) {
        char c = '0';
        while (v >= pow10[i]) {
            v -= pow10[i];
            c++;
        }
        // Leading zeros are dropped, later ones kept: 305 gives '3', '0', '5'. The i == 9 test
        // keeps the single digit of a plain 0.
        if (c != '0' || n > 0 || i == 9) d[n++] = c;
    }
    return n;
}

static unsigned fmt_hex(uint32_t v, char* d) {
    unsigned n = 0;
    for (int sh = 28; sh >= 0; sh -= 4) {
        unsigned x = (v >> sh) & 15;
        if (x || n > 0 || sh == 0) d[n++] = (char)(x < 10 ? '0' + x : 'a' + x - 10);
    }
    return n;
}

void rt_vprintf(const char* fmt, va_list ap) {
    char d[12];
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            rt_putc(*fmt);
            continue;
        }
        fmt++;
        int zero = 0;
        unsigned width = 0;
        if (*fmt == '0') {
            zero = 1;
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (unsigned)(*fmt++ - '0');
        switch (*fmt) {
        case 'c': rt_putc((char)va_arg(ap, int)); break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            unsigned n = str_len(s);
            for (; width > n; width--) rt_putc(' ');
            rt_puts(s);
            break;
        }
        case 'd': {
            int32_t v = va_arg(ap, int32_t);
            // Negating as unsigned also covers INT32_MIN, giving 2147483648 where -v would
            // overflow.
            uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
            put_padded(d, fmt_dec(u, d), v < 0, width, zero);
            break;
        }
        case 'u': put_padded(d, fmt_dec(va_arg(ap, uint32_t), d), 0, width, zero); break;
        case 'x': put_padded(d, fmt_hex(va_arg(ap, uint32_t), d), 0, width, zero); break;
        case '%': rt_putc('%'); break;
        // A format ending in % must stop here, or the loop's fmt++ would step past the terminator.
        case '\0': return;
        default: rt_putc('%'); rt_putc(*fmt); break;
        }
    }
}

void rt_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    rt_vprintf(fmt, ap);
    va_end(ap);
}

// Kept as plain loops: the compiler must not turn them back into calls.
#define NO_LIBCALL __attribute__((optimize("no-tree-loop-distribute-patterns")))

// A copy loop recognised by the compiler would become a call to memcpy, so to itself, without end.
NO_LIBCALL void* memcpy(void* d, const void* s, unsigned n) {
    unsigned char* dp = d;
    const unsigned char* sp = s;
    while (n--) *dp++ = *sp++;
    return d;
}

NO_LIBCALL void* memset(void* d, int c, unsigned n) {
    unsigned char* dp = d;
    while (n--) *dp++ = (unsigned char)c;
    return d;
}
