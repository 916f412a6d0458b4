// The debugger's symbols over the kernel symbol service with a small
// kernel table and one module table: symbol+offset printing and its
// limits, the nearest-symbol search, name lookup (globals before locals,
// table:symbol), and the sifting command's own syntax and errors.

#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>
#include <vector>

#include "ddb/db_demangle.h"
#include "ddb/db_sym.h"
#include "ddb/tests/db_console_fixture.h"
#include "kern/tests/ksyms_host_table.h"
#include "sys/exec_elf.h"
#include "sys/ksyms.h"
#include "sys/systm.h"

namespace {

using ddbtest::DdbConsole;
using ddbtest::run_recovering;

using ksyms_host::table;

// The gaps matter to the cases below. kLast to kTail is 0x1f0000, wider than the 0x100000 that
// SetUp puts in db_maxoff, so kLast + 0x100000 is too far from "last" yet still below "tail".
// kMarker lies above kBeta, so a search that wrongly took the untyped symbol would print a
// different name.
constexpr uint32_t kAlpha = 0xf0001000, kBeta = 0xf0001100, kMarker = 0xf0001200, kDup1 = 0xf0002000,
                   kDup2 = 0xf0003000, kOnlyLocal = 0xf0004000, kShadowGlobal = 0xf0005000,
                   kShadowLocal = 0xf0005100, kLast = 0xf0010000, kTail = 0xf0200000, kModAlpha = 0xf1000000, kModFn = 0xf1000100;

// The kernel's table, then the module's, once per process: the service
// keeps the arrays it is given.
void add_tables() {
    // SetUp calls this before each test of the fixture, so without the guard the second test would
    // register both tables again.
    static bool added;
    if (added) return;
    added = true;
    ksyms_init();
    // Static, as is the module's table, because the service goes on reading these arrays after
    // this function has returned.
    static table k;
    k.syms.emplace_back();  // the null symbol
    k.add("alpha", STB_GLOBAL, STT_FUNC, kAlpha)
        .add("beta", STB_GLOBAL, STT_FUNC, kBeta)
        .add("marker", STB_LOCAL, STT_NOTYPE, kMarker)
        .add("dup", STB_LOCAL, STT_FUNC, kDup1)
        .add("dup", STB_LOCAL, STT_FUNC, kDup2)
        .add("only_local", STB_LOCAL, STT_OBJECT, kOnlyLocal)
        .add("shadow", STB_LOCAL, STT_OBJECT, kShadowLocal)
        .add("shadow", STB_GLOBAL, STT_OBJECT, kShadowGlobal)
        .add("last", STB_GLOBAL, STT_FUNC, kLast)
        .add("tail", STB_GLOBAL, STT_OBJECT, kTail);
    Elf32_Ehdr& e = *ksyms_host::elf_header();
    // The symbol table's size is passed in bytes, not entries. Both tables must be complete before
    // they are handed over, since adding to a vector later could move its storage.
    ksyms_addsyms_explicit(&e, k.syms.data(), k.syms.size() * sizeof(Elf32_Sym), k.strs.data(), k.strs.size());
    static table m;
    m.syms.emplace_back();
    // The second "alpha" shows whether a bare name goes to the kernel's table and whether "mod:"
    // reaches this one.
    m.add("alpha", STB_GLOBAL, STT_FUNC, kModAlpha).add("modfn", STB_GLOBAL, STT_FUNC, kModFn);
    ksyms_modload("mod", m.syms.data(), m.syms.size() * sizeof(Elf32_Sym), m.strs.data(), m.strs.size());
}

std::string printed;
// Stands in for the console's printf. It appends, so output that comes in several calls ends up as
// one string, and printsym has to clear it first.
void record(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printed += buf;
}

class DbSym : public DdbConsole {
protected:
    void SetUp() override {
        add_tables();
        DdbConsole::SetUp();
        // Set again for each test, since one of them lowers it to 0x10, and after the base SetUp
        // so that this value is the one in force.
        db_maxoff = 0x100000;
    }
    static std::string printsym(uint32_t addr, int strategy = DB_STGY_ANY) {
        printed.clear();
        db_printsym(static_cast<db_expr_t>(addr), strategy, record);
        return printed;
    }
    static std::string symstr(uint32_t addr, size_t size = 64) {
        // Filled with '#' so that a missing terminator shows: find would then return npos and the
        // filler would stay in the result, failing the comparison.
        std::string buf(size, '#');
        db_symstr(buf.data(), size, static_cast<db_expr_t>(addr), DB_STGY_ANY);
        return buf.substr(0, buf.find('\0'));
    }
    // Runs the sifting command on the rest of a command line.
    static std::string sift(const char* args, bool* finished = nullptr) {
        // The lexer is given pointers into this string, and a test reads one more token after sift
        // has returned, so a plain local would leave it reading freed memory.
        static std::string line;
        line = std::string(args) + "\n";
        // Drops whatever the lexer still holds from the previous case before it is pointed at the
        // new line.
        db_flush_lex();
        db_set_line(line.data(), line.data() + line.size());
        ddbtest::out.clear();
        // An error may leave the command without returning here. run_recovering catches that and
        // gives false, as for "nosuch:x", while a message such as "Bad modifier" comes with a
        // normal return.
        const bool done = run_recovering([] { db_sifting_cmd(0, false, -1, ""); });
        if (finished != nullptr) *finished = done;
        return ddbtest::out;
    }
};

// Offsets carry their radix's prefix (0x4, 010, 4) but bare addresses do not: 0xf0110000 prints as
// f0110000, or as 4027645952 in decimal. db_printsym and db_symstr must agree on each case.
TEST_F(DbSym, PrintsTableSymbolAndOffsetInTheRadix) {
    const struct {
        int radix;
        uint32_t addr;
        const char* text;
    } cases[] = {
        {16, kAlpha, "sorvik:alpha"},  // never "+0"
        {16, kAlpha + 4, "sorvik:alpha+0x4"},
        {10, kAlpha + 4, "sorvik:alpha+4"},
        {8, kAlpha + 8, "sorvik:alpha+010"},
        // An untyped symbol names nothing; the function below it does.
        {16, kMarker + 4, "sorvik:beta+0x104"},
        // The second of two statics with one name, by its own value.
        {16, kDup2 + 8, "sorvik:dup+0x8"},
        {16, kModAlpha + 0x10, "mod:alpha+0x10"},
        {16, kModFn, "mod:modfn"},
        {16, kLast + 0xfffff, "sorvik:last+0xfffff"},
        // db_maxoff or more past the nearest symbol, past the last one, or
        // none below: a number.
        {16, kLast + 0x100000, "f0110000"},
        {10, kLast + 0x100000, "4027645952"},
        {16, kTail + 0x100000, "f0300000"},
        {16, kTail + 4, "f0200004"},
        {16, 0x1000, "1000"},
        {16, 0, "0"},
    };
    for (const auto& c : cases) {
        db_radix = c.radix;
        EXPECT_EQ(printsym(c.addr), c.text) << std::hex << c.addr << " radix " << std::dec << c.radix;
        EXPECT_EQ(symstr(c.addr), c.text) << std::hex << c.addr;
    }
}

// With functions only, 0xf0004004 is measured from the second "dup" at 0xf0003000, which gives
// 0x1004 and is still under db_maxoff.
TEST_F(DbSym, StrategiesAndTheOffsetLimitAreHonoured) {
    // Functions only: the object at kOnlyLocal is passed over.
    EXPECT_EQ(printsym(kOnlyLocal + 4, DB_STGY_PROC), "sorvik:dup+0x1004");
    EXPECT_EQ(printsym(kOnlyLocal + 4, DB_STGY_ANY), "sorvik:only_local+0x4");
    // The limit is exclusive: with 0x10, offset 0xf still gets a name and offset 0x10 turns into a
    // plain number.
    db_maxoff = 0x10;
    EXPECT_EQ(printsym(kAlpha + 0xf), "sorvik:alpha+0xf");
    EXPECT_EQ(printsym(kAlpha + 0x10), "f0001010");
}

TEST_F(DbSym, SymstrIsCutToTheBuffer) {
    // The size counts the terminator, so 14 bytes hold the 13 characters of "sorvik:alpha+" and
    // the offset is lost.
    EXPECT_EQ(symstr(kAlpha + 4, 14), "sorvik:alpha+");
    EXPECT_EQ(symstr(kAlpha + 4, 8), "sorvik:");
    EXPECT_EQ(symstr(kLast + 0x100000, 4), "f01");
    // With one byte there is room for the terminator alone.
    char one = '#';
    db_symstr(&one, 1, kAlpha, DB_STGY_ANY);
    EXPECT_EQ(one, '\0');
}

TEST_F(DbSym, SearchGivesTheNearestSymbolsOwnValue) {
    // Starts at a value no search here yields, so an offset that was not written would be noticed.
    db_expr_t off = -1;
    EXPECT_EQ(db_search_symbol(kDup2 + 8, DB_STGY_ANY, &off), kDup2);
    EXPECT_EQ(off, 8);
    EXPECT_EQ(db_search_symbol(kDup1 + 8, DB_STGY_ANY, &off), kDup1);
    EXPECT_EQ(off, 8);
    // Adding DB_STGY_XTRN asks for an exact hit: kBeta is found, while kBeta + 4 gives DB_SYM_NULL
    // rather than "beta" with offset 4.
    EXPECT_EQ(db_search_symbol(kBeta, DB_STGY_XTRN | DB_STGY_ANY, &off), kBeta);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(db_search_symbol(kBeta + 4, DB_STGY_XTRN | DB_STGY_ANY, &off), DB_SYM_NULL);
    EXPECT_EQ(off, 0);
    off = -1;
    EXPECT_EQ(db_search_symbol(0x1000, DB_STGY_ANY, &off), DB_SYM_NULL);
    EXPECT_EQ(off, 0);

    const char* name = "unset";
    db_expr_t value = 0;
    db_symbol_values(kShadowGlobal, &name, &value);
    EXPECT_STREQ(name, "shadow");
    EXPECT_EQ(static_cast<uint32_t>(value), kShadowGlobal);
    // An address inside a function is not a symbol's own value, so the name comes back null. The
    // value pointer may be null when only the name is wanted.
    db_symbol_values(kAlpha + 4, &name, nullptr);
    EXPECT_EQ(name, nullptr);
    name = "unset";
    db_symbol_values(DB_SYM_NULL, &name, nullptr);
    EXPECT_EQ(name, nullptr);
}

TEST_F(DbSym, NamesResolveGlobalsFirstThenLocals) {
    const struct {
        const char* name;
        bool found;
        uint32_t value;
    } cases[] = {
        {"only_local", true, kOnlyLocal},
        {"shadow", true, kShadowGlobal},  // the global, not the local of that name
        {"alpha", true, kAlpha},          // the kernel's table comes first
        {"mod:alpha", true, kModAlpha},
        {"sorvik:alpha", true, kAlpha},
        {"sorvik:modfn", false, 0},
        {"mod:only_local", false, 0},
        {"nosuch:alpha", false, 0},
        {"nope", false, 0},
    };
    for (const auto& c : cases) {
        db_expr_t v = 0;
        EXPECT_EQ(db_value_of_name(c.name, &v), c.found) << c.name;
        // The value is compared only for names that should be found; the zeros in the other rows
        // are filler.
        if (c.found) { EXPECT_EQ(static_cast<uint32_t>(v), c.value) << c.name; }
    }
    // Longer than 127 characters: no symbol, and nothing overruns.
    std::string longname(200, 'a');
    db_expr_t v = 0;
    EXPECT_FALSE(db_value_of_name(longname.c_str(), &v));
}

TEST_F(DbSym, ExpressionsReadLocalOnlyNames) {
    static const char text[] = "only_local+4\n";
    // The end pointer leaves out the array's terminating NUL, so the lexer sees 13 characters, the
    // last being the newline.
    db_set_line(text, text + sizeof text - 1);
    db_expr_t v = 0;
    // The inner assertion returns only from the lambda; the outer one fails if the expression
    // ended in a debugger error instead.
    ASSERT_TRUE(run_recovering([&] { ASSERT_TRUE(db_expression(&v)); }));
    EXPECT_EQ(static_cast<uint32_t>(v), kOnlyLocal + 4);
}

// Matching is by substring, so "fn" finds "modfn". "alp" prints twice because both tables have an
// "alpha". With /F a function is marked '*' and an object '+'.
TEST_F(DbSym, SiftingCommandSyntaxAndTables) {
    const struct {
        const char* args;
        bool finished;
        const char* out;
    } cases[] = {
        {"/F alp", true, "alpha* alpha* \n"},
        {"mod:fn", true, "modfn \n"},
        {"only", true, "only_local \n"},
        {"/F only", true, "only_local+ \n"},
        {"/G x", true, "Bad modifier\n"},
        {"/", true, "Bad modifier\n"},
        {"12", true, "Bad argument (non-string)\n"},
        {"", true, "Bad argument (non-string)\n"},
        {"nosuch:x", false, "invalid symbol table name"},
    };
    for (const auto& c : cases) {
        bool finished = false;
        EXPECT_EQ(sift(c.args, &finished), c.out) << c.args;
        EXPECT_EQ(finished, c.finished) << c.args;
        // Whatever happened, the rest of the line is gone.
        EXPECT_EQ(db_read_token(), tEOL) << c.args;
    }
}

// At most one leading prefix character is skipped, and only in the first name: "_foo" equals
// "foo", but "__foo" does not, nor does "foo" equal "_foo".
TEST_F(DbSym, EqnameTakesThePrefixCharacter) {
    const struct {
        const char* src;
        const char* dst;
        int c;
        bool eq;
    } cases[] = {
        {"foo", "foo", '_', true},  {"_foo", "foo", '_', true}, {"_foo", "foo", '.', false},
        {"xfoo", "foo", '_', false}, {"foo", "_foo", '_', false}, {"__foo", "foo", '_', false},
    };
    for (const auto& c : cases) EXPECT_EQ(db_eqname(c.src, c.dst, c.c), c.eq) << c.src << " " << c.dst;
    EXPECT_FALSE(db_sym_numargs(kAlpha, nullptr, nullptr));
}

TEST_F(DbSym, AllocationZeroFillsAndFrees) {
    // db_free is given the size again, so it must match the one allocated.
    auto* p = static_cast<unsigned char*>(db_zalloc(100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], 0) << i;
    db_free(p, 100);
    void* q = db_alloc(16);
    EXPECT_NE(q, nullptr);
    db_free(q, 16);
}

}  // namespace

