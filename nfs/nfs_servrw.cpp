// The server's data path: READ (lending the file's pages to the reply, or
// reading into clusters), WRITE answered at once, and the version 3
// COMMIT.  Handlers run in server threads with the export list
// read-locked, may sleep, and hold no lock but the vnode's, which is
// released before the reply is finished.

#include "nfs/nfs_servrw.h"

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/xdr_subs.h"
#include "sys/buf.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_loan.h"
#include "uvm/uvm_page.h"

#include <machine/pmap.h>

// Turns READ, WRITE and COMMIT calls into vnode operations and builds their replies in mbuf
// chains. Each handler parses the file handle through lead_fh, whose result of 0 or more is
// already final, then its arguments, and takes the vnode from request_vnode. READ puts its reply
// header first and hangs the data behind it, while WRITE uses the request's own mbufs as the
// source of the data, so that chain must outlive VOP_WRITE. WRITE and COMMIT share a verifier made
// from the boot time, which tells clients whether unstable writes may have been lost. A zero in
// nfsd_use_loan makes READ copy at all times instead of trying a page loan first.
int nfsd_use_loan = 1;

namespace nfsrv_data {

// Returns EBADRPC when the message ends too early. A version 3 length out of range instead returns
// 0 with *bad set, leaving *fh unwritten and the cursor just behind the length word. Length 0 is
// accepted and gives an all-zero handle of size 0, so callers must look at both results.
int decode_fh(struct nfsm_parse* pc, bool v3, struct nfsrv_fh* fh, bool* bad) {
    *bad = false;
    uint32_t* tl;
    uint32_t size = NFSX_V2FH;
    if (v3) {
        if (nfsm_dissect(pc, NFSX_UNSIGNED, &tl)) return EBADRPC;
        size = fxdr_unsigned(*tl);
        if (size != 0 && (size < 28 || size > NFSX_V3FHMAX)) {
            *bad = true;
            return 0;
        }
    }
    // Clears the whole handle first, so the bytes past nsfh_size are defined when the handle is
    // shorter than the buffer.
    libkern::memset(fh, 0, sizeof *fh);
    fh->nsfh_size = size;
    if (size == 0) return 0;
    // Opaque data is padded to four bytes on the wire: a handle of 30 bytes takes up 32, and the
    // cursor must pass the padding to reach the next argument.
    const int wire = static_cast<int>(nfsm_rndup(size));
    if (nfsm_dissect(pc, wire, &tl)) return EBADRPC;
    libkern::memcpy(fh->nsfh_data, tl, size);
    return 0;
}

// Leaves the cursor on the first data byte, where trim_data picks it up. Version 3 sends a 64-bit
// offset, a count that is skipped here, the stability level and the data length; version 2 has a
// 32-bit offset in its second word and the length in its fourth.
int decode_write(struct nfsm_parse* pc, bool v3, struct write_args* a) {
    uint32_t* tl;
    if (v3) {
        if (nfsm_dissect(pc, 5 * NFSX_UNSIGNED, &tl)) return EBADRPC;
        a->off = fxdr_hyper(tl);
        a->stable = static_cast<int>(fxdr_unsigned(tl[3]));
        a->len = fxdr_unsigned(tl[4]);
        return 0;
    }
    if (nfsm_dissect(pc, 4 * NFSX_UNSIGNED, &tl)) return EBADRPC;
    a->off = fxdr_unsigned(tl[1]);
    a->len = fxdr_unsigned(tl[3]);
    // Version 2 has no stability argument and promises stable storage before the reply, so its
    // writes are treated as FILESYNC.
    a->stable = NFSV3WRITE_FILESYNC;
    return 0;
}

// Cuts the request chain in place down to the write's data and returns how many mbufs still hold
// bytes. With len 6000 and 1900, 2048, 2048 and 8 bytes from the cursor on, the last is cut to 4,
// giving 4 mbufs and *have 6000. A short message shows as *have below len. The headers are gone
// afterwards, so all parsing must be finished.
int trim_data(struct mbuf* mrep, const struct nfsm_parse* pc, uint32_t len, uint64_t* have) {
    struct mbuf* m = mrep;
    // Header mbufs are emptied rather than freed, so nd_mrep still owns the whole chain and one
    // m_freem releases it.
    for (; m != pc->md; m = m->m_next) m->m_len = 0;
    const int skip = static_cast<int>(pc->dpos - mtod(m, char*));
    m->m_data += skip;
    m->m_len -= skip;
    uint64_t left = len;
    int n = 0;
    for (; m != nullptr; m = m->m_next) {
        if (static_cast<uint64_t>(m->m_len) > left) m->m_len = static_cast<int>(left);
        left -= static_cast<uint64_t>(m->m_len);
        if (m->m_len > 0) n++;
    }
    *have = len - left;
    return n;
}

// Builds one iovec entry for each non-empty mbuf, pointing into the mbufs without copying. n must
// be trim_data's count for the same chain; the caller releases the array with free_iov and the
// same n. With n 0 it returns null and a total of 0.
struct iovec* data_iov(struct mbuf* m, int n, uint64_t* total) {
    *total = 0;
    if (n == 0) return nullptr;
    auto* iov = static_cast<struct iovec*>(kmem_alloc(static_cast<size_t>(n) * sizeof(struct iovec), KM_SLEEPOK));
    int i = 0;
    for (; m != nullptr && i < n; m = m->m_next) {
        if (m->m_len == 0) continue;
        iov[i].iov_base = mtod(m, void*);
        iov[i].iov_len = static_cast<size_t>(m->m_len);
        *total += static_cast<uint64_t>(m->m_len);
        i++;
    }
    KASSERT(i == n);
    return iov;
}

void free_iov(struct iovec* iov, int n) {
    // kmem_free needs the size that was allocated, hence the n. A null array comes from data_iov
    // with n 0.
    if (iov != nullptr) kmem_free(iov, static_cast<size_t>(n) * sizeof(struct iovec));
}

// Any level other than UNSTABLE is written with IO_SYNC, which is what lets write_data answer
// FILESYNC for it. IO_NODELOCKED says that the caller already holds the vnode lock.
int write_ioflag(int stable) { return stable == NFSV3WRITE_UNSTABLE ? IO_NODELOCKED : IO_NODELOCKED | IO_SYNC; }

// Version 2 has no status for an invalid argument, so the error is chosen by protocol: EINVAL in
// version 3, EISDIR or EACCES in version 2.
int regular_file_check(const struct vnode* vp, bool v3) {
    if (vp->v_type == VREG) return 0;
    if (v3) return EINVAL;
    return vp->v_type == VDIR ? EISDIR : EACCES;
}

int write_check(struct vnode* vp, bool v3, kauth_cred_t cred, int rdonly, struct lwp* l) {
    const int error = regular_file_check(vp, v3);
    if (error != 0) return error;
    return nfsrv_access(vp, VWRITE, cred, rdonly, l, 1);
}

// The verifier is the boot time in seconds and microseconds. It stays the same while the server
// runs and differs after a reboot, and a client seeing it change between WRITE and COMMIT must
// send its uncommitted data again.
void put_writeverf(struct nfsm_build* bc) {
    uint32_t* tl = nfsm_build(bc, NFSX_V3WRITEVERF);
    tl[0] = txdr_unsigned(static_cast<uint32_t>(boottime.tv_sec));
    tl[1] = txdr_unsigned(static_cast<uint32_t>(boottime.tv_nsec / 1000));
}

// A result of 1 in bfor_ret or aft_ret marks those attributes as absent, and the pointer may then
// be null. A version 3 error still carries the before and after attributes, but no count, level or
// verifier; a version 2 error has no attributes.
void write_reply(struct nfsrv_request* nd, struct nfsrv_socket* slp, int error, int bfor_ret,
                 const struct vattr* bfor, int aft_ret, const struct vattr* aft, uint32_t count, int committed,
                 struct mbuf** mrq) {
    const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
    struct nfsm_build bc;
    nd->nd_repstat = error;
    const int hint = v3 ? NFSX_V3WCCDATA + 4 * NFSX_UNSIGNED : NFSX_V2FATTR;
    (void)nfs_rephead(hint, nd, slp, error, 0, nullptr, mrq, &bc.mb, &bc.bpos);
    if (!body_follows(error)) return;
    if (v3) {
        nfsm_srvwcc(nd, bfor_ret, bfor, aft_ret, aft, &bc.mb, &bc.bpos);
        if (error != 0) return;
        uint32_t* tl = nfsm_build(&bc, 2 * NFSX_UNSIGNED);
        tl[0] = txdr_unsigned(count);
        tl[1] = txdr_unsigned(static_cast<uint32_t>(committed));
        put_writeverf(&bc);
        return;
    }
    if (error == 0) nfsm_srvfattr(nd, aft, nfsm_build(&bc, NFSX_V2FATTR));
}

int reply_garbage(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct mbuf** mrq) {
    struct nfsm_build bc;
    nd->nd_repstat = EBADRPC;
    (void)nfs_rephead(0, nd, slp, EBADRPC, 0, nullptr, mrq, &bc.mb, &bc.bpos);
    return drop_call(nd, 0);
}

// Frees the request and clears the pointer so that it cannot be freed twice, then hands error back
// as the handler's result. Handlers pass 0 once a reply is built and EBADRPC when there is none.
int drop_call(struct nfsrv_request* nd, int error) {
    m_freem(nd->nd_mrep);
    nd->nd_mrep = nullptr;
    return error;
}

}  // namespace nfsrv_data

