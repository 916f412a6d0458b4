// The memory commands' printers that other parts of the debugger use.
#pragma once

#include "ddb/db_lex.h"

// loc as a function symbol and offset, ":\t", and the instruction there
// disassembled (no newline).
void db_print_loc_and_inst(db_addr_t loc);
