// Weak doubles of what the node tests reach in the other client layers
// while those are not linked in: a layer's own definition replaces each.
// The node tests read what these recorded (nfs/tests/nfs_node_doubles.h).

#include "nfs/tests/nfs_node_doubles.h"

#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsnode.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace nfs_node_test {
doubles_record doubles;
}

using nfs_node_test::doubles;

#define WEAK __attribute__((weak))

WEAK struct nfsstats nfsstats;
WEAK extern const enum vtype nv2tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VNON, VNON};
WEAK extern const enum vtype nv3tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO};
WEAK extern const uint32_t nfsdirhashmask = 63;
WEAK int (**nfsv2_vnodeop_p)(void*);
WEAK int (**spec_nfsv2nodeop_p)(void*);
WEAK int (**fifo_nfsv2nodeop_p)(void*);

extern "C" {

// Contiguous only within one mbuf: enough for the node tests' records.
WEAK int nfsm_disct(struct mbuf** mdp, char** dposp, int n, int left, char** out) {
    (void)mdp;
    if (left < n) return EBADRPC;
    *out = *dposp;
    *dposp += n;
    return 0;
}

WEAK int nfs_removeit(struct sillyrename* sp) {
    doubles.removes.emplace_back(sp->s_name, static_cast<size_t>(sp->s_namlen));
    doubles.remove_dirs.push_back(sp->s_dvp);
    return 0;
}

WEAK int nfs_vinvalbuf(struct vnode* vp, int flags, kauth_cred_t cred, struct lwp*, int intrflg) {
    doubles.invalbufs.push_back({vp, flags, cred, intrflg});
    return 0;
}

WEAK void nfs_invaldircache(struct vnode* vp, int flags) { doubles.invaldircaches.push_back({vp, flags}); }

}  // extern "C"
