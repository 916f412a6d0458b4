// The VFS hooks and the quota-control wrappers on the host.

#include <gtest/gtest.h>

#include <string>

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/quotactl.h"
#include "sys/vfs_hooks.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "vfs/tests/syncer_testfs.h"

namespace {

// Each callback appends one letter, lower case for unmount and upper case for reexport, so one
// string comparison checks which callbacks ran, how often and in what order. It keeps growing
// until cleared, so clear it before each sequence to be compared.
std::string calls;
// Slot 0 is the answer of reexport_a and slot 1 that of reexport_b. SetUp does not reset them, so
// a test sets the slots it depends on before it calls.
int reexport_result[3];
void unmount_a(struct mount*) { calls += "a"; }
void unmount_c(struct mount*) { calls += "c"; }
// The letter is logged before the result is returned, so a callback that fails still shows in the
// log.
int reexport_a(struct mount*, const char*, void*) { calls += "A"; return reexport_result[0]; }
int reexport_b(struct mount*, const char*, void*) { calls += "B"; return reexport_result[1]; }

class HooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        vfs_hooks_init();
        calls.clear();
    }
};

TEST_F(HooksTest, WithNoneRegisteredReexportIsLeftAloneAndUnmountDoesNothing) {
    // EJUSTRETURN means that no callback took the request, which a caller can tell from the 0
    // given when one ran and succeeded. The null mount will do because the callbacks here ignore
    // their arguments.
    EXPECT_EQ(vfs_hooks_reexport(nullptr, "/x", nullptr), EJUSTRETURN);
    vfs_hooks_unmount(nullptr);
    EXPECT_EQ(calls, "");
    // Records with no reexport callback count as none.
    struct vfs_hooks only_unmount{};
    only_unmount.on_unmount = unmount_a;
    ASSERT_EQ(vfs_hooks_attach(&only_unmount), 0);
    EXPECT_EQ(vfs_hooks_reexport(nullptr, "/x", nullptr), EJUSTRETURN);
    // The record is a local, so it has to be off the list before the test returns.
    EXPECT_EQ(vfs_hooks_detach(&only_unmount), 0);
}

TEST_F(HooksTest, NewestFirstAndReexportStopsAtTheFirstError) {
    // The empty braces null the callbacks that are not set below, and a null callback is skipped.
    struct vfs_hooks a{}, b{}, c{};
    a.on_unmount = unmount_a;
    a.on_reexport = reexport_a;
    b.on_reexport = reexport_b;  // no unmount callback
    c.on_unmount = unmount_c;    // no reexport callback
    // Attach order decides call order: a, b, c here gives a walk of c, b, a.
    ASSERT_EQ(vfs_hooks_attach(&a), 0);
    ASSERT_EQ(vfs_hooks_attach(&b), 0);
    ASSERT_EQ(vfs_hooks_attach(&c), 0);

    vfs_hooks_unmount(nullptr);
    // c runs first, b is passed over for want of an unmount callback, then a runs.
    EXPECT_EQ(calls, "ca");

    // With c skipped, b answers before a. In the second row b's EPERM ends the walk, so a is not
    // reached and the log is "B"; in the third b returns 0, the walk goes on, and a's EROFS
    // becomes the result.
    const struct {
        int a, b;
        int result;
        const char* calls;
    } table[] = {
        {0, 0, 0, "BA"},
        {0, EPERM, EPERM, "B"},
        {EROFS, 0, EROFS, "BA"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.calls);
        calls.clear();
        reexport_result[0] = t.a;
        reexport_result[1] = t.b;
        EXPECT_EQ(vfs_hooks_reexport(nullptr, "/x", nullptr), t.result);
        EXPECT_EQ(calls, t.calls);
    }

    EXPECT_EQ(vfs_hooks_detach(&b), 0);
    // A record that is no longer attached is reported as ESRCH, so a second detach is an error and
    // not a silent success.
    EXPECT_EQ(vfs_hooks_detach(&b), ESRCH);
    calls.clear();
    // The last table row left EROFS here, which a would otherwise return. Slot 1 can stay as it is
    // because b is detached.
    reexport_result[0] = 0;
    EXPECT_EQ(vfs_hooks_reexport(nullptr, "/x", nullptr), 0);
    EXPECT_EQ(calls, "A");
    EXPECT_EQ(vfs_hooks_detach(&a), 0);
    EXPECT_EQ(vfs_hooks_detach(&c), 0);
    EXPECT_EQ(vfs_hooks_detach(&c), ESRCH);
}

