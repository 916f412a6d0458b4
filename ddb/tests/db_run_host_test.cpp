// Run control over a small fake machine: words of memory behind
// db_get_value/db_put_value, a branch decoder with the machine's rule, a
// recording pmap_protect, and an interpreter for the handful of
// instructions the test programs use.  The trap loop stands in for the
// stop handler: a trap asks db_stop_at_pc, a non-stop resumes through
// db_restart_at_pc.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <machine/db_machdep.h>
#include <machine/pmap.h>

#include "ddb/db_command.h"
#include "ddb/db_run.h"
#include "ddb/db_sym.h"
#include "ddb/tests/db_console_fixture.h"
#include "uvm/uvm_map.h"
#include "sys/systm.h"
#include "uvm/uvm_prot.h"

namespace {

constexpr uint32_t kNop = 0xE1A00000;      // mov r0, r0
constexpr uint32_t kRet = 0xE1A0F00E;      // mov pc, lr
constexpr uint32_t kPushLr = 0xE92D4000;   // stmdb sp!, {lr}
constexpr uint32_t kPopPc = 0xE8BD8000;    // ldmia sp!, {pc}

// B or BL (link) from at to to, with a condition field.
uint32_t branch(uint32_t at, uint32_t to, bool link = false, uint32_t cond = 0xE) {
    // The offset counts words from two instructions past the branch. From 0x1000 to 0x2000 it is
    // (0x1000 - 8) >> 2 = 0x3fe. Backward, from 0x1004 to 0x1000, the difference is -12, which
    // becomes 0xfffffd; the mask drops the upper bits that the unsigned shift got wrong.
    const uint32_t off = ((to - at - 8) >> 2) & 0x00FFFFFF;
    return (cond << 28) | (link ? 0x0B000000u : 0x0A000000u) | off;
}

std::map<uint32_t, uint32_t> mem;  // unset words read as kNop
std::vector<uint32_t> stores;      // addresses db_put_value wrote

uint32_t word_at(uint32_t a) {
    // A lookup by find leaves the map unchanged, where indexing would add a zero word for an unset
    // address and later reads would no longer see kNop.
    auto it = mem.find(a);
    return it == mem.end() ? kNop : it->second;
}

struct protect_call {
    void* pm;
    vaddr_t sva, eva;
    int prot;
    // The defaulted comparison lets a test compare a whole vector of recorded calls with the
    // expected one.
    bool operator==(const protect_call&) const = default;
};
std::vector<protect_call> protects;
std::vector<void*> updates;

register_t& reg(db_regs_t* r, int n) {
    switch (n) {
    case 13: return r->tf_svc_sp;
    case 14: return r->tf_svc_lr;
    case 15: return r->tf_pc;
    // Indexing from tf_r0 needs r0 to r12 to lie next to each other in the frame. The stack
    // pointer and link register are fetched by name because the supervisor mode's copies are
    // wanted.
    default: return (&r->tf_r0)[n];
    }
}

constexpr uint32_t kZ = 1u << 30;

bool cond_holds(uint32_t ins, const db_regs_t* r) {
    switch (ins >> 28) {
    case 0x0: return (r->tf_spsr & kZ) != 0;
    case 0x1: return (r->tf_spsr & kZ) == 0;
    // Only eq and ne are decoded; every other condition counts as true. With the status word
    // zeroed by SetUp the Z bit is clear, so ne holds and eq does not.
    default: return true;
    }
}

}  // namespace

