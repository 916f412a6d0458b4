// The debugger's memory commands over one fake page: every examine format
// with its layout, print in each format, search with its errors and its
// end at unmapped memory, write, the value routines' sign extension, the
// symbol word readers and the register display.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include <machine/db_machdep.h>

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_examine.h"
#include "ddb/db_output.h"
#include "ddb/db_sym.h"
#include "ddb/db_variables.h"
#include "ddb/tests/db_mem_fakes.h"
#include "sys/systm.h"

using namespace ddbfake;
using ddbtest::out;
using ddbtest::run_recovering;

// ---- The wrapped services.

// The machine layer: an unmapped byte is reported and left as it was.
void fake_read_bytes(vaddr_t addr, size_t size, char* data) __asm__("__wrap__Z13db_read_bytesmmPc");
// The asm label on the declaration is the mangled name with the prefix that the linker's --wrap
// option redirects calls to. Bytes ahead of the first unmapped one are stored; from there on the
// caller's buffer is left alone, and one access is counted and reported however many bytes remain.
void fake_read_bytes(vaddr_t addr, size_t size, char* data) {
    for (size_t i = 0; i < size; i++) {
        // Addresses are cut to 32 bits, so the fake behaves like the target even where the host's
        // vaddr_t is wider.
        const uint32_t a = static_cast<uint32_t>(addr + i);
        if (!mapped(a)) {
            bad_accesses++;
            db_printf("address %p is invalid\n", reinterpret_cast<void*>(static_cast<uintptr_t>(a)));
            return;
        }
        data[i] = static_cast<char>(mem[a - kBase]);
    }
}
void fake_write_bytes(vaddr_t addr, size_t size, const char* data) __asm__("__wrap__Z14db_write_bytesmmPKc");
// Unlike the read, a write to an unmapped byte prints nothing and is only counted. Bytes written
// before it stay written.
void fake_write_bytes(vaddr_t addr, size_t size, const char* data) {
    for (size_t i = 0; i < size; i++) {
        const uint32_t a = static_cast<uint32_t>(addr + i);
        if (!mapped(a)) {
            bad_accesses++;
            return;
        }
        mem[a - kBase] = static_cast<unsigned char>(data[i]);
    }
}
bool fake_validate(vaddr_t addr) __asm__("__wrap__Z19db_validate_addressm");
// The sense is inverted: true means that the address cannot be used.
bool fake_validate(vaddr_t addr) { return !mapped(static_cast<uint32_t>(addr)); }

// Symbols: the printer gives the bare number (as for an address with no
// symbol near it); the lookup knows fake_func at kSymbol.
void fake_printsym(db_expr_t addr, int, void (*pr)(const char*, ...)) __asm__("__wrap__Z11db_printsymiiPFvPKczE");
// The strategy is ignored. The number comes from db_num_to_str, which is why the address labels in
// the examine rows change with db_radix.
void fake_printsym(db_expr_t addr, int, void (*pr)(const char*, ...)) { pr("%s", db_num_to_str(addr)); }
db_sym_t fake_search_symbol(db_addr_t addr, int, db_expr_t* offp) __asm__("__wrap__Z16db_search_symboljiPi");
// Any address from kSymbol upwards is attributed to that symbol with no upper limit on the offset.
// Deciding when an offset is too large is left to the code under test, which the register display
// relies on.
db_sym_t fake_search_symbol(db_addr_t addr, int, db_expr_t* offp) {
    if (addr < kSymbol) {
        *offp = 0;
        return DB_SYM_NULL;
    }
    *offp = static_cast<db_expr_t>(addr - kSymbol);
    return kSymbol;
}
void fake_symbol_values(db_sym_t sym, const char** namep, db_expr_t* valuep)
    __asm__("__wrap__Z16db_symbol_valuesjPPKcPi");
