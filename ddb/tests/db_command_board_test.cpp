// "call" on the board: eleven arguments reach the function through the
// processor's calling convention (four in registers, seven on the stack),
// its result prints in the radix, and an address outside the kernel is
// refused before anything is called.

#include <machine/setjmp.h>

#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_output.h"
#include "lib/libkern/libkern.h"
#include "ddb/tests/db_board_console.h"
#include "sys/cons.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

using db_board::seen;

db_expr_t got[11];
int calls;

__attribute__((noinline)) db_expr_t eleven(db_expr_t a, db_expr_t b, db_expr_t c, db_expr_t d, db_expr_t e,
                                           db_expr_t f, db_expr_t g, db_expr_t h, db_expr_t i, db_expr_t j,
                                           db_expr_t k) {
    const db_expr_t args[] = {a, b, c, d, e, f, g, h, i, j, k};
    for (int n = 0; n < 11; n++) got[n] = args[n];
    calls++;
    return a + b + c + d + e + f + g + h + i + j + k;
}

void run_line(const char* text) {
    static char line[DB_LINE_SIZE];
    kern::snprintf(line, sizeof line, "%s", text);
    db_flush_lex();
    db_set_line(line, line + strlen(line));
    db_board::drop_cr = true;
    (void)db_board::run_recording([] {
        const struct db_command* last = nullptr;
        db_command(&last);
    });
    db_board::drop_cr = false;
}

}  // namespace

KTEST(ddb, call_passes_eleven_arguments) {
    int radix = db_radix;
    int pos = db_output_position, nonspace = db_last_non_space, lines = db_output_line;
    db_radix = 16;
    db_output_position = db_last_non_space = db_output_line = 0;
    char line[DB_LINE_SIZE];

    calls = 0;
    kern::snprintf(line, sizeof line, "call %#lx(1,2,3,4,5,6,7,8,9,0t10,0t11)",
                   reinterpret_cast<unsigned long>(&eleven));
    run_line(line);
    KT_EXPECT_EQ(calls, 1);
    for (int n = 0; n < 11; n++) KT_EXPECT_EQ(got[n], n + 1);
    KT_EXPECT_STREQ(seen, "42\n");  // 66

    // "!" is "call"; missing arguments are 0.
    kern::snprintf(line, sizeof line, "! %#lx(-1)", reinterpret_cast<unsigned long>(&eleven));
    run_line(line);
    KT_EXPECT_EQ(calls, 2);
    KT_EXPECT_EQ(got[0], -1);
    KT_EXPECT_EQ(got[10], 0);
    KT_EXPECT_STREQ(seen, "ffffffff\n");

    // A user address and a misaligned one are never jumped to.
    run_line("call 0x10000(1)");
    KT_EXPECT_STREQ(seen, "Bad function\n");
    kern::snprintf(line, sizeof line, "call %#lx", reinterpret_cast<unsigned long>(&eleven) + 2);
    run_line(line);
    KT_EXPECT_STREQ(seen, "Bad function\n");
    KT_EXPECT_EQ(calls, 2);

    db_radix = radix;
    db_output_position = pos;
    db_last_non_space = nonspace;
    db_output_line = lines;
}
