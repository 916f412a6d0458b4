// Ephemeral port selection after the algorithm families of RFC 6056, for
// the pcbs of both Internet families (netinet/portalgo.cpp).  Called under
// softnet_lock from bind and connect.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"
#include "sys/sysctl.h"

struct pcb_header;
struct sysctllog;

// Algorithm indices, in the order of the table (and of the names listed by
// net.inet.ip.anonportalgo.available).
#define PORTALGO_QEL 0
#define PORTALGO_RANDOM_START 1
#define PORTALGO_RANDOM_PICK 2
#define PORTALGO_HASH 3
#define PORTALGO_DOUBLEHASH 4
#define PORTALGO_RANDINC 5
#define PORTALGO_NALGOS 6
// (PORTALGO_DEFAULT, 0xffff, is in netinet/in_pcb.h.)

// Bits of the reserve bitmaps: port p is bit p % 32 of word p / 32.
#define PORTALGO_RESERVE_WORDS (65536 / 32)

extern "C" {

// The algorithm of pcbs that follow their family; 0 ("qel") at start.
extern int inet4_portalgo;
extern int inet6_portalgo;
// Ports never chosen as ephemeral ports, per family.
extern uint32_t inet4_reserve[PORTALGO_RESERVE_WORDS];
extern uint32_t inet6_reserve[PORTALGO_RESERVE_WORDS];
// Per [kind: stream, datagram][family: 4, 6][range: low, anonymous]
// [algorithm] cursors.
extern uint16_t portalgo_next_ephemeral[2 * 2 * 2 * PORTALGO_NALGOS];

// A free ephemeral port for the pcb, in host order into *port (0 when the
// choice waits for the foreign address).  0, EAGAIN ("qel" found none),
// EADDRINUSE (the others found none), EPFNOSUPPORT or EAFNOSUPPORT.
int portalgo_randport(uint16_t* port, struct pcb_header* ph, kauth_cred_t cred);
// 0..5, or PORTALGO_DEFAULT for the family's choice; else EINVAL.
int portalgo_algo_index_select(struct pcb_header* ph, int index);

// Handlers of net.inet.ip.anonportalgo and net.inet6.ip6.anonportalgo.
int sysctl_portalgo_available(SYSCTLFN_ARGS);
int sysctl_portalgo_selected4(SYSCTLFN_ARGS);
int sysctl_portalgo_selected6(SYSCTLFN_ARGS);
int sysctl_portalgo_reserve4(SYSCTLFN_ARGS);
int sysctl_portalgo_reserve6(SYSCTLFN_ARGS);

// Creates the anonportalgo node and its children (available, selected,
// reserve) under the IP layer's node ip (net.inet.ip, or net.inet6.ip6 for
// family 24).  The IP layers call it from their sysctl set-up.
int portalgo_sysctl_setup(struct sysctllog** log, const struct sysctlnode* ip, int family);

}  // extern "C"
