// The old device requests on the host: the pseudo-terminal pair and name
// requests with 16-byte names, the random-source records of release 5.0
// and the clock-control forms with 32-bit seconds, each against a device
// of the test's own that records what reaches it.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "compat/common/clockctl_compat.h"
#include "compat/common/kern_time_compat.h"
#include "compat/common/rnd_compat.h"
#include "compat/common/tty_compat.h"
#include "dev/clockctl.h"
#include "dev/rnd.h"
#include "kern/tests/posix_ipc_test_support.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/rndio.h"
#include "sys/syscallargs_descrip.h"
#include "sys/time.h"
#include "sys/timevar.h"
#include "sys/tty.h"
#include "sys/ttycom.h"

namespace {

template <typename T>
T* low_alloc(size_t n = 1) {
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}
uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- A name device: answers the current pair and name requests with the
// names the test gives; the pair request makes two real descriptors.

struct name_device {
    std::string cn, sn;
    int error = 0;
    std::vector<unsigned long> cmds;
    int cfd = -1, sfd = -1;
} names;

// The pair's files: nothing behind them; closing one is counted.
int closed_files;
int count_close(struct file*) {
    closed_files++;
    return 0;
}
const struct fileops pair_fileops = {fbadop_read, fbadop_write, fbadop_ioctl, nullptr, nullptr,
                                     fbadop_stat, count_close, nullptr, nullptr, nullptr};

int make_fd(struct lwp* l) {
    struct file* fp = nullptr;
    int fd = -1;
    if (fd_allocfile(&fp, &fd) != 0) return -1;
    fp->f_ops = &pair_fileops;
    fp->f_filetype = FTYPE_VNODE;
    fd_affix(l->l_proc, fp, static_cast<unsigned>(fd));
    return fd;
}

int names_ioctl(dev_t, unsigned long cmd, void* data, int, struct lwp* l) {
    names.cmds.push_back(cmd);
    if (names.error != 0) return names.error;
    auto* pg = static_cast<struct ptmget*>(data);
    if (cmd == TIOCPTMGET) {
        names.cfd = pg->cfd = make_fd(l);
        names.sfd = pg->sfd = make_fd(l);
        if (names.cfd < 0 || names.sfd < 0) return EMFILE;
    } else if (cmd == TIOCPTSNAME) {
        pg->cfd = pg->sfd = 3;
    } else {
        return ENOTTY;
    }
    // A name filling the whole array has no NUL: the hook must stop at
    // the array's end.
    memset(pg->cn, 'x', sizeof pg->cn);
    memset(pg->sn, 'y', sizeof pg->sn);
    if (names.cn.size() < sizeof pg->cn) memcpy(pg->cn, names.cn.c_str(), names.cn.size() + 1);
    if (names.sn.size() < sizeof pg->sn) memcpy(pg->sn, names.sn.c_str(), names.sn.size() + 1);
    return 0;
}
const struct cdevsw names_cdevsw = {
    nullptr, nullptr, nullptr, nullptr, names_ioctl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, DEVSW_TTY,
};

dev_t names_dev() {
    static int cmajor = -1;
    if (cmajor < 0) {
        int bmajor = -1;
        if (devsw_attach("oldnames", nullptr, &bmajor, &names_cdevsw, &cmajor) != 0) return NODEV;
    }
    return devsw_makedev(0, static_cast<uint32_t>(cmajor));
}

class dev_pty : public posix_ipc_test::ProcsTest {
protected:
    void SetUp() override {
        ProcsTest::SetUp();
        names = name_device{};
        ASSERT_NE(names_dev(), NODEV);
    }
};

TEST_F(dev_pty, NamesAreCutTo15AndLongOnesAreE2BIG) {
    const struct {
        const char* what;
        std::string cn, sn;
        int error;
        const char *ocn, *osn;
    } cases[] = {
        {"short names", "/dev/ptyp0", "/dev/ttyp0", 0, "/dev/ptyp0", "/dev/ttyp0"},
        {"15 characters fit", "/dev/pts/123456", "/dev/pts/12345", 0, "/dev/pts/123456", "/dev/pts/12345"},
        {"16 characters", "/dev/pts/1234567", "/dev/ttyp0", E2BIG, "/dev/pts/123456", "/dev/ttyp0"},
        {"the other name long", "/dev/ptyp0", "/dev/pts/99999999", E2BIG, "/dev/ptyp0", "/dev/pts/999999"},
        {"a name without a NUL", std::string(1024, 'x'), "/dev/ttyp0", E2BIG, "xxxxxxxxxxxxxxx", "/dev/ttyp0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        names.cn = c.cn;
        names.sn = c.sn;
        struct tty tp = {};
        tp.device = names_dev();
        struct ptmget60 old;
        memset(&old, 0xee, sizeof old);
        names.cmds.clear();
        EXPECT_EQ(compat_60_ttioctl(&tp, COMPAT_60_TIOCPTSNAME, &old, 0, curlwp), c.error);
        EXPECT_EQ(names.cmds, std::vector<unsigned long>{TIOCPTSNAME});
        EXPECT_STREQ(old.cn, c.ocn);
        EXPECT_STREQ(old.sn, c.osn);
        EXPECT_EQ(old.cfd, 3);
        // Nothing past the NUL is left over from before.
        for (size_t i = strlen(old.cn); i < sizeof old.cn; i++) EXPECT_EQ(old.cn[i], 0);
    }
}

// The pair request made two descriptors; when the old reply cannot carry
// the names, the caller never learns them, so they are closed.
TEST_F(dev_pty, AFailedPairRequestClosesItsDescriptors) {
    for (const bool long_name : {false, true}) {
        SCOPED_TRACE(long_name);
        names.cn = long_name ? "/dev/pts/1234567" : "/dev/ptyp1";
        names.sn = "/dev/ttyp1";
        struct ptmget60 old = {};
        closed_files = 0;
        const int error = compat_60_ptmioctl(names_dev(), COMPAT_60_TIOCPTMGET, &old, 0, curlwp);
        ASSERT_EQ(names.cmds.back(), TIOCPTMGET);
        ASSERT_GE(names.cfd, 0);
        struct file* cf = fd_getfile(static_cast<unsigned>(names.cfd));
        struct file* sf = fd_getfile(static_cast<unsigned>(names.sfd));
        if (long_name) {
            EXPECT_EQ(error, E2BIG);
            EXPECT_EQ(cf, nullptr);
            EXPECT_EQ(sf, nullptr);
            EXPECT_EQ(closed_files, 2);
        } else {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(old.cfd, names.cfd);
            EXPECT_EQ(old.sfd, names.sfd);
            EXPECT_STREQ(old.cn, "/dev/ptyp1");
            ASSERT_NE(cf, nullptr);
            ASSERT_NE(sf, nullptr);
            EXPECT_EQ(closed_files, 0);
            EXPECT_EQ(fd_close(static_cast<unsigned>(names.cfd)), 0);
            EXPECT_EQ(fd_close(static_cast<unsigned>(names.sfd)), 0);
        }
    }
}

TEST_F(dev_pty, OtherCommandsAndMissingDevices) {
    struct ptmget60 old = {};
    struct tty tp = {};
    tp.device = names_dev();
    EXPECT_EQ(compat_60_ptmioctl(names_dev(), TIOCPTMGET, &old, 0, curlwp), TTY_PASSTHROUGH);
    EXPECT_EQ(compat_60_ptmioctl(names_dev(), COMPAT_60_TIOCPTSNAME, &old, 0, curlwp), TTY_PASSTHROUGH);
    EXPECT_EQ(compat_60_ttioctl(&tp, COMPAT_60_TIOCPTMGET, &old, 0, curlwp), TTY_PASSTHROUGH);
    EXPECT_TRUE(names.cmds.empty());
    // The current request's error passes through; nothing is filled.
    names.error = EOPNOTSUPP;
    memset(&old, 0xee, sizeof old);
    EXPECT_EQ(compat_60_ttioctl(&tp, COMPAT_60_TIOCPTSNAME, &old, 0, curlwp), EOPNOTSUPP);
    EXPECT_EQ(old.cfd, static_cast<int32_t>(0xeeeeeeee));
    const dev_t nodev = devsw_makedev(0, static_cast<uint32_t>(max_cdevsws + 5));
    EXPECT_EQ(compat_60_ptmioctl(nodev, COMPAT_60_TIOCPTMGET, &old, 0, curlwp), ENXIO);
    tp.device = nodev;
    EXPECT_EQ(compat_60_ttioctl(&tp, COMPAT_60_TIOCPTSNAME, &old, 0, curlwp), ENXIO);
}

// ---- Random sources through a file whose ioctl answers the current
// requests from a fixed list.

struct source_list {
    std::vector<rndsource_t> sources;
    std::vector<unsigned long> cmds;
    std::string asked;
} rnd;

int rnd_file_ioctl(struct file*, unsigned long cmd, void* data) {
    rnd.cmds.push_back(cmd);
    if (cmd == RNDGETSRCNUM) {
        auto* st = static_cast<rndstat_t*>(data);
        uint32_t n = 0;
        for (uint32_t i = st->start; i < rnd.sources.size() && n < st->count; i++) st->source[n++] = rnd.sources[i];
        st->count = n;
        return 0;
    }
    if (cmd == RNDGETSRCNAME) {
        auto* nm = static_cast<rndstat_name_t*>(data);
        rnd.asked.assign(nm->name, strnlen(nm->name, sizeof nm->name));
        for (const rndsource_t& s : rnd.sources)
            if (strncmp(s.name, nm->name, sizeof s.name) == 0) {
                nm->source = s;
                return 0;
            }
        return ENOENT;
    }
    return ENOTTY;
}

rndsource_t source(const std::string& name, uint32_t total, uint32_t type, uint32_t flags) {
    rndsource_t s;
    memset(&s, 0, sizeof s);
    memcpy(s.name, name.data(), std::min(name.size(), sizeof s.name));
    s.total = total;
    s.type = type;
    s.flags = flags;
    return s;
}

class dev_rnd : public ::testing::Test {
protected:
    struct fileops ops = {};
    struct file fp = {};
    void SetUp() override {
        ops.fo_ioctl = rnd_file_ioctl;
        fp.f_ops = &ops;
        rnd = source_list{};
        rnd.sources = {source("wd0", 100, 1, 0x10), source("sixteen-chars-xx", 7, 2, 0x20),
                       source("com0", 3, 3, 0x30)};
    }
};

TEST_F(dev_rnd, ListConvertsEachSource) {
    struct rndstat50 old;
    memset(&old, 0xee, sizeof old);
    old.start = 1;
    old.count = 10;
    ASSERT_EQ(compat_50_rnd_ioctl(&fp, RNDGETSRCNUM50, &old), 0);
    EXPECT_EQ(rnd.cmds, std::vector<unsigned long>{RNDGETSRCNUM});
    ASSERT_EQ(old.count, 2u);
    EXPECT_STREQ(old.source[0].name, "sixteen-chars-x");
    EXPECT_EQ(old.source[0].total, 7u);
    EXPECT_EQ(old.source[0].type, 2u);
    EXPECT_EQ(old.source[0].flags, 0x20u);
    EXPECT_STREQ(old.source[1].name, "com0");
    EXPECT_EQ(old.source[1].flags, 0x30u);
    for (const struct rndsource50& s : old.source) {
        EXPECT_EQ(s.zero1[0] | s.zero1[1] | s.zero1[2], 0u);
        EXPECT_EQ(s.zero2, 0u);
    }
    for (size_t i = strlen(old.source[1].name); i < 16; i++) EXPECT_EQ(old.source[1].name[i], 0);
}

TEST_F(dev_rnd, CountAboveTenIsRefusedBeforeTheDevice) {
    struct rndstat50 old = {};
    old.count = 11;
    EXPECT_EQ(compat_50_rnd_ioctl(&fp, RNDGETSRCNUM50, &old), EINVAL);
    EXPECT_TRUE(rnd.cmds.empty());
    EXPECT_EQ(old.count, 11u);
}

TEST_F(dev_rnd, SourceByNameAndOtherCommands) {
    struct rndstat_name50 old;
    memset(&old, 0xee, sizeof old);
    memset(old.name, 0, sizeof old.name);
    strcpy(old.name, "wd0");
    ASSERT_EQ(compat_50_rnd_ioctl(&fp, RNDGETSRCNAME50, &old), 0);
    EXPECT_EQ(rnd.asked, "wd0");
    EXPECT_STREQ(old.source.name, "wd0");
    EXPECT_EQ(old.source.total, 100u);
    EXPECT_EQ(old.source.zero1[0] | old.source.zero1[1] | old.source.zero1[2] | old.source.zero2, 0u);

    strcpy(old.name, "none");
    memset(&old.source, 0xee, sizeof old.source);
    EXPECT_EQ(compat_50_rnd_ioctl(&fp, RNDGETSRCNAME50, &old), ENOENT);
    EXPECT_EQ(old.source.total, 0xeeeeeeeeu);

    rnd.cmds.clear();
    for (unsigned long cmd : {0xc1205266UL, 0xc02c5267UL, 0xc1c0526bUL, 0x40045265UL})
        EXPECT_EQ(compat_50_rnd_ioctl(&fp, cmd, &old), ENOTTY) << std::hex << cmd;
    EXPECT_TRUE(rnd.cmds.empty());
}

// ---- Clock control: the back ends record what reaches them.  The host
// program has the real ones; the clock device of the test is a recorder
// for the renumbered NTP request.

struct clock_device {
    std::vector<unsigned long> cmds;
    void* data = nullptr;
    int result = 0;
} clk;

int clock_ioctl(dev_t, unsigned long cmd, void* data, int, struct lwp*) {
    clk.cmds.push_back(cmd);
    clk.data = data;
    return clk.result;
}
const struct cdevsw clock_cdevsw = {
    nullptr, nullptr, nullptr, nullptr, clock_ioctl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, DEVSW_OTHER,
};

dev_t clock_dev() {
    static int cmajor = -1;
    if (cmajor < 0) {
        int bmajor = -1;
        if (devsw_attach("oldclock", nullptr, &bmajor, &clock_cdevsw, &cmajor) != 0) return NODEV;
    }
    return devsw_makedev(0, static_cast<uint32_t>(cmajor));
}

class dev_clockctl : public posix_ipc_test::ProcsTest {
protected:
    kauth_test::actor who;
    void SetUp() override {
        ProcsTest::SetUp();
        clk = clock_device{};
        ASSERT_NE(clock_dev(), NODEV);
    }
};

TEST_F(dev_clockctl, NtpAdjustReachesTheDeviceAsTheCurrentRequest) {
    uint32_t rec[2] = {0x1234, 0};
    for (const int result : {0, EPERM}) {
        clk = clock_device{};
        clk.result = result;
        EXPECT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_ONTP_ADJTIME, rec, 3, curlwp), result);
        EXPECT_EQ(clk.cmds, std::vector<unsigned long>{CLOCKCTL_NTP_ADJTIME});
        EXPECT_EQ(clk.data, rec);
    }
}

