// The least of a C library for the old-convention test programs: strings,
// formatted output to the test kernel's console (or to USER_OUT=fd), exit.

#include "user32.h"

// Supplies string routines, a small formatter and exit to the test programs without any other
// library. Formatted text goes through vsnprintf, which sends each character through put into a
// bounded buffer. printf and exit both call out_setup first, which looks once for USER_OUT and so
// chooses between a descriptor and the test kernel's calls.
size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}

void* memset(void* d, int c, size_t n) {
    unsigned char* p = d;
    while (n-- > 0) *p++ = (unsigned char)c;
    return d;
}

void* memcpy(void* d, const void* s, size_t n) {
    unsigned char* p = d;
    const unsigned char* q = s;
    while (n-- > 0) *p++ = *q++;
    return d;
}

int strcmp(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

struct out {
    char* buf;
    size_t size, len;
};

// Counts every character but stores only those that leave room for the terminator. With size 4,
// "hello" stores "hel" and len reaches 5. Writing the test as len + 1 < size keeps size 0 from
// wrapping.
static void put(struct out* o, char c) {
    if (o->len + 1 < o->size) o->buf[o->len] = c;
    o->len++;
}

// Digits are produced lowest first and put out backwards. The do loop makes 0 print one digit, and
// 24 places hold the 20 digits of the largest 64-bit value and a sign.
static void put_number(struct out* o, uint64_t v, unsigned base, int width, char pad, int negative) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    if (negative) digits[n++] = '-';
    while (n < width--) put(o, pad);
    while (n > 0) put(o, digits[--n]);
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    struct out o = {buf, size, 0};
    for (; *fmt != '\0'; fmt++) {
        if (*fmt != '%') {
            put(&o, *fmt);
            continue;
        }
        fmt++;
        char pad = ' ';
        int width = 0, lng = 0;
        if (*fmt == '0') pad = '0', fmt++;
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        while (*fmt == 'l') lng++, fmt++;
        switch (*fmt) {
            case 'd': {
                // A single l still reads an int, since long is 32 bits here; only ll takes 64.
                const int64_t v = lng >= 2 ? va_arg(ap, long long) : va_arg(ap, int);
                // Negating as unsigned keeps the most negative value defined.
                put_number(&o, v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v, 10, width, pad, v < 0);
                break;
            }
            case 'u':
            case 'x': {
                const uint64_t v = lng >= 2 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned);
                put_number(&o, v, *fmt == 'u' ? 10 : 16, width, pad, 0);
                break;
            }
            case 's': {
                const char* s = va_arg(ap, const char*);
                for (s = s != NULL ? s : "(null)"; *s != '\0'; s++) put(&o, *s);
                break;
            }
            case 'c':
                put(&o, (char)va_arg(ap, int));
                break;
            case '%':
                put(&o, '%');
                break;
            default:
                put(&o, '?');
                break;
        }
    }
    // With size 0 nothing is written, so buf may be NULL when only the length is wanted.
    if (size > 0) buf[o.len < size ? o.len : size - 1] = '\0';
    return (int)o.len;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// USER_OUT=fd in the environment: output goes there and exit is the
// plain call; otherwise the test kernel's console and result calls.
static int out_fd = -1;
static int out_checked;

static void out_setup(void) {
    if (out_checked) return;
    out_checked = 1;
    for (char** e = environ; e != NULL && *e != NULL; e++) {
        const char* v = *e;
        const char key[] = "USER_OUT=";
        size_t i = 0;
        while (key[i] != '\0' && v[i] == key[i]) i++;
        // Stopping short of the key's end means another variable.
        if (key[i] != '\0') continue;
        int fd = 0;
        for (v += i; *v >= '0' && *v <= '9'; v++) fd = fd * 10 + (*v - '0');
        out_fd = fd;
        return;
    }
}

int printf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // n is the untruncated length: for 300 characters only the 255 held in buf may be sent.
    const size_t len = n < (int)sizeof buf ? (size_t)n : sizeof buf - 1;
    out_setup();
    if (out_fd >= 0)
        (void)write(out_fd, buf, len);
    else
        (void)__ktest_write(buf, len);
    return n;
}

int failures;


void exit(int status) {
    // Needed here too, as a program may exit without having printed.
    out_setup();
    if (out_fd < 0) (void)__ktest_report(status, NULL, 0);
    _exit32(status);
}
