// Stand-ins of the IPv4 and ARP services (net/inet_standin.h).
// Each one that is handed a packet frees it, as its owner's contract says
// the packet is consumed; the queues accept nothing (their limit is 0), so
// every frame for them is counted as a drop and freed.

#include "net/inet_standin.h"

#include "sys/mbuf.h"

extern "C" {

// stand-in: IPv4.  No protocol drains the ARP queue.
__attribute__((weak)) struct ifq arpintrq;

// stand-in: IPv4.  Loopback checksums off.
__attribute__((weak)) int ip_do_loopback_cksum;
__attribute__((weak)) int udp_do_loopback_cksum;
__attribute__((weak)) int tcp_do_loopback_cksum;

// stand-in: IPv4.  No ARP: no address is ever
// known, and the packet is freed.
__attribute__((weak)) bool arpresolve(struct ifnet*, struct rtentry*, struct mbuf* m, const struct sockaddr*,
                                      uint8_t*, size_t) {
    m_freem(m);
    return false;
}
__attribute__((weak)) void arp_ifinit(struct ifnet*, struct ifaddr*) {}
__attribute__((weak)) void revarpinput(struct mbuf* m) { m_freem(m); }


// stand-in: IPv4.  Nothing defers checksums yet.
__attribute__((weak)) void ip_undefer_csum(struct mbuf*, size_t, int) {}

}  // extern "C"
