// The identity calls on the host: the set-id decisions against a table
// derived from the change-permission flags, the calls' own edges, the
// per-user counts, groups, login names and the set-id taint.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/syscallargs_prot.h"
#include "sys/uidinfo.h"
#include "tests/host/host_kernel.h"

namespace {

constexpr uint32_t U = static_cast<uint32_t>(-1);  // unchanged

// The change-permission table: flag bit, which new id, which old id it may
// equal (0 real, 1 effective, 2 saved).
struct perm {
    u_int bit;
    // Indexes into the (real, effective, saved) triples used throughout these tests.
    int new_id, old_id;
};
// 0x222 lets all three ids become the old real id. 0x6 lets the effective id become the old real
// or saved one. 0x737 has every bit but 0x40, so the real id may not become the old saved one.
constexpr perm kPerms[] = {{0x20, 0, 0}, {0x10, 0, 1}, {0x40, 0, 2}, {0x2, 1, 0}, {0x1, 1, 1},
                           {0x4, 1, 2},  {0x200, 2, 0}, {0x100, 2, 1}, {0x400, 2, 2}};

// Whether the triple nw may replace old without privilege under flags,
// straight from the table.
bool free_change(const uint32_t old[3], const uint32_t nw[3], u_int flags) {
    // Each new id must be freed by a bit of its own. From (10, 20, 30), setting the effective id
    // to 30 is free under 0x6 through bit 0x4, but not under 0x222.
    for (int i = 0; i < 3; i++) {
        if (nw[i] == U) continue;
        bool ok = false;
        for (const perm& pm : kPerms)
            if (pm.new_id == i && (flags & pm.bit) != 0 && old[pm.old_id] == nw[i]) ok = true;
        // Naming the value an id already has is not free by itself: keeping effective 20 under
        // 0x222 fails, because that needs bit 0x1.
        if (!ok) return false;
    }
    return true;
}

// Counts the requests that reach the process scope, so tests can tell a change freed by the flags
// from one that had to ask. Tests reset it before the call they measure.
int setid_requests;
int root_setid_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    if (action != KAUTH_PROCESS_SETID) return KA_DEFER;
    setid_requests++;
    // Privilege hangs on the effective user id, also for group changes. Others are deferred, not
    // denied, and the tests expect that to end in EPERM.
    return kauth_cred_geteuid(cred) == 0 ? KA_ALLOW : KA_DEFER;
}

