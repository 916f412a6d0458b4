// The debugger's variables ("$name").
#pragma once

#include "ddb/db_lex.h"

// Reads a variable name from the lexer and its value into *valuep; an
// unknown name ends the command with "Unknown variable\n".
bool db_get_variable(db_expr_t* valuep);
