// Stand-ins for what the command tables and the stop handler call from
// the parts of the debugger not built yet.  Weak, so each owner's
// definition replaces its stand-in.  A handler's stand-in does nothing;
// those of the commands that resume the machine leave the command loop,
// so the debugger can always be left.

#include "sys/cdefs.h"

#include <machine/db_machdep.h>

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_examine.h"
#include "ddb/db_sym.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#define DB_STANDIN_NOP(name) \
    __attribute__((weak)) void name(db_expr_t, bool, db_expr_t, const char*) {}

// stand-in: debugger memory commands.  No examining, printing, searching,
// writing or setting; stores do nothing; the stop location is printed as
// a number.
DB_STANDIN_NOP(db_examine_cmd)
DB_STANDIN_NOP(db_print_cmd)
DB_STANDIN_NOP(db_search_cmd)
DB_STANDIN_NOP(db_write_cmd)
DB_STANDIN_NOP(db_set_cmd)
DB_STANDIN_NOP(db_show_regs)
__attribute__((weak)) void db_print_loc_and_inst(db_addr_t loc) {
    db_printf("%#lx:\t", static_cast<unsigned long>(loc));
}
__attribute__((weak)) void db_put_value(db_addr_t, size_t, db_expr_t) {}

// stand-in: debugger symbols.  No sifting; allocation never sleeps.
DB_STANDIN_NOP(db_sifting_cmd)
__attribute__((weak)) void* db_zalloc(size_t size) { return kern_malloc(size, M_NONBLOCK | M_ZEROFILL); }
__attribute__((weak)) void db_free(void* p, size_t) { kern_free(p); }

// stand-in: debugger machine layer.  No trace, frame or fault; an empty
// register set; every address counts as mapped (nothing enters the
// debugger while the machine layer's stand-ins hold).
DB_STANDIN_NOP(db_stack_trace_cmd)
DB_STANDIN_NOP(db_show_frame_cmd)
DB_STANDIN_NOP(db_show_fault_cmd)
__attribute__((weak)) db_regs_t ddb_regs;
__attribute__((weak)) void db_stack_trace_print(db_expr_t, bool, db_expr_t, const char*,
                                                void (*)(const char*, ...)) {}
__attribute__((weak)) bool db_validate_address(vaddr_t) { return false; }
__attribute__((weak)) db_addr_t branch_taken(u_int, db_addr_t, db_regs_t*) { panic("branch_taken: botch"); }
