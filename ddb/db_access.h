// Reading and writing kernel memory for the debugger: values over the
// machine layer's checked byte copies.
#pragma once

#include <stddef.h>

#include <machine/types.h>

#include "ddb/db_lex.h"

// size (1 to 4) bytes at addr, little-endian; sign-extended when is_signed.
db_expr_t db_get_value(db_addr_t addr, size_t size, bool is_signed);
// Stores value's low size bytes at addr, little-endian.
void db_put_value(db_addr_t addr, size_t size, db_expr_t value);
// The word stored at a kernel symbol; an unknown name ends the command.
void* db_read_ptr(const char* name);
int db_read_int(const char* name);

// The machine layer: copies that validate every address first ("address
// %p is invalid" and the copy stops), and writes that may go into kernel
// text.
void db_read_bytes(vaddr_t addr, size_t size, char* data);
void db_write_bytes(vaddr_t addr, size_t size, const char* data);
