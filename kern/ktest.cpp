// The in-kernel test runner (sys/ktest_ktap.h): selects the tests of the
// link set, runs them at their start-up points and reports in KTAP form.
//
// The runner judges the code under test, so it uses none of it: its string
// and memory comparisons and its formatting are its own, and it prints only
// through early_putchar.  Tests run one after another on the boot stack of
// thread 0 with interrupts masked.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "ddb/db_command.h"
#include "sys/early_cons.h"
#include "sys/ktest_ktap.h"
#include "sys/systm.h"

// A panic in a test image prints its traceback and goes on to the reboot:
// the panic tests read that report, with no debugger prompt to answer.
int db_onpanic = 0;

__link_set_decl(ktests, const struct ktest);
__link_set_decl(ktest_setups, const struct ktest_setup);

namespace {

constexpr size_t kReasonSize = 200;
constexpr size_t kNameSize = KTEST_NAME_MAX;
constexpr size_t kPatternSize = 256;  // a whole command line fits

struct Runner {
    bool begun = false;
    char patterns[kPatternSize] = {};
    unsigned planned = 0;
    unsigned number = 0;  // of the last test started
    unsigned passed = 0;
    unsigned failed = 0;
    // The test being run.
    unsigned failures = 0;
    char reason[kReasonSize] = {};
};

Runner runner;

// Bounded text building: never overflows, always terminated.
struct Text {
    char* buf;
    size_t size;
    size_t len = 0;

