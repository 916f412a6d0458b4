// The diskless-boot record: what configuring the boot interface leaves
// for mounting the root over NFS.  The mount-root operation allocates it
// zeroed and hands it to nfs_boot_init (nfs/nfs_boot_standin.cpp holds
// its place until the boot-time client exists).
#pragma once

#include <stdint.h>

#include "netinet/in.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsproto.h"

struct ifnet;
struct lwp;

// The server's name and path, "server:path", with its terminating zero.
#define NFS_BOOT_HOSTLEN 90

// The root mount as the boot configuration describes it.  The argument
// record's address, handle and host name point into this record.
struct nfs_bootmount {
    struct nfs_args ndm_args;
    struct sockaddr_in ndm_saddr;  // the port is the NFS service's
    char ndm_host[NFS_BOOT_HOSTLEN];
    uint8_t ndm_fh[NFSX_V3FHMAX];
};

struct nfs_bootinfo {
    struct ifnet* nd_ifp;
    struct in_addr nd_myip;  // network order, as the three below
    struct in_addr nd_mask;
    struct in_addr nd_gwip;  // 0: no gateway
    int nd_mtu;              // 0: leave the interface's
    struct nfs_bootmount nd_root;
};

extern "C" {
// Configures the interface of root_device and fills the record's root
// mount; 0, or an error number after undoing its own configuration.
[[nodiscard]] int nfs_boot_init(struct nfs_bootinfo* nd, struct lwp* l);
// Removes what nfs_boot_init configured on the interface.
void nfs_boot_cleanup(struct nfs_bootinfo* nd, struct lwp* l);
}
