// POSIX asynchronous I/O: the user's control block, the kernel's job and
// list records, and the per-process state with its worker thread.
//
// Locks: a process's aio_mtx guards its queue, curjob, jobs_count and the
// reference counts of the lists its jobs belong to; aio_jobs_count is
// atomic.  No lock is held across I/O or while a signal is posted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/condvar.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/timevar.h"
#include "sys/uio.h"

struct lwp;
struct proc;
struct timespec;

// aio_lio_opcode
#define LIO_NOP 0
#define LIO_WRITE 1
#define LIO_READ 2

// lio_listio modes
#define LIO_NOWAIT 0
#define LIO_WAIT 1

// aio_cancel results
#define AIO_CANCELED 0x1
#define AIO_NOTCANCELED 0x2
#define AIO_ALLDONE 0x3

// The user's control block (shared with the user-space library).  The
// last three fields are the kernel's record of the request.
struct aiocb {
    int64_t aio_offset;
    void* aio_buf;
    size_t aio_nbytes;
    int aio_fildes;
    int aio_lio_opcode;
    int aio_reqprio;  // not used
    struct sigevent aio_sigevent;
    int _state;       // AIOJOB_*
    int _errno;
    long _retval;     // ssize
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct aiocb) == 64, "aiocb is 64 bytes");
static_assert(offsetof(struct aiocb, aio_buf) == 8 && offsetof(struct aiocb, aio_nbytes) == 12);
static_assert(offsetof(struct aiocb, aio_fildes) == 16 && offsetof(struct aiocb, aio_lio_opcode) == 20);
static_assert(offsetof(struct aiocb, aio_reqprio) == 24 && offsetof(struct aiocb, aio_sigevent) == 28);
static_assert(offsetof(struct aiocb, _state) == 48 && offsetof(struct aiocb, _errno) == 52);
static_assert(offsetof(struct aiocb, _retval) == 56);
#endif

// _state
#define AIOJOB_NONE 0        // never submitted, or already collected
#define AIOJOB_INPROGRESS 1
#define AIOJOB_DONE 2

// aio_job.aio_op; 0 takes the operation from aio_lio_opcode
#define AIOOP_READ 0x1
#define AIOOP_WRITE 0x2
#define AIOOP_SYNC 0x4
#define AIOOP_DSYNC 0x8

// Reads and writes are bounded to what a signed result can report.
#define AIO_NBYTES_MAX 0x7fffffffu
// kern.aio_listio_max never exceeds this: list and wait calls copy that
// many pointers into kernel memory.
#define AIO_LISTIO_CEILING 65536

struct lio_req;

// A queued request (pool "aio_jobs_pool").
struct aio_job {
    int aio_op;                // AIOOP_*
    struct aiocb aiocbp;       // the kernel's copy of the control block
    void* aiocb_uptr;          // the user's block: the job's identity
    struct {
        struct aio_job* tqe_next;
        struct aio_job** tqe_prev;
    } list;                    // jobs_queue (aio_mtx)
    struct lio_req* lio;       // the list it belongs to, or null
};

// A list request (pool "aio_lio_pool").
struct lio_req {
    uint32_t refcnt;           // jobs still pending + 1 for the submitter (aio_mtx)
    struct sigevent sig;       // sent when the whole list is done
};

// Per process (p_aio), from the first request to exit.
struct aioproc {
    kmutex_t aio_mtx;
    kcondvar_t aio_worker_cv;  // "aiowork": the worker waits for jobs
    kcondvar_t done_cv;        // "aiodone": waiters for completions
    struct aio_job* curjob;    // being processed, or null
    unsigned int jobs_count;   // jobs queued
    struct {
        struct aio_job* tqh_first;
        struct aio_job** tqh_last;
    } jobs_queue;              // FIFO, carried out in this order
    struct lwp* aio_worker;
};

extern "C" {
// Jobs queued in the whole system (atomic) and the settings.
extern volatile unsigned int aio_jobs_count;
extern int aio_max;         // kern.aio_max
extern int aio_listio_max;  // kern.aio_listio_max

// Queues the control block at user address aiocbp as operation op (0:
// from its aio_lio_opcode) of list lio (or none).  0 or an error number;
// a refused request leaves the user's block as it was.  May sleep.
[[nodiscard]] int aio_enqueue_job(int op, void* aiocbp, struct lio_req* lio);
// The per-process record and worker of p: 0 or EAGAIN (or lwp_create's
// error).  Installs them unless another thread won the race.
[[nodiscard]] int aio_procinit(struct proc* p);
// Waits, interruptibly and for at most timo ticks (0: no limit), until one
// of the nent control blocks in aiocbp_list (kernel copy of the user's
// pointers) is done.  0, or EAGAIN on time-out, EINTR, ERESTART or a copy
// fault.
[[nodiscard]] int aio_suspend1(struct lwp* l, struct aiocb** aiocbp_list, int nent, struct timespec* ts);
// Exit hook: frees p's queued jobs and its record.
void aio_exit(struct proc* p, void* aio);
// Module control: MODULE_CMD_INIT, MODULE_CMD_FINI (EBUSY while a process
// still has p_aio), others ENOTTY.
int aio_modcmd(modcmd_t cmd, void* arg);
// Debugger dump of the current process's queue through pr.
void aio_print_jobs(void (*pr)(const char*, ...));
}
