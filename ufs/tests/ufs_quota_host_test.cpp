// Disk quotas on mounted images: the limit evaluation, version-1 quota
// files switched on at run time (charges, limits, grace, refusals), and
// in-file-system quota files (entries made from the defaults, file growth,
// refused charges, deletion, the listing cursor and damaged files).
// Charges are made as ordinary users through chkdq/chkiq; commands go
// through the file system's quota operation.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/quotactl.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ffs/fs.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/quota1.h"
#include "ufs/ufs/quota2.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

namespace {

// Runs the quota code against prepared disk images that a host-side environment loads and mounts,
// one fresh mount per fixture test. The fixtures look up inodes, keep the vnode references until
// teardown, and take the vnode lock around each direct charge. Results are checked from several
// sides: the error returned, the values the quota operation reports, the in-memory dquot flags and
// the bytes in the quota files. References in the held list have to be dropped before an unmount,
// and changes to the thread credential or the clock are undone before other code depends on them.
constexpr uint64_t kNone = QUOTA_NOLIMIT;
// The snapshot flag of i_flags.
constexpr uint32_t kSnapshotFlag = 0x00200000;

// Pins the boundary cases of the pure limit evaluation, which takes the time as an argument and so
// needs no mount. The low part of the answer says whether the charge is allowed, and QL_F_CROSS is
// added when this very charge takes the usage from within the soft limit to above it.
TEST(QuotaCheckLimit, Table) {
    constexpr time_t now = 1000;
    // The cases turn on strict comparisons. With soft 10 and hard 20, 5 + 15 = 20 is still allowed
    // and 15 + 6 = 21 is not. An expiry of 1000 at time 1000 still allows the charge, while 999
    // refuses it. In the wrapping rows kNone - 1 + 5 comes out as 3, so comparing the bare sum
    // would wrongly find the usage below a soft limit of 10.
    struct row {
        uint64_t cur, change, soft, hard;
        time_t expire;
        int want;
    } rows[] = {
        {10, 1, 10, 20, 0, QL_S_ALLOW_SOFT | QL_F_CROSS},  // crosses the soft limit now
        {11, 1, 10, 20, 999, QL_S_DENY_GRACE},             // over soft, grace over
        {11, 1, 10, 20, 1000, QL_S_ALLOW_SOFT},            // over soft, grace not yet over
        {15, 6, 10, 20, 5000, QL_S_DENY_HARD},             // new = hard + 1, already over soft
        {5, 16, 10, 20, 0, QL_S_DENY_HARD | QL_F_CROSS},   // past both in one charge
        {5, 5, 10, 20, 0, QL_S_ALLOW_OK},                  // reaching a limit is allowed
        {5, 15, 10, 20, 0, QL_S_ALLOW_SOFT | QL_F_CROSS},  // reaching the hard limit
        {0, 1, 0, 0, 0, QL_S_DENY_HARD | QL_F_CROSS},      // a zero hard limit allows nothing
        {kNone - 1, 5, kNone, kNone, 0, QL_S_ALLOW_OK},    // no limit, even where the sum wraps
        {kNone - 1, 5, 10, kNone, 0, QL_S_DENY_GRACE},     // wrapping sum still over soft
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "cur " << r.cur << " change " << r.change);
        EXPECT_EQ(quota_check_limit(r.cur, r.change, r.soft, r.hard, r.expire, now), r.want);
    }
}

// Version-1 records keep each limit one higher than its value so that a stored 0 can mean no
// limit. Here 101 reads as 100, 11 as 10, 1 as a real limit of zero, and 0 as kNone. Converting
// back has to reproduce the record byte for byte, or rewriting an unchanged record would alter it.
TEST(QuotaRecordConversion, StoredLimitsAreLimitPlusOne) {
    struct dqblk b = {101, 0, 7, 1, 11, 3, 0xFFFFFFF0u, 5};
    struct quotaval bv{}, fv{};
    // The record has no field for the grace, so both values are preset to a marker that the
    // conversion must leave alone.
    bv.qv_grace = fv.qv_grace = 42;
    dqblk_to_quotavals(&b, &bv, &fv);
    EXPECT_EQ(bv.qv_hard, 100u);
    EXPECT_EQ(bv.qv_soft, kNone);
    EXPECT_EQ(bv.qv_usage, 7u);
    EXPECT_EQ(bv.qv_expire, -16);  // sign-extended
    EXPECT_EQ(bv.qv_grace, 42);    // not written
    EXPECT_EQ(fv.qv_hard, 0u);
    EXPECT_EQ(fv.qv_soft, 10u);
    struct dqblk back{};
    quotavals_to_dqblk(&bv, &fv, &back);
    EXPECT_EQ(0, memcmp(&back, &b, sizeof b));
}

// A credential of an ordinary user (freed by the holder).
struct user_cred {
    // Owned by this object from the allocation in the constructor to the free in the destructor.
    // Anything that borrows it, such as as_user, must be gone by then.
    kauth_cred_t cred;
    // Real, effective and saved user ids are all set, so no privileged id remains whichever of
    // them a permission check looks at.
    explicit user_cred(uint32_t uid, uint32_t gid = 100) : cred(kauth_cred_alloc()) {
        kauth_cred_setuid(cred, uid);
        kauth_cred_seteuid(cred, uid);
        kauth_cred_setsvuid(cred, uid);
        kauth_cred_setgid(cred, gid);
        kauth_cred_setegid(cred, gid);
    }
    ~user_cred() { kauth_cred_free(cred); }
};

// Runs the quota operation with the calling thread's credential replaced.
struct as_user {
    // The credential to put back. Declare an as_user after the user_cred it borrows: destruction
    // runs in reverse, so the thread gets its own credential back before the borrowed one is
    // freed.
    kauth_cred_t saved;
    explicit as_user(kauth_cred_t c) : saved(curlwp->l_cred) { curlwp->l_cred = c; }
    ~as_user() { curlwp->l_cred = saved; }
};

struct quotakey key(int idtype, uint32_t id, int objtype) {
    struct quotakey k{};
    k.qk_idtype = idtype;
    k.qk_id = id;
    k.qk_objtype = objtype;
    return k;
}

// Limits are given as plain values, with kNone for no limit; the plus-one form belongs to the
// version-1 file alone. The default grace QUOTA_NOTIME asks a put to leave the stored grace as it
// is, so tests can set limits without disturbing it.
struct quotaval limits(uint64_t hard, uint64_t soft, int64_t grace = QUOTA_NOTIME) {
    struct quotaval v{};
    v.qv_hard = hard;
    v.qv_soft = soft;
    v.qv_grace = grace;
    return v;
}

// Common base of the version-1 and version-2 tests. It owns the mounted environment and the vnode
// references that lookups hand out, and wraps charges and quota commands so that tests deal in ids
// and numbers.
class QuotaFixture : public testing::Test {
protected:
    ffs_test::env e;
    // One reference per successful lookup, so a vnode looked up twice appears twice and is
    // released twice. A test that unmounts by itself must release and clear this list first, or
    // teardown would release the same references again.
    std::vector<struct vnode*> held;

