// Stand-ins for the symbol-word readers the inspection commands use.
// Weak, so the owner's definitions replace them.

#include "ddb/db_access.h"
#include "ddb/db_sym.h"
#include "sys/systm.h"

namespace {

// The symbol's value, or the reader's message and the end of the command.
db_addr_t symbol_address(const char* reader, const char* name) {
    db_expr_t value = 0;
    if (!db_value_of_name(name, &value)) {
        db_printf("%s: cannot find `%s'\n", reader, name);
        db_error(nullptr);
    }
    return static_cast<db_addr_t>(value);
}

}  // namespace

// stand-in: debugger memory access.  The word at the symbol through the
// machine layer's checked copy.
__attribute__((weak)) void* db_read_ptr(const char* name) {
    void* p = nullptr;
    db_read_bytes(symbol_address("db_read_ptr", name), sizeof p, reinterpret_cast<char*>(&p));
    return p;
}

// stand-in: debugger memory access.
__attribute__((weak)) int db_read_int(const char* name) {
    int v = 0;
    db_read_bytes(symbol_address("db_read_int", name), sizeof v, reinterpret_cast<char*>(&v));
    return v;
}
