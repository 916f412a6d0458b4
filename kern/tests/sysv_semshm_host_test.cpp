// System V semaphores and shared memory through their handlers, on the
// host: semop's all-or-nothing passes and undo records (their limit, their
// replay at exit), the control commands' bounds, the compaction of the
// semaphore array, the waiter counts, shmget's size rules, and both
// facilities' kern.ipc.sysvipc_info records read back byte by byte.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysv_test_support.h"
#include "sys/errno.h"
#include "sys/hook.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sem.h"
#include "sys/shm.h"
#include "sys/syscallargs_sysvsem.h"
#include "sys/sysctl.h"
#include "tests/host/host_threads.h"

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

using sysv_test::ipc_node;
using sysv_test::sysctl;

struct op {
    uint16_t num;
    int16_t delta;
    int16_t flags;
};

// A process of the tests' own, current with an ordinary user's
// credential; another can take its place for a while.
class SysvFixture : public ::testing::Test {
protected:
    kmutex_t plock{};
    struct proc p1{}, p2{};
    struct proc* saved_proc = nullptr;
    kauth_test::actor who;
    std::vector<int> sets;

    void SetUp() override {
        // The scopes first: the set-up registers the permission listener;
        // and kern, under which it makes kern.ipc's nodes.
        kauth_test::models_up();
        sysctl_basenode_init();
        seminit();
        shminit();
        mutex_init(&plock, MUTEX_DEFAULT, SPL_NONE);
        for (struct proc* p : {&p1, &p2}) p->p_lock = &plock;
        p1.p_pid = 501;
        p2.p_pid = 502;
        saved_proc = curlwp->l_proc;
        curlwp->l_proc = &p1;
        who.set(kauth_test::kUser);
    }
    void TearDown() override {
        for (int id : sets) (void)ctl(id, 0, IPC_RMID, nullptr);
        semexit(&p1, nullptr);
        semexit(&p2, nullptr);
        curlwp->l_proc = saved_proc;
    }
    void as(struct proc* p) { curlwp->l_proc = p; }

    int get(int nsems, int flags = IPC_CREAT | 0600, int32_t key = IPC_PRIVATE) {
        struct sys_semget_args a{};
        SCARG(&a, key) = key;
        SCARG(&a, nsems) = nsems;
        SCARG(&a, semflg) = flags;
        register_t rv = -1;
        const int error = sys_semget(curlwp, &a, &rv);
        if (error != 0) return -error;
        sets.push_back(static_cast<int>(rv));
        return static_cast<int>(rv);
    }
    int semop(int id, std::vector<op> ops) {
        std::vector<struct sembuf> b;
        for (const op& o : ops) b.push_back({o.num, o.delta, o.flags});
        struct sys_semop_args a{};
        SCARG(&a, semid) = id;
        SCARG(&a, sops) = b.data();
        SCARG(&a, nsops) = b.size();
        register_t rv = -1;
        return sys_semop(curlwp, &a, &rv);
    }
    // semctl through the system call: the argument by address.
    int ctl(int id, int num, int cmd, union __semun* arg, register_t* rv = nullptr) {
        struct sys_____semctl50_args a{};
        SCARG(&a, semid) = id;
        SCARG(&a, semnum) = num;
        SCARG(&a, cmd) = cmd;
        SCARG(&a, arg) = arg;
        register_t r = -1;
        const int error = sys_____semctl50(curlwp, &a, rv != nullptr ? rv : &r);
        return error;
    }
    int setval(int id, int num, int v) {
        union __semun arg{};
        arg.val = v;
        return ctl(id, num, SETVAL, &arg);
    }
    int getcmd(int id, int num, int cmd) {
        register_t rv = -1;
        const int error = ctl(id, num, cmd, nullptr, &rv);
        return error != 0 ? -error : static_cast<int>(rv);
    }
    std::vector<int> values(int id, int n) {
        std::vector<uint16_t> v(static_cast<size_t>(n), 0xeeee);
        union __semun arg{};
        arg.array = v.data();
        EXPECT_EQ(ctl(id, 0, GETALL, &arg), 0);
        return {v.begin(), v.end()};
    }
    void setall(int id, std::vector<uint16_t> v) {
        union __semun arg{};
        arg.array = v.data();
        ASSERT_EQ(ctl(id, 0, SETALL, &arg), 0);
    }
};

