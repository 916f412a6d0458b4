// Buffer queues on the host: the elevator's order, first come first
// served, choosing a strategy by name, the queue operations, and the
// kern.bufq.strategies string.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kern/tests/ktest_thread.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/once.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"

namespace {

// A request: its raw block and cylinder, and a tag to tell equal keys
// apart.
struct req {
    int64_t blk;
    int cyl;
    // Travels in b_private and comes back from drain_tags, so an expected order reads as a string
    // such as "hcbda".
    char tag;
};

// Fixture that owns the queues and buffers of a test. Queues from make() are emptied and freed in
// TearDown, while pool_ still holds the buffers they link to.
class BufqTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, so once_init runs for the first test of the process only, while kmem_init below
        // runs before each test.
        static bool once;
        if (!once) {
            once = true;
            once_init();
        }
        kmem_init();
        // The first queue makes kern.bufq, as after start-up.
        sysctl_basenode_init();
    }
    // Empties each queue first, because bufq_free panics on one that still holds buffers. This
    // also lets a test stop early on a failed assertion without draining.
    void TearDown() override {
        for (struct bufq* q : queues_) {
            while (bufq_get(q) != nullptr) {
            }
            bufq_free(q);
        }
    }
    // Records the queue for TearDown, so a test must not free it itself. A failed allocation is
    // reported but does not stop the test, and null comes back.
    struct bufq* make(const char* name, int flags) {
        struct bufq* q = nullptr;
        EXPECT_EQ(bufq_alloc(&q, name, flags), 0) << (name ? name : "(default)");
        if (q != nullptr) queues_.push_back(q);
        return q;
    }
    // Buffers for the requests, kept for the test's life.
    struct buf* bufs(const std::vector<req>& rs) {
        // Each call adds a separate vector. When pool_ grows, the inner vectors are moved and keep
        // their storage, so pointers from earlier calls stay valid while buffers are queued.
        pool_.emplace_back(rs.size());
        std::vector<struct buf>& v = pool_.back();
        for (size_t i = 0; i < rs.size(); i++) {
            v[i].b_rawblkno = rs[i].blk;
            v[i].b_cylinder = rs[i].cyl;
            // Sizes are 512, 1024, 1536 and so on: never zero and all different, so a residual set
            // from the wrong buffer would show.
            v[i].b_bcount = 512 * static_cast<int>(i + 1);
            v[i].b_private = reinterpret_cast<void*>(static_cast<uintptr_t>(rs[i].tag));
        }
        return v.data();
    }
    // The queue's order as tags, leaving it empty.
    static std::string drain_tags(struct bufq* q) {
        std::string s;
        // bufq_get removes what it returns, and null ends the loop. The buffers stay in pool_ and
        // can be queued again.
        for (struct buf* bp; (bp = bufq_get(q)) != nullptr;)
            s += static_cast<char>(reinterpret_cast<uintptr_t>(bp->b_private));
        return s;
    }

    ktest_some_thread thread_;
    std::vector<struct bufq*> queues_;
    std::vector<std::vector<struct buf>> pool_;
};

}  // namespace

// Nothing is taken out until all requests are in, so the first arrival stays the head. Keys at or
// above the head's form the first run and lower ones the second, each ascending. In the first case
// 150 and 200 follow 100, then come 20 and 50, which gives "hcbda".
TEST_F(BufqTest, DisksortIsAOneWayElevator) {
    const struct {
        const char* what;
        int flags;
        std::vector<req> arrivals;  // the first is the head
        const char* want;
    } cases[] = {
        {"passed-over requests go after the sweep", BUFQ_SORT_RAW,
         {{100, 0, 'h'}, {50, 0, 'a'}, {200, 0, 'b'}, {150, 0, 'c'}, {20, 0, 'd'}}, "hcbda"},
        // 100, 150, 200, 20, 50 in blocks.
        {"same block as the head goes right after it, in arrival order", BUFQ_SORT_RAW,
         {{100, 0, 'h'}, {150, 0, 'a'}, {100, 0, 'b'}, {100, 0, 'c'}, {20, 0, 'd'}}, "hbcad"},
        {"equal blocks in the second run keep arrival order", BUFQ_SORT_RAW,
         {{100, 0, 'h'}, {20, 0, 'a'}, {20, 0, 'b'}, {10, 0, 'c'}}, "hcab"},
        {"second run fills in order", BUFQ_SORT_RAW,
         {{100, 0, 'h'}, {200, 0, 'a'}, {50, 0, 'b'}, {20, 0, 'c'}, {70, 0, 'd'}, {150, 0, 'e'}}, "heacbd"},
        {"raw order ignores cylinders", BUFQ_SORT_RAW,
         {{500, 5, 'h'}, {900, 3, 'a'}, {100, 7, 'b'}, {600, 5, 'c'}}, "hcab"},
        {"cylinders first", BUFQ_SORT_CYL, {{500, 5, 'h'}, {900, 3, 'a'}, {100, 7, 'b'}, {600, 5, 'c'}}, "hcba"},
        {"same cylinder by block", BUFQ_SORT_CYL, {{500, 5, 'h'}, {400, 5, 'a'}, {450, 5, 'b'}}, "hab"},
        {"negative keys compare signed", BUFQ_SORT_RAW, {{0, 0, 'h'}, {-5, 0, 'a'}, {5, 0, 'b'}}, "hba"},
    };
    for (const auto& c : cases) {
        struct bufq* q = make("disksort", c.flags);
        struct buf* b = bufs(c.arrivals);
        for (size_t i = 0; i < c.arrivals.size(); i++) bufq_put(q, &b[i]);
        EXPECT_EQ(drain_tags(q), c.want) << c.what;
    }
}

