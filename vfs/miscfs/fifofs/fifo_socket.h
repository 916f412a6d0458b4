// The socket services FIFO vnodes use, declared without the socket
// records.  The socket layer defines them (net/uipc_socket.cpp), the
// local-domain connect net/uipc_usrreq.cpp.  The accessors read fields of
// the socket and its buffers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/mutex.h"

struct socket;
struct file;
struct knote;
struct lwp;
struct uio;

#define AF_LOCAL 1
#define SOCK_STREAM 1
#define MSG_NBIO 0x1000

extern "C" {
// Domain, result, type, protocol, LWP, socket whose lock to share.
int socreate(int dom, struct socket** aso, int type, int proto, struct lwp* l, struct socket* lockso);
int soclose(struct socket* so);
// Both sockets locked (their common lock).
int unp_connect2(struct socket* so, struct socket* so2);
void socantsendmore(struct socket* so);
void socantrcvmore(struct socket* so);
int sopoll(struct socket* so, int events);
int soo_ioctl(struct file* fp, unsigned long cmd, void* data);
struct mbuf;
int soreceive(struct socket* so, struct mbuf** paddr, struct uio* uio, struct mbuf** mp0, struct mbuf** controlp,
              int* flagsp);
int sosend(struct socket* so, struct mbuf* addr, struct uio* uio, struct mbuf* top, struct mbuf* control,
           int flags, struct lwp* l);

// The socket's lock, shared by a pair.
kmutex_t* solockptr(struct socket* so);
// Readable: data at the low-water mark, closed for receiving, a queued
// connection or an error.  Lock held.
bool soreadable(const struct socket* so);
bool so_cantsendmore(struct socket* so);
bool so_cantrcvmore(struct socket* so);
void so_clear_cantsendmore(struct socket* so);
void so_clear_cantrcvmore(struct socket* so);
// Receive buffer: bytes held.  Send buffer: room (the smaller of the byte
// and mbuf limits less what is queued) and its low-water mark.
long so_rcv_cc(struct socket* so);
long so_snd_space(struct socket* so);
long so_snd_lowat(struct socket* so);
// A buffer's note list (rcv true: the receive buffer) and its knote flag.
void so_knote_insert(struct socket* so, bool rcv, struct knote* kn);
// Returns true when the list became empty (the flag is then cleared).
bool so_knote_remove(struct socket* so, bool rcv, struct knote* kn);
}