// The calling thread made the only thread of a process of its own, with
// nlwps counted LWPs, in a session of its own or another's.
class prot_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        kauth_test::models_up();
        // The user table and the pid table are global and may already be there from another suite,
        // so each is made only when absent.
        if (uihashtbl == nullptr) uid_init();
        if (pid_table == nullptr) pid_table_setup(nullptr);  // and proc_lock
        listener_ = kauth_listen_scope(KAUTH_SCOPE_PROCESS, root_setid_cb, nullptr);
    }
    static void TearDownTestSuite() {
        kauth_unlisten_scope(listener_);
        kauth_test::models_down();
    }
    void SetUp() override {
        mutex_init(&lock_, MUTEX_DEFAULT, SPL_NONE);
        me_ = curlwp;
        saved_proc_ = me_->l_proc;
        saved_cred_ = me_->l_cred;
        p_.p_lock = &lock_;
        // The pid differs from the session id 4000, so the process does not count as session
        // leader until the login test makes the two equal.
        p_.p_pid = 4321;
        p_.p_ppid = 17;
        p_.p_stat = SACTIVE;
        p_.p_nlwps = 1;
        strcpy(p_.p_comm, "idtest");
        // The process borrows the real calling thread as its LWP, because the calls under test act
        // on the current thread. TearDown gives the thread back its own process and credential.
        p_.p_lwps = me_;
        me_->l_proc = &p_;
        sess_.s_sid = 4000;
        sess_.s_leader = nullptr;
        sess_.s_count = 1;
        pg_.pg_id = 4100;
        pg_.pg_session = &sess_;
        pg_.pg_members.lh_first = &p_;
        p_.p_pgrp = &pg_;
        setid_requests = 0;
        (void)host::console_take();
    }
    void TearDown() override {
        // Releases the process's and the thread's references, which come from become(). Every test
        // must therefore call become(), or the thread's own credential would be released here.
        kauth_cred_free(p_.p_cred);
        kauth_cred_free(me_->l_cred);
        me_->l_proc = saved_proc_;
        me_->l_cred = saved_cred_;
        mutex_destroy(&lock_);
    }
    // ids: real, effective, saved (user and group alike).
    void become(uint32_t r, uint32_t e, uint32_t s) {
        // A new credential is built each time, so nothing an earlier call did to the old one
        // carries over.
        kauth_cred_t c = kauth_cred_alloc();
        kauth_cred_setuid(c, r);
        kauth_cred_seteuid(c, e);
        kauth_cred_setsvuid(c, s);
        kauth_cred_setgid(c, r);
        kauth_cred_setegid(c, e);
        kauth_cred_setsvgid(c, s);
        // Three groups with known ids, so that tests can check that a set-id call keeps the list
        // and that getgroups returns it in order.
        const gid_t g[3] = {50, 51, 52};
        EXPECT_EQ(kauth_cred_setgroups(c, g, 3, 0, UIO_SYSSPACE), 0);
        if (p_.p_cred != nullptr) kauth_cred_free(p_.p_cred);
        // The credential the thread came with belongs to the surroundings and is restored in
        // TearDown, so it must not be released here.
        if (me_->l_cred != saved_cred_ && me_->l_cred != nullptr) kauth_cred_free(me_->l_cred);
        p_.p_cred = c;
        // Allocation gives one reference, which the process keeps; the thread needs a second, as
        // both are released separately.
        kauth_cred_hold(c);
        me_->l_cred = c;
        // The taint from an earlier change would otherwise stay and hide whether the next call
        // sets it.
        p_.p_flag &= ~PK_SUGID;
    }
    std::vector<uint32_t> uids() {
        // Reads the process's credential, not the thread's, in the order the permission table
        // uses: real, effective, saved.
        kauth_cred_t c = p_.p_cred;
        return {kauth_cred_getuid(c), kauth_cred_geteuid(c), kauth_cred_getsvuid(c)};
    }
    std::vector<uint32_t> gids() {
        kauth_cred_t c = p_.p_cred;
        return {kauth_cred_getgid(c), kauth_cred_getegid(c), kauth_cred_getsvgid(c)};
    }
    bool sugid() { return (p_.p_flag & PK_SUGID) != 0; }

    static inline kauth_listener_t listener_;
    kmutex_t lock_;
    struct lwp* me_ = nullptr;
    struct proc* saved_proc_ = nullptr;
    kauth_cred_t saved_cred_ = nullptr;
    struct proc p_ = {};
    struct session sess_ = {};
    struct pgrp pg_ = {};
};

