// procfs's Linux-layout texts on the host, each generator called with a
// kernel-space transfer: the memory table's units, the cpu lines, load
// averages, the device table's size limit, mount lines and the mount walk,
// both version branches, and a process's stat and statm fields.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "fs/procfs/procfs.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

// Sets kernel globals or hand-built kernel objects to known values, runs one generator, and
// compares its error and its text. Generators are driven through read_at, which turns a transfer
// into an error and a string; the mount-line formatter declared here fills a plain buffer instead,
// so its test calls it directly. The fixture saves the globals before a test and puts them back
// afterwards, while device_table, mount_list and emul_nodes swap in larger structures for the
// length of a scope. Tests of per-process files build a tproc, a process wired together by hand.
extern "C" int procfs_format_sfs(char* bf, size_t size, const struct statvfs* sp);

namespace {

using procgen = int (*)(struct lwp*, struct proc*, struct procfs_node*, struct uio*);
using lwpgen = int (*)(struct lwp*, struct lwp*, struct procfs_node*, struct uio*);

// Both halves matter on failure: text holds whatever bytes were moved, so a test can show that an
// error came with no partial output.
struct result {
    int error;
    std::string text;
};

// Reads up to size bytes at offset through a kernel-space transfer.
template <typename Target, typename Gen>
result read_at(Gen gen, Target* target, off_t offset = 0, size_t size = 16384) {
    // Zero-filled and as long as the request, so the generator can never be handed a residual
    // count larger than the memory behind it.
    std::vector<char> out(size);
    struct iovec iov = {out.data(), size};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = offset;
    uio.uio_resid = size;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    // The reader is curlwp and the subject is target; the two differ in the per-process tests,
    // where credentials come from the reader and figures from the target. The node is null, so a
    // generator tested here must not dereference it.
    const int error = gen(curlwp, target, nullptr, &uio);
    // uio_resid counts down as bytes are moved, so the difference is the length produced: a
    // 23-byte text read with size 16384 leaves 16361. Building the string from pointer and length
    // also keeps embedded NULs visible to the comparison.
    return {error, std::string(out.data(), size - uio.uio_resid)};
}

result read_root(procgen gen, off_t offset = 0) { return read_at(gen, &proc0, offset); }

// Splits on runs of blanks and newlines, so column padding yields no empty words: "12  0\n" gives
// "12" and "0".
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) i++;
        const size_t j = line.find_first_of(" \n", i);
        // After trailing separators i equals the line's size, and without this check an empty last
        // word would be added and upset the field counts.
        if (i < line.size()) w.push_back(line.substr(i, j - i));
        // With no separator left the scan jumps to the end; assigning npos directly would also end
        // the loop, but only by being larger than any size.
        i = j == std::string::npos ? line.size() : j;
    }
    return w;
}

class procfs_linux : public ::testing::Test {
protected:
    // Runs once, before the first test. The current lwp has to exist first, because SetUp and
    // read_at reach the process through curlwp.
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        kauth_test::models_up();
        sysctl_basenode_init();
    }
    void SetUp() override {
        saved_uvmexp_ = uvmexp;
        saved_avg_ = averunnable;
        saved_nprocs_ = nprocs;
        saved_boottime_ = boottime;
        // Copies the whole per-processor structure, so tests may overwrite its counters without
        // restoring them one by one.
        saved_ci_ = curcpu()->ci_data;
        saved_emul_ = curlwp->l_proc->p_emul;
        saved_cwdi_ = curlwp->l_proc->p_cwdi;
        // The substitute lives inside the fixture, so TearDown must put the old null pointer back
        // before the fixture is destroyed.
        if (saved_cwdi_ == nullptr) curlwp->l_proc->p_cwdi = &cwdi_;  // not chrooted
    }
    void TearDown() override {
        uvmexp = saved_uvmexp_;
        averunnable = saved_avg_;
        nprocs = saved_nprocs_;
        boottime = saved_boottime_;
        curcpu()->ci_data = saved_ci_;
        curlwp->l_proc->p_emul = saved_emul_;
        curlwp->l_proc->p_cwdi = saved_cwdi_;
    }

