// Test bus and fixture for the CPU core tests.
//
// Physical map of the test bus:
//   0x00000000-0x007fffff  RAM (8 MiB)
//   0x01000000-0x01000fff  ROM (read and fetch as memory; writes are bus errors)
//   0x02000000-0x02000fff  device page: reads return `dev_value`, writes are
//                          recorded; offsets 0x800 and up give bus errors
//   0x03000000-0x03000fff  code served through Bus::read (not plain memory)
//   everything else        bus error
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/tests/arm_enc.h"

namespace emu::test {

constexpr uint32_t kRamSize = 8u << 20;
constexpr uint32_t kRom = 0x01000000, kDev = 0x02000000, kSlowCode = 0x03000000;
constexpr uint32_t kCode = 0x8000;  // where the tests put their programs

struct DevAccess {
    uint32_t pa;
    unsigned size;
    bool write;
    uint32_t value;
    uint64_t now;
};

class TestBus : public Bus {
public:
    explicit TestBus(Clock& clock) : clock_(clock), ram(kRamSize), rom(4096), slow_code(4096) {}

    uint8_t* page_ptr(uint32_t pa, Access a) override {
        if (pa < kRamSize) return ram.data() + (pa & ~0xfffu);
        if ((pa & ~0xfffu) == kRom && a != Access::Write) return rom.data();
        return nullptr;
    }

    bool read(uint32_t pa, unsigned size, uint32_t& value, Access a) override {
        if ((pa & ~0xfffu) == kSlowCode) {
            std::memcpy(&value, slow_code.data() + (pa & 0xffc), 4);
            fetches.push_back(pa);
            if (on_fetch) on_fetch(pa);
            return true;
        }
        if ((pa & ~0xfffu) != kDev) return false;
        log.push_back({pa, size, false, 0, clock_.now()});
        if ((pa & 0xfff) >= 0x800) return false;
        value = dev_value;
        if (on_access) on_access(log.back());
        return true;
    }

    bool write(uint32_t pa, unsigned size, uint32_t value) override {
        if ((pa & ~0xfffu) != kDev) return false;
        log.push_back({pa, size, true, value, clock_.now()});
        if ((pa & 0xfff) >= 0x800) return false;
        if (on_access) on_access(log.back());
        return true;
    }

    void remap() { bump_map_generation(); }

    uint32_t word(uint32_t pa) const {
        uint32_t v;
        std::memcpy(&v, ram.data() + pa, 4);
        return v;
    }
    void set_word(uint32_t pa, uint32_t v) { std::memcpy(ram.data() + pa, &v, 4); }

    Clock& clock_;
    std::vector<uint8_t> ram, rom, slow_code;
    std::vector<DevAccess> log;
    std::vector<uint32_t> fetches;
    uint32_t dev_value = 0x12345678;
    std::function<void(const DevAccess&)> on_access;
    std::function<void(uint32_t)> on_fetch;
};

// First-level and second-level descriptor builders.  `ttb` is the physical
// address of a 16 KiB first-level table in RAM.
struct PageTables {
    TestBus& bus;
    uint32_t ttb;

    void l1(uint32_t va, uint32_t desc) { bus.set_word(ttb + (va >> 20) * 4, desc); }
    void section(uint32_t va, uint32_t pa, unsigned ap, unsigned dom = 0) {
        l1(va, (pa & 0xfff00000u) | ap << 10 | dom << 5 | 1u << 4 | 2);
    }
    void coarse(uint32_t va, uint32_t l2, unsigned dom = 0) { l1(va, (l2 & ~0x3ffu) | dom << 5 | 1u << 4 | 1); }
    void fine(uint32_t va, uint32_t l2, unsigned dom = 0) { l1(va, (l2 & ~0xfffu) | dom << 5 | 1u << 4 | 3); }
    // Small page in a coarse table; `aps` holds the four subpage APs (ap0 in bits 1:0).
    void small(uint32_t l2, uint32_t va, uint32_t pa, unsigned aps) {
        bus.set_word(l2 + ((va >> 12) & 0xff) * 4, (pa & ~0xfffu) | aps << 4 | 2);
    }
    void large(uint32_t l2, uint32_t va, uint32_t pa, unsigned aps) {
        for (unsigned i = 0; i < 16; ++i)
            bus.set_word(l2 + (((va >> 12) & 0xf0) + i) * 4, (pa & ~0xffffu) | aps << 4 | 1);
    }
    void tiny(uint32_t l2, uint32_t va, uint32_t pa, unsigned ap) {
        bus.set_word(l2 + ((va >> 10) & 0x3ff) * 4, (pa & ~0x3ffu) | ap << 4 | 3);
    }
    static constexpr unsigned all(unsigned ap) { return ap * 0x55; }
};

class CpuTest : public ::testing::Test {
protected:
    Clock clock;
    TestBus bus{clock};
    Cpu cpu{bus, clock};
    PageTables pt{bus, 0x4000};

    void SetUp() override {
        for (uint32_t v = 0; v < 0x20; v += 4) bus.set_word(v, enc::kSelf);
    }

    void put(uint32_t pa, std::initializer_list<uint32_t> words) {
        const uint32_t start = pa;
        for (uint32_t w : words) {
            bus.set_word(pa, w);
            pa += 4;
        }
        cpu.invalidate_phys(start, pa - start);
    }

    // Places the program at kCode followed by `b .`, runs it from there and
    // returns the address of that final branch.
    uint32_t run_prog(std::initializer_list<uint32_t> words, uint64_t cycles = 10000) {
        put(kCode, words);
        uint32_t end = kCode + 4 * uint32_t(words.size());
        bus.set_word(end, enc::kSelf);
        cpu.invalidate_phys(end, 4);
        cpu.set_pc(kCode);
        cpu.run(clock.now() + cycles);
        return end;
    }

    // Executes one instruction placed at kCode.
    void step_one(uint32_t insn) {
        put(kCode, {insn});
        cpu.set_pc(kCode);
        cpu.step();
    }

    Mode mode() const { return Mode(cpu.cpsr() & psr::ModeMask); }

    void set_mode(Mode m, uint32_t extra = psr::I | psr::F) { cpu.set_cpsr((cpu.cpsr() & 0xf0000000u) | extra | uint32_t(m)); }

    // Flat mapping of the first 16 MiB (kernel read/write, domain 0), MMU on.
    void enable_mmu(uint32_t extra_control = 0, uint32_t dacr = 1) {
        for (uint32_t mb = 0; mb < 16; ++mb) pt.section(mb << 20, mb << 20, 1);
        Cp15State s = cpu.cp15();
        s.control = cp15::M | extra_control;
        s.ttb = pt.ttb;
        s.dacr = dacr;
        cpu.set_cp15(s);
    }
};

}  // namespace emu::test
