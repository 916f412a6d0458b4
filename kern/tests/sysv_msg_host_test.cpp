// System V message queues through their system-call handlers: segments
// taken and given back, selection by type, limits, control, copy faults,
// the resize keeping every message, and sleepers woken by removal and by
// a resize.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "kern/tests/sysv_test_support.h"
#include "tests/host/host_threads.h"

using namespace sysv_test;

namespace {

using SysvMsg = MsgTest;

// Text sizes and the segments of 8 bytes each holds while queued.
TEST_F(SysvMsg, MessagesTakeWholeSegmentsAndGiveThemBack) {
    struct size_case {
        size_t size;
        int segments;
    } const cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {16, 2}, {2048, 256}};
    const int id = make();
    for (const size_case& c : cases) {
        std::string text(c.size, '\0');
        for (size_t i = 0; i < c.size; i++)
            text[i] = static_cast<char>('a' + i % 26);
        const int before = nfree_msgmaps;
        ASSERT_EQ(msgsnd(id, 3, text), 0) << c.size;
        EXPECT_EQ(before - nfree_msgmaps, c.segments) << c.size;
        const received r = msgrcv(id, c.size, 0);
        EXPECT_EQ(r.error, 0) << c.size;
        EXPECT_EQ(r.type, 3);
        EXPECT_EQ(r.text, text) << c.size;
        EXPECT_EQ(nfree_msgmaps, before) << c.size;
    }
}

// On a queue holding types 7, 3, 1 in that order: type 0 takes the first,
// a positive type that type only, a negative type the first in queue
// order whose type is at most its magnitude.
TEST_F(SysvMsg, ReceiveSelectsByType) {
    struct type_case {
        long type;
        int error;
        const char* text;
    } const cases[] = {
        {0, 0, "seven"},  {7, 0, "seven"},  {3, 0, "three"}, {1, 0, "one"},   {-5, 0, "three"},
        {-3, 0, "three"}, {-2, 0, "one"},   {-1, 0, "one"},   {-7, 0, "seven"}, {-100, 0, "seven"},
        {4, ENOMSG, ""},  {2, ENOMSG, ""},  {8, ENOMSG, ""},
        // The most negative type has no negation; it takes any type.
        {LONG_MIN, 0, "seven"},
    };
    for (const type_case& c : cases) {
        const int id = make();
        ASSERT_EQ(msgsnd(id, 7, "seven"), 0);
        ASSERT_EQ(msgsnd(id, 3, "three"), 0);
        ASSERT_EQ(msgsnd(id, 1, "one"), 0);
        const received r = msgrcv(id, 16, c.type);
        EXPECT_EQ(r.error, c.error) << c.type;
        if (c.error == 0) {
            EXPECT_EQ(r.text, c.text) << c.type;
        }
        struct msqid_ds ds{};
        ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_qnum, c.error == 0 ? 2u : 3u) << c.type;
        // What is left keeps its order.
        const char* order[] = {"seven", "three", "one"};
        for (const char* t : order) {
            if (c.error == 0 && std::string(t) == c.text) continue;
            EXPECT_EQ(msgrcv(id, 16, 0).text, t) << c.type;
        }
        ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
    }
}

TEST_F(SysvMsg, LongerMessageIsE2bigUnlessCut) {
    const int id = make();
    ASSERT_EQ(msgsnd(id, 2, "0123456789"), 0);
    EXPECT_EQ(msgrcv(id, 4, 0).error, E2BIG);
    struct msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 1u);
    const received r = msgrcv(id, 4, 0, IPC_NOWAIT | MSG_NOERROR);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.text, "0123");
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u);
    EXPECT_EQ(ds._msg_cbytes, 0u);
}

// The queue's byte limit: a message above it is EINVAL, one that does not
// fit beside what is queued waits (EAGAIN without waiting).
TEST_F(SysvMsg, ByteLimitRefusesOrDefers) {
    const int id = make();
    EXPECT_EQ(msgsnd(id, 1, std::string(2049, 'x')), EINVAL);
    ASSERT_EQ(msgsnd(id, 1, std::string(1500, 'a')), 0);
    EXPECT_EQ(msgsnd(id, 1, std::string(1500, 'b')), EAGAIN);
    EXPECT_EQ(msgrcv(id, 2048, 0).text, std::string(1500, 'a'));
    EXPECT_EQ(msgsnd(id, 1, std::string(1500, 'b')), 0);
}

