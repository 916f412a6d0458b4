// Swap on the board over the real disk path (wd0 on the M5229; its label's
// partition b is a swap partition of 40 MiB, e one of 8 pages), run by
// tests/user/swap_calls.c as the superuser on a 16 MiB machine: the
// swapctl commands, then 32 MiB of seeded anonymous memory written and
// read back through wd0b, a swap wedge over the same sectors, and wd0b
// with a write error planted in its first slots; each ends with swap off
// over memory still out.  Each case runs only with its word on the boot
// command line (tests/ktest/tests.cmake).

#include <stdint.h>

#include "dev/ata/wdvar.h"
#include "dev/vndvar.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/mount.h"
#include "sys/stat.h"
#include "sys/fcntl.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/dkwedge.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"
#include "arch/arm/tests/user_window.h"
#include "sys/swap.h"
#include "uvm/tests/uvm_pdaemon_test_support.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_swap.h"

extern "C" const char user_swap_calls_elf[];
extern "C" const char user_swap_calls_elf_end[];

namespace {

constexpr int kWdMajor = 16;
constexpr int kDkMajor = 168;
constexpr int64_t kSwapStart = 8192;  // partition b, in sectors
constexpr uint64_t kSwapSize = 81920;
constexpr uint32_t kVndMajor = 19;

struct alignas(4096) file_page {
    char path[32];
};
file_page fpage;

// The launcher runs the hard clock itself; the drives need it only while
// they attach.
// Once per boot: the cases of one run share it.
bool up(void (*attach)() = nullptr) {
    static bool done;
    if (done) return true;
    done = true;
    ktest_clock::running_clock clock;
    ffs_board::setup disks;
    disks.ndrives = 1;
    disks.attach = attach;
    if (!ffs_board::configure(disks)) return false;
    {
        ktest_cpu::fixture cpu;
        uvm_test::start_pagedaemon();
    }
    return true;
}

// The program as the superuser (or the ordinary test user): it must run
// and report no failure.
void run(const char* const* argv, bool superuser = true) {
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const size_t size = static_cast<size_t>(user_swap_calls_elf_end - user_swap_calls_elf);
    KT_ASSERT_EQ(superuser ? user_launch_as(user_swap_calls_elf, size, argv, envp, 0, &r)
                           : user_launch(user_swap_calls_elf, size, argv, envp, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, 0);
}

}  // namespace

KTEST_AT(swap_board, swapctl_commands, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_table")) return;
    KT_ASSERT_TRUE(up());
    ffs_board::make_node("wd0b", VBLK, wd_makedev(kWdMajor, 0, 1));
    ffs_board::make_node("wd0e", VBLK, wd_makedev(kWdMajor, 0, 4));
    static const char* const argv[] = {"swap_calls", "table", "/wd0b", "/wd0e", nullptr};
    run(argv);
    // Partition b's pages and e's 8, less the first page of each.
    KT_EXPECT_EQ(uvmexp.nswapdev, 2);
    KT_EXPECT_EQ(uvmexp.swpages, static_cast<int>(kSwapSize / 8 - 1 + 7));
    KT_EXPECT_EQ(uvmexp.swpgavail, uvmexp.swpages);
    static const char* const user[] = {"swap_calls", "user", "/wd0b", "/wd0e", nullptr};
    run(user, false);
    KT_EXPECT_EQ(uvmexp.nswapdev, 2);
    static const char* const off[] = {"swap_calls", "tableoff", "/wd0b", "/wd0e", nullptr};
    run(off);
    KT_EXPECT_EQ(uvmexp.nswapdev, 0);
    KT_EXPECT_EQ(uvmexp.swpages, 0);
    KT_EXPECT_EQ(uvmexp.swpgavail, 0);
}

// Swap on the root device ("miniroot"), its first pages kept for the
// root file system (here the tmpfs root's size): wd0b holds it, wd0e's 8
// pages do not, which is refused rather than fatal; so is a root whose
// size (from its superblock) overflows, and an empty one keeps nothing.
KTEST_AT(swap_board, miniroot_is_kept_or_refused, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_table")) return;
    KT_ASSERT_TRUE(up());
    struct statvfs* const st = &rootvnode->v_mount->mnt_stat;
    KT_ASSERT_EQ(VFS_STATVFS(rootvnode->v_mount, st), 0);
    const uint64_t blocks = st->f_blocks;
    struct {
        int part;
        uint64_t blocks;
        const char* refused;
    } cases[] = {
        {1, blocks, "0"},
        {4, blocks, "1"},
        {1, 0, "0"},
        {1, uint64_t{1} << 60, "1"},
        {1, ~uint64_t{0}, "1"},
    };
    for (auto& c : cases) {
        struct vnode* vp = nullptr;
        KT_ASSERT_EQ(bdevvp(wd_makedev(kWdMajor, 0, c.part), &vp), 0);
        struct vnode* const saved = rootvp;
        rootvp = vp;
        st->f_blocks = c.blocks;
        const char* argv[] = {"swap_calls", "miniroot", c.refused, nullptr};
        run(argv);
        st->f_blocks = blocks;
        rootvp = saved;
        vrele(vp);
        KT_EXPECT_EQ(uvmexp.nswapdev, 0);
        KT_EXPECT_EQ(uvmexp.swpages, 0);
    }
}

// Dirty memory through wd0b, then swap off with 4 MiB of it kept; every
// slot comes back.
KTEST_AT(swap_board, memory_round_trips_through_a_partition, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_wd0b")) return;
    KT_ASSERT_TRUE(up());
    ffs_board::make_node("wd0b", VBLK, wd_makedev(kWdMajor, 0, 1));
    static const char* const argv[] = {"swap_calls", "dirty", "/wd0b", "32", "off", nullptr};
    run(argv);
    KT_EXPECT_GT(uvmexp.nswget, 0);
    KT_EXPECT_EQ(uvmexp.swpginuse, 0);
    KT_EXPECT_EQ(uvmexp.swpgonly, 0);
    KT_EXPECT_EQ(uvmexp.nswapdev, 0);
}

// The same through a wedge of type "swap" over partition b's sectors.
KTEST_AT(swap_board, memory_round_trips_through_a_wedge, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_wedge")) return;
    KT_ASSERT_TRUE(up());
    struct dkwedge_record r{};
    strlcpy(r.wr_parent, "wd0", sizeof r.wr_parent);
    strlcpy(reinterpret_cast<char*>(r.wr_wname), "swapwedge", sizeof r.wr_wname);
    strlcpy(r.wr_ptype, "swap", sizeof r.wr_ptype);
    r.wr_offset = kSwapStart;
    r.wr_size = kSwapSize;
    KT_ASSERT_EQ(dkwedge_add(&r), 0);
    KT_ASSERT_TRUE(r.wr_devname[0] == 'd' && r.wr_devname[1] == 'k');
    int unit = 0;
    for (const char* p = r.wr_devname + 2; *p >= '0' && *p <= '9'; p++) unit = unit * 10 + (*p - '0');
    ffs_board::make_node("swapdk", VBLK, devsw_dev(kDkMajor, static_cast<uint32_t>(unit)));
    static const char* const argv[] = {"swap_calls", "dirty", "/swapdk", "32", "off", nullptr};
    run(argv);
    KT_EXPECT_EQ(uvmexp.swpginuse, 0);
    KT_EXPECT_EQ(uvmexp.nswapdev, 0);
}

// A write error in the first slots (the drive refuses a sector there):
// those slots are marked bad, their pages stay dirty and go out again to
// other slots, so the data reads back whole; swap off succeeds with only
// bad slots in use, which it gives back.
KTEST_AT(swap_board, a_failed_write_loses_no_data, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_write_error")) return;
    KT_ASSERT_TRUE(up());
    ffs_board::make_node("wd0b", VBLK, wd_makedev(kWdMajor, 0, 1));
    const int inuse = uvmexp.swpginuse;
    static const char* const argv[] = {"swap_calls", "dirty", "/wd0b", "32", "off", nullptr};
    run(argv);
    KT_EXPECT_EQ(uvmexp.swpginuse, inuse);
    KT_EXPECT_EQ(uvmexp.swpgonly, 0);
    KT_EXPECT_EQ(uvmexp.nswapdev, 0);
}

// Two processes asking together more anonymous memory than the machine
// has in memory and swap (wd0e's 8 pages): at least one is killed, any
// other keeps its data, the kernel runs on, and every swap slot and the
// free memory come back once both are gone.
KTEST_AT(swap_board, two_processes_exhaust_memory_and_swap, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_exhaust")) return;
    KT_ASSERT_TRUE(up());
    ffs_board::make_node("wd0e", VBLK, wd_makedev(kWdMajor, 0, 4));
    const int inuse = uvmexp.swpginuse;
    const int free0 = uvmexp.free;
    static const char* const argv[] = {"swap_calls", "exhaust", "/wd0e", "7", nullptr};
    run(argv);
    KT_EXPECT_EQ(uvmexp.swpginuse, inuse);
    KT_EXPECT_EQ(uvmexp.swpgonly, 0);
    KT_EXPECT_EQ(uvmexp.nswapdev, 0);
    // The children's pages are free again (give or take the kernel's own
    // small allocations meanwhile).
    KT_EXPECT_GT(uvmexp.free, free0 - 64);
}

// Swap left on (the program's memory went with it) for the reboot, whose
// walk turns it off.
KTEST_AT(swap_board, reboot_turns_swap_off, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_reboot")) return;
    KT_ASSERT_TRUE(up());
    ffs_board::make_node("wd0b", VBLK, wd_makedev(kWdMajor, 0, 1));
    static const char* const argv[] = {"swap_calls", "dirty", "/wd0b", "24", nullptr};
    run(argv);
    KT_EXPECT_EQ(uvmexp.nswapdev, 1);
    KT_EXPECT_GT(uvmexp.swpages, 0);
    printf("# swap: rebooting with %d slots in use\n", uvmexp.swpginuse);
    uvm_swap_shutdown(curlwp);
    KT_EXPECT_EQ(uvmexp.nswapdev, 0);
    KT_EXPECT_EQ(uvmexp.swpages, 0);
}

// A regular file of a fast file system on wd0 (uvm/tests/swap_fs.manifest):
// one with a hole is refused, a fully allocated one (28 MiB) takes the
// dirty memory through the file system's block map and "swapiod".  24 MiB
// dirty is well past the memory the test kernel leaves and keeps room in
// the file however that kernel grows.
KTEST_AT(swap_board, a_regular_file_on_a_fast_file_system, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_file")) return;
    KT_ASSERT_TRUE(up());
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    ffs_board::make_node("wd0d", VBLK, wd_makedev(kWdMajor, 0, RAW_PART));
    ffs_board::make_node("ffs", VDIR, 0);
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_ffs("/wd0d", "/ffs", 0, &mp), 0);
    static const char* const refuse[] = {"swap_calls", "refuse", "/ffs/holey", nullptr};
    run(refuse);
    const int gets = uvmexp.nswget;
    static const char* const argv[] = {"swap_calls", "dirty", "/ffs/swapfile", "24", "off", nullptr};
    run(argv);
    KT_EXPECT_GT(uvmexp.nswget, gets);
    KT_EXPECT_EQ(uvmexp.swpginuse, 0);
    KT_EXPECT_EQ(uvmexp.nswapdev, 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
}

// A vnode disk over a file of that file system (28 MiB, so 28 MiB dirty
// leaves room).
KTEST_AT(swap_board, a_vnode_disk, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_vnd")) return;
    KT_ASSERT_TRUE(up([] { vndattach(1); }));
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    ffs_board::make_node("wd0d", VBLK, wd_makedev(kWdMajor, 0, RAW_PART));
    ffs_board::make_node("ffs", VDIR, 0);
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_ffs("/wd0d", "/ffs", 0, &mp), 0);
    const dev_t raw = disk_makedev(kVndMajor, 0, RAW_PART);
    KT_ASSERT_EQ(vndopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    {
        ktest_user::user_window w(&fpage);
        strlcpy(fpage.path, "/ffs/vnd.img", sizeof fpage.path);
        struct vnd_config vc{};
        vc.vc_file = fpage.path;
        KT_ASSERT_EQ(vndioctl(raw, VNDIOCSET, &vc, FREAD | FWRITE, curlwp), 0);
    }
    KT_ASSERT_EQ(vndopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    // Partition b, the whole unit, made a swap partition in the unit's
    // label (only a swap partition has a size for swap), in core: the
    // second open of the configured unit took the label in, so opening a
    // partition does not read it again.
    struct disklabel lp;
    KT_ASSERT_EQ(vndioctl(raw, DIOCGDINFO, &lp, FREAD, curlwp), 0);
    if (lp.d_partition_count < 2) lp.d_partition_count = 2;
    lp.d_partitions[1].p_offset = 0;
    lp.d_partitions[1].p_size = lp.d_partitions[RAW_PART].p_size;
    lp.d_partitions[1].p_fs_type = FS_SWAP;
    lp.d_checksum = 0;
    lp.d_checksum = dkcksum(&lp);
    KT_ASSERT_EQ(vndioctl(raw, DIOCSDINFO, &lp, FREAD | FWRITE, curlwp), 0);
    KT_EXPECT_EQ(vndsize(disk_makedev(kVndMajor, 0, 1)), static_cast<int>(lp.d_partitions[1].p_size));
    ffs_board::make_node("vnd0b", VBLK, disk_makedev(kVndMajor, 0, 1));
    const int gets = uvmexp.nswget;
    static const char* const argv[] = {"swap_calls", "dirty", "/vnd0b", "28", "off", nullptr};
    run(argv);
    KT_EXPECT_GT(uvmexp.nswget, gets);
    KT_EXPECT_EQ(uvmexp.swpginuse, 0);
    KT_EXPECT_EQ(uvmexp.nswapdev, 0);
    struct vnd_config vc{};
    KT_EXPECT_EQ(vndioctl(raw, VNDIOCCLR, &vc, FREAD | FWRITE, curlwp), 0);
    // One close: the unit keeps a mask of open partitions, not a count.
    KT_EXPECT_EQ(vndclose(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
}

// ---- Benchmark (tools/bench-kernel.sh profiles the two bench_ routines):
// wd0b enabled in the kernel, sixteen pages written out to it at once and
// one read back, synchronously, by Ultra-DMA.

namespace {

struct alignas(4096) path_page {
    char path[32];
};
path_page upage;

int swapctl_kernel(int cmd, const char* path, int misc) {
    ktest_user::user_window w(&upage);
    strlcpy(upage.path, path, sizeof upage.path);
    struct sys_swapctl_args a{};
    a.cmd.datum = cmd;
    a.arg.datum = upage.path;
    a.misc.datum = misc;
    register_t rv = 0;
    return sys_swapctl(curlwp, &a, &rv);
}

}  // namespace

extern "C" {
__attribute__((noinline)) int bench_swap_out_16(struct vm_page** pgs, int slot) {
    return uvm_swap_put(slot, pgs, 16, PGO_SYNCIO);
}
__attribute__((noinline)) int bench_swap_in_1(struct vm_page* pg, int slot) {
    return uvm_swap_get(pg, slot, PGO_SYNCIO);
}
}

KTEST_AT(swap_board, bench_page_out_16_and_in_1, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("swap_bench")) return;
    KT_ASSERT_TRUE(up());
    ffs_board::make_node("wd0b", VBLK, wd_makedev(kWdMajor, 0, 1));
    KT_ASSERT_EQ(swapctl_kernel(SWAP_ON, "/wd0b", 0), 0);
    struct pglist pgl;
    KT_ASSERT_EQ(uvm_pglistalloc(16 * PAGE_SIZE, 0, ~static_cast<paddr_t>(0), 0, 0, &pgl, 16, 1), 0);
    struct vm_page* pgs[16];
    int n = 0;
    for (struct vm_page* pg = pgl.tqh_first; pg != nullptr && n < 16; pg = pg->pageq.next) pgs[n++] = pg;
    KT_ASSERT_EQ(n, 16);
    ktest_clock::running_clock clock;
    for (int round = 0; round < 4; round++) {
        int nslots = 16;
        const int slot = uvm_swap_alloc(&nslots, false);
        KT_ASSERT_TRUE(slot > 0 && nslots == 16);
        KT_EXPECT_EQ(bench_swap_out_16(pgs, slot), 0);
        // As the completion of a page-out counts them.
        mutex_enter(&uvm_swap_data_lock);
        uvmexp.swpgonly += 16;
        mutex_exit(&uvm_swap_data_lock);
        for (int i = 0; i < 16; i++) KT_EXPECT_EQ(bench_swap_in_1(pgs[i], slot + i), 0);
        uvm_swap_free(slot, 16);
    }
    KT_EXPECT_EQ(uvmexp.swpgonly, 0);
    uvm_pglistfree(&pgl);
    KT_EXPECT_EQ(swapctl_kernel(SWAP_OFF, "/wd0b", 0), 0);
}
