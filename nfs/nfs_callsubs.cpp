// The reply conventions every client call follows, and the settable-
// attribute encodings of SETATTR and the creating calls.

#include "nfs/nfs_callsubs.h"

#include "nfs/nfs_request.h"
#include "nfs/nfsnode.h"
#include "nfs/xdr_subs.h"
#include "sys/stat.h"
#include "sys/time.h"

namespace {

template <class A, class B>
bool same_time(const A& a, const B& b) {
    // Both halves must agree, so a difference of one nanosecond already counts as a change.
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The pre-operation part of weak-cache-consistency data.
struct preop {
    bool present;
    struct timespec mtime;
    struct timespec ctime;
};

// When the part is absent, both times are left untouched, so callers must test present before
// using them.
[[nodiscard]] int get_preop(struct nfsm_parse* pc, struct preop* pre) {
    uint32_t* tl = nullptr;
    int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    if (error != 0) return error;
    pre->present = *tl != nfs_false;
    if (!pre->present) return 0;
    error = nfsm_dissect(pc, 6 * NFSX_UNSIGNED, &tl);  // size, mtime, ctime
    if (error != 0) return error;
    // Words 0 and 1 hold the 64-bit size, which is dissected to move the cursor past it but not
    // used.
    fxdr_nfsv3time(tl + 2, &pre->mtime);
    fxdr_nfsv3time(tl + 4, &pre->ctime);
    return 0;
}

// A time of sattr3: not changed, the server's clock, or the client's value.
void v3_settime(struct nfsm_build* bc, const struct vattr_timespec& t) {
    // Tested first so that an unset time is never compared with the clock. A time in the current
    // second goes out as one word, and its nanoseconds are not sent.
    if (t.tv_sec == VNOVAL) {
        *nfsm_build(bc, NFSX_UNSIGNED) = txdr_unsigned(NFSV3SATTRTIME_DONTCHANGE);
    } else if (t.tv_sec == time_second) {
        *nfsm_build(bc, NFSX_UNSIGNED) = txdr_unsigned(NFSV3SATTRTIME_TOSERVER);
    } else {
        uint32_t* tl = nfsm_build(bc, 3 * NFSX_UNSIGNED);
        tl[0] = txdr_unsigned(NFSV3SATTRTIME_TOCLIENT);
        txdr_nfsv3time(&t, tl + 1);
    }
}

// An optional 32-bit field of sattr3.
void v3_setword(struct nfsm_build* bc, bool set, uint32_t value) {
    // An absent field still takes its one false word; the server decodes by position.
    if (!set) {
        *nfsm_build(bc, NFSX_UNSIGNED) = nfs_false;
        return;
    }
    uint32_t* tl = nfsm_build(bc, 2 * NFSX_UNSIGNED);
    tl[0] = nfs_true;
    tl[1] = txdr_unsigned(value);
}

// The time words of sattr: seconds, microseconds (all ones for "no value").
void v2_settimes(uint32_t* tl, const struct vattr* va) {
    // Fills four words that the caller has already reserved.
    txdr_nfsv2time(&va->va_atime, tl);
    txdr_nfsv2time(&va->va_mtime, tl + 2);
}

}  // namespace

struct mbuf* nfsm_reqhead(struct nfs_node* np, int procid, int hint, struct nfsm_build* bc) {
    // procid indexes the counters directly, so it must be a valid procedure number.
    nfsstats.rpccnt[procid]++;
    bc->mb = nfsm_reqh(np, procid, hint, &bc->bpos);
    return bc->mb;
}

int nfsm_request(struct nfs_node* np, struct mbuf* mreq, int procid, struct lwp* l, kauth_cred_t cred,
                 struct nfsm_call* c) {
    // Cleared first, so that a plain failure leaves a null reply for callers such as make_call to
    // test.
    c->mrep = nullptr;
    c->rexmit = 0;
    struct mbuf* mrep = nullptr;
    int error = nfs_request(np, mreq, procid, l, cred, &mrep, &c->pc.md, &c->pc.dpos, &c->rexmit);
    if (error == 0) {
        c->mrep = mrep;
    } else if (static_cast<uint32_t>(error) & NFSERR_RETERR) {
        c->mrep = mrep;
        // A marked EEXIST thus comes back as plain EEXIST with c->mrep set: the caller must still
        // parse and free the reply.
        error = static_cast<int>(static_cast<uint32_t>(error) & ~NFSERR_RETERR);
    }
    return error;
}

int nfsm_postop_attr(struct vnode** vpp, struct nfsm_parse* pc, int* attrflag, int flags) {
    *attrflag = 0;
    uint32_t* tl = nullptr;
    int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    if (error != 0) return error;
    // Absent attributes are not an error, so 0 alone does not mean that anything was loaded; check
    // *attrflag.
    if (*tl == nfs_false) return 0;
    error = nfsm_loadattrcache(vpp, &pc->md, &pc->dpos, nullptr, flags);
    if (error == 0) *attrflag = 1;
    return error;
}

int nfsm_wcc_data(struct vnode** vpp, struct nfsm_parse* pc, int* flagp, int flags, bool docheck) {
    // Read before *flagp is cleared, since the same word carries the request in and the result
    // out.
    const bool checkmode = *flagp == NFSV3_WCCCHK;
    *flagp = 0;
    struct preop pre{};
    int error = get_preop(pc, &pre);
    if (error != 0) return error;
    // The node's recorded times as they were before this reply: the
    // attribute load below may move them.
    struct nfs_node* np = VTONFS(*vpp);
    const bool mtime_match = pre.present && same_time(pre.mtime, np->n_mtime);
    // Only whole seconds are compared here, unlike the directory's name-cache time below.
    const bool renew_ctime = pre.present && np->n_ctime == pre.ctime.tv_sec;
    const bool renew_nctime = pre.present && (*vpp)->v_type == VDIR && same_time(np->n_nctime, pre.ctime);

    int attrflag = 0;
    error = nfsm_postop_attr(vpp, pc, &attrflag, flags);
    if (error != 0 || !attrflag) return error;
    // The load may have replaced *vpp, so the node is fetched again.
    np = VTONFS(*vpp);
    if (!pre.present) {
        *flagp = checkmode ? 0 : 1;
        return 0;
    }
    // Times the server did not advance cannot tell whose change this was.
    if (nfs_check_wccdata(np, &pre.ctime, &pre.mtime, docheck) != 0) {
        *flagp = checkmode ? 0 : 1;
        return 0;
    }
    const struct vattr_timespec& ct = np->n_vattr->va_ctime;
    // With n_ctime 100, a pre-operation ctime of 100 and a new one of 105, 105 is recorded. Had
    // the pre-operation ctime been 103, someone else changed the file in between and 100 stays, so
    // that change can still be noticed.
    if (renew_ctime) np->n_ctime = ct.tv_sec;
    if (renew_nctime) {
        np->n_nctime.tv_sec = ct.tv_sec;
        np->n_nctime.tv_nsec = ct.tv_nsec;
    }
    *flagp = checkmode ? mtime_match : 1;
    return 0;
}

void nfsm_v3attrbuild(struct nfsm_build* bc, const struct vattr* va, bool full) {
    // The calls below follow the wire order: mode, uid, gid, size, atime, mtime. Each one emits at
    // least one word, even when nothing is set.
    v3_setword(bc, va->va_mode != static_cast<uint32_t>(VNOVAL), va->va_mode);
    v3_setword(bc, full && va->va_uid != static_cast<uint32_t>(VNOVAL), va->va_uid);
    v3_setword(bc, full && va->va_gid != static_cast<uint32_t>(VNOVAL), va->va_gid);
    // The size is 64 bits wide, so v3_setword cannot carry it: one flag word and two value words.
    if (full && va->va_size != static_cast<uint64_t>(VNOVAL)) {
        uint32_t* tl = nfsm_build(bc, 3 * NFSX_UNSIGNED);
        tl[0] = nfs_true;
        txdr_hyper(va->va_size, tl + 1);
    } else {
        *nfsm_build(bc, NFSX_UNSIGNED) = nfs_false;
    }
    v3_settime(bc, va->va_atime);
    v3_settime(bc, va->va_mtime);
}

uint32_t nfs_vttoif(enum vtype type) {
    switch (type) {
    case VREG: return S_IFREG;
    case VDIR: return S_IFDIR;
    case VBLK: return S_IFBLK;
    case VCHR: return S_IFCHR;
    case VLNK: return S_IFLNK;
    case VSOCK: return S_IFSOCK;
    case VFIFO: return S_IFIFO;
    default: return 0;
    }
}

namespace {

// Version 2 has no FIFO type: a FIFO travels as a character device.
uint32_t v2_mode(enum vtype type, uint32_t mode) {
    // The mask drops any type bits already in mode. A FIFO with mode 0644 goes out as 020644;
    // nfs_mknodrpc supplies 0xffffffff as its size word, where a device would have its number.
    return (type == VFIFO ? S_IFCHR : nfs_vttoif(type)) | (mode & 07777);
}

}  // namespace

void nfsm_v2sattr_create(struct nfsm_build* bc, const struct vattr* va, enum vtype type, uint32_t size) {
    uint32_t* tl = nfsm_build(bc, NFSX_V2SATTR);
    tl[0] = txdr_unsigned(v2_mode(type, va->va_mode));
    // Owner and group are sent as "no value", whatever va holds.
    tl[1] = nfs_xdrneg1;
    tl[2] = nfs_xdrneg1;
    // The size word depends on the call: 0 from CREATE, the device number from MKNOD, all ones
    // from MKDIR and SYMLINK.
    tl[3] = txdr_unsigned(size);
    v2_settimes(tl + 4, va);
}

void nfsm_v2sattr_set(struct nfsm_build* bc, const struct vattr* va, enum vtype type) {
    uint32_t* tl = nfsm_build(bc, NFSX_V2SATTR);
    // An unset mode needs its own test, because v2_mode would mask it down to 07777 and add type
    // bits.
    tl[0] = va->va_mode == static_cast<uint32_t>(VNOVAL) ? nfs_xdrneg1 : txdr_unsigned(v2_mode(type, va->va_mode));
    // Owner, group and size need no such test: VNOVAL is all ones, which is also this protocol's
    // "no value", and it stays so when the size is cut to 32 bits.
    tl[1] = txdr_unsigned(va->va_uid);
    tl[2] = txdr_unsigned(va->va_gid);
    tl[3] = txdr_unsigned(static_cast<uint32_t>(va->va_size));
    v2_settimes(tl + 4, va);
}
