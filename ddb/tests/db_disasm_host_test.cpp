// The ARM disassembler: exact text for the words whose printing is
// settled, the debugger's instance over fake memory and symbols, and a
// differential against the toolchain's disassembler over seeded words of
// every ARMv4 class and the whole of the kernel's text.

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
// GCC 12 takes the copies inside std::regex's automaton for reads of
// uninitialised members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <vector>

#include "ddb/db_disasm.h"
#include "ddb/db_access.h"
#include "ddb/db_sym.h"
#include "sys/systm.h"
#include "tests/host/host_run.h"

namespace {

// Shared capture buffer. Both rec_printf and the fake db_printf append to it, so a caller has to
// clear it before the disassembly whose text it wants to inspect.
std::string out;
// Fake memory as whole instruction words keyed by address. An address without an entry reads as 0
// through rec_readword, while db_read_bytes stops there instead.
std::map<vaddr_t, uint32_t> code;

// Formats one printf call into a fixed buffer and appends it to out. A single call longer than 255
// characters would be cut, but an instruction built from several calls may be longer than that.
void record(const char* fmt, va_list ap) {
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    out += buf;
}

void rec_printf(const char* fmt, ...) __printflike(1, 2);
void rec_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(fmt, ap);
    va_end(ap);
}

// The lookup uses the exact address with no rounding, so one() can place a word at 0x1002 and read
// it back from there.
u_int rec_readword(vaddr_t a) {
    auto it = code.find(a);
    return it == code.end() ? 0 : it->second;
}

// The angle brackets show in the expected text which operands went through the address callback
// and which were printed as plain numbers.
void rec_printaddr(vaddr_t a) { rec_printf("<0x%lx>", static_cast<unsigned long>(a)); }

const disasm_interface rec_di = {rec_readword, rec_printaddr, rec_printf};

// Disassembles one word placed at the given address and returns the captured text. Earlier words
// stay in the map, which does no harm because each call overwrites the address it uses. The
// address returned by disasm is stored through next when the caller passes a pointer.
std::string one(uint32_t w, vaddr_t at = 0x1000, vaddr_t* next = nullptr) {
    out.clear();
    code[at] = w;
    vaddr_t n = disasm(&rec_di, at, 0);
    if (next != nullptr) *next = n;
    return out;
}

}  // namespace

// The debugger's own services, faked: memory is the map above, a symbol
// "sorvik:start" sits at 0x2000 and db_printf records.
void db_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(fmt, ap);
    va_end(ap);
}
// Serves bytes out of the word map in little-endian order. With 0xE59F0004 at 0x2000, address
// 0x2000 gives 0x04 and address 0x2003 gives 0xE5.
void db_read_bytes(vaddr_t address, size_t size, char* data) {
    for (size_t i = 0; i < size; i++) {
        vaddr_t a = address + i;
        // The map is keyed by word here, so the low two address bits are cleared for the lookup
        // and then select the byte within the word.
        auto it = code.find(a & ~vaddr_t{3});
        if (it == code.end()) return;  // invalid: the rest keeps its contents
        data[i] = static_cast<char>(it->second >> (8 * (a & 3)));
    }
}
// Stands in for the symbol printer. Addresses from 0x2000 up to 0x2fff belong to the one symbol,
// so 0x200c prints as sorvik:start+0xc; others print as bare hexadecimal. The strategy check pins
// down which kind of lookup the disassembler asks for.
void db_printsym(db_expr_t address, int strategy, void (*pr)(const char* fmt, ...)) {
    EXPECT_EQ(strategy, DB_STGY_ANY);
    if (address >= 0x2000 && address < 0x3000) {
        pr("sorvik:start");
        if (address != 0x2000) pr("+%#lx", static_cast<unsigned long>(address - 0x2000));
    } else {
        pr("%#lx", static_cast<unsigned long>(address));
    }
}

struct EdgeCase {
    uint32_t word;
    vaddr_t at;
    // The complete expected output, including the tab after the mnemonic and the closing newline.
    const char* text;
};

