// The System V control calls of releases 1.4 and 5.0, and the 5.0 layout
// of kern.ipc.sysvipc_info.  Each handler copies in, converts, calls the
// native engine and converts back; nothing is kept between calls.

#include "compat/common/sysv_ipc_compat.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Widens without sign extension: 0xfffff000 becomes 0x00000000fffff000, not an address with its
// high half set.
void* user_ptr(uint32_t word) { return reinterpret_cast<void*>(static_cast<uintptr_t>(word)); }

// An old record's time: sign-extended in, its low 32 bits out.
int64_t time_in(int32_t t) { return t; }
// 2147483648 goes out as -2147483648, and time_in would bring it back as that negative number.
// Values that fit 32 bits signed survive the round trip.
int32_t time_out(int64_t t) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t))); }

// The old semaphore call body, shared by both releases: Rec is the old
// set record, with its converters.
template <typename Rec, void (*In)(const Rec*, struct semid_ds*), void (*Out)(const struct semid_ds*, Rec*)>
int old_semctl(struct lwp* l, int semid, int semnum, int cmd, const uint32_t* uarg, register_t* retval) {
    // The caller's 4-byte argument union. For IPC_SET, IPC_STAT, GETALL and SETALL it is a user
    // address, for SETVAL the value itself.
    uint32_t word = 0;
    struct semid_ds ds = {};
    int val = 0;
    void* v = nullptr;
    int error = 0;
    // Just the commands that use the union read it. For the others uarg may be null or stale, and
    // touching it could fail a valid request with EFAULT.
    switch (cmd) {
    case IPC_SET:
    case IPC_STAT:
    case GETALL:
    case SETVAL:
    case SETALL:
        if ((error = copyin(uarg, &word, sizeof word)) != 0) return error;
        break;
    default:
        break;
    }
    switch (cmd) {
    case IPC_SET: {
        Rec old;
        if ((error = copyin(user_ptr(word), &old, sizeof old)) != 0) return error;
        // The engine never sees the old layout: it gets the widened kernel copy through v.
        In(&old, &ds);
        v = &ds;
        break;
    }
    case IPC_STAT:
        // Here ds is an output. The engine fills it, and the conversion waits until the call has
        // succeeded.
        v = &ds;
        break;
    case GETALL:
    case SETALL:
        // The value array needs no conversion, so v stays a user address. In the other cases that
        // set v it is a kernel address, and the engine can tell the two apart only by cmd.
        v = user_ptr(word);
        break;
    case SETVAL:
        // The bits are read as signed, so 0xffffffff reaches the engine as -1 rather than as a
        // large positive value.
        val = static_cast<int32_t>(word);
        v = &val;
        break;
    default:
        break;
    }
    error = semctl1(l, semid, semnum, cmd, v, retval);
    // IPC_STAT alone has a record to return. Leaving early on an error keeps the caller's buffer
    // untouched.
    if (error != 0 || cmd != IPC_STAT) return error;
    Rec old;
    // Out clears the whole record before filling it, so old needs no initializer.
    Out(&ds, &old);
    // Uses the address fetched at the start; the union is not read a second time, so a change made
    // to it meanwhile has no effect.
    return copyout(&old, user_ptr(word), sizeof old);
}

// The message-queue and shared-memory bodies: a record in for set, out
// after a successful status, none for the other commands.
template <typename Rec, typename Native, void (*In)(const Rec*, Native*), void (*Out)(const Native*, Rec*),
          int (*Ctl)(struct lwp*, int, int, Native*)>
int old_ctl(struct lwp* l, int id, int cmd, Rec* ubuf) {
    // Zeroed so that a native member without an old counterpart has a defined value.
    Native ds = {};
    if (cmd == IPC_SET) {
        Rec old;
        if (const int error = copyin(ubuf, &old, sizeof old); error != 0) return error;
        In(&old, &ds);
    }
    const bool rec = cmd == IPC_SET || cmd == IPC_STAT;
    // The engine gets a record for set and status and null for anything else, such as IPC_RMID, so
    // ubuf is not touched for those commands.
    if (const int error = Ctl(l, id, cmd, rec ? &ds : nullptr); error != 0) return error;
    if (cmd != IPC_STAT) return 0;
    Rec old;
    Out(&ds, &old);
    return copyout(&old, ubuf, sizeof old);
}

