// The debugger's trap entry and its undefined-instruction handler, with a
// recording stop handler in place of the command loop.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <functional>
#include <vector>

#include <machine/cpu.h>
#include <machine/db_machdep.h>
#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/pcb.h>
#include <machine/undefined.h>

#include "arch/arm/tests/trap_host_env.h"
#include "ddb/db_command.h"
#include "ddb/tests/db_console_fixture.h"
#include "sys/lwp.h"
#include "tests/host/host_kernel.h"

namespace {

struct stop {
    int type;
    int active;
    void* ci_regs;
    register_t r0, pc;
    int spl;
};
std::vector<stop> stops;
// What the "user" does at the prompt: changes to ddb_regs.
std::function<void()> at_prompt;

}  // namespace

// The stop handler, recorded in place of the command loop's (wrapped).
extern "C" void __wrap__Z7db_trapii(int type, int) {
    stops.push_back({type, db_active, curcpu()->ci_ddb_regs, ddb_regs.tf_r0, ddb_regs.tf_pc, curcpu()->ci_cpl});
    if (at_prompt) at_prompt();
}

namespace {

class DbEntry : public ddbtest::DdbConsole {
protected:
    void SetUp() override {
        DdbConsole::SetUp();
        stops.clear();
        at_prompt = nullptr;
        trap_host::reset();
    }
};

TEST_F(DbEntry, kdb_trap_runs_the_stop_on_a_copy_and_copies_it_back) {
    struct trapframe tf {};
    tf.tf_r0 = 0x11;
    tf.tf_pc = 0x8000;
    at_prompt = [] {
        ddb_regs.tf_r0 = 0x22;
        ddb_regs.tf_pc = 0x8004;
    };
    const int before = curcpu()->ci_cpl;
    EXPECT_EQ(kdb_trap(T_EXPLICIT, &tf), 1);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].type, T_EXPLICIT);
    EXPECT_EQ(stops[0].active, 1);
    EXPECT_EQ(stops[0].ci_regs, &ddb_regs);
    EXPECT_EQ(stops[0].r0, 0x11);
    EXPECT_EQ(stops[0].pc, 0x8000);
    EXPECT_EQ(stops[0].spl, SPL_HIGH);
    EXPECT_EQ(tf.tf_r0, 0x22);
    EXPECT_EQ(tf.tf_pc, 0x8004);
    EXPECT_EQ(db_active, 0);
    EXPECT_EQ(curcpu()->ci_ddb_regs, nullptr);
    EXPECT_EQ(curcpu()->ci_cpl, before);
}

TEST_F(DbEntry, fault_inside_a_command_abandons_the_command) {
    struct trapframe tf {};
    for (int type : {T_FAULT, 3}) {
        ddbtest::out.clear();
        stops.clear();
        EXPECT_FALSE(ddbtest::run_recovering([&] { kdb_trap(type, &tf); })) << type;
        EXPECT_EQ(ddbtest::out, "Faulted in DDB; continuing...\n");
        EXPECT_TRUE(stops.empty());
        EXPECT_EQ(db_active, 0);
    }
    // A breakpoint hit by a command (call) stops, and the outer stop keeps
    // its own registers.
    ddb_regs.tf_r0 = 0x77;
    tf.tf_r0 = 0x33;
    EXPECT_TRUE(ddbtest::run_recovering([&] { kdb_trap(T_BREAKPOINT, &tf); }));
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].r0, 0x33);
    EXPECT_EQ(ddb_regs.tf_r0, 0x77);
}

// Runs the undefined-instruction handler over a kernel frame at insn.
struct kernel_text {
    uint32_t* words;
    kernel_text() {
        words = static_cast<uint32_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    }
    ~kernel_text() { munmap(words, 4096); }
    register_t at(int i) const { return static_cast<register_t>(reinterpret_cast<uintptr_t>(&words[i])); }
};

