// Instruction costs of vnode operation dispatch and of the lock-free
// reference counting, measured on the board by tools/bench-kernel.sh: a
// VOP_GETATTR through a vector to an empty routine against a direct call
// of an empty routine with the same arguments, and vref with a release
// that is not the last.

#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/vnode.h"

namespace {

constexpr int kRounds = 1000;
int empty_calls;
int (**bench_vnodeop_p)(void*);

}  // namespace

extern "C" {

__attribute__((noinline)) int bench_vop_empty(void*) {
    empty_calls++;
    return 0;
}

__attribute__((noinline)) int bench_direct_empty(struct vnode*, struct vattr*, kauth_cred_t) {
    empty_calls++;
    return 0;
}

__attribute__((noinline)) int bench_vop_getattr(struct vnode* vp, struct vattr* vap) {
    return VOP_GETATTR(vp, vap, nullptr);
}

// Not a tail call: the dispatcher cannot make one either (its record
// lives on its frame), so both pay for a frame of their own.
__attribute__((noinline)) int bench_direct_getattr(struct vnode* vp, struct vattr* vap) {
    const int error = bench_direct_empty(vp, vap, nullptr);
    __asm__ volatile("" ::: "memory");
    return error;
}

__attribute__((noinline)) void bench_vref_vrele(struct vnode* vp) {
    vref(vp);
    vrele(vp);
}

}  // extern "C"

KTEST(bench, vop_dispatch) {
    static const struct vnodeopv_entry_desc entries[] = {
        {&vop_default_desc, vn_default_error}, {&vop_getattr_desc, bench_vop_empty}, {nullptr, nullptr}};
    static const struct vnodeopv_desc desc = {&bench_vnodeop_p, entries};
    static const struct vnodeopv_desc* const list[] = {&desc, nullptr};
    vfs_opv_init(list);
    static struct vnode vn;
    vn.v_op = bench_vnodeop_p;
    struct vattr va;
    empty_calls = 0;
    int errors = 0;
    for (int i = 0; i < kRounds; i++) errors |= bench_vop_getattr(&vn, &va) | bench_direct_getattr(&vn, &va);
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_EQ(empty_calls, 2 * kRounds);
    KT_EXPECT_EQ(VOP_READ(&vn, nullptr, 0, nullptr), EOPNOTSUPP);
    vfs_opv_free(list);
}

KTEST(bench, vref_vrele) {
    static struct vnode vn;
    vn.v_usecount = 1;  // the caller's own: every release is not the last
    for (int i = 0; i < kRounds; i++) bench_vref_vrele(&vn);
    KT_EXPECT_EQ(vn.v_usecount, 1u);
}
