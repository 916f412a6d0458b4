// FAT directory entries and long-name slots (32 bytes each), and the
// name and time conversions between them and the system's names and
// times.  Multi-byte fields are little-endian byte arrays (bpb.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

struct componentname;
struct denode;
struct dirent;

struct direntry {
    uint8_t DIR_Name[11];  // 8 + 3, blank padded
    uint8_t DIR_Attr;
    uint8_t DIR_NTRes;  // never interpreted: kept as the slot held it
    uint8_t DIR_CrtTimeTenth;  // hundredths of a second, 0-199
    uint8_t DIR_CrtTime[2];
    uint8_t DIR_CrtDate[2];
    uint8_t DIR_LstAccDate[2];
    uint8_t DIR_FstClusHI[2];  // FAT32 only; written as 0 otherwise
    uint8_t DIR_WrtTime[2];
    uint8_t DIR_WrtDate[2];
    uint8_t DIR_FstClusLO[2];
    uint8_t DIR_FileSize[4];  // 0 for directories
};
static_assert(sizeof(struct direntry) == 32);
static_assert(offsetof(struct direntry, DIR_Attr) == 11 && offsetof(struct direntry, DIR_CrtTimeTenth) == 13);
static_assert(offsetof(struct direntry, DIR_CrtTime) == 14 && offsetof(struct direntry, DIR_CrtDate) == 16);
static_assert(offsetof(struct direntry, DIR_LstAccDate) == 18 && offsetof(struct direntry, DIR_FstClusHI) == 20);
static_assert(offsetof(struct direntry, DIR_WrtTime) == 22 && offsetof(struct direntry, DIR_WrtDate) == 24);
static_assert(offsetof(struct direntry, DIR_FstClusLO) == 26 && offsetof(struct direntry, DIR_FileSize) == 28);

// First byte of DIR_Name.
#define SLOT_EMPTY 0x00    // free, and nothing follows in the directory
#define SLOT_E5 0x05       // the name really starts with 0xE5
#define SLOT_DELETED 0xE5  // free

// DIR_Attr.
#define ATTR_NORMAL 0x00
#define ATTR_READONLY 0x01
#define ATTR_HIDDEN 0x02
#define ATTR_SYSTEM 0x04
#define ATTR_VOLUME 0x08  // never a file: labels and long-name slots
#define ATTR_DIRECTORY 0x10
#define ATTR_ARCHIVE 0x20
#define ATTR_WIN95 0x0F  // a long-name slot

// DOS dates and times.
#define DD_DAY_MASK 0x1F
#define DD_MONTH_MASK 0x1E0
#define DD_MONTH_SHIFT 5
#define DD_YEAR_MASK 0xFE00
#define DD_YEAR_SHIFT 9
#define DT_2SECONDS_MASK 0x1F
#define DT_MINUTES_MASK 0x7E0
#define DT_MINUTES_SHIFT 5
#define DT_HOURS_MASK 0xF800
#define DT_HOURS_SHIFT 11
#define DD_1980_01_01 33  // the dates of the root and of times before 1980

// A long-name slot: 13 characters of the name, each the 8-bit character
// followed by 0.
struct winentry {
    uint8_t LDIR_Ord;  // WIN_CNT bits: slot number 1-20; WIN_LAST: the name ends here
    uint8_t LDIR_Name1[10];
    uint8_t LDIR_Attr;  // ATTR_WIN95
    uint8_t LDIR_Type;  // 0
    uint8_t LDIR_Chksum;
    uint8_t LDIR_Name2[12];
    uint8_t LDIR_FstClusLO[2];  // 0
    uint8_t LDIR_Name3[4];
};
static_assert(sizeof(struct winentry) == 32);
static_assert(offsetof(struct winentry, LDIR_Attr) == 11 && offsetof(struct winentry, LDIR_Chksum) == 13);
static_assert(offsetof(struct winentry, LDIR_Name2) == 14 && offsetof(struct winentry, LDIR_FstClusLO) == 26);
static_assert(offsetof(struct winentry, LDIR_Name3) == 28);

#define WIN_LAST 0x40
#define WIN_CNT 0x3F
#define WIN_CHARS 13     // characters per slot
#define WIN_MAXLEN 255   // characters of a long name
#define WIN_MAXSLOTS 20  // slots of a long name

extern "C" {

// Code page 850 to ISO 8859-1 (shown short names), ISO 8859-1 upper to
// lower case, and ISO 8859-1 to upper-case code page 850 (0: may not
// appear in a short name).
extern const uint8_t dos2unix[256];
extern const uint8_t u2l[256];
extern const uint8_t unix2dos[256];

// UTC time to a DOS date, time and hundredths in the volume's local time
// (gmtoff seconds east).  Times before 1980 or after 2107 give zeros.
void unix2dostime(const struct timespec* tsp, int gmtoff, uint16_t* ddp, uint16_t* dtp, uint8_t* dhp);
// DOS date, time and hundredths (0-199) in local time to UTC.
void dos2unixtime(unsigned dd, unsigned dt, unsigned dh, int gmtoff, struct timespec* tsp);

// Shows the 11-byte short name dn in un (at most 12 characters and a 0),
// in lower case when lower is set; returns the characters written.
int dos2unixfn(const uint8_t dn[11], uint8_t* un, int lower);
// Makes the short name of un (unlen bytes) in dn (11 bytes and a 0) with
// generation number gen (0: none).  0: not convertible; 1: un is a short
// name itself; 2: converted; 3: converted with characters lost (and gen
// as "~N").
int unix2dosfn(const uint8_t* un, uint8_t dn[12], int unlen, unsigned gen);
// Fills long-name slot cnt (from 1) of un; 0 when that slot holds the end
// of the name.
int unix2winfn(const uint8_t* un, int unlen, struct winentry* wep, int cnt, int chksum);
// Compares one slot, met in disk order, with un ignoring case: the
// checksum to carry to the next slot, or -1 on a mismatch.
int winChkName(const uint8_t* un, int unlen, const struct winentry* wep, int chksum);
// Adds one slot's characters to the name being built in dp: the checksum
// to carry, or -1 when the slot is not a valid part of a name.
int win2unixfn(const struct winentry* wep, struct dirent* dp, int chksum);
// The checksum of an 11-byte short name held by its long-name slots.
uint8_t winChksum(const uint8_t* name);
// Long-name slots un needs; 0 when it is too long.
int winSlotCnt(const uint8_t* un, int unlen);

// A short name for cnp not yet used in directory dep, in cp (11 bytes and
// a 0).  0, EINVAL (no short name at all), EEXIST (generations run out)
// or a read error.  dep locked.
[[nodiscard]] int uniqdosname(struct denode* dep, struct componentname* cnp, uint8_t* cp);
// Whether the root directory dep shows long-name slots or is empty.
bool findwin95(struct denode* dep);

}  // extern "C"
