// The user-space file servers' bench (tests/user/userfs_bench.c), counted
// by tools/bench-kernel.sh from outside.  bench.puffs_userfs: the memory
// puffs server on /puffs with the largest message limit (131072), its
// counts printed when the kernel unmounts it ("puffscount bench vn 8 N"
// is the read requests it served).  bench.coda_userfs: the test cache
// manager on /coda, its containers on the fast file system of wd0 (the
// userfs-cache.img disk), ended by SIGTERM.  Each runs only with the boot
// word "userfs_bench" (a whole run of the image has no server disk); with
// "userfs_advice_normal" the puffs case reads its cold file under the
// ordinary advice instead, and does nothing else.

#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "ufs/tests/ffs_board_support.h"
#include "dev/ata/wdvar.h"
#include "sys/disklabel.h"

extern const modinfo_t modinfo_putter, modinfo_puffs, modinfo_vcoda, modinfo_coda;
void putterattach(int count) __attribute__((weak));
extern "C" const char user_puffs_serve_elf[];
extern "C" const char user_puffs_serve_elf_end[];
extern "C" const char user_coda_venus_elf[];
extern "C" const char user_coda_venus_elf_end[];
extern "C" const char user_userfs_bench_elf[];
extern "C" const char user_userfs_bench_elf_end[];

namespace {

constexpr const char* kPidFile = "/userfs-bench.pid";

// The transport's and the file system's modules as start-up's steps 47 and
// 88 leave them (the test image runs its cases before those steps).
bool modules_up(bool coda) {
    struct vfsops* ops = vfs_getopsbyname(coda ? "coda" : "puffs");
    if (ops == nullptr) {
        if (!coda && putterattach != nullptr) putterattach(1);
        const modinfo_t& dev = coda ? modinfo_vcoda : modinfo_putter;
        const modinfo_t& fs = coda ? modinfo_coda : modinfo_puffs;
        if (dev.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0 || fs.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) return false;
        ops = vfs_getopsbyname(coda ? "coda" : "puffs");
    }
    if (ops != nullptr) vfs_delref(ops);
    return ops != nullptr;
}

// The buffer cache, page write-back and read-ahead start-up makes after
// the root point, with the drives asked for.
bool io_up(int drives) {
    ktest_clock::running_clock clock;
    ffs_board::setup su;
    su.ndrives = drives;
    return ffs_board::configure(su);
}

bool ffs_up() {
    ktest_clock::running_clock clock;
    struct mount* mp = nullptr;
    if (ffs_board::load_ffs() != 0) return false;
    if (ffs_board::make_node_error("wd0d", VBLK, wd_makedev(16, 0, RAW_PART)) != 0) return false;
    ffs_board::make_node("ffs", VDIR, 0);
    return ffs_board::mount_ffs("/wd0d", "/ffs", 0, &mp) == 0;
}

int launch(const char* start, const char* end, const char* const* argv) {
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch_as(start, static_cast<size_t>(end - start), argv, envp, 0, &r);
    if (error != 0) return error;
    return r.reported && r.failures == 0 ? 0 : -1;
}

// Runs the bench program with argv, then ends the server (the stopper waits
// for its last lines).
void bench_then_stop(const char* const* argv, const char* how, const char* dir) {
    KT_EXPECT_EQ(launch(user_userfs_bench_elf, user_userfs_bench_elf_end, argv), 0);
    const char* const stop[] = {"puffs_serve", "stop", how, kPidFile, dir, nullptr};
    KT_EXPECT_EQ(launch(user_puffs_serve_elf, user_puffs_serve_elf_end, stop), 0);
}

}  // namespace

KTEST_AT(bench, puffs_userfs, KTEST_POINT_ROOT) {
    const bool normal = ffs_board::boot_word("userfs_advice_normal");
    if (!normal && !ffs_board::boot_word("userfs_bench")) return;
    KT_ASSERT_TRUE(modules_up(false));
    KT_ASSERT_TRUE(io_up(0));
    const char* const serve[] = {"puffs_serve", "-b", "-P", kPidFile, "-q", "bench", "-l", "131072",
                                 "mem",         "/puffs", nullptr};
    KT_ASSERT_EQ(launch(user_puffs_serve_elf, user_puffs_serve_elf_end, serve), 0);
    const char* const argv[] = {"userfs-bench", "puffs", "/puffs", normal ? "normal" : nullptr, nullptr};
    bench_then_stop(argv, "unmount", "/puffs");
}

KTEST_AT(bench, coda_userfs, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("userfs_bench")) return;
    KT_ASSERT_TRUE(modules_up(true));
    KT_ASSERT_TRUE(io_up(1));
    KT_ASSERT_TRUE(ffs_up());
    const char* const venus[] = {"coda_venus", "-b", "-P", kPidFile, "-q", "bench", "-c", "/ffs/venus-bench",
                                 "/coda",      nullptr};
    KT_ASSERT_EQ(launch(user_coda_venus_elf, user_coda_venus_elf_end, venus), 0);
    const char* const argv[] = {"userfs-bench", "coda", "/coda", "/ffs/venus-bench", nullptr};
    bench_then_stop(argv, "signal", "/coda");
}