// The name is null for any symbol but kSymbol, and valuep may be null when the caller wants only
// the name.
void fake_symbol_values(db_sym_t sym, const char** namep, db_expr_t* valuep) {
    *namep = sym == kSymbol ? "fake_func" : nullptr;
    if (valuep != nullptr) *valuep = static_cast<db_expr_t>(sym);
}
bool fake_value_of_name(const char* name, db_expr_t* valuep) __asm__("__wrap__Z16db_value_of_namePKcPi");
// Only fake_word is known and it lies at the start of the fake page. On failure *valuep is not
// touched.
bool fake_value_of_name(const char* name, db_expr_t* valuep) {
    if (strcmp(name, "fake_word") != 0) return false;
    *valuep = static_cast<db_expr_t>(kBase);
    return true;
}
extern "C" u_int __wrap_get_stackptr(u_int mode) {
    // Selects the planted stack pointer by processor mode number. The value for any other mode is
    // conspicuous, so a wrong request would show up in the register listing.
    return mode == 0x1B ? und_sp : mode == 0x17 ? abt_sp : mode == 0x12 ? irq_sp : 0xDEAD;
}

namespace {

using Access = MemConsole;

TEST_F(Access, ValuesAreLittleEndianAndSignExtendByMask) {
    // The four bytes are chosen so that the sign bit differs by size: set in the first, second and
    // fourth byte and clear in the third. That is why the 3-byte value is 0x7FFF80 whether signed
    // or not.
    fill(0x1000, "\x80\xff\x7f\x81");
    struct Case {
        size_t size;
        bool is_signed;
        uint32_t value;
    } const cases[] = {
        {1, false, 0x80},       {1, true, 0xFFFFFF80},  {2, false, 0xFF80},     {2, true, 0xFFFFFF80},
        {3, false, 0x7FFF80},   {3, true, 0x7FFF80},    {4, false, 0x817FFF80}, {4, true, 0x817FFF80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.is_signed ? " signed" : " unsigned"));
        EXPECT_EQ(static_cast<uint32_t>(db_get_value(0x1000, c.size, c.is_signed)), c.value);
    }
    // The top bit of the third byte is the sign of a 3-byte value.
    fill(0x1010, std::string("\x00\x00\x80", 3));
    // Bit 23 is set here, so extension fills the top byte with ones. The explicit length in the
    // fill keeps the leading NUL bytes, which would otherwise end the string.
    EXPECT_EQ(static_cast<uint32_t>(db_get_value(0x1010, 3, true)), 0xFF800000u);
    // A positive byte stays positive.
    EXPECT_EQ(db_get_value(0x1002, 1, true), 0x7F);
}

TEST_F(Access, PutStoresOnlyTheLowBytes) {
    fill(0x1000, "abcdef");
    // Two bytes of 0x11223344 are its low half, stored as 44 then 33 at 0x1001. The neighbouring a
    // and d must survive.
    db_put_value(0x1001, 2, 0x11223344);
    // The literal is split in front of def because those letters are hexadecimal digits and would
    // join the escape.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem), 6), std::string("a\x44\x33" "def"));
    db_put_value(0x1000, 4, static_cast<db_expr_t>(0xA1B2C3D4u));
    EXPECT_EQ(static_cast<uint32_t>(db_get_value(0x1000, 4, false)), 0xA1B2C3D4u);
    // The four-byte store ends just before this byte.
    EXPECT_EQ(mem[4], 'e');
}

TEST_F(Access, AnUnreadableByteReadsAsZero) {
    fill(0x1FFE, "\x12\x34");
    // Two bytes lie in the page and two beyond it. The bytes that could not be read count as 0,
    // giving 0x3412, and the read stops at the first bad byte, so a single access is counted.
    EXPECT_EQ(db_get_value(0x1FFE, 4, false), 0x3412);
    EXPECT_EQ(bad_accesses, 1);
}

TEST_F(Access, SymbolWords) {
    fill(kBase, "\x78\x56\x34\x12");
    // The name resolves to kBase, and the value returned is the word stored there, not the
    // address.
    EXPECT_EQ(db_read_int("fake_word"), 0x12345678);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(db_read_ptr("fake_word")), 0x12345678u);
    struct Case {
        bool ptr;
        const char* message;
    } const cases[] = {
        {true, "db_read_ptr: cannot find `nosuch'\n"},
        {false, "db_read_int: cannot find `nosuch'\n"},
    };
    for (const Case& c : cases) {
        out.clear();
        // An unknown name does not return a value to the caller: the reader leaves through the
        // debugger's recovery, which run_recovering reports as false.
        EXPECT_FALSE(run_recovering([&] {
            if (c.ptr)
                (void)db_read_ptr("nosuch");
            else
                (void)db_read_int("nosuch");
        }));
        EXPECT_EQ(out, c.message);
    }
}

