// FIFO vnodes: a named pipe on any file system is a connected pair of
// local-domain stream sockets, made at the first open and torn down at the
// last close, with reader and writer counts for the open rules.
#pragma once

#include "sys/condvar.h"
#include "sys/event.h"
#include "sys/vnode.h"

struct socket;

// The vu_fifoinfo of a VFIFO vnode.  Every field is guarded by the write
// socket's lock, which the read socket shares.
struct fifoinfo {
    struct socket* read_socket;   // receives what the write side sends
    struct socket* write_socket;
    kcondvar_t read_cv;           // "fiford": readers waiting for a writer
    int reader_count;
    kcondvar_t write_cv;          // "fifowr": writers waiting for a reader
    int writer_count;
};

extern "C" {
extern int (**fifo_vnodeop_p)(void*);
extern const struct vnodeopv_desc fifo_vnodeop_opv_desc;
extern const struct filterops fiforead_filtops;
extern const struct filterops fifowrite_filtops;

int fifo_lookup(void* v);
int fifo_open(void* v);
int fifo_close(void* v);
int fifo_read(void* v);
int fifo_write(void* v);
int fifo_ioctl(void* v);
int fifo_poll(void* v);
int fifo_kqfilter(void* v);
int fifo_inactive(void* v);
int fifo_bmap(void* v);
int fifo_print(void* v);
int fifo_pathconf(void* v);
}
