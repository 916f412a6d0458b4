// Stand-ins for the protocol input queues the interface layer waits on
// and exports (declared in net/pktqueue.h).  None is left: IPv4 and IPv6
// make theirs at start-up.

#include "net/pktqueue.h"
