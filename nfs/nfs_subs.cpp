// Start and stop of the RPC layer, its tables and constants, the client's
// call header and transaction ids.
#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_request.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/rpcv2.h"
#include "nfs/xdr_subs.h"
