// Kernel printing: the format engine kprintf, the front ends that choose
// its destinations and locking, the autoconfiguration message filters and
// the panic sequence.  Declarations and the contract are in sys/systm.h;
// the services written to declare what it uses in their own headers.
//
// Nothing here allocates: numbers are formed in a 23-byte stack buffer,
// the panic message in a static 256-byte one.

#include <limits.h>
#include <stdint.h>

#include <machine/cpu.h>

#include <machine/intr.h>

#include "ddb/db_command.h"
#include "ddb/db_output.h"
#include "kern/subr_log_seam.h"
#include "net/if.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"

bool kprintf_inited;
void (*v_putc)(int c) = cnputc;
void (*v_flush)(void) = cnflush;

const char* panicstr;
struct cpu_info* paniccpu;
int doing_shutdown;
int dumponpanic = 1;
int panicstart;
int panicend;

int aprint_error_count;  // kprintf_mtx

// A spin mutex at SPL_HIGH: output may come from any interrupt level.
kmutex_t kprintf_mtx;

namespace {

// Holds kprintf_mtx for a scope, once kprintf_init has made it; before
// that the kernel runs single-threaded with interrupts masked.
class KprintfLock {
public:
    KprintfLock() : held_(kprintf_inited) {
        if (held_) mutex_spin_enter(&kprintf_mtx);
    }
    ~KprintfLock() {
        if (held_) mutex_spin_exit(&kprintf_mtx);
    }
    KprintfLock(const KprintfLock&) = delete;
    KprintfLock& operator=(const KprintfLock&) = delete;

private:
    bool held_;
};

// --- The engine ------------------------------------------------------------

// A 64-bit number in octal is 22 digits, 23 with the alternate form's 0.
constexpr int kNumBufSize = 23;
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

static_assert(sizeof(size_t) == sizeof(ptrdiff_t), "z and t share a width");

// Writes v in base 8, 10 or 16 leftwards from end; returns the first digit.
// Values that fit 32 bits take 32-bit arithmetic: the processor has no
// divide instruction, and a 64-bit division is a much longer library call.
char* put_digits(char* end, uintmax_t v, unsigned base, const char* digits) {
    char* cp = end;
    if (base == 16) {
        do {
            *--cp = digits[v & 15];
            v >>= 4;
        } while (v != 0);
    } else if (base == 8) {
        do {
            *--cp = digits[v & 7];
            v >>= 3;
        } while (v != 0);
    } else {
        for (; v > UINT32_MAX; v /= 10) *--cp = digits[v % 10];
        uint32_t w = static_cast<uint32_t>(v);
        do {
            *--cp = digits[w % 10];
            w /= 10;
        } while (w != 0);
    }
    return cp;
}

// The argument size of a conversion, in the order the size letters take
// precedence when several are given.
enum class ArgSize { max, ptrdiff, size, quad, long_, short_, char_, int_ };

intmax_t fetch_signed(va_list& ap, ArgSize sz) {
    switch (sz) {
    case ArgSize::max: return va_arg(ap, intmax_t);
    case ArgSize::ptrdiff: return va_arg(ap, ptrdiff_t);
    case ArgSize::size: return static_cast<ptrdiff_t>(va_arg(ap, size_t));
    case ArgSize::quad: return va_arg(ap, long long);
    case ArgSize::long_: return va_arg(ap, long);
    case ArgSize::short_: return static_cast<short>(va_arg(ap, int));
    case ArgSize::char_: return static_cast<signed char>(va_arg(ap, int));
    case ArgSize::int_: break;
    }
    return va_arg(ap, int);
}

uintmax_t fetch_unsigned(va_list& ap, ArgSize sz) {
    switch (sz) {
    case ArgSize::max: return va_arg(ap, uintmax_t);
    case ArgSize::ptrdiff: return static_cast<size_t>(va_arg(ap, ptrdiff_t));
    case ArgSize::size: return va_arg(ap, size_t);
    case ArgSize::quad: return va_arg(ap, unsigned long long);
    case ArgSize::long_: return va_arg(ap, unsigned long);
    case ArgSize::short_: return static_cast<unsigned short>(va_arg(ap, int));
    case ArgSize::char_: return static_cast<unsigned char>(va_arg(ap, int));
    case ArgSize::int_: break;
    }
    return va_arg(ap, unsigned int);
}

// %n: the count so far, stored with the argument's size.
void store_count(va_list& ap, ArgSize sz, unsigned count) {
    switch (sz) {
    case ArgSize::max: *va_arg(ap, intmax_t*) = count; return;
    case ArgSize::ptrdiff: *va_arg(ap, ptrdiff_t*) = count; return;
    case ArgSize::size: *va_arg(ap, size_t*) = count; return;
    case ArgSize::quad: *va_arg(ap, long long*) = count; return;
    case ArgSize::long_: *va_arg(ap, long*) = count; return;
    case ArgSize::short_: *va_arg(ap, short*) = static_cast<short>(count); return;
    // Never wider than what the caller's compiler checked %hhn against.
    case ArgSize::char_: *va_arg(ap, signed char*) = static_cast<signed char>(count); return;
    case ArgSize::int_: break;
    }
    *va_arg(ap, int*) = static_cast<int>(count);
}

// Where the characters of one kprintf go, and how many there were.
struct Sink {
    int oflags;
    struct tty* tp = nullptr;  // the terminal for TOTTY
    char* sbuf = nullptr;      // buffer-only mode: the next free byte
    char* end = nullptr;       // and the end, when bounded
    bool bounded = false;
    unsigned count = 0;