// Every message header taken: the next send waits (EAGAIN here).
TEST_F(SysvMsg, NoFreeHeaderDefers) {
    const int id = make();
    for (int i = 0; i < msginfo.msg_headers; i++)
        ASSERT_EQ(msgsnd(id, 1, ""), 0) << i;
    EXPECT_EQ(msgsnd(id, 1, ""), EAGAIN);
    EXPECT_EQ(msgrcv(id, 0, 0).error, 0);
    EXPECT_EQ(msgsnd(id, 1, ""), 0);
}

TEST_F(SysvMsg, BadIdsSizesTypesAndCommands) {
    const int id = make();
    ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
    const int reused = make();
    ASSERT_EQ(ipc_index(reused), ipc_index(id));
    ASSERT_NE(reused, id);
    const int beyond = ipc_id(ipc_seq(reused), 40);
    struct msqid_ds ds{};
    struct bad_case {
        const char* what;
        int error;
        int result;
    } const cases[] = {
        {"send to a stale id", msgsnd(id, 1, "x"), EINVAL},
        {"receive from a stale id", msgrcv(id, 8, 0).error, EINVAL},
        {"stat of a stale id", msgctl(id, IPC_STAT, &ds), EINVAL},
        {"remove a stale id", msgctl(id, IPC_RMID, nullptr), EINVAL},
        {"index past the table", msgsnd(beyond, 1, "x"), EINVAL},
        {"negative id", msgsnd(-1, 1, "x"), EINVAL},
        {"type 0", msgsnd(reused, 0, "x"), EINVAL},
        {"negative type", msgsnd(reused, -4, "x"), EINVAL},
        {"unknown command", msgctl(reused, 99, &ds), EINVAL},
        {"empty queue without waiting", msgrcv(reused, 8, 0).error, ENOMSG},
    };
    for (const bad_case& c : cases)
        EXPECT_EQ(c.error, c.result) << c.what;
    // Sizes with the top bit set are negative to the caller.
    struct sys_msgsnd_args s{};
    int32_t t = 1;
    SCARG(&s, msqid) = reused;
    SCARG(&s, msgp) = &t;
    SCARG(&s, msgsz) = SIZE_MAX;
    SCARG(&s, msgflg) = IPC_NOWAIT;
    register_t rv = 0;
    EXPECT_EQ(sys_msgsnd(curlwp, &s, &rv), EINVAL);
    struct sys_msgrcv_args r{};
    SCARG(&r, msqid) = reused;
    SCARG(&r, msgp) = &t;
    SCARG(&r, msgsz) = SIZE_MAX;
    SCARG(&r, msgflg) = IPC_NOWAIT;
    EXPECT_EQ(sys_msgrcv(curlwp, &r, &rv), EINVAL);
}

TEST_F(SysvMsg, GetByKey) {
    int id = -1, again = -1, other = -1;
    EXPECT_EQ(msgget(77, 0600, &id), ENOENT);
    ASSERT_EQ(msgget(77, IPC_CREAT | 0600, &id), 0);
    EXPECT_GE(id, 0);
    EXPECT_EQ(msgget(77, 0600, &again), 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(msgget(77, IPC_CREAT | 0600, &again), 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(msgget(77, IPC_CREAT | IPC_EXCL | 0600, &again), EEXIST);
    // Private keys always make a new queue.
    ASSERT_EQ(msgget(IPC_PRIVATE, IPC_CREAT | 0600, &other), 0);
    ASSERT_EQ(msgget(IPC_PRIVATE, 0600, &again), 0);
    EXPECT_NE(other, again);
    // Another user asking for read on a 0600 queue.
    kauth_cred_t stranger = kauth_test::cred_of(2000);
    curlwp->l_cred = stranger;
    EXPECT_EQ(msgget(77, 0400, &again), EACCES);
    EXPECT_EQ(msgget(77, 0, &again), 0);  // asking nothing is allowed
    EXPECT_EQ(msgsnd(id, 1, "x"), EACCES);
    EXPECT_EQ(msgrcv(id, 8, 0).error, EACCES);
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), EPERM);
    as_user();
    kauth_cred_free(stranger);
}