    // The references go first because a file still in use would keep the unmount from succeeding.
    // The check on the mount covers tests that were skipped or that have already unmounted.
    void TearDown() override {
        for (struct vnode* vp : held) vrele(vp);
        held.clear();
        if (e.mp != nullptr) { EXPECT_EQ(e.unmount(), 0); }
    }
    // A skip or a failed assertion returns from this helper only, not from the SetUp that called
    // it. A caller with more to do must therefore look at e.mp first, as QuotaV1 does. The test
    // body itself does not run after either.
    void mount(const char* image) {
        const std::string path = ffs_test::image(image);
        if (path.empty()) GTEST_SKIP() << image << " not built";
        ASSERT_EQ(e.load(path), 0);
        ASSERT_EQ(e.mount(), 0);
    }
    // The inode stays valid through the reference kept in the held list, so callers neither
    // release it nor use it once that list has been dropped.
    struct inode* inode(const std::string& rel) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(e.lookup(rel, &vp), 0) << rel;
        if (vp == nullptr) return nullptr;
        held.push_back(vp);
        return VTOI(vp);
    }
    // Charges blocks in units of 512 bytes to the inode's owners, or releases them when the number
    // is negative. The vnode is locked for the call and unlocked whatever the outcome, so a
    // refused charge leaves no lock behind. The credential decides whether limits apply; who pays
    // depends on the inode's owner and group.
    int charge(struct inode* ip, int64_t blocks, kauth_cred_t cred, int flags = 0) {
        (void)vn_lock(ITOV(ip), LK_EXCLUSIVE | LK_RETRY);
        const int error = chkdq(ip, blocks, cred, flags);
        (void)VOP_UNLOCK(ITOV(ip));
        return error;
    }
    int charge_files(struct inode* ip, int32_t files, kauth_cred_t cred) {
        (void)vn_lock(ITOV(ip), LK_EXCLUSIVE | LK_RETRY);
        const int error = chkiq(ip, files, cred, 0);
        (void)VOP_UNLOCK(ITOV(ip));
        return error;
    }
    int get(int idtype, uint32_t id, int objtype, struct quotaval* v) {
        const struct quotakey k = key(idtype, id, objtype);
        return vfs_quotactl_get(e.mp, &k, v);
    }
    int put(int idtype, uint32_t id, int objtype, const struct quotaval& v) {
        const struct quotakey k = key(idtype, id, objtype);
        return vfs_quotactl_put(e.mp, &k, &v);
    }
    // An inode made for the test and given to another owner.
    struct inode* owned_file(const std::string& rel, uint32_t uid, uint32_t gid) {
        // The file is made by the calling thread and then reassigned. Writing the ids directly,
        // instead of going through VOP_SETATTR, moves no charge between ids, so the new owner's
        // usage is not touched.
        EXPECT_EQ(e.create(rel, ""), 0);
        struct inode* ip = inode(rel);
        if (ip == nullptr) return nullptr;
        (void)vn_lock(ITOV(ip), LK_EXCLUSIVE | LK_RETRY);
        ip->i_uid = uid;
        // The id lives both in the in-memory inode and in its copy of the disk inode. Both are set
        // so that the two stay in agreement when the inode is written out.
        DIP_ASSIGN(ip, uid, uid);
        ip->i_gid = gid;
        DIP_ASSIGN(ip, gid, gid);
        (void)VOP_UNLOCK(ITOV(ip));
        return ip;
    }
};

// ---- Version 1.

class QuotaV1 : public QuotaFixture {
protected:
    // Version-1 quotas have to be switched on after the mount. Only the user file is installed
    // here; tests that need group quotas switch them on themselves, and others rely on them being
    // off.
    void SetUp() override {
        mount("quota1");
        if (e.mp == nullptr) return;
        ASSERT_EQ(vfs_quotactl_quotaon(e.mp, QUOTA_IDTYPE_USER, "/mnt/quota.user"), 0);
    }
    // Reads a record straight from the quota file, where the record of an id starts at id times
    // the record size. It sees only what has reached the file, so changes still held in a dquot
    // need a sync, a quota-off or an unmount first. A file too short for the id gives an all-zero
    // record.
    struct dqblk record(const char* file, uint32_t id) {
        struct dqblk b{};
        std::string bytes;
        EXPECT_EQ(e.read(file, &bytes), 0);
        if (bytes.size() >= (id + 1) * sizeof b) memcpy(&b, bytes.data() + id * sizeof b, sizeof b);
        return b;
    }
};

TEST_F(QuotaV1, HardLimitIsStoredPlusOneAndRefusesTheChargeReachingIt) {
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, limits(100, kNone)), 0);
    struct quotaval v{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(v.qv_hard, 100u);
    EXPECT_EQ(v.qv_soft, kNone);

    struct inode* ip = inode("home/u1001/a");
    ASSERT_NE(ip, nullptr);
    user_cred u(1001, 101);
    // The limit itself can be used up: 100 of 100 is accepted, and the next single block is the
    // one refused.
    EXPECT_EQ(charge(ip, 100, u.cred), 0);
    EXPECT_EQ(charge(ip, 1, u.cred), EDQUOT);
    ASSERT_NE(ip->i_dquot[UFS_USRQUOTA], nullptr);
    // The warned flag records that the user has been told, so that further refusals do not repeat
    // the message.
    EXPECT_NE(ip->i_dquot[UFS_USRQUOTA]->dq_flags & DQ_WARNED_BLOCKS, 0);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(v.qv_usage, 100u) << "a refused charge counts nothing";
    // Forced charges and exempt callers pass the limit.
    EXPECT_EQ(charge(ip, 1, u.cred, FORCE), 0);
    EXPECT_EQ(charge(ip, 1, curlwp->l_cred), 0);
    // A release clears the warning.
    EXPECT_EQ(charge(ip, -50, u.cred), 0);
    EXPECT_EQ(ip->i_dquot[UFS_USRQUOTA]->dq_flags & DQ_WARNED_BLOCKS, 0);

    ASSERT_EQ(e.sync(), 0);
    const struct dqblk b = record("quota.user", 1001);
    EXPECT_EQ(b.dqb_bhardlimit, 101u);
    EXPECT_EQ(b.dqb_bsoftlimit, 0u);
    // 100 accepted, 1 forced and 1 by the exempt caller make 102, and the release of 50 leaves 52.
    // The refused block is missing from the sum.
    EXPECT_EQ(b.dqb_curblocks, 52u);
}

TEST_F(QuotaV1, FileLimitsAndReleasesBelowZero) {
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_FILES, limits(2, kNone)), 0);
    struct inode* ip = inode("home/u1001/a");
    ASSERT_NE(ip, nullptr);
    user_cred u(1001, 101);
    EXPECT_EQ(charge_files(ip, 2, u.cred), 0);
    EXPECT_EQ(charge_files(ip, 1, u.cred), EDQUOT);
    // Two files are counted and five released. The result is held at 0, where plain unsigned
    // arithmetic would wrap to a huge usage and block the user from then on.
    EXPECT_EQ(charge_files(ip, -5, u.cred), 0);
    struct quotaval v{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_FILES, &v), 0);
    EXPECT_EQ(v.qv_usage, 0u) << "a release stops at zero";
    EXPECT_EQ(v.qv_hard, 2u);
}

