// Stand-ins for what the lexer and the expression evaluator take from the
// parts of the debugger not built yet: the variables and memory access.
// Weak, so the owner's definitions replace them.

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_variables.h"

// stand-in: debugger.  The radix variable, at its default.
__attribute__((weak)) int db_radix = 16;

// stand-in: debugger.  No variables: every name is unknown.
__attribute__((weak)) bool db_get_variable(db_expr_t*) {
    (void)db_read_token();
    db_error("Unknown variable\n");
}

// stand-in: debugger.  Memory reads as zero until the memory access exists.
__attribute__((weak)) db_expr_t db_get_value(db_addr_t, size_t, bool) { return 0; }
