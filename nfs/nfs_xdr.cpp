// XDR over mbuf chains: the slow paths of the message cursors (split or
// misaligned data, long strings, file data to and from a uio) and the
// server's attribute and weak-cache-consistency encoders.
#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsnode.h"
#include "nfs/xdr_subs.h"
#include "sys/mbuf.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"


// Reading starts from a cursor of mbuf and position: inline dissects fall through to nfsm_disct
// when data is split or misaligned, and it rearranges the chain so that the piece can be read as
// words in place. Writing appends at the last mbuf and keeps the position at the end of its data,
// moving both to a fresh mbuf when room runs out. Strings, handles and file data are padded to
// whole words with zeros. The attribute encoders fill fixed word records that have been reserved
// in one contiguous piece. The cursor is the only state carried between calls, so calls must
// follow the order of the fields in the message.
const uint32_t nfs_vttoif_tab[9] = {0, S_IFREG, S_IFDIR, S_IFBLK, S_IFCHR, S_IFLNK, S_IFSOCK, S_IFIFO, S_IFMT};

namespace {

template <class T>
constexpr T min(T a, T b) {
    return a < b ? a : b;
}
template <class T>
constexpr T max(T a, T b) {
    return a > b ? a : b;
}

}  // namespace

// ---- Parsing.