TEST_F(QuotaV1, SoftLimitStartsTheGraceAndRefusesAfterIt) {
    // The defaults' grace lives in the record of id 0.
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, QUOTA_OBJTYPE_BLOCKS, limits(kNone, kNone, 100)), 0);
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, limits(kNone, 10)), 0);
    struct inode* ip = inode("home/u1001/a");
    ASSERT_NE(ip, nullptr);
    user_cred u(1001, 101);
    // The clock may advance during the charge. The expiry is therefore checked against a range,
    // from the time read before the charge plus the grace to the time read after it plus the
    // grace.
    const time_t start = time_second;
    EXPECT_EQ(charge(ip, 10, u.cred), 0);
    EXPECT_EQ(charge(ip, 1, u.cred), 0);  // crosses: allowed, grace starts
    struct quotaval v{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_GE(v.qv_expire, start + 100);
    EXPECT_LE(v.qv_expire, time_second + 100);
    EXPECT_EQ(v.qv_grace, 100) << "an ordinary id is told its type's grace";
    struct dquot* dq = ip->i_dquot[UFS_USRQUOTA];
    ASSERT_NE(dq, nullptr);
    // Crossing the soft limit is an allowed charge, so it must not set the flag that marks a
    // refusal as already reported.
    EXPECT_EQ(dq->dq_flags & DQ_WARNED_BLOCKS, 0);
    EXPECT_EQ(charge(ip, 1, u.cred), 0);  // within the grace

    const time_t saved = time_second;
    // One second past the expiry, since a charge made exactly at the expiry is still allowed. The
    // clock is a global that the rest of the kernel code reads too, so it is set back once the
    // late charges are done.
    time_second = v.qv_expire + 1;
    EXPECT_EQ(charge(ip, 1, u.cred), EDQUOT);
    EXPECT_NE(dq->dq_flags & DQ_WARNED_BLOCKS, 0) << "warned once";
    EXPECT_EQ(charge(ip, 1, u.cred), EDQUOT);
    // A put whose soft limit lies above the usage lifts the warning.
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, limits(kNone, 50)), 0);
    EXPECT_EQ(dq->dq_flags & DQ_WARNED_BLOCKS, 0);
    EXPECT_EQ(charge(ip, 1, u.cred), 0);
    time_second = saved;

    struct quotaval d{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, QUOTA_OBJTYPE_BLOCKS, &d), 0);
    EXPECT_EQ(d.qv_grace, 100);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, QUOTA_OBJTYPE_FILES, &d), 0);
    EXPECT_EQ(d.qv_grace, QUOTA_DEFAULT_GRACE) << "a zero time of id 0 is the default grace";
    // A grace of all ones changes nothing.
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, QUOTA_OBJTYPE_BLOCKS, limits(kNone, kNone)), 0);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, QUOTA_OBJTYPE_BLOCKS, &d), 0);
    EXPECT_EQ(d.qv_grace, 100);
}

// Grace periods outlive quota-off in the record of id 0 and are what a
// record loaded after the next quota-on starts its grace with.
TEST_F(QuotaV1, QuotaOnTakesTheGraceFromTheRecordOfIdZero) {
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, QUOTA_OBJTYPE_BLOCKS, limits(kNone, kNone, 300)), 0);
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, limits(kNone, 10)), 0);
    ASSERT_EQ(vfs_quotactl_quotaoff(e.mp, QUOTA_IDTYPE_USER), 0);
    ASSERT_EQ(vfs_quotactl_quotaon(e.mp, QUOTA_IDTYPE_USER, "/mnt/quota.user"), 0);
    // The off and on in between discard the in-memory state, so 300 can only have come from the
    // file. The file grace was never set, and its stored zero turns into the default.
    EXPECT_EQ(e.ump()->ms_quota.q1_block_grace[QUOTA_IDTYPE_USER], 300);
    EXPECT_EQ(e.ump()->ms_quota.q1_file_grace[QUOTA_IDTYPE_USER], QUOTA_DEFAULT_GRACE);
    struct inode* ip = inode("home/u1001/a");
    ASSERT_NE(ip, nullptr);
    user_cred u(1001, 101);
    const time_t start = time_second;
    // A single charge of 11 from zero crosses the soft limit of 10 and so starts the grace that
    // was just reloaded.
    EXPECT_EQ(charge(ip, 11, u.cred), 0);
    struct quotaval v{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_GE(v.qv_expire, start + 300);
    EXPECT_LE(v.qv_expire, time_second + 300);
}

// Each refused quota-on must leave the group slot empty, since a half-installed file would be
// charged by later operations. The group type is used because the user file is already installed.
TEST_F(QuotaV1, QuotaOnRefusals) {
    struct row {
        const char* what;
        int idtype;
        const char* path;
        bool journaled;
        int want;
    } rows[] = {
        {"a directory", QUOTA_IDTYPE_GROUP, "/mnt/notafile", false, EACCES},
        {"a missing file", QUOTA_IDTYPE_GROUP, "/mnt/missing", false, ENOENT},
        {"no such id type", 2, "/mnt/quota.group", false, EINVAL},
        {"a journaled mount", QUOTA_IDTYPE_GROUP, "/mnt/quota.group", true, EOPNOTSUPP},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        struct wapbl* saved = e.mp->mnt_wapbl;
        // Only whether a journal is attached is looked at.
        if (r.journaled) e.mp->mnt_wapbl = reinterpret_cast<struct wapbl*>(&saved);
        EXPECT_EQ(vfs_quotactl_quotaon(e.mp, r.idtype, r.path), r.want);
        e.mp->mnt_wapbl = saved;
        EXPECT_EQ(e.ump()->ms_quotavp[QUOTA_IDTYPE_GROUP], nullptr);
    }
    {
        // The inner scope ends the borrowed credential before the next quota-on, which needs the
        // thread's own privileges.
        user_cred u(1001, 101);
        as_user a(u.cred);
        EXPECT_EQ(vfs_quotactl_quotaon(e.mp, QUOTA_IDTYPE_GROUP, "/mnt/quota.group"), EPERM);
        EXPECT_EQ(vfs_quotactl_quotaoff(e.mp, QUOTA_IDTYPE_USER), EPERM);
    }
    // Switching on the installed file again keeps one open.
    struct vnode* qvp = e.ump()->ms_quotavp[QUOTA_IDTYPE_USER];
    // The write count shows whether opens and closes balance. If the second quota-on kept an
    // additional open, the count would rise by one and the file would stay busy after quota-off.
    const int writers = qvp->v_writecount;
    EXPECT_EQ(vfs_quotactl_quotaon(e.mp, QUOTA_IDTYPE_USER, "/mnt/quota.user"), 0);
    EXPECT_EQ(e.ump()->ms_quotavp[QUOTA_IDTYPE_USER], qvp);
    EXPECT_EQ(qvp->v_writecount, writers);
}

// Covers the descriptive commands, the error for each kind of bad argument, and who may do what.
// Version 1 has neither delete nor cursors, which answer EOPNOTSUPP, while an id type that exists
// but is switched off answers ENODEV and one that does not exist EINVAL.
TEST_F(QuotaV1, CommandsAndAuthorisation) {
    struct quotastat qs{};
    ASSERT_EQ(vfs_quotactl_stat(e.mp, &qs), 0);
    EXPECT_STREQ(qs.qs_implname, "ufs/ffs quota v1");
    EXPECT_EQ(qs.qs_numidtypes, 2);
    EXPECT_EQ(qs.qs_numobjtypes, 2);
    EXPECT_EQ(qs.qs_restrictions, 7u);
    struct quotaidtypestat qi{};
    EXPECT_EQ(vfs_quotactl_idtypestat(e.mp, 1, &qi), 0);
    EXPECT_STREQ(qi.qis_name, "group");
    EXPECT_EQ(vfs_quotactl_idtypestat(e.mp, 2, &qi), EINVAL);
    struct quotaobjtypestat qo{};
    EXPECT_EQ(vfs_quotactl_objtypestat(e.mp, 0, &qo), 0);
    EXPECT_STREQ(qo.qos_name, "block");
    EXPECT_EQ(qo.qos_isbytes, 1);
    EXPECT_EQ(vfs_quotactl_objtypestat(e.mp, 1, &qo), 0);
    EXPECT_STREQ(qo.qos_name, "file");
    EXPECT_EQ(qo.qos_isbytes, 0);
    EXPECT_EQ(vfs_quotactl_objtypestat(e.mp, -1, &qo), EINVAL);

    struct quotaval v{};
    EXPECT_EQ(get(QUOTA_IDTYPE_GROUP, 101, QUOTA_OBJTYPE_BLOCKS, &v), ENODEV) << "group quotas are off";
    EXPECT_EQ(get(QUOTA_IDTYPE_USER, 1001, 2, &v), EINVAL);
    EXPECT_EQ(get(5, 1001, 0, &v), EINVAL);
    const struct quotakey k = key(QUOTA_IDTYPE_USER, 1001, 0);
    EXPECT_EQ(vfs_quotactl_del(e.mp, &k), EOPNOTSUPP);
    struct quotakcursor c{};
    EXPECT_EQ(vfs_quotactl_cursoropen(e.mp, &c), EOPNOTSUPP);
    // Built by hand because the vfs_quotactl wrappers only produce known operations.
    struct quotactl_args bad{};
    bad.qc_op = 14;
    EXPECT_EQ(VFS_QUOTACTL(e.mp, &bad), EINVAL);

    // A user reads his own quota freely, another id's only with the
    // permission, and sets none.
    user_cred u(1001, 101);
    // Stays in force to the end of the test, so the privileged checks have to come before it. Both
    // locals are destroyed before teardown, and the unmount runs with the thread's own credential.
    as_user a(u.cred);
    EXPECT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(get(QUOTA_IDTYPE_USER, 2002, QUOTA_OBJTYPE_BLOCKS, &v), EPERM);
    EXPECT_EQ(put(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, limits(5, 5)), EPERM);
    EXPECT_EQ(put(QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, QUOTA_OBJTYPE_BLOCKS, limits(5, 5)), EPERM);
}

