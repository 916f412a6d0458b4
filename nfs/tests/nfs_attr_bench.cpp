// Instruction cost of loading one version 3 attribute record from a reply
// into a node, measured on the board by tools/bench-kernel.sh: the record
// sits in one mbuf, as a reply's attributes usually do, and describes the
// file as the node already knows it (no size change, no page work).

#include "lib/libkern/libkern.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/xdr_subs.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"

namespace {

constexpr int kRounds = 200;

// Nodes of a mount that has no socket: the record is loaded by hand.
constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "nfsattrbench";
    v.vfs_loadvnode = nfs_loadvnode;
    return v;
}
struct vfsops bench_vfsops = make_vfsops();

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

extern "C" __attribute__((noinline)) int bench_nfs_loadattr_v3(struct vnode* vp, struct mbuf* m) {
    struct mbuf* md = m;
    char* dpos = mtod(m, char*);
    return nfsm_loadattrcache(&vp, &md, &dpos, nullptr, 0);
}

KTEST_AT(bench, nfs_loadattr_v3, KTEST_POINT_ROOT) {
    // The test points run before the clocks do: a zero second would read
    // as "no attributes cached".
    if (time_second == 0) time_second = 1000000;
    if (nfs_node_pool == nullptr) nfs_node_init();
    if (vfs_getopsbyname(bench_vfsops.vfs_name) == nullptr) KT_ASSERT_EQ(vfs_attach(&bench_vfsops), 0);
    else vfs_delref(&bench_vfsops);
    struct mount* mp = vfs_mountalloc(&bench_vfsops, nullptr);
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
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    fill_record(mtod(m, uint32_t*));
    m->m_len = NFSX_V3FATTR;
    KT_EXPECT_EQ(bench_nfs_loadattr_v3(vp, m), 0);  // learns the type and size
    KT_EXPECT_EQ(vp->v_type, VREG);
    KT_EXPECT_EQ(np->n_size, 12345u);
    int errors = 0;
    for (int i = 0; i < kRounds; i++) errors |= bench_nfs_loadattr_v3(vp, m);
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_EQ(np->n_attrstamp, static_cast<int64_t>(time_second));
    m_freem(m);
    vput(vp);
    (void)vflush(mp, nullptr, FORCECLOSE);
    vfs_destroy(mp);
    mutex_destroy(&nmp->nm_lock);
    kmem_free(nmp, sizeof *nmp);
}
