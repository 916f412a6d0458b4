// The directory-entry record that every file system's VOP_READDIR
// produces and getdents returns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MAXNAMLEN 511

// A user-space format: the name, NUL-terminated, starts at byte 13; a
// record is _DIRENT_RECLEN bytes long, so the next one stays 8-aligned.
struct dirent {
    uint64_t d_fileno;
    uint16_t d_reclen;
    uint16_t d_namlen;
    uint8_t d_type;
    char d_name[MAXNAMLEN + 1];
};
static_assert(offsetof(struct dirent, d_reclen) == 8 && offsetof(struct dirent, d_namlen) == 10);
static_assert(offsetof(struct dirent, d_type) == 12 && offsetof(struct dirent, d_name) == 13);

// d_type.
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

// The length of a record naming namlen bytes: header, name, NUL, rounded
// up to 8.
#define _DIRENT_ALIGN 7
#define _DIRENT_NAMEOFF(dp) offsetof(struct dirent, d_name)
#define _DIRENT_RECLEN(dp, namlen) \
    ((offsetof(struct dirent, d_name) + (namlen) + 1 + _DIRENT_ALIGN) & ~static_cast<size_t>(_DIRENT_ALIGN))
#define _DIRENT_SIZE(dp) _DIRENT_RECLEN(dp, (dp)->d_namlen)
#define _DIRENT_MINSIZE(dp) _DIRENT_RECLEN(dp, 0)