namespace {

char* m_end(struct mbuf* m) { return mtod(m, char*) + m->m_len; }

bool aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// The inline storage of an mbuf: where an internal mbuf's data may start.
char* m_inline_start(struct mbuf* m) { return (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat; }

// Copies the left bytes at cp into fresh mbufs linked behind m, clusters
// while at least MINCLSIZE remain; returns the first.  May sleep.
struct mbuf* disct_copyout(struct mbuf* m, const char* cp, int left) {
    // left must be above zero: with nothing to copy the result is null, which disct_external would
    // then dereference. nfsm_disct ensures this by first skipping empty mbufs.
    struct mbuf* tail = m;
    struct mbuf* first = nullptr;
    struct mbuf* rest = m->m_next;
    while (left > 0) {
        struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
        if (left >= MINCLSIZE) m_clget(n, MBUF_WAIT);
        n->m_len = 0;
        int xfer = min(left, M_TRAILINGSPACE(n));
        libkern::memcpy(mtod(n, char*), cp, static_cast<size_t>(xfer));
        n->m_len = xfer;
        cp += xfer;
        left -= xfer;
        tail->m_next = n;
        tail = n;
        if (first == nullptr) first = n;
    }
    // The old successors go back behind the copies, so the byte order of the chain is unchanged.
    tail->m_next = rest;
    return first;
}

// Fills m's trailing space from the mbufs after it, in order.
void disct_pullup(struct mbuf* m) {
    // Takes as much as fits, not just what the caller asked for. With 100 bytes of room and
    // followers of 40 and 80, it takes 40 and then 60, leaving 20. Drained mbufs stay linked with
    // length 0, which is why the code walking the chain must step over empty ones.
    for (struct mbuf* n = m->m_next; n != nullptr; n = n->m_next) {
        int room = M_TRAILINGSPACE(m);
        if (room == 0) return;
        int xfer = min(room, n->m_len);
        libkern::memcpy(m_end(m), mtod(n, char*), static_cast<size_t>(xfer));
        m->m_len += xfer;
        n->m_data += xfer;
        n->m_len -= xfer;
    }
}

// The data at cp (left bytes to the end of m) sits in external storage:
// make room where n bytes can be gathered and return where they start;
// *mp becomes the mbuf holding them.
char* disct_external(struct mbuf** mp, struct mbuf* prev, char* cp, int left, int n) {
    struct mbuf* m = *mp;
    // prev is set only when the cursor has just stepped into m, so its data is all consumed and
    // the gathered bytes may follow it directly. The end of prev must be aligned because it
    // becomes the address handed out.
    if (prev != nullptr && M_TRAILINGSPACE(prev) >= n && aligned(m_end(prev))) {
        *mp = prev;
        return m_end(prev);
    }
    // No usable room in prev: an empty mbuf goes between prev and m, and disct_pullup then fills
    // it from m. A packet header moves along with the front position.
    if (prev != nullptr) {
        struct mbuf* n2 = m_get(MBUF_WAIT, MT_DATA);
        if (m->m_flags & M_PKTHDR) m_move_pkthdr(n2, m);
        n2->m_len = 0;
        n2->m_next = m;
        prev->m_next = n2;
        m->m_data = cp;
        m->m_len = left;
        *mp = n2;
        return mtod(n2, char*);
    }
    // The cursor was already inside m, so m is cut back to its consumed bytes and the unread tail
    // moves to fresh mbufs. Pointers handed out earlier into m stay valid.
    m->m_len = static_cast<int>(cp - mtod(m, char*));
    *mp = disct_copyout(m, cp, left);
    return mtod(*mp, char*);
}

}  // namespace

// First steps over exhausted mbufs, then picks a place where the piece can start aligned, then
// pulls later data in behind it. If the chain ends while stepping, the cursor is left untouched.
int nfsm_disct(struct mbuf** mdp, char** dposp, int n, int left, char** out) {
    struct mbuf* m = *mdp;
    struct mbuf* prev = nullptr;
    char* cp = *dposp;
    while (left == 0) {
        prev = m;
        m = m->m_next;
        if (m == nullptr) return EBADRPC;
        cp = mtod(m, char*);
        left = m->m_len;
        // After a step the next mbuf may already hold the whole piece aligned, and then nothing is
        // copied.
        if (left >= n && aligned(cp)) {
            *out = cp;
            *mdp = m;
            *dposp = cp + n;
            return 0;
        }
    }
    char* p;
    if (m->m_flags & M_EXT) {
        p = disct_external(&m, prev, cp, left, n);
    } else {
        p = m_inline_start(m);
        // Sliding the unread bytes to the front aligns them and frees the most trailing room, but
        // overwrites consumed bytes. Values from earlier dissects of this mbuf must have been read
        // by now. The ranges can overlap, hence memmove.
        libkern::memmove(p, cp, static_cast<size_t>(left));
        m->m_data = p;
        m->m_len = left;
    }
    disct_pullup(m);
    *mdp = m;
    *dposp = p + n;
    *out = p;
    // Falls short when the chain ran out or n exceeds what the chosen mbuf can hold. The cursor
    // has been moved even then, so parsing cannot resume after this error.
    return m_end(m) - p < n ? EBADRPC : 0;
}

int nfs_adv(struct mbuf** mdp, char** dposp, int n, int left) {
    struct mbuf* m = *mdp;
    // With n 10, left 4 and followers of 3 and 20 bytes, n drops to 6 and then 3, and the cursor
    // lands 3 bytes into the last. The loop must run at least once, since the final position is
    // counted from the start of an mbuf's data and not from the old cursor.
    while (left < n) {
        n -= left;
        m = m->m_next;
        if (m == nullptr) return EBADRPC;
        left = m->m_len;
    }
    *mdp = m;
    *dposp = mtod(m, char*) + n;
    return 0;
}

int nfsm_mbuftouio(struct mbuf** mdp, struct uio* uiop, int n, char** dposp) {
    struct mbuf* m = *mdp;
    char* cp = *dposp;
    int len = static_cast<int>(m_end(m) - cp);
    // XDR pads to a multiple of four: 5 bytes of data carry 3 of padding, which are skipped and
    // never reach the uio.
    int pad = static_cast<int>(nfsm_rndup(static_cast<uint32_t>(n))) - n;
    while (n > 0) {
        if (uiop->uio_iovcnt <= 0 || uiop->uio_resid == 0) return EFBIG;
        while (len == 0) {
            m = m->m_next;
            if (m == nullptr) return EBADRPC;
            cp = mtod(m, char*);
            len = m->m_len;
        }
        size_t want = static_cast<size_t>(min(len, n));
        // Progress is measured by the drop in uio_resid, since one uiomove may take less than
        // asked. A call that moves nothing ends the loop with EFBIG instead of spinning.
        size_t before = uiop->uio_resid;
        int error = uiomove(cp, want, uiop);
        if (error) return error;
        int moved = static_cast<int>(before - uiop->uio_resid);
        if (moved == 0) return EFBIG;
        cp += moved;
        len -= moved;
        n -= moved;
    }
    *mdp = m;
    *dposp = cp;
    if (pad == 0) return 0;
    if (len >= pad) {
        *dposp += pad;
        return 0;
    }
    // The padding continues in a later mbuf; len is below pad here, as nfs_adv requires.
    return nfs_adv(mdp, dposp, pad, len);
}

int nfsm_strsiz(struct nfsm_parse* pc, uint32_t max, uint32_t* lenp) {
    uint32_t* tl;
    int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    if (error) return error;
    uint32_t len = fxdr_unsigned(*tl);
    // The comparison is unsigned, so a length word of 0xffffffff is refused and not taken as
    // negative. The cursor is already past the word on this error.
    if (len > max) return EBADRPC;
    *lenp = len;
    return 0;
}

int nfsm_getfh(struct nfsm_parse* pc, int v3, uint8_t** fhp, int* fhsizep) {
    int size = NFSX_V2FH;
    if (v3) {
        uint32_t len;
        int error = nfsm_strsiz(pc, NFSX_V3FHMAX, &len);
        if (error) return error;
        if (len == 0) return EBADRPC;
        size = static_cast<int>(len);
    }
    // The cursor moves by the padded size while the caller gets the real one: a 30-byte handle
    // consumes 32 bytes and reports 30.
    int error = nfsm_dissect(pc, static_cast<int>(nfsm_rndup(static_cast<uint32_t>(size))), fhp);
    if (error) return error;
    *fhsizep = size;
    return 0;
}

// ---- Building.

void* nfsm_build_slow(struct nfsm_build* bc, int n) {
    // The piece must be contiguous and a plain mbuf holds at most MLEN bytes. Longer data has to
    // go through the routines that split it.
    if (n > MLEN) panic("build > MLEN");
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    bc->mb->m_next = m;
    bc->mb = m;
    bc->bpos = mtod(m, char*);
    // The fresh mbuf has the room, so this takes the inline path and does not come back here.
    return nfsm_build<char>(bc, n);
}

struct mbuf* nfsm_reqh(struct nfs_node*, int, int hint, char** bposp) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    if (hint >= MINCLSIZE) m_clget(m, MBUF_WAIT);
    m->m_len = 0;
    *bposp = mtod(m, char*);
    return m;
}

