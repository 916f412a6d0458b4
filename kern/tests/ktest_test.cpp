// The in-kernel test runner, run on the host: it decides whether the
// kernel's tests passed, so its own faults would hide theirs.  The KTAP
// tests below are the runner's subjects (registered in the link set as in
// the kernel, with deliberate failures); the GoogleTest tests drive the
// runner over them and check its console output line by line.
//
// Host only: it needs both bindings, the KTAP one for the subjects and
// GoogleTest for the checks.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/ktest_ktap.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

// Filled in by the subjects as they run.
bool after_expect, after_assert;
int expect_line, assert_line, str_line, mem_line, neg_line, ptr_line, bool_line;

volatile int seven = 7, minus_five = -5;
volatile unsigned big = 0xfffffff0u;
volatile bool is_false = false;

}  // namespace

KTEST(ktself, passes) {
    KT_EXPECT_EQ(seven, 7);
    KT_EXPECT_STREQ("abc", "abc");
    KT_EXPECT_STRNE("abc", "abd");
    KT_EXPECT_LT(minus_five, seven);
}

KTEST(ktself, expect_goes_on) {
    after_expect = false;
    expect_line = __LINE__; KT_EXPECT_EQ(seven, 8);
    KT_EXPECT_GT(big, 0xfffffff1u);
    after_expect = true;
}

KTEST(ktself, assert_stops) {
    after_assert = false;
    assert_line = __LINE__; KT_ASSERT_EQ(big, 3u);
    after_assert = true;
}

KTEST(ktself, strings) {
    const char* s = "ab\"c\n";
    str_line = __LINE__; KT_EXPECT_STREQ(s, "abd");
}

KTEST(ktself, memory) {
    static const unsigned char a[] = {1, 2, 3, 4};
    static const unsigned char b[] = {1, 2, 0x83, 4};
    mem_line = __LINE__; KT_EXPECT_MEMEQ(a, b, sizeof a);
}

KTEST(ktself, negative) {
    neg_line = __LINE__; KT_EXPECT_EQ(minus_five, 5);
}

KTEST(ktself, pointers) {
    static int x;
    int* p = &x;
    ptr_line = __LINE__; KT_EXPECT_EQ(p, nullptr);
}

KTEST(ktself, booleans) {
    bool_line = __LINE__; KT_EXPECT_TRUE(is_false);
}

// A test of a later start-up point, with a set-up of its own that counts
// its runs and the tests run before it.
namespace {
int late_setups;
}  // namespace
KTEST_AT(ktlater, runs_late, KTEST_POINT_EARLY + 1) { KT_EXPECT_GT(late_setups, 0); }
static void late_setup() {
    late_setups++;
}
KTEST_SETUP(ktlater, KTEST_POINT_EARLY + 1, late_setup);

namespace {

constexpr const char* kFile = "kern/tests/ktest_test.cpp";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "output does not end in a newline";
    return out;
}

std::string at(int line) { return std::string(kFile) + ":" + std::to_string(line) + ": "; }

// The result line of the named test, or "" when absent.
std::string result_line(const std::vector<std::string>& out, const std::string& name) {
    for (const std::string& l : out) {
        size_t sp = l.rfind("ok ", 0) == 0 ? 3 : l.rfind("not ok ", 0) == 0 ? 7 : std::string::npos;
        if (sp == std::string::npos) continue;
        size_t name_at = l.find(' ', sp);
        if (name_at == std::string::npos) continue;
        std::string rest = l.substr(name_at + 1);
        if (rest == name || rest.rfind(name + " # ", 0) == 0) return l;
    }
    return "";
}

std::string strip_number(const std::string& line) {
    // "not ok 3 x # y" -> "not ok x # y"
    size_t ok = line.find("ok ");
    size_t num_end = line.find(' ', ok + 3);
    return line.substr(0, ok + 3) + line.substr(num_end + 1);
}

}  // namespace

