// The board's records, constants and calls of System V IPC, asynchronous
// I/O, POSIX message queues and semaphores, select and poll, and event
// queues, for programs built without a C library.
// The layouts are this system's user ABI (32-bit ARM), so each is checked
// by size here rather than in every program; a rows program's native
// build takes the host's own headers instead.

#ifndef SORVIK_IPC_USER_H
#define SORVIK_IPC_USER_H

#include "sorvik_user.h"

// ---- System V IPC ----

#define IPC_PRIVATE 0
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define MSG_NOERROR 0x1000
#define GETNCNT 3
#define GETVAL 5
#define GETZCNT 7
#define SETVAL 8
#define SEM_UNDO 0x1000
#define SHM_LOCK 3
#define SHM_UNLOCK 4
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define SHM_LINGER 0x4000

// The older convention's permission block puts the creator ids first.
struct ipc_perm {
#ifdef __ARM_EABI__
    uint32_t uid, gid, cuid, cgid, mode;
#else
    uint32_t cuid, cgid, uid, gid, mode;
#endif
    uint16_t seq, pad;
    int32_t key;
};
struct msqid_ds {
    struct ipc_perm msg_perm;
    uint32_t msg_qnum, msg_qbytes;
    int32_t msg_lspid, msg_lrpid;
    int64_t msg_stime, msg_rtime, msg_ctime;
    uint32_t first, last, msg_cbytes, pad2;
};
struct semid_ds {
    struct ipc_perm sem_perm;
    uint16_t sem_nsems;
    int64_t sem_otime, sem_ctime;
    void* base;
};
struct shmid_ds {
    struct ipc_perm shm_perm;
    uint32_t shm_segsz;
    int32_t shm_lpid, shm_cpid;
    uint32_t shm_nattch;
    int64_t shm_atime, shm_dtime, shm_ctime;
    void* internal;
};
// 6 bytes in either convention: the older one would round it to 8.
struct sembuf {
    uint16_t sem_num;
    int16_t sem_op;
    int16_t sem_flg;
} __attribute__((packed, aligned(2)));
union semun {
    int val;
    struct semid_ds* buf;
    uint16_t* array;
};
_Static_assert(sizeof(struct ipc_perm) == 28, "ipc_perm is 28 bytes");
#ifdef __ARM_EABI__
_Static_assert(sizeof(struct msqid_ds) == 88, "msqid_ds is 88 bytes");
_Static_assert(sizeof(struct semid_ds) == 56, "semid_ds is 56 bytes");
_Static_assert(sizeof(struct shmid_ds) == 80, "shmid_ds is 80 bytes");
#else
// The older convention aligns the 64-bit times to 4 and pads to 4 only.
_Static_assert(sizeof(struct msqid_ds) == 84, "msqid_ds: the 80-byte record and this header's spare word");
_Static_assert(sizeof(struct semid_ds) == 52, "semid_ds is 52 bytes");
_Static_assert(sizeof(struct shmid_ds) == 72, "shmid_ds is 72 bytes");
#endif
_Static_assert(sizeof(struct sembuf) == 6, "sembuf is 6 bytes");

int msgget(int32_t key, int flags);
int msgsnd(int id, const void* msgp, size_t size, int flags);
int msgrcv(int id, void* msgp, size_t size, long type, int flags);
int __msgctl50(int id, int cmd, struct msqid_ds* buf);
int semget(int32_t key, int nsems, int flags);
int semop(int id, struct sembuf* ops, size_t n);
int ____semctl50(int id, int num, int cmd, union semun* arg);
int shmget(int32_t key, size_t size, int flags);
void* shmat(int id, const void* addr, int flags);
int shmdt(const void* addr);
int __shmctl50(int id, int cmd, struct shmid_ds* buf);

// ---- asynchronous I/O ----

#define LIO_NOP 0
#define LIO_WRITE 1
#define LIO_READ 2
#define LIO_NOWAIT 0
#define LIO_WAIT 1
#define AIO_CANCELED 1
#define AIO_NOTCANCELED 2
#define AIO_ALLDONE 3
#define SIGEV_SIGNAL 1
#define O_SYNC 0x80
#define O_DSYNC 0x10000

