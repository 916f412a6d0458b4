// The debugger's memory display: examine with its formats, print, search,
// the location-and-instruction line, and show registers.

#include "ddb/db_examine.h"

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_disasm.h"
#include "ddb/db_output.h"
#include "ddb/db_sym.h"
#include "ddb/db_variables.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"

#include <machine/db_machdep.h>

namespace {

// The last formats given; an examine or print without one repeats them.
char db_examine_format[DB_LINE_SIZE] = "x";
char db_print_format = 'x';

// Wide enough for a 64-bit value in octal with its sign and prefix.
constexpr size_t kNumBuf = 28;

// The step through uint32_t stops sign extension where long is 64 bits: -1 becomes 0xffffffff
// there, not sixteen f digits.
unsigned long as_unsigned(db_expr_t v) { return static_cast<unsigned long>(static_cast<uint32_t>(v)); }
long as_signed(db_expr_t v) { return static_cast<long>(v); }

bool printable(int c) { return c >= 32 && c <= 126; }

// Anything outside printable ASCII comes out as a backslash and three octal digits: a newline (10)
// prints as \012.
void print_char(int c) {
    if (printable(c))
        db_printf("%c", c);
    else
        db_printf("\\%03o", c & 0xFF);
}

// One "m" line: size-byte units from addr, further ones taken from the
// count, until 16 bytes are shown or the count is spent; hex in groups of
// four, tab padding, then the characters.  Returns the address after them.
db_addr_t examine_dump(db_addr_t addr, size_t size, db_expr_t& count) {
    unsigned char bytes[16];
    size_t n = 0;
    for (;;) {
        for (size_t i = 0; i < size && n < sizeof bytes; i++, n++)
            bytes[n] = static_cast<unsigned char>(db_get_value(addr + n, 1, false));
        // Fullness is tested first, so a full line never uses up a unit it did not read. The
        // caller has already taken one off for the first unit: with size 4 and a count of 10,
        // count arrives as 9 and leaves as 6, and the lines hold 4, 4 and 2 units.
        if (n >= sizeof bytes || count <= 0) break;
        count--;
    }
    for (size_t i = 0; i < n; i++) {
        db_printf("%02lx", static_cast<unsigned long>(bytes[i]));
        if (i % 4 == 3) db_printf(" ");
    }
    // A shorter line gets more tabs to make up for the missing hex: 4 bytes give 3, 16 give 0,
    // raised to 1. As n stays within 16, the unsigned subtraction cannot wrap.
    size_t tabs = 4 - n / 4;
    if (tabs < 1) tabs = 1;
    for (size_t i = 0; i < tabs; i++) db_printf("\t");
    for (size_t i = 0; i < n; i++) db_printf("%c", printable(bytes[i]) ? bytes[i] : '.');
    db_printf("\n");
    return addr + static_cast<db_addr_t>(n);
}

// Runs the whole format once per count, with addr carried from letter to letter and pass to pass.
// A count of 0 prints nothing and just sets db_next to addr.
void db_examine(db_addr_t addr, const char* fmt, db_expr_t count) {
    char buf[kNumBuf];
    while (--count >= 0) {
        // Size and width start afresh on every pass, so a size letter governs only the letters
        // after it in the same pass: "xbx" reads 4 bytes and then 1, each time round.
        size_t size = 4;
        int width = 12;
        for (const char* fp = fmt; *fp != '\0'; fp++) {
            // The label belongs to the start of an output line, not to a format letter. db_prev
            // thus ends as the address where the last labelled line began, which the expression
            // evaluator reads back as "..".
            if (db_print_position() == 0) {
                db_printsym(static_cast<db_expr_t>(addr), DB_STGY_ANY, db_printf);
                db_printf(":\t");
                db_prev = addr;
            }
            db_expr_t value;
            switch (*fp) {
            case 'b':
                size = 1;
                width = 4;
                break;
            case 'h':
                size = 2;
                width = 8;
                break;
            case 'l':
            case 'L':
                size = 4;
                width = 12;
                break;
            case 'r':
                value = db_get_value(addr, size, true);
                db_printf("%-*s", width, db_format_radix(buf, sizeof buf, value, false));
                addr += size;
                break;
            case 'x':
                value = db_get_value(addr, size, false);
                db_printf("%-*lx", width, as_unsigned(value));
                addr += size;
                break;
            case 'z':
                value = db_get_value(addr, size, true);
                db_printf("%-*s", width, db_format_hex(buf, sizeof buf, value, false));
                addr += size;
                break;
            case 'd':
                value = db_get_value(addr, size, true);
                db_printf("%-*ld", width, as_signed(value));
                addr += size;
                break;
            case 'u':
                value = db_get_value(addr, size, false);
                db_printf("%-*lu", width, as_unsigned(value));
                addr += size;
                break;
            case 'o':
                value = db_get_value(addr, size, false);
                db_printf("%-*lo", width, as_unsigned(value));
                addr += size;
                break;
            case 'a':
                db_printf("= 0x%lx\n", static_cast<unsigned long>(addr));
                break;
            case 'c':
                print_char(db_get_value(addr, 1, false));
                addr += 1;
                break;
            case 's':
                // An unreadable byte reads as 0, so a string into unmapped
                // memory ends there.
                for (;;) {
                    value = db_get_value(addr, 1, false);
                    // addr moves before the test, so it ends just past the NUL: "ab" at 0x1000
                    // leaves 0x1003, and a repeat count walks through strings stored back to back.
                    addr += 1;
                    if (value == 0) break;
                    print_char(value);
                }
                break;
            case 'm':
                // count goes by reference: the units the dump takes are units this loop no longer
                // repeats.
                addr = examine_dump(addr, size, count);
                break;
            case 'i':
                addr = static_cast<db_addr_t>(db_disasm(addr, false));
                break;
            case 'I':
                addr = static_cast<db_addr_t>(db_disasm(addr, true));
                break;
            default:
                break;
            }
            if (db_print_position() != 0) db_end_line();
        }
    }
    db_next = addr;
}

bool address_invalid(db_addr_t addr, size_t size) {
    return db_validate_address(addr) || db_validate_address(addr + static_cast<db_addr_t>(size) - 1);
}

// Search errors print and flush here rather than through db_error.
void search_error(const char* msg) {
    db_printf("%s", msg);
    db_flush_lex();
}

}  // namespace

