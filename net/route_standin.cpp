// Stand-in of the routing table's lookup that Ethernet output makes
// (declared in net/route.h; net/if_route_standin.cpp has the others).

#include "net/route.h"

extern "C" {

// stand-in: routing table.  No table exists yet: no route is found.
__attribute__((weak)) struct rtentry* rtalloc1(const struct sockaddr*, int) { return nullptr; }

}  // extern "C"
