// Table-driven ARM disassembler.  Each row's format string names the
// instruction's parts in print order: upper-case letters append suffixes
// to the mnemonic, everything else is an operand and is separated from
// the one before by a tab (the first) or ", ".

#include "ddb/db_disasm.h"

#include <stdarg.h>
#include <stdint.h>

#include "ddb/db_access.h"
#include "ddb/db_sym.h"
#include "sys/systm.h"

namespace {

struct arm32_insn {
    u_int mask;
    u_int match;
    const char* name;
    const char* format;
};

// The condition field is part of the opcode in rows whose mask covers it.
constexpr u_int kCondMask = 0xF0000000;

constexpr arm32_insn arm32_i[] = {
    {0x0FFFFFFF, 0x0FF00000, "imb", "c"},
    {0x0FFFFFFF, 0x0FF00001, "imbrange", "c"},
    {0x0FFFFFFF, 0x0320F001, "yield", ""},
    {0x0FFFFFFF, 0x0320F002, "wfe", ""},
    {0x0FFFFFFF, 0x0320F003, "wfi", ""},
    {0x0F000000, 0x0F000000, "swi", "c"},
    {0xFE000000, 0xFA000000, "blx", "t"},
    {0x0F000000, 0x0A000000, "b", "b"},
    {0x0F000000, 0x0B000000, "bl", "b"},
    {0x0FE000F0, 0x00000090, "mul", "Snms"},
    {0x0FE000F0, 0x00200090, "mla", "Snmsd"},
    {0x0FE000F0, 0x00800090, "umull", "Sdnms"},
    {0x0FE000F0, 0x00C00090, "smull", "Sdnms"},
    {0x0FE000F0, 0x00A00090, "umlal", "Sdnms"},
    {0x0FE000F0, 0x00E00090, "smlal", "Sdnms"},
    {0x0D700000, 0x04200000, "strt", "daW"},
    {0x0D700000, 0x04300000, "ldrt", "daW"},
    {0x0D700000, 0x04600000, "strbt", "daW"},
    {0x0D700000, 0x04700000, "ldrbt", "daW"},
    {0x0C500000, 0x04000000, "str", "daW"},
    {0x0C500000, 0x04100000, "ldr", "daW"},
    {0x0C500000, 0x04400000, "strb", "daW"},
    {0x0C500000, 0x04500000, "ldrb", "daW"},
    {0x0FFF0000, 0x092D0000, "push", "l"},
    {0x0FFF0000, 0x08BD0000, "pop", "l"},
    {0x0E1F0000, 0x080D0000, "stm", "YnWl"},
    {0x0E1F0000, 0x081D0000, "ldm", "YnWl"},
    {0x0E100000, 0x08000000, "stm", "XnWl"},
    {0x0E100000, 0x08100000, "ldm", "XnWl"},
    {0x0FF00FFF, 0x01900F9F, "ldrex", "da"},
    {0x0FF00FFF, 0x01B00F9F, "ldrexd", "da"},
    {0x0FF00FFF, 0x01D00F9F, "ldrexb", "da"},
    {0x0FF00FFF, 0x01F00F9F, "ldrexh", "da"},
    {0x0FF00FF0, 0x01800F90, "strex", "dma"},
    {0x0FF00FF0, 0x01A00F90, "strexd", "dma"},
    {0x0FF00FF0, 0x01C00F90, "strexb", "dma"},
    {0x0FF00FF0, 0x01E00F90, "strexh", "dma"},
    // Swaps sit in the halfword rows' space and must be found before them.
    {0x0FF00FF0, 0x01000090, "swp", "dmo"},
    {0x0FF00FF0, 0x01400090, "swpb", "dmo"},
    {0x0E1000F0, 0x00100090, "ldrb", "de"},
    {0x0E1000F0, 0x00000090, "strb", "de"},
    {0x0E1000F0, 0x001000D0, "ldrsb", "de"},
    {0x0E1000F0, 0x001000B0, "ldrh", "de"},
    {0x0E1000F0, 0x000000B0, "strh", "de"},
    {0x0E1000F0, 0x001000F0, "ldrsh", "de"},
    {0x0F200090, 0x00200090, "und", "x"},
    {0x0E1000D0, 0x000000D0, "und", "x"},
    {0x0FBF0FFF, 0x010F0000, "mrs", "dp"},
    {0x0FB0FFF0, 0x0120F000, "msr", "pFm"},
    // Bit 22 selects the saved status register here as in the register form.
    {0x0FB0F000, 0x0320F000, "msr", "pF2"},
    {0x0FFFFFF0, 0x012FFF10, "bx", "m"},
    {0x0FFF0FF0, 0x016F0F10, "clz", "dm"},
    {0x0FFFFFF0, 0x012FFF30, "blx", "m"},
    {0xFFF000F0, 0xE1200070, "bkpt", "k"},
    {0x0FF00000, 0x03000000, "movw", "dZ"},
    {0x0FF00000, 0x03400000, "movt", "dZ"},
    {0x0DE00000, 0x00000000, "and", "Sdn2"},
    {0x0DE00000, 0x00200000, "eor", "Sdn2"},
    {0x0DE00000, 0x00400000, "sub", "Sdn2"},
    {0x0DE00000, 0x00600000, "rsb", "Sdn2"},
    {0x0DE00000, 0x00800000, "add", "Sdn2"},
    {0x0DE00000, 0x00A00000, "adc", "Sdn2"},
    {0x0DE00000, 0x00C00000, "sbc", "Sdn2"},
    {0x0DE00000, 0x00E00000, "rsc", "Sdn2"},
    {0x0DF00000, 0x01100000, "tst", "Dn2"},
    {0x0DF00000, 0x01300000, "teq", "Dn2"},
    {0x0DF00000, 0x01500000, "cmp", "Dn2"},
    {0x0DF00000, 0x01700000, "cmn", "Dn2"},
    {0x0DE00000, 0x01800000, "orr", "Sdn2"},
    {0x0DE00000, 0x01A00000, "mov", "Sd2"},
    {0x0DE00000, 0x01C00000, "bic", "Sdn2"},
    {0x0DE00000, 0x01E00000, "mvn", "Sd2"},
    // FPA dyadic operations, then any other dyadic opcode.
    {0x0FF08F10, 0x0E000100, "adf", "PRfgh"},
    {0x0FF08F10, 0x0E100100, "muf", "PRfgh"},
    {0x0FF08F10, 0x0E200100, "suf", "PRfgh"},
    {0x0FF08F10, 0x0E300100, "rsf", "PRfgh"},
    {0x0FF08F10, 0x0E400100, "dvf", "PRfgh"},
    {0x0FF08F10, 0x0E500100, "rdf", "PRfgh"},
    {0x0FF08F10, 0x0E600100, "pow", "PRfgh"},
    {0x0FF08F10, 0x0E700100, "rpw", "PRfgh"},
    {0x0FF08F10, 0x0E800100, "rmf", "PRfgh"},
    {0x0FF08F10, 0x0E900100, "fml", "PRfgh"},
    {0x0FF08F10, 0x0EA00100, "fdv", "PRfgh"},
    {0x0FF08F10, 0x0EB00100, "frd", "PRfgh"},
    {0x0FF08F10, 0x0EC00100, "pol", "PRfgh"},
    {0x0F008F10, 0x0E000100, "fpbop", "PRfgh"},
    // FPA monadic operations, then any other monadic opcode.
    {0x0FF08F10, 0x0E008100, "mvf", "PRfh"},
    {0x0FF08F10, 0x0E108100, "mnf", "PRfh"},
    {0x0FF08F10, 0x0E208100, "abs", "PRfh"},
    {0x0FF08F10, 0x0E308100, "rnd", "PRfh"},
    {0x0FF08F10, 0x0E408100, "sqt", "PRfh"},
    {0x0FF08F10, 0x0E508100, "log", "PRfh"},
    {0x0FF08F10, 0x0E608100, "lgn", "PRfh"},
    {0x0FF08F10, 0x0E708100, "exp", "PRfh"},
    {0x0FF08F10, 0x0E808100, "sin", "PRfh"},
    {0x0FF08F10, 0x0E908100, "cos", "PRfh"},
    {0x0FF08F10, 0x0EA08100, "tan", "PRfh"},
    {0x0FF08F10, 0x0EB08100, "asn", "PRfh"},
    {0x0FF08F10, 0x0EC08100, "acs", "PRfh"},
    {0x0FF08F10, 0x0ED08100, "atn", "PRfh"},
    {0x0F008F10, 0x0E008100, "fpuop", "PRfh"},
    {0x0E100F00, 0x0C000100, "stf", "QLv"},
    {0x0E100F00, 0x0C100100, "ldf", "QLv"},
    {0x0FF00F10, 0x0E000110, "flt", "PRgd"},
    {0x0FF00F10, 0x0E100110, "fix", "PRdh"},
    {0x0FF00F10, 0x0E200110, "wfs", "d"},
    {0x0FF00F10, 0x0E300110, "rfs", "d"},
    {0x0FF00F10, 0x0E400110, "wfc", "d"},
    {0x0FF00F10, 0x0E500110, "rfc", "d"},
    {0x0FF0FF10, 0x0E90F110, "cmf", "PRgh"},
    {0x0FF0FF10, 0x0EB0F110, "cnf", "PRgh"},
    {0x0FF0FF10, 0x0ED0F110, "cmfe", "PRgh"},
    {0x0FF0FF10, 0x0EF0F110, "cnfe", "PRgh"},
    // Generic coprocessor transfers and operations.
    {0xFF100010, 0xFE000010, "mcr2", "#z"},
    {0x0F100010, 0x0E000010, "mcr", "#z"},
    {0xFF100010, 0xFE100010, "mrc2", "#z"},
    {0x0F100010, 0x0E100010, "mrc", "#z"},
    {0xFF000010, 0xFE000000, "cdp2", "#y"},
    {0x0F000010, 0x0E000000, "cdp", "#y"},
    {0x0FF00000, 0x0C400000, "mcrr", "#&"},
    {0x0FF00000, 0x0C500000, "mrrc", "#&"},
    {0xFE100090, 0xFC100000, "ldc2", "L#v"},
    {0x0E100090, 0x0C100000, "ldc", "L#v"},
    {0xFE100090, 0xFC000000, "stc2", "L#v"},
    {0x0E100090, 0x0C000000, "stc", "L#v"},
    // A few NEON operations.
    {0xFFB00F10, 0xF2000110, "vand", "Nuqw"},
    {0xFFB00F10, 0xF2100110, "vbic", "Nuqw"},
    {0xFFB00F10, 0xF2200110, "vorr", "Nuqw"},
    {0xFFB00F10, 0xF2300110, "vorn", "Nuqw"},
    {0xFFB00F10, 0xF3000110, "veor", "Nuqw"},
    {0xFFB00F10, 0xF3100110, "vbsl", "Nuqw"},
    {0xFFB00F10, 0xF3200110, "vbit", "Nuqw"},
    {0xFFB00F10, 0xF3300110, "vbif", "Nuqw"},
    {0xFE800F10, 0xF3000400, "vshl", "SINuqw"},
    {0xFE800F10, 0xF3000410, "vqshl", "SINuqw"},
    {0xFE800F10, 0xF3000500, "vrshl", "SINuqw"},
    {0xFE800F10, 0xF3000510, "vqrshl", "SINuqw"},
    {0xFFB00F10, 0xF2000800, "vadd", "INuqw"},
    {0xFFB00F10, 0xF2000810, "vtst", "INuqw"},
    {0xFFB00F10, 0xF3000800, "vsub", "INuqw"},
    {0, 0, nullptr, nullptr},
};

constexpr const char* insn_condition[16] = {
    "eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "", "nv",
};
constexpr const char* insn_blktrans[4] = {"da", "ia", "db", "ib"};
// Indexed by L * 4 + P * 2 + U.
constexpr const char* insn_stkblktrans[8] = {"ed", "ea", "fd", "fa", "fa", "fd", "ea", "ed"};
constexpr const char* op_shifts[4] = {"lsl", "lsr", "asr", "ror"};
constexpr const char* insn_fpa_rounding[4] = {"", "p", "m", "z"};
constexpr const char* insn_fpa_precision[2] = {"s", "d"};
constexpr const char* insn_fpaconstants[8] = {"0.0", "1.0", "2.0", "3.0", "4.0", "5.0", "0.5", "10.0"};

constexpr u_int field(u_int w, int lo, int bits) { return (w >> lo) & ((1u << bits) - 1); }
constexpr bool bit(u_int w, int n) { return (w >> n) & 1; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Code addresses are 32 bits wide whatever vaddr_t is where this runs.
constexpr vaddr_t code_address(uint64_t a) { return static_cast<vaddr_t>(static_cast<uint32_t>(a)); }

// A 24-bit branch offset, sign-extended and in bytes.
constexpr int32_t branch_offset(u_int w) {
    return static_cast<int32_t>(static_cast<uint32_t>(field(w, 0, 24)) << 8) >> 6;
}

void print_shift(const disasm_interface* di, u_int w) {
    di->di_printf("r%d", field(w, 0, 4));
    if (field(w, 4, 8) == 0) return;
    if (field(w, 4, 8) == 0x06)
        di->di_printf(", rrx");
    else if (bit(w, 4))
        di->di_printf(", %s r%d", op_shifts[field(w, 5, 2)], field(w, 8, 4));
    else
        di->di_printf(", %s #%d", op_shifts[field(w, 5, 2)], field(w, 7, 5));
}

// The part of an indexed address between the base and the offset.
void print_index_sep(const disasm_interface* di, u_int w) {
    di->di_printf("%s, ", bit(w, 24) ? "" : "]");
    if (!bit(w, 23)) di->di_printf("-");
}

void print_register_list(const disasm_interface* di, u_int w) {
    di->di_printf("{");
    bool first = true;
    for (int r = 0; r < 16;) {
        if (!bit(w, r)) {
            r++;
            continue;
        }
        int last = r;
        while (last < 15 && bit(w, last + 1)) last++;
        if (!first) di->di_printf(", ");
        first = false;
        if (last > r)
            di->di_printf("r%d-r%d", r, last);
        else
            di->di_printf("r%d", r);
        r = last + 1;
    }
    di->di_printf("}");
    if (bit(w, 22)) di->di_printf("^");
}

void print_word_address(const disasm_interface* di, u_int w, vaddr_t loc) {
    if ((w & 0x032F0000) == 0x010F0000) {
        uint64_t target = uint64_t{loc} + 8;
        target = bit(w, 23) ? target + field(w, 0, 12) : target - field(w, 0, 12);
        di->di_printaddr(code_address(target));
        return;
    }
    di->di_printf("[r%d", field(w, 16, 4));
    if ((w & 0x03000FFF) != 0x01000000 && (w & 0x0F800FF0) != 0x01800F90) {
        print_index_sep(di, w);
        if (bit(w, 25))
            print_shift(di, w);
        else
            di->di_printf("#0x%03x", field(w, 0, 12));
    }
    if (bit(w, 24)) di->di_printf("]");
}

void print_halfword_address(const disasm_interface* di, u_int w, vaddr_t loc) {
    const u_int offset = (field(w, 8, 4) << 4) | field(w, 0, 4);
    if ((w & 0x004F0000) == 0x004F0000) {
        uint64_t target = uint64_t{loc} + 8;
        target = bit(w, 23) ? target + offset : target - offset;
        di->di_printaddr(code_address(target));
        return;
    }
    di->di_printf("[r%d", field(w, 16, 4));
    if ((w & 0x01400F0F) != 0x01400000) {
        print_index_sep(di, w);
        if (bit(w, 22))
            di->di_printf("#0x%02x", offset);
        else
            di->di_printf("r%d", field(w, 0, 4));
    }
    if (bit(w, 24)) di->di_printf("]");
    // These rows carry no writeback letter, so the address shows it.
    if (bit(w, 24) && bit(w, 21)) di->di_printf("!");
}

void print_coproc_address(const disasm_interface* di, u_int w) {
    if (field(w, 8, 4) == 1)
        di->di_printf("f%d, ", field(w, 12, 3));
    else
        di->di_printf("c%d, ", field(w, 12, 4));
    di->di_printf("[r%d", field(w, 16, 4));
    print_index_sep(di, w);
    di->di_printf("#0x%03x", field(w, 0, 8) * 4);
    if (bit(w, 24)) di->di_printf("]");
    if (bit(w, 21)) di->di_printf("!");
}

// Operand state that suffix letters set for the NEON operands after them.
struct neon_state {
    char reg = 'd';
    char sign = 'u';
};

void print_part(const disasm_interface* di, char f, u_int w, vaddr_t loc, neon_state& neon) {
    switch (f) {
    case '#':
        di->di_printf("p%d", field(w, 8, 4));
        break;
    case '&':
        di->di_printf("%d, r%d, r%d, c%d", field(w, 4, 4), field(w, 12, 4), field(w, 16, 4), field(w, 0, 4));
        break;
    case '2':
        if (bit(w, 25)) {
            const u_int imm = field(w, 0, 8);
            const u_int rot = field(w, 8, 4) * 2;
            di->di_printf("#0x%08x", rot == 0 ? imm : (imm >> rot) | (imm << (32 - rot)));
        } else {
            print_shift(di, w);
        }
        break;
    case 'B':
        if (bit(w, 22)) di->di_printf("b");
        break;
    case 'D':
        if (field(w, 12, 4) == 15) di->di_printf("p");
        break;
    case 'L':
        if (bit(w, 22)) di->di_printf("l");
        break;
    case 'S':
        if (bit(w, 20)) di->di_printf("s");
        break;
    case 'W':
        if (bit(w, 21)) di->di_printf("!");
        break;
    case 'F':
        di->di_printf("_");
        if (bit(w, 16)) di->di_printf("c");
        if (bit(w, 17)) di->di_printf("x");
        if (bit(w, 18)) di->di_printf("s");
        if (bit(w, 19)) di->di_printf("f");
        break;
    case 'I':
        di->di_printf(".%c%d", neon.sign, 8 << field(w, 20, 2));
        break;
    case 'N':
        if (bit(w, 6)) neon.reg = 'q';
        break;
    case 'U':
        if (bit(w, 24)) neon.sign = 's';
        break;
    case 'Q':
        break;
    case 'P':
        di->di_printf("%s", insn_fpa_precision[field(w, 7, 1)]);
        break;
    case 'R':
        di->di_printf("%s", insn_fpa_rounding[field(w, 5, 2)]);
        break;
    case 'X':
        di->di_printf("%s", insn_blktrans[field(w, 23, 2)]);
        break;
    case 'Y':
        di->di_printf("%s", insn_stkblktrans[field(w, 20, 1) * 4 + field(w, 23, 2)]);
        break;
    case 'Z':
        di->di_printf(", #0x%04x", (field(w, 16, 4) << 12) | field(w, 0, 12));
        break;
    case 'a':
        print_word_address(di, w, loc);
        break;
    case 'b':
        di->di_printaddr(code_address(uint64_t{loc} + 8 + branch_offset(w)));
        break;
    case 'c':
        di->di_printf("0x%08x", field(w, 0, 24));
        break;
    case 'd':
        di->di_printf("r%d", field(w, 12, 4));
        break;
    case 'm':
        di->di_printf("r%d", field(w, 0, 4));
        break;
    case 'n':
        di->di_printf("r%d", field(w, 16, 4));
        break;
    case 's':
        di->di_printf("r%d", field(w, 8, 4));
        break;
    case 'o':
        di->di_printf("[r%d]", field(w, 16, 4));
        break;
    case 'e':
        print_halfword_address(di, w, loc);
        break;
    case 'f':
        di->di_printf("f%d", field(w, 12, 3));
        break;
    case 'g':
        di->di_printf("f%d", field(w, 16, 3));
        break;
    case 'h':
        if (bit(w, 3))
            di->di_printf("#%s", insn_fpaconstants[field(w, 0, 3)]);
        else
            di->di_printf("f%d", field(w, 0, 3));
        break;
    case 'k':
        di->di_printf("0x%04x", (field(w, 8, 12) << 4) | field(w, 0, 4));
        break;
    case 'l':
        print_register_list(di, w);
        break;
    case 'p':
        di->di_printf("%s", bit(w, 22) ? "spsr" : "cpsr");
        break;
    case 'q':
        di->di_printf("%c%d", neon.reg, field(w, 16, 4) + (bit(w, 7) ? 16 : 0));
        break;
    case 'u':
        di->di_printf("%c%d", neon.reg, field(w, 12, 4) + (bit(w, 22) ? 16 : 0));
        break;
    case 'w':
        di->di_printf("%c%d", neon.reg, field(w, 0, 4) + (bit(w, 5) ? 16 : 0));
        break;
    case 't': {
        const int32_t offset = branch_offset(w) + (bit(w, 24) ? 2 : 0);
        di->di_printaddr(code_address(uint64_t{loc} + 8 + offset));
        break;
    }
    case 'v':
        print_coproc_address(di, w);
        break;
    case 'x':
        di->di_printf("0x%08x", w);
        break;
    case 'y':
        di->di_printf("%d, ", field(w, 20, 4));
        di->di_printf("c%d, c%d, c%d", field(w, 12, 4), field(w, 16, 4), field(w, 0, 4));
        di->di_printf(", %d", field(w, 5, 3));
        break;
    case 'z':
        di->di_printf("%d, ", field(w, 21, 3));
        di->di_printf("r%d, c%d, c%d, %d", field(w, 12, 4), field(w, 16, 4), field(w, 0, 4), field(w, 5, 3));
        break;
    default:
        di->di_printf("[%c - unknown]", f);
        break;
    }
}

u_int disassemble_readword(vaddr_t address) { return *reinterpret_cast<const volatile uint32_t*>(address); }

void disassemble_printaddr(vaddr_t address) { printf("0x%08x", static_cast<u_int>(address)); }

void disassemble_printf(const char* fmt, ...) __printflike(1, 2);
void disassemble_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

const disasm_interface disassemble_di = {disassemble_readword, disassemble_printaddr, disassemble_printf};

}  // namespace

vaddr_t disasm(const disasm_interface* di, vaddr_t loc, int /*altfmt*/) {
    if (loc & 3) {
        di->di_printf("thumb insn\n");
        return loc + 2;
    }
    const u_int w = di->di_readword(loc);
    const arm32_insn* row = arm32_i;
    while (row->name != nullptr && (w & row->mask) != row->match) row++;
    if (row->name == nullptr) {
        di->di_printf("und%s\t%08x\n", insn_condition[w >> 28], w);
        return loc + 4;
    }
    di->di_printf("%s", row->name);
    if ((row->mask & kCondMask) != kCondMask) di->di_printf("%s", insn_condition[w >> 28]);

    const char* f = row->format;
    bool tabbed = false;
    if (!is_upper(f[0])) {
        di->di_printf("\t");
        tabbed = true;
    }
    neon_state neon;
    for (; *f != '\0'; f++) {
        print_part(di, *f, w, loc, neon);
        if (f[1] != '\0' && !is_upper(f[1])) {
            di->di_printf(tabbed ? ", " : "\t");
            tabbed = true;
        }
    }
    di->di_printf("\n");
    return loc + 4;
}

u_int db_disasm_read_word(vaddr_t address) {
    unsigned char b[4] = {};
    db_read_bytes(address, sizeof b, reinterpret_cast<char*>(b));
    return u_int{b[0]} | u_int{b[1]} << 8 | u_int{b[2]} << 16 | u_int{b[3]} << 24;
}

void db_disasm_printaddr(vaddr_t address) { db_printsym(address, DB_STGY_ANY, db_printf); }

const disasm_interface db_disasm_interface = {db_disasm_read_word, db_disasm_printaddr, db_printf};

vaddr_t db_disasm(vaddr_t address, bool altfmt) { return disasm(&db_disasm_interface, address, altfmt); }

vaddr_t disassemble(vaddr_t address) { return disasm(&disassemble_di, address, 0); }
