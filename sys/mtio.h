// The magnetic-tape requests a user program sends to a tape device (group
// 'm'): an operation with a count, the drive's status, and the logical or
// hardware block position.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An operation and its count, 8 bytes.
struct mtop {
    int16_t mt_op;  // MT*
    int16_t mt_pad;
    int32_t mt_count;
};
static_assert(sizeof(struct mtop) == 8, "tape operation");
static_assert(offsetof(struct mtop, mt_count) == 4, "tape operation");

// mt_op
#define MTWEOF 0       // write mt_count file marks
#define MTFSF 1        // forward mt_count files
#define MTBSF 2        // backward mt_count files
#define MTFSR 3        // forward mt_count records
#define MTBSR 4        // backward mt_count records
#define MTREW 5        // rewind
#define MTOFFL 6       // rewind and unload
#define MTNOP 7        // nothing (sets the status)
#define MTRETEN 8      // retension
#define MTERASE 9      // erase; a long erase when mt_count is non-zero
#define MTEOM 10       // to the end of the recorded data
#define MTNBSF 11      // refused
#define MTCACHE 12     // use the drive's buffer
#define MTNOCACHE 13   // write through the drive's buffer
#define MTSETBSIZ 14   // block size mt_count, 0 variable
#define MTSETDNSTY 15  // density code mt_count (0-255)
#define MTCMPRESS 16   // compression on (mt_count non-zero) or off
#define MTEWARN 17     // report the early warning without an error (mt_count non-zero)

// The drive's status, 56 bytes.
struct mtget {
    int16_t mt_type;        // MT_ISSCSI
    uint16_t mt_dsreg;      // MT_DS_*
    int16_t mt_erreg;       // sense key of the last failed command
    int16_t mt_resid;       // residual of the last failed command
    int32_t mt_fileno;      // file number from the beginning of tape, -1 unknown
    int32_t mt_blkno;       // block number within the file, -1 unknown
    int32_t mt_blksiz;      // current block size, 0 variable
    int32_t mt_density;     // current density code
    int32_t mt_mblksiz[4];  // block size of each mode (minor bits 2-3)
    int32_t mt_mdensity[4]; // density of each mode
};
static_assert(sizeof(struct mtget) == 56, "tape status");
static_assert(offsetof(struct mtget, mt_fileno) == 8, "tape status");
static_assert(offsetof(struct mtget, mt_blksiz) == 16, "tape status");
static_assert(offsetof(struct mtget, mt_mblksiz) == 24, "tape status");
static_assert(offsetof(struct mtget, mt_mdensity) == 40, "tape status");

#define MT_ISSCSI 7       // mt_type of a SCSI tape
#define MT_DS_RDONLY 0x10 // mt_dsreg: write-protected
#define MT_DS_MOUNTED 0x03

#define MTIOCTOP 0x80086d01UL      // in: struct mtop
#define MTIOCGET 0x40386d02UL      // out: struct mtget
#define MTIOCIEOT 0x20006d03UL     // accepted, no effect
#define MTIOCEEOT 0x20006d04UL     // accepted, no effect
#define MTIOCRDSPOS 0x40046d05UL   // out: logical block position (uint32_t)
#define MTIOCRDHPOS 0x40046d06UL   // out: hardware block position
#define MTIOCSLOCATE 0x80046d05UL  // in: move to a logical block position
#define MTIOCHLOCATE 0x80046d06UL  // in: move to a hardware block position
