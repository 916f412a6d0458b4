// The System V access check with its listener, and the table export of
// kern.ipc.sysvipc_info read back byte by byte.

#include <gtest/gtest.h>

#include <vector>

#include "kern/tests/sysv_test_support.h"

using namespace sysv_test;

namespace {

// A caller: effective ids and supplementary groups.
struct who {
    uid_t euid;
    gid_t egid;
    std::vector<gid_t> groups;
};

// The credential starts as the one for euid, then takes the row's own group ids. The caller owns
// the result and must give it back with kauth_cred_free. A failed setgroups is only recorded, so a
// credential is returned even then.
kauth_cred_t cred_for(const who& w) {
    kauth_cred_t c = kauth_test::cred_of(w.euid);
    kauth_cred_setegid(c, w.egid);
    EXPECT_EQ(kauth_cred_setgroups(c, w.groups.data(), w.groups.size(), w.euid, UIO_SYSSPACE), 0);
    return c;
}

// Owner 100/group 20, creator 101/group 21.
struct ipc_perm perm_with(mode_t mode) {
    // Zeroes the fields not set below. Owner and creator have different ids, so a row can match
    // one without the other.
    struct ipc_perm p{};
    p.uid = 100;
    p.gid = 20;
    p.cuid = 101;
    p.cgid = 21;
    p.mode = mode;
    return p;
}

// One row: the caller, the object's mode, the access asked for and the expected error. The text
// names the row when it fails.
struct perm_case {
    const char* what;
    who caller;
    mode_t mode;
    int want;
    int result;
};

// One class is picked for a caller, owner or creator first, then group, then other, and only its
// bits count. With mode 0066, uid 100 falls in the owner class, whose digit is 0, so the read
// fails although gid 20 also matches a group digit of 6. Supplementary groups count like the egid:
// 300 with {21} writes through 0020. Control ignores the mode, as 0777 still gives EPERM to a
// stranger.
const perm_case perm_cases[] = {
    {"owner reads 0600", {100, 50, {}}, 0600, IPC_READ, 0},
    {"owner writes 0400", {100, 50, {}}, 0400, IPC_WRITE, EACCES},
    {"creator reads and writes 0600", {101, 50, {}}, 0600, IPC_READ | IPC_WRITE, 0},
    {"owner's class decides even when others may", {100, 20, {}}, 0066, IPC_READ, EACCES},
    {"owner controls", {100, 50, {}}, 0, IPC_ADMIN, 0},
    {"creator controls", {101, 50, {}}, 0, IPC_ADMIN, 0},
    {"other's control is EPERM", {300, 20, {20}}, 0777, IPC_ADMIN, EPERM},
    {"group member reads 0640", {300, 50, {20}}, 0640, IPC_READ, 0},
    {"group member writes 0640", {300, 50, {20}}, 0640, IPC_WRITE, EACCES},
    {"creator's group by egid", {300, 21, {}}, 0040, IPC_READ, 0},
    {"member of the creator's group", {300, 50, {21}}, 0020, IPC_WRITE, 0},
    {"group class even when other may", {300, 20, {}}, 0006, IPC_READ, EACCES},
    {"other reads 0644", {300, 50, {}}, 0644, IPC_READ, 0},
    {"other writes 0644", {300, 50, {}}, 0644, IPC_WRITE, EACCES},
    {"other reads and writes 0666", {300, 50, {}}, 0666, IPC_READ | IPC_WRITE, 0},
    {"other with no bits asked", {300, 50, {}}, 0, 0, 0},
    {"root bypasses the bits", {0, 0, {}}, 0, IPC_READ | IPC_WRITE, 0},
    {"root controls", {0, 0, {}}, 0, IPC_ADMIN, 0},
};

TEST(SysvIpcperm, OwnerGroupOtherAndControl) {
    msg_up();
    for (const perm_case& c : perm_cases) {
        kauth_cred_t cred = cred_for(c.caller);
        struct ipc_perm p = perm_with(c.mode);
        // EXPECT rather than ASSERT, so a failing row still reaches the free below and the
        // remaining rows still run.
        EXPECT_EQ(ipcperm(cred, &p, c.want), c.result) << c.what;
        kauth_cred_free(cred);
    }
}

// The listener answers only its own action and request.
TEST(SysvIpcperm, ListenerDefersOnOtherRequests) {
    msg_up();
    kauth_cred_t cred = cred_for({100, 20, {}});
    struct ipc_perm p = perm_with(0600);
    // The wanted access travels as the pointer's value, not as the address of an integer.
    void* rd = reinterpret_cast<void*>(static_cast<intptr_t>(IPC_READ));
    auto req = [](int r) { return reinterpret_cast<void*>(static_cast<intptr_t>(r)); };
    // Uid 100 owns the object and 0600 lets it read, so this call is allowed. The two calls after
    // it keep the same credential and object and change one argument each, which shows that the
    // deferral comes from the request or the action alone.
    EXPECT_EQ(sysvipc_listener_cb(cred, KAUTH_SYSTEM_SYSVIPC, nullptr, req(KAUTH_REQ_SYSTEM_SYSVIPC_BYPASS), &p, rd,
                                  nullptr),
              KAUTH_RESULT_ALLOW);
    EXPECT_EQ(sysvipc_listener_cb(cred, KAUTH_SYSTEM_SYSVIPC, nullptr,
                                  req(KAUTH_REQ_SYSTEM_SYSVIPC_MSGQ_OVERSIZE), &p, rd, nullptr),
              KAUTH_RESULT_DEFER);
    EXPECT_EQ(sysvipc_listener_cb(cred, KAUTH_SYSTEM_SEMAPHORE, nullptr, req(KAUTH_REQ_SYSTEM_SYSVIPC_BYPASS), &p,
                                  rd, nullptr),
              KAUTH_RESULT_DEFER);
    kauth_cred_free(cred);
}

// A facility set up before the system scope existed has no listener yet;
// the first check registers it, so owners are not refused.
TEST(SysvIpcperm, ListenerMissingAtSetUpIsRegisteredLater) {
    msg_up();
    // Unregister before clearing the pointer, which is the only handle on the listener here. The
    // null then stands for a set-up that came too early.
    kauth_unlisten_scope(sysvipc_listener);
    sysvipc_listener = nullptr;
    kauth_cred_t cred = cred_for({100, 20, {}});
    struct ipc_perm p = perm_with(0600);
    EXPECT_EQ(ipcperm(cred, &p, IPC_READ | IPC_WRITE), 0);
    EXPECT_NE(sysvipc_listener, nullptr);
    kauth_cred_free(cred);
}

using SysvInfo = MsgTest;

TEST_F(SysvInfo, NoBufferGivesTheSizeOfEveryRecord) {
    size_t len = 0;
    EXPECT_EQ(sysvipc_info(KERN_SYSVIPC_MSG_INFO, nullptr, &len), 0);
    // 24 bytes of header and 40 slots of 96 bytes make 3864. Slots without a queue are counted
    // too.
    EXPECT_EQ(len, 24u + 96u * 40u);
}

// Short buffers: below the header nothing, at the header the header only,
// and whole records only; each short answer is ENOMEM.
TEST_F(SysvInfo, ShortBuffersGiveWholeRecordsAndEnomem) {
    // The length passed in and the length expected back. In the third row 215 bytes hold the
    // header and one record, and the 95 left over are one short of a second, so 120 comes back.
    struct len_case {
        size_t given, filled;
        int result;
    } const cases[] = {
        {23, 0, ENOMEM},
        {24, 24, ENOMEM},
        {24 + 96 + 95, 24 + 96, ENOMEM},
        {24 + 96 * 40, 24 + 96 * 40, 0},
        {24 + 96 * 40 + 500, 24 + 96 * 40, 0},
    };
    for (const len_case& c : cases) {
        // Eight spare bytes keep b[c.filled] inside the vector even when the answer fills the
        // whole given length.
        std::vector<uint8_t> b(c.given + 8, 0xaa);
        size_t len = c.given;
        EXPECT_EQ(sysvipc_info(KERN_SYSVIPC_MSG_INFO, b.data(), &len), c.result) << c.given;
        EXPECT_EQ(len, c.filled) << c.given;
        // Below 24 no header was written, and the fields would only show the 0xaa fill.
        if (c.filled >= 24) {
            // The largest message is the whole pool: 2048 segments of 8 bytes.
            EXPECT_EQ(get32(&b[0]), 16384u);  // max_msg_size
            EXPECT_EQ(get32(&b[4]), 40u);     // msgmni
            EXPECT_EQ(get32(&b[8]), 2048u);   // queue_bytes
            EXPECT_EQ(get32(&b[12]), 40u);    // msg_headers
            EXPECT_EQ(get32(&b[16]), 8u);     // msgssz
            EXPECT_EQ(get32(&b[20]), 2048u);  // msgseg
        }
        EXPECT_EQ(b[c.filled], 0xaa) << "written past the length, " << c.given;
    }
}

TEST_F(SysvInfo, RecordsCarryTheQueuesAtTheirOffsets) {
    const int a = make(0640, 0x1234);
    // The key field in the record is 64 bits wide, so -7 must arrive as 0xfffffffffffffff9.
    const int b = make(0600, -7);
    // Texts of 5 and 3 bytes give the 2 messages and 8 bytes checked below; the type is not
    // counted. Nothing is received, so the fields at 60 and 72 stay 0.
    ASSERT_EQ(msgsnd(b, 5, "hello"), 0);
    ASSERT_EQ(msgsnd(b, 6, "abc"), 0);
    size_t len = 24 + 96 * 40;
    std::vector<uint8_t> buf(len);
    ASSERT_EQ(sysvipc_info(KERN_SYSVIPC_MSG_INFO, buf.data(), &len), 0);
    // An id also carries a sequence number, so the record is found by its index part: index 1
    // starts at byte 120.
    const uint8_t* ra = &buf[24 + 96 * ipc_index(a)];
    const uint8_t* rb = &buf[24 + 96 * ipc_index(b)];
    EXPECT_EQ(get64(ra + 0), 0x1234u);
    EXPECT_EQ(get64(rb + 0), static_cast<uint64_t>(int64_t{-7}));  // sign-extended
    EXPECT_EQ(get32(ra + 8), 1000u);                                // uid
    EXPECT_EQ(get32(ra + 12), 1000u);                               // gid
    EXPECT_EQ(get32(ra + 16), 1000u);                               // cuid
    EXPECT_EQ(get32(ra + 20), 1000u);                               // cgid
    EXPECT_EQ(get32(ra + 24), 0640u);                               // mode
    EXPECT_EQ(ra[28] | ra[29] << 8, static_cast<int>(ipc_seq(a)));  // sequence
    EXPECT_EQ(get64(rb + 32), 2u);                                  // messages
    EXPECT_EQ(get64(rb + 40), 2048u);                               // byte limit
    EXPECT_EQ(get64(rb + 48), 8u);                                  // bytes queued
    EXPECT_EQ(get32(rb + 56), static_cast<uint32_t>(curlwp->l_proc->p_pid));
    EXPECT_EQ(get32(rb + 60), 0u);
    EXPECT_EQ(static_cast<int64_t>(get64(rb + 64)), static_cast<int64_t>(time_second));
    EXPECT_EQ(get64(rb + 72), 0u);
    for (int i = 88; i < 96; i++)
        EXPECT_EQ(rb[i], 0) << "padding byte " << i;
    // A free slot is exported too, with no byte limit.
    const uint8_t* rfree = &buf[24 + 96 * 39];
    // IPC_SET refuses a limit of 0, so a 0 here tells a free slot from a queue.
    EXPECT_EQ(get64(rfree + 40), 0u);
}

TEST_F(SysvInfo, OtherNamesAreEinval) {
    // The last two rows share a name and differ from the first two in length: a path of 2 or 0
    // components is refused as well.
    struct name_case {
        int name;
        u_int namelen;
    } const cases[] = {{7, 1}, {0, 1}, {4, 2}, {4, 0}};  // 1-3 are the old records' (compat)
    for (const name_case& c : cases) {
        size_t len = 0;
        EXPECT_EQ(sysvipc_info(c.name, nullptr, &len, c.namelen), EINVAL) << c.name << "/" << c.namelen;
    }
}

}  // namespace
