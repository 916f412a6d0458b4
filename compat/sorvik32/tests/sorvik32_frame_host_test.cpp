// The sorvik32 frame: the ARM dispatcher over the environment's table on a
// made-up frame, the two indirect calls with their own tracing, the module,
// the place of unplaced mappings and the wrappers that forward with a
// twist (lseek's 64-bit result, ptrace, swap statistics).  The dispatcher
// is arch/arm/syscall.cpp compiled under other names (see
// compat/tests.cmake); trace_enter, trace_exit, sys_lseek, uvm_swap_stats
// and the overlay's hooks are wrapped at link time.

#include <gtest/gtest.h>

#include <machine/frame.h>
#include <machine/armreg.h>

#include <string.h>

#include <vector>

#include "arch/arm/tests/trap_host_env.h"
#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "compat/sorvik32/tests/sorvik32_user.h"
#include "kern/kern_proc_internal.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/resourcevar.h"
#include "sys/swap.h"
#include "sys/syscallargs_vfs1.h"
#include "tests/host/host_kernel.h"
#include "uvm/uvm_extern.h"

using sorvik32_test::user_arena;

extern "C" {
// arch/arm/syscall.cpp's dispatcher, renamed for this program.
void sorvik32_test_syscall(struct trapframe* tf, struct lwp* l, uint32_t insn);
}

namespace {

// One call to trace_enter as the wrapper saw it. The slots are copied out because the pointer it
// gets belongs to the caller and need not outlive the call.
struct trace_call {
    int code;
    std::vector<register_t> args;
};
struct {
    std::vector<trace_call> enters;
    std::vector<int> exits;  // the codes
    // What the wrapped trace_enter answers. Zero lets the call go on; a nonzero value makes
    // sorvik32_syscall return it without running the handler.
    int enter_error = 0;
} traces;

// Script and log for the wrapped sys_lseek. Unarmed, the wrapper passes the call to the real
// handler, so a test that arms it must reset it before it ends.
struct {
    bool armed = false;
    int64_t offset = 0;  // what the native call was given
    int whence = 0;
    int64_t result = 0;
    int error = 0;
} lseek_double;

// Script and log for the wrapped uvm_swap_stats. The -1 in asked lets a test tell a call that
// never came from one that asked for zero entries.
struct {
    bool armed = false;
    std::vector<struct swapent> devices;
    int asked = -1;
} swap_double;

int overlay_inits, overlay_finis;

}  // namespace

extern "C" {
// With the linker's wrap option, references to trace_enter land in the __wrap_ function and the
// __real_ name reaches the real one. The same pairing holds for each function below.
int __real_trace_enter(int code, const register_t* args, int narg);
int __wrap_trace_enter(int code, const register_t* args, int narg) {
    // Exactly narg slots are kept, so the length of the record shows how many slots the caller
    // announced.
    traces.enters.push_back({code, std::vector<register_t>(args, args + narg)});
    return traces.enter_error;
}
void __real_trace_exit(int code, const register_t* rval, int error);
void __wrap_trace_exit(int code, const register_t*, int) { traces.exits.push_back(code); }

int __real_sys_lseek(struct lwp* l, const struct sys_lseek_args* uap, register_t* retval);
int __wrap_sys_lseek(struct lwp* l, const struct sys_lseek_args* uap, register_t* retval) {
    if (!lseek_double.armed) return __real_sys_lseek(l, uap, retval);
    // Both arguments are recorded before the scripted error is looked at, so a failing call can
    // still be checked for the offset it was handed; retval is left alone on that path.
    lseek_double.offset = SCARG(uap, offset);
    lseek_double.whence = SCARG(uap, whence);
    if (lseek_double.error != 0) return lseek_double.error;
    // As the native handler leaves it: both words on the board, one here.
    if constexpr (sizeof(register_t) == 4) {
        // With four-byte registers 0x123456789 is split into 0x23456789 in retval[0] and 1 in
        // retval[1].
        retval[0] = (register_t)(uint32_t)lseek_double.result;
        retval[1] = (register_t)(uint32_t)((uint64_t)lseek_double.result >> 32);
    } else {
        // With eight-byte registers the whole result sits in retval[0] and retval[1] is not
        // written, so the high word a test finds there must come from the sorvik32 wrapper.
        retval[0] = (register_t)lseek_double.result;
    }
    return 0;
}

void __real_uvm_swap_stats(int cmd, void* sep, int sec, register_t* retval);
void __wrap_uvm_swap_stats(int cmd, void* sep, int sec, register_t* retval) {
    if (!swap_double.armed) return __real_uvm_swap_stats(cmd, sep, sec, retval);
    swap_double.asked = sec;
    int n = 0;
    // The loop ends at the smaller of sec and the scripted devices, so it writes no more entries
    // than the caller asked for, and the result is the number written.
    for (; n < sec && n < (int)swap_double.devices.size(); n++)
        memcpy(static_cast<struct swapent*>(sep) + n, &swap_double.devices[n], sizeof(struct swapent));
    *retval = n;
}

void __real_sorvik32_sysctl_init(void);
// The two overlay hooks only count. The module test reads the counters to see whether each init
// that had to be undone was matched by a fini.
void __wrap_sorvik32_sysctl_init(void) { overlay_inits++; }
void __real_sorvik32_sysctl_fini(void);
void __wrap_sorvik32_sysctl_fini(void) { overlay_finis++; }
}