TEST(ddb, disasm_edge_words) {
    // Pc-relative targets count from the instruction address plus 8. 0xE59F0004 at 0x1000 gives
    // 0x1000 + 8 + 4 = 0x100c, and the subtracting form 0xE51F0004 gives 0x1004. Branch offsets
    // are signed word counts: 0xEBFFFFFC at 0 is -16 + 8, which wraps to 0xfffffff8. In 0xFB000001
    // bit 24 adds a halfword, hence 0x100e. Rotated immediates turn right by twice the rotate
    // field, so 0x101 is 1 rotated by 2, or 0x40000000.
    const EdgeCase cases[] = {
        {0xE1A00000, 0x1000, "mov\tr0, r0\n"},
        {0x03A00001, 0x1000, "moveq\tr0, #0x00000001\n"},
        {0xE92D4010, 0x1000, "push\t{r4, r14}\n"},
        {0xE8BD80F0, 0x1000, "pop\t{r4-r7, r15}\n"},
        {0xE59F0004, 0x1000, "ldr\tr0, <0x100c>\n"},
        {0xE51F0004, 0x1000, "ldr\tr0, <0x1004>\n"},
        {0xE7FFFFFF, 0x1000, "ldrb\tr15, [r15, r15, ror r15]!\n"},
        {0xE320F001, 0x1000, "yield\t\n"},
        {0xE320F003, 0x1000, "wfi\t\n"},
        {0xE1000070, 0x1000, "und\te1000070\n"},
        {0x01000070, 0x1000, "undeq\t01000070\n"},
        {0xF5000000, 0x1000, "strnv\tr0, [r0]\n"},
        // Suffix letters join the mnemonic; the first operand takes the tab.
        {0x10910002, 0x1000, "addnes\tr0, r1, r2\n"},
        {0xE135F000, 0x1000, "teqp\tr5, r0\n"},
        {0xE0100392, 0x1000, "muls\tr0, r2, r3\n"},
        {0xE0A10392, 0x1000, "umlal\tr0, r1, r2, r3\n"},
        // Operand 2: rotated immediate and the four shifted-register forms.
        {0xE2400101, 0x1000, "sub\tr0, r0, #0x40000000\n"},
        {0xE1A00062, 0x1000, "mov\tr0, r2, rrx\n"},
        {0xE1A00231, 0x1000, "mov\tr0, r1, lsr r2\n"},
        {0xE1A00C40, 0x1000, "mov\tr0, r0, asr #24\n"},
        {0xE1A00020, 0x1000, "mov\tr0, r0, lsr #0\n"},
        // Word and byte addressing: pre, post, negative, register, zero.
        {0xE5310004, 0x1000, "ldr\tr0, [r1, -#0x004]!\n"},
        {0xE4910004, 0x1000, "ldr\tr0, [r1], #0x004\n"},
        {0xE7910103, 0x1000, "ldr\tr0, [r1, r3, lsl #2]\n"},
        {0xE6110003, 0x1000, "ldr\tr0, [r1], -r3\n"},
        {0xE5B10000, 0x1000, "ldr\tr0, [r1]!\n"},
        {0xE4F10004, 0x1000, "ldrbt\tr0, [r1], #0x004!\n"},  // the T bit is bit 21
        // Halfword and signed: immediate, register, pc-relative target.
        {0xE1D100B2, 0x1000, "ldrh\tr0, [r1, #0x02]\n"},
        {0xE19100F3, 0x1000, "ldrsh\tr0, [r1, r3]\n"},
        {0xE05100D4, 0x1000, "ldrsb\tr0, [r1], -#0x04\n"},
        {0xE15F00B4, 0x1000, "ldrh\tr0, <0x1004>\n"},
        {0xE1C100B0, 0x1000, "strh\tr0, [r1]\n"},
        {0xE1E725B4, 0x1000, "strh\tr2, [r7, #0x54]!\n"},
        {0xE1BF00B4, 0x1000, "ldrh\tr0, [r15, r4]!\n"},
        {0xE1C100D0, 0x1000, "und\t0xe1c100d0\n"},
        // Block transfers: modes, stack modes by base r13, ^ and writeback.
        {0xE8900006, 0x1000, "ldmia\tr0, {r1-r2}\n"},
        {0xE9200006, 0x1000, "stmdb\tr0!, {r1-r2}\n"},
        {0xE8D08005, 0x1000, "ldmia\tr0, {r0, r2, r15}^\n"},
        {0x18100001, 0x1000, "ldmneda\tr0, {r0}\n"},
        {0xE9AD0006, 0x1000, "stmfa\tr13!, {r1-r2}\n"},
        {0xE89D0006, 0x1000, "ldmfd\tr13, {r1-r2}\n"},
        {0xE91DFFFF, 0x1000, "ldmea\tr13, {r0-r15}\n"},
        // Branches wrap within 32 bits.
        {0xEAFFFFFE, 0x1000, "b\t<0x1000>\n"},
        {0xEBFFFFFC, 0x0, "bl\t<0xfffffff8>\n"},
        {0xFA000001, 0x1000, "blx\t<0x100c>\n"},
        {0xFB000001, 0x1000, "blx\t<0x100e>\n"},
        {0xEF123456, 0x1000, "swi\t0x00123456\n"},
        {0xE12FFF1E, 0x1000, "bx\tr14\n"},
        {0xE1212374, 0x1000, "bkpt\t0x1234\n"},
        // Status registers.
        {0xE10F0000, 0x1000, "mrs\tr0, cpsr\n"},
        {0xE14F3000, 0x1000, "mrs\tr3, spsr\n"},
        {0xE129F000, 0x1000, "msr\tcpsr_cf, r0\n"},
        {0xE368F4FF, 0x1000, "msr\tspsr_f, #0xff000000\n"},
        {0xE321F0FF, 0x1000, "msr\tcpsr_c, #0x000000ff\n"},
        {0xE120F000, 0x1000, "msr\tcpsr_, r0\n"},
        {0xE1400091, 0x1000, "swpb\tr0, r1, [r0]\n"},
        {0x11012093, 0x1000, "swpne\tr2, r3, [r1]\n"},
        {0xE1100091, 0x1000, "ldrb\tr0, [r0, -r1]\n"},
        {0xE3012345, 0x1000, "movw\tr2, #0x1345\n"},
        // Coprocessors, the FPA among them.
        {0xEE010F10, 0x1000, "mcr\tp15, 0, r0, c1, c0, 0\n"},
        {0xEE3210F3, 0x1000, "mrc\tp0, 1, r1, c2, c3, 7\n"},
        {0xEE1234C5, 0x1000, "cdp\tp4, 1, c3, c2, c5, 6\n"},
        {0xEC412F13, 0x1000, "mcrr\tp15, 1, r2, r1, c3\n"},
        {0xED315F02, 0x1000, "ldc\tp15, c5, [r1, -#0x008]!\n"},
        {0xECC35E01, 0x1000, "stcl\tp14, c5, [r3], #0x004\n"},
        {0xED817102, 0x1000, "stf\tf7, [r1, #0x008]\n"},
        {0x1E000100, 0x1000, "adfnes\tf0, f0, f0\n"},
        {0xEE1121EF, 0x1000, "mufdz\tf2, f1, #10.0\n"},
        {0xEED011C8, 0x1000, "fpbopdm\tf1, f0, #0.0\n"},
        {0xEE4091C8, 0x1000, "sqtdm\tf1, #0.0\n"},
        {0xEE1081A2, 0x1000, "mnfdp\tf0, f2\n"},
        {0xEE000110, 0x1000, "flts\tf0, r0\n"},
        {0xEE200110, 0x1000, "wfs\tr0\n"},
        {0xEE90F119, 0x1000, "cmfs\tf0, #1.0\n"},
        // The NEON rows follow the data-processing rows, which take these
        // words first as condition "never" operations.
        {0xF2012152, 0x1000, "andnv\tr2, r1, #0x80000014\n"},
        // Thumb addresses advance by two.
        {0xE1A00000, 0x1002, "thumb insn\n"},
    };
    for (const EdgeCase& c : cases) {
        vaddr_t next = 0;
        // The hex manipulator makes a failing row report its word as it is written in the table.
        EXPECT_EQ(one(c.word, c.at, &next), c.text) << std::hex << c.word;
        // The returned address must advance by 4 from a word-aligned address and by 2 from one
        // with either low bit set, so the row at 0x1002 continues at 0x1004.
        EXPECT_EQ(next, c.at + ((c.at & 3) ? 2 : 4)) << std::hex << c.word;
    }
}

