// Stand-ins for what the debugger's memory commands and variables take
// from its parts not built yet: the machine layer's saved registers,
// address check and writer, the symbol lookups and the command loop's
// settings.  Weak, so the owners' definitions replace them.

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_sym.h"
#include "sys/cdefs.h"

#include <machine/db_machdep.h>

// stand-in: debugger machine layer.  The saved register set, zero until an
// entry fills it (nothing enters while the entry is a stand-in).
__attribute__((weak)) db_regs_t ddb_regs;

// stand-in: debugger machine layer.  Every address counts as mapped.
__attribute__((weak)) bool db_validate_address(vaddr_t) { return false; }

// stand-in: debugger machine layer.  Copies without checking the address
// or opening write-protected text; nothing enters the debugger yet.
__attribute__((weak)) void db_write_bytes(vaddr_t address, size_t size, const char* data) {
    volatile char* dst = reinterpret_cast<volatile char*>(address);
    for (size_t i = 0; i < size; i++) dst[i] = data[i];
}

// stand-in: debugger symbols.  The largest offset printed as symbol+offset,
// and no symbol near any address.
__attribute__((weak)) int db_maxoff = 0x100000;
__attribute__((weak)) db_sym_t db_search_symbol(db_addr_t, int, db_expr_t* offp) {
    *offp = 0;
    return DB_SYM_NULL;
}
__attribute__((weak)) void db_symbol_values(db_sym_t, const char** namep, db_expr_t* valuep) {
    *namep = nullptr;
    if (valuep != nullptr) *valuep = 0;
}

// stand-in: debugger.  The panic behaviour (enter) and the on-enter
// commands (none) the settings and the "ddb" nodes reach.
__attribute__((weak)) int db_onpanic = 1;
__attribute__((weak)) char db_cmd_on_enter[DB_CMD_ON_ENTER_SIZE];