TEST_F(SysvMsg, FullTableIsEnospc) {
    for (int i = 0; i < msginfo.msgmni; i++)
        (void)make();
    int id = -1;
    EXPECT_EQ(msgget(IPC_PRIVATE, IPC_CREAT | 0600, &id), ENOSPC);
}

// Ids of a reused slot differ and stay non-negative through many reuses.
TEST_F(SysvMsg, ReusedSlotsGetNewNonNegativeIds) {
    int last = make();
    ASSERT_EQ(msgctl(last, IPC_RMID, nullptr), 0);
    for (int i = 0; i < 70000; i++) {
        int id = -1;
        ASSERT_EQ(msgget(IPC_PRIVATE, IPC_CREAT | 0600, &id), 0);
        ASSERT_GE(id, 0) << i;
        ASSERT_NE(id, last) << i;
        ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
        last = id;
    }
}

TEST_F(SysvMsg, StatReportsCountsAndHidesKernelAddresses) {
    const int id = make(0640, 55);
    ASSERT_EQ(msgsnd(id, 4, "abcde"), 0);
    ASSERT_EQ(msgsnd(id, 4, "xyz"), 0);
    struct msqid_ds ds;
    memset(&ds, 0x5a, sizeof ds);
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.key, 55);
    EXPECT_EQ(ds.msg_perm.uid, 1000u);
    EXPECT_EQ(ds.msg_perm.cuid, 1000u);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0640u);
    EXPECT_EQ(ds.msg_qnum, 2u);
    EXPECT_EQ(ds._msg_cbytes, 8u);
    EXPECT_EQ(ds.msg_qbytes, 2048u);
    EXPECT_EQ(ds.msg_lspid, curlwp->l_proc->p_pid);
    EXPECT_EQ(ds._msg_first, nullptr);
    EXPECT_EQ(ds._msg_last, nullptr);
}

TEST_F(SysvMsg, SetChangesOwnerModeAndLimit) {
    const int id = make(0600);
    struct msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    struct set_case {
        const char* what;
        bool root;
        uint32_t qbytes;
        int result;
        uint32_t after;
    } const cases[] = {
        {"lower the limit", false, 100, 0, 100},
        {"raise it without privilege", false, 200, EPERM, 100},
        {"raise it as root, capped", true, 100000, 0, 2048},
        {"zero", true, 0, EINVAL, 2048},
    };
    for (const set_case& c : cases) {
        if (c.root) as_root();
        ds.msg_qbytes = c.qbytes;
        EXPECT_EQ(msgctl(id, IPC_SET, &ds), c.result) << c.what;
        as_user();
        struct msqid_ds now{};
        ASSERT_EQ(msgctl(id, IPC_STAT, &now), 0);
        EXPECT_EQ(now.msg_qbytes, c.after) << c.what;
    }
    // Owner and mode move; the old owner keeps control only as creator.
    ds.msg_qbytes = 2048;
    ds.msg_perm.uid = 3000;
    ds.msg_perm.gid = 3001;
    ds.msg_perm.mode = 0644 | MSGQ_BUSY;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    struct msqid_ds now{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &now), 0);
    EXPECT_EQ(now.msg_perm.uid, 3000u);
    EXPECT_EQ(now.msg_perm.gid, 3001u);
    EXPECT_EQ(now.msg_perm.cuid, 1000u);
    EXPECT_EQ(now.msg_perm.mode, 0644u);  // state bits are not the user's to set
    EXPECT_EQ(msgctl(id, IPC_SET, &now), 0);
    kauth_cred_t stranger = kauth_test::cred_of(2000);
    curlwp->l_cred = stranger;
    EXPECT_EQ(msgctl(id, IPC_SET, &now), EPERM);
    EXPECT_EQ(msgctl(id, IPC_STAT, &now), 0);  // 0644 lets others read
    as_user();
    kauth_cred_free(stranger);
}