// Runs db_disasm, which takes no interface argument, and so checks that it reaches memory, symbols
// and output through the three fakes defined above.
TEST(ddb, disasm_debugger_instance) {
    code.clear();
    // The target is 0x2000 + 8 + 4 = 0x200c, twelve bytes into the symbol.
    code[0x2000] = 0xE59F0004;  // ldr r0, [pc, #4]: the target names a symbol
    // The offset field is -3 words, so the target is 0x2004 + 8 - 12 = 0x2000 and prints without
    // an offset.
    code[0x2004] = 0xEAFFFFFD;  // b back to the symbol itself
    code[0x2008] = 0xEBFFFFFE;  // bl 0x2008 is outside the fake's symbol
    // 0x400 words are 0x1000 bytes, and 0x0ffc + 8 + 0x1000 = 0x2004. The branch itself lies below
    // the symbol while its target lies inside it.
    code[0x0ffc] = 0xEA000400;  // b 0x2004
    out.clear();
    EXPECT_EQ(db_disasm(0x2000, false), vaddr_t{0x2004});
    EXPECT_EQ(db_disasm(0x2004, true), vaddr_t{0x2008});
    EXPECT_EQ(db_disasm(0x0ffc, false), vaddr_t{0x1000});
    // The three lines stand in call order because out is not cleared between the calls. The second
    // call passes true for the flag and still gives the same style of text.
    EXPECT_EQ(out, "ldr\tr0, sorvik:start+0xc\nb\tsorvik:start\nb\tsorvik:start+0x4\n");
    // The word is assembled little-endian from bytes; unreadable bytes stay 0.
    EXPECT_EQ(db_disasm_read_word(0x2000), 0xE59F0004u);
    EXPECT_EQ(db_disasm_read_word(0x9000), 0u);
    out.clear();
    // A word of 0 decodes as a real instruction, condition eq with operation and, so an unreadable
    // address still yields one line and advances by 4.
    EXPECT_EQ(db_disasm(0x9000, false), vaddr_t{0x9004});
    EXPECT_EQ(out, "andeq\tr0, r0, r0\n");
}

// ---- differential against the toolchain's disassembler

namespace {

// A word with these bits may disassemble differently when the toolchain's
// text holds the token ("*": any text); the file says why.
struct Allowed {
    // A row applies when the word ANDed with mask equals match, so a match bit outside the mask
    // would keep the row from ever applying.
    uint32_t mask, match;
    // The token is looked for in the toolchain's raw text, not in the normalised form. The reason
    // has to be non-blank but plays no part in matching.
    std::string token, reason;
};

// Each row is a hexadecimal mask, a hexadecimal match, a token without spaces and a reason running
// to the end of the line. Blank lines and lines starting with # are skipped. An unreadable file
// fails the test but still returns an empty list, so the comparison goes on with nothing excused.
std::vector<Allowed> read_allow_list(const std::string& path) {
    std::vector<Allowed> rows;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "no allow-list at " << path;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string m, v, token, reason;
        ls >> m >> v >> token;
        std::getline(ls, reason);
        // A reason made of blanks alone, or none at all, gives npos here and fails the test. The
        // row is still added to the list.
        EXPECT_FALSE(reason.find_first_not_of(" \t") == std::string::npos) << "allow-list row without reason: " << line;
        // Text that is not hexadecimal converts to 0, and a mask of 0 with a match of 0 fits every
        // word, so a mistyped row can excuse far more than intended.
        rows.push_back({static_cast<uint32_t>(strtoul(m.c_str(), nullptr, 16)),
                        static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 16)), token, reason});
    }
    return rows;
}

