// The encapsulation table: tunnels register the outer address pair (with
// masks) or a match function their packets of IP protocols 4 and 41 are
// recognised by, and IPv4 and IPv6 input hand every such packet to the
// best registration; what nobody claims is raw IP's (net/ip_encap.cpp).
// Also the ECN rules between an inner and an outer header.
#pragma once

#include <stdint.h>

#include "net/radix.h"
#include "netinet6/in6_proto.h"
#include "sys/protosw.h"

struct ip;
struct mbuf;
struct sockaddr;

// ECN modes of the mapping functions.
#define ECN_ALLOWED 1
#define ECN_FORBIDDEN 0
#define ECN_NOCARE (-1)

// The packet tag carrying a registration's argument to its input routine.
#define PACKET_TAG_ENCAP 2

// The IPv6 switch keeps its input routines apart from struct protosw, so
// an AF_INET6 registration's switch is the first member of this record
// and its input routine follows.
struct encap6_protosw {
    struct protosw sw;
    ip6_input_fn input;
};

typedef int (*encap_match_fn)(struct mbuf* m, int off, int proto, void* arg);

struct encaptab {
    struct radix_treenode nodes[2];
    struct {
        struct encaptab* le_next;
        struct encaptab** le_prev;
    } chain;
    int af;
    int proto;  // inner protocol, -1 for any
    struct sockaddr* addrpack;
    struct sockaddr* maskpack;
    struct sockaddr* src;  // local: matched against the outer destination
    struct sockaddr* srcmask;
    struct sockaddr* dst;  // remote: matched against the outer source
    struct sockaddr* dstmask;
    encap_match_fn func;
    const struct protosw* psw;
    void* arg;
};

// Key packs: the radix trees compare from byte 2 on.
#define ENCAP_PACK4_LEN 34
#define ENCAP_PACK4_SRC 2
#define ENCAP_PACK4_DST 18
#define ENCAP_PACK6_LEN 60
#define ENCAP_PACK6_SRC 4
#define ENCAP_PACK6_DST 32

extern "C" {

extern struct encaptab_head {
    struct encaptab* lh_first;
} encaptab;
extern void* encap_head[2];  // IPv4, IPv6 trees

void encap_init(void);
void encap4_input(struct mbuf* m, int off, int proto);
int encap6_input(struct mbuf** mp, int* offp, int proto);
void* encap6_ctlinput(int cmd, const struct sockaddr* sa, void* d);

const struct encaptab* encap_attach(int af, int proto, const struct sockaddr* sp, const struct sockaddr* sm,
                                    const struct sockaddr* dp, const struct sockaddr* dm,
                                    const struct protosw* psw, void* arg);
const struct encaptab* encap_attach_func(int af, int proto, encap_match_fn func, const struct protosw* psw,
                                         void* arg);
int encap_detach(const struct encaptab* cookie);
// Once per packet: the tag is taken off.
void* encap_getarg(struct mbuf* m);

void ip_ecn_ingress(int mode, uint8_t* outer, const uint8_t* inner);
void ip_ecn_egress(int mode, const uint8_t* outer, uint8_t* inner);
// ip_ecn_egress on an inner IPv4 header, its checksum kept true.
void ip_ecn_egress_header(int mode, const uint8_t* outer, struct ip* inner);
void ip6_ecn_ingress(int mode, uint32_t* outer, const uint32_t* inner);
void ip6_ecn_egress(int mode, const uint32_t* outer, uint32_t* inner);

}  // extern "C"
