// Server sockets and request intake.
#include "nfs/nfsrv_socket.h"

#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsrvcache.h"
