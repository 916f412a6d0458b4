// Instruction cost of a union lookup and stat of a name only the lower
// layer has, beside the same on the lower fast file system itself,
// measured by tools/bench-kernel.sh: the union (mode below) of the
// read-only FFS of wd0 (union_lower.manifest) under a tmpfs directory,
// and a cached stat of docs/readme from the docs directory of each.  Runs
// with the boot word "union_bench".

#include "dev/ata/wdvar.h"
#include "fs/layerfs/tests/union_board_support.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/disklabel.h"
#include "sys/ktest.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

extern const modinfo_t modinfo_union;

namespace {

constexpr int kRounds = 200;

int stat_here(struct pathbuf* pb, struct vnode* dir) {
    strlcpy(pb->buffer, "readme", PNBUF_SIZE);
    struct namei_request req = {};
    req.start_dir = dir;
    req.pathbuf = pb;
    req.comp.op = NL_OP_LOOKUP;
    req.comp.cred = kauth_cred_get();
    int error = namei(&req);
    if (error != 0) return error;
    struct stat sb;
    (void)vn_lock(req.result_vp, LK_SHARED | LK_RETRY);
    error = vn_stat(req.result_vp, &sb);
    vput(req.result_vp);
    return error;
}

struct vnode* lookup_path(const char* path) {
    struct vnode* vp = nullptr;
    if (namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) return nullptr;
    return vp;
}

}  // namespace

extern "C" __attribute__((noinline)) int bench_stat_ffs_lower(struct pathbuf* pb, struct vnode* dir) {
    return stat_here(pb, dir);
}
extern "C" __attribute__((noinline)) int bench_stat_union_lower(struct pathbuf* pb, struct vnode* dir) {
    return stat_here(pb, dir);
}

KTEST_AT(union_bench, lower_only_lookup_and_stat, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("union_bench")) return;
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(ffs_board::configure({}));
    KT_ASSERT_EQ(ffs_board::load_ffs(), 0);
    KT_ASSERT_EQ(layer_board::load("union", modinfo_union), 0);
    ffs_board::make_node("wd0d", VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node("bflow", VDIR, 0);
    ffs_board::make_node("bfun", VDIR, 0);
    struct mount *low = nullptr, *un = nullptr;
    KT_ASSERT_EQ(ffs_board::mount_ffs("/wd0d", "/bflow", MNT_RDONLY, &low), 0);
    KT_ASSERT_EQ(layer_board::mount_union("/bflow", "/bfun", UNMNT_BELOW, 0, &un), 0);
    struct vnode* fdir = lookup_path("/bflow/docs");
    struct vnode* udir = lookup_path("/bfun/docs");
    KT_ASSERT_NE(fdir, nullptr);
    KT_ASSERT_NE(udir, nullptr);
    KT_EXPECT_EQ(udir->v_tag, VT_UNION);
    struct pathbuf* pb = pathbuf_create("/");
    int errors = bench_stat_ffs_lower(pb, fdir) | bench_stat_union_lower(pb, udir);  // caches filled
    struct vnode* f = lookup_path("/bfun/docs/readme");
    KT_ASSERT_NE(f, nullptr);
    KT_EXPECT_TRUE(VTOUNION(f)->un_uppervp == nullptr && VTOUNION(f)->un_lowervp != nullptr);
    vrele(f);
    for (int i = 0; i < kRounds; i++) {
        errors |= bench_stat_ffs_lower(pb, fdir);
        errors |= bench_stat_union_lower(pb, udir);
    }
    KT_EXPECT_EQ(errors, 0);
    pathbuf_destroy(pb);
    vrele(udir);
    vrele(fdir);
    KT_EXPECT_EQ(layer_board::unmount(un, 0), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(low), 0);
}
