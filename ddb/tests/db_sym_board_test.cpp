// The debugger's symbols on the board: the image's own table, handed over
// by start-up, names kernel text as nm names it and resolves names back.

#include <stdarg.h>

#include "sys/cdefs.h"

#include <machine/db_machdep.h>

#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "sys/ksyms.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

char printed[128];
size_t printed_len;

void record(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (printed_len < sizeof printed)
        printed_len += static_cast<size_t>(kern::vsnprintf(printed + printed_len, sizeof printed - printed_len, fmt, ap));
    va_end(ap);
}

const char* print(db_addr_t addr) {
    printed_len = 0;
    printed[0] = '\0';
    db_printsym(static_cast<db_expr_t>(addr), DB_STGY_PROC, record);
    return printed;
}

}  // namespace

// Longer than two instructions, so its address + 4 is still inside it.
extern "C" __attribute__((noinline)) int db_sym_board_probe(volatile int* p) {
    *p = *p + 1;
    return *p * 3;
}

KTEST(ddb_sym, the_images_own_table_names_its_text) {
    KT_ASSERT_TRUE(ksyms_loaded);
    const auto probe = reinterpret_cast<db_addr_t>(&db_sym_board_probe);
    const int saved_radix = db_radix;
    db_radix = 16;
    KT_EXPECT_STREQ(print(probe), "sorvik:db_sym_board_probe");
    KT_EXPECT_STREQ(print(probe + 4), "sorvik:db_sym_board_probe+0x4");
    db_radix = 10;
    KT_EXPECT_STREQ(print(probe + 4), "sorvik:db_sym_board_probe+4");
    db_radix = saved_radix;
    db_expr_t v = 0;
    KT_ASSERT_TRUE(db_value_of_name("sorvik:db_sym_board_probe", &v));
    KT_EXPECT_EQ(static_cast<db_addr_t>(v), probe);
    KT_ASSERT_TRUE(db_value_of_name("cpu_Debugger", &v));
    KT_EXPECT_EQ(static_cast<db_addr_t>(v), reinterpret_cast<db_addr_t>(&cpu_Debugger));
}