private:
    struct uvmexp saved_uvmexp_;
    struct loadavg saved_avg_;
    u_int saved_nprocs_;
    struct timespec saved_boottime_;
    struct cpu_data saved_ci_;
    struct emul* saved_emul_;
    struct cwdinfo* saved_cwdi_;
    struct cwdinfo cwdi_ = {};
};

// ---- system-wide texts

TEST_F(procfs_linux, meminfo_gives_bytes_in_the_table_and_kilobytes_below) {
    // Counts are in pages of 4096 bytes. Total is 1000 * 4096 = 4096000 and used is (1000 - 250) *
    // 4096 = 3072000. Buffers are the 50 file pages, 204800 bytes, and cached is anon + file +
    // exec, 180 pages or 737280 bytes. The lower lines give the same amounts divided by 1024, such
    // as 720 kB cached.
    uvmexp.npages = 1000;
    uvmexp.free = 250;
    uvmexp.anon_pages = 100;
    uvmexp.file_pages = 50;
    uvmexp.exec_pages = 30;
    uvmexp.swpages = 400;
    // Swap free is derived, not stored: 400 - 100 = 300 pages, shown as 1228800 bytes and 1200 kB.
    uvmexp.swpginuse = 100;
    const result r = read_root(procfs_domeminfo);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.text,
              "        total:    used:    free:  shared: buffers: cached:\n"
              "Mem:   4096000  3072000  1024000        0   204800   737280\n"
              "Swap:  1638400   409600  1228800\n"
              "MemTotal:      4000 kB\n"
              "MemFree:       1000 kB\n"
              "MemShared:        0 kB\n"
              "Buffers:        200 kB\n"
              "Cached:         720 kB\n"
              "SwapTotal:     1600 kB\n"
              "SwapFree:      1200 kB\n");
}

TEST_F(procfs_linux, cpuinfo_reads_as_an_empty_file) {
    const result r = read_root(procfs_docpuinfo);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.text, "");
}

TEST_F(procfs_linux, uptime_shows_idle_ticks_as_seconds_and_hundredths) {
    // Scaled by hz so that the expected text does not depend on the tick rate: at hz 100 this is
    // 12325 ticks, which must read 123.25. The quarter second is exact when hz is a multiple of 4.
    curcpu()->ci_schedstate.spc_cp_time[CP_IDLE] = static_cast<uint64_t>(hz) * 123 + static_cast<uint64_t>(hz) / 4;
    const result r = read_root(procfs_douptime);
    ASSERT_EQ(r.error, 0);
    const std::vector<std::string> w = words(r.text);
    ASSERT_EQ(w.size(), 2u) << r.text;
    EXPECT_EQ(w[1], "123.25");
    // The uptime itself moves with the clock, so only its shape is checked: the point and two
    // digits make three characters.
    EXPECT_EQ(w[0].size() - w[0].find('.'), 3u) << "two digits of hundredths: " << w[0];
    EXPECT_EQ(r.text.back(), '\n');
}

TEST_F(procfs_linux, stat_shows_the_one_processor_twice_without_its_interrupt_ticks) {
    uint64_t* cp = curcpu()->ci_schedstate.spc_cp_time;
    cp[CP_USER] = 11;
    cp[CP_NICE] = 22;
    cp[CP_SYS] = 33;
    // A value that appears nowhere in the expected text, so interrupt ticks leaking into a cpu
    // line or into another column would show up.
    cp[CP_INTR] = 777;
    cp[CP_IDLE] = 55;
    curcpu()->ci_data.cpu_nintr = 1234;
    curcpu()->ci_data.cpu_nswtch = 5678;
    uvmexp.page_ins = 7;
    uvmexp.pageouts = 8;
    uvmexp.swap_ins = 9;
    uvmexp.swap_outs = 10;
    boottime.tv_sec = 1700000000;
    const result r = read_root(procfs_docpustat);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.text,
              "cpu 11 22 33 55\ncpu0 11 22 33 55\ndisk 0 0 0 0\npage 7 8\nswap 9 10\nintr 1234\nctxt 5678\n"
              "btime 1700000000\n");
}

