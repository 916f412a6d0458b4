// Instruction cost of a cached path lookup on tmpfs, measured on the board
// by tools/bench-kernel.sh: namei of a four-component path on the tmpfs
// root, every component answered from the name cache inside tmpfs's
// lookup.

#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

constexpr int kRounds = 200;
constexpr const char* kPath = "/a/b/c/d";

}  // namespace

extern "C" __attribute__((noinline)) int bench_namei_tmpfs_cached4(struct pathbuf* pb) {
    struct namei_request req = {};
    req.pathbuf = pb;
    req.comp.op = NL_OP_LOOKUP;
    req.comp.cred = kauth_cred_get();
    const int error = namei(&req);
    if (error == 0) vrele(req.result_vp);
    return error;
}

KTEST_AT(bench, lookup_tmpfs_cached4, KTEST_POINT_ROOT) {
    // The directories stay referenced, so the release after each lookup
    // is not the last (that would measure the deactivation).
    struct vnode* dirs[4] = {};
    struct vnode* dvp = rootvnode;
    static const char* const names[4] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; i++) {
        dirs[i] = tmpfs_test::make(dvp, names[i], VDIR);
        KT_ASSERT_NE(dirs[i], nullptr);
        dvp = dirs[i];
    }
    struct pathbuf* pb = pathbuf_create(kPath);
    KT_ASSERT_EQ(bench_namei_tmpfs_cached4(pb), 0);  // fills the cache
    // Every component is in the cache now.
    dvp = rootvnode;
    for (int i = 0; i < 4; i++) {
        struct vnode* vp = nullptr;
        KT_EXPECT_EQ(cache_lookup_raw(dvp, names[i], 1, 0, nullptr, &vp), 1);
        KT_EXPECT_EQ(vp, dirs[i]);
        if (vp != nullptr) vrele(vp);
        dvp = dirs[i];
    }
    int errors = 0;
    for (int i = 0; i < kRounds; i++) {
        strlcpy(pb->buffer, kPath, PNBUF_SIZE);
        errors |= bench_namei_tmpfs_cached4(pb);
    }
    KT_EXPECT_EQ(errors, 0);
    pathbuf_destroy(pb);
    for (struct vnode* vp : dirs) vrele(vp);
}
