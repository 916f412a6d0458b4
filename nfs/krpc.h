// The boot-time RPC client: request/response exchanges over UDP made by
// the thread that mounts the root before any file system exists (the
// BOOTP/DHCP exchange, the port mapper and the mount daemon), the Sun RPC
// version 2 call over them, and the XDR encodings those calls need.  Only
// that one thread uses these routines, so nothing here is locked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/in.h"

struct lwp;
struct mbuf;
struct socket;

// Programs and procedures the boot asks for.
#define PMAPPORT 111
#define PMAPPROG 100000
#define PMAPVERS 2
#define PMAPPROC_GETPORT 3
#define RPCPROG_MNT 100005
#define RPCMNT_MOUNT 1

// The RPC call header krpc_call puts in front of the arguments: fifteen
// words with an AUTH_UNIX credential for uid 0, gid 0, no machine name
// and no groups, and a null verifier.
#define KRPC_CALLHDR_SIZE 60
// Transaction id, message type, reply status, verifier flavour and
// length, accept status: the words of a reply every check looks at.
#define KRPC_REPLYHDR_SIZE 24

// A per-send hook: may change the request before each transmission
// (seconds waited so far); an error ends the exchange.
typedef int (*nfs_boot_sendhook_t)(struct mbuf* m, void* context, int waited);
// A reply filter: 0 accepts *mp (which it may replace, or set to NULL
// when it had to free the chain), non-zero ignores it.
typedef int (*nfs_boot_filter_t)(struct mbuf** mp, void* context);

extern "C" {

// Sends a copy of snd to nam at 0, 1, 3, 6, 10, 15, 20 and 25 seconds
// until filter accepts a reply (ETIMEDOUT at 30 seconds); the accepted
// reply and its source address go to *rcv and *from_p when asked for.
// Sleeps.  0, ETIMEDOUT, ENOBUFS or the socket layer's error; snd stays
// the caller's.
[[nodiscard]] int nfs_boot_sendrecv(struct socket* so, struct mbuf* nam, nfs_boot_sendhook_t sndproc,
                                    struct mbuf* snd, nfs_boot_filter_t filter, struct mbuf** rcv,
                                    struct mbuf** from_p, void* context, struct lwp* l);
// A 1-second receive limit; broadcast sends; a bind to the IPv4
// wildcard address and port.  The socket layer's error.
int nfs_boot_setrecvtimo(struct socket* so);
int nfs_boot_enbroadcast(struct socket* so);
int nfs_boot_sobind_ipport(struct socket* so, uint16_t port, struct lwp* l);

// One call of prog/vers/func at sa from a reserved port.  *data holds
// the arguments; on 0 it holds the results, on an error it is freed and
// NULL.  *from_p (when given) gets the reply's source address.
[[nodiscard]] int krpc_call(const struct sockaddr_in* sa, uint32_t prog, uint32_t vers, uint32_t func,
                            struct mbuf** data, struct mbuf** from_p, struct lwp* l);
// krpc_call's reply filter; context points at the transaction id.
int krpccheck(struct mbuf** mp, void* context);
// The port of prog/vers/proto at sa's port mapper, in network order.
[[nodiscard]] int krpc_portmap(const struct sockaddr_in* sa, uint32_t prog, uint32_t vers, uint32_t proto,
                               uint16_t* portp, struct lwp* l);

// XDR strings and IPv4 addresses.  The encoders return a new mbuf (NULL
// when the string is over 2048 bytes encoded or no cluster is free); the
// decoders consume the chain and return what follows the item, NULL
// (the chain freed) when it does not hold one.  xdr_string_decode copies
// at most *lenp bytes into buf, which holds one byte more for the NUL,
// and reports the copied length.
struct mbuf* xdr_string_encode(const char* str, size_t len);
struct mbuf* xdr_string_decode(struct mbuf* m, char* buf, size_t* lenp);
struct mbuf* xdr_inaddr_encode(const struct in_addr* ia);
struct mbuf* xdr_inaddr_decode(struct mbuf* m, struct in_addr* ia);

}  // extern "C"
