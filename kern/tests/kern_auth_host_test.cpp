// Credentials, the scopes' combination rule, listener removal, the model
// registry and the superuser, securelevel, extensions and umbrella models.
// Host only: panics are caught, threads block inside listeners, and the
// tests take the registry to states start-up never leaves it in.

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "kern/kern_module_standin.h"
#include "sys/proc.h"
#include "kern/secmodel_vfs_standin.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

// ---- Doubles of the file-system and socket services the models ask.

struct mount {
    // The superuser mount option bits the securelevel model compares with those an update asks
    // for. The rows of level_rows spell them as plain numbers, such as 0x4 for noexec, 0x8 for
    // nosuid and 0x10 for nodev.
    u_long flags;
    uid_t owner;
    int policy;  // usermount_common_policy's answer
};
// Each field is the answer one service function below gives for this vnode, so a test sets up a
// case by filling in the structure. In level_rows, a mounted value of EBUSY refuses raw writes
// from level 1, 0 from level 2, and EINVAL never.
struct vnode {
    bool kmem;
    int mounted;  // rawdev_mounted's answer
    uid_t owner;
    int getattr_error;
    struct mount* mp;
};
struct socket {
    kauth_cred_t cred;
};

extern "C" {
// These have C linkage so that the models under test link against them in place of the kernel's
// own services. They keep no state of their own: every answer is read from the structure passed
// in, and a test may change it between two requests.
bool iskmemvp(struct vnode* vp) { return vp->kmem; }
int rawdev_mounted(struct vnode* vp, struct vnode**) { return vp->mounted; }
// A null mount is refused here, so a request that reaches this question without a mount ends in
// EPERM and not in a crash of the test program.
int usermount_common_policy(struct mount* mp, u_long) { return mp != nullptr ? mp->policy : EPERM; }
u_long secmodel_mount_flags(struct mount* mp) { return mp->flags; }
uid_t secmodel_mount_owner(struct mount* mp) { return mp->owner; }
// On an error the owner is left unwritten, so a caller must look at the result before it uses
// *uidp. The mount test relies on this path with a vnode whose owner would match but whose
// getattr_error is EIO.
int secmodel_vnode_owner(struct vnode* vp, kauth_cred_t, uid_t* uidp) {
    if (vp->getattr_error != 0) return vp->getattr_error;
    *uidp = vp->owner;
    return 0;
}
struct mount* secmodel_vnode_mount(struct vnode* vp) { return vp->mp; }
kauth_cred_t secmodel_socket_cred(struct socket* so) { return so->cred; }
}

namespace {

using kauth_test::cred_of;
using kauth_test::kRoot;
using kauth_test::kUser;

// Requests travel through the scopes as untyped pointer arguments. This packs a small integer, a
// negative one included, into such an argument without allocating anything.
void* w(intptr_t v) { return reinterpret_cast<void*>(v); }

// Every model the binary registered, and the tests' own, out of the way;
// the models a test starts are stopped again at its end.
class kauth_fixture : public ::testing::Test {
protected:
    // Bringing the models up once creates the scopes that listen() looks up later; taking them
    // down leaves a registry with no models, where deferred requests are allowed. The console is
    // drained at the end so that a test which searches the output finds only what it caused
    // itself.
    void SetUp() override {
        kauth_test::models_up();  // the scopes exist from here on
        kauth_test::models_down();
        ASSERT_EQ(secmodel_nsecmodels(), 0) << "a model of another test is still registered";
        (void)host::console_take();
    }
    // Started models are stopped last first, so a model that was started on top of another goes
    // before it. The listeners, credentials and silent models follow, and the global switches
    // return to their resting values, because they outlive the fixture and would change the
    // answers in the next test. The closing count catches a model that a test registered and never
    // handed over.
    void TearDown() override {
        for (auto it = started_.rbegin(); it != started_.rend(); ++it) EXPECT_EQ((*it)(MODULE_CMD_FINI, nullptr), 0);
        for (kauth_listener_t li : listeners_) kauth_unlisten_scope(li);
        for (kauth_cred_t c : creds_) kauth_cred_free(c);
        for (secmodel_t sm : models_) EXPECT_EQ(secmodel_deregister(sm), 0);
        securelevel = -1;
        dovfsusermount = curtain = user_set_cpu_affinity = 0;
        EXPECT_EQ(secmodel_nsecmodels(), 0);
    }
    // The stop function is recorded only after a successful start, so TearDown never stops a model
    // that failed to come up. ASSERT_EQ leaves only this helper: the calling test goes on after a
    // failure.
    void start(int (*modcmd)(modcmd_t, void*)) {
        ASSERT_EQ(modcmd(MODULE_CMD_INIT, nullptr), 0);
        started_.push_back(modcmd);
    }
    // The fixture owns the one reference this returns and drops it in TearDown. A test that takes
    // further references must give exactly those back; one that wants to free the credential
    // itself calls cred_of directly.
    kauth_cred_t cred(uid_t uid) {
        creds_.push_back(cred_of(uid));
        return creds_.back();
    }
    // The scope must exist already, since listening on an unknown one gives null. The handle is
    // kept for TearDown, so a listener lasts to the end of the test, past any change of
    // credentials or models within it.
    void listen(const char* scope, kauth_scope_callback_t cb) {
        kauth_listener_t li = kauth_listen_scope(scope, cb, nullptr);
        ASSERT_NE(li, nullptr);
        listeners_.push_back(li);
    }
    // A model that answers nothing, so that deferred requests are refused.
    void some_model() {
        // Being counted is the whole effect: with one registered model, a request that nobody
        // answers turns from allowed into EPERM. Tests that expect EPERM for a deferral need this
        // or a real model first.
        secmodel_t sm = nullptr;
        ASSERT_EQ(secmodel_register(&sm, "org.sorvik.tests.silent", "silent", nullptr, nullptr, nullptr), 0);
        models_.push_back(sm);
    }
    // Kept in start order, which TearDown walks backwards. A test that stops a model by hand must
    // also take it out of here, or it would be stopped twice.
    std::vector<int (*)(modcmd_t, void*)> started_;
    std::vector<kauth_listener_t> listeners_;
    std::vector<kauth_cred_t> creds_;
    // Models to deregister at the end. A test that deregisters one earlier must pop it, as the
    // combination test does after each row.
    std::vector<secmodel_t> models_;
};

// Attached where a test looks for denials: since a deny beats any allow, a request then fails only
// if some model refuses it, and a mere deferral no longer shows up as EPERM.
int allow_all(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return KA_ALLOW; }

// ---- Credentials.

using cred_tests = kauth_fixture;

// Each row starts from three known groups, so a refused call can be told from one that cleared the
// list. With 17 groups the call gives EINVAL and the credential still holds 100, 101 and 102; with
// 0 it succeeds and empties the list. Slots at or above the count must read KAUTH_NOGROUP, so no
// group of the longer, earlier list stays behind.
TEST_F(cred_tests, SetgroupsFillsTheRestWithAllOnesAndRejectsSeventeen) {
    gid_t g[17];
    for (gid_t i = 0; i < 17; i++) g[i] = 100 + i;
    const struct {
        size_t count;
        int error;
        u_int ngroups;  // after
    } rows[] = {{16, 0, 16}, {17, EINVAL, 3}, {0, 0, 0}, {5, 0, 5}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.count);
        kauth_cred_t c = cred(kUser);
        ASSERT_EQ(kauth_cred_setgroups(c, g, 3, 0, UIO_SYSSPACE), 0);
        EXPECT_EQ(kauth_cred_setgroups(c, g, r.count, 0, UIO_SYSSPACE), r.error);
        EXPECT_EQ(kauth_cred_ngroups(c), r.ngroups);
        for (u_int i = 0; i < KAUTH_NGROUPS; i++)
            EXPECT_EQ(kauth_cred_group(c, i), i < r.ngroups ? g[i] : KAUTH_NOGROUP) << i;
    }
}

TEST_F(cred_tests, FailedCopyInLeavesNoGroups) {
    kauth_cred_t c = cred(kUser);
    const gid_t g[2] = {5, 6};
    ASSERT_EQ(kauth_cred_setgroups(c, g, 2, 0, UIO_SYSSPACE), 0);
    // The address 16 stands for user memory that can't be read. By the time the copy fails the old
    // list is gone, so the credential ends with no groups and not with 5 and 6: a failure can take
    // membership away but not leave it half changed.
    EXPECT_EQ(kauth_cred_setgroups(c, reinterpret_cast<const gid_t*>(16), 4, 0, UIO_USERSPACE), EFAULT);
    EXPECT_EQ(kauth_cred_ngroups(c), 0u);
    for (u_int i = 0; i < KAUTH_NGROUPS; i++) EXPECT_EQ(kauth_cred_group(c, i), KAUTH_NOGROUP) << i;
    // Starts at 1 so that the 0 checked below must have been written by the call; the call's own
    // result only says whether the question could be answered.
    int member = 1;
    EXPECT_EQ(kauth_cred_ismember_gid(c, 5, &member), 0);
    EXPECT_EQ(member, 0);
}

