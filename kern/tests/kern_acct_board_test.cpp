// Accounting on the board: the file acct accepts and how it cuts it back,
// the records user programs (tests/user/acct_child.c) leave as they exit,
// the free-space thresholds through a root file system whose statistics
// the test steers, switching off and a revoked file.  The records of the
// programs are also printed in hex for the host's decoder.

#include "dev/rnd.h"
#include "kern/kern_acct_internal.h"
#include "kern/subr_log_seam.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/acct.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"

extern "C" const char user_acct_child_elf[];
extern "C" const char user_acct_child_elf_end[];

namespace {

constexpr size_t kRec = sizeof(struct acct_record);
constexpr uint8_t AFORK = 0x1;  // every launched program is a fork without exec

int on(const char* path) {
    struct pathbuf* pb = pathbuf_create(path);
    if (pb == nullptr) return ENOMEM;
    const int error = acct_switch_on(curlwp, pb);
    pathbuf_destroy(pb);
    return error;
}

// Runs the program with mode (and up to two more arguments) as uid;
// true when it ran and reported no failed check.
bool run(uid_t uid, const char* mode, const char* a2 = nullptr, const char* a3 = nullptr) {
    const char* const argv[] = {"acct_child", mode, a2, a3, nullptr};
    const char* const envp[] = {nullptr};
    struct user_result r = {};
    const int error = user_launch_as(user_acct_child_elf,
                                     static_cast<size_t>(user_acct_child_elf_end - user_acct_child_elf), argv, envp,
                                     uid, &r);
    if (error != 0 || !r.reported || r.failures != 0)
        printf("# acct_child %s: launch %d, reported %d, failures %d\n", mode, error, r.reported, r.failures);
    return error == 0 && r.reported && r.failures == 0;
}

alignas(8) uint8_t file_buf[16 * kRec];

// The file's size, its records in file_buf.
uint64_t file_size(const char* path) {
    struct vattr va;
    if (user_read_file(path, file_buf, sizeof file_buf, &va) != 0) return ~uint64_t{0};
    return va.va_size;
}

struct acct_record record(size_t i) {
    struct acct_record ar;
    libkern::memcpy(&ar, file_buf + i * kRec, kRec);
    return ar;
}

// comp_t back to 1/64 s units.
uint64_t units(comp_t c) { return uint64_t{c & 0x1fffu} << (3 * (c >> 13)); }

// What log() wrote meanwhile, priorities included.
class log_watch {
public:
    log_watch() : saved_(prf_log_tap) {
        len_ = 0;
        buf_[0] = '\0';
        prf_log_tap = [](int c) {
            if (len_ + 1 < sizeof buf_) {
                buf_[len_++] = static_cast<char>(c);
                buf_[len_] = '\0';
            }
        };
    }
    ~log_watch() { prf_log_tap = saved_; }
    log_watch(const log_watch&) = delete;
    log_watch& operator=(const log_watch&) = delete;

    bool has(const char* text) const {
        const size_t n = libkern::strlen(text);
        for (size_t i = 0; i + n <= len_; i++)
            if (libkern::memcmp(buf_ + i, text, n) == 0) return true;
        return false;
    }

private:
    void (*saved_)(int);
    static inline char buf_[512];
    static inline size_t len_;
};

// Wakes the watcher and lets it run until cond holds, a bounded number
// of times (the clock barely moves during a test: no timed sleeps).
template <typename F>
bool watcher_until(F cond) {
    for (int i = 0; i < 100 && !cond(); i++) {
        wakeup(&acct_dkwatcher);
        yield();
    }
    return cond();
}

// Every test starts in a scratch directory as root with accounting off.
class fixture {
public:
    fixture() : saved_(user_scratch_enter("/acct")), root_(kauth_test::kRoot) {
        acct_switch_off();
        // The launcher's first launch also forks a process of its own
        // that exits; it is not to be recorded.
        static bool warm;
        if (!warm) warm = run(kauth_test::kUser, "quick");
    }
    ~fixture() {
        acct_switch_off();
        user_scratch_leave(saved_);
    }
    bool ok() const { return saved_ != nullptr; }

private:
    struct vnode* saved_;
    kauth_test::acting_as root_;
};

}  // namespace