TEST_F(QuotaV1, SwitchingOneTypeOffKeepsTheOtherCharged) {
    ASSERT_EQ(vfs_quotactl_quotaon(e.mp, QUOTA_IDTYPE_GROUP, "/mnt/quota.group"), 0);
    struct inode* ip = inode("home/u1001/a");
    ASSERT_NE(ip, nullptr);
    user_cred u(1001, 101);
    EXPECT_EQ(charge(ip, 3, u.cred), 0);
    ASSERT_EQ(vfs_quotactl_quotaoff(e.mp, QUOTA_IDTYPE_GROUP), 0);
    // Quota-off has to drop the group dquot from inodes already in memory; one left behind would
    // keep pointing into a closed quota file. The mount-wide flags stay set as long as the other
    // type is on.
    EXPECT_EQ(ip->i_dquot[UFS_GRPQUOTA], nullptr);
    EXPECT_NE(e.ump()->ms_flags & MS_QUOTA_V1, 0u);
    EXPECT_NE(e.mp->mnt_flag & MNT_QUOTA, 0);
    EXPECT_EQ(charge(ip, 4, u.cred), 0);
    struct quotaval v{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    // 3 charged with both types on plus 4 with only the user type. The group record below stops at
    // 3, and quota-off itself has written it, so no sync is needed.
    EXPECT_EQ(v.qv_usage, 7u);
    // The group file holds what was charged while it was on.
    const struct dqblk g = record("quota.group", 101);
    EXPECT_EQ(g.dqb_curblocks, 3u);
    ASSERT_EQ(vfs_quotactl_quotaoff(e.mp, QUOTA_IDTYPE_USER), 0);
    EXPECT_EQ(e.ump()->ms_flags & MS_QUOTA_V1, 0u);
    EXPECT_EQ(e.mp->mnt_flag & MNT_QUOTA, 0);
    struct quotastat qs{};
    EXPECT_EQ(vfs_quotactl_stat(e.mp, &qs), EOPNOTSUPP);
}

// The owner is changed behind the quota code's back, which leaves a cached dquot for the old id on
// the inode. The next charge must notice the mismatch and attach the record of the new id. Only
// that new charge of 5 goes to user 2002; the 2 already counted stay with user 1001.
TEST_F(QuotaV1, ChangedOwnerMovesTheChargeToTheNewOwnersRecord) {
    struct inode* ip = inode("home/u1001/a");
    ASSERT_NE(ip, nullptr);
    user_cred u(1001, 101);
    ASSERT_EQ(charge(ip, 2, u.cred), 0);
    struct dquot* old = ip->i_dquot[UFS_USRQUOTA];
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->dq_id, 1001u);
    (void)vn_lock(ITOV(ip), LK_EXCLUSIVE | LK_RETRY);
    ip->i_uid = 2002;
    DIP_ASSIGN(ip, uid, 2002u);
    (void)VOP_UNLOCK(ITOV(ip));
    ASSERT_EQ(charge(ip, 5, curlwp->l_cred), 0);
    ASSERT_NE(ip->i_dquot[UFS_USRQUOTA], nullptr);
    EXPECT_EQ(ip->i_dquot[UFS_USRQUOTA]->dq_id, 2002u);
    struct quotaval v{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(v.qv_usage, 2u);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 2002, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(v.qv_usage, 5u);
}

// An owner's own change of group moves the file's blocks and inode to the
// new group, or, when the new group is over its inode limit, leaves group
// and charges as they were.
TEST_F(QuotaV1, GroupChangeMovesTheChargeOrIsRefusedWhole) {
    ASSERT_EQ(vfs_quotactl_quotaon(e.mp, QUOTA_IDTYPE_GROUP, "/mnt/quota.group"), 0);
    // A hard limit of 0 differs from no limit: group 102 may not hold a single inode. Its blocks
    // are unlimited, so the refusal comes from the inode charge alone.
    ASSERT_EQ(put(QUOTA_IDTYPE_GROUP, 102, QUOTA_OBJTYPE_FILES, limits(0, kNone)), 0);
    struct inode* ip = inode("home/u1001/a");
    ASSERT_NE(ip, nullptr);
    const int64_t blocks = static_cast<int64_t>(DIP(ip, blocks));
    ASSERT_GT(blocks, 0);
    // The image's own files were never counted: count this one.
    ASSERT_EQ(charge(ip, blocks, curlwp->l_cred), 0);
    (void)vn_lock(ITOV(ip), LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(chkiq(ip, 1, curlwp->l_cred, 0), 0);
    (void)VOP_UNLOCK(ITOV(ip));

    user_cred u(1001, 101);
    const gid_t groups[] = {102, 103};
    // The caller is made a member of both target groups, since an ordinary owner may give a file
    // only to a group he belongs to. Without this the change would fail on permission before any
    // quota was consulted.
    ASSERT_EQ(kauth_cred_setgroups(u.cred, groups, 2, static_cast<uid_t>(-1), UIO_SYSSPACE), 0);
    auto chgrp = [&](gid_t gid) {
        struct vattr va;
        // Marks every attribute as not to be changed, so that the call sets the group and nothing
        // else.
        vattr_null(&va);
        va.va_gid = gid;
        (void)vn_lock(ITOV(ip), LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_SETATTR(ITOV(ip), &va, u.cred);
        (void)VOP_UNLOCK(ITOV(ip));
        return error;
    };
    auto usage = [&](uint32_t gid, int objtype) {
        struct quotaval v{};
        EXPECT_EQ(get(QUOTA_IDTYPE_GROUP, gid, objtype, &v), 0);
        return v.qv_usage;
    };
    // The whole refusal is checked, not just the error: group 101 keeps both charges and 102 shows
    // neither. Blocks left on 102, or missing from 101, would mean that the move was undone only
    // in part.
    EXPECT_EQ(chgrp(102), EDQUOT);
    EXPECT_EQ(ip->i_gid, 101u);
    EXPECT_EQ(usage(101, QUOTA_OBJTYPE_BLOCKS), static_cast<uint64_t>(blocks));
    EXPECT_EQ(usage(101, QUOTA_OBJTYPE_FILES), 1u);
    EXPECT_EQ(usage(102, QUOTA_OBJTYPE_BLOCKS), 0u);
    EXPECT_EQ(usage(102, QUOTA_OBJTYPE_FILES), 0u);

    EXPECT_EQ(chgrp(103), 0);
    EXPECT_EQ(ip->i_gid, 103u);
    EXPECT_EQ(usage(101, QUOTA_OBJTYPE_BLOCKS), 0u);
    EXPECT_EQ(usage(101, QUOTA_OBJTYPE_FILES), 0u);
    EXPECT_EQ(usage(103, QUOTA_OBJTYPE_BLOCKS), static_cast<uint64_t>(blocks));
    EXPECT_EQ(usage(103, QUOTA_OBJTYPE_FILES), 1u);
}

TEST_F(QuotaV1, RealAllocationsAreChargedAndWrittenAtUnmount) {
    struct quotaval before{}, after{}, files{};
    // The thread creates files as id 0, so that record is the one to watch. The difference of two
    // readings is compared, which makes any earlier usage irrelevant.
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 0, QUOTA_OBJTYPE_BLOCKS, &before), 0);
    ASSERT_EQ(e.create("grown", std::string(20000, 'x')), 0);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 0, QUOTA_OBJTYPE_BLOCKS, &after), 0);
    struct inode* ip = inode("grown");
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(after.qv_usage - before.qv_usage, DIP(ip, blocks));
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 0, QUOTA_OBJTYPE_FILES, &files), 0);
    EXPECT_EQ(files.qv_usage, 1u);
    // The unmount in mid-test needs the references gone, and ip must not be used from here on.
    for (struct vnode* vp : held) vrele(vp);
    held.clear();
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.mount(), 0);
    std::string bytes;
    // After the new mount version-1 quotas are off, so the quota file is read as an ordinary file.
    // The record of id 0 is the first one in it and shows what the unmount wrote out.
    ASSERT_EQ(e.read("quota.user", &bytes), 0);
    ASSERT_GE(bytes.size(), sizeof(struct dqblk));
    struct dqblk b;
    memcpy(&b, bytes.data(), sizeof b);
    EXPECT_EQ(b.dqb_curinodes, 1u);
    EXPECT_EQ(b.dqb_curblocks, after.qv_usage);
}

