// Processor sets on the one-CPU host machine: creation and reuse of ids,
// the list and size nodes, assignment of the only CPU, and binding.

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "kern/kern_lwp_internal.h"
#include "kern/tests/sysctl_test_support.h"
#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/pset.h"
#include "sys/sysctl.h"

#include <machine/cpu.h>

extern "C" void sysctl_pset_setup(struct sysctllog**);

namespace {

using sysctl_test::child_number;

// Each test borrows lwp0 as the one LWP of a private process p. The helpers fill the argument
// records and call the system call handlers directly, returning their error. The sets, psets_max
// and lwp0 are global and outlive a test, so TearDown has to undo whatever a test left.
class pset_calls : public ::testing::Test {
protected:
    struct proc p{};
    struct proc* saved = nullptr;
    // Numeric sysctl path of the pset node. The helpers append a leaf to a copy, so this one keeps
    // its two elements.
    std::vector<int> pset_node;

    static void SetUpTestSuite() {
        // Before the first test's thread set-up, as a suite's set-up runs.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        kauth_test::models_up();
        // Static, so a repeated run of the suite in the same process does not build the sysctl
        // nodes and the set array twice.
        static bool once;
        if (!once) {
            sysctl_basenode_init();
            sysctl_pset_setup(nullptr);
            psets_init();
        }
        once = true;
    }
    void SetUp() override {
        if (proc_lock == nullptr) pid_table_setup(nullptr);
        p.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        p.p_stat = SACTIVE;
        p.p_pid = 4242;
        saved = lwp0.l_proc;
        lwp0.l_proc = &p;
        mutex_enter(p.p_lock);
        // lwp0 must already point to p here, and the assignment is made with p_lock held.
        lwp_assign_lid(&p, &lwp0);
        mutex_exit(p.p_lock);
        p.p_nlwps = p.p_nrlwps = 1;
        // Walks over every LWP see the test's one.
        mutex_enter(proc_lock);
        ilist<&lwp::l_list>(alllwp_head).insert_head(&lwp0);
        mutex_exit(proc_lock);
        const int pset = child_number({1}, "pset");
        ASSERT_GT(pset, 0);
        pset_node = {1, pset};
    }
    void TearDown() override {
        // Slot i holds set i + 1. The bound is read live, since a test may have changed psets_max.
        for (u_int i = 0; i < psets_max; i++)
            if (psets[i] != nullptr) { EXPECT_EQ(kern_pset_destroy(static_cast<psetid_t>(i + 1)), 0); }
        // Comes after the destroy loop: a set with an id above 32 would make this shrink fail with
        // EBUSY.
        if (psets_max != 32) {
            kauth_test::acting_as as(kauth_test::kRoot);
            EXPECT_EQ(write_max(32), 0);
        }
        curcpu()->ci_schedstate.spc_psid = PS_NONE;
        lwp0.l_psid = PS_NONE;
        mutex_enter(proc_lock);
        // lwp0 leaves the list and gets its old process back before p goes away with the fixture;
        // otherwise a later walk would reach a dead process.
        ilist<&lwp::l_list>::remove(&lwp0);
        mutex_exit(proc_lock);
        lwp0.l_proc = saved;
        mutex_obj_free(p.p_lock);
    }