TEST_F(dev_clockctl, UnknownRequestsAndMissingDevice) {
    uint32_t rec[2] = {};
    for (unsigned long cmd : {CLOCKCTL_SETTIMEOFDAY, CLOCKCTL_NTP_ADJTIME, 0x80084300UL, 0xc0084309UL})
        EXPECT_EQ(compat50_clockctlioctl(clock_dev(), cmd, rec, 0, curlwp), EINVAL) << std::hex << cmd;
    EXPECT_TRUE(clk.cmds.empty());
    const dev_t nodev = devsw_makedev(0, static_cast<uint32_t>(max_cdevsws + 5));
    EXPECT_EQ(compat50_clockctlioctl(nodev, CLOCKCTL_ONTP_ADJTIME, rec, 0, curlwp), ENXIO);
    EXPECT_EQ(compat50_clockctlioctl(nodev, CLOCKCTL_OSETTIMEOFDAY, rec, 0, curlwp), ENXIO);
}

// The old time forms reach the real clock: set the time of day with
// 32-bit seconds, read the adjustment back in the old layout.
TEST_F(dev_clockctl, OldTimesAreWidened) {
    auto* mem = low_alloc<uint32_t>(1024);
    ASSERT_NE(mem, nullptr);
    who.set(kauth_test::kRoot);
    auto* tv = reinterpret_cast<struct timeval50*>(mem);
    auto* ts = reinterpret_cast<struct timespec50*>(mem + 4);
    auto* delta = reinterpret_cast<struct timeval50*>(mem + 8);
    auto* olddelta = reinterpret_cast<struct timeval50*>(mem + 12);

    tv->tv_sec = 1500000000;
    tv->tv_usec = 250000;
    struct clockctl50_settimeofday st = {uaddr(tv), 0};
    ASSERT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_OSETTIMEOFDAY, &st, 0, curlwp), 0);
    struct timespec now;
    nanotime(&now);
    EXPECT_GE(now.tv_sec, 1500000000);
    EXPECT_LT(now.tv_sec, 1500000010);

    ts->tv_sec = 1600000000;
    ts->tv_nsec = 5;
    struct clockctl50_clock_settime cs = {CLOCK_REALTIME, uaddr(ts)};
    ASSERT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_OCLOCK_SETTIME, &cs, 0, curlwp), 0);
    nanotime(&now);
    EXPECT_GE(now.tv_sec, 1600000000);
    cs.clock_id = CLOCK_MONOTONIC;
    EXPECT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_OCLOCK_SETTIME, &cs, 0, curlwp), EINVAL);

    delta->tv_sec = -1;
    delta->tv_usec = 500000;
    struct clockctl50_adjtime aj = {uaddr(delta), 0};
    ASSERT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_OADJTIME, &aj, 0, curlwp), 0);
    memset(olddelta, 0xee, sizeof *olddelta);
    aj = {0, uaddr(olddelta)};
    ASSERT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_OADJTIME, &aj, 0, curlwp), 0);
    EXPECT_EQ(olddelta->tv_sec, -1);
    EXPECT_EQ(olddelta->tv_usec, 500000);
    delta->tv_sec = 0;
    delta->tv_usec = 0;
    aj = {uaddr(delta), 0};
    ASSERT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_OADJTIME, &aj, 0, curlwp), 0);

    // Faulting old records.
    st = {16, 0};
    EXPECT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_OSETTIMEOFDAY, &st, 0, curlwp), EFAULT);
    aj = {16, 0};
    EXPECT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_OADJTIME, &aj, 0, curlwp), EFAULT);
    cs = {CLOCK_REALTIME, 16};
    EXPECT_EQ(compat50_clockctlioctl(clock_dev(), CLOCKCTL_OCLOCK_SETTIME, &cs, 0, curlwp), EFAULT);
    EXPECT_TRUE(clk.cmds.empty());
    munmap(mem, 4096);
}

}  // namespace
