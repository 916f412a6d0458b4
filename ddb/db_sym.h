// The debugger's symbol lookups, over the kernel symbol service.
#pragma once

#include "ddb/db_lex.h"

// The value of the symbol called name (global symbols before local ones;
// "table:symbol" searches that table only); false when none has it.
bool db_value_of_name(const char* name, db_expr_t* valuep);