TEST_F(cred_tests, GetgroupsCopiesWhatWasAskedOrRefusesMore) {
    kauth_cred_t c = cred(kUser);
    const gid_t g[3] = {7, 8, 9};
    ASSERT_EQ(kauth_cred_setgroups(c, g, 3, 0, UIO_SYSSPACE), 0);
    // The zeros show how far the copy went. Asking for 2 of the 3 groups writes 7 and 8 and leaves
    // out[2] alone, while asking for 4 is refused because the credential has only 3.
    gid_t out[4] = {0, 0, 0, 0};
    EXPECT_EQ(kauth_cred_getgroups(c, out, 2, UIO_SYSSPACE), 0);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out[1], 8u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(kauth_cred_getgroups(c, out, 4, UIO_SYSSPACE), EINVAL);
}

// The effective group id equals kUser here and is not in the list, so asking for it answers 0;
// only 20, the listed group, answers 1. A caller that wants the effective group counted has to
// compare it separately.
TEST_F(cred_tests, MembershipIsTheSupplementaryListOnly) {
    kauth_cred_t c = cred(kUser);  // egid 1000
    const gid_t g[1] = {20};
    ASSERT_EQ(kauth_cred_setgroups(c, g, 1, 0, UIO_SYSSPACE), 0);
    int member = -1;
    EXPECT_EQ(kauth_cred_ismember_gid(c, kUser, &member), 0);
    EXPECT_EQ(member, 0);
    EXPECT_EQ(kauth_cred_ismember_gid(c, 20, &member), 0);
    EXPECT_EQ(member, 1);
}

// The count comes from outside and is signed, so -1 and 40 have to be brought into the range of
// the 16-entry array before it is used; both become 16. A count of 3 is kept, and group 2, the
// last valid one then, still reads 302. The single user id of the structure also becomes the saved
// one.
TEST_F(cred_tests, UucredCountsThatAreNotBelowSixteenMeanSixteen) {
    for (int16_t n : {int16_t{-1}, int16_t{16}, int16_t{40}, int16_t{3}}) {
        SCOPED_TRACE(n);
        struct uucred uc{};
        uc.cr_uid = 11;
        uc.cr_gid = 12;
        uc.cr_ngroups = n;
        for (int i = 0; i < KAUTH_NGROUPS; i++) uc.cr_groups[i] = 300 + i;
        kauth_cred_t c = cred(kUser);
        kauth_uucred_to_cred(c, &uc);
        EXPECT_EQ(kauth_cred_ngroups(c), n == 3 ? 3u : 16u);
        EXPECT_EQ(kauth_cred_getsvuid(c), 11u);
        EXPECT_EQ(kauth_cred_getegid(c), 12u);
        EXPECT_EQ(kauth_cred_group(c, 2), 302u);
    }
}

// The comparison returns 0 for a match. Swapping the ends turns 1, 2, 3 into 3, 2, 1, which still
// matches, and putting 99 in the middle makes it differ. The conversion must leave cr_unused as it
// found it, which the preset 0xabcd shows.
TEST_F(cred_tests, UucmpIgnoresOrderAndConversionRoundTrips) {
    kauth_cred_t c = cred(4);
    const gid_t g[3] = {1, 2, 3};
    ASSERT_EQ(kauth_cred_setgroups(c, g, 3, 0, UIO_SYSSPACE), 0);
    struct uucred uc{};
    uc.cr_unused = 0xabcd;
    kauth_cred_to_uucred(&uc, c);
    EXPECT_EQ(uc.cr_unused, 0xabcd);
    EXPECT_EQ(uc.cr_ngroups, 3);
    EXPECT_EQ(kauth_cred_uucmp(c, &uc), 0);
    std::swap(uc.cr_groups[0], uc.cr_groups[2]);
    EXPECT_EQ(kauth_cred_uucmp(c, &uc), 0);
    uc.cr_groups[1] = 99;
    EXPECT_EQ(kauth_cred_uucmp(c, &uc), 1);
}

TEST_F(cred_tests, CopyOfAnUnsharedRecordIsTheRecord) {
    // Taken straight from cred_of, since the test gives back every reference itself and TearDown
    // must not free the record again.
    kauth_cred_t c = cred_of(kUser);
    EXPECT_EQ(kauth_cred_copy(c), c);
    kauth_cred_hold(c);
    ASSERT_EQ(kauth_cred_getrefcnt(c), 2u);
    // With two references the copy is a new record, and the call uses up one of the caller's: c
    // goes from 2 to 1 and n starts at 1. A caller must therefore go on with the returned pointer
    // and not free the old one for the reference it passed in.
    kauth_cred_t n = kauth_cred_copy(c);
    EXPECT_NE(n, c);
    EXPECT_EQ(kauth_cred_getrefcnt(c), 1u);  // the caller's reference went
    EXPECT_EQ(kauth_cred_getrefcnt(n), 1u);
    EXPECT_EQ(kauth_cred_geteuid(n), kUser);
    kauth_cred_free(n);
    kauth_cred_free(c);
}

TEST_F(cred_tests, SettersOfASharedRecordPanic) {
    kauth_cred_t c = cred(kUser);
    // The second reference is what makes the record shared. Changing it in place would change the
    // ids under the other holder, so each setter must panic before it writes anything; the check
    // of the effective id at the end confirms that none did. The clone panics too, its target
    // being the shared record.
    kauth_cred_hold(c);
    const gid_t g[1] = {1};
    HOST_EXPECT_PANIC(kauth_cred_seteuid(c, 0), "kauth_cred_seteuid");
    HOST_EXPECT_PANIC(kauth_cred_setgid(c, 0), "kauth_cred_setgid");
    HOST_EXPECT_PANIC((void)kauth_cred_setgroups(c, g, 1, 0, UIO_SYSSPACE), "kauth_cred_setgroups");
    HOST_EXPECT_PANIC(kauth_cred_clone(c, c), "kauth_cred_clone");
    // Brings the count back to 1, the reference that TearDown frees.
    kauth_cred_free(c);
    EXPECT_EQ(kauth_cred_geteuid(c), kUser);
}

TEST_F(cred_tests, UidmatchTriesAllFourPairs) {
    kauth_cred_t a = cred(1);
    kauth_cred_t b = cred(2);
    EXPECT_FALSE(kauth_cred_uidmatch(a, b));
    // After the four setters, a has real 7 and effective 8, while b has real 9 and effective 7.
    // Only a's real id against b's effective one agrees, and asking the other way round exercises
    // the mirrored pair. Had only like ids been compared, both calls would answer false.
    kauth_cred_seteuid(b, 7);
    kauth_cred_setuid(a, 7);  // a's real id is b's effective one
    kauth_cred_seteuid(a, 8);
    kauth_cred_setuid(b, 9);
    EXPECT_TRUE(kauth_cred_uidmatch(a, b));
    EXPECT_TRUE(kauth_cred_uidmatch(b, a));
}

// What the credential scope hears, in order.
std::vector<std::string> heard;
// Turns each event into a word and checks its arguments on the way, so a wrong argument shows as
// \"(bad)\" in the list. An action outside 1 to 5 becomes \"?\" and does not read past the table.
// The deny it returns must not stop any of the operations, which the lifetime test sees from their
// going through.
int cred_cb(kauth_cred_t cred, kauth_action_t action, void*, void* a0, void* a1, void*, void*) {
    static const char* const names[] = {"?", "init", "fork", "copy", "free", "chroot"};
    std::string s = names[action >= 1 && action <= 5 ? action : 0];
    if (action == KAUTH_CRED_COPY) s += a0 != nullptr && a0 != cred ? "(to other)" : "(bad)";
    if (action == KAUTH_CRED_FORK) s += a0 != nullptr && a1 != nullptr ? "(parent, child)" : "(bad)";
    heard.push_back(s);
    return KA_DENY;  // ignored
}

TEST_F(cred_tests, LifetimeIsAnnouncedToTheCredentialScope) {
    heard.clear();
    listen(KAUTH_SCOPE_CRED, cred_cb);
    kauth_cred_t c = cred_of(kUser);
    kauth_cred_t d = kauth_cred_dup(c);
    struct proc parent{}, child{};
    kmutex_t lock;
    mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
    parent.p_lock = &lock;
    parent.p_cred = c;
    kauth_proc_fork(&parent, &child);
    EXPECT_EQ(child.p_cred, c);
    EXPECT_EQ(kauth_cred_getrefcnt(c), 2u);
    kauth_cred_free(child.p_cred);
    kauth_cred_free(d);
    kauth_cred_free(c);
    // The duplicate is heard as a second init followed by a copy. Three frees give only two
    // events: the child's free merely takes c from 2 references to 1, and an announcement comes
    // when the last reference goes.
    EXPECT_EQ(heard, (std::vector<std::string>{"init", "init", "copy(to other)", "fork(parent, child)", "free", "free"}));
}

