// The SCRIPTS instruction set of the 53c8xx family, as the chip's public
// instruction format gives it.  These tables are the one encoding: the
// model's decoder is built from them, and tools/scripts-asm.py reads the
// X(...) lines below to encode (so keep one entry per line, numbers in C
// syntax).
#pragma once

#include <cstdint>
#include <string>

// Instruction classes: first-word mask and value (the first match wins, so
// the register moves come before the other I/O instructions) and the
// number of words.
#define SCRIPTS_CLASSES(X)                 \
    X(MOVE_TO_SFBR, 0xf8000000, 0x68000000, 2) \
    X(MOVE_FROM_SFBR, 0xf8000000, 0x70000000, 2) \
    X(RMW, 0xf8000000, 0x78000000, 2)      \
    X(IO, 0xc0000000, 0x40000000, 2)       \
    X(TRANSFER, 0xc0000000, 0x80000000, 2) \
    X(MEMORY_MOVE, 0xe0000000, 0xc0000000, 3) \
    X(LOAD_STORE, 0xe0000000, 0xe0000000, 2) \
    X(BLOCK_MOVE, 0xc0000000, 0x00000000, 2)

// Fields of the first word: bit position and width.
#define SCRIPTS_FIELDS(X)      \
    X(BM_INDIRECT, 29, 1)      \
    X(BM_TABLE, 28, 1)         \
    X(BM_MOVE, 27, 1)          \
    X(PHASE, 24, 3)            \
    X(COUNT, 0, 24)            \
    X(IO_OP, 27, 3)            \
    X(IO_REL, 26, 1)           \
    X(IO_TABLE, 25, 1)         \
    X(IO_SELATN, 24, 1)        \
    X(IO_ID, 16, 4)            \
    X(IO_CARRY, 10, 1)         \
    X(IO_TARGET, 9, 1)         \
    X(IO_ACK, 6, 1)            \
    X(IO_ATN, 3, 1)            \
    X(RW_OPER, 24, 3)          \
    X(RW_USE_SFBR, 23, 1)      \
    X(RW_REG, 16, 7)           \
    X(RW_DATA, 8, 8)           \
    X(TC_OP, 27, 3)            \
    X(TC_REL, 23, 1)           \
    X(TC_CARRY, 21, 1)         \
    X(TC_INTFLY, 20, 1)        \
    X(TC_TRUE, 19, 1)          \
    X(TC_CMP_DATA, 18, 1)      \
    X(TC_CMP_PHASE, 17, 1)     \
    X(TC_WAIT, 16, 1)          \
    X(TC_MASK, 8, 8)           \
    X(TC_DATA, 0, 8)           \
    X(MM_NOFLUSH, 24, 1)       \
    X(LS_DSA_REL, 28, 1)       \
    X(LS_NOFLUSH, 25, 1)       \
    X(LS_LOAD, 24, 1)          \
    X(LS_REG, 16, 7)           \
    X(LS_COUNT, 0, 3)

// SCSI phases (MSG, C/D, I/O).
#define SCRIPTS_PHASES(X) \
    X(DATA_OUT, 0)        \
    X(DATA_IN, 1)         \
    X(CMD, 2)             \
    X(STATUS, 3)          \
    X(RES4, 4)            \
    X(RES5, 5)            \
    X(MSG_OUT, 6)         \
    X(MSG_IN, 7)

// I/O opcodes (IO_OP; 5-7 are the register moves above).
#define SCRIPTS_IO_OPS(X)  \
    X(SELECT, 0)           \
    X(WAIT_DISCONNECT, 1)  \
    X(WAIT_RESELECT, 2)    \
    X(SET, 3)              \
    X(CLEAR, 4)

// Transfer-control opcodes (TC_OP); INTFLY is INT with TC_INTFLY.
#define SCRIPTS_TC_OPS(X) \
    X(JUMP, 0)            \
    X(CALL, 1)            \
    X(RETURN, 2)          \
    X(INT, 3)

// Register-move operators (RW_OPER).
#define SCRIPTS_OPERATORS(X) \
    X(MOV, 0)                \
    X(SHL, 1)                \
    X(OR, 2)                 \
    X(XOR, 3)                \
    X(AND, 4)                \
    X(SHR, 5)                \
    X(ADD, 6)                \
    X(ADC, 7)

