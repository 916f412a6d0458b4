// Requests every partitioned disk driver answers, in the kernel's ioctl
// encoding.  The label requests carry a full 408-byte struct disklabel;
// the old forms (O*) carry its first 276 bytes, at most 8 partitions.
#pragma once

#include "sys/disklabel.h"

// Direction bits 29-31 (0x40000000 out to the caller, 0x80000000 in from
// it), argument length in bits 16-28, group 'd' in bits 8-15, number in
// bits 0-7: the encoding of every ioctl request.
#define DIOC_OUT 0x40000000UL
#define DIOC_IN 0x80000000UL
#define DIOC_INOUT (DIOC_IN | DIOC_OUT)
#define DIOC_CODE(dir, num, len) ((dir) | ((unsigned long)((len) & 0x1fffu) << 16) | ((unsigned long)'d' << 8) | (num))

#define DISKLABEL_OLD_SIZE 276   // 148 + 8 * 16
#define DISK_STRATEGY_SIZE 40    // 32-byte name, argument pointer, argument length

#define DIOCGDINFO DIOC_CODE(DIOC_OUT, 101, sizeof(struct disklabel))     // get the in-core label
#define DIOCSDINFO DIOC_CODE(DIOC_IN, 102, sizeof(struct disklabel))      // set it
#define DIOCWDINFO DIOC_CODE(DIOC_IN, 103, sizeof(struct disklabel))      // set it and write it to disk
#define ODIOCGDINFO DIOC_CODE(DIOC_OUT, 101, DISKLABEL_OLD_SIZE)
#define ODIOCSDINFO DIOC_CODE(DIOC_IN, 102, DISKLABEL_OLD_SIZE)
#define ODIOCWDINFO DIOC_CODE(DIOC_IN, 103, DISKLABEL_OLD_SIZE)
// DIOC_PARTINFO ('d', 104) is in sys/disklabel.h.
#define DIOCWLABEL DIOC_CODE(DIOC_IN, 109, sizeof(int))                  // label sectors writable
#define DIOCSBAD DIOC_CODE(DIOC_IN, 110, 512)                             // install a bad-sector table
#define DIOCGDEFLABEL DIOC_CODE(DIOC_OUT, 114, sizeof(struct disklabel))  // the driver's default label
#define ODIOCGDEFLABEL DIOC_CODE(DIOC_OUT, 114, DISKLABEL_OLD_SIZE)
#define DIOCGCACHE DIOC_CODE(DIOC_OUT, 116, sizeof(int))
#define DIOCSCACHE DIOC_CODE(DIOC_IN, 117, sizeof(int))
#define DIOCCACHESYNC DIOC_CODE(DIOC_IN, 118, sizeof(int))   // flush the write cache
#define DIOCKLABEL DIOC_CODE(DIOC_IN, 119, sizeof(int))      // keep the label across the last close
#define DIOCAWEDGE DIOC_CODE(DIOC_INOUT, 121, 208)           // struct dkwedge_record
#define DIOCGWEDGEINFO DIOC_CODE(DIOC_OUT, 122, 208)
#define DIOCDWEDGE DIOC_CODE(DIOC_IN, 123, 208)
#define DIOCLWEDGES DIOC_CODE(DIOC_INOUT, 124, 16)           // struct dkwedge_listreq
#define DIOCGSTRATEGY DIOC_CODE(DIOC_OUT, 125, DISK_STRATEGY_SIZE)
#define DIOCSSTRATEGY DIOC_CODE(DIOC_IN, 126, DISK_STRATEGY_SIZE)
#define DIOCGDISKINFO DIOC_CODE(DIOC_OUT, 127, 8)            // property-list reference
#define DIOCMWEDGES DIOC_CODE(DIOC_OUT, 131, sizeof(int))    // run wedge discovery
#define DIOCGMEDIASIZE DIOC_CODE(DIOC_OUT, 132, 8)           // off_t bytes
#define DIOCGSECTORSIZE DIOC_CODE(DIOC_OUT, 133, 4)          // u_int bytes

// Removable media.
#define DIOCEJECT 0x80046470UL   // eject; non-zero forces it past other openings
#define ODIOCEJECT 0x20006470UL  // the old eject, no argument
#define DIOCLOCK 0x80046471UL    // non-zero: lock the medium in
#define DIOCTUR DIOC_CODE(DIOC_OUT, 128, sizeof(int))  // is the unit ready (1) or not (0)

// The same requests under the names the optical and SCSI disk drivers use.
#define DKCTL_GET_LABEL DIOCGDINFO
#define DKCTL_GET_LABEL_8 ODIOCGDINFO
#define DKCTL_SET_LABEL DIOCSDINFO
#define DKCTL_SET_LABEL_8 ODIOCSDINFO
#define DKCTL_WRITE_LABEL DIOCWDINFO
#define DKCTL_WRITE_LABEL_8 ODIOCWDINFO
#define DKCTL_GET_PART DIOC_PARTINFO
#define DKCTL_WRITABLE_LABEL DIOCWLABEL
#define DKCTL_EJECT DIOCEJECT
#define DKCTL_EJECT_OLD ODIOCEJECT
#define DKCTL_LOCK DIOCLOCK
#define DKCTL_GET_DEFAULT_LABEL DIOCGDEFLABEL
#define DKCTL_GET_DEFAULT_LABEL_8 ODIOCGDEFLABEL
#define DKCTL_CACHE_SYNC DIOCCACHESYNC
#define DKCTL_GET_STRATEGY DIOCGSTRATEGY
#define DKCTL_SET_STRATEGY DIOCSSTRATEGY
#define DKCTL_TEST_UNIT_READY DIOCTUR

static_assert(DIOCGDINFO == 0x41986465UL && DIOCSDINFO == 0x81986466UL && DIOCWDINFO == 0x81986467UL);
static_assert(ODIOCGDINFO == 0x41146465UL && ODIOCSDINFO == 0x81146466UL && ODIOCWDINFO == 0x81146467UL);
static_assert(DIOCGDEFLABEL == 0x41986472UL && ODIOCGDEFLABEL == 0x41146472UL);
static_assert(DIOC_PARTINFO == 0x80086468UL && DIOCWLABEL == 0x8004646dUL && DIOCSBAD == 0x8200646eUL);
static_assert(DIOCGCACHE == 0x40046474UL && DIOCSCACHE == 0x80046475UL && DIOCCACHESYNC == 0x80046476UL);
static_assert(DIOCKLABEL == 0x80046477UL);
static_assert(DIOCAWEDGE == 0xc0d06479UL && DIOCGWEDGEINFO == 0x40d0647aUL && DIOCDWEDGE == 0x80d0647bUL);
static_assert(DIOCLWEDGES == 0xc010647cUL && DIOCMWEDGES == 0x40046483UL);
static_assert(DIOCGSTRATEGY == 0x4028647dUL && DIOCSSTRATEGY == 0x8028647eUL);
static_assert(DIOCGDISKINFO == 0x4008647fUL && DIOCGMEDIASIZE == 0x40086484UL && DIOCGSECTORSIZE == 0x40046485UL);
static_assert(DIOCEJECT == DIOC_CODE(DIOC_IN, 112, sizeof(int)) && DIOCLOCK == DIOC_CODE(DIOC_IN, 113, sizeof(int)));
static_assert(DIOCTUR == 0x40046480UL);
