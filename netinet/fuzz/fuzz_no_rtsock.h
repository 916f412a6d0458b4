// The routing socket's announcements, empty: the filter fuzzers link the
// network objects without the routing socket, and nothing they drive
// announces anything.  Include it in one file of a fuzzer only.
#pragma once

struct ifnet;
struct rt_addrinfo;
struct ifaddr;
struct rtentry;

extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}
