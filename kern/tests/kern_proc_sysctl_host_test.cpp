// The process-information sysctls on the host: element sizes and counts
// of the listings, size queries, short buffers, hidden and exiting
// processes, kernel addresses for unprivileged callers, and the argument
// strings of kern.proc_args.

#include "sys/signalvar.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kinfo_proc.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sysctl.h"
#include "uvm/uvm_map.h"

namespace {

// cansee_cb denies this pid, so tests that need every process visible must use other numbers, such
// as 6103 + 10 in the short-buffer test.
constexpr pid_t_k kHidden = 6103;
// SetUp stores this in the shared session, and tests pass it with KERN_PROC_SESSION to select the
// processes they made.
constexpr pid_t_k kSid = 6000;

// Everyone sees every process's entry, arguments and environment, except
// the hidden one's.
int cansee_cb(kauth_cred_t, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    // Other actions are deferred, which leaves them to whatever else listens on the process scope.
    if (action != KAUTH_PROCESS_CANSEE) return KA_DEFER;
    // For this action arg0 carries the process being looked at. One denial outweighs an allow from
    // another listener, so the hidden pid stays hidden for root as well.
    return static_cast<struct proc*>(arg0)->p_pid == kHidden ? KA_DENY : KA_ALLOW;
}

// A process of one sleeping thread in session kSid, with usage to show.
struct tproc {
    // The usage figures below are chosen so that sums and differences show which source a listing
    // used: 5 process faults plus 1 thread fault must read 6, and 9 switches less 4 involuntary
    // ones must read 5 voluntary.
    struct proc p = {};
    struct lwp l = {};
    struct pstats stats = {};
    kmutex_t lock, tlock;
    // Declared after p and filled last in the constructor, so the slot is given a process whose
    // fields are set and is destroyed before the process it refers to.
    std::optional<proc_test::pid_slot> slot;
    tproc(pid_t_k pid, struct pgrp* pg, kauth_cred_t cred, struct vmspace* vm) {
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&tlock, MUTEX_SPIN, SPL_SCHED);
        mutex_init(&p.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        rw_init(&p.p_reflock);
        p.p_lock = &lock;
        p.p_pid = pid;
        p.p_stat = SACTIVE;
        p.p_pgrp = pg;
        p.p_cred = cred;
        // The process and its thread each hold their own reference to the credential. The
        // destructor drops both, so a test that swaps p_cred must put the first one back.
        kauth_cred_hold(cred);
        p.p_stats = &stats;
        p.p_vmspace = vm;
        p.p_nlwps = 1;
        p.p_nice = NZERO;
        p.p_uticks = 11;
        // This value of 100 must not appear in a listing: a live process shows the thread's 7 and
        // an exiting one shows 0.
        p.p_estcpu = 100;  // the LWPs' estimates are what counts
        // Unlike p_estcpu, this is added to the thread's share: 20 + 3 gives 23 for a live
        // process, and 20 alone for an exiting one.
        p.p_pctcpu = 20;
        strcpy(p.p_comm, "sysctltest");
        stats.p_ru.ru_minflt = 5;
        stats.p_ru.ru_nsignals = 2;
        stats.p_start = {1000, 250};
        l.l_proc = &p;
        l.l_mutex = &tlock;
        l.l_cpu = curcpu();
        l.l_stat = LSSLEEP;
        l.l_priority = 30;
        l.l_inheritedprio = PRI_NONE;
        l.l_estcpu = 7;
        l.l_pctcpu = 3;
        l.l_ncsw = 9;
        l.l_nivcsw = 4;
        l.l_ru.ru_minflt = 1;
        l.l_cred = cred;
        kauth_cred_hold(cred);
        p.p_lwps = &l;
        slot.emplace(&p);
    }
    // The body runs before the members are destroyed, so l and p are still whole when their
    // credentials are released.
    ~tproc() {
        kauth_cred_free(l.l_cred);
        kauth_cred_free(p.p_cred);
    }
};

// Fixture that swaps the global process lists for ones holding just the test's own processes, and
// lends the calling thread a credential. The sysctl handlers are called directly, and every
// process shares one process group, session and address space.
class proc_sysctl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // SetUp reads curlwp and changes its credential, so there must be a current thread before
        // the first test; an existing one is kept.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        kauth_test::models_up();
        listener_ = kauth_listen_scope(KAUTH_SCOPE_PROCESS, cansee_cb, nullptr);
    }
    static void TearDownTestSuite() {
        // Undone in the opposite order of the setup: the listener goes before the models it was
        // added on top of.
        kauth_unlisten_scope(listener_);
        kauth_test::models_down();
    }
    void SetUp() override {
        sess_.s_sid = kSid;
        sess_.s_count = 1;
        // Copies the 8 letters without a NUL. The zeroed sess_ supplies the terminator that the
        // later comparison of k_login relies on.
        memcpy(sess_.s_login, "operator", 8);
        pg_.pg_id = 6001;
        pg_.pg_session = &sess_;
        pg_.pg_jobc = 1;
        mutex_init(&vm_.vm_map.misc_lock, MUTEX_DEFAULT, SPL_NONE);
        vm_.vm_refcnt = 1;
        vm_.vm_tsize = 3;
        vm_.vm_dsize = 4;
        vm_.vm_ssize = 5;
        // 40 pages of 4096 bytes. The listing test expects 40 for the virtual size and 45 for the
        // mapped size, which is these 40 plus the 5 stack pages.
        vm_.vm_map.size = 40 * 4096;
        // The fixture keeps this reference until TearDown; each tproc takes two more of its own.
        user_ = kauth_test::cred_of(kauth_test::kUser);
        saved_all_ = allproc_head;
        saved_zomb_ = zombproc_head;
        // With both lists empty, a listing holds nothing but what make() adds, so tests can
        // compare exact counts and order.
        allproc_head = zombproc_head = nullptr;
        me_ = curlwp;
        saved_cred_ = me_->l_cred;
        saved_proc_ = me_->l_proc;
    }
    // The order matters. The global heads and the thread's pointers are restored first, so nothing
    // outside refers to the test's objects when they are destroyed. The fixture's own credential
    // references go last, after the processes have dropped theirs.
    void TearDown() override {
        allproc_head = saved_all_;
        zombproc_head = saved_zomb_;
        me_->l_cred = saved_cred_;
        me_->l_proc = saved_proc_;
        procs_.clear();
        kauth_cred_free(user_);
        for (kauth_cred_t c : roots_) kauth_cred_free(c);
    }
    // A process on allproc (or zombproc), in the order made.
    struct proc* make(pid_t_k pid, bool zombie = false) {
        // Each tproc is allocated on its own because the lists, the pid slot and l_proc keep
        // pointers into it; growing the vector moves the owning pointers, not the objects.
        procs_.push_back(std::make_unique<tproc>(pid, &pg_, user_, &vm_));
        struct proc* p = &procs_.back()->p;
        // Walks to the link that ends the list and appends there, so listings come out in the
        // order of the make() calls and tests can index the results.
        struct proc** head = zombie ? &zombproc_head : &allproc_head;
        while (*head != nullptr) head = &(*head)->p_list.le_next;
        *head = p;
        // The back link is the address of the pointer that leads here, either the list head or the
        // previous entry's le_next, which is what unlinking needs.
        p->p_list.le_prev = head;
        return p;
    }
    // The thread borrows the credential without a hold of its own, so roots_ keeps the reference
    // alive until TearDown has given the thread its old credential back.
    void as_root() {
        roots_.push_back(kauth_test::cred_of(kauth_test::kRoot));
        me_->l_cred = roots_.back();
    }
    void as_user() { me_->l_cred = user_; }
    // Calls the listing handler under the sysctl lock with a node that carries just the number,
    // which picks the record layout. The length is the room on entry and the result's size on
    // return, so callers must set it again before each call.
    int list(int num, std::vector<int> path, void* buf, size_t* len) {
        struct sysctlnode node = {};
        node.sysctl_num = num;
        sysctl_lock(false);
        const int error = sysctl_doeproc(path.data(), static_cast<u_int>(path.size()), buf, len, nullptr, 0,
                                         path.data(), me_, &node);
        sysctl_unlock();
        return error;
    }
    // Number 47 gives kinfo_proc2 records and takes four path elements: operation, argument,
    // element size and count. Number 14, used directly through list(), gives the older kinfo_proc
    // and takes neither size nor count.
    int proc2(std::vector<int> path, void* buf, size_t* len) { return list(47, path, buf, len); }
    int args(std::vector<int> path, void* buf, size_t* len) {
        struct sysctlnode node = {};
        node.sysctl_num = 48;
        sysctl_lock(false);
        const int error = sysctl_kern_proc_args(path.data(), static_cast<u_int>(path.size()), buf, len, nullptr, 0,
                                                path.data(), me_, &node);
        sysctl_unlock();
        return error;
    }
    // Builds the expected record with the kernel's own filler, under the process lock. The final
    // false leaves out kernel addresses, so the result matches what a caller set up by as_user()
    // gets. Since k starts uninitialised, comparing it bytewise relies on the filler writing the
    // whole record.
    kinfo_proc2 record_of(struct proc* p, bool zombie) {
        kinfo_proc2 k;
        mutex_enter(p->p_lock);
        fill_kproc2(p, &k, zombie, false);
        mutex_exit(p->p_lock);
        return k;
    }

    // One listener serves the whole suite. The derived fixture runs the same suite setup and
    // teardown, so it registers its own again.
    static inline kauth_listener_t listener_;
    struct session sess_ = {};
    struct pgrp pg_ = {};
    struct vmspace vm_ = {};
    kauth_cred_t user_ = nullptr;
    std::vector<kauth_cred_t> roots_;
    std::vector<std::unique_ptr<tproc>> procs_;
    struct proc* saved_all_ = nullptr;
    struct proc* saved_zomb_ = nullptr;
    struct lwp* me_ = nullptr;
    kauth_cred_t saved_cred_ = nullptr;
    struct proc* saved_proc_ = nullptr;
};

