// Instruction cost of a warm read of a 64 KiB tmpfs file through the
// page-cache windows, beside a 64 KiB kcopy, measured on the board by
// tools/bench-kernel.sh.  The file's pages are resident and its windows
// mapped by a first read, so neither side faults.

#include "fs/tmpfs/tmpfs.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_bio.h"
#include "uvm/uvm_pager.h"

namespace {
constexpr size_t kFile = 65536;
constexpr size_t kStep = 8192;
constexpr int kRounds = 50;
alignas(64) unsigned char src[kFile];
alignas(64) unsigned char dst[kFile];
}  // namespace

// The read as tmpfs does it: one ubc_uiomove per 8 KiB window.
extern "C" __attribute__((noinline)) int bench_ubc_read_64k(struct uvm_object* uobj, unsigned char* buf) {
    struct iovec iov = {buf, kFile};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = kFile;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int error = 0;
    for (size_t off = 0; off < kFile && error == 0; off += kStep)
        error = ubc_uiomove(uobj, &uio, kStep, UVM_ADV_NORMAL, UBC_READ | UBC_PARTIALOK);
    return error;
}

extern "C" __attribute__((noinline)) int bench_kcopy_64k(const unsigned char* from, unsigned char* to) {
    return kcopy(from, to, kFile);
}

KTEST_AT(bench, ubc_read_64k, KTEST_POINT_ROOT) {
    struct vnode* vp = tmpfs_test::make(rootvnode, "ubcbench", VREG);
    KT_ASSERT_NE(vp, nullptr);
    for (size_t i = 0; i < kFile; i++) src[i] = static_cast<unsigned char>(i * 13);
    KT_ASSERT_EQ(tmpfs_test::io(vp, UIO_WRITE, 0, src, kFile, 0, kauth_cred_get()), 0);
    struct uvm_object* uobj = VP_TO_TMPFS_NODE(vp)->tn_spec.tn_reg.tn_aobj;
    KT_ASSERT_EQ(bench_ubc_read_64k(uobj, dst), 0);  // warms the windows
    KT_EXPECT_MEMEQ(dst, src, kFile);
    int errors = 0;
    for (int i = 0; i < kRounds; i++) {
        errors |= bench_ubc_read_64k(uobj, dst);
        errors |= bench_kcopy_64k(src, dst);
    }
    KT_EXPECT_EQ(errors, 0);
    vrele(vp);
}
