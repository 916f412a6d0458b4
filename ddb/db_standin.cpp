// Stand-in for the checked memory read the disassembler calls.  Weak, so
// the owner's definition replaces it; this file goes when it lands.

#include "ddb/db_standin.h"

// stand-in: debugger machine layer.  Nothing is validated yet; the
// debugger cannot be entered while this stands in.
__attribute__((weak)) void db_read_bytes(vaddr_t address, size_t size, char* data) {
    const volatile char* src = reinterpret_cast<const volatile char*>(address);
    for (size_t i = 0; i < size; i++) data[i] = src[i];
}
