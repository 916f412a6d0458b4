// The NFS protocol, versions 2 (RFC 1094) and 3 (RFC 1813): program and
// procedure numbers, status codes, file types and the wire sizes of the
// records the client and server exchange.
#pragma once

#include <stdint.h>

#define NFS_PROG 100003
#define NFS_VER2 2
#define NFS_VER3 3
#define NFS_PORT 2049

// Generic procedure numbers: the version 3 numbers, plus NOOP, the
// placeholder a refused request is switched to.  Version 2 requests are
// translated on arrival (nfsv3_procid) and on sending (nfsv2_procid).
#define NFSPROC_NULL 0
#define NFSPROC_GETATTR 1
#define NFSPROC_SETATTR 2
#define NFSPROC_LOOKUP 3
#define NFSPROC_ACCESS 4
#define NFSPROC_READLINK 5
#define NFSPROC_READ 6
#define NFSPROC_WRITE 7
#define NFSPROC_CREATE 8
#define NFSPROC_MKDIR 9
#define NFSPROC_SYMLINK 10
#define NFSPROC_MKNOD 11
#define NFSPROC_REMOVE 12
#define NFSPROC_RMDIR 13
#define NFSPROC_RENAME 14
#define NFSPROC_LINK 15
#define NFSPROC_READDIR 16
#define NFSPROC_READDIRPLUS 17
#define NFSPROC_FSSTAT 18
#define NFSPROC_FSINFO 19
#define NFSPROC_PATHCONF 20
#define NFSPROC_COMMIT 21
#define NFSPROC_NOOP 22
#define NFS_NPROCS 23
// Per-procedure counters of nfsstats have room for this many.
#define NFS_NSTATSLOTS 26

// Version 2 procedure numbers as they are on the wire.
#define NFSV2PROC_NULL 0
#define NFSV2PROC_GETATTR 1
#define NFSV2PROC_SETATTR 2
#define NFSV2PROC_ROOT 3
#define NFSV2PROC_LOOKUP 4
#define NFSV2PROC_READLINK 5
#define NFSV2PROC_READ 6
#define NFSV2PROC_WRITECACHE 7
#define NFSV2PROC_WRITE 8
#define NFSV2PROC_CREATE 9
#define NFSV2PROC_REMOVE 10
#define NFSV2PROC_RENAME 11
#define NFSV2PROC_LINK 12
#define NFSV2PROC_SYMLINK 13
#define NFSV2PROC_MKDIR 14
#define NFSV2PROC_RMDIR 15
#define NFSV2PROC_READDIR 16
#define NFSV2PROC_STATFS 17
#define NFSV2_NPROCS 18

// Status codes (both versions; version 3 adds the 10000s).
#define NFS_OK 0
#define NFSERR_PERM 1
#define NFSERR_NOENT 2
#define NFSERR_IO 5
#define NFSERR_NXIO 6
#define NFSERR_ACCES 13
#define NFSERR_EXIST 17
#define NFSERR_XDEV 18
#define NFSERR_NODEV 19
#define NFSERR_NOTDIR 20
#define NFSERR_ISDIR 21
#define NFSERR_INVAL 22
#define NFSERR_FBIG 27
#define NFSERR_NOSPC 28
#define NFSERR_ROFS 30
#define NFSERR_MLINK 31
#define NFSERR_NAMETOL 63
#define NFSERR_NOTEMPTY 66
#define NFSERR_DQUOT 69
#define NFSERR_STALE 70
#define NFSERR_REMOTE 71
#define NFSERR_WFLUSH 99
#define NFSERR_BADHANDLE 10001
#define NFSERR_NOT_SYNC 10002
#define NFSERR_BAD_COOKIE 10003
#define NFSERR_NOTSUPP 10004
#define NFSERR_TOOSMALL 10005
#define NFSERR_SERVERFAULT 10006
#define NFSERR_BADTYPE 10007
#define NFSERR_JUKEBOX 10008
#define NFSERR_TRYLATER NFSERR_JUKEBOX
// Client-internal: the server's write verifier changed since the data was
// written.
#define NFSERR_STALEWRITEVERF 30001