TEST(KtestRunner, ReportsEveryCheckWithPlaceAndValues) {
    EXPECT_EQ(ktest_begin("ktself.*"), 8u);
    ktest_run_point(KTEST_POINT_EARLY);
    ktest_totals t = ktest_end();
    EXPECT_EQ(t.planned, 8u);
    EXPECT_EQ(t.run, 8u);
    EXPECT_EQ(t.passed, 1u);
    EXPECT_EQ(t.failed, 7u);

    std::vector<std::string> out = lines(host::console_take());
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "KTAP version 1");
    EXPECT_EQ(out[1], "1..8");
    EXPECT_EQ(out.back(), "# 1 passed, 7 failed");

    struct Want {
        const char* name;
        std::string result;  // without the test number
    };
    const Want wants[] = {
        {"ktself.passes", "ok ktself.passes"},
        {"ktself.expect_goes_on", "not ok ktself.expect_goes_on # " + at(expect_line) +
                                      "seven == 8 failed: 7 vs 8 (and 1 more)"},
        {"ktself.assert_stops", "not ok ktself.assert_stops # " + at(assert_line) +
                                    "big == 3u failed: 4294967280 (0xfffffff0) vs 3"},
        {"ktself.strings", "not ok ktself.strings # " + at(str_line) +
                               "s == \"abd\" failed: \"ab\\x22c\\x0a\" vs \"abd\""},
        {"ktself.memory", "not ok ktself.memory # " + at(mem_line) +
                              "a and b differ at byte 2 of sizeof a = 4: 0x03 vs 0x83"},
        {"ktself.negative", "not ok ktself.negative # " + at(neg_line) + "minus_five == 5 failed: -5 vs 5"},
        {"ktself.booleans", "not ok ktself.booleans # " + at(bool_line) + "is_false is false, expected true"},
    };
    for (const Want& w : wants) {
        std::string line = result_line(out, w.name);
        ASSERT_NE(line, "") << "no result line for " << w.name;
        EXPECT_EQ(strip_number(line), w.result);
    }
    std::string ptr = result_line(out, "ktself.pointers");
    EXPECT_NE(ptr.find(at(ptr_line) + "p == nullptr failed: 0x"), std::string::npos) << ptr;
    EXPECT_NE(ptr.find(" vs 0x0000000000000000"), std::string::npos) << ptr;

    // EXPECT goes on, ASSERT leaves the test.
    EXPECT_TRUE(after_expect);
    EXPECT_FALSE(after_assert);

    // Every failed check also has its own diagnostic line, before results.
    int diagnostics = 0;
    for (const std::string& l : out)
        if (l.rfind("# " + std::string(kFile), 0) == 0) ++diagnostics;
    EXPECT_EQ(diagnostics, 8);

    // Tests are numbered 1..N in the order they ran, each once, and they ran
    // in source order (the link set holds them in whatever order).
    std::vector<int> numbers;
    std::vector<std::string> names;
    for (const std::string& l : out) {
        size_t p = l.rfind("not ok ", 0) == 0 ? 7 : l.rfind("ok ", 0) == 0 ? 3 : std::string::npos;
        if (p == std::string::npos) continue;
        numbers.push_back(std::stoi(l.substr(p)));
        size_t name_at = l.find(' ', p) + 1;
        names.push_back(l.substr(name_at, l.find(' ', name_at) - name_at));
    }
    ASSERT_EQ(numbers.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(numbers[i], i + 1);
    const std::vector<std::string> source_order = {
        "ktself.passes",  "ktself.expect_goes_on", "ktself.assert_stops", "ktself.strings",
        "ktself.memory",  "ktself.negative",       "ktself.pointers",     "ktself.booleans"};
    EXPECT_EQ(names, source_order);
}

