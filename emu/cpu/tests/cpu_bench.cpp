// Interpreter micro-benchmark: a CPU-bound loop (checksum, one bubble-sort
// pass and a function call per round over a 1 KiB buffer) in RAM, with the
// MMU on and off.  Prints emulated millions of instructions per second.
//
//   emu_cpu_bench [million-instructions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/tests/arm_enc.h"

using namespace emu;
using namespace enc;

namespace {

class RamBus : public Bus {
public:
    std::vector<uint8_t> ram = std::vector<uint8_t>(16u << 20);
    uint8_t* page_ptr(uint32_t pa, Access) override {
        return pa < ram.size() ? ram.data() + (pa & ~0xfffu) : nullptr;
    }
    bool read(uint32_t, unsigned, uint32_t&, Access) override { return false; }
    bool write(uint32_t, unsigned, uint32_t) override { return false; }
    void set_word(uint32_t pa, uint32_t v) { std::memcpy(ram.data() + pa, &v, 4); }
};

constexpr uint32_t kCode = 0x8000, kBuf = 0x20000, kStack = 0x30000, kTtb = 0x4000;

std::vector<uint32_t> program() {
    // r0 rounds, r4 buffer, r6 result word, sp stack.
    return {
        /* 00 outer: */ movr(1, 4),                     // ptr
        /* 04 */ mov(2, 1, 24),                         // 256 words
        /* 08 */ mov(3, 0),
        /* 0c loop: */ mem(true, false, 5, 1, 4, false), // ldr r5, [r1], #4
        /* 10 */ dpr(ADD, false, 3, 3, 5),
        /* 14 */ dpr(EOR, false, 3, 3, 3, ROR, 7),
        /* 18 */ dpi(SUB, true, 2, 2, 1),
        /* 1c */ b(-0x10, false, NE),                   // bne loop
        /* 20 */ str(3, 6),
        /* 24 */ b(0x3c, true),                         // bl sort (at 0x60)
        /* 28 */ str(3, 4),                             // keep the sort busy
        /* 2c */ dpi(SUB, true, 0, 0, 1),
        /* 30 */ b(-0x30, false, NE),                   // bne outer
        /* 34 */ kSelf,
        /* 38 */ kNop, kNop, kNop, kNop, kNop, kNop, kNop, kNop, kNop, kNop,
        /* 60 sort: */ block(false, 13, 0x4010, true, false, true),  // stmdb sp!, {r4, lr}
        /* 64 */ mov(2, 63),
        /* 68 s: */ ldr(5, 4),
        /* 6c */ ldr(7, 4, 4),
        /* 70 */ dpr(CMP, true, 0, 5, 7),
        /* 74 */ mem(false, false, 7, 4, 0, true, false, HI),
        /* 78 */ mem(false, false, 5, 4, 4, true, false, HI),
        /* 7c */ dpi(ADD, false, 4, 4, 4),
        /* 80 */ dpi(SUB, true, 2, 2, 1),
        /* 84 */ b(-0x1c, false, NE),                   // bne s
        /* 88 */ block(true, 13, 0x8010, false, true, true),  // ldmia sp!, {r4, pc}
    };
}

double run(bool mmu, uint64_t insns) {
    Clock clock;
    RamBus bus;
    Cpu cpu(bus, clock);
    auto prog = program();
    for (size_t i = 0; i < prog.size(); ++i) bus.set_word(kCode + 4 * uint32_t(i), prog[i]);
    for (uint32_t i = 0; i < 256; ++i) bus.set_word(kBuf + 4 * i, (i * 2654435761u) >> 7);
    if (mmu) {
        for (uint32_t mb = 0; mb < 16; ++mb) bus.set_word(kTtb + 4 * mb, mb << 20 | 1u << 10 | 1u << 4 | 2);
        cpu.set_cp15({cp15::M | cp15::S, kTtb, 1, 0, 0});
    }
    cpu.set_reg(0, 0x7fffffff);
    cpu.set_reg(4, kBuf);
    cpu.set_reg(6, kBuf - 4);
    cpu.set_reg(13, kStack);
    cpu.set_pc(kCode);
    auto t0 = std::chrono::steady_clock::now();
    cpu.run(insns);
    auto t1 = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(t1 - t0).count();
    if (cpu.pc() < kCode || cpu.pc() >= kCode + 0x90) {
        std::fprintf(stderr, "benchmark left its loop (pc %08x)\n", cpu.pc());
        std::exit(1);
    }
    return double(cpu.instructions()) / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t m = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 300;
    if (m == 0) {
        std::fprintf(stderr, "usage: emu_cpu_bench [million-instructions]\n");
        return 2;
    }
    std::printf("MMU on:  %.0f MIPS\n", run(true, m * 1000000));
    std::printf("MMU off: %.0f MIPS\n", run(false, m * 1000000));
    return 0;
}
