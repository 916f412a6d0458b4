// Values in kernel memory for the debugger, over the machine layer's
// checked byte copies.  Little-endian, as the SA-110 runs.

#include "ddb/db_access.h"

#include "ddb/db_sym.h"
#include "sys/systm.h"

namespace {

// The bits to OR in when a value of that size is negative (index 0 unused).
constexpr uint32_t kSignMask[4] = {0, 0xFFFFFF80u, 0xFFFF8000u, 0xFF800000u};

// The word at a kernel symbol; an unknown name ends the command.
uint32_t read_symbol_word(const char* name, const char* who) {
    db_expr_t value;
    if (!db_value_of_name(name, &value)) {
        db_printf("%s: cannot find `%s'\n", who, name);
        db_error(nullptr);
    }
    return static_cast<uint32_t>(db_get_value(static_cast<db_addr_t>(value), 4, false));
}

}  // namespace

db_expr_t db_get_value(db_addr_t addr, size_t size, bool is_signed) {
    if (size > 4) size = 4;
    // An unreadable byte leaves its slot as it was: zero, not stack garbage.
    unsigned char data[4] = {};
    db_read_bytes(addr, size, reinterpret_cast<char*>(data));
    uint32_t value = 0;
    for (size_t i = size; i > 0; i--) value = value << 8 | data[i - 1];
    if (is_signed && size >= 1 && size <= 3 && (value & (1u << (8 * size - 1))) != 0) value |= kSignMask[size];
    return static_cast<db_expr_t>(value);
}

void db_put_value(db_addr_t addr, size_t size, db_expr_t value) {
    if (size > 4) size = 4;
    char data[4];
    uint32_t v = static_cast<uint32_t>(value);
    for (size_t i = 0; i < size; i++, v >>= 8) data[i] = static_cast<char>(v & 0xFF);
    db_write_bytes(addr, size, data);
}

void* db_read_ptr(const char* name) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(read_symbol_word(name, "db_read_ptr")));
}

int db_read_int(const char* name) { return static_cast<int>(read_symbol_word(name, "db_read_int")); }