    Text(char* b, size_t n) : buf(b), size(n) { buf[0] = '\0'; }
    void put(char c) {
        if (len + 1 < size) {
            buf[len++] = c;
            buf[len] = '\0';
        }
    }
    void puts(const char* s) {
        while (*s != '\0') put(*s++);
    }
    void dec(uint64_t v) {
        char d[21];
        int n = 0;
        do {
            d[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) put(d[--n]);
    }
    void hex(uint64_t v, int min_digits) {
        char d[16];
        int n = 0;
        do {
            d[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0 || n < min_digits);
        puts("0x");
        while (n > 0) put(d[--n]);
    }
    void value(const ktest_detail::value& v) {
        using kind = ktest_detail::value::kind;
        switch (v.k) {
        case kind::boolean:
            puts(v.u != 0 ? "true" : "false");
            break;
        case kind::sint:
            if (v.s < 0) {
                put('-');
                dec(0 - static_cast<uint64_t>(v.s));
            } else {
                dec(static_cast<uint64_t>(v.s));
            }
            break;
        case kind::uint:
            dec(v.u);
            if (v.u > 9) {
                puts(" (");
                hex(v.u, 1);
                put(')');
            }
            break;
        case kind::ptr:
            hex(v.u, static_cast<int>(2 * sizeof(void*)));
            break;
        }
    }
    // A string operand, quoted, with unprintable bytes escaped, cut short
    // when long.
    void quoted(const char* s) {
        if (s == nullptr) {
            puts("NULL");
            return;
        }
        put('"');
        for (int i = 0; s[i] != '\0'; ++i) {
            if (i == 48) {
                puts("...");
                break;
            }
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
                puts("\\x");
                put("0123456789abcdef"[c >> 4]);
                put("0123456789abcdef"[c & 0xf]);
            } else {
                put(static_cast<char>(c));
            }
        }
        put('"');
    }
    void where(const char* file, int line) {
        puts(file);
        put(':');
        dec(static_cast<uint64_t>(line));
        puts(": ");
    }
};

void print_uint(unsigned v) {
    char b[12];
    Text t(b, sizeof b);
    t.dec(v);
    early_puts(b);
}

// A failed check: a diagnostic line now, and the first one becomes the
// reason on the test's result line.
void record_failure(const char* text) {
    early_puts("# ");
    early_puts(text);
    early_putchar('\n');
    if (runner.failures++ == 0) {
        Text r(runner.reason, sizeof runner.reason);
        r.puts(text);
    }
}

bool str_equal(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

// Glob match of [p, pend) against the whole of text: * any run, ? any one.
bool glob(const char* p, const char* pend, const char* text) {
    while (p < pend) {
        if (*p == '*') {
            while (p < pend && *p == '*') ++p;
            if (p == pend) return true;
            for (const char* t = text; *t != '\0'; ++t)
                if (glob(p, pend, t)) return true;
            return false;
        }
        if (*text == '\0') return false;
        if (*p != '?' && *p != *text) return false;
        ++p, ++text;
    }
    return *text == '\0';
}

int str_compare(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

// The running order: file name, line, then (for two tests on one line)
// place in the link set.
bool runs_before(const struct ktest* a, const struct ktest* b) {
    int c = str_compare(a->kt_file, b->kt_file);
    if (c != 0) return c < 0;
    if (a->kt_line != b->kt_line) return a->kt_line < b->kt_line;
    return a < b;
}

// The tests in running order, sorted once (a merge sort: the set has some
// hundreds of tests, and the walk runs once per test point).
constexpr size_t kMaxTests = 4096;
const struct ktest* test_order[kMaxTests];
size_t test_count;

void sort_tests() {
    if (test_count != 0) return;
    const struct ktest* const* t;
    __link_set_foreach(t, ktests) {
        if (test_count == kMaxTests) panic("ktest: more than %zu tests", kMaxTests);
        test_order[test_count++] = *t;
    }
    static const struct ktest* merged[kMaxTests];
    for (size_t width = 1; width < test_count; width *= 2) {
        for (size_t lo = 0; lo < test_count; lo += 2 * width) {
            const size_t mid = lo + width < test_count ? lo + width : test_count;
            const size_t hi = lo + 2 * width < test_count ? lo + 2 * width : test_count;
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) merged[k++] = runs_before(test_order[j], test_order[i]) ? test_order[j++] : test_order[i++];
            while (i < mid) merged[k++] = test_order[i++];
            while (j < hi) merged[k++] = test_order[j++];
        }
        for (size_t i = 0; i < test_count; i++) test_order[i] = merged[i];
    }
}

void full_name(const struct ktest* t, char* buf, size_t size) {
    Text n(buf, size);
    n.puts(t->kt_suite);
    n.put('.');
    n.puts(t->kt_name);
}

// Benchmarks (suite "bench"), cases that end the run in a panic or a
// reboot (suites "trap_panic", "alloc_panic", "isa_panic" and "reboot",
// checked from the console), cases that leave devices attached (suite
// "isa_bus") and cases sized for a small machine's memory (suite
// "user_pressure") and cases of long virtual time or many instructions
// (suites "tcp_board_long" and "tcp_lo0") and cases that need a device
// the emulator adds only for them (suite "in6link_board", a Tulip whose
// cable it pulls) run only when a pattern names their suite outright
// ("suite." at its start), never as part of "*".
constexpr const char* kNamedOnly[] = {"bench",   "trap_panic",    "alloc_panic",    "isa_panic", "isa_bus",
                                      "reboot",  "user_pressure", "tcp_board_long", "tcp_lo0", "in6link_board"};

bool names_suite(const char* patterns, const char* suite) {
    for (const char* p = patterns; *p != '\0';) {
        size_t i = 0;
        while (suite[i] != '\0' && p[i] == suite[i]) ++i;
        if (suite[i] == '\0' && p[i] == '.') return true;
        while (*p != '\0' && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    return false;
}

bool selected(const struct ktest* t) {
    for (const char* suite : kNamedOnly)
        if (str_equal(t->kt_suite, suite) && !names_suite(runner.patterns, suite)) return false;
    char name[kNameSize];
    full_name(t, name, sizeof name);
    return ktest_match(runner.patterns, name);
}

// The value of the boot argument "ktest=", or null when absent.
const char* boot_selection(char* buf, size_t size) {
    const char* s = boot_args;
    if (s == nullptr) return nullptr;
    static const char key[] = "ktest=";
    while (*s != '\0') {
        while (*s == ' ' || *s == '\t') ++s;
        size_t i = 0;
        while (key[i] != '\0' && s[i] == key[i]) ++i;
        if (key[i] == '\0') {
            Text v(buf, size);
            for (s += i; *s != '\0' && *s != ' ' && *s != '\t'; ++s) v.put(*s);
            return buf;
        }
        while (*s != '\0' && *s != ' ' && *s != '\t') ++s;
    }
    return nullptr;
}

}  // namespace

bool ktest_match(const char* patterns, const char* text) {
    const char* p = patterns;
    for (;;) {
        const char* end = p;
        while (*end != '\0' && *end != ',') ++end;
        if (end > p && glob(p, end, text)) return true;
        if (*end == '\0') return false;
        p = end + 1;
    }
}

unsigned ktest_begin(const char* patterns) {
    Text p(runner.patterns, sizeof runner.patterns);
    p.puts(patterns != nullptr ? patterns : "*");
    runner.begun = true;
    runner.planned = runner.number = runner.passed = runner.failed = 0;

    const struct ktest* const* t;
    __link_set_foreach(t, ktests) {
        if (selected(*t)) ++runner.planned;
    }
    early_puts("KTAP version 1\n1..");
    print_uint(runner.planned);
    early_putchar('\n');
    return runner.planned;
}

void ktest_run_point(int point) {
    bool set_up = false;
    sort_tests();
    for (size_t i = 0; i < test_count; i++) {
        const struct ktest* const t = test_order[i];
        if (t->kt_point != point || !selected(t)) continue;
        if (!set_up) {
            set_up = true;
            const struct ktest_setup* const* s;
            __link_set_foreach(s, ktest_setups) {
                if ((*s)->ks_point == point) (*s)->ks_func();
            }
        }
        ++runner.number;
        runner.failures = 0;
        runner.reason[0] = '\0';

        t->kt_func();

        char name[kNameSize];
        full_name(t, name, sizeof name);
        if (runner.failures == 0) {
            ++runner.passed;
            early_puts("ok ");
            print_uint(runner.number);
            early_putchar(' ');
            early_puts(name);
        } else {
            ++runner.failed;
            early_puts("not ok ");
            print_uint(runner.number);
            early_putchar(' ');
            early_puts(name);
            early_puts(" # ");
            early_puts(runner.reason);
            if (runner.failures > 1) {
                early_puts(" (and ");
                print_uint(runner.failures - 1);
                early_puts(" more)");
            }
        }
        early_putchar('\n');
    }
}

bool ktest_pending_after(int point) {
    const struct ktest* const* t;
    __link_set_foreach(t, ktests) {
        if ((*t)->kt_point > point && selected(*t)) return true;
    }
    return false;
}

struct ktest_totals ktest_end(void) {
    early_puts("# ");
    print_uint(runner.passed);
    early_puts(" passed, ");
    print_uint(runner.failed);
    early_puts(" failed\n");
    runner.begun = false;
    return {runner.planned, runner.number, runner.passed, runner.failed};
}

void ktest_point(int point) {
    if (!runner.begun) {
        char buf[kPatternSize];
        ktest_begin(boot_selection(buf, sizeof buf));
    }
    ktest_run_point(point);
    if (!ktest_pending_after(point)) {
        ktest_end();
        cpu_reset();
    }
}

namespace ktest_detail {

void fail_cmp(const char* file, int line, const char* ea, const char* op, const char* eb, value a,
              value b) {
    char buf[kReasonSize];
    Text t(buf, sizeof buf);
    t.where(file, line);
    t.puts(ea);
    t.put(' ');
    t.puts(op);
    t.put(' ');
    t.puts(eb);
    t.puts(" failed: ");
    t.value(a);
    t.puts(" vs ");
    t.value(b);
    record_failure(buf);
}

void fail_bool(const char* file, int line, const char* expr, bool expected) {
    char buf[kReasonSize];
    Text t(buf, sizeof buf);
    t.where(file, line);
    t.puts(expr);
    t.puts(expected ? " is false, expected true" : " is true, expected false");
    record_failure(buf);
}

bool check_str(bool want_equal, const char* a, const char* b, const char* ea, const char* eb,
               const char* file, int line) {
    if (str_equal(a, b) == want_equal) return true;
    char buf[kReasonSize];
    Text t(buf, sizeof buf);
    t.where(file, line);
    t.puts(ea);
    t.puts(want_equal ? " == " : " != ");
    t.puts(eb);
    t.puts(" failed: ");
    t.quoted(a);
    t.puts(" vs ");
    t.quoted(b);
    record_failure(buf);
    return false;
}

bool check_mem(const void* a, const void* b, size_t len, const char* ea, const char* eb,
               const char* elen, const char* file, int line) {
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    size_t i = 0;
    while (i < len && p[i] == q[i]) ++i;
    if (i == len) return true;
    char buf[kReasonSize];
    Text t(buf, sizeof buf);
    t.where(file, line);
    t.puts(ea);
    t.puts(" and ");
    t.puts(eb);
    t.puts(" differ at byte ");
    t.dec(i);
    t.puts(" of ");
    t.puts(elen);
    t.puts(" = ");
    t.dec(len);
    t.puts(": ");
    t.hex(p[i], 2);
    t.puts(" vs ");
    t.hex(q[i], 2);
    record_failure(buf);
    return false;
}

}  // namespace ktest_detail