struct sigevent {
    int sigev_notify;
    int sigev_signo;
    union sigval sigev_value;
    uint32_t sigev_notify_function;
    uint32_t sigev_notify_attributes;
};
struct aiocb {
    int64_t aio_offset;
    volatile void* aio_buf;
    size_t aio_nbytes;
    int aio_fildes;
    int aio_lio_opcode;
    int aio_reqprio;
    struct sigevent aio_sigevent;
    int _state;
    int _errno;
    int _retval;
    int _pad;
};
_Static_assert(sizeof(struct sigevent) == 20, "sigevent is 20 bytes");
_Static_assert(sizeof(struct aiocb) == 64, "aiocb is 64 bytes");
_Static_assert(__builtin_offsetof(struct aiocb, _state) == 48, "aiocb layout");

int aio_read(struct aiocb* cb);
int aio_write(struct aiocb* cb);
int aio_fsync(int op, struct aiocb* cb);
int aio_error(const struct aiocb* cb);
int aio_return(struct aiocb* cb);
int aio_cancel(int fd, struct aiocb* cb);
int lio_listio(int mode, struct aiocb* const* list, int nent, struct sigevent* sig);
int __aio_suspend50(const struct aiocb* const* list, int nent, const struct timespec* timeout);

// ---- POSIX message queues and semaphores ----

struct mq_attr {
    int32_t mq_flags, mq_maxmsg, mq_msgsize, mq_curmsgs;
};
_Static_assert(sizeof(struct mq_attr) == 16, "mq_attr is 16 bytes");

int mq_open(const char* name, int oflag, ...);
int mq_close(int mqd);
int mq_unlink(const char* name);
int mq_getattr(int mqd, struct mq_attr* attr);
int mq_setattr(int mqd, const struct mq_attr* attr, struct mq_attr* old);
int mq_notify(int mqd, const struct sigevent* sev);
int mq_send(int mqd, const char* msg, size_t len, unsigned prio);
int mq_receive(int mqd, char* msg, size_t len, unsigned* prio);
int __mq_timedsend50(int mqd, const char* msg, size_t len, unsigned prio, const struct timespec* ts);
// The semaphore calls hand out and take the kernel's id of a semaphore.
int _ksem_open(const char* name, int oflag, unsigned mode, unsigned value, intptr_t* idp);
int _ksem_init(unsigned value, intptr_t* idp);
int _ksem_close(intptr_t id);
int _ksem_unlink(const char* name);
int _ksem_post(intptr_t id);
int _ksem_wait(intptr_t id);
int _ksem_trywait(intptr_t id);
int _ksem_getvalue(intptr_t id, unsigned* value);
int _ksem_destroy(intptr_t id);

// ---- select and poll ----

#define POLLIN 0x1
#define POLLPRI 0x2
#define POLLOUT 0x4
#define POLLHUP 0x10
#define POLLNVAL 0x20
#define POLLRDNORM 0x40

struct timeval {
    int64_t tv_sec;
    int32_t tv_usec;  // padded to 16 bytes by the 64-bit field's alignment
};
struct pollfd {
    int fd;
    short events;
    short revents;
};
#ifdef __ARM_EABI__
_Static_assert(sizeof(struct timeval) == 16, "timeval is 16 bytes");
#else
_Static_assert(sizeof(struct timeval) == 12, "timeval is 12 bytes in the older convention");
#endif
_Static_assert(sizeof(struct pollfd) == 8, "pollfd is 8 bytes");

int poll(struct pollfd* fds, unsigned nfds, int timeout);
int __pollts50(struct pollfd* fds, unsigned nfds, const struct timespec* ts, const sigset_t* mask);

// ---- event queues ----

// 32 bytes natively; 28 in the older convention (data aligned to 4, no
// trailing pad), as its kernel reads it.
struct kevent {
    uint32_t ident, filter, flags, fflags;
    int64_t data;
    uint32_t udata;
#ifdef __ARM_EABI__
    uint32_t pad;
#endif
};
#ifdef __ARM_EABI__
_Static_assert(sizeof(struct kevent) == 32, "kevent is 32 bytes");
#else
_Static_assert(sizeof(struct kevent) == 28, "kevent is 28 bytes in the older convention");
#endif

int kqueue(void);
int kqueue1(int flags);
int __kevent50(int fd, const struct kevent* changes, size_t nchanges, struct kevent* events, size_t nevents,
               const struct timespec* timeout);

#endif
