// TCP tracking of state entries and ICMP errors matched against them
// (netinet/ip_state_tcp.cpp, netinet/ip_state_icmp.cpp).  The entry, its
// TCP side blocks and the state numbers are the state table's
// (netinet/ip_state.h); ipf_tcp_age and the queue-table set-up are
// declared there too, since NAT ages its sessions with them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil.h"
#include "netinet/ip_state.h"

struct tcphdr;

// Largest window-scale shift kept (RFC 7323).
inline constexpr uint32_t IPF_TCP_MAXWINSCALE = 14;

// The window and state check of one TCP candidate of a lookup, under the
// entry's lock: 1 the segment belongs to the entry (sides advanced, entry
// aged), 0 it does not (counted; an out-of-window segment is marked
// PI_OOW).  Acknowledgements arriving under new ISNs are taken back into
// the hosts' numbers first.
int ipf_tcp_window_check(ipf_pktinfo* fin, tcphdr* tcp, ipf_state_entry* is);

// An entry copied from a peer's record is made at the opener's SYN; the
// answer's window scale never reaches it and the peer's updates carry
// none.  Where the opener offered scaling and the other side has since
// answered, that side's windows are read with the largest shift: the copy
// checks more loosely than its peer, never cutting windows the hosts
// agreed on.
void ipf_tcp_sync_scale(ipf_state_entry* is);

// Parses the options of a segment whose header is fully in the packet
// into td: 1 parsed whole, 0 header too short or option area cut by the
// packet, -1 a known option with a wrong length (counted).
int ipf_tcpoptions(ipf_state_soft* softs, ipf_pktinfo* fin, tcphdr* tcp, ipf_tcp_side* td);
// The walk itself over `len` option bytes; `bad` counts wrong lengths.
int ipf_tcpoptions_walk(const uint8_t* opt, size_t len, ipf_tcp_side* td, uint32_t* bad);

// Initial sequence numbers of rules with the new-ISN flag: the offset of
// the packet's direction taken once (ipf_checknewisn), then added to the
// sequence of outgoing segments (ipf_fixoutisn) and taken off the
// acknowledgement of incoming ones (ipf_fixinisn), checksums patched.
void ipf_checknewisn(ipf_pktinfo* fin, ipf_state_entry* is);
void ipf_fixoutisn(ipf_pktinfo* fin, ipf_state_entry* is);
void ipf_fixinisn(ipf_pktinfo* fin, ipf_state_entry* is);

// An IPv4 ICMP / an ICMPv6 error that missed: the entry of the packet it
// quotes when that entry admits it, returned with the state table's lock
// held for reading (as a lookup hit); null with the lock not held.
ipf_state_entry* ipf_checkicmpmatchingstate(ipf_pktinfo* fin);
ipf_state_entry* ipf_checkicmp6matchingstate(ipf_pktinfo* fin);
// Whether entry `is` lets the error through (0) or not (non-zero: the
// ICMP head group's block verdict, or 1); sets the error's reply flag
// from `src`, the quoted packet's source.
int ipf_allowstateicmp(ipf_pktinfo* fin, ipf_state_entry* is, const ipf_addr* src);
