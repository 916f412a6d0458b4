// Anonymous pipes: two `struct pipe` ends that point at each other and
// share one mutex.  The ring buffer lives in the read end; writers copy
// into their peer's buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "sys/condvar.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/mutex.h"
#include "sys/select.h"

// The ring buffer of a read end (a write end has none: size 0).
struct pipebuf {
    size_t pb_count;  // bytes held
    size_t pb_in;     // next byte written here
    size_t pb_out;    // next byte read from here
    size_t pb_size;   // 0, PIPE_NORMAL_SIZE or PIPE_BIG_SIZE
    char* pb_base;
};

// The ends' state, counts and indices are guarded by *pp_lock; the data
// itself is copied without it, under the end's I/O lock (PIPE_ST_LOCKED).
struct pipe {
    kmutex_t* pp_lock;      // shared by both ends, one reference each
    kcondvar_t pp_readcv;   // readers wait for data
    kcondvar_t pp_writecv;  // writers wait for space
    kcondvar_t pp_draincv;  // a closer waits for pp_busy to reach 0
    kcondvar_t pp_lockcv;   // waiters for the I/O lock
    struct pipebuf pp_buf;
    struct selinfo pp_selinfo;
    struct timespec pp_atime;  // last read
    struct timespec pp_mtime;  // last write
    struct timespec pp_btime;  // creation
    int pp_owner;              // owner of SIGIO (fsetown convention)
    struct pipe* pp_peer;      // null once the other end has closed
    uint32_t pp_state;         // PIPE_ST_*
    int pp_busy;               // readers and writers inside the data path
    char* pp_spare_buffer;     // read ends: the cached object's own 16 KiB
};

#define PIPE_ST_ASYNC 0x001     // send SIGIO to pp_owner
#define PIPE_ST_RDWANT 0x002    // a reader may wait on pp_readcv
#define PIPE_ST_WRWANT 0x004    // a writer may wait on pp_writecv
#define PIPE_ST_EOF 0x010       // this end is closing or closed
#define PIPE_ST_SIGNALR 0x020   // the next read tells the writers' pollers
#define PIPE_ST_LOCKED 0x100    // an LWP holds the I/O lock
#define PIPE_ST_LOCKWANT 0x200  // someone waits for the I/O lock
#define PIPE_ST_RESTART 0x400   // blocked calls end with ERESTART

#define PIPE_NORMAL_SIZE 16384
#define PIPE_BIG_SIZE 65536
static_assert(PIPE_BUF == 512);
// PIPE_BUF (sys/fcntl.h): the atomic write size, and the free space the
// write end needs to count as writable.
// A read that leaves at most this many bytes wakes the writers.
#define PIPE_WAKE_WRITERS 5460

// kern.pipe and its children.
#define KERN_PIPE 56
#define KERN_PIPE_MAXKVASZ 1
#define KERN_PIPE_LIMITKVA 2
#define KERN_PIPE_MAXBIGPIPES 3
#define KERN_PIPE_NBIGPIPES 4
#define KERN_PIPE_KVASIZE 5

// The peer's pending and free bytes.
#define FIO_NWRITE FIONWRITE
#define FIO_NSPACE FIONSPACE
#define FIO_NREAD FIONREAD

struct lwp;

extern "C" {
// The settings: only maxbigpipes steers the pipe code; the other two
// counters follow every buffer allocation and free.
extern int maxpipekva;     // kern.pipe.maxkvasz
extern int limitpipekva;   // kern.pipe.maxloankvasz
extern int maxbigpipes;    // kern.pipe.maxbigpipes
extern int nbigpipe;       // kern.pipe.nbigpipes
extern int amountpipekva;  // kern.pipe.kvasize

// The "piperd" and "pipewr" caches (start-up).
void pipe_init(void);
}