// Gives msgctl1 the exact function type that the Ctl template parameter demands; shmctl1 is passed
// to old_ctl directly.
int msgctl_engine(struct lwp* l, int id, int cmd, struct msqid_ds* ds) { return msgctl1(l, id, cmd, ds); }

// ---- kern.ipc.sysvipc_info in the 5.0 layout.  The current export fills
// a kernel buffer under each facility's own lock (the message entries
// under msgmutex); the entries are then narrowed in place, front to back,
// each read whole before its smaller old form is written.

uint32_t get32(const uint8_t* p) {
    // Assembles little-endian bytes one at a time, so p needs no alignment: 78 56 34 12 gives
    // 0x12345678. Each byte is widened before its shift, which keeps the top one out of the sign
    // bit of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }

// Describes one facility for sysctl_kern_sysvipc50. The header has the same size in both layouts,
// so only the entries after it move.
struct info_kind {
    size_t header;
    size_t currec;
    size_t oldrec;
    // Returns the bytes written and stores the full size through the last argument; a null buffer
    // with length 0 asks for the size alone.
    size_t (*fill)(void*, size_t, size_t*);
    // The two pointers may overlap, and for the first entry they are equal, so an implementation
    // must read all it needs before it writes.
    void (*narrow)(const uint8_t* cur, uint8_t* old);
};

void narrow_msg(const uint8_t* c, uint8_t* o) {
    // The permission part sits at the start of both forms. It goes through a local because the
    // memset below may clear the source.
    uint8_t perm[SYSVIPC_PERM_RECSIZE];
    memcpy(perm, c, sizeof perm);
    const uint64_t qnum = get64(c + 32), qbytes = get64(c + 40), cbytes = get64(c + 48);
    const uint32_t lspid = get32(c + 56), lrpid = get32(c + 60);
    // Each time takes 8 bytes in the current entry and 4 in the old one. Reading 4 little-endian
    // bytes picks the low half, hence steps of 8 here and of 4 when writing.
    const uint32_t stime = get32(c + 64), rtime = get32(c + 72), ctime = get32(c + 80);
    memset(o, 0, SYSVIPC50_MSG_RECSIZE);
    memcpy(o, perm, sizeof perm);
    // The old form puts cbytes first, while the current one starts with qnum, so these three
    // values change places and a block copy would mislabel them.
    sysvipc_put64(o + 32, cbytes);
    sysvipc_put64(o + 40, qnum);
    sysvipc_put64(o + 48, qbytes);
    sysvipc_put32(o + 56, lspid);
    sysvipc_put32(o + 60, lrpid);
    sysvipc_put32(o + 64, stime);
    sysvipc_put32(o + 68, rtime);
    sysvipc_put32(o + 72, ctime);
}

void narrow_sem(const uint8_t* c, uint8_t* o) {
    uint8_t perm[SYSVIPC_PERM_RECSIZE];
    memcpy(perm, c, sizeof perm);
    // A 16-bit count; the bytes between it and the first time at offset 40 are left zero by the
    // memset.
    const uint16_t nsems = static_cast<uint16_t>(c[32] | c[33] << 8);
    const uint32_t otime = get32(c + 40), ctime = get32(c + 48);
    memset(o, 0, SYSVIPC50_SEM_RECSIZE);
    memcpy(o, perm, sizeof perm);
    sysvipc_put16(o + 32, nsems);
    sysvipc_put32(o + 40, otime);
    sysvipc_put32(o + 44, ctime);
}

void narrow_shm(const uint8_t* c, uint8_t* o) {
    uint8_t perm[SYSVIPC_PERM_RECSIZE];
    memcpy(perm, c, sizeof perm);
    const uint64_t segsz = get64(c + 32);
    const uint32_t lpid = get32(c + 40), cpid = get32(c + 44);
    const uint32_t atime = get32(c + 48), dtime = get32(c + 56), ctime = get32(c + 64);
    // The attach count moves from offset 72 to 60, because the three times before it shrink by 4
    // bytes each.
    const uint32_t nattch = get32(c + 72);
    memset(o, 0, SYSVIPC50_SHM_RECSIZE);
    memcpy(o, perm, sizeof perm);
    sysvipc_put64(o + 32, segsz);
    sysvipc_put32(o + 40, lpid);
    sysvipc_put32(o + 44, cpid);
    sysvipc_put32(o + 48, atime);
    sysvipc_put32(o + 52, dtime);
    sysvipc_put32(o + 56, ctime);
    sysvipc_put32(o + 60, nattch);
}

const info_kind* info_kind_of(int name) {
    // The order must follow the numbering of the KERN_SYSVIPC50 names, message, semaphore, shared
    // memory, since the index is the distance from the first one.
    static const info_kind kinds[] = {
        {SYSVIPC_MSG_HDRSIZE, SYSVIPC_MSG_RECSIZE, SYSVIPC50_MSG_RECSIZE, sysvipc_export_msg, narrow_msg},
        {SYSVIPC_SEM_HDRSIZE, SYSVIPC_SEM_RECSIZE, SYSVIPC50_SEM_RECSIZE, sysvipc_export_sem, narrow_sem},
        {SYSVIPC_SHM_HDRSIZE, SYSVIPC_SHM_RECSIZE, SYSVIPC50_SHM_RECSIZE, sysvipc_export_shm, narrow_shm},
    };
    // Checked before the subtraction below, so a name outside the range never indexes the table.
    if (name < KERN_SYSVIPC50_MSG_INFO || name > KERN_SYSVIPC50_SHM_INFO) return nullptr;
    return &kinds[name - KERN_SYSVIPC50_MSG_INFO];
}

}  // namespace

