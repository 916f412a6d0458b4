// What the interface layer asks of AppleTalk (net/if_inet_standin.cpp
// holds it until AppleTalk exists).
#pragma once

struct at_ifaddr;  // begins with its struct ifaddr
struct ifnet;
struct sockaddr;

extern "C" {
// The interface's AppleTalk address for the network of sat, or NULL.
struct at_ifaddr* at_ifawithnet(const struct sockaddr* sat, struct ifnet* ifp);
}
