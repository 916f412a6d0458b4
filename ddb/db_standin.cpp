// Stand-ins for debugger services the disassembler calls.  Weak, so the
// owners' definitions replace them; this file goes when both land.

#include "ddb/db_standin.h"

// stand-in: debugger symbols.  No symbol table is searched yet: every
// address prints as a number.
__attribute__((weak)) void db_printsym(db_expr_t address, int, void (*pr)(const char* fmt, ...)) {
    pr("0x%lx", static_cast<unsigned long>(static_cast<db_addr_t>(address)));
}

// stand-in: debugger machine layer.  Nothing is validated yet; the
// debugger cannot be entered while this stands in.
__attribute__((weak)) void db_read_bytes(vaddr_t address, size_t size, char* data) {
    const volatile char* src = reinterpret_cast<const volatile char*>(address);
    for (size_t i = 0; i < size; i++) data[i] = src[i];
}