// A fault copying in leaves no resource taken; a fault copying out loses
// the message (kept so: the receive has already taken it off the queue).
TEST_F(SysvMsg, CopyFaults) {
    const int id = make();
    const int free_before = nfree_msgmaps;
    struct sys_msgsnd_args s{};
    SCARG(&s, msqid) = id;
    SCARG(&s, msgp) = reinterpret_cast<const void*>(uintptr_t{16});
    SCARG(&s, msgsz) = 20;
    SCARG(&s, msgflg) = IPC_NOWAIT;
    register_t rv = 0;
    EXPECT_EQ(sys_msgsnd(curlwp, &s, &rv), EFAULT);
    EXPECT_EQ(nfree_msgmaps, free_before);
    // Every header is still there: as many sends as headers succeed.
    for (int i = 0; i < msginfo.msg_headers; i++)
        ASSERT_EQ(msgsnd(id, 1, "hdr"), 0) << i;
    for (int i = 0; i < msginfo.msg_headers; i++)
        ASSERT_EQ(msgrcv(id, 8, 0).error, 0) << i;

    ASSERT_EQ(msgsnd(id, 9, "lost"), 0);
    struct sys_msgrcv_args r{};
    SCARG(&r, msqid) = id;
    SCARG(&r, msgp) = reinterpret_cast<void*>(uintptr_t{16});
    SCARG(&r, msgsz) = 8;
    SCARG(&r, msgflg) = IPC_NOWAIT;
    EXPECT_EQ(sys_msgrcv(curlwp, &r, &rv), EFAULT);
    EXPECT_EQ(msgrcv(id, 8, 0).error, ENOMSG);
    EXPECT_EQ(nfree_msgmaps, free_before);
}

struct queued {
    int32_t type;
    std::string text;
};

TEST_F(SysvMsg, ResizeKeepsEveryMessageInOrder) {
    std::vector<int> ids;
    for (int i = 0; i < 4; i++)
        ids.push_back(make());
    ASSERT_EQ(msgctl(ids[1], IPC_RMID, nullptr), 0);
    ASSERT_EQ(msgctl(ids[2], IPC_RMID, nullptr), 0);
    const std::vector<queued> q0 = {{5, "first"}, {2, ""}, {9, std::string(30, 'q')}, {5, "fourth!!"}};
    const std::vector<queued> q3 = {{1, std::string(100, 'z')}, {1, "x"}};
    for (const queued& m : q0)
        ASSERT_EQ(msgsnd(ids[0], m.type, m.text), 0);
    for (const queued& m : q3)
        ASSERT_EQ(msgsnd(ids[3], m.type, m.text), 0);
    const int used = msginfo.msgseg - nfree_msgmaps;

    struct resize_case {
        int queues, segments;
    } const cases[] = {{60, 2048}, {5, 2048}, {5, 100}, {4, used}, {40, 4096}};
    for (const resize_case& c : cases) {
        ASSERT_EQ(msgrealloc(c.queues, c.segments), 0) << c.queues << "/" << c.segments;
        EXPECT_EQ(msginfo.msgmni, c.queues);
        EXPECT_EQ(msginfo.msgseg, c.segments);
        EXPECT_EQ(msginfo.max_msg_size, 8 * c.segments);
        EXPECT_EQ(msginfo.msgseg - nfree_msgmaps, used);
        struct msqid_ds ds{};
        ASSERT_EQ(msgctl(ids[0], IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_qnum, q0.size());
        EXPECT_EQ(msgctl(ids[1], IPC_STAT, &ds), EINVAL) << "a removed queue's id stays stale";
    }
    for (const queued& m : q0) {
        const received r = msgrcv(ids[0], 64, 0);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.type, m.type);
        EXPECT_EQ(r.text, m.text);
    }
    for (const queued& m : q3) {
        const received r = msgrcv(ids[3], 128, 0);
        EXPECT_EQ(r.type, m.type);
        EXPECT_EQ(r.text, m.text);
    }
}