// A process of two threads, the caller one of them, with a lock.
struct two_threads {
    // Puts the calling thread into a made-up process beside a second thread, so that code working
    // on curlwp and the process's thread list sees both. It borrows the real current thread, so
    // only one may live at a time, and its destructor must run before the thread's own process is
    // needed again.
    struct proc p{};
    struct lwp other{};
    // Must stay declared above the two saved members, whose initialisers read through it; members
    // are initialised in the order of declaration.
    struct lwp* me = curlwp;
    struct proc* saved_proc = me->l_proc;
    kauth_cred_t saved_cred = me->l_cred;
    kmutex_t lock;
    explicit two_threads(kauth_cred_t cred) {
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        p.p_lock = &lock;
        p.p_cred = cred;
        p.p_lwps = me;
        me->l_sibling.le_next = &other;
        other.l_sibling.le_next = nullptr;
        me->l_proc = other.l_proc = &p;
        // One reference for each place that points at the credential: the process and the two
        // threads. The caller keeps its own, so a fresh credential stands at 4 after this.
        kauth_cred_hold(cred);  // the process's
        kauth_cred_hold(cred);
        me->l_cred = cred;
        kauth_cred_hold(cred);
        other.l_cred = cred;
    }
    // Frees whatever the three places hold now, not the credential given at construction, so a
    // test may replace them as long as each keeps a reference of its own. The thread's saved
    // credential and process go back afterwards, without any change to their counts.
    ~two_threads() {
        kauth_cred_free(me->l_cred);
        kauth_cred_free(other.l_cred);
        kauth_cred_free(p.p_cred);
        me->l_sibling.le_next = nullptr;
        me->l_proc = saved_proc;
        me->l_cred = saved_cred;
    }
};

TEST_F(cred_tests, ThreadsPickUpTheProcessCredential) {
    kauth_cred_t old = cred_of(kUser);
    two_threads t(old);
    kauth_cred_free(old);
    // The references on old run 1, 4 after the constructor, 3 after the caller's free, and 2 after
    // this one: the two threads' cached pointers.
    kauth_cred_free(t.p.p_cred);  // as the bracket installs a new one
    kauth_cred_t now = cred_of(kRoot);
    t.p.p_cred = now;
    // The flag tells a thread that its cached credential is stale. The update swaps the other
    // thread's reference, so now goes from 1 to 2 and old from 2 to 1, and clears the flag so that
    // the work is done once.
    t.other.l_prflag |= LPR_CRMOD;
    lwp_update_creds(&t.other);
    EXPECT_EQ(t.other.l_cred, now);
    EXPECT_EQ(t.other.l_prflag & LPR_CRMOD, 0);
    EXPECT_EQ(kauth_cred_getrefcnt(now), 2u);
    EXPECT_EQ(kauth_cred_getrefcnt(old), 1u);  // the caller's cached one
}

int setid_answer;
// Answers only the set-id request and defers the others, so the test's answer can't influence
// other questions that reach the process scope.
int setid_cb(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_PROCESS_SETID ? setid_answer : KA_DEFER;
}

// The new groups with the old ids, installed only when the process scope
// allows the change.
TEST_F(cred_tests, SetgroupsGoesThroughTheProcessScope) {
    // Without a registered model, the KA_DEFER round would be allowed and both rounds would look
    // alike.
    some_model();
    listen(KAUTH_SCOPE_PROCESS, setid_cb);
    kauth_cred_t base = cred_of(77);
    const gid_t g[2] = {5, 6};
    for (int answer : {KA_DEFER, KA_ALLOW}) {
        SCOPED_TRACE(answer);
        setid_answer = answer;
        two_threads t(base);
        kauth_cred_t n = kauth_cred_alloc();
        ASSERT_EQ(kauth_cred_setgroups(n, g, 2, 0, UIO_SYSSPACE), 0);
        // Only groups were set on n; the ids are taken from base, as the effective id 77 shows
        // after success. On success the calling thread gets the new credential at once, while the
        // other thread is only marked with LPR_CRMOD and picks it up when it updates itself.
        const int error = kauth_proc_setgroups(t.me, n);
        if (answer == KA_DEFER) {
            EXPECT_EQ(error, EPERM);
            EXPECT_EQ(t.p.p_cred, base);
            EXPECT_EQ(t.p.p_flag & PK_SUGID, 0);
        } else {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(t.p.p_cred, n);
            EXPECT_EQ(t.me->l_cred, n);
            EXPECT_EQ(kauth_cred_geteuid(n), 77u);
            EXPECT_EQ(kauth_cred_ngroups(n), 2u);
            EXPECT_EQ(t.p.p_flag & PK_SUGID, PK_SUGID);
            EXPECT_EQ(t.other.l_prflag & LPR_CRMOD, LPR_CRMOD);
            lwp_update_creds(&t.other);
        }
    }
    // All references the rounds took on base must be gone. Each round raises the count from 1 to
    // 4; the refused one drops three in the destructor, and the allowed one replaces the three
    // with references on n.
    EXPECT_EQ(kauth_cred_getrefcnt(base), 1u);
    kauth_cred_free(base);
}

// ---- The combination rule.

using scope_tests = kauth_fixture;

// The answers the listeners of the test's scope give, in list order.
std::vector<int> answers;
// Both the index of the next answer and the count of listeners asked. It has to be reset before
// each request, or answer_cb would read past the three answers.
size_t asked;
int answer_cb(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return answers[asked++]; }

TEST_F(scope_tests, DenyWinsAndNobodyAnsweringDependsOnTheModels) {
    // Scopes keep the identifier and are never taken away here.
    static char ids[8][32];
    static int n = 0;
    char* id = ids[n % 8];
    kern::snprintf(id, sizeof ids[0], "org.sorvik.tests.rule%d", n++);
    kauth_scope_t scope = kauth_register_scope(id, nullptr, nullptr);
    ASSERT_NE(scope, nullptr);
    for (int i = 0; i < 3; i++) listen(id, answer_cb);
    // A deny decides wherever it stands in the list, so allow, defer, deny gives EPERM even
    // without a model. Otherwise one allow is enough. If all defer, the model count decides: 0
    // without a model, EPERM with one. Values that are no known answer, here 7 and -1, count as
    // deferrals and can't grant anything.
    const struct {
        std::vector<int> answers;
        bool models;
        int expect;
    } rows[] = {
        {{KA_DEFER, KA_DEFER, KA_DEFER}, false, 0},      {{KA_DEFER, KA_DEFER, KA_DEFER}, true, EPERM},
        {{KA_ALLOW, KA_DEFER, KA_DENY}, false, EPERM},   {{KA_DENY, KA_ALLOW, KA_ALLOW}, true, EPERM},
        {{KA_DEFER, KA_ALLOW, KA_DEFER}, true, 0},       {{KA_DEFER, 7, -1}, true, EPERM},  // odd answers defer
        {{KA_DEFER, 7, -1}, false, 0},                   {{KA_DEFER, KA_DEFER, KA_ALLOW}, false, 0},
    };
    kauth_cred_t c = cred(kUser);
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.answers) + (r.models ? " with a model" : " without"));
        if (r.models) some_model();
        answers = r.answers;
        asked = 0;
        EXPECT_EQ(kauth_authorize_action(scope, c, 1, nullptr, nullptr, nullptr, nullptr), r.expect);
        EXPECT_EQ(asked, 3u) << "every listener is asked";
        if (r.models) {
            // The model must go within its row, since the next row may expect none; popping it
            // keeps TearDown from deregistering it again.
            EXPECT_EQ(secmodel_deregister(models_.back()), 0);
            models_.pop_back();
        }
        // The kernel's own requests are allowed whatever anyone answers.
        for (kauth_cred_t k : {KAUTH_CRED_NONE, KAUTH_CRED_INTERNAL}) {
            asked = 0;
            EXPECT_EQ(kauth_authorize_action(scope, k, 1, nullptr, nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(asked, 0u);
        }
    }
}

TEST_F(scope_tests, AScopeWithoutListenersFollowsTheModelCount) {
    kauth_cred_t c = cred(kUser);
    // Having no listeners comes to the same as having listeners that all defer: allowed until the
    // first model registers, refused after that.
    EXPECT_EQ(kauth_authorize_generic(c, KAUTH_GENERIC_ISROOT, nullptr), 0);
    some_model();
    EXPECT_EQ(kauth_authorize_generic(c, KAUTH_GENERIC_ISROOT, nullptr), EPERM);
}

int vnode_answer;
int vnode_cb(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return vnode_answer; }

