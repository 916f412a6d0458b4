// Undefined-instruction dispatch and the emulating handlers, on the host:
// undefinedinstruction and the handlers run on hand-made frames, with the
// user instruction fetch, signals and the return to user recorded
// (trap_host_env.h).

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/mman.h>

#include <map>
#include <vector>

#include <machine/cpu.h>
#include <machine/frame.h>
#include <machine/pcb.h>
#include <machine/undefined.h>

#include "arch/arm/exception_standin.h"
#include "arch/arm/tests/trap_host_env.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "tests/host/host_kernel.h"

using trap_host::cpsr_now;
using trap_host::signals;
using trap_host::user_text;
using trap_host::userrets;

__attribute__((weak)) void evcnt_attach_dynamic_nozero(struct evcnt* ev, int type, const struct evcnt*,
                                                       const char* group, const char* name) {
    ev->ev_type = (uint8_t)type;
    ev->ev_group = group;
    ev->ev_name = name;
}

namespace {

constexpr u_int kUserPc = 0x00010000;  // address of the undefined instruction
constexpr register_t kUserSpsr = 0x10;  // user mode, interrupts on

struct undefined_fixture : ::testing::Test {
    struct lwp* saved = curlwp;
    struct lwp me{};
    struct pcb pcb{};
    struct trapframe tf{};
    void SetUp() override {
        me.l_addr = &pcb;
        curcpu()->ci_curlwp = &me;
        kmem_init();
        undefined_init();
        trap_host::reset();
        calls.clear();
    }
    void TearDown() override {
        undefined_init();
        curcpu()->ci_curlwp = saved;
    }
    // A user frame as the entry leaves it: tf_pc after the instruction.
    void user_trap(u_int insn, u_int pc = kUserPc) {
        user_text[pc] = insn;
        tf.tf_spsr = kUserSpsr;
        tf.tf_pc = (register_t)(pc + 4);
        undefinedinstruction(&tf);
    }

    static std::vector<int> calls;
    template <int Id, int Result>
    static int recorder(u_int addr, u_int insn, struct trapframe* tf, int code) {
        calls.push_back(Id);
        if (Result == 0) tf->tf_pc += 4;
        return Result;
    }
};
std::vector<int> undefined_fixture::calls;

TEST_F(undefined_fixture, class_of_an_instruction) {
    struct Case {
        u_int insn;
        int cls;
    };
    static const Case kCases[] = {
        {0xee000500u, 5},                     // data operation, coprocessor 5
        {0xee010772u, 7},                     // register transfer, coprocessor 7
        {0x0c100a00u, 10},                    // conditional (eq) transfer, coprocessor 10
        {0xfe000500u, NUM_UNKNOWN_HANDLERS},  // condition 0xf, bit 27 set
        {0xe7f000f0u, NUM_UNKNOWN_HANDLERS},  // bit 27 clear
        {0x06000010u, NUM_UNKNOWN_HANDLERS},  // conditional (eq), bit 27 clear
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.insn);
        void* h = install_coproc_handler(c.cls, recorder<1, 0>);
        ASSERT_NE(h, nullptr);
        calls.clear();
        signals.clear();
        user_trap(c.insn);
        EXPECT_EQ(calls, std::vector<int>{1});
        EXPECT_TRUE(signals.empty());
        EXPECT_EQ(tf.tf_pc, (register_t)(kUserPc + 4));
        EXPECT_EQ(me.l_md.md_tf, &tf);
        remove_coproc_handler(h);
    }
}

