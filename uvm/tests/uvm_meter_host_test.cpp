// The vm sysctl tree as a thread reads and writes it through __sysctl:
// the constants, the counter records whole and cut short, the memory
// totals over a thread list of known states, the load averages, and the
// percentage settings' bounds and check routine.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <machine/cpu.h>

#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pdpolicy.h"

// Exercises the CTL_VM sysctl nodes by calling sys___sysctl as the current thread and comparing
// the copied-out bytes with the kernel globals behind them. The fixture creates the nodes and puts
// uvmexp and averunnable back after a test, so a test may overwrite both. Counter tests plant
// values in uvmexp and look for them in the record. Thread counts are taken as differences between
// reads, because the list may already hold other threads. The percentage test registers its own
// node once and then writes to it through the same call.
extern "C" void sysctl_vm_setup(struct sysctllog**);

namespace {

// Returns the call's own error number, so tests compare it directly with EPERM, EINVAL and the
// like. The vector supplies both the name and its length: {CTL_VM, VM_METER} passes a count of 2.
// The return register is dropped.
int sysctl(std::vector<int> name, void* oldv, size_t* oldlenp, const void* newv, size_t newlen) {
    const struct sys___sysctl_args a = {name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, newv, newlen};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

struct vm_nodes : ::testing::Test {
    struct uvmexp saved_uvmexp;
    struct loadavg saved_avg;
    void SetUp() override {
        // The table outlives a test, so it is set up when first found missing. The thread tests
        // need the lock it brings.
        if (pid_table == nullptr) pid_table_setup(nullptr);  // proc_lock
        sysctl_basenode_init();
        sysctl_vm_setup(nullptr);  // again is harmless: the nodes exist
        saved_uvmexp = uvmexp;
        saved_avg = averunnable;
    }
    void TearDown() override {
        uvmexp = saved_uvmexp;
        averunnable = saved_avg;
    }
};

TEST_F(vm_nodes, constants_read_back) {
    // The last value does not fit a positive int: 0xeffff000 reads back as -268439552, so the
    // comparison is made on the same 32 bits.
    struct row {
        int num;
        int value;
    } rows[] = {
        {VM_MAXSLP, 20},
        {VM_USPACE, 8192},
        {VM_MINADDRESS, 4096},
        {VM_MAXADDRESS, static_cast<int>(0xeffff000u)},
    };
    for (const row& r : rows) {
        int v = 0;
        size_t len = sizeof v;
        ASSERT_EQ(sysctl({CTL_VM, r.num}, &v, &len, nullptr, 0), 0) << r.num;
        EXPECT_EQ(len, sizeof v);
        EXPECT_EQ(v, r.value) << r.num;
    }
    int v = 7;
    // Root is used so that EPERM can be put down to the node and not to a lack of privilege.
    kauth_test::acting_as root(kauth_test::kRoot);
    EXPECT_EQ(sysctl({CTL_VM, VM_MAXADDRESS}, nullptr, nullptr, &v, sizeof v), EPERM) << "read-only";
}

// Every counter a distinct value, so a field read from the wrong word shows.
void number_the_counters() {
    // Treats uvmexp as 78 32-bit words, 78 * 4 = 312 bytes, the size expected of the raw record
    // below. This overwrites live values such as the page size, so call it only in a test whose
    // fixture restores uvmexp.
    int32_t* w = reinterpret_cast<int32_t*>(&uvmexp);
    for (int i = 0; i < 78; i++) w[i] = 1000 + i;
}

TEST_F(vm_nodes, uvmexp2_is_built_field_by_field) {
    number_the_counters();
    // This must follow the numbering, which would overwrite it. Taken as signed, the value would
    // come back as -16 and not as 4294967280.
    uvmexp.anon_pages = 0xfffffff0u;  // zero-extended, not sign-extended
    uvmexp.flt_relck = -5;            // sign-extended
    struct uvmexp_record r;
    // The fill makes a field that was not stored show up, and gives the checks for zero in the
    // unused fields their meaning.
    memset(&r, 0xa5, sizeof r);
    size_t len = sizeof r;
    ASSERT_EQ(sysctl({CTL_VM, VM_UVMEXP2}, &r, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 616u);
    // Word n of the raw record holds 1000 + n.
    EXPECT_EQ(r.pagesize, 1000);
    EXPECT_EQ(r.npages, 1003);
    EXPECT_EQ(r.free, 1004);
    EXPECT_EQ(r.wired, 1006);
    EXPECT_EQ(r.zeroed_free, 1009);
    EXPECT_EQ(r.freemin, 1015);
    EXPECT_EQ(r.wired_max, 1017);
    // The expected value locates the source: 1021 is word 21 of uvmexp, at byte offset 84.
    EXPECT_EQ(r.swpginuse, 1021);
    EXPECT_EQ(r.nswget, 1023);
    EXPECT_EQ(r.unused_1, 0);
    EXPECT_EQ(r.cpu_hits, 1043);
    EXPECT_EQ(r.page_ins, 1030);
    EXPECT_EQ(r.swap_ins, 1033);
    EXPECT_EQ(r.zero_aborts, 1040);
    EXPECT_EQ(r.flt_noram, 1045);
    EXPECT_EQ(r.flt_relocks, -5);
    EXPECT_EQ(r.flt_przero, 1062);
    EXPECT_EQ(r.woke, 1063);
    EXPECT_EQ(r.unused_4, 0);
    EXPECT_EQ(r.freed, 1066);
    EXPECT_EQ(r.deactivate, 1074);
    EXPECT_EQ(r.anon_pages, 0xfffffff0ll);
    EXPECT_EQ(r.file_pages, 1013);
    EXPECT_EQ(r.color_hits, 1041);
    EXPECT_EQ(r.color_misses, 1042);
    EXPECT_EQ(r.ncolors, 1007);
    EXPECT_EQ(r.unused_inactive_target, 0);
    // This field is compared with the current CPU's own count, not with a numbered word.
    EXPECT_EQ(r.syscalls, static_cast<int64_t>(curcpu()->ci_data.cpu_nsyscall));

    // A 100-byte buffer gets the record's first 100 bytes.
    unsigned char part[128];
    // The fill lets the byte just past the copied part show that the copy stopped at the given
    // length.
    memset(part, 0x5a, sizeof part);
    len = 100;
    ASSERT_EQ(sysctl({CTL_VM, VM_UVMEXP2}, part, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(memcmp(part, &r, 100), 0);
    EXPECT_EQ(part[100], 0x5a);
    // No buffer: the size.
    len = 0;
    // The length goes in as 0, so 616 can only have come from the call.
    ASSERT_EQ(sysctl({CTL_VM, VM_UVMEXP2}, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 616u);
}

TEST_F(vm_nodes, uvmexp_is_the_raw_record_or_its_first_bytes) {
    number_the_counters();
    struct uvmexp u;
    size_t len = sizeof u;
    ASSERT_EQ(sysctl({CTL_VM, VM_UVMEXP}, &u, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 312u);
    EXPECT_EQ(memcmp(&u, &uvmexp, 312), 0);
    unsigned char part[64];
    memset(part, 0x5a, sizeof part);
    // Forty bytes are the first ten counters, words 1000 to 1009.
    len = 40;
    ASSERT_EQ(sysctl({CTL_VM, VM_UVMEXP}, part, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(memcmp(part, &uvmexp, 40), 0);
    EXPECT_EQ(part[40], 0x5a);
}

TEST_F(vm_nodes, loadavg_is_sixteen_bytes) {
    // With a scale of 2048 these stand for loads of 1.0, 0.5 and about 0.003. The raw numbers are
    // expected back, not the quotients.
    averunnable.ldavg[0] = 2048;
    averunnable.ldavg[1] = 1024;
    averunnable.ldavg[2] = 7;
    struct vm_loadavg_record r;
    size_t len = sizeof r;
    ASSERT_EQ(sysctl({CTL_VM, VM_LOADAVG}, &r, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(r.ldavg[0], 2048u);
    EXPECT_EQ(r.ldavg[1], 1024u);
    EXPECT_EQ(r.ldavg[2], 7u);
    EXPECT_EQ(r.fscale, 2048);
}

// Threads of known states put on the thread list for the read.
struct meter_threads {
    // The threads point into these two members, which live until the destructor body has unlinked
    // them. The processes differ just in the system flag.
    struct proc user{}, sys{};
    std::vector<struct lwp*> added;
    using lwp_all = ilist<&lwp::l_list>;
    meter_threads() { sys.p_flag = PK_SYSTEM; }
    // Fills in the thread before taking proc_lock and linking it, so a walker of the list holding
    // the lock does not meet a half-made entry. The object keeps ownership through the vector.
    void add(struct proc* p, int stat, bool interruptible, u_int slept) {
        struct lwp* l = new lwp{};
        l->l_proc = p;
        l->l_stat = stat;
        l->l_flag = interruptible ? LW_SINTR : 0;
        l->l_slptime = slept;
        mutex_enter(proc_lock);
        lwp_all(alllwp_head).insert_head(l);
        mutex_exit(proc_lock);
        added.push_back(l);
    }
    // Unlinks all the threads under the lock before freeing any. A freed thread left on the list
    // would be followed by the next VM_METER read.
    ~meter_threads() {
        mutex_enter(proc_lock);
        for (struct lwp* l : added) lwp_all::remove(l);
        mutex_exit(proc_lock);
        for (struct lwp* l : added) delete l;
    }
};

struct vm_totals read_meter() {
    struct vm_totals t;
    memset(&t, 0xa5, sizeof t);
    size_t len = sizeof t;
    // EXPECT is used because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(sysctl({CTL_VM, VM_METER}, &t, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 48u);
    return t;
}

TEST_F(vm_nodes, vmmeter_counts_threads_by_state) {
    const struct vm_totals before = read_meter();
    {
        meter_threads th;
        th.add(&th.user, LSRUN, false, 0);
        th.add(&th.user, LSONPROC, false, 0);
        th.add(&th.user, LSIDL, false, 0);
        th.add(&th.user, LSSLEEP, false, 0);       // uninterruptible: waiting on a disk
        th.add(&th.user, LSSLEEP, false, 10000);   // ... however long it has slept
        th.add(&th.user, LSSTOP, false, 3);
        th.add(&th.user, LSSLEEP, true, 5);        // sleeping
        th.add(&th.user, LSSTOP, true, 19);        // sleeping
        // The bound is exclusive and equals the VM_MAXSLP value of 20: 19 seconds still counts as
        // sleeping, 20 does not.
        th.add(&th.user, LSSLEEP, true, 20);       // asleep too long to count
        th.add(&th.user, 5, false, 0);             // a zombie counts nowhere
        th.add(&th.sys, LSRUN, false, 0);          // system threads are not counted
        // If the two system threads were counted, runnable and disk_wait would each rise by 4 and
        // not by 3.
        th.add(&th.sys, LSSLEEP, false, 0);
        const struct vm_totals t = read_meter();
        EXPECT_EQ(t.runnable - before.runnable, 3);
        EXPECT_EQ(t.disk_wait - before.disk_wait, 3);
        EXPECT_EQ(t.sleeping - before.sleeping, 2);
        EXPECT_EQ(t.page_wait, 0);
        EXPECT_EQ(t.reserved, 0);
        EXPECT_EQ(t.pad, 0);
    }
    // The block's end has destroyed the added threads, so the counts must drop back to the first
    // reading.
    const struct vm_totals after = read_meter();
    EXPECT_EQ(after.runnable, before.runnable);
    EXPECT_EQ(after.disk_wait, before.disk_wait);
}

TEST_F(vm_nodes, vmmeter_page_totals) {
    // Resident memory is what is not free, 1000 - 300 = 700, and the virtual total adds the 25
    // swap pages in use, giving 725.
    uvmexp.npages = 1000;
    uvmexp.free = 300;
    uvmexp.swpginuse = 25;
    const struct vm_totals t = read_meter();
    // (The policy's estimate of active pages is 0 without a policy.)
    int active = -1, inactive = -1;
    uvmpdpol_estimatepageable(&active, &inactive);
    EXPECT_EQ(t.total_rm, 700);
    EXPECT_EQ(t.total_vm, 725);
    EXPECT_EQ(t.active_rm, active);
    EXPECT_EQ(t.active_vm, active + 25);
    EXPECT_EQ(t.free_pages, 300);
    EXPECT_EQ(t.shared_vm, 0);
    EXPECT_EQ(t.active_shared_rm, 0);
}

// A setting whose check refuses values above 50 (its own error).
int refuse_above_50(struct vm_pct_setting*, int v) { return v > 50 ? EBUSY : 0; }
// The node created from this setting goes on reading and writing it, so it needs static storage.
struct vm_pct_setting test_pct;

TEST_F(vm_nodes, percentage_settings) {
    // Zero means the node has not been created yet. A repeated run in the same process skips the
    // creation and reuses the number.
    static int num = 0;
    if (num == 0) {
        uvm_pctparam_init(&test_pct, 10, refuse_above_50);
        ASSERT_EQ(uvm_pctparam_createsysctlnode(&test_pct, "testpct", "A test percentage"), 0);
        // The number it was given.
        struct sysctlnode q = {};
        q.sysctl_flags = SYSCTL_VERSION;
        static struct sysctlnode kids[64];
        size_t len = sizeof kids;
        ASSERT_EQ(sysctl({CTL_VM, SYSCTL_OP_QUERY}, kids, &len, &q, sizeof q), 0);
        // The call replaces len with the bytes it stored, so the division gives the number of
        // children returned.
        for (size_t i = 0; i < len / sizeof kids[0]; i++)
            if (strcmp(kids[i].sysctl_name, "testpct") == 0) num = kids[i].sysctl_num;
        ASSERT_NE(num, 0);
    }
    // Starts from 10 again even when an earlier run left another value behind.
    uvm_pctparam_init(&test_pct, 10, refuse_above_50);
    // The scaled form is the percentage in 256ths, rounded down: 10 * 256 / 100 = 25.6 gives 25,
    // and 33 gives 84.
    EXPECT_EQ(test_pct.scaled, 25);
    kauth_test::acting_as root(kauth_test::kRoot);
    struct row {
        int value;
        int error;
        int pct, scaled;
    } rows[] = {
        {101, EINVAL, 10, 25}, {-1, EINVAL, 10, 25}, {33, 0, 33, 84},   {60, EBUSY, 33, 84},
        {0, 0, 0, 0},          {50, 0, 50, 128},     {100, EBUSY, 50, 128},
    };
    // The rows depend on their order, since a refused write must leave the values of the last
    // accepted one. After 33 is stored, 60 is in range but fails the check, so 33 and 84 remain.
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        int old = -7;
        size_t len = sizeof old;
        const int before = test_pct.pct;
        EXPECT_EQ(sysctl({CTL_VM, num}, &old, &len, &r.value, sizeof r.value), r.error);
        // The old value is handed out even when the new one is refused.
        EXPECT_EQ(old, before);
        EXPECT_EQ(test_pct.pct, r.pct);
        EXPECT_EQ(test_pct.scaled, r.scaled);
        EXPECT_EQ(uvm_pctparam_get(&test_pct), r.pct);
    }
    // Without a check routine every value in range is taken.
    struct vm_pct_setting plain;
    uvm_pctparam_init(&plain, 5, nullptr);
    EXPECT_EQ(uvm_pctparam_check(&plain, 100), 0);
    EXPECT_EQ(uvm_pctparam_check(&test_pct, 51), EBUSY);
}

}  // namespace
