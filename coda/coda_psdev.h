// The vcoda device: the channel between the kernel and the cache manager
// venus.  Kernel operations send requests through coda_call and sleep for
// the replies; venus reads requests, writes replies and writes downcalls;
// its close releases every waiting caller and unmounts the file system.
//
// Locking: coda_lock, one adaptive mutex, guards all shared Coda state (the
// channel's queues, flags and sequence; the mount records; the cnode table
// and free list; the name cache; the call statistics).  It is held only in
// short sections that touch that state, never across a sleep other than
// coda_call's own condition-variable wait, never across copyin/copyout,
// an allocation that may wait, or a call into another file system.
#pragma once

#include <stdint.h>

#include "coda/coda.h"
#include "sys/cdefs.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/kauth.h"
#include "sys/lock_annotations.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/select.h"

struct lwp;
struct mount;
struct uio;
struct vnode;
struct knote;

#define NVCODA 1

extern kmutex_t coda_lock;

// One outstanding upcall.  On the request queue until venus reads it, then
// on the reply queue until venus answers; on neither once answered, given
// up or refused.  cu_cv is what the caller waits on.
struct coda_upmsg {
    struct {
        struct coda_upmsg* tqe_next;
        struct coda_upmsg** tqe_prev;
    } vm_chain;
    void* vm_data;       // the caller's buffer: request in, reply out
    uint16_t vm_flags;   // VM_READ, VM_WRITE
    uint16_t vm_inSize;  // request bytes
    uint16_t vm_outSize;  // reply capacity; then the bytes after the reply's first 8
    uint16_t vm_opcode;
    int vm_unique;
    kcondvar_t vm_sleep;
};
#define VM_READ 0x1
#define VM_WRITE 0x2
// Released by the device close: the caller ends with ENODEV even if a new
// venus has opened the device meanwhile.
#define VM_GONE 0x4

struct coda_upmsg_queue {
    struct coda_upmsg* tqh_first;
    struct coda_upmsg** tqh_last;
};

struct coda_chan {
    unsigned long vc_seq GUARDED_BY(coda_lock);  // last unique handed out; never reset
    int vc_inuse GUARDED_BY(coda_lock);          // venus holds the device open
    struct selinfo vc_selproc;                   // selnotify/selrecord under coda_lock
    struct coda_upmsg_queue vc_requests GUARDED_BY(coda_lock);
    struct coda_upmsg_queue vc_replies GUARDED_BY(coda_lock);
};

// One per unit, indexed by minor number; a mount's mnt_data.
struct coda_mntrec {
    struct vnode* mi_rootvp GUARDED_BY(coda_lock);  // null while nothing is mounted
    struct mount* mi_vfsp GUARDED_BY(coda_lock);
    struct coda_chan mi_vcomm;
    int mi_started GUARDED_BY(coda_lock);
};
extern struct coda_mntrec coda_mnttbl[NVCODA];

// The channel of a record is open while venus holds the device.
#define VC_OPEN(vcp) ((vcp)->vc_inuse)

struct coda_clstat {
    int ncalls;
    int reqs[CODA_NCALLS];
};
extern struct coda_clstat coda_clstat GUARDED_BY(coda_lock);

extern int coda_call_sleep;
extern int coda_pcatch;
extern int coda_kernel_version;
extern int coda_psdev_print_entry;
extern int codadebug;
extern int coda_printf_delay;
// Callers a close has woken that have not yet left coda_call.
extern int outstanding_upcalls GUARDED_BY(coda_lock);

// Every diagnostic line of the Coda code: printf, after a busy wait of
// coda_printf_delay microseconds when that is set.
void coda_printf(const char* fmt, ...) __printflike(1, 2);

// The device's ioctls (group 'c').
#define CIOC_KERNEL_VERSION 0xc004630aUL
#define CODARESIZE 0x80086301UL
#define CODASTATS 0x20006302UL
#define CODAPRINT 0x20006303UL
struct coda_resize {
    int hashsize;
    int heapsize;
};

#define CODA_CALL_SLEEPS 129  // two seconds each

extern const struct cdevsw vcoda_cdevsw;
// The "vcoda" module (class driver); its init sets up coda_lock.
extern const modinfo_t modinfo_vcoda;
extern const struct filterops vc_nb_read_filtops;

extern "C" void vcodaattach(int n);

int vc_nb_open(dev_t dev, int flag, int mode, struct lwp* l);
int vc_nb_close(dev_t dev, int flag, int mode, struct lwp* l);
int vc_nb_read(dev_t dev, struct uio* uiop, int flag);
int vc_nb_write(dev_t dev, struct uio* uiop, int flag);
int vc_nb_ioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l);
int vc_nb_poll(dev_t dev, int events, struct lwp* l);
int vc_nb_kqfilter(dev_t dev, struct knote* kn);

// Sends the request in buffer (inSize bytes, opcode in its first word) and
// waits for venus's reply, which lands in the same buffer.  *outSize is the
// reply capacity (0: inSize); on success it holds the reply bytes after the
// reply's first 8 and the result is the reply's result word; otherwise
// ENODEV (no venus, or venus left) or EINTR (interrupted, or no answer
// within 129 two-second sleeps).  Called without coda_lock; may sleep.
[[nodiscard]] int coda_call(struct coda_mntrec* mntinfo, int inSize, int* outSize, void* buffer) EXCLUDES(coda_lock);

// The downcall handler (coda_downcall.cpp): a downcall of opcode 24..30 as
// written by venus, in a CODA_DOWNCALL_SIZE-byte buffer; the result is the
// result of venus's write.  Called without coda_lock.
int handleDownCall(int opcode, void* buffer) EXCLUDES(coda_lock);
