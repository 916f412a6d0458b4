// Examining memory: the formats of "x", "print" and "search", and the
// location-and-instruction line that stops and steps print.
#pragma once

#include "ddb/db_lex.h"

// Prints loc as a symbol, ":\t" and the instruction there (no newline).
void db_print_loc_and_inst(db_addr_t loc);