// The first fitting row wins. The pointer refers into the caller's vector and is valid only as
// long as that vector is unchanged; a null result means that nothing excuses the word.
const Allowed* allowed(const std::vector<Allowed>& rows, uint32_t w, const std::string& theirs) {
    for (const Allowed& a : rows)
        if ((w & a.mask) == a.match && (a.token == "*" || theirs.find(a.token) != std::string::npos)) return &a;
    return nullptr;
}

std::string lower(std::string s) {
    // tolower is defined only for unsigned char values and EOF, so a char that may be negative is
    // converted first.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// A mnemonic taken apart so that the order of condition and suffix no longer matters. An empty
// cond means the instruction is unconditional.
struct Mnemonic {
    std::string base, cond, suffix;
};

// hs and lo are second names of cs and cc. They are accepted here and folded into cs and cc by
// parse_mnemonic.
const char* const kConds[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi",
                              "ls", "ge", "lt", "gt", "le", "al", "nv", "hs", "lo"};

bool is_cond(const std::string& s) {
    for (const char* c : kConds)
        if (s == c) return true;
    return false;
}

// Which suffixes a base mnemonic takes besides a condition.
std::vector<std::string> suffixes_of(const std::string& base) {
    static const char* const with_s[] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",  "orr",
                                         "mov", "bic", "mvn", "mul", "mla", "umull", "smull", "umlal",
                                         "smlal", "lsl", "lsr", "asr", "ror", "rrx"};
    for (const char* b : with_s)
        if (base == b) return {"", "s"};
    if (base == "tst" || base == "teq" || base == "cmp" || base == "cmn") return {"", "p"};
    if (base == "ldc" || base == "stc" || base == "ldc2" || base == "stc2") return {"", "l"};
    // The empty entry lets a bare ldm or stm through, which normalise treats as the ia mode.
    if (base == "ldm" || base == "stm") return {"", "ia", "ib", "da", "db", "fd", "fa", "ed", "ea"};
    // Other bases take no suffix, so trailing letters that are not a condition make parse_mnemonic
    // reject this base and try the next.
    return {""};
}

// Tried in order, so a longer name stands ahead of a shorter one where the shorter could swallow
// its letters. A base that leaves an unexplained rest is passed over: bls fails as bl plus s and
// is then found as b with condition ls.
const char* const kBases[] = {
    "ldrbt", "strbt", "ldrsb", "ldrsh", "ldrt", "strt", "ldrb", "strb", "ldrh", "strh", "ldr", "str", "umull",
    "smull", "umlal", "smlal", "push", "pop", "ldm", "stm", "swpb", "swp", "mrs", "msr", "and", "eor", "sub",
    "rsb", "add", "adc", "sbc", "rsc", "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn", "mul", "mla",
    "lsl", "lsr", "asr", "ror", "rrx", "blx", "bl", "bx", "b", "swi", "svc", "mcr2", "mcr", "mrc2", "mrc",
    "cdp2", "cdp", "mcrr", "mrrc", "ldc2", "ldc", "stc2", "stc", "und", "udf", "clz",
    "bkpt", "movw", "movt", "ldrexd", "ldrexb", "ldrexh", "ldrex", "strexd", "strexb", "strexh", "strex",
};

// Splits text into base, condition and suffix, trying the condition as absent, ahead of the suffix
// and behind it. Both addnes and addsne therefore become add, ne and s. On failure it returns
// false and leaves *m untouched.
bool parse_mnemonic(const std::string& text, Mnemonic* m) {
    for (const char* b : kBases) {
        size_t n = strlen(b);
        if (text.compare(0, n, b) != 0) continue;
        std::string rest = text.substr(n);
        for (const std::string& sfx : suffixes_of(b)) {
            for (int where = 0; where < 3; where++) {
                std::string cond, x = rest;
                if (where == 1 && rest.size() >= 2) cond = rest.substr(0, 2), x = rest.substr(2);
                if (where == 2 && rest.size() >= 2) cond = rest.substr(rest.size() - 2), x = rest.substr(0, rest.size() - 2);
                // Fewer than two remaining letters cannot hold a condition, and the case without
                // one was already tried when where was 0.
                if (where != 0 && cond.empty()) continue;
                if (!cond.empty() && !is_cond(cond)) continue;
                if (x != sfx) continue;
                // al is what a mnemonic without a condition means, so both spellings end up with
                // an empty cond.
                if (cond == "al") cond.clear();
                if (cond == "hs") cond = "cs";
                if (cond == "lo") cond = "cc";
                *m = {b, cond, sfx};
                return true;
            }
        }
    }
    return false;
}