using namespace nfsrv_data;

namespace {

// A READ error reply with the optional attributes of version 3.
void read_error(struct nfsrv_request* nd, struct nfsrv_socket* slp, int error, int getret, const struct vattr* va,
                struct mbuf** mrq) {
    struct nfsm_build bc;
    nd->nd_repstat = error;
    (void)nfs_rephead(NFSX_V3POSTOPATTR, nd, slp, error, 0, nullptr, mrq, &bc.mb, &bc.bpos);
    if ((nd->nd_flag & ND_NFSV3) && body_follows(error)) nfsm_srvpostopattr(nd, getret, va, &bc.mb, &bc.bpos);
}

// What a page loan leaves for the caller.
constexpr int kLoanCopy = -1;  // the pages cannot be had at once: copy

// Lends the pages under [off, off + cnt) of vp to a new mbuf behind mb,
// mapped read-only: 0, kLoanCopy, or the loan's error.
int read_loan(struct vnode* vp, struct nfsrv_socket* slp, uint64_t off, uint32_t cnt, struct mbuf* mb) {
    // Loans work on whole pages, so the range is widened to page bounds. With 4096-byte pages, off
    // 5000 and cnt 4000 give lo 4096 and hi 12288: two pages, with the data starting 904 bytes
    // into the mapping.
    const uint64_t lo = off & ~static_cast<uint64_t>(PAGE_MASK);
    const uint64_t hi = (off + cnt + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK);
    const vsize_t len = static_cast<vsize_t>(hi - lo);
    const int npages = static_cast<int>(len >> PAGE_SHIFT);
    // The mbuf has room for M_EXT_NPAGES page pointers. Each kLoanCopy return leaves mb untouched,
    // so read_copy can start from the same place.
    if (npages > static_cast<int>(M_EXT_NPAGES)) return kLoanCopy;
    struct socket* so = slp != nullptr ? slp->ns_so : nullptr;
    const vaddr_t kva = sokvaalloc(static_cast<vaddr_t>(lo), len, so, false);
    if (kva == 0) return kLoanCopy;
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    struct m_ext* ext = &m->m_ext_storage;
    const int error = uvm_loanuobjpages(&vp->v_uobj, static_cast<voff_t>(lo), npages, ext->ext_pgs);
    if (error != 0) {
        // The external flags are not set yet, so m_free releases a plain mbuf and the address
        // range has to be given back separately. EBUSY is no failure of the READ, just a reason to
        // copy.
        sokvafree(kva, len);
        (void)m_free(m);
        return error == EBUSY ? kLoanCopy : error;
    }
    for (int i = 0; i < npages; i++)
        pmap_kenter_pa(kva + static_cast<vaddr_t>(i) * PAGE_SIZE, VM_PAGE_TO_PHYS(ext->ext_pgs[i]), VM_PROT_READ,
                       0);
    pmap_update(pmap_kernel());
    // From here the mbuf owns the loan: its last reference calls soloanfree, which needs the
    // socket in ext_arg. ext_buf and ext_size describe the requested bytes, not the widened page
    // range.
    ext->ext_ref = m;
    ext->ext_refcnt = 1;
    ext->ext_flags = 0;
    ext->ext_buf = reinterpret_cast<char*>(kva + static_cast<vaddr_t>(off - lo));
    ext->ext_size = cnt;
    ext->ext_free = soloanfree;
    ext->ext_arg = so;
    m->m_data = ext->ext_buf;
    m->m_len = static_cast<int>(cnt);
    m->m_flags |= M_EXT | M_EXT_PAGES | M_EXT_ROMAP;
    mb->m_next = m;
    return 0;
}

// Reads [off, off + cnt) into the room behind mb and new clusters chained
// after it; *left: the bytes the file did not give.
int read_copy(struct vnode* vp, kauth_cred_t cred, uint64_t off, uint32_t cnt, struct mbuf* mb, size_t* left) {
    const uint32_t room = static_cast<uint32_t>(M_TRAILINGSPACE(mb));
    const uint32_t first = room < cnt ? room : cnt;
    // The entries are counted beforehand: one for the room behind mb, if any, plus the clusters
    // rounded up. With 100 bytes of room, cnt 5000 and 2048-byte clusters, that is 1 + 3.
    const int n = (first > 0 ? 1 : 0) + static_cast<int>((cnt - first + MCLBYTES - 1) / MCLBYTES);
    auto* iov = static_cast<struct iovec*>(kmem_alloc(static_cast<size_t>(n) * sizeof(struct iovec), KM_SLEEPOK));
    int i = 0;
    uint32_t todo = cnt;
    struct mbuf* m = mb;
    if (first > 0) {
        iov[i].iov_base = mtod(m, char*) + m->m_len;
        iov[i++].iov_len = first;
        m->m_len += static_cast<int>(first);
        todo -= first;
    }
    while (todo > 0) {
        struct mbuf* n2 = m_get(MBUF_WAIT, MT_DATA);
        m_clget(n2, MBUF_WAIT);
        // M_EXT shows that the cluster was really attached; without it the length set next would
        // overrun the small mbuf. The test on i guards the end of iov.
        if ((n2->m_flags & M_EXT) == 0 || i == n) panic("nfsrv_read iov");
        // Lengths are set before the read, as if it will be filled completely. After a short read
        // the caller trims *left bytes from the end of the chain.
        n2->m_len = static_cast<int>(todo < MCLBYTES ? todo : MCLBYTES);
        iov[i].iov_base = mtod(n2, void*);
        iov[i++].iov_len = static_cast<size_t>(n2->m_len);
        todo -= static_cast<uint32_t>(n2->m_len);
        m->m_next = n2;
        m = n2;
    }
    struct uio uio = {};
    uio.uio_iov = iov;
    uio.uio_iovcnt = n;
    uio.uio_offset = static_cast<off_t>(off);
    uio.uio_resid = cnt;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    const int error = VOP_READ(vp, &uio, IO_NODELOCKED, cred);
    kmem_free(iov, static_cast<size_t>(n) * sizeof(struct iovec));
    *left = uio.uio_resid;
    return error;
}

// The arguments and checks of READ; 0 with the vnode locked and its
// attributes in *va, or a handler result already final (*done).
struct read_call {
    uint64_t off = 0;
    uint32_t cnt = 0;
    struct vnode* vp = nullptr;
    struct vattr va;
    // The result of the last VOP_GETATTR into va. It starts at 1 so that an error before any
    // attributes were fetched does not send va.
    int getret = 1;
};

int read_open(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq,
              struct read_call* rc, bool* done) {
    const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
    struct nfsm_parse pc = {nd->nd_md, nd->nd_dpos};
    struct nfsrv_fh fh;
    *done = true;
    int error = lead_fh(nd, slp, mrq, &pc, v3, &fh);
    // A negative result means the handle was decoded and the call goes on.
    if (error >= 0) return error;
    uint32_t* tl;
    if (nfsm_dissect(&pc, (v3 ? 3 : 2) * NFSX_UNSIGNED, &tl)) return drop_call(nd, EBADRPC);
    rc->off = v3 ? fxdr_hyper(tl) : fxdr_unsigned(tl[0]);
    rc->cnt = fxdr_unsigned(tl[v3 ? 2 : 1]);
    const uint32_t limit = transfer_limit(v3, nd->nd_nam2 != nullptr);
    // An oversized count is shortened, not refused; the reply's length tells the client how much
    // it got.
    if (rc->cnt > limit) rc->cnt = limit;
    int rdonly = 0;
    error = request_vnode(nd, slp, &fh, &rc->vp, &rdonly);
    if (error == 0) {
        error = regular_file_check(rc->vp, v3);
        // A file that may be executed may be read: clients load programs
        // through READ.
        if (error == 0 && nfsrv_access(rc->vp, VREAD, nd->nd_cr, rdonly, l, 1) != 0)
            error = nfsrv_access(rc->vp, VEXEC, nd->nd_cr, rdonly, l, 1);
        // Fetched even when a check has failed, because a version 3 error reply can carry the
        // attributes. The earlier error takes precedence over one from here.
        rc->getret = VOP_GETATTR(rc->vp, &rc->va, nd->nd_cr);
        if (error == 0) error = rc->getret;
        if (error != 0) {
            vput(rc->vp);
            rc->vp = nullptr;
        }
    }
    if (error != 0) {
        read_error(nd, slp, error, rc->getret, &rc->va, mrq);
        return drop_call(nd, 0);
    }
    *done = false;
    return 0;
}

}  // namespace

