// The world of the raw IPv6 and multicast-routing host tests: a family-24
// domain whose raw rows are the real raw IPv6 sockets, two multicast test
// interfaces, and recording doubles (linked in with --wrap) of the IPv6
// services around them: pcb allocation, the checksum, source selection,
// IPv6 output, ICMPv6 errors, neighbour output, loopback and the counters.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "netinet6/in6.h"

struct ifnet;
struct mbuf;
struct socket;

namespace mr6_test {

// Addresses: 2001:db8::1 on tst0 (kHost), fe80::1 link-local on both.
extern const struct in6_addr kHost, kPeer, kOther, kGroup, kLinkLocal, kMapped;
// An address from its eight 16-bit groups.
struct in6_addr a6(std::initializer_list<uint16_t> groups);

extern struct ifnet tst0, tst1;

// What a double was handed.
struct sent {
    std::vector<uint8_t> bytes;
    struct ifnet* ifp;  // the multicast interface (ip6_output) or the interface (others)
    int hlim;           // multicast hop limit of ip6_output's options, else -1
    int flags;
    bool had_options;  // ip6_output was given packet options
};
extern std::vector<sent> ip6_out, nd6_out, mloop, looped;
extern int ip6_output_error;
struct icmp6_sent {
    int type, code, param;
    std::vector<uint8_t> bytes;
};
extern std::vector<icmp6_sent> icmp6_errors;
extern std::vector<unsigned> ifstat_counted, ip6stat_counted;
// (if, request) pairs of if_mcastop.
extern std::vector<std::pair<struct ifnet*, unsigned long>> mcast_ops;
extern int mcast_op_error;
// A group this node belongs to on tst1 (the group-record lookup answers it).
extern struct in6_addr member_group;
// Where ip6_get_prevhdr points, from the packet start; -1: the real one.
extern int prevhdr_at;
// The IPv6-level options ip6_ctloutput was asked for.
extern std::vector<int> ctloutput_names;
// The address in6_selectsrc gives; the interface it reports.
extern struct ifnet* selected_ifp;

// icmp6_mtudisc_update's validated arguments; in6_pcbnotify's commands
// and sources.
extern std::vector<int> mtudisc_validated;
struct notified {
    int cmd;
    struct in6_addr src;
    void* arg;
};
extern std::vector<notified> notifications;
// What ip6_setpktopts answers, and how often it was asked.
extern int setpktopts_error, setpktopts_calls;
// The pcb flag bits ip6_savecontrol was called for.
extern std::vector<uint32_t> savecontrol_flags;

void setup();
void reset();
uint64_t ip6stat(int i);
uint64_t rip6stat(int i);
uint64_t pim6stat(int i);

// A packet: IPv6 header (src, dst, nxt, hlim) and payload, received on rcvif.
struct mbuf* packet(const struct in6_addr& src, const struct in6_addr& dst, int nxt, const std::vector<uint8_t>& payload,
                    struct ifnet* rcvif, int hlim = 64);
std::vector<uint8_t> bytes_of(struct mbuf* m);
// The internet checksum the wire carries for payload, pseudo-header included.
uint16_t cksum6(const struct in6_addr& src, const struct in6_addr& dst, int nxt, const std::vector<uint8_t>& payload);

// One record in a socket's receive buffer.
struct record {
    struct sockaddr_in6 from;
    std::vector<uint8_t> data;
    bool control;
};
std::vector<record> drain(struct socket* so);

// Virtual clock ticks (hz per second).
void ticks(int n);

}  // namespace mr6_test
