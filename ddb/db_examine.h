// Printing memory for the debugger.
#pragma once

#include "ddb/db_lex.h"

// The location as a function symbol, ":\t", and the instruction there.
void db_print_loc_and_inst(db_addr_t loc);