// ---- examine

struct ExamineCase {
    int radix;
    const char* bytes;  // at 0x1000, NUL-free
    uint32_t addr;
    // Where a row passes -1 here, a single item is shown.
    db_expr_t count;
    const char* modif;
    const char* shown;  // through ddbfake::shown
    // Expected db_next, the address just past the last item consumed.
    uint32_t next;
    uint32_t prev;  // the last line's address
};

using Examine = MemConsole;

TEST_F(Examine, Formats) {
    // In the bxhx row each count runs the whole format: byte 01 at 0x1000, halfword 0x302 at
    // 0x1001, byte 04 at 0x1003 and halfword 0x605 at 0x1004, ending at 0x1006. The m format
    // prints bytes in memory order in groups of four, with at most sixteen to a line.
    const ExamineCase cases[] = {
        {16, "ABC", 0x1000, 3, "bx", "1000:\t41  42  43", 0x1003, 0x1000},
        // A NUL at once: nothing but the address, one byte on.
        {16, "", 0x1000, -1, "s", "1000:", 0x1001, 0x1000},
        {16, "hi\001", 0x1000, -1, "s", "1000:\thi\\001", 0x1004, 0x1000},
        {16, "A\a", 0x1000, 2, "c", "1000:\tA\\007", 0x1002, 0x1000},
        {16, "", 0x1000, 1, "a", "1000:\t= 0x1000\n", 0x1000, 0x1000},
        {16, "\xff", 0x1000, 1, "br", "1000:\t-1", 0x1001, 0x1000},
        {10, "\xff", 0x1000, 1, "br", "4096:\t-1", 0x1001, 0x1000},
        {8, "\xff", 0x1000, 1, "br", "10000:\t-1", 0x1001, 0x1000},
        {16, "\xff", 0x1000, 1, "bx", "1000:\tff", 0x1001, 0x1000},
        {16, "\xfe\xff", 0x1000, 1, "hz", "1000:\t-2", 0x1002, 0x1000},
        {16, "\xfe\xff", 0x1000, 1, "hd", "1000:\t-2", 0x1002, 0x1000},
        {16, "\xfe\xff", 0x1000, 1, "hu", "1000:\t65534", 0x1002, 0x1000},
        {16, "\x08", 0x1000, 1, "bo", "1000:\t10", 0x1001, 0x1000},
        {16, "\xff\xff\xff\xff", 0x1000, 1, "d", "1000:\t-1", 0x1004, 0x1000},
        {16, "\xff\xff\xff\xff", 0x1000, 1, "u", "1000:\t4294967295", 0x1004, 0x1000},
        // Size and width change mid-format and start again per count.
        {16, "\x01\x02\x03\x04\x05\x06\x07", 0x1000, 2, "bxhx",
         "1000:\t1   302     4   605", 0x1006, 0x1000},
        {16, "ABCDEFGHIJKLMNOP", 0x1000, 4, "m",
         "1000:\t41424344 45464748 494a4b4c 4d4e4f50 \tABCDEFGHIJKLMNOP\n", 0x1010, 0x1000},
        {16, "ABCDEFGH", 0x1000, 8, "bm", "1000:\t41424344 45464748 \t\tABCDEFGH\n", 0x1008, 0x1000},
        // A count left over after a full line starts the next one.
        {16, "ABCDEFGHIJKLMNOPQ\x01", 0x1000, 5, "m",
         "1000:\t41424344 45464748 494a4b4c 4d4e4f50 \tABCDEFGHIJKLMNOP\n"
         "1010:\t51010000 \t\t\tQ...\n",
         0x1014, 0x1010},
        // An odd tail: two groups and a half, two tabs.
        {16, "ABCDEFGHIJ", 0x1000, 10, "bm", "1000:\t41424344 45464748 494a\t\tABCDEFGHIJ\n", 0x100a, 0x1000},
    };
    for (const ExamineCase& c : cases) {
        SCOPED_TRACE(std::string("x/") + c.modif + " radix " + std::to_string(c.radix));
        // Clearing the page gives each string its terminating NUL and makes the bytes after a
        // short pattern known.
        memset(mem, 0, sizeof mem);
        fill(0x1000, c.bytes);
        db_radix = c.radix;
        out.clear();
        // The output layer remembers its column between commands, and line breaks depend on it, so
        // each row has to start from column 0.
        db_output_position = db_last_non_space = 0;
        ASSERT_TRUE(run_recovering([&] { db_examine_cmd(static_cast<db_expr_t>(c.addr), true, c.count, c.modif); }));
        EXPECT_EQ(out, shown(c.shown));
        // These two variables are what later commands continue from, so they are checked along
        // with the text.
        EXPECT_EQ(db_next, c.next);
        EXPECT_EQ(db_prev, c.prev);
    }
}

