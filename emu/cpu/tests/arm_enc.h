// A small ARMv4 instruction encoder for the CPU tests.
#pragma once

#include <cstdint>

namespace enc {

// Each enumerator's position is its encoding: the builders shift it straight into bits 31-28, so
// AL must stay 14. The uint32_t base keeps that shift unsigned.
enum Cond : uint32_t { EQ, NE, CS, CC, MI, PL, VS, VC, HI, LS, GE, LT, GT, LE, AL, NV };
// The order is the opcode field. TST, TEQ, CMP and CMN need s set, because with S clear those
// codes belong to other instructions such as MRS and MSR.
enum Dp : uint32_t { AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST, TEQ, CMP, CMN, ORR, MOV, BIC, MVN };
enum Sh : uint32_t { LSL, LSR, ASR, ROR };
// These are the S and H bits, 6 and 5. Zero is left out because that pattern encodes multiplies
// and swaps.
enum Half : uint32_t { H = 1, SB = 2, SH = 3 };

constexpr uint32_t kSelf = 0xeafffffe;  // b .
constexpr uint32_t kNop = 0xe1a00000;   // mov r0, r0

// Data processing, immediate operand: imm8 rotated right by `rot` (even).
constexpr uint32_t dpi(Dp op, bool s, unsigned rd, unsigned rn, uint32_t imm8, unsigned rot = 0, Cond c = AL) {
    // The rotation field counts in steps of two, so an odd `rot` loses its low bit. imm8 is not
    // masked: above 255 it would spill into that field.
    return c << 28 | 1u << 25 | op << 21 | uint32_t(s) << 20 | rn << 16 | rd << 12 | (rot / 2) << 8 | imm8;
}
// Data processing, register shifted by an immediate.
constexpr uint32_t dpr(Dp op, bool s, unsigned rd, unsigned rn, unsigned rm, Sh sh = LSL, unsigned amt = 0,
                       Cond c = AL) {
    // An amount of 0 is special except with LSL: LSR and ASR then mean a shift by 32, and ROR
    // means RRX.
    return c << 28 | op << 21 | uint32_t(s) << 20 | rn << 16 | rd << 12 | amt << 7 | sh << 5 | rm;
}
// Data processing, register shifted by a register.
constexpr uint32_t dprr(Dp op, bool s, unsigned rd, unsigned rn, unsigned rm, Sh sh, unsigned rs, Cond c = AL) {
    return c << 28 | op << 21 | uint32_t(s) << 20 | rn << 16 | rd << 12 | rs << 8 | sh << 5 | 1u << 4 | rm;
}
// For example, mov(6, 0x60, 16) loads 0x600000.
constexpr uint32_t mov(unsigned rd, uint32_t imm8, unsigned rot = 0) { return dpi(MOV, false, rd, 0, imm8, rot); }
constexpr uint32_t movr(unsigned rd, unsigned rm) { return dpr(MOV, false, rd, 0, rm); }

// LDR/STR[B] with an immediate offset (negative: U clear).
constexpr uint32_t mem(bool l, bool b, unsigned rd, unsigned rn, int off, bool p = true, bool w = false,
                       Cond c = AL) {
    // The offset is stored as sign and magnitude, so -4 gives u = 0, a = 4. The magnitude must fit
    // 12 bits or it runs into rd.
    uint32_t u = off >= 0, a = uint32_t(off >= 0 ? off : -off);
    // With p false the base is written back anyway; setting w as well selects the user-mode
    // LDRT/STRT forms.
    return c << 28 | 1u << 26 | uint32_t(p) << 24 | u << 23 | uint32_t(b) << 22 | uint32_t(w) << 21 |
           uint32_t(l) << 20 | rn << 16 | rd << 12 | a;
}
constexpr uint32_t ldr(unsigned rd, unsigned rn, int off = 0) { return mem(true, false, rd, rn, off); }
constexpr uint32_t str(unsigned rd, unsigned rn, int off = 0) { return mem(false, false, rd, rn, off); }
// LDR/STR[B] with a (shifted) register offset.
constexpr uint32_t memr(bool l, bool b, unsigned rd, unsigned rn, unsigned rm, bool u = true, Sh sh = LSL,
                        unsigned amt = 0, bool p = true, bool w = false) {
    // Bit 25 means a register offset here, the reverse of data processing, where it marks an
    // immediate.
    return AL << 28 | 3u << 25 | uint32_t(p) << 24 | uint32_t(u) << 23 | uint32_t(b) << 22 | uint32_t(w) << 21 |
           uint32_t(l) << 20 | rn << 16 | rd << 12 | amt << 7 | sh << 5 | rm;
}
// Halfword and signed transfers with an immediate offset.
constexpr uint32_t half(bool l, Half h, unsigned rd, unsigned rn, int off, bool p = true, bool w = false) {
    uint32_t u = off >= 0, a = uint32_t(off >= 0 ? off : -off);
    // The offset is split into nibbles around the fixed bits: 0x5c puts 5 in bits 11-8 and 0xc in
    // bits 3-0. It must not exceed 255.
    return AL << 28 | uint32_t(p) << 24 | u << 23 | 1u << 22 | uint32_t(w) << 21 | uint32_t(l) << 20 | rn << 16 |
           rd << 12 | (a >> 4) << 8 | 1u << 7 | h << 5 | 1u << 4 | (a & 15);
}
constexpr uint32_t halfr(bool l, Half h, unsigned rd, unsigned rn, unsigned rm, bool u = true, bool p = true,
                         bool w = false) {
    return AL << 28 | uint32_t(p) << 24 | uint32_t(u) << 23 | uint32_t(w) << 21 | uint32_t(l) << 20 | rn << 16 |
           rd << 12 | 1u << 7 | h << 5 | 1u << 4 | rm;
}
// Bit n of `list` is register n, so 0x4010 is r4 and lr. A push is p set, u clear; the matching
// pop is the opposite.
constexpr uint32_t block(bool l, unsigned rn, uint32_t list, bool p, bool u, bool w = false, bool s = false) {
    return AL << 28 | 4u << 25 | uint32_t(p) << 24 | uint32_t(u) << 23 | uint32_t(s) << 22 | uint32_t(w) << 21 |
           uint32_t(l) << 20 | rn << 16 | list;
}
// Branch to `off` bytes from the branch itself.
constexpr uint32_t b(int32_t off, bool link = false, Cond c = AL) {
    // The PC reads 8 bytes ahead, hence the subtraction: b(0) yields -2 words, 0xfffffe, the same
    // word as kSelf. The mask drops the sign bits above the 24-bit field.
    return c << 28 | 5u << 25 | uint32_t(link) << 24 | ((uint32_t(off - 8) >> 2) & 0xffffff);
}
// The argument order differs from assembly: mcr(7, 10, 1, 3) is mcr p15, 0, r3, c7, c10, 1.
constexpr uint32_t mcr(unsigned crn, unsigned crm, unsigned opc2, unsigned rd, unsigned cp = 15, unsigned opc1 = 0) {
    return AL << 28 | 0xeu << 24 | opc1 << 21 | crn << 16 | rd << 12 | cp << 8 | opc2 << 5 | 1u << 4 | crm;
}
constexpr uint32_t mrc(unsigned crn, unsigned crm, unsigned opc2, unsigned rd, unsigned cp = 15, unsigned opc1 = 0) {
    return mcr(crn, crm, opc2, rd, cp, opc1) | 1u << 20;
}
constexpr uint32_t swi(uint32_t n) { return AL << 28 | 0xfu << 24 | (n & 0xffffff); }
constexpr uint32_t mrs(unsigned rd, bool spsr) { return AL << 28 | 0x010f0000u | uint32_t(spsr) << 22 | rd << 12; }
// MSR with field mask bits c=1, x=2, s=4, f=8.
constexpr uint32_t msr(bool spsr, unsigned mask, unsigned rm) {
    return AL << 28 | 0x0120f000u | uint32_t(spsr) << 22 | mask << 16 | rm;
}
constexpr uint32_t msri(bool spsr, unsigned mask, uint32_t imm8, unsigned rot = 0) {
    return AL << 28 | 0x0320f000u | uint32_t(spsr) << 22 | mask << 16 | (rot / 2) << 8 | imm8;
}
constexpr uint32_t mul(unsigned rd, unsigned rm, unsigned rs, unsigned rn = 0, bool acc = false, bool s = false) {
    // Multiplies put rd in bits 19-16 and rn in 15-12, swapped from data processing.
    return AL << 28 | uint32_t(acc) << 21 | uint32_t(s) << 20 | rd << 16 | rn << 12 | rs << 8 | 0x90u | rm;
}
// rdhi comes first, whereas assembly writes the low register first.
constexpr uint32_t mull(unsigned rdhi, unsigned rdlo, unsigned rm, unsigned rs, bool sign, bool acc = false,
                        bool s = false) {
    return AL << 28 | 1u << 23 | uint32_t(sign) << 22 | uint32_t(acc) << 21 | uint32_t(s) << 20 | rdhi << 16 |
           rdlo << 12 | rs << 8 | 0x90u | rm;
}
constexpr uint32_t swp(unsigned rd, unsigned rm, unsigned rn, bool byte = false) {
    return AL << 28 | 0x01000090u | uint32_t(byte) << 22 | rn << 16 | rd << 12 | rm;
}

}  // namespace enc