// The sort flag is passed but must not affect the order: 50 stays behind 100, and the two requests
// for block 50 stay apart.
TEST_F(BufqTest, FcfsKeepsArrivalOrder) {
    struct bufq* q = make("fcfs", BUFQ_SORT_RAW);
    struct buf* b = bufs({{100, 0, 'a'}, {50, 0, 'b'}, {200, 0, 'c'}, {50, 0, 'd'}});
    for (int i = 0; i < 4; i++) bufq_put(q, &b[i]);
    EXPECT_EQ(drain_tags(q), "abcd");
}

// A buffer's driver-queue link shares its words with the completion queue
// and the work item, so a reused buffer arrives with old links in them.
TEST_F(BufqTest, ABufferWithStaleLinksIsQueued) {
    // Putting block 20 before block 10 gives "ba" under both strategies: disksort takes 20 as the
    // head and leaves 10 for the second run, while fcfs just keeps the arrival order.
    for (const char* strat : {"disksort", "fcfs"}) {
        struct bufq* q = make(strat, 0);
        struct buf* b = bufs({{10, 0, 'a'}, {20, 0, 'b'}});
        b[0].b_actq.tqe_next = &b[1];
        b[0].b_actq.tqe_prev = &b[1].b_actq.tqe_next;
        // An arbitrary address that is no queue's link; bufq_put has to overwrite it without
        // following it.
        b[1].b_actq.tqe_prev = reinterpret_cast<struct buf**>(0x1234);
        bufq_put(q, &b[1]);
        bufq_put(q, &b[0]);
        EXPECT_EQ(drain_tags(q), "ba") << strat;
        // And again after leaving the queue.
        bufq_put(q, &b[0]);
        EXPECT_EQ(drain_tags(q), "a") << strat;
    }
}

// Flags of 0 are expected to read back as BUFQ_SORT_RAW. An unknown name fails only with
// BUFQ_NAME_EXACT; without it the caller gets disksort and no error, so the strategy name is read
// back from the queue.
TEST_F(BufqTest, AllocChoosesByNameOrPriority) {
    const struct {
        const char* name;
        int flags;
        int error;
        const char* strategy;
        int want_flags;
    } cases[] = {
        {nullptr, 0, 0, "disksort", BUFQ_SORT_RAW},
        {nullptr, BUFQ_SORT_CYL, 0, "disksort", BUFQ_SORT_CYL},
        {"fcfs", BUFQ_SORT_RAW | BUFQ_NAME_EXACT, 0, "fcfs", BUFQ_SORT_RAW | BUFQ_NAME_EXACT},
        {"disksort", 0, 0, "disksort", BUFQ_SORT_RAW},
        {"fifo", BUFQ_SORT_RAW, 0, "disksort", BUFQ_SORT_RAW},  // silently the default
        {"fifo", BUFQ_SORT_RAW | BUFQ_NAME_EXACT, ENOENT, nullptr, 0},
        {"dummy", BUFQ_SORT_RAW | BUFQ_NAME_EXACT, ENOENT, nullptr, 0},  // the placeholder is no strategy
        {"FCFS", BUFQ_SORT_RAW | BUFQ_NAME_EXACT, ENOENT, nullptr, 0},
    };
    for (const auto& c : cases) {
        const char* const what = c.name ? c.name : "(default)";
        // A marker that is neither null nor a real queue, so a failed bufq_alloc that stored
        // anything, even null, would be noticed.
        struct bufq* sentinel = reinterpret_cast<struct bufq*>(0x77);
        struct bufq* q = sentinel;
        ASSERT_EQ(bufq_alloc(&q, c.name, c.flags), c.error) << what;
        if (c.error != 0) {
            EXPECT_EQ(q, sentinel) << what;  // nothing allocated
            continue;
        }
        // Reached only on success, so the marker never gets into the list that TearDown drains and
        // frees.
        queues_.push_back(q);
        EXPECT_STREQ(bufq_getstrategyname(q), c.strategy) << what;
        EXPECT_EQ(q->bq_flags, c.want_flags) << what;
        EXPECT_EQ(bufq_peek(q), nullptr) << what;
    }
}