// Block-transfer modes by name, as the addressing mode they stand for.
std::string block_mode(const std::string& base, const std::string& mode) {
    // Stack names depend on the direction of transfer. A full descending stack is pushed with
    // stmdb and popped with ldmia, so fd means db for a store and ia for a load. Names that
    // already state an addressing mode, and the empty one, pass through unchanged.
    const bool load = base == "ldm";
    if (mode == "fd") return load ? "ia" : "db";
    if (mode == "ea") return load ? "db" : "ia";
    if (mode == "fa") return load ? "da" : "ib";
    if (mode == "ed") return load ? "ib" : "da";
    return mode;
}

// Writes each range out in full, so that {r4-r7, r15} becomes {r4, r5, r6, r7, r15} and meets a
// listing that names the registers one by one.
std::string expand_register_lists(const std::string& s) {
    static const std::regex range("r(\\d+)-r(\\d+)");
    std::string r;
    auto begin = std::sregex_iterator(s.begin(), s.end(), range);
    // Marks the end of the input copied so far. Text between two ranges is carried over from here,
    // and the remainder is added on return.
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        r += s.substr(last, it->position() - last);
        int a = std::stoi((*it)[1]), b = std::stoi((*it)[2]);
        for (int i = a; i <= b; i++) r += (i == a ? "" : ", ") + ("r" + std::to_string(i));
        last = it->position() + it->length();
    }
    return r + s.substr(last);
}

// Every number as a signed 32-bit decimal, so that hexadecimal, decimal,
// "-#" and "#-" spellings meet.
// The normalisation's patterns, compiled once.
const std::regex kMinusHash("-#");
// regex_replace replaces all matches by default, so this one pattern trims both ends.
const std::regex kEdgeSpace("^\\s+|\\s+$");
const std::regex kSpaces("\\s+");
const std::regex kPc("\\bpc\\b");
// Makes [r1, #0] and [r1] equal. It is applied after canonical_numbers, so a zero written in
// hexadecimal has already become a plain 0.
const std::regex kZeroOffset(", #-?0\\]");
const std::regex kApsr("\\bapsr_nzcv\\b");
// Anchored at the start of the operands so that only the leading coprocessor number gains its p;
// later opcode numbers stay bare.
const std::regex kCoprocNumber("^(\\d+)");
const std::regex kCoprocRegister("\\bcr(\\d+)");
const std::regex kOption("\\{(\\d+)\\}");
const std::regex kShiftBy32("\\b(lsr|asr) #32\\b");

// Rewrites both 0xff000000 and 4278190080 as -16777216, and -#0x04 as #-4. Digits belonging to a
// register name such as r15 or to a decimal such as 10.0 are left alone.
std::string canonical_numbers(std::string s) {
    s = std::regex_replace(s, kMinusHash, "#-");
    // The character before the number must be neither a word character nor a dot. It is consumed
    // by the match, so group 1 puts it back. The lookahead applies the same condition to what
    // follows.
    static const std::regex num("(^|[^\\w.])(#?)(-?)(0x[0-9a-f]+|\\d+)(?![\\w.])");
    std::string r;
    size_t last = 0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), num); it != std::sregex_iterator(); ++it) {
        r += s.substr(last, it->position() - last);
        // Base 0 takes a 0x prefix as hexadecimal and a plain leading zero as octal.
        uint64_t v = strtoull((*it)[4].str().c_str(), nullptr, 0);
        // Negating in 64 bits and cutting to 32 makes -0x54 and 0xffffffac the same value.
        uint32_t u = static_cast<uint32_t>((*it)[3].length() ? -v : v);
        r += (*it)[1].str() + (*it)[2].str() + std::to_string(static_cast<int32_t>(u));
        last = it->position() + it->length();
    }
    return r + s.substr(last);
}

