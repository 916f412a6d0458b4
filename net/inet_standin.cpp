// Stand-ins of the IPv4 and AppleTalk services (net/inet_standin.h).
// Each one that is handed a packet frees it, as its owner's contract says
// the packet is consumed; the queues accept nothing (their limit is 0), so
// every frame for them is counted as a drop and freed.

#include "net/inet_standin.h"

#include "sys/mbuf.h"

extern "C" {

// stand-in: AppleTalk.  No protocol drains these queues.
__attribute__((weak)) struct ifq atintrq1;
__attribute__((weak)) struct ifq atintrq2;

// stand-in: AppleTalk.  No AppleTalk.
__attribute__((weak)) bool aarpresolve(struct ifnet*, struct mbuf* m, const struct sockaddr*, uint8_t*) {
    m_freem(m);
    return false;
}
__attribute__((weak)) void aarpinput(struct ifnet*, struct mbuf* m) { m_freem(m); }
// stand-in: AppleTalk.  No interface has an AppleTalk address.
__attribute__((weak)) struct at_ifaddr* at_ifawithnet(const struct sockaddr*, struct ifnet*) { return nullptr; }

}  // extern "C"
