// Instruction cost of a cached path lookup, measured on the board by
// tools/bench-kernel.sh: namei of a four-component path whose every
// component the name cache answers, over the tree file system.

#include "sys/ktest.h"
#include "vfs/tests/lookup_test_env.h"

namespace {

constexpr int kRounds = 200;

}  // namespace

extern "C" __attribute__((noinline)) int bench_namei_cached4(struct pathbuf* pb) {
    struct namei_request req = {};
    req.pathbuf = pb;
    req.comp.op = NL_OP_LOOKUP;
    req.comp.cred = kauth_cred_get();
    const int error = namei(&req);
    if (error == 0) vrele(req.result_vp);
    return error;
}

KTEST(bench, lookup_cached4) {
    lookup_test::env e;
    const int a = lookupfs::add(e.t.sub, "a", VDIR);
    const int file = lookupfs::add(a, "file", VREG);
    // The file is in use elsewhere, so the release after each lookup is
    // not its last (that would measure its deactivation, not the lookup).
    struct vnode* held = lookupfs::vnode_of(file);
    struct pathbuf* pb = pathbuf_create("/dir/sub/a/file");
    KT_ASSERT_EQ(bench_namei_cached4(pb), 0);  // fills the cache
    const int searched = lookupfs::st.lookups;
    int errors = 0;
    for (int i = 0; i < kRounds; i++) {
        // The walk rewrites nothing here, but each call starts afresh.
        strlcpy(pb->buffer, "/dir/sub/a/file", PNBUF_SIZE);
        errors |= bench_namei_cached4(pb);
    }
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_EQ(lookupfs::st.lookups, searched);  // every component from the cache
    pathbuf_destroy(pb);
    vrele(held);
}
