// ARMv4 decoder: a table indexed by instruction bits 27-20 and 7-4 gives
// the instruction class; the class decoder extracts the fields and picks
// the handler instance.
//
// Everything ARMv4 does not define is Undefined: the ARMv5 and later
// encodings (BX, BLX, CLZ, BKPT, saturating and DSP arithmetic, LDRD/STRD,
// exclusives, PLD), the architecturally undefined space, every coprocessor
// but 15, CDP/LDC/STC on 15, and the whole condition-0xF space (ARMv4
// leaves it unpredictable; this core treats it as undefined throughout).
// Uses of r15 that ARMv4 leaves unpredictable in multiplies, swaps, block
// transfer bases and status-register transfers are Undefined too.
#include <array>

#include "cpu/handlers.h"

namespace emu::cpu_detail {

namespace {

// Groups encodings by how their operand fields are laid out, so decode() can extract them with one
// case per layout. Mul and MulLong share a case there.
enum class Cls : uint8_t {
    Und, DpImmShift, DpRegShift, DpImm, Mul, MulLong, Swp, Half, Mrs, MsrReg, MsrImm,
    LdstImm, LdstReg, Block, Branch, Coproc, Swi,
};

// The condition field is not part of the index, so decode() has to deal with condition 15 before
// the lookup. Example: ADD r0,r1,r2 (0xE0810002) gives i = 0x080, so hi = 8, opc = 4 and s = 0,
// which ends at DpImmShift.
constexpr Cls classify(unsigned i) {
    const unsigned hi = i >> 4;  // bits 27-20
    const unsigned lo = i & 15;  // bits 7-4
    const unsigned opc = (hi >> 1) & 15;
    const bool s = hi & 1;
    const bool misc = (opc >> 2) == 2 && !s;  // TST/TEQ/CMP/CMN without S
    switch (hi >> 5) {
    case 0: {
        const bool b4 = lo & 1, b7 = lo & 8;
        // A shift by register needs bit 7 clear, so bits 7 and 4 both set mark the space of
        // multiplies, swaps and halfword transfers.
        if (b4 && b7) {
            const unsigned sh = (lo >> 1) & 3;
            if (sh == 0) {
                if ((hi >> 4) == 0) {
                    const unsigned m = (hi >> 1) & 7;  // bits 23-21
                    if (m <= 1) return Cls::Mul;
                    return m >= 4 ? Cls::MulLong : Cls::Und;
                }
                // The mask leaves out bit 22, the byte flag, so 0x10 (SWP) and 0x14 (SWPB) both
                // pass while bits 23, 21 and 20 must be clear.
                return (hi & 0x1b) == 0x10 ? Cls::Swp : Cls::Und;
            }
            // Unsigned halfwords (sh 1) go both ways; the signed forms exist as loads, so sh 2 and
            // 3 need L.
            return (sh == 1 || s) ? Cls::Half : Cls::Und;  // s is L here
        }
        if (misc) {
            if (lo == 0) return (hi & 2) ? Cls::MsrReg : Cls::Mrs;
            return Cls::Und;
        }
        return b4 ? Cls::DpRegShift : Cls::DpImmShift;
    }
    case 1:
        if (misc) return (hi & 2) ? Cls::MsrImm : Cls::Und;
        return Cls::DpImm;
    case 2: return Cls::LdstImm;
    case 3: return (lo & 1) ? Cls::Und : Cls::LdstReg;
    case 4: return Cls::Block;
    case 5: return Cls::Branch;
    case 6: return Cls::Und;  // LDC/STC
    default:
        if (hi & 0x10) return Cls::Swi;
        return (lo & 1) ? Cls::Coproc : Cls::Und;  // MCR/MRC, or CDP
    }
}

constexpr auto make_class_table() {
    std::array<Cls, 4096> t{};
    for (unsigned i = 0; i < 4096; ++i) t[i] = classify(i);
    return t;
}
constexpr auto kClass = make_class_table();

constexpr auto make_cond_table() {
    std::array<uint16_t, 16> t{};
    for (unsigned c = 0; c < 16; ++c) t[c] = cond_mask(c);
    return t;
}
constexpr auto kCond = make_cond_table();

// These opcodes take C from the shifter; the others compute C from their own sum or difference.
constexpr bool is_logical(unsigned opc) { return opc == 0 || opc == 1 || opc == 8 || opc == 9 || opc >= 12; }
// MOV and MVN have no first operand. decode() zeroes rn for them so that a 15 in the unused field
// does not select the slower r15 variant.
constexpr bool ignores_rn(unsigned opc) { return opc == 13 || opc == 15; }

inline bool bit(uint32_t w, unsigned n) { return (w >> n) & 1; }

void undefined(Op& op, bool cc) {
    op.fn = with_cond<op_undefined>(cc);
    op.rd = op.rn = 0;
    op.imm = 0;
}

}  // namespace

// Fills in the handler, condition mask, rd, rn and imm. The packing of imm differs by class and is
// a contract with the chosen handler, so change both together. fuse selects the fused compares and
// the fast block transfers.
void decode(uint32_t w, Op& op, bool fuse) {
    const unsigned cond = w >> 28;
    op.cmask = kCond[cond];
    op.rd = uint8_t((w >> 12) & 15);
    op.rn = uint8_t((w >> 16) & 15);
    op.imm = 0;
    if (cond == 15) {
        op.cmask = 0xffff;
        return undefined(op, false);
    }
    const bool cc = cond != 14;
    const unsigned rm = w & 15, rs = (w >> 8) & 15;
    const bool P = bit(w, 24), U = bit(w, 23), B = bit(w, 22), W = bit(w, 21), L = bit(w, 20);
    switch (kClass[((w >> 16) & 0xff0) | ((w >> 4) & 15)]) {
    case Cls::Und: return undefined(op, cc);
    case Cls::DpImm: {
        const unsigned opc = (w >> 21) & 15;
        // Example: a rotate field of 12 with the byte 0xFF rotates right by 24 and gives 0xFF00.
        const unsigned rot = ((w >> 8) & 15) * 2;
        op.imm = rotr32(w & 0xff, rot);
        if (ignores_rn(opc)) op.rn = 0;
        // An unrotated immediate leaves C alone, and arithmetic opcodes ignore the shifter carry,
        // so both use the cheaper kImm.
        const bool rot_carry = L && rot != 0 && is_logical(opc);
        op.fn = dp_handler(opc, L, rot_carry ? kImmRot : kImm, op.rn == 15, cc, fuse);
        return;
    }
    case Cls::DpImmShift: {
        const unsigned opc = (w >> 21) & 15;
        unsigned amt = (w >> 7) & 31;
        unsigned k = kReg;
        switch ((w >> 5) & 3) {
        case 0: k = amt ? kLsl : kReg; break;
        // An encoded amount of 0 means 32 for LSR and ASR, and RRX for ROR. LSL #0 is the plain
        // register.
        case 1: k = kLsr; amt = amt ? amt : 32; break;
        case 2: k = kAsr; amt = amt ? amt : 32; break;
        default: k = amt ? kRor : kRrx; break;
        }
        if (ignores_rn(opc)) op.rn = 0;
        // The amount takes six bits from bit 8, because 32 must fit: r2, LSR #0 packs to 0x2002.
        op.imm = rm | amt << 8;
        op.fn = dp_handler(opc, L, k, op.rn == 15 || rm == 15, cc, fuse);
        return;
    }
    case Cls::DpRegShift: {
        const unsigned opc = (w >> 21) & 15;
        if (ignores_rn(opc)) op.rn = 0;
        // Here bits 16-19 name the register holding the amount, and bits 24-25 give the shift
        // type.
        op.imm = rm | rs << 16 | ((w >> 5) & 3) << 24;
        op.fn = dp_handler(opc, L, kRegShift, op.rn == 15 || rm == 15 || rs == 15, cc, fuse);
        return;
    }
    case Cls::Mul:
    case Cls::MulLong:
        // Multiplies have their destination in bits 19-16, so the two fields swap. rn becomes the
        // accumulator, or RdLo for the long forms.
        op.rd = uint8_t((w >> 16) & 15);
        op.rn = uint8_t((w >> 12) & 15);
        // Plain MUL ignores the rn field, so 15 there is rejected just when accumulating or for a
        // long multiply.
        if (op.rd == 15 || rm == 15 || rs == 15 || (op.rn == 15 && (W || bit(w, 23)))) return undefined(op, cc);
        op.imm = rm | rs << 8;
        op.fn = bit(w, 23) ? mull_handler(B, W, L, cc) : mul_handler(W, L, cc);
        return;
    case Cls::Swp:
        if (op.rd == 15 || op.rn == 15 || rm == 15) return undefined(op, cc);
        op.imm = rm;
        op.fn = swp_handler(B, cc);
        return;
    case Cls::Half: {
        const unsigned sh = (w >> 5) & 3;
        // B is the immediate flag here, and the 8-bit offset is split: bits 11-8 are its high
        // nibble, bits 3-0 its low one.
        op.imm = B ? (((w >> 4) & 0xf0) | rm) : rm;
        const bool pc = op.rn == 15 || (!B && rm == 15) || (!L && op.rd == 15);
        op.fn = half_handler(L, P, U, W, B, sh, pc, cc);
        return;
    }
    case Cls::Mrs:
        if (op.rd == 15) return undefined(op, cc);
        op.imm = B;
        op.fn = with_cond<op_mrs>(cc);
        return;
    case Cls::MsrReg:
        if (rm == 15) return undefined(op, cc);
        // rd carries no register: its low four bits are the field mask, 0x10 selects the SPSR, and
        // the immediate form adds 0x20.
        op.rd = uint8_t(((w >> 16) & 15) | (B ? 0x10 : 0));
        op.imm = rm;
        op.fn = with_cond<op_msr>(cc);
        return;
    case Cls::MsrImm:
        op.rd = uint8_t(((w >> 16) & 15) | (B ? 0x10 : 0) | 0x20);
        op.imm = rotr32(w & 0xff, ((w >> 8) & 15) * 2);
        op.fn = with_cond<op_msr>(cc);
        return;
    case Cls::LdstImm:
        op.imm = w & 0xfff;
        op.fn = ldst_handler(L, B, P, U, W, 0, op.rn == 15 || (!L && op.rd == 15), cc);
        return;
    case Cls::LdstReg: {
        unsigned amt = (w >> 7) & 31, type = (w >> 5) & 3;
        const bool pc = op.rn == 15 || rm == 15 || (!L && op.rd == 15);
        if (amt == 0 && type == 0) {
            op.imm = rm;
            op.fn = ldst_handler(L, B, P, U, W, 1, pc, cc);
            return;
        }
        // LSL #0 has already returned as kind 1, so a zero amount here belongs to LSR, ASR or ROR.
        if (amt == 0) {
            if (type == 3) type = 4;  // ROR #0 is RRX
            else amt = 32;
        }
        op.imm = rm | amt << 8 | type << 16;
        op.fn = ldst_handler(L, B, P, U, W, 2, pc, cc);
        return;
    }
    case Cls::Block:
        if (op.rn == 15) return undefined(op, cc);
        // B is the S bit in this class. The register list stays in bits 0-15, with writeback in
        // bit 16 and S in bit 17.
        op.imm = (w & 0xffff) | uint32_t(W) << 16 | uint32_t(B) << 17;
        op.fn = block_handler(L, P, U, cc, fuse);
        return;
    case Cls::Branch:
        // Shifting left by 8 brings the offset's sign to bit 31, and the arithmetic shift back by
        // 6 leaves it times 4. Example: 0xEAFFFFFE gives -8, a branch to itself, since ARM counts
        // from the instruction address plus 8.
        op.imm = uint32_t(int32_t(w << 8) >> 6);
        op.fn = P ? with_cond<op_branch_link>(cc) : with_cond<op_branch>(cc);
        return;
    case Cls::Coproc:
        if (((w >> 8) & 15) != 15) return undefined(op, cc);
        // op_cp15 gets the whole word, as its register and opcode fields are not unpacked here.
        op.imm = w;
        op.fn = with_cond<op_cp15>(cc);
        return;
    case Cls::Swi:
        op.fn = with_cond<op_swi>(cc);
        return;
    }
    undefined(op, cc);
}

}  // namespace emu::cpu_detail