// Load averages are fixed point with 2048 as 1.00, and the hundredths are cut, not rounded.
TEST_F(procfs_linux, loadavg_fixed_point_and_process_count) {
    struct row {
        fixpt_t value;
        const char* shown;
    };
    // 3072 / 2048 is 1.50. 2047 is about 0.9995 and must stay 0.99. The last row is 21, the
    // smallest value reaching one hundredth: 21 * 100 / 2048 is 1.03, while 20 would give 0.98 and
    // print as 0.00.
    const row rows[] = {{0, "0.00"}, {3072, "1.50"}, {2047, "0.99"}, {2048, "1.00"}, {10 * 2048 + 1024, "10.50"},
                        {2048 / 100 + 1, "0.01"}};
    nprocs = 17;
    for (const row& c : rows) {
        // All three averages get the same value, so one expected string covers the three columns.
        averunnable.ldavg[0] = averunnable.ldavg[1] = averunnable.ldavg[2] = c.value;
        const result r = read_root(procfs_doloadavg);
        ASSERT_EQ(r.error, 0);
        const std::string v = c.shown;
        EXPECT_EQ(r.text, v + " " + v + " " + v + " 1/17 30000\n") << c.value;
    }
}

// A device table put in place of the system's for a test.
class device_table {
public:
    // Takes the rows by value and points the global at its own copy, so the caller's vector may go
    // away; the name strings are still only pointed to and must outlive this object.
    explicit device_table(std::vector<struct devsw_conv> rows) : rows_(std::move(rows)) {
        saved_ = devsw_conv;
        saved_n_ = max_devsw_convs;
        devsw_conv = rows_.data();
        // The count has to change together with the pointer, since it bounds the walk over the new
        // array.
        max_devsw_convs = static_cast<int>(rows_.size());
    }
    ~device_table() {
        devsw_conv = saved_;
        max_devsw_convs = saved_n_;
    }

private:
    std::vector<struct devsw_conv> rows_;
    struct devsw_conv* saved_;
    int saved_n_;
};

// A major of -1 means the device has no side of that kind. Note the order: block major first, then
// character major.
struct devsw_conv dev_row(const char* name, int bmajor, int cmajor) { return {name, bmajor, cmajor, 0, 0, {0, 0}}; }

TEST_F(procfs_linux, devices_lists_named_rows_by_side_in_table_order) {
    // wd has both sides and is listed twice, under 3 and 16. The row with a null name is skipped
    // despite valid majors, and "none" has no side to list.
    device_table t({dev_row("cons", -1, 0), dev_row("wd", 16, 3), dev_row(nullptr, 1, 1), dev_row("none", -1, -1),
                    dev_row("sd", 4, -1), dev_row("pty", -1, 105)});
    const result r = read_root(procfs_dodevices);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.text, "Character devices:\n  0 cons\n  3 wd\n105 pty\n\nBlock devices:\n 16 wd\n  4 sd\n");
}

// Character rows whose text totals `total` bytes: headers (35 bytes) plus
// rows of "%3d name\n" (name length + 5).
std::vector<std::string> names_for(size_t total) {
    std::vector<std::string> names;
    // The headers are "Character devices:\n" (19 bytes) and "\nBlock devices:\n" (16 bytes). total
    // must be above 35, or this unsigned subtraction wraps or leaves no rows.
    size_t left = total - 35;
    while (left > 0) {
        // Splitting stops below 200 so that the remainder is never too short for a row. For total
        // 8191, 8156 bytes remain after the headers: 80 rows of 100 and a last one of 156, whose
        // name is 151 letters long.
        const size_t row = left >= 200 ? 100 : left;  // the last rows take what remains (at least 6)
        names.emplace_back(row - 5, 'n');
        left -= row;
    }
    return names;
}

