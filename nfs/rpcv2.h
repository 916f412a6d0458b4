// Sun RPC version 2 (RFC 1831) as the NFS client and server speak it:
// message and reply codes, authentication flavours and the limits this
// system puts on credentials.  All wire values are host-order numbers
// here; the network-order copies live in nfs.h.
#pragma once

#include <stdint.h>

#define RPC_VER2 2

// Message types.
#define RPC_CALL 0
#define RPC_REPLY 1

// Reply status.
#define RPC_MSGACCEPTED 0
#define RPC_MSGDENIED 1

// Accept status.
#define RPC_SUCCESS 0
#define RPC_PROGUNAVAIL 1
#define RPC_PROGMISMATCH 2
#define RPC_PROCUNAVAIL 3
#define RPC_GARBAGE 4

// Reject status.
#define RPC_MISMATCH 0
#define RPC_AUTHERR 1

// Authentication flavours.
#define RPCAUTH_NULL 0
#define RPCAUTH_UNIX 1
#define RPCAUTH_KERB4 4

// Authentication errors (the reason of an AUTH_ERROR reply).
#define AUTH_BADCRED 1
#define AUTH_REJECTCRED 2
#define AUTH_BADVERF 3
#define AUTH_REJECTVERF 4

// Kerberos credential kinds.
#define RPCAKN_FULLNAME 0
#define RPCAKN_NICKNAME 1

// Limits on what a received call may carry.
#define RPCAUTH_MAXSIZ 400  // credential or verifier body
#define RPCAUTH_UNIXGIDS 16  // supplementary groups in an AUTH_UNIX credential
#define NFS_MAXHOSTNAME 255  // AUTH_UNIX machine name

// Fixed sizes of the call header: xid through credential length, then the
// empty verifier.  An AUTH_UNIX body is 20 bytes plus 4 a group.
#define RPCX_CALLHDR 32
#define RPCX_NULLVERF 8
#define RPCX_UNIXCRED(ngroups) (20 + 4 * (ngroups))

// Stream sockets: one word in front of each message, bit 31 marking the
// last fragment and the low 31 bits its length.
#define RPC_LASTFRAG 0x80000000u
#define RPC_FRAGLEN 0x7fffffffu

// Kerberos nickname lifetime (seconds) and the clock skew a server
// nickname verifier may show.
#define NFS_KERBTTL 1800
#define NFS_KERBCLOCKSKEW 300
