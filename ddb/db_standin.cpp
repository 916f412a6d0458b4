// Stand-in for the debugger service the disassembler calls.  Weak, so the
// owner's definition replaces it; this file goes when it lands.

#include "ddb/db_standin.h"

// stand-in: debugger symbols.  No symbol table is searched yet: every
// address prints as a number.
__attribute__((weak)) void db_printsym(db_expr_t address, int, void (*pr)(const char* fmt, ...)) {
    pr("0x%lx", static_cast<unsigned long>(static_cast<db_addr_t>(address)));
}