// What run control calls, wrapped at link time (see the program's cmake
// block) so that the real owners may be linked as well.
db_expr_t fake_get_value(db_addr_t addr, size_t size, bool) __asm__("__wrap__Z12db_get_valuejmb");
db_expr_t fake_get_value(db_addr_t addr, size_t size, bool) {
    // Run control must read whole, aligned instruction words. Checking it here covers every test
    // that goes through this function.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(addr & 3, 0u);
    return static_cast<db_expr_t>(word_at(addr));
}
// The label spells the mangled name of the wrapped function, with its parameters as unsigned int,
// unsigned long and int. It has to change along with that signature, or the calls will no longer
// reach this function.
void fake_put_value(db_addr_t addr, size_t size, db_expr_t value) __asm__("__wrap__Z12db_put_valuejmi");
void fake_put_value(db_addr_t addr, size_t size, db_expr_t value) {
    EXPECT_EQ(size, 4u);
    mem[addr] = static_cast<uint32_t>(value);
    stores.push_back(addr);
}
// The machine's rule for the classes the programs use: B/BL, MOV pc and
// load-multiple with pc.
db_addr_t fake_branch_taken(u_int ins, db_addr_t pc, db_regs_t* regs) __asm__("__wrap__Z12branch_takenjjP9trapframe");
db_addr_t fake_branch_taken(u_int ins, db_addr_t pc, db_regs_t* regs) {
    switch ((ins >> 24) & 0xF) {
    case 0x1: return static_cast<db_addr_t>(reg(regs, ins & 0xF));
    case 0x8:
    case 0x9: {
        const uint32_t base = static_cast<uint32_t>(reg(regs, (ins >> 16) & 0xF));
        // The highest register of a load-multiple comes from the highest address, and pc is the
        // highest. So the place of its word depends on the number of registers loaded and on the
        // two addressing bits. For kPopPc one register is loaded with increment after, which gives
        // base + 4 * 0, the word at sp.
        const int n = __builtin_popcount(ins & 0xFFFF);
        switch ((ins >> 23) & 3) {
        case 3: return word_at(base + 4 * n);
        case 1: return word_at(base + 4 * (n - 1));
        case 2: return word_at(base - 4);
        default: return word_at(base);
        }
    }
    case 0xA:
    // Shifting left by 8 drops condition and opcode, and the signed shift right by 6 leaves the
    // sign-extended offset times 4. For 0xEAFFFFFD at 0x1004 that is -12, so the target is 0x1004
    // + 8 - 12 = 0x1000.
    case 0xB: return pc + 8 + (static_cast<int32_t>(ins << 8) >> 6);
    default: ADD_FAILURE() << "branch_taken of " << std::hex << ins; return 0;
    }
}
void fake_pmap_protect(struct pmap* pm, vaddr_t sva, vaddr_t eva, int prot) __asm__("__wrap__Z12pmap_protectP4pmapmmi");
void fake_pmap_protect(struct pmap* pm, vaddr_t sva, vaddr_t eva, int prot) {
    // The call is only recorded. No page is really protected, so the interpreter never faults and
    // a test reports a watch fault itself through db_watchpoint_hit.
    protects.push_back({pm, sva, eva, prot});
}
void fake_pmap_update(struct pmap* pm) __asm__("__wrap__Z11pmap_updateP4pmap");
void fake_pmap_update(struct pmap* pm) { updates.push_back(pm); }
void fake_print_loc(db_addr_t loc) __asm__("__wrap__Z21db_print_loc_and_instj");
void fake_print_loc(db_addr_t loc) { db_printf("<%x>", loc); }
void fake_printsym(db_expr_t addr, int strategy, void (*pr)(const char*, ...))
    __asm__("__wrap__Z11db_printsymiiPFvPKczE");
void fake_printsym(db_expr_t addr, int strategy, void (*pr)(const char*, ...)) {
    EXPECT_EQ(strategy, DB_STGY_PROC);
    pr("sym%x", static_cast<unsigned>(addr));
}

namespace {

struct vm_map test_kernel_map;

std::string ptr_text(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", reinterpret_cast<unsigned long>(p));
    return buf;
}

// Fixture that joins the fake processor to run control. A test issues a command, then calls
// resume_to_stop, which alternates db_restart_at_pc, run_to_trap and db_stop_at_pc until a stop is
// reported. Run control keeps its state in globals, so SetUp and TearDown must leave nothing
// behind for the next test.
class RunControl : public ddbtest::DdbConsole {
protected:
    void SetUp() override {
        DdbConsole::SetUp();
        saved_map_ = kernel_map;
        // The pmap is just a distinct address to compare in the recorded calls; the fakes never
        // look behind it.
        test_kernel_map.pmap = reinterpret_cast<struct pmap*>(&pmap_cookie_);
        kernel_map = &test_kernel_map;
        mem.clear();
        stores.clear();
        protects.clear();
        updates.clear();
        regs_ = {};
        // The stack starts well away from the test programs, so pushed words don't overwrite
        // instructions. The first push lands at 0x7fffc.
        regs_.tf_svc_sp = 0x80000;
        executed_.clear();
    }
    void TearDown() override {
        while (db_breakpoint_list != nullptr) db_delete_cmd(db_breakpoint_list->address, true, -1, "");
        while (db_watchpoint_list != nullptr) db_deletewatch_cmd(db_watchpoint_list->loaddr, true, -1, "");
        db_breakpoints_inserted = false;
        db_watchpoints_inserted = false;
        // Only the addresses are dropped here, without putting the saved words back; the next
        // SetUp empties the fake memory anyway.
        db_taken_bkpt.address = db_not_taken_bkpt.address = 0;
        db_run_mode = STEP_NONE;
        (void)db_watchpoint_take_fault();
        kernel_map = saved_map_;
        DdbConsole::TearDown();
    }

