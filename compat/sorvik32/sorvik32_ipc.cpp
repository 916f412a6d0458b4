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
struct sem_cur {
    using rec = struct sorvik32_semid_ds;
    static void in(const rec* o, struct semid_ds* s) { sorvik32_to_semid_ds(o, s); }
    static void out(const struct semid_ds* s, rec* o) { sorvik32_from_semid_ds(s, o); }
};
struct sem_13 {
    using rec = struct sorvik32_semid_ds13;
    static void in(const rec* o, struct semid_ds* s) {
        memset(s, 0, sizeof *s);
        sorvik32_to_ipc_perm(&o->sem_perm, &s->sem_perm);
        s->sem_nsems = o->sem_nsems;
        s->sem_otime = o->sem_otime;
        s->sem_ctime = o->sem_ctime;
    }
    static void out(const struct semid_ds* s, rec* o) {
        memset(o, 0, sizeof *o);
        sorvik32_from_ipc_perm(&s->sem_perm, &o->sem_perm);
        o->sem_nsems = s->sem_nsems;
        o->sem_otime = static_cast<int32_t>(s->sem_otime);
        o->sem_ctime = static_cast<int32_t>(s->sem_ctime);
    }
};
struct sem_14 {
    using rec = struct sorvik32_semid_ds14;
    static void in(const rec* o, struct semid_ds* s) {
        memset(s, 0, sizeof *s);
        ipc_perm14_to_native(&o->sem_perm, &s->sem_perm);
        s->sem_nsems = o->sem_nsems;
        s->sem_otime = o->sem_otime;
        s->sem_ctime = o->sem_ctime;
    }
    static void out(const struct semid_ds* s, rec* o) {
        memset(o, 0, sizeof *o);
        native_to_ipc_perm14(&s->sem_perm, &o->sem_perm);
        o->sem_nsems = s->sem_nsems;
        o->sem_otime = s->sem_otime;
        o->sem_ctime = s->sem_ctime;
    }
};

struct msg_cur {
    using rec = struct sorvik32_msqid_ds;
    static void in(const rec* o, struct msqid_ds* m) { sorvik32_to_msqid_ds(o, m); }
    static void out(const struct msqid_ds* m, rec* o) { sorvik32_from_msqid_ds(m, o); }
};
struct msg_13 {
    using rec = struct sorvik32_msqid_ds13;
    static void in(const rec* o, struct msqid_ds* m) {
        memset(m, 0, sizeof *m);
        sorvik32_to_ipc_perm(&o->msg_perm, &m->msg_perm);
        m->msg_qnum = o->msg_qnum;
        m->msg_qbytes = o->msg_qbytes;
        m->msg_lspid = o->msg_lspid;
        m->msg_lrpid = o->msg_lrpid;
        m->msg_stime = o->msg_stime;
        m->msg_rtime = o->msg_rtime;
        m->msg_ctime = o->msg_ctime;
    }
    static void out(const struct msqid_ds* m, rec* o) {
        memset(o, 0, sizeof *o);
        sorvik32_from_ipc_perm(&m->msg_perm, &o->msg_perm);
        o->msg_qnum = m->msg_qnum;
        o->msg_qbytes = m->msg_qbytes;
        o->msg_lspid = m->msg_lspid;
        o->msg_lrpid = m->msg_lrpid;
        o->msg_stime = static_cast<int32_t>(m->msg_stime);
        o->msg_rtime = static_cast<int32_t>(m->msg_rtime);
        o->msg_ctime = static_cast<int32_t>(m->msg_ctime);
    }
};
struct msg_14 {
    using rec = struct sorvik32_msqid_ds14;
    static void in(const rec* o, struct msqid_ds* m) {
        memset(m, 0, sizeof *m);
        ipc_perm14_to_native(&o->msg_perm, &m->msg_perm);
        m->msg_qnum = o->msg_qnum;
        m->msg_qbytes = o->msg_qbytes;
        m->msg_lspid = o->msg_lspid;
        m->msg_lrpid = o->msg_lrpid;
        m->msg_stime = o->msg_stime;
        m->msg_rtime = o->msg_rtime;
        m->msg_ctime = o->msg_ctime;
    }
    static void out(const struct msqid_ds* m, rec* o) {
        memset(o, 0, sizeof *o);
        native_to_ipc_perm14(&m->msg_perm, &o->msg_perm);
        o->msg_qnum = m->msg_qnum;
        o->msg_qbytes = m->msg_qbytes;
        o->msg_lspid = m->msg_lspid;
        o->msg_lrpid = m->msg_lrpid;
        o->msg_stime = static_cast<int32_t>(m->msg_stime);
        o->msg_rtime = static_cast<int32_t>(m->msg_rtime);
        o->msg_ctime = static_cast<int32_t>(m->msg_ctime);
    }
};

