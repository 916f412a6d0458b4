// Raw sockets: the protocol-independent control block of a raw socket,
// the list of all of them, delivery of one packet to every matching
// socket and sending through the protocol's output (net/raw_cb.cpp,
// net/raw_usrreq.cpp).  The routing sockets are their user.
//
// Everything here runs under softnet_lock at the soft network level.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/socket.h"
#include "sys/socketvar.h"

struct lwp;
struct mbuf;
struct socket;

struct rawcb {
    struct {
        struct rawcb* le_next;
        struct rawcb** le_prev;
    } rcb_list;
    struct socket* rcb_socket;
    struct sockaddr* rcb_faddr;  // foreign address, or NULL
    struct sockaddr* rcb_laddr;  // local address, or NULL
    uint16_t rcb_family;         // the socket's domain family
    uint16_t rcb_proto;          // protocol given to socket(2); 0 = all
    int rcb_len;                 // bytes allocated
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct rawcb) == 28);
#endif

// Which packets a delivery is for: a domain family and a protocol.
struct sockproto {
    uint16_t sp_family;
    uint16_t sp_protocol;
};

static inline struct rawcb* sotorawcb(const struct socket* so);

#define RAW_SNDQ 8192
#define RAW_RCVQ 8192

extern "C" {

extern struct rawcb* rawcb;  // every raw control block, newest first

void raw_init(void);
// Fills the block the caller allocated zeroed, with its length recorded,
// and put in so_pcb; links it.  The socket's lock and buffers are set up
// first; returns with the socket locked, as sosetlock does.
int raw_attach(struct socket* so, int proto) ASSERT_CAPABILITY(*so->so_lock);
// Unlinks and frees the block; softnet_lock is dropped and taken again.
void raw_detach(struct socket* so);
void raw_disconnect(struct rawcb* rp);
// Consumes m: a copy to every matching socket but the last, which gets m.
void raw_input(struct mbuf* m, const struct sockproto* proto, const struct sockaddr* src,
               const struct sockaddr* dst);
void* raw_ctlinput(int cmd, const struct sockaddr* sa, void* arg);
void raw_setsockaddr(struct rawcb* rp, struct mbuf* nam);
void raw_setpeeraddr(struct rawcb* rp, struct mbuf* nam);
// Consumes m and control.
int raw_send(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp* l);
int raw_usrreq(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
               struct lwp* l);

}  // extern "C"

#include "sys/socketvar.h"

static inline struct rawcb* sotorawcb(const struct socket* so) { return static_cast<struct rawcb*>(so->so_pcb); }
