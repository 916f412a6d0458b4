// An NFS client mount: the argument record of the mount call, the mount
// flags, and the per-mount state every client layer shares.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nfs/nfs.h"
#include "nfs/nfs_request.h"
#include "sys/clock_intr.h"
#include "sys/condvar.h"
#include "sys/kauth.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"

struct mbuf;
struct mount;
struct socket;
struct sockaddr;
struct vnode;
struct buf;
struct lwp;
struct statvfs;
struct fid;
struct iostat_entry;

// The mount call's argument record (72 bytes on the board: 32-bit words
// and pointers).  Only version 3 of the record is accepted.
#define NFS_ARGSVERSION 3
struct nfs_args {
    int version;
    struct sockaddr* addr;
    int addrlen;
    int sotype;
    int proto;
    uint8_t* fh;
    int fhsize;
    int flags;
    int wsize;
    int rsize;
    int readdirsize;
    int timeo;  // tenths of a second
    int retrans;
    int maxgrouplist;
    int readahead;
    int leaseterm;  // ignored, reported as 0
    int deadthresh;
    char* hostname;
};
#if defined(__arm__)
static_assert(sizeof(struct nfs_args) == 72, "nfs mount arguments are 72 bytes");
static_assert(offsetof(struct nfs_args, hostname) == 68, "nfs mount arguments layout");
#endif

// Mount flags (the argument flags, kept in nm_flag).
#define NFSMNT_SOFT 0x00000001
#define NFSMNT_WSIZE 0x00000002
#define NFSMNT_RSIZE 0x00000004
#define NFSMNT_TIMEO 0x00000008
#define NFSMNT_RETRANS 0x00000010
#define NFSMNT_MAXGRPS 0x00000020
#define NFSMNT_INT 0x00000040
#define NFSMNT_NOCONN 0x00000080
#define NFSMNT_REFUSED 0x00000100  // refused (EPROGUNAVAIL, 74)
#define NFSMNT_NFSV3 0x00000200
#define NFSMNT_KERB 0x00000400   // refused (EPROGUNAVAIL, 74)
#define NFSMNT_DUMBTIMR 0x00000800
#define NFSMNT_LEASETERM 0x00001000
#define NFSMNT_READAHEAD 0x00002000
#define NFSMNT_DEADTHRESH 0x00004000
#define NFSMNT_RESVPORT 0x00008000
#define NFSMNT_RDIRPLUS 0x00010000
#define NFSMNT_READDIRSIZE 0x00020000
#define NFSMNT_XLATECOOKIE 0x00040000
#define NFSMNT_NOAC 0x00080000

// Internal flags (nm_iflag).
#define NFSMNT_HASWRITEVERF 0x00000001
#define NFSMNT_GOTFSINFO 0x00000004
#define NFSMNT_DISMINPROG 0x00000020
#define NFSMNT_SNDLOCK 0x00000040
#define NFSMNT_RCVLOCK 0x00000100
#define NFSMNT_WAITAUTH 0x00000400
#define NFSMNT_HASAUTH 0x00000800
#define NFSMNT_WANTAUTH 0x00001000
#define NFSMNT_AUTHERR 0x00002000
#define NFSMNT_SWAPCOOKIE 0x00004000
#define NFSMNT_STALEWRITEVERF 0x00008000
#define NFSMNT_WCCKLUDGE 0x00010000

// Defaults and limits.
#define NFS_TIMEO_SECS 3       // default time-out
#define NFS_MINTIMEO_TENTHS 1
#define NFS_RETRANS 10
#define NFS_MAXRETRANS 100
#define NFS_MAXGRPS 16
#define NFS_DEFRAHEAD 2
#define NFS_MAXRAHEAD 32
#define NFS_DEFDEADTHRESH 9
#define NFS_MAXDEADTHRESH 9
#define NFS_WSIZE 8192
#define NFS_RSIZE 8192
#define NFS_READDIRSIZE 8192
#define NFS_DIRBLKSIZ 8192
#define NFS_DIRFRAGSIZ 512
#define NFS_WCCKLUDGE_TIMEOUT (24 * 60 * 60)
#define NFS_KERBAUTHBUF 400
#define NFS_MAXTIMEO_SECS 60
// The largest transfer: version 3 over datagrams, over other sockets,
// version 2; and the most any size may be.
#define NFS_MAXDGRAMDATA 61440
#define NFS_V3MAXSTREAMDATA 65536
#define NFS_V2MAXDATA 8192
#define NFS_MAXIOSIZE 65536
#define NFS_DIRSIZE_MIN 512
#define NFS_DIRSIZE_MAX 8192
#define NFS_MAXFILESIZE_MOUNT 0xffffffffull
#define NFS_MAXFILESIZE_V3 ((1ull << 40) - 1)
// I/O threads a first mount asks for when none were ever asked for.
#define NFS_DEFAULT_NIOTHREADS 4
// The mount point and the server's name as recorded (with the zero).
#define NFS_MNAMELEN 90