TEST_F(SysvMsg, ResizeRefusesWhatWouldNotFit) {
    std::vector<int> ids;
    for (int i = 0; i < 4; i++)
        ids.push_back(make());
    ASSERT_EQ(msgsnd(ids[3], 1, std::string(40, 'm')), 0);  // 5 segments
    struct refuse_case {
        int queues, segments, result;
    } const cases[] = {
        {3, 2048, EBUSY},  // the queue at index 3 would be cut off
        {4, 4, EBUSY},     // fewer segments than in use
        {0, 2048, EINVAL},
        {40, 0, EINVAL},
        {40, 32768, EINVAL},  // beyond what a segment index can name
    };
    for (const refuse_case& c : cases) {
        EXPECT_EQ(msgrealloc(c.queues, c.segments), c.result) << c.queues << "/" << c.segments;
        EXPECT_EQ(msginfo.msgmni, 40);
        EXPECT_EQ(msginfo.msgseg, 2048);
    }
    EXPECT_EQ(msgrealloc(4, 5), 0);
    EXPECT_EQ(msgrcv(ids[3], 64, 0).text, std::string(40, 'm'));
}

// A message that could never fit in the pool is refused instead of
// waiting for ever.
TEST_F(SysvMsg, MessageLargerThanThePoolIsEinval) {
    const int id = make();
    ASSERT_EQ(msgrealloc(40, 10), 0);
    EXPECT_EQ(msgsnd(id, 1, std::string(81, 'p'), 0), EINVAL);
    EXPECT_EQ(msgsnd(id, 1, std::string(80, 'p'), 0), 0);
}

// ---- Sleepers.

struct sleeper {
    kauth_cred_t cred;
    int id;
    long type;
    int send;  // 0: receive; otherwise send a message of this size
    int error = -1;
    std::string text;
};

void sleeper_main(void* arg) {
    auto* s = static_cast<sleeper*>(arg);
    curlwp->l_cred = s->cred;
    if (s->send != 0) {
        s->error = msgsnd(s->id, 1, std::string(static_cast<size_t>(s->send), 's'), 0);
    } else {
        const received r = msgrcv(s->id, 64, s->type, 0);
        s->error = r.error;
        s->text = r.text;
    }
    host::trace.push_back(s->send != 0 ? "sender returned" : "receiver returned");
}

TEST_F(SysvMsg, RemovalWakesBlockedReceiversAndSendersWithEidrm) {
    const int id = make();
    ASSERT_EQ(msgsnd(id, 1, std::string(1500, 'f')), 0);
    sleeper rcv{user_, id, 5, 0, -1, {}};
    sleeper snd{user_, id, 0, 1000, -1, {}};
    host::trace.clear();
    host::thread_start("receiver", sleeper_main, &rcv, 100);
    host::thread_start("sender", sleeper_main, &snd, 100);
    host::run_ready();
    EXPECT_TRUE(host::trace.empty());
    EXPECT_EQ(msg_waiters, 2);
    ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
    host::run_all();
    EXPECT_EQ(rcv.error, EIDRM);
    EXPECT_EQ(snd.error, EIDRM);
    // The slot is free again once the sender has let go of it.
    int again = -1;
    ASSERT_EQ(msgget(IPC_PRIVATE, IPC_CREAT | 0600, &again), 0);
    EXPECT_EQ(ipc_index(again), ipc_index(id));
}

TEST_F(SysvMsg, ReceiverWaitsForItsType) {
    const int id = make();
    sleeper rcv{user_, id, 5, 0, -1, {}};
    host::trace.clear();
    host::thread_start("receiver", sleeper_main, &rcv, 100);
    host::run_ready();
    ASSERT_EQ(msgsnd(id, 3, "not yet"), 0);
    host::run_ready();
    EXPECT_TRUE(host::trace.empty());
    ASSERT_EQ(msgsnd(id, 5, "yours"), 0);
    host::run_all();
    EXPECT_EQ(rcv.error, 0);
    EXPECT_EQ(rcv.text, "yours");
    EXPECT_EQ(msgrcv(id, 16, 0).text, "not yet");
}

