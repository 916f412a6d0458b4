// The console layer over a fake console record that records every call:
// newline handling, the polling count, line input with editing, the magic
// sequence's textual form and its matcher, and the device choice behind
// /dev/console.  Host and in-kernel.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "kern/kern_cons_internal.h"
#include "kern/subr_log_seam.h"
#include "sys/cons.h"
#include "sys/ktest.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"

namespace {

constexpr dev_t kFakeDev = 0x1234;

// What the fake console saw and what it will return.
struct FakeConsole {
    char out[256];
    size_t nout;
    int pollc_calls[8];
    size_t npollc;
    const char* input;  // NUL ends it: then getc reports "no character"
    int empty_polls;  // "no character" answers before the input
    dev_t last_dev;

    void reset() {
        nout = npollc = 0;
        input = "";
        empty_polls = 0;
        last_dev = 0;
    }
};

FakeConsole fake;

int fake_getc(dev_t dev) {
    fake.last_dev = dev;
    if (fake.empty_polls > 0) {
        --fake.empty_polls;
        return -1;
    }
    if (*fake.input == '\0') return -1;
    return static_cast<unsigned char>(*fake.input++);
}
void fake_putc(dev_t dev, int c) {
    fake.last_dev = dev;
    if (fake.nout < sizeof fake.out) fake.out[fake.nout++] = static_cast<char>(c);
}
void fake_pollc(dev_t, int on) {
    if (fake.npollc < 8) fake.pollc_calls[fake.npollc++] = on;
}

struct consdev fake_consdev = {
    nullptr, nullptr, fake_getc, fake_putc, fake_pollc, nullptr, nullptr, nullptr, kFakeDev, CN_NORMAL,
};

// For its lifetime the fake is the console (or there is none), and
// console output goes only to it; the console, the printf hooks, the
// magic table and the redirection are put back after.
class WithConsole {
public:
    explicit WithConsole(struct consdev* cd = &fake_consdev)
        : tab_(cn_tab), putc_(v_putc), flush_(v_flush), tap_(prf_log_tap), constty_(constty) {
        for (size_t i = 0; i < CNS_LEN; ++i) magic_[i] = cn_magic[i];
        fake.reset();
        cn_tab = cd;
        v_putc = cnputc;
        v_flush = cnflush;
        prf_log_tap = nullptr;
        constty = nullptr;
    }
    ~WithConsole() {
        cn_tab = tab_;
        v_putc = putc_;
        v_flush = flush_;
        prf_log_tap = tap_;
        constty = constty_;
        for (size_t i = 0; i < CNS_LEN; ++i) cn_magic[i] = magic_[i];
    }
    WithConsole(const WithConsole&) = delete;
    WithConsole& operator=(const WithConsole&) = delete;

private:
    struct consdev* tab_;
    void (*putc_)(int);
    void (*flush_)(void);
    void (*tap_)(int);
    struct tty* constty_;
    uint16_t magic_[CNS_LEN];
};

bool out_is(const char* want) {
    size_t n = 0;
    while (want[n] != '\0') ++n;
    if (n != fake.nout) return false;
    for (size_t i = 0; i < n; ++i)
        if (fake.out[i] != want[i]) return false;
    return true;
}

}  // namespace

KTEST(cons, putc_newline_and_nul) {
    WithConsole c;
    cnputc('a');
    cnputc('\n');
    cnputc('\0');
    cnputc('b');
    KT_EXPECT_TRUE(out_is("a\r\nb"));
    KT_EXPECT_EQ(fake.last_dev, kFakeDev);
    // Printing goes the same way.
    fake.reset();
    kern::printf("x\n");
    KT_EXPECT_TRUE(out_is("x\r\n"));
}

KTEST(cons, no_console) {
    WithConsole c(nullptr);
    cnputc('a');
    cnpollc(1);
    cnpollc(0);
    cnflush();
    cnbell(1, 2, 3);
    cnhalt();
    KT_EXPECT_EQ(cngetc(), 0);
    KT_EXPECT_EQ(fake.nout, 0u);
    KT_EXPECT_EQ(fake.npollc, 0u);
    KT_EXPECT_EQ(cn_pollc_depth(), 0);
}

