// Stand-ins for what the lexer and the expression evaluator take from the
// parts of the debugger not built yet: the command loop's shared
// addresses and recovery point, the radix and symbol lookup.  Weak, so
// the owner's definitions replace them.

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "ddb/db_variables.h"

// stand-in: debugger.  The command loop's addresses start at 0, and no
// recovery point is set until it installs one.
__attribute__((weak)) db_addr_t db_dot;
__attribute__((weak)) db_addr_t db_last_addr;
__attribute__((weak)) db_addr_t db_prev;
__attribute__((weak)) db_addr_t db_next;
__attribute__((weak)) kjmpbuf_t* db_recover;

// stand-in: debugger.  The radix variable, at its default.
__attribute__((weak)) int db_radix = 16;

// stand-in: debugger.  No symbol tables: no name is a symbol.
__attribute__((weak)) bool db_value_of_name(const char*, db_expr_t*) { return false; }