// Server handler results beside error numbers (nfs_rephead).
#define NFSERR_RPCGARBAGE 72  // garbage arguments (EBADRPC)
#define NFSERR_RPCMISMATCH 73
#define NFSERR_PROGUNAVAIL 74
#define NFSERR_PROGMISMATCH 75
#define NFSERR_PROCUNAVAIL 76
#define NFSRV_AUTHERR 0x40000000  // or'ed with an AUTH_* reason
#define NFSRV_RETVOID 0x20000000  // success, no status word follows
// Client: a version 3 server status returned with the reply kept for its
// post-operation attributes.
#define NFSERR_RETERR 0x80000000u

// File types on the wire (ftype3; version 2 has the first six).
#define NFNON 0
#define NFREG 1
#define NFDIR 2
#define NFBLK 3
#define NFCHR 4
#define NFLNK 5
#define NFSOCK 6
#define NFFIFO 7

// Write stability (stable_how) and create modes (createmode3).
#define NFSV3WRITE_UNSTABLE 0
#define NFSV3WRITE_DATASYNC 1
#define NFSV3WRITE_FILESYNC 2
#define NFSV3CREATE_UNCHECKED 0
#define NFSV3CREATE_GUARDED 1
#define NFSV3CREATE_EXCLUSIVE 2

// Time discriminants of sattr3.
#define NFSV3SATTRTIME_DONTCHANGE 0
#define NFSV3SATTRTIME_TOSERVER 1
#define NFSV3SATTRTIME_TOCLIENT 2

// ACCESS bits (version 3).
#define NFSV3ACCESS_READ 0x01
#define NFSV3ACCESS_LOOKUP 0x02
#define NFSV3ACCESS_MODIFY 0x04
#define NFSV3ACCESS_EXTEND 0x08
#define NFSV3ACCESS_DELETE 0x10
#define NFSV3ACCESS_EXECUTE 0x20

// FSINFO properties.
#define NFSV3FSINFO_LINK 0x01
#define NFSV3FSINFO_SYMLINK 0x02
#define NFSV3FSINFO_HOMOGENEOUS 0x08
#define NFSV3FSINFO_CANSETTIME 0x10

// Limits.
#define NFS_MAXNAMLEN 255
#define NFS_MAXPATHLEN 1024
#define NFS_MAXDATA 32768
#define NFS_MAXPACKET (NFS_MAXDATA + 2048)
#define NFS_FABLKSIZE 512  // version 3 "used" bytes are counted in these
#define NFSX_V2FH 32
#define NFSX_V3FHMAX 64
#define NFS_SMALLFH 64  // handles up to this size live inside the node
#define NFSX_V3WRITEVERF 8
#define NFSX_V3CREATEVERF 8
#define NFSX_V3COOKIEVERF 8

// Wire sizes (bytes).
#define NFSX_UNSIGNED 4
#define NFSX_HYPER 8
#define NFSX_V2FATTR 68
#define NFSX_V3FATTR 84
#define NFSX_V3POSTOPATTR (NFSX_V3FATTR + NFSX_UNSIGNED)
#define NFSX_V3PREOPATTR 28  // true, size, mtime, ctime
#define NFSX_V3WCCDATA (NFSX_V3POSTOPATTR + NFSX_V3PREOPATTR)
#define NFSX_V2SATTR 32
#define NFSX_V3SATTRMAX 60
#define NFSX_V2STATFS 20
#define NFSX_V3FSSTAT 52
#define NFSX_V3FSINFO 48
#define NFSX_V3PATHCONF 24

// The bytes a handle takes on the wire: fixed in version 2, counted in 3.
static inline int NFSX_FH(int v3) { return v3 ? NFSX_V3FHMAX + NFSX_UNSIGNED : NFSX_V2FH; }
static inline int NFSX_SRVFH(int v3, int fhsize) { return v3 ? fhsize + NFSX_UNSIGNED : NFSX_V2FH; }
static inline int NFSX_FATTR(int v3) { return v3 ? NFSX_V3FATTR : NFSX_V2FATTR; }
static inline int NFSX_POSTOPATTR(int v3) { return v3 ? NFSX_V3POSTOPATTR : 0; }
static inline int NFSX_WCCDATA(int v3) { return v3 ? NFSX_V3WCCDATA : 0; }
static inline int NFSX_SATTR(int v3) { return v3 ? NFSX_V3SATTRMAX : NFSX_V2SATTR; }

// XDR padding of an n-byte opaque.
static inline uint32_t nfsm_rndup(uint32_t n) { return (n + 3) & ~3u; }
// The same without wrapping, for lengths taken from the wire.
static inline uint64_t nfsm_rndup64(uint64_t n) { return (n + 3) & ~uint64_t{3}; }
