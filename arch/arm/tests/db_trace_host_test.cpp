// The machine layer's register fetch, branch decoding and stack walk over
// fake memory (any 32-bit address, the kernel's too) and a scripted
// console.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <map>
#include <string>

#include <machine/db_machdep.h>
#include <machine/pcb.h>

#include "ddb/db_access.h"
#include "ddb/db_proc.h"
#include "ddb/tests/db_console_fixture.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

std::map<uint32_t, uint8_t> memory;

void poke(uint32_t addr, uint32_t word) {
    for (int i = 0; i < 4; i++) memory[addr + i] = static_cast<uint8_t>(word >> (8 * i));
}

struct proc fake_proc;
struct lwp fake_lwp;
struct pcb fake_pcb;

}  // namespace

// The machine layer's memory reads, over the fake memory, with the real
// layer's message for a hole.
void db_read_bytes(vaddr_t addr, size_t size, char* data) {
    for (size_t i = 0; i < size; i++) {
        auto it = memory.find(static_cast<uint32_t>(addr + i));
        if (it == memory.end()) {
            db_printf("address %p is invalid\n", reinterpret_cast<void*>(addr + i));
            return;
        }
        data[i] = static_cast<char>(it->second);
    }
}

// The saved registers live with the memory access, which this program
// replaces.
db_regs_t ddb_regs;

// The process lookup over the fake process (wrapped: the real walker reads
// the kernel's list).
extern "C" struct proc* __wrap__Z12db_proc_findi(pid_t_k pid) { return pid == fake_proc.p_pid ? &fake_proc : nullptr; }

extern "C" u_int get_pc_str_offset(void) { return 8; }