TEST_F(DbEntry, trapper_return_values) {
    struct {
        int fault_code;
        u_int insn;
        bool move_pc;
        int result;
        int stop_type;  // 0: no stop
    } const cases[] = {
        {FAULT_USER, 0xe7ffffffu, false, 1, 0},
        {FAULT_USER, 0xe7ffdefeu, false, 1, 0},
        {0, 0xe7ffffffu, false, 0, T_BREAKPOINT},
        {0, 0x17ffffffu, false, 0, T_BREAKPOINT},  // any condition
        {0, 0xe7ffdefeu, true, 0, T_EXPLICIT},
        {0, 0xe7ffdefeu, false, 1, T_EXPLICIT},  // handed back: no endless re-entry
    };
    for (const auto& c : cases) {
        stops.clear();
        struct trapframe tf {};
        tf.tf_pc = 0x8000;
        at_prompt = [&] {
            if (c.move_pc) ddb_regs.tf_pc += 4;
        };
        EXPECT_EQ(db_trapper(0x8000, c.insn, &tf, c.fault_code), c.result) << std::hex << c.insn;
        if (c.stop_type == 0) {
            EXPECT_TRUE(stops.empty());
        } else {
            ASSERT_EQ(stops.size(), 1u);
            EXPECT_EQ(stops[0].type, c.stop_type);
        }
        // The fatal entry that follows a hand-back is declined, once.
        stops.clear();
        if (c.result == 1 && c.fault_code == 0) {
            EXPECT_EQ(kdb_trap(T_FAULT, &tf), 0);
            EXPECT_TRUE(stops.empty());
            EXPECT_EQ(kdb_trap(T_FAULT, &tf), 1);
            EXPECT_EQ(stops.size(), 1u);
        }
    }
}

TEST_F(DbEntry, continuing_from_an_undefined_instruction_ends_in_the_platforms_panic) {
    trap_host::current_lwp thread;
    undefined_init();
    db_machine_init();
    kernel_text text;
    text.words[0] = 0xe7ffdefeu;
    text.words[1] = 0xe7ffffffu;
    struct trapframe tf {};
    tf.tf_spsr = 0x13;

    // "c" with the pc where it was: one stop, then the platform's report
    // and panic, not the same stop again.
    tf.tf_pc = text.at(1);
    HOST_EXPECT_PANIC(undefinedinstruction(&tf), "undefined instruction 0xe7ffdefe in kernel");
    EXPECT_EQ(stops.size(), 1u);
    EXPECT_NE(ddbtest::out.find("Undefined instruction 0xe7ffdefe in kernel"), std::string::npos);

    // With the pc moved on, execution resumes there; no signal.
    stops.clear();
    at_prompt = [] { ddb_regs.tf_pc += 4; };
    tf.tf_pc = text.at(1);
    undefinedinstruction(&tf);
    EXPECT_EQ(stops.size(), 1u);
    EXPECT_EQ(tf.tf_pc, text.at(1));
    EXPECT_TRUE(trap_host::signals.empty());

    // The breakpoint word stops as a breakpoint.
    stops.clear();
    tf.tf_pc = text.at(2);
    undefinedinstruction(&tf);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].type, T_BREAKPOINT);

    // In user mode the same word is the user's debugger's: a signal, no stop.
    stops.clear();
    tf.tf_spsr = 0x10;
    tf.tf_pc = 0x10004;
    trap_host::user_text[0x10000] = 0xe7ffdefeu;
    undefinedinstruction(&tf);
    EXPECT_TRUE(stops.empty());
    ASSERT_EQ(trap_host::signals.size(), 1u);
    EXPECT_EQ(trap_host::signals[0].ksi_signo, SIGTRAP);
}

TEST_F(DbEntry, machine_init_orders_after_the_user_breakpoint_handler) {
    undefined_init();
    db_entry_ready = false;
    db_machine_init();
    // Only now may a panic or the console break execute the breakpoint word.
    EXPECT_TRUE(db_entry_ready);
    // Start-up's second call installs nothing more.
    db_machine_init();
    struct undefined_handler* h = undefined_handlers[NUM_UNKNOWN_HANDLERS].lh_first;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->uh_handler, gdb_trapper);
    ASSERT_NE(h->uh_link.le_next, nullptr);
    EXPECT_EQ(h->uh_link.le_next->uh_handler, db_trapper);
    EXPECT_EQ(h->uh_link.le_next->uh_link.le_next, nullptr);
}

}  // namespace
