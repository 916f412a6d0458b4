// Advisory locks: ranges, merging and splitting of one owner's locks,
// conflicts between owners (refused, slept on, woken), deadlock between
// two sleeping processes, and the per-user record limit (host-only).

#include <stdint.h>

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "host_threads.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/lockf.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/uidinfo.h"
#include "sys/vnode_if.h"
#include "vfs/tests/lockf_test_support.h"

namespace {

using lockrow = std::tuple<off_t, off_t, short, const void*>;  // start, end, type, owner

constexpr uid_t kLocker = 4242;

class Lockf : public ::testing::Test {
protected:
    struct lockf* head = nullptr;
    struct proc p1{}, p2{};
    int file1 = 0, file2 = 0;  // flock owners: the open files
    kauth_test::actor me;

    void SetUp() override {
        lockf_test::up();
        for (struct proc* p : {&p1, &p2}) {
            p->p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            p->p_nlwps = 1;
        }
        p1.p_pid = 101;
        p2.p_pid = 102;
        me.set(kLocker);
    }
    void TearDown() override {
        // Every record handed back: a leak shows as a count left over.
        for (const void* id : {static_cast<const void*>(&p1), static_cast<const void*>(&p2)})
            EXPECT_EQ(adv(head, id, F_UNLCK, F_UNLCK, 0, 0, F_POSIX), 0);
        for (const void* id : {static_cast<const void*>(&file1), static_cast<const void*>(&file2)})
            EXPECT_EQ(adv(head, id, F_UNLCK, F_UNLCK, 0, 0, F_FLOCK), 0);
        EXPECT_EQ(head, nullptr);
        EXPECT_EQ(uid_find(kLocker)->ui_lockcnt, 0u);
        for (struct proc* p : {&p1, &p2}) mutex_obj_free(p->p_lock);
    }