// Each element takes the requested size: a short one is the record's
// head, a long one the whole record and a gap left alone.
TEST_F(proc_sysctl, Proc2ElementSizes) {
    as_user();
    struct proc* a = make(6101);
    struct proc* b = make(6102);
    const kinfo_proc2 ka = record_of(a, false), kb = record_of(b, false);
    // 680 is the full record size. 100 cuts each record to its first 100 bytes, and 1000 leaves a
    // gap of 320 bytes after each.
    for (const int elem : {100, 680, 1000}) {
        SCOPED_TRACE(elem);
        // Room for two of the largest elements and 64 bytes beyond. The fill value shows any byte
        // the handler touched without cause.
        std::vector<uint8_t> buf(2 * 1000 + 64, 0xaa);
        size_t len = buf.size();
        ASSERT_EQ(proc2({KERN_PROC_SESSION, kSid, elem, 10}, buf.data(), &len), 0);
        // The length counts whole elements, gaps included: 2000 for an element size of 1000,
        // although just 1360 bytes are written.
        EXPECT_EQ(len, 2u * elem);
        const size_t n = elem < 680 ? elem : 680;
        EXPECT_EQ(memcmp(buf.data(), &ka, n), 0);
        EXPECT_EQ(memcmp(buf.data() + elem, &kb, n), 0);
        // Runs only for the size 1000, where bytes 680 to 999 must keep the fill; for the other
        // sizes n equals elem.
        for (size_t i = n; i < static_cast<size_t>(elem); i++) ASSERT_EQ(buf[i], 0xaa) << i;
        EXPECT_EQ(buf[2 * elem], 0xaa);
    }
}