TEST_F(procfs_linux, devices_past_8191_bytes_is_enametoolong) {
    // 8191 is the largest text accepted and 8192 the first refused; 9000 is well past the limit.
    // read_at's default of 16384 bytes is larger than all three, so the transfer itself cuts
    // nothing.
    for (const size_t total : {size_t{8191}, size_t{8192}, size_t{9000}}) {
        const std::vector<std::string> names = names_for(total);
        std::vector<struct devsw_conv> rows;
        // Rows keep pointers into names, which therefore must stay alive and unmodified until the
        // read is done.
        for (const std::string& n : names) rows.push_back(dev_row(n.c_str(), -1, 7));
        device_table t(rows);
        const result r = read_root(procfs_dodevices);
        if (total <= 8191) {
            EXPECT_EQ(r.error, 0) << total;
            EXPECT_EQ(r.text.size(), total);
        } else {
            EXPECT_EQ(r.error, ENAMETOOLONG) << total;
            EXPECT_EQ(r.text, "") << total;
        }
    }
}

// ---- mounts

struct statvfs sfs(const char* type, const char* from, const char* on, uint32_t flags) {
    struct statvfs s = {};
    strcpy(s.f_fstypename, type);
    strcpy(s.f_mntfromname, from);
    strcpy(s.f_mntonname, on);
    s.f_flag = flags;
    return s;
}

TEST_F(procfs_linux, mount_lines_rename_two_types_and_spell_the_flags) {
    struct row {
        struct statvfs s;
        const char* line;
    };
    // The last row's type, "procfsx", must come through unchanged, which shows that the renaming
    // compares the whole name and not a prefix. It also sets all the flags used here, fixing their
    // order in the output.
    const row rows[] = {
        {sfs("procfs", "procfs", "/proc", MNT_NOSUID | MNT_NOEXEC | MNT_NODEV), "procfs /proc proc rw,nosuid,noexec,nodev 0 0\n"},
        {sfs("ext2fs", "/dev/wd0e", "/mnt", MNT_RDONLY), "/dev/wd0e /mnt ext2 ro 0 0\n"},
        {sfs("ffs", "/dev/wd0a", "/", MNT_SYNCHRONOUS | MNT_NOATIME), "/dev/wd0a / ffs rw,sync,noatime 0 0\n"},
        {sfs("procfsx", "a", "/b", MNT_RDONLY | MNT_NOSUID | MNT_NOEXEC | MNT_NODEV | MNT_SYNCHRONOUS | MNT_NOATIME),
         "a /b procfsx ro,nosuid,noexec,nodev,sync,noatime 0 0\n"},
    };
    for (const row& c : rows) {
        char bf[8192];
        const int n = procfs_format_sfs(bf, sizeof bf, &c.s);
        // The returned length is used instead of a terminator, so a wrong count fails the
        // comparison as well.
        EXPECT_EQ(std::string(bf, static_cast<size_t>(n)), c.line);
    }
}

// Mounts of a stand-in file system whose statistics are fixed per mount,
// put on an otherwise empty mount list for a test.
struct fake_mount {
    struct mount m = {};
    struct statvfs s = {};
    int error = 0;
};
// fake_statvfs receives only a mount pointer, so it finds the matching fixed statistics through
// this list, which mount_list fills and clears.
std::vector<fake_mount*> fakes;

int fake_statvfs(struct mount* mp, struct statvfs* sp) {
    for (fake_mount* f : fakes) {
        // Identity is the address of the embedded mount; a fake_mount must therefore not be moved
        // or copied while it is listed.
        if (&f->m != mp) continue;
        if (f->error != 0) return f->error;
        *sp = f->s;
        return 0;
    }
    return EIO;
}

// Built by a lambda called at once, so operations other than the name and statvfs stay null. The
// mount walk may therefore call nothing else through this table.
struct vfsops fake_ops = [] {
    struct vfsops o = {};
    o.vfs_name = "fake";
    o.vfs_statvfs = fake_statvfs;
    return o;
}();

