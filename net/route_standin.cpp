// Stand-ins of the routing table's lookups that Ethernet output makes
// (declared in net/route.h).

#include "net/route.h"

extern "C" {

// stand-in: routing table.  No table exists yet: no route is found, and
// none is ever handed out to be released.
__attribute__((weak)) struct rtentry* rtalloc1(const struct sockaddr*, int) { return nullptr; }
__attribute__((weak)) void rtfree(struct rtentry*) {}

}  // extern "C"
