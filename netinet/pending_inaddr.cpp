// Weak placeholders for IGMP entry points the group records call until the
// IGMP code is merged; this file goes away at integration.

#include "netinet/igmp_var.h"

extern "C" {

__attribute__((weak)) int igmp_joingroup(struct in_multi*) { return 0; }
__attribute__((weak)) void igmp_leavegroup(struct in_multi*) {}
__attribute__((weak)) void igmp_purgeif(struct ifnet*) {}

}  // extern "C"