TEST_F(scope_tests, VnodeRequestsFallBackToTheFileSystem) {
    listen(KAUTH_SCOPE_VNODE, vnode_cb);
    kauth_cred_t c = cred(kUser);
    struct vnode vn{};
    // An allow overrides the file system's refusal and a deny overrides its consent, giving EACCES
    // and not EPERM. A deferral hands over to the file system's own answer, with -1 coming out as
    // 0. The rows run with and without a model because, for these, the model count must make no
    // difference.
    const struct {
        int answer, fs, expect;
    } rows[] = {
        {KA_DEFER, 0, 0},       {KA_DEFER, EACCES, EACCES}, {KA_DEFER, EPERM, EPERM},
        {KA_DEFER, -1, 0},      {KA_DENY, 0, EACCES},       {KA_ALLOW, EACCES, 0},
    };
    for (bool models : {false, true}) {
        if (models) some_model();
        for (const auto& r : rows) {
            SCOPED_TRACE(::testing::Message() << "answer " << r.answer << " fs " << r.fs << " models " << models);
            vnode_answer = r.answer;
            EXPECT_EQ(kauth_authorize_vnode(c, KAUTH_VNODE_READ_DATA, &vn, nullptr, r.fs), r.expect);
        }
    }
    // The listener denies and the file system says EACCES, yet a request without a credential
    // passes: the kernel's own work is let through before either is considered.
    vnode_answer = KA_DENY;
    EXPECT_EQ(kauth_authorize_vnode(KAUTH_CRED_NONE, KAUTH_VNODE_WRITE_DATA, &vn, nullptr, EACCES), 0);
}

