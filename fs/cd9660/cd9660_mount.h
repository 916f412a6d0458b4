// The mount argument record of "cd9660" and its option flags.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Option flags (cd9660_args.flags and the per-mount im_flags).
#define CDMNT_NO_ROCKRIDGE 0x01  // ignore Rock Ridge (set too when the volume has none)
#define CDMNT_VERSIONS 0x02      // strict names: version suffixes kept, every version listed
#define CDMNT_EXTATTR 0x04       // honour extended attribute records
#define CDMNT_NO_JOLIET 0x08     // ignore a Joliet descriptor
#define CDMNT_NO_CASETRANS 0x10  // keep upper-case ISO names as recorded
#define CDMNT_RR_CASEINS 0x20    // case-insensitive Rock Ridge lookup
#define CDMNT_ARGMASK 0x2f       // the flags kept from the caller as given

// The mount call's data block: 116 bytes on the board.  Only the device
// path and the flags are used; the export part is carried for the layout.
#define CD9660_ARGS_SIZE 116
#define CD9660_ARGS_FLAGSOFF 112

struct cd9660_args {
    char* fspec;  // user-space path of the block device
    uint8_t export_args[CD9660_ARGS_FLAGSOFF - sizeof(char*)];
    int32_t flags;
};
static_assert(offsetof(struct cd9660_args, flags) == CD9660_ARGS_FLAGSOFF);
static_assert(sizeof(void*) != 4 || sizeof(struct cd9660_args) == CD9660_ARGS_SIZE);
