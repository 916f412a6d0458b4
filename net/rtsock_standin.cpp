// Stand-ins of the routing socket's announcements (declared in
// net/route.h), which the routing table makes before the routing socket
// exists.

#include "net/route.h"

extern "C" {

// stand-in: routing socket.  No routing socket exists to read them, so
// route changes, misses, redirects and interface changes go unannounced.
__attribute__((weak)) void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
__attribute__((weak)) void rt_ifmsg(struct ifnet*) {}
__attribute__((weak)) void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
__attribute__((weak)) void rt_ifannouncemsg(struct ifnet*, int) {}

}  // extern "C"
