// The sorvik32 System V and POSIX semaphore calls over the real tables,
// their records read back byte by byte at the offsets a program of the
// older convention uses.

// The sorvik32 records first: the kernel's signal header renames fields.
#include "compat/sorvik32/sorvik32_ipc.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "compat/sorvik32/tests/sorvik32_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <machine/cpu.h>
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysv_test_support.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sem.h"
#include "sys/shm.h"
#include "sys/syscallargs_sysvsem.h"
#include "sys/sysctl.h"
#include "sys/time.h"

namespace {

using s32test::get16;
using s32test::get32;
using s32test::get64;
using s32test::put16;
using s32test::put32;
using s32test::uaddr;

constexpr int64_t kAfter2038 = 0x80000005LL;

// The control calls' records: slots written as a program passes them.
template <typename A>
int call3(int (*fn)(struct lwp*, const A*, register_t*), int id, int cmd, uint32_t buf) {
    A a{};
    static_assert(sizeof a == 3 * sizeof(register_t));
    auto* w = reinterpret_cast<register_t*>(&a);
    w[0] = id, w[1] = cmd, w[2] = buf;
    register_t rv[2] = {};
    return fn(curlwp, &a, rv);
}
template <typename A>
int call4(int (*fn)(struct lwp*, const A*, register_t*), int id, int num, int cmd, uint32_t arg,
          register_t* rv = nullptr) {
    A a{};
    static_assert(sizeof a == 4 * sizeof(register_t));
    auto* w = reinterpret_cast<register_t*>(&a);
    w[0] = id, w[1] = num, w[2] = cmd, w[3] = arg;
    register_t r[2] = {};
    return fn(curlwp, &a, rv != nullptr ? rv : r);
}

class ipc : public ::testing::Test {
public:
    kmutex_t plock{};
    struct proc p1{};
    struct proc* saved_proc = nullptr;
    kauth_test::actor who;
    time_t saved_time = 0;
    std::vector<int> sems, shms, msgs;
    s32test::user_page mem;

