// Stand-ins for what run control takes from the debugger parts not built
// yet: the command loop's end flag, value stores, the location line and
// the machine layer's branch decoding.  Weak, so the owners' definitions
// replace them.

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_examine.h"
#include "ddb/db_sym.h"
#include "sys/systm.h"

#include <machine/db_machdep.h>

// stand-in: debugger.  The command loop's end flag, not yet read by one.
__attribute__((weak)) bool db_cmd_loop_done;

// stand-in: debugger.  Stores nothing; the debugger cannot be entered
// while its own stand-ins hold, so no breakpoint is ever written.
__attribute__((weak)) void db_put_value(db_addr_t, size_t, db_expr_t) {}

// stand-in: debugger.  The location alone, without the instruction.
__attribute__((weak)) void db_print_loc_and_inst(db_addr_t loc) {
    db_printsym(static_cast<db_expr_t>(loc), DB_STGY_PROC, db_printf);
    db_printf(":\t");
}

// stand-in: debugger machine layer.  No branch is decoded yet; nothing
// steps while the debugger cannot be entered.
__attribute__((weak)) db_addr_t branch_taken(u_int, db_addr_t, db_regs_t*) { panic("branch_taken: botch"); }