extern "C" {

// ---- Converters.

void ipc_perm14_to_native(const struct ipc_perm14* o, struct ipc_perm* p) {
    p->uid = o->uid;
    p->gid = o->gid;
    p->cuid = o->cuid;
    p->cgid = o->cgid;
    p->mode = o->mode;
    p->seq = o->seq;
    // Set by hand because this converter, unlike those for whole records, does not clear its
    // output first.
    p->_pad = 0;
    p->key = o->key;
}

void native_to_ipc_perm14(const struct ipc_perm* p, struct ipc_perm14* o) {
    *o = {};
    // Identifiers keep their low 16 bits: 70000 goes out as 4464.
    o->cuid = static_cast<uint16_t>(p->cuid);
    o->cgid = static_cast<uint16_t>(p->cgid);
    o->uid = static_cast<uint16_t>(p->uid);
    o->gid = static_cast<uint16_t>(p->gid);
    o->mode = static_cast<uint16_t>(p->mode);
    o->seq = p->seq;
    o->key = p->key;
}

void semid_ds14_to_native(const struct semid_ds14* o, struct semid_ds* s) {
    *s = {};
    // The nested permission record is filled after the clear above; in the opposite order it would
    // be wiped.
    ipc_perm14_to_native(&o->sem_perm, &s->sem_perm);
    s->sem_nsems = o->sem_nsems;
    s->sem_otime = time_in(o->sem_otime);
    s->sem_ctime = time_in(o->sem_ctime);
}

void native_to_semid_ds14(const struct semid_ds* s, struct semid_ds14* o) {
    *o = {};
    native_to_ipc_perm14(&s->sem_perm, &o->sem_perm);
    o->sem_nsems = s->sem_nsems;
    o->sem_otime = time_out(s->sem_otime);
    o->sem_ctime = time_out(s->sem_ctime);
}

void msqid_ds14_to_native(const struct msqid_ds14* o, struct msqid_ds* m) {
    *m = {};
    ipc_perm14_to_native(&o->msg_perm, &m->msg_perm);
    m->msg_qnum = o->msg_qnum;
    m->msg_qbytes = o->msg_qbytes;
    m->msg_lspid = o->msg_lspid;
    m->msg_lrpid = o->msg_lrpid;
    m->msg_stime = time_in(o->msg_stime);
    m->msg_rtime = time_in(o->msg_rtime);
    m->msg_ctime = time_in(o->msg_ctime);
}

void native_to_msqid_ds14(const struct msqid_ds* m, struct msqid_ds14* o) {
    *o = {};
    native_to_ipc_perm14(&m->msg_perm, &o->msg_perm);
    o->msg_qnum = m->msg_qnum;
    o->msg_qbytes = m->msg_qbytes;
    o->msg_lspid = m->msg_lspid;
    o->msg_lrpid = m->msg_lrpid;
    o->msg_stime = time_out(m->msg_stime);
    o->msg_rtime = time_out(m->msg_rtime);
    o->msg_ctime = time_out(m->msg_ctime);
}

void shmid_ds14_to_native(const struct shmid_ds14* o, struct shmid_ds* s) {
    *s = {};
    ipc_perm14_to_native(&o->shm_perm, &s->shm_perm);
    // The step through uint32_t stops sign extension: an old size with bits 0x80000000 becomes
    // 2147483648, not a huge 64-bit number.
    s->shm_segsz = static_cast<uint32_t>(o->shm_segsz);
    s->shm_lpid = o->shm_lpid;
    s->shm_cpid = o->shm_cpid;
    // The attach count, by contrast, is sign-extended first, so an old -1 becomes 0xffffffff.
    s->shm_nattch = static_cast<uint32_t>(static_cast<int32_t>(o->shm_nattch));
    s->shm_atime = time_in(o->shm_atime);
    s->shm_dtime = time_in(o->shm_dtime);
    s->shm_ctime = time_in(o->shm_ctime);
}

void native_to_shmid_ds14(const struct shmid_ds* s, struct shmid_ds14* o) {
    *o = {};
    native_to_ipc_perm14(&s->shm_perm, &o->shm_perm);
    // A 3 GiB segment (3221225472) shows as -1073741824 in the signed field; the inward converter
    // restores the original size.
    o->shm_segsz = static_cast<int32_t>(s->shm_segsz);
    o->shm_lpid = s->shm_lpid;
    o->shm_cpid = s->shm_cpid;
    // Keeps the low 16 bits, read as signed: 40000 attaches appear as -25536.
    o->shm_nattch = static_cast<int16_t>(static_cast<uint16_t>(s->shm_nattch));
    o->shm_atime = time_out(s->shm_atime);
    o->shm_dtime = time_out(s->shm_dtime);
    o->shm_ctime = time_out(s->shm_ctime);
}

void semid_ds50_to_native(const struct semid_ds50* o, struct semid_ds* s) {
    *s = {};
    s->sem_perm = o->sem_perm;
    // The 5.0 record embeds the native permission type, so the assignment also brought in the
    // caller's padding; it is cleared before the engine sees it.
    s->sem_perm._pad = 0;
    s->sem_nsems = o->sem_nsems;
    s->sem_otime = time_in(o->sem_otime);
    s->sem_ctime = time_in(o->sem_ctime);
}

void native_to_semid_ds50(const struct semid_ds* s, struct semid_ds50* o) {
    *o = {};
    o->sem_perm = s->sem_perm;
    // The same assignment outward would carry the kernel's padding to the user, so it is zeroed
    // here.
    o->sem_perm._pad = 0;
    o->sem_nsems = s->sem_nsems;
    o->sem_otime = time_out(s->sem_otime);
    o->sem_ctime = time_out(s->sem_ctime);
}

void msqid_ds50_to_native(const struct msqid_ds50* o, struct msqid_ds* m) {
    *m = {};
    m->msg_perm = o->msg_perm;
    m->msg_perm._pad = 0;
    m->msg_qnum = o->msg_qnum;
    m->msg_qbytes = o->msg_qbytes;
    m->msg_lspid = o->msg_lspid;
    m->msg_lrpid = o->msg_lrpid;
    m->msg_stime = time_in(o->msg_stime);
    m->msg_rtime = time_in(o->msg_rtime);
    m->msg_ctime = time_in(o->msg_ctime);
}

void native_to_msqid_ds50(const struct msqid_ds* m, struct msqid_ds50* o) {
    *o = {};
    o->msg_perm = m->msg_perm;
    o->msg_perm._pad = 0;
    o->msg_qnum = m->msg_qnum;
    o->msg_qbytes = m->msg_qbytes;
    o->msg_lspid = m->msg_lspid;
    o->msg_lrpid = m->msg_lrpid;
    o->msg_stime = time_out(m->msg_stime);
    o->msg_rtime = time_out(m->msg_rtime);
    o->msg_ctime = time_out(m->msg_ctime);
}

void shmid_ds50_to_native(const struct shmid_ds50* o, struct shmid_ds* s) {
    *s = {};
    s->shm_perm = o->shm_perm;
    s->shm_perm._pad = 0;
    // No casts are needed as in the 1.4 form: the size and the attach count are assigned directly,
    // and the times alone change width.
    s->shm_segsz = o->shm_segsz;
    s->shm_lpid = o->shm_lpid;
    s->shm_cpid = o->shm_cpid;
    s->shm_nattch = o->shm_nattch;
    s->shm_atime = time_in(o->shm_atime);
    s->shm_dtime = time_in(o->shm_dtime);
    s->shm_ctime = time_in(o->shm_ctime);
}

void native_to_shmid_ds50(const struct shmid_ds* s, struct shmid_ds50* o) {
    *o = {};
    o->shm_perm = s->shm_perm;
    o->shm_perm._pad = 0;
    o->shm_segsz = s->shm_segsz;
    o->shm_lpid = s->shm_lpid;
    o->shm_cpid = s->shm_cpid;
    o->shm_nattch = s->shm_nattch;
    o->shm_atime = time_out(s->shm_atime);
    o->shm_dtime = time_out(s->shm_dtime);
    o->shm_ctime = time_out(s->shm_ctime);
}

// ---- Handlers.

int compat_14_sys___semctl(struct lwp* l, const struct compat_14_sys___semctl_args* uap, register_t* retval) {
    // Passes retval on, because semaphore commands such as GETVAL return a value through it. The
    // message and shared-memory handlers return a status only and preset it to 0.
    return old_semctl<struct semid_ds14, semid_ds14_to_native, native_to_semid_ds14>(
        l, SCARG(uap, semid), SCARG(uap, semnum), SCARG(uap, cmd), SCARG(uap, arg), retval);
}

int compat_50_sys_____semctl13(struct lwp* l, const struct compat_50_sys_____semctl13_args* uap,
                               register_t* retval) {
    return old_semctl<struct semid_ds50, semid_ds50_to_native, native_to_semid_ds50>(
        l, SCARG(uap, semid), SCARG(uap, semnum), SCARG(uap, cmd), SCARG(uap, arg), retval);
}

int compat_14_sys_msgctl(struct lwp* l, const struct compat_14_sys_msgctl_args* uap, register_t* retval) {
    *retval = 0;
    return old_ctl<struct msqid_ds14, struct msqid_ds, msqid_ds14_to_native, native_to_msqid_ds14, msgctl_engine>(
        l, SCARG(uap, msqid), SCARG(uap, cmd), SCARG(uap, buf));
}

int compat_50_sys___msgctl13(struct lwp* l, const struct compat_50_sys___msgctl13_args* uap, register_t* retval) {
    *retval = 0;
    return old_ctl<struct msqid_ds50, struct msqid_ds, msqid_ds50_to_native, native_to_msqid_ds50, msgctl_engine>(
        l, SCARG(uap, msqid), SCARG(uap, cmd), SCARG(uap, buf));
}

int compat_14_sys_shmctl(struct lwp* l, const struct compat_14_sys_shmctl_args* uap, register_t* retval) {
    *retval = 0;
    return old_ctl<struct shmid_ds14, struct shmid_ds, shmid_ds14_to_native, native_to_shmid_ds14, shmctl1>(
        l, SCARG(uap, shmid), SCARG(uap, cmd), SCARG(uap, buf));
}

int compat_50_sys___shmctl13(struct lwp* l, const struct compat_50_sys___shmctl13_args* uap, register_t* retval) {
    *retval = 0;
    return old_ctl<struct shmid_ds50, struct shmid_ds, shmid_ds50_to_native, native_to_shmid_ds50, shmctl1>(
        l, SCARG(uap, shmid), SCARG(uap, cmd), SCARG(uap, buf));
}

// ---- The information node.

int sysctl_kern_sysvipc50(SYSCTLFN_ARGS) {
    (void)newp;
    (void)newlen;
    (void)oname;
    (void)rnode;
    // Tested first because the next line reads name[namelen - 1], which would lie before the array
    // for an empty name.
    if (namelen == 0) return -4;
    const info_kind* k = info_kind_of(name[namelen - 1]);
    if (k == nullptr) return -4;
    // The length is needed both as the caller's room and as the place for the result, even when
    // just the size is asked for.
    if (oldlenp == nullptr) return EINVAL;

    // A sizing pass with no buffer; only needed matters, and it counts bytes in the current
    // layout.
    size_t needed = 0;
    (void)k->fill(nullptr, 0, &needed);
    // Turns the current byte size into an entry count, from which the old size can be worked out.
    const size_t slots = (needed - k->header) / k->currec;
    if (oldp == nullptr) {
        *oldlenp = k->header + slots * k->oldrec;
        // A size request succeeds with the length of the old layout, so the caller does not
        // allocate for the larger current entries.
        return 0;
    }
    // If not even the header fits, the call succeeds with a length of 0 and copies nothing.
    if (*oldlenp < k->header) {
        *oldlenp = 0;
        return 0;
    }
    // Only as many entries as the caller has room for are asked of the
    // export: the allocation is bounded by the table, not by the caller.
    size_t want = (*oldlenp - k->header) / k->oldrec;
    if (want > slots) want = slots;
    // Sized for the current entries, although the caller's room was measured in old ones, because
    // the fill writes the larger form first.
    const size_t len = k->header + want * k->currec;
    auto* buf = static_cast<uint8_t*>(kmem_zalloc(len, KM_NONBLOCK));
    // A KM_NONBLOCK allocation may fail instead of sleeping; oldlenp is left as it was.
    if (buf == nullptr) return ENOMEM;
    // The table may have shrunk since the size was taken: the fill says
    // how many entries it wrote.
    const size_t filled = k->fill(buf, len, &needed);
    // The comparison guards the unsigned subtraction, which would wrap to a huge count if less
    // than a header had been written.
    const size_t n = filled < k->header ? 0 : (filled - k->header) / k->currec;
    // Front to back is required: old entry i ends at or before the start of current entry i + 1,
    // so a write never reaches an entry still to be read. Going backwards, writing entry 1 could
    // destroy part of entry 0.
    for (size_t i = 0; i < n; i++) k->narrow(buf + k->header + i * k->currec, buf + k->header + i * k->oldrec);
    const size_t out = filled < k->header ? 0 : k->header + n * k->oldrec;
    const int error = sysctl_copyout(l, buf, oldp, out);
    // Freed on both outcomes and with the allocated len, not the smaller out, since kmem_free
    // needs the original size.
    kmem_free(buf, len);
    // The caller learns the new length only when the data has reached it.
    if (error == 0) *oldlenp = out;
    return error;
}

}  // extern "C"
