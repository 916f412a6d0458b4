// The debugger's variables ("$name"): its settings, then the saved
// registers.
#pragma once

#include "ddb/db_lex.h"

struct db_variable;
#define DB_VAR_GET 0
#define DB_VAR_SET 1
// Reads (op DB_VAR_GET) or writes *valuep for a variable with an accessor.
typedef int db_varfcn_t(const struct db_variable* vp, db_expr_t* valuep, int op);

struct db_variable {
    const char* name;
    int* valuep;         // the 32-bit word, or where the accessor finds it
    db_varfcn_t* fcn;    // null: the word at valuep is the value
    const char* modif;
};

// The register variables of the machine layer.
extern const struct db_variable db_regs[];
extern const struct db_variable* const db_eregs;

// Reads a variable name from the lexer and its value into *valuep; an
// unknown name ends the command with "Unknown variable\n".
bool db_get_variable(db_expr_t* valuep);
bool db_set_variable(db_expr_t value);
bool db_find_variable(const struct db_variable** varp);
void db_read_variable(const struct db_variable* vp, db_expr_t* valuep);
void db_write_variable(const struct db_variable* vp, db_expr_t* valuep);
db_varfcn_t db_rw_internal_variable;
