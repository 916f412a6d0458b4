// Instruction cost of null over tmpfs beside tmpfs itself, measured on the
// board by tools/bench-kernel.sh: a cached stat (path lookup, attributes,
// release) of the same file by its tmpfs and its null path, and a warm
// 1 MiB read of it through each vnode.

#include "fs/layerfs/layer.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"

#include "arch/arm/tests/user_window.h"

namespace {

constexpr int kRounds = 200;
constexpr int kReads = 4;
constexpr int kFileSize = 1024 * 1024;

// The alignment also rounds the size up, from 40 bytes of strings to a full 4096, so lending the
// page to user mode exposes no neighbouring data.
struct alignas(4096) user_page {
    char type[8];
    char path[16];
    char target[16];
};
user_page upage;

// A relative path starts at dir; an absolute one at the root.
int stat_path(struct pathbuf* pb, const char* path, struct vnode* dir = nullptr) {
    // The path is copied in on every call, so one pathbuf serves all rounds without an allocation
    // in the measured code. The copy is part of the cost on both sides.
    strlcpy(pb->buffer, path, PNBUF_SIZE);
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
    // Drops the lock and the reference together; each round must leave none behind, or the unmount
    // at the end would be refused.
    vput(req.result_vp);
    return error;
}

// A read that ends early counts as a failure: if 4096 of the 1048576 bytes were missing, resid
// would be 4096 and the result EIO. Otherwise a short read would look like a cheap one.
int read_whole(struct vnode* vp, unsigned char* buf) {
    size_t resid = 0;
    const int error = vn_rdwr(UIO_READ, vp, buf, kFileSize, 0, UIO_SYSSPACE, 0, kauth_cred_get(), &resid, curlwp);
    return error != 0 ? error : resid != 0 ? EIO : 0;
}

}  // namespace

// By absolute path: the null one crosses into the mount on the way.
extern "C" __attribute__((noinline)) int bench_stat_tmpfs(struct pathbuf* pb) { return stat_path(pb, "/blow/f"); }
// The wrappers are extern "C" and noinline, so each measured path keeps a plain symbol and a call
// of its own, though their bodies are nearly the same.
extern "C" __attribute__((noinline)) int bench_stat_null(struct pathbuf* pb) { return stat_path(pb, "/bnull/f"); }
// From a directory of each file system: the layer's own cost alone.
extern "C" __attribute__((noinline)) int bench_stat_tmpfs_here(struct pathbuf* pb, struct vnode* dir) {
    return stat_path(pb, "f", dir);
}
extern "C" __attribute__((noinline)) int bench_stat_null_here(struct pathbuf* pb, struct vnode* dir) {
    return stat_path(pb, "f", dir);
}
extern "C" __attribute__((noinline)) int bench_read_tmpfs_1m(struct vnode* vp, unsigned char* buf) {
    return read_whole(vp, buf);
}
extern "C" __attribute__((noinline)) int bench_read_null_1m(struct vnode* vp, unsigned char* buf) {
    return read_whole(vp, buf);
}

KTEST_AT(bench, null_stat_and_read_over_tmpfs, KTEST_POINT_ROOT) {
    if (vfs_getopsbyname("null") == nullptr) KT_ASSERT_EQ(modinfo_null.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    else vfs_delref(vfs_getopsbyname("null"));
    struct vnode* low = tmpfs_test::make(rootvnode, "blow", VDIR);
    struct vnode* mnt = tmpfs_test::make(rootvnode, "bnull", VDIR);
    KT_ASSERT_NE(low, nullptr);
    KT_ASSERT_NE(mnt, nullptr);
    struct vnode* f = tmpfs_test::make(low, "f", VREG);
    KT_ASSERT_NE(f, nullptr);
    auto* buf = static_cast<unsigned char*>(kmem_alloc(kFileSize, KM_SLEEPOK));
    // Multiplying by 7 alone would repeat in every page, as 4096 * 7 is a multiple of 256. Adding
    // the page number tells pages apart: byte 1 is 7, byte 4097 is 8.
    for (int i = 0; i < kFileSize; i++) buf[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    // The file is written through its tmpfs vnode, so the null reads later must find data that
    // never passed through the layer.
    KT_ASSERT_EQ(vn_rdwr(UIO_WRITE, f, buf, kFileSize, 0, UIO_SYSSPACE, 0, kauth_cred_get(), nullptr, curlwp), 0);

    struct layer_args args{};
    {
        // The window is open just for this block. The strings are read from user space, while args
        // is a kernel record, hence UIO_SYSSPACE.
        ktest_user::user_window w(&upage);
        strlcpy(upage.type, "null", sizeof upage.type);
        strlcpy(upage.path, "/bnull", sizeof upage.path);
        strlcpy(upage.target, "/blow", sizeof upage.target);
        args.la_target = upage.target;
        register_t retval = 0;
        KT_ASSERT_EQ(do_sys_mount(curlwp, nullptr, upage.type, upage.path, 0, &args, UIO_SYSSPACE, sizeof args,
                                  &retval),
                     0);
    }
    struct vnode* nf = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel("/bnull/f", NSM_NOFOLLOW_NOEMULROOT, &nf), 0);
    // Both paths must lead to the same tmpfs file, or the figures would not be comparable.
    KT_ASSERT_EQ(LAYERVPTOLOWERVP(nf), f);

    struct vnode* nroot = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel("/bnull", NSM_NOFOLLOW_NOEMULROOT, &nroot), 0);
    KT_ASSERT_EQ(LAYERVPTOLOWERVP(nroot), low);
    struct pathbuf* pb = pathbuf_create("/");
    // One untimed pass over each absolute path, so the rounds below measure cached lookups.
    KT_ASSERT_EQ(bench_stat_tmpfs(pb), 0);  // fills the name cache
    KT_ASSERT_EQ(bench_stat_null(pb), 0);
    int errors = 0;
    for (int i = 0; i < kRounds; i++) {
        // Results are ORed together, so one failure in 200 rounds shows in the check after the
        // loop without an assertion inside it.
        errors |= bench_stat_tmpfs(pb);
        errors |= bench_stat_null(pb);
        errors |= bench_stat_tmpfs_here(pb, low);
        errors |= bench_stat_null_here(pb, nroot);
    }
    // This reference and the one on nf below must be gone before the plain unmount, which refuses
    // a mount whose vnodes are in use.
    vrele(nroot);
    KT_EXPECT_EQ(errors, 0);
    pathbuf_destroy(pb);

    KT_ASSERT_EQ(read_whole(f, buf), 0);  // warm: every page resident
    for (int i = 0; i < kReads; i++) {
        errors |= bench_read_tmpfs_1m(f, buf);
        errors |= bench_read_null_1m(nf, buf);
    }
    KT_EXPECT_EQ(errors, 0);
    // The last read went through the null vnode, so this checks the data it delivered: 4097 * 7 +
    // 1 is 28680, which is 8 in a byte.
    KT_EXPECT_EQ(buf[4097], static_cast<unsigned char>(4097 * 7 + 1));
    vrele(nf);

    // The covered tmpfs directory was referenced before the mount, so it still leads to the mount
    // on top of it.
    struct mount* mp = mnt->v_mountedhere;
    KT_ASSERT_NE(mp, nullptr);
    // A successful dounmount consumes a reference of the caller's, so one is taken first.
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    KT_EXPECT_EQ(dounmount(mp, 0, curlwp), 0);
    kmem_free(buf, kFileSize);
    // The tmpfs vnodes go last: low and f lie under the null mount, and mnt is the directory it
    // covered.
    vrele(f);
    vrele(low);
    vrele(mnt);
}