    // Runs the fake processor from regs_.tf_pc until it meets a breakpoint
    // word; false when it ran away instead.
    bool run_to_trap() {
        for (int n = 0; n < 1000; n++) {
            const uint32_t pc = static_cast<uint32_t>(regs_.tf_pc);
            const uint32_t ins = word_at(pc);
            // The check comes before the instruction is noted, so the address that trapped is not
            // in executed_. That is why tests count one run fewer than the hits.
            if (IS_BREAKPOINT_WORD(ins)) return true;
            executed_.push_back(pc);
            uint32_t next = pc + 4;
            if (cond_holds(ins, &regs_)) {
                if ((ins & 0x0E000000) == 0x0A000000) {
                    // The return address is stored before the jump. Any instruction not decoded in
                    // this chain, kNop among them, just moves on to the next word.
                    if (ins & 0x01000000) regs_.tf_svc_lr = pc + 4;
                    next = pc + 8 + (static_cast<int32_t>(ins << 8) >> 6);
                } else if ((ins & 0x0FFFFFF0) == 0x01A0F000) {
                    next = static_cast<uint32_t>(reg(&regs_, ins & 0xF));
                } else if (ins == kPushLr) {
                    // The stack grows down and sp points at the last word pushed, so the push
                    // lowers sp first and the pop reads before raising it.
                    regs_.tf_svc_sp -= 4;
                    mem[static_cast<uint32_t>(regs_.tf_svc_sp)] = static_cast<uint32_t>(regs_.tf_svc_lr);
                } else if (ins == kPopPc) {
                    next = word_at(static_cast<uint32_t>(regs_.tf_svc_sp));
                    regs_.tf_svc_sp += 4;
                }
            }
            regs_.tf_pc = next;
        }
        return false;
    }

    // Resumes from a stop and returns at the next one the debugger reports,
    // as kdb_trap and the stop handler would; is_bp tells "Breakpoint" from
    // "Stopped".  False when the kernel ran away.
    bool resume_to_stop(bool* is_bp = nullptr) {
        // One reported stop may take many silent traps, such as single steps or breakpoint hits
        // that are still being counted down. The limit turns an endless series of them into a
        // failure.
        for (int traps = 0; traps < 200; traps++) {
            db_restart_at_pc(&regs_, false);
            if (!run_to_trap()) return false;
            // The fake processor traps only on breakpoint words, hence true going in. The answer
            // comes back in the same variable and says whether a set breakpoint was the reason.
            bool bp = true;
            if (db_stop_at_pc(&regs_, &bp)) {
                if (is_bp != nullptr) *is_bp = bp;
                return true;
            }
        }
        return false;
    }

    int times_run(uint32_t pc) const {
        int n = 0;
        for (uint32_t a : executed_) n += a == pc;
        return n;
    }