// Sizes reported: without a buffer and with a count of 0 the need plus
// the slack; a buffer short of the need gets the records that fit and
// ENOMEM, as does a count below the matches.
TEST_F(proc_sysctl, Proc2SizesAndShortBuffers) {
    as_user();
    make(6101);
    make(6102);
    make(6103 + 10);
    std::vector<uint8_t> buf(3 * 680, 0xaa);
    // The full need is 3 * 680 = 2040 bytes, and size queries add 4280 to give 6320. With 2039
    // bytes of room the third record misses by one byte, so two are copied and the length is 1360.
    // With 679 not even one fits, and the length is 0.
    const struct {
        bool with_buf;
        size_t room;
        int count;
        int error;
        size_t len;
    } rows[] = {
        {false, 0, 10, 0, 3 * 680 + 4280},
        {true, 3 * 680, 0, 0, 3 * 680 + 4280},
        {true, 3 * 680, 10, 0, 3 * 680},
        {true, 2 * 680 + 679, 10, ENOMEM, 2 * 680},
        {true, 679, 10, ENOMEM, 0},
        {true, 3 * 680, 1, ENOMEM, 680},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.room << " " << r.count);
        memset(buf.data(), 0xaa, buf.size());
        size_t len = r.room;
        EXPECT_EQ(proc2({KERN_PROC_SESSION, kSid, 680, r.count}, r.with_buf ? buf.data() : nullptr, &len), r.error);
        EXPECT_EQ(len, r.len);
        // A count of 0 is a size query even when a buffer is given, so the buffer must keep its
        // fill.
        if (r.with_buf && r.count == 0) {
            EXPECT_EQ(buf[0], 0xaa);
        }
        // The first pid is read only when at least one whole record was copied; with 679 bytes of
        // room there is none to look at.
        if (r.with_buf && r.count != 0 && r.len >= 680) {
            EXPECT_EQ(reinterpret_cast<kinfo_proc2*>(buf.data())->k_pid, 6101);
        }
    }
}