// One line of either disassembler as "mnemonic operands" in one spelling.
// Returns "" when the mnemonic is not one this comparison knows.
std::string normalise(std::string text, bool objdump) {
    // Lower case comes first because the tables and patterns below are written in lower case.
    text = lower(text);
    std::string comment;
    // The toolchain puts remarks after an @. They are kept apart because they may hold the
    // instruction behind an alias or the target of a load.
    if (size_t at = text.find('@'); at != std::string::npos) {
        comment = text.substr(at + 1);
        text = text.substr(0, at);
    }
    // An alias names the instruction it stands for in parentheses.
    if (size_t open = comment.find('('), close = comment.rfind(')');
        objdump && open != std::string::npos && close != std::string::npos && close > open) {
        // For a line such as "nop @ (mov r0, r0)" the part in parentheses replaces the alias.
        // Clearing the comment keeps the pc-relative step below from reading an address out of it.
        text = comment.substr(open + 1, close - open - 1);
        comment.clear();
    }
    size_t sp = text.find_first_of(" \t");
    std::string mn = text.substr(0, sp), ops = sp == std::string::npos ? "" : text.substr(sp);
    ops = std::regex_replace(ops, kEdgeSpace, "");
    ops = std::regex_replace(ops, kSpaces, " ");
    Mnemonic m;
    // An empty result is a signal and not a spelling: compare does not accept two empty strings as
    // agreement.
    if (!parse_mnemonic(mn, &m)) return "";
    if (objdump) {
        // A pc-relative load names its target in the comment.
        static const std::regex pcrel("\\[pc(, #-?\\d+)?\\]$");
        static const std::regex target("^\\s*(0x[0-9a-f]+)");
        std::smatch t;
        // Both the pc-relative operand and an address at the start of the comment are needed. Then
        // [pc, #4] gives way to the absolute address, which is how the side under test prints its
        // target.
        if (std::regex_search(ops, pcrel) && std::regex_search(comment, t, target))
            ops = std::regex_replace(ops, pcrel, t[1].str());
        // An immediate whose rotation is not the smallest prints as a pair.
        static const std::regex pair("#(\\d+), (\\d+)$");
        std::smatch r;
        if (std::regex_search(ops, r, pair)) {
            // The pair is an 8-bit value and a right rotation. "#255, 8" becomes 255 << 24 =
            // 4278190080. A rotation of 0 is handled apart because a shift by 32 is undefined in
            // C++.
            const uint32_t v = std::stoul(r[1]), rot = std::stoul(r[2]) & 31;
            ops = r.prefix().str() + "#" + std::to_string(rot ? (v >> rot) | (v << (32 - rot)) : v);
        }
        ops = std::regex_replace(ops, kPc, "r15");
        ops = std::regex_replace(ops, kApsr, "r15");
        if (m.base == "svc") m.base = "swi";
        // The permanently undefined instruction and the local und line carry different operands,
        // so both sides drop them and compare by name alone.
        if (m.base == "udf") m.base = "und", ops.clear();
        if (m.base == "lsl" || m.base == "lsr" || m.base == "asr" || m.base == "ror") {
            // "lsl rd, rm, x" is the move of a shifted register.
            static const std::regex three("^(r\\d+), (r\\d+), (.*)$");
            // Turns lsl r0, r1, #2 into mov r0, r1, lsl #2. This has to run before m.base is
            // overwritten, since the replacement text contains it. Condition and suffix stay in m,
            // so lsls becomes movs.
            ops = std::regex_replace(ops, three, "$1, $2, " + m.base + " $3");
            m.base = "mov";
        } else if (m.base == "rrx") {
            // This form has no shift amount, so the operator is appended and no operands are
            // rearranged.
            ops += ", rrx";
            m.base = "mov";
        }
        // The rfind calls at position 0 are prefix tests that also take in ldc2 and stc2. The
        // rewrites turn 15 into p15, cr1 into c1 and {4} into 4.
        if (m.base == "mcr" || m.base == "mrc" || m.base == "cdp" || m.base == "mcr2" || m.base == "mrc2" ||
            m.base == "cdp2" || m.base == "mcrr" || m.base == "mrrc" || m.base.rfind("ldc", 0) == 0 || m.base.rfind("stc", 0) == 0) {
            ops = std::regex_replace(ops, kCoprocNumber, "p$1");
            ops = std::regex_replace(ops, kCoprocRegister, "c$1");
            ops = std::regex_replace(ops, kOption, "$1");
        }
    } else if (m.base == "und") {
        ops.clear();
    }
    if (m.base == "push" || m.base == "pop") {
        // A push is a stmdb and a pop an ldmia on r13 with writeback, so the base register is put
        // in front of the list. This runs ahead of the block-transfer step so that the pop's ia is
        // dropped there like any other.
        ops = "r13!, " + ops;
        m = {m.base == "push" ? "stm" : "ldm", m.cond, m.base == "push" ? "db" : "ia"};
    }
    if (m.base == "ldm" || m.base == "stm") {
        m.suffix = block_mode(m.base, m.suffix);
        // ia is the default mode, and dropping it lets ldm and ldmia compare equal.
        if (m.suffix == "ia") m.suffix.clear();
    }
    // Status-register field letters in one order.
    static const std::regex psr("\\b([cs]psr)_([a-z]*)");
    std::smatch p;
    // Sorting the letters makes cpsr_fc and cpsr_cf the same. The bare cpsr_ form has no letters
    // and stays as it is.
    if (std::regex_search(ops, p, psr)) {
        std::string f = p[2];
        std::sort(f.begin(), f.end());
        ops = p.prefix().str() + p[1].str() + "_" + f + p.suffix().str();
    }
    ops = canonical_numbers(expand_register_lists(ops));
    ops = std::regex_replace(ops, kZeroOffset, "]");
    // A shift by 32 is encoded as 0; one side names the encoding.
    ops = std::regex_replace(ops, kShiftBy32, "$1 #0");
    // The result puts the condition after a dot behind the suffix, for example "adds.ne r0, r1,
    // r2".
    return m.base + m.suffix + (m.cond.empty() ? "" : "." + m.cond) + " " + ops;
}

struct ObjdumpLine {
    uint32_t word;
    std::string text;
};

// Nothing when the command fails.
std::string run(const std::string& cmd) {
    int status = 0;
    // Output from a command with a non-zero status is discarded, so a partial listing cannot pass
    // for a complete one; compare then stops on the differing line count.
    std::string result = host_run(cmd, &status);
    if (status != 0) result.clear();
    return result;
}