    db_regs_t regs_{};
    std::vector<uint32_t> executed_;

private:
    struct vm_map* saved_map_ = nullptr;
    int pmap_cookie_ = 0;
};

// A loop calling f (two words at 0x2000) for ever.
void load_caller_loop() {
    // One turn runs 0x1000, 0x2000, 0x2004 and 0x1004, so a breakpoint in the function is met
    // again after at most four instructions.
    mem[0x1000] = branch(0x1000, 0x2000, true);
    mem[0x1004] = branch(0x1004, 0x1000);
    mem[0x2000] = kNop;
    mem[0x2004] = kRet;
}

TEST_F(RunControl, BreakWithCountStopsOnEveryThirdHit) {
    load_caller_loop();
    db_breakpoint_cmd(0x2000, true, 3, "");
    regs_.tf_pc = 0x1000;
    for (int stop = 1; stop <= 3; stop++) {
        db_continue_cmd(0, false, -1, "");
        bool bp = false;
        ASSERT_TRUE(resume_to_stop(&bp));
        EXPECT_EQ(regs_.tf_pc, 0x2000u);
        EXPECT_TRUE(bp);
        // The first stop comes at the third hit, after two complete runs of the instruction, and
        // the second at the sixth, after five.
        EXPECT_EQ(times_run(0x2000), 3 * stop - 1) << "stop " << stop;  // the hit itself has not run yet
        EXPECT_EQ(word_at(0x2000), kNop) << "breakpoints are out while stopped";
    }
    // The countdown is loaded again at each stop, which is what makes the later stops come at
    // every third hit too.
    EXPECT_EQ(db_breakpoint_list->count, 3);
}

TEST_F(RunControl, ContinueFromABreakpointStepsItOnceThenPutsItBack) {
    load_caller_loop();
    db_breakpoint_cmd(0x2000, true, -1, "");
    regs_.tf_pc = 0x2000;
    // The test starts inside the function without having run the call, so the link register must
    // be set by hand for the return at 0x2004 to reach the loop.
    regs_.tf_svc_lr = 0x1004;
    db_continue_cmd(0, false, -1, "");
    db_restart_at_pc(&regs_, false);
    EXPECT_EQ(db_run_mode, STEP_INVISIBLE);
    EXPECT_EQ(word_at(0x2000), kNop) << "the breakpointed instruction must run";
    // The single step is done with a temporary breakpoint word on the following instruction, while
    // the real breakpoint stays out.
    EXPECT_EQ(word_at(0x2004), BKPT_INST);
    ASSERT_TRUE(run_to_trap());
    EXPECT_EQ(regs_.tf_pc, 0x2004u);
    bool bp = true;
    // The trap at the temporary word must not be reported. It ends the hidden step, brings the
    // mode back to STEP_CONTINUE and restores the word at 0x2004; only the next restart puts the
    // real breakpoint in.
    EXPECT_FALSE(db_stop_at_pc(&regs_, &bp));
    EXPECT_EQ(db_run_mode, STEP_CONTINUE);
    EXPECT_EQ(word_at(0x2004), kRet);
    db_restart_at_pc(&regs_, false);
    EXPECT_EQ(word_at(0x2000), BKPT_INST);
    EXPECT_TRUE(db_breakpoints_inserted);
    ASSERT_TRUE(run_to_trap());
    EXPECT_TRUE(db_stop_at_pc(&regs_, &bp));
    EXPECT_TRUE(bp);
    EXPECT_EQ(regs_.tf_pc, 0x2000u);
    EXPECT_EQ(times_run(0x2000), 1);  // the new hit has not run yet
    EXPECT_EQ(times_run(0x1000), 1);
}

// Breakpoints are out of memory while stepping, so the step off the first
// of two adjacent breakpoints must still trap at the second.
TEST_F(RunControl, ContinueFromABreakpointStopsAtTheNextOne) {
    load_caller_loop();
    db_breakpoint_cmd(0x2000, true, -1, "");
    db_breakpoint_cmd(0x2004, true, -1, "");
    regs_.tf_pc = 0x2000;
    db_continue_cmd(0, false, -1, "");
    bool bp = false;
    ASSERT_TRUE(resume_to_stop(&bp)) << "the kernel ran on with no breakpoint in";
    // The temporary word of the step and the second breakpoint fall on the same address. The set
    // breakpoint has to win, or the trap would pass as the end of a hidden step.
    EXPECT_EQ(regs_.tf_pc, 0x2004u);
    EXPECT_TRUE(bp);
}

TEST_F(RunControl, StepCountsAndPrintsAllButTheLast) {
    struct Case {
        const char* modif;
        const char* printed;
    } cases[] = {
        {"", ""},
        {"p", "                <3004>\n                <3008>\n                <300c>\n                <3010>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modif);
        ddbtest::out.clear();
        executed_.clear();
        // Nothing is stored at these addresses, so the processor runs kNop words: five steps of 4
        // bytes lead from 0x3000 to 0x3014.
        regs_.tf_pc = 0x3000;
        db_cmd_loop_done = false;
        db_single_step_cmd(0, false, 5, c.modif);
        EXPECT_TRUE(db_cmd_loop_done);
        bool bp = true;
        ASSERT_TRUE(resume_to_stop(&bp));
        EXPECT_FALSE(bp);
        EXPECT_EQ(regs_.tf_pc, 0x3014u);
        EXPECT_EQ(executed_.size(), 5u);
        EXPECT_EQ(ddbtest::out, c.printed);
        EXPECT_EQ(db_run_mode, STEP_NONE);
    }
}

// g calls h, h calls k; "next" from g's first instruction stops at g's
// own return, printing calls and returns indented by depth.
TEST_F(RunControl, NextStopsAtTheReturnThatEndsTheFunction) {
    mem[0x4000] = kPushLr;
    mem[0x4004] = branch(0x4004, 0x5000, true);
    mem[0x4008] = kNop;
    mem[0x400c] = kPopPc;
    mem[0x5000] = kPushLr;
    mem[0x5004] = branch(0x5004, 0x6000, true);
    mem[0x5008] = kPopPc;
    mem[0x6000] = kRet;
    regs_.tf_pc = 0x4000;
    regs_.tf_svc_lr = 0x1004;
    db_trace_until_matching_cmd(0, false, -1, "p");
    ASSERT_TRUE(resume_to_stop());
    EXPECT_EQ(regs_.tf_pc, 0x400cu);
    // The seven are 0x4000, 0x4004, 0x5000, 0x5004, 0x6000, 0x5008 and 0x4008. The return at
    // 0x400c is where it stops, so it has not run and is not counted.
    EXPECT_EQ(db_inst_count, 7);
    // Each line is printed before its instruction runs. A return is indented like the call it
    // matches: 0x6000 like 0x5004, and 0x5008 like 0x4004. The final return is not printed.
    EXPECT_EQ(ddbtest::out,
              "[after      1]     <4004>\n"
              "[after      3]       <5004>\n"
              "[after      4]       <6000>\n"
              "[after      5]     <5008>\n");
    EXPECT_EQ(db_run_mode, STEP_NONE);
}

TEST_F(RunControl, UntilStopsAtTheNextCallOrReturn) {
    mem[0x4008] = branch(0x4008, 0x5000, true);
    mem[0x5008] = kRet;
    const struct {
        uint32_t from, stop;
    } cases[] = {{0x4000, 0x4008}, {0x5000, 0x5008}};
    for (const auto& c : cases) {
        regs_.tf_pc = c.from;
        db_trace_until_call_cmd(0, false, -1, "");
        ASSERT_TRUE(resume_to_stop());
        EXPECT_EQ(regs_.tf_pc, c.stop);
    }
}

TEST_F(RunControl, SingleStepPlacesTheTemporaryBreakpoints) {
    constexpr uint32_t pc = 0x7000;
    const struct Case {
        const char* what;
        uint32_t ins;
        // The cases with a 0 are the delicate ones. A branch to itself gets no word at its target,
        // since that would replace the very instruction to be stepped. When target and next word
        // coincide only one is placed, as a second would save the breakpoint word as the original.
        uint32_t taken, not_taken;  // 0: none placed
    } cases[] = {
        {"plain", kNop, 0, pc + 4},
        {"b", branch(pc, 0x7048), 0x7048, 0},
        {"bne", branch(pc, 0x7048, false, 0x1), 0x7048, pc + 4},
        {"bne to itself", branch(pc, pc, false, 0x1), 0, pc + 4},
        {"bl", branch(pc, 0x9000, true), 0x9000, 0},
        {"mov pc, lr", kRet, 0x9100, 0},
        {"ldmia sp!, {pc}", kPopPc, 0x9200, 0},
        {"beq to the next word", branch(pc, pc + 4, false, 0x0), pc + 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mem.clear();
        mem[pc] = c.ins;
        mem[0x9100] = 0x11111111;  // two words the temporary ones must keep
        mem[0x9200] = 0x22222222;
        // The return and pop cases take their targets from the registers and the stack, so both
        // must be ready before the step is placed.
        mem[0x80000] = 0x9200;     // popped pc
        regs_.tf_pc = pc;
        regs_.tf_svc_lr = 0x9100;
        db_set_single_step(&regs_);
        EXPECT_EQ(db_taken_bkpt.address, c.taken);
        EXPECT_EQ(db_not_taken_bkpt.address, c.not_taken);
        for (uint32_t a : {c.taken, c.not_taken}) {
            if (a != 0) {
                EXPECT_EQ(word_at(a), BKPT_INST);
            }
        }
        db_clear_single_step(&regs_);
        EXPECT_EQ(db_taken_bkpt.address, 0u);
        EXPECT_EQ(db_not_taken_bkpt.address, 0u);
        EXPECT_EQ(word_at(0x9100), 0x11111111u);
        EXPECT_EQ(word_at(0x9200), 0x22222222u);
        EXPECT_EQ(word_at(pc + 4), kNop);
        EXPECT_EQ(word_at(0x7048), kNop);
    }
}

TEST_F(RunControl, ABuiltInBreakpointWordIsSteppedOver) {
    mem[0x8000] = BKPT_INST;
    regs_.tf_pc = 0x8000;
    bool bp = true;
    EXPECT_TRUE(db_stop_at_pc(&regs_, &bp));
    EXPECT_FALSE(bp);
    // No record exists for this word, so there is no original instruction to run. The pc is moved
    // past it, or resuming would trap on it again.
    EXPECT_EQ(regs_.tf_pc, 0x8004u);
    // A set breakpoint there is a breakpoint stop, and pc stays.
    db_breakpoint_cmd(0x8000, true, -1, "");
    regs_.tf_pc = 0x8000;
    bp = true;
    EXPECT_TRUE(db_stop_at_pc(&regs_, &bp));
    EXPECT_TRUE(bp);
    EXPECT_EQ(regs_.tf_pc, 0x8000u);
}

TEST_F(RunControl, BreakpointMessagesAndPool) {
    db_breakpoint_cmd(0x1000, true, -1, "");
    db_breakpoint_cmd(0x1000, true, 5, "");
    EXPECT_EQ(ddbtest::out, "Already set.\n");
    EXPECT_EQ(db_breakpoint_list->init_count, 1) << "a duplicate changes nothing";
    db_breakpoint_cmd(0x1008, true, 0, "");  // a count that would never stop
    // New records go to the head of the list, so this looks at the breakpoint at 0x1008 and shows
    // that its count of 0 became 1.
    EXPECT_EQ(db_breakpoint_list->init_count, 1);
    db_delete_cmd(0x1008, true, -1, "");
    db_delete_cmd(0x1004, true, -1, "");
    EXPECT_EQ(ddbtest::out, "Already set.\nNot set.\n");
    ddbtest::out.clear();
    // The breakpoint at 0x1000 is still set, so the loop starts at 1 and takes exactly the records
    // that are left.
    for (uint32_t i = 1; i < NBREAKPOINTS; i++) db_breakpoint_cmd(0x1000 + 4 * i, true, -1, "");
    EXPECT_EQ(ddbtest::out, "");
    db_breakpoint_cmd(0x9000, true, -1, "");
    EXPECT_EQ(ddbtest::out, "All breakpoints used.\nToo many breakpoints.\n");
    EXPECT_EQ(db_find_breakpoint_here(0x9000), nullptr);
    // A deleted record is handed out again.
    db_delete_cmd(0x1010, true, -1, "");
    ddbtest::out.clear();
    db_breakpoint_cmd(0x9000, true, -1, "");
    EXPECT_EQ(ddbtest::out, "");
    EXPECT_NE(db_find_breakpoint_here(0x9000), nullptr);
    EXPECT_EQ(db_find_breakpoint_here(0x1010), nullptr);
}

TEST_F(RunControl, UnalignedBreakpointIsRefused) {
    for (db_addr_t addr : {0x1001u, 0x1002u, 0x1003u}) {
        ddbtest::out.clear();
        db_breakpoint_cmd(addr, true, -1, "");
        EXPECT_EQ(ddbtest::out, "Bad breakpoint address.\n") << std::hex << addr;
        EXPECT_EQ(db_breakpoint_list, nullptr);
    }
}

TEST_F(RunControl, FindMatchesTheKernelMapAndNull) {
    db_breakpoint_cmd(0x1000, true, -1, "");
    struct vm_map other{};
    EXPECT_NE(db_find_breakpoint(kernel_map, 0x1000), nullptr);
    // A null map finds the breakpoint as the kernel map does, while a different map must not match
    // even at the same address.
    EXPECT_NE(db_find_breakpoint(nullptr, 0x1000), nullptr);
    EXPECT_EQ(db_find_breakpoint(&other, 0x1000), nullptr);
    EXPECT_EQ(db_find_breakpoint(kernel_map, 0x1004), nullptr);
}

TEST_F(RunControl, ListBreaks) {
    db_listbreak_cmd(0, false, -1, "");
    EXPECT_EQ(ddbtest::out, "No breakpoints set\n");
    ddbtest::out.clear();
    db_breakpoint_cmd(0x1000, true, -1, "");
    db_breakpoint_cmd(0x2040, true, 12, "");
    db_listbreak_cmd(0, false, -1, "");
    const std::string map = ptr_text(kernel_map);
    // The newest breakpoint is listed first, and one set with no count (-1) shows a count of 1.
    EXPECT_EQ(ddbtest::out, " Map      Count    Address\n*" + map + "    12    sym2040\n*" + map + "     1    sym1000\n");
}

TEST_F(RunControl, SetAndClearBreakpointsSwapTheWords) {
    mem[0x1000] = 0x12345678;
    mem[0x2000] = 0x9abcdef0;
    db_breakpoint_cmd(0x1000, true, -1, "");
    db_breakpoint_cmd(0x2000, true, -1, "");
    db_set_breakpoints();
    db_set_breakpoints();  // a second insertion must not save the breakpoint word
    EXPECT_EQ(word_at(0x1000), BKPT_INST);
    EXPECT_EQ(word_at(0x2000), BKPT_INST);
    db_clear_breakpoints();
    db_clear_breakpoints();
    EXPECT_EQ(word_at(0x1000), 0x12345678u);
    EXPECT_EQ(word_at(0x2000), 0x9abcdef0u);
    // Two words written going in and two coming out. The repeated calls must not write anything.
    EXPECT_EQ(stores.size(), 4u);
}

// Runs the watch command with text as the rest of its line.
void watch(db_addr_t addr, const char* text) {
    // The size is not an argument of the command: it is read by the lexer from the rest of the
    // line, so that line has to be in place first.
    db_set_line(text, text + std::strlen(text));
    db_watchpoint_cmd(static_cast<db_expr_t>(addr), true, -1, "");
}

TEST_F(RunControl, WatchProtectsEveryPageOfTheRange) {
    const struct Case {
        db_addr_t addr;
        const char* size;
        vaddr_t sva, eva;
    } cases[] = {
        {0x10ffe, "4", 0x10000, 0x12000},  // crosses into the next page
        {0x10000, "", 0x10000, 0x11000},   // default size 4
        {0x10ffc, "4", 0x10000, 0x11000},  // ends on the boundary
        {0x20010, "0x2000 junk", 0x20000, 0x23000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        protects.clear();
        updates.clear();
        watch(c.addr, c.size);
        // The command only records the range; the pages are protected when db_set_watchpoints
        // runs.
        EXPECT_FALSE(db_watchpoints_inserted);
        db_set_watchpoints();
        EXPECT_TRUE(db_watchpoints_inserted);
        const std::vector<protect_call> want = {{test_kernel_map.pmap, c.sva, c.eva, VM_PROT_READ}};
        EXPECT_EQ(protects, want);
        EXPECT_EQ(updates, std::vector<void*>{test_kernel_map.pmap});
        db_set_watchpoints();
        db_clear_watchpoints();
        EXPECT_FALSE(db_watchpoints_inserted);
        EXPECT_EQ(protects.size(), 1u) << "inserting twice or clearing must not protect again";
        db_deletewatch_cmd(c.addr, true, -1, "");
        EXPECT_EQ(db_watchpoint_list, nullptr);
    }
    EXPECT_EQ(ddbtest::out, "");
}

TEST_F(RunControl, WatchMessagesListAndPool) {
    watch(0x10000, "8");
    watch(0x10000, "8");
    EXPECT_EQ(ddbtest::out, "Already set.\n");
    watch(0x10000, "4");  // another range at the same address is new
    EXPECT_EQ(ddbtest::out, "Already set.\n");
    ddbtest::out.clear();
    db_listwatch_cmd(0, false, -1, "");
    const std::string map = ptr_text(kernel_map);
    EXPECT_EQ(ddbtest::out, " Map        Address  Size\n*" + map + "     10000  4\n*" + map + "     10000  8\n");
    ddbtest::out.clear();
    // The address lies in [0x10000, 0x10008) but not in [0x10000, 0x10004), so the first call
    // removes the longer range, and the second finds nothing although the shorter one remains.
    db_deletewatch_cmd(0x10006, true, -1, "");  // inside the 8-byte range only
    db_deletewatch_cmd(0x10006, true, -1, "");
    EXPECT_EQ(ddbtest::out, "Not set.\n");
    db_deletewatch_cmd(0x10000, true, -1, "");
    ddbtest::out.clear();
    db_listwatch_cmd(0, false, -1, "");
    EXPECT_EQ(ddbtest::out, "No watchpoints set\n");
    ddbtest::out.clear();
    for (uint32_t i = 0; i < NWATCHPOINTS; i++) watch(0x10000 + 4 * i, "");
    EXPECT_EQ(ddbtest::out, "");
    watch(0x30000, "");
    EXPECT_EQ(ddbtest::out, "All watchpoints used.\nToo many watchpoints.\n");
    ddbtest::out.clear();
    db_deletewatch_cmd(0x10020, true, -1, "");
    watch(0x30000, "");
    EXPECT_EQ(ddbtest::out, "");
    kernel_map = nullptr;
    // The pool is full again at this point, so getting only this message shows that the map is
    // checked before a free record is sought.
    watch(0x40000, "");
    kernel_map = &test_kernel_map;
    EXPECT_EQ(ddbtest::out, "No map.\n");
}

TEST_F(RunControl, WatchpointHitTellsWatchedPages) {
    watch(0x10ff0, "0x20");  // [0x10ff0, 0x11010): pages 0x10000 and 0x11000
    struct vm_map other{};
    const struct Case {
        struct vm_map* map;
        vaddr_t addr;
        // Protection works by whole pages, so hit means the fault fell on a watched page, while
        // stops is true only inside the range itself. The end is exclusive: 0x11010 is a hit but
        // no stop.
        bool inserted, hit, stops;
    } cases[] = {
        {&test_kernel_map, 0x10ff0, true, true, true},
        {&test_kernel_map, 0x1100c, true, true, true},
        {&test_kernel_map, 0x10004, true, true, false},  // same page, outside the range
        {&test_kernel_map, 0x11010, true, true, false},
        {&test_kernel_map, 0x12000, true, false, false},
        {&test_kernel_map, 0x10ff0, false, false, false},
        {&other, 0x10ff0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        // The flag is set directly, so each row can test the lookup without protecting any page
        // first.
        db_watchpoints_inserted = c.inserted;
        EXPECT_EQ(db_watchpoint_hit(c.map, c.addr), c.hit);
        if (!c.hit) {
            EXPECT_FALSE(db_watchpoint_take_fault());
            continue;
        }
        // The entry the fault path makes next: a stop in the range, none
        // elsewhere; the resumption steps the write with the watchpoints out.
        db_run_mode = STEP_CONTINUE;
        regs_.tf_pc = 0x5000;
        bool bp = false;
        EXPECT_EQ(db_stop_at_pc(&regs_, &bp), c.stops);
        EXPECT_FALSE(bp);
        EXPECT_FALSE(db_watchpoints_inserted);
        db_run_mode = STEP_CONTINUE;
        protects.clear();
        db_restart_at_pc(&regs_, false);
        // The write has to complete once with the pages unprotected, so the restart steps it out
        // of sight and protects nothing yet. The word at 0x5000 is kNop, which puts the temporary
        // breakpoint at 0x5004.
        EXPECT_EQ(db_run_mode, STEP_INVISIBLE);
        EXPECT_EQ(db_not_taken_bkpt.address, 0x5004u);
        EXPECT_TRUE(protects.empty());
        db_clear_single_step(&regs_);
        EXPECT_FALSE(db_watchpoint_take_fault()) << "the note is taken once";
    }
}

TEST_F(RunControl, CommandsResetTheCountersAndEndTheLoop) {
    const struct Case {
        db_cmdfcn_t* cmd;
        const char* modif;
        int mode;
    } cases[] = {
        {db_single_step_cmd, "", STEP_ONCE},
        {db_trace_until_call_cmd, "", STEP_CALLT},
        {db_trace_until_matching_cmd, "", STEP_RETURN},
        {db_continue_cmd, "", STEP_CONTINUE},
        {db_continue_cmd, "c", STEP_COUNT},
    };
    for (const Case& c : cases) {
        // Non-zero values in all three counters let the sum below show that each command cleared
        // them.
        db_inst_count = db_load_count = db_store_count = 9;
        db_cmd_loop_done = false;
        c.cmd(0, false, -1, c.modif);
        EXPECT_EQ(db_run_mode, c.mode);
        EXPECT_TRUE(db_cmd_loop_done);
        EXPECT_EQ(db_inst_count + db_load_count + db_store_count, 0);
    }
    EXPECT_EQ(db_loop_count, 1);
}

// continue/c single-steps, counting each instruction, until a breakpoint.
TEST_F(RunControl, CountingContinueStopsAtABreakpoint) {
    load_caller_loop();
    db_breakpoint_cmd(0x2004, true, -1, "");
    regs_.tf_pc = 0x1004;
    db_continue_cmd(0, false, -1, "c");
    bool bp = false;
    ASSERT_TRUE(resume_to_stop(&bp));
    EXPECT_TRUE(bp);
    EXPECT_EQ(regs_.tf_pc, 0x2004u);
    EXPECT_EQ(db_inst_count, 3);  // b, bl, the nop
    // Counting works by single steps, so the set breakpoint never goes into memory. The stop at
    // 0x2004 comes from the step's temporary word meeting a recorded address.
    EXPECT_FALSE(db_breakpoints_inserted);
}

}  // namespace
