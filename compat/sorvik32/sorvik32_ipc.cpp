// System V IPC and POSIX semaphore calls of sorvik32 programs: the control
// calls convert their records (creator and owner ids change places, times
// are 4-aligned), the rest reach the common routines with 32-bit copy hooks.

#include "compat/sorvik32/sorvik32_ipc.h"

#include "lib/libkern/libkern.h"

#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "sys/errno.h"
#include "sys/ksem.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr int kGetAll = GETALL;
constexpr int kSetVal = SETVAL;
constexpr int kSetAll = SETALL;

const void* uptr(sorvik32_uptr_t a) { return sorvik32_ptr<const void*>(a); }
void* uptr_w(sorvik32_uptr_t a) { return sorvik32_ptr<void*>(a); }

// The kernel's time past 2038 as a program of the old layouts sees it.
int64_t low_word_extended(int64_t t) { return static_cast<int32_t>(static_cast<uint32_t>(t)); }

// ---- The per-layout conversions the control calls are generic over.
// Each record kind is one field list over its layouts: the permission
// converters differ, and a narrower old field keeps the low word.
// A macro, not a function: the old records' 64-bit fields are 4-aligned,
// which no reference may bind to.
#define PUT(to, from) ((to) = static_cast<decltype(to)>(from))

template <typename R, auto PermIn>
void sem_in(const R* o, struct semid_ds* s) {
    memset(s, 0, sizeof *s);
    PermIn(&o->sem_perm, &s->sem_perm);
    PUT(s->sem_nsems, o->sem_nsems);
    PUT(s->sem_otime, o->sem_otime);
    PUT(s->sem_ctime, o->sem_ctime);
}
template <typename R, auto PermOut>
void sem_out(const struct semid_ds* s, R* o) {
    memset(o, 0, sizeof *o);
    PermOut(&s->sem_perm, &o->sem_perm);
    PUT(o->sem_nsems, s->sem_nsems);
    PUT(o->sem_otime, s->sem_otime);
    PUT(o->sem_ctime, s->sem_ctime);
}

template <typename R>
void msg_in(const R* o, struct msqid_ds* m) {
    memset(m, 0, sizeof *m);
    sorvik32_to_ipc_perm(&o->msg_perm, &m->msg_perm);
    PUT(m->msg_qnum, o->msg_qnum);
    PUT(m->msg_qbytes, o->msg_qbytes);
    PUT(m->msg_lspid, o->msg_lspid);
    PUT(m->msg_lrpid, o->msg_lrpid);
    PUT(m->msg_stime, o->msg_stime);
    PUT(m->msg_rtime, o->msg_rtime);
    PUT(m->msg_ctime, o->msg_ctime);
}
// The current record also shows the queue's byte count.
template <typename R, bool Cbytes>
void msg_out(const struct msqid_ds* m, R* o) {
    memset(o, 0, sizeof *o);
    sorvik32_from_ipc_perm(&m->msg_perm, &o->msg_perm);
    PUT(o->msg_qnum, m->msg_qnum);
    PUT(o->msg_qbytes, m->msg_qbytes);
    PUT(o->msg_lspid, m->msg_lspid);
    PUT(o->msg_lrpid, m->msg_lrpid);
    PUT(o->msg_stime, m->msg_stime);
    PUT(o->msg_rtime, m->msg_rtime);
    PUT(o->msg_ctime, m->msg_ctime);
    if constexpr (Cbytes) PUT(o->msg_cbytes, m->_msg_cbytes);
}

template <typename R>
void shm_in(const R* o, struct shmid_ds* s) {
    memset(s, 0, sizeof *s);
    sorvik32_to_ipc_perm(&o->shm_perm, &s->shm_perm);
    PUT(s->shm_segsz, o->shm_segsz);
    PUT(s->shm_lpid, o->shm_lpid);
    PUT(s->shm_cpid, o->shm_cpid);
    PUT(s->shm_nattch, o->shm_nattch);
    PUT(s->shm_atime, o->shm_atime);
    PUT(s->shm_dtime, o->shm_dtime);
    PUT(s->shm_ctime, o->shm_ctime);
}
// Both layouts show the segment's times by their low word.
template <typename R>
void shm_out(const struct shmid_ds* s, R* o) {
    memset(o, 0, sizeof *o);
    sorvik32_from_ipc_perm(&s->shm_perm, &o->shm_perm);
    PUT(o->shm_segsz, s->shm_segsz);
    PUT(o->shm_lpid, s->shm_lpid);
    PUT(o->shm_cpid, s->shm_cpid);
    PUT(o->shm_nattch, s->shm_nattch);
    PUT(o->shm_atime, low_word_extended(s->shm_atime));
    PUT(o->shm_dtime, low_word_extended(s->shm_dtime));
    PUT(o->shm_ctime, low_word_extended(s->shm_ctime));
}

