// Temporary weak definitions of what the pcb code calls in the IPv4
// address and IP layers before those are merged.

#include "net/if.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"

extern "C" {

__attribute__((weak)) extern const struct sockaddr_in in_any = {sizeof(struct sockaddr_in), AF_INET, 0, {INADDR_ANY}, {}};

__attribute__((weak)) int anonportmin = 49152;
__attribute__((weak)) int anonportmax = 65535;
__attribute__((weak)) int lowportmin = 600;
__attribute__((weak)) int lowportmax = 1023;

__attribute__((weak)) struct in_ifaddrhead_t in_ifaddrhead;
__attribute__((weak)) struct in_ifaddrhashhead* in_ifaddrhashtbl;
__attribute__((weak)) u_long in_ifaddrhash;

// The first address not on a loopback interface.
__attribute__((weak)) struct sockaddr_in* in_selectsrc(struct sockaddr_in*, struct route_cache*, int,
                                                       struct ip_moptions*, int* errorp) {
    for (struct in_ifaddr* ia = in_ifaddrhead.tqh_first; ia != nullptr; ia = ia->list_link.tqe_next)
        if (!(ia->ifa.ifa_ifp->if_flags & IFF_LOOPBACK)) return &ia->addr;
    *errorp = EADDRNOTAVAIL;
    return nullptr;
}

__attribute__((weak)) void in_delmulti(struct in_multi*) {}
__attribute__((weak)) void ip_freemoptions(struct ip_moptions*) {}

}  // extern "C"