struct shm_cur {
    using rec = struct sorvik32_shmid_ds;
    static void in(const rec* o, struct shmid_ds* s) { sorvik32_to_shmid_ds(o, s); }
    static void out(const struct shmid_ds* s, rec* o) { sorvik32_from_shmid_ds(s, o); }
};
struct shm_13 {
    using rec = struct sorvik32_shmid_ds13;
    static void in(const rec* o, struct shmid_ds* s) {
        memset(s, 0, sizeof *s);
        sorvik32_to_ipc_perm(&o->shm_perm, &s->shm_perm);
        s->shm_segsz = o->shm_segsz;
        s->shm_lpid = o->shm_lpid;
        s->shm_cpid = o->shm_cpid;
        s->shm_nattch = o->shm_nattch;
        s->shm_atime = o->shm_atime;
        s->shm_dtime = o->shm_dtime;
        s->shm_ctime = o->shm_ctime;
    }
    static void out(const struct shmid_ds* s, rec* o) {
        memset(o, 0, sizeof *o);
        sorvik32_from_ipc_perm(&s->shm_perm, &o->shm_perm);
        o->shm_segsz = s->shm_segsz;
        o->shm_lpid = s->shm_lpid;
        o->shm_cpid = s->shm_cpid;
        o->shm_nattch = s->shm_nattch;
        o->shm_atime = static_cast<int32_t>(s->shm_atime);
        o->shm_dtime = static_cast<int32_t>(s->shm_dtime);
        o->shm_ctime = static_cast<int32_t>(s->shm_ctime);
    }
};
struct shm_14 {
    using rec = struct sorvik32_shmid_ds14;
    static void in(const rec* o, struct shmid_ds* s) {
        memset(s, 0, sizeof *s);
        ipc_perm14_to_native(&o->shm_perm, &s->shm_perm);
        s->shm_segsz = static_cast<uint32_t>(o->shm_segsz);
        s->shm_lpid = o->shm_lpid;
        s->shm_cpid = o->shm_cpid;
        s->shm_nattch = static_cast<uint32_t>(static_cast<int32_t>(o->shm_nattch));
        s->shm_atime = o->shm_atime;
        s->shm_dtime = o->shm_dtime;
        s->shm_ctime = o->shm_ctime;
    }
    static void out(const struct shmid_ds* s, rec* o) {
        memset(o, 0, sizeof *o);
        native_to_ipc_perm14(&s->shm_perm, &o->shm_perm);
        o->shm_segsz = static_cast<int32_t>(s->shm_segsz);
        o->shm_lpid = s->shm_lpid;
        o->shm_cpid = s->shm_cpid;
        o->shm_nattch = static_cast<int16_t>(s->shm_nattch);
        o->shm_atime = static_cast<int32_t>(s->shm_atime);
        o->shm_dtime = static_cast<int32_t>(s->shm_dtime);
        o->shm_ctime = static_cast<int32_t>(s->shm_ctime);
    }
};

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
    memset(s, 0, sizeof *s);
    sorvik32_to_ipc_perm(&o->sem_perm, &s->sem_perm);
    s->sem_nsems = o->sem_nsems;
    s->sem_otime = o->sem_otime;
    s->sem_ctime = o->sem_ctime;
}
void sorvik32_from_semid_ds(const struct semid_ds* s, struct sorvik32_semid_ds* o) {
    memset(o, 0, sizeof *o);
    sorvik32_from_ipc_perm(&s->sem_perm, &o->sem_perm);
    o->sem_nsems = s->sem_nsems;
    o->sem_otime = s->sem_otime;
    o->sem_ctime = s->sem_ctime;
}

void sorvik32_to_msqid_ds(const struct sorvik32_msqid_ds* o, struct msqid_ds* m) {
    memset(m, 0, sizeof *m);
    sorvik32_to_ipc_perm(&o->msg_perm, &m->msg_perm);
    m->msg_qnum = o->msg_qnum;
    m->msg_qbytes = o->msg_qbytes;
    m->msg_lspid = o->msg_lspid;
    m->msg_lrpid = o->msg_lrpid;
    m->msg_stime = o->msg_stime;
    m->msg_rtime = o->msg_rtime;
    m->msg_ctime = o->msg_ctime;
}
void sorvik32_from_msqid_ds(const struct msqid_ds* m, struct sorvik32_msqid_ds* o) {
    memset(o, 0, sizeof *o);
    sorvik32_from_ipc_perm(&m->msg_perm, &o->msg_perm);
    o->msg_qnum = m->msg_qnum;
    o->msg_qbytes = m->msg_qbytes;
    o->msg_lspid = m->msg_lspid;
    o->msg_lrpid = m->msg_lrpid;
    o->msg_stime = m->msg_stime;
    o->msg_rtime = m->msg_rtime;
    o->msg_ctime = m->msg_ctime;
    o->msg_cbytes = m->_msg_cbytes;
}

void sorvik32_to_shmid_ds(const struct sorvik32_shmid_ds* o, struct shmid_ds* s) {
    memset(s, 0, sizeof *s);
    sorvik32_to_ipc_perm(&o->shm_perm, &s->shm_perm);
    s->shm_segsz = o->shm_segsz;
    s->shm_lpid = o->shm_lpid;
    s->shm_cpid = o->shm_cpid;
    s->shm_nattch = o->shm_nattch;
    s->shm_atime = o->shm_atime;
    s->shm_dtime = o->shm_dtime;
    s->shm_ctime = o->shm_ctime;
}
void sorvik32_from_shmid_ds(const struct shmid_ds* s, struct sorvik32_shmid_ds* o) {
    memset(o, 0, sizeof *o);
    sorvik32_from_ipc_perm(&s->shm_perm, &o->shm_perm);
    o->shm_segsz = s->shm_segsz;
    o->shm_lpid = s->shm_lpid;
    o->shm_cpid = s->shm_cpid;
    o->shm_nattch = s->shm_nattch;
    o->shm_atime = low_word_extended(s->shm_atime);
    o->shm_dtime = low_word_extended(s->shm_dtime);
    o->shm_ctime = low_word_extended(s->shm_ctime);
}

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