extern "C" int nfsrv_read(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
    struct read_call rc;
    bool done = false;
    int error = read_open(nd, slp, l, mrq, &rc, &done);
    if (done) return error;
    const uint64_t size = rc.va.va_size;
    // Clips the read to the file's end without adding to the offset, which could overflow. With
    // size 10001, off 8192 and a count of 8192, cnt is 1809; at or past the end it is 0 and no
    // data is read.
    const uint32_t cnt = rc.off >= size ? 0 : static_cast<uint32_t>(size - rc.off < rc.cnt ? size - rc.off : rc.cnt);

    struct nfsm_build bc;
    nd->nd_repstat = 0;
    (void)nfs_rephead(NFSX_POSTOPATTR(v3) + 3 * NFSX_UNSIGNED + static_cast<int>(cnt), nd, slp, 0, 0, nullptr, mrq,
                      &bc.mb, &bc.bpos);
    // Space for the results is reserved before the data so that it precedes it in the chain, and
    // is filled in through tl once the final length and attributes are known.
    uint32_t* tl = nfsm_build(&bc, v3 ? NFSX_V3POSTOPATTR + 3 * NFSX_UNSIGNED : NFSX_V2FATTR + NFSX_UNSIGNED);
    m_freem(nd->nd_mrep);
    nd->nd_mrep = nullptr;

    size_t left = 0;
    if (cnt > 0) {
        error = nfsd_use_loan ? read_loan(rc.vp, slp, rc.off, cnt, bc.mb) : kLoanCopy;
        if (error == kLoanCopy) error = read_copy(rc.vp, nd->nd_cr, rc.off, cnt, bc.mb, &left);
        if (error == 0) {
            // The read may have changed the access time, so the attributes are fetched again while
            // the vnode is still locked.
            rc.getret = VOP_GETATTR(rc.vp, &rc.va, nd->nd_cr);
            if (rc.getret != 0) error = rc.getret;
        }
        // The reply already begun says success, so it is thrown away and an error reply built in
        // its place. The request was freed above, hence the plain return.
        if (error != 0) {
            m_freem(*mrq);
            vput(rc.vp);
            read_error(nd, slp, error, rc.getret, &rc.va, mrq);
            return 0;
        }
    }
    vput(rc.vp);
    const uint32_t done_len = cnt - static_cast<uint32_t>(left);
    // Drops the bytes the file did not give and pads the data to four bytes: a length of 1809 gets
    // 3 zero bytes.
    if (left > 0 || (done_len & 3) != 0)
        nfs_zeropad(*mrq, static_cast<int>(left), static_cast<int>(nfsm_rndup(done_len) - done_len));
    // Version 3 wants an attributes-follow flag, the attributes, the count, the end-of-file flag
    // and the data length; version 2 has the attributes and the length. The final store of the
    // length serves both.
    if (v3) {
        *tl++ = nfs_true;
        nfsm_srvfattr(nd, &rc.va, tl);
        tl += NFSX_V3FATTR / NFSX_UNSIGNED;
        *tl++ = txdr_unsigned(done_len);
        *tl++ = rc.off + done_len >= size ? nfs_true : nfs_false;
    } else {
        nfsm_srvfattr(nd, &rc.va, tl);
        tl += NFSX_V2FATTR / NFSX_UNSIGNED;
    }
    *tl = txdr_unsigned(done_len);
    return 0;
}