    void put(int c) {
        ++count;
        if ((oflags & TOBUFONLY) != 0) {
            if (sbuf != nullptr && (!bounded || sbuf < end)) *sbuf++ = static_cast<char>(c);
        } else {
            putchar(c, oflags, tp);
        }
    }
    void repeat(int c, int64_t n) {
        for (; n > 0; --n) put(c);
    }
};

// A decimal number from the format, saturated rather than overflowing.
int parse_decimal(const unsigned char*& p, int first) {
    int n = first - '0';
    while (*p >= '0' && *p <= '9') {
        int d = *p++ - '0';
        n = n > (INT_MAX - d) / 10 ? INT_MAX : n * 10 + d;
    }
    return n;
}

int abs_width(int w) { return w == INT_MIN ? INT_MAX : (w < 0 ? -w : w); }

unsigned format(Sink& out, const char* fmt0, va_list& ap) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(fmt0);
    for (;;) {
        int ch;
        while ((ch = *p++) != '%') {
            if (ch == '\0') return out.count;
            out.put(ch);
        }

        bool ladjust = false, alt = false, zeropad = false;
        char sign = '\0';
        int width = 0;
        int prec = -1;  // none
        int nh = 0, nl = 0;
        bool qflag = false, jflag = false, tflag = false, zflag = false;

        // Flags and sizes, in any order, up to the conversion character.
        for (;;) {
            ch = *p++;
            if (ch == ' ') {
                if (sign == '\0') sign = ' ';
            } else if (ch == '#') {
                alt = true;
            } else if (ch == '*') {
                int w = va_arg(ap, int);
                if (w < 0) ladjust = true;
                width = abs_width(w);
            } else if (ch == '-') {
                ladjust = true;
            } else if (ch == '+') {
                sign = '+';
            } else if (ch == '.') {
                if (*p == '*') {
                    ++p;
                    int n = va_arg(ap, int);
                    prec = n < 0 ? -1 : n;
                } else {
                    prec = 0;
                    if (*p >= '0' && *p <= '9') {
                        int first = *p++;
                        prec = parse_decimal(p, first);
                    }
                }
            } else if (ch == '0') {
                zeropad = true;
            } else if (ch >= '1' && ch <= '9') {
                width = parse_decimal(p, ch);
            } else if (ch == 'h') {
                ++nh;
            } else if (ch == 'j') {
                jflag = true;
            } else if (ch == 'l') {
                ++nl;
            } else if (ch == 'q') {
                qflag = true;
            } else if (ch == 't') {
                tflag = true;
            } else if (ch == 'z') {
                zflag = true;
            } else {
                break;
            }
        }

        // The upper-case conversions are their lower-case one with 'l'.
        if (ch == 'D' || ch == 'U' || ch == 'O') {
            nl = nl == 0 ? 1 : nl;
            ch += 'a' - 'A';
        }
        ArgSize sz = jflag       ? ArgSize::max
                     : tflag     ? ArgSize::ptrdiff
                     : zflag     ? ArgSize::size
                     : qflag || nl >= 2 ? ArgSize::quad
                     : nl == 1   ? ArgSize::long_
                     : nh >= 2   ? ArgSize::char_
                     : nh == 1   ? ArgSize::short_
                                 : ArgSize::int_;

        char buf[kNumBufSize];
        char* const bufend = buf + kNumBufSize;
        const char* cp = buf;
        int size = 0;
        bool number = false, hexprefix = false;
        const char* digits = kLowerDigits;
        unsigned base = 10;
        uintmax_t num = 0;

        switch (ch) {
        case 'c':
            buf[0] = static_cast<char>(va_arg(ap, int));
            cp = buf;
            size = 1;
            sign = '\0';
            break;
        case 'd':
        case 'i': {
            intmax_t v = fetch_signed(ap, sz);
            if (v < 0) {
                sign = '-';
                num = 0 - static_cast<uintmax_t>(v);  // INTMAX_MIN has no positive twin
            } else {
                num = static_cast<uintmax_t>(v);
            }
            number = true;
            break;
        }
        case 'n':
            store_count(ap, sz, out.count);
            continue;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            num = fetch_unsigned(ap, sz);
            sign = '\0';
            number = true;
            base = ch == 'o' ? 8 : ch == 'u' ? 10 : 16;
            if (ch == 'X') digits = kUpperDigits;
            hexprefix = base == 16 && alt && num != 0;
            break;
        case 'p':
            num = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
            sign = '\0';
            number = true;
            base = 16;
            hexprefix = true;
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (s == nullptr) s = "(null)";
            // With a precision, the NUL may lie beyond it: never look there.
            size = 0;
            if (prec >= 0)
                while (size < prec && s[size] != '\0') ++size;
            else
                while (s[size] != '\0') ++size;
            cp = s;
            sign = '\0';
            break;
        }
        case '\0':
            return out.count;  // the format ended inside a conversion
        default:
            // Unknown conversions, and '%' itself, print as themselves.
            buf[0] = static_cast<char>(ch);
            cp = buf;
            size = 1;
            sign = '\0';
            break;
        }