namespace {

class DbTrace : public ddbtest::DdbConsole {
protected:
    void SetUp() override {
        DdbConsole::SetUp();
        memory.clear();
        regs = {};
        ddb_regs = {};
    }
    db_regs_t regs;
};

TEST_F(DbTrace, fetch_reg_maps_sp_lr_pc_to_the_svc_bank) {
    for (unsigned i = 0; i <= 12; i++) *tf_reg(&regs, i) = static_cast<register_t>(0x100 + i);
    regs.tf_usr_sp = 0xbad1;
    regs.tf_usr_lr = 0xbad2;
    regs.tf_svc_sp = 0x5000;
    regs.tf_svc_lr = 0x6000;
    regs.tf_pc = 0x7000;
    for (int i = 0; i <= 12; i++) EXPECT_EQ(db_fetch_reg(i, &regs), 0x100 + i) << "r" << i;
    EXPECT_EQ(db_fetch_reg(13, &regs), 0x5000);
    EXPECT_EQ(db_fetch_reg(14, &regs), 0x6000);
    EXPECT_EQ(db_fetch_reg(15, &regs), 0x7000);
    HOST_EXPECT_PANIC(db_fetch_reg(16, &regs), "db_fetch_reg: botch");
    HOST_EXPECT_PANIC(db_fetch_reg(-1, &regs), "db_fetch_reg: botch");
}

TEST_F(DbTrace, branch_taken_per_class) {
    const uint32_t pc = 0xf0001000u;
    regs.tf_r0 = 0x20000;      // base of loads
    regs.tf_r2 = 3;            // table index
    regs.tf_r3 = 0xf0008888u;  // mov pc target
    regs.tf_pc = pc;
    poke(0x20000 + 0x10, 0xa0000010u);  // ldr pc, [r0, #0x10]
    poke(pc + 8 + 0x24, 0xa0000024u);   // ldr pc, [pc, #0x24]
    poke(pc + 8 + 12, 0xa000000cu);     // table slot 3
    // ldm r0 with three registers: the pc is the last word loaded.
    poke(0x20000 + 12, 0xa00000b0u);     // increment before
    poke(0x20000 + 8, 0xa00000a0u);      // increment after
    poke(0x20000 - 4, 0xa00000d0u);      // decrement before
    poke(0x20000, 0xa00000c0u);          // decrement after
    struct {
        uint32_t insn;
        uint32_t target;
        const char* what;
    } const cases[] = {
        {0xe1a0f003u, 0xf0008888u, "mov pc, r3"},
        {0xe590f010u, 0xa0000010u, "ldr pc, [r0, #0x10]"},
        {0xe59ff024u, 0xa0000024u, "ldr pc, [pc, #0x24]"},
        {0xe79ff102u, 0xa000000cu, "ldr pc, [pc, r2, lsl #2]"},
        {0xe990c010u, 0xa00000b0u, "ldmib r0, {r4, lr, pc}"},
        {0xe890c010u, 0xa00000a0u, "ldmia r0, {r4, lr, pc}"},
        {0xe910c010u, 0xa00000d0u, "ldmdb r0, {r4, lr, pc}"},
        {0xe810c010u, 0xa00000c0u, "ldmda r0, {r4, lr, pc}"},
        {0xea000002u, pc + 8 + 8, "b forwards"},
        {0xeafffffeu, pc, "b to itself"},
        {0xebfffc00u, pc + 8 - 0x1000, "bl backwards"},
        {0x1a000000u, pc + 8, "bne next"},
    };
    for (const auto& c : cases) EXPECT_EQ(branch_taken(c.insn, pc, &regs), c.target) << c.what;
    EXPECT_EQ(ddbtest::out, "");
    HOST_EXPECT_PANIC(branch_taken(0xe0810002u, pc, &regs), "branch_taken: botch");
}

// Frames as the compiler builds them: fp points at the saved pc, which is
// 8 past the push; below it lr, sp, the caller's fp and the pushed
// registers.  The functions' pushes live at fake text addresses.
struct frame_spec {
    uint32_t fp, caller_fp, push_insn;
};
void build_frame(const frame_spec& f, uint32_t push_at) {
    poke(push_at, f.push_insn);
    poke(f.fp, push_at + 8);
    poke(f.fp - 4, push_at + 0x44);       // lr
    poke(f.fp - 8, f.fp + 4);            // sp
    poke(f.fp - 12, f.caller_fp);
    for (uint32_t i = 1; i <= 11; i++) poke(f.fp - 12 - 4 * i, 0x1000 * i);
}

TEST_F(DbTrace, walks_a_chain_to_its_top) {
    const uint32_t push = 0xe92dd800u;  // push {fp, ip, lr, pc}
    build_frame({0xf0200100u, 0xf0200200u, push}, 0xf0000100u);
    build_frame({0xf0200200u, 0xf0200300u, push}, 0xf0000200u);
    build_frame({0xf0200300u, 0, push}, 0xf0000300u);
    ddb_regs.tf_r11 = 0xf0200100;
    db_stack_trace_cmd(0, false, -1, "");
    EXPECT_EQ(ddbtest::out,
              "0xf0200100: f0000108\n"
              "0xf0200200: f0000208\n"
              "0xf0200300: f0000308\n");
    // A count bounds the walk; an address starts it elsewhere.
    ddbtest::out.clear();
    db_stack_trace_cmd(0xf0200200, true, 1, "");
    EXPECT_EQ(ddbtest::out, "0xf0200200: f0000208\n");
}

TEST_F(DbTrace, frame_chain_that_goes_down_or_loops_stops) {
    const uint32_t push = 0xe92dd800u;
    struct {
        uint32_t second_caller;
        const char* tail;
    } const cases[] = {
        {0xf0200100u, "Bad frame pointer: 0xf0200100\n"},  // back to the first: a loop
        {0xf0200080u, "Bad frame pointer: 0xf0200080\n"},  // below the current frame
        {0xf0200200u, "Bad frame pointer: 0xf0200200\n"},  // itself
    };
    for (const auto& c : cases) {
        memory.clear();
        ddbtest::out.clear();
        build_frame({0xf0200100u, 0xf0200200u, push}, 0xf0000100u);
        build_frame({0xf0200200u, c.second_caller, push}, 0xf0000200u);
        build_frame({0xf0200080u, 0, push}, 0xf0000080u);
        db_stack_trace_print(0xf0200100, true, 65535, "", db_printf);
        EXPECT_EQ(ddbtest::out, std::string("0xf0200100: f0000108\n0xf0200200: f0000208\n") + c.tail);
    }
}

TEST_F(DbTrace, user_frames_need_u_and_must_rise) {
    const uint32_t push = 0xe92dd800u;
    build_frame({0xf0200100u, 0x7000100u, push}, 0xf0000100u);
    build_frame({0x7000100u, 0x7000080u, push}, 0x1000u);
    db_stack_trace_print(0xf0200100, true, 65535, "", db_printf);
    EXPECT_EQ(ddbtest::out, "0xf0200100: f0000108\n");
    ddbtest::out.clear();
    db_stack_trace_print(0xf0200100, true, 65535, "u", db_printf);
    EXPECT_EQ(ddbtest::out,
              "0xf0200100: f0000108\n"
              "0x7000100: 1008\n"
              "Bad user frame pointer: 0x7000080\n");
}

// The console has no tabs: each is spaces to the next stop of 8.
TEST_F(DbTrace, full_lists_the_pushed_registers) {
    // push {r4, r5, r7, r10, fp, ip, lr, pc}: r10, r7, r5, r4 lie below
    // the caller's fp, in that order downwards.
    build_frame({0xf0200100u, 0, 0xe92ddcb0u}, 0xf0000100u);
    db_stack_trace_print(0xf0200100, true, 65535, "f", db_printf);
    EXPECT_EQ(ddbtest::out,
              "0xf0200100: f0000108\n"
              "        pc =0xf0000108 rlv=0xf0000144 (f0000144)\n"
              "        rsp=0xf0200104 rfp=0x00000000\n"
              "        r10=0x00001000 r7=0x00002000\n"
              "        r5=0x00003000 r4=0x00004000\n");
    // A saved pc that is no instruction address reads no push: no lines.
    memory.clear();
    ddbtest::out.clear();
    build_frame({0xf0200100u, 0, 0xe92ddcb0u}, 0xf0000100u);
    poke(0xf0200100u, 0xf0000109u);
    db_stack_trace_print(0xf0200100, true, 65535, "f", db_printf);
    EXPECT_EQ(ddbtest::out,
              "0xf0200100: f0000109\n"
              "        pc =0xf0000109 rlv=0xf0000144 (f0000144)\n"
              "        rsp=0xf0200104 rfp=0x00000000\n");
}

TEST_F(DbTrace, unreadable_frame_ends_the_walk) {
    db_stack_trace_print(0xf0300000, true, 65535, "", db_printf);
    EXPECT_EQ(ddbtest::out, "address 0xf0300000 is invalid\naddress 0xf02ffff4 is invalid\n0xf0300000: 0\n");
}

TEST_F(DbTrace, trace_of_a_thread_by_process_id) {
    const uint32_t push = 0xe92dd800u;
    build_frame({0xf0200100u, 0, push}, 0xf0000100u);
    fake_proc = {};
    fake_lwp = {};
    fake_pcb = {};
    fake_proc.p_pid = 1;
    fake_proc.p_lwps = &fake_lwp;
    fake_lwp.l_proc = &fake_proc;
    fake_lwp.l_lid = 7;
    fake_lwp.l_addr = &fake_pcb;
    fake_pcb.pcb_r11 = 0xf0200100;
    db_stack_trace_cmd(1, true, -1, "t");
    EXPECT_EQ(ddbtest::out, "trace: pid 1 lid 7 at 0xf0200100\n0xf0200100: f0000108\n");
    ddbtest::out.clear();
    db_stack_trace_cmd(42, true, -1, "t");
    EXPECT_EQ(ddbtest::out, "trace: pid 42 not found\n");
    // By the LWP's address, which must be a 32-bit one here.
    auto* low = static_cast<struct lwp*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(low, MAP_FAILED);
    *low = fake_lwp;
    ddbtest::out.clear();
    db_stack_trace_print(static_cast<db_expr_t>(reinterpret_cast<uintptr_t>(low)), true, 65535, "a", db_printf);
    EXPECT_EQ(ddbtest::out, "trace: pid 1 lid 7 at 0xf0200100\n0xf0200100: f0000108\n");
    munmap(low, 4096);
}

}  // namespace
