// Private to the NAT sources and their tests: the allocator the NAT code
// uses and its test seam.
#pragma once

#include <stddef.h>

// Zeroed memory that never sleeps (the packet path and the control path
// alike: every NAT allocation may fail and each failure is counted).
void* ipf_nat_zalloc(size_t size);
void ipf_nat_free(void* p, size_t size);

// Test seam: when set, consulted before every NAT allocation; true makes
// that allocation fail.  Null in the kernel.
extern bool (*ipf_nat_alloc_fails)(size_t size);

struct ipf_pktinfo;
struct ipf_nat_session;
// The end of both families' finalise: interface MTUs, the sync record,
// insertion, the log and the rule's reference; 0, or -1 with nothing kept.
int ipf_nat_finalise_insert(ipf_pktinfo* fin, ipf_nat_session* nat);