// The toolchain's text for each word, by address.
std::map<uint32_t, ObjdumpLine> objdump(const std::vector<uint32_t>& words, uint32_t vma) {
    std::map<uint32_t, ObjdumpLine> lines;
    // mkstemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/db_disasm_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return lines;
    for (uint32_t w : words) {
        // The bytes are laid out little-endian by shifting, so the file is the same whatever the
        // byte order of the host.
        unsigned char b[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                              static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
        EXPECT_EQ(write(fd, b, 4), 4);
    }
    close(fd);
    char vmaarg[32];
    snprintf(vmaarg, sizeof vmaarg, "0x%x", vma);
    // The file has no headers, so the format and architecture are given explicitly. -z is needed
    // because objdump otherwise skips blocks of zeroes, which would leave the listing shorter than
    // the input. The adjusted address makes branch and load targets agree with the local side.
    std::string text = run(std::string(SORVIK_OBJDUMP) + " -D -z -b binary -marm -M reg-names-raw --adjust-vma=" + vmaarg +
                           " " + path);
    unlink(path);
    // Accepts lines made of an address, eight hexadecimal digits and the text. Headings and blank
    // lines do not match and are passed over.
    static const std::regex line("^\\s*([0-9a-f]+):\\t([0-9a-f]{8}) \\t(.*)$");
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            lines[static_cast<uint32_t>(std::stoul(m[1], nullptr, 16))] = {
                static_cast<uint32_t>(std::stoul(m[2], nullptr, 16)), m[3]};
    }
    return lines;
}

// Prints the bare number without the angle brackets of rec_printaddr, since the result has to
// match the toolchain's spelling of a target.
void plain_printaddr(vaddr_t a) { rec_printf("0x%lx", static_cast<unsigned long>(a)); }
const disasm_interface plain_di = {rec_readword, plain_printaddr, rec_printf};

// Differences outside the allow-list, at most a few dozen printed.
void compare(const std::vector<uint32_t>& words, uint32_t vma, const char* what) {
    const std::vector<Allowed> allow = read_allow_list(SORVIK_SOURCE_DIR "/tests/ddb/objdump_diff.txt");
    auto theirs = objdump(words, vma);
    ASSERT_EQ(theirs.size(), words.size()) << what << ": the toolchain's disassembler gave no full listing ("
                                           << SORVIK_OBJDUMP << ")";
    int faults = 0, excused = 0;
    code.clear();
    for (size_t i = 0; i < words.size(); i++) {
        const uint32_t at = vma + static_cast<uint32_t>(4 * i);
        code[at] = words[i];
        out.clear();
        disasm(&plain_di, at, 0);
        // Drops the newline that ends the instruction.
        std::string ours = out.substr(0, out.size() - 1);
        const ObjdumpLine& t = theirs[at];
        // Makes sure both sides are talking about the same word. An address absent from the
        // listing would be inserted here with word 0.
        ASSERT_EQ(t.word, words[i]);
        std::string a = normalise(ours, false), b = normalise(t.text, true);
        // Words both sides leave undecoded agree whatever their spelling.
        const bool both_und = a.rfind("und", 0) == 0 &&
                              (t.text.find("UNDEFINED") != std::string::npos || b.rfind("und", 0) == 0);
        // Two empty strings do not count as equal, so a mnemonic unknown to the parser on both
        // sides still needs a row in the allow-list.
        if ((!a.empty() && a == b) || both_und) continue;
        if (allowed(allow, words[i], t.text) != nullptr) {
            excused++;
            continue;
        }
        // DB_DISASM_ALL_DIFFERENCES in the environment lists every one, for
        // keeping the allow-list.
        if (++faults <= 40 || getenv("DB_DISASM_ALL_DIFFERENCES") != nullptr)
            ADD_FAILURE() << what << std::hex << " at 0x" << at << " word " << words[i] << ": ours \"" << ours
                          << "\" theirs \"" << t.text << "\" (\"" << a << "\" vs \"" << b << "\")";
    }
    // The count covers all differences, including those beyond the fortieth whose details were not
    // printed.
    EXPECT_EQ(faults, 0) << what << ": " << faults << " words differ outside the allow-list";
    ::testing::Test::RecordProperty(std::string(what) + "_excused", excused);
}

struct WordClass {
    // The bits set in mask are fixed to those of match. No mask touches the top four bits, which
    // leaves the condition free for the generator.
    uint32_t mask, match;
    const char* name;
};

