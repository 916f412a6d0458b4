// The Internet checksum of the first bytes of a packet, over the
// platform's chain walk.

#include "netinet/ip_var.h"
#include "sys/mbuf.h"

extern "C" int in_cksum(struct mbuf* m, int len) { return cpu_in_cksum(m, len, 0, 0); }
