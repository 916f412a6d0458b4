// The putter transport device: a cloning character device whose every open
// is a channel carrying length-prefixed frames between one server process
// and a kernel back end.  The device knows nothing of what the frames mean;
// the back end binds itself to a channel (putter_attach) and plugs in the
// operations that produce and consume them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/condvar.h"
#include "sys/lock_annotations.h"
#include "sys/mutex.h"
#include "sys/select.h"
#include <machine/timespec.h>

struct file;
struct lwp;
struct knote;

// Every frame in either direction starts with this header; the length
// counts the whole frame, header included, in the machine's byte order.
struct putter_framehdr {
    uint64_t pth_framelen;
};
static_assert(sizeof(struct putter_framehdr) == 8, "putter frame header");

// The device: "putter", character major 178.
#define PUTTER_CDEV_MAJOR 178
// Minor numbers that take the wildcard path at open: the plain device and
// the minor of the old device name.
#define PUTTER_MINOR_WILDCARD 0
#define PUTTER_MINOR_COMPAT 0x7ffff
// Registration slots of putter_register.
#define PUTTER_CONFSIZE 16
// The largest frame a server may write: refused before any allocation.
#define PUTTER_MAXFRAME 131072u
// A back end's close asks for the close loop to run again.
#define PUTTER_CLOSE_RESTART (-3)

// The owner word before binding and after detach.
#define PUTTER_UNBOUND (reinterpret_cast<void*>(static_cast<intptr_t>(-1)))
#define PUTTER_GONE (reinterpret_cast<void*>(static_cast<intptr_t>(-2)))

// Each kind of call on a channel without a back end is noted on the
// console once per channel, so a looping caller cannot flood it.
#define PUTTER_NOTED_READ 0x1
#define PUTTER_NOTED_WRITE 0x2
#define PUTTER_NOTED_POLL 0x4

// A back end's operations on one channel; owner is the back end's private
// object given to putter_attach.  None is called with pi_mtx held.
struct putter_backend_ops {
    // Hands out the next frame for the server to read: its bytes, length and
    // a cookie given back to releaseout.  0, EWOULDBLOCK (non-blocking and
    // nothing waiting), ENXIO (back end going away) or a wait's error.
    int (*pop_getout)(void* owner, size_t reqsize, int nonblock, uint8_t** frame, size_t* framelen,
                      void** cookie);
    // The frame of getout has been read whole (status 0), or could not be
    // (status an error number: a copy fault, ENXIO at close).
    void (*pop_releaseout)(void* owner, void* cookie, int status);
    // Frames waiting to be read.
    size_t (*pop_waitcount)(void* owner);
    // One complete frame written by the server (a kernel copy, header
    // included); the buffer is the device's and freed after the call.
    int (*pop_dispatch)(void* owner, struct putter_framehdr* frame);
    // The channel's file is being closed: 0, or PUTTER_CLOSE_RESTART.
    int (*pop_close)(void* owner);
};

// One open of the device.  Allocated at open, freed at the close of its
// file.  pi_mtx guards the list link, the owner's changes and the knote
// list of pi_sel; the frame fields belong to the one reader that holds
// pi_reading.
struct putter_channel {
    int32_t pi_pid;  // the opener; a back end binds by this id
    int pi_idx;      // lowest free number at open; the minor reported by stat
    int pi_fd;       // descriptor number given by the back end (recorded only)
    struct selinfo pi_sel;
    void* pi_private;  // PUTTER_UNBOUND, the owner, or PUTTER_GONE
    const struct putter_backend_ops* pi_pop;
    uint8_t* pi_curput;  // the frame being read, or null
    size_t pi_curres;    // its bytes not yet read
    void* pi_curopaq;    // its cookie
    struct timespec pi_atime;  // last read
    struct timespec pi_mtime;  // last write
    struct timespec pi_btime;  // open
    struct {
        struct putter_channel* le_next;
        struct putter_channel** le_prev;
    } pi_entries;  // on putter_ilist, by index
    // Readers of one channel take turns: the frame in progress is shared.
    bool pi_reading;
    kcondvar_t pi_readcv;  // "putread"
    uint8_t pi_noted;      // PUTTER_NOTED_*: calls without a back end the console has heard of
    // Calls into the back end in progress: a detach waits them out, and
    // the close waits out a detach, before either lets go of what the
    // other still uses.
    unsigned pi_calls;
    struct lwp* pi_closer;  // in the back end's close, which may detach
    bool pi_detaching;
    kcondvar_t pi_callcv;  // "putcall"
};

// A registered minor's configure routine: (new descriptor, open flags,
// device type) → error number.
typedef int (*putter_config_fn)(int fd, int flags, int fmt);

extern "C" {

extern kmutex_t pi_mtx;
extern const struct cdevsw putter_cdevsw;

void putterattach(int count);

// Binds the lowest-numbered unbound channel opened by pid to owner and ops;
// null when the process has none.
struct putter_channel* putter_attach(int32_t pid, int fd, void* owner, const struct putter_backend_ops* ops)
    EXCLUDES(pi_mtx);
// The back end is done with the channel: off the list, owner PUTTER_GONE.
// Returns once no call into the back end is in progress, after handing
// back a frame a reader left half read; so the caller must not hold a lock
// those calls take.  The memory stays until the channel's file is closed.
void putter_detach(struct putter_channel* pi) EXCLUDES(pi_mtx);
// Wakes pollers and kqueue readers of the channel.
void putter_notify(struct putter_channel* pi);
// 0, or EBUSY when the 16 slots are taken.
int putter_register(putter_config_fn fn, int minor) EXCLUDES(pi_mtx);

int puttercdopen(uint64_t dev, int flags, int fmt, struct lwp* l);
int puttercdclose(uint64_t dev, int flags, int fmt, struct lwp* l);

}  // extern "C"
