// Declarations of the debugger services that the disassembler uses before
// their owners exist; the definitions are the weak stand-ins of
// db_standin.cpp.  The owners' headers replace this one.
#pragma once

#include <stddef.h>

#include <machine/types.h>

#include "sys/cdefs.h"

// stand-in: debugger symbols
// Symbol lookup strategies.
inline constexpr int DB_STGY_ANY = 0x80;
inline constexpr int DB_STGY_PROC = 0x40;
// Prints address as table:symbol+offset, or as a number.
void db_printsym(vaddr_t address, int strategy, void (*pr)(const char* fmt, ...) __printflike(1, 2));

// stand-in: debugger machine layer
// Copies size bytes at address into data, checking the address first.
void db_read_bytes(vaddr_t address, size_t size, char* data);