namespace {

// What the test entries saw.
struct seen_call {
    std::vector<register_t> args;
    // l_sysent as it stood while the handler ran; the dispatcher clears it afterwards, so it has
    // to be captured here.
    const struct sysent* entry;
};
std::vector<seen_call> seen;
int scripted_error;
register_t scripted_rv[2];

constexpr int kTestNum = 500;  // an empty number, borrowed
// Eight slots make a direct call take four from r0-r3 and four from the user stack, so even a
// plain call goes through both sources.
constexpr int kTestSlots = 8;

// Handler put in the borrowed table entry. It reads kTestSlots words whatever sy_narg says, so the
// argument block must hold eight even when a test lowers sy_narg. It writes both results before
// returning the scripted error, which lets a test see that a failing call's results do not reach
// the registers.
int recorder(struct lwp* l, const void* v, register_t* rv) {
    const auto* a = static_cast<const register_t*>(v);
    seen.push_back({std::vector<register_t>(a, a + kTestSlots), l->l_sysent});
    rv[0] = scripted_rv[0];
    rv[1] = scripted_rv[1];
    return scripted_error;
}

// Turns the current process into a sorvik32 one and puts the recorder at kTestNum in the live
// table. Both are shared by the whole program, so TearDown must put back the entry, the emulation
// and the trace flag.
class frame : public ::testing::Test {
protected:
    void SetUp() override {
        // A null proc_lock is taken to mean that the process table is not set up yet, so the setup
        // runs once however many tests there are.
        if (proc_lock == nullptr) pid_table_setup(nullptr);
        p_ = curlwp->l_proc;
        saved_emul_ = p_->p_emul;
        saved_trace_ = p_->p_trace_enabled;
        p_->p_emul = &emul_sorvik32;
        p_->p_trace_enabled = 0;
        saved_entry_ = sorvik32_sysent[kTestNum];
        // Eight slots of four bytes, 32 bytes in all, and no flags.
        sorvik32_sysent[kTestNum] = {kTestSlots, 4 * kTestSlots, 0, recorder};
        seen.clear();
        traces.enters.clear();
        traces.exits.clear();
        traces.enter_error = 0;
        scripted_error = 0;
        scripted_rv[0] = scripted_rv[1] = 0;
        trap_host::reset();
        host::signals_posted.clear();
    }
    void TearDown() override {
        sorvik32_sysent[kTestNum] = saved_entry_;
        p_->p_emul = saved_emul_;
        p_->p_trace_enabled = saved_trace_;
    }

    // A frame as the SWI leaves it: user mode, r0-r3 and the user sp.
    struct trapframe swi(std::initializer_list<register_t> regs, register_t sp = 0) {
        struct trapframe tf = {};
        tf.tf_spsr = PSR_USR32_MODE;
        // The pc the tests compare with: unchanged after an ordinary return, 0x7ffc after a
        // restart.
        tf.tf_pc = 0x8000;
        register_t* r = &tf.tf_r0;
        // Walks upward from tf_r0 and so relies on r0-r3 lying next to one another in the
        // trapframe. Registers not listed stay zero.
        for (register_t v : regs) *r++ = v;
        tf.tf_usr_sp = sp;
        return tf;
    }