// An empty modifier leaves the stored format as it was; a count of -1 stands for none given and
// becomes one pass.
void db_examine_cmd(db_expr_t addr, bool, db_expr_t count, const char* modif) {
    if (modif[0] != '\0') strlcpy(db_examine_format, modif, sizeof db_examine_format);
    if (count == -1) count = 1;
    db_examine(static_cast<db_addr_t>(addr), db_examine_format, count);
}

void db_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    char buf[kNumBuf];
    if (modif[0] != '\0') db_print_format = modif[0];
    switch (db_print_format) {
    case 'x':
        db_printf("%16lx", as_unsigned(addr));
        break;
    case 'z':
        db_printf("%8s", db_format_hex(buf, sizeof buf, addr, false));
        break;
    case 'r':
        db_printf("%11s", db_format_radix(buf, sizeof buf, addr, false));
        break;
    case 'd':
        db_printf("%11ld", as_signed(addr));
        break;
    case 'u':
        db_printf("%11lu", as_unsigned(addr));
        break;
    case 'o':
        db_printf("%15lo", as_unsigned(addr));
        break;
    case 'c':
        print_char(addr & 0xFF);
        break;
    case 'a':
        db_printsym(addr, DB_STGY_ANY, db_printf);
        break;
    default:
        break;
    }
    db_printf("\n");
}