// Runs one listing for each operation over the same three processes and compares the pids in
// order, then checks that malformed paths are refused.
TEST_F(proc_sysctl, OpsSelectAndHiddenProcessesAreLeftOut) {
    as_user();
    make(6101);
    make(kHidden);
    struct proc* other = make(6104);
    // A copy with another id but the same session, so the selection by process group 6001 must
    // drop pid 6104 while the others still find it.
    struct pgrp pg2 = pg_;
    pg2.pg_id = 6004;
    other->p_pgrp = &pg2;
    // Naming the hidden pid gives an empty list and no error, just as if it did not exist. A real
    // user id of 0 matches nobody, since make() gives every process user_. The session has no
    // terminal, so both visible processes match TTY_NODEV. The last three rows have an unknown
    // operation, a missing count and a negative element size.
    const struct {
        std::vector<int> path;
        std::vector<pid_t_k> pids;
        int error;
    } rows[] = {
        {{KERN_PROC_ALL, 0, 680, 10}, {6101, 6104}, 0},
        {{KERN_PROC_PID, 6104, 680, 10}, {6104}, 0},
        {{KERN_PROC_PID, kHidden, 680, 10}, {}, 0},
        {{KERN_PROC_PGRP, 6001, 680, 10}, {6101}, 0},
        {{KERN_PROC_UID, static_cast<int>(kauth_test::kUser), 680, 10}, {6101, 6104}, 0},
        {{KERN_PROC_RUID, 0, 680, 10}, {}, 0},
        {{KERN_PROC_TTY, KERN_PROC_TTY_NODEV, 680, 10}, {6101, 6104}, 0},
        {{9, 0, 680, 10}, {}, EINVAL},
        {{KERN_PROC_ALL, 0, 680}, {}, EINVAL},
        {{KERN_PROC_ALL, 0, -680, 10}, {}, EINVAL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.path[0] << " " << r.path[1]);
        std::vector<kinfo_proc2> out(4);
        size_t len = sizeof(kinfo_proc2) * out.size();
        EXPECT_EQ(proc2(r.path, out.data(), &len), r.error);
        // After a refusal there are no records to compare, so the pid check is left to the rows
        // that succeed.
        if (r.error != 0) continue;
        std::vector<pid_t_k> got;
        for (size_t i = 0; i < len / sizeof(kinfo_proc2); i++) got.push_back(out[i].k_pid);
        EXPECT_EQ(got, r.pids);
    }
}

