// gif: point-to-point tunnels carrying IPv4 or IPv6 inside an outer IPv4
// or IPv6 header (net/if_gif.cpp, the outer halves netinet/in_gif.cpp and
// netinet6/in6_gif.cpp).
#pragma once

#include <stdint.h>

#include "net/if.h"
#include "net/route.h"

struct encaptab;
struct mbuf;
struct protosw;
struct encap6_protosw;
struct sockaddr;

#define IFT_GIF 0xf0
#define GIF_MTU 1280
#define GIF_MTU_MIN 1280
#define GIF_MTU_MAX 8192

struct gif_softc {
    struct ifnet gif_if;
    struct sockaddr* gif_psrc;  // outer source, NULL when unconfigured
    struct sockaddr* gif_pdst;
    struct route_cache gif_ro;  // towards the outer destination
    const struct encaptab* encap_cookie4;
    const struct encaptab* encap_cookie6;
    struct {
        struct gif_softc* le_next;
        struct gif_softc** le_prev;
    } gif_list;
    void* gif_si;  // output soft interrupt
};
static_assert(offsetof(struct gif_softc, gif_if) == 0, "the interface is the tunnel");

extern "C" {

extern struct gif_softc_head {
    struct gif_softc* lh_first;
} gif_softc_list;
extern struct if_clone gif_cloner;
extern const struct protosw in_gif_protosw;
extern const struct encap6_protosw in6_gif_protosw;

void gifattach(int count);
int gif_clone_create(struct if_clone* ifc, int unit);
int gif_clone_destroy(struct ifnet* ifp);
void gifattach0(struct gif_softc* sc);
int gif_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
void gifintr(void* arg);
void gif_input(struct mbuf* m, int af, struct ifnet* ifp);
int gif_ioctl(struct ifnet* ifp, u_long cmd, void* data);
int gif_set_tunnel(struct ifnet* ifp, const struct sockaddr* src, const struct sockaddr* dst);
void gif_delete_tunnel(struct ifnet* ifp);

int in_gif_output(struct ifnet* ifp, int family, struct mbuf* m);
void in_gif_input(struct mbuf* m, int off, int proto);
int in_gif_attach(struct gif_softc* sc);
int in_gif_detach(struct gif_softc* sc);

int in6_gif_output(struct ifnet* ifp, int family, struct mbuf* m);
int in6_gif_input(struct mbuf** mp, int* offp, int proto);
int in6_gif_attach(struct gif_softc* sc);
int in6_gif_detach(struct gif_softc* sc);
void* in6_gif_ctlinput(int cmd, const struct sockaddr* sa, void* d);

}  // extern "C"