// Seeded words of every ARMv4 class; fields outside the mask are random,
// the condition is never "never".
const WordClass kClasses[] = {
    {0x0E000000, 0x02000000, "data processing, immediate"},
    {0x0E000010, 0x00000000, "data processing, register shifted by an immediate"},
    {0x0E000090, 0x00000010, "data processing, register shifted by a register"},
    {0x0FC000F0, 0x00000090, "multiply and accumulate"},
    {0x0F8000F0, 0x00800090, "long multiply"},
    {0x0FB00FF0, 0x01000090, "swap"},
    {0x0E000000, 0x04000000, "word and byte, immediate offset"},
    {0x0E000010, 0x06000000, "word and byte, register offset"},
    {0x0F200000, 0x04200000, "word and byte with translation, immediate"},
    {0x0F200010, 0x06200000, "word and byte with translation, register"},
    {0x0E1000F0, 0x000000B0, "unsigned halfword"},
    {0x0E1000F0, 0x001000D0, "signed byte"},
    {0x0E1000F0, 0x001000F0, "signed halfword"},
    {0x0E000000, 0x08000000, "block transfer"},
    {0x0E000000, 0x0A000000, "branch and branch with link"},
    {0x0F000000, 0x0F000000, "software interrupt"},
    {0x0F000010, 0x0E000000, "coprocessor data operation"},
    {0x0F000010, 0x0E000010, "coprocessor register transfer"},
    {0x0E000000, 0x0C000000, "coprocessor load and store"},
    {0x0FBF0FFF, 0x010F0000, "status register to register"},
    {0x0FB0FFF0, 0x0120F000, "register to status register"},
    {0x0FB0F000, 0x0320F000, "immediate to status register"},
    {0x0FFFFFF0, 0x012FFF10, "branch and exchange"},
    {0x0E000010, 0x06000010, "undefined space"},
};

}  // namespace

TEST(ddb, disasm_objdump) {
    std::vector<uint32_t> words;
    // A fixed seed gives the same words on each run, so a reported difference can be reproduced.
    std::mt19937 rng(0x5eed);
    for (const WordClass& c : kClasses) {
        for (int i = 0; i < 400; i++) {
            // Random bits fill the places outside the mask and the class supplies the rest. For
            // the branch class bits 27 to 25 stay 101, while the link bit and the 24-bit offset
            // vary.
            uint32_t w = (rng() & ~c.mask & 0x0FFFFFFF) | c.match;
            // The remainder is 0 to 14, so condition 15 cannot come up.
            words.push_back(w | (rng() % 15) << 28);
        }
    }
    // Block transfers in all four modes, with and without ^ and writeback,
    // on an ordinary base and on r13.
    for (uint32_t pu = 0; pu < 4; pu++)
        for (uint32_t sw = 0; sw < 4; sw++)
            for (uint32_t l = 0; l < 2; l++)
                for (uint32_t base : {3u, 13u})
                    words.push_back(0xE8000000 | pu << 23 | (sw & 2) << 21 | (sw & 1) << 21 | l << 20 | base << 16 |
                                    ((rng() & 0xFFFF) | 1));
    // The loops above add 64 block transfers: pu goes to bits 24 and 23, the two bits of sw to
    // bits 22 and 21, and l to bit 20. Setting bit 0 puts r0 in each register list, so that none
    // is empty.
    compare(words, 0x10000, "seeded");
}

namespace {

// The bytes and address of an ELF32 image's .text.
bool elf_text(const std::string& path, std::vector<uint32_t>* words, uint32_t* vma) {
    // Finds the first section named .text, appends its words and stores its address. It returns
    // false for an unreadable file, another format, a section reaching past the end, or a .text
    // without a full word. A missing file reads as empty and fails the size check.
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both readers assemble little-endian values and give 0 past the end of the file, so a bad
    // offset in a header does not read outside the buffer.
    auto u16 = [&](size_t o) { return o + 2 <= f.size() ? uint32_t{f[o]} | uint32_t{f[o + 1]} << 8 : 0u; };
    auto u32 = [&](size_t o) { return o + 4 <= f.size() ? u16(o) | u16(o + 2) << 16 : 0u; };
    // 52 bytes is the size of an ELF32 header. The two bytes after the magic select 32-bit and
    // little-endian. The literal is split because E is a hexadecimal digit and would otherwise
    // extend the \x7f escape.
    if (f.size() < 52 || memcmp(f.data(), "\x7f" "ELF\x01\x01", 6) != 0) return false;
    const uint32_t shoff = u32(32), shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
    // The file offset of the section-name string table, taken from that table's own section
    // header.
    const uint32_t strtab = u32(shoff + shstrndx * shentsize + 16);
    for (uint32_t i = 0; i < shnum; i++) {
        const size_t sh = shoff + size_t{i} * shentsize;
        const uint32_t name = u32(sh);
        // Comparing six bytes includes the terminating NUL, so a section such as .text.init does
        // not match.
        if (strtab + name + 6 > f.size() || memcmp(&f[strtab + name], ".text", 6) != 0) continue;
        const uint32_t off = u32(sh + 16), size = u32(sh + 20);
        if (off + size > f.size()) return false;
        *vma = u32(sh + 12);
        // Bytes at the end that do not fill a word are left out.
        for (uint32_t o = 0; o + 4 <= size; o += 4) words->push_back(u32(off + o));
        return !words->empty();
    }
    return false;
}

}  // namespace

TEST(ddb, disasm_objdump_kernel_text) {
    std::vector<uint32_t> words;
    uint32_t vma = 0;
    // An absent image is a failure and not a skip, so this test depends on the ARM target having
    // been built.
    ASSERT_TRUE(elf_text(SORVIK_ARM_IMAGE, &words, &vma)) << "no kernel image with a .text at " << SORVIK_ARM_IMAGE
                                                          << " (build the arm target first)";
    compare(words, vma, "kernel text");
}
