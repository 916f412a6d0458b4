// FAT read throughput on the board over the real disk path: a FAT32
// volume of 4 KiB clusters made by mkfs.fat and mcopy on wd0, mounted
// read-only with the mount call, its 4 MiB file read cold in 64 KiB
// calls.  The disk's transfer counts come from its statistics record
// (what hw.iostats exports); the bytes are the manifest's seeded pattern.
// tools/bench-kernel.sh boots this case with "msdosfs_bench" on the
// command line and profiles bench_msdosfs_read_4m and pcbmap.

#include <stdint.h>

#include "arch/arm/tests/user_window.h"
#include "dev/ata/wdvar.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

constexpr int kFile = 4 << 20;
constexpr int kChunk = 65536;
constexpr uint64_t kSeed = 9;  // the manifest's pseed
const char kDevPath[] = "/wd0d";
const char kMountPoint[] = "/fatbench";
const char kFilePath[] = "/fatbench/SEQ.BIN";
// 64 runs of 64 KiB, the directory and a few FAT blocks, and the pages
// read one at a time before read-ahead opens its window.
constexpr uint64_t kMaxReads = 70;

// The mount call's strings come from a program: a page lent to user mode.
struct alignas(4096) user_page {
    char type[8];
    char path[32];
    char fspec[32];
};
user_page upage;

int mount_msdos(struct mount** mpp) {
    *mpp = nullptr;
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.type, "msdos", sizeof upage.type);
        strlcpy(upage.path, kMountPoint, sizeof upage.path);
        strlcpy(upage.fspec, kDevPath, sizeof upage.fspec);
        struct msdosfs_args args{};
        args.fspec = upage.fspec;
        args.flags = FATMNT_VERSIONED;
        args.version = MSDOSFSMNT_VERSION;
        args.mask = args.dirmask = 0755;
        register_t retval = 0;
        const int error = do_sys_mount(curlwp, nullptr, upage.type, upage.path, MNT_RDONLY, &args, UIO_SYSSPACE,
                                       sizeof args, &retval);
        if (error != 0) return error;
    }
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, kMountPoint) == 0) *mpp = m;
    mutex_exit(&mountlist_lock);
    return *mpp != nullptr ? 0 : ENOENT;
}

// Word w of the seeded pattern tools/ffs/tests/manifest_tree.py makes.
uint64_t pattern_word(uint64_t w) {
    uint64_t x = ((kSeed * 0x100000001B3ull) ^ w) + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool is_pattern(const unsigned char* buf, int len) {
    for (int w = 0; w < len / 8; w++) {
        uint64_t v = 0;
        for (int b = 7; b >= 0; b--) v = (v << 8) | buf[w * 8 + b];
        if (v != pattern_word(static_cast<uint64_t>(w))) return false;
    }
    return true;
}

}  // namespace

// A program's read of 4 MiB in 64 KiB calls.
extern "C" __attribute__((noinline)) int bench_msdosfs_read_4m(struct vnode* vp, unsigned char* buf) {
    return ffs_board::read_whole(vp, buf, kFile, kChunk);
}

KTEST_AT(msdosfs_bench, four_mib_read_cold, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("msdosfs_bench")) return;
    ktest_clock::running_clock clock;
    struct wd_softc* wd = ffs_board::configure({}) ? ffs_board::wd_unit(0) : nullptr;
    KT_ASSERT_TRUE(wd != nullptr);
    if (vfs_getopsbyname("msdos") == nullptr) KT_ASSERT_EQ(modinfo_msdos.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    struct iostat_entry* st = iostat_find("wd0");
    KT_ASSERT_TRUE(st != nullptr);
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    struct mount* mounted = nullptr;
    KT_ASSERT_EQ(mount_msdos(&mounted), 0);
    auto* buf = static_cast<unsigned char*>(kmem_zalloc(kFile, KM_SLEEPOK));
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel(kFilePath, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    const ffs_board::io_counts before = ffs_board::io_sample(st);
    KT_EXPECT_EQ(bench_msdosfs_read_4m(vp, buf), 0);
    const ffs_board::io_counts rd = ffs_board::io_since(before, ffs_board::io_sample(st));
    ffs_board::io_show("msdosfs_bench", "cold read 4 MiB", rd);
    KT_EXPECT_TRUE(is_pattern(buf, kFile));
    KT_EXPECT_EQ(rd.wxfer, 0u);
    KT_EXPECT_LE(rd.rxfer, kMaxReads);
    vrele(vp);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mounted), 0);
    kmem_free(buf, kFile);
}
