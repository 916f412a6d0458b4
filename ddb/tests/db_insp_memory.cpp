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