TEST_F(undefined_fixture, handlers_in_installation_order_until_one_takes_it) {
    void* a = install_coproc_handler(4, recorder<1, 1>);
    void* b = install_coproc_handler(4, recorder<2, 0>);
    void* c = install_coproc_handler(4, recorder<3, 0>);
    user_trap(0xee000400u);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(userrets, 1);

    // Removing the middle one keeps the others linked.
    remove_coproc_handler(b);
    calls.clear();
    user_trap(0xee000400u);
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    remove_coproc_handler(a);
    remove_coproc_handler(c);
    calls.clear();
    user_trap(0xee000400u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(undefined_fixture, unclaimed_user_instruction_is_sigill) {
    void* a = install_coproc_handler(4, recorder<1, 1>);
    user_trap(0xee000400u);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].ksi_signo, SIGILL);
    EXPECT_EQ(signals[0].ksi_code, ILL_ILLOPC);
    EXPECT_EQ(signals[0].ksi_addr, (void*)(uintptr_t)kUserPc);
    EXPECT_EQ((u_int)signals[0].ksi_trap, 0xee000400u);
    EXPECT_EQ(tf.tf_pc, (register_t)kUserPc);  // back on the instruction
    EXPECT_EQ(userrets, 1);
    remove_coproc_handler(a);

    // A misaligned pc never fetches.
    signals.clear();
    user_trap(0xee000400u, kUserPc + 2);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].ksi_signo, SIGILL);
    EXPECT_EQ(signals[0].ksi_addr, (void*)(uintptr_t)(kUserPc + 2));
}