int nfsm_strtom(struct nfsm_build* bc, const char* s, uint32_t n, uint32_t max) {
    if (n > max) return ENAMETOOLONG;
    int r = static_cast<int>(nfsm_rndup(n));
    if (r + NFSX_UNSIGNED > nfsm_trailing(bc->mb))
        return nfsm_strtmbuf(&bc->mb, &bc->bpos, s, static_cast<long>(n));
    uint32_t* tl = nfsm_build(bc, r + NFSX_UNSIGNED);
    // The last word is cleared before the copy so that the padding is zero. For n 5, r is 8: word
    // 2 is cleared, word 0 gets the length, and the string covers word 1 and one byte of word 2.
    // The length must be stored after the clearing, because for an empty string both are word 0.
    tl[r / NFSX_UNSIGNED] = 0;
    tl[0] = txdr_unsigned(n);
    libkern::memcpy(tl + 1, s, n);
    return 0;
}

namespace {

// A fresh mbuf linked behind *mbp, made the build mbuf.  May sleep.
struct mbuf* build_append(struct mbuf** mbp, bool cluster) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    if (cluster) m_clget(m, MBUF_WAIT);
    m->m_len = 0;
    (*mbp)->m_next = m;
    *mbp = m;
    return m;
}

}  // namespace

namespace {

// Appends xfer of the remaining siz string bytes at p; the last piece is
// zero-padded to whole words.
int strt_piece(char* p, const char* cp, long xfer, long siz) {
    // A piece that is not the last gets no padding, so the caller must pass a multiple of four
    // here.
    if (xfer < siz) {
        libkern::memcpy(p, cp, static_cast<size_t>(xfer));
        return static_cast<int>(xfer);
    }
    int padded = static_cast<int>(nfsm_rndup(static_cast<uint32_t>(xfer)));
    // An empty piece has no last word; without the test the store would hit the word before p.
    if (padded > 0) reinterpret_cast<uint32_t*>(p)[padded / NFSX_UNSIGNED - 1] = 0;
    libkern::memcpy(p, cp, static_cast<size_t>(xfer));
    return padded;
}

}  // namespace