namespace {

// The write once its arguments are decoded: the checks, then the data.
int write_data(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct nfsrv_fh* fh,
               const struct write_args& a, int ndata, struct mbuf** mrq) {
    const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
    struct vnode* vp = nullptr;
    struct vattr bfor, aft;
    int bfor_ret = 1, aft_ret = 1;
    int rdonly = 0;
    int error = request_vnode(nd, slp, fh, &vp, &rdonly);
    if (error == 0) {
        // Must come before the write: version 3 clients compare these attributes with their cached
        // ones to see whether someone else changed the file.
        if (v3) bfor_ret = VOP_GETATTR(vp, &bfor, nd->nd_cr);
        error = write_check(vp, v3, nd->nd_cr, rdonly, l);
    }
    // Taken before VOP_WRITE, so it marks refusal by the checks alone. A write that fails later
    // still reports the attributes after it, since it may have changed the file.
    const bool checked_out = vp != nullptr && error != 0;
    // A write of length 0 passes the same checks and returns attributes, but does not reach
    // VOP_WRITE.
    if (error == 0 && a.len > 0) {
        uint64_t total = 0;
        struct iovec* iov = data_iov(nd->nd_mrep, ndata, &total);
        struct uio uio = {};
        uio.uio_iov = iov;
        uio.uio_iovcnt = ndata;
        uio.uio_offset = static_cast<off_t>(a.off);
        uio.uio_resid = static_cast<size_t>(total);
        uio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&uio);
        error = VOP_WRITE(vp, &uio, write_ioflag(a.stable), nd->nd_cr);
        nfsstats.srvvop_writes++;
        free_iov(iov, ndata);
    }
    if (vp != nullptr) {
        // A refused write answers with the attributes from before it only.
        if (!checked_out) aft_ret = VOP_GETATTR(vp, &aft, nd->nd_cr);
        vput(vp);
        if (error == 0) error = aft_ret;
    }
    const int committed = a.stable == NFSV3WRITE_UNSTABLE ? NFSV3WRITE_UNSTABLE : NFSV3WRITE_FILESYNC;
    write_reply(nd, slp, error, bfor_ret, &bfor, aft_ret, &aft, a.len, committed, mrq);
    // The iovec pointed into the request's mbufs, so they are released after the write has
    // finished.
    return drop_call(nd, 0);
}

}  // namespace

