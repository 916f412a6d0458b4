// Exceptions (entry and return), interrupts and their priorities, the run
// loop's timing contract with the clock and the bus, breakpoints and
// stepping, idle skipping, the exception hook, stop requests, self-modifying
// code and the instruction trace.
#include <algorithm>

#include "cpu/tests/cpu_fixture.h"

namespace emu::test {
namespace {

using namespace enc;

constexpr uint32_t N = psr::N, Z = psr::Z, C = psr::C;

// ---- exception entry ---------------------------------------------------------------

struct EntryCase {
    const char* name;
    Exception e;
    Mode mode;
    uint32_t lr_from_insn;  // lr = address of the instruction + this
    bool sets_f;
};

class ExceptionEntry : public CpuTest, public ::testing::WithParamInterface<EntryCase> {
protected:
    // Arranges for exception e to happen at the instruction at kCode + 4
    // (after a NOP) and returns the program.
    std::vector<uint32_t> trigger(Exception e) {
        switch (e) {
        case Exception::Undefined: return {kNop, 0xe7ffdefe};
        case Exception::Swi: return {kNop, swi(0x123)};
        case Exception::DataAbort: return {kNop, ldr(0, 1)};
        default: return {kNop, kNop, kNop};
        }
    }
};

TEST_P(ExceptionEntry, ModeLinkRegisterSpsrAndVector) {
    const EntryCase& t = GetParam();
    for (bool high : {false, true}) {
        SCOPED_TRACE(high ? "high vectors" : "low vectors");
        cpu.reset();
        // Flat map; with high vectors the top MiB maps to RAM at 7 MiB.
        enable_mmu(high ? cp15::V : 0);
        pt.section(0x00000000, 0, 3);
        pt.section(0xfff00000, 0x00700000, 1);
        pt.l1(0x10000000, 0);
        for (uint32_t v = 0; v < 0x20; v += 4) bus.set_word(0x007f0000 + v, kSelf);
        cpu.invalidate_phys(0x007f0000, 0x20);
        auto prog = trigger(t.e);
        for (size_t i = 0; i < prog.size(); ++i) bus.set_word(kCode + 4 * uint32_t(i), prog[i]);
        bus.set_word(kCode + 4 * uint32_t(prog.size()), kSelf);
        cpu.invalidate_phys(kCode, 0x100);
        cpu.set_cp15({cpu.cp15().control, pt.ttb, 1, 0x5a, 0x1234});
        const uint32_t start = C | Z | uint32_t(Mode::Usr);
        cpu.set_cpsr(start);
        cpu.set_reg(1, 0x10000000);
        uint32_t at = kCode + 4;  // the faulting instruction
        switch (t.e) {
        case Exception::PrefetchAbort: at = 0x10000000; break;
        case Exception::Irq:
        case Exception::Fiq: at = kCode + 8; break;  // next instruction after two steps
        default: break;
        }
        cpu.set_pc(t.e == Exception::PrefetchAbort ? 0x10000000 : kCode);
        if (t.e == Exception::Irq || t.e == Exception::Fiq) {
            cpu.step();
            cpu.step();
            if (t.e == Exception::Irq) {
                cpu.set_irq_line(true);
            } else {
                cpu.set_fiq_line(true);
            }
        }
        cpu.run(clock.now() + 50);
        const uint32_t base = high ? 0xffff0000u : 0;
        EXPECT_EQ(cpu.pc(), base + 4 * uint32_t(t.e));
        EXPECT_EQ(mode(), t.mode);
        EXPECT_EQ(cpu.reg(14), at + t.lr_from_insn);
        EXPECT_EQ(cpu.spsr(t.mode), start);
        EXPECT_TRUE(cpu.cpsr() & psr::I);
        EXPECT_EQ(bool(cpu.cpsr() & psr::F), t.sets_f);
        EXPECT_EQ(cpu.cpsr() & 0xf0000000u, C | Z);
        if (t.e == Exception::DataAbort) {
            EXPECT_EQ(cpu.cp15().fsr, 5u);
            EXPECT_EQ(cpu.cp15().far, 0x10000000u);
        } else {
            // Only data aborts write FSR and FAR.
            EXPECT_EQ(cpu.cp15().fsr, 0x5au);
            EXPECT_EQ(cpu.cp15().far, 0x1234u);
        }
        cpu.set_irq_line(false);
        cpu.set_fiq_line(false);
    }
}

const EntryCase kEntryCases[] = {
    {"undefined", Exception::Undefined, Mode::Und, 4, false},
    {"swi", Exception::Swi, Mode::Svc, 4, false},
    {"prefetch_abort", Exception::PrefetchAbort, Mode::Abt, 4, false},
    {"data_abort", Exception::DataAbort, Mode::Abt, 8, false},
    {"irq", Exception::Irq, Mode::Irq, 4, false},
    {"fiq", Exception::Fiq, Mode::Fiq, 4, true},
};

INSTANTIATE_TEST_SUITE_P(Cpu, ExceptionEntry, ::testing::ValuesIn(kEntryCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CpuTest, ResetState) {
    cpu.set_cpsr(uint32_t(Mode::Usr));
    cpu.set_pc(0x1234);
    cpu.reset();
    EXPECT_EQ(cpu.cpsr(), psr::I | psr::F | uint32_t(Mode::Svc));
    EXPECT_EQ(cpu.pc(), 0u);
    EXPECT_EQ(cpu.cp15().control, 0x70u);
}

TEST_F(CpuTest, PrefetchAbortOnBusErrorFetch) {
    cpu.set_pc(0x05000000);  // nothing on the bus here
    cpu.run(clock.now() + 5);
    EXPECT_EQ(cpu.pc(), 0x0cu);
    EXPECT_EQ(cpu.reg(14), 0x05000004u);
    EXPECT_EQ(mode(), Mode::Abt);
}

TEST_F(CpuTest, PrefetchAbortOnlyWhenReached) {
    // The last word of the mapped code is a taken branch: the next page
    // (unmapped) is never executed, so no prefetch abort.
    enable_mmu();
    pt.l1(0x00100000, 0);
    cpu.set_cp15(cpu.cp15());
    put(0x000ffff8, {kNop, b(int32_t(kCode) - 0x000ffffc)});
    put(kCode, {mov(0, 1), kSelf});
    cpu.set_pc(0x000ffff8);
    cpu.run(clock.now() + 20);
    EXPECT_EQ(mode(), Mode::Svc);
    EXPECT_EQ(cpu.reg(0), 1u);
    // Falling through into the unmapped page does abort.
    put(0x000ffff8, {kNop, kNop});
    cpu.set_pc(0x000ffff8);
    cpu.run(clock.now() + 20);
    EXPECT_EQ(mode(), Mode::Abt);
    EXPECT_EQ(cpu.reg(14), 0x00100004u);
}

// ---- exception return --------------------------------------------------------------

TEST_F(CpuTest, ExceptionReturns) {
    struct Case {
        const char* name;
        Mode from;
        uint32_t insn;
        uint32_t lr;      // the exception mode's lr
        uint32_t target;  // where execution resumes
    } cases[] = {
        {"movs_pc_lr_from_svc", Mode::Svc, dpr(MOV, true, 15, 0, 14), 0x9000, 0x9000},
        {"subs_pc_lr_4_from_irq", Mode::Irq, dpi(SUB, true, 15, 14, 4), 0x9004, 0x9000},
        {"subs_pc_lr_8_from_abt", Mode::Abt, dpi(SUB, true, 15, 14, 8), 0x9008, 0x9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.reset();
        put(0x9000, {mov(7, 7), kSelf});
        cpu.set_banked_reg(Mode::Usr, 13, 0x7000);
        set_mode(c.from);
        cpu.set_reg(14, c.lr);
        cpu.set_spsr(c.from, N | C | uint32_t(Mode::Usr));
        run_prog({c.insn}, 20);
        EXPECT_EQ(cpu.cpsr(), N | C | uint32_t(Mode::Usr));
        EXPECT_EQ(cpu.reg(13), 0x7000u);
        EXPECT_EQ(cpu.reg(7), 7u);
        EXPECT_EQ(cpu.pc(), c.target + 4);
    }
}

TEST_F(CpuTest, ExceptionReturnWithoutSpsrIsUndefined) {
    for (Mode m : {Mode::Usr, Mode::Sys}) {
        cpu.reset();
        set_mode(m, 0);
        cpu.set_reg(14, 0x9000);
        step_one(dpr(MOV, true, 15, 0, 14));
        EXPECT_EQ(mode(), Mode::Und);
        EXPECT_EQ(cpu.reg(14), kCode + 4);
    }
}

// ---- interrupts ------------------------------------------------------------------------

TEST_F(CpuTest, InterruptMaskingAndPriority) {
    struct Case {
        const char* name;
        bool irq, fiq;
        uint32_t masks;  // I and F bits of the running code
        uint32_t want_pc;
        Mode want_mode;
    } cases[] = {
        {"both_unmasked_fiq_first", true, true, 0, 0x1c, Mode::Fiq},
        {"irq_unmasked", true, false, 0, 0x18, Mode::Irq},
        {"irq_masked", true, false, psr::I, 0, Mode::Usr},
        {"fiq_masked", false, true, psr::F, 0, Mode::Usr},
        {"fiq_masked_irq_taken", true, true, psr::F, 0x18, Mode::Irq},
        {"irq_masked_fiq_taken", true, true, psr::I, 0x1c, Mode::Fiq},
        {"nothing_pending", false, false, 0, 0, Mode::Usr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.reset();
        cpu.set_cpsr(c.masks | uint32_t(Mode::Usr));
        cpu.set_irq_line(c.irq);
        cpu.set_fiq_line(c.fiq);
        uint32_t end = run_prog({kNop, kNop}, 30);
        EXPECT_EQ(cpu.pc(), c.want_pc ? c.want_pc : end);
        EXPECT_EQ(mode(), c.want_mode);
    }
    cpu.set_irq_line(false);
    cpu.set_fiq_line(false);
}

TEST_F(CpuTest, IrqIsLevelTriggeredAndMaskedInsideHandler) {
    // Handler at 0x18: count, then return; the line stays up, so the
    // interrupt is taken again after every return until it drops.
    put(0x18, {dpi(ADD, false, 9, 9, 1), dpi(SUB, true, 15, 14, 4)});
    cpu.set_cpsr(uint32_t(Mode::Usr));
    cpu.set_reg(9, 0);
    put(kCode, {kNop, kSelf});
    cpu.set_pc(kCode);
    cpu.set_irq_line(true);
    cpu.run(clock.now() + 30);
    // Each round: entry (no instruction), two handler instructions.
    EXPECT_GE(cpu.reg(9), 14u);
    cpu.set_irq_line(false);
    uint32_t count = cpu.reg(9);
    cpu.run(clock.now() + 30);
    EXPECT_LE(cpu.reg(9), count + 1);
}

TEST_F(CpuTest, DataAbortTakenBeforeFiq) {
    cpu.set_cpsr(uint32_t(Mode::Svc));  // I and F clear
    cpu.set_reg(1, 0x05000000);         // bus error
    put(kCode, {ldr(0, 1)});
    cpu.set_pc(kCode);
    cpu.step();  // the load aborts: abort mode, lr = insn + 8
    EXPECT_EQ(mode(), Mode::Abt);
    cpu.set_fiq_line(true);
    cpu.step();  // FIQ taken before the abort handler's first instruction
    EXPECT_EQ(mode(), Mode::Fiq);
    EXPECT_EQ(cpu.reg(14), 0x10u + 4);
    EXPECT_EQ(cpu.spsr(Mode::Fiq) & psr::ModeMask, uint32_t(Mode::Abt));
    EXPECT_EQ(cpu.banked_reg(Mode::Abt, 14), kCode + 8);
    cpu.set_fiq_line(false);
}

TEST_F(CpuTest, InterruptRaisedByDeviceWriteTakenBeforeNextInstruction) {
    bus.on_access = [&](const DevAccess& a) {
        if (a.write) cpu.set_irq_line(true);
    };
    cpu.set_cpsr(uint32_t(Mode::Svc));
    cpu.set_reg(1, kDev + 0x10);
    run_prog({kNop, str(0, 1), mov(2, 1), mov(3, 1)}, 40);
    EXPECT_EQ(mode(), Mode::Irq);
    EXPECT_EQ(cpu.reg(14), kCode + 8 + 4);
    EXPECT_EQ(cpu.reg(2), 0u);
    cpu.set_irq_line(false);
}

TEST_F(CpuTest, MsrUnmaskTakesPendingInterruptAtOnce) {
    cpu.set_cpsr(psr::I | uint32_t(Mode::Svc));
    cpu.set_irq_line(true);
    cpu.set_reg(0, uint32_t(Mode::Svc));
    run_prog({kNop, msr(false, 1, 0), mov(2, 1)}, 40);
    EXPECT_EQ(mode(), Mode::Irq);
    EXPECT_EQ(cpu.reg(14), kCode + 8 + 4);
    EXPECT_EQ(cpu.reg(2), 0u);
    cpu.set_irq_line(false);
}

// ---- time --------------------------------------------------------------------------------

TEST_F(CpuTest, OneCyclePerInstructionAndExactLimit) {
    put(kCode, {b(0)});
    cpu.set_pc(kCode);
    EXPECT_EQ(cpu.run(12345), StopReason::Limit);
    EXPECT_EQ(clock.now(), 12345u);
    EXPECT_EQ(cpu.instructions(), 12345u);
    // Skipped instructions (failed condition) cost a cycle too.
    cpu.set_cpsr(Z | uint32_t(Mode::Svc));
    cpu.set_reg(0, 0);
    put(kCode, {dpi(MOV, false, 0, 0, 1, 0, EQ), dpi(MOV, false, 0, 0, 2, 0, NE), kSelf});
    cpu.set_pc(kCode);
    cpu.run(clock.now() + 2);
    EXPECT_EQ(cpu.pc(), kCode + 8);
    EXPECT_EQ(cpu.reg(0), 1u);
}

TEST_F(CpuTest, DevicesSeeExactTime) {
    cpu.set_reg(1, kDev);
    run_prog({kNop, kNop, kNop, kNop, kNop, ldr(0, 1), kNop, str(0, 1)}, 100);
    ASSERT_EQ(bus.log.size(), 2u);
    // The access is charged to the cycle of the instruction making it.
    EXPECT_EQ(bus.log[0].now, 6u);
    EXPECT_EQ(bus.log[1].now, 8u);
}

TEST_F(CpuTest, BusMayAdvanceTheClock) {
    bus.on_access = [&](const DevAccess&) { clock.advance(1000); };
    cpu.set_reg(1, kDev);
    run_prog({ldr(0, 1), ldr(0, 1), kNop}, 3000);
    ASSERT_EQ(bus.log.size(), 2u);
    EXPECT_EQ(bus.log[0].now, 1u);
    EXPECT_EQ(bus.log[1].now, 1002u);
    EXPECT_EQ(clock.now(), 3000u);
    EXPECT_EQ(cpu.instructions(), 1000u);
}

struct EventProbe {
    Clock* clock;
    Cpu* cpu;
    uint64_t at = 0, insns = 0;
    int fired = 0;
    bool raise_irq = false;
    static void fire(void* p) {
        auto* e = static_cast<EventProbe*>(p);
        e->at = e->clock->now();
        e->insns = e->cpu->instructions();
        ++e->fired;
        if (e->raise_irq) e->cpu->set_irq_line(true);
    }
};

TEST_F(CpuTest, ClockEventsFireOnTime) {
    EventProbe probe{&clock, &cpu};
    Clock::Event ev{};
    ev.fn = EventProbe::fire;
    ev.ctx = &probe;
    clock.schedule(ev, 777);
    put(kCode, {b(0)});
    cpu.set_pc(kCode);
    cpu.run(5000);
    EXPECT_EQ(probe.fired, 1);
    EXPECT_EQ(probe.at, 777u);
    EXPECT_EQ(probe.insns, 777u);
}

TEST_F(CpuTest, EventRaisingIrqIsTakenAtItsTime) {
    EventProbe probe{&clock, &cpu};
    probe.raise_irq = true;
    Clock::Event ev{};
    ev.fn = EventProbe::fire;
    ev.ctx = &probe;
    clock.schedule(ev, 100);
    cpu.set_cpsr(uint32_t(Mode::Svc));
    cpu.set_reg(0, 0);
    put(kCode, {dpi(ADD, false, 0, 0, 1), b(-4)});
    cpu.set_pc(kCode);
    cpu.run(1000);
    EXPECT_EQ(mode(), Mode::Irq);
    EXPECT_EQ(cpu.reg(0), 50u);  // 100 instructions, half of them adds
    cpu.set_irq_line(false);
}

TEST_F(CpuTest, ExactTimeAcrossPagesAndLongRuns) {
    // A loop that falls through a page end, branches back across it and runs
    // far longer than one chain of handlers between device accesses: every
    // access and the clock event must still see the exact instruction count.
    constexpr uint32_t start = kCode + 0x1000 - 12;
    put(start, {
                   ldr(0, 1),                  // device read
                   mov(3, 200),
                   kNop,                       // the last word of the page
                   dpi(SUB, true, 3, 3, 1),    // inner: 200 x 2 instructions
                   b(-4, false, NE),
                   str(0, 1),                  // device write
                   b(-24),                     // back to start, previous page
               });
    constexpr uint64_t kIter = 3 + 2 * 200 + 2, kIters = 20;
    EventProbe probe{&clock, &cpu};
    Clock::Event ev{};
    ev.fn = EventProbe::fire;
    ev.ctx = &probe;
    clock.schedule(ev, 3001);
    cpu.set_reg(1, kDev);
    cpu.set_pc(start);
    EXPECT_EQ(cpu.run(kIter * kIters), StopReason::Limit);
    ASSERT_EQ(bus.log.size(), 2 * kIters);
    for (uint64_t k = 0; k < kIters; ++k) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(bus.log[2 * k].write);
        EXPECT_EQ(bus.log[2 * k].now, kIter * k + 1);
        EXPECT_TRUE(bus.log[2 * k + 1].write);
        EXPECT_EQ(bus.log[2 * k + 1].now, kIter * k + kIter - 1);
    }
    EXPECT_EQ(probe.insns, 3001u);
    EXPECT_EQ(cpu.instructions(), kIter * kIters);
    EXPECT_EQ(cpu.pc(), start);
}

TEST_F(CpuTest, RequestStopFromEventAndBeforeRun) {
    struct Stopper {
        Cpu* cpu;
        static void fire(void* p) { static_cast<Stopper*>(p)->cpu->request_stop(); }
    } s{&cpu};
    Clock::Event ev{};
    ev.fn = Stopper::fire;
    ev.ctx = &s;
    clock.schedule(ev, 300);
    put(kCode, {b(0)});
    cpu.set_pc(kCode);
    EXPECT_EQ(cpu.run(100000), StopReason::Requested);
    EXPECT_EQ(clock.now(), 300u);
    cpu.request_stop();
    EXPECT_EQ(cpu.run(100000), StopReason::Requested);
    EXPECT_EQ(clock.now(), 300u);
    EXPECT_EQ(cpu.run(400), StopReason::Limit);
}

// ---- code served through the bus -----------------------------------------------------

TEST_F(CpuTest, ExecutesCodeThatIsNotPlainMemory) {
    const uint32_t prog[] = {mov(0, 5), dpi(ADD, false, 0, 0, 1), kSelf};
    std::memcpy(bus.slow_code.data(), prog, sizeof prog);
    cpu.set_pc(kSlowCode);
    cpu.run(clock.now() + 20);
    EXPECT_EQ(cpu.reg(0), 6u);
    EXPECT_EQ(cpu.pc(), kSlowCode + 8);
    EXPECT_GE(bus.fetches.size(), 3u);
}

TEST_F(CpuTest, StopRequestedByFetchLeavesPcOnThatInstruction) {
    const uint32_t prog[] = {mov(0, 5), kSelf};
    std::memcpy(bus.slow_code.data(), prog, sizeof prog);
    bus.on_fetch = [&](uint32_t) { cpu.request_stop(); };
    cpu.set_reg(0, 0);
    cpu.set_reg(1, kSlowCode);
    put(kCode, {kNop, movr(15, 1)});
    cpu.set_pc(kCode);
    EXPECT_EQ(cpu.run(clock.now() + 1000), StopReason::Requested);
    EXPECT_EQ(cpu.pc(), kSlowCode);
    EXPECT_EQ(cpu.reg(0), 0u);
    EXPECT_EQ(cpu.instructions(), 2u);
}

// ---- breakpoints and stepping ----------------------------------------------------------

TEST_F(CpuTest, BreakpointsAndStep) {
    put(kCode, {dpi(ADD, false, 0, 0, 1), dpi(ADD, false, 0, 0, 1), dpi(ADD, false, 0, 0, 1),
                dpi(ADD, false, 0, 0, 1), b(-16)});
    cpu.set_reg(0, 0);
    cpu.set_pc(kCode);
    cpu.set_breakpoint(kCode + 8);
    EXPECT_EQ(cpu.run(1000), StopReason::Breakpoint);
    EXPECT_EQ(cpu.pc(), kCode + 8);
    EXPECT_EQ(cpu.reg(0), 2u);
    // Resuming executes the instruction at the breakpoint.
    EXPECT_EQ(cpu.run(1000), StopReason::Breakpoint);
    EXPECT_EQ(cpu.pc(), kCode + 8);
    EXPECT_EQ(cpu.reg(0), 6u);
    EXPECT_EQ(cpu.step(), StopReason::Step);
    EXPECT_EQ(cpu.pc(), kCode + 12);
    EXPECT_EQ(cpu.reg(0), 7u);
    cpu.clear_breakpoint(kCode + 8);
    EXPECT_EQ(cpu.run(clock.now() + 10), StopReason::Limit);
    EXPECT_EQ(cpu.reg(0), 7u + 8);
}

TEST_F(CpuTest, StepTakesPendingInterrupt) {
    put(kCode, {kNop, kNop});
    cpu.set_cpsr(uint32_t(Mode::Svc));
    cpu.set_pc(kCode);
    cpu.set_irq_line(true);
    const uint64_t before = cpu.instructions();
    EXPECT_EQ(cpu.step(), StopReason::Step);
    EXPECT_EQ(cpu.pc(), 0x18u);
    EXPECT_EQ(cpu.instructions(), before);
    cpu.set_irq_line(false);
}

TEST_F(CpuTest, InstructionTrace) {
    cpu.set_insn_trace(3);
    run_prog({kNop, kNop, kNop, kNop, kNop}, 5);
    uint32_t out[8] = {};
    ASSERT_EQ(cpu.insn_trace(out, 8), 3u);
    EXPECT_EQ(out[0], kCode + 8);
    EXPECT_EQ(out[1], kCode + 12);
    EXPECT_EQ(out[2], kCode + 16);
    ASSERT_EQ(cpu.insn_trace(out, 2), 2u);
    EXPECT_EQ(out[0], kCode + 12);
    EXPECT_EQ(out[1], kCode + 16);
}

// ---- idle skipping -------------------------------------------------------------------------

TEST_F(CpuTest, IdleSkip) {
    struct Case {
        const char* name;
        std::vector<uint32_t> loop;  // ends in a backward branch to kCode
        bool skips;
    } cases[] = {
        {"poll_ram", {ldr(0, 1), dpi(CMP, true, 0, 0, 0), b(-8, false, EQ)}, true},
        {"branch_to_self", {b(0)}, true},
        {"countdown", {dpi(SUB, true, 2, 2, 1), b(-4, false, NE), b(-8)}, false},
        // Stores that leave memory as the pass found it (a count raised
        // and lowered, a lock taken and dropped) repeat the pass exactly;
        // one that changes it does not.
        {"store_same_value", {str(0, 1), b(-4)}, true},
        {"store_and_put_back", {mov(0, 1), str(0, 1), mov(0, 0), str(0, 1), b(-16)}, true},
        // A second backward branch inside the pass, to its middle.
        {"two_back_branches",
         {mov(2, 0), dpi(ADD, false, 2, 2, 1), dpi(CMP, true, 0, 2, 2), b(-8, false, NE), b(-16)},
         true},
        {"store_changing_value", {ldr(0, 1), dpi(ADD, false, 0, 0, 1), str(0, 1), mov(0, 0), b(-16)}, false},
        // A load from memory 2 MiB away shares the store's soft-TLB slot, so
        // every pass stores through the slow path: still plain memory put
        // back as it was (an idle thread's stack can land so).
        {"store_refilled_each_pass", {ldr(0, 4), str(5, 1), b(-8)}, true},
        {"device_poll", {ldr(0, 3), b(-4)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.reset();
        cpu.set_idle_skip(true);
        bus.set_word(0x20000, 0);
        cpu.set_reg(1, 0x20000);
        cpu.set_reg(2, 1000000);
        cpu.set_reg(3, kDev);
        bus.set_word(0x220000, 7);
        cpu.set_reg(4, 0x220000);
        cpu.set_reg(5, 0);
        for (size_t i = 0; i < c.loop.size(); ++i) bus.set_word(kCode + 4 * uint32_t(i), c.loop[i]);
        cpu.invalidate_phys(kCode, 0x100);
        cpu.set_pc(kCode);
        const uint64_t t0 = clock.now(), i0 = cpu.instructions();
        EXPECT_EQ(cpu.run(t0 + 200000), StopReason::Limit);
        EXPECT_EQ(clock.now(), t0 + 200000);
        if (c.skips) {
            EXPECT_LT(cpu.instructions() - i0, 100u);
        } else {
            EXPECT_GT(cpu.instructions() - i0, 100000u);
        }
    }
}

TEST_F(CpuTest, IdleSkipStopsAtNextEventAndIsOffByDefault) {
    EventProbe probe{&clock, &cpu};
    Clock::Event ev{};
    ev.fn = EventProbe::fire;
    ev.ctx = &probe;
    bus.set_word(0x20000, 0);
    cpu.set_reg(1, 0x20000);
    put(kCode, {ldr(0, 1), dpi(CMP, true, 0, 0, 0), b(-8, false, EQ), kSelf});
    cpu.set_pc(kCode);
    cpu.run(1000);
    EXPECT_EQ(cpu.instructions(), 1000u);  // off: every cycle executed

    cpu.set_idle_skip(true);
    clock.schedule(ev, 50000);
    cpu.run(40000);
    EXPECT_EQ(clock.now(), 40000u);  // bounded by until
    EXPECT_EQ(probe.fired, 0);
    const uint64_t before = cpu.instructions();
    cpu.run(100000);
    EXPECT_EQ(probe.fired, 1);
    EXPECT_EQ(probe.at, 50000u);
    EXPECT_LT(probe.insns - before, 100u);
}

// ---- exception hook ----------------------------------------------------------------------

TEST_F(CpuTest, ExceptionHookConsumesOrPasses) {
    struct Ctx {
        bool consume;
        Exception seen = Exception::Reset;
        uint32_t pc_seen = 0;
        int calls = 0;
    } ctx{true};
    cpu.set_exception_hook(
        [](void* p, Cpu& c, Exception e) {
            auto* x = static_cast<Ctx*>(p);
            x->seen = e;
            x->pc_seen = c.reg(15);
            ++x->calls;
            if (x->consume) c.set_reg(0, 42);
            return x->consume;
        },
        &ctx);
    cpu.set_cpsr(uint32_t(Mode::Usr));
    run_prog({swi(7), mov(1, 1)}, 20);
    EXPECT_EQ(ctx.seen, Exception::Swi);
    EXPECT_EQ(ctx.pc_seen, kCode + 4);
    EXPECT_EQ(cpu.reg(0), 42u);
    EXPECT_EQ(cpu.reg(1), 1u);
    EXPECT_EQ(mode(), Mode::Usr);

    ctx.consume = false;
    cpu.set_reg(1, 0);
    run_prog({swi(7), mov(1, 1)}, 20);
    EXPECT_EQ(mode(), Mode::Svc);
    EXPECT_EQ(cpu.pc(), 8u);
    EXPECT_EQ(cpu.reg(14), kCode + 4);

    // A consumed data abort continues after the faulting instruction.
    ctx.consume = true;
    cpu.set_cpsr(uint32_t(Mode::Usr));
    cpu.set_reg(3, 0x05000000);
    run_prog({ldr(2, 3), mov(1, 2)}, 20);
    EXPECT_EQ(ctx.seen, Exception::DataAbort);
    EXPECT_EQ(cpu.reg(1), 2u);
    EXPECT_EQ(mode(), Mode::Usr);
}

// ---- self-modifying code -----------------------------------------------------------------

TEST_F(CpuTest, StoresIntoDecodedCodeTakeEffect) {
    struct Case {
        const char* name;
        uint32_t patcher_at;  // where the patching code runs
        uint32_t store;       // stores r1 (the new instruction) over kCode
    } cases[] = {
        {"str_same_page", kCode + 0x100, str(1, 2)},
        {"str_other_page", 0x20000, str(1, 2)},
        {"stm", 0x20000, block(false, 2, 0x2, false, true)},
        {"strb_low_byte", 0x20000, mem(false, true, 1, 2, 0)},
        {"swp", 0x20000, swp(3, 1, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.reset();
        // A guest store into the page while it holds no code yet gives it a
        // fast write entry, which must stop being fast once code runs there.
        cpu.set_reg(2, kCode + 0x800);
        put(0x20000, {str(2, 2), kSelf});
        cpu.set_pc(0x20000);
        cpu.run(clock.now() + 5);
        put(kCode, {mov(0, 1), b(0)});
        cpu.set_pc(kCode);
        cpu.run(clock.now() + 10);  // decode and run the original
        ASSERT_EQ(cpu.reg(0), 1u);
        // The byte store only replaces the immediate: mov r0, #1 -> #9.
        cpu.set_reg(1, c.store == mem(false, true, 1, 2, 0) ? 9 : mov(0, 2));
        cpu.set_reg(2, kCode);
        put(c.patcher_at, {c.store, b(int32_t(kCode) - int32_t(c.patcher_at + 4))});
        cpu.set_pc(c.patcher_at);
        cpu.run(clock.now() + 10);
        EXPECT_EQ(cpu.reg(0), c.store == mem(false, true, 1, 2, 0) ? 9u : 2u);
    }
}

TEST_F(CpuTest, StoreAfterDataStoreIntoACodePageTakesEffect) {
    // The first store, beside the decoded code, leaves a write entry that
    // skips the walk; the second, over a decoded instruction, must still
    // undecode it.
    put(kCode, {mov(0, 1), kSelf});
    cpu.set_pc(kCode);
    cpu.run(clock.now() + 5);
    ASSERT_EQ(cpu.reg(0), 1u);
    cpu.set_reg(1, mov(0, 2));
    cpu.set_reg(2, kCode);
    cpu.set_reg(4, kCode + 0x800);
    put(0x20000, {str(5, 4), str(1, 2), b(int32_t(kCode) - 0x20008)});
    cpu.set_pc(0x20000);
    cpu.run(clock.now() + 10);
    EXPECT_EQ(cpu.reg(0), 2u);
    EXPECT_EQ(cpu.pc(), kCode + 4);
}

TEST_F(CpuTest, StoreOverNextInstruction) {
    // The store replaces the very next instruction, already decoded from an
    // earlier run of this code.
    cpu.set_reg(1, mov(0, 2));
    cpu.set_reg(2, kCode + 4);
    put(kCode, {kNop, mov(0, 1), kSelf});
    cpu.set_pc(kCode);
    cpu.run(clock.now() + 5);
    ASSERT_EQ(cpu.reg(0), 1u);
    put(kCode, {str(1, 2)});
    cpu.set_pc(kCode);
    cpu.run(clock.now() + 5);
    EXPECT_EQ(cpu.reg(0), 2u);
}

TEST_F(CpuTest, HostWritesNeedInvalidatePhysAndDebugWriteInvalidates) {
    put(kCode, {mov(0, 1), kSelf});
    cpu.set_pc(kCode);
    cpu.run(clock.now() + 5);
    ASSERT_EQ(cpu.reg(0), 1u);
    bus.set_word(kCode, mov(0, 3));  // DMA-like write behind the CPU's back
    cpu.invalidate_phys(kCode, 4);
    cpu.set_pc(kCode);
    cpu.run(clock.now() + 5);
    EXPECT_EQ(cpu.reg(0), 3u);
    const uint32_t w = mov(0, 4);
    ASSERT_TRUE(cpu.debug_write(kCode, &w, 4));
    cpu.set_pc(kCode);
    cpu.run(clock.now() + 5);
    EXPECT_EQ(cpu.reg(0), 4u);
}

TEST_F(CpuTest, InvalidatePhysAtTheTopOfTheAddressSpace) {
    cpu.invalidate_phys(0xfffff000, 0x2000);
    cpu.invalidate_phys(0xffffffff, 0xffffffff);
    cpu.invalidate_phys(0, 0);
    uint8_t b = 0;
    EXPECT_FALSE(cpu.debug_write(0xffffffff, &b, 1));  // nothing there
}

TEST_F(CpuTest, CodePageReusedAsData) {
    // Run code in a page, overwrite the whole page from guest code, then
    // write and run new code there: nothing stale survives.
    put(0x30000, {mov(0, 1), kSelf});
    cpu.set_pc(0x30000);
    cpu.run(clock.now() + 5);
    ASSERT_EQ(cpu.reg(0), 1u);
    cpu.set_reg(1, 0x30000);
    cpu.set_reg(2, 0);
    run_prog({str(2, 1), dpi(ADD, false, 1, 1, 4), dpi(CMP, true, 0, 1, 0x31, 20), b(-12, false, NE)}, 0x2000);
    ASSERT_EQ(cpu.reg(1), 0x31000u);
    cpu.set_reg(4, 0x30000);
    cpu.set_reg(5, mov(0, 7));
    cpu.set_reg(6, kSelf);
    put(0x20000, {str(5, 4), str(6, 4, 4), b(0x30000 - 0x20008)});
    cpu.set_pc(0x20000);
    cpu.run(clock.now() + 10);
    EXPECT_EQ(cpu.reg(0), 7u);
    EXPECT_EQ(cpu.pc(), 0x30004u);
}

TEST_F(CpuTest, InstructionOverwritingItself) {
    // The only decoded instruction of its page replaces itself; execution
    // goes on with the next word.
    put(0x40000, {str(2, 1), mov(0, 3), kSelf});
    cpu.set_reg(1, 0x40000);
    cpu.set_reg(2, 0);
    cpu.set_pc(0x40000);
    cpu.run(clock.now() + 10);
    EXPECT_EQ(cpu.reg(0), 3u);
    EXPECT_EQ(bus.word(0x40000), 0u);
    cpu.set_pc(0x40000);  // andeq r0, r0, r0 now: falls through
    cpu.set_reg(0, 0);
    cpu.run(clock.now() + 10);
    EXPECT_EQ(cpu.reg(0), 3u);
}

// ---- bus remapping ---------------------------------------------------------------------------

class RemapBus : public TestBus {
public:
    using TestBus::TestBus;
    bool swapped = false;
    uint8_t* page_ptr(uint32_t pa, Access a) override {
        if (swapped && (pa & ~0xfffu) == 0x00700000) return ram.data() + 0x00710000;
        return TestBus::page_ptr(pa, a);
    }
};

TEST(CpuRemap, MapGenerationChangeFlushesHostPointers) {
    Clock clock;
    RemapBus bus(clock);
    Cpu cpu(bus, clock);
    bus.set_word(0x00700000, 0x1111);
    bus.set_word(0x00710000, 0x2222);
    bus.set_word(kCode, ldr(0, 1));
    bus.set_word(kCode + 4, kSelf);
    cpu.set_reg(1, 0x00700000);
    cpu.set_pc(kCode);
    cpu.run(10);
    EXPECT_EQ(cpu.reg(0), 0x1111u);
    bus.swapped = true;
    bus.remap();
    cpu.set_pc(kCode);
    cpu.run(20);
    EXPECT_EQ(cpu.reg(0), 0x2222u);
}

TEST(CpuRemap, RemapByDeviceWriteOrEventIsSeenByTheNextAccess) {
    struct Case {
        const char* name;
        bool by_event;
    } cases[] = {{"device_write", false}, {"clock_event", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock clock;
        RemapBus bus(clock);
        Cpu cpu(bus, clock);
        bus.set_word(0x00700000, 0x1111);
        bus.set_word(0x00710000, 0x2222);
        Clock::Event ev{};
        ev.ctx = &bus;
        ev.fn = [](void* p) {
            auto* b = static_cast<RemapBus*>(p);
            b->swapped = true;
            b->remap();
        };
        if (c.by_event) clock.schedule(ev, 50);
        else bus.on_access = [&](const DevAccess&) { ev.fn(&bus); };
        // Load (fills the fast path), poke the device, spin, load again.
        const uint32_t prog[] = {ldr(0, 1), str(0, 2), dpi(SUB, true, 3, 3, 1), b(-4, false, NE), ldr(4, 1), kSelf};
        for (size_t i = 0; i < std::size(prog); ++i) bus.set_word(kCode + 4 * uint32_t(i), prog[i]);
        cpu.set_reg(1, 0x00700000);
        cpu.set_reg(2, c.by_event ? 0x20000 : kDev);
        cpu.set_reg(3, 100);
        cpu.set_pc(kCode);
        cpu.run(1000);
        EXPECT_EQ(cpu.reg(0), 0x1111u);
        EXPECT_EQ(cpu.reg(4), 0x2222u);
    }
}

// Random words as code (and as page tables, with the MMU on): whatever the
// guest does, the emulator must not crash or hit undefined behaviour.
TEST_F(CpuTest, RandomCodeNeverCrashes) {
    uint64_t seed = 0x5eed2024;
    std::printf("random code seed %#llx\n", static_cast<unsigned long long>(seed));
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return uint32_t(seed >> 16);
    };
    bus.on_access = [&](const DevAccess& a) {
        if (a.write) cpu.set_irq_line(a.value & 1);
    };
    for (int round = 0; round < 48; ++round) {
        cpu.reset();
        for (uint32_t a = 0; a < 0x20000; a += 4) bus.set_word(a, next());
        cpu.invalidate_phys(0, 0x20000);
        for (unsigned i = 0; i < 15; ++i) cpu.set_reg(i, next() & 0x1fffc);
        if (round % 3 == 1) cpu.set_reg(5, kDev + (next() & 0xffc));
        if (round % 2) {
            Cp15State s{};
            s.control = cp15::M | (next() & (cp15::A | cp15::S | cp15::R | cp15::V));
            s.ttb = 0x4000;
            s.dacr = next();
            cpu.set_cp15(s);
        }
        cpu.set_idle_skip(round % 4 == 0);
        cpu.set_pc(next() & 0x1fffc);
        cpu.run(clock.now() + 20000);
        cpu.set_irq_line(false);
    }
    SUCCEED();
}

// ---- the fast dispatch path against the plain one -----------------------------------

// What a run leaves behind, for comparing the two dispatch paths.
struct RunState {
    uint32_t r[16], cpsr, data[8];
    uint64_t insns;
    bool operator==(const RunState&) const = default;
};

// One core per dispatch path, set back to the same state for every run.
// The jit ones translate a run at its first entry (every run the program
// has runs translated) or at its second (each is interpreted once first).
enum class Path { Fast, Plain, JitFirst, JitSecond };
struct DispatchRig {
    Clock clock;
    TestBus bus{clock};
    Cpu cpu{bus, clock};
    explicit DispatchRig(Path p) {
        cpu.set_plain_dispatch(p == Path::Plain);
        if (p == Path::JitFirst || p == Path::JitSecond) {
            EXPECT_TRUE(cpu.set_jit(true, p == Path::JitFirst ? 1 : 2));
        }
    }

    // Runs `prog` at kCode for `stop` instructions, then with the IRQ line
    // raised for 12 more (the IRQ vector spins), so an interrupt lands at
    // every point of every pair.
    RunState run(const std::vector<uint32_t>& prog, uint64_t stop) {
        cpu.reset();
        cpu.set_irq_line(false);
        std::fill(bus.ram.begin(), bus.ram.begin() + 0x110000, 0);
        for (uint32_t v = 0; v < 0x20; v += 4) bus.set_word(v, kSelf);
        for (size_t i = 0; i < prog.size(); ++i) bus.set_word(kCode + 4 * uint32_t(i), prog[i]);
        bus.set_word(kCode + 4 * uint32_t(prog.size()), kSelf);
        cpu.invalidate_phys(0, 0x110000);
        cpu.set_cpsr(uint32_t(Mode::Svc));
        for (unsigned i = 0; i < 15; ++i) cpu.set_reg(i, 0);
        cpu.set_pc(kCode);
        const uint64_t t0 = clock.now(), n0 = cpu.instructions();
        cpu.run(t0 + stop);
        cpu.set_irq_line(true);
        cpu.run(t0 + stop + 12);
        RunState s{};
        for (unsigned i = 0; i < 16; ++i) s.r[i] = cpu.reg(i);
        s.cpsr = cpu.cpsr();
        for (unsigned i = 0; i < 8; ++i) s.data[i] = bus.word(0x10000 + 4 * i);
        s.insns = cpu.instructions() - n0;
        return s;
    }
};

TEST(Dispatch, FastPathMatchesPlainAtEveryStop) {
    struct Case {
        const char* name;
        std::vector<uint32_t> prog;
        uint32_t r0;  // r0 when the program has run to its end
    } cases[] = {
        // Compares followed by taken and untaken conditional branches.
        {"compare_branch_loop",
         {mov(0, 0), mov(1, 3),
          dpi(ADD, false, 0, 0, 1),                    // 8: loop
          dpr(CMP, true, 0, 0, 1), b(12, false, EQ),   // out to 28 when r0 == r1
          dpi(CMP, true, 0, 0, 100), b(-16, false, NE),  // 24: back to 8
          dpi(TST, true, 0, 0, 1), b(8, false, NE), mov(2, 7), mov(3, 9)},
         3},
        // Block transfers within a page, with the pc and the base in the
        // list, and one across a page end.
        {"block_transfers",
         {mov(1, 1, 16), mov(2, 0x11), mov(3, 0x22), mov(4, 0x33),
          block(false, 1, 0x001c, false, true, true),  // stmia r1!, {r2-r4}
          block(true, 1, 0x00e0, true, false, true),   // ldmdb r1!, {r5-r7}
          block(false, 1, 0xc01e, true, true),         // stmib r1, {r1-r4, lr, pc}
          block(true, 1, 0x03fe, false, true),         // ldmia r1, {r1-r9}
          mov(10, 0xff, 20), dpi(ADD, false, 10, 10, 0xff, 28),  // r10 = 0xffff0
          block(false, 10, 0x00ff, false, true)},      // stmia r10, {r0-r7}: across the page end
         0},
        // At r0 == 3 a store puts a NOP over the branch that follows a
        // compare, while both are decoded: the loop must end there.
        {"branch_after_compare_replaced",
         {mov(0, 0), mov(5, 0x80, 24), mov(6, 0xe1, 8), dpi(ORR, false, 6, 6, 0x0a, 12),  // r6 = nop
          dpi(ADD, false, 0, 0, 1),                       // 16: loop
          dpi(CMP, true, 0, 0, 3), mem(false, false, 6, 5, 32, true, false, EQ),  // streq r6, [r5, #32]
          dpi(CMP, true, 0, 0, 8), b(-16, false, NE),     // 32: back to 16
          mov(2, 1)},
         3},
        // A load in the middle of a run aborts (the end of RAM) on the third
        // round: the registers, its post-indexed base and the count are as
        // the interpreter leaves them.
        {"abort_inside_a_run",
         {mov(4, 0x80, 16), dpi(SUB, false, 4, 4, 8), mov(0, 0),  // r4 = 8 bytes below the end of RAM
          dpi(ADD, false, 1, 1, 1),                     // 12: loop
          mem(true, false, 3, 4, 4, false),             // ldr r3, [r4], #4
          dpi(ADD, false, 0, 0, 1), b(-12)},            // back to 12
         2},
        // Registers the loop uses often enough to keep in host registers,
        // written before a load that aborts (third round) and written back
        // by it the round before: the abort sees every one as the
        // interpreter leaves it.
        {"registers_written_before_an_abort",
         {mov(4, 0x80, 16), dpi(SUB, false, 4, 4, 8), mov(0, 0),  // r4 = 8 bytes below the end of RAM
          dpi(ADD, false, 1, 1, 1), dpi(ADD, false, 1, 1, 3),    // 12: loop
          dpr(ADD, false, 5, 1, 0),                              // r5 = r1 + r0
          mem(true, false, 3, 4, 4, false),                      // ldr r3, [r4], #4
          dpr(ADD, false, 6, 4, 5), dpi(ADD, false, 0, 0, 1), b(-24)},  // back to 12
         2},
        // A store puts new code over the first op of a loop that has run
        // (translated, from its third entry on) and runs it again: the new
        // op counts, never the old.
        {"store_into_code_that_ran_translated",
         {mov(1, 0), mov(7, 0),
          dpi(ADD, false, 0, 0, 1),                     // 8: r0 += 1, then r0 += 16
          dpi(ADD, false, 1, 1, 1), dpi(CMP, true, 0, 1, 3), b(-12, false, NE),  // three rounds
          dpi(CMP, true, 0, 7, 0), b(24, false, NE),    // the second time through: to 52
          mov(7, 1), mov(1, 0),
          mem(true, false, 6, 15, 12),                  // 40: ldr r6, the word at 60
          mem(false, false, 6, 15, -44),                // str r6 over the op at 8
          b(-40),                                       // 48: back to 8
          mov(2, 9), kSelf,
          dpi(ADD, false, 0, 0, 16)},                   // 60: the new op
         51},
        // Flag-setting ops read by a conditional op, a carry-in, a logical
        // op that keeps C, an RRX, the abort of a load (third round), the
        // run a branch goes into, and one whose flags the next op sets.
        {"flags_read_within_a_run",
         {mov(4, 0x80, 16), dpi(SUB, false, 4, 4, 8), mov(0, 0),  // r4 = 8 bytes below the end of RAM
          dpi(ADD, false, 2, 2, 1, 0, EQ),              // 12: loop, addeq: the flags of the op before the branch
          dpi(SUB, true, 1, 0, 2), dpi(ADD, false, 3, 3, 1, 0, EQ),
          dpi(RSB, true, 5, 0, 1), dpi(ADC, false, 6, 6, 0),
          dpi(CMP, true, 0, 0, 1), dpr(MOV, true, 7, 0, 0), dpi(ADC, false, 8, 8, 0),
          dpi(CMP, true, 0, 0, 2), dpr(MOV, false, 9, 0, 8, ROR, 0),  // mov r9, r8, rrx
          dpi(ADD, true, 1, 0, 0xff, 8), dpi(SUB, true, 10, 0, 2),    // the adds: flags never read
          mem(true, false, 11, 4, 4, false),            // ldr r11, [r4], #4
          dpi(ADD, false, 0, 0, 1), dpi(SUB, true, 12, 0, 1), b(-60)},  // back to 12
         2},
    };
    DispatchRig plain(Path::Plain);
    for (Path path : {Path::Fast, Path::JitFirst, Path::JitSecond}) {
        SCOPED_TRACE(int(path));
        DispatchRig rig(path);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (uint64_t stop = 0; stop <= 40; ++stop) {
                SCOPED_TRACE(stop);
                EXPECT_EQ(rig.run(c.prog, stop), plain.run(c.prog, stop));
            }
            const RunState end = rig.run(c.prog, 200);
            EXPECT_EQ(end.r[0], c.r0);
            EXPECT_EQ(end, plain.run(c.prog, 200));
        }
    }
}

// A debugger arriving at a loop that has run translated: a breakpoint in
// the middle of a run, a step from it, then a watchpoint on the word the
// loop stores, each stops where and when the interpreter stops.
TEST(Dispatch, JitStopsAtBreakpointsAndWatchpointsAsPlain) {
    const std::vector<uint32_t> prog = {
        mov(1, 1, 16), mov(0, 0),                       // r1 = 0x10000
        dpi(ADD, false, 0, 0, 1),                       // 8: loop
        dpi(ADD, false, 2, 0, 3), mem(false, false, 2, 1, 4),  // str r2, [r1, #4]
        dpi(SUB, true, 3, 0, 200), b(-16, false, NE)};  // back to 8
    struct Stop {
        StopReason why;
        RunState s;
        uint32_t watch_va;
        bool operator==(const Stop&) const = default;
    };
    auto session = [&](Path path) {
        DispatchRig rig(path);
        rig.run(prog, 100);  // translated and run from the loop's second round
        Cpu& cpu = rig.cpu;
        cpu.set_irq_line(false);
        cpu.set_cpsr(uint32_t(Mode::Svc));
        cpu.set_pc(kCode + 8);
        std::vector<Stop> stops;
        auto note = [&](StopReason why) {
            RunState s{};
            for (unsigned i = 0; i < 16; ++i) s.r[i] = cpu.reg(i);
            s.cpsr = cpu.cpsr();
            s.insns = cpu.instructions();
            stops.push_back({why, s, why == StopReason::Watchpoint ? cpu.watch_address() : 0});
        };
        cpu.set_breakpoint(kCode + 12);
        note(cpu.run(rig.clock.now() + 1000));
        note(cpu.step());
        note(cpu.run(rig.clock.now() + 1000));
        cpu.clear_breakpoint(kCode + 12);
        cpu.set_watchpoint(0x10004, 4, WatchKind::Write);
        note(cpu.run(rig.clock.now() + 1000));
        note(cpu.run(rig.clock.now() + 1000));
        cpu.clear_watchpoint(0x10004, 4, WatchKind::Write);
        note(cpu.run(rig.clock.now() + 50));
        return stops;
    };
    const std::vector<Stop> plain = session(Path::Plain);
    ASSERT_EQ(plain.size(), 6u);
    EXPECT_EQ(plain[0].why, StopReason::Breakpoint);
    EXPECT_EQ(plain[3].why, StopReason::Watchpoint);
    for (Path path : {Path::Fast, Path::JitFirst, Path::JitSecond}) {
        SCOPED_TRACE(int(path));
        EXPECT_EQ(session(path), plain);
    }
}

}  // namespace
}  // namespace emu::test