// A full file system: the charge made before the search for space is given
// back when the search fails, so the owner's usage stays equal to the space
// the owner's files really hold.  The last requests are single fragments,
// which pass the free-block check and fail only in the search.
TEST_F(QuotaV1, AllocationsFailingForSpaceGiveTheChargeBack) {
    struct quotaval before{}, after{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 0, QUOTA_OBJTYPE_BLOCKS, &before), 0);
    struct statvfs sb0{}, sb1{};
    ASSERT_EQ(e.statvfs(&sb0), 0);
    ASSERT_EQ(e.create("big", ""), 0);
    const std::string chunk(65536, 'b');
    int error = 0;
    // The bound of 64 MiB only keeps the loop finite; running out of space is expected to end it
    // earlier.
    for (off_t off = 0; error == 0 && off < (off_t{64} << 20); off += static_cast<off_t>(chunk.size()))
        error = e.write("big", off, chunk);
    ASSERT_EQ(error, ENOSPC);
    error = 0;
    // A failed 64 KiB write can still leave loose fragments free. One-byte files use these up one
    // at a time until the search itself comes back empty, which is the path where the charge has
    // to be returned.
    for (int i = 0; error != ENOSPC && i < 20000; i++) error = e.create("f" + std::to_string(i), "x");
    ASSERT_EQ(error, ENOSPC);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 0, QUOTA_OBJTYPE_BLOCKS, &after), 0);
    ASSERT_EQ(e.statvfs(&sb1), 0);
    // Free space is reported in units of f_frsize and usage in 512-byte blocks. With 2048-byte
    // fragments, for example, 10 fragments used would be 40 blocks. Any charge not given back
    // after a failure would make the usage larger than this.
    const uint64_t used = (sb0.f_bfree - sb1.f_bfree) * sb0.f_frsize / 512;
    EXPECT_EQ(after.qv_usage - before.qv_usage, used);
}

// ---- Version 2.

class QuotaV2 : public QuotaFixture {
protected:
    // Mounting is enough, since the image carries its quota files and a writable mount attaches
    // them. Nothing may follow the call without a check, because it can return after a skip.
    void SetUp() override { mount("quota2"); }
    uint64_t bsize() const { return e.ump()->ms_quota.q2_block_size; }
    // Block lbn of a type's quota file, busy (brelse or bwrite it).
    struct buf* block(int type, int64_t lbn) {
        struct buf* bp = nullptr;
        EXPECT_EQ(bread(e.ump()->ms_quotavp[type], lbn, static_cast<int>(bsize()), nullptr, B_MODIFY, &bp), 0);
        return bp;
    }
    // Returns a copy and releases the buffer at once. The copy is a snapshot and has to be fetched
    // again after a command that changes the header.
    struct quota2_header header(int type) {
        struct quota2_header h{};
        struct buf* bp = block(type, 0);
        memcpy(&h, bp->b_data, sizeof h);
        brelse(bp, 0);
        return h;
    }
    // Gives the file offset of the first entry on a hash chain, or 0 for an empty chain. The heads
    // are 8-byte values that directly follow the header, so chain 2 is found at Q2_HEADER_SIZE +
    // 16.
    uint64_t head(int type, unsigned chain) {
        uint64_t v;
        struct buf* bp = block(type, 0);
        memcpy(&v, static_cast<char*>(bp->b_data) + Q2_HEADER_SIZE + 8 * chain, 8);
        brelse(bp, 0);
        return v;
    }
    // The offset counts from the start of the file, as the chain links do. With 16384-byte blocks,
    // offset 16480 is byte 96 of block 1.
    struct quota2_entry entry(int type, uint64_t off) {
        struct quota2_entry q{};
        struct buf* bp = block(type, static_cast<int64_t>(off / bsize()));
        memcpy(&q, static_cast<char*>(bp->b_data) + off % bsize(), sizeof q);
        brelse(bp, 0);
        return q;
    }
    // Overwrites bytes of the quota file in place. The range must lie within one block, as only
    // the block holding the first byte is read. The write also releases the buffer.
    void patch(int type, uint64_t off, const void* bytes, size_t len) {
        struct buf* bp = block(type, static_cast<int64_t>(off / bsize()));
        memcpy(static_cast<char*>(bp->b_data) + off % bsize(), bytes, len);
        EXPECT_EQ(bwrite(bp), 0);
    }
    uint64_t qfile_size(int type) { return VTOI(e.ump()->ms_quotavp[type])->i_size; }
    // Every key and value a listing gives with this capacity per call.
    std::vector<std::pair<quotakey, quotaval>> listing(unsigned capacity, int* calls = nullptr) {
        std::vector<std::pair<quotakey, quotaval>> out;
        struct quotakcursor c{};
        EXPECT_EQ(vfs_quotactl_cursoropen(e.mp, &c), 0);
        // The bound ends the listing even if a faulty cursor never reported its end.
        for (int n = 0; n < 1000; n++) {
            int atend = 0;
            EXPECT_EQ(vfs_quotactl_cursoratend(e.mp, &c, &atend), 0);
            if (atend) break;
            std::vector<quotakey> keys(capacity);
            std::vector<quotaval> vals(capacity);
            unsigned got = 0;
            EXPECT_EQ(vfs_quotactl_cursorget(e.mp, &c, keys.data(), vals.data(), capacity, &got), 0);
            EXPECT_LE(got, capacity);
            for (unsigned i = 0; i < got; i++) out.emplace_back(keys[i], vals[i]);
            // Counts the fetches that were needed, not the entries. The counter is added to, so
            // the caller sets it to zero.
            if (calls != nullptr) ++*calls;
        }
        EXPECT_EQ(vfs_quotactl_cursorclose(e.mp, &c), 0);
        return out;
    }
};

