// Rock Ridge entries in a directory record's system use area: the entry
// layout, the result bits of the handlers, the scan state and the entry
// points used by mount, node loading, lookup, listing and link reading.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fs/cd9660/iso.h"

struct cd9660_inode;

// Every entry: two signature letters, length (with these 4 bytes), version.
#define ISO_SUSP_SIG 0
#define ISO_SUSP_LEN 2
#define ISO_SUSP_VERSION 3
#define ISO_SUSP_HDRLEN 4

// "SP", matched as its first 6 bytes; its skip length follows.
#define ISO_SUSP_SP_LEN 6
#define ISO_SUSP_SP_SKIP 6
#define ISO_RRIP_ROOT_SKIP_ALT 15  // where a root "." record may carry SP instead

// Field offsets inside each entry.
#define ISO_RRIP_ER_IDLEN 4
#define ISO_RRIP_ER_VERSION 7
#define ISO_RRIP_ER_ID 8
#define ISO_RRIP_CE_BLOCK 4
#define ISO_RRIP_CE_OFFSET 12
#define ISO_RRIP_CE_LENGTH 20
#define ISO_RRIP_RR_FLAGS 4
#define ISO_RRIP_PX_MODE 4
#define ISO_RRIP_PX_LINKS 12
#define ISO_RRIP_PX_UID 20
#define ISO_RRIP_PX_GID 28
#define ISO_RRIP_PN_HIGH 4
#define ISO_RRIP_PN_LOW 12
#define ISO_RRIP_TF_FLAGS 4
#define ISO_RRIP_TF_TIME 5
#define ISO_RRIP_NM_FLAGS 4
#define ISO_RRIP_NM_NAME 5
#define ISO_RRIP_SL_FLAGS 4
#define ISO_RRIP_SL_COMPONENT 5
#define ISO_RRIP_CL_LOCATION 4

// TF flags.
#define ISO_SUSP_TSTAMP_CREAT 0x01
#define ISO_SUSP_TSTAMP_MODIFY 0x02
#define ISO_SUSP_TSTAMP_ACCESS 0x04
#define ISO_SUSP_TSTAMP_ATTR 0x08
#define ISO_SUSP_TSTAMP_FORM17 0x80

// NM flags.
#define ISO_SUSP_CFLAG_CONTINUE 0x01
#define ISO_SUSP_CFLAG_CURRENT 0x02
#define ISO_SUSP_CFLAG_PARENT 0x04
#define ISO_SUSP_CFLAG_HOST 0x20

// SL component flags.
#define ISO_SUSP_SL_CONTINUE 0x01
#define ISO_SUSP_SL_CURRENT 0x02
#define ISO_SUSP_SL_PARENT 0x04
#define ISO_SUSP_SL_ROOT 0x08
#define ISO_SUSP_SL_VOLROOT 0x10
#define ISO_SUSP_SL_HOST 0x20

#define RRIP_NAME_MAX 255
#define RRIP_SYMLINK_MAX 1024

// Result bits, one per handler; also the RR entry's presence flags (low byte).
#define ISO_SUSP_ATTR 0x0001
#define ISO_SUSP_DEVICE 0x0002
#define ISO_SUSP_SLINK 0x0004
#define ISO_SUSP_ALTNAME 0x0008
#define ISO_SUSP_CLINK 0x0010
#define ISO_SUSP_PLINK 0x0020
#define ISO_SUSP_RELDIR 0x0040
#define ISO_SUSP_TSTAMP 0x0080
#define ISO_SUSP_IDFLAG 0x0100
#define ISO_SUSP_EXTREF 0x0200
#define ISO_SUSP_CONT 0x0400
#define ISO_SUSP_OFFSET 0x0800
#define ISO_SUSP_STOP 0x1000
#define ISO_SUSP_UNKNOWN 0x8000

// One scan of a record's system use areas, on the caller's stack.
struct rrip_scan {
    struct cd9660_inode* inop;  // the node being filled (attribute scans)
    int fields;                  // result bits still wanted; 0 ends the scan
    uint64_t iso_ce_blk;         // the last CE entry of the current area
    uint64_t iso_ce_off;
    uint32_t iso_ce_len;
    struct cd9660_mnt* imp;
    uint8_t* outbuf;             // moving write position
    uint16_t* outlen;
    uint16_t maxlen;
    uint64_t inump;              // name scans: inode number in and out
    int cont;                    // the previous link component asked to continue
};

// One row of a handler table; the tables end with a row of null signature.
struct rrip_table {
    char type[2];
    int (*func)(const uint8_t* entry, struct rrip_scan* ana);
    void (*func2)(const uint8_t* isodir, struct rrip_scan* ana);  // default, may be null
    int result;
};

extern "C" {
int cd9660_rrip_loop(const uint8_t* isodir, struct rrip_scan* ana, const struct rrip_table* table);
int cd9660_rrip_offset(const uint8_t* isodir, struct cd9660_mnt* imp);
int cd9660_rrip_analyze(const uint8_t* isodir, struct cd9660_inode* inop, struct cd9660_mnt* imp);
// outbuf holds ISO_MAXNAMLEN + 1 bytes (a default name may carry an associated
// file's '='); getsymname's holds RRIP_SYMLINK_MAX.
int cd9660_rrip_getname(const uint8_t* isodir, uint8_t* outbuf, uint16_t* outlen, uint64_t* inump,
                        struct cd9660_mnt* imp);
int cd9660_rrip_getsymname(const uint8_t* isodir, uint8_t* outbuf, uint16_t* outlen,
                           struct cd9660_mnt* imp);
}
