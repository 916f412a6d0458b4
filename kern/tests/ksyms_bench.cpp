// Instruction costs of the symbol lookups over the board tests' table: a
// global by name (bisection) and a name by address (a walk of the table).
// Profiled by name by tools/bench-kernel.sh.

#include "kern/tests/ksyms_test_table.h"
#include "sys/ktest.h"

namespace {

constexpr int kRounds = 200;
volatile unsigned long g_value;
const char* volatile g_name;

}  // namespace

extern "C" {

__attribute__((noinline)) void bench_ksyms_getval(void) {
    unsigned long v = 0;
    (void)ksyms_getval(nullptr, "put_hex", &v, KSYMS_EXTERN);
    g_value = v;
}

__attribute__((noinline)) void bench_ksyms_getname(uintptr_t addr) {
    const char *mod = nullptr, *sym = nullptr;
    (void)ksyms_getname(&mod, &sym, addr, 0);
    g_name = sym;
}

}  // extern "C"

KTEST(bench, ksyms_lookups) {
    ksyms_test::table_scope table;
    for (int i = 0; i < kRounds; i++) bench_ksyms_getval();
    KT_ASSERT_NE(g_value, 0ul);
    for (int i = 0; i < kRounds; i++) bench_ksyms_getname(g_value + 4);
    KT_EXPECT_STREQ(g_name, "put_hex");
}