        int dprec = 0;
        if (number) {
            dprec = prec;
            if (dprec >= 0) zeropad = false;
            char* first = bufend;
            if (num != 0 || prec != 0) first = put_digits(bufend, num, base, digits);
            if (alt && base == 8 && (first == bufend || *first != '0')) *--first = '0';
            cp = first;
            size = static_cast<int>(bufend - first);
        }

        int64_t realsz = dprec > size ? dprec : size;
        if (sign != '\0')
            realsz += 1;
        else if (hexprefix)
            realsz += 2;

        if (!ladjust && !zeropad) out.repeat(' ', width - realsz);
        if (sign != '\0') {
            out.put(sign);
        } else if (hexprefix) {
            out.put('0');
            out.put(ch == 'X' ? 'X' : 'x');
        }
        if (zeropad && !ladjust) out.repeat('0', width - realsz);
        out.repeat('0', static_cast<int64_t>(dprec) - size);
        for (int i = 0; i < size; ++i) out.put(static_cast<unsigned char>(cp[i]));
        if (ladjust) out.repeat(' ', width - realsz);
    }
}

int kprintf_va(const char* fmt, int oflags, void* vp, char* sbuf, ...) {
    va_list ap;
    va_start(ap, sbuf);
    int n = kprintf(fmt, oflags, vp, sbuf, ap);
    va_end(ap);
    return n;
}