// Whole words only: build mbufs keep their data in multiples of four, so
// every piece but the last is a multiple of four long.
int nfsm_strtmbuf(struct mbuf** mbp, char** bposp, const char* cp, long len) {
    struct mbuf* m = *mbp;
    bool counted = false;
    long siz = len;
    // Room is rounded down to whole words, so rounding up the last piece cannot overrun it. With
    // 12 bytes of room and a 20-byte string, the length word and 8 bytes go here and the other 12
    // into a new mbuf.
    int room = M_TRAILINGSPACE(m) & ~3;
    if (room >= NFSX_UNSIGNED) {
        *reinterpret_cast<uint32_t*>(m_end(m)) = txdr_unsigned(static_cast<uint32_t>(len));
        m->m_len += NFSX_UNSIGNED;
        counted = true;
        long xfer = min<long>(room - NFSX_UNSIGNED, siz);
        m->m_len += strt_piece(m_end(m), cp, xfer, siz);
        cp += xfer;
        siz -= xfer;
    }
    // The second condition covers an empty string whose length word did not fit: one more mbuf is
    // still needed for it.
    while (siz > 0 || !counted) {
        m = build_append(&m, siz + NFSX_UNSIGNED > MLEN);
        int space = M_TRAILINGSPACE(m) & ~3;
        if (!counted) {
            *mtod(m, uint32_t*) = txdr_unsigned(static_cast<uint32_t>(len));
            m->m_len = NFSX_UNSIGNED;
            space -= NFSX_UNSIGNED;
            counted = true;
        }
        long xfer = min<long>(space, siz);
        m->m_len += strt_piece(m_end(m), cp, xfer, siz);
        cp += xfer;
        siz -= xfer;
    }
    *mbp = m;
    *bposp = m_end(m);
    return 0;
}

// A failed copy-in leaves zeros, never old mbuf contents, in the message,
// and its error is returned: the caller must not send it.
int nfsm_uiotombuf(struct uio* uiop, struct mbuf** mbp, int n, char** bposp) {
    // Decided once from the total, so later mbufs of a long transfer are clusters even for a short
    // tail.
    bool cluster = n > MLEN;
    int pad = static_cast<int>(nfsm_rndup(static_cast<uint32_t>(n))) - n;
    struct mbuf* m = *mbp;
    int error = 0;
    while (n > 0) {
        if (uiop->uio_iovcnt <= 0) panic("nfsm_uiotombuf: uio too short");
        struct iovec* iov = uiop->uio_iov;
        // Used-up segments are dropped only when more data is wanted, so the uio may come back
        // with an empty segment in front.
        if (iov->iov_len == 0) {
            uiop->uio_iov++;
            uiop->uio_iovcnt--;
            continue;
        }
        if (M_TRAILINGSPACE(m) == 0) m = build_append(&m, cluster);
        // The segment length is capped before the cast to int, which a very long segment would
        // otherwise turn negative.
        int xfer = min(min(n, M_TRAILINGSPACE(m)), static_cast<int>(min<size_t>(iov->iov_len, 0x7fffffff)));
        int e = copyin_vmspace(uiop->uio_vmspace, iov->iov_base, m_end(m), static_cast<size_t>(xfer));
        if (e) {
            libkern::memset(m_end(m), 0, static_cast<size_t>(xfer));
            // The first error is kept and the loop carries on, so the chain still gets all n bytes
            // and agrees with a length already encoded.
            if (error == 0) error = e;
        }
        m->m_len += xfer;
        iov->iov_base = static_cast<char*>(iov->iov_base) + xfer;
        iov->iov_len -= static_cast<size_t>(xfer);
        uiop->uio_offset += xfer;
        uiop->uio_resid -= static_cast<size_t>(xfer);
        n -= xfer;
    }
    if (pad > 0) {
        // The padding is kept in one piece: if the last mbuf cannot take all of it, it goes into a
        // new one.
        if (M_TRAILINGSPACE(m) < pad) m = build_append(&m, false);
        libkern::memset(m_end(m), 0, static_cast<size_t>(pad));
        m->m_len += pad;
    }
    *mbp = m;
    *bposp = m_end(m);
    return error;
}