// An exiting process is listed with its state and counts, but its usage
// reads as zero and not valid; a live one's is valid.
TEST_F(proc_sysctl, ExitingProcessHasNoUsage) {
    as_user();
    struct proc* live = make(6101);
    struct proc* dying = make(6102);
    // The dying process stays on allproc and the zombie is on zombproc. Both keep their thread and
    // usage figures, so the zeros expected below must come from the state and not from missing
    // data.
    dying->p_stat = SDYING;
    struct proc* zomb = make(6105, true);
    zomb->p_stat = SZOMB;
    (void)live;
    std::vector<kinfo_proc2> out(4);
    size_t len = sizeof(kinfo_proc2) * out.size();
    ASSERT_EQ(proc2({KERN_PROC_SESSION, kSid, 680, 10}, out.data(), &len), 0);
    // allproc is listed before zombproc, so index 0 is the live process, 1 the dying one and 2 the
    // zombie.
    ASSERT_EQ(len, 3 * sizeof(kinfo_proc2));
    EXPECT_EQ(out[0].k_uvalid, 1);
    EXPECT_EQ(out[0].k_uru[4], 6u);  // the process's minor faults and its thread's
    // Only the process's own signal count feeds this, as the thread's is zero.
    EXPECT_EQ(out[0].k_uru[11], 2u);
    // Voluntary switches are the thread's total less the involuntary ones: 9 - 4 = 5.
    EXPECT_EQ(out[0].k_uru_nvcsw, 5u);
    EXPECT_EQ(out[0].k_uru_nivcsw, 4u);
    EXPECT_EQ(out[0].k_ustart_sec, 1000u);
    EXPECT_EQ(out[0].k_stat, LSSLEEP);  // the thread's state for a live process
    EXPECT_EQ(out[0].k_vm_tsize, 3);
    EXPECT_EQ(out[0].k_vm_vsize, 40);
    EXPECT_EQ(out[0].k_vm_msize, 45);
    EXPECT_EQ(out[0].k_estcpu, 7u);
    // The process's 20 and its thread's 3 together; the exiting ones below keep the 20 alone.
    EXPECT_EQ(out[0].k_pctcpu, 23u);
    for (size_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        const kinfo_proc2& k = out[i];
        EXPECT_EQ(k.k_uvalid, 0);
        EXPECT_EQ(k.k_ustart_sec, 0u);
        for (uint64_t v : k.k_uru) EXPECT_EQ(v, 0u);
        EXPECT_EQ(k.k_uru_nvcsw, 0u);
        EXPECT_EQ(k.k_vm_tsize, 0);
        EXPECT_EQ(k.k_nlwps, 1u);
        EXPECT_EQ(k.k_uticks, 11u);
        EXPECT_EQ(k.k_estcpu, 0u);  // no LWP is looked at
        EXPECT_EQ(k.k_pctcpu, 20u);
        // With no thread consulted, both state fields show the process's own state, while the live
        // process above shows its thread's.
        EXPECT_EQ(k.k_realstat, static_cast<uint64_t>(i == 1 ? SDYING : SZOMB));
        EXPECT_EQ(k.k_stat, i == 1 ? SDYING : SZOMB);
        EXPECT_STREQ(k.k_comm, "sysctltest");
    }
}

