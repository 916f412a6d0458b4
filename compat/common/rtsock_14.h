// The release-1.4 interface messages (type 14, 84 bytes) of the
// release-5.0 routing domain (net/rtsock_50.cpp calls them).
#pragma once

#include <stddef.h>

struct ifnet;
struct rt_addrinfo;
struct rt_dump_state;

extern "C" {
// Announces an interface change to the old routing listeners.
void compat_14_rt_oifmsg(struct ifnet* ifp);
// Writes one old interface message during a net.oroute.rtable dump: the
// work buffer holds the message rt_msg2 built (len bytes, the addresses
// after the 84-byte header); its header is filled from the interface and
// the whole message copied to the walk's position, which advances.
int compat_14_iflist(struct ifnet* ifp, struct rt_dump_state* w, struct rt_addrinfo* info, size_t len);
}