    int create(psetid_t* id) {
        struct sys_pset_create_args ua = {};
        SCARG(&ua, psid) = id;
        register_t rv[2] = {};
        return sys_pset_create(curlwp, &ua, rv);
    }
    int destroy(psetid_t id) {
        struct sys_pset_destroy_args ua = {};
        SCARG(&ua, psid) = id;
        register_t rv[2] = {};
        return sys_pset_destroy(curlwp, &ua, rv);
    }
    int assign(psetid_t id, int cpu, psetid_t* old) {
        struct sys_pset_assign_args ua = {};
        SCARG(&ua, psid) = id;
        SCARG(&ua, cpuid) = cpu;
        SCARG(&ua, opsid) = old;
        register_t rv[2] = {};
        return sys_pset_assign(curlwp, &ua, rv);
    }
    // With P_LWPID, first is the process and second the LWP in it; with P_PID the tests pass 0 as
    // second.
    int bind(int idtype, int first, int second, psetid_t id, psetid_t* old) {
        struct sys__pset_bind_args ua = {};
        SCARG(&ua, idtype) = idtype;
        SCARG(&ua, first_id) = first;
        SCARG(&ua, second_id) = second;
        SCARG(&ua, psid) = id;
        SCARG(&ua, opsid) = old;
        register_t rv[2] = {};
        return sys__pset_bind(curlwp, &ua, rv);
    }
    std::string list() {
        std::vector<int> path = pset_node;
        path.push_back(child_number(pset_node, "list"));
        char buf[64] = {};
        // In: the room in buf. Out: the string's length with its NUL, so "0:1" gives 4.
        size_t len = sizeof buf;
        const struct sys___sysctl_args a = {path.data(), 3, buf, &len, nullptr, 0};
        register_t rv;
        EXPECT_EQ(sys___sysctl(curlwp, &a, &rv), 0);
        EXPECT_EQ(len, strlen(buf) + 1);
        return buf;
    }
    // Returns the error instead of expecting success, because refused values are tested too.
    int write_max(int v) {
        std::vector<int> path = pset_node;
        path.push_back(child_number(pset_node, "psets_max"));
        const struct sys___sysctl_args a = {path.data(), 3, nullptr, nullptr, &v, sizeof v};
        register_t rv;
        return sys___sysctl(curlwp, &a, &rv);
    }
};

TEST_F(pset_calls, ids_lowest_first_and_the_list) {
    kauth_test::acting_as as(kauth_test::kRoot);
    EXPECT_EQ(list(), "0:1");
    psetid_t a = 0, b = 0, c = 0;
    ASSERT_EQ(create(&a), 0);
    ASSERT_EQ(create(&b), 0);
    ASSERT_EQ(create(&c), 0);
    EXPECT_EQ(std::vector<psetid_t>({a, b, c}), std::vector<psetid_t>({1, 2, 3}));
    // Frees the middle slot, so the next create must return 2 and not 4.
    EXPECT_EQ(destroy(2), 0);
    EXPECT_EQ(list(), "0:1,1:2,3:2");
    psetid_t again = 0;
    ASSERT_EQ(create(&again), 0);
    EXPECT_EQ(again, 2);
    EXPECT_EQ(destroy(2), 0);
    // Below the first id, just destroyed, one past the limit of 32, and negative.
    for (psetid_t bad : {0, 2, 33, -3}) EXPECT_EQ(destroy(bad), EINVAL) << bad;
}

TEST_F(pset_calls, full_array_is_enomem_and_a_failed_copy_leaves_no_set) {
    kauth_test::acting_as as(kauth_test::kRoot);
    ASSERT_EQ(write_max(2), 0);
    psetid_t id;
    // The new id cannot be stored at address 16, so the set made for it must be taken back.
    EXPECT_EQ(create(reinterpret_cast<psetid_t*>(16)), EFAULT);
    EXPECT_EQ(psets_count, 0u);
    EXPECT_EQ(list(), "0:1");
    // Both slots have to be free still, so these two also show that the failed call used up none.
    ASSERT_EQ(create(&id), 0);
    ASSERT_EQ(create(&id), 0);
    EXPECT_EQ(create(&id), ENOMEM);
    EXPECT_EQ(psets_count, 2u);
}

TEST_F(pset_calls, psets_max_cannot_shrink_below_a_set) {
    kauth_test::acting_as as(kauth_test::kRoot);
    psetid_t id;
    for (int i = 0; i < 3; i++) ASSERT_EQ(create(&id), 0);
    ASSERT_EQ(destroy(1), 0);
    ASSERT_EQ(destroy(2), 0);  // set 3 is left
    // One set is left, but its id is 3: the highest id in use sets the limit, not the count.
    EXPECT_EQ(write_max(2), EBUSY);
    EXPECT_EQ(psets_max, 32u);
    EXPECT_EQ(write_max(0), EINVAL);
    // Set 3 sits in the last of three slots, so this is the smallest size that is accepted.
    EXPECT_EQ(write_max(3), 0);
    EXPECT_EQ(psets_max, 3u);
    EXPECT_EQ(list(), "0:1,3:2");
    EXPECT_EQ(write_max(40), 0);
    EXPECT_EQ(list(), "0:1,3:2");
}

TEST_F(pset_calls, the_only_cpu_stays_and_a_query_needs_no_privilege) {
    psetid_t id = 0;
    {
        kauth_test::acting_as as(kauth_test::kRoot);
        ASSERT_EQ(create(&id), 0);
        psetid_t old = -7;
        // Moving CPU 0 would leave the default set with no CPU.
        EXPECT_EQ(assign(id, 0, &old), EBUSY);
        EXPECT_EQ(curcpu()->ci_schedstate.spc_psid, PS_NONE);
        EXPECT_EQ(assign(id, 5, &old), EINVAL);  // no such CPU
        EXPECT_EQ(assign(9, 0, &old), EINVAL);   // no such set
    }
    kauth_test::acting_as as(kauth_test::kUser);
    // No set has the id -7, so reading PS_NONE afterwards proves that the call stored a value.
    psetid_t old = -7;
    EXPECT_EQ(assign(PS_QUERY, 0, &old), 0);
    EXPECT_EQ(old, PS_NONE);
    // The set exists, so the refusal comes from the missing privilege and not from a bad id.
    EXPECT_EQ(assign(id, 0, &old), EPERM);
    EXPECT_EQ(bind(P_PID, P_MYID, 0, PS_QUERY, &old), 0);
    EXPECT_EQ(create(&id), EPERM);
}

TEST_F(pset_calls, bind_and_query) {
    kauth_test::acting_as as(kauth_test::kRoot);
    psetid_t id = 0;
    ASSERT_EQ(create(&id), 0);
    lwp0.l_psid = PS_NONE;
    psetid_t old = -7;
    EXPECT_EQ(bind(P_LWPID, P_MYID, P_MYID, id, &old), 0);
    EXPECT_EQ(old, PS_NONE);
    EXPECT_EQ(lwp0.l_psid, id);
    // The bind must not leave the set marked busy once it has returned.
    EXPECT_EQ(psets[id - 1]->ps_flags & PSET_BUSY, 0);
    old = -7;
    EXPECT_EQ(bind(P_PID, P_MYID, 0, PS_QUERY, &old), 0);
    EXPECT_EQ(old, id);
    EXPECT_EQ(lwp0.l_psid, id);  // a query changes nothing
    EXPECT_EQ(bind(3, 0, 0, PS_QUERY, &old), EINVAL);
    // The test's process has pid 4242, so 99 finds none.
    EXPECT_EQ(bind(P_LWPID, 99, P_MYID, PS_QUERY, &old), ESRCH);
    // Destroying the set sends its LWPs back to the default set.
    EXPECT_EQ(destroy(PS_MYID), 0);
    EXPECT_EQ(lwp0.l_psid, PS_NONE);
}

}  // namespace