class mount_list {
public:
    explicit mount_list(std::vector<fake_mount*> ms) : ms_(std::move(ms)) {
        // Saving the list head by value is enough: the old entries are not touched, and their back
        // links into the head stay valid because the head is restored at the same address.
        saved_ = mountlist;
        fakes = ms_;
        mountlist.tqh_first = nullptr;
        // An empty tail queue keeps its last pointer aimed at its own first pointer, so the first
        // append below writes tqh_first.
        mountlist.tqh_last = &mountlist.tqh_first;
        for (fake_mount* f : ms_) {
            mutex_init(&f->m.mnt_unmounting, MUTEX_DEFAULT, SPL_NONE);
            f->m.mnt_op = &fake_ops;
            f->m.mnt_refcnt = 100;  // never the last reference
            // Keeps the mount's own flags in agreement with the ones its statistics report.
            f->m.mnt_flag = static_cast<int>(f->s.f_flag);
            f->m.mnt_list.tqe_next = nullptr;
            // Appends by hand: the back link takes the address of the previous next pointer, that
            // pointer is set to this mount, and the tail moves on to this mount's next field.
            // Moving the tail earlier would lose the place to store the link.
            f->m.mnt_list.tqe_prev = mountlist.tqh_last;
            *mountlist.tqh_last = &f->m;
            mountlist.tqh_last = &f->m.mnt_list.tqe_next;
        }
    }
    ~mount_list() {
        mountlist = saved_;
        fakes.clear();
    }

private:
    std::vector<fake_mount*> ms_;
    struct mntlist saved_;
};

TEST_F(procfs_linux, mounts_skips_mounts_without_statistics_and_returns_the_error_only_when_empty) {
    fake_mount root, proc, broken;
    root.s = sfs("ffs", "/dev/wd0a", "/", 0);
    proc.s = sfs("procfs", "procfs", "/proc", MNT_NOEXEC);
    broken.s = sfs("tmpfs", "tmpfs", "/tmp", 0);
    broken.error = EIO;
    {
        // The failing mount sits in the middle, so the test also shows that the walk goes on to
        // /proc after an error and that the error does not surface once something was listed.
        mount_list l({&root, &broken, &proc});
        const result r = read_root(procfs_domounts);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.text, "/dev/wd0a / ffs rw 0 0\nprocfs /proc proc rw,noexec 0 0\n");
        // The whole text is served from the offset, across the line boundary.
        EXPECT_EQ(read_root(procfs_domounts, 21).text, "0\nprocfs /proc proc rw,noexec 0 0\n");
    }
    {
        // With nothing listed at all, the same error is what the reader gets.
        mount_list l({&broken});
        const result r = read_root(procfs_domounts);
        EXPECT_EQ(r.error, EIO);
        EXPECT_EQ(r.text, "");
    }
}

// ---- version

TEST_F(procfs_linux, version_native_names_the_readers_emulation_and_cuts_the_banner) {
    struct emul e = {};
    e.e_name = "sorvik";
    curlwp->l_proc->p_emul = &e;
    // The kernel's banner is cut at its first newline or at 79 characters, whichever comes first;
    // a missing newline gives npos, and the minimum then picks 79.
    std::string banner = version;
    banner = banner.substr(0, std::min<size_t>(banner.find('\n'), 79));
    const std::string want = "Sorvik version 7.0.1 (sorvik@localhost) (gcc version 4.8.4) " + banner + "\n";
    const result r = read_root(procfs_doversion);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.text, want);
    // Skips "Sorvi", so the text must start at "k version". The read at the full length below
    // checks that end of file gives no bytes.
    const result at5 = read_root(procfs_doversion, 5);
    EXPECT_EQ(at5.error, 0);
    EXPECT_EQ(at5.text, want.substr(5));
    EXPECT_EQ(read_root(procfs_doversion, static_cast<off_t>(want.size())).text, "");
}