#undef PUT

template <typename R, auto In, auto Out>
struct form {
    using rec = R;
    static void in(const R* o, auto* n) { In(o, n); }
    static void out(const auto* n, R* o) { Out(n, o); }
};
using sem_cur = form<struct sorvik32_semid_ds, sorvik32_to_semid_ds, sorvik32_from_semid_ds>;
using sem_13 = form<struct sorvik32_semid_ds13, sem_in<struct sorvik32_semid_ds13, sorvik32_to_ipc_perm>,
                    sem_out<struct sorvik32_semid_ds13, sorvik32_from_ipc_perm>>;
// The 1.4 semaphore record holds 64-bit times here; its message and
// segment records are the shared ones.
using sem_14 = form<struct sorvik32_semid_ds14, sem_in<struct sorvik32_semid_ds14, ipc_perm14_to_native>,
                    sem_out<struct sorvik32_semid_ds14, native_to_ipc_perm14>>;
using msg_cur = form<struct sorvik32_msqid_ds, sorvik32_to_msqid_ds, sorvik32_from_msqid_ds>;
using msg_13 = form<struct sorvik32_msqid_ds13, msg_in<struct sorvik32_msqid_ds13>,
                    msg_out<struct sorvik32_msqid_ds13, false>>;
using msg_14 = form<struct msqid_ds14, msqid_ds14_to_native, native_to_msqid_ds14>;
using shm_cur = form<struct sorvik32_shmid_ds, sorvik32_to_shmid_ds, sorvik32_from_shmid_ds>;
using shm_13 = form<struct sorvik32_shmid_ds13, shm_in<struct sorvik32_shmid_ds13>, shm_out<struct sorvik32_shmid_ds13>>;
using shm_14 = form<struct shmid_ds14, shmid_ds14_to_native, native_to_shmid_ds14>;

template <typename F>
int semctl32(struct lwp* l, int semid, int semnum, int cmd, sorvik32_uptr_t uarg, register_t* retval) {
    uint32_t word = 0;
    struct semid_ds ds = {};
    void* v = nullptr;
    int error = 0;
    switch (cmd) {
    case IPC_SET:
    case IPC_STAT:
    case kGetAll:
    case kSetVal:
    case kSetAll:
        if ((error = copyin(uptr(uarg), &word, sizeof word)) != 0) return error;
        break;
    default:
        break;
    }
    typename F::rec rec;
    switch (cmd) {
    case IPC_SET:
        if ((error = copyin(uptr(word), &rec, sizeof rec)) != 0) return error;
        F::in(&rec, &ds);
        v = &ds;
        break;
    case IPC_STAT:
        v = &ds;
        break;
    case kGetAll:
    case kSetAll:
        v = uptr_w(word);
        break;
    case kSetVal:
        v = &word;
        break;
    default:
        break;
    }
    error = semctl1(l, semid, semnum, cmd, v, retval);
    if (error == 0 && cmd == IPC_STAT) {
        F::out(&ds, &rec);
        error = copyout(&rec, uptr_w(word), sizeof rec);
    }
    return error;
}

template <typename F>
int msgctl32(struct lwp* l, int id, int cmd, sorvik32_uptr_t ubuf) {
    struct msqid_ds ds = {};
    typename F::rec rec;
    if (cmd == IPC_SET) {
        if (int error = copyin(uptr(ubuf), &rec, sizeof rec); error != 0) return error;
        F::in(&rec, &ds);
    }
    int error = msgctl1(l, id, cmd, cmd == IPC_SET || cmd == IPC_STAT ? &ds : nullptr);
    if (error == 0 && cmd == IPC_STAT) {
        F::out(&ds, &rec);
        error = copyout(&rec, uptr_w(ubuf), sizeof rec);
    }
    return error;
}