    static int adv(struct lockf*& h, const void* id, int op, int type, off_t start, off_t len, int flags,
                   struct flock* out = nullptr, short whence = SEEK_SET, off_t size = 0) {
        struct flock fl{start, len, 0, static_cast<int16_t>(type), whence};
        struct vop_advlock_args a{};
        a.a_id = const_cast<void*>(id);
        a.a_op = op;
        a.a_fl = &fl;
        a.a_flags = flags;
        const int error = lf_advlock(&a, &h, size);
        if (out != nullptr) *out = fl;
        return error;
    }
    int posix(struct proc* p, int op, int type, off_t start, off_t len, int wait = 0) {
        return adv(head, p, op, type, start, len, F_POSIX | wait);
    }
    std::vector<lockrow> locks() const {
        std::vector<lockrow> v;
        for (const struct lockf* lf = head; lf != nullptr; lf = lf->lf_next)
            v.emplace_back(lf->lf_start, lf->lf_end, lf->lf_type, lf->lf_id);
        return v;
    }
};

// A request made by a thread of its own process, which may sleep.
struct request {
    Lockf* t;
    struct lockf** head;
    struct proc* p;  // null: an flock request of file
    const void* file;
    int op, type;
    off_t start, len;
    int flags;
    kauth_cred_t cred = nullptr;
    int result = -1;
    bool done = false;
};

void run_request(void* arg) {
    auto* r = static_cast<request*>(arg);
    struct lwp* l = curlwp;
    l->l_cred = r->cred;
    if (r->p != nullptr) {
        l->l_proc = r->p;
        ilist<&lwp::l_sibling>(r->p->p_lwps).insert_head(l);
    }
    struct flock fl{r->start, r->len, 0, static_cast<int16_t>(r->type), SEEK_SET};
    struct vop_advlock_args a{};
    a.a_id = r->p != nullptr ? static_cast<void*>(r->p) : const_cast<void*>(r->file);
    a.a_op = r->op;
    a.a_fl = &fl;
    a.a_flags = r->flags;
    r->result = lf_advlock(&a, r->head, 0);
    r->done = true;
    if (r->p != nullptr) ilist<&lwp::l_sibling>(r->p->p_lwps).remove(l);
}

// Starts r and lets it run until it sleeps or finishes.
struct lwp* start(request& r) {
    r.cred = kauth_cred_get();
    struct lwp* l = host::thread_start("locker", run_request, &r, 40);
    host::run_ready();
    return l;
}

// Range conversion: what each request covers, or EINVAL.
TEST_F(Lockf, RequestsCoverTheirRanges) {
    struct range_case {
        short whence;
        off_t start, len, size;
        int error;
        off_t first, last;
    } cases[] = {
        {SEEK_SET, 10, 5, 0, 0, 10, 14},
        {SEEK_SET, 10, 0, 0, 0, 10, -1},   // to end of file and beyond
        {SEEK_SET, 10, -4, 0, 0, 6, 9},    // the bytes before start
        {SEEK_SET, 10, -10, 0, 0, 0, 9},
        {SEEK_SET, 3, -4, 0, EINVAL, 0, 0},  // would start before byte 0
        {SEEK_SET, -1, 1, 0, EINVAL, 0, 0},
        {SEEK_CUR, 7, 1, 0, 0, 7, 7},        // the caller has added the offset
        {SEEK_END, -10, 10, 100, 0, 90, 99},
        {SEEK_END, 0, 0, 100, 0, 100, -1},
        {SEEK_END, -101, 1, 100, EINVAL, 0, 0},
        {3, 0, 1, 0, EINVAL, 0, 0},
        {SEEK_SET, INT64_MAX, 2, 0, EINVAL, 0, 0},  // past the largest offset
        {SEEK_END, INT64_MAX, 1, 100, EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.whence << " " << c.start << " " << c.len);
        struct flock out;
        ASSERT_EQ(adv(head, &p1, F_SETLK, F_WRLCK, c.start, c.len, F_POSIX, &out, c.whence, c.size), c.error);
        if (c.error != 0) {
            EXPECT_EQ(head, nullptr);
            continue;
        }
        EXPECT_EQ(locks(), (std::vector<lockrow>{{c.first, c.last, F_WRLCK, &p1}}));
        ASSERT_EQ(posix(&p1, F_UNLCK, F_UNLCK, 0, 0), 0);
    }
    EXPECT_EQ(adv(head, &p1, 5, F_WRLCK, 0, 1, F_POSIX), EINVAL);  // no such operation
    EXPECT_EQ(adv(head, &p1, F_SETLK, 0, 0, 1, F_POSIX), EINVAL);   // no such lock type
}

// One owner's locks: replaced, cut and split, never overlapping.
TEST_F(Lockf, AnOwnersLocksMergeAndSplit) {
    struct step {
        int op, type;
        off_t start, len;
    };
    struct merge_case {
        const char* what;
        std::vector<step> steps;
        std::vector<std::tuple<off_t, off_t, short>> after;
    } cases[] = {
        {"unlocking the middle leaves two locks",
         {{F_SETLK, F_WRLCK, 0, 100}, {F_UNLCK, F_UNLCK, 40, 20}},
         {{0, 39, F_WRLCK}, {60, 99, F_WRLCK}}},
        {"unlocking the end of an unbounded lock",
         {{F_SETLK, F_RDLCK, 10, 0}, {F_UNLCK, F_UNLCK, 50, 0}},
         {{10, 49, F_RDLCK}}},
        {"a write inside a read splits it in three",
         {{F_SETLK, F_RDLCK, 0, 100}, {F_SETLK, F_WRLCK, 40, 20}},
         {{0, 39, F_RDLCK}, {40, 59, F_WRLCK}, {60, 99, F_RDLCK}}},
        {"a lock over two cuts both",
         {{F_SETLK, F_WRLCK, 0, 10}, {F_SETLK, F_WRLCK, 20, 10}, {F_SETLK, F_RDLCK, 5, 20}},
         {{0, 4, F_WRLCK}, {5, 24, F_RDLCK}, {25, 29, F_WRLCK}}},
        {"a lock over others replaces them",
         {{F_SETLK, F_WRLCK, 10, 10}, {F_SETLK, F_WRLCK, 30, 5}, {F_SETLK, F_RDLCK, 0, 100}},
         {{0, 99, F_RDLCK}}},
        {"the same range changes type",
         {{F_SETLK, F_WRLCK, 10, 10}, {F_SETLK, F_RDLCK, 10, 10}},
         {{10, 19, F_RDLCK}}},
        {"a lock starting with another moves its start",
         {{F_SETLK, F_RDLCK, 0, 100}, {F_SETLK, F_WRLCK, 0, 10}},
         {{0, 9, F_WRLCK}, {10, 99, F_RDLCK}}},
        {"unlocking across two cuts the first and removes the second",
         {{F_SETLK, F_WRLCK, 0, 10}, {F_SETLK, F_WRLCK, 20, 5}, {F_UNLCK, F_UNLCK, 5, 100}},
         {{0, 4, F_WRLCK}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const step& s : c.steps) ASSERT_EQ(posix(&p1, s.op, s.type, s.start, s.len), 0);
        std::vector<lockrow> want;
        for (const auto& [first, last, type] : c.after) want.emplace_back(first, last, type, &p1);
        EXPECT_EQ(locks(), want);
        // One record per lock, no more: the spare went back or into the list.
        EXPECT_EQ(uid_find(kLocker)->ui_lockcnt, c.after.size());
        ASSERT_EQ(posix(&p1, F_UNLCK, F_UNLCK, 0, 0), 0);
        EXPECT_EQ(head, nullptr);
    }
}

// A record stays charged to the user it was allocated for: the piece cut
// off by an unlock is the unlocker's spare, and freeing it later gives the
// unlocker's count back, not the first locker's.
TEST_F(Lockf, ASplitPieceIsChargedToWhoeverCutIt) {
    constexpr uid_t kOther = 4343;
    const uint32_t other_base = uid_find(kOther)->ui_lockcnt;
    ASSERT_EQ(posix(&p1, F_SETLK, F_WRLCK, 0, 100), 0);
    me.set(kOther);
    ASSERT_EQ(posix(&p1, F_UNLCK, F_UNLCK, 40, 20), 0);
    EXPECT_EQ(uid_find(kOther)->ui_lockcnt, other_base + 1);
    EXPECT_EQ(uid_find(kLocker)->ui_lockcnt, 1u);
    ASSERT_EQ(posix(&p1, F_UNLCK, F_UNLCK, 0, 0), 0);
    EXPECT_EQ(uid_find(kOther)->ui_lockcnt, other_base);
    me.set(kLocker);
}

// Get reports the first conflicting lock of another owner, or unlock.
TEST_F(Lockf, GetReportsTheBlockingLock) {
    struct flock out;
    ASSERT_EQ(adv(head, &p2, F_GETLK, F_WRLCK, 0, 0, F_POSIX, &out), 0);
    EXPECT_EQ(out.l_type, F_UNLCK);  // no locks at all

    ASSERT_EQ(posix(&p1, F_SETLK, F_WRLCK, 5, 0), 0);
    ASSERT_EQ(adv(head, &p2, F_GETLK, F_RDLCK, 10, 1, F_POSIX, &out), 0);
    EXPECT_EQ(out.l_type, F_WRLCK);
    EXPECT_EQ(out.l_whence, SEEK_SET);
    EXPECT_EQ(out.l_start, 5);
    EXPECT_EQ(out.l_len, 0);  // unbounded
    EXPECT_EQ(out.l_pid, 101);

    ASSERT_EQ(adv(head, &p1, F_GETLK, F_WRLCK, 10, 1, F_POSIX, &out), 0);
    EXPECT_EQ(out.l_type, F_UNLCK);  // an owner does not block itself
    ASSERT_EQ(adv(head, &p2, F_GETLK, F_RDLCK, 0, 5, F_POSIX, &out), 0);
    EXPECT_EQ(out.l_type, F_UNLCK);  // just before it

    ASSERT_EQ(posix(&p1, F_UNLCK, F_UNLCK, 0, 0), 0);
    ASSERT_EQ(adv(head, &file1, F_SETLK, F_RDLCK, 0, 0, F_FLOCK), 0);
    ASSERT_EQ(adv(head, &p2, F_GETLK, F_RDLCK, 0, 1, F_POSIX, &out), 0);
    EXPECT_EQ(out.l_type, F_UNLCK);  // readers share
    ASSERT_EQ(adv(head, &p2, F_GETLK, F_WRLCK, 3, 4, F_POSIX, &out), 0);
    EXPECT_EQ(out.l_type, F_RDLCK);
    EXPECT_EQ(out.l_len, 0);
    EXPECT_EQ(out.l_pid, -1);  // an flock lock has no process
}

// Upgrading a read lock another process also holds: refused without
// waiting, slept on with it, granted when the other reader leaves.
TEST_F(Lockf, AnUpgradeAgainstAnotherReaderWaits) {
    ASSERT_EQ(posix(&p1, F_SETLK, F_RDLCK, 0, 10), 0);
    ASSERT_EQ(posix(&p2, F_SETLK, F_RDLCK, 0, 10), 0);
    EXPECT_EQ(posix(&p1, F_SETLK, F_WRLCK, 0, 10), EAGAIN);
    EXPECT_EQ(locks(), (std::vector<lockrow>{{0, 9, F_RDLCK, &p1}, {0, 9, F_RDLCK, &p2}}));

    request r{this, &head, &p1, nullptr, F_SETLK, F_WRLCK, 0, 10, F_POSIX | F_WAIT};
    struct lwp* l = start(r);
    ASSERT_FALSE(r.done);
    EXPECT_EQ(l->l_wmesg, lockstr);
    EXPECT_EQ(locks(), (std::vector<lockrow>{{0, 9, F_RDLCK, &p1}, {0, 9, F_RDLCK, &p2}}));

    ASSERT_EQ(posix(&p2, F_UNLCK, F_UNLCK, 0, 10), 0);
    host::run_all();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(locks(), (std::vector<lockrow>{{0, 9, F_WRLCK, &p1}}));
}

// Turning a write lock into a read lock wakes the readers it held off,
// over the same range or a wider one.
TEST_F(Lockf, ADowngradeWakesReaders) {
    struct downgrade_case {
        const char* what;
        off_t start, len;
        std::vector<lockrow> after;
    } cases[] = {
        {"same range", 0, 10, {{0, 9, F_RDLCK, &p1}, {0, 9, F_RDLCK, &p2}}},
        {"wider range", 0, 20, {{0, 19, F_RDLCK, &p1}, {0, 9, F_RDLCK, &p2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(posix(&p1, F_SETLK, F_WRLCK, 0, 10), 0);
        request r{this, &head, &p2, nullptr, F_SETLK, F_RDLCK, 0, 10, F_POSIX | F_WAIT};
        start(r);
        ASSERT_FALSE(r.done);
        ASSERT_EQ(posix(&p1, F_SETLK, F_RDLCK, c.start, c.len), 0);
        host::run_all();
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(locks(), c.after);
        ASSERT_EQ(posix(&p1, F_UNLCK, F_UNLCK, 0, 0), 0);
        ASSERT_EQ(posix(&p2, F_UNLCK, F_UNLCK, 0, 0), 0);
    }
}

// Two processes each holding a range and each asking for the other's: the
// first sleeps, the second would close the circle and gets EDEADLK.
TEST_F(Lockf, TheSecondOfTwoWaitingProcessesGetsDeadlock) {
    ASSERT_EQ(posix(&p1, F_SETLK, F_WRLCK, 0, 10), 0);
    ASSERT_EQ(posix(&p2, F_SETLK, F_WRLCK, 10, 10), 0);
    request first{this, &head, &p1, nullptr, F_SETLK, F_WRLCK, 10, 10, F_POSIX | F_WAIT};
    start(first);
    ASSERT_FALSE(first.done);
    request second{this, &head, &p2, nullptr, F_SETLK, F_WRLCK, 0, 10, F_POSIX | F_WAIT};
    start(second);
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.result, EDEADLK);
    EXPECT_FALSE(first.done);

    // A process with a second thread is not followed: it may yet unlock.
    p1.p_nlwps = 2;
    request third{this, &head, &p2, nullptr, F_SETLK, F_WRLCK, 0, 10, F_POSIX | F_WAIT};
    start(third);
    EXPECT_FALSE(third.done);
    p1.p_nlwps = 1;

    // p2 gives its range up: the first is granted, then ends, and the
    // third gets p1's first range.
    ASSERT_EQ(posix(&p2, F_UNLCK, F_UNLCK, 10, 10), 0);
    host::run_ready();
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.result, 0);
    ASSERT_EQ(posix(&p1, F_UNLCK, F_UNLCK, 0, 0), 0);
    host::run_all();
    ASSERT_TRUE(third.done);
    EXPECT_EQ(third.result, 0);
    EXPECT_EQ(locks(), (std::vector<lockrow>{{0, 9, F_WRLCK, &p2}}));
}

// An flock upgrade gives its shared lock up while it waits.
TEST_F(Lockf, AnFlockUpgradeDropsItsSharedLockWhileWaiting) {
    ASSERT_EQ(adv(head, &file1, F_SETLK, F_RDLCK, 0, 0, F_FLOCK), 0);
    ASSERT_EQ(adv(head, &file2, F_SETLK, F_RDLCK, 0, 0, F_FLOCK), 0);
    request r{this, &head, nullptr, &file1, F_SETLK, F_WRLCK, 0, 0, F_FLOCK | F_WAIT};
    start(r);
    ASSERT_FALSE(r.done);
    EXPECT_EQ(locks(), (std::vector<lockrow>{{0, -1, F_RDLCK, &file2}}));
    EXPECT_EQ(adv(head, &file2, F_SETLK, F_WRLCK, 0, 0, F_FLOCK), 0);  // nothing holds file2 off now
    ASSERT_EQ(adv(head, &file2, F_UNLCK, F_UNLCK, 0, 0, F_FLOCK), 0);
    host::run_all();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(locks(), (std::vector<lockrow>{{0, -1, F_WRLCK, &file1}}));
}

// A user other than root holds at most maxlocksperuid records; an unlock
// that must split a lock may go to twice that.  Root has no limit.
TEST_F(Lockf, TheRecordLimitIsPerUserAndSparesRoot) {
    const int limit = maxlocksperuid;
    std::vector<struct lockf*> heads(limit + 1, nullptr);
    auto fill = [&](int n) {
        for (int i = 0; i < n; i++) ASSERT_EQ(adv(heads[i], &file1, F_SETLK, F_RDLCK, 0, 0, F_FLOCK), 0) << i;
    };
    auto empty = [&] {
        for (auto& h : heads) ASSERT_EQ(adv(h, &file1, F_UNLCK, F_UNLCK, 0, 0, F_FLOCK), 0);
    };

    fill(limit);
    EXPECT_EQ(uid_find(kLocker)->ui_lockcnt, static_cast<uint32_t>(limit));
    EXPECT_EQ(adv(heads[limit], &file1, F_SETLK, F_RDLCK, 0, 0, F_FLOCK), ENOMEM);
    EXPECT_EQ(heads[limit], nullptr);
    EXPECT_EQ(uid_find(kLocker)->ui_lockcnt, static_cast<uint32_t>(limit));
    empty();

    // One record short of the limit with a POSIX lock among them: a new
    // lock needs two (the spare), but cutting a hole may go past the limit.
    fill(limit - 2);
    ASSERT_EQ(posix(&p1, F_SETLK, F_WRLCK, 0, 100), 0);
    EXPECT_EQ(posix(&p1, F_SETLK, F_WRLCK, 200, 1), ENOMEM);
    EXPECT_EQ(posix(&p1, F_UNLCK, F_UNLCK, 40, 20), 0);
    EXPECT_EQ(locks(), (std::vector<lockrow>{{0, 39, F_WRLCK, &p1}, {60, 99, F_WRLCK, &p1}}));
    ASSERT_EQ(posix(&p1, F_UNLCK, F_UNLCK, 0, 0), 0);
    empty();
    EXPECT_EQ(uid_find(kLocker)->ui_lockcnt, 0u);

    me.set(0);
    const uint32_t root_base = uid_find(0)->ui_lockcnt;
    fill(limit + 1);
    EXPECT_EQ(uid_find(0)->ui_lockcnt, root_base + limit + 1);
    empty();
    EXPECT_EQ(uid_find(0)->ui_lockcnt, root_base);
    me.set(kLocker);
}

}  // namespace