// Every triple over the old ids, an outsider and "unchanged", for the flag
// words of setuid, seteuid and setreuid, by both cores, unprivileged and
// as root: refused exactly where the table gives no free change, and
// otherwise the ids the core's steps give, with the taint only when
// something changed.
TEST_F(prot_test, SetidCoresFollowTheFlagTable) {
    // Five values in three places give 125 triples, and with two kinds of id, three flag words and
    // two callers 1500 cases.
    const uint32_t vals[] = {U, 10, 20, 30, 99};
    for (const bool group : {false, true}) {
        // The three words let every id become the real one, let the effective id become the real
        // or saved one, and allow everything but real from saved.
        for (const u_int flags : {0x222u, 0x6u, 0x737u}) {
            for (const uint32_t who : {10u, 0u}) {  // the real id (10: unprivileged; 0: root)
                for (uint32_t r : vals)
                    for (uint32_t e : vals)
                        for (uint32_t s : vals) {
                            SCOPED_TRACE(::testing::Message() << "group " << group << " flags 0x" << std::hex << flags
                                                              << std::dec << " who " << who << " new " << int(r)
                                                              << "," << int(e) << "," << int(s));
                            // The unprivileged caller has three different ids, so each table entry
                            // can be told apart. Root has real and effective 0 but keeps saved 30.
                            const uint32_t old[3] = {who, who == 0 ? 0u : 20u, 30};
                            become(old[0], old[1], old[2]);
                            const uint32_t nw[3] = {r, e, s};
                            // Taken from the effective id, as the listener does. For group changes
                            // the ids have the same numbers, so the same test holds.
                            const bool root = old[1] == 0;
                            const bool may = root || free_change(old, nw, flags);
                            setid_requests = 0;
                            const int error =
                                group ? do_setresgid(me_, r, e, s, flags) : do_setresuid(me_, r, e, s, flags);
                            // Naming a value already held counts as no change: (10, -1, 30) over
                            // (10, 20, 30) must succeed, where allowed, without the taint.
                            const bool same = (r == U || r == old[0]) && (e == U || e == old[1]) && (s == U || s == old[2]);
                            // A refusal must leave nothing half done, even when some of the three
                            // ids would have been free on their own.
                            if (!may) {
                                EXPECT_EQ(error, EPERM);
                                EXPECT_EQ(group ? gids() : uids(), (std::vector<uint32_t>{old[0], old[1], old[2]}));
                                EXPECT_FALSE(sugid());
                                continue;
                            }
                            EXPECT_EQ(error, 0);
                            // The per-user counts moved with a new real user id; back.
                            if (!group && r != U && r != old[0]) {
                                (void)chgproccnt(r, -1);
                                (void)chgproccnt(old[0], 1);
                            }
                            // The scope is asked only when the table does not free the change.
                            EXPECT_EQ(setid_requests, free_change(old, nw, flags) ? 0 : 1);
                            // The cores set just what they are given; tying the saved id to
                            // another one is left to the calls tested further down.
                            const std::vector<uint32_t> want = {r == U ? old[0] : r, e == U ? old[1] : e,
                                                                s == U ? old[2] : s};
                            EXPECT_EQ(group ? gids() : uids(), want);
                            // The other kind is left alone.
                            EXPECT_EQ(group ? uids() : gids(), (std::vector<uint32_t>{old[0], old[1], old[2]}));
                            EXPECT_EQ(sugid(), !same);
                            if (!same) {
                                // A change installs another credential, which must still carry the
                                // three groups from become().
                                EXPECT_EQ(kauth_cred_ngroups(p_.p_cred), 3u);
                            }
                        }
            }
        }
    }
}