TEST_F(BufqTest, AllocPanicsOnASortKeyOutOfRange) {
    // The key is checked even for fcfs, which does not sort by it.
    for (int sort : {3, 15}) {
        struct bufq* q = nullptr;
        try {
            (void)bufq_alloc(&q, "fcfs", sort);
            // Runs only if bufq_alloc returns instead of panicking.
            ADD_FAILURE() << sort;
        } catch (const host::kernel_panic& e) {
            EXPECT_STREQ(e.what(), "panic: bufq_alloc: sort out of range");
        }
        EXPECT_EQ(q, nullptr);
    }
}

TEST_F(BufqTest, PeekLeavesAndCancelTakesOnlyQueuedBuffers) {
    for (const char* strat : {"disksort", "fcfs"}) {
        struct bufq* q = make(strat, 0);
        // The blocks ascend in arrival order, so disksort and fcfs hold the same queue and one set
        // of expectations serves both.
        struct buf* b = bufs({{10, 0, 'a'}, {20, 0, 'b'}, {30, 0, 'c'}, {40, 0, 'x'}});
        for (int i = 0; i < 3; i++) bufq_put(q, &b[i]);
        EXPECT_EQ(bufq_peek(q), &b[0]) << strat;
        // The second peek proves that the first did not remove the buffer.
        EXPECT_EQ(bufq_peek(q), &b[0]) << strat;
        EXPECT_EQ(bufq_cancel(q, &b[3]), nullptr) << strat;  // never queued
        EXPECT_EQ(bufq_cancel(q, &b[1]), &b[1]) << strat;
        EXPECT_EQ(bufq_cancel(q, &b[1]), nullptr) << strat;  // not any more
        EXPECT_EQ(bufq_cancel(q, &b[2]), &b[2]) << strat;    // the last one
        bufq_put(q, &b[3]);                                  // the tail is right again
        EXPECT_EQ(drain_tags(q), "ax") << strat;
        EXPECT_EQ(bufq_cancel(q, &b[0]), nullptr) << strat;  // empty queue
    }
}

namespace {
// At file scope because b_iodone is given a plain function, which has no way to reach the fixture.
// It keeps its contents between tests, so clear it before use.
std::vector<struct buf*> completed;
void record_done(struct buf* bp) { completed.push_back(bp); }
}  // namespace

TEST_F(BufqTest, DrainFailsEveryQueuedBuffer) {
    struct bufq* q = make(nullptr, 0);
    completed.clear();
    // Draining an empty queue must complete nothing.
    bufq_drain(q);
    EXPECT_TRUE(completed.empty());

    struct buf* b = bufs({{30, 0, 'a'}, {10, 0, 'b'}, {20, 0, 'c'}});
    for (int i = 0; i < 3; i++) {
        b[i].b_iodone = record_done;
        // Differs from each b_bcount here (512, 1024 and 1536), so the check below sees that the
        // drain rewrote it.
        b[i].b_resid = 7;
        bufq_put(q, &b[i]);
    }
    bufq_drain(q);
    // Fatal on a mismatch, since the lines below index three entries.
    ASSERT_EQ(completed.size(), 3u);
    EXPECT_EQ(completed[0], &b[0]);  // in queue order: 30, then the second run 10, 20
    EXPECT_EQ(completed[1], &b[1]);
    EXPECT_EQ(completed[2], &b[2]);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(b[i].b_error, EIO);
        EXPECT_EQ(b[i].b_resid, b[i].b_bcount);
    }
    EXPECT_EQ(bufq_peek(q), nullptr);
}