// Registers by name: offset and width in bytes.  Multi-byte registers also
// have their bytes named (DSA0 ... DSA3).
#define SCRIPTS_REGS(X) \
    X(SCNTL0, 0x00, 1)   \
    X(SCNTL1, 0x01, 1)   \
    X(SCNTL2, 0x02, 1)   \
    X(SCNTL3, 0x03, 1)   \
    X(SCID, 0x04, 1)     \
    X(SXFER, 0x05, 1)    \
    X(SDID, 0x06, 1)     \
    X(GPREG, 0x07, 1)    \
    X(SFBR, 0x08, 1)     \
    X(SOCL, 0x09, 1)     \
    X(SSID, 0x0a, 1)     \
    X(SBCL, 0x0b, 1)     \
    X(DSTAT, 0x0c, 1)    \
    X(SSTAT0, 0x0d, 1)   \
    X(SSTAT1, 0x0e, 1)   \
    X(SSTAT2, 0x0f, 1)   \
    X(DSA, 0x10, 4)      \
    X(DSA0, 0x10, 1)     \
    X(DSA1, 0x11, 1)     \
    X(DSA2, 0x12, 1)     \
    X(DSA3, 0x13, 1)     \
    X(ISTAT, 0x14, 1)    \
    X(CTEST0, 0x18, 1)   \
    X(CTEST1, 0x19, 1)   \
    X(CTEST2, 0x1a, 1)   \
    X(CTEST3, 0x1b, 1)   \
    X(TEMP, 0x1c, 4)     \
    X(TEMP0, 0x1c, 1)    \
    X(TEMP1, 0x1d, 1)    \
    X(TEMP2, 0x1e, 1)    \
    X(TEMP3, 0x1f, 1)    \
    X(DFIFO, 0x20, 1)    \
    X(CTEST4, 0x21, 1)   \
    X(CTEST5, 0x22, 1)   \
    X(CTEST6, 0x23, 1)   \
    X(DBC, 0x24, 3)      \
    X(DCMD, 0x27, 1)     \
    X(DNAD, 0x28, 4)     \
    X(DSP, 0x2c, 4)      \
    X(DSPS, 0x30, 4)     \
    X(SCRATCHA, 0x34, 4) \
    X(SCRATCHA0, 0x34, 1) \
    X(SCRATCHA1, 0x35, 1) \
    X(SCRATCHA2, 0x36, 1) \
    X(SCRATCHA3, 0x37, 1) \
    X(DMODE, 0x38, 1)    \
    X(DIEN, 0x39, 1)     \
    X(SBR, 0x3a, 1)      \
    X(DCNTL, 0x3b, 1)    \
    X(ADDER, 0x3c, 4)    \
    X(SIEN0, 0x40, 1)    \
    X(SIEN1, 0x41, 1)    \
    X(SIST0, 0x42, 1)    \
    X(SIST1, 0x43, 1)    \
    X(SLPAR, 0x44, 1)    \
    X(SWIDE, 0x45, 1)    \
    X(MACNTL, 0x46, 1)   \
    X(GPCNTL, 0x47, 1)   \
    X(STIME0, 0x48, 1)   \
    X(STIME1, 0x49, 1)   \
    X(RESPID0, 0x4a, 1)  \
    X(RESPID1, 0x4b, 1)  \
    X(STEST0, 0x4c, 1)   \
    X(STEST1, 0x4d, 1)   \
    X(STEST2, 0x4e, 1)   \
    X(STEST3, 0x4f, 1)   \
    X(SIDL, 0x50, 2)     \
    X(STEST4, 0x52, 1)   \
    X(SODL, 0x54, 2)     \
    X(SBDL, 0x58, 2)     \
    X(SCRATCHB, 0x5c, 4) \
    X(SCRATCHB0, 0x5c, 1) \
    X(SCRATCHB1, 0x5d, 1) \
    X(SCRATCHB2, 0x5e, 1) \
    X(SCRATCHB3, 0x5f, 1) \
    X(SCRATCHC, 0x60, 4) \
    X(SCRATCHC0, 0x60, 1) \
    X(SCRATCHC1, 0x61, 1) \
    X(SCRATCHC2, 0x62, 1) \
    X(SCRATCHC3, 0x63, 1) \
    X(SCRATCHD, 0x64, 4) \
    X(SCRATCHD0, 0x64, 1) \
    X(SCRATCHD1, 0x65, 1) \
    X(SCRATCHD2, 0x66, 1) \
    X(SCRATCHD3, 0x67, 1) \
    X(SCRATCHE, 0x68, 4) \
    X(SCRATCHE0, 0x68, 1) \
    X(SCRATCHE1, 0x69, 1) \
    X(SCRATCHE2, 0x6a, 1) \
    X(SCRATCHE3, 0x6b, 1) \
    X(SCRATCHF, 0x6c, 4) \
    X(SCRATCHF0, 0x6c, 1) \
    X(SCRATCHF1, 0x6d, 1) \
    X(SCRATCHF2, 0x6e, 1) \
    X(SCRATCHF3, 0x6f, 1) \
    X(SCRATCHG, 0x70, 4) \
    X(SCRATCHH, 0x74, 4) \
    X(SCRATCHI, 0x78, 4) \
    X(SCRATCHJ, 0x7c, 4)

namespace emu::scsi::scripts {

enum class Class : uint8_t {
#define X(name, mask, value, words) name,
    SCRIPTS_CLASSES(X)
#undef X
    ILLEGAL,
};

struct Field {
    uint8_t shift, width;
    constexpr uint32_t get(uint32_t w) const { return (w >> shift) & ((width >= 32 ? 0u : 1u << width) - 1); }
    constexpr uint32_t put(uint32_t v) const { return (v & ((1u << width) - 1)) << shift; }
};
namespace f {
#define X(name, shift, width) inline constexpr Field name{shift, width};
SCRIPTS_FIELDS(X)
#undef X
}  // namespace f

enum : uint8_t {
#define X(name, code) PHASE_##name = code,
    SCRIPTS_PHASES(X)
#undef X
};
enum : uint8_t {
#define X(name, code) IO_##name = code,
    SCRIPTS_IO_OPS(X)
#undef X
};
enum : uint8_t {
#define X(name, code) TC_##name = code,
    SCRIPTS_TC_OPS(X)
#undef X
};
enum : uint8_t {
#define X(name, code) OP_##name = code,
    SCRIPTS_OPERATORS(X)
#undef X
};
namespace reg {
#define X(name, offset, width) inline constexpr uint8_t name = offset;
SCRIPTS_REGS(X)
#undef X
}  // namespace reg

Class classify(uint32_t w0);
unsigned words(Class c);
// A register's name (the byte's own name for a byte of a wider one), or
// "REG_0xNN".
std::string reg_name(unsigned offset);
const char* phase_name(unsigned phase);
// One instruction as text: "JUMP 0x1e0, WHEN MSG_IN", "INT 0xff81",
// "MOVE 0x12 TO SCNTL3", "NOP" for a jump that never jumps.  `w1`/`w2`
// are the second and third words.
std::string describe(uint32_t w0, uint32_t w1, uint32_t w2 = 0);

}  // namespace emu::scsi::scripts