TEST_F(Examine, LinesEndAtTheWidthWithTheNextAddress) {
    for (unsigned i = 0; i < 20; i++) mem[i] = static_cast<unsigned char>(i);
    ASSERT_TRUE(run_recovering([] { db_examine_cmd(0x1000, true, 20, "bx"); }));
    // 8 columns of label and 18 fields of 4 reach the width of 80.
    EXPECT_EQ(out, shown("1000:\t0   1   2   3   4   5   6   7   8   9   a   b   c   d   e   f   10  11\n"
                         "1012:\t12  13"));
    // After a wrap this is the start of the second line, 0x1000 + 18 = 0x1012, and not the address
    // the command was given.
    EXPECT_EQ(db_prev, 0x1012u);
    EXPECT_EQ(db_next, 0x1014u);
}

TEST_F(Examine, TheFormatIsRemembered) {
    fill(0x1000, "\x05\x06");
    ASSERT_TRUE(run_recovering([] { db_examine_cmd(0x1000, true, 1, "bd"); }));
    out.clear();
    db_output_position = db_last_non_space = 0;
    // An empty modifier reuses the bd format of the previous command, so the byte 06 prints as a
    // decimal. With a format of word size the value would have been different.
    ASSERT_TRUE(run_recovering([] { db_examine_cmd(0x1001, true, -1, ""); }));
    EXPECT_EQ(out, shown("1001:\t6"));
}

TEST_F(Examine, UnmappedMemoryIsReportedAndTheCommandGoesOn) {
    // The first byte is the last one of the page and reads 0. The second is unmapped: its report
    // lands in the middle of the line, and the value is then shown as 0.
    ASSERT_TRUE(run_recovering([] { db_examine_cmd(0x1FFF, true, 2, "bx"); }));
    EXPECT_EQ(out, shown("1fff:\t0   address 0x2000 is invalid\n0"));
    // A string into unmapped memory ends there.
    out.clear();
    db_output_position = db_last_non_space = 0;
    // Filling the page up to its last byte leaves the string without a NUL. The unreadable byte at
    // 0x2000 reads as 0 and ends it, and that byte counts as the terminator, so db_next is 0x2001.
    memset(mem + kSize - 2, 'z', 2);
    ASSERT_TRUE(run_recovering([] { db_examine_cmd(0x1FFE, true, 1, "s"); }));
    EXPECT_EQ(out, shown("1ffe:\tzzaddress 0x2000 is invalid\n"));
    EXPECT_EQ(db_next, 0x2001u);
}