// Switching on cuts the file back to whole records before the first one
// is appended; what was whole stays.
KTEST_AT(acct, cuts_the_file_to_whole_records, KTEST_POINT_ROOT) {
    fixture f;
    KT_ASSERT_TRUE(f.ok());
    static const struct {
        size_t size, kept;
    } cases[] = {{0, 0}, {63, 0}, {64, 64}, {100, 64}, {127, 64}, {128, 128}, {130, 128}};
    static uint8_t data[130];
    for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<uint8_t>(i + 1);
    for (const auto& c : cases) {
        KT_ASSERT_EQ(user_make_file("/acct/cut", data, c.size, 0644), 0);
        KT_EXPECT_EQ(on("/acct/cut"), 0);
        KT_EXPECT_EQ(acct_state, ACCT_ACTIVE);
        KT_EXPECT_EQ(file_size("/acct/cut"), c.kept);
        KT_EXPECT_MEMEQ(file_buf, data, c.kept);
        // The first record goes right after what was kept.
        KT_EXPECT_TRUE(run(kauth_test::kUser, "quick"));
        KT_EXPECT_EQ(file_size("/acct/cut"), c.kept + kRec);
        KT_EXPECT_STREQ(record(c.kept / kRec).comm, "acct_child");
        acct_switch_off();
    }
    KT_EXPECT_EQ(do_sys_unlink("/acct/cut", UIO_SYSSPACE), 0);
}

