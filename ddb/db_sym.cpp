// The debugger's symbols: every name and address goes through the kernel
// symbol service, which holds the kernel's own table ("sorvik") and those
// of modules.  Nothing here sleeps; the lookups take no lock, as the rest
// of the system is stopped while the debugger runs.

#include "ddb/db_sym.h"

#include <machine/db_machdep.h>

#include "ddb/db_demangle.h"
#include "ddb/db_output.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ksyms.h"
#include "sys/malloc.h"
#include "sys/systm.h"

int db_maxoff = 0x100000;

namespace {

// Longest name db_value_of_name takes, with its NUL.
constexpr size_t kNameSize = 128;

// Splits "table:symbol" in place: *tablep is the table's name, or null
// when the text names no table.
char* split_table(char* text, const char** tablep) {
    char* colon = text;
    while (*colon != ':' && *colon != '\0') colon++;
    if (*colon == '\0') {
        *tablep = nullptr;
        return text;
    }
    *colon = '\0';
    *tablep = text;
    return colon + 1;
}

// The symbol db_printsym and db_symstr name address by, with its table
// and offset; false when the address is to print as a number.
bool printable(db_expr_t address, int strategy, const char** tablep, const char** namep, db_expr_t* offp) {
    unsigned long value = 0;
    const auto addr = static_cast<db_addr_t>(address);
    if (ksyms_getnearest(tablep, namep, &value, addr, strategy | DB_STGY_NEAR) != 0) return false;
    if (value == 0) return false;
    const db_addr_t off = addr - static_cast<db_addr_t>(value);
    if (off >= static_cast<db_addr_t>(db_maxoff)) return false;
    *offp = static_cast<db_expr_t>(off);
    return true;
}

// The name as a reader knows it, in buf when it had to be demangled.
const char* readable(const char* name, char* buf, size_t buflen) {
    return db_demangle(name, buf, buflen) ? buf : name;
}

}  // namespace

void ddb_init(int symsize, void* vss, void* vse) { ksyms_addsyms_elf(symsize, vss, vse); }

bool db_value_of_name(const char* name, db_expr_t* valuep) {
    char buf[kNameSize];
    if (libkern::strlcpy(buf, name, sizeof buf) >= sizeof buf) return false;
    const char* table = nullptr;
    const char* sym = split_table(buf, &table);
    unsigned long value = 0;
    if (ksyms_getval_unlocked(table, sym, &value, KSYMS_EXTERN) != 0 &&
        ksyms_getval_unlocked(table, sym, &value, KSYMS_ANY_TYPE) != 0)
        return false;
    *valuep = static_cast<db_expr_t>(value);
    return true;
}

// The value comes with the symbol found, not from its name: a static name
// may be in the table more than once.
db_sym_t db_search_symbol(db_addr_t addr, int strategy, db_expr_t* offp) {
    unsigned long value = 0;
    if (ksyms_getnearest(nullptr, nullptr, &value, addr, strategy) != 0) {
        *offp = 0;
        return DB_SYM_NULL;
    }
    *offp = static_cast<db_expr_t>(addr - static_cast<db_addr_t>(value));
    return static_cast<db_sym_t>(value);
}

void db_symbol_values(db_sym_t sym, const char** namep, db_expr_t* valuep) {
    const char* name = nullptr;
    if (sym == DB_SYM_NULL || ksyms_getname(nullptr, &name, sym, DB_STGY_ANY | DB_STGY_XTRN) != 0) {
        *namep = nullptr;
        return;
    }
    *namep = name;
    if (valuep != nullptr) *valuep = static_cast<db_expr_t>(sym);
}

void db_printsym(db_expr_t addr, int strategy, void (*pr)(const char* fmt, ...)) {
    const char *table = nullptr, *name = nullptr;
    db_expr_t off = 0;
    if (!printable(addr, strategy, &table, &name, &off)) {
        pr("%s", db_num_to_str(addr));
        return;
    }
    char demangled[kNameSize];
    pr("%s:%s", table, readable(name, demangled, sizeof demangled));
    if (off != 0) {
        char buf[24];
        pr("+%s", db_format_radix(buf, sizeof buf, static_cast<uint32_t>(off), true));
    }
}

void db_symstr(char* buf, size_t buflen, db_expr_t addr, int strategy) {
    if (buflen == 0) return;
    const char *table = nullptr, *name = nullptr;
    db_expr_t off = 0;
    if (!printable(addr, strategy, &table, &name, &off)) {
        libkern::strlcpy(buf, db_num_to_str(addr), buflen);
        return;
    }
    char demangled[kNameSize];
    kern::snprintf(buf, buflen, "%s:%s", table, readable(name, demangled, sizeof demangled));
    if (off == 0) return;
    const size_t used = libkern::strlen(buf);
    if (used + 1 >= buflen) return;
    char num[24];
    kern::snprintf(buf + used, buflen - used, "+%s", db_format_radix(num, sizeof num, static_cast<uint32_t>(off), true));
}

void db_sifting(char* symstr, int mode) {
    const char* table = nullptr;
    const char* text = split_table(symstr, &table);
    if (ksyms_sift(table, text, mode) == ENODEV) db_error("invalid symbol table name");
    db_printf("\n");
}

// Declared in ddb/db_command.h, which does not go with sys/ksyms.h yet
// (its db_show_callout has C++ linkage, sys/callout.h's C).
void db_sifting_cmd(db_expr_t, bool, db_expr_t, const char*) {
    int mode = 0;
    int t = db_read_token();
    if (t == tSLASH) {
        t = db_read_token();
        if (t != tIDENT || libkern::strcmp(db_tok_string, "F") != 0) {
            db_printf("Bad modifier\n");
            db_flush_lex();
            return;
        }
        mode = 'F';
        t = db_read_token();
    }
    if (t != tIDENT) {
        db_printf("Bad argument (non-string)\n");
        db_flush_lex();
        return;
    }
    db_sifting(db_tok_string, mode);
}

bool db_eqname(const char* src, const char* dst, int c) {
    if (libkern::strcmp(src, dst) == 0) return true;
    return src[0] == c && c != '\0' && libkern::strcmp(src + 1, dst) == 0;
}

bool db_sym_numargs(db_sym_t, int*, char**) { return false; }

// The kernel has no memory types: the debugger's blocks are plain
// kern_malloc blocks, taken without sleeping.
void* db_alloc(size_t size) { return kern_malloc(size, M_NONBLOCK); }

void* db_zalloc(size_t size) { return kern_malloc(size, M_NONBLOCK | M_ZEROFILL); }

void db_free(void* p, size_t) { kern_free(p); }