extern "C" int nfsrv_write(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
    struct nfsm_parse pc = {nd->nd_md, nd->nd_dpos};
    struct nfsrv_fh fh;
    const int done = lead_fh(nd, slp, mrq, &pc, v3, &fh);
    if (done >= 0) return done;
    struct write_args a;
    if (decode_write(&pc, v3, &a) != 0) return drop_call(nd, EBADRPC);
    uint64_t have = 0;
    const int ndata = trim_data(nd->nd_mrep, &pc, a.len, &have);
    // Too long a write, or one whose message holds fewer bytes than it claims, is answered with
    // EIO before the vnode is looked up, hence without attributes.
    if (a.len > kMaxWrite || have < a.len) {
        write_reply(nd, slp, EIO, 1, nullptr, 1, nullptr, 0, 0, mrq);
        return drop_call(nd, 0);
    }
    return write_data(nd, slp, l, &fh, a, ndata, mrq);
}

extern "C" int nfsrv_commit(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp*, struct mbuf** mrq) {
    struct nfsm_parse pc = {nd->nd_md, nd->nd_dpos};
    struct nfsrv_fh fh;
    int error = lead_fh(nd, slp, mrq, &pc, true, &fh);
    if (error >= 0) return error;
    uint32_t* tl;
    if (nfsm_dissect(&pc, 3 * NFSX_UNSIGNED, &tl)) return drop_call(nd, EBADRPC);
    const uint64_t off = fxdr_hyper(tl);
    const uint32_t cnt = fxdr_unsigned(tl[2]);
    struct vnode* vp = nullptr;
    struct vattr bfor, aft;
    int bfor_ret = 1, aft_ret = 1;
    int rdonly = 0;
    error = request_vnode(nd, slp, &fh, &vp, &rdonly);
    if (error == 0) {
        bfor_ret = VOP_GETATTR(vp, &bfor, nd->nd_cr);
        // Without attributes the vnode's own size is used, and a negative one counts as 0.
        const uint64_t size =
            bfor_ret == 0 ? bfor.va_size : static_cast<uint64_t>(vp->v_size < 0 ? 0 : vp->v_size);
        // A count of 0 means up to the end of the file. With size 10000 and off 4096, a count of
        // 4096 gives end 8192, and 8192 is cut to 10000; a sum that wraps around is also replaced
        // by the size.
        uint64_t end = cnt == 0 ? size : off + cnt;
        if (end < off || end > size) end = size;
        // At or past the end there is nothing to flush and the call succeeds. Otherwise end is
        // greater than off, so the range is never empty.
        if (off < size)
            error = VOP_FSYNC(vp, nd->nd_cr, FSYNC_WAIT, static_cast<int64_t>(off), static_cast<int64_t>(end));
        // Unlike in write_data, a failure here does not change the result; the attributes are
        // optional in this reply.
        aft_ret = VOP_GETATTR(vp, &aft, nd->nd_cr);
        vput(vp);
    }
    struct nfsm_build bc;
    nd->nd_repstat = error;
    (void)nfs_rephead(NFSX_V3WCCDATA + NFSX_V3WRITEVERF, nd, slp, error, 0, nullptr, mrq, &bc.mb, &bc.bpos);
    if (body_follows(error)) nfsm_srvwcc(nd, bfor_ret, &bfor, aft_ret, &aft, &bc.mb, &bc.bpos);
    // The verifier belongs to the success reply alone; an error ends after the before and after
    // attributes.
    if (error == 0) put_writeverf(&bc);
    return drop_call(nd, 0);
}