// emul.<number>.kern.{1,2,3} string nodes for a test.
class emul_nodes {
public:
    emul_nodes(int number, const char* name) {
        // The elements of a braced list are evaluated from left to right, which guarantees that
        // each parent node is created before the nodes placed under it.
        const int made[] = {
            sysctl_createv(&log_, 0, nullptr, nullptr, 0, SYSCTL_T_NODE, name, nullptr, nullptr, 0, nullptr, 0,
                           12, number, SYSCTL_PATH_END),
            sysctl_createv(&log_, 0, nullptr, nullptr, 0, SYSCTL_T_NODE, "kern", nullptr, nullptr, 0, nullptr, 0, 12,
                           number, 1, SYSCTL_PATH_END),
            sysctl_createv(&log_, 0, nullptr, nullptr, 0, SYSCTL_T_STRING, "ostype", nullptr, nullptr, 0, type_, 0,
                           12, number, 1, 1, SYSCTL_PATH_END),
            sysctl_createv(&log_, 0, nullptr, nullptr, 0, SYSCTL_T_STRING, "osrelease", nullptr, nullptr, 0,
                           release_, 0, 12, number, 1, 2, SYSCTL_PATH_END),
            sysctl_createv(&log_, 0, nullptr, nullptr, 0, SYSCTL_T_STRING, "version", nullptr, nullptr, 0, version_,
                           0, 12, number, 1, 3, SYSCTL_PATH_END),
        };
        for (int e : made) EXPECT_EQ(e, 0);
    }
    // log_ has recorded the nodes created above, so teardown removes just those, and the next loop
    // pass can create the same numbers again.
    ~emul_nodes() { sysctl_teardown(&log_); }
    // The string nodes are given the addresses of this object's arrays and the log has one owner;
    // a copy would tear the same nodes down twice.
    emul_nodes(const emul_nodes&) = delete;
    emul_nodes& operator=(const emul_nodes&) = delete;

private:
    struct sysctllog* log_ = nullptr;
    char type_[20] = "Linux";
    char release_[20] = "4.4.0";
    char version_[80] = "#1 SMP";
};

TEST_F(procfs_linux, version_under_a_linux_emulation_reads_that_emulations_nodes) {
    struct emul e = {};
    curlwp->l_proc->p_emul = &e;
    struct row {
        const char* emul;
        int node;
    };
    // "linux32" reads node 5, while "linux" and even the unfamiliar "linux_foo" read node 1. The
    // name in parentheses is still the emulation's own.
    for (const row& c : {row{"linux", 1}, row{"linux32", 5}, row{"linux_foo", 1}}) {
        e.e_name = c.emul;
        {
            emul_nodes nodes(c.node, c.node == 5 ? "linux32" : "linux");
            const result r = read_root(procfs_doversion);
            ASSERT_EQ(r.error, 0) << c.emul;
            EXPECT_EQ(r.text, std::string("Linux version 4.4.0 (") + c.emul + "@localhost) (gcc version 4.8.4) #1 SMP\n");
        }
        // Without the nodes the lookup's error comes back, with no text.
        const result gone = read_root(procfs_doversion);
        EXPECT_NE(gone.error, 0) << c.emul;
        EXPECT_EQ(gone.text, "");
    }
    // linux32 reads node 5, not the other emulation's node 1.
    e.e_name = "linux32";
    emul_nodes other(1, "linux");
    EXPECT_NE(read_root(procfs_doversion).error, 0);
}

// ---- per-process stat and statm

// A process of one sleeping thread with an address space of two map
// entries (a submap first) and usage to show.
struct tproc {
    struct proc p = {};
    struct lwp l = {};
    struct pstats stats = {};
    struct plimit limit = {};
    struct vmspace vm = {};
    struct vm_map_entry submap = {}, text = {};
    struct session sess = {};
    struct pgrp pg = {};
    kmutex_t lock, tlock;
    // Optional so that it can be created last in the constructor, after the process has its pid,
    // locks and credentials.
    std::optional<proc_test::pid_slot> slot;
    kauth_cred_t cred;

