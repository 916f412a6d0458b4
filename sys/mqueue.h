// POSIX message queues: the user record `struct mq_attr`, the kernel's
// queue and message records, the settings under kern.mqueue and the
// module's entry points (kern/sys_mqueue.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/condvar.h"
#include "sys/kauth.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/select.h"
#include "sys/time.h"
#include "sys/timevar.h"

typedef uint32_t mode_t;  // as sys/stat.h

struct lwp;
struct proc;
struct file;

// User ABI: four 32-bit longs of the board, the same on every build.
struct mq_attr {
    int32_t mq_flags;    // O_NONBLOCK; the kernel keeps its MQF_* bits here too
    int32_t mq_maxmsg;   // queue capacity in messages
    int32_t mq_msgsize;  // largest message in bytes
    int32_t mq_curmsgs;  // messages now queued
};
static_assert(sizeof(struct mq_attr) == 16, "mq_attr is 16 bytes");

// mq_flags bits beyond the open flags; never shown to user space.
#define MQF_UNLINKED 0x10000000  // off the name list, destroyed at last close
#define MQF_RECVWAIT 0x20000000  // a receiver waits for a message

// Open flags an opener's oflag keeps in mq_flags.
#define MQ_OFLAG_MASK 0x016f8fff

// The name buffer: 255 characters and the terminator.
#define MQ_NAMELEN 256
// Queue 0 holds priorities >= MQ_PQSIZE (sorted), queue i priority 32 - i.
#define MQ_PQSIZE 32
#define MQ_PQRESQ 0

// The header every message is charged for against mq_max_msgsize; the
// default message size leaves one cache object per message.
#define MQ_MSG_HDRSIZE 20
#define MQ_MSG_CACHESIZE 1024
#define MQ_DEF_MSGSIZE (MQ_MSG_CACHESIZE - MQ_MSG_HDRSIZE)

// One queued message; the data follows the header.
struct mq_message {
    struct {
        struct mq_message* tqe_next;
        struct mq_message** tqe_prev;
    } mm_queue;
    size_t mm_len;
    unsigned int mm_prio;
    alignas(4) uint8_t mm_data[];
};

struct mq_msgqueue {
    struct mq_message* tqh_first;
    struct mq_message** tqh_last;
};

// A message queue.  mqlist_lock guards mqo_link and the name; mqo_lock
// everything else.  mqo_refs counts descriptors (their file objects).
struct mqueue {
    char* mqo_name;  // MQ_NAMELEN bytes, owned
    kmutex_t mqo_lock;
    kcondvar_t mqo_havemsg_cv;    // "mqsendcv": receivers wait here
    kcondvar_t mqo_havespace_cv;  // "mqrecvcv": senders wait here
    struct mq_attr mqo_attr GUARDED_BY(mqo_lock);
    struct selinfo mqo_readsel;
    struct selinfo mqo_writesel;
    struct sigevent mqo_notify GUARDED_BY(mqo_lock);
    struct proc* mqo_notify_proc GUARDED_BY(mqo_lock);  // the registered process, or null
    mode_t mqo_mode;
    uid_t mqo_uid;
    gid_t mqo_gid;
    unsigned int mqo_refs GUARDED_BY(mqo_lock);
    struct mq_msgqueue mqo_queues[MQ_PQSIZE + 1] GUARDED_BY(mqo_lock);
    uint32_t mqo_nonempty GUARDED_BY(mqo_lock);  // bit i - 1: queue i holds messages
    struct {
        struct mqueue* le_next;
        struct mqueue** le_prev;
    } mqo_link;
    struct timespec mqo_atime;
    struct timespec mqo_mtime;
    struct timespec mqo_btime;
};

struct mqueue_list {
    struct mqueue* lh_first;
};

extern "C" {
// kern.mqueue settings.
extern unsigned int mq_open_max;
extern unsigned int mq_prio_max;
extern unsigned int mq_max_msgsize;
extern unsigned int mq_def_maxmsg;
extern unsigned int mq_max_maxmsg;

// The named queues and their lock (the module must be initialised).
extern struct mqueue_list mqueue_head;
extern kmutex_t mqlist_lock;

// 0 with the queue locked and the descriptor held (release with
// mutex_exit and fd_putfile), or EBADF: not open, not a queue, or opened
// without fflag (0: any mode).
[[nodiscard]] int mqueue_get(int mqd, int fflag, struct mqueue** mqret) TRY_ACQUIRE(0, (*mqret)->mqo_lock);
// The named queue, locked, or null; mqlist_lock held.
struct mqueue* mqueue_lookup(const char* name) REQUIRES(mqlist_lock);

// The engines of the send and receive calls; ts an absolute real-time
// deadline in kernel memory, or null for no limit.
[[nodiscard]] int mq_send1(int mqdes, const char* msg_ptr, size_t msg_len, unsigned int msg_prio,
                           struct timespec* ts);
[[nodiscard]] int mq_recv1(int mqdes, void* msg_ptr, size_t msg_len, unsigned int* msg_prio,
                           struct timespec* ts, size_t* mlen);

int mqueue_modcmd(modcmd_t cmd, void* arg);
// Withdraws the calls: their error, or EBUSY while a named queue exists
// (the calls are then put back); with interface true also the sysctl
// nodes, the listener, the lock and the cache.
[[nodiscard]] int mqueue_sysfini(bool interface);
// The debugger's list of named queues.
void mqueue_print_list(void (*pr)(const char*, ...));
}
