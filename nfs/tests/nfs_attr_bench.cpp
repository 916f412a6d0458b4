// Instruction cost of loading one version 3 attribute record of a reply
// into a node, measured on the board by tools/bench-kernel.sh: the record,
// already parsed out of the reply, describes the file as the node knows it
// (no size change, no page work).

#include "lib/libkern/libkern.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/xdr_subs.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"

namespace {

constexpr int kRounds = 200;

void fill_record(uint32_t* fa) {
    memset(fa, 0, NFSX_V3FATTR);
    fa[0] = txdr_unsigned(NFREG);
    fa[1] = txdr_unsigned(0644);
    fa[2] = txdr_unsigned(1);
    fa[3] = txdr_unsigned(100);
    fa[4] = txdr_unsigned(10);
    txdr_hyper(12345, &fa[5]);
    txdr_hyper(16384, &fa[7]);
    txdr_hyper(77, &fa[13]);
    const uint32_t old = static_cast<uint32_t>(time_second - 3600);
    for (int t = 15; t < 21; t += 2) fa[t] = txdr_unsigned(old);
}

}  // namespace

extern "C" __attribute__((noinline)) int bench_nfs_loadattr_v3(struct vnode* vp, uint32_t* fa) {
    return nfs_loadattrcache(&vp, fa, nullptr, 0);
}

KTEST_AT(bench, nfs_loadattr_v3, KTEST_POINT_ROOT) {
    // The test points run before the clocks do: a zero second would read
    // as "no attributes cached".
    if (time_second == 0) time_second = 1000000;
    // The "nfs" type, attached as the module does, gives the nodes their
    // vectors and pools; the mount itself has no socket.
    struct vfsops* ops = vfs_getopsbyname("nfs");
    if (ops == nullptr) {
        KT_ASSERT_EQ(vfs_attach(&nfs_vfsops), 0);
        ops = vfs_getopsbyname("nfs");
        KT_ASSERT_NE(ops, nullptr);
    }
    struct mount* mp = vfs_mountalloc(ops, nullptr);
    vfs_unbusy(mp, false, nullptr);
    auto* nmp = static_cast<struct nfs_mount_state*>(kmem_zalloc(sizeof(struct nfs_mount_state), KM_SLEEPOK));
    mutex_init(&nmp->nm_lock, MUTEX_DEFAULT, SPL_NONE);
    nmp->nm_flag = NFSMNT_NFSV3;
    nmp->nm_maxfilesize = 0xffffffffffull;
    nmp->nm_mountp = mp;
    mp->mnt_data = nmp;
    mp->mnt_stat.f_iosize = 8192;

    uint8_t fh[32];
    memset(fh, 0x51, sizeof fh);
    struct nfs_node* np = nullptr;
    KT_ASSERT_EQ(nfs_nget1(mp, fh, sizeof fh, &np, 0), 0);
    struct vnode* vp = NFSTOV(np);
    uint32_t fa[NFSX_V3FATTR / 4];
    fill_record(fa);
    KT_EXPECT_EQ(bench_nfs_loadattr_v3(vp, fa), 0);  // learns the type and size
    KT_EXPECT_EQ(vp->v_type, VREG);
    KT_EXPECT_EQ(np->n_size, 12345u);
    int errors = 0;
    for (int i = 0; i < kRounds; i++) errors |= bench_nfs_loadattr_v3(vp, fa);
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_EQ(np->n_attrstamp, static_cast<int64_t>(time_second));
    vput(vp);
    (void)vflush(mp, nullptr, FORCECLOSE);
    vfs_destroy(mp);
    mutex_destroy(&nmp->nm_lock);
    kmem_free(nmp, sizeof *nmp);
}