KTEST(cons, pollc_nesting) {
    WithConsole c;
    const int depth = cn_pollc_depth();
    KT_ASSERT_EQ(depth, 0);
    cnpollc(1);
    cnpollc(1);
    cnpollc(0);
    KT_EXPECT_EQ(fake.npollc, 1u);
    cnpollc(0);
    KT_ASSERT_EQ(fake.npollc, 2u);
    KT_EXPECT_EQ(fake.pollc_calls[0], 1);
    KT_EXPECT_EQ(fake.pollc_calls[1], 0);
    // An unmatched off must not push the count below zero: the next on
    // still reaches the driver.
    cnpollc(0);
    cnpollc(1);
    KT_EXPECT_EQ(fake.npollc, 3u);
    cnpollc(0);
    KT_EXPECT_EQ(cn_pollc_depth(), 0);
}

KTEST(cons, getc_waits_for_a_character) {
    WithConsole c;
    // The driver has nothing the first three times it is asked.
    fake.empty_polls = 3;
    fake.input = "k";
    const int level = curcpu()->ci_cpl;
    KT_EXPECT_EQ(cngetc(), 'k');
    KT_EXPECT_EQ(curcpu()->ci_cpl, level);
    KT_EXPECT_EQ(fake.empty_polls, 0);
    KT_EXPECT_EQ(fake.last_dev, kFakeDev);
}

// cngetsn: each case is the typed input, the size, and the line and
// echo expected.  Echo is what the console receives (CR LF for newline).
KTEST(cons, getsn_editing) {
    struct Case {
        const char* input;
        int size;
        const char* line;
        const char* echo;
    };
    const Case cases[] = {
        {"abcd\r", 4, "abc", "abc\007\r\n"},        // the fourth rings the bell
        {"ab#c\n", 8, "ac", "ab\b \bc\r\n"},        // '#' erases one
        {"ab\bc\r", 8, "ac", "ab\b \bc\r\n"},       // so does backspace
        {"ab\x7f\x7f\x7fz\r", 8, "z", "ab\b \b\b \bz\r\n"},  // and DEL, not past the start
        {"ab@cd\r", 8, "cd", "ab\r\ncd\r\n"},       // '@' discards the line
        {"ab\x15q\r", 8, "q", "ab\r\nq\r\n"},       // so does ^U
        {"a\x01" "b\r", 8, "ab", "a\007b\r\n"},     // control characters ring
        {"\r", 1, "", "\r\n"},
    };
    for (const Case& k : cases) {
        WithConsole c;
        fake.input = k.input;
        char line[16];
        for (char& ch : line) ch = '*';
        int n = cngetsn(line, k.size);
        KT_EXPECT_STREQ(line, k.line);
        size_t len = 0;
        while (k.line[len] != '\0') ++len;
        KT_EXPECT_EQ(n, static_cast<int>(len));
        fake.out[fake.nout < sizeof fake.out ? fake.nout : sizeof fake.out - 1] = '\0';
        KT_EXPECT_STREQ(fake.out, k.echo);
        // Polling mode for the read, and left again.
        KT_EXPECT_EQ(fake.npollc, 2u);
        KT_EXPECT_EQ(cn_pollc_depth(), 0);
    }
}

KTEST(cons, set_magic_table) {
    WithConsole c;
    KT_ASSERT_EQ(cn_set_magic("\x27\x01"), 0);
    KT_EXPECT_EQ(cn_magic[0], 0x100 | 0xFE00);
    KT_EXPECT_EQ(cn_magic[1], 0);

    KT_ASSERT_EQ(cn_set_magic("ab"), 0);
    KT_EXPECT_EQ(cn_magic[0], 'a' | 1 << 9);
    KT_EXPECT_EQ(cn_magic[1], 'b' | 0x7F << 9);
    KT_EXPECT_EQ(cn_magic[2], 0);

    // Escapes: a NUL key and a literal escape byte.
    KT_ASSERT_EQ(cn_set_magic("\x27\x02\x27\x27"), 0);
    KT_EXPECT_EQ(cn_magic[0], 0 | 1 << 9);
    KT_EXPECT_EQ(cn_magic[1], 0x27 | 0x7F << 9);

    KT_ASSERT_EQ(cn_set_magic(""), 0);
    KT_EXPECT_EQ(cn_magic[0], 0);
}

