// The debugger's expressions on the board: db_error's return through the
// kernel's setjmp/longjmp to a recovery point, and the deepest nesting the
// evaluator allows, on a kernel thread's stack.  The console layer ends
// each line with CR LF.

#include <machine/setjmp.h>

#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_output.h"
#include "ddb/tests/db_board_console.h"
#include "sys/cons.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

using db_board::seen;

db_expr_t value;

// 1: the expression was whole; 0: db_error came back.
int evaluate(const char* text, size_t len) {
    db_flush_lex();
    db_set_line(text, text + len);
    value = 0;
    volatile int whole = 0;
    (void)db_board::run_recording([&] { whole = db_expression(&value) && db_read_token() == tEOL; });
    return whole;
}

}  // namespace

KTEST(ddb, errors_return_to_the_recovery_point) {
    int radix = db_radix;
    int pos = db_output_position, nonspace = db_last_non_space, lines = db_output_line;
    db_radix = 16;
    db_output_position = db_last_non_space = db_output_line = 0;

    static const char ok[] = "(0x80000000 >> 0t31) + 7 # 4 - -7 / 2";
    KT_EXPECT_EQ(evaluate(ok, sizeof ok - 1), 1);
    KT_EXPECT_EQ(value, 12);
    KT_EXPECT_STREQ(seen, "");

    static const char bad[] = "2 * -3";
    KT_EXPECT_EQ(evaluate(bad, sizeof bad - 1), 0);
    KT_EXPECT_STREQ(seen, "Syntax error\r\n");
    static const char zero[] = "1 % (2 - 2)";
    KT_EXPECT_EQ(evaluate(zero, sizeof zero - 1), 0);
    KT_EXPECT_STREQ(seen, "Divide by 0\r\n");

    // Twenty levels of brackets and signs, then one more.
    static char deep[64];
    size_t n = 0;
    for (int i = 0; i < 10; i++) deep[n++] = '(';
    for (int i = 0; i < 10; i++) deep[n++] = '-';
    deep[n++] = '9';
    for (int i = 0; i < 10; i++) deep[n++] = ')';
    KT_EXPECT_EQ(evaluate(deep, n), 1);
    KT_EXPECT_EQ(value, 9);
    static const char deeper[] = "(((((((((((-------------------------5))))))))))))";
    KT_EXPECT_EQ(evaluate(deeper, sizeof deeper - 1), 0);
    KT_EXPECT_STREQ(seen, "Syntax error\r\n");
    // And the evaluator is whole again afterwards.
    KT_EXPECT_EQ(evaluate(deep, n), 1);

    db_radix = radix;
    db_output_position = pos;
    db_last_non_space = nonspace;
    db_output_line = lines;
}