// A resize wakes the sleepers, waits until none is left on the old table,
// and the sleepers go back to sleep on the new one.
TEST_F(SysvMsg, ResizeWithSleepersCarriesThemOver) {
    const int id = make();
    ASSERT_EQ(msgsnd(id, 1, std::string(2000, 'f')), 0);
    sleeper rcv{user_, id, 5, 0, -1, {}};
    sleeper snd{user_, id, 0, 100, -1, {}};
    host::trace.clear();
    host::thread_start("receiver", sleeper_main, &rcv, 100);
    host::thread_start("sender", sleeper_main, &snd, 100);
    host::run_ready();
    ASSERT_EQ(msg_waiters, 2);
    ASSERT_EQ(msgrealloc(50, 1000), 0);
    host::run_ready();
    EXPECT_TRUE(host::trace.empty());
    EXPECT_EQ(msg_waiters, 2);
    EXPECT_EQ(msginfo.msgmni, 50);
    ASSERT_EQ(msgsnd(id, 5, "after"), EAGAIN);  // the sender's claim comes first
    EXPECT_EQ(msgrcv(id, 2048, 1).text, std::string(2000, 'f'));
    host::run_ready();
    EXPECT_EQ(snd.error, 0);
    ASSERT_EQ(msgsnd(id, 5, "after"), 0);
    host::run_all();
    EXPECT_EQ(rcv.error, 0);
    EXPECT_EQ(rcv.text, "after");
}

}  // namespace

// ---- The kern.ipc nodes through __sysctl.

namespace {

class SysvMsgNodes : public MsgTest {
protected:
    void SetUp() override {
        MsgTest::SetUp();
        sysctl_basenode_init();
        msginit();  // again: now that kern exists its nodes are made
    }
};

TEST_F(SysvMsgNodes, InfoAndTunablesAreReachable) {
    size_t len = 0;
    EXPECT_EQ(sysctl({1, KERN_SYSVIPC, KERN_SYSVIPC_INFO, KERN_SYSVIPC_MSG_INFO}, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 24u + 96u * 40u);
    uint8_t hdr[24];
    len = sizeof hdr;
    EXPECT_EQ(sysctl({1, KERN_SYSVIPC, KERN_SYSVIPC_INFO, KERN_SYSVIPC_MSG_INFO}, hdr, &len, nullptr, 0), ENOMEM);
    EXPECT_EQ(len, 24u);

    const int mni = ipc_node("msgmni"), seg = ipc_node("msgseg");
    ASSERT_GE(mni, 0);
    ASSERT_GE(seg, 0);
    const int id = make();
    ASSERT_EQ(msgsnd(id, 6, "kept"), 0);
    struct write_case {
        const char* what;
        bool root;
        int node, value, result, msgmni, msgseg;
    } const cases[] = {
        {"an ordinary user", false, mni, 60, EPERM, 40, 2048},
        {"below 1", true, mni, 0, EINVAL, 40, 2048},
        {"more queues", true, mni, 60, 0, 60, 2048},
        {"fewer segments", true, seg, 512, 0, 60, 512},
        {"segments past a 16-bit index", true, seg, 40000, EINVAL, 60, 512},
    };
    for (const write_case& c : cases) {
        if (c.root) as_root();
        EXPECT_EQ(sysctl({1, KERN_SYSVIPC, c.node}, nullptr, nullptr, &c.value, sizeof c.value), c.result) << c.what;
        as_user();
        int v = -1;
        len = sizeof v;
        EXPECT_EQ(sysctl({1, KERN_SYSVIPC, mni}, &v, &len, nullptr, 0), 0);
        EXPECT_EQ(v, c.msgmni) << c.what;
        EXPECT_EQ(msginfo.msgseg, c.msgseg) << c.what;
    }
    EXPECT_EQ(msgrcv(id, 8, 0).text, "kept");
}

}  // namespace