TEST_F(undefined_fixture, static_record_is_unlinked_not_freed) {
    static struct undefined_handler rec;
    rec = {};
    rec.uh_handler = recorder<7, 0>;
    install_coproc_handler_static(3, &rec);
    user_trap(0xee000300u);
    EXPECT_EQ(calls, std::vector<int>{7});
    remove_coproc_handler(&rec);  // ASan would report a free of static storage
    calls.clear();
    user_trap(0xee000300u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(undefined_fixture, thread_id_registers) {
    me.l_private = (void*)(uintptr_t)0x7000beefu;
    tf.tf_r5 = 0x1234;
    const uint64_t before = curcpu()->ci_und_cp15_ev.ev_count;
    // Read of the read-only register into r3: the TLS pointer.
    user_trap(0xee1d3f70u);
    EXPECT_EQ((u_int)tf.tf_r3, 0x7000beefu);
    EXPECT_EQ(tf.tf_pc, (register_t)(kUserPc + 4));
    // Write then read of the read/write register, r5 to r7.
    user_trap(0xee0d5f50u);
    EXPECT_EQ(pcb.pcb_tpidrurw, 0x1234);
    user_trap(0xee1d7f50u);
    EXPECT_EQ(tf.tf_r7, 0x1234);
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(curcpu()->ci_und_cp15_ev.ev_count, before + 3);
}

TEST_F(undefined_fixture, cp15_trapper_refusals) {
    struct Case {
        u_int insn;
        int code;
    };
    static const Case kCases[] = {
        {0xee1d3f70u, 0},           // kernel mode
        {0xee1ddf70u, FAULT_USER},  // Rt 13
        {0xee1d3f90u, FAULT_USER},  // other register
        {0xee113f10u, FAULT_USER},  // control register read
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.insn);
        tf = {};
        EXPECT_EQ(cp15_trapper(kUserPc, c.insn, &tf, c.code), 1);
        EXPECT_EQ(tf.tf_pc, 0);
    }
}

TEST_F(undefined_fixture, fpscr_moves) {
    vfp_attach(curcpu());
    pcb.pcb_fpscr = 0xff3fe0e0u;  // every bit outside the changeable set
    tf.tf_r2 = (register_t)0xffffffffu;
    const uint64_t before = curcpu()->ci_vfp_evs[0].ev_count;
    user_trap(0xeee12a10u);  // write from r2
    EXPECT_EQ(pcb.pcb_fpscr, 0xffffffffu);
    tf.tf_r2 = 0;
    user_trap(0xeee12a10u);
    EXPECT_EQ(pcb.pcb_fpscr, 0xff3fe0e0u);  // only 0x00c01f1f changed
    pcb.pcb_fpscr = 0x00400013u;
    user_trap(0xeef14a10u);  // read into r4
    EXPECT_EQ((u_int)tf.tf_r4, 0x00400013u);
    EXPECT_EQ(curcpu()->ci_vfp_evs[0].ev_count, before + 3);
    EXPECT_STREQ(curcpu()->ci_vfp_evs[0].ev_name, "vfp fpscr traps");
    // Rt 13 and other registers of coprocessor 10 are not emulated.
    tf = {};
    EXPECT_EQ(vfp_fpscr_handler(kUserPc, 0xeee1da10u, &tf, FAULT_USER), 1);
    EXPECT_EQ(vfp_fpscr_handler(kUserPc, 0xeef02a10u, &tf, FAULT_USER), 1);
    EXPECT_EQ(tf.tf_pc, 0);
}

TEST_F(undefined_fixture, user_breakpoints_trap_and_stay) {
    for (u_int insn : {0xe6000011u, 0xe7ffdefeu}) {
        SCOPED_TRACE(insn);
        signals.clear();
        user_trap(insn);
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(signals[0].ksi_signo, SIGTRAP);
        EXPECT_EQ(signals[0].ksi_code, TRAP_BRKPT);
        EXPECT_EQ(signals[0].ksi_addr, (void*)(uintptr_t)kUserPc);
        EXPECT_EQ(tf.tf_pc, (register_t)kUserPc);
    }
    // Not in kernel mode, not another word.
    EXPECT_EQ(gdb_trapper(kUserPc, 0xe7ffdefeu, &tf, 0), 1);
    EXPECT_EQ(gdb_trapper(kUserPc, 0xe7ffdeffu, &tf, FAULT_USER), 1);
}

TEST_F(undefined_fixture, interrupts_follow_the_trapped_context) {
    cpsr_now = 0x13 | 0xc0;
    user_trap(0xe7f000f0u);  // user mode had both enabled
    EXPECT_EQ(cpsr_now & 0xc0, 0u);
    cpsr_now = 0x13 | 0xc0;
    tf.tf_spsr = 0x10 | 0x80;
    user_text[kUserPc] = 0xe7f000f0u;
    tf.tf_pc = kUserPc + 4;
    undefinedinstruction(&tf);
    EXPECT_EQ(cpsr_now & 0xc0, 0x80u);
}

// In the kernel nothing claims a breakpoint: the report, then the
// debugger; a panic when there is no debugger, or when it leaves the pc on
// the instruction (running it again would loop for ever).  The debugger
// moving the pc on resumes there, without a signal.
TEST(undefined_kernel, unclaimed_kernel_instruction_goes_to_the_debugger) {
    trap_host::current_lwp thread;
    undefined_init();
    trap_host::reset();
    host::console_take();
    // Addresses are 32 bits wide here: the text lies below 4 GiB.
    auto* text = static_cast<uint32_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(text, MAP_FAILED);
    text[0] = 0xe1a00000u;
    text[1] = 0xe7ffdefeu;
    struct trapframe tf {};
    tf.tf_spsr = 0x13;
    tf.tf_pc = (register_t)(uintptr_t)&text[2];
    tf.tf_svc_lr = 0x1234;
    tf.tf_svc_sp = 0x5678;
    trap_host::kdb_new_pc = (register_t)(uintptr_t)&text[0];
    undefinedinstruction(&tf);
    EXPECT_EQ(trap_host::kdb_traps, 1);
    EXPECT_TRUE(trap_host::signals.empty());
    EXPECT_EQ(tf.tf_pc, (register_t)(uintptr_t)&text[0]);
    char line[128];
    snprintf(line, sizeof line, "Undefined instruction 0xe7ffdefe in kernel at %#lx (LR 0x1234 SP 0x5678)\n",
             (unsigned long)(uintptr_t)&text[1]);
    EXPECT_EQ(host::console_take(), line);

    trap_host::kdb_new_pc = 0;
    tf.tf_pc = (register_t)(uintptr_t)&text[2];
    HOST_EXPECT_PANIC(undefinedinstruction(&tf), "undefined instruction 0xe7ffdefe in kernel");
    EXPECT_EQ(trap_host::kdb_traps, 2);
    EXPECT_TRUE(trap_host::signals.empty());

    trap_host::kdb_result = 0;
    tf.tf_pc = (register_t)(uintptr_t)&text[2];
    HOST_EXPECT_PANIC(undefinedinstruction(&tf), "undefined instruction 0xe7ffdefe in kernel");
    munmap(text, 4096);
}

}  // namespace
