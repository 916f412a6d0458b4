// The debugger's symbols, over the kernel symbol service: name lookup,
// the nearest symbol to an address, symbol+offset printing, sifting, and
// allocation that never sleeps.
#pragma once

#include <stddef.h>

#include <machine/types.h>

#include "ddb/db_lex.h"
#include "sys/cdefs.h"

// A symbol is its value; 0 is none.
typedef db_addr_t db_sym_t;
#define DB_SYM_NULL ((db_sym_t)0)

// Lookup strategies.
#define DB_STGY_NEAR 0x01  // nearest at or below (the printers add it)
#define DB_STGY_XTRN 0x02  // exactly the address
#define DB_STGY_PROC 0x40  // functions only
#define DB_STGY_ANY 0x80   // any type

// An address more than this past its nearest symbol prints as a number.
extern int db_maxoff;

// The value of the symbol called name (global symbols before local ones;
// "table:symbol" searches that table only); false when none has it.
bool db_value_of_name(const char* name, db_expr_t* valuep);
db_sym_t db_search_symbol(db_addr_t addr, int strategy, db_expr_t* offp);
void db_symbol_values(db_sym_t sym, const char** namep, db_expr_t* valuep);
// Prints address as table:symbol+offset, or as a number.
void db_printsym(db_expr_t addr, int strategy, void (*pr)(const char* fmt, ...) __printflike(1, 2));
void db_symstr(char* buf, size_t buflen, db_expr_t addr, int strategy);
void db_sifting(char* symstr, int mode);
bool db_eqname(const char* src, const char* dst, int c);
bool db_sym_numargs(db_sym_t sym, int* nargp, char** argnames);

void* db_alloc(size_t size);
void* db_zalloc(size_t size);
void db_free(void* p, size_t size);
