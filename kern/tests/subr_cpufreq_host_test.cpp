// The CPU frequency framework with a test back end and a clock the back
// end moves: which states a table keeps, the latency measurement and its
// failure, the searches, suspend and resume, and deregistration
// (host-only).

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "kern/subr_cpufreq_internal.h"
#include "sys/cpu.h"
#include "sys/cpufreq.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// The back end: one CPU's frequency, and a clock that each switch moves
// on by step_ns.
uint32_t current_mhz;
// Frequencies in the order they were set. SetUp empties it, so within a test index 0 is the first
// switch made since then.
std::vector<uint32_t> sets;
struct timespec fake_now;
long step_ns;

void fake_clock(struct timespec* ts) { *ts = fake_now; }
// Runs the function at once in the caller and ignores the CPU, so one current_mhz stands for them
// all and a switch has finished when the framework call returns.
void direct_xcall(xcfunc_t func, void* a1, void* a2, struct cpu_info*) { func(a1, a2); }

void get_freq(void*, void* mhz) { *static_cast<uint32_t*>(mhz) = current_mhz; }
// The clock moves only here, so a measured latency is exactly step_ns per switch. The loop keeps
// tv_nsec below one second: a step of 1000000000 leaves tv_nsec as it was and adds one to tv_sec.
void set_freq(void*, void* mhz) {
    current_mhz = *static_cast<uint32_t*>(mhz);
    sets.push_back(current_mhz);
    fake_now.tv_nsec += step_ns;
    while (fake_now.tv_nsec >= 1000000000) {
        fake_now.tv_nsec -= 1000000000;
        fake_now.tv_sec++;
    }
}

class CpuFreq : public ::testing::Test {
  protected:
    // The hooks go in before the first cpufreq_init, and cold is cleared because registration
    // answers EBUSY while it is set. The static initialiser runs once per process; later tests
    // share that initialisation.
    void SetUp() override {
        saved_cold = cold;
        cold = 0;
        cpufreq_clock = fake_clock;
        cpufreq_xcall = direct_xcall;
        static bool inited = (cpufreq_init(), true);
        (void)inited;
        fake_now = {};
        step_ns = 3000;
        sets.clear();
    }
    void TearDown() override {
        // Also runs after tests that have already deregistered or never registered, so it must do
        // no harm without a back end.
        cpufreq_deregister();
        cold = saved_cold;
    }
    static struct cpufreq_rec backend(std::vector<uint32_t> mhz) {
        struct cpufreq_rec cf = {};
        for (size_t i = 0; i < mhz.size(); i++) {
            cf.cfr_states[i].cfs_mhz = mhz[i];
            // The power records the position in the table handed in: entry 4 carries 104, which
            // the lookup by index checks later.
            cf.cfr_states[i].cfs_power = 100 + static_cast<uint32_t>(i);
        }
        cf.cfr_nstates = static_cast<uint32_t>(mhz.size());
        cf.cfr_get_freq = get_freq;
        cf.cfr_set_freq = set_freq;
        // Sixteen characters and no NUL: only fifteen are taken.
        memcpy(cf.cfr_name, "test-backend-nam", sizeof cf.cfr_name);
        return cf;
    }
    int saved_cold;
};

TEST_F(CpuFreq, RegistrationKeepsOnlyStrictlyFallingValidStates) {
    struct {
        std::vector<uint32_t> table;
        int error;
        std::vector<uint32_t> kept;
    } const cases[] = {
        {{2000, 1500, 1500, 800}, 0, {2000, 1500, 800}},
        {{0, 800}, EINVAL, {}},
        {{10000, 900, 950, 600}, 0, {900, 600}},
        {{0xffffffffu, 2000}, 0, {0xffffffffu, 2000}},
        {{0xfffffffdu, 100}, 0, {100}},
    };
    // A state must be below the last one kept, not just below its neighbour: after 10000 is
    // dropped, 900 is kept, 950 is above it and goes, and 600 stays. A repeated 1500 goes too,
    // while a leading 0 refuses the whole table.
    for (const auto& k : cases) {
        struct cpufreq_rec cf = backend(k.table);
        ASSERT_EQ(cpufreq_register(&cf), k.error) << k.table[0];
        struct cpufreq_rec got;
        if (k.error != 0) {
            EXPECT_EQ(cpufreq_get_backend(&got), ENODEV);
            continue;
        }
        ASSERT_EQ(cpufreq_get_backend(&got), 0);
        ASSERT_EQ(got.cfr_nstates, k.kept.size());
        for (size_t i = 0; i < k.kept.size(); i++) {
            EXPECT_EQ(got.cfr_states[i].cfs_mhz, k.kept[i]);
            // Indexes are numbered anew without gaps: in the first case 800 comes in at position 3
            // and is kept as index 2.
            EXPECT_EQ(got.cfr_states[i].cfs_index, i);
            EXPECT_EQ(got.cfr_states[i].cfs_latency, 3u);  // 3000 ns a switch
        }
        EXPECT_STREQ(got.cfr_name, "test-backend-na");
        EXPECT_EQ(current_mhz, k.kept[0]);  // left at the highest state
        // Without this the next case would get EALREADY.
        cpufreq_deregister();
    }
}

