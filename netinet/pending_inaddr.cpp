// Weak placeholders for the IGMP and port-selection entry points that the
// group records and socket options call until that code is merged; this
// file goes away at integration.

#include "netinet/igmp_var.h"
#include "netinet/portalgo.h"
#include "sys/errno.h"

extern "C" {

__attribute__((weak)) int igmp_joingroup(struct in_multi*) { return 0; }
__attribute__((weak)) void igmp_leavegroup(struct in_multi*) {}
__attribute__((weak)) void igmp_purgeif(struct ifnet*) {}
__attribute__((weak)) int portalgo_algo_index_select(struct pcb_header*, int) { return EINVAL; }

}  // extern "C"
