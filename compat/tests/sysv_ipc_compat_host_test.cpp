// The System V control calls of releases 1.4 and 5.0 over the real tables,
// and kern.ipc.sysvipc_info in the 5.0 layout, on the host.  Old records
// carry user pointers as 32-bit words, so what they point at lives in the
// low 4 GB of the host's address space.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include <machine/cpu.h>

#include "compat/common/sysv_ipc_compat.h"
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

using sysv_test::get32;
using sysv_test::get64;

// Maps zero-filled, page-granular memory for n objects of T without running a constructor, and
// returns null when the mapping fails. The caller releases it with munmap and has to give the size
// itself: 1024 uint32_t make the 4096 bytes unmapped at the end of the semaphore tests.
template <typename T>
T* low_alloc(size_t n = 1) {
    // MAP_32BIT is what lets the result survive a trip through a 32-bit word. An ordinary mapping
    // or a stack object on a 64-bit host may lie above 4 GB and would lose its high bits there.
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}
// Drops the upper half of the address, so it gives back a usable pointer just for memory in the
// low 4 GB, such as that from low_alloc.
uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Works byte by byte, so it can be pointed at padding words and arrays whatever their type. A
// length of zero counts as all zero.
bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

// Times an old record cannot hold: the low 32 bits are what it shows.
constexpr int64_t kAfter2038 = 0x80000005LL;
// The same 32 bits read as signed: 0x80000005 becomes -2147483643. kAfter2106 needs 33 bits, so
// its low word is 7 and the wrapped value looks like a small positive time.
constexpr int32_t kAfter2038Wrapped = static_cast<int32_t>(0x80000005u);
constexpr int64_t kAfter2106 = 0x100000007LL;

