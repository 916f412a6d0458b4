// The diskless-boot record: what configuring the boot interface leaves
// for mounting the root over NFS.  The mount-root operation allocates it
// zeroed and hands it to nfs_boot_init (nfs/nfs_boot.cpp), which gets the
// configuration by BOOTP/DHCP (nfs/nfs_bootdhcp.cpp) and the root handle
// from the server's mount daemon over the boot-time RPC client
// (nfs/krpc.h).  Everything here runs in the thread mounting the root.
#pragma once

#include <stdint.h>

#include "netinet/in.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsproto.h"

struct ifnet;
struct mbuf;
struct rtentry;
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

// What the BOOTP/DHCP exchange has learnt (the boot information flags);
// the boot goes on only with all of NFS_BOOT_ALLINFO.
#define NFS_BOOT_HAS_MYIP 0x01
#define NFS_BOOT_HAS_GWIP 0x02
#define NFS_BOOT_HAS_MASK 0x04
#define NFS_BOOT_HAS_SERVADDR 0x08
#define NFS_BOOT_HAS_SERVER 0x10
#define NFS_BOOT_HAS_ROOTPATH 0x40
#define NFS_BOOT_ALLINFO 0x5f

// The smallest interface MTU the boot applies.
#define NFS_BOOT_MINMTU 576

extern "C" {
// Non-zero: configure by BOOTP/DHCP (the only method built in).
extern int nfs_boot_rfc951;

// Configures the interface of root_device and fills the record's root
// mount; 0, or an error number after undoing its own configuration.
[[nodiscard]] int nfs_boot_init(struct nfs_bootinfo* nd, struct lwp* l);
// Removes what nfs_boot_init configured on the interface.
void nfs_boot_cleanup(struct nfs_bootinfo* nd, struct lwp* l);

// Interface configuration through a socket of its own; each returns the
// interface request's error and prints what failed.  Bringing an
// interface up and adding an address wait 3 seconds for the link.
int nfs_boot_ifupdown(struct ifnet* ifp, struct lwp* l, int up);
int nfs_boot_setaddress(struct ifnet* ifp, struct lwp* l, uint32_t addr, uint32_t netmask, uint32_t braddr);
int nfs_boot_deladdress(struct ifnet* ifp, struct lwp* l, uint32_t addr);
void nfs_boot_setmtu(struct ifnet* ifp, int mtu, struct lwp* l);
// Deletes every IPv4 route through the interface (nfs_boot_delroute is
// the walk's visitor; it always returns 0).
void nfs_boot_flushrt(struct ifnet* ifp);
int nfs_boot_delroute(struct rtentry* rt, void* arg);

// The BOOTP/DHCP exchange on nd's interface: fills the addresses, the
// MTU, the server and "server:path", sets what it learnt in *flags.  On
// an error the interface is down again, except for EADDRNOTAVAIL (an
// answer without every option needed), which leaves it configured.
[[nodiscard]] int nfs_bootdhcp(struct nfs_bootinfo* nd, struct lwp* l, int* flags);
// The exchange's per-send hook (the seconds waited into the request)
// and reply filter (0: a sound answer to this exchange).
int bootpset(struct mbuf* m, void* context, int waited);
int bootpcheck(struct mbuf** mp, void* context);
}
