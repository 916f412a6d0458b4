// Byte-range advisory locks.  A file system keeps one list head per file
// in its node and answers VOP_ADVLOCK with lf_advlock on it.  POSIX record
// locks (owned by a process, split and merged by range) and whole-file
// flock locks (owned by an open file) share the list.
#pragma once

#include <stdint.h>

#include "sys/condvar.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/uio.h"


// One granted lock or one waiting request.  Every field of every record
// is guarded by lockf_lock.
struct lockf {
    kcondvar_t lf_cv;  // a waiting request sleeps here ("lockf")
    short lf_flags;    // F_WAIT, F_FLOCK, F_POSIX
    short lf_type;     // F_RDLCK, F_UNLCK, F_WRLCK
    off_t lf_start;    // first byte
    off_t lf_end;      // last byte; -1: to end of file and beyond
    void* lf_id;       // owner: the process (F_POSIX) or the file (F_FLOCK)
    struct lockf** lf_head;
    // Granted: the next lock on the file's list (sorted by start).
    // Waiting: the lock waited on, null once woken.
    struct lockf* lf_next;
    struct {
        struct lockf* tqh_first;
        struct lockf** tqh_last;
    } lf_blkhd;  // requests waiting on this lock
    struct {
        struct lockf* tqe_next;
        struct lockf** tqe_prev;
    } lf_block;  // on the queue of the lock this request waits on
    uid_t lf_uid;  // the effective user charged for the record
};

// lf_alloc's allowfail: no limit; the per-user limit; twice the limit (a
// record an unlock needs to split a lock).
#define LF_ALLOC_NOFAIL 0
#define LF_ALLOC_LIMIT 1
#define LF_ALLOC_SPLIT 2

extern "C" {
// Records one user other than root may hold (twice as many to split a lock
// while unlocking); chain length the deadlock search follows.
extern int maxlocksperuid;
extern int maxlockdepth;
// The wait message of a sleeping request; the deadlock search recognises
// a process asleep on a lock by it.
extern const char lockstr[];

// VOP_ADVLOCK for a file system: v is the struct vop_advlock_args, head the
// file's list, size the file's size (for SEEK_END).  0, EINVAL, ENOMEM,
// EAGAIN, EDEADLK, or the error of an interrupted sleep (EINTR, ERESTART).
// F_GETLK rewrites the struct flock.  May sleep.
[[nodiscard]] int lf_advlock(void* v, struct lockf** head, off_t size);

// The record cache and lockf_lock (start-up; a second call does nothing).
void lf_init(void);
}
