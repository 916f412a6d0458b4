// The private side of the event counters, shared with their tests: the
// export walk behind kern.evcnt with its copy routine as a parameter.
#pragma once

#include <stddef.h>

#include "sys/evcnt.h"

struct lwp;
struct sysctlnode;

#define EVCNT_RECBUF 544      // the largest record (two 255-byte strings), rounded up
#define EVCNT_RETRIES 100     // walks restarted after detaches before EAGAIN
#define EVCNT_SLACK 1024      // added to the size reported without a buffer

// Whether the caller may see kernel addresses in the records: the kernel
// itself (no thread) always, a thread only with the private sysctl right.
bool evcnt_addresses_visible(struct lwp* l);

// The walk of kern.evcnt: filter -1 (any type) or a type, flags 0 (all)
// or 1 (non-zero counts only).  oldp NULL asks for the size only.  Called
// without the sysctl tree lock; takes evcnt_lock and drops it around each
// copy.
int evcnt_export(int filter, int flags, void* oldp, size_t* oldlenp, bool addresses,
                 int (*copyout)(const void* kaddr, void* uaddr, size_t len));

// kern.evcnt's handler: {filter, flags} below the node, or a query.
extern "C" int sysctl_doevcnt(const int* name, unsigned int namelen, void* oldp, size_t* oldlenp,
                              const void* newp, size_t newlen, const int* oname, struct lwp* l,
                              const struct sysctlnode* rnode);
