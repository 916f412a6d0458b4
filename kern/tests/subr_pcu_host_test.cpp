// Per-CPU unit state switching with a recording unit in the host build's
// one unit slot (the target's slot is empty).  A second CPU is played by
// the test through the message layer, as in the cross-call tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "kern/subr_ipi_seam.h"
#include "sys/ipi.h"
#include "sys/lwp.h"
#include "sys/pcu.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

struct unit_op {
    std::string op;  // "save", "load", "release"
    struct lwp* l;
    u_int flags;
    u_int cpu;       // index of the CPU it ran on
    int spl;
};
std::vector<unit_op> ops;

void record(const char* op, struct lwp* l, u_int flags) {
    ops.push_back({op, l, flags, curcpu()->ci_data.cpu_index, curcpu()->ci_cpl});
}
void unit_save(struct lwp* l) { record("save", l, 0); }
void unit_load(struct lwp* l, u_int flags) { record("load", l, flags); }
void unit_release(struct lwp* l) { record("release", l, 0); }

const pcu_ops_t test_unit = {0, unit_save, unit_load, unit_release};

}  // namespace

const pcu_ops_t* const pcu_ops_md_defs[PCU_UNIT_COUNT] = {&test_unit};

namespace {

// The second CPU: its index and pending bits stand in the boot CPU's
// record while it takes its interrupt, and its unit owner too.
struct cpu_info cpu1;

void swap_in_cpu1() {
    struct cpu_data& a = curcpu()->ci_data;
    struct cpu_data& b = cpu1.ci_data;
    std::swap(a.cpu_index, b.cpu_index);
    uint32_t p = a.cpu_ipipend[0];
    a.cpu_ipipend[0] = b.cpu_ipipend[0];
    b.cpu_ipipend[0] = p;
    struct lwp* o = a.cpu_pcu_curlwp[0];
    a.cpu_pcu_curlwp[0] = b.cpu_pcu_curlwp[0];
    b.cpu_pcu_curlwp[0] = o;
}

void cpu1_takes_ipi() {
    swap_in_cpu1();
    ipi_cpu_handler();
    swap_in_cpu1();
}

class Pcu : public ::testing::Test {
protected:
    void SetUp() override {
        static bool inited;
        if (!inited) {
            ncpu = 2;
            ipi_sysinit();
            ncpu = 1;
            inited = true;
        }
        ops.clear();
        cpu1 = {};
        cpu1.ci_data.cpu_index = 1;
        ipi_backoff_hook = cpu1_takes_ipi;
    }
    void TearDown() override { ipi_backoff_hook = nullptr; }
    struct cpu_info* holder(struct lwp* l) { return static_cast<struct cpu_info*>(l->l_pcu_cpu[0]); }
};

TEST_F(Pcu, ThreadThatNeverUsedTheUnitCostsNothing) {
    struct lwp* l = curlwp;
    ASSERT_EQ(l->l_pcu_valid, 0u);
    l->l_pcu_cpu[0] = &cpu1;  // would be released if the switch looked
    pcu_switchpoint(l);
    pcu_save_all(l);
    pcu_discard_all(l);
    EXPECT_TRUE(ops.empty());
    l->l_pcu_cpu[0] = nullptr;
}

TEST_F(Pcu, FirstUseLoadsFreshThenReenablesOnTheSameCpu) {
    struct lwp* l = curlwp;
    EXPECT_FALSE(pcu_valid_p(&test_unit));
    pcu_load(&test_unit);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, "load");
    EXPECT_EQ(ops[0].flags, 0u);  // fresh state
    EXPECT_EQ(ops[0].spl, SPL_HIGH);
    EXPECT_EQ(curcpu()->ci_data.cpu_pcu_curlwp[0], l);
    EXPECT_EQ(holder(l), curcpu());
    EXPECT_TRUE(pcu_valid_p(&test_unit));
    // Switched out and back with nobody else using the unit: the switch
    // point leaves it (same CPU), the next trap only re-enables it.
    pcu_switchpoint(l);
    EXPECT_EQ(ops.size(), 1u);
    pcu_load(&test_unit);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].op, "load");
    EXPECT_EQ(ops[1].flags, (u_int)(PCU_LOAD_VALID | PCU_LOAD_REENABLE));
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    pcu_discard_all(l);
}