TEST_F(QuotaV2, MountAttachesTheFilesAndCountsWhatTheImageHolds) {
    struct ufs_mount_state* ms = e.ump();
    EXPECT_NE(ms->ms_flags & MS_QUOTA_V2, 0u);
    ASSERT_NE(ms->ms_quotavp[0], nullptr);
    ASSERT_NE(ms->ms_quotavp[1], nullptr);
    EXPECT_NE(e.mp->mnt_flag & MNT_QUOTA, 0);
    EXPECT_EQ(ms->ms_quota.q2_block_size, 16384u);
    struct quotastat qs{};
    ASSERT_EQ(vfs_quotactl_stat(e.mp, &qs), 0);
    EXPECT_STREQ(qs.qs_implname, "ufs/ffs quota v2");
    EXPECT_EQ(qs.qs_restrictions, 0u);
    EXPECT_EQ(vfs_quotactl_quotaon(e.mp, 0, "/mnt/quota.user"), EBUSY);
    EXPECT_EQ(vfs_quotactl_quotaoff(e.mp, 0), EOPNOTSUPP);

    // The builder counted the home directory and the file of user 1001.
    struct inode* dir = inode("home/u1001");
    struct inode* file = inode("home/u1001/a");
    ASSERT_NE(file, nullptr);
    struct quotaval v{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    // Expected usage comes from the block counts in the two inodes, so the test holds whatever
    // sizes the image was built with.
    EXPECT_EQ(v.qv_usage, DIP(dir, blocks) + DIP(file, blocks));
    ASSERT_EQ(get(QUOTA_IDTYPE_GROUP, 101, QUOTA_OBJTYPE_FILES, &v), 0);
    EXPECT_EQ(v.qv_usage, 2u);
    // Asking about an unknown id reports that no entry exists; it does not create one from the
    // defaults.
    EXPECT_EQ(get(QUOTA_IDTYPE_USER, 31337, QUOTA_OBJTYPE_BLOCKS, &v), ENOENT);
}

// Superblocks that ask for in-file-system quotas they do not have.
TEST(QuotaV2Mount, BadQuotaSuperblocksAreRefused) {
    const std::string path = ffs_test::image("quota2");
    if (path.empty()) GTEST_SKIP() << "quota2 not built";
    std::vector<uint8_t> clean;
    ASSERT_TRUE(ffs_test::read_file(path, &clean));
    // Byte offset of the superblock within the image. The offsets in the rows count from here.
    constexpr size_t sb = 65536;
    struct row {
        const char* what;
        size_t off;
        uint64_t value;
        size_t len;
        int want;
        const char* log;
    } rows[] = {
        {"wrong magic", 904, 0x1234, 4, EINVAL, "Invalid quota magic number"},
        {"no user inode", 912, 0, 8, EINVAL, "no user quota inode"},
        {"group inode is the root directory", 920, 2, 8, EFTYPE, "can't vget() group quota inode"},
        {"group inode out of range", 920, 1u << 30, 8, EINVAL, "can't vget() group quota inode"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ffs_test::env e;
        // A fresh copy for each row, so that one damaged field never carries over into the next
        // case.
        std::vector<uint8_t> img = clean;
        // Copies the first len bytes of a 64-bit value, which are its low bytes on a little-endian
        // host; this lets one table serve 4-byte and 8-byte fields.
        memcpy(img.data() + sb + r.off, &r.value, r.len);
        e.load_bytes(img);
        (void)ffs_test::console();
        EXPECT_EQ(e.mount(), r.want);
        EXPECT_NE(ffs_test::console().find(r.log), std::string::npos);
        // Read-only mounts do not attach quotas.
        EXPECT_EQ(e.mount(MNT_RDONLY), 0);
        EXPECT_EQ(e.ump()->ms_flags & MS_QUOTA_V2, 0u);
        EXPECT_EQ(e.unmount(), 0);
    }
}

TEST_F(QuotaV2, DowngradeClosesTheFilesAndUpgradeReopensThem) {
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_FILES, limits(40, 30)), 0);
    // A read-only mount must not keep the quota files open for writing. The limits set just before
    // have to be on disk by then, because the later upgrade reads them back from there.
    ASSERT_EQ(e.remount_ro(), 0);
    EXPECT_EQ(e.ump()->ms_quotavp[0], nullptr);
    EXPECT_EQ(e.ump()->ms_quotavp[1], nullptr);
    struct quotaval v{};
    EXPECT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_FILES, &v), ENODEV);
    ASSERT_EQ(e.remount_rw(), 0);
    ASSERT_NE(e.ump()->ms_quotavp[0], nullptr);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_FILES, &v), 0);
    EXPECT_EQ(v.qv_hard, 40u);
    EXPECT_EQ(v.qv_soft, 30u);
}

TEST_F(QuotaV2, NewIdCopiesTheDefaultsAtTheHeadOfItsChain) {
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, QUOTA_OBJTYPE_BLOCKS, limits(50, 40, 3600)), 0);
    // The low two bits of the id select one of four chains: 4242 & 3 is 2. The old head is kept to
    // show that the new entry is linked in front of it.
    const uint64_t old_head = head(QUOTA_IDTYPE_USER, 4242 & 3);
    struct inode* ip = owned_file("new", 4242, 101);
    ASSERT_NE(ip, nullptr);
    user_cred u(4242, 101);
    ASSERT_EQ(charge(ip, 4, u.cred), 0);
    struct quotaval v{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 4242, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(v.qv_hard, 50u);
    EXPECT_EQ(v.qv_soft, 40u);
    EXPECT_EQ(v.qv_grace, 3600);
    EXPECT_EQ(v.qv_usage, 4u);
    // Only the block defaults were changed, so the file values show the image's own: no limit and
    // the default grace.
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 4242, QUOTA_OBJTYPE_FILES, &v), 0);
    EXPECT_EQ(v.qv_hard, kNone);
    EXPECT_EQ(v.qv_grace, QUOTA_DEFAULT_GRACE);
    const uint64_t h = head(QUOTA_IDTYPE_USER, 4242 & 3);
    ASSERT_NE(h, old_head);
    const struct quota2_entry q = entry(QUOTA_IDTYPE_USER, h);
    EXPECT_EQ(q.q2e_uid, 4242u);
    EXPECT_EQ(q.q2e_next, old_head);
    // A charge of 0 only looks; a release below zero stops at zero.
    EXPECT_EQ(charge(ip, 0, u.cred), 0);
    EXPECT_EQ(charge(ip, -10, u.cred), 0);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 4242, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(v.qv_usage, 0u);
    // A snapshot file is never charged.
    ip->i_flags |= kSnapshotFlag;
    // 1000 blocks would break the hard limit of 50. Success with the usage still 0 shows that the
    // charge was skipped, not merely let through.
    EXPECT_EQ(charge(ip, 1000, u.cred), 0);
    ip->i_flags &= ~kSnapshotFlag;
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 4242, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(v.qv_usage, 0u);
}

TEST_F(QuotaV2, EmptyFreeListGrowsTheFileByOneBlockOf170Entries) {
    // Empty the free list: the next new id needs a block.
    const uint64_t zero = 0;
    patch(QUOTA_IDTYPE_USER, offsetof(struct quota2_header, q2h_free), &zero, sizeof zero);
    const uint64_t size = qfile_size(QUOTA_IDTYPE_USER);
    ASSERT_EQ(size % bsize(), 0u);
    // Taken before the put, for comparison with the new entry: the put sets file limits only, so
    // its block values must be exact copies of the defaults.
    struct quota2_entry defaults = header(QUOTA_IDTYPE_USER).q2h_default;
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 777, QUOTA_OBJTYPE_FILES, limits(9, 8, 60)), 0);
    EXPECT_EQ(qfile_size(QUOTA_IDTYPE_USER), size + 16384);
    // The last of the block's 170 entries went first.
    const uint64_t taken = head(QUOTA_IDTYPE_USER, 777 & 3);
    // An entry takes 96 bytes and 170 of them fill 16320 of the 16384 bytes. The last starts at 96
    // * 169 = 16224 within the new block. Since 777 & 3 is 1, it becomes the head of chain 1.
    EXPECT_EQ(taken, size + 96 * 169);
    const struct quota2_entry q = entry(QUOTA_IDTYPE_USER, taken);
    EXPECT_EQ(q.q2e_uid, 777u);
    EXPECT_EQ(0, memcmp(&q.q2e_val[0], &defaults.q2e_val[0], sizeof q.q2e_val[0]));
    uint64_t off = header(QUOTA_IDTYPE_USER).q2h_free;
    int n = 0;
    uint64_t last = 0;
    while (off != 0 && n < 1000) {
        // The free list runs downwards through the block, from entry 168 to entry 0. That gives
        // 169 free entries, the last at the very start of the block, and the bound on n stops a
        // list that loops.
        EXPECT_EQ(off, size + 96 * static_cast<uint64_t>(168 - n));
        last = off;
        off = entry(QUOTA_IDTYPE_USER, off).q2e_next;
        n++;
    }
    EXPECT_EQ(n, 169);
    EXPECT_EQ(last, size);
}