template <typename F>
int shmctl32(struct lwp* l, int id, int cmd, sorvik32_uptr_t ubuf) {
    struct shmid_ds ds = {};
    typename F::rec rec;
    if (cmd == IPC_SET) {
        if (int error = copyin(uptr(ubuf), &rec, sizeof rec); error != 0) return error;
        F::in(&rec, &ds);
    }
    int error = shmctl1(l, id, cmd, cmd == IPC_SET || cmd == IPC_STAT ? &ds : nullptr);
    if (error == 0 && cmd == IPC_STAT) {
        F::out(&ds, &rec);
        error = copyout(&rec, uptr_w(ubuf), sizeof rec);
    }
    return error;
}

}  // namespace

extern "C" {

void sorvik32_to_ipc_perm(const struct sorvik32_ipc_perm* o, struct ipc_perm* p) {
    memset(p, 0, sizeof *p);
    p->uid = o->uid;
    p->gid = o->gid;
    p->cuid = o->cuid;
    p->cgid = o->cgid;
    p->mode = o->mode;
    p->seq = o->seq;
    p->key = o->key;
}
void sorvik32_from_ipc_perm(const struct ipc_perm* p, struct sorvik32_ipc_perm* o) {
    memset(o, 0, sizeof *o);
    o->cuid = p->cuid;
    o->cgid = p->cgid;
    o->uid = p->uid;
    o->gid = p->gid;
    o->mode = p->mode;
    o->seq = p->seq;
    o->key = p->key;
}

void sorvik32_to_semid_ds(const struct sorvik32_semid_ds* o, struct semid_ds* s) {
    sem_in<struct sorvik32_semid_ds, sorvik32_to_ipc_perm>(o, s);
}
void sorvik32_from_semid_ds(const struct semid_ds* s, struct sorvik32_semid_ds* o) {
    sem_out<struct sorvik32_semid_ds, sorvik32_from_ipc_perm>(s, o);
}
void sorvik32_to_msqid_ds(const struct sorvik32_msqid_ds* o, struct msqid_ds* m) { msg_in(o, m); }
void sorvik32_from_msqid_ds(const struct msqid_ds* m, struct sorvik32_msqid_ds* o) {
    msg_out<struct sorvik32_msqid_ds, true>(m, o);
}
void sorvik32_to_shmid_ds(const struct sorvik32_shmid_ds* o, struct shmid_ds* s) { shm_in(o, s); }
void sorvik32_from_shmid_ds(const struct shmid_ds* s, struct sorvik32_shmid_ds* o) { shm_out(s, o); }

// ---- Semaphores.
int sorvik32_____semctl50(struct lwp* l, const struct sorvik32_____semctl50_args* uap, register_t* retval) {
    return semctl32<sem_cur>(l, SCARG32(uap, semid), SCARG32(uap, semnum), SCARG32(uap, cmd), SCARG32(uap, arg),
                             retval);
}
int do_sorvik32___semctl14(struct lwp* l, int semid, int semnum, int cmd, sorvik32_uptr_t arg, register_t* retval) {
    return semctl32<sem_13>(l, semid, semnum, cmd, arg, retval);
}
int compat_50_sorvik32___semctl14(struct lwp* l, const struct compat_50_sorvik32___semctl14_args* uap,
                                  register_t* retval) {
    return do_sorvik32___semctl14(l, SCARG32(uap, semid), SCARG32(uap, semnum), SCARG32(uap, cmd), SCARG32(uap, arg),
                                  retval);
}
int compat_14_sorvik32___semctl(struct lwp* l, const struct compat_14_sorvik32___semctl_args* uap,
                                register_t* retval) {
    return semctl32<sem_14>(l, SCARG32(uap, semid), SCARG32(uap, semnum), SCARG32(uap, cmd), SCARG32(uap, arg),
                            retval);
}

// ---- Message queues.
int sorvik32___msgctl50(struct lwp* l, const struct sorvik32___msgctl50_args* uap, register_t*) {
    return msgctl32<msg_cur>(l, SCARG32(uap, msqid), SCARG32(uap, cmd), SCARG32(uap, buf));
}
int compat_50_sorvik32___msgctl13(struct lwp* l, const struct compat_50_sorvik32___msgctl13_args* uap, register_t*) {
    return msgctl32<msg_13>(l, SCARG32(uap, msqid), SCARG32(uap, cmd), SCARG32(uap, buf));
}
int compat_14_sorvik32_msgctl(struct lwp* l, const struct compat_14_sorvik32_msgctl_args* uap, register_t*) {
    return msgctl32<msg_14>(l, SCARG32(uap, msqid), SCARG32(uap, cmd), SCARG32(uap, buf));
}

int sorvik32_msgsnd_fetch_type(const void* uaddr, void* kaddr, size_t len) { return copyin(uaddr, kaddr, len); }
int sorvik32_msgrcv_put_type(const void* kaddr, void* uaddr, size_t len) { return copyout(kaddr, uaddr, len); }

int sorvik32_msgsnd(struct lwp* l, const struct sorvik32_msgsnd_args* uap, register_t*) {
    return msgsnd1(l, SCARG32(uap, msqid), uptr(SCARG32(uap, msgp)), SCARG32(uap, msgsz), SCARG32(uap, msgflg), 4,
                   sorvik32_msgsnd_fetch_type);
}
int sorvik32_msgrcv(struct lwp* l, const struct sorvik32_msgrcv_args* uap, register_t* retval) {
    return msgrcv1(l, SCARG32(uap, msqid), uptr_w(SCARG32(uap, msgp)), SCARG32(uap, msgsz), SCARG32(uap, msgtyp),
                   SCARG32(uap, msgflg), 4, sorvik32_msgrcv_put_type, retval);
}

// ---- Shared memory.
int sorvik32___shmctl50(struct lwp* l, const struct sorvik32___shmctl50_args* uap, register_t*) {
    return shmctl32<shm_cur>(l, SCARG32(uap, shmid), SCARG32(uap, cmd), SCARG32(uap, buf));
}
int compat_50_sorvik32___shmctl13(struct lwp* l, const struct compat_50_sorvik32___shmctl13_args* uap, register_t*) {
    return shmctl32<shm_13>(l, SCARG32(uap, shmid), SCARG32(uap, cmd), SCARG32(uap, buf));
}
int compat_14_sorvik32_shmctl(struct lwp* l, const struct compat_14_sorvik32_shmctl_args* uap, register_t*) {
    return shmctl32<shm_14>(l, SCARG32(uap, shmid), SCARG32(uap, cmd), SCARG32(uap, buf));
}

// ---- POSIX semaphores: the id is 32-bit on both sides.
int sorvik32_ksem_copyout(const void* kaddr, void* uaddr, size_t len) { return copyout(kaddr, uaddr, len); }

int sorvik32__ksem_init(struct lwp* l, const struct sorvik32__ksem_init_args* uap, register_t*) {
    return do_ksem_init(l, SCARG32(uap, value), sorvik32_ptr<ksem_id_t*>(SCARG32(uap, idp)), sorvik32_ksem_copyout);
}
int sorvik32__ksem_open(struct lwp* l, const struct sorvik32__ksem_open_args* uap, register_t*) {
    return do_ksem_open(l, sorvik32_ptr<const char*>(SCARG32(uap, name)), SCARG32(uap, oflag), SCARG32(uap, mode),
                        SCARG32(uap, value), sorvik32_ptr<ksem_id_t*>(SCARG32(uap, idp)), sorvik32_ksem_copyout);
}
int sorvik32__ksem_wait(struct lwp* l, const struct sorvik32__ksem_wait_args* uap, register_t*) {
    return do_ksem_wait(l, SCARG32(uap, id), false, nullptr);
}
int sorvik32__ksem_trywait(struct lwp* l, const struct sorvik32__ksem_trywait_args* uap, register_t*) {
    return do_ksem_wait(l, SCARG32(uap, id), true, nullptr);
}
int sorvik32__ksem_timedwait(struct lwp* l, const struct sorvik32__ksem_timedwait_args* uap, register_t*) {
    struct sorvik32_timespec uts;
    int error = copyin(uptr(SCARG32(uap, abstime)), &uts, sizeof uts);
    if (error != 0) return error;
    if (uts.tv_sec < 0 || uts.tv_nsec < 0 || uts.tv_nsec >= 1000000000) return EINVAL;
    struct timespec ts = {};
    ts.tv_sec = uts.tv_sec;
    ts.tv_nsec = uts.tv_nsec;
    error = do_ksem_wait(l, SCARG32(uap, id), false, &ts);
    return error == EWOULDBLOCK ? ETIMEDOUT : error;
}

}  // extern "C"