// Native records to old ones: ids and times keep their low bits, private
// words and spares are zero whatever the native record holds there.
TEST(ipc_records, NarrowingKeepsLowBitsAndZeroesPrivateWords) {
    // The ids and the mode are too large for 16 bits, so each shows its truncation: 70001 leaves
    // 4465, 65545 leaves 9, 0x12345 leaves 0x2345. The initialiser is positional and depends on
    // the field order of ipc_perm.
    struct ipc_perm perm = {70001, 65536 + 9, 0x12345, 3, 0x10000 | 0640, 0xbeef, 0, -5};
    struct shmid_ds shm = {};
    shm.shm_perm = perm;
    shm.shm_segsz = 8192;
    shm.shm_nattch = 0xffffffffu;
    shm.shm_atime = kAfter2038;
    shm.shm_dtime = kAfter2106;
    shm.shm_ctime = -1;
    // Any non-null address will do here. The field must hold something, or the zero expected in
    // the old record would prove nothing.
    shm._shm_internal = reinterpret_cast<struct uvm_object*>(&perm);
    struct shmid_ds14 o14;
    // The 0xee fill makes a field that the conversion forgets to write visible. Without it, a zero
    // in padding could be left over from the stack.
    memset(&o14, 0xee, sizeof o14);
    native_to_shmid_ds14(&shm, &o14);
    EXPECT_EQ(o14.shm_perm.uid, 70001 & 0xffff);
    EXPECT_EQ(o14.shm_perm.gid, 9);
    EXPECT_EQ(o14.shm_perm.cuid, 0x2345);
    EXPECT_EQ(o14.shm_perm.mode, 0640);  // the bits above 16 are dropped
    EXPECT_EQ(o14.shm_perm.seq, 0xbeef);
    EXPECT_EQ(o14.shm_perm.key, -5);
    // The 1.4 count is a signed 16-bit field, so 0xffffffff is cut to 0xffff and reads as -1. The
    // 5.0 record below keeps all 32 bits of the same count.
    EXPECT_EQ(o14.shm_nattch, -1);
    EXPECT_EQ(o14.shm_atime, kAfter2038Wrapped);
    EXPECT_EQ(o14.shm_dtime, 7);
    EXPECT_EQ(o14.shm_ctime, -1);
    EXPECT_EQ(o14.shm_internal, 0u);
    EXPECT_EQ(o14._pad, 0u);

    struct shmid_ds50 o50;
    memset(&o50, 0xee, sizeof o50);
    // The 5.0 layout has wide ids but still 32-bit times: uid 70001 comes through whole while the
    // change past 2038 still wraps.
    native_to_shmid_ds50(&shm, &o50);
    EXPECT_EQ(o50.shm_perm.uid, 70001u);
    EXPECT_EQ(o50.shm_nattch, 0xffffffffu);
    EXPECT_EQ(o50.shm_atime, kAfter2038Wrapped);
    EXPECT_EQ(o50.shm_internal, 0u);
    EXPECT_EQ(o50.shm_perm._pad, 0u);

    struct msqid_ds msq = {};
    msq.msg_perm = perm;
    msq.msg_qnum = 3;
    msq.msg_ctime = kAfter2038;
    msq.msg_stime = kAfter2106;
    msq._msg_first = reinterpret_cast<struct msg_header*>(&perm);
    // The byte count is treated as private like the queue pointers, so 77 has to come out as zero
    // in both old layouts.
    msq._msg_cbytes = 77;
    struct msqid_ds14 m14;
    memset(&m14, 0xee, sizeof m14);
    native_to_msqid_ds14(&msq, &m14);
    EXPECT_EQ(m14.msg_ctime, kAfter2038Wrapped);
    EXPECT_EQ(m14.msg_stime, 7);
    EXPECT_EQ(m14.msg_qnum, 3u);
    EXPECT_EQ(m14.msg_first, 0u);
    EXPECT_EQ(m14.msg_cbytes, 0u);
    // The pads are scalar fields, hence their addresses and a length of four bytes. They are
    // checked because old records are copied out whole, padding included.
    EXPECT_TRUE(all_zero(&m14.msg_pad1, 4) && all_zero(&m14.msg_pad2, 4) && all_zero(&m14.msg_pad3, 4));
    EXPECT_TRUE(all_zero(m14.msg_pad4, sizeof m14.msg_pad4));
    struct msqid_ds50 m50;
    memset(&m50, 0xee, sizeof m50);
    native_to_msqid_ds50(&msq, &m50);
    EXPECT_EQ(m50.msg_ctime, kAfter2038Wrapped);
    EXPECT_EQ(m50.msg_first, 0u);
    EXPECT_EQ(m50.msg_last, 0u);
    EXPECT_EQ(m50.msg_cbytes, 0u);

    struct semid_ds sem = {};
    sem.sem_perm = perm;
    sem.sem_nsems = 4;
    sem.sem_otime = kAfter2106;
    sem.sem_ctime = kAfter2038;
    sem._sem_base = reinterpret_cast<struct __sem*>(&perm);
    struct semid_ds14 s14;
    memset(&s14, 0xee, sizeof s14);
    native_to_semid_ds14(&sem, &s14);
    EXPECT_EQ(s14.sem_nsems, 4);
    EXPECT_EQ(s14.sem_otime, 7);
    EXPECT_EQ(s14.sem_ctime, kAfter2038Wrapped);
    EXPECT_EQ(s14.sem_base, 0u);
    EXPECT_EQ(s14._pad, 0u);
    EXPECT_TRUE(all_zero(&s14.sem_pad1, 4) && all_zero(&s14.sem_pad2, 4));
    EXPECT_TRUE(all_zero(s14.sem_pad3, sizeof s14.sem_pad3));
    struct semid_ds50 s50;
    memset(&s50, 0xee, sizeof s50);
    native_to_semid_ds50(&sem, &s50);
    EXPECT_EQ(s50.sem_ctime, kAfter2038Wrapped);
    EXPECT_EQ(s50.sem_base, 0u);
    EXPECT_EQ(s50._pad, 0u);
}

