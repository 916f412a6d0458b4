// The checked reader and the symbol-word readers of the inspection
// commands' host tests, over the fake kernel memory of db_insp_fixture.h.

#include "ddb/tests/db_insp_fixture.h"

void db_read_bytes(vaddr_t addr, size_t size, char* data) {
    // As the machine layer does: the message, and nothing copied.
    if (!insp::is_readable(addr, size)) {
        db_printf("address %p is invalid\n", reinterpret_cast<void*>(addr));
        return;
    }
    memcpy(data, reinterpret_cast<const void*>(addr), size);
}

namespace {

uintptr_t symbol_word(const char* reader, const char* name) {
    auto it = insp::symbols.find(name);
    if (it == insp::symbols.end()) {
        db_printf("%s: cannot find `%s'\n", reader, name);
        db_error(nullptr);
    }
    return it->second;
}

}  // namespace

void* db_read_ptr(const char* name) {
    void* p = nullptr;
    memcpy(&p, reinterpret_cast<const void*>(symbol_word("db_read_ptr", name)), sizeof p);
    return p;
}

int db_read_int(const char* name) {
    int v = 0;
    memcpy(&v, reinterpret_cast<const void*>(symbol_word("db_read_int", name)), sizeof v);
    return v;
}

// The value readers the expression evaluator and the other commands call,
// over the same reader (the real ones share a file with the symbol words).
db_expr_t db_get_value(db_addr_t addr, size_t size, bool is_signed) {
    unsigned char b[4] = {};
    db_read_bytes(addr, size, reinterpret_cast<char*>(b));
    uint32_t v = 0;
    for (size_t i = size; i-- > 0;) v = (v << 8) | b[i];
    if (is_signed && size < 4 && (v >> (8 * size - 1)) != 0) v |= ~0u << (8 * size);
    return static_cast<db_expr_t>(v);
}
void db_put_value(db_addr_t, size_t, db_expr_t) {}