// Kernel addresses only for a caller with the private-node right; ids,
// names and counts for everyone.
TEST_F(proc_sysctl, AddressesOnlyForPrivilegedCallers) {
    struct proc* p = make(6101);
    // The same process is listed for both callers, so the caller's credential alone accounts for
    // any difference.
    for (const bool root : {false, true}) {
        SCOPED_TRACE(root);
        if (root)
            as_root();
        else
            as_user();
        kinfo_proc2 k;
        size_t len = sizeof k;
        ASSERT_EQ(proc2({KERN_PROC_PID, 6101, 680, 1}, &k, &len), 0);
        const uint64_t want = root ? reinterpret_cast<uintptr_t>(p) : 0;
        EXPECT_EQ(k.k_paddr, want);
        EXPECT_EQ(k.k_sess, root ? reinterpret_cast<uintptr_t>(&sess_) : 0u);
        EXPECT_EQ(k.k_stats, root ? reinterpret_cast<uintptr_t>(p->p_stats) : 0u);
        EXPECT_EQ(k.k_vmspace, root ? reinterpret_cast<uintptr_t>(&vm_) : 0u);
        EXPECT_EQ(k.k_pid, 6101);
        EXPECT_EQ(k.k_sid, kSid);
        EXPECT_EQ(k.k_pgid, 6001);
        EXPECT_EQ(k.k_uid, kauth_test::kUser);
        // The session has no controlling terminal, so the device reads as all ones and the
        // terminal's process group as -1.
        EXPECT_EQ(k.k_tdev, 0xffffffffu);
        EXPECT_EQ(k.k_tpgid, -1);
        EXPECT_EQ(k.k_flag & KI_P_INMEM, KI_P_INMEM);
        EXPECT_EQ(std::string(k.k_login), "operator");

        kinfo_proc kp;
        len = sizeof kp;
        ASSERT_EQ(list(14, {KERN_PROC_PID, 6101}, &kp, &len), 0);
        ASSERT_EQ(len, sizeof kp);
        EXPECT_EQ(kp.kp_proc.p_pid, 6101);
        EXPECT_EQ(kp.kp_proc.p_nice, NZERO);
        EXPECT_EQ(kp.kp_proc.p_uticks, 11u);
        EXPECT_STREQ(kp.kp_proc.p_comm, "sysctltest");
        // The older record holds addresses in 32-bit fields, so the expected pointer is cut to its
        // low 32 bits before comparing.
        EXPECT_EQ(kp.kp_proc.p_cred, root ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->p_cred)) : 0u);
        EXPECT_EQ(kp.kp_proc.p_pgrp, root ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&pg_)) : 0u);
        EXPECT_EQ(kp.kp_proc.p_lock, 0u);  // lock words are never shown
        EXPECT_EQ(kp.kp_eproc.e_paddr, root ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) : 0u);
        EXPECT_EQ(kp.kp_eproc.e_ucred.cr_uid, kauth_test::kUser);
        EXPECT_EQ(kp.kp_eproc.e_pcred.p_ruid, kauth_test::kUser);
        EXPECT_EQ(kp.kp_eproc.e_sid, kSid);
        EXPECT_EQ(kp.kp_eproc.e_pgid, 6001);
        EXPECT_EQ(kp.kp_eproc.e_tdev, 0xffffffffu);
    }
    size_t len = 0;
    // Selecting by pid needs the pid as a second element, whereas listing all does without one.
    EXPECT_EQ(list(14, {KERN_PROC_PID}, nullptr, &len), EINVAL);
    len = 0;
    EXPECT_EQ(list(14, {KERN_PROC_ALL}, nullptr, &len), 0);
    // One process needs 856 bytes, and the slack is five more such records: 5 * 856 = 4280, or
    // 5136 together.
    EXPECT_EQ(len, 856u + 4280u);
}

// The credential records that kern.proc copies out hold nothing but the
// credential: group slots past the ones in use are zero, whatever the
// record held before.
TEST_F(proc_sysctl, CredentialRecordsAreWrittenWhole) {
    kauth_cred_t c = kauth_test::cred_of(kauth_test::kUser);
    const gid_t groups[2] = {kauth_test::kUser, 5};
    ASSERT_EQ(kauth_cred_setgroups(c, groups, 2, kauth_test::kUser, UIO_SYSSPACE), 0);
    struct ki_ucred uc;
    // The fill stands for leftover memory: any byte the conversion skips keeps 0xa5 and shows up
    // in the checks.
    memset(&uc, 0xa5, sizeof uc);
    kauth_cred_toucred(c, &uc);
    EXPECT_EQ(uc.cr_ngroups, 2u);
    EXPECT_EQ(uc.cr_groups[1], 5u);
    for (size_t i = 2; i < KAUTH_NGROUPS; i++) EXPECT_EQ(uc.cr_groups[i], 0u) << "group slot " << i;
    struct ki_pcred pc;
    memset(&pc, 0xa5, sizeof pc);
    kauth_cred_topcred(c, &pc);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&pc);
    // Each byte is checked, padding included. The ids in use must not themselves contain the byte
    // 0xa5, or this would fail on a value that was properly written.
    for (size_t i = 0; i < sizeof pc; i++) EXPECT_NE(bytes[i], 0xa5) << "byte " << i;
    kauth_cred_free(c);

    // Through the listing: a process of two groups shows zeros after them.
    as_user();
    struct proc* p = make(6101);
    kauth_cred_t two = kauth_test::cred_of(kauth_test::kUser);
    ASSERT_EQ(kauth_cred_setgroups(two, groups, 2, kauth_test::kUser, UIO_SYSSPACE), 0);
    // The process's own reference is parked here, not released, because the tproc destructor will
    // free whatever p_cred points to. The two-group credential is put in p_cred alone, which is
    // the one the listing reads.
    kauth_cred_t was = p->p_cred;
    p->p_cred = two;
    kinfo_proc kp;
    memset(&kp, 0xa5, sizeof kp);
    size_t len = sizeof kp;
    ASSERT_EQ(list(14, {KERN_PROC_PID, 6101}, &kp, &len), 0);
    EXPECT_EQ(kp.kp_eproc.e_ucred.cr_ngroups, 2u);
    for (size_t i = 2; i < KI_NGROUPS; i++) EXPECT_EQ(kp.kp_eproc.e_ucred.cr_groups[i], 0u) << "group slot " << i;
    p->p_cred = was;
    kauth_cred_free(two);
}

