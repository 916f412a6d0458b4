// Instruction cost of the debugger's nearest-symbol search over the
// image's own table, profiled by tools/bench-kernel.sh
// (bench_db_search_symbol; the target is at most 16 per symbol of the
// table, whose size the case prints).

#include <machine/param.h>

#include "ddb/db_sym.h"
#include "sys/ksyms.h"
#include "sys/ktest.h"
#include "sys/systm.h"

extern char etext[];

namespace {

constexpr int kRounds = 64;
volatile db_sym_t g_sym;

}  // namespace

extern "C" __attribute__((noinline)) db_sym_t bench_db_search_symbol(db_addr_t addr) {
    db_expr_t off = 0;
    return db_search_symbol(addr, DB_STGY_ANY, &off);
}

KTEST(bench, db_search_symbol) {
    KT_ASSERT_TRUE(ksyms_loaded);
    const int n = kernel_symtab.sd_symsize / static_cast<int>(sizeof(Elf32_Sym));
    printf("# db_search_symbol symbols %d\n", n);
    // Addresses spread over the text, each after some symbol.
    const db_addr_t start = KERNEL_BASE + 0x100;
    const auto end = reinterpret_cast<db_addr_t>(etext);
    int found = 0;
    for (int i = 0; i < kRounds; i++) {
        const db_addr_t a = start + (end - start) / kRounds * static_cast<db_addr_t>(i);
        g_sym = bench_db_search_symbol(a);
        if (g_sym != DB_SYM_NULL) found++;
    }
    KT_EXPECT_EQ(found, kRounds);
}