TEST(QuotactlTest, EachWrapperSendsItsCodeAndArgumentsAndReturnsTheFileSystemsAnswer) {
    struct mount* mp = synctest::mount("/q", false);
    // A reference, not a copy: it shows whatever arguments the test file system recorded last, so
    // each check in the loop must come after its call.
    const auto& q = synctest::st.quotactl_last;
    // Each row pairs a wrapper call with a check of the arguments that arrived. The checks only
    // compare the made-up pointers, and each kind of pointer has its own value, so swapped
    // arguments are noticed: in the cursorget row keys are 0x2000 and values 0x3000. The lambdas
    // capture nothing, which lets them convert to plain function pointers.
    const struct {
        const char* name;
        int (*call)(struct mount*);
        int op;
        bool (*args_ok)(const struct quotactl_args&);
    } table[] = {
#define CASE(op, body, check) \
    {#op, [](struct mount* m) { return body; }, op, [](const struct quotactl_args& a) { return check; }}
        CASE(QUOTACTL_STAT, vfs_quotactl_stat(m, reinterpret_cast<struct quotastat*>(0x1000)),
             a.u.stat.qc_info == reinterpret_cast<struct quotastat*>(0x1000)),
        CASE(QUOTACTL_IDTYPESTAT, vfs_quotactl_idtypestat(m, 1, reinterpret_cast<struct quotaidtypestat*>(0x1100)),
             a.u.idtypestat.qc_idtype == 1 &&
                 a.u.idtypestat.qc_info == reinterpret_cast<struct quotaidtypestat*>(0x1100)),
        CASE(QUOTACTL_OBJTYPESTAT,
             vfs_quotactl_objtypestat(m, 2, reinterpret_cast<struct quotaobjtypestat*>(0x1200)),
             a.u.objtypestat.qc_objtype == 2 &&
                 a.u.objtypestat.qc_info == reinterpret_cast<struct quotaobjtypestat*>(0x1200)),
        CASE(QUOTACTL_GET,
             vfs_quotactl_get(m, reinterpret_cast<struct quotakey*>(0x2000), reinterpret_cast<struct quotaval*>(0x3000)),
             a.u.get.qc_key == reinterpret_cast<struct quotakey*>(0x2000) &&
                 a.u.get.qc_val == reinterpret_cast<struct quotaval*>(0x3000)),
        CASE(QUOTACTL_PUT,
             vfs_quotactl_put(m, reinterpret_cast<struct quotakey*>(0x2000), reinterpret_cast<struct quotaval*>(0x3000)),
             a.u.put.qc_key == reinterpret_cast<struct quotakey*>(0x2000) &&
                 a.u.put.qc_val == reinterpret_cast<struct quotaval*>(0x3000)),
        CASE(QUOTACTL_DEL, vfs_quotactl_del(m, reinterpret_cast<struct quotakey*>(0x2000)),
             a.u.del.qc_key == reinterpret_cast<struct quotakey*>(0x2000)),
        CASE(QUOTACTL_CURSOROPEN, vfs_quotactl_cursoropen(m, reinterpret_cast<struct quotakcursor*>(0x4000)),
             a.u.cursoropen.qc_cursor == reinterpret_cast<struct quotakcursor*>(0x4000)),
        CASE(QUOTACTL_CURSORCLOSE, vfs_quotactl_cursorclose(m, reinterpret_cast<struct quotakcursor*>(0x4000)),
             a.u.cursorclose.qc_cursor == reinterpret_cast<struct quotakcursor*>(0x4000)),
        CASE(QUOTACTL_CURSORSKIPIDTYPE,
             vfs_quotactl_cursorskipidtype(m, reinterpret_cast<struct quotakcursor*>(0x4000), 1),
             a.u.cursorskipidtype.qc_cursor == reinterpret_cast<struct quotakcursor*>(0x4000) &&
                 a.u.cursorskipidtype.qc_idtype == 1),
        CASE(QUOTACTL_CURSORGET,
             vfs_quotactl_cursorget(m, reinterpret_cast<struct quotakcursor*>(0x4000),
                                    reinterpret_cast<struct quotakey*>(0x2000),
                                    reinterpret_cast<struct quotaval*>(0x3000), 9,
                                    reinterpret_cast<unsigned*>(0x5000)),
             a.u.cursorget.qc_cursor == reinterpret_cast<struct quotakcursor*>(0x4000) &&
                 a.u.cursorget.qc_keys == reinterpret_cast<struct quotakey*>(0x2000) &&
                 a.u.cursorget.qc_vals == reinterpret_cast<struct quotaval*>(0x3000) &&
                 a.u.cursorget.qc_maxnum == 9 && a.u.cursorget.qc_ret == reinterpret_cast<unsigned*>(0x5000)),
        CASE(QUOTACTL_CURSORATEND,
             vfs_quotactl_cursoratend(m, reinterpret_cast<struct quotakcursor*>(0x4000), reinterpret_cast<int*>(0x6000)),
             a.u.cursoratend.qc_cursor == reinterpret_cast<struct quotakcursor*>(0x4000) &&
                 a.u.cursoratend.qc_ret == reinterpret_cast<int*>(0x6000)),
        CASE(QUOTACTL_CURSORREWIND, vfs_quotactl_cursorrewind(m, reinterpret_cast<struct quotakcursor*>(0x4000)),
             a.u.cursorrewind.qc_cursor == reinterpret_cast<struct quotakcursor*>(0x4000)),
        CASE(QUOTACTL_QUOTAON, vfs_quotactl_quotaon(m, 1, "/q/quota.user"),
             a.u.quotaon.qc_idtype == 1 && std::string(a.u.quotaon.qc_quotafile) == "/q/quota.user"),
        CASE(QUOTACTL_QUOTAOFF, vfs_quotactl_quotaoff(m, 1), a.u.quotaoff.qc_idtype == 1),
#undef CASE
    };
    int expected_op = 0;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op, expected_op++);  // the codes run 0 to 13 in table order
        synctest::st.quotactl_calls = 0;
        // A different answer for each row, 100 for code 0 up to 113 for code 13, so a wrapper
        // returning a constant or an earlier result fails.
        synctest::st.quotactl_result = 100 + c.op;
        EXPECT_EQ(c.call(mp), 100 + c.op);
        // The counter was zeroed for this row, so 1 means the wrapper reached the file system
        // once, with no repeat.
        EXPECT_EQ(synctest::st.quotactl_calls, 1);
        EXPECT_EQ(q.qc_op, c.op);
        EXPECT_TRUE(c.args_ok(q));
    }
    // The comparison inside the loop catches a gap or a swap, but not rows missing from the end;
    // the total does.
    EXPECT_EQ(expected_op, 14);
}

}  // namespace