using SemOps = SysvFixture;

// A pass either applies every operation or none: one that would block or
// pass the limit leaves the semaphores as they were, whatever its place.
TEST_F(SemOps, APassAppliesAllOrNothing) {
    const struct {
        const char* what;
        std::vector<uint16_t> start;
        std::vector<op> ops;
        int error;
        std::vector<int> after;
    } cases[] = {
        {"decrement first, would block", {0, 0}, {{0, -1, IPC_NOWAIT}, {1, 1, 0}}, EAGAIN, {0, 0}},
        {"increment first, then a blocking decrement", {0, 0}, {{1, 1, 0}, {0, -1, IPC_NOWAIT}}, EAGAIN, {0, 0}},
        {"wait for zero on a nonzero value", {2, 0}, {{1, 5, 0}, {0, 0, IPC_NOWAIT}}, EAGAIN, {2, 0}},
        {"past the largest value", {1, 32767}, {{0, 1, 0}, {1, 1, 0}}, ERANGE, {1, 32767}},
        {"both apply", {1, 0}, {{0, -1, 0}, {1, 1, 0}}, 0, {0, 1}},
        {"one semaphore twice", {0, 0}, {{0, 3, 0}, {0, -2, 0}}, 0, {1, 0}},
        {"a number past the set", {0, 0}, {{2, 1, 0}}, EFBIG, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int id = get(2);
        ASSERT_GE(id, 0);
        setall(id, c.start);
        EXPECT_EQ(semop(id, c.ops), c.error);
        EXPECT_EQ(values(id, 2), c.after);
    }
}

TEST_F(SemOps, ControlBoundsAndIds) {
    const int id = get(2);
    ASSERT_GE(id, 0);
    const struct {
        const char* what;
        int num, value, error;
    } cases[] = {
        {"the largest value", 0, 32767, 0},
        {"one past it", 0, 32768, ERANGE},
        {"negative", 1, -1, ERANGE},
        {"a number past the set", 2, 1, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(setval(id, c.num, c.value), c.error);
    }
    EXPECT_EQ(values(id, 2), (std::vector<int>{32767, 0}));
    EXPECT_EQ(getcmd(id, 0, 99), -EINVAL);
    // A removed set's id names nothing, even once its slot is reused.
    ASSERT_EQ(ctl(id, 0, IPC_RMID, nullptr), 0);
    const int again = get(2);
    ASSERT_GE(again, 0);
    EXPECT_NE(again, id);
    EXPECT_EQ(getcmd(id, 0, GETVAL), -EINVAL);
    EXPECT_EQ(semop(id, {{0, 1, 0}}), EINVAL);
}

TEST_F(SemOps, SetvalDropsPendingUndo) {
    const int id = get(1);
    ASSERT_GE(id, 0);
    ASSERT_EQ(semop(id, {{0, 5, SEM_UNDO}}), 0);
    ASSERT_EQ(setval(id, 0, 32767), 0);
    semexit(&p1, nullptr);
    EXPECT_EQ(values(id, 1), (std::vector<int>{32767}));
}

// Ten undo entries a process; the eleventh fails the call, which then
// leaves values and the earlier entries of the same call as before.
TEST_F(SemOps, TheEleventhUndoEntryFails) {
    const int id = get(11);
    ASSERT_GE(id, 0);
    for (uint16_t i = 0; i < 9; i++) ASSERT_EQ(semop(id, {{i, 1, SEM_UNDO}}), 0);
    EXPECT_EQ(semop(id, {{9, 1, SEM_UNDO}, {10, 1, SEM_UNDO}}), EINVAL);
    EXPECT_EQ(values(id, 11), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
    // The tenth entry is still free, and more of an existing one is no new
    // entry.
    EXPECT_EQ(semop(id, {{9, 1, SEM_UNDO}}), 0);
    EXPECT_EQ(semop(id, {{0, 1, SEM_UNDO}}), 0);
    EXPECT_EQ(semop(id, {{10, 1, SEM_UNDO}}), EINVAL);
    // Without undo the eleventh semaphore is free to use.
    EXPECT_EQ(semop(id, {{10, 1, 0}}), 0);
    semexit(&p1, nullptr);
    EXPECT_EQ(values(id, 11), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

// At exit each adjustment is added back; one that would go below zero
// stops at zero, and only the exiting process's record is replayed.
TEST_F(SemOps, ExitReplaysUndo) {
    const struct {
        const char* what;
        uint16_t start;
        int16_t mine;    // p1's operation, with undo
        int16_t others;  // p2's, without
        int after_exit;
    } cases[] = {
        {"a decrement is given back", 5, -2, 0, 5},
        {"an increment is taken back", 0, 3, 0, 0},
        {"taken back past what others left: zero", 0, 3, -2, 0},
        {"others' changes stay", 1, 4, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int id = get(1);
        ASSERT_GE(id, 0);
        setall(id, {c.start});
        ASSERT_EQ(semop(id, {{0, c.mine, SEM_UNDO}}), 0);
        as(&p2);
        if (c.others != 0) { ASSERT_EQ(semop(id, {{0, c.others, 0}}), 0); }
        semexit(&p2, nullptr);
        as(&p1);
        semexit(&p1, nullptr);
        EXPECT_EQ(values(id, 1), (std::vector<int>{c.after_exit}));
    }
}

// Removing a set in the middle of the semaphore array moves the sets above
// it down with their values; a new set starts from zero.
TEST_F(SemOps, RemovingAMiddleSetKeepsTheOthers) {
    const int a = get(2), b = get(3), c = get(2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    setall(a, {1, 2});
    setall(b, {3, 4, 5});
    setall(c, {6, 7});
    ASSERT_EQ(semop(c, {{1, -1, SEM_UNDO}}), 0);
    ASSERT_EQ(ctl(b, 0, IPC_RMID, nullptr), 0);
    EXPECT_EQ(values(a, 2), (std::vector<int>{1, 2}));
    EXPECT_EQ(values(c, 2), (std::vector<int>{6, 6}));
    const int d = get(3);
    ASSERT_GE(d, 0);
    EXPECT_EQ(values(d, 3), (std::vector<int>{0, 0, 0}));
    setall(d, {8, 9, 10});
    EXPECT_EQ(values(c, 2), (std::vector<int>{6, 6}));
    // The undo entry still names its semaphore after the move.
    semexit(&p1, nullptr);
    EXPECT_EQ(values(c, 2), (std::vector<int>{6, 7}));
    EXPECT_EQ(values(a, 2), (std::vector<int>{1, 2}));
}

struct waiter {
    struct proc* p;
    kauth_cred_t cred;
    int id;
    op o;
    int result = -1;
};

void wait_op(void* arg) {
    auto* w = static_cast<waiter*>(arg);
    curlwp->l_proc = w->p;
    curlwp->l_cred = w->cred;
    struct sembuf b = {w->o.num, w->o.delta, w->o.flags};
    struct sys_semop_args a{};
    SCARG(&a, semid) = w->id;
    SCARG(&a, sops) = &b;
    SCARG(&a, nsops) = 1;
    register_t rv;
    w->result = sys_semop(curlwp, &a, &rv);
}

// Sleepers are counted on the semaphore they wait on, by kind, until what
// they wait for happens; a removal wakes them with EIDRM.
TEST_F(SemOps, WaiterCounts) {
    const int id = get(2);
    ASSERT_GE(id, 0);
    setall(id, {0, 1});
    waiter down{&p2, curlwp->l_cred, id, {0, -1, 0}};
    waiter zero{&p2, curlwp->l_cred, id, {1, 0, 0}};
    waiter gone{&p2, curlwp->l_cred, id, {1, 0, 0}};
    host::thread_start("down", wait_op, &down, 50);
    host::thread_start("zero", wait_op, &zero, 50);
    host::run_ready();
    EXPECT_EQ(getcmd(id, 0, GETNCNT), 1);
    EXPECT_EQ(getcmd(id, 0, GETZCNT), 0);
    EXPECT_EQ(getcmd(id, 1, GETNCNT), 0);
    EXPECT_EQ(getcmd(id, 1, GETZCNT), 1);
    ASSERT_EQ(semop(id, {{0, 1, 0}, {1, -1, 0}}), 0);
    host::run_ready();
    EXPECT_EQ(down.result, 0);
    EXPECT_EQ(zero.result, 0);
    EXPECT_EQ(getcmd(id, 0, GETNCNT), 0);
    EXPECT_EQ(getcmd(id, 1, GETZCNT), 0);
    EXPECT_EQ(getcmd(id, 0, GETPID), p2.p_pid);
    ASSERT_EQ(setval(id, 1, 1), 0);
    host::thread_start("gone", wait_op, &gone, 50);
    host::run_ready();
    EXPECT_EQ(getcmd(id, 1, GETZCNT), 1);
    ASSERT_EQ(ctl(id, 0, IPC_RMID, nullptr), 0);
    host::run_all();
    EXPECT_EQ(gone.result, EIDRM);
}

// A resize wakes the sleepers, waits for them to leave and carries their
// sets over; they wait again on the new tables and their operation
// completes there.
TEST_F(SemOps, ResizeWithASleeper) {
    const int id = get(2);
    ASSERT_GE(id, 0);
    setall(id, {0, 3});
    waiter down{&p2, curlwp->l_cred, id, {0, -2, SEM_UNDO}};
    host::thread_start("down", wait_op, &down, 50);
    host::run_ready();
    ASSERT_EQ(getcmd(id, 0, GETNCNT), 1);
    const int mni = seminfo.semmni, mns = seminfo.semmns, mnu = seminfo.semmnu;
    EXPECT_EQ(semrealloc(mni + 2, mns + 8, mnu), 0);
    host::run_ready();
    EXPECT_EQ(down.result, -1);  // still waiting
    EXPECT_EQ(getcmd(id, 0, GETNCNT), 1);
    EXPECT_EQ(values(id, 2), (std::vector<int>{0, 3}));
    ASSERT_EQ(semop(id, {{0, 2, 0}}), 0);
    host::run_all();
    EXPECT_EQ(down.result, 0);
    EXPECT_EQ(getcmd(id, 0, GETNCNT), 0);
    semexit(&p2, nullptr);
    EXPECT_EQ(values(id, 2), (std::vector<int>{2, 3}));
    EXPECT_EQ(semrealloc(mni, mns, mnu), 0);
}

// The permission bits decide, and semop asks for write even to wait for
// zero.
TEST_F(SemOps, Permissions) {
    const int id = get(1, IPC_CREAT | 0644);
    ASSERT_GE(id, 0);
    who.set(kauth_test::kUser + 1);
    EXPECT_EQ(getcmd(id, 0, GETVAL), 0);
    EXPECT_EQ(semop(id, {{0, 0, IPC_NOWAIT}}), EACCES);
    EXPECT_EQ(setval(id, 0, 1), EACCES);
    EXPECT_EQ(ctl(id, 0, IPC_RMID, nullptr), EPERM);
    who.set(kauth_test::kUser);
}

TEST_F(SemOps, GetFindsCreatesAndRefuses) {
    const int32_t key = 0x5e3a;
    const int id = get(3, IPC_CREAT | 0600, key);
    ASSERT_GE(id, 0);
    const struct {
        const char* what;
        int nsems, flags, result;  // result: the id, or -error
    } cases[] = {
        {"found", 0, 0, id},
        {"found with fewer", 2, 0, id},
        {"more than the set has", 4, 0, -EINVAL},
        {"exclusive", 3, IPC_CREAT | IPC_EXCL, -EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(get(c.nsems, c.flags, key), c.result);
    }
    EXPECT_EQ(get(1, 0, key + 1), -ENOENT);
    EXPECT_EQ(get(0), -EINVAL);
    EXPECT_EQ(get(seminfo.sems_per_set + 1), -EINVAL);
    EXPECT_EQ(get(seminfo.semmns - semtot + 1), -ENOSPC);
    // Drop the duplicates of id the table noted.
    sets.assign(1, id);
}

// kern.ipc.sysvipc_info, name 5: the limits, then one record per slot.
TEST_F(SemOps, ExportRecords) {
    const int id = get(3, IPC_CREAT | 0640, -7);
    ASSERT_GE(id, 0);
    const size_t ix = static_cast<size_t>(id & 0xffff);
    size_t needed = 0;
    EXPECT_EQ(sysvipc_export_sem(nullptr, 0, &needed), 0u);
    EXPECT_EQ(needed, 40u + 56u * static_cast<size_t>(seminfo.semmni));
    const struct {
        size_t len, written;
    } sizes[] = {{40, 40}, {40 + 56 + 55, 96}, {needed, needed}};
    for (const auto& s : sizes) {
        std::vector<uint8_t> b(s.len, 0);
        EXPECT_EQ(sysvipc_export_sem(b.data(), b.size(), &needed), s.written);
        EXPECT_EQ(le32(&b[4]), static_cast<uint32_t>(seminfo.semmni));
        EXPECT_EQ(le32(&b[32]), 32767u);
        if (s.written < 40 + 56 * (ix + 1)) continue;
        const uint8_t* r = &b[40 + 56 * ix];
        EXPECT_EQ(le64(r), static_cast<uint64_t>(-7));
        EXPECT_EQ(le32(r + 8), kauth_test::kUser);
        EXPECT_EQ(le32(r + 16), kauth_test::kUser);
        EXPECT_EQ(le32(r + 24), 0640u | SEMSET_ALLOC);
        EXPECT_EQ(le16(r + 28), static_cast<uint16_t>(id >> 16));
        EXPECT_EQ(le16(r + 32), 3u);
        EXPECT_NE(le64(r + 48), 0u);
    }
}

// The tables grow and shrink through a resize while sets and undo
// records survive at their places; shrinking below what is used is EBUSY.
TEST_F(SemOps, ResizeKeepsSets) {
    const int a = get(2), b = get(2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    setall(a, {4, 5});
    setall(b, {6, 7});
    ASSERT_EQ(ctl(a, 0, IPC_RMID, nullptr), 0);
    ASSERT_EQ(semop(b, {{0, -1, SEM_UNDO}}), 0);
    const int mni = seminfo.semmni, mns = seminfo.semmns, mnu = seminfo.semmnu;
    EXPECT_EQ(semrealloc(mni + 5, mns + 10, mnu + 1), 0);
    EXPECT_EQ(values(b, 2), (std::vector<int>{5, 7}));
    EXPECT_EQ(semrealloc(static_cast<int>(b & 0xffff), mns, mnu), EBUSY);
    EXPECT_EQ(semrealloc(mni, 1, mnu), EBUSY);
    EXPECT_EQ(semrealloc(0, mns, mnu), EINVAL);
    EXPECT_EQ(semrealloc(mni, mns, mnu), 0);
    EXPECT_EQ(values(b, 2), (std::vector<int>{5, 7}));
    semexit(&p1, nullptr);
    EXPECT_EQ(values(b, 2), (std::vector<int>{6, 7}));
}

// ---- shared memory

class ShmGet : public SysvFixture {
protected:
    std::vector<int> segs;
    uint64_t saved_max = 0;
    uint32_t saved_pages = 0;
    void SetUp() override {
        SysvFixture::SetUp();
        saved_max = shminfo.shmmax;
        saved_pages = shminfo.total_pages;
    }
    void TearDown() override {
        for (int id : segs) {
            struct shmid_ds ds{};
            (void)shmctl1(curlwp, id, IPC_RMID, &ds);
        }
        shminfo.shmmax = saved_max;
        shminfo.total_pages = saved_pages;
        SysvFixture::TearDown();
    }
    int shmget(uint64_t size, int flags = IPC_CREAT | 0600, int32_t key = IPC_PRIVATE) {
        struct sys_shmget_args a{};
        SCARG(&a, key) = key;
        SCARG(&a, size) = static_cast<size_t>(size);
        SCARG(&a, shmflg) = flags;
        register_t rv = -1;
        const int error = sys_shmget(curlwp, &a, &rv);
        if (error != 0) return -error;
        segs.push_back(static_cast<int>(rv));
        return static_cast<int>(rv);
    }
};

// With kern.ipc.shmmaxpgs at 1024 (shmmax 4 MB): the size limit, then the
// page total across segments; a removed segment gives its pages back.
TEST_F(ShmGet, SizeRules) {
    constexpr uint64_t MB = 1024 * 1024;
    const int maxpgs = ipc_node("shmmaxpgs");
    ASSERT_GE(maxpgs, 0);
    const int v = 1024;
    who.set(kauth_test::kRoot);
    ASSERT_EQ(sysctl({1, KERN_SYSVIPC, maxpgs}, nullptr, nullptr, &v, sizeof v), 0);
    who.set(kauth_test::kUser);
    ASSERT_EQ(shminfo.shmmax, 4 * MB);
    const struct {
        const char* what;
        uint64_t size;
        int error;
    } cases[] = {
        {"above shmmax", 4 * MB + 1, EINVAL},
        {"empty", 0, EINVAL},
        {"2 MB", 2 * MB, 0},
        {"3 MB more: over the page total", 3 * MB, ENOMEM},
        {"the rest", 2 * MB, 0},
        {"one byte more is a whole page", 1, ENOMEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int r = shmget(c.size);
        EXPECT_EQ(r < 0 ? -r : 0, c.error);
    }
    struct shmid_ds ds{};
    ASSERT_EQ(shmctl1(curlwp, segs[0], IPC_RMID, &ds), 0);
    segs.erase(segs.begin());
    EXPECT_GE(shmget(MB), 0);
}

// A key finds its segment; removal frees the key at once, and the old id
// names nothing more.
TEST_F(ShmGet, KeysAndRemoval) {
    const int32_t key = 0x7a11;
    const int id = shmget(8192, IPC_CREAT | 0600, key);
    ASSERT_GE(id, 0);
    const struct {
        const char* what;
        uint64_t size;
        int flags, result;
    } cases[] = {
        {"found", 0, 0, id},
        {"found, smaller", 100, 0, id},
        {"larger than the segment", 8193, 0, -EINVAL},
        {"exclusive", 8192, IPC_CREAT | IPC_EXCL, -EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shmget(c.size, c.flags, key), c.result);
    }
    segs.assign(1, id);
    EXPECT_EQ(shmget(1, 0, key + 1), -ENOENT);
    struct shmid_ds ds{};
    ASSERT_EQ(shmctl1(curlwp, id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 8192u);
    EXPECT_EQ(ds.shm_cpid, p1.p_pid);
    EXPECT_EQ(ds.shm_perm.key, key);
    EXPECT_EQ(ds._shm_internal, nullptr);
    ASSERT_EQ(shmctl1(curlwp, id, IPC_RMID, &ds), 0);
    segs.clear();
    EXPECT_EQ(shmctl1(curlwp, id, IPC_STAT, &ds), EINVAL);
    EXPECT_EQ(shmget(0, 0, key), -ENOENT);
    const int fresh = shmget(4096, IPC_CREAT | 0600, key);
    ASSERT_GE(fresh, 0);
    EXPECT_NE(fresh, id);
    EXPECT_EQ(shmctl1(curlwp, fresh, 99, &ds), EINVAL);
}

// kern.ipc.sysvipc_info, name 6.
TEST_F(ShmGet, ExportRecords) {
    const int id = shmget(5000, IPC_CREAT | 0604, 0x1234);
    ASSERT_GE(id, 0);
    const size_t ix = static_cast<size_t>(id & 0xffff);
    size_t needed = 0;
    EXPECT_EQ(sysvipc_export_shm(nullptr, 0, &needed), 0u);
    EXPECT_EQ(needed, 24u + 80u * shminfo.shmmni);
    const struct {
        size_t len, written;
    } sizes[] = {{24, 24}, {24 + 80 * (ix + 1) + 79, 24 + 80 * (ix + 1)}, {needed, needed}};
    for (const auto& s : sizes) {
        std::vector<uint8_t> b(s.len, 0);
        EXPECT_EQ(sysvipc_export_shm(b.data(), b.size(), &needed), s.written);
        EXPECT_EQ(le64(&b[0]), shminfo.shmmax);
        EXPECT_EQ(le32(&b[8]), 1u);
        EXPECT_EQ(le32(&b[12]), shminfo.shmmni);
        EXPECT_EQ(le32(&b[16]), shminfo.shmseg);
        EXPECT_EQ(le32(&b[20]), shminfo.total_pages);
        if (s.written < 24 + 80 * (ix + 1)) continue;
        const uint8_t* r = &b[24 + 80 * ix];
        EXPECT_EQ(le64(r), 0x1234u);
        EXPECT_EQ(le32(r + 8), kauth_test::kUser);
        EXPECT_EQ(le32(r + 24), 0604u | SEG_ALLOCATED);
        EXPECT_EQ(le16(r + 28), static_cast<uint16_t>(id >> 16));
        EXPECT_EQ(le64(r + 32), 5000u);
        EXPECT_EQ(le32(r + 44), static_cast<uint32_t>(p1.p_pid));
        EXPECT_EQ(le32(r + 72), 0u);
        EXPECT_NE(le64(r + 64), 0u);
    }
}

// The limits through kern.ipc: only a privileged writer, shmmaxpgs and
// shmmax kept in step (shmmax in whole pages), and shmmni resizing the
// table around the segments in use.
TEST_F(ShmGet, LimitNodes) {
    const int maxpgs = ipc_node("shmmaxpgs"), max = ipc_node("shmmax"), mni = ipc_node("shmmni");
    ASSERT_GE(maxpgs, 0);
    ASSERT_GE(max, 0);
    ASSERT_GE(mni, 0);
    const struct {
        const char* what;
        bool root;
        int node;
        uint64_t value;
        int result;
        uint64_t shmmax;
        uint32_t pages;
    } cases[] = {
        {"an ordinary user", false, maxpgs, 2048, EPERM, saved_max, saved_pages},
        {"no pages", true, maxpgs, 0, EINVAL, saved_max, saved_pages},
        {"1024 pages", true, maxpgs, 1024, 0, 4 << 20, 1024},
        {"below a page", true, max, 4095, EINVAL, 4 << 20, 1024},
        {"a page and a byte", true, max, 4097, 0, 8192, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        who.set(c.root ? kauth_test::kRoot : kauth_test::kUser);
        const int iv = static_cast<int>(c.value);
        if (c.node == max)
            EXPECT_EQ(sysctl({1, KERN_SYSVIPC, c.node}, nullptr, nullptr, &c.value, sizeof c.value), c.result);
        else
            EXPECT_EQ(sysctl({1, KERN_SYSVIPC, c.node}, nullptr, nullptr, &iv, sizeof iv), c.result);
        uint64_t q = 0;
        size_t len = sizeof q;
        EXPECT_EQ(sysctl({1, KERN_SYSVIPC, max}, &q, &len, nullptr, 0), 0);
        EXPECT_EQ(q, c.shmmax);
        EXPECT_EQ(shminfo.total_pages, c.pages);
    }
    who.set(kauth_test::kRoot);
    shminfo.shmmax = saved_max;
    shminfo.total_pages = saved_pages;
    // In use above slot 0, so that a table of that many slots is too
    // small.
    const int first = shmget(4096), id = shmget(4096);
    ASSERT_GE(first, 0);
    ASSERT_GE(id, 0);
    const int ix = id & 0xffff;
    ASSERT_GT(ix, 0);
    const int old = static_cast<int>(shminfo.shmmni);
    const struct {
        int value, result;
        uint32_t shmmni;
    } resizes[] = {{0, EINVAL, shminfo.shmmni}, {ix, EBUSY, shminfo.shmmni}, {200, 0, 200}, {ix + 1, 0, uint32_t(ix + 1)},
                   {old, 0, uint32_t(old)}};
    for (const auto& r : resizes) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(sysctl({1, KERN_SYSVIPC, mni}, nullptr, nullptr, &r.value, sizeof r.value), r.result);
        EXPECT_EQ(shminfo.shmmni, r.shmmni);
        struct shmid_ds ds{};
        EXPECT_EQ(shmctl1(curlwp, id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_segsz, 4096u);
    }
    // A slot past the old table is free to use after growing.
    EXPECT_EQ(sysctl({1, KERN_SYSVIPC, mni}, nullptr, nullptr, &resizes[2].value, sizeof(int)), 0);
    std::vector<int> made;
    for (int i = 0; i < old + 1; i++) {
        const int n = shmget(4096);
        if (n < 0) break;
        made.push_back(n);
    }
    EXPECT_EQ(made.size(), static_cast<size_t>(old + 1));  // more than the old table held
    for (size_t i = 0; i < made.size(); i++) {
        struct shmid_ds ds{};
        EXPECT_EQ(shmctl1(curlwp, made[i], IPC_RMID, &ds), 0);
    }
    segs.resize(2);
    for (int seg : {first, id}) {
        struct shmid_ds ds{};
        ASSERT_EQ(shmctl1(curlwp, seg, IPC_RMID, &ds), 0);
    }
    segs.clear();
    EXPECT_EQ(sysctl({1, KERN_SYSVIPC, mni}, nullptr, nullptr, &old, sizeof old), 0);
    who.set(kauth_test::kUser);
}

// The export through kern.ipc.sysvipc_info, and the semaphore tunables'
// writer check and resize.
TEST_F(SemOps, InfoAndTunableNodes) {
    size_t len = 0;
    EXPECT_EQ(sysctl({1, KERN_SYSVIPC, KERN_SYSVIPC_INFO, KERN_SYSVIPC_SEM_INFO}, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 40u + 56u * static_cast<size_t>(seminfo.semmni));
    EXPECT_EQ(sysctl({1, KERN_SYSVIPC, KERN_SYSVIPC_INFO, KERN_SYSVIPC_SHM_INFO}, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 24u + 80u * shminfo.shmmni);
    const int mni = ipc_node("semmni");
    ASSERT_GE(mni, 0);
    const int a = get(1);
    ASSERT_GE(a, 0);
    ASSERT_EQ(setval(a, 0, 9), 0);
    const int old = seminfo.semmni, more = old + 4;
    EXPECT_EQ(sysctl({1, KERN_SYSVIPC, mni}, nullptr, nullptr, &more, sizeof more), EPERM);
    who.set(kauth_test::kRoot);
    EXPECT_EQ(sysctl({1, KERN_SYSVIPC, mni}, nullptr, nullptr, &more, sizeof more), 0);
    EXPECT_EQ(seminfo.semmni, more);
    EXPECT_EQ(sysctl({1, KERN_SYSVIPC, mni}, nullptr, nullptr, &old, sizeof old), 0);
    who.set(kauth_test::kUser);
    EXPECT_EQ(values(a, 1), (std::vector<int>{9}));
}

}  // namespace

// A removed set's id stays stale however often its slot is taken again
// after a resize: the resize carries the slot's sequence over.
TEST_F(SemOps, RemovedIdsStayStaleAcrossAResize) {
    const int old = get(1);
    ASSERT_GE(old, 0);
    ASSERT_EQ(ctl(old, 0, IPC_RMID, nullptr), 0);
    sets.clear();
    ASSERT_EQ(semrealloc(seminfo.semmni, seminfo.semmns, seminfo.semmnu), 0);
    // Had the sequence started again, the last of these would have the
    // old id.
    for (int n = 1; n <= (old >> 16); n++) {
        const int id = get(1);
        ASSERT_GE(id, 0);
        ASSERT_EQ(id & 0xffff, old & 0xffff);
        ASSERT_NE(id, old) << "set " << n << " in the slot";
        ASSERT_EQ(ctl(id, 0, IPC_RMID, nullptr), 0);
        sets.clear();
    }
    EXPECT_EQ(getcmd(old, 0, GETVAL), -EINVAL);
}

// The same for a segment whose slot lies above every slot in use when
// the table is resized.
TEST_F(ShmGet, RemovedIdsStayStaleAcrossAResize) {
    const int old = shmget(4096);
    ASSERT_GE(old, 0);
    struct shmid_ds ds{};
    ASSERT_EQ(shmctl1(curlwp, old, IPC_RMID, &ds), 0);
    segs.clear();
    const int mni = ipc_node("shmmni");
    ASSERT_GE(mni, 0);
    const int same = static_cast<int>(shminfo.shmmni);
    who.set(kauth_test::kRoot);
    ASSERT_EQ(sysctl({1, KERN_SYSVIPC, mni}, nullptr, nullptr, &same, sizeof same), 0);
    who.set(kauth_test::kUser);
    for (int n = 1; n <= (old >> 16); n++) {
        const int id = shmget(4096);
        ASSERT_GE(id, 0);
        ASSERT_EQ(id & 0xffff, old & 0xffff);
        ASSERT_NE(id, old) << "segment " << n << " in the slot";
        ASSERT_EQ(shmctl1(curlwp, id, IPC_RMID, &ds), 0);
        segs.clear();
    }
    EXPECT_EQ(shmctl1(curlwp, old, IPC_STAT, &ds), EINVAL);
}