    explicit tproc(pid_t_k pid) : cred(kauth_test::cred_of(kauth_test::kUser)) {
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&tlock, MUTEX_SPIN, SPL_SCHED);
        mutex_init(&p.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        rw_init(&p.p_reflock);
        rw_init(&vm.vm_map.lock);
        mutex_init(&vm.vm_map.misc_lock, MUTEX_DEFAULT, SPL_NONE);
        // Session, group and pid numbers all differ, so swapped columns in the stat line would be
        // noticed.
        sess.s_sid = 300;
        sess.s_count = 1;
        pg.pg_id = 301;
        pg.pg_session = &sess;
        p.p_lock = &lock;
        p.p_pid = pid;
        p.p_stat = SACTIVE;
        p.p_pgrp = &pg;
        p.p_cred = cred;
        p.p_stats = &stats;
        p.p_limit = &limit;
        p.p_vmspace = &vm;
        p.p_nlwps = 1;
        p.p_nice = NZERO;
        p.p_exitsig = 20;
        strcpy(p.p_comm, "statme");
        limit.pl_rlimit[RLIMIT_RSS].rlim_cur = 123456;
        stats.p_ru.ru_minflt = 5;
        stats.p_ru.ru_majflt = 2;
        stats.p_ru.ru_ixrss = 44;
        stats.p_cru.ru_minflt = 50;
        stats.p_cru.ru_majflt = 20;
        // Children's times are 3.25 s and 1.999999 s. In hundredths they become 325 and 199, the
        // second proving that the fraction is cut, not rounded up to 200.
        stats.p_cru.ru_utime = {3, 250000};
        stats.p_cru.ru_stime = {1, 999999};
        stats.p_start = {1000, 250000};
        vm.vm_refcnt = 1;
        vm.vm_tsize = 3;
        vm.vm_dsize = 4;
        vm.vm_ssize = 5;
        vm.vm_map.size = 40 * 4096;
        struct vm_map_entry* h = &vm.vm_map.header;
        submap = {};
        // Placed first in the map so that a generator taking the first entry blindly would report
        // 0x1000 instead of the text range at 0x8000.
        submap.etype = VMET_SUBMAP;
        submap.start = 0x1000;
        submap.end = 0x2000;
        text.start = 0x8000;
        text.end = 0x9000;
        // The map is a ring through its header: header, submap, text and back to header. The last
        // link must return to the header, because that is how a walk recognises the end.
        h->next = &submap;
        submap.prev = h;
        submap.next = &text;
        text.prev = &submap;
        text.next = h;
        h->prev = &text;
        l.l_proc = &p;
        l.l_mutex = &tlock;
        l.l_cpu = curcpu();
        l.l_stat = LSSLEEP;
        l.l_priority = 30;
        l.l_inheritedprio = PRI_NONE;
        // The total includes the involuntary switches, so the stat line shows 9 - 4 = 5 voluntary
        // and 4 involuntary.
        l.l_ncsw = 9;
        l.l_nivcsw = 4;
        l.l_cred = cred;
        // The process and the thread both carry this credential, so a second reference is taken
        // here and the destructor frees two.
        kauth_cred_hold(cred);
        p.p_lwps = &l;
        slot.emplace(&p);
    }
    ~tproc() {
        kauth_cred_free(l.l_cred);
        kauth_cred_free(cred);
    }
};

TEST_F(procfs_linux, pid_stat_has_39_fields_in_their_order) {
    tproc t(4242);
    const result r = read_at(procfs_do_pid_stat, &t.l);
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.text.back(), '\n');
    const std::vector<std::string> f = words(r.text);
    ASSERT_EQ(f.size(), 39u) << r.text;
    struct field {
        int number;
        std::string value;
    };
    // Numbers count from 1, as the fields of the stat line do, hence the subtraction when
    // indexing. Fields missing from this table, such as 9, 14 and 23, are covered only by the
    // total count of 39.
    const field want[] = {
        {1, "4242"}, {2, "(statme)"}, {3, "S"}, {4, "0"}, {5, "301"}, {6, "300"},
        {7, "0"},     // no controlling terminal
        {8, "-1"}, {10, "5"}, {11, "50"}, {12, "2"}, {13, "20"},
        {16, "325"}, {17, "199"},  // children's times in hundredths
        {18, std::to_string(NZERO)}, {20, "1"},
        {22, "100025"},  // 1000.25 s
        {25, "123456"},
        {26, std::to_string(0x8000)}, {27, std::to_string(0x9000)},  // the first entry that is not a submap
        {28, std::to_string(0xefffe000UL)}, {29, "0"}, {30, "0"}, {32, "0"},
        {36, "5"}, {37, "4"}, {38, "20"}, {39, "0"},
    };
    for (const field& w : want) EXPECT_EQ(f[static_cast<size_t>(w.number - 1)], w.value) << "field " << w.number;
    // The reference taken on the address space is given back.
    EXPECT_EQ(t.vm.vm_refcnt, 1);
}