TEST_F(QuotaV2, HardRefusalWritesNoExpiry) {
    struct quotaval v{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    const uint64_t used = v.qv_usage;
    const int64_t expire = v.qv_expire;
    // Hard is two above the current usage and soft one above. A charge of 3 passes both limits at
    // once, while a charge of 2 lands exactly on the hard limit and crosses only the soft one.
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, limits(used + 2, used + 1, 1000)), 0);
    struct inode* ip = inode("home/u1001/a");
    ASSERT_NE(ip, nullptr);
    user_cred u(1001, 101);
    EXPECT_EQ(charge(ip, 3, u.cred), EDQUOT);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(v.qv_usage, used);
    EXPECT_EQ(v.qv_expire, expire) << "the refused charge's crossing left no expiry";
    ASSERT_NE(ip->i_dquot[UFS_USRQUOTA], nullptr);
    EXPECT_NE(ip->i_dquot[UFS_USRQUOTA]->dq_flags & DQ_WARNED_BLOCKS, 0);

    const time_t start = time_second;
    EXPECT_EQ(charge(ip, 2, u.cred), 0);  // crosses the soft limit, stays within the hard
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    EXPECT_EQ(v.qv_usage, used + 2);
    EXPECT_GE(v.qv_expire, start + 1000);
    EXPECT_LE(v.qv_expire, time_second + 1000);
    // The group (no limits) was charged the same.
    struct quotaval g{};
    ASSERT_EQ(get(QUOTA_IDTYPE_GROUP, 101, QUOTA_OBJTYPE_BLOCKS, &g), 0);
    // User and group start from the same usage because the same directory and file count for both.
    // A group charge kept from the refused 3 would show here as used + 5.
    EXPECT_EQ(g.qv_usage, used + 2);
    EXPECT_EQ(charge(ip, 1, u.cred), EDQUOT);
    EXPECT_EQ(charge(ip, 1, u.cred, FORCE), 0);
}

TEST_F(QuotaV2, DeletingToTheDefaultsFreesTheEntry) {
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 999, QUOTA_OBJTYPE_BLOCKS, limits(5, 4, 10)), 0);
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 999, QUOTA_OBJTYPE_FILES, limits(3, 2, 10)), 0);
    // Both puts share one entry, which is now the head of chain 3, as 999 & 3 is 3. Its offset is
    // kept so that it can be found again on the free list.
    const uint64_t at = head(QUOTA_IDTYPE_USER, 999 & 3);
    ASSERT_EQ(entry(QUOTA_IDTYPE_USER, at).q2e_uid, 999u);
    struct quotakey k = key(QUOTA_IDTYPE_USER, 999, QUOTA_OBJTYPE_BLOCKS);
    ASSERT_EQ(vfs_quotactl_del(e.mp, &k), 0);
    struct quotaval v{};
    // An entry holds the block and file values together, so it must survive until both are back at
    // the defaults and nothing is counted in it. Freeing it now would lose the file limits.
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 999, QUOTA_OBJTYPE_BLOCKS, &v), 0) << "file limits still set";
    EXPECT_EQ(v.qv_hard, kNone);
    EXPECT_EQ(v.qv_expire, 0);
    k.qk_objtype = QUOTA_OBJTYPE_FILES;
    ASSERT_EQ(vfs_quotactl_del(e.mp, &k), 0);
    EXPECT_EQ(get(QUOTA_IDTYPE_USER, 999, QUOTA_OBJTYPE_BLOCKS, &v), ENOENT);
    // The freed entry moves to the head of the free list, which makes it the first to be reused,
    // and has to leave its hash chain at the same time.
    EXPECT_EQ(header(QUOTA_IDTYPE_USER).q2h_free, at);
    EXPECT_NE(head(QUOTA_IDTYPE_USER, 999 & 3), at);
    EXPECT_EQ(vfs_quotactl_del(e.mp, &k), 0) << "no entry is not an error";
    k.qk_id = QUOTA_DEFAULTID;
    EXPECT_EQ(vfs_quotactl_del(e.mp, &k), EOPNOTSUPP);
    // An id with usage keeps its entry.
    k = key(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS);
    ASSERT_EQ(vfs_quotactl_del(e.mp, &k), 0);
    EXPECT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
}

TEST_F(QuotaV2, ListingIsTheSameWhateverTheCapacity) {
    // Users 0, 1001, 2002 and groups 0, 101, 202, plus one more user on a
    // chain of its own.
    ASSERT_EQ(put(QUOTA_IDTYPE_USER, 7, QUOTA_OBJTYPE_BLOCKS, limits(70, 60)), 0);
    int calls = 0;
    // 128 is more than either id type needs, so this listing is never cut inside a type and serves
    // as the reference for the small capacities.
    const auto all = listing(128, &calls);
    EXPECT_EQ(calls, 2) << "one call per id type";
    // Users are 4 ids plus the defaults and groups 3 ids plus the defaults. That is 9 in all, each
    // listed once for blocks and once for files, which gives 18.
    ASSERT_EQ(all.size(), 2u * (4 + 1 + 3 + 1));
    EXPECT_EQ(all[0].first.qk_id, QUOTA_DEFAULTID);
    EXPECT_EQ(all[0].first.qk_objtype, QUOTA_OBJTYPE_BLOCKS);
    EXPECT_EQ(all[1].first.qk_objtype, QUOTA_OBJTYPE_FILES);
    bool saw7 = false;
    for (const auto& [k, v] : all) {
        if (k.qk_idtype == QUOTA_IDTYPE_USER && k.qk_id == 7 && k.qk_objtype == 0) {
            saw7 = true;
            EXPECT_EQ(v.qv_hard, 70u);
        }
    }
    EXPECT_TRUE(saw7);
    // Small and odd capacities make a call end between the two values of an id, within a chain and
    // between chains. Position, key and usage are compared, so an entry repeated, dropped or moved
    // at a call boundary shows up.
    for (unsigned capacity : {1u, 2u, 3u, 4u, 5u, 7u}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        const auto part = listing(capacity);
        ASSERT_EQ(part.size(), all.size());
        for (size_t i = 0; i < all.size(); i++) {
            EXPECT_EQ(part[i].first.qk_idtype, all[i].first.qk_idtype) << i;
            EXPECT_EQ(part[i].first.qk_id, all[i].first.qk_id) << i;
            EXPECT_EQ(part[i].first.qk_objtype, all[i].first.qk_objtype) << i;
            EXPECT_EQ(part[i].second.qv_usage, all[i].second.qv_usage) << i;
        }
    }
}