// "<level>" to the log; kprintf_mtx held.
void klogpri(int level) {
    char buf[kNumBufSize];
    char* const end = buf + kNumBufSize;
    unsigned mag = level < 0 ? 0u - static_cast<unsigned>(level) : static_cast<unsigned>(level);
    char* cp = put_digits(end, mag, 10, kLowerDigits);
    if (level < 0) *--cp = '-';
    putchar('<', TOLOG, nullptr);
    while (cp < end) putchar(static_cast<unsigned char>(*cp++), TOLOG, nullptr);
    putchar('>', TOLOG, nullptr);
}

// --- Autoconfiguration messages -------------------------------------------

enum class Aprint { normal, error, naive, verbose, debug };

// The destinations of a class under the current boot flags; 0: not printed.
int aprint_flags(Aprint cls) {
    const int how = boothowto;
    switch (cls) {
    case Aprint::normal:
    case Aprint::error:
        if ((how & (AB_QUIET | AB_SILENT)) == 0 || (how & AB_VERBOSE) != 0) return TOLOG | TOCONS;
        return TOLOG;
    case Aprint::naive:
        return (how & (AB_QUIET | AB_SILENT | AB_VERBOSE)) == AB_QUIET ? TOCONS : 0;
    case Aprint::verbose:
        return (how & AB_VERBOSE) != 0 ? TOLOG | TOCONS : TOLOG;
    case Aprint::debug:
        return (how & AB_DEBUG) != 0 ? TOLOG | TOCONS : 0;
    }
    return 0;
}

void aprint_out(Aprint cls, const char* name, const char* fmt, va_list ap) {
    const int flags = aprint_flags(cls);
    if (flags == 0) return;
    {
        KprintfLock lock;
        if (cls == Aprint::error) ++aprint_error_count;
        if (name != nullptr) kprintf_va("%s: ", flags, nullptr, nullptr, name);
        kprintf(fmt, flags, nullptr, nullptr, ap);
    }
    const bool wakes = cls == Aprint::normal || cls == Aprint::error || cls == Aprint::verbose;
    if (wakes && panicstr == nullptr) logwakeup();
}

// A 256-byte copy of the first panic's message: panicstr points here once
// the message is rendered.
char panic_msg[256];

}  // namespace

int kprintf(const char* fmt, int oflags, void* vp, char* sbuf, va_list ap) {
    Sink out{oflags};
    char** endp = nullptr;
    if ((oflags & TOBUFONLY) != 0) {
        out.sbuf = sbuf;
        endp = static_cast<char**>(vp);
        if (endp != nullptr) {
            out.bounded = true;
            out.end = *endp;
        }
    } else {
        out.tp = static_cast<struct tty*>(vp);
    }

    va_list args;
    va_copy(args, ap);
    format(out, fmt, args);
    va_end(args);

    if (endp != nullptr) *endp = out.sbuf;
    // Only output that went to the console flushes it.  Those callers hold
    // kprintf_mtx, which the console relies on; the unlocked front ends
    // (buffers, terminals, the debugger) neither need the flush nor may
    // call the console without the lock, and a buffer format must not wait
    // for a serial line to drain.
    if ((oflags & TOCONS) != 0) v_flush();
    // Clamped: a width near INT_MAX must not make the count negative.
    return out.count > INT_MAX ? INT_MAX : static_cast<int>(out.count);
}