// Timer classes with an estimate (1..4), one smoothed pair each.
#define NFS_NTIMERCLASSES 4

// The client's per-mount state (zeroed, the mount's private data).  nm_lock
// guards what changes after the mount call unless a comment says otherwise.
struct nfs_mount_state {
    kmutex_t nm_lock;
    kcondvar_t nm_rcvcv;  // "nfsrcv"
    kcondvar_t nm_sndcv;  // "nfssnd"
    int nm_flag;          // NFSMNT_* mount flags
    struct mount* nm_mountp;
    int nm_numgrps;       // groups sent in a credential, at most 16
    struct vnode* nm_vnode;  // the root, referenced while mounted
    struct socket* nm_so;    // null while disconnected
    int nm_sotype;
    int nm_soproto;
    int nm_soflags;          // the protocol's PR_* flags
    struct mbuf* nm_nam;     // the server's socket address
    int nm_timeo;            // timer ticks
    int nm_retry;
    int nm_srtt[NFS_NTIMERCLASSES];   // scaled by 8
    int nm_sdrtt[NFS_NTIMERCLASSES];  // scaled by 4
    int nm_sent;             // outstanding requests, NFS_CWNDSCALE each
    int nm_cwnd;             // congestion window, NFS_CWNDSCALE each
    int nm_timeouts;         // consecutive
    int nm_deadthresh;
    int nm_rsize;
    int nm_wsize;
    int nm_readdirsize;
    int nm_readahead;
    // The server's write verifier; the lock orders unstable writes and
    // commits against a verifier change.
    krwlock_t nm_writeverflock;
    uint8_t nm_writeverf[8];
    // Buffers waiting for an I/O thread.
    struct {
        struct buf* tqh_first;
        struct buf** tqh_last;
    } nm_bufq;
    int nm_bufqlen;
    int nm_bufqiods;     // I/O threads serving this mount
    int nm_bufqwant;     // writers waiting for room
    kcondvar_t nm_aiocv; // "nfsaio"
    uint64_t nm_maxfilesize;
    int nm_iflag;        // NFSMNT_* internal flags
    int nm_waiters;      // threads inside the transport
    kcondvar_t nm_disconcv;  // "nfsdis"
    int64_t nm_wcckludgetime;
    struct iostat_entry* nm_stats;  // "nfs%u"
    // Kerberos upcall and nickname cache (used without the lock: the
    // rendezvous orders them).
    char* nm_authstr;
    int nm_authlen;
    char* nm_verfstr;
    int nm_verflen;
    uid_t nm_authuid;
    uint8_t nm_key[2];
    int nm_numuids;
    struct {
        struct nfs_nickuid* tqh_first;
        struct nfs_nickuid** tqh_last;
    } nm_uidlruhead;
    struct {
        struct nfs_nickuid* le_first;
    } nm_uidhashtbl[NFS_MUIDHASHSIZ];
};

// Timer ticks per second (nfs_ticks is set by nfs_init).
static inline int nfs_timer_hz(void) { return hz / nfs_ticks; }

static inline struct nfs_mount_state* VFSTONFS(struct mount* mp) {
    return static_cast<struct nfs_mount_state*>(mp->mnt_data);
}

// Registered by the "nfs" module; not const: the type list links it.
extern struct vfsops nfs_vfsops;
// Mounts made since boot: the next I/O statistics entry's number.
extern unsigned int nfs_mount_count;

extern "C" {
[[nodiscard]] int nfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
int nfs_start(struct mount* mp, int flags);
[[nodiscard]] int nfs_unmount(struct mount* mp, int mntflags);
[[nodiscard]] int nfs_root(struct mount* mp, struct vnode** vpp);
[[nodiscard]] int nfs_statvfs(struct mount* mp, struct statvfs* sbp);
int nfs_sync(struct mount* mp, int waitfor, kauth_cred_t cred);
int nfs_vget(struct mount* mp, uint64_t ino, struct vnode** vpp);
[[nodiscard]] int nfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);
[[nodiscard]] int nfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size);
void nfs_vfs_init(void);
void nfs_vfs_done(void);
[[nodiscard]] int nfs_mountroot(void);
int nfs_modcmd(modcmd_t cmd, void* arg);

[[nodiscard]] int mountnfs(struct nfs_args* argp, struct mount* mp, struct mbuf* nam, const char* pth,
                           const char* hst, struct vnode** vpp, struct lwp* l);
void nfs_decode_args(struct nfs_mount_state* nmp, struct nfs_args* argp, struct lwp* l);
// Fetches the server's limits once per mount (sets NFSMNT_GOTFSINFO).
[[nodiscard]] int nfs_fsinfo(struct nfs_mount_state* nmp, struct vnode* vp, kauth_cred_t cred, struct lwp* l);
// vfs.nfs.iothreads: offers the wanted number of I/O threads; a value
// written goes to nfs_set_niothreads, whose result is returned.
int sysctl_vfs_nfs_iothreads(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                             size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);
}