namespace {

// The kernel's C++ names as a reader knows them; the forms not read stay
// as they are.
TEST(DbDemangle, NamesTheKernelUses) {
    // Parameters, const marks and suffixes such as ".constprop.0" are dropped. Constructors and
    // destructors repeat the class name: in _ZN6WriterC2EPcj the 6 takes "Writer" and C2 makes it
    // "Writer::Writer".
    struct {
        const char* mangled;
        const char* readable;  // null: left mangled
    } const cases[] = {
        {"_ZN4kern6printfEPKcz", "kern::printf"},
        {"_Z11db_printsymiiPFvPKczE", "db_printsym"},
        {"_ZL8bootsyncv", "bootsync"},
        {"_ZN12_GLOBAL__N_110docpuresetEi", "(anonymous namespace)::docpureset"},
        {"_ZN4kern3vfs5mountEv", "kern::vfs::mount"},
        {"_ZNK6Writer3putEPKcj", "Writer::put"},
        {"_ZN6WriterC2EPcj", "Writer::Writer"},
        {"_ZN6WriterD0Ev", "Writer::~Writer"},
        {"_ZNSt9exceptionD1Ev", "std::exception::~exception"},
        {"_ZSt9terminatev", "std::terminate"},
        {"_ZN4kern6printfEPKcz.constprop.0", "kern::printf"},
        {"_Z3maxIiET_S0_S0_", nullptr},       // a template
        {"_ZN3FooclEv", nullptr},             // an operator
        {"_ZZ4mainE5local", nullptr},         // a local name
        {"_ZNC2Ev", nullptr},                 // a constructor of no class
        {"_ZN3Foo", nullptr},                 // cut short
        {"_Z99short", nullptr},               // a length past the end
        {"cpu_Debugger", nullptr},
        {"_Zfoo", nullptr},
    };
    for (const auto& c : cases) {
        // Refilled for each case, so a refused name can be shown to have left the caller's buffer
        // as it was.
        char buf[64] = "untouched";
        const bool ok = db_demangle(c.mangled, buf, sizeof buf);
        if (c.readable == nullptr) {
            EXPECT_FALSE(ok) << c.mangled << " gave " << buf;
            EXPECT_STREQ(buf, "untouched") << c.mangled;
        } else {
            EXPECT_TRUE(ok) << c.mangled;
            EXPECT_STREQ(buf, c.readable) << c.mangled;
        }
    }
    // A buffer too small for the whole name is left alone.
    char small[8] = "x";
    // "kern::printf" needs 13 bytes with its terminator and only 8 are offered. Unlike db_symstr,
    // db_demangle refuses instead of cutting the text short.
    EXPECT_FALSE(db_demangle("_ZN4kern6printfEPKcz", small, sizeof small));
    EXPECT_STREQ(small, "x");
}

}  // namespace