    struct proc* p_ = nullptr;
    struct emul* saved_emul_ = nullptr;
    char saved_trace_ = 0;
    struct sysent saved_entry_ = {};
};

// ---- The dispatcher over this table.

TEST_F(frame, the_call_word_picks_the_entry_by_its_low_nine_bits_in_either_convention) {
    // Whole SWI words: condition and opcode bits above the immediate.
    const struct {
        // 500 is 0x1f4 and fits in nine bits. With 0x200 added the immediate is 0x3f4, and masking
        // it with 0x1ff gives 0x1f4 again, so that row still reaches the recorder.
        uint32_t insn;
        bool reaches;
    } cases[] = {
        {0xef000000u | kTestNum, true},
        {0xef000000u | 0x00a00000u | kTestNum, true},  // the other convention
        {0xef000000u | 0x200u | kTestNum, true},        // bits 9-19 are not the number
        {0xef000000u | 0x00b00000u | kTestNum, false},  // a foreign convention
        {0xef000000u | 0x00100000u | kTestNum, false},
    };
    for (const auto& c : cases) {
        seen.clear();
        trap_host::signals.clear();
        // A readable stack is needed by the accepted rows, whose last four slots come from it;
        // without it they would end in EFAULT before the recorder.
        user_arena stack;
        struct trapframe tf = swi({1, 2, 3, 4}, stack.at(0));
        sorvik32_test_syscall(&tf, curlwp, c.insn);
        if (c.reaches) {
            EXPECT_EQ(seen.size(), 1u) << std::hex << c.insn;
            EXPECT_TRUE(trap_host::signals.empty());
        } else {
            EXPECT_TRUE(seen.empty()) << std::hex << c.insn;
            ASSERT_EQ(trap_host::signals.size(), 1u) << std::hex << c.insn;
            EXPECT_EQ(trap_host::signals[0].ksi_signo, SIGILL);
            // A refused convention is answered by a signal alone: no error number goes into r0 and
            // the pc stays where the SWI left it.
            EXPECT_EQ(tf.tf_r0, 1) << "registers left alone";
            EXPECT_EQ(tf.tf_pc, 0x8000);
        }
    }
}

TEST_F(frame, a_number_past_511_wraps_600_reaching_the_empty_88) {
    struct trapframe tf = swi({7, 8});
    // 600 & 511 is 88. The carry bit tells the program that r0 holds an error number and not a
    // result.
    sorvik32_test_syscall(&tf, curlwp, 600);
    EXPECT_EQ(tf.tf_r0, ENOSYS);
    EXPECT_NE(tf.tf_spsr & PSR_C_bit, 0u);
    // SIGSYS is found in the list of signals posted to processes, while the SIGILL of a refused
    // convention is found in the trap signals of trap_host.
    ASSERT_EQ(host::signals_posted.size(), 1u);
    EXPECT_EQ(host::signals_posted[0].sig, SIGSYS);
}

// An empty number with a slot count still copies its slots in first: a
// stack it cannot read fails with EFAULT before the call could fail.
TEST_F(frame, an_empty_number_with_six_slots_reads_the_stack_before_failing) {
    user_arena stack;
    struct trapframe tf = swi({1, 2, 3, 4}, stack.at(0));
    // Four of the six slots come from r0-r3, so two words are read from the stack here.
    sorvik32_test_syscall(&tf, curlwp, 71);
    EXPECT_EQ(tf.tf_r0, ENOSYS);
    EXPECT_EQ(host::signals_posted.size(), 1u);
    host::signals_posted.clear();
    tf = swi({1, 2, 3, 4}, sorvik32_test::kBad);
    sorvik32_test_syscall(&tf, curlwp, 71);
    EXPECT_EQ(tf.tf_r0, EFAULT);
    EXPECT_NE(tf.tf_spsr & PSR_C_bit, 0u);
    // The copy failed first, so the empty entry's handler never ran and no SIGSYS was posted.
    EXPECT_TRUE(host::signals_posted.empty());
}

TEST_F(frame, slots_past_r3_come_from_the_user_stack_and_a_bad_stack_fails_before_the_handler) {
    // The indirect call: nine slots, the code in r0, five from the stack.
    user_arena stack;
    // The first five words fill slots 4 to 8. The sixth lies just past them, so a read that starts
    // one word too far would bring 0x5a5a into the recorded arguments.
    const register_t words[] = {104, 105, 106, 107, 108, 0x5a5a};
    for (size_t i = 0; i < 6; i++) stack.put(i * sizeof(register_t), words[i]);
    struct trapframe tf = swi({kTestNum, 101, 102, 103}, stack.at(0));
    scripted_rv[0] = 0x11;
    scripted_rv[1] = 0x22;
    sorvik32_test_syscall(&tf, curlwp, SYS_syscall);
    ASSERT_EQ(seen.size(), 1u);
    // The code slot is dropped and the rest move down by one: r1 becomes argument 0 and the fifth
    // stack word becomes argument 7.
    const std::vector<register_t> want = {101, 102, 103, 104, 105, 106, 107, 108};
    EXPECT_EQ(seen[0].args, want);
    EXPECT_EQ(seen[0].entry, &sorvik32_sysent[kTestNum]) << "the real entry is current during the call";
    // The current entry is cleared on return, so nothing keeps pointing at the table after the
    // call.
    EXPECT_EQ(curlwp->l_sysent, nullptr);
    EXPECT_EQ(tf.tf_r0, 0x11);
    EXPECT_EQ(tf.tf_r1, 0x22);
    EXPECT_EQ(tf.tf_spsr & PSR_C_bit, 0u);

    seen.clear();
    tf = swi({kTestNum, 101, 102, 103}, sorvik32_test::kBad);
    tf.tf_spsr |= PSR_C_bit;
    sorvik32_test_syscall(&tf, curlwp, SYS_syscall);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(tf.tf_r0, EFAULT);
    EXPECT_NE(tf.tf_spsr & PSR_C_bit, 0u);
}

TEST_F(frame, results_carry_restart_and_just_return) {
    const struct {
        int error;
        // Expected registers. On EINVAL r0 takes the error number while r1 keeps the program's 2.
        // On a restart the pc goes back by one four-byte ARM instruction, from 0x8000 to 0x7ffc.
        register_t r0, r1, pc;
        bool carry;
    } cases[] = {
        {0, 0x77, 0x88, 0x8000, false},
        {EINVAL, EINVAL, 2, 0x8000, true},
        {ERESTART, 1, 2, 0x8000 - 4, false},  // the SWI again, registers as they were
        {EJUSTRETURN, 1, 2, 0x8000, false},
    };
    for (const auto& c : cases) {
        scripted_error = c.error;
        // The recorder delivers 0x77 and 0x88 in every row, so the rows that expect 1 or 2 in a
        // register prove that the results were dropped there.
        scripted_rv[0] = 0x77;
        scripted_rv[1] = 0x88;
        user_arena stack;
        struct trapframe tf = swi({1, 2, 3, 4}, stack.at(0));
        sorvik32_test_syscall(&tf, curlwp, kTestNum);
        EXPECT_EQ(tf.tf_r0, c.r0) << c.error;
        EXPECT_EQ(tf.tf_r1, c.r1) << c.error;
        EXPECT_EQ(tf.tf_pc, c.pc) << c.error;
        EXPECT_EQ((tf.tf_spsr & PSR_C_bit) != 0, c.carry) << c.error;
    }
}

// ---- The indirect calls.

TEST_F(frame, indirect_calls_refuse_indirect_entries_and_wrap_the_number) {
    register_t rv[2] = {};
    struct sorvik32_syscall_args a = {};
    const struct {
        // 0 and 198 are the two indirect entries themselves. 512 + 198 is 710, which wraps to 198,
        // so the refusal must be decided on the masked number and not on the raw one.
        uint32_t code;
        int error;
    } cases[] = {{0, ENOSYS}, {198, ENOSYS}, {512 + 198, ENOSYS}, {391, 0}};
    for (const auto& c : cases) {
        a.code.datum = (int32_t)c.code;
        // A value no handler here writes, so the check after the loop shows that the accepted 391
        // left the result alone.
        rv[0] = 99;
        EXPECT_EQ(sorvik32_syscall(curlwp, &a, rv), c.error) << c.code;
    }
    // 391 is accepted and does nothing.
    EXPECT_EQ(rv[0], 99);

    struct sorvik32____syscall_args b = {};
    // Entry 0 is again an indirect one, so ENOSYS shows that the low word was used; had the high
    // word been taken, the recorder would have run and returned 0.
    b.code.lo.datum = 0;
    b.code.hi.datum = kTestNum;  // the high word is not the number
    EXPECT_EQ(sorvik32____syscall(curlwp, &b, rv), ENOSYS);
    // 1012 & 511 is 500, so this form of the call wraps its number as well.
    b.code.lo.datum = 512 + kTestNum;
    for (int i = 0; i < 8; i++) b.args[i].datum = 200 + i;
    EXPECT_EQ(sorvik32____syscall(curlwp, &b, rv), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args[0], 200);
    EXPECT_EQ(seen[0].args[7], 207);
}

TEST_F(frame, a_traced_indirect_call_leaves_one_record_of_the_real_call) {
    p_->p_trace_enabled = 1;
    user_arena stack;
    const register_t words[] = {104, 105, 106, 107, 108};
    for (size_t i = 0; i < 5; i++) stack.put(i * sizeof(register_t), words[i]);
    struct trapframe tf = swi({kTestNum, 101, 102, 103}, stack.at(0));
    sorvik32_test_syscall(&tf, curlwp, SYS_syscall);
    ASSERT_EQ(traces.enters.size(), 1u) << "the dispatcher leaves the indirect entry to the wrapper";
    EXPECT_EQ(traces.enters[0].code, kTestNum);
    // The record holds the eight slots of the real call without the code slot that came in r0.
    const std::vector<register_t> want = {101, 102, 103, 104, 105, 106, 107, 108};
    EXPECT_EQ(traces.enters[0].args, want);
    EXPECT_EQ(traces.exits, std::vector<int>{kTestNum});
    EXPECT_EQ(seen.size(), 1u);

    // A short real call traces its own slots only.
    sorvik32_sysent[kTestNum].sy_narg = 2;
    traces.enters.clear();
    tf = swi({kTestNum, 101, 102, 103}, stack.at(0));
    sorvik32_test_syscall(&tf, curlwp, SYS_syscall);
    ASSERT_EQ(traces.enters.size(), 1u);
    // The dispatcher still copies nine slots, by the count of the indirect entry; the trace length
    // alone follows the real entry's sy_narg.
    EXPECT_EQ(traces.enters[0].args, (std::vector<register_t>{101, 102}));

    // The tracer emulating the call: no handler, its error returned, no exit record.
    traces.enters.clear();
    traces.exits.clear();
    seen.clear();
    // Called directly below and not through the dispatcher, so the value the wrapper returns can
    // be compared before it is turned into register contents.
    traces.enter_error = EJUSTRETURN;
    register_t rv[2] = {};
    struct sorvik32_syscall_args a = {};
    a.code.datum = kTestNum;
    EXPECT_EQ(sorvik32_syscall(curlwp, &a, rv), EJUSTRETURN);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(traces.exits.empty());
    EXPECT_EQ(traces.enters.size(), 1u);
}

// ---- Unplaced mappings.

TEST(vm_default_addr, top_down_below_the_stack_reserve_else_past_the_data_limit) {
    // The bottom-up results depend on the configured data limit, so they are computed from it and
    // not written as constants.
    const vsize_t dmax = (vsize_t)maxdmap;
    const struct {
        int topdown;
        vaddr_t base;
        vsize_t size;
        // Top down, the base is not used: 0xedfff000 - 0x1000 is 0xedffe000, and 0xedfff000 -
        // 0x1234 is 0xedffddcc, cut to the page at 0xedffd000. Bottom up, the sum of base and
        // limit is rounded up to a page.
        vaddr_t want;
    } cases[] = {
        {1, 0x1000, 0x1000, 0xedffe000},
        {1, 0x1000, 0x1234, 0xedffd000},  // rounded down
        {0, 0x10000, 0x1000, (vaddr_t)((0x10000 + dmax + 4095) & ~(vsize_t)4095)},
        {0, 0x10001, 0x1000, (vaddr_t)((0x10001 + dmax + 4095) & ~(vsize_t)4095)},  // rounded up
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorvik32_vm_default_addr(curlwp->l_proc, c.base, c.size, c.topdown), c.want)
            << c.topdown << " " << std::hex << c.base << " " << c.size;
}

// ---- The module.

TEST(module, registers_both_formats_once_and_stays_while_an_image_runs) {
    if (proc_lock == nullptr) pid_table_setup(nullptr);
    // Keeps exec_init to one run per process, also when the framework repeats the test.
    static bool booted;
    if (!booted) {
        ASSERT_EQ(exec_init(1), 0);
        booted = true;
    }
    overlay_inits = overlay_finis = 0;
    // Counts how many slots of the active format table hold one of the two formats. A format
    // registered twice would push the count past 2, which a plain presence test would miss.
    auto registered = [] {
        int n = 0;
        for (int i = 0; i < nexecs; i++) n += execsw[i] == &sorvik32_execsw[0] || execsw[i] == &sorvik32_execsw[1];
        return n;
    };
    ASSERT_EQ(compat_sorvik32_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(registered(), 2);
    EXPECT_EQ(overlay_inits, 1);
    EXPECT_EQ(overlay_finis, 0);
    // Again: the formats are in; the second overlay goes again.
    EXPECT_EQ(compat_sorvik32_modcmd(MODULE_CMD_INIT, nullptr), EEXIST);
    // The overlay is set up before the formats are registered, so the refused registration has to
    // take it down again: two inits against one fini.
    EXPECT_EQ(overlay_inits, 2);
    EXPECT_EQ(overlay_finis, 1);
    EXPECT_EQ(registered(), 2);

    // A process on allproc running an image of the second format.
    static struct proc runner;
    runner = {};
    runner.p_execsw = &sorvik32_execsw[1];
    // Linked in by hand at the head with le_next alone set, so it is taken out by restoring the
    // head below and not by a list removal, which would need the back pointer.
    runner.p_list.le_next = allproc_head;
    allproc_head = &runner;
    EXPECT_EQ(compat_sorvik32_modcmd(MODULE_CMD_FINI, nullptr), EBUSY);
    EXPECT_EQ(registered(), 2);
    // The busy check comes before the overlay is taken down. A count of 2 here would mean a
    // refused unload had already removed it under a running image.
    EXPECT_EQ(overlay_finis, 1);
    // The runner must be off the list before the next unload, which would otherwise find it and
    // answer EBUSY again.
    allproc_head = runner.p_list.le_next;
    EXPECT_EQ(compat_sorvik32_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(registered(), 0);
    EXPECT_EQ(overlay_finis, 2);

    // A module command other than init and fini is refused with ENOTTY.
    EXPECT_EQ(compat_sorvik32_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    EXPECT_EQ(compat_sorvik32_modinfo.mi_version, 700000100);
    EXPECT_EQ(compat_sorvik32_modinfo.mi_class, MODULE_CLASS_EXEC);
    EXPECT_STREQ(compat_sorvik32_modinfo.mi_name, "compat_sorvik32");
    EXPECT_STREQ(compat_sorvik32_modinfo.mi_required, "compat,exec_elf32");
}

// ---- Forwarding with a twist.

TEST(lseek, the_offset_comes_from_the_slots_after_the_pad_and_returns_in_both_words) {
    lseek_double = {};
    lseek_double.armed = true;
    lseek_double.result = 0x123456789ll;
    struct sorvik32_lseek_args a = {};
    a.fd.datum = 3;
    // A nonzero pad, so an offset joined from the wrong slots would show it. The right one is 2 *
    // 2^32 + 0x10 = 0x200000010.
    a.pad.datum = (int32_t)0xdeadbeef;
    a.offset.lo.datum = 0x00000010;
    a.offset.hi.datum = 0x00000002;
    a.whence.datum = 1;
    register_t rv[2] = {-1, -1};
    EXPECT_EQ(sorvik32_lseek(curlwp, &a, rv), 0);
    EXPECT_EQ(lseek_double.offset, 0x200000010ll);
    EXPECT_EQ(lseek_double.whence, 1);
    // The result 0x123456789 comes back as the low word 0x23456789 and the high word 1, whatever
    // the width of register_t.
    EXPECT_EQ((uint32_t)rv[0], 0x23456789u);
    EXPECT_EQ((uint32_t)rv[1], 0x1u);

    // A negative offset keeps its sign through the high word.
    a.offset.lo.datum = 0xfffffff0u;
    // The words 0xffffffff and 0xfffffff0 join to -16; a high word lost or taken as zero would
    // give 4294967280.
    a.offset.hi.datum = 0xffffffffu;
    lseek_double.error = EINVAL;
    rv[0] = rv[1] = 7;
    EXPECT_EQ(sorvik32_lseek(curlwp, &a, rv), EINVAL);
    EXPECT_EQ(lseek_double.offset, -16);
    EXPECT_EQ(rv[0], 7) << "results untouched on an error";
    // Disarms the double, so later calls in this program reach the real handler again.
    lseek_double = {};
}

// The counters and the copy are at namespace scope because the handlers below must be lambdas
// without captures to convert to the table's function pointer.
int ptrace_a_calls, ptrace_b_calls;
struct sys_ptrace_args ptrace_seen;

TEST(ptrace, takes_the_native_tables_handler_at_each_call) {
    // The native table is shared by the program, so its own handler is put back at the end.
    const sy_call_t saved = sysent[SYS_ptrace].sy_call;
    ptrace_a_calls = ptrace_b_calls = 0;
    sysent[SYS_ptrace].sy_call = [](struct lwp*, const void* v, register_t*) {
        ptrace_a_calls++;
        ptrace_seen = *static_cast<const struct sys_ptrace_args*>(v);
        return 0;
    };
    user_arena mem;
    struct sorvik32_ptrace_args a = {};
    a.req.datum = PT_IO;
    a.pid.datum = 42;
    a.addr.datum = mem.at(64);
    a.data.datum = -5;
    register_t rv[2] = {};
    EXPECT_EQ(sorvik32_ptrace(curlwp, &a, rv), 0);
    EXPECT_EQ(ptrace_a_calls, 1);
    EXPECT_EQ(SCARG(&ptrace_seen, req), PT_IO);
    EXPECT_EQ(SCARG(&ptrace_seen, pid), 42);
    // The 32-bit address is widened to a host pointer on the way, and the negative data word keeps
    // its sign.
    EXPECT_EQ(SCARG(&ptrace_seen, addr), mem.bytes(64));
    EXPECT_EQ(SCARG(&ptrace_seen, data), -5);
    // The table entry changes between two calls. A wrapper that had kept the first pointer would
    // count in ptrace_a_calls again and return 0 instead of EPERM.
    sysent[SYS_ptrace].sy_call = [](struct lwp*, const void*, register_t*) {
        ptrace_b_calls++;
        return EPERM;
    };
    EXPECT_EQ(sorvik32_ptrace(curlwp, &a, rv), EPERM);
    EXPECT_EQ(ptrace_a_calls, 1);
    EXPECT_EQ(ptrace_b_calls, 1);
    sysent[SYS_ptrace].sy_call = saved;
}

// Scripts two swap devices and sets uvmexp.nswapdev to match, since the wrapper limits a request
// by that counter before it asks the native routine.
class swap_stats : public ::testing::Test {
protected:
    void SetUp() override {
        swap_double = {};
        swap_double.armed = true;
        saved_ = uvmexp.nswapdev;
        for (int i = 0; i < 2; i++) {
            struct swapent e;
            // Clears the path's terminator and the padding too, which the 1024 path bytes set
            // below do not cover.
            memset(&e, 0, sizeof e);
            // Bits above the low 32 are set, so a device number cut to one word would be noticed.
            e.se_dev = 0x0000000100000004ull + (uint64_t)i;
            e.se_flags = 3;
            e.se_nblks = 2048 * (i + 1);
            e.se_inuse = 17 + i;
            e.se_priority = -i;
            memset(e.se_path, 'a' + i, 1024);  // the longest path there is
            swap_double.devices.push_back(e);
        }
        uvmexp.nswapdev = 2;
    }
    void TearDown() override {
        uvmexp.nswapdev = saved_;
        swap_double = {};
    }
    int saved_ = 0;
};

TEST_F(swap_stats, entries_are_1052_bytes_and_only_the_devices_come_back) {
    user_arena mem;
    struct sorvik32_swapctl_args a = {};
    a.cmd.datum = SWAP_STATS;
    a.arg.datum = mem.at(0);
    a.misc.datum = 5;
    register_t rv[2] = {-1, -1};
    ASSERT_EQ(sorvik32_swapctl(curlwp, &a, rv), 0);
    EXPECT_EQ(rv[0], 2);
    EXPECT_EQ(swap_double.asked, 2) << "the count is limited to the devices";
    for (int i = 0; i < 2; i++) {
        // The stride of the 32-bit record: 24 bytes of fields, 1024 of path and one terminator
        // make 1049, which rounds up to 1052.
        const size_t o = (size_t)i * 1052;
        EXPECT_EQ(mem.get<uint64_t>(o), 0x0000000100000004ull + (uint64_t)i);
        EXPECT_EQ(mem.get<int32_t>(o + 8), 3);
        EXPECT_EQ(mem.get<int32_t>(o + 12), 2048 * (i + 1));
        EXPECT_EQ(mem.get<int32_t>(o + 16), 17 + i);
        EXPECT_EQ(mem.get<int32_t>(o + 20), -i);
        for (size_t b = 0; b < 1024; b++) ASSERT_EQ(mem.bytes(o + 24)[b], 'a' + i) << b;
        // Byte 1048 is the path's terminator and the three after it are padding; they must go out
        // as zeros and not as what the kernel had in memory.
        for (size_t b = 1048; b < 1052; b++) EXPECT_EQ(mem.bytes(o)[b], 0) << "byte " << b << " of entry " << i;
    }
    // The fill the arena starts with. Five entries were asked for, but room past the two devices
    // is not touched.
    EXPECT_EQ(mem.bytes(2 * 1052)[0], 0xA5) << "nothing past the last entry";
}

TEST_F(swap_stats, counts_and_faults) {
    user_arena mem;
    struct sorvik32_swapctl_args a = {};
    a.cmd.datum = SWAP_STATS;
    a.arg.datum = mem.at(0);
    register_t rv[2] = {-1, -1};
    a.misc.datum = -1;
    EXPECT_EQ(sorvik32_swapctl(curlwp, &a, rv), EINVAL);
    a.misc.datum = 0;
    // A zero count succeeds without asking the native routine or writing to the buffer, unlike a
    // negative one, which is refused.
    EXPECT_EQ(sorvik32_swapctl(curlwp, &a, rv), 0);
    EXPECT_EQ(rv[0], 0);
    EXPECT_EQ(swap_double.asked, -1) << "nothing asked for";
    EXPECT_EQ(mem.bytes(0)[0], 0xA5);
    // No devices behaves as a zero count does, even though the program has room for four.
    uvmexp.nswapdev = 0;
    a.misc.datum = 4;
    EXPECT_EQ(sorvik32_swapctl(curlwp, &a, rv), 0);
    EXPECT_EQ(rv[0], 0);
    uvmexp.nswapdev = 2;
    // With two devices and a count of one, the count decides and the second entry's place keeps
    // its fill.
    a.misc.datum = 1;
    EXPECT_EQ(sorvik32_swapctl(curlwp, &a, rv), 0);
    EXPECT_EQ(rv[0], 1);
    EXPECT_EQ(mem.bytes(1052)[0], 0xA5);
    a.arg.datum = sorvik32_test::kBad;
    a.misc.datum = 2;
    EXPECT_EQ(sorvik32_swapctl(curlwp, &a, rv), EFAULT);
}

}  // namespace
