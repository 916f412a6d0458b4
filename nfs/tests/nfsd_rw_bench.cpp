// Instruction cost of a 32 KiB version 3 READ answered by nfsrv_read for
// a file of the test images' tmpfs root, measured on the board by
// tools/bench-kernel.sh: once lending the file's pages to the reply and
// once copying them into clusters, side by side.  The call is admitted as
// the dispatcher would, outside the measured function; every reply is
// checked byte for byte against the file.

#include <machine/cpu.h>

#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "netinet/in.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/rpcv2.h"
#include "nfs/tests/nfsd_bench_setup.h"
#include "nfs/xdr_subs.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

constexpr int kRounds = 50;
constexpr uint32_t kRead = 32768;
constexpr size_t kFile = 65536;
// Reply words before the data: RPC header (6), status, post-operation
// attributes (22), count, end of file, data length.
constexpr int kDataOffset = (7 + 22 + 3) * 4;

struct socket bench_so;
struct nfsrv_socket bench_slp;
alignas(64) unsigned char file_data[kFile];
alignas(64) unsigned char reply_data[kRead];

// A version 3 READ of count bytes at off, admitted by nfs_getreq.
int read_call(struct nfsrv_request* nd, const uint8_t* fh, int fhlen, uint64_t off, uint32_t count, kauth_cred_t cr,
              struct mbuf* nam) {
    uint32_t args[3];
    txdr_hyper(off, args);
    args[2] = txdr_unsigned(count);
    return nfsd_bench::admit_call(nd, NFSPROC_READ, fh, fhlen, args, 3, cr, nam);
}

// Whether the reply answers a read of count bytes at off with the file's
// bytes and zero padding, and whether its data sits in lent pages.
bool reply_good(struct mbuf* m, uint64_t off, uint32_t count, bool* lent) {
    const uint32_t padded = (count + 3) & ~3u;
    if (nfsd_bench::chain_len(m) != kDataOffset + static_cast<int>(padded)) return false;
    uint32_t w[kDataOffset / 4] = {};
    m_copydata(m, 0, sizeof w, w);
    if (w[5] != 0 || w[6] != 0 || ntohl(w[kDataOffset / 4 - 1]) != count) return false;
    m_copydata(m, kDataOffset, static_cast<int>(padded), reply_data);
    *lent = false;
    for (; m != nullptr; m = m->m_next)
        if (m->m_flags & M_EXT_PAGES) *lent = true;
    for (uint32_t i = count; i < padded; i++)
        if (reply_data[i] != 0) return false;
    return libkern::memcmp(reply_data, file_data + off, count) == 0;
}

// Reads at offsets and lengths that do not fall on pages or words, on
// both paths, before the measured rounds: the lent mapping starts inside
// its first page and the data is padded.
int odd_reads_wrong(const uint8_t* fh, int fhlen, kauth_cred_t cr, struct mbuf* nam) {
    static const struct {
        uint64_t off;
        uint32_t count;
    } reads[] = {{100, 1001}, {4095, 2}, {8191, kRead}, {kFile - 7, 7}};
    int wrong = 0;
    for (int loan = 0; loan < 2; loan++) {
        nfsd_use_loan = loan;
        for (const auto& r : reads) {
            struct nfsrv_request nd;
            if (read_call(&nd, fh, fhlen, r.off, r.count, cr, nam) != 0) return -1;
            struct mbuf* mrq = nullptr;
            netexport_rdlock();
            const int ret = nfsrv_read(&nd, &bench_slp, curlwp, &mrq);
            netexport_rdunlock();
            bool lent = false;
            if (ret != 0 || !reply_good(mrq, r.off, r.count, &lent) || lent != (loan != 0)) wrong++;
            m_freem(mrq);
            kauth_cred_free(nd.nd_cr);
        }
    }
    return wrong;
}

}  // namespace

extern "C" __attribute__((noinline)) int bench_nfsrv_read_loan(struct nfsrv_request* nd, struct mbuf** mrq) {
    return nfsrv_read(nd, &bench_slp, curlwp, mrq);
}
extern "C" __attribute__((noinline)) int bench_nfsrv_read_copy(struct nfsrv_request* nd, struct mbuf** mrq) {
    return nfsrv_read(nd, &bench_slp, curlwp, mrq);
}

KTEST_AT(bench, nfsrv_read_32k, KTEST_POINT_ROOT) {
    mbuf_test_setup();  // the test points come before the start-up makes the mbuf pools
    struct vnode* vp = tmpfs_test::make(rootvnode, "nfsdread", VREG);
    KT_ASSERT_NE(vp, nullptr);
    for (size_t i = 0; i < kFile; i++) file_data[i] = static_cast<unsigned char>(i * 31 + 7);
    KT_ASSERT_EQ(tmpfs_test::io(vp, UIO_WRITE, 0, file_data, kFile, 0, kauth_cred_get()), 0);
    alignas(4) uint8_t fh[NFSX_V3FHMAX] = {};
    size_t fhlen;
    KT_ASSERT_EQ(nfsd_bench::serve_file(vp, fh, &fhlen), 0);
    bench_so.so_type = SOCK_STREAM;
    bench_slp.ns_so = &bench_so;
    struct mbuf* nam = nfsd_bench::client_address();
    kauth_cred_t cr = kauth_cred_get();
    const int saved = nfsd_use_loan;
    KT_EXPECT_EQ(odd_reads_wrong(fh, static_cast<int>(fhlen), cr, nam), 0);
    int bad = 0, lent_wrong = 0;
    for (int i = 0; i < 2 * kRounds; i++) {
        const bool loan = (i & 1) == 0;
        const uint64_t off = static_cast<uint64_t>(i % 4) * 8192;
        struct nfsrv_request nd;
        KT_ASSERT_EQ(read_call(&nd, fh, static_cast<int>(fhlen), off, kRead, cr, nam), 0);
        struct mbuf* mrq = nullptr;
        nfsd_use_loan = loan;
        netexport_rdlock();
        const int ret = loan ? bench_nfsrv_read_loan(&nd, &mrq) : bench_nfsrv_read_copy(&nd, &mrq);
        netexport_rdunlock();
        KT_ASSERT_EQ(ret, 0);
        bool lent = false;
        if (!reply_good(mrq, off, kRead, &lent)) bad++;
        if (lent != loan) lent_wrong++;
        m_freem(mrq);
        kauth_cred_free(nd.nd_cr);
    }
    nfsd_use_loan = saved;
    KT_EXPECT_EQ(bad, 0);
    KT_EXPECT_EQ(lent_wrong, 0);  // each side measured the path it names
    m_freem(nam);
    netexport_unmount(rootvnode->v_mount);
    netexport_fini();
}