TEST_F(Pcu, AnotherThreadsUseSavesTheHolderFirst) {
    struct lwp* a = curlwp;
    pcu_load(&test_unit);
    struct lwp b {};
    curcpu()->ci_curlwp = &b;
    pcu_load(&test_unit);
    curcpu()->ci_curlwp = a;
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[1].op, "save");
    EXPECT_EQ(ops[1].l, a);
    EXPECT_EQ(ops[2].op, "release");
    EXPECT_EQ(ops[2].l, a);
    EXPECT_EQ(ops[3].op, "load");
    EXPECT_EQ(ops[3].l, &b);
    EXPECT_EQ(ops[3].flags, 0u);
    EXPECT_EQ(holder(a), nullptr);
    EXPECT_EQ(holder(&b), curcpu());
    // a's state was saved: its next use loads it back as valid.
    pcu_load(&test_unit);
    EXPECT_EQ(ops.back().op, "load");
    EXPECT_EQ(ops.back().flags, (u_int)PCU_LOAD_VALID);
    EXPECT_EQ(holder(&b), nullptr);
    pcu_discard_all(a);
}

TEST_F(Pcu, StateOnAnotherCpuIsSavedThereByMessageBeforeTheLoad) {
    struct lwp* l = curlwp;
    // l used the unit on CPU 1 and now runs here.
    l->l_pcu_valid = 1;
    l->l_pcu_cpu[0] = &cpu1;
    cpu1.ci_data.cpu_pcu_curlwp[0] = l;
    pcu_switchpoint(l);  // elsewhere: disabled here so its use traps
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, "release");
    EXPECT_EQ(ops[0].cpu, 0u);
    pcu_load(&test_unit);
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[1].op, "save");
    EXPECT_EQ(ops[1].cpu, 1u);
    EXPECT_EQ(ops[2].op, "release");
    EXPECT_EQ(ops[2].cpu, 1u);
    EXPECT_EQ(ops[3].op, "load");
    EXPECT_EQ(ops[3].cpu, 0u);
    EXPECT_EQ(ops[3].flags, (u_int)PCU_LOAD_VALID);
    // Only the new CPU names it.
    EXPECT_EQ(cpu1.ci_data.cpu_pcu_curlwp[0], nullptr);
    EXPECT_EQ(curcpu()->ci_data.cpu_pcu_curlwp[0], l);
    EXPECT_EQ(holder(l), curcpu());
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    pcu_discard_all(l);
}

TEST_F(Pcu, DiscardWithoutValidGivesAFreshStateNextUse) {
    struct lwp* l = curlwp;
    pcu_load(&test_unit);
    pcu_discard(&test_unit, false);
    EXPECT_FALSE(pcu_valid_p(&test_unit));
    EXPECT_EQ(ops.back().op, "release");  // released, not saved
    EXPECT_EQ(holder(l), nullptr);
    EXPECT_EQ(curcpu()->ci_data.cpu_pcu_curlwp[0], nullptr);
    pcu_load(&test_unit);
    EXPECT_EQ(ops.back().op, "load");
    EXPECT_EQ(ops.back().flags, 0u);
    for (const unit_op& o : ops) EXPECT_NE(o.op, "save");
    pcu_discard_all(l);
}

TEST_F(Pcu, SaveAllReleasesTooOnlyWhenDumpingCore) {
    struct lwp* l = curlwp;
    pcu_load(&test_unit);
    ops.clear();
    pcu_save_all(l);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, "save");
    EXPECT_EQ(holder(l), curcpu());
    l->l_flag |= LW_WCORE;
    pcu_save_all(l);
    l->l_flag &= ~LW_WCORE;
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[2].op, "release");
    EXPECT_EQ(holder(l), nullptr);
    EXPECT_TRUE(pcu_valid_p(&test_unit));
    pcu_discard_all(l);
    EXPECT_EQ(l->l_pcu_valid, 0u);
}

TEST_F(Pcu, SaveAllOnCpuEmptiesThisCpusUnit) {
    struct lwp* l = curlwp;
    pcu_load(&test_unit);
    ops.clear();
    pcu_save_all_on_cpu();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].op, "save");
    EXPECT_EQ(ops[1].op, "release");
    EXPECT_EQ(holder(l), nullptr);
    EXPECT_EQ(curcpu()->ci_data.cpu_pcu_curlwp[0], nullptr);
    l->l_pcu_valid = 0;
}

}  // namespace
