// The kernel printf: the format engine's output where it is the kernel's own
// (its extra conversions, the cases where it differs from the C library,
// the 32-bit argument sizes of the target), buffer truncation, the
// destinations of each front end and the autoconfiguration filters.  Host
// and in-kernel; the comparison with the host C library is in
// subr_prf_host_test.cpp.

#include <stddef.h>
#include <stdint.h>

#include "kern/subr_log_seam.h"
#include "net/if.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

size_t length(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// A bounded, always terminated text.
struct Text {
    char buf[512];
    size_t len;

    void clear() {
        len = 0;
        buf[0] = '\0';
    }
    void put(int c) {
        if (len + 1 < sizeof buf) {
            buf[len++] = static_cast<char>(c);
            buf[len] = '\0';
        }
    }
    void puts(const char* s) {
        while (*s != '\0') put(static_cast<unsigned char>(*s++));
    }
};

Text console_out, log_out;
int flushes;

void capture_console(int c) { console_out.put(c); }
void capture_log(int c) { log_out.put(c); }
void count_flush() { ++flushes; }

// For its lifetime, console and log output are captured instead of
// written, and the printing state the tests change is put back after.
class Capture {
public:
    Capture()
        : putc_(v_putc), flush_(v_flush), tap_(prf_log_tap), howto_(boothowto),
          log_open_(log_open), constty_(constty), panicstr_(panicstr),
          errors_(aprint_error_count) {
        console_out.clear();
        log_out.clear();
        flushes = 0;
        v_putc = capture_console;
        v_flush = count_flush;
        prf_log_tap = capture_log;
    }
    ~Capture() {
        v_putc = putc_;
        v_flush = flush_;
        prf_log_tap = tap_;
        boothowto = howto_;
        log_open = log_open_;
        constty = constty_;
        panicstr = panicstr_;
        aprint_error_count = errors_;
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

private:
    void (*putc_)(int);
    void (*flush_)(void);
    void (*tap_)(int);
    int howto_;
    int log_open_;
    struct tty* constty_;
    const char* panicstr_;
    int errors_;
};

// Formats with kern::snprintf and compares "format -> result" lines, so
// that a failure names the format.  Also checks the returned length.
template <class... Args>
void expect_format(const char* want, const char* fmt, Args... args) {
    char got[160];
    int n = kern::snprintf(got, sizeof got, fmt, args...);
    Text a, b;
    a.clear();
    b.clear();
    a.puts(fmt);
    a.puts(" -> ");
    a.puts(got);
    b.puts(fmt);
    b.puts(" -> ");
    b.puts(want);
    KT_EXPECT_STREQ(a.buf, b.buf);
    KT_EXPECT_EQ(n, static_cast<int>(length(want)));
}

const char* const kNullString = nullptr;
void* const kNullPointer = nullptr;

}  // namespace

// The cases the kernel's engine must get right and the C library would get
// right the same way; they run here on the target's argument sizes.
KTEST(kprintf, field_layout) {
    expect_format("  007", "%5.3d", 7);
    expect_format("7    ", "%-5d", 7);
    expect_format("-0007", "%05d", -7);  // the sign before the zeros
    expect_format("0", "%#x", 0);        // no prefix on zero
    expect_format("0xff", "%#x", 255);
    expect_format("0XFF", "%#X", 255);
    expect_format("010", "%#o", 8);
    expect_format("0", "%#o", 0);  // already starts with a zero
    expect_format("0", "%#.0o", 0);
    expect_format("", "%.0d", 0);  // zero with precision 0: no digits
    expect_format("     ", "%5.0d", 0);
    expect_format("+", "%+.0d", 0);
    expect_format("ab", "%.2s", "abc");
    expect_format("(null)", "%s", kNullString);
    expect_format("-1", "%hd", 65535);
    expect_format("%", "%%");
    expect_format("0x000ff", "%#.5x", 255);
    expect_format("0x0000ff", "%#08x", 255);  // zeros after the prefix
    expect_format("00042", "%.5d", 42);
    expect_format("   00042", "%8.5d", 42);
    expect_format("   42", "%05.0d", 42);  // a precision turns zero padding off
    expect_format("7    ", "%-05d", 7);     // left adjustment wins over zeros
    expect_format("00042", "%00005d", 42);  // '0' is a flag, never part of a width
    expect_format("+5", "% +d", 5);         // '+' wins over ' ' in either order
    expect_format("+5", "%+ d", 5);
    expect_format(" 5", "% d", 5);
    expect_format("5", "%+u", 5u);  // no sign on unsigned conversions
    expect_format("ab", "%+s", "ab");
    expect_format("  A|A  |", "%3c|%-3c|", 'A', 'A');
    expect_format("                             1", "%30d", 1);  // wider than the digit buffer
}

KTEST(kprintf, star_arguments) {
    expect_format("   42", "%*d", 5, 42);
    expect_format("42   |", "%*d|", -5, 42);  // negative width: left-adjusted
    expect_format("00042", "%.*d", 5, 42);
    expect_format("00042", "%0*d", 5, 42);
    expect_format("   42", "%5.*d", -1, 42);  // negative precision: none
    expect_format("00042", "%05.*d", -3, 42);  // none, so zero padding stays
    expect_format("  abc", "%*.*s", 5, 3, "abcdef");
}

// Sizes as the target has them: long, size_t and ptrdiff_t are 32 bits,
// long long 64, and 64-bit arguments are aligned in the argument list.
KTEST(kprintf, argument_sizes) {
    expect_format("4886718345", "%lld", 0x123456789LL);
    expect_format("1 2 3", "%d %lld %d", 1, 2LL, 3);
    expect_format("-1 x 4294967295", "%ld %s %lu", -1L, "x", 0xffffffffUL);
    expect_format("-9223372036854775808", "%jd", INTMAX_MIN);
    expect_format("18446744073709551615", "%ju", UINTMAX_MAX);
    expect_format("18446744073709551615", "%qu", 0xffffffffffffffffULL);
    expect_format("-2", "%qd", -2LL);
    expect_format("ffffffffffffffff", "%llx", 0xffffffffffffffffULL);
    expect_format("01777777777777777777777", "%#llo", 0xffffffffffffffffULL);  // fills the digit buffer
    expect_format("-1", "%zd", static_cast<size_t>(-1));
    expect_format("4294967295", "%zu", static_cast<size_t>(0xffffffffu));
    expect_format("-7", "%td", static_cast<ptrdiff_t>(-7));
    // %tx is the unsigned value of a ptrdiff_t's width: no sign extension.
    expect_format(sizeof(ptrdiff_t) == 4 ? "ffffffff" : "ffffffffffffffff", "%tx",
                  static_cast<ptrdiff_t>(-1));
    expect_format("-32768 65535", "%hd %hu", 0x18000, 0x1ffff);
    expect_format("44 ff -1", "%hhd %hhx %hhd", 300, 0x1ff, 255);
    expect_format("-2147483648", "%d", INT32_MIN);
    expect_format("20000000000", "%o", 0x80000000u);
}

// The kernel's own conversions, and where it deliberately differs from the
// C library.
KTEST(kprintf, kernel_conversions) {
    expect_format("-5", "%D", -5L);  // D, U, O: the long forms
    expect_format("4294967295", "%U", 0xffffffffUL);
    expect_format("17", "%O", 15UL);
    expect_format("0x0", "%p", kNullPointer);  // not "(nil)"
    expect_format("    0x0|", "%7p|", kNullPointer);
    expect_format("0xbeef", "%p", reinterpret_cast<void*>(0xbeef));
    expect_format("0xbeef    |", "%-10p|", reinterpret_cast<void*>(0xbeef));
    expect_format("(nu", "%.3s", kNullString);  // cut, not left out
    expect_format("y", "%y");                    // unknown: the character itself
    expect_format("ab", "a%-b");
    expect_format("ab", "ab%");    // the format ends inside a conversion
    expect_format("ab", "ab%-5");
    expect_format("\xc3\xa9|\xe9", "\xc3\xa9|%c", 0xe9);  // bytes above 0x7f pass unchanged
}

KTEST(kprintf, n_stores_the_count) {
    int n = -1;
    long ln = -1;
    long long qn = -1;
    expect_format("abcd", "ab%ncd", &n);
    KT_EXPECT_EQ(n, 2);
    expect_format("  7abc", "%3d%lnabc%lln", 7, &ln, &qn);
    KT_EXPECT_EQ(ln, 3L);
    KT_EXPECT_EQ(qn, 6LL);
    // Each size writes exactly its own width.
    struct {
        short h;
        short guard;
    } hs = {-1, 0x5a5a};
    expect_format("xyz", "x%hnyz", &hs.h);
    KT_EXPECT_EQ(hs.h, 1);
    KT_EXPECT_EQ(hs.guard, 0x5a5a);
    signed char cs[2] = {-1, 0x5a};
    expect_format("xy", "xy%hhn", &cs[0]);
    KT_EXPECT_EQ(cs[0], 2);
    KT_EXPECT_EQ(cs[1], 0x5a);
}

KTEST(snprintf, truncation_and_length) {
    struct Case {
        size_t size;
        const char* stored;  // what the buffer holds afterwards
    };
    static const Case kCases[] = {
        {1, ""}, {2, "h"}, {4, "hel"}, {5, "hell"}, {6, "hello"}, {64, "hello"},
    };
    for (const Case& c : kCases) {
        char buf[72];
        for (char& b : buf) b = '#';
        KT_EXPECT_EQ(kern::snprintf(buf, c.size, "%s", "hello"), 5);
        KT_EXPECT_STREQ(buf, c.stored);
        // Nothing written beyond the terminator.
        size_t used = length(c.stored) + 1;
        for (size_t i = used; i < sizeof buf; ++i) KT_ASSERT_EQ(buf[i], '#');
    }
    // Size 0 stores nothing at all; a null buffer only counts.
    char b0 = '#';
    KT_EXPECT_EQ(kern::snprintf(&b0, 0, "hello"), 5);
    KT_EXPECT_EQ(b0, '#');
    KT_EXPECT_EQ(kern::snprintf(nullptr, 0, "%d-%s", 1234, "abc"), 8);
}

KTEST(snprintf, cuts_inside_fields) {
    char buf[8];
    KT_EXPECT_EQ(kern::snprintf(buf, 3, "%d", 12345), 5);
    KT_EXPECT_STREQ(buf, "12");
    KT_EXPECT_EQ(kern::snprintf(buf, 4, "%10s", "x"), 10);  // padding counts too
    KT_EXPECT_STREQ(buf, "   ");
    KT_EXPECT_EQ(kern::snprintf(buf, 6, "%#010x", 0xab), 10);
    KT_EXPECT_STREQ(buf, "0x000");
    // A NUL from %c is stored and counted like any character.
    char z[6];
    KT_EXPECT_EQ(kern::snprintf(z, sizeof z, "a%cb", 0), 3);
    const char want[4] = {'a', '\0', 'b', '\0'};
    KT_EXPECT_MEMEQ(z, want, 4);
}

// A size that reaches past the top of the address space: the text is still
// stored and terminated, as in a buffer of unbounded size.
KTEST(snprintf, size_beyond_address_space) {
    char buf[16];
    KT_EXPECT_EQ(kern::snprintf(buf, SIZE_MAX, "%s=%d", "abc", 42), 6);
    KT_EXPECT_STREQ(buf, "abc=42");
}

namespace {

int kprintf_to_buffer(char** endp, char* sbuf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kprintf(fmt, TOBUFONLY, endp, sbuf, ap);
    va_end(ap);
    return n;
}

}  // namespace

// kprintf in buffer-only mode gives the end position back to its caller,
// stops at the end, and with no end pointer is unbounded.
KTEST(kprintf, buffer_mode_end_pointer) {
    char buf[12];
    for (char& b : buf) b = '#';
    char* end = buf + 4;
    KT_EXPECT_EQ(kprintf_to_buffer(&end, buf, "ab%s", "cdef"), 6);
    KT_EXPECT_EQ(end, buf + 4);
    KT_EXPECT_MEMEQ(buf, "abcd##", 6);
    end = buf + sizeof buf;
    KT_EXPECT_EQ(kprintf_to_buffer(&end, buf + 2, "%d", 12), 2);
    KT_EXPECT_EQ(end, buf + 4);  // the next free byte
    KT_EXPECT_MEMEQ(buf, "ab12##", 6);
    KT_EXPECT_EQ(kprintf_to_buffer(nullptr, buf, "%s", "0123456789"), 10);
    KT_EXPECT_MEMEQ(buf, "0123456789##", 12);
}

namespace {

struct FrontEndCase {
    const char* what;
    void (*run)();
    const char* console;
    const char* log;
};

}  // namespace

// Where each front end's text goes (with the log device closed unless the
// case opens it).
KTEST(printf, destinations) {
    static const FrontEndCase kCases[] = {
        {"printf", [] { kern::printf("a%d\n", 1); }, "a1\n", "a1\n"},
        {"printf_nolog", [] { printf_nolog("b\n"); }, "b\n", ""},
        {"printf_tolog", [] { printf_tolog("c\n"); }, "", "c\n"},
        {"log, closed", [] { log(LOG_ERR, "d%s\n", "!"); }, "d!\n", "<3>d!\n"},
        {"log, open",
         [] {
             log_open = 1;
             log(LOG_WARNING, "e\n");
         },
         "", "<4>e\n"},
        {"addlog", [] { addlog("f\n"); }, "f\n", "f\n"},
        {"addlog, open",
         [] {
             log_open = 1;
             addlog("f\n");
         },
         "", "f\n"},
        {"logpri", [] { logpri(LOG_INFO); }, "", "<6>"},
        {"logpri, two digits", [] { logpri(134); }, "", "<134>"},
        {"tablefull with hint", [] { tablefull("proc", "increase kern.maxproc or NPROC"); },
         "proc: table is full - increase kern.maxproc or NPROC\n",
         "<3>proc: table is full - increase kern.maxproc or NPROC\n"},
        {"tablefull", [] { tablefull("file", nullptr); }, "file: table is full\n",
         "<3>file: table is full\n"},
        // No session has a terminal yet: the log only.
        {"tprintf", [] { tprintf(nullptr, "g%d\n", 2); }, "", "<6>g2\n"},
        // No process has a controlling terminal yet: nowhere.
        {"uprintf", [] { uprintf("h\n"); }, "", ""},
    };
    for (const FrontEndCase& c : kCases) {
        Capture cap;
        c.run();
        Text a, b;
        a.clear();
        b.clear();
        a.puts(c.what);
        a.puts(": console ");
        a.puts(console_out.buf);
        a.puts(" log ");
        a.puts(log_out.buf);
        b.puts(c.what);
        b.puts(": console ");
        b.puts(c.console);
        b.puts(" log ");
        b.puts(c.log);
        KT_EXPECT_STREQ(a.buf, b.buf);
    }
}

// NUL never reaches the console; NUL, CR and DEL never reach the log; all
// of them count.
KTEST(printf, characters_each_destination_refuses) {
    Capture cap;
    KT_EXPECT_EQ(kern::printf("a\rb%c\x7f"
                              "c",
                              0),
                 6);
    KT_EXPECT_STREQ(console_out.buf, "a\rb\x7f"
                                     "c");
    KT_EXPECT_STREQ(log_out.buf, "abc");
}

// The console is flushed once at the end of each console message; buffer
// formatting leaves it alone.
KTEST(printf, console_flush) {
    Capture cap;
    kern::printf("%s %s %s\n", "several", "pieces", "here");
    KT_EXPECT_EQ(flushes, 1);
    log(LOG_ERR, "x\n");
    KT_EXPECT_EQ(flushes, 2);
    printf_tolog("log only\n");
    KT_EXPECT_EQ(flushes, 2);
    char buf[8];
    kern::snprintf(buf, sizeof buf, "x");
    KT_EXPECT_EQ(flushes, 2);
}

// Console output redirected to a terminal that refuses it (one without
// carrier) ends the redirection, and the text goes to the console.
KTEST(printf, refused_redirection_returns_to_console) {
    Capture cap;
    static struct tty no_carrier;  // zero: no carrier, not a local line
    struct tty* fake = &no_carrier;
    constty = fake;
    kern::printf("r\n");
    KT_EXPECT_EQ(constty, static_cast<struct tty*>(nullptr));
    KT_EXPECT_STREQ(console_out.buf, "r\n");
    KT_EXPECT_STREQ(log_out.buf, "r\n");

    // Any output during a panic drops the redirection, even log-only
    // output, which never looks at the terminal otherwise.
    constty = fake;
    printf_tolog("s\n");
    KT_EXPECT_EQ(constty, fake);
    panicstr = "test";
    printf_tolog("s\n");
    KT_EXPECT_EQ(constty, static_cast<struct tty*>(nullptr));
}

KTEST(printf, twiddle_cycles) {
    Capture cap;
    for (int i = 0; i < 8; ++i) twiddle();
    KT_ASSERT_EQ(console_out.len, size_t{16});
    static const char kSpin[] = "|/-\\";
    int at = 0;
    while (at < 4 && kSpin[at] != console_out.buf[0]) ++at;
    KT_ASSERT_LT(at, 4);
    for (int i = 0; i < 8; ++i) {
        KT_EXPECT_EQ(console_out.buf[2 * i], kSpin[(at + i) % 4]);
        KT_EXPECT_EQ(console_out.buf[2 * i + 1], '\b');
    }
    KT_EXPECT_STREQ(log_out.buf, "");
}

namespace {

// Where an autoconfiguration message class goes: C console, L log.
struct AprintRow {
    int howto;
    const char* normal;
    const char* error;
    const char* naive;
    const char* verbose;
    const char* debug;
};

void expect_destinations(int howto, const char* cls, void (*print)(const char*, ...),
                         const char* where) {
    Capture cap;
    boothowto = howto;
    print("%s\n", cls);
    bool to_console = false, to_log = false;
    for (const char* w = where; *w != '\0'; ++w) {
        if (*w == 'C') to_console = true;
        if (*w == 'L') to_log = true;
    }
    Text want_c, want_l, got_c, got_l;
    Text* const all[] = {&want_c, &want_l, &got_c, &got_l};
    char head[48];
    kern::snprintf(head, sizeof head, "%s at %#x: ", cls, static_cast<unsigned>(howto));
    for (Text* t : all) {
        t->clear();
        t->puts(head);
    }
    if (to_console) {
        want_c.puts(cls);
        want_c.puts("\n");
    }
    if (to_log) {
        want_l.puts(cls);
        want_l.puts("\n");
    }
    got_c.puts(console_out.buf);
    got_l.puts(log_out.buf);
    KT_EXPECT_STREQ(got_c.buf, want_c.buf);
    KT_EXPECT_STREQ(got_l.buf, want_l.buf);
}

}  // namespace

KTEST(aprint, boot_flag_filters) {
    static const AprintRow kRows[] = {
        //  boot flags                     normal error naive verbose debug
        {0, "CL", "CL", "", "L", ""},
        {AB_QUIET, "L", "L", "C", "L", ""},
        {AB_VERBOSE, "CL", "CL", "", "CL", ""},
        {AB_QUIET | AB_VERBOSE, "CL", "CL", "", "CL", ""},
        {AB_SILENT, "L", "L", "", "L", ""},
        {AB_SILENT | AB_VERBOSE, "CL", "CL", "", "CL", ""},
        {AB_QUIET | AB_SILENT, "L", "L", "", "L", ""},
        {AB_DEBUG, "CL", "CL", "", "L", "CL"},
        {AB_DEBUG | AB_QUIET, "L", "L", "C", "L", "CL"},
        {AB_DEBUG | AB_SILENT | AB_VERBOSE, "CL", "CL", "", "CL", "CL"},
    };
    for (const AprintRow& r : kRows) {
        expect_destinations(r.howto, "normal", aprint_normal, r.normal);
        expect_destinations(r.howto, "error", aprint_error, r.error);
        expect_destinations(r.howto, "naive", aprint_naive, r.naive);
        expect_destinations(r.howto, "verbose", aprint_verbose, r.verbose);
        expect_destinations(r.howto, "debug", aprint_debug, r.debug);
    }
}

// Every aprint_error message counts, printed on the console or not; reading
// the count resets it.
KTEST(aprint, error_count) {
    Capture cap;
    aprint_get_error_count();
    boothowto = AB_QUIET;
    aprint_error("one\n");
    aprint_normal("not an error\n");
    boothowto = 0;
    aprint_error("two %d\n", 2);
    boothowto = AB_SILENT;
    aprint_error("three\n");
    KT_EXPECT_EQ(aprint_get_error_count(), 3);
    KT_EXPECT_EQ(aprint_get_error_count(), 0);
}

// The name prefix of the device and interface forms goes where the text
// goes.  (No device or interface records exist yet, so the name is the
// stand-in's and any pointer serves; once they exist, pass real ones.)
KTEST(aprint, prefix_follows_the_text) {
    Capture cap;
    boothowto = AB_QUIET;
    aprint_normal_dev(nullptr, "attached\n");
    KT_EXPECT_STREQ(console_out.buf, "");
    char want[64];
    kern::snprintf(want, sizeof want, "%s: attached\n", prf_device_xname(nullptr));
    KT_EXPECT_STREQ(log_out.buf, want);

    console_out.clear();
    log_out.clear();
    aprint_naive_ifnet(nullptr, "up\n");
    kern::snprintf(want, sizeof want, "%s: up\n", prf_ifnet_xname(nullptr));
    KT_EXPECT_STREQ(console_out.buf, want);
    KT_EXPECT_STREQ(log_out.buf, "");
}
