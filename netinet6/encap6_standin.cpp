// Stand-ins for the IPv6 tunnel entry points of the Internet6 switch
// (declared in netinet6/in6_proto.h), until the pseudo-interfaces exist.

#include "netinet6/in6_proto.h"
#include "netinet6/raw_ip6.h"

extern "C" {

// stand-in: network pseudo-interfaces.  No tunnel: the packet is raw
// IPv6 input's.
__attribute__((weak)) int encap6_input(struct mbuf** mp, int* offp, int proto) { return rip6_input(mp, offp, proto); }
// stand-in: network pseudo-interfaces.  No tunnel to tell.
__attribute__((weak)) void* encap6_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }

}  // extern "C"
