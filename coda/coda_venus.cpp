// The marshalling of every upcall: one zeroed message buffer per call,
// large enough for the request and the reply, filled, sent through
// coda_call, unpacked on success and freed.

#include "coda/coda_venus.h"

#include "coda/coda_psdev.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vattr.h"

namespace {

// The message buffer of one upcall; zeroed, so padding and whatever venus
// leaves unwritten hold no stale kernel memory.
class upcall_buf {
public:
    // The size is the larger of the two, since the reply is written over the request in the same
    // memory. With in 120 and cap 64 the buffer is 120 bytes; with in 40 and cap 64 it is 64. Once
    // the call has been made, a pointer to the request's fields reads reply bytes, so what is
    // needed from the request must be used before.
    upcall_buf(size_t in, size_t cap) : size_(in > cap ? in : cap) {
        p_ = static_cast<char*>(kmem_zalloc(size_, KM_SLEEPOK));
    }
    // kmem_free needs the size that was allocated, which is why size_ is kept. The destructor runs
    // on each return path, so the routines below can leave early after an error without leaking
    // the buffer.
    ~upcall_buf() { kmem_free(p_, size_); }
    // The buffer has one owner; a copy would free p_ twice.
    upcall_buf(const upcall_buf&) = delete;
    upcall_buf& operator=(const upcall_buf&) = delete;

