// Protocol domains: one static record per address family, with its
// protocol switch array, and the registry that start-up fills (the list
// `domains` in attach order and `domain_array` by family), the lookups,
// control input, the two protocol timers and the family-independent
// socket-address routines.
//
// The list and table are written only during start-up and read without
// locks afterwards.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/cdefs.h"
#include "sys/mbuf.h"  // max_linkhdr, max_protohdr
#include "sys/socket.h"

struct ifnet;
struct ifq;
struct lwp;
struct mbuf;
struct protosw;
struct route_cache;

struct domain {
    int dom_family;
    const char* dom_name;
    void (*dom_init)(void);
    // In-kernel access rights of a received control message into the
    // receiver's form; releasing those of one never received.
    int (*dom_externalize)(struct mbuf* control, struct lwp* l, int flags);
    void (*dom_dispose)(struct mbuf* control);
    const struct protosw* dom_protosw;
    const struct protosw* dom_protoswNPROTOSW;  // end of the array
    int (*dom_rtattach)(void** table, int off);
    int dom_rtoffset;  // of the routing key, in bits
    int dom_maxrtkey;
    void* (*dom_ifattach)(struct ifnet* ifp);
    void (*dom_ifdetach)(struct ifnet* ifp, void* data);
    const void* (*dom_sockaddr_const_addr)(const struct sockaddr* sa, socklen_t* lenp);
    void* (*dom_sockaddr_addr)(struct sockaddr* sa, socklen_t* lenp);
    int (*dom_sockaddr_cmp)(const struct sockaddr* a, const struct sockaddr* b);
    int (*dom_sockaddr_externalize)(struct sockaddr* dst, socklen_t dstlen, const struct sockaddr* src);
    const struct sockaddr* dom_sa_any;  // the wildcard address, or NULL
    struct ifq* dom_ifqueues[2];        // legacy input queues purged on detach
    struct domain* dom_next;            // on `domains`
    u_int dom_sa_cmpofs;                // the generic comparison's window
    u_int dom_sa_cmplen;                // 0: compare everything
    struct {
        struct route_cache* lh_first;
    } dom_rtcache;
};

// Families 0..34 index domain_array.
#define DOMAIN_ARRAY_SLOTS AF_MAX

extern "C" {

extern struct domain* domains;  // attach order
extern struct domain* domain_array[DOMAIN_ARRAY_SLOTS];
extern int max_hdr;
extern int max_datalen;
extern u_int pfslowtimo_now;
extern u_int pffasttimo_now;

// Start-up: the local family's sysctl nodes, the domains of the link set
// (the routing domain last and only with attach true), the timers.
void domaininit(bool attach);
void domain_attach(struct domain* dp);

struct domain* pffinddomain(int family);
const struct protosw* pffindtype(int family, int type);
const struct protosw* pffindproto(int family, int protocol, int type);

void pfctlinput(int cmd, const struct sockaddr* sa);
void pfctlinput2(int cmd, const struct sockaddr* sa, void* ctlparam);

// Calls the drain routine of every protocol of every domain that has one.
void mbuf_drain_protocols(void);

void pfslowtimo(void* arg);
void pffasttimo(void* arg);

// Socket addresses, from kern_malloc with its flags (0 sleeps, M_NONBLOCK).
struct sockaddr* sockaddr_alloc(sa_family_t af, socklen_t socklen, int flags);
struct sockaddr* sockaddr_dup(const struct sockaddr* src, int flags);
void sockaddr_free(struct sockaddr* sa);
struct sockaddr* sockaddr_copy(struct sockaddr* dst, socklen_t socklen, const struct sockaddr* src);
int sockaddr_externalize(struct sockaddr* dst, socklen_t socklen, const struct sockaddr* src);
int sockaddr_cmp(const struct sockaddr* sa1, const struct sockaddr* sa2);
void* sockaddr_addr(struct sockaddr* sa, socklen_t* slenp);
const void* sockaddr_const_addr(const struct sockaddr* sa, socklen_t* slenp);
const struct sockaddr* sockaddr_any_by_family(sa_family_t af);
const struct sockaddr* sockaddr_any(const struct sockaddr* sa);
const void* sockaddr_anyaddr(const struct sockaddr* sa, socklen_t* slenp);
char* sockaddr_format(const struct sockaddr* sa, char* buf, size_t len);

}  // extern "C"

// A domain of the link set `domains` (attached by domaininit).
#define DOMAIN_DEFINE(name)      \
    extern struct domain name;   \
    __link_set_add_rodata(domains, name)
