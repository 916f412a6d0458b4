// The in-kernel test framework: test registration through the link set
// "link_set_ktests", the checks of sys/ktest.h, and the runner that prints
// KTAP version 1 on the console.  Tests include sys/ktest.h, not this.
//
// Output, for N selected tests:
//   KTAP version 1
//   1..N
//   # file:line: <failed check>          (one line per failed check)
//   ok 1 suite.name
//   not ok 2 suite.name # file:line: <first failed check>
//   # N passed, N failed
// after which the kernel resets the machine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/cdefs.h"
#include "sys/ktest_points.h"

#ifdef KT_EXPECT_EQ
#error "two test bindings in one translation unit"
#endif

struct ktest {
    const char* kt_suite;
    const char* kt_name;
    void (*kt_func)(void);
    int kt_point;
    const char* kt_file;  // where it is defined: tests run in file, then line, order
    int kt_line;
};

// Called by start-up at each point (enum ktest_point, in increasing order).
// Within a point, tests run in the order of their source file names, then
// of their lines, whatever order the linker gave the link set.
// The first call selects the tests, with the boot argument
// "ktest=PATTERN[,PATTERN...]" (globs with * and ? over "suite.name"; all
// tests when absent), and prints the header and the plan.  Each call runs
// the selected tests of its point.  When no selected test remains for a
// later point, prints the totals and resets the machine.  The kernel image
// without the test framework has an empty version.
void ktest_point(int point);

