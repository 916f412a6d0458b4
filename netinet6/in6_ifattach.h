// Starting IPv6 on an interface and removing it (netinet6/in6_ifattach.cpp):
// the loopback and link-local addresses, interface identifiers, temporary
// identifiers with their regeneration, the node-information group.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet6/in6.h"
#include "sys/callout.h"

struct ifnet;

extern "C" {
extern callout_t in6_tmpaddrtimer_ch;
// Seconds; the temporary-address timer's period is
// ip6_temp_preferred_lifetime - ip6_desync_factor - ip6_temp_regen_advance.
extern int ip6_temp_regen_advance;  // 5
extern int ip6_desync_factor;  // drawn below 600 at IPv6 start

void in6_ifattach(struct ifnet* ifp, struct ifnet* altifp);
void in6_ifdetach(struct ifnet* ifp);
int in6_ifattach_linklocal(struct ifnet* ifp, struct ifnet* altifp);
// Bytes 8-15 of in6 from the interface's link-level address; 0 or -1.
int in6_get_hw_ifid(struct ifnet* ifp, struct in6_addr* in6);
int in6_get_tmpifid(struct ifnet* ifp, uint8_t* retbuf, const uint8_t* baseid, int generate);
int generate_tmp_ifid(uint8_t* history, const uint8_t* base, uint8_t* result);
void in6_tmpaddrtimer(void* arg);
// The node-information group of a host name, zone embedded; 0 or -1.
int in6_nigroup(struct ifnet* ifp, const char* name, int namelen, struct sockaddr_in6* sa6);
}