TEST_F(procfs_linux, pid_stat_shows_the_wait_channel_to_root_only) {
    tproc t(4246);
    // Only its address matters, as the value to be printed; it is never read or written.
    int channel;
    t.l.l_wchan = &channel;
    t.l.l_wmesg = "wait";
    struct row {
        uid_t uid;
        bool shown;
    };
    for (const row& c : {row{kauth_test::kRoot, true}, row{kauth_test::kUser, false}}) {
        kauth_test::acting_as who(c.uid);
        const std::vector<std::string> f = words(read_at(procfs_do_pid_stat, &t.l).text);
        ASSERT_EQ(f.size(), 39u);
        // Index 34 is field 35. An ordinary user gets 0 in its place, so the line still has 39
        // fields and later columns do not shift.
        EXPECT_EQ(f[34], c.shown ? std::to_string(reinterpret_cast<uintptr_t>(&channel)) : "0") << c.uid;
    }
}

TEST_F(procfs_linux, pid_stat_state_letters) {
    struct row {
        int lstat;
        char letter;
    };
    // The thread's state stands for a live process's.
    for (const row& c : {row{LSRUN, 'R'}, row{LSSLEEP, 'S'}, row{LSSTOP, 'T'}, row{LSONPROC, 'R'}}) {
        // Built anew for each state; the previous one is destroyed at the end of its pass, which
        // lets the pid be used again.
        tproc t(4243);
        t.l.l_stat = c.lstat;
        const std::vector<std::string> f = words(read_at(procfs_do_pid_stat, &t.l).text);
        ASSERT_GE(f.size(), 3u);
        EXPECT_EQ(f[2], std::string(1, c.letter)) << c.lstat;
    }
}

TEST_F(procfs_linux, pid_stat_and_statm_without_an_address_space_reference_fail) {
    tproc t(4244);
    // A count of zero stands for an address space already being torn down: no new reference may be
    // taken, so both generators must fail before producing text.
    t.vm.vm_refcnt = 0;
    const result st = read_at(procfs_do_pid_stat, &t.l);
    EXPECT_EQ(st.error, EFAULT);
    EXPECT_EQ(st.text, "");
    const result sm = read_at(procfs_do_pid_statm, &t.l);
    EXPECT_EQ(sm.error, EFAULT);
    EXPECT_EQ(sm.text, "");
}

TEST_F(procfs_linux, pid_statm_has_7_fields_in_pages) {
    tproc t(4245);
    const result r = read_at(procfs_do_pid_statm, &t.l);
    ASSERT_EQ(r.error, 0);
    // text + data + stack, resident (no pmap here), shared usage, text, data, stack, 0.
    EXPECT_EQ(r.text, "12 0 44 3 4 5 0\n");
    EXPECT_EQ(t.vm.vm_refcnt, 1);
}

TEST_F(procfs_linux, a_write_succeeds_and_changes_nothing) {
    nprocs = 3;
    averunnable.ldavg[0] = averunnable.ldavg[1] = averunnable.ldavg[2] = 0;
    char in[] = "9.99 9.99 9.99 5/5 1\n";
    // The length leaves out the terminating NUL, as a real write of this line would.
    struct iovec iov = {in, sizeof in - 1};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = sizeof in - 1;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    EXPECT_EQ(procfs_doloadavg(curlwp, &proc0, nullptr, &uio), 0);
    // Had the input been parsed, the averages would read 9.99 and the counts 5/5; the values set
    // at the top must still be there.
    EXPECT_EQ(read_root(procfs_doloadavg).text, "0.00 0.00 0.00 1/3 30000\n");
}

}  // namespace