TEST_F(scope_tests, UnknownOrRepeatedScopesGiveNull) {
    // A listener can only join a scope that exists, and the scope names already taken at start-up
    // can't be registered again, with or without a default listener. The last two calls only have
    // to return when given null.
    EXPECT_EQ(kauth_listen_scope("org.sorvik.tests.nosuch", allow_all, nullptr), nullptr);
    EXPECT_EQ(kauth_register_scope(KAUTH_SCOPE_SYSTEM, nullptr, nullptr), nullptr);
    EXPECT_EQ(kauth_register_scope(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(kauth_register_scope(KAUTH_SCOPE_VNODE, allow_all, nullptr), nullptr);
    kauth_unlisten_scope(nullptr);
    kauth_deregister_scope(nullptr);
}

TEST_F(scope_tests, ModeBitsBecomeVnodeActions) {
    // Each permission bit maps to one action bit, and a combined mode is their union: 7 gives 0x1
    // | 0x2 | 0x4 = 0x7 for data. Execute has no counterpart among the extended attribute actions,
    // so the same 7 gives only 0x20000 | 0x40000 = 0x60000 there.
    const struct {
        uint32_t mode;
        kauth_action_t data, extattr;
    } rows[] = {
        {0, 0, 0},
        {4, 0x1, 0x20000},
        {2, 0x2, 0x40000},
        {1, 0x4, 0},
        {7, 0x7, 0x60000},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(kauth_mode_to_action(r.mode), r.data) << r.mode;
        EXPECT_EQ(kauth_extattr_action(r.mode), r.extattr) << r.mode;
    }
}

// A listener that stays inside until the test lets it go.
volatile bool inside, let_go, removed;
// Sets inside before it waits, which tells the test that a request is now within the callback.
// kpause gives the other threads their turn, so the loop ends once the test has set let_go and
// lets the threads run.
int slow_cb(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) {
    inside = true;
    while (!let_go) (void)kpause("slow", false, 1, nullptr);
    host::trace.push_back("listener returns");
    return KA_ALLOW;
}
kauth_scope_t slow_scope;
kauth_listener_t slow_listener;
void asker(void*) {
    (void)kauth_authorize_action(slow_scope, nullptr, 1, nullptr, nullptr, nullptr, nullptr);
    host::trace.push_back("request done");
}
// removed is set only after the unlisten call returns, so as long as it is false the call is still
// waiting.
void remover(void*) {
    kauth_unlisten_scope(slow_listener);
    removed = true;
    host::trace.push_back("listener removed");
}

// Removal waits for a request still inside the listener, and a request
// that begins during the wait no longer finds it.
TEST_F(scope_tests, RemovingAListenerInUseWaitsForItsCallers) {
    slow_scope = kauth_register_scope("org.sorvik.tests.slow", nullptr, nullptr);
    ASSERT_NE(slow_scope, nullptr);
    slow_listener = kauth_listen_scope("org.sorvik.tests.slow", slow_cb, nullptr);
    ASSERT_NE(slow_listener, nullptr);
    inside = false;
    let_go = false;
    removed = false;
    host::trace.clear();
    host::thread_start("asker", asker, nullptr, 100);
    // The asker has to be inside the listener before the remover starts; otherwise the removal
    // would find nothing to wait for and the test would prove nothing.
    host::run_ready();
    ASSERT_TRUE(inside);
    host::thread_start("remover", remover, nullptr, 100);
    host::run_ready();
    EXPECT_FALSE(removed) << "the listener was freed under its caller";
    // A new request skips the unlinked listener and is not held up.
    inside = false;
    // Were the listener still found, this thread would itself enter slow_cb with let_go false and
    // not come back. Since it is skipped, the scope has no listener left, and with no model
    // registered the answer is 0.
    EXPECT_EQ(kauth_authorize_action(slow_scope, nullptr, 1, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(inside);
    let_go = true;
    host::run_all();
    EXPECT_TRUE(removed);
    // The order is the proof: the removal ends only after the listener has returned. The request
    // may finish before the removal does, since the remover has to be woken first.
    EXPECT_EQ(host::trace, (std::vector<std::string>{"listener returns", "request done", "listener removed"}));
    kauth_deregister_scope(slow_scope);
}

// ---- The registry.

using registry_tests = kauth_fixture;

// Writes through ret without looking at it, so secmodel_eval must refuse a null result before it
// calls this; the test below asks for exactly that.
int known_eval(const char* what, void*, void* ret) {
    if (strcmp(what, "answer") != 0) return ENOENT;
    *static_cast<int*>(ret) = 42;
    return 0;
}

TEST_F(registry_tests, IdentifiersAreUniqueWhateverTheirCase) {
    // b and c start as non-null junk so that the test can see a failed registration set them to
    // null. A caller can thus tell from the pointer alone that it holds no model.
    secmodel_t a = nullptr, b = reinterpret_cast<secmodel_t>(1), c = reinterpret_cast<secmodel_t>(1);
    ASSERT_EQ(secmodel_register(&a, SECMODEL_SUSER_ID, "x", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(secmodel_register(&b, SECMODEL_SUSER_ID, "x", nullptr, nullptr, nullptr), EEXIST);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(secmodel_register(&c, "ORG.SORVIK.SECMODEL.SUSER", "x", nullptr, nullptr, nullptr), EEXIST);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(secmodel_nsecmodels(), 1);
    EXPECT_EQ(secmodel_deregister(a), 0);
    EXPECT_EQ(secmodel_nsecmodels(), 0);
    EXPECT_EQ(secmodel_deregister(nullptr), EFAULT);
}

TEST_F(registry_tests, EvaluationErrors) {
    secmodel_t a = nullptr, b = nullptr;
    ASSERT_EQ(secmodel_register(&a, "org.sorvik.tests.eval", "e", nullptr, known_eval, nullptr), 0);
    ASSERT_EQ(secmodel_register(&b, "org.sorvik.tests.mute", "m", nullptr, nullptr, nullptr), 0);
    models_ = {a, b};
    int r = 0;
    // The sign tells where an error arose. An unknown model gives EINVAL, and a model without an
    // evaluation function gives ENOENT, both from the registry; the ENOENT that known_eval itself
    // returns comes back negated. Model names are matched without regard to case, like the
    // identifiers at registration.
    EXPECT_EQ(secmodel_eval("org.sorvik.tests.nosuch", "answer", nullptr, &r), EINVAL);
    EXPECT_EQ(secmodel_eval("org.sorvik.tests.eval", "question", nullptr, &r), -ENOENT);
    EXPECT_EQ(secmodel_eval("org.sorvik.tests.eval", "answer", nullptr, nullptr), EFAULT);
    EXPECT_EQ(secmodel_eval("org.sorvik.tests.mute", "answer", nullptr, &r), ENOENT);
    EXPECT_EQ(secmodel_eval("ORG.sorvik.tests.EVAL", "answer", nullptr, &r), 0);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(secmodel_setinfo("org.sorvik.tests.eval", nullptr, nullptr), EOPNOTSUPP);
}

// ---- The superuser model.

using suser_tests = kauth_fixture;

enum which { GENERIC, SYSTEM, PROCESS, NETWORK, MACHDEP, DEVICE, VNODE };
struct suser_row {
    which scope;
    int action;
    intptr_t req;  // the request, or device argument 0
    bool root_allowed;
};

// Sends one table row to the call of its scope, putting req where that scope expects it: an int
// for system and network, a pointer for process and device. Generic, machdep and vnode take no
// request, so req is dropped. Vnode passes EACCES as the file system's answer, which makes a
// deferral visible. The final -1 matches no expected result.
int ask(which scope, kauth_cred_t c, int action, intptr_t req) {
    static struct proc target;
    switch (scope) {
        case GENERIC:
            return kauth_authorize_generic(c, action, nullptr);
        case SYSTEM:
            return kauth_authorize_system(c, action, static_cast<int>(req), nullptr, nullptr, nullptr);
        case PROCESS:
            return kauth_authorize_process(c, action, &target, w(req), nullptr, nullptr);
        case NETWORK:
            return kauth_authorize_network(c, action, static_cast<int>(req), nullptr, nullptr, nullptr);
        case MACHDEP:
            return kauth_authorize_machdep(c, action, nullptr, nullptr, nullptr, nullptr);
        case DEVICE:
            return kauth_authorize_device(c, action, w(req), nullptr, nullptr, nullptr);
        case VNODE:
            return kauth_authorize_vnode(c, action, nullptr, nullptr, EACCES);
    }
    return -1;
}

// Most request ranges are probed at their edges and just outside. For system action 13, requests
// 13, 16 and 17 are allowed and 12 is not; for action 8, 5 to 8 and 38 and 39 are allowed while 4
// and 9 are not. The numbers are written out, so a renumbered constant shows up here as a failure.
// Each scope also has an action 0 or one past its end that must not be granted.
const suser_row suser_rows[] = {
    {GENERIC, 1, 0, false}, {GENERIC, 2, 0, true}, {GENERIC, 3, 0, false},
    // System: actions without listed requests, any request.
    {SYSTEM, 0, 0, false}, {SYSTEM, 1, 0, true}, {SYSTEM, 2, 1, true}, {SYSTEM, 2, 2, true}, {SYSTEM, 3, 0, true},
    {SYSTEM, 4, 3, true}, {SYSTEM, 4, 2, false}, {SYSTEM, 5, 4, true}, {SYSTEM, 5, 3, false}, {SYSTEM, 6, 0, true},
    {SYSTEM, 7, 0, true}, {SYSTEM, 8, 5, true}, {SYSTEM, 8, 6, true}, {SYSTEM, 8, 7, true}, {SYSTEM, 8, 8, true},
    {SYSTEM, 8, 38, true}, {SYSTEM, 8, 39, true}, {SYSTEM, 8, 9, false}, {SYSTEM, 8, 4, false},
    {SYSTEM, 9, 9, true}, {SYSTEM, 9, 12, true}, {SYSTEM, 9, 13, false}, {SYSTEM, 10, 0, true},
    {SYSTEM, 11, 0, true}, {SYSTEM, 12, 0, true}, {SYSTEM, 13, 13, true}, {SYSTEM, 13, 16, true},
    {SYSTEM, 13, 17, true}, {SYSTEM, 13, 12, false}, {SYSTEM, 14, 18, true}, {SYSTEM, 14, 22, true},
    {SYSTEM, 14, 23, false}, {SYSTEM, 15, 0, true}, {SYSTEM, 16, 0, true}, {SYSTEM, 17, 23, true},
    {SYSTEM, 17, 25, true}, {SYSTEM, 17, 26, true}, {SYSTEM, 17, 27, false}, {SYSTEM, 18, 0, true},
    {SYSTEM, 19, 27, true}, {SYSTEM, 19, 30, true}, {SYSTEM, 19, 31, false}, {SYSTEM, 20, 0, true},
    {SYSTEM, 21, 31, true}, {SYSTEM, 21, 32, true}, {SYSTEM, 21, 33, false}, {SYSTEM, 22, 0, true},
    {SYSTEM, 23, 0, true}, {SYSTEM, 24, 33, true}, {SYSTEM, 24, 37, true}, {SYSTEM, 24, 32, false},
    {SYSTEM, 25, 0, true}, {SYSTEM, 26, 0, true}, {SYSTEM, 27, 0, false},
    // Process: argument 1 is the request.
    {PROCESS, 0, 0, false}, {PROCESS, 1, 1, true}, {PROCESS, 1, 4, true}, {PROCESS, 1, 5, false},
    {PROCESS, 2, 5, true}, {PROCESS, 3, 200, true}, {PROCESS, 4, 0, true}, {PROCESS, 5, 7, true},
    {PROCESS, 6, 40, true}, {PROCESS, 7, 0, true}, {PROCESS, 8, 1, true}, {PROCESS, 9, 12, true},
    {PROCESS, 9, 14, true}, {PROCESS, 9, 11, false}, {PROCESS, 10, 0, true}, {PROCESS, 11, 0, true},
    {PROCESS, 12, 0, true}, {PROCESS, 13, 0, true}, {PROCESS, 14, 0, true}, {PROCESS, 15, 9, true},
    {PROCESS, 16, 1, true}, {PROCESS, 17, 0, false},
    // Network: argument 0 is the request.
    {NETWORK, 0, 0, false}, {NETWORK, 1, 1, true}, {NETWORK, 1, 12, true}, {NETWORK, 1, 13, false},
    {NETWORK, 2, 13, true}, {NETWORK, 2, 14, true}, {NETWORK, 2, 15, false}, {NETWORK, 3, 15, true},
    {NETWORK, 3, 16, true}, {NETWORK, 3, 17, false}, {NETWORK, 4, 17, true}, {NETWORK, 4, 20, true},
    {NETWORK, 4, 42, true}, {NETWORK, 4, 21, false}, {NETWORK, 5, 0, true}, {NETWORK, 6, 21, true},
    {NETWORK, 6, 22, true}, {NETWORK, 6, 23, false}, {NETWORK, 7, 99, true}, {NETWORK, 8, 23, true},
    {NETWORK, 8, 27, true}, {NETWORK, 8, 28, false}, {NETWORK, 9, 28, true}, {NETWORK, 9, 29, false},
    {NETWORK, 10, 29, true}, {NETWORK, 10, 28, false}, {NETWORK, 11, 30, true}, {NETWORK, 11, 31, false},
    {NETWORK, 12, 31, true}, {NETWORK, 12, 30, false}, {NETWORK, 13, 33, true}, {NETWORK, 13, 34, true},
    {NETWORK, 13, 32, false}, {NETWORK, 14, 35, true}, {NETWORK, 14, 36, false}, {NETWORK, 15, 37, true},
    {NETWORK, 15, 36, false}, {NETWORK, 16, 32, true}, {NETWORK, 16, 36, true}, {NETWORK, 16, 35, false},
    {NETWORK, 17, 38, true}, {NETWORK, 17, 41, true}, {NETWORK, 17, 42, false}, {NETWORK, 18, 0, false},
    // Machine-dependent.
    {MACHDEP, 0, 0, false}, {MACHDEP, 1, 0, true}, {MACHDEP, 2, 0, true}, {MACHDEP, 3, 0, true},
    {MACHDEP, 4, 0, true}, {MACHDEP, 5, 0, true}, {MACHDEP, 6, 0, true}, {MACHDEP, 7, 0, true},
    {MACHDEP, 8, 0, true}, {MACHDEP, 9, 0, true}, {MACHDEP, 10, 0, true}, {MACHDEP, 11, 0, true},
    {MACHDEP, 12, 0, true}, {MACHDEP, 13, 0, false},
    // Device: argument 0 decides actions 11 and 12; raw access never.
    {DEVICE, 0, 0, false}, {DEVICE, 1, 0, true}, {DEVICE, 2, 0, true}, {DEVICE, 3, 0, true},
    {DEVICE, 4, 1, false}, {DEVICE, 4, 3, false}, {DEVICE, 5, 4, false}, {DEVICE, 6, 0, true},
    {DEVICE, 7, 0, true}, {DEVICE, 8, 0, true}, {DEVICE, 9, 0, true}, {DEVICE, 10, 0, true},
    {DEVICE, 11, 4, true}, {DEVICE, 11, 5, true}, {DEVICE, 11, 3, false}, {DEVICE, 12, 4, true},
    {DEVICE, 12, 6, false}, {DEVICE, 13, 0, true}, {DEVICE, 14, 0, true}, {DEVICE, 15, 0, true},
    {DEVICE, 16, 0, true}, {DEVICE, 17, 0, true}, {DEVICE, 18, 0, true}, {DEVICE, 19, 0, false},
    // Vnode: execute needs some execute bit (or a directory); the rest goes.
    {VNODE, 0x1, 0, true}, {VNODE, 0x2, 0, true}, {VNODE, 0x4, 0, false}, {VNODE, 0x5, 0, false},
    {VNODE, 0x4 | 0x20000000, 0, true}, {VNODE, 0x1000 | 0x40000000, 0, true},
};

// Root is allowed exactly the table's rows; others are deferred to the
// rule (refused, a model being present).  A vnode deferral is the file
// system's decision, EACCES here.
TEST_F(suser_tests, RootIsAllowedExactlyTheTraditionalSet) {
    start(suser_modcmd);
    kauth_cred_t root = cred(kRoot), user = cred(kUser);
    for (const suser_row& r : suser_rows) {
        SCOPED_TRACE(::testing::Message() << "scope " << r.scope << " action " << r.action << " req " << r.req);
        // Vnode requests fall back to the EACCES passed by ask; in the other scopes the registered
        // superuser model turns a deferral into EPERM.
        const int refused = r.scope == VNODE ? EACCES : EPERM;
        EXPECT_EQ(ask(r.scope, root, r.action, r.req), r.root_allowed ? 0 : refused);
        EXPECT_EQ(ask(r.scope, user, r.action, r.req), refused);
    }
    // A missing credential must be treated as not root, and not be followed as a pointer.
    EXPECT_EQ(kauth_authorize_system(nullptr, KAUTH_SYSTEM_REBOOT, 0, nullptr, nullptr, nullptr), EPERM);
}

TEST_F(suser_tests, IsRootQueryAndModuleCommands) {
    start(suser_modcmd);
    bool r = false;
    // The query name is matched without regard to case. r is filled with true first and then with
    // false, so the second check shows that the call writes its result both times.
    EXPECT_EQ(secmodel_eval(SECMODEL_SUSER_ID, "IS-Root", cred(kRoot), &r), 0);
    EXPECT_TRUE(r);
    EXPECT_EQ(secmodel_eval(SECMODEL_SUSER_ID, "is-root", cred(kUser), &r), 0);
    EXPECT_FALSE(r);
    EXPECT_EQ(secmodel_eval(SECMODEL_SUSER_ID, "is-admin", cred(kRoot), &r), -ENOENT);
    EXPECT_EQ(suser_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), EPERM);
    EXPECT_EQ(suser_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
}

// A second start cannot register: it attaches no listeners of its own,
// which nothing would count, and says why.
TEST_F(suser_tests, AFailedRegistrationAttachesNothing) {
    secmodel_t squatter = nullptr;
    ASSERT_EQ(secmodel_register(&squatter, SECMODEL_SUSER_ID, "squatter", nullptr, nullptr, nullptr), 0);
    models_.push_back(squatter);
    // Called directly, as start would report the expected failure as an error and there is nothing
    // to stop afterwards.
    EXPECT_EQ(suser_modcmd(MODULE_CMD_INIT, nullptr), EEXIST);
    EXPECT_NE(host::console_take().find("suser_modcmd::init: secmodel_register returned 17\n"), std::string::npos);
    // The squatter counts as a model but answers nothing, so with no superuser listener attached
    // even root's request is deferred and refused.
    EXPECT_EQ(kauth_authorize_generic(cred(kRoot), KAUTH_GENERIC_ISROOT, nullptr), EPERM);
}

// ---- Start-up's check before the first user program.

using require_tests = kauth_fixture;

TEST_F(require_tests, UserProgramsNeedAModel) {
    // The fixture leaves the registry without models, which is the condition the check panics on.
    // After the model starts, the same call must simply return.
    HOST_EXPECT_PANIC(kauth_require_models(), "no security model is registered");
    start(suser_modcmd);
    kauth_require_models();
    // With the model gone again, deferred requests are allowed: that is the
    // state the check keeps user programs out of.
    EXPECT_EQ(suser_modcmd(MODULE_CMD_FINI, nullptr), 0);
    // The model was stopped by hand just above, so TearDown must not stop it a second time.
    started_.clear();
    EXPECT_EQ(kauth_authorize_system(cred(kUser), KAUTH_SYSTEM_REBOOT, 0, nullptr, nullptr, nullptr), 0);
    HOST_EXPECT_PANIC(kauth_require_models(), "no security model is registered");
}

// ---- The securelevel model.

class securelevel_tests : public kauth_fixture {
protected:
    // The model's own answers: a listener on each scope allows, so only a
    // deny refuses.
    void SetUp() override {
        // The base set-up comes first because it creates the scopes that the listeners below
        // attach to. The sysctl base nodes exist before the model starts, and the tests reach the
        // level through them.
        kauth_fixture::SetUp();
        sysctl_basenode_init();
        start(securelevel_modcmd);
        for (const char* s : {KAUTH_SCOPE_SYSTEM, KAUTH_SCOPE_PROCESS, KAUTH_SCOPE_NETWORK, KAUTH_SCOPE_MACHDEP,
                              KAUTH_SCOPE_DEVICE, KAUTH_SCOPE_VNODE})
            listen(s, allow_all);
    }
};

// Only its address matters: the process rules compare the target with initproc, which the table
// test points here.
struct proc init_proc;
struct vnode kmem_vn = {true, EINVAL, 0, 0, nullptr};
struct vnode disk_mounted = {false, EBUSY, 0, 0, nullptr};
struct vnode disk_free = {false, 0, 0, 0, nullptr};
struct vnode tty_vn = {false, EINVAL, 0, 0, nullptr};
struct mount rw_mount = {0x1000, 0, 0};
// Read-write, local, with noexec, nosuid and nodev.
struct mount guarded_mount = {0x1000 | 0x4 | 0x8 | 0x10, 0, 0};

struct level_row {
    const char* what;
    which scope;
    int action;
    void *a0, *a1, *a2;
    // Compared as level >= denied_from. A 0 therefore denies at 0 and above but not at -1, and 99
    // lies above every level the test sets.
    int denied_from;  // the lowest level that denies; 99: never
};

const struct timespec later = {2000000000, 0}, forward = {10, 0}, backward = {-10, 0};
// Five seconds below the largest 64-bit time. Its row pairs it with a step forwards, so what must
// refuse it from level 2 is the new time's nearness to the end of the range and not the direction
// of the step.
const struct timespec edge = {INT64_MAX - 5, 0};

// The mount update rows turn on which bits change. With 0x1 | 0x10000 | 0x1c the guarded mount
// becomes read-only and keeps its three restrictions, which no level refuses; with 0x18 in place
// of 0x1c it loses 0x4, noexec, and level 2 refuses it. A newly added bit such as 0x2 is refused
// as well, while update, reload and force don't count as changes.
const level_row level_rows[] = {
    {"system action 3", SYSTEM, 3, nullptr, nullptr, nullptr, 1},
    {"system action 5 req 4", SYSTEM, 5, w(4), nullptr, nullptr, 1},
    {"system action 5 req 3", SYSTEM, 5, w(3), nullptr, nullptr, 99},
    {"new mount", SYSTEM, 8, w(6), nullptr, nullptr, 2},
    {"unmount", SYSTEM, 8, w(7), &rw_mount, nullptr, 99},
    {"update keeping read-write", SYSTEM, 8, w(8), &rw_mount, w(0x1000 | 0x10000), 2},
    {"update to read-only", SYSTEM, 8, w(8), &rw_mount, w(0x1000 | 0x1 | 0x10000 | 0x40000 | 0x80000), 99},
    {"update to read-only, no other bit", SYSTEM, 8, w(8), &rw_mount, w(0x1 | 0x10000), 99},
    {"read-only update keeping noexec, nosuid, nodev", SYSTEM, 8, w(8), &guarded_mount, w(0x1 | 0x10000 | 0x1c), 99},
    {"read-only update with reload and force keeping the three", SYSTEM, 8, w(8), &guarded_mount,
     w(0x1000 | 0x1c | 0x1 | 0x10000 | 0x40000 | 0x80000), 99},
    {"read-only update dropping the three", SYSTEM, 8, w(8), &guarded_mount,
     w(0x1 | 0x10000 | 0x40000 | 0x80000), 2},
    {"read-only update dropping noexec", SYSTEM, 8, w(8), &guarded_mount, w(0x1 | 0x10000 | 0x18), 2},
    {"read-only update dropping nosuid", SYSTEM, 8, w(8), &guarded_mount, w(0x1 | 0x10000 | 0x14), 2},
    {"read-only update dropping nodev", SYSTEM, 8, w(8), &guarded_mount, w(0x1 | 0x10000 | 0xc), 2},
    {"read-only update adding synchronous", SYSTEM, 8, w(8), &guarded_mount, w(0x1 | 0x10000 | 0x1c | 0x2), 2},
    {"update keeping the three read-write", SYSTEM, 8, w(8), &guarded_mount, w(0x1000 | 0x1c | 0x10000), 2},
    {"set-id core", SYSTEM, 11, nullptr, nullptr, nullptr, 1},
    {"sysctl add", SYSTEM, 13, w(13), nullptr, nullptr, 1},
    {"sysctl delete", SYSTEM, 13, w(14), nullptr, nullptr, 1},
    {"sysctl describe", SYSTEM, 13, w(15), nullptr, nullptr, 1},
    {"sysctl modify", SYSTEM, 13, w(16), nullptr, nullptr, 99},
    {"rtc offset", SYSTEM, 14, w(20), nullptr, nullptr, 1},
    {"clock forwards", SYSTEM, 14, w(21), const_cast<timespec*>(&later), const_cast<timespec*>(&forward), 99},
    {"clock backwards", SYSTEM, 14, w(21), const_cast<timespec*>(&later), const_cast<timespec*>(&backward), 2},
    {"clock wrapping", SYSTEM, 14, w(21), const_cast<timespec*>(&edge), const_cast<timespec*>(&forward), 2},
    {"adjtime", SYSTEM, 14, w(18), nullptr, nullptr, 99},
    {"module", SYSTEM, 15, w(0), nullptr, nullptr, 1},
    {"map page zero", SYSTEM, 23, nullptr, nullptr, nullptr, 1},
    {"reboot", SYSTEM, 10, nullptr, nullptr, nullptr, 99},
    {"core name", PROCESS, 2, &init_proc, w(6), nullptr, 2},
    {"procfs write of init", PROCESS, 7, &init_proc, nullptr, w(11), 0},
    {"procfs rw of init", PROCESS, 7, &init_proc, nullptr, w(10), 0},
    {"procfs read of init", PROCESS, 7, &init_proc, nullptr, w(9), 99},
    {"ptrace of init", PROCESS, 8, &init_proc, w(1), nullptr, 0},
    {"signal to init", PROCESS, 15, &init_proc, w(9), nullptr, 99},
    {"firewall", NETWORK, 3, w(15), nullptr, nullptr, 2},
    {"firewall req 16", NETWORK, 3, w(16), nullptr, nullptr, 2},
    {"source routing", NETWORK, 5, nullptr, nullptr, nullptr, 1},
    {"bind", NETWORK, 2, w(14), nullptr, nullptr, 99},
    {"machdep 2", MACHDEP, 2, nullptr, nullptr, nullptr, 2},
    {"machdep 4", MACHDEP, 4, nullptr, nullptr, nullptr, 1},
    {"machdep 5", MACHDEP, 5, nullptr, nullptr, nullptr, 1},
    {"pci mmap", MACHDEP, 11, nullptr, nullptr, nullptr, 1},
    {"machdep 1", MACHDEP, 1, nullptr, nullptr, nullptr, 99},
    {"kmem write", DEVICE, 4, w(2), &kmem_vn, nullptr, 1},
    {"kmem read", DEVICE, 4, w(1), &kmem_vn, nullptr, 99},
    {"mounted disk write", DEVICE, 4, w(3), &disk_mounted, nullptr, 1},
    {"free disk write", DEVICE, 4, w(2), &disk_free, nullptr, 2},
    {"terminal write", DEVICE, 4, w(2), &tty_vn, nullptr, 99},
    {"pass-through other bits", DEVICE, 5, w(0x5), nullptr, nullptr, 1},
    {"pass-through bit 4 only", DEVICE, 5, w(0x4), nullptr, nullptr, 99},
    {"device 8", DEVICE, 8, nullptr, nullptr, nullptr, 1},
    {"device 13", DEVICE, 13, nullptr, nullptr, nullptr, 1},
    {"device 1", DEVICE, 1, nullptr, nullptr, nullptr, 99},
    {"system flags change", VNODE, 0x400 | 0x40000000, nullptr, nullptr, nullptr, 1},
    {"flags change", VNODE, 0x400, nullptr, nullptr, nullptr, 99},
};

TEST_F(securelevel_tests, EachRowDeniesFromItsLevel) {
    // The rows for ptrace and procfs only apply to init, so the model has to take init_proc for
    // it. It is reset at the end of the test, since TearDown does not touch initproc.
    initproc = &init_proc;
    kauth_cred_t c = cred(kRoot);
    for (int level : {-1, 0, 1, 2, 3}) {
        securelevel = level;
        for (const level_row& r : level_rows) {
            SCOPED_TRACE(::testing::Message() << r.what << " at level " << level);
            int error = -1;
            switch (r.scope) {
                case SYSTEM:
                    error = kauth_authorize_system(c, r.action, static_cast<int>(reinterpret_cast<intptr_t>(r.a0)),
                                                   r.a1, r.a2, nullptr);
                    break;
                case PROCESS:
                    error = kauth_authorize_process(c, r.action, static_cast<struct proc*>(r.a0), r.a1, r.a2,
                                                    nullptr);
                    break;
                case NETWORK:
                    error = kauth_authorize_network(c, r.action, static_cast<int>(reinterpret_cast<intptr_t>(r.a0)),
                                                    r.a1, r.a2, nullptr);
                    break;
                case MACHDEP:
                    error = kauth_authorize_machdep(c, r.action, r.a0, r.a1, r.a2, nullptr);
                    break;
                case DEVICE:
                    error = kauth_authorize_device(c, r.action, r.a0, r.a1, r.a2, nullptr);
                    break;
                case VNODE:
                    error = kauth_authorize_vnode(c, r.action, nullptr, nullptr, 0);
                    break;
                default:
                    break;
            }
            const int refused = r.scope == VNODE ? EACCES : EPERM;
            // allow_all listens on every scope asked here, and the vnode call passes 0 for the
            // file system, so a refusal can only be the securelevel model's deny.
            EXPECT_EQ(error, level >= r.denied_from ? refused : 0);
        }
    }
    // Another process than init is no target of those rules.
    struct proc other{};
    // Level 2 would refuse ptrace of init, so the 0 here shows that the rule looks at the target
    // and not only at the level.
    securelevel = 2;
    EXPECT_EQ(kauth_authorize_process(c, KAUTH_PROCESS_PTRACE, &other, w(1), nullptr, nullptr), 0);
    initproc = nullptr;
}

// The thread writing the level: a process of its own, init or not.
struct writer {
    struct proc p{};
    // Must come before saved_proc and saved_cred, which are initialised through it.
    struct lwp* l = curlwp;
    struct proc* saved_proc;
    kauth_cred_t saved_cred;
    explicit writer(bool is_init) : saved_proc(l->l_proc), saved_cred(l->l_cred) {
        l->l_proc = &p;
        // The credential is root's whether or not the process is init, so the two kinds of writer
        // differ only in what initproc points to.
        l->l_cred = cred_of(kRoot);
        initproc = is_init ? &p : nullptr;
    }
    // Frees the credential made by the constructor before putting the borrowed thread back as it
    // was. initproc is cleared because it may point at p, which ends with this object.
    ~writer() {
        kauth_cred_free(l->l_cred);
        l->l_cred = saved_cred;
        l->l_proc = saved_proc;
        initproc = nullptr;
    }
    // The path is taken by value because old_sysctl wants a modifiable array, and v is a copy
    // whose address serves as the new value. No buffer for the old value is passed, so this only
    // writes.
    int write(std::vector<int> path, int v) {
        return old_sysctl(path.data(), static_cast<u_int>(path.size()), nullptr, nullptr, &v, sizeof v, l);
    }
};

// The level goes down only by init; up by anyone the sysctl lets write.
TEST_F(securelevel_tests, LoweringTheLevelIsInitsAlone) {
    start(suser_modcmd);  // root may write sysctl values
    securelevel = 1;
    {
        // Each writer has a block of its own because both borrow the current thread and set
        // initproc; the first must have put things back before the second starts.
        writer someone(false);
        // Root passes the superuser model, but the securelevel rule still refuses to go from 1 to
        // 0. Writing the same level again is no lowering and succeeds, and so does raising it to
        // 2.
        EXPECT_EQ(someone.write({1, 9}, 0), EPERM);
        EXPECT_EQ(securelevel, 1);
        EXPECT_EQ(someone.write({1, 9}, 1), 0);
        EXPECT_EQ(someone.write({1, 9}, 2), 0);
        EXPECT_EQ(securelevel, 2);
    }
    {
        writer init(true);
        EXPECT_EQ(init.write({1, 9}, -1), 0);
        EXPECT_EQ(securelevel, -1);
    }
    // Preset to true so that the false must come from the call. The level to compare with travels
    // inside the pointer argument, and the comparison is strict: at level -1 the system is not
    // above -1, while at level 0 it is.
    bool above = true;
    EXPECT_EQ(secmodel_eval(SECMODEL_SECURELEVEL_ID, "IS-SECURELEVEL-ABOVE", w(-1), &above), 0);
    EXPECT_FALSE(above);
    securelevel = 0;
    EXPECT_TRUE(is_securelevel_above(-1));
    EXPECT_FALSE(is_securelevel_above(0));
}

// ---- The extensions model.

// The number of the node name under the path, by a query; -1 if none.
int node_number(std::vector<int> path, const char* name) {
    path.push_back(SYSCTL_OP_QUERY);
    static struct sysctlnode kids[64];
    size_t sz = sizeof kids;
    struct sysctlnode q{};
    // The query carries the version of the node structure it was built with, which the sysctl code
    // checks before it answers.
    q.sysctl_flags = SYSCTL_VERSION;
    if (old_sysctl(path.data(), static_cast<u_int>(path.size()), kids, &sz, &q, sizeof q, nullptr) != 0) return -1;
    for (size_t i = 0; i < sz / sizeof kids[0]; i++)
        if (strcmp(kids[i].sysctl_name, name) == 0) return kids[i].sysctl_num;
    return -1;
}

class extensions_tests : public kauth_fixture {
protected:
    void SetUp() override {
        kauth_fixture::SetUp();
        sysctl_basenode_init();
        // The superuser model lets root write sysctl values at all; without it the writes in these
        // tests would be refused for a reason that has nothing to do with the switches.
        start(suser_modcmd);
    }
    // Looks up one level after another, as each query needs the number found by the one before.
    // The model has to be running by then, or its nodes may not be there to find.
    std::vector<int> models_path(const char* model, const char* leaf) {
        const int models = node_number({13}, "models");
        const int m = node_number({13, models}, model);
        return {13, models, m, node_number({13, models, m}, leaf)};
    }
};

TEST_F(extensions_tests, SwitchesOnlyMoveTheSafeWayAboveLevelZero) {
    start(securelevel_modcmd);
    start(extensions_modcmd);
    const std::vector<int> usermount = {3, 0, 3}, affinity = models_path("extensions", "user_set_cpu_affinity");
    // Three names for one variable: the loop writes through each and looks at the same global
    // curtain, so no path may get round the rule that holds for the others.
    const std::vector<int> curtains[] = {{13, node_number({13}, "curtain")}, models_path("extensions", "curtain"),
                                         models_path("qel44", "curtain")};
    writer root(false);
    securelevel = 1;
    // The safe direction differs by switch. At level 1, user mounts and user affinity may not be
    // turned on, while the curtain may be turned on but not off again. At level 0 both directions
    // are open, as the writes at the end show.
    EXPECT_EQ(root.write(usermount, 1), EPERM);
    EXPECT_EQ(dovfsusermount, 0);
    EXPECT_EQ(root.write(affinity, 1), EPERM);
    for (const auto& c : curtains) {
        SCOPED_TRACE(::testing::PrintToString(c));
        EXPECT_EQ(root.write(c, 1), 0);
        EXPECT_EQ(curtain, 1);
        EXPECT_EQ(root.write(c, 0), EPERM);
        EXPECT_EQ(curtain, 1);
    }
    securelevel = 0;
    EXPECT_EQ(root.write(usermount, 1), 0);
    EXPECT_EQ(dovfsusermount, 1);
    EXPECT_EQ(root.write(curtains[0], 0), 0);
    EXPECT_EQ(curtain, 0);
}

TEST_F(extensions_tests, WithoutTheSecurelevelModelSwitchesMoveFreely) {
    start(extensions_modcmd);
    // The variable alone has no force: the refusals come from the securelevel model's answer, and
    // that model is not started here.
    securelevel = 5;  // nobody answers for it
    writer root(false);
    EXPECT_EQ(root.write({3, 0, 3}, 1), 0);
    EXPECT_EQ(dovfsusermount, 1);
    EXPECT_EQ(root.write(models_path("extensions", "user_set_cpu_affinity"), 1), 0);
    EXPECT_EQ(user_set_cpu_affinity, 1);
    EXPECT_EQ(root.write({13, node_number({13}, "curtain")}, 1), 0);
    EXPECT_EQ(root.write({13, node_number({13}, "curtain")}, 0), 0);
}

// With the curtain on, users see only processes and sockets that share a
// user id with them; root sees all.
TEST_F(extensions_tests, CurtainHidesOtherUsersObjects) {
    start(extensions_modcmd);
    listen(KAUTH_SCOPE_PROCESS, allow_all);  // so that only a deny refuses
    listen(KAUTH_SCOPE_NETWORK, allow_all);
    kauth_cred_t me = cred(500), other = cred(600), root = cred(kRoot);
    kauth_cred_t shares = cred(600);
    // Gives the record real id 600 and effective id 500. Sharing either id is enough to be seen,
    // so user 500 sees the process mixed but not theirs.
    kauth_cred_seteuid(shares, 500);  // real 600, effective mine
    struct proc theirs{}, mixed{};
    // The processes and sockets only borrow these credentials; the fixture holds the references
    // and frees them at the end.
    theirs.p_cred = other;
    mixed.p_cred = shares;
    struct socket so_theirs = {other}, so_credless = {nullptr};
    const int args = KAUTH_REQ_PROCESS_CANSEE_ARGS, env = KAUTH_REQ_PROCESS_CANSEE_ENV;
    auto see = [](kauth_cred_t c, struct proc* p, int req) {
        return kauth_authorize_process(c, KAUTH_PROCESS_CANSEE, p, w(req), nullptr, nullptr);
    };
    auto see_socket = [](kauth_cred_t c, struct socket* so) {
        return kauth_authorize_network(c, KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_CANSEE, so, nullptr,
                                       nullptr);
    };
    EXPECT_EQ(see(me, &theirs, args), 0);  // curtain off
    EXPECT_EQ(see_socket(me, nullptr), 0);
    curtain = 1;
    for (int req : {KAUTH_REQ_PROCESS_CANSEE_ARGS, KAUTH_REQ_PROCESS_CANSEE_ENTRY, KAUTH_REQ_PROCESS_CANSEE_OPENFILES})
        EXPECT_EQ(see(me, &theirs, req), EPERM) << req;
    EXPECT_EQ(see(me, &theirs, env), 0);  // the environment is not curtained here
    EXPECT_EQ(see(me, &mixed, args), 0);
    EXPECT_EQ(see(root, &theirs, args), 0);
    EXPECT_EQ(see_socket(me, &so_theirs), EPERM);
    EXPECT_EQ(see_socket(root, &so_theirs), 0);
    // The curtain denies a socket whose owner can't be determined, and this holds for root too,
    // because a deny beats the superuser model's allow. With the curtain off, even a null socket
    // passes.
    EXPECT_EQ(see_socket(root, &so_credless), EPERM);
    EXPECT_EQ(see_socket(root, nullptr), EPERM);
}

TEST_F(extensions_tests, UserMountsAndAffinityFollowTheirSwitches) {
    start(extensions_modcmd);
    kauth_cred_t me = cred(500);
    struct mount parent = {0, 0, 0}, mine = {0, 500, 0}, theirs = {0, 600, 0};
    // Each vnode fails at most one condition: alien has another owner, and unreadable has the
    // right owner but its attributes can't be read, which must count as a refusal. All three sit
    // on the same parent, so its policy can be changed for them at once.
    struct vnode dir = {false, EINVAL, 500, 0, &parent}, alien = {false, EINVAL, 600, 0, &parent},
                 unreadable = {false, EINVAL, 500, EIO, &parent};
    auto mount_req = [&](int req, void* a1) {
        return kauth_authorize_system(me, KAUTH_SYSTEM_MOUNT, req, a1, w(0), nullptr);
    };
    // User 500 is not root, so the superuser model only defers. Without the switch nobody allows
    // the request, and the registered models turn that into EPERM.
    EXPECT_EQ(mount_req(KAUTH_REQ_SYSTEM_MOUNT_NEW, &dir), EPERM);  // switch off
    dovfsusermount = 1;
    EXPECT_EQ(mount_req(KAUTH_REQ_SYSTEM_MOUNT_NEW, &dir), 0);
    EXPECT_EQ(mount_req(KAUTH_REQ_SYSTEM_MOUNT_NEW, &alien), EPERM);
    EXPECT_EQ(mount_req(KAUTH_REQ_SYSTEM_MOUNT_NEW, &unreadable), EPERM);
    parent.policy = EPERM;
    EXPECT_EQ(mount_req(KAUTH_REQ_SYSTEM_MOUNT_NEW, &dir), EPERM);
    // The parent's policy refuses by now, yet unmounting still works: it depends on the owner of
    // the mount itself, 500 for mine and 600 for theirs. An update asks for both, so changing
    // mine.policy is enough to have it refused.
    EXPECT_EQ(mount_req(KAUTH_REQ_SYSTEM_MOUNT_UNMOUNT, &mine), 0);
    EXPECT_EQ(mount_req(KAUTH_REQ_SYSTEM_MOUNT_UNMOUNT, &theirs), EPERM);
    EXPECT_EQ(mount_req(KAUTH_REQ_SYSTEM_MOUNT_UPDATE, &mine), 0);
    mine.policy = EPERM;
    EXPECT_EQ(mount_req(KAUTH_REQ_SYSTEM_MOUNT_UPDATE, &mine), EPERM);

    struct proc own{}, other{};
    own.p_cred = cred(500);
    other.p_cred = cred(600);
    auto affinity = [&](struct proc* p) {
        return kauth_authorize_process(me, KAUTH_PROCESS_SCHED_SETAFFINITY, p, nullptr, nullptr, nullptr);
    };
    // Owning the process is not enough while the switch is off, and once it is on, the switch is
    // not enough for a process of user 600.
    EXPECT_EQ(affinity(&own), EPERM);
    user_set_cpu_affinity = 1;
    EXPECT_EQ(affinity(&own), 0);
    EXPECT_EQ(affinity(&other), EPERM);
}

// ---- The umbrella model.

TEST_F(kauth_fixture, UmbrellaRegistersAndAnswersNothingItself) {
    sysctl_basenode_init();
    start(secmodel_qel44_modcmd);
    // Starting the umbrella registers itself alone: the count stays at 1, so the models named in
    // mi_required are not started along with it.
    EXPECT_EQ(secmodel_nsecmodels(), 1);
    bool r;
    // Plain ENOENT and not its negative: the umbrella has no evaluation function, so the registry
    // answers for it.
    EXPECT_EQ(secmodel_eval(SECMODEL_QEL44_ID, "is-root", nullptr, &r), ENOENT);
    // The umbrella counts as a model but attaches nothing that would allow root, so it can't stand
    // in for the superuser model.
    EXPECT_EQ(kauth_authorize_system(cred(kRoot), KAUTH_SYSTEM_REBOOT, 0, nullptr, nullptr, nullptr), EPERM);
    EXPECT_EQ(secmodel_qel44_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
    EXPECT_EQ(modinfo_secmodel_qel44.mi_class, MODULE_CLASS_SECMODEL);
    EXPECT_STREQ(modinfo_secmodel_qel44.mi_required, "suser,securelevel,extensions");
}

}  // namespace