TEST(KtestRunner, SelectionByPatternList) {
    struct Case {
        const char* patterns;
        unsigned planned;
    };
    const Case cases[] = {
        {"ktself.passes", 1},
        {"ktself.pass?s", 1},
        {"ktself.passes,ktself.strings", 2},
        {"ktself.passes,,ktself.passes", 1},  // selected once however often matched
        {"*.runs_late", 1},
        {"ktself.*,ktlater.*", 9},
        {"ktself", 0},  // a suite name alone is not a glob over its tests
        {"nothing", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ktest_begin(c.patterns), c.planned) << c.patterns;
        ktest_end();
    }
}

TEST(KtestRunner, GlobMatching) {
    struct Case {
        const char* patterns;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*", "string.memcpy", true},
        {"*", "", true},
        {"string.*", "string.memcpy", true},
        {"string.*", "strings.memcpy", false},
        {"string.mem*", "string.memset", true},
        {"*.memset", "string.memset", true},
        {"*.memset", "string.memset_x", false},
        {"a*c", "abc", true},
        {"a*c", "abcd", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXcYb", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"x,abc", "abc", true},
        {",abc", "abc", true},
        {"abc,", "x", false},
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ktest_match(c.patterns, c.text), c.match) << c.patterns << " / " << c.text;
}

TEST(KtestRunner, LaterPointsKeepTheRunGoing) {
    ktest_begin("ktself.passes,ktlater.*");
    EXPECT_TRUE(ktest_pending_after(KTEST_POINT_EARLY));
    ktest_run_point(KTEST_POINT_EARLY);
    EXPECT_FALSE(ktest_pending_after(KTEST_POINT_EARLY + 1));
    ktest_run_point(KTEST_POINT_EARLY + 1);
    ktest_totals t = ktest_end();
    EXPECT_EQ(t.planned, 2u);
    EXPECT_EQ(t.run, 2u);
    std::vector<std::string> out = lines(host::console_take());
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2], "ok 1 ktself.passes");
    EXPECT_EQ(out[3], "ok 2 ktlater.runs_late");

    ktest_begin("ktself.passes");
    EXPECT_FALSE(ktest_pending_after(KTEST_POINT_EARLY));
    ktest_end();
}

// A point's set-up runs once, before its first selected test, and not at
// all when none of its tests is selected.
TEST(KtestRunner, SetUpRunsBeforeThePointsFirstSelectedTest) {
    late_setups = 0;
    ktest_begin("ktself.passes,ktlater.*");
    ktest_run_point(KTEST_POINT_EARLY);
    EXPECT_EQ(late_setups, 0);
    ktest_run_point(KTEST_POINT_EARLY + 1);
    EXPECT_EQ(late_setups, 1);
    ktest_totals t = ktest_end();
    EXPECT_EQ(t.failed, 0u);  // ktlater.runs_late saw the set-up done

    late_setups = 0;
    ktest_begin("ktself.passes");
    ktest_run_point(KTEST_POINT_EARLY);
    ktest_run_point(KTEST_POINT_EARLY + 1);
    EXPECT_EQ(late_setups, 0);
    ktest_end();
    (void)host::console_take();
}

TEST(KtestRunner, StartUpPointTakesBootArgumentAndResets) {
    struct Case {
        const char* args;
        const char* plan;
    };
    const Case cases[] = {
        {"console=fcom ktest=ktself.passes", "1..1"},
        {"ktest=ktself.passes,ktself.negative console=fcom", "1..2"},
        // Not a "ktest=" word: no selection, so every test of the image.
        {"console=fcom notktest=ktself.passes", "1..9"},
    };
    for (const Case& c : cases) {
        std::string args = c.args;
        boot_args = args.data();
        // The last selected test at the early point ends the run: reset.
        if (std::string(c.plan) == "1..9") {
            // ktlater.runs_late is still pending after the early point.
            ktest_point(KTEST_POINT_EARLY);
            EXPECT_THROW(ktest_point(KTEST_POINT_EARLY + 1), host::machine_reset);
        } else {
            EXPECT_THROW(ktest_point(KTEST_POINT_EARLY), host::machine_reset);
        }
        std::vector<std::string> out = lines(host::console_take());
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[1], c.plan) << c.args;
    }
}
