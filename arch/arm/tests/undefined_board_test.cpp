// Undefined instructions executed in the kernel, in-kernel: the trap goes
// through the vector page to the handlers of the instruction's class.

#include <machine/cpu.h>
#include <machine/frame.h>
#include <machine/undefined.h>

#include "arch/arm/tests/exception_test_env.h"
#include "sys/ktest.h"

namespace {

struct seen_undef {
    u_int addr;
    u_int insn;
    int fault_code;
    int calls;
};
seen_undef seen_a, seen_b;
bool a_passes;

// Skips the instruction and puts 40 in r0: the caller sees 41.
int handler_a(u_int addr, u_int insn, struct trapframe* tf, int code) {
    seen_a = {addr, insn, code, seen_a.calls + 1};
    if (a_passes) return 1;
    tf->tf_r0 = 40;
    tf->tf_pc += 4;
    return 0;
}

int handler_b(u_int addr, u_int insn, struct trapframe* tf, int code) {
    seen_b = {addr, insn, code, seen_b.calls + 1};
    tf->tf_r0 = 100;
    tf->tf_pc += 4;
    return 0;
}

}  // namespace

KTEST(undefined, kernel_trap_reaches_class_handlers) {
    exception_test_env_ready();
    struct Case {
        const char* what;
        int (*run)(int);
        int cls;
        uint32_t insn;
    };
    static const Case kCases[] = {
        {"undefined encoding", exc_test_udf, NUM_UNKNOWN_HANDLERS, 0xe7f000f0u},
        {"data operation, coprocessor 5", exc_test_cdp5, 5, 0xee000500u},
        {"register transfer, coprocessor 7", exc_test_mcr7, 7, 0xee010772u},
    };
    for (const Case& c : kCases) {
        void* a = install_coproc_handler(c.cls, handler_a);
        void* b = install_coproc_handler(c.cls, handler_b);
        KT_ASSERT_TRUE(a != nullptr && b != nullptr);
        const uint64_t und = curcpu()->ci_und_ev.ev_count;

        // The first handler takes it; execution goes on after the instruction
        // with the frame's r0.
        seen_a = {};
        seen_b = {};
        a_passes = false;
        KT_EXPECT_EQ(c.run(1), 41);
        KT_EXPECT_EQ(seen_a.calls, 1);
        KT_EXPECT_EQ(seen_b.calls, 0);
        KT_EXPECT_EQ(seen_a.addr, (u_int)(uintptr_t)c.run);
        KT_EXPECT_EQ(seen_a.insn, c.insn);
        KT_EXPECT_EQ(seen_a.fault_code, 0);

        // Passed on: the next handler in installation order takes it.
        a_passes = true;
        KT_EXPECT_EQ(c.run(1), 101);
        KT_EXPECT_EQ(seen_a.calls, 2);
        KT_EXPECT_EQ(seen_b.calls, 1);
        KT_EXPECT_EQ(seen_b.insn, c.insn);
        KT_EXPECT_EQ(curcpu()->ci_und_ev.ev_count, und + 2);

        remove_coproc_handler(a);
        remove_coproc_handler(b);
    }
}

KTEST(undefined, kernel_trap_keeps_registers) {
    exception_test_env_ready();
    void* a = install_coproc_handler(NUM_UNKNOWN_HANDLERS, handler_b);
    KT_ASSERT_TRUE(a != nullptr);
    // r1-r12 and the SVC lr come back from the frame unchanged (r0 is the
    // handler's 100, overwritten by the check).
    KT_EXPECT_EQ(exc_test_udf_regs(), 0);
    remove_coproc_handler(a);
}