// Old records to native ones: 16-bit ids zero-extended, the 16-bit
// attach count and 32-bit times sign-extended, private words not read.
TEST(ipc_records, WideningExtendsIdsTimesAndCount) {
    struct shmid_ds14 o14;
    // All ones tells the two kinds of extension apart. A 16-bit id of 0xffff must become
    // 0x0000ffff, while the 16-bit attach count of 0xffff must become 0xffffffff.
    memset(&o14, 0xff, sizeof o14);
    o14.shm_perm.key = 42;
    o14.shm_segsz = 4096;
    o14.shm_atime = -2;
    o14.shm_ctime = 0x7fffffff;
    // Left uninitialised on purpose of the checks below: the conversion itself has to write each
    // field they read, the null private pointer among them.
    struct shmid_ds n;
    shmid_ds14_to_native(&o14, &n);
    EXPECT_EQ(n.shm_perm.uid, 0xffffu);
    EXPECT_EQ(n.shm_perm.gid, 0xffffu);
    EXPECT_EQ(n.shm_perm.cuid, 0xffffu);
    EXPECT_EQ(n.shm_perm.mode, 0xffffu);
    EXPECT_EQ(n.shm_perm.key, 42);
    EXPECT_EQ(n.shm_nattch, 0xffffffffu);
    EXPECT_EQ(n.shm_atime, -2);
    EXPECT_EQ(n.shm_ctime, 0x7fffffff);
    // The old word held 0xffffffff. A null here shows that a value supplied by the caller does not
    // turn into a kernel pointer.
    EXPECT_EQ(n._shm_internal, nullptr);

    struct msqid_ds50 m50;
    memset(&m50, 0xff, sizeof m50);
    m50.msg_ctime = kAfter2038Wrapped;
    struct msqid_ds m;
    msqid_ds50_to_native(&m50, &m);
    // Widening does not undo narrowing for late times: 0x80000005 went in as a 64-bit time, but
    // the wrapped word comes back as -2147483643.
    EXPECT_EQ(m.msg_ctime, static_cast<int64_t>(kAfter2038Wrapped));
    EXPECT_EQ(m._msg_first, nullptr);
    EXPECT_EQ(m._msg_cbytes, 0u);
    EXPECT_EQ(m.msg_perm._pad, 0u);

    struct semid_ds14 s14;
    memset(&s14, 0xff, sizeof s14);
    struct semid_ds s;
    semid_ds14_to_native(&s14, &s);
    EXPECT_EQ(s.sem_perm.uid, 0xffffu);
    EXPECT_EQ(s.sem_otime, -1);
    EXPECT_EQ(s._sem_base, nullptr);
}

// The calls on the real tables, as an ordinary user who owns what it
// makes; the clock is moved past 2038 for the change times.
class ipc_calls : public ::testing::Test {
protected:
    // p1 points at this lock, so both live in the fixture and share its lifetime. Pid 601, set
    // below, is the value the creator and last-sender checks expect.
    kmutex_t plock{};
    struct proc p1{};
    struct proc* saved_proc = nullptr;
    kauth_test::actor who;
    time_t saved_time = 0;
    // Ids made by the helpers below. TearDown removes them, which keeps one test's objects from
    // filling the tables for the next.
    std::vector<int> sems, shms, msgs;

    void SetUp() override {
        // gtest builds a new fixture for each test, so this set-up runs again and again in one
        // process and has to stand being repeated.
        kauth_test::models_up();
        sysctl_basenode_init();
        seminit();
        shminit();
        sysv_test::msg_up();
        mutex_init(&plock, MUTEX_DEFAULT, SPL_NONE);
        p1.p_lock = &plock;
        p1.p_pid = 601;
        // The current lwp is shared by all tests while p1 dies with the fixture. The old process
        // must be put back, or curlwp would be left pointing at freed storage.
        saved_proc = curlwp->l_proc;
        curlwp->l_proc = &p1;
        who.set(kauth_test::kUser);
        // Tests move the global clock past 2038. It is restored in TearDown so that later tests
        // start from the ordinary time.
        saved_time = time_second;
    }
    void TearDown() override {
        // The removals run while curlwp still belongs to p1. Their results are ignored, so an id
        // that is already gone, or the -1 of a failed creation, does not fail the test.
        for (int id : sems) {
            struct sys_____semctl50_args a{};
            SCARG(&a, semid) = id;
            SCARG(&a, cmd) = IPC_RMID;
            register_t rv = 0;
            (void)sys_____semctl50(curlwp, &a, &rv);
        }
        for (int id : shms) (void)shmctl1(curlwp, id, IPC_RMID, nullptr);
        for (int id : msgs) (void)msgctl1(curlwp, id, IPC_RMID, nullptr);
        // Has to come before p1 goes away, since it works on that process.
        semexit(&p1, nullptr);
        time_second = saved_time;
        curlwp->l_proc = saved_proc;
    }

