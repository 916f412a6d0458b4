// Shared pieces of the calls' host tests (nfs_calls_test_support.h).

#include "nfs/tests/nfs_calls_test_support.h"

#include <gtest/gtest.h>

#include "sys/kauth.h"
#include "sys/lwp.h"

namespace nfs_calls_test {

// Builds the inputs that the calls' tests share: handles, data bytes, attributes, nodes, uios,
// split arguments and credentials. node_of runs the client's own code, nfs_nget1 for the node and
// then nfs_loadattrcache on a reply body encoded here. Only thread_cred changes the running
// thread, and it undoes that when it ends.
std::vector<uint8_t> fh_of(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    // The sum is cut to 8 bits: with seed 0, index 37 gives 259, stored as 3. As 7 is odd, the
    // bytes repeat only after 256.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

struct vnode* node_of(nfs_host::Mount& m, const std::vector<uint8_t>& fh, const nfs_host::Attr& a) {
    struct nfs_node* np = nullptr;
    EXPECT_EQ(nfs_nget1(m.mp, fh.data(), static_cast<int>(fh.size()), &np, 0), 0);
    // gtest's ASSERT macros need a void function, so a failed lookup is recorded above and the
    // caller gets null.
    if (np == nullptr) return nullptr;
    struct vnode* vp = NFSTOV(np);
    nfs_host::Reply r;
    if (m.nmp()->nm_flag & NFSMNT_NFSV3) r.fattr3(a);
    else r.fattr2(a);
    EXPECT_EQ(nfs_loadattrcache(&vp, reinterpret_cast<uint32_t*>(r.body.data()), nullptr, 0), 0);
    return vp;
}

kuio::kuio(void* buf, size_t n, off_t off, enum uio_rw rw) {
    iov.iov_base = buf;
    iov.iov_len = n;
    uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_resid = n;
    uio.uio_rw = rw;
    uio_setup_sysspace(&uio);
}

args3::args3(nfs_host::Call& c) {
    fh = c.args.opaque();
    // The handle must be read first: pos() then stands just past it, where this copy begins.
    rest = nfs_host::Xdr(std::vector<uint8_t>(c.args.bytes().begin() + static_cast<long>(c.args.pos()),
                                              c.args.bytes().end()));
}

thread_cred::thread_cred(uint32_t uid, uint32_t gid) : saved(curlwp->l_cred) {
    curlwp->l_cred = nfs_host::make_cred(uid, gid);
}

thread_cred::~thread_cred() {
    // Frees whatever credential the thread has now, so nested instances must end in reverse order.
    kauth_cred_free(curlwp->l_cred);
    curlwp->l_cred = saved;
}

nfs_host::Attr dir_attr(uint64_t fileid) {
    nfs_host::Attr a;
    a.type = 2;
    a.mode = 0755;
    a.nlink = 2;
    a.fileid = fileid;
    a.size = 512;
    return a;
}

nfs_host::Attr file_attr(uint64_t fileid, uint64_t size) {
    nfs_host::Attr a;
    a.type = 1;
    a.fileid = fileid;
    a.size = size;
    return a;
}

}  // namespace nfs_calls_test
