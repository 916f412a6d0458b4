// The exec command set and the native stack, on the host and in the
// kernel: the set's growth and its counters, killing it (also empty, also
// twice), and the two stack commands exec_setup_stack adds for a range of
// stack limits and both ABIs.  The commands themselves run on the board
// (kern/tests/exec_subr_board_test.cpp).

// The signal records first: on the host they meet the C library's.
#include "sys/signalvar.h"

#include "lib/libkern/libkern.h"
#include "sys/evcnt.h"
#include "sys/exec.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "uvm/uvm_prot.h"

__link_set_decl(evcnts, struct evcnt);

namespace {

// The "vmcmd" counter named name.
const struct evcnt* vmcmd_counter(const char* name) {
    for (struct evcnt* const* ev = __link_set_start(evcnts); ev < __link_set_end(evcnts); ev++)
        if (libkern::strcmp((*ev)->ev_group, "vmcmd") == 0 && libkern::strcmp((*ev)->ev_name, name) == 0) return *ev;
    return nullptr;
}

uint64_t count_of(const char* name) {
    const struct evcnt* ev = vmcmd_counter(name);
    return ev != nullptr ? ev->ev_count : ~uint64_t{0};
}

int nop_cmd(struct lwp*, struct vmcmd*) { return 0; }

// A thread of a process of its own with a stack limit, for the stack
// set-up (which reads the limit and sets the process's stack base).
// Static: too large for the early point's stack.
struct plimit env_limit;
struct proc env_proc;
struct lwp env_lwp;
struct lwp* thread_with_stack_limit(uint64_t soft) {
    env_limit.pl_rlimit[RLIMIT_STACK].rlim_cur = soft;
    env_limit.pl_rlimit[RLIMIT_STACK].rlim_max = ~uint64_t{0};
    env_proc.p_limit = &env_limit;
    env_proc.p_stackbase = 0;
    env_lwp.l_proc = &env_proc;
    return &env_lwp;
}

}  // namespace

// Nine slots at the first command, then doubling, every command kept in
// order across the copies; each addition counts a call, each doubling an
// extend, each kill a kill.
KTEST(exec_subr, command_set_grows_by_doubling_and_counts) {
    KT_ASSERT_TRUE(vmcmd_counter("calls") != nullptr);
    KT_ASSERT_TRUE(vmcmd_counter("extends") != nullptr);
    KT_ASSERT_TRUE(vmcmd_counter("kills") != nullptr);
    const uint64_t calls0 = count_of("calls"), extends0 = count_of("extends"), kills0 = count_of("kills");

    struct vmcmd_set set{};
    struct step {
        uint32_t after;     // commands added so far
        uint32_t capacity;  // the set's capacity then
        uint64_t extends;   // doublings so far
    };
    const step steps[] = {{1, 9, 0}, {9, 9, 0}, {10, 18, 1}, {18, 18, 1}, {19, 36, 2}, {37, 72, 3}};
    uint32_t added = 0;
    for (const step& s : steps) {
        while (added < s.after) {
            new_vmcmd(&set, nop_cmd, 4096 * (added + 1), 0x10000 + 4096 * added, nullptr, added * 7,
                      VM_PROT_READ, static_cast<int>(added & VMCMD_STACK));
            added++;
        }
        KT_EXPECT_EQ(set.cmd_used, s.after);
        KT_EXPECT_EQ(set.cmd_capacity, s.capacity);
        KT_EXPECT_EQ(count_of("extends") - extends0, s.extends);
    }
    KT_EXPECT_EQ(count_of("calls") - calls0, uint64_t{added});
    bool kept = true;
    for (uint32_t i = 0; i < added; i++) {
        const struct vmcmd& c = set.cmds[i];
        kept = kept && c.cmd_proc == nop_cmd && c.cmd_len == 4096 * (i + 1) && c.cmd_addr == 0x10000 + 4096 * i &&
               c.cmd_vp == nullptr && c.cmd_offset == i * 7 && c.cmd_prot == VM_PROT_READ &&
               c.cmd_flags == (i & VMCMD_STACK);
    }
    KT_EXPECT_TRUE(kept);

    kill_vmcmds(&set);
    KT_EXPECT_EQ(set.cmd_used, 0u);
    KT_EXPECT_EQ(set.cmd_capacity, 0u);
    KT_EXPECT_TRUE(set.cmds == nullptr);
    KT_EXPECT_EQ(count_of("kills") - kills0, uint64_t{1});
}