// Only a regular file is taken, through a symbolic link too; a refusal
// leaves accounting off and opens nothing.  From user space the caller
// must be the superuser.
KTEST_AT(acct, takes_only_regular_files, KTEST_POINT_ROOT) {
    fixture f;
    KT_ASSERT_TRUE(f.ok());
    if (!rnd_attached()) rndattach(1);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/acct/random", 0x2000 | 0666, 52u * 256u, rv, UIO_SYSSPACE), 0);
    KT_ASSERT_EQ(do_sys_mkdir("/acct/dir", 0777, UIO_SYSSPACE), 0);
    KT_ASSERT_EQ(user_make_file("/acct/file", nullptr, 0, 0666), 0);
    KT_ASSERT_EQ(do_sys_symlink("/acct/file", "/acct/link", UIO_SYSSPACE), 0);

    static const struct {
        const char* path;
        int error;
    } cases[] = {{"/acct/dir", EACCES}, {"/acct/random", EACCES}, {"/acct/none", ENOENT}, {"/acct/link", 0}};
    // No device is opened, not even one whose open makes a descriptor.
    const unsigned files = nfiles;
    for (const auto& c : cases) {
        KT_EXPECT_EQ(on(c.path), c.error);
        KT_EXPECT_EQ(acct_state, c.error == 0 ? ACCT_ACTIVE : ACCT_STOP);
        acct_switch_off();
    }
    KT_EXPECT_EQ(nfiles, files);
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel("/acct/random", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    KT_EXPECT_EQ(vp->v_writecount, 0);
    vrele(vp);

    KT_EXPECT_TRUE(run(kauth_test::kRoot, "errno", "/acct/dir", "13"));
    KT_EXPECT_TRUE(run(kauth_test::kUser, "denied", "/acct/file"));
    KT_EXPECT_EQ(acct_state, ACCT_STOP);
    // The superuser switches it on and off from user space; the program's
    // own exit in between is recorded.
    KT_EXPECT_TRUE(run(kauth_test::kRoot, "on", "/acct/file"));
    KT_EXPECT_EQ(acct_state, ACCT_ACTIVE);
    KT_EXPECT_TRUE(run(kauth_test::kRoot, "off"));
    KT_EXPECT_EQ(acct_state, ACCT_STOP);
    KT_EXPECT_EQ(file_size("/acct/file"), kRec);
    KT_EXPECT_EQ(record(0).uid, 0u);

    static const char* const made[] = {"/acct/random", "/acct/link", "/acct/file"};
    for (const char* name : made)
        KT_EXPECT_EQ(do_sys_unlink(name, UIO_SYSSPACE), 0);
}

namespace {

// The program's call (tests/user/acct_child.c): the board's clock barely
// moves while a test runs, so the child is charged here with 200 s of
// user and 1 s of system time (by run time and ticks, as the clock would
// have split them), 5 + 7 block operations, memory use of 7 + 3 + 2 per
// tick of those 201 s, and accounting flags beyond the low byte.
constexpr int kChargeCall = 8;
constexpr int32_t kTicks = 201 * 100;

int charge_call(struct lwp* l, const void*, register_t* retval) {
    struct proc* p = l->l_proc;
    mutex_spin_enter(&p->p_stmutex);
    p->p_uticks += 200 * static_cast<uint64_t>(hz);
    p->p_sticks += 1 * static_cast<uint64_t>(hz);
    p->p_rtime.sec += 201;
    mutex_spin_exit(&p->p_stmutex);
    struct rusage* ru = &p->p_stats->p_ru;
    ru->ru_inblock += 5;
    ru->ru_oublock += 7;
    ru->ru_ixrss += 7 * kTicks;
    ru->ru_idrss += 3 * kTicks;
    ru->ru_isrss += 2 * kTicks;
    p->p_acflag |= 0x110;
    retval[0] = 0;
    return 0;
}

const struct syscall_package charge_package[] = {
    {kChargeCall, 0, charge_call},
    {0, 0, nullptr},
};

}  // namespace

// A forked child charged with known usage and its parent: one record
// each, in exit order, with the user's ids, no terminal, the flag's low
// byte and the usage encoded.  The file is printed for the host's
// decoder.
KTEST_AT(acct, records_of_exiting_programs, KTEST_POINT_ROOT) {
    fixture f;
    KT_ASSERT_TRUE(f.ok());
    KT_ASSERT_EQ(user_make_file("/acct/records", nullptr, 0, 0644), 0);
    KT_ASSERT_EQ(syscall_establish(nullptr, charge_package), 0);
    KT_ASSERT_EQ(on("/acct/records"), 0);
    struct timeval before;
    getmicrotime(&before);
    KT_EXPECT_TRUE(run(kauth_test::kUser, "charged"));
    acct_switch_off();
    KT_EXPECT_TRUE(run(kauth_test::kUser, "quick"));  // off: not recorded
    struct timeval after;
    getmicrotime(&after);
    KT_EXPECT_EQ(syscall_disestablish(nullptr, charge_package), 0);

    KT_ASSERT_EQ(file_size("/acct/records"), 2 * kRec);
    const struct acct_record child = record(0), parent = record(1);
    const struct acct_record both[] = {child, parent};
    for (const struct acct_record& ar : both) {
        KT_EXPECT_MEMEQ(ar.comm, "acct_child\0\0\0\0\0\0", 16);
        KT_EXPECT_EQ(ar.uid, kauth_test::kUser);
        KT_EXPECT_EQ(ar.gid, kauth_test::kUser);
        KT_EXPECT_EQ(ar.tty, ACCT_NOTTY);
        KT_EXPECT_GE(ar.btime, before.tv_sec);
        KT_EXPECT_LE(ar.btime, after.tv_sec);
        KT_EXPECT_LE(units(ar.etime), static_cast<uint64_t>(after.tv_sec - before.tv_sec + 1) * 64);
        KT_EXPECT_EQ(ar.pad0, 0);
        KT_EXPECT_EQ(ar.pad1, 0u);
        KT_EXPECT_MEMEQ(ar.pad2, "\0\0\0\0\0\0\0", 7);
    }
    KT_EXPECT_EQ(child.utime, 0x2640);  // 200 s
    KT_EXPECT_EQ(child.stime, 64);      // 1 s
    KT_EXPECT_EQ(child.io, 12 * 64);    // 12 operations as seconds
    KT_EXPECT_EQ(child.mem, 12);
    KT_EXPECT_EQ(child.flag, 0x10 | AFORK);
    KT_EXPECT_LT(units(parent.utime) + units(parent.stime), 64u);
    KT_EXPECT_EQ(parent.io, 0);
    KT_EXPECT_EQ(parent.flag, AFORK);
    KT_EXPECT_GE(units(parent.etime), units(child.etime));
    user_print_hex("acct", "records", 2 * kRec, file_buf);
    KT_EXPECT_EQ(do_sys_unlink("/acct/records", UIO_SYSSPACE), 0);
}

// A file-size limit of 0 does not keep a process's record out.
KTEST_AT(acct, records_despite_a_file_size_limit_of_zero, KTEST_POINT_ROOT) {
    fixture f;
    KT_ASSERT_TRUE(f.ok());
    KT_ASSERT_EQ(user_make_file("/acct/limited", nullptr, 0, 0644), 0);
    KT_ASSERT_EQ(on("/acct/limited"), 0);
    log_watch log;
    KT_EXPECT_TRUE(run(kauth_test::kUser, "fsize0"));
    KT_EXPECT_FALSE(log.has("Accounting: write failed"));
    KT_EXPECT_EQ(file_size("/acct/limited"), kRec);
    KT_EXPECT_STREQ(record(0).comm, "acct_child");
    KT_EXPECT_EQ(do_sys_unlink("/acct/limited", UIO_SYSSPACE), 0);
}

namespace {

// The root file system with statistics of the test's choosing, each call
// counted.
struct steered_fs {
    uint64_t blocks, bfree, bresvd;
    int error;
    int calls;
};
steered_fs steer;
struct vfsops steered_ops;

int steered_statvfs(struct mount*, struct statvfs* sb) {
    steer.calls++;
    if (steer.error != 0) return steer.error;
    sb->f_blocks = steer.blocks;
    sb->f_bfree = steer.bfree;
    sb->f_bavail = steer.bfree > steer.bresvd ? steer.bfree - steer.bresvd : 0;
    sb->f_bresvd = steer.bresvd;
    return 0;
}

class steering {
public:
    explicit steering(struct mount* mp) : mp_(mp), saved_(mp->mnt_op) {
        steered_ops = *saved_;
        steered_ops.vfs_statvfs = steered_statvfs;
        steer = {100, 50, 0, 0, 0};
        mp_->mnt_op = &steered_ops;
    }
    ~steering() { mp_->mnt_op = saved_; }

private:
    struct mount* mp_;
    struct vfsops* saved_;
};

// Sets the free blocks and waits for the watcher's next check.
bool check_with(uint64_t bfree, uint64_t bresvd) {
    steer.bfree = bfree;
    steer.bresvd = bresvd;
    const int seen = steer.calls;
    return watcher_until([seen] { return steer.calls > seen; });
}

}  // namespace

// Of 100 blocks: suspended at 2 available or fewer, resumed above 4 only;
// reserved blocks do not count as available.  Nothing is written while
// suspended.
KTEST_AT(acct, suspends_and_resumes_by_free_space, KTEST_POINT_ROOT) {
    fixture f;
    KT_ASSERT_TRUE(f.ok());
    KT_ASSERT_EQ(user_make_file("/acct/space", nullptr, 0, 0644), 0);
    struct mount* const mp = curlwp->l_proc->p_cwdi->cwd_dir->v_mount;
    steering s(mp);

    // Short of space from the start: suspended by the switch's own check.
    log_watch log;
    steer.bfree = 2;
    KT_ASSERT_EQ(on("/acct/space"), 0);
    KT_EXPECT_EQ(acct_state, ACCT_SUSPENDED);
    KT_EXPECT_TRUE(log.has("<5>Accounting suspended\n"));
    KT_EXPECT_TRUE(run(kauth_test::kUser, "quick"));
    KT_EXPECT_EQ(file_size("/acct/space"), 0u);

    static const struct {
        uint64_t bfree, bresvd;
        int state;
        uint64_t records;  // in the file after a program's exit
    } steps[] = {
        {4, 0, ACCT_SUSPENDED, 0},  // 4 %: not above the resumption mark
        {5, 0, ACCT_ACTIVE, 1},
        {3, 0, ACCT_ACTIVE, 2},     // above the suspension mark
        {10, 8, ACCT_SUSPENDED, 2}, // 2 available
        {10, 5, ACCT_ACTIVE, 3},
        {3, 9, ACCT_SUSPENDED, 3},  // reserved beyond free: none available
    };
    for (const auto& st : steps) {
        KT_ASSERT_TRUE(check_with(st.bfree, st.bresvd));
        KT_EXPECT_EQ(acct_state, st.state);
        KT_EXPECT_TRUE(run(kauth_test::kUser, "quick"));
        KT_EXPECT_EQ(file_size("/acct/space"), st.records * kRec);
    }
    KT_EXPECT_TRUE(log.has("<5>Accounting resumed\n"));
    acct_switch_off();

    // A statistics error at the switch is acct's; accounting stays off and
    // the file is closed.
    steer.error = EIO;
    KT_EXPECT_EQ(on("/acct/space"), EIO);
    KT_EXPECT_EQ(acct_state, ACCT_STOP);
    KT_EXPECT_TRUE(acct_vp == nullptr);
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel("/acct/space", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    KT_EXPECT_EQ(vp->v_writecount, 0);
    vrele(vp);
    KT_EXPECT_EQ(do_sys_unlink("/acct/space", UIO_SYSSPACE), 0);
}

// acct(NULL) stops the records at once, and the watcher ends at its next
// round.
KTEST_AT(acct, switching_off_stops_records_and_the_watcher, KTEST_POINT_ROOT) {
    fixture f;
    KT_ASSERT_TRUE(f.ok());
    KT_ASSERT_EQ(user_make_file("/acct/off", nullptr, 0, 0644), 0);
    KT_ASSERT_EQ(on("/acct/off"), 0);
    KT_EXPECT_TRUE(acct_dkwatcher != nullptr);
    KT_EXPECT_TRUE(acct_cred != nullptr);
    acct_switch_off();
    KT_EXPECT_EQ(acct_state, ACCT_STOP);
    KT_EXPECT_TRUE(acct_vp == nullptr);
    KT_EXPECT_TRUE(acct_cred == nullptr);
    KT_EXPECT_TRUE(run(kauth_test::kUser, "quick"));
    KT_EXPECT_EQ(file_size("/acct/off"), 0u);
    KT_EXPECT_TRUE(watcher_until([] { return acct_dkwatcher == nullptr; }));

    // A new switch starts a new watcher, which says so.
    log_watch log;
    KT_ASSERT_EQ(on("/acct/off"), 0);
    KT_EXPECT_TRUE(acct_dkwatcher != nullptr);
    KT_EXPECT_TRUE(watcher_until([&log] { return log.has("<5>Accounting started\n"); }));
    KT_EXPECT_EQ(do_sys_unlink("/acct/off", UIO_SYSSPACE), 0);
}

// A revoked accounting file ends accounting at the watcher's next round,
// and its reference goes with it.
KTEST_AT(acct, revoked_file_ends_accounting, KTEST_POINT_ROOT) {
    fixture f;
    KT_ASSERT_TRUE(f.ok());
    KT_ASSERT_EQ(user_make_file("/acct/revoked", nullptr, 0, 0644), 0);
    KT_ASSERT_EQ(on("/acct/revoked"), 0);
    struct vnode* const vp = acct_vp;
    vref(vp);  // ours, to look at it afterwards
    log_watch log;
    vrevoke(vp);
    // Until the watcher's round an exit's write fails, and says so.
    KT_EXPECT_TRUE(run(kauth_test::kUser, "quick"));
    KT_EXPECT_TRUE(log.has("<3>Accounting: write failed 5\n"));
    KT_EXPECT_TRUE(watcher_until([] { return acct_state == ACCT_STOP; }));
    KT_EXPECT_TRUE(log.has("<5>Accounting terminated\n"));
    KT_EXPECT_TRUE(acct_vp == nullptr);
    KT_EXPECT_EQ(vp->v_usecount, 1u);  // ours alone
    vrele(vp);
    KT_EXPECT_EQ(do_sys_unlink("/acct/revoked", UIO_SYSSPACE), 0);
}
