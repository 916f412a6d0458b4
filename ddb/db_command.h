// The debugger's command loop: the addresses every command shares and the
// recovery point that errors return to.
#pragma once

#include <machine/setjmp.h>

#include "ddb/db_lex.h"

// The current address, the last one typed, the last one displayed and the
// one after that.
extern db_addr_t db_dot;
extern db_addr_t db_last_addr;
extern db_addr_t db_prev;
extern db_addr_t db_next;

// Where db_error returns to; null while no debugger command runs.
extern kjmpbuf_t* db_recover;