    // IPC_PRIVATE makes a new set on each call, so tests cannot collide on a key. A failure is
    // recorded by EXPECT and the helper still returns; rv starts at -1 so that the caller's
    // ASSERT_GE can stop the test.
    int semget(int nsems) {
        struct sys_semget_args a{};
        SCARG(&a, key) = IPC_PRIVATE;
        SCARG(&a, nsems) = nsems;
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
    template <typename Args, typename Fn>
    int semctl_old(Fn fn, int id, int num, int cmd, uint32_t* word, register_t* rv = nullptr) {
        // The two releases have distinct argument structures with the same field names, which is
        // why the type is a template parameter. The call receives the address of the union word,
        // not its value. The return value is the error; a command's result, as for GETVAL, arrives
        // through rv.
        Args a{};
        SCARG(&a, semid) = id;
        SCARG(&a, semnum) = num;
        SCARG(&a, cmd) = cmd;
        SCARG(&a, arg) = word;
        register_t r = -1;
        return fn(curlwp, &a, rv != nullptr ? rv : &r);
    }
    int semctl14(int id, int num, int cmd, uint32_t* word, register_t* rv = nullptr) {
        return semctl_old<compat_14_sys___semctl_args>(compat_14_sys___semctl, id, num, cmd, word, rv);
    }
    int semctl50(int id, int num, int cmd, uint32_t* word, register_t* rv = nullptr) {
        return semctl_old<compat_50_sys_____semctl13_args>(compat_50_sys_____semctl13, id, num, cmd, word, rv);
    }
};

// Set-value (8) passes the word itself, set-all (9) and get-all (6) a
// pointer to the value array; a status goes to the record the word names.
TEST_F(ipc_calls, SemaphoreCommandsTakeTheUnionWord) {
    const int id = semget(3);
    ASSERT_GE(id, 0);
    // One page serves the whole test: the union word at byte 0, the value array at 64, the 1.4
    // record at 256 and the 5.0 record at 512. All must be low, because word[0] carries their
    // addresses.
    uint32_t* word = low_alloc<uint32_t>(1024);
    ASSERT_NE(word, nullptr);
    auto* values = reinterpret_cast<uint16_t*>(word + 16);

    values[0] = 11, values[1] = 12, values[2] = 13;
    word[0] = uaddr(values);
    ASSERT_EQ(semctl14(id, 0, SETALL, word), 0);
    // The same word that was a pointer for SETALL is now the value. Reading it as an address would
    // fault or store something other than 77.
    word[0] = 77;
    ASSERT_EQ(semctl50(id, 1, SETVAL, word), 0);
    register_t rv = -1;
    ASSERT_EQ(semctl14(id, 1, GETVAL, nullptr, &rv), 0);
    EXPECT_EQ(rv, 77);
    // Clears the three 16-bit values so that what GETALL returns must come from the table. The
    // result 11, 77, 13 also shows that both old calls act on the same set.
    memset(values, 0, 6);
    word[0] = uaddr(values);
    ASSERT_EQ(semctl50(id, 0, GETALL, word), 0);
    EXPECT_EQ(values[0], 11);
    EXPECT_EQ(values[1], 77);
    EXPECT_EQ(values[2], 13);

    // The set-all above stamped the change time past 2038... once the
    // clock is there: stamp it again.
    time_second = kAfter2038;
    // The comma expression puts the array's address back in word[0] before the call is made, then
    // passes word itself.
    ASSERT_EQ(semctl14(id, 0, SETALL, (word[0] = uaddr(values), word)), 0);
    auto* s14 = reinterpret_cast<struct semid_ds14*>(word + 64);
    memset(s14, 0xee, sizeof *s14);
    word[0] = uaddr(s14);
    ASSERT_EQ(semctl14(id, 0, IPC_STAT, word), 0);
    EXPECT_EQ(s14->sem_nsems, 3);
    EXPECT_EQ(s14->sem_ctime, kAfter2038Wrapped);
    EXPECT_EQ(s14->sem_perm.uid, kauth_test::kUser);
    EXPECT_EQ(s14->sem_perm.mode, 0600);
    EXPECT_EQ(s14->sem_base, 0u);
    EXPECT_TRUE(all_zero(s14->sem_pad3, sizeof s14->sem_pad3));
    auto* s50 = reinterpret_cast<struct semid_ds50*>(word + 128);
    memset(s50, 0xee, sizeof *s50);
    word[0] = uaddr(s50);
    ASSERT_EQ(semctl50(id, 0, IPC_STAT, word), 0);
    EXPECT_EQ(s50->sem_nsems, 3);
    EXPECT_EQ(s50->sem_ctime, kAfter2038Wrapped);
    EXPECT_EQ(s50->sem_base, 0u);

    // Set through the old record: the mode changes, ids zero-extended.
    s14->sem_perm.mode = 0640;
    // The record still holds the owner and group from the earlier IPC_STAT, so the set changes the
    // mode and leaves the ids as they were.
    word[0] = uaddr(s14);
    ASSERT_EQ(semctl14(id, 0, IPC_SET, word), 0);
    struct semid_ds ds = {};
    // The native call takes a full-width pointer in the union, so ds may stay on the stack.
    // Reading back this way keeps the check independent of the old-record conversions.
    union __semun arg{};
    arg.buf = &ds;
    struct sys_____semctl50_args a{};
    SCARG(&a, semid) = id;
    SCARG(&a, cmd) = IPC_STAT;
    SCARG(&a, arg) = &arg;
    ASSERT_EQ(sys_____semctl50(curlwp, &a, &rv), 0);
    EXPECT_EQ(ds.sem_perm.mode, 0640u);

    munmap(word, 4096);
}

TEST_F(ipc_calls, FaultsAndNativeErrors) {
    const int id = semget(1);
    ASSERT_GE(id, 0);
    uint32_t* word = low_alloc<uint32_t>(1024);
    ASSERT_NE(word, nullptr);
    auto* rec = reinterpret_cast<struct semid_ds50*>(word + 16);
    // word is the address handed to the call, target is what gets stored in the union word.
    // Keeping them apart lets the table provoke a fault at either of the two steps, reading the
    // word and following it.
    const struct {
        const char* what;
        int id, cmd;
        uint32_t* word;
        uint32_t target;
        int error;
    } cases[] = {
        {"the union word faults", id, IPC_STAT, reinterpret_cast<uint32_t*>(8), 0, EFAULT},
        {"the record it names faults", id, IPC_STAT, word, 16, EFAULT},
        {"set from a faulting record", id, IPC_SET, word, 16, EFAULT},
        {"an id naming nothing", id + 1, IPC_STAT, word, uaddr(rec), EINVAL},
        {"an unknown command", id, 99, word, uaddr(rec), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stores through the mapped word and not through c.word, which is the unmapped address 8
        // in the first case.
        word[0] = c.target;
        memset(rec, 0xee, sizeof *rec);
        EXPECT_EQ(semctl50(c.id, 0, c.cmd, c.word), c.error);
        // Nothing is copied out after a failure.
        EXPECT_EQ(rec->sem_nsems, 0xeeee);
    }
    // The message call takes the record's pointer directly instead of a 32-bit word, so a stack
    // record will do. The fill again shows that a failed status copies nothing out.
    struct msqid_ds14 m;
    struct compat_14_sys_msgctl_args ma{};
    SCARG(&ma, msqid) = 12345;
    SCARG(&ma, cmd) = IPC_STAT;
    SCARG(&ma, buf) = &m;
    register_t rv = 0;
    memset(&m, 0xee, sizeof m);
    EXPECT_EQ(compat_14_sys_msgctl(curlwp, &ma, &rv), EINVAL);
    EXPECT_EQ(m.msg_qnum, 0xeeeeeeeeu);
    munmap(word, 4096);
}

// A segment's owner set through the 1.4 call stays within 16 bits; the
// status through both old calls shows the change time past 2038 wrapped.
TEST_F(ipc_calls, SharedSegmentStatusAndSet) {
    const int id = shmget(8192);
    ASSERT_GE(id, 0);
    // Moved after the segment is created, so the late change time seen below must come from
    // IPC_SET.
    time_second = kAfter2038;
    struct shmid_ds14 o14;
    struct compat_14_sys_shmctl_args a{};
    SCARG(&a, shmid) = id;
    SCARG(&a, cmd) = IPC_STAT;
    SCARG(&a, buf) = &o14;
    register_t rv = 0;
    ASSERT_EQ(compat_14_sys_shmctl(curlwp, &a, &rv), 0);
    EXPECT_EQ(o14.shm_segsz, 8192);
    EXPECT_EQ(o14.shm_cpid, 601);
    EXPECT_EQ(o14.shm_perm.uid, kauth_test::kUser);

    // Bit 15 is set to catch sign extension: a wrong widening would make the owner 0xfffffffe
    // instead of 0xfffe.
    o14.shm_perm.uid = 0xfffe;
    o14.shm_perm.mode = 0644;
    // A count given by the caller must be ignored by IPC_SET. The native status below still shows
    // 0 attachments.
    o14.shm_nattch = -1;
    SCARG(&a, cmd) = IPC_SET;
    ASSERT_EQ(compat_14_sys_shmctl(curlwp, &a, &rv), 0);
    struct shmid_ds ds = {};
    // The owner changed: the new owner's status is read as root.
    who.set(kauth_test::kRoot);
    ASSERT_EQ(shmctl1(curlwp, id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, 0xfffeu);
    // Compares the permission bits alone, since the stored mode may carry others.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
    EXPECT_EQ(ds.shm_nattch, 0u);
    EXPECT_EQ(ds.shm_ctime, kAfter2038);

    struct shmid_ds50 o50;
    memset(&o50, 0xee, sizeof o50);
    struct compat_50_sys___shmctl13_args b{};
    SCARG(&b, shmid) = id;
    SCARG(&b, cmd) = IPC_STAT;
    SCARG(&b, buf) = &o50;
    ASSERT_EQ(compat_50_sys___shmctl13(curlwp, &b, &rv), 0);
    EXPECT_EQ(o50.shm_perm.uid, 0xfffeu);
    EXPECT_EQ(o50.shm_ctime, kAfter2038Wrapped);
    EXPECT_EQ(o50.shm_segsz, 8192u);
    EXPECT_EQ(o50.shm_internal, 0u);
}

TEST_F(ipc_calls, MessageQueueStatusAfter2038) {
    const int id = msgget();
    ASSERT_GE(id, 0);
    // One message leaves a count, a sender pid of 601 and five queued bytes. The old records must
    // still show zero for the byte count and the queue pointers.
    ASSERT_EQ(sysv_test::msgsnd(id, 1, "hello"), 0);
    time_second = kAfter2038;
    struct msqid_ds50 o50;
    struct compat_50_sys___msgctl13_args a{};
    SCARG(&a, msqid) = id;
    SCARG(&a, cmd) = IPC_STAT;
    SCARG(&a, buf) = &o50;
    register_t rv = 0;
    ASSERT_EQ(compat_50_sys___msgctl13(curlwp, &a, &rv), 0);
    // Status first, then set: IPC_SET takes its values from the whole record, so the fields not
    // under test must hold what the queue already has.
    const uint32_t qbytes = o50.msg_qbytes;
    o50.msg_qbytes = qbytes / 2;
    SCARG(&a, cmd) = IPC_SET;
    ASSERT_EQ(compat_50_sys___msgctl13(curlwp, &a, &rv), 0);

    struct msqid_ds14 o14;
    memset(&o14, 0xee, sizeof o14);
    struct compat_14_sys_msgctl_args b{};
    SCARG(&b, msqid) = id;
    SCARG(&b, cmd) = IPC_STAT;
    SCARG(&b, buf) = &o14;
    // Reads through 1.4 what was set through 5.0, so the halved limit and the wrapped change time
    // have passed through the shared table.
    ASSERT_EQ(compat_14_sys_msgctl(curlwp, &b, &rv), 0);
    EXPECT_EQ(o14.msg_qnum, 1u);
    EXPECT_EQ(o14.msg_qbytes, qbytes / 2);
    EXPECT_EQ(o14.msg_lspid, 601);
    EXPECT_EQ(o14.msg_ctime, kAfter2038Wrapped);
    EXPECT_EQ(o14.msg_first, 0u);
    EXPECT_EQ(o14.msg_last, 0u);
    EXPECT_EQ(o14.msg_cbytes, 0u);
    EXPECT_TRUE(all_zero(o14.msg_pad4, sizeof o14.msg_pad4));
}

// ---- kern.ipc.sysvipc_info, names 1-3, in the 5.0 layout.

int info50(int name, void* buf, size_t* len) {
    // The handler gets a one-element name and no new data, so this is a plain read. With a null
    // buf it reports the needed size in len.
    const int mib[1] = {name};
    return sysctl_kern_sysvipc50(mib, 1, buf, len, nullptr, 0, mib, curlwp, nullptr);
}

using ipc_info = ipc_calls;

TEST_F(ipc_info, SizesAndCuts) {
    const struct {
        const char* what;
        int name;
        size_t header, entry, slots;
    } kinds[] = {
        {"messages", KERN_SYSVIPC50_MSG_INFO, 24, 80, static_cast<size_t>(msginfo.msgmni)},
        {"semaphores", KERN_SYSVIPC50_SEM_INFO, 40, 48, static_cast<size_t>(seminfo.semmni)},
        {"shared memory", KERN_SYSVIPC50_SHM_INFO, 24, 64, static_cast<size_t>(shminfo.shmmni)},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        size_t len = 12345;
        ASSERT_EQ(info50(k.name, nullptr, &len), 0);
        // The size covers all slots of the table, used or not. For semaphores it is 40 + semmni *
        // 48, however many sets exist.
        EXPECT_EQ(len, k.header + k.slots * k.entry);
        // Room for the header and three entries. The last cut expects all of it filled, so each
        // table must have at least three slots.
        std::vector<uint8_t> b(k.header + 3 * k.entry, 0xee);
        // Output stops at whole records. For semaphores, rooms of 39, 40, 87, 112 and 184 bytes
        // give 0, 40, 40, 88 and 184.
        const struct {
            size_t room, got;
        } cuts[] = {
            {k.header - 1, 0},
            {k.header, k.header},
            {k.header + k.entry - 1, k.header},
            {k.header + k.entry + k.entry / 2, k.header + k.entry},
            {k.header + 3 * k.entry, k.header + 3 * k.entry},
        };
        for (const auto& c : cuts) {
            SCOPED_TRACE(c.room);
            std::fill(b.begin(), b.end(), 0xee);
            len = c.room;
            // A short buffer is not an error here; the caller learns of the cut from len alone.
            ASSERT_EQ(info50(k.name, b.data(), &len), 0);
            EXPECT_EQ(len, c.got);
            for (size_t i = c.got; i < b.size(); i++) ASSERT_EQ(b[i], 0xee) << "byte " << i;
        }
    }
    size_t len = 100;
    // Names outside 1 to 3 are refused with a negative code, not with an errno such as EINVAL,
    // even when asking just for the size.
    EXPECT_EQ(info50(4, nullptr, &len), -4);
    EXPECT_EQ(info50(0, nullptr, &len), -4);
}

// Each kind's first allocated entry, field by field at the old offsets.
TEST_F(ipc_info, EntriesAtTheOldOffsets) {
    // Set before anything is created, so the creation and send times below are all past 2038.
    time_second = kAfter2038;
    const int sid = semget(5);
    const int mid = msgget();
    const int hid = shmget(12288);
    ASSERT_GE(sid, 0);
    ASSERT_GE(mid, 0);
    ASSERT_GE(hid, 0);
    ASSERT_EQ(sysv_test::msgsnd(mid, 3, "abcdefg"), 0);

    // Asks for the size, fetches the whole table, then cuts out one entry by its slot. For a
    // semaphore set in slot 2 that is bytes 136 to 183, from 40 + 2 * 48. It uses EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    auto read = [](int name, size_t entry, unsigned index, size_t header) {
        size_t len = 0;
        EXPECT_EQ(info50(name, nullptr, &len), 0);
        std::vector<uint8_t> b(len);
        EXPECT_EQ(info50(name, b.data(), &len), 0);
        return std::vector<uint8_t>(b.begin() + static_cast<long>(header + index * entry),
                                    b.begin() + static_cast<long>(header + (index + 1) * entry));
    };
    const auto s = read(KERN_SYSVIPC50_SEM_INFO, 48, ipc_index(sid), 40);
    EXPECT_EQ(get32(s.data() + 8), kauth_test::kUser);
    EXPECT_EQ(get32(s.data() + 24) & 0777, 0600u);
    // Puts a 16-bit field together from its bytes, low byte first. The sequence must match the one
    // encoded in the id, which ties the entry to this very set.
    EXPECT_EQ(s[28] | s[29] << 8, static_cast<int>(ipc_seq(sid)));
    EXPECT_EQ(s[32] | s[33] << 8, 5);
    // The semaphore count fills two bytes at 32; the six after it are padding up to the next field
    // at 40 and must not leak old memory.
    EXPECT_TRUE(all_zero(s.data() + 34, 6));
    EXPECT_EQ(get32(s.data() + 44), static_cast<uint32_t>(kAfter2038));

    const auto m = read(KERN_SYSVIPC50_MSG_INFO, 80, ipc_index(mid), 24);
    // The text "abcdefg" counts as 7 bytes, without its terminator.
    EXPECT_EQ(get64(m.data() + 32), 7u);  // bytes queued
    EXPECT_EQ(get64(m.data() + 40), 1u);  // messages
    EXPECT_EQ(get64(m.data() + 48), static_cast<uint64_t>(msginfo.queue_bytes));
    EXPECT_EQ(get32(m.data() + 56), 601u);
    EXPECT_EQ(get32(m.data() + 64), static_cast<uint32_t>(kAfter2038));
    EXPECT_EQ(get32(m.data() + 72), static_cast<uint32_t>(kAfter2038));
    EXPECT_TRUE(all_zero(m.data() + 76, 4));

    const auto h = read(KERN_SYSVIPC50_SHM_INFO, 64, ipc_index(hid), 24);
    EXPECT_EQ(get64(h.data() + 32), 12288u);
    EXPECT_EQ(get32(h.data() + 44), 601u);
    EXPECT_EQ(get32(h.data() + 56), static_cast<uint32_t>(kAfter2038));
    EXPECT_EQ(get32(h.data() + 60), 0u);

    // The header is the limits record, word for word.
    size_t len = 40;
    // Room for the header alone: by the cutting rule above, no entry is copied.
    std::vector<uint8_t> hdr(40);
    ASSERT_EQ(info50(KERN_SYSVIPC50_SEM_INFO, hdr.data(), &len), 0);
    EXPECT_EQ(get32(hdr.data() + 4), static_cast<uint32_t>(seminfo.semmni));
    EXPECT_EQ(get32(hdr.data() + 32), static_cast<uint32_t>(seminfo.max_semval));
}

// Through kern.ipc.sysvipc_info's own handler: names 1-3 are answered in
// the old layout, the current names still in theirs.
TEST_F(ipc_info, TheNodeHandsOldNamesOver) {
    size_t len = 0;
    ASSERT_EQ(sysv_test::sysvipc_info(KERN_SYSVIPC50_SEM_INFO, nullptr, &len), 0);
    EXPECT_EQ(len, 40 + static_cast<size_t>(seminfo.semmni) * 48);
    ASSERT_EQ(sysv_test::sysvipc_info(KERN_SYSVIPC_SEM_INFO, nullptr, &len), 0);
    // Both layouts have the same 40-byte header and slot count, so the record size is what tells
    // which one answered.
    EXPECT_EQ(len, 40 + static_cast<size_t>(seminfo.semmni) * SYSVIPC_SEM_RECSIZE);
}

}  // namespace