// ---- kern.proc_args.

class proc_args : public proc_sysctl {
protected:
    void SetUp() override {
        // The base setup runs before the skip because TearDown runs for a skipped test too, and
        // needs the saved lists and credentials to restore.
        proc_sysctl::SetUp();
        if (!low_) GTEST_SKIP() << "no user memory below 4 GB on this host";
    }
    // Memory whose addresses fit the 32-bit argument vectors.
    static void SetUpTestSuite() {
        // This function hides the base one and the test framework calls just this, so the models
        // and the listener must be brought up from here.
        proc_sysctl::SetUpTestSuite();
        void* want = reinterpret_cast<void*>(uintptr_t{0x30000000});
        low_ = static_cast<uint8_t*>(mmap_low(want));
    }
    static void* mmap_low(void* want);
    // The caller's own process is the target, so its memory is reached
    // with the plain user copies.
    struct proc* target(pid_t_k pid, const std::vector<int64_t>& argv, const std::vector<std::string>& strs,
                        int32_t nargv) {
        // Lays out three zeroed pages: the ps_strings block at 0, the pointer vector at 16 and the
        // strings from 256 on. That leaves room for 60 vector entries. The count is passed apart
        // from the vector so that a test can claim one that does not match.
        struct proc* p = make(pid);
        me_->l_proc = p;
        uint8_t* base = low_;
        // Every target uses the same memory, so clearing it removes the pointers and strings of
        // the one before. Only the latest target's arguments are intact.
        memset(base, 0, 3 * 4096);
        auto* pss = reinterpret_cast<ps_strings_k*>(base);
        uint32_t* vec = reinterpret_cast<uint32_t*>(base + 16);
        size_t at = 256;
        size_t si = 0;
        for (size_t i = 0; i < argv.size(); i++) {
            if (argv[i] == 0) {
                vec[i] = 0;
                continue;
            }
            // A positive entry moves the write position; otherwise strings lie back to back. An
            // offset of 4093 puts three bytes on the first page and the rest on the second.
            if (argv[i] > 0) at = static_cast<size_t>(argv[i]);  // where the string starts
            const std::string& s = strs[si++];
            memcpy(base + at, s.c_str(), s.size() + 1);
            vec[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + at));
            at += s.size() + 1;
        }
        pss->ps_argvstr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vec));
        pss->ps_nargvstr = nargv;
        // The environment reuses the argument vector with a count of 1, so reading the environment
        // returns the first argument string.
        pss->ps_envstr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vec));
        pss->ps_nenvstr = 1;
        p->p_psstrp = static_cast<vaddr_t>(reinterpret_cast<uintptr_t>(pss));
        return p;
    }
    static inline uint8_t* low_;
};

}  // namespace

#include <sys/mman.h>