// An empty set survives a kill; a killed set killed again stays empty,
// and can be filled again from nine slots.
KTEST(exec_subr, killing_an_empty_set_and_killing_twice) {
    struct vmcmd_set set{};
    kill_vmcmds(&set);
    KT_EXPECT_EQ(set.cmd_used, 0u);
    KT_EXPECT_EQ(set.cmd_capacity, 0u);
    KT_EXPECT_TRUE(set.cmds == nullptr);

    new_vmcmd(&set, nop_cmd, 4096, 0x10000, nullptr, 0, VM_PROT_READ, 0);
    kill_vmcmds(&set);
    kill_vmcmds(&set);
    KT_EXPECT_EQ(set.cmd_used, 0u);
    KT_EXPECT_EQ(set.cmd_capacity, 0u);
    KT_EXPECT_TRUE(set.cmds == nullptr);

    new_vmcmd(&set, nop_cmd, 4096, 0x20000, nullptr, 0, VM_PROT_READ, 0);
    KT_EXPECT_EQ(set.cmd_used, 1u);
    KT_EXPECT_EQ(set.cmd_capacity, 9u);
    KT_EXPECT_EQ(set.cmds[0].cmd_addr, 0x20000u);
    kill_vmcmds(&set);
}

// The stack commands: the accessible part at the top, read and write,
// and under it, down to the largest stack, a reservation nobody may touch
// (none when the limit allows the largest stack).  Both are stack
// commands of the zero-fill kind.
KTEST(exec_subr, stack_commands_for_each_limit) {
    constexpr uint64_t MB = 1024 * 1024;
    struct tcase {
        const char* name;
        uint64_t soft;        // the soft stack-size limit
        bool abi32;
        uint32_t top, size;   // min_stack_addr and stack_size
        uint32_t noaccess;    // the reservation's length; 0: none
    };
    const tcase cases[] = {
        {"limit over 32 MB", 64 * MB, false, 0xeffff000u, 0x2000000u, 0},
        {"no limit", ~uint64_t{0}, false, 0xeffff000u, 0x2000000u, 0},
        {"limit 32 MB", 32 * MB, false, 0xeffff000u, 0x2000000u, 0},
        {"limit 8 MB", 8 * MB, false, 0xeffff000u, 0x800000u, 0x1800000u},
        {"limit one page", 4096, false, 0xeffff000u, 4096u, 0x2000000u - 4096u},
        {"limit 0: all of it reserved", 0, false, 0xeffff000u, 0u, 0x2000000u},
        {"32-bit ABI, limit over 8 MB", 32 * MB, true, 0xfffff000u, 0x800000u, 0},
        {"32-bit ABI, limit 2 MB", 2 * MB, true, 0xfffff000u, 0x200000u, 0x600000u},
    };
    for (const tcase& c : cases) {
        struct lwp* l = thread_with_stack_limit(c.soft);
        struct exec_package pack{};
        if (c.abi32) pack.flags |= EXEC_ABI32;
        KT_EXPECT_EQ(exec_setup_stack(l, &pack), 0);
        const uint32_t max = c.abi32 ? 0x800000u : 0x2000000u;
        KT_EXPECT_EQ(pack.min_stack_addr, vaddr_t{c.top});
        KT_EXPECT_EQ(pack.stack_size, vsize_t{c.size});
        KT_EXPECT_EQ(pack.max_stack_addr, vaddr_t{c.top - max});
        KT_EXPECT_EQ(env_proc.p_stackbase, vaddr_t{c.top});

        const uint32_t want = c.noaccess != 0 ? 2 : 1;
        KT_EXPECT_EQ(pack.vmcmds.cmd_used, want);
        if (pack.vmcmds.cmd_used == want) {
            const struct vmcmd& s = pack.vmcmds.cmds[want - 1];
            KT_EXPECT_TRUE(s.cmd_proc == vmcmd_map_zero);
            KT_EXPECT_EQ(s.cmd_addr, c.top - c.size);
            KT_EXPECT_EQ(s.cmd_len, c.size);
            KT_EXPECT_EQ(s.cmd_prot, uint32_t{VM_PROT_READ | VM_PROT_WRITE});
            KT_EXPECT_EQ(s.cmd_flags, uint32_t{VMCMD_STACK});
            if (want == 2) {
                const struct vmcmd& r = pack.vmcmds.cmds[0];
                KT_EXPECT_TRUE(r.cmd_proc == vmcmd_map_zero);
                KT_EXPECT_EQ(r.cmd_addr, c.top - max);
                KT_EXPECT_EQ(r.cmd_len, c.noaccess);
                KT_EXPECT_EQ(r.cmd_prot, uint32_t{VM_PROT_NONE});
                KT_EXPECT_EQ(r.cmd_flags, uint32_t{VMCMD_STACK});
            }
        }
        kill_vmcmds(&pack.vmcmds);
    }
}