// The source gives up 100, 150, 200 and then 50, and fcfs keeps just that order. The reverse move
// feeds disksort the plain arrival order, and it must reach "hcba" by its own sorting.
TEST_F(BufqTest, MoveHandsOverInRemovalOrder) {
    struct bufq* src = make("disksort", 0);
    struct bufq* fifo = make("fcfs", 0x11);
    struct buf* b = bufs({{100, 0, 'h'}, {50, 0, 'a'}, {200, 0, 'b'}, {150, 0, 'c'}});
    for (int i = 0; i < 4; i++) bufq_put(src, &b[i]);
    bufq_move(fifo, src);
    EXPECT_EQ(bufq_peek(src), nullptr);
    EXPECT_EQ(drain_tags(fifo), "hcba");

    // Into a sorting queue: its own order.
    struct bufq* f2 = make("fcfs", 0);
    struct bufq* sorted = make("disksort", 0);
    // The same buffers can be queued again because drain_tags has just emptied the queue they were
    // on.
    for (int i = 0; i < 4; i++) bufq_put(f2, &b[i]);
    bufq_move(sorted, f2);
    EXPECT_EQ(drain_tags(sorted), "hcba");
}

TEST_F(BufqTest, FreeOfAQueueStillHoldingBuffersPanics) {
    struct bufq* q = nullptr;
    // Allocated directly rather than through make(), because the test frees the queue itself and
    // TearDown would free it a second time.
    ASSERT_EQ(bufq_alloc(&q, "fcfs", 0), 0);
    struct buf* b = bufs({{1, 0, 'a'}});
    bufq_put(q, &b[0]);
    // The panic must leave the queue intact: the buffer is then removed and the same queue freed
    // normally.
    EXPECT_THROW(bufq_free(q), host::kernel_panic);
    (void)bufq_get(q);
    bufq_free(q);
}

// ---- kern.bufq.strategies

namespace {

// Calls the system call's handler directly as the current lwp. With the default arguments it is a
// pure read; *oldlenp carries the room in and the length out.
int sysctl(std::vector<int> name, void* oldv, size_t* oldlenp, const void* newv = nullptr, size_t newlen = 0) {
    const struct sys___sysctl_args a = {name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, newv, newlen};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

}  // namespace

TEST_F(BufqTest, StrategiesStringIsCopiedPieceByPiece) {
    (void)make(nullptr, 0);
    // The node numbers are looked up by name rather than assumed, and a negative result means no
    // such child.
    const int bufq_num = sysctl_test::child_number({1}, "bufq");
    ASSERT_GE(bufq_num, 0);
    const int strat_num = sysctl_test::child_number({1, bufq_num}, "strategies");
    ASSERT_GE(strat_num, 0);
    const std::vector<int> path = {1, bufq_num, strat_num};

    size_t len = 0;
    ASSERT_EQ(sysctl(path, nullptr, &len), 0);
    // "disksort", a space, "fcfs" and the NUL make 8 + 1 + 4 + 1 bytes. A null buffer asks for the
    // length alone.
    EXPECT_EQ(len, 14u);

// Takes the length from the literal's size, because building a string from a bare pointer would
// stop at the NUL that two of the cases contain.
#define ROOM(text) std::string(text, sizeof(text) - 1)
    const struct {
        size_t room;
        std::string want;  // '#' untouched
    } cases[] = {
        {5, ROOM("#####")},
        {8, ROOM("disksort")},
        {9, ROOM("disksort ")},  // no NUL: pieces go whole or not at all
        {13, ROOM("disksort fcfs")},
        {14, ROOM("disksort fcfs\0")},
        {20, ROOM("disksort fcfs\0######")},
    };
#undef ROOM
    for (const auto& c : cases) {
        // Filled with a marker so that bytes the call did not write can be told from those it did.
        std::string buf(c.room, '#');
        // Set again for each case, since the previous call left the full length of 14 in it.
        len = c.room;
        // The whole length, always; the call layer reports a short room.
        EXPECT_EQ(sysctl(path, buf.data(), &len), c.room < 14 ? ENOMEM : 0) << c.room;
        EXPECT_EQ(len, 14u) << c.room;
        EXPECT_EQ(buf, c.want) << c.room;
    }

    // A failed copy: its error, and the length reached before it.
    len = 14;
    EXPECT_EQ(sysctl(path, reinterpret_cast<void*>(16), &len), EFAULT);
    EXPECT_EQ(len, 0u);
    const char value[] = "x";
    len = 14;
    char buf[14];
    // The buffer has enough room, so the error can only come from trying to write a new value.
    EXPECT_EQ(sysctl(path, buf, &len, value, sizeof value), EPERM);
}