    void SetUp() override {
        kauth_test::models_up();
        sysctl_basenode_init();
        static bool once = false;
        if (!once) {
            seminit();
            shminit();
            once = true;
        }
        sysv_test::msg_up();
        mutex_init(&plock, MUTEX_DEFAULT, SPL_NONE);
        p1.p_lock = &plock;
        p1.p_pid = 611;
        saved_proc = curlwp->l_proc;
        curlwp->l_proc = &p1;
        who.set(kauth_test::kUser);
        saved_time = time_second;
    }
    void TearDown() override {
        register_t rv[2];
        for (int id : sems) (void)semctl1(curlwp, id, 0, IPC_RMID, nullptr, rv);
        for (int id : shms) (void)shmctl1(curlwp, id, IPC_RMID, nullptr);
        for (int id : msgs) (void)msgctl1(curlwp, id, IPC_RMID, nullptr);
        semexit(&p1, nullptr);
        time_second = saved_time;
        curlwp->l_proc = saved_proc;
    }
    int semget(int n) {
        struct sys_semget_args a{};
        SCARG(&a, key) = IPC_PRIVATE;
        SCARG(&a, nsems) = n;
        SCARG(&a, semflg) = IPC_CREAT | 0600;
        register_t rv = -1;
        EXPECT_EQ(sys_semget(curlwp, &a, &rv), 0);
        sems.push_back(static_cast<int>(rv));
        return static_cast<int>(rv);
    }
    int shmget(size_t size) {
        struct sys_shmget_args a{};
        SCARG(&a, key) = IPC_PRIVATE;
        SCARG(&a, size) = size;
        SCARG(&a, shmflg) = IPC_CREAT | 0600;
        register_t rv = -1;
        EXPECT_EQ(sys_shmget(curlwp, &a, &rv), 0);
        shms.push_back(static_cast<int>(rv));
        return static_cast<int>(rv);
    }
    int msgget() {
        int id = -1;
        EXPECT_EQ(sysv_test::msgget(IPC_PRIVATE, IPC_CREAT | 0600, &id), 0);
        msgs.push_back(id);
        return id;
    }
    // semctl's record goes through the union word the fourth slot names.
    uint32_t word_for(uint8_t* rec) {
        uint8_t* w = mem.at(4);
        put32(w, uaddr(rec));
        return uaddr(w);
    }
};

enum kind { SEM, SHM, MSG };
struct form {
    const char* what;
    kind k;
    size_t size;
    bool ids16;  // release 1.4: 16-bit ids, mode at 8
    // (id, command, record address) through the sorvik32 wrapper
    std::function<int(ipc*, int, int, uint8_t*)> call;
};

const form kForms[] = {
    {"semctl", SEM, 52, false,
     [](ipc* t, int id, int cmd, uint8_t* r) {
         return call4(sorvik32_____semctl50, id, 0, cmd, t->word_for(r));
     }},
    {"semctl13", SEM, 44, false,
     [](ipc* t, int id, int cmd, uint8_t* r) {
         return call4(compat_50_sorvik32___semctl14, id, 0, cmd, t->word_for(r));
     }},
    {"semctl14", SEM, 64, true,
     [](ipc* t, int id, int cmd, uint8_t* r) {
         return call4(compat_14_sorvik32___semctl, id, 0, cmd, t->word_for(r));
     }},
    {"shmctl", SHM, 72, false,
     [](ipc*, int id, int cmd, uint8_t* r) { return call3(sorvik32___shmctl50, id, cmd, uaddr(r)); }},
    {"shmctl13", SHM, 60, false,
     [](ipc*, int id, int cmd, uint8_t* r) { return call3(compat_50_sorvik32___shmctl13, id, cmd, uaddr(r)); }},
    {"shmctl14", SHM, 48, true,
     [](ipc*, int id, int cmd, uint8_t* r) { return call3(compat_14_sorvik32_shmctl, id, cmd, uaddr(r)); }},
    {"msgctl", MSG, 80, false,
     [](ipc*, int id, int cmd, uint8_t* r) { return call3(sorvik32___msgctl50, id, cmd, uaddr(r)); }},
    {"msgctl13", MSG, 68, false,
     [](ipc*, int id, int cmd, uint8_t* r) { return call3(compat_50_sorvik32___msgctl13, id, cmd, uaddr(r)); }},
    {"msgctl14", MSG, 84, true,
     [](ipc*, int id, int cmd, uint8_t* r) { return call3(compat_14_sorvik32_msgctl, id, cmd, uaddr(r)); }},
};

struct ipc_perm native_perm(kind k, int id) {
    register_t rv[2];
    switch (k) {
    case SEM: {
        struct semid_ds ds = {};
        EXPECT_EQ(semctl1(curlwp, id, 0, IPC_STAT, &ds, rv), 0);
        return ds.sem_perm;
    }
    case SHM: {
        struct shmid_ds ds = {};
        EXPECT_EQ(shmctl1(curlwp, id, IPC_STAT, &ds), 0);
        return ds.shm_perm;
    }
    default: {
        struct msqid_ds ds = {};
        EXPECT_EQ(msgctl1(curlwp, id, IPC_STAT, &ds), 0);
        return ds.msg_perm;
    }
    }
}

// A program's set record has the creator ids first; a set request must
// change the owner and leave the creator, in every form.  The status
// comes back in the same order, and its bytes past the record stay.
TEST_F(ipc, SetChangesOwnerNotCreator) {
    for (const form& f : kForms) {
        SCOPED_TRACE(f.what);
        const int id = f.k == SEM ? semget(2) : f.k == SHM ? shmget(4096) : msgget();
        ASSERT_GE(id, 0);
        const size_t cuid = 0, uid = f.ids16 ? 4 : 8, mode = f.ids16 ? 8 : 16;
        auto get_id = [&](const uint8_t* r, size_t at) { return f.ids16 ? get16(r + at) : get32(r + at); };
        uint8_t* r = mem.at(f.size + 4);
        ASSERT_EQ(f.call(this, id, IPC_STAT, r), 0);
        EXPECT_EQ(get_id(r, cuid), kauth_test::kUser);
        EXPECT_EQ(get_id(r, uid), kauth_test::kUser);
        EXPECT_EQ(get32(r + f.size), 0xeeeeeeeeu) << "written past the record";

        if (f.ids16) {
            put16(r + cuid, 777), put16(r + uid, 4242), put16(r + mode, 0640);
        } else {
            put32(r + cuid, 777), put32(r + uid, 4242), put32(r + mode, 0640);
        }
        ASSERT_EQ(f.call(this, id, IPC_SET, r), 0);
        const struct ipc_perm p = native_perm(f.k, id);
        EXPECT_EQ(p.uid, 4242u);
        EXPECT_EQ(p.cuid, kauth_test::kUser);
        EXPECT_EQ(p.mode & 0777, 0640u);

        memset(r, 0xee, f.size);
        ASSERT_EQ(f.call(this, id, IPC_STAT, r), 0);
        EXPECT_EQ(get_id(r, uid), 4242u);
        EXPECT_EQ(get_id(r, cuid), kauth_test::kUser);
    }
}

// A status record is zeroed before it is filled: nothing of the 0xee the
// program left survives in its private words, spares or gaps.
TEST_F(ipc, StatusLeavesNoStaleBytes) {
    struct {
        size_t form;
        std::vector<size_t> zero;  // offsets of 32-bit words the kernel never fills
    } cases[] = {
        {0, {48}},                   // semid_ds: the internal pointer
        {1, {40}},                   // semid_ds13
        {2, {16, 32, 44, 48, 60}},   // semid_ds14: base, spares
        {3, {68}},                   // shmid_ds
        {6, {68, 72}},               // msqid_ds: queue pointers
        {8, {16, 20, 24, 48, 56, 64, 68, 80}},  // msqid_ds14
    };
    for (const auto& c : cases) {
        const form& f = kForms[c.form];
        SCOPED_TRACE(f.what);
        const int id = f.k == SEM ? semget(1) : f.k == SHM ? shmget(4096) : msgget();
        uint8_t* r = mem.at(f.size);
        ASSERT_EQ(f.call(this, id, IPC_STAT, r), 0);
        for (size_t at : c.zero) EXPECT_EQ(get32(r + at), 0u) << "offset " << at;
        if (!f.ids16) {
            EXPECT_EQ(get16(r + 22), 0u) << "the permission block's pad";
        }
    }
}

// Times past 2038: current semaphore and queue records carry them whole,
// the segment record its low word sign-extended, release 5.0 the low word.
TEST_F(ipc, TimesPast2038) {
    time_second = kAfter2038;
    const int sem = semget(1), shm = shmget(4096), msg = msgget();
    register_t rv[2];
    struct semid_ds sds = {};
    ASSERT_EQ(semctl1(curlwp, sem, 0, IPC_STAT, &sds, rv), 0);
    ASSERT_EQ(semctl1(curlwp, sem, 0, IPC_SET, &sds, rv), 0);
    struct shmid_ds hds = {};
    ASSERT_EQ(shmctl1(curlwp, shm, IPC_STAT, &hds), 0);
    ASSERT_EQ(shmctl1(curlwp, shm, IPC_SET, &hds), 0);
    struct msqid_ds mds = {};
    ASSERT_EQ(msgctl1(curlwp, msg, IPC_STAT, &mds), 0);
    ASSERT_EQ(msgctl1(curlwp, msg, IPC_SET, &mds), 0);

    const struct {
        size_t form;
        int id;
        size_t at;
        bool wide;
        uint64_t want;
    } cases[] = {
        {0, sem, 40, true, 0x80000005u},
        {1, sem, 36, false, 0x80000005u},
        {2, sem, 36, true, 0x80000005u},
        {3, shm, 60, true, 0xffffffff80000005u},
        {4, shm, 52, false, 0x80000005u},
        {5, shm, 40, false, 0x80000005u},
        {6, msg, 60, true, 0x80000005u},
        {7, msg, 52, false, 0x80000005u},
        {8, msg, 60, false, 0x80000005u},
    };
    for (const auto& c : cases) {
        const form& f = kForms[c.form];
        SCOPED_TRACE(f.what);
        uint8_t* r = mem.at(f.size);
        ASSERT_EQ(f.call(this, c.id, IPC_STAT, r), 0);
        EXPECT_EQ(c.wide ? get64(r + c.at) : get32(r + c.at), c.want);
    }
}

// The argument word: value commands read it, get-value needs none, a
// faulting word or record is EFAULT, a native error passes unchanged.
TEST_F(ipc, SemctlArgumentWordAndErrors) {
    const int id = semget(2);
    uint8_t* w = mem.at(4);
    put32(w, 77);
    ASSERT_EQ(call4(sorvik32_____semctl50, id, 1, SETVAL, uaddr(w)), 0);
    register_t rv[2] = {-1, -1};
    ASSERT_EQ(call4(sorvik32_____semctl50, id, 1, GETVAL, 0, rv), 0);
    EXPECT_EQ(rv[0], 77);

    auto* vals = mem.at(8);
    put16(vals, 5), put16(vals + 2, 6);
    put32(w, uaddr(vals));
    ASSERT_EQ(call4(compat_50_sorvik32___semctl14, id, 0, SETALL, uaddr(w)), 0);
    ASSERT_EQ(call4(compat_14_sorvik32___semctl, id, 1, GETVAL, 0, rv), 0);
    EXPECT_EQ(rv[0], 6);

    EXPECT_EQ(call4(sorvik32_____semctl50, id, 0, SETVAL, s32test::kBadAddr), EFAULT);
    put32(w, s32test::kBadAddr);
    EXPECT_EQ(call4(sorvik32_____semctl50, id, 0, IPC_SET, uaddr(w)), EFAULT);
    EXPECT_EQ(call4(sorvik32_____semctl50, id, 0, IPC_STAT, uaddr(w)), EFAULT);
    EXPECT_EQ(call3(sorvik32___shmctl50, shmget(4096), IPC_STAT, s32test::kBadAddr), EFAULT);
    EXPECT_EQ(call3(sorvik32___msgctl50, msgget(), IPC_SET, s32test::kBadAddr), EFAULT);
    EXPECT_EQ(call4(sorvik32_____semctl50, id + 4096, 0, GETVAL, 0), EINVAL);
    EXPECT_EQ(call3(sorvik32___msgctl50, -1, IPC_STAT, uaddr(w)), EINVAL);
}

// Messages carry a 32-bit type ahead of the text, both ways.
TEST_F(ipc, MessageTypeIsFourBytes) {
    const int id = msgget();
    uint8_t* m = mem.at(16);
    put32(m, 7);
    memcpy(m + 4, "hello", 5);
    struct sorvik32_msgsnd_args s{};
    SCARG32(&s, msqid) = id;
    SCARG32(&s, msgp) = uaddr(m);
    SCARG32(&s, msgsz) = 5;
    SCARG32(&s, msgflg) = IPC_NOWAIT;
    register_t rv[2] = {};
    ASSERT_EQ(sorvik32_msgsnd(curlwp, &s, rv), 0);

    uint8_t* out = mem.at(16);
    struct sorvik32_msgrcv_args r{};
    SCARG32(&r, msqid) = id;
    SCARG32(&r, msgp) = uaddr(out);
    SCARG32(&r, msgsz) = 8;
    SCARG32(&r, msgtyp) = 0;
    SCARG32(&r, msgflg) = IPC_NOWAIT;
    ASSERT_EQ(sorvik32_msgrcv(curlwp, &r, rv), 0);
    EXPECT_EQ(rv[0], 5);
    EXPECT_EQ(get32(out), 7u);
    EXPECT_EQ(memcmp(out + 4, "hello", 5), 0);
    EXPECT_EQ(out[9], 0xee);
}

}  // namespace