void nfs_zeropad(struct mbuf* mp, int n, int pad) {
    int count = 0;
    struct mbuf* m = mp;
    for (;; m = m->m_next) {
        count += m->m_len;
        if (m->m_next == nullptr) break;
    }
    // When the last mbuf alone can give up n bytes, no mbuf needs freeing.
    if (m->m_len >= n) {
        m->m_len -= n;
    } else {
        // Now count is what to keep. For mbufs of 100, 50 and 4 bytes with n 10, that is 144: the
        // walk passes the first, cuts the second to 44 and frees the third. Removing more than the
        // chain holds leaves an empty first mbuf.
        count = max(count - n, 0);
        for (m = mp; m->m_len < count; m = m->m_next) count -= m->m_len;
        m->m_len = count;
        m_freem(m->m_next);
        m->m_next = nullptr;
    }
    if (pad <= 0) return;
    if (M_TRAILINGSPACE(m) < pad) m = build_append(&m, false);
    libkern::memset(m_end(m), 0, static_cast<size_t>(pad));
    m->m_len += pad;
}

void nfsm_fhbytes(struct nfsm_build* bc, const void* fh, int fhlen, int v3) {
    if (!v3) {
        uint32_t* tl = nfsm_build(bc, NFSX_V2FH);
        // Version 2 handles have a fixed size, so a shorter one is filled up with zeros.
        libkern::memset(tl, 0, NFSX_V2FH);
        libkern::memcpy(tl, fh, static_cast<size_t>(min(fhlen, NFSX_V2FH)));
        return;
    }
    (void)nfsm_strtom(bc, static_cast<const char*>(fh), static_cast<uint32_t>(fhlen), NFSX_V3FHMAX);
}

void nfsm_fhtom(struct nfsm_build* bc, struct vnode* vp, int v3) {
    struct nfs_node* np = VTONFS(vp);
    nfsm_fhbytes(bc, np->n_fhp, np->n_fhsize, v3);
}

// ---- Server attribute encoders.