TEST_F(Examine, InstructionsAdvanceByTheirSize) {
    // The bytes are 0xE1A00000 twice in little-endian order. The length is explicit because the
    // data begins with a NUL.
    fill(0x1000, std::string("\x00\x00\xa0\xe1\x00\x00\xa0\xe1", 8));  // two register moves
    ASSERT_TRUE(run_recovering([] { db_examine_cmd(0x1000, true, 2, "i"); }));
    EXPECT_EQ(db_next, 0x1008u);
    // Each instruction is a line of its own with its address.
    EXPECT_EQ(out.find("1000:"), 0u);
    // The leading newline in the search shows that the second address starts a line.
    EXPECT_NE(out.find("\n1004:"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
}

// ---- print

using Print = MemConsole;

TEST_F(Print, Formats) {
    struct Case {
        int radix;
        const char* modif;
        db_expr_t value;
        const char* printed;
    } const cases[] = {
        {16, "x", -1, "        ffffffff\n"},
        {16, "d", static_cast<db_expr_t>(0xffffffffu), "         -1\n"},
        {16, "u", -1, " 4294967295\n"},
        {16, "o", 8, "             10\n"},
        {16, "z", -1, "      -1\n"},
        {16, "z", 0x1f, "      1f\n"},
        {10, "r", -31, "        -31\n"},
        {8, "r", 8, "         10\n"},
        {16, "c", 0x141, "A\n"},
        {16, "c", 1, "\\001\n"},
        {16, "a", 0x1234, "1234\n"},
        {16, "q", 5, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("print/") + c.modif);
        db_radix = c.radix;
        out.clear();
        db_output_position = db_last_non_space = 0;
        db_print_cmd(c.value, true, -1, c.modif);
        EXPECT_EQ(out, c.printed);
    }
    // No modifier: the last format again.
    out.clear();
    // Even an unknown format letter is remembered, so the value is again left out.
    db_print_cmd(-1, true, -1, "");
    EXPECT_EQ(out, "\n");  // "q" was the last
    // Sets a known format, whose output is then discarded, so that the next call shows that an
    // empty modifier repeats it.
    db_print_cmd(-1, true, -1, "d");
    out.clear();
    db_print_cmd(-2, true, -1, "");
    EXPECT_EQ(out, "         -2\n");
}

// ---- search

struct SearchCase {
    // The rest of the command line as typed. The search command parses it itself, which is why the
    // calls below pass no address or modifier of their own.
    const char* line;
    const char* printed;
    uint32_t next;
    uint32_t prev;  // the last address compared (db_dot afterwards)
};

using Search = MemConsole;

TEST_F(Search, MatchesCountsAndErrors) {
    // The step is the unit size, counted from the start address. /h 1001 compares at 0x1001,
    // 0x1003 and 0x1005, and so passes over the same halfword at 0x1002. With mask f, 0x43 becomes
    // 3, which is why 3 matches at 0x1002. On a match db_next and db_prev both rest on the
    // matching address.
    const SearchCase cases[] = {
        // A count of 0 compares nothing.
        {"/b 1000 41 ff,0\n", "", 0x1000, 0xAAAA},
        {"/b 1000 43\n", "", 0x1002, 0x1002},
        // The value read is masked, the value sought is not.
        {"/b 1000 3 f\n", "", 0x1002, 0x1002},
        {"/h 1000 4443\n", "", 0x1002, 0x1002},
        {"/h 1001 4443\n", "", 0x1005, 0x1005},
        {"1000 48444345\n", "", 0x1004, 0x1004},
        {"/l 1000 44434241 ffffffff,1\n", "", 0x1000, 0x1000},
        // Not found within the count: past the last one compared.
        {"/b 1000 99 ff,3\n", "", 0x1003, 0x1002},
        {"/q 1000 1\n", "Bad modifier\n", 0xAAAA, 0xAAAA},
        {"/ 5 1\n", "Bad modifier\n", 0xAAAA, 0xAAAA},
        {"\n", "Address missing\n", 0xAAAA, 0xAAAA},
        {"/b 1000\n", "Value missing\n", 0xAAAA, 0xAAAA},
        {"1000 41 ff,\n", "Count missing\n", 0xAAAA, 0xAAAA},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.line);
        memset(mem, 0, sizeof mem);
        fill(0x1000, "ABCD\x45\x43\x44\x48");
        out.clear();
        // A recognisable value in both variables shows that a rejected command line leaves them
        // alone, and that a count of 0 does not set db_prev.
        db_next = db_prev = 0xAAAA;
        set_text(c.line);
        // The error rows return normally after printing their message, unlike the write command,
        // whose errors leave through recovery.
        ASSERT_TRUE(run_recovering([] { db_search_cmd(0, false, -1, ""); }));
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(db_next, c.next);
        EXPECT_EQ(db_prev, c.prev);
        // Anything left on the line would be taken up by the next read of a token.
        EXPECT_EQ(db_read_token(), tEOL) << "the line is used up";
    }
}

TEST_F(Search, WithoutACountItEndsAtTheFirstUnmappedAddress) {
    // The address is validated before it is read, so the search stops with both variables on the
    // first address it could not use. From 0x1f00 in steps of four that is 0x2000, and an unmapped
    // start address ends the search where it began.
    const SearchCase cases[] = {
        {"/l 1f00 99\n", "", 0x2000, 0x2000},
        // A word that would cross into the unmapped page is not read.
        {"/l 1ffe 99\n", "", 0x1ffe, 0x1ffe},
        {"/b 0 99\n", "", 0, 0},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.line);
        out.clear();
        bad_accesses = 0;
        set_text(c.line);
        ASSERT_TRUE(run_recovering([] { db_search_cmd(0, false, -1, ""); }));
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(db_next, c.next);
        EXPECT_EQ(db_prev, c.prev);
        EXPECT_EQ(bad_accesses, 0) << "no unmapped address was read";
    }
    // A count is obeyed over unmapped memory: each bad read is reported.
    out.clear();
    // The four compares cover 0x1ffe to 0x2001. The last two fall outside the page, giving two
    // reports, and the search still finishes its count at 0x2002.
    set_text("/b 1ffe 99 ff,4\n");
    ASSERT_TRUE(run_recovering([] { db_search_cmd(0, false, -1, ""); }));
    EXPECT_EQ(db_next, 0x2002u);
    EXPECT_EQ(bad_accesses, 2);
    EXPECT_EQ(out, "address 0x2000 is invalid\naddress 0x2001 is invalid\n");
}

