// stf: the one 6to4 interface, carrying IPv6 for 2002::/16 inside IPv4
// protocol 41 to the IPv4 address embedded in the destination
// (net/if_stf.cpp).
#pragma once

#include "net/if.h"
#include "net/route.h"

struct encaptab;
struct protosw;

#define IFT_STF 0xd7
#define STF_MTU 1280
#define STF_MTU_MIN 1280
#define STF_MTU_MAX 8192

struct stf_softc {
    struct ifnet sc_if;
    struct route_cache sc_ro;  // towards the last outer destination
    const struct encaptab* encap_cookie;
    struct {
        struct stf_softc* le_next;
        struct stf_softc** le_prev;
    } sc_list;
};
static_assert(offsetof(struct stf_softc, sc_if) == 0, "the interface is the record");

extern "C" {

extern struct stf_softc_head {
    struct stf_softc* lh_first;
} stf_softc_list;
extern struct if_clone stf_cloner;
extern const struct protosw in_stf_protosw;

void stfattach(int count);
int stf_clone_create(struct if_clone* ifc, int unit);
int stf_clone_destroy(struct ifnet* ifp);
int stf_encapcheck(struct mbuf* m, int off, int proto, void* arg);
void in_stf_input(struct mbuf* m, int off, int proto);
int stf_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
int stf_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void stf_rtrequest(int cmd, struct rtentry* rt, const struct rt_addrinfo* info);

}  // extern "C"
