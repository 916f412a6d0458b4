// The service call's host tests run without the export lists and the
// procedure handlers (their files are left out of this program): these
// stand in for them, recording what the call and the threads hand over.

#include "nfs/tests/nfsd_svc_test_env.h"

#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsrv_socket.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/rwlock.h"

krwlock_t netexport_lock;
struct netexport_head_t netexport_list;
struct nfs_public nfs_pub;
struct vfs_hooks nfs_export_hooks;
int nfsrvw_procrastinate;

namespace nfsd_test {
int handled[NFS_NPROCS];
uid_t last_uid;
int gathered;
int exports_calls;
struct export_request last_export;
size_t last_nexports;
bool last_exports_copied;
}  // namespace nfsd_test

namespace {

// A reply of status 0 and nothing else; NULL's carries no status word.
int reply_ok(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp*, struct mbuf** mrq) {
    if (nd->nd_procnum >= 0 && nd->nd_procnum < NFS_NPROCS) nfsd_test::handled[nd->nd_procnum]++;
    nfsd_test::last_uid = nd->nd_cr != nullptr ? kauth_cred_geteuid(nd->nd_cr) : static_cast<uid_t>(-1);
    m_freem(nd->nd_mrep);
    nd->nd_mrep = nullptr;
    struct mbuf* mb;
    char* bpos;
    const int status = nd->nd_procnum == NFSPROC_NULL ? NFSRV_RETVOID : nd->nd_repstat;
    return nfs_rephead(0, nd, slp, status, 0, nullptr, mrq, &mb, &bpos);
}

}  // namespace

const nfsrv_proc_t nfsrv3_procs[23] = {
    reply_ok, reply_ok, reply_ok, reply_ok, reply_ok, reply_ok, reply_ok, reply_ok,
    reply_ok, reply_ok, reply_ok, reply_ok, reply_ok, reply_ok, reply_ok, reply_ok,
    reply_ok, reply_ok, reply_ok, reply_ok, reply_ok, reply_ok, reply_ok,
};

extern "C" {

void netexport_init(void) {
    rw_init(&netexport_lock);
    rw_enter(&netexport_lock, RW_WRITER);
    netexport_list.tqh_first = nullptr;
    netexport_list.tqh_last = &netexport_list.tqh_first;
    rw_exit(&netexport_lock);
}

void netexport_fini(void) { rw_destroy(&netexport_lock); }

void netexport_rdlock(void) NO_THREAD_SAFETY_ANALYSIS { rw_enter(&netexport_lock, RW_READER); }
void netexport_rdunlock(void) NO_THREAD_SAFETY_ANALYSIS { rw_exit(&netexport_lock); }

bool netexport_hasexports(void) NO_THREAD_SAFETY_ANALYSIS {
    return nfs_pub.np_valid || netexport_list.tqh_first != nullptr;
}

// As the export code does: one entry at a time, and a longer list
// refused without a look at its entries (the call leaves them uncopied).
int mountd_set_exports_list(const struct mountd_exports_list* mel, struct lwp*, struct mount*) {
    nfsd_test::exports_calls++;
    nfsd_test::last_nexports = mel->mel_nexports;
    nfsd_test::last_exports_copied = mel->mel_exports != nullptr;
    if (mel->mel_nexports > 1) return EOPNOTSUPP;
    if (mel->mel_nexports == 1) nfsd_test::last_export = *mel->mel_exports;
    return 0;
}

int setpublicfs(struct mount* mp, struct netexport*, const struct export_request*) {
    if (mp == nullptr) nfs_pub.np_valid = false;
    return 0;
}

// No write is held back: each is answered as it comes.
int nfsrv_writegather(struct nfsrv_request** ndp, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    *mrq = nullptr;
    if (*ndp == nullptr) return 0;
    nfsd_test::gathered++;
    return reply_ok(*ndp, slp, l, mrq);
}

}  // extern "C"