// Takes nothing from its parameters and reads its own arguments from the lexer: an optional size,
// address, value, optional mask and optional count, as in "/h 1000 12 ff,20". That part of the
// command line must therefore still be unread when it is called.
void db_search_cmd(db_expr_t, bool, db_expr_t, const char*) {
    size_t size = 4;
    int t = db_read_token();
    if (t == tSLASH) {
        t = db_read_token();
        if (t != tIDENT) return search_error("Bad modifier\n");
        switch (db_tok_string[0]) {
        case 'b':
            size = 1;
            break;
        case 'h':
            size = 2;
            break;
        case 'l':
            size = 4;
            break;
        default:
            return search_error("Bad modifier\n");
        }
    } else {
        db_unread_token(t);
    }

    db_expr_t addr_value, value, mask, count;
    if (!db_expression(&addr_value)) return search_error("Address missing\n");
    if (!db_expression(&value)) return search_error("Value missing\n");
    // Without a mask every bit takes part. db_expression has pushed its token back, so the comma
    // test below still sees it.
    if (!db_expression(&mask)) mask = static_cast<db_expr_t>(0xFFFFFFFFu);
    t = db_read_token();
    if (t == tCOMMA) {
        if (!db_expression(&count)) return search_error("Count missing\n");
    } else {
        db_unread_token(t);
        count = -1;
    }
    db_skip_to_eol();

    // Without a count the walk would otherwise go on through unmapped
    // memory (and round the address space) for ever: it ends at the first
    // address that is not mapped, or where the address wraps.
    const bool bounded = count != -1;
    db_addr_t addr = static_cast<db_addr_t>(addr_value);
    while (count != 0) {
        // Set before any test, so a match leaves db_prev and db_next both at the matching address.
        // When the count runs out they differ: two 4-byte steps from 0x1000 leave 0x1004 and
        // 0x1008.
        db_prev = addr;
        if (!bounded && address_invalid(addr, size)) break;
        // Only the memory side is masked: with mask 0xff, value 0x12 finds 0x3412, but value
        // 0x3412 can match nothing.
        if ((static_cast<uint32_t>(db_get_value(addr, size, false)) & static_cast<uint32_t>(mask)) ==
            static_cast<uint32_t>(value))
            break;
        count--;
        const db_addr_t next = addr + static_cast<db_addr_t>(size);
        // At 0xfffffffc a size of 4 gives next 0, and the walk stops with addr still on the last
        // unit; a counted search goes on from 0.
        if (!bounded && next < addr) break;
        addr = next;
    }
    db_next = addr;
}

void db_print_loc_and_inst(db_addr_t loc) {
    db_printsym(static_cast<db_expr_t>(loc), DB_STGY_PROC, db_printf);
    db_printf(":\t");
    (void)db_disasm(loc, false);
}

void db_show_regs(db_expr_t, bool, db_expr_t, const char*) {
    char buf[kNumBuf];
    for (const struct db_variable* vp = db_regs; vp < db_eregs; vp++) {
        db_expr_t value;
        db_read_variable(vp, &value);
        db_printf("%-12s%s", vp->name, db_num_to_str(value));
        db_expr_t offset;
        const db_sym_t sym = db_search_symbol(static_cast<db_addr_t>(value), DB_STGY_ANY, &offset);
        const char* name = nullptr;
        db_expr_t symval = 0;
        if (sym != DB_SYM_NULL) db_symbol_values(sym, &name, &symval);
        // Value 0 is ruled out, and comparing unsigned makes a negative offset count as far away.
        // If the lookup yields a symbol at 0x8000 for register value 0x8010, the name appears with
        // an offset of 0x10, provided db_maxoff is at least that.
        if (name != nullptr && symval != 0 && static_cast<uint32_t>(offset) <= static_cast<uint32_t>(db_maxoff)) {
            db_printf("\t%s", name);
            if (offset != 0) db_printf("+%s", db_format_radix(buf, sizeof buf, offset, true));
        }
        db_printf("\n");
    }
    db_print_loc_and_inst(static_cast<db_addr_t>(PC_REGS(&ddb_regs)));
}