// ---- write

using Write = MemConsole;

TEST_F(Write, SizesAndOldValues) {
    struct Case {
        const char* modif;
        const char* line;     // the values after the address
        const char* printed;  // through ddbfake::shown
        std::string after;    // the first 8 bytes then
        uint32_t next, prev;
    } const cases[] = {
        // An upper-case size shows only the new value.
        {"B", "5\n", "1000\t\t= 5\n", "\x05" "BCDEFGH", 0x1001, 0x1000},
        {"b", "5 6\n", "1000\t\t41 = 5\n1001\t\t42 = 6\n", "\x05\x06" "CDEFGH", 0x1002, 0x1001},
        {"h", "0t10\n", "1000\t\t4241 = a\n", std::string("\x0a\x00" "CDEFGH", 8), 0x1002, 0x1000},
        {"H", "1234\n", "1000\t\t= 1234\n", "\x34\x12" "CDEFGH", 0x1002, 0x1000},
        {"", "11223344 ffffffff\n", "1000\t\t44434241 = 11223344\n1004\t\t48474645 = ffffffff\n",
         "\x44\x33\x22\x11\xff\xff\xff\xff", 0x1008, 0x1004},
        {"L", "7\n", "1000\t\t= 7\n", std::string("\x07\x00\x00\x00" "EFGH", 8), 0x1004, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("w/") + c.modif + " 1000 " + c.line);
        fill(0x1000, "ABCDEFGH");
        out.clear();
        db_output_position = db_last_non_space = 0;
        set_text(c.line);
        ASSERT_TRUE(run_recovering([&] { db_write_cmd(0x1000, true, -1, c.modif); })) << out;
        // The old value is read before the store, so 41 = 5 shows what was there and what replaced
        // it.
        EXPECT_EQ(out, shown(c.printed));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(mem), 8), c.after);
        EXPECT_EQ(db_next, c.next);
        EXPECT_EQ(db_prev, c.prev);
        // Eight bytes were filled, so this is the first one past the pattern, and it must keep its
        // zero.
        EXPECT_EQ(mem[8], 0) << "nothing past the values";
    }
}