TEST_F(CpuFreq, OtherRegistrationRefusals) {
    struct cpufreq_rec cf = backend({1000, 500});
    cold = 1;
    EXPECT_EQ(cpufreq_register(&cf), EBUSY);
    cold = 0;
    step_ns = 0;  // no switch takes measurable time
    EXPECT_EQ(cpufreq_register(&cf), EMSGSIZE);
    EXPECT_EQ(cpufreq_get(nullptr), 0u);
    step_ns = 1000000000;  // every try takes a second: none counts
    EXPECT_EQ(cpufreq_register(&cf), EMSGSIZE);
    step_ns = 3000;
    // The same record now registers, so none of the refusals above left a back end behind.
    ASSERT_EQ(cpufreq_register(&cf), 0);
    EXPECT_EQ(cpufreq_register(&cf), EALREADY);
}

TEST_F(CpuFreq, LatencyIsTheMeanOfTenSwitchesFromTheFarEnd) {
    struct cpufreq_rec cf = backend({1000, 700, 400});
    ASSERT_EQ(cpufreq_register(&cf), 0);
    // State 0 is timed from the lowest state, the others from the highest.
    ASSERT_GE(sets.size(), 60u);
    EXPECT_EQ(sets[0], 400u);
    EXPECT_EQ(sets[1], 1000u);
    EXPECT_EQ(sets[20], 1000u);
    EXPECT_EQ(sets[21], 700u);
    EXPECT_EQ(sets.back(), 1000u);
}

TEST_F(CpuFreq, QueriesSuspendResumeAndDeregistration) {
    struct cpufreq_rec cf = backend({2000, 1600, 1200, 800, 400});
    ASSERT_EQ(cpufreq_register(&cf), 0);
    struct cpufreq_state_rec st;
    ASSERT_EQ(cpufreq_get_state(1200, &st), 0);
    EXPECT_EQ(st.cfs_index, 2u);
    // 1000 lies 200 from both neighbours, so either is accepted.
    ASSERT_EQ(cpufreq_get_state(1000, &st), 0);  // between two states
    EXPECT_TRUE(st.cfs_mhz == 1200 || st.cfs_mhz == 800) << st.cfs_mhz;
    ASSERT_EQ(cpufreq_get_state(5000, &st), 0);
    EXPECT_EQ(st.cfs_mhz, 2000u);
    ASSERT_EQ(cpufreq_get_state(1, &st), 0);
    EXPECT_EQ(st.cfs_mhz, 400u);
    EXPECT_EQ(cpufreq_get_state_index(4, &st), 0);
    EXPECT_EQ(st.cfs_power, 104u);
    EXPECT_EQ(cpufreq_get_state_index(5, &st), EINVAL);

    cpufreq_set(nullptr, 1600);
    EXPECT_EQ(cpufreq_get(nullptr), 1600u);
    cpufreq_suspend(nullptr);
    EXPECT_EQ(current_mhz, 400u);
    // Resume returns to the 1600 in force before the suspend, not to the highest state.
    cpufreq_resume(nullptr);
    EXPECT_EQ(current_mhz, 1600u);
    cpufreq_set_all(800);
    EXPECT_EQ(current_mhz, 800u);

    cpufreq_deregister();
    EXPECT_EQ(cpufreq_get(nullptr), 0u);
    EXPECT_EQ(cpufreq_get_state(800, &st), ENODEV);
    EXPECT_EQ(cpufreq_get_state_index(0, &st), ENODEV);
    EXPECT_EQ(cpufreq_get_backend(&cf), ENODEV);
    // With no back end, setting a frequency must not reach set_freq at all.
    sets.clear();
    cpufreq_set_all(400);
    EXPECT_TRUE(sets.empty());
}

}  // namespace
