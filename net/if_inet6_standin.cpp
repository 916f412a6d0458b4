// Stand-ins for what the interface layer asks of IPv6
// (net/if_inet6_standin.h).

#include "net/if_inet6_standin.h"

extern "C" {

// stand-in: IPv6.  Not configured, so nothing reacts to interfaces.
__attribute__((weak)) bool in6_present = false;
__attribute__((weak)) void in6_if_up(struct ifnet*) {}
__attribute__((weak)) void in6_if_down(struct ifnet*) {}
__attribute__((weak)) void in6_if_link_up(struct ifnet*) {}
__attribute__((weak)) void in6_if_link_down(struct ifnet*) {}
__attribute__((weak)) void nd6_setmtu(struct ifnet*) {}

}  // extern "C"