namespace {

// Fills 21 words at fp, which must already be reserved; 64-bit values and times take two words
// each.
void srvfattr_v3(const struct vattr* vap, uint32_t* fp) {
    fp[0] = txdr_unsigned(nfsv3_type[vap->va_type]);
    fp[1] = txdr_unsigned(vap->va_mode & 07777);
    fp[2] = txdr_unsigned(vap->va_nlink);
    fp[3] = txdr_unsigned(vap->va_uid);
    fp[4] = txdr_unsigned(vap->va_gid);
    txdr_hyper(vap->va_size, fp + 5);
    txdr_hyper(vap->va_bytes, fp + 7);
    uint32_t rdev = static_cast<uint32_t>(vap->va_rdev);
    // The major number is bits 8 to 19; the minor joins the low 8 bits with the top 12. For
    // 0x00301205 the major is 0x12 and the minor 0x305.
    fp[9] = txdr_unsigned((rdev & 0x000fff00u) >> 8);
    fp[10] = txdr_unsigned((rdev & 0xffu) + ((rdev & 0xfff00000u) >> 12));
    // The file system id is 64 bits wide on the wire; its high word is sent as zero.
    fp[11] = 0;
    fp[12] = txdr_unsigned(static_cast<uint32_t>(vap->va_fsid));
    txdr_hyper(vap->va_fileid, fp + 13);
    txdr_nfsv3time(&vap->va_atime, fp + 15);
    txdr_nfsv3time(&vap->va_mtime, fp + 17);
    txdr_nfsv3time(&vap->va_ctime, fp + 19);
}

// Version 2 has no FIFO type: a FIFO goes as a character device with
// device number all ones.
void srvfattr_v2(const struct vattr* vap, uint32_t* fp) {
    bool fifo = vap->va_type == VFIFO;
    // Version 2 repeats the file type in the mode word, so the table's type bits are merged in
    // below. va_type indexes the table unchecked and must be 0 to 8.
    uint32_t ifmt = fifo ? S_IFCHR : nfs_vttoif_tab[vap->va_type];
    fp[0] = txdr_unsigned(nfsv2_type[vap->va_type]);
    fp[1] = txdr_unsigned((vap->va_mode & 07777) | ifmt);
    fp[2] = txdr_unsigned(vap->va_nlink);
    fp[3] = txdr_unsigned(vap->va_uid);
    fp[4] = txdr_unsigned(vap->va_gid);
    fp[5] = txdr_unsigned(static_cast<uint32_t>(vap->va_size));
    fp[6] = txdr_unsigned(static_cast<uint32_t>(vap->va_blocksize));
    fp[7] = fifo ? 0xffffffffu : txdr_unsigned(static_cast<uint32_t>(vap->va_rdev));
    // Counted in units of NFS_FABLKSIZE, rounded down, where version 3 sends the byte count.
    fp[8] = txdr_unsigned(static_cast<uint32_t>(vap->va_bytes / NFS_FABLKSIZE));
    fp[9] = txdr_unsigned(static_cast<uint32_t>(vap->va_fsid));
    fp[10] = txdr_unsigned(static_cast<uint32_t>(vap->va_fileid));
    txdr_nfsv2time(&vap->va_atime, fp + 11);
    txdr_nfsv2time(&vap->va_mtime, fp + 13);
    txdr_nfsv2time(&vap->va_ctime, fp + 15);
}

}  // namespace

void nfsm_srvfattr(struct nfsrv_request* nd, const struct vattr* vap, uint32_t* fp) {
    if (nd->nd_flag & ND_NFSV3)
        srvfattr_v3(vap, fp);
    else
        srvfattr_v2(vap, fp);
}

void nfsm_srvpostopattr(struct nfsrv_request* nd, int error, const struct vattr* vap, struct mbuf** mbp,
                        char** bposp) {
    // Works on a local cursor that is written back at the end, since building may move on to a new
    // mbuf.
    struct nfsm_build bc = {*mbp, *bposp};
    if (error) {
        *nfsm_build(&bc, NFSX_UNSIGNED) = nfs_false;
    } else {
        // The flag and the attributes are reserved together, so the encoder can index one
        // contiguous record. vap is read only on this path.
        uint32_t* tl = nfsm_build(&bc, NFSX_V3POSTOPATTR);
        *tl++ = nfs_true;
        nfsm_srvfattr(nd, vap, tl);
    }
    *mbp = bc.mb;
    *bposp = bc.bpos;
}

void nfsm_srvwcc(struct nfsrv_request* nd, int before_error, const struct vattr* before, int after_error,
                 const struct vattr* after, struct mbuf** mbp, char** bposp) {
    struct nfsm_build bc = {*mbp, *bposp};
    if (before_error) {
        *nfsm_build(&bc, NFSX_UNSIGNED) = nfs_false;
    } else {
        // Seven words: the flag, the size in two, then the modify and change times in two each.
        uint32_t* tl = nfsm_build(&bc, NFSX_V3PREOPATTR);
        *tl++ = nfs_true;
        txdr_hyper(before->va_size, tl);
        txdr_nfsv3time(&before->va_mtime, tl + 2);
        txdr_nfsv3time(&before->va_ctime, tl + 4);
    }
    // The attributes after the operation must directly follow those from before it, so the same
    // local cursor is passed on. Each half has its own error, and either may be absent without the
    // other.
    nfsm_srvpostopattr(nd, after_error, after, &bc.mb, &bc.bpos);
    *mbp = bc.mb;
    *bposp = bc.bpos;
}
