// Stand-ins for the engine's keepalive, Cisco and ioctl entry points, which
// the network and authentication protocols' tests do not exercise.

#include "net/if_spppvar.h"
#include "sys/errno.h"

void sppp_keepalive(void*) {}
void sppp_cisco_input(struct sppp*, struct mbuf*) {}
void sppp_cisco_send(struct sppp*, int, int32_t, int32_t) {}
int sppp_ioctl(struct ifnet*, u_long, void*) { return ENOTTY; }
