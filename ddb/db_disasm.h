// The ARM instruction disassembler: one instruction per call, printed
// through an interface record so that the debugger, a plain console dump
// and the host tests share one decoder.
#pragma once

#include <machine/types.h>

#include "sys/cdefs.h"

// How the decoder reads code and prints.  Slot order is fixed.
struct disasm_interface {
    u_int (*di_readword)(vaddr_t address);
    void (*di_printaddr)(vaddr_t address);
    void (*di_printf)(const char* fmt, ...) __printflike(1, 2);
};

// Through the debugger: checked reads, symbolic addresses, db_printf.
extern const disasm_interface db_disasm_interface;
u_int db_disasm_read_word(vaddr_t address);
void db_disasm_printaddr(vaddr_t address);

// Prints the instruction at address and returns the next address.  The
// alternate-form flag is accepted for the callers' sake and changes nothing.
vaddr_t disasm(const disasm_interface* di, vaddr_t address, int altfmt);
vaddr_t db_disasm(vaddr_t address, bool altfmt);
// The same straight from memory onto the console.
vaddr_t disassemble(vaddr_t address);