namespace {

void* proc_args::mmap_low(void* want) {
    void* m = mmap(want, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel that does not know MAP_FIXED_NOREPLACE may treat the address as a mere hint and map
    // elsewhere, hence the check that the result lies below 4 GB.
    if (m == MAP_FAILED || reinterpret_cast<uintptr_t>(m) >= (uintptr_t{1} << 32)) return nullptr;
    return m;
}

TEST_F(proc_args, StringsCountsAndLimits) {
    as_user();
    // Strings are returned back to back with their NULs, so the first row is 3 + 3 + 5 = 11 bytes.
    // With room for 10, "hello" takes 6 bytes and 4 of the next string follow; unlike a short
    // listing, this cut is no error. In the NULL row the string after the gap is in memory but
    // must not appear.
    const struct {
        const char* what;
        std::vector<int64_t> argv;  // -1: next string follows; >0: string at that offset; 0: NULL entry
        std::vector<std::string> strs;
        int32_t nargv;
        size_t room;
        std::string want;
        int error;
    } rows[] = {
        {"all", {-1, -1, -1}, {"ls", "-l", "/tmp"}, 3, 100, std::string("ls\0-l\0/tmp\0", 11), 0},
        {"a NULL entry ends the list", {-1, 0, -1}, {"ls", "-l"}, 3, 100, std::string("ls\0", 3), 0},
        {"ten bytes", {-1, -1}, {"hello", "world!"}, 2, 10, std::string("hello\0worl", 10), 0},
        {"a string over a page end", {4096 - 3, -1}, {"abcdefgh", "z"}, 2, 100, std::string("abcdefgh\0z\0", 11), 0},
        {"a negative count", {-1}, {"x"}, -1, 100, "", EIO},
    };
    // Earlier targets stay on the lists until TearDown, so each row needs a pid of its own.
    pid_t_k pid = 6201;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        target(pid, r.argv, r.strs, r.nargv);
        std::string out(120, '#');
        size_t len = r.room;
        EXPECT_EQ(args({pid, KERN_PROC_ARGV}, out.data(), &len), r.error);
        if (r.error == 0) {
            EXPECT_EQ(len, r.want.size());
            EXPECT_EQ(out.substr(0, len), r.want);
            // The buffer is larger than any room offered, so there is always a byte after the
            // result to show an overrun.
            EXPECT_EQ(out[len], '#');
        }
        int32_t n = -5;
        len = sizeof n;
        // The count is reported as the process stored it: 3 even where a NULL entry cuts the list
        // short, and -1 even though the strings themselves are refused.
        EXPECT_EQ(args({pid, KERN_PROC_NARGV}, &n, &len), 0);
        EXPECT_EQ(n, r.nargv);
        EXPECT_EQ(len, 4u);
        pid++;
    }
}

TEST_F(proc_args, SizesAndRefusals) {
    as_user();
    struct proc* p = target(6301, {-1}, {"init"}, 1);
    size_t len = 0;
    EXPECT_EQ(args({6301, KERN_PROC_ARGV}, nullptr, &len), 0);
    // A size query for strings does not measure them: it answers 256 KB although "init" needs 5
    // bytes.
    EXPECT_EQ(len, 262144u);
    EXPECT_EQ(args({6301, KERN_PROC_NENV}, nullptr, &len), 0);
    EXPECT_EQ(len, 4u);
    char buf[16];
    len = sizeof buf;
    EXPECT_EQ(args({6301, KERN_PROC_ENV}, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), std::string("init\0", 5));
    // Covers operations outside the known range, paths that are too short or too long, and a pid
    // that was never made. Unlike the listing, which leaves a hidden process out without error,
    // asking for its arguments fails with EPERM.
    const struct {
        std::vector<int> path;
        int error;
    } rows[] = {
        {{6301, 0}, EINVAL},          {{6301, 5}, EINVAL}, {{6301}, EINVAL},
        {{6301, 1, 1}, EINVAL},       {{6399, 1}, EINVAL},  // no such process
        {{kHidden, 1}, EPERM},
    };
    // The hidden process has to exist, or its row would meet the same EINVAL as pid 6399.
    make(kHidden);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path[0]);
        len = sizeof buf;
        EXPECT_EQ(args(r.path, buf, &len), r.error);
    }
    // A system process (process 0) and a dying one give nothing.
    p->p_flag |= PK_SYSTEM;
    len = sizeof buf;
    EXPECT_EQ(args({6301, KERN_PROC_ARGV}, buf, &len), EINVAL);
    // Each condition is undone before the next is tried, so that every refusal has a single cause.
    p->p_flag &= ~PK_SYSTEM;
    struct proc* zero = make(0);
    zero->p_flag |= PK_SYSTEM;
    len = sizeof buf;
    EXPECT_EQ(args({0, KERN_PROC_ARGV}, buf, &len), EINVAL);
    p->p_stat = SDYING;
    len = sizeof buf;
    EXPECT_EQ(args({6301, KERN_PROC_ARGV}, buf, &len), EINVAL);
    p->p_stat = SACTIVE;
    // A reader that cannot take the reference lock at once is told to
    // come back.
    rw_enter(&p->p_reflock, RW_WRITER);
    len = sizeof buf;
    // The lock is held by this very thread, so an attempt that waited for it would never return.
    EXPECT_EQ(args({6301, KERN_PROC_ARGV}, buf, &len), EBUSY);
    rw_exit(&p->p_reflock);
}

}  // namespace