void putchar(int c, int oflags, struct tty* tp) {
    // A panic always reaches the real console.
    if (panicstr != nullptr) constty = nullptr;
    if ((oflags & TOCONS) != 0 && tp == nullptr && constty != nullptr) {
        tp = constty;
        oflags |= TOTTY;
    }
    if ((oflags & TOTTY) != 0 && tp != nullptr && tputchar(c, oflags, tp) < 0 &&
        (oflags & TOCONS) != 0 && tp == constty)
        constty = nullptr;  // the redirection target went away: back to the console
    if ((oflags & TOLOG) != 0 && c != '\0' && c != '\r' && c != 0x7f) logputchar(c);
    if ((oflags & TOCONS) != 0 && constty == nullptr && c != '\0') v_putc(c);
    if ((oflags & TODDB) != 0) db_putchar(c);
}

void kprintf_init(void) {
    mutex_init(&kprintf_mtx, MUTEX_DEFAULT, SPL_HIGH);
    kprintf_inited = true;
}

namespace kern {

int vprintf(const char* fmt, va_list ap) {
    int n;
    {
        KprintfLock lock;
        n = kprintf(fmt, TOCONS | TOLOG, nullptr, nullptr, ap);
    }
    if (panicstr == nullptr) logwakeup();
    return n;
}

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    char* end = nullptr;
    char** endp = nullptr;
    if (buf != nullptr) {
        // A size reaching past the top of the address space means "as far
        // as memory goes", not a wrapped end below the buffer.
        uintptr_t room = UINTPTR_MAX - reinterpret_cast<uintptr_t>(buf);
        end = size > room ? reinterpret_cast<char*>(UINTPTR_MAX) : buf + size;
        endp = &end;
    }
    int n = kprintf(fmt, TOBUFONLY, endp, buf, ap);
    if (buf != nullptr && size > 0) buf[static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1] = '\0';
    return n;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void vpanic(const char* fmt, va_list ap) {
    // The kernel runs on one CPU, so the claim on paniccpu is never
    // contested and the boot CPU takes it.  The thread is not bound nor
    // its CPU taken off the scheduler: both only keep other CPUs' work
    // away from the panic, and there are none.
    if (paniccpu == nullptr) paniccpu = curcpu();

    int bootopt = RB_NOSYNC;
    if (doing_shutdown != 0)
        kern::printf("Skipping crash dump on recursive panic\n");
    else if (dumponpanic != 0)
        bootopt |= RB_DUMP;
    doing_shutdown = 1;
    prf_msgbuf_write_index(&panicstart);

    kern::printf("panic: ");
    if (panicstr != nullptr) {
        // A panic during a panic: the first message stays the one recorded.
        kern::vprintf(fmt, ap);
    } else {
        panicstr = fmt;
        kern::vsnprintf(panic_msg, sizeof panic_msg, fmt, ap);
        kern::printf("%s", panic_msg);
        panicstr = panic_msg;
    }
    kern::printf("\n");
    prf_msgbuf_write_index(&panicend);

    db_panic();
    cpu_reboot(bootopt, nullptr);
}

void panic(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::vpanic(fmt, ap);
}

}  // namespace kern

void printf_nolog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    {
        KprintfLock lock;
        kprintf(fmt, TOCONS, nullptr, nullptr, ap);
    }
    va_end(ap);
}

void printf_tolog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    {
        KprintfLock lock;
        kprintf(fmt, TOLOG, nullptr, nullptr, ap);
    }
    va_end(ap);
}

void vlog(int level, const char* fmt, va_list ap) {
    {
        KprintfLock lock;
        klogpri(level);
        kprintf(fmt, log_open != 0 ? TOLOG : TOLOG | TOCONS, nullptr, nullptr, ap);
    }
    logwakeup();
}

void log(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}

void addlog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    {
        KprintfLock lock;
        kprintf(fmt, log_open != 0 ? TOLOG : TOLOG | TOCONS, nullptr, nullptr, ap);
    }
    va_end(ap);
    logwakeup();
}

void logpri(int level) {
    KprintfLock lock;
    klogpri(level);
}