// The defaults fill two of the three places, and the third holds only the block value of the first
// real id. The cursor must remember that half-finished id, so the next call begins with its file
// value.
TEST_F(QuotaV2, CapacityThreeSplitsAnId) {
    struct quotakcursor c{};
    ASSERT_EQ(vfs_quotactl_cursoropen(e.mp, &c), 0);
    struct quotakey keys[3];
    struct quotaval vals[3];
    unsigned got = 0;
    ASSERT_EQ(vfs_quotactl_cursorget(e.mp, &c, keys, vals, 3, &got), 0);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(keys[0].qk_id, QUOTA_DEFAULTID);
    EXPECT_EQ(keys[1].qk_id, QUOTA_DEFAULTID);
    EXPECT_EQ(keys[2].qk_objtype, QUOTA_OBJTYPE_BLOCKS);
    const uint32_t first = keys[2].qk_id;
    EXPECT_NE(first, QUOTA_DEFAULTID);
    ASSERT_EQ(vfs_quotactl_cursorget(e.mp, &c, keys, vals, 3, &got), 0);
    ASSERT_GE(got, 1u);
    EXPECT_EQ(keys[0].qk_id, first);
    EXPECT_EQ(keys[0].qk_objtype, QUOTA_OBJTYPE_FILES);

    // Cursor checks.
    struct quotakcursor bad = c;
    bad.u.qkc_space[0] ^= 1;
    EXPECT_EQ(vfs_quotactl_cursorget(e.mp, &bad, keys, vals, 3, &got), EINVAL);
    bad = c;
    bad.u.qkc_space[8] = 2;  // users-done flag
    EXPECT_EQ(vfs_quotactl_cursorclose(e.mp, &bad), EINVAL);
    EXPECT_EQ(vfs_quotactl_cursorskipidtype(e.mp, &c, 2), EINVAL);
    bad = c;
    bad.u.qkc_space[4] = 8;  // a hash size other than the file's
    // A different error from the plain damage above: the cursor is well formed but no longer
    // matches the quota file, and its position has lost its meaning.
    EXPECT_EQ(vfs_quotactl_cursorget(e.mp, &bad, keys, vals, 3, &got), EDEADLK);
    ASSERT_EQ(vfs_quotactl_cursorskipidtype(e.mp, &c, QUOTA_IDTYPE_USER), 0);
    ASSERT_EQ(vfs_quotactl_cursorskipidtype(e.mp, &c, QUOTA_IDTYPE_GROUP), 0);
    int atend = 0;
    ASSERT_EQ(vfs_quotactl_cursoratend(e.mp, &c, &atend), 0);
    EXPECT_EQ(atend, 1);
    // Reading at the end is no error; it succeeds with a count of zero.
    ASSERT_EQ(vfs_quotactl_cursorget(e.mp, &c, keys, vals, 3, &got), 0);
    EXPECT_EQ(got, 0u);
    // Rewinding also cancels the two skips, otherwise the cursor would still be at its end.
    ASSERT_EQ(vfs_quotactl_cursorrewind(e.mp, &c), 0);
    ASSERT_EQ(vfs_quotactl_cursoratend(e.mp, &c, &atend), 0);
    EXPECT_EQ(atend, 0);
    // Listing needs the permission; skipping does not.
    user_cred u(1001, 101);
    as_user a(u.cred);
    EXPECT_EQ(vfs_quotactl_cursorget(e.mp, &c, keys, vals, 3, &got), EPERM);
    EXPECT_EQ(vfs_quotactl_cursoropen(e.mp, &c), EPERM);
    EXPECT_EQ(vfs_quotactl_cursorskipidtype(e.mp, &c, QUOTA_IDTYPE_USER), 0);
}

TEST_F(QuotaV2, RealAllocationsKeepTheCheckerContent) {
    struct quotaval before{}, after{};
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &before), 0);
    struct inode* ip = inode("home/u1001/a");
    ASSERT_NE(ip, nullptr);
    // Read before the write, since DIP always gives the current count. The write changes the file
    // by the calling thread, yet the growth must appear on its owner, user 1001.
    const uint64_t blocks = DIP(ip, blocks);
    ASSERT_EQ(e.write("home/u1001/a", 100000, "tail"), 0);
    ASSERT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &after), 0);
    EXPECT_EQ(after.qv_usage - before.qv_usage, DIP(ip, blocks) - blocks);
    ASSERT_EQ(e.create("root-file", std::string(40000, 'r')), 0);
    for (struct vnode* vp : held) vrele(vp);
    held.clear();
    ASSERT_EQ(e.unmount(), 0);
    // The checker compares the recorded usage with what the inodes hold. It works on the image
    // after the unmount, when all quota changes have been written. A result of -1 means there is
    // no checker to run, so the test is skipped.
    const int rc = e.check();
    if (rc == -1) GTEST_SKIP() << "no checker";
    EXPECT_EQ(rc, 0) << e.check_output;
}

// Damaged quota files: each answers EIO with a log line, never a crash or
// an endless walk.
TEST_F(QuotaV2, DamagedFilesAnswerEio) {
    // The get rows ask for id 5, which has no entry but shares chain 1, as 5 & 3 is 1. The lookup
    // therefore has to walk the whole chain. Asking for 1001 would find its entry at the head and
    // never follow the looping link.
    const uint64_t chain1 = Q2_HEADER_SIZE + 8 * 1;  // the chain of user 1001
    struct row {
        const char* what;
        uint64_t off;  // where in block 0 the value goes
        uint64_t value;
        size_t len;
        uint32_t id;  // the id then asked for
        const char* log;
    } rows[] = {
        {"bad magic", 0, 0x12345678, 4, 5, "corrupted user quota header"},
        {"hash size not the shift's", 6, 3, 2, 5, "corrupted user quota header"},
        {"chain head misaligned", chain1, 0, 8, 5, "quota file corrupted"},
        {"chain head past the file", chain1, 1u << 30, 8, 5, "quota file corrupted"},
        {"chain head inside the header", chain1, 16, 8, 5, "quota file corrupted"},
        {"chain loops", chain1, 0, 8, 5, "quota file corrupted"},
        {"free list misaligned", offsetof(struct quota2_header, q2h_free), 0, 8, 6, "quota file corrupted"},
    };
    const uint64_t head1 = head(QUOTA_IDTYPE_USER, 1);
    // The rows below derive their damaged values and patch positions from this entry, so an empty
    // chain would make them overwrite the header instead.
    ASSERT_NE(head1, 0u);
    const struct quota2_header clean = header(QUOTA_IDTYPE_USER);
    // Each row is copied, because the values that depend on offsets in this image are filled in
    // here and not in the table.
    for (row r : rows) {
        SCOPED_TRACE(r.what);
        std::string what = r.what;
        if (what == "chain head misaligned") r.value = head1 + 4;
        if (what == "free list misaligned") r.value = clean.q2h_free + 4;
        uint64_t loop = head1;
        if (what == "chain loops") {
            // The entry of 1001 points back at itself.
            patch(QUOTA_IDTYPE_USER, head1 + offsetof(struct quota2_entry, q2e_next), &loop, 8);
            r.value = head1;
        }
        patch(QUOTA_IDTYPE_USER, r.off, &r.value, r.len);
        (void)ffs_test::console();
        struct quotaval v{};
        if (r.id == 6) {
            // A get never touches the free list. Id 6 has no entry, so the put must take one from
            // the list and runs into the bad offset.
            EXPECT_EQ(put(QUOTA_IDTYPE_USER, 6, QUOTA_OBJTYPE_BLOCKS, limits(1, 1)), EIO);
        } else {
            EXPECT_EQ(get(QUOTA_IDTYPE_USER, r.id, QUOTA_OBJTYPE_BLOCKS, &v), EIO);
        }
        EXPECT_NE(ffs_test::console().find(r.log), std::string::npos);
        // Put the header (and the looping entry) back.
        patch(QUOTA_IDTYPE_USER, 0, &clean, sizeof clean);
        uint64_t h = head1;
        // The chain heads lie behind the header structure and are not covered by writing the
        // header back, so the damaged head is restored on its own.
        patch(QUOTA_IDTYPE_USER, chain1, &h, 8);
        if (what == "chain loops") {
            // The entry of 1001 is the only one on its chain, so its proper link is 0.
            const uint64_t next = 0;
            patch(QUOTA_IDTYPE_USER, head1 + offsetof(struct quota2_entry, q2e_next), &next, 8);
        }
        // Confirms that the repair worked, so that the next row meets only its own damage and the
        // unmount finds a sound file.
        EXPECT_EQ(get(QUOTA_IDTYPE_USER, 1001, QUOTA_OBJTYPE_BLOCKS, &v), 0);
    }
}

}  // namespace