// Set-up an image makes once before the first selected test of a point
// runs (link set "link_set_ktest_setups", KTEST_SETUP): the test images
// start the VM system before the early tests, which allocate.
struct ktest_setup {
    int ks_point;
    void (*ks_func)(void);
};
#define KTEST_SETUP(name, point, func)                                 \
    static const struct ktest_setup ktest_setup_##name = {(point), (func)}; \
    __link_set_add_rodata(ktest_setups, ktest_setup_##name)

// The steps of ktest_point, for the framework's own tests.
unsigned ktest_begin(const char* patterns);  // prints header and plan, returns the plan
void ktest_run_point(int point);
bool ktest_pending_after(int point);  // selected tests remain beyond this point
struct ktest_totals {
    unsigned planned, run, passed, failed;
};
struct ktest_totals ktest_end(void);  // prints the totals line

// True when pattern (globs separated by commas) matches text.
bool ktest_match(const char* patterns, const char* text);

namespace ktest_detail {

// An operand of a failed comparison, kept for printing.
struct value {
    enum class kind : uint8_t { sint, uint, ptr, boolean } k;
    union {
        int64_t s;
        uint64_t u;
    };
};

inline value make_value(bool v) {
    value r{value::kind::boolean, {}};
    r.u = v;
    return r;
}
inline value make_value(long long v) {
    value r{value::kind::sint, {}};
    r.s = v;
    return r;
}
inline value make_value(unsigned long long v) {
    value r{value::kind::uint, {}};
    r.u = v;
    return r;
}
inline value make_value(char v) {
    // Plain char is unsigned on ARM, and the host tests are built to match.
    return make_value(static_cast<unsigned long long>(static_cast<unsigned char>(v)));
}
inline value make_value(signed char v) { return make_value(static_cast<long long>(v)); }
inline value make_value(short v) { return make_value(static_cast<long long>(v)); }
inline value make_value(int v) { return make_value(static_cast<long long>(v)); }
inline value make_value(long v) { return make_value(static_cast<long long>(v)); }
inline value make_value(unsigned char v) { return make_value(static_cast<unsigned long long>(v)); }
inline value make_value(unsigned short v) { return make_value(static_cast<unsigned long long>(v)); }
inline value make_value(unsigned v) { return make_value(static_cast<unsigned long long>(v)); }
inline value make_value(unsigned long v) { return make_value(static_cast<unsigned long long>(v)); }
inline value make_value(decltype(nullptr)) {
    value r{value::kind::ptr, {}};
    r.u = 0;
    return r;
}
template <class T>
inline value make_value(T* p) {
    value r{value::kind::ptr, {}};
    r.u = reinterpret_cast<uintptr_t>(p);
    return r;
}
template <class T>
    requires __is_enum(T)
inline value make_value(T v) {
    return make_value(static_cast<__underlying_type(T)>(v));
}

void fail_cmp(const char* file, int line, const char* ea, const char* op, const char* eb, value a,
              value b);
void fail_bool(const char* file, int line, const char* expr, bool expected);
bool check_str(bool want_equal, const char* a, const char* b, const char* ea, const char* eb,
               const char* file, int line);
bool check_mem(const void* a, const void* b, size_t len, const char* ea, const char* eb,
               const char* elen, const char* file, int line);

template <class A, class B, class Op>
inline bool check_cmp(const A& a, const B& b, Op op, const char* ea, const char* ops,
                      const char* eb, const char* file, int line) {
    if (op(a, b)) return true;
    fail_cmp(file, line, ea, ops, eb, make_value(a), make_value(b));
    return false;
}

}  // namespace ktest_detail

// Longest "suite.name" plus its NUL, checked where a test is defined.
#define KTEST_NAME_MAX 128

#define KTEST_AT(suite, name, point)                                                      \
    static_assert(sizeof(#suite) + sizeof(#name) <= KTEST_NAME_MAX, "test name too long"); \
    static void ktest_fn_##suite##_##name(void);                                          \
    static const struct ktest ktest_##suite##_##name = {                                  \
        #suite, #name, ktest_fn_##suite##_##name, (point), __FILE__, __LINE__};           \
    __link_set_add_rodata(ktests, ktest_##suite##_##name);                                \
    static void ktest_fn_##suite##_##name(void)

#define KTEST(suite, name) KTEST_AT(suite, name, KTEST_POINT_EARLY)
#define KTEST_TARGET(suite, name) KTEST_AT(suite, name, KTEST_POINT_EARLY)

#define KTEST_CMP_(a, b, op, on_fail)                                                        \
    do {                                                                                     \
        if (!::ktest_detail::check_cmp(                                                      \
                (a), (b), [](const auto& ktx_, const auto& kty_) { return ktx_ op kty_; }, #a, \
                #op, #b, __FILE__, __LINE__)) {                                              \
            on_fail;                                                                         \
        }                                                                                    \
    } while (0)

#define KTEST_BOOL_(c, want, on_fail)                                   \
    do {                                                                \
        if (static_cast<bool>(c) != (want)) {                           \
            ::ktest_detail::fail_bool(__FILE__, __LINE__, #c, (want));  \
            on_fail;                                                    \
        }                                                               \
    } while (0)

#define KTEST_STR_(eq, a, b, on_fail)                                                   \
    do {                                                                                \
        if (!::ktest_detail::check_str((eq), (a), (b), #a, #b, __FILE__, __LINE__)) {   \
            on_fail;                                                                    \
        }                                                                               \
    } while (0)

#define KTEST_MEM_(a, b, len, on_fail)                                                          \
    do {                                                                                        \
        if (!::ktest_detail::check_mem((a), (b), (len), #a, #b, #len, __FILE__, __LINE__)) {    \
            on_fail;                                                                            \
        }                                                                                       \
    } while (0)

#define KT_EXPECT_EQ(a, b) KTEST_CMP_(a, b, ==, (void)0)
#define KT_EXPECT_NE(a, b) KTEST_CMP_(a, b, !=, (void)0)
#define KT_EXPECT_LT(a, b) KTEST_CMP_(a, b, <, (void)0)
#define KT_EXPECT_LE(a, b) KTEST_CMP_(a, b, <=, (void)0)
#define KT_EXPECT_GT(a, b) KTEST_CMP_(a, b, >, (void)0)
#define KT_EXPECT_GE(a, b) KTEST_CMP_(a, b, >=, (void)0)
#define KT_EXPECT_TRUE(c) KTEST_BOOL_(c, true, (void)0)
#define KT_EXPECT_FALSE(c) KTEST_BOOL_(c, false, (void)0)
#define KT_EXPECT_STREQ(a, b) KTEST_STR_(true, a, b, (void)0)
#define KT_EXPECT_STRNE(a, b) KTEST_STR_(false, a, b, (void)0)
#define KT_EXPECT_MEMEQ(a, b, len) KTEST_MEM_(a, b, len, (void)0)

#define KT_ASSERT_EQ(a, b) KTEST_CMP_(a, b, ==, return)
#define KT_ASSERT_NE(a, b) KTEST_CMP_(a, b, !=, return)
#define KT_ASSERT_LT(a, b) KTEST_CMP_(a, b, <, return)
#define KT_ASSERT_LE(a, b) KTEST_CMP_(a, b, <=, return)
#define KT_ASSERT_GT(a, b) KTEST_CMP_(a, b, >, return)
#define KT_ASSERT_GE(a, b) KTEST_CMP_(a, b, >=, return)
#define KT_ASSERT_TRUE(c) KTEST_BOOL_(c, true, return)
#define KT_ASSERT_FALSE(c) KTEST_BOOL_(c, false, return)
#define KT_ASSERT_STREQ(a, b) KTEST_STR_(true, a, b, return)
#define KT_ASSERT_STRNE(a, b) KTEST_STR_(false, a, b, return)
#define KT_ASSERT_MEMEQ(a, b, len) KTEST_MEM_(a, b, len, return)
