// System V message queues: the user record of the stat and set requests,
// the limit record, and the kernel's pool of segments, message headers and
// queue table (kern/sysv_msg.cpp).
//
// Locking: msgmutex guards everything declared here.  It is released only
// around user copies and sleeps; MSGQ_BUSY keeps other senders off a queue
// whose resources a sender is consuming meanwhile.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>
#include <machine/timespec.h>

#include "sys/condvar.h"
#include "sys/ipc.h"
#include "sys/mutex.h"

typedef int32_t pid_t_k;  // as sys/proc.h

// msgrcv: a longer message is cut to the size asked for instead of E2BIG.
#define MSG_NOERROR 0x1000

// Mode state bit: a sender is taking this queue's resources, or a blocked
// sender holds the right to the next free ones.
#define MSGQ_BUSY 0x200

// A queued message: its text lives in the segment chain from mh_seg.
struct msg_header {
    struct msg_header* mh_next;  // next on its queue or on the free list
    int32_t mh_type;             // >= 1
    uint16_t mh_size;            // text bytes
    int16_t mh_seg;              // first segment, -1 for none
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct msg_header) == 12, "a message header is 12 bytes");
#endif

// The stat/set record.  The header pointers are meaningless to user
// programs but keep their place in the record.
struct msqid_ds {
    struct ipc_perm msg_perm;
    uint32_t msg_qnum;           // messages queued
    uint32_t msg_qbytes;         // byte limit; 0 = slot free
    pid_t_k msg_lspid;           // last sender
    pid_t_k msg_lrpid;           // last receiver
    int64_t msg_stime;           // last send, seconds
    int64_t msg_rtime;           // last receive
    int64_t msg_ctime;           // last change
    struct msg_header* _msg_first;
    struct msg_header* _msg_last;
    uint32_t _msg_cbytes;        // bytes queued
};
static_assert(offsetof(struct msqid_ds, msg_qnum) == 28);
static_assert(offsetof(struct msqid_ds, msg_stime) == 48);
static_assert(offsetof(struct msqid_ds, msg_ctime) == 64);
static_assert(offsetof(struct msqid_ds, _msg_first) == 72);
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct msqid_ds) == 88, "msqid_ds is 88 bytes");
static_assert(offsetof(struct msqid_ds, _msg_cbytes) == 80);
#endif

// A queue: the user record and the queue's sleepers ("msgwait").
struct msg_queue {
    struct msqid_ds msq_ds;
    kcondvar_t msq_cv;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct msg_queue) == 104, "a queue record is 104 bytes");
#endif

// Limits; also the header of the kern.ipc.sysvipc_info export.
struct msginfo {
    int32_t max_msg_size;  // = msgssz x msgseg
    int32_t msgmni;        // queues
    int32_t queue_bytes;   // default and largest byte limit of a queue
    int32_t msg_headers;   // message headers
    int32_t msgssz;        // segment size: a power of two, 8..1024
    int32_t msgseg;        // segments, at most 32767
};
static_assert(sizeof(struct msginfo) == SYSVIPC_MSG_HDRSIZE);

// The old-interface layer passes its own type width and copy routines.
typedef int (*msg_copyin_t)(const void* uaddr, void* kaddr, size_t len);
typedef int (*msg_copyout_t)(const void* kaddr, void* uaddr, size_t len);

extern "C" {
extern struct msginfo msginfo;
extern kmutex_t msgmutex;

// Boot set-up; panics when the configured limits are unusable or the
// pool cannot be allocated.
void msginit(void);

// The engines of the calls.  Each returns 0 or an error number; the
// retval of msgrcv1 is the count of text bytes stored.
[[nodiscard]] int msgsnd1(struct lwp* l, int msqid, const void* user_msgp, size_t msgsz, int msgflg,
                          size_t typesz, msg_copyin_t fetch_type);
[[nodiscard]] int msgrcv1(struct lwp* l, int msqid, void* user_msgp, size_t msgsz, long msgtyp, int msgflg,
                          size_t typesz, msg_copyout_t put_type, register_t* retval);
[[nodiscard]] int msgctl1(struct lwp* l, int msqid, int cmd, struct msqid_ds* msqbuf);

// Resize: new queue and segment counts; 0, EINVAL, ENOMEM or EBUSY.
[[nodiscard]] int msgrealloc(int newmsgmni, int newmsgseg);

// Returns a message's segments and its header to the free lists.
void msg_freehdr(struct msg_header* h);
// The kern.ipc tunables msgmni and msgseg (msginit makes them).
void msg_sysctl_init(void);

// The pool's free segments and the threads asleep on a queue.
extern int nfree_msgmaps;
extern int msg_waiters;
}
