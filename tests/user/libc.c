// The test runtime's small C library: formatted output through the test
// kernel's console call, the string routines the compiler may call, exit
// and assert.

#define SORVIK_SIG_CALLS 1
#include "sorvik_user.h"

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

struct out {
    char* buf;
    size_t size;
    size_t len;
};

static void put(struct out* o, char c) {
    if (o->len + 1 < o->size) o->buf[o->len] = c;
    o->len++;
}

static void put_number(struct out* o, uint32_t v, unsigned base, int width, char pad, int negative) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    if (negative) {
        if (pad == '0') put(o, '-');
        width--;
    }
    for (int i = n; i < width; i++) put(o, pad);
    if (negative && pad != '0') put(o, '-');
    while (n > 0) put(o, digits[--n]);
}

// %d %i %u %x %p %s %c %%, with a width, '0' padding and an ignored 'l'.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    struct out o = {buf, size, 0};
    for (; *fmt != '\0'; fmt++) {
        if (*fmt != '%') {
            put(&o, *fmt);
            continue;
        }
        fmt++;
        char pad = ' ';
        if (*fmt == '0') {
            pad = '0';
            fmt++;
        }
        int width = 0;
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        while (*fmt == 'l') fmt++;
        switch (*fmt) {
        case 'd':
        case 'i': {
            const int32_t v = va_arg(ap, int32_t);
            put_number(&o, v < 0 ? -(uint32_t)v : (uint32_t)v, 10, width, pad, v < 0);
            break;
        }
        case 'u':
            put_number(&o, va_arg(ap, uint32_t), 10, width, pad, 0);
            break;
        case 'x':
            put_number(&o, va_arg(ap, uint32_t), 16, width, pad, 0);
            break;
        case 'p':
            put(&o, '0');
            put(&o, 'x');
            put_number(&o, (uint32_t)(uintptr_t)va_arg(ap, void*), 16, 8, '0', 0);
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (s == NULL) s = "(null)";
            for (size_t n = strlen(s); (int)n < width; n++) put(&o, ' ');
            while (*s != '\0') put(&o, *s++);
            break;
        }
        case 'c':
            put(&o, (char)va_arg(ap, int));
            break;
        case '%':
            put(&o, '%');
            break;
        default:
            put(&o, '%');
            if (*fmt == '\0') fmt--;
            else put(&o, *fmt);
            break;
        }
    }
    if (size > 0) buf[o.len < size ? o.len : size - 1] = '\0';
    return (int)o.len;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// Under the kernel proper there are no test calls: a program run there
// writes to a descriptor and ends with the exit call.  It sets user_out_on
// and user_out_fd itself, or is started with "USER_OUT=<descriptor>" in its
// environment.  Zero-initialised, so the programs' data stays as it was.
int user_out_on;
int user_out_fd;
static int user_out_checked;

static void user_out_setup(void) {
    if (user_out_checked) return;
    user_out_checked = 1;
    if (user_out_on || environ == NULL) return;
    for (char** e = environ; *e != NULL; e++) {
        const char* v = *e;
        const char* key = "USER_OUT=";
        int i = 0;
        while (key[i] != '\0' && v[i] == key[i]) i++;
        if (key[i] != '\0') continue;
        int fd = 0;
        for (v += i; *v >= '0' && *v <= '9'; v++) fd = fd * 10 + (*v - '0');
        user_out_fd = fd;
        user_out_on = 1;
        return;
    }
}

int printf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    size_t len = n < (int)sizeof buf ? (size_t)n : sizeof buf - 1;
    user_out_setup();
    if (user_out_on)
        syscall(SYS_write, user_out_fd, buf, len);
    else
        __ktest_write(buf, len);
    return n;
}

int failures;

static int enosys_calls[16];
static int enosys_count;

void ktest_note_enosys(int code) {
    if (enosys_count < (int)(sizeof enosys_calls / sizeof enosys_calls[0])) enosys_calls[enosys_count++] = code;
}

void exit(int status) {
    user_out_setup();
    if (user_out_on) syscall(SYS_exit, status);
    __ktest_report(status, enosys_calls, enosys_count);
    for (;;) {
    }
}

void __assert_fail(const char* expr, const char* file, int line) {
    printf("assertion \"%s\" failed: %s:%d\n", expr, file, line);
    exit(127);
}

int getpid(void) { return getpid_with_ppid(); }

int sigaction(int sig, const struct sigaction* act, struct sigaction* oact) {
    return __sigaction_sigtramp(sig, act, oact, __sigtramp_siginfo, SIGTRAMP_VERSION);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* oset) { return __sigprocmask14(how, set, oset); }

int sigpending(sigset_t* set) { return __sigpending14(set); }

int sigsuspend(const sigset_t* set) { return __sigsuspend14(set); }

int sigaltstack(const stack_t* ss, stack_t* oss) { return __sigaltstack14(ss, oss); }

// The kernel may write the time left back (a restarted wait); the caller's
// record stays as it was.
int sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
    struct timespec ts;
    if (timeout == NULL) return ____sigtimedwait50(set, info, NULL);
    ts = *timeout;
    return ____sigtimedwait50(set, info, &ts);
}

int sigwaitinfo(const sigset_t* set, siginfo_t* info) { return ____sigtimedwait50(set, info, NULL); }

int raise(int sig) { return kill(getpid(), sig); }
