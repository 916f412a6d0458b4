// What the stand-ins of nfsd_svc_test_env.cpp record for the service
// call's host tests.
#pragma once

#include <stddef.h>

#include "nfs/nfs_export.h"
#include "nfs/nfsproto.h"
#include "sys/kauth.h"

namespace nfsd_test {
// Requests each procedure's handler served, by generic procedure.
extern int handled[NFS_NPROCS];
// The effective user the last request ran as.
extern uid_t last_uid;
// Requests handed to write gathering.
extern int gathered;
// Export-list calls that reached the export code, and the last one's
// count and entry (as the kernel copied it).
extern int exports_calls;
extern size_t last_nexports;
extern struct export_request last_export;
// Whether the last call was handed any entry.
extern bool last_exports_copied;
}  // namespace nfsd_test