KTEST(cons, set_magic_refusals_keep_the_table) {
    WithConsole c;
    KT_ASSERT_EQ(cn_set_magic("ab"), 0);
    char s[130];
    for (int i = 0; i < 128; ++i) s[i] = 'k';
    s[128] = '\0';
    KT_EXPECT_EQ(cn_set_magic(s), EINVAL);   // 128 keys
    KT_EXPECT_EQ(cn_set_magic("x\x27"), EINVAL);  // an escape with no code
    KT_EXPECT_EQ(cn_magic[0], 'a' | 1 << 9);
    KT_EXPECT_EQ(cn_magic[1], 'b' | 0x7F << 9);
    // 127 keys is the most that fits.
    s[127] = '\0';
    KT_ASSERT_EQ(cn_set_magic(s), 0);
    KT_EXPECT_EQ(cn_magic[126], 'k' | 0x7F << 9);
    KT_EXPECT_EQ(cn_magic[127], 0);
}

KTEST(cons, get_magic_round_trip_and_room) {
    WithConsole c;
    struct Case {
        const char* magic;
        size_t len;  // bytes of text with the NUL
    };
    const Case cases[] = {{"\x27\x01", 3}, {"ab", 3}, {"\x27\x27z\x27\x02", 6}, {"", 1}};
    for (const Case& k : cases) {
        KT_ASSERT_EQ(cn_set_magic(k.magic), 0);
        char buf[16];
        KT_ASSERT_EQ(cn_get_magic(buf, k.len), 0);
        KT_EXPECT_STREQ(buf, k.magic);
        // One byte less: the NUL or the last key does not fit.
        KT_EXPECT_EQ(cn_get_magic(buf, k.len - 1), EINVAL);
    }
}

KTEST(cons, magic_matcher) {
    WithConsole c;
    KT_ASSERT_EQ(cn_set_magic("ab"), 0);
    struct cnm_state m;
    cn_init_magic(&m);
    KT_EXPECT_FALSE(cn_check_magic(kFakeDev, 'a', &m));
    KT_EXPECT_TRUE(cn_check_magic(kFakeDev, 'b', &m));
    KT_EXPECT_EQ(m.cnm_state, 0);

    // a, a, b: the second a resets without a fresh comparison.
    KT_EXPECT_FALSE(cn_check_magic(kFakeDev, 'a', &m));
    KT_EXPECT_FALSE(cn_check_magic(kFakeDev, 'a', &m));
    KT_EXPECT_FALSE(cn_check_magic(kFakeDev, 'b', &m));
    KT_EXPECT_EQ(m.cnm_state, 0);

    // Keys from a device that is not the console do not count.
    KT_EXPECT_FALSE(cn_check_magic(kFakeDev + 1, 'a', &m));
    KT_EXPECT_FALSE(cn_check_magic(kFakeDev + 1, 'b', &m));

    // BREAK as a key.
    KT_ASSERT_EQ(cn_set_magic("\x27\x01"), 0);
    KT_EXPECT_FALSE(cn_check_magic(kFakeDev, 0x01, &m));
    KT_EXPECT_TRUE(cn_check_magic(kFakeDev, CNC_BREAK, &m));

    cn_destroy_magic(&m);
    KT_EXPECT_FALSE(cn_check_magic(kFakeDev, CNC_BREAK, &m));
}

KTEST(cons, redirect_without_terminal) {
    {
        WithConsole c;
        for (int is_read = 0; is_read < 2; ++is_read) {
            dev_t d = 0;  // unit 0
            int error = -1;
            KT_EXPECT_TRUE(cn_redirect(&d, is_read, &error));
            KT_EXPECT_EQ(d, kFakeDev);
        }
    }
    WithConsole none(nullptr);
    dev_t d = 1;
    int error = 0;
    KT_EXPECT_FALSE(cn_redirect(&d, 0, &error));
    KT_EXPECT_EQ(error, ENXIO);
}
