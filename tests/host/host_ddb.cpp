// The host machine's debugger memory access: the machine layer's checked
// copies need the board's page tables, so host programs that do not link
// it (or a fake of their own) read directly.
#include <stddef.h>

#include <machine/types.h>

#include "ddb/db_access.h"

__attribute__((weak)) void db_read_bytes(vaddr_t address, size_t size, char* data) {
    const volatile char* src = reinterpret_cast<const volatile char*>(address);
    for (size_t i = 0; i < size; i++) data[i] = src[i];
}