// The calls' own edges, unprivileged: (real, effective, saved) = (10, 20, 30).
TEST_F(prot_test, IdentityCallEdges) {
    struct row {
        const char* what;
        // One signature for all the calls lets the table hold plain function pointers; the lambdas
        // capture nothing, so they convert. Calls with a single id ignore the second.
        int (*call)(struct lwp*, uint32_t, uint32_t);
        uint32_t a, b;
        int error;
        std::vector<uint32_t> after;
        bool sugid;
        int asked;  // requests to the process scope
    };
    const auto setuid_ = [](struct lwp* l, uint32_t a, uint32_t) {
        struct sys_setuid_args ua{};
        SCARG(&ua, uid) = a;
        return sys_setuid(l, &ua, nullptr);
    };
    const auto seteuid_ = [](struct lwp* l, uint32_t a, uint32_t) {
        struct sys_seteuid_args ua{};
        SCARG(&ua, euid) = a;
        return sys_seteuid(l, &ua, nullptr);
    };
    const auto setreuid_ = [](struct lwp* l, uint32_t a, uint32_t b) {
        struct sys_setreuid_args ua{};
        SCARG(&ua, ruid) = a;
        SCARG(&ua, euid) = b;
        return sys_setreuid(l, &ua, nullptr);
    };
    // setreuid saves the new effective id only when the real id changes: (20, 10) over (10, 20,
    // 30) gives saved 10, while (10, 30) leaves saved 30. A request count of 1 marks the rows that
    // no flag frees; the caller is unprivileged, so those rows end in EPERM.
    const row rows[] = {
        {"setuid to the real id resets all three", setuid_, 10, 0, 0, {10, 10, 10}, true, 0},
        {"setuid to the saved id", setuid_, 30, 0, EPERM, {10, 20, 30}, false, 1},
        {"setuid to the effective id", setuid_, 20, 0, EPERM, {10, 20, 30}, false, 1},
        {"seteuid to the saved id", seteuid_, 30, 0, 0, {10, 30, 30}, true, 0},
        {"seteuid to the real id", seteuid_, 10, 0, 0, {10, 10, 30}, true, 0},
        {"seteuid to an outsider", seteuid_, 77, 0, EPERM, {10, 20, 30}, false, 1},
        {"setreuid(-1, -1)", setreuid_, U, U, 0, {10, 20, 30}, false, 0},
        {"setreuid keeping the real id keeps the saved id", setreuid_, 10, 30, 0, {10, 30, 30}, true, 0},
        {"setreuid with another real id saves the effective id", setreuid_, 20, 10, 0, {20, 10, 10}, true, 0},
        {"setreuid swapping real and effective", setreuid_, 20, 10, 0, {20, 10, 10}, true, 0},
        {"setreuid to the saved id as real", setreuid_, 30, U, EPERM, {10, 20, 30}, false, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row starts again from the same ids, since a successful call before it has replaced
        // them.
        become(10, 20, 30);
        setid_requests = 0;
        EXPECT_EQ(r.call(me_, r.a, r.b), r.error);
        EXPECT_EQ(uids(), r.after);
        EXPECT_EQ(sugid(), r.sugid);
        EXPECT_EQ(setid_requests, r.asked);
        // The odd start value shows that the call writes its result even when the answer is 0.
        register_t rv[2] = {-5, -5};
        EXPECT_EQ(sys_issetugid(me_, nullptr, rv), 0);
        EXPECT_EQ(rv[0], r.sugid ? 1 : 0);
    }
}

// The steps build on one another, so each expected triple starts from the one before and the order
// cannot be changed freely.
TEST_F(prot_test, GroupCallsMirrorTheUserCalls) {
    become(10, 20, 30);
    struct sys_setgid_args g{};
    SCARG(&g, gid) = 30;
    // The saved id is not open to setgid for an unprivileged caller, while setegid accepts the
    // same id just below.
    EXPECT_EQ(sys_setgid(me_, &g, nullptr), EPERM);
    struct sys_setegid_args eg{};
    SCARG(&eg, egid) = 30;
    EXPECT_EQ(sys_setegid(me_, &eg, nullptr), 0);
    EXPECT_EQ(gids(), (std::vector<uint32_t>{10, 30, 30}));
    struct sys_setregid_args rg{};
    SCARG(&rg, rgid) = 30;
    SCARG(&rg, egid) = 10;
    // Now the effective id is 30 and the real one 10, so this swaps the two without privilege. The
    // real id changes, so the saved id follows the new effective one, giving (30, 10, 10).
    EXPECT_EQ(sys_setregid(me_, &rg, nullptr), 0);
    EXPECT_EQ(gids(), (std::vector<uint32_t>{30, 10, 10}));
    // The user ids began with the same numbers, so a call that touched the wrong kind would show
    // here.
    EXPECT_EQ(uids(), (std::vector<uint32_t>{10, 20, 30}));
    register_t rv[2] = {};
    // Two results come back at once: the real id in the first slot and the effective id in the
    // second.
    EXPECT_EQ(sys_getgid_with_egid(me_, nullptr, rv), 0);
    EXPECT_EQ(rv[0], 30);
    EXPECT_EQ(rv[1], 10);
}

// A real-id change moves the process and all but one of its three LWPs
// to the new user; a change of the effective id alone moves nothing.
TEST_F(prot_test, RealIdChangeMovesTheUserCounts) {
    const uint32_t from = 7301, to = 7302;
    become(0, 0, 0);
    kauth_cred_t c = p_.p_cred;
    // The process gets a credential of its own with real id 7301, while the thread keeps the root
    // one. Releasing c afterwards drops the process's reference; the thread's keeps it alive.
    kauth_cred_t n = kauth_cred_alloc();
    kauth_cred_clone(c, n);
    kauth_cred_setuid(n, from);
    p_.p_cred = n;
    kauth_cred_free(c);
    // Only the count is raised; there is still one real thread. One LWP is not charged to the
    // user, hence the 2 added to the LWP count below.
    p_.p_nlwps = 3;
    // The tables are global, so the counts are compared with their starting values and not with
    // fixed numbers.
    const uint32_t p0 = uid_find(from)->ui_proccnt, l0 = uid_find(from)->ui_lwpcnt;
    const uint32_t p1 = uid_find(to)->ui_proccnt, l1 = uid_find(to)->ui_lwpcnt;
    (void)chgproccnt(from, 1);
    (void)chglwpcnt(from, 2);
    ASSERT_EQ(do_setresuid(me_, U, U, 5, 0), 0);  // root may; no real change
    EXPECT_EQ(uid_find(from)->ui_proccnt, p0 + 1);
    // With the real id moving from 7301 to 7302, one process and 3 - 1 = 2 LWPs must leave the
    // first user and arrive at the second.
    ASSERT_EQ(do_setresuid(me_, to, U, U, 0), 0);
    EXPECT_EQ(uid_find(from)->ui_proccnt, p0);
    EXPECT_EQ(uid_find(from)->ui_lwpcnt, l0);
    EXPECT_EQ(uid_find(to)->ui_proccnt, p1 + 1);
    EXPECT_EQ(uid_find(to)->ui_lwpcnt, l1 + 2);
    (void)chgproccnt(to, -1);
    (void)chglwpcnt(to, -2);
}

TEST_F(prot_test, GetgroupsCountsAndRefusesShortBuffers) {
    become(10, 20, 30);
    register_t rv[2] = {};
    struct sys_getgroups_args ga{};
    // A size of 0 asks for the count alone, so a null buffer is accepted.
    SCARG(&ga, gidsetsize) = 0;
    SCARG(&ga, gidset) = nullptr;
    EXPECT_EQ(sys_getgroups(me_, &ga, rv), 0);
    EXPECT_EQ(rv[0], 3);
    gid_t buf[4] = {9, 9, 9, 9};
    // Two slots cannot hold three groups: the call fails as a whole and does not return the first
    // two.
    SCARG(&ga, gidsetsize) = 2;
    SCARG(&ga, gidset) = buf;
    EXPECT_EQ(sys_getgroups(me_, &ga, rv), EINVAL);
    EXPECT_EQ(buf[0], 9u);
    SCARG(&ga, gidsetsize) = 4;
    EXPECT_EQ(sys_getgroups(me_, &ga, rv), 0);
    EXPECT_EQ(rv[0], 3);
    // Three ids are written and the fourth slot keeps its 9, so the copy follows the number of
    // groups, not the buffer's size.
    EXPECT_EQ(std::vector<gid_t>(buf, buf + 4), (std::vector<gid_t>{50, 51, 52, 9}));
}

TEST_F(prot_test, SetgroupsNeedsTheRightAndKeepsTheIds) {
    const gid_t g[2] = {7, 8};
    struct sys_setgroups_args sa{};
    SCARG(&sa, gidsetsize) = 2;
    SCARG(&sa, gidset) = g;
    become(10, 20, 30);
    EXPECT_EQ(sys_setgroups(me_, &sa, nullptr), EPERM);
    // The refusal leaves the list from become() as it was, still three groups long.
    EXPECT_EQ(kauth_cred_ngroups(p_.p_cred), 3u);
    become(0, 0, 0);
    // From here the caller is root, so the next failures come from the arguments and not from
    // missing privilege.
    SCARG(&sa, gidsetsize) = 17;
    EXPECT_EQ(sys_setgroups(me_, &sa, nullptr), EINVAL);
    SCARG(&sa, gidsetsize) = -1;
    EXPECT_EQ(sys_setgroups(me_, &sa, nullptr), EINVAL);
    SCARG(&sa, gidsetsize) = 2;
    SCARG(&sa, gidset) = reinterpret_cast<const gid_t*>(16);  // unreadable
    EXPECT_EQ(sys_setgroups(me_, &sa, nullptr), EFAULT);
    // After the failed copy the old list must still be in force; a partly read one must not be
    // installed.
    EXPECT_EQ(kauth_cred_ngroups(p_.p_cred), 3u);
    SCARG(&sa, gidset) = g;
    EXPECT_EQ(sys_setgroups(me_, &sa, nullptr), 0);
    EXPECT_EQ(kauth_cred_ngroups(p_.p_cred), 2u);
    // Both the count and the last entry are checked, so a list cut short or shifted would be
    // noticed.
    EXPECT_EQ(kauth_cred_group(p_.p_cred, 1), 8u);
    EXPECT_EQ(uids(), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(prot_test, ProcessGroupAndSessionIds) {
    become(10, 10, 10);
    // Enters the process under pid 4321 so the lookups by number can find it. Nothing is entered
    // for 4322, which therefore gives ESRCH.
    proc_test::pid_slot slot(&p_);
    register_t rv[2] = {};
    EXPECT_EQ(sys_getpid_with_ppid(me_, nullptr, rv), 0);
    EXPECT_EQ(rv[0], 4321);
    EXPECT_EQ(rv[1], 17);
    EXPECT_EQ(sys_getpgrp(me_, nullptr, rv), 0);
    EXPECT_EQ(rv[0], 4100);
    // Pid 0 stands for the caller, so it must give the same answers as 4321.
    const struct {
        pid_t_k pid;
        int error;
    } rows[] = {{0, 0}, {4321, 0}, {4322, ESRCH}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pid);
        rv[0] = -7;
        struct sys_getpgid_args pa{};
        SCARG(&pa, pid) = r.pid;
        EXPECT_EQ(sys_getpgid(me_, &pa, rv), r.error);
        if (r.error == 0) {
            EXPECT_EQ(rv[0], 4100);
        }
        struct sys_getsid_args sa{};
        SCARG(&sa, pid) = r.pid;
        // The group id 4100 from the call above may still be in rv; the session id 4000 differs,
        // so a call that wrote nothing would be caught.
        EXPECT_EQ(sys_getsid(me_, &sa, rv), r.error);
        if (r.error == 0) {
            EXPECT_EQ(rv[0], 4000);
        }
    }
    struct sys_setpgid_args sp{};
    SCARG(&sp, pid) = 0;
    // A negative group id is refused outright, with pid 0 again naming the caller.
    SCARG(&sp, pgid) = -1;
    EXPECT_EQ(sys_setpgid(me_, &sp, rv), EINVAL);
}

TEST_F(prot_test, LoginNames) {
    become(0, 0, 0);
    struct sys___setlogin_args la{};
    SCARG(&la, namebuf) = "abcdefghijklmnopq";  // 17 characters
    // One character too many is an error and not cut to fit, and the session must not be marked as
    // having a name.
    EXPECT_EQ(sys___setlogin(me_, &la, nullptr), EINVAL);
    EXPECT_EQ(sess_.s_flags & S_LOGIN_SET, 0u);
    SCARG(&la, namebuf) = "abcdefghijklmnop";  // 16: kept without its NUL
    EXPECT_EQ(sys___setlogin(me_, &la, nullptr), 0);
    // With 16 characters the field has no terminator, so the length is given here and must be
    // respected wherever the name is read.
    EXPECT_EQ(std::string(sess_.s_login, 16), "abcdefghijklmnop");
    EXPECT_EQ(host::console_take(), "");  // the first name is no change
    SCARG(&la, namebuf) = "abcdefghijklmnop";
    EXPECT_EQ(sys___setlogin(me_, &la, nullptr), 0);
    EXPECT_EQ(host::console_take(), "");  // the same name again
    SCARG(&la, namebuf) = "root";
    EXPECT_EQ(sys___setlogin(me_, &la, nullptr), 0);
    // The message is printed because a name was already set, the new one differs, and the caller
    // is not the session leader. The old name must appear with exactly its 16 characters.
    EXPECT_EQ(host::console_take(), "idtest (pid 4321) changing logname from abcdefghijklmnop to root\n");
    // Compares five bytes to include the NUL, without which the tail of the longer old name would
    // follow "root".
    EXPECT_EQ(std::string(sess_.s_login, 5), std::string("root\0", 5));
    // The session leader changes its name silently.
    sess_.s_sid = 4321;
    SCARG(&la, namebuf) = "daemon";
    EXPECT_EQ(sys___setlogin(me_, &la, nullptr), 0);
    EXPECT_EQ(host::console_take(), "");

    char out[20];
    memset(out, 'x', sizeof out);
    struct sys___getlogin_args ga{};
    SCARG(&ga, namebuf) = out;
    // The buffer offers 20 bytes, four more than the name field, to show that the copy is bounded
    // by the field as well as by the caller's length.
    SCARG(&ga, namelen) = sizeof out;
    EXPECT_EQ(sys___getlogin(me_, &ga, nullptr), 0);
    EXPECT_STREQ(out, "daemon");
    EXPECT_EQ(out[16], 'x');  // never more than the 16 bytes of the name
    memset(out, 'x', sizeof out);
    SCARG(&ga, namelen) = 3;
    EXPECT_EQ(sys___getlogin(me_, &ga, nullptr), 0);
    // With a length of 3 the caller gets "dae" and no terminator; the fourth byte keeps its fill.
    EXPECT_EQ(std::string(out, 4), "daex");

    become(10, 10, 10);
    SCARG(&la, namebuf) = "user";
    EXPECT_EQ(sys___setlogin(me_, &la, nullptr), EPERM);
    // The refused call must leave the name set by root in place.
    EXPECT_STREQ(sess_.s_login, "daemon");
}

}  // namespace