// proc_lock held (or no processes yet): it keeps the session and its
// terminal while the text goes out.
static void vuprintf_locked(const char* fmt, va_list ap) {
    struct tty* tp = prf_curproc_tty();
    if (tp != nullptr) kprintf(fmt, TOTTY, tp, nullptr, ap);
}

void uprintf_locked(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vuprintf_locked(fmt, ap);
    va_end(ap);
}

// proc_lock is taken only once it exists.
void uprintf(const char* fmt, ...) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* const lock = proc_lock;
    if (lock != nullptr) mutex_enter(lock);
    va_list ap;
    va_start(ap, fmt);
    vuprintf_locked(fmt, ap);
    va_end(ap);
    if (lock != nullptr) mutex_exit(lock);
}

void ttyprintf(struct tty* tp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kprintf(fmt, TOTTY, tp, nullptr, ap);
    va_end(ap);
}

tpr_t tprintf_open(struct proc* p) { return prf_session_hold(p); }

void tprintf_close(tpr_t tpr) {
    if (tpr != nullptr) prf_session_release(tpr);
}

void tprintf(tpr_t tpr, const char* fmt, ...) {
    int flags = TOLOG;
    struct tty* tp = tpr != nullptr ? prf_session_tty(tpr) : nullptr;
    if (tp != nullptr) flags |= TOTTY;
    va_list ap;
    va_start(ap, fmt);
    {
        KprintfLock lock;
        klogpri(LOG_INFO);
        kprintf(fmt, flags, tp, nullptr, ap);
    }
    va_end(ap);
    logwakeup();
}

void db_vprintf(const char* fmt, va_list ap) {
    kprintf(fmt, db_tee_msgbuf != 0 ? TODDB | TOLOG : TODDB, nullptr, nullptr, ap);
}

void db_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    db_vprintf(fmt, ap);
    va_end(ap);
}

void device_printf(device_t dev, const char* fmt, ...) {
    kern::printf("%s: ", prf_device_xname(dev));
    va_list ap;
    va_start(ap, fmt);
    kern::vprintf(fmt, ap);
    va_end(ap);
}

void tablefull(const char* tab, const char* hint) {
    if (hint != nullptr)
        log(LOG_ERR, "%s: table is full - %s\n", tab, hint);
    else
        log(LOG_ERR, "%s: table is full\n", tab);
}

void twiddle(void) {
    static const char spin[] = "|/-\\";
    static unsigned pos;
    KprintfLock lock;
    putchar(spin[pos++ % 4], TOCONS, nullptr);
    putchar('\b', TOCONS, nullptr);
}

int aprint_get_error_count(void) {
    KprintfLock lock;
    int n = aprint_error_count;
    aprint_error_count = 0;
    return n;
}

// The three forms of each autoconfiguration message class.
#define APRINT_FORMS(cls)                                                 \
    void aprint_##cls(const char* fmt, ...) {                             \
        va_list ap;                                                       \
        va_start(ap, fmt);                                                \
        aprint_out(Aprint::cls, nullptr, fmt, ap);                        \
        va_end(ap);                                                       \
    }                                                                     \
    void aprint_##cls##_dev(device_t dev, const char* fmt, ...) {         \
        va_list ap;                                                       \
        va_start(ap, fmt);                                                \
        aprint_out(Aprint::cls, prf_device_xname(dev), fmt, ap);          \
        va_end(ap);                                                       \
    }                                                                     \
    void aprint_##cls##_ifnet(struct ifnet* ifp, const char* fmt, ...) { \
        va_list ap;                                                       \
        va_start(ap, fmt);                                                \
        aprint_out(Aprint::cls, prf_ifnet_xname(ifp), fmt, ap);           \
        va_end(ap);                                                       \
    }

APRINT_FORMS(normal)
APRINT_FORMS(error)
APRINT_FORMS(naive)
APRINT_FORMS(verbose)
APRINT_FORMS(debug)

#undef APRINT_FORMS
