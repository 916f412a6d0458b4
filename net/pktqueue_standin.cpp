// Stand-ins for the protocol input queues the interface layer waits on
// and exports (declared in net/pktqueue.h).

#include "net/pktqueue.h"

extern "C" {

// stand-in: IPv6.  No input queue: its nodes read as empty.
__attribute__((weak)) pktqueue_t* ip6_pktq = nullptr;

}  // extern "C"