    template <class T>
    T* as() {
        // There is no check here that T fits. Each caller sizes the buffer for the types it views
        // it as, for the request and for the reply alike.
        return reinterpret_cast<T*>(p_);
    }
    char* bytes() { return p_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    char* p_;
};

// Writes the opcode and the caller's ids; header fields not set here keep the zeros of the fresh
// buffer. A null process leaves both ids at -1, and a process without a group still gives its pid.
void fill_hdr(struct coda_in_hdr* ih, uint32_t opcode, kauth_cred_t cred, struct proc* p) {
    ih->opcode = opcode;
    ih->pid = -1;
    ih->pgid = -1;
    if (p != nullptr) {
        ih->pid = p->p_pid;
        if (p->p_pgrp != nullptr) ih->pgid = p->p_pgrp->pg_id;
    }
    // The credential is tested before kauth_cred_geteuid is called, so a missing one, or the
    // KAUTH_CRED_NONE marker, is sent as the all-ones uid instead of being looked into.
    ih->uid = cred == nullptr || cred == KAUTH_CRED_NONE ? 0xFFFFFFFFu : kauth_cred_geteuid(cred);
}

// A null thread gives a null process, which fill_hdr turns into ids of -1.
struct proc* proc_of(struct lwp* l) { return l != nullptr ? l->l_proc : nullptr; }

// The header and the fid that most requests start with.
template <class T>
T* start(upcall_buf& b, uint32_t opcode, const struct CodaFid* fid, kauth_cred_t cred, struct lwp* l) {
    // T must have members named ih and fid. Requests with two fids, and those of a header alone,
    // can't use this and call fill_hdr themselves. The returned pointer lets the caller fill the
    // remaining fields.
    T* in = b.as<T>();
    fill_hdr(&in->ih, opcode, cred, proc_of(l));
    in->fid = *fid;
    return in;
}

// A name after the fixed fields, with its NUL; off is where it starts.  The
// offset after the NUL is returned.
size_t put_name(upcall_buf& b, uint32_t* field, size_t off, const char* nm, int len) {
    *field = static_cast<uint32_t>(off);
    // The caller must have counted len + 1 bytes from off into the buffer's size; nothing is
    // checked here. The offset is from the start of the message. With off 100 and len 3 the name
    // takes bytes 100 to 102, the NUL is byte 103, and 104 is returned, where a second name may
    // start.
    memcpy(b.bytes() + off, nm, static_cast<size_t>(len));
    b.bytes()[off + static_cast<size_t>(len)] = '\0';
    return off + static_cast<size_t>(len) + 1;
}

// need: the reply bytes a success must bring (the fields read from it);
// a shorter one would leave request bytes to be read as the answer.
int call(struct coda_mntrec* mdp, upcall_buf& b, size_t in, int cap, size_t need = sizeof(struct coda_out_hdr)) {
    // out carries the room for the reply into coda_call and is read afterwards as the reply's
    // length. cap must not exceed the buffer's size, because coda_call gets only the pointer and
    // can't see how large the allocation is.
    int out = cap;
    const int error = coda_call(mdp, static_cast<int>(in), &out, b.bytes());
    if (error == 0 && static_cast<size_t>(out) + 8 < need) return EINVAL;
    return error;
}

// A reply of type T, whose fields are all read.
template <class T>
int reply_call(struct coda_mntrec* mdp, upcall_buf& b, size_t in) {
    // For fixed-size replies the room offered and the size expected are both that of T, so the
    // buffer must have been made with at least sizeof(T) as its reply size.
    return call(mdp, b, in, sizeof(T), sizeof(T));
}

// A request of a header and a fid, answered by the header alone.
template <class T>
int simple_call(struct coda_mntrec* mdp, uint32_t opcode, const struct CodaFid* fid, kauth_cred_t cred,
                struct lwp* l) {
    // T supplies only the request's layout and length; the reply is a bare header, so the error
    // code is all that comes back.
    upcall_buf b(sizeof(T), sizeof(struct coda_out_hdr));
    start<T>(b, opcode, fid, cred, l);
    return call(mdp, b, sizeof(T), sizeof(struct coda_out_hdr));
}

void ts_out(const struct vattr_timespec& k, struct coda_timespec* c) {
    c->tv_sec = k.tv_sec;
    c->tv_nsec = k.tv_nsec;
}

void ts_in(const struct coda_timespec& c, struct vattr_timespec* k) {
    k->tv_sec = c.tv_sec;
    k->tv_nsec = c.tv_nsec;
}

}  // namespace

// Copies each field to its wire width and leaves out the birth time, file-system id, va_vaflags
// and va_spare. Fields that hold "no value" are sent like the others, not skipped.
void coda_vattr_from_kernel(const struct vattr* vap, struct coda_vattr* cap) {
    cap->va_type = static_cast<uint32_t>(vap->va_type);
    cap->va_mode = static_cast<uint16_t>(vap->va_mode);
    // The link count is narrowed to a signed 16-bit field. An all-ones "no value" becomes -1 here,
    // and the conversion back restores it.
    cap->va_nlink = static_cast<int16_t>(vap->va_nlink);
    cap->va_uid = vap->va_uid;
    cap->va_gid = vap->va_gid;
    cap->va_fileid = static_cast<int32_t>(vap->va_fileid);
    cap->va_size = vap->va_size;
    cap->va_blocksize = vap->va_blocksize;
    ts_out(vap->va_atime, &cap->va_atime);
    ts_out(vap->va_mtime, &cap->va_mtime);
    ts_out(vap->va_ctime, &cap->va_ctime);
    cap->va_gen = vap->va_gen;
    cap->va_flags = vap->va_flags;
    cap->va_rdev = vap->va_rdev;
    cap->va_bytes = vap->va_bytes;
    cap->va_filerev = vap->va_filerev;
}

// The file-system id, attribute flags and spare word are venus's to know,
// not to say: they read as "no value".  The birth time stays the caller's.
void coda_vattr_to_kernel(const struct coda_vattr* cap, struct vattr* vap) {
    vap->va_type = static_cast<enum vtype>(cap->va_type);
    vap->va_mode = cap->va_mode;
    // The widening goes through a signed type so that the sign is extended: a wire value of -1
    // becomes 0xFFFFFFFF, the 32-bit "no value". Going straight from 16 unsigned bits would give
    // 65535, a plausible link count.
    vap->va_nlink = static_cast<uint32_t>(static_cast<int32_t>(cap->va_nlink));
    vap->va_uid = cap->va_uid;
    vap->va_gid = cap->va_gid;
    vap->va_fsid = static_cast<uint64_t>(VNOVAL);
    // Here the sign must not be extended. A file id of 0x80000001 travels as a negative 32-bit
    // number, and the unsigned cast brings it back as 0x80000001 rather than with its upper bits
    // filled with ones.
    vap->va_fileid = static_cast<uint32_t>(cap->va_fileid);
    vap->va_size = cap->va_size;
    vap->va_blocksize = cap->va_blocksize;
    ts_in(cap->va_atime, &vap->va_atime);
    ts_in(cap->va_mtime, &vap->va_mtime);
    ts_in(cap->va_ctime, &vap->va_ctime);
    vap->va_gen = cap->va_gen;
    vap->va_flags = cap->va_flags;
    vap->va_rdev = cap->va_rdev;
    vap->va_bytes = cap->va_bytes;
    vap->va_filerev = cap->va_filerev;
    vap->va_vaflags = static_cast<uint32_t>(VNOVAL);
    vap->va_spare = VNOVAL;
}

// The request is a header alone, as the fid is what is being asked for. It is filled from the
// process passed in, with no thread involved.
int venus_root(struct coda_mntrec* mdp, kauth_cred_t cred, struct proc* p, struct CodaFid* VFid) {
    upcall_buf b(sizeof(struct coda_in_hdr), sizeof(struct coda_root_out));
    fill_hdr(b.as<struct coda_in_hdr>(), CODA_ROOT, cred, p);
    const int error = reply_call<struct coda_root_out>(mdp, b, sizeof(struct coda_in_hdr));
    if (error == 0) *VFid = b.as<struct coda_root_out>()->fid;
    return error;
}

// The open mode is translated by coda_open_flags before it is sent, and venus_close translates its
// own in the same way, so both requests carry the same form of flags for the same mode.
int venus_open(struct coda_mntrec* mdp, const struct CodaFid* fid, int flag, kauth_cred_t cred, struct lwp* l,
               uint64_t* dev, uint64_t* inode) {
    upcall_buf b(sizeof(struct coda_open_in), sizeof(struct coda_open_out));
    start<struct coda_open_in>(b, CODA_OPEN, fid, cred, l)->flags = coda_open_flags(flag);
    const int error = reply_call<struct coda_open_out>(mdp, b, sizeof(struct coda_open_in));
    if (error == 0) {
        *dev = b.as<struct coda_open_out>()->dev;
        *inode = b.as<struct coda_open_out>()->inode;
    }
    return error;
}

int venus_close(struct coda_mntrec* mdp, const struct CodaFid* fid, int flag, kauth_cred_t cred, struct lwp* l) {
    upcall_buf b(sizeof(coda_close_in), sizeof(struct coda_out_hdr));
    start<coda_close_in>(b, CODA_CLOSE, fid, cred, l)->flags = coda_open_flags(flag);
    return call(mdp, b, sizeof(coda_close_in), sizeof(struct coda_out_hdr));
}

namespace {

// The command as venus knows it: its argument-length field (bits 16-28)
// reduced by 8.
uint32_t ioctl_command(unsigned long com) {
    // Only the low 32 bits of the command are used. For 0xC0185601 the length field is 0x18, or
    // 24; it becomes 16, and the result is 0xC0105601 with the other bits unchanged.
    const uint32_t c = static_cast<uint32_t>(com);
    const uint32_t len = ((c >> 16) & 0x1fffu) - 8u;
    // The length is masked again because the subtraction is unsigned: a length of 4 wraps to
    // 0xFFFFFFFC, and without the mask its upper bits would spill into the three bits above the
    // field.
    return (c & ~(0x1fffu << 16)) | ((len & 0x1fffu) << 16);
}

// The reply's data goes back to the caller: no more than the caller can
// take, and only from inside the message buffer.
int ioctl_copyout(upcall_buf& b, const struct PioctlData* iap) {
    const auto* out = b.as<struct coda_ioctl_out>();
    // A reply larger than the caller's room is refused as a whole, not cut short.
    if (out->len > iap->out_size) return EINVAL;
    // The sum is taken in 64 bits, so an offset close to the 32-bit limit plus a length can't wrap
    // round to a small number and pass.
    if (static_cast<uint64_t>(out->data) + out->len > b.size()) return EINVAL;
    // With no data the caller's output pointer is not touched, so it need not be valid. The offset
    // has been checked by then, so an offset beyond the buffer fails even when the length is zero.
    if (out->len == 0) return 0;
    // This writes to the current address space, so it has to run in the thread that made the
    // request.
    return copyout(b.bytes() + out->data, iap->out, out->len);
}

}  // namespace

// Control runs from the size check through copyin, the upcall and ioctl_copyout, each step
// returning its own error. An error from the last step means only that the results could not be
// delivered; venus has already answered with success.
int venus_ioctl(struct coda_mntrec* mdp, const struct CodaFid* fid, unsigned long com, int flag, void* data,
                kauth_cred_t cred, struct lwp* l) {
    const auto* iap = static_cast<const struct PioctlData*>(data);
    // The input must fit after the request's fixed fields.
    if (iap->in_size > CODA_MAXMSG - sizeof(struct coda_ioctl_in) || iap->out_size > CODA_MAXMSG) return EINVAL;
    // The reply's length isn't known beforehand, so both sizes are the largest message. The input
    // bound above is taken from the same constant and so matches this allocation.
    upcall_buf b(CODA_MAXMSG, CODA_MAXMSG);
    auto* in = start<struct coda_ioctl_in>(b, CODA_IOCTL, fid, cred, l);
    in->cmd = ioctl_command(com);
    in->len = iap->in_size;
    // Unlike open and close, the mode is sent as it is, without coda_open_flags.
    in->rwflag = flag;
    // An offset from the start of the message, not a pointer: the input follows directly after the
    // fixed fields.
    in->data = sizeof(struct coda_ioctl_in);
    if (iap->in_size > 0) {
        const int error = copyin(iap->in, b.bytes() + sizeof(struct coda_ioctl_in), iap->in_size);
        // Nothing has been sent yet, so a bad input pointer fails without venus hearing of the
        // request.
        if (error) return error;
    }
    const size_t in_len = sizeof(struct coda_ioctl_in) + iap->in_size;
    // The size asked for covers just the fixed part of the reply. The data after it varies in
    // length and is judged by ioctl_copyout from the reply's own len and data.
    const int error = call(mdp, b, in_len, CODA_MAXMSG, sizeof(struct coda_ioctl_out));
    if (error) return error;
    return ioctl_copyout(b, iap);
}

int venus_getattr(struct coda_mntrec* mdp, const struct CodaFid* fid, kauth_cred_t cred, struct lwp* l,
                  struct vattr* vap) {
    upcall_buf b(sizeof(struct coda_getattr_in), sizeof(struct coda_getattr_out));
    start<struct coda_getattr_in>(b, CODA_GETATTR, fid, cred, l);
    const int error = reply_call<struct coda_getattr_out>(mdp, b, sizeof(struct coda_getattr_in));
    if (error == 0) coda_vattr_to_kernel(&b.as<struct coda_getattr_out>()->attr, vap);
    return error;
}

int venus_setattr(struct coda_mntrec* mdp, const struct CodaFid* fid, const struct vattr* vap, kauth_cred_t cred,
                  struct lwp* l) {
    upcall_buf b(sizeof(struct coda_setattr_in), sizeof(struct coda_out_hdr));
    // start must run first, since it returns the request whose attr is filled. The attributes are
    // converted straight into the message, with no copy in between.
    coda_vattr_from_kernel(vap, &start<struct coda_setattr_in>(b, CODA_SETATTR, fid, cred, l)->attr);
    return call(mdp, b, sizeof(struct coda_setattr_in), sizeof(struct coda_out_hdr));
}

int venus_access(struct coda_mntrec* mdp, const struct CodaFid* fid, int mode, kauth_cred_t cred,
                 struct lwp* l) {
    upcall_buf b(sizeof(struct coda_access_in), sizeof(struct coda_out_hdr));
    start<struct coda_access_in>(b, CODA_ACCESS, fid, cred, l)->flags = mode;
    return call(mdp, b, sizeof(struct coda_access_in), sizeof(struct coda_out_hdr));
}

namespace {

// The text venus names must lie in the reply's data area.
int readlink_check(const struct coda_readlink_out* out) {
    // Both values come from the reply, so they are widened to 64 bits before any arithmetic; their
    // sum can't overflow and slip under the limit below.
    const int64_t count = out->count;
    const int64_t off = out->data;
    // An empty link is refused as well, so the caller of venus_readlink gets at least one byte on
    // success.
    if (count < 1 || count > CODA_MAXREADLINK) {
        coda_printf("venus_readlink: bad count %d\n", static_cast<int>(out->count));
        return EINVAL;
    }
    // A lower offset, negative ones included, would point into the reply's fixed fields and hand
    // them out as link text.
    if (off < static_cast<int64_t>(sizeof(struct coda_readlink_out))) {
        coda_printf("venus_readlink: data pointer %lld too low\n", static_cast<long long>(off));
        return EINVAL;
    }
    // Text that ends exactly at the capacity is accepted; one byte more is not.
    if (off + count > CODA_READLINK_CAPACITY) {
        coda_printf("venus_readlink: data pointer %lld too high\n", static_cast<long long>(off));
        return EINVAL;
    }
    return 0;
}

}  // namespace

int venus_readlink(struct coda_mntrec* mdp, const struct CodaFid* fid, kauth_cred_t cred, struct lwp* l,
                   char** str, int* len) {
    upcall_buf b(CODA_READLINK_BUFSIZE, CODA_READLINK_BUFSIZE);
    start<coda_readlink_in>(b, CODA_READLINK, fid, cred, l);
    int error = call(mdp, b, sizeof(coda_readlink_in), CODA_READLINK_CAPACITY, sizeof(struct coda_readlink_out));
    if (error) return error;
    const auto* out = b.as<struct coda_readlink_out>();
    // This must come before the allocation and the copy, because both take count, and the copy
    // takes data, straight from the reply.
    error = readlink_check(out);
    if (error) return error;
    // The text needs memory of its own because the message buffer is freed on return. kmem_alloc
    // need not zero it, since the copy fills all count bytes. Ownership passes to the caller
    // through str.
    char* text = static_cast<char*>(kmem_alloc(static_cast<size_t>(out->count), KM_SLEEPOK));
    memcpy(text, b.bytes() + out->data, static_cast<size_t>(out->count));
    *str = text;
    *len = out->count;
    return 0;
}

int venus_fsync(struct coda_mntrec* mdp, const struct CodaFid* fid, kauth_cred_t cred, struct lwp* l) {
    return simple_call<coda_fsync_in>(mdp, CODA_FSYNC, fid, cred, l);
}

int venus_lookup(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len, kauth_cred_t cred,
                 struct lwp* l, struct CodaFid* VFid, int* vtype) {
    // The extra byte is for the NUL that put_name adds; len doesn't include it. The same total
    // sizes the buffer and is the request length given to coda_call.
    const size_t in = sizeof(struct coda_lookup_in) + static_cast<size_t>(len) + 1;
    upcall_buf b(in, sizeof(struct coda_lookup_out));
    auto* req = start<struct coda_lookup_in>(b, CODA_LOOKUP, fid, cred, l);
    req->flags = 1;
    put_name(b, &req->name, sizeof(struct coda_lookup_in), nm, len);
    const int error = reply_call<struct coda_lookup_out>(mdp, b, in);
    if (error == 0) {
        // req and out are the same address, so neither the name nor the flags can be read through
        // req any more.
        const auto* out = b.as<struct coda_lookup_out>();
        *VFid = out->fid;
        *vtype = static_cast<int>(out->vtype);
    }
    return error;
}

// va is read in full before the upcall and attr is written only after it succeeds, so both may
// point to the same record. On failure neither VFid nor attr is changed.
int venus_create(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len, int exclusive,
                 int mode, const struct vattr* va, kauth_cred_t cred, struct lwp* l, struct CodaFid* VFid,
                 struct vattr* attr) {
    const size_t in = sizeof(struct coda_create_in) + static_cast<size_t>(len) + 1;
    upcall_buf b(in, sizeof(struct coda_create_out));
    auto* req = start<struct coda_create_in>(b, CODA_CREATE, fid, cred, l);
    coda_vattr_from_kernel(va, &req->attr);
    // Any nonzero value is sent as the single flag 0x100, so the caller's own number doesn't reach
    // venus.
    req->excl = exclusive ? 0x100 : 0;
    // The shift moves the low three permission bits to the owner's place: a mode of 06 (read and
    // write) becomes 0600. It is done on an unsigned value so that a high bit shifted out is well
    // defined.
    req->mode = static_cast<int32_t>(static_cast<uint32_t>(mode) << 6);
    put_name(b, &req->name, sizeof(struct coda_create_in), nm, len);
    const int error = reply_call<struct coda_create_out>(mdp, b, in);
    if (error == 0) {
        const auto* out = b.as<struct coda_create_out>();
        *VFid = out->fid;
        coda_vattr_to_kernel(&out->attr, attr);
    }
    return error;
}

namespace {

// remove and rmdir: a directory and a name.
int name_call(struct coda_mntrec* mdp, uint32_t opcode, const struct CodaFid* fid, const char* nm, int len,
              kauth_cred_t cred, struct lwp* l) {
    // Both operations use the remove request's layout and differ only in the opcode, so rmdir's
    // request must keep the same shape.
    const size_t in = sizeof(struct coda_remove_in) + static_cast<size_t>(len) + 1;
    upcall_buf b(in, sizeof(struct coda_out_hdr));
    auto* req = start<struct coda_remove_in>(b, opcode, fid, cred, l);
    put_name(b, &req->name, sizeof(struct coda_remove_in), nm, len);
    return call(mdp, b, in, sizeof(struct coda_out_hdr));
}

}  // namespace

int venus_remove(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len, kauth_cred_t cred,
                 struct lwp* l) {
    return name_call(mdp, CODA_REMOVE, fid, nm, len, cred, l);
}

int venus_rmdir(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len, kauth_cred_t cred,
                struct lwp* l) {
    return name_call(mdp, CODA_RMDIR, fid, nm, len, cred, l);
}

int venus_link(struct coda_mntrec* mdp, const struct CodaFid* fid, const struct CodaFid* tfid, const char* nm,
               int len, kauth_cred_t cred, struct lwp* l) {
    const size_t in = sizeof(struct coda_link_in) + static_cast<size_t>(len) + 1;
    upcall_buf b(in, sizeof(struct coda_out_hdr));
    // This request names its two fids sourceFid and destFid and has no fid member, so start
    // doesn't apply and the header is filled by hand.
    auto* req = b.as<struct coda_link_in>();
    fill_hdr(&req->ih, CODA_LINK, cred, proc_of(l));
    req->sourceFid = *fid;
    req->destFid = *tfid;
    put_name(b, &req->tname, sizeof(struct coda_link_in), nm, len);
    return call(mdp, b, in, sizeof(struct coda_out_hdr));
}

int venus_rename(struct coda_mntrec* mdp, const struct CodaFid* fid, const struct CodaFid* tfid, const char* nm,
                 int len, const char* tnm, int tlen, kauth_cred_t cred, struct lwp* l) {
    // The 2 is for the two NULs. With names of 3 and 5 bytes after fixed fields of H bytes, the
    // first starts at H, the second at H + 4, and the message ends at H + 10, which is H + 3 + 5 +
    // 2.
    const size_t in = sizeof(struct coda_rename_in) + static_cast<size_t>(len) + static_cast<size_t>(tlen) + 2;
    upcall_buf b(in, sizeof(struct coda_out_hdr));
    auto* req = b.as<struct coda_rename_in>();
    fill_hdr(&req->ih, CODA_RENAME, cred, proc_of(l));
    req->sourceFid = *fid;
    req->destFid = *tfid;
    // The second name goes where the first one's NUL ends, so these two calls can't be swapped
    // without also swapping the offsets.
    const size_t next = put_name(b, &req->srcname, sizeof(struct coda_rename_in), nm, len);
    put_name(b, &req->destname, next, tnm, tlen);
    return call(mdp, b, in, sizeof(struct coda_out_hdr));
}

int venus_mkdir(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len, const struct vattr* va,
                kauth_cred_t cred, struct lwp* l, struct CodaFid* VFid, struct vattr* ova) {
    const size_t in = sizeof(struct coda_mkdir_in) + static_cast<size_t>(len) + 1;
    upcall_buf b(in, sizeof(coda_mkdir_out));
    auto* req = start<struct coda_mkdir_in>(b, CODA_MKDIR, fid, cred, l);
    // The mode travels only inside the attributes here; there is no separate mode or exclusive
    // field as in venus_create.
    coda_vattr_from_kernel(va, &req->attr);
    put_name(b, &req->name, sizeof(struct coda_mkdir_in), nm, len);
    const int error = reply_call<coda_mkdir_out>(mdp, b, in);
    if (error == 0) {
        const auto* out = b.as<coda_mkdir_out>();
        *VFid = out->fid;
        coda_vattr_to_kernel(&out->attr, ova);
    }
    return error;
}

// The link's contents go in first, as srcname, and its name second, as tname. The reply is a
// header alone, so a caller that needs the new link's fid or attributes has to ask for them
// separately.
int venus_symlink(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* lnm, int llen, const char* nm,
                  int len, const struct vattr* va, kauth_cred_t cred, struct lwp* l) {
    const size_t in = sizeof(struct coda_symlink_in) + static_cast<size_t>(llen) + static_cast<size_t>(len) + 2;
    upcall_buf b(in, sizeof(struct coda_out_hdr));
    auto* req = start<struct coda_symlink_in>(b, CODA_SYMLINK, fid, cred, l);
    coda_vattr_from_kernel(va, &req->attr);
    const size_t next = put_name(b, &req->srcname, sizeof(struct coda_symlink_in), lnm, llen);
    put_name(b, &req->tname, next, nm, len);
    return call(mdp, b, in, sizeof(struct coda_out_hdr));
}

// Like venus_root, this sends a header without a fid, so the question is about the whole mount mdp
// stands for. The figures are copied out as one structure in wire form, with no conversion to
// kernel types.
int venus_statfs(struct coda_mntrec* mdp, kauth_cred_t cred, struct lwp* l, struct coda_statfs* fsp) {
    upcall_buf b(sizeof(struct coda_in_hdr), sizeof(struct coda_statfs_out));
    fill_hdr(b.as<struct coda_in_hdr>(), CODA_STATFS, cred, proc_of(l));
    const int error = reply_call<struct coda_statfs_out>(mdp, b, sizeof(struct coda_in_hdr));
    if (error == 0) *fsp = b.as<struct coda_statfs_out>()->stat;
    return error;
}
