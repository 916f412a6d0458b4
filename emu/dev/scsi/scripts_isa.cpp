/*
 * Turns SCRIPTS instruction words into a class, a length and readable text. The macro lists of the
 * header are expanded here into constant tables, and classify picks the first row whose mask and
 * value fit the first word. From that class words gives the number of words to fetch, and describe
 * builds the text, calling target, condition and reg_name for the parts that need working out.
 * Nothing here keeps state, so the calls may come in any order.
 */
#include "dev/scsi/scripts_isa.h"

#include <cstdio>

namespace emu::scsi::scripts {

namespace {

struct ClassRow {
    Class c;
    uint32_t mask, value;
    unsigned words;
};
constexpr ClassRow kClasses[] = {
#define X(name, mask, value, words) {Class::name, mask, value, words},
    SCRIPTS_CLASSES(X)
#undef X
};

struct RegRow {
    const char* name;
    uint8_t offset, width;
};
constexpr RegRow kRegs[] = {
#define X(name, offset, width) {#name, offset, width},
    SCRIPTS_REGS(X)
#undef X
};

// Indexed by the phase code itself, so the list has to stay in code order without gaps; the
// three-bit PHASE field then always finds an entry.
constexpr const char* kPhases[] = {
#define X(name, code) #name,
    SCRIPTS_PHASES(X)
#undef X
};
constexpr const char* kOperators[] = {
#define X(name, code) #name,
    SCRIPTS_OPERATORS(X)
#undef X
};

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// Moves bit 23 into the sign position and shifts back: 0xfffff8 becomes -8, 0x000010 stays 16. The
// top byte of the word is dropped.
int32_t sext24(uint32_t v) { return int32_t(v << 8) >> 8; }

// A relative operand is shown as a signed distance and not as an address, because the
// instruction's own address is not known here: a second word of 0x00fffff8 gives REL(-0x8).
std::string target(uint32_t w0, uint32_t w1, const Field& rel) {
    if (rel.get(w0)) {
        const int32_t d = sext24(w1);
        return "REL(" + std::string(d < 0 ? "-" : "") + hex(uint32_t(d < 0 ? -d : d)) + ")";
    }
    return hex(w1);
}

// The condition of a transfer-control instruction: "" when it always
// acts, "never" when it never does.
std::string condition(uint32_t w0) {
    const bool phase = f::TC_CMP_PHASE.get(w0), data = f::TC_CMP_DATA.get(w0), carry = f::TC_CARRY.get(w0);
    const bool truth = f::TC_TRUE.get(w0);
    // With no comparison asked for, the condition counts as true, so the truth bit alone decides
    // between always and never.
    if (!phase && !data && !carry) return truth ? "" : "never";
    std::string c = f::TC_WAIT.get(w0) ? "WHEN " : "IF ";
    if (!truth) c += "NOT ";
    std::string what;
    if (carry) what = "CARRY";
    if (phase) what += std::string(what.empty() ? "" : " AND ") + kPhases[f::PHASE.get(w0)];
    if (data) {
        what += std::string(what.empty() ? "" : " AND ") + hex(f::TC_DATA.get(w0));
        // Mask bits are the ones left out of the comparison; a zero mask compares the whole byte
        // and is not printed.
        if (f::TC_MASK.get(w0)) what += " AND MASK " + hex(f::TC_MASK.get(w0));
    }
    return c + what;
}

}  // namespace

Class classify(uint32_t w0) {
    for (const ClassRow& r : kClasses)
        if ((w0 & r.mask) == r.value) return r.c;
    // The present rows cover all four values of the top two bits, so this is reached only if a row
    // is taken out or narrowed.
    return Class::ILLEGAL;
}

unsigned words(Class c) {
    for (const ClassRow& r : kClasses)
        if (r.c == c) return r.words;
    return 2;
}

// A one-byte entry wins over a wider one at the same offset, so 0x10 gives DSA0 although DSA
// stands first. 0x28 has no byte entry and gives DNAD, while 0x29, inside DNAD, matches no row and
// gives REG_0x29.
std::string reg_name(unsigned offset) {
    const RegRow* wide = nullptr;
    for (const RegRow& r : kRegs) {
        if (r.offset == offset && r.width == 1) return r.name;
        if (r.offset == offset && !wide) wide = &r;
    }
    if (wide) return wide->name;
    char b[16];
    std::snprintf(b, sizeof b, "REG_0x%02x", offset & 0xff);
    return b;
}

const char* phase_name(unsigned phase) { return kPhases[phase & 7]; }

std::string describe(uint32_t w0, uint32_t w1, uint32_t w2) {
    const Class c = classify(w0);
    switch (c) {
    case Class::BLOCK_MOVE: {
        std::string s = f::BM_MOVE.get(w0) ? "MOVE " : "CHMOV ";
        // In table form the length and address come from memory at DSA plus this distance, so the
        // count field is not shown. A negative distance prints as 32 bits: -8 as 0xfffffff8.
        if (f::BM_TABLE.get(w0))
            s += "FROM " + hex(uint32_t(sext24(w1)));
        else
            s += hex(f::COUNT.get(w0)) + ", " + (f::BM_INDIRECT.get(w0) ? "PTR " : "") + hex(w1);
        return s + ", WHEN " + kPhases[f::PHASE.get(w0)];
    }
    case Class::IO: {
        const unsigned op = f::IO_OP.get(w0);
        std::string bits;
        if (op == IO_SET || op == IO_CLEAR) {
            if (f::IO_ATN.get(w0)) bits += " ATN";
            if (f::IO_ACK.get(w0)) bits += std::string(bits.empty() ? "" : " AND") + " ACK";
            if (f::IO_TARGET.get(w0)) bits += std::string(bits.empty() ? "" : " AND") + " TARGET";
            if (f::IO_CARRY.get(w0)) bits += std::string(bits.empty() ? "" : " AND") + " CARRY";
            return (op == IO_SET ? "SET" : "CLEAR") + bits;
        }
        if (op == IO_WAIT_DISCONNECT) return "WAIT DISCONNECT";
        if (op == IO_WAIT_RESELECT) return "WAIT RESELECT " + target(w0, w1, f::IO_REL);
        std::string s = "SELECT ";
        if (f::IO_SELATN.get(w0)) s += "ATN ";
        s += f::IO_TABLE.get(w0) ? "FROM " + hex(f::COUNT.get(w0)) : std::to_string(f::IO_ID.get(w0));
        return s + ", " + target(w0, w1, f::IO_REL);
    }
    case Class::MOVE_TO_SFBR:
    case Class::MOVE_FROM_SFBR:
    case Class::RMW: {
        const unsigned op = f::RW_OPER.get(w0);
        const std::string r = reg_name(f::RW_REG.get(w0));
        const std::string data = f::RW_USE_SFBR.get(w0) ? std::string("SFBR") : hex(f::RW_DATA.get(w0));
        const std::string src = c == Class::MOVE_FROM_SFBR ? "SFBR" : r;
        const std::string dst = c == Class::MOVE_TO_SFBR ? "SFBR" : r;
        // Only the read-modify-write form of MOV takes its source from the data byte or SFBR; the
        // other two classes copy a register to or from SFBR and have no use for the data.
        if (c == Class::RMW && op == OP_MOV) return "MOVE " + data + " TO " + dst;
        if (op == OP_MOV) return "MOVE " + src + " TO " + dst;
        // Shifts bring in the carry and no data operand, so none is printed.
        if (op == OP_SHL || op == OP_SHR) return "MOVE " + src + " " + kOperators[op] + " TO " + dst;
        return "MOVE " + src + " " + kOperators[op] + " " + data + " TO " + dst;
    }
    case Class::TRANSFER: {
        const unsigned op = f::TC_OP.get(w0);
        const std::string cond = condition(w0);
        // Only the jump becomes NOP; another operation that never acts keeps its name, as in "INT
        // 0x5, never".
        if (cond == "never" && op == TC_JUMP) return "NOP";
        std::string s;
        switch (op) {
        case TC_JUMP: s = "JUMP " + target(w0, w1, f::TC_REL); break;
        case TC_CALL: s = "CALL " + target(w0, w1, f::TC_REL); break;
        case TC_RETURN: s = "RETURN"; break;
        case TC_INT: s = (f::TC_INTFLY.get(w0) ? "INTFLY " : "INT ") + hex(w1); break;
        default: return "ILLEGAL " + hex(w0);
        }
        if (cond.empty()) return s;
        return s + (op == TC_RETURN ? " " : ", ") + cond;
    }
    case Class::MEMORY_MOVE:
        return std::string("MOVE MEMORY ") + (f::MM_NOFLUSH.get(w0) ? "NO FLUSH " : "") + hex(f::COUNT.get(w0)) +
               ", " + hex(w1) + ", " + hex(w2);
    case Class::LOAD_STORE: {
        std::string s = f::LS_LOAD.get(w0) ? "LOAD " : "STORE ";
        if (!f::LS_LOAD.get(w0) && f::LS_NOFLUSH.get(w0)) s += "NOFLUSH ";
        s += reg_name(f::LS_REG.get(w0)) + ", " + std::to_string(f::LS_COUNT.get(w0)) + ", ";
        s += f::LS_DSA_REL.get(w0) ? "DSAREL(" + hex(uint32_t(sext24(w1))) + ")" : hex(w1);
        return s;
    }
    case Class::ILLEGAL: break;
    }
    return "ILLEGAL " + hex(w0);
}

}  // namespace emu::scsi::scripts