TEST_F(Write, Errors) {
    struct Case {
        const char* modif;
        const char* line;
        const char* printed;
    } const cases[] = {
        {"", "\n", "Nothing written.\n"},
        {"b", ")\n", "Nothing written.\n"},
        {"q", "5\n", "Unknown size\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("w/") + c.modif + " 1000 " + c.line);
        fill(0x1000, "ABCD");
        out.clear();
        db_next = 0xAAAA;
        set_text(c.line);
        // False means that the command left through the debugger's recovery and did not return.
        EXPECT_FALSE(run_recovering([&] { db_write_cmd(0x1000, true, -1, c.modif); }));
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(mem), 4), "ABCD");
        // A failed write must not move the address that the next command would continue from.
        EXPECT_EQ(db_next, 0xAAAAu);
    }
}

// ---- show registers

using ShowRegisters = MemConsole;

TEST_F(ShowRegisters, EveryRegisterWithItsSymbolThenTheInstruction) {
    // ddb_regs is global, so it is saved here and put back as soon as the display has been
    // captured, before any check can fail.
    db_regs_t saved = ddb_regs;
    // Treats the saved registers as twenty consecutive words beginning with tf_spsr, which the
    // loop fills with sixteen times their index.
    register_t* words = &ddb_regs.tf_spsr;
    for (int i = 0; i < 20; i++) words[i] = 0x10 * i;  // no symbol below kSymbol
    ddb_regs.tf_r3 = kSymbol;                        // the symbol itself: no offset
    ddb_regs.tf_r4 = kSymbol + 0x24;
    ddb_regs.tf_r5 = kSymbol + 0x100000;             // at the limit still named
    ddb_regs.tf_r6 = kSymbol + 0x100001;             // past it a number
    // This address is inside the fake page, so the instruction there can be read, and it is below
    // kSymbol, so it prints without a name.
    ddb_regs.tf_pc = 0x1008;
    fill(0x1008, std::string("\x00\x00\xa0\xe1", 4));
    // These reach the display through __wrap_get_stackptr and not through the saved registers.
    und_sp = 0xC0DE0001;
    abt_sp = 0xC0DE0002;
    irq_sp = 0xC0DE0003;
    db_show_regs(0, false, -1, "");
    ddb_regs = saved;

    std::string want;
    // Builds one expected line: the name padded to twelve columns, the value, and the symbol part
    // with its own leading tab when there is one.
    auto row = [&](const char* name, const char* value, const char* sym) {
        char line[80];
        snprintf(line, sizeof line, "%-12s%s%s\n", name, value, sym);
        want += line;
    };
    row("spsr", "0", "");
    for (int i = 0; i <= 12; i++) {
        const std::string name = "r" + std::to_string(i);
        char v[16];
        // The general registers start at the third word of the frame, so r0 holds 0x20 and r12
        // holds 0xe0. The word between spsr and r0 has no row.
        snprintf(v, sizeof v, "%x", 0x10 * (i + 2));
        const char* sym = "";
        // The planted registers replace the computed value. r4 is 0x1100 + 0x24 = 0x1124, and r5
        // is 0x101100, exactly at the offset limit, while r6 is one past it and loses its name.
        if (i == 3) snprintf(v, sizeof v, "1100"), sym = "\tfake_func";
        if (i == 4) snprintf(v, sizeof v, "1124"), sym = "\tfake_func+0x24";
        if (i == 5) snprintf(v, sizeof v, "101100"), sym = "\tfake_func+0x100000";
        if (i == 6) snprintf(v, sizeof v, "101101");
        row(name.c_str(), v, sym);
    }
    row("usr_sp", "f0", "");
    row("usr_lr", "100", "");
    row("svc_sp", "110", "");
    row("svc_lr", "120", "");
    row("pc", "1008", "");
    // Far past the symbol: numbers only.
    row("und_sp", "c0de0001", "");
    row("abt_sp", "c0de0002", "");
    row("irq_sp", "c0de0003", "");
    const std::string shown_out = out;
    // The colon tells the location line apart from the pc row, which prints the same number
    // without one.
    const size_t regs_end = shown_out.find("1008:");
    ASSERT_NE(regs_end, std::string::npos) << shown_out;
    EXPECT_EQ(shown_out.substr(0, regs_end), shown(want));
    // Then the location and the instruction at the saved pc.
    EXPECT_EQ(shown_out.substr(regs_end, 6), "1008: ");
    // The instruction text itself is not compared here; it only has to end its line.
    EXPECT_EQ(shown_out.back(), '\n');
}

}  // namespace
