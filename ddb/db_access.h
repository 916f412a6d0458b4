// Reading and writing kernel memory for the debugger.
#pragma once

#include <stddef.h>

#include "ddb/db_lex.h"

// size (1 to 4) bytes at addr, little-endian; sign-extended when is_signed.
db_expr_t db_get_value(db_addr_t addr, size_t size, bool is_signed);
