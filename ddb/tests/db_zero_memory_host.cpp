// Memory for the lexer's tests: every byte the debugger reads is zero, so
// "*" in an expression reads no host address.  Wrapped at link time (see
// the program's link options), whichever machine layer is linked.

#include <stddef.h>
#include <string.h>

#include <machine/types.h>

void zero_read_bytes(vaddr_t, size_t size, char* data) __asm__("__wrap__Z13db_read_bytesmmPc");
void zero_read_bytes(vaddr_t, size_t size, char* data) { memset(data, 0, size); }
