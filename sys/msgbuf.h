// The message buffer: every kernel message written with the log
// destination, kept in one ring of text in memory at a place that
// survives a warm reboot, and the log device its one reader uses.
//
// log_lock (a spin mutex at SPL_VM, taken after kprintf_mtx) guards the
// indices and the reader state (log_open, log_pgid, log_async).  While
// the system is `cold`, or before loginit, everything runs unlocked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/cons.h"
#include "sys/mutex.h"
#include "sys/ttycom.h"  // the descriptor and process-group requests the log device answers

#define MSG_MAGIC 0x063061

// The buffer's own header, at the start of its area; the layout is the
// one a previous boot left behind, so it is fixed.
struct msgbuf {
    int32_t msg_magic;  // MSG_MAGIC when valid
    int32_t msg_bufx;   // write index into msg_bufc
    int32_t msg_bufr;   // read index into msg_bufc
    int32_t msg_bufs;   // size of msg_bufc: the area's size - 16
    char msg_bufc[1];   // the ring, msg_bufs bytes; empty when bufr == bufx
};
static_assert(offsetof(struct msgbuf, msg_magic) == 0);
static_assert(offsetof(struct msgbuf, msg_bufx) == 4);
static_assert(offsetof(struct msgbuf, msg_bufr) == 8);
static_assert(offsetof(struct msgbuf, msg_bufs) == 12);
static_assert(offsetof(struct msgbuf, msg_bufc) == 16);
#define MSGBUF_HDRSIZE 16

extern struct msgbuf* msgbufp;
// Messages are stored; the readers of the buffer look only while it is set.
extern int msgbufenabled;
// Set with msgbufenabled when the area is adopted.
extern int msgbufmapped;

extern kmutex_t log_lock;
extern int log_open;      // the log device is open (log output then skips the console)
extern int log_pgid;      // process (> 0) or process group (< 0) to send SIGIO to
extern bool log_async;    // SIGIO wanted
// The reader's select and event-queue record (log_lock guards its notes).
extern struct selinfo log_selp;

// Adopts the area of size bytes as the message buffer, keeping the text
// of the previous boot when its header is intact, else clearing it.  An
// area below 20 bytes is ignored.  Called once at machine start-up.
void initmsgbuf(void* buf, size_t size);
// Creates log_lock, log_selp, the reader's condition variable and the SIGIO soft
// interrupt; called once from main.
void loginit(void);
// Appends one character; when the ring is full the oldest line goes
// whole.  Called by the kernel printf with kprintf_mtx held.
void logputchar(int c);
// Wakes the log reader (after every logged message; never with
// kprintf_mtx held).
void logwakeup(void);

// Bytes readable now (the wrapped count when the writer has wrapped).
// log_lock held, or cold.
int msgbuf_readable(const struct msgbuf* mbp);
// The ring's size and write index, read together under log_lock; false
// when the buffer is not enabled or its header cannot be trusted.
bool msgbuf_position(int32_t* size, int32_t* bufx);

// The log device.
#define LOG_IO_NDELAY 0x100  // the non-blocking flag of a read

struct lwp;

// Opens the log device: EBUSY while it is open; ENXIO (and still closed)
// when the buffer is missing or its header was overwritten.
[[nodiscard]] int logopen(dev_t dev, int flags, int mode, struct lwp* l);
int logclose(dev_t dev, int flags, int mode, struct lwp* l);
// The read loop of logread, without the transfer to the caller: waits
// (unless flag has LOG_IO_NDELAY: EWOULDBLOCK) until text is there, then
// hands at most resid bytes of it, in at most two pieces (to the end of
// the ring and from its start), to move(src, n, arg), which returns 0 or
// an error that ends the read.  The text handed on is consumed; log_lock
// is not held across move.  Returns 0 or the error.
[[nodiscard]] int logread_move(size_t resid, int flag, int (*move)(const char* src, size_t n, void* arg),
                               void* arg);
// The requests of the log device (FIONREAD, FIONBIO, FIOASYNC, the owner
// requests); EPASSTHROUGH for the others.
[[nodiscard]] int logioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
struct uio;
struct knote;
// Reads (and consumes) the text into uio: waits until there is some
// unless flag has LOG_IO_NDELAY (EWOULDBLOCK); a signal ends the wait
// with its error.
int logread(dev_t dev, struct uio* uio, int flag);
// POLLIN/POLLRDNORM of events when text is there; else the poller is
// recorded and 0 returned.  Other events: 0.
int logpoll(dev_t dev, int events, struct lwp* l);
// The read filter only (else EINVAL): the note joins log_selp's list.
int logkqfilter(dev_t dev, struct knote* kn);
// Ready when text is there, with its byte count in the note's data; the
// hint NOTE_SUBMIT says log_lock is held.
int filt_logread(struct knote* kn, long hint);
void filt_logrdetach(struct knote* kn);
extern const struct filterops logread_filtops;
extern "C" const struct cdevsw log_cdevsw;

// The soft interrupt that sends SIGIO to the log's owner.
void logsoftintr(void* arg);
// The message buffer's write index, when the buffer is enabled and its
// magic is intact (the panic sequence marks its message by it).
bool prf_msgbuf_write_index(int* index);

// Provided by the descriptor layer: SIGIO (and friends) to an owner, and
// the owner requests.
extern "C" {
void fownsignal(int pgid, int signo, int code, int band, void* fdescdata);
int fsetown(int* pgid, unsigned long cmd, const void* data);
int fgetown(int pgid, unsigned long cmd, void* data);
}
